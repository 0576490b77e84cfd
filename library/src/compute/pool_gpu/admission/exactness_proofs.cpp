// Host proofs that a float, integer or 16-bit resize shader gives the CPU's bits:
// each output sample is computed both ways, the CPU's by its own double-precision
// order and the shader's by exact integer arithmetic, and must agree.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_gpu/words/coeffs.hpp"
#include "compute/pool_gpu/admission/estimates.hpp"
#include "compute/pool_gpu/admission/exactness.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_gpu {

namespace vr = zarvel::ops::vek_resize;
namespace pr = raster::traits::primitive;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using pipeline::PipelineOp;

namespace {

// 2^24 bounds three things: the outputs of one pass, the pixels of a Resize or Pad target, and the
// pixels of an F source copied for a proof. A proof runs per-tap arithmetic on the host for each
// output, so the bound also limits its time and memory.
constexpr std::uint64_t MAX_PASS_OUTPUTS = std::uint64_t{1} << 24;
// Sets the size of the stack array of products in the exact-sum proof, so a longer window has to
// be refused before that array is filled.
constexpr std::size_t MAX_EXACT_SUM_TAPS = 32;

// A finite value as magnitude x 2^exponent with its sign.
struct Dyadic {
    // A weight fills at most 53 bits here and an f32 sample at most 24, so the product of two
    // magnitudes needs at most 77 of the 128 bits. The other 51 are the room left for aligning
    // exponents.
    U128 m = 0;
    std::int32_t e = 0;
    bool negative = false;
};

// A zero or normal weight; subnormals, infinities and NaN have no place in a proof.
std::optional<Dyadic> weight_of(double w) noexcept {
    // std::isnormal is false for zero, so zero needs its own test to be accepted.
    if (!std::isfinite(w) || (w != 0.0 && !std::isnormal(w))) return std::nullopt;
    const auto bits = std::bit_cast<std::uint64_t>(w);
    if (w == 0.0) return Dyadic{0, 0, (bits >> 63) != 0};
    const auto biased = static_cast<std::int32_t>((bits >> 52) & 0x7FF);
    // The implicit leading bit is put back, and 1075 is the bias 1023 plus the 52 fraction bits.
    // For w = 0.5 the biased exponent is 1022, giving 2^52 x 2^-53 = 0.5.
    return Dyadic{(bits & 0xFFFFFFFFFFFFFull) | (std::uint64_t{1} << 52), biased - 1075, (bits >> 63) != 0};
}

// A finite f32 as its 24-bit significand (raw mantissa for a subnormal).
Dyadic sample_of(std::uint32_t bits) noexcept {
    // The argument must be finite: an exponent field of 255 would be decoded as an ordinary large
    // number, so callers sort out infinities and NaN first.
    const auto biased = static_cast<std::int32_t>((bits >> 23) & 0xFF);
    const std::uint32_t mantissa = bits & 0x7FFFFF;
    const bool negative = (bits >> 31) != 0;
    // Subnormals have no implicit bit and share the exponent -149. Either zero also lands here,
    // with magnitude 0, which callers test for in order to skip the tap.
    if (biased == 0) return {mantissa, -149, negative};
    // 150 is the bias 127 plus 23 fraction bits: 1.0 has the field 127 and becomes 2^23 x 2^-23.
    return {mantissa | 0x800000u, biased - 150, negative};
}

// A 16-bit value with the significand it has as an f32.
Dyadic sample_of(std::uint16_t v) noexcept {
    // __builtin_clz is undefined for 0, so zero leaves before it.
    if (v == 0) return {};
    const int p = 31 - __builtin_clz(v);
    // The top set bit moves to bit 23 and the exponent makes up for it. For v = 3, p is 1, so the
    // result is (3 << 22) x 2^-22, which is 3 again.
    return {U128{v} << (23 - p), p - 23, false};
}

// The exponent field is all ones for infinities and NaN alike; a non-zero fraction then tells a
// NaN.
bool is_special(std::uint32_t bits) noexcept { return (bits & 0x7F800000u) == 0x7F800000u; }
bool is_nan(std::uint32_t bits) noexcept { return is_special(bits) && (bits & 0x7FFFFF) != 0; }

// The window of one output sample: its weights (or one weight for every tap) and
// where its taps lie in the data.
struct Window {
    // Borrowed from the coefficient table, which must outlive the window. An empty span makes
    // weight() answer `uniform` for each tap, which is how the compact Box proof avoids a table.
    std::span<const double> weights;
    double uniform;
    std::size_t taps;
    std::size_t base;
    std::size_t stride;

    // k must be below size(); nothing here checks it.
    [[nodiscard]] double weight(std::size_t k) const noexcept { return weights.empty() ? uniform : weights[k]; }
    [[nodiscard]] std::size_t size() const noexcept { return taps; }
};

std::optional<Window> window_of(std::size_t size, std::uint32_t width, std::uint32_t height, const F64Coeffs& t,
                                std::uint32_t index, ResizeAxis axis, std::uint32_t other) noexcept {
    // The data must fill the image exactly, and the entry's weights must lie inside the tap array.
    // The sum is taken as size_t, so a 32-bit offset plus count cannot wrap.
    if (size != std::size_t{width} * height || index >= t.xmin.size() || index >= t.count.size() ||
        index >= t.offset.size() || std::size_t{t.offset[index]} + t.count[index] > t.taps.size())
        return std::nullopt;
    const bool h = axis == ResizeAxis::Horizontal;
    const std::uint64_t along = h ? width : height, across = h ? height : width;
    // The last tap has to stay on the resized axis and `other` on the crossing one. The loops over
    // a window read the data without bounds checks and rely on this.
    if (other >= across || std::uint64_t{t.xmin[index]} + t.count[index] > along) return std::nullopt;
    const auto weights = t.weights(index);
    // Each weight is decoded once here so that the later `*weight_of(...)` calls can dereference
    // without testing. A window built by other means must give the same guarantee.
    for (double w : weights)
        if (!weight_of(w)) return std::nullopt;
    // Along a row the taps are neighbours: with width 10, row 2 and xmin 3 they are samples 23,
    // 24, 25 and so on.
    if (h) return Window{weights, 0.0, weights.size(), std::size_t{other} * width + t.xmin[index], 1};
    // Down a column each tap is one row further: with width 10, column 2 and xmin 3 they are
    // samples 32, 42, 52 and so on.
    return Window{weights, 0.0, weights.size(), std::size_t{t.xmin[index]} * width + other, width};
}

// How many leading taps the CPU adds as rounded products: horizontal F windows
// round whole groups of 16, every other sum is fused.
std::size_t unfused_taps(ResizeAxis axis, std::size_t n) noexcept {
    // Integer division drops the partial group: a horizontal window of 40 taps has 32 rounded
    // products and 8 fused ones, and one of 15 taps is fused throughout.
    return axis == ResizeAxis::Horizontal ? n / 16 * 16 : 0;
}

// The CPU's F sum, in its order, narrowed to f32 bits.
std::pair<double, std::uint32_t> cpu_f_sum(std::span<const float> data, const Window& win, ResizeAxis axis) noexcept {
    // Addition of doubles is not associative, so taps are added strictly from first to last;
    // another order could change the last bit and with it the outcome of the proof.
    const std::size_t n = win.size(), r = unfused_taps(axis, n);
    double acc = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double x = data[win.base + k * win.stride];
        if (k < r) {
            // This step rounds twice, the product and then the sum, where std::fma rounds once.
            // The two can differ in the last bit, which is why the split at r matters.
            const double prod = win.weight(k) * x;
            acc = acc + prod;
        } else {
            acc = std::fma(win.weight(k), x, acc);
        }
    }
    // The double is returned beside the narrowed bits because a caller must tell a sum that
    // overflowed in binary64 from one that only overflows on narrowing to f32.
    return {acc, std::bit_cast<std::uint32_t>(pr::f64_to_f32(acc))};
}

std::uint32_t f_bits(std::span<const float> data, std::size_t i) noexcept {
    return std::bit_cast<std::uint32_t>(data[i]);
}

// Taps of weight 0 are scanned too, since 0 times infinity or NaN still makes the CPU's sum NaN.
bool has_special(std::span<const float> data, const Window& win) noexcept {
    for (std::size_t k = 0; k < win.size(); ++k)
        if (is_special(f_bits(data, win.base + k * win.stride))) return true;
    return false;
}

