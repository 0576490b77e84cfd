// Module functions around images: array import, EXIF orientation and the byte utilities.

#include "module_array.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "binding/extract.hpp"
#include "convert.hpp"
#include "convert_io.hpp"
#include "errors.hpp"
#include "ops/array.hpp"
#include "ops/exif.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::noted;
using binding::PyRef;
using binding::raise;

namespace {

void not_instance(PyObject* obj, const char* of) {
    if (auto name = binding::type_name(obj)) raise(PyExc_TypeError, "'" + *name + "' object is not an instance of '" + of + "'");
}

// The item `key` of the interface dict (borrowed), or null: `missing` raised when absent.
PyObject* interface_item(PyObject* dict, const char* key, const char* missing) {
    PyRef k(PyUnicode_FromString(key));
    if (!k) return nullptr;
    // A null result without an error means the key is absent; with one, the lookup itself failed
    // and that error is kept. The item is borrowed, so the caller must keep the dict alive while
    // using it.
    PyObject* v = PyDict_GetItemWithError(dict, k.get());
    if (!v && !PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, missing);
    return v;
}

// The sizes are read as signed numbers first, so a negative one raises OverflowError here instead
// of turning into a huge unsigned size.
std::optional<std::vector<std::uint64_t>> shape_from_python(PyObject* obj) {
    if (!PyUnicode_Check(obj) && !PySequence_Check(obj)) {
        not_instance(obj, "Sequence");
        return std::nullopt;
    }
    const auto list = binding::to_i64_list(obj);
    if (!list) return std::nullopt;
    std::vector<std::uint64_t> out;
    for (const std::int64_t v : *list) {
        if (v < 0) {
            PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint64_t>(v));
    }
    return out;
}

PyObject* bytes_object(const std::vector<std::uint8_t>& b) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

}  // namespace

// Mode, shape and type string are read and resolved into a layout before any pixel data is copied,
// so an unsupported array fails early.
PyObject* module_fromarray(PyObject*, const Args& args) {
    PyObject* data = args[0];
    std::optional<std::string> mode;
    if (args[1] && args[1] != Py_None) {
        mode = noted(binding::to_str(args[1]), "mode");
        if (!mode) return nullptr;
    }
    PyRef iface(PyObject_GetAttrString(data, "__array_interface__"));
    if (!iface) return nullptr;
    if (!PyDict_Check(iface.get())) {
        not_instance(iface.get(), "dict");
        return nullptr;
    }
    PyObject* shape_obj = interface_item(iface.get(), "shape", "__array_interface__ has no shape");
    if (!shape_obj) return nullptr;
    const auto shape = shape_from_python(shape_obj);
    if (!shape) return nullptr;
    PyObject* typestr_obj = interface_item(iface.get(), "typestr", "__array_interface__ has no typestr");
    if (!typestr_obj) return nullptr;
    const auto typestr = binding::to_str(typestr_obj);
    if (!typestr) return nullptr;
    auto layout = ops::array::resolve_array_layout(*shape, *typestr, mode);
    if (!layout) return map_error(std::move(layout).error());

    // The bytes come through the buffer protocol, never through the dict's data or strides.
    PyRef builtins(PyImport_ImportModule("builtins"));
    if (!builtins) return nullptr;
    PyRef memoryview(PyObject_GetAttrString(builtins.get(), "memoryview"));
    if (!memoryview) return nullptr;
    PyRef view(PyObject_CallFunctionObjArgs(memoryview.get(), data, nullptr));
    if (!view) {
        // The memoryview error is replaced by one worded for the caller; the text depends on the
        // requested mode, and an omitted mode takes the second branch.
        PyErr_Clear();
        if (mode == "RGBA") {
            PyErr_SetString(PyExc_TypeError, "expected string or buffer");
        } else if (auto name = binding::type_name(data)) {
            raise(PyExc_TypeError, "a bytes-like object is required, not '" + *name + "'");
        }
        return nullptr;
    }
    // Copies the elements in logical row order, so a strided or reversed array arrives contiguous
    // and the layout needs no strides.
    PyRef raw(PyObject_CallMethod(view.get(), "tobytes", nullptr));
    if (!raw) return nullptr;
    auto bytes = byte_sequence_from_python(raw.get());
    if (!bytes) return nullptr;
    auto im = ops::array::from_resolved_array_interface(*layout, bytes->view);
    if (!im) return map_error(std::move(im).error());
    return wrap_image(std::move(*im));
}

PyObject* module_ops_exif_transpose(PyObject*, const Args& args) {
    PyObject* target = args[0];
    auto im = noted(typed_image_from_python(target, nullptr), "image");
    if (!im) return nullptr;
    bool in_place = false;
    if (args[1]) {
        const auto flag = noted(binding::to_bool_strict(args[1]), "in_place");
        if (!flag) return nullptr;
        in_place = *flag;
    }
    // Other Python threads can run during this call, so no Python object may be touched inside it.
    auto r = binding::without_gil([&] { return ops::exif::exif_transpose(*im); });
    if (!r) return map_error(std::move(r).error());
    // An empty result means there was nothing to transpose. The caller still gets an image of its
    // own, or None for in-place use, with the target left as it was.
    if (!*r) {
        if (in_place) Py_RETURN_NONE;
        return wrap_image(im->copy());
    }
    if (!in_place) return wrap_image(std::move(**r));
    // The exclusive borrow covers only the store, not the computation above. If the target is in
    // use, the call fails and its image stays unchanged.
    Borrow b = Borrow::exclusive(as_image(target)->flag);
    if (!b) return nullptr;
    as_image(target)->value = std::move(**r);
    Py_RETURN_NONE;
}

