// The pixel and band executors: PutPixel, PutData, PutAlpha, PutAlphaData, ExtractBand.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/pixels.hpp"
#include "compute/registry.hpp"
#include "compute_test_util.hpp"

namespace pixel_executor_test {

using namespace zarvel;
namespace px = compute::pool_cpu::ops;
namespace rb = raster::buffer;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;
using M = pipeline::PixelMode;
using Bytes = std::vector<std::uint8_t>;
using test::image8;
using test::bytes_of;

// Gives from, from + 1, and so on, so a byte's value tells its position and a misplaced byte shows
// up in a failure. The cast wraps modulo 256: with from = 0, byte 256 is 0 again.
Bytes counting(std::size_t n, std::uint8_t from = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// The first check is an ASSERT because the lines after it dereference r. It leaves this helper
// alone, so the calling test goes on with its next case. Variant and size are compared apart from
// the bytes because the same bytes could also belong to another layout or shape.
void expect_image(const Result<DynamicImage>& r, DynamicVariant v, std::uint32_t w, std::uint32_t h, const Bytes& want) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->variant(), v);
    EXPECT_EQ(r->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{w, h}));
    EXPECT_EQ(bytes_of(*r), want);
}

// The message is compared in full, so rewording an executor's error text breaks the tests that use
// this. ASSERT_FALSE comes first because error() is read only once the result is known to be a
// failure.
void expect_error(const Result<DynamicImage>& r, error::VekErrorKind kind, const std::string& message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().message(), message);
}

using Executor = Result<DynamicImage> (*)(const DynamicImage&, const P&, std::optional<std::string_view>);

TEST(PixelExecutors, RefuseOtherRecordsAndAreRegistered) {
    // The image is a plain RGB one, so the refusals below come from the Reduce record and not from
    // the storage.
    const auto im = image8(2, 1, 3, counting(6));
    struct Case { Executor run; const char* key; };
    for (const Case& c : {Case{px::cpu_execute_put_pixel, "PutPixel"}, Case{px::cpu_execute_put_data, "PutData"},
                          Case{px::cpu_execute_put_alpha, "PutAlpha"},
                          Case{px::cpu_execute_put_alpha_data, "PutAlphaData"},
                          Case{px::cpu_execute_extract_band, "ExtractBand"}}) {
        // Each executor names its own record in the message, so a shared check with the wrong key
        // would fail here: the first case wants "expected PutPixel op".
        expect_error(c.run(im, P(P::Reduce{2, 2}), std::nullopt), error::VekErrorKind::ValueError,
                     std::string("expected ") + c.key + " op");
    }
    // The dispatcher reaches them through their rows.
    const auto band = compute::registry::execute_cpu(P(P::ExtractBand{1}), im, "RGB");
    // The two pixels are (1, 2, 3) and (4, 5, 6), so band 1 is 2 and 5.
    expect_image(band, DynamicVariant::ImageLuma8, 2, 1, {2, 5});
    // 0x00030201 holds the bytes 1, 2, 3, 0 from the low end. They replace the second pixel, (4,
    // 5, 6), and the zero top byte has no place in RGB.
    const auto put = compute::registry::execute_cpu(P(P::PutPixel{false, 1, 0, 0x00030201u}), im, "RGB");
    expect_image(put, DynamicVariant::ImageRgb8, 2, 1, {1, 2, 3, 1, 2, 3});
}

// ---- PutPixel ----

