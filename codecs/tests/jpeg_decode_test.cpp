// The JPEG decoder: parser errors and facts, Huffman tables and the bit reader, the inverse
// DCT, upsampling and colour conversion, and whole files against the reference decoder's pixels
// (fixtures and hashes from tools/make_jpeg_fixtures.py).

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "codecs.hpp"
#include "codecs/jpeg/decode/decode.hpp"
#include "codecs/jpeg/decode/huffman.hpp"
#include "codecs/jpeg/decode/idct.hpp"
#include "codecs/jpeg/decode/parser.hpp"
#include "codecs/jpeg/decode/progressive.hpp"
#include "codecs/jpeg/decode/upsample.hpp"
#include "codecs/jpeg/decode/ycc_kernels.hpp"
#include "codecs/jpeg/inspect.hpp"
#include "decode_policy.hpp"
#include "tarnwick.hpp"
#include "test_util.hpp"

namespace jpeg_decode_test {

using namespace tarnwick;
using namespace tarnwick::codecs::jpeg::decode;
using codecs::error::CodecErrorKind;
using test::Bytes;
using test::flat;

// ---------------------------------------------------------------------------------------------
// Helpers: SHA-256 of pixel bytes, and a builder of crafted files.

std::string sha256(const Bytes& msg) {
    // One constant per round, added into t1 below. The table must hold exactly 64 entries, since
    // the round loop indexes it by round number.
    static constexpr std::uint32_t K[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Padding is appended to a copy, so the caller's pixel buffer stays as it was.
    Bytes m = msg;
    // The bit count is taken from the message before padding, because the trailer written below
    // must give the original length.
    const std::uint64_t bits = std::uint64_t{msg.size()} * 8;
    // Padding is a 0x80 byte, zeros up to 56 modulo 64, then eight length bytes, so the total is a
    // multiple of 64. A 3-byte message gets 0x80 and 52 zeros and fills one block. A 56-byte
    // message no longer has room for the length and grows to 128 bytes.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    // The length goes in with its highest byte first, matching the big-endian words read back in
    // the block loop.
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    // The count n must lie in 1 to 31: with n = 0 the left shift would be by 32, which is
    // undefined for a 32-bit value. The calls here use 2 to 25.
    const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (std::size_t off = 0; off < m.size(); off += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t{m[off + 4 * i]} << 24) | (std::uint32_t{m[off + 4 * i + 1]} << 16) |
                   (std::uint32_t{m[off + 4 * i + 2]} << 8) | m[off + 4 * i + 3];
        // Each word depends on words 2, 7, 15 and 16 places earlier, so the schedule has to be
        // filled in ascending order.
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            // Both t1 and t2 are computed from the old eight values before any of them moves.
            // Unsigned addition wraps modulo 2^32, which the algorithm relies on.
            const std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order of these assignments matters: each variable takes its neighbour's value
            // before the neighbour is overwritten. For example, e = d + t1 must run before d = c,
            // and a comes last because b still needs its old value.
            hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        // The block's result is added to the running state rather than replacing it, so the next
        // block starts from everything hashed so far.
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // Eight hex digits per word, highest nibble first, in lower case. The fixture test compares
    // the result as a plain string, so the hashes in the manifest have to be in the same form.
    for (std::uint32_t v : h)
        for (int i = 28; i >= 0; i -= 4) out.push_back(HEX[(v >> i) & 15]);
    return out;
}

// Builds a marker segment with a length field. The length counts its own two bytes but not the FF
// and the code, so a one-byte payload gives 00 03. The field has 16 bits, so a payload may have at
// most 65533 bytes.
Bytes segment(std::uint8_t code, const Bytes& payload) {
    Bytes b = {0xFF, code, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
               static_cast<std::uint8_t>(payload.size() + 2)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Joins the parts in order without adding anything. Bare brace lists can stand among them, which
// lets the tests splice in raw or deliberately cut bytes that segment() could not produce.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// SOI and EOI are markers without a length field, so they are written out here rather than built
// with segment().
const Bytes SOI = {0xFF, 0xD8};
const Bytes EOI = {0xFF, 0xD9};

// An 8-bit frame of h x w with one component (id 1) per sampling byte given.
Bytes sof(std::uint16_t h, std::uint16_t w, std::initializer_list<std::uint8_t> sampling, std::uint8_t code = 0xC0) {
    // The height comes before the width, both high byte first, in the payload as in the parameter
    // list. A call such as sof(9, 17, ...) therefore describes an image 17 wide and 9 high.
    Bytes p = {8, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(w >> 8),
               static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(sampling.size())};
    // Ids count up from 1 in the order of the sampling list, and the ids passed to sos() must
    // match them. Every component selects quantization table 0, the one that dqt_ones() defines.
    std::uint8_t id = 1;
    for (std::uint8_t s : sampling) p.insert(p.end(), {id++, s, 0});
    return segment(code, p);
}

// Table 0 with 8-bit entries that are all 1, so dequantising leaves the coefficients as they were
// coded.
Bytes dqt_ones() {
    Bytes p = {0};
    p.insert(p.end(), 64, 1);
    return segment(0xDB, p);
}

// DHT of one table: class, id, 16 counts, symbols.
Bytes dht(std::uint8_t cls, std::uint8_t id, std::array<std::uint8_t, 16> counts, const Bytes& symbols) {
    // The table class sits in the high nibble (0 for DC, 1 for AC) and the table id in the low
    // one. Nothing here checks that the counts add up to the number of symbols, so tests can pass
    // lists that disagree.
    Bytes p = {static_cast<std::uint8_t>(cls << 4 | id)};
    p.insert(p.end(), counts.begin(), counts.end());
    p.insert(p.end(), symbols.begin(), symbols.end());
    return segment(0xC4, p);
}

// Defines DC table 0 and AC table 0 with the standard luma codes. They are the tables that the
// default selector byte of sos() refers to and the ones FLAT_BLOCK is coded with.
Bytes standard_dht() {
    using namespace huffman;
    return cat({dht(0, 0, K3_DC_LUMA_BITS, Bytes(K3_DC_LUMA_VALUES.begin(), K3_DC_LUMA_VALUES.end())),
                dht(1, 0, K5_AC_LUMA_BITS, Bytes(K5_AC_LUMA_VALUES.begin(), K5_AC_LUMA_VALUES.end()))});
}

// The tables byte holds the DC table id in its high nibble and the AC table id in its low one, so
// 0x10 means DC table 1 with AC table 0. All listed components get the same byte.
Bytes sos(std::initializer_list<std::uint8_t> ids, std::uint8_t tables = 0x00) {
    Bytes p = {static_cast<std::uint8_t>(ids.size())};
    for (std::uint8_t id : ids) p.insert(p.end(), {id, tables});
    // A full sequential scan: coefficients 0 to 63 with no successive approximation. The
    // progressive tests build their own scan headers because they need other values here.
    p.insert(p.end(), {0, 63, 0});
    return segment(0xDA, p);
}

// One gray 8x8 block: DC category 0 (code 00), EOB (code 1010), padded with ones.
const Bytes FLAT_BLOCK = {0x29, 0xFF, 0x00};  // 00 1010 01 | 1111 1111

// One manifest entry. The hash is taken over the decoded pixel bytes, not the file, and channels
// is the number of bytes per pixel.
struct Fixture {
    std::string name;
    std::uint32_t width = 0, height = 0, channels = 0;
    std::string hash;
};

// Reads whitespace-separated fields, five per entry, and stops at the first incomplete entry. A
// file that cannot be opened gives an empty list. The list also supplies the parameters of the
// whole-file tests, so it is read while they are registered, before their bodies run.
std::vector<Fixture> manifest() {
    std::ifstream f(test::fixture_path("jpeg/manifest.txt"));
    std::vector<Fixture> out;
    Fixture x;
    while (f >> x.name >> x.width >> x.height >> x.channels >> x.hash) out.push_back(x);
    return out;
}

Bytes jpeg_fixture(const std::string& name) { return test::read_fixture("jpeg/" + name + ".jpg"); }

// ---------------------------------------------------------------------------------------------
// Parser

TEST(JpegParser, ErrorsKindsLabelsAndMinimums) {
    // The minimum is compared only in NeedMore rows, so Malformed rows leave it at 0.
    struct Case {
        const char* id;
        Bytes input;
        CodecErrorKind kind;
        std::string message;
        std::string label;
        std::uint64_t minimum = 0;
    };
    // A valid one-component frame, so that rows about later segments fail at the point they name
    // and not for want of a frame header.
    const Bytes frame = sof(8, 8, {0x11});
    const auto M = CodecErrorKind::Malformed;
    const auto N = CodecErrorKind::NeedMore;
    // A NeedMore minimum is a size of the whole input counted from its first byte, not a number of
    // extra bytes. "DQT cut" has 2 + 4 + 3 = 9 bytes and asks for 10, the next byte. "DHT symbols
    // cut" has 2 + 4 + 17 = 23 bytes and two symbols counted, so it asks for 25. "APP1 cut" asks
    // for its whole declared segment: 2 + 2 + 9 = 13.
    const Case cases[] = {
        {"one byte", {0xFF}, N, "truncated JPEG 16-bit field", "", 2},
        {"no SOI", {0xFF, 0xD9}, M, "invalid JPEG SOI marker", ""},
        {"SOI only", SOI, N, "JPEG marker stream ended unexpectedly", "jpeg_marker", 3},
        {"cut marker code", {0xFF, 0xD8, 0xFF}, N, "truncated JPEG marker code", "jpeg_marker", 4},
        {"fill to the end", {0xFF, 0xD8, 0x00, 0xFF, 0xFF}, N, "truncated JPEG marker code", "jpeg_marker", 6},
        {"EOI without scan", cat({SOI, EOI}), M, "JPEG contains no scan", ""},
        {"TEM", cat({SOI, {0xFF, 0x01}}), M, "unexpected JPEG TEM marker", ""},
        {"scan first", cat({SOI, sos({1}), EOI}), M, "JPEG scan precedes the frame header", ""},
        {"SOF1 skipped", cat({SOI, sof(8, 8, {0x11}, 0xC1), sos({1}), EOI}), M, "JPEG scan precedes the frame header", ""},
        {"two frames", cat({SOI, frame, frame}), M, "duplicate JPEG frame header", ""},
        {"no EOI", cat({SOI, frame, sos({1}), {1, 2, 3}}), M, "JPEG entropy stream has no EOI marker", "jpeg_sos"},
        {"precision", cat({SOI, segment(0xC0, {12, 0, 8, 0, 8, 1, 1, 0x11, 0})}), M, "unsupported JPEG sample precision", "jpeg_sof"},
        {"zero width", cat({SOI, sof(8, 0, {0x11})}), M, "JPEG frame dimensions must be nonzero", "jpeg_sof"},
        {"two components", cat({SOI, sof(8, 8, {0x11, 0x11})}), M, "unsupported JPEG component count", "jpeg_sof"},
        {"sampling 5x1", cat({SOI, sof(8, 8, {0x51})}), M, "invalid JPEG sampling factor", "jpeg_sof"},
        {"sampling 1x0", cat({SOI, sof(8, 8, {0x10})}), M, "invalid JPEG sampling factor", "jpeg_sof"},
        {"quant selector", cat({SOI, segment(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11, 4})}), M, "invalid JPEG quantization table selector", "jpeg_sof"},
        {"frame cut", cat({SOI, {0xFF, 0xC0, 0, 11, 8, 0}}), N, "truncated JPEG 16-bit field", "jpeg_sof", 9},
        {"DQT id", cat({SOI, segment(0xDB, {4})}), M, "invalid JPEG quantization table id", "jpeg_dqt"},
        {"DQT cut", cat({SOI, segment(0xDB, {0, 1, 2})}), N, "truncated JPEG byte field", "jpeg_dqt", 10},
        {"DHT id", cat({SOI, dht(0, 4, {}, {})}), M, "invalid JPEG Huffman table id", "jpeg_dht"},
        {"DHT symbols cut", cat({SOI, dht(0, 0, {0, 2}, {})}), N, "truncated JPEG byte", "jpeg_dht", 25},
        {"DRI cut", cat({SOI, {0xFF, 0xDD, 0, 4, 0}}), N, "truncated JPEG 16-bit field", "jpeg_dri", 8},
        {"no scan components", cat({SOI, frame, segment(0xDA, {0, 0, 63, 0})}), M, "JPEG scan has no components", "jpeg_sos"},
        {"unknown component", cat({SOI, frame, sos({7}), EOI}), M, "JPEG scan references an unknown component", "jpeg_sos"},
        {"table selector", cat({SOI, frame, sos({1}, 0x40), EOI}), M, "invalid JPEG scan Huffman table selector", "jpeg_sos"},
        {"APP1 cut", cat({SOI, {0xFF, 0xE1, 0, 9, 'E'}}), N, "truncated JPEG metadata marker payload", "jpeg_metadata", 13},
        {"COM length cut", cat({SOI, {0xFF, 0xFE, 0}}), N, "truncated JPEG 16-bit field", "jpeg_metadata", 6},
        {"APP14 cut", cat({SOI, {0xFF, 0xEE, 0, 16, 'A'}}), N, "truncated JPEG APP14 payload", "", 20},
        {"APP14 length cut", cat({SOI, {0xFF, 0xEE}}), N, "truncated JPEG 16-bit field", "jpeg_app14", 6},
        {"skipped length cut", cat({SOI, {0xFF, 0xC1, 0}}), N, "truncated JPEG 16-bit field", "jpeg_segment", 6},
        {"skipped past the end", cat({SOI, segment(0xC1, {1}), {}}), N, "JPEG marker stream ended unexpectedly", "jpeg_marker", 8},
    };
    for (const Case& c : cases) {
        auto r = parser::parse_jpeg(c.input);
        // A fatal check, because the error read next exists only when parsing failed.
        ASSERT_FALSE(r) << c.id;
        const auto f = flat(r.error());
        EXPECT_EQ(f.kind, c.kind) << c.id;
        EXPECT_EQ(f.message, c.message) << c.id;
        EXPECT_EQ(f.identity, c.label) << c.id;
        // Only incomplete input has a minimum to compare; for malformed input more bytes would not
        // help.
        if (c.kind == N) {
            EXPECT_EQ(f.minimum, c.minimum) << c.id;
        }
    }
}

TEST(JpegParser, WalksTablesMetadataAndScans) {
    // Garbage, fill and stuffing between segments, a stray RST, two DQTs with one id, an APP14.
    const Bytes adobe = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2};
    // The first DQT fills table 0 with 7 and the second with 1, so the value checked below tells
    // which one was kept. The DRI is written as raw bytes: length 4, then the interval 5. The
    // second FLAT_BLOCK follows a restart marker, which must not be taken for the end of the scan.
    const Bytes file = cat({SOI, {0x12, 0xFF, 0x00, 0xFF, 0xFF}, segment(0xE0, {'J', 'F'}), {0xFF, 0xD3},
                            segment(0xDB, cat({{0}, Bytes(64, 7)})), dqt_ones(), segment(0xEE, adobe), segment(0xFE, {}),
                            {0xFF, 0xDD, 0, 4, 0, 5}, standard_dht(), sof(9, 17, {0x11}), sos({1}), FLAT_BLOCK,
                            {0xFF, 0xD0}, FLAT_BLOCK, EOI});
    auto r = parser::parse_jpeg(file);
    ASSERT_TRUE(r) << flat(r.error()).message;
    const parser::JpegInfo& info = *r;
    EXPECT_EQ(info.width, 17);
    EXPECT_EQ(info.height, 9);
    EXPECT_EQ(info.restart_interval, 5);
    EXPECT_TRUE(info.has_restart_markers);
    // The last of the twelve Adobe payload bytes is the transform.
    EXPECT_EQ(info.adobe_transform, 2);
    // APP0, APP14 and the empty comment are kept in file order. The table segments, the stray
    // bytes and the restart markers leave no metadata entry.
    ASSERT_EQ(info.metadata.size(), 3u);
    // An entry's name is the single marker code, without the leading FF.
    EXPECT_EQ(info.metadata[0].name, Bytes{0xE0});
    EXPECT_EQ(info.metadata[0].payload, Bytes({'J', 'F'}));
    EXPECT_EQ(info.metadata[1].name, Bytes{0xEE});
    EXPECT_EQ(info.metadata[2].payload, Bytes{});
    ASSERT_EQ(info.quant_tables.size(), 1u);
    EXPECT_EQ((*info.quant_tables[0])[5], 1);  // the later DQT wins
    // Pointers are compared, not contents: a DHT that spells out a standard table must resolve to
    // the shared instance. The pair table checked below hangs on the same recognition.
    EXPECT_EQ(info.dc_tables[0]->get(), huffman::standard_table(huffman::StandardTable::DcLuma).get());
    EXPECT_EQ(info.ac_tables[0]->get(), huffman::standard_table(huffman::StandardTable::AcLuma).get());
    EXPECT_EQ((*info.ac_tables[0])->pair_table, &huffman::ac_luma_pair_table());
    ASSERT_EQ(info.scans.size(), 1u);
    // With a single scan the entropy range of the file and the data range of the scan coincide.
    // Both ends are exclusive and fall on the FF of the EOI, two bytes before the end of the file.
    EXPECT_EQ(info.entropy_start, info.scans[0].data_start);
    EXPECT_EQ(info.scans[0].data_end, file.size() - 2);  // the RST is passed over
    EXPECT_EQ(info.entropy_end, file.size() - 2);
    // The metadata measure: everything but the scan's data.
    auto m = decode_policy::measure_metadata_bytes(file, types::ImageFormat::Jpeg);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, file.size() - (info.scans[0].data_end - info.scans[0].data_start));
}

TEST(JpegParser, InspectionSharesTheMarkerSearch) {
    // The header check's own messages over the shared search.
    struct Case {
        Bytes input;
        std::string message;
        std::uint64_t minimum;
    };
    // Each minimum is one more than the input's size. In the second row the 00 is passed over as
    // garbage and the FF lacks its code; in the third the last FF counts as fill, still without a
    // code.
    const Case cases[] = {
        {{0xFF, 0xD8}, "truncated JPEG marker stream", 3},
        {{0xFF, 0xD8, 0x00, 0xFF}, "truncated JPEG marker code", 5},
        {{0xFF, 0xD8, 0xFF, 0xFF}, "truncated JPEG fill marker", 5},
    };
    for (const Case& c : cases) {
        auto r = codecs::jpeg::inspect::verify_header(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().minimum, c.minimum);
    }
    // The crafted inputs above cover only failures, so the real fixtures show that inspection
    // finds the frame header in complete files too.
    for (const Fixture& f : manifest()) {
        auto info = codecs::inspect_codec(jpeg_fixture(f.name), types::ImageFormat::Jpeg);
        ASSERT_TRUE(info) << f.name;
        EXPECT_EQ(info->width, f.width) << f.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Huffman tables and the bit reader

TEST(JpegHuffman, LookupEntriesAndSlowPath) {
    // The lookup is indexed by the next 10 bits, and an entry holds the code length above the
    // symbol byte. The code 00 leaves 8 bits free, so indexes 0 to 255 all hold (2 << 8) | 1 =
    // 0x201; checking both ends of that range shows that the entry was replicated.
    const auto& ac = *huffman::standard_table(huffman::StandardTable::AcLuma);
    // K.5: 0x01 has the code 00 (2 bits), 0x00 the code 1010 (4 bits), 0xFA the code of 16 ones.
    for (std::size_t i : {0u, 255u}) EXPECT_EQ(ac.lookup[i], (2 << 8) | 0x01);
    // 1010 followed by six free bits starts at index 640.
    EXPECT_EQ(ac.lookup[0b1010 << 6], (4 << 8) | 0x00);
    // Ten ones are only the start of longer codes, so the entry carries the marker that sends
    // decoding to the slow path.
    EXPECT_EQ(ac.lookup[1023], huffman::LOOKUP_SLOW);
    // 1111111111111110 is the code of 0xFA: the slow path takes its 16 bits of the 24 read.
    const Bytes code = {0xFF, 0x00, 0xFE, 0x00};
    bit_reader::BitReader r(code, 0, code.size());
    EXPECT_EQ(huffman::decode_symbol(ac, r), 0xFA);
    // Of the 24 bits left after unstuffing, 16 went to the code, and no zeros had to be made up.
    EXPECT_EQ(r.bit_count, 8u);
    EXPECT_FALSE(r.padded);
}

TEST(JpegHuffman, EmptyOverfullAndUnmatchedCodes) {
    const std::array<std::uint8_t, 16> none{};
    // There are only two codes of one bit, so a count of three cannot be assigned. Such an
    // overfull table is expected to report the same error as an empty one.
    const std::array<std::uint8_t, 16> three_of_one = {3};
    const std::array<std::uint8_t, 16> one_of_one = {1};
    const Bytes zeros(8, 0x00);
    const Bytes ones = {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};  // stuffed: data, not fill
    for (const auto& counts : {none, three_of_one}) {
        // The symbol list is as long as the count of one-bit codes, 0 or 3, so only the counts
        // themselves are out of order.
        const Bytes values(counts[0], 5);
        const auto t = huffman::HuffTable::build(counts, values);
        bit_reader::BitReader r(zeros, 0, zeros.size());
        const int s = huffman::decode_symbol(*t, r);
        EXPECT_EQ(s, huffman::SYMBOL_EMPTY_TABLE);
        EXPECT_EQ(huffman::symbol_error(s).message, "invalid empty JPEG Huffman table");
    }
    // One code "0": a run of ones matches nothing and decodes as symbol 0 after 17 bits.
    const auto t = huffman::HuffTable::build(one_of_one, Bytes{9});
    bit_reader::BitReader r(ones, 0, ones.size());
    // Filling first makes the difference of the two bit counts equal to the bits consumed. A
    // refill between the two readings would upset it.
    r.fill(0);
    const std::uint32_t before = r.bit_count;
    EXPECT_EQ(huffman::decode_symbol(*t, r), 0);
    EXPECT_EQ(before - r.bit_count, 17u);
}

TEST(JpegHuffman, BitReaderUnstuffsStopsAtMarkersAndPads) {
    const Bytes data = {0x12, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56};
    bit_reader::BitReader r(data, 0, data.size());
    r.fill(0);
    // 12, FF (from FF 00), FF (from FF FF 00), 34; then FF D0 stops with the position on D0.
    EXPECT_EQ(r.bit_count, 32u);
    EXPECT_FALSE(r.padded);
    // Bits come out highest first, so two bytes taken together read as a big-endian value, even
    // across an unstuffed FF.
    EXPECT_EQ(r.take(16), 0x12FFu);
    EXPECT_EQ(r.take(16), 0xFF34u);
    EXPECT_EQ(r.position, 8u);
    r.fill(8);  // D0 and 56 are taken as data; enough for 8 bits, so no padding yet
    EXPECT_EQ(r.bit_count, 16u);
    EXPECT_FALSE(r.padded);
    r.fill(24);  // the segment has ended: zeros up to 49 bits
    EXPECT_EQ(r.bit_count, 49u);
    EXPECT_TRUE(r.padded);
    // Of the 49 bits, the first 16 are real data and the other 33 are made up, so the next 16
    // taken are zero.
    EXPECT_EQ(r.take(16), 0xD056u);
    EXPECT_EQ(r.take(16), 0u);
}

// The pair table against two single decode steps, over every 12-bit pattern.
TEST(JpegHuffman, PairTableEqualsTwoSingleSteps) {
    for (auto which : {huffman::StandardTable::AcLuma, huffman::StandardTable::AcChroma}) {
        const auto& table = *huffman::standard_table(which);
        ASSERT_NE(table.pair_table, nullptr);
        for (std::uint32_t p = 0; p < 4096; ++p) {
            // The 12 bits, then ones so that nothing past them forms a short code by accident.
            Bytes data;
            // Pattern 0xABC becomes the bytes AB and CF. A byte that happens to be FF needs a 00
            // after it, or the reader would see a marker and stop before the pattern ends.
            for (const std::uint8_t b : {static_cast<std::uint8_t>(p >> 4), static_cast<std::uint8_t>((p << 4) | 0x0F)}) {
                data.push_back(b);
                if (b == 0xFF) data.push_back(0x00);  // stuffed, not a marker
            }
            for (int i = 0; i < 8; ++i) data.insert(data.end(), {0xFF, 0x00});  // no step reaches padding
            bit_reader::BitReader r(data, 0, data.size());
            std::uint32_t want = 0;
            std::uint32_t used = 0;
            // Three fields for each of the two steps: value size, zero run, and total bits for
            // code and value.
            std::array<std::uint32_t, 6> f{};
            bool ok = true;
            for (int step = 0; step < 2 && ok; ++step) {
                // The reader is topped up before each step, so that before minus bit_count
                // measures exactly what this step consumes.
                r.fill(0);
                const std::uint32_t before = r.bit_count;
                const int rs = huffman::decode_symbol(table, r);
                const std::uint32_t s = static_cast<std::uint32_t>(rs) & 15;
                // A pair entry covers two coefficients. A symbol without value bits, such as the
                // end of a block or a run of 16 zeros, makes the pattern unusable, and the entry
                // is expected to be 0.
                if (rs <= 0 || s == 0) {
                    ok = false;
                    break;
                }
                (void)huffman::receive_extend(r, s);
                // The value bits were read as well, so t covers the code and the value. The value
                // itself is not kept, since the pair table stores only sizes, runs and lengths.
                const std::uint32_t t = before - r.bit_count;
                used += t;
                f[3 * step] = s;
                f[3 * step + 1] = static_cast<std::uint32_t>(rs) >> 4;
                f[3 * step + 2] = t;
            }
            // Each step packs into 12 bits: size, run, length. Two codes 00 with one value bit
            // each give sizes 1, runs 0 and lengths 3, so the entry is 0x301301. If the two steps
            // take more than 12 bits, the result would depend on the added ones, so 0 is expected.
            if (ok && used <= 12) want = f[0] | f[1] << 4 | f[2] << 8 | f[3] << 12 | f[4] << 16 | f[5] << 20;
            ASSERT_EQ((*table.pair_table)[p], want) << int(which) << " pattern " << p;
        }
    }
    // The same symbols with another count list get no pair table.
    auto counts = huffman::K5_AC_LUMA_BITS;
    // Swapping the counts for lengths 15 and 16 keeps the total at 162, so the value list still
    // has the right length while the counts no longer match the standard table.
    std::swap(counts[14], counts[15]);
    const Bytes values(huffman::K5_AC_LUMA_VALUES.begin(), huffman::K5_AC_LUMA_VALUES.end());
    EXPECT_EQ(huffman::HuffTable::build(counts, values)->pair_table, nullptr);
}

// The coefficient lookup against one symbol step and its value bits, over every pattern:
// the standard tables and one with ZRL, a zero-size symbol and values just inside and past 10 bits.
TEST(JpegHuffman, CoefficientLookupEqualsOneSymbolStep) {
    // The codes come out as 00, 01 and 10, then 110, then 1110 and 1111. Symbol 0x16 takes 4 + 6 =
    // 10 bits and just fits, while 0x27 takes 4 + 7 = 11 and 0x19 takes 2 + 9 = 11, so both must
    // be left to the normal path.
    const std::array<std::uint8_t, 16> odd_counts = {0, 3, 1, 2};
    const Bytes odd_values = {0x00, 0xF0, 0x19, 0x10, 0x16, 0x27};
    std::vector<huffman::SharedHuffTable> tables = {huffman::HuffTable::build(odd_counts, odd_values)};
    for (auto which : {huffman::StandardTable::DcLuma, huffman::StandardTable::DcChroma, huffman::StandardTable::AcLuma,
                       huffman::StandardTable::AcChroma})
        tables.push_back(huffman::standard_table(which));
    for (std::size_t ti = 0; ti < tables.size(); ++ti) {
        const auto& table = *tables[ti];
        // Counts the patterns that the table answers, so the comparison cannot pass on entries
        // that are all zero.
        std::uint32_t held = 0;
        constexpr std::uint32_t B = huffman::COEFFICIENT_LOOKUP_BITS;
        for (std::uint32_t p = 0; p < (1u << B); ++p) {
            // The B bits, then ones so that nothing past them forms a short code by accident.
            const std::uint32_t top = (p << (16 - B)) | ((1u << (16 - B)) - 1);
            Bytes data;
            for (const std::uint8_t b : {static_cast<std::uint8_t>(top >> 8), static_cast<std::uint8_t>(top)}) {
                data.push_back(b);
                if (b == 0xFF) data.push_back(0x00);  // stuffed, not a marker
            }
            for (int i = 0; i < 8; ++i) data.insert(data.end(), {0xFF, 0x00});  // no step reaches padding
            bit_reader::BitReader r(data, 0, data.size());
            r.fill(0);
            const std::uint32_t before = r.bit_count;
            const int rs = huffman::decode_symbol(table, r);
            std::uint32_t want = 0;
            // The length test also keeps out a pattern that matches no code: it decodes as symbol
            // 0 too, but only after 17 bits.
            if (rs == 0 && before - r.bit_count <= B) {
                want = huffman::COEFFICIENT_END_OF_BLOCK | (before - r.bit_count) << 4;
            } else if (rs > 0 && (rs & 15) != 0) {
                const std::int32_t value = huffman::receive_extend(r, static_cast<std::uint32_t>(rs) & 15);
                const std::uint32_t used = before - r.bit_count;
                // The value goes in the upper 16 bits, the bits used from bit 4, and the zero run
                // in the low nibble. The luma AC code 00 with value bit 1 gives 1 << 16 | 3 << 4 =
                // 0x10030. With value bit 0 the value is -1 and the entry 0xFFFF0030, which is why
                // the cast to unsigned comes before the shift.
                if (used <= B) want = static_cast<std::uint32_t>(value) << 16 | used << 4 | static_cast<std::uint32_t>(rs) >> 4;
            }
            ASSERT_EQ(table.coefficients[p], want) << "table " << ti << " pattern " << p;
            held += want != 0;
        }
        // A code of two bits for symbol 0 alone answers 256 of the 1024 patterns, so more than 256
        // means that entries with values exist as well. In the crafted table 1110 adds 64, for 320
        // in all.
        EXPECT_GT(held, 256u) << "table " << ti;
    }
}

// ---------------------------------------------------------------------------------------------
// Inverse DCT

class JpegIdct : public ::testing::TestWithParam<idct::IdctKernel> {
protected:
    void SetUp() override {
        if (!idct::idct_kernel_available(GetParam())) GTEST_SKIP() << "kernel not available here";
        previous_ = idct::active_idct_kernel();
        // The kernel is a module-wide choice rather than an argument, so the test bodies call the
        // ordinary functions and reach the kernel under test through this setting.
        idct::force_idct_kernel(GetParam());
    }
    void TearDown() override { idct::force_idct_kernel(previous_); }
    idct::IdctKernel previous_{};
};

TEST_P(JpegIdct, DcOnlyBlocksAndTheShortcut) {
    struct Case {
        std::int32_t dc;
        std::uint8_t sample;
    };
    // For ordinary values the sample is 128 + dc / 8, clamped to a byte: 8 gives 129, -1024 gives
    // 0 and 1016 gives 255. The two extremes expect 128 and not a clamped 255 or 0, so the result
    // on overflow is fixed too and has to be the same in every kernel.
    const Case cases[] = {{0, 128}, {8, 129}, {-1024, 0}, {1016, 255}, {2147483647, 128},
                          {-2147483647 - 1, 128}, {16711425, 255}};
    for (const Case& c : cases) {
        // The alignment applies to both arrays, the coefficients and the workspace.
        alignas(32) std::array<std::int32_t, 64> block{}, ws{};
        block[0] = c.dc;
        idct::jpeg_idct_islow(block, ws);
        for (std::int32_t v : block) ASSERT_EQ(v, c.sample) << c.dc;
        // The shortcut must give the same byte as the full transform, the overflowing inputs
        // included, so that using it never changes a pixel.
        EXPECT_EQ(idct::dc_only_sample(c.dc), c.sample) << c.dc;
    }
}

TEST_P(JpegIdct, EqualsThePlainKernelAndWritesInsideThePlane) {
    // The seed is fixed, so a failure reported for block i can be reproduced.
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::int32_t> small(-2048, 2047);
    std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
    // Blocks at the edge of the exact passes: every value of magnitude 12047..12050 (the limit of
    // pass 1 is 12049), signs mixed, so sums meet their extremes.
    std::uniform_int_distribution<std::int32_t> edge(12047, 12050);
    // Below 2000 every third block is filled from the whole 32-bit range, and the others are
    // sparse, with about one coefficient in four drawn from the small range. From 2000 on the edge
    // values take over.
    for (int i = 0; i < 3000; ++i) {
        alignas(32) std::array<std::int32_t, 64> block{}, ws{};
        for (auto& v : block)
            v = i >= 2000 ? edge(rng) * (rng() % 2 ? 1 : -1) : (i % 3 == 0) ? any(rng) : (rng() % 4 == 0 ? small(rng) : 0);
        // The transform works in place, so the plain kernel needs its own copy of the
        // coefficients.
        auto want = block;
        // The plain kernel is forced only for the reference result. The parameter's kernel is put
        // back before the block under test is transformed.
        const auto kernel = idct::active_idct_kernel();
        idct::force_idct_kernel(idct::IdctKernel::Plain);
        idct::jpeg_idct_islow(want, ws);
        idct::force_idct_kernel(kernel);
        Bytes plane(24 * 16, 0xEE);
        // The plane is 24 wide and 16 high, so the block at column 16, row 8 ends exactly at the
        // last byte.
        ASSERT_TRUE(idct::jpeg_idct_islow_to_u8_safe(block, ws, plane, 24, 16, 8));  // the last block
        for (std::size_t r = 0; r < 8; ++r)
            for (std::size_t c = 0; c < 8; ++c) ASSERT_EQ(plane[(8 + r) * 24 + 16 + c], want[8 * r + c]) << i;
        // This runs second because it overwrites the block with samples. It also needs the call
        // above to have left the coefficients unchanged, or the comparison would fail.
        idct::jpeg_idct_islow(block, ws);
        ASSERT_EQ(block, want) << i;
    }
    Bytes plane(24 * 16);
    alignas(32) std::array<std::int32_t, 64> block{}, ws{};
    // Starting at row 9, the block would need a row 16, one past the last.
    auto past = idct::jpeg_idct_islow_to_u8_safe(block, ws, plane, 24, 16, 9);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind, CodecErrorKind::Internal);
    EXPECT_EQ(past.error().message, "internal bounds failure");
    // Columns 17 to 24 run past the 24-wide row although every byte would still lie inside the
    // buffer, so the check has to look at the row as well as the total size.
    EXPECT_FALSE(idct::fill_block_safe(1, plane, 24, 17, 0));
}

// Supplies the suffix of each test's name. gtest needs the names to be unique and made of letters,
// digits and underscores.
std::string kernel_name(const ::testing::TestParamInfo<idct::IdctKernel>& info) {
    switch (info.param) {
        case idct::IdctKernel::Plain: return "Plain";
        case idct::IdctKernel::Vector: return "Vector";
        case idct::IdctKernel::Avx2: return "Avx2";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Kernels, JpegIdct,
                         ::testing::Values(idct::IdctKernel::Plain, idct::IdctKernel::Vector, idct::IdctKernel::Avx2),
                         kernel_name);

// ---------------------------------------------------------------------------------------------
// Upsampling and colour conversion

TEST(JpegUpsample, TriangleFiltersAndReplication) {
    // Here w and h are the size of the input plane, and hf and vf the factors by which it grows.
    // The result therefore has w * hf by h * vf samples.
    struct Case {
        const char* id;
        Bytes plane;
        std::size_t w, h, hf, vf;
        Bytes want;
    };
    // The filter weighs the nearer sample 3 to 1 and repeats the outermost ones. For 9 and 21 the
    // inner values are (27 + 21) / 4 = 12 and (9 + 63) / 4 = 18. For 0 and 255 they are 63.75 and
    // 191.25, rounded to 64 and 191. A purely vertical factor repeats whole rows without blending.
    const Case cases[] = {
        {"h2v1", {9, 21}, 2, 1, 2, 1, {9, 12, 18, 21}},
        {"h2v1 one sample", {77}, 1, 1, 2, 1, {77, 77}},
        {"h2v2 one sample", {200}, 1, 1, 2, 2, {200, 200, 200, 200}},
        {"h2v2 one column", {0, 255}, 1, 2, 2, 2, {0, 0, 64, 64, 191, 191, 255, 255}},
        {"h2v2 two columns", {0, 255}, 2, 1, 2, 2, {0, 64, 191, 255, 0, 64, 191, 255}},
        {"1x2 replicates", {1, 2, 3, 4}, 2, 2, 1, 2, {1, 2, 1, 2, 3, 4, 3, 4}},
        {"copy", {5, 6, 7}, 3, 1, 1, 1, {5, 6, 7}},
    };
    for (const Case& c : cases) {
        auto r = upsample::fancy_upsample(c.plane, c.w, c.h, c.hf, c.vf);
        ASSERT_TRUE(r) << c.id;
        EXPECT_EQ(*r, c.want) << c.id;
    }
    // Three bytes cannot hold a 2 x 2 plane, so the call has to fail before it reads past the end.
    EXPECT_FALSE(upsample::fancy_upsample(Bytes{1, 2, 3}, 2, 2, 2, 2));
    // The plane has rows of 3 and the output is 2 x 2, so the last sample of each row is dropped.
    EXPECT_EQ(*upsample::crop_component(Bytes{1, 2, 3, 4, 5, 6}, 3, 2, 2), Bytes({1, 2, 4, 5}));
    // Two rows of 3 need six bytes and only five are given.
    EXPECT_FALSE(upsample::crop_component(Bytes{1, 2, 3, 4, 5}, 3, 3, 2));
}

TEST(JpegColor, EveryTripleEqualsTheFormula) {
    std::uint8_t px[3];
    // Cr is 127 above neutral: red would be about 306 and is clamped to 255, green drops to 37,
    // and blue stays at 128 because Cb is neutral.
    codecs::jpeg::kernels::ycc_to_rgb_pixel(128, 128, 255, px);
    EXPECT_EQ(Bytes(px, px + 3), Bytes({255, 37, 128}));
    codecs::jpeg::kernels::ycc_to_rgb_pixel(255, 128, 128, px);
    EXPECT_EQ(Bytes(px, px + 3), Bytes({255, 255, 255}));
    // All 2^24 triples, a row of 4096 per (Y, Cb) pair, against the per-pixel rule, on every kernel.
    using codecs::jpeg::kernels::YccKernel;
    // Kept so that the kernel chosen at start-up can be put back after the loop.
    const YccKernel previous = codecs::jpeg::kernels::active_ycc_kernel();
    for (YccKernel kernel : {YccKernel::Plain, YccKernel::Vector, YccKernel::Avx2}) {
        if (!codecs::jpeg::kernels::ycc_kernel_available(kernel)) continue;
        codecs::jpeg::kernels::force_ycc_kernel(kernel);
        SCOPED_TRACE(int(kernel));
        Bytes y(4096), cb(4096), cr(4096), out(3 * 4096);
        for (std::uint32_t hi = 0; hi < 4096; ++hi) {
            for (std::uint32_t lo = 0; lo < 4096; ++lo) {
                // The upper 12 bits hold Y and the high nibble of Cb, the lower 12 the low nibble
                // of Cb and Cr. With hi = 0x801 and lo = 0x0FF the triple is Y 0x80, Cb 0x10, Cr
                // 0xFF. Over both loops each 24-bit value occurs once.
                const std::uint32_t v = hi << 12 | lo;
                y[lo] = static_cast<std::uint8_t>(v >> 16);
                cb[lo] = static_cast<std::uint8_t>(v >> 8);
                cr[lo] = static_cast<std::uint8_t>(v);
            }
            codecs::jpeg::kernels::ycc_to_rgb_batch(y, cb, cr, out);
            for (std::uint32_t lo = 0; lo < 4096; ++lo) {
                codecs::jpeg::kernels::ycc_to_rgb_pixel(y[lo], cb[lo], cr[lo], px);
                // The number printed on failure is the packed triple, from which Y, Cb and Cr can
                // be read off byte by byte.
                ASSERT_TRUE(std::memcmp(px, &out[3 * lo], 3) == 0) << (hi << 12 | lo);
            }
        }
    }
    codecs::jpeg::kernels::force_ycc_kernel(previous);
    // An output of 10 bytes takes 3 pixels and leaves the tenth byte alone.
    Bytes small(10, 0xAB);
    codecs::jpeg::kernels::ycc_to_rgb_batch(Bytes(13, 0), Bytes(13, 128), Bytes(13, 128), small);
    EXPECT_EQ(small, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB}));
}

// ---------------------------------------------------------------------------------------------
// Whole files

class JpegFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(JpegFixture, PixelsEqualTheReferenceDecoder) {
    const Fixture& f = GetParam();
    const Bytes file = jpeg_fixture(f.name);
    const auto previous = idct::active_idct_kernel();
    // Each kernel on the caller alone, and the start-up one with rows spread over threads.
    for (const auto& [kernel, threads] : {std::pair{idct::IdctKernel::Plain, false}, {idct::IdctKernel::Vector, false},
                                          {idct::IdctKernel::Avx2, false}, {previous, true}}) {
        // A kernel this machine lacks is passed over, and the remaining combinations still run.
        if (!idct::idct_kernel_available(kernel)) continue;
        idct::force_idct_kernel(kernel);
        // Lives until the end of the loop pass, so its setting covers this decode and not the next
        // one.
        const test::ScopedRunner runner(threads);
        auto r = decode(file);
        // Restored right after the decode, ahead of the first check that can leave the test, so a
        // failure does not carry the forced kernel into later tests.
        idct::force_idct_kernel(previous);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->image.width, f.width);
        EXPECT_EQ(r->image.height, f.height);
        EXPECT_EQ(types::bytes_per_pixel(r->image.mode), f.channels);
        EXPECT_EQ(sha256(r->image.pixels), f.hash) << f.name << " kernel " << int(kernel) << " threads " << threads;
        // The fixtures end at their EOI, so the whole file is consumed and no trailing-input
        // diagnostic may appear.
        EXPECT_EQ(r->consumed, file.size());
        EXPECT_TRUE(r->diagnostics.empty());
        ASSERT_FALSE(r->image.metadata.empty());  // JFIF APP0 or Adobe APP14
        EXPECT_TRUE(r->image.metadata[0].name == Bytes{0xE0} || r->image.metadata[0].name == Bytes{0xEE});
    }
}

