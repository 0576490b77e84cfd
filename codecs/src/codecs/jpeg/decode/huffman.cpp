// Huffman decoding tables and the general path's block decoder.
// See also: bit_reader.hpp, parser.cpp (DHT), decode.cpp (the general path).

#include "codecs/jpeg/decode/huffman.hpp"

#include <algorithm>
#include <limits>

#include "codecs/jpeg/decode/parser.hpp"
#include "codecs/lazy.hpp"

namespace tarnwick::codecs::jpeg::decode::huffman {

using error::CodecError;

namespace {

// Turns the code-length counts and symbol list of a JPEG Huffman table into lookup structures, and
// decodes 8x8 blocks with them. HuffTable::build assigns the canonical codes once, then derives
// from them the slow-path limits, the 10-bit symbol lookup and the whole-coefficient lookup.
// decode_block pulls symbols through decode_symbol, which falls back to decode_slow when the
// lookahead cannot settle a code. Lists identical to a standard one are recognised by content,
// which lets them use the process-wide tables and pair tables built lazily here.
template <std::size_t N>
bool same_table(std::span<const std::uint8_t, 16> counts, std::span<const std::uint8_t> values,
                const std::array<std::uint8_t, 16>& bits, const std::array<std::uint8_t, N>& huffval) {
    return values.size() == N && std::equal(bits.begin(), bits.end(), counts.begin()) &&
           std::equal(huffval.begin(), huffval.end(), values.begin());
}

// The canonical code of each symbol position (T.81 Annex C); empty when the counts over-fill.
struct Canonical {
    // Parallel to `lengths`; both stop short of the full list when `overfull` is set, so test that
    // flag before indexing them.
    std::vector<std::uint32_t> codes;    // one per symbol position
    std::vector<std::uint8_t> lengths;
    bool overfull = false;
};

// Codes of one length are consecutive, and moving to the next length appends a zero bit. With one
// 2-bit code and five 3-bit codes this gives 00, then 010 to 110.
Canonical canonical_codes(std::span<const std::uint8_t, 16> counts) {
    Canonical c;
    std::uint32_t code = 0;
    for (std::uint32_t l = 1; l <= 16; ++l) {
        for (std::uint32_t i = 0; i < counts[l - 1]; ++i) {
            // An l-bit code must stay below 2^l: a third 1-bit code would be 2, which does not
            // fit.
            if (code >= (1u << l)) {
                c.overfull = true;
                return c;
            }
            c.codes.push_back(code);
            c.lengths.push_back(static_cast<std::uint8_t>(l));
            ++code;
        }
        code <<= 1;  // at most 2^17 + 2^16: no overflow
    }
    return c;
}

// The rule of the pair table applied to one standard AC table.
PairTable build_pair_table(std::span<const std::uint8_t, 16> counts, std::span<const std::uint8_t> values) {
    const Canonical c = canonical_codes(counts);
    // One complete coefficient at the top of `bits` (n bits valid): (run, size, total) or none.
    const auto first = [&](std::uint32_t bits, std::uint32_t n) -> std::optional<std::array<std::uint32_t, 3>> {
        // No code is a prefix of another, so the first match is the only one and the search may
        // give up there.
        for (std::size_t i = 0; i < c.codes.size(); ++i) {
            const std::uint32_t l = c.lengths[i];
            if (l > n || (bits >> (n - l)) != c.codes[i]) continue;
            const std::uint32_t rs = values[i];
            const std::uint32_t s = rs & 15;
            // Symbols without value bits (end of block, ZRL) carry no coefficient, and a value cut
            // off by the window cannot be decoded here.
            if (s == 0 || l + s > n) return std::nullopt;
            return std::array<std::uint32_t, 3>{rs >> 4, s, l + s};
        }
        return std::nullopt;
    };
    PairTable t{};
    for (std::uint32_t p = 0; p < 4096; ++p) {
        const auto a = first(p, 12);
        if (!a) continue;
        const std::uint32_t rest = 12 - (*a)[2];
        // Keeps just the bits after the first coefficient. When it used all 12, `rest` is 0 and no
        // code can match.
        const auto b = first(p & ((1u << rest) - 1), rest);
        if (!b) continue;
        // With symbol 0x01 coded as 00, the bits 001001 hold two coefficients of run 0, size 1 and
        // 3 bits each, giving 0x301301. Sizes are at least 1, so a filled entry is never zero.
        t[p] = (*a)[1] | ((*a)[0] << 4) | ((*a)[2] << 8) | ((*b)[1] << 12) | ((*b)[0] << 16) | ((*b)[2] << 20);
    }
    return t;
}

}  // namespace

namespace {
// constinit rules out a dynamic initializer, so there is no start-up order to respect; the
// contents are computed at the first get.
constinit Lazy<PairTable> g_ac_luma_pairs;
constinit Lazy<PairTable> g_ac_chroma_pairs;
constinit Lazy<std::array<SharedHuffTable, 4>> g_standard_huff_tables;
}  // namespace

const PairTable& ac_luma_pair_table() {
    return g_ac_luma_pairs.get([] { return build_pair_table(K5_AC_LUMA_BITS, K5_AC_LUMA_VALUES); });
}

const PairTable& ac_chroma_pair_table() {
    return g_ac_chroma_pairs.get([] { return build_pair_table(K6_AC_CHROMA_BITS, K6_AC_CHROMA_VALUES); });
}

std::shared_ptr<const HuffTable> HuffTable::build(std::span<const std::uint8_t, 16> counts,
                                                  std::span<const std::uint8_t> values) {
    auto t = std::make_shared<HuffTable>();
    const Canonical c = canonical_codes(counts);
    // With every lookup entry slow and every maxcode negative, decode_slow runs to 17 bits and
    // reports SYMBOL_EMPTY_TABLE, just as for a table with no codes.
    if (c.overfull) {
        t->values = {0};
        t->lookup.fill(LOOKUP_SLOW);
        t->maxcode.fill(-1);
        t->maxcode[17] = 0x7FFFFF;
        return t;
    }
    // The pair tables are derived from the standard lists, so one may be attached only when both
    // counts and values are equal.
    if (values.size() == 162) {
        if (same_table(counts, values, K5_AC_LUMA_BITS, K5_AC_LUMA_VALUES)) t->pair_table = &ac_luma_pair_table();
        else if (same_table(counts, values, K6_AC_CHROMA_BITS, K6_AC_CHROMA_VALUES))
            t->pair_table = &ac_chroma_pair_table();
    }
    t->maxcode.fill(-1);
    t->maxcode[17] = 0x7FFFFF;
    std::size_t index = 0;
    for (std::uint32_t l = 1; l <= 16; ++l) {
        const std::size_t n = counts[l - 1];
        // A length without codes keeps maxcode -1, which any code exceeds, so the search moves on
        // to the next length.
        if (n == 0) continue;
        // Adding this offset to a code gives its position in `values`. If 3-bit codes start at 2
        // and their first position is 1, the offset is -1 and code 4 maps to position 3.
        t->valoffset[l] = static_cast<std::int32_t>(index) - static_cast<std::int32_t>(c.codes[index]);
        t->maxcode[l] = static_cast<std::int32_t>(c.codes[index + n - 1]);
        index += n;
    }
    t->lookup.fill(LOOKUP_SLOW);
    // The counts may promise more codes than there are symbols; the surplus keeps LOOKUP_SLOW, and
    // `values` is not read past its end.
    const std::size_t usable = std::min(c.codes.size(), values.size());
    // Lengths never decrease along the list, so the loop can stop at the first code over 10 bits.
    for (std::size_t i = 0; i < usable && c.lengths[i] <= 10; ++i) {
        const std::uint32_t l = c.lengths[i];
        // A short code owns every index that begins with it: 010 fills the 128 entries from 256 to
        // 383.
        const std::uint32_t span = 1u << (10 - l);
        const std::uint16_t entry = static_cast<std::uint16_t>((l << 8) | values[i]);
        std::fill_n(t->lookup.begin() + (c.codes[i] << (10 - l)), span, entry);
    }
    constexpr std::uint32_t B = COEFFICIENT_LOOKUP_BITS;
    for (std::size_t i = 0; i < usable && c.lengths[i] <= B; ++i) {
        const std::uint32_t l = c.lengths[i], rs = values[i], s = rs & 15;
        const std::uint32_t first = c.codes[i] << (B - l), span = 1u << (B - l);
        if (rs == 0) {
            std::fill_n(t->coefficients.begin() + first, span, COEFFICIENT_END_OF_BLOCK | (l << 4));
        } else if (s != 0 && l + s <= B) {
            // Unlike a symbol entry, each index needs its own result, because the value bits after
            // the code differ.
            for (std::uint32_t p = first; p < first + span; ++p) {
                const std::int32_t v = static_cast<std::int32_t>((p >> (B - l - s)) & ((1u << s) - 1));
                // Same extension as receive_extend: for size 2, the bits 10 and 11 give 2 and 3,
                // while 00 and 01 give -3 and -2.
                const std::int32_t value = v >= (1 << (s - 1)) ? v : v - (1 << s) + 1;
                t->coefficients[p] = (static_cast<std::uint32_t>(value) << 16) | ((l + s) << 4) | (rs >> 4);
            }
        }
    }
    t->values.assign(values.begin(), values.end());
    return t;
}

const SharedHuffTable& standard_table(StandardTable which) {
    // Never destroyed: calls may still run at exit.
    const auto& tables = g_standard_huff_tables.get([] {
        // The order must follow the StandardTable enumerators, whose numbers index this array.
        // Building the two AC tables also triggers the pair tables, which sit in separate Lazy
        // objects.
        return std::array<SharedHuffTable, 4>{
            HuffTable::build(K3_DC_LUMA_BITS, K3_DC_LUMA_VALUES),
            HuffTable::build(K4_DC_CHROMA_BITS, K4_DC_CHROMA_VALUES),
            HuffTable::build(K5_AC_LUMA_BITS, K5_AC_LUMA_VALUES),
            HuffTable::build(K6_AC_CHROMA_BITS, K6_AC_CHROMA_VALUES),
        };
    });
    return tables[static_cast<std::size_t>(which)];
}

std::optional<SharedHuffTable> matching_standard_table(std::uint8_t table_class,
                                                       std::span<const std::uint8_t, 16> counts,
                                                       std::span<const std::uint8_t> values) {
    if (table_class == 0 && values.size() == 12) {
        if (same_table(counts, values, K3_DC_LUMA_BITS, K3_DC_LUMA_VALUES)) return standard_table(StandardTable::DcLuma);
        if (same_table(counts, values, K4_DC_CHROMA_BITS, K4_DC_CHROMA_VALUES))
            return standard_table(StandardTable::DcChroma);
    } else if (table_class == 1 && values.size() == 162) {
        if (same_table(counts, values, K5_AC_LUMA_BITS, K5_AC_LUMA_VALUES)) return standard_table(StandardTable::AcLuma);
        if (same_table(counts, values, K6_AC_CHROMA_BITS, K6_AC_CHROMA_VALUES))
            return standard_table(StandardTable::AcChroma);
    }
    return std::nullopt;
}

CodecError symbol_error(int code) {
    return CodecError::malformed(code == SYMBOL_EMPTY_TABLE ? "invalid empty JPEG Huffman table"
                                                            : "JPEG Huffman code references a missing symbol");
}

// decode_symbol starts at 1 bit when fewer than 10 could be buffered, and at 11 when the lookahead
// found no entry.
int decode_slow(const HuffTable& table, BitReader& reader, std::uint32_t length) noexcept {
    if (reader.bit_count < length) reader.fill(length);
    std::int32_t code = static_cast<std::int32_t>(reader.take(length));
    std::uint32_t l = length;
    // A code above the largest of its length must be longer, so one more bit is appended.
    while (l < 17 && code > table.maxcode[l]) {
        if (reader.bit_count == 0) reader.fill(1);
        code = (code << 1) | static_cast<std::int32_t>(reader.take(1));
        ++l;
    }
    // Symbol 0 is no failure to decode_block: it reads as a zero DC difference or as end of block.
    if (l >= 17) {
        const bool empty = std::all_of(table.maxcode.begin() + 1, table.maxcode.begin() + 17,
                                       [](std::int32_t m) { return m < 0; });
        return empty ? SYMBOL_EMPTY_TABLE : 0;
    }
    std::int32_t index;
    if (__builtin_add_overflow(code, table.valoffset[l], &index)) index = std::numeric_limits<std::int32_t>::max();
    // A negative index arises when the bits lie far enough below the first code of the length
    // reached.
    if (index < 0 || static_cast<std::size_t>(index) >= table.values.size()) return SYMBOL_MISSING;
    return table.values[static_cast<std::size_t>(index)];
}

// On an error the coefficients may be partly filled and the predictor may already have moved.
Result<bool> decode_block(BitReader& reader, const HuffTable& dc_table, const HuffTable& ac_table,
                          std::int32_t& dc_predictor, std::span<std::int32_t, 64> coefficients) {
    std::fill(coefficients.begin(), coefficients.end(), 0);
    const int t = decode_symbol(dc_table, reader);
    if (t < 0) return std::unexpected(symbol_error(t));
    // Keeps the size within the 1 to 15 that receive_extend accepts; category 0 reads no value
    // bits and leaves the predictor as it was.
    if (t >= 16) return std::unexpected(CodecError::malformed("invalid JPEG DC coefficient category"));
    if (t > 0) {
        const std::int32_t diff = receive_extend(reader, static_cast<std::uint32_t>(t));
        std::int32_t sum;
        if (__builtin_add_overflow(dc_predictor, diff, &sum))
            sum = diff > 0 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
        dc_predictor = sum;
    }
    coefficients[0] = dc_predictor;
    for (std::uint32_t k = 1;;) {
        const int rs = decode_symbol(ac_table, reader);
        if (rs < 0) return std::unexpected(symbol_error(rs));
        // `k` is still 1 only if nothing came before, so true means that the block has just its DC
        // coefficient.
        if (rs == 0x00) return k == 1;
        // Sixteen zeros with no value bits. A run past the end closes the block without an error:
        // from k = 50 it reaches 66.
        if (rs == 0xF0) {
            k += 16;
            if (k >= 64) return false;
            continue;
        }
        const std::uint32_t s = static_cast<std::uint32_t>(rs) & 15;
        if (s == 0) return std::unexpected(CodecError::malformed("invalid JPEG AC run-length symbol"));
        // The high four bits count the zeros to skip: at k = 1, symbol 0x32 stores a 2-bit value
        // at zigzag position 4 and continues at 5.
        k += static_cast<std::uint32_t>(rs) >> 4;
        if (k > 63) return false;
        coefficients[parser::ZIGZAG[k]] = receive_extend(reader, s);
        // A block filled up to position 63 has no end-of-block symbol, so reading another would
        // consume bits of the next block.
        if (++k == 64) return false;
    }
}

}  // namespace tarnwick::codecs::jpeg::decode::huffman
