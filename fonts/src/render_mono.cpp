// The monochrome rasteriser: y-monotonic edge profiles with one exact intersection per
// scanline, a vertical sweep with drop-out control, and an optional horizontal sweep over
// the transposed outline that catches drop-outs along columns.

#include <algorithm>

#include "outline_walk.hpp"
#include "render.hpp"

namespace glyphmill::render {

// Turns a scaled outline into a 1-bit bitmap in two stages that share profile records and one pool
// of crossings. ProfileBuilder takes the outline walker's moves, lines and curves, cuts them into
// rising and falling runs and stores one crossing per scanline. Sweep then climbs the scanlines,
// pairs rising with falling runs, fills between them and decides about gaps too thin to hold a
// pixel centre. render_mono does this by rows and, unless a flag forbids it, again by columns. The
// builder must outlive its sweep, which reads the builder's pool and uses up the profiles as it
// goes.
MonoPrecision mono_precision(std::uint32_t flags, std::uint32_t width, std::uint32_t rows) noexcept {
    // Zero is tested before subtracting because the unsigned sizes would wrap. A 200 by 56 bitmap
    // gives 199 + 55 = 254 and gets the fine grid when flag 0x100 is set; 200 by 58 gives 256 and
    // keeps the 26.6 grid.
    const std::uint64_t extent = std::uint64_t{width > 0 ? width - 1 : 0} + (rows > 0 ? rows - 1 : 0);
    // Twelve fractional bits: 26.6 input is multiplied by 64, a pixel is 4096 units, and curves
    // are cut down to pieces of at most 256 units, a sixteenth of a pixel instead of the default
    // half.
    if ((flags & 0x100) && extent <= 255) return {12, 4096, 2048, 64, 256};
    return {};
}

namespace {

// Direction of the run being built. Unknown holds from move_to until the first edge that changes
// y, so leading horizontal edges open no profile.
enum class State : std::uint8_t { Unknown, Ascending, Descending };

constexpr std::uint8_t ASCENDING = 0x08;
constexpr std::uint8_t TOP_OVERSHOOT = 0x10;
constexpr std::uint8_t BOTTOM_OVERSHOOT = 0x20;
constexpr std::uint8_t DROPOUT_PENDING = 0x40;

struct Pt {
    std::int64_t x;
    std::int64_t y;
};

// The sink the outline walker drives. last_ is the pen position and must still be the start of the
// edge when ensure runs, because closing the old run and opening the new one both read it. One
// instance serves one outline: build moves the profiles out and contour_ is not reset.
class ProfileBuilder {
public:
    ProfileBuilder(const MonoPrecision& pr, std::int64_t max_y, bool flipped, std::span<const std::uint8_t> dropouts,
                   std::uint8_t outline_mode)
        : pr_(pr), max_y_(max_y), flipped_(flipped), dropouts_(dropouts), outline_mode_(outline_mode) {}

    // Only the current profile ever grows, so the intersections of all profiles share one
    // vector, each profile a range of it.
    std::vector<std::int64_t> pool;

    Result<std::vector<MonoProfile>> build(const font::LoadedOutline& o) {
        const auto point = [&](std::size_t i) {
            // Subtracting half puts pixel centres on multiples of the precision, so finding
            // scanlines is plain masking. The centre of pixel 0 is 32 in 26.6, and 32 - 32 = 0; on
            // the fine grid 32 * 64 - 2048 is 0 too.
            const std::int64_t sx = std::int64_t{o.points[i].x} * pr_.scale - pr_.half;
            const std::int64_t sy = std::int64_t{o.points[i].y} * pr_.scale - pr_.half;
            // With the axes swapped the same code finds crossings along columns: scanlines then
            // count x, and the stored crossings are y values.
            return flipped_ ? Pt{sy, sx} : Pt{sx, sy};
        };
        GM_TRY_VOID(outline_walk::walk(o.contours, o.points, o.tags, o.n_contours, true, point, *this));
        return std::move(profiles_);
    }

