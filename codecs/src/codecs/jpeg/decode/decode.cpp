// Baseline reconstruction: preparation, the choice among the fused decoders (fused.cpp) and the
// general path, which every fused decoder must equal byte for byte.
// See also: decode.hpp, huffman.cpp (decode_block), idct.cpp, upsample.cpp, ycc_kernels.cpp.

#include "codecs/jpeg/decode/decode.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>

#include "codecs/jpeg/decode/huffman.hpp"
#include "codecs/jpeg/decode/idct.hpp"
#include "codecs/jpeg/decode/upsample.hpp"
#include "codecs/jpeg/decode/ycc_kernels.hpp"
#include "codecs/huge_pages.hpp"
#include "codecs/parallel.hpp"
#include "decode_policy.hpp"

namespace tarnwick::codecs::jpeg::decode::implementation {

using error::CodecError;
using parser::FrameComponent;
using parser::JpegInfo;

namespace {

using error::malformed;

// The product is formed in 64 bits and clamped, so a corrupt coefficient times a large table entry
// cannot cause signed overflow. For example, 40000 x 65535 = 2621400000 exceeds the 32-bit maximum
// and becomes 2147483647.
std::int32_t mul_sat(std::int32_t a, std::int32_t b) noexcept {
    const std::int64_t p = std::int64_t{a} * b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(p, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Adding the remainder test to the quotient avoids the overflow that a + b - 1 could cause near
// the top of the range: 17 over 8 gives 2 + 1 = 3, and 16 over 8 gives 2 + 0. The divisor b must
// not be zero.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) noexcept { return a / b + (a % b != 0); }

// Process-wide switch, read once per reconstruct_image call and replaced through
// force_baseline_route. It is atomic because the two may run on different threads.
std::atomic<BaselineRoute> g_route{BaselineRoute::Fused};

// The output steps read plane 0 as the full image, crop the chroma planes with component 1's
// factors and index CMYK planes by integer ratios; refuse layouts whose planes would not cover
// those reads.
Status check_sampling_layout(const JpegInfo& info) {
    const auto divides = [&](const FrameComponent& c) { return info.max_h % c.h == 0 && info.max_v % c.v == 0; };
    const auto& cs = info.components;
    bool ok = true;
    if (info.component_count == 3 && cs.size() == 3) {
        // output_rgb reads component 0 without upsampling, so that component needs the full
        // factors. It also crops component 2 with component 1's ratios, so component 2 may be
        // denser than component 1 but not sparser, or its plane would be too small for the crop.
        ok = cs[0].h == info.max_h && cs[0].v == info.max_v && divides(cs[1]) && divides(cs[2]) &&
             cs[2].h >= cs[1].h && cs[2].v >= cs[1].v;
    } else if (info.component_count == 4 && cs.size() == 4) {
        // With four components no plane has to be full size, because output_cmyk computes a
        // separate ratio for each; the ratios just have to be whole numbers.
        ok = std::all_of(cs.begin(), cs.end(), divides);
    } else if (info.component_count != 1 || cs.size() != 1) {
        ok = false;
    }
    if (!ok) return malformed("unsupported JPEG sampling layout");
    return {};
}

// Builds one table per frame component, in component order, so later code indexes by component and
// not by table number. Components that share a table each get a copy.
Result<std::vector<DequantTable>> dequant_tables(const JpegInfo& info) {
    std::vector<DequantTable> tables;
    for (const FrameComponent& c : info.components) {
        // The index is tested before the slot is looked at, so a table number past the end and an
        // empty slot both end in the same error.
        if (c.quant_table >= info.quant_tables.size() || !info.quant_tables[c.quant_table])
            return malformed("missing JPEG quantization table");
        DequantTable t{};
        // Entry k of the stored table belongs to zigzag position k. Moving it to ZIGZAG[k] here
        // lets the block decoder multiply coefficients and table entries index by index.
        for (std::size_t k = 0; k < 64; ++k) t[parser::ZIGZAG[k]] = (*info.quant_tables[c.quant_table])[k];
        tables.push_back(t);
    }
    return tables;
}

Result<EntropySegments> entropy_segments(const JpegInfo& info, std::span<const std::uint8_t> data) {
    const std::uint64_t e = info.entropy_end;
    // Shortcut for the plain case: one sequential scan without restart markers that fills the
    // whole entropy range and is followed directly by FF D9. The range is then the single segment
    // and need not be searched for markers. The test e + 1 < data.size() must come before the two
    // byte reads.
    if (info.scans.size() == 1 && !info.progressive && !info.has_restart_markers &&
        info.scans[0].data_start == info.entropy_start && info.scans[0].data_end == e && e + 1 < data.size() &&
        data[e] == 0xFF && data[e + 1] == 0xD9)
        return EntropySegments{{{info.entropy_start, e}}, e};
    EntropySegments s = extract_entropy_segments(data, info.entropy_start, e);
    // The list is empty when extraction met a marker that does not belong in entropy data, or when
    // the range holds no bytes and no end marker follows it.
    if (s.segments.empty()) return malformed("JPEG contains no entropy segment");
    return s;
}

using huffman::table_at;

// Decodes every unit of the scan into the component planes (each filled with 128 beforehand).
class GeneralDecoder {
public:
    // Apart from the span, the arguments are kept as references, so the caller's objects must
    // outlive the decoder. The planes must already have the sizes given by the geometry.
    GeneralDecoder(const JpegInfo& info, std::span<const std::uint8_t> data, const Geometry& g,
                   const std::vector<DequantTable>& dequant, std::vector<types::Bytes>& planes)
        : info_(info), data_(data), g_(g), dequant_(dequant), planes_(planes) {}

    // Walks the segments in order, giving segment k the units from k x interval onward. With an
    // interval of 10 and 25 units, the segments cover 0..9, 10..19 and 20..24. Segments beyond the
    // last unit are ignored, and units whose segment is absent keep their fill value.
    Status run(const EntropySegments& segs, const error::WorkToken* token) {
        const bool single = info_.scan_components.size() == 1;
        std::uint64_t units = std::uint64_t{g_.mcus_per_row} * g_.mcu_rows;
        // A scan with one component is coded block by block over that component's own size,
        // without the blocks that merely complete an MCU. With width 17, h = 2 and max_h = 2, a
        // row has ceil(17 / 8) = 3 blocks, although the MCU grid has 2 x 2 = 4. Using the MCU
        // count here would shift each row after the first.
        if (single) {
            const FrameComponent& c = info_.components[info_.scan_components[0].component_index];
            blocks_per_row_ = ceil_div(ceil_div(std::uint32_t{info_.width} * c.h, info_.max_h), 8);
            units = std::uint64_t{blocks_per_row_} * ceil_div(ceil_div(std::uint32_t{info_.height} * c.v, info_.max_v), 8);
        }
        // Without a restart interval the first segment covers all units, and the loop condition
        // then stops before a second one.
        const std::uint64_t interval = info_.restart_interval ? info_.restart_interval : units;
        for (std::size_t k = 0; k < segs.segments.size() && k * interval < units; ++k) {
            TW_TRY_VOID(error::check_cancelled(token));
            // A new reader per segment starts with an empty bit buffer and a clear `padded` flag,
            // so a truncated segment does not affect the next. The DC predictors are reset for the
            // same reason: DC values are coded as differences that restart from zero at each
            // restart marker.
            bit_reader::BitReader reader(data_, segs.segments[k].first, segs.segments[k].second);
            predictors_.fill(0);
            const std::uint64_t stop = std::min(units, (k + 1) * interval);
            for (std::uint64_t m = k * interval; m < stop; ++m) {
                if (single) TW_TRY_VOID(block_unit(reader, m));
                else TW_TRY_VOID(mcu_unit(reader, m));
                // Cancellation is also polled inside a segment, since a file without restart
                // markers may consist of one very long segment.
                if (token && (m + 1) % 1024 == 0) TW_TRY_VOID(error::check_cancelled(token));
                // The test comes after the unit is written, so the unit in which the data ran out
                // stays in the planes, partly decoded from zero bits. Decoding resumes at the
                // start of the next interval.
                if (reader.padded) break;  // the rest of this interval keeps 128
            }
        }
        return {};
    }

private:
    // Looks up the tables chosen by the scan component, not the frame component. A missing table
    // is therefore reported when the first block that needs it is reached.
    Status tables_for(std::size_t scan_index, const huffman::HuffTable*& dc, const huffman::HuffTable*& ac) {
        const parser::ScanComponent& sc = info_.scan_components[scan_index];
        dc = table_at(info_.dc_tables, sc.dc_table);
        if (!dc) return malformed("missing JPEG DC Huffman table");
        ac = table_at(info_.ac_tables, sc.ac_table);
        if (!ac) return malformed("missing JPEG AC Huffman table");
        return {};
    }

    // Decodes one block and writes its 8 x 8 samples at block position (block_row, block_col) of
    // the component's plane. The Huffman tables follow the scan index, while the predictor,
    // quantization table and plane follow the frame component, because a scan may list components
    // in a different order.
    Status block(bit_reader::BitReader& reader, std::size_t scan_index, std::size_t block_row, std::size_t block_col) {
        const huffman::HuffTable* dc = nullptr;
        const huffman::HuffTable* ac = nullptr;
        TW_TRY_VOID(tables_for(scan_index, dc, ac));
        const std::size_t c = info_.scan_components[scan_index].component_index;
        auto dc_only = huffman::decode_block(reader, *dc, *ac, predictors_[c], coefficients_);
        if (!dc_only) return std::unexpected(std::move(dc_only).error().context("baseline block"));
        const DequantTable& q = dequant_[c];
        const std::size_t stride = g_.plane_width[c];
        // When just the DC coefficient is present, all 64 samples are equal, so one dequantized
        // value is turned into a sample and the inverse transform is skipped.
        if (*dc_only)
            return idct::fill_block_safe(idct::dc_only_sample(mul_sat(coefficients_[0], q[0])), planes_[c], stride,
                                         8 * block_col, 8 * block_row);
        // Dequantizes in place, so the raw coefficients are gone after this step.
        for (std::size_t i = 0; i < 64; ++i) coefficients_[i] = mul_sat(coefficients_[i], q[i]);
        return idct::jpeg_idct_islow_to_u8_safe(coefficients_, workspace_, planes_[c], stride, 8 * block_col,
                                                8 * block_row);
    }

    // Blocks of a single-component scan run left to right, then down: with 3 blocks per row, unit
    // 7 is row 2, column 1.
    Status block_unit(bit_reader::BitReader& reader, std::uint64_t m) {
        return block(reader, 0, static_cast<std::size_t>(m / blocks_per_row_), static_cast<std::size_t>(m % blocks_per_row_));
    }

    Status mcu_unit(bit_reader::BitReader& reader, std::uint64_t m) {
        const std::size_t mcu_row = static_cast<std::size_t>(m / g_.mcus_per_row);
        const std::size_t mcu_col = static_cast<std::size_t>(m % g_.mcus_per_row);
        for (std::size_t i = 0; i < info_.scan_components.size(); ++i) {
            const FrameComponent& c = info_.components[info_.scan_components[i].component_index];
            // Within an MCU, a component's blocks come row by row, and this order must match the
            // stream. For h = v = 2 at MCU row 1, column 3, the blocks are (2,6), (2,7), (3,6) and
            // (3,7) as (row, column).
            for (std::size_t y = 0; y < c.v; ++y)
                for (std::size_t x = 0; x < c.h; ++x) TW_TRY_VOID(block(reader, i, mcu_row * c.v + y, mcu_col * c.h + x));
        }
        return {};
    }

    const JpegInfo& info_;
    std::span<const std::uint8_t> data_;
    const Geometry& g_;
    const std::vector<DequantTable>& dequant_;
    std::vector<types::Bytes>& planes_;
    // Set by run for single-component scans and used as a divisor in block_unit; MCU scans do not
    // use it.
    std::uint32_t blocks_per_row_ = 1;
    std::array<std::int32_t, 4> predictors_{};  // by frame component
    // Scratch space reused by successive blocks. Together with the predictors it makes a decoder
    // object stateful, so one object must not decode on two threads at once.
    alignas(32) std::array<std::int32_t, 64> coefficients_{};
    alignas(32) std::array<std::int32_t, 64> workspace_{};
};

}  // namespace

// Plane sizes are rounded up to whole MCUs, so each block of an MCU has room even at the right and
// bottom edges. A 100 x 50 image with max factors 2 x 2 has 7 x 4 MCUs, giving a 112 x 64 plane
// for factors 2 x 2 and a 56 x 32 plane for factors 1 x 1.
Geometry geometry_of(const JpegInfo& info) {
    Geometry g;
    g.mcus_per_row = ceil_div(info.width, 8u * info.max_h);
    g.mcu_rows = ceil_div(info.height, 8u * info.max_v);
    for (const FrameComponent& c : info.components) {
        g.plane_width.push_back(std::size_t{g.mcus_per_row} * 8 * c.h);
        g.plane_height.push_back(std::size_t{g.mcu_rows} * 8 * c.v);
    }
    return g;
}

// The plane's row length is passed as the stride, so the crop drops the columns and rows that only
// filled up the last MCUs.
Result<types::Bytes> output_gray(const JpegInfo& info, const Geometry& g, const types::Bytes& plane) {
    const std::size_t w = info.width, h = info.height;
    return upsample::crop_component(plane, g.plane_width[0], w, h);
}

namespace {

// Row `k` of a chroma plane in the margin layout of the fused row filters: its first sample, the
// cw samples, then copies of the last up to the row's end.
void margin_row(const std::uint8_t* samples, std::size_t cw, std::span<std::uint8_t> row) noexcept {
    // Needs cw >= 1 and a row of at least cw + 1 bytes. With cw = 5 and a 24-byte row, byte 0
    // repeats the first sample, bytes 1..5 hold the samples and bytes 6..23 repeat the last one,
    // so a filter reading past either end sees the edge value.
    row[0] = samples[0];
    std::memcpy(row.data() + 1, samples, cw);
    std::memset(row.data() + 1 + cw, samples[cw - 1], row.size() - 1 - cw);
}

// 2x1 and 2x2 chroma straight from the planes, rows spread over the pool: each chroma row (with
// its neighbours, the edge rows their own) goes through the fused decoders' row filters, which
// give the whole-plane filters' bytes, and its output rows are converted at once.
Result<types::Bytes> output_rgb_rows(const JpegInfo& info, const Geometry& g, const std::vector<types::Bytes>& planes,
                                     std::size_t vf, std::size_t cw, std::size_t ch) {
    const std::size_t w = info.width, h = info.height;
    // Sizes are rounded up to groups of 8 chroma samples. For cw = 50 there are 7 steps, so a
    // margin row has 72 bytes and an upsampled row 112, which covers the at most 100 output
    // pixels.
    const std::size_t steps = (cw + 7) / 8, ms = 8 * steps + 16, up = 16 * steps;
    // The buffer starts uninitialized, which is acceptable because the chroma rows together
    // produce each output row from 0 to h - 1 exactly once.
    types::Bytes out = memory::huge_uninitialized_bytes(w * h * 3);
    // The row callback has no return value, so a filter failure is recorded here and turned into
    // an error after the loop; the converted pixels are then discarded.
    std::atomic<bool> internal{false};
    // Chroma row k writes output rows vf x k onward and nothing else, and the planes are only
    // read. Ranges therefore need no locking, and the split does not change the result.
    parallel::for_ranges(ch, [&](std::size_t begin, std::size_t end) {
        // Per component: the rows above, at and below the chroma row, then its upsampled rows.
        std::array<types::Bytes, 2> rows{types::Bytes(3 * ms), types::Bytes(3 * ms)};
        // Allocated once per range and reused for its rows, which also keeps the working buffers
        // private to the range.
        std::array<types::Bytes, 2> upsampled{types::Bytes(2 * up), types::Bytes(2 * up)};
        for (std::size_t k = begin; k < end; ++k) {
            for (std::size_t i = 0; i < 2; ++i) {
                const std::uint8_t* plane = planes[i + 1].data();
                const std::size_t stride = g.plane_width[i + 1];
                const std::span<std::uint8_t> r(rows[i]);
                // The current row always takes the middle of the three slots, so the one-row and
                // two-row filters find it at the same offset.
                margin_row(plane + k * stride, cw, r.subspan(ms, ms));
                Status done;
                if (vf == 1) {
                    done = fancy_upsample_h2v1_row_safe(r, cw, ms, 1, upsampled[i]);
                } else {
                    // The first and last chroma rows stand in for their missing neighbours. At the
                    // bottom this also keeps out plane rows past ch, which hold MCU padding and
                    // would alter the last image rows.
                    margin_row(plane + (k == 0 ? 0 : k - 1) * stride, cw, r.first(ms));
                    margin_row(plane + (k + 1 == ch ? k : k + 1) * stride, cw, r.subspan(2 * ms, ms));
                    done = fancy_upsample_h2v2_row_pair_safe(r, r, r, cw, ms, 1, 3, up, upsampled[i]);
                }
                if (!done) internal.store(true, std::memory_order_relaxed);
            }
            // For an odd height the last chroma row yields one output row: with h = 5 and vf = 2,
            // k = 2 writes row 4 and skips row 5.
            for (std::size_t j = 0; j < vf && vf * k + j < h; ++j) {
                const std::size_t y = vf * k + j;
                kernels::ycc_to_rgb_batch({planes[0].data() + y * g.plane_width[0], w},
                                          {upsampled[0].data() + j * up, up}, {upsampled[1].data() + j * up, up},
                                          {out.data() + y * 3 * w, 3 * w});
            }
        }
    });
    if (internal.load()) return std::unexpected(CodecError::internal("internal bounds failure"));
    return out;
}

}  // namespace

Result<types::Bytes> output_rgb(const JpegInfo& info, const Geometry& g, const std::vector<types::Bytes>& planes) {
    const std::size_t w = info.width, h = info.height;
    const FrameComponent& cb = info.components[1];
    // Component 1's ratios serve both chroma planes; check_sampling_layout has made sure that the
    // divisions are exact and that plane 2 is at least as dense.
    const std::size_t hf = info.max_h / cb.h, vf = info.max_v / cb.v;
    const std::size_t cw = (w + hf - 1) / hf, ch = (h + vf - 1) / vf;
    // Whether plane i holds `height` rows of at least `width` samples.
    const auto covers = [&](std::size_t i, std::size_t width, std::size_t height) {
        // The row count is found by division, after the first two tests have ruled out a zero
        // plane width. Multiplying the requested sizes instead could overflow.
        return g.plane_width[i] >= width && width != 0 && planes[i].size() / g.plane_width[i] >= height;
    };
    // Layouts other than 2x1 and 2x2 take the whole-plane path below. So does a plane that is too
    // small, which ends there in an error instead of an out-of-range read.
    if (hf == 2 && (vf == 1 || vf == 2) && h != 0 && covers(0, w, h) && covers(1, cw, ch) && covers(2, cw, ch))
        return output_rgb_rows(info, g, planes, vf, cw, ch);
    std::array<types::Bytes, 2> chroma;
    for (std::size_t i = 0; i < 2; ++i) {
        // Cropping comes before upsampling so that the filter treats the image's true edge as the
        // edge and does not blend in padding samples.
        const types::Bytes cropped = TW_TRY(upsample::crop_component(planes[i + 1], g.plane_width[i + 1], cw, ch));
        chroma[i] = TW_TRY(upsample::fancy_upsample(cropped, cw, ch, hf, vf));
    }
    // Upsampled rows may be wider than the image: w = 99 with hf = 2 gives cw = 50 and a stride of
    // 100, of which 99 samples are used.
    const std::size_t chroma_stride = cw * hf;
    const std::span<const std::uint8_t> luma = planes[0];
    if (g.plane_width[0] < w || luma.size() / g.plane_width[0] < h || chroma[0].size() / chroma_stride < h ||
        chroma[1].size() / chroma_stride < h || chroma_stride < w)
        return std::unexpected(CodecError::internal("internal bounds failure"));
    types::Bytes out = memory::huge_uninitialized_bytes(w * h * 3);
    parallel::for_ranges(h, [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y)
            kernels::ycc_to_rgb_batch(luma.subspan(y * g.plane_width[0], w),
                                      std::span<const std::uint8_t>(chroma[0]).subspan(y * chroma_stride, w),
                                      std::span<const std::uint8_t>(chroma[1]).subspan(y * chroma_stride, w),
                                      std::span<std::uint8_t>(out).subspan(y * 3 * w, 3 * w));
    });
    return out;
}

Result<types::Bytes> output_cmyk(const JpegInfo& info, const Geometry& g, const std::vector<types::Bytes>& planes,
                                 bool invert) {
    const std::size_t w = info.width, h = info.height;
    std::array<std::size_t, 4> rx{}, ry{};
    for (std::size_t c = 0; c < 4; ++c) {
        // Subsampled channels are enlarged by repetition, not filtered: with a ratio of 2, output
        // columns 0 and 1 read sample 0, and columns 2 and 3 read sample 1.
        rx[c] = info.max_h / info.components[c].h;
        ry[c] = info.max_v / info.components[c].v;
        // The last sample read is inside the plane: the layout check made the ratios exact.
        if ((w - 1) / rx[c] >= g.plane_width[c] || (h - 1) / ry[c] >= g.plane_height[c])
            return std::unexpected(CodecError::internal("internal bounds failure"));
    }
    types::Bytes out = memory::huge_uninitialized_bytes(w * h * 4);
    // One pointer runs through the whole output, so the loops must stay in row, pixel, channel
    // order to give interleaved pixels.
    std::uint8_t* o = out.data();
    for (std::size_t y = 0; y < h; ++y) {
        std::array<const std::uint8_t*, 4> rows{};
        for (std::size_t c = 0; c < 4; ++c) rows[c] = planes[c].data() + (y / ry[c]) * g.plane_width[c];
        for (std::size_t x = 0; x < w; ++x)
            for (std::size_t c = 0; c < 4; ++c) *o++ = static_cast<std::uint8_t>(invert ? 255 - rows[c][x / rx[c]] : rows[c][x / rx[c]]);
    }
    return out;
}

// Splits the entropy data at restart markers and stops at the end marker. In 12 FF 00 34 FF D0 56
// FF D9, the stuffed FF 00 is passed over, FF D0 closes segment 0..4, and FF D9 closes segment
// 6..7 with eoi = 7. Ends are exclusive, and stuffed bytes stay in the segments for BitReader to
// remove.
EntropySegments extract_entropy_segments(std::span<const std::uint8_t> data, std::uint64_t start, std::uint64_t end) {
    EntropySegments s;
    const std::uint64_t n = data.size();
    end = std::min(end, n);
    // An empty range directly before the end marker yields one empty segment, so the caller does
    // not take it for malformed data.
    if (start == end && start + 1 < n && data[start] == 0xFF && data[start + 1] == 0xD9) {
        s.segments.push_back({start, start});
        s.eoi = start;
        return s;
    }
    std::uint64_t segment_start = start;
    std::uint64_t p = start;
    while (p < end) {
        const void* hit = std::memchr(data.data() + p, 0xFF, end - p);
        if (!hit) break;
        const std::uint64_t ff = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - data.data());
        // `ff` keeps the first FF of a run, so fill bytes before a marker stay outside the segment
        // that ends there.
        p = ff + 1;
        while (p < end && data[p] == 0xFF) ++p;
        // A trailing FF with no code after it is no marker; it stays in the final segment added
        // after the loop.
        if (p >= end) break;
        const std::uint8_t code = data[p];
        if (code == 0x00) {
            ++p;
        } else if (code == 0xD9) {
            s.segments.push_back({segment_start, ff});
            s.eoi = ff;
            return s;
        } else if (code >= 0xD0 && code <= 0xD7) {
            // An empty segment between two adjacent restart markers is kept, because run matches
            // segments to intervals by their position in the list.
            s.segments.push_back({segment_start, ff});
            segment_start = ++p;
        } else {
            // Any other marker discards the segments found so far, and entropy_segments reports
            // the empty result as an error.
            return {};
        }
    }
    // Without an end marker, the bytes after the last restart marker still form a segment, so a
    // truncated file can be decoded as far as it goes.
    if (segment_start < end) s.segments.push_back({segment_start, end});
    return s;
}

// The swap is one atomic step, and the returned value lets a caller restore the earlier route.
BaselineRoute force_baseline_route(BaselineRoute route) noexcept { return g_route.exchange(route); }

// A false result is not an error: reconstruct_image leaves out the fused CMYK decoder and can
// still use the general path. The size tests come first because the loop below indexes both lists
// up to 3.
bool baseline_cmyk_is_compatible(const JpegInfo& info, std::size_t segment_count, std::size_t dequant_count) noexcept {
    if (info.components.size() != 4 || info.component_count != 4 || info.progressive || info.restart_interval != 0 ||
        info.scan_components.size() != 4 || info.max_h != 1 || info.max_v != 1 || segment_count != 1 ||
        dequant_count != 4)
        return false;
    unsigned seen = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (info.components[i].h != 1 || info.components[i].v != 1) return false;
        // `seen` has one bit per component already listed. The order 2, 0, 1, 3 gives 4, 5, 7, 15
        // and passes, while a repeated component finds its bit set. The range test must precede
        // the shift.
        const std::uint64_t c = info.scan_components[i].component_index;
        if (c >= 4 || (seen & (1u << c))) return false;
        seen |= 1u << c;
    }
    return true;
}

