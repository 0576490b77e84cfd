#pragma once
// Foundations of the lossless (VP8L) encoder: its error, the work-token checkpoint, the bit
// writer, length-limited prefix codes, code-length tokens and the storage of a code. The bit
// layout is the one the lossless decoder reads.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::native::encoder {

struct LosslessEncodeError {
    enum class Kind : std::uint8_t { Cancelled, WorkBudgetExceeded, InternalError };
    Kind kind = Kind::Cancelled;
    std::uint64_t maximum = 0;   // WorkBudgetExceeded
    std::uint64_t observed = 0;  // WorkBudgetExceeded
    bool operator==(const LosslessEncodeError&) const = default;
};

template <class T>
using EncodeResult = std::expected<T, LosslessEncodeError>;

// An encoder state that cannot arise: an InternalError.
[[nodiscard]] inline std::unexpected<LosslessEncodeError> internal_error() {
    return std::unexpected(LosslessEncodeError{LosslessEncodeError::Kind::InternalError});
}

// One work-token checkpoint, reported as the encoder's error.
[[nodiscard]] EncodeResult<void> check_token(const error::WorkToken& token);
// A checkpoint when a token is given; nothing otherwise.
[[nodiscard]] inline EncodeResult<void> check_token(const error::WorkToken* token) {
    if (!token) return {};
    return check_token(*token);
}

// Checkpoints counted in bits put (one per 8) and bytes output (one per 1024).
struct TokenBitWriterCheckpoint {
    const error::WorkToken* token = nullptr;
    std::uint64_t bits = 0;
    std::uint64_t bytes = 0;

    [[nodiscard]] EncodeResult<void> checkpoint_bits(std::uint64_t n);
    [[nodiscard]] EncodeResult<void> checkpoint_output_bytes(std::uint64_t n);
};

// Fields least significant bit first through a 64-bit accumulator; codes arrive bit-reversed.
class LosslessBitWriter {
public:
    explicit LosslessBitWriter(std::vector<std::uint8_t>& out, const error::WorkToken* token = nullptr) noexcept
        : out_(&out) {
        if (token) checkpoint_ = TokenBitWriterCheckpoint{token};
    }

    // The n low bits of value (n <= 60, no bits of value above n).
    [[nodiscard]] EncodeResult<void> put(std::uint64_t value, unsigned n) {
        const unsigned total = count_ + n;
        acc_ |= value << count_;
        bool flushed = false;
        if (total >= 64) {
            flush_word();
            count_ = total - 64;
            acc_ = count_ ? value >> (n - count_) : 0;
            flushed = true;
        } else {
            count_ = total;
        }
        if (!checkpoint_) return {};
        return checkpoint_after_put(n, flushed);
    }

    // Pads to a whole byte with zero bits and appends the pending bytes.
    [[nodiscard]] EncodeResult<void> finish();

    // A writer over `out` that continues from this writer's pending bits and counters.
    [[nodiscard]] LosslessBitWriter fork(std::vector<std::uint8_t>& out) const {
        LosslessBitWriter w = *this;
        w.out_ = &out;
        return w;
    }
    // Takes the pending bits and counters of a fork whose whole bytes were appended here.
    void join(const LosslessBitWriter& fork) noexcept {
        acc_ = fork.acc_;
        count_ = fork.count_;
        checkpoint_ = fork.checkpoint_;
    }
    // Output bytes once the pending bits are padded to a whole byte.
    [[nodiscard]] std::size_t padded_size() const noexcept { return out_->size() + (count_ + 7) / 8; }

    [[nodiscard]] unsigned pending_bits() const noexcept { return count_; }
    [[nodiscard]] std::vector<std::uint8_t>& output() noexcept { return *out_; }

private:
    void flush_word() {
        for (int i = 0; i < 8; ++i) out_->push_back(static_cast<std::uint8_t>(acc_ >> (8 * i)));
    }
    [[nodiscard]] EncodeResult<void> checkpoint_after_put(unsigned n, bool flushed);

    std::vector<std::uint8_t>* out_;
    std::uint64_t acc_ = 0;
    unsigned count_ = 0;
    std::optional<TokenBitWriterCheckpoint> checkpoint_;
};

// Appends bytes; with a token in pieces of 1024 with one checkpoint after each full piece.
[[nodiscard]] EncodeResult<void> extend_bytes_with_checkpoint(std::vector<std::uint8_t>& v,
                                                              std::span<const std::uint8_t> bytes,
                                                              const error::WorkToken* token);

// ---- prefix codes -----------------------------------------------------------------------------

struct HuffmanNode {
    std::uint32_t count = 0;
    std::int32_t symbol = -1;  // -1 for an internal node
    std::int32_t left = -1, right = -1;
};

// Work buffers of build_huffman_tree, reused from call to call.
struct HuffmanScratch {
    std::vector<std::uint32_t> smoothed;
    std::vector<std::uint8_t> good;
    std::vector<HuffmanNode> pool;
    std::vector<std::int32_t> order;  // node indices, largest count first
    std::vector<std::pair<std::int32_t, std::uint8_t>> stack;
};

// Code lengths (at most `limit`) and bit-reversed canonical codes for the counts.
[[nodiscard]] EncodeResult<void> build_huffman_tree(std::span<const std::uint32_t> counts, std::span<std::uint8_t> lengths,
                                                    std::span<std::uint16_t> codes, HuffmanScratch& scratch,
                                                    unsigned limit, const error::WorkToken* token = nullptr);

// The five codes of one group: green with length prefixes and cache indices, red, blue, alpha,
// distance.
struct GroupCodes {
    std::array<std::vector<std::uint8_t>, 5> lengths;
    std::array<std::vector<std::uint16_t>, 5> codes;

    void prepare(const std::array<std::span<const std::uint32_t>, 5>& counts);
};

// A code-length token: code 0..18 and its extra value.
struct CodeLengthToken {
    std::uint8_t code = 0;
    std::uint8_t extra = 0;
    bool operator==(const CodeLengthToken&) const = default;
};

[[nodiscard]] EncodeResult<void> compressed_huffman_tokens_with_checkpoint(std::span<const std::uint8_t> lengths,
                                                                           std::vector<CodeLengthToken>& tokens,
                                                                           const error::WorkToken* token = nullptr);

// Stores one code as a simple or a normal code and leaves lengths and codes as the decoder will
// read them (a code of one used symbol costs no bits).
[[nodiscard]] EncodeResult<void> store_huffman_code(std::span<std::uint8_t> lengths, std::span<std::uint16_t> codes,
                                                    LosslessBitWriter& w, std::vector<CodeLengthToken>& tokens,
                                                    HuffmanScratch& scratch, const error::WorkToken* token = nullptr);

}  // namespace tarnwick::codecs::webp::native::encoder
