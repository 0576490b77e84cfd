// Compositing and enhancement from Python: argument forms and their order of checks, then the
// library's paste, alpha-composite, merge and enhancer entries.

#include "image_compose.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "binding/extract.hpp"
#include "color.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "ops/composite.hpp"
#include "ops/convert.hpp"
#include "ops/enhance.hpp"
#include "ops/paste.hpp"
#include "pending_op.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::noted;
using binding::PyRef;

namespace {

// ---- paste ----

struct Unusable {};
using PasteIm = std::variant<image::Image, std::int64_t, double, std::vector<std::int64_t>, std::string, Unusable>;

// A box that has a length but isn't a list of integers. The length is kept for the error message
// that `paste_in_library` builds later.
struct BadSequence {
    Py_ssize_t length;
};
using PasteBoxArg = std::variant<std::monostate, image::Image, std::vector<std::int64_t>, BadSequence, ForeignTypeName>;
using PasteMaskArg = std::variant<std::monostate, image::Image, ForeignTypeName>;

// `receiver` is the image pasted into: an argument that is the receiver is a clone of it.
std::optional<PasteIm> paste_im_from_python(PyObject* obj, PyObject* receiver) {
    // The order of the attempts decides what an argument means: image, integer, float, list of
    // integers, text. 5 is therefore kept as an integer and never becomes 5.0. `failed` separates
    // an error while reading an image from an object that simply isn't one; only the second goes
    // on to the next attempt, and each failed attempt has its error cleared first.
    bool failed = false;
    if (auto im = wrapped_image_from_python(obj, receiver, &failed)) return PasteIm{std::move(*im)};
    if (failed) return std::nullopt;
    if (auto v = binding::to_i64(obj)) return PasteIm{*v};
    PyErr_Clear();
    if (auto f = binding::to_f64(obj)) return PasteIm{*f};
    PyErr_Clear();
    if (auto list = binding::to_i64_list(obj)) return PasteIm{std::move(*list)};
    PyErr_Clear();
    if (PyUnicode_Check(obj)) {
        if (auto s = binding::to_str(obj)) return PasteIm{std::move(*s)};
        return std::nullopt;
    }
    // Not an error yet: `paste_source` refuses it later with a message that names the
    // destination's mode, after the box and mask have been converted.
    return PasteIm{Unusable{}};
}

std::optional<PasteBoxArg> paste_box_from_python(PyObject* obj, PyObject* receiver) {
    if (!obj) return PasteBoxArg{};
    bool failed = false;
    // An image in the box's place is allowed, as in paste(im, mask). `paste_in_library` moves it
    // over to the mask.
    if (auto im = wrapped_image_from_python(obj, receiver, &failed)) return PasteBoxArg{std::move(*im)};
    if (failed) return std::nullopt;
    if (auto list = binding::to_i64_list(obj)) return PasteBoxArg{std::move(*list)};
    PyErr_Clear();
    // The length is asked for only to choose the message. (1, "a") is kept as a bad sequence of
    // length 2, while an object without a length raises here, has that error cleared and is
    // remembered by its type's name.
    const Py_ssize_t n = PyObject_Size(obj);
    if (n >= 0) return PasteBoxArg{BadSequence{n}};
    PyErr_Clear();
    auto name = binding::type_name(obj);
    if (!name) return std::nullopt;
    return PasteBoxArg{ForeignTypeName{std::move(*name)}};
}

std::optional<PasteMaskArg> paste_mask_from_python(PyObject* obj, PyObject* receiver) {
    if (!obj) return PasteMaskArg{};
    bool failed = false;
    if (auto im = wrapped_image_from_python(obj, receiver, &failed)) return PasteMaskArg{std::move(*im)};
    if (failed) return std::nullopt;
    // A mask that isn't an image is remembered by its type's name and refused in
    // `paste_in_library`, so that a bad source colour is reported ahead of it.
    auto name = binding::type_name(obj);
    if (!name) return std::nullopt;
    return PasteMaskArg{ForeignTypeName{std::move(*name)}};
}

// The cast turns negative numbers into very large ones, so one comparison checks both bounds: -1
// becomes 18446744073709551615 and fails.
bool byte_range(std::int64_t v) noexcept { return static_cast<std::uint64_t>(v) <= 255; }

template <std::size_t N>
ops::paste::PasteSource tuple_source(const std::vector<std::int64_t>& v) {
    // One component outside 0 to 255 sends the whole tuple down the wide path: (255, 0, 0) becomes
    // three bytes, (255, 0, 300) three 64-bit integers. No range error is raised here. `v` must
    // hold at least N items, which `paste_source` ensures by switching on the size.
    bool bytes = true;
    for (std::size_t i = 0; i < N; ++i) bytes = bytes && byte_range(v[i]);
    if (bytes) {
        std::array<std::uint8_t, N> a{};
        for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(v[i]);
        return ops::paste::PasteSource{a};
    }
    std::array<std::int64_t, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = v[i];
    return ops::paste::PasteSource{a};
}

// The colour of a colour text in the destination's mode.
Result<ops::paste::PasteSource> text_source(const std::string& text, const std::string& mode) {
    const auto c = ZV_TRY(color::parse_color_str_unclamped(text));
    const color::ModeColor mc = ZV_TRY(color::getcolor(c[0], c[1], c[2], c[3], mode));
    // The value is widened with its sign before it becomes unsigned, so a negative component
    // arrives at `byte_color` as a huge number and not as a small wrapped one.
    const auto byte = [](std::int32_t v) { return ops::paste::byte_color(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))); };
    // The colour type that `getcolor` picks for the mode fixes how many bytes the source has: one
    // for Grey, two for GreyAlpha, three for Rgb, four for Rgba. The last branch takes whatever
    // remains and reads hue, saturation and value, so a new alternative without these members
    // won't compile.
    return std::visit(
        [&](const auto& m) -> Result<ops::paste::PasteSource> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, color::Grey>) {
                return ops::paste::PasteSource{ZV_TRY(byte(m.value))};
            } else if constexpr (std::is_same_v<T, color::GreyAlpha>) {
                return ops::paste::PasteSource{std::array<std::uint8_t, 2>{ZV_TRY(byte(m.grey)), ZV_TRY(byte(m.alpha))}};
            } else if constexpr (std::is_same_v<T, color::Rgb>) {
                return ops::paste::PasteSource{
                    std::array<std::uint8_t, 3>{ZV_TRY(byte(m.red)), ZV_TRY(byte(m.green)), ZV_TRY(byte(m.blue))}};
            } else if constexpr (std::is_same_v<T, color::Rgba>) {
                return ops::paste::PasteSource{std::array<std::uint8_t, 4>{ZV_TRY(byte(m.red)), ZV_TRY(byte(m.green)),
                                                                           ZV_TRY(byte(m.blue)), ZV_TRY(byte(m.alpha))}};
            } else {
                return ops::paste::PasteSource{std::array<std::uint8_t, 3>{
                    ZV_TRY(byte(m.hue)), ZV_TRY(byte(m.saturation)), ZV_TRY(byte(m.value))}};
            }
        },
        mc);
}

