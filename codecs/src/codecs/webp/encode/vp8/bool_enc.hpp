#pragma once
// The VP8 boolean encoder: the exact inverse of the RFC 6386 boolean decoder. Its checkpointed
// form (a token present) codes the same bits and adds work-token checkpoints at fixed counts.
// See also: encoder.* (the frame header that precedes the partitions).

#include <cstdint>
#include <vector>

#include "codecs/error.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::encode::vp8::bool_enc {

using Bytes = std::vector<std::uint8_t>;

// Counters of one checkpointed partition: booleans coded and bytes emitted (both saturating).
struct TokenPartitionCheckpoint {
    const error::WorkToken* token = nullptr;  // null: no checkpoints
    std::uint64_t bools = 0;
    std::uint64_t bytes = 0;

    // Counts one coded boolean; checkpoints at every multiple of 8, one more per further power of
    // two up to 2^18.
    [[nodiscard]] Status after_bool();
    // Advances the byte counter by n, one checkpoint per multiple of 1024 passed.
    [[nodiscard]] Status after_bytes(std::uint64_t n);
};
// The token partition keeps the same counters.
using TokenCoefficientCheckpoint = TokenPartitionCheckpoint;

class BoolEncoder {
public:
    BoolEncoder() = default;

    // Codes one boolean whose chance of being 0 is about p / 256.
    void encode_bool(bool bit, std::uint8_t p);
    // The same with checkpoints; the bits written are identical.
    [[nodiscard]] Status encode_bool_with_checkpoint(bool bit, std::uint8_t p, TokenPartitionCheckpoint& controller);

    // Pads and hands out the finished partition.
    [[nodiscard]] Bytes finish() &&;
    [[nodiscard]] Result<Bytes> finish_with_checkpoint(TokenPartitionCheckpoint& controller) &&;

    [[nodiscard]] const Bytes& output() const noexcept { return output_; }

    // One byte out of `value`; held back while it is 0xFF.
    void flush();
    [[nodiscard]] Status flush_with_checkpoint(TokenPartitionCheckpoint& controller);

private:
    // The arithmetic of encode_bool; true when a byte is due.
    bool code(bool bit, std::uint8_t p);
    // Takes the next byte out of value: its 9 bits (carry in bit 8).
    std::int32_t take_byte();

    Bytes output_;
    std::uint64_t run_ = 0;  // 0xFF bytes held back (saturating)
    std::int32_t range_ = 254;
    std::int32_t value_ = 0;
    std::int32_t bit_count_ = -8;
};

}  // namespace tarnwick::codecs::webp::encode::vp8::bool_enc
