// The checks and the pixel step of Image.point's float lookup table.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "point_lookup.hpp"

namespace zarvel::_core {
namespace {

TEST(PointFloatLookup, ChecksTableSizeBeforeMode) {
    struct Row {
        const char* mode;
        std::size_t bands;
        std::size_t table;
        const char* error;  // empty when accepted
    };
    // The table needs 256 entries per band, and that is checked first: "RGB" with 256 entries
    // reports the size, and only with 3 * 256 = 768 does it reach the refusal of its mode.
    const Row rows[] = {
        {"L", 1, 256, ""},
        {"1", 1, 256, ""},
        {"P", 1, 256, ""},
        {"L", 1, 255, "wrong number of lut entries"},
        {"L", 1, 512, "wrong number of lut entries"},
        {"RGB", 3, 256, "wrong number of lut entries"},
        {"RGB", 3, 768, "point operation not supported for this mode"},
        {"LA", 2, 512, "point operation not supported for this mode"},
    };
    for (const auto& r : rows) {
        auto s = check_point_float_lookup(r.mode, r.bands, r.table);
        // Success is turned into an empty string, so accepted and refused rows share one
        // comparison.
        EXPECT_EQ(s ? std::string() : s.error().message(), r.error) << r.mode << " " << r.table;
        if (!s) {
            EXPECT_EQ(s.error().kind(), error::VekErrorKind::ValueError);
        }
    }
}

TEST(PointFloatLookup, EachByteBecomesItsEntryAsLittleEndianFloat) {
    std::vector<double> table(256);
    for (std::size_t i = 0; i < 256; ++i) table[i] = static_cast<double>(i) * 0.5;
    table[1] = 0.1;
    table[2] = 1e300;                                   // beyond float: infinity
    table[3] = -1e300;
    table[4] = std::numeric_limits<double>::quiet_NaN();
    table[5] = 3.4028235e38;  // above the largest float, still rounds to it
    // The bytes are out of order and 1 occurs twice, so the output has to follow the pixels and
    // not the table.
    const std::uint8_t luma[] = {255, 1, 2, 3, 4, 5, 1};
    const auto bytes = point_float_lookup_bytes(luma, table);
    ASSERT_EQ(bytes.size(), 4 * std::size(luma));
    // Bit patterns are compared because a NaN is unequal even to itself. Byte 255 gives 255 * 0.5
    // = 127.5.
    const std::uint32_t want[] = {std::bit_cast<std::uint32_t>(127.5f), 0x3dcccccd, 0x7f800000, 0xff800000,
                                  0x7fc00000, 0x7f7fffff, 0x3dcccccd};
    for (std::size_t i = 0; i < std::size(luma); ++i) {
        // The bytes are promoted to int when shifted; the top one is cast first so that its high
        // bit does not land in the sign.
        const std::uint32_t got = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                                  static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
        EXPECT_EQ(got, want[i]) << "pixel " << i;
    }
}

}  // namespace
}  // namespace zarvel::_core
