// The anti-aliasing rasteriser: edges accumulate signed cover and area into per-row cells at 8 sub-
// pixel bits, and a sweep turns the running cover into 8-bit coverage.

#include "grays.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "outline_walk.hpp"

namespace glyphmill::grays {

namespace {

// Turns a glyph outline into coverage bytes in a target bitmap. convert_glyph calls begin, which
// picks a cell store: a dense grid with mark bits, or a sorted linked list per row. The outline
// walk then drives a CellSink; its lines go to walk_line, and its curves are first cut into lines
// by render_conic and render_cubic. The pen (x_, y_) and the current cell carry over from segment
// to segment. Last, sweep reads each row's cells from left to right and writes the bytes. The
// scratch storage outlives a glyph, so the grid has to be zero again before the next one draws.
constexpr std::int64_t ONE = 256;  // one pixel in 24.8

std::uint64_t magnitude(std::int64_t v) noexcept {
    // Negating as unsigned keeps the lowest int64 value defined; it gives 2^63.
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// (|a| × ur) >> 32 for the magnitude ur of a reciprocal: the division of the line walker, whose
// factors have the same sign.
std::int64_t udiv(std::int64_t a, std::uint64_t ur) noexcept {
    // The reciprocal is rounded down, so an exact quotient can come out one low: 51200 / 512 uses
    // 8388607 and gives 99.
    return static_cast<std::int64_t>((magnitude(a) * ur) >> 32);
}

}  // namespace

// True when every clip row is a run of `width` consecutive bytes inside the target, which
// sweep_grid relies on to write without checks.
bool Worker::rows_direct() const noexcept {
    const std::int64_t width = std::int64_t{clip_.max_ex} - clip_.min_ex;
    const std::int64_t rows = std::int64_t{clip_.max_ey} - clip_.min_ey;
    if (t_.step != 1 || width < 0 || rows <= 0) return false;
    // Subtracts from the size instead of adding to `at`, so nothing can overflow. With 100 bytes
    // and a width of 10, a start of 90 fits and 91 does not.
    const auto inside = [&](std::int64_t at) {
        return at >= 0 && static_cast<std::uint64_t>(at) <= t_.bytes.size() &&
               static_cast<std::uint64_t>(width) <= t_.bytes.size() - static_cast<std::uint64_t>(at);
    };
    // A row's start is linear in the row, so the first and the last bound all of them.
    return rows < (std::int64_t{1} << 31) && inside(row_start(0)) &&
           inside(row_start(static_cast<std::int32_t>(rows - 1)));
}

void Worker::begin(const ClipBox& clip, std::uint32_t flags) {
    clip_ = clip;
    flags_ = flags;
    // An upside-down clip box counts as no rows.
    const auto need = static_cast<std::size_t>(std::max<std::int64_t>(0, std::int64_t{clip.max_ey} - clip.min_ey));
    // The extra column, number 0, collects what lies left of the box: a box 10 pixels wide has 11
    // columns.
    const std::int64_t stride = std::int64_t{clip.max_ex} - clip.min_ex + 1;
    grid_ = !scratch_.lists_only && stride >= 1 && need > 0 && stride <= GRID_CELLS &&
            static_cast<std::int64_t>(need) * stride <= GRID_CELLS && rows_direct();
    if (grid_) {
        grid_stride_ = static_cast<std::size_t>(stride);
        // One mark bit per column, rounded up to whole words: 65 columns take 2.
        grid_words_ = (grid_stride_ + 63) / 64;
        auto& grid = scratch_.grid;
        auto& marks = scratch_.marks;
        // Still set when the last grid glyph never reached the end of its sweep, for example
        // because its outline walk failed. Its leftovers may sit anywhere, as the stride changes
        // per glyph, so everything is cleared.
        if (scratch_.grid_dirty) {
            grid.assign(grid.size(), Cell{});
            marks.assign(marks.size(), 0);
        }
        // The storage only grows. Old cells are zero by now and new ones start that way, so a
        // different stride can be laid over them.
        if (grid.size() < grid_stride_ * need) grid.resize(grid_stride_ * need);
        if (marks.size() < grid_words_ * need) marks.resize(grid_words_ * need);
        scratch_.grid_dirty = true;
    } else {
        scratch_.rows.assign(need, NO_CELL);
        scratch_.pool.clear();
    }
    // Until the first move_to, anything drawn lands in sink_, which no sweep reads. NO_ROW makes
    // set_cell search from the head of a row.
    cell_ = &sink_;
    cell_ey_ = NO_ROW;
}

// Makes the cell at (ex, ey) current in the list store, inserting it where the row has none. Cells
// above, below or right of the clip box cannot affect a pixel inside it, so they all become sink_.
inline void Worker::set_cell(std::int64_t ex, std::int64_t ey) {
    if (ey < clip_.min_ey || ey >= clip_.max_ey || ex >= clip_.max_ex) {
        cell_ = &sink_;
        cell_ey_ = NO_ROW;
        return;
    }
    // An edge left of the box still covers the pixels to its right, so it is kept in column min_ex
    // - 1 and not dropped: with min_ex 0, an ex of -7 becomes -1.
    const auto x = static_cast<std::int32_t>(std::max<std::int64_t>(ex, std::int64_t{clip_.min_ex} - 1));
    auto& pool = scratch_.pool;
    std::uint32_t* link = &scratch_.rows[static_cast<std::size_t>(ey - clip_.min_ey)];
    if (cell_ey_ == ey) {
        if (cell_->x == x) return;
        // An edge walking right along its row finds its cell after the current one.
        if (cell_->x < x) link = &cell_->next;
    }
    cell_ey_ = ey;
    while (*link != NO_CELL && pool[*link].x < x) link = &pool[*link].next;
    if (*link != NO_CELL && pool[*link].x == x) {
        cell_ = &pool[*link];
        return;
    }
    if (pool.size() >= NO_CELL) {  // 32-bit links; unreachable before memory runs out
        cell_ = &sink_;
        cell_ey_ = NO_ROW;
        return;
    }
    // Inserting 5 between 3 and 7 takes the link to 7 from cell 3, points cell 3 at the new index,
    // and gives the new cell the link to 7.
    const std::uint32_t next = *link;
    *link = static_cast<std::uint32_t>(pool.size());  // before the pool may move
    // Growth may move the pool, so the current cell is taken from the new element; older cell
    // pointers are no longer valid.
    cell_ = &pool.emplace_back(Cell{x, 0, 0, next});
}

// Draws from the pen to (to_x, to_y) in 24.8 and leaves the pen there. In each cell crossed, cover
// gains the height climbed (negative going down) and area gains that height times the sum of the
// two x fractions. `enter` has to repoint `cell`, since the next sum goes through it.
template <class Enter>
void Worker::walk_line(std::int64_t to_x, std::int64_t to_y, Cell*& cell, Enter&& enter) {
    // Wrapping sums, as the 32-bit cells they model.
    const auto add = [&cell](std::int64_t cover, std::int64_t area) {
        cell->cover = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::int64_t{cell->cover} + cover));
        cell->area = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::int64_t{cell->area} + area));
    };
    std::int64_t ey1 = y_ >> 8;
    const std::int64_t ey2 = to_y >> 8;
    // Only the pen moves: set_cell already switched to sink_ when the pen left the box's rows.
    if ((ey1 >= clip_.max_ey && ey2 >= clip_.max_ey) || (ey1 < clip_.min_ey && ey2 < clip_.min_ey)) {
        x_ = to_x;
        y_ = to_y;
        return;
    }
    std::int64_t ex1 = x_ >> 8;
    const std::int64_t ex2 = to_x >> 8;
    // The shift and the mask split negative values consistently: -10 is cell -1 with fraction 246.
    std::int64_t fx1 = x_ & 255;
    std::int64_t fy1 = y_ & 255;
    const std::int64_t dx = to_x - x_;
    const std::int64_t dy = to_y - y_;
    if (ex1 == ex2 && ey1 == ey2) {
        // same cell: the final step alone
    } else if (dy == 0) {
        // A horizontal move climbs nothing, so the cells in between need no visit.
        enter(ex2, ey2);
        x_ = to_x;
        y_ = to_y;
        return;
    } else if (dx == 0) {
        if (dy > 0) {
            // Both x fractions are fx1, hence the 2. From y 100 to 600 the loop adds 156 and 256,
            // and the final step adds the last 88.
            do {
                const std::int64_t d = ONE - fy1;
                add(d, d * 2 * fx1);
                fy1 = 0;
                ++ey1;
                enter(ex1, ey1);
            } while (ey1 != ey2);
        } else {
            do {
                // A start exactly on a row boundary adds 0 here and goes on at the top of the row
                // below.
                const std::int64_t d = -fy1;
                add(d, d * 2 * fx1);
                fy1 = ONE;
                --ey1;
                enter(ex1, ey1);
            } while (ey1 != ey2);
        }
    } else {
        // dx * fy - dy * fx is the same at every point of the line, measured from the cell's
        // corner. Its sign against the four corners tells the side where the line leaves, and a
        // step to a neighbour only shifts it by 256 * dx or 256 * dy, so no rounding builds up in
        // it.
        std::int64_t prod = dx * fy1 - dy * fx1;
        // Each reciprocal is computed only where the line changes column or row, which saves a
        // division for the others.
        const std::int64_t rx = ex1 != ex2 ? static_cast<std::int64_t>(0xFFFFFFFF) / dx : 0;
        const std::int64_t ry = ey1 != ey2 ? static_cast<std::int64_t>(0xFFFFFFFF) / dy : 0;
        const std::uint64_t urx = magnitude(rx), ury = magnitude(ry);
        do {
            std::int64_t fx2 = 0;
            std::int64_t fy2 = 0;
            // From (200, 50) to (-100, 150), prod is -35000 and dx is -300: the line leaves at
            // height 116, adding 66 to cover and 66 * 200 to area. It goes on from x 256 of the
            // cell to the left with prod -60600.
            if (prod - ONE * dx > 0 && prod <= 0) {  // left
                fx2 = 0;
                fy2 = udiv(-prod, urx);
                prod -= ONE * dy;
                add(fy2 - fy1, (fy2 - fy1) * (fx1 + fx2));
                fx1 = ONE;
                fy1 = fy2;
                --ex1;
            } else if (prod - ONE * dx + ONE * dy > 0 && prod - ONE * dx <= 0) {  // up
                // At the top side fy is 256, so fx2 is (256 * dx - prod) / dy. Shifting prod first
                // leaves exactly that numerator, negated.
                prod -= ONE * dx;
                fx2 = udiv(-prod, ury);
                fy2 = ONE;
                add(fy2 - fy1, (fy2 - fy1) * (fx1 + fx2));
                fx1 = fx2;
                fy1 = 0;
                ++ey1;
            } else if (prod + ONE * dy >= 0 && prod - ONE * dx + ONE * dy <= 0) {  // right
                // Shifted before the division as well: at fx 256 the height is (prod + 256 * dy) /
                // dx.
                prod += ONE * dy;
                fx2 = ONE;
                fy2 = udiv(prod, urx);
                add(fy2 - fy1, (fy2 - fy1) * (fx1 + fx2));
                fx1 = 0;
                fy1 = fy2;
                ++ex1;
            } else {  // down
                fx2 = udiv(prod, ury);
                fy2 = 0;
                prod += ONE * dx;
                add(fy2 - fy1, (fy2 - fy1) * (fx1 + fx2));
                fx1 = fx2;
                fy1 = ONE;
                --ey1;
            }
            // Comes after the sums, so they go to the cell being left. The last call makes the end
            // cell current for the final step and for the next line.
            enter(ex1, ey1);
        } while (ex1 != ex2 || ey1 != ey2);
    }
    // The rest of the line inside its last cell, or the whole line when it never left the first.
    const std::int64_t fx2 = to_x & 255;
    const std::int64_t fy2 = to_y & 255;
    add(fy2 - fy1, (fy2 - fy1) * (fx1 + fx2));
    x_ = to_x;
    y_ = to_y;
}

