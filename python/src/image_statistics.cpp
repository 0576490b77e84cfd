// Image methods that measure pixels: statistics, histograms, entropy, extrema, bounding boxes
// and colour counts.

#include "image_pixels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "binding/extract.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "image/stats.hpp"
#include "ops/analysis.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::PyRef;
using raster::dynamic::DynamicVariant;

namespace {

// The mask image of a converted mask argument; false when it named a foreign type.
bool mask_from_input(const MaskInput& in, std::optional<image::Image>& out, std::optional<error::VekError>& err) {
    // Neither alternative matching also returns true with `out` left empty, and the callers take
    // that as "no mask".
    if (const auto* im = std::get_if<image::Image>(&in)) out = *im;
    if (const auto* t = std::get_if<ForeignTypeName>(&in)) {
        // The error goes out through `err` instead of being raised here, because callers run this
        // with the GIL released and turn it into a Python exception afterwards.
        err = no_load_error(t->name);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// stat

// One band's figures from 256 counts. Unlike the figures of a given histogram, an
// empty band here has median 0.
image::BandStats band_from_counts(std::span<const std::uint64_t> h, bool clamp_var) {
    std::uint64_t n = 0;
    for (const std::uint64_t c : h) n += c;
    // The order of the fields is count, sum, sum of squares, mean, median, rms, variance, standard
    // deviation, lowest, highest. Returning here keeps the divisions by `nd` below from dividing
    // by zero, and leaves the extremes crossed at 255 and 0.
    if (n == 0) return {0, 0, 0, 0, 0, 0, 0, 0, 255, 0};
    const double nd = static_cast<double>(n);
    double sum = 0.0;
    double sum2 = 0.0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const double x = static_cast<double>(i);
        sum += x * static_cast<double>(h[i]);
        sum2 += (x * x) * static_cast<double>(h[i]);
    }
    // Population variance from the two running sums. One pixel of 10 and one of 20 give sum 30 and
    // sum2 500, so (500 - 900 / 2) / 2 = 25 and a deviation of 5.
    double var = (sum2 - sum * sum / nd) / nd;
    // Rounding in the subtraction can leave a value just below zero, and its square root would be
    // NaN.
    if (clamp_var && var < 0.0) var = 0.0;
    // The median is the first bin whose running count exceeds half, so an even split picks the
    // upper value. With one 10 and one 20, `half` is 1: the count at 10 is 1, which is not enough,
    // and the median becomes 20.
    const std::uint64_t half = n / 2;
    std::uint64_t running = 0;
    double median = 0.0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        running += h[i];
        if (running > half) {
            median = static_cast<double>(i);
            break;
        }
    }
    // Both start at the opposite end of the range, so the first non-zero bin replaces both. There
    // is one, since `n` is not zero here.
    double lo = 255.0;
    double hi = 0.0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        if (h[i] != 0) {
            lo = std::min(lo, static_cast<double>(i));
            hi = std::max(hi, static_cast<double>(i));
        }
    }
    return {nd, sum, sum2, sum / nd, median, std::sqrt(sum2 / nd), var, std::sqrt(var), lo, hi};
}

