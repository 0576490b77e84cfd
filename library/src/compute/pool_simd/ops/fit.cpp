// Scale, Contain, Cover and Fit on the SIMD back end: the derived size (and Fit's source
// box), then the Resize adapter on the Resize record they amount to, so both back ends share
// one definition of the resampled bits.
// Empty sources and targets are declined, so the CPU back end raises its own errors.

#include <cmath>

#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using u64 = std::uint64_t;

// The 8-bit and 32-bit layouts the fit family resizes; "1" is left out because the CPU's
// fit family does not threshold it the way a Resize does.
bool fit_layout(std::uint8_t kind, OptMode mode) {
    const auto is = [&](std::initializer_list<std::string_view> names) {
        if (!mode) return true;
        for (auto n : names)
            if (*mode == n) return true;
        return false;
    };
    switch (kind) {
        case 0: return is({"L", "P"});
        case 1: return is({"LA", "PA"});
        case 2: return is({"RGB", "HSV", "YCbCr"});
        case 3: return is({"RGBA", "RGBX", "CMYK", "I", "F"});
        default: return false;
    }
}

// Round half to even; nothing for a non-finite value or one beyond 32 bits.
std::optional<u64> half_even(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    const double f = std::floor(v);
    double r = f;
    if (v - f > 0.5 || (v - f == 0.5 && std::fmod(f, 2.0) != 0.0)) r = f + 1.0;
    if (r < 0.0 || r > 4'294'967'295.0) return std::nullopt;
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
    // "P" resamples nearest on the CPU back end, which moves its indices as plain bytes.
    const std::uint8_t filter = mode && *mode == "P" ? 0 : f.filter;
    return PipelineOp{PipelineOp::ResizeBox{filter, f.width, f.height, left, top, left + cw, top + ch}};
}

// The Resize record a Scale, Contain, Cover or Fit amounts to; nothing when declined.
std::optional<PipelineOp> resize_record(u64 w, u64 h, const PipelineOp& op, OptMode mode) {
    if (const auto* f = op.get_if<PipelineOp::Fit>()) return fit_record(w, h, *f, mode);
    std::uint8_t filter = 0;
    std::optional<std::pair<u64, u64>> size;
    if (const auto* s = op.get_if<PipelineOp::Scale>()) {
        if (!std::isfinite(s->factor) || !(s->factor > 0.0)) return std::nullopt;
        filter = s->filter;
        size = non_zero(half_even(s->factor * static_cast<double>(w)), half_even(s->factor * static_cast<double>(h)));
    } else if (const auto* c = op.get_if<PipelineOp::Contain>()) {
        filter = c->filter;
        size = fitted_dimensions(w, h, c->width, c->height, false);
    } else if (const auto* v = op.get_if<PipelineOp::Cover>()) {
        filter = v->filter;
        size = fitted_dimensions(w, h, v->width, v->height, true);
    }
    if (!size || size->first > UINT32_MAX || size->second > UINT32_MAX) return std::nullopt;
    return PipelineOp{PipelineOp::Resize{filter, static_cast<std::uint32_t>(size->first),
                                         static_cast<std::uint32_t>(size->second)}};
}

Result<DynamicImage> fit_resize(const DynamicImage& image, const PipelineOp& op, OptMode mode, std::string_view key) {
    const u64 w = image.width(), h = image.height();
    if (!fit_family_admits(shape_kind(image.variant()), w, h, image.as_bytes().size(), op, mode))
        return std::unexpected(unsupported(key));
    auto out = simd_resize(image, *resize_record(w, h, op, mode), mode);
    if (!out && out.error().kind() == error::VekErrorKind::NotImplementedError) return std::unexpected(unsupported(key));
    if (!out) return out;
    return image::preserve_mode(image.variant(), std::move(*out));
}

}  // namespace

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
    const auto r = resize_record(w, h, op, std::nullopt);
    if (!r) return std::nullopt;
    if (const auto* b = r->get_if<PipelineOp::ResizeBox>()) return std::pair<u64, u64>{b->width, b->height};
    const auto& z = *r->get_if<PipelineOp::Resize>();
    return std::pair<u64, u64>{z.width, z.height};
}

bool fit_family_admits(std::uint8_t kind, std::uint64_t w, std::uint64_t h, std::optional<std::uint64_t> bytes,
                       const PipelineOp& op, OptMode mode) {
    if (!fit_layout(kind, mode)) return false;
    const auto r = resize_record(w, h, op, mode);
    return r && resampling_admits(kind, w, h, bytes, *r, mode);
}

Result<DynamicImage> simd_scale(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    ZV_TRY(expect_record<PipelineOp::Scale>(op, "Scale"));
    return fit_resize(image, op, mode, "Scale");
}

Result<DynamicImage> simd_contain(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    ZV_TRY(expect_record<PipelineOp::Contain>(op, "Contain"));
    return fit_resize(image, op, mode, "Contain");
}

Result<DynamicImage> simd_cover(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    ZV_TRY(expect_record<PipelineOp::Cover>(op, "Cover"));
    return fit_resize(image, op, mode, "Cover");
}

Result<DynamicImage> simd_fit(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    ZV_TRY(expect_record<PipelineOp::Fit>(op, "Fit"));
    return fit_resize(image, op, mode, "Fit");
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
