#pragma once
// Result type of the font engine and its one-line propagation helpers.

#include <expected>
#include <utility>

#include "glyphmill_error.hpp"

namespace glyphmill {

using error::FontError;
using error::FontErrorKind;

template <class T>
using Result = std::expected<T, FontError>;

using Status = Result<void>;

}  // namespace glyphmill

// Evaluates to the value of a Result, or returns its error from the enclosing function.
#define GM_TRY(expr)                                                          \
    ({                                                                        \
        auto&& gm_try_r_ = (expr);                                            \
        if (!gm_try_r_) return std::unexpected(std::move(gm_try_r_).error()); \
        std::move(*gm_try_r_);                                                \
    })

#define GM_TRY_VOID(expr)                                                     \
    do {                                                                      \
        auto&& gm_try_r_ = (expr);                                            \
        if (!gm_try_r_) return std::unexpected(std::move(gm_try_r_).error()); \
    } while (0)
