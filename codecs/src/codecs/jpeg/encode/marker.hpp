#pragma once
// Marker segment writers of the JPEG encoder; each appends one fixed layout to the output.
// Callers: the encoder entry and the streaming encoders (encode/mod.*).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick_result.hpp"

namespace tarnwick::codecs::jpeg::encode::marker {

using Bytes = std::vector<std::uint8_t>;

struct FrameComponent {
    std::uint8_t id = 0;
    std::uint8_t h = 1;
    std::uint8_t v = 1;
    std::uint8_t quant_table = 0;
};

struct ScanComponent {
    std::uint8_t id = 0;
    std::uint8_t dc_table = 0;
    std::uint8_t ac_table = 0;
};

inline constexpr std::uint8_t SOF_BASELINE = 0xC0;
inline constexpr std::uint8_t SOF_PROGRESSIVE = 0xC2;
inline constexpr std::size_t MAX_EXIF_PAYLOAD = 65533;
inline constexpr std::uint32_t MAX_DIMENSION = 65535;

void write_soi(Bytes& out);
void write_jfif_app0(Bytes& out);
void write_adobe_app14(Bytes& out);
// Payload verbatim; longer than 65533 bytes: Parameter, nothing written.
[[nodiscard]] Status write_exif_app1(Bytes& out, std::span<const std::uint8_t> payload);
// Quantisers in natural order, written in zigzag order as their low bytes.
void write_dqt(Bytes& out, std::uint8_t table_id, std::span<const std::uint16_t, 64> quantisers);
// A side above 65535 cannot be stored: Parameter, nothing written.
[[nodiscard]] Status write_sof(Bytes& out, std::uint8_t marker, std::uint32_t width, std::uint32_t height,
                               std::span<const FrameComponent> components);
void write_dht(Bytes& out, std::uint8_t table_class, std::uint8_t table_id, std::span<const std::uint8_t, 16> counts,
               std::span<const std::uint8_t> values);
void write_dri(Bytes& out, std::uint16_t interval);
void write_sos(Bytes& out, std::span<const ScanComponent> components, std::uint8_t ss, std::uint8_t se,
               std::uint8_t ah, std::uint8_t al);
void write_eoi(Bytes& out);

}  // namespace tarnwick::codecs::jpeg::encode::marker
