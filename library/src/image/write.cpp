// Pixel and data writes: single pixels and runs of values, as pending records or,
// for the scalar and 16-bit modes, in place.

#include "image/write.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "checked_dims.hpp"
#include "compute/telemetry.hpp"
#include "held_alone.hpp"
#include "image/image.hpp"
#include "image/bands.hpp"
#include "image/pending.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::image {

using pipeline::PipelineOp;
using pipeline::PixelMode;
using raster::dynamic::DynamicVariant;
using raster::traits::primitive::f64_to_f32;
using raster::traits::primitive::saturate_cast;
namespace rb = raster::buffer;

namespace {

// Modes are read into a Result held by the caller rather than moved out of ZV_TRY:
// GCC 12 reports the moved string as maybe uninitialised.

using Bytes = std::vector<std::uint8_t>;

// Values outside the byte range stick at its ends: -5 gives 0 and 300 gives 255.
std::uint8_t clamp_byte(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255)); }
std::uint8_t clamp_byte(Int128 v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<std::uint8_t>(v); }

// A grey value from a number: NaN and 255 or more give 255, 0 or less give 0,
// otherwise truncated.
std::uint8_t grey_from(double g) {
    // NaN compares unequal to itself and would fail both range tests. The tests come before the
    // cast because converting a double outside the target's range is undefined; 254.9 passes them
    // and gives 254.
    if (g != g || g >= 255.0) return 255;
    if (g <= 0.0) return 0;
    return static_cast<std::uint8_t>(g);
}

void append_le32(Bytes& out, std::uint32_t v) {
    // Low byte first on any host: 0x01020304 is appended as 4, 3, 2, 1.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool single_band(PixelMode c) {
    return c == PixelMode::L || c == PixelMode::P || c == PixelMode::One || c == PixelMode::I || c == PixelMode::F;
}
bool two_band(PixelMode c) { return c == PixelMode::LA || c == PixelMode::PA; }
bool three_band(PixelMode c) { return c == PixelMode::RGB || c == PixelMode::YCbCr || c == PixelMode::HSV; }
bool four_band(PixelMode c) { return c == PixelMode::RGBA || c == PixelMode::CMYK; }

error::VekError unsupported_putdata_mode(std::string_view mode) {
    return error::value_error("unsupported putdata mode: " + std::string(mode));
}

// Callers depend on the returned code not being Other, for which pixel_mode_bytes gives 0.
Result<PixelMode> known_putdata_code(std::string_view mode) {
    const PixelMode code = pipeline::pixel_mode_from_name(mode);
    if (code == PixelMode::Other) return std::unexpected(unsupported_putdata_mode(mode));
    return code;
}

// Appends the bytes of one value. Each refusal is decided before anything is appended, so on an
// error the buffer still ends at the last whole value, which encode_run needs.
Status encode_value(Bytes& out, PixelMode code, const PutDataValue& value, double scale, double offset) {
    if (const auto* v = std::get_if<double>(&value.value)) {
        // Scale and offset apply to plain numbers only; packed colours and tuples below are stored
        // without them.
        const double g = offset + scale * *v;
        if (code == PixelMode::L || code == PixelMode::P || code == PixelMode::One) {
            out.push_back(grey_from(g));
        } else if (code == PixelMode::I) {
            // Values outside the signed 32-bit range take its nearest end instead of wrapping.
            append_le32(out, static_cast<std::uint32_t>(saturate_cast<std::int32_t>(g)));
        } else if (code == PixelMode::F) {
            append_le32(out, std::bit_cast<std::uint32_t>(f64_to_f32(g)));
        } else {
            return std::unexpected(error::type_error("color must be int or tuple"));
        }
        return {};
    }
    // From here on the value is a packed colour or a tuple, which only the modes of several bands
    // take.
    if (single_band(code)) return std::unexpected(error::type_error("sequence must be flattened"));
    if (const auto* h = std::get_if<std::int64_t>(&value.value)) {
        // Shifting as unsigned takes the bytes of a negative number from its two's complement
        // form.
        const auto b = [h](int i) { return static_cast<std::uint8_t>(static_cast<std::uint64_t>(*h) >> (8 * i)); };
        // The second band is taken from the top byte: 0x80000040 gives 64 and 128.
        if (two_band(code)) out.insert(out.end(), {b(0), b(3)});
        else if (three_band(code)) out.insert(out.end(), {b(0), b(1), b(2)});
        else out.insert(out.end(), {b(0), b(1), b(2), b(3)});
        return {};
    }
    const auto& t = std::get<std::vector<Int128>>(value.value);
    if (two_band(code)) {
        if (t.size() != 2) return std::unexpected(error::type_error("color must be int, or tuple of one or two elements"));
        out.insert(out.end(), {clamp_byte(t[0]), clamp_byte(t[1])});
        return {};
    }
    if (t.size() != 3 && t.size() != 4) {
        return std::unexpected(error::type_error("color must be int, or tuple of one, three or four elements"));
    }
    out.insert(out.end(), {clamp_byte(t[0]), clamp_byte(t[1]), clamp_byte(t[2])});
    // A missing fourth element becomes 255. In a three-band mode a fourth element is accepted and
    // dropped: (1, 2, 3, 4) stores 1, 2, 3.
    if (four_band(code)) out.push_back(t.size() == 4 ? clamp_byte(t[3]) : std::uint8_t{255});
    return {};
}

