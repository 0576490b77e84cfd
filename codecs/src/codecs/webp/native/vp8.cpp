// The VP8 key-frame decoder. Header and partitions first, then macroblock by macroblock: modes
// from the first partition, tokens from the row's partition, prediction from the unfiltered edge
// arrays, and the loop filter over each finished macroblock row (prediction never reads the
// planes, so this equals one pass after the last row). Tables: vp8_tables.hpp; boolean decoder:
// vp8_arithmetic_decoder; per-sample filters: loop_filter; conversion: yuv.
#include "codecs/webp/native/vp8.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/parallel.hpp"
#include "codecs/webp/native/loop_filter.hpp"
#include "codecs/webp/native/transform.hpp"
#include "codecs/webp/native/vp8_tables.hpp"
#include "codecs/webp/native/yuv.hpp"

namespace tarnwick::codecs::webp::native::vp8 {

using decoder::DecodingError;
using vp8_arithmetic_decoder::leaf;

namespace {

// One past the coefficient tokens: leaves 0 to 4 are the value itself, 5 to 10 are ranges
// completed by extra bits, and 11 ends the block. read_coefficients compares against it before
// treating a token as a value.
constexpr std::uint8_t DCT_EOB = 11;

// (left, right) of each node; node t uses probability t.
constexpr std::array<std::array<std::uint8_t, 2>, 11> COEFF_TREE = {{
    {leaf(DCT_EOB), 1}, {leaf(0), 2}, {leaf(1), 3}, {4, 6}, {leaf(2), 5}, {leaf(3), leaf(4)},
    {7, 8}, {leaf(5), leaf(6)}, {9, 10}, {leaf(7), leaf(8)}, {leaf(9), leaf(10)},
}};
// Leaf values are cast straight to SubBlockMode in read_macroblock_header, so they must keep that
// enum's numbering. They are not in tree order: 5 and 6 hang off an earlier branch than 4.
constexpr std::array<std::array<std::uint8_t, 2>, 9> BMODE_TREE = {{
    {leaf(0), 1}, {leaf(1), 2}, {leaf(2), 3}, {4, 6}, {leaf(3), 5}, {leaf(5), leaf(6)},
    {leaf(4), 7}, {leaf(7), 8}, {leaf(8), leaf(9)},
}};

// Joins a tree's shape with its probabilities at compile time. Each node also carries its own
// index, so a walk can begin at a node other than the root, as read_coefficients does after a
// zero.
template <std::size_t N>
constexpr std::array<ProbTreeNode, N> nodes(const std::array<std::array<std::uint8_t, 2>, N>& shape,
                                            const std::array<std::uint8_t, N>& probs) {
    std::array<ProbTreeNode, N> t{};
    for (std::size_t i = 0; i < N; ++i)
        t[i] = {shape[i][0], shape[i][1], probs[i], static_cast<std::uint8_t>(i)};
    return t;
}

// Leaf 4 has to be YMode::B_PRED, because read_macroblock_header uses leaves 0 to 3 as an index
// into its four-entry table of implied sub-block modes.
constexpr std::array<ProbTreeNode, 4> kf_ymode_tree =
    nodes<4>({{{leaf(4), 1}, {2, 3}, {leaf(0), leaf(1)}, {leaf(2), leaf(3)}}}, kf_ymode_prob);
constexpr std::array<ProbTreeNode, 3> uv_mode_tree =
    nodes<3>({{{leaf(0), 1}, {leaf(1), 2}, {leaf(2), leaf(3)}}}, kf_uv_mode_prob);
// Node 0 picks the pair of segments and node 1 or 2 the one within it, so an id takes two
// decisions. The 255s are placeholders for unsent probabilities; read_frame_header overwrites its
// own copy of the tree.
constexpr std::array<ProbTreeNode, 3> mb_segment_tree =
    nodes<3>({{{1, 2}, {leaf(0), leaf(1)}, {leaf(2), leaf(3)}}}, {255, 255, 255});

// Indexed by the mode above first and the mode to the left second. The reader must use the same
// order, since the probabilities are not symmetric in the two.
constexpr auto make_bmode_trees() {
    std::array<std::array<std::array<ProbTreeNode, 9>, 10>, 10> t{};
    for (std::size_t a = 0; a < 10; ++a)
        for (std::size_t l = 0; l < 10; ++l) t[a][l] = nodes<9>(BMODE_TREE, kf_bmode_probs[a][l]);
    return t;
}
constexpr auto bmode_trees = make_bmode_trees();

using CoeffNodes = std::array<std::array<std::array<std::array<ProbTreeNode, 11>, 3>, 8>, 4>;
// Indices are plane, coefficient band, context (0 to 2) and tree node. The decoder copies the
// result for each frame and patches the probabilities alone; the shape never changes.
constexpr CoeffNodes make_default_coeff_nodes() {
    CoeffNodes t{};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 8; ++j)
            for (std::size_t k = 0; k < 3; ++k) t[i][j][k] = nodes<11>(COEFF_TREE, default_coeff_probs[i][j][k]);
    return t;
}
constexpr CoeffNodes default_coeff_nodes = make_default_coeff_nodes();

inline std::uint8_t clamp255(std::int32_t v) noexcept { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// One column for the left border, 16 for the block and 4 for the samples above and to the right
// that the fourth column of sub-blocks reads.
constexpr std::size_t LS = 21;  // luma work-area stride
// One left border column and 8 block columns; chroma has no sub-block modes, so it needs nothing
// to the right.
constexpr std::size_t CS = 9;   // chroma work-area stride

// 16x16 (or 8x8) prediction by mode into a work area whose block starts at row 1, column 1.
void predict_block(std::uint8_t* ws, std::size_t size, std::size_t stride, unsigned mode, bool above, bool left) {
    // Luma and chroma modes both arrive here as plain numbers, so YMode and UvMode must agree on 0
    // to 3. Only mode 0 looks at `above` and `left`; the others read the border as it stands,
    // which is why callers fill it with 127 or 129 at the frame's edges.
    switch (mode) {
        case 0: predict_dcpred({ws, stride * (size + 1)}, size, stride, above, left); break;
        case 1:
            for (std::size_t y = 1; y <= size; ++y) std::memcpy(ws + y * stride + 1, ws + 1, size);
            break;
        case 2:
            for (std::size_t y = 1; y <= size; ++y) std::memset(ws + y * stride + 1, ws[y * stride], size);
            break;
        default: {
            const std::int32_t p = ws[0];
#if defined(__SSE2__)
            // left + above - corner lies in [-255, 510]: 16-bit lanes, clamped by the saturating pack.
            std::uint8_t top[16] = {};
            // Copies just `size` samples into a zeroed buffer, so for chroma the upper eight lanes
            // hold zero rather than samples of the next work-area row.
            std::memcpy(top, ws + 1, size);
            const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top)), zero = _mm_setzero_si128();
            const __m128i lo = _mm_unpacklo_epi8(t, zero), hi = _mm_unpackhi_epi8(t, zero);
            for (std::size_t y = 1; y <= size; ++y) {
                // The difference is the same for a whole row, so it is spread over all lanes. With
                // left 200, corner 100 and above 180 the sum is 280, which the pack turns into
                // 255.
                const __m128i d = _mm_set1_epi16(static_cast<short>(ws[y * stride] - p));
                const __m128i row = _mm_packus_epi16(_mm_add_epi16(lo, d), _mm_add_epi16(hi, d));
                // A chroma row must store 8 bytes only. Sixteen would overwrite the next row's
                // left border, which the next step reads, and on the last row would run past the
                // work area.
                if (size == 16) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(ws + y * stride + 1), row);
                } else {
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(ws + y * stride + 1), row);
                }
            }
