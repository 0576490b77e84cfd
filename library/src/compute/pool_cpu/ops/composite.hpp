#pragma once
// Two-image compositing on the CPU: composite through a mask, linear blend,
// band merge, "over" alpha compositing and paste with every mask kind. The
// per-sample rules are the reference for the SIMD and GPU back ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/registry.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_cpu::ops {

[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_alpha_composite(
    const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_merge(const raster::dynamic::DynamicImage& image,
                                                                      const pipeline::PipelineOp& op,
                                                                      std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_blend_module(
    const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_composite_module(
    const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_paste(const raster::dynamic::DynamicImage& image,
                                                                      const pipeline::PipelineOp& op,
                                                                      std::optional<std::string_view> mode);

// Paste and AlphaComposite written where the image's pixels lie (see CpuBatchHooks::in_place):
// the write, where the executor's result keeps the image's storage and size; none where it
// converts; the executor's errors.
[[nodiscard]] Result<std::optional<InPlaceWrite>> paste_in_place(const raster::dynamic::DynamicImage& image,
                                                                 const pipeline::PipelineOp& op,
                                                                 std::optional<std::string_view> mode);
[[nodiscard]] Result<std::optional<InPlaceWrite>> alpha_composite_in_place(const raster::dynamic::DynamicImage& image,
                                                                           const pipeline::PipelineOp& op);

namespace effects {

using raster::dynamic::DynamicImage;

// Row work of at least this many pixels goes to the pool, one row per item.
inline constexpr std::uint64_t COMPOSITE_PARALLEL_PIXELS = 0x40000;

// Forces every row runner of this file serial (false), parallel (true) or back
// to the pixel threshold (none); the bytes never depend on it.
void force_composite_parallel(std::optional<bool> parallel) noexcept;
[[nodiscard]] bool composite_runs_parallel(std::uint64_t pixels) noexcept;

// Calls row(y, row_bytes) for every row of `width` x `channels` bytes of the buffer.
template <class Row>
void apply_effect_rows(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                       std::size_t channels, Row&& row) {
    const std::size_t row_bytes = std::size_t{width} * channels;
    if (buffer.empty() || row_bytes == 0 || height == 0) return;
    const std::size_t items = std::min<std::size_t>(height, (buffer.size() + row_bytes - 1) / row_bytes);
    const auto run = [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            if ((y + 1) * row_bytes > buffer.size()) return;
            row(y, buffer.subspan(y * row_bytes, row_bytes));
        }
    };
    if (composite_runs_parallel(std::uint64_t{width} * height)) {
        parallel_for(items, 1, run);
    } else {
        run(0, items);
    }
}

// ((255 - m) * d + m * s + 127) / 255: the composite and masked-paste blend.
[[nodiscard]] constexpr std::uint8_t mask_blend(unsigned s, unsigned d, unsigned m) noexcept {
    return static_cast<std::uint8_t>(((255 - m) * d + m * s + 127) / 255);
}
// The same blend of whole 16-bit samples ("I;16" family).
[[nodiscard]] constexpr std::uint16_t mask_blend16(std::uint32_t s, std::uint32_t d, std::uint32_t m) noexcept {
    return static_cast<std::uint16_t>(((255 - m) * d + m * s + 127) / 255);
}
// The premultiplied ("RGBa" mask) form: the source is added, modulo 256.
[[nodiscard]] constexpr std::uint8_t mask_blend_premultiplied(unsigned s, unsigned d, unsigned m) noexcept {
    const unsigned t = d * (255 - m) + 128;
    return static_cast<std::uint8_t>(s + ((t + (t >> 8)) >> 8));
}

// One weight byte per mask pixel: the grey value, or the alpha when `use_alpha`.
[[nodiscard]] std::vector<std::uint8_t> composite_mask(const DynamicImage& mask, bool use_alpha);
// image1 where the mask is set, image2 elsewhere, when all three are byte layouts of
// matching kinds; none otherwise.
[[nodiscard]] std::optional<DynamicImage> composite_native_byte_fast_path(const DynamicImage& image1,
                                                                          const DynamicImage& image2,
                                                                          const DynamicImage& mask, bool use_alpha);

// out[i] = trunc(clamp(fma(alpha, b[i] - a[i], a[i]), 0, 255)); NaN gives 0.
// Pins the blend rows to the fused build (true, when the processor has it), the
// plain build (false) or the processor's choice (none); both give the same bytes.
void force_blend_fma(std::optional<bool> fused) noexcept;
void blend_module_row(float alpha, const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                      std::size_t n) noexcept;

// Interleaves single bands into the layout of the merge code (see Merge).
[[nodiscard]] Result<DynamicImage> op_merge(const std::vector<DynamicImage>& bands, std::uint8_t code,
                                            std::string_view mode_name);

// Porter-Duff "over" of n pixels of `channels` (2 or 4) bytes, in place on dst.
void op_alpha_composite_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t channels) noexcept;

// The byte channel count of a mode stored in a layout, or none.
[[nodiscard]] std::optional<std::size_t> paste_native_channels(std::string_view mode,
                                                              raster::dynamic::DynamicVariant storage) noexcept;

// Whether a masked paste of a same-mode image blends the stored bytes of this
// destination mode (every weight, zero included, through the mask's rule);
// other modes go through the RGBA rows, which keep a pixel of weight zero.
[[nodiscard]] bool paste_masks_stored_bytes(std::string_view mode) noexcept;

struct PasteMaskPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    image::SharedDynamic pixels;
    std::size_t channels = 1;
    std::size_t index = 0;  // of the weight byte within a pixel
    bool premultiplied = false;
};
// The mask ready for the native kernels, or none when its kind does not fit the flag.
[[nodiscard]] Result<std::optional<PasteMaskPixels>> paste_mask_pixels(const image::Image& mask, bool mask_alpha);

// Blends n pixels of C bytes of src over dst with one weight per pixel read at
// mask[x * mask_channels + index].
void paste_native_masked_row(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* mask, std::size_t n,
                             std::size_t c, std::size_t mask_channels, std::size_t index, bool premultiplied) noexcept;
// Specialised rows of a one-byte-per-pixel mask for C = 2, 3 and 4.
void paste_native_masked_two_channel_l_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                           std::span<const std::uint8_t> mask) noexcept;
void paste_native_masked_hsv_l_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                   std::span<const std::uint8_t> mask) noexcept;
void paste_native_masked_cmyk_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                  std::span<const std::uint8_t> mask) noexcept;

