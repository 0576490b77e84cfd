// Conversion, quantisation and palette methods of Image (convert, quantize, putpalette,
// getpalette_with_input, indexed_color_table, remap_palette, color_transparency,
// converted_compatibility_info) and the tone functions ops_colorize, ops_grayscale, ops_posterize,
// ops_solarize and ops_autocontrast.

#include "image_convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "binding/extract.hpp"
#include "convert.hpp"
#include "convert_io.hpp"
#include "errors.hpp"
#include "internal.hpp"
#include "ops/convert.hpp"
#include "ops/imageops.hpp"
#include "ops/quantize.hpp"
#include "pending_op.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::noted;
using binding::PyRef;
using pipeline::PipelineOp;

namespace {

// What `dither` of Image.convert held.
struct DitherNone {};
// Keeps just whether the integer was zero, since image_convert picks between two settings: 0 gives
// "NONE", while 1 or 3 gives "FLOYDSTEINBERG".
struct DitherInt {
    bool zero;
};
struct DitherStr {};
// Holds the type's name as a plain string, taken while the GIL is held, so the error text can be
// built later with the GIL released.
struct DitherOther {
    std::string type;
};
using ConvertDither = std::variant<DitherNone, DitherInt, DitherStr, DitherOther>;

// Sorts the argument without raising: a value that does not fit is recorded for image_convert to
// report if a conversion is really needed. An integer that to_u32 refuses, such as -1, has its
// error cleared and falls through to DitherOther, so it is reported by type name like a list would
// be.
ConvertDither convert_dither(PyObject* o) {
    if (!given(o)) return DitherNone{};
    if (PyLong_Check(o)) {
        if (auto v = binding::to_u32(o)) return DitherInt{*v == 0};
        PyErr_Clear();
    } else if (PyUnicode_Check(o)) {
        return DitherStr{};
    }
    return DitherOther{type_name_or_object(o)};
}

}  // namespace

// Reads the Python arguments first, then decides in one closure that runs without the GIL. That
// split fixes the order of errors: a bad matrix or colors fails at once, while a bad mode or
// dither is held back. A bad dither goes unreported when the call ends as a plain copy, for
// example when an "L" image is converted to "L".
PyObject* image_convert(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    std::optional<std::vector<double>> matrix;
    if (given(args[1])) {
        matrix = noted(binding::to_f64_list(args[1]), "matrix");
        if (!matrix) return nullptr;
    }
    // The value is checked for type and range but takes no part in the conversion below.
    if (given(args[4]) && !noted(binding::to_u32(args[4]), "colors")) return nullptr;
    const ConvertDither dither = convert_dither(args[2]);
    std::optional<std::string> mode;
    std::optional<std::string> mode_type;
    if (given(args[0])) {
        if (PyUnicode_Check(args[0])) {
            mode = binding::to_str(args[0]);
            if (!mode) return nullptr;
        } else {
            // A mode that is not a string is noted by type name here and turned into an error
            // inside the closure, after the image's own mode has been read.
            mode_type = type_name_or_object(args[0]);
        }
    }
    const image::Image& im = as_image(self)->value;
    return image_result(binding::without_gil([&]() -> Result<image::Image> {
        const std::string current = ZV_TRY(im.mode());
        if (mode_type) return std::unexpected(error::type_error("argument 1 must be str, not " + *mode_type));
        std::string target;
        if (mode) {
            // An explicit mode wins. Without one, an image that is not "P" comes back as a copy
            // even if a matrix was passed, and a "P" image expands to its palette's mode, or "RGB"
            // if it reports none. An "RGB" palette with transparency data becomes "RGBA" so that
            // the alpha is not lost.
            target = *mode;
        } else if (current != "P") {
            return im.copy();
        } else {
            target = std::string(im.palette_mode().value_or("RGB"));
            if (target == "RGB" && im.has_transparency_data()) target = "RGBA";
        }
        // The shortcut is skipped when there is a matrix, because a matrix can change pixels while
        // the mode stays the same, as in "RGB" to "RGB".
        if (target == current && !matrix) return im.copy();
        if (matrix) {
            if (target != "L" && target != "RGB") return std::unexpected(error::value_error("illegal conversion"));
            // Either 4 or 12 coefficients pass this test. It does not look at the target, so
            // pairing the length with "L" or "RGB" is left to the convert call.
            if (matrix->size() != 4 && matrix->size() != 12)
                return std::unexpected(error::type_error("argument 2 must be sequence of length 12, not " +
                                                         std::to_string(matrix->size())));
            return ops::convert::convert(im, target, matrix);
        }
        // No dither argument is passed on here, so the default of ops::convert::convert applies.
        // This is a separate case from an explicit 0, which passes "NONE".
        if (std::holds_alternative<DitherNone>(dither)) return ops::convert::convert(im, target);
        if (const auto* d = std::get_if<DitherInt>(&dither))
            return ops::convert::convert(im, target, std::nullopt, d->zero ? "NONE" : "FLOYDSTEINBERG");
        if (std::holds_alternative<DitherStr>(dither))
            return std::unexpected(error::type_error("'str' object cannot be interpreted as an integer"));
        return std::unexpected(error::type_error("'" + std::get<DitherOther>(dither).type +
                                                 "' object cannot be interpreted as an integer"));
    }));
}