// The storage a mode code writes into in place, and the message of a mismatch.
struct Storage {
    DynamicVariant variant;
    const char* mismatch;
};
Storage storage_for(PixelMode c) {
    if (two_band(c)) return {DynamicVariant::ImageLumaA8, "putdata LA storage mismatch"};
    if (three_band(c)) return {DynamicVariant::ImageRgb8, "putdata RGB storage mismatch"};
    if (c == PixelMode::L || c == PixelMode::P || c == PixelMode::One) {
        return {DynamicVariant::ImageLuma8, "putdata L storage mismatch"};
    }
    return {DynamicVariant::ImageRgba8, "putdata RGBA storage mismatch"};
}

Status check_coordinates(const Image& im, std::uint32_t x, std::uint32_t y) {
    const auto [w, h] = ZV_TRY(im.size());
    // Both limits are exclusive, so an image without pixels refuses each coordinate.
    if (x >= w || y >= h) return std::unexpected(error::VekError(error::VekErrorKind::IndexError, "image index out of range"));
    return {};
}

// Records a pending image holds before a put into it in "I", "F" or 16-bit grey evaluates it and
// writes in place instead: appending and running a record takes the instructions a copy of some
// 64 KiB does, and an evaluation's own fixed cost what some 16 records do. So puts into pixels
// another image shares copy them once, after they have cost about as much in records, and go on
// in place.
constexpr std::uint64_t PUT_RECORD_BYTES = 64 * 1024;
// This floor keeps small images from being evaluated after only a few puts.
constexpr std::size_t FEWEST_PENDING_PUTS = 16;

}  // namespace

// Tells the scalar and 16-bit puts whether to append a record (true) or to write in place (false).
bool Image::put_appends(std::string_view mode) const {
    // A record where the image is pending, or its pixels are shared (an ImageDraw's image handed
    // out after a label composed into it), which a write at once would copy whole first.
    if (const PipelineData* d = pipeline()) {
        // A pinned list runs where it was pinned, which may refuse it: only a read says so.
        if (d->backend_lock != BACKEND_LOCK_NONE) return true;
        // A size that cannot be had counts as 0 x 0, which leaves the floor of 16 records as the
        // limit.
        const auto [w, h] = size().value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
        const std::uint64_t sample = mode.starts_with("I;16") ? 2 : 4;
        const std::uint64_t pages = std::uint64_t{w} * h * sample / PUT_RECORD_BYTES;
        // A 1000 x 1000 image in "I" has 4,000,000 / 65536 = 61 pages, so puts append while the
        // chain is shorter than 61. At 200 x 200 the two pages give way to the floor of 16.
        return d->ops.chain_length() < std::max<std::uint64_t>(FEWEST_PENDING_PUTS, pages);
    }
    const LoadedData* l = loaded();
    // An image that is neither pending nor loaded answers false and is loaded by the write in
    // place.
    return l != nullptr && !held_alone(l->pixels);
}

