// Compositing on the SIMD back end: alpha compositing by the "over" rule of the CPU back end
// with its exact integer weights, and paste and composite through masks by the CPU's blend.

#include <cstring>
#include <vector>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/ops/layouts.hpp"
#include "compute/pool_simd/vec128.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/buffer.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using u8 = std::uint8_t;

#define ZV_KERNEL_FILE "compute/pool_simd/ops/composite_kernels.inc"
#include "compute/pool_simd/ops/kernel_builds.inc"

// out = src over dst, n bytes of whole pixels of c bytes; out may be dst. RGBA under AVX2
// takes the CPU back end's row (eight pixels a step, the same bytes) over the destination's
// bytes in out, still in the caches.
void run_over(std::size_t c, const u8* src, const u8* dst, u8* out, std::size_t n) noexcept {
    if (c == 4 && cpu_features::has_avx2_fma()) {
        if (out != dst) std::memcpy(out, dst, n);
        return pool_cpu::ops::effects::op_alpha_composite_row(src, out, n / 4, 4);
    }
    if (c == 4) ZV_DISPATCH(over_bytes<4>(src, dst, out, n));
    else ZV_DISPATCH(over_bytes<8>(src, dst, out, n));
}

// A copy of the bytes, in pieces over the pool when large.
std::vector<u8> copied(std::span<const u8> in) {
    std::vector<u8> out = pool_cpu::huge_uninitialized_bytes_prefaulted(in.size());
    if (!in.empty())
        detail::for_pieces(in.size(), [&](std::size_t b, std::size_t e) { std::memcpy(out.data() + b, in.data() + b, e - b); });
    return out;
}

// Where a plan's pixels are: the destination copy, the source and the mask (row strides in
// bytes), and the clipped region.
struct PasteRows {
    u8* dst;
    std::size_t dst_stride;
    const u8* src;
    std::size_t src_stride;
    const u8* mask;
    std::size_t mask_stride;
    pool_cpu::ops::effects::Clip k;
};

