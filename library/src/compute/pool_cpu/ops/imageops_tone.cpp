// Tone and colour image operations on the CPU: autocontrast and equalize with their tables,
// grayscale and colorize. The records are in pending_op.hpp, the registry rows in
// compute/registry.cpp, the other image-op executors in imageops.cpp.
// The lowering is in ops/imageops.cpp and ops/convert.cpp, the Python functions in
// python/src/image_convert.cpp and python/src/image_geometry.cpp.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "checked_dims.hpp"
#include "color/kernels.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "ops/vek_resize.hpp"
#include "raster/image_utils.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using pipeline::PipelineOp;
namespace rb = raster::buffer;

error::VekError os_error(std::string m) { return {error::VekErrorKind::OsError, std::move(m)}; }

// Gate shared by the autocontrast and equalize executors, which run it before they look at the
// record. An absent mode passes, so a caller that gives no mode is judged by its pixel layout
// alone.
Status refuse_alpha_modes(std::optional<std::string_view> mode) {
    if (mode && (*mode == "LA" || *mode == "RGBA"))
        return std::unexpected(os_error("not supported for mode " + std::string(*mode)));
    return {};
}

// The sample value at `rank` in a band's counts, or none when the counts run out first.
std::optional<std::uint32_t> value_at_rank(const std::array<std::uint64_t, 256>& counts, std::uint64_t rank) {
    // The rank counts from zero through the samples in sorted order. With two samples of value 0
    // and three of value 5, rank 2 fails at value 0, leaves remaining at 0, and returns 5.
    std::uint64_t remaining = rank;
    for (std::uint32_t v = 0; v < 256; ++v) {
        // The strict comparison skips empty bins, since a count of zero is not greater than any
        // remaining rank. The value returned therefore occurs in the band.
        if (counts[v] > remaining) return v;
        remaining -= counts[v];
    }
    // Reached when the rank is at or past the total count, as for a band whose counts are all
    // zero. The caller then supplies its own bound.
    return std::nullopt;
}

// Drops the fraction of a computed rank: a cutoff of 2 over 130 pixels gives 2.6, which becomes
// rank 2.
std::uint64_t truncate_rank(double x) { return raster::traits::primitive::saturate_cast<std::uint64_t>(std::trunc(x)); }

// Checks tables of 256 entries laid end to end, hence the index modulo 256. An empty span also
// counts as identity, so a caller that needs real tables has to test the length as well.
bool is_identity(std::span<const std::uint8_t> tables) {
    for (std::size_t i = 0; i < tables.size(); ++i)
        if (tables[i] != static_cast<std::uint8_t>(i % 256)) return false;
    return true;
}

// Division rounded down, where the language's own division rounds toward zero: -7 by 2 gives
// quotient -3 with remainder -1, corrected to -4. The correction looks at the sign of a alone, so
// b must be positive, which the branches of colorize_lut ensure.
std::int32_t floor_div(std::int32_t a, std::int32_t b) {
    std::int32_t q = a / b;
    if (a % b != 0 && a < 0) --q;
    return q;
}

