// Palettes of images: access, growth, remapping and transparency.

#include <gtest/gtest.h>

#include "image/image.hpp"
#include "image_model_test_util.hpp"

namespace image_palette_test {

using namespace zarvel;
using image::Image;
using image::ImageState;
using image::PutPixelValue;
using pipeline::PipelineOp;
using test::bytes_of;
using test::expect_value_error;
using Bytes = std::vector<std::uint8_t>;
using I64s = std::vector<std::int64_t>;

// Integer values travel as a tuple of 64-bit numbers, so a test can pass a channel outside 0 to
// 255 and see it refused.
PutPixelValue tup(I64s v) { return PutPixelValue{std::move(v)}; }
// Floats stay floats up to the palette search: one equal to an entry is found by value, while a
// colour that would need a new entry is refused.
PutPixelValue ftup(std::vector<double> v) { return PutPixelValue{std::move(v)}; }

// A "P" image over `indices` (w x 1) with the given palette and alpha list.
Image paletted(Bytes indices, Bytes palette, Bytes alpha = {}) {
    // The row is as wide as the list is long, so the byte count fits an image one pixel high.
    const auto w = static_cast<std::uint32_t>(indices.size());
    Image im = *Image::frombytes_with_data("P", w, 1, indices);
    // std::get throws unless the image holds PalettedData, so this relies on "P" giving that
    // state. The palette is written directly instead of through putpalette, and keeps exactly the
    // length the test chose, such as 12 bytes for four entries.
    auto& d = std::get<image::PalettedData>(im.data_mut());
    d.palette = std::move(palette);
    d.palette_alpha = std::move(alpha);
    return im;
}

// n entries, entry i = (i, i, i).
Bytes grey_palette(std::size_t n) {
    Bytes p(3 * n);
    // Bytes 0 to 2 give 0, bytes 3 to 5 give 1, and byte 767 gives 255. Beyond 256 entries the
    // value would wrap and colours would repeat.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i / 3);
    return p;
}

// An image over these 255 bytes uses each palette entry except `skip`, which leaves one index that
// a full palette could give to a new colour.
Bytes every_index_but(int skip) {
    Bytes b;
    for (int i = 0; i < 256; ++i) {
        if (i != skip) b.push_back(static_cast<std::uint8_t>(i));
    }
    return b;
}

// The steps on `l` build on each other: the refused call must leave it Loaded, the next makes it
// Paletted, and the later ones replace the palette of an image that already has one.
TEST(ImagePalette, PutPaletteOnGreyImages) {
    Image l = *Image::frombytes_with_data("L", 3, 1, Bytes{0, 7, 255});
    // 771 bytes make 257 whole entries, one too many. The 770 bytes further down make 256 entries
    // and two spare bytes, which is accepted.
    expect_value_error(l.putpalette(Bytes(771), "RGB"), "invalid palette size");
    EXPECT_EQ(l.state(), ImageState::Loaded);
    ASSERT_TRUE(l.putpalette(grey_palette(256), "RGB").has_value());
    ASSERT_EQ(l.state(), ImageState::Paletted);
    // The grey values become the indices as they are; no pixel is matched against the new colours.
    EXPECT_EQ(bytes_of(*l.paletted()->indices), (std::vector<int>{0, 7, 255}));
    EXPECT_EQ(l.paletted()->palette.size(), 768u);
    EXPECT_TRUE(l.paletted()->palette_alpha.empty());

    ASSERT_TRUE(l.putpalette(Bytes(770, 1), "RGB").has_value());  // the partial entry is dropped
    EXPECT_EQ(l.paletted()->palette.size(), 768u);

    // One grey and alpha pair makes one entry: 10 fills all three channels and 128 goes to the
    // separate alpha list. The 256 entries set before are replaced, not merged, and a non-empty
    // alpha list is what turns the palette mode to "RGBA".
    ASSERT_TRUE(l.putpalette(Bytes{10, 128}, "LA").has_value());
    EXPECT_EQ(bytes_of(l.paletted()->palette), (std::vector<int>{10, 10, 10}));
    EXPECT_EQ(bytes_of(l.paletted()->palette_alpha), std::vector<int>{128});
    EXPECT_EQ(l.palette_mode(), "RGBA");

    expect_value_error(l.putpalette(Bytes(3), "BGR"), "unrecognized raw mode");
    // Three bytes are a valid "RGB" palette, so only the image's mode can cause this refusal.
    Image rgb = *Image::new_(1, 1, "RGB", 0);
    expect_value_error(rgb.putpalette(Bytes(3), "RGB"), "illegal image mode");

    // With an alpha band the image becomes "PA" but stays Loaded, its pixels still index and alpha
    // pairs. The pixel's own alpha, 200, and the palette entry's alpha, 40, are kept apart.
    Image la = *Image::frombytes_with_data("LA", 1, 1, Bytes{4, 200});
    ASSERT_TRUE(la.putpalette(Bytes{1, 2, 3, 40}, "RGBA").has_value());
    ASSERT_EQ(la.state(), ImageState::Loaded);
    EXPECT_EQ(*la.mode(), "PA");
    EXPECT_EQ(test::pixels_of(la), (std::vector<int>{4, 200}));
    EXPECT_EQ(bytes_of(*la.palette_alpha()), std::vector<int>{40});
}

TEST(ImagePalette, GetPalette) {
    const Image p = paletted({0}, {1, 2, 3, 4, 5, 6});
    // The first star unwraps the result and the second the optional inside it, which is empty for
    // an image without a palette, as the last check shows.
    EXPECT_EQ(bytes_of(**p.getpalette_with_input("R")), (std::vector<int>{1, 4}));
    EXPECT_EQ(bytes_of(**p.getpalette_with_input("B")), (std::vector<int>{3, 6}));
    EXPECT_EQ(bytes_of(**p.getpalette_with_input(std::nullopt)), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(bytes_of(**p.getpalette_with_input("RGBX")), (std::vector<int>{1, 2, 3, 255, 4, 5, 6, 255}));
    expect_value_error(p.getpalette_with_input("CMYK"), "unrecognized raw mode");

    // The alpha list may be shorter than the palette: entry 0 has 9 and entry 1, which has none,
    // reads as 255. Without a raw mode the answer follows the palette's own mode, here four bytes
    // an entry.
    const Image a = paletted({0}, {1, 2, 3, 4, 5, 6}, {9});
    EXPECT_EQ(bytes_of(**a.getpalette_with_input(std::nullopt)), (std::vector<int>{1, 2, 3, 9, 4, 5, 6, 255}));
    expect_value_error(a.getpalette_with_input("RGBX"), "unrecognized raw mode");

    EXPECT_EQ(*Image::new_(1, 1, "L", 0)->getpalette_with_input("RGB"), std::nullopt);
}

TEST(ImagePalette, ResolveFindsFirstMatch) {
    Bytes pal = grey_palette(10);
    pal[9] = 20, pal[10] = 30, pal[11] = 40;    // entry 3
    pal[21] = 20, pal[22] = 30, pal[23] = 40;   // entry 7
    // The colour is packed with red in the lowest byte, then green, then blue. Both entries 3 and
    // 7 match it, and a match returns no new palette.
    const auto r = *paletted({0}, pal).resolve_palette_color_with_reserved(20 + 256 * 30 + 65536 * 40, {});
    EXPECT_EQ(r.index, 3);
    EXPECT_EQ(r.new_palette, std::nullopt);
}

TEST(ImagePalette, AllocatedIndexHoldsTheColour) {
    // Ten entries make index 10 the next free one. With 10 and 11 reserved the colour goes to 12,
    // so the palette grows to 13 entries, or 39 bytes.
    const Image p = paletted({0}, grey_palette(10));
    const std::int32_t reserved[] = {10, 11};
    const auto r = *p.resolve_palette_color_with_reserved(0x030201, reserved);
    EXPECT_EQ(r.index, 12);
    ASSERT_TRUE(r.new_palette.has_value());
    // Entries 10 and 11 are padded black; the colour is at the index handed back.
    ASSERT_EQ(r.new_palette->size(), 39u);
    EXPECT_EQ(bytes_of(Bytes(r.new_palette->begin() + 30, r.new_palette->end())),
              (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 2, 3}));
    EXPECT_EQ(p.paletted()->palette.size(), 30u);  // not installed by the resolver
}

TEST(ImagePalette, FullPaletteReusesAnUnusedIndex) {
    const Image p = paletted(every_index_but(200), grey_palette(256));
    // No entry can be added to 256, so the one index no pixel uses is overwritten and the size
    // stays 768. Entry 200 starts at byte 600, where red, the low byte 0x0C, comes first.
    const auto r = *p.resolve_palette_color_with_reserved(0x0A0B0C, {});
    EXPECT_EQ(r.index, 200);
    EXPECT_EQ(r.new_palette->size(), 768u);
    EXPECT_EQ((*r.new_palette)[600], 0x0C);
    EXPECT_EQ((*r.new_palette)[602], 0x0A);

    // Reserving the only unused index leaves nothing to hand out, though no pixel refers to it.
    const std::int32_t reserved[] = {200};
    expect_value_error(p.resolve_palette_color_with_reserved(0x0A0B0C, reserved),
                       "cannot allocate more than 256 colors");
    // Index 0 is kept free for a palette whose only alpha marks it transparent.
    EXPECT_EQ(paletted(every_index_but(0), grey_palette(256)).resolve_palette_color_with_reserved(0x0A0B0C, {})->index,
              0);
    expect_value_error(paletted(every_index_but(0), grey_palette(256), {0}).resolve_palette_color_with_reserved(0x0A0B0C, {}),
                       "cannot allocate more than 256 colors");
}

TEST(ImagePalette, PrepareHandsTheGrownPaletteToTheWrite) {
    Image p = paletted({0, 1}, grey_palette(4));
    const std::int32_t reserved[] = {4};
    // Four entries put the next index at 4, which is reserved, so the colour lands at 5 behind a
    // black entry. The tuple is replaced by that index, and the grown palette of 18 bytes comes
    // back beside it for the caller to install.
    const auto v = *p.prepare_putpixel_palette(tup({9, 8, 7}), reserved);
    EXPECT_EQ(v.value, PutPixelValue{std::int64_t{5}});
    ASSERT_TRUE(v.palette && v.palette->palette);
    const Bytes& pal = *v.palette->palette;
    ASSERT_EQ(pal.size(), 18u);
    EXPECT_EQ(bytes_of(Bytes(pal.begin() + 12, pal.end())), (std::vector<int>{0, 0, 0, 9, 8, 7}));
    // The image is as it was until the write.
    ASSERT_EQ(p.state(), ImageState::Paletted);
    EXPECT_EQ(p.paletted()->palette.size(), 12u);
    EXPECT_EQ(bytes_of(*p.paletted()->indices), (std::vector<int>{0, 1}));

    // A known colour needs nothing new.
    EXPECT_EQ(p.prepare_putpixel_palette(tup({2, 2, 2, 255}), {})->value, PutPixelValue{std::int64_t{2}});
    // Other values and other images pass unchanged.
    EXPECT_EQ(p.prepare_putpixel_palette(PutPixelValue{std::int64_t{300}}, {})->value,
              PutPixelValue{std::int64_t{300}});
    Image rgb = *Image::new_(1, 1, "RGB", 0);
    EXPECT_EQ(rgb.prepare_putpixel_palette(tup({1, 2, 3}), {})->value, tup({1, 2, 3}));
}

TEST(ImagePalette, PrepareRefusals) {
    Image p = paletted({0}, grey_palette(4));
    // The alpha matters here because the palette has no alpha list to hold 128; an opaque 255 is
    // accepted and dropped.
    expect_value_error(p.prepare_putpixel_palette(tup({10, 20, 30, 128}), {}),
                       "cannot add non-opaque RGBA color to RGB palette");
    expect_value_error(p.prepare_putpixel_palette(tup({256, 0, 0}), {}),
                       "bytes must be in range(0, 256)");
    test::expect_type_error(p.prepare_putpixel_palette(ftup({1.0, 2.0, 3.0}), {}),
                            "'float' object cannot be interpreted as an integer");
    // An entry equal to the floats is found before they would have to become bytes, so this
    // succeeds where the tuple above failed.
    EXPECT_EQ(p.prepare_putpixel_palette(ftup({3.0, 3.0, 3.0}), {})->value,
              PutPixelValue{std::int64_t{3}});
    EXPECT_EQ(p.paletted()->palette.size(), 12u);  // nothing was allocated
}

TEST(ImagePalette, PrepareWithAnRgbaPalette) {
    Image p = paletted({0}, grey_palette(2), {255, 255});
    ASSERT_EQ(p.palette_mode(), "RGBA");
    const std::int32_t reserved[] = {2};
    // Colours and alphas must grow together: the reserved entry 2 is padded as opaque black, and
    // entry 3 takes the colour and its alpha 128.
    const auto v = *p.prepare_putpixel_palette(tup({1, 2, 3, 128}), reserved);
    EXPECT_EQ(v.value, PutPixelValue{std::int64_t{3}});
    ASSERT_TRUE(v.palette && v.palette->palette && v.palette->alpha);
    EXPECT_EQ(bytes_of(*v.palette->palette), (std::vector<int>{0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 2, 3}));
    EXPECT_EQ(bytes_of(*v.palette->alpha), (std::vector<int>{255, 255, 255, 128}));
    expect_value_error(p.prepare_putpixel_palette(tup({1, 2, 3, 300}), {}),
                       "bytes must be in range(0, 256)");
    // Float tuples of three get an opaque alpha before the search.
    EXPECT_EQ(p.prepare_putpixel_palette(ftup({1.0, 1.0, 1.0}), {})->value,
              PutPixelValue{std::int64_t{1}});
}

TEST(ImagePalette, PrepareOnPaImages) {
    Image pa = *Image::frombytes_with_data("LA", 1, 1, Bytes{0, 255});
    ASSERT_TRUE(pa.putpalette(grey_palette(256), "RGB").has_value());
    ASSERT_EQ(*pa.mode(), "PA");
    // A full palette is only searched; the alpha travels with the index.
    EXPECT_EQ(pa.prepare_putpixel_palette(tup({5, 5, 5, 77}), {})->value, tup({5, 77}));
    // The single pixel uses index 0 only, yet no unused entry is taken over, unlike on a "P" image
    // with a full palette.
    expect_value_error(pa.prepare_putpixel_palette(tup({5, 6, 7}), {}),
                       "cannot allocate more than 256 colors");
    expect_value_error(pa.prepare_putpixel_palette(ftup({5.0, 6.0, 7.0}), {}),
                       "cannot allocate more than 256 colors");
}

TEST(ImagePalette, RemapPalette) {
    const Image l = *Image::new_(2, 1, "L", 0);
    // An "L" image has no palette, so a grey ramp serves as the source. Entry i of the result is
    // source entry map[i], hence greys 2, 0, 1.
    const Image r = *l.remap_palette_with_source(Bytes{2, 0, 1}, std::nullopt);
    EXPECT_EQ(*r.mode(), "P");
    EXPECT_EQ(bytes_of(*r.palette()), (std::vector<int>{2, 2, 2, 0, 0, 0, 1, 1, 1}));
    // The new palette is ready at once, while the change to the pixels waits as a pending record
    // carrying the map.
    const auto* op = test::newest_op<PipelineOp::RemapPalette>(r);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(bytes_of(*op->dest_map), (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(l.state(), ImageState::Loaded);

    expect_value_error(Image::new_(1, 1, "RGB", 0)->remap_palette_with_source(Bytes{0}, std::nullopt),
                       "illegal image mode");
    expect_value_error(l.remap_palette_with_source(Bytes(257), std::nullopt), "byte must be in range(0, 256)");

    // The alpha list follows the map; entries beyond the palette are skipped.
    const Image p = paletted({0}, grey_palette(2), {10});
    // Map value 9 lies beyond the two colours and adds none, but the alpha list still gets one
    // value per map value: 255 for entry 1, which has no alpha, then 10, then 255.
    const Image q = *p.remap_palette_with_source(Bytes{1, 0, 9}, std::nullopt);
    EXPECT_EQ(bytes_of(*q.palette()), (std::vector<int>{1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(bytes_of(*q.palette_alpha()), (std::vector<int>{255, 10, 255}));

    // An RGBA source palette gives the alpha list.
    Bytes rgba(1028, 0);
    rgba[4] = 7, rgba[7] = 99;  // entry 1 = (7, 0, 0, 99)
    // The given palette takes the place of the grey ramp; the map's single value 1 picks its entry
    // 1, whose fourth byte becomes the alpha list.
    const Image s = *l.remap_palette_with_source(Bytes{1}, std::span<const std::uint8_t>(rgba));
    EXPECT_EQ(bytes_of(*s.palette()), (std::vector<int>{7, 0, 0}));
    EXPECT_EQ(bytes_of(*s.palette_alpha()), std::vector<int>{99});
}

}  // namespace image_palette_test
