// Drawing on the CPU back end.

#include "compute/pool_cpu/ops/draw.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/ops/draw_spans.hpp"
#include "compute/telemetry.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_cpu::ops::draw {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using raster::traits::primitive::saturate_cast;
namespace rb = raster::buffer;

constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

std::int32_t sat32(std::int64_t v) noexcept { return saturate_cast<std::int32_t>(v); }

// Copies a sample vector in one pass, on huge pages where granted: the canvas
// copy is most of what a small shape costs.
template <class T>
std::vector<T> canvas_copy(std::span<const T> src) {
    std::vector<T> out;
    out.reserve(src.size());
    advise_huge_pages(out.data(), src.size() * sizeof(T));
    out.assign(src.begin(), src.end());
    return out;
}
// Large byte canvases: the pages faulted in by the pool's threads, then copied in
// pieces over the pool.
std::vector<std::uint8_t> canvas_copy(std::span<const std::uint8_t> src) {
    constexpr std::size_t PIECE = std::size_t{1} << 20;
    if (src.size() < 4 * PIECE) return canvas_copy<std::uint8_t>(src);
    std::vector<std::uint8_t> out = huge_uninitialized_bytes_prefaulted(src.size());
    parallel_for((src.size() + PIECE - 1) / PIECE, 1, [&](std::size_t b, std::size_t e) {
        const std::size_t lo = b * PIECE, hi = std::min(src.size(), e * PIECE);
        std::memcpy(out.data() + lo, src.data() + lo, hi - lo);
    });
    return out;
}

}  // namespace

// ---- canvas ----

NativeDrawCanvas NativeDrawCanvas::from_image(const DynamicImage& image, bool blend) {
    count_writable_copy();
    NativeDrawCanvas c;
    c.width_ = image.width();
    c.height_ = image.height();
    c.whole_.assign(c.height_, 0);
    switch (image.variant()) {
        case DynamicVariant::ImageLuma8: c.kind_ = CanvasKind::L; break;
        case DynamicVariant::ImageLumaA8: c.kind_ = CanvasKind::LA; break;
        case DynamicVariant::ImageRgb8:
            c.kind_ = CanvasKind::RGB;
            c.blend_ = blend;
            break;
        case DynamicVariant::ImageRgba8: c.kind_ = CanvasKind::RGBA; break;
        case DynamicVariant::ImageLuma16:
            c.kind_ = CanvasKind::I16;
            c.samples16_ = canvas_copy(image.as<rb::Luma16Buffer>()->samples());
            record_pipeline_allocation(c.samples16_.size() * 2);
            return c;
        default:
            c.kind_ = CanvasKind::RGBA;
            c.bytes_ = std::move(image.to_rgba8()).into_raw();
            record_pipeline_allocation(c.bytes_.size());
            return c;
    }
    c.bytes_ = canvas_copy(image.as_bytes());
    record_pipeline_allocation(c.bytes_.size());
    return c;
}

bool NativeDrawCanvas::draws_over(const DynamicImage& image) noexcept {
    const std::size_t pixels = std::size_t{image.width()} * image.height();
    if (const auto* grey16 = image.as<rb::Luma16Buffer>()) return grey16->samples().size() == pixels;
    return raster::dynamic::is_byte_layout(image.variant()) && image.as_bytes().size() == pixels * image.channels();
}

std::optional<NativeDrawCanvas> NativeDrawCanvas::over(DynamicImage& image, bool blend) {
    if (!draws_over(image)) return std::nullopt;
    NativeDrawCanvas c;
    c.width_ = image.width();
    c.height_ = image.height();
    c.whole_.assign(c.height_, 0);
    if (auto* grey16 = image.as_mut<rb::Luma16Buffer>()) {
        c.kind_ = CanvasKind::I16;
        c.borrowed16_ = grey16->inner_pixels_mut().data();
        return c;
    }
    switch (image.variant()) {
        case DynamicVariant::ImageLuma8: c.kind_ = CanvasKind::L; break;
        case DynamicVariant::ImageLumaA8: c.kind_ = CanvasKind::LA; break;
        case DynamicVariant::ImageRgb8: c.kind_ = CanvasKind::RGB; break;
        case DynamicVariant::ImageRgba8: c.kind_ = CanvasKind::RGBA; break;
        default: return std::nullopt;
    }
    c.set_blend(blend);
    c.borrowed_ = image.as_bytes_mut()->data();
    return c;
}

void NativeDrawCanvas::put_rgba(std::uint32_t x, std::uint32_t y, Ink ink) {
    if (x >= width_ || y >= height_) return;
    put_run(y, x, x, ink);
}

void NativeDrawCanvas::put_run(std::int64_t y, std::int64_t x0, std::int64_t x1, Ink ink) {
    ++runs_;
    if (y < 0 || y >= height_) return;
    x0 = std::max<std::int64_t>(x0, 0);
    x1 = std::min<std::int64_t>(x1, std::int64_t{width_} - 1);
    if (x0 > x1) return;
    const auto row = static_cast<std::uint32_t>(y);
    const auto a = static_cast<std::uint32_t>(x0), b = static_cast<std::uint32_t>(x1);
    if (gathering_) {
        gathered_.push_back({row, a, b, ink});
        return;
    }
    write_run(row, a, b, ink);
}

void NativeDrawCanvas::write_run(std::uint32_t y, std::uint32_t x0, std::uint32_t x1, Ink ink) noexcept {
    // A row that holds the ink whole is left as it is: blended over itself, the ink stays.
    if (whole_rows_ != 0 && ink == cover_ink_ && whole_[y] != 0) return;
    const bool whole_row = x0 == 0 && x1 == width_ - 1;
    if (whole_rows_ == 0 && !whole_row) cover_ink_ = ink;  // note_cover's whole work here, without the call
    else note_cover(y, whole_row, ink);
    const std::size_t n = std::size_t{x1 - x0} + 1;
    const std::size_t pixel = std::size_t{y} * width_ + x0;
    if (kind_ == CanvasKind::I16) {
        std::fill_n((borrowed16_ != nullptr ? borrowed16_ : samples16_.data()) + pixel, n, static_cast<std::uint16_t>(ink));
        return;
    }
    const unsigned c = channels();
    std::uint8_t* const pixels = borrowed_ != nullptr ? borrowed_ : bytes_.data();
    if (!span_key_ || span_key_->first != ink || span_key_->second != blend_) {
        span_ink_ = pool_simd::ops::SpanInk(c, ink, blend_);
        span_key_.emplace(ink, blend_);
    }
    span_ink_.write(pixels + pixel * c, n);
    const auto counts = pool_simd::ops::draw_span_counts(n * c);
    if (__builtin_add_overflow(blocks_, counts.blocks, &blocks_)) blocks_ = UINT64_MAX;
    if (__builtin_add_overflow(tail_, counts.tail, &tail_)) tail_ = UINT64_MAX;
}

void NativeDrawCanvas::gather() {
    gathered_.clear();
    gathering_ = true;
}

void NativeDrawCanvas::write_gathered() noexcept {
    gathering_ = false;
    // Each run asks for the memory of the one eight on, whose row a shape's walk reaches soon
    // after (without it, each row of a narrow band waited on memory).
    constexpr std::size_t AHEAD = 8;
    const std::size_t n = gathered_.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + AHEAD < n) prefetch(gathered_[i + AHEAD].y, gathered_[i + AHEAD].x0);
        const Run& r = gathered_[i];
        write_run(r.y, r.x0, r.x1, r.ink);
    }
    gathered_.clear();
}

void NativeDrawCanvas::prefetch(std::int64_t y, std::int64_t x) const noexcept {
    if (y < 0 || y >= height_ || x < 0 || x >= width_) return;
    const std::size_t pixel = static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x);
    if (kind_ == CanvasKind::I16) {
        __builtin_prefetch((borrowed16_ != nullptr ? borrowed16_ : samples16_.data()) + pixel, 1);
    } else {
        __builtin_prefetch((borrowed_ != nullptr ? borrowed_ : bytes_.data()) + pixel * channels(), 1);
    }
}