// What a window holding an infinity or NaN gives: its one NaN (quieted), or the
// infinity its signs agree on, or the default NaN. None without specials, and none
// where NaNs of different bits may meet in a sum (two NaN samples, or a NaN sample
// and an invalid step): the CPU keeps the operand its compiled code puts first,
// which differs between builds and between its lanes.
std::optional<std::uint32_t> special_result(std::span<const float> data, const Window& win,
                                            bool zero_weight_nan) noexcept {
    std::optional<std::uint32_t> nan;
    bool positive = false, negative = false, invalid = false, mixed = false;
    for (std::size_t k = 0; k < win.size(); ++k) {
        const std::uint32_t x = f_bits(data, win.base + k * win.stride);
        if (!is_special(x)) continue;
        if (is_nan(x)) {
            // Setting bit 22 quiets the NaN. Two NaN samples whose quieted bits agree are not
            // mixed, because either operand would then leave the same result.
            const std::uint32_t quiet = x | 0x400000u;
            mixed = mixed || (nan && *nan != quiet);
            nan = quiet;
        } else if (win.weight(k) == 0.0) {
            // With zero_weight_nan set, an infinity under weight 0 counts as an invalid product.
            // The table proofs pass true; the compact Box proof passes false, as its one weight is
            // a normal number.
            invalid = invalid || zero_weight_nan;
        } else if (((x >> 31) != 0) != std::signbit(win.weight(k))) {
            // The product is negative when the signs of sample and weight differ: +infinity under
            // a weight of -0.25 counts as negative infinity.
            negative = true;
        } else {
            positive = true;
        }
    }
    // Infinities of both signs cancel to NaN: +infinity under the weights 0.5 and -0.25 in one
    // window gives the default NaN.
    invalid = invalid || (positive && negative);
    // A NaN outranks the infinities, so it is settled first. The result is a prediction only;
    // callers accept it when the CPU's bits are the same.
    if (nan) return mixed || invalid ? std::nullopt : nan;
    if (invalid) return 0x7FC00000u;
    if (positive) return 0x7F800000u;
    if (negative) return 0xFF800000u;
    return std::nullopt;
}

// Sign-magnitude 128-bit accumulation of shifted products.
struct SignedSum {
    // A magnitude with a separate sign uses all 128 bits, where a signed integer would give up
    // one.
    U128 m = 0;
    bool negative = false;

    bool add(U128 p, bool p_negative) noexcept {
        if (p_negative == negative) {
            // Tests for overflow before adding, so a failed call leaves the sum as it was.
            if (m > ~U128{0} - p) return false;
            m += p;
        } else if (m >= p) {
            m -= p;
        } else {
            // The larger magnitude decides the sign: +5 plus -8 becomes magnitude 3, negative.
            m = p - m;
            negative = p_negative;
        }
        // Exact cancellation must give +0, as it does on the CPU under rounding to nearest. A sign
        // left on a zero magnitude could reach the f32 conversion and come out as -0.
        if (m == 0) negative = false;
        return true;
    }
};

// p << s when nothing leaves 128 bits.
std::optional<U128> shifted(U128 p, std::int64_t s) noexcept {
    // The bits about to be shifted out must all be zero. The test is skipped for s = 0 because it
    // would shift by 128, which is undefined for a 128-bit value.
    if (s < 0 || s > 127 || (s > 0 && (p >> (128 - s)) != 0)) return std::nullopt;
    return p << s;
}

// Every output of a pass, row-major, or none.
template <class Out, class Sample>
std::optional<std::vector<Out>> run_pass(std::uint32_t width, std::uint32_t height, std::uint64_t n, ResizeAxis axis,
                                         Sample&& sample) {
    // `n` is the output length along the resized axis, and the crossing axis keeps its source
    // length. A horizontal pass therefore makes an n x height image and a vertical one a width x n
    // image.
    const bool h = axis == ResizeAxis::Horizontal;
    const std::uint64_t across = h ? height : width;
    // Tested before the allocation, so an oversized pass costs nothing.
    if (n * across > MAX_PASS_OUTPUTS) return std::nullopt;
    const std::uint64_t out_w = h ? n : width, out_h = h ? height : n;
    std::vector<Out> out(out_w * out_h);
    for (std::uint64_t y = 0; y < out_h; ++y)
        for (std::uint64_t x = 0; x < out_w; ++x) {
            // The output coordinate along the resized axis picks the window, and the other
            // coordinate picks the row or column it reads.
            const auto index = static_cast<std::uint32_t>(h ? x : y), other = static_cast<std::uint32_t>(h ? y : x);
            const auto v = sample(index, other);
            // One unprovable sample ends the pass. No partial result is given, since the next pass
            // would need the full image.
            if (!v) return std::nullopt;
            out[y * out_w + x] = *v;
        }
    return out;
}

}  // namespace

std::optional<std::uint32_t> gpu_f_resize_f64_sample_bits(std::span<const float> data, std::uint32_t width,
                                                          std::uint32_t height, const F64Coeffs& t,
                                                          std::uint32_t index, ResizeAxis axis,
                                                          std::uint32_t other) noexcept {
    const auto win = window_of(data.size(), width, height, t, index, axis, other);
    if (!win) return std::nullopt;
    // The CPU's result is computed first because both branches below, special and finite, are
    // judged against it.
    const auto [acc, cpu] = cpu_f_sum(data, *win, axis);
    // Infinities and NaN have no form as magnitude x 2^e, so they are settled by rule and never
    // reach the decoding below. This also comes before the tap limit, so a long window holding a
    // special value can still be answered.
    if (has_special(data, *win)) {
        const auto special = special_result(data, *win, true);
        if (!special || cpu != *special) return std::nullopt;
        return cpu;
    }
    const std::size_t n = win->size();
    if (n > MAX_EXACT_SUM_TAPS) return std::nullopt;
    Dyadic products[MAX_EXACT_SUM_TAPS];
    std::size_t count = 0;
    std::int32_t o = std::numeric_limits<std::int32_t>::max();
    // Collects the non-zero products and finds their smallest exponent `o`, the common unit of the
    // sum. Zero products are left out, since their exponents say nothing and could lower the unit
    // until other shifts no longer fit.
    for (std::size_t k = 0; k < n; ++k) {
        const Dyadic w = *weight_of(win->weight(k));
        const Dyadic x = sample_of(f_bits(data, win->base + k * win->stride));
        if (w.m == 0 || x.m == 0) continue;
        products[count++] = {w.m * x.m, w.e + x.e, w.negative != x.negative};
        o = std::min(o, w.e + x.e);
    }
    // When all products vanish the only accepted CPU result is +0; the comparison is on bits, so
    // -0 would be refused.
    if (count == 0) return cpu == 0 ? std::optional<std::uint32_t>{0u} : std::nullopt;
    SignedSum sum;
    for (std::size_t i = 0; i < count; ++i) {
        // Each product is brought to units of 2^o: with exponents -76 and -73, o is -76 and the
        // second is shifted left by 3. A 77-bit product allows a shift of up to 51; a wider spread
        // may leave 128 bits and then gives none.
        const auto p = shifted(products[i].m, std::int64_t{products[i].e} - o);
        if (!p || !sum.add(*p, products[i].negative)) return std::nullopt;
    }
    // Finite samples can still overflow the CPU's double sum, and the exact sum does not model
    // that. An f32 infinity from a finite `acc` passes on, as the conversion below can produce it
    // as well.
    if (!std::isfinite(acc) || is_nan(cpu)) return std::nullopt;
    // This is the exact sum's only rounding, while the CPU has rounded at its steps and again on
    // narrowing. The two usually agree but need not, so equality is tested for each sample.
    const auto gpu = gpu_f64_u128_integer_to_f32(sum.m, sum.negative, o);
    if (!gpu || *gpu != cpu) return std::nullopt;
    return cpu;
}

std::optional<std::vector<std::uint32_t>> gpu_f_resize_f64_pass_bits(std::span<const float> data, std::uint32_t width,
                                                                     std::uint32_t height, const F64Coeffs& t,
                                                                     ResizeAxis axis) {
    // The table has one xmin entry for each output along the axis, so its size is the output
    // length.
    return run_pass<std::uint32_t>(width, height, t.xmin.size(), axis, [&](std::uint32_t i, std::uint32_t o) {
        return gpu_f_resize_f64_sample_bits(data, width, height, t, i, axis, o);
    });
}

