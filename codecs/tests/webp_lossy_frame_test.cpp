// The lossy WebP writer's last stages and its entry: token statistics, the two partitions read
// back with an RFC 6386 reader written here, the frame drivers, the entry's options and pixel
// preparation, and whole files decoded by our decoder and by dwebp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "codecs.hpp"
#include "codecs/webp/decode.hpp"
#include "codecs/webp/encode/mod.hpp"
#include "codecs/webp/encode/vp8/analysis.hpp"
#include "codecs/webp/encode/vp8/dct.hpp"
#include "codecs/webp/encode/vp8/encoder.hpp"
#include "codecs/webp/encode/vp8/partition.hpp"
#include "codecs/webp/encode/vp8/probability.hpp"
#include "codecs/webp/encode/vp8/quant.hpp"
#include "codecs/webp/encode/vp8/residual.hpp"
#include "codecs/webp/encode/vp8/trellis.hpp"
#include "codecs/webp/native/transform.hpp"
#include "codecs/webp/native/vp8_tables.hpp"
#include "test_util.hpp"
#include "webp_test_util.hpp"

namespace tarnwick::test {
namespace webp_lossy_frame_test {

namespace enc = codecs::webp::encode;
namespace vp8 = enc::vp8;
namespace tables = codecs::webp::native::vp8;
using codecs::error::CodecErrorKind;
using vp8::frame::MacroblockResult;
using vp8::probability::CoefficientProbabilities;
using vp8::probability::Stats;
using types::DecodedImage;
using types::ImageMode;
using Levels = std::array<std::int16_t, 16>;

// ---- an RFC 6386 reader of our partitions ----

struct Reader : webp::RfcBoolDecoder {
    using RfcBoolDecoder::RfcBoolDecoder;
    // A flag comes first, so a zero costs one bit. Otherwise `n` bits of magnitude and then the
    // sign follow, and -2 in four bits reads as 1, 0010, 1.
    std::int32_t signed_value(int n) {
        if (!read(128)) return 0;
        const auto m = static_cast<std::int32_t>(literal(n));
        return read(128) ? -m : m;
    }
    // RFC 6386 treed_read: leaves are stored negated.
    int tree(const int* t, const std::uint8_t* p) {
        // Each node owns two neighbouring entries, so the entry index halved is the node's
        // probability. A positive entry is the index of the next node. Leaf 0 is stored as 0,
        // which cannot be mistaken for a node because no branch leads back to the root.
        int i = 0;
        while ((i = t[i + (read(p[i >> 1]) ? 1 : 0)]) > 0) {
        }
        return -i;
    }
};

// One block by the RFC's token procedure; `categories` gets each non-zero level's token (1 for
// literal 1..4, else 5 + the extra-bits category 1..6).
int read_block(Reader& r, const tables::CoeffProbs& probs, int type, int ctx, int first, Levels& out,
               std::vector<int>* categories = nullptr) {
    // The return value is the context flag for the neighbours: 0 if the block ends at once and 1
    // if any token was read. `out` is cleared first, so old levels from the caller cannot pass for
    // decoded ones.
    out = Levels{};
    int n = first;
    // A probability row is chosen by block type, by the band of the position and by a context. For
    // the first position the context is the number of non-empty neighbours above and to the left,
    // 0 to 2.
    const std::uint8_t* p = probs[type][tables::coeff_bands[n]][ctx].data();
    if (!r.read(p[0])) return 0;
    for (;;) {
        // After a zero the loop returns here without asking for an end of block: a block never
        // ends right after a zero, so the writer leaves that flag out. The reader would lose step
        // if it read one.
        if (!r.read(p[1])) {
            ++n;
            p = probs[type][tables::coeff_bands[n]][0].data();
            continue;
        }
        int v = 0, cat = 0;
        // Extra bits come highest first, each with its own probability. The first category has one
        // bit over a base of 5 and covers 5 and 6; the second has two bits over 7 and covers 7 to
        // 10.
        const auto extra = [&](const auto& pc, int base) {
            int e = 0;
            for (std::uint8_t q : pc) e = (e << 1) | (r.read(q) ? 1 : 0);
            return base + e;
        };
        if (!r.read(p[2])) {
            v = 1;
        } else if (!r.read(p[3])) {
            // Small levels have no extra bits: 2 is one branch, and 3 and 4 are told apart by one
            // more flag.
            v = !r.read(p[4]) ? 2 : 3 + (r.read(p[5]) ? 1 : 0);
        } else if (!r.read(p[6])) {
            if (!r.read(p[7])) {
                v = extra(tables::Pcat1, 5);
                cat = 1;
            } else {
                v = extra(tables::Pcat2, 7);
                cat = 2;
            }
        } else if (!r.read(p[8])) {
            // Categories three and four begin at 11 and 19, so level 18 is 11 + 7 and level 19
            // starts the next one.
            cat = r.read(p[9]) ? 4 : 3;
            v = cat == 3 ? extra(tables::Pcat3, 11) : extra(tables::Pcat4, 19);
        } else {
            // Category six starts at 67 and has no successor; its eleven extra bits take in the
            // largest level used in these tests, 2047.
            cat = r.read(p[10]) ? 6 : 5;
            v = cat == 5 ? extra(tables::Pcat5, 35) : extra(tables::Pcat6, 67);
        }
        if (categories) categories->push_back(cat == 0 ? 1 : 5 + cat);
        // The sign is a plain bit at even odds and comes after the magnitude.
        out[n] = static_cast<std::int16_t>(r.read(128) ? -v : v);
        // Within a block the context is no longer about the neighbours but about the last level: 0
        // after a zero, 1 after a one, 2 after anything larger.
        const int next_ctx = v == 1 ? 1 : 2;
        // A level at position 15 fills the block, and no end flag is written for it. In all other
        // cases the flag is read with the row of the next position.
        if (++n == 16) return 1;
        p = probs[type][tables::coeff_bands[n]][next_ctx].data();
        if (!r.read(p[0])) return 1;
    }
}

// Every macroblock's levels from a token partition, contexts kept the RFC's way.
std::vector<MacroblockResult> read_tokens(const Bytes& partition, std::vector<MacroblockResult> shape,
                                          std::size_t mb_w, const tables::CoeffProbs& probs) {
    // The partition holds no modes and no positions, so `shape` must supply them. Its levels are
    // overwritten block by block.
    Reader r(partition);
    // Nine flags per macroblock edge: 0 to 3 for luma, 4 and 5 for the first chroma plane, 6 and 7
    // for the second, and 8 for the second-order block. The flags above live for the whole frame,
    // and the left ones start again in each row.
    std::vector<std::array<int, 9>> above(mb_w, std::array<int, 9>{});
    std::array<int, 9> left{};
    for (auto& mb : shape) {
        if (mb.x == 0) left = {};
        auto& top = above[mb.x];
        const bool y2 = mb.luma_mode != 4;
        // An intra4 macroblock has no second-order block and leaves flag 8 as it was. The next
        // 16x16 macroblock therefore takes its context from the last one that had such a block and
        // not from its direct neighbour.
        if (y2) top[8] = left[8] = read_block(r, probs, 1, top[8] + left[8], 0, mb.y2_levels);
        for (int b = 0; b < 16; ++b)
            top[b % 4] = left[b / 4] = read_block(r, probs, y2 ? 0 : 3, top[b % 4] + left[b / 4], y2 ? 1 : 0,
                                                  mb.y_levels[b]);
        for (int b = 0; b < 8; ++b) {
            // For chroma block 5, the second block of the second plane, this gives column 4 + 2 +
            // 1 = 7 and row 4 + 2 + 0 = 6.
            const int col = 4 + 2 * (b / 4) + b % 2, row = 4 + 2 * (b / 4) + (b % 4) / 2;
            top[col] = left[row] = read_block(r, probs, 2, top[col] + left[row], 0, mb.uv_levels[b]);
        }
    }
    return shape;
}

// Leaves are the RFC's mode numbers, negated, so a result must pass through `FROM_RFC` before it
// is compared with the encoder's modes.
constexpr int BMODE_TREE[18] = {-0, 2, -1, 4, -2, 6, 8, 12, -3, 10, -5, -6, -4, 14, -7, 16, -8, -9};
constexpr int YMODE_TREE[8] = {-4, 2, 4, 6, -0, -2, -3, -1};  // leaves in our numbering, B_PRED = 4
constexpr int UVMODE_TREE[6] = {-0, 2, -2, 4, -3, -1};
// The first probability separates segments 0 and 1 from 2 and 3, the second splits the lower pair
// and the third the upper pair.
constexpr int SEGMENT_TREE[6] = {2, 4, -0, -1, -2, -3};
// RFC sub-block mode numbers to ours (the RFC orders LD, RD, VR as 4, 5, 6).
constexpr std::array<std::uint8_t, 10> FROM_RFC = {0, 1, 2, 3, 6, 4, 5, 7, 8, 9};
// The inverse of `FROM_RFC`: our mode 4 is the RFC's 5, and `FROM_RFC[5]` is 4 again. It is needed
// because the probability table is indexed by the RFC's numbers for the modes above and to the
// left.
constexpr std::array<std::uint8_t, 10> TO_RFC = {0, 1, 2, 3, 5, 6, 4, 7, 8, 9};

// What the reader found in a first partition. The -1 defaults are values that no field can hold,
// so a field that was not read cannot satisfy a check for 0. The map probabilities start at 255,
// the value that stands for a cleared flag.
struct FirstPartition {
    int color_space = -1, clamping = -1, segmentation = -1;
    std::array<std::int32_t, 4> quant{}, filter{};
    std::array<int, 3> segment_prob{255, 255, 255};
    int segment_prob_flags = 0;
    int filter_type = -1, level = -1, sharpness = -1, lf_adj = -1, partitions = -1, y_ac_qi = -1;
    std::int32_t uv_dc = 0, uv_ac = 0;
    int delta_flags = -1, refresh = -1, no_skip = -1;
    // The probabilities start from the defaults because the partition only carries those that
    // change; `updated` remembers which ones were announced.
    tables::CoeffProbs updated{}, probs = tables::default_coeff_probs;
    std::vector<MacroblockResult> modes;
    std::size_t bits_after_header = 0;
};

// The fields have no markers, so the order and width of each read is the format itself: one bit
// too many or too few spoils everything after it. Segment data, skip flags and deltas are present
// only if their flag says so.
FirstPartition read_first_partition(const Bytes& data, std::size_t n_mb, std::size_t mb_w) {
    Reader r(data);
    FirstPartition f;
    f.color_space = static_cast<int>(r.literal(1));
    f.clamping = static_cast<int>(r.literal(1));
    f.segmentation = static_cast<int>(r.literal(1));
    if (f.segmentation) {
        EXPECT_EQ(r.literal(3), 7u);  // update map, update data, absolute values
        // Quantisers have 7 bits and filter levels 6, each with a flag in front and a sign behind.
        // All four segments are written even if fewer are in use.
        for (auto& q : f.quant) q = r.signed_value(7);
        for (auto& l : f.filter) l = r.signed_value(6);
        for (auto& p : f.segment_prob)
            if (r.literal(1)) {
                p = static_cast<int>(r.literal(8));
                ++f.segment_prob_flags;
            }
    }
    f.filter_type = static_cast<int>(r.literal(1));
    f.level = static_cast<int>(r.literal(6));
    f.sharpness = static_cast<int>(r.literal(3));
    f.lf_adj = static_cast<int>(r.literal(1));
    f.partitions = static_cast<int>(r.literal(2));
    f.y_ac_qi = static_cast<int>(r.literal(7));
    // Three delta flags read in one go. That works as long as all are 0, which the tests check,
    // since a set flag would be followed by a value.
    f.delta_flags = static_cast<int>(r.literal(3));
    f.uv_dc = r.signed_value(4);
    f.uv_ac = r.signed_value(4);
    f.refresh = static_cast<int>(r.literal(1));
    // 4 * 8 * 3 * 11 = 1056 flags, each coded with its own fixed probability, and eight more bits
    // behind a flag that is set.
    for (std::size_t t = 0; t < 4; ++t)
        for (std::size_t b = 0; b < 8; ++b)
            for (std::size_t c = 0; c < 3; ++c)
                for (std::size_t k = 0; k < 11; ++k)
                    if (r.read(tables::coeff_update_probs[t][b][c][k])) {
                        f.updated[t][b][c][k] = 1;
                        f.probs[t][b][c][k] = static_cast<std::uint8_t>(r.literal(8));
                    }
    // When this flag is 0, no skip probability follows and no macroblock carries a skip bit, so
    // the loop below does not read either.
    f.no_skip = static_cast<int>(r.literal(1));
    // Outside the frame the neighbouring sub-block mode counts as mode 0, which is why both edges
    // begin with zeros and the left one is cleared at each row.
    std::vector<std::uint8_t> above(4 * mb_w, 0);
    std::array<std::uint8_t, 4> left{};
    const std::array<std::uint8_t, 3> seg{static_cast<std::uint8_t>(f.segment_prob[0]),
                                          static_cast<std::uint8_t>(f.segment_prob[1]),
                                          static_cast<std::uint8_t>(f.segment_prob[2])};
    for (std::size_t i = 0; i < n_mb; ++i) {
        MacroblockResult mb;
        mb.x = i % mb_w;
        mb.y = i / mb_w;
        if (mb.x == 0) left = {};
        if (f.segmentation) mb.segment = static_cast<std::uint8_t>(r.tree(SEGMENT_TREE, seg.data()));
        mb.luma_mode = static_cast<std::uint8_t>(r.tree(YMODE_TREE, tables::kf_ymode_prob.data()));
        std::uint8_t* top = &above[4 * mb.x];
        if (mb.luma_mode != 4) {
            // A 16x16 mode stands in for all its sub-blocks as context for later intra4
            // macroblocks. Its number can be used directly because modes 0 to 3 mean the same in
            // both numberings.
            std::fill_n(top, 4, mb.luma_mode);
            left.fill(mb.luma_mode);
        } else {
            for (int b = 0; b < 16; ++b) {
                const auto& q = tables::kf_bmode_probs[TO_RFC[top[b % 4]]][TO_RFC[left[b / 4]]];
                const std::uint8_t u = FROM_RFC[static_cast<std::size_t>(r.tree(BMODE_TREE, q.data()))];
                // Each decoded mode becomes at once the context for the sub-block to its right and
                // the one below, so the sixteen must be read in raster order.
                mb.sub_modes[b] = top[b % 4] = left[b / 4] = u;
            }
        }
        mb.chroma_mode = static_cast<std::uint8_t>(r.tree(UVMODE_TREE, tables::kf_uv_mode_prob.data()));
        f.modes.push_back(mb);
    }
    return f;
}

// ---- shared builders ----

std::vector<MacroblockResult> grid(std::size_t mb_w, std::size_t mb_h) {
    // Macroblocks in raster order with only their positions filled in; modes, levels and segment
    // keep their defaults.
    std::vector<MacroblockResult> mbs(mb_w * mb_h);
    for (std::size_t i = 0; i < mbs.size(); ++i) {
        mbs[i].x = i % mb_w;
        mbs[i].y = i / mb_w;
    }
    return mbs;
}

// Random modes and sparse levels over the whole magnitude range.
std::vector<MacroblockResult> random_macroblocks(std::size_t mb_w, std::size_t mb_h, std::uint32_t seed) {
    // The result depends on the seed and on the exact order of the draws. An added or moved
    // `rng()` call gives the tests that use it different macroblocks.
    std::mt19937 rng(seed);
    auto mbs = grid(mb_w, mb_h);
    const auto level = [&]() -> std::int16_t {
        // Of ten picks, six give zero, two a level of 1 to 4 and two anything up to 2047, so zero
        // runs and each of the token categories occur.
        const int pick = static_cast<int>(rng() % 10);
        if (pick < 6) return 0;
        const int mag = pick < 8 ? 1 + static_cast<int>(rng() % 4) : 1 + static_cast<int>(rng() % 2047);
        return static_cast<std::int16_t>(rng() % 2 ? -mag : mag);
    };
    for (auto& mb : mbs) {
        mb.luma_mode = static_cast<std::uint8_t>(rng() % 5);
        mb.chroma_mode = static_cast<std::uint8_t>(rng() % 4);
        mb.segment = static_cast<std::uint8_t>(rng() % 4);
        for (auto& m : mb.sub_modes) m = static_cast<std::uint8_t>(rng() % 10);
        for (auto& v : mb.y2_levels) v = level();
        for (auto& b : mb.y_levels)
            for (auto& v : b) v = level();
        for (auto& b : mb.uv_levels)
            for (auto& v : b) v = level();
        // Values that the format does not code for a mode are set to zero, as the reader returns
        // zeros for them and the comparison would fail. A 16x16 macroblock has no sub-block modes
        // and an intra4 one no second-order levels.
        if (mb.luma_mode != 4) {
            mb.sub_modes = {};
            for (auto& b : mb.y_levels) b[0] = 0;  // the DC lives in the second-order block
        } else {
            mb.y2_levels = {};
        }
    }
    return mbs;
}

vp8::encoder::SegmentParams segments(std::array<std::uint8_t, 4> quant, std::array<std::uint8_t, 4> filter,
                                     std::size_t count) {
    // All four entries are filled whatever `count` says, so tests can see whether an entry beyond
    // the count has an effect.
    vp8::encoder::SegmentParams p;
    for (std::size_t s = 0; s < 4; ++s) p.segments[s] = {quant[s], filter[s]};
    p.count = count;
    return p;
}

// The standard table with no update marked, so a first partition written from it announces
// nothing.
CoefficientProbabilities defaults() {
    CoefficientProbabilities p;
    p.probabilities = tables::default_coeff_probs;
    return p;
}

// ---- the inverse transform's short cuts ----

// Zero and DC-only blocks take a short cut; every kind equals the decoder's transform, on the
// vector rounds (blocks within their bound, kind 4 right up to it) and forced onto the 32-bit rule.
class Vp8Inverse : public ::testing::TestWithParam<bool> {
protected:
    // The switch is global to the process and not part of the fixture. Without the reset in
    // `TearDown`, tests that run later would stay on the plain path.
    void SetUp() override { codecs::webp::native::transform::force_plain_idct(GetParam()); }
    void TearDown() override { codecs::webp::native::transform::force_plain_idct(false); }
};
INSTANTIATE_TEST_SUITE_P(Paths, Vp8Inverse, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "plain" : "lanes"; });

// Kind 0 is all zero, 1 has a DC alone, 2 adds one more coefficient, 3 fills the block up to 4095
// in magnitude, and 4 stays within 2200. The shortcut taken depends on which coefficients are
// zero, so each shape needs its own rounds.
TEST_P(Vp8Inverse, EqualsTheDecodersOnEveryKindOfBlock) {
    std::mt19937 rng(12);
    for (int kind = 0; kind < 5; ++kind)
        for (int n = 0; n < 500; ++n) {
            std::array<std::uint8_t, 16> pred{};
            for (auto& p : pred) p = static_cast<std::uint8_t>(rng() % 256);
            std::array<std::int16_t, 16> in{};
            const auto coefficient = [&] { return static_cast<std::int16_t>(static_cast<int>(rng() % 8191) - 4095); };
            if (kind >= 1) in[0] = coefficient();
            if (kind >= 2) in[1 + rng() % 15] = coefficient();
            if (kind == 3)
                for (auto& v : in) v = coefficient();
            // Odd rounds use only the two extremes, +2200 and -2200, which gives the largest sums
            // that the bound allows; even rounds draw from the range between them.
            if (kind == 4)
                for (auto& v : in) v = static_cast<std::int16_t>(n % 2 ? (rng() % 2 ? 2200 : -2200) : static_cast<int>(rng() % 4401) - 2200);
            std::array<std::int32_t, 16> block{};
            std::copy(in.begin(), in.end(), block.begin());
            // The decoder's transform works in place on 32-bit values and returns a residual, so
            // the prediction is added and clamped here to match what the encoder's function
            // returns.
            codecs::webp::native::transform::idct4x4(block);
            std::array<std::uint8_t, 16> want{};
            for (std::size_t k = 0; k < 16; ++k)
                want[k] = static_cast<std::uint8_t>(std::clamp(pred[k] + block[k], 0, 255));
            ASSERT_EQ(vp8::dct::idct_add_4x4(pred, in), want) << kind << " " << n;
        }
    // Over the whole 16-bit range the products need 64 bits (RFC 6386 section 14.3, widened).
    const auto rfc = [](const std::array<std::uint8_t, 16>& pred, const std::array<std::int16_t, 16>& in) {
        // Multiplication by 1.3066 and 0.5412 in 16-bit fixed point. The first factor is above 1,
        // so the RFC keeps x apart and scales only the remainder: 20091 / 65536 = 0.3066.
        const auto k1 = [](std::int64_t x) { return x + ((x * 20091) >> 16); };
        const auto k2 = [](std::int64_t x) { return (x * 35468) >> 16; };
        std::array<std::int64_t, 16> t{};
        for (int i = 0; i < 4; ++i) {
            // Columns first and rows second. The products and shifts round down, so the two passes
            // cannot be swapped without changing results.
            const std::int64_t a = in[i] + in[8 + i], b = in[i] - in[8 + i];
            const std::int64_t c = k2(in[4 + i]) - k1(in[12 + i]), d = k1(in[4 + i]) + k2(in[12 + i]);
            t[i] = a + d, t[12 + i] = a - d, t[4 + i] = b + c, t[8 + i] = b - c;
        }
        std::array<std::uint8_t, 16> out{};
        for (int r = 0; r < 4; ++r) {
            const std::int64_t* x = &t[4 * r];
            // The 4 rounds the final shift by 3. It is added to the even part once and so reaches
            // all four outputs of the row.
            const std::int64_t a = x[0] + x[2] + 4, b = x[0] - x[2] + 4;
            const std::int64_t c = k2(x[1]) - k1(x[3]), d = k1(x[1]) + k2(x[3]);
            const std::int64_t v[4] = {(a + d) >> 3, (b + c) >> 3, (b - c) >> 3, (a - d) >> 3};
            for (int k = 0; k < 4; ++k)
                out[4 * r + k] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(pred[4 * r + k] + v[k], 0, 255));
        }
        return out;
    };
    for (int n = 0; n < 2000; ++n) {
        std::array<std::uint8_t, 16> pred{};
        std::array<std::int16_t, 16> in{};
        for (auto& p : pred) p = static_cast<std::uint8_t>(rng());
        // Round 0 sets all coefficients to -32768. The first pass then makes a sum of -65536, and
        // times 35468 that is about -2.3 * 10^9, more than 32 bits can hold.
        for (auto& v : in) v = static_cast<std::int16_t>(n == 0 ? -32768 : static_cast<int>(rng() % 65536) - 32768);
        ASSERT_EQ(vp8::dct::idct_add_4x4(pred, in), rfc(pred, in)) << n;
    }
}

