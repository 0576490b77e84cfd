#pragma once
// Resizes in tiles, so that no table, map or intermediate grows with the whole image: an axis
// of more outputs than a stripe (65,536) has its weights built a stripe of outputs at a time,
// the output is made a tile (a stripe of rows by a stripe of columns) at a time, each tile's
// two passes run in bands of output rows, and a nearest resize takes its maps a stripe at a
// time. Every resampling engine (8-bit, 16-bit, I, F, on either back end) goes through these.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "compute/pool_cpu/parallel.hpp"
#include "ops/vek_resize.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::ops::vek_resize {

// One axis of a resize: output i reads the inputs around scale x (i + 0.5), moved by the start
// of a source box where there is one.
struct AxisSpec {
    std::uint32_t out = 0;
    std::uint32_t in = 0;
    Kernel kernel = kernel_box;
    double support = 0.5;
    double scale = 0.0;
    std::optional<double> origin;  // float(box start)
};
[[nodiscard]] AxisSpec resize_axis(std::uint32_t out, std::uint32_t in, FilterSpec f) noexcept;
[[nodiscard]] AxisSpec boxed_axis(std::uint32_t out, std::uint32_t in, FilterSpec f, double box_start,
                                  double box_end) noexcept;

// Outputs per stripe (`set_stripe_outputs_for_testing` changes it).
[[nodiscard]] std::uint32_t stripe_outputs() noexcept;

// The table of outputs i0 .. i1 - 1 (its output 0 is the axis's output i0). Each output's
// weights depend on its index alone, so a stripe's table holds the whole table's weights.
// Table is FilterCoeffs (fixed point) or FilterCoeffsF64.
template <class Table>
[[nodiscard]] Table coeffs_stripe(const AxisSpec& a, std::uint32_t i0, std::uint32_t i1);

// The inputs [first, last) every non-empty window of an axis lies in ((0, 0) when all are
// empty), found without building its table.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> source_span(const AxisSpec& a);

// The weights of one axis as the passes read them: `whole` for an axis of at most a stripe of
// outputs (from the cache when it has no box), else built a stripe at a time from `striped`.
// Neither: the axis keeps its size and is not resampled.
template <class Table>
struct AxisWeights {
    std::uint32_t out = 0;
    std::shared_ptr<const Table> whole;
    std::optional<AxisSpec> striped;
    [[nodiscard]] bool resampled() const noexcept { return whole || striped; }
};
[[nodiscard]] AxisWeights<FilterCoeffs> fixed_weights(const AxisSpec& a);
[[nodiscard]] AxisWeights<FilterCoeffsF64> f64_weights(const AxisSpec& a);
template <class Table>
[[nodiscard]] AxisWeights<Table> unresampled(std::uint32_t size) {
    return {size, nullptr, std::nullopt};
}

// One axis of a tile: outputs [o0, o1) from the inputs [first, first + count), which hold
// every window; the table's windows count from `first`. No table: the outputs are the inputs.
template <class Table>
struct TileAxis {
    const Table* t = nullptr;
    std::uint32_t o0 = 0, o1 = 0;
    std::uint64_t first = 0, count = 0;
};

// Counts a stripe's windows from the first input they read: returns the inputs
// [first, first + n) they lie in ((0, 0) when all are empty).
template <class Table>
std::pair<std::uint64_t, std::uint64_t> rebase(Table& t) {
    std::uint64_t lo = std::numeric_limits<std::uint64_t>::max(), hi = 0;
    for (std::size_t i = 0; i < t.count.size(); ++i) {
        if (t.count[i] == 0) continue;
        lo = std::min<std::uint64_t>(lo, t.xmin[i]);
        hi = std::max<std::uint64_t>(hi, std::uint64_t{t.xmin[i]} + t.count[i]);
    }
    if (hi <= lo) lo = hi = 0;
    for (std::size_t i = 0; i < t.count.size(); ++i)
        t.xmin[i] = t.count[i] == 0 ? 0 : static_cast<std::uint32_t>(t.xmin[i] - lo);
    return {lo, hi - lo};
}

