// The 3D colour-table functions of the module and the `Image.color3dlut` filter.

#include "color_lut.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "binding/extract.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "ops/color_lut.hpp"
#include "pending_op.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::noted;
using binding::PyRef;

namespace {

// A tuple (not a list) of exactly three unsigned 32-bit ints.
std::optional<pipeline::Size3> size3_from_python(PyObject* obj) {
    // The type is tested before the length because PyTuple_Size raises its own SystemError on
    // anything but a tuple. A list of three ints and a tuple of two get the same TypeError.
    if (!PyTuple_Check(obj) || PyTuple_Size(obj) != 3) {
        binding::raise(PyExc_TypeError, "expected a tuple of three ints");
        return std::nullopt;
    }
    pipeline::Size3 out{};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        // The item is a borrowed reference kept alive by the tuple. Callers return null when they
        // see nullopt, so the exception of a failed conversion is the one Python gets.
        const auto v = binding::to_u32(PyTuple_GetItem(obj, i));
        if (!v) return std::nullopt;
        out[static_cast<std::size_t>(i)] = *v;
    }
    return out;
}

// The tuples form: a sequence whose every item is a sequence of floats.
std::optional<std::vector<std::vector<double>>> tuples_from_python(PyObject* obj) {
    // Text is itself a sequence of strings, so it is ruled out by hand. Nullopt may or may not
    // come with an exception pending; the caller clears it either way before it tries the flat
    // form.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return std::nullopt;
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return std::nullopt;
    std::vector<std::vector<double>> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item(PySequence_GetItem(obj, i));
        // A flat table stops here at its first number, since a number is not a sequence. An empty
        // table has no item to stop at and so counts as the tuples form with no rows.
        if (!item || PyUnicode_Check(item.get()) || !PySequence_Check(item.get())) return std::nullopt;
        auto values = binding::to_f64_list(item.get());
        if (!values) return std::nullopt;
        out.push_back(std::move(*values));
    }
    return out;
}

std::optional<std::vector<double>> table_from_python(PyObject* obj) {
    // Unlike tuples_from_python, this returns nullopt with no exception pending, which leaves the
    // caller free to raise its own message about the table.
    if (auto flat = binding::to_f64_list(obj)) return flat;
    PyErr_Clear();
    return std::nullopt;
}

// The walk shared by generate and transform: b outermost, r innermost.
template <class F>
bool walk_lattice(const pipeline::Size3& size, F&& visit) {
    // Index 0 maps to 0.0 and the last index to 1.0: a size of 5 gives 0, 0.25, 0.5, 0.75 and 1.
    // An axis needs at least two points, because a size of 1 would divide zero by zero.
    const double d1 = size[0] - 1.0, d2 = size[1] - 1.0, d3 = size[2] - 1.0;
    // The visits follow the table's layout: point (r, g, b) is number r + size[0] * (g + size[1] *
    // b). With 2x3x4, point (1, 2, 3) is 1 + 2 * (2 + 3 * 3) = 23, the last of 24. Callers rely on
    // this by advancing a plain offset instead of computing it.
    for (std::uint32_t b = 0; b < size[2]; ++b)
        for (std::uint32_t g = 0; g < size[1]; ++g)
            for (std::uint32_t r = 0; r < size[0]; ++r)
                if (!visit(r / d1, g / d2, b / d3)) return false;
    return true;
}

}  // namespace

PyObject* module_color3dlut_check_size(PyObject*, const Args& args) {
    PyObject* obj = args[0];
    std::array<double, 3> v{};
    // A lone number fails as a sequence first, and that error is cleared before it is tried as a
    // number. So 17 and [17] both give (17, 17, 17), while a sequence of none or two gets the
    // ValueError.
    if (auto seq = binding::to_f64_list(obj)) {
        if (seq->size() == 3) v = {(*seq)[0], (*seq)[1], (*seq)[2]};
        else if (seq->size() == 1) v = {(*seq)[0], (*seq)[0], (*seq)[0]};
        else return map_error(error::value_error("Size should be either an integer or a tuple of three integers."));
    } else {
        PyErr_Clear();
        const auto one = binding::to_f64(obj);
        if (!one) {
            PyErr_Clear();
            return map_error(error::value_error("Size should be either an integer or a tuple of three integers."));
        }
        v = {*one, *one, *one};
    }
    PyRef out(PyTuple_New(3));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < 3; ++i) {
        // Truncation toward zero, saturating; NaN becomes 0.
        const double t = std::isnan(v[i]) ? 0.0 : std::trunc(v[i]);
        // The clamp has to come before the cast, as converting a double outside the int32 range is
        // undefined. 1e20 becomes 2147483647 and is then refused by the range check.
        const double c = std::clamp(t, double(std::numeric_limits<std::int32_t>::min()),
                                    double(std::numeric_limits<std::int32_t>::max()));
        const auto n = static_cast<std::int32_t>(c);
        // The range is checked after truncation, so 65.9 is accepted as 65 and 1.99 is refused as
        // 1.
        if (n < 2 || n > 65) return map_error(error::value_error("Size should be in [2, 65] range."));
        PyObject* item = PyLong_FromLong(n);
        // PyTuple_SetItem takes over the reference to the item even when it fails, so the item is
        // not released here. The half-filled tuple is released by its PyRef.
        if (!item || PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(i), item) < 0) return nullptr;
    }
    return out.release();
}

