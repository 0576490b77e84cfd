// Resampling on the SIMD back end: Resize (with and without a source box), Reduce and
// Thumbnail. The support tests admit exactly the cases each engine reproduces. Nearest rows
// of the byte layouts, copies and zero fills run here on the vector layer; the filtered
// passes, the float and integer engines and the box reductions are the CPU back end's
// vectorised engines, so the two back ends share one definition of those bits. Telemetry is
// counted from the sizes, whatever the kernels did.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "checked_dims.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/vec128.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "ops/vek_resize.hpp"
#include "ops/vek_resize_tiles.hpp"
#include "raster/buffer.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

namespace geo = pool_cpu::ops::geometry;
namespace vr = zarvel::ops::vek_resize;
using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using u64 = std::uint64_t;
using OptBytes = std::optional<u64>;

// Marks a group in NearestColumns::first whose source pixels span more than 16 bytes, so one load
// and shuffle cannot serve it. A real entry is a byte offset inside a source row, far below this
// value.
constexpr u64 NEAREST_GATHER = UINT64_MAX;
// Exclusive bound on pixel and byte counts in the copy and reduce tests below.
constexpr u64 U32_LIMIT = u64{1} << 32;

// The column side of a nearest resize: the map, and per group of 16 / p output pixels the
// first source byte and the shuffle that picks the group's pixels out of the 16 bytes there.
struct NearestColumns {
    // Bytes per pixel. 16 / p is the pixel count of a group, so p = 3 gives groups of five pixels
    // that fill 15 bytes.
    std::size_t p;
    // Source column of each output column, in pixels and not bytes.
    std::vector<u64> map;
    // One entry per group: a byte offset into the source row, or NEAREST_GATHER, in which case the
    // group's shuffle entries stay unset and the pixels have to be taken through `map`.
    std::vector<u64> first;
    // Sixteen entries per group, relative to `first`. Entries past the group's last pixel stay
    // 0xFF, outside the 0 to 15 of real ones.
    std::vector<std::uint8_t> shuffle;
};

// Has to be defined before the include that follows. Keep both after NearestColumns, which the
// nearest_row kernel dispatched from nearest_rows takes as an argument.
#define ZV_KERNEL_FILE "compute/pool_simd/ops/resize_kernels.inc"
#include "compute/pool_simd/ops/kernel_builds.inc"

bool is_fi(OptMode m) noexcept { return is_mode(m, "F") || is_mode(m, "I"); }
bool is_i16(OptMode m) noexcept { return is_mode(m, "I;16") || is_mode(m, "I;16L") || is_mode(m, "I;16B") || is_mode(m, "I;16N"); }
// Product of a and b, or nullopt when it does not fit 64 bits. Callers test whether a value is
// present, so a product of zero counts as success.
OptBytes mul(u64 a, u64 b) noexcept {
    u64 r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

error::VekError declined() { return unsupported("Resize"); }

void record(std::string_view path, u64 blocks, u64 tail = 0) {
    record_pipeline_operation_path(path);
    record_pipeline_operation_vector_blocks(blocks);
    record_pipeline_operation_scalar_tail(tail);
}

// The pixel limit, before anything is allocated.
Status check_output(u64 w, u64 h) {
    // The product cannot wrap as long as both sides fit 32 bits, which the narrowing casts further
    // down also rely on.
    if (w * h > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(w * h));
    return {};
}

// Builds the image from raw bytes, then hands it to preserve_mode with the variant of `like`, so a
// result keeps the kind of its source. `bytes` is moved from.
Result<DynamicImage> bytes_image(const DynamicImage& like, u64 w, u64 h, std::vector<std::uint8_t> bytes, u64 c) {
    auto img = ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(static_cast<std::uint32_t>(w),
                                                                         static_cast<std::uint32_t>(h), std::move(bytes),
                                                                         c, false));
    return image::preserve_mode(like.variant(), std::move(img));
}

// n zero bytes as a w x h image of c channels, recorded with `path` and n's blocks.
Result<DynamicImage> zeros(const DynamicImage& like, u64 w, u64 h, u64 c, bool fill) {
    // Comes first, so an oversized request fails before the vector is allocated and before
    // anything is recorded.
    ZV_TRY_VOID(check_output(w, h));
    const u64 n = w * h * c;
    // A fill counts whole blocks and a byte tail, the other path rounds up: 20 bytes give 1 block
    // and a tail of 4 as a fill, but 2 blocks and no tail as "vector".
    if (fill) record("native-zero-fill", n / 16, n % 16);
    else record("vector", ceil_div(n, 16));
    return bytes_image(like, w, h, std::vector<std::uint8_t>(n), c);
}

// ---- Support ----

