// Native byte layouts: images whose samples are bytes, interleaved 1 to 4 per pixel, with a mode
// label saying how to read them.

#include "compute/pool_simd/ops/layouts.hpp"

#include <algorithm>
#include <cstring>

#include "compute/pool_simd/vec128.hpp"
#include "compute/telemetry.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// Index 0xFF misses the table (gives 0) and leaves room for the alpha byte.
alignas(16) constexpr std::uint8_t kRgbToRgbaIndex[16] = {0, 1, 2, 0xFF, 3, 4, 5, 0xFF, 6, 7, 8, 0xFF, 9, 10, 11, 0xFF};
// The 0xFF bytes sit at 3, 7, 11 and 15, the same four places that kRgbToRgbaIndex leaves at 0, so
// the two tables have to change together.
alignas(16) constexpr std::uint8_t kAlphaMask[16] = {0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF};

#define ZV_KERNEL_FILE "compute/pool_simd/ops/layouts_kernels.inc"
#include "compute/pool_simd/ops/kernel_builds.inc"

// Kind (0..3) and label to a channel count for the narrow table.
std::optional<std::uint8_t> byte_table(std::uint8_t kind, OptMode mode) noexcept {
    // An absent label matches on the kind alone; a label that is present has to match by exact
    // spelling.
    const bool any = !mode.has_value();
    switch (kind) {
        case 0: if (any || is_mode(mode, "L")) return 1; break;
        case 1: if (any || is_mode(mode, "LA")) return 2; break;
        case 2: if (any || is_mode(mode, "RGB")) return 3; break;
        case 3: if (any || is_mode(mode, "RGBA") || is_mode(mode, "RGBa") || is_mode(mode, "RGBX")) return 4; break;
        default: break;
    }
    // Reached both by a known kind whose label does not fit and by kinds from 4 up.
    return std::nullopt;
}

// Wider than byte_table because it also takes labels whose bytes are moved but not read as 8-bit
// colour. Kind 3 with "I" gives 4 here and nullopt there; kind 0 with "P" gives 1 here and nullopt
// there.
std::optional<std::uint8_t> copy_table(std::uint8_t kind, OptMode mode, bool allow_rgbx) noexcept {
    const bool any = !mode.has_value();
    switch (kind) {
        case 0: if (any || is_mode(mode, "1") || is_mode(mode, "L") || is_mode(mode, "P")) return 1; break;
        case 1: if (any || is_mode(mode, "LA") || is_mode(mode, "PA")) return 2; break;
        case 2: if (any || is_mode(mode, "RGB") || is_mode(mode, "HSV") || is_mode(mode, "YCbCr")) return 3; break;
        case 3:
            if (any || is_mode(mode, "RGBA") || is_mode(mode, "CMYK") || is_mode(mode, "RGBa") || is_mode(mode, "I") || is_mode(mode, "F") ||
                (allow_rgbx && is_mode(mode, "RGBX")))
                return 4;
            break;
        default: break;
    }
    return std::nullopt;
}

// w x h x c when it fits in 64 bits.
std::optional<std::uint64_t> byte_count(const DynamicImage& image, std::uint64_t c) noexcept {
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(std::uint64_t{image.width()}, std::uint64_t{image.height()}, &n)) return std::nullopt;
    // The channel factor is the step that can pass 64 bits, since two 32-bit sides cannot.
    if (__builtin_mul_overflow(n, c, &n)) return std::nullopt;
    return n;
}

}  // namespace

// The cast relies on variant codes 0 to 3 being the byte layouts in order of channel count; any
// higher code finds no layout.
std::optional<std::uint8_t> native_byte_layout(DynamicVariant variant, OptMode mode) noexcept {
    return byte_table(static_cast<std::uint8_t>(variant), mode);
}
std::optional<std::uint8_t> native_copy_layout(DynamicVariant variant, OptMode mode) noexcept {
    return copy_table(static_cast<std::uint8_t>(variant), mode, true);
}
// Gives the same answer as native_byte_layout for a kind folded by shape_kind, because 4, 5 and
// everything above reach the same default case.
std::optional<std::uint8_t> shape_native_byte_channels(std::uint8_t kind, OptMode mode) noexcept {
    return byte_table(kind, mode);
}
std::optional<std::uint8_t> shape_native_copy_channels(std::uint8_t kind, OptMode mode) noexcept {
    return copy_table(kind, mode, true);
}
std::optional<std::uint8_t> shape_native_identity_copy_channels(std::uint8_t kind, OptMode mode) noexcept {
    return copy_table(kind, mode, false);
}
// Looks at the kind without a label: 0 gives 1 channel, 3 gives 4, and 4 or more gives none.
std::optional<std::uint8_t> shape_channels(std::uint8_t kind) noexcept {
    if (kind < 4) return static_cast<std::uint8_t>(kind + 1);
    return std::nullopt;
}