namespace {

// The emulated accumulation of a window without infinities or NaN, against the CPU's bits.
std::optional<std::uint32_t> ordered_bits(std::span<const float> data, const Window& win, ResizeAxis axis) noexcept {
    // Unlike the exact sum, this keeps one rounded value between taps, so the number of taps has
    // no limit here.
    const std::uint32_t cpu = cpu_f_sum(data, win, axis).second;
    const std::size_t n = win.size(), r = unfused_taps(axis, n);
    F64Emulated acc;
    for (std::size_t k = 0; k < n; ++k) {
        const Dyadic w = *weight_of(win.weight(k));
        const Dyadic x = sample_of(f_bits(data, win.base + k * win.stride));
        // A zero product adds nothing to a finite sum. The index k still counts the skipped tap,
        // so the boundary between rounded and fused steps stays where the CPU has it.
        if (w.m == 0 || x.m == 0) continue;
        // k < r makes the emulation round the product first for exactly the taps that cpu_f_sum
        // multiplies and adds separately.
        acc = gpu_f64_ordered_add_product(acc, w.m * x.m, w.e + x.e, w.negative != x.negative, k < r);
        // Checked after each step: once an exponent has left the emulated range, the state no
        // longer stands for the CPU's sum.
        if (acc.cannot) return std::nullopt;
    }
    const auto gpu = gpu_f64_ordered_state_to_f32(acc);
    if (!gpu || *gpu != cpu) return std::nullopt;
    return cpu;
}

}  // namespace

std::optional<std::uint32_t> gpu_f_resize_f64_ordered_sample_bits(std::span<const float> data, std::uint32_t width,
                                                                  std::uint32_t height, const F64Coeffs& t,
                                                                  std::uint32_t index, ResizeAxis axis,
                                                                  std::uint32_t other) noexcept {
    const auto win = window_of(data.size(), width, height, t, index, axis, other);
    if (!win) return std::nullopt;
    // The exact-sum function settles special windows before it applies its limit of 32 taps, so
    // handing them over works for windows of any length.
    if (has_special(data, *win)) return gpu_f_resize_f64_sample_bits(data, width, height, t, index, axis, other);
    return ordered_bits(data, *win, axis);
}

std::optional<std::uint32_t> gpu_f_resize_compact_box_sample_bits(std::span<const float> data, std::uint32_t width,
                                                                  std::uint32_t height, std::uint32_t in_length,
                                                                  std::uint32_t out_length, ResizeAxis axis,
                                                                  std::uint32_t index, std::uint32_t other) noexcept {
    const bool h = axis == ResizeAxis::Horizontal;
    // The factor must be whole, with in_length equal to the source's size along the axis. The zero
    // test comes first because the remainder would otherwise divide by zero.
    if (out_length == 0 || in_length % out_length != 0 || (h ? width : height) != in_length ||
        index >= out_length || other >= (h ? height : width) || data.size() != std::size_t{width} * height)
        return std::nullopt;
    const std::uint32_t n = in_length / out_length;
    const double w = 1.0 / static_cast<double>(n);
    // Also turns away a factor of 0: an in_length of 0 makes n zero and w infinite, which is not
    // normal. It stands in for the weight check that window_of does for tables.
    if (!std::isnormal(w)) return std::nullopt;
    // Windows tile the axis without overlap: reducing 12 samples to 3 gives n = 4 and w = 0.25,
    // and output 2 starts at sample 8.
    const std::size_t first = std::size_t{index} * n;
    // The empty weight span makes all n taps use w. Taps are counted in n, so no memory grows with
    // the factor.
    const Window win{{}, w, n, h ? std::size_t{other} * width + first : first * width + other, h ? 1 : std::size_t{width}};
    if (has_special(data, win)) {
        const auto special = special_result(data, win, false);
        if (!special || cpu_f_sum(data, win, axis).second != *special) return std::nullopt;
        return special;
    }
    return ordered_bits(data, win, axis);
}

std::optional<std::vector<std::uint32_t>> gpu_f_resize_compact_box_pass_bits(std::span<const float> data,
                                                                             std::uint32_t width, std::uint32_t height,
                                                                             std::uint32_t in_length,
                                                                             std::uint32_t out_length, ResizeAxis axis) {
    // There is no table to take the length from, so out_length gives it. The sample function then
    // checks that it divides in_length.
    return run_pass<std::uint32_t>(width, height, out_length, axis, [&](std::uint32_t i, std::uint32_t o) {
        return gpu_f_resize_compact_box_sample_bits(data, width, height, in_length, out_length, axis, i, o);
    });
}

std::optional<std::vector<std::uint32_t>> gpu_f_resize_f64_ordered_pass_bits(std::span<const float> data,
                                                                             std::uint32_t width, std::uint32_t height,
                                                                             const F64Coeffs& t, ResizeAxis axis) {
    return run_pass<std::uint32_t>(width, height, t.xmin.size(), axis, [&](std::uint32_t i, std::uint32_t o) {
        return gpu_f_resize_f64_ordered_sample_bits(data, width, height, t, i, axis, o);
    });
}

std::optional<std::uint32_t> gpu_f_resize_integer_sample_bits(std::span<const float> data, std::uint32_t width,
                                                              std::uint32_t height, const vr::FilterCoeffs& t,
                                                              std::uint32_t index, ResizeAxis axis,
                                                              std::uint32_t other) noexcept {
    const bool h = axis == ResizeAxis::Horizontal;
    const std::uint64_t along = h ? width : height, across = h ? height : width;
    // The same bounds that window_of enforces, restated for the fixed-point table; the raw weight
    // pointer and the data reads below depend on them.
    if (data.size() != std::size_t{width} * height || index >= t.xmin.size() || index >= t.count.size() ||
        index >= t.offset.size() || std::size_t{t.offset[index]} + t.count[index] > t.coeffs.size() ||
        other >= across || std::uint64_t{t.xmin[index]} + t.count[index] > along)
        return std::nullopt;
    const std::size_t base = h ? std::size_t{other} * width + t.xmin[index] : std::size_t{t.xmin[index]} * width + other;
    const std::size_t stride = h ? 1 : width, n = t.count[index];
    const std::int64_t* weights = t.coeffs.data() + t.offset[index];
    // `l` becomes the smallest unbiased exponent among non-zero samples under non-zero weights,
    // and fixes the unit of the integer sum.
    std::int32_t l = std::numeric_limits<std::int32_t>::max();
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t x = f_bits(data, base + k * stride);
        // A sample under weight 0 is not judged here, but the CPU sum below still includes it. An
        // infinity or NaN there makes that sum NaN, which no result of this function can equal.
        if (weights[k] == 0) continue;
        // -0, infinities, NaN and subnormals are refused. The integer form below assumes +0 or a
        // normal number with its implicit bit.
        if (x == 0x80000000u || is_special(x) || ((x & 0x7F800000u) == 0 && x != 0)) return std::nullopt;
        if (x != 0) l = std::min(l, static_cast<std::int32_t>((x >> 23) & 0xFF) - 127);
    }
    // The CPU's sum over the same weights as doubles, in its order.
    const std::size_t r = unfused_taps(axis, n);
    double acc = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // Weights count units of 2^-22, so 0x400000 is 1.0 and 0x100000 is 0.25. The scaling by a
        // power of two adds no rounding error.
        const double w = std::ldexp(static_cast<double>(weights[k]), -22), x = data[base + k * stride];
        if (k < r) {
            const double prod = w * x;
            acc = acc + prod;
        } else {
            acc = std::fma(w, x, acc);
        }
    }
    const std::uint32_t cpu = std::bit_cast<std::uint32_t>(pr::f64_to_f32(acc));
    // `l` was never set, so no tap contributes and the sum is +0; the CPU has to agree.
    if (l == std::numeric_limits<std::int32_t>::max()) return cpu == 0 ? std::optional<std::uint32_t>{0u} : std::nullopt;
    // Integers of magnitude up to 2^53 convert to double exactly, which keeps the final scaling
    // down to one rounding.
    constexpr I128 LIMIT = I128{1} << 53;
    I128 sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t x = f_bits(data, base + k * stride);
        if (weights[k] == 0 || x == 0) continue;
        const auto s = sample_of(x);
        const auto raw = static_cast<std::uint64_t>(weights[k]);
        // Negation in unsigned arithmetic is defined for the lowest 64-bit value as well, where
        // negating the signed weight would overflow.
        const U128 w = weights[k] < 0 ? 0 - raw : raw;
        // s.e + 150 is the biased exponent and subtracting 127 removes the bias, so the shift is
        // the sample's distance above l. For samples 1.0 and 4.0, l is 0 and the shifts are 0 and
        // 2.
        const auto p = shifted(w * s.m, std::int64_t{s.e} + 150 - 127 - l);
        // Keeps each term below 2^126, so it can be negated and added to a sum within 2^53 without
        // overflowing the signed type.
        if (!p || (*p >> 126) != 0) return std::nullopt;
        sum += (weights[k] < 0) != s.negative ? -static_cast<I128>(*p) : static_cast<I128>(*p);
        // Tested after each tap, so a sum that passes the limit midway is refused even if later
        // taps would bring it back.
        if (sum > LIMIT || sum < -LIMIT) return std::nullopt;
    }
    std::uint32_t gpu = 0;
    if (sum != 0) {
        // The unit is 2^(l-45): 22 bits from the weights and 23 from the significands. One tap of
        // 1.0 under weight 1.0 sums to 2^22 x 2^23 = 2^45, which scales back to 1.0. Only the cast
        // to float rounds.
        const float v = static_cast<float>(std::ldexp(static_cast<double>(sum), l - 45));
        gpu = std::bit_cast<std::uint32_t>(v);
        const std::uint32_t field = (gpu >> 23) & 0xFF;
        // Field 0 would be a zero or subnormal result, and 254 is the highest finite exponent;
        // both ends are refused, even where the CPU has the same bits. An exact sum of zero skips
        // this test and stays +0.
        if (field < 1 || field > 253) return std::nullopt;
    }
    if (gpu != cpu) return std::nullopt;
    return gpu;
}

