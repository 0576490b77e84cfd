// Geometry callables.

#include "image_geometry.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/extract.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "ops/crop.hpp"
#include "ops/imageops.hpp"
#include "ops/resize.hpp"
#include "ops/rotate.hpp"
#include "ops/transform.hpp"
#include "ops/transpose.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::noted;
using binding::PyRef;

namespace {

namespace tf = ops::transform;

// A tuple (or subclass) of exactly n items, with the binding layer's texts otherwise.
bool check_tuple(PyObject* obj, Py_ssize_t n) {
    if (!PyTuple_Check(obj)) {
        // If the type name cannot be had, nothing is raised here, and the false return relies on
        // the error that lookup left behind.
        if (auto name = binding::type_name(obj)) {
            binding::raise(PyExc_TypeError, "'" + *name + "' object is not an instance of 'tuple'");
        }
        return false;
    }
    // A tuple (1, 2, 3) checked against n = 2 ends in "expected tuple of length 2, but got tuple
    // of length 3".
    const Py_ssize_t got = PyTuple_Size(obj);
    if (got != n) {
        binding::raise(PyExc_ValueError, "expected tuple of length " + std::to_string(n) +
                                             ", but got tuple of length " + std::to_string(got));
        return false;
    }
    return true;
}

// Converts the items in order and stops at the first one `convert` refuses. The error the
// converter set stays pending, so a caller must either return null or clear it.
template <std::size_t N, class T, class F>
std::optional<std::array<T, N>> tuple_of(PyObject* obj, F convert) {
    if (!check_tuple(obj, static_cast<Py_ssize_t>(N))) return std::nullopt;
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        // Borrowed: a tuple cannot change under us.
        auto v = convert(PyTuple_GetItem(obj, static_cast<Py_ssize_t>(i)));
        if (!v) return std::nullopt;
        out[i] = *v;
    }
    return out;
}

// One-argument functions with a fixed signature, so that tuple_of can take them by name as its
// converter.
std::optional<std::int64_t> as_i64(PyObject* o) { return binding::to_i64(o); }
std::optional<std::uint32_t> as_u32(PyObject* o) { return binding::to_u32(o); }
std::optional<double> as_f64(PyObject* o) { return binding::to_f64(o); }

std::optional<std::int32_t> as_i32(PyObject* o) { return binding::to_i32(o); }

// The size pair of the module functions and transform: unsigned 32-bit sides.
std::optional<std::pair<std::uint32_t, std::uint32_t>> u32_size(PyObject* obj) {
    auto s = noted(tuple_of<2, std::uint32_t>(obj, as_u32), "size");
    if (!s) return std::nullopt;
    return std::pair{(*s)[0], (*s)[1]};
}

// Calls `f(item)` for each item of a sequence that is not a str; false (no
// error set) when `obj` is no such sequence or `f` refuses an item.
template <class F>
bool each_item(PyObject* obj, F f) {
    // A str is itself a sequence, so without this test an empty one would pass as a sequence of no
    // items. PySequence_Check is false for a dict, a set or a generator, so these are refused
    // before anything is iterated.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return false;
    PyRef it(PyObject_GetIter(obj));
    if (!it) {
        PyErr_Clear();
        return false;
    }
    // The reference in the loop condition owns the item for one round only, so `f` has to copy
    // what it wants to keep.
    while (PyRef x{PyIter_Next(it.get())}) {
        if (!f(x.get())) {
            // `f` may refuse with or without an error set; clearing covers both. Whatever it
            // stored from earlier items stays in the caller's variables, which the caller must not
            // use after a false.
            PyErr_Clear();
            return false;
        }
    }
    // PyIter_Next returns null both at the end and on an error, so the loop's end alone does not
    // prove that every item was seen.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // An empty sequence gets here without a single call of `f` and counts as accepted.
    return true;
}

// A trial conversion: a refusal leaves no error pending, so the caller can go straight on to the
// next form. A str is turned away before the conversion is tried.
std::optional<std::vector<double>> float_list(PyObject* obj) {
    if (PyUnicode_Check(obj)) return std::nullopt;
    auto v = binding::to_f64_list(obj);
    if (!v) PyErr_Clear();
    return v;
}

