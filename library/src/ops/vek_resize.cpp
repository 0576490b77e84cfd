// Separable resampling.

#include "ops/vek_resize.hpp"
#include "ops/vek_resize_tiles.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <string>
#include <type_traits>
#include <utility>
#include <immintrin.h>

#include "checked_dims.hpp"
#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "forked_child.hpp"
#include "raster/traits/primitive.hpp"
#include "once_cell.hpp"

namespace zarvel::ops::vek_resize {

namespace pr = raster::traits::primitive;
using namespace raster::buffer;

// ---------------------------------------------------------------------------
// Kernels

double kernel_box(double x) noexcept { return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0; }

// Falls linearly from 1 at the centre to 0 at distance 1, so x = 0.25 weighs 0.75.
double kernel_triangle(double x) noexcept {
    const double a = std::fabs(x);
    return a < 1.0 ? 1.0 - a : 0.0;
}

// The cubic with parameter -0.5 in nested form: 1.5a^3 - 2.5a^2 + 1 up to distance 1, then
// -0.5(a^3 - 5a^2 + 8a - 4) up to 2. Both pieces are 0 at a = 1, and the outer one is negative: a
// = 1.5 gives -0.0625. Each fma rounds once, so regrouping the terms can change the last bits of
// the weights.
double kernel_catrom(double x) noexcept {
    const double a = std::fabs(x);
    if (a < 1.0) return std::fma(a, a * std::fma(a, 1.5, -2.5), 1.0);
    if (a < 2.0) return -0.5 * std::fma(a, std::fma(a - 5.0, a, 8.0), -4.0);
    return 0.0;
}

// The product of sinc(x) and sinc(x / 3), cut off at distance 3. Values next to zero return 1
// directly because the quotient would be 0 / 0 at the centre.
double kernel_lanczos3(double x) noexcept {
    constexpr double PI = std::numbers::pi;
    if (std::fabs(x) >= 3.0) return 0.0;
    if (std::fabs(x) < 1e-10) return 1.0;
    const double t = x / 3.0;
    return (std::sin(PI * x) / (PI * x)) * (std::sin(PI * t) / (PI * t));
}

// A sinc times a raised cosine, cut off at distance 1. The exact zero test avoids 0 / 0. The two
// constants are single-precision values widened to double, so writing them as double literals
// would change the weights slightly.
double kernel_hamming(double x) noexcept {
    if (x == 0.0) return 1.0;
    const double a = std::fabs(x);
    if (a >= 1.0) return 0.0;
    const double t = std::numbers::pi * a;
    return std::sin(t) / t * std::fma(std::cos(t), static_cast<double>(0.46f), static_cast<double>(0.54f));
}

// Pairs each filter with its support, the half-width of its window in input pixels before any
// scaling. A code without a case of its own falls back to the box filter; the resize functions
// that treat nearest separately do so before they come here.
FilterSpec filter_from_resample(std::uint8_t filter) noexcept {
    switch (filter) {
        case FILTER_BILINEAR: return {1.0, kernel_triangle};
        case FILTER_BICUBIC: return {2.0, kernel_catrom};
        case FILTER_LANCZOS: return {3.0, kernel_lanczos3};
        case FILTER_BOX: return {0.5, kernel_box};
        case FILTER_HAMMING: return {1.0, kernel_hamming};
        default: return {0.5, kernel_box};
    }
}

// ---------------------------------------------------------------------------
// Coefficient tables

namespace {

// The inputs of one output pixel: its centre in input coordinates, and the pixels start to start +
// count - 1 that lie inside the support and the image.
struct Window {
    double centre;
    std::int64_t start;
    std::int64_t count;
};

// The input pixels output pixel i reads.
Window window(const AxisSpec& a, double sup, std::uint32_t i) {
    // Pixel centres sit at half-integers, hence i + 0.5. Going from 8 to 4 pixels with the
    // triangle filter, scale and support are 2, so output 1 has its centre at 3 and reads inputs 1
    // to 4. A box adds its start to the centre.
    double c = a.scale * (static_cast<double>(i) + 0.5);
    if (a.origin) c = c + *a.origin;
    std::int64_t end = pr::saturate_cast<std::int64_t>(sup + c + 0.5);
    // Both ends are clipped to the image, so windows at the borders hold fewer taps; build_axis
    // makes up for this by normalising what is left.
    end = std::min<std::int64_t>(end, a.in);
    std::int64_t start = pr::saturate_cast<std::int64_t>(c - sup + 0.5);
    start = std::max<std::int64_t>(start, 0);
    // A window that lies wholly beyond the input is empty, not negative.
    return {c, start, std::max<std::int64_t>(end - start, 0)};
}

// Shrinking widens the window by the scale so that the skipped inputs still count; enlarging keeps
// the kernel's own support. build_axis works out the same product, and the counts gathered in
// total_taps match its windows for that reason.
double window_support(const AxisSpec& a) { return a.support * std::max(a.scale, 1.0); }

// Every window's taps together, so a table's tap list is allocated once at its size. Sides
// within the pixel limit keep it below 2^32 (see FilterCoeffs), which the offsets address.
std::size_t total_taps(const AxisSpec& a, std::uint32_t i0, std::uint32_t i1) {
    const double sup = window_support(a);
    std::size_t n = 0;
    for (std::uint32_t i = i0; i < i1; ++i) n += static_cast<std::size_t>(window(a, sup, i).count);
    // Offsets into the tap list are 32-bit numbers, so a longer list could not be addressed; it is
    // treated as an allocation failure.
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    return n;
}

// Calls sink(start, weights) for output pixels i0 .. i1 - 1 with their normalised weights;
// each output's weights depend on nothing but its index. The double tables take the kernel's
// argument as (j - c) + 0.5, the fixed-point ones as (j + 0.5) - c.
template <class Sink>
void build_axis(const AxisSpec& a, bool f64_arg_order, std::uint32_t i0, std::uint32_t i1, Sink&& sink) {
    // When shrinking, the kernel is stretched by the scale, which is done by multiplying its
    // argument by the inverse. When enlarging, the factor is 1 and the kernel keeps its shape.
    const double filterscale = std::max(a.scale, 1.0);
    const double ss = 1.0 / filterscale;
    const double sup = a.support * filterscale;
    std::vector<double> w;
    for (std::uint32_t i = i0; i < i1; ++i) {
        // For 8 to 4 pixels with the triangle filter, output 1 has its centre at 3 and taps 1 to
        // 4. The scaled arguments are -0.75, -0.25, 0.25 and 0.75, the raw weights 0.25, 0.75,
        // 0.75 and 0.25, and after division by their sum of 2 they are 0.125, 0.375, 0.375 and
        // 0.125.
        const auto [c, start, count] = window(a, sup, i);
        w.assign(static_cast<std::size_t>(count), 0.0);
        double sum = 0.0;
        for (std::int64_t k = 0; k < count; ++k) {
            const double j = static_cast<double>(start + k);
            const double arg = f64_arg_order ? (j - c) + 0.5 : (j + 0.5) - c;
            w[static_cast<std::size_t>(k)] = a.kernel(arg * ss);
            sum += w[static_cast<std::size_t>(k)];
        }
        // Dividing by the sum keeps an even area at its own value, also where the border cuts the
        // window. A zero sum, as from an empty window, is left alone to avoid dividing by zero.
        if (sum != 0.0) {
            for (double& v : w) v = v / sum;
        }
        sink(static_cast<std::uint32_t>(start), w);  // start < in
    }
}

constexpr std::uint64_t CACHE_MAX_ENTRIES = 16;
constexpr std::uint64_t CACHE_MAX_BYTES = 8 * 1024 * 1024;

// Overflow sticks at the maximum instead of wrapping to a small number, so an absurd size fails
// the cache's limit rather than slipping under it. sat_mul does the same for products.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// One counter pair per thread, so lookups are counted without a lock and take_resize_cache_stats
// reports the calling thread alone.
thread_local ResizeCacheStats t_cache_stats;

void count_lookup(bool hit) noexcept {
    if (!compute::pipeline_telemetry_enabled()) return;
    std::uint64_t& n = hit ? t_cache_stats.hits : t_cache_stats.misses;
    // The counter stops at its maximum instead of wrapping back to 0.
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

// The key of an axis without a box.
struct CacheKey {
    // The scale is not part of the key because it follows from these two sizes when there is no
    // box. A boxed axis must therefore stay out of the cache: it could match a key whose weights
    // are different.
    std::uint32_t in, out;
    Kernel kernel;
    // The support is compared by its bits, which makes equality exact.
    std::uint64_t support_bits;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// A most-recently-used-first queue of tables under one mutex. Tables are built
// outside the lock; two threads missing the same key may both insert it.
template <class Table>
class CoeffCache {
public:
    // Hands the held mutex to the caller. Until the returned lock is destroyed, every lookup in
    // this cache blocks.
    std::unique_lock<std::mutex> lock_for_testing() { return std::unique_lock(mutex_); }

    // Looks the key up, builds the table on a miss and stores it if it is small enough. The result
    // is a shared pointer, so a table evicted while a resize uses it lives until that resize lets
    // go.
    template <class Build>
    std::shared_ptr<const Table> get(const AxisSpec& a, Build&& build) {
        const CacheKey key{a.in, a.out, a.kernel, std::bit_cast<std::uint64_t>(a.support)};
        {
            std::lock_guard lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->key == key) {
                    // Splicing relinks the node at the front without copying it and leaves the
                    // iterator valid, so the table can still be read through it on return.
                    entries_.splice(entries_.begin(), entries_, it);
                    count_lookup(true);
                    return it->table;
                }
            }
        }
        count_lookup(false);
        // If the build throws, nothing has been inserted and the cache is as before.
        auto table = std::make_shared<const Table>(build());
        // An estimate of the payload: three 32-bit numbers per output and eight bytes per tap. A
        // table of 1000 outputs with 6 taps each counts as 12000 + 48000 = 60000 bytes.
        const std::uint64_t size = sat_add(sat_mul(12, table->xmin.size()), sat_mul(8, tap_count(*table)));
        // A table over the whole budget is used once and not stored; otherwise it would push out
        // every other entry and still not fit.
        if (size > CACHE_MAX_BYTES) return table;
        std::lock_guard lock(mutex_);
        // Evicts from the back, the least recently used end, until both the number of entries and
        // the byte budget leave room. The emptiness test in the byte condition keeps back() from
        // being called on an empty list.
        while (entries_.size() >= CACHE_MAX_ENTRIES || (!entries_.empty() && sat_add(total_, size) > CACHE_MAX_BYTES)) {
            // The minimum keeps the unsigned total from going below zero.
            total_ -= std::min(total_, entries_.back().size);
            entries_.pop_back();
        }
        total_ = sat_add(total_, size);
        entries_.push_front(Entry{key, table, size});
        return table;
    }

private:
    static std::size_t tap_count(const FilterCoeffs& t) { return t.coeffs.size(); }
    static std::size_t tap_count(const FilterCoeffsF64& t) { return t.taps.size(); }
    struct Entry {
        CacheKey key;
        std::shared_ptr<const Table> table;
        std::uint64_t size;
    };
    std::mutex mutex_;
    std::list<Entry> entries_;
    // The sum of the sizes of the stored entries. It is changed together with the list under the
    // mutex.
    std::uint64_t total_ = 0;
    // A child forked while another thread changed the list starts an empty one,
    // whose making allocates nothing.
    forked_child::Renewal renewal_{*this, [](CoeffCache& c) noexcept {
        if (!forked_child::free_lock(c.mutex_)) return;
        ::new (static_cast<void*>(&c.entries_)) std::list<Entry>;
        // The list has just been constructed over the old one, whose nodes are neither walked nor
        // freed, so the byte total has to start again with it.
        c.total_ = 0;
    }};
};

// Never destroyed: calls may still run at exit.
constinit once_cell::Lazy<CoeffCache<FilterCoeffs>*> g_fixed_cache;
// The double tables need a cache of their own: CacheKey does not say which kind of table it stands
// for, and the two kinds hold different numbers for the same axis.
constinit once_cell::Lazy<CoeffCache<FilterCoeffsF64>*> g_f64_cache;
CoeffCache<FilterCoeffs>& fixed_cache() {
    return *g_fixed_cache.get([] { return new CoeffCache<FilterCoeffs>; });
}
CoeffCache<FilterCoeffsF64>& f64_cache() {
    return *g_f64_cache.get([] { return new CoeffCache<FilterCoeffsF64>; });
}

// Output columns (or rows) per stripe of an axis whose weights are built a stripe at a time:
// a stripe's tables stay near a few MiB however long the axis.
constexpr std::uint32_t STRIPE_OUTPUTS = 1u << 16;
std::atomic<std::uint32_t> g_stripe_outputs{STRIPE_OUTPUTS};

// The weights of an axis: striped past a stripe of outputs, else one table, cached unless
// the axis has a box.
template <class Table, class Build>
AxisWeights<Table> weights(const AxisSpec& a, CoeffCache<Table>& cache, Build&& build) {
    // A long axis gets no table at all. The axis description is kept instead, so that the weights
    // can be built a stripe at a time later.
    if (a.out > stripe_outputs()) return {a.out, nullptr, a};
    // An axis with an origin is built fresh on every call, because the cache key has no place for
    // the box.
    if (a.origin) return {a.out, std::make_shared<const Table>(build(a)), std::nullopt};
    // The lambda runs on a miss alone, so a hit costs no weight calculation.
    return {a.out, cache.get(a, [&] { return build(a); }), std::nullopt};
}

}  // namespace

// Holds both caches at once. The braces evaluate from left to right, so the fixed-point cache is
// locked first.
std::pair<std::unique_lock<std::mutex>, std::unique_lock<std::mutex>> lock_coeff_caches_for_testing() {
    return {fixed_cache().lock_for_testing(), f64_cache().lock_for_testing()};
}

// Reads and clears the calling thread's counters in one step, so the next call reports what
// happened since.
ResizeCacheStats take_resize_cache_stats() noexcept { return std::exchange(t_cache_stats, ResizeCacheStats{}); }

// The scale is input pixels per output pixel. The missing origin also marks the axis as one whose
// table may be cached.
AxisSpec resize_axis(std::uint32_t out, std::uint32_t in, FilterSpec f) noexcept {
    return {out, in, f.kernel, f.support, static_cast<double>(in) / static_cast<double>(out), std::nullopt};
}

// The box edges are narrowed to single precision before they are subtracted, and the start stays
// narrowed, so the weights follow the float values of the box. Box 10 to 30 over 5 outputs gives
// scale 4 and origin 10, which puts the centre of output 0 at 4 * 0.5 + 10 = 12.
AxisSpec boxed_axis(std::uint32_t out, std::uint32_t in, FilterSpec f, double box_start, double box_end) noexcept {
    const float d = static_cast<float>(box_end) - static_cast<float>(box_start);
    return {out, in, f.kernel, f.support, static_cast<double>(d) / static_cast<double>(out),
            static_cast<double>(static_cast<float>(box_start))};
}

// Never below 1, since a stripe of no outputs would make no progress. Relaxed order is enough for
// a lone number that guards no other data.
std::uint32_t stripe_outputs() noexcept { return std::max(g_stripe_outputs.load(std::memory_order_relaxed), 1u); }

// Builds the table of outputs i0 to i1 - 1; entry n of the result belongs to output i0 + n. All
// taps sit in one list, and each output finds its own through its offset and count. Weights depend
// on the output's index alone, so a stripe holds the same numbers as that part of a full table.
template <class Table>
Table coeffs_stripe(const AxisSpec& a, std::uint32_t i0, std::uint32_t i1) {
    constexpr bool f64 = std::is_same_v<Table, FilterCoeffsF64>;
    Table t;
    auto& taps = [&]() -> auto& {
        if constexpr (f64) return t.taps;
        else return t.coeffs;
    }();
    t.xmin.reserve(i1 - i0);
    t.count.reserve(i1 - i0);
    t.offset.reserve(i1 - i0);
    // The windows are walked once to count the taps and again to fill them, which avoids regrowing
    // a list that can be very long.
    taps.reserve(total_taps(a, i0, i1));
    build_axis(a, f64, i0, i1, [&](std::uint32_t start, const std::vector<double>& w) {
        t.xmin.push_back(start);
        t.count.push_back(static_cast<std::uint32_t>(w.size()));
        // The offset must be taken before this output's taps are appended, while the list's size
        // is still the position of its first tap.
        t.offset.push_back(static_cast<std::uint32_t>(taps.size()));
        for (double v : w) {
            if constexpr (f64) {
                taps.push_back(v);
            } else {
                // The fixed-point scale is 2^22, matching the shift by 22 that ends each 8-bit
                // sum. Halves round away from zero on both sides: 0.375 becomes 1572864. After
                // rounding, the weights of a window need not add up to exactly 2^22.
                const double s = v * 4194304.0;
                taps.push_back(pr::saturate_cast<std::int64_t>(v >= 0.0 ? s + 0.5 : s - 0.5));
            }
        }
    });
    return t;
}
template FilterCoeffs coeffs_stripe<FilterCoeffs>(const AxisSpec&, std::uint32_t, std::uint32_t);
template FilterCoeffsF64 coeffs_stripe<FilterCoeffsF64>(const AxisSpec&, std::uint32_t, std::uint32_t);

// Finds the smallest range of input pixels that covers every window that is not empty. The boxed
// resize uses it to count the intermediate rows it needs. If all windows are empty, lo is still
// above hi and the answer is the empty range at 0.
std::pair<std::uint64_t, std::uint64_t> source_span(const AxisSpec& a) {
    const double sup = window_support(a);
    std::uint64_t lo = std::numeric_limits<std::uint64_t>::max(), hi = 0;
    for (std::uint32_t i = 0; i < a.out; ++i) {
        const Window win = window(a, sup, i);
        if (win.count == 0) continue;
        lo = std::min(lo, static_cast<std::uint64_t>(win.start));
        hi = std::max(hi, static_cast<std::uint64_t>(win.start + win.count));
    }
    if (hi <= lo) return {0, 0};
    return {lo, hi};
}

// Integer weights for the 8-bit passes. The 16-bit and float passes use f64_weights, which takes
// the same route with the other cache.
AxisWeights<FilterCoeffs> fixed_weights(const AxisSpec& a) {
    return weights(a, fixed_cache(), [](const AxisSpec& s) { return coeffs_stripe<FilterCoeffs>(s, 0, s.out); });
}

AxisWeights<FilterCoeffsF64> f64_weights(const AxisSpec& a) {
    return weights(a, f64_cache(), [](const AxisSpec& s) { return coeffs_stripe<FilterCoeffsF64>(s, 0, s.out); });
}

// Goes straight to the cache and gives one whole table however long the axis is, whereas
// fixed_weights would stripe it.
std::shared_ptr<const FilterCoeffs> precompute_coeffs(std::uint32_t out_size, std::uint32_t in_size,
                                                      std::uint8_t filter) {
    const AxisSpec a = resize_axis(out_size, in_size, filter_from_resample(filter));
    return fixed_cache().get(a, [&] { return coeffs_stripe<FilterCoeffs>(a, 0, out_size); });
}

std::shared_ptr<const FilterCoeffsF64> precompute_coeffs_f64(std::uint32_t out_size, std::uint32_t in_size,
                                                            Kernel kernel, double support) {
    const AxisSpec a = resize_axis(out_size, in_size, {support, kernel});
    return f64_cache().get(a, [&] { return coeffs_stripe<FilterCoeffsF64>(a, 0, out_size); });
}

// Returns the table by value and bypasses the cache, whose key could not tell one box from
// another.
FilterCoeffs precompute_coeffs_boxed(std::uint32_t out_size, std::uint32_t in_size, Kernel kernel, double box_start,
                                     double box_end, double support) {
    return coeffs_stripe<FilterCoeffs>(boxed_axis(out_size, in_size, {support, kernel}, box_start, box_end), 0,
                                       out_size);
}


// ---------------------------------------------------------------------------
// 8-bit passes

namespace {

// min(c 255 / a, 255) at [a][c], and c itself where a is 0: a table, since a division per
// sample costs more than the look-up.
const std::array<std::array<std::uint8_t, 256>, 256>& unpremultiplied() {
    // Built on the first call; a function-local static makes other threads wait until it is
    // complete. It takes 64 KiB and is only read afterwards. For instance, c = 64 with a = 128
    // gives 127, and c = 100 with a = 50 is held at 255.
    static const auto table = [] {
        std::array<std::array<std::uint8_t, 256>, 256> t{};
        // The row for alpha 0 maps each colour to itself, since there is nothing to divide by.
        for (std::uint32_t c = 0; c < 256; ++c) t[0][c] = static_cast<std::uint8_t>(c);
        for (std::uint32_t a = 1; a < 256; ++a)
            for (std::uint32_t c = 0; c < 256; ++c) t[a][c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(c * 255u / a, 255u));
        return t;
    }();
    return table;
}

// The last byte of a pixel is its alpha and is copied unchanged. It is read before anything is
// written, so source and destination may be the same row, as they are when alpha_blocks calls this
// in place.
void premultiply_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, std::size_t ch) {
    for (std::size_t p = 0; p < pixels; ++p, src += ch, dst += ch) {
        const std::uint32_t a = src[ch - 1];
        for (std::size_t c = 0; c + 1 < ch; ++c) dst[c] = premultiplied(src[c], a);
        dst[ch - 1] = src[ch - 1];
    }
}

// Weights narrowed to 32 bits when every sum of a table fits: with |w| summed
// over a window times 255 plus the rounding half below 2^31, 32-bit sums are the
// exact 64-bit sums, and they run faster. `fits_32` only checks; the copy is made
// for the paths that read 32-bit weights (the AVX2 forms build their own tables
// straight from the 64-bit one, so a call holds one narrowed table at most).
bool fits_32(const FilterCoeffs& k) {
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < k.count.size(); ++i) {
        std::int64_t a = 0;
        for (std::size_t j = 0; j < k.count[i]; ++j) {
            const std::int64_t w = k.coeffs[k.offset[i] + j];
            // Rejects weights that a 32-bit number cannot hold, before they are added up.
            if (w > INT32_MAX || w < -INT32_MAX) return false;
            a += w < 0 ? -w : w;
            // Leaving early keeps the running sum small enough that the product below cannot
            // overflow 64 bits.
            if (a > (std::int64_t{1} << 31)) return false;
        }
        worst = std::max(worst, a);
    }
    // For a window of positive weights that sums to 2^22, this is 4194304 * 255 + 2097152 =
    // 1071644672, about half the limit. Negative weights add to the absolute sum, so tables pass
    // until that sum is about twice 2^22.
    return worst * 255 + (std::int64_t{1} << 21) < (std::int64_t{1} << 31);
}

