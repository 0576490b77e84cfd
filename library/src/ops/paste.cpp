// Image.paste and alpha compositing on the library side.

#include "ops/paste.hpp"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>

#include "ops/convert.hpp"
#include "ops/crop.hpp"
#include "pending_op.hpp"

namespace zarvel::ops::paste {

namespace {

bool one_of(std::string_view m, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), m) != set.end();
}
bool i16_family(std::string_view m) noexcept { return one_of(m, {"I;16", "I;16L", "I;16B", "I;16N"}); }

// Saturates instead of wrapping: 300 becomes 255 and -5 becomes 0. The tuple colours below rely on
// this, so an out-of-range component cannot spill into its neighbour once packed.
std::uint32_t clamp8(std::int64_t v) noexcept { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 255)); }
// Puts the first argument in the lowest byte, so pack(1, 2, 3, 255) gives 0xFF030201. Nothing is
// masked here; callers must pass values of at most 255.
std::uint32_t pack(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) noexcept {
    return a | (b << 8) | (c << 16) | (d << 24);
}
error::VekError not_color() { return error::type_error("im must be Image or color"); }

Result<std::string> mode_of(const image::Image& im) {
    const Result<std::string> r = im.mode();
    if (!r) return std::unexpected(r.error());
    return std::string(*r);
}

}  // namespace

// Tests both limits before the cast, so a value outside 32 bits is refused with its own message
// for the side it exceeds and never wraps to another position.
Result<std::int32_t> coordinate(std::int64_t v) {
    if (v > std::numeric_limits<std::int32_t>::max()) return std::unexpected(coordinate_overflow());
    if (v < std::numeric_limits<std::int32_t>::min()) {
        return std::unexpected(error::VekError{error::VekErrorKind::OverflowError, "signed integer is less than minimum"});
    }
    return static_cast<std::int32_t>(v);
}

error::VekError coordinate_overflow() {
    return error::VekError{error::VekErrorKind::OverflowError, "signed integer is greater than maximum"};
}

Result<std::uint8_t> byte_color(std::uint64_t v) {
    if (v > 255) return std::unexpected(not_color());
    return static_cast<std::uint8_t>(v);
}

// Chooses the alternative that solid_color later dispatches on. The I;16 modes keep only the low
// byte whatever the value, so 0x1234 becomes 0x34; solid_color has no wide-integer case for them.
// Elsewhere 0 to 255 becomes a byte, and a negative or larger value stays 64 bits wide.
PasteSource paste_scalar_source(std::int64_t v, std::string_view mode) {
    if (i16_family(mode) || (v >= 0 && v <= 255)) return PasteSource{static_cast<std::uint8_t>(v & 0xFF)};
    return PasteSource{v};
}

// The text depends only on the destination mode, not on the colour that failed. The last return
// serves the modes not named above it, which in solid_color are the three- and four-channel ones.
error::VekError invalid_component_error(std::string_view m) {
    if (one_of(m, {"1", "L", "P", "I"}) || i16_family(m)) return error::type_error("color must be int or single-element tuple");
    if (m == "LA" || m == "PA") return error::type_error("color must be int, or tuple of one or two elements");
    if (m == "F") return error::type_error("must be real number, not tuple");
    return error::type_error("color must be int, or tuple of one, three or four elements");
}

