// The shared converters of Python arguments and results.

#include "convert.hpp"

#include <cstring>
#include <limits>

#include "binding/binding.hpp"
#include "binding/extract.hpp"
#include "color.hpp"
#include "errors.hpp"
#include "internal.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::PyRef;
using binding::raise;

namespace {

constexpr const char* INT_TOO_BIG = "int too big to convert";

std::optional<ForeignTypeName> foreign(PyObject* obj) {
    auto name = binding::type_name(obj);
    if (!name) return std::nullopt;
    return ForeignTypeName{std::move(*name)};
}

// Converts `items` (a sequence) item by item: the first with `first`, the rest with `rest`.
template <class T, class First, class Rest>
std::optional<std::vector<T>> items_of(PyObject* items, Py_ssize_t n, First first, Rest rest) {
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The item is held by a reference of its own, since converting it can run Python code that
        // changes a list. Should the list have become shorter than n, the fetch fails and its
        // exception ends the conversion.
        PyRef item(PySequence_GetItem(items, i));
        if (!item) return std::nullopt;
        // Only index 0 goes through the first converter, which lets the pixel converters give the
        // first channel a wider range than the others.
        auto v = i == 0 ? first(item.get()) : rest(item.get());
        if (!v) return std::nullopt;
        out.push_back(static_cast<T>(*v));
    }
    return out;
}

std::optional<std::int64_t> i64_too_big(PyObject* o) { return binding::to_i64(o, PyExc_OverflowError, INT_TOO_BIG); }

std::optional<std::int64_t> i32_item(PyObject* o) {
    // The value passes through a double on its way from 32 to 64 bits. Nothing is lost, as a
    // double holds each 32-bit int exactly.
    auto v = chops_offset_from_python(o);
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

bool single_value_mode(std::string_view mode) {
    // The prefix also takes in the variants with a suffix, such as I;16B. F is absent because
    // putpixel_value_from_python deals with it before asking.
    return mode == "1" || mode == "L" || mode == "I" || mode == "P" || (mode.size() >= 4 && mode.starts_with("I;16"));
}

bool two_value_mode(std::string_view mode) { return mode == "LA" || mode == "La" || mode == "PA"; }

// A tuple of three or four ints 0..255, or nullopt (no error).
std::optional<std::array<std::uint8_t, 3>> byte_tuple(PyObject* obj) {
    if (!PyTuple_Check(obj)) return std::nullopt;
    const Py_ssize_t n = PyTuple_Size(obj);
    if (n != 3 && n != 4) return std::nullopt;
    std::array<std::uint8_t, 3> rgb{};
    // The fourth item is checked although it is not kept: (10, 20, 30, 40) gives 10, 20, 30, but
    // (10, 20, 30, 300) gives nullopt.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GetItem(obj, i);  // borrowed; the tuple cannot change
        auto v = item ? binding::to_i64(item) : std::nullopt;
        if (!v || *v < 0 || *v > 255) {
            // An item that is merely out of range leaves no exception and one that is not an int
            // does; clearing covers both, so the caller can raise its own.
            PyErr_Clear();
            return std::nullopt;
        }
        if (i < 3) rgb[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v);
    }
    return rgb;
}

PyObject* py_int(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* py_float(double v) { return PyFloat_FromDouble(v); }
PyObject* py_pair(const std::pair<std::int64_t, std::int64_t>& p) {
    // The L format reads a long long from the variable arguments, and int64_t may be another type
    // of the same width, hence the casts.
    return Py_BuildValue("(LL)", static_cast<long long>(p.first), static_cast<long long>(p.second));
}

// Visitor with one overload per kind of value; each returns a new reference, or null with an
// exception set. A Dict goes back through image_info_to_python, which visits its entries again, so
// nested dictionaries are converted to their full depth.
struct InfoToPython {
    PyObject* operator()(std::int64_t v) const { return py_int(v); }
    PyObject* operator()(double v) const { return py_float(v); }
    PyObject* operator()(const std::string& v) const { return str_lossy(v); }
    PyObject* operator()(const image::ImageInfoValue::Bytes& v) const {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data.data()),
                                         static_cast<Py_ssize_t>(v.data.size()));
    }
    PyObject* operator()(const std::vector<std::int64_t>& v) const { return binding::sequence_to_python(v, py_int); }
    PyObject* operator()(const std::vector<double>& v) const { return binding::sequence_to_python(v, py_float); }
    PyObject* operator()(const image::ImageInfoValue::IntTuple& v) const { return binding::sequence_to_python(v.values, py_int, true); }
    PyObject* operator()(const image::ImageInfoValue::Dict& v) const { return image_info_to_python(v.entries); }
};

