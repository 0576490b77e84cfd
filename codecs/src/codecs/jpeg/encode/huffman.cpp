// Standard Huffman tables of the JPEG encoder, their derived code tables and the ready-made AC
// entries. See also: encode/entropy.cpp (the coder that reads them), encode/marker.cpp (DHT).

#include "codecs/jpeg/encode/huffman.hpp"

#include <bit>

namespace tarnwick::codecs::jpeg::encode::huffman {

namespace {

constexpr std::array<std::uint8_t, 12> DC_VALUES = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr std::array<std::uint8_t, 162> AC_LUMA_VALUES = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

constexpr std::array<std::uint8_t, 162> AC_CHROMA_VALUES = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

constexpr std::array<std::uint8_t, 16> DC_LUMA_BITS = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 16> DC_CHROMA_BITS = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 16> AC_LUMA_BITS = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::array<std::uint8_t, 16> AC_CHROMA_BITS = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};

constexpr std::size_t count_of(const std::array<std::uint8_t, 16>& bits) {
    std::size_t n = 0;
    for (std::uint8_t b : bits) n += b;
    return n;
}
static_assert(count_of(DC_LUMA_BITS) == 12 && count_of(DC_CHROMA_BITS) == 12);
static_assert(count_of(AC_LUMA_BITS) == 162 && count_of(AC_CHROMA_BITS) == 162);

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
        code <<= 1;
    }
    return t;
}

constexpr std::array<std::uint32_t, READY_ENTRIES> make_ready(const std::array<std::uint8_t, 16>& bits,
                                                              std::span<const std::uint8_t> values) {
    const DerivedHuffmanTable t = derive(bits, values);
    std::array<std::uint32_t, READY_ENTRIES> out{};
    for (unsigned run = 0; run < 16; ++run) {
        for (int v = -127; v <= 127; ++v) {
            if (v == 0) continue;
            const unsigned mag = static_cast<unsigned>(v < 0 ? -v : v);
            const auto s = static_cast<unsigned>(std::bit_width(mag));
            const unsigned symbol = run * 16 + s;
            const std::uint32_t value_bits = static_cast<std::uint32_t>(v < 0 ? v - 1 : v) & ((1u << s) - 1);
            const std::uint32_t codeword = (t.code[symbol] << s) | value_bits;
            out[run * 255 + static_cast<unsigned>(v + 127)] = (codeword << 8) | (t.length[symbol] + s);
        }
    }
    return out;
}

constexpr auto READY_LUMA = make_ready(AC_LUMA_BITS, AC_LUMA_VALUES);
static_assert(READY_LUMA[128] == 0x103 && READY_LUMA[126] == 0x3 && READY_LUMA[127] == 0);
static_assert(READY_LUMA[15 * 255 + 128] == ((0x1FFEBu << 8) | 17));
static_assert(READY_LUMA[0] == ((0x7C00u << 8) | 15));

}  // namespace

const HuffmanLists STANDARD_DC_LUMA{DC_LUMA_BITS, DC_VALUES};
const HuffmanLists STANDARD_DC_CHROMA{DC_CHROMA_BITS, DC_VALUES};
const HuffmanLists STANDARD_AC_LUMA{AC_LUMA_BITS, AC_LUMA_VALUES};
const HuffmanLists STANDARD_AC_CHROMA{AC_CHROMA_BITS, AC_CHROMA_VALUES};

constinit const std::array<std::uint32_t, READY_ENTRIES> STANDARD_AC_LUMA_COEFFICIENT_READY = READY_LUMA;
constinit const std::array<std::uint32_t, READY_ENTRIES> STANDARD_AC_CHROMA_COEFFICIENT_READY =
    make_ready(AC_CHROMA_BITS, AC_CHROMA_VALUES);

DerivedHuffmanTable derive_table(const HuffmanLists& lists) { return derive(lists.bits, lists.values); }

const StandardTables& standard_derived_tables() {
    static const StandardTables tables{{derive_table(STANDARD_DC_LUMA), derive_table(STANDARD_DC_CHROMA),
                                        derive_table(STANDARD_AC_LUMA), derive_table(STANDARD_AC_CHROMA)}};
    return tables;
}

}  // namespace tarnwick::codecs::jpeg::encode::huffman

namespace tarnwick::codecs::jpeg::encode::huffman {

namespace {

// Halves the counts (rounding up, so none reaches zero) until their total and the reserved
// symbol's 1 fit the merge limit: otherwise the last merges would be refused and symbols lost.
std::array<std::uint64_t, 257> scaled_counts(std::span<const std::uint64_t, 256> counts) {
    std::array<std::uint64_t, 257> freq{};
    std::copy(counts.begin(), counts.end(), freq.begin());
    freq[256] = 1;
    const auto total = [&] {
        std::uint64_t t = 0;
        for (std::uint64_t f : freq) t = f > MAX_MERGED_COUNT || t > MAX_MERGED_COUNT ? MAX_MERGED_COUNT + 1 : t + f;
        return t;
    };
    while (total() > MAX_MERGED_COUNT) {
        for (std::size_t i = 0; i < 256; ++i) freq[i] = freq[i] / 2 + (freq[i] & 1);
    }
    return freq;
}

}  // namespace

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
    std::vector<std::uint8_t> values;
    for (std::uint32_t len = 1; len <= deepest; ++len)
        for (int i : live)
            if (i < 256 && size[i] == len) values.push_back(static_cast<std::uint8_t>(i));

    for (std::uint32_t len = deepest; len > 16; --len) {
        while (n[len] > 0) {
            std::uint32_t j = len - 2;
            while (n[j] == 0) --j;
            n[len] -= 2;
            n[len - 1] += 1;
            n[j + 1] += 2;
            n[j] -= 1;
        }
    }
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
