// PFR physical font records: flags decide which optional fields are present and how wide
// the character records are.

#include "pfr.hpp"

#include <optional>

namespace glyphmill::pfr {

namespace {

// A big-endian cursor that answers none past the end of its bytes.
struct Cursor {
    std::span<const std::uint8_t> b;
    std::size_t pos = 0;

    // Testing n against the size first keeps size - n from wrapping. A pos beyond the end fails
    // too, even for n = 0.
    [[nodiscard]] bool has(std::size_t n) const noexcept { return n <= b.size() && pos <= b.size() - n; }
    // Takes up to four bytes, high byte first: 01 2C gives 300. A failed read leaves pos where it
    // was.
    std::optional<std::uint32_t> uint(std::size_t n) {
        if (!has(n)) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[pos + i];
        pos += n;
        return v;
    }
    // The 16-bit cast brings back the sign: FF FE reads as 65534 and returns -2.
    std::optional<std::int32_t> i16() {
        const auto v = uint(2);
        if (!v) return std::nullopt;
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(*v));
    }
};

using Unexpected = std::unexpected<std::string>;

// The pairs of one kerning item.
std::optional<std::string> read_kerning(std::span<const std::uint8_t> item, std::vector<KerningPair>& out) {
    // Count, base and flags fill four bytes, so the three reads below can be dereferenced
    // unchecked.
    if (item.size() < 4) return "truncated PFR kerning item";
    Cursor c{item, 0};
    const std::uint32_t pairs = *c.uint(1);
    const std::int32_t base = *c.i16();
    const std::uint32_t flags = *c.uint(1);
    const std::size_t code_size = (flags & 1) != 0 ? 2 : 1;
    for (std::uint32_t i = 0; i < pairs; ++i) {
        const auto left = c.uint(code_size);
        const auto right = c.uint(code_size);
        if (!left || !right) return "truncated PFR kerning pair";
        // A two-byte adjustment is signed, a one-byte one runs from 0 to 255, so there a negative
        // value can only come from the base: base -50 and byte 20 store -30.
        const auto adjustment = (flags & 2) != 0 ? c.i16() : c.uint(1).transform([](std::uint32_t v) { return static_cast<std::int32_t>(v); });
        if (!adjustment) return "truncated PFR kerning adjustment";
        out.push_back({static_cast<std::uint16_t>(*left), static_cast<std::uint16_t>(*right), base + *adjustment});
    }
    return std::nullopt;
}

}  // namespace

std::expected<PfrFont, std::string> PfrFont::parse_physical(std::span<const std::uint8_t> bytes) {
    // Two skipped bytes, the resolutions, the box and the flags end at byte 14, so with 15 bytes
    // every read up to the flags succeeds.
    if (bytes.size() <= 14) return Unexpected("truncated PFR physical font");
    Cursor c{bytes, 2};
    PfrFont f;
    f.outline_resolution = static_cast<std::uint16_t>(*c.uint(2));
    f.metrics_resolution = static_cast<std::uint16_t>(*c.uint(2));
    if (f.outline_resolution == 0 || f.metrics_resolution == 0) return Unexpected("invalid zero PFR resolution");
    for (auto& v : f.bbox) v = *c.i16();
    const std::uint32_t flags = *c.uint(1);
    f.proportional = (flags & 0x04) != 0;
    f.vertical = (flags & 0x01) != 0;
    std::int32_t standard_advance = 0;
    if (!f.proportional) {
        // The shared advance sits in bytes 15 and 16.
        if (bytes.size() <= 16) return Unexpected("missing PFR standard advance");
        standard_advance = *c.i16();
    }
    if ((flags & 0x80) != 0) {
        const auto count = c.uint(1);
        if (!count) return Unexpected("missing PFR physical extra-item count");
        for (std::uint32_t i = 0; i < *count; ++i) {
            const auto length = c.uint(1);
            const auto type = c.uint(1);
            if (!length || !type) return Unexpected("truncated PFR physical extra item");
            if (!c.has(*length)) return Unexpected("PFR extra item outside physical font");
            const auto item = bytes.subspan(c.pos, *length);
            // Moves by the declared length, so other item types and any bytes a kerning item
            // leaves unread are stepped over.
            c.pos += *length;
            if (*type == 4)
                if (auto e = read_kerning(item, f.kerning)) return Unexpected(std::move(*e));
        }
    }
    const auto aux_size = c.uint(3);
    if (!aux_size) return Unexpected("missing PFR auxiliary data size");
    // An auxiliary size that runs past the record parks the cursor one beyond the end, which
    // becomes the blue-value error below.
    c.pos = *aux_size <= bytes.size() - c.pos ? c.pos + *aux_size : bytes.size() + 1;
    const auto blues = c.pos <= bytes.size() ? c.uint(1) : std::nullopt;
    if (!blues) return Unexpected("missing PFR blue-value count");
    // Two bytes per blue value, six skipped and two for the character count: 3 blue values need 14
    // bytes, of which 12 are skipped.
    if (!c.has(2 * std::size_t{*blues} + 8)) return Unexpected("missing PFR character count");
    c.pos += 2 * std::size_t{*blues} + 6;
    const std::uint32_t chars = *c.uint(2);
    if (chars == 0) return Unexpected("PFR physical font has no characters");
    const std::size_t code_size = (flags & 0x02) != 0 ? 2 : 1;
    // Bytes stepped over after each code and advance, 3 to 6 of them: flags 0x30 give 0 + 2 + 3 =
    // 5.
    const std::size_t rest = ((flags & 0x08) != 0 ? 1 : 0) + ((flags & 0x10) != 0 ? 2 : 1) + ((flags & 0x20) != 0 ? 3 : 2);
    // A character takes at least 4 bytes, so the record's size bounds the reservation when the
    // count claims more than it can hold.
    f.codes.reserve(std::min<std::size_t>(chars, bytes.size()));
    for (std::uint32_t i = 0; i < chars; ++i) {
        const auto code = c.uint(code_size);
        if (!code) return Unexpected("truncated PFR character code");
        std::int32_t advance = standard_advance;
        if (f.proportional) {
            const auto a = c.i16();
            if (!a) return Unexpected("truncated PFR character advance");
            advance = *a;
        }
        if (!c.has(rest)) return Unexpected("truncated PFR character descriptor");
        c.pos += rest;
        // Both lists grow together, once the character's whole record is known to be there, so
        // index i means the same character in each.
        f.codes.push_back(static_cast<std::uint16_t>(*code));
        f.advances.push_back(advance);
    }
    return f;
}

}  // namespace glyphmill::pfr
