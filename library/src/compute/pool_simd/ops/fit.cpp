// Scale, Contain, Cover and Fit on the SIMD back end: the derived size (and Fit's source
// box), then the Resize adapter on the Resize record they amount to, so both back ends share
// one definition of the resampled bits.
// Empty sources and targets are declined, so the CPU back end raises its own errors; only a
// Contain that the CPU answers with the empty image itself is taken.

#include <algorithm>
#include <cmath>
#include <vector>

#include "checked_dims.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/ops/layouts.hpp"
#include "compute/pool_simd/ops/moves.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "ops/vek_resize.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using u64 = std::uint64_t;
namespace vr = zarvel::ops::vek_resize;

// No mode (the storage's own) or one of `names`.
bool named(OptMode mode, std::initializer_list<std::string_view> names) {
    if (!mode) return true;
    for (auto n : names)
        if (*mode == n) return true;
    return false;
}

// The 8-bit and 32-bit layouts the fit family resizes.
bool fit_admits_layout(std::uint8_t kind, OptMode mode) {
    const auto is = [&](std::initializer_list<std::string_view> names) { return named(mode, names); };
    switch (kind) {
        case 0: return is({"1", "L", "P"});
        case 1: return is({"LA", "PA"});
        case 2: return is({"RGB", "HSV", "YCbCr"});
        case 3: return is({"RGBA", "RGBX", "CMYK", "I", "F"});
        default: return false;
    }
}

// The mode a fit-family or Pad resize runs under: the CPU moves "1" levels by the nearest
// pixel without its Resize's threshold, which is the "L" resize of the same bytes.
OptMode resize_mode(OptMode mode) { return mode && *mode == "1" ? OptMode("L") : mode; }

// Round half to even; nothing for a non-finite value or one beyond 64 bits.
std::optional<u64> half_even(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    const double f = std::floor(v);
    double r = f;
    if (v - f > 0.5 || (v - f == 0.5 && std::fmod(f, 2.0) != 0.0)) r = f + 1.0;
    if (r < 0.0 || r >= 18'446'744'073'709'551'616.0) return std::nullopt;
    return static_cast<u64>(r);
}

std::optional<std::pair<u64, u64>> non_zero(std::optional<u64> w, std::optional<u64> h) {
    if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
    return std::pair{*w, *h};
}

// The bleed and centring the CPU back end applies to a Fit record from anywhere.
double fit_bleed(double b) { return b >= 0.0 && b < 0.5 ? b : 0.0; }
double fit_centre(double c) { return std::isfinite(c) && c >= 0.0 && c <= 1.0 ? c : 0.5; }

// Fit's source box, computed as the CPU back end computes it, as a boxed Resize record.
std::optional<PipelineOp> fit_record(u64 w, u64 h, const PipelineOp::Fit& f, OptMode mode) {
    if (w == 0 || h == 0 || f.width == 0 || f.height == 0) return std::nullopt;
    const double bleed = fit_bleed(f.bleed);
    const double W = static_cast<double>(w), H = static_cast<double>(h);
    const double bx = bleed * W, by = bleed * H;
    const double lw = W - (bx + bx), lh = H - (by + by);
    const double lr = lw / lh, t = static_cast<double>(f.width) / static_cast<double>(f.height);
    double cw = lw, ch = lh;
    if (!(std::fabs(lr - t) < 1e-10)) {
        if (lr >= t) cw = t * lh;
        else ch = lw / t;
    }
    const double left = bx + fit_centre(f.centering_x) * (lw - cw);
    const double top = by + fit_centre(f.centering_y) * (lh - ch);
    return PipelineOp{PipelineOp::ResizeBox{vr::sampling_filter(f.filter, mode), f.width, f.height, left, top,
                                            left + cw, top + ch}};
}

