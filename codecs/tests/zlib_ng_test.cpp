// The deflate engine: matchers, block choice and Huffman code construction.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "codecs/compression/crc32.hpp"
#include "codecs/compression/deflate.hpp"
#include "codecs/compression/zlib_ng.hpp"
#include "p8_golden_cases.hpp"

namespace zn = tarnwick::codecs::compression::zlib_ng;
namespace deflate = tarnwick::codecs::compression::deflate;
namespace zd = tarnwick::codecs::compression::deflate;

using Bytes = std::vector<std::uint8_t>;
using namespace tarnwick::test::p8;

namespace zlib_ng_test {

// ---- A small independent inflater that also reports the block structure ----

struct BlockInfo {
    // Decides what count means, so a check that limits tokens has to look at the type first and
    // leave out the stored blocks.
    char type;          // 's' stored, 'f' fixed, 'd' dynamic
    std::size_t count;  // tokens (symbols before end-of-block), or stored bytes
    bool final;
};

// Result of one decoding run. The bytes of all blocks are joined in data, which doubles as the
// window that matches copy from; used lets the caller find where the trailer begins.
struct Inflated {
    Bytes data;
    std::vector<BlockInfo> blocks;
    std::size_t used = 0;  // bytes of deflate data consumed
};

// Reads bits in deflate order, lowest bit of each byte first. The position is one bit index over
// the whole span, and the span is only a view, so the bytes have to outlive the reader.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> s) : s_(s) {}
    // The first bit read becomes bit 0 of the result. Asking for 0 bits returns 0 without touching
    // the input, which the length and distance symbols without extra bits rely on. For the byte
    // 0x03, bits(1) gives 1 and bits(2) then gives 1: a final block with fixed codes.
    std::uint32_t bits(unsigned n) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            if (pos_ >= s_.size() * 8) throw std::runtime_error("truncated");
            v |= static_cast<std::uint32_t>((s_[pos_ >> 3] >> (pos_ & 7)) & 1) << i;
            ++pos_;
        }
        return v;
    }
    // Rounds up to the next multiple of 8 and leaves an aligned position alone: 3 becomes 8, 8
    // stays 8.
    void align() { pos_ = (pos_ + 7) & ~std::size_t{7}; }
    // A partly read byte counts as consumed, so after 10 bits the result is 2.
    std::size_t byte_pos() const { return (pos_ + 7) >> 3; }

private:
    std::span<const std::uint8_t> s_;
    std::size_t pos_ = 0;
};

// Canonical decoding table: (length, code) -> symbol, searched bit by bit.
struct Decoder {
    std::vector<std::uint8_t> lens;
    // Number of codes of each length; the index is the length in bits, so each length given to the
    // constructor has to be below 16.
    std::array<int, 16> count{};
    std::vector<int> symbols;
    // Collects the symbols by code length and, within one length, by symbol number. That is the
    // canonical order, so the n-th code of a length belongs to the n-th symbol collected for it,
    // and no code values need to be stored. Length 0 marks a symbol without a code.
    explicit Decoder(const std::vector<std::uint8_t>& l) : lens(l) {
        for (auto x : l) count[x] += 1;
        count[0] = 0;
        for (unsigned len = 1; len < 16; ++len)
            for (std::size_t s = 0; s < l.size(); ++s)
                if (l[s] == len) symbols.push_back(static_cast<int>(s));
    }
    // At each length, first is the smallest code of that length and index is where its symbols
    // begin. With lengths {1, 2, 2} and the bits 1, 0: at length 1 the code 1 lies past the single
    // code 0, so index becomes 1 and first becomes 2; at length 2 the code is 2, the first of its
    // length, and symbols[1] is symbol 1.
    int decode(BitReader& br) const {
        int code = 0, first = 0, index = 0;
        for (unsigned len = 1; len < 16; ++len) {
            // Huffman codes arrive with their highest bit first, unlike the other fields, so the
            // bits are taken one at a time and pushed in from the low end.
            code |= static_cast<int>(br.bits(1));
            const int c = count[len];
            // The codes of this length run from first to first + c - 1. A code past them is the
            // beginning of a longer one, so it is never below first at the next length either.
            if (code - c < first) return symbols[static_cast<std::size_t>(index + (code - first))];
            index += c;
            first += c;
            first <<= 1;
            code <<= 1;
        }
        // Reached after 15 bits without a match, which happens only when the lengths do not form a
        // complete code.
        throw std::runtime_error("bad code");
    }
};

// Indexed by length symbol minus 257; the length is the base plus the value of the extra bits.
// Symbol 266 has index 9, so base 13 and one extra bit give 13 or 14.
constexpr std::array<int, 29> LBASE = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<int, 29> LEXT = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by distance symbol. Symbol 5 has base 7 and one extra bit, so it stands for distances 7
// and 8; the last symbol reaches 24577 + 8191 = 32768.
constexpr std::array<int, 30> DBASE = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                       193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<int, 30> DEXT = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Decodes blocks until one has its final bit set. Matches may reach back into earlier blocks
// because all blocks append to the same output. Malformed input throws, which gtest reports as a
// failure of the calling test.
Inflated inflate_raw(std::span<const std::uint8_t> s) {
    Inflated out;
    BitReader br(s);
    for (;;) {
        const bool final = br.bits(1) != 0;
        const unsigned type = br.bits(2);
        if (type == 0) {
            // The length fields of a stored block begin at the next byte boundary, so the bits
            // left over after the three header bits are dropped.
            br.align();
            const std::size_t len = br.bits(16);
            const std::size_t nlen = br.bits(16);
            // The second field is the one's complement of the first: length 3 is followed by
            // 0xFFFC. A mismatch mostly means that the writer put the header at the wrong bit.
            if ((len ^ 0xFFFF) != nlen) throw std::runtime_error("bad NLEN");
            for (std::size_t i = 0; i < len; ++i) out.data.push_back(static_cast<std::uint8_t>(br.bits(8)));
            out.blocks.push_back({'s', len, final});
        } else {
            // Both lists start as all zeros, so the symbols that a dynamic header leaves out at
            // the end have no code.
            std::vector<std::uint8_t> ll(288, 0), dl(30, 0);
            if (type == 1) {
                // The lengths of the fixed code: 8 bits up to symbol 143, 9 up to 255, 7 up to 279
                // and 8 for the rest. The end-of-block symbol 256 therefore costs 7 bits.
                for (int i = 0; i < 288; ++i) ll[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
                std::fill(dl.begin(), dl.end(), 5);
            } else if (type == 2) {
                // Three separate declarators are evaluated from left to right, so the fields are
                // read in stream order. Folding them into one function call would leave that order
                // open.
                const unsigned hlit = br.bits(5) + 257, hdist = br.bits(5) + 1, hclen = br.bits(4) + 4;
                // The lengths of the code-length code come in this order, not by symbol number,
                // and only the first hclen of them are present. The others keep length 0.
                static constexpr int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
                std::vector<std::uint8_t> cl(19, 0);
                for (unsigned i = 0; i < hclen; ++i) cl[order[i]] = static_cast<std::uint8_t>(br.bits(3));
                Decoder cd(cl);
                std::vector<std::uint8_t> all;
                // Literal and distance lengths form one sequence, and a repeat may run from the
                // first list into the second. They are therefore collected together and split only
                // afterwards.
                while (all.size() < hlit + hdist) {
                    const int sym = cd.decode(br);
                    if (sym < 16) {
                        all.push_back(static_cast<std::uint8_t>(sym));
                    } else if (sym == 16) {
                        if (all.empty()) throw std::runtime_error("repeat without previous");
                        const auto p = all.back();
                        // The repeat count is read once, when the loop starts: 3 plus two bits, so
                        // 3 to 6 copies of the previous length.
                        for (unsigned r = 3 + br.bits(2); r > 0; --r) all.push_back(p);
                    } else {
                        // Symbol 17 writes 3 to 10 zeros and symbol 18 writes 11 to 138.
                        for (unsigned r = sym == 17 ? 3 + br.bits(3) : 11 + br.bits(7); r > 0; --r) all.push_back(0);
                    }
                }
                // A repeat may carry the list past its declared size, since the loop tests the
                // size only between symbols.
                if (all.size() != hlit + hdist) throw std::runtime_error("lengths overrun");
                std::copy(all.begin(), all.begin() + hlit, ll.begin());
                std::copy(all.begin() + hlit, all.end(), dl.begin());
            } else {
                throw std::runtime_error("bad block type");
            }
            Decoder ld(ll), dd(dl);
            // The end-of-block symbol is not counted, so this number compares directly with the
            // token limit given to the block writer.
            std::size_t tokens = 0;
            for (;;) {
                const int sym = ld.decode(br);
                if (sym == 256) break;
                ++tokens;
                if (sym < 256) {
                    out.data.push_back(static_cast<std::uint8_t>(sym));
                    continue;
                }
                const int lc = sym - 257;
                // The extra bits of the length stand between the length code and the distance
                // code, so the length has to be finished before the distance is decoded.
                const std::size_t len = static_cast<std::size_t>(LBASE[lc]) + br.bits(LEXT[lc]);
                const int dc = dd.decode(br);
                const std::size_t dist = static_cast<std::size_t>(DBASE[dc]) + br.bits(DEXT[dc]);
                // At this point a distance may be at most the number of bytes already produced; a
                // longer one would reach in front of the output.
                if (dist > out.data.size()) throw std::runtime_error("distance too far");
                // Copied byte by byte because a match may overlap its own output: distance 1 and
                // length 258 repeat the last byte 258 times. The size grows with each push, so the
                // source index moves along with it.
                for (std::size_t i = 0; i < len; ++i) out.data.push_back(out.data[out.data.size() - dist]);
            }
            out.blocks.push_back({type == 1 ? 'f' : 'd', tokens, final});
        }
        if (final) break;
    }
    // Rounded up to whole bytes, as the checksum of a zlib stream starts on the byte after the
    // last block.
    out.used = br.byte_pos();
    return out;
}

// Inflates a whole zlib stream and checks header, trailer and that nothing follows.
Inflated inflate_zlib(std::span<const std::uint8_t> z) {
    // Two header bytes and four checksum bytes are the least a stream can have; the index
    // arithmetic below depends on them.
    if (z.size() < 6) throw std::runtime_error("short stream");
    // The two header bytes, read as a big-endian number, have to be a multiple of 31: 0x789C is
    // 30876 = 31 * 996.
    if (((z[0] << 8) | z[1]) % 31 != 0) throw std::runtime_error("bad header check");
    // The span still holds the trailer. The decoder stops at the final block by itself, and its
    // used count then shows where the data ended.
    Inflated r = inflate_raw(z.subspan(2, z.size() - 2));
    // Equality catches both extra bytes after the stream and a last block that ran on into the
    // checksum.
    if (2 + r.used + 4 != z.size()) throw std::runtime_error("trailing bytes");
    // The checksum is stored with its highest byte first, unlike the little-endian length fields
    // inside stored blocks.
    const std::uint32_t want = (std::uint32_t{z[z.size() - 4]} << 24) | (std::uint32_t{z[z.size() - 3]} << 16) |
                               (std::uint32_t{z[z.size() - 2]} << 8) | z[z.size() - 1];
    if (deflate::adler32(r.data) != want) throw std::runtime_error("bad adler");
    return r;
}

// Gives one word per block, such as "dyn:32767 stored:400", in the form of the reference's block
// list. The final flags are left out, so a test that cares about them has to look at the blocks.
std::string describe(const std::vector<BlockInfo>& blocks) {
    std::string s;
    for (const auto& b : blocks) {
        if (!s.empty()) s += ' ';
        s += b.type == 's' ? "stored:" : b.type == 'f' ? "fixed:" : "dyn:";
        s += std::to_string(b.count);
    }
    return s;
}

// Compresses at level 6 and derives the row count from the size; a row length of 0 means no rows
// instead of a division by zero. On an error it records a failure and returns no bytes, which a
// following inflate_zlib rejects as a short stream.
Bytes level6(const Bytes& data, std::size_t row_len) {
    const std::size_t rows = row_len == 0 ? 0 : data.size() / row_len;
    auto r = zd::compress_zlib_png_repeated(data, row_len, rows, 6);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Bytes{};
}

// Takes the writer by value because padding the last byte ends its use; callers move theirs in.
// Without align() the last pending bits would be missing from bytes.
Bytes flush_bits(zn::BitWriter w) {
    w.align();
    return std::move(w.bytes);
}

// ---- Reference streams ------------------------------------------------------------

class PngP8Level6 : public ::testing::TestWithParam<Golden> {};

// Compares the whole stream with the reference, then the block list. The stream is also decoded,
// so a difference that is expected still has to give back the input.
TEST_P(PngP8Level6, MatchesReferenceStream) {
    const Golden& g = GetParam();
    const Bytes rows = png_rows(make_image(g.kind, g.w, g.h, g.seed), g.w, g.h);
    const Bytes want = unhex(g.hex);
    ASSERT_GE(want.size(), 6u);
    // Each row is one byte longer than the image is wide, and the matcher sees the rows one at a
    // time, so the right row length is part of what makes the bytes equal.
    const Bytes got = level6(rows, g.w + 1);
    // The trailer proves the regenerated input is the reference input.
    ASSERT_EQ(hex(std::span(want).last(4)), hex(std::span(got).last(4))) << "input differs";
    const Inflated in = inflate_zlib(got);
    EXPECT_EQ(in.data, rows);
    // Stays empty for a case that has to match the reference completely.
    std::optional<std::size_t> expected_diff;
    for (const auto& k : KNOWN_DIVERGENCES)
        if (k.name == g.name) expected_diff = k.first_diff;
    if (got != want) {
        // The form of mismatch with both ends stops at the shorter stream, so when one stream is a
        // prefix of the other the position is the shorter length.
        const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
        const auto at = static_cast<std::size_t>(diff.first - got.begin());
        // An empty optional compares unequal to each position, so a difference in a case without a
        // known one fails. A known case fails too if its first difference has moved.
        if (at != expected_diff) {
            ADD_FAILURE() << g.name << ": first differing byte " << at << " of " << got.size() << " (reference "
                          << want.size() << "); blocks " << describe(in.blocks) << ", reference " << g.blocks;
        }
    } else {
        // A listed difference that has disappeared is a failure as well; its entry has to be taken
        // out of the list.
        EXPECT_FALSE(expected_diff.has_value()) << g.name << " now matches the reference";
    }
    // Checked even for known differences: the bytes may part, but the blocks must keep the same
    // kinds and counts.
    EXPECT_EQ(describe(in.blocks), g.blocks);
}

// The generator turns the case name into a test name, so each name has to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reference, PngP8Level6, ::testing::ValuesIn(GOLDENS),
                         [](const auto& info) { return std::string(info.param.name); });