std::optional<std::vector<std::uint32_t>> gpu_f_resize_integer_pass_bits(std::span<const float> data,
                                                                         std::uint32_t width, std::uint32_t height,
                                                                         const vr::FilterCoeffs& t, ResizeAxis axis) {
    return run_pass<std::uint32_t>(width, height, t.xmin.size(), axis, [&](std::uint32_t i, std::uint32_t o) {
        return gpu_f_resize_integer_sample_bits(data, width, height, t, i, axis, o);
    });
}

namespace {

// I samples enter the products as their magnitude with exponent 0.
Dyadic sample_of(std::int32_t v) noexcept {
    // Widening first matters for -2^31, whose magnitude 2^31 does not fit i32 but fits the
    // unsigned type.
    const auto m = static_cast<std::uint32_t>(v < 0 ? -static_cast<std::int64_t>(v) : v);
    return {m, 0, v < 0};
}

// The exact signed sum of w x x over the window, in units of 2^l where l is the
// smallest exponent among non-zero products; none when it leaves 128 bits.
// `sample(k)` is tap k's sample as a dyadic value.
template <class Sample>
std::optional<std::pair<I128, std::int32_t>> exact_integer_sum(const Window& win, Sample&& sample) noexcept {
    // The unit has to be known before anything is summed, so the window is walked twice and
    // `sample` is called twice for a tap. It must give the same answer each time.
    std::int32_t l = std::numeric_limits<std::int32_t>::max();
    for (std::size_t k = 0; k < win.size(); ++k) {
        const Dyadic w = *weight_of(win.weight(k));
        const Dyadic x = sample(k);
        if (w.m != 0 && x.m != 0) l = std::min(l, w.e + x.e);
    }
    // No product is non-zero: the sum is 0 and the exponent is arbitrary, so 0 is used.
    if (l == std::numeric_limits<std::int32_t>::max()) return std::pair{I128{0}, 0};
    SignedSum sum;
    for (std::size_t k = 0; k < win.size(); ++k) {
        const Dyadic w = *weight_of(win.weight(k));
        const Dyadic x = sample(k);
        if (w.m == 0 || x.m == 0) continue;
        const auto p = shifted(w.m * x.m, std::int64_t{w.e} + x.e - l);
        // The magnitude is held below 2^127 after each tap so that it converts to the signed type
        // and can be negated there.
        if (!p || !sum.add(*p, w.negative != x.negative) || (sum.m >> 127) != 0) return std::nullopt;
    }
    const I128 v = static_cast<I128>(sum.m);
    return std::pair{sum.negative ? -v : v, l};
}

}  // namespace

std::optional<std::int32_t> gpu_i_resize_f64_sample_bits(std::span<const std::int32_t> data, std::uint32_t width,
                                                         std::uint32_t height, const F64Coeffs& t,
                                                         std::uint32_t index, ResizeAxis axis,
                                                         std::uint32_t other) noexcept {
    const auto win = window_of(data.size(), width, height, t, index, axis, other);
    if (!win) return std::nullopt;
    double acc = 0.0;
    for (std::size_t k = 0; k < win->size(); ++k)
        acc = std::fma(win->weight(k), static_cast<double>(data[win->base + k * win->stride]), acc);
    // Adding half with the sum's own sign and truncating rounds ties away from zero: 2.5 becomes 3
    // and -2.5 becomes -3.
    const double rounded = std::trunc(acc < 0.0 ? acc - 0.5 : acc + 0.5);
    // The finiteness test is needed beside the range tests, because comparisons with NaN are false
    // and would let it through. The cast to i32 below is only defined within this range.
    if (!std::isfinite(acc) || rounded < -2147483648.0 || rounded > 2147483647.0) return std::nullopt;
    const auto sum =
        exact_integer_sum(*win, [&](std::size_t k) { return sample_of(data[win->base + k * win->stride]); });
    if (!sum) return std::nullopt;
    const auto gpu = gpu_i_f64_integer_to_i32(sum->first, sum->second);
    // The CPU adds half to a sum it has already rounded, while the exact sum is rounded once. They
    // may part near a tie, and such a sample is refused.
    if (!gpu || *gpu != static_cast<std::int32_t>(rounded)) return std::nullopt;
    return gpu;
}

std::optional<std::vector<std::int32_t>> gpu_i_resize_f64_pass_bits(std::span<const std::int32_t> data,
                                                                    std::uint32_t width, std::uint32_t height,
                                                                    const F64Coeffs& t, ResizeAxis axis) {
    const std::size_t along = axis == ResizeAxis::Horizontal ? width : height;
    // An output length equal to the source's means the axis is not resampled, so the samples pass
    // on unchanged and the weights are not read. This path is also free of the limit of 2^24
    // outputs.
    if (t.xmin.size() == along && data.size() == std::size_t{width} * height)
        return std::vector<std::int32_t>(data.begin(), data.end());
    return run_pass<std::int32_t>(width, height, t.xmin.size(), axis, [&](std::uint32_t i, std::uint32_t o) {
        return gpu_i_resize_f64_sample_bits(data, width, height, t, i, axis, o);
    });
}

std::optional<std::uint16_t> gpu_luma16_f64_sample(std::span<const std::uint16_t> data, std::uint32_t width,
                                                   std::uint32_t height, const F64Coeffs& t, std::uint32_t index,
                                                   ResizeAxis axis, std::uint32_t other, bool big_endian) noexcept {
    const auto win = window_of(data.size(), width, height, t, index, axis, other);
    if (!win) return std::nullopt;
    auto value = [&](std::size_t k) {
        // Big-endian samples are swapped before weighing, so 0x3412 in memory order is summed as
        // 0x1234. Both the CPU's sum and the exact one read through this function.
        const std::uint16_t v = data[win->base + k * win->stride];
        return big_endian ? static_cast<std::uint16_t>(v << 8 | v >> 8) : v;
    };
    // For 16-bit luma each product is rounded before it is added, on both axes and for all taps.
    double acc = 0.0;
    for (std::size_t k = 0; k < win->size(); ++k) {
        const double prod = win->weight(k) * static_cast<double>(value(k));
        acc = acc + prod;
    }
    const std::uint16_t cpu = vr::luma16_resample_value(acc);
    const auto sum = exact_integer_sum(*win, [&](std::size_t k) { return sample_of(value(k)); });
    if (!sum) return std::nullopt;
    const auto gpu = gpu_f64_integer_to_f32(sum->first, sum->second);
    // An f32 infinity or NaN must not reach the store function.
    if (!gpu || is_special(*gpu)) return std::nullopt;
    // The comparison is on the stored 16-bit values, not on the sums: the f32 and the double may
    // differ slightly and still store the same sample.
    if (vr::luma16_resample_value(std::bit_cast<float>(*gpu)) != cpu) return std::nullopt;
    return cpu;
}

