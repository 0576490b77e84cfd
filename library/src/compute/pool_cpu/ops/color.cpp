// Executors of the deferred conversions: Convert, ConvertLab and RemapPalette, and the RGB-to-YCbCr
// tables the Convert executor reads (six fraction bits).

#include "compute/pool_cpu/ops/color.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "color/kernels.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "image/image.hpp"
#include "lab.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace rb = raster::buffer;

template <class B>
B same_size(std::uint32_t w, std::uint32_t h) {
    // The input already passed the size guard, so an output of its pixel count does too.
    return *B::new_(w, h);
}

bool one_or_two_channel_8bit(const DynamicImage& im) {
    return im.variant() == DynamicVariant::ImageLuma8 || im.variant() == DynamicVariant::ImageLumaA8;
}

rb::Luma8Buffer first_channel(const DynamicImage& im) { return im.to_luma8(); }

// body(i0, i1) over pixel ranges, on the pool from 262,144 pixels on. Every pixel is
// computed alone, so the split cannot change a byte.
template <class F>
void for_pixels(std::size_t count, F body) {
    constexpr std::size_t PARALLEL_PIXELS = 262'144;
    constexpr std::size_t BLOCK = 16'384;
    if (count < PARALLEL_PIXELS) {
        body(std::size_t{0}, count);
        return;
    }
    const std::size_t blocks = (count + BLOCK - 1) / BLOCK;
    parallel_for(blocks, 1, [&](std::size_t b0, std::size_t b1) { body(b0 * BLOCK, std::min(b1 * BLOCK, count)); });
}

const std::array<color::YCbCrTable, 8>& all_ycbcr_tables() {
    static constexpr double COEFF[8] = {0.299, 0.587, 0.114, -0.16874, -0.33126, 0.5, -0.41869, -0.08131};
    // Built once, on first use, by whichever thread gets here first.
    static const std::array<color::YCbCrTable, 8> tables = [] {
        std::array<color::YCbCrTable, 8> a{};
        for (std::size_t k = 0; k < 8; ++k) a[k] = color::make_ycbcr_table(COEFF[k]);
        return a;
    }();
    return tables;
}

inline void ycbcr_of(const std::array<color::YCbCrTable, 8>& t, const std::uint8_t* s, std::uint8_t* d) noexcept {
    using namespace color;
    const std::uint8_t r = s[0], g = s[1], b = s[2];
    const std::int32_t y = (t[Y_R][r] + t[Y_G][g] + t[Y_B][b]) >> 6;
    const std::int32_t cb = ((t[CB_R][r] + t[CB_G][g] + t[HALF][b]) >> 6) + 128;
    const std::int32_t cr = ((t[HALF][r] + t[CR_G][g] + t[CR_B][b]) >> 6) + 128;
    d[0] = static_cast<std::uint8_t>(y);
    d[1] = static_cast<std::uint8_t>(cb & 0xFF);
    d[2] = static_cast<std::uint8_t>(cr & 0xFF);
}

}  // namespace

