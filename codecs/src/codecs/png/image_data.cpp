// PNG image data: inflate to the exact size, unfilter pass by pass, unpack into the output layout.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codecs/compression/deflate.hpp"
#include "codecs/png/decode.hpp"

namespace tarnwick::codecs::png::decode {

using error::CodecError;
using error::WorkToken;
using types::ImageMode;

namespace {

constexpr std::array<std::array<std::uint32_t, 4>, 7> ADAM7 = {{
    {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2},
}};

std::uint32_t span_count(std::uint32_t size, std::uint32_t start, std::uint32_t step) {
    return start < size ? (size - start + step - 1) / step : 0;
}

// p = a + b - c, so |p - a| = |b - c|, |p - b| = |a - c| and |p - c| = |a + b - 2c|.
inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int pa = std::abs(int{b} - c), pb = std::abs(int{a} - c), pc = std::abs(int{a} + b - 2 * c);
    const std::uint8_t bc = pb <= pc ? b : c;
    return (pa <= pb && pa <= pc) ? a : bc;
}

// Where the samples of one source layout land in the output.
enum class Layout : std::uint8_t { Bits1, GrayScaled, Copy8, Gray16Le, High8, GrayAlpha16, Index };

struct OutputPlan {
    ImageMode mode;
    types::ColorType color;
    Layout layout;
    std::uint8_t out_bpp;  // output bytes per pixel (0 for packed bits)
};

OutputPlan plan_for(const Ihdr& h) {
    switch (h.color_type) {
        case 0:
            if (h.bit_depth == 1) return {ImageMode::L1, types::ColorType::L8, Layout::Bits1, 0};
            if (h.bit_depth < 8) return {ImageMode::L8, types::ColorType::L8, Layout::GrayScaled, 1};
            if (h.bit_depth == 8) return {ImageMode::L8, types::ColorType::L8, Layout::Copy8, 1};
            return {ImageMode::L16, types::ColorType::L16, Layout::Gray16Le, 2};
        case 2:
            return {ImageMode::Rgb8, types::ColorType::Rgb8, h.bit_depth == 8 ? Layout::Copy8 : Layout::High8, 3};
        case 3: return {ImageMode::P8, types::ColorType::L8, h.bit_depth == 8 ? Layout::Copy8 : Layout::Index, 1};
        case 4:
            if (h.bit_depth == 8) return {ImageMode::La8, types::ColorType::La8, Layout::Copy8, 2};
            return {ImageMode::Rgba8, types::ColorType::Rgba8, Layout::GrayAlpha16, 4};
        default:
            return {ImageMode::Rgba8, types::ColorType::Rgba8, h.bit_depth == 8 ? Layout::Copy8 : Layout::High8, 4};
    }
}

// Sample `index` of a row packed at depth 1, 2 or 4, most significant bits first.
std::uint8_t packed_sample(std::span<const std::uint8_t> row, std::size_t index, unsigned depth) {
    const std::size_t bit = index * depth;
    const unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
    return static_cast<std::uint8_t>((row[bit / 8] >> shift) & ((1u << depth) - 1));
}

// Scatters one unfiltered row of a pass into the output image.
void unpack_row(std::span<const std::uint8_t> row, std::uint32_t row_index, const Pass& pass, const Ihdr& h,
                const OutputPlan& plan, std::span<std::uint8_t> out, std::size_t out_stride) {
    const std::size_t y = std::size_t{pass.y_start} + std::size_t{row_index} * pass.y_step;
    std::span<std::uint8_t> dst = out.subspan(y * out_stride, out_stride);
    const std::uint32_t cols = pass.columns;
    const unsigned ch = h.channels;
    const auto xpos = [&](std::uint32_t x) { return std::size_t{pass.x_start} + std::size_t{x} * pass.x_step; };

    switch (plan.layout) {
        case Layout::Copy8:
            if (pass.x_step == 1) {
                std::memcpy(dst.data(), row.data(), std::size_t{cols} * ch);
            } else {
                for (std::uint32_t x = 0; x < cols; ++x)
                    std::memcpy(dst.data() + xpos(x) * ch, row.data() + std::size_t{x} * ch, ch);
            }
            return;
        case Layout::High8:
            for (std::uint32_t x = 0; x < cols; ++x) {
                const std::size_t o = xpos(x) * ch, s = std::size_t{x} * ch * 2;
                for (unsigned c = 0; c < ch; ++c) dst[o + c] = row[s + 2 * c];
            }
            return;
        case Layout::GrayAlpha16:
            for (std::uint32_t x = 0; x < cols; ++x) {
                const std::size_t o = xpos(x) * 4, s = std::size_t{x} * 4;
                dst[o] = dst[o + 1] = dst[o + 2] = row[s];
                dst[o + 3] = row[s + 2];
            }
            return;
        case Layout::Gray16Le:
            for (std::uint32_t x = 0; x < cols; ++x) {
                const std::size_t o = xpos(x) * 2, s = std::size_t{x} * 2;
                dst[o] = row[s + 1];
                dst[o + 1] = row[s];
            }
            return;
        case Layout::GrayScaled: {
            const unsigned max = (1u << h.bit_depth) - 1;
            for (std::uint32_t x = 0; x < cols; ++x)
                dst[xpos(x)] = static_cast<std::uint8_t>(packed_sample(row, x, h.bit_depth) * 255u / max);
            return;
        }
        case Layout::Index:
            for (std::uint32_t x = 0; x < cols; ++x) dst[xpos(x)] = packed_sample(row, x, h.bit_depth);
            return;
        case Layout::Bits1:
            for (std::uint32_t x = 0; x < cols; ++x) {
                const std::size_t X = xpos(x);
                if (packed_sample(row, x, 1)) dst[X / 8] = static_cast<std::uint8_t>(dst[X / 8] | (0x80u >> (X % 8)));
            }
            return;
    }
}

}  // namespace

