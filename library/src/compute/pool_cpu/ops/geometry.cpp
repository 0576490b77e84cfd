// The six geometry executors and the helpers their kernels share.

#include "compute/pool_cpu/ops/geometry.hpp"

#include "image/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "checked_dims.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/geometry_internal.hpp"
#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "raster/image_utils.hpp"
#include "ops/vek_resize.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_cpu::ops::geometry {

namespace pr = raster::traits::primitive;
namespace vr = zarvel::ops::vek_resize;
using namespace detail;
using raster::dynamic::DynamicVariant;
using pipeline::PipelineOp;

// ---------------------------------------------------------------------------
// Shared helpers

namespace detail {

Result<DynamicImage> zero_four_byte(std::uint32_t w, std::uint32_t h) {
    return DynamicImage(ZV_TRY(raster::buffer::Rgba8Buffer::new_(w, h)));
}

// Takes ownership of the levels, reduces them to one grey channel, thresholds that in place and
// hands it back under the storage variant the caller names, normally that of the source image.
DynamicImage bilevel(DynamicImage levels, DynamicVariant variant) {
    auto l = std::move(levels).into_luma8();
    // The cut is at the middle of the byte range: 127 becomes 0 and 128 becomes 255, so the result
    // holds only those two values.
    for (auto& v : l.inner_pixels_mut()) v = v >= 128 ? 255 : 0;
    return image::preserve_mode(variant, DynamicImage(std::move(l)));
}

}  // namespace detail