// The generator's cases that have no reference stream: they must still round-trip.
struct Unreferenced {
    const char* name;
    const char* kind;
    std::size_t w, h;
    std::uint32_t seed;
};
// Also read by python_samples, so an entry added here is checked by the second decoder too.
constexpr Unreferenced UNREFERENCED[] = {
    {"runs_261", "runs", 261, 40, 3},       {"text_4096", "text", 4096, 3, 5},
    {"runs_600x300", "runs", 600, 300, 7},  {"flat_2000x500", "flat", 2000, 500, 8},
    {"noise_400x300", "noise", 400, 300, 10},
};

TEST(PngP8Level6, CasesWithoutReferenceRoundTrip) {
    for (const auto& c : UNREFERENCED) {
        const Bytes rows = png_rows(make_image(c.kind, c.w, c.h, c.seed), c.w, c.h);
        const Inflated in = inflate_zlib(level6(rows, c.w + 1));
        EXPECT_EQ(in.data, rows) << c.name;
        for (std::size_t i = 0; i < in.blocks.size(); ++i) {
            // Exactly one block is final and it is the last one, which also holds when the stream
            // has a single block.
            EXPECT_EQ(in.blocks[i].final, i + 1 == in.blocks.size());
            if (in.blocks[i].type != 's') {
                // The token limit of level 6. Stored blocks are left out because their count is in
                // bytes and may be larger.
                EXPECT_LE(in.blocks[i].count, 32767u);
            }
        }
    }
}

// ---- Block writer -----------------------------------------------------------------

// Every first difference before, at and past the 16- and 8-byte steps, in
// buffers exactly max_len long (the sanitizer build catches a read past them).
TEST(CommonPrefix, FindsTheFirstDifferenceWithoutReadingPastTheLimit) {
    for (const std::size_t max_len : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                      std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{24},
                                      std::size_t{33}, std::size_t{258}}) {
        // The round with diff equal to max_len leaves both buffers the same and expects the full
        // length back. For max_len 0 that is the only round.
        for (std::size_t diff = 0; diff <= max_len; ++diff) {
            Bytes a(max_len);
            for (std::size_t i = 0; i < max_len; ++i) a[i] = static_cast<std::uint8_t>(i * 7 + 1);
            Bytes b = a;
            // Flipping one bit makes this byte differ whatever its value is, while the bytes after
            // it stay equal. A comparison that skipped over it would give too large a result.
            if (diff < max_len) b[diff] ^= 0x10;
            EXPECT_EQ(zn::detail::common_prefix(a.data(), b.data(), max_len), diff) << max_len;
        }
    }
}

