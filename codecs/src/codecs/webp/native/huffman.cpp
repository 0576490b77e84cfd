// Canonical prefix codes of the lossless bitstream and the lookup through which every symbol is
// decoded.

#include "codecs/webp/native/huffman.hpp"

#include <algorithm>

namespace tarnwick::codecs::webp::native::huffman {

namespace {

// Turns code lengths into decoding tables and walks the part of them that holds long codes.
// build_implicit picks the form: one symbol, two one-bit symbols, a small inline table, or a heap
// table indexed by up to 10 buffered bits. Codes longer than that continue in a binary tree stored
// behind the primary entries in the same vector, which read_symbol_slowpath follows from the
// pointer found there. Both sides must agree on the entry encodings.
constexpr unsigned PRIMARY_BITS = 10;
// Marks an inner node of the secondary tree; the low bits hold the distance to its first child. An
// unmarked node is 0 when empty, or symbol + 1.
constexpr std::uint32_t BRANCH = 0x80000000u;

// Canonical codes are assigned from the top bit down, while the reader indexes tables by its
// lowest bits first. Code 110 of length 3 becomes 011.
std::uint32_t reverse_bits(std::uint32_t code, unsigned len) noexcept {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
    return r;
}

}  // namespace

// Decoding this form consumes no bits, so it succeeds even on an empty buffer.
HuffmanTree HuffmanTree::single(std::uint16_t symbol) noexcept {
    HuffmanTree t;
    t.form_ = Form::Single;
    t.sym_ = {symbol, symbol};
    return t;
}

HuffmanTree HuffmanTree::two(std::uint16_t zero, std::uint16_t one) noexcept {
    HuffmanTree t;
    t.form_ = Form::Two;
    t.sym_ = {zero, one};
    return t;
}

DecodeResult<HuffmanTree> HuffmanTree::build_implicit(std::span<const std::uint16_t> lengths) {
    std::array<std::uint32_t, 16> count{};
    std::uint32_t n = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        const std::uint16_t len = lengths[s];
        if (len == 0) continue;
        if (len > 15) return std::unexpected(DecodingError::HuffmanError);
        if (n == 0) first = s;
        last = s;
        ++count[len];
        ++n;
    }
    if (n == 0) return std::unexpected(DecodingError::HuffmanError);
    // A lone symbol is accepted whatever its length, without the completeness check below.
    if (n == 1) return single(static_cast<std::uint16_t>(first));
    if (n == 2 && count[1] == 2) return two(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last));

    unsigned longest = 15;
    while (count[longest] == 0) --longest;
    // At most 2328 symbols of weight at most 2^14 each: the sum fits 32 bits.
    std::uint32_t kraft = 0;
    for (unsigned len = 1; len <= longest; ++len) kraft += count[len] << (longest - len);
    // Only complete codes pass: lengths 1, 2, 2 sum to 2 + 1 + 1 = 4 = 1 << 2. Gaps and overlaps
    // both fail, so every primary entry gets filled.
    if (kraft != (1u << longest)) return std::unexpected(DecodingError::HuffmanError);

    std::array<std::uint32_t, 17> next_code{};
    // First code of each length. Lengths 1, 2, 2 give next_code[1] = 0 and next_code[2] = 2, so
    // the codes are 0, 10 and 11. Index 16 is written too, hence 17 slots.
    for (unsigned len = 1; len < 16; ++len) next_code[len + 1] = (next_code[len] + count[len]) << 1;

    HuffmanTree t;
    std::uint32_t* primary;
    unsigned primary_bits;
    if (longest <= 4) {
        // longest is at least 2 here: two one-bit codes returned earlier, and more of them fail
        // the sum check.
        t.form_ = longest == 2 ? Form::Table4 : longest == 3 ? Form::Table8 : Form::Table16;
        primary_bits = longest;
        primary = t.small_.data();
    } else {
        t.form_ = Form::Lookup;
        primary_bits = std::min(longest, PRIMARY_BITS);
        std::uint32_t long_codes = 0;
        for (unsigned len = PRIMARY_BITS + 1; len <= longest; ++len) long_codes += count[len];
        // A full binary subtree with k leaves has 2k - 1 nodes, so two per long code is enough.
        t.table_.reserve((std::size_t{1} << primary_bits) + 2 * std::size_t{long_codes});
        t.table_.assign(std::size_t{1} << primary_bits, 0);
        primary = t.table_.data();
    }
    const std::uint32_t primary_size = 1u << primary_bits;
    t.mask_ = static_cast<std::uint16_t>(primary_size - 1);

    for (std::size_t s = 0; s < lengths.size(); ++s) {
        const unsigned len = lengths[s];
        if (len == 0) continue;
        const std::uint32_t r = reverse_bits(next_code[len]++, len);
        if (len <= primary_bits) {
            const std::uint32_t leaf = static_cast<std::uint32_t>(s) | (len << 16);
            // Each index whose low len bits equal r gets the leaf: length 2 with r = 1 fills 1 and
            // 5 of 8 entries. The length in the upper half keeps leaves at 0x10000 or above, apart
            // from pointers.
            for (std::uint32_t i = r; i < primary_size; i += 1u << len) primary[i] = leaf;
            continue;
        }
        // Longer than the primary table: a root per first-10-bit prefix, then one node per bit.
        // table_ never reallocates here (reserved above), but index rather than hold pointers.
        const std::uint32_t p = r & (primary_size - 1);
        std::size_t node;
        if (t.table_[p] == 0) {
            node = t.table_.size() - primary_size;
            t.table_.push_back(0);
            // Stored plus one so that 0 still means an unused entry.
            t.table_[p] = static_cast<std::uint32_t>(node + 1);
        } else {
            node = t.table_[p] - 1;
        }
        for (unsigned b = PRIMARY_BITS; b < len; ++b) {
            std::uint32_t& v = t.table_[primary_size + node];
            if (v == 0) {
                const std::size_t first_child = t.table_.size() - primary_size;
                // Both children are appended side by side, so adding the next code bit to the
                // first child's position selects one.
                v = BRANCH | static_cast<std::uint32_t>(first_child - node);
                t.table_.push_back(0);
                t.table_.push_back(0);
            }
            const std::uint32_t nv = t.table_[primary_size + node];
            // An unmarked node here is another code's leaf, which cannot also be a prefix of this
            // one.
            if ((nv & BRANCH) == 0) return std::unexpected(DecodingError::HuffmanError);
            node += (nv & ~BRANCH) + ((r >> b) & 1u);
        }
        t.table_[primary_size + node] = static_cast<std::uint32_t>(s) + 1;
    }
    return t;
}

// Does not check how many bits are really buffered; the callers compare the returned length with
// the reader's count before consuming.
DecodeResult<std::uint32_t> HuffmanTree::read_symbol_slowpath(std::uint64_t buf, std::uint32_t pointer) const noexcept {
    const std::uint32_t* secondary = table_.data() + mask_ + 1;
    const std::size_t nodes = table_.size() - (std::size_t{mask_} + 1);
    std::size_t node = pointer - 1;
    std::uint64_t bits = buf >> PRIMARY_BITS;
    unsigned consumed = PRIMARY_BITS;
    for (;;) {
        if (node >= nodes) return std::unexpected(DecodingError::HuffmanError);
        const std::uint32_t v = secondary[node];
        if (v == 0) return std::unexpected(DecodingError::HuffmanError);
        // consumed starts at 10 and grows by one per branch, so a 12-bit code returns after two
        // branches with 12 in the upper half.
        if ((v & BRANCH) == 0) return (v - 1) | (consumed << 16);
        node += (v & ~BRANCH) + (bits & 1u);
        bits >>= 1;
        ++consumed;
    }
}

}  // namespace tarnwick::codecs::webp::native::huffman
