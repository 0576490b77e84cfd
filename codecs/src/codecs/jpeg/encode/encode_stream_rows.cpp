// The streamed block-row baseline encoders (grayscale, CMYK, 4:4:4, 4:2:2): one pass over block
// rows of 8 sample rows with the standard Huffman tables, from the entry's sample plane (grayscale)
// or from the pixels converted per block row (CMYK inverted, 4:4:4 and 4:2:2 to YCbCr); and the
// stream head every streamed route writes.
// See also: encode_entry.cpp (which chooses these routes), encode_stream420.cpp, entropy.hpp.

#include <algorithm>
#include <array>
#include <cstdint>

#include "codecs/jpeg/color_encode.hpp"
#include "codecs/jpeg/encode/entropy.hpp"
#include "codecs/jpeg/encode/marker.hpp"
#include "codecs/jpeg/encode/mod.hpp"

namespace tarnwick::codecs::jpeg::encode {

Status detail::write_stream_head(Bytes& out, const capabilities::JpegEncodeOptions& options, bool adobe,
                                 std::span<const QuantTable> tables, std::size_t width, std::size_t height,
                                 std::span<const marker::FrameComponent> frame,
                                 std::span<const marker::ScanComponent> scan, std::uint16_t interval) {
    const bool chroma = scan.size() == 3;
    marker::write_soi(out);
    if (adobe) marker::write_adobe_app14(out);
    else marker::write_jfif_app0(out);
    if (options.exif) TW_TRY_VOID(marker::write_exif_app1(out, *options.exif));
    marker::write_dqt(out, 0, tables[0]);
    if (chroma) marker::write_dqt(out, 1, tables[1]);
    TW_TRY_VOID(marker::write_sof(out, marker::SOF_BASELINE,
                                  static_cast<std::uint32_t>(std::min<std::size_t>(width, UINT32_MAX)),
                                  static_cast<std::uint32_t>(std::min<std::size_t>(height, UINT32_MAX)), frame));
    marker::write_dht(out, 0, 0, huffman::STANDARD_DC_LUMA.bits, huffman::STANDARD_DC_LUMA.values);
    marker::write_dht(out, 1, 0, huffman::STANDARD_AC_LUMA.bits, huffman::STANDARD_AC_LUMA.values);
    if (chroma) {
        marker::write_dht(out, 0, 1, huffman::STANDARD_DC_CHROMA.bits, huffman::STANDARD_DC_CHROMA.values);
        marker::write_dht(out, 1, 1, huffman::STANDARD_AC_CHROMA.bits, huffman::STANDARD_AC_CHROMA.values);
    }
    if (interval != 0) marker::write_dri(out, interval);
    marker::write_sos(out, scan, 0, 63, 0, 0);
    return {};
}

namespace {

// One component's samples and the packed blocks of its block rows in flight. The samples are the
// whole plane, or, for a route that makes them per block row, each slot's 8 rows (`staged`).
struct RowPlane {
    std::span<const std::uint8_t> samples;
    std::size_t width = 0, height = 0;
    std::size_t blocks = 0;  // transformed per block row
    const QuantDivisors* divisors = nullptr;
    std::vector<std::vector<StreamGroup>> rows;  // one per pipeline slot
    std::vector<Bytes> staged;                   // one per pipeline slot, or none
    std::size_t coding = 0;                      // the slot being coded