INSTANTIATE_TEST_SUITE_P(Files, JpegFixture, ::testing::ValuesIn(manifest()),
                         [](const auto& info) { return info.param.name; });

TEST(JpegProgressive, EndOfBandRunSkipsFiveBlocksAndRefinementCorrects) {
    // 7 gray blocks; coefficient (0, 1) quantised by 100 (table entry 1), all DC 0.
    // DC scan: code 0 = category 0 for each block. AC scan 1..1 at Al = 1: 00 = EOB run r = 2,
    // 01 = one coefficient of size 1. Block 0: 01 1 (+1 -> 2); block 1: 00 + bits 01 (run 5:
    // blocks 1 to 5); block 6: 01 0 (-1 -> -2). Refinement 1..1 at Al = 0: EOB run r = 2 bits 11
    // (7 blocks), correction bits 1 and 1 for the two nonzero ones: 2 -> 3 and -2 -> -3.
    Bytes q = {0, 1, 100};
    // The selector byte and two entries are in place already; 62 more make up the 64 entries that
    // a table needs.
    q.insert(q.end(), 62, 1);
    const Bytes dc_table = dht(0, 0, {1}, {0x00});
    const Bytes ac_table = dht(1, 0, {0, 2}, {0x20, 0x01});
    // A scan header for component 1 with tables 0. The last byte holds the previous bit position
    // in its high nibble and the current one in its low nibble.
    const auto scan = [](std::uint8_t ss, std::uint8_t se, std::uint8_t ahal) {
        return segment(0xDA, {1, 1, 0x00, ss, se, ahal});
    };
    // The DC byte 0x01 is seven zero bits, one per block, and a padding one. The AC bytes 0x62
    // 0xBF split into 01 1, 00 01, 01 0 and padding. The run length is 4 + 1 = 5, since a run
    // symbol with r = 2 starts at 4 and adds its two extra bits.
    const Bytes first = cat({SOI, segment(0xDB, q), sof(8, 56, {0x11}, 0xC2), dc_table, ac_table, scan(0, 0, 0),
                             {0x01}, scan(1, 1, 1), {0x62, 0xBF}});
    auto r1 = decode(cat({first, EOI}));
    ASSERT_TRUE(r1) << r1.error().display();
    // The six bits that count all lie in 0x3F. The last FF is padding that runs straight into the
    // following marker.
    const Bytes refine = cat({scan(1, 1, 0x10), {0x3F, 0xFF}});  // 00 11 | 1 1 | 11 1111 1111
    auto r2 = decode(cat({first, refine, EOI}));
    ASSERT_TRUE(r2) << r2.error().display();
    // The same layout checks hold with and without the refinement, since it changes only the size
    // of the two coefficients.
    for (const auto* r : {&r1, &r2}) {
        const Bytes& px = (*r)->image.pixels;
        ASSERT_EQ(px.size(), 56u * 8);
        for (std::size_t x = 8; x < 48; ++x) EXPECT_EQ(px[x], 128) << x;  // the skipped blocks
        // A coefficient (0, 1) varies only along the row, so all eight rows have to be identical.
        for (std::size_t y = 1; y < 8; ++y)
            EXPECT_TRUE(std::equal(px.begin(), px.begin() + 56, px.begin() + y * 56)) << y;
        EXPECT_GT(px[0], px[7]);    // positive horizontal coefficient: brighter on the left
        EXPECT_LT(px[48], px[55]);  // negative: darker on the left
    }
    // The refinement grows both coefficients from 2 to 3 in magnitude.
    EXPECT_GT((*r2).image.pixels[0], (*r1).image.pixels[0]);
    EXPECT_LT((*r2).image.pixels[48], (*r1).image.pixels[48]);
    // The two blocks carry opposite coefficients, so the bright edge of one and the dark edge of
    // the other cancel around 128, and both sums come to the same value.
    EXPECT_EQ(int{(*r1).image.pixels[0]} + (*r1).image.pixels[48], int{(*r1).image.pixels[7]} + (*r1).image.pixels[55]);
}