namespace color {

YCbCrTable make_ycbcr_table(double c) noexcept {
    YCbCrTable t{};
    for (int i = 0; i < 256; ++i) {
        const double v = static_cast<double>(i) * c * 64.0 + 0.5;
        t[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(std::trunc(v));
    }
    return t;
}

const YCbCrTable& rgb_to_ycbcr_table(YCbCrTableId id) { return all_ycbcr_tables()[id]; }

std::array<std::uint8_t, 3> rgb_pixel_to_ycbcr(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const std::uint8_t s[3] = {r, g, b};
    std::array<std::uint8_t, 3> d{};
    ycbcr_of(all_ycbcr_tables(), s, d.data());
    return d;
}

std::array<std::uint8_t, 3> rgb_pixel_to_hsv(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) noexcept {
    const float r = r8, g = g8, b = b8;
    const float maxc = std::max({r, g, b});
    const float minc = std::min({r, g, b});
    const auto v = static_cast<std::uint8_t>(maxc);
    if (maxc == minc) return {0, 0, v};
    const float cr = maxc - minc;
    const float s = cr / maxc;
    const float rc = (maxc - r) / cr;
    const float gc = (maxc - g) / cr;
    const float bc = (maxc - b) / cr;
    float h;
    if (r == maxc) h = bc - gc;
    else if (g == maxc) h = static_cast<float>((2.0 + static_cast<double>(rc)) - static_cast<double>(bc));
    else h = static_cast<float>((4.0 + static_cast<double>(gc)) - static_cast<double>(rc));
    const double hd = static_cast<double>(h) / 6.0 + 1.0;
    h = static_cast<float>(hd - std::trunc(hd));
    const double hh = std::min(std::trunc(static_cast<double>(h) * 255.0), 255.0);
    const double ss = std::min(std::trunc(static_cast<double>(s) * 255.0), 255.0);
    return {static_cast<std::uint8_t>(hh), static_cast<std::uint8_t>(ss), v};
}

}  // namespace color

Result<DynamicImage> cpu_execute_convert(const DynamicImage& image, const PipelineOp& op,
                                         std::optional<std::string_view> mode) {
    const auto* rec = op.get_if<PipelineOp::Convert>();
    if (rec == nullptr) return std::unexpected(error::value_error("expected Convert op"));
    const std::uint32_t w = image.width(), h = image.height();
    const std::size_t n = std::size_t{w} * h;
    switch (rec->target) {
        case 0: return imageops::op_grayscale(image, mode);
        case 1: {
            const rb::Luma8Buffer grey = ZV_TRY(zarvel::color::vek_grayscale_inner(image, true));
            auto out = same_size<rb::LumaA8Buffer>(w, h);
            auto dst = out.inner_pixels_mut();
            const auto g = grey.samples();
            const auto* rgba = image.as<rb::Rgba8Buffer>();
            const bool take_alpha = rgba != nullptr && mode != std::optional<std::string_view>("RGBX");
            for (std::size_t i = 0; i < n; ++i) {
                dst[2 * i] = g[i];
                dst[2 * i + 1] = take_alpha ? rgba->samples()[4 * i + 3] : 255;
            }
            return DynamicImage(std::move(out));
        }
        case 2:
            if (mode == std::optional<std::string_view>("CMYK")) return zarvel::color::cmyk_to_rgb(image);
            return DynamicImage(image.to_rgb8());
        case 3: {
            rb::Rgba8Buffer out = image.to_rgba8();
            if (mode == std::optional<std::string_view>("RGBX")) {
                auto s = out.inner_pixels_mut();
                for (std::size_t i = 0; i < n; ++i) s[4 * i + 3] = 255;
            }
            return DynamicImage(std::move(out));
        }
        case 4: {
            auto out = same_size<rb::Rgba8Buffer>(w, h);
            auto d = out.inner_pixels_mut();
            if (one_or_two_channel_8bit(image)) {
                const rb::Luma8Buffer l = first_channel(image);
                const auto s = l.samples();
                for (std::size_t i = 0; i < n; ++i) d[4 * i + 3] = static_cast<std::uint8_t>(255 - s[i]);
            } else {
                const rb::Rgb8Buffer rgb = image.to_rgb8();
                const auto s = rgb.samples();
                for (std::size_t i = 0; i < n; ++i) {
                    d[4 * i] = static_cast<std::uint8_t>(255 - s[3 * i]);
                    d[4 * i + 1] = static_cast<std::uint8_t>(255 - s[3 * i + 1]);
                    d[4 * i + 2] = static_cast<std::uint8_t>(255 - s[3 * i + 2]);
                }
            }
            return DynamicImage(std::move(out));
        }
        case 5: {
            auto out = same_size<rb::Rgb8Buffer>(w, h);
            auto d = out.inner_pixels_mut();
            if (one_or_two_channel_8bit(image)) {
                const rb::Luma8Buffer l = first_channel(image);
                const auto s = l.samples();
                for (std::size_t i = 0; i < n; ++i) {
                    d[3 * i] = s[i];
                    d[3 * i + 1] = 128;
                    d[3 * i + 2] = 128;
                }
                return DynamicImage(std::move(out));
            }
            std::optional<rb::Rgb8Buffer> conv;
            const rb::Rgb8Buffer* rgb = image.as<rb::Rgb8Buffer>();
            if (rgb == nullptr) rgb = &conv.emplace(image.to_rgb8());
            const auto s = rgb->samples();
            const auto& t = all_ycbcr_tables();
            for_pixels(n, [&](std::size_t i0, std::size_t i1) {
                for (std::size_t i = i0; i < i1; ++i) ycbcr_of(t, &s[3 * i], &d[3 * i]);
            });
            return DynamicImage(std::move(out));
        }
        case 6: {
            auto out = same_size<rb::Rgb8Buffer>(w, h);
            auto d = out.inner_pixels_mut();
            std::optional<rb::Rgb8Buffer> conv;
            const rb::Rgb8Buffer* rgb = image.as<rb::Rgb8Buffer>();
            if (rgb == nullptr) rgb = &conv.emplace(image.to_rgb8());
            const auto s = rgb->samples();
            for_pixels(n, [&](std::size_t i0, std::size_t i1) {
                for (std::size_t i = i0; i < i1; ++i) {
                    const auto p = color::rgb_pixel_to_hsv(s[3 * i], s[3 * i + 1], s[3 * i + 2]);
                    std::memcpy(&d[3 * i], p.data(), 3);
                }
            });
            return DynamicImage(std::move(out));
        }
        case 7:
        case 8: {
            const rb::Rgb8Buffer rgb = image.to_rgb8();
            const auto s = rgb.samples();
            auto out = same_size<rb::Rgba8Buffer>(w, h);
            auto d = out.inner_pixels_mut();
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t r = s[3 * i], g = s[3 * i + 1], b = s[3 * i + 2];
                if (rec->target == 7) {
                    const auto v = static_cast<std::int32_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
                    std::memcpy(&d[4 * i], &v, 4);
                } else {
                    const float v = static_cast<float>(299u * r + 587u * g + 114u * b) / 1000.0f;
                    std::memcpy(&d[4 * i], &v, 4);
                }
            }
            return DynamicImage(std::move(out));
        }
        default:
            return std::unexpected(error::value_error("deferred conversion mode must be materialized first"));
    }
}