namespace {


bool is_la8(const DynamicImage& im) { return im.variant() == DynamicVariant::ImageLumaA8; }

// ---------------------------------------------------------------------------
// Resize with a box

Result<DynamicImage> boxed_vek(const DynamicImage& im, std::uint32_t W, std::uint32_t H, std::uint8_t filter,
                               ModeName mode, double x0, double y0, double x1, double y1) {
    // The box is given in pixels of the image passed in. The second pass of a two-step resize must
    // therefore use the height of the intermediate image, not that of the source.
    return vr::vek_resize_boxed_with_parallel_pixel_threshold(im, W, H, filter, mode, 0, x0, y0, x1, y1);
}

// Picks one boxed resize or two. In the two-step form the first pass changes only the height and
// the second only the width, and both follow the same split by sample kind as the single pass.
Result<DynamicImage> resize_box(const DynamicImage& image, const PipelineOp::ResizeBox& r, ModeName mode) {
    const auto [w, h] = image.dimensions();
    const std::uint32_t W = r.width, H = r.height;
    const std::uint8_t f = r.filter;
    const bool is_i = mode_is(mode, "I");
    // Nearest moves "I" pixels as plain bytes.
    const ModeName plain_mode = (f == vr::FILTER_NEAREST && !mode_is(mode, "F")) ? std::nullopt : mode;
    // Two passes need a shrinking height and a source more than 100 times as tall as wide: width
    // 10 qualifies at height 1001 but not at 1000. The product is taken in 64 bits so that a large
    // width cannot wrap.
    const bool two_pass = H < h && std::uint64_t{w} * 100 < h;
    if (!two_pass) {
        // An "I" image keeps one 32-bit sample in the four bytes of a pixel. Filtering those bytes
        // as separate channels would give meaningless numbers, so filtered "I" has its own kernel,
        // while nearest can move the four bytes together.
        if (is_i && f != vr::FILTER_NEAREST) return resize_i_boxed(image, W, H, f, r.left, r.upper, r.right, r.lower);
        return boxed_vek(image, W, H, f, plain_mode, r.left, r.upper, r.right, r.lower);
    }
    // Very tall sources shrink vertically first.
    std::optional<std::string_view> working;
    // Set only for straight alpha that is going to be filtered. Other modes in four-byte storage,
    // such as "CMYK", leave it empty because their fourth byte is not alpha, and nearest mixes no
    // pixels, so it needs no weighting.
    if (f != vr::FILTER_NEAREST) {
        if (is_rgba8(image) && (!mode || *mode == "RGBA")) working = "RGBa";
        else if (is_la8(image) && (!mode || *mode == "LA")) working = "La";
    }
    if (working) {
        // Colour is weighted by alpha once, before both passes, and restored once after them. The
        // intermediate stays premultiplied, and the working mode name tells the resizer so.
        const DynamicImage src = vr::premultiply_alpha(image);
        // The full width and the vertical limits of the box are used here, the horizontal limits
        // in the next pass. A 10 by 2000 source going to 5 by 100 becomes 10 by 100 first, then 5
        // by 100.
        const DynamicImage p1 = ZV_TRY(boxed_vek(src, w, H, f, working, 0.0, r.upper, w, r.lower));
        DynamicImage p2 = ZV_TRY(boxed_vek(p1, W, H, f, working, r.left, 0.0, r.right, H));
        vr::unpremultiply_alpha_in_place(p2);
        return p2;
    }
    // The same vertical and horizontal split as above, on whole 32-bit samples.
    if (is_i && f != vr::FILTER_NEAREST) {
        const DynamicImage p1 = ZV_TRY(resize_i_boxed(image, w, H, f, 0.0, r.upper, w, r.lower));
        return resize_i_boxed(p1, W, H, f, r.left, 0.0, r.right, H);
    }
    const DynamicImage p1 = ZV_TRY(boxed_vek(image, w, H, f, plain_mode, 0.0, r.upper, w, r.lower));
    return boxed_vek(p1, W, H, f, plain_mode, r.left, 0.0, r.right, H);
}

// ---------------------------------------------------------------------------
// Transpose of storage the byte kernels do not take: same variant, pixel by pixel.

DynamicImage swap_typed(const DynamicImage& image, std::uint8_t method) {
    // The visitor is compiled for each storage type, and the output buffer has the same type as
    // the source, so the variant survives the swap.
    return std::visit(
        [&](const auto& b) -> DynamicImage {
            using B = std::remove_cvref_t<decltype(b)>;
            // The swapped buffer has as many pixels as the source, which passed the guard.
            B out = *B::new_(b.height(), b.width());
            const auto s = b.samples();
            auto d = out.inner_pixels_mut();
            // Size of a whole pixel in bytes, for example 3 * 2 = 6 for three 16-bit channels. The
            // kernel moves pixels as opaque blocks of this size, so the sample type never matters
            // to it.
            const std::size_t p = B::CHANNELS * sizeof(typename B::Subpixel);
            const std::span<const std::uint8_t> sb(reinterpret_cast<const std::uint8_t*>(s.data()), s.size_bytes());
            const std::span<std::uint8_t> db(reinterpret_cast<std::uint8_t*>(d.data()), d.size_bytes());
            // The dimensions are those of the source; the kernel writes into a buffer with the
            // sides exchanged.
            transpose_bytes_serial(sb, db, {b.width(), b.height(), p}, method);
            return DynamicImage(std::move(out));
        },
        image.storage());
}

// Methods 0, 1 and 3 keep the image's size; 2, 4, 5 and 6 exchange width and height. Each group
// has a byte path and a fallback for other storage.
Result<DynamicImage> transpose(const DynamicImage& image, std::uint8_t method) {
    const auto [w, h] = image.dimensions();
    const std::uint8_t c = image.channels();
    // Empty images are excluded too, so the byte kernels below always get at least one row and one
    // column.
    const bool bytes8 = is_8bit(image) && w != 0 && h != 0;
    switch (method) {
        case 0:
        case 1:
        case 3: {
            if (!bytes8) return method == 0 ? image.fliph() : method == 1 ? image.flipv() : image.rotate180();
            // The size is checked before anything is allocated, so dimensions that do not pass
            // return an error instead of reaching the kernel.
            const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(w, h, c));
            // The two flags mirror along the width and along the height. Method 0 sets the first,
            // method 1 the second, and method 3 sets both, which is a half turn.
            std::vector<std::uint8_t> out = transpose_bytes_rows(image.as_bytes(), {w, h, c}, method != 1, method != 0);
            compute::record_pipeline_allocation(dims.byte_count);
            return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), c, false);
        }
        case 2:
        case 4:
        case 5:
        case 6: {
            // A single pixel has nothing to move, so it skips the huge-page buffer. The quarter
            // turns have ready image methods; methods 5 and 6 go through the typed swap.
            if (!bytes8 || (w == 1 && h == 1)) {
                if (method == 2) return image.rotate270();
                if (method == 4) return image.rotate90();
                return swap_typed(image, method);
            }
            // Height comes first because the output's width is the source's height.
            const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(h, w, c));
            // On huge pages: the output is written down its columns, tile by tile, every byte.
            std::vector<std::uint8_t> out = huge_uninitialized_bytes_prefaulted(static_cast<std::size_t>(dims.byte_count));
            compute::record_pipeline_allocation(dims.byte_count);
            const TransposeDims td{w, h, c};
            // Tiling is used when both sides are at least 32 and there are at least 262,144
            // pixels: 512 by 512 is tiled, 512 by 511 is not. Whichever kernel runs must write
            // every byte, since the buffer starts uninitialized.
            if (w < 32 || h < 32 || std::uint64_t{w} * h < 262'144) transpose_bytes_serial(image.as_bytes(), out, td, method);
            else transpose_bytes_tiled(image.as_bytes(), out, td, method);
            return raster::image_utils::raw_bytes_to_image_with_empty(h, w, std::move(out), c, false);
        }
        default:
            return std::unexpected(
                error::internal_error("internal error: entered unreachable code: unsupported tiled transpose method"));
    }
}