Result<ops::paste::PasteSource> paste_source(PasteIm im, const std::string& mode) {
    using S = ops::paste::PasteSource;
    if (auto* i = std::get_if<image::Image>(&im)) return S{std::move(*i)};
    if (auto* v = std::get_if<std::int64_t>(&im)) return ops::paste::paste_scalar_source(*v, mode);
    if (auto* f = std::get_if<double>(&im)) return S{*f};
    if (auto* s = std::get_if<std::string>(&im)) return text_source(*s, mode);
    if (auto* list = std::get_if<std::vector<std::int64_t>>(&im)) {
        // A list of one item is treated like the bare number, so (7,) pastes as 7 does. Lists that
        // are empty or have more than four items leave the switch and end in the same error as an
        // unusable object.
        switch (list->size()) {
            case 1: return ops::paste::paste_scalar_source((*list)[0], mode);
            case 2: return tuple_source<2>(*list);
            case 3: return tuple_source<3>(*list);
            case 4: return tuple_source<4>(*list);
            default: break;
        }
    }
    return std::unexpected(ops::paste::invalid_component_error(mode));
}

Status paste_in_library(image::Image& destination, PasteIm im, PasteBoxArg box, PasteMaskArg mask) {
    const Result<std::string> mode_r = destination.mode();
    if (!mode_r) return std::unexpected(mode_r.error());
    const std::string& mode = *mode_r;
    // Noted before `im` is moved away on the next line; it decides below whether a two-item box is
    // read.
    const bool im_is_image = std::holds_alternative<image::Image>(im);
    // The source is settled first, so a bad colour is reported ahead of a bad mask or box.
    ops::paste::PasteSource source = ZV_TRY(paste_source(std::move(im), mode));
    std::optional<image::Image> mask_image;
    if (auto* b = std::get_if<image::Image>(&box)) {
        // With an image as second argument, a third one would be a second mask, so the call is
        // refused.
        if (!std::holds_alternative<std::monostate>(mask)) {
            return std::unexpected(error::value_error("If using second argument as mask, third argument must be None"));
        }
        mask_image = std::move(*b);
        // With the box emptied, none of the box branches below applies and the paste starts at (0,
        // 0).
        box = std::monostate{};
    }
    if (auto* m = std::get_if<ForeignTypeName>(&mask)) return std::unexpected(no_load_error(m->name));
    if (auto* m = std::get_if<image::Image>(&mask)) mask_image = std::move(*m);
    ops::paste::Box where = std::array<std::int32_t, 2>{0, 0};
    if (auto* list = std::get_if<std::vector<std::int64_t>>(&box)) {
        if (list->size() == 2) {
            // For a colour without a mask the two numbers aren't converted at all, so one beyond
            // the 32-bit range raises no error here; `where` stays the two-item (0, 0).
            if (im_is_image || mask_image) {
                where = std::array<std::int32_t, 2>{ZV_TRY(ops::paste::coordinate((*list)[0])),
                                                    ZV_TRY(ops::paste::coordinate((*list)[1]))};
            }
        } else if (list->size() == 4) {
            // A four-item box is read for every kind of source, and `coordinate` may refuse any of
            // its numbers.
            std::array<std::int32_t, 4> r{};
            for (std::size_t i = 0; i < 4; ++i) r[i] = ZV_TRY(ops::paste::coordinate((*list)[i]));
            where = r;
        } else {
            return std::unexpected(
                error::type_error("argument 2 must be sequence of length 4, not " + std::to_string(list->size())));
        }
    } else if (auto* bad = std::get_if<BadSequence>(&box)) {
        return std::unexpected(
            error::type_error("argument 2 must be sequence of length 4, not " + std::to_string(bad->length)));
    } else if (auto* foreign = std::get_if<ForeignTypeName>(&box)) {
        return std::unexpected(error::type_error("object of type '" + foreign->name + "' has no len()"));
    }
    // The image operands are evaluated before the write: one that cannot be fails the call, where
    // its record would leave the receiver failing every later read. The write needs their pixels.
    if (auto* i = std::get_if<image::Image>(&source.value)) ZV_TRY_VOID(i->load());
    if (mask_image) ZV_TRY_VOID(mask_image->load());
    return ops::paste::paste_impl(destination, source, where, mask_image);
}