Result<DynamicImage> cpu_execute_convert_lab(const DynamicImage& image, const PipelineOp& op,
                                             std::optional<std::string_view>) {
    if (op.get_if<PipelineOp::ConvertLab>() == nullptr)
        return std::unexpected(error::value_error("expected ConvertLab op"));
    return lab::convert_rgb_image(image);
}

Result<DynamicImage> cpu_execute_remap_palette(const DynamicImage& image, const PipelineOp& op,
                                               std::optional<std::string_view> mode) {
    const auto* rec = op.get_if<PipelineOp::RemapPalette>();
    if (rec == nullptr) return std::unexpected(error::value_error("expected RemapPalette op"));
    std::array<std::uint8_t, 256> table{};
    if (rec->dest_map) {
        const auto& m = *rec->dest_map;
        const std::size_t k = std::min<std::size_t>(m.size(), 256);
        for (std::size_t i = 0; i < k; ++i) table[m[i]] = static_cast<std::uint8_t>(i);
    }
    if (mode == std::optional<std::string_view>("P") || image.variant() == DynamicVariant::ImageLuma8) {
        rb::Luma8Buffer l = image.to_luma8();
        for (auto& v : l.inner_pixels_mut()) v = table[v];
        return DynamicImage(std::move(l));
    }
    rb::Rgb8Buffer rgb = image.to_rgb8();
    for (auto& v : rgb.inner_pixels_mut()) v = table[v];
    return image::preserve_mode(image.variant(), DynamicImage(std::move(rgb)));
}

}  // namespace zarvel::compute::pool_cpu::ops