// Bytes per pixel of the resize tests: 4 for "F"/"I" on four-byte storage, 2 for the 16-bit
// modes on Luma16, else the copy layout; the byte length (when known) must match.
std::optional<u64> resize_bpp(std::uint8_t kind, u64 w, u64 h, OptBytes bytes, OptMode mode) {
    u64 bpp = 0;
    if (is_fi(mode)) {
        // "F" and "I" samples are four bytes wide and are carried in the four-channel byte
        // variant, so another kind cannot hold them.
        if (kind != 3) return std::nullopt;
        bpp = 4;
    } else if (kind == 4 && is_i16(mode)) {
        bpp = 2;
    } else if (const auto c = shape_native_copy_channels(kind, mode)) {
        bpp = *c;
    } else {
        return std::nullopt;
    }
    // The multiplication by bpp is overflow-checked. Without a known byte length the layout alone
    // decides; with one, a buffer that is too short or too long is declined, since the kernels
    // address rows by pointer.
    const auto n = mul(w * h, bpp);
    if (!n || (bytes && *bytes != *n)) return std::nullopt;
    return bpp;
}

// The size rules of a resize, in order: an empty output is declined, an empty source is accepted
// because the result is just zeros, an unchanged size follows the copy's limits, and the rest
// needs byte counts that fit 64 bits.
bool resize_dims(u64 w, u64 h, u64 ow, u64 oh, u64 bpp) {
    if (ow == 0 || oh == 0) return false;
    if (w == 0 || h == 0) return true;
    // An unchanged size is a plain copy, which takes at least 16 bytes: a 3 x 5 image of one-byte
    // pixels (15 bytes) is declined, a 4 x 4 one is accepted. The pixel count is bounded first, so
    // the product with bpp cannot wrap.
    if (w == ow && h == oh) return ow * oh < U32_LIMIT && ow * oh * bpp < U32_LIMIT && ow * oh * bpp >= 16;
    // The first product is the intermediate image after the horizontal pass (new width, old
    // height), the second the output.
    return mul(ow * h, bpp) && mul(ow * oh, bpp);  // nearest maps exist for non-zero sides
}

bool resize_supported(std::uint8_t kind, u64 w, u64 h, OptBytes bytes, u64 ow, u64 oh, std::uint8_t filter,
                      OptMode mode) {
    const auto bpp = resize_bpp(kind, w, h, bytes, mode);
    // The CPU back end thresholds a filtered "1" resize; the front end records nearest for it.
    if (!bpp || (is_mode(mode, "1") && filter != vr::FILTER_NEAREST && (w != ow || h != oh))) return false;
    return resize_dims(w, h, ow, oh, *bpp);
}

// (channels, premultiplied) of a boxed resize's byte layout.
std::optional<std::pair<u64, bool>> fit_layout(std::uint8_t kind, OptMode mode) {
    // With no mode given, each variant is read as its default layout; a named mode has to match
    // one listed for that variant.
    const bool any = !mode;
    switch (kind) {
        case 0: if (any || is_mode(mode, "1") || is_mode(mode, "L") || is_mode(mode, "P")) return std::pair<u64, bool>{1, false}; break;
        case 1:
            // "LA" and "PA" share the two-byte layout but not the alpha handling: palette indices
            // cannot be scaled by alpha. "RGBa" and "CMYK" below differ from "RGBA" in the same
            // way.
            if (any || is_mode(mode, "LA")) return std::pair<u64, bool>{2, true};
            if (is_mode(mode, "PA")) return std::pair<u64, bool>{2, false};
            break;
        case 2: if (any || is_mode(mode, "RGB")) return std::pair<u64, bool>{3, false}; break;
        case 3:
            if (any || is_mode(mode, "RGBA") || is_mode(mode, "RGBX")) return std::pair<u64, bool>{4, true};
            if (is_mode(mode, "RGBa") || is_mode(mode, "CMYK")) return std::pair<u64, bool>{4, false};
            break;
        default: break;
    }
    return std::nullopt;
}

struct Box32 {
    float x0, y0, x1, y1;
};

// The box in single precision, inside the image and ordered.
std::optional<Box32> box32(u64 w, u64 h, const PipelineOp::ResizeBox& r) {
    // The comparison is negated so that NaN fails it as well as the infinities. It also keeps the
    // casts below within float range, outside of which the conversion is undefined.
    for (double d : {r.left, r.upper, r.right, r.lower})
        if (!(std::fabs(d) <= double{FLT_MAX})) return std::nullopt;
    const Box32 b{static_cast<float>(r.left), static_cast<float>(r.upper), static_cast<float>(r.right),
                  static_cast<float>(r.lower)};
    // The edges are tested after rounding to float, so a right edge of 100.000000001 on a
    // 100-pixel image becomes 100.0f and passes. Equal edges pass too: a box of zero width or
    // height is not declined here.
    if (!(b.x0 >= 0.0f && b.y0 >= 0.0f && b.x1 <= static_cast<float>(w) && b.y1 <= static_cast<float>(h) &&
          b.x1 >= b.x0 && b.y1 >= b.y0))
        return std::nullopt;
    return b;
}

// Exact comparison is right here, because the box edges and the image sides went through the same
// conversion to float.
bool whole_box(const Box32& b, u64 w, u64 h) {
    return b.x0 == 0.0f && b.y0 == 0.0f && b.x1 == static_cast<float>(w) && b.y1 == static_cast<float>(h);
}