std::uint64_t row_bytes(std::uint32_t columns, std::uint32_t bits_per_pixel) noexcept {
    return (std::uint64_t{columns} * bits_per_pixel + 7) / 8;  // < 2^38: no overflow
}

std::vector<Pass> passes(std::uint32_t width, std::uint32_t height, bool interlaced) {
    if (!interlaced) return {Pass{0, 0, 1, 1, width, height}};
    std::vector<Pass> v;
    for (const auto& a : ADAM7)
        v.push_back(Pass{a[0], a[1], a[2], a[3], span_count(width, a[0], a[2]), span_count(height, a[1], a[3])});
    return v;
}

Status unfilter_rows(std::span<std::uint8_t> data, std::size_t& pos, std::uint32_t columns, std::uint32_t rows,
                     std::uint8_t channels, std::uint8_t bit_depth, const WorkToken* token) {
    const unsigned bits = unsigned{channels} * bit_depth;
    const std::size_t n = static_cast<std::size_t>(row_bytes(columns, bits));
    const std::size_t unit = std::max(1u, (bits + 7) / 8);
    std::size_t prev = SIZE_MAX;  // start of the previous unfiltered row, none in the first row
    for (std::uint32_t r = 0; r < rows; ++r) {
        if (token) TW_TRY_VOID(error::check_cancelled(token));
        if (pos >= data.size()) return std::unexpected(CodecError::malformed("PNG scanline is missing its filter byte"));
        const std::uint8_t filter = data[pos];
        if (data.size() - pos - 1 < n) return std::unexpected(CodecError::malformed("PNG scanline is truncated"));
        std::uint8_t* cur = data.data() + pos + 1;
        const std::uint8_t* up = prev == SIZE_MAX ? nullptr : data.data() + prev;
        switch (filter) {
            case 0: break;
            case 1:
                for (std::size_t i = unit; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + cur[i - unit]);
                break;
            case 2:
                if (up)
                    for (std::size_t i = 0; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + up[i]);
                break;
            case 3:
                for (std::size_t i = 0; i < std::min(unit, n); ++i)
                    cur[i] = static_cast<std::uint8_t>(cur[i] + (up ? up[i] >> 1 : 0));
                if (up) {
                    for (std::size_t i = unit; i < n; ++i)
                        cur[i] = static_cast<std::uint8_t>(cur[i] + ((unsigned{cur[i - unit]} + up[i]) >> 1));
                } else {
                    for (std::size_t i = unit; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + (cur[i - unit] >> 1));
                }
                break;
            case 4:
                // Without a row above, Paeth(a, 0, 0) is a; in the first unit, Paeth(0, b, 0) is b.
                if (!up) {
                    for (std::size_t i = unit; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + cur[i - unit]);
                    break;
                }
                for (std::size_t i = 0; i < std::min(unit, n); ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + up[i]);
                for (std::size_t i = unit; i < n; ++i)
                    cur[i] = static_cast<std::uint8_t>(cur[i] + paeth(cur[i - unit], up[i], up[i - unit]));
                break;
            default: return std::unexpected(CodecError::malformed("PNG scanline uses an invalid filter"));
        }
        prev = pos + 1;
        pos += n + 1;
    }
    return {};
}

