// Merge, PutAlpha, PutAlphaData, PutData and ExtractBand on the SIMD back end: bytes moved
// between bands as the CPU back end moves them ("CMYK" put-alpha converts with the CPU's
// own per-band rule).

#include <algorithm>
#include <cstring>
#include <vector>

#include "checked_dims.hpp"
#include "color/kernels.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/pixels.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/vec128.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using pipeline::PipelineOpKind;
using pipeline::PixelMode;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using u8 = std::uint8_t;

// The included builds file reads the kernel file's name from this macro, so the define has to
// stand ahead of the include.
#define ZV_KERNEL_FILE "compute/pool_simd/ops/bands_kernels.inc"
#include "compute/pool_simd/ops/kernel_builds.inc"

// Turns the run-time band count into the kernels' template argument. The default case is four
// bands, so a single band must not come here; simd_merge copies that one with memcpy instead. `d`
// is the start of the whole output, and b and e are pixel indices into it, not byte offsets.
void run_interleave(std::size_t c, const u8* const* planes, u8* d, std::size_t b, std::size_t e) noexcept {
    switch (c) {
        case 2: return ZV_DISPATCH(interleave_planes<2>(planes, d, b, e));
        case 3: return ZV_DISPATCH(interleave_planes<3>(planes, d, b, e));
        default: return ZV_DISPATCH(interleave_planes<4>(planes, d, b, e));
    }
}

// Writes pixels b up to but not including e, indexed from the start of each buffer. A null `plane`
// means the constant `alpha` for every pixel. `s` and `d` may be the same storage, as
// simd_put_alpha_in_place passes the image's bytes for both.
void run_put_alpha(const PutAlphaShape& k, const u8* s, const u8* plane, u8 alpha, u8* d, std::size_t b,
                   std::size_t e) noexcept {
    if (k.cmyk) {
        // Each colour band is combined with the pixel's fourth byte, which is overwritten with the
        // alpha in the output, so the three colours are computed first.
        for (std::size_t p = b; p < e; ++p) {
            const u8* px = s + 4 * p;
            for (std::size_t j = 0; j < 3; ++j) d[4 * p + j] = color::cmyk_band(px[j], px[3]);
            d[4 * p + 3] = plane ? plane[p] : alpha;
        }
        return;
    }
    // The key packs both pixel sizes into one number, as the kernels' template argument does: 1 to
    // 2 bytes is 10, 2 to 2 is 18, 3 to 4 is 28, and the default takes 4 to 4, which is 36.
    switch (k.in * 8 + k.out) {
        case 1 * 8 + 2: return ZV_DISPATCH(put_alpha_pixels<1 * 8 + 2>(s, plane, alpha, d, b, e));
        case 2 * 8 + 2: return ZV_DISPATCH(put_alpha_pixels<2 * 8 + 2>(s, plane, alpha, d, b, e));
        case 3 * 8 + 4: return ZV_DISPATCH(put_alpha_pixels<3 * 8 + 4>(s, plane, alpha, d, b, e));
        default: return ZV_DISPATCH(put_alpha_pixels<4 * 8 + 4>(s, plane, alpha, d, b, e));
    }
}

// Wraps finished bytes as an image of `like`'s size, with `c` bytes per pixel. Only the size of
// `like` is used, not its variant, so a caller that needs the variant kept must restore it
// afterwards.
Result<DynamicImage> built(const DynamicImage& like, std::vector<u8> bytes, std::size_t c) {
    auto img = raster::image_utils::raw_bytes_to_image_with_empty(like.width(), like.height(), std::move(bytes), c, true);
    if (!img) return std::unexpected(img.error());
    return std::move(*img);
}

