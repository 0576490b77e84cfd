// The inflater: reference streams, crafted blocks, limits and every message.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "codecs/compression/crc32.hpp"
#include "codecs/compression/deflate.hpp"
#include "test_util.hpp"

namespace inflate_test {

using namespace tarnwick;
using namespace tarnwick::codecs::compression;
using codecs::error::CodecError;
using codecs::error::CodecErrorKind;
using test::Bytes;

// Drives the zlib and DEFLATE decoder with recorded streams and hand-written bit sequences, and
// compares bytes, limit flags and error text with what is expected. A Stream is one manifest row:
// a fixture name, the full length and CRC-32, and the same pair for a shorter prefix. Most tests
// go through inflate, which runs the one-shot decoder and, when no token is given, repeats the
// input through streamed with several piece and segment sizes and demands the same outcome. Later
// tests call the streaming decoder, the Huffman tables and the Adler-32 kernels directly. The
// forced Adler-32 kernel is shared state and has to be put back after use.
struct Stream {
    std::string name;
    std::uint64_t len, crc, half, half_crc;
};

// Reads whitespace-separated rows until one fails to parse. A missing or unreadable file therefore
// gives an empty list and no error, which is why ManifestCoversEveryKind checks the row count.
std::vector<Stream> manifest() {
    std::ifstream f(test::fixture_path("inflate/manifest.txt"));
    std::vector<Stream> v;
    Stream s;
    while (f >> s.name >> s.len >> s.crc >> s.half >> s.half_crc) v.push_back(s);
    return v;
}

std::uint32_t crc(const std::vector<std::uint8_t>& b) { return crc32::crc32(b); }

// The streaming inflater, its pieces put back together; the input is read in segments of
// `segment` bytes (all at once for 0).
Result<deflate::Inflated> streamed(const Bytes& z, std::uint64_t limit, std::size_t piece,
                                   const codecs::error::WorkToken* t = nullptr, std::size_t segment = 0) {
    deflate::Inflated out;
    // The sink copies each span into out before returning, so nothing here relies on the decoder's
    // buffer staying unchanged between calls.
    const deflate::InflateSink sink = [&](std::span<const std::uint8_t> b) -> Status {
        // A piece is never empty, and its size is bounded by the requested piece size, raised to
        // the decoder's minimum, plus one 32 KiB window. For a request of 32768 that allows 65536
        // bytes if the minimum is not larger.
        EXPECT_TRUE(!b.empty() && b.size() <= std::max(piece, deflate::MIN_INFLATE_PIECE) + 32768) << b.size();
        out.bytes.insert(out.bytes.end(), b.begin(), b.end());
        return {};
    };
    std::vector<std::span<const std::uint8_t>> segments;
    // Segment 0 makes one step as long as the input. The floor of 1 keeps the step nonzero for
    // empty input, where the loop adds no segment at all.
    const std::size_t step = segment ? segment : std::max<std::size_t>(z.size(), 1);
    for (std::size_t at = 0; at < z.size(); at += step)
        segments.emplace_back(z.data() + at, std::min(step, z.size() - at));
    auto r = deflate::inflate_zlib_in_pieces(segments, limit, piece, sink, t);
    // Bytes already handed to the sink are dropped on failure, so the caller sees an error just as
    // it would from the one-shot decoder.
    if (!r) return std::unexpected(std::move(r).error());
    // The decoder's own count has to match what the sink received; a lost or repeated piece would
    // show here.
    EXPECT_EQ(r->total, out.bytes.size());
    out.limit_reached = r->limit_reached;
    return out;
}

// Without a token, the streaming inflater must give what the one-shot one gives, error or not.
Result<deflate::Inflated> inflate(const Bytes& z, std::uint64_t limit, const codecs::error::WorkToken* t = nullptr) {
    // The one-shot result is the reference and also the return value, so a caller's own checks
    // apply to it while the loop below ties the streaming decoder to it.
    auto r = deflate::decompress_zlib_with_limit_and_token(z, limit, t);
    // A token counts progress and can stop the work, so a run with one is made once and is not
    // repeated through the streaming decoder.
    if (t) return r;
    // Segments of 1 byte split every multi-byte field of header and trailer, and segments of 5 put
    // the splits at shifting offsets. Segment 0 gives the whole input at once.
    for (const auto& [piece, segment] : {std::pair<std::size_t, std::size_t>{512, 0}, {4096, 0}, {512, 1}, {4096, 5}}) {
        auto s = streamed(z, limit, piece, nullptr, segment);
        EXPECT_EQ(r.has_value(), s.has_value()) << "piece " << piece << " segment " << segment;
        if (r && s) {
            EXPECT_TRUE(r->bytes == s->bytes) << "piece " << piece;
            EXPECT_EQ(r->limit_reached, s->limit_reached) << "piece " << piece;
        } else if (!r && !s) {
            // Errors must agree in kind, text and minimum, so a caller waiting for more input gets
            // the same hint from both decoders. If just one side fails, the has_value check above
            // reports it and neither branch runs.
            EXPECT_EQ(r.error().kind, s.error().kind);
            EXPECT_EQ(r.error().message, s.error().message);
            EXPECT_EQ(r.error().minimum, s.error().minimum);
        }
    }
    return r;
}

void expect_error(const Result<deflate::Inflated>& r, CodecErrorKind kind, const std::string& msg,
                  std::uint64_t minimum = 0) {
    // ASSERT_FALSE returns from this helper alone; the calling test goes on to its next check.
    ASSERT_FALSE(r) << msg;
    EXPECT_EQ(r.error().kind, kind) << msg;
    EXPECT_EQ(r.error().message, msg);
    // The minimum, the input length to wait for, is compared for NeedMore alone, so other kinds
    // may leave the argument at its default.
    if (kind == CodecErrorKind::NeedMore) {
        EXPECT_EQ(r.error().minimum, minimum);
    }
}

// Prefix that the decoder's own messages carry. An error raised by a sink comes back without it,
// as PiecesSlideTheWindow checks.
const std::string P = "invalid compressed stream: ";

class ZlibOracle : public ::testing::TestWithParam<Stream> {};

// Every stream Python's zlib made inflates to the bytes it compressed, at every limit.
TEST_P(ZlibOracle, MatchesPythonZlib) {
    const Stream& s = GetParam();
    const Bytes z = test::read_fixture("inflate/" + s.name + ".zz");
    ASSERT_FALSE(z.empty());

    // A limit equal to the output length is the edge case: the stream ends exactly there, so
    // limit_reached must stay false.
    auto exact = inflate(z, s.len);
    // The text after an assertion is evaluated only when it fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(exact) << exact.error().innermost().message;
    EXPECT_EQ(exact->bytes.size(), s.len);
    EXPECT_EQ(crc(exact->bytes), s.crc);
    EXPECT_FALSE(exact->limit_reached);

    // A token turns the unchecked fast path off: both paths must agree.
    auto token = work_budget_token(UINT64_MAX, types::error::ResourceLimit::DecodeWorkUnits);
    // The largest possible budget keeps the token from stopping the run, so a difference can come
    // only from the path taken.
    auto checked = inflate(z, s.len, &*token);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->bytes, exact->bytes);