    RowPlane(std::span<const std::uint8_t> s, std::size_t w, std::size_t h, std::size_t count, const QuantDivisors& d,
             std::size_t band)
        : samples(s), width(w), height(h), blocks(count), divisors(&d),
          rows(2 * band, std::vector<StreamGroup>((count + 3) / 4)) {}
    // A plane of w x h samples made 8 rows at a time into each slot.
    RowPlane(std::size_t w, std::size_t h, std::size_t count, const QuantDivisors& d, std::size_t band)
        : RowPlane({}, w, h, count, d, band) {
        staged.assign(2 * band, Bytes(8 * w));
    }
    [[nodiscard]] std::span<std::uint8_t> staged_row(std::size_t slot, std::size_t k) {
        return std::span(staged[slot]).subspan(k * width, width);
    }
    void transform(std::size_t slot, std::size_t by) {
        if (staged.empty()) {
            fdct_quantize_stream_row(rows[slot], samples, width, height, by, blocks, *divisors);
            return;
        }
        // The slot's rows as a plane of its own; the last block row's may be fewer than 8.
        fdct_quantize_stream_row(rows[slot], staged[slot], width, std::min<std::size_t>(8, height - 8 * by), 0, blocks,
                                 *divisors);
    }
    [[nodiscard]] const StreamGroup& group(std::size_t block) const { return rows[coding][block / 4]; }
};

// The band of a route with `planes` planes of at most `blocks` blocks per row and `staged` bytes
// of samples per row in flight.
std::size_t band_for(std::size_t planes, std::size_t blocks, std::size_t staged = 0) {
    return parallel::pipeline_band(planes * ((blocks + 3) / 4) * sizeof(StreamGroup) + staged);
}

// Fills the staged samples of block row r into a slot: stage(slot, r).
constexpr auto NOTHING_TO_STAGE = [](std::size_t, std::size_t) {};

// The stage of the RGB routes: block row r's pixel rows converted by `row` (a colour kernel's row
// form) into the slot's Y, Cb and Cr rows.
using RgbRow = void (*)(std::span<const std::uint8_t>, std::size_t, std::span<std::uint8_t>, std::span<std::uint8_t>,
                        std::span<std::uint8_t>);
auto rgb_stage(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height, std::span<RowPlane, 3> planes,
               RgbRow row) {
    return [=](std::size_t slot, std::size_t r) {
        for (std::size_t k = 0; k < 8 && 8 * r + k < height; ++k) {
            row(rgb.subspan(3 * width * (8 * r + k), 3 * width), width, planes[0].staged_row(slot, k),
                planes[1].staged_row(slot, k), planes[2].staged_row(slot, k));
        }
    };
}

// The shared loop: the head, then per block row the samples staged, every plane's blocks
// transformed, and the row's MCUs coded by `code_mcu(writer, m, predictors)`, restart checks
// before each MCU.
template <class Stage, class CodeMcu>
Result<Bytes> stream_block_rows(const capabilities::JpegEncodeOptions& options, bool adobe,
                                std::span<const QuantTable> tables, std::size_t width, std::size_t height,
                                std::span<const marker::FrameComponent> frame,
                                std::span<const marker::ScanComponent> scan, std::size_t mcus,
                                std::size_t pre_size, std::span<RowPlane> planes, Stage stage, CodeMcu code_mcu) {
    const std::uint16_t interval = TW_TRY(restart_interval_mcus(options.restart_interval, mcus));
    Bytes out;
    TW_TRY_VOID(detail::write_stream_head(out, options, adobe, tables, width, height, frame, scan, interval));
    out.reserve(out.size() + pre_size);
    RawScanWriter writer(out);
    std::array<std::int32_t, 4> pred{};
    detail::StreamRestarts restarts(interval);
    const std::size_t block_rows = (height + 7) / 8;
    if (mcus != 0) {
        parallel::pipeline_bands<parallel::SerialStage::Second>(
            block_rows, planes[0].rows.size() / 2,
            [&](std::size_t slot, std::size_t r) {
                stage(slot, r);
                for (RowPlane& p : planes) p.transform(slot, r);
            },
            [&](std::size_t slot, std::size_t) {
                for (RowPlane& p : planes) p.coding = slot;
                for (std::size_t m = 0; m < mcus; ++m) {
                    if (restarts.before_mcu(writer, out)) pred = {};
                    code_mcu(writer, m, pred);
                    restarts.after_mcu();
                }
                return true;
            });
    }
    writer.finish();
    marker::write_eoi(out);
    return out;
}

}  // namespace

Result<Bytes> encode_baseline_grayscale_block_row_streaming(std::span<const std::uint8_t> plane, std::size_t width,
                                                            std::size_t height, const QuantTable& table,
                                                            const QuantDivisors& divisors,
                                                            const capabilities::JpegEncodeOptions& options) {
    const std::size_t mcus = (width + 7) / 8;
    const std::size_t band = band_for(1, mcus);
    std::array<RowPlane, 1> planes{RowPlane(plane, width, height, mcus, divisors, band)};
    const detail::BlockCoder coder = detail::standard_coder(0);
    const marker::FrameComponent frame[] = {{1, 1, 1, 0}};
    const marker::ScanComponent scan[] = {{1, 0, 0}};
    return stream_block_rows(options, false, std::span(&table, 1), width, height, frame, scan, mcus,
                             width * height + 512, planes, NOTHING_TO_STAGE,
                             [&](RawScanWriter& w, std::size_t m, std::array<std::int32_t, 4>& pred) {
                                 coder.code(w, planes[0].group(m), m % 4, pred[0]);
                             });
}

Result<Bytes> encode_baseline_cmyk_block_row_streaming(std::span<const std::uint8_t> cmyk, std::size_t width,
                                                       std::size_t height, const QuantTable& table,
                                                       const QuantDivisors& divisors,
                                                       const capabilities::JpegEncodeOptions& options) {
    const std::size_t mcus = (width + 7) / 8;
    const std::size_t band = band_for(4, mcus, 32 * width);
    std::array<RowPlane, 4> planes{
        RowPlane(width, height, mcus, divisors, band), RowPlane(width, height, mcus, divisors, band),
        RowPlane(width, height, mcus, divisors, band), RowPlane(width, height, mcus, divisors, band)};
    const auto stage = [&](std::size_t slot, std::size_t r) {
        for (std::size_t k = 0; k < 8 && 8 * r + k < height; ++k) {
            const std::array<std::span<std::uint8_t>, 4> rows{
                planes[0].staged_row(slot, k), planes[1].staged_row(slot, k), planes[2].staged_row(slot, k),
                planes[3].staged_row(slot, k)};
            kernels::cmyk_to_inverted_row(cmyk.subspan(4 * width * (8 * r + k), 4 * width), width, rows);
        }
    };
    const detail::BlockCoder coder = detail::standard_coder(0);
    const marker::FrameComponent frame[] = {{'C', 1, 1, 0}, {'M', 1, 1, 0}, {'Y', 1, 1, 0}, {'K', 1, 1, 0}};
    const marker::ScanComponent scan[] = {{'C', 0, 0}, {'M', 0, 0}, {'Y', 0, 0}, {'K', 0, 0}};
    return stream_block_rows(options, true, std::span(&table, 1), width, height, frame, scan, mcus,
                             2 * width * height + 512, planes, stage,
                             [&](RawScanWriter& w, std::size_t mcu, std::array<std::int32_t, 4>& pred) {
                                 for (std::size_t p = 0; p < 4; ++p) coder.code(w, planes[p].group(mcu), mcu % 4, pred[p]);
                             });
}

Result<Bytes> encode_baseline_444_block_row_streaming(std::span<const std::uint8_t> rgb, std::size_t width,
                                                      std::size_t height, std::span<const QuantTable> tables,
                                                      const QuantDivisors& luma, const QuantDivisors& chroma,
                                                      const capabilities::JpegEncodeOptions& options) {
    const std::size_t mcus = (width + 7) / 8;
    const std::size_t band = band_for(3, mcus, 24 * width);
    std::array<RowPlane, 3> planes{RowPlane(width, height, mcus, luma, band), RowPlane(width, height, mcus, chroma, band),
                                   RowPlane(width, height, mcus, chroma, band)};
    const detail::BlockCoder luma_coder = detail::standard_coder(0), chroma_coder = detail::standard_coder(1);
    const marker::FrameComponent frame[] = {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
    const marker::ScanComponent scan[] = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}};
    return stream_block_rows(
        options, false, tables, width, height, frame, scan, mcus, 2 * width * height + 1024, planes,
        rgb_stage(rgb, width, height, planes, kernels::rgb_to_ycbcr_row),
        [&](RawScanWriter& w, std::size_t m, std::array<std::int32_t, 4>& pred) {
            luma_coder.code(w, planes[0].group(m), m % 4, pred[0]);
            chroma_coder.code(w, planes[1].group(m), m % 4, pred[1]);
            chroma_coder.code(w, planes[2].group(m), m % 4, pred[2]);
        });
}