// Keeps `whole_` (made with the canvas, so writing allocates nothing) true: a row stays whole
// in the cover ink until another ink writes on it. A blend of the ink over itself gives the ink
// back, so only a whole span that does not blend makes a row whole.
void NativeDrawCanvas::note_cover(std::uint32_t y, bool whole_row, Ink ink) noexcept {
    const std::size_t row = y;
    if (ink != cover_ink_ && whole_rows_ != 0) {
        if (whole_[row] != 0) {
            whole_[row] = 0;
            --whole_rows_;
        }
        if (whole_rows_ != 0) return;
    }
    cover_ink_ = ink;
    if (!whole_row || (blend_ && (ink >> 24) != 255)) return;
    if (std::exchange(whole_[row], 1) == 0) ++whole_rows_;
}

DynamicImage NativeDrawCanvas::into_image() && {
    const std::uint32_t w = width_, h = height_;
    switch (kind_) {
        case CanvasKind::L: return *rb::Luma8Buffer::from_raw(w, h, std::move(bytes_));
        case CanvasKind::LA: return *rb::LumaA8Buffer::from_raw(w, h, std::move(bytes_));
        case CanvasKind::RGB: return *rb::Rgb8Buffer::from_raw(w, h, std::move(bytes_));
        case CanvasKind::RGBA: return *rb::Rgba8Buffer::from_raw(w, h, std::move(bytes_));
        case CanvasKind::I16: return *rb::Luma16Buffer::from_raw(w, h, std::move(samples16_));
    }
    return {};
}

// ---- ellipse walker ----

QuarterWalker QuarterWalker::start(std::int32_t a, std::int32_t b) noexcept {
    QuarterWalker q;
    if (a < 0 || b < 0) return q;
    q.a2 = static_cast<unsigned __int128>(a) * static_cast<unsigned __int128>(a);
    q.b2 = static_cast<unsigned __int128>(b) * static_cast<unsigned __int128>(b);
    q.a2b2 = q.a2 * q.b2;
    q.a = a;
    q.cx = a;
    q.cy = b % 2;
    q.ex = a % 2;
    q.ey = b;
    q.finished = false;
    q.small = a < (1 << 14) && b < (1 << 14);  // every term of the error below 2^58
    return q;
}

namespace {

// The next point from (cx, cy): up, up-left or left, whichever has the least error
// |a²y² + b²x² - a²b²|, in that order of preference; U holds every term.
template <class U>
std::pair<std::int32_t, std::int32_t> least_error_step(U a2, U b2, U a2b2, std::int32_t cx, std::int32_t cy) noexcept {
    const auto error = [&](std::int32_t x, std::int32_t y) {
        const auto ux = static_cast<U>(x), uy = static_cast<U>(y);
        const U s = a2 * (uy * uy) + b2 * (ux * ux);
        return s >= a2b2 ? s - a2b2 : a2b2 - s;
    };
    const std::int32_t ny = cy > I32_MAX - 2 ? I32_MAX : cy + 2;
    std::int32_t bx = cx, by = ny;
    U best = error(bx, by);
    if (cx > 1) {
        if (const auto e = error(cx - 2, ny); e < best) {
            best = e;
            bx = cx - 2;
            by = ny;
        }
        if (const auto e = error(cx - 2, cy); e < best) {
            best = e;
            bx = cx - 2;
            by = cy;
        }
    }
    return {bx, by};
}

}  // namespace

std::optional<std::pair<std::int32_t, std::int32_t>> QuarterWalker::step() noexcept {
    if (finished) return std::nullopt;
    const std::pair<std::int32_t, std::int32_t> here{cx, cy};
    if (cx == ex && cy == ey) {
        finished = true;
        return here;
    }
    using u64 = std::uint64_t;
    const auto [bx, by] = small ? least_error_step<u64>(static_cast<u64>(a2), static_cast<u64>(b2), static_cast<u64>(a2b2), cx, cy)
                                : least_error_step(a2, b2, a2b2, cx, cy);
    if (bx == cx && by == cy) finished = true;  // no progress is possible: never loop
    cx = bx;
    cy = by;
    return here;
}

namespace {

using i128 = __int128;

// The quarter's algebra in exact integers, doubled coordinates: F(x, y) = a²y² + b²x² - a²b².
// The step rule picks, among up (x, y + 2), up-left (x - 2, y + 2) and left (x - 2, y), the
// point of least |F|, preferring them in that order; written out, that is:
// - left, exactly when x > 1 and 2F(x - 2, y) + a²(4y + 4) > 0, i.e. b²(x - 2)² > R(y) with
//   R(y) = a²(b² - (y + 1)² - 1); the test grows with x, so a row's run of left steps ends at
//   T(y) = 2 + the largest v of x's parity with b²v² <= R(y);
// - otherwise up-left, exactly when x > 1 and 2F(x, y + 2) > b²(4x - 4); otherwise up.
// So where the walk enters a row at the point of least |F| on it (N(y)), and never steps left,
// it enters the next at N(y + 2) as long as N drops by at most 2 a row (steep part); and where
// it enters a row at T(y) or right of it and T drops by 2 or more a row, it leaves every row at
// T (flat part). Both hold over whole stretches of rows, checked at their far ends.
// I holds F and the tests' terms: __int128 for any quarter, 64 bits for a small walker's
// (only the row exit is asked of those).
template <class I>
struct QuarterIn {
    I a2, b2;
    std::int64_t a, b;
    int parity;

    QuarterIn(std::int64_t a_, std::int64_t b_) : a2(I{a_} * a_), b2(I{b_} * b_), a(a_), b(b_), parity(a_ % 2) {}

    I f(std::int64_t x, std::int64_t y) const { return a2 * y * y + b2 * x * x - a2 * b2; }
    bool goes_left(std::int64_t x, std::int64_t y) const { return x > 1 && 2 * f(x - 2, y) + a2 * (4 * y + 4) > 0; }
    bool goes_up_left(std::int64_t x, std::int64_t y) const { return x > 1 && 2 * f(x, y + 2) > b2 * (4 * x - 4); }

    // The largest v >= 0 of the walk's parity with b²v² <= q, or -1.
    std::int64_t parity_floor(i128 q) const {
        if (q < 0) return -1;
        auto v = static_cast<std::int64_t>(std::sqrt(static_cast<long double>(q) / static_cast<long double>(b2)));
        while (v > 0 && b2 * v * v > q) --v;
        while (b2 * (v + 1) * (v + 1) <= q) ++v;
        if (v % 2 != parity) --v;
        return v;
    }
    // Where the walk leaves row y, entered at x: the end of its run of left steps.
    std::int64_t row_exit(std::int64_t x, std::int64_t y) const {
        if (!goes_left(x, y)) return x;
        std::int64_t lo = 0, hi = (x - parity) / 2;  // goes_left at x - 2 lo, not at x - 2 hi
        while (hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            (goes_left(x - 2 * mid, y) ? lo : hi) = mid;
        }
        return x - 2 * hi;
    }
    // The point of least |F| on row y, the larger of two equal ones.
    std::int64_t nearest(std::int64_t y) const {
        const i128 q = a2 * (b2 - i128{y} * y);
        const std::int64_t v = parity_floor(q);
        if (v < 0) return parity;
        return q >= b2 * (i128{v + 1} * (v + 1) + 1) ? v + 2 : v;
    }
    i128 r_of(std::int64_t y) const { return a2 * (b2 - i128{y + 1} * (y + 1) - 1); }
    std::int64_t run_end(std::int64_t y) const { return parity_floor(r_of(y)) + 2; }  // T(y); below 2: none
    long double root(std::int64_t y) const {
        return static_cast<long double>(a) / static_cast<long double>(b) *
               std::sqrt(static_cast<long double>(b2 - i128{y} * y));
    }

