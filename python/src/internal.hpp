#pragma once
// Small helpers the module's sources share. Each lives here once: the sources
// compile in unity batches, where two file-local helpers of one name collide.

#include <string>
#include <string_view>

#include "binding/extract.hpp"
#include "binding/python.hpp"

namespace zarvel::_core {

// Whether an argument was given: not left out, and not None.
[[nodiscard]] inline bool given(PyObject* o) noexcept { return o != nullptr && o != Py_None; }

// The type name an error text shows for `o`; "object" when it cannot be read.
[[nodiscard]] inline std::string type_name_or_object(PyObject* o) { return binding::type_name(o).value_or("object"); }

// A str of text that is UTF-8 by construction (names, modes); bytes that are not
// fail with UnicodeDecodeError.
[[nodiscard]] inline PyObject* str_exact(std::string_view s) noexcept {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// A str of library text, which is meant to be UTF-8: a stray byte becomes U+FFFD
// rather than failing the result.
[[nodiscard]] inline PyObject* str_lossy(std::string_view s) noexcept {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

}  // namespace zarvel::_core
