// Admission predicates: safety, the shader contract, filter exactness and the
// layout tests of float, integer and 16-bit chains.

#include "compute/pool_gpu/admission/admission.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>

#include "compute/pool_gpu/admission/exactness.hpp"
#include "compute/pool_gpu/admission/geometry.hpp"
#include "compute/pool_gpu/words/params.hpp"
#include "compute/pool_gpu/admission/placement.hpp"
#include "compute/registry.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// The families found inexact on the device, with their findings. Filtered
// rotations the CPU samples as a perspective map reach the exact geometry member
// instead of rotate.wgsl. Nearest resizes of every mode read the host's map
// through the coefficient pair instead of the direct index map.
constexpr std::array REFUSALS{
    ExactnessRefusal{.file = "rotate.wgsl",
                     .finding = "its f32 positions and bilinear weights are not the CPU's binary64 fused steps"},
    ExactnessRefusal{.file = "resize_nearest.wgsl",
                     .finding = "its f32 source position (x + 0.5) * width / dst_w is not the CPU's binary64 map "
                                "(2 to 7 pixels reads source 1 at output 3, where the CPU reads source 0)",
                     .marker = NEAREST_DIRECT_INDEX_MAP},
};

// Free function, so the Transform case of gpu_operation_is_safe can pass it to all_of by name.
bool finite_f32(double v) { return finite_in_f32(v); }

// These kinds are the ones both 16-bit chain tests let through on kind alone; an added kind is
// admitted there without a look at its parameters, so it must leave sample values unchanged.
bool is_pure_relocation(K k) {
    return k == K::Crop || k == K::Transpose || k == K::Flip || k == K::Mirror || k == K::CropBorder ||
           k == K::Offset || k == K::Duplicate;
}

// An odd window has a centre sample. Zero is even and so fails too: 1, 3 and 15 pass, while 0, 4
// and 17 do not.
bool order_statistic_size_is_safe(std::uint32_t size) { return size % 2 == 1 && size <= 15; }

// Either proof is enough: the magnitude bound on the f32 quotients, or a common denominator that
// turns the kernel into integers. F needs only the kernel, scale and offset members, so one body
// serves both filter sizes.
template <class F>
bool filter_is_safe(const F& f) {
    return gpu_filter_kernel_is_exact(f.kernel, f.scale, f.offset) ||
           gpu_filter_rational_denominator(f.kernel, f.scale, f.offset).has_value();
}

// The offset and scale preconditions of both kernel tests.
bool kernel_preconditions(float scale, float offset) {
    // Callers divide by scale, hence the test against zero. Infinity equals its own truncation, so
    // finiteness is a separate test; an offset such as 0.5 fails the truncation test.
    return std::isfinite(offset) && std::trunc(offset) == offset && offset >= -2147483648.0f &&
           offset <= 2147483647.0f && std::isfinite(scale) && scale != 0.0f;
}

// Four-byte storage holding one 32-bit sample per pixel (modes I and F).
std::optional<std::span<const std::uint8_t>> one_word_samples(const DynamicImage& image) {
    // The variant alone does not settle the layout, so the byte count must also be four per pixel;
    // the product is formed in 64 bits. The span borrows the image's bytes and must not outlive
    // them.
    if (image.variant() != DynamicVariant::ImageRgba8) return std::nullopt;
    const std::span<const std::uint8_t> bytes = image.as_bytes();
    if (bytes.size() != 4 * std::uint64_t{image.width()} * image.height()) return std::nullopt;
    return bytes;
}

// Bounds the largest magnitude a 32-bit sample sum can reach: |offset| plus 2147483647 times the
// sum of |k / scale|, plus 1. Coefficients summing to 1 with offset 0 give 2147483648 and pass; a
// sum of 1.6e29 gives about 3.44e38 and fails.
template <class F>
bool int_filter_is_bounded(const F& f) {
    if (!kernel_preconditions(f.scale, f.offset)) return false;
    double sum = 0.0;
    for (const float k : f.kernel) {
        // The quotient is taken in double, unlike in the byte kernel tests. Two finite floats with
        // a nonzero divisor cannot overflow there, so the next test catches a coefficient that is
        // itself infinite or NaN.
        const double v = std::fabs(static_cast<double>(k) / static_cast<double>(f.scale));
        if (!std::isfinite(v)) return false;
        sum += v;
    }
    const double bound = std::fabs(static_cast<double>(f.offset)) + sum * 2147483647.0 + 1.0;
    return std::isfinite(bound) && bound < 3.4028234663852886e38;
}

