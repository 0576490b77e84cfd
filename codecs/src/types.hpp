#pragma once
// Value types the codecs and the image model exchange. All are plain owned values.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/error.hpp"
#include "types/format.hpp"

namespace tarnwick::types {

using Bytes = std::vector<std::uint8_t>;

enum class ImageMode : std::uint8_t {
    L1 = 0, P8 = 1, L8 = 2, La8 = 3, Rgb8 = 4, Rgba8 = 5, Cmyk8 = 6, L16 = 7,
    La16 = 8, Rgb16 = 9, Rgba16 = 10, Rgb32F = 11, Rgba32F = 12, F32 = 13, I32 = 14,
};
[[nodiscard]] std::string_view debug_name(ImageMode m) noexcept;
// Bytes per pixel; 0 for L1, whose rows are packed bits.
[[nodiscard]] std::uint8_t bytes_per_pixel(ImageMode m) noexcept;

namespace color_type {
enum class ColorType : std::uint8_t {
    L8 = 0, La8 = 1, Rgb8 = 2, Rgba8 = 3, Cmyk8 = 4, L16 = 5, La16 = 6, Rgb16 = 7, Rgba16 = 8,
    Rgb32F = 9, Rgba32F = 10, L32F = 11, L32I = 12,
};
[[nodiscard]] std::string_view debug_name(ColorType c) noexcept;
}  // namespace color_type
using color_type::ColorType;

// The colour type a mode's pixels must be tagged with.
[[nodiscard]] ColorType required_color_type(ImageMode m) noexcept;

struct ImagePalette {
    Bytes rgb;    // 3 bytes per entry, 1 to 256 entries
    Bytes alpha;  // alpha of the first entries; the rest are opaque

    [[nodiscard]] static std::expected<ImagePalette, error::ImageError> new_(Bytes rgb, Bytes alpha);
    [[nodiscard]] static std::expected<void, error::ImageError> validate(std::size_t rgb_len, std::size_t alpha_len);
    [[nodiscard]] std::size_t entries() const noexcept { return rgb.size() / 3; }
    bool operator==(const ImagePalette&) const = default;
};

struct SourceColor {
    std::optional<std::pair<Bytes, Bytes>> icc_profile;  // name, then method byte and compressed profile
    std::optional<std::uint32_t> gamma;
    std::optional<std::array<std::uint32_t, 8>> chromaticities;
    std::optional<std::uint8_t> srgb_intent;
    bool operator==(const SourceColor&) const = default;
};

enum class ByteOrder : std::uint8_t { LittleEndian = 0, BigEndian = 1 };
enum class TransparencyKind : std::uint8_t { UnassociatedAlpha = 0, AssociatedAlpha = 1, TransparentIndex = 2 };

struct SourceDescriptor {
    std::optional<ByteOrder> byte_order;
    std::optional<TransparencyKind> transparency_kind;
    bool operator==(const SourceDescriptor&) const = default;
};

struct OpaqueBlock {
    Bytes key;
    Bytes data;
    bool safe_to_copy = false;
    bool operator==(const OpaqueBlock&) const = default;
};

struct MetadataBlock {
    Bytes name;
    Bytes payload;
    bool operator==(const MetadataBlock&) const = default;
};

struct CursorHotspot {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const CursorHotspot&) const = default;
};

struct ImageInfo {
    std::optional<ImagePalette> palette;
    SourceDescriptor source;
    std::optional<SourceColor> source_color;
    std::optional<std::uint32_t> frame_count;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<CursorHotspot> cursor_hotspot;
    bool animated = false;
    bool complete = false;
    ImageFormat format = ImageFormat::Png;
    ImageMode mode = ImageMode::L8;
    std::uint8_t bits = 8;
};

struct DecodedImage {
    Bytes pixels;
    // Pixels lent by the caller for one encode, read instead of `pixels` while set; the lender
    // keeps them alive until the encode returns. Encoders read pixels only through pixel_bytes().
    std::optional<std::span<const std::uint8_t>> borrowed;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ImageMode mode = ImageMode::L8;
    ColorType color_type = ColorType::L8;
    std::optional<ImagePalette> palette;
    std::vector<OpaqueBlock> opaque_blocks;
    std::vector<MetadataBlock> metadata;
    SourceDescriptor source;
    std::optional<SourceColor> source_color;
    std::optional<CursorHotspot> cursor_hotspot;

    [[nodiscard]] std::span<const std::uint8_t> pixel_bytes() const noexcept {
        return borrowed ? *borrowed : std::span<const std::uint8_t>(pixels);
    }
    // The pixels as an owned, writable vector: a borrowed view is copied in first.
    [[nodiscard]] Bytes& owned_pixels();

    [[nodiscard]] std::expected<void, error::ImageError> validate() const;
    // The pixel byte length width x height needs in this mode; absent when it overflows 64 bits.
    [[nodiscard]] std::optional<std::uint64_t> required_len() const noexcept;

    [[nodiscard]] DecodedImage with_palette(std::optional<ImagePalette> p) &&;
    [[nodiscard]] DecodedImage with_opaque_blocks(std::vector<OpaqueBlock> b) &&;
    [[nodiscard]] DecodedImage with_metadata(std::vector<MetadataBlock> m) &&;
    [[nodiscard]] DecodedImage with_source_color(std::optional<SourceColor> c) &&;
};

struct DecodedFrame {
    DecodedImage image;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t duration_num = 0;
    std::uint64_t duration_den = 1;
    std::uint8_t disposal = 0;
    std::uint8_t stored_disposal = 0;
    std::uint8_t blend = 0;
    bool interlaced = false;
    bool default_image = false;
    bool rendered = false;
};

// A background colour given as red, green, blue and alpha.
struct BackgroundColor {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const BackgroundColor&) const = default;
};
// Absent, a palette index, or a colour.
using SequenceBackground = std::variant<std::monostate, std::uint8_t, BackgroundColor>;

struct DecodedSequence {
    std::vector<DecodedFrame> frames;
    std::vector<OpaqueBlock> opaque_blocks;
    std::vector<MetadataBlock> metadata;
    std::optional<SourceColor> source_color;
    std::uint32_t loop_mode = 0;
    std::uint32_t loop_count = 0;
    std::uint32_t canvas_width = 0;
    std::uint32_t canvas_height = 0;
    // The GIF logical screen's background, read only by the GIF encoder; from_image leaves it absent.
    SequenceBackground background;

    [[nodiscard]] static DecodedSequence from_image(const DecodedImage& image);
    [[nodiscard]] std::expected<void, error::ImageError> validate() const;
};

enum class DiagnosticKind : std::uint8_t { Tolerated = 0, DroppedCompressedChunk = 1, TrailingInput = 2 };

struct DecodeDiagnostic {
    std::optional<std::uint64_t> offset;
    std::string_view name;  // static text
    std::uint8_t kind = 0;
    std::optional<CodecStage> stage;
    ImageFormat format = ImageFormat::Png;
    bool operator==(const DecodeDiagnostic&) const = default;
};

}  // namespace tarnwick::types
