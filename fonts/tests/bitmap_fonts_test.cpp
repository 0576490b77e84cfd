// PCF, BDF and Windows FNT faces on crafted files, and the xfonts-base PCF files against
// their BDF twins written by Debian's pcf2bdf.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "font.hpp"
#include "test_util.hpp"

namespace glyphmill::test {
namespace bitmap_fonts_test {

using font::BdfPropertyEntry;
using font::Font;

// Opens the bytes at size 12 and returns the Result unopened, so a test can either take the face
// or compare the error. The face index matters only to the range checks.
Result<Font> open(const Bytes& b, std::uint64_t index = 0) { return Font::memory_face(b, index, 12.0F); }
// Copies the text byte for byte with no NUL added, so a BDF text ends exactly where its string
// does.
Result<Font> open(const std::string& text, std::uint64_t index = 0) { return open(Bytes(text.begin(), text.end()), index); }

// The two PCF error helpers differ in kind as well as prefix. The failure tests compare whole
// errors, so a case must name the right one.
FontError pcf_format(const std::string& m) { return {FontErrorKind::UnknownFileFormat, "invalid PCF: " + m}; }
FontError pcf_stream(const std::string& m) { return FontError::invalid_truetype_font("PCF stream operation: " + m); }

// Appends little-endian integers.
struct Le {
    Bytes out;
    // The cast keeps only the low eight bits, which lets u16 and u32 pass shifted values without
    // masking: u16(0x0200) appends 00 then 02.
    Le& u8(std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Le& u16(std::uint32_t v) { return u8(v).u8(v >> 8); }
    Le& u32(std::uint32_t v) { return u16(v).u16(v >> 16); }
    // Appends no terminator. Callers that need a NUL add u8(0) themselves.
    Le& str(const std::string& s) {
        out.insert(out.end(), s.begin(), s.end());
        return *this;
    }
    Le& zeros(std::size_t n) {
        out.insert(out.end(), n, 0);
        return *this;
    }
};

// One table before layout. `type` goes into the directory as it is, while offset and size are
// worked out in pcf().
struct PcfTable {
    std::uint32_t type;
    Bytes bytes;  // starting with its format word
};

// Properties: (name, atom or integer) with the string table after them.
Bytes pcf_properties(const std::vector<std::pair<std::string, std::variant<std::string, std::int32_t>>>& props) {
    // Names and values go into one string block while the records are built beside it, because
    // each record stores offsets into that block.
    Le strings;
    Le records;
    for (const auto& [name, value] : props) {
        // The offset has to be taken before the name is appended. For the first property of
        // pcf_tables() the name is at 0, its value at 12 (11 letters and a NUL), and the next name
        // at 21.
        records.u32(static_cast<std::uint32_t>(strings.out.size()));
        strings.str(name).u8(0);
        if (const auto* atom = std::get_if<std::string>(&value)) {
            records.u8(1).u32(static_cast<std::uint32_t>(strings.out.size()));
            strings.str(*atom).u8(0);
        } else {
            // The cast keeps the two's complement bits, so a negative integer property is written
            // unchanged.
            records.u8(0).u32(static_cast<std::uint32_t>(std::get<std::int32_t>(value)));
        }
    }
    Le t;
    t.u32(0).u32(static_cast<std::uint32_t>(props.size()));
    t.out.insert(t.out.end(), records.out.begin(), records.out.end());
    // Records are 9 bytes each, so the padding to a multiple of 4 depends on the count alone: 3
    // records take 27 bytes and get 1, 4 take 36 and get none. The outer % 4 turns a padding of 4
    // into 0.
    t.zeros((4 - props.size() % 4) % 4).u32(static_cast<std::uint32_t>(strings.out.size()));
    t.out.insert(t.out.end(), strings.out.begin(), strings.out.end());
    return t.out;
}

// Makes 48 bytes with the ascent at byte 12 and the descent at 16. `format` changes only the first
// word and not the layout, so a test can vary the format alone.
Bytes pcf_accelerators(std::int32_t ascent, std::int32_t descent, std::uint32_t format = 0) {
    return Le().u32(format).zeros(8).u32(static_cast<std::uint32_t>(ascent)).u32(static_cast<std::uint32_t>(descent)).zeros(28).out;
}

// Compressed metrics: every glyph lsb 1, rsb 7, width 8, ascent 10, descent 3.
Bytes pcf_metrics(std::uint16_t count) {
    Le t;
    // Format 0x100 takes a 16-bit count and one byte per value. The uncompressed form used in the
    // Failures test has a 32-bit count and 12 bytes per glyph.
    t.u32(0x100).u16(count);
    // Each byte is stored with 0x80 added, so 0x81 is 1 and 0x8A is 10.
    for (int i = 0; i < count; ++i) t.u8(0x81).u8(0x87).u8(0x88).u8(0x8A).u8(0x83);
    return t.out;
}

// Holds just the format and the count, with no offsets or pixels. That is enough for opening a
// face, which compares this count with the metrics.
Bytes pcf_bitmaps(std::uint32_t count) { return Le().u32(0).u32(count).out; }

Bytes pcf_encodings(std::uint16_t first_col, std::uint16_t last_col, const std::vector<std::uint16_t>& cells) {
    Le t;
    // First and last row are both 0, so a character code is simply its column. The third zero is
    // the default character.
    t.u32(0).u16(first_col).u16(last_col).u16(0).u16(0).u16(0);
    // The cells are not checked against the column range, which lets a test write too few of them.
    for (auto c : cells) t.u16(c);
    return t.out;
}

// The valid set that the tests start from. They replace tables by position, and some rely on the
// encodings being last, so a change of order here must be carried through to them.
std::vector<PcfTable> pcf_tables() {
    return {{1, pcf_properties({{"FAMILY_NAME", std::string("Zv Fixed")},
                                {"CHARSET_REGISTRY", std::string("ISO10646")},
                                {"CHARSET_ENCODING", std::string("1")},
                                {"PIXEL_SIZE", 13}})},
            {2, pcf_accelerators(11, 2)},
            {4, pcf_metrics(3)},
            {8, pcf_bitmaps(3)},
            {32, pcf_encodings(0x41, 0x44, {0, 0xFFFF, 2, 3})}};
}

// The tables after a directory of `records` entries (extra entries are empty tables at the end).
Bytes pcf(const std::vector<PcfTable>& tables, std::uint32_t count = 0, std::size_t records = 0) {
    // `count` is what the header claims and `records` is how many entries are really written. Zero
    // for either means one per table, and there are never fewer entries than tables.
    records = std::max(records, tables.size());
    Le out;
    // A `count` of 0 cannot be written this way, so the case without tables builds its header by
    // hand.
    out.u8(1).u8('f').u8('c').u8('p').u32(count != 0 ? count : static_cast<std::uint32_t>(tables.size()));
    // Table data starts after the 8-byte header and 16 bytes per directory entry: five tables put
    // the first one at 88.
    std::uint32_t offset = 8 + 16 * static_cast<std::uint32_t>(records);
    // `end` has to be known before the directory is written, because the extra entries point
    // there.
    std::uint32_t end = offset;
    for (const auto& t : tables) end += static_cast<std::uint32_t>(t.bytes.size());
    for (const auto& t : tables) {
        // Repeats the low 16 bits of the table's own format word, so the directory and the table
        // agree. A table shorter than 4 bytes gets 0.
        const std::uint32_t format = t.bytes.size() >= 4 ? t.bytes[0] | (t.bytes[1] << 8) : 0;
        out.u32(t.type).u32(format).u32(static_cast<std::uint32_t>(t.bytes.size())).u32(offset);
        offset += static_cast<std::uint32_t>(t.bytes.size());
    }
    // An extra entry has size 0 and sits at the end of the file, so it neither overlaps a table
    // nor reaches outside.
    for (std::size_t i = tables.size(); i < records; ++i) out.u32(0x100).u32(0).u32(0).u32(end);
    for (const auto& t : tables) out.out.insert(out.out.end(), t.bytes.begin(), t.bytes.end());
    return out.out;
}

// Lists the first code and first glyph of each group in the first format-12 subtable. Group ends
// are left out, so a group covering several codes would show only its start. at(0) throws if there
// is no such subtable.
std::vector<std::pair<std::uint32_t, std::uint32_t>> cmap_entries(const Font& f) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    const auto& sub = f.font_data->cmap.format12.at(0);
    for (std::size_t i = 0; i < sub.start_codes.size(); ++i) out.emplace_back(sub.start_codes[i], sub.start_glyphs[i]);
    return out;
}

TEST(PcfFace, Opens) {
    // Columns 0x41 to 0x44 hold the cells 0, 0xFFFF, 2 and 3, and the three metrics give glyphs 1
    // to 3 after glyph 0.
    const auto f = open(pcf(pcf_tables())).value();
    EXPECT_EQ(Font::font_format(f), "PCF");
    EXPECT_EQ(f.family_name, "Zv Fixed");
    EXPECT_EQ(f.style_name, "Regular");
    // Glyph index 0 is glyph 1; 0xFFFF is an empty cell and 3 is past the three glyphs.
    EXPECT_EQ(cmap_entries(f), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x41, 1}, {0x43, 3}}));
    // Platform 3, encoding 1 comes from the ISO10646 and "1" charset properties. The face without
    // properties further down gets platform 0.
    EXPECT_EQ(f.font_data->cmap.encodings.at(0).platform_id, 3);
    EXPECT_EQ(f.font_data->cmap.encodings.at(0).encoding_id, 1);
    EXPECT_EQ(f.font_data->maxp.num_glyphs, 4);
    // Cell: width max(rsb - lsb, width) = 8, height max(11 + 2, 10 + 3) = 13, y offset -2.
    EXPECT_EQ(f.font_data->head.units_per_em, 13);
    // The box starts at the bearing of 1 and is one cell wide, so x runs from 1 to 9. Upwards it
    // runs from -2 to -2 + 13 = 11.
    EXPECT_EQ(f.font_data->head.x_min, 1);
    EXPECT_EQ(f.font_data->head.y_min, -2);
    EXPECT_EQ(f.font_data->head.x_max, 9);
    EXPECT_EQ(f.font_data->head.y_max, 11);
    // One long metric serves all glyphs, as the cell has a fixed width.
    EXPECT_EQ(f.font_data->hmtx.long_count(), 1u);
    EXPECT_EQ(f.font_data->hmtx.advance(0).value(), 8);
    EXPECT_EQ(f.font_data->hmtx.bearing(0).value(), 1);
    // Opened from a shared buffer, the face views it: no copy of the file.
    const auto file = std::make_shared<const Bytes>(pcf(pcf_tables()));
    EXPECT_EQ(Font::memory_face(FileBytes::viewing(BufferView(file)), 0, 12.0F).value().font_data->file->complete()->data(),
              file->data());
    // The active size is the 8 x 13 cell and does not follow the 12 that was asked for.
    EXPECT_EQ(f.active_size.x_ppem, 8);
    EXPECT_EQ(f.active_size.y_ppem, 13);
    ASSERT_EQ(f.bdf_properties.size(), 4U);
    // Properties keep their file order, so index 3 is PIXEL_SIZE, the one integer among them.
    EXPECT_EQ(f.bdf_properties[3].type, BdfPropertyEntry::Type::Integer);
    EXPECT_EQ(f.bdf_properties[3].integer, 13);
    // Directory records in any order; a table count of 12 reads 9 records from a long file.
    auto reversed = pcf_tables();
    // Reverses the data as well as the directory, since pcf() lays both out in vector order.
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(cmap_entries(open(pcf(reversed)).value()), cmap_entries(f));
    EXPECT_TRUE(open(pcf(pcf_tables(), 12, 9)).has_value());
    // A properties table of format 0x100 has no properties: the defaults follow.
    auto no_props = pcf_tables();
    no_props[0].bytes = Le().u32(0x100).out;
    const auto plain = open(pcf(no_props)).value();
    EXPECT_EQ(plain.family_name, "PCF");
    EXPECT_EQ(plain.font_data->cmap.encodings.at(0).platform_id, 0);
    EXPECT_TRUE(plain.bdf_properties.empty());
}

