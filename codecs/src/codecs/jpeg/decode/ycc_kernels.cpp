// YCbCr to RGB. See also: ycc_kernels.hpp.

#include "codecs/jpeg/decode/ycc_kernels.hpp"

#include <algorithm>
#include <array>

namespace tarnwick::codecs::jpeg::kernels {

namespace {

// Per-sample terms; the green terms are summed before the shift, so they stay unshifted.
struct Terms {
    std::array<std::int32_t, 256> r_cr{}, b_cb{}, g_cb{}, g_cr{};
};

constexpr Terms make_terms() {
    Terms t;
    for (std::int32_t x = 0; x < 256; ++x) {
        const std::int32_t c = x - 128;
        t.r_cr[x] = (91881 * c + 32768) >> 16;
        t.b_cb[x] = (116130 * c + 32768) >> 16;
        t.g_cb[x] = -22554 * c + 32768;
        t.g_cr[x] = -46802 * c;
    }
    return t;
}

constexpr Terms TERMS = make_terms();
static_assert(TERMS.r_cr[255] == 178 && ((TERMS.g_cb[128] + TERMS.g_cr[255]) >> 16) == -91);

inline std::uint8_t clamp255(std::int32_t v) noexcept { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

void ycc_to_rgb_pixel(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t* rgb) noexcept {
    const std::int32_t cbp = cb - 128, crp = cr - 128;
    rgb[0] = clamp255(y + ((91881 * crp + 32768) >> 16));
    rgb[1] = clamp255(y + ((-22554 * cbp - 46802 * crp + 32768) >> 16));
    rgb[2] = clamp255(y + ((116130 * cbp + 32768) >> 16));
}

void ycc_to_rgb_batch(std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb,
                      std::span<const std::uint8_t> cr, std::span<std::uint8_t> out) noexcept {
    const std::size_t n = std::min({y.size(), cb.size(), cr.size(), out.size() / 3});
    const std::uint8_t* ys = y.data();
    const std::uint8_t* cbs = cb.data();
    const std::uint8_t* crs = cr.data();
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t l = ys[i];
        const std::uint8_t b = cbs[i], r = crs[i];
        o[3 * i] = clamp255(l + TERMS.r_cr[r]);
        o[3 * i + 1] = clamp255(l + ((TERMS.g_cb[b] + TERMS.g_cr[r]) >> 16));
        o[3 * i + 2] = clamp255(l + TERMS.b_cb[b]);
    }
}

}  // namespace tarnwick::codecs::jpeg::kernels
