// Dispatch-grid planners and the layout tests of the packed native paths.

#include "compute/pool_gpu/admission/planners.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "checked_dims.hpp"
#include "compute/pool_cpu/ops/convolve.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_gpu/admission/admission.hpp"
#include "compute/pool_gpu/words/params.hpp"
#include "compute/pool_gpu/admission/placement.hpp"
#include "compute/pool_gpu/device/transport.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// 2^32 held in 64 bits. The planners multiply two 32-bit dimensions as 64-bit values, where the
// product cannot wrap, and compare the count with this bound or a tighter one before casting it to
// the 32-bit fields of a grid or plan. Moving such a cast ahead of its test would turn an
// oversized image into a small, plausible count.
constexpr std::uint64_t U32_END = std::uint64_t{1} << 32;

// Needs b nonzero and a + b - 1 within 64 bits. A remainder counts as one more unit, so
// ceil_div(5, 4) is 2, while ceil_div(0, 4) is 0. Zero-sized images are therefore turned away
// before a result is used as a divisor.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return (a + b - 1) / b; }

error::VekError value(std::string m) { return error::value_error(std::move(m)); }
error::VekError no_workgroups() { return value("GPU adapter reports no compute workgroups per dimension"); }

// The near-square flat grid of g groups: x = min(L, ceil(sqrt g)), y = ceil(g / x).
Grid near_square(std::uint64_t g, std::uint32_t limit, std::uint64_t& y) {
    // Both g and limit must be nonzero, or x would be 0 and the next line would divide by it. For
    // g = 10 under a large limit, x is 4 and y is 3. Under a limit of 2, x is 2 and y is 5.
    const auto x = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, ceil_sqrt(g)));
    y = ceil_div(g, x);
    // The unclamped y goes back through the reference, and callers must compare that one with the
    // limit. The clamp here just keeps the narrowed copy from wrapping to a small number.
    return {x, static_cast<std::uint32_t>(std::min<std::uint64_t>(y, UINT32_MAX))};
}

// Tiled when w is a multiple of 4 and its 16 x 16 tiles over 4-pixel groups fit
// the limit and the flat group count; otherwise the widest-row flat grid.
std::optional<std::pair<Grid, bool>> output_grid(std::uint32_t w, std::uint32_t h, std::uint64_t groups,
                                                 std::uint32_t limit) {
    // A tile spans 16 groups of 4 pixels by 16 rows, that is 64 x 16 pixels. At 1024 x 1024 with
    // 1024 flat groups, the 16 x 64 tiles also number 1024 and are taken. At 1920 x 1080 the 30 x
    // 68 tiles number 2040 against 2025 flat groups, so the flat grid is used.
    if (w % 4 == 0) {
        const std::uint64_t x = ceil_div(w / 4, 16), y = ceil_div(h, 16);
        if (x <= limit && y <= limit && x * y <= groups) {
            return std::pair{Grid{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)}, true};
        }
    }
    // Callers have already refused zero pixels and a zero limit, so x is at least 1 here. The row
    // is filled first: 2025 groups under a limit of 1000 give 1000 x 3. The false in the result
    // tells the caller that the grid is flat rather than tiled.
    const std::uint64_t x = std::min<std::uint64_t>(limit, groups);
    const std::uint64_t y = ceil_div(groups, x);
    if (y > limit) return std::nullopt;
    return std::pair{Grid{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)}, false};
}

// The pixel capacity counts 4-byte units, hence the factor 4. The padded size has to meet all
// three limits, because the same allocation is both a buffer and a binding.
bool fits(std::uint64_t padded, const OutputLimits& l) {
    return padded <= l.buffer && padded <= 4 * l.pixel_capacity && padded <= l.binding;
}

// The single nearest affine Transform of the native transform paths, with its
// fixed-point corners inside 32 signed bits.
const P::Transform* native_nearest_affine(std::span<const P> ops) {
    // Returns a pointer into ops, valid as long as the caller's operations are, or null when any
    // condition fails. A longer coefficient list passes, and its entries after the sixth are
    // ignored.
    if (ops.size() != 1) return nullptr;
    const auto* t = ops[0].get_if<P::Transform>();
    if (!t || t->method != 0 || t->filter != 0 || t->width == 0 || t->height == 0 || !t->data || t->data->size() < 6) {
        return nullptr;
    }
    const std::array<double, 6> m{(*t->data)[0], (*t->data)[1], (*t->data)[2],
                                  (*t->data)[3], (*t->data)[4], (*t->data)[5]};
    const auto plan = pool_cpu::ops::effects::affine_nearest_fixed(m, t->width, t->height);
    if (!plan) return nullptr;
    auto in_i32 = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    // Width and height were checked to be nonzero above, so the subtraction cannot wrap. A
    // one-pixel side gives 0 steps and leaves just the base position to check on that axis.
    const std::int64_t cols = t->width - 1, rows = t->height - 1;
    // The plan keeps every corner within +-2^15 pixels, so these products stay far below 2^63.
    for (const auto [base, step_x, step_y] : {std::array{plan->x0, plan->a, plan->b}, std::array{plan->y0, plan->d, plan->e}}) {
        // A source position is base + column * step_x + row * step_y, so its extremes lie at the
        // four corners. If these and the two separate products fit 32 signed bits, so does the
        // position of each pixel between them. The x and y axes go through the same test in turn.
        const std::int64_t dx = cols * step_x, dy = rows * step_y;
        if (!in_i32(dx) || !in_i32(dy) || !in_i32(base) || !in_i32(base + dx) || !in_i32(base + dy) ||
            !in_i32(base + dx + dy)) {
            return nullptr;
        }
    }
    return t;
}

bool mode_absent_or_in(ModeText mode, std::initializer_list<std::string_view> names) {
    // An absent mode passes here. A caller that needs the mode stated has to test for that itself.
    return !mode || std::ranges::find(names, *mode) != names.end();
}

// One operation on an image of `variant` storage with `channels` bytes per
// pixel, in one of the modes (an absent mode passes).
const P* single_on(std::span<const P> ops, const DynamicImage& image, DynamicVariant variant, ModeText mode,
                   std::initializer_list<std::string_view> modes) {
    if (ops.size() != 1 || image.variant() != variant || !mode_absent_or_in(mode, modes)) return nullptr;
    // The byte count must equal width x height x channels exactly, so the pixels are known to be
    // tightly packed and the shader input needs no row stride. Dimensions that CheckedDims refuses
    // end the match as well.
    const auto dims = checked_dims::CheckedDims::new_(image.width(), image.height(), image.channels());
    if (!dims || image.as_bytes().size() != dims->byte_count) return nullptr;
    return &ops[0];
}

// RankFilter is left out because its rank matters as well as its size. The callers test it
// themselves before they fall back to this.
bool size_three_statistic(const P& op) {
    if (const auto* m = op.get_if<P::MedianFilter>()) return m->size == 3;
    if (const auto* m = op.get_if<P::MaxFilter>()) return m->size == 3;
    if (const auto* m = op.get_if<P::MinFilter>()) return m->size == 3;
    return false;
}

}  // namespace

std::uint64_t ceil_sqrt(std::uint64_t g) noexcept {
    // The double square root is an estimate, since a large g is rounded when converted. The first
    // loop steps down until s * s is below g and the second climbs to the smallest s whose square
    // reaches g. For g = 16 that goes 4, 3, 4, for g = 10 it goes 3, 4, and g = 0 stays 0.
    std::uint64_t s = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(g)));
    while (s > 0 && s * s >= g) --s;
    while (s * s < g) ++s;
    return s;
}

