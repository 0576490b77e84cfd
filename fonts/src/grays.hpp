#pragma once
// The anti-aliasing rasteriser: edges accumulate signed cover and area into per-row cells
// at 8 sub-pixel bits, and a sweep turns the running cover into 8-bit coverage.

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

struct RasterScratch {
    std::vector<Cell> pool;
    std::vector<std::uint32_t> rows;  // each row's first cell
    std::vector<std::array<RasterVec, 4>> arcs;  // the cubic splitter's stack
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

    [[nodiscard]] Status convert_glyph(const OutlineParts& outline, const ClipBox& clip, std::uint32_t contour_limit);

    // Inlined into the line walk, which enters a new cell at every step.
    [[gnu::always_inline]] inline void set_cell(std::int64_t ex, std::int64_t ey);
    void render_line(std::int64_t to_x, std::int64_t to_y);        // 24.8
    void render_conic(font::LoadedPoint control, font::LoadedPoint to);  // 26.6, offsets applied inside
    void render_cubic(font::LoadedPoint control1, font::LoadedPoint control2, font::LoadedPoint to);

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
    using Vec = RasterVec;
    [[nodiscard]] Vec upscale(font::LoadedPoint p) const noexcept {
        return {(p.x + t_.x_offset) * 4, (p.y + t_.y_offset) * 4};
    }
    // Wrapping sums, as the 32-bit cells they model.
    void add(std::int64_t cover, std::int64_t area) noexcept {
        if (cell_ == nullptr) return;
        cell_->cover = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::int64_t{cell_->cover} + cover));
        cell_->area = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::int64_t{cell_->area} + area));
    }
    void fill(std::int32_t row, std::int32_t x0, std::int32_t x1, std::uint8_t value) noexcept;
    void put(std::int32_t row, std::int32_t x, std::uint8_t value) noexcept;
    [[nodiscard]] std::uint8_t gray(std::int32_t v) const noexcept {
        std::int32_t g = v >> 9;
        if (flags_ & 0x02) {
            if (g & 0x100) g = ~g;
            return static_cast<std::uint8_t>(g);
        }
        if (g < 0) g = ~g;
        return static_cast<std::uint8_t>(g < 255 ? g : 255);
    }
    template <bool Direct>
    void sweep_row(std::uint32_t first, std::int32_t row, std::uint8_t* line) noexcept;

    RasterScratch& scratch_;
    Target t_;
    // The current cell, none outside the clip box; valid until the pool grows.
    Cell* cell_ = nullptr;
    std::int64_t cell_ey_ = 0;
    std::int64_t x_ = 0;
    std::int64_t y_ = 0;
    ClipBox clip_;
    std::uint32_t flags_ = 0;
};

}  // namespace glyphmill::grays
