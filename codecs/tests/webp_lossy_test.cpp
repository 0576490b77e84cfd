// The VP8 lossy decoder: the boolean decoder against a byte-wise decoder written here, the tail
// and end-of-data rules, the derived quantiser and filter values, the colour conversion, frame
// errors and the size checks made before any plane exists. Whole pictures are compared with
// dwebp in webp_decode_test.cpp (fixtures from tools/make_webp_fixtures.py).

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codecs.hpp"
#include "codecs/webp/decode.hpp"
#include "codecs/webp/native/decoder.hpp"
#include "codecs/webp/native/loop_filter.hpp"
#include "codecs/webp/native/transform.hpp"
#include "codecs/webp/native/vp8.hpp"
#include "codecs/webp/native/vp8_arithmetic_decoder.hpp"
#include "codecs/webp/native/vp8_tables.hpp"
#include "codecs/webp/native/yuv.hpp"
#include "test_util.hpp"
#include "webp_test_util.hpp"

namespace webp_lossy_test {

using namespace tarnwick;
using namespace test::webp;
using codecs::error::CodecErrorKind;
using codecs::webp::native::decoder::DecodingError;
using codecs::webp::native::vp8_arithmetic_decoder::ArithmeticDecoder;
using codecs::webp::native::vp8_arithmetic_decoder::leaf;
using codecs::webp::native::vp8_arithmetic_decoder::ProbTreeNode;
using test::Bytes;
namespace vp8 = codecs::webp::native::vp8;
namespace yuv = codecs::webp::native::yuv;
namespace lf = codecs::webp::native::loop_filter;
namespace transform = codecs::webp::native::transform;

// The plain boolean decoder of RFC 6386 section 7, one byte at a time; zeros past the input.
struct ByteWiseDecoder : RfcBoolDecoder {
    using RfcBoolDecoder::RfcBoolDecoder;
    bool read_bool(unsigned prob) { return read(static_cast<std::uint8_t>(prob)); }
    std::uint8_t tree(const std::vector<ProbTreeNode>& t, std::size_t first) {
        std::uint8_t next_node = static_cast<std::uint8_t>(first);
        do next_node = read_bool(t[next_node].probability) ? t[next_node].right : t[next_node].left;
        while (next_node < t.size());
        return next_node & 0x7F;
    }
};

// The boolean encoder of RFC 6386 section 7.3, to write exact bit sequences.
struct BoolEncoder {
    Bytes out;
    std::uint32_t range = 255, bottom = 0;
    int bit_count = 24;
    void carry() {
        std::size_t i = out.size();
        while (i > 0 && out[i - 1] == 255) out[--i] = 0;
        if (i > 0) ++out[i - 1];
    }
    void put(bool value, unsigned prob = 128) {
        const std::uint32_t split = 1 + (((range - 1) * prob) >> 8);
        if (value) {
            bottom += split;
            range -= split;
        } else {
            range = split;
        }
        while (range < 128) {
            range <<= 1;
            if (bottom & (1u << 31)) carry();
            bottom <<= 1;
            if (!--bit_count) {
                out.push_back(static_cast<std::uint8_t>(bottom >> 24));
                bottom &= (1 << 24) - 1;
                bit_count = 8;
            }
        }
    }
    void literal(unsigned v, unsigned n) {
        for (unsigned i = n; i-- > 0;) put(((v >> i) & 1) != 0);
    }
    Bytes finish() {
        int c = bit_count;
        std::uint32_t v = bottom;
        if (v & (1u << (32 - c))) carry();
        v <<= c & 7;
        c >>= 3;
        while (--c >= 0) v <<= 8;
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(v >> 24));
            v <<= 8;
        }
        return out;
    }
};

// The coefficient token tree (11 = end of block) with arbitrary probabilities.
std::vector<ProbTreeNode> coeff_tree(std::mt19937& g) {
    const std::uint8_t shape[11][2] = {{leaf(11), 1}, {leaf(0), 2}, {leaf(1), 3}, {4, 6}, {leaf(2), 5}, {leaf(3), leaf(4)},
                                       {7, 8}, {leaf(5), leaf(6)}, {9, 10}, {leaf(7), leaf(8)}, {leaf(9), leaf(10)}};
    std::vector<ProbTreeNode> t(11);
    for (std::uint8_t i = 0; i < 11; ++i) t[i] = {shape[i][0], shape[i][1], static_cast<std::uint8_t>(g() % 256), i};
    return t;
}

