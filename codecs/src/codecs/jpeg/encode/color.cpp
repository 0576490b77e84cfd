// The encoder entry's colour conversion and chroma downsampling, with work-token checkpoints.
// Without a token they hand over to the kernels (../color_encode.cpp), which give the same bytes.

#include <algorithm>

#include "codecs/jpeg/encode/mod.hpp"

namespace tarnwick::codecs::jpeg::encode {

namespace {

// One checkpoint after every 1024 samples, counted across rows.
struct SampleCountdown {
    const error::WorkToken* token;
    std::uint32_t left = 1024;
    // Calls 1 to 1023 only count down; call 1024 finds left at 1, rearms the counter and returns
    // the token's status, which the caller must pass on.
    [[nodiscard]] Status tick() {
        if (left == 1) {
            left = 1024;
            return error::check_cancelled(token);
        }
        --left;
        return {};
    }
};

}  // namespace

Result<YCbCrPlanes> rgb_to_ycbcr(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
                                 const error::WorkToken* token) {
    if (token == nullptr) return kernels::rgb_to_ycbcr_batch(pixels, width, height);
    const std::size_t total = width * height;
    YCbCrPlanes p{Bytes(total), Bytes(total), Bytes(total)};
    // Keeps reads inside pixels when the buffer is shorter than the stated size; a trailing part
    // of a pixel is ignored.
    const std::size_t n = std::min(pixels.size() / 3, total);
    SampleCountdown countdown{token};
    for (std::size_t y = 0; y < height; ++y) {
        // The check at each row start comes on top of the countdown, so rows that lie beyond n
        // still reach a checkpoint although their inner loop does nothing.
        TW_TRY_VOID(error::check_cancelled(token));
        for (std::size_t i = y * width; i < std::min(y * width + width, n); ++i) {
            const std::uint32_t r = pixels[3 * i], g = pixels[3 * i + 1], b = pixels[3 * i + 2];
            p.y[i] = kernels::rgb_to_y(r, g, b);
            p.cb[i] = kernels::rgb_to_cb(r, g, b);
            p.cr[i] = kernels::rgb_to_cr(r, g, b);
            TW_TRY_VOID(countdown.tick());
        }
    }
    return p;
}

namespace {

// Output sample j of the H x V reduction, rows and columns already clamped.
template <unsigned H, unsigned V>
inline std::uint8_t reduce(const std::uint8_t* row0, const std::uint8_t* row1, std::size_t c0, std::size_t c1,
                           std::size_t j) {
    if constexpr (H == 2 && V == 2) return kernels::average_2x2(row0[c0], row0[c1], row1[c0], row1[c1], j);
    // The odd or even column decides how a half is rounded: for the pair 10, 11, an even j gives
    // 21 >> 1 = 10 and an odd j gives 22 >> 1 = 11.
    if constexpr (H == 2 && V == 1) return static_cast<std::uint8_t>((row0[c0] + row0[c1] + (j & 1)) >> 1);
    // The vertical-only reduction has no such alternation and rounds down: 10 and 11 give 10.
    if constexpr (H == 1 && V == 2) return static_cast<std::uint8_t>((row0[c0] + row1[c0]) / 2);
    return row0[c0];
}

// H and V are template arguments, so the choice inside reduce is settled at compile time and costs
// nothing per sample. Output rows and columns beyond the input repeat its last row and column.
template <unsigned H, unsigned V>
Status downsample_rows(std::span<const std::uint8_t> plane, std::size_t width, std::size_t height, Bytes& out,
                       std::size_t out_w, std::size_t out_h, const error::WorkToken* token) {
    SampleCountdown countdown{token};
    for (std::size_t k = 0; k < out_h; ++k) {
        TW_TRY_VOID(error::check_cancelled(token));
        // Without this, height - 1 and width - 1 would wrap. It skips the row rather than
        // returning, so the checkpoint above still runs for each output row.
        if (width == 0 || height == 0) continue;
        // With height 5 and V = 2, output row 2 has r0 = 4 and r1 = 4, so the last row is averaged
        // with itself.
        const std::size_t r0 = std::min(V * k, height - 1), r1 = std::min(r0 + 1, height - 1);
        const std::uint8_t* row0 = plane.data() + r0 * width;
        const std::uint8_t* row1 = plane.data() + r1 * width;
        std::uint8_t* dst = out.data() + k * out_w;
        if (token == nullptr) {
            // Columns whose pair lies inside the row need no clamping.
            const std::size_t inside = std::min(out_w, H == 2 ? width / 2 : width);
            for (std::size_t j = 0; j < inside; ++j) dst[j] = reduce<H, V>(row0, row1, H * j, H * j + H - 1, j);
            // The padded tail. With width 7, H = 2 and out_w 8, inside is 3; column 3 averages
            // sample 6 with itself, and so do columns 4 to 7.
            for (std::size_t j = inside; j < out_w; ++j) {
                const std::size_t c0 = std::min(H * j, width - 1), c1 = std::min(c0 + 1, width - 1);
                dst[j] = reduce<H, V>(row0, row1, c0, c1, j);
            }
            continue;
        }
        // The token route clamps each column instead of splitting the loop, which selects the same
        // samples and adds a tick for each.
        for (std::size_t j = 0; j < out_w; ++j) {
            const std::size_t c0 = std::min(H * j, width - 1), c1 = std::min(c0 + 1, width - 1);
            dst[j] = reduce<H, V>(row0, row1, c0, c1, j);
            TW_TRY_VOID(countdown.tick());
        }
    }
    return {};
}

}  // namespace

Result<Bytes> downsample(std::span<const std::uint8_t> plane, std::size_t width, std::size_t height,
                         std::size_t out_w, std::size_t out_h, unsigned h_factor, unsigned v_factor,
                         const error::WorkToken* token) {
    Bytes out(out_w * out_h);
    // Only the route without a token may leave early; with one, the row checkpoints are still due.
    if (token == nullptr && (width == 0 || height == 0 || out_w == 0 || out_h == 0)) return out;
    // The inner parentheses keep the comma between the template arguments from splitting the
    // macro's argument. A factor other than 2 is treated as 1.
    if (h_factor == 2 && v_factor == 2) TW_TRY_VOID((downsample_rows<2, 2>(plane, width, height, out, out_w, out_h, token)));
    else if (h_factor == 2) TW_TRY_VOID((downsample_rows<2, 1>(plane, width, height, out, out_w, out_h, token)));
    else if (v_factor == 2) TW_TRY_VOID((downsample_rows<1, 2>(plane, width, height, out, out_w, out_h, token)));
    else TW_TRY_VOID((downsample_rows<1, 1>(plane, width, height, out, out_w, out_h, token)));
    return out;
}

}  // namespace tarnwick::codecs::jpeg::encode
