// Flips, right-angle rotations and crop of DynamicImage: whole pixels move, no
// sample arithmetic, the variant is kept. These are the general fallback for
// every layout; the back ends keep faster byte kernels for the common ones.

#include <algorithm>
#include <string>

#include "raster/dynamic.hpp"
#include "raster/unchecked_alloc.hpp"

namespace zarvel::raster::dynamic {

namespace {

using buffer::detail::UncheckedAlloc;

// out(x, y) = in(map(x, y)) over an output of ow x oh.
// `map` returns an input position inside the input, so every read is in bounds.
template <class B, class Map>
B remap(const B& src, std::uint32_t ow, std::uint32_t oh, Map map) {
    constexpr std::size_t C = B::CHANNELS;
    B out = UncheckedAlloc::zeroed<B>(ow, oh);
    const auto in = src.samples();
    const std::size_t iw = src.width();
    auto* o = out.inner_pixels_mut().data();
    // Square tiles keep both the reads and the writes of a quarter turn in cache.
    constexpr std::uint32_t TILE = 64;
    for (std::uint32_t ty = 0; ty < oh; ty += TILE) {
        const std::uint32_t ye = std::min(oh, ty + std::min(TILE, oh - ty));
        for (std::uint32_t tx = 0; tx < ow; tx += TILE) {
            const std::uint32_t xe = std::min(ow, tx + std::min(TILE, ow - tx));
            for (std::uint32_t y = ty; y < ye; ++y) {
                auto* row = o + (std::size_t{y} * ow + tx) * C;
                for (std::uint32_t x = tx; x < xe; ++x, row += C) {
                    const auto [sx, sy] = map(x, y);
                    const std::size_t i = (std::size_t{sy} * iw + sx) * C;
                    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(i), C, row);
                }
            }
        }
    }
    return out;
}

template <class Fn>
DynamicImage each(const DynamicImage::Storage& s, Fn fn) {
    return std::visit([&](const auto& b) { return DynamicImage(fn(b)); }, s);
}

}  // namespace

DynamicImage DynamicImage::flipv() const {
    return each(storage_, [](const auto& b) {
        using B = std::remove_cvref_t<decltype(b)>;
        const std::uint32_t w = b.width();
        const std::uint32_t h = b.height();
        const auto in = b.samples();
        if (h == 0 || in.size() < h) {
            buffer::detail::record_allocation(in.size_bytes());
            return b;
        }
        B out = UncheckedAlloc::zeroed<B>(w, h);
        const std::size_t row = in.size() / h;
        auto* o = out.inner_pixels_mut().data();
        for (std::uint32_t y = h; y-- > 0; o += row) {
            std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * row), row, o);
        }
        return out;
    });
}

DynamicImage DynamicImage::fliph() const {
    return each(storage_, [](const auto& b) {
        const std::uint32_t w = b.width();
        return remap(b, w, b.height(), [w](std::uint32_t x, std::uint32_t y) { return std::pair{w - 1 - x, y}; });
    });
}

DynamicImage DynamicImage::rotate90() const {
    return each(storage_, [](const auto& b) {
        const std::uint32_t h = b.height();
        return remap(b, h, b.width(), [h](std::uint32_t x, std::uint32_t y) { return std::pair{y, h - 1 - x}; });
    });
}

DynamicImage DynamicImage::rotate180() const {
    return each(storage_, [](const auto& b) {
        const std::uint32_t w = b.width();
        const std::uint32_t h = b.height();
        return remap(b, w, h, [w, h](std::uint32_t x, std::uint32_t y) { return std::pair{w - 1 - x, h - 1 - y}; });
    });
}

DynamicImage DynamicImage::rotate270() const {
    return each(storage_, [](const auto& b) {
        const std::uint32_t w = b.width();
        return remap(b, b.height(), w, [w](std::uint32_t x, std::uint32_t y) { return std::pair{w - 1 - y, x}; });
    });
}

Result<DynamicImage> DynamicImage::crop_imm(std::uint32_t x0, std::uint32_t y0, std::uint32_t width,
                                           std::uint32_t height) const {
    // In 64 bits the sums cannot wrap.
    if (std::uint64_t{x0} + width > this->width() || std::uint64_t{y0} + height > this->height()) {
        return std::unexpected(error::internal_error(
            "crop rectangle (" + std::to_string(x0) + ", " + std::to_string(y0) + ") " + std::to_string(width) +
            "\u00d7" + std::to_string(height) + " lies outside the " + std::to_string(this->width()) + "\u00d7" +
            std::to_string(this->height()) + " image"));
    }
    return each(storage_, [&](const auto& b) {
        return remap(b, width, height, [x0, y0](std::uint32_t x, std::uint32_t y) { return std::pair{x0 + x, y0 + y}; });
    });
}

}  // namespace zarvel::raster::dynamic
