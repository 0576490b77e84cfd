// The bitmap-font loader's cache and its recognition of the default font: hits
// hand out the cached font itself (its sheet is shared, not rebuilt).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "font/vekfont.hpp"
#include "vekfont.hpp"

namespace {

namespace fs = std::filesystem;
using zarvel::_core::load_vekfont_from_path;
using zarvel::font::vekfont::Bytes;
using zarvel::font::vekfont::VekFont;

class VekFontLoader : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vekfont_loader_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, std::span<const std::uint8_t> bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }

    // A font of `w` x `h` over a PBM sheet (P4, all white).
    std::string pbm_font(const std::string& name, std::uint32_t w, std::uint32_t h) {
        const auto m = zarvel::font::vekfont::default_metrics();
        const std::string head = "P4 " + std::to_string(w) + " " + std::to_string(h) + "\n";
        Bytes pbm(head.begin(), head.end());
        pbm.resize(pbm.size() + (w + 7) / 8 * h, 0);
        write(name + ".pbm", pbm);
        return write(name + ".met", m);
    }

    fs::path dir_;
};

TEST_F(VekFontLoader, SmallLoadsAreCachedLargeOnesAreNot) {
    const std::string small = pbm_font("small", 32, 8);
    const auto a = load_vekfont_from_path(small);
    const auto b = load_vekfont_from_path(small);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->first.bitmap(), b->first.bitmap());
    EXPECT_EQ(b->second, (dir_ / "small.pbm").string());

    // More than 65,536 sheet pixels: built every time, and the cached entry stays.
    const std::string large = pbm_font("large", 1024, 65);
    const auto c = load_vekfont_from_path(large);
    const auto d = load_vekfont_from_path(large);
    ASSERT_TRUE(c && d);
    EXPECT_NE(c->first.bitmap(), d->first.bitmap());
    EXPECT_EQ(load_vekfont_from_path(small)->first.bitmap(), a->first.bitmap());

    // A failed load leaves the entry too.
    EXPECT_FALSE(load_vekfont_from_path((dir_ / "absent.met").string()));
    EXPECT_EQ(load_vekfont_from_path(small)->first.bitmap(), a->first.bitmap());
}

TEST_F(VekFontLoader, DefaultFilesGiveTheBuiltInFont) {
    write("default.png", zarvel::font::vekfont::default_sheet_png());
    const std::string met = write("default.met", zarvel::font::vekfont::default_metrics());
    const auto loaded = load_vekfont_from_path(met);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->first.bitmap(), VekFont::load_default()->bitmap());
    EXPECT_EQ(loaded->second, (dir_ / "default.png").string());
}

}  // namespace