Result<Bytes> encode_baseline_422_block_row_streaming(std::span<const std::uint8_t> rgb, std::size_t width,
                                                      std::size_t height, std::span<const QuantTable> tables,
                                                      const QuantDivisors& luma, const QuantDivisors& chroma,
                                                      const capabilities::JpegEncodeOptions& options) {
    const std::size_t mcus = (width + 15) / 16, luma_blocks = (width + 7) / 8, cw = 8 * mcus;
    const std::size_t band = band_for(2, 2 * mcus, 8 * (width + 2 * cw));
    std::array<RowPlane, 3> planes{RowPlane(width, height, 2 * mcus, luma, band),
                                   RowPlane(cw, height, mcus, chroma, band), RowPlane(cw, height, mcus, chroma, band)};
    const detail::BlockCoder luma_coder = detail::standard_coder(0), chroma_coder = detail::standard_coder(1);
    const marker::FrameComponent frame[] = {{1, 2, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
    const marker::ScanComponent scan[] = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}};
    return stream_block_rows(
        options, false, tables, width, height, frame, scan, mcus, width * height + 1024, planes,
        rgb_stage(rgb, width, height, planes, kernels::rgb_to_ycbcr_422_row),
        [&](RawScanWriter& w, std::size_t m, std::array<std::int32_t, 4>& pred) {
            // Y0 and Y1 are lanes 2(m mod 2) and 2(m mod 2) + 1 of group m / 2; Y1 right of the
            // image's last block column is a dummy block.
            const StreamGroup& g = planes[0].group(2 * m);
            luma_coder.code(w, g, 2 * (m % 2), pred[0]);
            if (2 * m + 1 < luma_blocks) luma_coder.code(w, g, 2 * (m % 2) + 1, pred[0]);
            else luma_coder.dummy(w);
            chroma_coder.code(w, planes[1].group(m), m % 4, pred[1]);
            chroma_coder.code(w, planes[2].group(m), m % 4, pred[2]);
        });
}

}  // namespace tarnwick::codecs::jpeg::encode