// Visitor for one statistic, under the same contract as InfoToPython: a new reference, or null
// with an exception set. A pair becomes a tuple of two ints, and a vector of pairs a sequence of
// such tuples.
struct StatToPython {
    PyObject* operator()(std::int64_t v) const { return py_int(v); }
    PyObject* operator()(double v) const { return py_float(v); }
    PyObject* operator()(const std::vector<std::int64_t>& v) const { return binding::sequence_to_python(v, py_int); }
    PyObject* operator()(const std::vector<double>& v) const { return binding::sequence_to_python(v, py_float); }
    PyObject* operator()(const std::pair<std::int64_t, std::int64_t>& v) const { return py_pair(v); }
    PyObject* operator()(const std::vector<std::pair<std::int64_t, std::int64_t>>& v) const {
        return binding::sequence_to_python(v, py_pair);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Image arguments

std::optional<image::Image> typed_image_from_python(PyObject* obj, PyObject* receiver) {
    bool failed = false;
    auto im = image_from_python(obj, receiver, &failed);
    // The flag separates the two meanings of an empty result: when it is set an exception is
    // already pending and must stand, otherwise the object is simply no image and the TypeError is
    // raised below.
    if (im || failed) return im;
    // None is named by its value here, while other objects are named by their type.
    if (obj == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'Image'");
        return std::nullopt;
    }
    auto name = binding::type_name(obj);
    if (name) raise(PyExc_TypeError, "'" + *name + "' object is not an instance of 'Image'");
    return std::nullopt;
}

error::VekError no_load_error(const std::string& type_name) {
    // The wording is that of Python's own error for a missing attribute: for an int it reads 'int'
    // object has no attribute 'load'.
    return error::VekError(error::VekErrorKind::AttributeError, "'" + type_name + "' object has no attribute 'load'");
}

std::optional<image::Image> typed_image_argument(PyObject* obj, std::string_view param) {
    // A function that makes an image of its argument reads it as a method reads its receiver
    // (`reading`): its pending writes go where its pixels lie before the new list holds a copy of
    // the image's, which would evaluate them into a copy.
    if (image_type() != nullptr && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(image_type()))) {
        (void)settle_writes_alone(obj);
    }
    return binding::noted(typed_image_from_python(obj, nullptr), param);
}

std::optional<image::Image> wrapped_image_from_python(PyObject* obj, PyObject* receiver, bool* failed) {
    *failed = false;
    // The lookup can run Python code. Whatever it raises is cleared and reported as no wrapped
    // image, with the flag still false. The reference is held while the image is read from it.
    PyRef held(PyObject_GetAttrString(obj, WRAPPED_IMAGE_ATTRIBUTE));
    if (!held) {
        PyErr_Clear();
        return std::nullopt;
    }
    return image_from_python(held.get(), receiver, failed);
}

std::optional<MaskInput> imageops_mask_from_python(PyObject* mask, PyObject* receiver) {
    // Null alone means no mask; None goes on to the attribute lookup like other objects. An object
    // without a wrapped image is not refused here but passed on by its type name, so nullopt is
    // left for a pending exception.
    if (!mask) return MaskInput{};
    bool failed = false;
    auto im = wrapped_image_from_python(mask, receiver, &failed);
    if (failed) return std::nullopt;
    if (im) return MaskInput{std::move(*im)};
    auto name = foreign(mask);
    if (!name) return std::nullopt;
    return MaskInput{std::move(*name)};
}

std::optional<MaskInput> image_analysis_mask_from_python(PyObject* mask, PyObject* receiver) {
    if (!mask) return MaskInput{};
    // A false value such as None, 0 or an empty list counts as no mask, which
    // imageops_mask_from_python does not grant. The truth test can run Python code and fail, and
    // then the call fails.
    auto present = binding::truth(mask);
    if (!present) return std::nullopt;
    if (!*present) return MaskInput{};
    return imageops_mask_from_python(mask, receiver);
}

// ---------------------------------------------------------------------------
// Scalar and colour arguments

bool optional_str_argument(PyObject* obj, const char* param, std::optional<std::string>& out) {
    // Clearing first means that out never keeps an earlier value. The return value tells failure
    // and out tells presence: true with an empty out is an argument that was not given.
    out.reset();
    if (!given(obj)) return true;
    auto s = binding::noted(binding::to_str(obj), param);
    if (!s) return false;
    out = std::move(*s);
    return true;
}

std::optional<double> chops_offset_from_python(PyObject* obj) {
    auto v = binding::to_i32(obj);
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
}

std::optional<std::pair<double, double>> blur_radius_pair_from_python(PyObject* obj) {
    // An omitted radius is 2.0 both ways and a single number serves for both, so 3 gives (3, 3),
    // while (1, 4) is taken as it is.
    if (!obj) return std::pair{2.0, 2.0};
    if (auto r = binding::to_f64(obj)) return std::pair{*r, *r};
    PyErr_Clear();
    auto radii = binding::to_f64_list(obj);
    if (!radii) {
        // Whatever the two attempts raised is replaced by one message that names both accepted
        // forms. A sequence of the wrong length has its own message below, with the length found.
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "radius must be a number or a sequence of two numbers");
        return std::nullopt;
    }
    if (radii->size() != 2) {
        raise(PyExc_TypeError, "argument 1 must be sequence of length 2, not " + std::to_string(radii->size()));
        return std::nullopt;
    }
    return std::pair{(*radii)[0], (*radii)[1]};
}

