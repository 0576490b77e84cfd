// Standard Huffman tables of the JPEG encoder, their derived code tables and the ready-made AC
// entries. See also: encode/entropy.cpp (the coder that reads them), encode/marker.cpp (DHT).

#include "codecs/jpeg/encode/huffman.hpp"

#include <bit>

#include "codecs/jpeg/tables.hpp"
#include "codecs/lazy.hpp"

namespace tarnwick::codecs::jpeg::encode::huffman {

namespace {

using tables::K3_DC_LUMA_VALUES;
using tables::K4_DC_CHROMA_VALUES;
constexpr const auto& AC_LUMA_VALUES = tables::K5_AC_LUMA_VALUES;
constexpr const auto& AC_CHROMA_VALUES = tables::K6_AC_CHROMA_VALUES;
constexpr const auto& DC_LUMA_BITS = tables::K3_DC_LUMA_BITS;
constexpr const auto& DC_CHROMA_BITS = tables::K4_DC_CHROMA_BITS;
constexpr const auto& AC_LUMA_BITS = tables::K5_AC_LUMA_BITS;
constexpr const auto& AC_CHROMA_BITS = tables::K6_AC_CHROMA_BITS;

constexpr std::size_t count_of(const std::array<std::uint8_t, 16>& bits) {
    std::size_t n = 0;
    for (std::uint8_t b : bits) n += b;
    return n;
}
// The 12 DC symbols are the sizes 0 to 11; the 162 AC symbols are 16 runs times 10 sizes, plus EOB
// and the run of sixteen zeros. A wrong count would make the codes and values in derive() run out
// of step.
static_assert(count_of(DC_LUMA_BITS) == 12 && count_of(DC_CHROMA_BITS) == 12);
static_assert(count_of(AC_LUMA_BITS) == 162 && count_of(AC_CHROMA_BITS) == 162);

// Assigns canonical codes: consecutive numbers within a length, in the order of `values`, indexed
// by symbol in the result. A symbol not listed keeps length 0.
constexpr DerivedHuffmanTable derive(const std::array<std::uint8_t, 16>& bits, std::span<const std::uint8_t> values) {
    DerivedHuffmanTable t{};
    std::uint32_t code = 0;
    std::size_t k = 0;
    for (unsigned len = 1; len <= 16; ++len) {
        for (unsigned i = 0; i < bits[len - 1] && k < values.size(); ++i, ++k) {
            t.code[values[k]] = code;
            t.length[values[k]] = static_cast<std::uint8_t>(len);
            ++code;
        }
        // Moving to the next length appends a zero bit to the next free code. After a single 2-bit
        // code 00 the counter is 1 and becomes 010 for the first 3-bit code, so no code is a
        // prefix of another.
        code <<= 1;
    }
    return t;
}

// Precomputes what put_ac() would assemble for runs 0 to 15 and values -127 to 127: Huffman code
// and value bits in the upper 24 bits, total length in the low 8. The longest entry is 16 + 7 = 23
// bits, so it fits.
constexpr std::array<std::uint32_t, READY_ENTRIES> make_ready(const std::array<std::uint8_t, 16>& bits,
                                                              std::span<const std::uint8_t> values) {
    const DerivedHuffmanTable t = derive(bits, values);
    std::array<std::uint32_t, READY_ENTRIES> out{};
    for (unsigned run = 0; run < 16; ++run) {
        for (int v = -127; v <= 127; ++v) {
            // Zero has no code of its own, it only lengthens a run; its slot, 127 within each run,
            // stays 0.
            if (v == 0) continue;
            const unsigned mag = static_cast<unsigned>(v < 0 ? -v : v);
            const auto s = static_cast<unsigned>(std::bit_width(mag));
            const unsigned symbol = run * 16 + s;
            // Negative values are sent as the low s bits of v - 1: -3 has s = 2 and gives 00, -2
            // gives 01, while 2 and 3 give 10 and 11.
            const std::uint32_t value_bits = static_cast<std::uint32_t>(v < 0 ? v - 1 : v) & ((1u << s) - 1);
            const std::uint32_t codeword = (t.code[symbol] << s) | value_bits;
            out[run * 255 + static_cast<unsigned>(v + 127)] = (codeword << 8) | (t.length[symbol] + s);
        }
    }
    return out;
}

constexpr auto READY_LUMA = make_ready(AC_LUMA_BITS, AC_LUMA_VALUES);
// Value 1 after no zeros: code 00, then bit 1, is codeword 1 of length 3, hence 0x103; value -1
// ends in bit 0, hence 0x3.
static_assert(READY_LUMA[128] == 0x103 && READY_LUMA[126] == 0x3 && READY_LUMA[127] == 0);
static_assert(READY_LUMA[15 * 255 + 128] == ((0x1FFEBu << 8) | 17));
static_assert(READY_LUMA[0] == ((0x7C00u << 8) | 15));

}  // namespace

const HuffmanLists STANDARD_DC_LUMA{DC_LUMA_BITS, K3_DC_LUMA_VALUES};
const HuffmanLists STANDARD_DC_CHROMA{DC_CHROMA_BITS, K4_DC_CHROMA_VALUES};
const HuffmanLists STANDARD_AC_LUMA{AC_LUMA_BITS, AC_LUMA_VALUES};
const HuffmanLists STANDARD_AC_CHROMA{AC_CHROMA_BITS, AC_CHROMA_VALUES};

constinit const std::array<std::uint32_t, READY_ENTRIES> STANDARD_AC_LUMA_COEFFICIENT_READY = READY_LUMA;
constinit const std::array<std::uint32_t, READY_ENTRIES> STANDARD_AC_CHROMA_COEFFICIENT_READY =
    make_ready(AC_CHROMA_BITS, AC_CHROMA_VALUES);

DerivedHuffmanTable derive_table(const HuffmanLists& lists) { return derive(lists.bits, lists.values); }

namespace {
constinit Lazy<StandardTables> g_standard_derived_tables;
}  // namespace

const StandardTables& standard_derived_tables() {
    return g_standard_derived_tables.get([] {
        // DC before AC and luma before chroma: standard_coder() asks for index 0 as luma and 1 as
        // chroma.
        return StandardTables{{derive_table(STANDARD_DC_LUMA), derive_table(STANDARD_DC_CHROMA),
                               derive_table(STANDARD_AC_LUMA), derive_table(STANDARD_AC_CHROMA)}};
    });
}

}  // namespace tarnwick::codecs::jpeg::encode::huffman

