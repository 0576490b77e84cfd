// Type 1, CID-keyed Type 1 and Type 42 programs: the dictionary readers, the faces, and the
// charstring interpreter, on hand-written programs, on fonts assembled by t1asm and on the
// URW fonts (outlines as freetype-py loads them, tools/make_type1_fixtures.py).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "ffi/glyph_calls.hpp"
#include "font.hpp"
#include "test_util.hpp"
#include "utf8.hpp"

namespace glyphmill::test {
namespace type1_test {

using font::Font;
using font::Type1GlyphOutline;
using font::Type1Programs;
using font::Type1Glyphs;
using font::Type1Subrs;

// Checks what the engine makes of charstrings and of whole font programs against points, private
// values and errors written out here or read from fixture files. Cs assembles charstring bytes,
// which programs_of and run pass straight to the interpreter; pfb instead wraps clear and private
// text into a file that goes through Font::memory_face. Expected errors are compared with kind and
// message together, so a reworded message in the engine fails these tests. Outlines compared with
// the reference first pass through without_closing_duplicates.
constexpr auto INVALID_FORMAT = FontErrorKind::InvalidFileFormat;
FontError e(FontErrorKind k, const std::string& m) { return {k, m}; }
FontError format(const std::string& m) { return {INVALID_FORMAT, m}; }

// Charstring bytes: numbers in their shortest encodings, operators by name.
struct Cs {
    // The program so far; the builder calls return the object itself, so a chain can end in .out.
    Bytes out;
    // Picks among four encodings by range. 500 takes the second: 500 - 108 = 392, which gives the
    // bytes 248 and 136. -300 takes the third: 300 - 108 = 192, which gives 251 and 192.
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
            // The remaining values follow the marker 255 as four bytes, high byte first. The
            // unsigned copy keeps the shifts well defined for negative numbers.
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
    // Looks the operator up by name and appends its one or two bytes; those starting with 12 are
    // the escaped operators. A name that is not in the table throws from at(), so a typing error
    // ends the test instead of producing a wrong program.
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

// Keeps the order of both lists: a glyph's place is its glyph index and a subroutine's place is
// the number that callsubr takes. Encoding and private values are left at their defaults.
Type1Programs programs_of(const std::vector<std::pair<std::string, Bytes>>& glyphs, std::vector<Bytes> subrs = {}) {
    Type1Glyphs programs;
    for (const auto& [name, bytes] : glyphs) programs.push_back({name, bytes});
    Type1Programs p;
    p.glyphs = std::make_shared<const Type1Glyphs>(std::move(programs));
    p.subrs = std::make_shared<const Type1Subrs>(std::move(subrs));
    return p;
}

// Runs the program as glyph 0 of a font with that one glyph. Failures come back in the result, so
// a test can look at the error itself.
Result<Type1GlyphOutline> run(const Bytes& program, std::vector<Bytes> subrs = {}) {
    return font::run_type1_glyph(programs_of({{"g", program}}, std::move(subrs)), 0);
}

// Keeps only whether a point is on the curve. Tests that need the kind of a control point compare
// tags as well.
std::vector<std::tuple<int, int, int>> points_of(const Type1GlyphOutline& o) {
    std::vector<std::tuple<int, int, int>> out;
    for (const auto& p : o.points) out.emplace_back(p.x, p.y, p.on_curve);
    return out;
}

TEST(Type1Charstrings, PathOperators) {
    const auto square = run(Cs().ns({50, 500}).op("hsbw").ns({10, 20}).op("rmoveto").ns({100, 0}).op("rlineto")
                                .op("closepath").op("endchar").out).value();
    // hsbw puts the pen at x = 50, the move of (10, 20) leads to (60, 20) and the line to (160,
    // 20). closepath ends the contour without repeating its first point.
    EXPECT_EQ(points_of(square), (std::vector<std::tuple<int, int, int>>{{60, 20, 1}, {160, 20, 1}}));
    EXPECT_EQ(square.tags, (std::vector<std::uint8_t>{1, 1}));
    EXPECT_EQ(square.contour_ends, (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(square.advance_width, 500);

    // No endchar: the open contour is closed at the end; two moves record nothing between them.
    const auto open = run(Cs().ns({5, 6}).op("rmoveto").ns({7, 8}).op("rmoveto").ns({1, 1}).op("rlineto").out).value();
    // The moves add up, 5 + 7 = 12 and 6 + 8 = 14, and the start point is recorded only once the
    // line is drawn.
    EXPECT_EQ(points_of(open), (std::vector<std::tuple<int, int, int>>{{12, 14, 1}, {13, 15, 1}}));
    EXPECT_EQ(open.contour_ends, (std::vector<std::uint16_t>{1}));

    const auto h = run(Cs().ns({0, 0}).op("rmoveto").ns({10, 20, 30}).op("hlineto").out).value();
    // Each operand is another horizontal step: x runs through 10, 30 and 60 while y stays 0.
    // Directions do not alternate here as they do in Type 2 charstrings.
    EXPECT_EQ(points_of(h), (std::vector<std::tuple<int, int, int>>{{0, 0, 1}, {10, 0, 1}, {30, 0, 1}, {60, 0, 1}}));

    // Four operands make a curve; the fifth moves the end point.
    const auto hv = run(Cs().ns({10, 20, 30, 40, 5}).op("hvcurveto").out).value();
    // The first control point lies 10 to the right, the second a further (20, 30) on, and the end
    // 40 above that. The fifth operand adds 5 to the end's x: 30 + 5 = 35.
    EXPECT_EQ(points_of(hv), (std::vector<std::tuple<int, int, int>>{{10, 0, 0}, {30, 30, 0}, {35, 70, 1}}));
    // Tag 2 marks a cubic control point and tag 1 a point on the curve.
    EXPECT_EQ(hv.tags, (std::vector<std::uint8_t>{2, 2, 1}));
    EXPECT_TRUE(hv.contour_ends.empty());  // drawn before any move
    EXPECT_EQ(run(Cs().n(7).op("hvcurveto").out).error(), format("Type 1 alternating curve stack underflow"));

    // 255 0 1 0 0 is 65536; a cut 32-bit number fails.
    EXPECT_EQ(run(Bytes{139, 255, 0, 1, 0, 0, 13}).value().advance_width, 65536);
    EXPECT_EQ(run(Bytes{139, 255, 0, 1}).error(), e(FontErrorKind::InvalidOutline, "Type 1 number truncated"));
    // Coordinates saturate.
    const auto far = run(Cs().ns({2147483600, 0}).op("hsbw").ns({100, 0}).op("rmoveto").ns({0, 0}).op("rlineto").out).value();
    // 2147483600 + 100 exceeds the largest signed 32-bit value by 53, so x stops at that value and
    // does not wrap to a negative one. The zero-length line is there because a move alone records
    // no point.
    EXPECT_EQ(far.points[0].x, 2147483647);
    // sbw takes x, y and the width.
    const auto sbw = run(Cs().ns({3, 4, 600, 0}).op("sbw").ns({0, 0}).op("rlineto").out).value();
    // No move comes first, so the line records its end point but no start point, and that end is
    // the side bearing point itself.
    EXPECT_EQ(points_of(sbw), (std::vector<std::tuple<int, int, int>>{{3, 4, 1}}));
    EXPECT_EQ(sbw.advance_width, 600);
}

TEST(Type1Charstrings, ContourEndLimit) {
    // Contour ends are point indices: 32768 points end at index 32767, which is accepted, and one
    // more point ends at 32768, which is refused.
    for (const int points : {32768, 32769}) {
        Cs c;
        c.ns({0, 0}).op("rmoveto");
        // The move supplies the first point, hence the count from 1. All pairs go to a single
        // rlineto, so the operand stack must hold more than 65000 numbers here.
        for (int i = 1; i < points; ++i) c.ns({1, 0});
        c.op("rlineto").op("closepath");
        const auto r = run(c.out);
        if (points == 32768) EXPECT_EQ(r.value().contour_ends, (std::vector<std::uint16_t>{32767}));
        else EXPECT_EQ(r.error(), e(FontErrorKind::InvalidOutline, "Type 1 contour endpoint out of range"));
    }
}

TEST(Type1Charstrings, Failures) {
    // Ends a flex with three arguments to othersubr 0, pops the end point and sets it. The three
    // arguments are not in these bytes: they must already lie on the caller's stack, which is why
    // the case using it pushes 50 400 100 before the subroutine number 0.
    const Bytes flex_end = Cs().ns({3, 0}).op("callothersubr").op("pop").op("pop").op("setcurrentpoint").op("return").out;
    // Calls subroutine 0, so it calls itself once it is placed first in the list.
    const Bytes recurse = Cs().n(0).op("callsubr").op("return").out;
    struct Case {
        const char* name;
        Bytes program;
        std::vector<Bytes> subrs;
        // Empty when the program has to run without an error.
        std::optional<FontError> error;
    };
    // Operands of callothersubr read as arguments, argument count, procedure number: 5 6 2 0
    // passes two arguments to procedure 0. In the seac row the last two numbers are the codes of
    // base and accent, and the font holds only a glyph named g. The last row ends in a lone escape
    // byte 12 and still has to succeed, as unknown operators are passed over.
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
        // Has to be an ASSERT: it leaves the test on a mismatch, so error() below is not asked of
        // a result that holds an outline.
        ASSERT_EQ(r.has_value(), !c.error) << c.name;
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().display();
        }
    }
    // A subroutine tree seven wide and ten deep would run 7^9 calls.
    std::vector<Bytes> tree(10);
    // Subroutine i calls subroutine i + 1 seven times, so each level multiplies the calls by
    // seven: the last one would run 7^9 = 40353607 times.
    for (int i = 0; i < 9; ++i) {
        Cs c;
        for (int k = 0; k < 7; ++k) c.n(i + 1).op("callsubr");
        tree[static_cast<std::size_t>(i)] = c.op("return").out;
    }
    // The bottom of the tree only returns, so the nesting is finite and stays within the depth
    // limit. What has to stop the run is the limit on total work, as the expected message shows.
    tree[9] = Cs().op("return").out;
    const auto endless = run(Cs().n(0).op("callsubr").out, tree);
    EXPECT_EQ(endless.error(), format("Type 1 charstring too long to run")) << endless.error().display();
    // Accents of accents fail; glyph indices past the list fail.
    const auto nested = programs_of({{"A", Cs().ns({0, 500}).op("hsbw").ns({0, 0, 0, 66, 66}).op("seac").out},
                                     {"B", Cs().ns({0, 500}).op("hsbw").op("endchar").out},
                                     {"g", Cs().ns({0, 500}).op("hsbw").ns({0, 0, 0, 65, 66}).op("seac").out}});
    // Glyph 2 is g, made of codes 65 and 66, that is A and B. A is itself a seac of two Bs, and
    // one level of composition is all that is allowed.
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
            // The test end > first keeps a contour of a single point, which would otherwise count
            // as a repeat of itself. Tag 1 limits the rule to points on the curve: a control point
            // that falls on the start still shapes the last curve.
            const bool repeats = i == end && end > first && o.tags[i] == 1 && o.points[i].x == o.points[first].x &&
                                 o.points[i].y == o.points[first].y;
            if (repeats) continue;
            out.points.push_back(o.points[i]);
            out.tags.push_back(o.tags[i]);
        }
        // The new end is the index of the last point copied. The first point of a contour is kept
        // in every case, so the list is not empty here.
        out.contour_ends.push_back(static_cast<std::uint16_t>(out.points.size() - 1));
        taken = first = end + 1U;
    }
    // Whatever follows the last contour end belongs to no contour and is copied unchanged; for an
    // outline without any ends that is all of its points.
    for (std::size_t i = taken; i < o.points.size(); ++i) {
        out.points.push_back(o.points[i]);
        out.tags.push_back(o.tags[i]);
    }
    return out;
}

// A line "glyph <name> <advance> <ends> <x,y,tag>..." of paths.txt.
struct OracleGlyph {
    std::int32_t advance = 0;
    // Index of the last point of each contour, after the reference has dropped the closing
    // duplicates.
    std::vector<std::uint16_t> ends;
    // x, y and tag, in the form that tagged_points gives.
    std::vector<std::tuple<int, int, int>> points;
};

// Reads the expected outlines, keyed by glyph name because the order of lines need not be the
// glyph order. A line such as "glyph A 500 1 60,20,1 160,20,1" means advance 500 and one contour
// that ends at point 1.
std::map<std::string, OracleGlyph> read_paths_oracle() {
    std::map<std::string, OracleGlyph> out;
    std::ifstream f(fixture_path("type1/paths.txt"));
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string word, name, ends;
        OracleGlyph g;
        s >> word >> name >> g.advance >> ends;
        // A dash stands for no contours. The column cannot simply be left out, as the first point
        // would then be read as the list of ends.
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

// Unlike points_of, the third number is the tag, so the two kinds of control point stay apart and
// the result compares directly with the fixture's.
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
    // The value 3 has both style bits of head set, bold (1) and italic (2), in agreement with the
    // style name and the italic flag.
    EXPECT_EQ(face.font_data->head.mac_style, 3);
    EXPECT_EQ(face.font_data->name.postscript_name, std::optional<std::string>("ZvPaths-Bold"));
    // Angles are held as 16.16 fixed point, so -12 degrees is -12 * 65536.
    EXPECT_EQ(face.type1_font_info->italic_angle, -12 * 65536);
    EXPECT_EQ(face.type1_font_info->notice, std::optional<std::string>("Test font of the zarvel font tests"));
    const auto& p = *face.type1_programs;
    EXPECT_EQ(face.font_data->maxp.num_glyphs, p.glyphs->size());
    EXPECT_EQ(p.glyphs->size(), 8U);
    EXPECT_EQ(p.encoding->kind, 1);
    EXPECT_EQ(p.encoding->names[65], "A");
    // A code that the font's own encoding array does not set reads as .notdef, not as an empty
    // name.
    EXPECT_EQ(p.encoding->names[67], ".notdef");
    EXPECT_EQ(p.private_values.num_blue_values, 3);
    EXPECT_EQ(p.private_values.blue_values[2], 721);
    // Entries past num_blue_values stay zero.
    EXPECT_EQ(p.private_values.blue_values[3], 0);
    // BlueScale is stored times 1000 in 16.16 fixed point: 0.05 * 1000 * 65536 = 3276800.
    EXPECT_EQ(p.private_values.blue_scale, 3276800);
    EXPECT_EQ(p.private_values.standard_width, 50);
    EXPECT_EQ(p.subrs->size(), 7U);

    const auto oracle = read_paths_oracle();
    // With equal sizes and at() throwing on an unknown name, a glyph lacking on either side shows
    // up. It is an ASSERT because the loop makes no sense without it.
    ASSERT_EQ(oracle.size(), p.glyphs->size());
    for (std::size_t i = 0; i < p.glyphs->size(); ++i) {
        const auto& want = oracle.at((*p.glyphs)[i].name);
        const auto got = without_closing_duplicates(face.type1_glyph_program(static_cast<std::uint16_t>(i)).value());
        EXPECT_EQ(got.advance_width, want.advance) << (*p.glyphs)[i].name;
        EXPECT_EQ(got.contour_ends, want.ends) << (*p.glyphs)[i].name;
        EXPECT_EQ(tagged_points(got), want.points) << (*p.glyphs)[i].name;
    }

    // The same font with a hexadecimal eexec part has no private dictionary to read.
    EXPECT_EQ(Font::memory_face(read_fixture("type1/paths.pfa"), 0, 12.0F).error(),
              FontError::invalid_truetype_font("Type 1 eexec private dictionary is missing"));
    // 65536 has sixteen zero low bits: an index cut to 16 bits would pass for face 0, so the full
    // number must be checked and reported.
    for (const std::uint64_t index : {1ULL, 65536ULL})
        EXPECT_EQ(Font::memory_face(read_fixture("type1/paths.pfb"), index, 12.0F).error(),
                  FontError::invalid_truetype_font("face index " + std::to_string(index) + " out of range for 1 face(s)"));
}

// Reduces an outline to one number so that the fixture need not list every point. The hashed text
// has a line "x y tag" for each point, then "ends" and the contour ends, for example "60 20 1\n160
// 20 1\nends 1". The stored hashes depend on this exact text, down to the spaces.
std::uint64_t fnv(const Type1GlyphOutline& o) {
    std::string text;
    for (std::size_t i = 0; i < o.points.size(); ++i)
        text += std::to_string(o.points[i].x) + " " + std::to_string(o.points[i].y) + " " + std::to_string(o.tags[i]) + "\n";
    text += "ends";
    for (auto c : o.contour_ends) text += " " + std::to_string(c);
    std::uint64_t h = 0xCBF29CE484222325ULL;
    // FNV-1a order: the byte is xored in before the multiplication, which wraps at 64 bits. The
    // unsigned loop variable keeps bytes from being sign-extended.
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
            // Another release of the font may have other outlines, so a file of different size is
            // left out. The face was reset just before, and its glyph lines are passed over until
            // the next font line.
            if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != size) continue;
            face = Font::memory_face(read_file(path), 0, 12.0F).value();
            // Glyph indices belong to one font, so names of the font before must not remain.
            index.clear();
            for (std::size_t i = 0; i < face->type1_programs->glyphs->size(); ++i)
                index[(*face->type1_programs->glyphs)[i].name] = static_cast<std::uint16_t>(i);
            continue;
        }
        if (!face) continue;
        std::int32_t advance = 0;
        std::size_t points = 0, contours = 0;
        std::string hash;
        s >> advance >> points >> contours >> hash;
        const auto got = without_closing_duplicates(face->type1_glyph_program(index.at(first)).value());
        // Sixteen hexadecimal digits and the closing zero. The format pads with zeros, so a hash
        // with a small value still matches the fixture's text.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv(got)));
        EXPECT_EQ(got.advance_width, advance) << first;
        // The counts are already covered by the hash, but they tell what kind of difference there
        // is when it does not match.
        EXPECT_EQ(got.points.size(), points) << first;
        EXPECT_EQ(got.contour_ends.size(), contours) << first;
        EXPECT_EQ(hex, hash) << first;
        ++compared;
    }
    // Without this, a machine that has none of the fonts would report a pass with nothing
    // compared. The skip also leaves the test before the check below.
    if (compared == 0) GTEST_SKIP() << "fonts-urw-base35 is not installed or differs";
    // The unsegmented binary form (.t1) is one text with binary in it: refused.
    const Bytes t1 = read_file("/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1");
    // read_file gives no bytes for a file it cannot open, so this part runs only where the font is
    // installed.
    if (!t1.empty()) {
        EXPECT_EQ(Font::memory_face(t1, 0, 12.0F).error(),
                  FontError::invalid_truetype_font("Type 1 clear-text dictionary is not UTF-8"));
    }
}

