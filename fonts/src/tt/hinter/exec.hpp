#pragma once
// The bytecode interpreter's execution context: limits, stack, storage, control values,
// definitions, the twilight zone and the graphics state, and the instruction loop.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "../../fixed.hpp"
#include "../../glyphmill_once_cell.hpp"
#include "../../glyphmill_result.hpp"
#include "gs.hpp"
#include "params.hpp"
#include "zone.hpp"

namespace glyphmill::tt::hinter::exec {

enum CodeRange : std::uint8_t { RANGE_CVT = 0, RANGE_FONT = 1, RANGE_GLYPH = 2 };

// The backward-compatibility bits of `compat`.
inline constexpr std::uint8_t COMPAT_IUP_Y = 1;
inline constexpr std::uint8_t COMPAT_IUP_X = 2;
inline constexpr std::uint8_t COMPAT_ON = 4;
inline constexpr std::uint8_t COMPAT_BOTH_IUP = 7;

inline constexpr std::uint64_t MAX_INSTRUCTIONS = 1'000'000;
inline constexpr std::size_t MAX_CALL_DEPTH = 10;

namespace detail {
// The program of a range that has none; never destroyed: calls may still run at exit.
inline constinit Lazy<std::vector<std::uint8_t>> NO_PROGRAM;
}  // namespace detail

struct FunctionDef {
    std::uint64_t start = 0;  // just after the FDEF or IDEF
    std::uint64_t end = 0;    // the ENDF
    std::uint16_t number = 0;
    std::uint8_t range = 0;
    std::uint8_t state = 2;  // 1 defined, 2 never defined
    [[nodiscard]] bool defined() const noexcept { return state == 1; }
};

struct CallFrame {
    std::uint64_t return_ip = 0;
    std::uint64_t index = 0;
    std::int32_t count = 0;
    std::uint8_t return_range = 0;
};

using Program = std::shared_ptr<const std::vector<std::uint8_t>>;

// By number (below 256); a number past a table's end was never defined. The tables grow as
// the programs define, so a font's few functions take a few entries, not all 256.
struct Definitions {
    std::vector<FunctionDef> fdefs;
    std::vector<FunctionDef> idefs;
    [[nodiscard]] static const FunctionDef* find(const std::vector<FunctionDef>& table, std::uint64_t number) noexcept {
        return number < table.size() && table[number].defined() ? &table[number] : nullptr;
    }
};

class ExecContext {
public:
    // Programs never change once stored, so copies of a context share them.
    Program font_program;
    // Only the font and CVT programs define, so the copies a glyph runs on share the table.
    std::shared_ptr<Definitions> defs;
    std::vector<std::int32_t> stack;
    std::uint64_t stack_limit = 128;
    std::vector<std::int32_t> storage;
    std::vector<std::int32_t> cvt;
    std::vector<CallFrame> call_stack;
    Program glyph_program;
    Program cvt_program;
    gs::GraphicsState gs;
    std::uint64_t num_glyphs = 0;
    std::uint64_t max_fdefs = 0, fdef_count = 0;
    std::uint64_t max_idefs = 0, idef_count = 0;
    std::uint64_t ip = 0;
    std::int32_t x_scale = 0, y_scale = 0, hint_scale = 0, hint_ppem = 0, x_ratio = 0, y_ratio = 0, point_size = 0;
    std::uint32_t version = 40;
    std::uint8_t is_composite = 0;
    std::uint8_t pedantic = 0;
    std::uint8_t mode = 0;
    std::uint8_t code_range = 0;
    std::uint8_t program_kind = 0;
    std::uint8_t compat = 0;

    // The context with its initial values (a shortage throws std::bad_alloc, as everywhere in the engine).
    [[nodiscard]] static Result<ExecContext> new_with_context_allocation(std::span<const std::int32_t> cvt,
                                                                          std::span<const std::uint8_t> font_program,
                                                                          const HinterParams& params);
    // The same holding the face's own font program instead of a copy (none reads as empty).
    [[nodiscard]] static Result<ExecContext> new_sharing_program(std::span<const std::int32_t> cvt, Program font_program,
                                                                 const HinterParams& params);
    [[nodiscard]] static zone::GlyphZone new_twilight_zone(std::size_t n) { return zone::GlyphZone::with_points(n); }
    // The twilight zone (zone 0). Copies of a context share it until one of them writes to it.
    [[nodiscard]] const zone::GlyphZone& twilight() const noexcept { return *twilight_; }
    [[nodiscard]] zone::GlyphZone& twilight_mut();
    // Drops the programs, definitions and twilight zone this copy shares with others.
    void release_shared() noexcept;

