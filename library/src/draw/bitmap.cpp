// Stamping a mask in one ink (`bitmap`) and composing rendered text: the image is
// evaluated, an 8-bit (or the mode's own) copy of its pixels is composed with the
// mask's coverage, and the copy becomes the image, which keeps its mode. Fast paths
// walk only the clipped rectangle of RGB and CMYK targets.

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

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

// Calls put(pixel index in the target, m) for every covered target pixel, or
// put(target index, m, mask index) where `put` takes three.
template <class Put>
void for_each_covered(std::int32_t x, std::int32_t y, std::uint32_t mw, std::uint32_t mh, std::uint32_t w,
                      std::uint32_t h, const std::uint8_t* samples, MaskKind k, Put&& put) {
    const Clip c = clip(x, y, mw, mh, w, h);
    for (std::uint32_t row = c.row0; row < c.row1; ++row) {
        const std::size_t target_row = static_cast<std::size_t>(std::int64_t{y} + row) * w;
        for (std::uint32_t col = c.col0; col < c.col1; ++col) {
            const std::size_t at = std::size_t{row} * mw + col;
            const std::uint32_t m = coverage(samples, k, at);
            if (m == 0) continue;
            const std::size_t t = target_row + static_cast<std::size_t>(std::int64_t{x} + col);
            if constexpr (std::is_invocable_v<Put, std::size_t, std::uint32_t, std::size_t>) {
                put(t, m, at);
            } else {
                put(t, m);
            }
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
// With `mask_colour` an "RGBA" mask gives each pixel's colour as well.
void compose_rgb(raster::buffer::Rgb8Buffer& target, std::int32_t x, std::int32_t y, std::uint32_t mw,
                 std::uint32_t mh, const std::uint8_t* samples, MaskKind k, Ink ink, bool mask_colour = false) {
    const auto [w, h] = target.dimensions();
    const Clip c = clip(x, y, mw, mh, w, h);
    const std::size_t channels = mask_channels(k);
    const bool per_pixel = mask_colour && k == MaskKind::Rgba;
    const std::uint32_t ink3[3] = {ink_byte(ink, 0), ink_byte(ink, 1), ink_byte(ink, 2)};
    std::uint8_t* base = target.inner_pixels_mut().data();
    const std::uint32_t cols = c.col1 - c.col0;
    const auto rows = [&](std::size_t r0, std::size_t r1) {
        for (std::size_t row = c.row0 + r0; row < c.row0 + r1; ++row) {
            std::uint8_t* out = base + (static_cast<std::size_t>(std::int64_t{y} + static_cast<std::int64_t>(row)) * w +
                                        static_cast<std::size_t>(std::int64_t{x} + c.col0)) * 3;
            const std::uint8_t* px = samples + (row * mw + c.col0) * channels;
            const std::uint8_t* in = px + (channels == 4 ? 3 : 0);
            for (std::uint32_t i = 0; i < cols; ++i) {
                const std::uint8_t s = in[i * channels];
                const std::uint32_t m = k == MaskKind::RgbaPremultiplied ? 255 : k == MaskKind::One ? (s ? 255 : 0) : s;
                if (per_pixel) {
                    for (std::size_t ch = 0; ch < 3; ++ch) out[3 * i + ch] = blend(out[3 * i + ch], px[4 * i + ch], m);
                } else {
                    for (std::size_t ch = 0; ch < 3; ++ch) out[3 * i + ch] = blend(out[3 * i + ch], ink3[ch], m);
                }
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
        image::set_palette_state(p, {l->palette, l->palette_alpha, l->transparency});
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


// The evaluated pixels of `image` as an RGBA copy to compose on.
Result<raster::buffer::Rgba8Buffer> rgba_copy(const image::Image& image) {
    const image::Image concrete = ZV_TRY(image.materialized_branch());
    const image::SharedDynamic target = ZV_TRY(concrete.materialized_shared());
    return target->to_rgba8();
}

// A mask placed on the target: top-left corner, size and samples in the layout of its kind.
struct Placed {
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
    const std::uint8_t* samples = nullptr;
    MaskKind kind = MaskKind::L;
};

// Which of the two families of rules a mode follows where they differ: text writes whole
// inks on "1", "F", "I" and "P" (its mask there is bilevel), a stamped mask blends.
enum class Rules : std::uint8_t { Bitmap, Text };

// The composition of every target mode but "RGB" and "RGBA": the image's pixels copied
// into the mode's storage, composed, and returned as the new image; "image has wrong mode"
// where a mode's storage cannot be composed.
Result<image::Image> compose_by_mode(const image::Image& image, const std::string& eff, const Placed& mask, Ink ink,
                                     Rules rules) {
    const image::Image concrete = ZV_TRY(image.materialized_branch());
    const image::SharedDynamic target = ZV_TRY(concrete.materialized_shared());
    const auto [w, h] = target->dimensions();
    const auto each = [&](auto&& put) {
        for_each_covered(mask.x, mask.y, mask.w, mask.h, w, h, mask.samples, mask.kind, put);
    };
    const auto explicit_unless = [&](std::string_view plain) -> std::optional<std::string> {
        if (eff == plain) return std::nullopt;
        return eff;
    };
    const auto c0 = ink_byte(ink, 0), c3 = ink_byte(ink, 3);
    const bool text = rules == Rules::Text;

    if (eff == "CMYK" || eff == "RGBX" || eff == "RGBa") {
        raster::buffer::Rgba8Buffer out = target->to_rgba8();
        std::uint8_t* px = out.inner_pixels_mut().data();
        each([&](std::size_t i, std::uint32_t m) { blend_bytes<4>(px + 4 * i, ink, m); });
        return image::Image::from_dynamic(DynamicImage(std::move(out)), eff);
    }
    if (eff == "HSV" || eff == "YCbCr" || eff == "LAB") {
        // The stored bytes blend as they are; the alpha a four-byte copy would carry is dropped.
        raster::buffer::Rgb8Buffer out = target->to_rgb8();
        std::uint8_t* px = out.inner_pixels_mut().data();
        each([&](std::size_t i, std::uint32_t m) { blend_bytes<3>(px + 3 * i, ink, m); });
        return image::Image::from_dynamic(DynamicImage(std::move(out)), eff);
    }
    if (eff == "1" || eff == "L") {
        raster::buffer::Luma8Buffer out = target->to_luma8();
        std::uint8_t* px = out.inner_pixels_mut().data();
        if (text && eff == "1") {
            const std::uint8_t on = c0 != 0 ? 255 : 0;
            each([&](std::size_t i, std::uint32_t) { px[i] = on; });
        } else {
            each([&](std::size_t i, std::uint32_t m) { blend_bytes<1>(px + i, ink, m); });
        }
        return image::Image::from_dynamic(DynamicImage(std::move(out)), explicit_unless("L"));
    }
    if (eff == "P") {
        // Indices do not blend: a stamped mask sets the ink's index where it covers at least
        // half, text wherever it covers.
        const std::uint32_t least = text ? 1 : 128;
        raster::buffer::Luma8Buffer out = target->to_luma8();
        std::uint8_t* px = out.inner_pixels_mut().data();
        each([&](std::size_t i, std::uint32_t m) {
            if (m >= least) px[i] = c0;
        });
        // Still a palette image, an empty palette too: a plain "P" label would leave later
        // records the index plane to read as colours.
        return rebuilt_palette_image(concrete, std::move(out));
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
            d.pixels = std::make_shared<DynamicImage>(std::move(out));  // written in place when held alone
            d.explicit_mode = "PA";
            return image::Image(std::move(d));
        }
        return image::Image::from_dynamic(DynamicImage(std::move(out)), explicit_unless("LA"));
    }
    if ((eff == "I" || eff == "F") && target->variant() == DynamicVariant::ImageRgba8) {
        raster::buffer::Rgba8Buffer out = *target->as<raster::buffer::Rgba8Buffer>();
        std::uint8_t* px = out.inner_pixels_mut().data();
        const bool is_float = eff == "F";
        each([&](std::size_t i, std::uint32_t m) {
            std::uint8_t* p = px + 4 * i;
            std::uint32_t bits = 0;
            std::memcpy(&bits, p, 4);  // little-endian storage on every platform we build for
            if (m == 255 || text) {
                bits = ink;
            } else if (is_float) {
                bits = std::bit_cast<std::uint32_t>(blend_f32(std::bit_cast<float>(bits), std::bit_cast<float>(ink), m));
            } else {
                bits = static_cast<std::uint32_t>(blend_i32(static_cast<std::int32_t>(bits), static_cast<std::int32_t>(ink), m));
            }
            std::memcpy(p, &bits, 4);
        });
        return image::Image::from_dynamic(DynamicImage(std::move(out)), eff);
    }
    if (is_i16_mode(eff) && target->variant() == DynamicVariant::ImageLuma16) {
        raster::buffer::Luma16Buffer out = *target->as<raster::buffer::Luma16Buffer>();
        std::uint16_t* px = out.inner_pixels_mut().data();
        const std::uint32_t c = ink & 0xFFFF;
        each([&](std::size_t i, std::uint32_t m) {
            px[i] = static_cast<std::uint16_t>(m == 255 ? c : ((255 - m) * px[i] + m * c + 127) / 255);
        });
        return image::Image::from_dynamic(DynamicImage(std::move(out)), eff);
    }
    return std::unexpected(error::value_error("image has wrong mode"));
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
            compose_rgb(out, x, y, mw, mh, m->as_bytes().data(), *kind, ink);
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
    const Placed placed{x, y, mw, mh, samples.data(), *kind};
    if (eff == "RGB" || eff == "RGBA") {
        raster::buffer::Rgba8Buffer out = ZV_TRY(rgba_copy(image_));
        const auto [w, h] = out.dimensions();
        std::uint8_t* px = out.inner_pixels_mut().data();
        const auto c3 = ink_byte(ink, 3);
        for_each_covered(x, y, mw, mh, w, h, samples.data(), *kind, [&](std::size_t i, std::uint32_t m) {
            std::uint8_t* p = px + 4 * i;
            if (m == 255) return blend_bytes<4>(p, ink, 255);
            for (int k = 0; k < 3; ++k) p[k] = p[3] != 0 ? blend(p[k], ink_byte(ink, k), m) : ink_byte(ink, k);
            p[3] = blend(p[3], c3, m);
        });
        set_image(std::move(out));
        return {};
    }
    image_ = ZV_TRY(compose_by_mode(image_, eff, placed, ink, Rules::Bitmap));
    return {};
}

Status Draw::validate_text_options(bool embedded_color) const {
    if (!embedded_color) return {};
    const std::string eff = effective_mode();
    if (eff == "RGB" || eff == "RGBA") return {};
    return std::unexpected(error::value_error("Embedded color supported only in RGB and RGBA modes"));
}

Status Draw::compose_text(std::int32_t x, std::int32_t y, std::span<const std::uint8_t> mask, std::uint32_t mw,
                          std::uint32_t mh, bool colour, Ink ink) {
    const std::size_t channels = colour ? 4 : 1;
    if (mask.size() < std::size_t{mw} * mh * channels) {
        return std::unexpected(error::internal_error("text mask shorter than its size"));
    }
    const Placed placed{x, y, mw, mh, mask.data(), colour ? MaskKind::Rgba : MaskKind::L};
    const std::string eff = effective_mode();
    const bool blend_rgb = alpha_blend_rgb();
    if ((eff == "RGB" && !blend_rgb) || (eff == "RGBA" && blend_rgb)) {
        const image::SharedDynamic target = ZV_TRY(image_.materialized_shared());
        if (target->variant() == DynamicVariant::ImageRgb8) {
            raster::buffer::Rgb8Buffer out = fast_copy(*target->as<raster::buffer::Rgb8Buffer>());
            compose_rgb(out, x, y, mw, mh, mask.data(), placed.kind, ink, colour);
            image_ = image::Image::from_dynamic(DynamicImage(std::move(out)));
            return {};
        }
    }
    if (eff == "RGB" || eff == "RGBA") {
        raster::buffer::Rgba8Buffer out = ZV_TRY(rgba_copy(image_));
        const auto [w, h] = out.dimensions();
        std::uint8_t* px = out.inner_pixels_mut().data();
        // A plain RGBA target takes the ink's colour and blends only its alpha.
        const bool own_alpha = eff == "RGBA" && !blend_rgb;
        const bool ink_colour = own_alpha && !colour;
        std::uint8_t ink4[4] = {ink_byte(ink, 0), ink_byte(ink, 1), ink_byte(ink, 2), ink_byte(ink, 3)};
        for_each_covered(x, y, mw, mh, w, h, mask.data(), placed.kind,
                         [&](std::size_t i, std::uint32_t f, std::size_t at) {
                             std::uint8_t* p = px + 4 * i;
                             const std::uint8_t* c = colour ? mask.data() + 4 * at : ink4;
                             p[3] = own_alpha ? blend(p[3], ink4[3], f) : 255;
                             for (int k = 0; k < 3; ++k) p[k] = ink_colour ? ink4[k] : blend(p[k], c[k], f);
                         });
        set_image(std::move(out));
        return {};
    }
    if (eff == "CMYK" && (ink & 0xFF000000u) == 0xFF000000u && ink_byte(ink, 0) == ink_byte(ink, 1) &&
        ink_byte(ink, 1) == ink_byte(ink, 2)) {
        // An opaque grey ink means that much black ink on paper, not a grey in every channel.
        ink = ink_byte(ink, 0);
    }
    image_ = ZV_TRY(compose_by_mode(image_, eff, placed, ink, Rules::Text));
    return {};
}

}  // namespace zarvel::draw
