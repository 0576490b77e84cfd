// Size and canvas image operations on the CPU: contain, cover, fit, pad and scale through
// the separable resampler, expand and crop border, and the row kernels they share with
// the flip executor. The records are in pending_op.hpp, the registry rows in
// compute/registry.cpp.
// The lowering is in ops/imageops.cpp, the Python functions in python/src/image_geometry.cpp.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "checked_dims.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "ops/vek_resize.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using pipeline::PipelineOp;
namespace rb = raster::buffer;
namespace vr = zarvel::ops::vek_resize;
using ModeName = std::optional<std::string_view>;
using Bytes = std::vector<std::uint8_t>;

// An absent mode matches no name, so every test built on this is false for an image without one.
bool mode_is(ModeName mode, std::string_view m) { return mode && *mode == m; }

// Takes the message from the caller because the wording differs: fit reports a zero source height
// as "float division by zero" and a zero target height as "division by zero".
error::VekError zero_division(std::string m) { return {error::VekErrorKind::ZeroDivisionError, std::move(m)}; }
error::VekError empty_size() { return error::value_error("height and width must be > 0"); }

// Nearest with ties to even: floor(x + 0.5) unless x sits exactly half-way.
double nearest_even(double x) {
    // Negative halves work too: -2.5 has floor -3, fmod gives -1, so the result is -2. By the same
    // steps 2.5 gives 2 and 3.5 gives 4.
    const double f = std::floor(x);
    // NaN and infinity also leave here, since their difference from the floor is NaN and so
    // unequal to 0.5; to_side then turns them into a valid integer.
    if (x - f != 0.5) return std::floor(x + 0.5);
    return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

// Truncating, saturating conversion to a side (negative and NaN give 0).
std::uint32_t to_side(double x) {
    // Written as a negated comparison so that NaN, for which every comparison is false, returns 0
    // here as well.
    if (!(x > 0.0)) return 0;
    // Converting a double that does not fit the integer type is undefined behaviour, so large
    // values and infinity have to be caught before the cast.
    if (x >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(x);
}

// Values up to and including 0.5 round to 0, so callers either refuse a zero side or raise it to
// 1.
std::uint32_t ne_side(double x) { return to_side(nearest_even(x)); }

// The tolerance is absolute, not relative to the size of the ratios. A NaN on either side counts
// as unequal.
bool ratios_equal(double a, double b) { return std::fabs(a - b) < 1e-10; }

// The contained (or covering) size of iw x ih in tw x th; the caller has refused zero heights.
Result<std::pair<std::uint32_t, std::uint32_t>> fitted_size(std::uint32_t iw, std::uint32_t ih, std::uint32_t tw,
                                                            std::uint32_t th, bool cover) {
    // Example: 400 x 300 in 200 x 200 has r = 1.333 and d = 1. Contain keeps the width and gets
    // 300 / 400 * 200 = 150, so 200 x 150; cover keeps the height and gets 1.333 * 200 = 266.7, so
    // 267 x 200.
    const double r = static_cast<double>(iw) / static_cast<double>(ih);
    const double d = static_cast<double>(tw) / static_cast<double>(th);
    // With equal ratios the target is returned as it is, so rounding cannot leave one side a pixel
    // off.
    if (ratios_equal(r, d)) return std::pair{tw, th};
    if (cover ? r < d : r > d) {
        // Only cover can get here with a zero width: r is then 0, which is never greater than d,
        // so contain takes the other branch.
        if (iw == 0) return std::unexpected(zero_division("division by zero"));
        return std::pair{tw, ne_side(static_cast<double>(ih) / static_cast<double>(iw) * tw)};
    }
    // The computed side may round to 0: 1 x 1000 contained in 100 x 100 gives a width of 0.1,
    // hence 0. Callers test for that.
    return std::pair{ne_side(r * th), th};
}

// Channel count of the 8-bit layouts these executors write directly, or none.
std::optional<std::size_t> native_channels(const DynamicImage& image, ModeName mode) {
    // The mode has to agree with the storage, not just the variant: a palette image in "P" held as
    // ImageLuma8 yields none, as does "I" or "F" held as ImageRgba8. Callers read none as "take a
    // slower or special path".
    switch (image.variant()) {
        case DynamicVariant::ImageLuma8:
            if (!mode || *mode == "L") return 1;
            break;
        case DynamicVariant::ImageLumaA8:
            if (!mode || *mode == "LA") return 2;
            break;
        case DynamicVariant::ImageRgb8:
            if (!mode || *mode == "RGB" || *mode == "HSV") return 3;
            break;
        case DynamicVariant::ImageRgba8:
            if (!mode || *mode == "RGBA" || *mode == "RGBX" || *mode == "CMYK") return 4;
            break;
        default: break;
    }
    return std::nullopt;
}

using Fill4 = std::array<std::uint8_t, 4>;

// The lowest byte of the word is channel 0 whatever the byte order of the machine: 0xFF102030
// becomes 0x30, 0x20, 0x10, 0xFF.
Fill4 fill_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Copies the bytes instead of shifting them, so that writing the word back to memory gives c[0] to
// c[3] in order on any machine. It is therefore not the inverse of fill_bytes on a big-endian one.
std::uint32_t fill_word(const Fill4& c) {
    std::uint32_t w = 0;
    std::memcpy(&w, c.data(), 4);
    return w;
}

// The fill pixel of a native layout: (c0), (c0, c3), (c0, c1, c2) or all four.
Bytes native_fill(const Fill4& c, std::size_t channels) {
    // In the two-channel layout the second byte is alpha, which sits at index 3 of the fill, not
    // at index 1.
    switch (channels) {
        case 1: return {c[0]};
        case 2: return {c[0], c[3]};
        case 3: return {c[0], c[1], c[2]};
        default: return {c[0], c[1], c[2], c[3]};
    }
}

// Calls row(y, bytes of row y) for every row of `out`, over the pool from
// POINT_OP_PARALLEL_PIXELS output pixels on. Each call writes only its own row.
template <class F>
void for_rows(std::span<std::uint8_t> out, std::size_t row_bytes, std::uint32_t width, std::uint32_t height, F row) {
    // With no bytes or no rows the callback is never run, so row functions need not handle an
    // empty row from here.
    if (row_bytes == 0 || height == 0) return;
    const auto run = [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            // `out` must hold at least height * row_bytes bytes, as subspan does not check its
            // range. Rows may run at the same time and in any order, so a callback must not read
            // another row of the output.
            row(static_cast<std::uint32_t>(y), out.subspan(y * row_bytes, row_bytes));
        }
    };
    // The product is widened to 64 bits first; as 32-bit values a large canvas could wrap round
    // and look small.
    if (std::uint64_t{width} * height < POINT_OP_PARALLEL_PIXELS) run(0, height);
    else parallel_for(height, 1, run);
}

// A zero-filled canvas of w x h x channels bytes (empty sides allowed), guarded and recorded.
Result<Bytes> zero_canvas(std::uint32_t w, std::uint32_t h, std::size_t channels) {
    const std::uint64_t pixels = std::uint64_t{w} * h;
    // The limit is tested before the allocation, so a huge request fails with an error value and
    // not by exhausting memory.
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    record_pipeline_allocation(pixels * channels);
    // Callers depend on the zeros: fills with an all-zero pixel are skipped altogether.
    return Bytes(pixels * channels, 0);
}

// Pastes an 8-bit plane of `channels` bytes per pixel onto a canvas at (x, y); what falls
// outside the canvas is dropped.
void paste_plane(std::span<std::uint8_t> canvas, std::uint32_t cw, std::uint32_t ch, std::span<const std::uint8_t> src,
                 std::uint32_t sw, std::uint32_t sh, std::uint32_t x, std::uint32_t y, std::size_t channels) {
    // Besides dropping a plane that lies wholly outside, this keeps the unsigned differences cw -
    // x and ch - y below from wrapping.
    if (x >= cw || y >= ch) return;
    // Clips on the right: a plane 5 wide at x = 7 on a canvas 10 wide copies 3 pixels per row.
    const std::size_t n = std::size_t{std::min(sw, cw - x)} * channels;
    if (n == 0) return;  // an empty plane has no bytes to copy from
    const std::uint32_t rows = std::min(sh, ch - y);
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::size_t from = std::size_t{r} * sw * channels;
        // A source shorter than its stated size ends the paste at the first row that would read
        // past it; the rows already copied stay.
        if (from + n > src.size()) return;
        std::memcpy(canvas.data() + (std::size_t{y + r} * cw + x) * channels, src.data() + from, n);
    }
}

