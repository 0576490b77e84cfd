// Classic TIFF header and one image directory (IFD): entries, the value lists of the tags the
// decoder interprets, and the metadata and opaque blocks it keeps.

#include "codecs/tiff/ifd.hpp"

#include <algorithm>
#include <string>

#include "byte_cursor.hpp"

namespace tarnwick::codecs::tiff::decode {

using error::CodecError;

namespace {

// Turns the first bytes of a classic TIFF into a byte order and a directory offset, then turns the
// directory at that offset into lookup tables. Parsing walks the entries in file order and checks
// the range of each value whose size it knows. Integer lists stay in the file behind descriptors,
// while values the decoder does not interpret are copied out when the caller asks for that. The
// accessors decode from the borrowed input on demand, so that buffer must outlive the Directory.
// Length checks that fail report the smallest total length that would pass them, which sets short
// input apart from malformed input.
std::unexpected<CodecError> need_more(const char* msg, std::uint64_t minimum) {
    return std::unexpected(CodecError::need_more(msg, minimum));
}

// Byte size of one value of a field type; 0 for types outside 1..12.
constexpr std::uint64_t type_size(std::uint16_t type) noexcept {
    // Indexed by the field type itself, with a dummy at index 0: type 3 gives 2 bytes, type 5
    // gives 8. A result of 0 tells the parser that it cannot size the value.
    constexpr std::uint8_t sizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < 13 ? sizes[type] : 0;
}

// The parser casts a type that passes here straight to FieldWidth, so this set and that enum must
// change together.
constexpr bool is_integral(std::uint16_t type) noexcept { return type == 1 || type == 3 || type == 4; }

// A tag listed here is never copied and is reachable only through its descriptor. Adding one takes
// it away from opaque(), so its readers would have to move to values() or one().
constexpr bool is_interpreted(std::uint16_t t) noexcept {
    switch (t) {
        case 256: case 257: case 258: case 259: case 262: case 273: case 277: case 278: case 279:
        case 284: case 317: case 320: case 322: case 323: case 324: case 325: case 338: case 339:
            return true;
        default: return false;
    }
}

constexpr bool is_metadata(std::uint16_t t) noexcept {
    return t == 270 || t == 305 || t == 306 || t == 315 || t == 33432 || t == 34675;
}

// Called for 256, 257, 322 and 323 only, so the default stands for 323.
const char* dimension_word(std::uint16_t t) noexcept {
    switch (t) {
        case 256: return "width";
        case 257: return "height";
        case 322: return "tile width";
        default: return "tile height";
    }
}

}  // namespace

Result<Header> parse_header(std::span<const std::uint8_t> input) {
    if (input.size() < 2) return need_more("TIFF byte-order marker is truncated", 2);
    bool be = false;
    if (input[0] == 'I' && input[1] == 'I') be = false;
    else if (input[0] == 'M' && input[1] == 'M') be = true;
    else return std::unexpected(CodecError::malformed("TIFF byte-order marker is invalid"));
    if (input.size() < 4) return need_more("TIFF magic is truncated", 4);
    const std::uint8_t a = input[2], b = input[3];
    // 42 is accepted in either byte order whatever the marker says, while 43 has to match it. MM
    // followed by 42, 0 therefore passes, and its offsets are still read as big endian.
    const bool classic = (a == 42 && b == 0) || (a == 0 && b == 42);
    const bool big = be ? (a == 0 && b == 43) : (a == 43 && b == 0);
    if (!classic && !big) return std::unexpected(CodecError::malformed("TIFF magic is invalid"));
    if (big) return std::unexpected(CodecError::malformed("TIFF BigTIFF directory layout is unsupported"));
    ByteCursor cur(input, 4);
    const std::uint32_t first_ifd = TW_TRY(cur.u32(be, "TIFF directory offset is truncated"));
    return Header{be, first_ifd};
}

Result<Directory> Directory::parse(std::span<const std::uint8_t> input, std::uint32_t offset, bool big_endian) {
    return detail::parse_directory(input, offset, big_endian, true);
}

// Any failure drops the whole directory. With `retain` false the metadata and opaque lists stay
// empty and the limit on copied bytes is not applied; entries, descriptors and the next offset
// come out the same.
Result<Directory> detail::parse_directory(std::span<const std::uint8_t> input, std::uint32_t offset,
                                          bool big_endian, bool retain) {
    const std::uint64_t len = input.size();
    const std::uint64_t o = offset;  // u32 in u64: every sum below stays far from overflow
    if (o + 2 > len) return need_more("TIFF directory entry count is truncated", o + 2);
    ByteCursor cur(input, static_cast<std::size_t>(o));
    const std::uint16_t n = TW_TRY(cur.u16(big_endian, "TIFF directory entry count is truncated"));
    if (n > MAX_DIRECTORY_ENTRIES)
        return std::unexpected(CodecError::malformed("TIFF directory contains too many entries"));

    Directory dir;
    dir.input = input;
    dir.big_endian = big_endian;
    dir.entries.reserve(n);
    // Entries may point at the same bytes; bounding the copies by the input keeps a small
    // file from asking for gigabytes of retained blocks.
    std::uint64_t retained = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t e = o + 2 + 12 * i;
        if (e + 12 > len) return need_more("TIFF directory entry is truncated", e + 12);
        // The cursor sits at e: each entry reads its whole 12 bytes, whatever it keeps.
        const std::uint16_t t = TW_TRY(cur.u16(big_endian, "TIFF directory entry is truncated"));
        const std::uint16_t type = TW_TRY(cur.u16(big_endian, "TIFF directory entry is truncated"));
        const std::uint64_t count = TW_TRY(cur.u32(big_endian, "TIFF directory entry is truncated"));
        const std::uint32_t offset_field = TW_TRY(cur.u32(big_endian, "TIFF directory entry is truncated"));
        // Limiting sizes to SHORT and LONG keeps them within 32 bits, which the pixel-count
        // product in the dimension check relies on.
        if ((t == 256 || t == 257 || t == 322 || t == 323) && type != 3 && type != 4)
            return std::unexpected(
                CodecError::dimensions(std::string("TIFF ") + dimension_word(t) + " has an invalid field type"));
        // Without this, a RATIONAL or ASCII value would get no descriptor, and callers that fall
        // back to a default would treat the tag as absent.
        if ((t == 258 || t == 259 || t == 262 || t == 277 || t == 320 || t == 339) && !is_integral(type))
            return std::unexpected(CodecError::malformed("TIFF tag " + std::to_string(t) +
                                                         " has unsupported field type " + std::to_string(type)));
        dir.entries.push_back({t, type});
        const std::uint64_t size = type_size(type);
        // A value of unknown size can be neither located nor checked. Its entry is already
        // recorded, so field_type() sees it and byte_length() still counts its 12 bytes.
        if (size == 0) continue;
        const std::uint64_t bytes = count * size;  // < 2^35
        // Values of up to four bytes sit in the entry in place of the offset: two SHORTs are read
        // at e + 8, while three need 6 bytes and lie at offset_field.
        const std::uint64_t pos = bytes <= 4 ? e + 8 : offset_field;
        if (pos + bytes > len) return need_more("TIFF directory value is out of bounds", pos + bytes);

        const bool interpreted = is_interpreted(t);
        // Done before the copy decision, so integer tags outside the interpreted set can be read
        // through one() and values() as well.
        if (is_integral(type))
            dir.descriptors.push_back({count, pos, bytes, t, static_cast<FieldWidth>(type)});
        if (interpreted || !retain) continue;
        retained += bytes;
        if (retained > len)
            return std::unexpected(CodecError::malformed("TIFF directory values repeat more bytes than the file holds"));
        const auto value = input.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(bytes));
        // The key is the tag's two bytes as stored, in the file's own order, which is why opaque()
        // has to compare by byte order.
        types::Bytes key(input.begin() + static_cast<std::ptrdiff_t>(e),
                         input.begin() + static_cast<std::ptrdiff_t>(e + 2));
        if (is_metadata(t)) dir.metadata.push_back({std::move(key), types::Bytes(value.begin(), value.end())});
        else dir.opaque_blocks.push_back({std::move(key), types::Bytes(value.begin(), value.end()), true});
    }
    const std::uint64_t next = o + 2 + 12 * std::uint64_t{n};
    if (next + 4 > len) return need_more("TIFF next-directory offset is truncated", next + 4);
    dir.next_ifd = TW_TRY(cur.u32(big_endian, "TIFF next-directory offset is truncated"));
    return dir;
}