#else
            for (std::size_t y = 1; y <= size; ++y) {
                const std::int32_t l = ws[y * stride];
                for (std::size_t x = 1; x <= size; ++x) ws[y * stride + x] = clamp255(l + ws[x] - p);
            }
#endif
        }
    }
}

// Adds one 4x4 residual, row-major in `r`, to the prediction already at `at`, and clamps. An
// all-zero residual leaves the samples unchanged, so callers pass every block without testing it.
void add_residual(std::uint8_t* at, std::size_t stride, const std::int32_t* r) noexcept {
#if defined(__SSE2__)
    // Two rows a step in 16-bit lanes. The saturating steps clamp exactly as clamp255 does,
    // whatever the residual's size: a residual saturated to 16 bits still drives the sum past
    // the same end of [0, 255].
    const __m128i zero = _mm_setzero_si128();
    const auto* rows = reinterpret_cast<const __m128i*>(r);
    for (std::size_t y = 0; y < 4; y += 2) {
        std::int32_t a, b;
        // Four bytes are copied in and out at a time, because `at` has no alignment and the
        // samples right of the block belong to a neighbour or a border.
        std::memcpy(&a, at + y * stride, 4);
        std::memcpy(&b, at + (y + 1) * stride, 4);
        const __m128i px = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b)), zero);
        const __m128i res = _mm_packs_epi32(_mm_loadu_si128(rows + y), _mm_loadu_si128(rows + y + 1));
        // With a wrapping add, 255 + 32767 would turn negative and clamp to 0; the saturating add
        // stays at 32767 and clamps to 255.
        const __m128i sum = _mm_adds_epi16(px, res);
        const __m128i bytes = _mm_packus_epi16(sum, sum);
        // The low four bytes are row y and the next four row y + 1; the upper half is a duplicate
        // from packing the sum with itself.
        a = _mm_cvtsi128_si32(bytes);
        b = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
        std::memcpy(at + y * stride, &a, 4);
        std::memcpy(at + (y + 1) * stride, &b, 4);
    }
#else
    for (std::size_t y = 0; y < 4; ++y)
        for (std::size_t x = 0; x < 4; ++x) at[y * stride + x] = clamp255(at[y * stride + x] + r[4 * y + x]);
#endif
}

// Rounds halves up: 2 and 3 give 3. The wider argument type keeps the sum from wrapping at 8 bits.
inline std::uint8_t avg2(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::uint8_t>((a + b + 1) >> 1); }
// Weights 1, 2, 1 with rounding: 10, 20, 40 gives (10 + 40 + 40 + 2) >> 2 = 23.
inline std::uint8_t avg3(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
    return static_cast<std::uint8_t>((a + 2 * b + c + 2) >> 2);
}

// One 4x4 sub-block whose top-left sample is at `at` in a work area of stride LS.
void predict_subblock(std::uint8_t* at, SubBlockMode mode) noexcept {
    // Needs the corner, eight samples above and four to the left in place before the call. They
    // are copied out first and the result is built in B, so no prediction reads a sample it has
    // just written.
    const std::uint8_t* above = at - LS;
    std::uint32_t A[8], L[4];
    // A[4] to A[7] lie above the block to the right. For the fourth column of sub-blocks they come
    // from the four extra columns that intra_predict_luma fills in.
    for (int i = 0; i < 8; ++i) A[i] = above[i];
    const std::uint8_t* left = at - 1;
    for (std::size_t i = 0; i < 4; ++i) L[i] = left[i * LS];
    const std::uint32_t P = above[-1];
    std::uint8_t B[4][4];
    switch (mode) {
        case SubBlockMode::B_DC_PRED: {
            const auto v = static_cast<std::uint8_t>((A[0] + A[1] + A[2] + A[3] + L[0] + L[1] + L[2] + L[3] + 4) >> 3);
            for (auto& row : B) std::fill(row, row + 4, v);
            break;
        }
        case SubBlockMode::B_TM_PRED:
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    B[r][c] = clamp255(static_cast<std::int32_t>(L[r] + A[c]) - static_cast<std::int32_t>(P));
            break;
        case SubBlockMode::B_VE_PRED:
            for (int c = 0; c < 4; ++c) {
                // The row above is smoothed before it is copied down, unlike the whole-block
                // vertical mode. Column 3 therefore reads A[4], a sample beyond the block's own
                // width.
                const std::uint8_t v = avg3(c == 0 ? P : A[c - 1], A[c], A[c + 1]);
                for (int r = 0; r < 4; ++r) B[r][c] = v;
            }
            break;
        case SubBlockMode::B_HE_PRED:
            for (int r = 0; r < 4; ++r) {
                // The left column is smoothed in the same way. There is no sample below L[3], so
                // the last row counts it twice.
                const std::uint8_t v = avg3(r == 0 ? P : L[r - 1], L[r], r == 3 ? L[3] : L[r + 1]);
                for (int c = 0; c < 4; ++c) B[r][c] = v;
            }
            break;
        case SubBlockMode::B_LD_PRED:
        {
            // Constant along each anti-diagonal.
            std::uint8_t d[7];
            for (int i = 0; i < 6; ++i) d[i] = avg3(A[i], A[i + 1], A[i + 2]);
            d[6] = avg3(A[6], A[7], A[7]);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) B[r][c] = d[r + c];
            break;
        }
        case SubBlockMode::B_RD_PRED: {
            // The border as one path from bottom left, through the corner, to the top right. The
            // index 3 - r + c puts row 3, column 0 at d[0], the main diagonal at d[3] (centred on
            // P) and row 0, column 3 at d[6].
            const std::uint32_t e[9] = {L[3], L[2], L[1], L[0], P, A[0], A[1], A[2], A[3]};
            std::uint8_t d[7];  // constant along each diagonal
            for (int i = 0; i < 7; ++i) d[i] = avg3(e[i], e[i + 1], e[i + 2]);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) B[r][c] = d[3 - r + c];
            break;
        }
        case SubBlockMode::B_VR_PRED:
            // Row 0 takes two-sample averages and row 1 three-sample ones; two rows further down
            // the same values return one column to the right. B[2][0] and B[3][0] have no source
            // there and are taken from the left column.
            B[3][0] = avg3(L[2], L[1], L[0]);
            B[2][0] = avg3(L[1], L[0], P);
            B[3][1] = B[1][0] = avg3(L[0], P, A[0]);
            B[2][1] = B[0][0] = avg2(P, A[0]);
            B[3][2] = B[1][1] = avg3(P, A[0], A[1]);
            B[2][2] = B[0][1] = avg2(A[0], A[1]);
            B[3][3] = B[1][2] = avg3(A[0], A[1], A[2]);
            B[2][3] = B[0][2] = avg2(A[1], A[2]);
            B[1][3] = avg3(A[1], A[2], A[3]);
            B[0][3] = avg2(A[2], A[3]);
            break;
        case SubBlockMode::B_VL_PRED:
            // Two rows down, the values return one column to the left. The last two samples of
            // column 3 break the pattern: B[2][3] is a three-sample average where row 0 would
            // continue with two, and B[3][3] starts at A[5]. The bitstream format defines them so;
            // making them regular would change the decoded picture.
            B[0][0] = avg2(A[0], A[1]);
            B[1][0] = avg3(A[0], A[1], A[2]);
            B[2][0] = B[0][1] = avg2(A[1], A[2]);
            B[1][1] = B[3][0] = avg3(A[1], A[2], A[3]);
            B[2][1] = B[0][2] = avg2(A[2], A[3]);
            B[3][1] = B[1][2] = avg3(A[2], A[3], A[4]);
            B[2][2] = B[0][3] = avg2(A[3], A[4]);
            B[3][2] = B[1][3] = avg3(A[3], A[4], A[5]);
            B[2][3] = avg3(A[4], A[5], A[6]);
            B[3][3] = avg3(A[5], A[6], A[7]);
            break;
        case SubBlockMode::B_HD_PRED:
            // The sideways counterpart of B_VR_PRED: one row down, the values return two columns
            // to the right, so the assignments run up the left edge, round the corner and along
            // the top.
            B[3][0] = avg2(L[3], L[2]);
            B[3][1] = avg3(L[3], L[2], L[1]);
            B[2][0] = B[3][2] = avg2(L[2], L[1]);
            B[2][1] = B[3][3] = avg3(L[2], L[1], L[0]);
            B[2][2] = B[1][0] = avg2(L[1], L[0]);
            B[2][3] = B[1][1] = avg3(L[1], L[0], P);
            B[1][2] = B[0][0] = avg2(L[0], P);
            B[1][3] = B[0][1] = avg3(L[0], P, A[0]);
            B[0][2] = avg3(P, A[0], A[1]);
            B[0][3] = avg3(A[0], A[1], A[2]);
            break;
        case SubBlockMode::B_HU_PRED:
            // The fill comes first because the path ends at L[3]. The assignments below replace
            // ten samples, and the remaining six, B[2][2], B[2][3] and row 3, keep L[3].
            for (auto& row : B) std::fill(row, row + 4, static_cast<std::uint8_t>(L[3]));
            B[0][0] = avg2(L[0], L[1]);
            B[0][1] = avg3(L[0], L[1], L[2]);
            B[0][2] = B[1][0] = avg2(L[1], L[2]);
            B[0][3] = B[1][1] = avg3(L[1], L[2], L[3]);
            B[1][2] = B[2][0] = avg2(L[2], L[3]);
            B[1][3] = B[2][1] = avg3(L[2], L[3], L[3]);
            break;
    }
    for (int r = 0; r < 4; ++r) std::memcpy(at + r * LS, B[r], 4);
}

}  // namespace