// The integer twin of float_list, with the same promise of no pending error on refusal. Callers
// that accept both try this one first, because ints convert to doubles too and would lose their
// kind.
std::optional<std::vector<std::int64_t>> int_list(PyObject* obj) {
    if (PyUnicode_Check(obj)) return std::nullopt;
    auto v = binding::to_i64_list(obj);
    if (!v) PyErr_Clear();
    return v;
}

// The data argument of transform, by the first form it takes; raises nothing.
std::optional<tf::TransformData> transform_data(PyObject* data) {
    // The forms are tried from the flattest to the deepest. (1, 0, 0, 0, 1, 0) is taken here as
    // six numbers, while [((0, 0, 9, 9), (0, 0, 0, 9, 9, 9, 9, 0))] fails because its item is no
    // number, and becomes one mesh pair below.
    if (auto flat = float_list(data)) return tf::TransformData{tf::DataFlat{std::move(*flat)}};
    std::vector<tf::MeshPair> pairs;
    if (each_item(data, [&](PyObject* item) {
            // A pair has to be a real tuple of two. One item that is a list, or a tuple of another
            // length, sends the whole argument on to the nested form.
            if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) return false;
            auto box = float_list(PyTuple_GetItem(item, 0));
            // The second half is converted only when the first succeeded, so the single test of
            // `quad` covers both.
            auto quad = box ? float_list(PyTuple_GetItem(item, 1)) : std::nullopt;
            if (!quad) return false;
            pairs.emplace_back(std::move(*box), std::move(*quad));
            return true;
        })) {
        return tf::TransformData{tf::DataPairs{std::move(pairs)}};
    }
    // Starts from a fresh container, since `pairs` may hold items accepted before the pair form
    // failed. Here both levels may be any sequence but a str, with any number of parts, as long as
    // each part is a list of numbers.
    std::vector<std::vector<std::vector<double>>> nested;
    if (each_item(data, [&](PyObject* item) {
            std::vector<std::vector<double>> parts;
            if (!each_item(item, [&](PyObject* part) {
                    auto values = float_list(part);
                    if (!values) return false;
                    parts.push_back(std::move(*values));
                    return true;
                })) {
                return false;
            }
            nested.push_back(std::move(parts));
            return true;
        })) {
        return tf::TransformData{tf::DataNested{std::move(nested)}};
    }
    // For a dict or a str only the kind is passed on, not the content.
    if (PyDict_Check(data)) return tf::TransformData{tf::DataDict{}};
    if (PyUnicode_Check(data)) return tf::TransformData{tf::DataText{}};
    // Any other object is reduced to its type name, so the request holds no Python object and can
    // be used without the interpreter lock.
    auto name = binding::type_name(data);
    if (!name) return std::nullopt;
    return tf::TransformData{tf::DataOther{std::move(*name)}};
}

// The fillcolor argument of transform, by the first form it takes; raises nothing.
tf::TransformFillInput transform_fill(PyObject* obj) {
    // A null pointer means the argument was not given and yields the default-constructed input.
    // None is not singled out: it goes through the tries below like any other object.
    if (!obj) return {};
    // The integer try comes before the float one because an int converts to a double as well; this
    // order keeps 255 an integer. An int too large for 64 bits fails here and gets the float try
    // next.
    if (auto v = binding::to_i64(obj)) return *v;
    // Each failed try has to be cleared before the next, since this function reports no failure
    // and a leftover error would surface beside a valid result.
    PyErr_Clear();
    if (auto f = binding::to_f64(obj)) return *f;
    PyErr_Clear();
    if (PyUnicode_Check(obj)) {
        // A str that cannot be converted falls through: both list helpers refuse it without an
        // error, and it ends as FillOther.
        if (auto text = binding::to_str(obj)) return tf::FillText{std::move(*text)};
        PyErr_Clear();
    }
    if (auto ints = int_list(obj)) return tf::FillIntSequence{std::move(*ints)};
    if (auto floats = float_list(obj)) return tf::FillFloatSequence{std::move(*floats)};
    return tf::FillOther{};
}

// The fill input of rotate from the imageops colour forms.
tf::TransformFillInput rotate_fill(ops::imageops::ImageopsColorInput colour) {
    // Takes the colour by value so that its text or vector can be moved out. Any alternative other
    // than these three becomes FillOther, which leaves the judgement to the rotate operation.
    if (auto* text = std::get_if<std::string>(&colour)) return tf::FillText{std::move(*text)};
    if (const auto* v = std::get_if<std::int64_t>(&colour)) return *v;
    if (auto* values = std::get_if<std::vector<std::int64_t>>(&colour)) return tf::FillIntSequence{std::move(*values)};
    return tf::FillOther{};
}

}  // namespace