    // With room to spare the output must not grow or be padded, and the flag must stay clear.
    auto roomy = inflate(z, s.len * 10 + 1000);
    ASSERT_TRUE(roomy);
    EXPECT_EQ(roomy->bytes, exact->bytes);
    EXPECT_FALSE(roomy->limit_reached);

    // An empty stream has nothing to cut off, so no limit could set limit_reached. For the others
    // the shorter prefix has its own recorded checksum.
    if (s.len > 0) {
        auto half = inflate(z, s.half);
        ASSERT_TRUE(half) << half.error().innermost().message;
        EXPECT_EQ(half->bytes.size(), s.half);
        EXPECT_EQ(crc(half->bytes), s.half_crc);
        EXPECT_TRUE(half->limit_reached);
    }
}

// The manifest name becomes the test name, so GoogleTest needs it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, ZlibOracle, ::testing::ValuesIn(manifest()),
                         [](const auto& info) { return info.param.name; });

TEST(Inflate, ManifestCoversEveryKind) { EXPECT_GE(manifest().size(), 60u); }

TEST(Inflate, EmptyFixedBlockAndTrailer) {
    // 0x78 0x9C is the zlib header. In 0x03 the low bit marks the final block and the next two
    // bits choose fixed codes; the seven zero bits after them are end of block. The last four
    // bytes are the Adler-32 of no data, which is 1.
    auto ok = inflate({0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, 100);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->bytes.empty());
    EXPECT_FALSE(ok->limit_reached);
    expect_error(inflate({0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}, 100), CodecErrorKind::Malformed,
                 P + "zlib Adler-32 checksum does not match");
    // Six bytes satisfy the length check, but the last four are taken as the trailer, so no
    // DEFLATE data is left. The minimum counts DEFLATE data, not the whole stream: 0 + 1 = 1.
    expect_error(inflate({0x78, 0x9C, 0x03, 0x00, 0x00, 0x00}, 100), CodecErrorKind::NeedMore,
                 P + "DEFLATE bit read exceeds the input", 1);
    // Below two header bytes plus four trailer bytes the stream is refused before any bit is read,
    // and here the minimum of 6 counts the whole stream.
    expect_error(inflate({0x78, 0x9C, 0x03, 0x00, 0x00}, 100), CodecErrorKind::NeedMore,
                 P + "zlib stream is shorter than its header and trailer", 6);
    expect_error(inflate({}, 100), CodecErrorKind::NeedMore, P + "zlib stream is shorter than its header and trailer",
                 6);
}