// The transform of two blocks of samples in their rows equals that of the residual built first.
TEST(Vp8Dct, ForwardOfSamplesEqualsForwardOfTheirResidual) {
    // `fdct_4x4_of` takes samples and two strides and subtracts by itself; the expected value
    // comes from building the residual first and using the scalar rule.
    std::mt19937 rng(22);
    std::array<std::uint8_t, 8 * 4> source{}, prediction{};
    for (int n = 0; n < 5000; ++n) {
        const auto sample = [&] { return static_cast<std::uint8_t>(n % 3 == 0 ? (rng() % 2) * 255 : rng() % 256); };
        for (auto& v : source) v = sample();
        for (auto& v : prediction) v = sample();
        // Over four rounds the two strides go through all pairs of 4 and 8, so a mix-up of the
        // source and prediction strides shows. The arrays have room for four rows of 8.
        const std::size_t ss = n % 2 ? 8 : 4, ps = n % 4 < 2 ? 4 : 8;
        std::array<std::int16_t, 16> d{};
        for (std::size_t r = 0; r < 4; ++r)
            for (std::size_t c = 0; c < 4; ++c)
                d[4 * r + c] = static_cast<std::int16_t>(source[r * ss + c] - prediction[r * ps + c]);
        ASSERT_EQ(vp8::dct::fdct_4x4_of(source.data(), ss, prediction.data(), ps), vp8::dct::fdct_4x4_scalar(d)) << n;
    }
}