std::optional<std::vector<std::uint16_t>> gpu_luma16_f64_pass(std::span<const std::uint16_t> data,
                                                              std::uint32_t width, std::uint32_t height,
                                                              const F64Coeffs& t, ResizeAxis axis, bool big_endian) {
    const std::size_t along = axis == ResizeAxis::Horizontal ? width : height;
    // As for I, an axis that keeps its length passes its samples through, still in their stored
    // byte order, because the swap happens only inside the sample function.
    if (t.xmin.size() == along && data.size() == std::size_t{width} * height)
        return std::vector<std::uint16_t>(data.begin(), data.end());
    return run_pass<std::uint16_t>(width, height, t.xmin.size(), axis, [&](std::uint32_t i, std::uint32_t o) {
        return gpu_luma16_f64_sample(data, width, height, t, i, axis, o, big_endian);
    });
}

namespace {

constexpr std::uint64_t MAX_CONSTANT_PIXELS = std::uint64_t{1} << 28;

// The samples of a four-byte (F or I) image of at most `limit` pixels.
template <class T>
std::optional<std::vector<T>> four_byte_samples(const DynamicImage& image, std::uint64_t limit) {
    if (image.variant() != DynamicVariant::ImageRgba8) return std::nullopt;
    const auto [w, h] = image.dimensions();
    const std::uint64_t n = std::uint64_t{w} * h;
    const auto bytes = image.as_bytes();
    // An empty image is refused too, so a caller that gets a vector can count on at least one
    // sample.
    if (n == 0 || n > limit || bytes.size() != n * 4) return std::nullopt;
    std::vector<T> v(n);
    // Copying the bytes gives properly aligned values of T whatever the alignment of the image's
    // buffer.
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
}

// The list's only operation when it is a filtered Resize to a non-empty target
// of at most 2^24 pixels.
const PipelineOp::Resize* single_filtered_resize(std::span<const PipelineOp> ops) noexcept {
    // The returned pointer refers into `ops` and is valid only as long as that list.
    if (ops.size() != 1) return nullptr;
    const auto* r = ops[0].get_if<PipelineOp::Resize>();
    // The zero tests matter to the callers: an empty target has no sample to test and would count
    // as proved. The product is taken in 64 bits because two 32-bit sizes can overflow.
    if (!r || r->filter == vr::FILTER_NEAREST || r->filter > vr::FILTER_HAMMING || r->width == 0 || r->height == 0 ||
        std::uint64_t{r->width} * r->height > MAX_PASS_OUTPUTS)
        return nullptr;
    return r;
}

bool mode_is(std::optional<std::string_view> mode, std::string_view name) noexcept { return mode && *mode == name; }

const std::vector<std::uint8_t>* f_put_data(const PipelineOp& op) noexcept {
    // Answers null for another operation, another source mode or absent data. The pointer is
    // borrowed from the operation, and the data's size is left for the caller to check.
    const auto* put = op.get_if<PipelineOp::PutData>();
    if (!put || put->source_mode != pipeline::PixelMode::F || !put->data) return nullptr;
    return put->data.get();
}

std::span<const float> as_floats(const std::vector<std::uint32_t>& words) noexcept {
    // A view without a copy: it ends with the vector, so a pass must finish before its source
    // words are replaced.
    return {reinterpret_cast<const float*>(words.data()), words.size()};
}

}  // namespace

std::optional<std::uint32_t> gpu_f_source_constant_bits(const DynamicImage& image) {
    if (image.variant() != DynamicVariant::ImageRgba8) return std::nullopt;
    const auto [w, h] = image.dimensions();
    const std::uint64_t n = std::uint64_t{w} * h;
    const auto bytes = image.as_bytes();
    if (n == 0 || n > MAX_CONSTANT_PIXELS || bytes.size() != n * 4) return std::nullopt;
    std::uint32_t first;
    std::memcpy(&first, bytes.data(), 4);
    // Infinities, NaN and -0 are refused on the first sample, and the comparison of raw bytes
    // below then rules them out for the rest.
    if (is_special(first) || first == 0x80000000u) return std::nullopt;
    // Bytes are compared, not values, so a -0 among +0 samples breaks the constant.
    for (std::size_t i = 4; i < bytes.size(); i += 4)
        if (std::memcmp(bytes.data() + i, &first, 4) != 0) return std::nullopt;
    return first;
}

bool gpu_f_thumbnail_constant_is_exact(const PipelineOp& op, std::uint32_t width, std::uint32_t height,
                                       const DynamicImage& image) {
    const auto constant = gpu_f_source_constant_bits(image);
    if (!constant) return false;
    // +0 is accepted before the operation is looked at; another constant needs the size checks
    // below.
    if (*constant == 0) return true;
    const auto* t = op.get_if<PipelineOp::Thumbnail>();
    if (!t || t->width == 0 || t->height == 0 || width == 0 || height == 0) return false;
    // The reducing gap the thumbnail takes first: a factor of 2 or more averages.
    auto gap = [](std::uint32_t n, std::uint32_t max) {
        // Half the reduction ratio, truncated: from 400 to 100 it is 2, which averages, while from
        // 399 to 100 it is 1.995 and gives 1. A target larger than the source is cut to the
        // source's size and gives 0.
        const double r = static_cast<double>(n) / static_cast<double>(std::min(n, max)) * 0.5;
        return pr::saturate_cast<std::uint32_t>(std::trunc(r));
    };
    // Both axes must stay below 2, as one averaging axis is enough to put the constant's bits in
    // doubt.
    return gap(width, t->width) < 2 && gap(height, t->height) < 2;
}

namespace {

// Whether the CPU's F resize takes its own road for this source: a constant image
// keeps its value, and a very tall reduction runs vertically first.
bool f_resize_bypasses_passes(const DynamicImage& image, std::uint32_t W, std::uint32_t H) {
    const auto [w, h] = image.dimensions();
    // Tall means more than 100 times as high as wide, with both sizes changing and the height
    // shrinking. A 50 x 6,000 source going to 25 x 3,000 qualifies, since 6,000 exceeds 5,000. The
    // proofs here run horizontally first, so they do not describe that order.
    const bool tall = std::uint64_t{w} * 100 < (std::uint64_t{1} << 32) && H < h &&
                      std::uint64_t{h} > std::uint64_t{w} * 100 && W != w;
    return (W == w && H == h) || tall || gpu_f_source_constant_bits(image).has_value();
}

using FloatPass = std::optional<std::vector<std::uint32_t>> (*)(std::span<const float>, std::uint32_t, std::uint32_t,
                                                               const F64Coeffs&, ResizeAxis);

// One filtered F resize proved pass by pass, each axis that changes in turn.
bool f_resize_passes_prove(std::span<const PipelineOp> ops, const DynamicImage& image,
                           std::optional<std::string_view> mode, FloatPass pass) {
    const auto* r = single_filtered_resize(ops);
    if (!mode_is(mode, "F") || !r) return false;
    // `src` holds the source first and the horizontal output later, so the vertical proof starts
    // from samples already rounded to f32, as the CPU's second pass does.
    auto src = four_byte_samples<std::uint32_t>(image, MAX_PASS_OUTPUTS);
    if (!src || f_resize_bypasses_passes(image, r->width, r->height)) return false;
    const auto [w, h] = image.dimensions();
    const auto f = pool_cpu::ops::geometry::wide_resize_filter(r->filter);
    // An axis that keeps its size is skipped, because running it would add a rounding the CPU does
    // not make. If both kept their size, the bypass test above has already answered.
    if (r->width != w) {
        const auto t = vr::precompute_coeffs_f64(r->width, w, f.kernel, f.support);
        auto out = pass(as_floats(*src), w, h, *t, ResizeAxis::Horizontal);
        if (!out) return false;
        src = std::move(out);
    }
    if (r->height != h) {
        const auto t = vr::precompute_coeffs_f64(r->height, h, f.kernel, f.support);
        // The source now has the target's width and the old height. Only the existence of the
        // vertical output matters, as nothing reads it afterwards.
        if (!pass(as_floats(*src), r->width, h, *t, ResizeAxis::Vertical)) return false;
    }
    return true;
}

}  // namespace

