// Transform: fill colours for rotations and transforms, and the lowering of transform requests into
// Transform records (affine, extent, perspective, quad, mesh).

#include "ops/transform.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <type_traits>

#include "color.hpp"
#include "pending_op.hpp"

namespace zarvel::ops::transform {

namespace {

using image::Image;
using pipeline::PipelineOp;

// Turns a transform request into one Transform record on an image, or into an error worded like
// Python's own. Control runs from transform_with_input: it resolves the filter number, then the
// fill argument for the image's mode, then checks the shape of the data, and passes plain
// coefficients to a builder that pushes the record. Filter and fill come first, so their errors
// win over those about data or method. A palette fill travels as a flag and an index beside the
// packed colour. A mesh without cells pushes no record and gives a new filled image instead. No
// state is kept between calls.
error::VekError index_error(std::string m) { return {error::VekErrorKind::IndexError, std::move(m)}; }

bool is_i16_mode(std::string_view m) { return m == "I;16" || m == "I;16L" || m == "I;16B" || m == "I;16N"; }
bool is_two_band(std::string_view m) { return m == "LA" || m == "La" || m == "PA"; }
// Modes whose pixel is one number. "P" is left out because int_sequence_fill also takes three or
// four components for it, while a longer list is an error for the modes named here.
bool is_single_value(std::string_view m) { return m == "1" || m == "L" || m == "F" || m == "I" || is_i16_mode(m); }

// Saturates instead of wrapping: -5 gives 0 and 300 gives 255. The clamp runs in 64 bits before
// the narrowing, so a huge value cannot wrap back into range.
std::uint32_t clamp_byte(std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 255)); }

