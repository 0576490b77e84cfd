// Building a face from one face of an sfnt file: the order tables are read in, which are
// required, and which failures end the construction or leave a table absent.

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

}  // namespace

Result<Font> Font::truetype_face_with_load_mode_and_design_coords(Bytes bytes, std::uint64_t face_index,
                                                                  std::uint8_t load_mode,
                                                                  std::optional<std::span<const std::int32_t>> design,
                                                                  bool non_default_coords, float char_size) {
    return truetype_face_with_load_mode_and_design_coords(BufferView::copy_of(bytes), face_index, load_mode, design,
                                                          non_default_coords, char_size);
}

Result<Font> Font::truetype_face_with_load_mode_and_design_coords(const BufferView& file, std::uint64_t face_index,
                                                                  std::uint8_t load_mode,
                                                                  std::optional<std::span<const std::int32_t>> design,
                                                                  bool non_default_coords, float char_size) {
    const Bytes bytes = file.span();
    auto fd = std::make_shared<tables::FontData>();
    fd->face_index = face_index;
    fd->non_default_coords = non_default_coords;

    const auto [face_count, directory_offset] = GM_TRY(tt::resolve_face_index(bytes, face_index & 0xFFFF));
    fd->face_count = face_count;
    fd->directory_offset = directory_offset;
    fd->tables = GM_TRY(tt::parse_table_directory_at(bytes, directory_offset));
    const auto& records = fd->tables;
    const auto table = [&](std::uint32_t t) { return tt::find_table_bytes(bytes, records, t); };

    if (const auto b = table(tag("fvar"))) fd->fvar = absorbed(tt::fvar::parse_fvar(*b));
    if (fd->fvar)
        if (const auto b = table(tag("avar"))) fd->avar = absorbed(tt::avar::parse_avar(*b, fd->fvar->axis_count));
    const tt::fvar::FvarTable* fvar = fd->fvar ? &*fd->fvar : nullptr;
    const tt::avar::AvarTable* avar = fd->avar ? &*fd->avar : nullptr;

    const std::size_t instance = (face_index >> 16) & 0x7FFF;
    if (instance > 0 && (fvar == nullptr || instance > fvar->instance_count))
        return std::unexpected(
            FontError::invalid_truetype_font("named instance " + std::to_string(instance) + " is unavailable"));

    fd->head = GM_TRY(tables::read_head(bytes, records));

    const auto* maxp = tt::find_table(records, tag("maxp"));
    if (maxp == nullptr) return std::unexpected(FontError::invalid_truetype_font("missing 'maxp' table"));
    if (maxp->offset > bytes.size())
        return std::unexpected(FontError::invalid_truetype_font("invalid 'maxp' table offset"));
    fd->maxp = absorbed(tt::maxp::parse_maxp(bytes.subspan(maxp->offset))).value_or(tt::maxp::MaxpTable{});
    const std::uint16_t num_glyphs = fd->maxp.num_glyphs;

    const auto cmap = table(tag("cmap"));
    if (!cmap) return std::unexpected(FontError::invalid_truetype_font("missing 'cmap' table"));
    fd->cmap = absorbed(tt::cmap::parse_cmap(file.view(*cmap))).value_or(tt::cmap::CmapTable{});

    const auto hhea = table(tag("hhea"));
    if (!hhea) return std::unexpected(FontError::invalid_truetype_font("missing 'hhea' table"));
    fd->hhea = GM_TRY(tt::hhea::parse_hhea(*hhea));

    const auto hmtx = table(tag("hmtx"));
    if (!hmtx) return std::unexpected(FontError::invalid_truetype_font("missing 'hmtx' table"));
    fd->hmtx = absorbed(tt::hmtx::parse_hmtx(file.view(*hmtx), fd->hhea.number_of_h_metrics, num_glyphs))
                   .value_or(tt::hmtx::HmtxTable{});

    std::optional<tt::name::NameTable> name;
    if (const auto b = table(tag("name"))) name = absorbed(tt::name::parse_name(file.view(*b)));
    fd->name = name ? std::move(*name) : tt::name::NameTable{"Unknown", "Regular", {}, {}, {}, 0};
    if (instance > 0)
        if (auto ps = named_instance_postscript_name(fd->name.records, fvar, instance)) fd->name.postscript_name = ps;

    if (const auto b = table(tag("OS/2"))) fd->os2 = tt::os2::parse_os2(*b);
    const bool wws = fd->os2 && fd->os2->version != 0xFFFF && (fd->os2->fs_selection & 0x100) != 0;
    if (wws) {  // the table's own choice is the one without the flag
        fd->name.family = tt::name::family_name(fd->name.records, wws);
        fd->name.style = tt::name::subfamily_name(fd->name.records, wws);
    }

    // No face query reads the glyph names, and there can be thousands of them.
    if (const auto b = table(tag("post"))) fd->post = tt::post::parse_post(*b, tt::post::GlyphNames::Skip);

    // 'gasp' is read to the end of the file, so only its offset has to lie inside it.
    if (const auto* gasp = tt::find_table(records, tag("gasp")); gasp != nullptr && gasp->offset <= bytes.size())
        fd->gasp = tt::gasp::parse_gasp(bytes.subspan(gasp->offset));

    if (const auto b = table(tag("vhea"))) {
        fd->vhea = GM_TRY(tt::vhea::parse_vhea(*b));
        fd->has_vertical = true;
        fd->vmtx = tt::vmtx::read_vmtx(records, file, num_glyphs, fd->vhea.num_of_long_ver_metrics);
    }

    if (const auto b = table(tag("hdmx"))) fd->hdmx = tt::hdmx::parse_hdmx(*b, num_glyphs);

    if (const auto b = table(tag("gvar"))) {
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
    if (const auto b = table(tag("HVAR"))) fd->hvar = absorbed(tt::hvar::parse_hvar(*b, axis_count));
    if (const auto b = table(tag("MVAR"))) fd->mvar = absorbed(tt::mvar::parse_mvar(*b, axis_count));

    // Read by the first kerning query: a face's layout may never ask.
    if (const auto b = table(tag("kern"))) fd->kern = tables::KernPairs(file.view(*b));
    std::optional<SfntBdfTable> sfnt_bdf;
    if (const auto b = table(tag("BDF "))) sfnt_bdf = parse_sfnt_bdf(*b);

    fd->sbit = tt::sbit::parse_sbit(records, bytes);
    if (!fd->sbit) fd->sbix = tt::sbix::parse_sbix(records, bytes);

    if (const auto b = table(tag("SVG "))) fd->svg = tt::svg::parse_svg(*b);

    if (const auto b = table(tag("CFF "))) fd->cff = GM_TRY(tt::cff::parse_cff(file.view(*b)));
    if (const auto b = table(tag("CFF2"))) fd->cff2 = GM_TRY(tt::cff::parse_cff2(file.view(*b)));

    // Strike tables do not count here: a font whose bitmaps are all in them still needs 'loca'.
    const bool other_outlines = fd->has_cff_outlines() || fd->sbix.has_value();
    if (const auto b = table(tag("loca")))
        fd->loca = file.view(*b);
    else if (!other_outlines)
        return std::unexpected(FontError(FontErrorKind::MissingLocations));
    if (const auto b = table(tag("glyf")))
        fd->glyf = file.view(*b);
    else if (!other_outlines)
        return std::unexpected(FontError::invalid_truetype_font("missing 'glyf' table"));

    if (const auto b = table(tag("fpgm"))) fd->fpgm = tt::hinter::tables::parse_fpgm(*b);
    if (const auto b = table(tag("prep"))) fd->prep = tt::hinter::tables::parse_fpgm(*b);
    if (const auto b = table(tag("cvt "))) fd->cvt = tt::cvt::parse_cvt(*b);

    fd->font_bytes = file;
    fd->working = tables::WorkingState(char_size);
    fd->self = fd;
    const bool italic = (fd->head.mac_style & 0x2) != 0;
    Font face = from_font_data(FaceKind::sfnt(), std::move(fd), char_size, italic, load_mode);
    face.sfnt_bdf = std::move(sfnt_bdf);
    return face;
}

}  // namespace glyphmill::font
