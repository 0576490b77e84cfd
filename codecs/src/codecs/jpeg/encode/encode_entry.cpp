// The JPEG encoder entry: options, quality tables, sample planes, the choice between the streamed
// routes and the whole-image path, and the whole-image path itself.
// See also: encode_stream420.cpp (the streamed 4:2:0 route), encode_stream_rows.cpp (the streamed
// grayscale, CMYK, 4:4:4 and 4:2:2 routes), codecs.cpp (the encode dispatcher).

#include <algorithm>
#include <array>
#include <string>

#include "codecs/jpeg/encode/marker.hpp"
#include "codecs/jpeg/encode/mod.hpp"
#include "codecs/jpeg/encode/progressive.hpp"

namespace tarnwick::codecs::jpeg::encode {

using capabilities::JpegEncodeOptions;
using capabilities::JpegSubsampling;
using types::ImageMode;

namespace {

// T.81 Annex K, Tables K.1 and K.2 (natural order).
constexpr QuantTable ANNEX_K_LUMA = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr QuantTable ANNEX_K_CHROMA = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                       24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                       99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                       99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Resolves Default to 4:2:0 once, so the route choice and the plane layout cannot disagree about
// it.
JpegSubsampling subsampling_of(const JpegEncodeOptions& o) {
    return o.subsampling == JpegSubsampling::Default ? JpegSubsampling::Yuv420 : o.subsampling;
}

// Luminance sampling factors of a three-component image.
std::pair<std::uint8_t, std::uint8_t> luma_factors(JpegSubsampling s) {
    switch (s) {
        case JpegSubsampling::Yuv444: return {1, 1};
        case JpegSubsampling::Yuv422: return {2, 1};
        case JpegSubsampling::Yuv420:
        case JpegSubsampling::Default: return {2, 2};
    }
    // Reached only by a value outside the enumerators; it falls back to the 4:2:0 factors.
    return {2, 2};
}

}  // namespace

std::uint8_t effective_quality(const JpegEncodeOptions& options) {
    const std::uint8_t q = options.quality.value_or(75);
    // Quality 0 becomes 1 and anything above 100 becomes 100. quality_tables depends on this
    // range.
    return static_cast<std::uint8_t>(std::clamp<int>(q, 1, 100));
}

// Needs a quality from 1 to 100: 0 would divide by zero, and above 100 the unsigned subtraction
// would wrap. The luma table is at index 0 and the chroma table, when asked for, at index 1.
std::vector<QuantTable> quality_tables(std::uint8_t quality, bool with_chroma) {
    // A percentage: quality 25 gives 200, 50 gives 100 and 75 gives 50. Quality 100 gives 0, which
    // the lower clamp below turns into a table of ones.
    const std::uint32_t scale = quality < 50 ? 5000u / quality : 200u - 2u * quality;
    const auto scaled = [scale](const QuantTable& base) {
        QuantTable t;
        for (std::size_t k = 0; k < 64; ++k) {
            // Adding 50 rounds to nearest: base 16 at scale 50 gives 850 / 100 = 8. The clamp
            // keeps a divisor from being 0 and holds entries to 8 bits; base 99 at scale 500 would
            // be 495 and becomes 255.
            t[k] = static_cast<std::uint16_t>(std::clamp<std::uint32_t>((base[k] * scale + 50) / 100, 1, 255));
        }
        return t;
    };
    std::vector<QuantTable> tables{scaled(ANNEX_K_LUMA)};
    if (with_chroma) tables.push_back(scaled(ANNEX_K_CHROMA));
    return tables;
}

Result<std::uint16_t> restart_interval_mcus(const capabilities::JpegRestartInterval& setting,
                                            std::uint64_t mcus_per_row) {
    using Kind = capabilities::JpegRestartInterval::Kind;
    std::uint64_t interval = 0;
    switch (setting.kind) {
        case Kind::None: return 0;
        case Kind::Mcus: interval = setting.count; break;
        // The product is formed in 64 bits, so the limit below sees the true value and not a
        // wrapped one.
        case Kind::Rows: interval = std::uint64_t{setting.count} * mcus_per_row; break;  // both below 2^32
    }
    // The restart interval is a 16-bit field in the file. 32 rows of 2048 MCUs make 65536 and are
    // refused. A count of 0 passes and means no restarts, as Kind::None does.
    if (interval > 65535) {
        return std::unexpected(error::CodecError::parameter("JPEG restart interval exceeds 65535 MCUs"));
    }
    return static_cast<std::uint16_t>(interval);
}

// Picks a route from the mode, size and options alone, without touching pixels. The order of the
// tests matters: later ones rely on what earlier ones have already taken out.
EncodePath choose_encode_path(ImageMode mode, std::uint32_t width, std::uint32_t height,
                              const JpegEncodeOptions& options, bool has_token) {
    // The streamed routes are called without a token, so a job that can be cancelled has to take
    // the whole-image path with its checkpoints.
    if (has_token) return EncodePath::WholeImage;
    const bool progressive = options.progressive.value_or(false);
    const bool optimize = options.optimize.value_or(false);
    // Widened before multiplying, since two 32-bit sides can exceed 32 bits.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    const std::uint8_t quality = effective_quality(options);
    const JpegSubsampling sub = subsampling_of(options);
    if (mode == ImageMode::Rgb8 && !progressive && !optimize && sub == JpegSubsampling::Yuv420 && quality >= 26 &&
        pixels >= 1024) {
        return EncodePath::Stream420Rgb;
    }
    // Lets small images stream when their sides fit: 32 x 8 qualifies with 256 pixels, while 16 x
    // 16 has as many and does not.
    const bool small_fits = width % 32 == 0 && height % 8 == 0;
    // There is no progressive test here because encode_with_token has already refused progressive
    // CMYK.
    if (mode == ImageMode::Cmyk8 && !optimize && (pixels >= 1024 || small_fits)) return EncodePath::StreamCmyk;
    if ((mode == ImageMode::L8 || mode == ImageMode::L1) && !progressive && !optimize && (pixels >= 1024 || small_fits)) {
        return EncodePath::StreamGrayscale;
    }
    if (mode == ImageMode::Rgb8 && !progressive && !optimize) {
        switch (sub) {
            case JpegSubsampling::Yuv422:
                // The small-image rule is stricter for 4:2:2: the width must be a multiple of 64,
                // so 64 x 8 streams and 32 x 8 does not.
                if (pixels >= 1024 || (width % 64 == 0 && height % 8 == 0)) return EncodePath::Stream422;
                break;
            case JpegSubsampling::Yuv444:
                if (pixels >= 1024 || small_fits) return EncodePath::Stream444;
                break;
            case JpegSubsampling::Yuv420:
            case JpegSubsampling::Default:
                // Quality 26 and above at this size returned Stream420Rgb earlier, so this takes
                // the coarse qualities. They stream too, but from planes that sample_planes has
                // prepared.
                if (quality <= 25 && pixels >= 1024) return EncodePath::Stream420Planes;
                break;
        }
    }
    // What is left includes progressive RGB and grayscale, optimized Huffman tables, and small
    // images whose sides do not fit.
    return EncodePath::WholeImage;
}

namespace {

// views either point into owned or borrow the image's pixels, so the image must outlive the set.
// views and sizes run in parallel, one entry per component.
struct PlaneSet {
    std::vector<Bytes> owned;                          // planes the entry made
    std::vector<std::span<const std::uint8_t>> views;  // in component order
    std::vector<std::pair<std::size_t, std::size_t>> sizes;
};

// Gives a mode that needs no per-row work the same row checkpoints as the modes that do. It stops
// at the first failure.
Status row_checkpoints(std::size_t rows, const error::WorkToken* token) {
    if (token == nullptr) return {};
    for (std::size_t y = 0; y < rows; ++y) TW_TRY_VOID(error::check_cancelled(token));
    return {};
}

// cw and ch are the chroma plane's size and matter only for Rgb8; the other modes produce
// full-size planes.
Result<PlaneSet> sample_planes(const types::DecodedImage& image, JpegSubsampling sub, std::size_t cw,
                               std::size_t ch, const error::WorkToken* token) {
    const std::size_t w = image.width, h = image.height;
    const std::span<const std::uint8_t> px = image.pixel_bytes();
    PlaneSet p;
    switch (image.mode) {
        case ImageMode::L8: {
            // The row count is rounded up, so a partly filled last row gets a checkpoint as well.
            if (token != nullptr) TW_TRY_VOID(row_checkpoints((std::min(px.size(), w * h) + w - 1) / w, token));
            // Grayscale samples are used where they lie, without a copy.
            p.views.push_back(px.first(w * h));
            p.sizes.emplace_back(w, h);
            return p;
        }
        case ImageMode::L1: {
            Bytes plane(w * h);
            // Each packed row starts on a byte boundary: a width of 10 takes 2 bytes, and the last
            // 6 bits are padding.
            const std::size_t row_bytes = (w + 7) / 8;
            for (std::size_t y = 0; y < h; ++y) {
                TW_TRY_VOID(error::check_cancelled(token));
                const std::uint8_t* row = px.data() + y * row_bytes;
                // The leftmost pixel is the highest bit. For x = 9 this reads byte 1 shifted right
                // by 6. A set bit becomes 255 and a clear one 0.
                for (std::size_t x = 0; x < w; ++x) plane[y * w + x] = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
            }
            p.owned.push_back(std::move(plane));
            break;
        }
        case ImageMode::Cmyk8: {
            for (int c = 0; c < 4; ++c) p.owned.emplace_back(w * h);
            for (std::size_t y = 0; y < h; ++y) {
                TW_TRY_VOID(error::check_cancelled(token));
                const std::array<std::span<std::uint8_t>, 4> rows{
                    std::span(p.owned[0]).subspan(y * w, w), std::span(p.owned[1]).subspan(y * w, w),
                    std::span(p.owned[2]).subspan(y * w, w), std::span(p.owned[3]).subspan(y * w, w)};
                // Splits one interleaved row of 4 * w bytes into the same row of the four planes.
                kernels::cmyk_to_inverted_row(px.subspan(4 * w * y, 4 * w), w, rows);
            }
            break;
        }
        case ImageMode::Rgb8: {
            YCbCrPlanes planes;
            bool downsampled = false;
            if (token == nullptr && sub == JpegSubsampling::Yuv420) {
                // This kernel returns chroma that is already reduced, so the flag must stop the
                // step below from reducing it a second time.
                planes = kernels::rgb_to_ycbcr_420_batch(px, w, h);
                downsampled = true;
            } else {
                planes = TW_TRY(rgb_to_ycbcr(px, w, h, token));
            }
            // Full-size planes serve only 4:4:4 of a whole number of blocks; a width of 8 gives
            // cw = w in 4:2:2 (and in 4:2:0 with one row) too, and those still need averaging.
            const auto [hf, vf] = luma_factors(sub);
            if (!downsampled && (cw != w || ch != h || hf != 1 || vf != 1)) {
                planes.cb = TW_TRY(downsample(planes.cb, w, h, cw, ch, hf, vf, token));
                planes.cr = TW_TRY(downsample(planes.cr, w, h, cw, ch, hf, vf, token));
            }
            p.owned.push_back(std::move(planes.y));
            p.owned.push_back(std::move(planes.cb));
            p.owned.push_back(std::move(planes.cr));
            // The views are taken after the last push_back, once the planes have reached their
            // final place in owned.
            for (std::size_t i = 0; i < 3; ++i) p.views.emplace_back(p.owned[i]);
            p.sizes = {{w, h}, {cw, ch}, {cw, ch}};
            return p;
        }
        // Other modes would leave the set empty; encode_with_token refuses them before calling.
        default: break;
    }
    // Shared ending for L1 and Cmyk8, whose planes all have the image's own size.
    for (const Bytes& b : p.owned) {
        p.views.emplace_back(b);
        p.sizes.emplace_back(w, h);
    }
    return p;
}

void write_dht_lists(Bytes& out, std::uint8_t cls, std::uint8_t id, const huffman::HuffmanLists& lists) {
    marker::write_dht(out, cls, id, lists.bits, lists.values);
}

}  // namespace

// Validates, picks a route and either returns the complete file from a streamed encoder or builds
// it here: planes, quantised coefficients, Huffman tables, headers, scan. Errors return at once
// and the partial output is dropped.
Result<Bytes> encode_with_token(const types::DecodedImage& image, const JpegEncodeOptions& options,
                                const error::WorkToken* token) {
    // 1. Checkpoints around validation.
    TW_TRY_VOID(error::check_cancelled(token));
    // Runs before any size or pixel is used, since the later steps index the pixel bytes by width
    // and height.
    if (auto v = image.validate(); !v) return std::unexpected(error::CodecError::from_image_error(v.error()));
    TW_TRY_VOID(error::check_cancelled(token));

    // 2. Mode.
    const ImageMode mode = image.mode;
    const bool progressive = options.progressive.value_or(false);
    const bool optimize = options.optimize.value_or(false);
    std::size_t ncomp = 0;
    switch (mode) {
        case ImageMode::L1:
        case ImageMode::L8: ncomp = 1; break;
        case ImageMode::Rgb8: ncomp = 3; break;
        case ImageMode::Cmyk8:
            if (progressive) {
                return std::unexpected(error::CodecError::unsupported("progressive CMYK JPEG encoding is not supported"));
            }
            ncomp = 4;
            break;
        default:
            return std::unexpected(
                error::CodecError::unsupported("JPEG cannot encode mode " + std::string(types::debug_name(mode))));
    }
    // True only for RGB input. It controls the second quantisation table, the chroma Huffman
    // tables and the subsampling, so grayscale and CMYK use set 0 throughout.
    const bool ycc = ncomp == 3;
    // The frame header refuses these sides too, but only after a route has sized its buffers.
    if (image.width > marker::MAX_DIMENSION || image.height > marker::MAX_DIMENSION) {
        return std::unexpected(error::CodecError::parameter("JPEG dimensions exceed 65535"));
    }

    // 3-5. Quality, tables and divisors.
    const std::uint8_t quality = effective_quality(options);
    const std::vector<QuantTable> tables = quality_tables(quality, ycc);
    const QuantDivisors luma_div = make_quant_divisors(tables[0]);
    // tables[1] exists only with chroma. The empty divisors are not read otherwise, because the
    // component loop picks them only when ycc is set.
    const QuantDivisors chroma_div = ycc ? make_quant_divisors(tables[1]) : QuantDivisors{};

    const std::size_t w = image.width, h = image.height;
    const JpegSubsampling sub = subsampling_of(options);
    const EncodePath path = choose_encode_path(mode, image.width, image.height, options, token != nullptr);

    // 6. The early routes convert the RGB bytes themselves.
    switch (path) {
        case EncodePath::Stream420Rgb:
            return encode_baseline_420_mcu_row_streaming(Rgb420Source{image.pixel_bytes()}, w, h, tables, luma_div,
                                                         chroma_div, options);
        case EncodePath::Stream444:
            return encode_baseline_444_block_row_streaming(image.pixel_bytes(), w, h, tables, luma_div, chroma_div,
                                                           options);
        case EncodePath::Stream422:
            return encode_baseline_422_block_row_streaming(image.pixel_bytes(), w, h, tables, luma_div, chroma_div,
                                                           options);
        case EncodePath::StreamCmyk:
            return encode_baseline_cmyk_block_row_streaming(image.pixel_bytes(), w, h, tables[0], luma_div, options);
        // Three paths carry on from here: Stream420Planes, StreamGrayscale and WholeImage. They
        // need the sample planes built next.
        default: break;
    }

    // 7-8. Sample planes, chroma downsampled.
    const auto [hf, vf] = ycc ? luma_factors(sub) : std::pair<std::uint8_t, std::uint8_t>{1, 1};
    // Chroma width is padded to whole 8-sample blocks, chroma height only rounded up. At 100 x 75
    // in 4:2:0, cw = 8 * (115 / 16) = 56 and ch = 76 / 2 = 38.
    const std::size_t cw = 8 * ((w + 8 * hf - 1) / (8 * hf)), ch = (h + vf - 1) / vf;
    const PlaneSet planes = TW_TRY(sample_planes(image, sub, cw, ch, token));

    // 9. The streamed routes from planes.
    const auto& v = planes.views;
    switch (path) {
        case EncodePath::Stream420Planes:
            return encode_baseline_420_mcu_row_streaming(Plane420Source{v[0], v[1], v[2], cw, ch}, w, h, tables,
                                                         luma_div, chroma_div, options);
        case EncodePath::StreamGrayscale:
            // Serves L1 as well, since its bits are bytes of 0 or 255 by now.
            return encode_baseline_grayscale_block_row_streaming(v[0], w, h, tables[0], luma_div, options);
        // Only WholeImage goes on; the other four labels returned in the first switch and are
        // listed to keep this one complete.
        case EncodePath::WholeImage:
        case EncodePath::StreamCmyk:
        case EncodePath::Stream420Rgb:
        case EncodePath::Stream444:
        case EncodePath::Stream422: break;
    }

    // 10.1 Coefficients.
    std::vector<CompData> comps;
    // From here on a component is its block grid plus table numbers, and the later steps no longer
    // read samples.
    for (std::size_t c = 0; c < ncomp; ++c) {
        const bool chroma = ycc && c > 0;
        FdctBlocks r = TW_TRY(fdct_quantize(planes.views[c], planes.sizes[c].first, planes.sizes[c].second,
                                            chroma ? chroma_div : luma_div, token));
        CompData d;
        d.blocks = std::move(r.blocks);
        d.blocks_per_row = r.blocks_per_row;
        d.block_rows = r.block_rows;
        // Only the first component carries the sampling factors. Chroma has 1 x 1, as do all CMYK
        // components, because hf and vf are 1 without ycc.
        d.h_factor = c == 0 ? hf : 1;
        d.v_factor = c == 0 ? vf : 1;
        // One index selects the quantisation, DC and AC tables alike: 1 for Cb and Cr, 0 for
        // everything else.
        d.quant_table = d.dc_table = d.ac_table = chroma ? 1 : 0;
        static constexpr std::uint8_t CMYK_IDS[4] = {'C', 'M', 'Y', 'K'};
        d.component_id = mode == ImageMode::Cmyk8 ? CMYK_IDS[c] : static_cast<std::uint8_t>(c + 1);
        comps.push_back(std::move(d));
    }

    // 10.2 Restart interval (checked in progressive mode too).
    const std::uint16_t interval =
        TW_TRY(restart_interval_mcus(options.restart_interval, (comps[0].blocks_per_row + hf - 1) / hf));

    // 10.3 Huffman tables.
    const auto& standard = huffman::standard_derived_tables();
    // An empty slot means the standard table. The slot order here is shared by table_of, lists_of
    // and STANDARD_LISTS.
    std::array<std::optional<huffman::OptimalTable>, 4> optimal;  // DC 0, DC 1, AC 0, AC 1
    if (optimize && !progressive) {
        // A counting pass over the coefficients. It needs the real restart interval because DC
        // prediction starts again at each restart, which changes the symbols that the scan will
        // emit.
        const BaselineFrequencies freq = TW_TRY(baseline_frequencies(comps, hf, vf, interval, token));
        optimal[0] = huffman::optimal_table(freq.dc(0));
        optimal[2] = huffman::optimal_table(freq.ac(0));
        if (ycc) {
            optimal[1] = huffman::optimal_table(freq.dc(1));
            optimal[3] = huffman::optimal_table(freq.ac(1));
        }
    }
    const auto table_of = [&](std::size_t slot) -> const huffman::DerivedHuffmanTable& {
        // Returns a reference into optimal or the standard set, so both must stay alive and
        // unchanged until the scan is written.
        return optimal[slot] ? optimal[slot]->table : standard.tables[slot];
    };
    static const huffman::HuffmanLists* const STANDARD_LISTS[4] = {&huffman::STANDARD_DC_LUMA, &huffman::STANDARD_DC_CHROMA,
                                                                  &huffman::STANDARD_AC_LUMA, &huffman::STANDARD_AC_CHROMA};
    // Must make the same choice as table_of: the lists go into the header and the tables code the
    // scan, and a decoder can read the data only if the two agree.
    const auto lists_of = [&](std::size_t slot) { return optimal[slot] ? optimal[slot]->lists() : *STANDARD_LISTS[slot]; };

    // 10.4 Headers.
    Bytes out;
    marker::write_soi(out);
    // One application marker or the other directly after SOI: Adobe APP14 for CMYK, JFIF APP0 for
    // grayscale and YCbCr. Exif follows it.
    if (mode == ImageMode::Cmyk8) marker::write_adobe_app14(out);
    else marker::write_jfif_app0(out);
    if (options.exif) TW_TRY_VOID(marker::write_exif_app1(out, *options.exif));
    marker::write_dqt(out, 0, tables[0]);
    if (ycc) marker::write_dqt(out, 1, tables[1]);
    std::vector<marker::FrameComponent> frame;
    std::vector<marker::ScanComponent> scan;
    // Frame and scan entries come from the same component list, so their identifiers and order
    // match.
    for (const CompData& c : comps) {
        frame.push_back({c.component_id, c.h_factor, c.v_factor, c.quant_table});
        scan.push_back({c.component_id, c.dc_table, c.ac_table});
    }
    TW_TRY_VOID(marker::write_sof(out, progressive ? marker::SOF_PROGRESSIVE : marker::SOF_BASELINE, image.width,
                                  image.height, frame));

    // 10.6 Progressive scans: their own tables, no restarts.
    if (progressive) {
        // Only the variant with a token returns a status to pass on. Both append their scans to
        // out, and this branch returns before the baseline tables, restart marker and scan header
        // are written.
        if (token != nullptr) TW_TRY_VOID(encode_progressive_scans_exact(out, comps, static_cast<std::uint8_t>(ncomp), token));
        else encode_progressive_without_token(out, comps, static_cast<std::uint8_t>(ncomp));
        TW_TRY_VOID(error::check_cancelled(token));
        marker::write_eoi(out);
        return out;
    }

    // 10.5 Baseline scan.
    write_dht_lists(out, 0, 0, lists_of(0));
    // Class 1 is AC and class 0 is DC, so slot 2 is written here as AC table 0.
    write_dht_lists(out, 1, 0, lists_of(2));
    if (ycc) {
        write_dht_lists(out, 0, 1, lists_of(1));
        write_dht_lists(out, 1, 1, lists_of(3));
    }
    // Has to come before the scan header to apply to that scan, and is left out when there are no
    // restarts.
    if (interval != 0) marker::write_dri(out, interval);
    // A single scan with the full coefficient range 0 to 63 and no successive approximation, as
    // baseline requires.
    marker::write_sos(out, scan, 0, 63, 0, 0);
    // Holds pointers to the tables chosen above, DC pair first and then AC.
    const ScanTables scan_tables{{&table_of(0), &table_of(1)}, {&table_of(2), &table_of(3)}};
    if (token != nullptr) {
        ScanCheckpoint cp{token};
        TW_TRY_VOID(encode_baseline_entropy(out, comps, hf, vf, scan_tables, interval, cp));
    } else if (interval == 0 && !optimize && baseline_420_independent_entropy_is_compatible(comps, hf, vf)) {
        // This route and the two after it are handed the standard tables directly and take no
        // interval, which is why their conditions demand interval == 0 and !optimize.
        encode_baseline_420_independent_entropy(out, comps, standard.dc(0), standard.dc(1), standard.ac(0), standard.ac(1));
    } else if (interval == 0 && !optimize && baseline_422_independent_entropy_is_compatible(comps, hf, vf)) {
        encode_baseline_422_independent_entropy(out, comps, standard.dc(0), standard.dc(1), standard.ac(0), standard.ac(1));
    } else if (interval == 0 && !optimize && baseline_444_independent_entropy_is_compatible(comps, hf, vf)) {
        encode_baseline_444_independent_entropy(out, comps, standard.dc(0), standard.dc(1), standard.ac(0), standard.ac(1));
    } else {
        // The general case without a token: it receives the chosen tables, the sampling factors
        // and the interval, so it covers restarts, optimized tables and layouts that the three
        // routes above decline.
        encode_baseline_without_token(out, comps, hf, vf, scan_tables, interval);
    }

    // 10.7 Closing.
    TW_TRY_VOID(error::check_cancelled(token));
    marker::write_eoi(out);
    return out;
}

}  // namespace tarnwick::codecs::jpeg::encode
