// Image methods that read pixels back or force evaluation: load, verify, tobytes, getdata,
// getprojection, tobitmap.

#include "image_pixels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "errors.hpp"
#include "image/bands.hpp"
#include "image/stats.hpp"
#include "pending_op.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::PyRef;
using raster::dynamic::DynamicVariant;

namespace {

// An empty vector gives an empty bytes object, even if its data pointer is null.
PyObject* bytes_to_python(const std::vector<std::uint8_t>& b) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// ---------------------------------------------------------------------------
// extrema

struct NoBands {
    // Band count of an image without pixels. extrema_to_python turns 1 into None and a larger
    // count into a tuple of that many Nones.
    unsigned bands = 1;
};
using IntPair = std::pair<std::int64_t, std::int64_t>;
using FloatPair = std::pair<double, double>;
using ChannelPairs = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
using Extrema = std::variant<NoBands, IntPair, FloatPair, ChannelPairs>;

// Picks the result type by mode: an integer pair for "I;16" and "I", a float pair for "F", and one
// byte pair per channel for the rest. Touches no Python objects, so image_getextrema_formatted can
// run it without the GIL.
Result<Extrema> extrema(const image::Image& im) {
    const auto [w, h] = ZV_TRY(im.size());
    const std::string mode = ZV_TRY(im.mode());
    // Comes before the mode refusal and before any pixels are produced, so an empty "I;16B" image
    // gives NoBands and not an error. It also keeps the untouched starting pairs of the byte path
    // from being returned for an empty image.
    if (w == 0 || h == 0) return Extrema{NoBands{image::zarvel_band_count(mode)}};
    if (mode == "I;16L" || mode == "I;16B" || mode == "I;16N") {
        return std::unexpected(error::value_error("image has wrong mode"));
    }
    const image::SharedDynamic px = ZV_TRY(im.materialized_shared());
    if (mode == "I;16") {
        const auto grey = px->to_luma16();
        const auto s = grey.samples();
        // minmax_element returns the end iterator for an empty range, and the lines below
        // dereference its result.
        if (s.empty()) return std::unexpected(error::internal_error("I;16 image has no samples"));
        const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
        return Extrema{IntPair{*lo, *hi}};
    }
    if (mode == "F") {
        const auto r = image::extrema_f32_le(px->as_bytes());
        if (!r) return std::unexpected(error::internal_error("F image has no scalar samples"));
        return Extrema{FloatPair{*r}};
    }
    if (mode == "I") {
        const auto r = image::extrema_i32_le(px->as_bytes());
        if (!r) return std::unexpected(error::internal_error("I image has no scalar samples"));
        return Extrema{IntPair{r->first, r->second}};
    }
    const std::size_t n = px->channels();
    // Declared outside the branch because s may point into it until the scan is over.
    std::vector<std::uint8_t> converted;
    std::span<const std::uint8_t> s = px->as_bytes();
    std::size_t stride = n;
    std::array<std::size_t, 4> pick{0, 1, 2, 3};
    // Wider samples are reduced to RGBA8, so pixels are four bytes apart while only n channels are
    // reported. For two channels pick starts 0, 3: grey is repeated in the first three bytes and
    // alpha is the fourth. pick has four slots, so n must not exceed 4.
    if (px->sample_bytes() != 1) {
        converted = px->to_rgba8().into_raw();
        s = converted;
        stride = 4;
        // A two-band 16-bit image reads its second band from the alpha channel.
        if (n == 2) pick[1] = 3;
    }
    // The inverted start lets the first pixel set both ends: values 40 and then 90 leave (40, 90).
    // The loop condition ignores an incomplete pixel at the end of the buffer.
    ChannelPairs out(n, {255, 0});
    for (std::size_t p = 0; p + stride <= s.size(); p += stride) {
        for (std::size_t c = 0; c < n; ++c) {
            const std::uint8_t v = s[p + pick[c]];
            out[c].first = std::min(out[c].first, v);
            out[c].second = std::max(out[c].second, v);
        }
    }
    return Extrema{std::move(out)};
}

// Must run with the GIL held. A single pair is returned flat, as (lo, hi), while several channels
// give a tuple of pairs.
PyObject* extrema_to_python(const Extrema& e) {
    if (const auto* none = std::get_if<NoBands>(&e)) {
        if (none->bands == 1) Py_RETURN_NONE;
        PyRef t(PyTuple_New(none->bands));
        if (!t) return nullptr;
        for (unsigned i = 0; i < none->bands; ++i) {
            // PyTuple_SetItem steals a reference, so each slot needs its own reference to None.
            Py_INCREF(Py_None);
            PyTuple_SetItem(t.get(), i, Py_None);
        }
        return t.release();
    }
    // The casts match the "L" format, which reads a long long from the variable arguments. The
    // byte pairs further down promote to int, as "i" expects.
    if (const auto* i = std::get_if<IntPair>(&e)) return Py_BuildValue("(LL)", static_cast<long long>(i->first), static_cast<long long>(i->second));
    if (const auto* f = std::get_if<FloatPair>(&e)) return Py_BuildValue("(dd)", f->first, f->second);
    const auto& pairs = std::get<ChannelPairs>(e);
    if (pairs.size() == 1) return Py_BuildValue("(ii)", pairs[0].first, pairs[0].second);
    PyRef t(PyTuple_New(static_cast<Py_ssize_t>(pairs.size())));
    if (!t) return nullptr;
    for (std::size_t c = 0; c < pairs.size(); ++c) {
        PyObject* p = Py_BuildValue("(ii)", pairs[c].first, pairs[c].second);
        // Returning early is fine with slots still unset: the tuple's deallocation skips null
        // items, and PyRef drops the tuple.
        if (!p) return nullptr;
        PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(c), p);
    }
    return t.release();
}

