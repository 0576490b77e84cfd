// Resize coefficient tables and their shader words.

#include "compute/pool_gpu/words/coeffs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

namespace vr = ops::vek_resize;

// Rounding term included in the worst-case accumulator bound of resize_coeff_word_count.
constexpr std::int64_t ROUNDING = std::int64_t{1} << 21;
// One past the largest signed 32-bit value: a weight or sum must stay below it, and a weight may
// go down to its negative.
constexpr std::int64_t I32_LIMIT = std::int64_t{1} << 31;

error::VekError value(const char* m) { return error::value_error(m); }

// The kernel of a boxed or fit resize: codes 1 to 5 as the resampler reads
// them, any other code Hamming.
vr::FilterSpec boxed_filter(std::uint8_t filter) noexcept {
    if (filter >= vr::FILTER_BILINEAR && filter <= vr::FILTER_HAMMING) return vr::filter_from_resample(filter);
    return {1.0, vr::kernel_hamming};
}

// Discards the precision a 32-bit float cannot hold, so 16,777,217 becomes 16,777,216. Boxed
// resizes pass their edges through this before building a table.
double through_f32(double v) noexcept { return static_cast<double>(static_cast<float>(v)); }

CoeffTable axis_table(std::uint32_t out, std::uint32_t in, std::uint8_t filter, double start, double end) {
    // Nearest has no kernel to integrate and gets a one-tap table; the remaining codes go through
    // the general boxed computation with the kernel chosen by boxed_filter.
    if (filter == vr::FILTER_NEAREST) {
        return std::make_shared<const vr::FilterCoeffs>(gpu_fit_nearest_coefficients(out, in, start, end));
    }
    const vr::FilterSpec spec = boxed_filter(filter);
    return std::make_shared<const vr::FilterCoeffs>(
        vr::precompute_coeffs_boxed(out, in, spec.kernel, start, end, spec.support));
}

// Builds one full-weight tap per output by stepping centre along the source. Callers must exclude
// in_size 0, because in_size - 1 would wrap. With 4 inputs, 2 outputs, scale 2 and first centre 1,
// the picked positions are 1 and 3.
vr::FilterCoeffs nearest_table(std::uint32_t n, std::uint32_t in_size, double scale, double centre, bool floor_clamp) {
    vr::FilterCoeffs t;
    t.xmin.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t x = 0;
        if (floor_clamp) {
            const double f = std::floor(centre);
            // The comparison is negated so that a NaN centre also selects 0 and never reaches the
            // integer cast. The upper end stops at the last source pixel.
            x = !(f > 0.0) ? 0 : f >= in_size - 1.0 ? in_size - 1 : static_cast<std::uint32_t>(f);
        } else {
            // Centres at or past the end select the last pixel and negative ones the first; in
            // between, the cast drops the fraction.
            x = centre < in_size ? static_cast<std::uint32_t>(std::max(0.0, centre)) : in_size - 1;
        }
        t.xmin.push_back(x);
        t.count.push_back(1);
        t.offset.push_back(i);
        t.coeffs.push_back(vr::COEFF_ONE);
        // The position is a running sum, so rounding error builds up over the outputs. Replacing
        // it with a product could move a centre that lies near a pixel boundary to the
        // neighbouring pixel.
        centre += scale;
    }
    return t;
}

}  // namespace

// Nearest tables are built here, and the other filters use the shared precomputation. The divided
// flag keeps the table's shape but recomputes each source position on its own.
CoeffTable gpu_resize_coefficients(std::uint32_t out_size, std::uint32_t in_size, std::uint8_t filter, bool divided) {
    if (filter != vr::FILTER_NEAREST) return vr::precompute_coeffs(out_size, in_size, filter);
    // An empty table is returned before the division by out_size and before nearest_table, which
    // needs at least one source pixel.
    if (out_size == 0 || in_size == 0) return std::make_shared<const vr::FilterCoeffs>();
    const double scale = static_cast<double>(in_size) / out_size;
    vr::FilterCoeffs t = nearest_table(out_size, in_size, scale, scale * 0.5, false);
    if (divided) {
        for (std::uint32_t i = 0; i < out_size; ++i) {
            // Each index is divided out directly, so no error carries over. For 10 inputs and 3
            // outputs, i = 1 gives 1.5 x 10 / 3 = 5 exactly, a boundary where a running sum of
            // rounded steps may fall on either side.
            const double q = std::floor((i + 0.5) * static_cast<double>(in_size) / static_cast<double>(out_size));
            t.xmin[i] = static_cast<std::uint32_t>(std::clamp(q, 0.0, in_size - 1.0));
        }
    }
    return std::make_shared<const vr::FilterCoeffs>(std::move(t));
}