    // The walker's sink.
    void move_to(const Pt& p) {
        state_ = State::Unknown;
        current_.reset();
        first_.reset();
        contour_list_.clear();
        last_ = p;
    }
    void line_to(const Pt& p) {
        // A horizontal edge crosses no scanline, so the pen just moves sideways and the run stays
        // open for a further edge in the same direction.
        if (p.y == last_.y) {
            last_.x = p.x;
            return;
        }
        const State s = last_.y < p.y ? State::Ascending : State::Descending;
        ensure(s);
        // A falling edge is mirrored in y and handled by the same rising code, with the range
        // mirrored to [-max_y_, 0]. Its crossings are therefore stored from the top scanline down,
        // which end_profile and the sweep allow for.
        if (s == State::Ascending)
            line_up(pool, last_.x, last_.y, p.x, p.y, 0, max_y_);
        else
            line_up(pool, last_.x, -last_.y, p.x, -p.y, -max_y_, 0);
        last_ = p;
    }
    void conic_to(const Pt& c, const Pt& p) { curve({p, c, last_}, 2); }
    void cubic_to(const Pt& c1, const Pt& c2, const Pt& p) { curve({p, c2, c1, last_}, 3); }
    void end_contour() {
        if (!contour_list_.empty() && current_) {
            MonoProfile& cur = profiles_[*current_];
            const MonoProfile& first = profiles_[*first_];
            // When a contour ends on a scanline and its last run has the direction of its first,
            // both hold a crossing there: ensure recorded the start point and the closing edge
            // recorded it again. The duplicate goes before end_profile fixes the run's length;
            // otherwise the scanline would count twice.
            if ((last_.y & (pr_.precision - 1)) == 0 && last_.y >= 0 && last_.y <= max_y_ &&
                (first.flags & ASCENDING) == (cur.flags & ASCENDING) && pool.size() > cur.xs_at)
                pool.pop_back();
            end_profile(*current_);
        }
        std::vector<std::size_t> kept;
        // Runs that crossed no scanline stay out of the ring, so next links runs the sweep can
        // meet, as its stub test needs. A single kept run links to itself.
        for (const std::size_t i : contour_list_)
            if (profiles_[i].height > 0) kept.push_back(i);
        for (std::size_t k = 0; k < kept.size(); ++k) profiles_[kept[k]].next = kept[(k + 1) % kept.size()];
        ++contour_;
    }

private:
    // Masking rounds toward minus infinity, which the mirrored negative y values need: at
    // precision 64, -10 gives -64 here, while ceil_p gives (-10 + 63) & -64 = 0.
    [[nodiscard]] std::int64_t floor_p(std::int64_t v) const noexcept { return v & -pr_.precision; }
    [[nodiscard]] std::int64_t ceil_p(std::int64_t v) const noexcept { return (v + pr_.precision - 1) & -pr_.precision; }
    [[nodiscard]] std::int64_t trunc_p(std::int64_t v) const noexcept { return v >> pr_.bits; }

    std::uint8_t contour_mode() const noexcept {
        return contour_ < dropouts_.size() ? dropouts_[contour_] : outline_mode_;
    }

    void end_profile(std::size_t i) {
        MonoProfile& p = profiles_[i];
        p.xs_len = pool.size() - p.xs_at;
        const auto n = static_cast<std::int64_t>(p.xs_len);
        if (n == 0) return;
        if (p.flags & ASCENDING) {
            // The overshoot flags record that the path went on for half a pixel or more beyond the
            // run's outermost scanline. The sweep uses them to keep wide tips it would otherwise
            // skip.
            if ((last_.y & (pr_.precision - 1)) >= pr_.half) p.flags |= TOP_OVERSHOOT;
            p.offset = 0;
            p.x = pool[p.xs_at];
        } else {
            if (ceil_p(last_.y) - last_.y >= pr_.half) p.flags |= BOTTOM_OVERSHOOT;
            // The sweep climbs, but a falling run is stored top first. One that began at scanline
            // 5 with 3 crossings starts at 3, at offset 2 of its range, and is read backwards.
            p.start += 1 - n;
            p.offset = static_cast<std::size_t>(n - 1);
            p.x = pool[p.xs_at + static_cast<std::size_t>(n - 1)];
        }
        p.height = n;
    }

