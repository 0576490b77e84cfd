// The lossy UTF-8 decoding the font readers use for names and PostScript text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utf8.hpp"

namespace glyphmill::test {
namespace utf8_test {

struct Lossy {
    const char* id;
    std::vector<std::uint8_t> in;
    std::string out;
};

class DecodeLossy : public ::testing::TestWithParam<Lossy> {};

// Each maximal invalid prefix becomes one U+FFFD; valid sequences pass unchanged.
TEST_P(DecodeLossy, ReplacesInvalidSequences) {
    EXPECT_EQ(utf8::decode_lossy(GetParam().in), GetParam().out);
}

const std::string R = "\xEF\xBF\xBD";
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeLossy,
    ::testing::Values(Lossy{"empty", {}, ""}, Lossy{"ascii", {'a', 'b'}, "ab"},
                      Lossy{"two_byte", {0xC3, 0xA9}, "\xC3\xA9"},
                      Lossy{"four_byte", {0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
                      Lossy{"lone_continuation", {'a', 0x80, 'b'}, "a" + R + "b"},
                      Lossy{"all_bad", {0xFF, 0xFE, 0xC0}, R + R + R},
                      Lossy{"truncated_at_end", {'x', 0xE2, 0x82}, "x" + R},
                      Lossy{"truncated_then_ascii", {0xE2, 0x82, 'y'}, R + "y"},
                      Lossy{"surrogate", {0xED, 0xA0, 0x80}, R + R + R},
                      Lossy{"overlong", {0xE0, 0x80, 0x80}, R + R + R}),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace utf8_test
}  // namespace glyphmill::test
