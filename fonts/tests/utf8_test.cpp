// The lossy UTF-8 decoding the font readers use for names and PostScript text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utf8.hpp"

namespace glyphmill::test {
namespace utf8_test {

// Tests utf8::decode_lossy in two ways: a table of named byte strings with expected results, and
// an exhaustive walk that compares it with a second decoder written inside the test. The table's
// rows reach the one TEST_P body through GetParam, and each id becomes the suffix of its test
// name. Both parts build their expected text from R, the three UTF-8 bytes of U+FFFD.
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

// A std::string and not a char array, so that R + R + R and "a" + R + "b" concatenate.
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

// Every string of up to four bytes over the bytes where the rules change decodes as a
// byte-at-a-time reading of the maximal-subpart rule does.
TEST(DecodeLossy, EveryShortStringOfBoundaryBytes) {
    const std::vector<std::uint8_t> alphabet = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                                0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
    const auto reference = [](const std::vector<std::uint8_t>& b) {
        std::string out;
        for (std::size_t i = 0; i < b.size();) {
            const std::uint8_t c = b[i];
            // Continuation bytes the lead asks for; 4 marks a byte that cannot start a sequence
            // (0x80 to 0xC1, 0xF5 and up).
            const std::size_t need = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 4;
            if (need == 4) {
                out += R;
                ++i;
                continue;
            }
            // Only the second byte has a narrower range: it shuts out overlong forms (E0, F0),
            // surrogates (ED) and values above U+10FFFF (F4).
            const std::uint8_t lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80, hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
            // k counts accepted bytes, lead included. For E2 82 'y' it stops at 2 with need 2, so
            // one R is written and 'y' is read afresh.
            std::size_t k = 1;
            while (k <= need && i + k < b.size() && b[i + k] >= (k == 1 ? lo : 0x80) && b[i + k] <= (k == 1 ? hi : 0xBF)) ++k;
            if (k > need) out.append(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(i + k));
            else out += R;
            i += k;
        }
        return out;
    };
    std::vector<std::uint8_t> in;
    const auto all = [&](auto& self, std::size_t left) -> void {
        // Checked at every depth, so lengths 0 to 4 are all covered: 245411 strings over the 22
        // bytes.
        ASSERT_EQ(utf8::decode_lossy(in), reference(in));
        if (left == 0) return;
        for (const std::uint8_t c : alphabet) {
            in.push_back(c);
            self(self, left - 1);
            in.pop_back();
        }
    };
    all(all, 4);
}

}  // namespace utf8_test
}  // namespace glyphmill::test