// An 8-bit canvas of one or two channels filled with `pixel`, with `plane` pasted at (x, y):
// the palette results of pad and expand.
Result<DynamicImage> palette_canvas(std::uint32_t w, std::uint32_t h, const Bytes& pixel,
                                    std::span<const std::uint8_t> plane, std::uint32_t pw, std::uint32_t ph,
                                    std::uint32_t x, std::uint32_t y) {
    // The length of `pixel` decides the layout: one byte for an index, two for index and alpha. It
    // must not be empty, because it is also the step of the fill loop.
    const std::size_t channels = pixel.size();
    Bytes canvas = ZV_TRY(zero_canvas(w, h, channels));
    // The canvas starts zeroed, so an all-zero pixel needs no fill pass.
    if (std::ranges::any_of(pixel, [](std::uint8_t b) { return b != 0; })) {
        for (std::size_t i = 0; i < canvas.size(); i += channels) std::memcpy(canvas.data() + i, pixel.data(), channels);
    }
    // The paste has to follow the fill, which covers the whole canvas.
    paste_plane(canvas, w, h, plane, pw, ph, x, y, channels);
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(canvas), channels, true);
}

// 16-bit greyscale keeps its samples: a canvas of the sample c0 with `src` pasted at (x, y).
// (Through RGBA the samples would be cut to 8 bits and the result stored as RGBA.)
Result<DynamicImage> luma16_canvas(std::uint32_t w, std::uint32_t h, std::uint16_t fill, const DynamicImage& src,
                                   std::uint32_t x, std::uint32_t y) {
    const std::uint64_t pixels = std::uint64_t{w} * h;
    // The vector below is allocated here and not by zero_canvas, so the pixel limit has to be
    // repeated.
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    // The storage is checked and not assumed, since the samples are read through this pointer as
    // 16-bit values.
    const auto* plane = std::get_if<rb::Luma16Buffer>(&src.storage());
    if (plane == nullptr) return std::unexpected(error::internal_error("expected 16-bit greyscale"));
    record_pipeline_allocation(pixels * 2);
    // Callers pass a single fill byte and it is used unscaled: a fill of 200 becomes the sample
    // 200.
    std::vector<std::uint16_t> out(pixels, fill);
    const auto [sw, sh] = src.dimensions();
    if (x < w && y < h && sw != 0) {  // an empty source has no samples to copy from
        // As in paste_plane, the test above must come first or w - x could wrap.
        const std::size_t n = std::min(sw, w - x);
        const auto samples = plane->samples();
        for (std::uint32_t r = 0; r < std::min(sh, h - y); ++r) {
            // Offsets count samples because the pointers are 16-bit; only the length is in bytes,
            // hence n * 2.
            std::memcpy(out.data() + std::size_t{y + r} * w + x, samples.data() + std::size_t{r} * sw, n * 2);
        }
    }
    return DynamicImage(*rb::Luma16Buffer::from_raw(w, h, std::move(out)));
}

