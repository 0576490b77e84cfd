// Bit packing of "1" images: eight pixels to a byte, the leftmost in the most significant bit, each
// row starting on a byte boundary.

#include "image/bytes.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "checked_dims.hpp"
#include "codecs/huge_pages.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "image/bands.hpp"
#include "image/pending.hpp"

namespace zarvel::image {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace rb = raster::buffer;

namespace {

// Byte b of a "1" row as eight samples, most significant bit first.
constexpr std::array<std::array<std::uint8_t, 8>, 256> UNPACK_TABLE = [] {
    std::array<std::array<std::uint8_t, 8>, 256> t{};
    for (std::size_t b = 0; b < 256; ++b) {
        // Sample k reads bit 7 - k. For b = 0xA0 (1010 0000), k = 0 and k = 2 give 255 and the
        // other six give 0.
        for (std::size_t k = 0; k < 8; ++k) t[b][k] = (b >> (7 - k)) & 1u ? 255 : 0;
    }
    return t;
}();

// How the raw bytes of a mode are measured and which storage takes them. frombytes_impl consults
// `variant` only for the byte modes left at its end; "1", "P" and the 16-bit modes branch off
// earlier.
struct RawModeLayout {
    std::string_view mode;
    std::uint8_t bytes_per_pixel;  // of the input; "1" is packed
    DynamicVariant variant;
};

constexpr std::array<RawModeLayout, 19> RAW_MODES{{
    {"1", 1, DynamicVariant::ImageLuma8},     {"L", 1, DynamicVariant::ImageLuma8},
    {"P", 1, DynamicVariant::ImageLuma8},     {"LA", 2, DynamicVariant::ImageLumaA8},
    {"La", 2, DynamicVariant::ImageLumaA8},   {"PA", 2, DynamicVariant::ImageLumaA8},
    {"RGB", 3, DynamicVariant::ImageRgb8},    {"LAB", 3, DynamicVariant::ImageRgb8},
    {"HSV", 3, DynamicVariant::ImageRgb8},    {"YCbCr", 3, DynamicVariant::ImageRgb8},
    {"RGBA", 4, DynamicVariant::ImageRgba8},  {"RGBa", 4, DynamicVariant::ImageRgba8},
    {"RGBX", 4, DynamicVariant::ImageRgba8},  {"CMYK", 4, DynamicVariant::ImageRgba8},
    {"I", 4, DynamicVariant::ImageRgba8},     {"F", 4, DynamicVariant::ImageRgba8},
    {"I;16", 2, DynamicVariant::ImageLuma16}, {"I;16L", 2, DynamicVariant::ImageLuma16},
    {"I;16B", 2, DynamicVariant::ImageLuma16},
}};

// The renaming touches only this function's own view, so the caller still holds "I;16N" and can
// keep that as the image's label. Null means an unrecognised mode.
const RawModeLayout* raw_mode_layout(std::string_view mode) {
    // "I;16N" is stored as "I;16": little-endian on every platform we build for.
    if (mode == "I;16N") mode = "I;16";
    for (const auto& m : RAW_MODES) {
        if (m.mode == mode) return &m;
    }
    return nullptr;
}

// Modes whose name is the storage's own default keep no explicit name.
std::optional<std::string> kept_name(std::string_view mode) {
    // Storage alone cannot tell "CMYK", "I" or "F" from "RGBA", as all four lie in RGBA bytes, so
    // every other mode must carry its name along.
    if (mode == "L" || mode == "LA" || mode == "RGB" || mode == "RGBA") return std::nullopt;
    return std::string(mode);
}

// Takes one index byte per pixel and does not check the count, so callers must pass width x height
// bytes. The plane cell is new, so it is not shared with another image, and no palette is set
// here.
Image paletted_from(std::vector<std::uint8_t> indices, std::uint32_t width, std::uint32_t height) {
    PalettedData d;
    d.indices = shared_indices(std::move(indices));
    d.width = width;
    d.height = height;
    d.index_image = std::make_shared<DynamicCell>();
    return Image(std::move(d));
}

// B::Subpixel lets one template serve the 8-bit and 16-bit buffers. An absent `name` leaves the
// mode to the storage's default.
template <class B>
Result<Image> loaded_from(std::uint32_t w, std::uint32_t h, std::vector<typename B::Subpixel> samples,
                          std::optional<std::string> name) {
    auto buffer = B::from_raw(w, h, std::move(samples));
    // The length and the size guard were checked before, so this cannot miss.
    if (!buffer) return std::unexpected(error::internal_error("frombytes buffer shape mismatch"));
    return Image::from_dynamic(DynamicImage(std::move(*buffer)), std::move(name));
}

// Checks run from mode to empty size, data length and size limit, and only then is pixel storage
// allocated. `owned` is null or the very vector that `data` views, which allows its buffer to be
// taken instead of copied.
Result<Image> frombytes_impl(std::string_view mode, std::uint32_t width, std::uint32_t height,
                             std::span<const std::uint8_t> data, std::vector<std::uint8_t>* owned) {
    const RawModeLayout* layout = raw_mode_layout(mode);
    if (layout == nullptr) return std::unexpected(error::value_error("unrecognized image mode"));

    // Returns before the length check, so whatever data comes with an empty image is ignored. "P"
    // and the 16-bit modes are built separately to get their own kind of storage.
    if (width == 0 || height == 0) {
        if (mode == "P") return paletted_from({}, width, height);
        if (detail::is_i16_mode(mode)) return loaded_from<rb::Luma16Buffer>(width, height, {}, std::string(mode));
        return Image::new_(width, height, mode, 0);
    }

    std::uint64_t needed = 0;
    // Packed rows round up to whole bytes: 9 x 2 needs 2 x ((9 + 7) / 8) = 4 bytes. In the other
    // branch width x height always fits 64 bits, so only the multiplication by the pixel size
    // needs the overflow check.
    if (mode == "1") {
        needed = std::uint64_t{height} * ((std::uint64_t{width} + 7) / 8);  // below 2^61
    } else if (__builtin_mul_overflow(std::uint64_t{width} * height, std::uint64_t{layout->bytes_per_pixel},
                                      &needed)) {
        return std::unexpected(error::dimension_error("image buffer size overflow"));
    }
    if (data.size() < needed) return std::unexpected(error::value_error("not enough image data"));
    // For "1" the limit is applied to the unpacked plane of one byte per pixel, which is up to
    // eight times the size of the packed input.
    ZV_TRY_VOID(checked_dims::CheckedDims::new_(width, height, mode == "1" ? 1 : layout->bytes_per_pixel));
    const auto n = static_cast<std::size_t>(needed);  // at most 4 x MAX_PIXELS
    // Extra input is allowed and cut off here, so the steps below see exactly the bytes the image
    // needs.
    data = data.first(n);

    if (mode == "1") {
        const std::size_t pixels = std::size_t{width} * height;
        std::vector<std::uint8_t> plane(pixels);
        compute::record_pipeline_allocation(pixels);
        unpack_mode1_rows(data, width, plane);
        return loaded_from<rb::Luma8Buffer>(width, height, std::move(plane), std::string("1"));
    }
    if (detail::is_i16_mode(mode)) {
        const bool big = mode == "I;16B";
        std::vector<std::uint16_t> samples(n / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::uint8_t a = data[2 * i];
            const std::uint8_t b = data[2 * i + 1];
            // Bytes 0x12 0x34 become 0x1234 for "I;16B" and 0x3412 otherwise. Samples are then
            // ordinary numbers in memory, and the kept mode name is what tells tobytes_formatted
            // to swap them back.
            samples[i] = big ? static_cast<std::uint16_t>(a << 8 | b) : static_cast<std::uint16_t>(b << 8 | a);
        }
        return loaded_from<rb::Luma16Buffer>(width, height, std::move(samples), std::string(mode));
    }

    // Owned data of exactly the needed length becomes the storage; otherwise copy.
    // A copy goes on huge pages as operations' results do: every later pass over it faults and
    // misses the TLB less.
    std::vector<std::uint8_t> bytes;
    // The size is tested on the vector itself, since `data` was already cut to n; a vector with
    // surplus bytes would not fit the buffer's shape. `data` is not read after the move.
    if (owned != nullptr && owned->size() == n) {
        bytes = std::move(*owned);
    } else {
        // The new bytes are uninitialised, so the copy below has to fill all n of them.
        bytes = tarnwick::codecs::memory::huge_uninitialized_bytes(n);
        std::memcpy(bytes.data(), data.data(), n);
    }
    // Must come before the switch: the table gives "P" the Luma8 variant, which would turn the
    // indices into grey levels.
    if (mode == "P") return paletted_from(std::move(bytes), width, height);
    switch (layout->variant) {
        case DynamicVariant::ImageLuma8: return loaded_from<rb::Luma8Buffer>(width, height, std::move(bytes), kept_name(mode));
        case DynamicVariant::ImageLumaA8: return loaded_from<rb::LumaA8Buffer>(width, height, std::move(bytes), kept_name(mode));
        case DynamicVariant::ImageRgb8: return loaded_from<rb::Rgb8Buffer>(width, height, std::move(bytes), kept_name(mode));
        // Takes the RGBA rows, "I", "F" and "CMYK" among them; a table row with a new variant
        // needs a case of its own or it lands here.
        default: return loaded_from<rb::Rgba8Buffer>(width, height, std::move(bytes), kept_name(mode));
    }
}

// Byte `channel` of every pixel of interleaved samples with `stride` bytes per pixel.
std::vector<std::uint8_t> gather(std::span<const std::uint8_t> bytes, std::size_t stride, std::size_t channel) {
    // `channel` must be below `stride`. With stride 3 and channel 1, six bytes give two results,
    // bytes 1 and 4; a trailing partial pixel is dropped.
    std::vector<std::uint8_t> out(bytes.size() / stride);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i * stride + channel];
    return out;
}

}  // namespace