    // Steep part: from the entry x at row y (x = N(y)), the last row up to `last` whose entry is
    // N of it, with that entry; none when not even the next row is shown.
    std::optional<std::pair<std::int64_t, std::int64_t>> steep(std::int64_t x, std::int64_t y, std::int64_t last) const {
        if (x != nearest(y)) return std::nullopt;
        const auto holds = [&](std::int64_t t) {
            const std::int64_t n = nearest(t);
            if (b2 * (n - 1) < a2 * (t + 1)) return false;  // a left step could come
            if (x - n <= 2) return true;                       // N drops by 2 at most in all
            // N drops by 4 in a row only where the curve moves by more than
            // sqrt((v + 1)² + 1) - sqrt((v - 1)² + 1) there (v its floor); the move grows row by row.
            const std::int64_t v = std::max<std::int64_t>(parity_floor(a2 * (b2 - i128{t} * t)), 0);
            const long double fv = static_cast<long double>(v);
            const long double limit = std::sqrt((fv + 1) * (fv + 1) + 1) - std::sqrt((fv - 1) * (fv - 1) + 1);
            return root(t - 2) - root(t) + 1e-6L < limit;
        };
        std::int64_t lo = 0, hi = (last - y) / 2 + 1;  // rows y + 2k: k = lo holds, k = hi does not
        while (hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            (holds(y + 2 * mid) ? lo : hi) = mid;
        }
        if (lo == 0) return std::nullopt;
        const std::int64_t t = y + 2 * lo;
        return std::pair{nearest(t), t};
    }
    // Flat part: the entry at row `target` from the entry x at row y, when every row between
    // is left at its T.
    std::optional<std::int64_t> flat(std::int64_t x, std::int64_t y, std::int64_t target) const {
        if (r_of(target - 2) < 0 || x < run_end(y)) return std::nullopt;
        if (target - 4 >= y) {
            // T drops by 2 or more a row where sqrt(R) / b does; that drop grows row by row.
            const auto s = [&](std::int64_t t) {
                return std::sqrt(static_cast<long double>(r_of(t))) / static_cast<long double>(b);
            };
            if (!(s(y) - s(y + 2) >= 2.0L + 1e-6L)) return std::nullopt;
        }
        const std::int64_t t = run_end(target - 2);
        return goes_up_left(t, target - 2) ? t - 2 : t;
    }
};
using Quarter = QuarterIn<i128>;

}  // namespace

void QuarterWalker::run_to_row_end() noexcept {
    if (finished || cy > I32_MAX - 2) return;
    cx = static_cast<std::int32_t>(small ? QuarterIn<std::int64_t>(a, ey).row_exit(cx, cy) : Quarter(a, ey).row_exit(cx, cy));
}

std::int32_t QuarterWalker::entry_at_row(std::int32_t a, std::int32_t b, std::int32_t target) noexcept {
    const Quarter q(a, b);
    std::int64_t x = a, y = b % 2;
    while (y < target) {
        if (x <= 1) return static_cast<std::int32_t>(x);  // no step but up is left
        if (const auto s = q.steep(x, y, target)) {
            std::tie(x, y) = *s;
            continue;
        }
        if (const auto e = q.flat(x, y, target)) return static_cast<std::int32_t>(*e);
        const std::int64_t e = q.row_exit(x, y);
        x = q.goes_up_left(e, y) ? e - 2 : e;
        y += 2;
    }
    return static_cast<std::int32_t>(x);
}

EllipseState EllipseState::new_(std::int32_t a, std::int32_t b, std::int32_t w) noexcept {
    EllipseState s;
    s.a_ = a;
    s.b_ = b;
    s.outer_ = QuarterWalker::start(a, b);
    s.leftmost_ = s.pl_ = a >= 0 ? a % 2 : 0;
    if (w < 1) return s;
    const auto first = s.outer_.step();
    if (!first) return s;
    s.pr_ = first->first;
    s.py_ = first->second;
    const std::int32_t d = w > (1 << 30) ? I32_MAX : 2 * w - 2;
    s.d_ = d;
    if (a >= d && b >= d) s.inner_ = QuarterWalker::start(a - d, b - d);
    s.finished_ = false;
    return s;
}

void EllipseState::skip_rows_below(std::int32_t y) noexcept {
    if (finished_ || buffered_ != 0) return;
    const bool inner = !inner_.finished;
    const std::int32_t inner_last = b_ - d_;
    y = std::min(y, b_ - 2);
    if (inner && y == inner_last) y -= 2;
    if (y - py_ < 256 || (y - py_) % 2 != 0) return;
    pr_ = QuarterWalker::entry_at_row(a_, b_, y);
    py_ = y;
    outer_.cx = pr_;
    outer_.cy = y;
    (void)outer_.step();  // the entry itself, as next() takes it
    if (!inner) return;
    if (y > inner_last) {
        inner_.finished = true;
        pl_ = leftmost_;
        return;
    }
    pl_ = QuarterWalker::entry_at_row(a_ - d_, inner_last, y);
    inner_.cx = pl_;
    inner_.cy = y;
    (void)inner_.step();
}

bool EllipseState::next_row(Span& out) noexcept {
    if (finished_) return false;
    const std::int32_t y = py_, r = pr_;
    std::int32_t l = pl_;
    // The points a row holds past its entry give no span: its run of left steps is taken at once.
    if (outer_.cy == y) outer_.run_to_row_end();
    for (;;) {
        const auto p = outer_.step();
        if (!p) {
            finished_ = true;
            break;
        }
        if (p->second > y) {
            pr_ = p->first;
            py_ = p->second;
            break;
        }
    }
    if (inner_.cy == y) inner_.run_to_row_end();
    for (;;) {
        const auto p = inner_.step();
        if (!p) {
            pl_ = leftmost_;
            break;
        }
        if (p->second > y) {
            pl_ = p->first;
            break;
        }
        l = p->first;
    }
    const std::int32_t l2 = l == 0 ? 2 : l;
    const bool inner_gap = l > 0 || l < r;
    if (y > 0 && inner_gap) buffer_[buffered_++] = Span{l2, y, r};
    if (y > 0) buffer_[buffered_++] = Span{-r, y, -l};
    if (inner_gap) buffer_[buffered_++] = Span{l2, -y, r};
    buffer_[buffered_++] = Span{-r, -y, -l};
    out = buffer_[--buffered_];
    return true;
}

namespace {

// A run of one row kept open while what comes next may widen it; written once closed.
// The last run is written by close(), never by the destructor: a write may allocate (a record's
// runs are gathered before they are written) and a destructor cannot report that.
struct OpenRun {
    OpenRun(NativeDrawCanvas& canvas, Ink ink) : canvas(canvas), ink(ink) {}
    OpenRun(const OpenRun&) = delete;
    OpenRun& operator=(const OpenRun&) = delete;
    void start(std::int64_t row, std::int64_t from, std::int64_t to) {
        close();
        open = true;
        y = row;
        lo = from;
        hi = to;
    }
    void close() {
        if (open) canvas.put_run(y, lo, hi, ink);
        open = false;
    }

    NativeDrawCanvas& canvas;
    Ink ink;
    bool open = false;
    std::int64_t y = 0, lo = 0, hi = 0;
};

// Writes the spans of a walk, each at its canvas columns and row. A span that goes on from
// the last one on its row joins it: a filled row comes out as two halves, written as one run.
class SpanWriter {
public:
    SpanWriter(NativeDrawCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int32_t a, std::int32_t b, Ink ink)
        : run_(canvas, ink), x0_(x0), y0_(y0), a_(a), b_(b) {}

    void add(const Span& s) {
        const std::int64_t row = y0_ + (std::int64_t{b_} + s.y) / 2;
        const std::int64_t first = x0_ + (std::int64_t{a_} + s.x0) / 2;
        const std::int64_t last = x0_ + (std::int64_t{a_} + s.x1) / 2;
        if (run_.open && row == run_.y && first == run_.hi + 1) {
            run_.hi = last;
        } else {
            run_.start(row, first, last);
        }
    }
    // Writes the run still open; the walk's last call.
    void finish() { run_.close(); }

private:
    OpenRun run_;
    std::int64_t x0_, y0_;
    std::int32_t a_, b_;
};

// Whether a walk can still reach the canvas. Spans come out with |Y| never
// decreasing, so once a row pair straddles the whole canvas the rest is
// outside; a box that misses the canvas has nothing to walk at all.
bool box_misses(const NativeDrawCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int32_t a, std::int32_t b) {
    return x0 >= canvas.width() || y0 >= canvas.height() || x0 + a < 0 || y0 + b < 0;
}
bool beyond_canvas(const NativeDrawCanvas& canvas, std::int64_t y0, std::int32_t b, const Span& s) {
    const std::int64_t y = s.y < 0 ? -std::int64_t{s.y} : s.y;
    return y0 + (b - y) / 2 < 0 && y0 + (b + y) / 2 >= canvas.height();
}

// Extents of a box as 32-bit values; none when negative or too wide.
std::optional<std::pair<std::int32_t, std::int32_t>> extents(std::int64_t x0, std::int64_t y0, std::int64_t x1,
                                                            std::int64_t y1) {
    const std::int64_t a = x1 - x0, b = y1 - y0;
    if (a < 0 || b < 0 || a > I32_MAX || b > I32_MAX) return std::nullopt;
    return std::pair{static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)};
}

