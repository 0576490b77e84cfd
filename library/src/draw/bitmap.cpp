// Stamping a mask in one ink: the image is evaluated, an 8-bit (or the mode's own)
// copy of its pixels is composed with the mask's coverage, and the copy becomes
// the image. Fast paths walk only the clipped rectangle of RGB and CMYK targets.

#include <algorithm>
#include <bit>
#include <cstring>

#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "draw/mod.hpp"
#include "raster/dynamic.hpp"

namespace zarvel::draw {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

enum class MaskKind : std::uint8_t { One, L, Rgba, RgbaPremultiplied };

std::optional<MaskKind> mask_kind(std::string_view mode) noexcept {
    if (mode == "1") return MaskKind::One;
    if (mode == "L") return MaskKind::L;
    if (mode == "RGBA") return MaskKind::Rgba;
    if (mode == "RGBa") return MaskKind::RgbaPremultiplied;
    return std::nullopt;
}

constexpr std::size_t mask_channels(MaskKind k) noexcept { return k == MaskKind::One || k == MaskKind::L ? 1 : 4; }

// A byte moved toward c by coverage m: exact floor division of the rounded product.
inline std::uint8_t blend(std::uint32_t d, std::uint32_t c, std::uint32_t m) noexcept {
    return static_cast<std::uint8_t>(((255 - m) * d + m * c + 127) / 255);
}

std::uint8_t ink_byte(Ink ink, int k) noexcept { return static_cast<std::uint8_t>(ink >> (8 * k)); }

// The mask pixels that land on a target of w x h: rows [row0, row1), columns [col0, col1).
struct Clip {
    std::uint32_t row0 = 0, row1 = 0, col0 = 0, col1 = 0;
};

Clip clip(std::int32_t x, std::int32_t y, std::uint32_t mw, std::uint32_t mh, std::uint32_t w, std::uint32_t h) {
    const auto range = [](std::int64_t at, std::uint32_t len, std::uint32_t limit) {
        const std::int64_t lo = std::max<std::int64_t>(0, -at);
        const std::int64_t hi = std::min<std::int64_t>(len, std::int64_t{limit} - at);
        return hi > lo ? std::pair{static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)}
                       : std::pair{std::uint32_t{0}, std::uint32_t{0}};
    };
    const auto [r0, r1] = range(y, mh, h);
    const auto [c0, c1] = range(x, mw, w);
    return {r0, r1, c0, c1};
}

// Coverage of mask pixel `i` (row-major index) from samples in the mask's layout.
inline std::uint32_t coverage(const std::uint8_t* samples, MaskKind k, std::size_t i) noexcept {
    switch (k) {
        case MaskKind::One: return samples[i] ? 255 : 0;
        case MaskKind::L: return samples[i];
        case MaskKind::Rgba: return samples[4 * i + 3];
        case MaskKind::RgbaPremultiplied: return 255;
    }
    return 0;
}

// Calls put(pixel index in the target, m) for every covered target pixel.
template <class Put>
void for_each_covered(std::int32_t x, std::int32_t y, std::uint32_t mw, std::uint32_t mh, std::uint32_t w,
                      std::uint32_t h, const std::uint8_t* samples, MaskKind k, Put&& put) {
    const Clip c = clip(x, y, mw, mh, w, h);
    for (std::uint32_t row = c.row0; row < c.row1; ++row) {
        const std::size_t target_row = static_cast<std::size_t>(std::int64_t{y} + row) * w;
        for (std::uint32_t col = c.col0; col < c.col1; ++col) {
            const std::uint32_t m = coverage(samples, k, std::size_t{row} * mw + col);
            if (m != 0) put(target_row + static_cast<std::size_t>(std::int64_t{x} + col), m);
        }
    }
}

// Every byte of an n-byte pixel moved toward the ink; 255 writes the ink.
template <std::size_t N>
void blend_bytes(std::uint8_t* px, Ink ink, std::uint32_t m) noexcept {
    for (std::size_t k = 0; k < N; ++k) px[k] = m == 255 ? ink_byte(ink, static_cast<int>(k)) : blend(px[k], ink_byte(ink, static_cast<int>(k)), m);
}