// Gives code outside this unit the same sub-block predictor. The caller's work area must use a
// stride of LS (21) and have the whole border filled in, including the four samples above to the
// right.
void predict_luma_subblock(std::uint8_t* at, SubBlockMode mode) noexcept { predict_subblock(at, mode); }

// One entry per macroblock column, rounding up: a width of 16 gives 1 and a width of 17 gives 2.
std::vector<MacroBlockInfo> init_top_macroblocks(std::uint32_t width) { return std::vector<MacroBlockInfo>((width + 15) / 16); }

void predict_dcpred(std::span<std::uint8_t> area, std::size_t size, std::size_t stride, bool above, bool left) noexcept {
    std::uint32_t sum = 0;
    // Starts one below log2(size), and each edge present adds one. For size 16 one edge gives
    // shift 4 for 16 samples and two edges give 5 for 32; for size 8 the shifts are 3 and 4.
    unsigned shift = size == 16 ? 3 : 2;
    if (left) {
        for (std::size_t y = 1; y <= size; ++y) sum += area[y * stride];
        ++shift;
    }
    if (above) {
        for (std::size_t x = 1; x <= size; ++x) sum += area[x];
        ++shift;
    }
    // With no edge the block is flat 128; the 127 and 129 border values are not averaged in.
    // Otherwise half the divisor is added first, so the mean rounds to nearest.
    const auto v = !above && !left ? std::uint8_t{128} : static_cast<std::uint8_t>((sum + (1u << (shift - 1))) >> shift);
    for (std::size_t y = 1; y <= size; ++y) std::memset(area.data() + y * stride + 1, v, size);
}

DecodeResult<std::span<const std::uint8_t>> Vp8Decoder::read_bytes(std::size_t n) noexcept {
    // read_pos_ never exceeds the payload size, so the subtraction cannot wrap, while read_pos_ +
    // n might overflow. A failed read leaves the position where it was.
    if (reader_.size() - read_pos_ < n) return std::unexpected(DecodingError::IoError);
    const auto s = reader_.subspan(read_pos_, n);
    read_pos_ += n;
    return s;
}

// Every frame gets a fresh decoder, so no contexts or probabilities carry over between calls. The
// payload is only viewed and must stay alive until this returns.
DecodeResult<Frame> Vp8Decoder::decode_frame(std::span<const std::uint8_t> payload, const SizeCheck& check) {
    return Vp8Decoder(payload).decode_frame_(check);
}

