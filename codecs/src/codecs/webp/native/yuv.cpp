#include "codecs/webp/native/yuv.hpp"

#include <algorithm>

namespace tarnwick::codecs::webp::native::yuv {

namespace {

// Chroma of pixels 2k + 1 and 2k + 2 from chroma columns k and k + 1 of the near and far rows.
template <unsigned Bpp>
void fill(std::uint8_t* out, const std::uint8_t* y, std::size_t width, const std::uint8_t* un,
          const std::uint8_t* uf, const std::uint8_t* vn, const std::uint8_t* vf) noexcept {
    const auto put = [&](std::size_t x, std::uint32_t u, std::uint32_t v) {
        const Rgb p = yuv_to_rgb(y[x], static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(v));
        out[Bpp * x] = p.r;
        out[Bpp * x + 1] = p.g;
        out[Bpp * x + 2] = p.b;
    };
    put(0, (12u * un[0] + 4u * uf[0] + 8) >> 4, (12u * vn[0] + 4u * vf[0] + 8) >> 4);
    const std::size_t last = (width + 1) / 2 - 1;  // last chroma column
    for (std::size_t k = 0; k + 1 <= last; ++k) {
        const std::uint32_t ua = un[k], ub = un[k + 1], uc = uf[k], ud = uf[k + 1];
        const std::uint32_t va = vn[k], vb = vn[k + 1], vc = vf[k], vd = vf[k + 1];
        put(2 * k + 1, (9 * ua + 3 * ub + 3 * uc + ud + 8) >> 4, (9 * va + 3 * vb + 3 * vc + vd + 8) >> 4);
        put(2 * k + 2, (9 * ub + 3 * ua + 3 * ud + uc + 8) >> 4, (9 * vb + 3 * va + 3 * vd + vc + 8) >> 4);
    }
    if (width % 2 == 0 && width > 1)
        put(width - 1, (12u * un[last] + 4u * uf[last] + 8) >> 4, (12u * vn[last] + 4u * vf[last] + 8) >> 4);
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