// ---- alpha_composite ----

// None is [0, 0]; anything that is not an integer sequence is remembered as such.
std::optional<std::vector<std::int64_t>> point_list(PyObject* obj) {
    if (!obj) return std::vector<std::int64_t>{0, 0};
    auto list = binding::to_i64_list(obj);
    // The empty optional alone carries the failure. Which message it becomes depends on the
    // argument, and `image_alpha_composite` builds that later without the interpreter lock, so no
    // Python error may stay set meanwhile.
    if (!list) PyErr_Clear();
    return list;
}

// ---- enhancers ----

bool one_of(std::string_view m, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), m) != set.end();
}

// Runs `call(clone, factor)` with the lock released, under a shared borrow of the receiver.
template <class F>
PyObject* enhance_call(PyObject* self, PyObject* factor_obj, F&& call) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    const auto factor = noted(binding::to_f64(factor_obj), "factor");
    if (!factor) return nullptr;
    const image::Image im = as_image(self)->value;
    return image_result(binding::without_gil([&]() -> Result<image::Image> { return call(im, *factor); }));
}

template <class Degenerate>
Result<image::Image> record_or_blend(const image::Image& im, double factor, std::initializer_list<std::string_view> fast,
                                     pipeline::PipelineOp record, Degenerate degenerate) {
    // There are two ways to the same enhancement. For a mode in `fast` the operation is only
    // recorded on the image. For any other mode the degenerate image is made first and blended
    // with the original by `factor`; the degenerate has to be the first operand, because swapping
    // the two would turn the factor's effect round.
    const Result<std::string> mode_r = im.mode();
    if (!mode_r) return std::unexpected(mode_r.error());
    if (one_of(*mode_r, fast)) return im.push_op(std::move(record));
    const image::Image base = ZV_TRY(degenerate(im));
    return ops::module_fns::blend(base, im, factor);
}

template <class F>
PyObject* degenerate_call(PyObject* self, F&& call) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    const image::Image im = as_image(self)->value;
    return image_result(binding::without_gil([&] { return call(im); }));
}

}  // namespace

