// Point operations on the SIMD back end: Invert, InvertChops, Posterize, Solarize,
// Autocontrast, Equalize, RemapPalette and Eval, all mapping each byte through a function of
// that byte alone (for Eval and the tone operations, a table per channel).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/byte_lut.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_cpu/stream_store.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/ops/rows.hpp"
#include "compute/pool_simd/vec128.hpp"
#include "compute/prefetch.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using u8 = std::uint8_t;

#define ZV_KERNEL_FILE "compute/pool_simd/ops/point_kernels.inc"
#include "compute/pool_simd/ops/kernel_builds.inc"

constexpr std::size_t PIECE_BYTES = 49'152;  // 3 x 16 KiB: whole blocks and whole pixels
constexpr std::size_t PARALLEL_BYTES = 262'144;

// w x h x c when it fits in 64 bits.
std::optional<std::uint64_t> sample_count(const DynamicImage& image, std::uint64_t c) noexcept {
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(std::uint64_t{image.width()}, image.height(), &n) || __builtin_mul_overflow(n, c, &n))
        return std::nullopt;
    return n;
}


DynamicImage copy_of(const DynamicImage& image) {
    record_pipeline_operation_path("native-copy");
    return image;
}

// A new buffer filled by kernel(src, dst, len) over the image's bytes, in pieces over the
// pool, each result byte written once. Only for kernels that map each byte alone.
template <class Kernel>
std::vector<u8> map_stream(std::span<const u8> src, Kernel kernel) {
    return pool_cpu::huge_written_bytes(src.size(), 1, [&](u8* piece, std::size_t off, std::size_t len) {
        kernel(src.data() + off, piece, len);
    });
}

// The bytes as an image of the input's size and c channels in the input's storage;
// nullopt when they do not build one.
std::optional<DynamicImage> rebuild(const DynamicImage& like, std::vector<u8> bytes, std::size_t c, bool allow_empty) {
    auto img = raster::image_utils::raw_bytes_to_image_with_empty(like.width(), like.height(), std::move(bytes), c,
                                                                  allow_empty);
    if (!img) return std::nullopt;
    return image::preserve_mode(like.variant(), std::move(*img));
}

// Every 256-entry block the identity.
bool is_identity(std::span<const u8> table) noexcept {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] != static_cast<u8>(i)) return false;
    return true;
}

// (step, base) of a table that is x -> (base + x * step) mod 256.
std::optional<std::pair<u8, u8>> affine(const u8* t) noexcept {
    const u8 base = t[0], step = static_cast<u8>(t[1] - t[0]);
    for (unsigned x = 0; x < 256; ++x)
        if (t[x] != static_cast<u8>(base + x * step)) return std::nullopt;
    return std::pair{step, base};
}