bool has_vectorized_native_identity_copy(const DynamicImage& image, OptMode mode) noexcept {
    const auto c = native_byte_layout(image.variant(), mode);
    if (!c) return false;
    const auto n = byte_count(image, *c);
    // A 2 x 2 RGBA image has 16 bytes and passes; a 2 x 2 RGB image has 12 and does not.
    return n && *n >= 16 && *n == image.as_bytes().size();
}

Result<std::optional<DynamicImage>> native_copy_image_bytes(const DynamicImage& image, OptMode mode) {
    const auto c = native_copy_layout(image.variant(), mode);
    // An empty optional means the image has no layout for this path and is not an error; errors
    // come from building the result image.
    if (!c) return std::optional<DynamicImage>{};
    const auto n = byte_count(image, *c);
    const auto src = image.as_bytes();
    if (!n || *n != src.size()) return std::optional<DynamicImage>{};
    std::vector<std::uint8_t> out(src.size());
    ZV_DISPATCH(copy_blocks(src.data(), out.data(), out.size()));
    record_pipeline_operation_path("native-copy");
    // Blocks round up, so the tail bytes are counted in both figures: 100 bytes record 7 blocks
    // and a tail of 4.
    record_pipeline_operation_vector_blocks((*n + 15) / 16);
    record_pipeline_operation_scalar_tail(*n % 16);
    auto img = ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out),
                                                                         *c, true));
    return std::optional<DynamicImage>{std::move(img)};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> copy_native_bytes(std::span<const std::uint8_t> src,
                                                                        std::span<std::uint8_t> dst) noexcept {
    if (src.size() != dst.size()) return std::nullopt;
    if (src.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    ZV_DISPATCH(copy_blocks(src.data(), dst.data(), src.size()));
    return std::pair<std::uint64_t, std::uint64_t>{(src.size() + 15) / 16, src.size() % 16};
}

// False also covers input that was not examined: no pixels, a zero b, or more pixels than the
// limit. The test for b == 0 has to stay ahead of the remainder, which would otherwise divide by
// zero.
bool native_uniform_byte_image_up_to(const DynamicImage& image, std::size_t b, std::uint64_t limit) noexcept {
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();  // 32 x 32 bits: fits
    const auto bytes = image.as_bytes();
    if (b == 0 || pixels == 0 || pixels > limit || bytes.empty() || bytes.size() % b != 0) return false;
    return ZV_DISPATCH(uniform_pixels(bytes.data(), bytes.size(), b));
}

bool native_zero_byte_image(const DynamicImage& image, std::size_t c) noexcept {
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    if (pixels == 0 || pixels > 65'536) return false;
    std::uint64_t n = 0;
    // On overflow n becomes a length no buffer can have, so the comparison below answers false.
    if (__builtin_mul_overflow(pixels, std::uint64_t{c}, &n)) n = UINT64_MAX;
    const auto bytes = image.as_bytes();
    if (n != bytes.size()) return false;
    return ZV_DISPATCH(all_bytes_zero(bytes.data(), bytes.size()));
}

// A partial last pixel is dropped, and a band of 3 or more leaves the zeros from resize. Blocks
// round down here, unlike in the copies: 40 pixels give 2 blocks and a tail of 8.
GatheredBand gather_rgb_channel_neon(std::span<const std::uint8_t> rgb, std::size_t band) {
    GatheredBand g;
    const std::size_t pixels = rgb.size() / 3;
    g.bytes.resize(pixels);
    if (band < 3) ZV_DISPATCH(gather_band(rgb.data(), g.bytes.data(), pixels, band));
    g.vector_blocks = pixels / 16;
    g.scalar_tail = pixels % 16;
    return g;
}

void simd_put_alpha_rgb_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t n,
                            std::uint8_t alpha) noexcept {
    // Callers pass exact rows; a short span shrinks n rather than overrun.
    n = std::min({n, src.size() / 3, dst.size() / 4});
    // With n = 10, 30 source bytes and 36 destination bytes, n has become 9 here, and the last
    // pixel is not written.
    ZV_DISPATCH(put_alpha_row(src.data(), dst.data(), n, alpha));
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