// The filter and bytes per pixel a boxed resize runs with; nullopt when declined.
std::optional<std::pair<std::uint8_t, u64>> boxed_layout(std::uint8_t kind, std::uint8_t filter, OptMode mode) {
    // Palette indices and two-level values cannot be averaged, so these modes run as nearest
    // whatever filter was asked for. The caller must use the filter returned here and not the one
    // in the record.
    if (is_mode(mode, "P") || is_mode(mode, "1")) filter = vr::FILTER_NEAREST;
    if (is_fi(mode)) {
        // "F" takes the filters as given; "I" is accepted with nearest alone.
        if (kind != 3 || (is_mode(mode, "I") && filter != vr::FILTER_NEAREST)) return std::nullopt;
        return std::pair<std::uint8_t, u64>{filter, 4};
    }
    const auto fit = fit_layout(kind, mode);
    if (!fit) return std::nullopt;
    return std::pair<std::uint8_t, u64>{filter, fit->first};
}

bool boxed_supported(std::uint8_t kind, u64 w, u64 h, OptBytes bytes, const PipelineOp::ResizeBox& r, OptMode mode) {
    // Layout, byte length and box are checked before the sizes. resize_boxed dereferences the
    // results of boxed_layout and box32 without a test, relying on this function having accepted
    // the same arguments.
    const auto layout = boxed_layout(kind, r.filter, mode);
    if (!layout) return false;
    const auto n = mul(w * h, layout->second);
    const auto b = box32(w, h, r);
    if (!n || (bytes && *bytes != *n) || !b || r.width == 0 || r.height == 0) return false;
    // The tall shape the CPU back end shrinks in two steps.
    if (w * 100 < h && r.height < h) return false;
    // A whole box at unchanged size is accepted without the 16-byte minimum of resize_dims. A
    // partial box that gives the same size goes on to the next line and has to meet it.
    if (r.width == w && r.height == h && whole_box(*b, w, h)) return true;
    return resize_dims(w, h, r.width, r.height, layout->second);
}

// Channels and whether the last one is alpha.
std::optional<std::pair<u64, bool>> reduce_layout(std::uint8_t kind, OptMode mode) {
    const bool any = !mode;
    switch (kind) {
        case 0: if (any || is_mode(mode, "L")) return std::pair<u64, bool>{1, false}; break;
        case 1: if (any || is_mode(mode, "LA")) return std::pair<u64, bool>{2, true}; break;
        case 2: if (any || is_mode(mode, "RGB") || is_mode(mode, "HSV") || is_mode(mode, "YCbCr")) return std::pair<u64, bool>{3, false}; break;
        case 3:
            if (any || is_mode(mode, "RGBA")) return std::pair<u64, bool>{4, true};
            if (is_mode(mode, "CMYK")) return std::pair<u64, bool>{4, false};
            break;
        default: break;
    }
    return std::nullopt;
}

// Every block kind present has an area its 24-bit reciprocal serves.
bool reduce_geometry(u64 w, u64 h, u64 fx, u64 fy) {
    const u64 rx = w % fx, ry = h % fy;
    const auto ok = [](u64 area) { return area < (u64{1} << 24); };
    return (!(fx <= w && fy <= h) || ok(fx * fy)) && (!(rx && fy <= h) || ok(rx * fy)) &&
           (!(ry && fx <= w) || ok(fx * ry)) && (!(rx && ry) || ok(rx * ry));
}

bool reduce_supported(std::uint8_t kind, u64 w, u64 h, OptBytes bytes, u64 fx, u64 fy, OptMode mode) {
    // Zero factors have to be refused first, as the remainders and rounded-up quotients further
    // down divide by them.
    if (fx == 0 || fy == 0) return false;
    const auto layout = reduce_layout(kind, mode);
    const auto copy = shape_native_copy_channels(kind, mode);
    const std::optional<u64> c = layout ? std::optional<u64>(layout->first) : copy ? std::optional<u64>(*copy) : std::nullopt;
    // The pixel count is bounded before it is multiplied by the channels, so the later products
    // cannot wrap. Empty images are declined, unlike in a resize.
    if (!c || w * h >= U32_LIMIT || w * h * *c >= U32_LIMIT || w * h == 0 || (bytes && *bytes != w * h * *c))
        return false;
    // Factors of 1 x 1 are a copy, so a layout known to the copy but not to the reduction is
    // enough. Past this line the reduction's own layout is required, and simd_reduce dereferences
    // it on that basis.
    if (fx == 1 && fy == 1) return true;
    if (!layout) return false;
    const u64 ow = ceil_div(w, fx), oh = ceil_div(h, fy);
    return ow * oh < U32_LIMIT && reduce_geometry(w, h, fx, fy);
}

bool thumbnail_has_alpha(std::uint8_t kind, OptMode mode) {
    // The test goes by storage and then rules out modes, so a mode it does not name, or no mode at
    // all, counts as having alpha on the two- and four-channel variants.
    if (kind != 1 && kind != 3) return false;
    return !(is_mode(mode, "CMYK") || is_mode(mode, "RGBa") || is_mode(mode, "RGBX") || is_fi(mode));
}

// A thumbnail runs as a box reduction by fx x fy followed by a resize to nw x nh. Factors of 1 x 1
// mean the resize runs alone.
struct ThumbPlan {
    std::uint8_t filter;
    u64 nw, nh, fx, fy;
    [[nodiscard]] bool reduces() const { return fx != 1 || fy != 1; }
};