vr::FilterCoeffs gpu_fit_nearest_coefficients(std::uint32_t n, std::uint32_t in_size, double start, double end) {
    if (n == 0 || in_size == 0) return {};
    const float s = static_cast<float>(start);
    const float e = static_cast<float>(end);
    // The width is subtracted in 32-bit floats and only then widened, so the order of these
    // conversions affects which pixel is picked. From 10 to 20 with n = 5 the scale is 2, the
    // first centre 11, and the table reads 11, 13, 15, 17, 19.
    const double scale = static_cast<double>(e - s) / n;
    return nearest_table(n, in_size, scale, scale * 0.5 + s, true);
}

std::pair<CoeffTable, CoeffTable> gpu_resize_boxed_coefficients(std::uint32_t in_w, std::uint32_t in_h,
                                                                std::uint32_t out_w, std::uint32_t out_h,
                                                                const std::array<double, 4>& box, std::uint8_t filter) {
    // The box is ordered left, top, right, bottom. The horizontal table takes entries 0 and 2, the
    // vertical one entries 1 and 3.
    const double left = through_f32(box[0]), top = through_f32(box[1]);
    const double right = through_f32(box[2]), bottom = through_f32(box[3]);
    return {axis_table(out_w, in_w, filter, left, right), axis_table(out_h, in_h, filter, top, bottom)};
}

// Finds the source rectangle with the target's aspect ratio and builds one table per axis for it.
// For 400 x 300 into 100 x 100 without bleed, the crop is 300 x 300; an x centring of 0.5 starts
// it at 50 and ends it at 350.
std::optional<std::pair<CoeffTable, CoeffTable>> gpu_fit_coefficients(std::uint32_t in_w, std::uint32_t in_h,
                                                                      std::uint32_t out_w, std::uint32_t out_h,
                                                                      std::uint8_t filter, double bleed,
                                                                      double centering_x, double centering_y) {
    if (in_w == 0 || in_h == 0 || out_w == 0 || out_h == 0) return std::nullopt;
    // Bleed is cut from both sides, so one half would leave nothing. Values outside the range, NaN
    // included, count as no bleed.
    const double b = bleed >= 0.0 && bleed < 0.5 ? bleed : 0.0;
    const double bleed_x = b * in_w, live_w = in_w - 2.0 * bleed_x;
    const double bleed_y = b * in_h, live_h = in_h - 2.0 * bleed_y;
    const double live = live_w / live_h, target = static_cast<double>(out_w) / out_h;
    double crop_w = live_w, crop_h = live_h;
    // Ratios closer than 1e-10 count as equal, which keeps rounding noise from trimming a sliver
    // off an image that already fits.
    if (!(std::fabs(live - target) < 1e-10)) {
        // A source wider than the target loses width and keeps its full live height; a narrower
        // one loses height instead.
        if (live >= target) {
            crop_w = target * live_h;
        } else {
            crop_h = live_w / target;
        }
    }
    const double left = bleed_x + pool_cpu::ops::imageops::fit_centring(centering_x) * (live_w - crop_w);
    const double top = bleed_y + pool_cpu::ops::imageops::fit_centring(centering_y) * (live_h - crop_h);
    for (double v : {left, top, crop_w, crop_h}) {
        // Checked in both precisions, because a finite double can turn infinite when the nearest
        // table narrows it to a float.
        if (!std::isfinite(v) || !std::isfinite(static_cast<float>(v))) return std::nullopt;
    }
    return std::pair{axis_table(out_w, in_w, filter, left, left + crop_w),
                     axis_table(out_h, in_h, filter, top, top + crop_h)};
}