TEST(PutPixel, WritesTheValueBytesOfEachByteLayout) {
    struct Case { std::size_t channels; Bytes pixel; };
    // Value bytes least significant first: 0x11, 0x22, 0x33, 0x44.
    for (const Case& c : {Case{1, {0x11}}, Case{2, {0x11, 0x44}}, Case{3, {0x11, 0x22, 0x33}},
                          Case{4, {0x11, 0x22, 0x33, 0x44}}}) {
        SCOPED_TRACE(c.channels);
        // The source runs from 100 to at most 123, clear of the pixel bytes 17, 34, 51 and 68, so
        // a written byte can't pass for an untouched one.
        const Bytes src = counting(3 * 2 * c.channels, 100);
        const auto im = image8(3, 2, c.channels, src);
        Bytes want = src;
        // Row 1 times width 3 plus column 2 is pixel 5. With three channels that is byte 15 of 18,
        // the start of the last pixel.
        const std::size_t at = (1 * 3 + 2) * c.channels;  // pixel (2, 1)
        std::copy(c.pixel.begin(), c.pixel.end(), want.begin() + static_cast<std::ptrdiff_t>(at));
        expect_image(px::cpu_execute_put_pixel(im, P(P::PutPixel{false, 2, 1, 0x44332211u}), std::nullopt),
                     im.variant(), 3, 2, want);
        EXPECT_EQ(bytes_of(im), src);  // the source stays as it was
    }
    // An LA pixel takes bytes 0 and 3: L = 100, A = 200.
    expect_image(px::op_put_pixel(image8(1, 1, 2, {0, 0}), 0, 0, 100u | 100u << 8 | 100u << 16 | 200u << 24),
                 DynamicVariant::ImageLumaA8, 1, 1, {100, 200});
    // A 16-bit grey pixel takes the low 16 bits as its sample, the others staying as they were.
    const DynamicImage i16 = *rb::Luma16Buffer::from_raw(2, 2, std::vector<std::uint16_t>{1, 2, 3, 4});
    // x = 0, y = 1 in a 2-wide image is sample 2. The value's upper half, 0x4433, is dropped, and
    // the big-endian mode name does not swap the bytes of the stored sample.
    const auto put16 = px::cpu_execute_put_pixel(i16, P(P::PutPixel{false, 0, 1, 0x4433ABCDu}), "I;16B");
    ASSERT_TRUE(put16.has_value());
    // as<> gives a null pointer when the result holds another storage, so this has to stop the
    // test before the samples are read.
    ASSERT_NE(put16->as<rb::Luma16Buffer>(), nullptr);
    EXPECT_EQ(std::vector<std::uint16_t>(put16->as<rb::Luma16Buffer>()->samples().begin(),
                                         put16->as<rb::Luma16Buffer>()->samples().end()),
              (std::vector<std::uint16_t>{1, 2, 0xABCD, 4}));
}

TEST(PutPixel, RefusesWideStoragesAndPixelsOutside) {
    const DynamicImage rgb16 = *rb::Rgb16Buffer::from_raw(1, 1, std::vector<std::uint16_t>{1, 2, 3});
    const DynamicImage f = *rb::Rgb32FBuffer::from_raw(1, 1, std::vector<float>(3, 0.5f));
    // Pixel (0, 0) lies inside both images, so the storage type is what gets refused, not the
    // position.
    for (const DynamicImage* im : {&rgb16, &f}) {
        expect_error(px::op_put_pixel(*im, 0, 0, 1), error::VekErrorKind::NotImplementedError,
                     "putpixel not supported for this image type");
    }
    const auto im = image8(3, 2, 4, counting(24));
    struct At { std::uint32_t x, y; };
    // Width 3 and height 2 are the first coordinates outside. The largest 32-bit value guards
    // against bounds arithmetic that wraps: x + 1 would become 0 and look like a position inside.
    for (const At a : {At{3, 0}, At{0, 2}, At{0xFFFFFFFFu, 0}, At{0, 0xFFFFFFFFu}}) {
        expect_error(px::cpu_execute_put_pixel(im, P(P::PutPixel{false, a.x, a.y, 1}), std::nullopt),
                     error::VekErrorKind::IndexError, "image index out of range");
    }
    // The default image is 0 by 0, so even (0, 0) is outside, and the answer is the index error
    // rather than the unsupported-storage one.
    expect_error(px::op_put_pixel(DynamicImage(), 0, 0, 1), error::VekErrorKind::IndexError,
                 "image index out of range");
}

// ---- PutData ----

P put_data(M code, Bytes data) { return P(P::PutData{code, std::make_shared<const Bytes>(std::move(data))}); }

TEST(PutData, DataInTheImagesOwnLayoutBecomesTheImage) {
    struct Case { std::size_t channels; M code; };
    for (const Case& c : {Case{1, M::L}, Case{2, M::LA}, Case{3, M::RGB}, Case{4, M::RGBA}}) {
        SCOPED_TRACE(c.channels);
        const auto im = image8(2, 2, c.channels, Bytes(4 * c.channels, 9));
        // For RGB that makes 15 bytes where four pixels take 12. The last three must neither be
        // written nor cause an error.
        const Bytes data = counting(4 * c.channels + 3);  // extra bytes are ignored
        const Bytes want(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(4 * c.channels));
        expect_image(px::cpu_execute_put_data(im, put_data(c.code, data), std::nullopt), im.variant(), 2, 2, want);
    }
}