// The size a Scale, Contain or Cover gives a w x h image, sides past 32 bits included;
// nothing for a factor that is not finite and positive or a zero side in or out.
std::optional<std::pair<u64, u64>> scaled_size(u64 w, u64 h, const PipelineOp& op) {
    if (const auto* s = op.get_if<PipelineOp::Scale>()) {
        if (!std::isfinite(s->factor) || !(s->factor > 0.0)) return std::nullopt;
        return non_zero(half_even(s->factor * static_cast<double>(w)), half_even(s->factor * static_cast<double>(h)));
    }
    if (const auto* c = op.get_if<PipelineOp::Contain>()) return fitted_dimensions(w, h, c->width, c->height, false);
    if (const auto* v = op.get_if<PipelineOp::Cover>()) return fitted_dimensions(w, h, v->width, v->height, true);
    return std::nullopt;
}

// The Resize record a Scale, Contain, Cover or Fit amounts to; nothing when declined.
std::optional<PipelineOp> resize_record(u64 w, u64 h, const PipelineOp& op, OptMode mode) {
    if (const auto* f = op.get_if<PipelineOp::Fit>()) return fit_record(w, h, *f, mode);
    const auto size = scaled_size(w, h, op);
    if (!size || size->first > UINT32_MAX || size->second > UINT32_MAX) return std::nullopt;
    const auto* s = op.get_if<PipelineOp::Scale>();
    const auto* c = op.get_if<PipelineOp::Contain>();
    const std::uint8_t filter = s ? s->filter : c ? c->filter : op.get_if<PipelineOp::Cover>()->filter;
    return PipelineOp{PipelineOp::Resize{vr::sampling_filter(filter, mode),
                                         static_cast<std::uint32_t>(size->first),
                                         static_cast<std::uint32_t>(size->second)}};
}

// A Contain of an image without columns to its own height: the CPU back end hands back the
// empty image. Every other empty source or target is its to refuse.
bool contain_keeps_empty(u64 w, u64 h, const PipelineOp& op) {
    const auto* c = op.get_if<PipelineOp::Contain>();
    return c && w == 0 && h != 0 && c->width != 0 && c->height == h;
}

template <class T>
Result<DynamicImage> fit_adapter(const DynamicImage& image, const PipelineOp& op, OptMode mode, std::string_view key) {
    ZV_TRY(expect_record<T>(op, key));
    const u64 w = image.width(), h = image.height();
    if (contain_keeps_empty(w, h, op)) {
        if (!fit_family_admits(shape_kind(image.variant()), w, h, image.as_bytes().size(), op, mode))
            return std::unexpected(unsupported(key));
        record_pipeline_operation_path("scalar-control");
        return image;
    }
    if (!fit_family_admits(shape_kind(image.variant()), w, h, image.as_bytes().size(), op, mode))
        return std::unexpected(unsupported(key));
    auto out = simd_resize(image, *resize_record(w, h, op, mode), resize_mode(mode));
    if (!out && out.error().kind() == error::VekErrorKind::NotImplementedError) return std::unexpected(unsupported(key));
    if (!out) return out;
    return image::preserve_mode(image.variant(), std::move(*out));
}

// Pad's layouts: those the CPU back end pads in their own bytes, "P" and "PA", whose canvases
// hold the same bytes, and "1", "YCbCr", "I" and "F", which it pads through RGBA and back: the
// fill and the pixels keep their bytes there too (a resize to the image's own size hands it
// back unchanged).
std::optional<std::size_t> pad_channels(std::uint8_t kind, OptMode mode) {
    const auto is = [&](std::initializer_list<std::string_view> names) { return named(mode, names); };
    switch (kind) {
        case 0: return is({"1", "L", "P"}) ? std::optional<std::size_t>(1) : std::nullopt;
        case 1: return is({"LA", "PA"}) ? std::optional<std::size_t>(2) : std::nullopt;
        case 2: return is({"RGB", "HSV", "YCbCr"}) ? std::optional<std::size_t>(3) : std::nullopt;
        case 3: return is({"RGBA", "RGBX", "CMYK", "I", "F"}) ? std::optional<std::size_t>(4) : std::nullopt;
        default: return std::nullopt;
    }
}