TEST(Inflate, HeaderChecks) {
    // All header faults share one message, so the cases differ in their bytes alone.
    const std::string msg = P + "zlib header is invalid or requests a preset dictionary";
    // 0x789D is 30877 = 31 * 996 + 1, so the header check fails by one.
    expect_error(inflate({0x78, 0x9D, 3, 0, 0, 0, 0, 1}, 10), CodecErrorKind::Malformed, msg);  // not % 31
    expect_error(inflate({0x79, 0x5B, 3, 0, 0, 0, 0, 1}, 10), CodecErrorKind::Malformed, msg);  // method 9
    // 0x881C is 34844 = 31 * 1124, so the check value is right and the refusal comes from the
    // window field of 8, one above the largest allowed.
    expect_error(inflate({0x88, 0x1C, 3, 0, 0, 0, 0, 1}, 10), CodecErrorKind::Malformed, msg);  // window 8
    // 0x78BB is 30907 = 31 * 997, so the check value is right and the set dictionary bit, 0x20 in
    // the second byte, is what gets refused.
    expect_error(inflate({0x78, 0xBB, 3, 0, 0, 0, 0, 1}, 10), CodecErrorKind::Malformed, msg);  // dictionary
}

TEST(Inflate, LimitStopsLiteralsCopiesAndStoredBlocks) {
    for (const char* name : {"hundred_stored", "hundred_literals", "hundred_backref"}) {
        const Bytes z = test::read_fixture(std::string("inflate/") + name + ".zz");
        auto full = inflate(z, 100);
        ASSERT_TRUE(full) << name;
        // Reaching the limit is a success, not an error: the first 40 of the 100 bytes come back
        // with the flag set.
        auto cut = inflate(z, 40);
        ASSERT_TRUE(cut) << name;
        EXPECT_TRUE(cut->limit_reached) << name;
        EXPECT_EQ(cut->bytes, Bytes(full->bytes.begin(), full->bytes.begin() + 40)) << name;
        // A limit of 0 is valid too. It gives no bytes and still sets the flag, because the stream
        // holds more.
        auto zero = inflate(z, 0);
        ASSERT_TRUE(zero) << name;
        EXPECT_TRUE(zero->bytes.empty());
        EXPECT_TRUE(zero->limit_reached) << name;
    }
}

