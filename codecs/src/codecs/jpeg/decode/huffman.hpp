#pragma once
// Huffman decoding tables (10-bit lookahead, canonical slow path, optional pair table), the four
// Annex K tables shared process-wide, and the block decoder of the general baseline path.
// See also: bit_reader.hpp (the bits), parser.cpp (where DHT segments become tables).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codecs/jpeg/decode/bit_reader.hpp"
#include "codecs/jpeg/tables.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::jpeg::decode::huffman {

using bit_reader::BitReader;

// The Annex K lists (K.3 to K.6) live in the shared table header.
using tables::K3_DC_LUMA_BITS;
using tables::K3_DC_LUMA_VALUES;
using tables::K4_DC_CHROMA_BITS;
using tables::K4_DC_CHROMA_VALUES;
using tables::K5_AC_LUMA_BITS;
using tables::K5_AC_LUMA_VALUES;
using tables::K6_AC_CHROMA_BITS;
using tables::K6_AC_CHROMA_VALUES;

// Two AC coefficients in one 12-bit lookup; bit fields from the lowest: s1, r1, t1, s2, r2, t2
// (4 bits each), t = code length + size. Zero where the 12 bits do not hold two such coefficients.
using PairTable = std::array<std::uint32_t, 4096>;

// The lookup entry of a code longer than 10 bits (or of no code): length 11, symbol 0.
inline constexpr std::uint16_t LOOKUP_SLOW = 0x0B00;

// Coefficient lookup entries, indexed by the next COEFFICIENT_LOOKUP_BITS bits: a code and its
// value bits that fit in them, decoded whole. Bit fields from the lowest: run (4), code length + size (4), end-of-block (1,
// symbol 0x00, no value bits); the extended value in the upper 16 bits. Zero: not held (longer
// codes, ZRL, other zero-size symbols, value bits beyond the lookup).
inline constexpr std::uint32_t COEFFICIENT_LOOKUP_BITS = 10;
inline constexpr std::uint32_t COEFFICIENT_END_OF_BLOCK = 0x100;
[[nodiscard]] inline std::uint32_t coefficient_run(std::uint32_t entry) noexcept { return entry & 15; }
[[nodiscard]] inline std::uint32_t coefficient_bits(std::uint32_t entry) noexcept { return (entry >> 4) & 15; }
[[nodiscard]] inline std::int32_t coefficient_value(std::uint32_t entry) noexcept {
    return static_cast<std::int32_t>(entry) >> 16;
}

struct HuffTable {
    std::vector<std::uint8_t> values;           // HUFFVAL in code order
    std::array<std::uint16_t, 1024> lookup{};   // (length << 8) | symbol for codes of <= 10 bits
    std::array<std::uint32_t, 1u << COEFFICIENT_LOOKUP_BITS> coefficients{};  // whole (run, value) steps
    std::array<std::int32_t, 18> maxcode{};     // by length; -1 none; [17] = 0x7FFFFF ends every search
    std::array<std::int32_t, 18> valoffset{};   // by length: index of its first symbol - its first code
    const PairTable* pair_table = nullptr;      // only on tables equal to K.5 or K.6

    // Never fails: an over-full code set gives a table every decode of which fails. Symbols
    // beyond `values` are never read (a code reaching one reports a missing symbol).
    [[nodiscard]] static std::shared_ptr<const HuffTable> build(std::span<const std::uint8_t, 16> counts,
                                                                std::span<const std::uint8_t> values);
};

using SharedHuffTable = std::shared_ptr<const HuffTable>;

// Table `id` of a list a scan's tables are found in; null when absent.
[[nodiscard]] inline const HuffTable* table_at(const std::vector<std::optional<SharedHuffTable>>& list,
                                               std::uint8_t id) noexcept {
    return id < list.size() && list[id] ? list[id]->get() : nullptr;
}

enum class StandardTable : std::uint8_t { DcLuma = 0, DcChroma = 1, AcLuma = 2, AcChroma = 3 };

// Built once per process on first use, never freed.
[[nodiscard]] const SharedHuffTable& standard_table(StandardTable which);
// The shared standard table a DHT repeats exactly (class 0: K.3/K.4, class 1: K.5/K.6).
[[nodiscard]] std::optional<SharedHuffTable> matching_standard_table(std::uint8_t table_class,
                                                                     std::span<const std::uint8_t, 16> counts,
                                                                     std::span<const std::uint8_t> values);
[[nodiscard]] const PairTable& ac_luma_pair_table();
[[nodiscard]] const PairTable& ac_chroma_pair_table();

// Symbol decode results below 0 are failures.
inline constexpr int SYMBOL_EMPTY_TABLE = -1;    // "invalid empty JPEG Huffman table"
inline constexpr int SYMBOL_MISSING = -2;        // "JPEG Huffman code references a missing symbol"

[[nodiscard]] codecs::error::CodecError symbol_error(int code);

// Canonical decode starting with a code of `length` (1 or 11) bits. An unmatched 17-bit pattern
// of a table that has codes decodes as symbol 0.
[[nodiscard]] int decode_slow(const HuffTable& table, BitReader& reader, std::uint32_t length) noexcept;

// One symbol: the 10-bit lookahead, else the slow path.
[[nodiscard]] inline int decode_symbol(const HuffTable& table, BitReader& reader) noexcept {
    if (reader.bit_count <= 9) {
        reader.fill(0);
        if (reader.bit_count < 10) return decode_slow(table, reader, 1);
    }
    const std::uint16_t entry = table.lookup[reader.peek(10)];
    if (entry > 0x0AFF) return decode_slow(table, reader, entry >> 8);
    reader.consume(entry >> 8);
    return entry & 0xFF;
}

// T.81 EXTEND of the next `size` (1..15) value bits.
[[nodiscard]] inline std::int32_t receive_extend(BitReader& reader, std::uint32_t size) noexcept {
    if (reader.bit_count < size) reader.fill(size);
    const std::int32_t v = static_cast<std::int32_t>(reader.take(size));
    return v >= (1 << (size - 1)) ? v : v - (1 << size) + 1;
}

// One baseline block into 64 natural-order coefficients; the DC predictor is read and updated
// (a saturating sum). Answers whether the first AC symbol was end-of-block.
[[nodiscard]] Result<bool> decode_block(BitReader& reader, const HuffTable& dc_table, const HuffTable& ac_table,
                                        std::int32_t& dc_predictor, std::span<std::int32_t, 64> coefficients);

}  // namespace tarnwick::codecs::jpeg::decode::huffman
