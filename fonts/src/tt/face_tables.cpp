// The small optional tables face construction reads itself: 'gasp', 'hdmx', 'kern', 'SVG ', 'cvt '
// and 'BDF '.

#include "face_tables.hpp"

#include <algorithm>
#include <string>

#include "../be_reader.hpp"
#include "../utf8.hpp"

namespace glyphmill::tt {

namespace {
// Optional reads: a malformed table is absent, so the reader's message is never seen.
template <class T>
std::optional<T> opt(Result<T> r) {
    if (!r) return std::nullopt;
    return *r;
}
}  // namespace

// The span may run on past the table, so the length is only checked from below: four header bytes
// plus four per range, 12 bytes for two ranges. That one check covers the reads in the loop, which
// is why their results are dereferenced untested. Ranges keep their file order and are not checked
// for ascending ppem.
std::optional<gasp::GaspTable> gasp::parse_gasp(std::span<const std::uint8_t> bytes) {
    const BeReader r(bytes, {});
    const auto version = opt(r.u16(0));
    const auto count = opt(r.u16(2));
    if (!version || !count || *version > 1 || !r.has(4, std::uint64_t{*count} * 4)) return std::nullopt;
    GaspTable t;
    t.version = *version;
    t.ranges.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i)
        t.ranges.push_back({*opt(r.u16(4 + 4 * i)), *opt(r.u16(6 + 4 * i))});
    return t;
}

std::optional<hdmx::HdmxTable> hdmx::parse_hdmx(std::span<const std::uint8_t> bytes, std::uint16_t num_glyphs) {
    const BeReader r(bytes, {});
    if (!r.has(0, 8)) return std::nullopt;
    const std::uint16_t count = *opt(r.u16(2));
    std::uint32_t record_size = *opt(r.u32(4));
    if (count == 0 || count > 255) return std::nullopt;
    // A size whose upper half is all ones keeps its lower half: 0xFFFF0010 becomes 0x10.
    if (record_size >= 0xFFFF0000U) record_size &= 0xFFFFU;
    // A record is a ppem byte, a second byte and one width per glyph, padded to a multiple of
    // four. For 10 glyphs (10 + 5) & ~3 is 12, for 11 it is 16; another size would misplace the
    // records that follow.
    if (record_size != ((std::uint32_t{num_glyphs} + 5) & ~3U)) return std::nullopt;
    HdmxTable t;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = 8 + i * record_size;
        // A record cut off by the end of the data ends the list but keeps those already read, so
        // the result can hold fewer records than the header counts, even none.
        if (!r.has(at, record_size)) break;
        const auto widths = *opt(r.bytes(at + 2, num_glyphs));
        t.records.push_back({{widths.begin(), widths.end()}, bytes[at]});
    }
    std::stable_sort(t.records.begin(), t.records.end(),
                     [](const DeviceRecord& a, const DeviceRecord& b) { return a.ppem < b.ppem; });
    return t;
}

namespace {

// The format-0 horizontal subtables parse_kern reads (the first 32), each as the offset of its
// pairs and the count of them that lie inside it. `u16(at)` reads the table's u16 at `at`
// (inside it), none when it cannot.
template <class U16, class Visit>
void for_each_kern_subtable(std::uint64_t size, const U16& u16, const Visit& visit) {
    constexpr int MAX_SUBTABLES = 32;
    const std::optional<std::uint16_t> n_tables = size >= 4 ? u16(2) : std::nullopt;
    if (!n_tables) return;
    std::uint64_t start = 4;
    for (int i = 0; i < std::min<int>(*n_tables, MAX_SUBTABLES); ++i) {
        // Testing start first keeps the unsigned subtraction from wrapping, since the previous
        // declared length may have carried start past the end.
        if (start > size || size - start < 6) break;
        const auto length = u16(start + 2);
        // Besides refusing a subtable with nothing after its 14 header bytes, the minimum
        // guarantees that start moves forward on each pass.
        if (!length || *length < 15) break;
        const std::uint64_t end = std::min<std::uint64_t>(start + *length, size);
        const auto coverage = u16(start + 4);
        if (!coverage) break;
        // The high coverage byte is the format and must be 0. The low two bits must be exactly 1,
        // horizontal and not minimum values, so 0x0001 is visited and 0x0003 is stepped over.
        if ((*coverage >> 8) == 0 && (*coverage & 3) == 1 && end - start >= 14) {
            const auto n_pairs = u16(start + 6);
            if (!n_pairs) break;
            // The stored count is cut to the whole pairs that fit. A length of 32 leaves 18 bytes,
            // so a count of 5 is visited as 3.
            visit(start + 14, std::min<std::uint64_t>(*n_pairs, (end - start - 14) / 6));
        }
        start += *length;
    }
}

}  // namespace

// Sharing the walk with parse_kern keeps the two answers in step: removing duplicate keys there
// cannot empty a list that had a pair.
bool kern::has_kern_pairs(const FileRange& table) {
    bool any = false;
    for_each_kern_subtable(table.size(), [&](std::uint64_t at) { return opt(table.u16(at)); },
                           [&](std::uint64_t, std::uint64_t count) { any = any || count > 0; });
    return any;
}