// Three header bits (final, fixed) and the seven zero bits of the end-of-block code make 10 bits,
// hence 0x03 and 0x00. In the whole stream they stand between the header 78 9C and the checksum 1
// of empty data.
TEST(EmitBlocks, EmptyListIsOneEmptyFixedBlock) {
    zn::BitWriter w;
    zn::emit_blocks({}, 32767, w);
    EXPECT_EQ(flush_bits(std::move(w)), (Bytes{0x03, 0x00}));
    EXPECT_EQ(level6({}, 1), (Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

// With extra at 0 the tokens fill one block exactly, and that block has to be the final one with
// no empty block after it. With extra at 1 a second block holds the single token left over.
TEST(EmitBlocks, BlocksAreCutByTokenCount) {
    // Literals only, so tokens and bytes correspond one to one.
    for (std::size_t max_tokens : {32767u, 16383u}) {
        for (std::size_t extra : {0u, 1u}) {
            Bytes data(max_tokens + extra);
            std::mt19937 rng(7);
            for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 17);
            std::vector<zn::DeflateToken> tokens;
            for (auto b : data) tokens.push_back(zn::DeflateToken::literal(b));
            zn::BitWriter w;
            zn::emit_blocks(tokens, max_tokens, w);
            const Inflated in = inflate_raw(flush_bits(std::move(w)));
            EXPECT_EQ(in.data, data);
            ASSERT_EQ(in.blocks.size(), 1 + extra);
            EXPECT_EQ(in.blocks[0].count, max_tokens);
            EXPECT_EQ(in.blocks[0].final, extra == 0);
            if (extra != 0) {
                EXPECT_EQ(in.blocks[1].count, 1u);
                EXPECT_TRUE(in.blocks[1].final);
            }
        }
    }
}

// The token limit of 100000 is above each size, so the data stays in one block and only the choice
// of its kind varies. A stored block has a 16-bit length, so noise of 65536 bytes has to be coded
// although storing would be shorter.
TEST(EmitBlocks, IncompressibleBlockIsStoredOnlyUpTo65535Bytes) {
    std::mt19937 rng(3);
    for (std::size_t n : {1000u, 65535u, 65536u, 70000u}) {
        Bytes data(n);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        std::vector<zn::DeflateToken> tokens;
        for (auto b : data) tokens.push_back(zn::DeflateToken::literal(b));
        zn::BitWriter w;
        zn::emit_blocks(tokens, 100000, w);
        const Inflated in = inflate_raw(flush_bits(std::move(w)));
        EXPECT_EQ(in.data, data);
        ASSERT_EQ(in.blocks.size(), 1u);
        EXPECT_EQ(in.blocks[0].type, n <= 65535 ? 's' : 'd') << n;
    }
}

// A stored block starts with three bits: the final flag and two zero type bits. After five pending
// ones (0x1F) the flag lands in bit 5, giving 0x3F, and the header fills the byte. After six or
// seven the type bits spill, so a zero byte follows before the length fields 03 00 and FC FF.
TEST(StoredBlock, HeaderBitsShareOrSpillThePendingByte) {
    struct Case {
        // Bits already in the writer when the stored block begins.
        unsigned pending;
        Bytes want;
    };
    const Case cases[] = {
        {0, {0x01, 0x03, 0x00, 0xFC, 0xFF, 7, 8, 9}},
        {5, {0x20 | 0x1F, 0x03, 0x00, 0xFC, 0xFF, 7, 8, 9}},       // header completes the byte
        {6, {0x40 | 0x3F, 0x00, 0x03, 0x00, 0xFC, 0xFF, 7, 8, 9}},  // one header bit spills
        {7, {0x80 | 0x7F, 0x00, 0x03, 0x00, 0xFC, 0xFF, 7, 8, 9}},  // two header bits spill
    };
    for (const auto& c : cases) {
        zn::BitWriter w;
        w.write_bits((1u << c.pending) - 1, c.pending);  // ones, to show where the header lands
        zn::write_stored_block_with(w, Bytes{7, 8, 9}, true);
        // The writer ends on a byte boundary, so its bytes are complete without a flush.
        EXPECT_EQ(w.bit_count, 0u);
        EXPECT_EQ(hex(w.bytes), hex(c.want)) << c.pending << " pending bits";
    }
}

TEST(FixedBlock, LiteralAndMatchCodes) {
    // "a" then a match of 258 at distance 1, final: checked by decoding and by exact bits.
    const zn::DeflateToken tokens[] = {zn::DeflateToken::literal('a'), zn::DeflateToken::match(258, 1)};
    zn::BitWriter w;
    // The fixed form is asked for directly, so the block choice in emit_blocks plays no part here.
    zn::emit_fixed_block_with(tokens, true, w);
    const Bytes got = flush_bits(std::move(w));
    const Inflated in = inflate_raw(got);
    EXPECT_EQ(in.data, Bytes(259, 'a'));
    // 3 header bits, 8 ('a'), 8 (285), 5 (distance 0), 7 (end) = 31 bits.
    EXPECT_EQ(got.size(), 4u);
}

// ---- Huffman trees ------------------------------------------------------------------

// Sum of 2^(max - len) over used symbols, which equals 2^max for a complete code.
std::uint64_t kraft(const zn::BuiltTree& t, std::size_t elems) {
    // The scale is 15 bits whatever the limit of the tree is, so a complete code gives 2^15 even
    // for trees with shorter codes. Four symbols of length 2 add 4 * 8192 = 32768.
    std::uint64_t sum = 0;
    for (std::size_t s = 0; s < elems; ++s)
        if (t.nodes[s].len != 0) sum += std::uint64_t{1} << (15 - t.nodes[s].len);
    return sum;
}

// Frequencies 1, 1, 2, 3, 5 and so on merge into a chain, so 30 symbols would need codes of up to
// 29 bits. The builder has to shorten them to the limit of the tree, and the result must still be
// a complete code with a correct cost.
TEST(BuildTree, OverflowRepairKeepsKraftEquality) {
    struct Case {
        const zn::TreeDesc* desc;
        // The first symbols of the table get a frequency; the others stay at 0 and must get no
        // code.
        std::size_t used;
    };
    const Case cases[] = {{&zn::literal_desc(), 30}, {&zn::codelength_desc(), 19}, {&zn::distance_desc(), 30}};
    for (const auto& c : cases) {
        // Fibonacci frequencies give a chain as deep as the symbol count.
        std::vector<std::uint32_t> freq(c.desc->elems, 0);
        std::uint32_t a = 1, b = 1;
        for (std::size_t s = 0; s < c.used; ++s) {
            freq[s] = a;
            const std::uint32_t n = a + b;
            // The 30th number of the series is 832040, so neither the frequencies nor their sum
            // overflow 32 bits.
            a = b;
            b = n;
        }
        const zn::BuiltTree t = zn::build_tree(*c.desc, freq);
        unsigned deepest = 0;
        std::int64_t cost = 0;
        for (std::size_t s = 0; s < c.used; ++s) {
            deepest = std::max<unsigned>(deepest, t.nodes[s].len);
            // Shortening the tree may move symbols, but each used one has to keep a code.
            ASSERT_GT(t.nodes[s].len, 0u);
            // Symbols from extra_base on are followed by extra bits, which belong to the cost. The
            // second test keeps the index within extra_bits.
            const unsigned xbits = s >= c.desc->extra_base && s - c.desc->extra_base < c.desc->extra_bits.size()
                                       ? c.desc->extra_bits[s - c.desc->extra_base]
                                       : 0;
            cost += std::int64_t{freq[s]} * (t.nodes[s].len + xbits);
        }
        // Equality, not just a limit: the deepest codes have to use the full length allowed, which
        // shows that the repair did take place.
        EXPECT_EQ(deepest, c.desc->max_length);
        EXPECT_EQ(kraft(t, c.desc->elems), std::uint64_t{1} << 15);
        // opt_len is the cost in bits of the coded symbols with their extra bits, recomputed here
        // from the frequencies. It is the figure to watch when the repair changes, since the
        // lengths alone may look right.
        EXPECT_EQ(t.opt_len, cost);
        EXPECT_EQ(t.max_code, static_cast<int>(c.used) - 1);
    }
}

// A tree needs two symbols, so missing ones are added with length 1. In these cases the added
// symbol is the next higher one while the highest used symbol is below 2, and otherwise symbol 0.
// An added symbol leaves the cost as it was: {5} costs 3 * (1 + 1) = 6, from the used symbol
// alone.
TEST(BuildTree, TooFewSymbolsAreCompleted) {
    struct Case {
        std::vector<std::size_t> used;
        std::size_t a, b;  // the two symbols that get codes
        std::int64_t opt_len;
    };
    const Case cases[] = {
        {{}, 0, 1, 0},  // no matches: symbols 0 and 1, each forced in at -1 and counted at +1
        {{0}, 0, 1, 3},
        {{1}, 1, 2, 3},
        {{5}, 0, 5, 6},  // distance code 5 has one extra bit
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> freq(zn::D_CODES, 0);
        for (auto s : c.used) freq[s] = 3;
        const zn::BuiltTree t = zn::build_tree(zn::distance_desc(), freq);
        for (std::size_t s = 0; s < zn::D_CODES; ++s) {
            EXPECT_EQ(t.nodes[s].len, (s == c.a || s == c.b) ? 1u : 0u) << "symbol " << s;
        }
        // The highest symbol with a code may be an added one: for {1} it is 2, not 1.
        EXPECT_EQ(t.max_code, static_cast<int>(std::max(c.a, c.b)));
        EXPECT_EQ(t.opt_len, c.opt_len);
    }
}

TEST(BuildTree, EqualFrequenciesPreferShallowerSubtreesThenLowerSymbols) {
    // Four equal symbols make a complete tree of depth 2; codes follow symbol order.
    std::vector<std::uint32_t> freq(zn::BL_CODES, 0);
    for (std::size_t s : {2u, 3u, 7u, 9u}) freq[s] = 5;
    const zn::BuiltTree t = zn::build_tree(zn::codelength_desc(), freq);
    for (std::size_t s : {2u, 3u, 7u, 9u}) EXPECT_EQ(t.nodes[s].len, 2u);
    // Canonical codes 00, 01, 10, 11, stored bit-reversed.
    EXPECT_EQ(t.nodes[2].code, 0u);
    // The writer sends the lowest bit first while a decoder needs the highest bit of a code first,
    // so codes are kept reversed: 01 becomes 10, which is 2.
    EXPECT_EQ(t.nodes[3].code, 2u);
    EXPECT_EQ(t.nodes[7].code, 1u);
    EXPECT_EQ(t.nodes[9].code, 3u);
}

TEST(Adler32, KnownValues) {
    // The low half starts at 1 and the high half at 0, so empty data gives 1.
    EXPECT_EQ(deflate::adler32({}), 1u);
    const std::string_view wiki = "Wikipedia";
    EXPECT_EQ(deflate::adler32(std::span(reinterpret_cast<const std::uint8_t*>(wiki.data()), wiki.size())), 0x11E60398u);
    // Long runs of 0xFF exercise the deferred reduction.
    const Bytes ff(100000, 0xFF);
    std::uint32_t a = 1, b = 0;
    // The plain form of the sum, reduced after each byte. It cannot overflow, so it can judge the
    // faster version under test.
    for (auto x : ff) a = (a + x) % 65521, b = (b + a) % 65521;
    EXPECT_EQ(deflate::adler32(ff), (b << 16) | a);
}

// ---- Level-6 matcher ----------------------------------------------------------------

TEST(Level6Matcher, ShortInputIsTokenizedOnlyByTheFlushingCall) {
    Bytes data(261);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 5);
    auto m = zn::Level6Matcher::new_(data, 128, 128);
    m.process(data.size(), false);
    EXPECT_TRUE(m.tokens().empty());
    EXPECT_EQ(m.strstart(), 0u);
    m.process(data.size(), true);
    EXPECT_EQ(m.strstart(), data.size());
    std::size_t covered = 0;
    // The tokens differ in length because the data repeats, so the check adds up the bytes each
    // one covers; a gap or an overlap would change the sum.
    for (auto t : m.tokens()) covered += t.covered();
    EXPECT_EQ(covered, data.size());
}

TEST(Level6Matcher, SlidePrunesEntriesBelowTheWindow) {
    std::mt19937 rng(11);
    Bytes data(200000);
    // Four byte values allow only 256 different groups of four bytes, so the hash chains grow long
    // and hold many old positions at each window move.
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 4);
    auto m = zn::Level6Matcher::new_(data, 128, 128);
    std::size_t end = 0;
    for (std::size_t k = 0; k < data.size() / 1000; ++k) {
        // The boundary call stands between two rows, so it is left out before the first one.
        if (k != 0) m.refill_boundary();
        end += 1000;
        // The argument is the end of the input available so far, counted from the start of the
        // data, not the length of the new row.
        m.process(end, false);
        // The window never trails the current position by 65274 or more.
        ASSERT_LT(m.strstart() - m.window_base(), zn::Level6Matcher::SLIDE_AT);
        // 0 marks an empty entry. Any other entry has to lie inside the current window, since an
        // older position could no longer be compared or reached.
        for (auto v : m.head()) ASSERT_TRUE(v == 0 || v >= m.window_base());
        for (auto v : m.prev()) ASSERT_TRUE(v == 0 || v >= m.window_base());
    }
    m.process(end, true);
    // Shows that the window moved at least three times; otherwise the checks above would have had
    // nothing to find.
    EXPECT_GE(m.window_base(), 3u * 32768u);
    std::size_t max_distance = 0;
    for (auto t : m.tokens())
        if (!t.is_literal()) max_distance = std::max(max_distance, t.distance());
    EXPECT_LE(max_distance, zn::Level6Matcher::MAX_DIST);
}

// Every window move lowers the 16-bit table entries; the chains must stay
// exactly those of full positions. The token hash was taken from a matcher
// keeping full positions and never lowering them.
TEST(Level6Matcher, WindowMovesKeepEveryChain) {
    std::mt19937 rng(5);
    Bytes data(400000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i % 7000 < 3500 ? rng() % 4 : (i / 3) % 251);
    auto m = zn::Level6Matcher::new_(data, 128, 128);
    std::size_t end = 0;
    for (std::size_t k = 0; k < data.size() / 1000; ++k) {
        if (k != 0) m.refill_boundary();
        end += 1000;
        m.process(end, false);
        // The upper limit matters too: a recent entry that a move failed to lower would read as a
        // position 32768 bytes too far ahead. The limit leaves some room past end.
        for (auto v : m.head()) ASSERT_TRUE(v == 0 || (v >= m.window_base() && v < end + 300));
    }
    m.process(end, true);
    EXPECT_GE(m.window_base(), 10u * 32768u);
    // Folds length and value of each token in order into one number, so a changed, missing or
    // swapped token gives another result. The unsigned products wrap by definition.
    std::uint64_t h = 1469598103934665603ull;
    for (const auto t : m.tokens()) {
        h = (h ^ t.length) * 1099511628211ull;
        h = (h ^ t.value) * 1099511628211ull;
    }
    EXPECT_EQ(m.tokens().size(), 31644u);
    EXPECT_EQ(h, 0x9657ca67e4be23d2ull);
    // Feeding by hand has to equal the library's own row loop for the same row length.
    EXPECT_EQ(m.tokens(), zn::tokenize_level6_rows(data, 1000, data.size() / 1000));
}

