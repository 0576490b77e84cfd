// Shader parameter words and the exact integer forms of float parameters.

#include "compute/pool_gpu/words/params.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;

std::uint32_t f32_bits(float f) noexcept { return std::bit_cast<std::uint32_t>(f); }

// trunc(x) as u32 for an x known to be in [0, 2^32) or NaN-free and clamped by the caller.
std::uint32_t trunc_u32(double x) noexcept {
    // Written as !(x > 0.0) so that NaN falls in here with zero and the negatives; x <= 0.0 would
    // let NaN reach the cast.
    if (!(x > 0.0)) return 0;
    // Saturates because converting a double beyond the range of u32 is undefined behaviour, not a
    // wrap.
    if (x >= 4294967295.0) return UINT32_MAX;
    return static_cast<std::uint32_t>(x);
}

// (2^24 - (2r + 1) x weight) / 2, the subtraction saturating at 0.
std::uint32_t edge_weight(std::uint32_t radius, std::uint32_t weight) noexcept {
    // Widened to 64 bits before the multiply, so the product cannot wrap and slip under the
    // comparison below.
    const std::uint64_t taken = (2 * std::uint64_t{radius} + 1) * weight;
    // The two edge taps share what the 2r + 1 full taps leave. Radius 1 with weight 4,194,304
    // takes 12,582,912 of 2^24, and half of the remaining 4,194,304 gives 2,097,152 per edge. An
    // odd remainder loses one unit in the shift.
    return taken >= BLUR_ONE ? 0 : static_cast<std::uint32_t>((BLUR_ONE - taken) >> 1);
}

// min(trunc(2^24 / (2x + 1)) in f32, 2^24).
std::uint32_t box_weight(float x) noexcept {
    // The division stays in f32 on purpose: a double quotient could truncate to a different
    // integer, and edge_weight derives the edge pair from this exact value. x = 1.5 gives 2^24 / 4
    // = 4,194,304.
    const float w = 16777216.0f / (2.0f * x + 1.0f);
    return static_cast<std::uint32_t>(std::min<double>(std::trunc(w), BLUR_ONE));
}

// One axis of a blur is these three words in this order; extract_params pushes two triples per
// blur, x before y.
void push_triple(std::vector<std::uint32_t>& out, const BlurTriple& t) {
    out.insert(out.end(), {t.radius, t.weight, t.edge_weight});
}

// The first component sits in the low byte and the top byte is forced to 255: {1, 2, 3} packs to
// 0xFF030201.
std::uint32_t rgb_word(const pipeline::Rgb3& c) noexcept {
    return c[0] | (std::uint32_t{c[1]} << 8) | (std::uint32_t{c[2]} << 16) | 0xFF000000u;
}

// 16.16 fixed point, truncated: a centring of 0.5 from pad_centring becomes 32768.
std::uint32_t centring_word(double c) noexcept {
    return static_cast<std::uint32_t>(pool_cpu::ops::imageops::pad_centring(c) * 65536.0);
}

// Lays out N kernel weights, then the offset, then the denominator. The scale is divided into the
// weights here and is not sent, while the offset is passed on undivided.
template <std::size_t N>
void push_filter(std::vector<std::uint32_t>& out, const std::array<float, N>& kernel, float scale, float offset) {
    for (float k : kernel) out.push_back(f32_bits(k / scale));
    out.push_back(static_cast<std::uint32_t>(filter_offset_word(offset)));
    out.push_back(0);  // rational denominator: the shaders take their f32 path
}

}  // namespace

// Both tests matter: 1e39 is finite as a double but becomes infinity once narrowed to f32.
bool finite_in_f32(double value) noexcept {
    return std::isfinite(value) && std::isfinite(static_cast<float>(value));
}

// A value that does not fit yields 0, which is also the bit pattern of 0.0f, so a caller that must
// tell the two apart has to ask finite_in_f32 first.
std::uint32_t finite_f32_bits(double value) noexcept {
    return finite_in_f32(value) ? f32_bits(static_cast<float>(value)) : 0;
}