// A readable header with no usable subtable gives an empty list; none is kept for data shorter
// than four bytes.
std::optional<std::vector<kern::KernPair>> kern::parse_kern(std::span<const std::uint8_t> bytes) {
    const BeReader r(bytes, {});
    if (!r.has(0, 4)) return std::nullopt;
    std::vector<KernPair> pairs;
    for_each_kern_subtable(bytes.size(), [&](std::uint64_t at) { return opt(r.u16(at)); },
                           [&](std::uint64_t first, std::uint64_t count) {
        pairs.reserve(pairs.size() + count);
        for (std::uint64_t p = 0; p < count; ++p) {
            const std::uint64_t at = first + 6 * p;
            pairs.push_back({*opt(r.u16(at)), *opt(r.u16(at + 2)), *opt(r.i16(at + 4))});
        }
    });
    // Stable, so of equal keys the first in file order stays; tables are usually stored sorted.
    const auto before = [](const KernPair& a, const KernPair& b) {
        return a.left != b.left ? a.left < b.left : a.right < b.right;
    };
    if (!std::is_sorted(pairs.begin(), pairs.end(), before)) std::stable_sort(pairs.begin(), pairs.end(), before);
    // Erasing compares neighbours, so it relies on the sort above. If (3, 5) has -10 in one
    // subtable and -20 in a later one, -10 stays.
    pairs.erase(std::unique(pairs.begin(), pairs.end(),
                            [](const KernPair& a, const KernPair& b) { return a.left == b.left && a.right == b.right; }),
                pairs.end());
    return pairs;
}

std::optional<svg::SvgTable> svg::parse_svg(std::span<const std::uint8_t> bytes) {
    const BeReader r(bytes, {});
    // The minimum is a 10-byte header, a two-byte count and one 12-byte record. It also keeps the
    // subtraction of 14 below from wrapping.
    if (!r.has(0, 24)) return std::nullopt;
    const std::uint32_t list = *opt(r.u32(2));
    if (list < 10 || list > bytes.size() - 14) return std::nullopt;
    const std::uint16_t count = *opt(r.u16(list));
    if (!r.has(list, 2 + std::uint64_t{count} * 12)) return std::nullopt;
    SvgTable t;
    t.version = *opt(r.u16(0));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t e = list + 2 + 12 * i;
        // Document offsets count from the start of the list, not of the table. The sum is 64-bit,
        // so a large offset fails the bounds check instead of wrapping.
        const auto doc = opt(r.bytes(list + std::uint64_t{*opt(r.u32(e + 4))}, *opt(r.u32(e + 8))));
        if (!doc) return std::nullopt;
        // These three bytes open a gzip stream using deflate.
        if (doc->size() > 2 && (*doc)[0] == 0x1F && (*doc)[1] == 0x8B && (*doc)[2] == 0x08) return std::nullopt;
        t.documents.push_back({{doc->begin(), doc->end()}, *opt(r.u16(e)), *opt(r.u16(e + 2))});
    }
    return t;
}

// Empty input gives an empty list. The bytes FF FE read as -2 and are stored as -128.
std::optional<std::vector<std::int32_t>> cvt::parse_cvt(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::vector<std::int32_t> v(bytes.size() / 2);
    // The length is even, so every value's two bytes are there.
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = std::int32_t{static_cast<std::int16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1])} * 64;
    return v;
}

}  // namespace glyphmill::tt

namespace glyphmill::font {


std::optional<SfntBdfTable> parse_sfnt_bdf(std::span<const std::uint8_t> bytes) {
    const BeReader r(bytes, {});
    if (!r.has(0, 8) || *r.u16(0) != 1) return std::nullopt;
    const std::uint16_t strike_count = *r.u16(2);
    const std::uint64_t strings = *r.u32(4);
    if (strings < 8 + 4 * std::uint64_t{strike_count} || strings >= bytes.size()) return std::nullopt;
    SfntBdfTable t;
    // One cursor runs through the items of successive strikes, so their order matters. With two
    // strikes the items start at 16, and if the first has three, the second's start at 46.
    std::uint64_t item = 8 + 4 * std::uint64_t{strike_count};
    for (std::uint64_t j = 0; j < strike_count; ++j) {
        SfntBdfStrike strike;
        strike.ppem = *r.u16(8 + 4 * j);
        const std::uint16_t items = *r.u16(10 + 4 * j);
        // This keeps the strike's items in front of the string area and makes the unchecked reads
        // below valid.
        if (item + 10 * std::uint64_t{items} > strings) return std::nullopt;
        for (std::uint16_t k = 0; k < items; ++k, item += 10) {
            // The name is read before the type is looked at, so an unreadable name rejects the
            // table even on an entry that would be skipped.
            auto name = utf8::nul_terminated(bytes, strings + *r.u32(item));
            if (!name) return std::nullopt;
            const std::uint16_t type = *r.u16(item + 4);
            const std::uint32_t value = *r.u32(item + 6);
            if ((type & 0x10) == 0) continue;
            BdfPropertyEntry e;
            e.name = std::move(*name);
            switch (type & 0x0F) {
                case 0:
                case 1: {
                    // For types 0 and 1 the value is an offset into the string area, while types 2
                    // and 3 hold the number itself.
                    auto atom = utf8::nul_terminated(bytes, strings + value);
                    if (!atom) return std::nullopt;
                    e.type = BdfPropertyEntry::Type::Atom;
                    e.atom = std::move(*atom);
                    break;
                }
                case 2:
                    e.type = BdfPropertyEntry::Type::Integer;
                    e.integer = static_cast<std::int32_t>(value);
                    break;
                case 3:
                    e.type = BdfPropertyEntry::Type::Cardinal;
                    e.cardinal = value;
                    break;
                // An unknown type drops this entry alone. The continue belongs to the for loop,
                // whose increment still moves item on.
                default: continue;
            }
            strike.properties.push_back(std::move(e));
        }
        t.strikes.push_back(std::move(strike));
    }
    return t;
}

}  // namespace glyphmill::font
