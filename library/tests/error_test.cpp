// The image library's error kinds, payloads and display texts.

#include <gtest/gtest.h>

#include "checked_dims.hpp"
#include "error.hpp"

using zarvel::checked_dims::CheckedDims;
using zarvel::error::VekError;
using zarvel::error::VekErrorKind;

// 16384 x 16384 is 2^28 pixels, exactly the default limit, so the limit itself is accepted. Four
// channels make that 2^30 bytes. The first refused case below is one row taller.
TEST(CheckedDims, AcceptsExactlyMaxPixels) {
    auto d = CheckedDims::new_(16384, 16384, 4);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->pixel_count, 268'435'456u);
    EXPECT_EQ(d->byte_count, 1'073'741'824u);
}

struct DimsCase {
    std::uint32_t w, h;
    std::uint8_t c;
    const char* message;
};

class CheckedDimsRefuses : public ::testing::TestWithParam<DimsCase> {};

// The assertion stops the case before error() is read from a result that holds a value.
TEST_P(CheckedDimsRefuses, WithItsMessage) {
    const auto& p = GetParam();
    auto d = CheckedDims::new_(p.w, p.h, p.c);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), VekErrorKind::DimensionError);
    EXPECT_EQ(d.error().message(), p.message);
}

// The 0, 0, 0 case has two faults and expects the dimension message, which fixes the order of the
// checks. The last case needs a 64-bit product: (2^32 - 1)^2 still fits in 64 bits, while in 32
// bits it would wrap to 1 and pass the limit. Its 255 channels do not enter the reported size,
// which counts pixels.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckedDimsRefuses,
    ::testing::Values(
        DimsCase{16384, 16385, 1,
                 "image size 268451840 exceeds MAX_PIXELS (268435456) \u2014 increase limit with "
                 "CheckedDims::set_max_pixels()"},
        DimsCase{0, 0, 0, "image dimensions cannot be zero: 0\u00d70"},
        DimsCase{0, 5, 3, "image dimensions cannot be zero: 0\u00d75"},
        DimsCase{4, 4, 0, "channel count cannot be zero"},
        DimsCase{0xFFFFFFFF, 0xFFFFFFFF, 255,
                 "image size 18446744065119617025 exceeds MAX_PIXELS (268435456) \u2014 increase limit with "
                 "CheckedDims::set_max_pixels()"}));

TEST(VekError, DisplayAddsThePrefixOfItsVariant) {
    using K = VekErrorKind;
    EXPECT_EQ(VekError(K::ValueError, "bad").display(), "bad");
    EXPECT_EQ(VekError(K::AssertionError, "x").display(), "assertion failed: x");
    EXPECT_EQ(VekError(K::UnidentifiedImageError, "memory").display(), "cannot identify image file 'memory'");
    EXPECT_EQ(VekError(K::UnknownFormat, "XYZ").display(), "unknown format: XYZ");
    EXPECT_EQ(VekError(K::PaletteError, "p").display(), "palette error: p");
    EXPECT_EQ(VekError(K::InternalError, "i").display(), "internal error: i");
    EXPECT_EQ(VekError(K::DimensionError, "d").display(), "invalid dimensions: d");
    EXPECT_EQ(VekError::key_error_int(-1).display(), "-1");
    // The text is pinned by its length and opening quote instead of being spelled out.
    const auto libraqm = VekError::unsupported_libraqm().display();
    EXPECT_EQ(libraqm.size(), 84u);
    EXPECT_EQ(libraqm.front(), '\'');
    EXPECT_EQ(VekError::io(zarvel::error::IoError::from_errno(2)).display(),
              "IO error: No such file or directory (os error 2)");
    auto img = tarnwick::types::error::ImageError::malformed(tarnwick::types::ImageFormat::Png, "truncated");
    EXPECT_EQ(VekError::image(img).display(), "image processing error: malformed Png image data: truncated");
}

TEST(VekError, ClonesShareTheIoError) {
    const auto a = VekError::io(zarvel::error::IoError::from_errno(13));
    const VekError b = a;  // NOLINT: the copy is the point
    using Ptr = std::shared_ptr<const zarvel::error::IoError>;
    // Comparing addresses, not contents, proves that the copy holds the same IoError object. An
    // equal but separate object would fail here.
    EXPECT_EQ(std::get<Ptr>(a.payload()).get(), std::get<Ptr>(b.payload()).get());
    EXPECT_EQ(std::get<Ptr>(a.payload())->kind, zarvel::error::IoErrorKind::PermissionDenied);
}