// ---------------------------------------------------------------------------------------------
// Boolean decoder

// Random reads of every kind are encoded, then decoded by ours and by the byte-wise decoder over
// the whole stream and over every truncation of it (zeros after the end): ours gives the byte-wise
// decoder's bits for every read before its marker, and the encoded values on the whole stream.
TEST(Vp8Bool, EveryReadMatchesTheByteWiseDecoderUntilTheMarker) {
    std::mt19937 g(7);
    struct Op {
        unsigned kind, n, p;
        std::size_t first;
        long value;
    };
    for (int trial = 0; trial < 60; ++trial) {
        const auto tree = coeff_tree(g);
        std::vector<Op> ops(5 + g() % 40);
        BoolEncoder e;
        for (Op& op : ops) {
            op = {static_cast<unsigned>(g() % 5), 1 + static_cast<unsigned>(g() % 8), static_cast<unsigned>(g() % 256),
                  g() % 2, 0};
            switch (op.kind) {
                case 0: op.value = g() % 2, e.put(op.value != 0, op.p); break;
                case 1: op.value = g() % 2, e.put(op.value != 0); break;
                case 2: op.value = g() % (1u << op.n), e.literal(static_cast<unsigned>(op.value), op.n); break;
                case 3: {
                    const unsigned m = 4 + op.n % 4, mag = g() % (1u << m);
                    const bool present = g() % 2, negative = g() % 2;
                    e.put(present);
                    if (present) e.literal(mag, m), e.put(negative);
                    op.value = present ? (negative ? -long(mag) : long(mag)) : 0;
                    break;
                }
                default: {
                    std::uint8_t node = static_cast<std::uint8_t>(op.first);
                    do {
                        const bool bit = g() % 2;
                        e.put(bit, tree[node].probability);
                        node = bit ? tree[node].right : tree[node].left;
                    } while (node < tree.size());
                    op.value = node & 0x7F;
                }
            }
        }
        const Bytes whole = e.finish();
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            const Bytes data(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            ArithmeticDecoder d;
            d.init(data);
            ByteWiseDecoder ref(data);
            for (std::size_t i = 0; i < ops.size(); ++i) {
                const Op& op = ops[i];
                long ours = 0, want = 0;
                switch (op.kind) {
                    case 0: ours = d.read_bool(static_cast<std::uint8_t>(op.p)), want = ref.read_bool(op.p); break;
                    case 1: ours = d.read_flag(), want = ref.read_bool(128); break;
                    case 2: ours = d.read_literal(static_cast<std::uint8_t>(op.n)), want = ref.literal(op.n); break;
                    case 3: {
                        const unsigned m = 4 + op.n % 4;
                        ours = d.read_optional_signed_value(static_cast<std::uint8_t>(m));
                        if (ref.read_bool(128)) {
                            want = ref.literal(m);
                            if (ref.read_bool(128)) want = -want;
                        }
                        break;
                    }
                    default:
                        ours = d.read_with_tree_with_first_node(tree, tree[op.first]);
                        want = ref.tree(tree, op.first);
                }
                if (d.at_end()) break;
                ASSERT_EQ(ours, want) << "trial " << trial << " cut " << cut << " read " << i;
                if (cut == whole.size()) {
                    ASSERT_EQ(ours, op.value) << "trial " << trial << " read " << i;
                }
            }
            if (cut == whole.size()) {
                EXPECT_FALSE(d.at_end()) << trial;
            }
        }
    }
}

