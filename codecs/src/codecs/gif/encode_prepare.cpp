// One frame's image to palette indices, by pixel layout: bits and greys directly, P8 as it is,
// RGB through the median cut, RGBA through the octree. Caller: encode.cpp and encode_coalesce.cpp.

#include <algorithm>
#include <array>
#include <optional>

#include "codecs/gif/encode.hpp"
#include "codecs/gif/encode_internal.hpp"

namespace tarnwick::codecs::gif::encode {

using detail::Steps;
using types::ColorType;
using types::ImageMode;

namespace {

// The palette is the full grey ramp, so an index equals its grey value and a set bit simply
// becomes 255, a clear one 0.
Result<PreparedImage> prepare_bits(const types::DecodedImage& image, const error::WorkToken* token) {
    PreparedImage out;
    out.palette.resize(768);
    for (int v = 0; v < 256; ++v) std::fill_n(&out.palette[3 * static_cast<std::size_t>(v)], 3, v);
    const std::size_t w = image.width, h = image.height;
    // Rows start on a byte boundary and the leftmost pixel is the highest bit. A width of 10 takes
    // 2 bytes a row, and x = 9 is read from byte 1 shifted right by 6; the last 6 bits are padding
    // and are never read.
    const std::size_t stride = (w + 7) / 8;
    out.indices.resize(w * h);
    const std::span<const std::uint8_t> px = image.pixel_bytes();
    for (std::size_t y = 0; y < h; ++y) {
        TW_TRY_VOID(error::check_cancelled(token));
        const std::uint8_t* row = &px[y * stride];
        for (std::size_t x = 0; x < w; ++x) out.indices[y * w + x] = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
    }
    return out;
}

Result<PreparedImage> prepare_indexed(const types::DecodedImage& image) {
    if (!image.palette) return std::unexpected(error::CodecError::parameter("indexed GIF input requires a palette"));
    PreparedImage out;
    out.palette = image.palette->rgb;
    const std::span<const std::uint8_t> px = image.pixel_bytes();
    out.indices.assign(px.begin(), px.end());
    const auto& alpha = image.palette->alpha;
    // A GIF frame can name a single transparent index, so the first entry of alpha 0 is taken:
    // alphas 255, 128, 0, 0 give index 2. An empty alpha table leaves the frame opaque.
    const auto zero = std::find(alpha.begin(), alpha.end(), std::uint8_t{0});
    if (zero != alpha.end()) {
        out.has_transparency = true;
        out.transparency_index = static_cast<std::uint8_t>(zero - alpha.begin());
    }
    return out;
}

// Only the greys that occur get an entry, in rising order, and position maps each grey to its
// entry. Pixels 10, 200, 10 give a palette of 10 and 200 and the indices 0, 1, 0.
PreparedImage prepare_grey(const types::DecodedImage& image) {
    const std::span<const std::uint8_t> px = image.pixel_bytes();
    std::array<bool, 256> seen{};
    for (std::uint8_t v : px) seen[v] = true;
    std::array<std::uint8_t, 256> position{};
    PreparedImage out;
    for (int v = 0, next = 0; v < 256; ++v) {
        if (!seen[v]) continue;
        position[v] = static_cast<std::uint8_t>(next++);
        out.palette.insert(out.palette.end(), 3, static_cast<std::uint8_t>(v));
    }
    out.indices.resize(px.size());
    std::transform(px.begin(), px.end(), out.indices.begin(),
                   [&](std::uint8_t v) { return position[v]; });
    return out;
}

Result<PreparedImage> prepare_rgb(const types::DecodedImage& image, const error::WorkToken* token) {
    auto [palette, indices] = TW_TRY(quantize_rgb(image.pixel_bytes(), token));
    PreparedImage out;
    out.palette = std::move(palette);
    out.indices = std::move(indices);
    return out;
}

Result<PreparedImage> prepare_rgba(const types::DecodedImage& image, const error::WorkToken* token) {
    Steps steps(token);
    // 1-2. Pixels as words; every fully transparent pixel takes the first one's colour.
    const std::span<const std::uint8_t> px = image.pixel_bytes();
    const std::size_t count = px.size() / 4;
    std::vector<std::uint32_t> pixels(count);
    std::optional<std::uint32_t> clear_rgb;
    for (std::size_t i = 0; i < count; ++i) {
        TW_TRY_VOID(steps.tick());
        const std::uint8_t* p = &px[4 * i];
        // Red goes in the lowest byte and alpha in the highest, the layout the octree's cells and
        // averages use.
        std::uint32_t v = p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
        if (p[3] == 0) {
            // The colour under a fully transparent pixel is invisible. Sharing one value puts all
            // such pixels in a single octree cell, so differing hidden colours don't use up
            // palette entries.
            if (!clear_rgb) clear_rgb = v;
            v = *clear_rgb;
        }
        pixels[i] = v;
    }

    // 3. The octree.
    OctreeResult q = TW_TRY(quantize_rgba_octree(pixels, token));

    // 4. The transparent entry: the first of alpha 0, when some pixel is transparent.
    std::optional<std::size_t> transparent;
    // The test for a transparent pixel is needed because the octree fills spare slots with 0,
    // which also has alpha 0. Without it, an opaque image of few colours would be marked
    // transparent.
    if (clear_rgb) {
        const auto it = std::find_if(q.palette.begin(), q.palette.end(), [](std::uint32_t c) { return c >> 24 == 0; });
        if (it != q.palette.end()) transparent = static_cast<std::size_t>(it - q.palette.begin());
    }

    // 5. Compaction, unless the used entries are a prefix longer than half the palette.
    std::array<bool, 256> used{};
    for (std::uint8_t i : q.indices) used[i] = true;
    std::array<std::uint8_t, 256> position{};
    std::vector<std::uint32_t> kept;
    for (std::size_t e = 0; e < q.palette.size(); ++e) {
        if (!used[e]) continue;
        position[e] = static_cast<std::uint8_t>(kept.size());
        kept.push_back(q.palette[e]);
    }
    // kept.size() is the number of used entries, so if that many leading entries are all used,
    // none after them is. With 256 entries, using 0 to 199 keeps the palette and indices as they
    // are, while using only 0 to 99 cuts the palette to 100 entries.
    const bool prefix = std::all_of(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(kept.size()),
                                    [](bool u) { return u; });
    PreparedImage out;
    if (prefix && kept.size() > q.palette.size() / 2) {
        kept = q.palette;
        out.indices = std::move(q.indices);
    } else {
        out.indices.resize(q.indices.size());
        // Dropping entries moves the ones behind them, so the pixels and the transparent index
        // must both go through position. If entries 0, 5 and 9 are used, they become 0, 1 and 2.
        std::transform(q.indices.begin(), q.indices.end(), out.indices.begin(),
                       [&](std::uint8_t i) { return position[i]; });
        if (transparent) transparent = used[*transparent] ? position[*transparent] : 0;
    }
    if (transparent) {
        out.has_transparency = true;
        out.transparency_index = static_cast<std::uint8_t>(*transparent);
    }

    // 6. RGB only.
    out.palette.reserve(3 * kept.size());
    // Alpha is dropped here, so transparency survives only through transparency_index; a
    // half-transparent entry is written as its plain colour.
    for (std::uint32_t c : kept) {
        out.palette.push_back(static_cast<std::uint8_t>(c));
        out.palette.push_back(static_cast<std::uint8_t>(c >> 8));
        out.palette.push_back(static_cast<std::uint8_t>(c >> 16));
    }
    return out;
}

}  // namespace

// Mode and colour type must both match one of the five pairs; any other combination is refused as
// unsupported before pixels are read.
Result<PreparedImage> prepare_image_with_token(const types::DecodedImage& image, const error::WorkToken* token) {
    const auto pair = [&](ImageMode m, ColorType c) { return image.mode == m && image.color_type == c; };
    if (pair(ImageMode::L1, ColorType::L8)) return prepare_bits(image, token);
    if (pair(ImageMode::P8, ColorType::L8)) return prepare_indexed(image);
    if (pair(ImageMode::L8, ColorType::L8)) return prepare_grey(image);
    if (pair(ImageMode::Rgb8, ColorType::Rgb8)) return prepare_rgb(image, token);
    if (pair(ImageMode::Rgba8, ColorType::Rgba8)) return prepare_rgba(image, token);
    return std::unexpected(error::CodecError::unsupported("GIF cannot encode this image mode"));
}

}  // namespace tarnwick::codecs::gif::encode