// The narrowed list runs parallel to the original, so the offsets of the 64-bit table serve both.
// With ok false the list is empty and must not be read.
struct NarrowCoeffs {
    std::vector<std::int32_t> w;
    bool ok = false;
};
NarrowCoeffs narrow(const FilterCoeffs& k) {
    NarrowCoeffs n;
    if (!fits_32(k)) return n;
    n.w.assign(k.coeffs.begin(), k.coeffs.end());
    n.ok = true;
    return n;
}

template <class Acc>
inline std::uint8_t clamp_fixed_t(Acc acc) noexcept {
    const Acc v = (acc + (Acc{1} << 21)) >> 22;
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The plain form of the horizontal pass, which the vector forms must match bit for bit. CH is a
// template argument so that the channel loops have a fixed length; Acc is the type of the sums and
// W that of the weights.
template <std::size_t CH, class Acc, class W>
void h_row(const std::uint8_t* src, const FilterCoeffs& k, const W* coeffs, std::uint32_t out_width,
           std::uint8_t* dst) {
    for (std::uint32_t x = 0; x < out_width; ++x, dst += CH) {
        const std::size_t n = k.count[x];
        // An output whose window is empty gets zeros, since it has no weights and its xmin need
        // not point at a pixel.
        if (n == 0) {
            for (std::size_t c = 0; c < CH; ++c) dst[c] = 0;
            continue;
        }
        const W* w = coeffs + k.offset[x];
        // xmin counts pixels, so it is multiplied by the channel count to reach the byte.
        const std::uint8_t* p = src + k.xmin[x] * CH;
        Acc acc[CH] = {};
        for (std::size_t i = 0; i < n; ++i, p += CH) {
            const Acc wi = w[i];
            for (std::size_t c = 0; c < CH; ++c) acc[c] += wi * static_cast<Acc>(p[c]);
        }
        for (std::size_t c = 0; c < CH; ++c) dst[c] = clamp_fixed_t(acc[c]);
    }
}

// Turns the channel count into a template argument. Any count other than 1, 2 or 3 is handled as
// four channels.
template <class Acc, class W>
void h_row_ch(const std::uint8_t* src, std::size_t ch, const FilterCoeffs& k, const W* w, std::uint32_t out_width,
              std::uint8_t* dst) {
    switch (ch) {
        case 1: h_row<1, Acc>(src, k, w, out_width, dst); break;
        case 2: h_row<2, Acc>(src, k, w, out_width, dst); break;
        case 3: h_row<3, Acc>(src, k, w, out_width, dst); break;
        default: h_row<4, Acc>(src, k, w, out_width, dst); break;
    }
}

// A null or failed narrowing selects the 64-bit sums. The bytes are the same either way, because
// the narrow path is taken only if its sums cannot overflow.
void h_row_dispatch(const std::uint8_t* src, std::size_t ch, const FilterCoeffs& k, const NarrowCoeffs* n,
                    std::uint32_t out_width, std::uint8_t* dst) {
    if (n && n->ok) h_row_ch<std::int32_t>(src, ch, k, n->w.data(), out_width, dst);
    else h_row_ch<std::int64_t>(src, ch, k, k.coeffs.data(), out_width, dst);
}

// One output row of the vertical pass: the weighted rows of the intermediate are
// summed whole (exact integers, so the order of the taps does not matter).
template <class Acc, class W>
void v_row(const std::uint8_t* inter, std::size_t row_bytes, const FilterCoeffs& k, const W* coeffs, std::size_t y,
           std::uint64_t base, std::uint8_t* dst, Acc* acc) {
    const std::size_t n = k.count[y];
    if (n == 0) {
        std::memset(dst, 0, row_bytes);
        return;
    }
    const W* w = coeffs + k.offset[y];
    // The intermediate may start at a later row than 0, and `base` is the number of its first row:
    // with xmin 12 and base 10 the sum starts at its third row. base must not exceed xmin, or the
    // subtraction would wrap.
    const std::uint8_t* r = inter + (k.xmin[y] - base) * row_bytes;
    // The buffer is the caller's and is used again for each row, so it must be cleared here. It
    // needs one entry per byte of the row.
    std::fill(acc, acc + row_bytes, 0);
    for (std::size_t i = 0; i < n; ++i, r += row_bytes) {
        const Acc wi = w[i];
        for (std::size_t b = 0; b < row_bytes; ++b) acc[b] += wi * static_cast<Acc>(r[b]);
    }
    for (std::size_t b = 0; b < row_bytes; ++b) dst[b] = clamp_fixed_t(acc[b]);
}

// Vector forms of the 32-bit passes (SSE4.1, chosen at run time). They compute
// the same exact integer sums as the scalar loops above.
inline std::uint32_t load_px(const std::uint8_t* p, std::size_t ch, bool room) noexcept {
    std::uint32_t v = 0;
    if (room) {
        std::memcpy(&v, p, 4);  // may take the next pixel's first byte, which is ignored
        return v;
    }
    // Without room for four bytes, exactly the pixel's own bytes are read, so the last pixel of a
    // buffer does not cause a read beyond it.
    for (std::size_t c = 0; c < ch; ++c) v |= static_cast<std::uint32_t>(p[c]) << (8 * c);
    return v;
}

// Needs weights that passed fits_32, because the lanes add in 32 bits, and a processor with
// SSE4.1, which run_tile checks before calling. One channel takes four taps at a time; more
// channels take one pixel at a time with a lane per channel.
[[gnu::target("sse4.1")]] void h_row_sse41(const std::uint8_t* src, std::size_t row_bytes, std::size_t ch,
                                            const FilterCoeffs& k, const std::int32_t* coeffs,
                                            std::uint32_t out_width, std::uint8_t* dst) {
    const __m128i half = _mm_set1_epi32(1 << 21);
    for (std::uint32_t x = 0; x < out_width; ++x, dst += ch) {
        const std::size_t n = k.count[x];
        if (n == 0) {
            std::memset(dst, 0, ch);
            continue;
        }
        const std::int32_t* w = coeffs + k.offset[x];
        const std::size_t first = k.xmin[x] * ch;
        const std::uint8_t* p = src + first;
        __m128i acc = _mm_setzero_si128();
        if (ch == 1) {
            std::size_t i = 0;
            // Four taps per step. The bound also keeps the four-byte load inside the window, so it
            // needs no check against the row's end.
            for (; i + 4 <= n; i += 4) {
                const __m128i px = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(load_px(p + i, 1, true))));
                const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
                acc = _mm_add_epi32(acc, _mm_mullo_epi32(px, wv));
            }
            // Folds the four lanes into one: the first shuffle swaps the 64-bit halves, the second
            // swaps neighbours, and lane 0 then holds the whole sum.
            acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
            acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
            std::int32_t sum = _mm_cvtsi128_si32(acc);
            for (; i < n; ++i) sum += w[i] * static_cast<std::int32_t>(p[i]);
            dst[0] = clamp_fixed_t(sum);
            continue;
        }
        // Pixels whose 4-byte read stays inside the row.
        const std::size_t roomy = row_bytes >= 4 + first ? (row_bytes - 4 - first) / ch + 1 : 0;
        // Early pixels are loaded with one four-byte read, later ones byte by byte. With a row of
        // 30 bytes, 3 channels and a window from byte 21, two pixels are roomy: the reads at 21
        // and 24 end by byte 28, while one at 27 would end at 31.
        for (std::size_t i = 0; i < n; ++i, p += ch) {
            const __m128i px = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(load_px(p, ch, i < roomy))));
            acc = _mm_add_epi32(acc, _mm_mullo_epi32(px, _mm_set1_epi32(w[i])));
        }
        acc = _mm_srai_epi32(_mm_add_epi32(acc, half), 22);
        // The two saturating packs do the clamping: first to signed 16 bits, then to unsigned 8,
        // so negative sums become 0 and large ones 255, as in clamp_fixed_t.
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(acc, acc), _mm_setzero_si128());
        const std::uint32_t out = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
        // Only the pixel's own bytes are copied, so the bytes after it stay as they are.
        std::memcpy(dst, &out, ch);
    }
}