// Validates a fixed-point table and returns its encoded length. encode_resize_coeffs depends on a
// successful result here for its bounds and its narrowing casts.
Result<std::uint32_t> resize_coeff_word_count(const vr::FilterCoeffs& t) {
    const std::size_t n = t.xmin.size();
    if (t.count.size() != n || t.offset.size() != n) {
        return std::unexpected(error::internal_error("GPU resize coefficient table shape is invalid"));
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Added in 64 bits so that a large offset plus count cannot wrap and look valid. The
        // accumulator loop below indexes coeffs on the strength of this check.
        if (std::uint64_t{t.offset[i]} + t.count[i] > t.coeffs.size()) {
            return std::unexpected(error::internal_error("GPU resize coefficient table shape is invalid"));
        }
    }
    // xmin, count and offset are u32 already: the metadata limit holds by type.
    for (const std::int64_t w : t.coeffs) {
        if (w < -I32_LIMIT || w >= I32_LIMIT) return std::unexpected(value("GPU resize coefficient exceeds signed shader limits"));
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Each weight fits 32 bits (checked above), so neither the magnitude nor a
        // sum of fewer than 2^32 of them overflows 64 bits.
        std::int64_t sum = 0;
        for (std::uint32_t k = 0; k < t.count[i]; ++k) {
            const std::int64_t w = t.coeffs[t.offset[i] + k];
            sum += w < 0 ? -w : w;
        }
        // Magnitudes are summed because partial sums may swing either way before negative weights
        // cancel. With samples up to 255, a sum of 8,413,280 passes with 2,147,483,552 and
        // 8,413,281 fails. Testing sum alone first keeps the product small.
        if (sum >= I32_LIMIT || 255 * sum + ROUNDING >= I32_LIMIT) {
            return std::unexpected(value("GPU resize accumulator exceeds signed shader limits"));
        }
    }
    // Three words per output and one per weight: a nearest table for 3 outputs takes 9 + 3 = 12
    // words.
    const std::uint64_t words = t.coeffs.size() + 3 * std::uint64_t{n};
    if (words > UINT32_MAX) return std::unexpected(value("GPU resize coefficient arena size overflow"));
    return static_cast<std::uint32_t>(words);
}

Result<std::vector<std::uint32_t>> encode_resize_coeffs(const vr::FilterCoeffs& t) {
    const std::uint32_t words = ZV_TRY(resize_coeff_word_count(t));
    std::vector<std::uint32_t> out;
    out.reserve(words);
    // All triples of start, count and offset come before the weights. The offset is relative to
    // the first weight, not to the start of the encoded words.
    for (std::size_t i = 0; i < t.xmin.size(); ++i) out.insert(out.end(), {t.xmin[i], t.count[i], t.offset[i]});
    for (const std::int64_t w : t.coeffs) out.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(w)));
    return out;
}

// Splits a double into low and high significand words, an exponent and a sign, so that its
// magnitude is significand x 2^exponent. For 1.0 the significand is 2^52 and the exponent 1023 -
// 1075 = -52. Setting the implied leading bit is right only for normal values, so callers must
// reject others; either zero encodes as four zeros.
std::array<std::uint32_t, 4> encode_f64_weight(double w) noexcept {
    if (w == 0.0) return {0, 0, 0, 0};
    const auto bits = std::bit_cast<std::uint64_t>(w);
    const auto biased = static_cast<std::int32_t>((bits >> 52) & 0x7FF);
    const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    return {static_cast<std::uint32_t>(significand), static_cast<std::uint32_t>(significand >> 32),
            static_cast<std::uint32_t>(biased - 1075), w < 0.0 ? 1u : 0u};
}

Result<std::uint64_t> resize_coeff_word_count_f64(const vr::FilterCoeffsF64& t) {
    const std::size_t n = t.xmin.size();
    bool shape = t.count.size() == n && t.offset.size() == n;
    // The loop stops at the first bad range, and its condition keeps it from indexing count or
    // offset when their lengths differ from xmin.
    for (std::size_t i = 0; shape && i < n; ++i) shape = std::uint64_t{t.offset[i]} + t.count[i] <= t.taps.size();
    if (!shape) return std::unexpected(error::internal_error("GPU f64 resize coefficient table shape is invalid"));
    // xmin is u32 already: below 2^32 by type.
    std::uint64_t taps = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (const double w : t.weights(i)) {
            // Zero is allowed since it has its own encoding. Subnormals, infinities and NaN are
            // refused because encode_f64_weight cannot represent them.
            if (w != 0.0 && !std::isnormal(w)) {
                return std::unexpected(value("GPU resize f64 coefficient is not a finite normal value"));
            }
        }
        // Counts the taps of each output rather than the size of the taps array, because the
        // encoder writes every output's weights separately even if their ranges overlap.
        taps += t.count[i];  // fewer than 2^32 x 2^32: no overflow
    }
    std::uint64_t words = 0;
    if (__builtin_mul_overflow(taps, 4, &words) || __builtin_add_overflow(words, 3 * std::uint64_t{n}, &words)) {
        return std::unexpected(value("GPU resize coefficient arena size overflow"));
    }
    return words;
}