// A segmented font: the clear text, then the private text eexec-encrypted behind four bytes.
Bytes pfb(const std::string& clear, const std::string& private_text) {
    Bytes out = {0x80, 0x01};
    // Segment lengths are four bytes, low byte first: 300 becomes 44 1 0 0.
    const auto len = [&](std::size_t n) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    };
    len(clear.size());
    out.insert(out.end(), clear.begin(), clear.end());
    out.insert(out.end(), {0x80, 0x02});
    // The length has to count the four lead bytes too, or the reader would lose the last four
    // bytes of the private text.
    len(private_text.size() + 4);
    std::uint16_t r = 55665;
    // The lead bytes are thrown away after decryption, so their values do not reach the parsed
    // text, but they do move the key on.
    const std::string plain = "abcd" + private_text;
    for (unsigned char c : plain) {
        // The high byte of the key masks the plain byte: for the first, 55665 >> 8 is 0xD9 and 'a'
        // is 0x61, which gives 0xB8.
        const auto cipher = static_cast<std::uint8_t>(c ^ (r >> 8));
        out.push_back(cipher);
        // The next key comes from the cipher byte, not the plain one, so that a reader can follow
        // the same keys. The cast keeps the low 16 bits.
        r = static_cast<std::uint16_t>((cipher + r) * 52845U + 22719U);
    }
    out.insert(out.end(), {0x80, 0x03});
    return out;
}