ThumbPlan thumbnail_plan(std::uint8_t kind, u64 w, u64 h, const PipelineOp::Thumbnail& t, OptMode mode) {
    // Each side is clamped by itself, so a thumbnail never enlarges and the aspect ratio is not
    // adjusted here: 200 x 50 into 100 x 100 becomes 100 x 50.
    ThumbPlan p{is_mode(mode, "P") || is_mode(mode, "1") ? vr::FILTER_NEAREST : t.filter, std::min<u64>(w, t.width),
                std::min<u64>(h, t.height), 1, 1};
    if (p.filter != vr::FILTER_NEAREST && !thumbnail_has_alpha(kind, mode)) {
        // Half the shrink ratio goes to the box reduction and the rest to the filter. From 4000 to
        // 100 the factor is 4000 / 100 * 0.5 = 20, which leaves 200 pixels to filter; from 150 to
        // 100 it is 0.75, cut to 0 and raised to 1. The target sides must not be zero, as the
        // quotient would then have no integer value.
        p.fx = std::max<u64>(1, static_cast<u64>(static_cast<double>(w) / static_cast<double>(p.nw) * 0.5));
        p.fy = std::max<u64>(1, static_cast<u64>(static_cast<double>(h) / static_cast<double>(p.nh) * 0.5));
    }
    return p;
}

bool thumbnail_supported(std::uint8_t kind, u64 w, u64 h, OptBytes bytes, const PipelineOp::Thumbnail& t, OptMode mode) {
    if (is_fi(mode) ? kind != 3 : !shape_native_copy_channels(kind, mode)) return false;
    // Has to stay ahead of thumbnail_plan, which divides by the clamped sides.
    if (t.width == 0 || t.height == 0 || w == 0 || h == 0) return false;
    const ThumbPlan p = thumbnail_plan(kind, w, h, t, mode);
    if (p.reduces()) {
        if (is_fi(mode)) {
            if (bytes && *bytes != 4 * w * h) return false;
        } else if (!reduce_supported(kind, w, h, bytes, p.fx, p.fy, mode)) {
            return false;
        }
    }
    // Tested with the full source size even when a reduction comes first, so the byte length is
    // compared with the image as it is passed in.
    return resize_supported(kind, w, h, bytes, p.nw, p.nh, p.filter, mode);
}

// ---- Nearest ----

NearestColumns nearest_columns(std::span<const std::size_t> map, std::size_t p) {
    const std::size_t r = 16 / p, w = map.size(), groups = ceil_div(w, r);
    NearestColumns cols{p, std::vector<u64>(map.begin(), map.end()), std::vector<u64>(groups),
                        std::vector<std::uint8_t>(16 * groups, 0xFF)};
    for (std::size_t g = 0; g < groups; ++g) {
        // The last group may be short. n is at least 1 because x stays below w, so both map
        // lookups that follow are in range.
        const std::size_t x = g * r, n = std::min(r, w - x);
        const u64 first = cols.map[x] * p;
        // The map never decreases, so the group's span ends at its last pixel.
        if (cols.map[x + n - 1] * p + p - first > 16) {
            cols.first[g] = NEAREST_GATHER;
            continue;
        }
        cols.first[g] = first;
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t c = 0; c < p; ++c)
                cols.shuffle[16 * g + j * p + c] = static_cast<std::uint8_t>(cols.map[x + j] * p - first + c);
    }
    return cols;
}

// Rows of `cols` picked from `src` (rows of `row_bytes`) by `rows`, into rows of `dst_stride` from `dst`.
void nearest_rows(const std::uint8_t* src, std::size_t row_bytes, std::span<const std::size_t> rows,
                  const NearestColumns& cols, std::uint8_t* dst, std::size_t dst_stride) {
    // Bytes written per row. It can be smaller than dst_stride, because a tile may cover just part
    // of the output width.
    const std::size_t out_row = cols.map.size() * cols.p;
    // Each row writes its own range of `dst` and reads shared data that stays unchanged, so rows
    // may run in any order and on several threads.
    auto body = [&](std::size_t b, std::size_t e) {
        for (std::size_t y = b; y < e; ++y)
            ZV_DISPATCH(nearest_row(src + rows[y] * row_bytes, row_bytes, cols, dst + y * dst_stride));
    };
    // Below 256 KiB of output the rows run on the calling thread. Above it, the row count passed
    // to parallel_for covers about 16 KiB: rows of 3000 bytes give 5. The inner max keeps the
    // division from meeting zero, the outer one keeps the count at one or more.
    if (out_row * rows.size() < (std::size_t{1} << 18)) body(0, rows.size());
    else pool_cpu::parallel_for(rows.size(), std::max<std::size_t>(1, 16384 / std::max<std::size_t>(out_row, 1)), body);
}