    std::size_t ensure(State s) {
        if (s == state_ && current_) return *current_;
        if (state_ != State::Unknown && current_) end_profile(*current_);
        MonoProfile p;
        p.flags = contour_mode();
        std::int64_t start = 0;
        if (s == State::Ascending) {
            p.flags |= ASCENDING;
            if (ceil_p(last_.y) - last_.y >= pr_.half) p.flags |= BOTTOM_OVERSHOOT;
            start = ceil_p(last_.y);
        } else {
            if ((last_.y & (pr_.precision - 1)) >= pr_.half) p.flags |= TOP_OVERSHOOT;
            start = floor_p(last_.y);
        }
        // A run beginning outside the bitmap is put on its first usable scanline. The equality
        // test below then fails for it, and line_up or bezier_up supplies the first crossing.
        start = std::clamp<std::int64_t>(start, 0, max_y_);
        p.xs_at = pool.size();
        // A start point exactly on a scanline is recorded here, since line_up and bezier_up skip a
        // crossing at their own start. At a turning point the old and the new run thus both own
        // that scanline.
        if (last_.y == start) pool.push_back(last_.x);
        p.start = start >> pr_.bits;
        p.x = last_.x;
        p.next = first_;
        p.contour = contour_;
        profiles_.push_back(std::move(p));
        const std::size_t idx = profiles_.size() - 1;
        current_ = idx;
        if (!first_) first_ = idx;
        contour_list_.push_back(idx);
        state_ = s;
        return idx;
    }

    // Appends the crossing for each scanline above y1 and up to y2 that lies within [min_y,
    // max_y]. The edge must rise, y1 < y2, since dy is a divisor and the carry limit.
    void line_up(std::vector<std::int64_t>& xs, std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2,
                 std::int64_t min_y, std::int64_t max_y) const {
        if (y2 < min_y || y1 > max_y) return;
        const std::int64_t e2 = y2 <= max_y ? floor_p(y2) : max_y;
        std::int64_t e = y1 >= min_y ? ceil_p(y1) : min_y;
        if (y1 == e) e += pr_.precision;
        if (e2 < e) return;
        const std::int64_t n = trunc_p(e2 - e) + 1;
        const std::int64_t dx = x2 - x1;
        const std::int64_t dy = y2 - y1;
        if (dx == 0) {
            xs.insert(xs.end(), static_cast<std::size_t>(n), x1);
            return;
        }
        // The first crossing is divided out; the rest add a whole step and carry the remainder,
        // which gives the truncated quotients without drift. From (0, 0) to (100, 192) at
        // precision 64 the step is 33 with remainder 64: the crossings are 33, 66 and, once the
        // carry reaches 192, 100.
        std::int64_t x = x1 + (e - y1) * dx / dy;
        xs.push_back(x);
        if (n == 1) return;
        const std::int64_t ix = dx * pr_.precision / dy;
        std::int64_t r = dx * pr_.precision - dy * ix;
        std::int64_t a = dx * (e - y1) - dy * (x - x1);
        std::int64_t d = 1;
        // Division truncates toward zero, so a leftward edge leaves negative remainders. Flipping
        // them together with the correction keeps the carry test one-sided.
        if (x2 < x) {
            r = -r;
            a = -a;
            d = -1;
        }
        for (std::int64_t k = 1; k < n; ++k) {
            x += ix;
            a += r;
            if (a >= dy) {
                a -= dy;
                x += d;
            }
            xs.push_back(x);
        }
    }

    // Arcs are stored from end to start: degree + 1 points.
    using Arc = std::array<Pt, 4>;

