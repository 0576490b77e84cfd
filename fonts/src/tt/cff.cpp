// Parsing of the 'CFF ' and 'CFF2' tables: INDEXes, DICT numbers, the Top DICT, the CID
// charset and the Private DICT's random seed. The Type 2 interpreter is in cff_type2.cpp,
// the standard strings in cff_strings.cpp.

#include "cff.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "../be_reader.hpp"
#include "../utf8.hpp"

namespace glyphmill::tt::cff {

namespace {

// Turns CFF and CFF2 tables into glyph programs that can be decoded on demand. Parsing follows the
// file: each INDEX yields the position where the next one starts, and the Top DICT supplies the
// offsets of the CharStrings, the charset and the Private DICT. Offsets are checked once, while an
// INDEX is read, and ByteObjects then keeps a part of the table together with those offsets.
// load_glyph picks one program from there and hands it to a Type2Decoder. Fixed-point results
// saturate at the two limits below instead of wrapping.
constexpr std::int32_t FIXED_MAX = 2147483647;
// One above the lowest 32-bit value, so the limits are symmetric and negating either one cannot
// overflow.
constexpr std::int32_t FIXED_MIN = -2147483647;
// Stands in when a Private DICT gives no seed or gives zero.
constexpr std::uint32_t DEFAULT_RANDOM_SEED = 987654321;

FontError err(FontErrorKind kind, const char* message) { return {kind, message}; }

// Reads n bytes, high byte first. The caller has to check that they exist, and n may be at most 4,
// or the leading bytes are shifted out.
std::uint32_t be(std::span<const std::uint8_t> d, std::size_t pos, std::size_t n) noexcept {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | d[pos + i];
    return v;
}

// The INDEX reader of both forms; CFF2's messages are all InvalidTable. It reads the header and
// the offsets, never the objects.
Result<Index> read_index_of(const FileRange& table, std::size_t pos, std::size_t count_size, bool cff2) {
    // Builds the error for both forms. parse_cff2 compares some of these messages by their full
    // text, so rewording one here also changes the error kind reported there.
    const auto fail = [cff2](FontErrorKind cff_kind, const char* message) {
        return std::unexpected(FontError(cff2 ? FontErrorKind::InvalidTable : cff_kind,
                                         std::string(cff2 ? "CFF2: " : "CFF: ") + message));
    };
    const std::size_t size = table.size();
    // Testing pos first keeps size - pos from wrapping around.
    if (pos > size || count_size > size - pos) return fail(FontErrorKind::InvalidTrueTypeFont, "INDEX count overflow");
    const std::uint64_t count = be(GM_TRY(table.fetch(pos, count_size)), 0, count_size);
    pos += count_size;
    // An empty INDEX is just its count: no offset size or offsets follow, so the next structure
    // starts right here.
    if (count == 0) return Index{{}, 1, 0, pos};
    if (pos >= size) return fail(FontErrorKind::InvalidTrueTypeFont, "INDEX offSize missing");
    const std::size_t off_size = GM_TRY(table.fetch(pos++, 1))[0];
    if (off_size < 1 || off_size > 4) return fail(FontErrorKind::InvalidTable, "invalid INDEX offSize");
    // Every offset must be present before anything is allocated for them.
    if ((size - pos) / off_size < count + 1) return fail(FontErrorKind::InvalidTable, "INDEX offset overflow");
    const std::size_t base = pos + static_cast<std::size_t>(count + 1) * off_size;
    // Offsets count from 1, so the origin is the byte before the data. For an INDEX at 0 with a
    // 2-byte count of 2 and 1-byte offsets, the offsets fill bytes 3 to 5, base is 6 and origin is
    // 5; offset 1 then means byte 6.
    Index index{GM_TRY(table.fetch(pos, base - pos)), off_size, base - 1, 0};
    // Ascending offsets from a first one that is not 0 to a last one inside the data pass every
    // check below; only an INDEX that fails is walked again for the first offset at fault. The
    // walk has no branch but its loop's, and is made once per offset size so the offsets read
    // without a loop of their own.
    const std::uint32_t first = index_offset(index.offsets, off_size, 0);
    const std::uint32_t last = index_offset(index.offsets, off_size, count);
    bool ascending = true;
    const auto walk = [&]<std::size_t N>() {
        const std::uint8_t* at = index.offsets.data();
        // This is the start of the last offset, not the end of the array: at rests on the offset
        // held in before, and each step compares the one after it.
        const std::uint8_t* const end = at + count * N;
        std::uint32_t descents = 0;
        std::uint32_t before = first;
        if constexpr (N == 2) {
            // Glyph programs mostly have 2-byte offsets: four of them from one 8-byte load.
            for (; end - at >= 8; at += 8) {
                // The load starts one offset past at. With at least 8 bytes up to end, it finishes
                // no later than end + 2, which is where the array stops.
                const auto word = be_load<std::uint64_t>(at + 2);
                // Lane 0 is the top 16 bits, the offset that comes first in the file.
                const auto lane = [word](int i) { return static_cast<std::uint32_t>(word >> (48 - 16 * i) & 0xFFFF); };
                descents |= static_cast<std::uint32_t>(lane(0) < before) | static_cast<std::uint32_t>(lane(1) < lane(0)) |
                            static_cast<std::uint32_t>(lane(2) < lane(1)) | static_cast<std::uint32_t>(lane(3) < lane(2));
                // Carried over so that the next step also compares across the boundary between two
                // loads.
                before = lane(3);
            }
        }
        if constexpr (N == 3) {
            // Programs past 64 KiB have 3-byte offsets: two of them from one 8-byte load, which
            // ends inside the array while a whole step is left.
            for (; end - at >= 8; at += 6) {
                const auto word = be_load<std::uint64_t>(at + 3);
                // The eight bytes hold two offsets and two spare bytes, hence the shifts by 40 and
                // 16. The spare bytes are read again by the next step, as at moves by 6.
                const auto one = static_cast<std::uint32_t>(word >> 40 & 0xFFFFFF);
                const auto two = static_cast<std::uint32_t>(word >> 16 & 0xFFFFFF);
                descents |= static_cast<std::uint32_t>(one < before) | static_cast<std::uint32_t>(two < one);
                before = two;
            }
        }
        // Takes what the wide loads left over, and the whole array for 1-byte and 4-byte offsets.
        while (at != end) {
            at += N;
            std::uint32_t next = 0;
            for (std::size_t i = 0; i < N; ++i) next = next << 8 | at[i];
            descents |= static_cast<std::uint32_t>(next < before);
            before = next;
        }
        ascending = descents == 0;
    };
    switch (off_size) {
    case 1: walk.operator()<1>(); break;
    case 2: walk.operator()<2>(); break;
    case 3: walk.operator()<3>(); break;
    default: walk.operator()<4>(); break;
    }
    if (first == 0 || !ascending || std::uint64_t{index.origin} + last > size) {
        std::uint32_t start = first;
        // One of the returns below is certain to be reached: a zero first offset fails at k = 1, a
        // descent fails where it occurs, and a last offset that is too large fails at k = count at
        // the latest.
        for (std::size_t k = 1; k <= count; ++k) {
            const std::uint32_t next = index_offset(index.offsets, off_size, k);
            if (start == 0 || next == 0) return fail(FontErrorKind::InvalidTrueTypeFont, "INDEX offset underflow");
            if (next < start) return fail(FontErrorKind::InvalidTrueTypeFont, "INDEX offsets out of order");
            // An offset equal to the table size is allowed, because it marks the end of an object
            // and not a byte to read.
            if (std::uint64_t{index.origin} + next > size)
                return fail(FontErrorKind::InvalidTrueTypeFont, "INDEX object overflow");
            start = next;
        }
    }
    // The last offset points just past the last object, which makes this the start of whatever
    // follows the INDEX.
    index.end = index.origin + last;
    return index;
}

// Converts an integer to 16.16 with saturation. 32767 becomes 2147418112, while 32768 gives
// FIXED_MAX and -32768 gives FIXED_MIN.
std::int32_t shifted_fixed(std::int64_t integer) noexcept {
    if (integer <= -32768) return FIXED_MIN;
    if (integer >= 32768) return FIXED_MAX;
    return static_cast<std::int32_t>(integer * 65536);
}

// A BCD real from the nibbles after byte 30 at pos.
std::pair<DictOperand, std::size_t> read_real(std::span<const std::uint8_t> d, std::size_t pos) {
    // The nibbles are spelled out as decimal text and converted in one go. Bytes 1E E2 A2 5F give
    // "-2.25", so fixed is -147456 and the integer part, rounded down by the shift, is -3.
    std::string text;
    for (std::size_t i = pos + 1; i < d.size(); ++i) {
        for (const int nibble : {d[i] >> 4, d[i] & 0xF}) {
            if (nibble <= 9) {
                text += static_cast<char>('0' + nibble);
            } else if (nibble == 0xA) {
                text += '.';
            } else if (nibble == 0xB) {
                text += 'E';
            } else if (nibble == 0xC) {
                text += "E-";
            } else if (nibble == 0xE) {
                text += '-';
            } else if (nibble == 0xF) {
                double value = 0.0;
                const char* first = text.data();
                const char* last = text.data() + text.size();
                const auto [ptr, ec] = std::from_chars(first, last, value);
                // Text that is not one complete finite number, such as one with two points, counts
                // as zero and does not fail the dictionary.
                if (ec != std::errc{} || ptr != last || !std::isfinite(value)) value = 0.0;
                const double scaled = value * 65536.0;
                std::int32_t fixed = 0;
                // Limits are tested on the double, because converting an out-of-range double to an
                // integer is undefined.
                if (scaled >= 2147483647.0)
                    fixed = FIXED_MAX;
                else if (scaled <= -2147483647.0)
                    fixed = FIXED_MIN;
                else
                    fixed = static_cast<std::int32_t>(std::round(scaled));
                // The end nibble closes its byte: if it is the high half, the low half is ignored.
                return {{fixed >> 16, fixed}, i + 1};
            }
            // 0xD is skipped.
        }
    }
    // Without an end nibble the value is zero and the rest of the dictionary is used up, which
    // ends the caller's loop.
    return {{0, 0}, d.size()};
}


// A value outside 16 bits becomes an absent string id, not an error and not a truncated id.
std::optional<std::uint16_t> sid_of(std::int32_t v) {
    if (v < 0 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

// The 2 is the width of the object count; CFF2 stores its count in 4 bytes.
Result<Index> read_index(const FileRange& table, std::size_t pos) { return read_index_of(table, pos, 2, false); }

Result<Index> read_index(std::span<const std::uint8_t> data, std::size_t pos) {
    return read_index(FileRange::borrowing(data), pos);
}

ByteObjects::ByteObjects(const FileRange& table, const Index& index) {
    // An empty index has no object 0 to ask for, so the members keep their defaults.
    if (index.size() == 0) return;
    const auto [first, end] = std::pair{index.object(0).first, index.end};
    bytes_ = table.part(first, end - first);
    offsets_ = index.offsets;
    off_size_ = index.off_size;
    // Offsets are kept as stored in the file, and bytes_ begins at the first object, so the first
    // raw offset is needed to relate the two.
    first_ = index_offset(index.offsets, index.off_size, 0);
}

ByteObjects::ByteObjects(const std::vector<std::vector<std::uint8_t>>& objects) {
    // Built objects (tests, small programs) are held with 4-byte offsets from 0.
    std::vector<std::uint8_t> bytes, offsets;
    offsets.reserve(4 * (objects.size() + 1));
    // Writes big-endian, the byte order that file offsets have, so both constructors leave the
    // same layout behind.
    const auto put = [&offsets](std::size_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) offsets.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    put(0);
    for (const auto& o : objects) {
        bytes.insert(bytes.end(), o.begin(), o.end());
        // Each entry is the running end of the data, which is also the start of the next object:
        // objects of 2 and 3 bytes give 0, 2, 5.
        put(bytes.size());
    }
    // One buffer, so that the offsets live as long as the objects.
    const std::size_t offsets_size = offsets.size();
    offsets.insert(offsets.end(), bytes.begin(), bytes.end());
    const FileRange all = FileRange::copy_of(offsets);
    offsets_ = *all.fetch(0, offsets_size);
    bytes_ = all.part(offsets_size, bytes.size());
    off_size_ = 4;
}

// The object is deliberately left without an owner that destroys it, so the reference stays valid
// even while other statics are destroyed at exit.
const ByteObjects& Type2Decoder::NO_SUBRS = *new ByteObjects;

Result<Index> read_cff2_index(const FileRange& table, std::size_t pos) { return read_index_of(table, pos, 4, true); }

Result<Index> read_cff2_index(std::span<const std::uint8_t> data, std::size_t pos) {
    return read_cff2_index(FileRange::borrowing(data), pos);
}

// Returns the number in two forms, as an integer and as 16.16, with the position of the byte after
// it. The first byte selects the encoding, and each branch checks its own length before reading
// on.
Result<std::pair<DictOperand, std::size_t>> read_dict_number(std::span<const std::uint8_t> d, std::size_t pos) {
    using K = FontErrorKind;
    if (pos >= d.size()) return std::unexpected(err(K::InvalidTrueTypeFont, "CFF: dict number overflow"));
    const std::uint8_t b0 = d[pos];
    const std::size_t left = d.size() - pos;
    if (b0 == 28) {
        if (left < 3) return std::unexpected(err(K::InvalidTrueTypeFont, "CFF: shortint overflow"));
        const auto v = static_cast<std::int16_t>(be(d, pos + 1, 2));
        // -32768 is singled out to give the same lower limit as shifted_fixed.
        return std::pair{DictOperand{v, v == -32768 ? FIXED_MIN : v * 65536}, pos + 3};
    }
    if (b0 == 29) {
        if (left < 5) return std::unexpected(err(K::InvalidTrueTypeFont, "CFF: longint overflow"));
        const auto v = static_cast<std::int32_t>(be(d, pos + 1, 4));
        // A longint may exceed the 16.16 range. 100000 keeps its exact integer, which offsets rely
        // on, while its fixed form saturates.
        return std::pair{DictOperand{v, shifted_fixed(v)}, pos + 5};
    }
    if (b0 == 30) return read_real(d, pos);
    if (b0 == 255) {
        if (left < 5) return std::unexpected(err(K::InvalidTrueTypeFont, "CFF: fixed number overflow"));
        const auto v = static_cast<std::int32_t>(be(d, pos + 1, 4));
        // The bytes are already 16.16: 0x00018000 gives integer 1 and fixed 98304. The shift
        // rounds negative values down.
        return std::pair{DictOperand{v >> 16, v}, pos + 5};
    }
    if ((b0 >= 32 && b0 <= 246) || b0 == 27) {
        // One-byte numbers run from -107 for byte 32 to 107 for byte 246.
        const std::int32_t v = b0 == 27 ? -112 : b0 - 139;
        return std::pair{DictOperand{v, v * 65536}, pos + 1};
    }
    if (b0 >= 247 && b0 <= 250) {
        if (left < 2) return std::unexpected(err(K::InvalidTable, "CFF: positive number overflow"));
        // Two-byte positives continue where the one-byte form stops: 247 followed by 0 is 108, and
        // 250 followed by 255 is 1131.
        const std::int32_t v = (b0 - 247) * 256 + d[pos + 1] + 108;
        return std::pair{DictOperand{v, v * 65536}, pos + 2};
    }
    if (b0 >= 251 && b0 <= 254) {
        if (left < 2) return std::unexpected(err(K::InvalidTable, "CFF: negative number overflow"));
        // The mirror image of the positive form, from -108 to -1131.
        const std::int32_t v = -(b0 - 251) * 256 - d[pos + 1] - 108;
        return std::pair{DictOperand{v, v * 65536}, pos + 2};
    }
    return std::unexpected(err(K::InvalidTable, "CFF: invalid DICT number"));
}

// Operands pile up on a stack until an operator byte arrives, uses them and clears the stack.
// has_content records whether the dictionary held more than the two offset operators, which
// parse_cff uses to choose an error kind.
Result<TopDict> parse_top_dict(std::span<const std::uint8_t> bytes) {
    using K = FontErrorKind;
    TopDict t;
    std::vector<DictOperand> stack;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::uint8_t b = bytes[pos];
        // Bytes 22 to 26 and 31 also take this path, and read_dict_number rejects them.
        if (b >= 22) {
            auto [operand, next] = GM_TRY(read_dict_number(bytes, pos));
            stack.push_back(operand);
            pos = next;
            continue;
        }
        int op = b;
        ++pos;
        if (b == 12) {
            if (pos >= bytes.size()) return std::unexpected(err(K::InvalidArgument, "CFF: escaped dict op overflow"));
            // Two-byte operators map above 1200, clear of the one-byte codes, so a single switch
            // serves both: 12 followed by 30 becomes 1230.
            op = 1200 + bytes[pos++];
        }
        // Operators with one operand take the most recent one, whereas Private and ROS below read
        // from the bottom of the stack.
        const DictOperand* last = stack.empty() ? nullptr : &stack.back();
        switch (op) {
            case 17:
            case 15: {
                if (last == nullptr)
                    return std::unexpected(err(K::InvalidArgument, op == 17 ? "CFF: CharStrings operand missing"
                                                                            : "CFF: charset operand missing"));
                // A negative offset is stored as absent, so a negative CharStrings offset later
                // fails as a missing one.
                const auto value = last->integer >= 0 ? std::optional<std::uint32_t>(last->integer) : std::nullopt;
                (op == 17 ? t.charstrings_offset : t.charset_offset) = value;
                break;
            }
            case 18:
                if (stack.size() < 2) return std::unexpected(FontError(K::CffDictStackUnderflow));
                if (stack[0].integer < 0) return std::unexpected(err(K::InvalidFileFormat, "CFF: Private size is negative"));
                if (stack[1].integer < 0)
                    return std::unexpected(err(K::InvalidFileFormat, "CFF: Private offset is negative"));
                // The size comes first and the offset second, the order in which the operator
                // lists them.
                t.private_range = {static_cast<std::uint32_t>(stack[0].integer), static_cast<std::uint32_t>(stack[1].integer)};
                t.has_content = true;
                break;
            case 1230:
                if (stack.size() < 3) return std::unexpected(err(K::InvalidArgument, "CFF: ROS operands missing"));
                t.has_ros = true;
                // An id outside 16 bits is left absent here, and cid_info then treats the font as
                // having no CID data.
                t.registry_sid = sid_of(stack[0].integer);
                t.ordering_sid = sid_of(stack[1].integer);
                t.supplement = stack[2].integer;
                t.has_content = true;
                break;
            // For the five name operators a missing operand clears the id without failing.
            case 0: t.version_sid = last ? sid_of(last->integer) : std::nullopt; t.has_content = true; break;
            case 1: t.notice_sid = last ? sid_of(last->integer) : std::nullopt; t.has_content = true; break;
            case 2: t.full_name_sid = last ? sid_of(last->integer) : std::nullopt; t.has_content = true; break;
            case 3: t.family_name_sid = last ? sid_of(last->integer) : std::nullopt; t.has_content = true; break;
            case 4: t.weight_sid = last ? sid_of(last->integer) : std::nullopt; t.has_content = true; break;
            case 1201:
                t.is_fixed_pitch = last != nullptr && last->integer != 0;
                t.has_content = true;
                break;
            case 1202:
                t.italic_angle = last ? last->fixed : 0;
                t.has_content = true;
                break;
            case 1203:
                // Clamped before the cast, which would otherwise wrap a large value to an
                // unrelated one.
                t.underline_position = static_cast<std::int16_t>(last ? std::clamp(last->integer, -32768, 32767) : 0);
                t.has_content = true;
                break;
            case 1204:
                t.underline_thickness = static_cast<std::uint16_t>(last ? std::clamp(last->integer, 0, 65535) : 0);
                t.has_content = true;
                break;
            default:
                // An unhandled operator counts as content if it had operands, though its values
                // are dropped.
                if (!stack.empty()) t.has_content = true;
                break;
        }
        stack.clear();
    }
    // Operands left at the end with no operator after them are ignored.
    return t;
}

// Resolves an id in the standard strings first, then in the font's own list, which continues the
// numbering. An id that leads nowhere, or text that is not valid UTF-8, gives no string; an error
// means that reading the string failed.
Result<std::optional<std::string>> sid_string(std::uint16_t sid, const Strings& strings) {
    if (sid == 65535) return std::nullopt;
    const auto standard = standard_strings();
    if (sid < standard.size()) return std::string(standard[sid]);
    const std::size_t i = sid - standard.size();
    if (i >= strings.size()) return std::nullopt;
    const auto text = GM_TRY(strings[i]);
    if (!utf8::is_valid(text)) return std::nullopt;
    return std::string(text.begin(), text.end());
}

Result<font::Type1FontInfo> TopDict::font_info(const Strings& strings) const {
    // Keeps an absent id apart from a failed read: the first gives an empty field, the second
    // stops font_info.
    const auto text = [&](const std::optional<std::uint16_t>& sid) -> Result<std::optional<std::string>> {
        if (!sid) return std::nullopt;
        return sid_string(*sid, strings);
    };
    font::Type1FontInfo info;
    info.version = GM_TRY(text(version_sid));
    info.notice = GM_TRY(text(notice_sid));
    info.full_name = GM_TRY(text(full_name_sid));
    info.family_name = GM_TRY(text(family_name_sid));
    info.weight = GM_TRY(text(weight_sid));
    info.is_fixed_pitch = is_fixed_pitch;
    info.italic_angle = italic_angle;
    info.underline_position = underline_position;
    info.underline_thickness = underline_thickness;
    return info;
}

// Builds the list in which position g holds the CID of glyph g. A font without a usable ROS entry
// is not an error and gives an empty result.
Result<std::optional<CffCidInfo>> TopDict::cid_info(const FileRange& table, const Strings& strings,
                                                    std::size_t glyph_count) const {
    using K = FontErrorKind;
    if (!has_ros || !registry_sid || !ordering_sid || *registry_sid == 65535) return std::optional<CffCidInfo>{};
    CffCidInfo info;
    info.registry = GM_TRY(sid_string(*registry_sid, strings));
    info.ordering = GM_TRY(sid_string(*ordering_sid, strings));
    info.supplement = supplement;
    if (glyph_count == 0) return std::optional<CffCidInfo>{std::move(info)};
    // Glyph 0 is not stored in the charset and has CID 0, so the data below starts with glyph 1. A
    // font with that glyph alone needs no charset.
    info.glyph_cids.push_back(0);
    if (glyph_count == 1) return std::optional<CffCidInfo>{std::move(info)};
    if (!charset_offset) return std::unexpected(err(K::InvalidFileFormat, "CFF: CID charset missing"));
    // Offsets 0 to 2 select predefined charsets and are not positions in the table.
    if (*charset_offset < 3)
        return std::unexpected(err(K::InvalidFileFormat, "CFF: predefined charset cannot supply CID mapping"));
    if (*charset_offset >= table.size()) return std::unexpected(err(K::InvalidTable, "CFF: charset format missing"));
    // Each range names at least one glyph in at most four bytes, so the charset ends inside this.
    const auto data = GM_TRY(table.fetch(
        *charset_offset, std::min<std::uint64_t>(table.size() - *charset_offset, 1 + 4 * std::uint64_t{glyph_count})));
    std::size_t pos = 0;
    const std::uint8_t format = data[pos++];
    if (format > 2) return std::unexpected(err(K::InvalidFileFormat, "CFF: unsupported charset format"));
    info.glyph_cids.reserve(glyph_count);
    if (format == 0) {
        // Format 0 stores one 2-byte CID for each glyph after the first.
        while (info.glyph_cids.size() < glyph_count) {
            if (data.size() - pos < 2) return std::unexpected(err(K::InvalidTable, "CFF: charset format 0 CID overflow"));
            info.glyph_cids.push_back(static_cast<std::uint16_t>(be(data, pos, 2)));
            pos += 2;
        }
        return std::optional<CffCidInfo>{std::move(info)};
    }
    // The range formats differ in the width of the count that follows the first CID: one byte in
    // format 1, two in format 2.
    const std::size_t left_size = format == 1 ? 1 : 2;
    while (info.glyph_cids.size() < glyph_count) {
        if (data.size() - pos < 2)
            return std::unexpected(err(K::InvalidTable, format == 1 ? "CFF: charset format 1 first CID overflow"
                                                                    : "CFF: charset format 2 first CID overflow"));
        const std::uint32_t first = be(data, pos, 2);
        pos += 2;
        if (data.size() - pos < left_size)
            return std::unexpected(format == 1 ? err(K::UnknownFileFormat, "CFF: charset format 1 range overflow")
                                               : err(K::InvalidTable, "CFF: charset format 2 range overflow"));
        const std::uint32_t n_left = be(data, pos, left_size);
        pos += left_size;
        // n_left counts the glyphs after the first, so first = 10 and n_left = 2 yield 10, 11 and
        // 12. A range longer than the font is cut off at glyph_count.
        for (std::uint32_t k = 0; k <= n_left && info.glyph_cids.size() < glyph_count; ++k) {
            // Tested per stored glyph, so a range running past 65535 fails only if the font has
            // glyphs for that part.
            if (first + k > 65535) return std::unexpected(err(K::InvalidTable, "CFF: charset CID range overflow"));
            info.glyph_cids.push_back(static_cast<std::uint16_t>(first + k));
        }
    }
    return std::optional<CffCidInfo>{std::move(info)};
}

namespace {

// The Private DICT's local subroutines (its Subrs operand is an offset from the dictionary).
Result<ByteObjects> read_local_subrs(const FileRange& table, const TopDict& top_dict) {
    if (!top_dict.private_range) return ByteObjects{};
    const auto [size, offset] = *top_dict.private_range;
    // A range outside the table gives no subroutines here; parse_cff runs the seed reader first,
    // and that one reports it as an error.
    if (size == 0 || offset == 0 || offset > table.size() || size > table.size() - offset) return ByteObjects{};
    const auto dict = GM_TRY(table.fetch(offset, size));
    std::vector<DictOperand> stack;
    std::size_t pos = 0;
    while (pos < dict.size()) {
        const std::uint8_t b = dict[pos];
        // Treats these bytes as operators, which leaves 27 to 30 and 32 to 254 for
        // read_dict_number.
        if (b < 27 || b == 31 || b == 255) {
            ++pos;
            // Skips the second byte of an escaped operator, so that 12 followed by 19 is not taken
            // for Subrs. Running past the end just stops the loop.
            if (b == 12) ++pos;
            if (b == 19 && !stack.empty() && stack.back().integer > 0) {
                // Added in 64 bits, because two large 32-bit values could wrap to a position
                // inside the table.
                const std::uint64_t at = std::uint64_t{offset} + static_cast<std::uint64_t>(stack.back().integer);
                if (at >= table.size()) return std::unexpected(err(FontErrorKind::InvalidTable, "CFF: local Subrs out of range"));
                return ByteObjects(table, GM_TRY(read_index(table, static_cast<std::size_t>(at))));
            }
            stack.clear();
            continue;
        }
        auto [operand, next] = GM_TRY(read_dict_number(dict, pos));
        stack.push_back(operand);
        pos = next;
    }
    return ByteObjects{};
}

}  // namespace

// Returns 0 when there is no Private DICT, the default seed when the dictionary sets none or sets
// zero, and otherwise the magnitude of the value.
Result<std::uint32_t> parse_cff_private_random_seed(const FileRange& table, const TopDict& top_dict) {
    using K = FontErrorKind;
    if (!top_dict.private_range) return 0u;
    const auto [size, offset] = *top_dict.private_range;
    if (size == 0 || offset == 0) return 0u;
    if (offset > table.size() || size > table.size() - offset)
        return std::unexpected(err(K::InvalidTable, "CFF: Private dictionary out of range"));
    const auto dict = GM_TRY(table.fetch(offset, size));
    std::vector<DictOperand> stack;
    std::optional<std::int32_t> seed;
    std::size_t pos = 0;
    while (pos < dict.size()) {
        const std::uint8_t b = dict[pos];
        if (b < 27 || b == 31 || b == 255) {
            ++pos;
            if (b == 12) {
                if (pos >= dict.size()) return std::unexpected(err(K::InvalidArgument, "CFF: Private escaped op overflow"));
                // Only the escaped form is the seed; a plain 19 is the Subrs operator and just
                // clears the stack. If the seed is repeated, the last one counts.
                if (dict[pos++] == 19) {
                    if (stack.empty())
                        return std::unexpected(err(K::InvalidArgument, "CFF: initialRandomSeed operand missing"));
                    seed = stack.back().integer;
                }
            }
            stack.clear();
            continue;
        }
        auto [operand, next] = GM_TRY(read_dict_number(dict, pos));
        stack.push_back(operand);
        pos = next;
    }
    if (!seed || *seed == 0) return DEFAULT_RANDOM_SEED;
    // The magnitude as unsigned, so that the most negative value has one too.
    return *seed < 0 ? 0u - static_cast<std::uint32_t>(*seed) : static_cast<std::uint32_t>(*seed);
}

// Copies the bytes because the resulting table goes on reading programs from its range after this
// call.
Result<CffTable> parse_cff(std::span<const std::uint8_t> data) { return parse_cff(FileRange::copy_of(data)); }

Result<CffTable> parse_cff(const FileRange& table) {
    using K = FontErrorKind;
    if (table.size() < 4) return std::unexpected(err(K::InvalidTable, "CFF: header too short"));
    // Header byte 2 is the header size and so the position of the Name INDEX. The names themselves
    // are not used, just the end of their INDEX.
    const Index names = GM_TRY(read_index(table, GM_TRY(table.fetch(2, 1))[0]));
    const Index top_dicts = GM_TRY(read_index(table, names.end));
    if (top_dicts.size() == 0) return std::unexpected(err(K::InvalidTrueTypeFont, "CFF: missing Top DICT"));
    // Read before the aggregate: an early return from inside its braces would skip destroying
    // the range already copied into it.
    const Index string_index = GM_TRY(read_index(table, top_dicts.end));
    // Pairs the table with its string offsets, so a string is fetched when an id asks for it.
    const Strings strings{table, string_index};
    const Index gsubrs = GM_TRY(read_index(table, strings.index.end));
    // Takes the first Top DICT; further ones are not read.
    const auto [top_start, top_end] = top_dicts.object(0);
    const TopDict top = GM_TRY(parse_top_dict(GM_TRY(table.fetch(top_start, top_end - top_start))));
    if (!top.charstrings_offset)
        return std::unexpected(
            err(top.has_content ? K::InvalidTable : K::InvalidArgument, "CFF: missing CharStrings offset"));
    const Index charstrings = GM_TRY(read_index(table, *top.charstrings_offset));
    CffTable t;
    t.font_info = GM_TRY(top.font_info(strings));
    // The number of CharStrings is the glyph count, so that INDEX has to be read before the
    // charset.
    t.cid_info = GM_TRY(top.cid_info(table, strings, charstrings.size()));
    const std::uint32_t seed = GM_TRY(parse_cff_private_random_seed(table, top));
    t.charstrings = ByteObjects(table, charstrings);
    t.global_subrs = ByteObjects(table, gsubrs);
    t.local_subrs = GM_TRY(read_local_subrs(table, top));
    t.initial_random_seed = seed;
    t.random_state = RandomState(seed);
    return t;
}

Result<Cff2Table> parse_cff2(std::span<const std::uint8_t> data) { return parse_cff2(FileRange::copy_of(data)); }

// CFF2 has no Name or String INDEX: the Top DICT follows the header directly, with its length in
// header bytes 3 and 4. The global subroutine INDEX comes right after it.
Result<Cff2Table> parse_cff2(const FileRange& table) {
    using K = FontErrorKind;
    if (table.size() < 5) return std::unexpected(err(K::InvalidTable, "CFF2: header too short"));
    const auto header = GM_TRY(table.fetch(0, 5));
    if (header[0] != 2) return std::unexpected(err(K::UnknownFileFormat, "CFF2: unsupported major version"));
    const std::size_t header_size = header[2];
    if (header_size < 5) return std::unexpected(err(K::UnknownFileFormat, "CFF2: invalid header size"));
    const std::size_t top_length = be(header, 3, 2);
    // At most 255 + 65535, so the sum cannot overflow.
    if (header_size + top_length > table.size())
        return std::unexpected(err(K::UnknownFileFormat, "CFF2: Top DICT truncated"));
    const TopDict top = GM_TRY(parse_top_dict(GM_TRY(table.fetch(header_size, top_length))));
    if (!top.charstrings_offset) return std::unexpected(err(K::InvalidTable, "CFF2: missing CharStrings offset"));
    // Read for its errors alone; on success the index is dropped.
    if (auto gsubrs = read_cff2_index(table, header_size + top_length); !gsubrs) {
        FontError e = std::move(gsubrs).error();
        // Matches the exact texts that read_index_of builds for CFF2. These three faults get
        // another kind here, but keep InvalidTable when the CharStrings INDEX has them.
        if (e.message == "CFF2: INDEX count overflow" || e.message == "CFF2: INDEX object overflow" ||
            e.message == "CFF2: INDEX offsets out of order")
            e.kind = K::UnknownFileFormat;
        return std::unexpected(std::move(e));
    }
    Cff2Table t;
    t.charstrings = ByteObjects(table, GM_TRY(read_cff2_index(table, *top.charstrings_offset)));
    return t;
}

// Parsing checks where a program lies but not what it contains, so faults inside a program first
// appear here, for the glyph being loaded.
Result<glyf::GlyphOutline> CffTable::load_glyph(std::uint16_t glyph_index) const {
    if (glyph_index >= charstrings.size())
        return std::unexpected(err(FontErrorKind::InvalidArgument, "CFF: glyph index out of range"));
    Type2Decoder decoder(GM_TRY(charstrings.object(glyph_index)), global_subrs, random_state, local_subrs);
    return decoder.decode();
}

Result<glyf::GlyphOutline> Cff2Table::load_glyph(std::uint16_t glyph_index) const {
    if (glyph_index >= charstrings.size())
        return std::unexpected(err(FontErrorKind::InvalidArgument, "CFF2: glyph index out of range"));
    const auto stored = GM_TRY(charstrings.object(glyph_index));
    // Copied because the stored bytes cannot be extended in place. CFF2 programs carry no end
    // operator of their own, so one is appended for the decoder both formats share.
    std::vector<std::uint8_t> program(stored.begin(), stored.end());
    program.push_back(14);  // endchar
    Type2Decoder decoder(program, Type2Decoder::NO_SUBRS, random_state);
    return decoder.decode();
}

}  // namespace glyphmill::tt::cff