PyObject* image_paste(PyObject* self, const Args& args) {
    // The borrow is taken before the arguments are read. `self` is handed to each conversion so
    // that an argument that is the receiver itself, as in im.paste(im), can be recognised while
    // the borrow is held.
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    auto im = paste_im_from_python(args[0], self);
    if (!im) return nullptr;
    auto box = paste_box_from_python(args[1], self);
    if (!box) return nullptr;
    auto mask = paste_mask_from_python(args[2], self);
    if (!mask) return nullptr;
    image::Image& destination = as_image(self)->value;
    // The three arguments are moved into the library call, so this lambda can run only once.
    const Status s = change_released(destination, [&](image::Image& updated) {
        return paste_in_library(updated, std::move(*im), std::move(*box), std::move(*mask));
    });
    return none_result(s);
}

PyObject* image_alpha_composite(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    auto overlay = noted(typed_image_from_python(args[0], self), "im");
    if (!overlay) return nullptr;
    // A bad point doesn't end the call yet. The checks below run in a fixed order: the source's
    // type and length, then the destination's, then the source's signs. When both points are bad,
    // the message is about the source.
    const auto dest = point_list(args[1]);
    const auto source = point_list(args[2]);
    image::Image& destination = as_image(self)->value;
    // The receiver is only read (and evaluated) without the lock, never copied first: an evaluation
    // that alone reaches the pixels of the list before it writes into them where they lie. The
    // new image goes in its place once the lock is back.
    Result<image::Image> composited = binding::without_gil([&]() -> Result<image::Image> {
        if (!source) return std::unexpected(error::value_error("Source must be a list or tuple"));
        if (source->size() != 2 && source->size() != 4) {
            return std::unexpected(error::value_error("Source must be a sequence of length 2 or 4"));
        }
        if (!dest) return std::unexpected(error::value_error("Destination must be a list or tuple"));
        if (dest->size() != 2) return std::unexpected(error::value_error("Destination must be a sequence of length 2"));
        // Only the source is tested for negative numbers; a destination such as (-5, 0) goes on to
        // `alpha_composited`. For a four-item source all four numbers are tested.
        for (const std::int64_t v : *source) {
            if (v < 0) return std::unexpected(error::value_error("Source must be non-negative"));
        }
        ZV_TRY_VOID(overlay->load());  // as paste's operands
        // The writes before this one go into the pixels where they lie first, so a loop of
        // composites holds no record of each composited sprite.
        (void)ZV_TRY(destination.load_in_place());
        return ops::paste::alpha_composited(destination, *overlay, {(*dest)[0], (*dest)[1]}, *source);
    });
    if (!composited) return map_error(std::move(composited).error());
    // The receiver is replaced only after success, with the interpreter lock held again and the
    // exclusive borrow still in place. After an error it keeps its old image.
    destination = *std::move(composited);
    Py_RETURN_NONE;
}

PyObject* image_enhance_brightness(PyObject* self, const Args& args) {
    return enhance_call(self, args[0], [](const image::Image& im, double f) -> Result<image::Image> {
        // The mode is checked before recording, so an unsupported one fails in this call and not
        // when the image is evaluated later.
        ZV_TRY_VOID(ops::enhance::validate_mode(im, false));
        return im.push_op(pipeline::PipelineOp::Brightness{f});
    });
}

PyObject* image_enhance_sharpness(PyObject* self, const Args& args) {
    return enhance_call(self, args[0], [](const image::Image& im, double f) -> Result<image::Image> {
        // Sharpness passes true where brightness passes false, so the two may differ in the modes
        // they accept.
        ZV_TRY_VOID(ops::enhance::validate_mode(im, true));
        return im.push_op(pipeline::PipelineOp::Sharpness{f});
    });
}

PyObject* image_enhance_contrast(PyObject* self, const Args& args) {
    return enhance_call(self, args[0], [](const image::Image& im, double f) {
        return record_or_blend(im, f, {"L", "LA", "RGB", "HSV", "RGBA", "RGBX", "CMYK", "YCbCr"},
                               pipeline::PipelineOp::Contrast{f}, ops::enhance::contrast_degenerate);
    });
}

PyObject* image_enhance_color(PyObject* self, const Args& args) {
    return enhance_call(self, args[0], [](const image::Image& im, double f) {
        // HSV and YCbCr are recorded for contrast but missing from this list, so a colour
        // enhancement of such an image goes through the degenerate image and the blend.
        return record_or_blend(im, f, {"L", "LA", "RGB", "RGBA", "RGBX", "CMYK"},
                               pipeline::PipelineOp::ColorSaturation{f}, ops::enhance::color_degenerate);
    });
}

