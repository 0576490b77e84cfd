// Image.point: a byte table, a callable, or a float table for "F" results.

#include "image_point.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/extract.hpp"
#include "errors.hpp"
#include "ops/point.hpp"
#include "point_lookup.hpp"
#include "point_transform.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::noted;
using binding::PyRef;

namespace {

// The modes whose callables work on a PointTransform instead of a 256-entry table. image_point
// also refuses a plain byte table for them, since a sample here is not a single byte that could
// index it.
bool is_transform_mode(std::string_view m) {
    return m == "I" || m == "F" || m == "I;16" || m == "I;16L" || m == "I;16B" || m == "I;16N";
}

// The pending Python error as "Type: message", cleared.
std::string take_error_text() {
    // PyErr_Fetch clears the pending error and hands over its three references. Normalizing may
    // replace those pointers, so the PyRef owners are created only afterwards. With nothing
    // pending, all three stay null and the result is "Exception: ".
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    PyRef t(type), v(value), tb(trace);
    std::string name = "Exception";
    if (type) {
        // Reading the name or the message can itself raise. Such an error is cleared and the
        // default kept, so the caller can set its own exception with none left over.
        if (auto n = binding::str_of(PyRef(PyObject_GetAttrString(type, "__name__")).get())) name = *n;
        PyErr_Clear();
    }
    std::string message;
    if (value) {
        if (auto m = binding::str_of(value)) message = *m;
        PyErr_Clear();
    }
    return name + ": " + message;
}

// 256 bytes from the callable: round each answer, refuse non-integers, clamp.
std::optional<std::vector<std::uint8_t>> byte_table_from_callable(PyObject* fn) {
    std::vector<std::uint8_t> table(256);
    for (int i = 0; i < 256; ++i) {
        PyRef arg(PyLong_FromLong(i));
        if (!arg) return std::nullopt;
        PyRef answer(PyObject_CallFunctionObjArgs(fn, arg.get(), nullptr));
        // A failed call leaves answer null and its exception pending, so one branch below reports
        // both a raising callable and an answer without __round__. An answer of 2.5 rounds to 2,
        // by Python's half-to-even rule.
        PyRef rounded(answer ? PyObject_CallMethod(answer.get(), "__round__", nullptr) : nullptr);
        if (!rounded) {
            map_error(error::value_error("LUT function failed: " + take_error_text()));
            return std::nullopt;
        }
        int overflow = 0;
        // An int too large for long long sets overflow rather than raising. An answer of another
        // type gives v = 0 here, and the type test below keeps that 0 from being taken as a real
        // result.
        const long long v = PyLong_Check(rounded.get()) ? PyLong_AsLongLongAndOverflow(rounded.get(), &overflow) : 0;
        if (!PyLong_Check(rounded.get()) || overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
            PyErr_Clear();
            map_error(error::value_error("LUT function must return an integer"));
            return std::nullopt;
        }
        // The 32-bit range test comes before the clamp: 300 becomes 255 and -5 becomes 0, while
        // 2**40 has already been refused.
        table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::clamp<long long>(v, 0, 255));
    }
    return table;
}

