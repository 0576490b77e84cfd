// Stamping a mask in one ink (`bitmap`) and composing rendered text: the image is made
// concrete and the mask's coverage composed into its pixels where they lie, in the mode's own
// storage (copied once first where another image still shares them); only the pixels under the
// clipped mask are read or written. The image keeps its mode. Everything a composition allocates
// (the canvas, the image made over it, a palette image's new cell) is made before its first
// write, so a failure leaves the image as it was; several masks (the lines of a text) are
// composed in one composition, in order.

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "compute/mod.hpp"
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

// A mask placed on the target: top-left corner, size and samples in the layout of its kind.
struct Placed {
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
    const std::uint8_t* samples = nullptr;
    MaskKind kind = MaskKind::L;
};

// Calls put(...) as for_each_covered does for every mask in turn.
template <class Put>
void for_each_covered(std::span<const Placed> masks, std::uint32_t w, std::uint32_t h, Put&& put) {
    for (const Placed& m : masks) for_each_covered(m.x, m.y, m.w, m.h, w, h, m.samples, m.kind, put);
}

// Ink colour over an RGB raster where the masks cover it, target rows in parallel: a row takes
// the masks' rows that land on it in the masks' order, so masks that overlap blend as one after
// another would. The blend is exact at coverage 0 and 255 too, so the rows need no branch. With
// `mask_colour` an "RGBA" mask gives each pixel's colour as well.
void compose_rgb(raster::buffer::Rgb8Buffer& target, std::span<const Placed> masks, Ink ink,
                 bool mask_colour = false) {
    const auto [w, h] = target.dimensions();
    std::int64_t top = std::numeric_limits<std::int64_t>::max();
    std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    std::uint32_t widest = 0;
    for (const Placed& m : masks) {
        const Clip c = clip(m.x, m.y, m.w, m.h, w, h);
        if (c.row1 == c.row0 || c.col1 == c.col0) continue;
        top = std::min(top, std::int64_t{m.y} + c.row0);
        bottom = std::max(bottom, std::int64_t{m.y} + c.row1);
        widest = std::max(widest, c.col1 - c.col0);
    }
    if (top >= bottom) return;
    const std::uint32_t ink3[3] = {ink_byte(ink, 0), ink_byte(ink, 1), ink_byte(ink, 2)};
    std::uint8_t* base = target.inner_pixels_mut().data();
    const auto row_of = [&](const Placed& m, std::int64_t target_row) {
        const Clip c = clip(m.x, m.y, m.w, m.h, w, h);
        const std::int64_t row = target_row - m.y;
        if (row < c.row0 || row >= c.row1 || c.col1 == c.col0) return;
        const std::size_t channels = mask_channels(m.kind);
        const bool per_pixel = mask_colour && m.kind == MaskKind::Rgba;
        std::uint8_t* out = base + (static_cast<std::size_t>(target_row) * w +
                                    static_cast<std::size_t>(std::int64_t{m.x} + c.col0)) * 3;
        const std::uint8_t* px = m.samples + (static_cast<std::size_t>(row) * m.w + c.col0) * channels;
        const std::uint8_t* in = px + (channels == 4 ? 3 : 0);
        for (std::uint32_t i = 0; i < c.col1 - c.col0; ++i) {
            const std::uint8_t s = in[i * channels];
            const std::uint32_t cover = m.kind == MaskKind::RgbaPremultiplied ? 255 : m.kind == MaskKind::One ? (s ? 255 : 0) : s;
            if (per_pixel) {
                for (std::size_t ch = 0; ch < 3; ++ch) out[3 * i + ch] = blend(out[3 * i + ch], px[4 * i + ch], cover);
            } else {
                for (std::size_t ch = 0; ch < 3; ++ch) out[3 * i + ch] = blend(out[3 * i + ch], ink3[ch], cover);
            }
        }
    };
    const auto rows = [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            for (const Placed& m : masks) row_of(m, top + static_cast<std::int64_t>(r));
        }
    };
    // Rows of a few thousand pixels each are worth handing to the pool (which allocates what it
    // needs before any row runs).
    compute::pool_cpu::parallel_for(static_cast<std::size_t>(bottom - top),
                                    std::max<std::size_t>(1, 16384 / std::max<std::uint32_t>(widest, 1)), rows);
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
    p.indices = image::shared_indices(std::move(plane).into_raw());
    p.width = w;
    p.height = h;
    p.index_image = std::make_shared<image::DynamicCell>();
    return image::Image(std::move(p));
}