std::vector<std::uint8_t> pack_mode1_rows(std::span<const std::uint8_t> samples, std::size_t width,
                                          std::size_t height) {
    // Also keeps the division by `width` below from dividing by zero.
    if (width == 0 || height == 0) return {};
    const std::size_t row_bytes = (width + 7) / 8;
    std::vector<std::uint8_t> out(height * row_bytes);
    // Counts only complete rows: 10 samples at width 4 give 2 rows even when `height` is 3, and
    // the third stays zero from the vector's initialisation.
    const std::size_t rows = std::min(height, samples.size() / width);
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* src = samples.data() + y * width;
        std::uint8_t* dst = out.data() + y * row_bytes;
        std::size_t x = 0;
        for (; x + 8 <= width; x += 8) {
            std::uint8_t b = 0;
            // Each step shifts the earlier pixels up, so the first ends in the top bit: samples
            // 255, 0, 0, 0, 0, 0, 0, 1 give 0x81.
            for (std::size_t k = 0; k < 8; ++k) b = static_cast<std::uint8_t>(b << 1 | (src[x + k] != 0));
            dst[x / 8] = b;
        }
        if (x < width) {
            std::uint8_t b = 0;
            // The last partial byte is filled from the top, which leaves its padding bits zero. At
            // width 10, pixels 8 and 9 go to bits 7 and 6.
            for (std::size_t k = 0; x + k < width; ++k) b |= static_cast<std::uint8_t>((src[x + k] != 0) << (7 - k));
            dst[x / 8] = b;
        }
    }
    return out;
}