// A long stream of skewed and even decisions visits every range a decision can leave, through
// both the inline reads and the fast body.
TEST(Vp8Bool, LongStreamsDecodeAsEncoded) {
    std::mt19937 g(11);
    std::vector<std::pair<bool, std::uint8_t>> ops(60000);
    BoolEncoder e;
    for (auto& [bit, p] : ops) {
        p = static_cast<std::uint8_t>(g() % 4 == 0 ? 128 : g() % 256);
        bit = g() % 256 >= p;
        e.put(bit, p);
    }
    const Bytes data = e.finish();
    ArithmeticDecoder d;
    d.init(data);
    for (std::size_t i = 0; i < ops.size(); ++i) ASSERT_EQ(d.read_bool(ops[i].second), ops[i].first) << i;
    d.init(data);
    // A body that reaches past the whole groups is not committed and its bits are not the stream's.
    std::size_t i = 0;
    for (std::vector<bool> got; i < ops.size(); i += got.size()) {
        got.clear();
        const bool committed = d.try_fast([&](auto&& bit, auto&&) {
            for (std::size_t k = i; k < std::min(i + 64, ops.size()); ++k) got.push_back(bit(ops[k].second));
        });
        if (!committed) break;
        for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], ops[i + k].first) << i + k;
    }
    EXPECT_GT(i, ops.size() - 64);
    EXPECT_FALSE(d.at_end());
}

TEST(Vp8Bool, TailLayoutsAndTheEndOfData) {
    struct Case {
        std::size_t length;
        std::int8_t tail;
    };
    for (const Case c : {Case{8, 0}, Case{9, 1}, Case{0, 0}, Case{7, 3}}) {
        ArithmeticDecoder d;
        d.init(Bytes(c.length, 0x5A));
        EXPECT_EQ(d.tail_remaining(), c.tail) << c.length;
    }
    // Past the end: literals and signed values read 0, the coefficient tree its end of block.
    std::mt19937 g(3);
    const auto tree = coeff_tree(g);
    ArithmeticDecoder d;
    d.init(Bytes{0xFF, 0xFF, 0xFF});
    int reads = 0;
    while (!d.at_end() && reads < 100) (void)d.read_flag(), ++reads;
    // The first byte decides one flag, the next two and the grace byte eight each; the 26th finds
    // nothing.
    EXPECT_EQ(reads, 26);
    EXPECT_EQ(d.read_literal(8), 0);
    EXPECT_EQ(d.read_optional_signed_value(7), 0);
    EXPECT_EQ(d.read_with_tree(tree), 11);
    EXPECT_EQ(d.tail_remaining(), ArithmeticDecoder::END_OF_DATA);
    // An empty partition decides its first bit from the grace byte alone.
    ArithmeticDecoder empty;
    empty.init({});
    EXPECT_FALSE(empty.read_flag());
    EXPECT_FALSE(empty.read_flag());
    EXPECT_FALSE(empty.at_end());
    EXPECT_FALSE(empty.read_flag());
    EXPECT_TRUE(empty.at_end());
}

TEST(Vp8Bool, OptionalSignedValues) {
    BoolEncoder e;
    e.put(false);                                  // absent: one flag
    e.put(true), e.literal(5, 4), e.put(true);     // -5
    e.put(true), e.literal(100, 7), e.put(false);  // +100
    e.literal(0xA5, 8);
    const Bytes data = e.finish();
    ArithmeticDecoder d;
    d.init(data);
    EXPECT_EQ(d.read_optional_signed_value(4), 0);
    EXPECT_EQ(d.read_optional_signed_value(4), -5);
    EXPECT_EQ(d.read_optional_signed_value(7), 100);
    EXPECT_EQ(d.read_literal(8), 0xA5);
    EXPECT_FALSE(d.at_end());
}

// ---------------------------------------------------------------------------------------------
// Derived values

TEST(Vp8Values, QuantizerFactors) {
    struct Case {
        std::int32_t q;
        std::array<std::int32_t, 5> deltas;
        std::int16_t y_dc, y_ac, y2_dc, y2_ac, uv_dc, uv_ac;
    };
    const Case cases[] = {
        {0, {0, 0, 0, 0, 0}, 4, 4, 8, 8, 4, 4},           // 4 * 155 / 100 = 6, raised to 8
        {127, {0, 0, 0, 0, 0}, 157, 284, 314, 440, 132, 284},
        {120, {0, 0, 0, 0, 0}, 138, 249, 276, 385, 132, 249},  // uv dc capped, not 138
        {117, {0, 0, 0, 0, 0}, 132, 234, 264, 362, 132, 234},
        {5, {-15, 3, -8, 2, -1}, 4, 9, 22, 8, 10, 8},      // indices clamp at 0
        {-10, {0, 0, 0, 0, 200}, 4, 4, 8, 8, 4, 284},
    };
    for (const Case& c : cases) {
        const auto s = vp8::quantizer_factors(c.q, c.deltas);
        EXPECT_EQ(s.y_dc_factor, c.y_dc) << c.q;
        EXPECT_EQ(s.y_ac_factor, c.y_ac) << c.q;
        EXPECT_EQ(s.y2_dc_factor, c.y2_dc) << c.q;
        EXPECT_EQ(s.y2_ac_factor, c.y2_ac) << c.q;
        EXPECT_EQ(s.uv_dc_factor, c.uv_dc) << c.q;
        EXPECT_EQ(s.uv_ac_factor, c.uv_ac) << c.q;
    }
}

