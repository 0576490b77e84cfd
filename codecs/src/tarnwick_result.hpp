#pragma once
// Result type of the codec library and its one-line propagation helpers.

#include <expected>
#include <utility>

#include "codecs/error.hpp"

namespace tarnwick {

template <class T>
using Result = std::expected<T, codecs::error::CodecError>;

using Status = Result<void>;

}  // namespace tarnwick

// Evaluates to the value of a Result, or returns its error from the enclosing function.
#define TW_TRY(expr)                                                          \
    ({                                                                        \
        auto&& tw_try_r_ = (expr);                                            \
        if (!tw_try_r_) return std::unexpected(std::move(tw_try_r_).error()); \
        std::move(*tw_try_r_);                                                \
    })

#define TW_TRY_VOID(expr)                                                     \
    do {                                                                      \
        auto&& tw_try_r_ = (expr);                                            \
        if (!tw_try_r_) return std::unexpected(std::move(tw_try_r_).error()); \
    } while (0)
