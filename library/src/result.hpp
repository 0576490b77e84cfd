#pragma once
// Result type of the image library and the one-line propagation helpers.

#include <expected>
#include <utility>

#include "error.hpp"

namespace zarvel {

template <class T>
using Result = std::expected<T, error::VekError>;

using Status = Result<void>;

}  // namespace zarvel

// Evaluates to the value of a Result, or returns its error from the enclosing function.
#define ZV_TRY(expr)                                                   \
    ({                                                                 \
        auto&& zv_try_r_ = (expr);                                     \
        if (!zv_try_r_) return std::unexpected(std::move(zv_try_r_).error()); \
        std::move(*zv_try_r_);                                         \
    })

#define ZV_TRY_VOID(expr)                                              \
    do {                                                               \
        auto&& zv_try_r_ = (expr);                                     \
        if (!zv_try_r_) return std::unexpected(std::move(zv_try_r_).error()); \
    } while (0)