// The pixels a composition writes, in the layout it composes: the concrete image's own buffer
// where it is stored so (copied once first where another image still shares it), else a
// converted copy. The composed image is made over `owner`.
struct Canvas {
    image::SharedDynamic owner;
    DynamicImage* pixels = nullptr;
    [[nodiscard]] std::uint8_t* bytes() const { return pixels->as_bytes_mut()->data(); }
};

Result<Canvas> canvas_of(image::Image& concrete, DynamicVariant want) {
    if (const auto* l = concrete.loaded(); l != nullptr && l->pixels->variant() == want) {
        DynamicImage* px = concrete.loaded_pixels_mut();
        return Canvas{concrete.loaded()->pixels, px};
    }
    const image::SharedDynamic stored = ZV_TRY(concrete.materialized_shared());
    std::shared_ptr<DynamicImage> out;
    switch (want) {
        case DynamicVariant::ImageLuma8: out = std::make_shared<DynamicImage>(stored->to_luma8()); break;
        case DynamicVariant::ImageLumaA8: out = std::make_shared<DynamicImage>(stored->to_luma_alpha8()); break;
        case DynamicVariant::ImageRgb8: out = std::make_shared<DynamicImage>(stored->to_rgb8()); break;
        case DynamicVariant::ImageRgba8: out = std::make_shared<DynamicImage>(stored->to_rgba8()); break;
        default: out = std::make_shared<DynamicImage>(*stored); break;  // the 16-bit modes, stored as composed
    }
    DynamicImage* px = out.get();
    return Canvas{std::move(out), px};
}

// The storage layout concrete image `concrete` holds its pixels in (a palette image's index
// plane is built for the answer).
Result<DynamicVariant> stored_variant(const image::Image& concrete) {
    if (const auto* l = concrete.loaded()) return l->pixels->variant();
    const image::SharedDynamic px = ZV_TRY(concrete.materialized_shared());
    return px->variant();
}

// Which of the two families of rules a mode follows where they differ: text writes whole
// inks on "1", "F", "I" and "P" (its mask there is bilevel), a stamped mask blends.
enum class Rules : std::uint8_t { Bitmap, Text };