std::int32_t filter_offset_word(float offset) noexcept {
    // A fractional or non-finite offset gives the same word as a true offset of 0; the return
    // value alone does not report the difference.
    if (!std::isfinite(offset) || std::trunc(offset) != offset) return 0;
    if (offset < -2147483648.0f || offset > 2147483647.0f) return 0;  // 2^31 itself is the first f32 above
    return static_cast<std::int32_t>(offset);
}

// Finds the fractional box radius whose three passes match the variance of a Gaussian: each pass
// takes a third of sigma squared, l is the whole part of the radius and a the fraction. Sigma 2
// gives s2 = 4/3, big_l = sqrt(17) = 4.12, l = 1, a = 0.375, so 1.375. The sign of sigma is
// ignored, and nullopt means non-finite or outside the supported radius.
std::optional<float> gaussian_extended_radius(float sigma) noexcept {
    if (!std::isfinite(sigma)) return std::nullopt;
    double rho = 0.0;
    if (sigma != 0.0f) {
        const double s = std::fabs(static_cast<double>(sigma));
        const double s2 = s * s / 3.0;
        const double big_l = std::sqrt(12.0 * s2 + 1.0);
        const double l = std::floor((big_l - 1.0) * 0.5);
        // The divisor stays negative: l is the floor of (big_l - 1) / 2, so 3 x s2 is below (l +
        // 1)(l + 2), which keeps s2 under (l + 1)^2.
        const double a = (2.0 * l + 1.0) * (l * (l + 1.0) - 3.0 * s2) / (6.0 * (s2 - (l + 1.0) * (l + 1.0)));
        rho = l + a;
    }
    const float rho32 = static_cast<float>(rho);
    if (!std::isfinite(rho32)) return std::nullopt;
    // The limits are the doubles that round into [0, 64] as f32. 2^-150 is half the smallest
    // subnormal and 2^-18 half the f32 step above 64, and both ties go to the even neighbour, -0
    // and 64. Testing rho before narrowing keeps those roundings explicit.
    if (!(rho >= -0x1p-150 && rho <= 64.0 + 0x1p-18)) return std::nullopt;
    return rho32;
}

// Sigma 2 has the extended radius 1.375: radius 1, weight trunc(2^24 / 3.75) = 4,473,924 and edge
// weight 1,677,722, which add up to 2^24 over three full and two edge taps. A rejected sigma
// returns a default triple with no error; separable_gaussian_blur_radius reports the rejection as
// nullopt.
BlurTriple separable_gaussian_blur_params(float sigma) noexcept {
    const std::optional<float> rho = gaussian_extended_radius(sigma);
    if (!rho) return {};
    const std::uint32_t radius = static_cast<std::uint32_t>(std::max(0.0f, std::trunc(*rho)));
    const std::uint32_t weight = box_weight(*rho);
    return {radius, weight, edge_weight(radius, weight)};
}

// Derives the radius exactly as separable_gaussian_blur_params does, so the two must change
// together or a window sized from one will not suit the weights of the other.
std::optional<std::uint32_t> separable_gaussian_blur_radius(float sigma) noexcept {
    const std::optional<float> rho = gaussian_extended_radius(sigma);
    if (!rho) return std::nullopt;
    return static_cast<std::uint32_t>(std::max(0.0f, std::trunc(*rho)));
}

// Unlike the Gaussian form, x is already the box radius: its whole part becomes the tap radius and
// its fraction shows up only in the weights. x = 1.5 gives {1, 4194304, 2097152}.
std::optional<BlurTriple> separable_box_blur_params_f32(float x) noexcept {
    if (!std::isfinite(x) || x < 0.0f || x > 64.0f) return std::nullopt;
    const std::uint32_t radius = static_cast<std::uint32_t>(std::trunc(x));
    const std::uint32_t weight = box_weight(x);
    return BlurTriple{radius, weight, edge_weight(radius, weight)};
}