// Maps src to dst (both c x width x height bytes, c in 1..4) through the tables, rows over
// the pool when large. A single-channel map, or channels sharing one table, runs as a stream.
void map_table(const u8* src, u8* dst, std::uint32_t width, std::uint32_t height, std::size_t c, const u8* tables) {
    const std::size_t row = c * std::size_t{width}, n = row * height;
    bool shared = true;
    for (std::size_t k = 1; k < c; ++k) shared = shared && std::equal(tables, tables + 256, tables + 256 * k);
    if (shared) {
        // Under AVX2 the CPU back end's lookup of one table, 32 bytes a step (the same bytes).
        const pool_cpu::ops::ByteLut wide(std::span<const u8>(tables, 256), 1);
        const bool avx2 = cpu_features::has_avx2_fma();
        const auto run = [&](const u8* s, u8* d, std::size_t len) {
            if (avx2) return wide.run(s, d, len, 0);
            ZV_DISPATCH(lut_stream(s, d, len, tables));
        };
        const bool stream = pool_cpu::stream_worthwhile(2 * n);
        return detail::for_pieces(n, [&](std::size_t b, std::size_t e) {
            if (!stream) return run(src + b, dst + b, e - b);
            pool_cpu::stream_produce(dst + b, e - b, [&](u8* piece, std::size_t off, std::size_t len) {
                run(src + b + off, piece, len);
            });
        });
    }
    const pool_cpu::ops::ByteLut lut(std::span<const u8>(tables, 256 * c), c);
    std::optional<std::array<u8, 6>> coefficients;
    if (c == 3) {
        const auto a0 = affine(tables), a1 = affine(tables + 256), a2 = affine(tables + 512);
        if (a0 && a1 && a2) coefficients = std::array<u8, 6>{a0->first, a0->second, a1->first, a1->second, a2->first, a2->second};
    }
    const auto rows = [&](std::size_t y0, std::size_t y1) {
        const std::size_t pixels = (y1 - y0) * width;
        const u8* s = src + y0 * row;
        u8* d = dst + y0 * row;
        if (coefficients) {
            const u8 (&k)[6] = *reinterpret_cast<const u8(*)[6]>(coefficients->data());
            return ZV_DISPATCH(affine_rgb_pixels(s, d, pixels, k));
        }
        // Several tables: the CPU back end's lookup of eight bytes a step through the tables
        // in scalar registers beats the sixteen-shuffle lookup of each plane.
        lut.run(s, d, pixels * c, 0);
    };
    // Rows stay whole: a group of sixteen pixels never straddles two calls' rows
    // in a way that changes a byte, since every pixel is mapped alone.
    if (n < PARALLEL_BYTES) return rows(0, height);
    pool_cpu::parallel_for(height, std::max<std::size_t>(1, PIECE_BYTES / std::max<std::size_t>(row, 1)), rows);
}

// The lookup of c tables into a fresh buffer, for an image whose byte length is exactly
// c x width x height with a non-zero width; nullopt otherwise.
std::optional<std::vector<u8>> lut_bytes(const DynamicImage& image, std::size_t c, std::span<const u8> table) {
    const auto n = sample_count(image, c);
    const auto src = image.as_bytes();
    if (image.width() == 0 || !n || *n != src.size() || table.size() != c * 256) return std::nullopt;
    // Pieces of whole rows, each result byte written once.
    const std::size_t row = c * std::size_t{image.width()};
    return pool_cpu::huge_written_bytes(src.size(), row, [&](u8* piece, std::size_t off, std::size_t len) {
        map_table(src.data() + off, piece, image.width(), static_cast<std::uint32_t>(len / row), c, table.data());
    });
}


// Index i of a remapped palette is the last j that the map sends to i, or 0.
std::array<u8, 256> remap_inverse(const PipelineOp::RemapPalette& r) {
    std::array<u8, 256> inverse{};
    if (r.dest_map)
        for (std::size_t i = 0; i < r.dest_map->size(); ++i) inverse[(*r.dest_map)[i]] = static_cast<u8>(i);
    return inverse;
}

// L or RGB (absent label accepted) with exactly w x h x c bytes; the channel count.
std::optional<std::size_t> tone_channels(const DynamicImage& image, OptMode mode) {
    const auto c = native_autocontrast_layout(image.variant(), mode);
    if (!c) return std::nullopt;
    const auto n = sample_count(image, *c);
    if (!n || *n != image.as_bytes().size()) return std::nullopt;
    return *c;
}

}  // namespace

void detail::for_pieces(std::size_t n, void (*body)(void*, std::size_t, std::size_t), void* ctx) {
    if (n < PARALLEL_BYTES) return body(ctx, 0, n);
    pool_cpu::parallel_for((n + PIECE_BYTES - 1) / PIECE_BYTES, 1, [&](std::size_t p0, std::size_t p1) {
        body(ctx, p0 * PIECE_BYTES, std::min(n, p1 * PIECE_BYTES));
    });
}

std::optional<DynamicImage> native_table_image(const DynamicImage& image, std::size_t c, std::span<const u8> table) {
    auto bytes = lut_bytes(image, c, table);
    if (!bytes) return std::nullopt;
    return rebuild(image, std::move(*bytes), c, false);
}