namespace {

// A put appended as a record keeps the image's source format, as a write in place does.
void push_put(Image& im, PipelineOp::PutPixel put) {
    // The format has to be read first, because the next line replaces the whole image state.
    const std::optional<ImageFormat> format = im.source_format();
    im = im.push_op(std::move(put));
    if (auto* p = std::get_if<PipelineData>(&im.data_mut())) p->source_format = format;
}

// The 16-bit storage of a concrete image, made exclusive for writing.
Result<std::span<std::uint16_t>> writable_luma16(Image& im, const char* not_loaded, const char* mismatch) {
    // Loading comes before the pointer is taken, since it can change what the image holds. The
    // span returned points into the image's own buffer and must not outlive a change of its state.
    ZV_TRY_VOID(im.load());
    auto* px = im.loaded_pixels_mut();
    if (px == nullptr) return std::unexpected(error::internal_error(not_loaded));
    auto* b = px->as_mut<rb::Luma16Buffer>();
    if (b == nullptr) return std::unexpected(error::internal_error(mismatch));
    return b->inner_pixels_mut();
}

Status push_putdata(Image& im, PixelMode code, std::shared_ptr<const Bytes> bytes) {
    im = im.push_op(PipelineOp::PutData{code, std::move(bytes)});
    return {};
}

}  // namespace

// These sizes must agree with what encode_value appends per value, because putdata_run_at
// multiplies a pixel position by them to find its byte offset.
std::uint32_t pixel_mode_bytes(PixelMode code) noexcept {
    if (code == PixelMode::Other) return 0;
    if (code == PixelMode::L || code == PixelMode::P || code == PixelMode::One) return 1;
    if (two_band(code)) return 2;
    if (three_band(code)) return 3;
    return 4;
}