// The nearest resize of a non-empty image of p-byte pixels into `dst` (ow x oh x p bytes), its
// maps a stripe at a time.
Status nearest_into(const DynamicImage& image, u64 ow, u64 oh, u64 p, std::uint8_t* dst) {
    const u64 w = image.width(), h = image.height();
    // The row kernel works on raw pointers with a stride of w * p, so the length has to match
    // exactly before the first row is read.
    if (image.as_bytes().size() != w * h * p)
        return std::unexpected(error::internal_error("SIMD resize source buffer shape mismatch"));
    const auto out_w = static_cast<std::uint32_t>(ow), out_h = static_cast<std::uint32_t>(oh);
    // The axis maps are passed as functions that make a fresh step generator, so a stripe can
    // start its walk from the beginning.
    vr::nearest_tiles(
        out_w, out_h, [&] { return vr::unboxed_steps(image.width(), out_w); },
        [&] { return vr::unboxed_steps(image.height(), out_h); },
        [&](std::span<const std::size_t> xm, std::size_t x0, std::span<const std::size_t> ym, std::size_t y0) {
            // The offset places a tile in the full output: with ow = 1000 and p = 3, a tile at
            // column 200 of row 10 starts at byte (10 * 1000 + 200) * 3 = 30600. The stride stays
            // that of the whole output row.
            nearest_rows(image.as_bytes().data(), w * p, ym, nearest_columns(xm, p), dst + (y0 * ow + x0) * p, ow * p);
        });
    return {};
}

// Byte layouts, "F" (p = 4, every sample moved whole) and the 16-bit modes (p = 2).
Result<DynamicImage> resize_nearest_bytes(const DynamicImage& image, u64 ow, u64 oh, u64 p) {
    ZV_TRY_VOID(check_output(ow, oh));
    if (image.variant() == raster::dynamic::DynamicVariant::ImageLuma16) {
        // The 16-bit buffer takes ownership of a vector of 16-bit samples, so the output is
        // allocated as such and filled through a byte pointer, two bytes per pixel.
        std::vector<std::uint16_t> out(ow * oh);
        ZV_TRY_VOID(nearest_into(image, ow, oh, 2, reinterpret_cast<std::uint8_t*>(out.data())));
        auto buf = raster::buffer::Luma16Buffer::from_raw(static_cast<std::uint32_t>(ow), static_cast<std::uint32_t>(oh),
                                                          std::move(out));
        if (!buf) return std::unexpected(error::internal_error("SIMD I;16 resize output shape mismatch"));
        return DynamicImage(std::move(*buf));
    }
    // This buffer must not be read before nearest_into has filled it. On an error it is dropped
    // here.
    std::vector<std::uint8_t> out = pool_cpu::huge_uninitialized_bytes_prefaulted(ow * oh * p);
    ZV_TRY_VOID(nearest_into(image, ow, oh, p, out.data()));
    return bytes_image(image, ow, oh, std::move(out), p);
}

Result<DynamicImage> resize_nearest8(const DynamicImage& image, u64 ow, u64 oh, u64 p) {
    // Runs before the counts, so a failed resize records nothing.
    auto out = ZV_TRY(resize_nearest_bytes(image, ow, oh, p));
    const u64 r = 16 / p;
    // A row narrower than a block counts as one block without a tail. Otherwise the leftover
    // pixels are the tail: 13 pixels at p = 3 give 2 blocks and 3 pixels per row.
    if (ow < r) record("vector", oh);
    else record("vector", oh * (ow / r), oh * (ow % r));
    return out;
}

// ---- Telemetry of the shared engines ----

// The fixed-point passes: per row b blocks and t tail pixels of the output width.
void record_convolution(u64 rows, u64 ow, u64 oh) {
    // Both passes are counted with the output width. For `rows` = 10 and a 20 x 5 output, b = 2
    // and t = 4, giving 30 blocks and a tail of 60.
    const u64 b = ow < 8 ? 1 : ow / 8, t = ow < 8 ? 0 : ow % 8;
    record("vector", b * (rows + oh), t * (rows + oh));
}

void record_f(u64 w, u64 h, u64 ow, u64 oh, std::uint8_t filter) {
    const u64 groups = ceil_div(ow, 8);
    // Has to come first: an empty source has no passes to count, just the output samples in groups
    // of eight.
    if (w == 0 || h == 0) return record("vector", ceil_div(ow * oh, 8));
    if (filter == vr::FILTER_NEAREST) return record("vector", oh * groups);
    if (ow != w && oh < h && w * 100 < h) {  // vertical first, then across
        // Recursion ends after one level: the first call keeps the width and the second keeps the
        // height, so neither meets the condition again. From 5 x 1000 to 3 x 100 the first call
        // records 1000 + 100 blocks and the second 100.
        record_f(w, h, w, oh, filter);
        return record_f(w, oh, ow, oh, filter);
    }
    // The pass across is counted for each source row even when the width stays the same; the pass
    // down counts only when the height changes.
    record("vector", h * groups + (oh != h ? oh * groups : 0));
}