// "I" and "F" images, binned straight from their storage between their extremes.
Result<image::StatResult> scalar_stat(const image::Image& im, bool is_float) {
    // Scales the samples to bins 0 to 255 in two passes, first for the extremes and then for the
    // counts. The figures returned therefore describe bin numbers, not the original sample values.
    const image::SharedDynamic px = ZV_TRY(im.materialized_shared());
    const auto bytes = px->as_bytes();
    const std::size_t n = bytes.size() / 4;
    if (n == 0) return std::unexpected(error::value_error("min/max not given"));
    // Samples are four little-endian bytes. A double holds every int32 and every float exactly, so
    // the comparisons below lose nothing.
    const auto value = [&](std::size_t i) -> double {
        const std::uint32_t bits = le32(bytes, 4 * i);
        return is_float ? static_cast<double>(std::bit_cast<float>(bits)) : static_cast<double>(static_cast<std::int32_t>(bits));
    };
    double lo = value(0);
    double hi = lo;
    for (std::size_t i = 1; i < n; ++i) {
        const double v = value(i);
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    std::array<image::BandStats, 1> band{};
    // A flat image would make the scale divide by zero, so it returns a band with count 0.
    // Distinct "I" samples differ by at least 1, so only "F" images can get here with unequal
    // extremes. The median is 255 here, unlike the 0 that band_from_counts gives an empty band.
    if (std::fabs(hi - lo) < 0x1p-52) {
        band[0] = {0, 0, 0, 0, 255, 0, 0, 0, 255, 0};
        return image::StatResult::from_bands(band);
    }
    std::array<std::uint64_t, 256> h{};
    if (is_float) {
        // "F" binning stays in single precision throughout. Doing it in double could move samples
        // that lie near a bin edge into the neighbouring bin.
        const float flo = static_cast<float>(lo);
        const float scale = 255.0f / (static_cast<float>(hi) - flo);
        for (std::size_t i = 0; i < n; ++i) {
            float b = (std::bit_cast<float>(le32(bytes, 4 * i)) - flo) * scale;
            if (b < 0.0f) b = 0.0f;
            if (b > 255.0f) b = 255.0f;
            // NaN fails both comparisons above and so passes the clamps unchanged. Converting it
            // to an integer would be undefined, so it is counted in bin 0.
            ++h[std::isnan(b) ? 0 : static_cast<std::size_t>(b)];
        }
    } else {
        // Doubles are needed because `hi - lo` can reach 4294967295, beyond int32. With extremes 0
        // and 1000 the scale is 0.255, so a sample of 500 gives 127.5 and lands in bin 127.
        const double scale = 255.0 / (hi - lo);
        for (std::size_t i = 0; i < n; ++i) {
            const double v = value(i);
            // The maximum is placed directly, since rounding could bring its scaled value just
            // under 255 and truncation would then put it in bin 254.
            if (v == hi) {
                ++h[255];
                continue;
            }
            const double b = std::clamp((v - lo) * scale, 0.0, 255.0);
            ++h[static_cast<std::size_t>(b)];
        }
    }
    band[0] = band_from_counts(h, true);
    return image::StatResult::from_bands(band);
}

// Per-band counts of `bands` interleaved bytes, taking byte `pick[b]` of each pixel of `stride` bytes.
std::vector<image::BandStats> converted_bands(std::span<const std::uint8_t> samples, std::size_t stride,
                                              std::span<const std::size_t> pick) {
    std::vector<std::array<std::uint64_t, 256>> h(pick.size());
    // The bound on `p + stride` leaves out an incomplete pixel at the end of the buffer.
    for (std::size_t p = 0; p + stride <= samples.size(); p += stride) {
        for (std::size_t b = 0; b < pick.size(); ++b) ++h[b][samples[p + pick[b]]];
    }
    std::vector<image::BandStats> out;
    for (const auto& counts : h) out.push_back(band_from_counts(counts, false));
    return out;
}

// Chooses among three routes: a mask goes through the histogram code, explicit "I" and "F" go to
// scalar_stat, and the rest is counted per band according to how the pixels are stored.
Result<image::StatResult> stat(const image::Image& im, const std::optional<image::Image>& mask) {
    if (mask) {
        const auto counts = ZV_TRY(ops::analysis::histogram_with_mask(im, &*mask));
        // The masked route widens the counts to double and uses the same function as
        // module_stat_from_histogram, so its empty bands follow that function's rules and not
        // those of band_from_counts.
        const std::vector<double> h(counts.begin(), counts.end());
        return image::stat_from_histogram(h);
    }
    const auto explicit_mode = im.explicit_mode();
    // This has to come before the switch, whose cases would treat the storage as colour bands
    // instead of 32-bit numbers.
    if (explicit_mode && (*explicit_mode == "I" || *explicit_mode == "F")) return scalar_stat(im, *explicit_mode == "F");

    const image::SharedDynamic px = ZV_TRY(im.materialized_shared());
    static constexpr std::array<std::size_t, 4> FIRST_FOUR{0, 1, 2, 3};
    // Conversion to RGBA repeats the grey value in the first three bytes, so bytes 0 and 3 are
    // enough to recover grey and alpha.
    static constexpr std::array<std::size_t, 2> GREY_ALPHA{0, 3};
    std::vector<image::BandStats> bands;
    switch (px->variant()) {
        case DynamicVariant::ImageLuma16:
            // 16-bit grey is reduced to 8 bits unless the image explicitly has a 16-bit mode. In
            // that case it falls through and the histogram code bins it.
            if (!explicit_mode || !is_i16_family(*explicit_mode)) {
                bands = converted_bands(px->to_luma8().samples(), 1, std::span(FIRST_FOUR).first(1));
                break;
            }
            [[fallthrough]];
        case DynamicVariant::ImageLuma8:
        case DynamicVariant::ImageLumaA8:
        case DynamicVariant::ImageRgb8:
        case DynamicVariant::ImageRgba8: {
            const auto counts = ZV_TRY(ops::analysis::histogram_with_mask(im, nullptr));
            // The counts of all bands lie end to end, 256 for each. A three-band image has 768
            // counts, read from 0, 256 and 512.
            for (std::size_t at = 0; at + 256 <= counts.size(); at += 256) {
                std::array<std::uint64_t, 256> h{};
                std::copy_n(counts.begin() + static_cast<std::ptrdiff_t>(at), 256, h.begin());
                bands.push_back(band_from_counts(h, false));
            }
            break;
        }
        case DynamicVariant::ImageLumaA16: bands = converted_bands(px->to_rgba8().samples(), 4, GREY_ALPHA); break;
        case DynamicVariant::ImageRgb16:
        case DynamicVariant::ImageRgb32F:
            bands = converted_bands(px->to_rgb8().samples(), 3, std::span(FIRST_FOUR).first(3));
            break;
        case DynamicVariant::ImageRgba16:
        case DynamicVariant::ImageRgba32F: bands = converted_bands(px->to_rgba8().samples(), 4, FIRST_FOUR); break;
    }
    return image::StatResult::from_bands(bands);
}

// ---------------------------------------------------------------------------
// getbbox

enum class AlphaOnly : std::uint8_t { Unset, Yes, No };
using Box = std::array<std::uint32_t, 4>;

// The box of the pixels p = y * width + x for which set(p) holds.
template <class Set>
std::optional<Box> scan_box(std::uint32_t width, std::uint32_t height, Set set) {
    std::optional<Box> box;
    for (std::uint32_t y = 0; y < height; ++y) {
        // Widening before the multiplication keeps the offset from wrapping at 32 bits on very
        // large images.
        const std::size_t row = std::size_t{y} * width;
        std::uint32_t first = 0;
        while (first < width && !set(row + first)) ++first;
        if (first == width) continue;
        // The backward search needs no lower bound, because the forward search has already found a
        // set pixel in this row. This relies on `set` giving the same answer each time for the
        // same pixel.
        std::uint32_t last = width - 1;
        while (!set(row + last)) --last;
        // Right and bottom are exclusive. A lone pixel at x 2, y 3 gives {2, 3, 3, 4}; a later row
        // 5 set from x 1 to 4 turns that into {1, 3, 5, 6}. Rows come in ascending order, so the
        // top never changes and the bottom is simply the current row plus one.
        if (!box) box = Box{first, y, last + 1, y + 1};
        else *box = {std::min((*box)[0], first), (*box)[1], std::max((*box)[2], last + 1), y + 1};
    }
    return box;
}

// Pixels of `stride` bytes counting when any of bytes [from, to) is non-zero.
std::optional<Box> scan_bytes(std::span<const std::uint8_t> s, std::uint32_t w, std::uint32_t h, std::size_t stride,
                              std::size_t from, std::size_t to) {
    const std::size_t pixels = s.size() / stride;
    return scan_box(w, h, [&](std::size_t p) {
        // Positions past the end of the buffer count as unset, which prevents an out-of-range read
        // if the buffer is shorter than width times height.
        if (p >= pixels) return false;
        for (std::size_t k = from; k < to; ++k) {
            if (s[p * stride + k] != 0) return true;
        }
        return false;
    });
}

// Takes a shortcut when the first non-empty row already reaches both edges: the box cannot get
// wider, so only the last non-empty row is still needed. With width 4, first row 2 and last row 7
// the box is {0, 2, 4, 8}. Otherwise it scans all the pixels.
std::optional<Box> rgb8_box(std::span<const std::uint8_t> s, std::uint32_t w, std::uint32_t h) {
    const auto first = image::bbox_row_scan(s, w, h);
    if (!first) return std::nullopt;
    if (first->first == 0 && first->last + 1 == w) {
        const auto last = image::bbox_last_row_scan(s, w, h).value_or(first->row);
        return Box{0, first->row, w, last + 1};
    }
    return scan_bytes(s, w, h, 3, 0, 3);
}

Result<std::optional<Box>> bbox(const image::Image& im, AlphaOnly alpha_only) {
    const image::SharedDynamic px = ZV_TRY(im.materialized_shared());
    const std::uint32_t w = px->width();
    const std::uint32_t h = px->height();
    // An image without pixels has no box, which is a successful result and not an error.
    if (w == 0 || h == 0) return std::optional<Box>{};
    const std::string mode = im.mode_from_materialized(px->variant());
    const auto s = px->as_bytes();
    if (mode == "F" || mode == "I") {
        // For "I" the top bit must stay in the test, or the most negative int32, which has no
        // other bit set, would count as zero.
        const std::uint32_t keep = mode == "F" ? 0x7FFF'FFFFu : 0xFFFF'FFFFu;  // "F": -0.0 is not set
        const std::size_t pixels = s.size() / 4;
        return scan_box(w, h, [&](std::size_t p) { return p < pixels && (le32(s, 4 * p) & keep) != 0; });
    }
    // Leaving the argument unset acts like passing true: where there is an alpha channel, it alone
    // decides which pixels count.
    const bool alpha = alpha_only != AlphaOnly::No;
    switch (px->variant()) {
        case DynamicVariant::ImageLuma8: return scan_bytes(s, w, h, 1, 0, 1);
        case DynamicVariant::ImageLumaA8: return scan_bytes(s, w, h, 2, alpha ? 1 : 0, 2);
        case DynamicVariant::ImageRgb8: return rgb8_box(s, w, h);
        case DynamicVariant::ImageRgba8:
            // Four-byte pixels in other modes do not treat the last byte as alpha, so all four
            // bytes count and `alpha_only` has no effect.
            if (mode == "RGBA" || mode == "RGBa") return scan_bytes(s, w, h, 4, alpha ? 3 : 0, 4);
            return scan_bytes(s, w, h, 4, 0, 4);
        case DynamicVariant::ImageLuma16:
            if (is_i16_family(mode)) {
                // The box of the non-zero 16-bit samples, at pixel positions.
                const auto samples = px->as<raster::buffer::Luma16Buffer>()->samples();
                return scan_box(w, h, [&](std::size_t p) { return p < samples.size() && samples[p] != 0; });
            }
            [[fallthrough]];
        case DynamicVariant::ImageRgb16:
        case DynamicVariant::ImageRgb32F: {
            // These formats have no alpha of their own, so only bytes 0 to 2 are tested; the
            // opaque alpha added by the conversion would mark every pixel as set. The test sees
            // 8-bit values, so a sample that converts to 0 is unset.
            const auto rgba = px->to_rgba8();
            return scan_bytes(rgba.samples(), w, h, 4, 0, 3);
        }
        case DynamicVariant::ImageLumaA16:
        case DynamicVariant::ImageRgba16:
        case DynamicVariant::ImageRgba32F: {
            const auto rgba = px->to_rgba8();
            return scan_bytes(rgba.samples(), w, h, 4, alpha ? 3 : 0, 4);
        }
    }
    return std::optional<Box>{};
}

// ---------------------------------------------------------------------------
// getcolors

struct TooManyColours {};
using ScalarCounts = std::vector<std::pair<std::uint32_t, std::int64_t>>;
using FloatCounts = std::vector<std::pair<std::uint32_t, double>>;
using Colours = std::variant<TooManyColours, ScalarCounts, FloatCounts, std::vector<image::ColorCount>>;

// Turns a limit for which no table parameters exist into a memory error with an empty message.
Result<image::ColorTableParameters> table_for(std::uint32_t maxcolors) {
    const auto t = image::zarvel_color_table_parameters(maxcolors);
    if (!t) return std::unexpected(error::memory_error(""));
    return *t;
}

// Counts 32-bit keys in the table's probe order; nullopt when there are too many.
template <class Key>
std::optional<std::vector<image::ColorSlot>> count_keys(std::size_t pixels, Key key, std::uint32_t maxcolors,
                                                        image::ColorTableParameters t, std::size_t sparse) {
    auto table = image::ZarvelColorCounts::new_(t.mask, sparse, pixels);
    // `seen` is passed to each call to carry the number of distinct keys along, and counting stops
    // at the first key that makes the table refuse.
    std::uint32_t seen = 0;
    for (std::size_t p = 0; p < pixels; ++p) {
        if (!table.count(seen, key(p), maxcolors, t.mask, t.poly)) return std::nullopt;
    }
    // The table is consumed here. Entries come out by slot and not by first appearance, so the
    // order of the colours depends on the table parameters derived from `maxcolors`.
    return std::move(table).into_slot_order();
}

// Picks a counting method by mode: a plain 256-entry array for single-byte modes, and a hash table
// keyed by 32-bit values for the others.
Result<Colours> getcolors(const image::Image& im, std::int32_t maxcolors_in) {
    const std::string mode = ZV_TRY(im.mode());
    // Checked before the limit, so a 16-bit image raises an error even when `maxcolors` is
    // negative.
    if (is_i16_family(mode)) return std::unexpected(error::value_error("image has wrong mode"));
    const image::SharedDynamic px = ZV_TRY(im.materialized_shared());
    // A negative limit gives the "too many" result, which reaches Python as None. It also has to
    // be caught before the cast to unsigned, which would turn -1 into a huge limit.
    if (maxcolors_in < 0) return Colours{TooManyColours{}};
    const auto maxcolors = static_cast<std::uint32_t>(maxcolors_in);
    const std::size_t pixels = std::size_t{px->width()} * px->height();

    if (mode == "1" || mode == "L" || mode == "P") {
        // Declared outside the branch because `s` may point into it and must stay valid through
        // the loop below.
        std::vector<std::uint8_t> converted;
        std::span<const std::uint8_t> s = px->as_bytes();
        if (px->variant() != DynamicVariant::ImageLuma8) {
            converted = px->to_luma8().into_raw();
            s = converted;
        }
        std::array<std::uint32_t, 256> h{};
        std::uint32_t distinct = 0;
        for (const std::uint8_t v : s) {
            // Only the first sight of a value raises `distinct`, and the loop stops once the limit
            // is passed. With a limit of 2, the bytes 5, 5, 9, 7 stop at 7. A limit of 0 accepts
            // only an image without pixels.
            if (h[v]++ == 0 && ++distinct > maxcolors) return Colours{TooManyColours{}};
        }
        ScalarCounts out;
        // Results come out in ascending order of value.
        for (std::uint32_t v = 0; v < 256; ++v) {
            if (h[v] != 0) out.emplace_back(h[v], v);
        }
        return Colours{std::move(out)};
    }

    const auto s = px->as_bytes();
    if (mode == "I" || mode == "F") {
        const auto t = ZV_TRY(table_for(maxcolors));
        // Non-zero only for limits up to 256 on at least 65536 bytes, where it is one more than
        // the limit. A 128 by 128 image has exactly 65536 bytes, so a limit of 256 gives 257.
        const std::size_t sparse = maxcolors <= 256 && s.size() >= 65536 ? maxcolors + 1 : 0;
        // The keys are raw bits, so in "F" images 0.0 and -0.0 are separate entries, as are NaNs
        // with different bits.
        const auto slots = count_keys(s.size() / 4, [&](std::size_t p) { return le32(s, 4 * p); }, maxcolors, t, sparse);
        if (!slots) return Colours{TooManyColours{}};
        if (mode == "I") {
            ScalarCounts out;
            // The cast restores the sign: key 0xFFFFFFFF is reported as -1.
            for (const auto& e : *slots) out.emplace_back(e.count, static_cast<std::int32_t>(e.key));
            return Colours{std::move(out)};
        }
        FloatCounts out;
        for (const auto& e : *slots) out.emplace_back(e.count, static_cast<double>(std::bit_cast<float>(e.key)));
        return Colours{std::move(out)};
    }

    unsigned bands = 4;
    switch (px->variant()) {
        case DynamicVariant::ImageLumaA8:
        case DynamicVariant::ImageLumaA16: bands = 2; break;
        case DynamicVariant::ImageRgb8:
        case DynamicVariant::ImageRgb16: bands = 3; break;
        default: break;
    }
    const auto t = ZV_TRY(table_for(maxcolors));
    // Large RGB images with a high limit first try a grey-only count. If it gives neither counts
    // nor "too many", control goes on to the general count below.
    if (maxcolors > 1023 && pixels > 65535 && px->variant() == DynamicVariant::ImageRgb8) {
        auto grey = image::getcolors_rgb8_grayscale(s, maxcolors, t.mask, t.poly);
        if (grey.kind == image::GreyColorCounts::Kind::TooMany) return Colours{TooManyColours{}};
        if (grey.kind == image::GreyColorCounts::Kind::Counts) return Colours{std::move(grey.counts)};
    }
    const std::size_t sparse = maxcolors > 256 ? 0 : (s.size() >= 65536 ? maxcolors + 1 : 0);

    // Owns the converted pixels while `samples` views them, so it must outlive the counting calls.
    std::vector<std::uint8_t> converted;
    std::span<const std::uint8_t> samples = s;
    std::optional<std::vector<image::ColorSlot>> slots;
    if (bands == 2) {
        if (px->variant() != DynamicVariant::ImageLumaA8) samples = converted = px->to_luma_alpha8().into_raw();
        slots = count_keys(samples.size() / 2, [&](std::size_t p) {
            // Alpha goes in the top byte, and multiplying by 65793 (0x010101) copies grey into the
            // lower three. Grey 0x20 with alpha 0xFF becomes 0xFF202020, the same key as that
            // colour stored as RGBA.
            return std::uint32_t{samples[2 * p + 1]} << 24 | std::uint32_t{samples[2 * p]} * 65793u;
        }, maxcolors, t, sparse);
    } else if (bands == 3) {
        if (px->variant() != DynamicVariant::ImageRgb8) samples = converted = px->to_rgb8().into_raw();
        slots = count_keys(samples.size() / 3, [&](std::size_t p) {
            const std::uint8_t* q = samples.data() + 3 * p;
            // Red takes the lowest byte and the top byte stays zero: the colour 10, 20, 30 becomes
            // 0x1E140A.
            return std::uint32_t{q[0]} | std::uint32_t{q[1]} << 8 | std::uint32_t{q[2]} << 16;
        }, maxcolors, t, sparse);
    } else {
        if (px->variant() != DynamicVariant::ImageRgba8) samples = converted = px->to_rgba8().into_raw();
        slots = count_keys(samples.size() / 4, [&](std::size_t p) { return le32(samples, 4 * p); }, maxcolors, t,
                           sparse);
    }
    if (!slots) return Colours{TooManyColours{}};
    return Colours{ZV_TRY(image::collect_color_counts(*slots, bands))};
}

// Takes over the caller's reference to `value` and releases it on every failure path. A null
// `value` is accepted, so callers can pass a conversion result without checking it: the Python
// error is already set and null is passed on.
PyObject* pair_to_python(std::uint32_t count, PyObject* value) {
    if (!value) return nullptr;
    PyObject* c = PyLong_FromUnsignedLong(count);
    if (!c) {
        Py_DECREF(value);
        return nullptr;
    }
    PyObject* t = PyTuple_New(2);
    if (!t) {
        Py_DECREF(c);
        Py_DECREF(value);
        return nullptr;
    }
    // PyTuple_SetItem steals both references, so neither may be released after this point.
    PyTuple_SetItem(t, 0, c);
    PyTuple_SetItem(t, 1, value);
    return t;
}

PyObject* colour_to_python(const image::ColorCount& c) {
    PyObject* t = PyTuple_New(c.bands);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < c.bands; ++i) {
        PyObject* v = PyLong_FromLong(c.colour[static_cast<std::size_t>(i)]);
        if (!v) {
            // Releasing the tuple also releases the numbers already placed in it; slots not yet
            // filled are null and are skipped.
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SetItem(t, i, v);
    }
    return t;
}

// The "too many" case becomes None; the others become a sequence of (count, value) pairs, where
// the value is an integer, a float or a tuple of bands.
PyObject* colours_to_python(const Colours& c) {
    if (std::holds_alternative<TooManyColours>(c)) Py_RETURN_NONE;
    if (const auto* s = std::get_if<ScalarCounts>(&c)) {
        return binding::sequence_to_python(*s, [](const auto& e) { return pair_to_python(e.first, PyLong_FromLongLong(e.second)); });
    }
    if (const auto* f = std::get_if<FloatCounts>(&c)) {
        return binding::sequence_to_python(*f, [](const auto& e) { return pair_to_python(e.first, PyFloat_FromDouble(e.second)); });
    }
    return binding::sequence_to_python(std::get<std::vector<image::ColorCount>>(c),
                   [](const image::ColorCount& e) { return pair_to_python(e.count, colour_to_python(e)); });
}

}  // namespace