Status check_decode_layout(const JpegInfo& info) {
    TW_TRY_VOID(decode_policy::check_image_pixels(info.width, info.height, "JPEG"));
    return check_sampling_layout(info);
}

Result<BaselinePlan> prepare_baseline(const JpegInfo& info, std::span<const std::uint8_t> data) {
    // Nothing below allocates more than a few planes of the image's size, so the pixel limit and
    // a layout whose planes cover every read come first.
    TW_TRY_VOID(check_decode_layout(info));
    if (info.scan_components.empty()) return malformed("JPEG contains no scan");
    const Geometry g = geometry_of(info);
    BaselinePlan plan;
    plan.mcus_per_row = g.mcus_per_row;
    plan.mcu_rows = g.mcu_rows;
    plan.dequant = TW_TRY(dequant_tables(info));
    plan.segments = TW_TRY(entropy_segments(info, data));
    return plan;
}

Result<types::DecodedImage> reconstruct_image(const JpegInfo& info, std::span<const std::uint8_t> data,
                                              const error::WorkToken* token) {
    TW_TRY_VOID(error::check_cancelled(token));
    const BaselinePlan plan = TW_TRY(prepare_baseline(info, data));
    const Geometry g = geometry_of(info);
    const std::vector<DequantTable>& dequant = plan.dequant;
    const EntropySegments& segs = plan.segments;

    if (g_route.load(std::memory_order_relaxed) == BaselineRoute::Fused) {
        using Decoder = FusedOutcome (*)(const JpegInfo&, const Segments&, std::span<const std::uint8_t>,
                                         const error::WorkToken*, std::uint32_t, std::uint32_t,
                                         std::span<const DequantTable>);
        const bool cmyk = baseline_cmyk_is_compatible(info, segs.segments.size(), dequant.size());
        const Decoder decoders[] = {reconstruct_baseline_grayscale_direct_safe,
                                    cmyk ? reconstruct_baseline_cmyk_direct_safe : nullptr,
                                    reconstruct_baseline_420_direct_safe, reconstruct_baseline_422_direct_safe,
                                    reconstruct_baseline_444_direct_safe};
        // The decoders are tried in turn, and an empty result means the image is not of that
        // decoder's kind. An error ends the call instead of moving on to the next decoder or the
        // general path.
        for (Decoder d : decoders) {
            if (!d) continue;
            std::optional<types::DecodedImage> image =
                TW_TRY(d(info, segs.segments, data, token, plan.mcus_per_row, plan.mcu_rows, dequant));
            if (image) return std::move(*image);
        }
    }

    std::vector<types::Bytes> planes;
    // The value 128 is what undecoded blocks show: mid-grey in luma and neutral in chroma, so the
    // missing part of a truncated colour image appears grey.
    for (std::size_t c = 0; c < info.components.size(); ++c)
        planes.emplace_back(g.plane_width[c] * g.plane_height[c], std::uint8_t{128});
    GeneralDecoder decoder(info, data, g, dequant, planes);
    TW_TRY_VOID(decoder.run(segs, token));

    types::DecodedImage image;
    image.width = info.width;
    image.height = info.height;
    switch (info.component_count) {
        case 1:
            image.pixels = TW_TRY(output_gray(info, g, planes[0]));
            image.mode = types::ImageMode::L8;
            break;
        case 3:
            image.pixels = TW_TRY(output_rgb(info, g, planes));
            image.mode = types::ImageMode::Rgb8;
            break;
        // This case means four components, since the layout check has refused counts other than 1,
        // 3 and 4. Passing true inverts the samples, so a stored 255 becomes 0.
        default:
            image.pixels = TW_TRY(output_cmyk(info, g, planes, true));
            image.mode = types::ImageMode::Cmyk8;
            break;
    }
    image.color_type = types::required_color_type(image.mode);
    return image;
}

}  // namespace tarnwick::codecs::jpeg::decode::implementation
