// Numeric cores of image analysis.

#include "image/stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "image/image.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::image {

using raster::dynamic::DynamicVariant;
using raster::traits::primitive::saturate_cast;

namespace {

// Entry k describes a table of 4 * 2^k slots, from 4 up to 2^30, and holds that size less one as
// its mask. The entries must stay in ascending size, because the lookup takes the first that fits.
constexpr std::array<ColorTableParameters, 29> COLOR_TABLES = [] {
    constexpr std::array<std::uint32_t, 29> polys{3, 3, 3, 5, 3, 3, 29, 17, 9, 5, 83, 27, 43, 3, 45,
                                                  9, 39, 39, 9, 5, 3, 33, 27, 9, 71, 39, 9, 5, 83};
    std::array<ColorTableParameters, 29> t{};
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = {(std::uint32_t{4} << k) - 1, polys[k]};
    return t;
}();

}  // namespace

// ---- statistics ----

BandStats band_stats(std::span<const double> bins) {
    // Every sum runs from index 0 upwards starting at -0.0: the order fixes the bits.
    double count = -0.0;
    double sum = -0.0;
    double sum2 = -0.0;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        const double x = static_cast<double>(i);
        count += bins[i];
        sum += bins[i] * x;
        sum2 += (x * x) * bins[i];
    }
    double mean = 0.0;
    double rms = 0.0;
    double var = 0.0;
    // A count of zero or NaN fails this test, so mean, rms and variance stay 0 and nothing is
    // divided by zero.
    if (count > 0.0) {
        mean = sum / count;
        rms = std::sqrt(sum2 / count);
        // The variance comes from the sums alone: bins {2, 0, 2} have count 4, sum 4 and sum2 8,
        // so (8 - 16 / 4) / 4 = 1. Rounding may push the difference just below zero, and the clamp
        // keeps the square root below from giving NaN.
        var = std::fmax((sum2 - (sum * sum) / count) / count, 0.0);  // NaN gives 0
    }
    const double half = std::floor(count * 0.5);
    double median = 255.0;
    double running = 0.0;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        running += bins[i];
        // The median is the first bin whose running total exceeds the floored half. Bins {2, 2}
        // have half 2, which bin 0 only equals, so the median is 1, the upper of the two middle
        // samples.
        if (running > half) {
            median = static_cast<double>(i);
            break;
        }
    }
    // These start values suit indices up to 255 only, so longer input has to be cut into bands
    // first.
    double lo = 255.0;
    double hi = 0.0;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        if (bins[i] > 0.0) {
            lo = std::min(lo, static_cast<double>(i));
            hi = std::max(hi, static_cast<double>(i));
        }
    }
    // The order of this list is a contract with from_bands, which reads the figures by position.
    return {count, sum, sum2, mean, median, rms, var, std::sqrt(var), lo, hi};
}

StatResult StatResult::from_bands(std::span<const BandStats> bands) {
    StatResult r;
    for (const auto& b : bands) {
        // The indices follow the order in which band_stats lists its figures; a change to one
        // needs the same change to the other.
        r.count.push_back(saturate_cast<std::int64_t>(b[0]));
        r.sum.push_back(b[1]);
        r.sum2.push_back(b[2]);
        r.mean.push_back(b[3]);
        r.median.push_back(saturate_cast<std::int64_t>(b[4]));
        r.rms.push_back(b[5]);
        r.var.push_back(b[6]);
        r.stddev.push_back(b[7]);
        r.extrema.emplace_back(saturate_cast<std::int64_t>(b[8]), saturate_cast<std::int64_t>(b[9]));
    }
    return r;
}

StatResult stat_from_histogram(std::span<const double> histogram) {
    std::vector<BandStats> bands;
    for (std::size_t at = 0; at < histogram.size(); at += 256) {
        // Bin indices restart at 0 in each band. 600 bins give bands of 256, 256 and 88, and an
        // empty histogram gives a result without bands.
        bands.push_back(band_stats(histogram.subspan(at, std::min<std::size_t>(256, histogram.size() - at))));
    }
    return StatResult::from_bands(bands);
}

std::optional<std::pair<double, double>> extrema_f32_le(std::span<const std::uint8_t> bytes) {
    std::optional<std::pair<double, double>> r;
    // One to three bytes left at the end are ignored: 10 bytes hold two samples.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t bits = 0;
        // Building the value by shifts makes the result independent of the host's byte order and
        // of the alignment of the data.
        for (int k = 0; k < 4; ++k) bits |= std::uint32_t{bytes[i + k]} << (8 * k);
        const double v = std::bit_cast<float>(bits);
        // The first sample seeds both ends even if it is NaN. fmin and fmax return the other
        // operand when one is NaN, so the first real number then replaces that seed.
        if (!r) r.emplace(v, v);
        else r = {std::fmin(r->first, v), std::fmax(r->second, v)};  // IEEE minNum and maxNum
    }
    return r;
}