std::optional<ops::resize::ResampleInput> resample_input_from_python(PyObject* obj) {
    if (!obj) return ops::resize::ResampleInput{};
    // Codes and names are passed on without judging whether they are known. An int beyond 64 bits
    // fails here too and goes on as its decimal text, through the same path as other objects that
    // are not text.
    if (auto code = binding::to_i64(obj)) return ops::resize::ResampleInput{*code};
    PyErr_Clear();
    auto name = PyUnicode_Check(obj) ? binding::to_str(obj) : binding::str_of(obj);
    if (!name) return std::nullopt;
    return ops::resize::ResampleInput{std::move(*name)};
}

std::optional<ops::transpose::TransposeInput> transpose_input_from_python(PyObject* obj) {
    using namespace ops::transpose;
    if (auto code = binding::to_i64(obj)) return TransposeInput{*code};
    PyErr_Clear();
    if (PyUnicode_Check(obj)) {
        // Text that cannot be converted is no error here: the exception is cleared and the object
        // goes on by its type name, as an int too large for 64 bits does.
        if (auto name = binding::to_str(obj)) return TransposeInput{TransposeName{std::move(*name)}};
        PyErr_Clear();
    }
    auto name = binding::type_name(obj);
    if (!name) return std::nullopt;
    return TransposeInput{TransposeForeignType{std::move(*name)}};
}

std::optional<image::OpenModeInput> open_mode_input_from_python(PyObject* obj) {
    if (!obj) return image::OpenModeInput{};
    if (PyUnicode_Check(obj)) {
        auto mode = binding::to_str(obj);
        // Text that cannot be converted ends the call, unlike in transpose_input_from_python.
        // Other objects are shown by their str() text, not by their type name.
        if (!mode) return std::nullopt;
        return image::OpenModeInput{std::move(*mode)};
    }
    auto shown = binding::str_of(obj);
    if (!shown) return std::nullopt;
    return image::OpenModeInput{image::OpenModeNotText{std::move(*shown)}};
}

std::optional<image::OpenFormatsInput> open_formats_input_from_python(PyObject* obj) {
    if (!obj) return image::OpenFormatsInput{};
    // Only lists and tuples are walked. A plain string would yield its characters one by one, so
    // it goes by its type name instead.
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        std::vector<std::string> names;
        PyRef it(PyObject_GetIter(obj));
        bool all_text = static_cast<bool>(it);
        while (all_text) {
            PyRef item(PyIter_Next(it.get()));
            if (!item) {
                // PyIter_Next returns null both at the end and on an error, and only the pending
                // exception tells them apart.
                all_text = !PyErr_Occurred();
                break;
            }
            auto name = PyUnicode_Check(item.get()) ? binding::to_str(item.get()) : std::nullopt;
            if (!name) all_text = false;
            else names.push_back(std::move(*name));
        }
        // One bad item drops the names already gathered: a list of PNG and 3 is passed on by the
        // type name of the list. An empty list counts as all text and gives an empty set of names.
        PyErr_Clear();
        if (all_text) return image::OpenFormatsInput{std::move(names)};
    }
    auto name = binding::type_name(obj);
    if (!name) return std::nullopt;
    return image::OpenFormatsInput{image::OpenFormatsForeignType{std::move(*name)}};
}