struct PadPlan {
    std::size_t c;
    u64 nw, nh, left, top;
    std::uint8_t filter;
};

// The plan of a Pad the SIMD back end takes; nothing for an empty source or target, a side
// that rounds to 0 and a centring that is not finite (the CPU raises or substitutes there).
std::optional<PadPlan> pad_plan(std::uint8_t kind, u64 w, u64 h, std::optional<u64> bytes,
                                const PipelineOp::Pad& p, OptMode mode) {
    const auto c = pad_channels(kind, mode);
    if (!c || !std::isfinite(p.centering_x) || !std::isfinite(p.centering_y)) return std::nullopt;
    if (bytes && *bytes != w * h * *c) return std::nullopt;
    const auto size = fitted_dimensions(w, h, p.width, p.height, false);
    if (!size || size->first > p.width || size->second > p.height) return std::nullopt;
    const auto [nw, nh] = *size;
    const std::uint8_t filter = vr::sampling_filter(p.filter, mode);
    if ((nw != w || nh != h) &&
        !resampling_admits(kind, w, h, bytes,
                           PipelineOp{PipelineOp::Resize{filter, static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh)}},
                           resize_mode(mode)))
        return std::nullopt;
    const auto place = [](double k, u64 gap) {
        return *half_even(std::clamp(k, 0.0, 1.0) * static_cast<double>(gap));
    };
    if (nw != p.width) return PadPlan{*c, nw, nh, place(p.centering_x, p.width - nw), 0, filter};
    return PadPlan{*c, nw, nh, 0, place(p.centering_y, p.height - nh), filter};
}

}  // namespace

bool pad_admits(std::uint8_t kind, std::uint64_t w, std::uint64_t h, std::optional<std::uint64_t> bytes,
                const PipelineOp& op, OptMode mode) {
    const auto* p = op.get_if<PipelineOp::Pad>();
    return p && pad_plan(kind, w, h, bytes, *p, mode).has_value();
}