// Converts the arguments under the GIL and leaves the checks of their values to the closure. Two
// routes follow: mapping onto a supplied palette image, or building a palette from colors, kmeans
// and method.
PyObject* image_quantize(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    std::int32_t colors = 256;
    if (given(args[0])) {
        auto v = noted(binding::to_i32(args[0]), "colors");
        if (!v) return nullptr;
        colors = *v;
    }
    // Stays empty when omitted because the default depends on the image's mode, which is read
    // later.
    std::optional<std::int32_t> method;
    if (given(args[1])) {
        method = noted(binding::to_i32(args[1]), "method");
        if (!method) return nullptr;
    }
    std::int32_t kmeans = 0;
    if (given(args[2])) {
        auto v = noted(binding::to_i32(args[2]), "kmeans");
        if (!v) return nullptr;
        kmeans = *v;
    }
    std::optional<bool> dither;
    if (given(args[3])) {
        dither = noted(binding::to_bool_strict(args[3]), "dither");
        if (!dither) return nullptr;
    }
    std::optional<image::Image> palette;
    if (given(args[4])) {
        // An argument whose _rust_image attribute cannot be read has the error cleared and counts
        // as no palette. Once the attribute is found, a failed conversion is reported through the
        // flag, which tells it apart from an empty result.
        PyRef attr(PyObject_GetAttrString(args[4], "_rust_image"));
        if (!attr) {
            PyErr_Clear();
        } else {
            bool failed = false;
            palette = image_from_python(attr.get(), self, &failed);
            if (failed) return nullptr;
        }
    }
    const image::Image& im = as_image(self)->value;
    return image_result(binding::without_gil([&]() -> Result<image::Image> {
        // Applies to both routes, so 0 or 257 is refused even when a palette is given and the
        // count goes unused.
        if (colors < 1 || colors > 256) return std::unexpected(error::value_error("bad number of colors"));
        const std::string mode = ZV_TRY(im.mode());
        // The default is 2 for "RGBA" and 0 for other modes, so an "RGBA" image passes the next
        // check when method is omitted but fails it with an explicit 0 or 1.
        const std::int32_t effective = method.value_or(mode == "RGBA" ? 2 : 0);
        if (mode == "RGBA" && effective != 2 && effective != 3)
            return std::unexpected(error::value_error(
                "Fast Octree (method == 2) and libimagequant (method == 3) are the only valid methods for "
                "quantizing RGBA images"));
        // On this route kmeans is not looked at and method matters just for the "RGBA" check
        // above. Dithering is on unless the caller turned it off; the other route ignores dither.
        if (palette) {
            const std::string palette_mode = ZV_TRY(palette->mode());
            if (palette_mode != "P") return std::unexpected(error::value_error("bad mode for palette image"));
            if (mode != "L" && mode != "RGB")
                return std::unexpected(error::value_error("only RGB or L mode images can be quantized to a palette"));
            return ops::quantize::quantize_to_palette(im, *palette, dither.value_or(true));
        }
        // Must come before the cast to unsigned below, where -1 would turn into 4294967295 passes.
        if (kmeans < 0) return std::unexpected(error::value_error("kmeans must not be negative"));
        return ops::quantize::quantize(im, static_cast<std::uint32_t>(colors), static_cast<std::uint32_t>(kmeans),
                                       effective);
    }));
}