std::uint8_t clamp8(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Grey of CMYK pixels: the RGB bands of the CMYK rule, then the rounded weights.
Result<DynamicImage> cmyk_grey(const DynamicImage& image) {
    const std::uint32_t w = image.width(), h = image.height();
    const std::uint64_t pixels = std::uint64_t{w} * h;
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    // Owns the converted bytes while src views them, so it has to live as long as the loop below.
    // An Rgba8 image is read in place without a copy.
    std::vector<std::uint8_t> scratch;
    std::span<const std::uint8_t> src = image.as_bytes();
    if (image.variant() != DynamicVariant::ImageRgba8) {
        scratch = image.to_rgba8().into_raw();
        src = scratch;
    }
    // The loop reads four bytes for each output pixel, so a buffer of another length is refused
    // before the first read.
    if (src.size() != pixels * 4)
        return std::unexpected(error::internal_error("cmyk_to_grayscale source buffer mismatch"));
    std::vector<std::uint8_t> out(pixels);
    record_pipeline_allocation(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t* p = src.data() + 4 * i;
        out[i] = color::grey_of(color::cmyk_band(p[0], p[3]), color::cmyk_band(p[1], p[3]),
                                color::cmyk_band(p[2], p[3]), 0x8000);
    }
    return DynamicImage(std::move(*rb::Luma8Buffer::from_raw(w, h, std::move(out))));
}

// Takes the first byte of every triple as the grey, with no weighting: a pixel (120, 90, 200)
// gives 120. The later two bytes do not affect the result.
Result<DynamicImage> ycbcr_grey(const DynamicImage& image) {
    const std::uint32_t w = image.width(), h = image.height();
    std::vector<std::uint8_t> scratch;
    std::span<const std::uint8_t> src = image.as_bytes();
    if (image.variant() != DynamicVariant::ImageRgb8) {
        scratch = image.to_rgb8().into_raw();
        src = scratch;
    }
    std::vector<std::uint8_t> out(src.size() / 3);
    record_pipeline_allocation(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = src[3 * i];
    // Makes the length exactly width times height for from_raw, whose result is dereferenced
    // without a test. A longer buffer is cut and a shorter one is filled with zeros.
    out.resize(std::size_t{w} * h);
    return DynamicImage(std::move(*rb::Luma8Buffer::from_raw(w, h, std::move(out))));
}

// Maps rows of `row_bytes` through the band tables, over the pool from 262,144 pixels on.
void map_autocontrast_rows(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t width,
                           std::uint32_t height, std::size_t bands, bool three_band,
                           std::span<const std::uint8_t> tables, const std::array<std::uint8_t, 256>* single) {
    const std::size_t row_bytes = std::size_t{width} * bands;
    // Handles the half-open row range y0 to y1. Separate ranges write separate parts of dst and
    // only read the tables, so pool workers need no locking between them.
    const auto run = [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            const std::size_t at = y * row_bytes;
            // Stops at the first row that starts past either buffer, because subspan needs an
            // offset within the span. A row that starts inside but ends outside is shortened by
            // the min calls below.
            if (at >= src.size() || at >= dst.size()) return;
            imageops::apply_autocontrast_row(src.subspan(at, std::min(row_bytes, src.size() - at)),
                                             dst.subspan(at, std::min(row_bytes, dst.size() - at)), bands,
                                             three_band, tables, single);
        }
    };
    if (std::uint64_t{width} * height < POINT_OP_PARALLEL_PIXELS) run(0, height);
    else parallel_for(height, 1, run);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Histograms and tables

namespace imageops {

// Counts into one set of tables in a single pass. A band count other than 1 is read as interleaved
// triples, with one or two trailing bytes ignored. Tables for bands that are not counted stay
// zero.
Histogram equalize_histogram_small(std::span<const std::uint8_t> samples, std::size_t bands) {
    Histogram h{};
    if (bands == 1) {
        for (const std::uint8_t v : samples) ++h[0][v];
        return h;
    }
    const std::size_t pixels = samples.size() / 3;
    for (std::size_t i = 0; i < pixels; ++i) {
        ++h[0][samples[3 * i]];
        ++h[1][samples[3 * i + 1]];
        ++h[2][samples[3 * i + 2]];
    }
    return h;
}

Histogram equalize_histogram_large(std::span<const std::uint8_t> samples, std::size_t bands) {
    // Consecutive samples count into different partial tables, so repeated values do not
    // wait on one counter's store.
    std::array<Histogram, 4> part{};
    if (bands == 1) {
        std::size_t i = 0;
        // Takes samples in groups of four and leaves up to three for the tail loop, which puts
        // them in the first partial table. Ten samples make two groups and a tail of two. Which
        // partial table a sample lands in does not matter, since they are summed at the end.
        for (; i + 4 <= samples.size(); i += 4) {
            ++part[0][0][samples[i]];
            ++part[1][0][samples[i + 1]];
            ++part[2][0][samples[i + 2]];
            ++part[3][0][samples[i + 3]];
        }
        for (; i < samples.size(); ++i) ++part[0][0][samples[i]];
    } else {
        const std::size_t pixels = samples.size() / 3;
        for (std::size_t k = 0; k < pixels; ++k) {
            // The partial table changes per pixel, not per byte, so the three bands of one pixel
            // go to three different tables of the same part.
            Histogram& p = part[k % 4];
            ++p[0][samples[3 * k]];
            ++p[1][samples[3 * k + 1]];
            ++p[2][samples[3 * k + 2]];
        }
    }
    // The sum over the four parts equals what the small version counts for the same samples, so
    // the two can be exchanged freely.
    Histogram h{};
    for (const Histogram& p : part)
        for (std::size_t b = 0; b < 4; ++b)
            for (std::size_t v = 0; v < 256; ++v) h[b][v] += p[b][v];
    return h;
}

// The threshold is compared with pixels, not bytes, so an RGB image needs three times the bytes of
// a grey one to take the large version. The counts are the same either way.
Histogram equalize_histogram(std::span<const std::uint8_t> samples, std::size_t bands) {
    const std::uint64_t pixels = samples.size() / (bands == 1 ? 1 : 3);
    return pixels >= LARGE_HISTOGRAM_PIXELS ? equalize_histogram_large(samples, bands)
                                            : equalize_histogram_small(samples, bands);
}

// Builds the linear stretch that sends lo to 0 and hi to 255. For lo 50 and hi 101 the scale is 5
// and the offset 250, so 60 becomes 50, 40 falls below zero and becomes 0, and 110 reaches 300 and
// becomes 255.
std::array<std::uint8_t, 256> autocontrast_band(std::uint32_t lo, std::uint32_t hi) {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);
    // A band with a single level, or with its ends crossed by the cutoff, keeps the identity
    // table. This also keeps the division below away from zero and the unsigned difference from
    // wrapping.
    if (hi <= lo) return t;
    const double scale = 255.0 / static_cast<double>(hi - lo);
    const double offset = scale * static_cast<double>(lo);
    for (std::size_t i = 0; i < 256; ++i) {
        const double product = scale * static_cast<double>(i);  // rounded before the subtraction
        // The fraction is dropped further down, so even a last-bit difference in this value can
        // move an entry by one. Rearranging the arithmetic, for example into scale times (i - lo),
        // may change output pixels.
        const double v = product - offset;
        if (v < 0.0) t[i] = 0;
        else if (v > 255.0) t[i] = 255;
        else t[i] = static_cast<std::uint8_t>(std::min(std::trunc(v), 255.0));
    }
    return t;
}

// Returns one 256-entry table per channel, end to end. It counts the samples, turns the cutoff
// into a low and a high rank, finds the values at those ranks in each band and stretches between
// them.
Result<std::vector<std::uint8_t>> autocontrast_lut(const DynamicImage& image, const pipeline::SharedImage& mask,
                                                   double cutoff) {
    const std::size_t bands = image.channels();
    const std::uint32_t w = image.width(), h = image.height();
    ZV_TRY(checked_dims::CheckedDims::new_(w, h, 1));
    const auto bytes = image.as_bytes();
    std::array<std::array<std::uint64_t, 256>, 4> counts{};
    std::uint64_t n = 0;
    // Set only on the path that scans for minimum and maximum. The counts stay zero there, so the
    // table loop must prefer these values when they are present.
    std::optional<std::pair<std::uint8_t, std::uint8_t>> extremes;

    const auto count_pixel = [&](std::size_t p) {
        for (std::size_t b = 0; b < bands; ++b) ++counts[b][bytes[p * bands + b]];
    };
    // Limits reads to pixels that lie fully inside the buffer, even if the dimensions promise
    // more.
    const std::size_t whole_pixels = std::min<std::size_t>(std::size_t{w} * h, bytes.size() / bands);
    if (mask) {
        const DynamicImage m = ZV_TRY(mask->materialize_for_ops());
        const rb::Luma8Buffer ml = m.to_luma8();
        const auto ms = ml.samples();
        // Only the area where mask and image overlap is counted. The two may differ in width, so
        // each is indexed with its own row length. A mask value of 1 selects a pixel as fully as
        // 255 does.
        for (std::uint32_t y = 0; y < h && y < ml.height(); ++y) {
            for (std::uint32_t x = 0; x < w && x < ml.width(); ++x) {
                const std::size_t p = std::size_t{y} * w + x;
                if (ms[std::size_t{y} * ml.width() + x] == 0 || p >= whole_pixels) continue;
                count_pixel(p);
                // With a mask, n is the number of selected pixels, so the cutoff is a percentage
                // of those and not of the whole image.
                ++n;
            }
        }
    } else {
        n = std::uint64_t{w} * h;
        const auto v = image.variant();
        // With no cutoff the ranks are the first and the last sample, which are the minimum and
        // the maximum, so a scan replaces the histogram.
        if (cutoff == 0.0 && v == DynamicVariant::ImageLuma8 && bytes.size() == n) {
            const auto [lo, hi] = std::minmax_element(bytes.begin(), bytes.end());
            extremes = std::pair{*lo, *hi};
        } else if ((v == DynamicVariant::ImageLuma8 || v == DynamicVariant::ImageRgb8) && bytes.size() == n * bands) {
            const Histogram hist = equalize_histogram(bytes, bands);
            for (std::size_t b = 0; b < bands; ++b)
                for (std::size_t i = 0; i < 256; ++i) counts[b][i] = hist[b][i];
        } else {
            for (std::size_t p = 0; p < whole_pixels; ++p) count_pixel(p);
        }
    }

    std::vector<std::uint8_t> lut(bands * 256);
    record_pipeline_allocation(lut.size());
    for (std::size_t i = 0; i < lut.size(); ++i) lut[i] = static_cast<std::uint8_t>(i % 256);
    // A mask that selects nothing leaves identity tables and so an unchanged image. Returning here
    // also keeps n - 1 below from wrapping around.
    if (n == 0) return lut;
    // For 1000 pixels and a cutoff of 10 the low rank is 100 and the high rank 900. With cutoff 0
    // the high rank would be 1000, one past the last sample, which is why it is capped at n - 1.
    const std::uint64_t low_rank = truncate_rank((cutoff * static_cast<double>(n)) / 100.0);
    const std::uint64_t high_rank =
        std::min(n - 1, truncate_rank(((100.0 - cutoff) * static_cast<double>(n)) / 100.0));
    for (std::size_t b = 0; b < bands; ++b) {
        std::uint32_t lo = 0, hi = 255;
        if (extremes) {
            lo = extremes->first;
            hi = extremes->second;
        } else {
            // Each band gets its own bounds, so the channels are stretched independently. The
            // fallbacks 0 and 255 give the full range when the counts end before the rank.
            lo = value_at_rank(counts[b], low_rank).value_or(0);
            hi = value_at_rank(counts[b], high_rank).value_or(255);
        }
        const auto t = autocontrast_band(lo, hi);
        std::copy(t.begin(), t.end(), lut.begin() + static_cast<std::ptrdiff_t>(b * 256));
    }
    return lut;
}

// Returns one equalizing table per band, or none when the band count, buffer length or mask does
// not fit, which op_equalize_with_mask reports as images that do not match. A null mask means that
// all pixels count.
std::optional<std::vector<std::uint8_t>> equalize_lut(const DynamicImage& image, std::size_t bands,
                                                      const DynamicImage* mask) {
    if (bands != 1 && bands != 3) return std::nullopt;
    const auto bytes = image.as_bytes();
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    if (pixels * bands != bytes.size()) return std::nullopt;  // < 2^34: no overflow
    Histogram hist{};
    if (mask) {
        // Stricter than the autocontrast mask: the size must match exactly and the mask must
        // already be Luma8, because its bytes are indexed by the same pixel number as the image.
        if (mask->width() != image.width() || mask->height() != image.height() ||
            mask->variant() != DynamicVariant::ImageLuma8)
            return std::nullopt;
        const auto m = mask->as_bytes();
        const std::size_t count = std::min<std::size_t>(m.size(), pixels);
        for (std::size_t i = 0; i < count; ++i) {
            if (m[i] == 0) continue;
            ++hist[0][bytes[i * bands]];
            if (bands == 3) {
                ++hist[1][bytes[i * 3 + 1]];
                ++hist[2][bytes[i * 3 + 2]];
            }
        }
    } else {
        hist = equalize_histogram(bytes, bands);
    }
    std::vector<std::uint8_t> lut(bands * 256);
    for (std::size_t b = 0; b < bands; ++b) {
        std::uint8_t* t = lut.data() + b * 256;
        // Starts from identity, so a band skipped by the test below passes through unchanged while
        // the other bands are still equalized.
        for (std::size_t i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);
        const auto& c = hist[b];
        std::uint32_t total = 0, last = 0, nonzero = 0;
        for (std::size_t i = 0; i < 256; ++i) {
            total += c[i];
            if (c[i] != 0) {
                last = c[i];
                ++nonzero;
            }
        }
        // The count of the highest occupied value is left out, so that value itself lands at or
        // near 255. For counts of 510 at 0, 510 at 100 and 300 at 200, the total is 1320 and rest
        // is 1020.
        const std::uint32_t rest = total - last;
        // A band with one level has nothing to spread, and a rest below 255 would make step zero
        // and the division below invalid.
        if (nonzero < 2 || rest < 255) continue;
        const std::uint32_t step = rest / 255;
        // Starts at about half a step, so the division rounds to nearest. In the example above,
        // step is 4 and acc starts at 2.
        std::uint32_t acc = rest / 510;
        for (std::size_t i = 0; i < 256; ++i) {
            // The entry is taken before this value's own count is added, so it depends on the
            // samples below it. In the example, 0 maps to 0, 100 to 512 / 4 = 128 and 200 to 1022
            // / 4 = 255. The cap matters when step was rounded down: a rest of 509 gives step 1
            // and acc can reach 509.
            t[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(acc / step, 255));
            acc += c[i];
        }
    }
    return lut;
}

// Builds the red, green and blue tables end to end, at offsets 0, 256 and 512. Greys below the
// black point take the black colour, those from the white point on take the white colour, and
// those between are interpolated, through the mid colour if there is one.
std::array<std::uint8_t, 768> colorize_lut(const pipeline::Rgb3& black, const pipeline::Rgb3& white,
                                           const pipeline::OptionalRgb3& mid, std::uint8_t blackpoint,
                                           std::uint8_t midpoint, std::uint8_t whitepoint) {
    std::array<std::uint8_t, 768> lut{};
    const std::int32_t bp = blackpoint, mp = midpoint, wp = whitepoint;
    for (std::size_t c = 0; c < 3; ++c) {
        const std::int32_t b = black[c], w = white[c], m = mid ? (*mid)[c] : 0;
        for (std::int32_t i = 0; i < 256; ++i) {
            std::uint8_t v;
            // The order of the tests keeps the divisors positive: a grey that reaches a division
            // is at or above the lower point and below the upper one, so equal points never divide
            // by zero.
            if (i < bp) v = static_cast<std::uint8_t>(b);
            else if (mid && i < mp) v = clamp8(b + floor_div((i - bp) * (m - b), mp - bp));
            else if (i < wp && mid) v = clamp8(m + floor_div((i - mp) * (w - m), wp - mp));
            else if (i < wp) v = clamp8(b + floor_div((i - bp) * (w - b), wp - bp));
            else v = static_cast<std::uint8_t>(w);
            lut[c * 256 + static_cast<std::size_t>(i)] = v;
        }
    }
    return lut;
}

Result<DynamicImage> op_colorize(const DynamicImage& image, const PipelineOp::Colorize& r) {
    // Declared outside the branch because grey views its samples until the pixel loop is done.
    rb::Luma8Buffer converted;
    std::span<const std::uint8_t> grey = image.as_bytes();
    if (image.variant() != DynamicVariant::ImageLuma8) {
        converted = image.to_luma8();
        grey = converted.samples();
    }
    const auto lut = colorize_lut(r.black, r.white, r.mid, r.black_point, r.mid_point, r.white_point);
    std::size_t out_len = 0;
    // Checks the tripled length before allocating, since a wrapped product would give a buffer too
    // small for the writes below.
    if (__builtin_mul_overflow(grey.size(), std::size_t{3}, &out_len))
        return std::unexpected(error::value_error("colorize output is too large"));
    std::vector<std::uint8_t> out(out_len);
    record_pipeline_allocation(out.size());
    for (std::size_t i = 0; i < grey.size(); ++i) {
        const std::uint8_t g = grey[i];
        out[3 * i] = lut[g];
        out[3 * i + 1] = lut[256 + g];
        out[3 * i + 2] = lut[512 + g];
    }
    const std::uint32_t w = image.width(), h = image.height();
    // A short source is an error, while surplus bytes past the last pixel are cut by the resize,
    // so that from_raw gets exactly three bytes per pixel.
    if (out.size() < std::uint64_t{w} * h * 3) return std::unexpected(error::internal_error("colorize buffer mismatch"));
    out.resize(std::size_t{w} * h * 3);
    return DynamicImage(std::move(*rb::Rgb8Buffer::from_raw(w, h, std::move(out))));
}

// The mode tells how to read bytes whose layout alone is ambiguous: the same four-byte pixels may
// be CMYK or premultiplied colour. An absent or unlisted mode takes the plain weighted conversion
// at the end.
Result<DynamicImage> op_grayscale(const DynamicImage& image, std::optional<std::string_view> mode) {
    const std::string_view m = mode.value_or("");
    if (m == "1") {
        rb::Luma8Buffer l = image.to_luma8();
        // Any nonzero sample becomes full white, so the result holds only 0 and 255.
        for (auto& v : l.inner_pixels_mut()) v = v != 0 ? 255 : 0;
        return DynamicImage(std::move(l));
    }
    if (m == "F") return color::f_to_l(image);
    if (m == "I") return color::i_to_l(image);
    if (m == "La") return std::unexpected(error::value_error("conversion from La to L not supported"));
    if (m == "HSV") return DynamicImage(ZV_TRY(color::vek_grayscale_inner(color::hsv_to_rgb(image), true)));
    if (m == "RGBa")
        return DynamicImage(ZV_TRY(color::vek_grayscale_inner(zarvel::ops::vek_resize::unpremultiply_alpha(image), true)));
    if (m == "CMYK") return cmyk_grey(image);
    if (m == "YCbCr") return ycbcr_grey(image);
    return DynamicImage(ZV_TRY(color::vek_grayscale_inner(image, true)));
}

// Equalizes in grey or RGB and hands the source variant to preserve_mode with the result. A null
// mask selects the whole image.
Result<DynamicImage> op_equalize_with_mask(const DynamicImage& image, const pipeline::SharedImage& mask) {
    // Holds the mask pixels for the whole function, because equalize_lut receives just a raw
    // pointer to them. Left empty, it yields the null pointer that means no mask.
    pipeline::SharedDynamic mask_pixels;
    if (mask) mask_pixels = ZV_TRY(mask->materialized_shared());
    const DynamicVariant source = image.variant();
    const std::size_t bands = source == DynamicVariant::ImageLuma8 ? 1 : 3;
    // L and RGB are read where they lie; a copy is made only for an identity table's result.
    std::optional<DynamicImage> rgb;
    if (source != DynamicVariant::ImageLuma8 && source != DynamicVariant::ImageRgb8) rgb.emplace(image.to_rgb8());
    const DynamicImage& converted = rgb ? *rgb : image;
    const auto lut = equalize_lut(converted, bands, mask_pixels.get());
    if (!lut) return std::unexpected(error::value_error("images do not match"));
    // An identity table needs no remapping. The length is tested first because is_identity accepts
    // an empty table.
    if (lut->size() == bands * 256 && is_identity(*lut)) {
        record_pipeline_allocation(converted.as_bytes().size());
        // The converted copy is moved out if there is one. Otherwise the caller's image is copied,
        // since it is held by const reference.
        return image::preserve_mode(source, rgb ? *std::move(rgb) : DynamicImage(image));
    }
    return image::preserve_mode(source, ZV_TRY(op_eval(converted, *lut)));
}

// Three loops for the same mapping: one table for all bytes, fixed triples, or any number of
// bands. When single is given, tables and bands are not read. Lengths are cut to the shorter of
// the two spans.
void apply_autocontrast_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t bands,
                            bool three_band, std::span<const std::uint8_t> tables,
                            const std::array<std::uint8_t, 256>* single) {
    const std::size_t n = std::min(src.size(), dst.size());
    if (single) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = (*single)[src[i]];
        return;
    }
    if (three_band) {
        for (std::size_t p = 0; p + 3 <= n; p += 3) {
            dst[p] = tables[src[p]];
            dst[p + 1] = tables[256 + src[p + 1]];
            dst[p + 2] = tables[512 + src[p + 2]];
        }
        return;
    }
    // The band index cycles with the bytes and starts at 0, so a row must begin on a pixel
    // boundary. With four bands, byte 5 belongs to band 1 and uses the table at offset 256.
    for (std::size_t i = 0, b = 0; i < n; ++i, b = b + 1 == bands ? 0 : b + 1) dst[i] = tables[b * 256 + src[i]];
}