// The vector forward transform against its rule, over residuals of 8-bit samples (corners of the
// range included) and wider values, which take the rule itself.
TEST(Vp8Dct, ForwardEqualsItsRule) {
    std::mt19937 rng(21);
    for (int n = 0; n < 20000; ++n) {
        std::array<std::int16_t, 16> d{};
        // Four kinds in turn: any residual of 8-bit samples, only the extremes of 255 and -255,
        // the extremes mixed with zeros, and any 16-bit value. The last is out of reach for real
        // samples but must still give the rule's result.
        const int kind = n % 4;
        for (auto& v : d) {
            if (kind == 0) v = static_cast<std::int16_t>(static_cast<int>(rng() % 511) - 255);
            else if (kind == 1) v = static_cast<std::int16_t>(rng() % 2 ? 255 : -255);
            else if (kind == 2) v = static_cast<std::int16_t>(static_cast<int>(rng() % 3) * 255 - 255);
            else v = static_cast<std::int16_t>(rng());
        }
        ASSERT_EQ(vp8::dct::fdct_4x4(d), vp8::dct::fdct_4x4_scalar(d)) << n;
    }
}

// The vector squared error against its rule on every length the encoder measures.
TEST(Vp8Cost, SquaredErrorEqualsItsRule) {
    // Every third round has samples of 0 or 255 with `b` as the complement of `a`, so each
    // difference has the full magnitude of 255. The other rounds are random.
    std::mt19937 rng(34);
    std::array<std::uint8_t, 256> a{}, b{};
    for (int n = 0; n < 3000; ++n) {
        for (std::size_t k = 0; k < a.size(); ++k) {
            a[k] = static_cast<std::uint8_t>(n % 3 == 0 ? (rng() % 2) * 255 : rng() % 256);
            b[k] = static_cast<std::uint8_t>(n % 3 == 0 ? 255 - a[k] : rng() % 256);
        }
        for (std::size_t len : {16u, 64u, 256u})
            ASSERT_EQ(vp8::cost::squared_error(a.data(), b.data(), len),
                      vp8::cost::squared_error_scalar(a.data(), b.data(), len)) << n << " " << len;
    }
    a.fill(255);
    b.fill(0);
    // The largest possible sum, 256 * 255 * 255 = 16646400. It is stated as a number so that an
    // overflow shared by both versions could not hide.
    EXPECT_EQ(vp8::cost::squared_error(a.data(), b.data(), 256), 256u * 255 * 255);
}

// The vector weighted Hadamard sum against the checkpointed form, which keeps the rule's order.
TEST(Vp8Cost, WeightedTransformEqualsItsRule) {
    // Dereferencing the second result is fine without a token: with nothing to cancel it, the
    // checkpointed form has no reason to stop.
    std::mt19937 rng(33);
    for (int n = 0; n < 20000; ++n) {
        std::array<std::uint8_t, 16> b{};
        for (auto& v : b) v = static_cast<std::uint8_t>(n % 3 == 0 ? (rng() % 2) * 255 : rng() % 256);
        ASSERT_EQ(vp8::cost::weighted_transform(b), *vp8::cost::weighted_transform_with_control(b, nullptr)) << n;
    }
}