// Tabulates every outcome of the byte operation, so no f32 division is left to the device. The
// index is the sum of two bytes, 0 to 510, or their difference plus 255 when subtracting. With
// scale 2 and offset 0, index 300 holds 150 for add and trunc(45 / 2) = 22 for subtract.
std::array<std::uint32_t, 128> gpu_chops_affine_lut(bool subtract, double scale, double offset) noexcept {
    std::array<std::uint32_t, 128> table{};
    const float s = static_cast<float>(scale);
    const float o = static_cast<float>(offset);
    const float b = subtract ? 255.0f : 0.0f;
    for (std::uint32_t i = 0; i < 511; ++i) {
        float v = (static_cast<float>(i) - b) / s;
        v = v + o;
        // NaN (a zero scale over 0) is stored as 0.
        const std::uint32_t byte = !(v > 0.0f) ? 0 : v >= 255.0f ? 255 : static_cast<std::uint32_t>(v);
        // Four entries per word, lowest index in the low byte: index 300 is byte 0 of word 75. The
        // OR relies on the table starting zeroed; the 512th byte is not written and stays 0.
        table[i / 4] |= byte << ((i % 4) * 8);
    }
    return table;
}

// Returns the factor in thousandths only if the integer formula c x fi / 1000 reproduces the CPU
// byte for all 256 inputs. 1.5 passes as 1500. One third becomes 333 and fails at c = 3, where the
// CPU gets 1 and 999 / 1000 gives 0.
std::optional<std::uint32_t> gpu_brightness_factor_int(double factor) noexcept {
    if (!std::isfinite(factor)) return std::nullopt;
    if (factor <= 0.0) return 0;
    if (factor > 16843.009) return std::nullopt;
    const std::uint32_t fi = trunc_u32(factor * 1000.0);
    for (std::uint32_t c = 0; c < 256; ++c) {
        const auto host = static_cast<std::uint32_t>(std::trunc(std::min(factor * c, 255.0)));
        // c x fi <= 255 x 16,843,009 = 2^32 - 1: no wrap.
        const std::uint32_t shader = std::min<std::uint32_t>(c * fi / 1000, 255);
        if (host != shader) return std::nullopt;
    }
    return fi;
}

// Same idea for a blend from z towards c, checked over all 65,536 byte pairs. The factor must be a
// whole number of thousandths, since a truncated one is refused outright. With factor 1.5, z = 80
// and c = 100, both sides give 110: 80 x (1000 - 1500) + 100 x 1500 = 110,000.
std::optional<std::uint32_t> gpu_sharpness_factor_int(double factor) noexcept {
    if (std::isnan(factor) || std::isinf(factor) || factor < 0.0) return std::nullopt;
    const double p = factor * 1000.0;
    if (!std::isfinite(p) || p < 0.0 || p > 2147483647.0 || std::trunc(p) != p) return std::nullopt;
    const auto fi = static_cast<std::uint32_t>(p);
    // With this cap 255 x fi is at most 2,147,228,520, so num and both of its products stay within
    // the signed 32-bit range.
    if (fi > 8'420'504) return std::nullopt;
    const float f = static_cast<float>(factor);
    for (int z = 0; z < 256; ++z) {
        for (int c = 0; c < 256; ++c) {
            // A fused multiply-add rounds once; splitting it into a product and a sum could change
            // h near an integer and so the verdict.
            const float h = std::fma(f, static_cast<float>(c - z), static_cast<float>(z));
            const int host = h <= 0.0f ? 0 : h >= 255.0f ? 255 : static_cast<int>(h);
            const std::int64_t num = std::int64_t{z} * (1000 - std::int64_t{fi}) + std::int64_t{c} * fi;
            // Rounds negative values down, where plain C++ division rounds towards zero: -1 gives
            // -1, not 0. The clamp then brings either to 0.
            const std::int64_t q = num >= 0 ? num / 1000 : -((-num + 999) / 1000);
            const int shader = static_cast<int>(std::clamp<std::int64_t>(q, 0, 255));
            if (host != shader) return std::nullopt;
        }
    }
    return fi;
}