    // Runs from `ip` in `code_range` to the end of that program. `zone` is the glyph zone.
    [[nodiscard]] Status run_program(zone::GlyphZone& zone);
    // Scales the control values, clears the twilight zone and runs the CVT program (none reads
    // as empty).
    [[nodiscard]] Status run_prep(Program cvt_program);
    // Room for the stack a program may reach (the limit and one instruction's pushes past it),
    // so a run never moves it; bounded, as maxp's value is the font's word.
    [[nodiscard]] std::size_t stack_room() const noexcept {
        return static_cast<std::size_t>(std::min<std::uint64_t>(stack_limit + 256, 1U << 14));
    }

    [[nodiscard]] Status define_function();
    [[nodiscard]] Status define_instruction();
    [[nodiscard]] Status enter_function_call(std::int32_t number, std::int32_t count);
    [[nodiscard]] bool call_instruction_def(std::uint8_t opcode);
    [[nodiscard]] Status skip_to_eif();
    [[nodiscard]] Status skip_to_else_or_eif();

    [[nodiscard]] std::pair<std::int32_t, std::int32_t> line_vector(std::int32_t dx, std::int32_t dy,
                                                                    bool perpendicular) const noexcept;
    [[nodiscard]] std::int32_t current_ratio() const noexcept {
        return x_ratio == 0x10000 && y_ratio == 0x10000 ? 0x10000 : projected_ratio();
    }
    [[nodiscard]] std::int32_t current_ppem() const noexcept;
    [[nodiscard]] Result<std::int32_t> get_cvt(std::int64_t index) const {
        if (index < 0 || static_cast<std::uint64_t>(index) >= cvt.size()) return missing_cvt();
        return fixed::mul_fix(cvt[static_cast<std::size_t>(index)], current_ratio());
    }
    [[nodiscard]] Status set_cvt(std::int64_t index, std::int32_t value);
    [[nodiscard]] Status move_cvt(std::int64_t index, std::int32_t value);
    [[nodiscard]] static std::int32_t get_info(std::uint32_t version, std::uint8_t mode, std::uint16_t selector) noexcept;

    // Zone z (0 twilight, 1 the glyph zone of the current run) point access.
    [[nodiscard]] std::pair<std::int32_t, std::int32_t> cur_in(const zone::GlyphZone& glyph, std::uint8_t z,
                                                               std::int64_t i) const noexcept {
        return (z == 0 ? twilight() : glyph).cur(i);
    }
    [[nodiscard]] std::pair<std::int32_t, std::int32_t> org_in(const zone::GlyphZone& glyph, std::uint8_t z,
                                                               std::int64_t i) const noexcept {
        return (z == 0 ? twilight() : glyph).org(i);
    }
    [[nodiscard]] std::pair<std::int32_t, std::int32_t> orus_in(const zone::GlyphZone& glyph, std::uint8_t z,
                                                                std::int64_t i) const noexcept {
        return (z == 0 ? twilight() : glyph).orus(i);
    }
    // Stores a current position; in the glyph zone, backward compatibility keeps x (and,
    // once both IUPs ran, y) where the move vector would change it.
    void set_cur_in(zone::GlyphZone& glyph, std::uint8_t z, std::int64_t i, std::int32_t x, std::int32_t y) {
        if (z == 0) {
            twilight_mut().set_cur(i, x, y);
            return;
        }
        if (!glyph.stored(i)) return;
        const auto n = static_cast<std::size_t>(i);
        if (compat == 0 || gs.move_vector.x == 0) glyph.cur_x[n] = x;
        if (compat != COMPAT_BOTH_IUP || gs.move_vector.y == 0) glyph.cur_y[n] = y;
    }
    void set_org_in(zone::GlyphZone& glyph, std::uint8_t z, std::int64_t i, std::int32_t x, std::int32_t y) {
        (z == 0 ? twilight_mut() : glyph).set_org(i, x, y);
    }

private:
    std::shared_ptr<zone::GlyphZone> twilight_;
    struct Run;
    friend struct Run;
    [[nodiscard]] Status define(bool function);
    // Inline: the loop asks again at every call and return, which change the range.
    [[nodiscard]] const std::vector<std::uint8_t>& program(std::uint8_t range) const noexcept {
        const Program& p = range == RANGE_CVT ? cvt_program : range == RANGE_FONT ? font_program : glyph_program;
        return p ? *p : detail::NO_PROGRAM.get([] { return std::vector<std::uint8_t>(); });
    }
    // The control-value and point helpers above keep their common case inline (they run in
    // most point instructions) and call these for the rest.
    [[nodiscard]] std::int32_t projected_ratio() const noexcept;
    [[nodiscard]] Result<std::int32_t> missing_cvt() const;
};

}  // namespace glyphmill::tt::hinter::exec
