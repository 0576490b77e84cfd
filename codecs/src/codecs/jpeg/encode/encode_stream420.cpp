// The streamed 4:2:0 baseline encoder: one pass over MCU rows of 16 pixel rows with the standard
// Huffman tables, from the RGB bytes (converted per MCU row) or from ready-made planes.
// See also: encode_entry.cpp (which chooses this route), entropy.cpp (the general coder whose
// bytes this route reproduces).

#include <algorithm>
#include <bit>
#include <cstdint>

#include "codecs/jpeg/color_encode.hpp"
#include "codecs/jpeg/encode/entropy.hpp"
#include "codecs/jpeg/encode/marker.hpp"
#include "codecs/jpeg/encode/mod.hpp"

namespace tarnwick::codecs::jpeg::encode {

namespace {

// One MCU row's samples converted from RGB: luminance 16 rows of 16M, chroma 8 rows of 8M. Rows
// below the image take the last image row twice; columns past it repeat its last pixel.
void fill_mcu_row(std::span<const std::uint8_t> rgb, std::size_t w, std::size_t h, std::size_t r, std::size_t mcus,
                  Bytes& y, Bytes& cb, Bytes& cr) {
    const std::size_t ys = 16 * mcus, cs = 8 * mcus, whole = std::min(mcus, w / 16);
    std::array<std::uint8_t, 48> top_stage, bottom_stage;
    const auto luma_row = [&](std::size_t row, std::size_t c) { return std::span(y).subspan(row * ys + 16 * c); };
    const auto chroma_row = [&](Bytes& plane, std::size_t p, std::size_t c) {
        return std::span(plane).subspan(p * cs + 8 * c);
    };
    for (std::size_t p = 0; p < 8; ++p) {
        const std::size_t t = std::min(h - 1, 16 * r + 2 * p), u = std::min(h - 1, t + 1);
        const auto row_t = rgb.subspan(3 * w * t, 3 * w), row_u = rgb.subspan(3 * w * u, 3 * w);
        kernels::rgb_to_ycbcr_420_packets(row_t, row_u, whole, luma_row(2 * p, 0), luma_row(2 * p + 1, 0),
                                          chroma_row(cb, p, 0), chroma_row(cr, p, 0));
        if (whole == mcus) continue;
        // The last MCU reaches past the image.
        for (std::size_t j = 0; j < 16; ++j) {
            const std::size_t x = std::min(w - 1, 16 * whole + j);
            std::copy_n(row_t.begin() + 3 * static_cast<std::ptrdiff_t>(x), 3, top_stage.begin() + 3 * j);
            std::copy_n(row_u.begin() + 3 * static_cast<std::ptrdiff_t>(x), 3, bottom_stage.begin() + 3 * j);
        }
        kernels::rgb_to_ycbcr_420_packets(top_stage, bottom_stage, 1, luma_row(2 * p, whole),
                                          luma_row(2 * p + 1, whole), chroma_row(cb, p, whole),
                                          chroma_row(cr, p, whole));
    }
}

}  // namespace

Result<Bytes> encode_baseline_420_mcu_row_streaming(const std::variant<Rgb420Source, Plane420Source>& source,
                                                    std::size_t width, std::size_t height,
                                                    std::span<const QuantTable> tables, const QuantDivisors& luma,
                                                    const QuantDivisors& chroma,
                                                    const capabilities::JpegEncodeOptions& options) {
    const std::size_t mcus = (width + 15) / 16, mcu_rows = (height + 15) / 16;
    const std::size_t bw = (width + 7) / 8, bh = (height + 7) / 8;
    const std::uint16_t interval = TW_TRY(restart_interval_mcus(options.restart_interval, mcus));

    Bytes out;
    const marker::FrameComponent frame[] = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
    const marker::ScanComponent scan[] = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}};
    TW_TRY_VOID(detail::write_stream_head(out, options, false, tables, width, height, frame, scan, interval));
    // Pre-sized only once the frame header has accepted the size.
    out.reserve(out.size() + width * height + 1024);

    // Packed groups of four blocks: luminance groups hold two MCUs, chroma groups four; with the
    // RGB source, the MCU row's converted samples. One slot per MCU row in flight.
    struct Slot {
        std::vector<StreamGroup> upper, lower, cb, cr;
        Bytes y_rows, cb_rows, cr_rows;
    };
    const auto* rgb = std::get_if<Rgb420Source>(&source);
    const std::size_t band =
        parallel::pipeline_band(((mcus + 1) / 2 * 2 + (mcus + 3) / 4 * 2) * sizeof(StreamGroup) + 384 * mcus);
    std::vector<Slot> slots(2 * band);
    for (Slot& s : slots) {
        s.upper.resize((mcus + 1) / 2);
        s.lower.resize((mcus + 1) / 2);
        s.cb.resize((mcus + 3) / 4);
        s.cr.resize((mcus + 3) / 4);
        if (rgb != nullptr) {
            s.y_rows.assign(16 * 16 * mcus, 0);
            s.cb_rows.assign(8 * 8 * mcus, 0);
            s.cr_rows.assign(8 * 8 * mcus, 0);
        }
    }
    const detail::BlockCoder luma_coder = detail::standard_coder(0), chroma_coder = detail::standard_coder(1);

    RawScanWriter writer(out);
    std::int32_t pred_y = 0, pred_cb = 0, pred_cr = 0;
    detail::StreamRestarts restarts(interval);
    const auto transform = [&](std::size_t slot, std::size_t r) {
        Slot& s = slots[slot];
        if (rgb != nullptr) {
            fill_mcu_row(rgb->rgb, width, height, r, mcus, s.y_rows, s.cb_rows, s.cr_rows);
            fdct_quantize_stream_row(s.upper, s.y_rows, 16 * mcus, 16, 0, 2 * mcus, luma);
            fdct_quantize_stream_row(s.lower, s.y_rows, 16 * mcus, 16, 1, 2 * mcus, luma);
            fdct_quantize_stream_row(s.cb, s.cb_rows, 8 * mcus, 8, 0, mcus, chroma);
            fdct_quantize_stream_row(s.cr, s.cr_rows, 8 * mcus, 8, 0, mcus, chroma);
        } else {
            const auto& p = std::get<Plane420Source>(source);
            fdct_quantize_stream_row(s.upper, p.y, width, height, 2 * r, 2 * mcus, luma);
            fdct_quantize_stream_row(s.lower, p.y, width, height, 2 * r + 1, 2 * mcus, luma);
            fdct_quantize_stream_row(s.cb, p.cb, p.cw, p.ch, r, mcus, chroma);
            fdct_quantize_stream_row(s.cr, p.cr, p.cw, p.ch, r, mcus, chroma);
        }
    };
    const auto code = [&](std::size_t slot, std::size_t r) {
        const Slot& s = slots[slot];
        const bool lower_real = 2 * r + 1 < bh;
        for (std::size_t m = 0; m < mcus; ++m) {
            if (restarts.before_mcu(writer, out)) pred_y = pred_cb = pred_cr = 0;
            const bool right_real = 2 * m + 1 < bw;
            // Y0 Y1 / Y2 Y3 are lanes 2(m mod 2) and 2(m mod 2) + 1 of group m / 2; chroma lane m mod 4.
            const std::size_t lane = 2 * (m % 2);
            luma_coder.code(writer, s.upper[m / 2], lane, pred_y);
            if (right_real) luma_coder.code(writer, s.upper[m / 2], lane + 1, pred_y);
            else luma_coder.dummy(writer);
            if (lower_real) luma_coder.code(writer, s.lower[m / 2], lane, pred_y);
            else luma_coder.dummy(writer);
            if (lower_real && right_real) luma_coder.code(writer, s.lower[m / 2], lane + 1, pred_y);
            else luma_coder.dummy(writer);
            chroma_coder.code(writer, s.cb[m / 4], m % 4, pred_cb);
            chroma_coder.code(writer, s.cr[m / 4], m % 4, pred_cr);
            restarts.after_mcu();
        }
        return true;
    };
    parallel::pipeline_bands<parallel::SerialStage::Second>(mcu_rows, band, transform, code);
    writer.finish();
    marker::write_eoi(out);
    return out;
}

}  // namespace tarnwick::codecs::jpeg::encode