// An operation of another kind gives a null pointer and false. The limit on target is exclusive
// and differs by caller: 9 for the shader contract, 4 for 16-bit sources.
bool is_plain_convert(const P& op, std::uint8_t below) {
    const auto* c = op.get_if<P::Convert>();
    return c && !c->matrix && c->dither == 2 && c->target < below;
}

}  // namespace

// The span views a constant table of static storage, so it stays valid for the whole process.
std::span<const ExactnessRefusal> exactness_refusals() noexcept { return REFUSALS; }

// The first matching row gives the answer, and nullopt means no refusal. A field the row leaves
// empty matches anything, but a field it sets must be equal: a row with a mode or filter does not
// match a caller that passes none. The nearest resize row therefore refuses only a caller that
// names its marker.
std::optional<std::string> exactness_refusal(std::span<const ExactnessRefusal> table, std::string_view file,
                                             std::optional<std::uint32_t> mode_code, std::string_view marker,
                                             std::optional<std::uint8_t> filter) {
    for (const ExactnessRefusal& r : table) {
        if (r.file != file) continue;
        if (r.mode_code && r.mode_code != mode_code) continue;
        if (!r.marker.empty() && r.marker != marker) continue;
        if (r.filter && r.filter != filter) continue;
        return "GPU shader " + std::string(file) + " is not bit-exact with the CPU back end: " + std::string(r.finding);
    }
    return std::nullopt;
}

// Looks the operation up in the registry to learn its shader file, then asks the table. A registry
// that failed to load or an operation it does not hold yields no refusal here, so nullopt is not
// proof of support. No mode and no marker are passed, so rows that need either cannot match.
std::optional<std::string> operation_exactness_refusal(const P& op) {
    const auto map = registry::registry();
    if (!map) return std::nullopt;
    const auto it = (*map)->find(registry::variant_key(op));
    if (it == (*map)->end()) return std::nullopt;
    std::optional<std::uint8_t> filter;
    std::visit(
        [&](const auto& p) {
            // Decided at compile time for each payload type: those without a filter member leave
            // the optional empty.
            if constexpr (requires { p.filter; }) filter = static_cast<std::uint8_t>(p.filter);
        },
        op.payload());
    return exactness_refusal(exactness_refusals(), it->second.shader_file, std::nullopt, {}, filter);
}

// Bounds the worst sum over byte samples: 255 times the sum of |k / scale|, plus |offset| and the
// rounding half. An identity kernel with offset 0 gives 255.5. This tests magnitude; whether each
// sum keeps all its bits is the question of gpu_filter_f32_sums_are_exact.
bool gpu_filter_kernel_is_exact(std::span<const float> kernel, float scale, float offset) {
    if (!kernel_preconditions(scale, offset)) return false;
    double m = 0.0;
    for (const float k : kernel) {
        // Divided in f32, where finite inputs can still overflow: 1e30 / 1e-10 becomes infinite
        // and is refused. Only the summing is done in double.
        const float ki = k / scale;
        if (!std::isfinite(ki)) return false;
        m += std::fabs(static_cast<double>(ki));
    }
    const double t = 255.0 * m + std::fabs(static_cast<double>(offset)) + 0.5;
    return std::isfinite(t) && t <= 3.4028234663852886e38;
}