TEST(JpegProgressive, RefinementAddsThePassBitAwayFromZero) {
    // Three gray blocks; coefficient (0, 1) quantised by 10. A first AC scan at Al = 1 gives
    // 4, -4 and 6; a refinement at Al = 1 with a correction bit of 1 for each makes them 6, -6
    // and 6 (the third already holds the bit): the pixels of a file whose first scan gives 6, -6, 6.
    Bytes q = {0, 1, 10};
    q.insert(q.end(), 62, 1);
    const auto scan = [](std::uint8_t ss, std::uint8_t se, std::uint8_t ahal) {
        return segment(0xDA, {1, 1, 0x00, ss, se, ahal});
    };
    // DC: symbol 0 (code 0) per block. AC: symbol 0x02 (code 0), then two value bits:
    // 10 = 2, 01 = -2, 11 = 3, 00 = -3.
    const Bytes head = cat({SOI, segment(0xDB, q), sof(8, 24, {0x11}, 0xC2), dht(0, 0, {1}, {0x00}),
                            dht(1, 0, {1}, {0x02}), scan(0, 0, 0), {0x1F}, scan(1, 1, 1)});
    // The coded values 2, -2 and 3 are doubled by Al = 1. The last of them straddles the two
    // bytes, and the 00 keeps the FF as data.
    const Bytes coarse = cat({head, {0x45, 0xFF, 0x00}});  // 0 10 | 0 01 | 0 11: 4, -4, 6
    // EOB run symbol 0x10 (code 0) with the bit 1: a run of 3, then the three correction bits.
    const Bytes refined = cat({coarse, dht(1, 0, {1}, {0x10}), scan(1, 1, 0x21), {0x7F}, EOI});
    const Bytes direct = cat({head, {0x61, 0xFF, 0x00}, EOI});  // 0 11 | 0 00 | 0 11: 6, -6, 6
    const auto a = decode(refined), b = decode(direct), c = decode(cat({coarse, EOI}));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->image.pixels, b->image.pixels);
    // Shows that the refinement scan has a visible effect; otherwise the equality above could hold
    // with the scan ignored.
    EXPECT_NE(c->image.pixels, b->image.pixels);
    // Only the first two blocks differ before the refinement.
    for (std::size_t y = 0; y < 8; ++y)
        EXPECT_TRUE(std::equal(c->image.pixels.begin() + 24 * y + 16, c->image.pixels.begin() + 24 * y + 24,
                               b->image.pixels.begin() + 24 * y + 16));
}

