#pragma once
// What a bytecode execution context is built from.

#include <cstdint>

#include "../../scaler.hpp"

namespace glyphmill::tt::hinter {

struct HinterParams {
    std::uint64_t max_storage = 0;
    std::uint64_t max_function_defs = 0;
    std::uint64_t max_instruction_defs = 0;
    std::uint64_t max_stack_elements = 0;
    std::uint64_t num_glyphs = 0;
    std::uint64_t max_twilight_points = 0;
    scaler::GlyphScale scale;
    std::uint32_t version = 40;  // what GETINFO answers
    // Read by hint_glyph only: phantom replacements of a composite glyph (bit 0 of
    // composite_phantoms), its composite flag and the scaler's no-hdmx mode.
    std::int32_t composite_phantoms = 0;
    std::int32_t composite_pp1_x = 0;
    std::int32_t composite_pp2_x = 0;
    std::uint8_t mode = 0;  // 0 gray, 1 monochrome, 2 horizontal LCD, 3 vertical LCD
    std::uint8_t is_composite = 0;
    std::uint8_t no_hdmx = 0;
    std::uint8_t pedantic = 0;
};

}  // namespace glyphmill::tt::hinter
