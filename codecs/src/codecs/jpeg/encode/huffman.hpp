#pragma once
// JPEG encoder Huffman tables and the entropy bit writer of the general coders.
// The standard tables are the four typical tables of T.81 Annex K; their derived code tables are
// built once per process. Callers: encode/entropy.cpp (baseline scans), the encoder entry.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "codecs/huge_pages.hpp"

namespace tarnwick::codecs::jpeg::encode::huffman {

// A table as DHT carries it: 16 code-length counts and the symbols in code order.
struct HuffmanLists {
    std::array<std::uint8_t, 16> bits{};
    std::span<const std::uint8_t> values;
};

// Code (right-aligned) and length per symbol; length 0 marks an absent symbol.
struct DerivedHuffmanTable {
    std::array<std::uint32_t, 256> code{};
    std::array<std::uint8_t, 256> length{};
};

// Annex K tables K.3 to K.6.
extern const HuffmanLists STANDARD_DC_LUMA;
extern const HuffmanLists STANDARD_DC_CHROMA;
extern const HuffmanLists STANDARD_AC_LUMA;
extern const HuffmanLists STANDARD_AC_CHROMA;

// Canonical code assignment of T.81 Annex C.
[[nodiscard]] DerivedHuffmanTable derive_table(const HuffmanLists& lists);

struct StandardTables {
    // DC luminance, DC chrominance, AC luminance, AC chrominance.
    std::array<DerivedHuffmanTable, 4> tables;
    [[nodiscard]] const DerivedHuffmanTable& dc(std::size_t id) const { return tables[id]; }
    [[nodiscard]] const DerivedHuffmanTable& ac(std::size_t id) const { return tables[2 + id]; }
};

// Built on first use, then shared read-only by every thread.
[[nodiscard]] const StandardTables& standard_derived_tables();

// Ready-made AC entries for run 0..15 and value -127..127: index run * 255 + value + 127; entry =
// (code << s | value bits) << 8 | (code length + s), 0 for value 0. Constant data.
inline constexpr std::size_t READY_ENTRIES = 16 * 255;
extern const std::array<std::uint32_t, READY_ENTRIES> STANDARD_AC_LUMA_COEFFICIENT_READY;
extern const std::array<std::uint32_t, READY_ENTRIES> STANDARD_AC_CHROMA_COEFFICIENT_READY;

// An optimised table: DHT lists and the code per symbol. Built from symbol counts.
struct OptimalTable {
    std::array<std::uint8_t, 16> bits{};
    std::vector<std::uint8_t> values;  // symbols in code order
    DerivedHuffmanTable table;         // what the coders read
    [[nodiscard]] HuffmanLists lists() const { return HuffmanLists{bits, values}; }
};

// Largest count (and sum of counts) that takes part in a merge.
inline constexpr std::uint64_t MAX_MERGED_COUNT = 1'000'000'000;

// Optimal codes of at most 16 bits for 256 symbol counts; no code is all ones. Counts whose total
// passes MAX_MERGED_COUNT are first scaled down (every counted symbol keeps a non-zero count).
[[nodiscard]] OptimalTable optimal_table(std::span<const std::uint64_t, 256> counts);

namespace detail {

// True when some byte of w is 0xFF.
[[nodiscard]] constexpr bool has_ff_byte(std::uint64_t w) {
    const std::uint64_t x = ~w;
    return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}

// Appends the top `bytes` bytes of the `nbits`-bit value acc, a 00 after every FF.
[[gnu::noinline]] inline void emit_bytes(std::vector<std::uint8_t>& out, std::uint64_t acc, unsigned nbits, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) {
        const auto b = static_cast<std::uint8_t>(acc >> (nbits - 8 * (i + 1)));
        out.push_back(b);
        if (b == 0xFF) out.push_back(0);
    }
}

// Pending bits, newest lowest, with T.81 byte stuffing on the way out. Shared by both writers.
struct BitAccumulator {
    std::uint64_t acc = 0;
    unsigned nbits = 0;  // 0..63 between calls

    // The low `count` (1..57) bits of value, most significant first. Bits of acc above nbits may
    // hold stale bits: every reader shifts them out.
    [[gnu::always_inline]] void put(std::vector<std::uint8_t>& out, std::uint64_t value, unsigned count) {
        value &= (std::uint64_t{1} << count) - 1;
        const unsigned room = 64 - nbits;  // 1..64, and above count when nbits is 0
        if (count < room) {
            acc = (acc << count) | value;
            nbits += count;
            return;
        }
        // Eight whole bytes: the pending bits topped up with the value's leading bits.
        const unsigned rest = count - room;
        const std::uint64_t full = (acc << room) | (value >> rest);
        if (!has_ff_byte(full)) {
            const std::uint64_t be = std::byteswap(full);
            const std::size_t at = out.size();
            // Within the capacity (the streamed routes reserve their whole output) without a
            // zero fill or a call; growing, the vector's own doubling.
            if (out.capacity() - at >= 8) memory::resize_uninitialized(out, at + 8);
            else out.resize(at + 8);
            std::memcpy(out.data() + at, &be, 8);
        } else {
            emit_bytes(out, full, 64, 8);
        }
        acc = value;
        nbits = rest;
    }

    // Pads with 1-bits to a byte boundary and writes every pending byte.
    void flush(std::vector<std::uint8_t>& out) {
        if (nbits == 0) return;
        const unsigned pad = (8 - nbits % 8) % 8;
        acc = (acc << pad) | ((std::uint64_t{1} << pad) - 1);
        nbits += pad;
        emit_bytes(out, acc, nbits, nbits / 8);
        acc = 0;
        nbits = 0;
    }
};

}  // namespace detail

// The bit writer of the general coders; owns the output while a scan is written.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t> out) : out_(std::move(out)) {}
    [[gnu::always_inline]] void put_bits(std::uint64_t value, unsigned count) { bits_.put(out_, value, count); }
    void flush() { bits_.flush(out_); }
    [[nodiscard]] std::vector<std::uint8_t>& output() { return out_; }
    // Hands the buffer back; pending bits must have been flushed.
    [[nodiscard]] std::vector<std::uint8_t> into_output() && { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
    detail::BitAccumulator bits_;
};

}  // namespace tarnwick::codecs::jpeg::encode::huffman