// Takes an exclusive borrow because the image is changed in place. Both arguments are converted
// before the image is touched, so a bad argument leaves it as it was.
PyObject* image_putpalette(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    auto data = noted(byte_sequence_from_python(args[0]), "data");
    if (!data) return nullptr;
    std::string rawmode = "RGB";
    // Compares with nullptr, so "RGB" stands in for an omitted argument alone; an explicit None
    // goes on to to_str.
    if (args[1] != nullptr) {
        auto r = noted(binding::to_str(args[1]), "rawmode");
        if (!r) return nullptr;
        rawmode = std::move(*r);
    }
    image::Image& im = as_image(self)->value;
    // The pixels a palette labels are those a read would see: pending writes go where they lie first.
    if (Status s = settle_held_writes(im); !s) return map_error(std::move(s).error());
    // The lambda uses data->view and rawmode by reference, so both locals have to stay alive until
    // change_released returns.
    Status st = change_released(im, [&](image::Image& work) { return work.putpalette(data->view, rawmode); });
    if (!st) return map_error(std::move(st).error());
    Py_RETURN_NONE;
}

PyObject* image_remap_palette(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    auto dest = noted(byte_sequence_from_python(args[0]), "dest_map");
    if (!dest) return nullptr;
    // Like dest, this is kept outside the closure because the spans used inside it are views into
    // these objects.
    std::optional<ByteInput> source;
    if (given(args[1])) {
        source = noted(byte_sequence_from_python(args[1]), "source_palette");
        if (!source) return nullptr;
    }
    const image::Image& im = as_image(self)->value;
    return image_result(binding::without_gil([&] {
        std::optional<std::span<const std::uint8_t>> sp;
        // With no source palette the span stays empty, and remap_palette_with_source chooses what
        // to remap from.
        if (source) sp = source->view;
        return im.remap_palette_with_source(dest->view, sp);
    }));
}