// image2's bytes (w2 x h2, c channels) with image1 blended in over the overlap by
// one mask byte per pixel (wm x hm), in row order.
[[nodiscard]] std::vector<std::uint8_t> composite_bytes_serial(std::span<const std::uint8_t> a, std::uint32_t w1,
                                                               std::uint32_t h1, std::span<const std::uint8_t> b,
                                                               std::uint32_t w2, std::uint32_t h2,
                                                               std::span<const std::uint8_t> m, std::uint32_t wm,
                                                               std::uint32_t hm, std::size_t c);

// The overlap of a w x h source placed at (x, y) on a W x H destination.
struct Clip {
    std::uint32_t sx0, sy0, dx0, dy0, cw, ch;
};

[[nodiscard]] Clip clip_region(std::uint32_t dst_width, std::uint32_t dst_height, std::uint32_t src_width,
                               std::uint32_t src_height, std::int32_t x, std::int32_t y) noexcept;

// The RGB source written into a copy of the RGBA destination at (x, y) with alpha
// 255; none unless the storages are Rgba8 and Rgb8 of full length.
[[nodiscard]] std::optional<DynamicImage> paste_rgb_into_rgba_rows(const DynamicImage& destination,
                                                                   const DynamicImage& source, std::int32_t x,
                                                                   std::int32_t y);

}  // namespace effects

}  // namespace zarvel::compute::pool_cpu::ops
