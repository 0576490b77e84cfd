#pragma once
// Canonical prefix codes of the lossless bitstream and the lookup through which every symbol
// is decoded.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/webp/native/bit_reader.hpp"
#include "codecs/webp/native/decoding_error.hpp"

namespace tarnwick::codecs::webp::native::huffman {

using decoder::DecodeResult;
using decoder::DecodingError;

class HuffmanTree {
public:
    enum class Form : std::uint8_t { Single, Two, Table4, Table8, Table16, Lookup };

    // Code lengths indexed by symbol, each 0..15.
    [[nodiscard]] static DecodeResult<HuffmanTree> build_implicit(std::span<const std::uint16_t> lengths);
    [[nodiscard]] static HuffmanTree single(std::uint16_t symbol) noexcept;
    // Bit 0 decodes to `zero`, bit 1 to `one`.
    [[nodiscard]] static HuffmanTree two(std::uint16_t zero, std::uint16_t one) noexcept;

    [[nodiscard]] Form form() const noexcept { return form_; }
    [[nodiscard]] bool is_single() const noexcept { return form_ == Form::Single; }
    [[nodiscard]] std::uint16_t single_symbol() const noexcept { return sym_[0]; }

    // Decodes from the buffered bits only; never refills.
    [[nodiscard]] DecodeResult<std::uint16_t> read_symbol(BitReader& br) const noexcept {
        switch (form_) {
            case Form::Single: return sym_[0];
            case Form::Two: {
                if (br.count < 1) return std::unexpected(DecodingError::BitStreamError);
                const std::uint16_t s = sym_[br.buf & 1];
                br.consume(1);
                return s;
            }
            default: break;
        }
        const std::uint32_t* t = form_ == Form::Lookup ? table_.data() : small_.data();
        const std::uint32_t entry = t[br.buf & mask_];
        std::uint32_t leaf = entry;
        if (entry < 0x10000) [[unlikely]] {
            const auto walked = read_symbol_slowpath(br.buf, entry);
            if (!walked) return std::unexpected(walked.error());
            leaf = *walked;
        }
        const unsigned len = leaf >> 16;
        if (br.count < len) [[unlikely]]
            return std::unexpected(DecodingError::BitStreamError);
        br.consume(len);
        return static_cast<std::uint16_t>(leaf);
    }

    // The hot loop's form of read_symbol, returning no std::expected to keep the reader in
    // registers: the symbol, or FAILED with the reader untouched (read_symbol then says why).
    static constexpr std::uint32_t FAILED = 0xFFFFFFFFu;
    [[nodiscard]] [[gnu::always_inline]] std::uint32_t try_symbol(BitReader& br) const noexcept {
        if (form_ == Form::Single) return sym_[0];
        std::uint32_t leaf;
        if (form_ == Form::Two) {
            leaf = sym_[br.buf & 1] | (1u << 16);
        } else {
            leaf = (form_ == Form::Lookup ? table_.data() : small_.data())[br.buf & mask_];
            if (leaf < 0x10000) [[unlikely]] {
                const auto walked = read_symbol_slowpath(br.buf, leaf);
                if (!walked) return FAILED;
                leaf = *walked;
            }
        }
        const unsigned len = leaf >> 16;
        if (br.count < len) [[unlikely]]
            return FAILED;
        br.consume(len);
        return leaf & 0xFFFF;
    }

    // The continuation for codes longer than 10 bits: walks the secondary tree from the primary
    // table's pointer entry and returns symbol | (length << 16). Takes the bits by value so the
    // caller's reader stays in registers.
    [[nodiscard]] DecodeResult<std::uint32_t> read_symbol_slowpath(std::uint64_t buf, std::uint32_t pointer) const noexcept;

private:
    Form form_ = Form::Single;
    std::uint16_t mask_ = 0;
    std::array<std::uint16_t, 2> sym_{};
    std::array<std::uint32_t, 16> small_{};  // the 4-, 8- and 16-entry forms
    std::vector<std::uint32_t> table_;       // primary table, then the secondary tree
};

}  // namespace tarnwick::codecs::webp::native::huffman