DecodeResult<void> Vp8Decoder::read_frame_header(const SizeCheck& check) {
    const auto tag_bytes = TW_TRY(read_bytes(3));
    // A 24-bit little-endian word: bit 0 clear means a key frame, bits 1 to 3 are the version, bit
    // 4 the show flag, and the upper 19 bits the size of the first partition in bytes.
    const std::uint32_t tag = tag_bytes[0] | (std::uint32_t{tag_bytes[1]} << 8) | (std::uint32_t{tag_bytes[2]} << 16);
    frame_.key_frame = (tag & 1) == 0;
    frame_.version = static_cast<std::uint8_t>((tag >> 1) & 7);
    frame_.show_frame = ((tag >> 4) & 1) != 0;
    const std::uint32_t first_size = tag >> 5;
    for (auto& s : segment_tree_) s = {};
    // Segment tree and coefficient probabilities restart from the constants here; the fields read
    // further down then patch these copies.
    segment_tree_ = mb_segment_tree;
    coefficient_probabilities_ = default_coeff_nodes;
    if (frame_.key_frame) {
        const auto magic = TW_TRY(read_bytes(3));
        if (magic[0] != 0x9D || magic[1] != 0x01 || magic[2] != 0x2A) return std::unexpected(DecodingError::Vp8MagicInvalid);
        const auto dims = TW_TRY(read_bytes(4));
        // Only the low 14 bits are the dimension, so it is at most 16383; the two bits above are
        // dropped.
        frame_.width = static_cast<std::uint16_t>((dims[0] | (dims[1] << 8)) & 0x3FFF);
        frame_.height = static_cast<std::uint16_t>((dims[2] | (dims[3] << 8)) & 0x3FFF);
        // The caller's size rule comes before any buffer sized from these fields.
        if (check) TW_TRY_VOID(check(frame_.width, frame_.height));
        above_infos_ = init_top_macroblocks(frame_.width);
        left_info_ = {};
        mb_width_ = static_cast<std::uint16_t>((frame_.width + 15) / 16);
        mb_height_ = static_cast<std::uint16_t>((frame_.height + 15) / 16);
        // Samples above the picture count as 127 and those to its left as 129. The luma row is
        // long enough for whole macroblocks, as rounding the width up adds at most 15. In the left
        // columns index 0 is the corner and the samples start at 1, hence 17 and 9 entries.
        above_row_y_.assign(std::size_t{frame_.width} + 20, 127);
        left_column_y_.assign(17, 129);
        above_row_u_.assign(8 * std::size_t{mb_width_}, 127);
        above_row_v_.assign(8 * std::size_t{mb_width_}, 127);
        left_column_u_.assign(9, 129);
        left_column_v_.assign(9, 129);
    }
    first_partition_.init(TW_TRY(read_bytes(first_size)));
    ArithmeticDecoder& b = first_partition_;
    // Reads from the boolean decoder return plain values and report no error, so a spent partition
    // shows only when at_end is asked. These checkpoints keep made-up values from steering the
    // steps after them.
    const auto marker = [&]() -> DecodeResult<void> {
        if (b.at_end()) return std::unexpected(DecodingError::BitStreamError);
        return {};
    };
    if (frame_.key_frame) {
        const std::uint8_t color_space = b.read_literal(1);
        frame_.clamping_type = b.read_literal(1);
        if (color_space == 1) return std::unexpected(DecodingError::ColorSpaceInvalid);
    }
    segmentation_enabled_ = b.read_flag();
    if (segmentation_enabled_) {
        update_mb_segmentation_map_ = b.read_flag();
        if (b.read_flag()) {  // update_segment_feature_data
            // A set flag means absolute values, so delta_mode is its inverse. The stream holds all
            // four quantizers before the four filter levels, which is why the loops cannot be
            // merged.
            const bool delta = !b.read_flag();
            for (auto& s : segments_) s.delta_mode = delta;
            for (auto& s : segments_) s.quantizer_level = static_cast<std::int8_t>(b.read_optional_signed_value(7));
            for (auto& s : segments_) s.filter_level = static_cast<std::int8_t>(b.read_optional_signed_value(6));
        }
        // With a new map, every probability is either sent or set back to 255. Without one,
        // read_macroblock_header does not read a segment id.
        if (update_mb_segmentation_map_)
            for (auto& node : segment_tree_) node.probability = b.read_flag() ? b.read_literal(8) : 255;
        TW_TRY_VOID(marker());
    }
    frame_.filter_type = b.read_flag();
    frame_.loop_filter_level = b.read_literal(6);
    frame_.sharpness_level = b.read_literal(3);
    loop_filter_adj_enable_ = b.read_flag();
    if (loop_filter_adj_enable_) {
        // The loop filter uses the first entry of each array, but all must be read, or every later
        // field would be decoded from the wrong position.
        if (b.read_flag()) {
            for (auto& d : ref_lf_deltas_) d = b.read_optional_signed_value(6);
            for (auto& d : mode_lf_deltas_) d = b.read_optional_signed_value(6);
        }
        TW_TRY_VOID(marker());
    }
    const std::uint8_t log2_parts = b.read_literal(2);
    TW_TRY_VOID(marker());
    // Two bits give 1, 2, 4 or 8 partitions. Being a power of two of at least one, the count is a
    // valid divisor when decode_row maps rows to partitions.
    token_partition_count_ = static_cast<std::uint8_t>(1u << log2_parts);
    TW_TRY_VOID(read_partitions());
    TW_TRY_VOID(read_quantization_indices());
    // A frame that is not a key frame gets this far without dimensions, so it has to be refused
    // before the planes are sized. A damaged one may already have failed with another error.
    if (!frame_.key_frame) return std::unexpected(DecodingError::UnsupportedFeature);
    (void)b.read_literal(1);  // refresh_entropy_probs
    TW_TRY_VOID(update_token_probabilities());
    // -1 marks that the frame has no skip flags; read_macroblock_header then reads no flag and
    // takes every macroblock as having coefficients.
    prob_skip_false_ = b.read_literal(1) ? b.read_literal(8) : -1;
    TW_TRY_VOID(marker());
    // Each macroblock spends more than a bit of the first partition on its luma and
    // chroma modes (their first decisions have probabilities 145 and 142 of 256), and
    // decoding stops once the partition is spent: a frame larger than its partition
    // can describe fails here, as it would on its way, before its planes exist.
    const std::size_t mbs = std::size_t{mb_width_} * mb_height_;  // below 2^20
    // A first partition of 100 bytes admits up to 8 * 100 + 64 = 864 macroblocks. The product is
    // 64 bits wide, and first_size is at most 19 bits.
    if (mbs > 8 * std::uint64_t{first_size} + 64) return std::unexpected(DecodingError::BitStreamError);
    // The planes start with undefined contents. Each macroblock writes its full 256 luma and twice
    // 64 chroma samples, and a failed row returns an error instead of the frame, so no unwritten
    // sample reaches the caller.
    frame_.y_plane = memory::huge_uninitialized_bytes(256 * mbs);
    frame_.u_plane = memory::huge_uninitialized_bytes(64 * mbs);
    frame_.v_plane = memory::huge_uninitialized_bytes(64 * mbs);
    macroblock_infos_.reserve(mbs);
    return {};
}

DecodeResult<void> Vp8Decoder::read_partitions() {
    const std::size_t n = token_partition_count_;
    // Three-byte sizes are stored for all partitions but the last: four partitions take 9 bytes, a
    // single one none. The table precedes the partitions' data, so it is read as a whole first.
    const auto sizes = TW_TRY(read_bytes(3 * (n - 1)));
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::uint32_t size = sizes[3 * i] | (std::uint32_t{sizes[3 * i + 1]} << 8) | (std::uint32_t{sizes[3 * i + 2]} << 16);
        token_partitions_[i].init(TW_TRY(read_bytes(size)));
    }
    // The last partition takes whatever is left, possibly nothing; running dry then shows up as
    // at_end when its tokens are read.
    token_partitions_[n - 1].init(reader_.subspan(read_pos_));
    read_pos_ = reader_.size();
    return {};
}

DecodeResult<void> Vp8Decoder::read_quantization_indices() {
    ArithmeticDecoder& b = first_partition_;
    const std::int32_t y_ac_qi = b.read_literal(7);
    const std::int32_t y_dc_delta = b.read_optional_signed_value(4);
    const std::int32_t y2_dc_delta = b.read_optional_signed_value(4);
    const std::int32_t y2_ac_delta = b.read_optional_signed_value(4);
    const std::int32_t uv_dc_delta = b.read_optional_signed_value(4);
    const std::int32_t uv_ac_delta = b.read_optional_signed_value(4);
    // Without segmentation only entry 0 is filled, so macroblocks must then keep segment id 0.
    const std::size_t n = segmentation_enabled_ ? 4 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        SegmentParams& s = segments_[i];
        // A segment's level either replaces the frame's index or is added to it. The sum may leave
        // 0 to 127; quantizer_factors limits it after adding each delta.
        const std::int32_t q = segmentation_enabled_ ? s.quantizer_level + (s.delta_mode ? y_ac_qi : 0) : y_ac_qi;
        const SegmentParams f = quantizer_factors(q, {y_dc_delta, y2_dc_delta, y2_ac_delta, uv_dc_delta, uv_ac_delta});
        // Copied field by field, because assigning `f` whole would wipe the segment's quantizer
        // level, filter level and delta mode, which loop_filter_row still needs.
        s.y_dc_factor = f.y_dc_factor;
        s.y_ac_factor = f.y_ac_factor;
        s.y2_dc_factor = f.y2_dc_factor;
        s.y2_ac_factor = f.y2_ac_factor;
        s.uv_dc_factor = f.uv_dc_factor;
        s.uv_ac_factor = f.uv_ac_factor;
    }
    if (b.at_end()) return std::unexpected(DecodingError::BitStreamError);
    return {};
}

SegmentParams quantizer_factors(std::int32_t q, const std::array<std::int32_t, 5>& d) noexcept {
    // The clamp comes after the delta: q = 130 with a delta of -5 gives index 125, whereas
    // clamping q first would give 122.
    const auto idx = [q](std::int32_t delta) { return static_cast<std::size_t>(std::clamp(q + delta, 0, 127)); };
    SegmentParams s;
    s.y_dc_factor = static_cast<std::int16_t>(dc_qlookup[idx(d[0])]);
    s.y_ac_factor = static_cast<std::int16_t>(ac_qlookup[idx(0)]);
    s.y2_dc_factor = static_cast<std::int16_t>(2 * dc_qlookup[idx(d[1])]);
    // The second-order AC step is scaled by 1.55 and kept at 8 or more: a table entry of 4 becomes
    // 6 and then 8. The chroma DC step below has a ceiling of 132 instead.
    s.y2_ac_factor = static_cast<std::int16_t>(std::max(ac_qlookup[idx(d[2])] * 155 / 100, 8));
    s.uv_dc_factor = static_cast<std::int16_t>(std::min<int>(dc_qlookup[idx(d[3])], 132));
    s.uv_ac_factor = static_cast<std::int16_t>(ac_qlookup[idx(d[4])]);
    return s;
}

