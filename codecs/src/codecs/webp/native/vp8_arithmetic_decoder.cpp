// The VP8 boolean decoder's setup and byte-wise slow paths; the fast reads, inline in the header,
// fall back here when they reach past the last whole group. See vp8.cpp for its callers.
#include "codecs/webp/native/vp8_arithmetic_decoder.hpp"

#include <algorithm>
#include <bit>

namespace tarnwick::codecs::webp::native::vp8_arithmetic_decoder {

// Splits the bytes between step, which loads whole words, and cold_refill, which takes the rest:
// 10 bytes give two words and a tail of 2. Both parts are copied, so the span need not outlive the
// call.
void ArithmeticDecoder::init(std::span<const std::uint8_t> bytes) {
    const std::size_t whole = bytes.size() / 4;
    words_.resize(whole);
    for (std::size_t i = 0; i < whole; ++i) {
        const std::uint8_t* b = bytes.data() + 4 * i;
        words_[i] = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    }
    const std::size_t k = bytes.size() - 4 * whole;  // 0..3
    for (std::size_t i = 0; i < 3; ++i) tail_[i] = i < k ? bytes[4 * whole + i] : 0;
    tail_remaining_ = static_cast<std::int8_t>(k);
    // Spare bits start at -8, so the first read refills: a word leaves 24 of them, a tail byte 0.
    s_ = State{};
}

// Reads the highest bit first, on a copy of the state. An even decision shifts by at most one bit,
// so eight need at most one refill; an overrun therefore means the words were already used up, and
// the redo can go straight to the tail.
std::uint8_t ArithmeticDecoder::read_literal(std::uint8_t n) noexcept {
    const unsigned count = std::clamp<unsigned>(n, 1, 8);
    State s = s_;
    unsigned v = 0;
    for (unsigned i = 0; i < count; ++i) v = (v << 1) | unsigned{step(s, even_split(s.range_less_one))};
    if (overran(s)) return cold_read_literal(n);
    s_ = s;
    return static_cast<std::uint8_t>(v);
}

// A 0 flag ends the value at once; otherwise magnitude and sign follow. With n = 4, the bits 1,
// 0101, 1 give -5.
std::int32_t ArithmeticDecoder::read_optional_signed_value(std::uint8_t n) noexcept {
    const unsigned count = std::clamp<unsigned>(n, 1, 8);
    State s = s_;
    std::int32_t v = 0;
    if (step(s, even_split(s.range_less_one))) {
        unsigned m = 0;
        for (unsigned i = 0; i < count; ++i) m = (m << 1) | unsigned{step(s, even_split(s.range_less_one))};
        const bool negative = step(s, even_split(s.range_less_one));
        v = negative ? -static_cast<std::int32_t>(m) : static_cast<std::int32_t>(m);
    }
    if (overran(s)) return cold_read_optional_signed_value(n);
    s_ = s;
    return v;
}

bool ArithmeticDecoder::cold_refill() noexcept {
    if (tail_remaining_ > 0) {
        const std::uint8_t b = tail_[0];
        tail_[0] = tail_[1];
        tail_[1] = tail_[2];
        tail_[2] = 0;
        --tail_remaining_;
        s_.window = (s_.window << 8) | b;
    } else if (tail_remaining_ == 0) {
        // The grace byte is supplied once, even when the tail was empty from the start.
        tail_remaining_ = -1;
        s_.window <<= 8;
    } else {
        // The state is left alone, so spare bits stay negative and each later read overruns and
        // ends up here again.
        tail_remaining_ = END_OF_DATA;
        return false;
    }
    // A decision shifts by at most 7, so one byte always lifts the count back to 0 or more.
    s_.spare_bits += 8;
    return true;
}

bool ArithmeticDecoder::cold_step(std::uint32_t split_less_one) noexcept {
    // Called after cold_refill, so the fast step never refills here: the window holds whole bytes.
    return step(s_, split_less_one);
}

bool ArithmeticDecoder::cold_read_bool(std::uint8_t probability) noexcept {
    if (s_.spare_bits < 0 && !cold_refill()) return false;
    return cold_step(split(s_.range_less_one, probability));
}

bool ArithmeticDecoder::cold_read_flag() noexcept {
    if (s_.spare_bits < 0 && !cold_refill()) return false;
    return cold_step(even_split(s_.range_less_one));
}

// The first flag is read unconditionally, so n = 0 still reads one bit, matching the clamp in
// read_literal.
std::uint8_t ArithmeticDecoder::cold_read_literal(std::uint8_t n) noexcept {
    unsigned v = cold_read_flag();
    for (unsigned i = 1; i < std::min<unsigned>(n, 8); ++i) v = (v << 1) | unsigned{cold_read_flag()};
    return static_cast<std::uint8_t>(v);
}

std::int32_t ArithmeticDecoder::cold_read_optional_signed_value(std::uint8_t n) noexcept {
    if (!cold_read_flag()) return 0;
    const std::int32_t m = cold_read_literal(n);
    return cold_read_flag() ? -m : m;
}

// Restarts from the tree's own copy of the first node, so first.index must be that node's position
// in the tree.
std::uint8_t ArithmeticDecoder::cold_read_with_tree(std::span<const ProbTreeNode> tree, ProbTreeNode first) noexcept {
    ProbTreeNode node = tree[first.index];
    for (;;) {
        std::uint8_t next;
        if (s_.spare_bits < 0 && !cold_refill()) next = node.left;
        else next = cold_step(split(s_.range_less_one, node.probability)) ? node.right : node.left;
        // In a tree of 11 nodes, 0x83 is past the end and yields leaf 3.
        if (next >= tree.size()) return static_cast<std::uint8_t>(next & 0x7F);
        node = tree[next];
    }
}

}  // namespace tarnwick::codecs::webp::native::vp8_arithmetic_decoder