TEST(Inflate, LongOverlappingCopy) {
    // 259 equal bytes can be coded as one literal and a match of 258, the longest there is, at
    // distance 1, where the copy reads bytes it has just written.
    auto r = inflate(test::read_fixture("inflate/run259.zz"), 1000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, Bytes(259, 'r'));
}

TEST(Inflate, TrailingBytesShiftTheTrailer) {
    Bytes z = test::read_fixture("inflate/text_l6.zz");
    // The trailer is taken from the end of the input. With one zero appended it becomes the last
    // three checksum bytes and that zero, so the comparison fails.
    z.push_back(0);
    expect_error(inflate(z, 1 << 20), CodecErrorKind::Malformed, P + "zlib Adler-32 checksum does not match");
}

TEST(Inflate, TruncationIsNeedMoreAtDataLengthPlusOne) {
    const Bytes z = test::read_fixture("inflate/image_l6.zz");
    // size() - 5 drops the four trailer bytes and the last byte of data, the smallest cut into the
    // data. The cast gives the list one element type.
    for (std::size_t cut : {7u, 50u, 300u, static_cast<unsigned>(z.size() - 5)}) {
        // Keep four trailer-like bytes so the data part ends early.
        Bytes t(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(cut));
        t.resize(t.size() + 4, 0);
        // Two header and four trailer bytes are not data, and one more data byte is wanted. For a
        // cut of 50 the input is 54 bytes, the data 48 and the minimum 49.
        expect_error(inflate(t, 1 << 20), CodecErrorKind::NeedMore, P + "DEFLATE bit read exceeds the input",
                     t.size() - 6 + 1);
    }
}