// The bytes are not masked, so each argument must already be below 256; a larger one would spill
// into the next channel. Callers pass values through clamp_byte or an & 255 first.
std::uint32_t pack(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2, std::uint32_t b3) {
    return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

TransformFill colour(std::uint32_t v) { return TransformFill{v, false, 0}; }
// The packed value is derived from the index here, so the two members of the result cannot
// disagree.
TransformFill palette(std::uint8_t index) { return TransformFill{palette_fill_value(index), true, index}; }

// The fill of a plain integer for a mode that is not "P".
std::uint32_t int_fill(std::string_view mode, std::int64_t v) {
    // One-byte modes saturate, while the integer modes below keep the low bits.
    if (mode == "1" || mode == "L") return clamp_byte(v);
    // The fill holds the float's bit pattern, not its integer value: 1 becomes 0x3F800000.
    // Integers beyond 2^24 may round to a neighbouring float.
    if (mode == "F") return std::bit_cast<std::uint32_t>(static_cast<float>(v));
    // Conversion to unsigned wraps modulo 2^64, so negative numbers are well defined: -1 gives
    // 0xFFFF for the 16-bit modes and 0xFFFFFFFF for the rest. For a colour mode the integer is
    // thus taken as an already packed colour, first channel in the lowest byte.
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
    if (is_i16_mode(mode)) return low & 0xFFFFu;
    return low;
}

// One-element lists are settled first for every mode, so the branches below deal with zero, two or
// more components. An empty list matches no accepted count in its branch and ends in the arity
// error.
Result<TransformFill> int_sequence_fill(std::string_view mode, const std::vector<std::int64_t>& c) {
    const std::size_t n = c.size();
    // A single value saturates here, unlike a plain integer for the same mode: (300,) gives 255
    // with a second byte of 0, where the integer 300 keeps its bits as 0x12C.
    if (n == 1 && is_two_band(mode)) return colour(clamp_byte(c[0]));
    if (n == 1 && mode == "P") return palette(static_cast<std::uint8_t>(clamp_byte(c[0])));
    if (n == 1 && !is_two_band(mode)) return colour(int_fill(mode, c[0]));
    if (is_two_band(mode)) {
        // The second band goes into byte 1, not byte 3: (10, 20) packs to 0x140A. The mesh case of
        // transform_with_input relies on this position when it moves the byte.
        if (n == 2) return colour(pack(clamp_byte(c[0]), clamp_byte(c[1]), 0, 0));
        return std::unexpected(transform_fill_arity_error(mode));
    }
    if (is_single_value(mode)) return std::unexpected(transform_fill_arity_error(mode));
    // A fourth component is accepted and dropped, and byte 3 stays 0.
    if (mode == "RGB" || mode == "HSV" || mode == "YCbCr") {
        if (n == 3 || n == 4) return colour(pack(clamp_byte(c[0]), clamp_byte(c[1]), clamp_byte(c[2]), 0));
        return std::unexpected(transform_fill_arity_error(mode));
    }
    if (mode == "P") {
        if (n != 3 && n != 4) return std::unexpected(transform_fill_arity_error(mode));
        // The fourth entry starts at 255 so that a colour of three components passes the opacity
        // test below.
        std::array<std::uint8_t, 4> b{0, 0, 0, 255};
        // The cast to unsigned turns a negative component into a huge number, so the single upper
        // bound in transform_component rejects it too: -1 becomes 2^64 - 1.
        for (std::size_t i = 0; i < n; ++i) b[i] = ZV_TRY(transform_component(static_cast<std::uint64_t>(c[i])));
        if (b[3] != 255) return std::unexpected(error::value_error("cannot add non-opaque RGBA color to RGB palette"));
        return palette(0);
    }
    // The modes left over carry four bytes; with three components the last byte is filled with
    // 255.
    if (n == 3) return colour(pack(clamp_byte(c[0]), clamp_byte(c[1]), clamp_byte(c[2]), 255));
    if (n == 4) return colour(pack(clamp_byte(c[0]), clamp_byte(c[1]), clamp_byte(c[2]), clamp_byte(c[3])));
    return std::unexpected(transform_fill_arity_error(mode));
}

// The list is moved into a shared constant vector, so copies of a record share one buffer and none
// of them can change it under another.
std::shared_ptr<const std::vector<double>> share(std::vector<double> v) {
    return std::make_shared<const std::vector<double>>(std::move(v));
}

// Every builder goes through here, which keeps the fill fields consistent. With palette_fill set,
// the `fill` argument is ignored, the packed colour is recomputed from the index and fill_index is
// set; otherwise fill_index keeps its default. fillcolor_absent is stored separately because an
// absent fill and an explicit 0 can pack to the same value.
PipelineOp::Transform record(std::uint8_t method, std::uint32_t width, std::uint32_t height, std::vector<double> data,
                             std::uint32_t fill, bool palette_fill, std::uint8_t palette_index, std::uint8_t filter,
                             bool fillcolor_absent) {
    PipelineOp::Transform t;
    t.filter = filter;
    t.method = method;
    t.fill = palette_fill ? palette_fill_value(palette_index) : fill;
    t.fillcolor_absent = fillcolor_absent;
    if (palette_fill) t.fill_index = palette_index;
    t.width = width;
    t.height = height;
    t.data = share(std::move(data));
    return t;
}

std::string count_text(std::size_t n) { return std::to_string(n); }

}  // namespace

// The text depends on the mode alone; the caller has already found the count to be wrong. The
// order of tests matters little as the groups do not overlap, and any mode not named falls into
// the three-or-four-component wording.
error::VekError transform_fill_arity_error(std::string_view mode) {
    if (mode == "1" || mode == "I" || mode == "L" || mode == "P" || is_i16_mode(mode)) {
        return error::type_error("color must be int or single-element tuple");
    }
    if (mode == "F") return error::type_error("must be real number, not tuple");
    if (is_two_band(mode)) return error::type_error("color must be int, or tuple of one or two elements");
    return error::type_error("color must be int, or tuple of one, three or four elements");
}