// The counts of both records: from 262,144 pixels on the row-wise RGB form, else the
// whole-image table form, whose blocks hold 8 pixels of 2-byte output or 4 of 4-byte output
// (`data`: an image's alpha, whose table form counts a tail only where there is one). An
// "LA" or "PA" constant, or an "RGBA" image's alpha into "RGBA", is bytes copied with every
// alpha set: nothing counted.
InPlaceCounts put_alpha_counts(const DynamicImage& image, const PutAlphaShape& k, PixelMode source, bool data,
                               OptMode mode) {
    const std::uint64_t w = image.width(), h = image.height(), pixels = w * h, block = k.out == 2 ? 8 : 4;
    const InPlaceCounts none{0, std::nullopt, {}};
    if (data) {
        // An "RGBX" label does not match here and falls through to the table counts below.
        if (source == PixelMode::RGBA && (!mode || *mode == "RGBA")) return none;
        // The row-wise form leaves a tail in each row. A 514 x 512 image has 263,168 pixels, so it
        // counts 128 x 512 = 65,536 blocks and 2 x 512 = 1,024 tail pixels, although the total
        // divides by 4 exactly.
        if (source == PixelMode::RGB && pixels >= 262'144) return {w / 4 * h, w % 4 * h, {}};
        if (pixels % block == 0) return {pixels / block, std::nullopt, {}};
        return {pixels / block, pixels % block, {}};
    }
    switch (source) {
        case PixelMode::LA:
        case PixelMode::PA: return none;
        // The last partial block counts as a whole one and no tail is reported: 10 pixels give 3
        // blocks.
        case PixelMode::RGBA: return {(pixels + 3) / 4, std::nullopt, {}};
        case PixelMode::RGB: return pixels >= 262'144 ? InPlaceCounts{w / 4 * h, w % 4 * h, {}}
                                                      : InPlaceCounts{pixels / 4, pixels % 4, {}};
        // Twenty "L" pixels have 2-byte output and so blocks of 8: 2 blocks and a tail of 4.
        default: return {pixels / block, pixels % block, {}};
    }
}

// What a put-alpha record writes: the shape, the alpha plane (null for the constant) and the
// constant; nullopt for what the SIMD back end does not take.
struct PutAlphaJob {
    PutAlphaShape k;
    // Kept for the counts alone; the pixel work is decided by the shape.
    PixelMode source;
    // Borrowed from the record's alpha image, so the job must not outlive the record.
    const u8* plane;
    u8 alpha;
};
// The single gate for the copying and the in-place form. Both accept a record through it, and
// neither has written a byte when it refuses.
std::optional<PutAlphaJob> put_alpha_job(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    std::optional<PutAlphaJob> job;
    if (const auto* r = op.get_if<PipelineOp::PutAlpha>()) {
        if (const auto k = put_alpha_shape(shape_kind(image.variant()), r->source_mode, mode))
            job = PutAlphaJob{*k, r->source_mode, nullptr, r->alpha};
    } else if (const auto* r = op.get_if<PipelineOp::PutAlphaData>()) {
        const auto k = put_alpha_shape(shape_kind(image.variant()), r->source_mode, mode);
        // The fit is tested before the plane's bytes are taken, because the pixel loops read one
        // plane byte per pixel without checking its length.
        if (k && simd_put_alpha_plane_fits(image.width(), image.height(), r->alpha.get()))
            job = PutAlphaJob{*k, r->source_mode, r->alpha->as_bytes().data(), 0};
    }
    // An empty image is refused as well. The byte length must be exactly pixels times input bytes,
    // since the loops trust the count and would otherwise read past the storage.
    if (!job || pixels == 0 || pixels > checked_dims::MAX_PIXELS || image.as_bytes().size() != pixels * job->k.in)
        return std::nullopt;
    return job;
}

// The put-alpha output of both records, in a new image.
Result<DynamicImage> put_alpha(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto job = put_alpha_job(image, op, mode);
    if (!job) return std::unexpected(unsupported(op.kind() == PipelineOpKind::PutAlpha ? "PutAlpha" : "PutAlphaData"));
    const std::size_t pixels = std::size_t{image.width()} * image.height();
    // The buffer starts uninitialized, so the pieces below must between them write every output
    // pixel.
    std::vector<u8> out = pool_cpu::huge_uninitialized_bytes_prefaulted(pixels * job->k.out);
    const u8* const s = image.as_bytes().data();
    u8* const d = out.data();
    detail::for_pieces(pixels, [&](std::size_t b, std::size_t e) { run_put_alpha(job->k, s, job->plane, job->alpha, d, b, e); });
    auto made = built(image, std::move(out), job->k.out);
    // Counts are recorded only once the image has been built, so a failed build leaves none
    // behind.
    if (made) record_counts(put_alpha_counts(image, job->k, job->source, job->plane != nullptr, mode));
    return made;
}

}  // namespace