// The head table moves only the parts written since the last window move and
// empties the others; either way each entry must still name a position whose
// four bytes have its hash. Input switching alphabets for longer than two
// moves leaves parts unwritten, then writes them again.
TEST(Level6Matcher, HeadEntriesKeepTheirHashAcrossMoves) {
    std::mt19937 rng(12);
    Bytes data(360000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The byte values are 0 to 3, then 100 to 103, then 0 to 3 again, 120000 bytes each. That
        // is longer than two window moves of 32768, so the entries of the idle alphabet grow old
        // before it returns.
        const std::uint8_t base = (i / 120000) % 2 == 0 ? 0 : 100;
        data[i] = static_cast<std::uint8_t>(base + rng() % 4);
    }
    auto m = zn::Level6Matcher::new_(data, 128, 128);
    std::size_t end = 0;
    for (std::size_t k = 0; k < data.size() / 1000; ++k) {
        if (k != 0) m.refill_boundary();
        end += 1000;
        m.process(end, false);
        // Each check scans the whole table, so it is done for every tenth row only, 36 times in
        // all.
        if (k % 10 != 9) continue;
        const auto head = m.head();
        for (std::size_t h = 0; h < head.size(); ++h) {
            // Empty entries have no position to test, and a position too near the end of the data
            // has no four bytes to hash.
            if (head[h] == 0 || head[h] + 4 > data.size()) continue;
            ASSERT_EQ(zn::hash4(data.data() + head[h]), h) << "row " << k;
        }
    }
    m.process(end, true);
    EXPECT_GE(m.window_base(), 9u * 32768u);
    EXPECT_EQ(m.tokens(), zn::tokenize_level6_rows(data, 1000, data.size() / 1000));
}

TEST(Level6Matcher, EverySlideKernelGivesTheSameEntries) {
    std::mt19937 rng(4);
    std::vector<std::uint16_t> table(1000 + 37);  // odd length: every kernel's tail runs
    for (auto& v : table) v = static_cast<std::uint16_t>(rng());
    // The values around the border: 0, 1 and 32768 all become 0, 32769 becomes 1 and 65535 becomes
    // 32767.
    table[0] = 0, table[1] = 1, table[2] = 32768, table[3] = 32769, table[4] = 65535;
    std::vector<std::uint16_t> want = table;
    // The expected rule is a subtraction that stops at 0, so a position that leaves the window
    // turns into the empty mark instead of wrapping to a large number.
    for (auto& v : want) v = static_cast<std::uint16_t>(v > 32768 ? v - 32768 : 0);
    for (const auto kernel : {zn::SlideKernel::Plain, zn::SlideKernel::Sse2, zn::SlideKernel::Avx2,
                              zn::SlideKernel::Avx512}) {
        std::vector<std::uint16_t> got = table;
        zn::slide_entries_with(got, kernel);
        // Kernels that the processor lacks are not skipped: the call has to give the right entries
        // for them too, and the message then says plain.
        EXPECT_EQ(got, want) << static_cast<int>(kernel) << (zn::slide_kernel_available(kernel) ? "" : " (plain)");
    }
}

// The test looks at the first bytes and at a group that ends at offset best_len, the byte a longer
// match would need. For 6 the second group covers offsets 3 to 6, which agree; for 7 it covers 4
// to 7, and offset 7 differs (8 against 0).
TEST(Level6Matcher, CandidateTestComparesBothEnds) {
    const Bytes w = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6, 7, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0};
    // The two copies agree on 7 bytes.
    EXPECT_TRUE(zn::medium_candidate_can_improve(w, 0, 9, 2));   // 2 bytes at 0 and at 1
    EXPECT_TRUE(zn::medium_candidate_can_improve(w, 0, 9, 6));   // 4 bytes at 0 and at 3
    EXPECT_FALSE(zn::medium_candidate_can_improve(w, 0, 9, 7));  // 4 bytes at 4: the 8th differs
    EXPECT_FALSE(zn::medium_candidate_can_improve(w, 0, 9, 8));  // 8 bytes at 0
}

// A current match "abcd" of 4 bytes followed by a match ahead "efghijk" whose
// earlier copy is preceded by `before` (3 bytes that may or may not equal "bcd").
std::vector<zn::DeflateToken> handover_tokens(std::string_view before) {
    // Positions in the finished string: "abcd" at 1, before at 7, "efghijk" at 10, and the text to
    // be matched at 18. So "abcd" matches at distance 17 and "efghijk", at 22, at distance 12.
    // With "bcd" as before, the ten bytes from 19 on also match at distance 12.
    std::string s;
    // Keeps the first "abcd" away from position 0, because 0 means empty in the hash tables.
    s += '\0';
    s += "abcdQ";
    s += "Z";
    s += before;
    s += "efghijkY";
    s += "abcdefghijkR";
    // Enough input after the interesting part that the end of the data does not limit the matches.
    s += std::string(300, '\xFF');
    const Bytes data(s.begin(), s.end());
    auto m = zn::Level6Matcher::new_(data, 128, 128);
    m.process(data.size(), true);
    return m.tokens();
}

TEST(Level6Matcher, HandOverMovesBytesToTheMatchAhead) {
    using T = zn::DeflateToken;
    // Extended backwards by 3: the current match shrinks to one literal, the match ahead grows by 3.
    const auto moved = handover_tokens("bcd");
    ASSERT_GT(moved.size(), 20u);
    // The first 18 bytes have no earlier copy, so token numbers and positions agree up to 18.
    for (std::size_t i = 0; i < 18; ++i) EXPECT_TRUE(moved[i].is_literal()) << i;
    EXPECT_EQ(moved[18], T::literal('a'));
    EXPECT_EQ(moved[19], T::match(10, 12));
    EXPECT_EQ(moved[20], T::literal('R'));
    // Only one byte could move: the current match would keep 3 bytes, so nothing changes.
    const auto kept = handover_tokens("bxd");
    ASSERT_GT(kept.size(), 20u);
    // The "x" lets only the "d" in front of "efghijk" agree, so both matches stay as they were
    // found.
    EXPECT_EQ(kept[18], T::match(4, 17));
    EXPECT_EQ(kept[19], T::match(7, 12));
    EXPECT_EQ(kept[20], T::literal('R'));
}

// A row boundary affects what the matcher does next, so the same bytes as one long row give
// another stream. The decoded data and the checksum must not change.
TEST(Level6Matcher, RowLengthChangesTokensNotData) {
    const Bytes rows = png_rows(make_image("runs", 300, 60, 5), 300, 60);
    const Bytes a = level6(rows, 301);
    const Bytes b = level6(rows, rows.size());
    EXPECT_EQ(inflate_zlib(a).data, rows);
    EXPECT_EQ(inflate_zlib(b).data, rows);
    EXPECT_EQ(hex(std::span(a).last(4)), hex(std::span(b).last(4)));
    EXPECT_NE(a, b);
}

// ---- Round trips over row lengths and data kinds --------------------------------------

Bytes sample_data(std::string_view kind, std::size_t n) {
    Bytes d(n);
    // Seeded with the size, so the same kind and length give the same bytes in each test and
    // process.
    std::mt19937 rng(static_cast<std::uint32_t>(n));
    if (kind == "zeros") return d;
    if (kind == "periodic") {
        // A pattern with a period of 13, raised by 1 at every 300th byte, which breaks up the long
        // matches.
        for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>((i * 7) % 13 + (i % 300 == 0));
    } else if (kind == "text") {
        const Bytes img = make_image("text", n, 1, 17);
        d = img;
    } else {
        // Any other kind name ends up here, so a misspelled kind silently gives noise.
        for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    }
    return d;
}

class Level6RoundTrip : public ::testing::TestWithParam<std::tuple<std::size_t, const char*>> {};