PyObject* module_color3dlut_new(PyObject*, const Args& args) {
    // Arguments are converted in the order size, channels, copy_table, table; when several are
    // bad, the first of these decides the exception. A null entry stands for an omitted argument,
    // and channels then stays 3.
    const auto size = noted(size3_from_python(args[1]), "size");
    if (!size) return nullptr;
    std::uint32_t channels = 3;
    if (args[2] != nullptr) {
        const auto c = noted(binding::to_u32(args[2]), "channels");
        if (!c) return nullptr;
        channels = *c;
    }
    // This tests whether the truth value could be found, not what it is: False passes, and only an
    // object whose truth test raises ends the call. The value has no further use.
    if (args[3] != nullptr && !noted(binding::truth(args[3]), "copy_table")) return nullptr;
    Result<std::vector<double>> flat;
    // The nested form is tried first, and the element type of the span picks the matching overload
    // of color3dlut_prepare_table.
    if (auto tuples = tuples_from_python(args[0])) {
        flat = ops::param_filters::color3dlut_prepare_table(std::span<const std::vector<double>>(*tuples), *size,
                                                            channels);
    } else {
        // The failed attempt may have left an exception, which must not be pending while the flat
        // conversion calls into Python again.
        PyErr_Clear();
        auto values = table_from_python(args[0]);
        if (!values) {
            return map_error(
                error::value_error("Table must be a sequence of floats or a sequence of tuples of floats."));
        }
        flat = ops::param_filters::color3dlut_prepare_table(std::span<const double>(*values), *size, channels);
    }
    if (!flat) return map_error(std::move(flat).error());
    return binding::sequence_to_python(*flat, PyFloat_FromDouble);
}