// The fast RGB path's rectangle: ink colour over an RGB raster, rows in parallel. The
// blend is exact at coverage 0 and 255 too, so the rows need no branch.
void compose_rgb(raster::buffer::Rgb8Buffer& target, std::int32_t x, std::int32_t y, const DynamicImage& mask,
                 MaskKind k, Ink ink) {
    const auto [w, h] = target.dimensions();
    const auto [mw, mh] = mask.dimensions();
    const Clip c = clip(x, y, mw, mh, w, h);
    const std::uint8_t* samples = mask.as_bytes().data();
    const std::size_t channels = mask_channels(k);
    const std::uint32_t ink3[3] = {ink_byte(ink, 0), ink_byte(ink, 1), ink_byte(ink, 2)};
    std::uint8_t* base = target.inner_pixels_mut().data();
    const std::uint32_t cols = c.col1 - c.col0;
    const auto rows = [&](std::size_t r0, std::size_t r1) {
        for (std::size_t row = c.row0 + r0; row < c.row0 + r1; ++row) {
            std::uint8_t* out = base + (static_cast<std::size_t>(std::int64_t{y} + static_cast<std::int64_t>(row)) * w +
                                        static_cast<std::size_t>(std::int64_t{x} + c.col0)) * 3;
            const std::uint8_t* in = samples + (row * mw + c.col0) * channels + (channels == 4 ? 3 : 0);
            for (std::uint32_t i = 0; i < cols; ++i) {
                const std::uint8_t s = in[i * channels];
                const std::uint32_t m = k == MaskKind::RgbaPremultiplied ? 255 : k == MaskKind::One ? (s ? 255 : 0) : s;
                for (std::size_t ch = 0; ch < 3; ++ch) out[3 * i + ch] = blend(out[3 * i + ch], ink3[ch], m);
            }
        }
    };
    // Rows of a few thousand pixels each are worth handing to the pool.
    compute::pool_cpu::parallel_for(c.row1 - c.row0, std::max<std::size_t>(1, 16384 / std::max<std::uint32_t>(cols, 1)),
                                    rows);
}

// The copy a fast path composes on, on huge pages: a fresh full-size copy otherwise
// spends most of its time in page faults.
template <class B>
B fast_copy(const B& buffer) {
    auto copy = B::from_raw(buffer.width(), buffer.height(), compute::pool_cpu::huge_copy(buffer.samples()));
    return std::move(*copy);  // same size as an existing buffer
}

bool is_i16_mode(std::string_view m) noexcept { return m == "I;16" || m == "I;16L" || m == "I;16B" || m == "I;16N"; }

// A 32-bit integer sample moved toward c: the byte rule in 64 bits with floor division.
std::int32_t blend_i32(std::int32_t v, std::int32_t c, std::uint32_t m) noexcept {
    const std::int64_t n = std::int64_t{255 - m} * v + std::int64_t{m} * c + 127;
    std::int64_t q = n / 255;
    if (n % 255 != 0 && n < 0) --q;
    return static_cast<std::int32_t>(q);
}

// A float sample moved toward c with the same weights, rounded once.
float blend_f32(float v, float c, std::uint32_t m) noexcept {
    return static_cast<float>((static_cast<double>(255 - m) * v + static_cast<double>(m) * c) / 255.0);
}

// The index plane of a "P" target rebuilt as a palette image keeping what described it.
image::Image rebuilt_palette_image(const image::Image& concrete, raster::buffer::Luma8Buffer plane) {
    const auto [w, h] = plane.dimensions();
    image::PalettedData p;
    if (const auto* old = concrete.paletted()) {
        p = *old;
    } else if (const auto* l = concrete.loaded()) {
        p.palette = l->palette.value_or(std::vector<std::uint8_t>{});
        p.palette_alpha = l->palette_alpha.value_or(std::vector<std::uint8_t>{});
        p.exif = l->exif;
        p.info = l->info;
        p.source_format = l->source_format;
    }
    p.indices = std::make_shared<const std::vector<std::uint8_t>>(std::move(plane).into_raw());
    p.width = w;
    p.height = h;
    p.index_image = std::make_shared<image::DynamicCell>();
    return image::Image(std::move(p));
}

}  // namespace