// Proves that f32 addition rounds nothing. Every term is a multiple of 2^unit, so a sum below
// 2^(unit + 24) fits the 24 bits of an f32. Weights of 1/16, 2/16 and 4/16 adding to 1 give unit
// -4 and bound 255.5, under 2^20. Nine weights of 1/9 give unit -27 and a limit of 0.125, so they
// fail.
bool gpu_filter_f32_sums_are_exact(std::span<const float> kernel, float scale, float offset) {
    // Below 2^23 an f32 still has room for a half, so offset + 0.5 is exact.
    if (!kernel_preconditions(scale, offset) || std::fabs(offset) >= 8388608.0f) return false;
    int unit = -1;  // the 0.5 of offset + 0.5
    double bound = std::fabs(static_cast<double>(offset) + 0.5);
    for (const float k : kernel) {
        const float v = k / scale;
        if (!std::isfinite(v)) return false;
        // A zero coefficient adds no term and has no lowest set bit to lower the unit.
        if (v == 0.0f) continue;
        int e = 0;
        const double m = std::frexp(static_cast<double>(v), &e);  // |m| in [0.5, 1), 24 bits at most
        // The fraction has at most 24 bits, so scaling it by 2^24 gives a whole number and the
        // cast drops nothing.
        const auto bits = static_cast<std::uint64_t>(std::ldexp(std::fabs(m), 24));
        // The value is bits * 2^(e - 24), so its lowest set bit lies at e - 24 plus the trailing
        // zeros. For 0.375 the fraction is 0.75 and e is -1; bits is 3 * 2^22, and the position is
        // -1 - 24 + 22 = -3.
        unit = std::min(unit, e - 24 + std::countr_zero(bits));
        bound += 255.0 * std::fabs(static_cast<double>(v));
    }
    // The floor on unit keeps the smallest step within the normal f32 range. The bound adds
    // magnitudes, so it holds for partial sums in whatever order the terms are added.
    return unit >= -126 && bound < std::ldexp(1.0, unit + 24);
}

// Finds the smallest d up to 512 for which each f32 quotient k / scale is some n / d to the bit,
// with integer sums that fit 32 bits. Nine ones with scale 9 give d = 9 and n = 1 each: the worst
// sum is 9 * 255 = 2295, and 9 is returned.
std::optional<std::uint32_t> gpu_filter_rational_denominator(std::span<const float> kernel, float scale,
                                                             float offset) {
    if (!kernel_preconditions(scale, offset)) return std::nullopt;
    std::array<float, 25> k{};
    // The local array has room for a 5x5 kernel; a longer one is refused before anything is
    // written.
    if (kernel.size() > k.size()) return std::nullopt;
    for (std::size_t i = 0; i < kernel.size(); ++i) {
        k[i] = kernel[i] / scale;
        if (!std::isfinite(k[i])) return std::nullopt;
    }
    // |offset| < 2^31 and d <= 512: the product fits easily.
    const auto abs_offset = static_cast<std::int64_t>(std::fabs(static_cast<double>(offset)));
    for (std::uint32_t d = 1; d <= 512; ++d) {
        const float df = static_cast<float>(d);
        std::int64_t n_sum = 0;
        bool accepted = true;
        for (std::size_t i = 0; accepted && i < kernel.size(); ++i) {
            const float scaled = k[i] * df;
            const float n = std::round(scaled);  // half away from zero
            // Multiplying by d rounds, so the candidate is divided back and its bits compared,
            // which also tells -0 from 0. The range test has to come before the cast to a 64-bit
            // integer, which is undefined for values outside it.
            accepted = std::isfinite(scaled) && std::bit_cast<std::uint32_t>(n / df) == std::bit_cast<std::uint32_t>(k[i]) &&
                       n >= -9.2233720368547758e18f && n < 9.2233720368547758e18f;
            if (!accepted) break;
            const std::int64_t ni = static_cast<std::int64_t>(n);
            const std::int64_t mag = ni < 0 ? -ni : ni;
            accepted = !__builtin_add_overflow(n_sum, mag, &n_sum);
        }
        if (!accepted) continue;
        std::int64_t a = 0;
        // The worst sum at this denominator is 255 times the numerators' magnitudes plus |offset|
        // * d. An overflow rules out this d only, and the search goes on.
        if (__builtin_mul_overflow(n_sum, 255, &a) || __builtin_add_overflow(a, abs_offset * d, &a)) continue;
        // Same as 2 * a + d <= 2147483647, arranged so that the doubling cannot overflow. For a =
        // 2295 and d = 9 the left side is 4599.
        if (a <= (2147483647 - std::int64_t{d}) / 2) return d;
    }
    return std::nullopt;
}