TEST_P(Level6RoundTrip, InflatesToTheInput) {
    const auto [row_len, kind] = GetParam();
    // One row, two rows, and enough rows to pass 140000 bytes, so that the window has to move. For
    // a row length of 4097 the last is 35 rows.
    for (std::size_t rows : {std::size_t{1}, std::size_t{2}, 140000 / row_len + 1}) {
        const Bytes data = sample_data(kind, row_len * rows);
        const Bytes z = level6(data, row_len);
        ASSERT_EQ(z[0], 0x78);
        ASSERT_EQ(z[1], 0x9C);
        const Inflated in = inflate_zlib(z);
        ASSERT_EQ(in.data, data) << kind << " row_len " << row_len << " rows " << rows;
        // The count of a stored block is in bytes, not tokens, so it is replaced by 0 and passes.
        for (const auto& b : in.blocks) EXPECT_LE(b.type == 's' ? 0 : b.count, 32767u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Level6RoundTrip,
                         ::testing::Combine(::testing::Values(1, 3, 261, 262, 263, 4097),
                                            ::testing::Values("zeros", "periodic", "text", "noise")));

// Past 2 MiB held in one open block the stream takes the room for the input it
// expects at once; whatever the caller expects, the bytes stay the same.
TEST(Level6Stream, ExpectedInputChangesNoByte) {
    // 3 MiB hold 767 whole rows, 3142399 bytes, so the open block grows past the 2 MiB at which
    // the expected size comes into play.
    const std::size_t row_len = 4097;
    const std::size_t rows = (std::size_t{3} << 20) / row_len;
    const Bytes data = sample_data("periodic", row_len * rows);
    const Bytes want = zn::compress_level6_repeated(data, row_len, rows, 32767);
    const Inflated in = inflate_zlib(want);
    ASSERT_EQ(in.data, data);
    // Without this the test could pass without reaching the large open block it is about.
    ASSERT_EQ(in.blocks.size(), 1u);  // one block holds the whole input
    // No hint at all, then hints of nothing, a third, the exact size and four times the size. A
    // wrong hint may cost memory but must not change the stream.
    for (const std::optional<std::size_t> expect :
         {std::optional<std::size_t>{}, std::optional<std::size_t>{0}, std::optional<std::size_t>{data.size() / 3},
          std::optional<std::size_t>{data.size()}, std::optional<std::size_t>{data.size() * 4}}) {
        zn::Level6Stream stream({}, 32767);
        if (expect) stream.expect_input(*expect);
        for (std::size_t k = 0; k < rows; ++k) {
            ASSERT_TRUE(stream.add_row(std::span<const std::uint8_t>(data).subspan(k * row_len, row_len), nullptr));
        }
        const auto got = stream.finish(nullptr);
        ASSERT_TRUE(got);
        // The number 12345 only labels the round without a hint in a failure message.
        EXPECT_EQ(*got, want) << expect.value_or(12345);
    }
}

// Blocks covering more than 65535 bytes are never stored, so the stream lets
// their bytes go early; the stored blocks between them still get theirs,
// whether the steps run together or apart.
TEST(Level6Stream, LongBlocksDoNotPinTheStoredOnes) {
    const std::size_t row_len = 3001;
    Bytes data;
    std::mt19937 rng(9);
    for (int part = 0; part < 10; ++part) {
        // Runs of 1000 equal bytes need few tokens, so one block can cover a great many bytes; the
        // noise after them gives the stored blocks.
        for (std::size_t i = 0; i < 300000; ++i) data.push_back(static_cast<std::uint8_t>((i / 1000) % 7));
        for (std::size_t i = 0; i < 150000; ++i) data.push_back(static_cast<std::uint8_t>(rng()));
    }
    // Cut to whole rows, since the streams below take only full rows and have to see the same data
    // as the reference.
    data.resize(data.size() / row_len * row_len);
    const std::size_t rows = data.size() / row_len;
    // 200 tokens cover at most 200 * 258 = 51600 bytes, so each block could still be stored. 4000
    // tokens can cover a whole section of runs, far more than 65535 bytes.
    for (const std::size_t block_tokens : {std::size_t{200}, std::size_t{4000}}) {
        const auto tokens = zn::tokenize_level6_rows(data, row_len, rows);
        // The reference result, made from the complete token list in one go.
        const Bytes want = *zn::finish_zlib_stream(0x9C, tokens, data, block_tokens, nullptr);
        const Inflated in = inflate_zlib(want);
        ASSERT_EQ(in.data, data);
        std::size_t stored = 0;
        for (const auto& b : in.blocks) stored += b.type == 's' ? 1 : 0;
        // The input has to produce stored blocks, or the comparison would say nothing about their
        // bytes being kept.
        ASSERT_GT(stored, 0u);
        zn::Level6Stream whole({}, block_tokens);
        zn::Level6Stream apart({}, block_tokens);
        for (std::size_t k = 0; k < rows; ++k) {
            const auto row = std::span<const std::uint8_t>(data).subspan(k * row_len, row_len);
            ASSERT_TRUE(whole.add_row(row, nullptr));
            apart.append_row(row);
            // The second stream gathers 64 rows before it runs its steps one by one. The rows left
            // after the last full group are handled by finish().
            if (k % 64 == 63) {
                ASSERT_TRUE(apart.tokenize_rows(nullptr));
                ASSERT_TRUE(apart.write_ready(nullptr));
                apart.hand_made_blocks();
            }
        }
        EXPECT_EQ(*whole.finish(nullptr), want) << block_tokens;
        EXPECT_EQ(*apart.finish(nullptr), want) << block_tokens;
    }
}

TEST(Level6, TiffBlockLimit) {
    const Bytes data = png_rows(make_image("runs", 999, 200, 3), 999, 200);
    const Bytes z = zn::compress_level6_repeated(data, 1000, 200, 16383);
    const Inflated in = inflate_zlib(z);
    EXPECT_EQ(in.data, data);
    ASSERT_GT(in.blocks.size(), 1u);
    // The last block holds whatever is left. Each coded block before it has to be full, because
    // only the token count cuts blocks.
    for (std::size_t i = 0; i + 1 < in.blocks.size(); ++i) {
        if (in.blocks[i].type != 's') {
            EXPECT_EQ(in.blocks[i].count, 16383u);
        }
    }
}

// ---- zlib stream writer: level check and level 0 --------------------------------------

TEST(ZlibWriter, LevelAboveNineIsRefused) {
    const Bytes data(10, 1);
    tarnwick::codecs::error::WorkToken token;
    const std::array<const tarnwick::codecs::error::WorkToken*, 2> tokens = {nullptr, &token};
    // The first value above the range and the largest the type can hold, each tried with and
    // without a work token, so both paths have to refuse.
    for (std::uint8_t level : {10, 255}) {
        for (const auto* t : tokens) {
            const auto r = zd::compress_zlib_png_repeated(data, 10, 1, level, t);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, tarnwick::codecs::error::CodecErrorKind::Parameter);
            EXPECT_EQ(r.error().message, "invalid compression input: compression level is outside 0..=9");
        }
    }
}

TEST(ZlibWriter, Level0EmptyInput) {
    const auto r = zd::compress_zlib_png_repeated({}, 0, 0, 0);
    ASSERT_TRUE(r.has_value());
    // The header 78 01, a final stored block with length 0 and its complement FFFF, then the
    // checksum 1.
    EXPECT_EQ(hex(*r), "78010100" "00ffff00000001");
}

// Rows are gathered until they reach at least 32768 bytes: with rows of 1000 that is 33 rows. What
// was gathered is written in blocks of at most 65535 bytes, so 100000 gives 65535 and 34465. The
// final block takes the rest and is empty if nothing is left.
TEST(ZlibWriter, Level0BlockCuts) {
    struct Case {
        std::size_t row_len, rows;
        std::vector<std::size_t> blocks;  // every block's length; the last is final
    };
    const Case cases[] = {
        {32768, 1, {32768, 0}},
        {100000, 1, {65535, 34465, 0}},
        {50000, 2, {50000, 50000, 0}},
        {1000, 33, {33000, 0}},
        {1000, 40, {33000, 7000}},
        {7, 3, {21}},
    };
    for (const auto& c : cases) {
        const Bytes data = sample_data("noise", c.row_len * c.rows);
        const auto r = zd::compress_zlib_png_repeated(data, c.row_len, c.rows, 0);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)[0], 0x78);
        EXPECT_EQ((*r)[1], 0x01);
        const Inflated in = inflate_zlib(*r);
        EXPECT_EQ(in.data, data);
        std::vector<std::size_t> lens;
        for (const auto& b : in.blocks) {
            EXPECT_EQ(b.type, 's');
            lens.push_back(b.count);
        }
        EXPECT_EQ(lens, c.blocks) << c.row_len << "x" << c.rows;
    }
}

TEST(ZlibWriter, RowsThatDisagreeWithTheInputStillGiveItsStream) {
    const Bytes data = sample_data("text", 70001);
    struct Case {
        std::size_t row_len, rows;
    };
    // Too few rows, too many, a row length of 0, no rows, and a product that wraps around
    // SIZE_MAX. The row figures only guide the work: the stream has to hold all of the input in
    // each case.
    for (const auto& c : {Case{1000, 3}, Case{1000, 500}, Case{0, 9}, Case{70001, 0}, Case{SIZE_MAX, 2}}) {
        for (std::uint8_t level : {0, 6}) {
            const auto r = zd::compress_zlib_png_repeated(data, c.row_len, c.rows, level);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(inflate_zlib(*r).data, data) << c.row_len << "x" << c.rows << " level " << int{level};
        }
    }
}

TEST(ZlibWriter, EveryLevelHasItsHeaderAndRoundTrips) {
    // The second header byte carries a hint of the level, so several levels share a value, and it
    // makes each pair with 0x78 a multiple of 31: 0x785E is 31 * 994.
    constexpr std::array<std::uint8_t, 10> FLG = {0x01, 0x01, 0x5E, 0x5E, 0x5E, 0x5E, 0x9C, 0xDA, 0xDA, 0xDA};
    for (std::uint8_t level = 0; level <= 9; ++level) {
        for (const char* kind : {"zeros", "periodic", "text", "noise"}) {
            for (std::size_t row_len : {1u, 263u, 4097u}) {
                // The number of rows is chosen to pass 90000 bytes for each row length, so more
                // than one window is covered.
                const Bytes data = sample_data(kind, row_len * (90000 / row_len + 1));
                const auto r = zd::compress_zlib_png_repeated(data, row_len, data.size() / row_len, level);
                ASSERT_TRUE(r.has_value());
                ASSERT_GE(r->size(), 6u);
                EXPECT_EQ((*r)[0], 0x78);
                EXPECT_EQ((*r)[1], FLG[level]) << int{level};
                const Inflated in = inflate_zlib(*r);
                EXPECT_EQ(in.data, data) << kind << " rows of " << row_len << " level " << int{level};
            }
        }
        const auto empty = zd::compress_zlib_png_repeated({}, 0, 0, level);
        ASSERT_TRUE(empty.has_value());
        EXPECT_TRUE(inflate_zlib(*empty).data.empty()) << int{level};
    }
}

TEST(ZlibWriter, Level6IsTheEngineStream) {
    const Bytes data = sample_data("periodic", 5000);
    const auto r = zd::compress_zlib_png_repeated(data, 500, 10, 6);
    ASSERT_TRUE(r.has_value());
    // The general entry point must add nothing of its own at level 6: it is the engine with a
    // limit of 32767 tokens per block.
    EXPECT_EQ(*r, zn::compress_level6_repeated(data, 500, 10, 32767));
}

// ---- Python's zlib as a second, independent decoder ---------------------------------

struct Sample {
    Bytes input;
    Bytes stream;
};

// The streams of the tests above, made again here: every test runs in its own process.
std::vector<Sample> python_samples() {
    std::vector<Sample> out;
    for (const Golden& g : GOLDENS) {
        // The stream is made before the rows are moved into the sample, since the move leaves them
        // empty.
        Bytes rows = png_rows(make_image(g.kind, g.w, g.h, g.seed), g.w, g.h);
        Bytes z = level6(rows, g.w + 1);
        out.push_back({std::move(rows), std::move(z)});
    }
    for (const auto& c : UNREFERENCED) {
        Bytes rows = png_rows(make_image(c.kind, c.w, c.h, c.seed), c.w, c.h);
        Bytes z = level6(rows, c.w + 1);
        out.push_back({std::move(rows), std::move(z)});
    }
    for (std::size_t row_len : {1u, 3u, 261u, 262u, 263u, 4097u}) {
        for (const char* kind : {"zeros", "periodic", "text", "noise"}) {
            for (std::size_t rows : {std::size_t{1}, 140000 / row_len + 1}) {
                Bytes data = sample_data(kind, row_len * rows);
                Bytes z = level6(data, row_len);
                out.push_back({std::move(data), std::move(z)});
            }
        }
    }
    for (std::size_t row_len : {1000u, 32768u, 100000u}) {
        Bytes data = sample_data("noise", row_len * 2);
        Bytes z = *zd::compress_zlib_png_repeated(data, row_len, 2, 0);
        out.push_back({std::move(data), std::move(z)});
    }
    for (std::uint8_t level = 1; level <= 9; ++level) {
        for (const char* kind : {"zeros", "periodic", "text", "noise"}) {
            Bytes data = sample_data(kind, 263 * 400);
            Bytes z = *zd::compress_zlib_png_repeated(data, 263, 400, level);
            out.push_back({std::move(data), std::move(z)});
        }
    }
    // Empty input at level 0 and level 6, where the stream is little more than header and
    // checksum.
    out.push_back({{}, *zd::compress_zlib_png_repeated({}, 0, 0, 0)});
    out.push_back({{}, level6({}, 1)});
    return out;
}

