// The VP8 boolean encoder. Held-back 0xFF bytes are counted, not stored, so a carry only ever
// changes the one byte before the run. See also: bool_enc.hpp.

#include "codecs/webp/encode/vp8/bool_enc.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace tarnwick::codecs::webp::encode::vp8::bool_enc {

namespace {

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

Status TokenPartitionCheckpoint::after_bool() {
    bools = sat_add(bools, 1);
    if (!token || bools % 8 != 0) return {};
    const int checks = std::min(std::countr_zero(bools), 18) - 2;  // 8 -> 1, ..., 2^18 -> 16
    for (int i = 0; i < checks; ++i) TW_TRY_VOID(error::check_cancelled(token));
    return {};
}

// Counts the multiples of 1024 crossed, not the calls: going from 1000 to 2100 bytes makes two
// checkpoints. The bytes are counted even when a checkpoint fails.
Status TokenPartitionCheckpoint::after_bytes(std::uint64_t n) {
    const std::uint64_t before = bytes;
    bytes = sat_add(bytes, n);
    if (!token) return {};
    for (std::uint64_t k = bytes / 1024 - before / 1024; k > 0; --k) TW_TRY_VOID(error::check_cancelled(token));
    return {};
}

// range_ holds the range minus one, hence split + 1 here and the + 1 when doubling. From the start
// state with p 128, a 1 adds 128 to value_ and leaves range_ 126; one shift makes them 256 and
// 253, and bit_count_ goes from -8 to -7.
bool BoolEncoder::code(bool bit, std::uint8_t p) {
    const std::int32_t split = (range_ * p) >> 8;
    if (bit) {
        value_ += split + 1;
        range_ -= split + 1;
    } else {
        range_ = split;
    }
    if (range_ >= 127) return false;
    int shift = 0;
    while (range_ < 127) {
        range_ = range_ * 2 + 1;
        ++shift;
    }
    value_ <<= shift;
    bit_count_ += shift;
    return bit_count_ > 0;
}

std::int32_t BoolEncoder::take_byte() {
    const int s = 8 + bit_count_;
    // Because bit_count_ is above 0 or set to 0 by finish, the shift is at least 8; the remainder
    // below it stays in value_ for later bytes.
    const std::int32_t bits = value_ >> s;
    value_ -= bits << s;
    bit_count_ -= 8;
    return bits;
}

void BoolEncoder::encode_bool(bool bit, std::uint8_t p) {
    if (code(bit, p)) flush();
}

Status BoolEncoder::encode_bool_with_checkpoint(bool bit, std::uint8_t p, TokenPartitionCheckpoint& controller) {
    if (code(bit, p)) TW_TRY_VOID(flush_with_checkpoint(controller));
    return controller.after_bool();
}

void BoolEncoder::flush() {
    const std::int32_t bits = take_byte();
    if ((bits & 0xFF) == 0xFF) {
        run_ = sat_add(run_, 1);
        return;
    }
    const bool carry = (bits & 0x100) != 0;
    // This cannot wrap: each write to output_ ends with a byte other than 0xFF. With 0x12 written,
    // two bytes held back and bits 0x134, the output becomes 13 00 00 34.
    if (carry && !output_.empty()) output_.back() = static_cast<std::uint8_t>(output_.back() + 1);
    output_.insert(output_.end(), run_, carry ? 0x00 : 0xFF);
    run_ = 0;
    output_.push_back(static_cast<std::uint8_t>(bits & 0xFF));
}

Status BoolEncoder::flush_with_checkpoint(TokenPartitionCheckpoint& controller) {
    const std::int32_t bits = take_byte();
    if ((bits & 0xFF) == 0xFF) {
        run_ = sat_add(run_, 1);
        return {};
    }
    const bool carry = (bits & 0x100) != 0;
    if (carry && !output_.empty()) output_.back() = static_cast<std::uint8_t>(output_.back() + 1);
    // The run goes out in pieces so that a long one still meets its checkpoints. A failure leaves
    // the partition incomplete, without the byte that ends the run.
    while (run_ > 0) {
        const std::uint64_t piece = std::min<std::uint64_t>(run_, 1024);
        output_.insert(output_.end(), piece, carry ? 0x00 : 0xFF);
        run_ -= piece;
        TW_TRY_VOID(controller.after_bytes(piece));
    }
    output_.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    return controller.after_bytes(1);
}

Bytes BoolEncoder::finish() && {
    // The number of padding bits is fixed before the loop, since coding them changes bit_count_: a
    // fresh encoder pads with 17. Clearing bit_count_ afterwards makes the last flush shift by
    // exactly 8.
    for (int i = 9 - bit_count_; i > 0; --i) encode_bool(false, 128);
    bit_count_ = 0;
    flush();
    return std::move(output_);
}

Result<Bytes> BoolEncoder::finish_with_checkpoint(TokenPartitionCheckpoint& controller) && {
    // Padding booleans count towards the checkpoints like any others.
    for (int i = 9 - bit_count_; i > 0; --i) TW_TRY_VOID(encode_bool_with_checkpoint(false, 128, controller));
    bit_count_ = 0;
    TW_TRY_VOID(flush_with_checkpoint(controller));
    return std::move(output_);
}

}  // namespace tarnwick::codecs::webp::encode::vp8::bool_enc