// Resize without a box, after the support test.
Result<DynamicImage> resize_plain(const DynamicImage& image, const PipelineOp::Resize& r, OptMode mode) {
    // The cases are taken in a fixed order: 16-bit storage, mode "1", unchanged size, "F", empty
    // source, "I", zero source, nearest, filtered. Later branches rely on earlier ones having
    // returned; the nearest byte path, for one, needs a non-empty source.
    const u64 w = image.width(), h = image.height(), ow = r.width, oh = r.height;
    ZV_TRY_VOID(check_output(ow, oh));
    const auto cpu = [&] { return geo::execute_resize(image, r.width, r.height, r.filter, mode); };
    if (image.variant() == raster::dynamic::DynamicVariant::ImageLuma16 && is_i16(mode)) {
        if (!resize_supported(4, w, h, image.as_bytes().size(), ow, oh, r.filter, mode)) return std::unexpected(declined());
        const u64 groups = ceil_div(ow, 8);
        // A changed size with nearest moves whole 16-bit samples here. Filtered, empty and
        // unchanged-size cases go to the CPU engine below.
        if (r.filter == vr::FILTER_NEAREST && w != 0 && h != 0 && (w != ow || h != oh)) {
            auto out = ZV_TRY(resize_nearest_bytes(image, ow, oh, 2));
            record("vector", oh * groups);
            return out;
        }
        auto out = ZV_TRY(cpu());
        if (w == 0 || h == 0 || (w == ow && h == oh)) record("vector", ceil_div(ow * oh, 8));
        else if (r.filter == vr::FILTER_NEAREST) record("vector", oh * groups);
        else record("vector", (h + oh) * groups);
        return out;
    }
    // The CPU back end thresholds every "1" resize at 128, so a "1" image holding other
    // values is no copy: its bytes come from there, under the copy's and nearest's counts.
    if (is_mode(mode, "1") && r.filter == vr::FILTER_NEAREST && w != 0 && h != 0 && (w != ow || h != oh)) {
        if (!resize_supported(0, w, h, image.as_bytes().size(), ow, oh, r.filter, mode)) return std::unexpected(declined());
        auto out = ZV_TRY(cpu());
        // One-byte pixels, so 16 to a block: a width of 20 counts 1 block and a tail of 4 per row,
        // a width of 10 counts 1 block and no tail.
        record("vector", ow < 16 ? oh : oh * (ow / 16), ow < 16 ? 0 : oh * (ow % 16));
        return out;
    }
    if (w == ow && h == oh && is_mode(mode, "1")) {
        if (!resize_supported(0, w, h, image.as_bytes().size(), ow, oh, r.filter, mode)) return std::unexpected(declined());
        auto out = ZV_TRY(cpu());
        record("native-copy", ceil_div(w * h, 16), w * h % 16);
        return out;
    }
    if (w == ow && h == oh) {
        // Two outcomes have to be told apart: a failure of the copy is passed on by the macro,
        // while an empty optional means that the copy does not take this layout and becomes a
        // decline.
        auto copy = ZV_TRY(native_copy_image_bytes(image, mode));
        if (!copy) return std::unexpected(declined());
        return image::preserve_mode(image.variant(), std::move(*copy));
    }
    const std::uint8_t kind = shape_kind(image.variant());
    if (!resize_supported(kind, w, h, image.as_bytes().size(), ow, oh, r.filter, mode)) return std::unexpected(declined());
    if (is_mode(mode, "F")) {
        // A nearest "F" resize moves whole samples: the byte engine's bytes.
        auto out = ZV_TRY(r.filter == vr::FILTER_NEAREST && w != 0 && h != 0 ? resize_nearest_bytes(image, ow, oh, 4)
                                                                             : cpu());
        record_f(w, h, ow, oh, r.filter);
        return out;
    }
    const auto c = native_copy_layout(image.variant(), mode);
    if (!c) return std::unexpected(declined());
    // Nothing can be sampled from an empty source, so the result is zeros at the requested size.
    // Keep this ahead of the engines below.
    if (w == 0 || h == 0) {
        if (!image.as_bytes().empty())
            return std::unexpected(error::internal_error("SIMD resize empty-source buffer shape mismatch"));
        return zeros(image, ow, oh, *c, false);
    }
    if (is_mode(mode, "I")) {
        auto out = ZV_TRY(cpu());
        record("vector", (r.filter == vr::FILTER_NEAREST ? oh : h + oh) * ceil_div(ow, 8));
        return out;
    }
    // Zero samples stay zero under a weighted sum or a nearest pick, so the engines can be
    // skipped. The scan is tried up to 4096 pixels, such as 64 x 64; a larger zero image runs
    // through the normal paths. The recorded path therefore depends on the content as well as the
    // size.
    if (w * h <= 4096 && native_zero_byte_image(image, *c)) return zeros(image, ow, oh, *c, true);
    if (r.filter == vr::FILTER_NEAREST) return resize_nearest8(image, ow, oh, *c);
    auto out = ZV_TRY(cpu());
    record_convolution(h, ow, oh);
    return out;
}

// The source rows a boxed vertical pass reads (all of them when it cannot tell).
u64 boxed_rows(u64 h, u64 oh, std::uint8_t filter, const Box32& b) {
    // With the full height kept there is no vertical pass to narrow the rows, so the horizontal
    // one covers them all.
    if (oh == h && b.y0 == 0.0f && b.y1 == static_cast<float>(oh)) return h;
    const auto spec = vr::filter_from_resample(filter > 5 ? vr::FILTER_HAMMING : filter);
    const auto [r0, r1] = vr::source_span(
        vr::boxed_axis(static_cast<std::uint32_t>(oh), static_cast<std::uint32_t>(h), spec, b.y0, b.y1));
    // An empty span, or one that ends beyond the image, is not trusted and falls back to the full
    // height.
    return r1 > r0 && r1 <= h ? r1 - r0 : h;
}