TEST(JpegProgressive, PixelLimitBeforeTheCoefficientStore) {
    // 65535 x 65535 would need 17 GB of coefficients: refused before any allocation.
    const Bytes file = cat({SOI, dqt_ones(), sof(65535, 65535, {0x11}, 0xC2), segment(0xDA, {1, 1, 0, 0, 0, 0}), EOI});
    // Parsing has to succeed at this size, because the limit under test belongs to the
    // reconstruction step.
    const auto info = parser::parse_jpeg(file);
    ASSERT_TRUE(info) << info.error().message;
    // Called directly rather than through decode(), so the refusal has to come from this function
    // itself.
    const auto r = progressive::progressive_reconstruct(*info, file, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "JPEG dimensions exceed Zarvel's decompression-bomb limit");
}

TEST(JpegProgressive, CutBeforeTheEndMarkerFails) {
    // With FF D9 after the cut the file decodes (fixture prog_cut_100x75); without it the marker
    // walk runs out.
    Bytes file = jpeg_fixture("prog_420_100x75");
    // Takes away the EOI together with the tail of the last scan's data.
    file.resize(file.size() - 40);
    auto r = decode(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "decode: JPEG marker stream ended unexpectedly");
}

// Correction bits read in bulk or one at a time give the same pixels or the same error, on the
// progressive fixtures cut anywhere (with the end marker put back) and with bits flipped.
TEST(JpegProgressive, BulkRefinementEqualsOneBitAtATime) {
    // Decodes one file with each refinement kernel and compares the outcomes. A damaged file may
    // either decode or fail; the kernels only have to agree, on the pixels in one case and on the
    // message in the other.
    const auto both = [](const Bytes& file, const std::string& what) {
        progressive::force_refine_kernel(progressive::RefineKernel::Plain);
        const auto plain = decode(file);
        progressive::force_refine_kernel(progressive::RefineKernel::Bulk);
        const auto bulk = decode(file);
        ASSERT_EQ(plain.has_value(), bulk.has_value()) << what;
        if (plain) EXPECT_TRUE(plain->image.pixels == bulk->image.pixels) << what;
        else EXPECT_EQ(plain.error().message, bulk.error().message) << what;
    };
    for (const char* name : {"prog_420_100x75", "prog_420_rst_33x19", "prog_422_100x75"}) {
        const Bytes file = jpeg_fixture(name);
        both(file, name);
        // Cuts start right after the SOI and advance by 7 bytes, so they land in headers and
        // tables as well as in entropy data.
        for (std::size_t n = 2; n < file.size(); n += 7) {
            Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
            cut.insert(cut.end(), EOI.begin(), EOI.end());
            both(cut, std::string(name) + " cut " + std::to_string(n));
        }
        std::uint32_t seed = 7;
        for (int i = 0; i < 300; ++i) {
            Bytes bad = file;
            // A fixed linear congruential sequence, so the same bits are flipped in every run. The
            // arithmetic is unsigned and wraps without undefined behaviour.
            seed = seed * 1103515245 + 12345;
            // Position 2 is the first that can be hit, so the SOI stays intact and the damage
            // reaches the code behind it. The position comes from the higher bits because the
            // lowest bits of such a sequence repeat after a few steps.
            const std::size_t at = 2 + (seed >> 8) % (file.size() - 2);
            bad[at] ^= static_cast<std::uint8_t>(1u << (seed % 8));
            both(bad, std::string(name) + " flip " + std::to_string(at));
        }
    }
}

