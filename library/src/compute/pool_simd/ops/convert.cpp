// Mode conversion, Grayscale, Colorize and ConvertLab on the SIMD back end. Every pixel
// follows the CPU back end's rule for the same pair of modes; pairs without a kernel here
// are refused by the support table and stay on the CPU back end.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "color/kernels.hpp"
#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/color.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/vec128.hpp"
#include "compute/telemetry.hpp"
#include "lab.hpp"
#include "ops/vek_resize.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using u8 = std::uint8_t;

// A byte move of p pixels per 16-byte block: output byte j takes input byte index[j]
// (16 or more: 0), OR set[j], XOR flip[j].
struct ShuffleSpec {
    // Whole pixels that fit in 16 bytes on both the source and the target side: a 1 to 3 byte move
    // has per_block 5, so entries 0 to 14 describe pixels and entry 15 keeps its default and
    // belongs to none.
    std::size_t source = 1, target = 1, per_block = 16;
    u8 index[16]{}, set[16]{}, flip[16]{};
};
enum class GreyOut : std::uint8_t { L, LAKeep, LAOpaque, I };

// The kernel file is handed over through this macro, so the define has to precede the include.
// Both lines stand inside the anonymous namespace, which keeps what they declare local to this
// translation unit.
#define ZV_KERNEL_FILE "compute/pool_simd/ops/convert_kernels.inc"
#include "compute/pool_simd/ops/kernel_builds.inc"

// Bytes per target pixel, indexed by Target, so the two orders must stay in step.
constexpr std::uint8_t TARGET_BYTES[9] = {1, 2, 3, 4, 4, 3, 3, 4, 4};
// The values are those of the record's target field, which simd_convert casts straight to this
// type. native_convert_source compares the same field with plain numbers (9, 4 and 2), so
// reordering the enumerators breaks it too.
enum Target : std::uint8_t { L, LA, RGB, RGBA, CMYK, YCBCR, HSV, I, F };
// Any index above 15 yields 0, so an output byte left at NONE takes its value from set and flip
// alone.
constexpr u8 NONE = 0xFF;
constexpr std::uint32_t GREY_ROUNDING = 0x8000;

// body(p0, p1) over pixel ranges, on the pool from 262,144 pixels on.
template <class F>
void for_pixels(std::size_t count, F body) {
    constexpr std::size_t PARALLEL = 262'144, BLOCK = 16'384;
    // Small images run as one range on the calling thread; a count of 0 still calls body, with an
    // empty range.
    if (count < PARALLEL) return body(std::size_t{0}, count);
    // The block count rounds up and the last range is clipped to count: 300,000 pixels make 19
    // blocks, the last running from 294,912 to 300,000. Ranges may run at the same time, so a body
    // may write just the output of its own pixels.
    pool_cpu::parallel_for((count + BLOCK - 1) / BLOCK, 1,
                           [&](std::size_t b0, std::size_t b1) { body(b0 * BLOCK, std::min(b1 * BLOCK, count)); });
}