bool native_table_in_place(DynamicImage& image, std::size_t c, std::span<const u8> table) {
    const auto n = sample_count(image, c);
    const auto bytes = image.as_bytes_mut();
    if (image.width() == 0 || !n || !bytes || *n != bytes->size() || table.size() != c * 256) return false;
    if (!bytes->empty()) map_table(bytes->data(), bytes->data(), image.width(), image.height(), c, table.data());
    return true;
}

std::uint64_t lut_apply_blocks(std::uint64_t w, std::uint64_t h, std::uint64_t c) noexcept {
    const std::uint64_t per_row = c == 1 || c == 3 ? ceil16(w) * c : ceil16(c * w);
    std::uint64_t r = 0;
    return __builtin_mul_overflow(per_row, h, &r) ? UINT64_MAX : r;
}

error::VekError unsupported(std::string_view key) {
    return error::not_implemented("SIMD " + std::string(key) + " is unsupported for the validated image layout/parameters");
}

std::optional<DynamicImage> native_invert(const DynamicImage& image, OptMode mode) {
    const auto c = native_invert_layout(image.variant(), mode);
    if (!c) return std::nullopt;
    const auto src = image.as_bytes();
    const std::uint64_t w = image.width(), h = image.height();
    if ((w == 0 || h == 0) && src.empty()) return copy_of(image);
    const std::uint64_t n = src.size();
    if (n == w * h * *c && n != 0 && w * h <= 268'435'456) {
        auto out = rebuild(image, map_stream(src, [](const u8* s, u8* d, std::size_t len) { rows::invert_row(s, d, len); }),
                           *c, false);
        if (!out) return std::nullopt;
        record_pipeline_operation_vector_blocks(n / 16);
        record_pipeline_operation_scalar_tail(n % 16);
        return out;
    }
    // A buffer that is not exactly w x h x c: complemented in place in a copy, every byte
    // as the CPU back end does.
    DynamicImage out = image;
    if (auto bytes = out.as_bytes_mut()) rows::invert_row(bytes->data(), bytes->data(), bytes->size());
    std::uint64_t blocks = 0;
    if (__builtin_mul_overflow(ceil16(w * *c), h, &blocks)) blocks = UINT64_MAX;
    record_pipeline_operation_vector_blocks(blocks);
    return out;
}

std::optional<DynamicImage> native_point_lut(const DynamicImage& image, OptMode mode, std::span<const u8> table) {
    const auto c = native_point_channels(image.variant(), mode);
    if (!c || table.size() != std::size_t{*c} * 256) return std::nullopt;
    const auto n = sample_count(image, *c);
    if (!n || *n != image.as_bytes().size()) return std::nullopt;
    if (is_identity(table)) return copy_of(image);
    auto out = native_table_image(image, *c, table);
    if (!out) return std::nullopt;
    const std::uint64_t w = image.width(), h = image.height();
    record_pipeline_operation_vector_blocks(*c == 3 ? (w / 16) * h : ceil16(w) * h * *c);
    record_pipeline_operation_scalar_tail(0);
    return out;
}

Result<DynamicImage> simd_invert(const DynamicImage& image, const PipelineOp&, OptMode mode) {
    if (auto out = native_invert(image, mode)) return std::move(*out);
    return std::unexpected(unsupported("Invert"));
}

Result<DynamicImage> simd_invert_chops(const DynamicImage& image, const PipelineOp&, OptMode mode) {
    if (auto out = native_invert(image, mode)) return std::move(*out);
    return std::unexpected(unsupported("InvertChops"));
}

