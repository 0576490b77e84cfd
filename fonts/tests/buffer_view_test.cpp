// Faces keep views into the buffer they were opened from, and a lazy glyph-style map is made
// only when the auto-hinter reads the coverage.

#include <gtest/gtest.h>

#include "be_reader.hpp"
#include "buffer_view.hpp"
#include "ffi/handles.hpp"
#include "font.hpp"
#include "test_util.hpp"

namespace glyphmill::test {
namespace buffer_view_test {

bool inside(std::span<const std::uint8_t> part, const Bytes& whole) {
    return !part.empty() && part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

TEST(BufferView, ViewsAndCopiesShareTheBuffer) {
    const BufferView a{1, 2, 3, 4};
    const BufferView b = a.view(a.span().subspan(1, 2));
    EXPECT_EQ(b, (Bytes{2, 3}));
    EXPECT_EQ(b.data(), a.data() + 1);  // no copy
    const BufferView c = b;
    EXPECT_EQ(c.data(), b.data());
    Bytes bytes{5, 6};
    BufferView d = a;
    d = bytes;  // a buffer of its own, holding a copy
    EXPECT_NE(d.data(), bytes.data());
    EXPECT_EQ(d, bytes);
    EXPECT_EQ(a, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(BufferView(nullptr).size(), 0U);
}

// A face opened from a shared buffer reads its tables there: no copy of the file, 'glyf',
// 'loca' or the CFF programs; a span is copied once.
TEST(BufferView, FacesKeepViewsIntoTheirBuffer) {
    for (const std::string& path : {std::string(DEJAVU_SANS), fixture_path("tiny_cff.otf")}) {
        const auto file = std::make_shared<const Bytes>(read_file(path));
        if (file->empty()) GTEST_SKIP() << path << " is missing";
        const auto face = font::Font::memory_face(FileBytes::viewing(BufferView(file)), 0, 12.0F).value();
        const tables::FontData& fd = *face.font_data;
        EXPECT_EQ(fd.file->complete()->data(), file->data()) << path;
        if (fd.cff) {
            EXPECT_TRUE(inside(fd.cff->charstrings.object(0).value(), *file));
            EXPECT_TRUE(fd.glyf.empty());
        } else {
            EXPECT_TRUE(inside(fd.glyf.fetch(0, fd.glyf.size()).value(), *file));
            EXPECT_TRUE(inside(fd.loca.fetch(0, fd.loca.size()).value(), *file));
        }
        const auto copied = font::Font::memory_face(std::span<const std::uint8_t>(*file), 0, 12.0F).value();
        EXPECT_NE(copied.font_data->file->complete()->data(), file->data());
        EXPECT_TRUE(std::ranges::equal(copied.font_data->file->complete().value(), *file));
    }
}

// The pairs read on first use are parse_kern's, and the opening's answer to "any pairs" agrees.
TEST(KernPairs, ReadOnFirstUseAsParsed) {
    const Bytes dejavu = read_file(DEJAVU_SANS);
    if (!dejavu.empty()) {
        const auto face = font::Font::memory_face(dejavu, 0, 12.0F).value();
        const auto table = face.load_sfnt_table(tag("kern")).value();
        EXPECT_TRUE(face.font_data->kern.has_pairs());
        EXPECT_EQ(*face.font_data->kern, tt::kern::parse_kern(table).value());
        EXPECT_NE(face.face_flags() & 0x40, 0U);
    }
    // Version 0, one format-0 horizontal subtable of `n` pairs, of which `fit` lie inside it.
    const auto kern = [](std::uint16_t n, std::uint16_t fit) {
        Be b;
        b.u16(0).u16(1).u16(0).u16(static_cast<std::uint32_t>(14 + 6 * fit)).u16(1).u16(n).zeros(6);
        for (std::uint16_t i = 0; i < fit; ++i) b.u16(i).u16(i + 1U).u16(5);
        return b.out;
    };
    for (const auto& [n, fit] : {std::pair{0, 0}, {3, 0}, {0, 2}, {2, 2}, {5, 1}}) {
        const Bytes bytes = kern(static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(fit));
        const tables::KernPairs pairs{FileRange::copy_of(bytes)};
        ASSERT_TRUE(pairs);
        EXPECT_EQ(*pairs, tt::kern::parse_kern(bytes).value());
        EXPECT_EQ(pairs.has_pairs(), !pairs->empty()) << n << " " << fit;
    }
    EXPECT_FALSE(tables::KernPairs(FileRange::copy_of(Bytes{0, 0, 1})));
    EXPECT_TRUE(tables::KernPairs()->empty());
}

TEST(LazyStyleMap, MadeWhenTheCoverageIsRead) {
    const Bytes dejavu = read_file(DEJAVU_SANS);
    if (dejavu.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const auto face = font::Font::memory_face(dejavu, 0, 12.0F).value();
    int made = 0;
    const autohint::globals::LazyStyleMap lazy([&] {
        ++made;
        return ffi::handles::glyph_style_map(face);
    });
    const auto globals = autohint::globals::FaceGlobals::new_(face.font_data, false);
    globals.set_property_state(lazy, 3);
    globals.set_property_state(lazy, 4);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(globals.increase_x_height(), 4U);
    const auto cov = globals.coverage();
    EXPECT_EQ(made, 1);
    // The same coverage as the map handed in whole.
    const auto eager = autohint::globals::FaceGlobals::new_(face.font_data, false);
    eager.set_property_state(std::make_shared<const std::vector<std::uint16_t>>(*lazy), 0);
    EXPECT_EQ(cov->styles, eager.coverage()->styles);
    EXPECT_EQ(*cov->non_base, *eager.coverage()->non_base);
    EXPECT_EQ(*cov->digits, *eager.coverage()->digits);
    globals.set_property_state(lazy, 4);  // the same map again: a pointer compare
    EXPECT_EQ(globals.coverage(), cov);
    // Another map replaces it; the shared-pointer form takes over from a lazy one.
    globals.set_property_state({}, 0);
    EXPECT_EQ(globals.coverage()->styles, std::vector<std::uint8_t>(cov->styles.size(), autohint::styles::FALLBACK_STYLE));
    globals.set_property_state(lazy, 0);
    EXPECT_EQ(globals.coverage()->styles, cov->styles);
    EXPECT_EQ(made, 1);
}

}  // namespace buffer_view_test
}  // namespace glyphmill::test
