// Encoder colour kernels: whole-image RGB to YCbCr, the one-pass 4:2:0 converter, the 4:2:0 row
// reduction and the 16 x 2 packet of the streaming encoder.
// See also: encode/color.cpp (the checkpointed forms), encode/mod.hpp.

#include "codecs/jpeg/color_encode.hpp"

#include <algorithm>

namespace tarnwick::codecs::jpeg::kernels {

namespace {

// Pixels [0, n) of rgb into the three planes starting at their index 0.
void convert_run(const std::uint8_t* rgb, std::size_t n, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        y[i] = rgb_to_y(r, g, b);
        cb[i] = rgb_to_cb(r, g, b);
        cr[i] = rgb_to_cr(r, g, b);
    }
}

}  // namespace

YCbCrPlanes rgb_to_ycbcr_batch(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height) {
    const std::size_t total = width * height;
    YCbCrPlanes p{std::vector<std::uint8_t>(total), std::vector<std::uint8_t>(total), std::vector<std::uint8_t>(total)};
    const std::size_t n = std::min(rgb.size() / 3, total);
    convert_run(rgb.data(), n, p.y.data(), p.cb.data(), p.cr.data());
    return p;
}

void downsample_420_rows(std::span<const std::uint8_t> row0, std::span<const std::uint8_t> row1, std::size_t n,
                         std::span<std::uint8_t> out, std::size_t offset) {
    const std::size_t total = (n + 7) / 8 * 8;
    if (total == 0) return;
    const auto dst = out.subspan(offset, total);
    const std::size_t len = row0.size();
    const std::size_t direct = std::min(total, len / 16 * 8);  // groups whose 16 inputs all exist
    for (std::size_t j = 0; j < direct; ++j) {
        dst[j] = average_2x2(row0[2 * j], row0[2 * j + 1], row1[2 * j], row1[2 * j + 1], j);
    }
    for (std::size_t j = direct; j < total; ++j) {
        const std::size_t c0 = std::min(2 * j, len - 1), c1 = std::min(2 * j + 1, len - 1);
        dst[j] = average_2x2(row0[c0], row0[c1], row1[c0], row1[c1], j);
    }
}

void rgb_to_ycbcr_420_packet(std::span<std::uint8_t, 48> out, std::span<const std::uint8_t, 48> top,
                             std::span<const std::uint8_t, 48> bottom) {
    std::array<std::uint8_t, 32> cb, cr;
    convert_run(top.data(), 16, out.data(), cb.data(), cr.data());
    convert_run(bottom.data(), 16, out.data() + 16, cb.data() + 16, cr.data() + 16);
    for (std::size_t j = 0; j < 8; ++j) {
        out[32 + j] = average_2x2(cb[2 * j], cb[2 * j + 1], cb[16 + 2 * j], cb[17 + 2 * j], j);
        out[40 + j] = average_2x2(cr[2 * j], cr[2 * j + 1], cr[16 + 2 * j], cr[17 + 2 * j], j);
    }
}

YCbCrPlanes rgb_to_ycbcr_420_batch(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height) {
    const std::size_t cw = 8 * ((width + 15) / 16), ch = (height + 1) / 2;
    YCbCrPlanes p{std::vector<std::uint8_t>(width * height), std::vector<std::uint8_t>(cw * ch),
                  std::vector<std::uint8_t>(cw * ch)};
    if (width == 0 || height == 0) return p;
    // Full-resolution chroma of one row pair only; the planes never exist at full size.
    std::vector<std::uint8_t> cb_rows(2 * width), cr_rows(2 * width);
    const std::span<const std::uint8_t> cb0(cb_rows.data(), width), cb1(cb_rows.data() + width, width);
    const std::span<const std::uint8_t> cr0(cr_rows.data(), width), cr1(cr_rows.data() + width, width);
    // A short buffer (never passed by the entry, which validates images) reads as black.
    std::vector<std::uint8_t> padded;
    std::span<const std::uint8_t> src = rgb;
    if (src.size() < 3 * width * height) {
        padded.assign(3 * width * height, 0);
        std::copy(rgb.begin(), rgb.end(), padded.begin());
        src = padded;
    }
    for (std::size_t y = 0; y < height; ++y) {
        const std::size_t parity = y & 1;
        convert_run(src.subspan(3 * width * y, 3 * width).data(), width, p.y.data() + width * y,
                    cb_rows.data() + parity * width, cr_rows.data() + parity * width);
        if (parity == 1) {
            downsample_420_rows(cb0, cb1, cw, p.cb, (y / 2) * cw);
            downsample_420_rows(cr0, cr1, cw, p.cr, (y / 2) * cw);
        } else if (y + 1 == height) {
            downsample_420_rows(cb0, cb0, cw, p.cb, (y / 2) * cw);
            downsample_420_rows(cr0, cr0, cw, p.cr, (y / 2) * cw);
        }
    }
    return p;
}

}  // namespace tarnwick::codecs::jpeg::kernels