// The first doubled row whose spans can reach the canvas: the rows of a span at Y are
// y0 + (b - Y) / 2 and y0 + (b + Y) / 2, and the walk starts at Y = b mod 2.
std::int64_t first_row_on_canvas(const NativeDrawCanvas& canvas, std::int64_t y0, std::int32_t b) {
    const std::int64_t last = std::int64_t{canvas.height()} - 1, start = b % 2;
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    if (const std::int64_t lo = std::max(start, -2 * y0 - b); lo <= 2 * (last - y0) - b) first = lo;
    if (const std::int64_t lo = std::max(start, b - 2 * (last - y0)); lo <= b + 2 * y0) first = std::min(first, lo);
    return first;
}

// Starts a walk at the first row that can reach the canvas.
template <class State>
void skip_to_canvas(State& s, const NativeDrawCanvas& canvas, std::int64_t y0, std::int32_t b) {
    const std::int64_t first = first_row_on_canvas(canvas, y0, b);
    if (first <= b) s.skip_rows_below(static_cast<std::int32_t>(first));
}

void ellipse_spans(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::int32_t w,
                   NativeDrawCanvas& canvas, Ink ink) {
    const auto ab = extents(x0, y0, x1, y1);
    if (!ab || canvas.width() == 0 || canvas.height() == 0 || box_misses(canvas, x0, y0, ab->first, ab->second)) {
        return;
    }
    EllipseState s = EllipseState::new_(ab->first, ab->second, w);
    skip_to_canvas(s, canvas, y0, ab->second);
    SpanWriter out(canvas, x0, y0, ab->first, ab->second, ink);
    for (Span span; s.next(span);) {
        if (beyond_canvas(canvas, y0, ab->second, span)) break;
        out.add(span);
    }
    out.finish();
}

std::int32_t sat_add(std::int32_t a, std::int32_t b) noexcept { return sat32(std::int64_t{a} + b); }

}  // namespace

void for_each_ellipse_span(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t w,
                           NativeDrawCanvas& canvas, Ink ink) {
    ellipse_spans(x0, y0, x1, y1, w, canvas, ink);
}

// ---- clipping ----

std::unique_ptr<ClipNode> ClipNode::half_plane(double a, double b, double c) {
    auto n = std::make_unique<ClipNode>();
    n->a = a;
    n->b = b;
    n->c = c;
    return n;
}

std::unique_ptr<ClipNode> ClipNode::both(Kind kind, std::unique_ptr<ClipNode> l, std::unique_ptr<ClipNode> r) {
    auto n = std::make_unique<ClipNode>();
    n->kind = kind;
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
}

void ClipNode::transpose() noexcept {
    std::swap(a, b);
    if (left) left->transpose();
    if (right) right->transpose();
}

Intervals union_intervals(Intervals list) {
    std::sort(list.items.begin(), list.items.begin() + static_cast<std::ptrdiff_t>(list.count),
              [](const Interval& p, const Interval& q) { return p.lo != q.lo ? p.lo < q.lo : p.hi < q.hi; });
    Intervals out;
    for (const Interval& i : list.view()) {
        if (out.count > 0 && i.lo <= sat_add(out.items[out.count - 1].hi, 1)) {
            out.items[out.count - 1].hi = std::max(out.items[out.count - 1].hi, i.hi);
        } else {
            out.push(i);
        }
    }
    return out;
}

Intervals clip_intervals(const ClipNode* node, std::int32_t x0, std::int32_t y, std::int32_t x1) {
    Intervals out;
    if (node == nullptr) {
        out.push({x0, x1});
        return out;
    }
    switch (node->kind) {
        case ClipNode::Kind::HalfPlane: {
            const double a = node->a, b = node->b, c = node->c;
            const double t = b * static_cast<double>(y) + c;
            if (std::fabs(a) < 1e-9) {
                if (!(t < -1e-9)) out.push({x0, x1});
                return out;
            }
            const double ix = -t / a;
            std::int32_t lo = x0, hi = x1;
            if (c + (a * static_cast<double>(x0) + b * static_cast<double>(y)) < 1e-9) {
                lo = saturate_cast<std::int32_t>(std::round(std::max(static_cast<double>(x0), ix)));
            }
            if (c + (a * static_cast<double>(x1) + b * static_cast<double>(y)) < 1e-9) {
                hi = saturate_cast<std::int32_t>(std::round(std::min(static_cast<double>(x1), ix)));
            }
            if (lo <= hi) out.push({lo, hi});
            return out;
        }
        case ClipNode::Kind::And: {
            const Intervals l = clip_intervals(node->left.get(), x0, y, x1);
            const Intervals r = clip_intervals(node->right.get(), x0, y, x1);
            for (const Interval& p : l.view()) {
                for (const Interval& q : r.view()) {
                    const std::int32_t lo = std::max(p.lo, q.lo), hi = std::min(p.hi, q.hi);
                    if (lo <= hi) out.push({lo, hi});
                }
            }
            return union_intervals(out);
        }
        case ClipNode::Kind::Or: {
            out = clip_intervals(node->left.get(), x0, y, x1);
            const Intervals right = clip_intervals(node->right.get(), x0, y, x1);
            for (const Interval& q : right.view()) out.push(q);
            return union_intervals(out);
        }
    }
    return out;
}

std::optional<Span> ClipEllipseState::next() {
    while (queue_.empty()) {
        const auto s = walker_.next();
        if (!s || std::abs(std::int64_t{s->y}) >= stop_) return std::nullopt;
        const Intervals cut = clip_intervals(root_.get(), s->x0, s->y, s->x1);
        for (const Interval& i : cut.view()) {
            queue_.push_back({i.lo, s->y, i.hi});
        }
    }
    const Span front = queue_.front();
    queue_.pop_front();
    return front;
}

namespace {

void clipped_spans(std::int64_t x0, std::int64_t y0, std::int32_t a, std::int32_t b, ClipEllipseState state,
                   NativeDrawCanvas& canvas, Ink ink) {
    if (canvas.width() == 0 || canvas.height() == 0 || box_misses(canvas, x0, y0, a, b)) return;
    skip_to_canvas(state, canvas, y0, b);
    // Rows from here on lie above and below the canvas at once (see beyond_canvas): a clip that
    // keeps nothing of them must not walk them all.
    state.stop_at_row(std::max(std::int64_t{b} + 2 * y0 + 2, 2 * (std::int64_t{canvas.height()} - y0) - b));
    SpanWriter out(canvas, x0, y0, a, b, ink);
    while (const auto span = state.next()) {
        if (beyond_canvas(canvas, y0, b, *span)) break;
        out.add(*span);
    }
    out.finish();
}

struct SinCos {
    double s, c;
};
SinCos sincos_deg(float deg) {
    const double rad = static_cast<double>(deg) * 0.017453292519943295;
    return {std::sin(rad), std::cos(rad)};
}
double sin_double_angle(float deg) { return std::sin((static_cast<double>(deg) * 3.141592653589793) / 90.0); }

using Kind = ClipNode::Kind;
std::unique_ptr<ClipNode> hp(double a, double b, double c) { return ClipNode::half_plane(a, b, c); }
std::unique_ptr<ClipNode> join(Kind k, std::unique_ptr<ClipNode> l, std::unique_ptr<ClipNode> r) {
    return ClipNode::both(k, std::move(l), std::move(r));
}
Kind sweep_kind(float start, float end) { return end - start < 180.0f ? Kind::And : Kind::Or; }

}  // namespace

void for_each_clipped_ellipse_span(std::int32_t x0, std::int32_t y0, std::int32_t a, std::int32_t b,
                                   ClipEllipseState state, NativeDrawCanvas& canvas, Ink ink) {
    clipped_spans(x0, y0, a, b, std::move(state), canvas, ink);
}

