#pragma once
// The TrueType bytecode hinter: preparing a context for a size, and hinting one glyph on
// a copy of it.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../../font_types.hpp"
#include "../../glyphmill_result.hpp"
#include "../glyf.hpp"
#include "exec.hpp"
#include "params.hpp"

namespace glyphmill::tt::hinter {

// Builds a context and runs the font program, then the CVT program.
[[nodiscard]] Result<exec::ExecContext> prepare_context(std::span<const std::int32_t> cvt,
                                                        std::span<const std::uint8_t> font_program,
                                                        std::span<const std::uint8_t> cvt_program,
                                                        const HinterParams& params);
// The same holding the face's programs rather than copies of them (none reads as empty): a
// face's first glyph then allocates and touches no second copy.
[[nodiscard]] Result<exec::ExecContext> prepare_context_sharing(std::span<const std::int32_t> cvt,
                                                                exec::Program font_program, exec::Program cvt_program,
                                                                const HinterParams& params);

struct HintedGlyph {
    std::uint8_t dropout_mode = 0;   // every contour's after the first
    std::uint8_t first_dropout = 0;  // the first contour's
    std::int32_t advance = 0;                    // 26.6: pp2.x - pp1.x
    std::int32_t pp1_x = 0, pp2_x = 0, pp3_y = 0, pp4_y = 0;
    std::uint32_t outline_flags = 0;
};

// Whether the CVT program switched glyph programs off at this size (INSTCTRL bit 0): its
// glyphs then load as unhinted ones.
[[nodiscard]] inline bool glyph_hinting_off(const exec::ExecContext& context) noexcept {
    return (context.gs.instruct_control & 1) != 0;
}

// The outline flags of a context's scan control and scan type (dropout control).
[[nodiscard]] std::uint32_t dropout_flags(const exec::ExecContext& context) noexcept;

// Hints the scaled `points` in place with the glyph's instructions, on a copy of `context`:
// `run_on` when given (left as the run left it), else the thread's own copy. `unscaled` is the
// outline in font units. `tags` holds the outline's tags (a point past their end takes its
// unscaled on-curve bit) and is left one a point, with the touch bits of the run. Errors of the
// glyph program count only when pedantic.
[[nodiscard]] Result<HintedGlyph> hint_glyph(std::span<font::LoadedPoint> points,
                                             std::span<const glyf::GlyphPoint> unscaled,
                                             std::vector<std::uint8_t>& tags,
                                             std::span<const std::uint16_t> contours, std::int32_t advance_fu,
                                             std::pair<std::int32_t, std::int32_t> pp1_x,
                                             std::pair<std::int32_t, std::int32_t> pp34_y_fu,
                                             const HinterParams& params, std::span<const std::uint8_t> instructions,
                                             const exec::ExecContext& context,
                                             exec::ExecContext* run_on = nullptr);

}  // namespace glyphmill::tt::hinter