// The list store's line: set_cell changes cell_, which walk_line sees through its reference.
void Worker::render_line(std::int64_t to_x, std::int64_t to_y) {
    walk_line(to_x, to_y, cell_, [this](std::int64_t ex, std::int64_t ey) { set_cell(ex, ey); });
}

// Draws a quadratic curve from the pen as a power of two of equal parameter steps, each handed to
// `line`.
template <class Line>
void Worker::render_conic(font::LoadedPoint control, font::LoadedPoint to, Line&& line) {
    const Vec p0{x_, y_};
    const Vec p1 = upscale(control);
    const Vec p2 = upscale(to);
    const auto above = [&](std::int64_t y) { return (y >> 8) >= clip_.max_ey; };
    const auto below = [&](std::int64_t y) { return (y >> 8) < clip_.min_ey; };
    // A curve stays within the hull of its points, so it misses the box when all three lie above
    // it or all three below.
    if ((above(p0.y) && above(p1.y) && above(p2.y)) || (below(p0.y) && below(p1.y) && below(p2.y))) {
        x_ = p2.x;
        y_ = p2.y;
        return;
    }
    // The curve is p0 + 2bt + at², so `a` alone measures the bend.
    const Vec a{p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y};
    const Vec b{p1.x - p0.x, p1.y - p0.y};
    std::int64_t d = std::max(a.x < 0 ? -a.x : a.x, a.y < 0 ? -a.y : a.y);
    // The curve strays from its chord by a quarter of `a` at most, so 64 means a sixteenth of a
    // pixel per axis.
    if (d <= 64) {
        line(p2.x, p2.y);
        return;
    }
    int shift = 16;
    // Halving the steps quarters the bend. A d of 1000 goes to 250, then 62, so shift is 14 and
    // count is 4.
    while (d > 64) {
        d >>= 2;
        --shift;
    }
    const std::uint64_t count = std::uint64_t{1} << (16 - shift);
    // 32.32 forward differences, wrapping like the 64-bit registers they model.
    const auto sh = [](std::int64_t v, int s) { return static_cast<std::uint64_t>(v) << s; };
    std::uint64_t px = sh(p0.x, 32);
    std::uint64_t py = sh(p0.y, 32);
    // The first step is 2bh + ah² with h = 1 / count, scaled by 2^32; rx is the constant 2ah² by
    // which every later step grows.
    std::uint64_t qx = sh(b.x, 17 + shift) + sh(a.x, 2 * shift);
    std::uint64_t qy = sh(b.y, 17 + shift) + sh(a.y, 2 * shift);
    const std::uint64_t rx = sh(a.x, 2 * shift + 1);
    const std::uint64_t ry = sh(a.y, 2 * shift + 1);
    // The shifts drop no bits, so the last point is exactly p2 and the next segment starts without
    // a gap.
    for (std::uint64_t i = 0; i < count; ++i) {
        px += qx;
        py += qy;
        qx += rx;
        qy += ry;
        line(static_cast<std::int64_t>(px) >> 32, static_cast<std::int64_t>(py) >> 32);
    }
}