Result<Grid> plan_packed_luma_dispatch(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
    const std::uint64_t p = std::uint64_t{w} * h;
    // Four one-byte pixels share a word, so the pixel count may reach four times the largest
    // 32-bit word count. The other planners here that test the pixel count itself stop at 2^32.
    if (p == 0 || p > 4 * (U32_END - 1)) return std::unexpected(value("GPU packed-luma dimensions exceed shader indexing limits"));
    if (limit == 0) return std::unexpected(no_workgroups());
    // One workgroup handles 256 words, which is 1024 pixels. A 640 x 480 image has 307200 pixels,
    // 76800 words and 300 workgroups. They all lie in a single row, so the adapter's limit for one
    // dimension bounds the whole image.
    const std::uint64_t x = ceil_div(ceil_div(p, 4), 256);
    if (x > limit) return std::unexpected(value("GPU packed-luma dispatch exceeds adapter workgroup limits"));
    return Grid{static_cast<std::uint32_t>(x), 1};
}

Result<Grid> plan_packed_la_dispatch(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
    const std::uint64_t p = std::uint64_t{w} * h;
    if (p == 0 || p >= U32_END) return std::unexpected(value("GPU packed-LA dimensions exceed shader indexing limits"));
    if (limit == 0) return std::unexpected(no_workgroups());
    // Two-byte pixels fit two to a word, so a workgroup covers 512 pixels. The 640 x 480 image
    // that takes 300 workgroups as packed luma takes 600 here, again in one row.
    const std::uint64_t x = std::max<std::uint64_t>(ceil_div(ceil_div(p, 2), 256), 1);
    if (x > limit) return std::unexpected(value("GPU packed-LA dispatch exceeds adapter workgroup limits"));
    return Grid{static_cast<std::uint32_t>(x), 1};
}