// The arguments are turned into plain C++ values while the interpreter lock is held, because the
// resize runs without it and must touch no Python object. The shared borrow lasts until return, so
// it also covers that stretch, in which `im` is read by reference.
PyObject* image_resize(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    auto size = noted(tuple_of<2, std::int64_t>(args[0], as_i64), "size");
    if (!size) return nullptr;
    ops::resize::ResizeRequest req;
    // The sides are signed 64-bit here, so a size such as (-1, 10) passes the conversion and is
    // left to resize_with_options to judge.
    req.width = (*size)[0];
    req.height = (*size)[1];
    if (args[2]) {
        auto box = noted(tuple_of<4, double>(args[2], as_f64), "box_coords");
        if (!box) return nullptr;
        req.box = *box;
    }
    if (args[3]) {
        auto gap = noted(binding::to_f64(args[3]), "reducing_gap");
        if (!gap) return nullptr;
        req.reducing_gap = *gap;
    }
    // Converted last although it is the second argument, so when several arguments are bad, the
    // error for size, box or gap comes first.
    auto resample = noted(resample_input_from_python(args[1]), "resample");
    if (!resample) return nullptr;
    req.resample = std::move(*resample);
    const image::Image& im = as_image(self)->value;
    // image_result runs after without_gil has returned, so the lock is held again when the Python
    // object is made or the error raised.
    return image_result(binding::without_gil([&] { return ops::resize::resize_with_options(im, req); }));
}

// The factor and the box are sorted into kinds instead of being refused here; a wrong kind travels
// on as its type name, and reduce_with_input decides what to do with it.
PyObject* image_reduce(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    PyObject* f = args[0];
    ops::resize::ReduceFactor factor;
    // Tried as a single int, then as ints, then as floats: 2 becomes an integer and (2, 3) a
    // vector of two. The length of a sequence is not checked at this point.
    if (auto n = binding::to_i64(f)) {
        factor = *n;
    } else {
        PyErr_Clear();
        if (auto ints = int_list(f)) {
            factor = std::move(*ints);
        } else if (float_list(f)) {
            // float_list serves only as a test; the values are dropped, and the request records
            // just that the sequence held floats.
            factor = ops::resize::ReduceFloatSequence{};
        } else {
            auto name = binding::type_name(f);
            if (!name) return nullptr;
            factor = ops::resize::ReduceForeignType{std::move(*name)};
        }
    }
    ops::resize::ReduceBoxInput box;
    // Null and None both leave `box` default-constructed, which is how the operation learns that
    // no box was given.
    if (args[1] && args[1] != Py_None) {
        // There is no float try for the box: a sequence int_list refuses goes on under its type
        // name, for example 'tuple'.
        if (auto ints = int_list(args[1])) {
            box = std::move(*ints);
        } else {
            auto name = binding::type_name(args[1]);
            if (!name) return nullptr;
            box = ops::resize::ReduceForeignType{std::move(*name)};
        }
    }
    const image::Image& im = as_image(self)->value;
    return image_result(binding::without_gil([&] { return ops::resize::reduce_with_input(im, factor, box); }));
}

PyObject* image_transpose(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    auto method = noted(transpose_input_from_python(args[0]), "method");
    if (!method) return nullptr;
    const image::Image& im = as_image(self)->value;
    // Both ways out below call this same closure, so giving the lock away or keeping it changes no
    // other part of the work. It captures by reference and must not outlive this call.
    auto run = [&] { return ops::transpose::transpose_with_input(im, *method); };
    // Only a palette plane is worth giving the lock away for; other images just append.
    if (im.state() == image::ImageState::Paletted) return image_result(binding::without_gil(run));
    return image_result(run());
}

