// The filter methods of `Image` and the module function that checks kernel coefficients: argument
// conversion, then the operations layer's filter entries.

#include "image_filters.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/extract.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "internal.hpp"
#include "ops/filter.hpp"
#include "pending_op.hpp"
#include "py_image.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::noted;
using binding::PyRef;

namespace {

// An int given for a parameter, or `fallback` when absent.
std::optional<std::int64_t> i64_or(PyObject* obj, std::int64_t fallback, std::string_view param) {
    // Absence is settled before conversion, so `noted` attaches the parameter name only to a value
    // that was given and did not convert.
    if (!given(obj)) return fallback;
    return noted(binding::to_i64(obj), param);
}

// An int in the signed 32-bit range, or `fallback` when absent.
std::optional<std::int32_t> i32_or(PyObject* obj, std::int32_t fallback, std::string_view param) {
    if (!given(obj)) return fallback;
    auto v = binding::to_i64(obj);
    // The range is tested while the value is still 64 bits wide. 2147483648 raises OverflowError
    // here; a bare cast would have carried on with -2147483648.
    if (v && (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        v.reset();
    }
    // A failed conversion and a failed range check meet here, so either error carries the
    // parameter name.
    if (!v) {
        binding::note_while_processing(param);
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*v);
}

// A tuple (or subclass) of two unsigned 32-bit ints.
std::optional<std::pair<std::uint32_t, std::uint32_t>> kernel_size_from_python(PyObject* obj) {
    // A list of two ints is refused as well, since only tuples and their subclasses pass. If even
    // the type name cannot be read, the error from that lookup is the one left set.
    if (!PyTuple_Check(obj)) {
        if (auto name = binding::type_name(obj)) {
            binding::raise(PyExc_TypeError, "'" + *name + "' object cannot be converted to 'PyTuple'");
        }
        return std::nullopt;
    }
    const Py_ssize_t n = PyTuple_Size(obj);
    if (n != 2) {
        binding::raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(n));
        return std::nullopt;
    }
    // PyTuple_GetItem lends its reference, so nothing is released here. The items are converted in
    // order, and a bad first item is reported without looking at the second.
    const auto x = binding::to_u32(PyTuple_GetItem(obj, 0));
    if (!x) return std::nullopt;
    const auto y = binding::to_u32(PyTuple_GetItem(obj, 1));
    if (!y) return std::nullopt;
    return std::pair{*x, *y};
}

// `kernel`: None (absent) or a sequence of numbers other than a str. False
// with the error set.
bool kernel_from_python(PyObject* obj, std::optional<std::vector<double>>& out) {
    // True with `out` still empty means that no kernel was given. Callers must test the returned
    // bool for failure, because an empty `out` alone does not tell absence from an error.
    if (!given(obj)) return true;
    out = noted(binding::to_f64_list(obj), "kernel");
    return out.has_value();
}

// The common shape of the three rank-filter methods of one size argument.
PyObject* rank_method(PyObject* self, PyObject* size_arg,
                      Result<image::Image> (*push)(const image::Image&, std::uint32_t)) {
    // `push` is the only thing in which the min, max and median methods differ. The size, 3 when
    // absent, is converted and checked before `released`; the lambda given to `released` works on
    // native values alone and touches no Python object.
    return with_shared(self, [&](image::Image im) -> PyObject* {
        const auto size = i64_or(size_arg, 3, "size");
        if (!size) return nullptr;
        const auto checked = ops::filter::rank_size_argument(*size);
        if (!checked) return map_error(checked.error());
        return released([&] { return push(im, *checked); });
    });
}

}  // namespace