Result<std::uint8_t> transform_component(std::uint64_t value) {
    if (value < 256) return static_cast<std::uint8_t>(value);
    return std::unexpected(error::value_error("bytes must be in range(0, 256)"));
}

// Packs components that came from a parsed colour text; their number picks the layout. Unlike
// int_sequence_fill it reports no error, and a list of no or more than four components gives 0.
std::uint32_t transform_color_value_fill(std::string_view mode, const std::vector<std::int64_t>& c) {
    switch (c.size()) {
        case 1: {
            const std::int64_t v = c[0];
            if (mode == "I") return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
            if (mode == "F") return std::bit_cast<std::uint32_t>(static_cast<float>(v));
            // Split into two bytes, low byte first, without clamping: 0x1234 becomes the bytes
            // 0x34 and 0x12, which is 0x1234 again as a number, and higher bits are cut off.
            if (is_i16_mode(mode)) return pack(static_cast<std::uint32_t>(v & 255), static_cast<std::uint32_t>((v >> 8) & 255), 0, 0);
            return clamp_byte(v);
        }
        case 2: return pack(clamp_byte(c[0]), clamp_byte(c[1]), 0, 0);
        // The missing fourth byte is 255 for the two four-channel modes named here and 0 for the
        // rest.
        case 3: return pack(clamp_byte(c[0]), clamp_byte(c[1]), clamp_byte(c[2]), (mode == "RGBA" || mode == "CMYK") ? 255 : 0);
        case 4: return pack(clamp_byte(c[0]), clamp_byte(c[1]), clamp_byte(c[2]), clamp_byte(c[3]));
        default: return 0;
    }
}

// The input alternatives are tried one after another and each branch returns, so FillOther is what
// reaches the last line. A failure to read the mode comes before any complaint about the fill.
Result<TransformFill> public_transform_fill(const Image& image, const TransformFillInput& fill) {
    const std::string mode = ZV_TRY(image.mode());
    if (std::holds_alternative<std::monostate>(fill)) {
        return image.has_palette_mode() ? palette(0) : colour(0);
    }
    if (const auto* v = std::get_if<std::int64_t>(&fill)) {
        if (mode == "P") return palette(static_cast<std::uint8_t>(clamp_byte(*v)));
        return colour(int_fill(mode, *v));
    }
    if (const auto* seq = std::get_if<FillIntSequence>(&fill)) return int_sequence_fill(mode, seq->values);
    if (const auto* text = std::get_if<FillText>(&fill)) {
        const color::RgbaI32 c = ZV_TRY(color::parse_color_str_unclamped(text->text));
        const color::ModeColor mc = ZV_TRY(color::getcolor(c[0], c[1], c[2], c[3], mode));
        if (mode == "P") return palette(0);
        // The colour struct is flattened into a list whose length then picks the packing. The
        // final branch takes what is left after grey, grey with alpha, RGB and RGBA, so a new
        // alternative in the colour type would need its own branch here.
        const std::vector<std::int64_t> parts = std::visit(
            [](const auto& v) -> std::vector<std::int64_t> {
                using T = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<T, color::Grey>) return {v.value};
                else if constexpr (std::is_same_v<T, color::GreyAlpha>) return {v.grey, v.alpha};
                else if constexpr (std::is_same_v<T, color::Rgb>) return {v.red, v.green, v.blue};
                else if constexpr (std::is_same_v<T, color::Rgba>) return {v.red, v.green, v.blue, v.alpha};
                else return {v.hue, v.saturation, v.value};
            },
            mc);
        return colour(transform_color_value_fill(mode, parts));
    }
    if (const auto* seq = std::get_if<FillFloatSequence>(&fill)) {
        // The mode is tested before the length, so a float list of any length, even an empty one,
        // gives this error unless the mode is "F".
        if (mode != "F") return std::unexpected(error::type_error("'float' object cannot be interpreted as an integer"));
        if (seq->values.size() != 1) return std::unexpected(transform_fill_arity_error(mode));
        return colour(std::bit_cast<std::uint32_t>(static_cast<float>(seq->values[0])));
    }
    if (const auto* f = std::get_if<double>(&fill)) {
        if (mode == "F") return colour(std::bit_cast<std::uint32_t>(static_cast<float>(*f)));
        // A bare float is refused for every mode but "F"; the two messages only differ in whether
        // the mode takes a single value.
        if (mode == "1" || mode == "I" || mode == "L" || mode == "P" || is_i16_mode(mode)) {
            return std::unexpected(error::type_error("color must be int or single-element tuple"));
        }
        return std::unexpected(error::type_error("color must be int or tuple"));
    }
    return std::unexpected(error::type_error("color must be int or tuple"));
}

