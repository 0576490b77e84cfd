#pragma once
// Shared by the GIF encoder's files only.

#include <cstdint>

#include "codecs/error.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::gif::encode::detail {

inline constexpr std::string_view DISPOSAL_FIELD = "GIF disposal value exceeds its three-bit field";

// A checkpoint every 1024 elementary steps; free without a token.
class Steps {
public:
    explicit Steps(const error::WorkToken* token) noexcept : token_(token) {}
    [[nodiscard]] Status tick() {
        if (!token_ || ++n_ % 1024 != 0) return {};
        return error::check_cancelled(token_);
    }

private:
    const error::WorkToken* token_;
    std::uint64_t n_ = 0;
};

[[nodiscard]] inline std::uint32_t add_sat(std::uint32_t a, std::uint32_t b) noexcept {
    const std::uint32_t s = a + b;
    return s < a ? UINT32_MAX : s;
}
[[nodiscard]] inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t s = a + b;
    return s < a ? UINT64_MAX : s;
}
[[nodiscard]] inline std::uint32_t sub_sat(std::uint32_t a, std::uint32_t b) noexcept { return a > b ? a - b : 0; }
[[nodiscard]] inline std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace tarnwick::codecs::gif::encode::detail

#include <cstddef>
#include <vector>

namespace tarnwick::codecs::gif::encode::detail {

// Colour (R | G << 8 | B << 16) to a list position: open addressing, linear probing, at most
// half full. Lookups behave exactly like a linear scan of the list, only faster.
class ColourMap {
public:
    ColourMap() { rehash(64); }
    // The stored position, or UINT32_MAX.
    [[nodiscard]] std::uint32_t find(std::uint32_t colour) const noexcept {
        for (std::size_t i = slot(colour);; i = (i + 1) & mask_) {
            if (keys_[i] == 0) return UINT32_MAX;
            if (keys_[i] == colour + 1) return values_[i];
        }
    }
    void insert(std::uint32_t colour, std::uint32_t value) {
        if (2 * (size_ + 1) > keys_.size()) rehash(keys_.size() * 2);
        std::size_t i = slot(colour);
        while (keys_[i] != 0) i = (i + 1) & mask_;
        keys_[i] = colour + 1;
        values_[i] = value;
        ++size_;
    }

private:
    [[nodiscard]] std::size_t slot(std::uint32_t colour) const noexcept {
        return (std::uint64_t{colour} * 0x9E3779B97F4A7C15ull >> 32) & mask_;
    }
    void rehash(std::size_t capacity) {
        std::vector<std::uint32_t> keys(capacity, 0), values(capacity, 0);
        keys.swap(keys_);
        values.swap(values_);
        mask_ = capacity - 1;
        size_ = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != 0) insert(keys[i] - 1, values[i]);
        }
    }
    std::vector<std::uint32_t> keys_;  // colour + 1; 0 is a free slot
    std::vector<std::uint32_t> values_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

[[nodiscard]] inline std::uint32_t pack_rgb(const std::uint8_t* p) noexcept {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}

}  // namespace tarnwick::codecs::gif::encode::detail
