// The JPEG marker parser. One pass over the input; entropy-coded data is only scanned for its end.
// See also: parser.hpp, ../inspect.cpp (the header check on the same marker search),
// decode.cpp (reconstruction), ../../../decode_policy.cpp (the metadata measure).

#include "codecs/jpeg/decode/parser.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "byte_cursor.hpp"

namespace tarnwick::codecs::jpeg::decode::parser {

using error::CodecError;

namespace {

constexpr std::string_view U16_CUT = "truncated JPEG 16-bit field";
constexpr std::string_view U8_CUT = "truncated JPEG byte field";

using error::malformed;

// Callers let through ids 0 to 3 only, so a list never grows past four slots. A table defined
// again under the same id replaces the earlier one.
template <class T>
void store(std::vector<std::optional<T>>& list, std::size_t id, T value) {
    // Slots skipped by the growth stay empty optionals: storing id 2 first gives a list of three
    // with 0 and 1 unset.
    if (list.size() <= id) list.resize(id + 1);
    list[id] = std::move(value);
}

// The first FF at or after p (n when none).
std::size_t find_ff(std::span<const std::uint8_t> d, std::size_t p) noexcept {
    // Callers step two bytes at a time and may pass a p beyond the end; without this test the
    // length d.size() - p would wrap round.
    if (p >= d.size()) return d.size();
    const void* hit = std::memchr(d.data() + p, 0xFF, d.size() - p);
    return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d.data()) : d.size();
}

// Fills the frame fields of info in place. As the declared length is not used, the cursor stops
// right after the last component and the next marker search starts there.
Status read_frame(ByteCursor& c, JpegInfo& info) {
    (void)TW_TRY(c.u16be(U16_CUT));  // the length is not used
    if (TW_TRY(c.u8(U8_CUT)) != 8) return malformed("unsupported JPEG sample precision");
    info.height = TW_TRY(c.u16be(U16_CUT));
    info.width = TW_TRY(c.u16be(U16_CUT));
    if (info.height == 0 || info.width == 0) return malformed("JPEG frame dimensions must be nonzero");
    const std::uint8_t nf = TW_TRY(c.u8(U8_CUT));
    if (nf != 1 && nf != 3 && nf != 4) return malformed("unsupported JPEG component count");
    info.component_count = nf;
    for (std::uint8_t i = 0; i < nf; ++i) {
        FrameComponent fc;
        fc.id = TW_TRY(c.u8(U8_CUT));
        const std::uint8_t sampling = TW_TRY(c.u8(U8_CUT));
        fc.h = sampling >> 4;
        fc.v = sampling & 15;
        // The high nibble is h and the low one v, and both must lie in 1..4. 0x22 gives 2 and 2;
        // 0x50 would give h = 5 and is caught by the comparison with 0x4F, which is why h has no
        // upper test of its own.
        if (sampling > 0x4F || fc.h < 1 || fc.v < 1 || fc.v > 4) return malformed("invalid JPEG sampling factor");
        fc.quant_table = TW_TRY(c.u8(U8_CUT));
        if (fc.quant_table > 3) return malformed("invalid JPEG quantization table selector");
        info.max_h = std::max(info.max_h, fc.h);
        info.max_v = std::max(info.max_v, fc.v);
        // File order is kept, because read_sos refers to components by their index in this list.
        info.components.push_back(fc);
    }
    return {};
}

Status read_dht(ByteCursor& c, JpegInfo& info) {
    const std::uint16_t length = TW_TRY(c.u16be(U16_CUT));
    // The length counts its own two bytes, which the cursor has already passed. With length 31 the
    // segment ends 29 bytes further on: one id byte, 16 counts and 12 values. A length of 2 or
    // less means no tables.
    const std::size_t segment_end = c.position() + (length > 2 ? length - 2u : 0u);
    while (c.position() < segment_end) {
        const std::uint8_t class_id = TW_TRY(c.u8(U8_CUT));
        const std::uint8_t id = class_id & 15;
        const std::uint8_t table_class = class_id >> 4;
        if (id > 3) return malformed("invalid JPEG Huffman table id");
        std::array<std::uint8_t, 16> counts{};
        std::size_t total = 0;  // at most 16 x 255
        for (auto& n : counts) {
            n = TW_TRY(c.u8(U8_CUT));
            total += n;
        }
        // The 16 counts say how many codes there are of each length from 1 to 16 bits, so their
        // sum is the number of symbol values that follow.
        const auto values = TW_TRY(c.bytes(total, "truncated JPEG byte"));
        // A table is built only when the lookup finds no ready one for this class, these counts
        // and these values.
        auto standard = huffman::matching_standard_table(table_class, counts, values);
        SharedHuffTable table = standard ? std::move(*standard) : huffman::HuffTable::build(counts, values);
        store(table_class == 0 ? info.dc_tables : info.ac_tables, id, std::move(table));
    }
    return {};
}

Status read_dqt(ByteCursor& c, JpegInfo& info) {
    const std::uint16_t length = TW_TRY(c.u16be(U16_CUT));
    // One segment may hold several tables. An 8-bit table takes 65 bytes with its id byte, so
    // length 67 carries one and length 132 two.
    const std::size_t segment_end = c.position() + (length > 2 ? length - 2u : 0u);
    while (c.position() < segment_end) {
        const std::uint8_t precision_id = TW_TRY(c.u8(U8_CUT));
        const std::uint8_t id = precision_id & 15;
        if (id > 3) return malformed("invalid JPEG quantization table id");
        QuantTable table{};
        // A high nibble of zero means one byte per entry, otherwise two bytes, big-endian. Entries
        // stay in file order; nothing is reordered here.
        for (auto& q : table) q = (precision_id >> 4) == 0 ? TW_TRY(c.u8(U8_CUT)) : TW_TRY(c.u16be(U16_CUT));
        store(info.quant_tables, id, table);
    }
    return {};
}

// The end is the offset of the FF that closes the scan, or the input size when the data runs out
// first.
struct ScanData {
    std::uint64_t end = 0;
    bool restart_markers = false;
};

// The scan's data runs to the first FF that is neither FF 00 nor FF D0..D7.
ScanData scan_data_end(std::span<const std::uint8_t> d, std::size_t p) noexcept {
    ScanData s;
    for (;;) {
        p = find_ff(d, p);
        // Covers both no FF at all and an FF as the very last byte. Neither is an error here: the
        // scan simply reaches the end of the input.
        if (p + 1 >= d.size()) {
            s.end = d.size();
            return s;
        }
        const std::uint8_t code = d[p + 1];
        // FF 00 stands for a data byte FF, so both bytes are stepped over.
        if (code == 0x00) {
            p += 2;
        } else if (code >= 0xD0 && code <= 0xD7) {
            s.restart_markers = true;
            p += 2;
        } else {
            // FF FF also stops here; next_marker then treats the first FF as fill.
            s.end = p;
            return s;
        }
    }
}

// Reads the scan header and leaves data_end and the table lists for parse_jpeg to fill in. The
// frame must have been read before, since selectors are looked up among its components.
Result<ScanInfo> read_sos(ByteCursor& c, const JpegInfo& info) {
    (void)TW_TRY(c.u16be(U16_CUT));  // the length is not used
    const std::uint8_t ns = TW_TRY(c.u8(U8_CUT));
    if (ns == 0) return malformed("JPEG scan has no components");
    ScanInfo scan;
    for (std::uint8_t i = 0; i < ns; ++i) {
        const std::uint8_t selector = TW_TRY(c.u8(U8_CUT));
        // The index is stored rather than the id. Should two frame components share an id, the
        // first one is taken.
        const auto it = std::find_if(info.components.begin(), info.components.end(),
                                     [&](const FrameComponent& f) { return f.id == selector; });
        if (it == info.components.end()) return malformed("JPEG scan references an unknown component");
        const std::uint8_t tables = TW_TRY(c.u8(U8_CUT));
        // The high nibble selects the DC table and the low one the AC table, each 0..3. The
        // comparison with 0x3F bounds the high nibble, the mask the low one.
        if (tables > 0x3F || (tables & 15) > 3) return malformed("invalid JPEG scan Huffman table selector");
        scan.components.push_back(
            {static_cast<std::uint64_t>(it - info.components.begin()), static_cast<std::uint8_t>(tables >> 4),
             static_cast<std::uint8_t>(tables & 15)});
    }
    scan.ss = TW_TRY(c.u8(U8_CUT));
    scan.se = TW_TRY(c.u8(U8_CUT));
    const std::uint8_t approximation = TW_TRY(c.u8(U8_CUT));
    scan.ah = approximation >> 4;
    scan.al = approximation & 15;
    scan.data_start = c.position();
    // A copy of the interval in force now, since a later DRI may change it before the next scan.
    scan.restart_interval = info.restart_interval;
    return scan;
}

}  // namespace