// body(axis) for each stripe of an axis's outputs: once with the whole table (windows counted
// from input 0, `in` inputs), or per stripe with a table built for it.
template <class Table, class Body>
void for_each_stripe(const AxisWeights<Table>& a, std::uint32_t in, Body&& body) {
    if (!a.resampled()) return body(TileAxis<Table>{nullptr, 0, a.out, 0, in});
    if (a.whole) return body(TileAxis<Table>{a.whole.get(), 0, a.out, 0, in});
    const std::uint64_t per = stripe_outputs();
    for (std::uint64_t i0 = 0; i0 < a.out; i0 += per) {
        const auto i1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(a.out, i0 + per));
        const auto from = static_cast<std::uint32_t>(i0);
        Table t = coeffs_stripe<Table>(*a.striped, from, i1);
        const auto [first, n] = rebase(t);
        body(TileAxis<Table>{&t, from, i1, first, n});
    }
}

// The output in tiles: rows a stripe at a time, each reading only the source rows its windows
// reach, and within them columns a stripe at a time. tile(x, y) makes output columns
// [x.o0, x.o1) of rows [y.o0, y.o1) from source columns [x.first, x.first + x.count) of rows
// [y.first, y.first + y.count).
template <class Table, class Tile>
void for_each_tile(const AxisWeights<Table>& h, std::uint32_t in_w, const AxisWeights<Table>& v, std::uint32_t in_h,
                   Tile&& tile) {
    for_each_stripe(v, in_h, [&](const TileAxis<Table>& y) {
        for_each_stripe(h, in_w, [&](const TileAxis<Table>& x) { tile(x, y); });
    });
}

// A tile's output rows in bands of about 8 MiB of intermediate rows of `row_bytes` each
// (`set_band_rows_for_testing` fixes the rows per band), each with the intermediate rows
// [lo, hi) its windows read.
struct Band {
    std::size_t y0, y1;
    std::uint64_t lo, hi;
};
[[nodiscard]] std::vector<Band> plan_bands(std::span<const std::uint32_t> xmin, std::span<const std::uint32_t> count,
                                           std::size_t row_bytes);

// The two passes of one tile in bands of output rows: h_rows(r, n, inter) makes intermediate
// rows r .. r + n - 1 (counted as the vertical table counts its inputs) at `inter`, rows of
// `row` samples; v_rows(b, e, inter, lo) makes output rows [b, e) of the table from the
// intermediate rows from row `lo` on. Rows two bands share are moved down rather than made
// again, and no whole intermediate exists.
template <class T, class Table, class HRows, class VRows>
void run_bands(const Table& v, std::size_t row, HRows&& h_rows, VRows&& v_rows) {
    const std::vector<Band> bands = plan_bands(v.xmin, v.count, row * sizeof(T));
    std::uint64_t widest = 0;
    for (const Band& b : bands) widest = std::max(widest, b.hi - b.lo);
    // Every sample a band reads is written first, so the buffer is not zeroed.
    const auto inter = std::make_unique_for_overwrite<T[]>(std::max<std::size_t>(widest * row, 1));
    std::uint64_t have_lo = 0, have_hi = 0;
    for (const Band& band : bands) {
        std::uint64_t from = band.lo;
        if (band.lo >= have_lo && band.lo < have_hi) {
            const std::uint64_t keep = std::min(have_hi, band.hi) - band.lo;
            std::memmove(inter.get(), inter.get() + (band.lo - have_lo) * row, keep * row * sizeof(T));
            from = band.lo + keep;
        }
        if (band.hi > from) h_rows(from, band.hi - from, inter.get() + (from - band.lo) * row);
        have_lo = band.lo;
        have_hi = band.hi;
        v_rows(band.y0, band.y1, static_cast<const T*>(inter.get()), band.lo);
    }
}

// The nearest map that steps a position from `x` by `step` and truncates it, the last input
// standing for positions past the end: a resize's map (from step / 2, plus a box's start).
struct TruncatedSteps {
    double x, step;
    std::uint32_t in;
    std::size_t operator()() noexcept {
        const std::size_t m = x < static_cast<double>(in)
                                  ? static_cast<std::size_t>(raster::traits::primitive::saturate_cast<std::uint64_t>(x))
                                  : in - 1;
        x = step + x;
        return m;
    }
};
// The map of a resize without a box.
[[nodiscard]] inline TruncatedSteps unboxed_steps(std::uint32_t in, std::uint32_t out) noexcept {
    const double step = static_cast<double>(in) / static_cast<double>(out);
    return {step * 0.5, step, in};
}
// The same floored and clamped into the input: the map of a source box [a, b) onto `out`.
struct FlooredSteps {
    double step, x;
    std::uint32_t in;
    FlooredSteps(std::uint32_t in_size, std::uint32_t out, float a, float b) noexcept
        : step(static_cast<double>(b - a) / out), x(step * 0.5 + a), in(in_size) {}
    std::size_t operator()() noexcept {
        const double f = std::clamp(std::floor(x), 0.0, static_cast<double>(in - 1));
        x = x + step;
        return static_cast<std::size_t>(raster::traits::primitive::saturate_cast<std::uint64_t>(f));
    }
};