// Judges the operation's own parameters, without the image or the rest of the chain. Each get_if
// is dereferenced unchecked because the case label has already fixed the kind; a label paired with
// another payload type would dereference null.
bool gpu_operation_is_safe(const P& op) {
    switch (op.kind()) {
        case K::Resize: return op.get_if<P::Resize>()->width != 0 && op.get_if<P::Resize>()->height != 0;
        case K::ResizeBox: {
            const auto& r = *op.get_if<P::ResizeBox>();
            return r.width != 0 && r.height != 0 && finite_f32(r.left) && finite_f32(r.upper) && finite_f32(r.right) &&
                   finite_f32(r.lower);
        }
        case K::Rotate: {
            const auto& r = *op.get_if<P::Rotate>();
            // An absent centre or translation counts as finite.
            auto pair_finite = [](const pipeline::OptionalPair& p) {
                return !p || (std::isfinite(p->first) && std::isfinite(p->second));
            };
            return std::isfinite(r.angle) && pair_finite(r.center) && pair_finite(r.translate);
        }
        case K::Reduce: {
            const auto& r = *op.get_if<P::Reduce>();
            return r.x_factor >= 1 && r.x_factor <= 64 && r.y_factor >= 1 && r.y_factor <= 64;
        }
        case K::Filter3x3: return filter_is_safe(*op.get_if<P::Filter3x3>());
        case K::Filter5x5: return filter_is_safe(*op.get_if<P::Filter5x5>());
        case K::GaussianBlur: return gaussian_extended_radius(op.get_if<P::GaussianBlur>()->radius).has_value();
        case K::BoxBlur: return op.get_if<P::BoxBlur>()->radius <= 64;
        case K::BoxBlurXY: {
            const auto& b = *op.get_if<P::BoxBlurXY>();
            return b.passes >= 1 && b.passes <= 3 && separable_box_blur_params_f32(b.radius_x) &&
                   separable_box_blur_params_f32(b.radius_y);
        }
        case K::MedianFilter: return order_statistic_size_is_safe(op.get_if<P::MedianFilter>()->size);
        case K::MaxFilter: return order_statistic_size_is_safe(op.get_if<P::MaxFilter>()->size);
        case K::MinFilter: return order_statistic_size_is_safe(op.get_if<P::MinFilter>()->size);
        case K::RankFilter: return order_statistic_size_is_safe(op.get_if<P::RankFilter>()->size);
        case K::Autocontrast: return finite_f32(op.get_if<P::Autocontrast>()->cutoff);
        case K::Contrast: return finite_f32(op.get_if<P::Contrast>()->factor);
        // Saturation blends with the grey base as Sharpness does with the smoothed one.
        case K::ColorSaturation: return gpu_sharpness_factor_int(op.get_if<P::ColorSaturation>()->factor).has_value();
        case K::BlendModule: return gpu_blend_alpha_is_exact(op.get_if<P::BlendModule>()->alpha);
        case K::EffectNoise: return finite_f32(op.get_if<P::EffectNoise>()->sigma);
        case K::Posterize: {
            const std::uint8_t bits = op.get_if<P::Posterize>()->bits;
            return bits >= 1 && bits <= 8;
        }
        case K::Contain: return op.get_if<P::Contain>()->width != 0 && op.get_if<P::Contain>()->height != 0;
        case K::Cover: return op.get_if<P::Cover>()->width != 0 && op.get_if<P::Cover>()->height != 0;
        case K::Pad: return op.get_if<P::Pad>()->width != 0 && op.get_if<P::Pad>()->height != 0;
        case K::Scale: {
            const double f = op.get_if<P::Scale>()->factor;
            // The factor as fixed point with 16 fractional bits must be at least one step and fit
            // 32 unsigned bits: 0.5 gives 32768 and passes, 0.00001 gives about 0.66 and fails,
            // 65536 gives 4294967296 and fails.
            const double fixed = f * 65536.0;
            return std::isfinite(f) && f > 0.0 && fixed >= 1.0 && fixed <= 4294967295.0;
        }
        case K::Add: return std::isfinite(op.get_if<P::Add>()->scale) && std::isfinite(op.get_if<P::Add>()->offset);
        case K::Subtract:
            return std::isfinite(op.get_if<P::Subtract>()->scale) && std::isfinite(op.get_if<P::Subtract>()->offset);
        case K::Brightness: return gpu_brightness_factor_int(op.get_if<P::Brightness>()->factor).has_value();
        case K::Sharpness: return gpu_sharpness_factor_int(op.get_if<P::Sharpness>()->factor).has_value();
        case K::AlphaComposite:
            return std::ranges::all_of(op.get_if<P::AlphaComposite>()->placement, [](std::uint32_t v) { return v == 0; });
        case K::Transform: {
            const auto& t = *op.get_if<P::Transform>();
            if (t.width == 0 || t.height == 0) return false;
            const std::size_t n = t.data ? t.data->size() : 0;
            // At least six coefficients also means data is not null, so the dereference after it
            // holds. Coefficients past the sixth must be finite as well.
            if (t.method == 0) return n >= 6 && std::ranges::all_of(*t.data, finite_f32);
            // Methods other than 0 are limited by output area, multiplied in 64 bits: 1920 by 1080
            // is 2073600 and passes, 2048 by 1536 is 3145728 and does not.
            if (std::uint64_t{t.width} * t.height > 2'581'110 || t.filter > 2) return false;
            return t.method == 3 ? n % 12 == 0 : n >= 8;
        }
        case K::ExtractBand: return op.get_if<P::ExtractBand>()->band < 4;
        case K::Expand: {
            // Only equal borders have a shader.
            const auto& e = *op.get_if<P::Expand>();
            return e.left == e.top && e.left == e.right && e.left == e.bottom;
        }
        // A kind without a case is admitted whatever its parameters, so a new operation with
        // limits needs a case of its own.
        default: return true;
    }
}