// Crafted blocks for each structural error.
TEST(Inflate, MalformedBlocks) {
    // The write function emits a raw DEFLATE block without the zlib wrapping, and detail is the
    // expected message without its common prefix.
    struct Case {
        const char* id;
        std::function<void(test::BitWriter&)> write;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"reserved block type", [](test::BitWriter& w) { w.bits(1, 1), w.bits(3, 2); }, "DEFLATE block type is reserved"},
        {"stored complement",
         [](test::BitWriter& w) {
             // Final bit, stored type and five padding bits fill the first byte. A length of 5
             // needs the complement 0xFFFA, so 0 is refused.
             w.bits(1, 1), w.bits(0, 2), w.bits(0, 5), w.bits(5, 16), w.bits(0, 16);
         },
         "stored DEFLATE length complement does not match"},
        {"reserved literal 286", [](test::BitWriter& w) { w.bits(1, 1), w.bits(1, 2), w.fixed(286); },
         "literal/length symbol is reserved"},
        {"reserved distance 30",
         [](test::BitWriter& w) {
             // The literal gives the match something to refer to, and 257 is a match of length 3
             // without extra bits. What remains wrong is distance symbol 30, which fits in five
             // bits but has no meaning.
             w.bits(1, 1), w.bits(1, 2), w.fixed('a'), w.fixed(257), w.code(30, 5);
         },
         "distance symbol is reserved"},
        {"reference before output",
         [](test::BitWriter& w) { w.bits(1, 1), w.bits(1, 2), w.fixed(257), w.code(0, 5); },
         "back-reference precedes the inflated output"},
        {"a match in a block without distance codes",
         [](test::BitWriter& w) {
             w.bits(1, 1), w.bits(2, 2), w.bits(1, 5), w.bits(0, 5), w.bits(3, 4);  // HLIT 258, HDIST 1
             // HCLEN 7: 16 17 18 0 8 7 9 -> symbol 0 and 9 get length 1.
             for (int v : {0, 0, 0, 1, 0, 0, 1}) w.bits(static_cast<std::uint32_t>(v), 3);
             // Symbols 0 and 9 share length 1 in the code-length code, so 0 is written as bit 0
             // and 9 as bit 1.
             for (int i = 0; i < 258; ++i) w.code(1, 1);  // length 9 for every literal/length symbol
             w.code(0, 1);                                 // the single distance length is 0
             // Canonical codes of equal length follow symbol order, so with 258 codes of 9 bits
             // each code equals its symbol number. The match then needs a distance code and the
             // table has none.
             w.code(0x61, 9), w.code(257, 9);              // 'a', then a match of length 3
         },
         "Huffman code is not present in the table"},
        {"oversubscribed code-length code",
         [](test::BitWriter& w) {
             w.bits(1, 1), w.bits(2, 2), w.bits(0, 5), w.bits(0, 5), w.bits(0, 4);
             // Two codes of length 1 use up the whole code space; four would need twice that.
             for (int i = 0; i < 4; ++i) w.bits(1, 3);  // four symbols of length 1
         },
         "Huffman code lengths are oversubscribed"},
        {"repeat past the table",
         [](test::BitWriter& w) {
             w.bits(1, 1), w.bits(2, 2), w.bits(0, 5), w.bits(0, 5), w.bits(0, 4);
             // 16, 17, 18, 0 -> 18 and 0 length 1 (codes: 0 -> 0, 18 -> 1).
             for (int v : {0, 0, 1, 1}) w.bits(static_cast<std::uint32_t>(v), 3);
             w.code(1, 1), w.bits(127, 7);  // 138 zeros
             // The table has 257 literal/length entries and 1 distance entry, 258 in all, so 138 +
             // 138 = 276 is already past its end.
             w.code(1, 1), w.bits(127, 7);  // 276
             w.code(1, 1), w.bits(0, 7);    // 287 > 258
         },
         "repeated code lengths exceed their table"},
    };
    for (const Case& c : cases) {
        test::BitWriter w;
        c.write(w);
        // Without these bits a case could end as NeedMore and hide the structural error it is
        // meant to show.
        w.bits(0, 32);  // padding so no case runs out of bits
        const Bytes z = test::zlib_wrap(w.out, {});
        auto r = inflate(z, 1000);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().kind, CodecErrorKind::Malformed) << c.id;
        EXPECT_EQ(r.error().message, P + c.detail) << c.id;
    }
}

// A block of literals may declare no distance code (one zero length): libdeflate writes such blocks.
TEST(Inflate, LiteralBlockWithoutDistanceCodes) {
    test::BitWriter w;
    // Declares 257 literal/length codes, 1 distance code and 7 code-length entries.
    w.bits(1, 1), w.bits(2, 2), w.bits(0, 5), w.bits(0, 5), w.bits(3, 4);
    for (int v : {0, 0, 0, 1, 0, 0, 1}) w.bits(static_cast<std::uint32_t>(v), 3);
    for (int i = 0; i < 257; ++i) w.code(1, 1);
    // The single distance length is zero, which is accepted as long as no match follows.
    w.code(0, 1);
    // All 257 codes have 9 bits and equal their symbol numbers, so this writes 'a', 'b' and the
    // end of block, 256.
    w.code(0x61, 9), w.code(0x62, 9), w.code(256, 9);
    const Bytes raw = {'a', 'b'};
    // Limit 2 is the exact output size, so the decoder must still see the end of the block and not
    // report a cut.
    for (std::uint64_t limit : {2u, 100u}) {
        auto r = inflate(test::zlib_wrap(w.out, raw), limit);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->bytes, raw);
        EXPECT_FALSE(r->limit_reached);
    }
    auto token = work_budget_token(UINT64_MAX, types::error::ResourceLimit::DecodeWorkUnits);
    auto checked = inflate(test::zlib_wrap(w.out, raw), 100, &*token);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->bytes, raw);
}