TEST(PythonZlib, InflatesOurStreams) {
    const std::vector<Sample> samples = python_samples();
    if (std::system("python3 -c 'import zlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    // The process number keeps test processes that run side by side out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("zlib_ng_test_" + std::to_string(static_cast<unsigned long>(::getpid())));
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The unnamed stream is destroyed at the end of the statement, which writes out and closes
        // the file before Python opens it.
        std::ofstream(dir / (std::to_string(i) + ".in"), std::ios::binary)
            .write(reinterpret_cast<const char*>(samples[i].input.data()),
                   static_cast<std::streamsize>(samples[i].input.size()));
        std::ofstream(dir / (std::to_string(i) + ".z"), std::ios::binary)
            .write(reinterpret_cast<const char*>(samples[i].stream.data()),
                   static_cast<std::streamsize>(samples[i].stream.size()));
    }
    // The script pairs each .z file with its .in file and names the ones that differ.
    // zlib.decompress also checks the checksum, and its error counts as a mismatch, so one bad
    // stream does not hide the others.
    const std::string script =
        "import sys, zlib, pathlib\n"
        "d = pathlib.Path(sys.argv[1]); bad = 0\n"
        "for z in sorted(d.glob('*.z')):\n"
        "    src = z.with_suffix('.in').read_bytes()\n"
        "    try:\n"
        "        ok = zlib.decompress(z.read_bytes()) == src\n"
        "    except zlib.error:\n"
        "        ok = False\n"
        "    if not ok:\n"
        "        print('mismatch', z.name); bad += 1\n"
        "sys.exit(1 if bad else 0)\n";
    std::ofstream(dir / "check.py") << script;
    const std::string cmd = "python3 '" + (dir / "check.py").string() + "' '" + dir.string() + "'";
    const int rc = std::system(cmd.c_str());
    // Removed before the result is judged, so a mismatch leaves no files behind.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(rc, 0) << "python zlib rejected a stream";
}

// ---- Token forms -------------------------------------------------------------------

namespace err = tarnwick::codecs::error;

// Checkpoints a call takes: the progress count of an unlimited token.
template <class F>
std::uint64_t checkpoints_of(F&& f) {
    err::WorkToken token;
    EXPECT_TRUE(f(&token));
    return *token.progress;
}

// A token that stops work once more than n checkpoints are taken. Each run needs a new one,
// because the count stays in the token.
err::WorkToken limited(std::uint64_t n) {
    return *tarnwick::work_budget_token(n, tarnwick::types::error::ResourceLimit::EncodeWorkUnits);
}

TEST(TokenForms, WriteTheSameBytesAndStopAtTheBudget) {
    struct Case {
        const char* name;
        Bytes data;
        std::size_t row_len;
        std::uint8_t level;
    };
    const Bytes few = png_rows(make_image("few", 300, 200, 6), 300, 200);
    const Bytes big = sample_data("noise", 70000);
    const Case cases[] = {
        {"few level 6", few, 301, 6},
        {"noise level 6 (stored blocks)", sample_data("noise", 40000), 400, 6},
        {"periodic level 6 (slides)", sample_data("periodic", 200000), 1000, 6},
        {"empty level 6", {}, 1, 6},
        {"noise level 0", big, 1000, 0},
        {"empty level 0", {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t rows = c.row_len == 0 ? 0 : c.data.size() / c.row_len;
        const Bytes plain = *zd::compress_zlib_png_repeated(c.data, c.row_len, rows, c.level);
        err::WorkToken token;
        const auto with = zd::compress_zlib_png_repeated(c.data, c.row_len, rows, c.level, &token);
        ASSERT_TRUE(with.has_value());
        EXPECT_EQ(*with, plain);
        // Taken from a run without a limit; the budgets below are built around this number.
        const std::uint64_t n = *token.progress;
        // Keeps n / 2 at 1 or more, since a checkpoint number of 0 would not be reported and the
        // run would not be cancelled.
        ASSERT_GT(n, 2u);
        // A budget of exactly the checkpoints taken suffices; one less stops at the last one.
        err::WorkToken enough = limited(n);
        EXPECT_EQ(*zd::compress_zlib_png_repeated(c.data, c.row_len, rows, c.level, &enough), plain);
        err::WorkToken short_by_one = limited(n - 1);
        const auto r = zd::compress_zlib_png_repeated(c.data, c.row_len, rows, c.level, &short_by_one);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, err::CodecErrorKind::WorkBudgetExceeded);
        // The error tells the budget and the checkpoint that broke it: with n - 1 allowed, the
        // n-th is the one refused.
        EXPECT_EQ(r.error().maximum, n - 1);
        EXPECT_EQ(r.error().observed, n);
        // The progress callback may cancel at any checkpoint.
        for (std::uint64_t at : {std::uint64_t{1}, n / 2, n}) {
            // The callback gets the running count and returns true to stop. The first, a middle
            // and the last checkpoint are tried, so even work that is nearly done has to end as
            // cancelled.
            err::WorkToken cancel;
            cancel.callback = std::make_shared<std::function<bool(std::uint64_t)>>(
                [at](std::uint64_t count) { return count == at; });
            const auto rc = zd::compress_zlib_png_repeated(c.data, c.row_len, rows, c.level, &cancel);
            ASSERT_FALSE(rc.has_value());
            EXPECT_EQ(rc.error().kind, err::CodecErrorKind::Cancelled);
            EXPECT_TRUE(*cancel.cancel);
        }
    }
}

TEST(TokenForms, EngineFormsMatch) {
    const Bytes data = png_rows(make_image("runs", 600, 300, 7), 600, 300);
    err::WorkToken token;
    EXPECT_EQ(*zn::compress_level6_repeated_with(data, 601, 300, 16383, &token),
              zn::compress_level6_repeated(data, 601, 300, 16383));
    EXPECT_EQ(*zn::tokenize_level6_rows_with(data, 601, 300, &token), zn::tokenize_level6_rows(data, 601, 300));
    // Stored, fixed and dynamic blocks, each written both ways.
    std::mt19937 rng(11);
    Bytes noise(3000);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    for (const Bytes& input : {noise, Bytes{1, 2, 3}, sample_data("text", 5000)}) {
        const auto tokens = zn::tokenize_level6_rows(input, input.size(), 1);
        zn::BitWriter a;
        zn::BitWriter b;
        // A limit of 100 tokens splits the larger inputs into many blocks, so the block ends are
        // compared as well.
        zn::emit_blocks(tokens, 100, a);
        ASSERT_TRUE(zn::emit_blocks_with(tokens, 100, b, &token).has_value());
        EXPECT_EQ(flush_bits(std::move(a)), flush_bits(std::move(b)));
    }
}

TEST(TokenForms, CheckpointCounts) {
    // Stored data: one checkpoint after each piece of at most 1024 bytes, none for an empty block.
    for (const auto& [n, want] : {std::pair{0u, 0u}, {1u, 1u}, {1024u, 1u}, {1025u, 2u}, {2500u, 3u}}) {
        const Bytes data(n, 7);
        Bytes out;
        EXPECT_EQ(checkpoints_of([&](const err::WorkToken* t) {
                      return zd::write_stored_block_bounded_with_token(out, data, 0x01, t).has_value();
                  }),
                  want)
            << n;
        Bytes plain;
        zd::write_stored_block(plain, data, 0x01);
        EXPECT_EQ(out, plain);
    }
    // Adler-32: one before each run of 5552 bytes, one after the last.
    for (const auto& [n, want] : {std::pair{0u, 1u}, {5552u, 2u}, {5553u, 3u}, {11105u, 4u}}) {
        const Bytes data(n, 0xFF);
        EXPECT_EQ(checkpoints_of([&](const err::WorkToken* t) {
                      auto r = zd::adler32_with_token(data, t);
                      return r.has_value() && *r == deflate::adler32(data);
                  }),
                  want)
            << n;
    }
}

// ---- Levels 1 to 5 and 7 to 9 --------------------------------------------------------

std::vector<zn::DeflateToken> level1_tokens(const Bytes& input) {
    // The table starts as all zeros, and 0 is also a real position, so an unused entry looks the
    // same as one for the start of the input. Each call moves pos forward by the token it adds,
    // which is what ends the loop.
    std::vector<std::size_t> head(65536, 0);
    std::vector<zn::DeflateToken> tokens;
    std::size_t pos = 0;
    while (pos < input.size()) zn::tokenize_level1_position(input, input.size(), pos, head, tokens);
    return tokens;
}

Bytes covered_bytes(const std::vector<zn::DeflateToken>& tokens) {
    Bytes out;
    for (const auto t : tokens) {
        if (t.is_literal()) {
            out.push_back(t.byte());
        } else {
            // The start is fixed before the copy, and the index may run into bytes that this same
            // match has just added. Distances have to be within the output so far, as the
            // subtraction would wrap.
            const std::size_t from = out.size() - t.distance();
            for (std::size_t i = 0; i < t.length; ++i) out.push_back(out[from + i]);
        }
    }
    return out;
}

TEST(Level1, ShortInputIsOneFixedBlock) {
    for (std::size_t n : {0u, 1u, 4u, 100u, 261u}) {
        const Bytes data = sample_data("periodic", n);
        // Empty input is passed as no rows of length 1; any other size is one single row.
        const Bytes z = *zd::compress_zlib_png_repeated(data, n == 0 ? 1 : n, n == 0 ? 0 : 1, 1);
        const Inflated in = inflate_zlib(z);
        EXPECT_EQ(in.data, data);
        EXPECT_EQ(describe(in.blocks), "fixed:" + std::to_string(level1_tokens(data).size())) << n;
        ASSERT_EQ(in.blocks.size(), 1u);
        EXPECT_TRUE(in.blocks[0].final);
    }
    // 262 bytes fed in one row: the first position is tokenized while rows arrive.
    const Bytes data = sample_data("periodic", 262);
    const Inflated in = inflate_zlib(*zd::compress_zlib_png_repeated(data, 262, 1, 1));
    // The tokens found while rows arrive go into a first block that is not final, and the closing
    // call adds a second one. Up to 261 bytes nothing is found early, so one block is enough.
    ASSERT_EQ(in.blocks.size(), 2u);
    EXPECT_EQ(in.blocks[0].type, 'f');
    EXPECT_FALSE(in.blocks[0].final);
}

TEST(Level1, PositionZeroIsACandidateAndFewerThanFourBytesAreLiterals) {
    const Bytes input = {'a', 'b', 'c', 'd', 'e', 'f', 'a', 'b', 'c', 'd', 'e', 'f', 'a', 'b', 'c'};
    const auto tokens = level1_tokens(input);
    // 6 literals, then a match against position 0 that runs into the last 3 bytes.
    ASSERT_EQ(tokens.size(), 7u);
    // The match starts at 6 and copies from 0. It is longer than its distance, so its last three
    // bytes come from its own output.
    EXPECT_EQ(tokens[6], zn::DeflateToken::match(9, 6));
    EXPECT_EQ(covered_bytes(tokens), input);
    // Three bytes left: literals only.
    EXPECT_EQ(level1_tokens(Bytes{'a', 'a', 'a'}).size(), 3u);
}

// The input is all zeros, so the run at distance 1 is as long as the lookahead allows, up to 258.
// Near the end of a later span it replaces the hash match if it is at least as long: 258 against
// 258 does, 10 against 11 does not. Position 32765 lies in the first span, and 98041 just before
// the tail of its span, so both keep the hash match.
TEST(Level1, WindowTailRuleCoversTheLastPositionsOfLaterSpans) {
    Bytes input(100000, 0);
    struct Case {
        std::size_t pos;
        std::size_t lookahead;
        std::size_t match_len;
        bool use;
        std::size_t run;
    };
    for (const auto& c : {Case{65533, 1000, 258, true, 258}, Case{65274 + 233, 300, 100, true, 258},
                          Case{32765, 1000, 4, false, 0}, Case{65273 + 32768, 1000, 258, false, 0},
                          Case{98303, 10, 4, true, 10}, Case{98303, 10, 11, false, 10}}) {
        const auto r = zn::level1_window_tail_distance_one(input, c.pos, c.lookahead, c.match_len);
        EXPECT_EQ(r.use_distance_one, c.use) << c.pos;
        // The run length is compared only where the case states one; for the refused cases with 0
        // it is left open.
        if (c.use || c.run != 0) {
            EXPECT_EQ(r.run_length, c.run) << c.pos;
        }
    }
    // A byte that differs from its left neighbour keeps the hash match.
    input[65533] = 1;
    EXPECT_FALSE(zn::level1_window_tail_distance_one(input, 65533, 1000, 4).use_distance_one);
}

TEST(SlowMatchers, NoMatchesShorterThanSixAndTheHeldMatchWinsTies) {
    const Bytes periodic = sample_data("periodic", 50000);
    const Bytes text = make_image("text", 30000, 1, 17);
    for (const Bytes* input : {&periodic, &text}) {
        for (int level : {7, 8, 9}) {
            // The same tokens with table entries of 32 bits and of the full width.
            const auto tokenize = [&]<class Entry>(Entry) {
                if (level == 9) {
                    zn::Level9Matcher<Entry> m(*input);
                    m.process(input->size(), true);
                    return m.take_tokens();
                }
                zn::SlowMatcher<Entry> m(*input, level == 7 ? 32 : 128, level == 7 ? 8 : 32, level == 7 ? 128 : 258,
                                         level == 7 ? 256 : 1024);
                m.process(input->size(), true);
                return m.take_tokens();
            };
            const std::vector<zn::DeflateToken> tokens = tokenize(std::size_t{});
            const std::vector<zn::DeflateToken> narrow = tokenize(std::uint32_t{});
            ASSERT_EQ(narrow.size(), tokens.size()) << level;
            for (std::size_t i = 0; i < tokens.size(); ++i)
                ASSERT_TRUE(narrow[i].length == tokens[i].length && narrow[i].value == tokens[i].value) << level << " " << i;
            EXPECT_EQ(covered_bytes(tokens), *input) << level;
            std::size_t matches = 0;
            for (const auto t : tokens) {
                if (t.is_literal()) continue;
                ++matches;
                // Shorter matches are dropped at these levels, and 32506 is the farthest distance
                // they use, less than the 32768 the format allows.
                EXPECT_GE(t.length, 6u) << level;
                EXPECT_LE(t.distance(), 32506u);
            }
            EXPECT_GT(matches, 0u);
        }
    }
    // "abcde" repeats once: a 5-byte match counts as none, so everything is literal.
    const Bytes five = {'a', 'b', 'c', 'd', 'e', 'x', 'a', 'b', 'c', 'd', 'e', 'y', 'z', 'w'};
    zn::SlowMatcher m(five, 32, 8, 128, 256);
    m.process(five.size(), true);
    for (const auto t : m.take_tokens()) EXPECT_TRUE(t.is_literal());
}

// Levels 7 to 9 fed row by row (level 9 re-seeding at each row, as the writer does).
template <class Entry>
std::vector<zn::DeflateToken> slow_tokens(const Bytes& input, int level, std::size_t row_len) {
    std::vector<zn::DeflateToken> out;
    const auto feed = [&](auto& m, auto reseed) {
        for (std::size_t end = 0; end < input.size();) {
            // Re-seeding belongs between two rows, so it is skipped before the first. Levels 7 and
            // 8 pass a function that does nothing.
            if (end != 0) reseed(m);
            // The last row may be shorter than the others. A row length above the input size gives
            // a single call, and empty input goes straight to the flush.
            end = std::min(input.size(), end + row_len);
            m.process(end, false);
        }
        m.process(input.size(), true);
        out = m.take_tokens();
    };
    if (level == 9) {
        zn::Level9Matcher<Entry> m(input);
        feed(m, [](auto& x) { x.reseed(); });
    } else {
        zn::SlowMatcher<Entry> m(input, level == 7 ? 32 : 128, level == 7 ? 8 : 32, level == 7 ? 128 : 258,
                                 level == 7 ? 256 : 1024);
        feed(m, [](auto&) {});
    }
    return out;
}

// Noise whose 700-byte chunks repeat the bytes 32505 to 32508 back, so matches
// sit at the longest distance and just past it, across every window move.
Bytes far_repeats(std::size_t n) {
    Bytes d = sample_data("noise", n);
    // The distances run through 32505 to 32508. The first two are within the limit of 32506 and
    // the other two are not, so both sides of the border are met. Starting at 40000 keeps the
    // source inside the data.
    for (std::size_t i = 40000, k = 0; i + 700 < n; i += 1500, ++k) {
        const std::size_t dist = 32505 + k % 4;
        for (std::size_t j = i; j < i + 700; ++j) d[j] = d[j - dist];
    }
    return d;
}

// Window-relative 16-bit table entries give the tokens of absolute full-width ones.
TEST(SlowMatchers, WindowRelativeEntriesKeepTheTokens) {
    const std::size_t n = 300000;
    const Bytes photo = png_rows(make_image("gradient", 1000, 100, 3), 1000, 100);
    const std::vector<std::pair<const char*, Bytes>> inputs = {
        {"photo", photo},
        {"noise", sample_data("noise", n)},
        {"zeros", sample_data("zeros", n)},
        {"periodic", sample_data("periodic", n)},
        {"runs", png_rows(make_image("runs", 997, 100, 7), 997, 100)},
        {"text", sample_data("text", n)},
        {"far", far_repeats(n)},
        {"tiny", Bytes{1, 2, 3, 1, 2, 3, 1, 2, 3, 9}},
    };
    for (const auto& [kind, input] : inputs) {
        for (int level : {7, 8, 9}) {
            for (std::size_t row_len : {std::size_t{1001}, std::size_t{65536}, input.size()}) {
                // Full-width absolute positions need no lowering, so these tokens serve as the
                // expected result for the 16-bit entries.
                const auto wide = slow_tokens<std::size_t>(input, level, row_len);
                const auto narrow = slow_tokens<std::uint16_t>(input, level, row_len);
                ASSERT_EQ(narrow.size(), wide.size()) << kind << " " << level << " " << row_len;
                for (std::size_t i = 0; i < wide.size(); ++i)
                    ASSERT_TRUE(narrow[i].length == wide[i].length && narrow[i].value == wide[i].value)
                        << kind << " " << level << " " << row_len << " token " << i;
                EXPECT_EQ(covered_bytes(narrow), input) << kind;
            }
        }
    }
}

// Levels 7 to 9 write each row's finished blocks while matching: the stream
// equals the whole token list written at once (block cuts, stored and coded
// blocks, the checksum), with a work token or without.
TEST(SlowMatchers, BlocksWrittenAsRowsArriveEqualTheWholeList) {
    // Noise (stored blocks), then bytes of four values (coded blocks of short matches and literals).
    Bytes data = sample_data("noise", 120000);
    std::mt19937 rng(4);
    for (std::size_t i = 0; i < 100001; ++i) data.push_back(static_cast<std::uint8_t>(rng() % 4));
    for (int level : {7, 8, 9}) {
        for (std::size_t row_len : {std::size_t{1001}, std::size_t{65536}, data.size()}) {
            // Rounded up, so that the short last row is counted: 220001 bytes in rows of 1001 make
            // 220.
            const std::size_t rows = (data.size() + row_len - 1) / row_len;
            const Bytes want =
                *zn::finish_zlib_stream(0xDA, slow_tokens<std::uint16_t>(data, level, row_len), data, 32767, nullptr);
            const auto level_byte = static_cast<std::uint8_t>(level);
            EXPECT_EQ(*zd::compress_zlib_png_repeated(data, row_len, rows, level_byte), want)
                << level << " " << row_len;
            err::WorkToken token;
            const auto with = zd::compress_zlib_png_repeated(data, row_len, rows, level_byte, &token);
            ASSERT_TRUE(with.has_value());
            EXPECT_EQ(*with, want) << level << " " << row_len;
            if (row_len == 1001) {
                // Decoding for one row length is enough to show that the input gives both stored
                // and coded blocks.
                const Inflated in = inflate_zlib(want);
                ASSERT_EQ(in.data, data);
                std::size_t stored = 0;
                for (const auto& b : in.blocks) stored += b.type == 's' ? 1 : 0;
                EXPECT_GT(stored, 0u) << level;
                EXPECT_GT(in.blocks.size() - stored, 1u) << level;
            }
        }
    }
}

TEST(SlowMatchers, Level9ReseedUsesTheTwoBytesAtTheCurrentPosition) {
    const Bytes data = sample_data("text", 2000);
    zn::Level9Matcher m(data);
    // The rolling hash starts from the first two bytes, the first shifted left by 5 and combined
    // with the second by exclusive or.
    EXPECT_EQ(m.ins_h(), (std::size_t{data[0]} << 5) ^ data[1]);
    m.process(1000, false);
    const std::size_t p = m.strstart();
    // At position 0 the new seed would equal the first one, and the check below would prove
    // nothing.
    ASSERT_GT(p, 0u);
    // reseed() takes the bytes at the position the matcher has reached, not at the end of the
    // input it was given.
    m.reseed();
    EXPECT_EQ(m.ins_h(), (std::size_t{data[p]} << 5) ^ data[p + 1]);
}

TEST(ZlibWriter, LevelsDependOnRowsButNotTheChecksum) {
    const Bytes data = png_rows(make_image("runs", 600, 120, 7), 600, 120);
    for (std::uint8_t level : {1, 5, 9}) {
        const Bytes a = *zd::compress_zlib_png_repeated(data, 601, 120, level);
        // The same 120 rows, handed over as three rows of 40 each, so only the boundaries differ.
        const Bytes b = *zd::compress_zlib_png_repeated(data, 601 * 40, 3, level);
        // At level 9 the two streams may be equal, so no difference is asked for.
        if (level != 9) {
            EXPECT_NE(a, b) << int{level};
        }
        EXPECT_EQ(hex(std::span(a).last(4)), hex(std::span(b).last(4)));
        EXPECT_EQ(inflate_zlib(a).data, data);
        EXPECT_EQ(inflate_zlib(b).data, data);
    }
}

TEST(TokenForms, EveryLevelWritesTheSameBytesWithAToken) {
    const Bytes data = png_rows(make_image("runs", 300, 250, 7), 300, 250);
    for (std::uint8_t level = 1; level <= 9; ++level) {
        const Bytes plain = *zd::compress_zlib_png_repeated(data, 301, 250, level);
        err::WorkToken token;
        const auto with = zd::compress_zlib_png_repeated(data, 301, 250, level, &token);
        ASSERT_TRUE(with.has_value());
        EXPECT_EQ(*with, plain) << int{level};
        const std::uint64_t n = *token.progress;
        // One checkpoint less than the full run needs, so the run has to fail at its end instead
        // of returning a stream.
        err::WorkToken short_by_one = limited(n - 1);
        const auto r = zd::compress_zlib_png_repeated(data, 301, 250, level, &short_by_one);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, err::CodecErrorKind::WorkBudgetExceeded) << int{level};
    }
}

// ---- Known streams --------------------------------------------------------------------

// Noise, short runs and copies of bytes 1201 back, in phases of 1531 bytes
// (made the same way by tools/deflate_stream_sums.py).
Bytes stream_input(std::size_t size) {
    // Bytes 0 to 1530 are noise, 1531 to 3061 are runs of 53 equal bytes, 3062 to 4592 are copies,
    // and then the phases start again. Any change here changes the known sums below.
    Bytes out(size);
    std::uint32_t x = 7;
    for (std::size_t i = 0; i < size; ++i) {
        // Advanced for each byte, also in phases that do not use it, so the noise depends only on
        // the position. The unsigned arithmetic wraps at 32 bits.
        x = x * 1103515245u + 12345u;
        switch ((i / 1531) % 3) {
            case 0: out[i] = static_cast<std::uint8_t>(x >> 24); break;
            case 1: out[i] = static_cast<std::uint8_t>((i / 53) & 3); break;
            default: out[i] = i >= 1201 ? out[i - 1201] : 0; break;
        }
    }
    return out;
}

// Bytes of five values around zero, as a noisy photo's Sub-filtered rows:
// many candidates tie at six or seven bytes, so the earliest must win.
Bytes sensor_input(std::size_t size) {
    Bytes out(size);
    std::uint32_t x = 11;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // The subtraction wraps in unsigned arithmetic and the cast keeps the low byte, so the
        // values are 254, 255, 0, 1 and 2.
        out[i] = static_cast<std::uint8_t>((x >> 24) % 5 - 2);
    }
    return out;
}