// Sums whole columns: for each strip of 16 bytes it runs through all the taps before moving to the
// next strip, so the sums stay in registers and need no buffer. The weights must have passed
// fits_32.
[[gnu::target("sse4.1")]] void v_row_sse41(const std::uint8_t* inter, std::size_t row_bytes, const FilterCoeffs& k,
                                            const std::int32_t* coeffs, std::size_t y, std::uint64_t base,
                                            std::uint8_t* dst) {
    const std::size_t n = k.count[y];
    if (n == 0) {
        std::memset(dst, 0, row_bytes);
        return;
    }
    const std::int32_t* w = coeffs + k.offset[y];
    const std::uint8_t* rows = inter + (k.xmin[y] - base) * row_bytes;
    const __m128i half = _mm_set1_epi32(1 << 21);
    const __m128i zero = _mm_setzero_si128();
    std::size_t b = 0;
    for (; b + 16 <= row_bytes; b += 16) {
        __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        const std::uint8_t* r = rows + b;
        for (std::size_t i = 0; i < n; ++i, r += row_bytes) {
            const __m128i wv = _mm_set1_epi32(w[i]);
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
            // Bytes are widened in two steps by interleaving them with zeros, first to 16 bits and
            // then to 32, which spreads a strip over the four sums in byte order.
            const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
            a0 = _mm_add_epi32(a0, _mm_mullo_epi32(_mm_unpacklo_epi16(lo, zero), wv));
            a1 = _mm_add_epi32(a1, _mm_mullo_epi32(_mm_unpackhi_epi16(lo, zero), wv));
            a2 = _mm_add_epi32(a2, _mm_mullo_epi32(_mm_unpacklo_epi16(hi, zero), wv));
            a3 = _mm_add_epi32(a3, _mm_mullo_epi32(_mm_unpackhi_epi16(hi, zero), wv));
        }
        a0 = _mm_srai_epi32(_mm_add_epi32(a0, half), 22);
        a1 = _mm_srai_epi32(_mm_add_epi32(a1, half), 22);
        a2 = _mm_srai_epi32(_mm_add_epi32(a2, half), 22);
        a3 = _mm_srai_epi32(_mm_add_epi32(a3, half), 22);
        // The packs join the four sums in the order in which they were split, so the bytes come
        // out in place without a further shuffle.
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + b), packed);
    }
    // The remaining bytes, fewer than 16, are summed one column at a time with the same rounding.
    for (; b < row_bytes; ++b) {
        std::int32_t acc = 0;
        const std::uint8_t* r = rows + b;
        for (std::size_t i = 0; i < n; ++i, r += row_bytes) acc += w[i] * static_cast<std::int32_t>(*r);
        dst[b] = clamp_fixed_t(acc);
    }
}


// AVX2 forms of both 32-bit passes built on 16-bit multiply-adds. A weight w is
// split as hi * 2^15 + lo with lo in [0, 2^15): both halves fit 16 bits, every
// product and pair sum is exact, and the recombined lanes, added modulo 2^32,
// give the exact sum because the narrowed table guarantees it fits 32 bits.
constexpr int SPLIT = 15;

// The shift rounds toward minus infinity, so the split also holds for negative weights: -1 gives
// hi -1 and lo 32767, and -32768 + 32767 is -1 again. fits_32 limits a weight to less than 2^24,
// which leaves the high part well within 16 bits.
inline std::int16_t w_hi(std::int32_t w) noexcept { return static_cast<std::int16_t>(w >> SPLIT); }
inline std::int16_t w_lo(std::int32_t w) noexcept { return static_cast<std::int16_t>(w & ((1 << SPLIT) - 1)); }

// Horizontal weights for 16-byte windows of pixels: a group covers 16/ce taps
// (ce = 1, 2 or 4 lanes per pixel; three channels use four with a zero lane).
// Two layouts of the same words. Arranged: per group, 16 hi then 16 lo words in
// the order the shuffled pixels take, zero past the window (64 bytes a group:
// the fastest, kept while the whole table stays below ARRANGED_MAX_BYTES).
// Compact, for wider tables (a huge row): the hi and lo word of each tap of the
// coefficient table in its order and nothing per output; a group loads the next
// taps of its output, zeroes those past the window and spreads them to their
// lanes. 16 zero words end both arrays, so a last load stays inside them.
constexpr std::size_t ARRANGED_MAX_BYTES = std::size_t{8} << 20;
std::atomic<std::size_t> g_arranged_max{ARRANGED_MAX_BYTES};

// The prepared weights of one horizontal table, along with the byte shuffle that lines pixels up
// with them and the point from which a padded copy of the row is needed. A pad_from equal to the
// output width means that no output needs the copy. The mask is aligned because it is read with an
// aligned load.
struct MaddH {
    std::size_t ce = 4;
    std::size_t taps = 4;  // taps per group
    bool compact = false;
    std::vector<std::int16_t> w;                // arranged
    std::vector<std::uint32_t> group0;          // arranged: first group of each output
    std::vector<std::int16_t> hi, lo;           // compact
    std::size_t pad_from = 0;  // first output whose windows may run past the row
    std::size_t pad_base = 0;  // byte where the copied tail of the row starts
    alignas(32) std::int8_t mask[32] = {};
};

// Prepares a table for h_rows_avx2 and expects one that passed fits_32. A group is 16 taps for one
// channel, 8 for two and 4 for three or four, so that its pixels fit one 16-byte load.
MaddH madd_h(const FilterCoeffs& k, std::size_t ch, std::size_t row_bytes, std::uint32_t out_width) {
    MaddH m;
    m.ce = ch == 3 ? 4 : ch;
    const std::size_t per_lane = 8 / m.ce;
    m.taps = 2 * per_lane;
    // Places the two taps of a pair side by side for each channel, so that one multiply-add sums
    // them. For three channels the words start with bytes 0, 3, 1, 4, 2, 5 and then two zeros for
    // the spare lane. A mask byte of -128 yields zero, which both widens the bytes to words and
    // blanks that lane.
    for (std::size_t j = 0; j < 16; ++j) {
        const std::size_t L = j / 8, q = (j % 8) / 2, mm = j % 2;
        const std::size_t tap = L * per_lane + (q / m.ce) * 2 + mm, c = q % m.ce;
        m.mask[L * 16 + (j % 8) * 2] = c < ch ? static_cast<std::int8_t>(tap * ch + c) : std::int8_t{-128};
        m.mask[L * 16 + (j % 8) * 2 + 1] = -128;
    }
    std::size_t total_groups = 0;
    // Rounds up to whole groups: 6 taps at 4 a group take 2 groups.
    for (std::size_t x = 0; x < out_width; ++x) total_groups += (k.count[x] + m.taps - 1) / m.taps;
    // A group takes 64 bytes in the arranged layout, so the 8 MiB limit is reached at 131072
    // groups.
    m.compact = total_groups > g_arranged_max.load(std::memory_order_relaxed) / 64;
    // Either layout is allocated once, at its final size; each weight fits 32
    // bits because the table passed fits_32.
    if (m.compact) {
        m.hi.resize(k.coeffs.size() + 16);
        m.lo.resize(k.coeffs.size() + 16);
        for (std::size_t i = 0; i < k.coeffs.size(); ++i) {
            const auto v = static_cast<std::int32_t>(k.coeffs[i]);
            m.hi[i] = w_hi(v);
            m.lo[i] = w_lo(v);
        }
    } else {
        m.group0.resize(out_width);
        m.w.resize(32 * total_groups);
        std::int16_t* out = m.w.data();
        for (std::size_t x = 0; x < out_width; ++x) {
            const std::size_t cnt = k.count[x];
            // Counted in groups of 32 words, the unit in which the output pointer moves.
            m.group0[x] = static_cast<std::uint32_t>((out - m.w.data()) / 32);
            const std::int64_t* w = k.coeffs.data() + k.offset[x];
            for (std::size_t gi = 0; gi * m.taps < cnt; ++gi, out += 32) {
                for (std::size_t j = 0; j < 16; ++j) {
                    const std::size_t L = j / 8, q = (j % 8) / 2, mm = j % 2;
                    // This must follow the same order as the shuffle mask above, because word j of
                    // the weights is multiplied by word j of the shuffled pixels.
                    const std::size_t tap = gi * m.taps + L * per_lane + (q / m.ce) * 2 + mm;
                    // Slots past the window get weight zero, so the pixels loaded there add
                    // nothing.
                    const std::int32_t v = tap < cnt ? static_cast<std::int32_t>(w[tap]) : 0;
                    out[j] = w_hi(v);
                    out[16 + j] = w_lo(v);
                }
            }
        }
    }
    m.pad_from = out_width;
    for (std::size_t x = 0; x < out_width; ++x) {
        const std::size_t cnt = k.count[x];
        const std::size_t g = (cnt + m.taps - 1) / m.taps;
        // Looks for the first output whose last 16-byte load would pass the row's end. With 3
        // channels, a row of 30 bytes and 5 taps from pixel 5, the second group ends at 15 + 12 +
        // 16 = 43, so this output needs the padded tail.
        if (cnt != 0 && m.pad_from == out_width && k.xmin[x] * ch + (g - 1) * m.taps * ch + 16 > row_bytes) {
            m.pad_from = x;
            m.pad_base = k.xmin[x] * ch;
        }
    }
    // Window starts need not grow with x, so the copied tail starts at the
    // earliest window of the outputs that read from it.
    for (std::size_t x = m.pad_from; x < out_width; ++x) {
        if (k.count[x] != 0) m.pad_base = std::min(m.pad_base, std::size_t{k.xmin[x]} * ch);
    }
    return m;
}