TEST(Inflate, RepeatCodeFirstIsRefused) {
    test::BitWriter w;
    w.bits(1, 1), w.bits(2, 2), w.bits(0, 5), w.bits(0, 5), w.bits(0, 4);
    for (int v : {1, 0, 0, 1}) w.bits(static_cast<std::uint32_t>(v), 3);  // 16 and 0 of length 1: 0 -> 0, 16 -> 1
    // Symbol 16 with extra bits 0 repeats the previous length three times, but as the first symbol
    // it has no previous length.
    w.code(1, 1), w.bits(0, 2);
    w.bits(0, 32);
    auto r = inflate(test::zlib_wrap(w.out, {}), 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, P + "repeat code appears before any code length");
}

TEST(Huffman, IncompleteCodeAndMissingPattern) {
    // A single code of length 1 leaves half the code space unused. The table is still built: bit 0
    // decodes to symbol 0 and bit 1 is reported as missing.
    const std::uint8_t one[] = {1};
    auto h = deflate::Huffman::from_lengths(one);
    ASSERT_TRUE(h);
    const std::uint8_t zero_bit[] = {0x00};
    deflate::BitCursor a(zero_bit);
    auto s = h->decode(a);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, 0);
    const std::uint8_t one_bit[] = {0x01};
    deflate::BitCursor b(one_bit);
    auto miss = h->decode(b);
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().message, P + "Huffman code is not present in the table");
    // No input at all is NeedMore, not a bad code, so a caller can tell the two apart.
    deflate::BitCursor empty(std::span<const std::uint8_t>{});
    auto none = h->decode(empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, CodecErrorKind::NeedMore);
}

TEST(Huffman, TableErrors) {
    EXPECT_EQ(deflate::Huffman::from_lengths({}).error().message, P + "Huffman table is empty");
    // 289 codes of 9 bits would fit in the 512 available, so the big table fails by its size
    // alone, one above the 288 symbols allowed. Three codes of length 1 exceed the two that exist.
    const std::vector<std::uint8_t> zeros(10, 0), big(289, 9), over = {1, 1, 1};
    EXPECT_EQ(deflate::Huffman::from_lengths(zeros).error().message, P + "Huffman table has no symbols");
    EXPECT_EQ(deflate::Huffman::from_lengths(big).error().message, P + "Huffman table exceeds the DEFLATE alphabet");
    EXPECT_EQ(deflate::Huffman::from_lengths(over).error().message, P + "Huffman code lengths are oversubscribed");
    // Codes longer than the primary table resolve through sub-tables.
    std::vector<std::uint8_t> deep(16, 0);
    // Lengths 1 to 15 plus a second 15 fill the code space exactly. The two longest codes are
    // 0x7FFE for symbol 14 and 0x7FFF for symbol 15.
    for (int i = 0; i < 15; ++i) deep[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
    deep[15] = 15;
    auto h = deflate::Huffman::from_lengths(deep);
    ASSERT_TRUE(h);
    test::BitWriter w;
    w.code(0x7FFF, 15);  // the last 15-bit code
    w.code(0x7FFE, 15);
    deflate::BitCursor cur(w.out);
    EXPECT_EQ(*h->decode(cur), 15);
    EXPECT_EQ(*h->decode(cur), 14);
}

TEST(Inflate, WorkBudgetAndCancellation) {
    const Bytes z = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    // A budget of 1 is too small even for an empty stream: the second unit is refused, and the
    // error gives both the budget, 1, and the count that broke it, 2.
    auto token = work_budget_token(1, types::error::ResourceLimit::DecodeWorkUnits);
    auto r = inflate(z, 10, &*token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::WorkBudgetExceeded);
    EXPECT_EQ(r.error().maximum, 1u);
    EXPECT_EQ(r.error().observed, 2u);

    // A large stream with a token passes when unlimited and stops when cancelled midway.
    const Bytes big = test::read_fixture("inflate/runs_l6.zz");
    auto unlimited = work_budget_token(UINT64_MAX, types::error::ResourceLimit::DecodeWorkUnits);
    ASSERT_TRUE(inflate(big, 1 << 20, &*unlimited));
    EXPECT_GT(*unlimited->progress, 8u);  // at least one checkpoint per KiB
    codecs::error::WorkToken cancel;
    // The run above went past 8 units of progress on this stream, so stopping at 4 falls in the
    // middle of the work.
    cancel.callback = std::make_shared<std::function<bool(std::uint64_t)>>([](std::uint64_t n) { return n == 4; });
    auto c = inflate(big, 1 << 20, &cancel);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, CodecErrorKind::Cancelled);
}

