// Raw kernel output to typed buffers.

#include <gtest/gtest.h>

#include "raster/image_utils.hpp"

namespace raster_image_utils_test {

using zarvel::error::VekErrorKind;
using zarvel::raster::image_utils::raw_bytes_to_image_with_empty;
using zarvel::raster::dynamic::DynamicVariant;

TEST(RawBytesToImage, VariantFollowsChannelsAndStorageIsReused) {
    const DynamicVariant want[] = {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8, DynamicVariant::ImageRgb8,
                                   DynamicVariant::ImageRgba8};
    for (std::size_t ch = 1; ch <= 4; ++ch) {
        // Three bytes more than 2 * 2 * ch are supplied, so the surplus has to be trimmed in
        // place.
        std::vector<std::uint8_t> bytes(2 * 2 * ch + 3, 5);
        // Read before the move so that it can be compared with the result: trimming must neither
        // copy nor reallocate.
        const void* storage = bytes.data();
        const auto r = raw_bytes_to_image_with_empty(2, 2, std::move(bytes), ch, false);
        ASSERT_TRUE(r) << ch;
        EXPECT_EQ(r->variant(), want[ch - 1]);
        EXPECT_EQ(r->as_bytes().size(), 4 * ch);  // the extra bytes were cut
        EXPECT_EQ(static_cast<const void*>(r->as_bytes().data()), storage);
    }
}

TEST(RawBytesToImage, ErrorsInOrder) {
    // A short input is refused where a long one is trimmed: 11 bytes cannot fill 2 * 2 * 3 = 12.
    const auto short_ = raw_bytes_to_image_with_empty(2, 2, std::vector<std::uint8_t>(11), 3, false);
    ASSERT_FALSE(short_);
    EXPECT_EQ(short_.error().kind(), VekErrorKind::ValueError);
    EXPECT_EQ(short_.error().message(), "raw_bytes_to_image: expected 12 bytes for 2\u00d72\u00d73, got 11");

    // Allowing empty images does not excuse a bad channel count, even though no bytes are needed
    // here.
    const auto ch5 = raw_bytes_to_image_with_empty(0, 0, {}, 5, true);
    EXPECT_EQ(ch5.error().message(), "raw_bytes_to_image: unsupported channel count 5");
    EXPECT_EQ(raw_bytes_to_image_with_empty(1, 1, {1}, 0, false).error().message(),
              "raw_bytes_to_image: unsupported channel count 0");

    // The last argument decides whether a zero side is accepted; the same 0 x 7 input succeeds
    // below with true and keeps its height.
    const auto zero = raw_bytes_to_image_with_empty(0, 7, {}, 1, false);
    EXPECT_EQ(zero.error().kind(), VekErrorKind::DimensionError);
    EXPECT_EQ(zero.error().message(), "image dimensions cannot be zero: 0\u00d77");

    const auto empty = raw_bytes_to_image_with_empty(0, 7, {}, 1, true);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 7}));

    // The bytes are missing as well, yet the error is DimensionError, so the size guard must run
    // before the length check.
    const auto huge = raw_bytes_to_image_with_empty(16384, 16385, {}, 1, true);
    EXPECT_EQ(huge.error().kind(), VekErrorKind::DimensionError);
    EXPECT_NE(huge.error().message().find("268451840"), std::string::npos);
}

}  // namespace raster_image_utils_test
