// Macroblock mode decision. See also: mode_decision.hpp.

#include "codecs/webp/encode/vp8/mode_decision.hpp"

#include <algorithm>

#include "codecs/webp/encode/vp8/analysis.hpp"
#include "codecs/webp/encode/vp8/intra16.hpp"
#include "codecs/webp/encode/vp8/intra4.hpp"
#include "codecs/webp/encode/vp8/quant.hpp"

namespace tarnwick::codecs::webp::encode::vp8::frame {

namespace {

// Walks the macroblocks in raster order, picks a 16x16 or 4x4 luma prediction and a chroma mode
// for each, and returns one record per macroblock. Prediction reads the rebuilt pixels of earlier
// macroblocks, so select_frame keeps the row above, the column to the left and the corner pixels,
// and replaces them only once luma and chroma are both settled. Non-zero flags, 4x4 modes and
// chroma quantisation errors travel the same way, with carry_nz filtering the flags. The
// macroblocks therefore cannot be reordered or processed independently.
std::uint8_t bit(std::uint32_t v, int b) noexcept { return static_cast<std::uint8_t>((v >> b) & 1); }

// Bits that carry to the right and below: luma right column and bottom row, chroma, second order.
constexpr std::uint32_t CARRIED = (1u << 3) | (1u << 7) | (1u << 11) | (0xFu << 12) | (0x7u << 17) | (0x7u << 21) |
                                  (1u << 24);

}  // namespace

// Bits 0..15 are the luma blocks in raster order, so 3, 7, 11 and 15 form the right column and
// 12..15 the bottom row; interior bits are dropped. For a 4x4 macroblock with bits 5 and 15 set in
// total and bit 24 set in old_top, the result keeps 15 and 24 and loses 5.
NzCarry carry_nz(std::uint32_t total, std::uint32_t old_top, std::uint8_t left_dc_nz, bool intra4) noexcept {
    const std::uint32_t carried = total & CARRIED;
    if (intra4) return {(carried & ~(1u << 24)) | (old_top & (1u << 24)), left_dc_nz};
    return {carried, bit(total, 24)};
}

// Copies the block row by row into a packed array of stride 8. For block (1, 2) of a plane with
// stride 32 the first pixel read is 16 * 32 + 8 = 520. Nothing here checks the bounds;
// select_frame has compared the plane sizes beforehand.
std::array<std::uint8_t, 64> extract_8(std::span<const std::uint8_t> plane, std::size_t stride, std::size_t mb_x,
                                       std::size_t mb_y) noexcept {
    std::array<std::uint8_t, 64> b{};
    for (std::size_t r = 0; r < 8; ++r)
        for (std::size_t c = 0; c < 8; ++c) b[8 * r + c] = plane[(8 * mb_y + r) * stride + 8 * mb_x + c];
    return b;
}

Result<std::vector<MacroblockResult>> select_frame(const YuvPlanes& planes, std::size_t width, std::size_t height,
                                                   const encoder::AnalysisResult& analysis,
                                                   const ModeDecisionOptions& opt) {
    const std::size_t mb_w = width / 16, mb_h = height / 16;
    // Later code indexes without checks, so all sizes are settled here: the planes are read by
    // computed offset, and segment selects one of exactly four matrices.
    if (width % 16 != 0 || height % 16 != 0 || planes.y.size() != width * height ||
        planes.u.size() != width * height / 4 || planes.v.size() != width * height / 4 ||
        analysis.macroblocks.size() != mb_w * mb_h || opt.method > 6 ||
        std::any_of(analysis.macroblocks.begin(), analysis.macroblocks.end(),
                    [](const auto& mb) { return mb.segment > 3 || mb.chroma_mode > 1; }))
        return std::unexpected(error::CodecError::internal("VP8 mode decision inputs do not match"));
    std::vector<MacroblockResult> out;
    // An empty picture gives an empty result, and opt.reconstruction is left untouched.
    if (mb_w == 0 || mb_h == 0) return out;
    const auto* probs = opt.probabilities ? opt.probabilities : &native::vp8::default_coeff_probs;

    const auto params = analysis::segment_params(analysis, opt.quality);
    std::array<encoder::SegmentMatrices, 4> matrices;
    // All four matrices are built, however many segments the analysis uses, so any segment number
    // that passed the check above has an entry.
    for (std::size_t s = 0; s < 4; ++s)
        matrices[s] = quant::libwebp_segment_matrices(params.segments[s].quant, params.dq_uv_dc, params.dq_uv_ac);
    const bool diffusion = opt.quality < 98.0;
    const bool carry_diffusion = opt.method >= 3;

    out.reserve(mb_w * mb_h);
    // VP8 predicts from 127 where there is no row above and from 129 where there is no column to
    // the left. These rows span the whole width and are overwritten macroblock by macroblock, so
    // right of the current position they still hold the previous row.
    std::vector<std::uint8_t> top_y(width, 127), top_u(width / 2, 127), top_v(width / 2, 127);
    std::vector<std::uint32_t> top_nz(mb_w, 0);
    std::vector<std::array<std::int8_t, 4>> top_diffusion(mb_w, std::array<std::int8_t, 4>{});
    // One cell per 4x4 block, so a macroblock covers 4 x 4 cells. The map supplies the
    // neighbouring modes for the 4x4 search.
    const std::size_t map_w = width / 4;
    std::vector<std::uint8_t> mode_map(map_w * (height / 4), 0);
    std::uint64_t counter = 0;
    if (opt.reconstruction) {
        opt.reconstruction->y.assign(width * height, 0);
        opt.reconstruction->u.assign(width * height / 4, 0);
        opt.reconstruction->v.assign(width * height / 4, 0);
    }

    for (std::size_t y = 0; y < mb_h; ++y) {
        // Everything to the left starts afresh on each row, while the top_* arrays live on from
        // the row before.
        std::array<std::uint8_t, 16> left_y{};
        std::array<std::uint8_t, 8> left_u{}, left_v{};
        left_y.fill(129);
        left_u.fill(129);
        left_v.fill(129);
        // The corner belongs to the row above when y is 0 and to the left border otherwise, hence
        // 127 or 129.
        std::uint8_t corner_y = y == 0 ? 127 : 129, corner_u = corner_y, corner_v = corner_y;
        std::uint32_t left_nz = 0;
        std::uint8_t left_dc_nz = 0;
        std::array<std::int8_t, 4> left_diffusion{};
        for (std::size_t x = 0; x < mb_w; ++x) {
            const auto& info = analysis.macroblocks[y * mb_w + x];
            const auto& m = matrices[info.segment];
            std::array<std::uint8_t, 256> src{};
            for (std::size_t r = 0; r < 16; ++r)
                std::copy_n(planes.y.begin() + static_cast<std::ptrdiff_t>((16 * y + r) * width + 16 * x), 16,
                            src.begin() + static_cast<std::ptrdiff_t>(16 * r));
            const auto src_u = extract_8(planes.u, width / 2, x, y);
            const auto src_v = extract_8(planes.v, width / 2, x, y);
            std::array<std::uint8_t, 20> top20{};
            // The last four entries lie above the next macroblock, which has not been overwritten
            // yet. In the last column the index is clamped, so they repeat the final pixel: with
            // width 32 and x = 1, indices 32..35 all read top_y[31].
            for (std::size_t i = 0; i < 20; ++i) top20[i] = top_y[std::min(16 * x + i, width - 1)];
            const bool has_top = y > 0, has_left = x > 0;
            // Copied because top_nz[x] is replaced further down, while chroma selection and
            // carry_nz still need the old bits.
            const std::uint32_t tnz = top_nz[x];

            intra16::Inputs l16{src.data(),
                            {top20.data(), left_y.data(), corner_y, has_top, has_left},
                            &m,
                            probs,
                            {bit(tnz, 12), bit(tnz, 13), bit(tnz, 14), bit(tnz, 15)},
                            {bit(left_nz, 3), bit(left_nz, 7), bit(left_nz, 11), bit(left_nz, 15)},
                            bit(tnz, 24) + left_dc_nz,
                            opt.second_pass};
            // Methods 0 and 1 follow the analysis; without a token counting the candidates' steps,
            // the candidate that cannot be chosen is not built (the file is the same).
            const bool analysis_decides = opt.method < 2 && !opt.token;
            // A candidate that is skipped stays default-built. That happens only below method 2,
            // where its score is not consulted and the analysis has already ruled it out.
            Result<intra16::Candidate> c16 = intra16::Candidate{};
            if (!analysis_decides || info.intra4 == 0) c16 = intra16::select(l16, opt.method);
            if (!c16) return std::unexpected(std::move(c16.error()));

            intra4::Inputs l4{};
            l4.source = src.data();
            l4.top = top20;
            l4.left = left_y;
            l4.corner = corner_y;
            for (std::size_t k = 0; k < 4; ++k) {
                // The row above is map row 4y - 1 and the column to the left is 4x - 1. Outside
                // the picture the mode counts as 0, DC, the same assumption write_modes makes when
                // it codes the modes.
                l4.top_modes[k] = y == 0 ? 0 : mode_map[(4 * y - 1) * map_w + 4 * x + k];
                l4.left_modes[k] = x == 0 ? 0 : mode_map[(4 * y + k) * map_w + 4 * x - 1];
            }
            l4.top_nz = l16.top_nz;
            l4.left_nz = l16.left_nz;
            l4.matrices = &m;
            l4.probs = probs;
            l4.method = opt.method;
            l4.trellis = opt.second_pass;
            l4.token = opt.token;
            const auto& r16 = c16->rd;
            // Rebuilt in lambda_mode terms because the 4x4 search reports its score in those
            // terms. With lambda_mode 10, 300 bits and a summed distortion of 50 the score is 3000
            // + 12800 = 15800. The multiplier is widened first so that the product is formed in 64
            // bits.
            const std::uint64_t s16 = static_cast<std::uint64_t>(m.lambda_mode) * (r16.residual_bits + r16.header_bits) +
                                      256 * std::uint64_t{r16.distortion + r16.spectral_distortion};
            // From method 2 on the 4x4 candidate is taken only when it scores below the 16x16 one,
            // so its search may stop once it cannot; with a token it runs whole, so the
            // checkpoint counts stay.
            if (opt.method >= 2 && !opt.token) l4.give_up_at = s16;
            Result<intra4::Candidate> c4 = intra4::Candidate{};
            if (!analysis_decides || info.intra4 != 0) c4 = intra4::search(l4);
            if (!c4) return std::unexpected(std::move(c4.error()));

            bool use4 = false;
            if (opt.method >= 2) {
                // A tie goes to 16x16. This must stay a strict comparison: a search that gave up
                // scores at least s16 and its candidate is incomplete, so accepting equality could
                // select it.
                use4 = c4->rd.score < s16;
            } else {
                use4 = info.intra4 != 0;
            }

            // The top pointers refer straight into the row buffers, so this must run before the
            // rows are overwritten below. U uses flag bits 16..19 and V 20..23, each a 2x2 group:
            // the bottom pair is read from above and the right pair from the left.
            chroma::Inputs lc{src_u.data(),
                              src_v.data(),
                              {&top_u[8 * x], left_u.data(), corner_u, has_top, has_left},
                              {&top_v[8 * x], left_v.data(), corner_v, has_top, has_left},
                              &m,
                              probs,
                              {bit(tnz, 18), bit(tnz, 19), bit(tnz, 22), bit(tnz, 23)},
                              {bit(left_nz, 17), bit(left_nz, 19), bit(left_nz, 21), bit(left_nz, 23)},
                              diffusion,
                              top_diffusion[x],
                              left_diffusion};
            auto cc = chroma::select(lc, opt.method, info.chroma_mode);
            if (!cc) return std::unexpected(std::move(cc.error()));

            // Fields the chosen kind does not use keep their zeros: y2_levels for 4x4, sub_modes
            // for 16x16. recon points into c4 or c16, both of which live until the end of this
            // iteration.
            MacroblockResult res;
            const std::uint8_t* recon = nullptr;
            if (use4) {
                res.luma_mode = 4;
                res.sub_modes = c4->sub_modes;
                res.y_levels = c4->y_levels;
                res.distortion = c4->rd.distortion;
                res.nz = c4->rd.nz;
                recon = c4->reconstruction.data();
            } else {
                res.luma_mode = c16->mode;
                res.y2_levels = c16->y2_levels;
                res.y_levels = c16->y_levels;
                res.distortion = c16->rd.distortion;
                res.nz = c16->rd.nz;
                recon = c16->reconstruction.data();
            }
            res.x = x;
            res.y = y;
            res.uv_levels = cc->uv_levels;
            res.chroma_mode = cc->mode;
            res.diffusion_errors = cc->diffusion_errors;
            res.segment = info.segment;

            // A 16x16 mode fills all sixteen cells, since modes 0..3 have the same numbers in both
            // sets. Later 4x4 searches can then read any neighbour alike.
            for (std::size_t r = 0; r < 4; ++r)
                for (std::size_t c = 0; c < 4; ++c)
                    mode_map[(4 * y + r) * map_w + 4 * x + c] = use4 ? res.sub_modes[4 * r + c] : res.luma_mode;
            // Luma and chroma flags occupy different bits, so they can be merged. res.nz itself
            // keeps only the luma part.
            const std::uint32_t total = res.nz | cc->rd.nz;
            const auto carry = carry_nz(total, tnz, left_dc_nz, use4);
            // One word serves both directions, because the readers pick different bits from it.
            // The second-order flag from the left is held apart in left_dc_nz, since a 4x4
            // macroblock must pass on the flags from above and from the left separately.
            top_nz[x] = left_nz = carry.nz;
            left_dc_nz = carry.left_dc_nz;
            // Below method 3 the arrays stay zero, so no error passes between macroblocks.
            if (carry_diffusion) {
                for (std::size_t pl = 0; pl < 2; ++pl) {
                    const std::int32_t e1 = cc->diffusion_errors[3 * pl], e2 = cc->diffusion_errors[3 * pl + 1];
                    const std::int32_t e3 = cc->diffusion_errors[3 * pl + 2];
                    top_diffusion[x][2 * pl] = static_cast<std::int8_t>(e2);
                    // e3 is shared out, three quarters to the right and the rest below. Taking the
                    // rest by subtraction loses nothing to rounding: 7 gives 5 and 2, and -5 gives
                    // -4 and -1.
                    top_diffusion[x][2 * pl + 1] = static_cast<std::int8_t>(e3 - ((3 * e3) >> 2));
                    left_diffusion[2 * pl] = static_cast<std::int8_t>(e1);
                    left_diffusion[2 * pl + 1] = static_cast<std::int8_t>((3 * e3) >> 2);
                }
            }
            // The corner for the next macroblock is the last pixel above this one, so it must be
            // saved before the copies below replace that row. In the first row it therefore stays
            // 127.
            corner_y = top_y[16 * x + 15];
            corner_u = top_u[8 * x + 7];
            corner_v = top_v[8 * x + 7];
            for (std::size_t r = 0; r < 16; ++r) left_y[r] = recon[16 * r + 15];
            for (std::size_t r = 0; r < 8; ++r) {
                left_u[r] = cc->reconstruction_u[8 * r + 7];
                left_v[r] = cc->reconstruction_v[8 * r + 7];
            }
            // From here on these entries are the row above for the next macroblock row.
            std::copy_n(recon + 15 * 16, 16, top_y.begin() + static_cast<std::ptrdiff_t>(16 * x));
            std::copy_n(cc->reconstruction_u.begin() + 56, 8, top_u.begin() + static_cast<std::ptrdiff_t>(8 * x));
            std::copy_n(cc->reconstruction_v.begin() + 56, 8, top_v.begin() + static_cast<std::ptrdiff_t>(8 * x));
            if (opt.reconstruction) {
                for (std::size_t r = 0; r < 16; ++r)
                    std::copy_n(recon + 16 * r, 16,
                                opt.reconstruction->y.begin() + static_cast<std::ptrdiff_t>((16 * y + r) * width + 16 * x));
                for (std::size_t r = 0; r < 8; ++r) {
                    const auto at = static_cast<std::ptrdiff_t>((8 * y + r) * (width / 2) + 8 * x);
                    std::copy_n(cc->reconstruction_u.begin() + static_cast<std::ptrdiff_t>(8 * r), 8,
                                opt.reconstruction->u.begin() + at);
                    std::copy_n(cc->reconstruction_v.begin() + static_cast<std::ptrdiff_t>(8 * r), 8,
                                opt.reconstruction->v.begin() + at);
                }
            }
            out.push_back(res);

            if (counter < UINT64_MAX) ++counter;
            // Checked after every 64th macroblock; a cancellation discards the records gathered so
            // far.
            if (opt.token && counter % 64 == 0)
                if (auto ok = error::check_cancelled(opt.token); !ok) return std::unexpected(std::move(ok.error()));
        }
    }
    return out;
}

}  // namespace tarnwick::codecs::webp::encode::vp8::frame