// Streams far longer than the window: matches reach back the whole 32 KiB across the slides,
// stored blocks cross pieces, and limits cut inside a piece, at its end and past the stream.
TEST(Inflate, PiecesSlideTheWindow) {
    Bytes data(300000);
    std::uint32_t s = 9;
    for (std::size_t i = 0; i < data.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        // The copy distance changes every 5000 bytes between the full window, 30001 and 7, so far
        // and near matches alternate throughout the data.
        const std::size_t back = (i / 5000) % 3 == 0 ? 32768 : (i / 5000) % 3 == 1 ? 30001 : 7;
        // The top four bits are below 13 in 13 of 16 cases, which copies an earlier byte; the rest
        // are fresh. The test on back keeps the index from going below zero at the start.
        data[i] = (i >= back && (s >> 28) < 13) ? data[i - back] : static_cast<std::uint8_t>(s >> 24);
    }
    // Level 0 is there for stored blocks and level 6 for matches, so both kinds of copying cross
    // piece borders.
    for (std::uint8_t level : {std::uint8_t{0}, std::uint8_t{6}}) {
        // 1000 * 300 is the size of data, and the two arguments have to keep that product if the
        // size changes.
        const auto z = deflate::compress_zlib_png_repeated(data, 1000, 300, level);
        ASSERT_TRUE(z);
        for (std::uint64_t limit : {std::uint64_t{data.size()}, std::uint64_t{data.size() - 1},
                                    std::uint64_t{65536}, std::uint64_t{data.size() + 1000}}) {
            auto whole = deflate::decompress_zlib_with_limit_and_token(*z, limit, nullptr);
            ASSERT_TRUE(whole);
            for (std::size_t piece : {std::size_t{512}, std::size_t{777}, std::size_t{32768}, std::size_t{1} << 20}) {
                // Segments of one odd size: header, trailer, stored blocks and stages all split.
                auto r = streamed(*z, limit, piece, nullptr, piece == 777 ? 8191 : piece == 512 ? 3 : 0);
                ASSERT_TRUE(r) << r.error().message;
                EXPECT_TRUE(r->bytes == whole->bytes) << int{level} << " " << limit << " " << piece;
                EXPECT_EQ(r->limit_reached, whole->limit_reached);
                // A default token adds progress tracking, so the streaming decoder is compared
                // with the same reference along that path too.
                codecs::error::WorkToken t;
                auto checked = streamed(*z, limit, piece, &t);
                ASSERT_TRUE(checked);
                EXPECT_TRUE(checked->bytes == whole->bytes);
            }
        }
        // A sink's failure stops the stream and comes back as it was.
        const deflate::InflateSink refuse = [](std::span<const std::uint8_t>) -> Status {
            return std::unexpected(CodecError::malformed("stop"));
        };
        // The message has to come back without the decoder's prefix, which shows that a sink's
        // error is passed on and not wrapped.
        auto stopped = deflate::inflate_zlib_in_pieces(*z, data.size(), 4096, refuse, nullptr);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message, "stop");
    }
}

