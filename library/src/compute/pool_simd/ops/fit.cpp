// Scale, Contain and Cover on the SIMD back end: the derived size, then the Resize adapter
// on a plain Resize record, so both back ends share one definition of the resampled bits.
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
// Scale, Contain and Cover do not threshold it the way a Resize does.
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

struct Derived {
    std::uint8_t filter;
    std::pair<u64, u64> size;
};

std::optional<Derived> derived(u64 w, u64 h, const PipelineOp& op) {
    if (const auto* s = op.get_if<PipelineOp::Scale>()) {
        if (!std::isfinite(s->factor) || !(s->factor > 0.0)) return std::nullopt;
        const auto size = non_zero(half_even(s->factor * static_cast<double>(w)),
                                   half_even(s->factor * static_cast<double>(h)));
        if (!size) return std::nullopt;
        return Derived{s->filter, *size};
    }
    const auto* c = op.get_if<PipelineOp::Contain>();
    const auto* v = op.get_if<PipelineOp::Cover>();
    if (!c && !v) return std::nullopt;
    const u64 tw = c ? c->width : v->width, th = c ? c->height : v->height;
    const auto size = fitted_dimensions(w, h, tw, th, v != nullptr);
    if (!size) return std::nullopt;
    return Derived{c ? c->filter : v->filter, *size};
}

Result<DynamicImage> fit_resize(const DynamicImage& image, const PipelineOp& op, OptMode mode, std::string_view key) {
    const u64 w = image.width(), h = image.height();
    if (!fit_family_admits(shape_kind(image.variant()), w, h, image.as_bytes().size(), op, mode))
        return std::unexpected(unsupported(key));
    const auto d = *derived(w, h, op);
    const PipelineOp resize{PipelineOp::Resize{d.filter, static_cast<std::uint32_t>(d.size.first),
                                               static_cast<std::uint32_t>(d.size.second)}};
    auto out = simd_resize(image, resize, mode);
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
    const auto d = derived(w, h, op);
    if (!d) return std::nullopt;
    return d->size;
}

bool fit_family_admits(std::uint8_t kind, std::uint64_t w, std::uint64_t h, std::optional<std::uint64_t> bytes,
                       const PipelineOp& op, OptMode mode) {
    if (!fit_layout(kind, mode)) return false;
    const auto d = derived(w, h, op);
    if (!d || d->size.first > UINT32_MAX || d->size.second > UINT32_MAX) return false;
    const PipelineOp resize{PipelineOp::Resize{d->filter, static_cast<std::uint32_t>(d->size.first),
                                               static_cast<std::uint32_t>(d->size.second)}};
    return resampling_admits(kind, w, h, bytes, resize, mode);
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

}  // namespace zarvel::compute::pool_simd::ops::adapters