std::optional<std::pair<std::int32_t, std::int32_t>> extrema_i32_le(std::span<const std::uint8_t> bytes) {
    std::optional<std::pair<std::int32_t, std::int32_t>> r;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) bits |= std::uint32_t{bytes[i + k]} << (8 * k);
        // The bits are read as two's complement, so four bytes of 255 give -1.
        const auto v = static_cast<std::int32_t>(bits);
        if (!r) r.emplace(v, v);
        else r = {std::min(r->first, v), std::max(r->second, v)};
    }
    return r;
}

// ---- colour counts ----

std::optional<ColorTableParameters> zarvel_color_table_parameters(std::uint32_t maxcolors) noexcept {
    for (const auto& t : COLOR_TABLES) {
        // The size must be strictly greater than maxcolors, which leaves at least one slot empty
        // to end a probe. For 256 colours the choice is 512 slots with mask 511, not 256.
        if (t.mask + 1 > maxcolors) return t;
    }
    return std::nullopt;
}

ZarvelColorCounts ZarvelColorCounts::new_(std::uint32_t mask, std::size_t sparse_capacity, std::size_t pixel_count) {
    ZarvelColorCounts t;
    // Up to 1024 slots are held densely whatever the pixel count. Above that, mask 4095 is dense
    // for 3000 pixels (4095 < 6000) and sparse for 2000 (4095 >= 4000); from 2^20 + 1 slots on the
    // table is sparse.
    t.dense_ = mask <= 1023 || (mask < 1048576 && mask < 2 * std::uint64_t{pixel_count});
    if (t.dense_) t.slots_.resize(std::size_t{mask} + 1);
    else t.sparse_.reserve(sparse_capacity);
    return t;
}

ZarvelColorCounts::Entry* ZarvelColorCounts::at(std::uint32_t slot) {
    // A dense table returns an entry for an unused slot too, with count 0, while a sparse one
    // returns null. Callers have to treat both as empty.
    if (dense_) return &slots_[slot];  // slot <= mask < slots_.size()
    const auto it = sparse_.find(slot);
    return it == sparse_.end() ? nullptr : &it->second;
}

// The result does not say whether the key was found or the slot is free, so the caller must look
// at the entry again.
std::uint32_t ZarvelColorCounts::find_slot(std::uint32_t key, std::uint32_t mask, std::uint32_t poly) {
    // With mask 7 and key 10 the walk starts at slot 5 (the inverted low bits) with step 3, then
    // visits slot 0, and with the doubled step 6 slot 6.
    std::uint32_t i = mask & ~key;
    std::uint32_t incr = mask & (key ^ (key >> 3));
    // A zero step would probe one slot for ever. Key 0 gets the mask as its step, which moves one
    // slot back: from 7 to 6 with mask 7.
    if (incr == 0) incr = mask;
    // The probe sequence is not proven to reach every slot (measured walks cover a
    // table within about six times its size). Where an unbounded walk would search
    // forever we continue slot by slot from where the bounded walk stopped; lookups
    // retrace the same path, so a key is always found where it was put.
    const std::uint64_t limit = 64 * (std::uint64_t{mask} + 1) + 64;
    for (std::uint64_t probes = 0; probes < limit; ++probes) {
        const Entry* e = at(i);
        if (e == nullptr || e->count == 0 || e->key == key) return i;
        i = (i + incr) & mask;
        incr <<= 1;
        // The step itself is not masked and may stay above the mask; only the slot index is
        // brought back into range.
        if (incr > mask) incr ^= poly;
    }
    // Stepping by one for mask + 1 probes visits each slot once, so any free slot is found.
    for (std::uint64_t probes = 0; probes <= mask; ++probes) {
        const Entry* e = at(i);
        if (e == nullptr || e->count == 0 || e->key == key) return i;
        i = (i + 1) & mask;
    }
    return i;  // a full table: callers never fill every slot (its size exceeds maxcolors)
}