// The byte move from a grey (1, 2) or colour (3, 4) source to a target, when the pair is one;
// `keep_alpha`: the fourth source byte is alpha ("RGBA", not "RGBX"); `via_rgb`: a grey source
// goes to "CMYK" as the RGB pixel (L, L, L) does (the "I;16" sources).
std::optional<ShuffleSpec> shuffle_for(std::size_t cs, Target t, bool keep_alpha, bool via_rgb = false) {
    ShuffleSpec k;
    k.source = cs, k.target = TARGET_BYTES[t];
    k.per_block = 16 / std::max(k.source, k.target);
    const bool grey = cs <= 2;
    for (std::size_t p = 0; p < k.per_block; ++p) {
        // Offset of the pixel's first source byte within the block.
        const u8 s = static_cast<u8>(p * cs);
        u8 idx[4] = {NONE, NONE, NONE, NONE}, set[4] = {}, flip[4] = {};
        switch (t) {
            // The grey of a colour pixel is a weighted sum, which no byte move can express, so a
            // colour source gets nullopt here and convert_pixels falls through to its arithmetic
            // kernels.
            case L: if (!grey) return std::nullopt; idx[0] = s; break;
            case LA: if (!grey) return std::nullopt; idx[0] = s, set[1] = 255; break;
            case RGB:
                for (u8 c = 0; c < 3; ++c) idx[c] = grey ? s : static_cast<u8>(s + c);
                break;
            case RGBA:
                for (u8 c = 0; c < 3; ++c) idx[c] = grey ? s : static_cast<u8>(s + c);
                // The alpha is the last byte of the source pixel: s + 1 for two-byte grey, s + 3
                // for four-byte colour. Without one the target becomes opaque.
                if (cs == 2 || (cs == 4 && keep_alpha)) idx[3] = static_cast<u8>(s + cs - 1);
                else set[3] = 255;
                break;
            case CMYK:
                // Ink is the inverse of light, and XOR 255 gives 255 - v. A grey of 100 becomes
                // (0, 0, 0, 155) by default, with all ink in the fourth channel, but (155, 155,
                // 155, 0) with via_rgb.
                if (grey && !via_rgb) idx[3] = s, flip[3] = 255;
                else for (u8 c = 0; c < 3; ++c) idx[c] = grey ? s : static_cast<u8>(s + c), flip[c] = 255;
                break;
            // Grey has no colour difference, so both chroma bytes sit at their midpoint of 128.
            case YCBCR: if (!grey) return std::nullopt; idx[0] = s, set[1] = set[2] = 128; break;
            case HSV: if (!grey) return std::nullopt; idx[2] = s; break;
            // The sample lands in the lowest byte of a little-endian 32-bit integer; the other
            // three stay 0 through NONE.
            case I: if (!grey) return std::nullopt; idx[0] = s; break;
            default: return std::nullopt;
        }
        // Lays the one-pixel pattern out at the pixel's place in the block: for grey to RGB, pixel
        // 2 fills output bytes 6 to 8, each reading input byte 2.
        for (std::size_t c = 0; c < k.target; ++c) {
            const std::size_t j = p * k.target + c;
            k.index[j] = idx[c], k.set[j] = set[c], k.flip[j] = flip[c];
        }
    }
    return k;
}

// The vector blocks the conversion of n pixels records.
std::uint64_t convert_blocks(std::size_t cs, Target t, std::uint64_t n) {
    // These are telemetry units and need not match the steps of shuffle_pixels: 100 pixels of
    // one-byte grey to RGB record 7 blocks of 16, although ShuffleSpec holds 5 pixels. The tests
    // run in order, so the three-byte to L case must stay ahead of the general colour case.
    if (t == CMYK) return ceil_div(n, 4);
    if (t == HSV || t == YCBCR || t == I || t == F) return ceil_div(n, 8);
    if (cs == 1 && (t == RGB || t == RGBA)) return ceil_div(n, 16);
    if (cs == 2 && t == RGBA) return ceil_div(n, 4);
    if (cs == 3 && t == L) return ceil_div(n, 16);
    if (cs >= 3 && (t == L || t == LA)) return ceil_div(n, 8);
    return ceil_div(n, 16 / std::max<std::size_t>(cs, TARGET_BYTES[t]));
}