TEST(PcfFace, Failures) {
    struct Case {
        const char* name;
        Bytes bytes;
        FontError error;
        std::uint64_t index = 0;
    };
    // Swaps one table of the valid set and lays the file out again, so offsets and sizes stay
    // right and only the content of that table is at fault.
    const auto with = [](std::size_t i, Bytes b) {
        auto t = pcf_tables();
        t[i].bytes = std::move(b);
        return pcf(t);
    };
    auto overlap = pcf(pcf_tables());
    // Byte 36 is the low byte of the offset in the second entry: 8 for the header, 16 for the
    // first entry, 12 to the offset field. The properties take 125 bytes from 88, so 213 becomes
    // 212.
    overlap[8 + 16 + 12] -= 1;  // the accelerators start one byte inside the properties
    auto bad_string = pcf_tables();
    // PIXEL_SIZE has an integer value, so the last text in the string block is its name. The error
    // therefore speaks of a name string and not of a value.
    bad_string[0].bytes[bad_string[0].bytes.size() - 1] = 'x';  // the last text loses its NUL
    auto props_first = bad_string;
    // The same damage is reported as a stream error when another table follows and as a format
    // error when the properties end the file.
    std::rotate(props_first.begin(), props_first.begin() + 1, props_first.end());  // properties last in the file
    auto zero_count = Le().u8(1).u8('f').u8('c').u8('p').u32(0).out;
    // In the cases of 12 tables, 104 bytes end after six whole entries and 100 bytes cut into the
    // sixth. The last case has both a bad table and a bad index, and shows that the table error is
    // the one reported.
    const std::vector<Case> cases = {
        {"5 bytes", Bytes{1, 'f', 'c', 'p', 0}, pcf_stream("table count")},
        {"no tables", zero_count, FontError(FontErrorKind::PcfNoTables)},
        {"12 tables in 104 bytes", Le().u8(1).u8('f').u8('c').u8('p').u32(12).zeros(96).out, pcf_stream("table outside stream")},
        {"12 tables in 100 bytes", Le().u8(1).u8('f').u8('c').u8('p').u32(12).zeros(92).out, pcf_stream("truncated table directory")},
        {"overlap", overlap, pcf_stream("overlapping tables")},
        {"properties not last", pcf(bad_string), pcf_stream("property name string")},
        {"properties last", pcf(props_first), pcf_format("property name string")},
        {"compressed accelerators", with(1, pcf_accelerators(11, 2, 0x200)), pcf_format("unsupported accelerators format")},
        {"short accelerators", with(1, Le().u32(0).zeros(40).out), pcf_format("truncated accelerators")},
        {"no metrics", with(2, Le().u32(0).out), pcf_format("metric count")},
        {"counts differ", with(3, pcf_bitmaps(4)), pcf_format("bitmap and metric counts differ")},
        {"encoding bounds", with(4, pcf_encodings(5, 4, {})), pcf_format("encoding bounds")},
        {"short encodings", with(4, pcf_encodings(0x41, 0x44, {0})), pcf_format("truncated encodings")},
        {"face index 1", pcf(pcf_tables()), FontError::invalid_truetype_font("face index 1 out of range for 1 face(s)"), 1},
        {"broken with face index 1", with(3, pcf_bitmaps(4)), pcf_format("bitmap and metric counts differ"), 1},
    };
    for (const auto& c : cases) {
        const auto r = open(c.bytes, c.index);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().display();
    }
    // Accelerators with ink bounds are read like plain ones; a last table declared longer
    // than the file keeps the bytes there are (the X11 fonts are written that way).
    EXPECT_TRUE(open(with(1, pcf_accelerators(11, 2, 0x100))).has_value());
    auto long_last = pcf(pcf_tables());
    // Byte 80 is the low byte of the size in the fifth entry. The encodings go from 22 declared
    // bytes to 30, eight more than the file holds.
    long_last[8 + 16 * 4 + 8] += 8;
    EXPECT_EQ(cmap_entries(open(long_last).value()), cmap_entries(open(pcf(pcf_tables())).value()));
    // Removes the last 16-bit cell, leaving three cells for four columns.
    long_last.resize(long_last.size() - 2);  // now the encodings really are cut
    EXPECT_EQ(open(long_last).error(), pcf_format("truncated encodings"));
    // Both counts are limited to 0xFFFE before they are compared.
    auto many = pcf_tables();
    // 70000 is limited to 65534 and so matches the bitmap count. With glyph 0 added the face has
    // 65535 glyphs.
    many[2].bytes = Le().u32(0).u32(70000).zeros(70000 * 12).out;
    many[3].bytes = pcf_bitmaps(65534);
    EXPECT_EQ(open(pcf(many)).value().font_data->maxp.num_glyphs, 0xFFFF);
}