PyObject* module_color3dlut_repr(PyObject*, const Args& args) {
    const auto type = noted(binding::to_str(args[0]), "table_type");
    if (!type) return nullptr;
    const auto size = noted(size3_from_python(args[1]), "size");
    if (!size) return nullptr;
    const auto channels = noted(binding::to_u32(args[2]), "channels");
    if (!channels) return nullptr;
    std::string target;
    // Only None leaves the suffix out; a null is not looked for, so the argument has to be passed.
    // For list, (5, 6, 7), 3 and HSV the text between the angle brackets is: Color3DLUT from list
    // size=5x6x7 channels=3 target_mode=HSV.
    if (args[3] != Py_None) {
        const auto t = noted(binding::to_str(args[3]), "target_mode");
        if (!t) return nullptr;
        target = " target_mode=" + *t;
    }
    const std::string text = "<Color3DLUT from " + *type + " size=" + std::to_string((*size)[0]) + "x" +
                             std::to_string((*size)[1]) + "x" + std::to_string((*size)[2]) +
                             " channels=" + std::to_string(*channels) + target + ">";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* module_color3dlut_generate(PyObject*, const Args& args) {
    const auto size = noted(size3_from_python(args[0]), "size");
    if (!size) return nullptr;
    const auto channels = noted(binding::to_u32(args[1]), "channels");
    if (!channels) return nullptr;
    PyObject* callback = args[2];
    // The check comes before the allocation, whose length is a product of the caller's numbers,
    // and before the callback runs for the first time.
    if (auto ok = ops::param_filters::color3dlut_check_sizes(*size, *channels); !ok) return map_error(ok.error());
    // Widening the first factor makes the whole product a size_t product rather than a 32-bit one.
    std::vector<double> table(std::size_t{(*size)[0]} * (*size)[1] * (*size)[2] * *channels, 0.0);
    std::size_t pos = 0;
    const bool done = walk_lattice(*size, [&](double r, double g, double b) {
        const double coords[3] = {r, g, b};
        auto values = color3dlut_transform_callback(callback, coords);
        // The callback's exception stays pending; false stops all three loops, and the null
        // returned below hands it to Python.
        if (!values) return false;
        ops::param_filters::color3dlut_assign_callback_values(table, pos, *channels, *values);
        pos += *channels;
        return true;
    });
    if (!done) return nullptr;
    return binding::sequence_to_python(table, PyFloat_FromDouble);
}

PyObject* module_color3dlut_transform(PyObject*, const Args& args) {
    // The table is copied into a C++ vector before the callback first runs, so a callback that
    // changes the Python list does not change the values still to be visited.
    const auto input = noted(binding::to_f64_list(args[0]), "table");
    if (!input) return nullptr;
    const auto size = noted(size3_from_python(args[1]), "size");
    if (!size) return nullptr;
    const auto channels_in = noted(binding::to_u32(args[2]), "channels_in");
    if (!channels_in) return nullptr;
    std::uint32_t channels_out = *channels_in;
    if (args[3] != Py_None) {
        const auto c = noted(binding::to_u32(args[3]), "channels_out");
        if (!c) return nullptr;
        channels_out = *c;
    }
    const auto with_normals = noted(binding::truth(args[4]), "with_normals");
    if (!with_normals) return nullptr;
    PyObject* callback = args[5];
    // The walk below takes channels_in values per point from this result without checking bounds,
    // so it must not start unless the table was accepted.
    auto source = ops::param_filters::color3dlut_prepare_table(std::span<const double>(*input), *size, *channels_in);
    if (!source) return map_error(std::move(source).error());
    if (channels_out != 3 && channels_out != 4) {
        return map_error(error::value_error("Only 3 or 4 output channels are supported"));
    }
    std::vector<double> table(std::size_t{(*size)[0]} * (*size)[1] * (*size)[2] * channels_out, 0.0);
    std::size_t read = 0, write = 0;
    std::vector<double> call_args;
    const bool done = walk_lattice(*size, [&](double r, double g, double b) {
        call_args.clear();
        // The callback gets the point's table values, preceded by its r, g, b position when
        // normals are asked for: with three input channels that is six arguments instead of three.
        if (*with_normals) call_args.insert(call_args.end(), {r, g, b});
        call_args.insert(call_args.end(), source->begin() + static_cast<std::ptrdiff_t>(read),
                         source->begin() + static_cast<std::ptrdiff_t>(read + *channels_in));
        read += *channels_in;
        auto values = color3dlut_transform_callback(callback, call_args);
        if (!values) return false;
        // The two offsets advance separately because the channel counts may differ. With 3 in and
        // 4 out, the third point is read from 6 and written at 8.
        ops::param_filters::color3dlut_assign_callback_values(table, write, channels_out, *values);
        write += channels_out;
        return true;
    });
    if (!done) return nullptr;
    PyRef list(binding::sequence_to_python(table, PyFloat_FromDouble));
    if (!list) return nullptr;
    // The O format takes a reference of its own, so the PyRef still releases the one it holds.
    return Py_BuildValue("(OI)", list.get(), channels_out);
}

PyObject* image_color3dlut(PyObject* self, const Args& args) {
    // The shared borrow lasts until the function returns, so it also covers the stretch that runs
    // without the interpreter lock.
    Borrow borrow = Borrow::shared(as_image(self)->flag);
    if (!borrow) return nullptr;
    const image::Image im(as_image(self)->value);
    const auto size = noted(size3_from_python(args[0]), "size");
    if (!size) return nullptr;
    const auto table = noted(binding::to_f64_list(args[1]), "table");
    if (!table) return nullptr;
    const auto channels = noted(binding::to_u32(args[2]), "channels");
    if (!channels) return nullptr;
    std::optional<std::string> target;
    if (args[3] != nullptr && args[3] != Py_None) {
        target = noted(binding::to_str(args[3]), "target_mode");
        if (!target) return nullptr;
    }
    // No Python object may be touched without the interpreter lock, so each argument was turned
    // into C++ data above. The string view points into target, which outlives the call, and the
    // error is mapped only once the lock is held again.
    auto r = binding::without_gil([&] {
        return ops::param_filters::color3dlut(im, *size, *table, *channels,
                                              target ? std::optional<std::string_view>(*target) : std::nullopt);
    });
    if (!r) return map_error(std::move(r).error());
    return wrap_image(std::move(*r));
}

}  // namespace zarvel::_core