// The mask must be the one given to new_, and mask and poly must stay the same for the life of the
// table, or a key is looked for along another path. The caller keeps colours_so_far, which starts
// at 0 for a new table.
bool ZarvelColorCounts::count(std::uint32_t& colours_so_far, std::uint32_t key, std::uint32_t maxcolors,
                              std::uint32_t mask, std::uint32_t poly) {
    const std::uint32_t slot = find_slot(key, mask, poly);
    Entry* e = at(slot);
    if (e != nullptr && e->count != 0 && e->key == key) {
        ++e->count;
        return true;
    }
    // The limit is tested only for a new key, before anything is stored. With maxcolors 2 a third
    // colour is refused, yet repeats of the first two still count.
    if (colours_so_far >= maxcolors) return false;
    if (e == nullptr) e = &sparse_[slot];
    *e = {key, 1};
    ++colours_so_far;
    return true;
}

// An existing count would be overwritten, not added to, and no colour limit is applied. The count
// must not be 0, since that marks an empty slot.
void ZarvelColorCounts::place(std::uint32_t key, std::uint32_t count, std::uint32_t mask, std::uint32_t poly) {
    const std::uint32_t slot = find_slot(key, mask, poly);
    Entry* e = at(slot);
    if (e == nullptr) e = &sparse_[slot];
    *e = {key, count};
}

std::vector<ColorSlot> ZarvelColorCounts::into_slot_order() && {
    std::vector<ColorSlot> out;
    if (dense_) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].count != 0) out.push_back({static_cast<std::uint32_t>(i), slots_[i].key, slots_[i].count});
        }
        return out;
    }
    out.reserve(sparse_.size());
    for (const auto& [slot, e] : sparse_) out.push_back({slot, e.key, e.count});
    // The hash map iterates in an unspecified order. Slot numbers are unique, so sorting by them
    // gives one definite result.
    std::sort(out.begin(), out.end(), [](const ColorSlot& a, const ColorSlot& b) { return a.slot < b.slot; });
    return out;
}

Result<std::vector<ColorCount>> collect_color_counts(std::span<const ColorSlot> entries, unsigned bands) {
    if (bands < 2 || bands > 4) {
        return std::unexpected(
            error::internal_error("entered unreachable code: getcolors only supports one through four bands"));
    }
    std::vector<ColorCount> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        const auto b = [&e](int i) { return static_cast<std::uint8_t>(e.key >> (8 * i)); };
        ColorCount c{e.count, {b(0), b(1), b(2), b(3)}, static_cast<std::uint8_t>(bands)};
        // The second band sits in the key's top byte: key 0x80000040 gives (0x40, 0x80), and the
        // two middle bytes are dropped.
        if (bands == 2) c.colour = {b(0), b(3), 0, 0};
        else if (bands == 3) c.colour[3] = 0;
        out.push_back(c);
    }
    return out;
}

GreyColorCounts getcolors_rgb8_grayscale(std::span<const std::uint8_t> rgb_samples, std::uint32_t maxcolors,
                                         std::uint32_t mask, std::uint32_t poly) {
    std::array<std::uint32_t, 256> levels{};
    for (std::size_t i = 0; i + 3 <= rgb_samples.size(); i += 3) {
        const std::uint8_t v = rgb_samples[i];
        // A single pixel with unequal samples ends the attempt, and the counts gathered so far are
        // discarded.
        if (rgb_samples[i + 1] != v || rgb_samples[i + 2] != v) return {GreyColorCounts::Kind::NotGrey, {}};
        ++levels[v];
    }
    const auto distinct = static_cast<std::uint32_t>(std::count_if(levels.begin(), levels.end(),
                                                                   [](std::uint32_t c) { return c != 0; }));
    // Checking here means the table below receives at most maxcolors keys, which its size allows
    // for.
    if (distinct > maxcolors) return {GreyColorCounts::Kind::TooMany, {}};
    auto table = ZarvelColorCounts::new_(mask, 256, 0);
    for (std::uint32_t v = 0; v < 256; ++v) {
        // Multiplying by 65793 (0x010101) repeats the level in the three low bytes: level 2
        // becomes 0x020202. Levels go in ascending order, and where two want the same slot the
        // lower one keeps it.
        if (levels[v] != 0) table.place(v * 65793u, levels[v], mask, poly);
    }
    const auto slots = std::move(table).into_slot_order();
    GreyColorCounts r{GreyColorCounts::Kind::Counts, {}};
    r.counts.reserve(slots.size());
    for (const auto& s : slots) {
        const auto v = static_cast<std::uint8_t>(s.key);
        r.counts.push_back({s.count, {v, v, v, 0}, 3});
    }
    return r;
}

// ---- bounding-box row scans ----