// Finds the grey level of a colour by letting the image code do the work: the colour is written
// into a 1x1 image of the same mode, converted to "L" and read back. This way the colour follows
// the same rules as a real pixel of that mode.
PyObject* image_color_transparency(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    PyObject* value = args[0];
    std::optional<image::PutPixelValue> v;
    // The forms are tried from integer to integer list, float list and single float, and the first
    // that fits wins. Each failure has to be cleared before the next attempt, or a stale Python
    // error would remain set. If none fits, v stays empty and grey raises the type error.
    if (auto i = binding::to_i64(value)) {
        v = image::PutPixelValue{*i};
    } else {
        PyErr_Clear();
        if (auto it = binding::to_i64_list(value)) {
            v = image::PutPixelValue{std::move(*it)};
        } else {
            PyErr_Clear();
            if (auto ft = binding::to_f64_list(value)) {
                v = image::PutPixelValue{std::move(*ft)};
            } else {
                PyErr_Clear();
                if (auto f = binding::to_f64(value)) v = image::PutPixelValue{*f};
                else PyErr_Clear();
            }
        }
    }
    const image::Image& im = as_image(self)->value;
    auto current = mode_of(im);
    if (!current) return map_error(std::move(current).error());
    auto grey = [&](const std::string& mode) -> Result<std::uint32_t> {
        // A packed integer carries red in its lowest byte: 0x102030 becomes (48, 32, 16).
        if (mode == "RGB" && v && v->kind() == image::PutPixelValue::Kind::Int) {
            const std::int64_t i = std::get<std::int64_t>(v->value);
            v = image::PutPixelValue{std::vector<std::int64_t>{i & 0xFF, (i >> 8) & 0xFF, (i >> 16) & 0xFF}};
        }
        image::Image probe = ZV_TRY(image::Image::new_(1, 1, mode, 0));
        // In "P" mode the value is a palette matter, so the probe needs the image's own palette
        // before the pixel is written. Otherwise the same index could stand for another colour.
        if (mode == "P") {
            if (auto pal = im.extract_palette()) ZV_TRY_VOID(probe.putpalette(*pal, "RGB"));
        }
        // Tested after the probe is built, so a mode that new_ refuses is reported first. The
        // wording depends on the mode's name: one letter, as in "L" or "P", gets the
        // single-element text.
        if (!v) {
            return std::unexpected(error::type_error(mode.size() == 1
                                                         ? "color must be int or single-element tuple"
                                                         : "color must be int, or tuple of one, three or four elements"));
        }
        ZV_TRY_VOID(probe.putpixel_value(0, 0, *v));
        const image::Image l = ZV_TRY(ops::convert::convert(probe, "L"));
        // px owns the pixels that bytes looks into, so it must live until the byte has been read.
        const auto px = ZV_TRY(l.materialized_shared());
        const auto bytes = px->as_bytes();
        return bytes.empty() ? 0u : bytes[0];
    };
    auto g = grey(*current);
    if (!g) return map_error(std::move(g).error());
    // An "RGB" image gets the grey repeated three times, to match its bands; other modes get one
    // integer.
    if (*current == "RGB") return Py_BuildValue("(III)", *g, *g, *g);
    return PyLong_FromUnsignedLong(*g);
}

// Returns a new list of integers, or None when the image yields no palette. An omitted rawmode is
// passed on as empty rather than replaced by a default here.
PyObject* image_getpalette_with_input(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    std::optional<std::string> rawmode;
    if (given(args[0])) {
        rawmode = noted(binding::to_str(args[0]), "rawmode");
        if (!rawmode) return nullptr;
    }
    auto r = as_image(self)->value.getpalette_with_input(rawmode ? std::optional<std::string_view>(*rawmode) : std::nullopt);
    if (!r) return map_error(std::move(r).error());
    if (!*r) Py_RETURN_NONE;
    PyRef list(PyList_New(static_cast<Py_ssize_t>((*r)->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < (*r)->size(); ++i) {
        PyObject* v = PyLong_FromLong((**r)[i]);
        if (v == nullptr) return nullptr;
        // PyList_SetItem takes over the reference to v even when it fails, so v must not be
        // released here. On an early return, PyRef drops the partly filled list.
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v) < 0) return nullptr;
    }
    return list.release();
}

// Builds a list of (r, g, b) tuples for the mode named by the argument, not for the image's own
// mode. Modes other than "P" and "L" give an empty list, as does "P" when there is no palette.
PyObject* image_indexed_color_table(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    auto mode = noted(binding::to_str(args[0]), "mode");
    if (!mode) return nullptr;
    std::vector<std::uint8_t> bytes;
    if (*mode == "P") {
        auto r = as_image(self)->value.getpalette_with_input(std::string_view("RGB"));
        if (!r) return map_error(std::move(r).error());
        if (*r) bytes = std::move(**r);
    } else if (*mode == "L") {
        // Builds a grey ramp of 256 entries, so that index 7 becomes (7, 7, 7).
        for (int i = 0; i < 256; ++i) bytes.insert(bytes.end(), 3, static_cast<std::uint8_t>(i));
    }
    // Whole triples are counted and leftover bytes dropped: 10 bytes give 3 entries.
    const std::size_t n = bytes.size() / 3;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* t = Py_BuildValue("(iii)", bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]);
        if (t == nullptr) return nullptr;
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), t) < 0) return nullptr;
    }
    return list.release();
}