namespace {

// The double-precision table is the fixed-point one: same windows, and every
// weight exactly its fixed-point integer x 2^-22.
bool same_weights(const F64Coeffs& d, const vr::FilterCoeffs& i) noexcept {
    // Windows are compared before weights, so the loops below can index both tables with the same
    // offsets.
    if (d.xmin != i.xmin || d.count != i.count || d.taps.size() != i.coeffs.size()) return false;
    for (std::size_t o = 0; o < d.count.size(); ++o) {
        if (d.offset[o] != i.offset[o]) return false;
        for (std::uint32_t k = 0; k < d.count[o]; ++k)
            if (d.taps[d.offset[o] + k] != std::ldexp(static_cast<double>(i.coeffs[i.offset[o] + k]), -22)) return false;
    }
    return true;
}

}  // namespace

bool gpu_f_resize_integer_is_exact(std::span<const PipelineOp> ops, const DynamicImage& image,
                                   std::optional<std::string_view> mode) {
    const auto* r = single_filtered_resize(ops);
    if (!mode_is(mode, "F") || !r) return false;
    auto src = four_byte_samples<std::uint32_t>(image, MAX_PASS_OUTPUTS);
    if (!src || f_resize_bypasses_passes(image, r->width, r->height)) return false;
    // The sample proof refuses these values only under non-zero weights. This scan refuses them
    // anywhere in the source, before a table is built.
    for (std::uint32_t x : *src)
        if (x == 0x80000000u || is_special(x) || ((x & 0x7F800000u) == 0 && x != 0)) return false;
    const auto [w, h] = image.dimensions();
    const auto f = pool_cpu::ops::geometry::wide_resize_filter(r->filter);
    const auto tx = gpu_resize_coefficients(r->width, w, r->filter);
    const auto ty = gpu_resize_coefficients(r->height, h, r->filter);
    // Both tables have to match, including that of an axis that keeps its size and is not run
    // below.
    if (!tx || !ty || !same_weights(*vr::precompute_coeffs_f64(r->width, w, f.kernel, f.support), *tx) ||
        !same_weights(*vr::precompute_coeffs_f64(r->height, h, f.kernel, f.support), *ty))
        return false;
    if (r->width != w) {
        auto out = gpu_f_resize_integer_pass_bits(as_floats(*src), w, h, *tx, ResizeAxis::Horizontal);
        if (!out) return false;
        src = std::move(out);
    }
    // Short-circuits for a kept height; otherwise the optional's presence is the answer.
    return r->height == h || gpu_f_resize_integer_pass_bits(as_floats(*src), r->width, h, *ty, ResizeAxis::Vertical);
}

namespace {

// The operations an F chain proof moves samples through on a w x h image, as the
// CPU back end moves them (the GPU's relocations move whole words the same way):
// crops inside the image and F data of its size.
bool f_chain_move(const PipelineOp& op, std::uint32_t w, std::uint32_t h) noexcept {
    using K = pipeline::PipelineOpKind;
    switch (op.kind()) {
        case K::Crop: {
            const auto& c = *op.get_if<PipelineOp::Crop>();
            // The strict comparisons also refuse an empty crop, so the size stays at least 1 x 1.
            return c.left < c.right && c.right <= w && c.upper < c.lower && c.lower <= h;
        }
        case K::CropBorder: {
            // Doubled in 64 bits: a border of 2^31 would wrap to 0 in 32 bits and pass. The strict
            // tests leave at least one pixel on each axis.
            const std::uint64_t twice = 2 * std::uint64_t{op.get_if<PipelineOp::CropBorder>()->border};
            return twice < w && twice < h;
        }
        case K::Transpose: return op.get_if<PipelineOp::Transpose>()->method <= 6;
        case K::Flip:
        case K::Mirror:
        case K::Offset:
        case K::Duplicate: return true;
        case K::PutData: {
            const auto* data = f_put_data(op);
            // The size is compared with that of the image at this point in the chain, not with the
            // first source.
            return data && data->size() == 4 * std::uint64_t{w} * h;
        }
        // An operation not listed here ends the proof, so a new kind is refused until someone adds
        // it.
        default: return false;
    }
}

}  // namespace

namespace {

// The exponents of dyadic F samples: +0 or a normal +-2^k; every non-zero sample
// of one sign, `sign` -1 until one is met.
struct DyadicExponents {
    // The starting values are sentinels. While `sign` is -1 no exponent has been seen, and highest
    // - lowest would overflow, so the span must not be computed.
    int lowest = std::numeric_limits<int>::max();
    int highest = std::numeric_limits<int>::min();
    int sign = -1;
};

bool add_dyadic_samples(std::span<const std::uint8_t> bytes, DyadicExponents& d) noexcept {
    // Results add up in `d` over several calls, so the image and the F data put in later must
    // share one sign and one exponent range.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t b;
        std::memcpy(&b, bytes.data() + i, 4);
        if (b == 0) continue;
        const int biased = static_cast<int>((b >> 23) & 0xFF);
        // A power of two has no fraction bits. A field of 0 covers -0 and subnormals, and 255
        // covers infinities and NaN; all are refused.
        if ((b & 0x7FFFFFu) != 0 || biased == 0 || biased == 255) return false;
        const int sign = static_cast<int>(b >> 31);
        // With one sign no sum can cancel, so results stay near the size of their samples.
        if (d.sign >= 0 && sign != d.sign) return false;
        d.sign = sign;
        d.lowest = std::min(d.lowest, biased - 127);
        d.highest = std::max(d.highest, biased - 127);
    }
    return true;
}

// One axis's tables: the CPU's binary64 weights are exactly the fixed-point ones.
struct DyadicAxis {
    vr::FilterCoeffs fixed;
    bool matches = false;
};
DyadicAxis dyadic_axis(std::uint32_t to, std::uint32_t from, std::uint8_t filter) {
    DyadicAxis a{*gpu_resize_coefficients(to, from, filter)};
    // Only an exact match lets the integer reasoning on `fixed` speak for the CPU's double weights
    // as well.
    a.matches = same_weights(*gpu_resize_coefficients_f64(to, from, filter, 8), a.fixed);
    return a;
}

// Windows of one or two taps, each weight within [0, 1].
bool short_windows(const vr::FilterCoeffs& t) noexcept {
    if (!std::ranges::all_of(t.count, [](std::uint32_t c) { return c == 1 || c == 2; })) return false;
    // 0x400000 is 1.0 in units of 2^-22. All weights in the table are tested, so a filter with
    // negative lobes fails.
    return std::ranges::all_of(t.coeffs, [](std::int64_t w) { return w >= 0 && w <= 0x400000; });
}

// Power-of-two windows of 1 to 64 taps weighing 1/n each: log2 of the largest.
std::optional<int> box_window_bits(const vr::FilterCoeffs& t) noexcept {
    int bits = 0;
    for (std::size_t o = 0; o < t.count.size(); ++o) {
        const std::uint32_t n = t.count[o];
        // A count of 0 is refused on its own, before the power-of-two test.
        if (n == 0 || n > 64 || !std::has_single_bit(n)) return std::nullopt;
        for (std::uint32_t k = 0; k < n; ++k)
            if (t.coeffs[t.offset[o] + k] != 0x400000 / n) return std::nullopt;
        // Windows of one table may differ in size, and the largest sets the number of bits: 4 taps
        // give 2.
        bits = std::max(bits, std::countr_zero(n));
    }
    return bits;
}

}  // namespace