Result<std::pair<types::DecodedImage, bool>> decode_image_data_with_status(
    const Ihdr& h, std::span<const std::uint8_t> data, std::optional<std::span<const std::uint8_t>> plte,
    std::span<const std::uint8_t> trns, const WorkToken* token) {
    const bool interlaced = h.interlace == 1;
    const unsigned bits = unsigned{h.channels} * h.bit_depth;
    const std::vector<Pass> all = passes(h.width, h.height, interlaced);
    // width x height <= 178,956,970 was checked by the caller: every size below fits easily.
    std::uint64_t expected = 0;
    for (const Pass& p : all)
        if (p.columns != 0 && p.rows != 0) expected += std::uint64_t{p.rows} * (row_bytes(p.columns, bits) + 1);

    auto inflated = compression::deflate::decompress_zlib_with_limit_and_token(data, expected, token);
    if (!inflated) return std::unexpected(std::move(inflated).error().context("decode PNG zlib stream"));
    if (inflated->bytes.size() != expected)
        return std::unexpected(CodecError::malformed("PNG image data has an unexpected decompressed length"));
    std::vector<std::uint8_t>& raw = inflated->bytes;

    const OutputPlan plan = plan_for(h);
    types::DecodedImage img;
    img.width = h.width;
    img.height = h.height;
    img.mode = plan.mode;
    img.color_type = plan.color;
    const std::size_t stride =
        plan.mode == ImageMode::L1 ? (std::size_t{h.width} + 7) / 8 : std::size_t{h.width} * plan.out_bpp;
    img.pixels.assign(stride * h.height, 0);

    std::size_t pos = 0;
    for (const Pass& p : all) {
        if (p.columns == 0 || p.rows == 0) continue;
        const std::size_t start = pos;
        TW_TRY_VOID(unfilter_rows(raw, pos, p.columns, p.rows, h.channels, h.bit_depth, token));
        const std::size_t n = static_cast<std::size_t>(row_bytes(p.columns, bits));
        for (std::uint32_t r = 0; r < p.rows; ++r) {
            if (token) TW_TRY_VOID(error::check_cancelled(token));
            const std::span<const std::uint8_t> row(raw.data() + start + std::size_t{r} * (n + 1) + 1, n);
            unpack_row(row, r, p, h, plan, img.pixels, stride);
        }
    }

    if (h.color_type == 3 && plte && plte->size() >= 3) {
        const std::size_t entries = plte->size() / 3;
        if (entries > 256) return std::unexpected(CodecError::malformed("PNG palette is invalid"));
        types::ImagePalette pal;
        pal.rgb.assign(plte->begin(), plte->begin() + static_cast<std::ptrdiff_t>(entries * 3));
        const std::size_t na = std::min(entries, trns.size());
        pal.alpha.assign(trns.begin(), trns.begin() + static_cast<std::ptrdiff_t>(na));
        img.palette = std::move(pal);
    }
    if (h.color_type == 4 || h.color_type == 6 || (h.color_type == 3 && !trns.empty()))
        img.source.transparency_kind = types::TransparencyKind::UnassociatedAlpha;
    return std::pair{std::move(img), inflated->limit_reached};
}

}  // namespace tarnwick::codecs::png::decode
