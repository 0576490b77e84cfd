#pragma once
// One PFR physical font: what a face needs of it (character codes, advances, kerning pairs,
// box and resolutions). Glyph programs are not read.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace glyphmill::pfr {

struct KerningPair {
    std::uint16_t left = 0;
    std::uint16_t right = 0;
    std::int32_t value = 0;
    friend bool operator==(const KerningPair&, const KerningPair&) = default;
};

struct PfrFont {
    std::vector<std::int32_t> advances;  // one per character
    std::vector<std::uint16_t> codes;    // same order
    std::vector<KerningPair> kerning;
    std::array<std::int32_t, 4> bbox{};  // xMin, yMin, xMax, yMax
    std::uint16_t outline_resolution = 0;
    std::uint16_t metrics_resolution = 0;
    bool proportional = false;
    bool vertical = false;
    friend bool operator==(const PfrFont&, const PfrFont&) = default;

    // Reads the record; a failure is one of the fixed messages face opening turns into errors.
    [[nodiscard]] static std::expected<PfrFont, std::string> parse_physical(std::span<const std::uint8_t> bytes);
};

}  // namespace glyphmill::pfr