bool gpu_f_resize_dyadic_is_exact(std::span<const PipelineOp> ops, const DynamicImage& image,
                                  std::optional<std::string_view> mode) {
    // The samples are extracted only to check storage and size; the scan below reads the image's
    // bytes directly.
    if (!mode_is(mode, "F") || ops.empty() || !four_byte_samples<std::uint32_t>(image, MAX_PASS_OUTPUTS)) return false;
    DyadicExponents d;
    if (!add_dyadic_samples(image.as_bytes(), d)) return false;
    std::uint32_t w = image.width(), h = image.height();
    std::vector<const PipelineOp::Resize*> resizes;
    bool changes = false;
    for (const PipelineOp& op : ops) {
        if (const auto* data = f_put_data(op)) {
            // The put data replaces the samples, yet the exponents seen before are kept in `d`,
            // which can only make the test stricter.
            if (data->size() != 4 * std::uint64_t{w} * h || !add_dyadic_samples(*data, d)) return false;
            continue;
        }
        const auto* r = op.get_if<PipelineOp::Resize>();
        // Besides the usual limits, a resize that widens while it reduces the height is refused.
        if (!r || r->filter == vr::FILTER_NEAREST || r->filter > vr::FILTER_HAMMING || r->width == 0 ||
            r->height == 0 || std::uint64_t{r->width} * r->height > MAX_PASS_OUTPUTS || (r->width > w && r->height < h))
            return false;
        changes = changes || r->width != w || r->height != h;
        resizes.push_back(r);
        // The walk tracks the image's size, because each later operation is checked against what
        // the steps before it leave.
        w = r->width;
        h = r->height;
    }
    // Exponents from -80 keep every sum normal; a span of 16 keeps it within the bits below.
    const int span = d.sign < 0 ? 0 : d.highest - d.lowest;
    // A chain whose resizes all keep their size has nothing to prove and is left to other routes.
    if (!changes || (d.sign >= 0 && d.lowest < -80) || span > 16) return false;
    // The size goes back to the source's, since the second walk builds each resize's tables from
    // its own input size.
    w = image.width();
    h = image.height();
    if (resizes.size() == 1 && resizes[0]->filter != vr::FILTER_BOX) {
        const auto* r = resizes[0];
        for (const auto& [to, from] : {std::pair{r->width, w}, std::pair{r->height, h}}) {
            const DyadicAxis a = dyadic_axis(to, from, r->filter);
            if (!a.matches || !short_windows(a.fixed)) return false;
        }
        return true;
    }
    // Counts the bits a result may need below its leading one. A Box window of 2^b taps divides by
    // 2^b and adds b low bits. With a span of 10, a halving of both axes and then a quarter of the
    // width, the count is 10 + 1 + 1 + 2 = 14.
    int bits = span;
    for (const auto* r : resizes) {
        if (r->filter != vr::FILTER_BOX) return false;
        for (const auto& [to, from] : {std::pair{r->width, w}, std::pair{r->height, h}}) {
            const DyadicAxis a = dyadic_axis(to, from, r->filter);
            const std::optional<int> b = a.matches ? box_window_bits(a.fixed) : std::nullopt;
            if (!b) return false;
            bits += *b;
        }
        w = r->width;
        h = r->height;
    }
    // f32 has 23 fraction bits below its leading bit, so up to that count each average is held
    // exactly and no step rounds.
    return bits <= 23;
}

bool gpu_f_resize_f64_is_exact(std::span<const PipelineOp> ops, const DynamicImage& image,
                               std::optional<std::string_view> mode) {
    if (!mode_is(mode, "F") || ops.empty() || !four_byte_samples<std::uint32_t>(image, MAX_PASS_OUTPUTS)) return false;
    if (ops.size() == 1) return f_resize_passes_prove(ops, image, mode, gpu_f_resize_f64_pass_bits);
    // A chain: each filtered resize is proved on the samples the steps before it leave.
    DynamicImage current = image;
    bool proved = false;
    for (const PipelineOp& op : ops) {
        const auto* r = op.get_if<PipelineOp::Resize>();
        if (r && r->filter != vr::FILTER_NEAREST) {
            // Proved before the step is executed, because the proof needs the samples as the
            // resize finds them.
            if (!f_resize_passes_prove(std::span(&op, 1), current, mode, gpu_f_resize_f64_pass_bits)) {
                // A resize to the same size leaves its source, on both back ends.
                if (r->width != current.width() || r->height != current.height()) return false;
                // Nothing is executed and `proved` is not set: the image stays as it is, and a
                // step that changes nothing is no evidence.
                continue;
            }
            proved = true;
        } else if (!r && !f_chain_move(op, current.width(), current.height())) {
            return false;
        }
        // The CPU back end carries out the step, so the next proof starts from the very samples it
        // would meet.
        Result<DynamicImage> next = pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), current, mode);
        // A failed step, an empty result or one over 2^24 pixels ends the proof.
        if (!next || !four_byte_samples<std::uint32_t>(*next, MAX_PASS_OUTPUTS)) return false;
        current = *std::move(next);
    }
    // A chain of moves alone gives false, since no sum was shown to be exact.
    return proved;
}

bool gpu_f_resize_ordered_is_exact(std::span<const PipelineOp> ops, const DynamicImage& image,
                                   std::optional<std::string_view> mode) {
    // Takes the same path as the exact-sum proof, with the emulated accumulation in place of the
    // 128-bit sum.
    return f_resize_passes_prove(ops, image, mode, gpu_f_resize_f64_ordered_pass_bits);
}

bool gpu_f_resize_compact_box_is_exact(std::span<const PipelineOp> ops, const DynamicImage& image,
                                       std::optional<std::string_view> mode) {
    if (!mode_is(mode, "F") || ops.size() != 1) return false;
    const auto* r = ops[0].get_if<PipelineOp::Resize>();
    if (!r || r->filter != vr::FILTER_BOX || r->width == 0 || r->height == 0) return false;
    auto src = four_byte_samples<std::uint32_t>(image, MAX_PASS_OUTPUTS);
    if (!src || f_resize_bypasses_passes(image, r->width, r->height)) return false;
    const auto [w, h] = image.dimensions();
    const std::uint32_t W = r->width, H = r->height;
    // At most one axis may go through the compact proof. If both qualify, neither branch below
    // applies and the answer is false.
    const bool cx = compact_box_reduction(w, W), cy = compact_box_reduction(h, H);
    if (cx && !cy) {
        // A vertical pass would follow on samples that may have become infinite or NaN, so
        // specials are refused whenever the height changes too.
        if (H != h && std::any_of(src->begin(), src->end(), is_special)) return false;
        auto across = gpu_f_resize_compact_box_pass_bits(as_floats(*src), w, h, w, W, ResizeAxis::Horizontal);
        if (!across) return false;
        if (H == h) return true;
        const auto t = vr::precompute_coeffs_f64(H, h, vr::kernel_box, 0.5);
        const auto words = resize_coeff_word_count_f64(*t);
        constexpr std::uint32_t MAX_WINDOW = COMPACT_BOX_FACTOR - 1;
        constexpr std::uint64_t MAX_TABLE_BYTES = std::uint64_t{1} << 27;
        // The table's bytes are rounded up to whole blocks of 256 and held to 128 MiB: 1,000 words
        // are 4,000 bytes and count as 4,096. Windows must also be shorter than the compact
        // factor.
        if (!words || (std::max<std::uint64_t>(*words * 4, 1) + 255) / 256 * 256 > MAX_TABLE_BYTES ||
            std::any_of(t->count.begin(), t->count.end(), [](std::uint32_t c) { return c > MAX_WINDOW; }))
            return false;
        return gpu_f_resize_f64_ordered_pass_bits(as_floats(*across), W, h, *t, ResizeAxis::Vertical).has_value();
    }
    // Vertical reduction is covered only with the width kept, so its source is the original image
    // and no other pass comes before it.
    if (W == w && cy)
        return gpu_f_resize_compact_box_pass_bits(as_floats(*src), w, h, h, H, ResizeAxis::Vertical).has_value();
    return false;
}

bool gpu_i_resize_f64_is_exact(std::span<const PipelineOp> ops, const DynamicImage& image,
                               std::optional<std::string_view> mode) {
    const auto* r = single_filtered_resize(ops);
    if (!mode_is(mode, "I") || !r) return false;
    const auto src = four_byte_samples<std::int32_t>(image, MAX_CONSTANT_PIXELS);
    if (!src) return false;
    const auto [w, h] = image.dimensions();
    const auto f = pool_cpu::ops::geometry::wide_resize_filter(r->filter);
    const auto tx = vr::precompute_coeffs_f64(r->width, w, f.kernel, f.support);
    // Both passes are called even for an axis that keeps its size, where the pass hands its
    // samples back unchanged; hence no test like the one in the F proof.
    const auto across = gpu_i_resize_f64_pass_bits(*src, w, h, *tx, ResizeAxis::Horizontal);
    if (!across) return false;
    const auto ty = vr::precompute_coeffs_f64(r->height, h, f.kernel, f.support);
    return gpu_i_resize_f64_pass_bits(*across, r->width, h, *ty, ResizeAxis::Vertical).has_value();
}