PyObject* image_filter(PyObject* self, const Args& args) {
    return with_shared(self, [&](image::Image im) -> PyObject* {
        PyObject* filter_type = args[0];
        // A filter class is called without arguments to make an instance, while an instance is
        // used as it is. The test is callability, so an instance that defines `__call__` is called
        // too, and what it returns serves as the filter.
        PyRef filter = PyCallable_Check(filter_type) ? PyRef(PyObject_CallNoArgs(filter_type))
                                                     : PyRef::borrow(filter_type);
        if (!filter) return nullptr;

        std::optional<std::string> name;
        // A `name` that is a str wins. If the attribute is missing, its lookup raises, or it holds
        // something other than a str, the name of the filter's type is used instead.
        if (PyRef attr{PyObject_GetAttrString(filter.get(), "name")}; attr && PyUnicode_Check(attr.get())) {
            name = binding::to_str(attr.get());
            if (!name) return nullptr;
        } else {
            // A failed lookup leaves an exception set, which must go before further Python calls
            // are made. When `name` exists but is not a str, there is nothing to clear and the
            // call does no harm.
            PyErr_Clear();
            name = binding::type_name(filter.get());
            if (!name) return nullptr;
        }
        // Validation comes ahead of `_apply`, so a filter refused for this image never has its
        // `_apply` looked up or run. It is also the last use of `im` before the image is moved
        // away below.
        if (auto ok = ops::filter::validate_filter(im, *name); !ok) return map_error(ok.error());

        PyRef apply(PyObject_GetAttrString(filter.get(), "_apply"));
        if (!apply) {
            // Only a missing `_apply` is reworded as a TypeError. Another exception raised by the
            // lookup, for example from a property, reaches the caller unchanged.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "filter argument should be ImageFilter.Filter instance or class");
            }
            return nullptr;
        }
        // `im` is moved into the Python object handed to `_apply` and must not be used after this
        // line.
        PyRef argument(wrap_image(std::move(im)));
        if (!argument) return nullptr;
        PyRef result(PyObject_CallFunctionObjArgs(apply.get(), argument.get(), nullptr));
        if (!result) return nullptr;
        // `_apply` is Python code and may return anything, so its result has to convert back to an
        // image before it is wrapped in a new object.
        auto filtered = typed_image_from_python(result.get(), self);
        if (!filtered) return nullptr;
        return wrap_image(std::move(*filtered));
    });
}

// Runs a filter known by its name alone, without the Python filter object and the `_apply` call
// that image_filter goes through.
PyObject* image_filter_name(PyObject* self, const Args& args) {
    return with_shared(self, [&](image::Image im) -> PyObject* {
        const auto name = noted(binding::to_str(args[0]), "filter_type");
        if (!name) return nullptr;
        return released([&] { return ops::filter::filter(im, *name); });
    });
}

PyObject* image_validate_filter(PyObject* self, const Args& args) {
    return with_shared(self, [&](image::Image im) -> PyObject* {
        const auto name = noted(binding::to_str(args[0]), "filter_name");
        if (!name) return nullptr;
        // The image is only consulted here: the outcome is None or the mapped error, and no new
        // image is made.
        return none_result(ops::filter::validate_filter(im, *name));
    });
}

PyObject* image_kernel_filter(PyObject* self, const Args& args) {
    return with_shared(self, [&](image::Image im) -> PyObject* {
        // An empty `kernel` or `scale` stands for an argument that was not given and is passed on
        // as such. `offset` and `size` have no such state and must convert. Errors surface in the
        // order kernel, scale, offset, size.
        std::optional<std::vector<double>> kernel;
        if (!kernel_from_python(args[0], kernel)) return nullptr;
        std::optional<double> scale;
        if (given(args[1])) {
            scale = noted(binding::to_f64(args[1]), "scale");
            if (!scale) return nullptr;
        }
        const auto offset = noted(binding::to_f64(args[2]), "offset");
        if (!offset) return nullptr;
        const auto size = noted(kernel_size_from_python(args[3]), "size");
        if (!size) return nullptr;
        return released([&] {
            // The span only views `kernel`, which lives in the enclosing lambda and so outlasts
            // the call. An absent kernel leaves `k` empty, which is different from a span of
            // length 0.
            std::optional<std::span<const double>> k;
            if (kernel) k.emplace(*kernel);
            return ops::filter::kernel_filter(im, k, scale, *offset, size->first, size->second);
        });
    });
}

PyObject* kernel_validate_coefficients(PyObject*, const Args& args) {
    std::optional<std::vector<double>> kernel;
    if (!kernel_from_python(args[0], kernel)) return nullptr;
    const auto size = noted(kernel_size_from_python(args[1]), "size");
    if (!size) return nullptr;
    // Only the number of coefficients is handed over for checking, although the values must
    // convert first. An empty sequence gives a length of 0, an absent kernel gives no length at
    // all.
    std::optional<std::size_t> length;
    if (kernel) length = kernel->size();
    return none_result(ops::filter::kernel_validate_coefficients(length, size->first, size->second));
}

