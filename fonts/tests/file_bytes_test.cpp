// Font files read on demand: every consumer sees the bytes of a file read whole, a file cut
// short after opening fails the glyph load that needs the missing bytes, the descriptor bound
// holds, and glyph loads on several threads fetch the same and different ranges.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ffi/convert.hpp"
#include "ffi/handles.hpp"
#include "file_bytes.hpp"
#include "font.hpp"
#include "test_util.hpp"

namespace glyphmill::test {
namespace file_bytes_test {

using ffi::handles::FT_Face;

const ffi::handles::FT_Library LIBRARY;

// The file at `path` read on demand; none when it is missing.
FileBytes::Shared on_demand(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return nullptr;
    }
    return FileBytes::on_demand(fd, static_cast<std::uint64_t>(st.st_size)).value();
}

// A copy of a file in the temporary folder, removed with this.
struct TempCopy {
    std::string path;
    explicit TempCopy(const std::string& from, const char* name)
        : path((std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + name)).string()) {
        std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
    }
    ~TempCopy() { std::filesystem::remove(path); }
};

std::vector<tt::glyf::GlyphOutline> outlines(const tables::FontData& fd, std::uint16_t first, std::uint16_t step) {
    std::vector<tt::glyf::GlyphOutline> out;
    for (std::uint32_t g = first; g < fd.maxp.num_glyphs && out.size() < 48; g += step) {
        const auto o = fd.load_glyph_outline_no_hinting(static_cast<std::uint16_t>(g));
        out.push_back(o ? **o : tt::glyf::GlyphOutline{});
    }
    return out;
}

TEST(FileBytes, FetchedRangesAndTheWholeFileReadTheFile) {
    const Bytes dejavu = read_file(DEJAVU_SANS);
    if (dejavu.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const int open_before = FileBytes::on_demand_count();
    const auto file = on_demand(DEJAVU_SANS);
    EXPECT_EQ(FileBytes::on_demand_count(), open_before + 1);
    ASSERT_EQ(file->size(), dejavu.size());
    struct Range {
        std::uint64_t at, length;
    };
    for (const Range r : {Range{0, 12}, {4095, 2}, {700000, 4096 * 3 + 5}, {dejavu.size() - 1, 1}, {100, 0}}) {
        const auto got = file->fetch(r.at, r.length).value();
        EXPECT_TRUE(std::ranges::equal(got, std::span(dejavu).subspan(r.at, r.length))) << r.at;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(got.data()) % FileBytes::PAGE, r.at % FileBytes::PAGE);
    }
    EXPECT_FALSE(file->fetch(dejavu.size(), 1));
    EXPECT_FALSE(file->is_complete());
    // Only the same object, or complete bytes, compare equal.
    const auto whole = FileBytes::copy_of(dejavu);
    EXPECT_FALSE(FileBytes::same_bytes(file, whole));
    EXPECT_TRUE(FileBytes::same_bytes(file, file));
    EXPECT_TRUE(std::ranges::equal(file->complete().value(), dejavu));
    EXPECT_TRUE(file->is_complete());
    EXPECT_EQ(FileBytes::on_demand_count(), open_before);  // the descriptor is closed
    EXPECT_TRUE(FileBytes::same_bytes(file, whole));
}

// Faces over a file read on demand and over the same bytes in memory: the same face record,
// tables, kerning pairs and outlines; only the tables an open parses were read.
struct Case {
    const char* path;
    bool lazy_after_open;  // some bytes still unread once the face is open
};
class OnDemandFaces : public ::testing::TestWithParam<Case> {};

