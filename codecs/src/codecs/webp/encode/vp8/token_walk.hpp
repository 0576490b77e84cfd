#pragma once
// The order and contexts in which a key frame's coefficient blocks are coded: shared by the token
// statistics and the token partition, which must see the blocks exactly alike.
// See also: probability.* (statistics), residual.* (the writer).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/webp/encode/vp8/mode_decision.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::encode::vp8::token_walk {

// Coefficient block types.
inline constexpr int TYPE_Y_AFTER_Y2 = 0;
inline constexpr int TYPE_Y2 = 1;
inline constexpr int TYPE_CHROMA = 2;
inline constexpr int TYPE_Y_WITH_DC = 3;

// Visits every block of `macroblocks` in coding order. `block(levels, first, type, ctx)` codes or
// counts one block and returns its non-zero flag; `after(index)` runs after each macroblock and may
// stop the walk with an error. The left contexts restart with each row of `mb_w` macroblocks;
// `mb_w` is at least 1 and every `x` is below it.
template <class Block, class After>
Status walk(std::span<const frame::MacroblockResult> macroblocks, std::size_t mb_w, Block&& block, After&& after) {
    // Per context set: 4 luma, 2 U, 2 V, 1 second-order flag.
    using Flags = std::array<std::uint8_t, 9>;
    std::vector<Flags> above(mb_w, Flags{});
    Flags left{};
    for (std::size_t i = 0; i < macroblocks.size(); ++i) {
        if (i % mb_w == 0) left = Flags{};
        const frame::MacroblockResult& mb = macroblocks[i];
        Flags& top = above[mb.x];
        int luma_type = TYPE_Y_WITH_DC, first = 0;
        if (mb.luma_mode < 4) {
            const int nz = block(mb.y2_levels, 0, TYPE_Y2, top[8] + left[8]);
            top[8] = left[8] = static_cast<std::uint8_t>(nz);
            luma_type = TYPE_Y_AFTER_Y2;
            first = 1;
        }
        for (std::size_t r = 0; r < 4; ++r)
            for (std::size_t c = 0; c < 4; ++c) {
                const int nz = block(mb.y_levels[4 * r + c], first, luma_type, top[c] + left[r]);
                top[c] = left[r] = static_cast<std::uint8_t>(nz);
            }
        for (std::size_t plane = 0; plane < 2; ++plane)
            for (std::size_t k = 0; k < 4; ++k) {
                std::uint8_t& t = top[4 + 2 * plane + k % 2];
                std::uint8_t& l = left[4 + 2 * plane + k / 2];
                const int nz = block(mb.uv_levels[4 * plane + k], 0, TYPE_CHROMA, t + l);
                t = l = static_cast<std::uint8_t>(nz);
            }
        TW_TRY_VOID(after(i));
    }
    return {};
}

}  // namespace tarnwick::codecs::webp::encode::vp8::token_walk
