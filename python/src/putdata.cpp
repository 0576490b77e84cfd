// The item walk of Image.putdata: each item is converted and written at once, under its own
// exclusive borrow of the image object.

#include "putdata.hpp"

#include <vector>

#include "binding/binding.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "py_image.hpp"

namespace zarvel::_core::putdata {

using binding::Borrow;
using binding::PyRef;

bool write_item(PyObject* image, std::uint64_t index, PyObject* item, ItemKind kind, double scale, double offset) {
    auto value = putdata_item_from_python(item, kind.tuple_capable, kind.bands);
    if (!value) return false;
    Borrow b = Borrow::exclusive(as_image(image)->flag);
    if (!b) return false;
    Status written = change_in_place(as_image(image)->value, [&](image::Image& im) {
        return im.putdata_value_at(index, *value, scale, offset);
    });
    if (!written) {
        map_error(std::move(written).error());
        return false;
    }
    return true;
}

std::optional<bool> putdata_exact_sequence(PyObject* image, PyObject* data, std::uint64_t count, ItemKind kind,
                                           double scale, double offset) {
    const bool list = Py_IS_TYPE(data, &PyList_Type);
    if (!list && !Py_IS_TYPE(data, &PyTuple_Type)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto at = static_cast<Py_ssize_t>(i);
        // A strong reference: converting an item runs Python code that may change the list.
        PyRef item = PyRef::borrow(list ? PyList_GetItem(data, at) : PyTuple_GetItem(data, at));
        if (!item || !write_item(image, i, item.get(), kind, scale, offset)) return std::nullopt;
    }
    return true;
}

bool putdata_generic_sequence(PyObject* image, PyObject* data, std::uint64_t count, ItemKind kind, double scale,
                              double offset) {
    std::vector<PyRef> items;
    PyRef it(PyObject_GetIter(data));
    if (it) {
        while (PyRef item{PyIter_Next(it.get())}) items.push_back(std::move(item));
    }
    if (!it || PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "argument must be a sequence");
        return false;
    }
    const std::uint64_t n = std::min<std::uint64_t>(count, items.size());
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!write_item(image, i, items[i].get(), kind, scale, offset)) return false;
    }
    return true;
}

}  // namespace zarvel::_core::putdata