Result<Grid> plan_packed_luma_resize_dispatch(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
    // Each output row starts on a new word, so no word is shared between rows. A width of 101
    // takes 26 words, and the last one is partly padding.
    const std::uint64_t r = ceil_div(w, 4);
    // The pixel count and the padded word count are tested separately because padding can raise
    // the second well above a quarter of the first. A one-pixel-wide image uses a whole word per
    // row.
    if (w == 0 || h == 0 || std::uint64_t{w} * h >= U32_END || h * r >= U32_END) {
        return std::unexpected(value("GPU packed-L resize dimensions exceed shader indexing limits"));
    }
    if (limit == 0) return std::unexpected(no_workgroups());
    // Workgroups are 16 words by 16 rows, which is 64 x 16 pixels. The 26-word row of a 101-pixel
    // width needs 2 of them. The grid follows the image's two axes, so each side is held to the
    // limit on its own.
    const std::uint64_t x = ceil_div(r, 16), y = ceil_div(h, 16);
    if (x > limit || y > limit) return std::unexpected(value("GPU packed-L resize exceeds adapter workgroup limits"));
    return Grid{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

Result<Grid> plan_packed_transform_grid(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint32_t limit) {
    const std::uint64_t p = std::uint64_t{w} * h;
    // The shaders count bytes and words in 32 bits.
    if (p == 0 || channels == 0 || channels > 3 || p * channels + 3 >= U32_END) {
        return std::unexpected(value("GPU packed Transform dimensions exceed shader indexing limits"));
    }
    if (limit == 0) return std::unexpected(no_workgroups());
    // The unit of work ends on a word boundary: two LA pixels or four L pixels make one word, and
    // four RGB pixels make three. A 1000 x 1000 RGB image has 250000 units, which at 64 per
    // workgroup round up to 3907.
    const std::uint64_t groups = ceil_div(ceil_div(p, channels == 2 ? 2 : 4), 64);
    const std::uint64_t x = std::min<std::uint64_t>(limit, groups), y = ceil_div(groups, x);
    if (y > limit) return std::unexpected(value("GPU packed Transform dispatch exceeds adapter workgroup limits"));
    return Grid{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

Result<Grid> plan_extract_band_dispatch(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
    const std::uint64_t p = std::uint64_t{w} * h;
    if (p == 0 || p >= U32_END) {
        return std::unexpected(value("GPU channel extraction dimensions exceed shader indexing limits"));
    }
    if (limit == 0) return std::unexpected(no_workgroups());
    const std::uint64_t g = std::max<std::uint64_t>(1, ceil_div(ceil_div(p, 4), 64));
    std::uint64_t y = 0;
    // With 256 pixels per workgroup, 1920 x 1080 needs 8100 workgroups, laid out as 90 x 90. The
    // near-square shape lets large images pass a per-dimension limit that a single row would
    // exceed.
    const Grid grid = near_square(g, limit, y);
    if (y > limit) return std::unexpected(value("GPU channel extraction exceeds adapter workgroup limits"));
    // The rectangle can hold more workgroups than g asks for, so the test uses the grid's own
    // area. Equality is allowed because the highest index is then 2^32 - 1, which still fits 32
    // bits.
    if (64 * std::uint64_t{grid.x} * y > U32_END) {
        return std::unexpected(value("GPU channel extraction dispatch exceeds shader indexing limits"));
    }
    return grid;
}

Result<std::pair<Grid, bool>> plan_sharpness_l_dispatch(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
    const std::uint64_t p = std::uint64_t{w} * h;
    if (p == 0 || p >= U32_END) return std::unexpected(value("GPU Sharpness dimensions exceed shader indexing limits"));
    if (limit == 0) return std::unexpected(no_workgroups());
    // The tiled grid is taken whenever the width is a multiple of 4 and both sides fit, without
    // comparing its size to the flat one as output_grid does. A 1920 x 1080 image gives 30 x 68.
    // The flag in the result tells the caller which layout was chosen.
    if (w % 4 == 0 && ceil_div(w, 64) <= limit && ceil_div(h, 16) <= limit) {
        return std::pair{Grid{static_cast<std::uint32_t>(ceil_div(w, 64)), static_cast<std::uint32_t>(ceil_div(h, 16))},
                         true};
    }
    // A flat workgroup covers 256 words of four pixels. At 1921 x 1080 there are 518670 words,
    // hence 2027 workgroups and a 46 x 45 grid.
    const std::uint64_t g = std::max<std::uint64_t>(1, ceil_div(ceil_div(p, 4), 256));
    std::uint64_t y = 0;
    const Grid grid = near_square(g, limit, y);
    if (y > limit) return std::unexpected(value("GPU Sharpness dispatch exceeds adapter workgroup limits"));
    // At 256 words per workgroup, 16777216 workgroups come to exactly 2^32 word indices, the most
    // that 32 bits can number.
    if (std::uint64_t{grid.x} * y > 16'777'216) {
        return std::unexpected(value("GPU Sharpness dispatch exceeds shader indexing limits"));
    }
    return std::pair{grid, false};
}

Result<Grid> plan_blur_dispatch(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
    if (limit == 0) return std::unexpected(no_workgroups());
    // A side is clamped to the range 1 to limit instead of being refused, so an oversized image is
    // not reported as an error here. With a limit of 1000, a side of 40000 pixels asks for 2500
    // workgroups and gets 1000, and a side of 0 gets 1.
    auto side = [&](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(ceil_div(v, 16), 1), limit));
    };
    return Grid{side(w), side(h)};
}

std::optional<NativeExpandOutputDispatch> plan_native_expand_output_dispatch(std::uint64_t n, std::uint32_t limit) {
    if (n == 0 || limit == 0) return std::nullopt;
    // n counts output bytes. A workgroup handles 1024 of them, or 256 words, and the 16 * x in the
    // result is the length of a grid row at 16 invocations per workgroup. For n = 5001 there are 5
    // workgroups, 1251 words, 5004 padded bytes and a row of 80.
    const std::uint64_t g = ceil_div(n, 1024);
    const std::uint64_t x = std::min<std::uint64_t>(limit, g);
    const std::uint64_t y = ceil_div(g, x);
    const std::uint64_t words = ceil_div(n, 4);
    // Both tests come before the casts below. The grid must fit the adapter on its second axis,
    // and the word count must survive narrowing to 32 bits.
    if (y > limit || words > UINT32_MAX) return std::nullopt;
    return NativeExpandOutputDispatch{4 * words, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                      static_cast<std::uint32_t>(16 * x), static_cast<std::uint32_t>(words)};
}

std::optional<NativeOutputDispatch> plan_native_rgb_point_output(std::uint32_t w, std::uint32_t h,
                                                                 const OutputLimits& l) {
    const std::uint64_t p = std::uint64_t{w} * h;
    if (w == 0 || h == 0 || l.workgroups == 0 || p >= U32_END || p > checked_dims::MAX_PIXELS) return std::nullopt;
    // Four RGB pixels fill three words exactly, so they form the unit of work, and 256 units make
    // a flat workgroup of 1024 pixels.
    const auto grid = output_grid(w, h, ceil_div(ceil_div(p, 4), 256), l.workgroups);
    // Storage is sized in whole words. A 5 x 5 image has 75 bytes, which become 76 bytes or 19
    // words.
    const std::uint64_t padded = ceil_div(3 * p, 4) * 4;
    if (!grid || !fits(padded, l)) return std::nullopt;
    return NativeOutputDispatch{padded, grid->first.x, grid->first.y, static_cast<std::uint32_t>(padded / 4),
                                grid->second};
}

std::optional<NativeOutputDispatch> plan_native_transform_output(std::span<const P> ops, std::uint8_t channels,
                                                                 const OutputLimits& l) {
    const P::Transform* t = native_nearest_affine(ops);
    // One-channel output is left to plan_native_luma_transform_output, which describes its grid
    // with a different plan type.
    if (!t || (channels != 2 && channels != 3) || l.workgroups == 0) return std::nullopt;
    const std::uint64_t pixels = std::uint64_t{t->width} * t->height;
    const std::uint64_t bytes = pixels * channels;
    if (pixels >= U32_END || bytes >= U32_END) return std::nullopt;
    // The grid has 1024 pixels per flat workgroup for either channel count. A 100 x 50 output
    // needs 5 flat workgroups against 2 x 4 = 8 tiles, so the flat grid wins although the width is
    // a multiple of 4.
    const auto grid = output_grid(t->width, t->height, ceil_div(pixels, 1024), l.workgroups);
    const std::uint64_t padded = ceil_div(bytes, 4) * 4;
    if (!grid || !fits(padded, l)) return std::nullopt;
    return NativeOutputDispatch{padded, grid->first.x, grid->first.y, static_cast<std::uint32_t>(padded / 4),
                                grid->second};
}

std::optional<NativeExpandOutputDispatch> plan_native_luma_transform_output(std::span<const P> ops,
                                                                            const OutputLimits& l) {
    const P::Transform* t = native_nearest_affine(ops);
    if (!t) return std::nullopt;
    const std::uint64_t pixels = std::uint64_t{t->width} * t->height;
    if (pixels >= U32_END) return std::nullopt;
    // With one byte per pixel the pixel count serves directly as the byte count of the expand
    // planner. That planner also refuses a zero workgroup limit, so there is no separate test
    // here.
    const auto d = plan_native_expand_output_dispatch(pixels, l.workgroups);
    if (!d || !fits(d->padded_bytes, l)) return std::nullopt;
    return d;
}

std::optional<CoverPackedOutputDispatch> gpu_native_cover_packed_output_dispatch(std::span<const P> ops, bool enabled,
                                                                                 std::uint8_t channels, ModeText mode,
                                                                                 std::uint32_t c,
                                                                                 const OutputLimits& l) {
    if (ops.size() != 1 || !enabled) return std::nullopt;
    const auto* r = ops[0].get_if<P::Resize>();
    // The channel count and the mode must agree, and an absent mode agrees with either count. This
    // also limits channels to 1 or 2, which keeps the 4 / channels below a whole, nonzero number
    // of pixels per word.
    if (!r || !((channels == 1 && mode_absent_or_in(mode, {"L"})) || (channels == 2 && mode_absent_or_in(mode, {"LA"})))) {
        return std::nullopt;
    }
    // A nearest filter is accepted just for the modes that sample it through a coefficient table,
    // because the two passes planned here are those of a filtered resize.
    if (r->filter == 0 && !gpu_resize_nearest_uses_coefficients(mode)) return std::nullopt;
    const std::uint64_t tw = r->width, th = r->height;
    if (l.workgroups == 0 || c == 0 || tw == 0 || th == 0 || tw * th >= U32_END) return std::nullopt;
    // The horizontal pass already brings rows to the target width, so its c intermediate rows and
    // the th output rows have the same word length. For LA with tw = 101, c = 200 and th = 50, a
    // row is 51 words, the intermediate is 10200 words and the output 2550.
    const std::uint64_t row = ceil_div(tw, 4 / channels);
    const std::uint64_t out_words = th * row, mid_words = c * row;
    if (out_words >= U32_END || mid_words >= U32_END) return std::nullopt;
    if (!fits(4 * mid_words, l) || !fits(4 * out_words, l)) return std::nullopt;
    // Both passes share the column count gx and differ in rows. The 51-word rows with 200
    // intermediate and 50 output rows give a horizontal grid of 4 x 13 and a vertical one of 4 x
    // 4.
    const std::uint64_t gx = ceil_div(row, 16), gh = ceil_div(c, 16), gv = ceil_div(th, 16);
    if (gx > l.workgroups || gh > l.workgroups || gv > l.workgroups) return std::nullopt;
    auto u32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
    return CoverPackedOutputDispatch{.output_bytes = 4 * out_words,
                                     .intermediate_bytes = 4 * mid_words,
                                     .vertical = {u32(gx), u32(gv)},
                                     .output_row_words = u32(row),
                                     .output_words = u32(out_words),
                                     .horizontal = {u32(gx), u32(gh)},
                                     .intermediate_row_words = u32(row),
                                     .intermediate_words = u32(mid_words),
                                     .channels = channels};
}

bool gpu_packed_luma_pad_dispatch_supported(const P& op, std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
    const auto g = gpu_pad_geometry(op, w, h);
    if (!g) return false;
    // When the contained size equals the input, no resize runs and its grids are not tested.
    // Otherwise the first pass writes the new width at the old height and the second writes the
    // final height, so both intermediate shapes have to be dispatchable.
    if (Dims{g->contain_width, g->contain_height} != Dims{w, h} &&
        (!plan_packed_luma_resize_dispatch(g->contain_width, h, limit) ||
         !plan_packed_luma_resize_dispatch(g->contain_width, g->contain_height, limit))) {
        return false;
    }
    // The dereference relies on gpu_pad_geometry having given a value above, which has to imply
    // that the operation is a Pad.
    const auto& p = *op.get_if<P::Pad>();
    return plan_packed_luma_dispatch(p.width, p.height, limit).has_value();
}

bool gpu_packed_la_pad_dispatch_supported(const P& op, std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
    const auto* p = op.get_if<P::Pad>();
    const std::uint64_t pixels = std::uint64_t{w} * h;
    // The source needs a nonzero pixel count that fits 32 bits, while the workgroup limit is
    // applied to the padded output alone.
    return p && pixels != 0 && pixels < U32_END && plan_packed_la_dispatch(p->width, p->height, limit).has_value();
}

bool gpu_dispatch_dimensions_require_cpu(std::span<const P> ops, std::uint32_t w, std::uint32_t h, std::uint32_t limit,
                                         ModeText mode, bool packed_luma) {
    // True sends the work to the CPU, so a zero limit or an empty image answers true. The loop
    // then follows the image size through the whole list, and one operation that does not fit
    // decides for all of them.
    if (limit == 0 || w == 0 || h == 0) return true;
    // With 16 pixels per workgroup along a side, a limit of 65535 admits sides up to 1048560
    // pixels.
    auto wide = [&](std::uint32_t v) { return ceil_div(v, 16) > limit; };
    for (const P& op : ops) {
        const auto d = op_output_dims(op, w, h);
        // An operation that should state its output size but yields none cannot be planned. For
        // the other kinds a missing size means that the image keeps its current one.
        if (!d && op_has_explicit_output_dimensions(op.kind())) return true;
        const auto [ow, oh] = d.value_or(Dims{w, h});
        switch (op.kind()) {
            case K::Pad: {
                // The packed test applies to a lone Pad. In a longer list the Pad is judged by the
                // plain side tests below, which cover the input height, the contained size and the
                // output.
                if (ops.size() == 1 && packed_luma && !gpu_packed_luma_pad_dispatch_supported(op, w, h, limit)) return true;
                const auto g = gpu_pad_geometry(op, w, h);
                if (!g || wide(g->contain_width) || wide(h) || wide(g->contain_height) || wide(ow) || wide(oh)) return true;
                break;
            }
            // The first pass of a pair covers the input's rows (a boxed one its row window of them).
            case K::Resize:
            case K::ResizeBox:
            case K::Fit: {
                // r is null for ResizeBox and Fit, so the nearest shortcut and the F box exception
                // below apply to a plain Resize alone.
                const auto* r = op.get_if<P::Resize>();
                if (r && r->filter == 0 && !gpu_resize_nearest_uses_coefficients(mode)) {
                    // Nearest sampling without coefficients writes the output in one pass, so the
                    // input height does not need to fit the grid.
                    if (wide(ow) || wide(oh)) return true;
                    break;
                }
                // A Box reduction of F rows by a whole factor of at least 2^23, with the width
                // unchanged, may have an input height beyond the limit. For example, 16777216 rows
                // reduced to 2 give a factor of exactly 8388608. The test for a nonzero oh must
                // stay ahead of the remainder and the division.
                const bool f_box = r && ops.size() == 1 && mode == "F" && r->filter == 4 && r->width == w && ow == w &&
                                   r->height == oh && oh != 0 && h % oh == 0 && h / oh >= 8'388'608;
                if (wide(ow) || (wide(h) && !f_box)) return true;
                if (wide(oh)) return true;
                break;
            }
            case K::GaussianBlur:
            case K::BoxBlur:
            // Blurs are never refused for their size here, in line with plan_blur_dispatch, which
            // clamps its grid to the limit.
            case K::BoxBlurXY: break;
            case K::Constant:
            case K::ExtractBand:
                // These two use the flat near-square grid, so a long, thin image can pass although
                // one of its sides would fail the 16-pixel test.
                if (!plan_extract_band_dispatch(ow, oh, limit)) return true;
                break;
            default:
                if (wide(ow) || wide(oh)) return true;
        }
        // A zero side passes the tests of width above, since it needs no workgroups, and so it is
        // caught here before it becomes the next operation's input.
        if (ow == 0 || oh == 0) return true;
        w = ow;
        h = oh;
    }
    return false;
}

bool gpu_packed_luma_order_statistic_input(std::span<const P> ops, const DynamicImage& image, ModeText mode) {
    const P* op = single_on(ops, image, DynamicVariant::ImageLuma8, mode, {"L"});
    if (!op) return false;
    // A 3 x 3 rank filter qualifies at rank 1 alone, while size 9 qualifies at whatever rank it
    // has. Other rank filters end here with false.
    if (const auto* r = op->get_if<P::RankFilter>()) return (r->size == 3 && r->rank == 1) || r->size == 9;
    return size_three_statistic(*op);
}

bool gpu_packed_native_byte_filter_input(std::span<const P> ops, const DynamicImage& image, ModeText mode) {
    // The branch depends on the stated mode, not on the storage. A two-channel image with no mode
    // therefore falls to the L tests below, where single_on refuses its storage.
    if (mode == "LA") {
        const P* op = single_on(ops, image, DynamicVariant::ImageLumaA8, mode, {"LA"});
        if (!op) return false;
        if (const auto* f = op->get_if<P::Filter3x3>()) {
            return pool_cpu::ops::convolve::binomial3x3_parameters_match(f->kernel, f->scale, f->offset);
        }
        if (const auto* f = op->get_if<P::Filter5x5>()) return gpu_filter_kernel_is_exact(f->kernel, f->scale, f->offset);
        if (const auto* g = op->get_if<P::GaussianBlur>()) {
            // The radius tested is the one the separable blur derives from the requested one, and
            // a request with no such radius is refused along with those above 64.
            const auto r = separable_gaussian_blur_radius(g->radius);
            return r && *r <= 64;
        }
        if (const auto* b = op->get_if<P::BoxBlur>()) return b->radius == 1;
        // A 3 x 3 window holds nine samples, so the valid ranks run from 0 to 8.
        if (const auto* r = op->get_if<P::RankFilter>()) return r->size == 3 && r->rank <= 8;
        return size_three_statistic(*op);
    }
    const P* op = single_on(ops, image, DynamicVariant::ImageLuma8, mode, {"L"});
    if (!op) return false;
    if (const auto* b = op->get_if<P::BoxBlur>()) return b->radius == 1;
    if (const auto* g = op->get_if<P::GaussianBlur>()) {
        // The extended radius is checked to round to [0, 64] in f32.
        return gaussian_extended_radius(g->radius).has_value();
    }
    if (const auto* f = op->get_if<P::Filter5x5>()) {
        // At one byte per pixel a width that is a multiple of 4 makes each row a whole number of
        // words. The LA form of this filter above has no such condition.
        return image.width() % 4 == 0 && gpu_filter_kernel_is_exact(f->kernel, f->scale, f->offset);
    }
    return false;
}

bool gpu_native_grayscale_rgb_input(std::span<const P> ops, const DynamicImage& image, ModeText mode) {
    const P* op = single_on(ops, image, DynamicVariant::ImageRgb8, mode, {"RGB", "YCbCr"});
    return op && op->kind() == K::Grayscale;
}

bool gpu_native_sharpness_l_input(std::span<const P> ops, const DynamicImage& image, ModeText mode) {
    const P* op = single_on(ops, image, DynamicVariant::ImageLuma8, mode, {"L"});
    return op && op->kind() == K::Sharpness;
}

bool gpu_native_sharpness_rgb_input(std::span<const P> ops, const DynamicImage& image, ModeText mode) {
    const P* op = single_on(ops, image, DynamicVariant::ImageRgb8, mode, {"RGB"});
    return op && op->kind() == K::Sharpness;
}

bool gpu_native_sharpness_la_input(std::span<const P> ops, const DynamicImage& image, ModeText mode) {
    // A PutPixel followed by Sharpness is accepted as well as Sharpness alone. The plain true does
    // not say which one matched, so the patch itself has to be fetched from
    // gpu_native_sharpness_la_putpixel.
    if (gpu_native_sharpness_la_putpixel(ops, image, mode)) return true;
    const P* op = single_on(ops, image, DynamicVariant::ImageLumaA8, mode, {"LA"});
    return op && op->kind() == K::Sharpness;
}

bool gpu_native_reduce_rgb_input(std::span<const P> ops, const DynamicImage& image, ModeText mode) {
    const P* op = single_on(ops, image, DynamicVariant::ImageRgb8, mode, {"RGB"});
    return op && op->kind() == K::Reduce;
}

std::optional<std::uint8_t> gpu_native_expand_channels(std::span<const P> ops, const DynamicImage& image,
                                                       ModeText mode) {
    if (ops.size() != 1 || ops[0].kind() != K::Expand) return std::nullopt;
    // Zero marks a storage and mode pair that is not accepted. The test after the switch turns it
    // into an empty result, so the cases need no returns of their own.
    std::uint8_t channels = 0;
    switch (image.variant()) {
        case DynamicVariant::ImageLuma8: channels = mode_absent_or_in(mode, {"L"}) ? 1 : 0; break;
        case DynamicVariant::ImageLumaA8: channels = mode_absent_or_in(mode, {"LA"}) ? 2 : 0; break;
        case DynamicVariant::ImageRgb8: channels = mode_absent_or_in(mode, {"RGB", "HSV"}) ? 3 : 0; break;
        case DynamicVariant::ImageRgba8: channels = mode_absent_or_in(mode, {"RGBA", "CMYK"}) ? 4 : 0; break;
        default: break;
    }
    const std::uint64_t bytes = std::uint64_t{image.width()} * image.height() * channels;
    if (channels == 0 || bytes == 0 || bytes >= U32_END) return std::nullopt;
    return channels;
}

std::optional<std::uint8_t> gpu_native_extract_band_channels(std::span<const P> ops, const DynamicImage& image,
                                                             ModeText mode) {
    if (ops.size() != 1) return std::nullopt;
    const auto* e = ops[0].get_if<P::ExtractBand>();
    if (!e) return std::nullopt;
    // The mode code and the storage are matched as a pair, so a mode that disagrees with the bytes
    // it is stored in gets no channel count. Four-byte storage accepts three different codes.
    const std::uint32_t code = execution_mode_code(image.variant(), mode);
    const DynamicVariant v = image.variant();
    std::uint8_t channels = 0;
    if (code == 0 && v == DynamicVariant::ImageLuma8) channels = 1;
    if (code == 1 && v == DynamicVariant::ImageLumaA8) channels = 2;
    if (code == 2 && v == DynamicVariant::ImageRgb8) channels = 3;
    if ((code == 3 || code == 4 || code == 6) && v == DynamicVariant::ImageRgba8) channels = 4;
    // Bands count from 0, so band 3 is valid for four channels and refused for three.
    if (channels == 0 || e->band >= channels) return std::nullopt;
    if (std::uint64_t{image.width()} * image.height() * channels >= U32_END) return std::nullopt;
    return channels;
}

std::optional<std::uint8_t> gpu_native_multiply_channels(DynamicVariant storage, ModeText mode) noexcept {
    static constexpr std::array<std::array<std::string_view, 4>, 4> MODES{{
        {"1", "L", "P", ""},
        {"LA", "La", "PA", ""},
        {"YCbCr", "RGB", "HSV", ""},
        {"RGBA", "RGBa", "RGBX", "CMYK"},
    }};
    // The storage enumerator doubles as an index and, plus one, as the bytes per pixel. This
    // relies on the one- to four-byte layouts being the first four enumerators in that order, so
    // reordering them would break this table and the similar ones below.
    const auto s = static_cast<std::uint8_t>(storage);
    if (s > 3) return std::nullopt;
    // A stated mode has to appear in the row of its own storage. "L" on three-byte storage is
    // refused even though it is listed in another row.
    if (mode && (mode->empty() || std::ranges::find(MODES[s], *mode) == MODES[s].end())) return std::nullopt;
    return static_cast<std::uint8_t>(s + 1);
}

std::optional<std::uint8_t> gpu_native_byte_op_channels(const P& op, const DynamicImage& image, ModeText mode) {
    const auto s = static_cast<std::uint8_t>(image.variant());
    if (s > 3) return std::nullopt;
    // The count is settled before the operation is looked at. The cases below decide just whether
    // it is returned, and each may dereference get_if because the switch has already fixed the
    // kind.
    const auto channels = static_cast<std::uint8_t>(s + 1);
    const bool sized = image.width() != 0 && image.height() != 0;
    // Modes accepted per storage variant (bytes per pixel - 1); "" stands for no mode.
    using Modes = std::array<std::initializer_list<std::string_view>, 4>;
    const auto accepts = [&](const Modes& modes) {
        const std::initializer_list<std::string_view>& names = modes[s];
        return std::ranges::find(names, mode.value_or("")) != names.end();
    };
    switch (op.kind()) {
        case K::Invert:
            return accepts(Modes{{{"", "L", "P"}, {"", "LA"}, {"", "RGB"}, {"", "RGBA"}}}) ? std::optional(channels)
                                                                                            : std::nullopt;
        case K::Posterize: {
            const std::uint8_t bits = op.get_if<P::Posterize>()->bits;
            const bool ok = bits >= 1 && bits <= 8 && sized && accepts(Modes{{{"", "L"}, {}, {"", "RGB"}, {}}});
            return ok ? std::optional(channels) : std::nullopt;
        }
        case K::Solarize:
            return accepts(Modes{{{"", "L"}, {}, {"", "RGB"}, {}}}) ? std::optional(channels) : std::nullopt;
        case K::Multiply: case K::Screen: case K::Darker: case K::Lighter: case K::Difference: case K::Overlay:
        case K::HardLight: case K::SoftLight: case K::AddModulo: case K::SubtractModulo:
            // These blend operations do not look at their own parameters here, so the storage and
            // mode table alone decides.
            return gpu_native_multiply_channels(image.variant(), mode);
        case K::LogicalAnd: case K::LogicalOr: case K::LogicalXor:
            // The mode must be stated as "1", because one-byte storage without a mode could
            // equally hold full-range samples.
            return s == 0 && mode == "1" ? std::optional(channels) : std::nullopt;
        case K::Duplicate: {
            const bool ok = sized && accepts(Modes{{{"", "1", "L", "P"},
                                                    {"", "LA", "PA"},
                                                    {"", "YCbCr", "RGB", "HSV"},
                                                    {"", "I", "F", "RGBA", "CMYK", "RGBa", "RGBX"}}});
            return ok ? std::optional(channels) : std::nullopt;
        }
        case K::InvertChops: return s == 0 && sized && mode == "P" ? std::optional(channels) : std::nullopt;
        case K::PutAlpha: {
            const pipeline::PixelMode code = op.get_if<P::PutAlpha>()->source_mode;
            // The operation's own source mode must agree with the image's. LA tolerates an image
            // with no mode, but PA must be stated, since both have the same two-byte storage.
            const bool ok = s == 1 && sized &&
                            ((code == pipeline::PixelMode::LA && (!mode || *mode == "LA")) ||
                             (code == pipeline::PixelMode::PA && mode == "PA"));
            return ok ? std::optional(channels) : std::nullopt;
        }
        case K::Brightness: {
            const double factor = op.get_if<P::Brightness>()->factor;
            const bool ok = sized && gpu_brightness_factor_int(factor) &&
                            accepts(Modes{{{"", "L"}, {"", "LA"}, {"", "RGB"}, {}}});
            return ok ? std::optional(channels) : std::nullopt;
        }
        case K::AlphaComposite: {
            const auto& placement = op.get_if<P::AlphaComposite>()->placement;
            // Any nonzero placement value is refused, so a composite with an offset does not take
            // the native byte path.
            const bool ok = std::ranges::all_of(placement, [](std::uint32_t v) { return v == 0; }) &&
                            accepts(Modes{{{}, {"", "LA"}, {}, {"", "RGBA"}}});
            return ok ? std::optional(channels) : std::nullopt;
        }
        case K::BlendModule: {
            const bool ok = gpu_blend_alpha_is_exact(op.get_if<P::BlendModule>()->alpha) &&
                            accepts(Modes{{{"", "L"},
                                           {"", "LA", "La"},
                                           {"", "YCbCr", "RGB", "HSV"},
                                           {"", "RGBA", "RGBa", "RGBX", "CMYK"}}});
            return ok ? std::optional(channels) : std::nullopt;
        }
        default: return std::nullopt;
    }
}

std::optional<LaPixelPatch> gpu_native_sharpness_la_putpixel(std::span<const P> ops, const DynamicImage& image,
                                                             ModeText mode) {
    if (ops.size() != 2 || ops[1].kind() != K::Sharpness) return std::nullopt;
    const auto* put = ops[0].get_if<P::PutPixel>();
    if (!put || put->index_write || !mode_absent_or_in(mode, {"LA"}) || image.variant() != DynamicVariant::ImageLumaA8) {
        return std::nullopt;
    }
    const std::uint32_t w = image.width(), h = image.height();
    // With both coordinates inside the image and the buffer size checked below, the two bytes at
    // the returned offset are sure to lie in the pixel data.
    if (put->x >= w || put->y >= h) return std::nullopt;
    const auto dims = checked_dims::CheckedDims::new_(w, h, 2);
    if (!dims || dims->byte_count >= U32_END || dims->byte_count != image.as_bytes().size()) return std::nullopt;
    // The offset is in bytes at two per pixel: x = 3, y = 2 in a 10-pixel-wide image gives 46. The
    // luma comes from the lowest byte of the value and the alpha from the highest, so 0x80000040
    // writes 0x40 and then 0x80.
    return LaPixelPatch{2 * (std::uint64_t{put->y} * w + put->x), static_cast<std::uint8_t>(put->value & 0xFF),
                        static_cast<std::uint8_t>(put->value >> 24)};
}

std::uint8_t gpu_native_flip_format(std::span<const P> ops, DynamicVariant storage, ModeText mode) noexcept {
    if (ops.size() != 1 || ops[0].kind() != K::Flip) return NATIVE_FLIP_NONE;
    switch (storage) {
        case DynamicVariant::ImageLuma8:
            // In each case the absent mode is tested first, which makes the later dereferences
            // valid. Since mode "1" returns format 0, a caller must compare the result with
            // NATIVE_FLIP_NONE and not treat zero as a refusal.
            if (!mode || *mode == "L") return 1;
            if (*mode == "1") return 0;
            return *mode == "P" ? 2 : NATIVE_FLIP_NONE;
        case DynamicVariant::ImageLumaA8:
            if (!mode || *mode == "LA") return 3;
            return *mode == "PA" ? 4 : NATIVE_FLIP_NONE;
        case DynamicVariant::ImageRgb8: return !mode || *mode == "RGB" ? 5 : NATIVE_FLIP_NONE;
        case DynamicVariant::ImageRgba8: return !mode || *mode == "RGBA" ? 6 : NATIVE_FLIP_NONE;
        default: return NATIVE_FLIP_NONE;
    }
}

std::optional<NativeFlipPlan> plan_native_byte_flip_dispatch(std::uint32_t w, std::uint32_t h,
                                                             std::uint8_t bytes_per_pixel, const OutputLimits& limits) {
    const std::uint32_t limit = limits.workgroups;
    if (w == 0 || h == 0 || limit == 0) return std::nullopt;
    const auto dims = checked_dims::CheckedDims::new_(w, h, bytes_per_pixel);
    const std::uint64_t row_bytes = std::uint64_t{w} * bytes_per_pixel;
    if (!dims || dims->byte_count >= U32_END || row_bytes >= U32_END) return std::nullopt;
    // Rows are padded to whole words for the transfer, so the transfer size can exceed the image's
    // byte count. A 5 x 3 RGB image has 15-byte rows of 4 words each, 12 words in all and 48 bytes
    // to transfer, against 45 bytes of pixels.
    const std::uint64_t row_words = ceil_div(row_bytes, 4);
    const std::uint64_t words = h * row_words;
    const std::uint64_t transfer = 4 * words;
    // The cap of 16777216 words is 64 MiB of padded rows. It also guarantees that the word count
    // fits the 32-bit field it is cast to below.
    if (words == 0 || words > 16'777'216 || transfer > limits.buffer || transfer > limits.binding) return std::nullopt;
    const std::uint64_t groups = ceil_div(words, 64);
    const std::uint64_t x = std::min<std::uint64_t>(limit, groups);
    const std::uint64_t y = ceil_div(groups, x);
    if (y > limit) return std::nullopt;
    return NativeFlipPlan{row_bytes, static_cast<std::uint32_t>(row_words), static_cast<std::uint32_t>(words), transfer,
                          Grid{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)}};
}

bool mapped_rgba_transpose_is_supported(std::span<const P> ops, DynamicVariant storage, ModeText mode,
                                        bool mappable) noexcept {
    return mappable && ops.size() == 1 && ops[0].kind() == K::Transpose && storage == DynamicVariant::ImageRgba8 &&
           (!mode || *mode == "RGBA");
}

std::optional<PackedRgbLayout> packed_rgb_transpose_layout(std::uint32_t w, std::uint32_t h,
                                                           std::uint32_t limit) noexcept {
    const std::uint64_t pixels = std::uint64_t{w} * h;
    // The cap is 2^28 pixels, whose 805306368 bytes of RGB stay well within 32 bits.
    if (pixels == 0 || pixels > 268'435'456) return std::nullopt;
    // The workgroups of 512 pixels form a single row, so 1000 x 1000 needs 1954 of them. A zero
    // limit needs no test of its own, because there is always at least one group.
    const std::uint64_t groups = ceil_div(pixels, 512);
    if (groups > limit) return std::nullopt;
    return PackedRgbLayout{3 * pixels, (3 * pixels + 3) / 4 * 4, static_cast<std::uint32_t>(groups)};
}

std::optional<NativeRgbCropPlan> plan_gpu_native_rgb_crop(std::uint32_t w, std::uint32_t h, const P::Crop& box,
                                                          const OutputLimits& limits) {
    // The box is half-open, so right may equal the width and lower the height. These tests must
    // come before the subtractions below, which would wrap for an empty or reversed box.
    if (box.lower > h || box.right > w || w == 0 || h == 0 || box.left >= box.right || box.upper >= box.lower) {
        return std::nullopt;
    }
    constexpr std::uint64_t MAX_WORDS = 16'777'216;
    const std::uint32_t ow = box.right - box.left, oh = box.lower - box.upper;
    const std::uint64_t source = std::uint64_t{w} * h, output = std::uint64_t{ow} * oh;
    // The width bound is the largest value whose triple still fits 32 bits, so the byte length of
    // a source row can be held in one word.
    if (source > MAX_WORDS || output > MAX_WORDS || w > 1'431'655'765) return std::nullopt;
    const std::uint64_t source_words = ceil_div(3 * source, 4), output_words = ceil_div(3 * output, 4);
    const std::uint64_t limit = std::min(limits.binding, limits.buffer);
    if (4 * source_words > limit || 4 * output_words > limit) return std::nullopt;
    // Four output pixels fill three whole words, so two groups never share a word. A 10 x 10 crop
    // has 300 bytes, 75 words, 25 groups and 1 workgroup.
    const std::uint64_t groups = ceil_div(output, 4);
    const std::uint64_t workgroups = ceil_div(groups, 64);
    if (workgroups > limits.workgroups) return std::nullopt;
    return NativeRgbCropPlan{3 * source,
                             3 * output,
                             4 * source_words,
                             4 * output_words,
                             ow,
                             oh,
                             static_cast<std::uint32_t>(output_words),
                             static_cast<std::uint32_t>(groups),
                             static_cast<std::uint32_t>(workgroups)};
}

const std::vector<pipeline::SharedImage>* gpu_native_rgb_luma_merge_bands(std::span<const P> ops,
                                                                          const DynamicImage& image, ModeText mode) {
    const auto* m = ops.size() == 1 ? ops[0].get_if<P::Merge>() : nullptr;
    if (!m || image.variant() != DynamicVariant::ImageLuma8 || (mode && *mode != "L") || m->target != 2 ||
        m->mode != "RGB" || !m->bands || m->bands->size() != 3) {
        return nullptr;
    }
    // The bands may differ from the image in mode or size, so each one is checked against it. A
    // missing band, or one that cannot report its mode or size, rejects the whole merge.
    for (const pipeline::SharedImage& band : *m->bands) {
        if (!band) return nullptr;
        const Result<std::string> band_mode = band->mode();
        const Result<std::pair<std::uint32_t, std::uint32_t>> size = band->size();
        if (!band_mode || *band_mode != "L" || !size || *size != image.dimensions()) return nullptr;
    }
    // Points at the list held by the operation, not at a copy, so the result must not outlive ops.
    return &*m->bands;
}

std::optional<NativeRgbMergePlan> plan_gpu_native_rgb_merge(std::uint32_t w, std::uint32_t h, const OutputLimits& l) {
    constexpr std::uint64_t MAX_WORDS = 16'777'216;
    const std::uint64_t p = std::uint64_t{w} * h;
    if (w == 0 || h == 0 || l.workgroups == 0 || p > checked_dims::MAX_PIXELS || p > MAX_WORDS) return std::nullopt;
    // This local counts workgroups of 1024 pixels, whereas the plan's field of the same name
    // counts units of four pixels. For 1001 pixels the local is 1 and the field is 251.
    const std::uint64_t groups = ceil_div(p, 1024);
    const std::uint64_t x = std::min<std::uint64_t>(l.workgroups, groups), y = ceil_div(groups, x);
    const std::uint64_t output_words = ceil_div(3 * p, 4);
    const std::uint64_t most = std::min(l.binding, l.buffer);
    // Two planes are rounded up once as a single run, not one by one. For 1001 pixels one plane
    // takes 1004 bytes and two take 2004, so code that relies on planes_padded cannot assume
    // padding between the planes.
    const std::uint64_t plane_padded = ceil_div(p, 4) * 4, planes_padded = ceil_div(2 * p, 4) * 4;
    if (y > l.workgroups || output_words > MAX_WORDS || 4 * output_words > l.buffer || plane_padded > most ||
        planes_padded > most || 4 * output_words > most) {
        return std::nullopt;
    }
    return NativeRgbMergePlan{.plane_bytes = p,
                              .plane_padded = plane_padded,
                              .planes_padded = planes_padded,
                              .output_bytes = 3 * p,
                              .output_padded = 4 * output_words,
                              .pixels = static_cast<std::uint32_t>(p),
                              .output_words = static_cast<std::uint32_t>(output_words),
                              .groups = static_cast<std::uint32_t>(ceil_div(p, 4)),
                              .row_invocations = static_cast<std::uint32_t>(16 * x),
                              .grid = Grid{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)}};
}

std::optional<NativeAlphaPut> gpu_native_alpha_put(std::span<const P> ops, const DynamicImage& image, ModeText mode,
                                                   const DynamicImage* mask) {
    if (ops.size() != 1) return std::nullopt;
    using pipeline::PixelMode;
    const auto own = [&](PixelMode source, PixelMode want, DynamicVariant storage, std::string_view name) {
        return source == want && image.variant() == storage && (!mode || *mode == name);
    };
    if (const auto* put = ops[0].get_if<P::PutAlpha>()) {
        // A constant alpha is accepted for RGB sources alone, and the null mask in the result
        // marks this form. RGBA sources qualify only through the mask form below.
        if (!own(put->source_mode, PixelMode::RGB, DynamicVariant::ImageRgb8, "RGB")) return std::nullopt;
        return NativeAlphaPut{nullptr, put->alpha};
    }
    const auto* data = ops[0].get_if<P::PutAlphaData>();
    if (!data || !mask || mask->variant() != DynamicVariant::ImageLuma8 || mask->dimensions() != image.dimensions() ||
        !(own(data->source_mode, PixelMode::RGB, DynamicVariant::ImageRgb8, "RGB") ||
          own(data->source_mode, PixelMode::RGBA, DynamicVariant::ImageRgba8, "RGBA"))) {
        return std::nullopt;
    }
    // The mask is borrowed from the caller and has to stay alive while the result is in use. The
    // constant is 0 because the alpha comes from the mask.
    return NativeAlphaPut{mask, 0};
}

std::optional<NativePutAlphaPlan> plan_native_put_alpha_dispatch(std::uint32_t w, std::uint32_t h,
                                                                std::uint8_t source_channels, bool mask,
                                                                const OutputLimits& l) {
    const std::uint64_t p = std::uint64_t{w} * h;
    if (w == 0 || h == 0 || l.workgroups == 0 || p >= U32_END || (source_channels != 3 && source_channels != 4)) {
        return std::nullopt;
    }
    const std::uint64_t source = source_channels * p;
    if (source >= U32_END) return std::nullopt;
    const std::uint64_t most = std::min(l.binding, l.buffer);
    // Without a mask its size stays 0, which passes the limit tests below unchanged. The source is
    // padded to whole words, so 25 RGB pixels take 76 bytes.
    const std::uint64_t source_padded = ceil_div(source, 4) * 4, mask_padded = mask ? ceil_div(p, 4) * 4 : 0;
    // The output has one whole word per pixel whatever the source layout, so the grid uses plain
    // 16 x 16 pixel tiles. A 1920 x 1080 image takes 120 x 68.
    const std::uint64_t x = ceil_div(w, 16), y = ceil_div(h, 16);
    if (source_padded > most || mask_padded > most || 4 * p > most || x > l.workgroups || y > l.workgroups) {
        return std::nullopt;
    }
    return NativePutAlphaPlan{.source_bytes = source,
                              .source_padded = source_padded,
                              .mask_bytes = mask ? p : 0,
                              .mask_padded = mask_padded,
                              .output_bytes = 4 * p,
                              .grid = Grid{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)}};
}

