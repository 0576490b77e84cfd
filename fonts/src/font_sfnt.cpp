// Building a face from one face of an sfnt file: the order tables are read in, which are
// required, and which failures end the construction or leave a table absent.

#include <algorithm>
#include <string_view>
#include <utility>

#include "be_reader.hpp"
#include "font.hpp"
#include "tt/hinter/tables.hpp"

namespace glyphmill::font {

namespace {

using Bytes = std::span<const std::uint8_t>;

template <class T>
std::optional<T> absorbed(Result<T> r) {
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Tables an open reads (its own parses and the face record's), fetched in one coalesced read
// before the parses. Of 'post' only the header, of 'kern' the first subtable's header, and of
// 'CFF ' and 'CFF2' the start: their parses fetch the offsets they walk, and a glyph load its
// own programs. 'glyf', 'loca', 'hmtx' and 'vmtx' a glyph at a time, the kerning pairs at the
// first query.
constexpr char OPEN_TABLES[][5] = {"head", "maxp", "cmap", "hhea", "name", "OS/2", "gasp", "vhea", "hdmx", "gvar",
                                   "fvar", "avar", "HVAR", "MVAR", "BDF ", "SVG ", "fpgm", "prep", "cvt ", "PCLT",
                                   "CPAL", "COLR"};
constexpr std::uint32_t POST_HEADER = 32;
constexpr std::uint32_t KERN_HEADERS = 4 + 14;
struct TableStart {
    char name[5];
    std::uint32_t length;
};
constexpr TableStart OPEN_TABLE_STARTS[] = {
    {"post", POST_HEADER}, {"kern", KERN_HEADERS}, {"CFF ", FileBytes::PAGE}, {"CFF2", FileBytes::PAGE}};
// Strike tables are parsed over the whole file: a face with them reads it whole.
constexpr char STRIKE_TABLES[][5] = {"EBLC", "CBLC", "bloc", "sbix"};

// The first `n` bytes of the file (fewer when it is shorter).
Result<Bytes> prefix(const FileBytes& file, std::uint64_t n) {
    return file.fetch(0, std::min<std::uint64_t>(n, file.size()));
}

}  // namespace

Result<Font> Font::truetype_face_with_load_mode_and_design_coords(Bytes bytes, std::uint64_t face_index,
                                                                  std::uint8_t load_mode,
                                                                  std::optional<std::span<const std::int32_t>> design,
                                                                  bool non_default_coords, float char_size) {
    return truetype_face_with_load_mode_and_design_coords(FileBytes::copy_of(bytes), face_index, load_mode, design,
                                                          non_default_coords, char_size);
}

Result<Font> Font::truetype_face_with_load_mode_and_design_coords(const FileBytes::Shared& file, std::uint64_t face_index,
                                                                  std::uint8_t load_mode,
                                                                  std::optional<std::span<const std::int32_t>> design,
                                                                  bool non_default_coords, float char_size) {
    if (!file->is_complete()) {
        auto face = sfnt_face(file, face_index, load_mode, design, non_default_coords, char_size);
        if (face) return face;
        GM_TRY(file->complete());
    }
    return sfnt_face(file, face_index, load_mode, design, non_default_coords, char_size);
}

Result<Font::SfntDirectory> Font::sfnt_directory(const FileBytes& file, std::uint64_t face_index) {
    // Each part is read from a prefix just long enough, grown as the counts say; where the file
    // is shorter the prefix is the whole file, so the results are the whole file's.
    Bytes head = GM_TRY(prefix(file, 12));
    if (const BeReader r(head, {}); head.size() >= 12 && GM_TRY(r.u32(0)) == tag("ttcf"))
        head = GM_TRY(prefix(file, 12 + 4 * std::uint64_t{GM_TRY(r.u32(8))}));
    else if (head.size() >= 12)
        head = GM_TRY(prefix(file, 12 + 16 * std::uint64_t{GM_TRY(r.u16(4))}));
    const auto [face_count, offset] = GM_TRY(tt::resolve_face_index(head, face_index));
    Bytes directory = GM_TRY(prefix(file, offset + 12));
    if (directory.size() >= offset + 12) {
        const BeReader r(directory.subspan(offset), {});
        directory = GM_TRY(prefix(file, offset + 12 + 16 * std::uint64_t{GM_TRY(r.u16(4))}));
    }
    return SfntDirectory{face_count, offset, GM_TRY(tt::parse_table_directory_at(directory, offset))};
}

Result<Font> Font::sfnt_face(const FileBytes::Shared& file, std::uint64_t face_index, std::uint8_t load_mode,
                             std::optional<std::span<const std::int32_t>> design, bool non_default_coords,
                             float char_size) {
    const std::uint64_t size = file->size();
    auto fd = std::make_shared<tables::FontData>();
    fd->face_index = face_index;
    fd->non_default_coords = non_default_coords;

    SfntDirectory directory = GM_TRY(sfnt_directory(*file, face_index & 0xFFFF));
    fd->face_count = directory.face_count;
    fd->directory_offset = directory.offset;
    fd->tables = std::move(directory.records);

    const auto& records = fd->tables;
    const auto in_file = [&](const tt::TableRecord& r) { return r.offset <= size && r.length <= size - r.offset; };
    std::vector<FileBytes::Range> wanted;
    for (const auto& name : OPEN_TABLES)
        if (const auto* r = tt::find_table(records, tag(name)); r && in_file(*r)) wanted.push_back({r->offset, r->length});
    for (const auto& start : OPEN_TABLE_STARTS)
        if (const auto* r = tt::find_table(records, tag(start.name)); r && in_file(*r))
            wanted.push_back({r->offset, std::min(r->length, start.length)});
    GM_TRY_VOID(file->prefetch(std::move(wanted)));
    std::optional<Bytes> whole;  // for the strike tables' parsers
    if (file->is_complete()) whole = GM_TRY(file->complete());
    // A table inside the file as a view; none when it is missing or out of range.
    const auto view = [&](std::uint32_t t) -> Result<std::optional<BufferView>> {
        const auto* r = tt::find_table(records, t);
        if (r == nullptr || !in_file(*r)) return std::nullopt;
        return GM_TRY(file->view(r->offset, r->length));
    };
    // The same, unread, for the tables read a part at a time.
    const auto part = [&](std::uint32_t t) -> std::optional<FileRange> {
        const auto* r = tt::find_table(records, t);
        if (r == nullptr || !in_file(*r)) return std::nullopt;
        return FileRange(file, r->offset, r->length);
    };
    const auto table = [&](std::uint32_t t) -> Result<std::optional<Bytes>> {
        const auto v = GM_TRY(view(t));
        if (!v) return std::nullopt;
        return v->span();
    };
    // From a table's offset to at most `n` bytes on (those parsers may read past its length).
    const auto from_offset = [&](const tt::TableRecord& r, std::uint64_t n) {
        return file->fetch(r.offset, std::min(n, size - r.offset));
    };

    if (const auto b = GM_TRY(table(tag("fvar")))) fd->fvar = absorbed(tt::fvar::parse_fvar(*b));
    if (fd->fvar)
        if (const auto b = GM_TRY(table(tag("avar")))) fd->avar = absorbed(tt::avar::parse_avar(*b, fd->fvar->axis_count));
    const tt::fvar::FvarTable* fvar = fd->fvar ? &*fd->fvar : nullptr;
    const tt::avar::AvarTable* avar = fd->avar ? &*fd->avar : nullptr;

    const std::size_t instance = (face_index >> 16) & 0x7FFF;
    if (instance > 0 && (fvar == nullptr || instance > fvar->instance_count))
        return std::unexpected(
            FontError::invalid_truetype_font("named instance " + std::to_string(instance) + " is unavailable"));

    {
        const auto b = GM_TRY(table(tag("head")));
        const tt::TableRecord rebased{tag("head"), 0, static_cast<std::uint32_t>(b ? b->size() : 0)};
        fd->head = GM_TRY(
            tables::read_head(b.value_or(Bytes{}), b ? std::span(&rebased, 1) : std::span<const tt::TableRecord>{}));
    }

    const auto* maxp = tt::find_table(records, tag("maxp"));
    if (maxp == nullptr) return std::unexpected(FontError::invalid_truetype_font("missing 'maxp' table"));
    if (maxp->offset > size) return std::unexpected(FontError::invalid_truetype_font("invalid 'maxp' table offset"));
    // Read from its offset on: version 1 is 32 bytes.
    fd->maxp = absorbed(tt::maxp::parse_maxp(GM_TRY(from_offset(*maxp, 32)))).value_or(tt::maxp::MaxpTable{});
    const std::uint16_t num_glyphs = fd->maxp.num_glyphs;

    const auto cmap = GM_TRY(view(tag("cmap")));
    if (!cmap) return std::unexpected(FontError::invalid_truetype_font("missing 'cmap' table"));
    fd->cmap = absorbed(tt::cmap::parse_cmap(*cmap)).value_or(tt::cmap::CmapTable{});

    const auto hhea = GM_TRY(table(tag("hhea")));
    if (!hhea) return std::unexpected(FontError::invalid_truetype_font("missing 'hhea' table"));
    fd->hhea = GM_TRY(tt::hhea::parse_hhea(*hhea));

    const auto hmtx = part(tag("hmtx"));
    if (!hmtx) return std::unexpected(FontError::invalid_truetype_font("missing 'hmtx' table"));
    fd->hmtx = absorbed(tt::hmtx::parse_hmtx(*hmtx, fd->hhea.number_of_h_metrics, num_glyphs))
                   .value_or(tt::hmtx::HmtxTable{});

    std::optional<tt::name::NameTable> name;
    if (const auto v = GM_TRY(view(tag("name")))) name = absorbed(tt::name::parse_name(*v));
    fd->name = name ? std::move(*name) : tt::name::NameTable{"Unknown", "Regular", {}, {}, {}, 0};
    if (instance > 0)
        if (auto ps = named_instance_postscript_name(fd->name.records, fvar, instance)) fd->name.postscript_name = ps;

    if (const auto b = GM_TRY(table(tag("OS/2")))) fd->os2 = tt::os2::parse_os2(*b);
    const bool wws = fd->os2 && fd->os2->version != 0xFFFF && (fd->os2->fs_selection & 0x100) != 0;
    if (wws) {  // the table's own choice is the one without the flag
        fd->name.family = tt::name::family_name(fd->name.records, wws);
        fd->name.style = tt::name::subfamily_name(fd->name.records, wws);
    }

    // No face query reads the glyph names, and there can be thousands of them.
    if (const auto* post = tt::find_table(records, tag("post")); post && in_file(*post))
        fd->post = tt::post::parse_post(GM_TRY(file->fetch(post->offset, std::min(post->length, POST_HEADER))),
                                        tt::post::GlyphNames::Skip);

    // 'gasp' is read to the end of the file, so only its offset has to lie inside it.
    if (const auto* gasp = tt::find_table(records, tag("gasp")); gasp != nullptr && gasp->offset <= size) {
        const Bytes b = GM_TRY(from_offset(*gasp, 4));
        const std::uint64_t count = b.size() == 4 ? std::uint64_t{b[2]} << 8 | b[3] : 0;
        fd->gasp = tt::gasp::parse_gasp(GM_TRY(from_offset(*gasp, 4 + 4 * count)));
    }

    if (const auto b = GM_TRY(table(tag("vhea")))) {
        fd->vhea = GM_TRY(tt::vhea::parse_vhea(*b));
        fd->has_vertical = true;
        fd->vmtx = tt::vmtx::read_vmtx(part(tag("vmtx")), num_glyphs, fd->vhea.num_of_long_ver_metrics);
    }

    if (const auto b = GM_TRY(table(tag("hdmx")))) fd->hdmx = tt::hdmx::parse_hdmx(*b, num_glyphs);

    if (const auto b = GM_TRY(table(tag("gvar")))) {
        auto gvar = tt::gvar::parse_gvar(*b, num_glyphs);
        if (gvar && fvar != nullptr && gvar->axis_count != fvar->axis_count)
            gvar = std::unexpected(FontError::invalid_table("gvar axis count mismatch"));
        fd->gvar = std::move(gvar);
    }

    if (design) {
        fd->design_coords = design_variation_coords_for_design_coords(fvar, *design);
        fd->normalized_coords = normalized_variation_coords_for_design_coords(fvar, avar, *design);
    } else {
        fd->design_coords = design_variation_coords_for_named_instance(fvar, instance);
        fd->normalized_coords = normalized_variation_coords_for_named_instance(fvar, avar, instance);
    }
    fd->normalized_coords_16 = normalized_variation_coords_16_16_for_design_coords(fvar, avar, fd->design_coords);
    fd->normalized_coords_16_copy = fd->normalized_coords_16;

    const std::uint16_t axis_count = fvar != nullptr ? fvar->axis_count : 0;
    if (const auto b = GM_TRY(table(tag("HVAR")))) fd->hvar = absorbed(tt::hvar::parse_hvar(*b, axis_count));
    if (const auto b = GM_TRY(table(tag("MVAR")))) fd->mvar = absorbed(tt::mvar::parse_mvar(*b, axis_count));

    // Read by the first kerning query: a face's layout may never ask.
    if (auto r = part(tag("kern"))) fd->kern = tables::KernPairs(std::move(*r));
    std::optional<SfntBdfTable> sfnt_bdf;
    if (const auto b = GM_TRY(table(tag("BDF ")))) sfnt_bdf = parse_sfnt_bdf(*b);

    if (std::ranges::any_of(STRIKE_TABLES, [&](const auto& t) { return tt::find_table(records, tag(t)) != nullptr; })) {
        if (!whole) whole = GM_TRY(file->complete());
        fd->sbit = tt::sbit::parse_sbit(records, *whole);
        if (!fd->sbit) fd->sbix = tt::sbix::parse_sbix(records, *whole);
    }

    if (const auto b = GM_TRY(table(tag("SVG ")))) fd->svg = tt::svg::parse_svg(*b);

    if (const auto r = part(tag("CFF "))) fd->cff = GM_TRY(tt::cff::parse_cff(*r));
    if (const auto r = part(tag("CFF2"))) fd->cff2 = GM_TRY(tt::cff::parse_cff2(*r));

    // Strike tables do not count here: a font whose bitmaps are all in them still needs 'loca'.
    const bool other_outlines = fd->has_cff_outlines() || fd->sbix.has_value();
    if (auto r = part(tag("loca")))
        fd->loca = std::move(*r);
    else if (!other_outlines)
        return std::unexpected(FontError(FontErrorKind::MissingLocations));
    if (auto r = part(tag("glyf")))
        fd->glyf = std::move(*r);
    else if (!other_outlines)
        return std::unexpected(FontError::invalid_truetype_font("missing 'glyf' table"));

    if (const auto b = GM_TRY(table(tag("fpgm")))) fd->fpgm = tt::hinter::tables::parse_fpgm(*b);
    if (const auto b = GM_TRY(table(tag("prep")))) fd->prep = tt::hinter::tables::parse_fpgm(*b);
    if (const auto b = GM_TRY(table(tag("cvt ")))) fd->cvt = tt::cvt::parse_cvt(*b);
    // A face some of whose tables a signal kept from being read (and that went without them) is no face.
    if (FileBytes::reads_interrupted())
        return std::unexpected(FontError::invalid_truetype_font("file read failed: interrupted by a signal"));

    fd->file = file;
    fd->working = tables::WorkingState(char_size);
    fd->self = fd;
    const bool italic = (fd->head.mac_style & 0x2) != 0;
    Font face = from_font_data(FaceKind::sfnt(), std::move(fd), char_size, italic, load_mode);
    face.sfnt_bdf = std::move(sfnt_bdf);
    return face;
}

}  // namespace glyphmill::font
