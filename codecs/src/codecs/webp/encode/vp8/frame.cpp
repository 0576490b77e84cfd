// Colour conversion to YUV 4:2:0 and transparent-area smoothing. The gamma-to-linear table is
// generated (tools/make_webp_pow_tables.py) so it does not depend on the platform's pow.
// See also: frame.hpp.

#include "codecs/webp/encode/vp8/frame.hpp"
#include "codecs/lazy.hpp"

#include <algorithm>


namespace tarnwick::codecs::webp::encode::vp8::frame {

namespace {

// Converts interleaved RGB or RGBA pixels to a luma plane and two half-size chroma planes, and
// flattens areas that are fully transparent. Luma is computed per pixel; chroma adds the four
// pixels of a 2x2 block in linear light, maps the sums back to gamma space through a table and
// applies the U and V formulas. RGBA input differs in that partly transparent blocks weight their
// colours by alpha. Smoothing is a separate step that overwrites finished planes, so it has to
// follow the conversion. Luma and chroma share one sample counter, and smoothing keeps its own
// countdown across blocks.
constexpr GammaTables TABLES = {
    {
#include "codecs/webp/encode/vp8/gamma_table.inc"
    },
    {0,   3,   8,   13,  19,  25,  31,  38,  45,  52,  60,  67,  75,  83,  91,  99,  107,
     116, 124, 133, 142, 151, 160, 169, 178, 187, 197, 206, 216, 226, 235, 245, 255},
};
// Compile-time check on the generated include: entry 1 and the full-scale entry 255 must have the
// values the rounding formula gives, so a misaligned or shortened table does not build.
static_assert(TABLES.gamma_to_linear[1] == 49 && TABLES.gamma_to_linear[255] == 4095);

// One checkpoint each time the running count of converted samples reaches a multiple of 1024.
struct SampleCounter {
    const error::WorkToken* token;
    std::uint64_t count = 0;
    [[nodiscard]] Status tick() {
        if (!token) return {};
        // The count is raised before the test, so the first check comes with sample 1024. Without
        // a token it is not kept at all.
        if (++count % 1024 == 0) return error::check_cancelled(token);
        return {};
    }
};

YuvPlanes allocate_planes(std::size_t w, std::size_t h) {
    // Rounded up, so an odd last column or row gets its own chroma sample: 5 x 3 pixels give 3 x
    // 2. convert_chroma derives the same sizes and uses them as strides, so the two must agree.
    const std::size_t cw = w - w / 2, ch = h - h / 2;
    return YuvPlanes{Bytes(w * h), Bytes(cw * ch), Bytes(cw * ch)};
}

template <std::size_t Channels>
Status convert_luma(std::span<const std::uint8_t> px, std::size_t n, Bytes& y, SampleCounter& counter) {
    if (!counter.token) {  // a plain loop the compiler can vectorise
        const std::uint8_t* p = px.data();
        // The constant in rgb_to_y holds the offset 16 plus a half for rounding: black gives 16
        // and white 235.
        for (std::size_t i = 0; i < n; ++i, p += Channels) y[i] = rgb_to_y(p[0], p[1], p[2]);
        return {};
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = &px[i * Channels];
        y[i] = rgb_to_y(p[0], p[1], p[2]);
        TW_TRY_VOID(counter.tick());
    }
    return {};
}

constexpr std::int32_t u_of(std::int32_t gr, std::int32_t gg, std::int32_t gb) noexcept {
    // The weights add up to zero, so any grey yields 33685504 >> 18 = 128. Inputs are four times a
    // colour value, 0..1020, which is why the shift is 18 rather than 16. Within that range
    // results run from 16 to 240; the clamp matters for callers of the public wrappers who pass
    // other values.
    return std::clamp((-9719 * gr - 19081 * gg + 28800 * gb + 33685504) >> 18, 0, 255);
}
constexpr std::int32_t v_of(std::int32_t gr, std::int32_t gg, std::int32_t gb) noexcept {
    // As in u_of, the weights cancel for grey, and pure red (1020, 0, 0) gives 240.
    return std::clamp((28800 * gr - 24116 * gg - 4684 * gb + 33685504) >> 18, 0, 255);
}

// Four 12-bit samples make at most 16380; beyond, the last step of the table holds.
constexpr std::uint32_t MAX_LINEAR_SUM = 16383;

std::int32_t interpolate_gamma(std::uint32_t s) noexcept {
    const auto& t = TABLES.linear_to_gamma;
    // The largest index becomes 16383 >> 9 = 31, so t[i + 1] reads at most the last of the 33
    // entries.
    s = std::min<std::uint32_t>(s, MAX_LINEAR_SUM);  // keeps i + 1 inside the table
    const std::uint32_t i = s >> 9, f = s & 511;
    // The two weights total 512 and the shift removes 128, which leaves four times the gamma
    // value. For s = 768, i is 1 and f is 256: (8 * 256 + 3 * 256 + 64) >> 7 = 22, four times the
    // midpoint 5.5.
    return static_cast<std::int32_t>((t[i + 1] * f + t[i] * (512 - f) + 64) >> 7);
}

// linear_to_gamma_sum of every sum up to the clamp, so a chroma sample takes a load each.
constinit Lazy<std::array<std::uint16_t, MAX_LINEAR_SUM + 1>> g_linear_to_gamma_sums;

const std::array<std::uint16_t, MAX_LINEAR_SUM + 1>& linear_to_gamma_sums() noexcept {
    return g_linear_to_gamma_sums.get([] {
        std::array<std::uint16_t, MAX_LINEAR_SUM + 1> t{};
        // Results end at 1020, so 16 bits hold them. The table is filled from interpolate_gamma
        // itself and therefore agrees with linear_to_gamma_sum for each sum.
        for (std::uint32_t s = 0; s <= MAX_LINEAR_SUM; ++s) t[s] = static_cast<std::uint16_t>(interpolate_gamma(s));
        return t;
    });
}

// Written out, so the four pixels' lookups stay in registers.
[[gnu::always_inline]] inline std::array<std::uint32_t, 3> plain_sums(const std::array<const std::uint8_t*, 4>& quad) {
    const auto& g = TABLES.gamma_to_linear;
    const auto sum = [&](std::size_t k) -> std::uint32_t {
        // Four entries of at most 4095 add up to at most 16380, inside the range of the sums
        // table.
        return g[quad[0][k]] + g[quad[1][k]] + g[quad[2][k]] + g[quad[3][k]];
    };
    return {sum(0), sum(1), sum(2)};
}

using GammaOfSums = std::array<std::uint16_t, MAX_LINEAR_SUM + 1>;

// Chroma sample (cx, cy) of the pixels; rows r0, r1 and columns c0, c1 are its 2x2 block,
// repeated at the picture's far edges.
template <std::size_t Channels, class Sums>
[[gnu::always_inline]] inline void chroma_sample(const std::uint8_t* px, std::size_t w, std::size_t r0, std::size_t r1,
                                                 std::size_t c0, std::size_t c1, const Sums& sums,
                                                 const GammaOfSums& to_gamma, std::uint8_t& u, std::uint8_t& v) {
    // At an odd edge r0 equals r1 or c0 equals c1, and the same pixel is then counted twice, or
    // four times in the corner. The sum still covers four samples and keeps its scale.
    const std::array<const std::uint8_t*, 4> quad = {px + (r0 * w + c0) * Channels, px + (r0 * w + c1) * Channels,
                                                     px + (r1 * w + c0) * Channels, px + (r1 * w + c1) * Channels};
    const std::array<std::uint32_t, 3> s = sums(quad);
    // The clamp bounds the table index whatever Sums returns; both sum functions used here stay at
    // or below 16380.
    const std::int32_t gr = to_gamma[std::min<std::uint32_t>(s[0], MAX_LINEAR_SUM)];
    const std::int32_t gg = to_gamma[std::min<std::uint32_t>(s[1], MAX_LINEAR_SUM)];
    const std::int32_t gb = to_gamma[std::min<std::uint32_t>(s[2], MAX_LINEAR_SUM)];
    u = static_cast<std::uint8_t>(u_of(gr, gg, gb));
    v = static_cast<std::uint8_t>(v_of(gr, gg, gb));
}

// The chroma pass; `sums` gives the three linear sums of four pixels.
template <std::size_t Channels, class Sums>
Status convert_chroma(std::span<const std::uint8_t> px, std::size_t w, std::size_t h, YuvPlanes& out,
                      SampleCounter& counter, Sums sums) {
    const std::size_t cw = w - w / 2, ch = h - h / 2;
    const auto& to_gamma = linear_to_gamma_sums();
    for (std::size_t cy = 0; cy < ch; ++cy) {
        // With five rows, the last chroma row reads row 4 twice. h - 1 relies on a height of at
        // least one, which the callers ensure by returning early for empty pictures.
        const std::size_t r0 = 2 * cy, r1 = std::min(2 * cy + 1, h - 1);
        std::uint8_t* u = out.u.data() + cy * cw;
        std::uint8_t* v = out.v.data() + cy * cw;
        if (!counter.token) {  // no checkpoint per sample: whole pairs, then a last odd column
            const std::size_t pairs = w / 2;
            for (std::size_t cx = 0; cx < pairs; ++cx)
                chroma_sample<Channels>(px.data(), w, r0, r1, 2 * cx, 2 * cx + 1, sums, to_gamma, u[cx], v[cx]);
            // Reached for odd widths: w = 5 has two pairs and a third sample taken from column 4
            // alone. A width of 1 skips the loop and has just this sample.
            if (pairs < cw) chroma_sample<Channels>(px.data(), w, r0, r1, w - 1, w - 1, sums, to_gamma, u[pairs], v[pairs]);
            continue;
        }
        for (std::size_t cx = 0; cx < cw; ++cx) {
            // Clamping the second column here gives the same samples as the pair loop with its
            // separate last column.
            chroma_sample<Channels>(px.data(), w, r0, r1, 2 * cx, std::min(2 * cx + 1, w - 1), sums, to_gamma, u[cx], v[cx]);
            TW_TRY_VOID(counter.tick());
        }
    }
    return {};
}

}  // namespace

const GammaTables& gamma_tables() noexcept { return TABLES; }

// Interpolates directly, so a call does not build the large table of sums.
std::int32_t linear_to_gamma_sum(std::uint32_t s) noexcept { return interpolate_gamma(s); }

std::uint8_t gamma_sums_to_u(std::int32_t gr, std::int32_t gg, std::int32_t gb) noexcept {
    return static_cast<std::uint8_t>(u_of(gr, gg, gb));
}

std::uint8_t gamma_sums_to_v(std::int32_t gr, std::int32_t gg, std::int32_t gb) noexcept {
    return static_cast<std::uint8_t>(v_of(gr, gg, gb));
}

Result<YuvPlanes> rgb_to_yuv_planes(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                    const error::WorkToken* token) {
    YuvPlanes out = allocate_planes(width, height);
    // Has to come before the chroma pass, where w - 1 and h - 1 would wrap around for a zero size.
    if (width == 0 || height == 0) return out;
    SampleCounter counter{token};
    TW_TRY_VOID(convert_luma<3>(rgb, std::size_t{width} * height, out.y, counter));
    TW_TRY_VOID(convert_chroma<3>(rgb, width, height, out, counter, [](const auto& quad) { return plain_sums(quad); }));
    return out;
}

Result<YuvPlanes> rgba_to_yuv_planes_internal(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                              std::uint32_t height, const error::WorkToken* token) {
    YuvPlanes out = allocate_planes(width, height);
    if (width == 0 || height == 0) return out;
    SampleCounter counter{token};
    TW_TRY_VOID(convert_luma<4>(rgba, std::size_t{width} * height, out.y, counter));
    TW_TRY_VOID(convert_chroma<4>(rgba, width, height, out, counter,
                                  [](const std::array<const std::uint8_t*, 4>& quad) {
                                      std::uint32_t a = 0;
                                      for (const std::uint8_t* p : quad) a += p[3];
                                      // Four opaque pixels weigh the same, so the plain sum is
                                      // right. Four transparent ones have no weight to share, and
                                      // leaving here also keeps the division below from having a
                                      // zero divisor.
                                      if (a == 0 || a == 1020) return plain_sums(quad);
                                      // Alpha-weighted mean scaled back to a four-sample sum:
                                      // scale x weighted <= (2^19 / a) x 4095 a, below 2^32.
                                      const auto& g = TABLES.gamma_to_linear;
                                      // With alphas 255, 0, 0, 0 the scale is 524288 / 255 = 2056.
                                      // A visible sample of 4095 then gives (2056 * 4095 * 255) >>
                                      // 17 = 16379, nearly the 16380 of four such pixels, and the
                                      // hidden colours add nothing.
                                      const std::uint32_t scale = 524288 / a;
                                      std::array<std::uint32_t, 3> s{};
                                      for (std::size_t k = 0; k < 3; ++k) {
                                          std::uint32_t weighted = 0;
                                          for (const std::uint8_t* p : quad) weighted += g[p[k]] * p[3];
                                          s[k] = (scale * weighted) >> 17;
                                      }
                                      return s;
                                  }));
    return out;
}

Status SmoothingCountdown::step(std::uint64_t n) {
    if (!token) return {};
    for (; n > 0; --n) {
        // Steps beyond a checkpoint count towards the next one: with left at 3 and n = 8, the
        // third step checks and resets, and the other five leave 1019.
        if (--left == 0) {
            left = 1024;
            TW_TRY_VOID(error::check_cancelled(token));
        }
    }
    return {};
}

Result<bool> smoothen_transparent_luma(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                       std::span<std::uint8_t> y_plane, std::uint32_t x0, std::uint32_t y0,
                                       std::uint32_t block_width, std::uint32_t block_height,
                                       SmoothingCountdown& countdown) {
    std::uint32_t count = 0, sum = 0;
    for (std::size_t y = y0; y < std::size_t{y0} + block_height; ++y) {
        for (std::size_t x = x0; x < std::size_t{x0} + block_width; ++x) {
            const std::size_t i = y * width + x;
            // Alpha 0 alone means transparent here; a pixel with alpha 1 counts as visible and
            // enters the mean.
            if (rgba[4 * i + 3] != 0) {
                ++count;
                sum += y_plane[i];
            }
            TW_TRY_VOID(countdown.step());
        }
    }
    // The mean exists only with a visible pixel, and a fully visible rectangle has nothing to
    // fill. The division rounds down: visible lumas 10, 11 and 11 give 32 / 3 = 10.
    if (count > 0 && count < block_width * block_height) {
        const auto mean = static_cast<std::uint8_t>(sum / count);
        for (std::size_t y = y0; y < std::size_t{y0} + block_height; ++y) {
            for (std::size_t x = x0; x < std::size_t{x0} + block_width; ++x) {
                const std::size_t i = y * width + x;
                if (rgba[4 * i + 3] == 0) y_plane[i] = mean;
                TW_TRY_VOID(countdown.step());
            }
        }
    }
    // A partly transparent rectangle has been filled by now and still returns false, which the
    // block loop takes as the end of a flat run.
    return count == 0;
}

Status smoothen_transparent_blocks(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                   YuvPlanes& planes, const error::WorkToken* token) {
    SmoothingCountdown countdown{token};
    const std::size_t cw = width - width / 2;
    std::uint32_t y0 = 0;
    for (; y0 + 8 <= height; y0 += 8) {
        // Set again for each band, so a flat colour is not carried from one row of blocks to the
        // next.
        bool need_reset = true;
        std::uint8_t yf = 0, uf = 0, vf = 0;
        std::uint32_t x0 = 0;
        for (; x0 + 8 <= width; x0 += 8) {
            if (!TW_TRY(smoothen_transparent_luma(rgba, width, planes.y, x0, y0, 8, 8, countdown))) {
                need_reset = true;
                continue;
            }
            // Both offsets are multiples of 8, so halving is exact. For width 20, x0 = 16 and y0 =
            // 8 the index is 4 * 10 + 8 = 48.
            const std::size_t c = std::size_t{y0 / 2} * cw + x0 / 2;
            // The colour is sampled before the block is overwritten and then kept for the
            // following transparent blocks, so the whole run becomes uniform.
            if (need_reset) {
                yf = planes.y[std::size_t{y0} * width + x0];
                uf = planes.u[c];
                vf = planes.v[c];
                need_reset = false;
            }
            for (std::size_t r = 0; r < 8; ++r) {
                std::fill_n(planes.y.begin() + static_cast<std::ptrdiff_t>((y0 + r) * width + x0), 8, yf);
                TW_TRY_VOID(countdown.step(8));
            }
            // An 8x8 luma block covers 4x4 samples in each chroma plane, so a row writes 4 + 4
            // samples and counts as 8 steps.
            for (std::size_t r = 0; r < 4; ++r) {
                std::fill_n(planes.u.begin() + static_cast<std::ptrdiff_t>(c + r * cw), 4, uf);
                std::fill_n(planes.v.begin() + static_cast<std::ptrdiff_t>(c + r * cw), 4, vf);
                TW_TRY_VOID(countdown.step(8));
            }
        }
        // The narrow strip at the right gets luma smoothing alone. Its result is dropped, so a
        // wholly transparent strip keeps its values.
        if (x0 < width) TW_TRY_VOID(smoothen_transparent_luma(rgba, width, planes.y, x0, y0, width - x0, 8, countdown));
    }
    // The rows left under the last whole band, 4 of them for height 20, are smoothed in luma
    // without flattening; the final call covers the corner.
    if (y0 < height) {
        std::uint32_t x0 = 0;
        for (; x0 + 8 <= width; x0 += 8)
            TW_TRY_VOID(smoothen_transparent_luma(rgba, width, planes.y, x0, y0, 8, height - y0, countdown));
        if (x0 < width)
            TW_TRY_VOID(smoothen_transparent_luma(rgba, width, planes.y, x0, y0, width - x0, height - y0, countdown));
    }
    return {};
}

}  // namespace tarnwick::codecs::webp::encode::vp8::frame