std::optional<NativeHsvPadPlan> plan_native_hsv_pad_dispatch(std::span<const P> ops, const DynamicImage& image,
                                                            ModeText mode, const OutputLimits& l) {
    const auto* pad = ops.size() == 1 ? ops[0].get_if<P::Pad>() : nullptr;
    const std::uint32_t w = image.width(), h = image.height();
    // With equal widths and a multiple of 4, each row is a whole number of words (12 bytes for 4
    // pixels), so source rows keep their word alignment in the padded image.
    if (!pad || mode != "HSV" || image.variant() != DynamicVariant::ImageRgb8 || pad->width != w || w % 4 != 0) {
        return std::nullopt;
    }
    const std::optional<PadGeometry> g = gpu_pad_geometry(ops[0], w, h);
    // The image must go in unscaled and flush left, which leaves rows of fill above or below as
    // the whole effect of the Pad. The sum is made in 64 bits so that a large offset cannot wrap
    // past the height test.
    if (!g || g->contain_width != w || g->contain_height != h || g->offset_x != 0 ||
        std::uint64_t{h} + g->offset_y > pad->height) {
        return std::nullopt;
    }
    const std::uint64_t bytes = 3 * std::uint64_t{w} * h;
    if (bytes == 0 || bytes >= U32_END || bytes != image.as_bytes().size()) return std::nullopt;
    const std::uint64_t padded = ceil_div(bytes, 4) * 4;
    // 67108864 bytes is four times the pixel capacity of 16777216 passed to the output planner
    // below, so source and output are held to the same cap.
    if (padded > l.buffer || padded > 67'108'864 || padded > l.binding) return std::nullopt;
    const std::optional<NativeOutputDispatch> out = plan_native_rgb_point_output(
        pad->width, pad->height, OutputLimits{l.workgroups, l.binding, l.buffer, 16'777'216});
    // A flat output grid is refused even when it would fit, so a valid plan is always tiled.
    if (!out || !out->tiled) return std::nullopt;
    return NativeHsvPadPlan{.source_bytes = bytes,
                            .source_padded = padded,
                            .output = *out,
                            .target_width = pad->width,
                            .target_height = pad->height,
                            .offset_y = g->offset_y,
                            .fill = gpu_pad_fill(ops[0], mode, 2)};
}