// ---------------------------------------------------------------------------
// Contain, cover, scale

// The separable resampler, except for the 32-bit samples of "I" and "F", which the
// byte resampler would blend byte by byte: those take the integer and float resize.
Result<DynamicImage> resample(const DynamicImage& image, std::uint32_t w, std::uint32_t h, std::uint8_t filter,
                              ModeName mode) {
    if (image.variant() == DynamicVariant::ImageRgba8 && (mode_is(mode, "I") || mode_is(mode, "F"))) {
        return geometry::execute_resize(image, w, h, filter, mode);
    }
    return vr::vek_resize(image, w, h, filter, mode);
}

// Contain and cover differ only in the flag handed to fitted_size. The result has the fitted size,
// not the target size: nothing is padded or cropped here.
Result<DynamicImage> contain_or_cover(const DynamicImage& image, std::uint8_t filter, std::uint32_t tw,
                                      std::uint32_t th, ModeName mode, bool cover) {
    const auto [iw, ih] = image.dimensions();
    // Both heights are divisors in fitted_size, so they are refused before it is called.
    if (th == 0 || ih == 0) return std::unexpected(zero_division("division by zero"));
    const auto [nw, nh] = ZV_TRY(fitted_size(iw, ih, tw, th, cover));
    // A zero side passes only when the fitted size equals the source size. A 0 x 5 image contained
    // in 10 x 5 stays 0 x 5 and goes on; 1 x 1000 in 100 x 100 rounds to width 0 and is refused.
    if (!((nw == iw && nh == ih) || (nw != 0 && nh != 0))) return std::unexpected(empty_size());
    return image::preserve_mode(image.variant(),
                                ZV_TRY(resample(image, nw, nh, vr::sampling_filter(filter, mode), mode)));
}

// ---------------------------------------------------------------------------
// Pad

struct PadPlan {
    // tw x th is the final canvas. cw x ch is the contained picture inside it and stays zero until
    // fitted_size has run.
    std::uint32_t tw, th, cw, ch;
    // Kept as the record gives them; imageops::pad_offset replaces NaN and clamps the range when
    // they are used.
    double cx, cy;
    // Starts as the filter of the record and is overwritten with the one sampling_filter picks for
    // the mode.
    std::uint8_t filter;
    Fill4 fill;
    // Palette modes need this apart from `fill`: without a colour they pad with zeros, while the
    // default fill may carry 255 in its last byte.
    bool colour_given;
};

std::pair<std::uint32_t, std::uint32_t> pad_offset(const PadPlan& p) {
    return imageops::pad_offset(p.tw, p.th, p.cw, p.ch, p.cx, p.cy);
}

// The resampled pixels on the native canvas, row by row.
Result<DynamicImage> pad_native_bytes(const DynamicImage& src, const PadPlan& p, std::size_t channels,
                                      std::uint32_t x, std::uint32_t y) {
    // The source is tightly packed, so this one value serves as both the row stride and the number
    // of bytes to copy per row.
    const std::size_t stride = std::size_t{p.cw} * channels;
    // Dividing tests the product stride * ch without computing it, as the product itself could
    // wrap.
    if (p.ch != 0 && stride > SIZE_MAX / p.ch) return std::unexpected(error::value_error("pad source length overflow"));
    if (x > SIZE_MAX / channels) return std::unexpected(error::value_error("pad destination offset overflow"));
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(p.tw, p.th, static_cast<std::uint8_t>(channels)));
    // pad_native_row writes nothing for an all-zero fill pixel, so this buffer has to start out
    // zeroed.
    Bytes out = dims.alloc_buffer();
    record_pipeline_allocation(out.size());
    const Bytes pixel = native_fill(p.fill, channels);
    const std::span<const std::uint8_t> source = src.as_bytes();
    const std::size_t row_bytes = std::size_t{p.tw} * channels;
    for_rows(out, row_bytes, p.tw, p.th, [&](std::uint32_t row_y, std::span<std::uint8_t> row) {
        // The vertical offset goes in as rows but the horizontal one as bytes, x * channels.
        imageops::pad_native_row(row, row_y, source, stride, y, std::size_t{x} * channels, p.ch, stride, pixel);
    });
    return image::preserve_mode(
        src.variant(), ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(p.tw, p.th, std::move(out), channels,
                                                                                 true)));
}

// Every other layout goes through RGBA.
Result<DynamicImage> pad_rgba(const DynamicImage& resampled, DynamicVariant target, const PadPlan& p,
                              std::uint32_t x, std::uint32_t y) {
    // The conversion gives four bytes per pixel whatever the source layout, so the fill word and
    // the row kernels below fit every remaining variant.
    const auto rgba = resampled.to_rgba8();
    Bytes out = ZV_TRY(zero_canvas(p.tw, p.th, 4));
    const std::uint32_t word = fill_word(p.fill);
    const std::span<const std::uint8_t> source = rgba.samples();
    for_rows(out, std::size_t{p.tw} * 4, p.tw, p.th, [&](std::uint32_t row_y, std::span<std::uint8_t> row) {
        // The fill covers the whole row, so the copy must come second or the picture would be
        // overwritten.
        imageops::pad_fill_rgba_rows(row, word);
        imageops::pad_copy_rgba_rows(row, row_y, source, std::size_t{rgba.width()} * 4, y, x, rgba.width(),
                                     rgba.height());
    });
    return image::preserve_mode(target, ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(
                                            p.tw, p.th, std::move(out), 4, true)));
}