PyObject* image_gaussian_blur(PyObject* self, const Args& args) {
    return with_shared(self, [&](image::Image im) -> PyObject* {
        // A single helper reads the radius argument into a pair for both blurs, so they accept the
        // same forms, and both halves are passed on separately.
        const auto radius = noted(blur_radius_pair_from_python(args[0]), "radius");
        if (!radius) return nullptr;
        return released([&] { return ops::filter::gaussian_blur(im, radius->first, radius->second); });
    });
}

PyObject* image_box_blur(PyObject* self, const Args& args) {
    return with_shared(self, [&](image::Image im) -> PyObject* {
        const auto radius = noted(blur_radius_pair_from_python(args[0]), "radius");
        if (!radius) return nullptr;
        return released([&] { return ops::filter::box_blur(im, radius->first, radius->second); });
    });
}

PyObject* image_min_filter(PyObject* self, const Args& args) {
    return rank_method(self, args[0], ops::filter::min_filter);
}

PyObject* image_max_filter(PyObject* self, const Args& args) {
    return rank_method(self, args[0], ops::filter::max_filter);
}

PyObject* image_median_filter(PyObject* self, const Args& args) {
    return rank_method(self, args[0], ops::filter::median_filter);
}

PyObject* image_rank_filter(PyObject* self, const Args& args) {
    return with_shared(self, [&](image::Image im) -> PyObject* {
        const auto size = i64_or(args[0], 3, "size");
        if (!size) return nullptr;
        // Both numbers are converted before either is checked. A rank of the wrong type is
        // therefore reported ahead of a size that converts but is out of bounds.
        const auto rank = i64_or(args[1], 0, "rank");
        if (!rank) return nullptr;
        const auto checked_size = ops::filter::rank_size_argument(*size);
        if (!checked_size) return map_error(checked_size.error());
        const auto checked_rank = ops::filter::rank_argument(*rank);
        if (!checked_rank) return map_error(checked_rank.error());
        return released([&] { return ops::filter::rank_filter(im, *checked_size, *checked_rank); });
    });
}

PyObject* image_effect_spread(PyObject* self, const Args& args) {
    return with_shared(self, [&](image::Image im) -> PyObject* {
        const auto distance = noted(binding::to_u32(args[0]), "distance");
        if (!distance) return nullptr;
        // Any distance is the executor's to interpret; nothing is checked here.
        return released([&]() -> Result<image::Image> {
            return im.push_op(pipeline::PipelineOp::EffectSpread{*distance});
        });
    });
}

PyObject* image_mode_filter(PyObject* self, const Args& args) {
    return with_shared(self, [&](image::Image im) -> PyObject* {
        const auto size = i64_or(args[0], 3, "size");
        if (!size) return nullptr;
        // The filter itself takes a radius, not a size. This call derives the one from the other
        // and refuses sizes it cannot use.
        const auto radius = ops::filter::mode_filter_radius(*size);
        if (!radius) return map_error(radius.error());
        return released([&] { return ops::filter::mode_filter(im, *radius); });
    });
}

PyObject* image_unsharp_mask(PyObject* self, const Args& args) {
    return with_shared(self, [&](image::Image im) -> PyObject* {
        double radius = 2.0;
        if (given(args[0])) {
            const auto r = noted(binding::to_f64(args[0]), "radius");
            if (!r) return nullptr;
            radius = *r;
        }
        // Percent and threshold must fit 32 signed bits, or i32_or raises OverflowError. With no
        // arguments the mask runs with radius 2.0, percent 150 and threshold 3.
        const auto percent = i32_or(args[1], 150, "percent");
        if (!percent) return nullptr;
        const auto threshold = i32_or(args[2], 3, "threshold");
        if (!threshold) return nullptr;
        // The radius is read in double precision and narrowed once, after all three arguments have
        // converted.
        const float r32 = raster::traits::primitive::f64_to_f32(radius);
        return released([&] { return ops::filter::unsharp_mask(im, r32, *percent, *threshold); });
    });
}

}  // namespace zarvel::_core