// Halves a cubic curve until each piece is flat enough for one line. It uses an explicit stack
// instead of recursion.
template <class Line>
void Worker::render_cubic(font::LoadedPoint control1, font::LoadedPoint control2, font::LoadedPoint to, Line&& line) {
    auto& arcs = scratch_.arcs;  // kept with the scratch, so a glyph's curves allocate nothing
    arcs.clear();
    if (arcs.capacity() < 64) arcs.reserve(64);
    // Points are stored end first: arc[0] is the target and arc[3] the pen.
    arcs.push_back({upscale(to), upscale(control2), upscale(control1), Vec{x_, y_}});
    const auto abs64 = [](std::int64_t v) { return v < 0 ? -v : v; };
    while (!arcs.empty()) {
        // A copy, because the stack's top is overwritten and the stack may move while the points
        // are still needed.
        const std::array<Vec, 4> arc = arcs.back();
        const auto above = [&](std::int64_t y) { return (y >> 8) >= clip_.max_ey; };
        const auto below = [&](std::int64_t y) { return (y >> 8) < clip_.min_ey; };
        if ((above(arc[0].y) && above(arc[1].y) && above(arc[2].y) && above(arc[3].y)) ||
            (below(arc[0].y) && below(arc[1].y) && below(arc[2].y) && below(arc[3].y))) {
            x_ = arc[0].x;
            y_ = arc[0].y;
            arcs.pop_back();
            continue;
        }
        const auto flat = [&](std::int64_t to_v, std::int64_t c2, std::int64_t c1, std::int64_t p0) {
            // Compares the control points with the thirds of the chord, times 3. From 0 to 300 the
            // ideal c2 is 200; 240 is off by 120 and passes, 243 is off by 129 and forces a split.
            return abs64(2 * to_v - 3 * c2 + p0) <= 128 && abs64(to_v - 3 * c1 + 2 * p0) <= 128;
        };
        if (flat(arc[0].x, arc[1].x, arc[2].x, arc[3].x) && flat(arc[0].y, arc[1].y, arc[2].y, arc[3].y)) {
            arcs.pop_back();
            line(arc[0].x, arc[0].y);
            continue;
        }
        std::array<Vec, 4> near_to{};
        std::array<Vec, 4> near_p0{};
        const auto split = [](std::int64_t to_v, std::int64_t c2, std::int64_t c1, std::int64_t p0, std::int64_t* hi,
                              std::int64_t* lo) {
            // Midpoint subdivision on undivided sums, so each result is rounded once. The points
            // 0, 100, 200, 300 give a = 500, b = 300, c = 100 and a middle of 1200 >> 3 = 150,
            // which both halves share.
            const std::int64_t a = to_v + c2;
            const std::int64_t b = c2 + c1;
            const std::int64_t c = c1 + p0;
            hi[0] = to_v;
            hi[1] = a >> 1;
            hi[2] = (a + b) >> 2;
            hi[3] = (a + 2 * b + c) >> 3;
            lo[0] = (a + 2 * b + c) >> 3;
            lo[1] = (b + c) >> 2;
            lo[2] = c >> 1;
            lo[3] = p0;
        };
        std::int64_t hx[4];
        std::int64_t hy[4];
        std::int64_t lx[4];
        std::int64_t ly[4];
        split(arc[0].x, arc[1].x, arc[2].x, arc[3].x, hx, lx);
        split(arc[0].y, arc[1].y, arc[2].y, arc[3].y, hy, ly);
        for (int k = 0; k < 4; ++k) {
            near_to[k] = {hx[k], hy[k]};
            near_p0[k] = {lx[k], ly[k]};
        }
        // The half next to the pen goes on top, so the pieces are drawn in order along the curve.
        arcs.back() = near_to;
        arcs.push_back(near_p0);
    }
}