// The batch's image is itself the first band; only bands 1 and up are fetched from the record.
// Bands are turned into planes of one byte per pixel, then interleaved into a new image.
Result<DynamicImage> simd_merge(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* m = ZV_TRY(expect_record<PipelineOp::Merge>(op, "Merge"));
    const auto c = simd_merge_channels(shape_kind(image.variant()), image.width(), image.height(), *m, mode);
    const std::size_t pixels = std::size_t{image.width()} * image.height();
    if (!c || image.as_bytes().size() != pixels) return std::unexpected(unsupported("Merge"));
    // Owns the fetched bands while `planes` points into their bytes, so it has to live until the
    // interleave is done.
    std::vector<pipeline::SharedDynamic> held;
    std::vector<const u8*> planes{image.as_bytes().data()};
    for (std::size_t k = 1; k < *c; ++k) {
        held.push_back(ZV_TRY((*m->bands)[k]->materialized_shared_for_ops()));
        const DynamicImage& band = *held.back();
        // The record's bands passed the rules above, but the kernels read the fetched storage, so
        // its layout, size and byte length are checked here too.
        if (band.variant() != DynamicVariant::ImageLuma8 || band.dimensions() != image.dimensions() ||
            band.as_bytes().size() != pixels)
            return std::unexpected(unsupported("Merge"));
        planes.push_back(band.as_bytes().data());
    }
    std::vector<u8> out = pool_cpu::huge_uninitialized_bytes_prefaulted(pixels * *c);
    if (*c == 1) {
        // An empty vector may give a null pointer, which memcpy must not receive even for a length
        // of zero.
        if (pixels != 0) std::memcpy(out.data(), planes[0], pixels);
    } else {
        detail::for_pieces(pixels, [&](std::size_t b, std::size_t e) { run_interleave(*c, planes.data(), out.data(), b, e); });
    }
    record_pipeline_operation_path("native-copy");
    // 16 output bytes a block (12 for three bands), sixteen RGB pixels from 16 pixels on.
    const std::size_t block = *c == 3 && pixels >= 16 ? 16 : (*c == 1 ? 16 : *c == 2 ? 8 : 4);
    record_pipeline_operation_vector_blocks(pixels / block);
    // The tail is in bytes, not pixels. Three bands of 20 pixels give 1 block of 16 and a tail of
    // 3 x 4 = 12; with 10 pixels the block is 4, giving 2 blocks and a tail of 6.
    record_pipeline_operation_scalar_tail(*c * (pixels % block));
    return built(image, std::move(out), *c);
}

// The record check matters because put_alpha takes either put-alpha record; without it a
// PutAlphaData would be accepted here.
Result<DynamicImage> simd_put_alpha(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    (void)ZV_TRY(expect_record<PipelineOp::PutAlpha>(op, "PutAlpha"));
    return put_alpha(image, op, mode);
}

Result<DynamicImage> simd_put_alpha_data(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    (void)ZV_TRY(expect_record<PipelineOp::PutAlphaData>(op, "PutAlphaData"));
    return put_alpha(image, op, mode);
}

// Returns the counts to the caller instead of recording them. A nullopt means the image is
// untouched, and the caller has to take another road.
std::optional<InPlaceCounts> simd_put_alpha_in_place(DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto job = put_alpha_job(image, op, mode);
    // Only where the alpha goes into the image's own storage: the colour bytes stay.
    if (!job || job->k.in != job->k.out || job->k.cmyk) return std::nullopt;
    const auto bytes = image.as_bytes_mut();
    if (!bytes) return std::nullopt;
    u8* const d = bytes->data();
    detail::for_pieces(std::size_t{image.width()} * image.height(),
                       [&](std::size_t b, std::size_t e) { run_put_alpha(job->k, d, job->plane, job->alpha, d, b, e); });
    return put_alpha_counts(image, job->k, job->source, job->plane != nullptr, mode);
}