// The region's rows of an 8-bit plan, over the CPU pool when large.
void paste_rows(const PastePlan& plan, const PasteRows& r) {
    const std::size_t c = plan.bytes, sc = plan.kind == PastePlan::RgbaToRgb ? 4 : plan.kind == PastePlan::RgbToRgba ? 3 : c;
    const auto rows = [&](std::size_t r0, std::size_t r1) {
        for (std::size_t y = r0; y < r1; ++y) {
            u8* d = r.dst + (r.k.dy0 + y) * r.dst_stride + std::size_t{r.k.dx0} * c;
            const u8* s = r.src + (r.k.sy0 + y) * r.src_stride + std::size_t{r.k.sx0} * sc;
            switch (plan.kind) {
                case PastePlan::Copy: std::memcpy(d, s, std::size_t{r.k.cw} * c); break;
                case PastePlan::Blend: {
                    const u8* m = r.mask + (r.k.sy0 + y) * r.mask_stride + std::size_t{r.k.sx0} * plan.mask_bytes;
                    ZV_DISPATCH(blend_any(c, plan.mask_bytes, s, d, d, m, r.k.cw, plan.premultiplied));
                    break;
                }
                case PastePlan::RgbaToRgb: ZV_DISPATCH(rgba_to_rgb_pixels(s, d, r.k.cw)); break;
                case PastePlan::RgbToRgba:
                    simd_put_alpha_rgb_row({s, std::size_t{r.k.cw} * 3}, {d, std::size_t{r.k.cw} * 4}, r.k.cw, 255);
                    break;
                case PastePlan::Luma16: break;
            }
        }
    };
    if (std::uint64_t{r.k.cw} * r.k.ch * c < 262'144) rows(0, r.k.ch);
    else pool_cpu::parallel_for(r.k.ch, std::max<std::size_t>(1, 65'536 / (std::size_t{r.k.cw} * c + 1)), rows);
}

// The telemetry of an 8-bit plan over a W x H region.
InPlaceCounts paste_counts(const PastePlan& plan, std::uint64_t w, std::uint64_t h) {
    const std::uint64_t o = w * plan.bytes;
    const auto blocks8 = [](std::uint64_t n) { return n / 16 + (n % 16 >= 8) + (n % 8 != 0); };
    switch (plan.kind) {
        case PastePlan::Copy: return {(o / 16 + (o % 16 != 0)) * h, o % 16 * h, "native-copy"};
        case PastePlan::RgbaToRgb: return {(w + 3) / 4 * h, std::nullopt, "vector"};
        case PastePlan::RgbToRgba: return {w / 4 * h, w % 4 * h, "vector-rgb-to-rgba-copy"};
        default: break;
    }
    // Blends: an "L" mask takes each layout's own rows, every other mask the general rows.
    const bool l_mask = plan.mask_bytes == 1 && !plan.binary && !plan.premultiplied;
    if (!l_mask) return {blocks8(o) * h, o % 8 * h, "vector"};
    if (plan.layout == "L" && w >= 16) return {w / 16 * h, w % 16 * h, "neon-blend"};
    std::string_view label = "vector";
    if (plan.layout == "LA" && o >= 16) label = "neon-la-l-blend";
    if (plan.layout == "CMYK" && o >= 64) label = "neon-cmyk-l-blend";
    if (plan.layout == "RGBA") label = o >= 16 ? "neon-rgba-l-blend" : "rgba-l-mask-vector";
    return {blocks8(o) * h, std::nullopt, label};
}
void record_paste(const PastePlan& plan, std::uint64_t w, std::uint64_t h) { record_counts(paste_counts(plan, w, h)); }

// The telemetry of the "I;16" plan over a W x H region: blocks of eight samples, none under a
// "1" mask.
InPlaceCounts luma16_paste_counts(const PastePlan& plan, std::uint64_t w, std::uint64_t h) {
    const bool blocks = plan.mask_bytes == 0 || !plan.binary;
    return {blocks ? (w + 7) / 8 * h : 0, std::nullopt, plan.mask_bytes == 0 ? "native-copy" : "vector"};
}

// The whole-sample "I;16" paste of the CPU back end: copied, selected by a "1" mask, or
// blended with the pixel's weight (premultiplied: added, wrapping at 65,536).
void paste_luma16(const PastePlan& plan, const PasteRows& r) {
    for (std::size_t y = 0; y < r.k.ch; ++y) {
        auto* d = reinterpret_cast<std::uint16_t*>(r.dst + (r.k.dy0 + y) * r.dst_stride) + r.k.dx0;
        const auto* s = reinterpret_cast<const std::uint16_t*>(r.src + (r.k.sy0 + y) * r.src_stride) + r.k.sx0;
        if (plan.mask_bytes == 0) {
            std::memcpy(d, s, std::size_t{r.k.cw} * 2);
            continue;
        }
        const u8* m = r.mask + (r.k.sy0 + y) * r.mask_stride + std::size_t{r.k.sx0} * plan.mask_bytes + plan.mask_bytes - 1;
        for (std::size_t j = 0; j < r.k.cw; ++j) {
            const std::uint32_t w = m[j * plan.mask_bytes], sv = s[j], dv = d[j];
            if (plan.binary ? w != 0 : w == 255) {
                d[j] = static_cast<std::uint16_t>(sv);
            } else if (plan.premultiplied) {
                const std::uint32_t t = dv * (255 - w) + 128;
                d[j] = static_cast<std::uint16_t>(sv + ((t + (t >> 8)) >> 8));
            } else if (!plan.binary && w != 0) {
                d[j] = static_cast<std::uint16_t>(((255 - w) * dv + w * sv + 127) / 255);
            }
        }
    }
}

// Bytes per pixel of a storage variant as the plans read it (16-bit samples count two).
std::size_t stored_bytes(DynamicVariant v) noexcept {
    switch (v) {
        case DynamicVariant::ImageLuma8: return 1;
        case DynamicVariant::ImageLumaA8:
        case DynamicVariant::ImageLuma16: return 2;
        case DynamicVariant::ImageRgb8: return 3;
        case DynamicVariant::ImageRgba8: return 4;
        default: return 0;
    }
}
bool exact_bytes(const DynamicImage& im, std::size_t b) {
    return b != 0 && im.as_bytes().size() == std::uint64_t{im.width()} * im.height() * b &&
           std::uint64_t{im.width()} * im.height() * b <= UINT32_MAX;
}

// The mask's pixels for a plan: a byte storage of the plan's bytes per pixel, exact.
Result<std::optional<pipeline::SharedDynamic>> plan_mask(const PastePlan& plan, const image::Image* mask) {
    if (plan.mask_bytes == 0) return std::optional<pipeline::SharedDynamic>{};
    auto m = ZV_TRY(mask->materialized_shared());
    if (stored_bytes(m->variant()) != plan.mask_bytes || m->variant() == DynamicVariant::ImageLuma16 ||
        !exact_bytes(*m, plan.mask_bytes))
        return std::optional<pipeline::SharedDynamic>{nullptr};
    return std::optional<pipeline::SharedDynamic>{std::move(m)};
}

// A Paste record as the SIMD back end takes it: the plan, the source and mask pixels, the
// clipped region.
struct PasteJob {
    PastePlan plan;
    pipeline::SharedDynamic src, mask;
    std::size_t src_bytes;  // per source pixel
    pool_cpu::ops::effects::Clip k;
    [[nodiscard]] bool region() const noexcept { return k.cw != 0 && k.ch != 0; }
    [[nodiscard]] PasteRows rows_into(u8* dst, std::uint32_t dst_width) const {
        return {dst, std::size_t{dst_width} * plan.bytes, src->as_bytes().data(), std::size_t{src->width()} * src_bytes,
                mask ? mask->as_bytes().data() : nullptr, mask ? std::size_t{mask->width()} * plan.mask_bytes : 0, k};
    }
};
// The job, nullopt for what the CPU back end keeps, or the error of materialising an input.
Result<std::optional<PasteJob>> paste_job(const DynamicImage& image, const PipelineOp::Paste& p, OptMode mode) {
    const std::optional<PasteJob> none;
    const auto plan = simd_paste_plan(shape_kind(image.variant()), mode, p);
    if (!plan || !exact_bytes(image, plan->bytes)) return none;
    // Indexed sources paste their indices, as on the CPU.
    const Result<std::string> smode = p.image->mode();
    if (!smode) return std::unexpected(smode.error());
    const bool indexed = *smode == "P" || *smode == "PA";
    auto src = ZV_TRY(indexed ? p.image->materialized_shared_for_ops() : p.image->materialized_shared());
    const std::size_t sb = plan->kind == PastePlan::RgbaToRgb ? 4 : plan->kind == PastePlan::RgbToRgba ? 3 : plan->bytes;
    const bool src_ok = plan->kind == PastePlan::Luma16 ? src->variant() == DynamicVariant::ImageLuma16
                                                        : src->variant() != DynamicVariant::ImageLuma16;
    const auto mask = ZV_TRY(plan_mask(*plan, p.mask.get()));
    if (!src_ok || stored_bytes(src->variant()) != sb || !exact_bytes(*src, sb) || src->width() != p.width ||
        src->height() != p.height || (mask && (!*mask || (*mask)->dimensions() != src->dimensions())))
        return none;
    const auto k = pool_cpu::ops::effects::clip_region(image.width(), image.height(), src->width(), src->height(), p.left, p.upper);
    return PasteJob{*plan, std::move(src), mask ? *mask : nullptr, sb, k};
}

// An AlphaComposite record as the SIMD back end takes it: the bytes per pixel and the other
// image's pixels, of the image's layout and size. Unsupported, or the error of materialising
// the other image.
struct OverJob {
    std::size_t c;
    pipeline::SharedDynamic other;
};
Result<OverJob> over_job(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* p = ZV_TRY(expect_record<PipelineOp::AlphaComposite>(op, "AlphaComposite"));
    const auto c = simd_alpha_composite_channels(shape_kind(image.variant()), image.width(), image.height(), mode,
                                                 p->image.get(), p->placement);
    if (!c) return std::unexpected(unsupported("AlphaComposite"));
    auto other = ZV_TRY(p->image->materialized_shared());
    const std::uint64_t n = image.as_bytes().size();
    if (other->variant() != image.variant() || other->dimensions() != image.dimensions() ||
        other->as_bytes().size() != n || std::uint64_t{image.width()} * image.height() * *c != n)
        return std::unexpected(unsupported("AlphaComposite"));
    return OverJob{*c, std::move(other)};
}

// Blocks of eight pixels, the rest one at a time.
InPlaceCounts over_counts(const DynamicImage& image) {
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    return {pixels < 8 ? 0 : pixels / 8, pixels % 8, pixels < 8 ? "scalar-control" : "vector"};
}

}  // namespace

void record_counts(const InPlaceCounts& k) {
    record_pipeline_operation_vector_blocks(k.vector_blocks);
    if (k.scalar_tail) record_pipeline_operation_scalar_tail(*k.scalar_tail);
    if (!k.path.empty()) record_pipeline_operation_path(k.path);
}

std::optional<InPlaceCounts> simd_alpha_composite_in_place(DynamicImage& image, const PipelineOp& op, OptMode mode) {
    // A failing input is left to the adapter, which reports it.
    const auto job = over_job(image, op, mode);
    if (!job || image.as_bytes().empty()) return std::nullopt;
    const auto bytes = image.as_bytes_mut();
    if (!bytes) return std::nullopt;
    u8* const d = bytes->data();
    const u8* const s = job->other->as_bytes().data();
    detail::for_pieces(bytes->size(), [&](std::size_t b, std::size_t e) { run_over(job->c, s + b, d + b, d + b, e - b); });
    return over_counts(image);
}

std::optional<InPlaceCounts> simd_paste_in_place(DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* p = op.get_if<PipelineOp::Paste>();
    if (!p) return std::nullopt;
    auto job = paste_job(image, *p, mode);
    // A failing input is left to the adapter, which reports it.
    if (!job || !*job || image.width() == 0 || image.height() == 0) return std::nullopt;
    const PasteJob& j = **job;
    if (j.plan.kind == PastePlan::Luma16) {
        auto* samples = image.as_mut<raster::buffer::Luma16Buffer>();
        if (samples == nullptr) return std::nullopt;
        if (j.region()) {
            paste_luma16(j.plan, j.rows_into(reinterpret_cast<u8*>(samples->inner_pixels_mut().data()), image.width()));
        }
        return luma16_paste_counts(j.plan, j.region() ? j.k.cw : 0, j.region() ? j.k.ch : 0);
    }
    const auto bytes = image.as_bytes_mut();
    if (!bytes) return std::nullopt;
    if (j.region()) paste_rows(j.plan, j.rows_into(bytes->data(), image.width()));
    return paste_counts(j.plan, j.region() ? j.k.cw : 0, j.region() ? j.k.ch : 0);
}

Result<DynamicImage> simd_alpha_composite(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const OverJob job = ZV_TRY(over_job(image, op, mode));
    const auto d = image.as_bytes(), s = job.other->as_bytes();
    std::vector<u8> out = pool_cpu::huge_written_bytes(d.size(), job.c, [&](u8* piece, std::size_t off, std::size_t len) {
        run_over(job.c, s.data() + off, d.data() + off, piece, len);
    });
    auto built = raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out), job.c, true);
    if (!built) return std::unexpected(built.error());
    record_counts(over_counts(image));
    return image::preserve_mode(image.variant(), std::move(*built));
}

