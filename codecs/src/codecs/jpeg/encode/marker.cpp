// JPEG marker segment writers (T.81 Annex B, JFIF APP0, Adobe APP14).
// See also: encode/mod.cpp (the order the entry writes them in).

#include "codecs/jpeg/encode/marker.hpp"

#include <algorithm>

#include "codecs/jpeg/encode/mod.hpp"

namespace tarnwick::codecs::jpeg::encode::marker {

namespace {

// High byte first, as JPEG stores every two-byte field; bits above the low 16 are dropped, so
// callers check or clamp first. 0x1234 goes out as 12 34.
void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Segment lengths stop at 65535 instead of wrapping.
std::uint32_t length16(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, 65535)); }

}  // namespace

void write_soi(Bytes& out) { out.insert(out.end(), {0xFF, 0xD8}); }

// Length 16 counts itself but not the marker. The body gives version 1.1, unitless 1:1 density and
// a 0x0 thumbnail.
void write_jfif_app0(Bytes& out) {
    out.insert(out.end(), {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
                           0x00, 0x00});
}

// The last byte is the transform flag: 0 tells decoders that the components are stored without a
// YCbCr or YCCK conversion.
void write_adobe_app14(Bytes& out) {
    out.insert(out.end(), {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00});
}

// No identifier is added here, so the payload must already start with its Exif header.
Status write_exif_app1(Bytes& out, std::span<const std::uint8_t> payload) {
    if (payload.size() > MAX_EXIF_PAYLOAD) {
        return std::unexpected(error::CodecError::parameter("JPEG EXIF payload is too large"));
    }
    out.insert(out.end(), {0xFF, 0xE1});
    // The length field counts its own two bytes, so the largest payload, 65533, gives exactly
    // 65535.
    put16(out, static_cast<std::uint32_t>(payload.size() + 2));
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
}

void write_dqt(Bytes& out, std::uint8_t table_id, std::span<const std::uint16_t, 64> quantisers) {
    // Length 0x43 is 67: two length bytes, the id byte and 64 entries. The id byte's high nibble
    // is the precision, so table_id must stay below 16 to mean 8-bit entries.
    out.insert(out.end(), {0xFF, 0xDB, 0x00, 0x43, table_id});
    for (std::uint8_t natural : ZIGZAG) out.push_back(static_cast<std::uint8_t>(quantisers[natural]));
}

Status write_sof(Bytes& out, std::uint8_t marker, std::uint32_t width, std::uint32_t height,
                 std::span<const FrameComponent> components) {
    // The frame header holds 16-bit sides; a larger image would be recorded with a wrong size.
    if (width > MAX_DIMENSION || height > MAX_DIMENSION) {
        return std::unexpected(error::CodecError::parameter("JPEG dimensions exceed 65535"));
    }
    out.insert(out.end(), {0xFF, marker});
    // Three components give 8 + 9 = 17.
    put16(out, length16(8 + 3 * components.size()));
    out.push_back(8);
    // Height precedes width in the frame header, the reverse of the parameter order.
    put16(out, height);
    put16(out, width);
    out.push_back(static_cast<std::uint8_t>(components.size()));
    for (const FrameComponent& c : components) {
        // Sampling factors share a byte, h in the high nibble: 2x2 becomes 0x22.
        out.insert(out.end(), {c.id, static_cast<std::uint8_t>(c.h * 16 + c.v), c.quant_table});
    }
    return {};
}

void write_dht(Bytes& out, std::uint8_t table_class, std::uint8_t table_id, std::span<const std::uint8_t, 16> counts,
               std::span<const std::uint8_t> values) {
    out.insert(out.end(), {0xFF, 0xC4});
    // 19 is two length bytes, the class/id byte and 16 counts. Decoders read as many symbols as
    // the counts add up to, so values must hold exactly that many.
    put16(out, length16(19 + values.size()));
    out.push_back(static_cast<std::uint8_t>(table_class * 16 + table_id));
    out.insert(out.end(), counts.begin(), counts.end());
    out.insert(out.end(), values.begin(), values.end());
}

void write_dri(Bytes& out, std::uint16_t interval) {
    out.insert(out.end(), {0xFF, 0xDD, 0x00, 0x04});
    put16(out, interval);
}

void write_sos(Bytes& out, std::span<const ScanComponent> components, std::uint8_t ss, std::uint8_t se,
               std::uint8_t ah, std::uint8_t al) {
    out.insert(out.end(), {0xFF, 0xDA});
    put16(out, length16(6 + 2 * components.size()));
    out.push_back(static_cast<std::uint8_t>(components.size()));
    for (const ScanComponent& c : components) {
        out.insert(out.end(), {c.id, static_cast<std::uint8_t>(c.dc_table * 16 + c.ac_table)});
    }
    // Spectral range, then both approximation bit positions in one byte; a baseline scan carries
    // 0, 63, 0.
    out.insert(out.end(), {ss, se, static_cast<std::uint8_t>(ah * 16 + al)});
}

void write_eoi(Bytes& out) { out.insert(out.end(), {0xFF, 0xD9}); }

}  // namespace tarnwick::codecs::jpeg::encode::marker