TEST_P(OnDemandFaces, SeeTheBytesOfAFileReadWhole) {
    const Case c = GetParam();
    const Bytes bytes = read_file(c.path);
    if (bytes.empty()) GTEST_SKIP() << c.path << " is missing";
    const FT_Face lazy = ffi::handles::FT_New_Memory_Face_Owned(LIBRARY, on_demand(c.path), 0, 12).value();
    const FT_Face eager = ffi::handles::FT_New_Memory_Face_Owned(LIBRARY, FileBytes::copy_of(bytes), 0, 12).value();
    const font::Font& lf = lazy->face->font;
    const font::Font& ef = eager->face->font;
    EXPECT_EQ(!lf.font_data->file->is_complete(), c.lazy_after_open);
    EXPECT_EQ(lazy->face_flags, eager->face_flags);
    EXPECT_EQ(lazy->num_glyphs, eager->num_glyphs);
    EXPECT_EQ(lazy->family_name, eager->family_name);
    EXPECT_EQ(lazy->postscript, eager->postscript);
    EXPECT_EQ(font::Font::font_format(lf), font::Font::font_format(ef));
    EXPECT_EQ(lf.face_info(), ef.face_info());
    EXPECT_EQ(outlines(*lf.font_data, 0, 7), outlines(*ef.font_data, 0, 7));
    if (ef.font_data->kern) {
        EXPECT_EQ(*lf.font_data->kern, *ef.font_data->kern);
    }
    for (const tt::TableRecord& r : ef.font_data->tables)
        EXPECT_EQ(lf.load_sfnt_table(r.tag), ef.load_sfnt_table(r.tag)) << r.tag;
    EXPECT_TRUE(lf.font_data->file->is_complete());  // a table copy may read any table
    EXPECT_TRUE(FileBytes::same_bytes(lf.font_data->file, ef.font_data->file));
}

INSTANTIATE_TEST_SUITE_P(Fonts, OnDemandFaces,
                         ::testing::Values(Case{DEJAVU_SANS, true},
                                           Case{"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", true},
                                           Case{"/usr/share/fonts/opentype/freefont/FreeSans.otf", true},
                                           Case{"/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf", true},
                                           Case{GLYPHMILL_FIXTURES "/tiny_sbix.ttf", false},
                                           Case{GLYPHMILL_FIXTURES "/tiny_var.ttf", false}));

// Cut short after opening: the glyph whose bytes are gone fails with a read error ("invalid
// stream read"), one read before still loads, and the file does not complete.
TEST(OnDemandFaces, FileCutShortFailsTheGlyphLoad) {
    if (read_file(DEJAVU_SANS).empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const TempCopy copy(DEJAVU_SANS, "_cut.ttf");
    const auto face = font::Font::memory_face(on_demand(copy.path), 0, 12.0F).value();
    const tables::FontData& fd = *face.font_data;
    const auto early = fd.load_glyph_outline_no_hinting(3).value();  // near the start of 'glyf'
    // A glyph with an outline in the middle of 'glyf', far past the cut and from the pages read
    // before it.
    (void)fd.loca.fetch(0, fd.loca.size()).value();
    ASSERT_EQ(::truncate(copy.path.c_str(), 100000), 0);
    EXPECT_EQ(*fd.load_glyph_outline_no_hinting(3).value(), *early);
    const auto offset = [&](std::uint16_t g) {
        return tt::glyf::loca_range(fd.loca, static_cast<std::uint16_t>(fd.head.index_to_loc_format), g).value()->first;
    };
    std::uint16_t last = static_cast<std::uint16_t>(fd.maxp.num_glyphs / 2);
    while (offset(last + 1) == offset(last)) ++last;
    ASSERT_GT(offset(last), 200000U);
    const auto late = fd.load_glyph_outline_no_hinting(last);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "file read failed: the file was cut short");
    EXPECT_EQ(ffi::convert::ft_error_message(ffi::convert::error_to_ft(late.error())), "invalid stream read");
    EXPECT_FALSE(fd.file->complete());
    EXPECT_FALSE(face.load_sfnt_table(tag("post")));
}