// bytes and bytearray as they are, other sequences item by item as ints 0..255.
std::optional<std::vector<std::uint8_t>> byte_sequence(PyObject* obj) {
    // Raw buffers need no range check, and the copy keeps the table independent of later changes
    // to a bytearray. The length is left for image_point to compare with the band count.
    if (PyBytes_Check(obj)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(obj));
        return std::vector<std::uint8_t>(p, p + PyBytes_Size(obj));
    }
    if (PyByteArray_Check(obj)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(obj));
        return std::vector<std::uint8_t>(p, p + PyByteArray_Size(obj));
    }
    const auto values = binding::to_i64_list(obj);
    if (!values) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(values->size());
    for (const std::int64_t v : *values) {
        // Checked before narrowing, because the cast would quietly turn 256 into 0.
        if (v < 0 || v > 255) {
            PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// Samples a callable at 0 to 255, or reads any other input as a list of floats. Unlike
// byte_table_from_callable it neither rounds nor clamps, and an exception from the callable is
// passed on as raised.
std::optional<std::vector<double>> float_table(PyObject* input) {
    if (!PyCallable_Check(input)) return binding::to_f64_list(input);
    std::vector<double> table(256);
    for (int i = 0; i < 256; ++i) {
        PyRef arg(PyLong_FromLong(i));
        if (!arg) return std::nullopt;
        PyRef answer(PyObject_CallFunctionObjArgs(input, arg.get(), nullptr));
        if (!answer) return std::nullopt;
        const double v = PyFloat_AsDouble(answer.get());
        // -1.0 is also a valid answer, so only a pending exception marks it as a failure.
        if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
        table[static_cast<std::size_t>(i)] = v;
    }
    return table;
}

// Calls the function once with the identity transform, scale 1 and offset 0, and reads the linear
// mapping from what it returns. A plain number is a constant: an answer of 7 becomes scale 0,
// offset 7.
std::optional<PointTransform> transform_answer(PyObject* input) {
    PyRef t(wrap_point_transform({1.0, 0.0}));
    if (!t) return std::nullopt;
    PyRef answer(PyObject_CallFunctionObjArgs(input, t.get(), nullptr));
    if (!answer) return std::nullopt;
    PyObject* type = point_transform_type();
    if (!type) return std::nullopt;
    if (PyObject_TypeCheck(answer.get(), reinterpret_cast<PyTypeObject*>(type))) {
        auto* obj = binding::native<PointTransform>(answer.get());
        Borrow b = Borrow::shared(obj->flag);
        if (!b) return std::nullopt;
        // The value is copied into the result before the borrow ends and the reference to the
        // answer is dropped.
        return obj->value;
    }
    const auto v = binding::to_f64(answer.get());
    if (!v) return std::nullopt;
    return PointTransform{0.0, *v};
}

}  // namespace

PyObject* image_point(PyObject* self, const Args& args) {
    Borrow borrow = Borrow::shared(as_image(self)->flag);
    if (!borrow) return nullptr;
    const image::Image im(as_image(self)->value);
    PyObject* input = args[0];
    std::optional<std::string> mode;
    if (args[1] != nullptr && args[1] != Py_None) {
        mode = noted(binding::to_str(args[1]), "mode");
        if (!mode) return nullptr;
    }
    // Refused up front, as a str would otherwise go on to the sequence paths below.
    if (PyUnicode_Check(input)) {
        PyErr_SetString(PyExc_TypeError, "type str doesn't define __round__ method");
        return nullptr;
    }
    // The requested mode matters only here: "F" on a "1", "L" or "P" image takes the float table.
    // Any other combination continues below, where the image's own mode decides.
    if (mode == "F") {
        auto current = mode_of(im);
        if (!current) return map_error(std::move(current).error());
        if (*current == "1" || *current == "L" || *current == "P") {
            const auto table = float_table(input);
            if (!table) return nullptr;
            return released([&] { return point_float_lookup(im, *table); });
        }
    }
    // Tested before the sequence path, so an object that is both callable and a sequence is
    // treated as a function.
    if (PyCallable_Check(input)) {
        auto current = mode_of(im);
        if (!current) return map_error(std::move(current).error());
        if (is_transform_mode(*current)) {
            const auto t = transform_answer(input);
            if (!t) return nullptr;
            return released([&] { return ops::module_fns::eval_point_transform(im, t->scale, t->offset); });
        }
        const auto table = byte_table_from_callable(input);
        if (!table) return nullptr;
        // A callable yields 256 entries whatever the number of bands, so the length check used for
        // explicit tables does not apply.
        return released([&] { return ops::module_fns::eval_replicated_for_image(im, *table); });
    }
    const auto table = byte_sequence(input);
    if (!table) return nullptr;
    return released([&]() -> Result<image::Image> {
        const std::string current = ZV_TRY(im.mode());
        if (is_transform_mode(current)) {
            return std::unexpected(error::value_error("point operation not supported for this mode"));
        }
        const auto bands = ZV_TRY(im.getbands());
        // An explicit table holds 256 entries for each band, so an "RGB" image needs 768. The mode
        // test comes first, so an unsupported mode is reported ahead of a wrong length.
        if (table->size() != bands.size() * 256) {
            return std::unexpected(error::value_error("wrong number of lut entries"));
        }
        return ops::module_fns::eval(im, *table);
    });
}

}  // namespace zarvel::_core