Result<std::vector<std::uint32_t>> encode_resize_coeffs_f64(const vr::FilterCoeffsF64& t) {
    const std::uint64_t words = ZV_TRY(resize_coeff_word_count_f64(t));
    std::vector<std::uint32_t> out;
    out.reserve(words);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < t.xmin.size(); ++i) {
        if (offset > UINT32_MAX) return std::unexpected(value("GPU resize coefficient offset exceeds shader limits"));
        // Offsets are rebuilt instead of copied: they count 32-bit words in the new weight
        // section, four per weight. Counts of 2 and 3 give offsets 0 and 8.
        out.insert(out.end(), {t.xmin[i], t.count[i], static_cast<std::uint32_t>(offset)});
        offset += 4 * std::uint64_t{t.count[i]};
    }
    // A second pass, so that the weights follow the last triple, in the same output order the
    // offsets were computed in.
    for (std::size_t i = 0; i < t.xmin.size(); ++i) {
        for (const double w : t.weights(i)) {
            const auto g = encode_f64_weight(w);
            out.insert(out.end(), g.begin(), g.end());
        }
    }
    return out;
}

// Mode code 5 takes the filter from filter_from_resample and every other code takes it from
// wide_resize_filter, so a caller must pass the code that matches the shader it feeds.
CoeffTableF64 gpu_resize_coefficients_f64(std::uint32_t out_size, std::uint32_t in_size, std::uint8_t filter,
                                          std::uint32_t mode_code) {
    const vr::FilterSpec f = mode_code == 5 ? vr::filter_from_resample(filter)
                                            : pool_cpu::ops::geometry::wide_resize_filter(filter);
    return vr::precompute_coeffs_f64(out_size, in_size, f.kernel, f.support);
}

// Encodes a whole-number Box reduction with a single shared weight instead of k equal ones per
// output. For 12 inputs and 3 outputs, k = 4: the triples are (0, 4, 0), (4, 4, 0) and (8, 4, 0),
// followed by one encoded 0.25, 13 words in all. A reader must apply that weight to all k taps.
Result<std::vector<std::uint32_t>> encode_resize_compact_box_axis(std::uint32_t in_size, std::uint32_t out_size) {
    if (!compact_box_reduction(in_size, out_size)) {
        return std::unexpected(error::internal_error("GPU compact Box coefficient geometry is invalid"));
    }
    const std::uint32_t k = in_size / out_size;
    const double w = 1.0 / k;
    if (!std::isnormal(w)) return std::unexpected(value("GPU compact Box coefficient is not a finite normal value"));
    std::vector<std::uint32_t> out;
    out.reserve(3 * std::size_t{out_size} + 4);
    for (std::uint32_t i = 0; i < out_size; ++i) {
        // i x k < in_size < 2^32: the start always fits.
        out.insert(out.end(), {i * k, k, 0});
    }
    const auto g = encode_f64_weight(w);
    out.insert(out.end(), g.begin(), g.end());
    return out;
}

// Takes the encoded axes as results so that an encoding failure on either one is returned before
// the arena is touched; an x error wins over a y error.
Result<CoeffRanges> append_resize_coeff_word_ranges(std::vector<std::uint32_t>& arena, std::uint64_t base_word,
                                                    Result<std::vector<std::uint32_t>> x,
                                                    Result<std::vector<std::uint32_t>> y, std::uint64_t alignment) {
    if (!x) return std::unexpected(std::move(x).error());
    if (!y) return std::unexpected(std::move(y).error());
    ByteRange rx = ZV_TRY(append_arena_slice(arena, *x, alignment));
    ByteRange ry = ZV_TRY(append_arena_slice(arena, *y, alignment));
    // Ranges are in bytes and base_word in words, hence the factor 4: a base of 64 words shifts
    // both starts by 256 bytes. Alignment is applied without knowledge of base_word, so the base
    // must itself be aligned for the final offsets to be.
    rx.first += 4 * base_word;
    ry.first += 4 * base_word;
    return CoeffRanges{rx, ry};
}