// ---------------------------------------------------------------------------
// projection

using Projection = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

// Marks each column and each row that holds a set pixel; set receives the row-major pixel index.
// In a 3 by 2 image with only pixel 4 set, x = 1 and y = 1, so the result is columns 0, 1, 0 and
// rows 0, 1. The index is computed as size_t so that y * w does not wrap at 32 bits.
template <class Set>
Projection project(std::uint32_t w, std::uint32_t h, Set set) {
    Projection r{std::vector<std::uint8_t>(w), std::vector<std::uint8_t>(h)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            if (set(std::size_t{y} * w + x)) {
                r.first[x] = 1;
                r.second[y] = 1;
            }
        }
    }
    return r;
}

// Pixels of `stride` bytes, set when any of their bytes is non-zero.
Projection project_bytes(std::span<const std::uint8_t> s, std::uint32_t w, std::uint32_t h, std::size_t stride) {
    const std::size_t pixels = s.size() / stride;
    return project(w, h, [&](std::size_t p) {
        // Pixels beyond the end of a short buffer count as unset instead of being read.
        if (p >= pixels) return false;
        for (std::size_t k = 0; k < stride; ++k) {
            if (s[p * stride + k] != 0) return true;
        }
        return false;
    });
}

// Chooses by mode what makes a pixel count as set, then lets project fill the flags. Where the
// stored layout already matches the mode the bytes are scanned in place, otherwise a converted
// copy is scanned.
Result<Projection> projection(const image::Image& im) {
    const image::SharedDynamic px = ZV_TRY(im.materialized_shared());
    const std::string mode = im.mode_from_materialized(px->variant());
    const std::uint32_t w = px->width();
    const std::uint32_t h = px->height();
    const auto s = px->as_bytes();
    const DynamicVariant v = px->variant();
    if (mode == "F" || mode == "I") {
        // For "F" the sign bit is masked off so that -0.0, stored as 0x80000000, counts as zero.
        // For "I" every bit counts, so the same word is a non-zero integer.
        const std::uint32_t keep = mode == "F" ? 0x7FFF'FFFFu : 0xFFFF'FFFFu;
        const std::size_t pixels = s.size() / 4;
        return project(w, h, [&](std::size_t p) { return p < pixels && (le32(s, 4 * p) & keep) != 0; });
    }
    if (mode == "1" || mode == "L" || mode == "P") {
        if (v == DynamicVariant::ImageLuma8) return project_bytes(s, w, h, 1);
        // The converted image is a temporary that lives until the end of this return statement, so
        // its samples stay valid for the whole scan. Storing the span in a variable first would
        // leave it dangling.
        return project_bytes(px->to_luma8().samples(), w, h, 1);
    }
    if (mode == "LA" || mode == "PA") {
        if (v == DynamicVariant::ImageLumaA8) return project_bytes(s, w, h, 2);
        return project_bytes(px->to_luma_alpha8().samples(), w, h, 2);
    }
    if (mode == "LAB" && v == DynamicVariant::ImageRgb8) {
        // The neutral value of the second and third bytes is 128, so black is (0, 128, 128) and
        // must count as unset. A plain non-zero test would mark every such pixel.
        return project(w, h, [&](std::size_t p) { return s[3 * p] != 0 || s[3 * p + 1] != 128 || s[3 * p + 2] != 128; });
    }
    if (mode == "RGB" || mode == "HSV" || mode == "YCbCr") {
        if (v == DynamicVariant::ImageRgb8) return project_bytes(s, w, h, 3);
        return project_bytes(px->to_rgb8().samples(), w, h, 3);
    }
    if (v == DynamicVariant::ImageRgba8 && (mode == "RGBA" || mode == "RGBa" || mode == "RGBX" || mode == "CMYK")) {
        // The fourth byte counts like the others, so an opaque black "RGBA" pixel (0, 0, 0, 255)
        // is set.
        return project_bytes(s, w, h, 4);
    }
    return project_bytes(px->to_rgba8().samples(), w, h, 4);
}