NativeCompositeLayout gpu_native_composite_layout(const DynamicImage& image, std::optional<std::string_view> mode,
                                                  std::optional<std::string_view> second_mode,
                                                  const DynamicImage& second, std::optional<std::string_view> mask_mode,
                                                  const DynamicImage& mask, bool mask_alpha) noexcept {
    static constexpr std::array<std::string_view, 4> PLAIN{"L", "LA", "RGB", "RGBA"};
    const auto n = static_cast<std::uint8_t>(image.variant());
    // The first image may lack a mode, but the second must state one, because an absent
    // second_mode compares unequal to the expected name. A refusal returns a default layout, which
    // callers recognise by present being false.
    if (n > 3 || (mode && *mode != PLAIN[n]) || second_mode != PLAIN[n] || second.variant() != image.variant()) {
        return {};
    }
    const std::uint32_t w = image.width(), h = image.height();
    if (second.width() != w || second.height() != h || mask.width() != w || mask.height() != h || !mask_mode) return {};
    NativeCompositeLayout layout{.present = true, .channels = static_cast<std::uint8_t>(n + 1)};
    // The mask's weight is either its single byte or the last byte of its pixel. mask_channels is
    // then the step from one weight to the next and mask_channel the offset within the pixel, for
    // example 4 and 3 for RGBA.
    if (!mask_alpha && (*mask_mode == "1" || *mask_mode == "L") && mask.variant() == DynamicVariant::ImageLuma8) {
        layout.mask_channels = 1;
        layout.mask_channel = 0;
    } else if (mask_alpha && *mask_mode == "LA" && mask.variant() == DynamicVariant::ImageLumaA8) {
        layout.mask_channels = 2;
        layout.mask_channel = 1;
    } else if (mask_alpha && (*mask_mode == "RGBA" || *mask_mode == "RGBa") &&
               mask.variant() == DynamicVariant::ImageRgba8) {
        layout.mask_channels = 4;
        layout.mask_channel = 3;
    } else {
        return {};
    }
    const std::uint64_t p = std::uint64_t{w} * h;  // below 2^64: both are 32-bit
    // The channel counts go up to 4, so this bound keeps the byte products below from wrapping and
    // matching a short buffer by accident.
    if (p == 0 || p > UINT64_MAX / 4) return {};
    const std::uint64_t bytes = p * layout.channels;
    if (image.as_bytes().size() != bytes || second.as_bytes().size() != bytes ||
        mask.as_bytes().size() != p * layout.mask_channels) {
        return {};
    }
    return layout;
}

