#pragma once
// The anti-aliasing rasteriser: edges accumulate signed cover and area into per-row cells
// at 8 sub-pixel bits, and a sweep turns the running cover into 8-bit coverage.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "font_types.hpp"
#include "glyphmill_result.hpp"

namespace glyphmill::grays {

inline constexpr std::uint32_t NO_CELL = 0xFFFFFFFF;

struct Cell {
    std::int32_t x = 0;      // pixel column
    std::int32_t cover = 0;  // ±256 for a full vertical crossing
    std::int32_t area = 0;   // twice the covered sub-pixel area left of the edges
    std::uint32_t next = NO_CELL;  // the row's next cell in the pool
};

// Cell rows, each a list sorted by x through one pool, so a cell joins its row without
// moving the others. Owned by the caller and reused from glyph to glyph, so the storage
// survives.
// A point of the rasteriser: 24.8 pixels.
struct RasterVec {
    std::int64_t x = 0;
    std::int64_t y = 0;
};

// A clip box of at most this many cells (one column more than its width, for the cells left
// of it) keeps its cells in a grid instead of row lists, with a bit per cell that marks the
// ones the walk entered: a step of the line walk is then an index, and the sweep visits the
// marked cells of each row in order, as it would walk the row's list.
inline constexpr std::int64_t GRID_CELLS = 1 << 13;  // 128 KiB of cells kept with the scratch at most

struct RasterScratch {
    std::vector<Cell> pool;
    std::vector<std::uint32_t> rows;  // each row's first cell
    std::vector<std::array<RasterVec, 4>> arcs;  // the cubic splitter's stack
    // The grid and its marks, all zero between glyphs: the sweep clears what it reads, and a
    // pass that failed before its sweep leaves `grid_dirty`.
    std::vector<Cell> grid;
    std::vector<std::uint64_t> marks;
    bool grid_dirty = false;
    bool lists_only = false;  // tests: every clip box on row lists
};

// The outline as the passes read it.
struct OutlineParts {
    std::span<const std::uint16_t> contours;
    std::span<const font::LoadedPoint> points;
    std::span<const std::uint8_t> tags;
    std::uint32_t flags = 0;
};

struct ClipBox {
    std::int32_t min_ex = 0;
    std::int32_t max_ex = 0;
    std::int32_t min_ey = 0;
    std::int32_t max_ey = 0;
};

// Where one pass writes: the byte of column x, scan row y (0 at the bottom) is
// start + (rows - 1 - y) × pitch + x × step, with x and y counted from the clip box.
struct Target {
    std::span<std::uint8_t> bytes;
    std::int32_t rows = 0;
    std::int64_t pitch = 0;
    std::int64_t step = 1;
    std::int64_t start = 0;
    std::int64_t x_offset = 0;  // 26.6, added to every point
    std::int64_t y_offset = 0;
};

class Worker {
public:
    Worker(RasterScratch& scratch, const Target& target) noexcept : scratch_(scratch), t_(target) {}
    Worker(const Worker&) = delete;  // points at its own sink cell
    Worker& operator=(const Worker&) = delete;

    [[nodiscard]] Status convert_glyph(const OutlineParts& outline, const ClipBox& clip, std::uint32_t contour_limit);

    // On the row lists (the grid's walk keeps its cell in convert_glyph). set_cell is inlined
    // into the line walk, which enters a new cell at every step.
    [[gnu::always_inline]] inline void set_cell(std::int64_t ex, std::int64_t ey);
    void render_line(std::int64_t to_x, std::int64_t to_y);  // 24.8
    // Curves in 26.6 (offsets applied inside), flattened into line(to_x, to_y) calls in 24.8.
    template <class Line>
    void render_conic(font::LoadedPoint control, font::LoadedPoint to, Line&& line);
    template <class Line>
    void render_cubic(font::LoadedPoint control1, font::LoadedPoint control2, font::LoadedPoint to, Line&& line);