// Each quantiser kernel against the rule: every segment quantiser, the three matrices, both first
// positions, coefficients over the whole 16-bit range.
class Vp8QuantKernel : public ::testing::TestWithParam<vp8::quant::QuantKernel> {
protected:
    // A kernel the machine does not offer is skipped, not failed. The setter returns the kernel
    // that was active, which is kept so that `TearDown` can put it back for later tests.
    void SetUp() override {
        if (!vp8::quant::quant_kernel_available(GetParam())) GTEST_SKIP() << "kernel not available here";
        saved_ = vp8::quant::force_quant_kernel(GetParam());
    }
    void TearDown() override { vp8::quant::force_quant_kernel(saved_); }
    vp8::quant::QuantKernel saved_{};
};
INSTANTIATE_TEST_SUITE_P(Kernels, Vp8QuantKernel,
                         ::testing::Values(vp8::quant::QuantKernel::Plain, vp8::quant::QuantKernel::Sse2,
                                           vp8::quant::QuantKernel::Avx2),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

// The function reports whether any level is non-zero and rewrites both arrays, so the result, the
// coefficients and the levels are all compared with the scalar rule.
TEST_P(Vp8QuantKernel, QuantiserEqualsItsRule) {
    std::mt19937 rng(44);
    for (int quant = 0; quant < 128; ++quant) {
        const auto mx = vp8::quant::libwebp_segment_matrices(static_cast<std::uint8_t>(quant), -2, 6);
        for (const auto* m : {&mx.y1, &mx.y2, &mx.uv})
            for (int n = 0; n < 60; ++n) {
                std::array<std::int16_t, 16> coefficients{}, levels{};
                // One round in three stays within 1000 in magnitude, where many levels are small
                // or zero; the others span 16 bits, where levels must be capped.
                for (auto& v : coefficients)
                    v = static_cast<std::int16_t>(n % 3 == 0 ? static_cast<int>(rng() % 2001) - 1000
                                                             : static_cast<int>(rng() % 65536) - 32768);
                // The magnitude of -32768 does not fit in a signed 16-bit lane, which makes it the
                // hardest input for code that takes absolute values in lanes.
                if (n == 1) coefficients.fill(-32768);
                // The levels start as random values, the same for both calls. A kernel that
                // touches or skips other entries than the rule does, such as position 0 when
                // `first` is 1, then gives a different array.
                for (auto& v : levels) v = static_cast<std::int16_t>(rng());
                const int first = n % 2;
                auto c2 = coefficients;
                auto l2 = levels;
                const bool nz = vp8::quant::quantize_block(coefficients, levels, *m, first);
                ASSERT_EQ(nz, vp8::quant::quantize_block_scalar(c2, l2, *m, first)) << quant << " " << n;
                ASSERT_EQ(coefficients, c2) << quant << " " << n;
                ASSERT_EQ(levels, l2) << quant << " " << n;
            }
    }
}

// ---- token statistics ----

TEST(Vp8TokenStatistics, HalvingAndNodes) {
    // A node packs two 16-bit counts: events in the high half and one bits in the low half. When
    // the event count is about to run over, both are halved, which keeps their ratio: 65534 and 10
    // become 32767 and 5, and the zero bit just recorded adds one event.
    std::uint32_t node = (65534u << 16) | 10;
    vp8::probability::record(node, false);
    EXPECT_EQ(node, (32768u << 16) | 5);  // 32767 and 5, then the new event
    // The same with a full low half: both counts come to 32767 and then grow by one. A bit that
    // slipped from the high half into the low one during the shift would show here.
    node = (65534u << 16) | 65534;
    vp8::probability::record(node, true);
    EXPECT_EQ(node, (32768u << 16) | 32768);

    // A level of 67 or more: node 10 for methods 0..2, node 9 for 3..6.
    for (bool m3 : {false, true}) {
        Stats s{};
        Levels l{};
        l[0] = -67;
        // The arguments after the levels are the first position, the block type, the context and
        // the method group. The result is 1 for a non-empty block, the flag that becomes the
        // neighbours' context.
        EXPECT_EQ(vp8::probability::record_block(s, l, 0, 3, 2, m3), 1);
        const auto& n = s[3][0][2];
        // 65537 is 1 << 16 | 1, one event that was a one, and 65536 is one event that was a zero.
        // An untouched node stays 0, so the two halves of the loop can be told apart at nodes 9
        // and 10.
        EXPECT_EQ(n[0], 65537u);      // one 1: not the end of block
        EXPECT_EQ(n[8], 65537u);      // 35 or more
        EXPECT_EQ(n[9], m3 ? 65537u : 0u);
        EXPECT_EQ(n[10], m3 ? 0u : 65537u);
        EXPECT_EQ(s[3][1][2][0], 65536u);  // then the end of block, context 2 at band 1
    }
    Stats s{};
    // An empty block that starts at position 1 records a single event, the end of block, in the
    // row of the band of position 1.
    EXPECT_EQ(vp8::probability::record_block(s, Levels{}, 1, 0, 1, true), 0);
    EXPECT_EQ(s[0][1][1][0], 65536u);  // one 0 at node 0 of band(first)
}

// An update costs its flag and eight bits for the new value, so it is made only if the counted
// bits save more than that.
TEST(Vp8TokenStatistics, UpdateDecision) {
    Stats s{};
    // All 2000 events are ones, so the chance of a zero is 0 and the new probability is the lowest
    // there is.
    s[0][1][0][0] = (2000u << 16) | 2000;  // only 1 bits: probability 0 pays
    s[2][3][1][2] = (3u << 16) | 1;        // too few events to pay for 8 bits
    const auto p = *vp8::probability::decide(s);
    EXPECT_EQ(p.updated[0][1][0][0], 1);
    EXPECT_EQ(p.probabilities[0][1][0][0], 0);
    EXPECT_EQ(p.updated[2][3][1][2], 0);
    EXPECT_EQ(p.probabilities[2][3][1][2], tables::default_coeff_probs[2][3][1][2]);
    // The flags of all 1056 nodes are added up, which shows that no node besides the intended one
    // was changed.
    std::size_t updated = 0;
    for (const auto& a : p.updated)
        for (const auto& b : a)
            for (const auto& c : b)
                for (auto u : c) updated += u;
    EXPECT_EQ(updated, 1u);  // nodes never reached keep their defaults
    const auto none = *vp8::probability::decide(Stats{});
    EXPECT_EQ(none.probabilities, tables::default_coeff_probs);
}

// ---- token partition ----

TEST(Vp8TokenPartition, BlocksReadBackWithTheirCategories) {
    // One block to code: its levels, the first coded position, and the token numbers the reader
    // should report for its non-zero levels in order.
    struct Case {
        Levels levels;
        int first;
        std::vector<int> categories;
    };
    // The long case holds both ends of the categories: 11 and 18, 19 and 34, 35 and 66 are the
    // first and last levels of theirs, and 67 opens the final one. Token 6 stands for category
    // one, so 5 and 7 read as 6 and 7.
    const std::vector<Case> cases = {
        {{}, 0, {}},
        {{}, 1, {}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3}, 0, {1}},  // last position: no end of block
        {{5, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {6, 7}},
        {{10, 11, 18, 19, 34, 35, 66, 67, 2047, -2047, 0, 0, 0, 0, 0, 1}, 0, {7, 8, 8, 9, 9, 10, 10, 11, 11, 11, 1}},
        {{9, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, {1}},  // position 0 is not coded from first 1
    };
    for (const auto& c : cases) {
        vp8::bool_enc::PartitionWriter w(nullptr);
        std::uint64_t positions = 0;
        // Type 3 with context 1 and the default table, the same values that the reader is given
        // below. The returned flag must equal the one the reader derives by itself.
        const int nz = vp8::residual::write_block(w, c.levels, c.first, 3, 1, tables::default_coeff_probs, positions);
        // Eight known bits after the block. If the writer left out an end flag or wrote one too
        // many, the block might still read well but these bits would not.
        w.put_literal(0xA5, 8);  // a sentinel right after the block
        const Bytes out = *std::move(w).finish();
        Reader r(out);
        Levels got{};
        std::vector<int> cats;
        EXPECT_EQ(read_block(r, tables::default_coeff_probs, 3, 1, c.first, got, &cats), nz);
        Levels want = c.levels;
        // With `first` = 1 the level 9 at position 0 is neither written nor read; in a frame it
        // would belong to the second-order block.
        if (c.first == 1) want[0] = 0;
        EXPECT_EQ(got, want);
        EXPECT_EQ(cats, c.categories);
        EXPECT_EQ(r.literal(8), 0xA5u);
    }
    // An empty block is one boolean: p[0] = 255 makes it nearly free.
    tables::CoeffProbs certain = tables::default_coeff_probs;
    certain[3][0][0][0] = 255;
    vp8::bool_enc::PartitionWriter w(nullptr);
    std::uint64_t positions = 0;
    // A thousand empty blocks put one boolean each into the same writer, and `positions` goes up
    // by one for each. At even odds they would need 125 bytes.
    for (int i = 0; i < 1000; ++i) vp8::residual::write_block(w, Levels{}, 0, 3, 0, certain, positions);
    EXPECT_EQ(positions, 1000u);
    EXPECT_LE(std::move(w).finish()->size(), 4u);
}

TEST(Vp8TokenPartition, FrameReadsBackWithTheRfcContexts) {
    // Intra4 macroblocks between 16x16 ones keep the second-order contexts of the 16x16 ones.
    auto mbs = random_macroblocks(5, 4, 7);
    // Macroblocks 0 and 2 are 16x16 with second-order levels, and 1 between them is intra4 without
    // any. The context of number 2 must therefore come from number 0.
    mbs[1].luma_mode = 4;
    mbs[1].y2_levels = {};
    mbs[2].luma_mode = 0;
    mbs[2].y2_levels[0] = 3;
    mbs[0].luma_mode = 1;
    mbs[0].y2_levels[3] = -1;
    // After the mode change these two may still hold luma DC levels from their random draw. They
    // would not be coded, so they are cleared to make the comparison hold.
    for (auto& b : mbs[2].y_levels) b[0] = 0;
    for (auto& b : mbs[0].y_levels) b[0] = 0;
    // The arguments are the number of macroblocks to count, the width in macroblocks, and whether
    // the method is above 2. Writer and reader must then use the very same table.
    const auto probs = *vp8::probability::adapt_coefficients(mbs, mbs.size(), 5, true);
    const Bytes partition = *vp8::residual::encode_coefficients(mbs, 5, probs.probabilities);
    const auto back = read_tokens(partition, mbs, 5, probs.probabilities);
    for (std::size_t i = 0; i < mbs.size(); ++i) {
        EXPECT_EQ(back[i].y2_levels, mbs[i].y2_levels) << i;
        EXPECT_EQ(back[i].y_levels, mbs[i].y_levels) << i;
        EXPECT_EQ(back[i].uv_levels, mbs[i].uv_levels) << i;
    }
    // The checkpointed writer codes the same bytes.
    codecs::error::WorkToken token;
    // The token is still uncancelled here, and the cancel flag is raised only after the bytes have
    // been compared.
    EXPECT_EQ(*vp8::residual::encode_coefficients(mbs, 5, probs.probabilities, &token), partition);
    *token.cancel = true;
    EXPECT_EQ(vp8::residual::encode_coefficients(mbs, 5, probs.probabilities, &token).error().kind,
              CodecErrorKind::Cancelled);
}

// ---- first partition ----

TEST(Vp8FirstPartition, HeaderFieldsAndModes) {
    // The header must follow the declared segment count, while the map probabilities follow the
    // segments that macroblocks really use.
    struct Case {
        const char* name;
        std::size_t count;
        std::array<std::uint8_t, 4> segment_of;  // segment of macroblocks 0..3 (the rest: 0)
        std::array<int, 3> probs;                // announced map probabilities (255: flag 0)
    };
    // With four segments declared but only 0 in use, nothing needs a probability and all stay at
    // 255. With one macroblock each in 0 and 1, the split between them is (255 * 1 + 1) / 2 = 128.
    for (const Case& c : {Case{"one segment", 1, {0, 0, 0, 0}, {255, 255, 255}},
                          Case{"four, all in 0", 4, {0, 0, 0, 0}, {255, 255, 255}},
                          Case{"two, one each", 2, {0, 1, 1, 1}, {255, 128, 255}}}) {
        auto mbs = random_macroblocks(4, 3, 11);
        for (std::size_t i = 0; i < mbs.size(); ++i) mbs[i].segment = 0;
        if (c.count == 2) {
            // Two macroblocks side by side make the counts come out as one each, so the width
            // drops to 2 as well.
            mbs.resize(2);
            mbs[1].segment = 1;
        }
        const std::size_t mb_w = c.count == 2 ? 2 : 4;
        // An intra4 macroblock below a TrueMotion one.
        if (mbs.size() > 4) {
            // Macroblock 4 is the first of the second row and lies right below number 0 at a width
            // of 4. Its top contexts come from a 16x16 mode, and the sixteen listed modes use each
            // of the ten numbers at least once.
            mbs[0].luma_mode = 1;
            mbs[4].luma_mode = 4;
            mbs[4].sub_modes = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 4, 5, 6, 1, 2};
        }
        const auto params = segments({30, 40, 50, 60}, {5, 17, 9, 3}, c.count);
        // The final `false` turns off the adjustment of the filter strengths, so the level in the
        // header is the plain maximum of the given ones.
        const Bytes out = *vp8::partition::encode_first_partition(mbs, mb_w, params, defaults(), false);
        const auto f = read_first_partition(out, mbs.size(), mb_w);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.color_space, 0);
        EXPECT_EQ(f.clamping, 0);
        EXPECT_EQ(f.segmentation, c.count > 1 ? 1 : 0);
        if (c.count > 1) {
            EXPECT_EQ(f.quant, (std::array<std::int32_t, 4>{30, 40, 50, 60}));
            EXPECT_EQ(f.filter, (std::array<std::int32_t, 4>{5, 17, 9, 3}));
            EXPECT_EQ(f.segment_prob, c.probs);
        }
        EXPECT_EQ(f.filter_type, 0);
        // 17 belongs to segment 1 and is used even in the case that declares a single segment. The
        // base quantiser below is that of segment 0.
        EXPECT_EQ(f.level, 17);  // the largest of all four, without the adjustment
        EXPECT_EQ(f.sharpness, 0);
        EXPECT_EQ(f.lf_adj, 0);
        EXPECT_EQ(f.partitions, 0);
        EXPECT_EQ(f.y_ac_qi, 30);
        EXPECT_EQ(f.delta_flags, 0);
        // Chroma DC carries an offset of -2, the same that the matrix tests pass in. It has to be
        // in the header, or a decoder would rebuild chroma with other steps.
        EXPECT_EQ(f.uv_dc, -2);
        EXPECT_EQ(f.uv_ac, 0);
        EXPECT_EQ(f.refresh, 0);
        EXPECT_EQ(f.updated, tables::CoeffProbs{});  // 1056 zero flags
        EXPECT_EQ(f.no_skip, 0);
        for (std::size_t i = 0; i < mbs.size(); ++i) {
            EXPECT_EQ(f.modes[i].luma_mode, mbs[i].luma_mode) << i;
            EXPECT_EQ(f.modes[i].sub_modes, mbs[i].sub_modes) << i;
            EXPECT_EQ(f.modes[i].chroma_mode, mbs[i].chroma_mode) << i;
            // Without segmentation no segment number is coded, so there is nothing to compare.
            if (c.count > 1) {
                EXPECT_EQ(f.modes[i].segment, mbs[i].segment) << i;
            }
        }
    }
    // Announced updates are read back as written.
    auto mbs = random_macroblocks(3, 2, 5);
    const auto probs = *vp8::probability::adapt_coefficients(mbs, mbs.size(), 3, false);
    const Bytes out = *vp8::partition::encode_first_partition(mbs, 3, segments({9, 9, 9, 9}, {}, 1), probs, true);
    const auto f = read_first_partition(out, mbs.size(), 3);
    // Both the flags and the values must match: a flag without its value, or a value for an
    // unflagged node, would put the reader's table apart from the one used for the tokens.
    EXPECT_EQ(f.updated, probs.updated);
    EXPECT_EQ(f.probs, probs.probabilities);
    codecs::error::WorkToken token;
    EXPECT_EQ(*vp8::partition::encode_first_partition(mbs, 3, segments({9, 9, 9, 9}, {}, 1), probs, true, &token),
              out);
}