Result<DynamicImage> simd_posterize(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* p = ZV_TRY(expect_record<PipelineOp::Posterize>(op, "Posterize"));
    if (p->bits > 8) return std::unexpected(error::value_error("posterize bits must be at most 8"));
    const auto refuse = [] {
        return std::unexpected(error::not_implemented("SIMD posterize requires a validated native L or RGB byte image"));
    };
    const bool l = image.variant() == DynamicVariant::ImageLuma8 && (!mode || *mode == "L");
    const bool rgb = image.variant() == DynamicVariant::ImageRgb8 && (!mode || *mode == "RGB");
    const std::uint64_t c = l ? 1 : 3;
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    if (!(l || rgb) || pixels == 0 || pixels * c > UINT32_MAX) return refuse();
    const u8 mask = pool_cpu::ops::posterize_mask(p->bits);
    const auto src = image.as_bytes();
    auto built = raster::image_utils::raw_bytes_to_image_with_empty(
        image.width(), image.height(),
        map_stream(src, [mask](const u8* s, u8* d, std::size_t len) { ZV_DISPATCH(posterize_stream(s, d, len, mask)); }), c,
        false);
    if (!built) return std::unexpected(std::move(built).error());
    record_pipeline_operation_vector_blocks(ceil16(src.size()));
    return image::preserve_mode(image.variant(), std::move(*built));
}

Result<DynamicImage> simd_solarize(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* s = ZV_TRY(expect_record<PipelineOp::Solarize>(op, "Solarize"));
    // With alpha the CPU back end gives an opaque alpha channel, which a byte map would
    // not: only L and RGB.
    const auto c = native_byte_layout(image.variant(), mode);
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    if (!c || (*c != 1 && *c != 3) || pixels == 0 || pixels * *c > UINT32_MAX) return std::unexpected(unsupported("Solarize"));
    const u8 t = s->threshold;
    const auto src = image.as_bytes();
    if (src.size() != pixels * *c) return std::unexpected(unsupported("Solarize"));
    auto out = rebuild(image, map_stream(src, [t](const u8* a, u8* d, std::size_t len) { ZV_DISPATCH(solarize_stream(a, d, len, t)); }),
                       *c, false);
    if (!out) return std::unexpected(unsupported("Solarize"));
    record_pipeline_operation_vector_blocks(ceil16(src.size()));
    return std::move(*out);
}

Result<DynamicImage> simd_autocontrast(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* a = ZV_TRY(expect_record<PipelineOp::Autocontrast>(op, "Autocontrast"));
    const auto c = tone_channels(image, mode);
    if (!c || !std::isfinite(a->cutoff) || !autocontrast_mask_supported(image.width(), image.height(), a->mask.get()))
        return std::unexpected(unsupported("Autocontrast"));
    if (image.width() == 0 || image.height() == 0) return copy_of(image);
    const auto table = ZV_TRY(pool_cpu::ops::imageops::autocontrast_lut(image, a->mask, a->cutoff));
    auto out = native_table_image(image, *c, table);
    if (!out) return std::unexpected(unsupported("Autocontrast"));
    record_pipeline_operation_vector_blocks(lut_apply_blocks(image.width(), image.height(), *c));
    record_pipeline_operation_scalar_tail(0);
    return std::move(*out);
}

Result<DynamicImage> simd_equalize(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* masked = op.get_if<PipelineOp::EqualizeMask>();
    if (!masked && !op.get_if<PipelineOp::Equalize>()) return std::unexpected(wrong_record("Equalize"));
    const auto c = tone_channels(image, mode);
    if (!c) return std::unexpected(unsupported("Equalize"));
    if (image.width() == 0 || image.height() == 0) return copy_of(image);
    pipeline::SharedDynamic mask;
    if (masked && masked->mask) mask = ZV_TRY(masked->mask->materialized_shared());
    const auto table = pool_cpu::ops::imageops::equalize_lut(image, *c, mask.get());
    if (!table) return std::unexpected(unsupported("Equalize"));
    if (table->size() == *c * 256 && is_identity(*table)) return copy_of(image);
    const auto src = image.as_bytes();
    if (*c == 1 && src.size() <= 4096) {
        std::vector<u8> out(src.size());
        for (std::size_t k = 0; k < src.size(); ++k) out[k] = (*table)[src[k]];
        auto img = rebuild(image, std::move(out), 1, false);
        if (!img) return std::unexpected(unsupported("Equalize"));
        record_pipeline_operation_scalar_tail(src.size());
        record_pipeline_operation_path("scalar-lut");
        return std::move(*img);
    }
    auto out = native_table_image(image, *c, *table);
    if (!out) return std::unexpected(unsupported("Equalize"));
    record_pipeline_operation_vector_blocks(lut_apply_blocks(image.width(), image.height(), *c));
    record_pipeline_operation_scalar_tail(0);
    return std::move(*out);
}