struct StreamSum {
    std::size_t size;
    std::uint32_t crc;
};
struct KnownStreams {
    const char* name;
    std::size_t row_len, rows;
    // Indexed by level minus 1, as level 0 has no entry.
    StreamSum levels[9];
};
// Sizes and CRC-32s of the streams at levels 1 to 9, from tools/deflate_stream_sums.py
// (at levels 2 to 9 "sensor" also equals the reference's stream).
constexpr KnownStreams KNOWN_STREAMS[] = {
    {"tiny", 3, 1, {{11, 0x69F19393}, {11, 0x21EE4E56}, {11, 0x21EE4E56}, {11, 0x21EE4E56}, {11, 0x21EE4E56}, {11, 0x5DA490CA}, {11, 0xCE00E72D}, {11, 0xCE00E72D}, {11, 0xCE00E72D}}},
    {"small", 13, 7, {{103, 0x9F58090E}, {102, 0x2787B504}, {102, 0x2787B504}, {102, 0x2787B504}, {102, 0x2787B504}, {102, 0x5DAC8362}, {102, 0xA64E1F55}, {102, 0xA64E1F55}, {102, 0xA64E1F55}}},
    {"mixed", 1201, 97, {{48338, 0xD36E2E63}, {45644, 0x18291CC6}, {44742, 0x9A172382}, {44871, 0x713D34DC}, {43307, 0x1B0E8F6B}, {41092, 0x38FC9F50}, {40820, 0x387A43B1}, {40619, 0x6FAD646D}, {40619, 0x6FAD646D}}},
    {"mixed_odd", 37, 3001, {{45385, 0x6605B0C6}, {43137, 0x75447ABB}, {42275, 0xFCB2FBEF}, {42398, 0x8067102D}, {40920, 0xDA05A987}, {39405, 0x645A2E36}, {38532, 0x0AEC9377}, {38336, 0x43E70950}, {38336, 0x43E70950}}},
    {"sensor", 1201, 60, {{44613, 0x16D4E24D}, {26774, 0x63FF7880}, {25231, 0x35A1F253}, {25007, 0x5328FF90}, {25031, 0xFC1B7D3E}, {25095, 0x523A2854}, {24400, 0x0953EBDB}, {24400, 0x0953EBDB}, {24400, 0x0953EBDB}}},
};

