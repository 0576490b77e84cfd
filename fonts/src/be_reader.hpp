#pragma once
// The bounds-checked big-endian reader of the sfnt table parsers. Every read is at an
// offset from the start of its slice and either has its bytes or fails with
// InvalidTrueTypeFont carrying the message the reader was made with, so a parser's
// length checks and its reads cannot drift apart into a read outside the slice.

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "glyphmill_result.hpp"

namespace glyphmill {

// The big-endian unsigned value of T's width at `p`; the caller has checked the bytes are there.
template <class T>
[[nodiscard]] inline T be_load(const std::uint8_t* p) noexcept {
    static_assert(std::is_unsigned_v<T>);
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
}

class BeReader {
public:
    BeReader(std::span<const std::uint8_t> data, std::string_view short_message) noexcept
        : data_(data), short_message_(short_message) {}

    [[nodiscard]] std::size_t size() const noexcept { return data_.size(); }
    [[nodiscard]] std::span<const std::uint8_t> data() const noexcept { return data_; }

    // Whether n bytes from off lie inside the slice (no overflow).
    [[nodiscard]] bool has(std::uint64_t off, std::uint64_t n) const noexcept {
        return off <= data_.size() && n <= data_.size() - off;
    }

    [[nodiscard]] Result<std::uint8_t> u8(std::uint64_t off) const {
        GM_TRY_VOID(need(off, 1));
        return data_[off];
    }
    [[nodiscard]] Result<std::int8_t> i8(std::uint64_t off) const {
        GM_TRY_VOID(need(off, 1));
        return static_cast<std::int8_t>(data_[off]);
    }
    [[nodiscard]] Result<std::uint16_t> u16(std::uint64_t off) const {
        GM_TRY_VOID(need(off, 2));
        return static_cast<std::uint16_t>((data_[off] << 8) | data_[off + 1]);
    }
    [[nodiscard]] Result<std::int16_t> i16(std::uint64_t off) const {
        GM_TRY_VOID(need(off, 2));
        return static_cast<std::int16_t>(static_cast<std::uint16_t>((data_[off] << 8) | data_[off + 1]));
    }
    [[nodiscard]] Result<std::uint32_t> u24(std::uint64_t off) const {
        GM_TRY_VOID(need(off, 3));
        return (std::uint32_t{data_[off]} << 16) | (std::uint32_t{data_[off + 1]} << 8) | data_[off + 2];
    }
    [[nodiscard]] Result<std::uint32_t> u32(std::uint64_t off) const {
        GM_TRY_VOID(need(off, 4));
        return (std::uint32_t{data_[off]} << 24) | (std::uint32_t{data_[off + 1]} << 16) |
               (std::uint32_t{data_[off + 2]} << 8) | data_[off + 3];
    }
    [[nodiscard]] Result<std::span<const std::uint8_t>> bytes(std::uint64_t off, std::uint64_t n) const {
        GM_TRY_VOID(need(off, n));
        return data_.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(n));
    }

    // Fills `out` with big-endian values of its type (two or four bytes) lying `stride` bytes
    // apart from `off`, after one bounds check for them all: a table's arrays read in one go.
    template <class T>
    [[nodiscard]] Status values(std::uint64_t off, std::uint64_t stride, std::span<T> out) const {
        static_assert(std::is_integral_v<T> && (sizeof(T) == 2 || sizeof(T) == 4));
        if (out.empty()) return {};
        // At most 2^32 values a few bytes apart: the span cannot overflow 64 bits.
        GM_TRY_VOID(need(off, (std::uint64_t{out.size()} - 1) * stride + sizeof(T)));
        const std::uint8_t* const bytes = data_.data() + off;
        const auto load = [bytes](std::size_t at) { return static_cast<T>(be_load<std::make_unsigned_t<T>>(bytes + at)); };
        std::size_t i = 0;
        if (stride == sizeof(T)) {
            // Packed arrays (the common case): eight bytes at a time, each value's bytes swapped
            // within its lane; the rest one by one.
            for (; i + 8 / sizeof(T) <= out.size(); i += 8 / sizeof(T)) {
                std::uint64_t w = 0;
                std::memcpy(&w, bytes + i * sizeof(T), 8);
                w = swap_lanes<sizeof(T)>(w);
                std::memcpy(out.data() + i, &w, 8);
            }
            for (; i < out.size(); ++i) out[i] = load(i * sizeof(T));
            return {};
        }
        for (std::size_t at = 0; i < out.size(); ++i, at += static_cast<std::size_t>(stride)) out[i] = load(at);
        return {};
    }

    [[nodiscard]] Status need(std::uint64_t off, std::uint64_t n) const {
        if (has(off, n)) [[likely]] return {};
        return too_short();
    }

private:
    // Eight bytes read in memory order as big-endian values of `width` bytes, as the native
    // values of the lanes they occupy.
    template <std::size_t width>
    static std::uint64_t swap_lanes(std::uint64_t w) noexcept {
        static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);
        if constexpr (std::endian::native == std::endian::big) return w;
        if constexpr (width == 2) return (w & 0x00FF00FF00FF00FFULL) << 8 | ((w >> 8) & 0x00FF00FF00FF00FFULL);
        else return std::rotl(std::byteswap(w), 32);
    }

    // Out of line, so the reads that have their bytes inline to a bounds check.
    [[gnu::cold, gnu::noinline]] Status too_short() const {
        return std::unexpected(FontError::invalid_truetype_font(std::string(short_message_)));
    }

    std::span<const std::uint8_t> data_;
    std::string_view short_message_;
};

// Four tag bytes read big-endian: tag("head") == 0x68656164.
[[nodiscard]] constexpr std::uint32_t tag(const char (&t)[5]) noexcept {
    return (std::uint32_t{static_cast<std::uint8_t>(t[0])} << 24) | (std::uint32_t{static_cast<std::uint8_t>(t[1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(t[2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(t[3])};
}
static_assert(tag("head") == 0x68656164);

}  // namespace glyphmill
