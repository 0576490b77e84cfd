#pragma once
// Library errors become Python exceptions here, by one table.

#include <optional>
#include <utility>

#include "binding/python.hpp"
#include "error.hpp"
#include "result.hpp"

namespace zarvel::_core {

// The module's exception types, created once per process on first use; null with
// the error set when the interpreter refuses to create one.
[[nodiscard]] PyObject* decompression_bomb_error_type() noexcept;
[[nodiscard]] PyObject* gpu_batch_error_type() noexcept;

// Sets the Python exception for `error` and returns null, so callers can
// `return map_error(...)`. Never fails (an allocation failure sets MemoryError).
PyObject* map_error(error::VekError error) noexcept;

// The value of a library result, or nullopt with its error raised through map_error.
template <class T>
std::optional<T> check(Result<T> r) {
    if (!r) {
        map_error(std::move(r).error());
        return std::nullopt;
    }
    return std::move(*r);
}

}  // namespace zarvel::_core