std::optional<ops::rotate::RotatePointInput> rotate_point_input_from_python(PyObject* obj) {
    using ops::rotate::RotatePointInput;
    if (!obj) return RotatePointInput{};
    // Numbers are passed on whatever their count; the length is not checked here.
    if (auto values = binding::to_f64_list(obj)) return RotatePointInput{std::move(*values)};
    PyErr_Clear();
    auto name = binding::type_name(obj);
    if (!name) return std::nullopt;
    // The truth value travels with the type name so that the operation can tell an empty or false
    // object from other unusable ones. Both can fail, and then the exception stands.
    auto truth = binding::truth(obj);
    if (!truth) return std::nullopt;
    return RotatePointInput{ops::rotate::RotatePointOther{std::move(*name), *truth}};
}

std::optional<std::array<std::uint8_t, 3>> parse_colorize_color(PyObject* obj) {
    if (PyUnicode_Check(obj)) {
        auto name = binding::to_str(obj);
        if (!name) return std::nullopt;
        auto rgba = color::parse_color_str(*name);
        if (!rgba) {
            // This is called to set the Python exception; the null it returns is not needed, as
            // the function reports failure by nullopt.
            map_error(std::move(rgba).error());
            return std::nullopt;
        }
        // The fourth component of the parsed colour is dropped, just as byte_tuple drops the
        // fourth item of a tuple.
        return std::array<std::uint8_t, 3>{(*rgba)[0], (*rgba)[1], (*rgba)[2]};
    }
    if (auto rgb = byte_tuple(obj)) return rgb;
    PyErr_SetString(PyExc_TypeError,
                    PyLong_Check(obj) ? "'int' object is not subscriptable" : "color must be a color name or tuple");
    return std::nullopt;
}

ops::imageops::ImageopsColorInput imageops_color_from_python(PyObject* obj) {
    using ops::imageops::ImageopsColorInput;
    if (!obj) return ImageopsColorInput{};
    if (PyUnicode_Check(obj)) {
        // There is no failure result, so each attempt that fails clears its exception before the
        // next: text, then int, then a list of ints. What fits none of them becomes
        // ImageopsColorUnconvertible, again with nothing pending.
        if (auto name = binding::to_str(obj)) return ImageopsColorInput{std::move(*name)};
        PyErr_Clear();
    }
    if (auto v = binding::to_i64(obj)) return ImageopsColorInput{*v};
    PyErr_Clear();
    if (auto values = binding::to_i64_list(obj)) return ImageopsColorInput{std::move(*values)};
    PyErr_Clear();
    return ImageopsColorInput{ops::imageops::ImageopsColorUnconvertible{}};
}

std::optional<HostPathInput> host_path_from_python(PyObject* obj) {
    PyRef fspath(PyOS_FSPath(obj));
    // Only a str result is used here, encoded with the file system's encoding. An object whose
    // __fspath__ returns bytes falls through, and as it is not bytes itself it ends as NotAPath.
    if (fspath && PyUnicode_Check(fspath.get())) {
        PyRef encoded(PyUnicode_EncodeFSDefault(fspath.get()));
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (encoded && PyBytes_AsStringAndSize(encoded.get(), &data, &len) == 0) {
            return HostPathInput{std::string(data, static_cast<std::size_t>(len))};
        }
    }
    // Clears what PyOS_FSPath or the encoding raised, since an object that is no path is an
    // ordinary result here and not an exception.
    PyErr_Clear();
    if (PyBytes_Check(obj)) {
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) return std::nullopt;
        // With a length pointer PyBytes_AsStringAndSize accepts null bytes inside the data, so
        // they are looked for by hand.
        if (std::memchr(data, 0, static_cast<std::size_t>(len))) {
            PyErr_SetString(PyExc_ValueError, "embedded null byte");
            return std::nullopt;
        }
        return HostPathInput{std::string(data, static_cast<std::size_t>(len))};
    }
    return HostPathInput{NotAPath{}};
}