// RGBX resampled straight into the canvas rows it occupies; none when the resampler declines.
Result<std::optional<DynamicImage>> pad_rgbx_window(const DynamicImage& image, const PadPlan& p) {
    // The whole canvas is built and filled before the resampler is tried. If it declines, this
    // work is dropped and execute_pad goes on with the ordinary path.
    Bytes canvas = ZV_TRY(zero_canvas(p.tw, p.th, 4));
    // Only the check matters here; the contained size is tested as well as the canvas size, and
    // the returned value is not needed.
    ZV_TRY(checked_dims::CheckedDims::new_(p.cw, p.ch, 4));
    const std::uint32_t word = fill_word(p.fill);
    for_rows(canvas, std::size_t{p.tw} * 4, p.tw, p.th,
             [&](std::uint32_t, std::span<std::uint8_t> row) { imageops::pad_fill_rgba_rows(row, word); });
    // The caller comes here only when cw equals tw, and pad_offset then returns x = 0, so y alone
    // places the picture.
    const auto [x, y] = pad_offset(p);
    (void)x;
    const std::size_t row_bytes = std::size_t{p.tw} * 4;
    if (y != 0 && row_bytes > SIZE_MAX / y) return std::unexpected(error::dimension_error("RGBX pad offset overflow"));
    // The window is ch full canvas rows from row y on. For a 200 x 200 canvas and a 200 x 150
    // picture centred at y = 25 it starts at 25 * 800 = 20000 and is 150 * 800 = 120000 bytes
    // long, within the 160000 of the canvas.
    const std::size_t start = std::size_t{y} * row_bytes;
    const std::size_t length = std::size_t{p.ch} * row_bytes;
    // The second comparison subtracts instead of adding, so start + length cannot wrap; the first
    // one keeps that subtraction from going below zero.
    if (start > canvas.size() || length > canvas.size() - start) {
        return std::unexpected(error::dimension_error("RGBX pad window overflow"));
    }
    // Writes directly over the filled rows, which saves a separate resized image and the copy out
    // of it.
    if (!vr::vek_resize_rgbx_into_window(image, p.cw, p.ch, p.filter, std::span(canvas).subspan(start, length))) {
        return std::optional<DynamicImage>{};
    }
    return std::optional<DynamicImage>{image::preserve_mode(
        image.variant(), ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(p.tw, p.th, std::move(canvas), 4,
                                                                                  true)))};
}

// Works in stages: choose the fill, fit the picture, resample if needed, then pick the canvas
// writer for the layout. The special modes are tested before the general ones, and pad_rgba takes
// whatever is left.
Result<DynamicImage> execute_pad(const DynamicImage& image, const PipelineOp::Pad& rec, ModeName mode) {
    const auto [iw, ih] = image.dimensions();
    PadPlan p{rec.width, rec.height, 0, 0, rec.centering_x, rec.centering_y, rec.filter, {}, rec.color.has_value()};
    if (rec.color) {
        p.fill = fill_bytes(*rec.color);
    } else {
        // Layouts with a fourth or alpha byte get zeros throughout, the others an opaque last
        // byte. For "I" and "F" held as ImageRgba8 this makes the whole 32-bit sample 0.
        const bool alpha = image.variant() == DynamicVariant::ImageLumaA8 ||
                           image.variant() == DynamicVariant::ImageRgba8 || mode_is(mode, "RGBX") ||
                           mode_is(mode, "CMYK");
        p.fill = {0, 0, 0, static_cast<std::uint8_t>(alpha ? 0 : 255)};
    }
    // No pixels come from an empty side, and the ratios of zero heights divide by zero.
    if (iw == 0 || ih == 0 || p.tw == 0 || p.th == 0) return std::unexpected(empty_size());
    std::tie(p.cw, p.ch) = ZV_TRY(fitted_size(iw, ih, p.tw, p.th, false));
    // Extreme shapes round to nothing: 1 x 1000 in 100 x 100 has a contained width of 0.1, so 0.
    if (p.cw == 0 || p.ch == 0) return std::unexpected(empty_size());
    // The canvas size is known before anything is resampled: an oversize one refuses first.
    ZV_TRY(checked_dims::CheckedDims::new_(p.tw, p.th, 1));
    // Must precede the test against FILTER_NEAREST below, which has to see the filter that will
    // really be used.
    p.filter = vr::sampling_filter(p.filter, mode);
    const auto channels = native_channels(image, mode);

    std::optional<DynamicImage> resized;
    const DynamicImage* src = &image;
    // Resampling is skipped only if the size already fits and the layout is native. Any other
    // layout goes through the resampler even at its own size.
    if (!(p.cw == iw && p.ch == ih && channels)) {
        // The direct path needs a picture that fills the canvas width, so that its rows are whole
        // canvas rows, and leaves space above or below.
        if (image.variant() == DynamicVariant::ImageRgba8 && mode_is(mode, "RGBX") && p.filter != vr::FILTER_NEAREST &&
            p.cw == p.tw && p.ch < p.th) {
            // A failure returns through ZV_TRY, while an empty optional only means that the
            // resampler declined, and control falls through to the general resample.
            if (auto done = ZV_TRY(pad_rgbx_window(image, p))) return std::move(*done);
        }
        resized = ZV_TRY(resample(image, p.cw, p.ch, p.filter, mode));
        // `src` now points into `resized`, which is declared outside this block so that it
        // outlives every use below.
        src = &*resized;
    }
    // The picture covers the canvas exactly, so there is nothing to fill and the pixels are
    // returned as a copy.
    if (p.cw == p.tw && p.ch == p.th) return image::preserve_mode(image.variant(), DynamicImage(*src));
    const auto [x, y] = pad_offset(p);

    // Palette samples are indices, not colours. They are pasted unchanged, because a trip through
    // RGBA would treat them as grey levels.
    if (mode_is(mode, "PA")) {
        const auto la = src->to_luma_alpha8();
        const Bytes pixel = p.colour_given ? Bytes{p.fill[0], p.fill[3]} : Bytes{0, 0};
        return palette_canvas(p.tw, p.th, pixel, la.samples(), la.width(), la.height(), x, y);
    }
    if (mode_is(mode, "P")) {
        const auto l = src->to_luma8();
        // The index to pad with is the first fill byte; without a given colour it is index 0.
        const Bytes pixel{p.colour_given ? p.fill[0] : std::uint8_t{0}};
        return palette_canvas(p.tw, p.th, pixel, l.samples(), l.width(), l.height(), x, y);
    }
    // Both variants are tested: the resampled image is the one luma16_canvas reads, and it refuses
    // any other storage.
    if (image.variant() == DynamicVariant::ImageLuma16 && src->variant() == DynamicVariant::ImageLuma16) {
        return luma16_canvas(p.tw, p.th, p.fill[0], *src, x, y);
    }
    // The byte path is taken only if the buffer has exactly the expected length and the picture
    // lies inside the canvas. The sums are made in 64 bits so that they cannot wrap and pass by
    // mistake.
    if (channels && src->variant() == image.variant() &&
        src->as_bytes().size() == std::size_t{p.cw} * p.ch * *channels && x + std::uint64_t{p.cw} <= p.tw &&
        y + std::uint64_t{p.ch} <= p.th) {
        return pad_native_bytes(*src, p, *channels, x, y);
    }
    // Everything else lands here, among it "I" and "F" samples, whose four bytes are moved whole.
    return pad_rgba(*src, image.variant(), p, x, y);
}

