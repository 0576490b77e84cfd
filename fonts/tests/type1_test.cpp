// Type 1, CID-keyed Type 1 and Type 42 programs: the dictionary readers, the faces, and the
// charstring interpreter, on hand-written programs, on fonts assembled by t1asm and on the
// URW fonts (outlines as freetype-py loads them, tools/make_type1_fixtures.py).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "font.hpp"
#include "test_util.hpp"

namespace glyphmill::test {
namespace {

using font::Font;
using font::Type1GlyphOutline;
using font::Type1Programs;

constexpr auto INVALID_FORMAT = FontErrorKind::InvalidFileFormat;
FontError e(FontErrorKind k, const std::string& m) { return {k, m}; }
FontError format(const std::string& m) { return {INVALID_FORMAT, m}; }

// Charstring bytes: numbers in their shortest encodings, operators by name.
struct Cs {
    Bytes out;
    Cs& n(std::int32_t v) {
        if (v >= -107 && v <= 107) {
            out.push_back(static_cast<std::uint8_t>(v + 139));
        } else if (v >= 108 && v <= 1131) {
            out.push_back(static_cast<std::uint8_t>(247 + (v - 108) / 256));
            out.push_back(static_cast<std::uint8_t>((v - 108) % 256));
        } else if (v >= -1131 && v <= -108) {
            out.push_back(static_cast<std::uint8_t>(251 + (-v - 108) / 256));
            out.push_back(static_cast<std::uint8_t>((-v - 108) % 256));
        } else {
            const auto u = static_cast<std::uint32_t>(v);
            out.insert(out.end(), {255, static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                                   static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
        }
        return *this;
    }
    Cs& ns(std::initializer_list<std::int32_t> vs) {
        for (auto v : vs) n(v);
        return *this;
    }
    Cs& op(const std::string& name) {
        static const std::map<std::string, Bytes> OPS = {
            {"hstem", {1}},         {"vmoveto", {4}},    {"rlineto", {5}},        {"hlineto", {6}},
            {"vlineto", {7}},       {"rrcurveto", {8}},  {"closepath", {9}},      {"callsubr", {10}},
            {"return", {11}},       {"hsbw", {13}},      {"endchar", {14}},       {"rmoveto", {21}},
            {"hmoveto", {22}},      {"vhcurveto", {30}}, {"hvcurveto", {31}},     {"seac", {12, 6}},
            {"sbw", {12, 7}},       {"div", {12, 12}},   {"callothersubr", {12, 16}}, {"pop", {12, 17}},
            {"setcurrentpoint", {12, 33}}};
        const Bytes& b = OPS.at(name);
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
};

Type1Programs programs_of(const std::vector<std::pair<std::string, Bytes>>& glyphs, std::vector<Bytes> subrs = {}) {
    Type1Programs p;
    for (const auto& [name, bytes] : glyphs) p.glyphs.push_back({name, bytes});
    p.subrs = std::move(subrs);
    return p;
}

Result<Type1GlyphOutline> run(const Bytes& program, std::vector<Bytes> subrs = {}) {
    return font::run_type1_glyph(programs_of({{"g", program}}, std::move(subrs)), 0);
}

std::vector<std::tuple<int, int, int>> points_of(const Type1GlyphOutline& o) {
    std::vector<std::tuple<int, int, int>> out;
    for (const auto& p : o.points) out.emplace_back(p.x, p.y, p.on_curve);
    return out;
}

TEST(Type1Charstrings, PathOperators) {
    const auto square = run(Cs().ns({50, 500}).op("hsbw").ns({10, 20}).op("rmoveto").ns({100, 0}).op("rlineto")
                                .op("closepath").op("endchar").out).value();
    EXPECT_EQ(points_of(square), (std::vector<std::tuple<int, int, int>>{{60, 20, 1}, {160, 20, 1}}));
    EXPECT_EQ(square.tags, (std::vector<std::uint8_t>{1, 1}));
    EXPECT_EQ(square.contour_ends, (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(square.advance_width, 500);

    // No endchar: the open contour is closed at the end; two moves record nothing between them.
    const auto open = run(Cs().ns({5, 6}).op("rmoveto").ns({7, 8}).op("rmoveto").ns({1, 1}).op("rlineto").out).value();
    EXPECT_EQ(points_of(open), (std::vector<std::tuple<int, int, int>>{{12, 14, 1}, {13, 15, 1}}));
    EXPECT_EQ(open.contour_ends, (std::vector<std::uint16_t>{1}));

    const auto h = run(Cs().ns({0, 0}).op("rmoveto").ns({10, 20, 30}).op("hlineto").out).value();
    EXPECT_EQ(points_of(h), (std::vector<std::tuple<int, int, int>>{{0, 0, 1}, {10, 0, 1}, {30, 0, 1}, {60, 0, 1}}));

    // Four operands make a curve; the fifth moves the end point.
    const auto hv = run(Cs().ns({10, 20, 30, 40, 5}).op("hvcurveto").out).value();
    EXPECT_EQ(points_of(hv), (std::vector<std::tuple<int, int, int>>{{10, 0, 0}, {30, 30, 0}, {35, 70, 1}}));
    EXPECT_EQ(hv.tags, (std::vector<std::uint8_t>{2, 2, 1}));
    EXPECT_TRUE(hv.contour_ends.empty());  // drawn before any move
    EXPECT_EQ(run(Cs().n(7).op("hvcurveto").out).error(), format("Type 1 alternating curve stack underflow"));

    // 255 0 1 0 0 is 65536; a cut 32-bit number fails.
    EXPECT_EQ(run(Bytes{139, 255, 0, 1, 0, 0, 13}).value().advance_width, 65536);
    EXPECT_EQ(run(Bytes{139, 255, 0, 1}).error(), e(FontErrorKind::InvalidOutline, "Type 1 number truncated"));
    // Coordinates saturate.
    const auto far = run(Cs().ns({2147483600, 0}).op("hsbw").ns({100, 0}).op("rmoveto").ns({0, 0}).op("rlineto").out).value();
    EXPECT_EQ(far.points[0].x, 2147483647);
    // sbw takes x, y and the width.
    const auto sbw = run(Cs().ns({3, 4, 600, 0}).op("sbw").ns({0, 0}).op("rlineto").out).value();
    EXPECT_EQ(points_of(sbw), (std::vector<std::tuple<int, int, int>>{{3, 4, 1}}));
    EXPECT_EQ(sbw.advance_width, 600);
}

TEST(Type1Charstrings, ContourEndLimit) {
    for (const int points : {32768, 32769}) {
        Cs c;
        c.ns({0, 0}).op("rmoveto");
        for (int i = 1; i < points; ++i) c.ns({1, 0});
        c.op("rlineto").op("closepath");
        const auto r = run(c.out);
        if (points == 32768) EXPECT_EQ(r.value().contour_ends, (std::vector<std::uint16_t>{32767}));
        else EXPECT_EQ(r.error(), e(FontErrorKind::InvalidOutline, "Type 1 contour endpoint out of range"));
    }
}

TEST(Type1Charstrings, Failures) {
    const Bytes flex_end = Cs().ns({3, 0}).op("callothersubr").op("pop").op("pop").op("setcurrentpoint").op("return").out;
    const Bytes recurse = Cs().n(0).op("callsubr").op("return").out;
    struct Case {
        const char* name;
        Bytes program;
        std::vector<Bytes> subrs;
        std::optional<FontError> error;
    };
    const std::vector<Case> cases = {
        {"othersubr without arguments", Cs().ns({3, 0}).op("callothersubr").out, {}, format("Type 1 callothersubr arguments are missing")},
        {"the same bytes as Subrs 0", Cs().ns({50, 400, 100, 0}).op("callsubr").out, {flex_end}, std::nullopt},
        {"othersubr 1 with none", Cs().ns({0, 1}).op("callothersubr").out, {}, std::nullopt},
        {"othersubr 0 with two", Cs().ns({5, 6, 2, 0}).op("callothersubr").out, {}, format("Type 1 callothersubr procedure is invalid")},
        {"othersubr alone", Cs().n(1).op("callothersubr").out, {}, format("Type 1 callothersubr stack underflow")},
        {"negative count", Cs().ns({-1, 5}).op("callothersubr").out, {}, format("Type 1 callothersubr argument count is invalid")},
        {"rmoveto", Cs().n(1).op("rmoveto").out, {}, format("Type 1 rmoveto stack underflow")},
        {"hmoveto", Cs().op("hmoveto").out, {}, format("Type 1 charstring stack underflow")},
        {"hsbw", Cs().n(1).op("hsbw").out, {}, format("Type 1 hsbw stack underflow")},
        {"sbw", Cs().ns({1, 2, 3}).op("sbw").out, {}, format("Type 1 sbw stack underflow")},
        {"setcurrentpoint", Cs().n(1).op("setcurrentpoint").out, {}, format("Type 1 setcurrentpoint stack underflow")},
        {"subr past the list", Cs().n(1).op("callsubr").out, {Bytes{}}, format("Type 1 subroutine index out of range")},
        {"endless recursion", Cs().n(0).op("callsubr").out, {recurse}, format("Type 1 subroutine calls nest too deep")},
        {"flex of three points", Cs().ns({0, 1}).op("callothersubr").ns({0, 2}).op("callothersubr").ns({50, 1, 1, 3, 0}).op("callothersubr").out,
         {}, format("Type 1 flex does not have seven points")},
        {"seac of a missing glyph", Cs().ns({0, 500}).op("hsbw").ns({0, 0, 0, 65, 194}).op("seac").out, {},
         format("Type 1 seac component is missing")},
        {"undefined operators", Bytes{139, 139, 0, 15, 12, 99, 12}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = run(c.program, c.subrs);
        if (c.error) EXPECT_EQ(r.error(), *c.error) << c.name;
        else EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    }
    // A subroutine tree seven wide and ten deep would run 7^9 calls.
    std::vector<Bytes> tree(10);
    for (int i = 0; i < 9; ++i) {
        Cs c;
        for (int k = 0; k < 7; ++k) c.n(i + 1).op("callsubr");
        tree[static_cast<std::size_t>(i)] = c.op("return").out;
    }
    tree[9] = Cs().op("return").out;
    const auto endless = run(Cs().n(0).op("callsubr").out, tree);
    EXPECT_EQ(endless.error(), format("Type 1 charstring too long to run")) << endless.error().display();
    // Accents of accents fail; glyph indices past the list fail.
    const auto nested = programs_of({{"A", Cs().ns({0, 500}).op("hsbw").ns({0, 0, 0, 66, 66}).op("seac").out},
                                     {"B", Cs().ns({0, 500}).op("hsbw").op("endchar").out},
                                     {"g", Cs().ns({0, 500}).op("hsbw").ns({0, 0, 0, 65, 66}).op("seac").out}});
    EXPECT_EQ(font::run_type1_glyph(nested, 2).error(), format("Type 1 seac component is itself accented"));
    EXPECT_EQ(font::run_type1_glyph(nested, 3).error(),
              FontError::invalid_argument("Type 1 glyph index out of range"));
}

// The outline without the on-curve point that repeats its contour's first point at the end:
// the reference drops it, our interpreter keeps what the program drew.
Type1GlyphOutline without_closing_duplicates(const Type1GlyphOutline& o) {
    Type1GlyphOutline out;
    out.advance_width = o.advance_width;
    std::size_t first = 0;
    std::size_t taken = 0;
    for (const std::uint16_t end : o.contour_ends) {
        // Points drawn before a move belong to no contour; they stay as they are.
        for (std::size_t i = taken; i <= end; ++i) {
            const bool repeats = i == end && end > first && o.tags[i] == 1 && o.points[i].x == o.points[first].x &&
                                 o.points[i].y == o.points[first].y;
            if (repeats) continue;
            out.points.push_back(o.points[i]);
            out.tags.push_back(o.tags[i]);
        }
        out.contour_ends.push_back(static_cast<std::uint16_t>(out.points.size() - 1));
        taken = first = end + 1U;
    }
    for (std::size_t i = taken; i < o.points.size(); ++i) {
        out.points.push_back(o.points[i]);
        out.tags.push_back(o.tags[i]);
    }
    return out;
}

// A line "glyph <name> <advance> <ends> <x,y,tag>..." of paths.txt.
struct OracleGlyph {
    std::int32_t advance = 0;
    std::vector<std::uint16_t> ends;
    std::vector<std::tuple<int, int, int>> points;
};

std::map<std::string, OracleGlyph> read_paths_oracle() {
    std::map<std::string, OracleGlyph> out;
    std::ifstream f(fixture_path("type1/paths.txt"));
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string word, name, ends;
        OracleGlyph g;
        s >> word >> name >> g.advance >> ends;
        if (ends != "-") {
            std::istringstream es(ends);
            std::string v;
            while (std::getline(es, v, ',')) g.ends.push_back(static_cast<std::uint16_t>(std::stoi(v)));
        }
        std::string p;
        while (s >> p) {
            int x = 0, y = 0, t = 0;
            std::sscanf(p.c_str(), "%d,%d,%d", &x, &y, &t);
            g.points.emplace_back(x, y, t);
        }
        out[name] = g;
    }
    return out;
}

std::vector<std::tuple<int, int, int>> tagged_points(const Type1GlyphOutline& o) {
    std::vector<std::tuple<int, int, int>> out;
    for (std::size_t i = 0; i < o.points.size(); ++i) out.emplace_back(o.points[i].x, o.points[i].y, o.tags[i]);
    return out;
}

TEST(Type1Face, AssembledFontMatchesTheReference) {
    const auto face = Font::memory_face(read_fixture("type1/paths.pfb"), 0, 12.0F).value();
    EXPECT_EQ(Font::font_format(face), "Type 1");
    EXPECT_EQ(face.kind, font::FaceKind::type1(1));
    EXPECT_EQ(face.family_name, "Zv Paths");
    EXPECT_EQ(face.style_name, "Bold");
    EXPECT_TRUE(face.italic);
    EXPECT_EQ(face.font_data->head.mac_style, 3);
    EXPECT_EQ(face.font_data->name.postscript_name, std::optional<std::string>("ZvPaths-Bold"));
    EXPECT_EQ(face.type1_font_info->italic_angle, -12 * 65536);
    EXPECT_EQ(face.type1_font_info->notice, std::optional<std::string>("Test font of the zarvel font tests"));
    const auto& p = *face.type1_programs;
    EXPECT_EQ(face.font_data->maxp.num_glyphs, p.glyphs.size());
    EXPECT_EQ(p.glyphs.size(), 8U);
    EXPECT_EQ(p.encoding->kind, 1);
    EXPECT_EQ(p.encoding->names[65], "A");
    EXPECT_EQ(p.encoding->names[67], ".notdef");
    EXPECT_EQ(p.private_values.num_blue_values, 3);
    EXPECT_EQ(p.private_values.blue_values[2], 721);
    EXPECT_EQ(p.private_values.blue_values[3], 0);
    EXPECT_EQ(p.private_values.blue_scale, 3276800);
    EXPECT_EQ(p.private_values.standard_width, 50);
    EXPECT_EQ(p.subrs.size(), 7U);

    const auto oracle = read_paths_oracle();
    ASSERT_EQ(oracle.size(), p.glyphs.size());
    for (std::size_t i = 0; i < p.glyphs.size(); ++i) {
        const auto& want = oracle.at(p.glyphs[i].name);
        const auto got = without_closing_duplicates(face.type1_glyph_program(static_cast<std::uint16_t>(i)).value());
        EXPECT_EQ(got.advance_width, want.advance) << p.glyphs[i].name;
        EXPECT_EQ(got.contour_ends, want.ends) << p.glyphs[i].name;
        EXPECT_EQ(tagged_points(got), want.points) << p.glyphs[i].name;
    }

    // The same font with a hexadecimal eexec part has no private dictionary to read.
    EXPECT_EQ(Font::memory_face(read_fixture("type1/paths.pfa"), 0, 12.0F).error(),
              FontError::invalid_truetype_font("Type 1 eexec private dictionary is missing"));
    for (const std::uint64_t index : {1ULL, 65536ULL})
        EXPECT_EQ(Font::memory_face(read_fixture("type1/paths.pfb"), index, 12.0F).error(),
                  FontError::invalid_truetype_font("face index " + std::to_string(index) + " out of range for 1 face(s)"));
}

std::uint64_t fnv(const Type1GlyphOutline& o) {
    std::string text;
    for (std::size_t i = 0; i < o.points.size(); ++i)
        text += std::to_string(o.points[i].x) + " " + std::to_string(o.points[i].y) + " " + std::to_string(o.tags[i]) + "\n";
    text += "ends";
    for (auto c : o.contour_ends) text += " " + std::to_string(c);
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ULL;
    return h;
}

TEST(Type1Face, UrwOutlinesMatchTheReference) {
    std::ifstream f(fixture_path("type1/urw.txt"));
    std::string line;
    std::optional<Font> face;
    std::map<std::string, std::uint16_t> index;
    std::size_t compared = 0;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string first;
        s >> first;
        if (first == "font") {
            std::string file;
            std::uintmax_t size = 0;
            s >> file >> size;
            const std::string path = "/usr/share/fonts/X11/Type1/" + file;
            face.reset();
            if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != size) continue;
            face = Font::memory_face(read_file(path), 0, 12.0F).value();
            index.clear();
            for (std::size_t i = 0; i < face->type1_programs->glyphs.size(); ++i)
                index[face->type1_programs->glyphs[i].name] = static_cast<std::uint16_t>(i);
            continue;
        }
        if (!face) continue;
        std::int32_t advance = 0;
        std::size_t points = 0, contours = 0;
        std::string hash;
        s >> advance >> points >> contours >> hash;
        const auto got = without_closing_duplicates(face->type1_glyph_program(index.at(first)).value());
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv(got)));
        EXPECT_EQ(got.advance_width, advance) << first;
        EXPECT_EQ(got.points.size(), points) << first;
        EXPECT_EQ(got.contour_ends.size(), contours) << first;
        EXPECT_EQ(hex, hash) << first;
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "fonts-urw-base35 is not installed or differs";
}

}  // namespace
}  // namespace glyphmill::test