// The clear text shared by the segmented fonts below. Its numbers come back in their checks: 900
// as an advance, and 800 and -20 in the line gap.
const std::string CLEAR = "%!PS-AdobeFont-1.0: Zv\n/FontName /Zv def\n/FontBBox {-10 -20 900 800} def\n/Encoding StandardEncoding def\n";

// The charmap by glyph name: a code names the first glyph that maps to it, and a code no
// name maps to gives glyph 0.
TEST(Type1Programs, CharIndexTakesTheFirstGlyphOfACode) {
    // Every program is the single byte 0x0e, endchar, as only the names matter here. The space
    // after the escape also ends it, so that the letters that follow are not read as part of it.
    const auto face = Font::memory_face(pfb(CLEAR, "/lenIV -1 def\n/CharStrings 6 dict dup begin\n"
                                                   "/B.alt 1 RD \x0e ND\n/uni0041 1 RD \x0e ND\n/A 1 RD \x0e ND\n"
                                                   "/.notdef 1 RD \x0e ND\n/B 1 RD \x0e ND\n/u1F600 1 RD \x0e ND\nend"),
                                        0, 12.0F)
                          .value();
    // .notdef trades places with B.alt.
    constexpr std::pair<std::uint32_t, std::uint32_t> CASES[] = {{'A', 1}, {'B', 3}, {0x1F600, 5}, {'C', 0}, {0, 0}};
    // Once .notdef has moved to index 0, uni0041 is 1, A is 2, B.alt is 3, B is 4 and u1F600 is 5.
    // 'A' thus gives 1 and 'B' gives 3, as a suffix after the dot does not count for the code.
    for (const auto& [code, glyph] : CASES) EXPECT_EQ(ffi::handles::FT_Get_Char_Index(face, code), glyph) << code;
}