// A nearest resize in tiles of at most a stripe of outputs each way, so no map grows with the
// axis. make_col() and make_row() make generators of a map's indices in order from output 0
// (some maps accumulate their positions); tile(xm, x0, ym, y0) writes output columns
// x0 .. x0 + |xm| - 1 of rows y0 .. y0 + |ym| - 1.
template <class MakeCol, class MakeRow, class Tile>
void nearest_tiles(std::uint32_t out_w, std::uint32_t out_h, MakeCol&& make_col, MakeRow&& make_row, Tile&& tile) {
    const std::uint64_t per = stripe_outputs();
    std::vector<std::size_t> xm, ym;
    const auto fill = [](auto& next, std::vector<std::size_t>& m, std::uint64_t n) {
        m.resize(n);
        for (auto& i : m) i = next();
    };
    auto next_row = make_row();
    for (std::uint64_t y0 = 0; y0 < out_h; y0 += per) {
        fill(next_row, ym, std::min<std::uint64_t>(per, out_h - y0));
        auto next_col = make_col();
        for (std::uint64_t x0 = 0; x0 < out_w; x0 += per) {
            fill(next_col, xm, std::min<std::uint64_t>(per, out_w - x0));
            tile(std::span<const std::size_t>(xm), static_cast<std::size_t>(x0), std::span<const std::size_t>(ym),
                 static_cast<std::size_t>(y0));
        }
    }
}

// A nearest resize of pixels of P bytes, rows of `in_w` pixels from `src`, into rows of
// `out_w` pixels from `out`, through the maps make_col and make_row make; rows in parallel
// where a tile is large.
template <std::size_t P, class MakeCol, class MakeRow>
void nearest_pixels(const std::uint8_t* src, std::size_t in_w, std::uint32_t out_w, std::uint32_t out_h,
                    std::uint8_t* out, MakeCol&& make_col, MakeRow&& make_row) {
    const std::size_t out_row = std::size_t{out_w} * P;
    const auto tile = [&](std::span<const std::size_t> xm, std::size_t x0, std::span<const std::size_t> ym,
                          std::size_t y0) {
        const auto rows = [&](std::size_t b, std::size_t e) {
            for (std::size_t j = b; j < e; ++j) {
                const std::uint8_t* r = src + ym[j] * in_w * P;
                std::uint8_t* d = out + (y0 + j) * out_row + x0 * P;
                for (std::size_t sx : xm) {
                    std::memcpy(d, r + sx * P, P);
                    d += P;
                }
            }
        };
        if (xm.size() * ym.size() * P < (std::size_t{1} << 18)) rows(0, ym.size());
        else compute::pool_cpu::parallel_for(ym.size(), 1, rows);
    };
    nearest_tiles(out_w, out_h, make_col, make_row, tile);
}

// The same for pixels of 1 to 4 bytes, into a new buffer.
template <class MakeCol, class MakeRow>
std::vector<std::uint8_t> nearest_pixels(std::span<const std::uint8_t> src, std::size_t in_w, std::size_t p,
                                         std::uint32_t out_w, std::uint32_t out_h, MakeCol&& make_col,
                                         MakeRow&& make_row) {
    std::vector<std::uint8_t> out(std::size_t{out_w} * out_h * p);
    const auto run = [&]<std::size_t P>() {
        nearest_pixels<P>(src.data(), in_w, out_w, out_h, out.data(), make_col, make_row);
    };
    switch (p) {
        case 1: run.template operator()<1>(); break;
        case 2: run.template operator()<2>(); break;
        case 3: run.template operator()<3>(); break;
        default: run.template operator()<4>(); break;
    }
    return out;
}

}  // namespace zarvel::ops::vek_resize
