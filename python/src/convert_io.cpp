// Converters of the opening and saving callables: sizes, byte sequences and lists of texts.

#include "convert_io.hpp"

#include <cstring>

#include "binding/extract.hpp"

namespace zarvel::_core {

using binding::PyRef;

// Converts Python tuples, byte sources and string lists into C++ values; false or nullopt means
// the conversion failed. The size reader relies on the tuple check here before it indexes the
// items. Byte input ends as one view, either into the Python bytes object or into a copy the
// result carries, so readers need not know which source was given.
bool tuple_of_length(PyObject* obj, Py_ssize_t length) {
    if (!PyTuple_Check(obj)) {
        auto name = binding::type_name(obj);
        if (name) binding::raise(PyExc_TypeError, "'" + *name + "' object is not an instance of 'tuple'");
        return false;
    }
    const Py_ssize_t n = PyTuple_Size(obj);
    if (n != length) {
        binding::raise(PyExc_ValueError, "expected tuple of length " + std::to_string(length) +
                                             ", but got tuple of length " + std::to_string(n));
        return false;
    }
    return true;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> size_from_python(PyObject* obj) {
    if (!tuple_of_length(obj, 2)) return std::nullopt;
    const auto w = binding::to_u32(PyTuple_GetItem(obj, 0));
    if (!w) return std::nullopt;
    const auto h = binding::to_u32(PyTuple_GetItem(obj, 1));
    if (!h) return std::nullopt;
    return std::pair{*w, *h};
}

std::optional<ByteInput> byte_sequence_from_python(PyObject* obj) {
    ByteInput out;
    if (PyBytes_Check(obj)) {
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) return std::nullopt;
        // The view points into the bytes object's own buffer, so this reference has to live as
        // long as the view.
        out.owner = PyRef::borrow(obj);
        out.view = {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)};
        return out;
    }
    if (PyByteArray_Check(obj)) {
        const char* data = PyByteArray_AsString(obj);
        const Py_ssize_t len = PyByteArray_Size(obj);
        if (!data || len < 0) return std::nullopt;
        // A bytearray can be resized later by Python code, so its content is copied instead of
        // viewed.
        out.owned.assign(data, data + len);
    } else {
        auto values = binding::to_i64_list(obj);
        if (!values) return std::nullopt;
        out.owned.reserve(values->size());
        for (const std::int64_t v : *values) {
            // Checked before narrowing: 256 would otherwise become 0.
            if (v < 0 || v > 255) {
                PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
                return std::nullopt;
            }
            out.owned.push_back(static_cast<std::uint8_t>(v));
        }
    }
    // Set after the last push_back, since growth may move the buffer. Moving `out` keeps the
    // buffer and thus the view.
    out.view = out.owned;
    return out;
}

std::optional<std::vector<std::string>> text_list_from_python(PyObject* obj) {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return std::nullopt;
    }
    if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
        auto name = binding::type_name(obj);
        if (name) binding::raise(PyExc_TypeError, "'" + *name + "' object cannot be converted to 'Sequence'");
        return std::nullopt;
    }
    std::vector<std::string> out;
    PyRef it(PyObject_GetIter(obj));
    if (!it) return std::nullopt;
    while (PyRef item{PyIter_Next(it.get())}) {
        auto text = binding::to_str(item.get());
        if (!text) return std::nullopt;
        out.push_back(std::move(*text));
    }
    // PyIter_Next returns null both at the end and on an error; only this check tells them apart.
    if (PyErr_Occurred()) return std::nullopt;
    return out;
}

}  // namespace zarvel::_core