// Duplicate tags are kept in file order and the first one wins. The pointer goes stale if the
// descriptor list changes or the Directory goes away.
const ValueDescriptor* Directory::descriptor(std::uint16_t t) const noexcept {
    const auto it = std::find_if(descriptors.begin(), descriptors.end(), [t](const auto& d) { return d.tag == t; });
    return it == descriptors.end() ? nullptr : &*it;
}

std::optional<std::uint16_t> Directory::field_type(std::uint16_t t) const noexcept {
    const auto it = std::find_if(entries.begin(), entries.end(), [t](const Entry& e) { return e.tag == t; });
    if (it == entries.end()) return std::nullopt;
    return it->field_type;
}

std::optional<std::vector<std::uint64_t>> Directory::values(std::uint16_t t) const {
    const ValueDescriptor* d = descriptor(t);
    if (!d) return std::nullopt;
    // The range was checked against the input at parse time, so the list is at most input-sized.
    std::vector<std::uint64_t> out(static_cast<std::size_t>(d->count));
    ByteCursor cur(input, static_cast<std::size_t>(d->position));
    for (auto& v : out) {
        const auto value = read_value(cur, d->width);
        if (!value) return std::nullopt;
        v = *value;
    }
    return out;
}

// An empty list gives nothing here, so one_or() falls back, whereas values() returns an empty
// vector for the same tag.
std::optional<std::uint64_t> Directory::one(std::uint16_t t) const noexcept {
    const ValueDescriptor* d = descriptor(t);
    if (!d || d->count == 0) return std::nullopt;
    ByteCursor cur(input, static_cast<std::size_t>(d->position));
    return read_value(cur, d->width);
}

std::optional<std::uint64_t> Directory::read_value(ByteCursor& cur, FieldWidth width) const noexcept {
    unsigned n = 4;
    switch (width) {
        case FieldWidth::Byte: n = 1; break;
        case FieldWidth::Short: n = 2; break;
        case FieldWidth::Long: break;
    }
    return cur.uint_if_present(n, big_endian);
}

const types::OpaqueBlock* Directory::opaque(std::uint16_t t) const noexcept {
    const std::uint8_t hi = static_cast<std::uint8_t>(t >> 8), lo = static_cast<std::uint8_t>(t);
    for (const auto& b : opaque_blocks) {
        if (b.key.size() != 2) continue;
        // Tag 530 is 0x0212, stored as 02 12 in a big-endian file and as 12 02 in a little-endian
        // one.
        const bool match = big_endian ? (b.key[0] == hi && b.key[1] == lo) : (b.key[0] == lo && b.key[1] == hi);
        if (match) return &b;
    }
    return nullptr;
}

std::optional<std::uint32_t> Directory::read_u32(std::span<const std::uint8_t> b, std::size_t at) const noexcept {
    return ByteCursor(b, at).uint_if_present(4, big_endian);
}

}  // namespace tarnwick::codecs::tiff::decode