// Clears the bits that are not set in the mask, in place: a mask of 192 turns 200 into 192.
void posterize_rows(std::span<std::uint8_t> bytes, std::uint8_t mask) {
    for (auto& v : bytes) v &= mask;
}

// Covers whole triples only, so one or two trailing bytes keep their value.
void posterize_rgb_rows(std::span<std::uint8_t> bytes, std::uint8_t mask) {
    posterize_rows(bytes.first(bytes.size() / 3 * 3), mask);
}

// Has the same limit to whole triples and works in place through solarize_byte.
void solarize_rgb_rows(std::span<std::uint8_t> bytes, std::uint8_t threshold) {
    for (auto& v : bytes.first(bytes.size() / 3 * 3)) v = solarize_byte(v, threshold);
}

}  // namespace imageops

// ---------------------------------------------------------------------------------------------
// Executors

Result<DynamicImage> cpu_execute_autocontrast(const DynamicImage& image, const PipelineOp& op,
                                              std::optional<std::string_view> mode) {
    ZV_TRY_VOID(refuse_alpha_modes(mode));
    const auto* r = ZV_TRY(expect_record<PipelineOp::Autocontrast>(op, "Autocontrast"));
    const std::uint32_t w = image.width(), h = image.height();
    // An empty image is returned as it is, before any table is built or memory is allocated.
    if (w == 0 || h == 0) return image;
    const std::uint64_t pixels = std::uint64_t{w} * h;
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    // Wider samples would be read as bytes of other samples.
    if (!is_byte_layout(image.variant())) return std::unexpected(error::value_error("image has wrong mode"));
    const std::size_t bands = image.channels();
    const auto lut = ZV_TRY(imageops::autocontrast_lut(image, r->mask, r->cutoff));

    const auto src = image.as_bytes();
    std::vector<std::uint8_t> out(src.size());
    record_pipeline_allocation(out.size());
    std::array<std::uint8_t, 256> single{};
    const bool one_table = bands == 1 && lut.size() == 256;
    // A one-band image gets its table as a fixed array, which sends every row through the simplest
    // loop. The array lives here until the rows are done, as the workers see only a pointer to it.
    if (one_table) std::copy(lut.begin(), lut.end(), single.begin());
    map_autocontrast_rows(src, out, w, h, bands, image.variant() == DynamicVariant::ImageRgb8, lut,
                          one_table ? &single : nullptr);
    DynamicImage result = ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), bands, false));
    return image::preserve_mode(image.variant(), std::move(result));
}