// Decides by trying every pair of bytes against the CPU's blend row. That is costly, so each
// thread remembers the verdict for the last alpha it judged.
bool gpu_blend_alpha_is_exact(double alpha) noexcept {
    if (!finite_in_f32(alpha)) return false;
    const auto a = static_cast<float>(alpha);
    thread_local std::uint32_t last_bits = 0;
    thread_local bool last_verdict = false, judged = false;
    // The judged flag is needed because last_bits starts at 0, which is also the pattern of alpha
    // 0.0f.
    if (judged && last_bits == f32_bits(a)) return last_verdict;
    // A device may round the product and the sum apart (lavapipe does) and may
    // flush a subnormal alpha: the CPU's fused bytes must come out either way.
    const float flushed = std::fpclassify(a) == FP_SUBNORMAL ? 0.0f : a;
    std::array<std::uint8_t, 256> xs{}, ys{}, cpu{};
    for (std::size_t x = 0; x < 256; ++x) xs[x] = static_cast<std::uint8_t>(x);
    bool exact = true;
    for (std::size_t y = 0; y < 256 && exact; ++y) {
        // One call covers x = 0 to 255 against a constant y, so cpu[x] is the reference byte for
        // the pair (x, y).
        ys.fill(static_cast<std::uint8_t>(y));
        pool_cpu::ops::effects::blend_module_row(a, xs.data(), ys.data(), cpu.data(), cpu.size());
        for (std::size_t x = 0; x < 256; ++x) {
            const auto fx = static_cast<float>(x), d = static_cast<float>(y) - fx;
            for (const float f : {a, flushed}) {
                // Kept as a separate product to model a device that rounds twice; std::fma here
                // would only repeat the CPU's own rounding.
                const float product = f * d;
                exact = exact && static_cast<std::uint8_t>(std::clamp(product + fx, 0.0f, 255.0f)) == cpu[x];
            }
        }
    }
    last_bits = f32_bits(a), last_verdict = exact, judged = true;
    return exact;
}