TEST(JpegDecode, MissingIntervalsStayMidGray) {
    // Restarts every 3 blocks; cut after the first interval: the rest keeps 128.
    const Bytes full = jpeg_fixture("gray_rst_100x75");
    const auto whole = decode(full);
    ASSERT_TRUE(whole);
    // 0 can stand for "not found", since the file begins with the SOI and no restart marker can be
    // at offset 0.
    std::size_t rst = 0;
    for (std::size_t i = 0; i + 1 < full.size(); ++i)
        if (full[i] == 0xFF && full[i + 1] >= 0xD0 && full[i + 1] <= 0xD7) {
            rst = i;
            break;
        }
    ASSERT_NE(rst, 0u);
    // The restart marker itself is dropped, so the file holds exactly one interval followed by the
    // EOI.
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(rst));
    cut.insert(cut.end(), EOI.begin(), EOI.end());
    const auto part = decode(cut);
    ASSERT_TRUE(part) << part.error().display();
    for (std::size_t y = 0; y < 75; ++y)
        for (std::size_t x = 0; x < 100; ++x) {
            const std::size_t i = y * 100 + x;
            // The first interval is three blocks of 8 x 8, that is columns 0 to 23 of the first
            // eight rows. These must equal the full decode.
            const std::uint8_t want = (y < 8 && x < 24) ? whole->image.pixels[i] : 128;
            ASSERT_EQ(part->image.pixels[i], want) << x << "," << y;
        }
}