// ---------------------------------------------------------------------------
// Crop

Result<DynamicImage> crop(const DynamicImage& image, const PipelineOp::Crop& r) {
    // Tested before the subtraction below, which is unsigned and would wrap to a huge size. Equal
    // edges pass and give a side of 0.
    if (r.right < r.left) return std::unexpected(error::internal_error("crop pipeline width underflow after normalization"));
    if (r.lower < r.upper)
        return std::unexpected(error::internal_error("crop pipeline height underflow after normalization"));
    const std::uint32_t cw = r.right - r.left, chh = r.lower - r.upper;
    if (!is_8bit(image)) return image.crop_imm(r.left, r.upper, cw, chh);
    const std::uint8_t c = image.channels();
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(cw, chh, c));
    const auto [w, h] = image.dimensions();
    // The right and lower edges are exclusive, so a box ending exactly at the image's width or
    // height is accepted. The row copies below rely on this bound to stay inside the source.
    if (r.right > w || r.lower > h) return std::unexpected(error::internal_error("crop box lies outside the image"));
    std::vector<std::uint8_t> out = dims.alloc_buffer();
    const std::uint8_t* src = image.as_bytes().data();
    const std::size_t row = std::size_t{cw} * c;
    // Copies output rows b up to but not including e. Ranges that do not overlap write separate
    // parts of the output, so the pool can run them at once. With width 100, three channels, left
    // 10 and upper 5, output row 2 starts at source byte (7 * 100 + 10) * 3 = 2130.
    auto rows = [&](std::size_t b, std::size_t e) {
        for (std::size_t y = b; y < e; ++y)
            std::memcpy(out.data() + y * row, src + ((r.upper + y) * std::size_t{w} + r.left) * c, row);
    };
    // Crops below 4 MiB are copied on the calling thread; 1024 by 1024 with four channels is
    // exactly at the limit and goes to the pool.
    if (dims.byte_count < 4'194'304) rows(0, chh);
    else parallel_for(chh, 1, rows);
    return raster::image_utils::raw_bytes_to_image_with_empty(cw, chh, std::move(out), c, false);
}