// Matches of the farthest distance, one after another, so some land right after a slide.
TEST(Inflate, PiecesKeepTheWholeWindow) {
    test::BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    Bytes raw;
    std::uint32_t s = 4;
    // 33000 literals are more than the 32768 the first match reaches back, so its distance is
    // valid.
    for (int i = 0; i < 33000; ++i) {
        s = s * 1664525u + 1013904223u;
        raw.push_back(static_cast<std::uint8_t>(s >> 24));
        w.fixed(raw.back());
    }
    for (int i = 0; i < 300; ++i) {
        w.fixed(285);  // length 258
        w.code(29, 5);  // distance 24577 + 8191
        w.bits(8191, 13);
        // The expected output grows by one byte per step, so the index moves along with it, as in
        // the decoder's copy. In the end raw holds 33000 + 300 * 258 = 110400 bytes.
        for (int k = 0; k < 258; ++k) raw.push_back(raw[raw.size() - 32768]);
    }
    w.fixed(256);
    const Bytes z = test::zlib_wrap(w.out, raw);
    // Pieces far smaller than the window force many slides, and their differing sizes move the
    // slides relative to the matches of 258 bytes.
    for (std::size_t piece : {std::size_t{512}, std::size_t{600}, std::size_t{1000}}) {
        auto r = streamed(z, raw.size(), piece);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->bytes == raw);
    }
}

TEST(Adler32, TokenDoesNotChangeTheValue) {
    Bytes b(20000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    codecs::error::WorkToken t;
    EXPECT_EQ(*deflate::adler32_with_optional_token(b, nullptr), test::adler32(b));
    EXPECT_EQ(*deflate::adler32_with_optional_token(b, &t), test::adler32(b));
    // 20000 = 3 * 5552 + 3344, hence four blocks.
    EXPECT_EQ(*t.progress, 5u);  // four blocks of at most 5552 bytes and one final checkpoint
    EXPECT_EQ(*deflate::adler32_with_optional_token({}, nullptr), 1u);
    // The checksum of the first part is the starting value for the rest. 7777 is a multiple of
    // neither 16 nor 5552, so the split falls inside a step and a run.
    const auto first = *deflate::adler32_with_optional_token(std::span(b).first(7777), nullptr);
    EXPECT_EQ(*deflate::adler32_continue_with_optional_token(first, std::span(b).subspan(7777), nullptr),
              test::adler32(b));
}

// Each inner loop, forced, against the byte-at-a-time sums: lengths around the
// 16- and 32-byte steps and the 5552-byte runs, all-0xFF bytes for the largest sums.
TEST(Adler32, EveryKernelGivesTheSameValue) {
    for (const auto kernel : {deflate::Adler32Kernel::Vector, deflate::Adler32Kernel::Avx2}) {
        // Kernels the machine cannot run are skipped, so the test also passes where neither
        // exists.
        if (!deflate::adler32_kernel_available(kernel)) continue;
        // Forcing returns the earlier choice, which is restored after the loops. The checks
        // between are EXPECT, not ASSERT, because an early return would leave the forced kernel on
        // for later tests.
        const auto before = deflate::force_adler32_kernel(kernel);
        for (const std::size_t n : {0, 1, 15, 16, 31, 32, 33, 47, 64, 5551, 5552, 5553, 11104, 20000, 70001}) {
            for (const bool ones : {false, true}) {
                Bytes b(n);
                // i * 131 alone would repeat every 256 bytes; adding i >> 7 shifts the pattern as
                // it goes on.
                for (std::size_t i = 0; i < n; ++i) b[i] = ones ? 0xFF : static_cast<std::uint8_t>(i * 131 + (i >> 7));
                EXPECT_EQ(*deflate::adler32_with_optional_token(b, nullptr), test::adler32(b))
                    << static_cast<int>(kernel) << " " << n << " " << ones;
                // For n of 0 or 1 the first part is empty and the continuation starts from 1, the
                // checksum of no data.
                const std::size_t cut = n / 3;
                const auto first = *deflate::adler32_with_optional_token(std::span(b).first(cut), nullptr);
                EXPECT_EQ(*deflate::adler32_continue_with_optional_token(first, std::span(b).subspan(cut), nullptr),
                          test::adler32(b));
            }
        }
        deflate::force_adler32_kernel(before);
    }
}

}  // namespace inflate_test