// The outline walk's sink: line(to_x, to_y) draws from the pen, enter(ex, ey) makes a cell current.
template <class Line, class Enter>
struct CellSink {
    Worker& w;
    Line line;
    Enter enter;
    void move_to(const font::LoadedPoint& p) {
        const std::int64_t x = p.x + w.t_.x_offset;
        const std::int64_t y = p.y + w.t_.y_offset;
        // Points have 6 fraction bits and the pen has 8: an x of 100 lies in cell 1 and puts the
        // pen at 400. The cell has to be entered here, as walk_line adds to the current cell
        // before it enters another.
        enter(x >> 6, y >> 6);
        w.move_pen(x * 4, y * 4);
    }
    void line_to(const font::LoadedPoint& p) { line((p.x + w.t_.x_offset) * 4, (p.y + w.t_.y_offset) * 4); }
    void conic_to(const font::LoadedPoint& c, const font::LoadedPoint& p) { w.render_conic(c, p, line); }
    void cubic_to(const font::LoadedPoint& c1, const font::LoadedPoint& c2, const font::LoadedPoint& p) {
        w.render_cubic(c1, c2, p, line);
    }
    void end_contour() {}
};

// Renders one outline into the target. If the walk fails, its error is returned before the sweep,
// so no coverage is written, and a grid stays marked dirty for the next begin.
Status Worker::convert_glyph(const OutlineParts& outline, const ClipBox& clip, std::uint32_t contour_limit) {
    begin(clip, outline.flags);
    const auto point = [&](std::size_t i) { return outline.points[i]; };
    if (grid_) {
        // The grid and the current cell stay in locals for the whole outline, not reloaded per line.
        const GridCells g = grid_cells();
        Cell* cell = cell_;
        const auto enter = [&](std::int64_t ex, std::int64_t ey) { cell = g.enter(ex, ey); };
        const auto line = [&](std::int64_t x, std::int64_t y) __attribute__((always_inline)) {
            walk_line(x, y, cell, enter);
        };
        CellSink<decltype(line), decltype(enter)> sink{*this, line, enter};
        GM_TRY_VOID(
            outline_walk::walk(outline.contours, outline.points, outline.tags, contour_limit, false, point, sink));
        // Skipped when the walk fails, which does no harm, as begin resets cell_.
        cell_ = cell;
    } else {
        const auto enter = [this](std::int64_t ex, std::int64_t ey) { set_cell(ex, ey); };
        const auto line = [this](std::int64_t x, std::int64_t y) { render_line(x, y); };
        CellSink<decltype(line), decltype(enter)> sink{*this, line, enter};
        GM_TRY_VOID(
            outline_walk::walk(outline.contours, outline.points, outline.tags, contour_limit, false, point, sink));
    }
    sweep();
    return {};
}