// One conversion of n pixels of cs bytes (a grey or colour source) into d.
void convert_pixels(const u8* s, u8* d, std::size_t n, std::size_t cs, Target t, bool keep_alpha) {
    const std::size_t ct = TARGET_BYTES[t];
    if (const auto k = shuffle_for(cs, t, keep_alpha)) {
        return for_pixels(n, [&](std::size_t a, std::size_t b) { ZV_DISPATCH(shuffle_pixels(s + cs * a, d + ct * a, b - a, *k)); });
    }
    // Grey of colour pixels under AVX2: the CPU back end's row, sixteen pixels a step.
    if (t == L && cs >= 3 && cpu_features::has_avx2_fma()) return ::zarvel::color::grey_pixels(s, cs, d, n, GREY_ROUNDING);
    for_pixels(n, [&](std::size_t a, std::size_t b) {
        const u8* src = s + cs * a;
        u8* dst = d + ct * a;
        const std::size_t m = b - a;
        if (t == F && cs <= 2) return ZV_DISPATCH(grey_to_f(src, dst, m, cs));
        if (t == F) return cs == 3 ? ZV_DISPATCH(colour_to_f<3>(src, dst, m)) : ZV_DISPATCH(colour_to_f<4>(src, dst, m));
        if (t == L || t == LA || t == I) {
            // An "RGBX" source arrives with keep_alpha false, so its fourth byte is not carried
            // into LA and the result is opaque.
            const GreyOut kind = t == L ? GreyOut::L : t == I ? GreyOut::I : keep_alpha && cs == 4 ? GreyOut::LAKeep : GreyOut::LAOpaque;
            return cs == 3 ? ZV_DISPATCH(colour_to_grey<3>(src, dst, m, kind)) : ZV_DISPATCH(colour_to_grey<4>(src, dst, m, kind));
        }
        // YCbCr and HSV of colour pixels: the CPU back end's row and its float rule.
        if (t == HSV) {
            for (std::size_t p = 0; p < m; ++p) {
                const u8* px = src + cs * p;
                const auto hsv = pool_cpu::ops::color::rgb_pixel_to_hsv(px[0], px[1], px[2]);
                std::memcpy(dst + 3 * p, hsv.data(), 3);
            }
            return;
        }
        // YCBCR is the one target left here: the others have returned above or were byte moves.
        pool_cpu::ops::color::rgb_to_ycbcr_row(src, cs, dst, m);
    });
}

Result<DynamicImage> build(const DynamicImage& like, std::vector<u8> bytes, std::size_t c, bool allow_empty) {
    return raster::image_utils::raw_bytes_to_image_with_empty(like.width(), like.height(), std::move(bytes), c, allow_empty);
}

}  // namespace

// Decides which pairs this adapter takes; nullopt means the pair is refused. simd_convert
// dereferences the result unchecked, so simd_layout_admits has to refuse at least whatever is
// refused here.
std::optional<ConvertSource> native_convert_source(std::uint8_t kind, OptMode mode, std::uint8_t target, bool matrix) noexcept {
    if (matrix || target >= 9) return std::nullopt;
    // Sixteen-bit samples go to targets 0 to 4 (L to CMYK), for each of which shuffle_for returns
    // a move from one-byte grey.
    if (kind == 4 && (is_mode(mode, "I;16") || is_mode(mode, "I;16L") || is_mode(mode, "I;16B") || is_mode(mode, "I;16N")))
        return target <= 4 ? std::optional(ConvertSource{2, ConvertSource::Luma16}) : std::nullopt;
    if (kind == 3 && is_mode(mode, "CMYK"))
        return target == 2 ? std::optional(ConvertSource{4, ConvertSource::Cmyk}) : std::nullopt;
    const auto c = shape_native_byte_channels(kind, mode);
    // "RGBa" is premultiplied: its grey is the CPU back end's.
    if (!c || is_mode(mode, "RGBa")) return std::nullopt;
    // The kind carries the alpha decision: Rgbx makes simd_convert pass keep_alpha as false.
    return ConvertSource{*c, is_mode(mode, "RGBX") ? ConvertSource::Rgbx : ConvertSource::Bytes};
}

