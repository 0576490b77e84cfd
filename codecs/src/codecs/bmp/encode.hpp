#pragma once
// BMP encoder: one decoded image as an uncompressed bitmap with a 40-byte
// information header, rows bottom-up, each padded to a multiple of 4 bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/png/encode.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::bmp::encode {

using png::encode::EncodedOutputLimit;

inline constexpr std::string_view CONTAINER_LIMITS_MESSAGE =
    "BMP dimensions or file size exceed the container limits";

// Bits per pixel and palette of the modes BMP can hold.
struct BmpLayout {
    std::uint16_t bits_per_pixel = 0;
    std::uint32_t palette_entries = 0;

    // Absent for modes BMP cannot hold.
    [[nodiscard]] static std::optional<BmpLayout> for_image(const types::DecodedImage& image) noexcept;
};

// How one source pixel becomes file bytes.
enum class PixelWriter : std::uint8_t { Copy, BgrFromRgb, BgraFromRgba };

[[nodiscard]] Result<std::vector<std::uint8_t>> encode(const types::DecodedImage& image);
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_with_token(const types::DecodedImage& image,
                                                                  const error::WorkToken* token);

// Appends one BMP file to out and returns the bytes appended; on error the
// bytes already appended stay.
[[nodiscard]] Result<std::uint64_t> write_encoded(const types::DecodedImage& image, const error::WorkToken* token,
                                                  std::optional<EncodedOutputLimit> limit,
                                                  std::vector<std::uint8_t>& out);

// One checkpoint, then append and count.
[[nodiscard]] Status emit(std::span<const std::uint8_t> bytes, const error::WorkToken* token,
                          std::vector<std::uint8_t>& out, std::uint64_t& count);

// Rows of an 8-, 24- or 32-bit image, last image row first.
[[nodiscard]] Status write_rows(std::span<const std::uint8_t> pixels, std::uint64_t width, std::uint64_t height,
                                std::size_t bytes_per_pixel, std::uint64_t stride, PixelWriter writer,
                                const error::WorkToken* token, std::vector<std::uint8_t>& out, std::uint64_t& count);

// Rows of an L1 image, copied packed as the image stores them.
[[nodiscard]] Status write_1bit_rows(std::span<const std::uint8_t> pixels, std::uint64_t width, std::uint64_t height,
                                     std::uint64_t stride, const error::WorkToken* token,
                                     std::vector<std::uint8_t>& out, std::uint64_t& count);

}  // namespace tarnwick::codecs::bmp::encode