// Whether the nearest map of a box edge [b0, b1) onto n positions is the identity.
bool identity_map(u64 n, float b0, float b1) {
    vr::FlooredSteps next(static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n), b0, b1);
    for (u64 i = 0; i < n; ++i)
        if (next() != i) return false;
    return true;
}

Result<DynamicImage> resize_boxed(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto& r = *op.get_if<PipelineOp::ResizeBox>();
    const u64 w = image.width(), h = image.height(), ow = r.width, oh = r.height;
    ZV_TRY_VOID(check_output(ow, oh));
    const std::uint8_t kind = shape_kind(image.variant());
    const u64 bytes = image.as_bytes().size();
    // The two dereferences that follow have no test of their own and depend on this check.
    if (!boxed_supported(kind, w, h, bytes, r, mode)) return std::unexpected(declined());
    const Box32 b = *box32(w, h, r);
    const auto [filter, c] = *boxed_layout(kind, r.filter, mode);
    // The pixels are final here. The chain below just picks the counts, and its order matters: a
    // whole box at unchanged size counts as a copy even when the image is all zeros.
    auto out = ZV_TRY(geo::execute_resize(image, op, mode));
    const u64 n = ow * oh * c;
    if (ow == w && oh == h && whole_box(b, w, h)) {
        // The tail is counted on top of the rounded-up blocks: 20 bytes record 2 blocks and a tail
        // of 4.
        record("native-copy", ceil_div(n, 16), n % 16);
    } else if (is_mode(mode, "F") && filter == vr::FILTER_NEAREST && ow == w && oh == h && identity_map(w, b.x0, b.x1) &&
               identity_map(h, b.y0, b.y1)) {
        record_pipeline_operation_path("native-f-nearest-identity");
    } else if (w == 0 || h == 0) {
        record("vector", ceil_div(n, 16));
    } else if (native_zero_byte_image(image, c)) {
        // Unlike in resize_plain, the zero test has no pixel cap here.
        record("native-zero-fill", n / 16, n % 16);
    } else if (const bool premultiply = filter != vr::FILTER_NEAREST && (kind == 1 || kind == 3) &&
                                        (!mode || is_mode(mode, "LA") || is_mode(mode, "RGBA"));
               !premultiply && b.x0 == std::floor(b.x0) && b.y0 == std::floor(b.y0) &&
               b.x1 - b.x0 == static_cast<float>(ow) && b.y1 - b.y0 == static_cast<float>(oh)) {
        // Reached when the box starts on whole pixels and has exactly the output's size, such as
        // (3, 2) to (13, 10) for a 10 x 8 result: each output pixel is then one source pixel.
        // Layouts filtered with premultiplied alpha are kept out of this case.
        record_pipeline_operation_path("native-crop");
    } else if (is_mode(mode, "F") && filter != vr::FILTER_NEAREST) {
        const u64 groups = ceil_div(ow, 8);
        // An axis is skipped when its box covers the whole side and the size stays. With the width
        // kept at 100 and the height going from 200 to 50, only the pass down counts: 50 rows of
        // 13 groups, 650 blocks.
        const bool across = !(b.x0 == 0.0f && ow == w && b.x1 == static_cast<float>(ow));
        const bool down = !(b.y0 == 0.0f && oh == h && b.y1 == static_cast<float>(oh));
        record("vector", (across ? h * groups : 0) + (down ? oh * groups : 0));
    } else if (filter != vr::FILTER_NEAREST) {
        // The pass across is charged for the source rows that the vertical pass reads, not for the
        // full height, so a low box in a tall image counts less.
        const u64 rows = boxed_rows(h, oh, filter, b), bl = ow < 8 ? 1 : ow / 8, t = ow < 8 ? 0 : ow % 8;
        record("vector", (rows + oh) * bl, (rows + oh) * t);
    } else {
        const u64 g = 16 / c;
        if (ow < g) record("vector", oh);
        else record("vector", oh * (ow / g), oh * (ow % g));
    }
    return out;
}

// Counts of the byte reduction over an out_w x out_h result.
std::pair<u64, u64> reduce_counts(const DynamicImage& image, u64 c, u64 ow, u64 oh) {
    // An all-zero image counts the output as one run of pixels, so 20 x 3 gives 8 blocks and no
    // tail.
    if (native_zero_byte_image(image, c)) return {ceil_div(ow * oh, 8), 0};
    // Raising ow to 8 gives a narrow row one block. A 20 x 3 result counts 6 blocks and a tail of
    // 12; a 5 x 3 one counts 3 blocks and no tail.
    return {oh * (std::max<u64>(ow, 8) / 8), ow >= 8 ? oh * (ow % 8) : 0};
}

}  // namespace

std::optional<std::vector<std::uint64_t>> resize_nearest_indices(std::uint32_t in, std::uint32_t out) {
    if (in == 0 || out == 0) return std::nullopt;
    std::vector<std::uint64_t> m(out);
    // The same step generator that nearest_into uses, so these indices agree with the pixels it
    // picks. It keeps its position between calls and has to be drawn in output order.
    auto next = vr::unboxed_steps(in, out);
    for (auto& i : m) i = next();
    return m;
}