namespace {

// The length of the bytes a PutData record leaves over `image` (the image's, the data over their
// start) where the SIMD back end takes the record, else nullopt.
std::optional<std::uint64_t> put_data_bytes(const DynamicImage& image, const PipelineOp::PutData& r) {
    // The length follows from the record's mode, so it must agree with the image's storage, both
    // in layout and in bytes, before anything is copied. More than 32 bits of bytes are refused.
    const std::uint64_t c = pool_cpu::ops::put_data_pixel_bytes(r.source_mode);
    const std::uint64_t n = std::uint64_t{image.width()} * image.height() * c;
    if (!simd_put_data_fits(image.variant(), r.source_mode) || n > UINT32_MAX || image.as_bytes().size() != n)
        return std::nullopt;
    return n;
}
std::span<const u8> put_data_of(const PipelineOp::PutData& r) {
    // A record without data reads as zero bytes, which leaves the image's pixels as they were.
    return r.data ? std::span<const u8>(*r.data) : std::span<const u8>{};
}
// The adapter's counts: the image's bytes copied, then the data's over their start, each in
// 16-byte blocks and a byte tail.
InPlaceCounts put_data_counts(std::uint64_t n, std::uint64_t data) {
    if (data >= n) return {0, std::nullopt, "native-copy"};
    // Blocks round up, and the remainder is also reported as tail. An image of 100 bytes with 20
    // bytes of data gives 7 + 2 = 9 blocks and a tail of 4 + 4 = 8.
    const auto blocks = [](std::uint64_t b) { return (b + 15) / 16; };
    return {blocks(n) + blocks(data), n % 16 + data % 16, "native-copy"};
}

}  // namespace

Result<DynamicImage> simd_put_data(const DynamicImage& image, const PipelineOp& op, OptMode) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::PutData>(op, "PutData"));
    const std::optional<std::uint64_t> n = put_data_bytes(image, *r);
    if (!n) return std::unexpected(unsupported("PutData"));
    const std::span<const u8> data = put_data_of(*r);
    std::vector<u8> out = pool_cpu::huge_uninitialized_bytes_prefaulted(*n);
    record_pipeline_operation_path("native-copy");
    // Data longer than the image is cut to the image's length. When the data covers everything,
    // the old pixels are not copied at all.
    if (data.size() >= *n) {
        if (*n != 0) std::memcpy(out.data(), data.data(), *n);
    } else {
        // The image's bytes, then the data over their start.
        count_writable_copy();
        const auto whole = copy_native_bytes(image.as_bytes(), out);
        // The order matters: copying the image last would undo the data. Here the data is shorter
        // than the output, so taking that prefix stays in range.
        const auto prefix = copy_native_bytes(data, std::span<u8>(out).first(data.size()));
        if (!whole || !prefix) return std::unexpected(error::internal_error("SIMD PutData buffer shape mismatch"));
        const InPlaceCounts counts = put_data_counts(*n, data.size());
        record_pipeline_operation_vector_blocks(counts.vector_blocks);
        // The tail is present in this branch, because put_data_counts omits it only when the data
        // covers the image.
        record_pipeline_operation_scalar_tail(*counts.scalar_tail);
    }
    const std::size_t c = pool_cpu::ops::put_data_pixel_bytes(r->source_mode);
    auto img = built(image, std::move(out), c);
    if (!img) return img;
    // The build above knew only the bytes per pixel, so the input's variant is passed on here to
    // keep the storage kind.
    return image::preserve_mode(image.variant(), std::move(*img));
}

// Only the data's prefix is written; the bytes after it are already the image's own. The counts
// are nevertheless those of the copying form, so both report the same for the same record.
std::optional<InPlaceCounts> simd_put_data_in_place(DynamicImage& image, const PipelineOp& op) {
    const auto* r = op.get_if<PipelineOp::PutData>();
    const std::optional<std::uint64_t> n = r ? put_data_bytes(image, *r) : std::nullopt;
    if (!n) return std::nullopt;
    const std::span<const u8> data = put_data_of(*r);
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(*n, data.size()));
    const auto bytes = image.as_bytes_mut();
    if (!bytes) return std::nullopt;
    if (count != 0) std::memcpy(bytes->data(), data.data(), count);
    return put_data_counts(*n, data.size());
}

