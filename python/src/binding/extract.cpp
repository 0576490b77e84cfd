// The binding layer's plain conversions from Python objects.

#include "binding/extract.hpp"

#include <limits>

#include "binding/binding.hpp"

namespace zarvel::binding {

namespace {

// Turns Python objects into C++ values through the CPython API; an empty optional means a Python
// exception is set. The narrower integer conversions go through to_i64 first and then check their
// own range, so a non-integer fails before that check. The list conversions run one of the scalar
// conversions on each item through list_of, and the first failing item ends the whole list.
// Refusals that name the object's type get it from type_name and pass the text to raise; if
// type_name fails, its own error stands instead.
std::optional<std::string> utf8(PyObject* s) {
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &len);
    if (!p) return std::nullopt;
    // The bytes belong to the str object, so they are copied before a caller such as str_of
    // releases it; the explicit length keeps embedded NULs.
    return std::string(p, static_cast<std::size_t>(len));
}

// Items of a sequence other than str, converted by `item`.
template <class T, class F>
std::optional<std::vector<T>> list_of(PyObject* o, F item) {
    // A str passes PySequence_Check too, and an empty one would otherwise give an empty vector.
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return std::nullopt;
    }
    if (!PySequence_Check(o)) {
        auto name = type_name(o);
        if (name) raise(PyExc_TypeError, "'" + *name + "' object cannot be converted to 'Sequence'");
        return std::nullopt;
    }
    std::vector<T> out;
    const Py_ssize_t hint = PySequence_Size(o);
    // The size only guides the reservation. An error left pending here would be taken for a failed
    // iteration after the loop.
    if (hint < 0) PyErr_Clear();
    else out.reserve(static_cast<std::size_t>(hint));
    PyRef it(PyObject_GetIter(o));
    if (!it) return std::nullopt;
    while (PyRef x{PyIter_Next(it.get())}) {
        auto v = item(x.get());
        if (!v) return std::nullopt;
        out.push_back(*v);
    }
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) return std::nullopt;
    return out;
}

}  // namespace

void raise(PyObject* type, const std::string& message) noexcept {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

std::optional<std::int64_t> to_i64(PyObject* o, PyObject* overflow_type, const char* message) noexcept {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // CPython reports overflow through this flag without setting an exception, so it is raised
    // here.
    if (overflow != 0) {
        PyErr_SetString(overflow_type, message);
        return std::nullopt;
    }
    // -1 is also a valid value, so an exception already pending on entry would make a real -1 look
    // like a failure.
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

std::optional<std::int64_t> to_i64(PyObject* o) noexcept {
    return to_i64(o, PyExc_OverflowError, "Python int too large to convert to C long");
}

std::optional<std::uint32_t> to_u32(PyObject* o) noexcept {
    auto v = to_i64(o);
    if (!v) return std::nullopt;
    // Checked while still 64 bits wide: after the cast 4294967296 would be 0 and -1 would be
    // 4294967295.
    if (*v < 0 || *v > 0xFFFF'FFFFLL) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint8_t> to_u8(PyObject* o) noexcept {
    auto v = to_i64(o);
    if (!v) return std::nullopt;
    if (*v < 0 || *v > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(*v);
}

std::optional<bool> to_bool_strict(PyObject* o) {
    // True and False are singletons, so identity gives the value; the int 1 is refused.
    if (PyBool_Check(o)) return o == Py_True;
    if (auto name = type_name(o)) raise(PyExc_TypeError, "'" + *name + "' object cannot be converted to 'PyBool'");
    return std::nullopt;
}

std::optional<std::int32_t> to_i32(PyObject* o) noexcept {
    auto v = to_i64(o);
    if (!v) return std::nullopt;
    if (*v > std::numeric_limits<std::int32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
        return std::nullopt;
    }
    if (*v < std::numeric_limits<std::int32_t>::min()) {
        PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*v);
}

std::optional<double> to_f64(PyObject* o) noexcept {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
    return v;
}

std::optional<std::string> to_str(PyObject* o) {
    if (!PyUnicode_Check(o)) {
        auto name = type_name(o);
        if (name) raise(PyExc_TypeError, "'" + *name + "' object cannot be converted to 'PyString'");
        return std::nullopt;
    }
    return utf8(o);
}

std::optional<std::vector<double>> to_f64_list(PyObject* o) { return list_of<double>(o, [](PyObject* x) { return to_f64(x); }); }

std::optional<std::vector<std::int64_t>> to_i64_list(PyObject* o) { return list_of<std::int64_t>(o, [](PyObject* x) { return to_i64(x); }); }

std::optional<std::string> str_of(PyObject* o) {
    PyRef s(PyObject_Str(o));
    if (!s) return std::nullopt;
    return utf8(s.get());
}

std::optional<std::string> type_name(PyObject* o) {
    PyRef name(PyType_GetName(Py_TYPE(o)));
    if (!name) return std::nullopt;
    return str_of(name.get());
}

std::optional<bool> truth(PyObject* o) noexcept {
    // Negative when the object's own __bool__ or __len__ raises, which leaves that exception set.
    const int t = PyObject_IsTrue(o);
    if (t < 0) return std::nullopt;
    return t != 0;
}

}  // namespace zarvel::binding