TEST(DeflateStreams, EqualTheKnownStreams) {
    for (const auto& c : KNOWN_STREAMS) {
        const std::size_t n = c.row_len * c.rows;
        // The name picks the generator, so renaming the "sensor" case would feed it the other
        // input.
        const Bytes input = std::string_view(c.name) == "sensor" ? sensor_input(n) : stream_input(n);
        for (std::uint8_t level = 1; level <= 9; ++level) {
            const Bytes z = *zd::compress_zlib_png_repeated(input, c.row_len, c.rows, level);
            // Size and sum are checked apart: an equal size with another sum points to changed
            // content, a new size to changed matches or blocks.
            EXPECT_EQ(z.size(), c.levels[level - 1].size) << c.name << " level " << int{level};
            EXPECT_EQ(tarnwick::codecs::compression::crc32::crc32(z), c.levels[level - 1].crc)
                << c.name << " level " << int{level};
        }
    }
}

// ---- The deflate reference as a black box ----------------------------------------------

struct OracleCase {
    const char* kind;
    std::size_t w, h;
    std::uint32_t seed;
};
constexpr OracleCase ORACLE_CASES[] = {
    {"gradient", 100, 80, 1}, {"runs", 261, 40, 3},   {"text", 4096, 3, 5},     {"few", 300, 200, 6},
    {"noise", 400, 300, 10},  {"flat", 2000, 500, 8}, {"runs", 600, 300, 7},    {"text", 1000, 70, 2},
    {"gradient", 3000, 100, 4},
};

// Where the streams of our engines part from the reference: the first differing byte.
struct OracleDivergence {
    // An entry is found by kind, width and level alone, without height or seed, so two cases of
    // one kind must not share a width.
    const char* kind;
    std::size_t w;
    int level;
    std::size_t first_diff;
};
constexpr OracleDivergence ORACLE_DIVERGENCES[] = {
    // The reference stores incompressible blocks where the cost rule picks a coded block.
    {"noise", 400, 2, 32774}, {"noise", 400, 3, 32774}, {"noise", 400, 4, 32774}, {"noise", 400, 5, 32774},
    {"noise", 400, 6, 32774}, {"noise", 400, 7, 32774}, {"noise", 400, 8, 32774}, {"noise", 400, 9, 32774},
    // Level 1 in the last 261 positions of a 32 KiB span: the window-tail rule picks distance 1
    // where the reference keeps the hash candidate.
    {"flat", 2000, 1, 609}, {"runs", 600, 1, 54867},
    // Levels 3 and 4: the reference re-inserts the string before the current position at a new row.
    {"flat", 2000, 3, 3}, {"flat", 2000, 4, 3},
    // Levels 5 and 6: the token after a block cut of 32767 tokens.
    {"runs", 600, 5, 77757}, {"runs", 600, 6, 38617},
};

TEST(DeflateReference, LevelsOneToNineMatchTheReference) {
    // Without the module there is nothing to compare with, so the test is skipped instead of
    // failing.
    if (std::system("python3 -c 'import zlib_ng' >/dev/null 2>&1") != 0) GTEST_SKIP() << "zlib-ng is not installed";
    const auto dir = std::filesystem::temp_directory_path() /
                     ("zlib_levels_" + std::to_string(static_cast<unsigned long>(::getpid())));
    std::filesystem::create_directories(dir);
    // One stream to compare. The index in the list names its files, and mem_level makes the
    // reference cut blocks at the same count as ours: 9 goes with 32767 tokens and 8 with 16383.
    struct Job {
        std::string name;
        Bytes input;
        std::size_t row_len;
        int level;
        int mem_level;
        Bytes ours;
        std::optional<std::size_t> expected_diff;
    };
    std::vector<Job> jobs;
    for (const auto& c : ORACLE_CASES) {
        const Bytes rows = png_rows(make_image(c.kind, c.w, c.h, c.seed), c.w, c.h);
        for (int level = 1; level <= 9; ++level) {
            Job j{std::string(c.kind) + std::to_string(c.w) + "_" + std::to_string(level), rows, c.w + 1, level, 9,
                  *zd::compress_zlib_png_repeated(rows, c.w + 1, c.h, static_cast<std::uint8_t>(level)), {}};
            // The kinds are compared as text, since equal literals need not share an address.
            for (const auto& d : ORACLE_DIVERGENCES)
                if (std::string_view(d.kind) == c.kind && d.w == c.w && d.level == level) j.expected_diff = d.first_diff;
            jobs.push_back(std::move(j));
        }
        // TIFF Deflate: level 6 with the smaller block limit of memLevel 8.
        jobs.push_back({std::string(c.kind) + std::to_string(c.w) + "_tiff", rows, c.w + 1, 6, 8,
                        zn::compress_level6_repeated(rows, c.w + 1, c.h, 16383), {}});
        // The token after a block cut, as at level 6 above, now at 16383 tokens.
        if (std::string_view(c.kind) == "runs" && c.w == 600) jobs.back().expected_diff = 117509;
    }
    // One line per job with index, row length, level and memory level, in the order in which the
    // script unpacks them.
    std::ofstream manifest(dir / "manifest");
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        std::ofstream(dir / (std::to_string(i) + ".in"), std::ios::binary)
            .write(reinterpret_cast<const char*>(jobs[i].input.data()),
                   static_cast<std::streamsize>(jobs[i].input.size()));
        manifest << i << ' ' << jobs[i].row_len << ' ' << jobs[i].level << ' ' << jobs[i].mem_level << '\n';
    }
    // The stream has a name and would stay open until the end of the test, so it is closed here
    // for the script to see all of its lines.
    manifest.close();
    // The script feeds the reference row by row, with the same row length as our engine, because
    // row boundaries change the tokens. Each result goes to a .ref file with the index of its job.
    const std::string script =
        "import sys, pathlib\n"
        "import zlib_ng.zlib_ng as zn\n"
        "d = pathlib.Path(sys.argv[1])\n"
        "for line in (d / 'manifest').read_text().split('\\n'):\n"
        "    if not line: continue\n"
        "    i, row_len, level, mem = map(int, line.split())\n"
        "    data = (d / f'{i}.in').read_bytes()\n"
        "    c = zn.compressobj(level, zn.DEFLATED, 15, mem, zn.Z_FILTERED)\n"
        "    out = b''.join(c.compress(data[k:k + row_len]) for k in range(0, len(data), row_len)) + c.flush()\n"
        "    (d / f'{i}.ref').write_bytes(out)\n";
    std::ofstream(dir / "ref.py") << script;
    const int rc = std::system(("python3 '" + (dir / "ref.py").string() + "' '" + dir.string() + "'").c_str());
    // Without the reference files the comparisons below would only report differences against
    // empty data.
    ASSERT_EQ(rc, 0);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        std::ifstream f(dir / (std::to_string(i) + ".ref"), std::ios::binary);
        const Bytes want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const Job& j = jobs[i];
        // Checked for each job, so a stream that is known to differ still has to decode to its
        // input.
        EXPECT_EQ(inflate_zlib(j.ours).data, j.input) << j.name;
        std::optional<std::size_t> diff;
        if (j.ours != want) {
            const auto m = std::mismatch(j.ours.begin(), j.ours.end(), want.begin(), want.end());
            diff = static_cast<std::size_t>(m.first - j.ours.begin());
        }
        // Both sides are optional, so this fails on an unexpected difference, on a known one that
        // has moved and on a known one that is gone.
        EXPECT_EQ(diff, j.expected_diff) << j.name;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace zlib_ng_test