Status Draw::bitmap(std::int32_t x, std::int32_t y, const image::Image& mask, OptionalInk ink_given) {
    const std::string mask_mode = ZV_TRY(mask.mode());
    const auto kind = mask_kind(mask_mode);
    if (!kind) return std::unexpected(error::value_error("bad transparency mask"));
    const auto [mw, mh] = ZV_TRY(mask.size());
    const Ink ink = ink_given.value_or(0xFFFFFFFFu);
    const std::string eff = effective_mode();

    const bool rgb_fast = (eff == "RGB" && image_mode_ == "RGB") || (eff == "RGBA" && alpha_blend_rgb());
    const bool cmyk_fast = eff == "CMYK" && image_mode_ == "CMYK" && *kind == MaskKind::L;
    if (rgb_fast || cmyk_fast) {
        const image::SharedDynamic target = ZV_TRY(image_.materialized_shared());
        const image::SharedDynamic m = ZV_TRY(mask.materialized_shared());
        const DynamicVariant want_mask =
            mask_channels(*kind) == 1 ? DynamicVariant::ImageLuma8 : DynamicVariant::ImageRgba8;
        if (rgb_fast && target->variant() == DynamicVariant::ImageRgb8 && m->variant() == want_mask) {
            raster::buffer::Rgb8Buffer out = fast_copy(*target->as<raster::buffer::Rgb8Buffer>());
            compose_rgb(out, x, y, *m, *kind, ink);
            image_ = image::Image::from_dynamic(DynamicImage(std::move(out)));
            return {};
        }
        if (cmyk_fast && target->variant() == DynamicVariant::ImageRgba8 && m->variant() == want_mask) {
            raster::buffer::Rgba8Buffer out = fast_copy(*target->as<raster::buffer::Rgba8Buffer>());
            std::uint8_t* px = out.inner_pixels_mut().data();
            for_each_covered(x, y, m->width(), m->height(), out.width(), out.height(), m->as_bytes().data(), *kind,
                             [&](std::size_t i, std::uint32_t c) { blend_bytes<4>(px + 4 * i, ink, c); });
            image_ = image::Image::from_dynamic(DynamicImage(std::move(out)), "CMYK");
            return {};
        }
    }

    // The general path: coverage from the mask's samples in its mode's layout.
    const std::vector<std::uint8_t> samples = ZV_TRY(mask.getdata(std::nullopt));
    if (samples.size() < std::size_t{mw} * mh * mask_channels(*kind)) {
        return std::unexpected(error::internal_error("bitmap mask data shorter than its size"));
    }
    const image::Image concrete = ZV_TRY(image_.materialized_branch());
    const image::SharedDynamic target = ZV_TRY(concrete.materialized_shared());
    const auto [w, h] = target->dimensions();
    const auto each = [&](auto&& put) { for_each_covered(x, y, mw, mh, w, h, samples.data(), *kind, put); };
    const auto explicit_unless = [&](std::string_view plain) -> std::optional<std::string> {
        if (eff == plain) return std::nullopt;
        return eff;
    };
    const auto c0 = ink_byte(ink, 0), c3 = ink_byte(ink, 3);

    if (eff == "RGB" || eff == "RGBA") {
        raster::buffer::Rgba8Buffer out = target->to_rgba8();
        std::uint8_t* px = out.inner_pixels_mut().data();
        each([&](std::size_t i, std::uint32_t m) {
            std::uint8_t* p = px + 4 * i;
            if (m == 255) return blend_bytes<4>(p, ink, 255);
            for (int k = 0; k < 3; ++k) p[k] = p[3] != 0 ? blend(p[k], ink_byte(ink, k), m) : ink_byte(ink, k);
            p[3] = blend(p[3], c3, m);
        });
        set_image(std::move(out));
        return {};
    }
    if (eff == "CMYK" || eff == "RGBX" || eff == "RGBa") {
        raster::buffer::Rgba8Buffer out = target->to_rgba8();
        std::uint8_t* px = out.inner_pixels_mut().data();
        each([&](std::size_t i, std::uint32_t m) { blend_bytes<4>(px + 4 * i, ink, m); });
        image_ = image::Image::from_dynamic(DynamicImage(std::move(out)), eff);
        return {};
    }
    if (eff == "HSV" || eff == "YCbCr" || eff == "LAB") {
        // The stored bytes blend as they are; the alpha a four-byte copy would carry is dropped.
        raster::buffer::Rgb8Buffer out = target->to_rgb8();
        std::uint8_t* px = out.inner_pixels_mut().data();
        each([&](std::size_t i, std::uint32_t m) { blend_bytes<3>(px + 3 * i, ink, m); });
        image_ = image::Image::from_dynamic(DynamicImage(std::move(out)), eff);
        return {};
    }
    if (eff == "1" || eff == "L") {
        raster::buffer::Luma8Buffer out = target->to_luma8();
        std::uint8_t* px = out.inner_pixels_mut().data();
        each([&](std::size_t i, std::uint32_t m) { blend_bytes<1>(px + i, ink, m); });
        image_ = image::Image::from_dynamic(DynamicImage(std::move(out)), explicit_unless("L"));
        return {};
    }
    if (eff == "P") {
        // Indices do not blend: the ink's index wins where the mask covers at least half.
        raster::buffer::Luma8Buffer out = target->to_luma8();
        std::uint8_t* px = out.inner_pixels_mut().data();
        each([&](std::size_t i, std::uint32_t m) {
            if (m >= 128) px[i] = c0;
        });
        const auto palette = concrete.palette();
        if (concrete.paletted() || (palette && !palette->empty())) {
            image_ = rebuilt_palette_image(concrete, std::move(out));
        } else {
            image_ = image::Image::from_dynamic(DynamicImage(std::move(out)), "P");
        }
        return {};
    }
    if (eff == "LA" || eff == "La" || eff == "PA") {
        raster::buffer::LumaA8Buffer out = target->to_luma_alpha8();
        std::uint8_t* px = out.inner_pixels_mut().data();
        const bool index = eff == "PA";
        each([&](std::size_t i, std::uint32_t m) {
            std::uint8_t* p = px + 2 * i;
            if (index) {
                if (m >= 128) p[0] = c0;
            } else {
                p[0] = m == 255 || p[1] == 0 ? c0 : blend(p[0], c0, m);
            }
            p[1] = m == 255 ? c3 : blend(p[1], c3, m);
        });
        if (const auto* l = concrete.loaded(); l && index) {
            image::LoadedData d = *l;  // a "PA" image keeps its palette
            d.pixels = std::make_shared<const DynamicImage>(std::move(out));
            d.explicit_mode = "PA";
            image_ = image::Image(std::move(d));
        } else {
            image_ = image::Image::from_dynamic(DynamicImage(std::move(out)), explicit_unless("LA"));
        }
        return {};
    }
    if ((eff == "I" || eff == "F") && target->variant() == DynamicVariant::ImageRgba8) {
        raster::buffer::Rgba8Buffer out = *target->as<raster::buffer::Rgba8Buffer>();
        std::uint8_t* px = out.inner_pixels_mut().data();
        const bool is_float = eff == "F";
        each([&](std::size_t i, std::uint32_t m) {
            std::uint8_t* p = px + 4 * i;
            std::uint32_t bits = 0;
            std::memcpy(&bits, p, 4);  // little-endian storage on every platform we build for
            if (m == 255) {
                bits = ink;
            } else if (is_float) {
                bits = std::bit_cast<std::uint32_t>(blend_f32(std::bit_cast<float>(bits), std::bit_cast<float>(ink), m));
            } else {
                bits = static_cast<std::uint32_t>(blend_i32(static_cast<std::int32_t>(bits), static_cast<std::int32_t>(ink), m));
            }
            std::memcpy(p, &bits, 4);
        });
        image_ = image::Image::from_dynamic(DynamicImage(std::move(out)), eff);
        return {};
    }
    if (is_i16_mode(eff) && target->variant() == DynamicVariant::ImageLuma16) {
        raster::buffer::Luma16Buffer out = *target->as<raster::buffer::Luma16Buffer>();
        std::uint16_t* px = out.inner_pixels_mut().data();
        const std::uint32_t c = ink & 0xFFFF;
        each([&](std::size_t i, std::uint32_t m) {
            px[i] = static_cast<std::uint16_t>(m == 255 ? c : ((255 - m) * px[i] + m * c + 127) / 255);
        });
        image_ = image::Image::from_dynamic(DynamicImage(std::move(out)), eff);
        return {};
    }
    return std::unexpected(error::value_error("image has wrong mode"));
}

}  // namespace zarvel::draw