// ---------------------------------------------------------------------------
// Expand

Result<DynamicImage> expand_native(const DynamicImage& image, const PipelineOp::Expand& e, std::size_t channels,
                                   std::uint32_t W, std::uint32_t H, const Fill4& c) {
    const auto [w, h] = image.dimensions();
    // The size check comes before the early return, so a zero border does not bypass it.
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(W, H, static_cast<std::uint8_t>(channels)));
    // Without a border the output equals the input, so a copy is returned and no canvas is built.
    if (e.left == 0 && e.top == 0 && e.right == 0 && e.bottom == 0) return image;
    const Bytes pixel = native_fill(c, channels);
    // One border row, built once; side strips are its prefixes.
    Bytes border_row(std::size_t{W} * channels);
    // The row is a whole number of pixels long, so the last copy ends exactly at its end.
    for (std::size_t i = 0; i < border_row.size(); i += channels) std::memcpy(border_row.data() + i, pixel.data(), channels);
    const std::size_t left = std::size_t{e.left} * channels;
    const std::size_t right = std::size_t{e.right} * channels;
    const std::size_t in_row = std::size_t{w} * channels;
    // The caller has checked that this holds exactly w * h * channels bytes; the row copies below
    // rely on it and do no check of their own.
    const std::span<const std::uint8_t> src = image.as_bytes();
    Bytes out = dims.alloc_buffer();
    record_pipeline_allocation(out.size());
    for_rows(out, border_row.size(), W, H, [&](std::uint32_t y, std::span<std::uint8_t> row) {
        // The order of the two tests matters: y - top is unsigned and would wrap for rows above
        // the picture. With h = 0 every row is border.
        if (y < e.top || y - e.top >= h) {
            std::memcpy(row.data(), border_row.data(), row.size());
            return;
        }
        // The three parts fill the row exactly. With RGB, w = 4, left = 1 and right = 2 they are 3
        // + 12 + 6 = 21 bytes, which is 7 pixels.
        std::memcpy(row.data(), border_row.data(), left);
        // A source of zero width has no bytes and possibly a null pointer, which memcpy must not
        // be given.
        if (in_row) std::memcpy(row.data() + left, src.data() + std::size_t{y - e.top} * in_row, in_row);
        std::memcpy(row.data() + left + in_row, border_row.data(), right);
    });
    return raster::image_utils::raw_bytes_to_image_with_empty(W, H, std::move(out), channels, false);
}