ClipEllipseState arc_clip_state(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end) {
    if (a < b) {
        ClipEllipseState s = arc_clip_state(b, a, w, 90.0f - end, 90.0f - start);
        s.set_walker(EllipseState::new_(a, b, w));
        s.transpose();
        return s;
    }
    const EllipseState walker = EllipseState::new_(a, b, w);
    if (end - start >= 360.0f) return {nullptr, walker};
    if (start < 0.0f) start = 360.0f - std::fmod(-start, 360.0f);
    start = std::fmod(start, 360.0f);
    if (end < start) {
        end = start + (360.0f - std::fmod(start - end, 360.0f));
    } else {
        end = start + std::fmod(end - start, 360.0f);
    }
    if (end == start + 360.0f) return {nullptr, walker};
    const double A = a, B = b;
    const double D = static_cast<double>((static_cast<__int128>(a) + b) * (static_cast<__int128>(a) - b));
    const SinCos s = sincos_deg(start), e = sincos_deg(end);
    auto start_hp = [&] { return hp(-(A * s.s), B * s.c, (sin_double_angle(start) * D) * 0.5); };
    auto end_hp = [&] { return hp(A * e.s, -(B * e.c), (-(D * sin_double_angle(end))) * 0.5); };
    const Kind t = sweep_kind(start, end);
    if (std::fmod(end, 180.0f) == 0.0f || std::fmod(start, 180.0f) == 0.0f) {
        return {join(t, start_hp(), end_hp()), walker};
    }
    // Angles that are not finite reach here as NaN or infinities: saturated, and
    // compared by parity, so no step overflows.
    const auto i = saturate_cast<std::int64_t>(std::trunc(start / 180.0f));
    const auto j = saturate_cast<std::int64_t>(std::trunc(end / 180.0f));
    if (((i ^ j) & 1) != 0) {
        const auto h = [](std::int64_t k) { return hp(0.0, k % 2 == 0 ? 1.0 : -1.0, 0.0); };
        return {join(Kind::Or, join(Kind::And, h(i), start_hp()), join(Kind::And, h(j), end_hp())), walker};
    }
    const double side = (end < 180.0f || end > 540.0f) ? 1.0 : -1.0;
    return {join(t, join(t, start_hp(), end_hp()), hp(0.0, side, 0.0)), walker};
}

ClipEllipseState pie_clip_state(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end) {
    const double A = a, B = b;
    const SinCos s = sincos_deg(start), e = sincos_deg(end);
    const Kind t = sweep_kind(start, end);
    auto lines = join(t, hp(-(s.s * B), s.c * A, 0.0), hp(e.s * B, -(e.c * A), 0.0));
    if (end - start < 90.0f) {
        lines = join(Kind::And, std::move(lines), hp((s.c * A + e.c * A) * 0.5, (s.s * B + e.s * B) * 0.5, 0.0));
    }
    return {std::move(lines), EllipseState::new_(a, b, w)};
}

ClipEllipseState pie_side_clip_state(std::int32_t a, std::int32_t b, std::int32_t w, float angle) {
    const double A = a, B = b;
    const SinCos sc = sincos_deg(angle);
    const double s = sc.s * B, c = sc.c * A;
    const double l = std::sqrt(s * s + c * c) * static_cast<double>(static_cast<std::uint32_t>(w));
    auto tree = join(Kind::And, join(Kind::And, hp(-s, c, l), hp(s, -c, l)), hp(c, s, 0.0));
    return {std::move(tree), EllipseState::new_(a, b, sat_add(sat_add(a, b), 1))};
}

namespace {

struct ChordLine {
    double p, q, c;
};
ChordLine chord_line(std::int32_t a, std::int32_t b, float start, float end) {
    const double A = a, B = b;
    const SinCos s = sincos_deg(start), e = sincos_deg(end);
    const double xl = s.c * A, xr = e.c * A, yl = s.s * B, yr = e.s * B;
    const double p = yr - yl, q = xl - xr;
    return {p, q, xl * p + yl * q};
}

}  // namespace

ClipEllipseState chord_line_clip_state(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end) {
    const ChordLine l = chord_line(a, b, start, end);
    const double band = static_cast<double>(static_cast<std::uint32_t>(w) * 2u);
    auto tree = join(Kind::And, hp(l.p, l.q, -l.c), hp(-l.p, -l.q, l.c + std::sqrt(l.p * l.p + l.q * l.q) * band));
    return {std::move(tree), EllipseState::new_(a, b, sat_add(sat_add(a, b), 1))};
}

ClipEllipseState chord_clip_state(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end) {
    const ChordLine l = chord_line(a, b, start, end);
    return {hp(l.p, l.q, -l.c), EllipseState::new_(a, b, w)};
}

// ---- shapes ----

namespace {

bool outline_drawn(OptionalInk fill, OptionalInk outline, std::uint32_t width) {
    return outline && !(fill && *fill == *outline) && width != 0;
}

std::int32_t capped(std::uint32_t width) { return static_cast<std::int32_t>(std::min<std::uint32_t>(width, I32_MAX)); }

struct Sweep {
    enum { Whole, Part, Nothing } kind;
    float start, end;
};
Sweep normalize_sweep(double start_d, double end_d) {
    float start = static_cast<float>(start_d), end = static_cast<float>(end_d);
    if (end - start >= 360.0f) return {Sweep::Whole, start, end};
    if (start < 0.0f) start = 360.0f - std::fmod(-start, 360.0f);
    start = std::fmod(start, 360.0f);
    end = end >= start ? start + std::fmod(end - start, 360.0f) : start + (360.0f - std::fmod(start - end, 360.0f));
    if (end == start + 360.0f) return {Sweep::Whole, start, end};
    if (end == start) return {Sweep::Nothing, start, end};
    return {Sweep::Part, start, end};
}

void put_point(NativeDrawCanvas& canvas, std::int64_t x, std::int64_t y, Ink ink) {
    if (x >= 0 && y >= 0 && x < canvas.width() && y < canvas.height()) canvas.put_run(y, x, x, ink);
}

// How far below its span the polygon writer asks for the canvas: the filler walks down the
// rows, so a band's edge is near the same column a few rows on. Each row of a narrow band
// is a new stretch of memory, and without asking ahead its spans waited on memory most of
// their time.
constexpr std::int64_t FILL_AHEAD_ROWS = 8;

void fill_runs(NativeDrawCanvas& canvas, std::span<const Point> points, Ink ink) {
    auto run = [&](std::int32_t y, std::int32_t a, std::int32_t b) {
        canvas.prefetch(y + FILL_AHEAD_ROWS, a);
        canvas.put_run(y, a, b, ink);
    };
    zarvel::draw::for_each_polygon_fill_span(points, static_cast<std::int32_t>(canvas.width()),
                                             static_cast<std::int32_t>(canvas.height()), run);
}

// Pixels given one by one, written as spans of their row: a pixel next to the last one
// and outside the span so far widens it, anything else starts a new span. Every
// occurrence is written once, in order, so blended pixels blend as often as listed.
class RunGatherer {
public:
    RunGatherer(NativeDrawCanvas& canvas, Ink ink) : run_(canvas, ink) {}

    void add(std::int64_t x, std::int64_t y) {
        if (run_.open && y == run_.y && (x == last_ + 1 || x == last_ - 1) && (x < run_.lo || x > run_.hi)) {
            run_.lo = std::min(run_.lo, x);
            run_.hi = std::max(run_.hi, x);
        } else {
            run_.start(y, x, x);
        }
        last_ = x;
    }
    // Writes the run still open; the walk's last call.
    void finish() { run_.close(); }

private:
    OpenRun run_;
    std::int64_t last_ = 0;
};

// A thin line: its pixels gathered into row spans, or with `one_by_one` each its own span.
void bresenham_on(NativeDrawCanvas& canvas, Point p, Point q, Ink ink, bool one_by_one) {
    if (one_by_one) {
        zarvel::draw::for_each_bresenham_point(
            p.x, p.y, q.x, q.y, [&](std::int64_t x, std::int64_t y) { put_point(canvas, x, y, ink); }, canvas.width(),
            canvas.height());
        return;
    }
    RunGatherer runs(canvas, ink);
    zarvel::draw::for_each_bresenham_point(
        p.x, p.y, q.x, q.y, [&](std::int64_t x, std::int64_t y) { runs.add(x, y); }, canvas.width(), canvas.height());
    runs.finish();
}

}  // namespace

