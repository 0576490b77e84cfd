// Hashes of every glyph load of the given fonts (not a test, not a timing): per font, size and
// load-flag set one line with an FNV-1a hash over each glyph's error code, metrics, advance,
// outline and bitmap. Two builds that print the same lines load and render the same glyphs;
// run it before and after a change to the loader, the interpreter or a rasteriser.
//   glyph_hashes FONT...   (fonts with more than 4,000 glyphs are sampled, every n-th glyph)

#include <cstdio>

#include "ffi/glyph_calls.hpp"
#include "font.hpp"
#include "image/io.hpp"

using namespace glyphmill::ffi::handles;

namespace {

struct Fnv {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
    }
    template <class T>
    void value(const T& v) {
        bytes(&v, sizeof v);
    }
};

void hash_slot(Fnv& f, const FT_GlyphSlotRec& s) {
    f.value(s.format);
    for (const auto m : s.metrics) f.value(m);
    f.value(s.advance[0]);
    f.value(s.advance[1]);
    if (s.outline) {
        for (const auto& p : s.outline->points) f.bytes(p.data(), sizeof p);
        f.bytes(s.outline->tags.data(), s.outline->tags.size());
        f.bytes(s.outline->contours.data(), s.outline->contours.size() * 2);
    }
    f.value(s.bitmap.rows);
    f.value(s.bitmap.width);
    f.value(s.bitmap.pitch);
    f.value(s.bitmap_left);
    f.value(s.bitmap_top);
    if (s.bitmap.buffer) f.bytes(s.bitmap.buffer->data(), s.bitmap.buffer->size());
}

}  // namespace

int main(int argc, char** argv) {
    const FT_Library library;
    // default, rendered, monochrome rendered, unhinted rendered, light rendered
    const std::uint32_t flag_sets[] = {0x0, 0x4, 0x4 | 0x20000, 0x4 | 0x2, 0x4 | 0x10000};
    const int sizes[] = {8, 9, 11, 12, 16, 24, 48};
    for (int a = 1; a < argc; ++a) {
        // As ImageFont.truetype reads a path: an sfnt file on demand.
        auto read = zarvel::image::read_font_file(argv[a], std::uint64_t{512} << 20, &glyphmill::font::Font::may_open_as_face,
                                                  &glyphmill::font::Font::may_read_on_demand);
        const auto bytes = read ? std::move(*read) : glyphmill::FileBytes::of({});
        auto face = FT_New_Memory_Face_Owned(library, bytes, 0, 12);
        if (!face) {
            std::printf("%s open failed %d\n", argv[a], face.error().code);
            continue;
        }
        const std::int64_t glyphs = (*face)->num_glyphs;
        const std::int64_t step = glyphs > 4000 ? glyphs / 4000 + 1 : 1;
        for (const int size : sizes) {
            (void)(*face)->face->font.request_size({0, size * 64, 0, 0, glyphmill::font::SizeRequestType::Nominal});
            sync_active_size_state(**face);
            for (const std::uint32_t flags : flag_sets) {
                Fnv f;
                for (std::int64_t g = 0; g < glyphs; g += step) {
                    const auto slot = FT_Load_Glyph(**face, static_cast<std::uint32_t>(g), flags);
                    if (!slot) {
                        f.value(slot.error());
                        continue;
                    }
                    hash_slot(f, **slot);
                }
                std::printf("%s %d %#x %016llx\n", argv[a], size, flags, static_cast<unsigned long long>(f.h));
            }
        }
    }
    return 0;
}
