// EXIF orientation: the lookup in the first IFD, the rewritten block and the upright image.

#include "ops/exif.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "ops/imageops.hpp"
#include "ops/transpose.hpp"

namespace zarvel::ops::exif {

namespace {

// Reads the TIFF structure inside an EXIF block to find how an image must be turned, and rebuilds
// the block to match the turned image. exif_transpose drives both steps: the orientation picks the
// transpose, the new bytes are made from the same block, and they are attached to the result. Both
// steps begin with tiff_of, and the offsets they then follow count from the TIFF header, not from
// the start of the block. Dropping entries slides the later bytes down, so OffsetFixer walks the
// linked IFDs and corrects what points at them.
constexpr std::uint16_t ORIENTATION = 274;
// Tags whose LONG value is the offset of another IFD: EXIF, GPS, interoperability.
constexpr std::array<std::uint16_t, 3> POINTER_TAGS{34665, 34853, 40965};
// Tags whose values are offsets of data: strip, free-space and tile offsets, the thumbnail.
constexpr std::array<std::uint16_t, 4> OFFSET_VALUE_TAGS{273, 288, 324, 513};
// Bounds the walk over linked IFDs, and with it the linear search through the visited ones.
constexpr std::size_t MAX_IFDS = 64;

struct Tiff {
    std::size_t start = 0;  // after an "Exif\0\0" prefix
    bool little = false;
    // Counted from start and not yet checked against the block's size; the callers do that.
    std::uint32_t first_ifd = 0;
};

// Assembles n bytes, at most 4, in the given byte order. The caller must have checked that at + n
// lies within b. The bytes 01 12 read big-endian give 0x0112 = 274, the Orientation tag.
std::uint32_t read(std::span<const std::uint8_t> b, std::size_t at, std::size_t n, bool little) noexcept {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t byte = b[at + i];
        v |= little ? byte << (8 * i) : byte << (8 * (n - 1 - i));
    }
    return v;
}

// The inverse of read: stores the low n bytes of v and drops higher bits. The bytes must already
// exist, as nothing is resized here.
void write(std::span<std::uint8_t> b, std::size_t at, std::size_t n, std::uint32_t v, bool little) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t shift = little ? 8 * i : 8 * (n - 1 - i);
        b[at + i] = static_cast<std::uint8_t>(v >> shift);
    }
}

std::optional<Tiff> tiff_of(std::span<const std::uint8_t> exif) {
    // Guards the six-byte comparison below; the size is tested again after a prefix is skipped,
    // since the TIFF header needs eight bytes of its own.
    if (exif.size() < 8) return std::nullopt;
    Tiff t;
    if (std::memcmp(exif.data(), "Exif\0\0", 6) == 0) t.start = 6;
    const auto d = exif.subspan(t.start);
    if (d.size() < 8) return std::nullopt;
    if (d[0] == 'M' && d[1] == 'M' && d[2] == 0x00 && d[3] == 0x2A) t.little = false;
    else if (d[0] == 'I' && d[1] == 'I' && d[2] == 0x2A && d[3] == 0x00) t.little = true;
    else return std::nullopt;
    t.first_ifd = read(d, 4, 4, t.little);
    return t;
}

// Bytes in one value of a TIFF field type. An unknown type gives 0, which makes entry treat its
// value field as holding no offset.
std::size_t type_size(std::uint32_t type) noexcept {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: case 12: return 8;
        default: return 0;
    }
}

// Lowers the offsets of a rewritten block that point past the old entry table.
struct OffsetFixer {
    std::span<std::uint8_t> t;
    bool little;
    // ifd0 and old_end enclose the first IFD's count and entries as they lay before the rewrite;
    // shift is the number of bytes removed, 12 for each dropped entry.
    std::uint64_t ifd0, old_end, shift;
    // Both hold offsets as they were before the rewrite, so one IFD compares equal however it was
    // reached.
    std::vector<std::uint32_t> queue, seen;
    // Offset values are lowered once each, and no more of them are visited than the block
    // has bytes: entries sharing one value array (or hostile counts) cannot lower a value
    // twice or make the walk quadratic.
    std::vector<bool> lowered;
    std::size_t budget;

