// Helpers of the font engine's tests: fixture paths and font builders.

#include "test_util.hpp"

#include "be_reader.hpp"
#include "tt/cmap.hpp"

namespace glyphmill::test {

// Fills the font data of face 0 by running the table parsers over a private copy of the bytes,
// which the returned object holds. Order matters: the face index gives the directory, the
// directory finds the tables. When no face resolves, the test fails and the object comes back with
// only its file set.
std::shared_ptr<tables::FontData> font_data_from_sfnt(const Bytes& bytes) {
    auto fd = std::make_shared<tables::FontData>();
    fd->file = FileBytes::copy_of(bytes);
    const std::span<const std::uint8_t> data = fd->file->complete().value();
    const auto face = tt::resolve_face_index(data, 0);
    EXPECT_TRUE(face.has_value());
    if (!face) return fd;
    fd->face_count = face->first;
    fd->directory_offset = face->second;
    fd->tables = tt::parse_table_directory_at(data, fd->directory_offset).value();
    // A table that is not found reads as an empty span; its parser then decides between an error
    // and a fallback.
    const auto table = [&](const char (&t)[5]) {
        return tt::find_table_bytes(data, fd->tables, tag(t)).value_or(std::span<const std::uint8_t>{});
    };
    fd->head = tables::read_head(data, fd->tables).value();
    const auto* maxp = tt::find_table(fd->tables, tag("maxp"));
    fd->maxp = tt::maxp::parse_maxp(data.subspan(maxp->offset)).value_or(tt::maxp::MaxpTable{});
    fd->cmap = tt::cmap::parse_cmap(table("cmap")).value_or(tt::cmap::CmapTable{});
    fd->hhea = tt::hhea::parse_hhea(table("hhea")).value();
    // hmtx carries no counts of its own, so hhea and maxp must be parsed first.
    fd->hmtx = tt::hmtx::parse_hmtx(table("hmtx"), fd->hhea.number_of_h_metrics, fd->maxp.num_glyphs)
                   .value_or(tt::hmtx::HmtxTable{});
    fd->name = tt::name::parse_name(table("name")).value_or(tt::name::NameTable{"Unknown", "Regular", {}, {}, {}, 0});
    fd->os2 = tt::os2::parse_os2(table("OS/2"));
    fd->post = tt::post::parse_post(table("post"));
    const auto loca = table("loca");
    const auto glyf = table("glyf");
    fd->loca = FileRange::copy_of(loca);
    fd->glyf = FileRange::copy_of(glyf);
    return fd;
}

}  // namespace glyphmill::test