void Worker::put(std::int32_t row, std::int32_t x, std::uint8_t value) noexcept {
    // Row 0 is the lowest clip row and goes to the target's last row: with 10 rows it starts at
    // start + 9 * pitch.
    const std::int64_t at = t_.start + (std::int64_t{t_.rows} - 1 - row) * t_.pitch + std::int64_t{x} * t_.step;
    // Bytes outside the target are dropped. The sign is tested first, since a negative offset
    // would turn into a huge unsigned one.
    if (at >= 0 && static_cast<std::uint64_t>(at) < t_.bytes.size()) t_.bytes[static_cast<std::size_t>(at)] = value;
}

void Worker::fill(std::int32_t row, std::int32_t x0, std::int32_t x1, std::uint8_t value) noexcept {
    if (x1 <= x0) return;
    if (t_.step == 1) {
        const std::int64_t at = t_.start + (std::int64_t{t_.rows} - 1 - row) * t_.pitch + x0;
        if (at < 0 || static_cast<std::uint64_t>(at) >= t_.bytes.size()) return;
        // Cuts the run at the end of the target's bytes, not at the end of a row.
        const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(x1 - x0), t_.bytes.size() - static_cast<std::uint64_t>(at));
        std::memset(t_.bytes.data() + at, value, static_cast<std::size_t>(n));
        return;
    }
    for (std::int32_t x = x0; x < x1; ++x) put(row, x, value);
}