TEST(JpegDecode, CraftedFilesAndTheirErrors) {
    // A complete frame and quantization table, so each row needs to add only the Huffman tables,
    // the scan and the data that it is about.
    const Bytes head = cat({SOI, dqt_ones(), sof(8, 8, {0x11})});
    struct Case {
        const char* id;
        Bytes file;
        std::string message;  // empty: decodes to 64 samples of 128; "*": decodes (zero bits)
    };
    // When the data ends early, zero bits stand in: 00 is DC category 0, and each following 00 0
    // is an AC value of -1, so the block decodes but is not flat. The rows with selector 0x10 put
    // the odd DC table at id 1 beside the valid AC table 0. Symbol 0x30 has size 0 and is neither
    // an end of block nor a run of 16 zeros.
    const Case cases[] = {
        {"flat", cat({head, standard_dht(), sos({1}), FLAT_BLOCK, EOI}), ""},
        {"data ends early", cat({head, standard_dht(), sos({1}), EOI}), "*"},
        {"DC category 16", cat({head, dht(0, 1, {1}, {16}), standard_dht(), sos({1}, 0x10), {0x00}, EOI}),
         "baseline block: invalid JPEG DC coefficient category"},
        {"empty DC table", cat({head, dht(0, 1, {}, {}), standard_dht(), sos({1}, 0x10), {0x00}, EOI}),
         "baseline block: invalid empty JPEG Huffman table"},
        {"AC size 0", cat({head, dht(0, 0, {1}, {0}), dht(1, 0, {1}, {0x30}), sos({1}), {0x00}, EOI}),
         "baseline block: invalid JPEG AC run-length symbol"},
        {"no AC table", cat({head, dht(0, 0, {1}, {0}), sos({1}, 0x02), {0x00}, EOI}), "missing JPEG AC Huffman table"},
        {"no DC table", cat({head, sos({1}, 0x20), {0x00}, EOI}), "missing JPEG DC Huffman table"},
        {"no quant table", cat({SOI, sof(8, 8, {0x11}), standard_dht(), sos({1}), FLAT_BLOCK, EOI}),
         "missing JPEG quantization table"},
        {"second scan inside", cat({head, standard_dht(), sos({1}), FLAT_BLOCK, standard_dht(), sos({1}), FLAT_BLOCK, EOI}),
         "JPEG contains no entropy segment"},
    };
    for (const Case& c : cases) {
        auto r = decode(c.file);
        if (c.message.empty() || c.message == "*") {
            ASSERT_TRUE(r) << c.id << ": " << r.error().display();
            // The rows marked with a star only have to decode; their samples are not compared.
            if (c.message.empty()) {
                EXPECT_EQ(r->image.pixels, Bytes(64, 128)) << c.id;
            }
            continue;
        }
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().kind, types::error::ImageErrorKind::Malformed) << c.id;
        // decode() puts its own prefix before the message of the step that failed, so the table
        // lists only the inner text.
        EXPECT_EQ(r.error().message, "decode: " + c.message) << c.id;
    }
}

