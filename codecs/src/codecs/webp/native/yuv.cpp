#include "codecs/webp/native/yuv.hpp"

#include <algorithm>

namespace tarnwick::codecs::webp::native::yuv {

namespace {

// The upsampled chroma of one output row: pixel 0 and an even width's last pixel from one
// column, pixels 2k + 1 and 2k + 2 from columns k and k + 1 of the near and far rows.
void upsample(std::uint8_t* out, std::size_t width, const std::uint8_t* n, const std::uint8_t* f) noexcept {
    out[0] = static_cast<std::uint8_t>((12u * n[0] + 4u * f[0] + 8) >> 4);
    const std::size_t last = (width + 1) / 2 - 1;  // last chroma column
    for (std::size_t k = 0; k < last; ++k) {
        const std::uint32_t a = n[k], b = n[k + 1], c = f[k], d = f[k + 1];
        out[2 * k + 1] = static_cast<std::uint8_t>((9 * a + 3 * b + 3 * c + d + 8) >> 4);
        out[2 * k + 2] = static_cast<std::uint8_t>((9 * b + 3 * a + 3 * d + c + 8) >> 4);
    }
    if (width % 2 == 0 && width > 1)
        out[width - 1] = static_cast<std::uint8_t>((12u * n[last] + 4u * f[last] + 8) >> 4);
}

template <unsigned Bpp>
void fill(std::uint8_t* out, const std::uint8_t* y, std::size_t width, const std::uint8_t* un,
          const std::uint8_t* uf, const std::uint8_t* vn, const std::uint8_t* vf) noexcept {
    // VP8 rows hold at most 16383 pixels (14-bit sizes).
    constexpr std::size_t MAX = 16384;
    std::uint8_t u[MAX], v[MAX];
    const std::size_t n = std::min(width, MAX);
    upsample(u, n, un, uf);
    upsample(v, n, vn, vf);
    for (std::size_t i = 0; i < n; ++i) {
        const Rgb p = yuv_to_rgb(y[i], u[i], v[i]);
        out[Bpp * i] = p.r;
        out[Bpp * i + 1] = p.g;
        out[Bpp * i + 2] = p.b;
    }
}

}  // namespace

void fill_row_fancy_with_2_uv_rows(std::span<std::uint8_t> out, std::span<const std::uint8_t> y,
                                   std::span<const std::uint8_t> u_near, std::span<const std::uint8_t> u_far,
                                   std::span<const std::uint8_t> v_near, std::span<const std::uint8_t> v_far,
                                   unsigned bpp) noexcept {
    const std::size_t width = out.size() / bpp;
    if (width == 0) return;
    if (bpp == 4) fill<4>(out.data(), y.data(), width, u_near.data(), u_far.data(), v_near.data(), v_far.data());
    else fill<3>(out.data(), y.data(), width, u_near.data(), u_far.data(), v_near.data(), v_far.data());
}

void fill_row_fancy_with_1_uv_row(std::span<std::uint8_t> out, std::span<const std::uint8_t> y,
                                  std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                                  unsigned bpp) noexcept {
    fill_row_fancy_with_2_uv_rows(out, y, u, u, v, v, bpp);
}

}  // namespace tarnwick::codecs::webp::native::yuv