// Size, method, resample and fill raise on a bad value, in that order. The fill colour never
// raises here and is classified by transform_fill.
PyObject* image_transform(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    tf::TransformRequest req;
    auto size = u32_size(args[0]);
    if (!size) return nullptr;
    req.width = size->first;
    req.height = size->second;
    // Any 32-bit integer is accepted; whether it names a known method is left to
    // transform_with_input.
    auto method = noted(as_i32(args[1]), "method");
    if (!method) return nullptr;
    req.method = *method;
    // With null or None, the request keeps its own default resample.
    if (args[3] && args[3] != Py_None) {
        auto resample = noted(as_i32(args[3]), "resample");
        if (!resample) return nullptr;
        req.resample = *resample;
    }
    if (args[4] && args[4] != Py_None) {
        // Only the type of `fill` is checked; its value has no use.
        if (!noted(as_i32(args[4]), "fill")) return nullptr;
    }
    if (args[2]) {
        auto data = transform_data(args[2]);
        if (!data) return nullptr;
        req.data = std::move(*data);
    }
    req.fillcolor = transform_fill(args[5]);
    const image::Image& im = as_image(self)->value;
    return image_result(binding::without_gil([&] { return tf::transform_with_input(im, req); }));
}

PyObject* image_crop(PyObject* self, const Args& args) {
    // A crop reads the box: writes pending in pixels the image alone holds go there first, so the
    // crop reads them where they lie instead of evaluating the image into a copy it shares. A
    // failure is left to the crop's own evaluation, which reports it after the borrow and the box.
    // Without a box it is a copy, which evaluates nothing itself.
    const bool boxed = args[0] && args[0] != Py_None;
    (void)(boxed ? settle_writes(self) : settle_writes_alone(self));
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    // Stays empty when there is no box. The coordinates are passed on as doubles, so any rounding
    // happens in crop_float_box and not here.
    std::optional<std::array<double, 4>> box;
    if (boxed) {
        box = noted(tuple_of<4, double>(args[0], as_f64), "box_coords");
        if (!box) return nullptr;
    }
    const image::Image& im = as_image(self)->value;
    return image_result(binding::without_gil([&] { return ops::crop::crop_float_box(im, box); }));
}

// The conversions run in the order angle, center, translate, expand, resample, and the first that
// fails decides the exception. The colour comes last and has no failure path here.
PyObject* image_rotate(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    ops::rotate::RotateRequest req;
    auto angle = noted(binding::to_f64(args[0]), "angle");
    if (!angle) return nullptr;
    req.angle = *angle;
    auto center = noted(rotate_point_input_from_python(args[3]), "center");
    if (!center) return nullptr;
    req.center = std::move(*center);
    auto translate = noted(rotate_point_input_from_python(args[4]), "translate");
    if (!translate) return nullptr;
    req.translate = std::move(*translate);
    // When the argument is null, `expand` keeps the request's default.
    if (PyObject* e = args[2]) {
        // An exact type test is enough, since bool cannot be subclassed, and comparing with
        // Py_True then settles the value without a conversion.
        if (Py_IS_TYPE(e, &PyBool_Type)) {
            req.expand = e == Py_True;
        } else if (auto n = binding::to_i64(e)) {
            // Any nonzero int turns expand on, so 2 and -1 count as true.
            req.expand = *n != 0;
        } else {
            PyErr_Clear();
            // What is no int is judged by its truth value, so a non-empty str such as "no" turns
            // expand on. Finding the truth value can run Python code and fail, hence the check.
            auto t = noted(binding::truth(e), "expand");
            if (!t) return nullptr;
            req.expand = *t;
        }
    }
    auto resample = noted(resample_input_from_python(args[1]), "resample");
    if (!resample) return nullptr;
    req.resample = std::move(*resample);
    if (args[5]) req.fillcolor = rotate_fill(imageops_color_from_python(args[5]));
    const image::Image& im = as_image(self)->value;
    return image_result(binding::without_gil([&] { return ops::rotate::rotate_with_input(im, req); }));
}

PyObject* image_thumbnail(PyObject* self, const Args& args) {
    // Exclusive, unlike the other methods here, because the image value is replaced in place
    // below, and a shared borrower on another thread may be reading it by reference without the
    // lock.
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    auto size = noted(tuple_of<2, std::int64_t>(args[0], as_i64), "size");
    if (!size) return nullptr;
    auto resample = noted(resample_input_from_python(args[1]), "resample");
    if (!resample) return nullptr;
    image::Image& im = as_image(self)->value;
    auto r = binding::without_gil(
        [&] { return ops::resize::thumbnail_with_input(im, (*size)[0], (*size)[1], *resample); });
    // On an error the function leaves before the assignment, so the image is not replaced by a
    // partial result.
    if (!r) return map_error(std::move(r).error());
    // The result holds an optional image; an empty one means there is nothing to replace and the
    // image stays as it is. The assignment happens with the interpreter lock held again and the
    // exclusive borrow still alive.
    if (*r) im = std::move(**r);
    Py_RETURN_NONE;
}