// Words [0, n) of 16 kept, the rest zeroed: a window into 16 ones then 16 zeros.
alignas(32) constexpr std::int16_t KEEP_WORDS[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                     -1, -1, -1, -1, -1, 0,  0,  0,  0,  0,  0};

// The next taps of a window, `left` of them still inside it, as the lanes of one
// group: ce 1 takes 16 taps in order; ce 2 and 4 take pairs of taps (32-bit
// units) repeated over their channels.
template <std::size_t CE>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i group_words(const std::int16_t* w, std::size_t left) {
    // Slides a window over 16 ones followed by 16 zeros: with 5 taps left it starts at word 11,
    // which keeps five words and clears the rest. Words of the next output's taps, loaded along
    // with these, are cleared that way.
    const __m256i keep =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(KEEP_WORDS + 16 - std::min<std::size_t>(left, 16)));
    // A full 16 words are loaded even where a group uses 8 or 4 of them; the zero words at the end
    // of the arrays leave room for that at the last output.
    const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)), keep);
    if constexpr (CE == 1) return v;
    if constexpr (CE == 2) return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
}

// `tail` holds the row bytes from pad_base on, followed by zeros, for the
// outputs whose last window would read past the row.
// R rows at once share every load of the weights.
template <std::size_t CH, std::size_t R, bool COMPACT>
[[gnu::target("avx2")]] void h_rows_avx2_ch(const std::uint8_t* const* src, const std::uint8_t* const* tail,
                                             const FilterCoeffs& k, const MaddH& m, std::uint32_t out_width,
                                             std::uint8_t* const* dst) {
    constexpr std::size_t ch = CH;
    constexpr std::size_t ce = CH == 3 ? 4 : CH;
    const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(m.mask));
    const __m128i half = _mm_set1_epi32(1 << 21);
    // The bytes a group moves forward, which for three channels is 12 although each load takes 16.
    const std::size_t step = m.taps * ch;
    for (std::size_t x = 0; x < out_width; ++x) {
        const std::size_t g = (k.count[x] + m.taps - 1) / m.taps;
        if (g == 0) {
            for (std::size_t r = 0; r < R; ++r) std::memset(dst[r] + x * ch, 0, ch);
            continue;
        }
        const std::size_t first = k.xmin[x] * ch;
        const bool padded = x >= m.pad_from;
        // The tail copy starts at pad_base, so positions are shifted by it. pad_base is the
        // smallest window start among the outputs that use the tail, so the difference cannot go
        // negative.
        const std::size_t at = padded ? first - m.pad_base : first;
        const std::uint8_t* p[R];
        for (std::size_t r = 0; r < R; ++r) p[r] = (padded ? tail[r] : src[r]) + at;
        const std::size_t cnt = k.count[x];
        const std::int16_t* whi = COMPACT ? m.hi.data() + k.offset[x] : nullptr;
        const std::int16_t* wlo = COMPACT ? m.lo.data() + k.offset[x] : nullptr;
        const std::int16_t* w = COMPACT ? nullptr : m.w.data() + std::size_t{m.group0[x]} * 32;
        __m256i ah[R], al[R];
        for (std::size_t r = 0; r < R; ++r) ah[r] = al[r] = _mm256_setzero_si256();
        for (std::size_t i = 0, o = 0, t = 0; i < g; ++i, o += step, t += m.taps) {
            __m256i wh, wl;
            if constexpr (COMPACT) {
                wh = group_words<ce>(whi + t, cnt - t);
                wl = group_words<ce>(wlo + t, cnt - t);
            } else {
                wh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32 * i));
                wl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32 * i + 16));
            }
            for (std::size_t r = 0; r < R; ++r) {
                // The same 16 bytes are put into both halves of the register, because the shuffle
                // works within each half and the two halves pick different taps.
                const __m256i px = _mm256_shuffle_epi8(
                    _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[r] + o))), mask);
                // High and low parts are summed separately and joined once at the end, so a group
                // costs two multiply-adds and no shift.
                ah[r] = _mm256_add_epi32(ah[r], _mm256_madd_epi16(px, wh));
                al[r] = _mm256_add_epi32(al[r], _mm256_madd_epi16(px, wl));
            }
        }
        // Three-byte pixels are stored as four bytes while the next pixel follows.
        auto put = [&](std::uint8_t* o, std::uint32_t v) {
            // The fourth byte stored is overwritten by the next pixel, which relies on outputs
            // being written from left to right. The last pixel stores three bytes, as a fourth
            // would land beyond this tile's part of the row.
            if (ch == 3 && x + 1 < out_width) std::memcpy(o, &v, 4);
            else std::memcpy(o, &v, ch);
        };
        if constexpr (R == 2) {
            // Both rows reduced in one register: row 0 in the low lane, row 1 in the high.
            const __m256i a0 = _mm256_add_epi32(_mm256_slli_epi32(ah[0], SPLIT), al[0]);
            const __m256i a1 = _mm256_add_epi32(_mm256_slli_epi32(ah[1], SPLIT), al[1]);
            // The two permutations gather the low halves and the high halves of both rows, so one
            // addition folds each row into its own half.
            __m256i t = _mm256_add_epi32(_mm256_permute2x128_si256(a0, a1, 0x20),
                                         _mm256_permute2x128_si256(a0, a1, 0x31));
            // With four lanes a pixel, each half already holds one sum per channel. Two lanes need
            // one more fold and a single channel needs two.
            if constexpr (ce <= 2) t = _mm256_add_epi32(t, _mm256_shuffle_epi32(t, 0x4E));
            if constexpr (ce == 1) t = _mm256_add_epi32(t, _mm256_shuffle_epi32(t, 0xB1));
            t = _mm256_srai_epi32(_mm256_add_epi32(t, _mm256_set1_epi32(1 << 21)), 22);
            t = _mm256_packs_epi32(t, t);
            t = _mm256_packus_epi16(t, t);
            put(dst[0] + x * ch, static_cast<std::uint32_t>(_mm256_cvtsi256_si32(t)));
            put(dst[1] + x * ch, static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(t, 1))));
            continue;
        }
        for (std::size_t r = 0; r < R; ++r) {
            // Puts the weight split back together: the high sums count 2^15 each.
            const __m256i a = _mm256_add_epi32(_mm256_slli_epi32(ah[r], SPLIT), al[r]);
            __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
            if constexpr (ce <= 2) s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
            if constexpr (ce == 1) s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
            s = _mm_srai_epi32(_mm_add_epi32(s, half), 22);
            const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(s, s), _mm_setzero_si128());
            put(dst[r] + x * ch, static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed)));
        }
    }
}

// Rows of the horizontal pass come in blocks of H_BLOCK, the last one possibly short.
constexpr std::size_t H_BLOCK = 2;

// Turns the row count into a template argument. run_tile passes at most H_BLOCK rows at a time.
template <std::size_t CH, bool COMPACT>
void h_rows_avx2_n(const std::uint8_t* const* src, const std::uint8_t* const* tail, std::size_t n,
                   const FilterCoeffs& k, const MaddH& m, std::uint32_t out_width, std::uint8_t* const* dst) {
    switch (n) {
        case 4: return h_rows_avx2_ch<CH, 4, COMPACT>(src, tail, k, m, out_width, dst);
        case 3: return h_rows_avx2_ch<CH, 3, COMPACT>(src, tail, k, m, out_width, dst);
        case 2: return h_rows_avx2_ch<CH, 2, COMPACT>(src, tail, k, m, out_width, dst);
        default: return h_rows_avx2_ch<CH, 1, COMPACT>(src, tail, k, m, out_width, dst);
    }
}

template <std::size_t CH>
void h_rows_avx2_n(const std::uint8_t* const* src, const std::uint8_t* const* tail, std::size_t n,
                   const FilterCoeffs& k, const MaddH& m, std::uint32_t out_width, std::uint8_t* const* dst) {
    if (m.compact) h_rows_avx2_n<CH, true>(src, tail, n, k, m, out_width, dst);
    else h_rows_avx2_n<CH, false>(src, tail, n, k, m, out_width, dst);
}

// The first of three steps that turn run-time choices into template arguments: channels here, then
// the layout of the weights, then the number of rows. The loop over the outputs is then free of
// those branches.
void h_rows_avx2(const std::uint8_t* const* src, const std::uint8_t* const* tail, std::size_t n, std::size_t ch,
                 const FilterCoeffs& k, const MaddH& m, std::uint32_t out_width, std::uint8_t* const* dst) {
    switch (ch) {
        case 1: return h_rows_avx2_n<1>(src, tail, n, k, m, out_width, dst);
        case 2: return h_rows_avx2_n<2>(src, tail, n, k, m, out_width, dst);
        case 3: return h_rows_avx2_n<3>(src, tail, n, k, m, out_width, dst);
        default: return h_rows_avx2_n<4>(src, tail, n, k, m, out_width, dst);
    }
}

// Vertical weights as (hi, lo) words of row pairs; an odd last row pairs with a
// zero weight.
struct MaddV {
    // Each entry holds two 16-bit words, the upper row's weight in the low half and the next row's
    // in the high half. pair0 gives the position of each output row's first pair in both lists.
    std::vector<std::int32_t> hi, lo;
    std::vector<std::uint32_t> pair0;
};

MaddV madd_v(const FilterCoeffs& k) {
    MaddV m;
    m.pair0.resize(k.count.size());
    std::size_t pairs = 0;  // allocated once, at their final size
    // Rounds up, so an output with 5 taps takes 3 pairs.
    for (std::size_t y = 0; y < k.count.size(); ++y) pairs += (k.count[y] + 1) / 2;
    m.hi.reserve(pairs);
    m.lo.reserve(pairs);
    for (std::size_t y = 0; y < k.count.size(); ++y) {
        m.pair0[y] = static_cast<std::uint32_t>(m.hi.size());
        // Each weight fits 32 bits: the table passed fits_32.
        const std::int64_t* w = k.coeffs.data() + k.offset[y];
        for (std::size_t i = 0; i < k.count[y]; i += 2) {
            const auto a = static_cast<std::int32_t>(w[i]);
            // The partner of an odd last row gets weight 0, which lets v_row_avx2 put any readable
            // row in its place.
            const auto b = i + 1 < k.count[y] ? static_cast<std::int32_t>(w[i + 1]) : 0;
            // Both words pass through an unsigned type first; otherwise the sign bits of a
            // negative low word would overwrite the high one. The words -1 and 0 pack to
            // 0x0000FFFF.
            auto pack = [](std::int16_t x, std::int16_t z) {
                return static_cast<std::int32_t>(static_cast<std::uint16_t>(x) |
                                                 (static_cast<std::uint32_t>(static_cast<std::uint16_t>(z)) << 16));
            };
            m.hi.push_back(pack(w_hi(a), w_hi(b)));
            m.lo.push_back(pack(w_lo(a), w_lo(b)));
        }
    }
    return m;
}

// Joins the high and low sums, adds the rounding half and shifts out the fixed-point scale. The
// result is still unclamped; the packs that follow do that.
[[gnu::target("avx2")]] inline __m256i v_combine(__m256i h, __m256i l) {
    const __m256i sum = _mm256_add_epi32(_mm256_slli_epi32(h, SPLIT), l);
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << 21)), 22);
}

