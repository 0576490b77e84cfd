#pragma once
// The boolean entropy decoder of VP8 partitions. Whole 4-byte groups are read 32 bits at a time;
// the last 1 to 3 bytes and the end of the data go through byte-wise slow paths. Past the end one
// zero byte is supplied, then a sticky end-of-data marker makes every read yield 0 (a tree read its
// leftmost leaf); the callers test the marker and fail the frame.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::codecs::webp::native::vp8_arithmetic_decoder {

// One node of a probability tree. A child below the tree's node count is a node index; a child
// of 0x80 + v is the leaf v.
struct ProbTreeNode {
    std::uint8_t left = 0;
    std::uint8_t right = 0;
    std::uint8_t probability = 0;
    std::uint8_t index = 0;
};

inline constexpr std::uint8_t leaf(std::uint8_t v) noexcept { return static_cast<std::uint8_t>(0x80 | v); }

class ArithmeticDecoder {
public:
    static constexpr std::int8_t END_OF_DATA = -14;

    // The partition's bytes; replaces any earlier partition.
    void init(std::span<const std::uint8_t> bytes);

    [[nodiscard]] bool read_bool(std::uint8_t probability) noexcept;
    [[nodiscard]] bool read_flag() noexcept;
    [[nodiscard]] std::uint8_t read_literal(std::uint8_t n) noexcept;
    [[nodiscard]] std::int32_t read_optional_signed_value(std::uint8_t n) noexcept;
    [[nodiscard]] std::uint8_t read_with_tree_with_first_node(std::span<const ProbTreeNode> tree,
                                                              ProbTreeNode first) noexcept;
    [[nodiscard]] std::uint8_t read_with_tree(std::span<const ProbTreeNode> tree) noexcept {
        return read_with_tree_with_first_node(tree, tree[0]);
    }

    // Runs body(bit, flag) on a copy of the state, bit(p) reading one decision of probability p
    // and flag() an even one. Commits and returns true when every read stayed within the whole
    // groups; otherwise leaves the decoder as it was, so the caller redoes the work with the
    // single reads above, which take the byte-wise path at the right read.
    template <class Body>
    [[nodiscard, gnu::always_inline]] bool try_fast(Body&& body) noexcept {
        State s = s_;
        body([&](std::uint8_t p) __attribute__((always_inline)) { return step(s, split(s.range_less_one, p)); },
             [&]() __attribute__((always_inline)) { return step(s, even_split(s.range_less_one)); });
        if (overran(s)) return false;
        s_ = s;
        return true;
    }

    [[nodiscard]] bool at_end() const noexcept { return tail_remaining_ == END_OF_DATA; }
    [[nodiscard]] std::int8_t tail_remaining() const noexcept { return tail_remaining_; }

private:
    struct State {
        std::size_t next_word = 0;
        std::uint64_t window = 0;
        // The range less one, so that the split needs no add.
        std::uint32_t range_less_one = 254;
        std::int32_t spare_bits = -8;
    };

    // One decision with 32-bit refills, given the split less one; a refill beyond the whole words
    // loads zeros and moves next_word past the count, which the caller answers with the slow path.
    [[nodiscard]] bool step(State& s, std::uint32_t split_less_one) const noexcept;
    [[nodiscard]] static std::uint32_t split(std::uint32_t range_less_one, std::uint8_t p) noexcept {
        return (range_less_one * p) >> 8;
    }
    // The split of probability 128.
    [[nodiscard]] static std::uint32_t even_split(std::uint32_t range_less_one) noexcept {
        return range_less_one >> 1;
    }
    [[nodiscard]] bool overran(const State& s) const noexcept { return s.next_word > words_.size(); }

    // Byte-wise refill; false once the data and the grace byte are spent (the marker is set).
    [[nodiscard]] bool cold_refill() noexcept;
    [[nodiscard]] bool cold_step(std::uint32_t split_less_one) noexcept;
    [[nodiscard]] bool cold_read_bool(std::uint8_t probability) noexcept;
    [[nodiscard]] bool cold_read_flag() noexcept;
    [[nodiscard]] std::uint8_t cold_read_literal(std::uint8_t n) noexcept;
    [[nodiscard]] std::int32_t cold_read_optional_signed_value(std::uint8_t n) noexcept;
    [[nodiscard]] std::uint8_t cold_read_with_tree(std::span<const ProbTreeNode> tree, ProbTreeNode first) noexcept;

    std::vector<std::uint32_t> words_;  // big-endian groups, already converted
    State s_{};
    std::uint8_t tail_[3] = {0, 0, 0};
    std::int8_t tail_remaining_ = END_OF_DATA;  // 3..0 tail bytes left; -1 grace byte used; -14 end
};

// The fast reads, inline: the token loop makes one or two for every coefficient.

// A range in [1, 254] after a decision, brought back to [128, 255]: the shift and the new range
// less one, indexed by the range less one. On the per-decision chain the two loads are shorter
// than a bit scan, shift and subtract, and after a zero (the range is the split) the index is
// the split less one as it stands.
struct Renormalised {
    std::array<std::uint8_t, 256> shift{};
    std::array<std::uint8_t, 256> range_less_one{};
};
constexpr Renormalised renormalised = [] {
    Renormalised t;
    for (unsigned r = 1; r < 256; ++r) {
        const unsigned s = static_cast<unsigned>(std::countl_zero(static_cast<std::uint8_t>(r)));
        t.shift[r - 1] = static_cast<std::uint8_t>(s);
        t.range_less_one[r - 1] = static_cast<std::uint8_t>((r << s) - 1);
    }
    return t;
}();

[[gnu::always_inline]] inline bool ArithmeticDecoder::step(State& s, std::uint32_t split_less_one) const noexcept {
    if (s.spare_bits < 0) {
        const std::uint64_t w = s.next_word < words_.size() ? words_[s.next_word] : 0;
        ++s.next_word;
        s.window = (s.window << 32) | w;
        s.spare_bits += 32;
    }
    const std::uint64_t big = std::uint64_t{split_less_one + 1} << s.spare_bits;
    const bool bit = s.window >= big;
    // In [0, 253]: a split lies in [1, range - 1] of a range in [128, 255].
    const std::uint32_t r = bit ? s.range_less_one - 1 - split_less_one : split_less_one;
    s.window = bit ? s.window - big : s.window;
    s.range_less_one = renormalised.range_less_one[r];
    s.spare_bits -= renormalised.shift[r];
    return bit;
}

inline bool ArithmeticDecoder::read_bool(std::uint8_t probability) noexcept {
    State s = s_;
    const bool bit = step(s, split(s.range_less_one, probability));
    if (overran(s)) return cold_read_bool(probability);
    s_ = s;
    return bit;
}

inline bool ArithmeticDecoder::read_flag() noexcept {
    State s = s_;
    const bool bit = step(s, even_split(s.range_less_one));
    if (overran(s)) return cold_read_flag();
    s_ = s;
    return bit;
}

inline std::uint8_t ArithmeticDecoder::read_with_tree_with_first_node(std::span<const ProbTreeNode> tree,
                                                               ProbTreeNode first) noexcept {
    State s = s_;
    ProbTreeNode node = first;
    std::uint8_t next;
    for (;;) {
        next = step(s, split(s.range_less_one, node.probability)) ? node.right : node.left;
        if (next >= tree.size()) break;
        node = tree[next];
    }
    if (overran(s)) return cold_read_with_tree(tree, first);
    s_ = s;
    return static_cast<std::uint8_t>(next & 0x7F);
}

}  // namespace tarnwick::codecs::webp::native::vp8_arithmetic_decoder