namespace {

// The encoding of values up to the first that does not fit the mode, and that one's error
// (a value where all fit).
struct EncodedRun {
    Bytes bytes;
    Status stopped;
};

EncodedRun encode_run(PixelMode code, std::span<const PutDataValue> values, double scale, double offset) {
    EncodedRun out;
    out.bytes.reserve(values.size() * pixel_mode_bytes(code));
    for (const auto& v : values) {
        // The first failure ends the run and keeps what came before: in mode L the values 1, 2, a
        // tuple and 4 leave the bytes 1 and 2 with the tuple's error.
        out.stopped = encode_value(out.bytes, code, v, scale, offset);
        if (!out.stopped) break;
    }
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> putdata_bytes(PixelMode code, std::span<const PutDataValue> values, double scale,
                                                double offset) {
    if (code == PixelMode::Other) return std::unexpected(error::internal_error("putdata mode has no encoding"));
    EncodedRun run = encode_run(code, values, scale, offset);
    // Unlike encode_run, this gives all the bytes or none: one bad value discards the encoding of
    // those before it.
    if (!run.stopped) return std::unexpected(std::move(run.stopped).error());
    return std::move(run.bytes);
}

// ---- single pixels ----

Status Image::putpixel(std::uint32_t x, std::uint32_t y, std::uint8_t c0, std::uint8_t c1, std::uint8_t c2,
                       std::uint8_t c3) {
    ZV_TRY_VOID(check_coordinates(*this, x, y));
    // The a and b bands of LAB are stored offset by 128.
    if ((loaded() || pipeline()) && explicit_mode() == std::optional<std::string_view>("LAB")) {
        c1 = static_cast<std::uint8_t>(c1 - 128);
        c2 = static_cast<std::uint8_t>(c2 - 128);
    }
    // The first component goes into the lowest byte: (1, 2, 3, 255) packs to 0xFF030201.
    const auto pack = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return std::uint32_t{a} | std::uint32_t{b} << 8 | std::uint32_t{c} << 16 | std::uint32_t{d} << 24;
    };
    if (has_palette_mode()) {
        if (c3 != 255) {
            return std::unexpected(error::value_error("cannot add non-opaque RGBA color to RGB palette"));
        }
        // The colour is turned into a palette index here. If it needed a new entry, the result
        // also carries the grown palette, which must be attached to the record that uses the
        // index.
        auto resolved = ZV_TRY(resolve_palette_color_with_reserved(pack(c0, c1, c2, 0), {}));
        const std::uint8_t i = resolved.index;
        // The record is made on a separate image and assigned at the end, so an error on the way
        // leaves this image unchanged. The flag is true where the packed bytes hold an index and
        // not a colour.
        Image out = push_op(PipelineOp::PutPixel{true, x, y, pack(i, i, i, 255)});
        if (resolved.new_palette) {
            auto* p = std::get_if<PipelineData>(&out.data_mut());
            if (p == nullptr) return std::unexpected(error::internal_error("putpixel did not create an operation pipeline"));
            // A palette put in place of the old ends a file's transparency, as putpalette does.
            p->pending_palette = std::move(resolved.new_palette);
            p->pending_transparency = std::monostate{};
        }
        *this = std::move(out);
        return {};
    }
    *this = push_op(PipelineOp::PutPixel{false, x, y, pack(c0, c1, c2, c3)});
    return {};
}

// For modes beginning with P the value is used directly as the index, without a palette search.
// Other modes get it in the first three components with 255 as the fourth.
Status Image::putpixel_mode(std::uint32_t x, std::uint32_t y, std::uint8_t value, std::string_view mode) {
    if (!mode.starts_with("P")) return putpixel(x, y, value, value, value, 255);
    ZV_TRY_VOID(check_coordinates(*this, x, y));
    // The index fills the three low bytes under a full top byte: 5 becomes 0xFF050505.
    const std::uint32_t v = value;
    *this = push_op(PipelineOp::PutPixel{true, x, y, v | v << 8 | v << 16 | 0xff000000u});
    return {};
}

Status Image::putpixel_mode_scalar(std::uint32_t x, std::uint32_t y, std::string_view mode, double value) {
    // Other modes hold byte samples, so the number is saturated to 0..255 and takes the byte
    // route.
    if (!mode.starts_with("F") && !mode.starts_with("I")) {
        return putpixel_mode(x, y, saturate_cast<std::uint8_t>(value), mode);
    }
    ZV_TRY_VOID(check_coordinates(*this, x, y));
    if (put_appends(mode)) {
        // A record, as in every other mode, holding the sample's four bytes as putdata lays them
        // out (its RGBA storage): appending evaluates and copies nothing.
        const PixelMode code = ZV_TRY(known_putdata_code(mode));
        const PutDataValue sample{value};
        const Bytes bytes = ZV_TRY(putdata_bytes(code, std::span(&sample, 1), 1.0, 0.0));
        if (bytes.size() != 4) return std::unexpected(error::internal_error("putpixel sample is not four bytes"));
        std::uint32_t packed = 0;
        // Reassembling low byte first restores the sample's bits: 1.0 in "F" encodes as 0, 0, 128,
        // 63 and packs to 0x3F800000.
        for (std::size_t i = 0; i < 4; ++i) packed |= std::uint32_t{bytes[i]} << (8 * i);
        push_put(*this, PipelineOp::PutPixel{false, x, y, packed});
        return {};
    }
    const auto [w, h] = ZV_TRY(size());
    // The position counts pixels row by row: x = 3, y = 2 at width 10 is 23. Widening y first
    // keeps the product from wrapping at 32 bits.
    return putdata_value_at(std::uint64_t{y} * w + x, PutDataValue{value}, 1.0, 0.0);
}

Status Image::putpixel_l16(std::uint32_t x, std::uint32_t y, std::int64_t value) {
    ZV_TRY_VOID(check_coordinates(*this, x, y));
    // 70000 becomes 4464 and -1 becomes 65535. A putdata run saturates instead, so there 70000 is
    // stored as 65535.
    const auto sample = static_cast<std::uint16_t>(value);  // wraps: the low 16 bits
    if (put_appends("I;16")) {
        // A record holding the sample, as in every other mode: appending evaluates and copies
        // nothing.
        push_put(*this, PipelineOp::PutPixel{false, x, y, sample});
        return {};
    }
    const auto [w, h] = ZV_TRY(size());
    auto samples = ZV_TRY(writable_luma16(*this, "putpixel I;16 did not materialize writable storage",
                                          "putpixel I;16 storage mismatch"));
    const std::uint64_t at = std::uint64_t{y} * w + x;
    // The offset is checked against the storage itself before the write, in addition to the
    // coordinate check against the stated size.
    if (at >= samples.size()) return std::unexpected(error::internal_error("putpixel I;16 offset out of bounds"));
    samples[at] = sample;
    return {};
}

Status Image::putpixel_value(std::uint32_t x, std::uint32_t y, PutPixelValue value) {
    // The palette step runs first and may change both the value and the palette; the put then
    // works from its result.
    return putpixel_prepared(x, y, ZV_TRY(prepare_putpixel_palette(std::move(value), {})));
}

Status Image::putpixel_prepared(std::uint32_t x, std::uint32_t y, PreparedPut put) {
    if (!put.palette) return put_resolved(x, y, std::move(put.value));
    // The record and the palette it is labelled with come together: nothing changes before both
    // are made.
    Image out = *this;
    // All work is done on the copy, so a refused value returns here with this image untouched.
    ZV_TRY_VOID(out.put_resolved(x, y, std::move(put.value)));
    // The new palette is attached to pending state, so the put must have left the copy pending;
    // otherwise it is an error and the copy is dropped.
    auto* p = std::get_if<PipelineData>(&out.state_);
    if (p == nullptr) return std::unexpected(error::internal_error("putpixel did not create an operation pipeline"));
    p->pending_palette = std::move(put.palette->palette);
    p->pending_palette_alpha = std::move(put.palette->alpha);
    p->pending_transparency = std::move(put.palette->transparency);
    *this = std::move(out);
    return {};
}

// Chooses the write by mode and by the form of the value. Single integers, and integer tuples of
// one element, share write_int; longer tuples must match the band count.
Status Image::put_resolved(std::uint32_t x, std::uint32_t y, PutPixelValue value) {
    const auto mode_result = this->mode();
    if (!mode_result) return std::unexpected(mode_result.error());
    const std::string& mode = *mode_result;
    const bool one_letter = mode.size() == 1;

    const auto write_int = [&](std::int64_t v) -> Status {
        if (mode == "1" || mode == "L" || mode == "P") return putpixel_mode(x, y, clamp_byte(v), mode);
        if (mode == "F") return putpixel_mode_scalar(x, y, mode, static_cast<double>(v));
        if (mode == "I") {
            const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
            return putpixel_mode_scalar(x, y, mode, static_cast<double>(low));
        }
        if (detail::is_i16_mode(mode)) return putpixel_l16(x, y, v);
        const auto u = static_cast<std::uint64_t>(v);
        // A whole colour in one integer has its first band in the lowest byte: 0xFF0000FF puts
        // (255, 0, 0, 255).
        return putpixel(x, y, static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                        static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24));
    };