// Arguments are converted while the GIL is held, the measuring runs without it, and the result is
// built once it is held again. The borrow lasts for the whole call, since other threads can run in
// the meantime.
PyObject* image_stat_formatted(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    auto in = binding::noted(imageops_mask_from_python(args[0], self), "mask");
    if (!in) return nullptr;
    std::optional<image::Image> mask;
    std::optional<error::VekError> err;
    const image::Image& im = as_image(self)->value;
    auto r = binding::without_gil([&]() -> Result<image::StatResult> {
        if (!mask_from_input(*in, mask, err)) return std::unexpected(*err);
        return stat(im, mask);
    });
    // Python exceptions may only be set while holding the GIL, so the error is carried out of the
    // lambda as a value and mapped here.
    if (!r) return map_error(std::move(r).error());
    return stat_result_to_python(*r);
}

PyObject* image_histogram_with_input(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    auto in = binding::noted(image_analysis_mask_from_python(args[0], self), "mask");
    if (!in) return nullptr;
    std::optional<image::Image> mask;
    std::optional<error::VekError> err;
    const image::Image& im = as_image(self)->value;
    auto r = binding::without_gil([&]() -> Result<std::vector<std::uint32_t>> {
        if (!mask_from_input(*in, mask, err)) return std::unexpected(*err);
        // A null pointer asks for the histogram of the whole image.
        return ops::analysis::histogram_with_mask(im, mask ? &*mask : nullptr);
    });
    if (!r) return map_error(std::move(r).error());
    return binding::sequence_to_python(*r, [](std::uint32_t c) { return PyLong_FromUnsignedLong(c); });
}