Result<DynamicImage> simd_paste(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* p = ZV_TRY(expect_record<PipelineOp::Paste>(op, "Paste"));
    const auto job = ZV_TRY(paste_job(image, *p, mode));
    if (!job) return std::unexpected(unsupported("Paste"));
    const PastePlan* const plan = &job->plan;
    const auto& k = job->k;
    const auto in = image.as_bytes();
    const bool region = job->region();
    const auto rows_into = [&](u8* dst) { return job->rows_into(dst, image.width()); };
    count_writable_copy();
    if (plan->kind == PastePlan::Luma16) {
        std::vector<std::uint16_t> samples(in.size() / 2);
        if (!in.empty()) std::memcpy(samples.data(), in.data(), in.size());
        if (region) paste_luma16(*plan, rows_into(reinterpret_cast<u8*>(samples.data())));
        const InPlaceCounts counts = luma16_paste_counts(*plan, region ? k.cw : 0, region ? k.ch : 0);
        if (plan->mask_bytes == 0 || !plan->binary) record_pipeline_operation_vector_blocks(counts.vector_blocks);
        record_pipeline_operation_path(counts.path);
        auto built = raster::buffer::Luma16Buffer::from_raw(image.width(), image.height(), std::move(samples));
        if (!built) return std::unexpected(error::internal_error("SIMD Paste I;16 buffer shape mismatch"));
        return DynamicImage(std::move(*built));
    }
    std::vector<u8> out = copied(in);
    const PasteRows rows = rows_into(out.data());
    if (region) paste_rows(*plan, rows);
    record_paste(*plan, region ? k.cw : 0, region ? k.ch : 0);
    // A destination with a zero side comes back as the copy it is.
    auto built = raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out),
                                                                    plan->bytes, true);
    if (!built) return std::unexpected(built.error());
    return image::preserve_mode(image.variant(), std::move(*built));
}