namespace tarnwick::codecs::jpeg::encode::huffman {

namespace {

// Halves the counts (rounding up, so none reaches zero) until their total and the reserved
// symbol's 1 fit the merge limit: otherwise the last merges would be refused and symbols lost.
std::array<std::uint64_t, 257> scaled_counts(std::span<const std::uint64_t, 256> counts) {
    std::array<std::uint64_t, 257> freq{};
    std::copy(counts.begin(), counts.end(), freq.begin());
    // The reserved symbol takes part in the merging as a 257th leaf, so that one code can be left
    // unused at the end.
    freq[256] = 1;
    const auto total = [&] {
        std::uint64_t t = 0;
        // The sum sticks at one above the limit once it is exceeded, so huge counts cannot wrap it
        // round to a small total.
        for (std::uint64_t f : freq) t = f > MAX_MERGED_COUNT || t > MAX_MERGED_COUNT ? MAX_MERGED_COUNT + 1 : t + f;
        return t;
    };
    while (total() > MAX_MERGED_COUNT) {
        // 5 becomes 3, 1 stays 1 and 0 stays 0, so unused symbols remain outside the table. The
        // reserved entry is not touched.
        for (std::size_t i = 0; i < 256; ++i) freq[i] = freq[i] / 2 + (freq[i] & 1);
    }
    return freq;
}

}  // namespace

// Builds a Huffman table for the given counts, with codes of at most 16 bits. Counts 5 for a and 2
// for b, with the reserved 1, first merge b with the reserved symbol, then that pair with a:
// lengths 1, 2 and 2. Dropping the reserved one leaves a = 0 and b = 10, with 11 unused. If every
// count is zero, the table is empty.
OptimalTable optimal_table(std::span<const std::uint64_t, 256> counts) {
    std::array<std::uint64_t, 257> freq = scaled_counts(counts);
    std::array<std::uint32_t, 257> size{};
    std::array<int, 257> next{};
    next.fill(-1);
    std::vector<int> live;  // the working set in ascending symbol order
    for (int i = 0; i <= 256; ++i)
        if (freq[i] != 0) live.push_back(i);

    // Merge the two smallest (the later one on ties) until one chain is left.
    for (;;) {
        int c1 = -1, c2 = -1;
        std::uint64_t v1 = MAX_MERGED_COUNT, v2 = MAX_MERGED_COUNT;
        for (int i : live) {
            // Already merged into another entry, which now carries its count and chain.
            if (freq[i] == 0) continue;
            if (freq[i] <= v1) {
                c2 = c1;
                v2 = v1;
                c1 = i;
                v1 = freq[i];
            } else if (freq[i] <= v2) {
                c2 = i;
                v2 = freq[i];
            }
        }
        if (c2 < 0) break;
        freq[c1] += freq[c2];
        freq[c2] = 0;
        // Every symbol of both chains sinks one level. The chain of c2 is linked to the tail of
        // c1's only after that tail is counted, and the loop stops there, so the walk below counts
        // c2's symbols once.
        for (int k = c1;; k = next[k]) {
            ++size[k];
            if (next[k] < 0) {
                next[k] = c2;
                break;
            }
        }
        for (int k = c2; k >= 0; k = next[k]) ++size[k];
    }

    // Length counts up to the deepest chain (at most 256), then sorted values, then the limit.
    std::array<std::uint32_t, 258> n{};
    std::uint32_t deepest = 0;
    for (int i : live) {
        ++n[size[i]];
        deepest = std::max(deepest, size[i]);
    }
    // Sorted by the unlimited lengths; the limiting below changes only the counts, so this order
    // still gives the shorter codes to the symbols that had them.
    std::vector<std::uint8_t> values;
    for (std::uint32_t len = 1; len <= deepest; ++len)
        for (int i : live)
            if (i < 256 && size[i] == len) values.push_back(static_cast<std::uint8_t>(i));

    for (std::uint32_t len = deepest; len > 16; --len) {
        // The deepest leaves of a full tree come in pairs, so subtracting 2 cannot underflow. One
        // of the pair takes their parent's place at len - 1; the other joins a leaf from length j,
        // both at j + 1. The number of codes and the fullness of the tree are unchanged.
        while (n[len] > 0) {
            std::uint32_t j = len - 2;
            while (n[j] == 0) --j;
            n[len] -= 2;
            n[len - 1] += 1;
            n[j + 1] += 2;
            n[j] -= 1;
        }
    }
    // Taking one code from the longest length in use makes the counts add up to the size of
    // `values` and leaves the all-ones code unassigned.
    for (std::uint32_t len = 16; len > 0; --len) {
        if (n[len] > 0) {
            --n[len];  // the reserved symbol
            break;
        }
    }

    OptimalTable t;
    for (std::size_t len = 1; len <= 16; ++len) t.bits[len - 1] = static_cast<std::uint8_t>(n[len]);
    t.values = std::move(values);
    t.table = derive_table(t.lists());
    return t;
}

}  // namespace tarnwick::codecs::jpeg::encode::huffman
