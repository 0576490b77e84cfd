/*
 * Keeps the settings that decide how far and in which direction a point moves, with the arithmetic
 * on them. A difference between points is projected to a distance, the distance is rounded
 * according to round_state, and a move applies it along move_vector. That vector is derived from
 * the freedom and projection vectors, so a change to either must be followed by
 * compute_move_vector, unless an axis setter made it. set_super_round fills in the period, phase
 * and threshold but leaves choosing the matching round_state to the caller.
 */
#pragma once
// The bytecode interpreter's graphics state: vectors, rounding, distances and settings.

#include <cstdint>

namespace glyphmill::tt::hinter::gs {

struct Vec2 {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Vec2&, const Vec2&) = default;
};

enum RoundState : std::uint8_t {
    ROUND_HALF_GRID = 0,
    ROUND_GRID = 1,
    ROUND_DOUBLE_GRID = 2,
    ROUND_DOWN_TO_GRID = 3,
    ROUND_UP_TO_GRID = 4,
    ROUND_OFF = 5,
    ROUND_SUPER = 6,
    ROUND_SUPER_45 = 7,
};

struct GraphicsState {
    Vec2 proj_vector{0x4000, 0};  // 2.14
    Vec2 dual_vector{0x4000, 0};
    Vec2 free_vector{0x4000, 0};
    Vec2 move_vector{0x10000, 0};  // 16.16
    // Period, phase and threshold are read by round in the two super states alone.
    std::int32_t period = 64;
    std::int32_t phase = 0;
    std::int32_t threshold = 0;
    std::int32_t minimum_distance = 64;
    std::int32_t single_width_value = 0;
    std::int32_t single_width_cutin = 0;
    // In 64ths of a pixel, so 68 is a pixel and a sixteenth.
    std::int32_t control_value_cutin = 68;
    std::int32_t delta_base = 9;
    // One delta step is 1 << (6 - shift), so 3 gives 8, an eighth of a pixel.
    std::int32_t delta_shift = 3;
    std::int32_t loop_count = 1;
    std::int32_t rp0 = 0, rp1 = 0, rp2 = 0;
    std::uint8_t zp0 = 1, zp1 = 1, zp2 = 1;
    std::uint8_t scan_type = 0;
    std::uint8_t instruct_control = 0;
    std::uint8_t round_state = ROUND_GRID;
    std::uint8_t auto_flip = 1;
    std::uint8_t scan_control = 0;

    [[nodiscard]] std::int32_t round(std::int32_t distance) const noexcept;
    void set_super_round(std::int32_t grid_period, std::uint8_t selector) noexcept;
    void compute_move_vector() noexcept;
    void set_proj_to_x() noexcept;
    void set_proj_to_y() noexcept;
    void set_free_to_x() noexcept;
    void set_free_to_y() noexcept;

    // A difference projected on the projection or the dual vector, 2.14 rounding.
    [[nodiscard]] std::int32_t project(std::int64_t dx, std::int64_t dy) const noexcept {
        return along(dx, dy, proj_vector);
    }
    [[nodiscard]] std::int32_t dual_project(std::int64_t dx, std::int64_t dy) const noexcept {
        return along(dx, dy, dual_vector);
    }
    [[nodiscard]] static std::int32_t along(std::int64_t dx, std::int64_t dy, Vec2 v) noexcept {
        // Differences of 26.6 coordinates and 2.14 components: far from 64-bit overflow.
        const std::int64_t p = dx * v.x + dy * v.y;
        // Halves round away from zero: p = 0x2000 gives 1 and p = -0x2000 gives -1.
        return static_cast<std::int32_t>(static_cast<std::uint64_t>((p + 0x2000 + (p < 0 ? -1 : 0)) >> 14));
    }
    // The touch bits a move along the freedom vector sets.
    [[nodiscard]] std::uint8_t touch_bits() const noexcept {
        return static_cast<std::uint8_t>((free_vector.x != 0 ? 1 : 0) | (free_vector.y != 0 ? 2 : 0));
    }

    friend bool operator==(const GraphicsState&, const GraphicsState&) = default;
};

}  // namespace glyphmill::tt::hinter::gs