// ---------------------------------------------------------------------------
// bitmap text

Result<std::string> bitmap_text(const image::Image& im) {
    // Writes the pixels as XBM source text: two size defines, then the packed bits as a C array.
    const std::string mode = ZV_TRY(im.mode());
    if (mode != "1") return std::unexpected(error::value_error("not a bitmap"));
    const image::SharedDynamic px = ZV_TRY(im.materialized_shared());
    const auto grey = px->to_luma8();
    const std::size_t w = grey.width();
    const std::size_t h = grey.height();
    // Each row starts on a new byte, so a width of 10 takes 2 bytes and leaves the top 6 bits of
    // the second at zero.
    const std::size_t row_bytes = (w + 7) / 8;
    std::vector<std::uint8_t> packed(row_bytes * h);
    const auto s = grey.samples();
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            // The leftmost pixel goes to the lowest bit, as XBM requires: x = 9 sets bit 1 of the
            // row's second byte.
            if (s[y * w + x] != 0) packed[y * row_bytes + x / 8] |= static_cast<std::uint8_t>(1u << (x % 8));
        }
    }
    std::string text = "#define image_width " + std::to_string(w) + "\n#define image_height " + std::to_string(h) +
                       "\nstatic char image_bits[] = {\n";
    // Five characters per byte cover "0x00" and its comma. This is only a size hint, and the
    // string still grows for the line breaks.
    text.reserve(text.size() + packed.size() * 5 + 4);
    for (std::size_t i = 0; i < packed.size(); ++i) {
        // Four characters and the terminating null.
        char hex[5];
        std::snprintf(hex, sizeof hex, "0x%02x", packed[i]);
        text += hex;
        // The last byte is tested first so that it never gets a comma, even when it is also the
        // fifteenth on its line. An image without pixels has no values, and the closing brace
        // follows at once.
        if (i + 1 == packed.size()) text += "\n";
        else text += (i + 1) % 15 == 0 ? ",\n" : ",";
    }
    text += "};";
    return text;
}

// ---------------------------------------------------------------------------
// split and verify

bool is_p_image(const image::Image& im) {
    // The checks run in order of precedence. Once an image has a source, the source's answer is
    // final, even if its info is not there yet and the answer is false; the explicit mode is
    // consulted only without one.
    if (im.paletted()) return true;
    if (const auto* s = im.source()) return s->info && image::info_mode(*s->info) == image::codec_mode::P8;
    const auto m = im.explicit_mode();
    return m && *m == "P";
}

// Returns either one evaluated copy of the whole image or one image per channel, each with an
// ExtractBand step added. im itself is const and is not replaced.
Result<std::vector<image::Image>> split(const image::Image& im) {
    const auto whole = [&]() -> Result<std::vector<image::Image>> {
        std::vector<image::Image> one;
        one.push_back(ZV_TRY(im.copy().materialized_branch()));
        return one;
    };
    // Palette images are handled before the layout is examined, so their channel count cannot
    // cause them to be split.
    if (is_p_image(im)) return whole();
    if (ZV_TRY(im.getbands()).size() == 1) return whole();
    // The layout's channel count decides; the bands themselves stay pending.
    const image::SharedDynamic px = ZV_TRY(im.materialized_shared_for_ops());
    std::vector<image::Image> bands;
    for (std::uint8_t c = 0; c < px->channels(); ++c) {
        bands.push_back(im.push_op(pipeline::PipelineOp(pipeline::PipelineOp::ExtractBand{c})));
    }
    return bands;
}

// An image with a source is checked through that source. One with a pipeline is checked by running
// it and discarding the pixels, so only the errors matter. An image with neither passes.
Status verify(const image::Image& im) {
    if (const auto* s = im.source()) {
        auto verified = s->source->verify();
        if (verified) return {};
        // An unknown format gets its own error kind, so that it can be told apart from data that
        // was recognized but failed the check.
        if (verified.error().kind == tarnwick::types::error::ImageErrorKind::UnknownFormat) {
            return std::unexpected(error::VekError(error::VekErrorKind::UnidentifiedImageError, "memory"));
        }
        return std::unexpected(error::VekError::image(std::move(verified).error()));
    }
    if (const auto* p = im.pipeline()) {
        ZV_TRY(image::Image::evaluate_pipeline_uncached(*p->base, p->ops.as_slice(), p->pending_mode,
                                                        p->backend_lock));
    }
    return {};
}

}  // namespace