// The mode code picks the storage, the image is converted to it, and the data then overwrites
// bytes from the start. For M::Other, the greys 5 and 6 become 5, 5, 5, 255, 6, 6, 6, 255. Two
// pixels at one byte each let in only the first two data bytes, which gives 1, 2, 5, 255 and
// leaves the second pixel alone.
TEST(PutData, OtherLayoutsAreConvertedAndOverwrittenFromTheStart) {
    // Short data on the image's own layout writes its bytes and keeps the rest.
    expect_image(px::cpu_execute_put_data(image8(2, 2, 3, Bytes(12, 9)), put_data(M::RGB, {1, 2, 3, 4}), std::nullopt),
                 DynamicVariant::ImageRgb8, 2, 2, {1, 2, 3, 4, 9, 9, 9, 9, 9, 9, 9, 9});
    // Mode "1" data on an RGB image: the image becomes L (grey 9 stays 9) first.
    expect_image(px::cpu_execute_put_data(image8(3, 1, 3, Bytes(9, 9)), put_data(M::One, {0, 255}), std::nullopt),
                 DynamicVariant::ImageLuma8, 3, 1, {0, 255, 9});
    // CMYK data on an L image goes into RGBA storage.
    expect_image(px::cpu_execute_put_data(image8(2, 1, 1, {5, 6}), put_data(M::CMYK, counting(8)), std::nullopt),
                 DynamicVariant::ImageRgba8, 2, 1, counting(8));
    // P on an LA image: the storage written is LA; the fast path is for codes L to RGBA only.
    expect_image(px::cpu_execute_put_data(image8(1, 1, 2, {5, 6}), put_data(M::PA, {7, 8}), std::nullopt),
                 DynamicVariant::ImageLumaA8, 1, 1, {7, 8});
    // Any other mode counts one byte per pixel but writes RGBA storage.
    expect_image(px::cpu_execute_put_data(image8(2, 1, 1, {5, 6}), put_data(M::Other, counting(8)), std::nullopt),
                 DynamicVariant::ImageRgba8, 2, 1, {1, 2, 5, 255, 6, 6, 6, 255});
    // "I" data on 16-bit storage: the image is converted to the byte layout first.
    const DynamicImage i16 = *rb::Luma16Buffer::from_raw(1, 1, std::vector<std::uint16_t>{0xFFFF});
    // The sample 0xFFFF converts to 255 in all four RGBA bytes, and the two data bytes then
    // replace the first two. The result does not go back to 16-bit storage.
    expect_image(px::cpu_execute_put_data(i16, put_data(M::I, {1, 2}), std::nullopt), DynamicVariant::ImageRgba8, 1,
                 1, {1, 2, 255, 255});
    // No data, or a record without a buffer: just the conversion.
    expect_image(px::cpu_execute_put_data(image8(1, 1, 1, {5}), put_data(M::RGB, {}), std::nullopt),
                 DynamicVariant::ImageRgb8, 1, 1, {5, 5, 5});
    // A null buffer counts as empty data here, unlike in PutAlphaData, where a null plane is an
    // error.
    expect_image(px::cpu_execute_put_data(image8(1, 1, 1, {5}), P(P::PutData{M::L, nullptr}), std::nullopt),
                 DynamicVariant::ImageLuma8, 1, 1, {5});
    // With no pixels there is no room for the two data bytes, yet the result still takes the
    // storage that the code asks for.
    expect_image(px::cpu_execute_put_data(DynamicImage(), put_data(M::L, {1, 2}), std::nullopt),
                 DynamicVariant::ImageLuma8, 0, 0, {});
}

// ---- PutAlpha ----