TEST(Type1Programs, PrivateValuesAndCharStrings) {
    // lenIV -1 leaves the programs as they are.
    const auto face = Font::memory_face(pfb(CLEAR, "/lenIV -1 def /BlueScale 0.0x def\n/CharStrings 1 dict dup begin\n/A 3 RD \x8b\x8b\x0e ND\nend"),
                                        0, 12.0F)
                          .value();
    const auto& p = *face.type1_programs;
    EXPECT_EQ(p.private_values.len_iv, -1);
    // "0.0x" is not a number, so the default 0.039625 stays: 39.625 * 65536 = 2596864.
    EXPECT_EQ(p.private_values.blue_scale, 2596864);
    // Kind 2 is StandardEncoding; kind 1 is an array in the font and kind 3 ISOLatin1Encoding, as
    // the checks further down show.
    EXPECT_EQ(p.encoding->kind, 2);
    ASSERT_EQ(p.glyphs->size(), 1U);
    EXPECT_EQ((*p.glyphs)[0].program, (Bytes{0x8b, 0x8b, 0x0e}));
    EXPECT_EQ(face.family_name, "Zv");
    EXPECT_EQ(face.style_name, "Regular");
    // The program has no hsbw and so sets no width; 900 is the right edge of FontBBox.
    EXPECT_EQ(face.font_data->hmtx.advance(0), 900);
    EXPECT_EQ(face.font_data->head.units_per_em, 1000);
    // 1200 is 1.2 times the 1000 units per em, and 820 is the height of FontBBox, from -20 to 800.
    EXPECT_EQ(face.font_data->hhea.line_gap, 1200 - 820);
    // The length announces nine bytes, but after "RD " only eight are left in the private text.
    EXPECT_EQ(Font::memory_face(pfb(CLEAR, "/CharStrings 1 dict dup begin\n/A 9 RD \x8b ND\nend"), 0, 12.0F).error(),
              FontError::invalid_truetype_font("Type 1 CharString data is truncated"));
    EXPECT_EQ(Font::memory_face(pfb(CLEAR, "/Private 1 dict"), 0, 12.0F).error(),
              FontError::invalid_truetype_font("Type 1 CharStrings dictionary is missing"));
    EXPECT_EQ(Font::memory_face(pfb(CLEAR, "/CharStrings 1 dict dup begin\n/A x RD"), 0, 12.0F).error(),
              FontError::invalid_truetype_font("Type 1 CharStrings length is invalid"));

    const auto encoding = [](const std::string& text) { return font::parse_type1_encoding(text); };
    const font::Type1EncodingInfo custom = encoding("/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\ndup 65 /A put\nreadonly def").value().value();
    EXPECT_EQ(custom.kind, 1);
    EXPECT_EQ(custom.names[65], "A");
    EXPECT_EQ(custom.names[66], ".notdef");
    // 300 lies outside the 256 codes. It is reported as an error and not dropped, unlike an
    // encoding that is absent, which gives an empty value.
    EXPECT_EQ(encoding("/Encoding 256 array dup 300 /A put").error(),
              FontError::invalid_argument("Type 1 encoding index is invalid"));
    // The key has to match as a whole name, not as the start of a longer one.
    EXPECT_FALSE(encoding("/Encodingx StandardEncoding").value().has_value());
    EXPECT_EQ(encoding("/Encoding ISOLatin1Encoding").value()->kind, 3);

    const auto v = font::parse_type1_private_values("/BlueValues [-15 0 721 736.5] def /OtherBlues [1 2.5 x] /ForceBold true");
    // 736.5 is a number but not an integer: it alone is left out, and -15, 0 and 721 remain.
    EXPECT_EQ(v.num_blue_values, 3);
    EXPECT_EQ(v.blue_values[2], 721);
    EXPECT_EQ(v.blue_values[3], 0);
    EXPECT_EQ(v.num_other_blues, 0);  // not numbers: the whole array is ignored
    EXPECT_TRUE(v.force_bold);
    EXPECT_EQ(font::parse_type1_private_values("/BlueScale 0.05 def").blue_scale, 3276800);
}