bool resampling_admits(std::uint8_t kind, std::uint64_t w, std::uint64_t h, std::optional<std::uint64_t> bytes,
                       const PipelineOp& op, OptMode mode) {
    // `bytes` may be absent when the length is not known yet. The entry points below test again
    // with the real buffer, so an operation admitted here can still be declined there.
    if (const auto* r = op.get_if<PipelineOp::Resize>()) return resize_supported(kind, w, h, bytes, r->width, r->height, r->filter, mode);
    if (const auto* r = op.get_if<PipelineOp::ResizeBox>()) return boxed_supported(kind, w, h, bytes, *r, mode);
    if (const auto* r = op.get_if<PipelineOp::Reduce>()) return reduce_supported(kind, w, h, bytes, r->x_factor, r->y_factor, mode);
    if (const auto* r = op.get_if<PipelineOp::Thumbnail>()) return thumbnail_supported(kind, w, h, bytes, *r, mode);
    return false;
}

Result<DynamicImage> simd_resize(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    if (const auto* r = op.get_if<PipelineOp::Resize>()) return resize_plain(image, *r, mode);
    if (op.get_if<PipelineOp::ResizeBox>()) return resize_boxed(image, op, mode);
    return std::unexpected(wrong_record("Resize"));
}

Result<DynamicImage> simd_reduce(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::Reduce>(op, "Reduce"));
    const u64 w = image.width(), h = image.height();
    if (!reduce_supported(shape_kind(image.variant()), w, h, image.as_bytes().size(), r->x_factor, r->y_factor, mode))
        return std::unexpected(unsupported("Reduce"));
    // No reduction is left to do, so the image is copied, and the layout lookup further down is
    // not reached for modes that only the copy knows.
    if (r->x_factor == 1 && r->y_factor == 1) {
        auto copy = ZV_TRY(native_copy_image_bytes(image, mode));
        if (!copy) return std::unexpected(unsupported("Reduce"));
        return std::move(*copy);
    }
    auto out = ZV_TRY(geo::execute_reduce(image, op, mode));
    // The dereference holds because the support test demands a reduction layout once a factor
    // differs from 1.
    const auto c = reduce_layout(shape_kind(image.variant()), mode)->first;
    const auto [blocks, tail] = reduce_counts(image, c, ceil_div(w, r->x_factor), ceil_div(h, r->y_factor));
    record_pipeline_operation_vector_blocks(blocks);
    record_pipeline_operation_scalar_tail(tail);
    record_pipeline_operation_path("vector");
    return out;
}

Result<DynamicImage> simd_thumbnail(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* t = ZV_TRY(expect_record<PipelineOp::Thumbnail>(op, "Thumbnail"));
    const u64 w = image.width(), h = image.height();
    const std::uint8_t kind = shape_kind(image.variant());
    if (!thumbnail_supported(kind, w, h, image.as_bytes().size(), *t, mode))
        return std::unexpected(unsupported("Thumbnail"));
    // An image that already fits is copied as it is. Past this point at least one side shrinks.
    if (w <= t->width && h <= t->height) {
        auto copy = ZV_TRY(native_copy_image_bytes(image, mode));
        if (!copy) return std::unexpected(unsupported("Thumbnail"));
        return std::move(*copy);
    }
    const ThumbPlan p = thumbnail_plan(kind, w, h, *t, mode);
    // Nearest on byte layouts runs on this back end and records its own counts, hence the direct
    // return. The other cases use the CPU engine and are counted below.
    if (!p.reduces() && !is_fi(mode) && p.filter == vr::FILTER_NEAREST)
        return resize_nearest8(image, p.nw, p.nh, *native_copy_layout(image.variant(), mode));
    auto out = ZV_TRY(geo::execute_thumbnail(image, op, mode));
    const u64 groups = ceil_div(p.nw, 8);
    if (!p.reduces()) {
        if (is_mode(mode, "F")) record_f(w, h, p.nw, p.nh, p.filter);
        else if (is_mode(mode, "I")) record("vector", (p.filter == vr::FILTER_NEAREST ? p.nh : h + p.nh) * groups);
        else record_convolution(h, p.nw, p.nh);
        return out;
    }
    // Size after the box reduction, rounded up because partial edge blocks give a pixel too. It is
    // the source size of the second step.
    const u64 rw = ceil_div(w, p.fx), rh = ceil_div(h, p.fy);
    const auto [blocks, tail] = is_fi(mode) ? std::pair<u64, u64>{rh * groups, 0}
                                            : reduce_counts(image, *native_copy_layout(image.variant(), mode), rw, rh);
    // The reduction is recorded first and the resize from rw x rh after it. A 4000 x 3000 "L"
    // image into 100 x 100 has factors 20 and 15 and an intermediate of 200 x 200: if it is not
    // all zeros, that is 5000 blocks for the reduction, then 3600 blocks and a tail of 1200 for
    // the filter.
    record_pipeline_operation_vector_blocks(blocks);
    record_pipeline_operation_scalar_tail(tail);
    if (is_fi(mode)) record("vector", (is_mode(mode, "I") ? p.nh : rh + p.nh) * groups);
    else record_convolution(rh, p.nw, p.nh);
    return out;
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