Result<DynamicImage> simd_remap_palette(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::RemapPalette>(op, "RemapPalette"));
    const std::size_t entries = r->dest_map ? r->dest_map->size() : 0;
    const auto src = image.as_bytes();
    if (image.variant() != DynamicVariant::ImageLuma8 || (mode && *mode != "P" && *mode != "L") || entries > 256 ||
        std::uint64_t{image.width()} * image.height() != src.size())
        return std::unexpected(unsupported("RemapPalette"));
    const auto inverse = remap_inverse(*r);
    std::vector<u8> out;
    if (src.empty()) {
        record_pipeline_operation_path("scalar-control");
    } else {
        out = pool_cpu::huge_uninitialized_bytes_prefaulted(src.size());
        map_table(src.data(), out.data(), image.width(), image.height(), 1, inverse.data());
        record_pipeline_operation_vector_blocks(ceil16(src.size()));
    }
    return raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out), 1, true);
}

Result<DynamicImage> simd_eval(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* e = ZV_TRY(expect_record<PipelineOp::Eval>(op, "Eval"));
    if (e->lut)
        if (auto out = native_point_lut(image, mode, *e->lut)) return std::move(*out);
    return std::unexpected(unsupported("Eval"));
}

Result<std::optional<InPlaceCounts>> simd_execute_in_place(DynamicImage& image, const PipelineOp& op, OptMode mode,
                                                           DrawCanvasSlot& canvas) {
    const std::optional<InPlaceCounts> none;
    const std::uint64_t w = image.width(), h = image.height(), n = image.as_bytes().size();
    // Only byte images of exactly w x h x c bytes, non-empty, are changed here.
    const auto exact = [&](std::optional<std::uint8_t> c) { return c && w != 0 && h != 0 && n == w * h * *c && n <= UINT32_MAX; };
    const auto in_pieces = [&](auto kernel) {
        u8* const d = image.as_bytes_mut()->data();
        detail::for_pieces(n, [&](std::size_t b, std::size_t e) { kernel(d + b, e - b); });
    };
    using pipeline::PipelineOpKind;
    switch (op.kind()) {
        case PipelineOpKind::Invert:
        case PipelineOpKind::InvertChops:
            // Every byte, alpha included, as the CPU back end and the adapters do.
            if (!exact(native_invert_layout(image.variant(), mode)) || w * h > 268'435'456) return none;
            in_pieces([](u8* d, std::size_t len) { rows::invert_row(d, d, len); });
            return InPlaceCounts{n / 16, n % 16, {}};
        case PipelineOpKind::Posterize:
        case PipelineOpKind::Solarize: {
            if (const auto* p = op.get_if<PipelineOp::Posterize>(); p && p->bits > 8)
                return std::unexpected(error::value_error("posterize bits must be at most 8"));
            // With alpha the CPU gives an opaque alpha channel: only "L" and "RGB".
            const auto c = native_byte_layout(image.variant(), mode);
            if (!exact(c) || (*c != 1 && *c != 3)) return none;
            if (const auto* p = op.get_if<PipelineOp::Posterize>()) {
                const u8 mask = pool_cpu::ops::posterize_mask(p->bits);
                in_pieces([mask](u8* d, std::size_t len) { ZV_DISPATCH(posterize_stream(d, d, len, mask)); });
            } else {
                const u8 t = op.get_if<PipelineOp::Solarize>()->threshold;
                in_pieces([t](u8* d, std::size_t len) { ZV_DISPATCH(solarize_stream(d, d, len, t)); });
            }
            return InPlaceCounts{ceil16(n), std::nullopt, {}};
        }
        case PipelineOpKind::Eval: {
            const auto& lut = op.get_if<PipelineOp::Eval>()->lut;
            const auto c = native_point_channels(image.variant(), mode);
            if (!exact(c) || !lut || lut->size() != std::size_t{*c} * 256) return none;
            if (is_identity(*lut)) return InPlaceCounts{0, std::nullopt, "native-copy"};
            u8* const d = image.as_bytes_mut()->data();
            map_table(d, d, image.width(), image.height(), *c, lut->data());
            return InPlaceCounts{*c == 3 ? (w / 16) * h : ceil16(w) * h * *c, 0, {}};
        }
        case PipelineOpKind::RemapPalette: {
            const auto* r = op.get_if<PipelineOp::RemapPalette>();
            const std::size_t entries = r->dest_map ? r->dest_map->size() : 0;
            if (image.variant() != DynamicVariant::ImageLuma8 || (mode && *mode != "P" && *mode != "L") || entries > 256 ||
                !exact(1))
                return none;
            const auto inverse = remap_inverse(*r);
            if (!native_table_in_place(image, 1, inverse)) return none;
            return InPlaceCounts{ceil16(n), std::nullopt, {}};
        }
        case PipelineOpKind::Brightness: return simd_brightness_in_place(image, op, mode);
        case PipelineOpKind::PutPixel: return simd_put_pixel_in_place(image, op, mode);
        case PipelineOpKind::PutData: return simd_put_data_in_place(image, op);
        case PipelineOpKind::Paste: return simd_paste_in_place(image, op, mode);
        case PipelineOpKind::AlphaComposite: return simd_alpha_composite_in_place(image, op, mode);
        case PipelineOpKind::PutAlpha:
        case PipelineOpKind::PutAlphaData: return simd_put_alpha_in_place(image, op, mode);
        case PipelineOpKind::Add:
        case PipelineOpKind::Subtract: return simd_chops_in_place(image, op, mode);
        default: return simd_draw_in_place(image, op, mode, canvas);
    }
}

}  // namespace zarvel::compute::pool_simd::ops::adapters