// ---------------------------------------------------------------------------
// Pixel values

std::optional<image::PutPixelValue> putpixel_value_from_python(PyObject* value, std::string_view mode) {
    using image::PutPixelValue;
    const bool is_tuple = PyTuple_Check(value);
    // The count is -1 for anything but a tuple, so a list of one is not unwrapped below.
    const Py_ssize_t n = is_tuple ? PyTuple_Size(value) : -1;
    PyRef only;
    PyObject* x = value;
    if (n == 1) {
        // This PyRef owns the item for the rest of the function, as x is a plain pointer to it.
        only = PyRef(PySequence_GetItem(value, 0));
        if (!only) return std::nullopt;
        x = only.get();
    }

    // F is settled first so that ints become doubles. A tuple of several values reaches the
    // conversion whole and fails with its exception.
    if (mode == "F") {
        auto f = binding::to_f64(x);
        if (!f) return std::nullopt;
        return PutPixelValue{*f};
    }
    // An int, bare or as the single item of a tuple, is accepted in all the remaining modes, so
    // the refusals below deal only with other values.
    if (PyLong_Check(x)) {
        auto i = i64_too_big(x);
        if (!i) return std::nullopt;
        return PutPixelValue{*i};
    }
    if (mode == "P" || mode == "PA") {
        // Palette modes also take a list, but only of three or four items. Other lengths go on to
        // the refusals below.
        const Py_ssize_t len = is_tuple ? n : (PyList_Check(value) ? PyList_Size(value) : -1);
        if (len == 3 || len == 4) {
            bool any_float = false;
            for (Py_ssize_t i = 0; i < len && !any_float; ++i) {
                PyRef item(PySequence_GetItem(value, i));
                if (!item) return std::nullopt;
                any_float = PyFloat_Check(item.get());
            }
            // One float makes the whole value a list of doubles: (1, 2.5, 3) is passed as 1.0,
            // 2.5, 3.0.
            if (any_float) {
                auto values = binding::to_f64_list(value);
                if (!values) return std::nullopt;
                return PutPixelValue{std::move(*values)};
            }
            Py_ssize_t index = 0;
            // The counter is captured by reference because items_of gets two copies of this
            // lambda, and both must count on together. The first three channels that do not fit
            // raise ValueError, the fourth OverflowError.
            auto channel = [&index](PyObject* o) {
                return index++ < 3 ? binding::to_i64(o, PyExc_ValueError, "bytes must be in range(0, 256)")
                                   : i64_too_big(o);
            };
            auto values = items_of<std::int64_t>(value, len, channel, channel);
            if (!values) return std::nullopt;
            return PutPixelValue{std::move(*values)};
        }
    }
    if (single_value_mode(mode)) {
        PyErr_SetString(PyExc_TypeError, "color must be int or single-element tuple");
        return std::nullopt;
    }
    if (!is_tuple) {
        PyErr_SetString(PyExc_TypeError, "color must be int or tuple");
        return std::nullopt;
    }
    if (two_value_mode(mode)) {
        // A tuple of one gets this far only when its item is not an int, since ints returned
        // above.
        if (n == 1) {
            PyErr_SetString(PyExc_SystemError, "new style getargs format but argument is not a tuple");
            return std::nullopt;
        }
        if (n != 2) {
            PyErr_SetString(PyExc_TypeError, "color must be int, or tuple of one or two elements");
            return std::nullopt;
        }
    } else if (n != 3 && n != 4) {
        PyErr_SetString(PyExc_TypeError, "color must be int, or tuple of one, three or four elements");
        return std::nullopt;
    }
    // The first channel may use 64 bits and the others only 32: (2**40, 0, 0) converts, while (0,
    // 2**40, 0) is refused.
    auto values = items_of<std::int64_t>(value, n, i64_too_big, i32_item);
    if (!values) return std::nullopt;
    return PutPixelValue{std::move(*values)};
}