FilterParams filter_params(std::int32_t level, std::int32_t sharpness) noexcept {
    // Level 32 with sharpness 5 gives 32 >> 2 = 8, capped at 9 - 5 = 4; the threshold is then 1,
    // the macroblock edge limit 34 * 2 + 4 = 72 and the sub-block limit 64 + 4 = 68.
    std::int32_t interior = level;
    if (sharpness > 0) {
        interior >>= sharpness > 4 ? 2 : 1;
        interior = std::min(interior, 9 - sharpness);
    }
    // The shift can reach zero, as with level 1 and sharpness 1, and the interior limit must be at
    // least 1.
    interior = std::max(interior, 1);
    FilterParams p;
    p.interior_limit = static_cast<std::uint8_t>(interior);
    p.hev_threshold = static_cast<std::uint8_t>(level >= 40 ? 2 : level >= 15 ? 1 : 0);
    p.mb_edge_limit = static_cast<std::uint8_t>((level + 2) * 2 + interior);  // at most 193
    p.sub_edge_limit = static_cast<std::uint8_t>(level * 2 + interior);
    return p;
}

DecodeResult<void> Vp8Decoder::update_token_probabilities() {
    ArithmeticDecoder& b = first_partition_;
    // All 4 * 8 * 3 * 11 = 1056 flags are read, each with its own probability, whether or not
    // anything changes. Skipping one would shift everything after it.
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 8; ++j)
            for (std::size_t k = 0; k < 3; ++k)
                for (std::size_t t = 0; t < 11; ++t)
                    if (b.read_bool(coeff_update_probs[i][j][k][t]))
                        coefficient_probabilities_[i][j][k][t].probability = b.read_literal(8);
    if (b.at_end()) return std::unexpected(DecodingError::BitStreamError);
    // Flattens the bands into one entry per coefficient position for the fast reader, which then
    // needs no band lookup. It has to follow the updates: both token readers must see the same
    // probabilities, since one block may start in the first and be read again by the second.
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t at = 0; at < 16; ++at)
            for (std::size_t k = 0; k < 3; ++k)
                for (std::size_t t = 0; t < 11; ++t)
                    token_probabilities_[i][at][k][t] = coefficient_probabilities_[i][coeff_bands[at]][k][t].probability;
    return {};
}

DecodeResult<MacroBlockInfo> Vp8Decoder::read_macroblock_header(std::size_t mbx) {
    ArithmeticDecoder& b = first_partition_;
    MacroBlockInfo mb;
    // The reads follow the stream's order: segment id, skip flag, luma mode, sub-block modes,
    // chroma mode. Moving one would misread all that follow.
    if (segmentation_enabled_ && update_mb_segmentation_map_) mb.segment_id = b.read_with_tree(segment_tree_);
    // The test of prob_skip_false_ comes first so that no bit is consumed when the frame has no
    // skip flags.
    mb.coefficients_skipped = prob_skip_false_ >= 0 && b.read_bool(static_cast<std::uint8_t>(prob_skip_false_));
    mb.y_mode = static_cast<YMode>(b.read_with_tree(kf_ymode_tree));
    MacroBlockInfo& above = above_infos_[mbx];
    if (mb.y_mode == YMode::B_PRED) {
        for (std::size_t y = 0; y < 4; ++y)
            for (std::size_t x = 0; x < 4; ++x) {
                // Entries 12 to 15 are the bottom row of the macroblock above. They are
                // overwritten as each sub-block is read, so from the second row on they hold the
                // modes just decoded in this macroblock; left_info_ works the same way across
                // columns.
                const auto a = static_cast<std::size_t>(above.subblock_modes[12 + x]);
                const auto l = static_cast<std::size_t>(left_info_.subblock_modes[y]);
                const auto m = static_cast<SubBlockMode>(b.read_with_tree(bmode_trees[a][l]));
                mb.subblock_modes[4 * y + x] = m;
                above.subblock_modes[12 + x] = m;
                left_info_.subblock_modes[y] = m;
            }
    } else {
        // Neighbours coded with B_PRED need a sub-block mode as context even from a macroblock
        // predicted as a whole, so each whole-block mode stands in as its sub-block equivalent.
        static constexpr SubBlockMode implied[4] = {SubBlockMode::B_DC_PRED, SubBlockMode::B_VE_PRED,
                                                    SubBlockMode::B_HE_PRED, SubBlockMode::B_TM_PRED};
        const SubBlockMode m = implied[static_cast<std::size_t>(mb.y_mode)];
        // Only the bottom row and the right edge are ever read as context, so the other entries
        // are left alone.
        for (std::size_t i = 12; i < 16; ++i) mb.subblock_modes[i] = m;
        for (std::size_t i = 0; i < 4; ++i) left_info_.subblock_modes[i] = m;
    }
    mb.uv_mode = static_cast<UvMode>(b.read_with_tree(uv_mode_tree));
    // Fields are copied one at a time because `above` also holds the nonzero flags of the
    // macroblock above, which read_residual_data still needs as contexts.
    above.uv_mode = mb.uv_mode;
    above.y_mode = mb.y_mode;
    above.subblock_modes = mb.subblock_modes;
    if (b.at_end()) return std::unexpected(DecodingError::BitStreamError);
    return mb;
}

namespace {

std::atomic<TokenKernel> token_kernel{TokenKernel::Fast};

}  // namespace

// Returns the kernel just set, not the former one. Relaxed order is enough, as the value guards no
// other data and both kernels yield the same coefficients.
TokenKernel force_token_kernel(TokenKernel kernel) noexcept {
    token_kernel.store(kernel, std::memory_order_relaxed);
    return kernel;
}