TEST(Vp8Values, LoopFilterParameters) {
    struct Case {
        std::int32_t level, sharpness;
        std::uint8_t interior, hev, mb_limit, sub_limit;
    };
    const Case cases[] = {
        {63, 7, 2, 2, 132, 128}, {1, 5, 1, 0, 7, 3},     {40, 0, 40, 2, 124, 120}, {39, 0, 39, 1, 121, 117},
        {15, 0, 15, 1, 49, 45},  {14, 0, 14, 0, 46, 42}, {20, 3, 6, 1, 50, 46},    {63, 1, 8, 2, 138, 134},
    };
    for (const Case& c : cases) {
        const auto p = vp8::filter_params(c.level, c.sharpness);
        EXPECT_EQ(p.interior_limit, c.interior) << c.level << "/" << c.sharpness;
        EXPECT_EQ(p.hev_threshold, c.hev) << c.level;
        EXPECT_EQ(p.mb_edge_limit, c.mb_limit) << c.level;
        EXPECT_EQ(p.sub_edge_limit, c.sub_limit) << c.level;
    }
}

TEST(Vp8Values, YuvToRgb) {
    struct Case {
        std::uint8_t y, u, v, r, g, b;
    };
    const Case cases[] = {
        {0, 128, 128, 0, 0, 0},       {255, 128, 128, 255, 255, 255}, {16, 128, 128, 0, 0, 0},
        {235, 128, 128, 255, 255, 255}, {128, 128, 128, 130, 130, 130},
    };
    for (const Case& c : cases) {
        const auto p = yuv::yuv_to_rgb(c.y, c.u, c.v);
        EXPECT_EQ((std::array<int, 3>{p.r, p.g, p.b}), (std::array<int, 3>{c.r, c.g, c.b}))
            << int{c.y} << " " << int{c.u} << " " << int{c.v};
    }
}

// Each vector conversion equals the scalar one on every Y, U, V corner and on random rows.
TEST(Vp8Values, VectorConversionEqualsScalar) {
    std::mt19937 g(11);
    const yuv::YuvKernel start_up = yuv::force_yuv_kernel(yuv::YuvKernel::Plain);
    for (const std::size_t n : {std::size_t{16}, std::size_t{32}, std::size_t{47}, std::size_t{95}, std::size_t{1000}}) {
        Bytes y(n), u(n), v(n);
        for (std::size_t i = 0; i < n; ++i) {
            y[i] = static_cast<std::uint8_t>(i < 8 ? (i & 1) * 255 : g());
            u[i] = static_cast<std::uint8_t>(i < 8 ? ((i >> 1) & 1) * 255 : g());
            v[i] = static_cast<std::uint8_t>(i < 8 ? ((i >> 2) & 1) * 255 : g());
        }
        for (unsigned bpp : {3u, 4u}) {
            // One spare byte past the row: no kernel may touch it.
            std::array<Bytes, 3> out;
            for (const auto kernel : {yuv::YuvKernel::Plain, yuv::YuvKernel::Vector, yuv::YuvKernel::Avx2}) {
                if (!yuv::yuv_kernel_available(kernel)) continue;
                yuv::force_yuv_kernel(kernel);
                Bytes& o = out[static_cast<int>(kernel)];
                o.assign(n * bpp + 1, 9);
                yuv::convert_row(std::span(o).first(n * bpp), y, u, v, bpp);
                EXPECT_EQ(o, out[0]) << n << " " << bpp << " kernel " << int(kernel);
            }
        }
    }
    yuv::force_yuv_kernel(start_up);
}