// Direct: the whole clip-box row lies inside the target with a step of 1, so writes need no
// bounds check.
// Direct: the whole clip-box row lies inside the target with a step of 1, so writes need no
// bounds check.
template <bool Direct>
void Worker::sweep_row(std::uint32_t first, std::int32_t row, std::uint8_t* line) noexcept {
    const std::int32_t min_ex = clip_.min_ex;
    const auto span_fill = [&](std::int32_t x0, std::int32_t x1, std::uint8_t value) {
        if constexpr (Direct) {
            if (x1 > x0) std::memset(line + x0, value, static_cast<std::size_t>(x1 - x0));
        } else {
            fill(row, x0, x1, value);
        }
    };
    const Cell* pool = scratch_.pool.data();
    std::uint32_t cover = 0;
    std::int32_t x = min_ex;
    for (std::uint32_t i = first; i != NO_CELL; i = pool[i].next) {
        const Cell& c = pool[i];
        // Between two cells no edge passes, so the running cover holds for the whole gap.
        if (cover != 0 && c.x > x) span_fill(x - min_ex, c.x - min_ex, gray(static_cast<std::int32_t>(cover)));
        // 512 brings cover to the scale of area, where a full pixel is 131072. An upward edge at x
        // fraction 64 has cover 256 and area 32768, leaving 98304: three quarters of the pixel.
        cover += static_cast<std::uint32_t>(c.cover) * 512U;
        const auto a = static_cast<std::int32_t>(cover - static_cast<std::uint32_t>(c.area));
        // The column left of the box has no pixel; it only feeds cover.
        if (a != 0 && c.x >= min_ex) {
            if constexpr (Direct) {
                line[c.x - min_ex] = gray(a);
            } else {
                put(row, c.x - min_ex, gray(a));
            }
        }
        x = c.x + 1;
    }
    // Edges right of the box went to sink_, so cover may still be non-zero here and lasts to the
    // clip edge.
    if (cover != 0) span_fill(x - min_ex, clip_.max_ex - min_ex, gray(static_cast<std::int32_t>(cover)));
}