    // Pen position, 24.8.
    [[nodiscard]] std::int64_t pen_x() const noexcept { return x_; }
    [[nodiscard]] std::int64_t pen_y() const noexcept { return y_; }
    void move_pen(std::int64_t x, std::int64_t y) noexcept {
        x_ = x;
        y_ = y;
    }
    void begin(const ClipBox& clip, std::uint32_t flags);
    void sweep();

private:
    template <class Line, class Enter>
    friend struct CellSink;
    using Vec = RasterVec;
    [[nodiscard]] Vec upscale(font::LoadedPoint p) const noexcept {
        return {(p.x + t_.x_offset) * 4, (p.y + t_.y_offset) * 4};
    }
    void fill(std::int32_t row, std::int32_t x0, std::int32_t x1, std::uint8_t value) noexcept;
    void put(std::int32_t row, std::int32_t x, std::uint8_t value) noexcept;
    [[nodiscard]] std::uint8_t gray(std::int32_t v) const noexcept { return coverage_gray(v, (flags_ & 0x02) != 0); }
    [[nodiscard]] static std::uint8_t coverage_gray(std::int32_t v, bool even_odd) noexcept {
        std::int32_t g = v >> 9;
        if (even_odd) {
            if (g & 0x100) g = ~g;
            return static_cast<std::uint8_t>(g);
        }
        if (g < 0) g = ~g;
        return static_cast<std::uint8_t>(g < 255 ? g : 255);
    }
    template <bool Direct>
    void sweep_row(std::uint32_t first, std::int32_t row, std::uint8_t* line) noexcept;
    // Whether every row of the clip box lies inside the target with a step of 1.
    [[nodiscard]] bool rows_direct() const noexcept;
    [[nodiscard]] std::int64_t row_start(std::int32_t row) const noexcept {
        return t_.start + (std::int64_t{t_.rows} - 1 - row) * t_.pitch;
    }
    void sweep_grid();
    // The grid's bounds and storage as plain values, so the line walk keeps them in registers:
    // a store into a cell could otherwise be a store into the worker's own fields, which every
    // step would then read again.
    struct GridCells {
        std::int64_t col0;  // the column before the clip box
        std::int64_t max_ex, min_ey;
        std::uint64_t rows;
        std::size_t stride, words;
        Cell* grid;
        std::uint64_t* marks;
        Cell* sink;
        // The cell of (ex, ey), marked as entered; the sink outside the clip box's rows and right
        // of it, and cells left of it share the column before it.
        [[gnu::always_inline]] Cell* enter(std::int64_t ex, std::int64_t ey) const noexcept {
            const auto row = static_cast<std::uint64_t>(ey - min_ey);  // rows below wrap above
            if (row >= rows || ex >= max_ex) return sink;
            const auto col = static_cast<std::size_t>(std::max<std::int64_t>(ex - col0, 0));
            marks[row * words + col / 64] |= std::uint64_t{1} << (col % 64);
            return grid + row * stride + col;
        }
    };
    [[nodiscard]] GridCells grid_cells() noexcept {
        return {std::int64_t{clip_.min_ex} - 1,
                clip_.max_ex,
                clip_.min_ey,
                static_cast<std::uint64_t>(std::int64_t{clip_.max_ey} - clip_.min_ey),
                grid_stride_,
                grid_words_,
                scratch_.grid.data(),
                scratch_.marks.data(),
                &sink_};
    }
    // The line walk from the pen to (to_x, to_y), adding into `cell`, which enter(ex, ey)
    // points at the cell of each step.
    template <class Enter>
    [[gnu::always_inline]] inline void walk_line(std::int64_t to_x, std::int64_t to_y, Cell*& cell, Enter&& enter);

    RasterScratch& scratch_;
    Target t_;
    // The current cell, valid until the pool grows; outside the clip box the sink, a cell
    // no row links to, so the line walk adds without asking where it is.
    Cell sink_;
    Cell* cell_ = &sink_;
    std::int64_t cell_ey_ = NO_ROW;  // the current cell's row, NO_ROW for the sink
    static constexpr std::int64_t NO_ROW = INT64_MIN;
    bool grid_ = false;  // cells in scratch_.grid, rows grid_stride_ cells (grid_words_ marks) apart
    std::size_t grid_stride_ = 0;
    std::size_t grid_words_ = 0;
    std::int64_t x_ = 0;
    std::int64_t y_ = 0;
    ClipBox clip_;
    std::uint32_t flags_ = 0;
};

}  // namespace glyphmill::grays