// ---------------------------------------------------------------------------
// Rotate

Result<DynamicImage> rotate(const DynamicImage& image, const PipelineOp::Rotate& r, ModeName mode) {
    // The remainder keeps the sign of the angle, so negative angles are lifted by one turn: -90
    // becomes 270 and -450 also becomes 270.
    double a = std::fmod(r.angle, 360.0);
    if (a < 0) a += 360.0;
    const auto [w, h] = image.dimensions();
    // The exact turns below move whole pixels and assume rotation about the image's own middle. A
    // recorded centre or shift breaks that assumption, so such records go to the sampler at any
    // angle.
    if (!r.center && !r.translate) {
        if (std::fabs(a) <= 2.220446049250313e-16) return image;
        if (a == 90.0) {
            // The image's methods turn the opposite way to the record's angle, hence rotate270 for
            // 90 and rotate90 for 270. They also exchange the sides, which is what expand asks for
            // here.
            if (r.expand) return image.rotate270();
            // Without expand the canvas keeps its size, and only a square one is filled exactly by
            // a quarter turn. Other shapes fall through to the sampler, which can crop and fill.
            // The empty fill is enough because no pixel is left uncovered.
            if (w == h) return image::preserve_mode(image.variant(), ZV_TRY(rotate_90_non_expand(image, 0, {})));
        } else if (a == 180.0) {
            return image.rotate180();
        } else if (a == 270.0) {
            if (r.expand) return image.rotate90();
            if (w == h) return image::preserve_mode(image.variant(), ZV_TRY(rotate_90_non_expand(image, 1, {})));
        }
    }
    return rotate_sampled(image, r, mode);
}

// ---------------------------------------------------------------------------
// Thumbnail