// The order of the words is the contract with the shaders, so a reordered or inserted word needs
// the matching shader change. Signed values travel as two's complement, floats as their f32 bits
// and flags as 0 or 1. Refused parameters are not reported here: they fall back to 0 or a default
// triple, so they have to be checked beforehand with the functions above.
std::vector<std::uint32_t> extract_params(const P& op) {
    std::vector<std::uint32_t> w;
    auto u = [](auto v) { return static_cast<std::uint32_t>(v); };
    switch (op.kind()) {
        case K::Resize: {
            const auto& p = *op.get_if<P::Resize>();
            return {p.width, p.height};
        }
        case K::ResizeBox: {
            const auto& p = *op.get_if<P::ResizeBox>();
            return {p.width, p.height};
        }
        case K::Thumbnail: {
            const auto& p = *op.get_if<P::Thumbnail>();
            return {p.width, p.height};
        }
        case K::Contain: {
            const auto& p = *op.get_if<P::Contain>();
            return {p.width, p.height};
        }
        case K::Reduce: {
            const auto& p = *op.get_if<P::Reduce>();
            return {p.x_factor, p.y_factor};
        }
        case K::RankFilter: {
            const auto& p = *op.get_if<P::RankFilter>();
            return {p.size, p.rank};
        }
        case K::Offset: {
            const auto& p = *op.get_if<P::Offset>();
            return {u(p.x_offset), u(p.y_offset)};
        }
        case K::Crop: {
            const auto& p = *op.get_if<P::Crop>();
            return {p.left, p.upper, p.right - p.left, p.lower - p.upper};  // wrapping, as the shader reads them
        }
        case K::Rotate: {
            const auto& p = *op.get_if<P::Rotate>();
            // Degrees to radians with the sign turned: an angle of 90 sends a cosine of about 0
            // and a sine of -1.
            const double a = -p.angle * 0.017453292519943295;
            return {f32_bits(static_cast<float>(std::cos(a))), f32_bits(static_cast<float>(std::sin(a))),
                    p.fill.value_or(0), u(p.expand)};
        }
        case K::Transpose: return {op.get_if<P::Transpose>()->method};
        case K::Convert: return {op.get_if<P::Convert>()->target};
        case K::Filter3x3: {
            const auto& p = *op.get_if<P::Filter3x3>();
            push_filter(w, p.kernel, p.scale, p.offset);
            return w;
        }
        case K::Filter5x5: {
            const auto& p = *op.get_if<P::Filter5x5>();
            push_filter(w, p.kernel, p.scale, p.offset);
            return w;
        }
        case K::GaussianBlur: {
            const BlurTriple t = separable_gaussian_blur_params(op.get_if<P::GaussianBlur>()->radius);
            // Both axes get the same triple, giving the six-word layout that BoxBlurXY fills with
            // two different ones.
            push_triple(w, t);
            push_triple(w, t);
            return w;
        }
        case K::BoxBlur: {
            // The CPU blurs an integer radius as that float radius: its weight is
            // truncated in f32 and the remainder goes to the edge pair.
            const auto r = static_cast<float>(std::min<std::uint32_t>(op.get_if<P::BoxBlur>()->radius, 64));
            const BlurTriple t = separable_box_blur_params_f32(r).value_or(BlurTriple{});
            push_triple(w, t);
            push_triple(w, t);
            return w;
        }
        case K::BoxBlurXY: {
            const auto& p = *op.get_if<P::BoxBlurXY>();
            push_triple(w, separable_box_blur_params_f32(p.radius_x).value_or(BlurTriple{}));
            push_triple(w, separable_box_blur_params_f32(p.radius_y).value_or(BlurTriple{}));
            return w;
        }
        case K::MedianFilter: return {op.get_if<P::MedianFilter>()->size};
        case K::MaxFilter: return {op.get_if<P::MaxFilter>()->size};
        case K::MinFilter: return {op.get_if<P::MinFilter>()->size};
        case K::Autocontrast: return {f32_bits(static_cast<float>(op.get_if<P::Autocontrast>()->cutoff))};
        case K::Posterize: return {op.get_if<P::Posterize>()->bits};
        case K::Solarize: return {op.get_if<P::Solarize>()->threshold};
        case K::Constant: return {op.get_if<P::Constant>()->value};
        case K::ExtractBand: return {op.get_if<P::ExtractBand>()->band};
        case K::CompositeModule: return {u(op.get_if<P::CompositeModule>()->mask_alpha)};
        case K::Colorize: {
            const auto& p = *op.get_if<P::Colorize>();
            // Without a mid colour the black word fills its slot to keep the positions fixed, and
            // the last word tells the two cases apart.
            return {rgb_word(p.black), rgb_word(p.white), rgb_word(p.mid.value_or(p.black)), p.black_point,
                    p.mid_point, p.white_point, u(p.mid.has_value())};
        }
        case K::Cover: {
            const auto& p = *op.get_if<P::Cover>();
            return {p.width, p.height, 0, 0};
        }
        case K::Fit: {
            const auto& p = *op.get_if<P::Fit>();
            return {p.width, p.height, 0, 0};
        }
        case K::Pad: {
            const auto& p = *op.get_if<P::Pad>();
            return {p.width, p.height, p.color.value_or(0xFF000000u), centring_word(p.centering_x),
                    centring_word(p.centering_y), 65536, 65536};
        }
        // 16.16 fixed point: 0.5 becomes 32768. trunc_u32 turns a negative or NaN factor into 0
        // and saturates from 65536 up.
        case K::Scale: return {trunc_u32(op.get_if<P::Scale>()->factor * 65536.0)};
        case K::Expand: {
            // Only equal borders are admitted; the one border is sent.
            const auto& p = *op.get_if<P::Expand>();
            return {p.left, p.fill};
        }
        case K::CropBorder: return {op.get_if<P::CropBorder>()->border};
        case K::Add: {
            const auto& p = *op.get_if<P::Add>();
            const auto t = gpu_chops_affine_lut(false, p.scale, p.offset);
            return {t.begin(), t.end()};
        }
        case K::Subtract: {
            const auto& p = *op.get_if<P::Subtract>();
            const auto t = gpu_chops_affine_lut(true, p.scale, p.offset);
            return {t.begin(), t.end()};
        }
        // A factor the check refuses is sent as 0, the same word as a real factor of 0.
        case K::Brightness: return {gpu_brightness_factor_int(op.get_if<P::Brightness>()->factor).value_or(0)};
        case K::Sharpness: return {gpu_sharpness_factor_int(op.get_if<P::Sharpness>()->factor).value_or(0)};
        case K::Contrast: return {finite_f32_bits(op.get_if<P::Contrast>()->factor)};
        case K::ColorSaturation: return {gpu_sharpness_factor_int(op.get_if<P::ColorSaturation>()->factor).value_or(0)};
        case K::BlendModule: return {finite_f32_bits(op.get_if<P::BlendModule>()->alpha)};
        case K::Paste: {
            const auto& p = *op.get_if<P::Paste>();
            return {p.width, p.height, u(p.left), u(p.upper), u(p.mask != nullptr), u(p.mask_alpha)};
        }
        case K::Merge: {
            const auto& bands = op.get_if<P::Merge>()->bands;
            return {u(bands ? bands->size() : 0)};
        }
        case K::Color3DLut: {
            const auto& s = op.get_if<P::Color3DLut>()->size;
            return {s[0], s[1], s[2]};
        }
        case K::Transform: {
            const auto& p = *op.get_if<P::Transform>();
            w = {p.width, p.height};
            // Both branches push exactly six words, so fill and filter stay at words 8 and 9. The
            // meaning differs: fixed-point steps for method 0 with six coefficients, f32 bits
            // otherwise.
            if (p.method == 0 && p.data && p.data->size() >= 6) {
                // The nearest affine walk: the CPU's own 16.16 steps (admission keeps them in 32 bits).
                const auto& c = *p.data;
                const auto plan = pool_cpu::ops::effects::affine_nearest_fixed_steps({c[0], c[1], c[2], c[3], c[4], c[5]});
                for (const std::int64_t v : {plan.a, plan.b, plan.x0, plan.d, plan.e, plan.y0}) {
                    // Keeps the low 32 bits, so a negative step arrives as two's complement.
                    w.push_back(static_cast<std::uint32_t>(v));
                }
            } else {
                for (std::size_t i = 0; i < 6; ++i) {
                    // Absent coefficients are sent as 0.0 instead of shortening the list.
                    const double c = p.data && i < p.data->size() ? (*p.data)[i] : 0.0;
                    w.push_back(f32_bits(static_cast<float>(c)));
                }
            }
            // A palette index takes precedence over a fill colour and is marked with a full top
            // byte: index 5 becomes 0xFF000005. With neither set the fill is 0.
            const std::uint32_t fill =
                p.fill_index ? 0xFF000000u | *p.fill_index : p.fill ? *p.fill : 0;
            w.push_back(fill);
            w.push_back(p.filter);
            return w;
        }
        case K::PutPixel: {
            const auto& p = *op.get_if<P::PutPixel>();
            return {p.x, p.y, p.value};
        }
        case K::PutData: {
            const auto& p = *op.get_if<P::PutData>();
            // Capped, not wrapped: every admitted image has far fewer samples.
            const std::size_t n = p.data ? p.data->size() : 0;
            return {u(std::min<std::size_t>(n, 0xFFFFFFFFu)), u(p.source_mode)};
        }
        case K::PutAlpha: {
            const auto& p = *op.get_if<P::PutAlpha>();
            return {p.alpha, u(p.source_mode)};
        }
        // The leading 0 holds the place of PutAlpha's alpha word, so the source mode is word 1 in
        // both.
        case K::PutAlphaData: return {0, u(op.get_if<P::PutAlphaData>()->source_mode)};
        case K::ConvertLab:
        case K::RemapPalette:
        case K::Equalize:
        case K::EqualizeMask:
        case K::Invert:
        case K::Flip:
        case K::Mirror:
        case K::Grayscale:
        case K::Multiply:
        case K::Screen:
        case K::Darker:
        case K::Lighter:
        case K::Difference:
        case K::Overlay:
        case K::HardLight:
        case K::SoftLight:
        case K::AddModulo:
        case K::SubtractModulo:
        case K::LogicalAnd:
        case K::LogicalOr:
        case K::LogicalXor:
        case K::Duplicate:
        case K::InvertChops:
        case K::EffectSpread:
        case K::AlphaComposite:
        case K::Eval:
        case K::EffectNoise:
        case K::DrawLine:
        case K::DrawRectangle:
        case K::DrawRoundedRect:
        case K::DrawEllipse:
        case K::DrawCircle:
        case K::DrawPolygon:
        case K::DrawArc:
        case K::DrawChord:
        case K::DrawPieslice:
        case K::DrawPoint: return {};
    }
    // Every case returns, so only a kind matching no label gets here. The switch has no default,
    // which lets compilers warn when a new kind is not listed.
    return {};
}

}  // namespace zarvel::compute::pool_gpu
