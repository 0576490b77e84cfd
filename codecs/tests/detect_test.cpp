// Format detection from the first bytes of a file.

#include <gtest/gtest.h>

#include "tarnwick.hpp"
#include "test_util.hpp"

namespace detect_test {

using tarnwick::detect_format;
using tarnwick::test::Bytes;
using tarnwick::types::ImageFormat;

// N counts the literal's closing NUL, so the copy stops one byte early: b("BM") has N = 3 and
// gives two bytes. Taking the length from the array type keeps embedded zeros, which the RIFF
// cases need.
template <std::size_t N>
Bytes b(const char (&s)[N]) {
    return Bytes(s, s + N - 1);
}

// size is only the number written into the box, while total is the real length of the result.
// Keeping them apart lets a case claim 28 bytes and supply 24.
Bytes ftyp(std::uint32_t size, std::string_view major, std::string_view compat, std::size_t total) {
    Bytes out;
    tarnwick::test::put32(out, size);
    // The four zeros need an explicit length, because a string_view made from the bare literal
    // would stop at the first NUL and be empty.
    for (std::string_view s : {std::string_view("ftyp"), major, std::string_view("\0\0\0\0", 4), compat})
        out.insert(out.end(), s.begin(), s.end());
    // The parts with one compatible brand come to 20 bytes, so a total of 24 adds four zero bytes
    // after it.
    out.resize(total, 0);
    return out;
}

struct Case {
    const char* id;
    Bytes input;
    // Empty means that detection must fail.
    std::optional<ImageFormat> want;
};

TEST(Detect, Table) {
    const std::vector<Case> cases = {
        {"BM alone", b("BM"), ImageFormat::Bmp},
        {"BM plus one", b("BMx"), ImageFormat::Bmp},
        {"B alone", b("B"), std::nullopt},
        {"empty", {}, std::nullopt},
        {"GIF8 9", b("GIF89"), std::nullopt},
        {"GIF87a", b("GIF87a"), ImageFormat::Gif},
        {"GIF89a", b("GIF89a"), ImageFormat::Gif},
        {"GIF88a", b("GIF88a"), std::nullopt},
        {"JPEG SOI", Bytes{0xFF, 0xD8, 0xFF}, ImageFormat::Jpeg},
        {"PNG signature", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ImageFormat::Png},
        {"PNG short", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, std::nullopt},
        {"three bytes", Bytes{0, 0, 1}, std::nullopt},
        {"WebP short", b("RIFF\x10\0\0\0WEBPVP8"), std::nullopt},
        {"WebP lossy", b("RIFF\x10\0\0\0WEBPVP8 "), ImageFormat::WebP},
        {"WebP lossless", b("RIFF\x10\0\0\0WEBPVP8L"), ImageFormat::WebP},
        {"WebP extended", b("RIFF\x10\0\0\0WEBPVP8X"), ImageFormat::WebP},
        {"WebP other", b("RIFF\x10\0\0\0WEBPVP8Y"), std::nullopt},
        {"TIFF II 43", Bytes{0x49, 0x49, 0x2B, 0x00}, ImageFormat::Tiff},
        {"TIFF MM", Bytes{0x4D, 0x4D, 0x00, 0x2A}, ImageFormat::Tiff},
        {"TIFF II swapped", Bytes{0x49, 0x49, 0x00, 0x2A}, ImageFormat::Tiff},
        {"TIFF MM 2B first", Bytes{0x4D, 0x4D, 0x2B, 0x00}, std::nullopt},
        {"ICO", Bytes{0, 0, 1, 0}, ImageFormat::Ico},
        {"CUR", Bytes{0, 0, 2, 0}, ImageFormat::Ico},
        {"type 3", Bytes{0, 0, 3, 0}, std::nullopt},
        {"avif brand", ftyp(16, "avif", "", 16), ImageFormat::Avif},
        {"mif1 with avis", ftyp(24, "mif1", "avis", 24), ImageFormat::Avif},
        {"mif1 size 22", ftyp(22, "mif1", "avis", 24), std::nullopt},
        {"mif1 size 28", ftyp(28, "mif1", "avis", 24), std::nullopt},
        {"mif1 without avif", ftyp(24, "mif1", "heic", 24), std::nullopt},
        {"heic", ftyp(24, "heic", "avif", 24), std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = detect_format(c.input);
        if (c.want) {
            ASSERT_TRUE(r) << c.id;
            EXPECT_EQ(*r, *c.want) << c.id;
        } else {
            // A fatal assertion ends the whole test, so r.error() is not reached on a success and
            // later cases do not run.
            ASSERT_FALSE(r) << c.id;
            EXPECT_EQ(r.error().display(), "unknown image format") << c.id;
            EXPECT_FALSE(r.error().format) << c.id;
        }
    }
}

}  // namespace detect_test