// Runs a shell command and returns its standard output.
std::string command_output(const std::string& cmd) {
    // The exit status is ignored. A command that cannot start, fails or prints nothing gives an
    // empty string, which the caller uses to detect a missing tool.
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(PcfFace, XfontsBaseMatchTheirBdfTwins) {
    const std::string dir = "/usr/share/fonts/X11/misc/";
    const char* files[] = {"6x13-ISO8859-1.pcf.gz", "9x15.pcf.gz", "10x20-ISO8859-2.pcf.gz", "cursor.pcf.gz"};
    // Looks for the first font only; the other three are expected to be installed along with it.
    if (!std::filesystem::exists(dir + files[0]) || command_output("command -v pcf2bdf").empty())
        GTEST_SKIP() << "xfonts-base or pcf2bdf is not installed";
    for (const char* file : files) {
        const std::string pcf_text = command_output("gzip -dc " + dir + file);
        // The same compressed file goes through the converter, so any difference between the two
        // faces comes from the readers or the conversion and not from the font.
        const std::string bdf_text = command_output("gzip -dc " + dir + file + " | pcf2bdf");
        const auto pcf_face = open(Bytes(pcf_text.begin(), pcf_text.end())).value();
        const auto bdf_face = open(bdf_text);
        ASSERT_TRUE(bdf_face.has_value()) << file << ": " << bdf_face.error().display();
        EXPECT_EQ(Font::font_format(*bdf_face), "BDF");
        EXPECT_EQ(cmap_entries(pcf_face), cmap_entries(*bdf_face)) << file;
        EXPECT_EQ(pcf_face.font_data->maxp.num_glyphs, bdf_face->font_data->maxp.num_glyphs) << file;
        EXPECT_EQ(pcf_face.font_data->cmap.encodings, bdf_face->font_data->cmap.encodings) << file;
        // Without this the comparison of the maps could pass with both of them empty.
        EXPECT_FALSE(cmap_entries(pcf_face).empty());
        // Every atom of the PCF is a property of the twin with the same text (FONT is the
        // twin's FONT line, its family name).
        for (const auto& p : pcf_face.bdf_properties) {
            // BDF doubles quotes inside a value, and only the outer ones are taken off.
            if (p.type != BdfPropertyEntry::Type::Atom || p.atom.find('"') != std::string::npos) continue;
            if (p.name == "FONT") {
                EXPECT_EQ(bdf_face->family_name, p.atom);
                continue;
            }
            const auto it = std::find_if(bdf_face->bdf_properties.begin(), bdf_face->bdf_properties.end(),
                                         [&](const auto& q) { return q.name == p.name; });
            // Has to stop the test, because the next line dereferences the iterator.
            ASSERT_NE(it, bdf_face->bdf_properties.end()) << file << " " << p.name;
            EXPECT_EQ(it->atom, p.atom) << file << " " << p.name;
        }
    }
}

// `header` lands between the bounding box and CHARS, and an empty `tail` leaves out ENDFONT. CHARS
// 2 is fixed whatever `glyphs` holds; the Opens test passes six glyphs and still expects a face.
std::string bdf(const std::string& header, const std::string& glyphs, const std::string& tail = "ENDFONT\n") {
    return "STARTFONT 2.1\nFONT -Zv-Test-Medium-R-Normal--13-120-75-75-C-80-ISO10646-1\nSIZE 12 75 75\n"
           "FONTBOUNDINGBOX 8 13 0 -2\n" + header + "CHARS 2\n" + glyphs + tail;
}

// A has two bitmap rows, B an empty box and no rows, so the set also covers a glyph with nothing
// to draw.
const std::string GLYPHS =
    "STARTCHAR A\nENCODING 65\nSWIDTH 500 0\nDWIDTH 8 0\nBBX 8 2 0 0\nBITMAP\nFF\n81\nENDCHAR\n"
    "STARTCHAR B\nENCODING 66\nBBX 0 0 0 0\nBITMAP\nENDCHAR\n";

TEST(BdfFace, Opens) {
    const std::string props =
        "STARTPROPERTIES 6\nWEIGHT_NAME \"Bold\"\nPIXEL_SIZE 13\nRESOLUTION_X -75\nPOINT_SIZE 4294967297\n"
        "CHARSET_REGISTRY \"ISO10646\"\nCHARSET_ENCODING \"1\"\nENDPROPERTIES\n";
    const auto f = open(bdf(props, GLYPHS)).value();
    // The family name is the whole FONT line, not the family field inside it.
    EXPECT_EQ(f.family_name, "-Zv-Test-Medium-R-Normal--13-120-75-75-C-80-ISO10646-1");
    EXPECT_EQ(cmap_entries(f), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{65, 1}, {66, 2}}));
    EXPECT_EQ(f.font_data->cmap.encodings.at(0).platform_id, 3);
    // Two glyphs and glyph 0. The em size of 13 and the y minimum of -2 come from FONTBOUNDINGBOX.
    EXPECT_EQ(f.font_data->maxp.num_glyphs, 3);
    EXPECT_EQ(f.font_data->head.units_per_em, 13);
    EXPECT_EQ(f.font_data->head.y_min, -2);
    ASSERT_EQ(f.bdf_properties.size(), 6U);
    EXPECT_EQ(f.bdf_properties[0].atom, "Bold");
    EXPECT_EQ(f.bdf_properties[1].integer, 13);
    // RESOLUTION_X is read as an unsigned value, and the negative -75 becomes 0.
    EXPECT_EQ(f.bdf_properties[2].type, BdfPropertyEntry::Type::Cardinal);
    EXPECT_EQ(f.bdf_properties[2].cardinal, 0U);
    // 4294967297 is 2^32 + 1, and its low 32 bits leave 1.
    EXPECT_EQ(f.bdf_properties[3].integer, 1);

    // Without ENDFONT it still opens; ISO8859-2 is no Unicode map.
    const auto latin2 = open(bdf("STARTPROPERTIES 2\nCHARSET_REGISTRY ISO8859\nCHARSET_ENCODING 2\nENDPROPERTIES\n", GLYPHS, ""));
    EXPECT_EQ(latin2.value().font_data->cmap.encodings.at(0).platform_id, 0);
    // Unusable or repeated encodings, and a glyph without a name that gets no id.
    const auto codes = open(bdf("",
                                "STARTCHAR a\nENCODING -1 123\nENDCHAR\nSTARTCHAR b\nENCODING 4294967296\nENDCHAR\n"
                                "STARTCHAR c\nENCODING +65\nENDCHAR\nSTARTCHAR d\nENCODING 65\nENDCHAR\n"
                                "STARTCHAR\nENCODING 70\nENDCHAR\nSTARTCHAR f\nENCODING 71\nENDCHAR\n"))
                           .value();
    // Named glyphs take ids in order even when their encoding is unusable: a is 1, b 2, c 3, d 4.
    // For code 65 the first glyph, c, is kept. The nameless one uses no id, so f is 5.
    EXPECT_EQ(cmap_entries(codes), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{65, 3}, {71, 5}}));
    // A box that does not parse leaves a 1 x 1 cell.
    std::string broken = bdf("", GLYPHS);
    // 25 is the length of the replaced text. Only the last number is spoiled, yet the valid 8 and
    // 13 are dropped with it.
    broken.replace(broken.find("FONTBOUNDINGBOX 8 13 0 -2"), 25, "FONTBOUNDINGBOX 8 13 0 x");
    const auto unit = open(broken).value();
    EXPECT_EQ(unit.font_data->head.units_per_em, 1);
    EXPECT_EQ(unit.font_data->hhea.advance_width_max, 1);
    EXPECT_EQ(open(bdf("", GLYPHS), 1).error(), FontError::invalid_truetype_font("face index 1 out of range for 1 face(s)"));
}

