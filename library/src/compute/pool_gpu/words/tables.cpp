// Lookup tables for shaders.

#include "compute/pool_gpu/words/tables.hpp"

#include <algorithm>
#include <cmath>

#include "compute/pool_cpu/ops/imageops.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using P = pipeline::PipelineOp;

// Unlike extract_lut, this accepts codes above 4 and gives them four bands.
std::size_t point_bands(std::uint32_t mode_code) noexcept { return mode_code >= 3 ? 4 : mode_code + 1; }

}  // namespace

std::optional<PackedLut> extract_lut(const P& op, std::uint32_t mode_code) {
    PackedLut words{};
    if (const auto* eval = op.get_if<P::Eval>()) {
        static constexpr std::size_t LENGTHS[] = {256, 512, 768, 1024, 1024};
        // The order of the tests matters: the code is checked before it indexes LENGTHS, and the
        // table pointer before its size is read. A match guarantees that every t[k * 256 + i]
        // below is in bounds.
        if (mode_code >= std::size(LENGTHS) || !eval->lut || eval->lut->size() != LENGTHS[mode_code]) {
            return std::nullopt;
        }
        const std::vector<std::uint8_t>& t = *eval->lut;
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint32_t t0 = t[i];
            std::uint32_t w = 0;
            switch (mode_code) {
                // The one grey table fills the three low bytes under an opaque top byte, so an
                // output of 0x12 packs as 0xFF121212.
                case 0: w = t0 | t0 << 8 | t0 << 16 | 0xFF000000u; break;
                // The second table goes to the top byte. Widening to 32 unsigned bits first keeps
                // a value of 128 or more from being shifted into the sign bit of an int.
                case 1: w = t0 | t0 << 8 | t0 << 16 | std::uint32_t{t[256 + i]} << 24; break;
                case 2: w = t0 | std::uint32_t{t[256 + i]} << 8 | std::uint32_t{t[512 + i]} << 16 | 0xFF000000u; break;
                default:
                    w = t0 | std::uint32_t{t[256 + i]} << 8 | std::uint32_t{t[512 + i]} << 16 |
                        std::uint32_t{t[768 + i]} << 24;
            }
            words[i] = w;
        }
        return words;
    }
    if (const auto* c = op.get_if<P::Colorize>()) {
        const auto rgb = pool_cpu::ops::imageops::colorize_lut(c->black, c->white, c->mid, c->black_point,
                                                               c->mid_point, c->white_point);
        for (std::size_t i = 0; i < 256; ++i) {
            words[i] = rgb[i] | std::uint32_t{rgb[256 + i]} << 8 | std::uint32_t{rgb[512 + i]} << 16 | 0xFF000000u;
        }
        return words;
    }
    if (const auto* r = op.get_if<P::RemapPalette>()) {
        // Inverts the map from new index to old: {2, 0, 1} gives inverse[2] = 0, inverse[0] = 1
        // and inverse[1] = 2. Old indices that are not listed, or all of them without a map, give
        // 0; for a duplicate the last k wins. Entries past 256 are ignored, as k must fit a byte.
        std::array<std::uint8_t, 256> inverse{};
        if (r->dest_map) {
            const std::size_t n = std::min<std::size_t>(r->dest_map->size(), 256);
            for (std::size_t k = 0; k < n; ++k) inverse[(*r->dest_map)[k]] = static_cast<std::uint8_t>(k);
        }
        // The multiplication copies the byte into all four lanes: 5 becomes 0x05050505.
        for (std::size_t i = 0; i < 256; ++i) words[i] = inverse[i] * 0x01010101u;
        return words;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> gpu_point_lut(const P& op, std::uint32_t mode_code) {
    const std::size_t bands = point_bands(mode_code);
    if (const auto* eval = op.get_if<P::Eval>()) {
        if (!eval->lut || eval->lut->size() != 256 * bands) return std::nullopt;
        return *eval->lut;
    }
    // The remaining operations build one band table, repeated below for every band, so Invert
    // complements alpha too.
    std::array<std::uint8_t, 256> band{};
    switch (op.kind()) {
        case pipeline::PipelineOpKind::Invert:
        case pipeline::PipelineOpKind::InvertChops:
            for (std::size_t v = 0; v < 256; ++v) band[v] = static_cast<std::uint8_t>(255 - v);
            break;
        case pipeline::PipelineOpKind::Posterize: {
            const std::uint8_t bits = op.get_if<P::Posterize>()->bits;
            // Codes 1 and 3 carry alpha, which the repeated table would alter, whereas the CPU
            // back end makes it opaque. More than 8 bits would make the shift count below
            // negative.
            if (mode_code == 1 || mode_code == 3 || bits < 1 || bits > 8) return std::nullopt;
            // The cast drops the bits shifted past the byte: 3 bits give 0xE0, which takes 200 to
            // 192.
            const auto keep = static_cast<std::uint8_t>(0xFF << (8 - bits));
            for (std::size_t v = 0; v < 256; ++v) band[v] = static_cast<std::uint8_t>(v & keep);
            break;
        }
        case pipeline::PipelineOpKind::Solarize: {
            if (mode_code == 1 || mode_code == 3) return std::nullopt;
            const std::uint8_t t = op.get_if<P::Solarize>()->threshold;
            for (std::size_t v = 0; v < 256; ++v) band[v] = static_cast<std::uint8_t>(v < t ? v : 255 - v);
            break;
        }
        default: return std::nullopt;
    }
    std::vector<std::uint8_t> table;
    table.reserve(256 * bands);
    for (std::size_t b = 0; b < bands; ++b) table.insert(table.end(), band.begin(), band.end());
    return table;
}

Result<std::vector<std::uint32_t>> color3dlut_table_words(std::span<const double> values) {
    std::vector<std::uint32_t> words;
    words.reserve(values.size());
    for (const double v : values) {
        // This must come before the conversion: a NaN fails both saturation tests and would reach
        // the integer cast.
        if (!std::isfinite(v)) {
            return std::unexpected(error::value_error("GPU Color3DLut table contains a non-finite value"));
        }
        const float a = static_cast<float>(v) * 16320.0f;
        std::int32_t s = 0;
        // Saturating first also catches a product that overflowed to infinity.
        if (a >= 32766.5f) {
            s = 32767;
        } else if (a <= -32767.5f) {
            s = -32768;
        } else {
            // Rounds halves away from zero: -1.5 becomes -2. A v from -2^-150 up to zero rounds to
            // zero as f32, so it counts as non-negative.
            const float t = v < -0x1p-150 ? a - 0.5f : a + 0.5f;
            s = static_cast<std::int32_t>(std::clamp(std::trunc(t), -32768.0f, 32767.0f));
        }
        // Going through 16 unsigned bits leaves the upper half of the word zero: -1.0 gives
        // -16320, stored as 0x0000C040.
        words.push_back(static_cast<std::uint16_t>(static_cast<std::int16_t>(s)));
    }
    return words;
}

}  // namespace zarvel::compute::pool_gpu