// Bytes other than FF are passed over in silence, so a search may begin between segments. On
// success offset is the FF directly before the code and next is the byte after the code.
MarkerHit next_marker(std::span<const std::uint8_t> data, std::uint64_t position) noexcept {
    const std::size_t n = data.size();
    MarkerHit hit;
    // parse_jpeg may pass a position beyond the input after skipping a long segment; it is clamped
    // and reported as Ended.
    std::size_t p = position < n ? static_cast<std::size_t>(position) : n;
    for (;;) {
        p = find_ff(data, p);
        if (p >= n) {
            hit.status = MarkerSearch::Ended;
            hit.offset = n;
            return hit;
        }
        if (p + 1 >= n) {
            hit.status = MarkerSearch::CodeCut;
            hit.offset = p;
            return hit;
        }
        const std::uint8_t code = data[p + 1];
        if (code == 0xFF) {  // fill: the second FF is the new prefix
            // For FF FF DB at offset 0, the search moves to offset 1 and reports that as the
            // marker, with after_fill set.
            hit.after_fill = true;
            ++p;
            continue;
        }
        if (code == 0x00) {
            // FF 00 is no marker, so fill seen before it says nothing about the marker found
            // later.
            hit.after_fill = false;
            p += 2;
            continue;
        }
        hit.status = MarkerSearch::Found;
        hit.code = code;
        hit.offset = p;
        hit.next = p + 2;
        return hit;
    }
}