TEST(BdfFace, StructureFailures) {
    const auto kind = [](FontErrorKind k) { return FontError(k); };
    const FontError zero_row(FontErrorKind::InvalidFileFormat, "BDF bitmap row follows a zero-sized bitmap");
    struct Case {
        const char* name;
        std::string text;
        // Empty means that the text must open.
        std::optional<FontError> error;
    };
    // A 16-pixel row takes 2 bytes, so 32767 rows need 65534 bytes and are accepted, while 40000
    // rows need 80000 and are refused. The refusal comes with the BBX line, before any bitmap
    // data.
    const std::vector<Case> cases = {
        {"comment first", "COMMENT x\n" + bdf("", GLYPHS), kind(FontErrorKind::BdfMissingStartFont)},
        {"zero bitmap with a row", bdf("", "STARTCHAR B\nENCODING 66\nBBX 0 0 0 0\nBITMAP\n00\nENDCHAR\n"), zero_row},
        {"tall bitmap", bdf("", "STARTCHAR B\nENCODING 66\nBBX 16 40000 0 0\n"), kind(FontErrorKind::BdfBitmapTooLarge)},
        {"tall but small enough", bdf("", "STARTCHAR B\nENCODING 66\nBBX 16 32767 0 0\nENDCHAR\n"), std::nullopt},
        {"CHARS before FONT", "STARTFONT 2.1\nSIZE 1 2 3\nCHARS 1\nENDFONT\n", kind(FontErrorKind::BdfMissingFont)},
        {"CHARS before SIZE", "STARTFONT 2.1\nFONT x\nCHARS 1\nENDFONT\n", kind(FontErrorKind::BdfMissingSize)},
        {"CHARS before the box", "STARTFONT 2.1\nFONT x\nSIZE 1 2 3\nCHARS 1\n", kind(FontErrorKind::BdfMissingFontBoundingBox)},
        {"glyph before CHARS", "STARTFONT 2.1\nSTARTCHAR a\n",
         FontError(FontErrorKind::InvalidFileFormat, "BDF STARTCHAR appeared before CHARS")},
        {"glyph in a glyph", bdf("", "STARTCHAR a\nSTARTCHAR b\n"), kind(FontErrorKind::BdfMissingStartChar)},
        {"ENCODING outside", bdf("", "ENCODING 5\n"), kind(FontErrorKind::BdfMissingStartChar)},
        {"BBX first", bdf("", "STARTCHAR a\nBBX 1 1 0 0\n"), kind(FontErrorKind::BdfMissingEncoding)},
        {"BITMAP first", bdf("", "STARTCHAR a\nENCODING 5\nBITMAP\n"), kind(FontErrorKind::BdfMissingBbx)},
        {"ENDFONT in a glyph", bdf("", "STARTCHAR a\n"), kind(FontErrorKind::BdfGlyphsCorrupted)},
        {"no CHARS", "STARTFONT 2.1\nENDFONT\n", kind(FontErrorKind::BdfHeaderCorrupted)},
        {"broken with face index 1", "STARTFONT 2.1\n", kind(FontErrorKind::BdfHeaderCorrupted)},
    };
    for (const auto& c : cases) {
        // The case name selects the face index: names starting with "broken" open with index 1,
        // and the structure error must still win over the index error. Renaming such a case
        // changes what it tests.
        const auto r = open(c.text, c.error && std::string(c.name).starts_with("broken") ? 1 : 0);
        ASSERT_EQ(r.has_value(), !c.error) << c.name;
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().display();
        }
    }
    // Returns width and height. A number without leading digits reads as 0, digits stop at the
    // first other character, and a value too large for 16 bits becomes 0xFFFF.
    EXPECT_EQ(font::parse_bdf_bbx("BBX 65535 x7 0 0"), (std::pair<std::uint16_t, std::uint16_t>{65535, 0}));
    EXPECT_EQ(font::parse_bdf_bbx("BBX 6552999 12a"), (std::pair<std::uint16_t, std::uint16_t>{0xFFFF, 12}));
}

