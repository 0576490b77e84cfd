// The item walk of Image.putdata: every item is converted first, then the values written in one
// write, under one exclusive borrow of the image object.

#include "putdata.hpp"

#include <span>
#include <utility>
#include <vector>

#include "binding/binding.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "py_image.hpp"

namespace zarvel::_core::putdata {

using binding::Borrow;
using binding::PyRef;

namespace {

// The error a failed conversion set, taken aside until the values before it are written, and
// raised again then.
class PendingError {
public:
    PendingError() noexcept {
        if (PyErr_Occurred()) PyErr_Fetch(&type_, &value_, &trace_);
    }
    ~PendingError() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(trace_);
    }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;

    // False with the error raised again, true where there was none.
    bool raise() noexcept {
        if (type_ == nullptr) return true;
        PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(trace_, nullptr));
        return false;
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

// Writes `values` from pixel 0, then raises the error a conversion set before, if any. False with
// the error set on failure (that one, the borrow's or the library's).
bool write_values(PyObject* image, std::span<const image::PutDataValue> values, double scale, double offset) {
    PendingError stopped;
    if (values.empty()) return stopped.raise();
    Borrow b = Borrow::exclusive(as_image(image)->flag);
    if (!b) return false;
    Status written = change_in_place(as_image(image)->value, [&](image::Image& im) {
        return im.putdata_run_at(0, values, scale, offset);
    });
    if (!written) {
        map_error(std::move(written).error());
        return false;
    }
    return stopped.raise();
}

}  // namespace

std::optional<bool> putdata_exact_sequence(PyObject* image, PyObject* data, std::uint64_t count, ItemKind kind,
                                           double scale, double offset) {
    const bool list = Py_IS_TYPE(data, &PyList_Type);
    if (!list && !Py_IS_TYPE(data, &PyTuple_Type)) return false;
    std::vector<image::PutDataValue> values;
    values.reserve(count);  // at most the image's pixels, checked by the caller
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto at = static_cast<Py_ssize_t>(i);
        // A strong reference: converting an item runs Python code that may change the list.
        PyRef item = PyRef::borrow(list ? PyList_GetItem(data, at) : PyTuple_GetItem(data, at));
        if (!item) break;
        auto value = putdata_item_from_python(item.get(), kind.tuple_capable, kind.bands);
        if (!value) break;
        values.push_back(std::move(*value));
    }
    if (!write_values(image, values, scale, offset)) return std::nullopt;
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
    std::vector<image::PutDataValue> values;
    values.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        auto value = putdata_item_from_python(items[i].get(), kind.tuple_capable, kind.bands);
        if (!value) break;
        values.push_back(std::move(*value));
    }
    return write_values(image, values, scale, offset);
}

}  // namespace zarvel::_core::putdata