PyObject* module_transpose_from_int(PyObject*, const Args& args) {
    auto value = noted(binding::to_i64(args[0]), "value");
    if (!value) return nullptr;
    const std::string_view name = ops::transpose::transpose_name_from_int(*value);
    // The length is passed explicitly because a string_view need not end in a null character.
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* module_ops_fit(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    auto size = u32_size(args[1]);
    if (!size) return nullptr;
    // None is mapped to null, so the converter sees it the same way as a filter that was not
    // given.
    PyObject* filter_obj = args[2] == Py_None ? nullptr : args[2];
    double bleed = 0.0;
    if (args[3] && args[3] != Py_None) {
        auto v = noted(binding::to_f64(args[3]), "bleed");
        if (!v) return nullptr;
        bleed = *v;
    }
    auto filter = noted(resample_input_from_python(filter_obj), "filter");
    if (!filter) return nullptr;
    // Starts as CenteringOther, so a value that is neither a number nor a list of numbers raises
    // nothing here and is handed to fit_with_input in that form. 0.5 becomes a single number,
    // (0.5, 0.5) a vector of two.
    ops::imageops::CenteringInput centering = ops::imageops::CenteringOther{};
    if (auto one = binding::to_f64(args[4])) {
        centering = *one;
    } else {
        // The failed number try left an error pending; without this clear, a successful fit would
        // return a result with an exception set, which Python reports as a SystemError.
        PyErr_Clear();
        if (auto pair = float_list(args[4])) centering = std::move(*pair);
    }
    return image_result(binding::without_gil([&] {
        return ops::imageops::fit_with_input(*im, size->first, size->second, *filter, bleed, centering);
    }));
}

namespace {

// The shared body of contain and cover, which take the same image, size and filter and differ only
// in the operation passed as `lower`.
template <class Lower>
PyObject* contain_like(const Args& args, Lower lower) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    auto size = u32_size(args[1]);
    if (!size) return nullptr;
    auto filter = noted(resample_input_from_python(args[2] == Py_None ? nullptr : args[2]), "filter");
    if (!filter) return nullptr;
    return image_result(binding::without_gil([&] { return lower(*im, size->first, size->second, *filter); }));
}

}  // namespace

PyObject* module_ops_contain(PyObject*, const Args& args) {
    return contain_like(args, ops::imageops::contain_with_input);
}

PyObject* module_ops_cover(PyObject*, const Args& args) { return contain_like(args, ops::imageops::cover_with_input); }

PyObject* module_ops_crop_border(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    // Only the 32-bit unsigned range is enforced here; a border too large for the image is for
    // crop_border to handle.
    auto border = noted(binding::to_u32(args[1]), "border");
    if (!border) return nullptr;
    return image_result(binding::without_gil([&] { return ops::imageops::crop_border(*im, *border); }));
}

PyObject* module_ops_mirror(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    // mirror yields a plain image, so it is wrapped in a Result to give image_result the same kind
    // of value as the operations that can fail.
    return image_result(binding::without_gil([&] { return Result<image::Image>(ops::imageops::mirror(*im)); }));
}


// ---- scale, pad, expand and the per-pixel image operations ----

PyObject* module_ops_scale(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    auto factor = noted(binding::to_f64(args[1]), "factor");
    if (!factor) return nullptr;
    ops::resize::ResampleInput filter;
    // A factor of 1 returns a copy without looking at the filter.
    if (*factor != 1.0) {
        // Skipped for a factor of exactly 1, so an unusable filter raises no error then, and the
        // default-constructed one is passed along. A NaN factor compares unequal to 1 and does
        // have its filter converted.
        auto f = noted(resample_input_from_python(args[2] == Py_None ? nullptr : args[2]), "filter");
        if (!f) return nullptr;
        filter = std::move(*f);
    }
    return image_result(binding::without_gil([&] { return ops::imageops::scale_with_input(*im, *factor, filter); }));
}