// A Windows FNT header of `size` bytes (at least 118) with the face name at 118.
Bytes fnt(std::uint16_t version = 0x0200, std::size_t size = 130) {
    Le h;
    // Version, size and 60 zero bytes put the type field at 66, the offset the Failures test
    // patches.
    h.u16(version).u32(static_cast<std::uint32_t>(size)).zeros(60);
    h.u16(0).u16(12).u16(96).u16(96).u16(11).u16(2).u16(1);  // type, points, resolutions, ascent, leadings
    // The pixel height ends up at bytes 88 and 89, which the Failures test clears.
    h.u8(1).u8(0).u8(0).u16(700).u8(0).u16(0).u16(14);       // italic, underline, strike-out, weight, charset, pix width/height
    // First and last character are bytes 95 and 96, swapped by the Failures test.
    h.u8(0).u16(7).u16(9).u8(32).u8(126).u8(63).u8(32).u16(0);  // pitch, avg/max width, chars, width bytes
    h.u32(0).u32(118).u32(0).u32(0).u8(0);                     // device, face, bits pointer, bits offset, reserved
    h.str("Zv Sys").u8(0);
    // Pads with 0xAB or cuts. At size 118 the face name is gone while the header still points to
    // 118.
    h.out.resize(size, 0xAB);
    return h.out;
}