Result<Image> transform_affine_with_palette_fill(const Image& image, std::uint32_t width, std::uint32_t height,
                                                 const std::vector<double>& coefficients, std::uint32_t fill,
                                                 bool palette_fill, std::uint8_t palette_index, std::uint8_t filter,
                                                 bool fillcolor_absent) {
    // The count must be exactly six. Longer lists are refused as well, whereas the perspective and
    // quad builders cut theirs to eight.
    if (coefficients.size() != 6) return std::unexpected(error::value_error("wrong number of matrix entries"));
    return image.push_op(
        record(0, width, height, coefficients, fill, palette_fill, palette_index, filter, fillcolor_absent));
}

Result<Image> transform_affine_palette_index_with_filter(const Image& image, std::uint32_t width,
                                                         std::uint32_t height, const std::vector<double>& coefficients,
                                                         std::uint8_t palette_index, std::uint8_t filter,
                                                         bool fillcolor_absent) {
    // An index means nothing without a palette, so the mode is checked before the shared affine
    // builder is called with the palette flag on.
    if (!image.has_palette_mode()) return std::unexpected(error::value_error("palette fill index requires mode P"));
    return transform_affine_with_palette_fill(image, width, height, coefficients, palette_fill_value(palette_index),
                                              true, palette_index, filter, fillcolor_absent);
}

Image transform_perspective_with_palette_fill(const Image& image, std::uint32_t width, std::uint32_t height,
                                              const std::vector<double>& data, std::uint32_t fill, bool palette_fill,
                                              std::uint8_t palette_index, std::uint8_t filter, bool fillcolor_absent) {
    // Cuts the list to its first eight values. The minimum keeps the end iterator inside a shorter
    // list, but the record would then hold fewer than eight; transform_with_input refuses such
    // lists before calling.
    std::vector<double> eight(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(data.size(), 8)));
    return image.push_op(
        record(1, width, height, std::move(eight), fill, palette_fill, palette_index, filter, fillcolor_absent));
}

Image transform_quad_with_palette_fill(const Image& image, std::uint32_t width, std::uint32_t height,
                                       const std::vector<double>& data, std::uint32_t fill, bool palette_fill,
                                       std::uint8_t palette_index, std::uint8_t filter, bool fillcolor_absent) {
    // The same cut as for perspective: extra values are dropped, and the caller has already made
    // sure that eight are there.
    std::vector<double> eight(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(data.size(), 8)));
    return image.push_op(
        record(2, width, height, std::move(eight), fill, palette_fill, palette_index, filter, fillcolor_absent));
}

Image transform_mesh_with_filter(const Image& image, std::uint32_t width, std::uint32_t height,
                                 std::vector<double> mesh, std::uint32_t fill, std::uint8_t filter,
                                 bool fillcolor_absent) {
    // A mesh record carries no palette index. For a palette image the index still arrives inside
    // the packed fill, as its lowest byte.
    return image.push_op(record(3, width, height, std::move(mesh), fill, false, 0, filter, fillcolor_absent));
}