Result<DynamicImage> thumbnail(const DynamicImage& image, const PipelineOp::Thumbnail& r, ModeName mode) {
    // Refused before the sizes are used, because the target sides later serve as divisors.
    if (r.width == 0 || r.height == 0) return std::unexpected(error::value_error("thumbnail size must be > 0"));
    const auto [w, h] = image.dimensions();
    // Each side is limited on its own, so a thumbnail never enlarges and the proportions are not
    // adjusted here: 100 by 50 with a request of 200 by 20 gives 100 by 20.
    const std::uint32_t W = std::min(w, r.width), H = std::min(h, r.height);
    // Palette indices have no meaningful average, so "P" is sampled by nearest whatever filter was
    // recorded, and "1" is treated likewise.
    const std::uint8_t filter = mode_in(mode, {"1", "P"}) ? vr::FILTER_NEAREST : r.filter;
    // Storage that can hold alpha is reduced beforehand only under the modes listed below. A plain
    // "LA" or "RGBA" image goes straight to the resampler.
    const bool alpha_storage = is_la8(image) || is_rgba8(image);
    // The box pre-reduction works on bytes; wider storage is resampled directly.
    bool consider = is_8bit(image) && (!alpha_storage || mode_in(mode, {"CMYK", "RGBa", "F"}) ||
                                       (mode_in(mode, {"RGBX", "I"}) && filter != vr::FILTER_NEAREST));
    if (filter == vr::FILTER_NEAREST) consider = false;
    std::uint32_t fx = 1, fy = 1;
    if (consider) {
        // Half the shrink ratio, truncated, is taken by the box reduction and the rest by the
        // filter. From 1000 to 100 the factor is 5, leaving 200 pixels to filter down to 100; from
        // 1000 to 400 it is 1.25, cut to 1, so nothing is reduced.
        fx = std::max<std::uint32_t>(1, pr::saturate_cast<std::uint32_t>(0.5 * (static_cast<double>(w) / W)));
        fy = std::max<std::uint32_t>(1, pr::saturate_cast<std::uint32_t>(0.5 * (static_cast<double>(h) / H)));
    }
    const bool is_i = is_rgba8(image) && mode_is(mode, "I");
    const bool is_f = is_rgba8(image) && mode_is(mode, "F");
    DynamicImage out;
    if (fx > 1 || fy > 1) {
        // Rounded up so that a partial last block still yields a pixel: 1001 columns at factor 5
        // give 201. The 64-bit sum cannot wrap.
        const std::uint32_t rw = static_cast<std::uint32_t>((std::uint64_t{w} + fx - 1) / fx);
        const std::uint32_t rh = static_cast<std::uint32_t>((std::uint64_t{h} + fy - 1) / fy);
        DynamicImage work;
        // "F" and "I" pixels are 32-bit samples in four-byte storage and must be averaged as such;
        // the other modes are averaged channel by channel as bytes.
        if (is_f) work = ZV_TRY(reduce_f_thumbnail(image, rw, rh, fx, fy));
        else if (is_i) work = ZV_TRY(reduce_i_thumbnail(image, rw, rh, fx, fy));
        else work = ZV_TRY(execute_reduce(image, fx, fy, mode));
        // The box is the source size in reduced pixels, fractions included. For 1001 columns at
        // factor 5 it ends at 200.2, not at the reduced width of 201, since the last block covers
        // only one source column. Using 201 would shift the picture slightly.
        const double bw = static_cast<double>(w) / fx, bh = static_cast<double>(h) / fy;
        if (is_i) out = ZV_TRY(resize_i_boxed(work, W, H, filter, 0.0, 0.0, bw, bh));
        else out = ZV_TRY(boxed_vek(work, W, H, filter, mode, 0.0, 0.0, bw, bh));
    } else if (is_i) {
        out = ZV_TRY(resize_i(image, W, H, filter));
    } else if (is_f) {
        out = ZV_TRY(resize_f(image, W, H, filter));
    } else {
        out = ZV_TRY(vr::vek_resize(image, W, H, filter, mode));
    }
    // Whichever route was taken, the result goes back under the storage variant of the source.
    return image::preserve_mode(image.variant(), std::move(out));
}

}  // namespace

// ---------------------------------------------------------------------------
// Executors

Result<DynamicImage> execute_resize(const DynamicImage& image, const PipelineOp& op,
                                    std::optional<std::string_view> mode) {
    // A plain resize goes to the overload that takes sizes, and a boxed one to the local routine;
    // other record kinds are an error.
    if (const auto* r = op.get_if<PipelineOp::Resize>()) return execute_resize(image, r->width, r->height, r->filter, mode);
    if (const auto* r = op.get_if<PipelineOp::ResizeBox>()) return guard_alloc([&] { return resize_box(image, *r, mode); });
    return std::unexpected(wrong_record("Resize"));
}

// The mode is not needed, because a crop copies whole pixels without interpreting them.
Result<DynamicImage> execute_crop(const DynamicImage& image, const PipelineOp& op, std::optional<std::string_view>) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::Crop>(op, "Crop"));
    return guard_alloc([&] { return crop(image, *r); });
}

std::optional<Result<DynamicImage>> execute_crop_resize(const DynamicImage& image, const PipelineOp::Crop& crop,
                                                      const PipelineOp::Resize& resize,
                                                      std::optional<std::string_view> mode) {
    // An empty optional means that the pair was not handled, which a caller can tell apart from a
    // resize that ran and failed. Testing first also keeps the subtractions below from wrapping.
    if (crop.right < crop.left || crop.lower < crop.upper) return std::nullopt;
    return guard_alloc([&] {
        // The window is passed as origin and size, not as corners: a crop of (10, 20, 110, 70)
        // becomes origin 10, 20 and size 100 by 50.
        return vr::vek_resize_window(image, crop.left, crop.upper, crop.right - crop.left, crop.lower - crop.upper,
                                     resize.width, resize.height, resize.filter, mode);
    });
}

