#pragma once
// Library errors become Python exceptions here, by one table.

#include <optional>
#include <string_view>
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

// Raises OSError(code, text, filename) as a failed system call does, so the errno picks the
// subclass (FileNotFoundError, PermissionError...), and returns null. A null `filename` is a
// failed conversion of the name, whose error stays set.
PyObject* raise_os_error(int code, std::string_view text, PyObject* filename);

// Raises the OSError subclass Python gives `code` (InterruptedError for EINTR...) with `text` as its
// whole message and `code` as its errno, and returns null.
PyObject* raise_os_error_text(int code, std::string_view text);

// A failed operation on the file `filename`: an operating-system error as raise_os_error with
// its errno and text, anything else as map_error.
PyObject* map_file_error(const error::VekError& error, PyObject* filename);

// None for a library status that succeeded, else null with its error raised through map_error.
PyObject* none_result(const Status& s);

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