PyObject* image_contrast_degenerate(PyObject* self, const Args&) {
    return degenerate_call(self, ops::enhance::contrast_degenerate);
}

PyObject* image_color_degenerate(PyObject* self, const Args&) {
    return degenerate_call(self, ops::enhance::color_degenerate);
}

PyObject* module_image_merge(PyObject*, const Args& args) {
    const auto mode = noted(binding::to_str(args[0]), "mode");
    if (!mode) return nullptr;
    PyRef iter(PyObject_GetIter(args[1]));
    if (!iter) return nullptr;
    // The whole iterable is read before anything is judged, and an object that isn't an image is
    // kept as its type's name. A wrong number of bands for the mode is thereby reported ahead of
    // an item of a wrong type.
    std::vector<std::variant<image::Image, std::string>> items;
    while (PyRef item{PyIter_Next(iter.get())}) {
        bool failed = false;
        if (auto im = wrapped_image_from_python(item.get(), nullptr, &failed)) {
            items.emplace_back(std::move(*im));
            continue;
        }
        if (failed) return nullptr;
        auto name = binding::type_name(item.get());
        if (!name) return nullptr;
        items.emplace_back(std::move(*name));
    }
    // PyIter_Next returns null both at the end and on an error, so the loop's end alone doesn't
    // show success.
    if (PyErr_Occurred()) return nullptr;
    if (auto s = ops::module_fns::validate_merge_shape(*mode, items.size()); !s) return map_error(s.error());
    std::vector<image::Image> bands;
    for (auto& item : items) {
        // The first foreign item in the sequence's order is the one named in the error.
        if (auto* name = std::get_if<std::string>(&item)) return map_error(no_load_error(*name));
        bands.push_back(std::move(std::get<image::Image>(item)));
    }
    return released([&] { return ops::module_fns::merge(*mode, bands); });
}

PyObject* module_image_composite(PyObject*, const Args& args) {
    const auto image1 = typed_image_argument(args[0], "image1");
    if (!image1) return nullptr;
    const auto image2 = typed_image_argument(args[1], "image2");
    if (!image2) return nullptr;
    const auto mask = typed_image_argument(args[2], "mask");
    if (!mask) return nullptr;
    return released([&]() -> Result<image::Image> {
        if (ZV_TRY(image1->size()) != ZV_TRY(mask->size())) {
            return std::unexpected(error::value_error("images do not match"));
        }
        const Result<std::string> mask_mode = mask->mode();
        if (!mask_mode) return std::unexpected(mask_mode.error());
        bool mask_alpha = false;
        // Masks with an alpha band set `mask_alpha`; "1" and "L" masks leave it false. Any other
        // mode is refused before something is recorded.
        if (one_of(*mask_mode, {"RGBA", "RGBa", "LA"})) mask_alpha = true;
        else if (!one_of(*mask_mode, {"1", "L"})) return std::unexpected(error::value_error("bad transparency mask"));
        const Result<std::string> m1 = image1->mode();
        if (!m1) return std::unexpected(m1.error());
        const Result<std::string> m2 = image2->mode();
        if (!m2) return std::unexpected(m2.error());
        // The result follows the second image's mode: with an "L" image first and an "RGB" one
        // second, the first is converted to "RGB". Equal modes skip the conversion.
        const image::Image first = *m1 == *m2 ? *image1 : ZV_TRY(ops::convert::convert(*image1, *m2));
        // The recorded operation holds shared copies of the second image and the mask, because it
        // may be evaluated after this call's own variables are gone.
        image::Image out = first.push_op(pipeline::PipelineOp::CompositeModule{
            .mask_alpha = mask_alpha,
            .image = std::make_shared<const image::Image>(*image2),
            .mask = std::make_shared<const image::Image>(*mask),
        });
        // The mode string the second image's pixels carry; an opened file has the one its
        // decoded image gets (a palette file's indices are "P"). Its palette state is the
        // second image's too (`palette_state_after`).
        if (auto* p = std::get_if<image::PipelineData>(&out.data_mut())) p->pending_mode = image2->carried_mode();
        return out;
    });
}

PyObject* module_image_alpha_composite(PyObject*, const Args& args) {
    const auto image1 = typed_image_argument(args[0], "image1");
    if (!image1) return nullptr;
    const auto image2 = typed_image_argument(args[1], "image2");
    if (!image2) return nullptr;
    // The library call is given a copy of the first image, not the caller's object.
    return released([&] { return ops::paste::image_alpha_composite(image1->copy(), *image2); });
}

}  // namespace zarvel::_core