void draw_line_on_canvas(NativeDrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                         std::int32_t y1, Ink ink, std::uint32_t width) {
    if (width < 2) {
        bresenham_on(canvas, {x0, y0}, {x1, y1}, ink, false);
        return;
    }
    if (const auto corners = zarvel::draw::wide_line_polygon_points(x0, y0, x1, y1, width)) {
        fill_runs(canvas, *corners, ink);
    } else {
        put_point(canvas, x0, y0, ink);
    }
}

void draw_rect_on_canvas(NativeDrawCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                         std::int64_t y1, OptionalInk fill, OptionalInk outline, std::uint32_t width) {
    if (x1 < x0 || y1 < y0) return;
    const std::int64_t w = canvas.width(), h = canvas.height();
    if (fill) {
        for (std::int64_t y = std::max<std::int64_t>(y0, 0); y <= std::min(y1, h - 1); ++y) {
            canvas.put_run(y, x0, x1, *fill);
        }
    }
    if (!outline || width == 0) return;
    const Ink ink = *outline;
    const std::int64_t last = std::int64_t{width} - 1;
    // Every stroke has the same ink, so only how often a pixel is written
    // matters: each family of strokes is walked only where it meets the canvas.
    for (std::int64_t i = std::max<std::int64_t>(0, -y0); i <= std::min(last, h - 1 - y0); ++i) {
        canvas.put_run(y0 + i, x0, x1, ink);
    }
    for (std::int64_t i = std::max<std::int64_t>(0, y1 - h + 1); i <= std::min(last, y1); ++i) {
        canvas.put_run(y1 - i, x0, x1, ink);
    }
    const std::int64_t t = y0 + width, u = y1 - width + 1;
    std::int64_t r0 = t < u ? t : u + 1, r1 = t < u ? u - 1 : t;
    if (t == u) return;
    r0 = std::max<std::int64_t>(r0, 0);
    r1 = std::min(r1, h - 1);
    // Column x1 - i for i in [ia, ib] and column x0 + i for i in [ja, jb].
    const std::int64_t ia = std::max<std::int64_t>(0, x1 - w + 1), ib = std::min(last, x1);
    const std::int64_t ja = std::max<std::int64_t>(0, -x0), jb = std::min(last, w - 1 - x0);
    for (std::int64_t y = r0; y <= r1; ++y) {
        if (ia <= ib) canvas.put_run(y, x1 - ib, x1 - ia, ink);
        if (ja <= jb) canvas.put_run(y, x0 + ja, x0 + jb, ink);
    }
}

void draw_ellipse_on_canvas(NativeDrawCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                            std::int64_t y1, OptionalInk fill, OptionalInk outline, std::uint32_t width) {
    const auto ab = extents(x0, y0, x1, y1);
    if (!ab) return;
    if (fill) ellipse_spans(x0, y0, x1, y1, sat_add(ab->first, ab->second), canvas, *fill);
    if (outline_drawn(fill, outline, width)) ellipse_spans(x0, y0, x1, y1, capped(width), canvas, *outline);
}

void draw_arc_on_canvas(NativeDrawCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                        Ink ink, std::uint32_t width, double start, double end) {
    const Sweep sw = normalize_sweep(start, end);
    if (sw.kind == Sweep::Nothing) return;
    if (sw.kind == Sweep::Whole) {
        ellipse_spans(x0, y0, x1, y1, capped(width), canvas, ink);
        return;
    }
    const auto ab = extents(x0, y0, x1, y1);
    if (!ab) return;
    clipped_spans(x0, y0, ab->first, ab->second, arc_clip_state(ab->first, ab->second, capped(width), sw.start, sw.end),
                  canvas, ink);
}

void draw_chord_on_canvas(NativeDrawCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                          std::int64_t y1, OptionalInk fill, OptionalInk outline, std::uint32_t width, double start,
                          double end) {
    const Sweep sw = normalize_sweep(start, end);
    if (sw.kind == Sweep::Nothing) return;
    if (sw.kind == Sweep::Whole) {
        draw_ellipse_on_canvas(canvas, x0, y0, x1, y1, fill, outline, width);
        return;
    }
    const auto ab = extents(x0, y0, x1, y1);
    if (!ab) return;
    const auto [a, b] = *ab;
    if (fill) {
        clipped_spans(x0, y0, a, b, chord_clip_state(a, b, sat_add(sat_add(a, b), 1), sw.start, sw.end), canvas,
                      *fill);
    }
    if (outline_drawn(fill, outline, width)) {
        const std::int32_t w = capped(width);
        clipped_spans(x0, y0, a, b, chord_line_clip_state(a, b, w, sw.start, sw.end), canvas, *outline);
        clipped_spans(x0, y0, a, b, chord_clip_state(a, b, w, sw.start, sw.end), canvas, *outline);
    }
}

void draw_pieslice_on_canvas(NativeDrawCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                             std::int64_t y1, OptionalInk fill, OptionalInk outline, std::uint32_t width,
                             double start, double end) {
    const Sweep sw = normalize_sweep(start, end);
    if (sw.kind == Sweep::Nothing) return;
    if (sw.kind == Sweep::Whole) {
        draw_ellipse_on_canvas(canvas, x0, y0, x1, y1, fill, outline, width);
        return;
    }
    const auto ab = extents(x0, y0, x1, y1);
    if (!ab) return;
    const auto [a, b] = *ab;
    if (fill) clipped_spans(x0, y0, a, b, pie_clip_state(a, b, sat_add(a, b), sw.start, sw.end), canvas, *fill);
    if (!outline_drawn(fill, outline, width)) return;
    const std::int32_t w = capped(width);
    const Ink ink = *outline;
    clipped_spans(x0, y0, a, b, pie_side_clip_state(a, b, w, sw.start), canvas, ink);
    clipped_spans(x0, y0, a, b, pie_side_clip_state(a, b, w, sw.end), canvas, ink);
    const auto round_away = [](double v) { return v >= 0 ? std::floor(v + 0.5) : -std::floor(0.5 - v); };
    const std::int64_t xc = sat32(saturate_cast<std::int64_t>(
        round_away((static_cast<double>(x0) + static_cast<double>(x1) - static_cast<double>(w)) * 0.5)));
    const std::int64_t yc = sat32(saturate_cast<std::int64_t>(
        round_away((static_cast<double>(y0) + static_cast<double>(y1) - static_cast<double>(w)) * 0.5)));
    const std::int32_t disc = w >= (1 << 30) ? I32_MAX - 2 : 2 * w - 2;
    ellipse_spans(xc, yc, sat32(xc + w - 1), sat32(yc + w - 1), disc, canvas, ink);
    clipped_spans(x0, y0, a, b, pie_clip_state(a, b, w, sw.start, sw.end), canvas, ink);
}