// Takes two rows per step and 32 columns per strip, again with all the taps of a strip before the
// next one. It needs the pairs made by madd_v from the same table.
[[gnu::target("avx2")]] void v_row_avx2(const std::uint8_t* inter, std::size_t row_bytes, const FilterCoeffs& k,
                                         const MaddV& m, std::size_t y, std::uint64_t base, std::uint8_t* dst) {
    const std::size_t n = k.count[y];
    if (n == 0) {
        std::memset(dst, 0, row_bytes);
        return;
    }
    const std::uint8_t* rows = inter + (k.xmin[y] - base) * row_bytes;
    const std::int32_t* wh = m.hi.data() + m.pair0[y];
    const std::int32_t* wl = m.lo.data() + m.pair0[y];
    const std::size_t pairs = (n + 1) / 2;
    std::size_t b = 0;
    for (; b + 32 <= row_bytes; b += 32) {
        __m256i h0 = _mm256_setzero_si256(), h1 = h0, h2 = h0, h3 = h0, l0 = h0, l1 = h0, l2 = h0, l3 = h0;
        const std::uint8_t* r = rows + b;
        for (std::size_t i = 0; i < pairs; ++i, r += 2 * row_bytes) {
            // With an odd count the next row may lie outside the intermediate, so the last row is
            // read twice instead; its second weight is 0.
            const std::uint8_t* r2 = 2 * i + 1 < n ? r + row_bytes : r;  // weight 0 when odd
            const __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
            const __m256i B = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r2));
            const __m256i zero = _mm256_setzero_si256();
            // Byte pairs (a, b) as 16-bit pairs; lanes keep their own halves.
            const __m256i lo8 = _mm256_unpacklo_epi8(A, B), hi8 = _mm256_unpackhi_epi8(A, B);
            const __m256i p0 = _mm256_unpacklo_epi8(lo8, zero), p1 = _mm256_unpackhi_epi8(lo8, zero);
            const __m256i p2 = _mm256_unpacklo_epi8(hi8, zero), p3 = _mm256_unpackhi_epi8(hi8, zero);
            const __m256i vh = _mm256_set1_epi32(wh[i]), vl = _mm256_set1_epi32(wl[i]);
            // Each multiply-add gives a times the first weight plus b times the second, exact in
            // 32 bits, for four columns per half.
            h0 = _mm256_add_epi32(h0, _mm256_madd_epi16(p0, vh));
            h1 = _mm256_add_epi32(h1, _mm256_madd_epi16(p1, vh));
            h2 = _mm256_add_epi32(h2, _mm256_madd_epi16(p2, vh));
            h3 = _mm256_add_epi32(h3, _mm256_madd_epi16(p3, vh));
            l0 = _mm256_add_epi32(l0, _mm256_madd_epi16(p0, vl));
            l1 = _mm256_add_epi32(l1, _mm256_madd_epi16(p1, vl));
            l2 = _mm256_add_epi32(l2, _mm256_madd_epi16(p2, vl));
            l3 = _mm256_add_epi32(l3, _mm256_madd_epi16(p3, vl));
        }
        // Per lane: p0 holds bytes 0-3, p1 4-7, p2 8-11, p3 12-15 of that lane.
        const __m256i s01 = _mm256_packs_epi32(v_combine(h0, l0), v_combine(h1, l1));
        // Packing works within each half of the register, just as the unpacking did, so the bytes
        // return to their order without a permutation across halves.
        const __m256i s23 = _mm256_packs_epi32(v_combine(h2, l2), v_combine(h3, l3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + b), _mm256_packus_epi16(s01, s23));
    }
    // The last columns, fewer than 32, use the original 64-bit weights. Narrowing them loses
    // nothing since the table passed fits_32.
    const std::int64_t* w = k.coeffs.data() + k.offset[y];
    for (; b < row_bytes; ++b) {
        std::int32_t acc = 0;
        const std::uint8_t* r = rows + b;
        for (std::size_t i = 0; i < n; ++i, r += row_bytes) acc += static_cast<std::int32_t>(w[i]) * static_cast<std::int32_t>(*r);
        dst[b] = clamp_fixed_t(acc);
    }
}


// Calls body with half-open ranges of rows: once with all of them when serial, otherwise from the
// pool's threads. A body must therefore write only to its own rows and keep its scratch buffers
// local.
template <class Body>
void for_rows(std::size_t count, bool serial, Body&& body) {
    if (serial) body(std::size_t{0}, count);
    else compute::pool_cpu::parallel_for(count, 1, body);
}

// All that the two passes need, for a whole image or a window of it. The source is a view and must
// outlive the run. With the default threshold of 0 neither pass is marked as serial.
struct PassPlan {
    std::span<const std::uint8_t> src;
    std::size_t src_stride = 0;       // bytes from one source row to the next; 0: in_width pixels
    std::uint32_t in_width = 0;
    std::uint32_t in_height = 0;
    std::size_t channels = 1;
    bool alpha = false;
    AxisWeights<FilterCoeffs> h;      // not resampled: rows copied (in width = out width)
    AxisWeights<FilterCoeffs> v;      // not resampled: the source rows are the output's
    std::uint64_t threshold = 0;
};

// Output rows per band of the two-pass resize; 0 sizes bands from the rows.
std::atomic<std::size_t> g_band_rows{0};

// Intermediate rows a band aims at (at least): enough to keep every thread busy,
// few enough that a band stays in the caches and the image never needs a whole
// intermediate.
constexpr std::size_t BAND_BYTES = std::size_t{8} << 20;

// One tile of p into rows of `out_stride` bytes from `out`.
void run_tile(const PassPlan& p, const TileAxis<FilterCoeffs>& x, const TileAxis<FilterCoeffs>& y, std::uint8_t* out,
              std::size_t out_stride) {
    // A tile without a horizontal table copies its columns, and one without a vertical table
    // writes the horizontal result straight to the output. With both, the rows in between live in
    // a buffer that run_bands fills a band at a time. Each pass picks the fastest form the
    // processor and the size of the weights allow, and all forms give the same bytes.
    const std::size_t ch = p.channels;
    const auto out_width = static_cast<std::uint32_t>(x.o1 - x.o0), out_height = y.o1 - y.o0;
    // The tile reads source columns [x.first, x.first + x.count), where its table counts from.
    const std::size_t in_row = static_cast<std::size_t>(x.count) * ch;
    const std::size_t out_row = std::size_t{out_width} * ch;
    const std::size_t stride = p.src_stride != 0 ? p.src_stride : std::size_t{p.in_width} * ch;
    // Moved to the tile's first column only; h_pass adds the rows, with the full source stride.
    const std::uint8_t* src = p.src.data() + x.first * ch;
    const FilterCoeffs* hk = x.t;
    const bool sse41 = compute::cpu_features::has_sse41();
    const bool h_avx2 = hk && compute::cpu_features::has_avx2_fma() && fits_32(*hk);
    // Made only when the AVX2 form is out. If the weights do not fit 32 bits, ok stays false and
    // the pass falls back to 64-bit sums.
    const NarrowCoeffs hn = hk && !h_avx2 ? narrow(*hk) : NarrowCoeffs{};
    const MaddH hm = h_avx2 ? madd_h(*hk, ch, in_row, out_width) : MaddH{};
    // Small tiles run on the calling thread, judged by the pixels the pass would produce against
    // the plan's threshold.
    const bool h_serial = std::uint64_t{out_width} * y.count < p.threshold;
    // Intermediate rows [first, first + count) of the tile's source rows into rows of
    // `inter_stride` bytes from `inter`.
    const auto h_pass = [&](std::size_t first, std::size_t count, std::uint8_t* inter, std::size_t inter_stride) {
        for_rows(count, h_serial, [&](std::size_t b, std::size_t e) {
            if (h_avx2) {
                // Per block row: its premultiplied copy (alpha) and the zero-padded tail.
                const bool padded = hm.pad_from < out_width;
                const std::size_t tail_len = padded ? in_row - hm.pad_base : 0;
                // Both buffers belong to one call of the body, so threads do not share them. They
                // are sized for a block of rows and used again for each block.
                std::vector<std::uint8_t> pm(p.alpha ? H_BLOCK * in_row : 0);
                // The vector starts as zeros and only tail_len bytes of each part are overwritten,
                // so 32 zeros follow the copy. A padded load starts inside the row and takes 16
                // bytes, which stays within them.
                std::vector<std::uint8_t> tails(padded ? H_BLOCK * (tail_len + 32) : 0);
                for (std::size_t r0 = b; r0 < e; r0 += H_BLOCK) {
                    const std::size_t n = std::min(H_BLOCK, e - r0);
                    const std::uint8_t* s[H_BLOCK];
                    const std::uint8_t* t[H_BLOCK] = {};
                    std::uint8_t* d[H_BLOCK];
                    for (std::size_t i = 0; i < n; ++i) {
                        // Three offsets add up to the source row: the tile's first row, the first
                        // row asked for by this band, and the row within this call.
                        s[i] = src + (y.first + first + r0 + i) * stride;
                        d[i] = inter + (r0 + i) * inter_stride;
                        if (p.alpha) {
                            premultiply_row(s[i], pm.data() + i * in_row, x.count, ch);
                            s[i] = pm.data() + i * in_row;
                        }
                        if (padded) {
                            std::uint8_t* ti = tails.data() + i * (tail_len + 32);
                            // Copied after the alpha step, so the tail holds premultiplied bytes
                            // like the row it continues.
                            std::memcpy(ti, s[i] + hm.pad_base, tail_len);
                            t[i] = ti;
                        }
                    }
                    h_rows_avx2(s, t, n, ch, *hk, hm, out_width, d);
                }
                return;
            }
            std::vector<std::uint8_t> scratch(p.alpha ? in_row : 0);
            for (std::size_t r = b; r < e; ++r) {
                const std::uint8_t* s = src + (y.first + first + r) * stride;
                std::uint8_t* d = inter + r * inter_stride;
                if (p.alpha) {
                    premultiply_row(s, scratch.data(), x.count, ch);
                    s = scratch.data();
                }
                // Without AVX2 the order of choice is SSE4.1 on narrowed weights, then the scalar
                // loops, and a plain copy if the width is not resampled.
                if (hk && hn.ok && sse41) h_row_sse41(s, in_row, ch, *hk, hn.w.data(), out_width, d);
                else if (hk) h_row_dispatch(s, ch, *hk, &hn, out_width, d);
                else if (out_row != 0) std::memcpy(d, s, out_row);
            }
        });
    };
    // With no vertical table the tile's source rows are its output rows, so no intermediate is
    // needed and the colours can be divided by alpha in place.
    if (!y.t) {
        h_pass(0, out_height, out, out_stride);
        if (p.alpha)
            for (std::size_t r = 0; r < out_height; ++r) unpremultiply_row(out + r * out_stride, out_width, ch);
        return;
    }
    if (out_width == 0 || out_height == 0) return;
    const FilterCoeffs& vk = *y.t;
    const bool v_serial = std::uint64_t{out_width} * out_height < p.threshold;
    const bool v_avx2 = compute::cpu_features::has_avx2_fma() && fits_32(vk);
    const NarrowCoeffs vn = v_avx2 ? NarrowCoeffs{} : narrow(vk);
    const MaddV vm = v_avx2 ? madd_v(vk) : MaddV{};
    // The horizontal pass makes only the rows the current band of output rows reads; the sums
    // per sample are those of the whole image.
    run_bands<std::uint8_t>(
        vk, out_row,
        [&](std::uint64_t first, std::uint64_t count, std::uint8_t* inter) { h_pass(first, count, inter, out_row); },
        [&](std::size_t y0, std::size_t y1, const std::uint8_t* inter, std::uint64_t base) {
            for_rows(y1 - y0, v_serial, [&](std::size_t b, std::size_t e) {
                // Only the chosen form gets a sum buffer: 64-bit when the weights could not be
                // narrowed, 32-bit for the scalar narrow loop. The AVX2 form uses neither.
                std::vector<std::int64_t> acc64(vn.ok || v_avx2 ? 0 : out_row);
                std::vector<std::int32_t> acc32(vn.ok ? out_row : 0);
                for (std::size_t r = y0 + b; r < y0 + e; ++r) {
                    std::uint8_t* d = out + r * out_stride;
                    if (v_avx2) v_row_avx2(inter, out_row, vk, vm, r, base, d);
                    else if (vn.ok && sse41) v_row_sse41(inter, out_row, vk, vn.w.data(), r, base, d);
                    else if (vn.ok) v_row(inter, out_row, vk, vn.w.data(), r, base, d, acc32.data());
                    else v_row(inter, out_row, vk, vk.coeffs.data(), r, base, d, acc64.data());
                    // Done once both passes are over. Colours are averaged weighted by their
                    // alpha, and dividing earlier would undo that before the rows are blended.
                    if (p.alpha) unpremultiply_row(d, out_width, ch);
                }
            });
        });
}