// Four key steps at a time give the byte-by-byte decryption, for every length around the
// four-byte steps, both keys and skips shorter and longer than the text.
TEST(Type1Programs, DecryptionTakesFourStepsAtOnce) {
    // 41 bytes make ten whole steps of four and one byte over, so lengths 0 to 41 meet each
    // possible remainder many times.
    Bytes cipher(41);
    std::uint32_t seed = 7;
    // A fixed seed gives the same bytes on every run. The high byte is taken because the low bits
    // of such a generator repeat after short periods.
    for (auto& b : cipher) b = static_cast<std::uint8_t>((seed = seed * 1103515245U + 12345U) >> 24);
    for (const std::uint16_t key : {std::uint16_t{55665}, std::uint16_t{4330}, std::uint16_t{0xFFFF}})
        for (std::size_t n = 0; n <= cipher.size(); ++n)
            for (const std::size_t skip : {0, 1, 4, 5, 50}) {
                Bytes want;
                std::uint16_t r = key;
                // The plain form to compare with. The key moves on over skipped bytes as well;
                // only their output is held back. With skip 50 the result is empty for every
                // length here.
                for (std::size_t i = 0; i < n; ++i) {
                    if (i >= skip) want.push_back(static_cast<std::uint8_t>(cipher[i] ^ (r >> 8)));
                    r = static_cast<std::uint16_t>((cipher[i] + r) * 52845U + 22719U);
                }
                EXPECT_EQ(font::type1_decrypt(std::span(cipher).first(n), key, skip), want) << key << " " << n << " " << skip;
            }
}