void draw_rounded_rect_on_canvas(NativeDrawCanvas& canvas, std::int32_t x0_, std::int32_t y0_, std::int32_t x1_,
                                 std::int32_t y1_, OptionalInk fill, OptionalInk outline, std::uint32_t width,
                                 double radius) {
    const std::int64_t x0 = x0_, y0 = y0_, x1 = x1_, y1 = y1_;
    const double d = 2.0 * radius;
    struct Corner {
        std::int64_t x0, y0, x1, y1;
        double start, end;
    };
    std::array<Corner, 4> parts{};
    std::size_t count = 0;
    std::int64_t di = 0;
    bool joined = false;
    if (d >= static_cast<double>(x1 - x0 - 1)) {
        di = x1 - x0;
        if (di >= y1 - y0 - 1) {
            draw_ellipse_on_canvas(canvas, x0, y0, x1, y1, fill, outline, width);
            return;
        }
        if (x1 == x0) {
            draw_rect_on_canvas(canvas, x0, y0, x1, y1, fill, outline, width);
            return;
        }
        joined = true;
        parts[count++] = {x0, y0, x0 + di, y0 + di, 180, 360};
        parts[count++] = {x0, y1 - di, x0 + di, y1, 0, 180};
    } else {
        if (d == 0.0) {
            draw_rect_on_canvas(canvas, x0, y0, x1, y1, fill, outline, width);
            return;
        }
        di = saturate_cast<std::int64_t>(d);
        parts[count++] = {x0, y0, x0 + di, y0 + di, 180, 270};
        parts[count++] = {x1 - di, y0, x1, y0 + di, 270, 360};
        parts[count++] = {x1 - di, y1 - di, x1, y1, 0, 90};
        parts[count++] = {x0, y1 - di, x0 + di, y1, 90, 180};
    }
    const std::int64_t h = di / 2;
    if (fill) {
        for (std::size_t i = 0; i < count; ++i) {
            const Corner& c = parts[i];
            draw_pieslice_on_canvas(canvas, c.x0, c.y0, c.x1, c.y1, fill, std::nullopt, 1, c.start, c.end);
        }
        if (joined) {
            draw_rect_on_canvas(canvas, x0, y0 + h + 1, x1, y1 - h - 1, fill, std::nullopt, 0);
        } else {
            if (x1 - h - 1 >= x0 + h + 1) draw_rect_on_canvas(canvas, x0 + h + 1, y0, x1 - h - 1, y1, fill, std::nullopt, 0);
            draw_rect_on_canvas(canvas, x0, y0 + h + 1, x0 + h, y1 - h - 1, fill, std::nullopt, 0);
            draw_rect_on_canvas(canvas, x1 - h, y0 + h + 1, x1, y1 - h - 1, fill, std::nullopt, 0);
        }
    }
    if (!outline_drawn(fill, outline, width)) return;
    for (std::size_t i = 0; i < count; ++i) {
        const Corner& c = parts[i];
        draw_arc_on_canvas(canvas, c.x0, c.y0, c.x1, c.y1, *outline, width, c.start, c.end);
    }
    const std::int64_t wm1 = std::min<std::int64_t>(std::int64_t{width} - 1, I32_MAX - 1);
    const auto band = [&](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t e) {
        draw_rect_on_canvas(canvas, a, b, c, e, outline, std::nullopt, 0);
    };
    if (!joined) {
        band(x0 + h + 1, y0, x1 - h - 1, y0 + wm1);
        band(x0 + h + 1, y1 - wm1, x1 - h - 1, y1);
    }
    band(x0, y0 + h + 1, x0 + wm1, y1 - h - 1);
    band(x1 - wm1, y0 + h + 1, x1, y1 - h - 1);
}

namespace {

// Columns a..b of row y that a polygon's fill covers.
struct FillRun {
    std::int32_t y, a, b;
};

}  // namespace

void draw_polygon_on_canvas(NativeDrawCanvas& canvas, std::span<const Point> points, OptionalInk fill,
                            OptionalInk outline, std::uint32_t width) {
    const std::size_t n = points.size();
    if (n == 0) return;
    const bool stroked = outline_drawn(fill, outline, width);
    if (!stroked || width == 1) {
        if (fill) fill_runs(canvas, points, *fill);
        if (!stroked) return;
        for (std::size_t i = 0; i < n; ++i) bresenham_on(canvas, points[i], points[(i + 1) % n], *outline, true);
        return;
    }
    const Ink ink = *outline;
    const std::uint32_t w = canvas.width(), h = canvas.height();
    const auto iw = static_cast<std::int32_t>(w), ih = static_cast<std::int32_t>(h);
    // The outline stays inside the filled interior: the fill's spans, kept in one walk, merged
    // into each row's disjoint runs in column order before anything is drawn. They grow with the
    // rows the fill covers, not with its box, so an outline across a large image costs its rows.
    // Room for a span a row the points reach on the canvas, and one a point (a horizontal edge),
    // holds a simple convex fill's spans without a second allocation.
    std::int32_t ylo = ih, yhi = -1;
    for (const Point& p : points) {
        ylo = std::min(ylo, p.y);
        yhi = std::max(yhi, p.y);
    }
    std::vector<FillRun> inside;
    inside.reserve(n + static_cast<std::size_t>(std::max(0, std::min(yhi, ih - 1) - std::max(ylo, 0) + 1)));
    auto cover = [&](std::int32_t y, std::int32_t a, std::int32_t b) { inside.push_back({y, a, b}); };
    zarvel::draw::for_each_polygon_fill_span(points, iw, ih, cover);
    if (inside.empty()) {  // no span: the strokes have nothing to cover
        if (fill) fill_runs(canvas, points, *fill);
        return;
    }
    // The walk gives a horizontal edge's span first, then the rows in order, each left to right.
    const auto before = [](const FillRun& l, const FillRun& r) { return l.y != r.y ? l.y < r.y : l.a < r.a; };
    if (!std::is_sorted(inside.begin(), inside.end(), before)) std::sort(inside.begin(), inside.end(), before);
    std::size_t kept = 0;
    for (const FillRun& c : inside) {
        // Runs that overlap or touch are one: a stroke's piece between them is written whole.
        if (kept != 0 && inside[kept - 1].y == c.y && c.a <= std::int64_t{inside[kept - 1].b} + 1) {
            inside[kept - 1].b = std::max(inside[kept - 1].b, c.b);
        } else {
            inside[kept++] = c;
        }
    }
    inside.resize(kept);
    // Where each row's runs start, from the first row the fill covers to one past its last.
    const std::int32_t top = inside.front().y, bottom = inside.back().y;
    std::vector<std::size_t> row_start(static_cast<std::size_t>(bottom - top) + 2);
    for (std::size_t k = inside.size(); k-- > 0;) row_start[static_cast<std::size_t>(inside[k].y - top)] = k;
    row_start.back() = inside.size();
    // A row without runs (left at 0, where only the first row's runs start) starts where the next
    // row's do.
    for (std::size_t r = row_start.size() - 1; r-- > 1;) {
        if (row_start[r] == 0) row_start[r] = row_start[r + 1];
    }
    // The runs of row y from the first that reaches column x, to the row's end.
    const auto reaching = [&](std::int32_t y, std::int32_t x) {
        if (y < top || y > bottom) return std::pair{inside.cend(), inside.cend()};
        const auto r = static_cast<std::size_t>(y - top);
        const auto first = inside.cbegin() + static_cast<std::ptrdiff_t>(row_start[r]);
        const auto last = inside.cbegin() + static_cast<std::ptrdiff_t>(row_start[r + 1]);
        return std::pair{std::partition_point(first, last, [&](const FillRun& c) { return c.b < x; }), last};
    };
    if (fill) fill_runs(canvas, points, *fill);
    const auto w2 = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(2 * std::uint64_t{width}, std::numeric_limits<std::uint32_t>::max()) - 1);
    // An edge whose stroke spans every canvas row whole has inked every pixel of the fill; unless
    // the ink blends, the later edges can change nothing. (A stroke is convex: a row it
    // covers whole comes out as one run.)
    const bool blends = canvas.kind() == CanvasKind::RGB && canvas.blends() && (ink >> 24) != 255;
    std::vector<std::uint32_t> whole_row_edge(blends ? 0 : h, std::numeric_limits<std::uint32_t>::max());
    std::uint32_t edge = 0, whole_rows = 0;
    auto masked = [&](std::int32_t y, std::int32_t a, std::int32_t b) {
        if (!blends && a == 0 && b == static_cast<std::int32_t>(w) - 1 &&
            std::exchange(whole_row_edge[static_cast<std::size_t>(y)], edge) != edge) {
            ++whole_rows;
        }
        for (auto [c, end] = reaching(y, a); c != end && c->a <= b; ++c) {
            canvas.put_run(y, std::max(a, c->a), std::min(b, c->b), ink);
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        const Point p = points[i], q = points[(i + 1) % n];
        if (const auto corners = zarvel::draw::wide_line_polygon_points(p.x, p.y, q.x, q.y, w2)) {
            edge = static_cast<std::uint32_t>(i);
            whole_rows = 0;
            zarvel::draw::for_each_polygon_fill_span(*corners, iw, ih, masked);
            if (whole_rows == h) return;
        } else if (const auto [c, end] = reaching(p.y, p.x); c != end && c->a <= p.x) {
            canvas.put_run(p.y, p.x, p.x, ink);
        }
    }
}

// ---- executors ----

bool is_draw_op(pipeline::PipelineOpKind kind) noexcept {
    const auto t = static_cast<std::uint8_t>(kind);
    return t >= 74 && t <= 83;
}

namespace {

Status check_record(const PipelineOp& op) {
    if (!is_draw_op(op.kind())) return std::unexpected(error::value_error("non-draw operation in draw batch"));
    if (const auto* r = op.get_if<PipelineOp::DrawRoundedRect>()) {
        if (r->x1 < r->x0) return std::unexpected(error::value_error("x1 must be greater than or equal to x0"));
        if (r->y1 < r->y0) return std::unexpected(error::value_error("y1 must be greater than or equal to y0"));
    }
    return {};
}

}  // namespace