// Allocates the whole output as zeros and lets each tile fill its own rectangle, whose first byte
// is found from the tile's first output row and column.
std::vector<std::uint8_t> run_passes(const PassPlan& p) {
    const std::size_t out_row = std::size_t{p.h.out} * p.channels;
    std::vector<std::uint8_t> out(std::size_t{p.v.out} * out_row);
    for_each_tile(p.h, p.in_width, p.v, p.in_height,
                  [&](const TileAxis<FilterCoeffs>& x, const TileAxis<FilterCoeffs>& y) {
                      run_tile(p, x, y, out.data() + std::size_t{y.o0} * out_row + std::size_t{x.o0} * p.channels,
                               out_row);
                  });
    return out;
}

// Source rows times output width can be far larger than either image (a column
// stretched into a row); such an intermediate is refused rather than attempted.
Status check_intermediate(std::uint64_t rows, std::uint64_t out_width) {
    constexpr std::uint64_t LIMIT = 4 * checked_dims::MAX_PIXELS;
    // The rows are tested on their own first, which bounds the product before it is compared.
    if (rows > LIMIT || rows * out_width > LIMIT)
        return std::unexpected(error::memory_error("resize intermediate of " + std::to_string(rows) + "\u00d7" +
                                                   std::to_string(out_width) + " pixels is too large"));
    return {};
}

// The plan of a resize without a box of w x h pixels of `ch` bytes.
PassPlan unboxed_plan(std::span<const std::uint8_t> src, std::uint32_t w, std::uint32_t h, std::size_t ch,
                      std::uint32_t out_width, std::uint32_t out_height, std::uint8_t filter) {
    // Fills in sizes, channels and weights. Alpha handling, a source stride other than the packed
    // one, and a threshold are left at their defaults for the caller to set.
    const FilterSpec f = filter_from_resample(filter);
    PassPlan p;
    p.src = src;
    p.in_width = w;
    p.in_height = h;
    p.channels = ch;
    p.h = fixed_weights(resize_axis(out_width, w, f));
    p.v = fixed_weights(resize_axis(out_height, h, f));
    return p;
}

// An absent mode matches no name, so callers treat it as none of the special modes.
bool in_list(ModeName mode, std::initializer_list<std::string_view> names) {
    if (!mode) return false;
    for (auto n : names)
        if (*mode == n) return true;
    return false;
}

bool alpha_layout(DynamicVariant v) {
    return v == DynamicVariant::ImageLumaA8 || v == DynamicVariant::ImageRgba8;
}

// Premultiplying is for straight alpha only. It is skipped for nearest, which blends nothing, for
// layouts without an alpha byte, and for the listed modes, whose last byte is not to be treated as
// straight alpha. An absent mode counts as ordinary alpha.
bool alpha_applies(DynamicVariant v, std::uint8_t filter, ModeName mode) {
    return filter != FILTER_NEAREST && alpha_layout(v) && !in_list(mode, {"CMYK", "RGBa", "RGBX", "La", "PA", "F", "I"});
}

Status check_output(std::uint32_t w, std::uint32_t h) {
    // Widened before multiplying, so the product of two 32-bit sides cannot wrap.
    const std::uint64_t n = std::uint64_t{w} * h;
    if (n > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(n));
    return {};
}

// Zeros of w × h for an empty source or size: 16-bit L keeps its storage, anything else is
// RGBA, which the callers turn into the input's own byte layout.
Result<DynamicImage> zero_like(const DynamicImage& src, std::uint32_t w, std::uint32_t h) {
    if (src.variant() == DynamicVariant::ImageLuma16) return DynamicImage(ZV_TRY(Luma16Buffer::new_(w, h)));
    return DynamicImage(ZV_TRY(Rgba8Buffer::new_(w, h)));
}

bool all_zero(std::span<const std::uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

// The nearest resize of pixels of `ch` bytes from rows of `in_w` pixels, through the maps
// `col` and `row`.
template <class Col, class Row>
std::vector<std::uint8_t> nearest_bytes(std::span<const std::uint8_t> src, std::uint32_t in_w, std::size_t ch,
                                        std::uint32_t out_w, std::uint32_t out_h, Col col, Row row) {
    // The maps are passed as functions that return a copy, so each user starts from an unadvanced
    // map.
    return nearest_pixels(src, in_w, ch, out_w, out_h, [&] { return col; }, [&] { return row; });
}

}  // namespace

// Like the two setters below, returns the previous value so that a test can put it back.
std::size_t set_arranged_weights_limit_for_testing(std::size_t bytes) noexcept {
    return g_arranged_max.exchange(bytes, std::memory_order_relaxed);
}

std::uint32_t set_stripe_outputs_for_testing(std::uint32_t outputs) noexcept {
    return g_stripe_outputs.exchange(outputs, std::memory_order_relaxed);
}

std::size_t set_band_rows_for_testing(std::size_t rows) noexcept {
    return g_band_rows.exchange(rows, std::memory_order_relaxed);
}

// Splits the output rows into runs whose windows together span a limited number of intermediate
// rows. lo and hi of a band bound the source rows that its outputs read. The runs follow each
// other without gaps and cover every output row.
std::vector<Band> plan_bands(std::span<const std::uint32_t> xmin, std::span<const std::uint32_t> count,
                             std::size_t row_bytes) {
    const std::size_t forced = g_band_rows.load(std::memory_order_relaxed);
    // The span aimed at is 8 MiB of rows but at least 8 rows per thread: rows of 4096 bytes give
    // 2048. The inner maximum avoids dividing by an empty row.
    const std::size_t target = std::max<std::size_t>(
        {BAND_BYTES / std::max<std::size_t>(row_bytes, 1), 8 * compute::pool_cpu::current_num_threads(), 1});
    std::vector<Band> bands;
    Band b{0, 0, std::numeric_limits<std::uint64_t>::max(), 0};
    for (std::size_t y = 0; y < count.size(); ++y) {
        std::uint64_t lo = b.lo, hi = b.hi;
        // A row with an empty window joins the band without widening its span.
        if (count[y] != 0) {
            lo = std::min<std::uint64_t>(lo, xmin[y]);
            hi = std::max<std::uint64_t>(hi, std::uint64_t{xmin[y]} + count[y]);
        }
        // Without a forced size a band closes only if it already holds a row. A single window
        // wider than the target thus gets a band of its own, and the loop still moves forward.
        const bool full = forced ? y - b.y0 == forced : (y > b.y0 && hi > lo && hi - lo > target);
        if (full) {
            bands.push_back(b);
            b = Band{y, y, std::numeric_limits<std::uint64_t>::max(), 0};
            // Steps back so that the loop's increment comes to the same row again with a fresh
            // band. y is at least 1 here, because a band is closed only after it holds a row.
            y -= 1;  // the row opens the next band
            continue;
        }
        b.lo = lo;
        b.hi = hi;
        b.y1 = y + 1;
    }
    // The last band is still open when the loop ends, and there is none if there were no rows.
    if (b.y1 > b.y0) bands.push_back(b);
    // A band made only of empty windows still has the starting values, which are turned into an
    // empty range.
    for (Band& x : bands)
        if (x.hi <= x.lo) x.lo = x.hi = 0;
    return bands;
}

// Runs the plain 64-bit loop in every case: the null argument says that there are no narrowed
// weights.
void horizontal_pass_row(std::span<const std::uint8_t> src, std::size_t channels, const FilterCoeffs& coeffs,
                         std::uint32_t out_width, std::span<std::uint8_t> dst) {
    h_row_dispatch(src.data(), channels, coeffs, nullptr, out_width, dst.data());
}

// The source is left untouched, as the premultiplied row is a copy. The result stays
// premultiplied; dividing by alpha is up to the caller.
void horizontal_pass_row_alpha(std::span<const std::uint8_t> src, std::size_t channels, const FilterCoeffs& coeffs,
                               std::uint32_t out_width, std::span<std::uint8_t> dst) {
    std::vector<std::uint8_t> pm(src.size());
    premultiply_row(src.data(), pm.data(), src.size() / channels, channels);
    h_row_dispatch(pm.data(), channels, coeffs, nullptr, out_width, dst.data());
}

// Wraps bytes in the image type of their channel count, and treats any count outside 1 to 3 as 4.
// The size is checked first, before the byte count is worked out from it.
Result<DynamicImage> raw_to_dynamic_owned(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                                          std::size_t channels) {
    ZV_TRY_VOID(check_output(width, height));
    const std::size_t ch = channels >= 1 && channels <= 3 ? channels : 4;
    const std::size_t need = std::size_t{width} * height * ch;
    // Too few bytes give an image of zeros throughout rather than a partly filled one; surplus
    // bytes are cut off by the resize that follows.
    if (bytes.size() < need) bytes.assign(need, 0);
    bytes.resize(need);
    auto wrap = [&]<class B>(std::type_identity<B>) -> Result<DynamicImage> {
        auto b = B::from_raw(width, height, std::move(bytes));
        if (!b) return std::unexpected(error::internal_error("resize output has the wrong length"));
        return DynamicImage(std::move(*b));
    };
    switch (ch) {
        case 1: return wrap(std::type_identity<Luma8Buffer>{});
        case 2: return wrap(std::type_identity<LumaA8Buffer>{});
        case 3: return wrap(std::type_identity<Rgb8Buffer>{});
        default: return wrap(std::type_identity<Rgba8Buffer>{});
    }
}

std::vector<std::uint8_t> four_byte_room(std::uint32_t width, std::uint32_t height) {
    return compute::pool_cpu::huge_zeroed_bytes_prefaulted(std::size_t{width} * height * 4);
}

// An image that already has the wanted size comes back as it is, in its own layout. Otherwise
// 16-bit and float layouts, except 16-bit grey, are converted to 8 bits and sent through here once
// more without their mode, so their result is an 8-bit image and their alpha is treated as
// straight alpha.
Result<DynamicImage> vek_resize(const DynamicImage& src, std::uint32_t out_width, std::uint32_t out_height,
                                std::uint8_t filter, ModeName mode) {
    const auto [w, h] = src.dimensions();
    if (w == out_width && h == out_height) return src;
    if (w == 0 || h == 0 || out_width == 0 || out_height == 0) return zero_like(src, out_width, out_height);
    switch (src.variant()) {
        case DynamicVariant::ImageLuma16: return vek_resize_luma16(src, out_width, out_height, filter, mode, std::nullopt);
        case DynamicVariant::ImageLumaA16:
            return vek_resize(DynamicImage(src.to_luma_alpha8()), out_width, out_height, filter, std::nullopt);
        case DynamicVariant::ImageRgb16:
        case DynamicVariant::ImageRgb32F:
            return vek_resize(DynamicImage(src.to_rgb8()), out_width, out_height, filter, std::nullopt);
        case DynamicVariant::ImageRgba16:
        case DynamicVariant::ImageRgba32F:
            return vek_resize(DynamicImage(src.to_rgba8()), out_width, out_height, filter, std::nullopt);
        case DynamicVariant::ImageLuma8:
        case DynamicVariant::ImageLumaA8:
        case DynamicVariant::ImageRgb8:
        case DynamicVariant::ImageRgba8: break;
    }
    // Comes after the switch, so the byte layouts alone reach it; 16-bit grey makes the same check
    // itself.
    ZV_TRY_VOID(check_output(out_width, out_height));
    const std::size_t ch = src.channels();
    const auto bytes = src.as_bytes();
    // Weighted sums of zeros are zeros, so an all-zero image skips both passes and the building of
    // weights.
    if (all_zero(bytes)) {
        return raw_to_dynamic_owned(std::vector<std::uint8_t>(std::size_t{out_width} * out_height * ch), out_width,
                                    out_height, ch);
    }
    if (filter == FILTER_NEAREST) {
        return raw_to_dynamic_owned(nearest_bytes(bytes, w, ch, out_width, out_height, unboxed_steps(w, out_width),
                                                  unboxed_steps(h, out_height)),
                                    out_width, out_height, ch);
    }
    // Without a box the intermediate counts as one row per source row, each as wide as the output.
    ZV_TRY_VOID(check_intermediate(h, out_width));
    PassPlan p = unboxed_plan(bytes, w, h, ch, out_width, out_height, filter);
    p.alpha = alpha_applies(src.variant(), filter, mode);
    return raw_to_dynamic_owned(run_passes(p), out_width, out_height, ch);
}

// ---------------------------------------------------------------------------
// 16-bit greyscale

std::uint16_t luma16_resample_value(double sum) noexcept {
    // Halves round away from zero, and the clamp then takes care of overshoot from negative
    // weights: 70000.2 becomes 65535 and -3 becomes 0. The cast to 64 bits comes before the clamp,
    // so the narrowing to 16 bits cannot wrap.
    const std::int64_t l = pr::saturate_cast<std::int64_t>(sum >= 0.0 ? sum + 0.5 : sum - 0.5);
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(l, 0, 65535));
}