namespace {

std::size_t whole_rows(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height) {
    if (width == 0) return 0;
    // Only rows that are complete in the data count: 20 bytes at width 2 hold three rows of 6
    // bytes, whatever greater height is stated. Width 0 is dealt with above because it would
    // divide by zero.
    return std::min<std::size_t>(height, rgb.size() / (std::size_t{width} * 3));
}

bool pixel_set(const std::uint8_t* p) { return (p[0] | p[1] | p[2]) != 0; }

}  // namespace

std::optional<BboxRow> bbox_row_scan(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height) {
    const std::size_t rows = whole_rows(rgb, width, height);
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* row = rgb.data() + y * width * 3;
        std::optional<std::uint32_t> first;
        std::uint32_t last = 0;
        for (std::uint32_t x = 0; x < width; ++x) {
            if (pixel_set(row + std::size_t{x} * 3)) {
                if (!first) first = x;
                last = x;
            }
        }
        // The scan stops at this row, so first and last describe it alone and not the whole box.
        if (first) return BboxRow{static_cast<std::uint32_t>(y), *first, last};
    }
    return std::nullopt;
}

std::optional<std::uint32_t> bbox_last_row_scan(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                std::uint32_t height) {
    // Testing before the decrement lets the unsigned index run down through 0 without wrapping,
    // and with no rows the body is skipped.
    for (std::size_t y = whole_rows(rgb, width, height); y-- > 0;) {
        const std::uint8_t* row = rgb.data() + y * width * 3;
        for (std::uint32_t x = 0; x < width; ++x) {
            if (pixel_set(row + std::size_t{x} * 3)) return static_cast<std::uint32_t>(y);
        }
    }
    return std::nullopt;
}

// ---- entropy ----

Result<double> Image::entropy_with_mask(const Image* mask) const {
    const SharedDynamic px = ZV_TRY(materialized_shared());
    std::vector<std::uint8_t> mask_samples;
    if (mask != nullptr) {
        const SharedDynamic m = ZV_TRY(mask->materialized_shared());
        // Equal dimensions let one pixel index address both the image and the mask.
        if (m->dimensions() != px->dimensions()) return std::unexpected(error::value_error("images do not match"));
        const auto mode = mask->mode();
        if (!mode) return std::unexpected(mode.error());
        if (*mode != "L" && *mode != "1") return std::unexpected(error::value_error("bad transparency mask"));
        mask_samples = m->to_luma8().into_raw();
    }

    // The samples counted and their band count, by storage.
    std::vector<std::uint8_t> converted;
    std::span<const std::uint8_t> samples = px->as_bytes();
    std::size_t stride = px->channels();
    std::size_t bands = stride;
    switch (px->variant()) {
        case DynamicVariant::ImageLuma8:
        case DynamicVariant::ImageLumaA8:
        case DynamicVariant::ImageRgb8:
        case DynamicVariant::ImageRgba8: break;
        case DynamicVariant::ImageLuma16: converted = px->to_luma8().into_raw(); break;
        case DynamicVariant::ImageLumaA16: converted = px->to_luma_alpha8().into_raw(); break;
        case DynamicVariant::ImageRgb16:
            // The samples are converted to four bytes a pixel, but only three are counted, so the
            // added alpha does not affect the result.
            converted = px->to_rgba8().into_raw();
            stride = 4;
            bands = 3;
            break;
        default:
            converted = px->to_rgba8().into_raw();
            stride = 4;
            bands = 4;
            break;
    }
    if (!converted.empty()) samples = converted;

    std::vector<std::uint32_t> bins(bands * 256);
    const std::size_t pixels = samples.size() / stride;
    for (std::size_t p = 0; p < pixels; ++p) {
        if (mask != nullptr && (p >= mask_samples.size() || mask_samples[p] == 0)) continue;
        // Each band has its own 256 bins: value 10 in band 1 falls in bin 266.
        for (std::size_t b = 0; b < bands; ++b) ++bins[b * 256 + samples[p * stride + b]];
    }
    std::uint32_t total = 0;
    for (const std::uint32_t c : bins) total += c;

    constexpr double LOG2_E = 1.4426950408889634;
    double acc = 0.0;
    for (const std::uint32_t c : bins) {
        // An empty bin would give 0 * log(0), which is NaN. Skipping it also avoids the division
        // when nothing was counted.
        if (c == 0) continue;
        // The share is of the samples of all bands together, so the result is one entropy for the
        // image and not a sum over bands.
        const double p = static_cast<double>(c) / static_cast<double>(total);
        // The constant turns natural logarithms into base 2, and fma rounds once per step. Two
        // equally filled bins add -0.5 each, giving an entropy of 1.
        acc = std::fma(p * std::log(p), LOG2_E, acc);
    }
    return -acc;
}

}  // namespace zarvel::image