std::optional<image::PutDataValue> putdata_item_from_python(PyObject* item, bool tuple_capable, unsigned bands) {
    using image::PutDataValue;
    if (!tuple_capable) {
        // Strings and bytes pass the sequence check too; the image model
        // decides what an empty list means for the mode.
        if (PySequence_Check(item)) return PutDataValue{std::vector<__int128>{}};
        auto f = binding::to_f64(item);
        if (!f) return std::nullopt;
        return PutDataValue{*f};
    }
    if (PyLong_Check(item)) {
        auto i = binding::to_i64(item);
        if (!i) return std::nullopt;
        return PutDataValue{*i};
    }
    // A bare float is accepted here even for modes that take tuples, whereas
    // putpixel_value_from_python refuses it outside F. A float inside a tuple of one is refused
    // below.
    if (PyFloat_Check(item)) {
        auto f = binding::to_f64(item);
        if (!f) return std::nullopt;
        return PutDataValue{*f};
    }
    if (!PyTuple_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "color must be int or tuple");
        return std::nullopt;
    }
    const Py_ssize_t n = PyTuple_Size(item);
    if (n == 1) {
        PyObject* only = PyTuple_GetItem(item, 0);  // borrowed; the tuple cannot change
        if (only && PyLong_Check(only)) {
            auto i = binding::to_i64(only);
            if (!i) return std::nullopt;
            return PutDataValue{*i};
        }
        // The number of bands only selects which exception a tuple of one without an int gets.
        if (bands == 2) {
            PyErr_SetString(PyExc_SystemError, "new style getargs format but argument is not a tuple");
        } else {
            PyErr_SetString(PyExc_TypeError, "color must be int, or tuple of one, three or four elements");
        }
        return std::nullopt;
    }
    // Tuples of any other length are converted, the empty one included, and their length is not
    // compared with the bands here. As in putpixel_value_from_python, only the first item may
    // exceed 32 bits.
    auto values = items_of<__int128>(item, n, [](PyObject* o) { return binding::to_i64(o); }, i32_item);
    if (!values) return std::nullopt;
    return PutDataValue{std::move(*values)};
}

// ---------------------------------------------------------------------------
// Callbacks

std::optional<std::vector<double>> color3dlut_transform_callback(PyObject* callback, std::span<const double> values) {
    // Each value becomes a positional float argument, so three coordinates call the function with
    // three arguments. The tuple takes over each float as it is stored.
    PyRef args(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    if (!args) return std::nullopt;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* v = PyFloat_FromDouble(values[i]);
        if (!v || PyTuple_SetItem(args.get(), static_cast<Py_ssize_t>(i), v) < 0) return std::nullopt;
    }
    PyRef answer(PyObject_CallObject(callback, args.get()));
    if (!answer) return std::nullopt;
    // The answer has to convert to a list of floats, but its length is not checked here. Nullopt
    // means that the call or the conversion raised, and the lattice walks stop on it with that
    // exception pending.
    return binding::to_f64_list(answer.get());
}

// ---------------------------------------------------------------------------
// Results

PyObject* image_info_value_to_python(const image::ImageInfoValue& value) {
    return std::visit(InfoToPython{}, value.value);
}

PyObject* image_info_to_python(const image::ImageInfoEntries& entries) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : entries) {
        PyRef k(str_lossy(key));
        PyRef v(image_info_value_to_python(value));
        // PyDict_SetItem takes its own references, so both PyRefs release theirs after each entry.
        // Should a key occur twice, the later value replaces the earlier one; on failure the
        // partial dictionary is released.
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* stat_result_to_python(const image::StatValues& record) {
    // The table holds pointers into the record, which must outlive the loop. Its order is also the
    // order of the keys in the dictionary.
    const std::pair<const char*, const image::StatValue*> fields[] = {
        {"count", &record.count}, {"sum", &record.sum},   {"sum2", &record.sum2},
        {"mean", &record.mean},   {"median", &record.median}, {"rms", &record.rms},
        {"var", &record.var},     {"stddev", &record.stddev}, {"extrema", &record.extrema},
    };
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : fields) {
        PyRef v(std::visit(StatToPython{}, *value));
        if (!v || PyDict_SetItemString(dict.get(), key, v.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* stat_result_to_python(const image::StatResult& record) {
    // Each field is wrapped into a StatValues so that the other overload does the work. The
    // temporary lives until that call has returned, which keeps the pointers taken there valid.
    return stat_result_to_python(image::StatValues{record.count, record.sum, record.sum2, record.mean, record.median,
                                                   record.rms, record.var, record.stddev, record.extrema});
}

}  // namespace zarvel::_core
