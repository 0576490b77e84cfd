#pragma once
// Helpers shared by the C++ tests that run inside the embedded interpreter.

#include <string>

#include "binding/binding.hpp"

namespace zarvel::test {

// Ends a forked child with `status`, unless a sanitizer has begun a report: then the report's end
// ends the child, with the sanitizer's status. A report that begins later never prints.
[[noreturn]] void exit_forked_child(int status) noexcept;

// str(o) as UTF-8.
inline std::string utf8(PyObject* o) {
    binding::PyRef s(PyObject_Str(o));
    const char* p = s ? PyUnicode_AsUTF8AndSize(s.get(), nullptr) : nullptr;
    return p ? p : "<unprintable>";
}

// "Type: message" of the pending exception, which is cleared.
inline std::string raised() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    binding::PyRef t(type), v(value), b(tb);
    if (!t) return "<nothing raised>";
    binding::PyRef name(PyObject_GetAttrString(t.get(), "__name__"));
    return utf8(name.get()) + ": " + utf8(v.get());
}

}  // namespace zarvel::test