Result<DynamicImage> rotate_sampled(const DynamicImage& image, const PipelineOp::Rotate& r, ModeName mode) {
    std::uint8_t filter = r.filter;
    bool nearest = r.nearest_only || filter == vr::FILTER_NEAREST;
    // Indices and bilevel pixels must not be blended, so these modes force nearest even when the
    // record names a filter. The filter is then overwritten so that it and the flag agree.
    if (!nearest && mode_in(mode, {"P", "1"})) nearest = true;
    if (nearest) filter = vr::FILTER_NEAREST;
    PackedFill fill;
    if (r.fill) {
        fill.present = true;
        // The first band sits in the lowest byte: 0x80050505 unpacks to (5, 5, 5, 128). For a
        // two-band image the next step turns that into (5, 128, 0, 128), with grey and alpha in
        // the first two places.
        for (int i = 0; i < 4; ++i) fill.c[i] = static_cast<std::uint8_t>(*r.fill >> (8 * i));
        // The record holds a two-band fill as (L, L, L, A), whether or not the mode
        // was tracked this far.
        if (mode_in(mode, {"PA", "LA", "La"}) || is_la8(image)) fill.c = {fill.c[0], fill.c[3], 0, fill.c[3]};
    }
    // An infinite angle reduces to NaN, and a NaN angle makes every matrix entry NaN: the
    // filtered rows and the 16-bit nearest rows then fail every range test and write the fill,
    // while the 16.16 nearest steps (NaN taken as 0) copy the source pixel (0, 0) everywhere.
    double a = std::fmod(r.angle, 360.0);
    if (a < 0) a += 360.0;
    // "LA" and "RGBA" are sampled premultiplied and returned straight.
    const bool straight = !nearest && !mode_in(mode, {"F", "I", "RGBa", "RGBX", "CMYK", "PA", "La"}) &&
                          (is_la8(image) || is_rgba8(image));
    // The sampler gets the reduced angle along with the centre and shift, and its result is
    // returned under the source's variant.
    return image::preserve_mode(image.variant(), ZV_TRY(rotate_arbitrary_generic(image, r.expand, fill, filter, nearest,
                                                                         r.center, r.translate, a, mode, straight)));
}

Result<DynamicImage> execute_rotate(const DynamicImage& image, const PipelineOp& op,
                                    std::optional<std::string_view> mode) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::Rotate>(op, "Rotate"));
    return guard_alloc([&] { return rotate(image, *r, mode); });
}

// The mode is ignored here as well: pixels change place but not value.
Result<DynamicImage> execute_transpose(const DynamicImage& image, const PipelineOp& op,
                                       std::optional<std::string_view>) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::Transpose>(op, "Transpose"));
    return guard_alloc([&] { return transpose(image, r->method); });
}

Result<DynamicImage> execute_thumbnail(const DynamicImage& image, const PipelineOp& op,
                                       std::optional<std::string_view> mode) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::Thumbnail>(op, "Thumbnail"));
    return guard_alloc([&] { return thumbnail(image, *r, mode); });
}

Result<DynamicImage> execute_reduce(const DynamicImage& image, const PipelineOp& op,
                                    std::optional<std::string_view> mode) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::Reduce>(op, "Reduce"));
    // Calls the overload that takes the factors. For a "1" image its result still holds grey
    // means, which the step below turns back into two levels.
    DynamicImage out = ZV_TRY(execute_reduce(image, r->x_factor, r->y_factor, mode));
    // Each block's 8-bit mean is thresholded as a filtered "1" resize does. A factor of 1
    // averages nothing and is a copy, as the other back ends make it.
    if (mode_is(mode, "1") && (r->x_factor > 1 || r->y_factor > 1)) return bilevel(std::move(out), image.variant());
    return out;
}

}  // namespace zarvel::compute::pool_cpu::ops::geometry