// The inverse DCT in 16-bit lanes equals the 32-bit rule: random blocks, and every coefficient at
// a magnitude around the lanes' bound (2200) and past it with random signs (the largest sums).
TEST(Vp8Values, LaneTransformEqualsPlain) {
    std::mt19937 g(7);
    constexpr int BOUNDS[] = {2200, 2201, 2214, 2300, 2500, 4096, 40000};
    for (int trial = 0; trial < 7000; ++trial) {
        const int bound = BOUNDS[trial % 7];
        std::array<std::int32_t, 16> block;
        for (auto& c : block)
            c = trial % 2 ? static_cast<std::int32_t>(g() % (2 * bound + 1)) - bound : (g() & 1 ? bound : -bound);
        if (trial % 7 == 0) std::fill(block.begin() + 1, block.end(), 0);  // DC alone
        auto plain = block;
        transform::force_plain_idct(true);
        transform::idct4x4(plain);
        transform::force_plain_idct(false);
        transform::idct4x4(block);
        ASSERT_EQ(block, plain) << trial;
    }
}

// The upsampled rows too: each kernel's 9-3-3-1 filter and conversion give the plain bytes on odd
// and even widths around the vector steps, with chroma at both extremes.
TEST(Vp8Values, VectorUpsamplingEqualsScalar) {
    std::mt19937 g(5);
    const yuv::YuvKernel start_up = yuv::force_yuv_kernel(yuv::YuvKernel::Plain);
    for (const std::size_t w : {1u, 2u, 17u, 18u, 33u, 34u, 35u, 66u, 67u, 1001u}) {
        const std::size_t cw = (w + 1) / 2;
        Bytes y(w), un(cw), uf(cw), vn(cw), vf(cw);
        for (auto* p : {&y, &un, &uf, &vn, &vf})
            for (std::size_t i = 0; i < p->size(); ++i) (*p)[i] = static_cast<std::uint8_t>(i % 7 == 0 ? 255 * (i % 2) : g());
        std::array<Bytes, 3> out;
        for (const auto kernel : {yuv::YuvKernel::Plain, yuv::YuvKernel::Vector, yuv::YuvKernel::Avx2}) {
            if (!yuv::yuv_kernel_available(kernel)) continue;
            yuv::force_yuv_kernel(kernel);
            Bytes& o = out[static_cast<int>(kernel)];
            o.assign(3 * w + 1, 9);  // one spare byte no kernel may touch
            yuv::fill_row_fancy_with_2_uv_rows(std::span(o).first(3 * w), y, un, uf, vn, vf, 3);
            EXPECT_EQ(o, out[0]) << w << " kernel " << int(kernel);
        }
    }
    yuv::force_yuv_kernel(start_up);
}

// Every edge kind, both directions, luma and chroma: each vector kernel writes the plain kernel's
// bytes. Planes of small steps with jumps, and limits from tight to loose, so every lane meets
// each outcome (skipped, high variance, full filter) and the clamps.
TEST(Vp8Values, VectorLoopFilterEqualsPlain) {
    ASSERT_TRUE(lf::filter_kernel_available(lf::FilterKernel::Vector));
    std::vector<lf::FilterKernel> kernels = {lf::FilterKernel::Plain, lf::FilterKernel::Vector};
    if (lf::filter_kernel_available(lf::FilterKernel::Avx2)) kernels.push_back(lf::FilterKernel::Avx2);
    const lf::FilterKernel start_up = lf::force_filter_kernel(lf::FilterKernel::Plain);
    lf::force_filter_kernel(start_up);
    constexpr std::ptrdiff_t S = 40;
    std::mt19937 g(23);
    for (int round = 0; round < 300; ++round) {
        Bytes plane(2 * S * S);  // U, then V
        int level = static_cast<int>(g() % 256);
        // One round in three of extremes only, so the clamps of large steps are met.
        constexpr std::uint8_t extremes[] = {0, 1, 64, 127, 128, 191, 254, 255};
        for (auto& b : plane) {
            level = g() % 16 == 0 ? static_cast<int>(g() % 256) : std::clamp(level + static_cast<int>(g() % 9) - 4, 0, 255);
            b = round % 3 == 2 ? extremes[g() % 8] : static_cast<std::uint8_t>(level);
        }
        // Loose limits (up to 255, beyond what a frame makes) in half of the rounds.
        const bool loose = round % 2 == 1;
        const lf::Limits limits{static_cast<std::uint8_t>(loose ? g() % 256 : g() % 3),
                                static_cast<std::uint8_t>(loose ? g() % 256 : 1 + g() % 63),
                                static_cast<std::uint8_t>(loose ? 150 + g() % 106 : g() % 200)};
        for (const auto kind : {lf::EdgeKind::Simple, lf::EdgeKind::Macroblock, lf::EdgeKind::Subblock})
            for (const bool columns : {false, true}) {
                const std::ptrdiff_t step = columns ? 1 : S, along = columns ? S : 1;
                Bytes out[3] = {plane, plane, plane};
                for (const auto kernel : kernels) {
                    lf::force_filter_kernel(kernel);
                    std::uint8_t* q0 = out[static_cast<int>(kernel)].data() + 6 * S + 6;
                    lf::luma_edge(kind, limits, q0, step, along);
                    lf::chroma_edge(kind, limits, q0 + 20 * step, q0 + S * S, step, along);
                    if (columns) lf::luma_inner_columns(kind, limits, q0, S);
                }
                for (const auto kernel : kernels)
                    EXPECT_EQ(out[0], out[static_cast<int>(kernel)])
                        << round << " " << int(kind) << " " << columns << " kernel " << int(kernel);
            }
    }
    lf::force_filter_kernel(start_up);
}