TEST(JpegDecode, SamplingLayoutsWhosePlanesDoNotCoverTheOutputAreRefused) {
    // One block is far too little data for the frame, but missing bits read as zeros, so the
    // accepted layouts still decode and the outcome depends on the sampling alone.
    const Bytes tail = cat({dqt_ones(), standard_dht(), sos({1, 2, 3}), FLAT_BLOCK, EOI});
    struct Case {
        const char* id;
        std::initializer_list<std::uint8_t> sampling;
        bool refused;
    };
    // The high nibble is the horizontal factor and the low one the vertical. The refused rows have
    // a component finer than luma, a Cr coarser than Cb, or factors such as 3 and 2 without a
    // whole ratio. A Cr finer than Cb is accepted as long as luma is the largest.
    const Case cases[] = {
        {"4:2:0", {0x22, 0x11, 0x11}, false},
        {"Cr finer than Cb", {0x22, 0x11, 0x22}, false},
        {"luma not the largest", {0x11, 0x22, 0x22}, true},
        {"Cr coarser than Cb", {0x22, 0x22, 0x11}, true},
        {"non-dividing", {0x31, 0x21, 0x21}, true},
    };
    for (const Case& c : cases) {
        const Bytes file = cat({SOI, sof(300, 300, c.sampling), tail});
        auto r = decode(file);
        if (!c.refused) {
            EXPECT_TRUE(r) << c.id << ": " << r.error().display();
            continue;
        }
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().message, "decode: unsupported JPEG sampling layout") << c.id;
    }
}

TEST(JpegDecode, DispatcherConsumedMetadataAndCheckpoints) {
    const Bytes file = jpeg_fixture("420_17x9");
    Bytes padded = file;
    // The bytes added after the EOI must not count as consumed. They cause one diagnostic, whose
    // offset is where they begin.
    padded.insert(padded.end(), 100, 0x55);
    auto r = decode(padded);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->consumed, file.size());
    ASSERT_EQ(r->diagnostics.size(), 1u);
    EXPECT_EQ(r->diagnostics[0].name, "trailing_input");
    EXPECT_EQ(r->diagnostics[0].offset, file.size());
    // The dispatcher's second checkpoint refuses a budget of 1; 3 pass the dispatcher.
    auto one = decode_selected_after_policy_checks(file, types::ImageFormat::Jpeg, 1);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().kind, types::error::ImageErrorKind::LimitExceeded);
    // With a budget of 1 the first checkpoint passes and the second brings the count to 2, which
    // is the value reported.
    EXPECT_EQ(one.error().observed, 2u);
    EXPECT_TRUE(decode_selected_after_policy_checks(file, types::ImageFormat::Jpeg, 100));
}

}  // namespace jpeg_decode_test