// The strength is raised for macroblocks whose only non-zero block is the second-order one and
// whose distortion is above 20 times the luma DC step. Such blocks look flat and show their edges.
TEST(Vp8FirstPartition, FilterAdjustmentAndSegmentProbabilities) {
    auto mbs = grid(2, 1);
    const auto params = segments({40, 40, 40, 40}, {2, 2, 2, 2}, 1);
    const auto m = vp8::quant::libwebp_segment_matrices(40, params.dq_uv_dc, params.dq_uv_ac);
    // Bit 24 marks the second-order block, and the low bits mark luma blocks.
    mbs[0].nz = 1u << 24;  // second order only
    mbs[0].distortion = 20u * m.y1.q[0] + 1;
    // Levels 1, 2 and 4 count towards the edge size, and the largest magnitude among them is 6.
    // The 50 at position 0 and the 90 at position 3 are there to show that they do not count.
    mbs[0].y2_levels = {50, 3, -6, 90, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    mbs[1] = mbs[0];
    mbs[1].x = 1;
    // This macroblock has an even larger level at position 1, so a missed check of the luma bits
    // would show as a higher strength.
    mbs[1].nz |= 1;  // a luma AC block: no effect
    mbs[1].y2_levels[1] = 100;
    const auto s = *vp8::partition::adjusted_filter_strengths(mbs, params);
    // At quantiser 40 the second-order AC step is 68, so the raised strength is 6 * 68 >> 3 = 51,
    // below the format's limit of 63.
    const std::uint8_t want = static_cast<std::uint8_t>(std::min(63, (6 * m.y2.q[1]) >> 3));
    EXPECT_EQ(s[0], std::max<std::uint8_t>(2, want));
    EXPECT_EQ(s[1], 2);
    // Exactly at the threshold nothing happens: the comparison is strict, and the strength stays
    // at the 2 it was given.
    mbs[0].distortion = 20u * m.y1.q[0];  // not above the threshold
    EXPECT_EQ((*vp8::partition::adjusted_filter_strengths(mbs, params))[0], 2);

    auto four = grid(4, 1);
    // The segments are 0, 1, 2 and 2. Two of four lie in the lower pair, which gives (255 * 2 + 2)
    // / 4 = 128; the lower pair is split evenly, also 128; and the upper pair is all segment 2,
    // which leaves 255.
    for (std::size_t i = 0; i < 4; ++i) four[i].segment = static_cast<std::uint8_t>(i == 3 ? 2 : i);
    EXPECT_EQ(*vp8::partition::segment_probabilities(four),
              (std::array<std::uint8_t, 3>{(255 * 2 + 2) / 4, 128, 255}));
    // With no macroblocks all the counts are zero, and the result must be 255 and not a division
    // by zero.
    EXPECT_EQ(*vp8::partition::segment_probabilities(grid(0, 0)), (std::array<std::uint8_t, 3>{255, 255, 255}));
}

// ---- drivers ----

Bytes smooth_rgb(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    // Slanted ramps with a little noise, 0 to 23, that wrap at 256 and so have a few hard edges.
    // The frozen hashes at the end depend on this formula and on the order of the draws, which go
    // by row, column and channel.
    std::mt19937 rng(seed);
    Bytes px(3 * std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint32_t c = 0; c < 3; ++c)
                px[3 * (std::size_t{y} * w + x) + c] =
                    static_cast<std::uint8_t>((x * (3 + c) + y * (5 - c) + (seed * 17) + rng() % 24) & 0xFF);
    return px;
}

Bytes graphic_rgb(std::uint32_t w, std::uint32_t h) {
    Bytes px(3 * std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Stripes of flat colour crossed by two black diagonals. The second line is written as
            // x + 1 == h - y because h - 1 - x in unsigned numbers would wrap for columns beyond
            // the height.
            const bool stripe = (x / 5 + y / 7) % 3 == 0, line = x == y || x + 1 == h - y;
            const std::uint8_t r = line ? 0 : stripe ? 250 : 30, g = line ? 0 : stripe ? 40 : 200,
                               b = line ? 0 : 120;
            px[3 * (std::size_t{y} * w + x)] = r;
            px[3 * (std::size_t{y} * w + x) + 1] = g;
            px[3 * (std::size_t{y} * w + x) + 2] = b;
        }
    return px;
}

std::uint32_t le32_at(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

TEST(Vp8Drivers, ChunkSizesPadOddFrames) {
    bool odd = false, even = false;
    // The length of a coded frame cannot be chosen, so seeds are tried until one odd and one even
    // length have been seen. The last check fails if 40 seeds were not enough.
    for (std::uint32_t seed = 0; seed < 40 && !(odd && even); ++seed) {
        const Bytes file = *vp8::encoder::encode_vp8_lossy(smooth_rgb(9, 7, seed), 9, 7, {});
        const std::uint32_t chunk = le32_at(file, 16);
        EXPECT_EQ(chunk % 2, 0u);
        EXPECT_EQ(le32_at(file, 4), file.size() - 8);
        EXPECT_EQ(file.size(), 20 + chunk);
        // The frame's own length n: the header's first partition plus what the token reader needs
        // is not recoverable, so tell odd from even by the pad byte the writer adds.
        vp8::frame::YuvPlanes planes = *vp8::frame::rgb_to_yuv_planes(smooth_rgb(9, 7, seed), 9, 7);
        // This entry returns the bare frame without a container, which shows its true length. The
        // file must hold exactly these bytes from offset 20.
        const Bytes frame = *vp8::encoder::encode_vp8_planes(std::move(planes), 9, 7, {});
        ASSERT_EQ(Bytes(file.begin() + 20, file.begin() + 20 + static_cast<std::ptrdiff_t>(frame.size())), frame);
        if (frame.size() % 2) {
            odd = true;
            EXPECT_EQ(chunk, frame.size() + 1);
            // The file has 20 + n + 1 bytes for an odd n, and the RIFF size leaves out the first
            // 8: n + 13.
            EXPECT_EQ(le32_at(file, 4), frame.size() + 13);
            EXPECT_EQ(file.back(), 0);
        } else {
            even = true;
            EXPECT_EQ(chunk, frame.size());
        }
    }
    EXPECT_TRUE(odd && even);
}

TEST(Vp8Drivers, Padding) {
    Bytes row(100);
    for (std::size_t i = 0; i < 100; ++i) row[i] = static_cast<std::uint8_t>(i);
    std::uint64_t counter = 0;
    // One row of 100 samples grows to 112 x 16: columns past 99 repeat the last sample, and rows
    // past the first repeat the whole padded row.
    const Bytes y = *vp8::encoder::pad_plane_with_token(row, 100, 1, 112, 16, nullptr, counter);
    ASSERT_EQ(y.size(), 112u * 16);
    for (std::size_t r = 0; r < 16; ++r)
        for (std::size_t x = 0; x < 112; ++x) ASSERT_EQ(y[r * 112 + x], std::min<std::size_t>(x, 99));
    codecs::error::WorkToken token;
    const Bytes u = *vp8::encoder::pad_plane_with_token(Bytes(row.begin(), row.begin() + 50), 50, 1, 56, 8, &token,
                                                        counter);
    // The counter has advanced by the 448 samples of this call alone, so the earlier call without
    // a token did not count.
    EXPECT_EQ(counter, 56u * 8);
    for (std::size_t r = 0; r < 8; ++r) EXPECT_EQ(u[r * 56 + 55], 49);
    // Already whole macroblocks: the same buffer comes back.
    Bytes whole(32 * 16, 7);
    const auto* data = whole.data();
    // The pointer was taken before the move. When no padding is needed the buffer passes through
    // unchanged, which saves a copy of the plane.
    EXPECT_EQ(vp8::encoder::pad_plane_with_token(std::move(whole), 32, 16, 32, 16, nullptr, counter)->data(), data);

    // The header keeps the unpadded size.
    const Bytes file = *vp8::encoder::encode_vp8_lossy(smooth_rgb(100, 1, 3), 100, 1, {});
    // The size fields lie 6 bytes into the frame, which starts at 20. A decoder crops to them, so
    // the padded 112 x 16 must not get in here.
    EXPECT_EQ(Bytes(file.begin() + 26, file.begin() + 30), (Bytes{100, 0, 1, 0}));
}

// At quality 100 every segment has quantiser 0 and filter level 0: the four collapse to one, so
// no segment map is written.
TEST(Vp8Drivers, EqualSegmentsCollapse) {
    const Bytes px = smooth_rgb(48, 32, 4);
    for (std::uint8_t method : {0, 4, 6}) {
        const Bytes file = *vp8::encoder::encode_vp8_lossy(px, 48, 32, {nullptr, 100, method});
        // The first partition's length is in the upper 19 bits of the 3-byte tag. The partition
        // itself starts at 30, after 20 bytes of container and 10 of frame header.
        const std::uint32_t tag = file[20] | file[21] << 8 | file[22] << 16;
        const Bytes first(file.begin() + 30, file.begin() + 30 + (tag >> 5));
        // 48 x 32 is 3 x 2 macroblocks, the two numbers the reader needs to walk the modes.
        const auto f = read_first_partition(first, 6, 3);
        EXPECT_EQ(f.segmentation, 0);
        EXPECT_EQ(f.y_ac_qi, 0);
        EXPECT_EQ(f.level, 0);
        EXPECT_EQ(f.no_skip, 0);
    }
}

TEST(Vp8Drivers, TransparentFileLayout) {
    // A raw (uncompressed) alpha payload of odd length: one header byte and two alpha bytes.
    const Bytes rgba = {10, 20, 30, 0, 200, 100, 50, 255};
    const Bytes alph = {0, 0, 255};
    const Bytes file = *vp8::encoder::encode_vp8_lossy_rgba(rgba, 1, 2, alph, {});
    // The canvas is 1 x 2, stored less one as 0 and 1. The flag byte 0x10 announces alpha, and the
    // three bytes after it are reserved zeros.
    EXPECT_EQ(Bytes(file.begin() + 12, file.begin() + 30),
              (Bytes{'V', 'P', '8', 'X', 10, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
    // ALPH declares 3 bytes, and a zero pad follows them, which puts "VP8 " at the even offset 42.
    EXPECT_EQ(Bytes(file.begin() + 30, file.begin() + 42), (Bytes{'A', 'L', 'P', 'H', 3, 0, 0, 0, 0, 0, 255, 0}));
    EXPECT_EQ(Bytes(file.begin() + 42, file.begin() + 46), (Bytes{'V', 'P', '8', ' '}));
    EXPECT_EQ(le32_at(file, 4), file.size() - 8);
    const Bytes one = *vp8::encoder::encode_vp8_lossy_rgba(Bytes{1, 2, 3, 4}, 1, 1, Bytes{0, 4}, {});
    EXPECT_EQ(Bytes(one.begin() + 24, one.begin() + 30), (Bytes{0, 0, 0, 0, 0, 0}));  // canvas 1 x 1
    // The file is decoded too, to show that the alpha bytes reach the right pixels: 0 for the
    // first row and 255 for the second.
    const auto back = codecs::webp::decode::decode(file, nullptr);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->image.mode, ImageMode::Rgba8);
    EXPECT_EQ(back->image.pixel_bytes()[3], 0);
    EXPECT_EQ(back->image.pixel_bytes()[7], 255);
}

TEST(Vp8Drivers, RefusedInputs) {
    const Bytes px = smooth_rgb(4, 4, 1);
    struct Case {
        std::uint32_t w, h;
        std::size_t bytes;
        CodecErrorKind kind;
    };
    // 4 x 4 RGB needs 48 bytes, and 47 is an internal error since the caller broke a contract. The
    // two 16384 cases have the wrong length as well and still report their dimensions, so that
    // check comes first.
    for (const Case& c : {Case{4, 4, 47, CodecErrorKind::Internal}, Case{16384, 1, 3, CodecErrorKind::Dimensions},
                          Case{1, 16384, 3, CodecErrorKind::Dimensions}, Case{0, 4, 48, CodecErrorKind::Dimensions}}) {
        const auto r = vp8::encoder::encode_vp8_lossy(std::span(px).first(c.bytes), c.w, c.h, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        if (c.kind == CodecErrorKind::Dimensions) {
            EXPECT_EQ(r.error().message, "WebP lossy dimensions are invalid");
        }
        const auto a = vp8::encoder::encode_vp8_lossy_rgba(std::span(px).first(c.bytes * 4 / 3), c.w, c.h, {}, {});
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().kind, c.kind);
    }
    // The same pixels at full length must pass, or the refusals above would prove little.
    EXPECT_TRUE(vp8::encoder::encode_vp8_lossy(std::span(px), 4, 4, {}));
}

// The drivers run the stages in their order: every method, built here stage by stage.
TEST(Vp8Drivers, FrameIsItsStagesInOrder) {
    const std::uint32_t w = 200, h = 60;  // 13 x 4 = 52 macroblocks: method 0 adapts from 50
    const Bytes px = smooth_rgb(w, h, 9);
    for (std::uint8_t method = 0; method <= 6; ++method) {
        SCOPED_TRACE(int{method});
        vp8::frame::YuvPlanes planes = *vp8::frame::rgb_to_yuv_planes(px, w, h);
        // The planes are passed as a copy, since they are needed again for the stage-by-stage
        // build below.
        const Bytes frame = *vp8::encoder::encode_vp8_planes(planes, w, h, {nullptr, 75, method});

        const auto g = vp8::encoder::PlaneGeometry::of(w, h);
        std::uint64_t counter = 0;
        // The drivers take planes at their true size and pad them to whole macroblocks before
        // anything else. Chroma is padded to half the luma size.
        planes.y = *vp8::encoder::pad_plane_with_token(planes.y, w, h, g.padded_width, g.padded_height, nullptr, counter);
        planes.u = *vp8::encoder::pad_plane_with_token(planes.u, g.uv_width, g.uv_height, g.padded_width / 2,
                                                       g.padded_height / 2, nullptr, counter);
        planes.v = *vp8::encoder::pad_plane_with_token(planes.v, g.uv_width, g.uv_height, g.padded_width / 2,
                                                       g.padded_height / 2, nullptr, counter);
        const auto analysis = *vp8::analysis::analyze(planes, g.padded_width, g.padded_height, 75, method);
        auto params = vp8::analysis::segment_params(analysis, 75.0);
        // Segments with equal settings are merged: `params` shrinks in place, and the returned
        // table maps each old number to its new one.
        const auto remap = vp8::analysis::simplify_segments(params);
        vp8::frame::ModeDecisionOptions mo;
        mo.quality = 75;
        mo.method = method;
        mo.second_pass = method == 6;  // the first pass of method 6 leaves nothing in the file
        // The mode decision still works with the segment numbers of the analysis. Only its results
        // are renumbered, and that must happen before the first partition writes the map.
        auto mbs = *vp8::frame::select_frame(planes, g.padded_width, g.padded_height, analysis, mo);
        for (auto& mb : mbs) mb.segment = remap[mb.segment];
        // The token table comes from the finished levels, and both later stages depend on it: the
        // first partition announces it and the token partition is coded with it.
        const auto probs = *vp8::probability::adapt_coefficients(mbs, method == 0 ? 50 : mbs.size(), g.mb_w,
                                                                   method > 2);
        const Bytes first = *vp8::partition::encode_first_partition(mbs, g.mb_w, params, probs, method > 2);
        const Bytes tokens = *vp8::residual::encode_coefficients(mbs, g.mb_w, probs.probabilities);
        // The header holds the length of the first partition, so it can be built only after that
        // partition, although it comes first in the frame.
        Bytes want = *vp8::encoder::build_frame_header(w, h, static_cast<std::uint32_t>(first.size()));
        want.insert(want.end(), first.begin(), first.end());
        want.insert(want.end(), tokens.begin(), tokens.end());
        EXPECT_EQ(frame, want);
        if (method == 0) {
            // A check on the test itself: the two macroblocks beyond the first 50 do change the
            // table, so a driver that counted all 52 would be caught.
            const auto all = *vp8::probability::adapt_coefficients(mbs, mbs.size(), g.mb_w, false);
            EXPECT_NE(all.probabilities, probs.probabilities);
        }
    }
}

TEST(Vp8Drivers, CheckpointedEncodeWritesTheSameFileAndStops) {
    const Bytes px = smooth_rgb(40, 24, 2);
    for (std::uint8_t method : {0, 4, 6}) {
        codecs::error::WorkToken token;
        // The unnamed values are the token, the quality and the method; the copy differs from it
        // in the token alone.
        const vp8::encoder::Vp8FrameOptions plain{nullptr, 60, method};
        vp8::encoder::Vp8FrameOptions checked = plain;
        checked.token = &token;
        EXPECT_EQ(*vp8::encoder::encode_vp8_lossy(px, 40, 24, checked), *vp8::encoder::encode_vp8_lossy(px, 40, 24, plain));
        const std::uint64_t used = *token.progress;
        EXPECT_GT(used, 100u);
        // A budget one short of the work ends the encode with the budget error and no file.
        const auto limited = *work_budget_token(used - 1, types::error::ResourceLimit::EncodeWorkUnits);
        checked.token = &limited;
        const auto r = vp8::encoder::encode_vp8_lossy(px, 40, 24, checked);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CodecErrorKind::WorkBudgetExceeded);
    }
}

// ---- entry ----

DecodedImage image(ImageMode mode, std::uint32_t w, std::uint32_t h, Bytes px) {
    // No palette is set, and the pixel count is not checked against the size. Some tests use that
    // to pass images without any pixels.
    DecodedImage im;
    im.mode = mode;
    im.width = w;
    im.height = h;
    im.pixels = std::move(px);
    return im;
}

capabilities::WebPEncodeOptions options(std::optional<std::uint8_t> quality, std::optional<std::uint8_t> method,
                                        std::optional<bool> lossless = std::nullopt) {
    // Values that are left out stay absent, so the encoder's own defaults apply.
    capabilities::WebPEncodeOptions o;
    o.quality = quality;
    o.method = method;
    o.lossless = lossless;
    return o;
}

TEST(WebPEncodeEntry, Options) {
    const DecodedImage rgb = image(ImageMode::Rgb8, 8, 8, smooth_rgb(8, 8, 4));
    struct Case {
        std::optional<std::uint8_t> quality, method;
        std::optional<bool> lossless;
        const char* error;
    };
    // The first case has both values out of range and gets the quality message, which fixes the
    // order of the checks. 100 with 6 and 0 with 0 are the accepted ends.
    for (const Case& c : {Case{101, 7, {}, "WebP quality must be between 0 and 100"},
                          Case{{}, 7, {}, "WebP method must be between 0 and 6"},
                          Case{255, {}, {}, "WebP quality must be between 0 and 100"},
                          Case{{}, {}, true, nullptr},
                          Case{100, 6, {}, nullptr}, Case{0, 0, false, nullptr}}) {
        const auto r = enc::encode_with_token(rgb, options(c.quality, c.method, c.lossless), nullptr);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        } else {
            EXPECT_TRUE(r) << r.error().message;
        }
    }
    // Absent values act as 80 and 4; lossless false as absent.
    const Bytes defaults_file = *enc::encode_with_token(rgb, {}, nullptr);
    EXPECT_EQ(*enc::encode_with_token(rgb, options(80, 4, false), nullptr), defaults_file);
    // For an RGB image without metadata the entry adds nothing of its own: its file is what the
    // driver writes at quality 80 and method 4.
    EXPECT_EQ(defaults_file, *vp8::encoder::encode_vp8_lossy(rgb.pixels, 8, 8, {nullptr, 80, 4}));

    // La16 is refused before its pixels are read (there are none here).
    const auto la16 = enc::encode_with_token(image(ImageMode::La16, 4, 4, {}), {}, nullptr);
    ASSERT_FALSE(la16);
    EXPECT_EQ(la16.error().kind, CodecErrorKind::Unsupported);
    EXPECT_EQ(la16.error().message, "WebP encoder does not support this image mode");
    // Lossy dimensions are checked before any conversion (no pixels here either).
    EXPECT_EQ(enc::encode_with_token(image(ImageMode::L8, 16384, 1, {}), {}, nullptr).error().message,
              "WebP lossy dimensions are invalid");
    // Transparency goes into an ALPH chunk beside the lossy frame; lossless options write VP8L.
    Bytes rgba(4 * 4, 255);
    // One alpha value a single step below 255 is enough to make the image count as transparent.
    rgba[7] = 254;
    const auto alpha = enc::encode_with_token(image(ImageMode::Rgba8, 2, 2, rgba), {}, nullptr);
    ASSERT_TRUE(alpha) << alpha.error().message;
    EXPECT_EQ(Bytes(alpha->begin() + 12, alpha->begin() + 16), (Bytes{'V', 'P', '8', 'X'}));
    EXPECT_EQ(Bytes(alpha->begin() + 30, alpha->begin() + 34), (Bytes{'A', 'L', 'P', 'H'}));
    const auto vp8l = enc::encode_with_token(image(ImageMode::Rgba8, 2, 2, rgba), options({}, {}, true), nullptr);
    ASSERT_TRUE(vp8l) << vp8l.error().message;
    // The lossless file is in the simple form, with its image chunk right at offset 12 although it
    // has alpha, as VP8L carries that inside its stream.
    EXPECT_EQ(Bytes(vp8l->begin() + 12, vp8l->begin() + 16), (Bytes{'V', 'P', '8', 'L'}));

    // Metadata chunks around the image.
    auto meta = options({}, {});
    meta.xmp = Bytes{'<', 'x', '>'};
    const Bytes with_xmp = *enc::encode_with_token(rgb, meta, nullptr);
    EXPECT_EQ(Bytes(with_xmp.begin() + 12, with_xmp.begin() + 17), (Bytes{'V', 'P', '8', 'X', 10}));
    EXPECT_EQ(with_xmp[20], enc::VP8X_XMP);

    // A token changes nothing in the file; a cancelled one ends the call with no file.
    const DecodedImage cmyk = image(ImageMode::Cmyk8, 40, 30, Bytes(4 * 40 * 30, 77));
    codecs::error::WorkToken token;
    // CMYK has to be converted, so the token passes through pixel preparation as well as the
    // encoder and the metadata stage.
    EXPECT_EQ(*enc::encode_with_token(cmyk, meta, &token), *enc::encode_with_token(cmyk, meta, nullptr));
    *token.cancel = true;
    EXPECT_EQ(enc::encode_with_token(cmyk, meta, &token).error().kind, CodecErrorKind::Cancelled);
}

TEST(WebPEncodeEntry, PixelPreparation) {
    // A source image, the layout expected of its prepared pixels (0 for RGB, 1 for RGBA) and the
    // exact bytes.
    struct Case {
        const char* name;
        DecodedImage image;
        std::uint8_t layout;
        Bytes want;
    };
    types::ImagePalette pal;
    pal.rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The alpha table may be shorter than the palette. Entries beyond its end are opaque, so this
    // one makes no pixel transparent.
    pal.alpha = {255};
    DecodedImage p8 = image(ImageMode::P8, 3, 1, {0, 1, 2});
    p8.palette = pal;
    DecodedImage p8_alpha = p8;
    p8_alpha.palette->alpha = {255, 0};
    DecodedImage p8_none = image(ImageMode::P8, 1, 1, {0});
    // In the L1 case a row of 9 pixels takes two bytes, highest bit first, and seven bits of the
    // second are unused: 0xFF there sets only pixel 8. L16 is little-endian and is clamped, not
    // scaled, so 256 and 255 both give 255 and 128 stays. CMYK with K = 128 gives 255 - 128 = 127.
    const std::vector<Case> cases = {
        {"L1 width 9", image(ImageMode::L1, 9, 2, {0xA0, 0xFF, 0x00, 0x80}), 0,
         {255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0,   0,   0,   0,   0,   255, 255, 255,
          0,   0,   0,   0, 0, 0, 0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255}},
        {"L8", image(ImageMode::L8, 2, 1, {7, 200}), 0, {7, 7, 7, 200, 200, 200}},
        {"L16", image(ImageMode::L16, 3, 1, {0x00, 0x01, 0xFF, 0x00, 0x80, 0x00}), 0,
         {255, 255, 255, 255, 255, 255, 128, 128, 128}},
        {"La8 opaque", image(ImageMode::La8, 1, 1, {9, 255}), 0, {9, 9, 9}},
        {"La8 254", image(ImageMode::La8, 2, 1, {9, 255, 8, 254}), 1, {9, 9, 9, 255, 8, 8, 8, 254}},
        {"CMYK", image(ImageMode::Cmyk8, 3, 1, {0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 128}), 0,
         {255, 255, 255, 0, 255, 255, 127, 127, 127}},
        {"P8 short alpha table", p8, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"P8 transparent entry", p8_alpha, 1, {1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 255}},
        {"P8 without palette", p8_none, 0, {0, 0, 0}},
        {"Rgba8 opaque stays RGBA", image(ImageMode::Rgba8, 1, 1, {1, 2, 3, 255}), 1, {1, 2, 3, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = enc::prepare_pixels(c.image, nullptr);
        ASSERT_TRUE(p) << p.error().message;
        EXPECT_EQ(p->layout, c.layout);
        EXPECT_EQ(Bytes(p->bytes().begin(), p->bytes().end()), c.want);
    }
    // Borrowed, not copied.
    const DecodedImage rgb = image(ImageMode::Rgb8, 1, 1, {1, 2, 3});
    // RGB needs no conversion, so the result points into the image's own buffer and is valid only
    // as long as the image is.
    EXPECT_EQ(enc::prepare_pixels(rgb, nullptr)->bytes().data(), rgb.pixels.data());
    // These images have no pixels at all, so the refusal has to come from the mode alone.
    for (ImageMode m : {ImageMode::La16, ImageMode::Rgb16, ImageMode::Rgba16, ImageMode::Rgb32F, ImageMode::Rgba32F,
                        ImageMode::F32, ImageMode::I32})
        EXPECT_EQ(enc::prepare_pixels(image(m, 1, 1, {}), nullptr).error().kind, CodecErrorKind::Unsupported);

    // An opaque Rgba8 image: one "VP8 " chunk, the same file as its RGB pixels.
    const Bytes opaque = *enc::encode_with_token(image(ImageMode::Rgba8, 1, 1, {1, 2, 3, 255}), {}, nullptr);
    EXPECT_EQ(Bytes(opaque.begin() + 12, opaque.begin() + 16), (Bytes{'V', 'P', '8', ' '}));
    // Prepared pixels keep the RGBA layout even when opaque, so it is the alpha scan that later
    // sends such an image down the path without an ALPH chunk.
    EXPECT_EQ(opaque, *enc::encode_with_token(rgb, {}, nullptr));
}

// ---- whole files against dwebp ----

bool have_dwebp() { return std::system("command -v dwebp >/dev/null 2>&1") == 0; }

// A file that cannot be opened comes back as empty bytes, which then fail the comparison in the
// calling test.
Bytes read_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    Bytes out;
    std::uint8_t buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

// A fatal assertion leaves only the function it is in, which must return void for it to compile.
// The caller carries on after a failed open.
void write_file(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// The VP8X alpha flag a metadata chunk brings must agree with the image chunks: the lossless
// stream's alpha hint (set for every RGBA layout, opaque or not) or the ALPH chunk. webpinfo
// rejects a hint the flag denies; readers would open the file with and without metadata in two
// different modes.
TEST(WebPEncodeEntry, AlphaFlagAgreesWithTheImageChunks) {
    const bool have_webpinfo = std::system("command -v webpinfo >/dev/null 2>&1") == 0;
    Bytes opaque(4 * 6 * 5, 255), transparent;
    // Red varies from pixel to pixel so that the decoded images have something to compare; the
    // alpha bytes keep their 255.
    for (std::size_t i = 0; i < opaque.size(); i += 4) opaque[i] = static_cast<std::uint8_t>(i * 3);
    transparent = opaque;
    transparent[7] = 254;
    struct Case {
        const char* id;
        ImageMode mode;
        const Bytes* pixels;
        bool lossless, alpha;  // `alpha`: the flag the file must carry
    };
    const Bytes rgb = smooth_rgb(6, 5, 3);
    // The two opaque RGBA rows are the point of the table. Lossless sets the flag because the
    // stream's hint goes by layout, while lossy leaves it clear because no ALPH chunk is written.
    for (const Case& c : {Case{"rgb lossless", ImageMode::Rgb8, &rgb, true, false},
                          Case{"opaque rgba lossless", ImageMode::Rgba8, &opaque, true, true},
                          Case{"transparent rgba lossless", ImageMode::Rgba8, &transparent, true, true},
                          Case{"rgb lossy", ImageMode::Rgb8, &rgb, false, false},
                          Case{"opaque rgba lossy", ImageMode::Rgba8, &opaque, false, false},
                          Case{"transparent rgba lossy", ImageMode::Rgba8, &transparent, false, true}}) {
        SCOPED_TRACE(c.id);
        auto o = options({}, {}, c.lossless);
        const DecodedImage im = image(c.mode, 6, 5, *c.pixels);
        // The file without metadata is the reference: its image chunk shows what the flag in the
        // other file has to agree with.
        const Bytes bare = *enc::encode_with_token(im, o, nullptr);
        o.icc_profile = Bytes{1, 2, 3};
        const Bytes file = *enc::encode_with_token(im, o, nullptr);
        ASSERT_EQ(Bytes(file.begin() + 12, file.begin() + 16), (Bytes{'V', 'P', '8', 'X'}));
        EXPECT_EQ((file[20] & enc::VP8X_ALPHA) != 0, c.alpha);
        if (c.lossless) {
            // The hint bit of the stream in the simple file; the metadata stage moves it unchanged.
            EXPECT_EQ((bare[24] & 0x10) != 0, c.alpha);
            // Everything after the RIFF header of the simple file must turn up as one piece in the
            // file with metadata.
            EXPECT_TRUE(std::search(file.begin(), file.end(), bare.begin() + 12, bare.end()) != file.end());
        }
        // The same mode and pixels with and without metadata.
        const auto a = codecs::webp::decode::decode(bare, nullptr), b = codecs::webp::decode::decode(file, nullptr);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->image.mode, b->image.mode);
        EXPECT_TRUE(std::ranges::equal(a->image.pixel_bytes(), b->image.pixel_bytes()));
        if (!have_webpinfo) continue;
        const std::string path = ::testing::TempDir() + "vp8x_alpha.webp";
        write_file(path, file);
        FILE* pipe = popen(("webpinfo " + path + " 2>&1").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string report;
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe)) report += buf;
        EXPECT_EQ(pclose(pipe), 0) << report;
        EXPECT_NE(report.find("No error detected."), std::string::npos) << report;
    }
}

// An image given as packed RGB with its size; the name only labels failures.
struct Picture {
    const char* name;
    std::uint32_t w, h;
    Bytes rgb;
};

// 67 x 45 and 40 x 33 end inside a macroblock, 17 x 9 goes one column past one, and the single
// pixel and the single row consist almost wholly of padding.
std::vector<Picture> pictures() {
    return {{"photo", 67, 45, smooth_rgb(67, 45, 5)},
            {"graphic", 40, 33, graphic_rgb(40, 33)},
            {"1x1", 1, 1, {200, 30, 90}},
            {"17x9", 17, 9, smooth_rgb(17, 9, 8)},
            {"100x1", 100, 1, graphic_rgb(100, 1)}};
}

TEST(WebPLossyRoundTrip, DwebpAndOurDecoderAgreeAndTheReconstructionIsTheDecodersOwn) {
    if (!have_dwebp()) GTEST_SKIP() << "dwebp is not installed";
    const std::string dir = ::testing::TempDir();
    const std::string in = dir + "vp8rt.webp", ppm = dir + "vp8rt.ppm", yuv = dir + "vp8rt.yuv";
    for (const Picture& pic : pictures())
        for (std::uint8_t method = 0; method <= 6; ++method)
            for (std::uint8_t quality : {0, 25, 50, 80, 100}) {
                SCOPED_TRACE(std::string(pic.name) + " m" + std::to_string(method) + " q" + std::to_string(quality));
                vp8::frame::YuvPlanes recon;
                // The last option asks the encoder for its own reconstruction, the samples it
                // predicted from while coding. If a decoder rebuilt anything else, errors would
                // spread from block to block.
                const vp8::encoder::Vp8FrameOptions o{nullptr, quality, method, &recon};
                const Bytes file = *vp8::encoder::encode_vp8_lossy(pic.rgb, pic.w, pic.h, o);
                write_file(in, file);
                ASSERT_EQ(std::system(("dwebp -quiet " + in + " -ppm -o " + ppm).c_str()), 0);
                const Bytes theirs = read_file(ppm);
                const auto ours = codecs::webp::decode::decode(file, nullptr);
                ASSERT_TRUE(ours) << ours.error().message;
                const auto px = ours->image.pixel_bytes();
                ASSERT_GE(theirs.size(), px.size());
                // A PPM has a text header of varying length, so the pixels are compared from the
                // end of the file.
                EXPECT_TRUE(std::equal(px.begin(), px.end(), theirs.end() - static_cast<std::ptrdiff_t>(px.size())));

                // The reconstruction is taken before the loop filter, so dwebp must leave the
                // filter out as well. Its output is the Y, U and V planes, one after the other.
                ASSERT_EQ(std::system(("dwebp -quiet -nofilter " + in + " -yuv -o " + yuv).c_str()), 0);
                const Bytes planes = read_file(yuv);
                const auto g = vp8::encoder::PlaneGeometry::of(pic.w, pic.h);
                Bytes mine;
                // The reconstruction has the padded size of whole macroblocks and dwebp writes the
                // true size, so each row is cut to its visible part.
                const auto crop = [&](const Bytes& p, std::size_t stride, std::size_t w, std::size_t h) {
                    for (std::size_t r = 0; r < h; ++r)
                        mine.insert(mine.end(), p.begin() + static_cast<std::ptrdiff_t>(r * stride),
                                    p.begin() + static_cast<std::ptrdiff_t>(r * stride + w));
                };
                crop(recon.y, g.padded_width, g.width, g.height);
                // Chroma rows are half the padded luma width apart, while their visible width is
                // the true width halved and rounded up.
                crop(recon.u, g.padded_width / 2, g.uv_width, g.uv_height);
                crop(recon.v, g.padded_width / 2, g.uv_width, g.uv_height);
                EXPECT_EQ(mine, planes);
            }
}

// Methods 0, 4 and 6 at middle qualities make the reference encoder's choices byte for byte on
// these synthetic pictures (not on every picture of their size: some photographs differ in a
// segment's loop-filter level or one macroblock); 150 x 90 has 60 macroblocks, so method 0 adapts
// from the first 50 only.
TEST(WebPLossyRoundTrip, ReferenceEncoderFilesAtCommonSettings) {
    if (std::system("command -v cwebp >/dev/null 2>&1") != 0) GTEST_SKIP() << "cwebp is not installed";
    const std::string dir = ::testing::TempDir();
    const std::string ppm = dir + "vp8ref.ppm", ref = dir + "vp8ref.webp";
    for (const Picture& pic : {Picture{"photo", 67, 45, smooth_rgb(67, 45, 5)},
                               Picture{"photo", 150, 90, smooth_rgb(150, 90, 6)},
                               Picture{"graphic", 40, 33, graphic_rgb(40, 33)}}) {
        // cwebp reads the picture as a binary PPM: this header and then the RGB bytes as they are.
        const std::string head = "P6\n" + std::to_string(pic.w) + " " + std::to_string(pic.h) + "\n255\n";
        Bytes file(head.begin(), head.end());
        file.insert(file.end(), pic.rgb.begin(), pic.rgb.end());
        write_file(ppm, file);
        for (std::uint8_t method : {0, 4, 6})
            for (std::uint8_t quality : {25, 50, 80}) {
                SCOPED_TRACE(std::string(pic.name) + " " + std::to_string(pic.w) + " m" + std::to_string(method) +
                             " q" + std::to_string(quality));
                const std::string cmd = "cwebp -quiet -q " + std::to_string(quality) + " -m " +
                                        std::to_string(method) + " " + ppm + " -o " + ref;
                ASSERT_EQ(std::system(cmd.c_str()), 0);
                // Whole files are compared, so the container, the header and each mode and level
                // must match, not just the decoded picture.
                EXPECT_EQ(*vp8::encoder::encode_vp8_lossy(pic.rgb, pic.w, pic.h, {nullptr, quality, method}),
                          read_file(ref));
            }
    }
}

// Our own files, frozen after review: a change here changes every file the writer makes.
std::uint64_t fnv1a(const Bytes& b) {
    // The byte is mixed in before the multiplication, and the product wraps at 64 bits as
    // intended. The start value and the factor are part of the frozen numbers below, so neither
    // can change without them.
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

// On every quantiser kernel and either inverse transform path.
TEST(WebPLossyRoundTrip, FrozenFiles) {
    const Bytes photo = smooth_rgb(67, 45, 5), graphic = graphic_rgb(40, 33);
    // Two hashes per method from 0 to 6: the photo at quality 80 and then the graphic at quality
    // 30. The pushes in the loop must keep this order.
    const std::vector<std::uint64_t> want = {
        14065715098003411767u, 6932989309022893069u,  2484610489259195952u, 10508858835150863646u,
        8506548263768838477u,  10574235567406408027u, 6055338828644223571u, 12724524891837908406u,
        6055338828644223571u,  12724524891837908406u, 6055338828644223571u, 12724524891837908406u,
        3688271018901245424u,  1412126427821128779u};  // methods 3, 4 and 5 make the same choices here
    using vp8::quant::QuantKernel;
    // The call is made for its return value, the kernel in use before the test, which is put back
    // at the end.
    const QuantKernel saved = vp8::quant::force_quant_kernel(QuantKernel::Plain);
    for (const QuantKernel kernel : {QuantKernel::Plain, QuantKernel::Sse2, QuantKernel::Avx2}) {
        // Which kernels run depends on the machine, but all that do are held to the same list, so
        // files do not depend on the processor.
        if (!vp8::quant::quant_kernel_available(kernel)) continue;
        vp8::quant::force_quant_kernel(kernel);
        for (const bool plain_idct : {false, true}) {
            codecs::webp::native::transform::force_plain_idct(plain_idct);
            std::vector<std::uint64_t> got;
            for (std::uint8_t method = 0; method <= 6; ++method) {
                got.push_back(fnv1a(*vp8::encoder::encode_vp8_lossy(photo, 67, 45, {nullptr, 80, method})));
                got.push_back(fnv1a(*vp8::encoder::encode_vp8_lossy(graphic, 40, 33, {nullptr, 30, method})));
            }
            // An expectation and not an assertion, so that after a mismatch the other paths are
            // still tried and the two switches below are still reset.
            EXPECT_EQ(got, want) << "quantiser " << static_cast<int>(kernel) << " plain inverse " << plain_idct;
        }
    }
    // Both switches are global, and tests that run later in the same process would otherwise
    // inherit the last combination.
    codecs::webp::native::transform::force_plain_idct(false);
    vp8::quant::force_quant_kernel(saved);
}

}  // namespace webp_lossy_frame_test
}  // namespace tarnwick::test