    // Halves a Bezier curve at its middle: hi gets the half nearest the end, lo the half nearest
    // the start. Both hold the same rounded midpoint, so no gap opens between them.
    static void split(Arc& hi, Arc& lo, const Arc& arc, int degree) {
        if (degree == 2) {
            const auto one = [](std::int64_t end, std::int64_t c, std::int64_t start, std::int64_t* h, std::int64_t* l) {
                const std::int64_t m = ((end + c) + (c + start)) >> 2;
                h[0] = end;
                h[1] = (end + c) >> 1;
                h[2] = m;
                l[0] = m;
                l[1] = (c + start) >> 1;
                l[2] = start;
            };
            std::int64_t hx[3], hy[3], lx[3], ly[3];
            one(arc[0].x, arc[1].x, arc[2].x, hx, lx);
            one(arc[0].y, arc[1].y, arc[2].y, hy, ly);
            for (int k = 0; k < 3; ++k) {
                hi[k] = {hx[k], hy[k]};
                lo[k] = {lx[k], ly[k]};
            }
            return;
        }
        const auto one = [](std::int64_t to, std::int64_t c2, std::int64_t c1, std::int64_t p0, std::int64_t* h,
                            std::int64_t* l) {
            const std::int64_t a = to + c2;
            const std::int64_t b = c2 + c1;
            const std::int64_t c = c1 + p0;
            h[0] = to;
            h[1] = a >> 1;
            h[2] = (a + b) >> 2;
            h[3] = (a + 2 * b + c) >> 3;
            l[0] = h[3];
            l[1] = (b + c) >> 2;
            l[2] = c >> 1;
            l[3] = p0;
        };
        std::int64_t hx[4], hy[4], lx[4], ly[4];
        one(arc[0].x, arc[1].x, arc[2].x, arc[3].x, hx, lx);
        one(arc[0].y, arc[1].y, arc[2].y, arc[3].y, hy, ly);
        for (int k = 0; k < 4; ++k) {
            hi[k] = {hx[k], hy[k]};
            lo[k] = {lx[k], ly[k]};
        }
    }

    // Keeps line_up's contract for a curve whose end lies above its start. The stack holds pieces
    // of the curve with the one nearest the start on top, so crossings come out in scanline order.
    void bezier_up(std::vector<std::int64_t>& xs, Arc arc, int degree, std::int64_t min_y, std::int64_t max_y) {
        const std::int64_t y1 = arc[degree].y;
        const std::int64_t y2 = arc[0].y;
        if (y2 < min_y || y1 > max_y) return;
        const std::int64_t e2 = y2 <= max_y ? floor_p(y2) : max_y;
        std::int64_t e = y1 >= min_y ? ceil_p(y1) : min_y;
        if (y1 == e) e += pr_.precision;
        if (e2 < e) return;
        sub_.clear();
        sub_.push_back(arc);
        while (e <= e2 && !sub_.empty()) {
            const Arc& top = sub_.back();
            const std::int64_t ty2 = top[0].y;
            const std::int64_t tx2 = top[0].x;
            if (ty2 > e) {
                const std::int64_t dy = ty2 - top[degree].y;
                const std::int64_t dx = tx2 - top[degree].x;
                // The step is less than one scanline apart, so a piece this small crosses at most
                // one scanline and a chord stands in for it. The top piece starts below e, which
                // keeps dy above zero.
                if (dy > pr_.step || dx > pr_.step || -dx > pr_.step) {
                    Arc hi{};
                    Arc lo{};
                    // top refers into sub_, so the halves are built aside before its slot is
                    // overwritten and the push can move the storage.
                    split(hi, lo, top, degree);
                    sub_.back() = hi;
                    sub_.push_back(lo);
                    continue;
                }
                xs.push_back(tx2 - dx * (ty2 - e) / dy);
                e += pr_.precision;
                sub_.pop_back();
            } else if (ty2 == e) {
                xs.push_back(tx2);
                e += pr_.precision;
                sub_.pop_back();
            } else {
                sub_.pop_back();
            }
        }
    }

    void curve(Arc whole, int degree) {
        arcs_.clear();
        arcs_.push_back(whole);
        while (!arcs_.empty()) {
            const Arc arc = arcs_.back();
            const std::int64_t y1 = arc[degree].y;
            const std::int64_t ye = arc[0].y;
            const std::int64_t lo_y = floor_p(std::min(y1, ye));
            const std::int64_t hi_y = ceil_p(std::max(y1, ye));
            bool monotonic = true;
            // The band is widened to whole scanlines, so a bulge that passes no further scanline
            // costs no split. At precision 64, ends at y 10 and 50 with a control at 60 stay
            // whole, within 0 to 64; a control at 70 forces a split.
            for (int k = 1; k < degree; ++k)
                if (arc[k].y < lo_y || arc[k].y > hi_y) monotonic = false;
            if (!monotonic) {
                Arc hi{};
                Arc lo{};
                split(hi, lo, arc, degree);
                arcs_.back() = hi;
                arcs_.push_back(lo);
                continue;
            }
            arcs_.pop_back();
            if (y1 == ye) {
                last_ = arc[0];
                continue;
            }
            const State s = y1 < ye ? State::Ascending : State::Descending;
            ensure(s);
            if (s == State::Ascending) {
                bezier_up(pool, arc, degree, 0, max_y_);
            } else {
                Arc neg = arc;
                for (int k = 0; k <= degree; ++k) neg[k].y = -neg[k].y;
                bezier_up(pool, neg, degree, -max_y_, 0);
            }
            // The pen moves piece by piece: if the next piece turns, ensure must close this run at
            // the turning point, not at the curve's end.
            last_ = arc[0];
        }
    }