// Walks the chain in order, carrying the image size each operation would receive, and returns an
// error naming the first one that fails. An empty chain is valid.
Status validate_gpu_operations(std::span<const P> ops, const DynamicImage& image, ModeText mode) {
    if (ops.empty()) return {};
    const bool int_mode = mode == "I";
    std::optional<bool> int_filters;
    Dims size{image.width(), image.height()};
    for (const P& op : ops) {
        bool ok = false;
        if (int_mode && (op.kind() == K::Filter3x3 || op.kind() == K::Filter5x5)) {
            if (!int_filters) int_filters = gpu_int_filter_is_supported(ops, image);
            ok = *int_filters || gpu_int_filter_resize_chain_is_supported(ops, image) || gpu_operation_is_safe(op);
        } else if (op.kind() == K::Transform) {
            // Affine maps walk the CPU's nearest plan; projective ones read the host's
            // per-pixel geometry, filtered on unpremultiplied bytes.
            const auto& t = *op.get_if<P::Transform>();
            // The parameter test runs first, then one of three: a nearest plan for method 0, or
            // the nearest or filtered geometry test for the rest. Those two take the size reaching
            // this step, not the source image's.
            ok = gpu_operation_is_safe(op) &&
                 (t.method == 0 ? gpu_transform_nearest_plan(op, mode).has_value()
                  : gpu_transform_geometry_is_nearest(t, mode)
                      ? gpu_transform_geometry_is_admitted(op, mode, size.first, size.second)
                      : gpu_transform_geometry_filtered_is_exact(op, image.variant(), mode, size.first, size.second));
        } else {
            ok = gpu_operation_is_safe(op);
        }
        if (!ok) {
            return std::unexpected(error::value_error("GPU operation '" + std::string(registry::variant_key(op)) +
                                                      "' exceeds the bounded shader safety limits"));
        }
        // Where no output size is given, the running size stays as it was.
        if (const auto d = op_output_dims(op, size.first, size.second)) size = *d;
    }
    return {};
}