// The composition of every target mode but "RGB" and "RGBA" into concrete image `concrete`,
// in the mode's storage, the masks in order; "image has wrong mode" where a mode's storage cannot
// be composed. The canvas and the image made over it come before the first write.
Status compose_by_mode(image::Image& concrete, const std::string& eff, std::span<const Placed> masks, Ink ink,
                       Rules rules) {
    const auto each = [&](const DynamicImage& px, auto&& put) { for_each_covered(masks, px.width(), px.height(), put); };
    const auto explicit_unless = [&](std::string_view plain) -> std::optional<std::string> {
        if (eff == plain) return std::nullopt;
        return eff;
    };
    const auto c0 = ink_byte(ink, 0), c3 = ink_byte(ink, 3);
    const bool text = rules == Rules::Text;
    // The canvas written by `write()` and the image made over it (made first, under `label`) put
    // in place.
    const auto compose_over = [&](const Canvas& c, std::optional<std::string> label, auto&& write) {
        image::Image composed = image::Image::from_shared_dynamic(c.owner, std::move(label));
        write();
        concrete = std::move(composed);
        return Status{};
    };

    if (eff == "P") {
        // Indices do not blend: a stamped mask sets the ink's index where it covers at least
        // half, text wherever it covers.
        const std::uint32_t least = text ? 1 : 128;
        const auto set_indices = [&](std::uint8_t* px, std::uint32_t w, std::uint32_t h) {
            for_each_covered(masks, w, h, [&](std::size_t i, std::uint32_t m) {
                if (m >= least) px[i] = c0;
            });
        };
        if (const auto* p = concrete.paletted()) {
            const std::span<std::uint8_t> indices = concrete.paletted_indices_mut();
            if (indices.empty() && p->width != 0 && p->height != 0) {
                return std::unexpected(error::internal_error("palette index plane does not match its size"));
            }
            set_indices(indices.data(), p->width, p->height);
            return {};
        }
        // Written aside, into a plane only this composition holds, and then put in place.
        const image::SharedDynamic target = ZV_TRY(concrete.materialized_shared());
        raster::buffer::Luma8Buffer out = target->to_luma8();
        set_indices(out.inner_pixels_mut().data(), out.width(), out.height());
        // Still a palette image, an empty palette too: a plain "P" label would leave later
        // records the index plane to read as colours.
        concrete = rebuilt_palette_image(concrete, std::move(out));
        return {};
    }
    const DynamicVariant stored = ZV_TRY(stored_variant(concrete));
    if (eff == "CMYK" || eff == "RGBX" || eff == "RGBa") {
        const Canvas c = ZV_TRY(canvas_of(concrete, DynamicVariant::ImageRgba8));
        std::uint8_t* px = c.bytes();
        return compose_over(c, eff, [&] {
            each(*c.pixels, [&](std::size_t i, std::uint32_t m) { blend_bytes<4>(px + 4 * i, ink, m); });
        });
    }
    if (eff == "HSV" || eff == "YCbCr" || eff == "LAB") {
        // The stored bytes blend as they are; the alpha a four-byte layout would carry is dropped.
        const Canvas c = ZV_TRY(canvas_of(concrete, DynamicVariant::ImageRgb8));
        std::uint8_t* px = c.bytes();
        return compose_over(c, eff, [&] {
            each(*c.pixels, [&](std::size_t i, std::uint32_t m) { blend_bytes<3>(px + 3 * i, ink, m); });
        });
    }
    if (eff == "1" || eff == "L") {
        const Canvas c = ZV_TRY(canvas_of(concrete, DynamicVariant::ImageLuma8));
        std::uint8_t* px = c.bytes();
        return compose_over(c, explicit_unless("L"), [&] {
            if (text && eff == "1") {
                const std::uint8_t on = c0 != 0 ? 255 : 0;
                each(*c.pixels, [&](std::size_t i, std::uint32_t) { px[i] = on; });
            } else {
                each(*c.pixels, [&](std::size_t i, std::uint32_t m) { blend_bytes<1>(px + i, ink, m); });
            }
        });
    }
    if (eff == "LA" || eff == "La" || eff == "PA") {
        const Canvas c = ZV_TRY(canvas_of(concrete, DynamicVariant::ImageLumaA8));
        std::uint8_t* px = c.bytes();
        const bool index = eff == "PA";
        const auto write = [&] {
            each(*c.pixels, [&](std::size_t i, std::uint32_t m) {
                std::uint8_t* p = px + 2 * i;
                if (index) {
                    if (m >= 128) p[0] = c0;
                } else {
                    p[0] = m == 255 || p[1] == 0 ? c0 : blend(p[0], c0, m);
                }
                p[1] = m == 255 ? c3 : blend(p[1], c3, m);
            });
        };
        if (auto* l = std::get_if<image::LoadedData>(&concrete.data_mut()); l && index) {
            // A "PA" image keeps its palette: the canvas becomes its pixels (a pointer and a short
            // name put in place, which cannot fail).
            write();
            l->pixels = c.owner;
            l->explicit_mode = "PA";
            return {};
        }
        return compose_over(c, explicit_unless("LA"), write);
    }
    if ((eff == "I" || eff == "F") && stored == DynamicVariant::ImageRgba8) {
        const Canvas c = ZV_TRY(canvas_of(concrete, DynamicVariant::ImageRgba8));
        std::uint8_t* px = c.bytes();
        const bool is_float = eff == "F";
        return compose_over(c, eff, [&] {
            each(*c.pixels, [&](std::size_t i, std::uint32_t m) {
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
        });
    }
    if (is_i16_mode(eff) && stored == DynamicVariant::ImageLuma16) {
        const Canvas c = ZV_TRY(canvas_of(concrete, DynamicVariant::ImageLuma16));
        std::uint16_t* px = c.pixels->as_mut<raster::buffer::Luma16Buffer>()->inner_pixels_mut().data();
        const std::uint32_t v = ink & 0xFFFF;
        return compose_over(c, eff, [&] {
            each(*c.pixels, [&](std::size_t i, std::uint32_t m) {
                px[i] = static_cast<std::uint16_t>(m == 255 ? v : ((255 - m) * px[i] + m * v + 127) / 255);
            });
        });
    }
    return std::unexpected(error::value_error("image has wrong mode"));
}

// The mask's samples in its mode's layout, and whether it is stored in `want` (the layout the
// RGB and CMYK targets compose from; one that is not takes the general road).
struct MaskSamples {
    std::vector<std::uint8_t> samples;
    bool stored_as_wanted = false;
};

Result<MaskSamples> mask_samples(const image::Image& mask, MaskKind kind) {
    const image::SharedDynamic m = ZV_TRY(mask.materialized_shared());
    const DynamicVariant want = mask_channels(kind) == 1 ? DynamicVariant::ImageLuma8 : DynamicVariant::ImageRgba8;
    MaskSamples out;
    out.samples = ZV_TRY(mask.getdata(std::nullopt));
    out.stored_as_wanted = m->variant() == want;
    return out;
}

}  // namespace

Result<image::Image> Draw::image_for_writing() {
    const std::string eff = effective_mode();
    return image_.evaluated_aside(eff == "P" || eff == "PA");
}

Result<Draw> Draw::evaluated_aside() {
    if (image_.concrete() != nullptr) return *this;
    image::Image concrete = ZV_TRY(image_for_writing());
    return Draw(image_mode_, mode_, std::move(concrete));
}

template <class F>
Status Draw::compose_concrete(F&& compose) {
    if (image::Image* concrete = image_.concrete()) return compose(*concrete);
    image::Image concrete = ZV_TRY(image_for_writing());
    ZV_TRY_VOID(compose(concrete));
    image_.replace(std::move(concrete));
    return {};
}

Status Draw::check_bitmap_mask(const image::Image& mask) const {
    const std::string mask_mode = ZV_TRY(mask.mode());
    if (!mask_kind(mask_mode)) return std::unexpected(error::value_error("bad transparency mask"));
    return {};
}

Status Draw::bitmap(std::int32_t x, std::int32_t y, const image::Image& mask, OptionalInk ink_given) {
    ZV_TRY_VOID(check_bitmap_mask(mask));
    const auto kind = mask_kind(ZV_TRY(mask.mode()));
    const auto [mw, mh] = ZV_TRY(mask.size());
    const Ink ink = ink_given.value_or(0xFFFFFFFFu);
    const std::string eff = effective_mode();

    const bool rgb_fast = (eff == "RGB" && image_mode_ == "RGB") || (eff == "RGBA" && alpha_blend_rgb());
    const bool cmyk_fast = eff == "CMYK" && image_mode_ == "CMYK" && *kind == MaskKind::L;
    // The RGB and CMYK targets have always been evaluated before their mask, the others after it.
    std::optional<MaskSamples> read;
    if (!rgb_fast && !cmyk_fast) read = ZV_TRY(mask_samples(mask, *kind));
    return compose_concrete([&](image::Image& concrete) -> Status {
        if (!read) read = ZV_TRY(mask_samples(mask, *kind));
        const std::vector<std::uint8_t>& samples = read->samples;
        if (samples.size() < std::size_t{mw} * mh * mask_channels(*kind)) {
            return std::unexpected(error::internal_error("bitmap mask data shorter than its size"));
        }
        const Placed placed{x, y, mw, mh, samples.data(), *kind};
        if (rgb_fast && read->stored_as_wanted && ZV_TRY(stored_variant(concrete)) == DynamicVariant::ImageRgb8) {
            const Canvas c = ZV_TRY(canvas_of(concrete, DynamicVariant::ImageRgb8));
            image::Image composed = image::Image::from_shared_dynamic(c.owner);
            compose_rgb(*c.pixels->as_mut<raster::buffer::Rgb8Buffer>(), std::span(&placed, 1), ink);
            concrete = std::move(composed);
            return {};
        }
        if (eff == "RGB" || eff == "RGBA") {
            const Canvas c = ZV_TRY(canvas_of(concrete, DynamicVariant::ImageRgba8));
            image::Image composed = image::Image::from_shared_dynamic(c.owner, rgba_label());
            std::uint8_t* px = c.bytes();
            const auto c3 = ink_byte(ink, 3);
            for_each_covered(x, y, mw, mh, c.pixels->width(), c.pixels->height(), samples.data(), *kind,
                             [&](std::size_t i, std::uint32_t m) {
                                 std::uint8_t* p = px + 4 * i;
                                 if (m == 255) return blend_bytes<4>(p, ink, 255);
                                 for (int k = 0; k < 3; ++k) {
                                     p[k] = p[3] != 0 ? blend(p[k], ink_byte(ink, k), m) : ink_byte(ink, k);
                                 }
                                 p[3] = blend(p[3], c3, m);
                             });
            concrete = std::move(composed);
            return {};
        }
        return compose_by_mode(concrete, eff, std::span(&placed, 1), ink, Rules::Bitmap);
    });
}

Status Draw::validate_text_options(bool embedded_color) const {
    if (!embedded_color) return {};
    const std::string eff = effective_mode();
    if (eff == "RGB" || eff == "RGBA") return {};
    return std::unexpected(error::value_error("Embedded color supported only in RGB and RGBA modes"));
}

Status Draw::compose_text(std::int32_t x, std::int32_t y, std::span<const std::uint8_t> mask, std::uint32_t mw,
                          std::uint32_t mh, bool colour, Ink ink) {
    const TextMaskView text{x, y, mw, mh, mask, colour};
    return compose_texts(std::span(&text, 1), ink);
}

Status Draw::compose_texts(std::span<const TextMaskView> texts, Ink ink) {
    std::vector<Placed> placed;
    placed.reserve(texts.size());
    for (const TextMaskView& t : texts) {
        if (t.mask.size() < std::size_t{t.width} * t.height * (t.colour ? 4 : 1)) {
            return std::unexpected(error::internal_error("text mask shorter than its size"));
        }
        placed.push_back({t.x, t.y, t.width, t.height, t.mask.data(), t.colour ? MaskKind::Rgba : MaskKind::L});
    }
    const std::string eff = effective_mode();
    const bool blend_rgb = alpha_blend_rgb();
    if (eff == "CMYK" && (ink & 0xFF000000u) == 0xFF000000u && ink_byte(ink, 0) == ink_byte(ink, 1) &&
        ink_byte(ink, 1) == ink_byte(ink, 2)) {
        // An opaque grey ink means that much black ink on paper, not a grey in every channel.
        ink = ink_byte(ink, 0);
    }
    return compose_concrete([&](image::Image& concrete) -> Status {
        if (eff != "RGB" && eff != "RGBA") return compose_by_mode(concrete, eff, placed, ink, Rules::Text);
        const DynamicVariant stored = ZV_TRY(stored_variant(concrete));
        if (((eff == "RGB" && !blend_rgb) || (eff == "RGBA" && blend_rgb)) && stored == DynamicVariant::ImageRgb8) {
            const Canvas c = ZV_TRY(canvas_of(concrete, DynamicVariant::ImageRgb8));
            image::Image composed = image::Image::from_shared_dynamic(c.owner);
            compose_rgb(*c.pixels->as_mut<raster::buffer::Rgb8Buffer>(), placed, ink, true);
            concrete = std::move(composed);
            return {};
        }
        const Canvas c = ZV_TRY(canvas_of(concrete, DynamicVariant::ImageRgba8));
        image::Image composed = image::Image::from_shared_dynamic(c.owner, rgba_label());
        std::uint8_t* px = c.bytes();
        // A plain RGBA target takes the ink's colour and blends only its alpha.
        const bool own_alpha = eff == "RGBA" && !blend_rgb;
        const std::uint8_t ink4[4] = {ink_byte(ink, 0), ink_byte(ink, 1), ink_byte(ink, 2), ink_byte(ink, 3)};
        for (const Placed& m : placed) {
            const bool colour = m.kind == MaskKind::Rgba;
            const bool ink_colour = own_alpha && !colour;
            for_each_covered(m.x, m.y, m.w, m.h, c.pixels->width(), c.pixels->height(), m.samples, m.kind,
                             [&](std::size_t i, std::uint32_t f, std::size_t at) {
                                 std::uint8_t* p = px + 4 * i;
                                 const std::uint8_t* cm = colour ? m.samples + 4 * at : ink4;
                                 p[3] = own_alpha ? blend(p[3], ink4[3], f) : 255;
                                 for (int k = 0; k < 3; ++k) p[k] = ink_colour ? ink4[k] : blend(p[k], cm[k], f);
                             });
        }
        concrete = std::move(composed);
        return {};
    });
}

}  // namespace zarvel::draw