Result<DynamicImage> simd_composite_module(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* c = ZV_TRY(expect_record<PipelineOp::CompositeModule>(op, "CompositeModule"));
    const auto plan = simd_composite_plan(shape_kind(image.variant()), mode, image.width(), image.height(), *c);
    if (!plan || !exact_bytes(image, plan->bytes)) return std::unexpected(unsupported("CompositeModule"));
    const auto second = ZV_TRY(c->image->materialized_shared_for_ops());
    const auto mask = ZV_TRY(plan_mask(*plan, c->mask.get()));
    if (second->variant() != image.variant() || !exact_bytes(*second, plan->bytes) || !mask || !*mask ||
        (*mask)->dimensions() != image.dimensions())
        return std::unexpected(unsupported("CompositeModule"));
    // The second image's bytes with the first blended in over the common top-left rectangle.
    const auto in = second->as_bytes();
    std::vector<u8> out = copied(in);
    const auto k = pool_cpu::ops::effects::clip_region(second->width(), second->height(), image.width(), image.height(), 0, 0);
    const bool region = k.cw != 0 && k.ch != 0;
    if (region)
        paste_rows(*plan, {out.data(), std::size_t{second->width()} * plan->bytes, image.as_bytes().data(),
                           std::size_t{image.width()} * plan->bytes, (*mask)->as_bytes().data(),
                           std::size_t{(*mask)->width()} * plan->mask_bytes, k});
    // The copy of the second image counts as a block copy, except for "L".
    if (plan->layout != "L") {
        record_pipeline_operation_vector_blocks((in.size() + 15) / 16);
        record_pipeline_operation_scalar_tail(in.size() % 16);
    }
    record_paste(*plan, region ? k.cw : 0, region ? k.ch : 0);
    auto built = raster::image_utils::raw_bytes_to_image_with_empty(second->width(), second->height(), std::move(out),
                                                                    plan->bytes, true);
    if (!built) return std::unexpected(built.error());
    return image::preserve_mode(image.variant(), std::move(*built));
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