// The private values read from the part of the private text they need equal those of the
// whole text: every URW font, and parts whose values do not end inside the first keys' text.
TEST(Type1Programs, PrivateValuesNeedOnlyTheirText) {
    // The short way on the raw bytes must equal the full way, which decodes the whole text before
    // parsing it.
    const auto same = [](const Bytes& raw) {
        EXPECT_EQ(font::type1_private_values(raw), font::parse_type1_private_values(utf8::decode_lossy(raw)));
    };
    int fonts = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/fonts/X11/Type1")) {
        if (entry.path().extension() != ".pfb") continue;
        const auto raw = font::type1_eexec_private_bytes(read_file(entry.path().string()));
        ASSERT_TRUE(raw) << entry.path();
        same(*raw);
        ++fonts;
    }
    if (fonts == 0) GTEST_SKIP() << "fonts-urw-base35 is not installed";
    Bytes binary(3000);
    std::uint32_t seed = 3;
    // The set top bit keeps all 3000 bytes out of ASCII, so they cannot form a key, a digit or a
    // bracket by chance. The shift binds tighter than the or, so the bit is set after the shift.
    for (auto& b : binary) b = static_cast<std::uint8_t>(0x80 | (seed = seed * 1103515245U + 12345U) >> 24);
    // Puts the binary block between two pieces of text, as charstring data lies in a real private
    // part.
    const auto part = [&](const std::string& before, const std::string& after) {
        Bytes raw(before.begin(), before.end());
        raw.insert(raw.end(), binary.begin(), binary.end());
        raw.insert(raw.end(), after.begin(), after.end());
        return raw;
    };
    // Two hundred numbers make the array some 400 bytes long. One case closes it only after the
    // binary block, the other before it.
    std::string long_array = "/StemSnapH [";
    for (int i = 0; i < 200; ++i) long_array += " 7";
    // Each pair is the text before and after the binary block. The cases place a key, its value or
    // the end of an array on the far side, where reading too little would change the result. The
    // bytes C2 A0 are a no-break space in UTF-8, a character of two bytes between a key and its
    // value.
    for (const auto& [before, after] : std::initializer_list<std::pair<std::string, std::string>>{
             {"/lenIV 4 def /BlueValues [1 2] def ", " /lenIV 9 /BlueScale 0.04 def"},  // later occurrences
             {"/BlueFuzz 2 def", ""},                                               // nothing after the key
             {"/lenIV", " 7 def"},                                                  // its value past binary
             {"/OtherBlues [1 ", "2] def /password 3 def"},                         // an array across binary
             {long_array, "] def"},
             {long_array + "]", "/ForceBold true"},
             {"/StdHW \xC2\xA0[5]", "/UniqueID 9"},
             {"", "/ExpansionFactor 0.1"}})
        same(part(before, after));
    same({});
}