    MonoPrecision pr_;
    std::int64_t max_y_;
    bool flipped_;
    std::span<const std::uint8_t> dropouts_;
    std::uint8_t outline_mode_;
    std::vector<MonoProfile> profiles_;
    std::optional<std::size_t> current_;
    std::optional<std::size_t> first_;
    std::vector<std::size_t> contour_list_;
    std::size_t contour_ = 0;
    State state_ = State::Unknown;
    Pt last_{0, 0};
    std::vector<Arc> arcs_;
    std::vector<Arc> sub_;
};

// Holds rising runs in a left list and falling ones in a right list, each sorted by current x, and
// pairs them index by index. A profile's x is its crossing at the current scanline and height
// counts the scanlines it has left, so a set of profiles can be swept once.
class Sweep {
public:
    Sweep(const MonoPrecision& pr, std::vector<MonoProfile>& profiles, const std::vector<std::int64_t>& pool,
          bool horizontal, std::uint32_t width, std::uint32_t rows, std::uint32_t pitch, std::span<std::uint8_t> buffer)
        : pr_(pr), p_(profiles), pool_(pool), horizontal_(horizontal), width_(width), rows_(rows), pitch_(pitch),
          buf_(buffer) {}

    void run() {
        std::vector<std::size_t> waiting;
        for (std::size_t i = 0; i < p_.size(); ++i)
            if (p_[i].height > 0) waiting.push_back(i);
        if (waiting.empty()) return;
        std::stable_sort(waiting.begin(), waiting.end(), [&](std::size_t a, std::size_t b) { return p_[a].start < p_[b].start; });
        const std::int64_t min_y = p_[waiting[0]].start;
        std::int64_t max_y = min_y;
        for (const std::size_t i : waiting) max_y = std::max(max_y, p_[i].start + p_[i].height - 1);
        std::vector<std::size_t> left;
        std::vector<std::size_t> right;
        std::vector<std::pair<std::size_t, std::size_t>> pending;
        std::size_t next = 0;
        const std::int64_t scan_extent = horizontal_ ? width_ : rows_;
        const std::int64_t along = horizontal_ ? rows_ : width_;
        for (std::int64_t y = min_y; y <= max_y; ++y) {
            while (next < waiting.size() && p_[waiting[next]].start == y) {
                const std::size_t i = waiting[next++];
                auto& list = (p_[i].flags & ASCENDING) ? left : right;
                const auto at = std::find_if(list.begin(), list.end(), [&](std::size_t j) { return p_[j].x >= p_[i].x; });
                list.insert(at, i);
            }
            if (y >= 0 && y < scan_extent) {
                pending.clear();
                const std::size_t pairs = std::min(left.size(), right.size());
                for (std::size_t k = 0; k < pairs; ++k) {
                    MonoProfile& l = p_[left[k]];
                    MonoProfile& r = p_[right[k]];
                    const std::int64_t x1 = std::min(l.x, r.x);
                    const std::int64_t x2 = std::max(l.x, r.x);
                    // Rounding both ends inward tells whether the span holds a pixel centre. At
                    // precision 64, crossings 10 and 70 give 64 <= 64 and fill pixel 1; 10 and 50
                    // give 64 > 0, a drop-out.
                    if (ceil_p(x1) <= floor_p(x2)) {
                        span(y, x1, x2);
                        continue;
                    }
                    const std::uint8_t mode = l.flags & 7;
                    if (mode & 2) continue;
                    if ((mode & 1) && l.contour == r.contour) {
                        const bool wide = x2 - x1 >= pr_.half;
                        // A stub is the tip of a contour. At the top, the rising run is on its
                        // last scanline and leads into the falling one; at the bottom, the falling
                        // run leads into the rising one's first scanline. A tip at least half a
                        // pixel wide that also overshoots by half is kept.
                        if (l.height == 1 && l.next == right[k] && !(wide && (l.flags & TOP_OVERSHOOT))) continue;
                        if (l.offset == 0 && r.next == left[k] && !(wide && (l.flags & BOTTOM_OVERSHOOT))) continue;
                    }
                    std::int64_t p = 0;
                    std::int64_t q = 0;
                    if (mode & 4) {
                        // Takes the centre nearer to the span's middle, a tie going to the lower
                        // one. Crossings 40 and 60 give (100 + 63) >> 1 = 81, so p is 64 and q is
                        // 0; 30 and 34 give 63, so p is 0.
                        p = floor_p((x1 + x2 + pr_.precision * 63 / 64) >> 1);
                        q = p < x1 ? p + pr_.precision : p - pr_.precision;
                    } else {
                        p = floor_p(x2);
                        q = ceil_p(x1);
                    }
                    // x is borrowed to carry pixel indexes to the loop below; increment reloads it
                    // from the pool for runs that go on.
                    l.x = trunc_p(p);
                    r.x = trunc_p(q);
                    l.flags |= DROPOUT_PENDING;
                    pending.emplace_back(left[k], right[k]);
                }
                // Drop-outs wait until the scanline's spans are drawn, so the test of the
                // neighbour sees them. If q is already set the gap is bridged and p stays clear;
                // if p falls outside the bitmap, q stands in for it.
                for (const auto& [li, ri] : pending) {
                    MonoProfile& l = p_[li];
                    if (!(l.flags & DROPOUT_PENDING)) continue;
                    const std::int64_t p = l.x;
                    const std::int64_t q = p_[ri].x;
                    const auto inside = [&](std::int64_t v) { return v >= 0 && v < along; };
                    if (!inside(p)) {
                        if (inside(q)) set_pixel(y, q);
                    } else if (!(inside(q) && pixel_set(y, q))) {
                        set_pixel(y, p);
                    }
                    l.flags &= static_cast<std::uint8_t>(~DROPOUT_PENDING);
                }
            }
            increment(left, 1);
            increment(right, -1);
        }
    }

private:
    [[nodiscard]] std::int64_t floor_p(std::int64_t v) const noexcept { return v & -pr_.precision; }
    [[nodiscard]] std::int64_t ceil_p(std::int64_t v) const noexcept { return (v + pr_.precision - 1) & -pr_.precision; }
    [[nodiscard]] std::int64_t trunc_p(std::int64_t v) const noexcept { return v >> pr_.bits; }