// Each cell becomes its 4 box values followed by its 8 quad values, so cell k starts at 12 k: two
// cells give 24 values with the second box at 12. One malformed cell fails the whole mesh and
// nothing partial is returned.
Result<std::vector<double>> flatten_mesh_data(const std::vector<MeshPair>& pairs) {
    std::vector<double> out;
    out.reserve(pairs.size() * 12);
    for (const auto& [box, quad] : pairs) {
        if (box.size() != 4 || quad.size() != 8) return std::unexpected(index_error("tuple index out of range"));
        out.insert(out.end(), box.begin(), box.end());
        out.insert(out.end(), quad.begin(), quad.end());
    }
    return out;
}

// Imitates unpacking each item into a pair. The part counts of all items are checked before any
// box or quad length, so a wrong count in a late item is reported ahead of a short box in the
// first.
Result<std::vector<double>> flatten_raw_mesh_data(const std::vector<std::vector<std::vector<double>>>& items) {
    std::vector<MeshPair> pairs;
    pairs.reserve(items.size());
    for (const auto& parts : items) {
        if (parts.size() > 2) return std::unexpected(error::value_error("too many values to unpack (expected 2)"));
        if (parts.size() < 2) {
            return std::unexpected(
                error::value_error("not enough values to unpack (expected 2, got " + count_text(parts.size()) + ")"));
        }
        pairs.emplace_back(parts[0], parts[1]);
    }
    return flatten_mesh_data(pairs);
}

std::string unknown_three_filter_message(std::string_view shown) {
    return "Unknown resampling filter (" + std::string(shown) +
           "). Use Image.Resampling.NEAREST (0), Image.Resampling.BILINEAR (2) or Image.Resampling.BICUBIC (3)";
}

// Python's numbers are not the record's codes: 0, 2 and 3 become 0, 1 and 2. Filters 1, 4 and 5
// exist but cannot be used here, so they get a message with their name, while other numbers are
// called unknown.
Result<std::uint8_t> three_filter_code(std::int64_t resample) {
    switch (resample) {
        case 0: return std::uint8_t{0};
        case 2: return std::uint8_t{1};
        case 3: return std::uint8_t{2};
        case 1:
        case 4:
        case 5: {
            // Indexed by the filter number itself; the blank entries belong to numbers that never
            // reach this case.
            constexpr std::array<std::string_view, 6> NAMES{"", "LANCZOS", "", "", "BOX", "HAMMING"};
            return std::unexpected(error::value_error(
                "Image.Resampling." + std::string(NAMES[static_cast<std::size_t>(resample)]) + " (" +
                std::to_string(resample) +
                ") cannot be used. Use Image.Resampling.NEAREST (0), Image.Resampling.BILINEAR (2) or "
                "Image.Resampling.BICUBIC (3)"));
        }
        default: return std::unexpected(error::value_error(unknown_three_filter_message(std::to_string(resample))));
    }
}

