#pragma once
// The JPEG marker parser: the whole input into frame, tables, scans and metadata blocks, without
// touching entropy-coded data; and the marker search that header inspection shares with it.
// See also: huffman.hpp (DHT tables), decode.cpp (reconstruction), ../inspect.cpp (verify_header).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/jpeg/decode/huffman.hpp"
#include "codecs/jpeg/tables.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::jpeg::decode::parser {

using tables::ZIGZAG;  // zigzag position -> natural index (T.81 Figure A.6)

struct FrameComponent {
    std::uint8_t id = 0;
    std::uint8_t h = 1;           // 1..4
    std::uint8_t v = 1;           // 1..4
    std::uint8_t quant_table = 0; // 0..3
};

struct ScanComponent {
    std::uint64_t component_index = 0;  // into JpegInfo::components
    std::uint8_t dc_table = 0;          // 0..3
    std::uint8_t ac_table = 0;          // 0..3
};

using QuantTable = std::array<std::uint16_t, 64>;  // zigzag order, as the DQT lists it
using huffman::SharedHuffTable;

struct ScanInfo {
    std::vector<ScanComponent> components;
    std::vector<std::optional<SharedHuffTable>> dc_tables;  // progressive scans only
    std::vector<std::optional<SharedHuffTable>> ac_tables;
    std::uint64_t data_start = 0;
    std::uint64_t data_end = 0;  // first marker after the data that is neither RSTn nor FF 00
    std::uint16_t restart_interval = 0;
    std::uint8_t ss = 0, se = 0, ah = 0, al = 0;
};

struct JpegInfo {
    std::vector<FrameComponent> components;
    std::vector<std::optional<QuantTable>> quant_tables;     // index = table id, 0..3
    std::vector<std::optional<SharedHuffTable>> dc_tables;   // index = table id, 0..3
    std::vector<std::optional<SharedHuffTable>> ac_tables;
    std::vector<ScanComponent> scan_components;
    std::vector<ScanInfo> scans;
    std::vector<types::MetadataBlock> metadata;
    std::uint64_t entropy_start = 0;
    std::uint64_t entropy_end = 0;  // offset of the FF of the EOI that ends the image
    std::optional<std::uint8_t> adobe_transform;
    std::uint16_t width = 0;   // 1..65535
    std::uint16_t height = 0;  // 1..65535
    std::uint16_t restart_interval = 0;
    bool has_restart_markers = false;
    bool progressive = false;
    std::uint8_t component_count = 0;  // 1, 3 or 4
    std::uint8_t max_h = 1;
    std::uint8_t max_v = 1;
};

[[nodiscard]] Result<JpegInfo> parse_jpeg(std::span<const std::uint8_t> data);

// The byte at position, advancing it; NeedMore "truncated JPEG byte field" past the end.
[[nodiscard]] Result<std::uint8_t> read_u8(std::span<const std::uint8_t> data, std::uint64_t& position);

// Offset of the first FF D9 whose FF lies at or after start; Malformed when there is none.
[[nodiscard]] Result<std::uint64_t> find_eoi(std::span<const std::uint8_t> data, std::uint64_t start);

// The marker search from a position: bytes other than FF are passed over, FF 00 is no marker,
// FF FF is fill. The parser and the header check read its outcomes with their own messages.
enum class MarkerSearch : std::uint8_t {
    Found,     // `code` at `offset` + 1; `next` is the byte after the code
    Ended,     // the input ended before an FF
    CodeCut,   // the FF at `offset` is the last byte
};

struct MarkerHit {
    MarkerSearch status = MarkerSearch::Ended;
    std::uint8_t code = 0;
    bool after_fill = false;   // the FF was preceded by fill FFs
    std::uint64_t offset = 0;  // of the marker's FF
    std::uint64_t next = 0;
};

[[nodiscard]] MarkerHit next_marker(std::span<const std::uint8_t> data, std::uint64_t position) noexcept;

}  // namespace tarnwick::codecs::jpeg::decode::parser