bool record_blend(const PipelineOp& op) {
    return std::visit(
        [](const auto& p) -> bool {
            if constexpr (requires { p.blend; }) {
                return p.blend;
            } else {
                return false;
            }
        },
        op.payload());
}

namespace {

// Whether every ink the record may write is `ink`.
bool record_inks_are(const PipelineOp& op, Ink ink) {
    return std::visit(
        [&](const auto& p) {
            const auto is = [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, OptionalInk>) {
                    return !v || *v == ink;
                } else if constexpr (std::is_same_v<V, Ink>) {
                    return v == ink;
                } else {
                    return false;
                }
            };
            bool same = true;
            if constexpr (requires { p.ink; }) same = same && is(p.ink);
            if constexpr (requires { p.fill; }) same = same && is(p.fill);
            if constexpr (requires { p.outline; }) same = same && is(p.outline);
            return same;
        },
        op.payload());
}

}  // namespace

void draw_record(NativeDrawCanvas& canvas, const PipelineOp& op, ModeArg mode) {
    if (const auto solid = canvas.solid(); solid && record_inks_are(op, *solid)) return;
    if (const auto* r = op.get_if<PipelineOp::DrawLine>()) {
        draw_line_on_canvas(canvas, r->x0, r->y0, r->x1, r->y1, r->ink, r->width);
    } else if (const auto* r = op.get_if<PipelineOp::DrawRectangle>()) {
        draw_rect_on_canvas(canvas, r->x0, r->y0, r->x1, r->y1, r->fill, r->outline, r->width);
    } else if (const auto* r = op.get_if<PipelineOp::DrawRoundedRect>()) {
        draw_rounded_rect_on_canvas(canvas, r->x0, r->y0, r->x1, r->y1, r->fill, r->outline, r->width, r->radius);
    } else if (const auto* r = op.get_if<PipelineOp::DrawEllipse>()) {
        draw_ellipse_on_canvas(canvas, r->x0, r->y0, r->x1, r->y1, r->fill, r->outline, r->width);
    } else if (const auto* r = op.get_if<PipelineOp::DrawCircle>()) {
        // The box in wrapping 32-bit arithmetic, as the record's producers expect.
        const auto wrap = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
        const auto rad = static_cast<std::int32_t>(r->radius);
        draw_ellipse_on_canvas(canvas, wrap(std::int64_t{r->cx} - rad), wrap(std::int64_t{r->cy} - rad),
                               wrap(std::int64_t{r->cx} + rad), wrap(std::int64_t{r->cy} + rad), r->fill, r->outline,
                               r->width);
    } else if (const auto* r = op.get_if<PipelineOp::DrawPolygon>()) {
        if (r->points) {
            const OptionalInk outline = mode == "F" ? std::nullopt : r->outline;
            draw_polygon_on_canvas(canvas, *r->points, r->fill, outline, r->width);
        }
    } else if (const auto* r = op.get_if<PipelineOp::DrawArc>()) {
        if (r->ink) draw_arc_on_canvas(canvas, r->x0, r->y0, r->x1, r->y1, *r->ink, r->width, r->start, r->end);
    } else if (const auto* r = op.get_if<PipelineOp::DrawChord>()) {
        draw_chord_on_canvas(canvas, r->x0, r->y0, r->x1, r->y1, r->fill, r->outline, r->width, r->start, r->end);
    } else if (const auto* r = op.get_if<PipelineOp::DrawPieslice>()) {
        draw_pieslice_on_canvas(canvas, r->x0, r->y0, r->x1, r->y1, r->fill, r->outline, r->width, r->start, r->end);
    } else if (const auto* r = op.get_if<PipelineOp::DrawPoint>()) {
        if (r->points) {
            RunGatherer runs(canvas, r->ink);
            for (const Point& p : *r->points) runs.add(p.x, p.y);
            runs.finish();
        }
    }
}

void draw_record_whole(NativeDrawCanvas& canvas, const PipelineOp& op, ModeArg mode) {
    canvas.gather();
    draw_record(canvas, op, mode);
    canvas.write_gathered();
}

namespace {

template <class T>
DrawResult execute_one(const DynamicImage& image, const PipelineOp& op, ModeArg mode) {
    const T* r = op.get_if<T>();
    if (r == nullptr) {
        return std::unexpected(error::value_error("expected " + std::string(pipeline::op_kind_name(T::KIND))));
    }
    ZV_TRY_VOID(check_record(op));
    if constexpr (std::is_same_v<T, PipelineOp::DrawArc>) {
        if (!r->ink) return image;
    }
    NativeDrawCanvas canvas = NativeDrawCanvas::from_image(image, r->blend);
    draw_record(canvas, op, mode);
    return std::move(canvas).into_image();
}

}  // namespace

DrawResult cpu_execute_draw_line(const DynamicImage& i, const PipelineOp& op, ModeArg m) {
    return execute_one<PipelineOp::DrawLine>(i, op, m);
}
DrawResult cpu_execute_draw_rectangle(const DynamicImage& i, const PipelineOp& op, ModeArg m) {
    return execute_one<PipelineOp::DrawRectangle>(i, op, m);
}
DrawResult cpu_execute_draw_rounded_rect(const DynamicImage& i, const PipelineOp& op, ModeArg m) {
    return execute_one<PipelineOp::DrawRoundedRect>(i, op, m);
}
DrawResult cpu_execute_draw_ellipse(const DynamicImage& i, const PipelineOp& op, ModeArg m) {
    return execute_one<PipelineOp::DrawEllipse>(i, op, m);
}
DrawResult cpu_execute_draw_circle(const DynamicImage& i, const PipelineOp& op, ModeArg m) {
    return execute_one<PipelineOp::DrawCircle>(i, op, m);
}
DrawResult cpu_execute_draw_polygon(const DynamicImage& i, const PipelineOp& op, ModeArg m) {
    return execute_one<PipelineOp::DrawPolygon>(i, op, m);
}
DrawResult cpu_execute_draw_arc(const DynamicImage& i, const PipelineOp& op, ModeArg m) {
    return execute_one<PipelineOp::DrawArc>(i, op, m);
}
DrawResult cpu_execute_draw_chord(const DynamicImage& i, const PipelineOp& op, ModeArg m) {
    return execute_one<PipelineOp::DrawChord>(i, op, m);
}
DrawResult cpu_execute_draw_pieslice(const DynamicImage& i, const PipelineOp& op, ModeArg m) {
    return execute_one<PipelineOp::DrawPieslice>(i, op, m);
}
DrawResult cpu_execute_draw_point(const DynamicImage& i, const PipelineOp& op, ModeArg m) {
    return execute_one<PipelineOp::DrawPoint>(i, op, m);
}

Result<std::optional<InPlaceWrite>> draw_in_place(const DynamicImage& image, OpSpan ops, ModeName mode) {
    for (const auto& op : ops) ZV_TRY_VOID(check_record(op));
    if (!NativeDrawCanvas::draws_over(image)) return std::nullopt;
    return InPlaceWrite([ops, mode](DynamicImage& im, const BatchInput& progress) {
        // A lone arc without ink gives its image back untouched, with no canvas.
        const auto* arc = ops.size() == 1 ? ops[0].get_if<PipelineOp::DrawArc>() : nullptr;
        if (arc != nullptr && !arc->ink) return;
        record_pipeline_allocation(im.as_bytes().size());
        std::optional<NativeDrawCanvas> canvas = NativeDrawCanvas::over(im, false);
        // Record by record, each whole: a run stopped short of memory leaves those before.
        for (const auto& op : ops) {
            canvas->set_blend(record_blend(op));
            draw_record_whole(*canvas, op, mode);
            progress.written(op);
        }
    });
}

Result<DynamicImage> execute_draw_batch(const DynamicImage& image, OpSpan ops, ModeName mode) {
    for (const auto& op : ops) ZV_TRY_VOID(check_record(op));
    NativeDrawCanvas canvas = NativeDrawCanvas::from_image(image, false);
    for (const auto& op : ops) {
        canvas.set_blend(record_blend(op));
        draw_record(canvas, op, mode);
    }
    return std::move(canvas).into_image();
}

}  // namespace zarvel::compute::pool_cpu::ops::draw