TEST(Type1Programs, MultipleMaster) {
    // Builds the four keys for two axes with a free number of masters and weights, so that the
    // counts can be made to disagree. Each master has two coordinates, one for each axis.
    const auto mm = [](int masters, int weights) {
        std::string t = "/BlendAxisTypes [/Weight /Width] def\n/BlendDesignPositions [";
        for (int i = 0; i < masters; ++i) t += "[0 1]";
        t += "] def\n/BlendDesignMap [[[100 0][900 1]] [[50 0][200 1.0]]] def\n/WeightVector [";
        for (int i = 0; i < weights; ++i) t += "0.25 ";
        return font::parse_type1_multiple_master(t + "] def\n");
    };
    EXPECT_EQ(mm(3, 3).value(), nullptr);  // three masters for two axes: an ordinary Type 1 font
    // Five design positions against four weights is an error, whereas the equal counts of three
    // above only mean that the font is not taken as multiple master.
    EXPECT_EQ(mm(5, 4).error(), FontError(INVALID_FORMAT, "Type 1 MM dictionary array lengths disagree"));
    const auto four = mm(4, 4).value();
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(four->axes.size(), 2U);
    EXPECT_EQ(four->axes[1].name, "Width");
    // Minimum and maximum come from the design side of the axis map, [50 0] and [200 1.0], while
    // the other side is the normalized value.
    EXPECT_EQ(four->axes[1].minimum, 50);
    EXPECT_EQ(four->axes[1].maximum, 200);
    // Normalized values are 16.16 fixed point, so 1.0 is 65536; likewise each weight of 0.25 is
    // 16384.
    EXPECT_EQ(four->axes[1].design_map[1].second, 65536);
    EXPECT_EQ(four->weights, (std::vector<std::int32_t>(4, 16384)));
    // The other three values are malformed too, yet the axis array is the one reported.
    EXPECT_EQ(font::parse_type1_multiple_master("/BlendDesignPositions x /BlendDesignMap x /WeightVector x /BlendAxisTypes /Weight").error(),
              FontError(INVALID_FORMAT, "Type 1 MM axis array is malformed"));
    // Reading stops at the first character that cannot belong to the number, here the x.
    EXPECT_EQ(font::type1_mm_fixed_as_real("-1.5e2x"), -150.0);
    // An exponent without digits voids the whole number: the result is 0, not 1.
    EXPECT_EQ(font::type1_mm_fixed_as_real("1e"), 0.0);
}

// The header sets one byte for the dictionary number and two for the offset, so an entry of the
// map takes three bytes and the three CIDs take nine. The map itself is appended by the test.
const std::string CID = "%!PS-Adobe-3.0 Resource-CIDFont\n/CIDFontName /Zv-CID def\n/FontName /Zv-CID def\n"
                        "/FontBBox [0 -100 1000 900] def\n/Registry (Adobe) def\n/Ordering (Identity) def\n"
                        "/Supplement 2 def\n/CIDCount 3 def\n/FDBytes 1 def\n/GDBytes 2 def\n%%BeginData: 10 Binary\nStartData ";

