#pragma once
// The one bounds-checked reader every decoder uses. A read either has its bytes or fails
// with NeedMore carrying the input length that would let it go on; nothing reads past the end.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick_result.hpp"

namespace tarnwick {

class ByteCursor {
public:
    explicit ByteCursor(std::span<const std::uint8_t> data, std::size_t position = 0) noexcept
        : data_(data), pos_(position <= data.size() ? position : data.size()) {}

    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    [[nodiscard]] std::size_t remaining() const noexcept { return data_.size() - pos_; }
    [[nodiscard]] bool at_end() const noexcept { return pos_ == data_.size(); }
    [[nodiscard]] std::span<const std::uint8_t> data() const noexcept { return data_; }

    [[nodiscard]] Result<std::uint8_t> u8(std::string_view msg) {
        TW_TRY_VOID(need(1, msg));
        return data_[pos_++];
    }
    [[nodiscard]] Result<std::uint16_t> u16le(std::string_view msg) {
        TW_TRY_VOID(need(2, msg));
        const std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    [[nodiscard]] Result<std::uint16_t> u16be(std::string_view msg) {
        TW_TRY_VOID(need(2, msg));
        const std::uint16_t v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    [[nodiscard]] Result<std::uint32_t> u32le(std::string_view msg) {
        TW_TRY_VOID(need(4, msg));
        const std::uint32_t v = load_u32le(data_.subspan(pos_).first<4>());
        pos_ += 4;
        return v;
    }
    [[nodiscard]] Result<std::uint32_t> u32be(std::string_view msg) {
        TW_TRY_VOID(need(4, msg));
        const std::uint32_t v = load_u32be(data_.subspan(pos_).first<4>());
        pos_ += 4;
        return v;
    }
    // Byte order chosen by the file (TIFF's "II"/"MM").
    [[nodiscard]] Result<std::uint16_t> u16(bool big_endian, std::string_view msg) {
        return big_endian ? u16be(msg) : u16le(msg);
    }
    [[nodiscard]] Result<std::uint32_t> u32(bool big_endian, std::string_view msg) {
        return big_endian ? u32be(msg) : u32le(msg);
    }
    [[nodiscard]] Result<std::span<const std::uint8_t>> bytes(std::uint64_t n, std::string_view msg) {
        TW_TRY_VOID(need(n, msg));
        const auto s = data_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return s;
    }
    // The next n bytes (1, 2 or 4) as an unsigned number in the file's order, or nullopt with
    // the cursor left where it was: for readers that drop the reason, so no error is made.
    [[nodiscard]] std::optional<std::uint32_t> uint_if_present(unsigned n, bool big_endian) noexcept {
        if (n > remaining() || n > 4) return std::nullopt;
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v |= std::uint32_t{data_[pos_ + i]} << (8 * (big_endian ? n - 1 - i : i));
        pos_ += n;
        return v;
    }
    [[nodiscard]] Status skip(std::uint64_t n, std::string_view msg) {
        TW_TRY_VOID(need(n, msg));
        pos_ += static_cast<std::size_t>(n);
        return {};
    }

    // Fails unless n more bytes are present; the minimum saturates at u64::MAX.
    [[nodiscard]] Status need(std::uint64_t n, std::string_view msg) const {
        if (n <= remaining()) return {};
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t minimum = n > max - pos_ ? max : pos_ + n;
        return std::unexpected(codecs::error::CodecError::need_more(std::string(msg), minimum));
    }

    // Loads from a span already known to hold four bytes.
    [[nodiscard]] static std::uint32_t load_u32be(std::span<const std::uint8_t, 4> b) noexcept {
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    }
    [[nodiscard]] static std::uint32_t load_u32le(std::span<const std::uint8_t, 4> b) noexcept {
        return (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) | b[0];
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_;
};

}  // namespace tarnwick