namespace zarvel::compute::pool_simd::ops::rows {

#if ZARVEL_VEC128_SSE41
namespace {

// 32 bytes a step, for both back ends: on one thread the 16-byte loop took a third more
// samples than a 32-byte one over a fresh large result. Each cache line's step asks for the
// source 4 KiB ahead. The last partial block goes to the 16-byte kernel.
[[gnu::target("avx2")]] inline void invert32_avx2(const std::uint8_t* s, std::uint8_t* d, __m256i ones) noexcept {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)), ones));
}

[[gnu::target("avx2")]] void invert_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t n) noexcept {
    const __m256i ones = _mm256_set1_epi8(-1);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        prefetch_ahead_l2(s + i);
        invert32_avx2(s + i, d + i, ones);
        invert32_avx2(s + i + 32, d + i + 32, ones);
    }
    if (i + 32 <= n) {
        invert32_avx2(s + i, d + i, ones);
        i += 32;
    }
    if (i < n) adapters::sse41_kernels::invert_stream(s + i, d + i, n - i);
}

}  // namespace
#endif

// Named in full: in a unity batch other sources' kernel builds are in scope too.
void invert_row(const std::uint8_t* s, std::uint8_t* d, std::size_t n) noexcept {
#if ZARVEL_VEC128_SSE41
    if (cpu_features::has_avx2_fma()) return invert_avx2(s, d, n);
    if (vec::active_isa() == vec::Isa::Sse41) return adapters::sse41_kernels::invert_stream(s, d, n);
#endif
    adapters::scalar_kernels::invert_stream(s, d, n);
}

}  // namespace zarvel::compute::pool_simd::ops::rows