    // Returns the value from before the change, which the queue and moved expect. With ifd0 at 8
    // and two entries, old_end is 8 + 2 + 24 = 34; after one is dropped, a stored 40 becomes 28,
    // while 0 or any other value below 34 stays.
    [[nodiscard]] std::uint32_t fix_at(std::size_t at, std::size_t n = 4) {
        const std::uint32_t v = read(t, at, n, little);
        if (v >= old_end) write(t, at, n, static_cast<std::uint32_t>(v - shift), little);
        return v;
    }
    // Where data at old offset v lies now; none inside the old entry table.
    [[nodiscard]] std::optional<std::uint64_t> moved(std::uint64_t v) const {
        if (v >= old_end) return v - shift;
        if (v >= ifd0) return std::nullopt;
        return v;
    }
    void entry(std::size_t at) {
        const std::uint32_t tag = read(t, at, 2, little), type = read(t, at + 2, 2, little);
        const std::uint32_t count = read(t, at + 4, 4, little);
        const bool pointer = std::find(POINTER_TAGS.begin(), POINTER_TAGS.end(), tag) != POINTER_TAGS.end() &&
                             (type == 4 || type == 13) && count == 1;
        const std::size_t size = type_size(type);
        // Values of more than 4 bytes are stored elsewhere and the field holds their offset: two
        // SHORTs fit, three need 6 bytes and do not. The product is taken in 64 bits so that a
        // huge count cannot wrap.
        const bool out_of_line = size != 0 && std::uint64_t{size} * count > 4;
        if (pointer) {
            queue.push_back(fix_at(at + 8));
            return;
        }
        const std::uint32_t where = out_of_line ? fix_at(at + 8) : 0;
        if (std::find(OFFSET_VALUE_TAGS.begin(), OFFSET_VALUE_TAGS.end(), tag) == OFFSET_VALUE_TAGS.end() ||
            (type != 3 && type != 4)) {
            return;
        }
        // The array has already slid down with the rest of the data, so its old offset must be
        // translated before reading. Inline values sit in the entry itself, whose position is
        // already the new one.
        const auto values = out_of_line ? moved(where) : std::optional<std::uint64_t>(at + 8);
        if (!values) return;
        for (std::uint64_t i = 0, v = *values; i < count && v + size <= t.size() && budget != 0; ++i, v += size) {
            --budget;
            if (lowered[v]) continue;
            lowered[v] = true;
            (void)fix_at(v, size);
        }
    }
    // An IFD at old offset `q` (not IFD 0): its entries and its next-IFD offset.
    void ifd(std::uint32_t q) {
        // Offset 0 ends a chain. A repeated offset is a loop or a shared IFD, and a second visit
        // would lower its offsets again.
        if (q == 0 || std::find(seen.begin(), seen.end(), q) != seen.end() || seen.size() >= MAX_IFDS) return;
        seen.push_back(q);
        std::uint64_t at = q;
        if (q >= old_end) at = q - shift;
        else if (q >= ifd0) return;  // inside the old table: nothing sound to read
        if (at + 2 > t.size()) return;
        const std::uint32_t count = read(t, at, 2, little);
        std::uint64_t e = at + 2;
        for (std::uint32_t i = 0; i < count && e + 12 <= t.size(); ++i, e += 12) entry(e);
        // The next-IFD offset directly follows the last entry, so it is read only if the loop got
        // through the full count and was not stopped by the end of the block.
        if (e + 4 <= t.size() && e == at + 2 + 12ull * count) queue.push_back(fix_at(e));
    }
    void drain() {
        // Indexed because ifd appends to the queue while it is being walked, which could
        // invalidate iterators.
        for (std::size_t i = 0; i < queue.size() && seen.size() < MAX_IFDS; ++i) ifd(queue[i]);
    }
};

}  // namespace