PyObject* image_getbands(PyObject* self, const Args&) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    const image::Image& im = as_image(self)->value;
    // Read first so that getbands finds the mode at hand.
    if (auto mode = mode_of(im); !mode) return map_error(std::move(mode).error());
    // The tuple takes over each name string through PyTuple_SetItem, so only the tuple needs
    // releasing on failure.
    auto bands = im.getbands();
    if (!bands) return map_error(std::move(bands).error());
    PyRef t(PyTuple_New(static_cast<Py_ssize_t>(bands->size())));
    if (!t) return nullptr;
    for (std::size_t i = 0; i < bands->size(); ++i) {
        const auto& name = (*bands)[i];
        PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
        if (!s) return nullptr;
        PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), s);
    }
    return t.release();
}

PyObject* image_tobytes_unpacked(PyObject* self, const Args&) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    const image::Image& im = as_image(self)->value;
    // The shared borrow is taken before the GIL is released and lasts until return, which keeps im
    // in place while other threads run. Building the bytes object and mapping the error both wait
    // until the GIL is held again.
    auto r = binding::without_gil([&] { return im.tobytes_unpacked(); });
    if (!r) return map_error(std::move(r).error());
    return bytes_to_python(*r);
}

PyObject* image_getextrema_formatted(PyObject* self, const Args&) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    const image::Image& im = as_image(self)->value;
    auto r = binding::without_gil([&] { return extrema(im); });
    if (!r) return map_error(std::move(r).error());
    return extrema_to_python(*r);
}

PyObject* image_getprojection(PyObject* self, const Args&) {
    // Exclusive, although im is only read through a const reference, so this call cannot overlap
    // another borrow of the same image. image_tobitmap does the same.
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    const image::Image& im = as_image(self)->value;
    auto r = binding::without_gil([&] { return projection(im); });
    if (!r) return map_error(std::move(r).error());
    // Turns the flags into Python integers 0 and 1; columns come first in the returned pair, then
    // rows.
    const auto byte_list = [](const std::vector<std::uint8_t>& v) {
        return binding::sequence_to_python(v, [](std::uint8_t x) { return PyLong_FromLong(x); });
    };
    PyRef xs(byte_list(r->first));
    if (!xs) return nullptr;
    PyRef ys(byte_list(r->second));
    if (!ys) return nullptr;
    // PyTuple_Pack takes its own references, so xs and ys still release theirs.
    return PyTuple_Pack(2, xs.get(), ys.get());
}

PyObject* image_tobitmap(PyObject* self, const Args&) {
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    const image::Image& im = as_image(self)->value;
    auto r = binding::without_gil([&] { return bitmap_text(im); });
    if (!r) return map_error(std::move(r).error());
    // The text is returned as bytes, not str.
    return PyBytes_FromStringAndSize(r->data(), static_cast<Py_ssize_t>(r->size()));
}

PyObject* image_split(PyObject* self, const Args&) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    const image::Image& im = as_image(self)->value;
    // Only the splitting runs without the GIL. Wrapping the results creates Python objects, so it
    // happens afterwards.
    auto r = binding::without_gil([&] { return split(im); });
    if (!r) return map_error(std::move(r).error());
    PyRef list(PyList_New(static_cast<Py_ssize_t>(r->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < r->size(); ++i) {
        // Each image is moved into its wrapper, and PyList_SetItem then takes over the wrapper. If
        // one fails, the list releases those already stored.
        PyObject* o = wrap_image(std::move((*r)[i]));
        if (!o) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), o);
    }
    return list.release();
}

PyObject* image_load(PyObject* self, const Args&) {
    // Declared outside the block so that the status outlives the borrow and the twin, both of
    // which must end before drop_finished_twin uses self again.
    Status s;
    {
        Borrow b = Borrow::exclusive(as_image(self)->flag);
        if (!b) return nullptr;
        ListTwin twin = list_twin(self);
        s = load_held(as_image(self)->value, twin.image);
    }
    // Runs after a failed load as well, and before map_error, so that no Python exception from
    // this load is pending during it.
    drop_finished_twin(self);
    if (!s) return map_error(std::move(s).error());
    Py_RETURN_NONE;
}

PyObject* image_verify(PyObject* self, const Args&) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    const image::Image& im = as_image(self)->value;
    // Success carries no value: the caller gets None, and a failed check arrives as an exception.
    auto r = binding::without_gil([&] { return verify(im); });
    if (!r) return map_error(std::move(r).error());
    Py_RETURN_NONE;
}

}  // namespace zarvel::_core