// A shader listed as inexact is refused before any parameter is read: the rotate.wgsl row has no
// further condition, so every operation the registry maps to that file fails here. Kinds without a
// case are then accepted.
bool gpu_shader_contract_is_supported(const P& op) {
    if (operation_exactness_refusal(op)) return false;
    switch (op.kind()) {
        case K::Convert: return is_plain_convert(op, 9);
        case K::Filter3x3:
        case K::Filter5x5:
        case K::Add:
        case K::Subtract:
        case K::Brightness:
        case K::Sharpness:
        case K::Contrast:
        case K::ColorSaturation:
        case K::BlendModule: return gpu_operation_is_safe(op);
        case K::Colorize: {
            const auto& c = *op.get_if<P::Colorize>();
            // Equal points are allowed. Without a middle colour the middle point is not looked at.
            return c.mid ? c.black_point <= c.mid_point && c.mid_point <= c.white_point : c.black_point <= c.white_point;
        }
        case K::Color3DLut: {
            const auto& c = *op.get_if<P::Color3DLut>();
            auto colour_mode = [](pipeline::PixelMode m) {
                return m == pipeline::PixelMode::RGB || m == pipeline::PixelMode::RGBA || m == pipeline::PixelMode::CMYK;
            };
            if (std::ranges::any_of(c.size, [](std::uint32_t s) { return s < 2 || s > 65; })) return false;
            if (c.channels != 3 && c.channels != 4) return false;
            // Entries the table must hold exactly, multiplied in 64 bits: a 17 by 17 by 17 grid of
            // 3 channels needs 14739. The null test on the table comes first in the condition
            // below, so the later reads are valid.
            const std::uint64_t length = std::uint64_t{c.size[0]} * c.size[1] * c.size[2] * c.channels;
            return c.table && c.table->size() == length && colour_mode(c.source_mode) && colour_mode(c.target_mode) &&
                   std::ranges::all_of(*c.table, [](double v) { return std::isfinite(v); });
        }
        case K::PutAlpha: return static_cast<std::uint32_t>(op.get_if<P::PutAlpha>()->source_mode) < 7;
        case K::PutAlphaData: return static_cast<std::uint32_t>(op.get_if<P::PutAlphaData>()->source_mode) < 7;
        default: return true;
    }
}

Result<bool> gpu_registry_supports(const P& op) {
    if (const auto* m = op.get_if<P::Merge>()) {
        static constexpr std::string_view NO_SHADER[] = {"1", "F", "I", "P", "LAB", "I;16", "I;16L", "I;16B", "I;16N"};
        if (std::ranges::find(NO_SHADER, std::string_view(m->mode)) != std::end(NO_SHADER)) return false;
    }
    if (op.kind() != K::Filter3x3 && op.kind() != K::Filter5x5 && !gpu_shader_contract_is_supported(op)) return false;
    return registry::gpu_supports(op);
}

bool gpu_int_filter_is_supported(std::span<const P> ops, const DynamicImage& image) {
    if (!one_word_samples(image) || ops.empty()) return false;
    bool filters = false;
    for (const P& op : ops) {
        if (const auto* p = op.get_if<P::PutData>()) {
            if (p->source_mode != pipeline::PixelMode::I) return false;
        } else if (const auto* f3 = op.get_if<P::Filter3x3>()) {
            if (!int_filter_is_bounded(*f3)) return false;
            filters = true;
        } else if (const auto* f5 = op.get_if<P::Filter5x5>()) {
            if (!int_filter_is_bounded(*f5)) return false;
            filters = true;
        } else {
            return false;
        }
    }
    return filters;
}