PyObject* image_entropy_with_input(PyObject* self, const Args& args) {
    // Exclusive, unlike the shared borrow in the histogram and stat methods, so this call cannot
    // overlap with another borrow of the same image.
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    auto in = binding::noted(image_analysis_mask_from_python(args[0], self), "mask");
    if (!in) return nullptr;
    std::optional<image::Image> mask;
    std::optional<error::VekError> err;
    const image::Image& im = as_image(self)->value;
    auto r = binding::without_gil([&]() -> Result<double> {
        if (!mask_from_input(*in, mask, err)) return std::unexpected(*err);
        return im.entropy_with_mask(mask ? &*mask : nullptr);
    });
    if (!r) return map_error(std::move(r).error());
    return PyFloat_FromDouble(*r);
}

PyObject* image_getbbox(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    AlphaOnly alpha_only = AlphaOnly::Unset;
    if (PyObject* a = args[0]; a != Py_None) {
        // Only None and real bools are accepted; integers such as 0 and 1 raise TypeError.
        if (!PyBool_Check(a)) {
            binding::raise(PyExc_TypeError,
                           "'" + binding::type_name(a).value_or("object") + "' object is not an instance of 'bool'");
            binding::note_while_processing("alpha_only");
            return nullptr;
        }
        // True and False are singletons, so comparing pointers is enough.
        alpha_only = a == Py_True ? AlphaOnly::Yes : AlphaOnly::No;
    }
    const image::Image& im = as_image(self)->value;
    auto r = binding::without_gil([&] { return bbox(im, alpha_only); });
    if (!r) return map_error(std::move(r).error());
    if (!*r) Py_RETURN_NONE;
    const Box& box = **r;
    // The "k" format reads an unsigned long from the variable arguments, so the 32-bit values must
    // be cast to exactly that type.
    return Py_BuildValue("(kkkk)", static_cast<unsigned long>(box[0]), static_cast<unsigned long>(box[1]),
                         static_cast<unsigned long>(box[2]), static_cast<unsigned long>(box[3]));
}

PyObject* image_getcolors_formatted(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    // None keeps this default limit of 256 colours.
    std::int32_t maxcolors = 256;
    if (args[0] != Py_None) {
        auto v = binding::noted(chops_offset_from_python(args[0]), "maxcolors");
        if (!v) return nullptr;
        maxcolors = static_cast<std::int32_t>(*v);
    }
    const image::Image& im = as_image(self)->value;
    auto r = binding::without_gil([&] { return getcolors(im, maxcolors); });
    if (!r) return map_error(std::move(r).error());
    return colours_to_python(*r);
}

// Works on a list of numbers instead of an image, so there is no borrow to take, and the GIL stays
// held throughout.
PyObject* module_stat_from_histogram(PyObject*, const Args& args) {
    auto data = binding::noted(binding::to_f64_list(args[0]), "data");
    if (!data) return nullptr;
    return stat_result_to_python(image::stat_from_histogram(*data));
}

}  // namespace zarvel::_core