// The 9-3-3-1 upsampling against a direct reading of the rule, on sizes that end on a half or a
// whole chroma sample; the alpha byte is left alone.
TEST(Vp8Values, FancyUpsamplingAndAlpha) {
    for (const auto& [w, h] : {std::pair{1, 1}, {2, 2}, {3, 3}, {5, 4}, {17, 6}, {16, 9}, {33, 7}, {50, 5}, {67, 4}}) {
        vp8::Frame f;
        f.width = static_cast<std::uint16_t>(w);
        f.height = static_cast<std::uint16_t>(h);
        const std::size_t s = f.luma_stride(), rows = (h + 15) / 16 * 16;
        f.y_plane.resize(s * rows);
        f.u_plane.resize(s / 2 * rows / 2);
        f.v_plane.resize(s / 2 * rows / 2);
        std::mt19937 g(static_cast<unsigned>(w * 31 + h));
        for (auto* p : {&f.y_plane, &f.u_plane, &f.v_plane})
            for (auto& b : *p) b = static_cast<std::uint8_t>(g());
        Bytes out(std::size_t(w) * h * 4, 0x77);
        f.fill_rgba(out);
        const auto chroma = [&](const auto& p, int x, int y) {
            // Nearest chroma rows and columns weighted 3:1 (9:3:3:1), edges repeated.
            const int cw = (w + 1) / 2, ch = (h + 1) / 2;
            const int near_y = y / 2, far_y = std::clamp(y % 2 ? near_y + 1 : near_y - 1, 0, ch - 1);
            const int ny = std::clamp(near_y, 0, ch - 1);
            const int near_x = x / 2, far_x = std::clamp(x % 2 ? near_x + 1 : near_x - 1, 0, cw - 1);
            const auto at = [&](int cx, int cy) { return int{p[std::size_t(cy) * s / 2 + cx]}; };
            return (9 * at(near_x, ny) + 3 * at(far_x, ny) + 3 * at(near_x, far_y) + at(far_x, far_y) + 8) >> 4;
        };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto want = yuv::yuv_to_rgb(f.y_plane[std::size_t(y) * s + x],
                                                  static_cast<std::uint8_t>(chroma(f.u_plane, x, y)),
                                                  static_cast<std::uint8_t>(chroma(f.v_plane, x, y)));
                const std::uint8_t* px = out.data() + 4 * (std::size_t(y) * w + x);
                ASSERT_EQ((std::array<int, 4>{px[0], px[1], px[2], px[3]}),
                          (std::array<int, 4>{want.r, want.g, want.b, 0x77}))
                    << w << "x" << h << " at " << x << "," << y;
            }
    }
}

// ---------------------------------------------------------------------------------------------
// Frames