TEST(WinFntFace, Opens) {
    const auto f = open(fnt()).value();
    EXPECT_EQ(Font::font_format(f), "Windows FNT");
    EXPECT_EQ(f.family_name, "Zv Sys");
    EXPECT_EQ(f.style_name, "Regular");
    EXPECT_TRUE(f.italic);
    // Characters 32 to 126 make 95 glyphs.
    EXPECT_EQ(f.font_data->maxp.num_glyphs, 95);
    EXPECT_EQ(f.font_data->head.units_per_em, 14);
    // Bit 1 is italic. The weight of 700 does not set the bold bit.
    EXPECT_EQ(f.font_data->head.mac_style, 2);
    // The ascent of 11 less the pixel height of 14.
    EXPECT_EQ(f.font_data->hhea.descender, -3);
    EXPECT_EQ(f.font_data->hhea.line_gap, 1);
    EXPECT_EQ(f.font_data->hmtx.long_count(), 1u);
    // The advance is the maximum width of 9, not the average of 7.
    EXPECT_EQ(f.font_data->hmtx.advance(0).value(), 9);
    EXPECT_EQ(f.font_data->hmtx.bearing(0).value(), 0);
    const auto* h = f.kind.winfnt_header();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->weight, 700);
    // The version-3 reserved bytes are read where the bytes reach them, else zero.
    EXPECT_EQ(h->reserved1, (std::array<std::uint8_t, 16>{}));
    // The filler is visible here because 160 bytes reach the reserved field, even in a version 2
    // file. The flags of the same file stay 0, as they are read for version 3.
    EXPECT_EQ(open(fnt(0x0200, 160)).value().kind.winfnt_header()->reserved1[0], 0xAB);
    EXPECT_EQ(open(fnt(0x0200, 160)).value().kind.winfnt_header()->flags, 0U);
    EXPECT_EQ(open(fnt(0x0300, 160)).value().kind.winfnt_header()->flags, 0x5320765AU);  // "Zv S" at 118
}