    switch (value.kind()) {
        case PutPixelValue::Kind::Int: return write_int(std::get<std::int64_t>(value.value));
        case PutPixelValue::Kind::Float:
            // Only mode F takes a floating-point value; the others refuse it instead of rounding.
            if (mode == "F") return putpixel_mode_scalar(x, y, mode, std::get<double>(value.value));
            return std::unexpected(error::type_error(one_letter ? "color must be int or single-element tuple"
                                                                : "color must be int or tuple"));
        case PutPixelValue::Kind::FloatTuple: {
            const auto& t = std::get<std::vector<double>>(value.value);
            if (t.size() == 1 && mode == "F") return putpixel_mode_scalar(x, y, mode, t[0]);
            return std::unexpected(error::type_error(one_letter
                                                         ? "color must be int or single-element tuple"
                                                         : "color must be int, or tuple of one, three or four elements"));
        }
        // The other kinds have returned by now, so what follows may read the value as an integer
        // tuple.
        case PutPixelValue::Kind::IntTuple: break;
    }
    const auto& t = std::get<std::vector<std::int64_t>>(value.value);
    if (t.size() == 1) return write_int(t[0]);
    const unsigned bands = zarvel_band_count(mode);
    const std::size_t n = t.size();
    // P and PA are named separately because they take a colour of three or four elements that
    // their own band count would not allow. An empty tuple matches none of the cases and is
    // refused.
    const bool accepted = ((mode == "P" || mode == "PA") && (n == 3 || n == 4)) || (bands == 2 && n == 2) ||
                          ((bands == 3 || bands == 4) && (n == 3 || n == 4));
    if (!accepted) {
        if (bands == 1) return std::unexpected(error::type_error("color must be int or single-element tuple"));
        if (bands == 2) return std::unexpected(error::type_error("color must be int, or tuple of one or two elements"));
        return std::unexpected(error::type_error("color must be int, or tuple of one, three or four elements"));
    }
    // The second element goes to the fourth component, the same place a packed two-band colour
    // keeps it, and the middle ones are zero.
    if (n == 2) return putpixel(x, y, clamp_byte(t[0]), 0, 0, clamp_byte(t[1]));
    return putpixel(x, y, clamp_byte(t[0]), clamp_byte(t[1]), clamp_byte(t[2]),
                    n == 4 ? clamp_byte(t[3]) : std::uint8_t{255});
}