TEST(PutAlpha, ByModeCodeAndStorage) {
    struct Case { const char* id; DynamicImage image; M code; DynamicVariant out; Bytes want; };
    // The samples narrow to 8 bits as 0xFFFF to 255, 0 to 0 and 0x8080 to 128, since 0x8080 is 128
    // * 257.
    const DynamicImage rgb16 = *rb::Rgb16Buffer::from_raw(1, 1, std::vector<std::uint16_t>{0xFFFF, 0, 0x8080});
    // The given alpha replaces the old one and is not multiplied with it: 4 becomes 128 in the
    // "rgba" row. The code alone does not decide the output, as LA storage stays LA even under
    // M::RGBA. Palette indices are carried over as grey, so 42 stays 42.
    const std::vector<Case> cases{
        {"rgb", image8(2, 1, 3, counting(6)), M::RGB, DynamicVariant::ImageRgba8, {1, 2, 3, 128, 4, 5, 6, 128}},
        {"l", image8(2, 1, 1, {7, 8}), M::L, DynamicVariant::ImageLumaA8, {7, 128, 8, 128}},
        {"la", image8(2, 1, 2, {7, 1, 8, 2}), M::LA, DynamicVariant::ImageLumaA8, {7, 128, 8, 128}},
        {"la storage, other code", image8(1, 1, 2, {7, 1}), M::RGBA, DynamicVariant::ImageLumaA8, {7, 128}},
        {"rgba", image8(1, 1, 4, {1, 2, 3, 4}), M::RGBA, DynamicVariant::ImageRgba8, {1, 2, 3, 128}},
        {"p", image8(1, 1, 1, {42}), M::P, DynamicVariant::ImageLumaA8, {42, 128}},
        {"pa", image8(1, 1, 2, {42, 3}), M::PA, DynamicVariant::ImageLumaA8, {42, 128}},
        {"rgb16", rgb16, M::RGB, DynamicVariant::ImageRgba8, {255, 0, 128, 128}},
        // CMYK through RGB: (0,0,0,0) white, K 255 black, C 255 no red, C 128 red 127.
        {"cmyk",
         image8(4, 1, 4, {0, 0, 0, 0, 9, 9, 9, 255, 255, 0, 0, 0, 128, 0, 0, 0}),
         M::CMYK,
         DynamicVariant::ImageRgba8,
         {255, 255, 255, 128, 0, 0, 0, 128, 0, 255, 255, 128, 127, 255, 255, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        expect_image(px::cpu_execute_put_alpha(c.image, P(P::PutAlpha{128, c.code}), std::nullopt), c.out,
                     c.image.width(), c.image.height(), c.want);
    }
    // An empty image still changes to the variant with alpha, though it has no bytes to show for
    // it.
    expect_image(px::cpu_execute_put_alpha(DynamicImage(), P(P::PutAlpha{1, M::L}), std::nullopt),
                 DynamicVariant::ImageLumaA8, 0, 0, {});
}

// ---- PutAlphaData ----

P put_alpha_data(M code, DynamicImage alpha) {
    // The record shares ownership of a const plane, so the alpha image lives as long as the record
    // does. The by-value parameter leaves the caller's image usable for later cases.
    return P(P::PutAlphaData{code, std::make_shared<const DynamicImage>(std::move(alpha))});
}

TEST(PutAlphaData, ByModeCodeAndStorage) {
    // Two pixels with different alphas show that the plane is read pixel by pixel. The three-pixel
    // images below outrun it on purpose.
    const DynamicImage a = image8(2, 1, 1, {10, 20});
    struct Case { const char* id; DynamicImage image; M code; DynamicImage alpha; DynamicVariant out; Bytes want; };
    // Past a short plane the whole output pixel is zero, colour included: in "short plane" the
    // third source pixel, 9, 10, 11, 12, comes out as 0, 0, 0, 0 and does not keep its colour.
    const std::vector<Case> cases{
        {"rgba", image8(2, 1, 4, counting(8)), M::RGBA, a, DynamicVariant::ImageRgba8, {1, 2, 3, 10, 5, 6, 7, 20}},
        {"rgb", image8(2, 1, 3, counting(6)), M::RGB, a, DynamicVariant::ImageRgba8, {1, 2, 3, 10, 4, 5, 6, 20}},
        // Alpha stored as LA: the general path reads it through its grey channel.
        {"la alpha",
         image8(2, 1, 4, counting(8)),
         M::RGBA,
         image8(2, 1, 2, {30, 1, 40, 2}),
         DynamicVariant::ImageRgba8,
         {1, 2, 3, 30, 5, 6, 7, 40}},
        {"cmyk", image8(2, 1, 4, {0, 0, 0, 0, 9, 9, 9, 255}), M::CMYK, a, DynamicVariant::ImageRgba8,
         {255, 255, 255, 10, 0, 0, 0, 20}},
        {"p", image8(2, 1, 1, {5, 6}), M::P, a, DynamicVariant::ImageLumaA8, {5, 10, 6, 20}},
        {"la", image8(2, 1, 2, {5, 1, 6, 2}), M::LA, a, DynamicVariant::ImageLumaA8, {5, 10, 6, 20}},
        {"l", image8(2, 1, 1, {5, 6}), M::L, a, DynamicVariant::ImageLumaA8, {5, 10, 6, 20}},
        // A plane with fewer pixels than the image: the direct row does not apply and
        // pixels past the plane stay zero.
        {"short plane", image8(3, 1, 4, counting(12)), M::RGBA, a, DynamicVariant::ImageRgba8,
         {1, 2, 3, 10, 5, 6, 7, 20, 0, 0, 0, 0}},
        {"short plane rgb", image8(3, 1, 3, counting(9)), M::RGB, a, DynamicVariant::ImageRgba8,
         {1, 2, 3, 10, 4, 5, 6, 20, 0, 0, 0, 0}},
        {"short plane l", image8(3, 1, 1, {5, 6, 7}), M::L, a, DynamicVariant::ImageLumaA8, {5, 10, 6, 20, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The expected size is the image's, not the plane's, which matters for the rows with a
        // short plane.
        expect_image(px::cpu_execute_put_alpha_data(c.image, put_alpha_data(c.code, c.alpha), std::nullopt), c.out,
                     c.image.width(), c.image.height(), c.want);
    }
    // A missing plane is refused even though the image and the code fit together. Only the kind of
    // error is fixed here, not its text.
    const auto none = px::cpu_execute_put_alpha_data(a, P(P::PutAlphaData{M::L, nullptr}), std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), error::VekErrorKind::InternalError);
}

// ---- ExtractBand ----

TEST(ExtractBand, BandsOfEachStorage) {
    const DynamicImage rgb16 = *rb::Rgb16Buffer::from_raw(1, 1, std::vector<std::uint16_t>{0xFFFF, 0, 0x8080});
    struct Case { const char* id; DynamicImage image; std::uint8_t band; Bytes want; };
    // Grey storage answers bands 0 to 2 with its grey value, as if it were RGB. Storage without
    // alpha gives 255, fully opaque, for band 3. With LA or RGBA storage, a band number past the
    // end gives the alpha: band 5 of LA pixels (1, 2) and (3, 4) is 2 and 4.
    const std::vector<Case> cases{
        {"l 0", image8(2, 1, 1, {7, 8}), 0, {7, 8}},
        {"l 2", image8(2, 1, 1, {7, 8}), 2, {7, 8}},
        {"l 3", image8(2, 1, 1, {7, 8}), 3, {255, 255}},
        {"rgb 1", image8(2, 1, 3, counting(6)), 1, {2, 5}},
        {"rgb 3", image8(2, 1, 3, counting(6)), 3, {255, 255}},
        {"la 0", image8(2, 1, 2, counting(4)), 0, {1, 3}},
        {"la 1", image8(2, 1, 2, counting(4)), 1, {2, 4}},
        {"la 5", image8(2, 1, 2, counting(4)), 5, {2, 4}},
        {"rgba 2", image8(2, 1, 4, counting(8)), 2, {3, 7}},
        {"rgba 5", image8(2, 1, 4, counting(8)), 5, {4, 8}},
        {"rgb16 0", rgb16, 0, {255}},
        {"rgb16 3", rgb16, 3, {255}},
        {"empty", DynamicImage(), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        expect_image(px::cpu_execute_extract_band(c.image, P(P::ExtractBand{c.band}), std::nullopt),
                     DynamicVariant::ImageLuma8, c.image.width(), c.image.height(), c.want);
    }
}

}  // namespace pixel_executor_test

namespace pixel_executor_test {

// ---- channel gathering ----

template <std::size_t S, std::size_t C>
void expect_gather(std::size_t n) {
    SCOPED_TRACE(testing::Message() << "stride " << S << " channel " << C << " length " << n);
    // Starting at 0 makes each value equal to its index up to 255, so a wrong stride or channel
    // can be read straight from the failure.
    const Bytes in = counting(n, 0);
    const auto g = px::gather_native_channel<S, C>(in);
    Bytes want;
    // The bound takes a byte only when its whole pixel fits. With S = 4, C = 1 and n = 7, byte 1
    // counts because 1 + 3 <= 7, but byte 5 does not because 5 + 3 > 7, although it lies within
    // the input.
    for (std::size_t i = C; i + (S - C) <= n; i += S) want.push_back(in[i]);
    EXPECT_EQ(g.bytes, want);
    // A block is 16 pixels, or 16 * S input bytes, and the tail counts the whole pixels left over.
    // For n = 101 and S = 4 that is one block and 25 - 16 = 9 single pixels; for S = 2 it is three
    // blocks and 50 - 48 = 2.
    EXPECT_EQ(g.blocks, n / (16 * S));
    EXPECT_EQ(g.tail, n / S - 16 * (n / (16 * S)));
}

TEST(GatherNativeChannel, BlocksThenSingleBytes) {
    // Empty, below one block, exactly one block, blocks plus a ragged tail.
    for (std::size_t n : {0u, 1u, 7u, 32u, 64u, 101u, 333u}) {
        expect_gather<2, 0>(n);
        expect_gather<2, 1>(n);
        expect_gather<4, 0>(n);
        expect_gather<4, 1>(n);
        expect_gather<4, 2>(n);
        expect_gather<4, 3>(n);
    }
}

}  // namespace pixel_executor_test