// Stores the rounded value in the wanted byte order: 0x1234 is written as 0x12, 0x34 when
// big-endian and as 0x34, 0x12 otherwise.
std::array<std::uint8_t, 2> luma16_resample_write(bool big_endian, double sum) noexcept {
    const std::uint16_t v = luma16_resample_value(sum);
    const auto hi = static_cast<std::uint8_t>(v >> 8), lo = static_cast<std::uint8_t>(v);
    return big_endian ? std::array{hi, lo} : std::array{lo, hi};
}

namespace {

// Adds the products one by one in tap order, with a separate multiplication and addition.
// Floating-point sums depend on order and rounding, so reordering or fusing them could change a
// result. The stride is 1 along a row and the row width down a column.
double weighted_sum_seq(std::span<const double> w, const std::uint16_t* s, std::size_t stride) {
    double sum = 0.0;
    for (std::size_t k = 0; k < w.size(); ++k) {
        const double prod = w[k] * static_cast<double>(s[k * stride]);
        sum = sum + prod;
    }
    return sum;
}

}  // namespace

// Handles 16-bit grey with and without a box. Nearest copies samples through index maps; the other
// filters run a horizontal and a vertical pass with double weights and round to 16 bits after
// each.
Result<DynamicImage> vek_resize_luma16(const DynamicImage& src, std::uint32_t out_width, std::uint32_t out_height,
                                       std::uint8_t filter, ModeName /*mode*/, std::optional<ResizeBox> box) {
    const auto* buf = src.as<Luma16Buffer>();
    if (!buf) return std::unexpected(error::value_error("image has wrong mode"));
    ZV_TRY_VOID(check_output(out_width, out_height));
    const auto [w, h] = src.dimensions();
    // Every caller, boxed or not, gets zeros for an empty side: no sample is read.
    if (w == 0 || h == 0 || out_width == 0 || out_height == 0) return zero_like(src, out_width, out_height);
    const std::span<const std::uint16_t> s = buf->samples();
    // Starts as zeros, which is what outputs with an empty window keep.
    std::vector<std::uint16_t> out(std::size_t{out_width} * out_height);
    if (filter == FILTER_NEAREST) {
        TruncatedSteps col = unboxed_steps(w, out_width), row = unboxed_steps(h, out_height);
        if (box) {
            const float l = static_cast<float>(box->left), r = static_cast<float>(box->right);
            const float u = static_cast<float>(box->upper), b = static_cast<float>(box->lower);
            // The map starts at the centre of the first output pixel and moves by the step. Box 10
            // to 30 over 5 outputs has step 4 and starts at 12. The edges are subtracted in single
            // precision before widening.
            col.step = static_cast<double>(r - l) / out_width;
            col.x = col.step * 0.5 + l;
            row.step = static_cast<double>(b - u) / out_height;
            row.x = row.step * 0.5 + u;
        }
        nearest_tiles(
            out_width, out_height, [&] { return col; }, [&] { return row; },
            [&](std::span<const std::size_t> xm, std::size_t x0, std::span<const std::size_t> ym, std::size_t y0) {
                for (std::size_t j = 0; j < ym.size(); ++j) {
                    std::uint16_t* d = &out[(y0 + j) * out_width + x0];
                    for (std::size_t sx : xm) *d++ = s[ym[j] * w + sx];
                }
            });
    } else {
        const FilterSpec f = filter_from_resample(filter);
        const auto hw =
            f64_weights(box ? boxed_axis(out_width, w, f, box->left, box->right) : resize_axis(out_width, w, f));
        const auto vw =
            f64_weights(box ? boxed_axis(out_height, h, f, box->upper, box->lower) : resize_axis(out_height, h, f));
        const bool wide = four_lane_sums();
        // Judged once for the whole image: below 65536 samples over the two passes, starting
        // threads is not worth it.
        const bool serial = std::uint64_t{out_width} * (h + out_height) < 65'536;
        for_each_tile(hw, w, vw, h, [&](const TileAxis<FilterCoeffsF64>& x, const TileAxis<FilterCoeffsF64>& y) {
            const FilterCoeffsF64 &hk = *x.t, &vk = *y.t;
            const std::size_t tw = x.o1 - x.o0;
            // Intermediate rows in groups of four (the four-lane sums take a group at once), in
            // parallel once the work is worth a hand-over.
            const auto h_rows = [&](std::uint64_t r0, std::uint64_t n, std::uint16_t* inter) {
                const std::uint16_t* first = s.data() + (y.first + r0) * w + x.first;
                // Rounds up to whole groups, so 10 rows make 3 groups and the last one holds 2
                // rows.
                for_rows((n + 3) / 4, serial, [&](std::size_t g0, std::size_t g1) {
                    std::vector<double> sums(wide ? 4 * std::min(SUM_BLOCK, tw) : 0), scratch;
                    for (std::size_t g = g0; g < g1; ++g) {
                        const std::size_t r = g * 4, rows = std::min<std::size_t>(4, n - r);
                        if (wide) {
                            const std::uint16_t* in[4];
                            // A short last group repeats its last row, since the four-lane sum
                            // always wants four inputs. The repeated results are dropped, as only
                            // `rows` of them are stored.
                            for (std::size_t i = 0; i < 4; ++i) in[i] = first + (r + std::min(i, rows - 1)) * w;
                            // Working through the columns in blocks keeps the sums buffer at a
                            // fixed size for any tile width.
                            for (std::size_t a = 0; a < tw; a += SUM_BLOCK) {
                                const std::size_t b = std::min(tw, a + SUM_BLOCK);
                                h_sums4(in, hk, a, b, SumRule::Rounded, sums.data(), scratch);
                                for (std::size_t i = 0; i < rows; ++i) {
                                    std::uint16_t* d = inter + (r + i) * tw;
                                    for (std::size_t c = a; c < b; ++c)
                                        d[c] = hk.count[c] != 0 ? luma16_resample_value(sums[4 * (c - a) + i]) : 0;
                                }
                            }
                            continue;
                        }
                        for (std::size_t i = 0; i < rows; ++i) {
                            const std::uint16_t* row = first + (r + i) * w;
                            std::uint16_t* d = inter + (r + i) * tw;
                            for (std::size_t c = 0; c < tw; ++c) {
                                const auto wt = hk.weights(c);
                                // The intermediate holds rounded 16-bit values, not doubles, so
                                // the second pass starts from clamped samples.
                                d[c] = wt.empty() ? 0
                                                  : luma16_resample_value(weighted_sum_seq(wt, row + hk.xmin[c], 1));
                            }
                        }
                    }
                });
            };
            const auto v_rows = [&](std::size_t b, std::size_t e, const std::uint16_t* inter, std::uint64_t lo) {
                for_rows(e - b, serial, [&](std::size_t i0, std::size_t i1) {
                    std::vector<double> sums(wide ? std::min(SUM_BLOCK, tw) : 0);
                    for (std::size_t r = b + i0; r < b + i1; ++r) {
                        const auto wt = vk.weights(r);
                        if (wt.empty()) continue;  // the row stays 0
                        const std::uint16_t* col = inter + (vk.xmin[r] - lo) * tw;
                        // r counts from the start of the tile, so the tile's first output row is
                        // added for the position in the image. The weights and xmin are indexed by
                        // r itself.
                        std::uint16_t* d = &out[(y.o0 + r) * out_width + x.o0];
                        if (wide) {
                            for (std::size_t a = 0; a < tw; a += SUM_BLOCK) {
                                const std::size_t n = std::min(tw - a, SUM_BLOCK);
                                // Each call covers a block of neighbouring columns, stepping down
                                // the intermediate by the tile width.
                                v_sums(col + a, tw, wt, n, SumRule::Rounded, sums.data());
                                for (std::size_t c = 0; c < n; ++c) d[a + c] = luma16_resample_value(sums[c]);
                            }
                        } else {
                            for (std::size_t c = 0; c < tw; ++c)
                                d[c] = luma16_resample_value(weighted_sum_seq(wt, col + c, tw));
                        }
                    }
                });
            };
            run_bands<std::uint16_t>(vk, tw, h_rows, v_rows);
        });
    }
    auto b = Luma16Buffer::from_raw(out_width, out_height, std::move(out));
    if (!b) return std::unexpected(error::internal_error("resize output has the wrong length"));
    return DynamicImage(std::move(*b));
}

// ---------------------------------------------------------------------------
// Boxed resize

namespace {

// The comparison is also true for negative zero, so a sum of -0.0 is stored as plain 0.
float store_f(double sum) noexcept { return sum == 0.0 ? 0.0f : pr::f64_to_f32(sum); }

Result<DynamicImage> boxed_float(const DynamicImage& src, std::uint32_t ow, std::uint32_t oh, std::uint8_t filter,
                                 float L, float U, float R, float B, double left, double upper, double right,
                                 double lower) {
    // The source has four bytes per pixel, and each pixel is one float. Bytes are therefore
    // regrouped into floats before any sum, and the result goes back into the same four-byte
    // layout.
    const auto [w, h] = src.dimensions();
    if (w == 0 || h == 0 || ow == 0 || oh == 0) return zero_like(src, ow, oh);
    const auto bytes = src.as_bytes();
    if (filter == FILTER_NEAREST) {
        // Whole samples moved: the nearest resize of four-byte pixels.
        return raw_to_dynamic_owned(
            nearest_bytes(bytes, w, 4, ow, oh, FlooredSteps(w, ow, L, R), FlooredSteps(h, oh, U, B)), ow, oh, 4);
    }
    // A pass is skipped when the box spans the whole side and the size stays the same, as it would
    // give every sample back unchanged. The comparison uses the single-precision edges.
    const bool need_h = !(L == 0.0f && ow == w && R == static_cast<float>(ow));
    const bool need_v = !(U == 0.0f && oh == h && B == static_cast<float>(oh));
    const FilterSpec f = filter_from_resample(filter);
    const auto hw = need_h ? f64_weights(boxed_axis(ow, w, f, left, right)) : unresampled<FilterCoeffsF64>(ow);
    const auto vw = need_v ? f64_weights(boxed_axis(oh, h, f, upper, lower)) : unresampled<FilterCoeffsF64>(oh);
    std::vector<float> row;  // the source columns a tile reads, of one row
    return four_byte_image<float>(ow, oh, [&](float* out) {
        for_each_tile(hw, w, vw, h, [&](const TileAxis<FilterCoeffsF64>& x, const TileAxis<FilterCoeffsF64>& y) {
            const std::size_t tw = x.o1 - x.o0;
            float* o = out + std::size_t{y.o0} * ow + x.o0;
            // Tile rows [r, r + n) of the horizontal pass into rows of `stride` floats from `dst`.
            const auto h_rows = [&](std::uint64_t r, std::uint64_t n, float* dst, std::size_t stride) {
                row.resize(x.count);
                for (std::uint64_t i = 0; i < n; ++i, dst += stride) {
                    const std::uint8_t* from = bytes.data() + ((y.first + r + i) * w + x.first) * 4;
                    // Copied through memcpy because the image's storage is bytes and is not
                    // accessed as floats directly.
                    if (!row.empty()) std::memcpy(row.data(), from, row.size() * 4);
                    if (!x.t) {
                        std::copy_n(row.data(), tw, dst);
                        continue;
                    }
                    for (std::size_t c = 0; c < tw; ++c) {
                        const auto wt = x.t->weights(c);
                        dst[c] = wt.empty() ? 0.0f : store_f(f_sum_h(wt, &row[x.t->xmin[c]]));
                    }
                }
            };
            // With no vertical pass the rows go straight into the output, so the stride is the
            // image width; the intermediate below is only as wide as the tile.
            if (!y.t) return h_rows(0, y.count, o, ow);
            const FilterCoeffsF64& vk = *y.t;
            run_bands<float>(
                vk, tw, [&](std::uint64_t r, std::uint64_t n, float* inter) { h_rows(r, n, inter, tw); },
                [&](std::size_t b, std::size_t e, const float* inter, std::uint64_t lo) {
                    for (std::size_t r = b; r < e; ++r) {
                        const auto wt = vk.weights(r);
                        if (wt.empty()) continue;  // the row stays 0
                        const float* rows = inter + (vk.xmin[r] - lo) * tw;
                        for (std::size_t c = 0; c < tw; ++c) {
                            // Each fma adds an exact product with one rounding, in the order of
                            // the taps, so changing either can change the last bits of the result.
                            double sum = 0.0;
                            for (std::size_t k = 0; k < wt.size(); ++k)
                                sum = std::fma(wt[k], static_cast<double>(rows[k * tw + c]), sum);
                            o[r * ow + c] = store_f(sum);
                        }
                    }
                });
        });
    });
}

}  // namespace

