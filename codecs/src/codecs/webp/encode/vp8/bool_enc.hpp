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

// The partition writers' coder: plain without a token, checkpointed with one. The first failed
// checkpoint is kept and every later boolean ignored, so a writer checks `status()` only at its
// own checkpoints (per macroblock, per block) and never per boolean.
class PartitionWriter {
public:
    explicit PartitionWriter(const error::WorkToken* token) noexcept : controller_{token} {}

    void put(bool bit, std::uint8_t p) {
        if (!controller_.token) {
            encoder_.encode_bool(bit, p);
        } else if (status_) {
            status_ = encoder_.encode_bool_with_checkpoint(bit, p, controller_);
        }
    }
    // The low n bits of value, most significant first, each with probability 128.
    void put_literal(std::uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) put(((value >> i) & 1) != 0, 128);
    }
    // A flag (value != 0), then the n-bit magnitude and the sign (1: negative).
    void put_signed(std::int32_t value, int n) {
        put(value != 0, 128);
        if (value == 0) return;
        put_literal(static_cast<std::uint32_t>(value < 0 ? -value : value), n);
        put(value < 0, 128);
    }

    [[nodiscard]] const Status& status() const noexcept { return status_; }
    [[nodiscard]] const error::WorkToken* token() const noexcept { return controller_.token; }
    [[nodiscard]] Result<Bytes> finish() && {
        if (!controller_.token) return std::move(encoder_).finish();
        TW_TRY_VOID(status_);
        return std::move(encoder_).finish_with_checkpoint(controller_);
    }

private:
    BoolEncoder encoder_;
    TokenPartitionCheckpoint controller_;
    Status status_{};
};

}  // namespace tarnwick::codecs::webp::encode::vp8::bool_enc