TEST(WinFntFace, Failures) {
    auto vector_font = fnt();
    // The low bit of the type field marks a vector font.
    vector_font[66] = 1;
    auto face_at_end = fnt(0x0200, 118);
    auto swapped = fnt();
    // The first character becomes 126 and the last 32.
    std::swap(swapped[95], swapped[96]);
    auto v1 = fnt(0x0100);
    auto v1_short = v1;
    // One byte short of the 118-byte header. The first four bytes stay 00 01 82 00, which read
    // big-endian give the sfVersion in the expected error.
    v1_short.resize(117);
    auto shapeless_v1 = v1;
    // A pixel height of 0 is enough to lose the header shape.
    shapeless_v1[88] = shapeless_v1[89] = 0;
    struct Case {
        const char* name;
        Bytes bytes;
        FontError error;
        std::uint64_t index = 0;
    };
    // The index is checked before the type here: the same vector font gives the index error for
    // face 1 and the vector error for face 0.
    const std::vector<Case> cases = {
        {"face index 1 first", vector_font, FontError::invalid_truetype_font("face index 1 out of range for 1 face(s)"), 1},
        {"vector font", vector_font, FontError(FontErrorKind::UnknownFileFormat, "Windows FNT vector fonts are unsupported")},
        {"face name at the end", face_at_end, FontError::invalid_truetype_font("invalid Windows FNT face metadata")},
        {"last char first", swapped, FontError::invalid_truetype_font("invalid Windows FNT face metadata")},
        {"v3 too short", fnt(0x0300, 130), FontError::invalid_truetype_font("Windows FNT v3 header too short")},
        {"size past the end", [] { auto b = fnt(); b[2] = 200; return b; }(),
         FontError(FontErrorKind::UnknownFileFormat, "invalid Windows FNT file size")},
        // Not recognised as FNT; after the sfnt failure the FNT reader answers for shaped headers.
        {"version 1", v1, FontError(FontErrorKind::UnknownFileFormat, "unsupported Windows FNT version")},
        {"version 1 in 117 bytes", v1_short, FontError::invalid_truetype_font("unknown sfVersion: 0x00018200")},
        {"version 1 without shape", shapeless_v1, FontError::invalid_truetype_font("unknown sfVersion: 0x00018200")},
    };
    for (const auto& c : cases) {
        const auto r = open(c.bytes, c.index);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().display();
    }
    // The shape does not depend on a supported version, but it needs a face name inside the file
    // and a raster type.
    EXPECT_TRUE(font::has_winfnt_header_shape(v1));
    EXPECT_FALSE(font::has_winfnt_header_shape(face_at_end));
    EXPECT_FALSE(font::has_winfnt_header_shape(vector_font));
}

TEST(WinFntFace, WineFontsMatchTheReference) {
    std::ifstream f(fixture_path("fnt/fnt.txt"));
    std::string file, family;
    int height = 0, first = 0, last = 0, italic = 0, bold = 0;
    int compared = 0;
    // One line per font, split at white space. `bold` is read to keep the columns in step and is
    // not compared.
    while (f >> file >> family >> height >> first >> last >> italic >> bold) {
        // Names are stored with underscores because >> would stop at a space.
        std::replace(family.begin(), family.end(), '_', ' ');
        const auto face = open(read_fixture("fnt/" + file));
        ASSERT_TRUE(face.has_value()) << file << ": " << face.error().display();
        EXPECT_EQ(face->family_name, family) << file;
        EXPECT_EQ(face->font_data->head.units_per_em, height) << file;
        EXPECT_EQ(face->font_data->maxp.num_glyphs, last - first + 1) << file;
        EXPECT_EQ(face->italic, italic != 0) << file;
        ++compared;
    }
    // Catches a missing or shortened list, with which the loop would end early and pass.
    EXPECT_EQ(compared, 4);
}

}  // namespace bitmap_fonts_test
}  // namespace glyphmill::test