// A key frame of the given size whose first partition is `first` and whose token partition is
// `tokens`.
Bytes key_frame(std::uint32_t w, std::uint32_t h, const Bytes& first, const Bytes& tokens = {}, bool key = true) {
    Bytes p;
    le24(p, (static_cast<std::uint32_t>(first.size()) << 5) | 0x10 | (key ? 0 : 1));
    if (key) {
        p.insert(p.end(), {0x9D, 0x01, 0x2A});
        p.push_back(static_cast<std::uint8_t>(w));
        p.push_back(static_cast<std::uint8_t>(w >> 8));
        p.push_back(static_cast<std::uint8_t>(h));
        p.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    p.insert(p.end(), first.begin(), first.end());
    p.insert(p.end(), tokens.begin(), tokens.end());
    return p;
}

// A minimal header: no segments, normal filter at `level`, one partition, quantiser q, no
// probability updates, no skip flags; then `mbs` macroblocks in DC_PRED with DC chroma.
Bytes header(unsigned level, unsigned q, int mbs, unsigned color_space = 0) {
    BoolEncoder e;
    e.literal(color_space, 1);
    e.literal(0, 1);  // clamping
    e.put(false);     // segmentation
    e.put(false);     // filter type: normal
    e.literal(level, 6);
    e.literal(0, 3);  // sharpness
    e.put(false);     // no filter deltas
    e.literal(0, 2);  // one partition
    e.literal(q, 7);
    for (int i = 0; i < 5; ++i) e.put(false);
    e.literal(0, 1);  // refresh_entropy_probs
    for (const auto& plane : vp8::coeff_update_probs)
        for (const auto& band : plane)
            for (const auto& ctx : band)
                for (const std::uint8_t p : ctx) e.put(false, p);
    e.literal(0, 1);  // mb_no_coeff_skip
    for (int i = 0; i < mbs; ++i) {
        e.put(true, 145), e.put(false, 156), e.put(false, 163);  // DC_PRED
        e.put(false, 142);                                       // chroma DC_PRED
    }
    return e.finish();
}

TEST(Vp8Frame, HeaderErrors) {
    struct Case {
        const char* id;
        Bytes payload;
        DecodingError error;
    };
    Bytes magic = key_frame(4, 4, header(0, 10, 1));
    magic[5] = 0x2B;
    const Bytes good = key_frame(4, 4, header(0, 10, 1));
    const Case cases[] = {
        {"not a key frame", key_frame(0, 0, Bytes(64, 0), {}, false), DecodingError::UnsupportedFeature},
        {"not a key frame, short", key_frame(0, 0, Bytes(2, 0), {}, false), DecodingError::BitStreamError},
        {"start code", magic, DecodingError::Vp8MagicInvalid},
        {"colour space", key_frame(4, 4, header(0, 10, 1, 1)), DecodingError::ColorSpaceInvalid},
        {"short tag", Bytes{0x10, 0}, DecodingError::IoError},
        {"first partition cut", Bytes(good.begin(), good.begin() + 12), DecodingError::IoError},
        {"tokens run out", key_frame(64, 64, header(0, 10, 16), {}), DecodingError::BitStreamError},
    };
    for (const Case& c : cases) {
        auto r = vp8::Vp8Decoder::decode_frame(c.payload);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error(), c.error) << c.id;
    }
}

// One macroblock whose 25 blocks are all empty: DC prediction 128 everywhere, with or without a
// loop filter (a skipped-like macroblock is not changed by it), and 1x1 through 16x16 crops.
TEST(Vp8Frame, EmptyMacroblockPredictsMidGrey) {
    for (unsigned level : {0u, 40u}) {
        for (const auto& [w, h] : {std::pair{1u, 1u}, {16u, 16u}, {7u, 13u}}) {
            // End-of-block at node 0 for the Y2 block, the 16 Y blocks and the 8 chroma blocks, with
            // the default probabilities of their first band and context.
            BoolEncoder t;
            t.put(false, 198);                                  // Y2, band 0, ctx 0
            for (int i = 0; i < 16; ++i) t.put(false, 253);     // Y after Y2: band 1, ctx 0
            for (int i = 0; i < 8; ++i) t.put(false, 253);      // chroma: band 0, ctx 0
            auto r = vp8::Vp8Decoder::decode_frame(key_frame(w, h, header(level, 40, 1), t.finish()));
            ASSERT_TRUE(r) << w << "x" << h;
            EXPECT_EQ(r->width, w);
            EXPECT_EQ(r->loop_filter_level, level);
            for (auto v : r->y_plane) ASSERT_EQ(v, 128);
            for (auto v : r->u_plane) ASSERT_EQ(v, 128);
            Bytes rgb(std::size_t(w) * h * 3);
            r->fill_rgb(rgb);
            for (auto v : rgb) ASSERT_EQ(v, 130);
        }
    }
}