void unpack_mode1_rows(std::span<const std::uint8_t> packed, std::size_t width, std::span<std::uint8_t> out) {
    // A zero width would make both divisors below zero.
    if (width == 0) return;
    const std::size_t row_bytes = (width + 7) / 8;
    const std::size_t rows = std::min(packed.size() / row_bytes, out.size() / width);
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* src = packed.data() + y * row_bytes;
        std::uint8_t* dst = out.data() + y * width;
        std::size_t x = 0;
        for (; x + 8 <= width; x += 8) std::memcpy(dst + x, UNPACK_TABLE[src[x / 8]].data(), 8);
        // Copies only the pixels the row still has: at width 10, two of the table's eight samples.
        // Copying all eight would run into the next row, or past the end of `out` on the last one.
        if (x < width) std::memcpy(dst + x, UNPACK_TABLE[src[x / 8]].data(), width - x);
    }
}

Result<std::vector<std::uint8_t>> Image::tobytes() const {
    const std::string mode = ZV_TRY(this->mode());
    return tobytes_formatted(mode);
}

// Only "1" and "I;16B" change the output; any other `rawmode` gets the storage bytes as they lie,
// with no conversion and no error. A palette image returns its indices whatever `rawmode` says.
Result<std::vector<std::uint8_t>> Image::tobytes_formatted(std::string_view rawmode) const {
    if (const auto* p = paletted()) return *p->indices;
    const SharedDynamic px = ZV_TRY(materialized_shared());
    if (rawmode == "1") {
        // Packing needs one-byte samples; with other storage, "1" falls through to the plain
        // bytes.
        if (const auto* plane = px->as<rb::Luma8Buffer>()) {
            return pack_mode1_rows(plane->samples(), plane->width(), plane->height());
        }
    }
    const auto bytes = px->as_bytes();
    if (rawmode == "I;16B") {
        // Clearing the lowest bit rounds the size down to even, so bytes[i + 1] stays in range.
        // The loop then swaps each pair: 0x1234, stored as 34 12, leaves as 12 34.
        std::vector<std::uint8_t> out(bytes.size() & ~std::size_t{1});
        for (std::size_t i = 0; i < out.size(); i += 2) {
            out[i] = bytes[i + 1];
            out[i + 1] = bytes[i];
        }
        return out;
    }
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Result<std::vector<std::uint8_t>> Image::tobytes_unpacked() const {
    const std::string mode = ZV_TRY(this->mode());
    // Differs from tobytes only for "1", which comes out as one byte per pixel instead of packed
    // bits.
    if (mode == "1") {
        const SharedDynamic px = ZV_TRY(materialized_shared());
        return px->to_luma8().into_raw();
    }
    return tobytes_formatted(mode);
}

Result<Image> Image::frombytes_with_data(std::string_view mode, std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> data) {
    return frombytes_impl(mode, width, height, data, nullptr);
}

Result<Image> Image::frombytes_with_data(std::string_view mode, std::uint32_t width, std::uint32_t height,
                                         std::vector<std::uint8_t>&& data) {
    // The vector is passed both as the view and as the owner. It is emptied only if its buffer is
    // taken, so a surplus length, or a mode that must be unpacked or paired, leaves the caller's
    // vector intact.
    return frombytes_impl(mode, width, height, data, &data);
}

Result<std::vector<std::uint8_t>> Image::getdata(std::optional<std::int32_t> band) const {
    const SharedDynamic px = ZV_TRY(materialized_shared());
    const std::string mode = mode_from_materialized(px->variant());
    const DynamicVariant v = px->variant();
    if (band) {
        if (*band < 0 || static_cast<unsigned>(*band) >= zarvel_band_count(mode)) {
            return std::unexpected(error::value_error("band index out of range"));
        }
        const auto b = static_cast<std::size_t>(*band);  // below 4
        if (mode == "LAB") {
            auto out = gather(px->to_rgb8().samples(), 3, b);
            if (b != 0) {
                // Bands 1 and 2 are shifted by 128 modulo 256, so a stored 128 reads as 0 and 100
                // as 228; band 0 is returned unshifted.
                for (auto& s : out) s = static_cast<std::uint8_t>(s - 128);
            }
            return out;
        }
        // True where the band is already a byte of its own in 8-bit storage and can be gathered
        // directly; otherwise the pixels go through an RGBA conversion first.
        const bool stored = (v == DynamicVariant::ImageLuma8 && b == 0) ||
                            (v == DynamicVariant::ImageLumaA8 && b < 2) ||
                            (v == DynamicVariant::ImageRgb8 && b < 3) || v == DynamicVariant::ImageRgba8;
        if (stored) return gather(px->as_bytes(), px->channels(), b);
        return gather(px->to_rgba8().samples(), 4, b);
    }
    if (mode == "LAB") {
        auto out = px->to_rgb8().into_raw();
        // The same shift as for a single band, done in place on bytes 1 and 2 of each complete
        // triple.
        for (std::size_t i = 0; i + 2 < out.size(); i += 3) {
            out[i + 1] = static_cast<std::uint8_t>(out[i + 1] - 128);
            out[i + 2] = static_cast<std::uint8_t>(out[i + 2] - 128);
        }
        return out;
    }
    // Samples always come back as 8 bits each, so 16-bit and float storage is converted down while
    // grey, alpha and colour layouts keep their channel count.
    switch (v) {
        case DynamicVariant::ImageLuma8:
        case DynamicVariant::ImageLuma16: return px->to_luma8().into_raw();
        case DynamicVariant::ImageLumaA8:
        case DynamicVariant::ImageLumaA16: return px->to_luma_alpha8().into_raw();
        case DynamicVariant::ImageRgba8:
        case DynamicVariant::ImageRgba16:
        case DynamicVariant::ImageRgba32F: return px->to_rgba8().into_raw();
        case DynamicVariant::ImageRgb8:
        case DynamicVariant::ImageRgb16:
        case DynamicVariant::ImageRgb32F: return px->to_rgb8().into_raw();
    }
    // Reached only if `v` holds a value outside the cases above.
    return std::unexpected(error::internal_error("unknown pixel layout"));
}

}  // namespace zarvel::image