Result<CoeffRanges> append_resize_coeff_ranges(std::vector<std::uint32_t>& arena, std::uint64_t base_word,
                                               const vr::FilterCoeffs& x, const vr::FilterCoeffs& y,
                                               std::uint64_t alignment) {
    return append_resize_coeff_word_ranges(arena, base_word, encode_resize_coeffs(x), encode_resize_coeffs(y),
                                           alignment);
}

Result<CoeffRanges> append_resize_f64_coeff_ranges(std::vector<std::uint32_t>& arena, std::uint64_t base_word,
                                                   const vr::FilterCoeffsF64& x, const vr::FilterCoeffsF64& y,
                                                   std::uint64_t alignment) {
    return append_resize_coeff_word_ranges(arena, base_word, encode_resize_coeffs_f64(x), encode_resize_coeffs_f64(y),
                                           alignment);
}

bool gpu_resize_window_fits_loops(std::uint64_t taps, std::uint32_t iterations_per_tap) noexcept {
    // A few iterations outside the tap loops, measured below 32.
    constexpr std::uint64_t OVERHEAD = 64;
    // A tap count over the limit is refused by the first comparison, before the product is formed.
    return taps <= GPU_LOOP_ITERATIONS_MAX && taps * iterations_per_tap + OVERHEAD <= GPU_LOOP_ITERATIONS_MAX;
}

std::uint32_t resize_max_window(std::span<const std::uint32_t> counts) noexcept {
    // An empty span has no largest element to dereference, so it reports a window of 0.
    return counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
}

// Builds both tables just to test them: their weights must encode within the shader limits, and
// the wider of the two windows must fit the loop budget with one iteration per channel and tap.
bool gpu_resize_coefficients_are_safe(std::uint8_t filter, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                                      std::uint32_t out_h, std::uint32_t channels) {
    if (out_w == 0 || out_h == 0) return false;
    const CoeffTable x = gpu_resize_coefficients(out_w, in_w, filter), y = gpu_resize_coefficients(out_h, in_h, filter);
    return resize_coeff_word_count(*x).has_value() && resize_coeff_word_count(*y).has_value() &&
           gpu_resize_window_fits_loops(std::max(resize_max_window(x->count), resize_max_window(y->count)), channels);
}

// Answers true when an axis cannot be handled as one table: a window above 16,384 taps, a table
// that fails validation, or an encoding above 128 MiB once rounded up to 256 bytes.
bool gpu_f_resize_coefficients_need_tiles(const vr::FilterCoeffsF64& t) {
    for (const std::uint32_t c : t.count) {
        if (c > 16'384) return true;
    }
    const auto words = resize_coeff_word_count_f64(t);
    if (!words) return true;
    const std::uint64_t bytes = std::max<std::uint64_t>(4 * *words, 1);
    return (bytes + 255) / 256 * 256 > 134'217'728;
}

bool gpu_f_resize_needs_tiles(const pipeline::PipelineOp::Resize& op, std::uint32_t w, std::uint32_t h) {
    constexpr std::uint32_t F_MODE_CODE = 8;
    if (op.filter == vr::FILTER_NEAREST) return false;
    // Nearest and compact Box return early, so no f64 table is computed for them. One axis with a
    // compact reduction is enough.
    if (op.filter == vr::FILTER_BOX && (compact_box_reduction(w, op.width) || compact_box_reduction(h, op.height))) {
        return false;
    }
    // The vertical table is built only when the horizontal one does not already call for tiles.
    return gpu_f_resize_coefficients_need_tiles(*gpu_resize_coefficients_f64(op.width, w, op.filter, F_MODE_CODE)) ||
           gpu_f_resize_coefficients_need_tiles(*gpu_resize_coefficients_f64(op.height, h, op.filter, F_MODE_CODE));
}

}  // namespace zarvel::compute::pool_gpu