TEST(Vp8Frame, SizeIsComparedBeforeThePlanesExist) {
    // A 4x4 canvas holding a 16383x16383 bitstream: refused at its header (the planes would
    // take 400 MB).
    const Bytes big = key_frame(16383, 16383, header(0, 10, 1));
    auto still = codecs::webp::decode::decode(riff({chunk("VP8X", vp8x(4, 4, 0)), chunk("VP8 ", big)}), nullptr);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().innermost().kind, CodecErrorKind::Malformed);
    EXPECT_EQ(still.error().innermost().message, "WebP decoder failure: InconsistentImageSizes");
    // An animation frame: a lone VP8 frame must fit the canvas from its offset, an ALPH + VP8
    // frame must have the frame's size.
    const auto animated = [](const Bytes& frame) {
        Bytes a = {0, 0, 0, 0, 0, 0};
        return riff({chunk("VP8X", vp8x(8, 8, 0x12)), chunk("ANIM", a), chunk("ANMF", frame)});
    };
    const Bytes lone = anmf(2, 0, 4, 4, {chunk("VP8 ", key_frame(7, 4, header(0, 10, 1)))});
    const Bytes with_alpha = anmf(0, 0, 4, 4, {chunk("ALPH", Bytes(17, 0)), chunk("VP8 ", key_frame(5, 4, header(0, 10, 1)))});
    struct Case {
        Bytes file;
        const char* message;
    };
    for (const Case& c : {Case{animated(lone), "WebP decoder failure: FrameOutsideImage"},
                          Case{animated(with_alpha), "WebP decoder failure: InconsistentImageSizes"}}) {
        auto r = codecs::webp::decode::decode(c.file, nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().innermost().message, c.message);
    }
}

// Every truncation and a spread of bit flips of real lossy files end in a value, never a crash,
// and the plain token reader and loop filter agree with the unrolled reader beside each vector
// filter on each: the same pixels or the same error.
TEST(Vp8Frame, DamagedFilesFailCleanly) {
    const lf::FilterKernel start_up = lf::force_filter_kernel(lf::FilterKernel::Plain);
    std::vector<lf::FilterKernel> vector_kernels = {lf::FilterKernel::Vector};
    if (lf::filter_kernel_available(lf::FilterKernel::Avx2)) vector_kernels.push_back(lf::FilterKernel::Avx2);
    const auto both = [&](const Bytes& file, const std::string& what) {
        vp8::force_token_kernel(vp8::TokenKernel::Plain);
        lf::force_filter_kernel(lf::FilterKernel::Plain);
        const auto plain = codecs::webp::decode::decode(file, nullptr);
        vp8::force_token_kernel(vp8::TokenKernel::Fast);
        for (const auto kernel : vector_kernels) {
            lf::force_filter_kernel(kernel);
            const auto fast = codecs::webp::decode::decode(file, nullptr);
            ASSERT_EQ(plain.has_value(), fast.has_value()) << what;
            if (plain) EXPECT_TRUE(plain->image.pixels == fast->image.pixels) << what << " kernel " << int(kernel);
            else EXPECT_EQ(plain.error().innermost().message, fast.error().innermost().message) << what;
        }
    };
    for (const char* name : {"lossy_graphic", "lossy_alpha", "anim_lossy_alpha_offset", "lossy_segments4", "lossy_q100"}) {
        const Bytes file = test::read_fixture(std::string("webp/") + name + ".webp");
        for (std::size_t n = 0; n < file.size(); n += 3)
            both(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)), std::string(name) + " cut " + std::to_string(n));
        std::uint32_t seed = 99;
        for (int i = 0; i < 300; ++i) {
            Bytes bad = file;
            seed = seed * 1103515245 + 12345;
            const std::size_t at = 20 + (seed >> 8) % (file.size() - 20);
            bad[at] ^= static_cast<std::uint8_t>(1u << (seed % 8));
            both(bad, std::string(name) + " flip " + std::to_string(at));
        }
    }
    lf::force_filter_kernel(start_up);
}

}  // namespace webp_lossy_test