// Turns the stored colour into the value one destination pixel takes: packed bytes, a 32-bit
// integer, a float or a 16-bit level. The mode is checked before the visit, so the last return of
// a branch may assume that only the modes not yet tested remain.
Result<PasteSource::SolidColor> PasteSource::solid_color(std::string_view m) const {
    using R = Result<SolidColor>;
    const bool grey = one_of(m, {"1", "L", "P"});
    const bool la = m == "LA" || m == "PA";
    const bool rgb = one_of(m, {"RGB", "YCbCr", "HSV"});
    const bool rgba = one_of(m, {"RGBA", "RGBa", "RGBX", "CMYK"});
    if (!grey && !la && !rgb && !rgba && m != "I" && m != "F" && !i16_family(m)) {
        return std::unexpected(error::value_error("unsupported paste destination mode " + std::string(m)));
    }
    const auto arity = [&]() -> R { return std::unexpected(invalid_component_error(m)); };
    return std::visit(
        [&](const auto& v) -> R {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, image::Image>) {
                return std::unexpected(not_color());
            } else if constexpr (std::is_same_v<T, std::uint8_t>) {
                if (grey) return SolidColor{Packed{pack(v, v, v, 255)}};
                // The fourth byte is the alpha, so a plain byte gives a fully transparent fill.
                // This agrees with the wide-integer case, where alpha comes from bits 24 to 31,
                // which are zero for 0 to 255.
                if (la) return SolidColor{Packed{pack(v, v, v, 0)}};
                if (rgb || rgba) return SolidColor{Packed{v}};
                if (m == "I") return SolidColor{std::int32_t{v}};
                if (m == "F") return SolidColor{static_cast<float>(v)};
                // Only the I;16 family is left here. Multiplying by 257 repeats the byte in both
                // halves, which maps 0 to 255 onto the full 16-bit range: 0x34 gives 0x3434 and
                // 255 gives 65535.
                return SolidColor{static_cast<std::uint16_t>(v * 257u)};
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // Keeps the low 32 bits in two's complement, so -1 becomes 0xFFFFFFFF and fills a
                // four-channel mode with 255 in each byte. The grey modes use the signed value
                // instead and clamp it, so there -1 is 0.
                const auto mm = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
                if (grey) {
                    const std::uint32_t c = clamp8(v);
                    return SolidColor{Packed{pack(c, c, c, 255)}};
                }
                // The grey level is the low byte and the alpha the top one; the two middle bytes
                // are dropped. 0x80000040 packs to 0x80404040, level 64 with alpha 128.
                if (la) return SolidColor{Packed{pack(mm & 255, mm & 255, mm & 255, mm >> 24)}};
                if (rgb) return SolidColor{Packed{(mm & 0xFFFFFF) | 0xFF000000u}};
                if (rgba) return SolidColor{Packed{mm}};
                if (m == "I") {
                    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
                        return std::unexpected(not_color());
                    }
                    return SolidColor{static_cast<std::int32_t>(v)};
                }
                if (m == "F") return SolidColor{static_cast<float>(v)};
                return arity();
            } else if constexpr (std::is_same_v<T, double>) {
                if (m == "F") return SolidColor{static_cast<float>(v)};
                return arity();
            } else {
                // The remaining alternatives are fixed-size tuples, and their length is known at
                // compile time. Components are widened to 64 bits before clamp8 sees them, and n
                // must not exceed the four slots of c.
                constexpr std::size_t n = std::tuple_size_v<T>;
                std::array<std::int64_t, 4> c{};
                for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::int64_t>(v[i]);
                if constexpr (n == 2) {
                    if (la) return SolidColor{Packed{pack(clamp8(c[0]), clamp8(c[0]), clamp8(c[0]), clamp8(c[1]))}};
                    return arity();
                } else if constexpr (n == 3) {
                    // Three components are also accepted by the four-channel modes, with the
                    // fourth byte set to 255. For RGBA that means opaque; for CMYK it is the last
                    // ink channel.
                    if (rgb || rgba) return SolidColor{Packed{pack(clamp8(c[0]), clamp8(c[1]), clamp8(c[2]), 255)}};
                    return arity();
                } else {
                    // A three-channel destination accepts four components but ignores the last
                    // one: (10, 20, 30, 40) is stored with 255 in the fourth byte.
                    if (rgb) return SolidColor{Packed{pack(clamp8(c[0]), clamp8(c[1]), clamp8(c[2]), 255)}};
                    if (rgba) return SolidColor{Packed{pack(clamp8(c[0]), clamp8(c[1]), clamp8(c[2]), clamp8(c[3]))}};
                    return arity();
                }
            }
        },
        value);
}