Result<DynamicImage> simd_convert(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* rec = ZV_TRY(expect_record<PipelineOp::Convert>(op, "Convert"));
    if (!simd_layout_admits(image, op, mode)) return std::unexpected(unsupported("Convert"));
    const auto source = *native_convert_source(shape_kind(image.variant()), mode, rec->target, rec->matrix != nullptr);
    const auto t = static_cast<Target>(rec->target);
    const std::size_t ct = TARGET_BYTES[t];
    // Widened before multiplying, so that the product of the two sides is formed in 64 bits.
    const std::uint64_t n = std::uint64_t{image.width()} * image.height();
    if (n == 0) {
        record_pipeline_operation_path("scalar-control");
        return build(image, {}, ct, true);
    }
    std::vector<u8> out;
    const auto src = image.as_bytes();
    std::uint64_t blocks = 0, tail = 0;
    if (source.kind == ConvertSource::Luma16) {
        // The buffer starts uninitialized, so the loop below has to write all n * ct bytes.
        out = pool_cpu::huge_uninitialized_bytes_prefaulted(n * ct);
        u8* const dst = out.data();
        // Samples as stored, clamped to a byte, then moved as an "L" image's.
        const auto* s16 = reinterpret_cast<const std::uint16_t*>(src.data());
        // Source size 1, because the samples are already bytes when they are moved; via_rgb
        // selects the CMYK rule of an RGB pixel.
        const auto k = shuffle_for(1, t, false, true);
        for_pixels(n, [&](std::size_t a, std::size_t b) {
            // Works in chunks of 4096 pixels through a stack buffer, one per range, so parallel
            // ranges share no scratch space. For L the clamped bytes are the result and go
            // directly to the output, skipping the second move.
            u8 grey[4096];
            for (std::size_t p = a; p < b; p += sizeof grey) {
                const std::size_t m = std::min(sizeof grey, b - p);
                ZV_DISPATCH(clamp16_to_bytes(s16 + p, t == L ? dst + p : grey, m));
                if (t != L) ZV_DISPATCH(shuffle_pixels(grey, dst + ct * p, m, *k));
            }
        });
        blocks = ceil_div(n, 8);
    } else if (source.kind == ConvertSource::Cmyk) {
        out = pool_cpu::huge_uninitialized_bytes_prefaulted(n * ct);
        u8* const dst = out.data();
        for_pixels(n, [&](std::size_t a, std::size_t b) { ZV_DISPATCH(cmyk_to_rgb(src.data() + 4 * a, dst + 3 * a, b - a)); });
        // Whole blocks of 16 and the rest apart: 100 pixels record 6 blocks and a tail of 4.
        blocks = n / 16, tail = n % 16;
    } else {
        // Pieces of whole pixels, each result byte written once.
        const std::size_t cs = source.channels;
        // Passing ct as the unit keeps pieces on pixel boundaries, which the divisions rely on.
        // For RGB to RGBA, a piece at output offset 4096 starts at pixel 1024, hence at source
        // byte 3072.
        out = pool_cpu::huge_written_bytes(n * ct, ct, [&](u8* piece, std::size_t off, std::size_t len) {
            convert_pixels(src.data() + off / ct * cs, piece, len / ct, cs, t, source.kind != ConvertSource::Rgbx);
        });
        if (source.channels == 3 && t == RGBA) blocks = n / 16, tail = n % 16;
        else blocks = convert_blocks(source.channels, t, n);
    }
    record_pipeline_operation_vector_blocks(blocks);
    if (tail) record_pipeline_operation_scalar_tail(tail);
    return build(image, std::move(out), ct, false);
}