Result<DynamicImage> vek_resize_boxed_with_parallel_pixel_threshold(const DynamicImage& src, std::uint32_t out_width,
                                                                    std::uint32_t out_height, std::uint8_t filter,
                                                                    ModeName mode, std::uint64_t pixel_threshold,
                                                                    double left, double upper, double right,
                                                                    double lower) {
    // Tries the cheap answers first: the source itself, then a crop. After that come the layouts
    // that need their own path, then the byte images, with zeros and nearest ahead of the filtered
    // passes.
    const auto [w, h] = src.dimensions();
    const float L = static_cast<float>(left), U = static_cast<float>(upper);
    const float R = static_cast<float>(right), B = static_cast<float>(lower);
    // A box with an infinite or NaN edge after narrowing to float takes neither of the two
    // shortcuts, whose casts and comparisons need real numbers.
    const bool finite = std::isfinite(L) && std::isfinite(U) && std::isfinite(R) && std::isfinite(B);
    if (finite && out_width == w && out_height == h && L == 0.0f && U == 0.0f && R == static_cast<float>(w) &&
        B == static_cast<float>(h))
        return src;
    const bool alpha = alpha_applies(src.variant(), filter, mode);
    // Requires whole-number edges, a box exactly as large as the output, and a box inside the
    // image. Images with straight alpha are excluded because premultiplying and dividing changes
    // some colours: a pixel with alpha 0 comes out with colour 0, while a crop would keep its
    // colour.
    if (finite && !alpha && std::floor(L) == L && std::floor(U) == U && R - L == static_cast<float>(out_width) &&
        B - U == static_cast<float>(out_height) && L >= 0.0f && U >= 0.0f &&
        static_cast<double>(L) + out_width <= w && static_cast<double>(U) + out_height <= h) {
        // A whole-pixel box at the output size is a crop, whatever the filter.
        return src.crop_imm(static_cast<std::uint32_t>(L), static_cast<std::uint32_t>(U), out_width, out_height);
    }
    // Comes after the two shortcuts, which hand back the source or a part of it and so make
    // nothing larger.
    ZV_TRY_VOID(check_output(out_width, out_height));
    switch (src.variant()) {
        case DynamicVariant::ImageLuma16:
            return vek_resize_luma16(src, out_width, out_height, filter, mode, ResizeBox{left, upper, right, lower});
        case DynamicVariant::ImageLumaA16:
            // The converted image re-enters with the same box but without its mode and with
            // threshold 0, so the shortcuts are tried again on the 8-bit copy.
            return vek_resize_boxed_with_parallel_pixel_threshold(DynamicImage(src.to_luma_alpha8()), out_width,
                                                                  out_height, filter, std::nullopt, 0, left, upper,
                                                                  right, lower);
        case DynamicVariant::ImageRgb16:
        case DynamicVariant::ImageRgb32F:
            return vek_resize_boxed_with_parallel_pixel_threshold(DynamicImage(src.to_rgb8()), out_width, out_height,
                                                                  filter, std::nullopt, 0, left, upper, right, lower);
        case DynamicVariant::ImageRgba16:
        case DynamicVariant::ImageRgba32F:
            return vek_resize_boxed_with_parallel_pixel_threshold(DynamicImage(src.to_rgba8()), out_width, out_height,
                                                                  filter, std::nullopt, 0, left, upper, right, lower);
        case DynamicVariant::ImageRgba8:
            // Mode "F" keeps float bits in four-byte pixels, and averaging those bytes one by one
            // would give meaningless numbers. It has to leave here, before the byte paths.
            if (mode && *mode == "F")
                return boxed_float(src, out_width, out_height, filter, L, U, R, B, left, upper, right, lower);
            break;
        case DynamicVariant::ImageLuma8:
        case DynamicVariant::ImageLumaA8:
        case DynamicVariant::ImageRgb8: break;
    }
    const std::size_t ch = src.channels();
    const auto bytes = src.as_bytes();
    const std::uint64_t pixels = std::uint64_t{w} * h;
    // The scan for zeros is limited to 65536 pixels, so large images do not pay for it. The lower
    // bound keeps an empty source out, for which the test would be true without looking at a
    // pixel.
    if (pixels >= 1 && pixels <= 65536 && all_zero(bytes)) {
        return raw_to_dynamic_owned(std::vector<std::uint8_t>(std::size_t{out_width} * out_height * ch), out_width,
                                    out_height, ch);
    }
    if (filter == FILTER_NEAREST) {
        // An empty source has no pixel to pick, so the result is zeros.
        if (w == 0 || h == 0) {
            return raw_to_dynamic_owned(std::vector<std::uint8_t>(std::size_t{out_width} * out_height * ch),
                                        out_width, out_height, ch);
        }
        return raw_to_dynamic_owned(nearest_bytes(bytes, w, ch, out_width, out_height,
                                                  FlooredSteps(w, out_width, L, R), FlooredSteps(h, out_height, U, B)),
                                    out_width, out_height, ch);
    }
    const FilterSpec f = filter_from_resample(filter);
    // An axis is left out when the box covers it fully and its size does not change; its rows or
    // columns then pass through as they are.
    const bool need_v = !(U == 0.0f && out_height == h && B == static_cast<float>(out_height));
    const bool need_h = !(L == 0.0f && out_width == w && R == static_cast<float>(out_width));
    const std::optional<AxisSpec> v_axis =
        need_v ? std::optional(boxed_axis(out_height, h, f, upper, lower)) : std::nullopt;
    // The rows the vertical windows reach are all the intermediate holds.
    const auto [first, last] = v_axis ? source_span(*v_axis) : std::pair<std::uint64_t, std::uint64_t>{0, h};
    // Only the rows that the box reaches are counted, so a small box in a very tall image is not
    // refused for the height of the image.
    ZV_TRY_VOID(check_intermediate(last - first, out_width));
    PassPlan p;
    p.src = bytes;
    p.in_width = w;
    p.in_height = h;
    p.channels = ch;
    p.alpha = alpha;
    p.h = need_h ? fixed_weights(boxed_axis(out_width, w, f, left, right)) : unresampled<FilterCoeffs>(out_width);
    p.v = v_axis ? fixed_weights(*v_axis) : unresampled<FilterCoeffs>(out_height);
    p.threshold = pixel_threshold;
    return raw_to_dynamic_owned(run_passes(p), out_width, out_height, ch);
}

// Resizes a rectangle of an image straight from the image's own rows, without cropping first. An
// empty optional means that this function does not handle the request and nothing has been done;
// an error means that the request itself was refused.
std::optional<Result<DynamicImage>> vek_resize_window(const DynamicImage& src, std::uint32_t left,
                                                      std::uint32_t upper, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t out_width,
                                                      std::uint32_t out_height, std::uint8_t filter, ModeName mode) {
    const auto [w, h] = src.dimensions();
    const DynamicVariant v = src.variant();
    const bool bytes_layout = v == DynamicVariant::ImageLuma8 || v == DynamicVariant::ImageLumaA8 ||
                              v == DynamicVariant::ImageRgb8 || v == DynamicVariant::ImageRgba8;
    // Leaves layouts other than 8-bit, nearest, and modes whose bytes are not plain samples to the
    // caller.
    if (!bytes_layout || filter == FILTER_NEAREST || in_list(mode, {"F", "I", "1"})) return std::nullopt;
    if (width == 0 || height == 0 || out_width == 0 || out_height == 0) return std::nullopt;
    if (width == out_width && height == out_height) return std::nullopt;
    // The sums are made in 64 bits, so a large offset cannot wrap around and pass as inside the
    // image.
    if (std::uint64_t{left} + width > w || std::uint64_t{upper} + height > h) return std::nullopt;
    const std::size_t ch = src.channels();
    const auto bytes = src.as_bytes();
    const std::size_t stride = std::size_t{w} * ch;
    // The passes compute addresses from the stride, so the storage must hold all the rows it
    // promises.
    if (bytes.size() < stride * h) return std::nullopt;
    if (auto out = check_output(out_width, out_height); !out) return std::unexpected(out.error());
    if (auto ok = check_intermediate(height, out_width); !ok) return std::unexpected(ok.error());
    // The view starts at the window's first pixel: with 100 pixels a row, 4 channels, upper 2 and
    // left 3, that is byte 800 + 12 = 812. The weights are made for the window's size, so pixels
    // around it do not contribute.
    PassPlan p = unboxed_plan(bytes.subspan(std::size_t{upper} * stride + std::size_t{left} * ch), width, height, ch,
                              out_width, out_height, filter);
    // Rows are still as far apart as in the whole image, so the stride must replace the packed
    // width that the plan assumes by default.
    p.src_stride = stride;
    p.alpha = alpha_applies(v, filter, mode);
    return raw_to_dynamic_owned(run_passes(p), out_width, out_height, ch);
}

// Resizes four-byte pixels into a buffer of the caller. The plan keeps alpha off, so all four
// channels are filtered independently. A false return means that nothing was written, because
// every check comes before the copy.
bool vek_resize_rgbx_into_window(const DynamicImage& src, std::uint32_t out_width, std::uint32_t out_height,
                                 std::uint8_t filter, std::span<std::uint8_t> dst) {
    const auto [w, h] = src.dimensions();
    if (src.variant() != DynamicVariant::ImageRgba8 || w == 0 || h == 0 || out_width == 0 || out_height == 0)
        return false;
    const std::uint64_t out_px = std::uint64_t{out_width} * out_height;
    if (std::uint64_t{w} * h > checked_dims::MAX_PIXELS || out_px > checked_dims::MAX_PIXELS) return false;
    // The destination must have exactly the output's size, and the source must hold all its
    // pixels.
    if (dst.size() != out_px * 4 || src.as_bytes().size() != std::uint64_t{w} * h * 4) return false;
    if (!check_intermediate(h, out_width)) return false;
    const auto out = run_passes(unboxed_plan(src.as_bytes(), w, h, 4, out_width, out_height, filter));
    std::memcpy(dst.data(), out.data(), out.size());
    return true;
}

// ---------------------------------------------------------------------------
// Standalone alpha helpers

namespace {

// Pixels a block of the whole-image alpha helpers; images of one block run on the calling thread.
constexpr std::size_t ALPHA_BLOCK = 1 << 16;

// row(pixels, n) over every pixel of image, in blocks over the pool.
template <class Row>
void alpha_blocks(DynamicImage& image, Row row) {
    // Images without an alpha layout are left as they are, without an error.
    if (!alpha_layout(image.variant())) return;
    auto bytes = *image.as_bytes_mut();
    const std::size_t ch = image.channels(), pixels = bytes.size() / ch;
    // Rounds up, so a remainder gets a block of its own.
    const std::size_t blocks = (pixels + ALPHA_BLOCK - 1) / ALPHA_BLOCK;
    for_rows(blocks, blocks <= 1, [&](std::size_t b, std::size_t e) {
        // Blocks are turned into pixel ranges here, and the end is cut to the image because the
        // last block is usually short. The ranges of different threads do not overlap, so rows can
        // be changed in place.
        const std::size_t first = b * ALPHA_BLOCK, last = std::min(pixels, e * ALPHA_BLOCK);
        row(bytes.data() + first * ch, last - first, ch);
    });
}

}  // namespace

// The alpha byte picks one 256-entry row of the table, and each colour is replaced by its entry
// there. Alpha itself is not changed, and colours under alpha 0 stay as they are.
void unpremultiply_row(std::uint8_t* px, std::size_t pixels, std::size_t ch) {
    const auto& table = unpremultiplied();
    for (std::size_t p = 0; p < pixels; ++p, px += ch) {
        const auto& by = table[px[ch - 1]];
        for (std::size_t c = 0; c + 1 < ch; ++c) px[c] = by[px[c]];
    }
}

// Colours times alpha / 255 rounded: (a c + 127) / 255 is a / 255 * c + 0.5 truncated in
// doubles for every pair of bytes.
// Written straight into a new buffer by the pool's threads, without a copy first.
DynamicImage premultiply_alpha(const DynamicImage& image) {
    if (!alpha_layout(image.variant())) return image;
    const auto src = image.as_bytes();
    const std::size_t ch = image.channels();
    // The callback gets a byte offset and a length, and it relies on both falling on whole pixels,
    // for which the channel count is passed along. It reads the source at the same offset that it
    // writes.
    auto bytes = compute::pool_cpu::huge_written_bytes(src.size(), ch, [&](std::uint8_t* at, std::size_t offset, std::size_t n) {
        premultiply_row(src.data() + offset, at, n / ch, ch);
    });
    if (auto out = raw_to_dynamic_owned(std::move(bytes), image.width(), image.height(), ch)) return std::move(*out);
    DynamicImage copy = image;  // not reached: the source's shape is a valid output
    alpha_blocks(copy, [](std::uint8_t* px, std::size_t n, std::size_t c) { premultiply_row(px, px, n, c); });
    return copy;
}

void unpremultiply_alpha_in_place(DynamicImage& image) { alpha_blocks(image, unpremultiply_row); }

// Works on a copy, so the argument keeps its premultiplied colours.
DynamicImage unpremultiply_alpha(const DynamicImage& image) {
    DynamicImage out = image;
    unpremultiply_alpha_in_place(out);
    return out;
}

}  // namespace zarvel::ops::vek_resize