Result<DynamicImage> cpu_execute_equalize(const DynamicImage& image, const PipelineOp& op,
                                          std::optional<std::string_view> mode) {
    ZV_TRY_VOID(refuse_alpha_modes(mode));
    // Two record kinds lead here, so the kinds are tested in turn instead of through
    // expect_record. The plain record runs as a masked one with a null mask.
    if (op.get_if<PipelineOp::Equalize>()) return imageops::op_equalize_with_mask(image, nullptr);
    if (const auto* r = op.get_if<PipelineOp::EqualizeMask>()) return imageops::op_equalize_with_mask(image, r->mask);
    return std::unexpected(wrong_record("Equalize"));
}

Result<DynamicImage> cpu_execute_grayscale(const DynamicImage& image, const PipelineOp& op,
                                           std::optional<std::string_view> mode) {
    // Only the kind of the record matters. The choice of conversion comes entirely from the mode.
    if (!op.get_if<PipelineOp::Grayscale>()) return std::unexpected(wrong_record("Grayscale"));
    return imageops::op_grayscale(image, mode);
}

// The mode is left unnamed because it plays no part: the source is reduced to grey by its layout,
// and alpha modes are not refused here as they are for autocontrast and equalize.
Result<DynamicImage> cpu_execute_colorize(const DynamicImage& image, const PipelineOp& op,
                                          std::optional<std::string_view>) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::Colorize>(op, "Colorize"));
    return imageops::op_colorize(image, *r);
}

}  // namespace zarvel::compute::pool_cpu::ops