Result<DynamicImage> simd_grayscale(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    if (!simd_layout_admits(image, op, mode)) return std::unexpected(unsupported("Grayscale"));
    const std::size_t c = *native_grayscale_layout(image.variant(), mode);
    const std::uint64_t n = std::uint64_t{image.width()} * image.height();
    const auto src = image.as_bytes();
    std::vector<u8> out;
    std::uint64_t blocks = ceil_div(n, 16), tail = 0;
    // Luma is already the first byte of each pixel, so it is gathered as it stands with no
    // weighting.
    if (is_mode(mode, "YCbCr")) {
        auto y = gather_rgb_channel_neon(src, 0);
        out = std::move(y.bytes);
        blocks = y.vector_blocks, tail = y.scalar_tail;
    } else if (c == 1) {
        out.assign(src.begin(), src.end());
        blocks = 0;
    } else {
        // "RGBa" weighs the un-premultiplied colour (its length was checked with the layout).
        std::optional<DynamicImage> straight;
        // The view points into the image held by straight, which therefore has to live until the
        // loop below is done.
        const auto colour = is_mode(mode, "RGBa") ? straight.emplace(::zarvel::ops::vek_resize::unpremultiply_alpha(image)).as_bytes()
                                              : src;
        // The loop indexes colour by c bytes a pixel, so a buffer of another length is refused
        // before any pointer is formed.
        if (colour.size() != n * c) return std::unexpected(unsupported("Grayscale"));
        out = pool_cpu::huge_uninitialized_bytes_prefaulted(n);
        const bool cmyk = is_mode(mode, "CMYK"), avx2 = cpu_features::has_avx2_fma();
        // Keeps the first byte of each two-byte pixel and drops the alpha; used just when c is 2.
        const auto k = shuffle_for(2, L, false);
        for_pixels(n, [&](std::size_t a, std::size_t b) {
            const u8* s = colour.data() + c * a;
            u8* d = out.data() + a;
            // CMYK has to be tested first: it also has four channels and would otherwise be
            // weighed as RGB by the branches below.
            if (cmyk) ZV_DISPATCH(cmyk_to_grey(s, d, b - a));
            else if (c == 2) ZV_DISPATCH(shuffle_pixels(s, d, b - a, *k));
            else if (avx2) ::zarvel::color::grey_pixels(s, c, d, b - a, GREY_ROUNDING);
            else if (c == 3) ZV_DISPATCH(colour_to_grey<3>(s, d, b - a, GreyOut::L));
            else ZV_DISPATCH(colour_to_grey<4>(s, d, b - a, GreyOut::L));
        });
        // From the size at which for_pixels goes parallel, the count is taken row by row, each row
        // rounded up: 1000 by 1000 pixels record 63 * 1000 = 63,000 blocks, not 62,500.
        if (cmyk && n >= 262'144) blocks = ceil_div(image.width(), 16) * image.height();
    }
    record_pipeline_operation_path(blocks == 0 ? "scalar-control" : c == 1 ? "native-copy" : "vector");
    record_pipeline_operation_vector_blocks(blocks);
    if (tail) record_pipeline_operation_scalar_tail(tail);
    return build(image, std::move(out), 1, true);
}

Result<DynamicImage> simd_colorize(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::Colorize>(op, "Colorize"));
    // An absent mode passes; the pixel layout itself is checked further down, before any pixel is
    // read.
    if (mode && *mode != "L") return std::unexpected(unsupported("Colorize"));
    const auto tables =
        pool_cpu::ops::imageops::colorize_lut(r->black, r->white, r->mid, r->black_point, r->mid_point, r->white_point);
    const std::uint64_t n = std::uint64_t{image.width()} * image.height();
    const auto src = image.as_bytes();
    if (image.variant() != DynamicVariant::ImageLuma8 || n == 0 || src.size() != n)
        return std::unexpected(unsupported("Colorize"));
    std::vector<u8> out = pool_cpu::huge_uninitialized_bytes_prefaulted(3 * n);
    for_pixels(n, [&](std::size_t a, std::size_t b) {
        // The tables are shared by all ranges and just read; each grey byte gives three output
        // bytes, hence the offset 3 * a.
        ZV_DISPATCH(colorize_pixels(src.data() + a, out.data() + 3 * a, b - a, tables.data()));
    });
    // Four blocks are recorded for each started group of 16 pixels: 100 pixels give 4 * 7 = 28.
    record_pipeline_operation_vector_blocks(4 * ceil_div(n, 16));
    return build(image, std::move(out), 3, false);
}

Result<DynamicImage> simd_convert_lab(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    // Just the check of the record type matters here; its value is not used.
    ZV_TRY(expect_record<PipelineOp::ConvertLab>(op, "ConvertLab"));
    if (image.variant() != DynamicVariant::ImageRgb8 || (mode && *mode != "RGB"))
        return std::unexpected(unsupported("ConvertLab"));
    // The conversion is delegated whole to the lab code, so the path is recorded as scalar and no
    // vector blocks are counted.
    record_pipeline_operation_path("scalar-control");
    return lab::convert_rgb_image(image);
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