    // Byte and bit of pixel v along scanline y.
    [[nodiscard]] std::pair<std::size_t, std::uint8_t> locate(std::int64_t y, std::int64_t v) const noexcept {
        if (horizontal_)
            return {static_cast<std::size_t>((rows_ - 1 - v) * pitch_ + (y >> 3)),
                    static_cast<std::uint8_t>(0x80 >> (y & 7))};
        // Rows are stored top first while scanlines count from the bottom. With 10 rows of 2
        // bytes, scanline 3 and pixel 9 give byte 6 * 2 + 1 = 13 and bit 0x40.
        return {static_cast<std::size_t>((rows_ - 1 - y) * pitch_ + (v >> 3)), static_cast<std::uint8_t>(0x80 >> (v & 7))};
    }
    void set_pixel(std::int64_t y, std::int64_t v) noexcept {
        const auto [at, bit] = locate(y, v);
        if (at < buf_.size()) buf_[at] |= bit;
    }
    [[nodiscard]] bool pixel_set(std::int64_t y, std::int64_t v) const noexcept {
        const auto [at, bit] = locate(y, v);
        return at < buf_.size() && (buf_[at] & bit) != 0;
    }

    void span(std::int64_t y, std::int64_t x1, std::int64_t x2) noexcept {
        // The row sweep has already filled the interiors, so the column sweep adds just the end
        // pixels whose centres the outline hits exactly.
        if (horizontal_) {
            if (x1 == ceil_p(x1) && trunc_p(x1) >= 0 && trunc_p(x1) < rows_) set_pixel(y, trunc_p(x1));
            if (x2 == floor_p(x2) && trunc_p(x2) >= 0 && trunc_p(x2) < rows_) set_pixel(y, trunc_p(x2));
            return;
        }
        const std::int64_t e1 = std::max<std::int64_t>(0, trunc_p(ceil_p(x1)));
        const std::int64_t e2 = std::min<std::int64_t>(std::int64_t{width_} - 1, trunc_p(floor_p(x2)));
        if (e1 > e2) return;
        std::uint8_t* row = buf_.data() + static_cast<std::size_t>((rows_ - 1 - y) * pitch_);
        const std::int64_t b1 = e1 >> 3;
        const std::int64_t b2 = e2 >> 3;
        // Pixels 3 to 12 give 0x1F in byte 0 and 0xF8 in byte 1. Within one byte the masks are
        // combined: pixels 3 to 5 give 0x1F & 0xFC = 0x1C.
        const auto first_mask = static_cast<std::uint8_t>(0xFF >> (e1 & 7));
        const auto last_mask = static_cast<std::uint8_t>(0xFF << (7 - (e2 & 7)));
        if (b1 == b2) {
            row[b1] |= static_cast<std::uint8_t>(first_mask & last_mask);
            return;
        }
        row[b1] |= first_mask;
        for (std::int64_t b = b1 + 1; b < b2; ++b) row[b] = 0xFF;
        row[b2] |= last_mask;
    }