PyObject* module_ops_pad(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    auto size = u32_size(args[1]);
    if (!size) return nullptr;
    auto filter = noted(resample_input_from_python(args[2] == Py_None ? nullptr : args[2]), "filter");
    if (!filter) return nullptr;
    ops::imageops::PadCenteringInput centering = ops::imageops::CenteringOther{};
    // Classified as in module_ops_fit, but into pad's own centering type. The number of values in
    // a sequence is not checked here.
    if (auto one = binding::to_f64(args[4])) {
        centering = *one;
    } else {
        PyErr_Clear();
        if (auto values = float_list(args[4])) centering = std::move(*values);
    }
    // None is turned into null, so for pad it means the same as no colour given.
    const ops::imageops::ImageopsColorInput color = imageops_color_from_python(args[3] == Py_None ? nullptr : args[3]);
    return image_result(binding::without_gil([&] {
        return ops::imageops::pad_with_input(*im, size->first, size->second, *filter, color, centering);
    }));
}

namespace {

// An int of 32 unsigned bits for all four sides, or a tuple of four such ints.
std::optional<ops::imageops::ExpandBorders> expand_borders(PyObject* obj) {
    const auto side = [](PyObject* o) -> std::optional<std::uint32_t> {
        // Only real ints count, so 1.5 is refused instead of truncated. A bool passes, being a
        // subclass of int: True gives a border of 1.
        if (!PyLong_Check(o)) return std::nullopt;
        auto v = binding::to_u32(o);
        // A negative int or one above 4294967295 fails the conversion; its error is cleared so
        // that the common ValueError below can take its place.
        if (!v) PyErr_Clear();
        return v;
    };
    if (auto b = side(obj)) return ops::imageops::ExpandBorders{*b, *b, *b, *b};
    if (PyTuple_Check(obj) && PyTuple_Size(obj) == 4) {
        ops::imageops::ExpandBorders out{};
        bool ok = true;
        // Stops at the first bad side. The partly filled array is then dropped, because it is
        // returned only when all four sides were good.
        for (std::size_t i = 0; i < 4 && ok; ++i) {
            auto b = side(PyTuple_GetItem(obj, static_cast<Py_ssize_t>(i)));
            ok = b.has_value();
            if (ok) out[i] = *b;
        }
        if (ok) return out;
    }
    // Every refusal ends in this one message: (1, 2), 1.5 and -1 all raise the same ValueError.
    binding::raise(PyExc_ValueError, "border must be int or 4-tuple");
    return std::nullopt;
}

}  // namespace

PyObject* module_ops_expand(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    auto borders = expand_borders(args[1]);
    if (!borders) return nullptr;
    // Unlike pad, None is no colour at all here.
    const ops::imageops::ImageopsColorInput fill = imageops_color_from_python(args[2]);
    return image_result(binding::without_gil([&] { return ops::imageops::expand_with_input(*im, *borders, fill); }));
}

PyObject* module_ops_flip(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    // Wrapped in a Result for the same reason as in module_ops_mirror.
    return image_result(binding::without_gil([&] { return Result<image::Image>(ops::imageops::flip(*im)); }));
}

PyObject* module_ops_invert(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    return image_result(binding::without_gil([&] { return ops::imageops::invert(*im); }));
}

PyObject* module_ops_equalize(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    auto in = noted(imageops_mask_from_python(args[1] == Py_None ? nullptr : args[1], nullptr), "mask");
    if (!in) return nullptr;
    // Stays default-constructed when the converted argument is neither an image nor a foreign
    // type. A foreign type is not raised here; its name goes to equalize, which decides.
    ops::imageops::ImageopsMask mask;
    // The image is moved out of the converted argument, so `mask` owns what equalize reads while
    // the lock is given up.
    if (auto* m = std::get_if<image::Image>(&*in)) mask = std::move(*m);
    else if (auto* other = std::get_if<ForeignTypeName>(&*in)) mask = ops::imageops::MaskForeign{std::move(other->name)};
    return image_result(binding::without_gil([&] { return ops::imageops::equalize(*im, mask); }));
}

PyObject* module_ops_validate_deform_resample(PyObject*, const Args& args) {
    auto value = noted(resample_input_from_python(args[0] == Py_None ? nullptr : args[0]), "value");
    if (!value) return nullptr;
    // The parse is run only for its verdict: the parsed filter is thrown away, a failure becomes
    // the Python exception, and success returns None.
    if (auto parsed = ops::resize::parse_resample_input(*value); !parsed) return map_error(std::move(parsed).error());
    Py_RETURN_NONE;
}

}  // namespace zarvel::_core