namespace {

// n bytes of v from p: the short spans between a row's cells (a stem's inside) in one or two
// stores, the rest through memset.
inline void fill_span(std::uint8_t* p, std::uint8_t v, std::size_t n) noexcept {
    if (n >= 16) {
        std::memset(p, v, n);
    } else if (n >= 8) {
        // The multiplication repeats the byte in all lanes, and the two stores may overlap: 11
        // bytes are written as 0 to 7 and 3 to 10.
        const std::uint64_t w = v * 0x0101010101010101ULL;
        std::memcpy(p, &w, 8);
        std::memcpy(p + n - 8, &w, 8);
    } else if (n >= 4) {
        const std::uint32_t w = v * 0x01010101U;
        std::memcpy(p, &w, 4);
        std::memcpy(p + n - 4, &w, 4);
    } else if (n >= 2) {
        const auto w = static_cast<std::uint16_t>(v * 0x0101U);
        std::memcpy(p, &w, 2);
        std::memcpy(p + n - 2, &w, 2);
    } else if (n == 1) {
        *p = v;
    }
}

}  // namespace

// The grid's rows are direct (see begin). The marked cells of a row are its list in order,
// swept as sweep_row does; the sweep clears each cell and mark it reads.
void Worker::sweep_grid() {
    const std::int32_t width = clip_.max_ex - clip_.min_ex;
    const std::int32_t rows = clip_.max_ey - clip_.min_ey;
    // Locals: the byte stores below would otherwise make every member be read again.
    const bool even_odd = (flags_ & 0x02) != 0;
    const std::size_t words = grid_words_;
    for (std::int32_t row = 0; row < rows; ++row) {
        std::uint64_t* marks = scratch_.marks.data() + static_cast<std::size_t>(row) * grid_words_;
        Cell* cells = scratch_.grid.data() + static_cast<std::size_t>(row) * grid_stride_;
        std::uint8_t* line = t_.bytes.data() + row_start(row);  // column c (1 for min_ex) is line[c - 1]
        std::uint32_t cover = 0;
        // Column 1 is the first pixel, as column 0 lies left of the box.
        std::int32_t x = 1;
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t bits = marks[w];
            if (bits == 0) continue;
            // Marks and cells are zeroed as they are read, so the cost follows the cells used and
            // not the grid's size.
            marks[w] = 0;
            do {
                // The lowest set bit is the leftmost cell: bit 3 of word 1 is column 67. Clearing
                // it below moves on to the next.
                const auto col = static_cast<std::int32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
                bits &= bits - 1;
                Cell& c = cells[col];
                if (cover != 0 && col > x)
                    fill_span(line + x - 1, coverage_gray(static_cast<std::int32_t>(cover), even_odd),
                              static_cast<std::size_t>(col - x));
                cover += static_cast<std::uint32_t>(c.cover) * 512U;
                const auto a = static_cast<std::int32_t>(cover - static_cast<std::uint32_t>(c.area));
                if (a != 0 && col >= 1) line[col - 1] = coverage_gray(a, even_odd);
                c.cover = 0;
                c.area = 0;
                x = col + 1;
            } while (bits != 0);
        }
        // width + 1 is one past the last pixel's column.
        if (cover != 0 && width + 1 > x) {
            fill_span(line + x - 1, coverage_gray(static_cast<std::int32_t>(cover), even_odd),
                      static_cast<std::size_t>(width + 1 - x));
        }
    }
    // Reached only after every row is swept, so the next begin can skip its full clear.
    scratch_.grid_dirty = false;
}

void Worker::sweep() {
    if (grid_) {
        sweep_grid();
        return;
    }
    const std::int64_t width = std::int64_t{clip_.max_ex} - clip_.min_ex;
    for (std::int32_t y = clip_.min_ey; y < clip_.max_ey; ++y) {
        const std::uint32_t first = scratch_.rows[static_cast<std::size_t>(y - clip_.min_ey)];
        // A row without cells is not written, so the target keeps the bytes it held there.
        if (first == NO_CELL) continue;
        const std::int32_t row = y - clip_.min_ey;
        const std::int64_t at = t_.start + (std::int64_t{t_.rows} - 1 - row) * t_.pitch;
        // The list store decides row by row: a row that fits gets plain stores, another goes
        // through the checked put and fill.
        if (t_.step == 1 && at >= 0 && width >= 0 && static_cast<std::uint64_t>(at) <= t_.bytes.size() &&
            static_cast<std::uint64_t>(width) <= t_.bytes.size() - static_cast<std::uint64_t>(at))
            sweep_row<true>(first, row, t_.bytes.data() + at);
        else
            sweep_row<false>(first, row, nullptr);
    }
}

}  // namespace glyphmill::grays