// The position moves only on success. On failure the error carries the total input size needed:
// reading at 10 of 10 bytes asks for 11.
Result<std::uint8_t> read_u8(std::span<const std::uint8_t> data, std::uint64_t& position) {
    if (position >= data.size()) return std::unexpected(CodecError::need_more(std::string(U8_CUT), position + 1));
    return data[position++];
}

// Returns the offset of the FF in the first FF D9 at or after start, passing over every other
// marker on the way.
Result<std::uint64_t> find_eoi(std::span<const std::uint8_t> data, std::uint64_t start) {
    std::size_t p = start < data.size() ? static_cast<std::size_t>(start) : data.size();
    for (;;) {
        p = find_ff(data, p);
        if (p + 1 >= data.size()) return malformed("JPEG entropy stream has no EOI marker");
        if (data[p + 1] == 0xD9) return p;
        // One byte, not two, because the second byte may itself be the FF of the marker: in FF FF
        // D9 at offset 100 the result is 101.
        ++p;
    }
}

// Walks from marker to marker, with pos as the only read position between rounds. A progressive
// file is followed through its scans to EOI; any other ends with its first scan.
Result<JpegInfo> parse_jpeg(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    if (n < 2) return std::unexpected(CodecError::need_more(std::string(U16_CUT), 2));
    if (data[0] != 0xFF || data[1] != 0xD8) return malformed("invalid JPEG SOI marker");
    JpegInfo info;
    bool have_frame = false;
    std::size_t pos = 2;
    for (;;) {
        // Wrapped errors report where the marker search began, which can lie before the marker
        // itself.
        const std::size_t search_start = pos;
        const auto at = [&](CodecError e, std::string_view label) {
            return std::unexpected(CodecError::at(std::move(e), label, search_start));
        };
        const MarkerHit hit = next_marker(data, pos);
        if (hit.status == MarkerSearch::Ended)
            return at(CodecError::need_more("JPEG marker stream ended unexpectedly", std::uint64_t{n} + 1), "jpeg_marker");
        // An FF at offset 9 needs byte 10 as well, hence 11 bytes in total.
        if (hit.status == MarkerSearch::CodeCut)
            return at(CodecError::need_more("truncated JPEG marker code", hit.offset + 2), "jpeg_marker");
        const std::uint8_t code = hit.code;
        ByteCursor c(data, static_cast<std::size_t>(hit.next));
        // Other frame types, such as C1, fall to the last branch and are skipped by length, so
        // have_frame stays false and a following scan is refused.
        if (code == 0xC0 || code == 0xC2) {
            if (have_frame) return malformed("duplicate JPEG frame header");
            have_frame = true;
            info.progressive = code == 0xC2;
            if (auto r = read_frame(c, info); !r) return at(std::move(r).error(), "jpeg_sof");
            pos = c.position();
        } else if (code == 0xC4) {
            if (auto r = read_dht(c, info); !r) return at(std::move(r).error(), "jpeg_dht");
            pos = c.position();
        } else if (code == 0xDB) {
            if (auto r = read_dqt(c, info); !r) return at(std::move(r).error(), "jpeg_dqt");
            pos = c.position();
        } else if (code == 0xDD) {
            auto length = c.u16be(U16_CUT);
            if (!length) return at(std::move(length).error(), "jpeg_dri");
            auto interval = c.u16be(U16_CUT);
            if (!interval) return at(std::move(interval).error(), "jpeg_dri");
            info.restart_interval = *interval;
            pos = c.position();
        } else if (code == 0xDA) {
            if (!have_frame) return malformed("JPEG scan precedes the frame header");
            auto scan = read_sos(c, info);
            if (!scan) return at(std::move(scan).error(), "jpeg_sos");
            const ScanData sd = scan_data_end(data, static_cast<std::size_t>(scan->data_start));
            scan->data_end = sd.end;
            info.has_restart_markers = info.has_restart_markers || sd.restart_markers;
            // Must run before the push below, as the empty list is what marks the first scan.
            if (info.scans.empty()) {
                info.entropy_start = scan->data_start;
                info.scan_components = scan->components;
            }
            if (info.progressive) {
                // Tables may be redefined between progressive scans, so each scan keeps the lists
                // as they stood at its start.
                scan->dc_tables = info.dc_tables;
                scan->ac_tables = info.ac_tables;
                info.scans.push_back(std::move(*scan));
                // Resumes on the FF that closed the scan data, so the next round reads that
                // marker.
                pos = static_cast<std::size_t>(sd.end);
                continue;
            }
            // Taken before the scan is moved into the list.
            const std::uint64_t start = scan->data_start;
            info.scans.push_back(std::move(*scan));
            // When the scan data stopped right at EOI, its end is already known and the second
            // search is saved.
            if (!sd.restart_markers && sd.end + 1 < n && data[sd.end] == 0xFF && data[sd.end + 1] == 0xD9) {
                info.entropy_end = sd.end;
                return info;
            }
            auto eoi = find_eoi(data, start);
            if (!eoi) return at(std::move(eoi).error(), "jpeg_sos");
            info.entropy_end = *eoi;
            return info;
        } else if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) {
            const bool app14 = code == 0xEE;
            auto length = c.u16be(U16_CUT);
            if (!length) return at(std::move(length).error(), app14 ? "jpeg_app14" : "jpeg_metadata");
            pos = c.position();
            // No payload can follow, so nothing is recorded; this also keeps the subtraction below
            // from going negative.
            if (*length < 2) continue;
            const std::uint64_t end = std::uint64_t{pos} + *length - 2;
            if (end > n) {
                if (app14) return std::unexpected(CodecError::need_more("truncated JPEG APP14 payload", end));
                return at(CodecError::need_more("truncated JPEG metadata marker payload", end), "jpeg_metadata");
            }
            const auto payload = data.subspan(pos, *length - 2u);
            info.metadata.push_back({types::Bytes{code}, types::Bytes(payload.begin(), payload.end())});
            // The length test comes first: 14 leaves 12 payload bytes, which makes index 11 the
            // last one readable.
            if (app14 && *length >= 14 && std::memcmp(payload.data(), "Adobe", 5) == 0)
                info.adobe_transform = payload[11];
            pos = static_cast<std::size_t>(end);
        } else if (code == 0x01) {
            return malformed("unexpected JPEG TEM marker");
        } else if (code == 0xD9) {
            // Only progressive files get here with a scan, so the entropy range runs from the
            // first scan's data to EOI, including the segments between scans.
            if (info.scans.empty()) return malformed("JPEG contains no scan");
            info.entropy_end = hit.offset;
            return info;
        } else if (code >= 0xD0 && code <= 0xD7) {
            // Restart markers have no length field, so parsing goes on right after the code.
            pos = c.position();
        } else {
            auto length = c.u16be(U16_CUT);
            if (!length) return at(std::move(length).error(), "jpeg_segment");
            // The skipped segment is not checked against the input size; if pos lands beyond it,
            // the next search ends and asks for more data.
            pos = c.position() + (*length >= 2 ? *length - 2u : 0u);  // below 2^17 past the input
        }
    }
}

}  // namespace tarnwick::codecs::jpeg::decode::parser