Result<DynamicImage> simd_pad(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* p = ZV_TRY(expect_record<PipelineOp::Pad>(op, "Pad"));
    const u64 w = image.width(), h = image.height(), tw = p->width, th = p->height;
    const std::uint8_t kind = shape_kind(image.variant());
    const auto plan = pad_plan(kind, w, h, image.as_bytes().size(), *p, mode);
    if (!plan) return std::unexpected(unsupported("Pad"));
    const auto [c, nw, nh, left, top, filter] = *plan;
    if (nw == tw && nh == th && nw == w && nh == h) return image::preserve_mode(image.variant(), DynamicImage(image));
    if (tw * th > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(tw * th));
    std::optional<DynamicImage> resized;
    if (nw != w || nh != h) {
        resized = ZV_TRY(simd_resize(
            image, PipelineOp{PipelineOp::Resize{filter, static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh)}},
            resize_mode(mode)));
    }
    const std::span<const std::uint8_t> src = resized ? resized->as_bytes() : image.as_bytes();
    const u64 row = tw * c, in_row = nw * c;
    if (src.size() != in_row * nh) return std::unexpected(unsupported("Pad"));
    // Without a colour the CPU's fill is zero in every layout taken here.
    const std::uint32_t fill = p->color ? *p->color : 0;
    const bool paint = fill != 0 && [&] {
        const std::uint32_t used = c == 1 ? 0xFFu : c == 2 ? 0xFF0000FFu : c == 3 ? 0xFFFFFFu : 0xFFFFFFFFu;
        return (fill & used) != 0;
    }();
    record_pipeline_allocation(row * th);
    std::vector<std::uint8_t> out(row * th, 0);
    u64 blocks = 0, tail = 0;
    const auto add = [&](std::optional<std::pair<u64, u64>> n) {
        if (!n) return false;
        blocks += n->first, tail += n->second;
        return true;
    };
    const auto fill_range = [&](std::uint8_t* at, u64 n) {
        return !paint || n == 0 || add(native_fill_row(std::span(at, n), n, fill, c));
    };
    for (u64 y = 0; y < th; ++y) {
        std::uint8_t* r = out.data() + y * row;
        if (y < top || y >= top + nh) {
            if (!fill_range(r, row)) return std::unexpected(error::internal_error("SIMD pad fill shape mismatch"));
            continue;
        }
        if (!fill_range(r, left * c) || !fill_range(r + (left + nw) * c, row - (left + nw) * c))
            return std::unexpected(error::internal_error("SIMD pad fill shape mismatch"));
        if (!add(copy_native_bytes(src.subspan((y - top) * in_row, in_row), std::span(r + left * c, in_row))))
            return std::unexpected(error::internal_error("SIMD pad copy shape mismatch"));
    }
    // The counts of the paths: none when the source is resampled into full-width rows
    // of "L" or "RGBX"; once the fill row of an unresampled full-width "RGBA" pad.
    const bool into_canvas = nw == tw && (nw != w || nh != h) && filter != 0 &&
                             ((kind == 0 && (!mode || *mode == "L")) || (mode && *mode == "RGBX"));
    if (into_canvas) blocks = tail = 0;
    else if (nw == tw && nw == w && nh == h) {
        blocks = tail = 0;
        if (mode && *mode == "RGBA" && nh != th) blocks = (row + 15) / 16, tail = row % 16;
    }
    auto result = ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(
        static_cast<std::uint32_t>(tw), static_cast<std::uint32_t>(th), std::move(out), c, false));
    if (blocks != 0 || tail != 0) {
        record_pipeline_operation_path("vector");
        record_pipeline_operation_vector_blocks(blocks);
        record_pipeline_operation_scalar_tail(tail);
    }
    return image::preserve_mode(image.variant(), std::move(result));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> fitted_dimensions(std::uint64_t w, std::uint64_t h,
                                                                          std::uint64_t tw, std::uint64_t th,
                                                                          bool cover) {
    if (w == 0 || h == 0 || tw == 0 || th == 0) return std::nullopt;
    const double r = static_cast<double>(w) / static_cast<double>(h);
    const double t = static_cast<double>(tw) / static_cast<double>(th);
    if (std::fabs(r - t) < 1e-10) return std::pair{tw, th};
    if (cover ? r < t : r > t)
        return non_zero(tw, half_even(static_cast<double>(h) / static_cast<double>(w) * static_cast<double>(tw)));
    return non_zero(half_even(r * static_cast<double>(th)), th);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> fit_family_size(std::uint64_t w, std::uint64_t h,
                                                                       const pipeline::PipelineOp& op) {
    if (contain_keeps_empty(w, h, op)) return std::pair<u64, u64>{w, h};
    if (const auto* f = op.get_if<PipelineOp::Fit>()) {
        const auto r = fit_record(w, h, *f, std::nullopt);
        if (!r) return std::nullopt;
        const auto& b = *r->get_if<PipelineOp::ResizeBox>();
        return std::pair<u64, u64>{b.width, b.height};
    }
    return scaled_size(w, h, op);
}

bool fit_family_admits(std::uint8_t kind, std::uint64_t w, std::uint64_t h, std::optional<std::uint64_t> bytes,
                       const PipelineOp& op, OptMode mode) {
    if (contain_keeps_empty(w, h, op)) return pad_channels(kind, mode) && (!bytes || *bytes == 0);
    if (!fit_admits_layout(kind, mode)) return false;
    const auto r = resize_record(w, h, op, mode);
    return r && resampling_admits(kind, w, h, bytes, *r, resize_mode(mode));
}

Result<DynamicImage> simd_scale(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    return fit_adapter<PipelineOp::Scale>(image, op, mode, "Scale");
}

Result<DynamicImage> simd_contain(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    return fit_adapter<PipelineOp::Contain>(image, op, mode, "Contain");
}

Result<DynamicImage> simd_cover(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    return fit_adapter<PipelineOp::Cover>(image, op, mode, "Cover");
}

Result<DynamicImage> simd_fit(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    return fit_adapter<PipelineOp::Fit>(image, op, mode, "Fit");
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