    // Moves a list to the next scanline; flow is 1 for rising runs and -1 for falling ones. A run
    // on its last scanline leaves before its offset moves, which keeps the offset inside its
    // range.
    void increment(std::vector<std::size_t>& list, int flow) {
        std::size_t out = 0;
        for (const std::size_t i : list) {
            MonoProfile& p = p_[i];
            if (--p.height == 0) continue;
            p.offset = static_cast<std::size_t>(static_cast<std::int64_t>(p.offset) + flow);
            p.x = pool_[p.xs_at + p.offset];
            list[out++] = i;
        }
        list.resize(out);
        // Insertion sort: stable, and the list is nearly sorted already.
        for (std::size_t k = 1; k < list.size(); ++k) {
            const std::size_t v = list[k];
            std::size_t j = k;
            for (; j > 0 && p_[list[j - 1]].x > p_[v].x; --j) list[j] = list[j - 1];
            list[j] = v;
        }
    }

    MonoPrecision pr_;
    std::vector<MonoProfile>& p_;
    const std::vector<std::int64_t>& pool_;
    bool horizontal_;
    std::int64_t width_;
    std::int64_t rows_;
    std::int64_t pitch_;
    std::span<std::uint8_t> buf_;
};

}  // namespace

Status render_mono(const font::LoadedOutline& o, std::uint32_t width, std::uint32_t rows, std::uint32_t pitch,
                   std::span<std::uint8_t> buffer) {
    // Nothing to draw counts as success and leaves the buffer as it was.
    if (width == 0 || rows == 0 || o.n_contours == 0) return {};
    const MonoPrecision pr = mono_precision(o.flags, width, rows);
    // Flag 0x08 becomes mode bit 1 (leave drop-outs blank), 0x10 becomes bit 2 (choose by the
    // middle), and a clear 0x20 sets bit 0 (skip stubs). Flags 0x30 give mode 4; no flags give
    // mode 1.
    const auto mode = static_cast<std::uint8_t>(((o.flags >> 2) & 6) | ((o.flags & 0x20) ? 0 : 1));
    {
        ProfileBuilder b(pr, (std::int64_t{rows} - 1) * pr.precision, false, o.contour_dropouts, mode);
        auto profiles = GM_TRY(b.build(o));
        Sweep(pr, profiles, b.pool, false, width, rows, pitch, buffer).run();
    }
    // The column pass sets further bits in the same buffer, so it has to follow the row pass that
    // fills the interiors.
    if (!(o.flags & 0x200)) {
        ProfileBuilder b(pr, (std::int64_t{width} - 1) * pr.precision, true, o.contour_dropouts, mode);
        auto profiles = GM_TRY(b.build(o));
        Sweep(pr, profiles, b.pool, true, width, rows, pitch, buffer).run();
    }
    return {};
}

}  // namespace glyphmill::render
