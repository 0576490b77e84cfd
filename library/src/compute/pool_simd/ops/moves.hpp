#pragma once
// The SIMD back end's pixel moves: the kernels other adapters share (rotation calls
// `native_transpose` for right angles, padding `native_fill_row`) and the adapters
// registered for the moves, crops, expansion, offsets and the spread effect.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "compute/pool_simd/ops/layouts.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

struct TransposeResult {
    raster::dynamic::DynamicImage image;
    std::uint64_t vector_blocks = 0;
    std::uint64_t scalar_tail = 0;
};
// The image under a Transpose method (0 to 6), with the counts the adapter records; it
// records its allocations itself. nullopt for layouts other than the copy layouts and
// the "I;16" family, short buffers and more than MAX_PIXELS pixels.
[[nodiscard]] std::optional<TransposeResult> native_transpose(const raster::dynamic::DynamicImage& image, OptMode mode,
                                                              std::uint8_t method);
// The same move alone: no counts, no allocation records.
[[nodiscard]] std::optional<raster::dynamic::DynamicImage> native_transpose_pixels(
    const raster::dynamic::DynamicImage& image, OptMode mode, std::uint8_t method);
// dst = the `width` pixels of p (1 to 4) bytes of src in reverse order; (vector blocks,
// scalar tail in pixels), or nullopt when a row is not width x p bytes.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> mirror_native_row(std::span<const std::uint8_t> src,
                                                                                       std::span<std::uint8_t> dst,
                                                                                       std::size_t width,
                                                                                       std::size_t p) noexcept;
// The first n bytes of `row` as the fill pixel of c bytes repeated: c = 1 (b0), 2 (b0, b3),
// 3 (b0, b1, b2), 4 (b0 to b3), b0 the fill's lowest byte. (ceil(n / 16), n mod 16).
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> native_fill_row(std::span<std::uint8_t> row,
                                                                                     std::size_t n, std::uint32_t fill,
                                                                                     std::size_t c) noexcept;
// The box of a copy layout as a new image, labelled "native-copy"; nullopt when the box
// leaves the image, or is empty without `allow_empty`.
[[nodiscard]] Result<std::optional<raster::dynamic::DynamicImage>> native_crop_bytes(
    const raster::dynamic::DynamicImage& image, std::uint32_t left, std::uint32_t upper, std::uint32_t right,
    std::uint32_t lower, OptMode mode, bool allow_empty);

struct ExpandContract {
    std::uint8_t channels;
    std::uint32_t width, height;
};
// The layout and output size of an expansion by `border` on every side: the copy layouts
// without "I" and "F", a border in [0, 2^31), sides within 32 bits, a non-empty output of
// at most MAX_PIXELS, and exactly w x h x c source bytes.
[[nodiscard]] std::optional<ExpandContract> native_expand_contract_for_image(const raster::dynamic::DynamicImage& image,
                                                                             std::int64_t border, OptMode mode);

#define ZV_SIMD_ADAPTER(name)                                                                                        \
    [[nodiscard]] Result<raster::dynamic::DynamicImage> name(const raster::dynamic::DynamicImage& image,             \
                                                             const pipeline::PipelineOp& op, OptMode mode)
ZV_SIMD_ADAPTER(simd_transpose);
ZV_SIMD_ADAPTER(simd_flip);
ZV_SIMD_ADAPTER(simd_mirror);
ZV_SIMD_ADAPTER(simd_crop);
ZV_SIMD_ADAPTER(simd_crop_border);
ZV_SIMD_ADAPTER(simd_constant);
ZV_SIMD_ADAPTER(simd_duplicate);
ZV_SIMD_ADAPTER(simd_expand);
ZV_SIMD_ADAPTER(simd_offset);
ZV_SIMD_ADAPTER(simd_effect_spread);
#undef ZV_SIMD_ADAPTER

}  // namespace zarvel::compute::pool_simd::ops::adapters
