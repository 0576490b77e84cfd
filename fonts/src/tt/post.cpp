// The 'post' table: underline metrics, the fixed-pitch flag and the glyph names of versions 2.0 and
// 2.5.

#include "post.hpp"

#include <algorithm>

#include "../be_reader.hpp"
#include "../utf8.hpp"

namespace glyphmill::tt::post {

namespace {

// Parsing goes header first, then glyph names. parse_post makes sure the 16 fixed bytes are there
// and read fills the PostTable from them. Names are optional: whenever a name array does not fit,
// read returns the metrics it already has, so damaged names do not cost the caller the underline
// values.
constexpr std::uint32_t VERSION_2_0 = 0x00020000;
constexpr std::uint32_t VERSION_2_5 = 0x00025000;
constexpr std::uint16_t STANDARD_NAMES = 258;  // name indices 0..=257 are the standard Macintosh names

Result<PostTable> read(const BeReader& r, GlyphNames names) {
    PostTable t;
    t.version = GM_TRY(r.u32(0));
    t.underline_position = GM_TRY(r.i16(8));
    t.underline_thickness = GM_TRY(r.i16(10));
    t.is_fixed_pitch = GM_TRY(r.u32(12));
    if (names == GlyphNames::Skip) return t;
    if (t.version == VERSION_2_0) {
        if (!r.has(0, 34)) return t;
        const std::uint16_t n = GM_TRY(r.u16(32));
        if (n == 0 || !r.has(34, 2 * std::uint64_t{n})) return t;
        t.glyph_name_indices.reserve(n);
        for (std::uint64_t g = 0; g < n; ++g) t.glyph_name_indices.push_back(GM_TRY(r.u16(34 + 2 * g)));
        const std::uint16_t max_index = *std::max_element(t.glyph_name_indices.begin(), t.glyph_name_indices.end());
        if (max_index < STANDARD_NAMES) return t;
        // Index 258 is the first custom name, so a largest index of 260 means 260 - 257 = 3
        // strings to read.
        const std::size_t count = std::size_t{max_index} - (STANDARD_NAMES - 1);
        t.names.reserve(count);
        std::size_t at = 34 + 2 * std::size_t{n};
        for (std::size_t i = 0; i < count; ++i) {
            // Strings that ran out are filled in, so every index from 258 up to the largest still
            // has an entry in names.
            if (at >= r.size()) {
                t.names.emplace_back(".notdef");
                continue;
            }
            const std::size_t len = GM_TRY(r.u8(at));
            const std::size_t start = at + 1;
            // A string running past the table is cut at its end, and the remaining ones then
            // become .notdef.
            const std::size_t end = std::min(start + len, r.size());
            t.names.push_back(utf8::decode_lossy(r.data().subspan(start, end - start)));
            at = end;
        }
    } else if (t.version == VERSION_2_5) {
        if (!r.has(0, 34)) return t;
        const std::uint16_t n = GM_TRY(r.u16(32));
        // Deltas go down to -128, so glyph 385 is the last that can still reach index 257.
        if (n == 0 || n > 386 || !r.has(34, n)) return t;
        t.glyph_name_indices.reserve(n);
        for (std::uint64_t g = 0; g < n; ++g) {
            // The stored byte is a signed distance from the glyph's own index: glyph 10 with -3
            // gives name 7. Results outside 0..=257 become 0.
            const int index = static_cast<int>(g) + GM_TRY(r.i8(34 + g));
            t.glyph_name_indices.push_back(index >= 0 && index < STANDARD_NAMES ? static_cast<std::uint16_t>(index) : 0);
        }
    }
    return t;
}

}  // namespace

std::optional<PostTable> parse_post(std::span<const std::uint8_t> bytes, GlyphNames names) {
    const BeReader r(bytes, "post table too short");
    if (!r.has(0, 16)) return std::nullopt;
    auto t = read(r, names);
    if (!t) return std::nullopt;
    return std::move(*t);
}

}  // namespace glyphmill::tt::post