Result<DynamicImage> simd_extract_band(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::ExtractBand>(op, "ExtractBand"));
    const auto c = native_chops_layout(image.variant(), mode);
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    // The CPU gives an index past the bands as 255 on "L" and "RGB" and the last band
    // elsewhere: only the bands themselves are taken.
    if (!c || r->band >= *c || pixels == 0 || image.as_bytes().size() != pixels * *c)
        return std::unexpected(unsupported("ExtractBand"));
    const auto src = image.as_bytes();
    std::vector<u8> band;
    std::uint64_t blocks = 0, tail = 0;
    // A single band is the image's own bytes, counted wholly as tail, which makes the path below
    // "scalar-gather".
    if (*c == 1) {
        band.assign(src.begin(), src.end());
        tail = pixels;
    } else if (*c == 3) {
        auto g = gather_rgb_channel_neon(src, r->band);
        band = std::move(g.bytes), blocks = g.vector_blocks, tail = g.scalar_tail;
    } else {
        using pool_cpu::ops::gather_native_channel;
        pool_cpu::ops::GatheredChannel g;
        // Since the band is below the channel count, the keys cannot collide: two channels give 8
        // and 9, four give 16 to 19, and the default is the fourth band of four.
        switch (*c * 4 + r->band) {
            case 8: g = gather_native_channel<2, 0>(src); break;
            case 9: g = gather_native_channel<2, 1>(src); break;
            case 16: g = gather_native_channel<4, 0>(src); break;
            case 17: g = gather_native_channel<4, 1>(src); break;
            case 18: g = gather_native_channel<4, 2>(src); break;
            default: g = gather_native_channel<4, 3>(src); break;
        }
        band = std::move(g.bytes), blocks = g.blocks, tail = g.tail;
    }
    record_pipeline_operation_vector_blocks(blocks);
    // The path follows the work counted, not the layout: an RGB image that yielded no vector block
    // is reported as "scalar-gather" too.
    record_pipeline_operation_path(blocks == 0 ? "scalar-gather" : *c == 3 ? "neon-deinterleave" : "vector-gather");
    if (tail != 0) record_pipeline_operation_scalar_tail(tail);
    return built(image, std::move(band), 1);
}

namespace {

// The record's value written over its pixel, its bytes as the CPU lays them out: grey, grey and
// alpha (byte 3), bytes 0 to c - 1, or a 16-bit grey sample of its low 16 bits.
void put_pixel_block(DynamicImage& image, const PipelineOp::PutPixel& r, std::uint8_t c) {
    // Neither bounds nor layout are checked here; both callers do that first. The 16-bit storage
    // is handled before the byte layouts, and larger values keep their low 16 bits: 70,000 is
    // stored as 4,464.
    if (auto* grey16 = image.as_mut<raster::buffer::Luma16Buffer>()) {
        grey16->inner_pixels_mut()[std::size_t{r.y} * image.width() + r.x] = static_cast<std::uint16_t>(r.value);
        return;
    }
    const auto byte = [&](unsigned i) { return static_cast<u8>(r.value >> (8 * i)); };
    // Grey with alpha takes its second byte from the top of the value: 0x80000040 writes 0x40 and
    // then 0x80. Only the first `c` of these bytes are copied.
    const u8 px[4] = {byte(0), byte(c == 2 ? 3 : 1), byte(2), byte(3)};
    std::memcpy(image.as_bytes_mut()->data() + (std::size_t{r.y} * image.width() + r.x) * c, px, c);
}

}  // namespace

Result<DynamicImage> simd_put_pixel(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::PutPixel>(op, "PutPixel"));
    const auto c = native_putpixel_layout(image.variant(), mode);
    const std::uint64_t w = image.width(), h = image.height();
    // The position is tested against the size before the write, as a column past the width would
    // land in a later row or beyond the storage.
    if (!c || r->x >= w || r->y >= h || image.as_bytes().size() != w * h * *c) return std::unexpected(unsupported("PutPixel"));
    // The input is const, so the whole image is copied for the sake of one pixel;
    // simd_put_pixel_in_place avoids that.
    DynamicImage out = writable_copy(image);
    put_pixel_block(out, *r, *c);
    record_pipeline_operation_vector_blocks(1);
    return out;
}

std::optional<InPlaceCounts> simd_put_pixel_in_place(DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* r = op.get_if<PipelineOp::PutPixel>();
    const auto c = r ? native_putpixel_layout(image.variant(), mode) : std::nullopt;
    const std::uint64_t w = image.width(), h = image.height();
    // The layout test comes first: it is also empty when the record is of another kind, so `r` is
    // not dereferenced while null.
    if (!c || r->x >= w || r->y >= h || image.as_bytes().size() != w * h * *c) return std::nullopt;
    put_pixel_block(image, *r, *c);
    return InPlaceCounts{1, std::nullopt, {}};
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