Result<DynamicImage> expand_rgba(const DynamicImage& image, const PipelineOp::Expand& e, std::uint32_t W,
                                 std::uint32_t H, const Fill4& c) {
    const auto rgba = image.to_rgba8();
    // A canvas without pixels is refused here, unlike in expand_native, and the message names the
    // computed sides.
    if (W == 0 || H == 0) {
        return std::unexpected(error::dimension_error("image dimensions cannot be zero: " + std::to_string(W) +
                                                      "\u00d7" + std::to_string(H)));
    }
    Bytes out = ZV_TRY(zero_canvas(W, H, 4));
    const std::uint32_t word = fill_word(c);
    const std::span<const std::uint8_t> source = rgba.samples();
    for_rows(out, std::size_t{W} * 4, W, H, [&](std::uint32_t y, std::span<std::uint8_t> row) {
        // One kernel call does both the fill and the paste, so no separate fill pass over the
        // canvas is needed.
        imageops::expand_rgba_rows(row, y, word, source, std::size_t{rgba.width()} * 4, e.top, e.left, rgba.width(),
                                   rgba.height());
    });
    return image::preserve_mode(image.variant(),
                                ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(W, H, std::move(out), 4, true)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Placement rules (the GPU back end places with these too)

namespace imageops {

// NaN is handled first because clamp would let it through. Values out of range go to the nearer
// edge: 1.7 acts as 1, -3 as 0.
double pad_centring(double c) noexcept { return std::isnan(c) ? 0.5 : std::clamp(c, 0.0, 1.0); }

// Unlike pad_centring, a value out of range is replaced by the centre and not clamped: 1.7 becomes
// 0.5.
double fit_centring(double c) noexcept { return std::isfinite(c) && c >= 0.0 && c <= 1.0 ? c : 0.5; }

// Requires cw <= tw and ch <= th, as the differences are unsigned. A contained picture touches the
// canvas on at least one axis, so only the other one is offset.
std::pair<std::uint32_t, std::uint32_t> pad_offset(std::uint32_t tw, std::uint32_t th, std::uint32_t cw,
                                                   std::uint32_t ch, double cx, double cy) noexcept {
    if (cw != tw) return {ne_side(pad_centring(cx) * (tw - cw)), 0};
    // Half-way offsets round to even: 5 spare rows at 0.5 give 2.5, so 2 rows above and 3 below; 3
    // spare rows give 1.5, so 2 above and 1 below.
    return {0, ne_side(pad_centring(cy) * (th - ch))};
}

}  // namespace imageops

// ---------------------------------------------------------------------------
// Row kernels

namespace imageops {

namespace {

// Whole copies of `pixel` from the start of `range`; nothing for an all-zero pixel,
// whose bytes the zeroed output already holds.
void fill_pixels(std::span<std::uint8_t> range, std::span<const std::uint8_t> pixel) {
    const std::size_t n = pixel.size();
    // The test for an empty pixel also protects the division by n further down.
    if (n == 0 || std::ranges::all_of(pixel, [](std::uint8_t b) { return b == 0; })) return;
    if (n == 1) {
        std::memset(range.data(), pixel[0], range.size());
        return;
    }
    // Only whole pixels are written: 10 bytes with a 3-byte pixel give 9, and the last byte is
    // left alone.
    const std::size_t whole = range.size() / n * n;
    if (whole == 0) return;
    // One pixel, then the written prefix doubled: few large copies instead of many tiny ones.
    std::memcpy(range.data(), pixel.data(), n);
    for (std::size_t done = n; done < whole;) {
        // The copy never exceeds what is already written, so source and destination do not
        // overlap. With n = 3 and whole = 30 the prefix grows 3, 6, 12, 24 and then by the
        // remaining 6.
        const std::size_t k = std::min(done, whole - done);
        std::memcpy(range.data() + done, range.data(), k);
        done += k;
    }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> flip_native_rows(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                          std::uint32_t height, std::size_t bytes_per_pixel) {
    // The buffer must match the stated shape exactly; otherwise the caller gets no result and has
    // to take another way.
    if (bytes.size() != std::size_t{width} * bytes_per_pixel * height) return std::nullopt;
    return geometry::transpose_bytes_rows(bytes, {width, height, bytes_per_pixel}, false, true);
}

// `left`, `src_stride` and `copy_length` are bytes, `top` and `src_height` rows. The row must
// arrive zeroed, since fill_pixels skips an all-zero fill, and `left` and `copy_length` should be
// whole pixels so that the pattern after the picture starts at channel 0.
void pad_native_row(std::span<std::uint8_t> row, std::uint32_t y, std::span<const std::uint8_t> src,
                    std::size_t src_stride, std::uint32_t top, std::size_t left, std::uint32_t src_height,
                    std::size_t copy_length, std::span<const std::uint8_t> fill) {
    if (y < top || y - top >= src_height) {
        fill_pixels(row, fill);
        return;
    }
    // Inconsistent bounds are cut to the buffers rather than trusted.
    left = std::min(left, row.size());
    const std::size_t from = std::size_t{y - top} * src_stride;
    // Yields 0 rather than a wrapped difference when the source ends before this row.
    const std::size_t available = from < src.size() ? src.size() - from : 0;
    const std::size_t n = std::min({copy_length, row.size() - left, available});
    fill_pixels(row.first(left), fill);
    if (n) std::memcpy(row.data() + left, src.data() + from, n);
    // Starts where the copy really ended, so a row cut short by the source is completed with the
    // fill.
    fill_pixels(row.subspan(left + n), fill);
}

void pad_fill_rgba_rows(std::span<std::uint8_t> row, std::uint32_t fill) {
    // A zero word is taken as already present, so this kernel too must be given a zeroed row.
    if (fill == 0) return;
    const std::size_t whole = row.size() / 4 * 4;
    for (std::size_t i = 0; i < whole; i += 4) std::memcpy(row.data() + i, &fill, 4);
}

// Writes only the picture's part of the row and leaves the rest as it is, so it belongs after
// pad_fill_rgba_rows. What exceeds the row on the right is cut off.
void pad_copy_rgba_rows(std::span<std::uint8_t> row, std::uint32_t y, std::span<const std::uint8_t> src,
                        std::size_t src_stride, std::uint32_t top, std::uint32_t left, std::uint32_t src_width,
                        std::uint32_t src_height) {
    if (y < top || y - top >= src_height) return;
    const std::size_t at = std::size_t{left} * 4;
    const std::size_t from = std::size_t{y - top} * src_stride;
    // Both offsets are tested before they are subtracted from the sizes in the next step.
    if (at >= row.size() || from >= src.size()) return;
    const std::size_t n = std::min({std::size_t{src_width} * 4, row.size() - at, src.size() - from});
    std::memcpy(row.data() + at, src.data() + from, n);
}

// Copies `length` bytes into the byte range start to end of each row from `top` up to but not
// including `bottom`.
void pad_copy_window_rows(std::span<std::uint8_t> row, std::uint32_t y, std::span<const std::uint8_t> src,
                          std::size_t src_stride, std::uint32_t top, std::uint32_t bottom, std::size_t start,
                          std::size_t end, std::size_t length) {
    // Unlike pad_copy_rgba_rows this does not clip: if the range and the length disagree or the
    // range leaves the row, nothing is copied.
    if (y < top || y >= bottom || length == 0 || end < start || end - start != length || end > row.size()) return;
    const std::size_t from = std::size_t{y - top} * src_stride;
    // Compares with the bytes that remain, because from + length could overflow.
    if (from > src.size() || length > src.size() - from) return;
    std::memcpy(row.data() + start, src.data() + from, length);
}

void expand_rgba_rows(std::span<std::uint8_t> row, std::uint32_t y, std::uint32_t fill,
                      std::span<const std::uint8_t> src, std::size_t src_stride, std::uint32_t top, std::uint32_t left,
                      std::uint32_t src_width, std::uint32_t src_height) {
    const std::size_t whole = row.size() / 4 * 4;
    // The fill is written even when it is zero, unlike in pad_fill_rgba_rows, so the row's earlier
    // contents do not matter.
    for (std::size_t i = 0; i < whole; i += 4) std::memcpy(row.data() + i, &fill, 4);
    // Rows above and below the picture end here, holding nothing but fill.
    if (y < top || y - top >= src_height) return;
    const std::size_t at = std::size_t{left} * 4;
    const std::size_t from = std::size_t{y - top} * src_stride;
    if (at >= row.size() || src_width == 0 || from >= src.size()) return;
    // Takes the least of the picture's width, the space right of `left` and the bytes that remain
    // in the source.
    const std::size_t n = std::min({std::size_t{src_width} * 4, row.size() - at, src.size() - from});
    std::memcpy(row.data() + at, src.data() + from, n);
}

}  // namespace imageops

// ---------------------------------------------------------------------------
// Executors

Result<DynamicImage> cpu_execute_contain(const DynamicImage& image, const PipelineOp& op, ModeName mode) {
    // An operation that holds another kind of record returns an error here, before the image is
    // looked at.
    const auto* c = ZV_TRY(expect_record<PipelineOp::Contain>(op, "Contain"));
    return contain_or_cover(image, c->filter, c->width, c->height, mode, false);
}

Result<DynamicImage> cpu_execute_cover(const DynamicImage& image, const PipelineOp& op, ModeName mode) {
    const auto* c = ZV_TRY(expect_record<PipelineOp::Cover>(op, "Cover"));
    // Cover may go beyond the target on one axis: 400 x 300 for 200 x 200 comes out as 267 x 200.
    return contain_or_cover(image, c->filter, c->width, c->height, mode, true);
}

// Cuts the bleed off each side, takes the largest box with the target's aspect ratio from what is
// left, places it by the centering and resamples it to exactly tw x th in a single step.
Result<DynamicImage> cpu_execute_fit(const DynamicImage& image, const PipelineOp& op, ModeName mode) {
    const auto* f = ZV_TRY(expect_record<PipelineOp::Fit>(op, "Fit"));
    const auto [iw, ih] = image.dimensions();
    const std::uint32_t tw = f->width, th = f->height;
    // The source height is tested first, so an image of zero height gets this message even if the
    // target height is zero too.
    if (ih == 0) return std::unexpected(zero_division("float division by zero"));
    if (th == 0) return std::unexpected(zero_division("division by zero"));
    if (iw == 0 || tw == 0) return std::unexpected(empty_size());
    // Records from elsewhere get the same bleed and centering rules as the lowering.
    const double bleed = (f->bleed >= 0.0 && f->bleed < 0.5) ? f->bleed : 0.0;
    const double bx = bleed * iw, by = bleed * ih;
    const double lw = iw - (bx + bx), lh = ih - (by + by);
    // Example: 400 x 300 to 100 x 100 with bleed 0.1 leaves 320 x 240. Its ratio 1.333 exceeds 1,
    // so the box becomes 240 x 240, and centred it spans 80 to 320 across and 30 to 270 down.
    const double lr = lw / lh, out_ratio = static_cast<double>(tw) / static_cast<double>(th);
    double cw = lw, chh = lh;
    if (!ratios_equal(lr, out_ratio)) {
        if (lr >= out_ratio) cw = out_ratio * lh;
        else chh = lw / out_ratio;
    }
    // The box keeps its fractional position; it is handed to the resampler in doubles without
    // rounding.
    const double left = bx + imageops::fit_centring(f->centering_x) * (lw - cw);
    const double top = by + imageops::fit_centring(f->centering_y) * (lh - chh);
    // Chosen from the original mode, so this has to stay before the branch that clears it.
    const std::uint8_t filter = vr::sampling_filter(f->filter, mode);
    if (image.variant() == DynamicVariant::ImageRgba8 && mode_is(mode, "I")) {
        if (filter != vr::FILTER_NEAREST) {
            // Interpolation has to work on whole 32-bit integers here; blending the four bytes one
            // by one would give meaningless samples.
            return geometry::resize_i_boxed(image, tw, th, filter, left, top, left + cw, top + chh);
        }
        // Nearest moves "I" pixels as plain bytes.
        mode = std::nullopt;
    }
    return image::preserve_mode(image.variant(),
                                ZV_TRY(vr::vek_resize_boxed_with_parallel_pixel_threshold(
                                    image, tw, th, filter, mode, 1024, left, top, left + cw, top + chh)));
}

Result<DynamicImage> cpu_execute_pad(const DynamicImage& image, const PipelineOp& op, ModeName mode) {
    const auto* p = ZV_TRY(expect_record<PipelineOp::Pad>(op, "Pad"));
    return execute_pad(image, *p, mode);
}

Result<DynamicImage> cpu_execute_scale(const DynamicImage& image, const PipelineOp& op, ModeName mode) {
    const auto* s = ZV_TRY(expect_record<PipelineOp::Scale>(op, "Scale"));
    const auto [iw, ih] = image.dimensions();
    // At least one pixel per side: a factor of 0.001 on 100 rounds to 0 and is raised to 1, and a
    // zero, negative or NaN factor ends the same way. The sides are rounded separately, so 5 x 3
    // at 0.5 gives 2 x 2.
    const std::uint32_t nw = std::max<std::uint32_t>(1, ne_side(s->factor * iw));
    const std::uint32_t nh = std::max<std::uint32_t>(1, ne_side(s->factor * ih));
    return image::preserve_mode(image.variant(),
                                ZV_TRY(resample(image, nw, nh, vr::sampling_filter(s->filter, mode), mode)));
}

// Checks the borders and the new size first, then picks the writer: palette modes, native byte
// layouts, 16-bit greyscale, and RGBA for the rest.
Result<DynamicImage> cpu_execute_expand(const DynamicImage& image, const PipelineOp& op, ModeName mode) {
    const auto* e = ZV_TRY(expect_record<PipelineOp::Expand>(op, "Expand"));
    constexpr std::uint32_t limit = 0x80000000u;
    // Each border has to stay below 2^31, which also refuses a negative 32-bit value that was
    // stored as unsigned.
    if (e->left >= limit || e->top >= limit || e->right >= limit || e->bottom >= limit) {
        return std::unexpected(error::dimension_error("expand border overflows dimensions"));
    }
    const auto [w, h] = image.dimensions();
    // Three 32-bit values are added in 64 bits, so the sums are exact and the range tests below
    // are reliable.
    const std::uint64_t W = std::uint64_t{w} + e->left + e->right;
    const std::uint64_t H = std::uint64_t{h} + e->top + e->bottom;
    if (W > 0xFFFFFFFFu) return std::unexpected(error::dimension_error("expanded image width overflows"));
    if (H > 0xFFFFFFFFu) return std::unexpected(error::dimension_error("expanded image height overflows"));
    const auto W32 = static_cast<std::uint32_t>(W), H32 = static_cast<std::uint32_t>(H);
    // This comes before every canvas writer; when it yields an image, that is the result and no
    // border is drawn.
    if (auto empty = image.empty_result(W32, H32)) return std::move(*empty);
    const Fill4 c = fill_bytes(e->fill);
    if (mode_is(mode, "P")) {
        const auto l = image.to_luma8();
        // The fill's first byte is used as a palette index, and the index plane is pasted without
        // any colour conversion.
        return palette_canvas(W32, H32, Bytes{c[0]}, l.samples(), w, h, e->left, e->top);
    }
    if (mode_is(mode, "PA")) {
        const auto la = image.to_luma_alpha8();
        return palette_canvas(W32, H32, Bytes{c[0], c[3]}, la.samples(), w, h, e->left, e->top);
    }
    if (const auto channels = native_channels(image, mode)) {
        const std::uint64_t pixels = std::uint64_t{w} * h;
        if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
        // expand_native copies rows without checking the source, so it is entered only with
        // exactly the expected byte count. Anything else falls through to the paths below.
        if (image.as_bytes().size() == pixels * *channels) return expand_native(image, *e, *channels, W32, H32, c);
    }
    if (image.variant() == DynamicVariant::ImageLuma16) return luma16_canvas(W32, H32, c[0], image, e->left, e->top);
    return expand_rgba(image, *e, W32, H32, c);
}

// The mode is ignored, because whole pixels are moved and never blended.
Result<DynamicImage> cpu_execute_crop_border(const DynamicImage& image, const PipelineOp& op, ModeName) {
    const auto* cb = ZV_TRY(expect_record<PipelineOp::CropBorder>(op, "CropBorder"));
    const std::uint32_t b = cb->border;
    const auto [w, h] = image.dimensions();
    // Halving the side avoids computing 2 * b, which could wrap. A width of 5 allows a border up
    // to 2 and leaves 1; a width of 4 with border 2 leaves 0, which is allowed.
    if (w / 2 < b) return std::unexpected(error::value_error("Coordinate 'right' is less than 'left'"));
    if (h / 2 < b) return std::unexpected(error::value_error("Coordinate 'lower' is less than 'upper'"));
    const std::uint32_t W = w - 2 * b, H = h - 2 * b;
    // The code below counts one byte per channel, so wider samples are left to the general crop.
    if (image.sample_bytes() != 1) return image.crop_imm(b, b, W, H);
    const std::uint64_t pixels = std::uint64_t{W} * H;
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    const std::size_t channels = image.channels();
    const std::span<const std::uint8_t> src = image.as_bytes();
    const std::size_t in_row = std::size_t{w} * channels, out_row = std::size_t{W} * channels;
    // The last row's end bounds every other row's.
    if (H != 0 && out_row != 0) {
        // Example: 10 x 8 RGB with border 2 leaves 6 x 4. The last row starts at 5 * 30 + 6 = 156
        // and ends at 174, within the 240 bytes of the source.
        const std::size_t last = std::size_t{b + H - 1} * in_row + std::size_t{b} * channels;
        if (last > SIZE_MAX - out_row) return std::unexpected(error::value_error("CropBorder source range overflow"));
        if (last + out_row > src.size()) {
            return std::unexpected(error::internal_error("CropBorder source buffer shape mismatch"));
        }
    }
    Bytes out(pixels * channels);
    record_pipeline_allocation(out.size());
    for_rows(out, out_row, W, H, [&](std::uint32_t k, std::span<std::uint8_t> row) {
        // Row k of the output is row b + k of the source, starting b pixels in. The check on the
        // last row covers this read, so there is none here.
        std::memcpy(row.data(), src.data() + std::size_t{b + k} * in_row + std::size_t{b} * channels, out_row);
    });
    return image::preserve_mode(image.variant(), ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(
                                                     W, H, std::move(out), channels, true)));
}

}  // namespace zarvel::compute::pool_cpu::ops