TEST(CidType1Face, HeaderChecks) {
    const std::string ok = CID + "<001122 334455 667788>";
    const auto face = Font::memory_face(Bytes(ok.begin(), ok.end()), 0, 12.0F);
    ASSERT_TRUE(face.has_value()) << face.error().display();
    EXPECT_EQ(Font::font_format(*face), "CID Type 1");
    EXPECT_EQ(face->cid_identification, (font::CidIdentification{"Adobe", "Identity", 2, 3}));
    EXPECT_EQ(face->font_data->maxp.num_glyphs, 3);
    // The face opens and counts three glyphs, but it holds no Type 1 program for them, so even
    // glyph 0 is out of range.
    EXPECT_EQ(face->type1_glyph_program(0).error(), FontError::invalid_argument("Type 1 glyph index out of range"));
    // Changes the first occurrence of one piece of the good header and returns the error. The
    // piece has to be present, as replace throws when find has found nothing.
    const auto fails = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return Font::memory_face(Bytes(text.begin(), text.end()), 0, 12.0F).error();
    };
    EXPECT_EQ(fails(ok, "/Registry", "/Reg"), FontError::invalid_truetype_font("CID Type 1 Registry is missing"));
    EXPECT_EQ(fails(ok, "/CIDCount 3", "/CIDCount 0"), FontError::invalid_truetype_font("CID Type 1 CIDCount is invalid"));
    EXPECT_EQ(fails(ok, "/FDBytes 1", "/FDBytes 5"), FontError::invalid_truetype_font("CID Type 1 FDBytes is invalid"));
    EXPECT_EQ(fails(ok, "/GDBytes 2", "/GDBytes 0"), FontError::invalid_truetype_font("CID Type 1 GDBytes is invalid"));
    EXPECT_EQ(fails(ok, "StartData", "Start"), FontError::invalid_truetype_font("CID Type 1 StartData is missing"));
    // Dropping two digits leaves eight of the nine bytes.
    EXPECT_EQ(fails(ok, "667788>", "6677>"), FontError::invalid_truetype_font("CID Type 1 CIDMap is truncated"));
    EXPECT_EQ(fails(ok, "/FontBBox", "/Box"), FontError::invalid_truetype_font("Type 1 missing FontBBox"));
    EXPECT_EQ(Font::memory_face(Bytes(ok.begin(), ok.end()), 1, 12.0F).error(),
              FontError::invalid_truetype_font("face index 1 out of range for 1 face(s)"));
}

TEST(Type42Face, SfntsStringsAndDejaVu) {
    const std::string t42 = "%!PS-TrueTypeFont\n/FontName /Zv def\n/FontType 42 def\n/FontBBox {0 0 1 1} def\n/sfnts [<0001> <00020>] def\n";
    // The strings are joined. <00020> has five digits, and the missing last one counts as 0, which
    // gives 0 2 0. That third byte is data and stays, though the string then has an odd number of
    // bytes.
    EXPECT_EQ(font::type42_sfnt_data(Bytes(t42.begin(), t42.end())), (Bytes{0, 1, 0, 2, 0}));
    // A string of whole bytes in odd number ends in the format's padding byte.
    std::string padded = t42;
    padded.replace(padded.find("<0001>"), 6, "<000102>");
    // The third byte of <000102> is dropped as padding, so the result equals the one above.
    EXPECT_EQ(font::type42_sfnt_data(Bytes(padded.begin(), padded.end())), (Bytes{0, 1, 0, 2, 0}));
    // Five bytes come out of the strings, but they are no usable sfnt, and the error names the
    // embedded font and not the wrapper.
    EXPECT_EQ(Font::memory_face(Bytes(t42.begin(), t42.end()), 0, 12.0F).error(),
              FontError(INVALID_FORMAT, "invalid Type42 embedded sfnt"));

    const Bytes ttf = read_file(DEJAVU_SANS);
    // The checks above need no outside files and have run by now; only the comparison with a real
    // font is left out.
    if (ttf.empty() || !std::filesystem::exists("/usr/bin/ttftotype42")) GTEST_SKIP() << "DejaVu Sans or ttftotype42 missing";
    const std::string path = testing::TempDir() + "dejavu.t42";
    // Stops here when the converter fails, as the file read next would be absent or incomplete.
    ASSERT_EQ(std::system(("ttftotype42 " + std::string(DEJAVU_SANS) + " " + path).c_str()), 0);
    const auto face = Font::memory_face(read_file(path), 0, 12.0F);
    ASSERT_TRUE(face.has_value()) << face.error().display();
    // The same font opened directly is the reference: wrapping it as Type 42 must change neither
    // its tables nor its outlines.
    const auto sfnt = Font::memory_face(ttf, 0, 12.0F).value();
    EXPECT_EQ(Font::font_format(*face), "Type 42");
    EXPECT_EQ(face->family_name, "DejaVu Sans");
    EXPECT_EQ(face->font_data->maxp.num_glyphs, sfnt.font_data->maxp.num_glyphs);
    EXPECT_EQ(face->font_data->cmap, sfnt.font_data->cmap);
    EXPECT_EQ(face->italic, sfnt.italic);
    // The stars compare the outlines themselves; comparing what value() returns could compare
    // pointers from two separate faces.
    for (const std::uint16_t glyph : {36, 1000, 6252})
        EXPECT_EQ(*face->font_data->load_glyph_outline(glyph).value(), *sfnt.font_data->load_glyph_outline(glyph).value());
    std::filesystem::remove(path);
}

}  // namespace type1_test
}  // namespace glyphmill::test