PyObject* module_exif_compat_fields(PyObject*, const Args& args) {
    std::optional<ByteInput> raw;
    if (args[0] && args[0] != Py_None) {
        raw = noted(byte_sequence_from_python(args[0]), "raw");
        if (!raw) return nullptr;
    }
    const auto loaded = noted(binding::to_bool_strict(args[1]), "loaded_exif");
    if (!loaded) return nullptr;
    const std::span<const std::uint8_t> b = raw ? raw->view : std::span<const std::uint8_t>{};
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // Takes over the reference in `value` and treats null as failure, so a freshly made object can
    // be passed without its own check. The dict adds its own reference.
    const auto set = [&](const char* key, PyObject* value) {
        PyRef v(value);
        return v && PyDict_SetItemString(dict.get(), key, v.get()) == 0;
    };
    const auto none = [] { return Py_NewRef(Py_None); };
    PyObject* loaded_exif = *loaded && !b.empty() ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                                              static_cast<Py_ssize_t>(b.size()))
                                                  : none();
    if (!set("_loaded_exif", loaded_exif) || !set("_loaded", Py_NewRef(Py_True))) return nullptr;
    if (!b.empty()) {
        std::span<const std::uint8_t> tiff = b;
        // Only the parsed fields skip this six-byte prefix; `_loaded_exif` above keeps it. `head`
        // is then up to eight bytes of what follows, fewer for short input.
        if (b.size() >= 6 && std::memcmp(b.data(), "Exif\0\0", 6) == 0) tiff = b.subspan(6);
        const auto head = tiff.first(std::min<std::size_t>(8, tiff.size()));
        if (!set("fp", none()) ||
            !set("head", PyBytes_FromStringAndSize(reinterpret_cast<const char*>(head.data()),
                                                   static_cast<Py_ssize_t>(head.size())))) {
            return nullptr;
        }
        // The number 42 is accepted in either byte order, and the first two bytes alone pick the
        // sign: "II" 2A 00 gives "<", "MM" 00 2A gives ">". Without the 42, `endian` is left out
        // of the dict.
        if (tiff.size() >= 4 && ((tiff[2] == 0x00 && tiff[3] == 0x2A) || (tiff[2] == 0x2A && tiff[3] == 0x00))) {
            const bool little = tiff[0] == 'I' && tiff[1] == 'I';
            if (!set("endian", PyUnicode_FromString(little ? "<" : ">"))) return nullptr;
        }
        if (!*loaded && !set("bigtiff", Py_NewRef(Py_False))) return nullptr;
    }
    return dict.release();
}

PyObject* module_imaging_core_to_bytes(PyObject*, const Args& args) {
    auto values = binding::to_i64_list(args[0]);
    if (!values) {
        PyErr_Clear();
        // A second read, as floats, serves only to choose the error text. Each attempt may leave
        // its own error behind, hence the clearing on both sides.
        const bool floats = binding::to_f64_list(args[0]).has_value();
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, floats ? "'float' object cannot be interpreted as an integer"
                                                : "'tuple' object cannot be interpreted as an integer");
        return nullptr;
    }
    std::vector<std::uint8_t> out;
    out.reserve(values->size());
    for (const std::int64_t v : *values) {
        if (v < 0 || v > 255) {
            PyErr_SetString(PyExc_ValueError, "bytes must be in range(0, 256)");
            return nullptr;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return bytes_object(out);
}

// Pads each row with zeros to a multiple of 4 bytes. Width 5 at 8 bits gives a row of 5, padded to
// 8, so 10 bytes of input become 16.
PyObject* module_align_row_to_32(PyObject*, const Args& args) {
    auto data = noted(byte_sequence_from_python(args[0]), "data");
    if (!data) return nullptr;
    const auto width = noted(binding::to_u32(args[1]), "width");
    if (!width) return nullptr;
    std::uint64_t row = *width;
    if (args[2]) {
        const auto bits = noted(binding::to_u8(args[2]), "bits_per_pixel");
        if (!bits) return nullptr;
        // Rounds up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes. The 64-bit
        // product cannot overflow for a 32-bit width and an 8-bit depth.
        row = (std::uint64_t{*width} * *bits + 7) / 8;
    }
    const auto in = data->view;
    // Aligned rows go back unchanged, before any length check. The zero test also protects the
    // division by `row` below.
    if (row == 0 || row % 4 == 0) return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(in.data()), static_cast<Py_ssize_t>(in.size()));
    if (in.empty()) return PyBytes_FromStringAndSize("", 0);
    if (in.size() < row) {
        PyErr_SetString(PyExc_ValueError, "align_row_to_32: data shorter than one row");
        return nullptr;
    }
    const std::uint64_t padded = (row + 3) / 4 * 4;
    // Whole rows only: bytes after the last complete row are not copied.
    const std::uint64_t rows = in.size() / row;
    std::vector<std::uint8_t> out(rows * padded, 0);
    for (std::uint64_t y = 0; y < rows; ++y) std::memcpy(out.data() + y * padded, in.data() + y * row, row);
    return bytes_object(out);
}

}  // namespace zarvel::_core