namespace {

// A region-sized image of the solid colour in the destination's mode.
Result<image::Image> solid_image(const PasteSource::SolidColor& colour, std::string_view m, std::uint32_t w,
                                 std::uint32_t h) {
    if (const auto* p = std::get_if<PasteSource::Packed>(&colour)) {
        // A palette index needs one byte. solid_color repeats the value in the three low bytes for
        // grey modes, so the lowest is the index.
        if (m == "P") return image::Image::new_palette_index(w, h, static_cast<std::uint8_t>(p->bytes & 0xFF));
        // PA is created under the name LA from the same packed bytes, since solid_color packs both
        // modes alike. The resulting image therefore does not carry the destination's mode name.
        return image::Image::new_(w, h, m == "PA" ? "LA" : m, p->bytes);
    }
    if (const auto* i = std::get_if<std::int32_t>(&colour)) {
        return image::Image::new_(w, h, "I", static_cast<std::uint32_t>(*i));
    }
    if (const auto* f = std::get_if<float>(&colour)) {
        // Passes the float's bit pattern, not its rounded value: 1.0f travels as 0x3F800000.
        return image::Image::new_(w, h, "F", std::bit_cast<std::uint32_t>(*f));
    }
    auto buf = raster::buffer::Luma16Buffer::from_pixel(w, h, {{std::get<std::uint16_t>(colour)}});
    if (!buf) return std::unexpected(buf.error());
    return image::Image::from_dynamic(raster::dynamic::DynamicImage(std::move(*buf)), std::string(m));
}

}  // namespace

// Checks the region, the mask and the source, then replaces destination with an image that has a
// Paste record pushed onto it. The assignment is the last step, so a failure on the way leaves
// destination as it was.
Status paste_impl(image::Image& destination, const PasteSource& source, const Box& box,
                  const std::optional<image::Image>& mask) {
    const std::string dmode = ZV_TRY(mode_of(destination));
    const image::Image* src_image = std::get_if<image::Image>(&source.value);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> src_size, mask_size;
    if (src_image) src_size = ZV_TRY(src_image->size());
    if (mask) mask_size = ZV_TRY(mask->size());
    std::int32_t x = 0, y = 0;
    std::int64_t w = 0, h = 0;
    if (const auto* b4 = std::get_if<std::array<std::int32_t, 4>>(&box)) {
        x = (*b4)[0];
        y = (*b4)[1];
        std::int32_t dw = 0, dh = 0;
        const bool overflow = __builtin_sub_overflow((*b4)[2], (*b4)[0], &dw) | __builtin_sub_overflow((*b4)[3], (*b4)[1], &dh);
        // A side that overflows, is zero or is negative makes the region empty. An image source
        // cannot match such a region and fails, while a colour has nothing to fill and succeeds
        // without changing the destination or looking at the mask's mode.
        if (overflow || dw < 1 || dh < 1) {
            if (src_image) return std::unexpected(error::value_error("images do not match"));
            return {};
        }
        w = dw;
        h = dh;
    } else {
        const auto& b2 = std::get<std::array<std::int32_t, 2>>(box);
        x = b2[0];
        y = b2[1];
        // A two-item box gives only the corner, so the extent comes from the source image, or from
        // the mask when the source is a colour. A colour without a mask has no extent to offer.
        const auto size = src_size ? src_size : mask_size;
        if (!size) return std::unexpected(error::value_error("cannot determine region size; use 4-item box"));
        w = size->first;
        h = size->second;
    }
    const auto region = std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    // Sizes must be equal; nothing is cropped or scaled to fit. The box (10, 10, 30, 40) needs a
    // source and a mask of exactly 20 x 30.
    if ((src_size && *src_size != region) || (mask_size && *mask_size != region)) {
        return std::unexpected(error::value_error("images do not match"));
    }
    bool mask_alpha = false;
    if (mask) {
        const std::string mm = ZV_TRY(mode_of(*mask));
        // Masks in a mode with an alpha band set the flag stored in the record; 1 and L masks
        // leave it false. Other modes are refused.
        if (mm == "LA" || mm == "RGBA" || mm == "RGBa") {
            mask_alpha = true;
        } else if (mm != "1" && mm != "L") {
            return std::unexpected(error::value_error("bad transparency mask"));
        }
    }
    image::Image pixels;
    if (src_image) {
        const std::string smode = ZV_TRY(mode_of(*src_image));
        // These pairs are recorded unconverted, so whatever evaluates a Paste record must accept
        // pixels in a mode other than the destination's. RGB into RGBA qualifies only without a
        // mask; with one it goes through convert.
        if (smode == dmode || (dmode == "RGB" && one_of(smode, {"RGBA", "RGBa", "LA"})) ||
            (dmode == "RGBA" && smode == "RGB" && !mask)) {
            pixels = *src_image;
        } else if (dmode == "PA" && smode == "P") {
            pixels = *src_image;
            ZV_TRY_VOID(pixels.putalpha(255));
        } else {
            pixels = ZV_TRY(ops::convert::convert(*src_image, dmode));
        }
    } else {
        const auto colour = ZV_TRY(source.solid_color(dmode));
        pixels = ZV_TRY(solid_image(colour, dmode, region.first, region.second));
    }
    // Only a two-item box can fail here, because its extent comes from unsigned image sizes. The
    // sides of a four-item box were already computed as 32-bit signed values.
    if (w > std::numeric_limits<std::int32_t>::max() || h > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(error::value_error("images do not match"));
    }
    // The record shares ownership of immutable images, so it stays valid after the caller's source
    // and mask are gone. A null mask means that none was given.
    destination = destination.push_op(pipeline::PipelineOp::Paste{
        .mask_alpha = mask_alpha,
        .left = x,
        .upper = y,
        .width = region.first,
        .height = region.second,
        .mask = mask ? std::make_shared<const image::Image>(*mask) : nullptr,
        .image = std::make_shared<const image::Image>(std::move(pixels)),
    });
    return {};
}