// Works out the "transparency" entry that goes with a conversion to the target mode. "PA" sources
// keep the index or table as it is for "LA" and "RGBA"; for "L" and "RGB" an index is replaced by
// the colour it points at. Other combinations return no entries.
PyObject* image_converted_compatibility_info(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    auto target = noted(binding::to_str(args[0]), "target_mode");
    if (!target) return nullptr;
    const image::Image& im = as_image(self)->value;
    image::ImageInfoEntries entries;
    const auto* loaded = im.loaded();
    const auto* pipe = im.pipeline();
    // The mode may sit in either of two places, depending on whether the image is loaded or still
    // has a pipeline, so both are checked and either pointer may be null.
    const bool pa = (loaded != nullptr && loaded->explicit_mode == std::optional<std::string>("PA")) ||
                    (pipe != nullptr && pipe->pending_mode == std::optional<std::string>("PA"));
    const auto transparency = [&] { return im.pending_palette_transparency(); };
    if ((*target == "LA" || *target == "RGBA") && pa) {
        const auto t = transparency();
        if (const auto* i = std::get_if<image::TransparentIndex>(&t))
            entries.emplace_back("transparency", image::ImageInfoValue{static_cast<std::int64_t>(i->index)});
        else if (const auto* table = std::get_if<std::vector<std::uint8_t>>(&t))
            entries.emplace_back("transparency", image::ImageInfoValue{image::ImageInfoValue::Bytes{*table}});
    } else if (*target == "L" || *target == "RGB") {
        // A transparency table has no single colour to stand for it, so just the index form yields
        // an entry here.
        const auto t = transparency();
        if (const auto* i = std::get_if<image::TransparentIndex>(&t)) {
            const auto palette = im.extract_palette();
            // The three bytes of the entry must exist before they are read: index 5 needs at least
            // 18 bytes. A shorter palette yields no entry.
            if (palette && palette->size() >= 3 * i->index + 3) {
                const std::int64_t r = (*palette)[3 * i->index], g = (*palette)[3 * i->index + 1],
                                   bl = (*palette)[3 * i->index + 2];
                // "RGB" takes the triple as it is, and "L" takes a weighted sum in 16-bit fixed
                // point. The weights add up to 65536 and 0x8000 rounds to nearest, so (255, 255,
                // 255) gives 255 and (255, 0, 0) gives 77.
                if (*target == "RGB")
                    entries.emplace_back("transparency",
                                         image::ImageInfoValue{image::ImageInfoValue::IntTuple{{r, g, bl}}});
                else
                    entries.emplace_back("transparency",
                                         image::ImageInfoValue{(19595 * r + 38470 * g + 7471 * bl + 0x8000) >> 16});
            }
        }
    }
    return image_info_to_python(entries);
}

// ---- tone functions ----

PyObject* module_ops_grayscale(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    return image_result(binding::without_gil([&]() -> Result<image::Image> {
        // "La" is turned away before the op is pushed, so the caller gets the error from this
        // call.
        const std::string mode = ZV_TRY(im->mode());
        if (mode == "La")
            return std::unexpected(error::value_error("conversion from La to L not supported"));
        return im->push_op(PipelineOp::Grayscale{});
    }));
}

PyObject* module_ops_posterize(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    auto bits = noted(binding::to_u8(args[1]), "bits");
    if (!bits) return nullptr;
    return image_result(binding::without_gil([&]() -> Result<image::Image> {
        ZV_TRY_VOID(ops::imageops::validate_autocontrast_mode(*im));
        // to_u8 has already refused values outside 0 to 255; what remains is pulled into 1 to 8
        // instead of being rejected, so 0 acts as 1 and 200 as 8.
        const auto limited = static_cast<std::uint8_t>(std::clamp<int>(*bits, 1, 8));
        return im->push_op(PipelineOp::Posterize{limited});
    }));
}