// 'loca' and 'hmtx' are read a glyph's entries at a time and the kerning pairs at the first
// query: cut short after opening, past the page holding the start of 'hmtx', a glyph's entries
// fail with the read error and the pairs are none, though the face still tells it has some.
TEST(OnDemandFaces, MetricsLocationsAndKerningPairsAreReadWhenAsked) {
    if (read_file(DEJAVU_SANS).empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const TempCopy copy(DEJAVU_SANS, "_cut.ttf");
    const auto face = font::Font::memory_face(on_demand(copy.path), 0, 12.0F).value();
    const tables::FontData& fd = *face.font_data;
    const auto offset = [&](std::uint32_t t) { return tt::find_table(fd.tables, t)->offset; };
    const std::uint64_t cut = (offset(tag("hmtx")) / FileBytes::PAGE + 1) * FileBytes::PAGE;
    ASSERT_TRUE(cut < offset(tag("kern")) && offset(tag("kern")) < offset(tag("loca")));
    ASSERT_EQ(::truncate(copy.path.c_str(), static_cast<off_t>(cut)), 0);
    EXPECT_TRUE(fd.kern.has_pairs());
    EXPECT_NE(face.face_flags() & 0x40, 0U);
    EXPECT_TRUE(fd.kern->empty());
    const std::string cut_short = "file read failed: the file was cut short";
    const auto glyph = fd.load_glyph_outline_no_hinting(3);
    ASSERT_FALSE(glyph);
    EXPECT_EQ(glyph.error().message, cut_short);
    EXPECT_EQ(tt::glyf::advance_of(fd.hmtx, 0).value(), 1229);  // its page was read at opening
    const auto advance = tt::glyf::advance_of(fd.hmtx, 3000);
    ASSERT_FALSE(advance);
    EXPECT_EQ(advance.error().message, cut_short);
}

// A CFF face reads a glyph's programs at its load: cut short after opening, the glyphs whose
// program or subroutines lie past the cut fail with the read error, the others load as from
// the whole file.
TEST(OnDemandFaces, CffFileCutShortFailsTheGlyphsReadingPastTheCut) {
    const std::string path = "/usr/share/fonts/opentype/freefont/FreeSans.otf";
    const Bytes bytes = read_file(path);
    if (bytes.empty()) GTEST_SKIP() << path << " is missing";
    const TempCopy copy(path, "_cut.otf");
    const auto lazy = font::Font::memory_face(on_demand(copy.path), 0, 12.0F).value();
    const auto eager = font::Font::memory_face(FileBytes::copy_of(bytes), 0, 12.0F).value();
    ASSERT_EQ(::truncate(copy.path.c_str(), 500000), 0);
    int loaded = 0, failed = 0;
    for (std::uint32_t g = 0; g < eager.font_data->maxp.num_glyphs; g += 11) {
        const auto got = lazy.font_data->load_glyph_outline_no_hinting(static_cast<std::uint16_t>(g));
        const auto want = eager.font_data->load_glyph_outline_no_hinting(static_cast<std::uint16_t>(g)).value();
        if (got) {
            ++loaded;
            EXPECT_EQ(**got, *want) << g;
        } else {
            ++failed;
            EXPECT_EQ(got.error().message, "file read failed: the file was cut short") << g;
        }
    }
    EXPECT_GT(loaded, 0);
    EXPECT_GT(failed, 0);
}

// Past the bound a file is read whole on opening, and its face works the same.
TEST(OnDemandFaces, DescriptorsAreBounded) {
    if (read_file(DEJAVU_SANS).empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const int before = FileBytes::on_demand_count();
    std::vector<FileBytes::Shared> files;
    for (int i = before; i < FileBytes::MAX_ON_DEMAND_FILES + 2; ++i) files.push_back(on_demand(DEJAVU_SANS));
    EXPECT_EQ(FileBytes::on_demand_count(), FileBytes::MAX_ON_DEMAND_FILES);
    EXPECT_FALSE(files.front()->is_complete());
    EXPECT_TRUE(files.back()->is_complete());
    {
        const auto lazy = font::Font::memory_face(files.front(), 0, 12.0F).value();
        const auto whole = font::Font::memory_face(files.back(), 0, 12.0F).value();
        EXPECT_EQ(outlines(*lazy.font_data, 1, 97), outlines(*whole.font_data, 1, 97));
    }
    files.clear();
    EXPECT_EQ(FileBytes::on_demand_count(), before);
}

// Threads loading glyphs of one face read overlapping and separate ranges at once.
TEST(OnDemandFaces, ConcurrentGlyphLoadsSeeTheSameOutlines) {
    const Bytes bytes = read_file(DEJAVU_SANS);
    if (bytes.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const auto lazy = font::Font::memory_face(on_demand(DEJAVU_SANS), 0, 12.0F).value();
    const auto eager = font::Font::memory_face(bytes, 0, 12.0F).value();
    std::vector<std::vector<tt::glyf::GlyphOutline>> got(4);
    std::vector<std::thread> threads;
    for (std::uint16_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { got[t] = outlines(*lazy.font_data, t % 2 == 0 ? 0 : t, 53); });
    for (auto& t : threads) t.join();
    for (std::uint16_t t = 0; t < 4; ++t) EXPECT_EQ(got[t], outlines(*eager.font_data, t % 2 == 0 ? 0 : t, 53)) << t;
}

}  // namespace file_bytes_test
}  // namespace glyphmill::test