// The coefficient tree unrolled: EOB, zero, one, then 2 | 3..4 | categories 1..2 | 3..6.
// A token after a zero skips the EOB test.
[[gnu::always_inline]] inline bool Vp8Decoder::read_coefficients_fast(std::span<std::int32_t, 16> block, std::size_t p, unsigned plane,
                                        unsigned complexity, std::int32_t dc_factor, std::int32_t ac_factor,
                                        bool& any) {
    const auto& probs = token_probabilities_[plane];
    std::int32_t* out = block.data();
    return token_partitions_[p].try_fast([&](auto&& bit, auto&& flag) {
        // In plane 0 the DC comes from the second-order block, so reading starts at position 1 and
        // leaves block[0] untouched.
        std::size_t i = plane == 0 ? 1 : 0;
        const std::uint8_t* pr = probs[i][complexity].data();
        // Set as soon as the first token is not the end marker, even if only zeros follow. The
        // flag becomes the neighbours' context, so the slower reader must and does set it at the
        // same point.
        any = bit(pr[0]);
        if (!any) return;
        for (;;) {
            // After a zero the context is 0 and the walk goes straight to node 1. A run of zeros
            // may reach position 16, which ends the block with no end marker.
            while (!bit(pr[1])) {
                if (++i == 16) return;
                pr = probs[i][0].data();
            }
            std::int32_t v;
            // The next token's context is 2 for values above one, 1 for a one and 0 after a zero.
            unsigned ctx = 2;
            if (!bit(pr[2])) {
                v = 1;
                ctx = 1;
            } else if (!bit(pr[3])) {
                v = !bit(pr[4]) ? 2 : 3 + std::int32_t{bit(pr[5])};
            } else if (!bit(pr[6])) {
                if (!bit(pr[7])) {
                    v = 5 + std::int32_t{bit(Pcat1[0])};
                } else {
                    // The two reads are separate statements because C++ leaves the order of
                    // operands of + open, and the first bit must be the high one: bits 1, 0 give 7
                    // + 2 = 9.
                    v = 2 * std::int32_t{bit(Pcat2[0])};
                    v = 7 + v + std::int32_t{bit(Pcat2[1])};
                }
            } else {
                // Node 8 chooses between nodes 9 and 10, and the two decisions together form the
                // category index.
                const unsigned hi = bit(pr[8]);
                const unsigned cat = 2 * hi + bit(pr[9 + hi]);
                static constexpr std::int32_t base[4] = {11, 19, 35, 67};
                static constexpr const std::uint8_t* extra[4] = {Pcat3.data(), Pcat4.data(), Pcat5.data(),
                                                                 Pcat6.data()};
                static constexpr std::size_t count[4] = {Pcat3.size(), Pcat4.size(), Pcat5.size(), Pcat6.size()};
                std::int32_t e = 0;
                // Extra bits come high bit first, each with its own probability. In the third
                // category (base 35) the bits 1, 0, 0, 1, 0 make 18, so the value is 53.
                for (std::size_t k = 0; k < count[cat]; ++k) e = (e << 1) | std::int32_t{bit(extra[cat][k])};
                v = base[cat] + e;
            }
            const bool negative = flag();
            // Positions count in scan order while the block is stored in natural order.
            // Dequantizing happens in the same step, and only position 0 takes the DC factor.
            out[zigzag[i]] = (negative ? -v : v) * (i == 0 ? dc_factor : ac_factor);
            if (++i == 16) return;
            pr = probs[i][ctx].data();
            // The end marker can only follow a nonzero value, so it is tested here and not at the
            // top of the loop.
            if (!bit(pr[0])) return;
        }
    });
}

DecodeResult<bool> Vp8Decoder::read_coefficients(std::span<std::int32_t, 16> block, std::size_t p, unsigned plane,
                                                 unsigned complexity, std::int32_t dc_factor, std::int32_t ac_factor) {
    ArithmeticDecoder& b = token_partitions_[p];
    // The fast reader either finishes the block or returns false, and then the block is read again
    // from its first token by the loop below, which also copes with the partition's last bytes.
    if (token_kernel.load(std::memory_order_relaxed) == TokenKernel::Fast) {
        bool any = false;
        if (read_coefficients_fast(block, p, plane, complexity, dc_factor, ac_factor, any)) {
            if (b.at_end()) return std::unexpected(DecodingError::BitStreamError);
            return any;
        }
        // Near the partition's end: undo what the fast reads wrote (the block was clear but for
        // a luma DC from the second-order block, which starts at position 1 and never writes).
        std::fill(block.begin() + (plane == 0 ? 1 : 0), block.end(), 0);
    }
    const auto& probs = coefficient_probabilities_[plane];
    unsigned ctx = complexity;
    std::size_t start = 0;
    bool any = false;
    for (std::size_t i = plane == 0 ? 1 : 0; i < 16; ++i) {
        const auto& tree = probs[coeff_bands[i]][ctx];
        // `start` is 1 after a zero, which skips the end-marker node, since a zero is never the
        // last token before an end marker.
        const std::uint8_t token = b.read_with_tree_with_first_node(tree, tree[start]);
        if (token == DCT_EOB) break;
        any = true;
        if (token == 0) {
            ctx = 0;
            start = 1;
            continue;
        }
        std::int32_t value;
        const auto extra = [&](std::span<const std::uint8_t> ps) {
            std::int32_t e = 0;
            for (const std::uint8_t q : ps) e = (e << 1) | std::int32_t{b.read_bool(q)};
            return e;
        };
        switch (token) {
            case 5: value = 5 + extra(Pcat1); break;
            case 6: value = 7 + extra(Pcat2); break;
            case 7: value = 11 + extra(Pcat3); break;
            case 8: value = 19 + extra(Pcat4); break;
            case 9: value = 35 + extra(Pcat5); break;
            case 10: value = 67 + extra(Pcat6); break;
            default: value = token; break;
        }
        const bool negative = b.read_flag();
        block[zigzag[i]] = (negative ? -value : value) * (i == 0 ? dc_factor : ac_factor);
        ctx = value == 1 ? 1 : 2;
        start = 0;
    }
    if (b.at_end()) return std::unexpected(DecodingError::BitStreamError);
    return any;
}

DecodeResult<bool> Vp8Decoder::read_residual_data(MacroBlockInfo& mb, std::size_t mbx, std::size_t p,
                                                  std::span<std::int32_t, 384> coeffs) {
    auto& A = above_infos_[mbx].nonzero_flags;
    auto& L = left_info_.nonzero_flags;
    const SegmentParams& s = segments_[mb.segment_id];
    // Plane 0 is luma without its DC, 1 the second-order block, 2 chroma and 3 luma with its DC.
    // The number selects the probabilities, and 0 also moves the first position to 1.
    unsigned plane = 3;
    if (mb.y_mode != YMode::B_PRED) {
        std::array<std::int32_t, 16> y2{};
        const bool n = TW_TRY(read_coefficients(y2, p, 1, A[0] + L[0], s.y2_dc_factor, s.y2_ac_factor));
        // Entry 0 is written only by macroblocks that have a second-order block. A B_PRED
        // macroblock leaves it, so the context comes from the last one that had such a block.
        A[0] = L[0] = n;
        std::array<std::int32_t, 16> dc{};
        transform::iwht4x4(y2, dc);
        // Each output is the DC of one luma block and must be in place before that block's own
        // coefficients are read. All 16 blocks are then marked as written, so decode_row clears
        // them even if they have no other coefficient.
        for (std::size_t k = 0; k < 16; ++k) coeffs[16 * k] = dc[k];
        if (n) written_blocks_ |= 0xFFFF;
        plane = 0;
    }
    bool nonzero = false;
    const auto block = [&](std::size_t k) { return std::span<std::int32_t, 16>(coeffs.data() + 16 * k, 16); };
    for (std::size_t y = 0; y < 4; ++y) {
        std::uint8_t l = L[1 + y];
        for (std::size_t x = 0; x < 4; ++x) {
            const auto blk = block(4 * y + x);
            const bool n = TW_TRY(read_coefficients(blk, p, plane, A[1 + x] + l, s.y_dc_factor, s.y_ac_factor));
            // `n` covers only the block's own tokens. A block without any can still have a DC from
            // the second-order transform, and that needs the inverse DCT too.
            if (blk[0] != 0 || n) {
                transform::idct4x4(blk);
                nonzero = true;
                written_blocks_ |= 1u << (4 * y + x);
            }
            // The contexts record whether tokens were present, not whether the block ended up
            // nonzero; a DC from the second-order block must not count here.
            l = n;
            A[1 + x] = n;
        }
        L[1 + y] = l;
    }
    for (std::size_t c = 0; c < 2; ++c) {  // U, then V
        // Flag layout in both arrays: 0 for the second-order block, 1 to 4 luma, 5 and 6 U, 7 and
        // 8 V.
        const std::size_t f = 5 + 2 * c;
        for (std::size_t y = 0; y < 2; ++y) {
            std::uint8_t l = L[f + y];
            for (std::size_t x = 0; x < 2; ++x) {
                const auto blk = block(16 + 4 * c + 2 * y + x);
                const bool n = TW_TRY(read_coefficients(blk, p, 2, A[f + x] + l, s.uv_dc_factor, s.uv_ac_factor));
                if (blk[0] != 0 || n) {
                    transform::idct4x4(blk);
                    nonzero = true;
                    written_blocks_ |= 1u << (16 + 4 * c + 2 * y + x);
                }
                l = n;
                A[f + x] = n;
            }
            L[f + y] = l;
        }
    }
    return nonzero;
}