std::optional<std::string_view> orientation_transpose(std::span<const std::uint8_t> exif) {
    const auto t = tiff_of(exif);
    if (!t) return std::nullopt;
    const auto d = exif.subspan(t->start);
    const std::uint64_t o = t->first_ifd;
    if (o + 2 > d.size()) return std::nullopt;
    const std::uint32_t count = read(d, o, 2, t->little);
    std::optional<std::uint32_t> value;
    // A table cut short by the end of the block is searched as far as whole entries go. The first
    // match decides, and two bytes of its value field are read whatever type it declares.
    for (std::uint64_t i = 0, e = o + 2; i < count && e + 12 <= d.size(); ++i, e += 12) {
        if (read(d, e, 2, t->little) == ORIENTATION) {
            value = read(d, e + 8, 2, t->little);
            break;
        }
    }
    if (!value) return std::nullopt;
    // 1 means already upright and shares the default with undefined values, so exif_transpose
    // gives no image for either.
    switch (*value) {
        case 2: return "FLIP_LEFT_RIGHT";
        case 3: return "ROTATE_180";
        case 4: return "FLIP_TOP_BOTTOM";
        case 5: return "TRANSPOSE";
        case 6: return "ROTATE_270";
        case 7: return "TRANSVERSE";
        case 8: return "ROTATE_90";
        default: return std::nullopt;
    }
}

std::vector<std::uint8_t> without_orientation(std::span<const std::uint8_t> exif) {
    const std::vector<std::uint8_t> unchanged(exif.begin(), exif.end());
    const auto t = tiff_of(exif);
    if (!t) return unchanged;
    const auto d = exif.subspan(t->start);
    const std::uint64_t o = t->first_ifd;
    if (o + 2 > d.size()) return unchanged;
    const std::uint32_t count = read(d, o, 2, t->little);
    const std::uint64_t table_end = o + 2 + 12ull * count;
    const bool fits = table_end <= d.size();
    // The check above keeps this subtraction from wrapping. With 30 bytes left after the count,
    // two whole entries are used and the last 6 bytes are ignored.
    const std::size_t complete = fits ? count : static_cast<std::size_t>((d.size() - o - 2) / 12);
    const auto kept = imageops::exif_transpose_entries(d.subspan(o + 2, 12 * complete), t->little, t->little);
    // An equal count means nothing was dropped, so the original bytes are returned rather than the
    // processed entries.
    if (fits && kept.size() == count) return unchanged;

    std::vector<std::uint8_t> out(exif.begin(), exif.begin() + static_cast<std::ptrdiff_t>(t->start + o));
    const std::size_t tiff_at = t->start;
    out.resize(out.size() + 2);
    write(out, out.size() - 2, 2, static_cast<std::uint32_t>(kept.size()), t->little);
    for (const auto& e : kept) out.insert(out.end(), e.begin(), e.end());
    const std::size_t new_end = out.size();
    // Nothing usable follows a table that was cut off, so a zero next-IFD offset closes the block.
    if (!fits) {
        out.resize(out.size() + 4, 0);
        return out;
    }
    out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(table_end), d.end());
    // Pads a next-IFD offset that was missing or incomplete, so the rewritten table still ends
    // with four bytes for it.
    if (out.size() < new_end + 4) out.resize(new_end + 4, 0);

    const auto fixed = std::span(out).subspan(tiff_at);
    OffsetFixer fix{fixed, t->little, o, table_end, 12ull * (count - kept.size()), {}, {},
                    std::vector<bool>(fixed.size()), fixed.size()};
    // The entries start where they did before, as only bytes behind them moved. This pass and the
    // link below fill the queue, so both must come before drain.
    for (std::size_t i = 0; i < kept.size(); ++i) fix.entry(o + 2 + 12 * i);
    if (table_end + 4 <= d.size()) fix.queue.push_back(fix.fix_at(new_end - tiff_at));
    fix.drain();
    return out;
}

Result<std::optional<image::Image>> exif_transpose(const image::Image& image) {
    const image::SharedBytes exif = image.getexif();
    const std::span<const std::uint8_t> bytes = exif ? std::span<const std::uint8_t>(*exif) : std::span<const std::uint8_t>{};
    const auto method = orientation_transpose(bytes);
    if (!method) return std::optional<image::Image>{};
    // The turned image must not keep the old tag, or a second call would turn it again.
    auto rewritten = std::make_shared<const std::vector<std::uint8_t>>(without_orientation(bytes));
    image::Image out = ZV_TRY(ops::transpose::transpose(image, *method));
    // Only loaded and paletted data receive the block below, so loading has to come first.
    ZV_TRY_VOID(out.load());
    if (auto* l = std::get_if<image::LoadedData>(&out.data_mut())) l->exif = std::move(rewritten);
    else if (auto* p = std::get_if<image::PalettedData>(&out.data_mut())) p->exif = std::move(rewritten);
    return std::optional<image::Image>(std::move(out));
}

}  // namespace zarvel::ops::exif