Result<Image> transform_with_input(const Image& image, const TransformRequest& req) {
    std::uint8_t filter = ZV_TRY(three_filter_code(req.resample));
    // The override comes after the number was checked, so an invalid filter is an error even for
    // an image that ends up with nearest.
    if (resize::known_nearest_mode(image)) filter = resize::FILTER_NEAREST;
    const TransformFill fill = ZV_TRY(public_transform_fill(image, req.fillcolor));
    // Kept apart from the resolved fill, which no longer tells an omitted colour from an explicit
    // zero.
    const bool absent = std::holds_alternative<std::monostate>(req.fillcolor);
    const auto w = req.width;
    const auto h = req.height;

    // Stays null both when no data came and when it has another shape, so methods 0 to 3 answer
    // either case with the same missing-data error.
    const std::vector<double>* flat = nullptr;
    if (req.data) {
        if (const auto* f = std::get_if<DataFlat>(&*req.data)) flat = &f->values;
    }
    auto missing = [] { return std::unexpected(error::value_error("missing method data")); };

    switch (req.method) {
        case 0:
            if (!flat) return missing();
            // A palette fill takes the builder that also insists on a palette image.
            if (fill.palette_index) {
                return transform_affine_palette_index_with_filter(image, w, h, *flat, fill.index, filter, absent);
            }
            return transform_affine_with_palette_fill(image, w, h, *flat, fill.value, false, 0, filter, absent);
        case 1: {
            if (!flat) return missing();
            if (flat->size() > 4) return std::unexpected(error::value_error("too many values to unpack (expected 4)"));
            if (flat->size() < 4) {
                return std::unexpected(error::value_error("not enough values to unpack (expected 4, got " +
                                                          count_text(flat->size()) + ")"));
            }
            const auto& d = *flat;
            // An extent is an affine map without rotation: scale is the box side over the output
            // side, and the offset is the box corner. Box (10, 20, 110, 70) to 50 by 25 gives
            // scales 2 and 2, hence the coefficients 2, 0, 10, 0, 2, 20.
            const double xs = (d[2] - d[0]) / static_cast<double>(w);
            const double ys = (d[3] - d[1]) / static_cast<double>(h);
            return transform_affine_with_palette_fill(image, w, h, {xs, 0.0, d[0], 0.0, ys, d[1]}, fill.value,
                                                      fill.palette_index, fill.index, filter, absent);
        }
        case 2:
            if (!flat) return missing();
            // At least eight values are needed and the builder drops any beyond them. The quad
            // case below has the same bound but raises an IndexError.
            if (flat->size() < 8) return std::unexpected(error::value_error("wrong number of matrix entries"));
            return transform_perspective_with_palette_fill(image, w, h, *flat, fill.value, fill.palette_index,
                                                           fill.index, filter, absent);
        case 3:
            if (!flat) return missing();
            if (flat->size() < 8) return std::unexpected(index_error("tuple index out of range"));
            return transform_quad_with_palette_fill(image, w, h, *flat, fill.value, fill.palette_index, fill.index,
                                                    filter, absent);
        case 4: {
            if (!req.data) return missing();
            const TransformData& data = *req.data;
            if (const auto* p = std::get_if<DataPairs>(&data)) {
                std::vector<double> mesh = ZV_TRY(flatten_mesh_data(p->pairs));
                return transform_mesh_with_filter(image, w, h, std::move(mesh), fill.value, filter, absent);
            }
            if (const auto* n = std::get_if<DataNested>(&data)) {
                std::vector<double> mesh = ZV_TRY(flatten_raw_mesh_data(n->items));
                return transform_mesh_with_filter(image, w, h, std::move(mesh), fill.value, filter, absent);
            }
            if (flat) {
                // A flat list with numbers in it would have to unpack a number into box and quad,
                // hence the error. An empty flat list is a mesh without cells and goes on to give
                // a plain filled image.
                if (!flat->empty()) return std::unexpected(error::type_error("cannot unpack non-iterable int object"));
                if (fill.palette_index) return Image::new_palette_index(w, h, fill.index);
                const std::string mode = ZV_TRY(image.mode());
                std::uint32_t c = fill.value;
                // The fill holds the second band in byte 1, and the new image is given it in byte
                // 3: 0x140A becomes 0x1400000A.
                if (mode == "LA" || mode == "PA") c = (c & 0xFFu) | (((c >> 8) & 0xFFu) << 24);
                return Image::new_(w, h, mode, c);
            }
            if (std::holds_alternative<DataDict>(data)) {
                return std::unexpected(error::value_error("too many values to unpack (expected 2)"));
            }
            if (std::holds_alternative<DataText>(data)) {
                return std::unexpected(error::value_error("not enough values to unpack (expected 2, got 1)"));
            }
            // The other five alternatives have returned by now, so the get cannot throw.
            return std::unexpected(
                error::type_error("'" + std::get<DataOther>(data).type_name + "' object is not iterable"));
        }
        default: return std::unexpected(error::value_error("unknown transformation method"));
    }
}

}  // namespace zarvel::ops::transform