void Vp8Decoder::intra_predict_luma(std::size_t mbx, std::size_t mby, const MacroBlockInfo& mb,
                                    std::span<std::int32_t, 384> coeffs) {
    std::uint8_t ws[17 * LS];
    const bool last_column = mbx + 1 == mb_width_;
    if (mby == 0) {
        std::memset(ws + 1, 127, 20);
    } else {
        // above_row_y_ still holds the row above for this column and those to its right, as each
        // macroblock overwrites only its own 16 samples after use. The last column has no right
        // neighbour, so its final sample is repeated four times.
        std::memcpy(ws + 1, above_row_y_.data() + 16 * mbx, 16);
        if (last_column) std::memset(ws + 17, above_row_y_[16 * mbx + 15], 4);
        else std::memcpy(ws + 17, above_row_y_.data() + 16 * mbx + 16, 4);
    }
    // Rows 4, 8 and 12 are the rows above the second to fourth sub-block rows. Their right-hand
    // samples belong to a macroblock not yet decoded, so the format has all four rows use those
    // above the macroblock.
    for (std::size_t r : {4u, 8u, 12u}) std::memcpy(ws + r * LS + 17, ws + 17, 4);
    for (std::size_t y = 1; y <= 16; ++y) ws[y * LS] = mbx == 0 ? 129 : left_column_y_[y];
    // The order of the tests matters: in the top row the corner is 127 even in the first column,
    // and 129 applies only from the second row on.
    ws[0] = mby == 0 ? 127 : mbx == 0 ? 129 : left_column_y_[0];

    if (mb.y_mode == YMode::B_PRED) {
        // Prediction and residual alternate, because each sub-block predicts from its finished
        // neighbours. Predicting all 16 first would use samples without their residual.
        for (std::size_t k = 0; k < 16; ++k) {
            std::uint8_t* at = ws + (1 + 4 * (k / 4)) * LS + 1 + 4 * (k % 4);
            predict_subblock(at, mb.subblock_modes[k]);
            add_residual(at, LS, coeffs.data() + 16 * k);
        }
    } else {
        predict_block(ws, 16, LS, static_cast<unsigned>(mb.y_mode), mby > 0, mbx > 0);
        for (std::size_t k = 0; k < 16; ++k)
            add_residual(ws + (1 + 4 * (k / 4)) * LS + 1 + 4 * (k % 4), LS, coeffs.data() + 16 * k);
    }
    // Row 0, column 16 is the corner of the next macroblock to the right. It is saved from the
    // work area because the copy to above_row_y_ below replaces that sample.
    left_column_y_[0] = ws[16];
    for (std::size_t y = 1; y <= 16; ++y) left_column_y_[y] = ws[y * LS + 16];
    std::memcpy(above_row_y_.data() + 16 * mbx, ws + 16 * LS + 1, 16);
    // Planes are as wide as whole macroblocks, so the stride is the padded width and not
    // frame_.width.
    const std::size_t stride = 16 * std::size_t{mb_width_};
    for (std::size_t y = 1; y <= 16; ++y)
        std::memcpy(frame_.y_plane.data() + (16 * mby + y - 1) * stride + 16 * mbx, ws + y * LS + 1, 16);
}

void Vp8Decoder::intra_predict_chroma(std::size_t mbx, std::size_t mby, const MacroBlockInfo& mb,
                                      std::span<std::int32_t, 384> coeffs) {
    const std::size_t stride = 8 * std::size_t{mb_width_};
    for (std::size_t c = 0; c < 2; ++c) {
        auto& above = c == 0 ? above_row_u_ : above_row_v_;
        auto& left = c == 0 ? left_column_u_ : left_column_v_;
        auto& plane = c == 0 ? frame_.u_plane : frame_.v_plane;
        std::uint8_t ws[9 * CS];
        if (mby == 0) std::memset(ws + 1, 127, 8);
        else std::memcpy(ws + 1, above.data() + 8 * mbx, 8);
        for (std::size_t y = 1; y <= 8; ++y) ws[y * CS] = mbx == 0 ? 129 : left[y];
        ws[0] = mby == 0 ? 127 : mbx == 0 ? 129 : left[0];
        predict_block(ws, 8, CS, static_cast<unsigned>(mb.uv_mode), mby > 0, mbx > 0);
        // Chroma blocks follow the 16 luma blocks in `coeffs`: 16 to 19 are U and 20 to 23 are V,
        // each group in row-major order.
        for (std::size_t k = 0; k < 4; ++k)
            add_residual(ws + (1 + 4 * (k / 2)) * CS + 1 + 4 * (k % 2), CS, coeffs.data() + 16 * (16 + 4 * c + k));
        left[0] = ws[8];
        for (std::size_t y = 1; y <= 8; ++y) left[y] = ws[y * CS + 8];
        std::memcpy(above.data() + 8 * mbx, ws + 8 * CS + 1, 8);
        for (std::size_t y = 1; y <= 8; ++y)
            std::memcpy(plane.data() + (8 * mby + y - 1) * stride + 8 * mbx, ws + y * CS + 1, 8);
    }
}

void Vp8Decoder::loop_filter_row(std::size_t mby) {
    if (frame_.loop_filter_level == 0) return;
    namespace lf = loop_filter;
    const std::size_t ys = 16 * std::size_t{mb_width_}, cs = 8 * std::size_t{mb_width_};
    std::uint8_t *Y = frame_.y_plane.data(), *U = frame_.u_plane.data(), *V = frame_.v_plane.data();
    const bool simple = frame_.filter_type;
    for (std::size_t mbx = 0; mbx < mb_width_; ++mbx) {
        const MacroBlockInfo& mb = macroblock_infos_[mby * mb_width_ + mbx];
        // With a frame level of 20, a segment delta of -5 gives 15, and in a B_PRED macroblock
        // deltas of 2 and 4 raise that to 21. The level is limited before the deltas as well as
        // after, so an excess is cut off first and not offset by a negative delta.
        std::int32_t level = frame_.loop_filter_level;
        if (segmentation_enabled_) {
            const SegmentParams& s = segments_[mb.segment_id];
            level = std::max<std::int32_t>(s.filter_level + (s.delta_mode ? level : 0), 0);
        }
        level = std::min(level, 63);
        if (loop_filter_adj_enable_) {
            level += ref_lf_deltas_[0];
            if (mb.y_mode == YMode::B_PRED) level += mode_lf_deltas_[0];
            level = std::clamp(level, 0, 63);
        }
        if (level == 0) continue;
        const FilterParams fp = filter_params(level, frame_.sharpness_level);
        const lf::Limits mb_limits{fp.hev_threshold, fp.interior_limit, fp.mb_edge_limit},
            sub_limits{fp.hev_threshold, fp.interior_limit, fp.sub_edge_limit};
        const auto mb_kind = simple ? lf::EdgeKind::Simple : lf::EdgeKind::Macroblock;
        const auto sub_kind = simple ? lf::EdgeKind::Simple : lf::EdgeKind::Subblock;
        // Macroblocks predicted as a whole and without residual have no seams inside, so only
        // their outer edges are filtered.
        const bool inner = mb.y_mode == YMode::B_PRED || (!mb.coefficients_skipped && mb.nonzero_residual);
        std::uint8_t* y0 = Y + 16 * mby * ys + 16 * mbx;
        std::uint8_t* u0 = U + 8 * mby * cs + 8 * mbx;
        std::uint8_t* v0 = V + 8 * mby * cs + 8 * mbx;
        const auto yst = static_cast<std::ptrdiff_t>(ys), cst = static_cast<std::ptrdiff_t>(cs);
        // The order is fixed: left edge, inner columns, top edge, inner rows, with macroblocks
        // from left to right. Each step reads samples the earlier ones changed, so another order
        // gives other pixels. The simple filter leaves chroma alone.
        if (mbx > 0) {
            lf::luma_edge(mb_kind, mb_limits, y0, 1, yst);
            if (!simple) lf::chroma_edge(mb_kind, mb_limits, u0, v0, 1, cst);
        }
        if (inner) {
            lf::luma_inner_columns(sub_kind, sub_limits, y0, yst);
            if (!simple) lf::chroma_edge(sub_kind, sub_limits, u0 + 4, v0 + 4, 1, cst);
        }
        if (mby > 0) {
            lf::luma_edge(mb_kind, mb_limits, y0, yst, 1);
            if (!simple) lf::chroma_edge(mb_kind, mb_limits, u0, v0, cst, 1);
        }
        if (inner) {
            for (std::size_t row : {4u, 8u, 12u}) lf::luma_edge(sub_kind, sub_limits, y0 + row * ys, yst, 1);
            if (!simple) lf::chroma_edge(sub_kind, sub_limits, u0 + 4 * cs, v0 + 4 * cs, cst, 1);
        }
    }
}