// ---- runs of values ----

Status Image::putdata_value_at(std::uint64_t position, const PutDataValue& value, double scale, double offset) {
    return putdata_run_at(position, std::span(&value, 1), scale, offset);
}

Status Image::putdata_run_at(std::uint64_t first, std::span<const PutDataValue> values, double scale, double offset) {
    const auto [w, h] = ZV_TRY(size());
    // The first test guarantees that the subtraction cannot wrap. With 100 pixels and first 95, at
    // most five values fit. A start at the very end is refused even for an empty run, so
    // putdata_values handles empty 16-bit input before calling.
    if (first >= std::uint64_t{w} * h || values.size() > std::uint64_t{w} * h - first) {
        return std::unexpected(error::type_error("too many data entries"));
    }
    const auto mode_result = this->mode();
    if (!mode_result) return std::unexpected(mode_result.error());
    const std::string& mode = *mode_result;

    if (detail::is_i16_mode(mode)) {
        std::vector<std::uint16_t> samples;
        samples.reserve(values.size());
        // Holds the error of the first unusable value while the samples before it are still
        // written; it is returned after the copy.
        Status stopped;
        for (const PutDataValue& value : values) {
            const auto* v = std::get_if<double>(&value.value);
            if (v == nullptr) {
                stopped = std::unexpected(error::type_error("sequence must be flattened"));
                break;
            }
            samples.push_back(saturate_cast<std::uint16_t>(offset + scale * *v));
        }
        // With nothing to store, the image is not loaded or made writable.
        if (samples.empty()) return stopped;
        auto stored = ZV_TRY(writable_luma16(*this, "putdata I;16 did not materialize writable storage",
                                             "putdata I;16 storage mismatch"));
        // Comparing by subtraction, after the start is known to lie within the storage, avoids a
        // sum that could wrap.
        if (first > stored.size() || samples.size() > stored.size() - first) {
            return std::unexpected(error::internal_error("putdata I;16 offset out of bounds"));
        }
        std::copy(samples.begin(), samples.end(), stored.begin() + static_cast<std::ptrdiff_t>(first));
        return stopped;
    }

    const PixelMode code = ZV_TRY(known_putdata_code(mode));
    const EncodedRun run = encode_run(code, values, scale, offset);
    // No bytes means an empty run or a failure at the first value; either way the image stays as
    // it is.
    if (run.bytes.empty()) return run.stopped;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Pixel positions become byte offsets here: position 10 in RGB starts at byte 30. Both the
    // product and the end of the run are checked for overflow before they are used.
    if (__builtin_mul_overflow(first, std::uint64_t{pixel_mode_bytes(code)}, &start) ||
        __builtin_add_overflow(start, std::uint64_t{run.bytes.size()}, &end)) {
        return std::unexpected(error::dimension_error("putdata byte offset overflow"));
    }
    // Pending work has to be evaluated first, because the bytes are written straight into the
    // stored pixels.
    ZV_TRY_VOID(load());
    if (auto* px = loaded_pixels_mut()) {
        const Storage need = storage_for(code);
        // The offsets were computed from the mode's byte count, so they are only right for storage
        // with the same layout.
        if (px->variant() != need.variant) return std::unexpected(error::internal_error(need.mismatch));
        auto bytes = *px->as_bytes_mut();  // one of the 8-bit variants
        if (end > bytes.size()) return std::unexpected(error::internal_error("putdata storage offset out of bounds"));
        std::copy(run.bytes.begin(), run.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
        return run.stopped;
    }
    // Palette images keep one index byte per pixel, so the encoded P bytes can be copied in
    // directly.
    if (paletted() != nullptr && code == PixelMode::P) {
        const std::span<std::uint8_t> indices = paletted_indices_mut();
        if (end > indices.size()) {
            return std::unexpected(error::internal_error("putdata storage offset out of bounds"));
        }
        std::copy(run.bytes.begin(), run.bytes.end(), indices.begin() + static_cast<std::ptrdiff_t>(start));
        return run.stopped;
    }
    return std::unexpected(error::internal_error("putdata did not materialize writable storage"));
}

// Takes bytes already encoded in the mode's layout and copies them into the record, so the
// caller's buffer may go away afterwards. Their number is not compared with the image size here.
Status Image::putdata(std::span<const std::uint8_t> bytes) {
    const auto mode_result = this->mode();
    if (!mode_result) return std::unexpected(mode_result.error());
    const std::string& mode = *mode_result;
    const PixelMode code = ZV_TRY(known_putdata_code(mode));
    return push_putdata(*this, code, std::make_shared<const Bytes>(bytes.begin(), bytes.end()));
}

Status Image::putdata_values(std::span<const PutDataValue> values, double scale, double offset) {
    const auto [w, h] = ZV_TRY(size());
    // The count is checked before anything is encoded. Fewer values than pixels are accepted.
    if (values.size() > std::uint64_t{w} * h) return std::unexpected(error::type_error("too many data entries"));
    const auto mode_result = this->mode();
    if (!mode_result) return std::unexpected(mode_result.error());
    const std::string& mode = *mode_result;
    // In place; values before a failing one are written.
    if (detail::is_i16_mode(mode)) return values.empty() ? Status{} : putdata_run_at(0, values, scale, offset);
    const PixelMode code = ZV_TRY(known_putdata_code(mode));
    // A value that does not fit fails the whole call here, before a record is added, unlike the
    // 16-bit route above.
    Bytes encoded = ZV_TRY(putdata_bytes(code, values, scale, offset));
    return push_putdata(*this, code, std::make_shared<const Bytes>(std::move(encoded)));
}

// Tells a caller how to pass integers: false means one number per pixel, true a whole colour
// packed in each integer, with the number of bands beside it.
Result<std::pair<bool, unsigned>> Image::putdata_value_kind() const {
    const auto mode_result = this->mode();
    if (!mode_result) return std::unexpected(mode_result.error());
    const std::string& mode = *mode_result;
    if (mode == "1" || mode == "F" || mode == "I" || mode == "L" || mode == "P" || detail::is_i16_mode(mode)) {
        return std::pair<bool, unsigned>{false, 1};
    }
    const PixelMode code = ZV_TRY(known_putdata_code(mode));
    return std::pair<bool, unsigned>{true, pixel_mode_bytes(code)};
}

Status Image::putdata_input(const PutDataInput& input, double scale, double offset) {
    std::vector<PutDataValue> values;
    if (const auto* floats = std::get_if<std::vector<double>>(&input)) {
        values.reserve(floats->size());
        // Floats are passed as plain numbers in any mode; a mode with several bands then refuses
        // them when they are encoded.
        for (const double f : *floats) values.push_back(PutDataValue{f});
    } else {
        const auto& ints = std::get<std::vector<std::int64_t>>(input);
        // The mode decides how integers are read: 65793 is one number in "I" but the colour (1, 1,
        // 1) in RGB.
        const auto [packed, bands] = ZV_TRY(putdata_value_kind());
        (void)bands;
        values.reserve(ints.size());
        for (const std::int64_t i : ints) {
            if (packed) values.push_back(PutDataValue{i});
            else values.push_back(PutDataValue{static_cast<double>(i)});
        }
    }
    return putdata_values(values, scale, offset);
}

Result<bool> Image::putdata_shared_bytes_fast_path(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                   std::uint64_t count, double scale, double offset) {
    // False means that nothing was done and the caller has to take another route. Bytes can be
    // used as they stand only when scale and offset change nothing and the count covers them
    // exactly.
    if (bytes == nullptr || scale != 1.0 || offset != 0.0 || count != bytes->size()) return false;
    const auto mode_result = this->mode();
    if (!mode_result) return std::unexpected(mode_result.error());
    const std::string& mode = *mode_result;
    if (mode != "1" && mode != "L" && mode != "P") return false;
    const auto [w, h] = ZV_TRY(size());
    if (count > std::uint64_t{w} * h) return std::unexpected(error::type_error("too many data entries"));
    // The record shares the caller's vector instead of copying it, so its contents must not change
    // while the record may still be read.
    ZV_TRY_VOID(push_putdata(*this, pipeline::pixel_mode_from_name(mode), std::move(bytes)));
    return true;
}

Result<bool> Image::putdata_bytes_fast_path(std::span<const std::uint8_t> bytes, std::uint64_t count, double scale,
                                            double offset) {
    const auto mode_result = this->mode();
    if (!mode_result) return std::unexpected(mode_result.error());
    const std::string& mode = *mode_result;
    if (mode == "1" || mode == "L" || mode == "P") {
        if (count == bytes.size() && scale == 1.0 && offset == 0.0) {
            ZV_TRY_VOID(putdata(bytes));
            return true;
        }
        // Checked before the values are formed, so a huge count allocates nothing.
        const auto [w, h] = ZV_TRY(size());
        if (count > std::uint64_t{w} * h) return std::unexpected(error::type_error("too many data entries"));
        // Positions beyond the given bytes count as 0 and are still scaled and offset: three bytes
        // with count 5 and offset 10 leave the last two samples at 10. Bytes beyond the count are
        // ignored.
        std::vector<PutDataValue> values(static_cast<std::size_t>(count), PutDataValue{0.0});
        const std::size_t n = std::min<std::size_t>(values.size(), bytes.size());
        for (std::size_t i = 0; i < n; ++i) values[i].value = static_cast<double>(bytes[i]);
        ZV_TRY_VOID(putdata_values(values, scale, offset));
        return true;
    }
    if (!detail::is_i16_mode(mode)) return false;

    const auto [w, h] = ZV_TRY(size());
    // For the 16-bit modes the limit is the number of bytes given; the count argument is not used
    // on this route.
    if (bytes.size() > std::uint64_t{w} * h) return std::unexpected(error::type_error("too many data entries"));
    if (w == 0 || h == 0) return true;  // an empty image takes no data and stays as it is
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(w, h, 2));
    Bytes raw = dims.alloc_buffer();  // 2 x width x height, counted
    const bool mapped = scale != 1.0 || offset != 0.0;
    // Row r receives its width bytes at the start of its 2 x width bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // At width 4, byte 5 is column 1 of row 1 and goes to 1 + 8 = 9.
        const std::size_t at = i % w + 2 * std::size_t{w} * (i / w);
        raw[at] = mapped ? grey_from(offset + scale * bytes[i]) : bytes[i];
    }
    auto samples = ZV_TRY(writable_luma16(*this, "putdata I;16 did not materialize writable storage",
                                          "putdata I;16 storage mismatch"));
    const bool big = mode == "I;16B";
    const std::size_t n = std::min(samples.size(), raw.size() / 2);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t a = raw[2 * i];
        const std::uint8_t b = raw[2 * i + 1];
        // Two neighbouring bytes make one sample, so the bytes 1 and 2 give 258 in "I;16B" and 513
        // otherwise. At width 4 the first four bytes thus fill the first two samples of the row.
        samples[i] = big ? static_cast<std::uint16_t>(a << 8 | b) : static_cast<std::uint16_t>(b << 8 | a);
    }
    // Samples past the end of the buffer are cleared, so no earlier pixel values remain.
    for (std::size_t i = n; i < samples.size(); ++i) samples[i] = 0;
    return true;
}

}  // namespace zarvel::image