std::optional<NativePastePlan> plan_gpu_native_paste(const P::Paste& paste, const DynamicImage& destination,
                                                     std::optional<std::string_view> mode, const DynamicImage& source,
                                                     std::optional<std::string_view> source_mode,
                                                     const DynamicImage* mask, std::optional<std::string_view> mask_mode,
                                                     const OutputLimits& limits) {
    static constexpr std::array<std::string_view, 4> PLAIN{"L", "LA", "RGB", "RGBA"};
    const auto dv = static_cast<std::uint8_t>(destination.variant()), sv = static_cast<std::uint8_t>(source.variant());
    if (dv > 3 || sv > 3 || !source_mode) return std::nullopt;
    // An absent destination mode is read as the plain mode of its storage, but just the masked
    // form makes use of that. The two unmasked forms below need the mode stated.
    const std::string_view dm = mode.value_or(PLAIN[dv]), sm = *source_mode;
    NativePastePlan plan{.x = paste.left, .y = paste.upper};
    std::uint8_t source_channels = 0;
    if (mask) {
        if (paste.mask_alpha) return std::nullopt;
        // The mask blends every stored byte, so any layout of plain bytes qualifies.
        static constexpr std::array<std::string_view, 6> MASKED{"L", "LA", "PA", "RGB", "HSV", "RGBA"};
        static constexpr std::array<std::uint8_t, 6> MASKED_VARIANT{0, 1, 1, 2, 2, 3};
        const auto it = std::ranges::find(MASKED, sm);
        if (mask_mode != "L" || mask->variant() != DynamicVariant::ImageLuma8 || it == MASKED.end() || dm != sm) {
            return std::nullopt;
        }
        // The table maps a mode to its storage, which the name alone does not show: LA and PA
        // share the two-byte layout, RGB and HSV the three-byte one.
        const std::uint8_t v = MASKED_VARIANT[static_cast<std::size_t>(it - MASKED.begin())];
        if (dv != v || sv != v || mask->width() != source.width() || mask->height() != source.height()) {
            return std::nullopt;
        }
        plan.form = NativePasteForm::Masked;
        // Blending works on the bytes alone, so HSV can be planned as RGB without changing the
        // result.
        plan.mode = *it == "HSV" ? "RGB" : *it;
        plan.channels = source_channels = v + 1;
    } else if (mode == "RGBA" && sm == "RGB" && dv == 3 && sv == 2) {
        plan.form = NativePasteForm::RgbToRgba;
        plan.channels = 4;
        source_channels = 3;
    } else {
        // "PA" and "HSV" pastes keep their modes only through the masked form.
        if (dm != sm || dv != sv || dv > 2 || sm != PLAIN[sv] || !mode) return std::nullopt;
        plan.channels = source_channels = dv + 1;
    }
    const std::uint32_t w = destination.width(), h = destination.height();
    const std::uint32_t sw = source.width(), sh = source.height();
    // The paste box must have exactly the source's size, so no scaling or partial source is
    // planned.
    if (paste.width == 0 || paste.height == 0 || paste.width != sw || paste.height != sh) return std::nullopt;
    const auto d = checked_dims::CheckedDims::new_(w, h, plan.channels);
    const auto s = checked_dims::CheckedDims::new_(sw, sh, source_channels);
    if (!d || !s || d->byte_count != destination.as_bytes().size() || s->byte_count != source.as_bytes().size()) {
        return std::nullopt;
    }
    plan.destination_bytes = d->byte_count;
    plan.source_bytes = s->byte_count;
    plan.mask_bytes = mask ? s->pixel_count : 0;
    // A masked paste also limits both images to 2^24 pixels, a bound that the unmasked forms do
    // not have here.
    if (mask && (mask->as_bytes().size() != plan.mask_bytes || d->pixel_count > 0x1000000 ||
                 s->pixel_count > 0x1000000)) {
        return std::nullopt;
    }
    if (plan.destination_bytes + 3 >= U32_END || plan.source_bytes + 3 >= U32_END || d->pixel_count >= U32_END) {
        return std::nullopt;
    }
    plan.destination_padded = ceil_div(plan.destination_bytes, 4) * 4;
    // Source and mask travel in one upload, with the mask starting at the next word boundary. A 5
    // x 5 RGB source has 75 bytes, so its mask starts at 76, takes 28 padded bytes and makes the
    // upload 104. Without a mask the upload is just the padded source.
    plan.mask_offset = ceil_div(plan.source_bytes, 4) * 4;
    plan.mask_padded = ceil_div(plan.mask_bytes, 4) * 4;
    plan.upload = plan.mask_offset + plan.mask_padded;
    const std::uint64_t most = std::min(limits.binding, limits.buffer);
    if (plan.destination_padded > most || plan.upload > most || plan.upload >= U32_END || limits.workgroups == 0) {
        return std::nullopt;
    }
    plan.destination_pixels = static_cast<std::uint32_t>(d->pixel_count);
    plan.word_count = static_cast<std::uint32_t>(plan.destination_padded / 4);
    if (plan.word_count == 0) return std::nullopt;
    // Units: a word, a pixel of RGBA, or four RGB pixels (three words).
    const std::uint64_t units = plan.form == NativePasteForm::RgbToRgba ? plan.destination_pixels
                                : plan.form == NativePasteForm::Masked && plan.channels == 3
                                    ? ceil_div(plan.destination_pixels, 4)
                                    : plan.word_count;
    const std::uint64_t g = ceil_div(units, 64);
    // A single row of workgroups is preferred whenever it fits. A larger job goes on to a
    // two-dimensional grid, which just two of the forms have.
    if (g <= limits.workgroups) {
        plan.grid = {static_cast<std::uint32_t>(g), 1};
        return plan;
    }
    std::uint64_t y = 0;
    if (plan.form == NativePasteForm::Masked && plan.channels == 4) {
        // For 100000 workgroups under a limit of 65535, a masked RGBA paste becomes 317 x 316,
        // while the RGB to RGBA branch below fills whole rows and becomes 65535 x 2. The two
        // shapes are not interchangeable for code that derives an index from the row length.
        plan.grid = near_square(g, limits.workgroups, y);
    } else if (plan.form == NativePasteForm::RgbToRgba) {
        plan.grid = {limits.workgroups, 1};
        y = ceil_div(g, limits.workgroups);
        plan.grid.y = static_cast<std::uint32_t>(std::min<std::uint64_t>(y, UINT32_MAX));
    } else {
        return std::nullopt;
    }
    // Tests the 64-bit row count, because the grid's own y may have been clamped when it was
    // narrowed.
    if (y > limits.workgroups) return std::nullopt;
    return plan;
}

}  // namespace zarvel::compute::pool_gpu