bool gpu_luma16_resize_f64_is_exact(std::span<const PipelineOp> ops, const DynamicImage& image,
                                    std::optional<std::string_view> mode) {
    if (mode && *mode != "I;16" && *mode != "I;16L" && *mode != "I;16B" && *mode != "I;16N") return false;
    const auto* r = single_filtered_resize(ops);
    const auto* buf = image.as<raster::buffer::Luma16Buffer>();
    const auto [w, h] = image.dimensions();
    if (!r || !buf || w == 0 || h == 0) return false;
    // One byte order is settled from the mode and used for both passes.
    const bool big_endian = vr::luma16_resample_big_endian(mode);
    const auto f = vr::filter_from_resample(r->filter);
    const auto tx = vr::precompute_coeffs_f64(r->width, w, f.kernel, f.support);
    // The vertical proof runs on this output, so the rounding to 16 bits between the passes is
    // part of what is proved.
    const auto across = gpu_luma16_f64_pass(buf->samples(), w, h, *tx, ResizeAxis::Horizontal, big_endian);
    if (!across) return false;
    const auto ty = vr::precompute_coeffs_f64(r->height, h, f.kernel, f.support);
    return gpu_luma16_f64_pass(*across, r->width, h, *ty, ResizeAxis::Vertical, big_endian).has_value();
}

namespace {

// Samples the halving shader sums exactly: finite, not -0, zero or at least 2^-20
// in magnitude, the non-zero ones of one sign.
bool halving_samples(std::span<const std::uint8_t> bytes) noexcept {
    int sign = -1;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t b;
        std::memcpy(&b, bytes.data() + i, 4);
        if (b == 0) continue;
        // With the sign bit masked off, f32 bit patterns order like their values, so one integer
        // comparison finds the small ones. 0x35800000 has the exponent field 107, which is 2^-20;
        // subnormals fall below it as well.
        if (is_special(b) || b == 0x80000000u || (b & 0x7FFFFFFFu) < 0x35800000u) return false;
        const int s = static_cast<int>(b >> 31);
        // With mixed signs a sum could cancel and leave a result far smaller than its samples.
        if (sign >= 0 && s != sign) return false;
        sign = s;
    }
    return true;
}

// An odd size never halves: 7 to 3 is refused, while 8 to 4 is accepted.
bool halves(std::uint32_t from, std::uint32_t to) noexcept { return from % 2 == 0 && to == from / 2; }

// Samples the unit-box copy may take: no infinity or NaN. A Box enlargement's window
// can reach a second sample under weight 0 (where a centre falls just short of a
// sample's edge), which the copy never reads and the CPU adds: 0 x infinity, or a
// NaN there, makes its sum NaN.
bool finite_samples(std::span<const std::uint8_t> bytes) noexcept {
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t b;
        std::memcpy(&b, bytes.data() + i, 4);
        if (is_special(b)) return false;
    }
    return true;
}

}  // namespace

namespace {

// F data, then one Pad with its fill given whose contained resize the exact sums
// prove: the list with the Pad replaced by that resize.
bool f_trailing_pad_is_exact(std::span<const PipelineOp> ops, const DynamicImage& image,
                             std::optional<std::string_view> mode) {
    // `ops` must not be empty; gpu_float_flags returns before calling this when it is.
    const auto* pad = ops.back().get_if<PipelineOp::Pad>();
    if (!pad || !pad->color || pad->filter == vr::FILTER_NEAREST) return false;
    // Only the kind and mode of the data are tested here. Its size is checked in the chain proof
    // that runs on the rewritten list.
    if (!std::all_of(ops.begin(), ops.end() - 1, [](const PipelineOp& op) { return f_put_data(op) != nullptr; })) {
        return false;
    }
    const auto [w, h] = image.dimensions();
    const auto g = gpu_pad_geometry(ops.back(), w, h);
    const std::uint64_t padded = std::uint64_t{pad->width} * pad->height;
    // A contained size equal to the source's means there is no resize to prove, and one equal to
    // the target's means there is no padding; neither case belongs to this route.
    if (!g || (g->contain_width == w && g->contain_height == h) || padded > MAX_PASS_OUTPUTS ||
        (g->contain_width == pad->width && g->contain_height == pad->height)) {
        return false;
    }
    std::vector<PipelineOp> resized(ops.begin(), ops.end());
    // The fill does not come from any weighted sum, so proving the contained resize is enough for
    // the samples the Pad computes.
    resized.back() = PipelineOp::Resize{pad->filter, g->contain_width, g->contain_height};
    return gpu_f_resize_f64_is_exact(resized, image, mode);
}

}  // namespace

FloatFlags gpu_float_flags(std::span<const PipelineOp> ops, const DynamicImage& image,
                           std::optional<std::string_view> mode) {
    FloatFlags flags;
    flags.float_integer_exact =
        gpu_f_resize_integer_is_exact(ops, image, mode) || gpu_f_resize_dyadic_is_exact(ops, image, mode);
    flags.wide_resize_f64_exact = gpu_f_resize_f64_is_exact(ops, image, mode) ||
                                  gpu_luma16_resize_f64_is_exact(ops, image, mode) ||
                                  gpu_i_resize_f64_is_exact(ops, image, mode);
    const auto [w, h] = image.dimensions();
    const std::uint64_t pixels = std::uint64_t{w} * h;
    const bool f_storage = mode_is(mode, "F") && image.variant() == DynamicVariant::ImageRgba8 &&
                           image.as_bytes().size() == pixels * 4;
    // From here on the routes are for F only; other modes leave with what has been set so far.
    if (!f_storage || ops.empty()) return flags;

    const auto all_filtered_resizes = std::all_of(ops.begin(), ops.end(), [](const PipelineOp& op) {
        const auto* r = op.get_if<PipelineOp::Resize>();
        return r && r->filter != vr::FILTER_NEAREST;
    });
    const auto* pad = ops.back().get_if<PipelineOp::Pad>();
    const bool filled_pad = pad && pad->color;
    // The constant is reported only where filtered resizes make up the whole list, or for a single
    // Pad with its fill given.
    if (all_filtered_resizes || (ops.size() == 1 && filled_pad)) {
        flags.float_constant_bits = gpu_f_source_constant_bits(image);
    }
    // The short circuit spares a second costly proof when the route is already shown.
    flags.wide_resize_f64_exact = flags.wide_resize_f64_exact || f_trailing_pad_is_exact(ops, image, mode);

    if (pixels != 0) {
        // rw and rh follow the image's size through the list, and each operation is judged against
        // them, not against the source.
        std::uint32_t rw = w, rh = h;
        bool upscale = finite_samples(image.as_bytes());
        std::size_t resizes = 0;
        bool identity = true, halving = halving_samples(image.as_bytes());
        for (const PipelineOp& op : ops) {
            if (const auto* data = f_put_data(op)) {
                const bool fits = data->size() == std::uint64_t{rw} * rh * 4;
                upscale = upscale && fits && finite_samples(*data);
                // Identity compares with the source's pixel count, because on that route the size
                // must never change.
                identity = identity && data->size() == pixels * 4;
                halving = halving && fits && halving_samples(*data);
                continue;
            }
            const auto* r = op.get_if<PipelineOp::Resize>();
            if (!r) {
                // An operation that is neither F data nor a Resize rules out all three routes, so
                // the loop can stop.
                upscale = identity = halving = false;
                break;
            }
            ++resizes;
            // A kept size counts as an enlargement here, and several Box enlargements in a row
            // qualify.
            upscale = upscale && r->filter == vr::FILTER_BOX && r->width >= rw && r->height >= rh;
            identity = identity && r->width == w && r->height == h;
            // At least one axis must halve while the other halves or stays: from 8 x 6 this takes
            // 4 x 6, 4 x 3 and 8 x 3, but not 8 x 6 itself.
            const bool halved = (halves(rw, r->width) && (r->height == rh || halves(rh, r->height))) ||
                                (r->width == rw && halves(rh, r->height));
            halving = halving && r->filter == vr::FILTER_BOX && halved;
            rw = r->width;
            rh = r->height;
        }
        flags.float_box_upscale_copy = upscale;
        // Identity and halving want exactly one resize; a list of F data alone would otherwise
        // pass as identity.
        flags.float_same_size_identity = identity && resizes == 1;
        flags.float_box_halving = halving && resizes == 1;
    }
    // The emulated route comes last, tried only when no other flag is set, since its proof works
    // through each output tap by tap. The compact Box proof goes first because it can refuse
    // unsuitable lists cheaply and needs no table for the axis it reduces.
    flags.float_resize_ordered_bounded =
        !flags.wide_resize_f64_exact && !flags.float_integer_exact && !flags.float_box_halving &&
        !flags.float_box_upscale_copy && !flags.float_same_size_identity && !flags.float_constant_bits &&
        (gpu_f_resize_compact_box_is_exact(ops, image, mode) || gpu_f_resize_ordered_is_exact(ops, image, mode));
    return flags;
}

}  // namespace zarvel::compute::pool_gpu