// Exactly a 3x3 filter followed by a resize with filter 0. The count is tested first, so neither
// index can run past the span.
bool gpu_int_filter_resize_chain_is_supported(std::span<const P> ops, const DynamicImage& image) {
    if (ops.size() != 2 || ops[0].kind() != K::Filter3x3 || !gpu_int_filter_is_supported(ops.first(1), image)) {
        return false;
    }
    const auto* r = ops[1].get_if<P::Resize>();
    if (!r || r->filter != 0 || r->width == 0 || r->height == 0) return false;
    // The resize must yield exactly the size it asks for; a missing output size compares unequal
    // and refuses the chain.
    return op_output_dims(ops[1], image.width(), image.height()) == Dims{r->width, r->height};
}

// A chain holding a resize with a nonzero filter takes the proof path; any other is judged
// operation by operation. resize_proven carries an answer the caller already has and saves running
// the proof again.
bool gpu_luma16_geometry_is_supported(std::span<const P> ops, const DynamicImage& image, ModeText mode,
                                      std::optional<bool> resize_proven) {
    if (ops.empty() || image.variant() != DynamicVariant::ImageLuma16) return false;
    // A smoothing 16-bit resize is admitted only where the host proves every sample.
    const bool filtered_resize = std::ranges::any_of(ops, [](const P& op) {
        const auto* r = op.get_if<P::Resize>();
        return r && r->filter != 0;
    });
    if (filtered_resize) {
        if (!(resize_proven ? *resize_proven : gpu_luma16_resize_f64_is_exact(ops, image, mode))) return false;
        // Reads the first operation as a Resize without a check, so a true resize_proven must
        // belong to a chain that begins with one.
        const auto& r = *ops[0].get_if<P::Resize>();
        return gpu_typed_resize_fits_loops(resize_marker::LUMA16_EXACT, 5, r.filter, {image.width(), image.height()},
                                           {r.width, r.height});
    }
    return std::ranges::all_of(ops, [](const P& op) {
        std::optional<std::uint8_t> filter;
        if (const auto* r = op.get_if<P::Resize>()) filter = r->filter;
        if (const auto* r = op.get_if<P::ResizeBox>()) filter = r->filter;
        if (const auto* c = op.get_if<P::Contain>()) filter = c->filter;
        if (const auto* c = op.get_if<P::Cover>()) filter = c->filter;
        // Tests whether a filter was found, not its value: filter 0 is present and passes, any
        // other refuses the chain. Operations without one must be relocations or a Transform.
        if (filter) return *filter == 0;
        return is_pure_relocation(op.kind()) || op.kind() == K::Transform;
    });
}

// Exactly one plain convert is needed, with relocations allowed before and after it. A chain with
// none or with two is refused.
bool gpu_luma16_convert_is_supported(std::span<const P> ops, DynamicVariant storage) {
    if (storage != DynamicVariant::ImageLuma16) return false;
    std::size_t converts = 0;
    for (const P& op : ops) {
        if (is_plain_convert(op, 4)) {
            ++converts;
        } else if (!is_pure_relocation(op.kind())) {
            return false;
        }
    }
    return converts == 1;
}

bool gpu_luma16_chain_is_supported(std::span<const P> ops, const DynamicImage& image, ModeText mode,
                                   std::optional<bool> resize_proven) {
    if (gpu_luma16_geometry_is_supported(ops, image, mode, resize_proven) ||
        gpu_luma16_convert_is_supported(ops, image.variant())) {
        return true;
    }
    // The third way in: a Paste is accepted only as the whole chain.
    return image.variant() == DynamicVariant::ImageLuma16 && ops.size() == 1 && ops[0].kind() == K::Paste;
}

// Needs three bands in the order P, L, L; a null band, one without a mode or another order such as
// L, P, L is refused.
bool gpu_palette_first_rgb_merge_is_supported(const P& op, ModeText mode) {
    const auto* m = op.get_if<P::Merge>();
    if (mode != "P" || !m || m->target != 2 || !m->bands || m->bands->size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& band = (*m->bands)[i];
        if (!band) return false;
        const auto band_mode = band->mode();
        if (!band_mode || *band_mode != (i == 0 ? "P" : "L")) return false;
    }
    return true;
}

}  // namespace zarvel::compute::pool_gpu