DecodeResult<void> Vp8Decoder::decode_row(std::size_t mby, std::span<std::int32_t, 384> coeffs) {
    // Rows take the partitions in turn: with four, rows 1, 5 and 9 all continue in partition 1.
    // Each partition keeps its position between rows, so rows must be decoded in order.
    const std::size_t p = mby % token_partition_count_;
    left_info_ = {};
    for (std::size_t mbx = 0; mbx < mb_width_; ++mbx) {
        MacroBlockInfo mb = TW_TRY(read_macroblock_header(mbx));
        if (!mb.coefficients_skipped) {
            mb.nonzero_residual = TW_TRY(read_residual_data(mb, mbx, p, coeffs));
        } else {
            auto& A = above_infos_[mbx].nonzero_flags;
            auto& L = left_info_.nonzero_flags;
            // A skipped macroblock clears its contexts, but the second-order flag only if it would
            // have had such a block; B_PRED leaves it as read_residual_data does.
            if (mb.y_mode != YMode::B_PRED) A[0] = L[0] = 0;
            std::fill(A.begin() + 1, A.end(), 0);
            std::fill(L.begin() + 1, L.end(), 0);
        }
        intra_predict_luma(mbx, mby, mb, coeffs);
        intra_predict_chroma(mbx, mby, mb, coeffs);
        // Only the blocks written since the last clearing hold values.
        for (std::uint32_t w = written_blocks_; w != 0; w &= w - 1)
            std::fill_n(coeffs.data() + 16 * std::countr_zero(w), 16, 0);
        written_blocks_ = 0;
        // Appended in raster order, which is what lets loop_filter_row find a macroblock at mby *
        // mb_width_ + mbx.
        macroblock_infos_.push_back(mb);
    }
    left_column_y_.assign(17, 129);
    left_column_u_.assign(9, 129);
    left_column_v_.assign(9, 129);
    return {};
}

DecodeResult<Frame> Vp8Decoder::decode_frame_(const SizeCheck& check) && {
    TW_TRY_VOID(read_frame_header(check));
    // Prediction reads the unfiltered edge arrays, and filtering a row touches only it and the
    // three rows above, so a band of rows is filtered while the next band decodes (the infos
    // are reserved, so appending never moves the ones the filter reads). Small frames still get
    // a few bands.
    const std::size_t rows = mb_height_;
    // The argument is the size of one macroblock row over all three planes: 16 luma rows, and half
    // as much again for chroma. The cap is a quarter of the rows but at least one, so 40 rows give
    // bands of 10 or fewer.
    const std::size_t band = std::min(parallel::pipeline_band(16 * frame_.luma_stride() * 3 / 2),
                                      std::max<std::size_t>(rows / 4, 1));
    alignas(16) std::array<std::int32_t, 384> coeffs{};
    DecodeResult<void> decoded;
    // Runs one step past the last row so the final band is filtered too. With 10 rows and a band
    // of 4, the steps decode 0-3, 4-7, 8-9 and nothing, while filtering nothing, 0-3, 4-7 and 8-9.
    for (std::size_t at = 0; at < rows + band; at += band) {
        const std::size_t end = std::min(at + band, rows);
        const std::size_t filter_from = at >= band ? at - band : 0, filter_end = at >= band ? std::min(at, rows) : 0;
        parallel::for_ranges(2, [&](std::size_t begin, std::size_t stop) {
            for (std::size_t job = begin; job < stop; ++job)
                if (job == 0)
                    for (std::size_t r = at; decoded && r < end; ++r) decoded = decode_row(r, coeffs);
                else
                    for (std::size_t r = filter_from; r < filter_end; ++r) loop_filter_row(r);
        });
        // Looked at only after both jobs are done, as the filter may still be working on the
        // planes when a row fails.
        if (!decoded) return std::unexpected(decoded.error());
    }
    return std::move(frame_);
}

namespace {

void fill(const Frame& f, std::span<std::uint8_t> out, unsigned bpp) {
    const std::size_t w = f.width, h = f.height;
    // An empty frame writes nothing, and leaving here also keeps row_bytes from being a zero
    // divisor.
    if (w == 0 || h == 0) return;
    const std::size_t ys = f.luma_stride(), cs = ys / 2, row_bytes = w * bpp;
    const auto rows_out = out.size() / row_bytes;
    const auto rows_planes = ys == 0 ? 0 : f.y_plane.size() / ys;
    // Limited by the picture, the buffer and the plane, so a short buffer receives only the rows
    // that fit in full.
    const std::size_t rows = std::min({h, rows_out, rows_planes});
    const auto luma = [&](std::size_t r) { return std::span<const std::uint8_t>(f.y_plane).subspan(r * ys, w); };
    const auto chroma = [&](const std::vector<std::uint8_t>& p, std::size_t k) {
        return std::span<const std::uint8_t>(p).subspan(k * cs, cs);
    };
    const auto dst = [&](std::size_t r) { return out.subspan(r * row_bytes, row_bytes); };
    // Row 2k + 1 leans on chroma rows k (near) and k + 1, row 2k + 2 the other way; the first row,
    // and an even height's last, have one chroma row. Rows are independent, so spread.
    parallel::for_ranges(rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            // Row 1 has near 0 and far 1, row 2 near 1 and far 0, row 3 near 1 and far 2. In a
            // picture of height 4, row 3 is the last, so far equals near and chroma row 2 is not
            // used.
            const std::size_t k = r == 0 ? 0 : (r - 1) / 2;
            const std::size_t near = r != 0 && r % 2 == 0 ? k + 1 : k;
            const std::size_t far = r == 0 || (r % 2 == 1 && r + 1 == rows) ? near : r % 2 == 1 ? k + 1 : k;
            yuv::fill_row_fancy_with_2_uv_rows(dst(r), luma(r), chroma(f.u_plane, near), chroma(f.u_plane, far),
                                               chroma(f.v_plane, near), chroma(f.v_plane, far), bpp);
        }
    });
}

}  // namespace

// Rows are packed with no padding, three bytes a pixel here and four below, at the picture's true
// width and not the padded plane width.
void Frame::fill_rgb(std::span<std::uint8_t> out) const { fill(*this, out, 3); }
void Frame::fill_rgba(std::span<std::uint8_t> out) const { fill(*this, out, 4); }

}  // namespace tarnwick::codecs::webp::native::vp8