namespace {

// An Eval record with the table repeated for every band of "L" or "RGB".
Result<image::Image> eval_table(const image::Image& im, const std::vector<std::uint8_t>& table) {
    const std::string mode = ZV_TRY(im.mode());
    // Modes other than "RGB" get one copy of the table, which relies on callers having run
    // validate_autocontrast_mode first. An "RGB" image ends up with 768 entries.
    const std::size_t bands = mode == "RGB" ? 3 : 1;
    auto lut = std::make_shared<std::vector<std::uint8_t>>();
    lut->reserve(256 * bands);
    for (std::size_t b = 0; b < bands; ++b) lut->insert(lut->end(), table.begin(), table.end());
    return im.push_op(PipelineOp::Eval{std::move(lut)});
}

}  // namespace

// Keeps values below the threshold and inverts the rest, following Python's own meaning of "i <
// threshold". Plain numbers are reduced to a double; other objects are asked about all 256 values
// while the GIL is held, and the answers become a table.
PyObject* module_ops_solarize(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    PyObject* t = args[1];
    std::optional<double> number;
    std::vector<std::uint8_t> table;
    // The exact type checks send subclasses to the table route, where a comparison they override
    // is respected.
    if (PyLong_CheckExact(t) || PyBool_Check(t)) {
        PyRef zero(PyLong_FromLong(0)), top(PyLong_FromLong(255));
        // Comparing as Python objects first lets integers of any size through: those below 0
        // become 0 and those above 255 become 256, so PyLong_AsLong sees nothing that could
        // overflow.
        const int below = PyObject_RichCompareBool(t, zero.get(), Py_LT);
        if (below < 0) return nullptr;
        const int above = PyObject_RichCompareBool(t, top.get(), Py_GT);
        if (above < 0) return nullptr;
        if (below) number = 0.0;
        else if (above) number = 256.0;
        else number = static_cast<double>(PyLong_AsLong(t));
    } else if (PyFloat_CheckExact(t)) {
        number = binding::to_f64(t);
        if (!number) return nullptr;
    } else {
        table.resize(256);
        for (int i = 0; i < 256; ++i) {
            PyRef iv(PyLong_FromLong(i));
            if (!iv) return nullptr;
            // The integer stands on the left, as in "i < t", and an exception from the comparison
            // is passed on. If the object compares like 128, entry 100 stays 100 and entry 200
            // becomes 55.
            PyRef cmp(PyObject_RichCompare(iv.get(), t, Py_LT));
            if (!cmp) return nullptr;
            const int truth = PyObject_IsTrue(cmp.get());
            if (truth < 0) return nullptr;
            table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(truth ? i : 255 - i);
        }
    }
    return image_result(binding::without_gil([&]() -> Result<image::Image> {
        ZV_TRY_VOID(ops::imageops::validate_autocontrast_mode(*im));
        if (!number) return eval_table(*im, table);
        const double n = *number;
        // For whole pixel values, i < 127.5 means the same as i < 128, hence the rounding up.
        // Negative thresholds become 0, and so does NaN, since no value is less than NaN and
        // everything is inverted.
        if (n <= 255.0 || std::isnan(n)) {
            const double c = std::ceil(n);
            const auto th = static_cast<std::uint8_t>(std::isnan(c) || c < 0 ? 0 : std::min(c, 255.0));
            return im->push_op(PipelineOp::Solarize{th});
        }
        // Above 255 every byte value is below the threshold and stays unchanged. That cannot be
        // written as an 8-bit threshold, since 255 would still invert the value 255, so an
        // identity table is used.
        std::vector<std::uint8_t> identity(256);
        for (int i = 0; i < 256; ++i) identity[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        return eval_table(*im, identity);
    }));
}

PyObject* module_ops_autocontrast(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    double cutoff = 0.0;
    if (given(args[1])) {
        auto c = noted(binding::to_f64(args[1]), "cutoff");
        if (!c) return nullptr;
        cutoff = *c;
    }
    // None is turned into a null pointer, so an explicit None and an omitted mask are handled
    // alike.
    auto in = noted(imageops_mask_from_python(args[2] == Py_None ? nullptr : args[2], nullptr), "mask");
    if (!in) return nullptr;
    ops::imageops::ImageopsMask mask;
    // An object of a foreign type is carried on as its name, which lets the validation in the
    // closure deal with it without touching Python. With neither alternative, mask keeps its empty
    // state.
    if (auto* m = std::get_if<image::Image>(&*in)) mask = std::move(*m);
    else if (auto* other = std::get_if<ForeignTypeName>(&*in)) mask = ops::imageops::MaskForeign{std::move(other->name)};
    return image_result(binding::without_gil([&]() -> Result<image::Image> {
        // The mask is validated before the image's mode, so when both are unsuitable the mask's
        // error is the one reported.
        if (!std::holds_alternative<std::monostate>(mask)) ZV_TRY_VOID(ops::imageops::validate_imageops_mask(*im, mask));
        ZV_TRY_VOID(ops::imageops::validate_autocontrast_mode(*im));
        pipeline::SharedImage shared;
        // The op gets its own shared copy of the mask, because the local one goes away when this
        // function returns. Without an image mask the pointer stays null.
        if (auto* m = std::get_if<image::Image>(&mask)) shared = std::make_shared<const image::Image>(*m);
        return im->push_op(PipelineOp::Autocontrast{cutoff, std::move(shared)});
    }));
}

// The order of the checks decides which error a caller sees: the three points first, then the
// mode, then the colours, and last the order of the points. An image that is not "L" therefore
// raises AssertionError even if its colours are malformed.
PyObject* module_ops_colorize(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    std::uint8_t points[3];
    const char* names[3] = {"blackpoint", "midpoint", "whitepoint"};
    for (int i = 0; i < 3; ++i) {
        auto p = noted(binding::to_u8(args[4 + i]), names[i]);
        if (!p) return nullptr;
        points[i] = *p;
    }
    auto mode = mode_of(*im);
    if (!mode) return map_error(std::move(mode).error());
    if (*mode != "L") {
        PyErr_SetString(PyExc_AssertionError, "");
        return nullptr;
    }
    auto black = parse_colorize_color(args[1]);
    if (!black) return nullptr;
    auto white = parse_colorize_color(args[2]);
    if (!white) return nullptr;
    std::optional<std::array<std::uint8_t, 3>> mid;
    if (args[3] != Py_None) {
        mid = parse_colorize_color(args[3]);
        if (!mid) return nullptr;
    }
    // Python errors cannot be set while the GIL is released, so the closure records a failed check
    // here and returns an empty image as a placeholder.
    bool assertion = false;
    auto r = binding::without_gil([&]() -> Result<image::Image> {
        const std::string m = ZV_TRY(im->mode());
        // The midpoint counts only when a middle colour is given: points 0, 200, 100 pass without
        // one and fail with one. Equal points are accepted.
        const bool ordered = mid ? (points[0] <= points[1] && points[1] <= points[2]) : points[0] <= points[2];
        if (m != "L" || !ordered) {
            assertion = true;
            return image::Image{};
        }
        return im->push_op(PipelineOp::Colorize{*black, *white, points[0], points[1], points[2], mid});
    });
    // Must be tested before image_result, or the placeholder image would be handed back as a
    // success.
    if (assertion) {
        PyErr_SetString(PyExc_AssertionError, "");
        return nullptr;
    }
    return image_result(std::move(r));
}

}  // namespace zarvel::_core