// Works on whole images with no offset, so modes and sizes must be equal. The destination's mode
// is tested first and decides the error when several things are wrong. Callers that need a
// position crop first, as alpha_composited does.
Status alpha_composite(image::Image& destination, const image::Image& source) {
    const std::string dmode = ZV_TRY(mode_of(destination));
    if (dmode != "LA" && dmode != "RGBA") return std::unexpected(error::value_error("image has wrong mode"));
    const std::string smode = ZV_TRY(mode_of(source));
    if (smode != dmode || ZV_TRY(source.size()) != ZV_TRY(destination.size())) {
        return std::unexpected(error::value_error("images do not match"));
    }
    destination = destination.push_op(
        pipeline::PipelineOp::AlphaComposite{.image = std::make_shared<const image::Image>(source)});
    return {};
}

Status alpha_composite_public(image::Image& destination, const image::Image& source, std::array<std::int64_t, 2> dest,
                              std::span<const std::int64_t> source_box) {
    destination = ZV_TRY(alpha_composited(destination, source, dest, source_box));
    return {};
}

// Places part of source over destination at dest and returns the result, leaving the destination
// argument unmodified. The covered area is cropped out, composited at equal size and pasted back.
Result<image::Image> alpha_composited(const image::Image& destination, const image::Image& source,
                                      std::array<std::int64_t, 2> dest, std::span<const std::int64_t> source_box) {
    const auto [sw, sh] = ZV_TRY(source.size());
    // The defaults are the full source, and a two-item box replaces only left and upper. For a 100
    // x 80 source, (10, 20) gives (10, 20, 100, 80), an overlay of 90 x 60; a left of 120 fails
    // below, as right is then smaller.
    std::array<std::int64_t, 4> b{0, 0, sw, sh};
    if (source_box.size() == 4) {
        std::copy(source_box.begin(), source_box.end(), b.begin());
    } else if (source_box.size() == 2) {
        b[0] = source_box[0];
        b[1] = source_box[1];
    } else {
        return std::unexpected(error::value_error("Source must be a sequence of length 2 or 4"));
    }
    if (b[2] < b[0]) return std::unexpected(error::value_error("Coordinate 'right' is less than 'left'"));
    if (b[3] < b[1]) return std::unexpected(error::value_error("Coordinate 'lower' is less than 'upper'"));
    ZV_TRY_VOID(ops::crop::check_crop_extent(b[2] - b[0], b[3] - b[1]));
    std::array<std::int32_t, 4> box{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (b[i] > std::numeric_limits<std::int32_t>::max() || b[i] < std::numeric_limits<std::int32_t>::min()) {
            return std::unexpected(coordinate_overflow());
        }
        box[i] = static_cast<std::int32_t>(b[i]);
    }
    std::array<std::int32_t, 2> d{};
    for (std::size_t i = 0; i < 2; ++i) {
        if (dest[i] > std::numeric_limits<std::int32_t>::max() || dest[i] < std::numeric_limits<std::int32_t>::min()) {
            return std::unexpected(coordinate_overflow());
        }
        d[i] = static_cast<std::int32_t>(dest[i]);
    }
    const bool whole = box == std::array<std::int32_t, 4>{0, 0, static_cast<std::int32_t>(sw), static_cast<std::int32_t>(sh)};
    const image::Image overlay = whole ? source : ZV_TRY(ops::crop::crop(source, box));
    const auto [w, h] = ZV_TRY(overlay.size());
    std::int32_t x1 = 0, y1 = 0;
    // The far corner must fit 32 bits as well as the near one: a dest of 2147483647 with an
    // overlay one pixel wide is refused.
    if (__builtin_add_overflow(d[0], static_cast<std::int32_t>(w), &x1) ||
        __builtin_add_overflow(d[1], static_cast<std::int32_t>(h), &y1)) {
        return std::unexpected(coordinate_overflow());
    }
    // Comes after the coordinate checks, so bad coordinates fail even for an empty overlay. The
    // modes are not compared on this path.
    if (w == 0 || h == 0) return destination;
    // The destination is read (and evaluated) before any copy of it exists: an evaluation that
    // alone reaches the pixels of the list before it writes into them where they lie.
    if (d[0] == 0 && d[1] == 0 && std::pair{w, h} == ZV_TRY(destination.size())) {
        image::Image out = destination;
        ZV_TRY_VOID(alpha_composite(out, overlay));
        return out;
    }
    // The box has the overlay's size, as alpha_composite requires: a 20 x 10 overlay at (5, 6)
    // crops (5, 6, 25, 16).
    image::Image background = ZV_TRY(ops::crop::crop(destination, std::array<std::int32_t, 4>{d[0], d[1], x1, y1}));
    ZV_TRY_VOID(alpha_composite(background, overlay));
    // Made now, as the paste's checks would make it, so that the record keeps the composited
    // pixels alone and not the whole destination they were cropped from.
    ZV_TRY_VOID(background.load());
    image::Image out = destination;
    const Box placed{std::array<std::int32_t, 4>{d[0], d[1], x1, y1}};
    // No mask is passed because the blending is already done; the composited pixels, alpha
    // included, replace the region outright.
    ZV_TRY_VOID(paste_impl(out, PasteSource{std::move(background)}, placed, std::nullopt));
    return out;
}

// image1 lies below and image2 above. The copy is needed because alpha_composite reassigns its
// first argument.
Result<image::Image> image_alpha_composite(const image::Image& image1, const image::Image& image2) {
    image::Image out = image1;
    ZV_TRY_VOID(alpha_composite(out, image2));
    return out;
}

}  // namespace zarvel::ops::paste
