// The VP8 pipeline's plane geometry, the key-frame header and the frame drivers.
// See also: encoder.hpp.

#include "codecs/webp/encode/vp8/encoder.hpp"

#include <algorithm>
#include <limits>

#include "codecs/webp/encode/mod.hpp"
#include "codecs/webp/encode/vp8/analysis.hpp"
#include "codecs/webp/encode/vp8/mode_decision.hpp"
#include "codecs/webp/encode/vp8/partition.hpp"
#include "codecs/webp/encode/vp8/probability.hpp"
#include "codecs/webp/encode/vp8/residual.hpp"

namespace tarnwick::codecs::webp::encode::vp8::encoder {

// Turns pixels or ready YUV planes into a VP8 key frame and, for pixels, wraps that frame in a
// complete file. The two pixel entries check the dimensions, then the buffer length, convert to
// YUV and hand the planes to encode_vp8_planes. There the planes are padded to whole macroblocks,
// analysed, run through mode decision and used to adapt coefficient probabilities; the first
// partition and the token partition are then coded and joined behind the header. Later stages
// reuse the records of earlier ones, so the order is fixed, and an error or a cancelled token ends
// the run between stages.
PlaneGeometry PlaneGeometry::of(std::uint32_t width, std::uint32_t height) noexcept {
    PlaneGeometry g;
    g.width = width;
    g.height = height;
    // Subtracting the halved size rounds up without an addition: width 5 gives 5 - 2 = 3 chroma
    // columns.
    g.uv_width = g.width - g.width / 2;
    g.uv_height = g.height - g.height / 2;
    // Width 17 becomes (17 + 15) / 16 * 16 = 32, hence two macroblocks across, while 16 stays 16.
    g.padded_width = (g.width + 15) / 16 * 16;
    g.padded_height = (g.height + 15) / 16 * 16;
    g.mb_w = g.padded_width / 16;
    g.mb_h = g.padded_height / 16;
    g.n_mb = g.mb_w * g.mb_h;
    return g;
}

Result<Bytes> build_frame_header(std::uint32_t width, std::uint32_t height, std::uint32_t first_partition_size,
                                 std::optional<std::size_t> capacity) {
    // Truncated fields would describe another picture, so a frame that cannot be described is refused.
    if (width > MAX_DIMENSION || height > MAX_DIMENSION || first_partition_size > MAX_FIRST_PARTITION)
        return std::unexpected(error::CodecError::dimensions("WebP lossy dimensions are invalid"));
    Bytes out;
    if (capacity) out.reserve(*capacity);
    // The size starts at bit 5, so its low three bits share the first byte with the flags. A size
    // of 1001 gives the bytes 0x30, 0x7D, 0x00. The limit checked above keeps the shifted value
    // within 24 bits.
    const std::uint32_t tag = (first_partition_size << 5) | 0x10;  // key frame, version 0, shown
    out.push_back(static_cast<std::uint8_t>(tag & 0xFF));
    out.push_back(static_cast<std::uint8_t>((first_partition_size >> 3) & 0xFF));
    out.push_back(static_cast<std::uint8_t>((first_partition_size >> 11) & 0xFF));
    out.insert(out.end(), {0x9D, 0x01, 0x2A});
    out.push_back(static_cast<std::uint8_t>(width & 0xFF));
    // The mask keeps the six upper bits of a 14-bit dimension and leaves the top two bits, the
    // format's scaling field, at zero. Width 300 is written as 0x2C, 0x01.
    out.push_back(static_cast<std::uint8_t>((width >> 8) & 0x3F));
    out.push_back(static_cast<std::uint8_t>(height & 0xFF));
    out.push_back(static_cast<std::uint8_t>((height >> 8) & 0x3F));
    return out;
}

Status check_lossy_dimensions(std::uint32_t width, std::uint32_t height) {
    // Zero is refused here but not by build_frame_header, which tests the upper limits alone.
    // check_pixel_buffer divides by the width, so the pixel entries need this check first.
    if (width == 0 || height == 0 || width > MAX_DIMENSION || height > MAX_DIMENSION)
        return std::unexpected(error::CodecError::dimensions("WebP lossy dimensions are invalid"));
    return {};
}

Result<Bytes> pad_plane_with_token(Bytes plane, std::size_t width, std::size_t height, std::size_t padded_width,
                                   std::size_t padded_height, const error::WorkToken* token, std::uint64_t& counter) {
    // A plane that already fits passes through without a new buffer and without moving the
    // counter.
    if (width == padded_width && height == padded_height) return plane;
    // With these bounds the highest index read below is width * height - 1, and the fill of the
    // right margin never has a negative length.
    if (plane.size() < width * height || width > padded_width || height > padded_height)
        return std::unexpected(error::CodecError::internal("VP8 plane is smaller than its dimensions"));
    Bytes out(padded_width * padded_height);
    const std::size_t last_x = width == 0 ? 0 : width - 1, last_y = height == 0 ? 0 : height - 1;
    if (width == 0 || height == 0) {
        // Nothing to repeat: the plane stays zero.
    } else if (!token) {
        // Row form without checkpoints: copy the source row, then fill the margin with its last
        // pixel. Rows below the picture clamp to last_y and so repeat the bottom row.
        for (std::size_t y = 0; y < padded_height; ++y) {
            const std::uint8_t* src = plane.data() + std::min(y, last_y) * width;
            std::uint8_t* dst = out.data() + y * padded_width;
            std::copy_n(src, width, dst);
            std::fill(dst + width, dst + padded_width, src[last_x]);
        }
    } else {
        // Writes the same bytes as the row form, but pixel by pixel so that the token can be
        // polled in the middle of a row. With width 5, output column 9 reads source column 4.
        for (std::size_t y = 0; y < padded_height; ++y)
            for (std::size_t x = 0; x < padded_width; ++x) {
                out[y * padded_width + x] = plane[std::min(y, last_y) * width + std::min(x, last_x)];
                // The count stops at its maximum instead of wrapping. It carries over from plane
                // to plane: a 20 x 20 picture pads to 1024 luma pixels, which triggers one check,
                // and its two 256-pixel chroma planes bring the count to 1536.
                if (counter < std::numeric_limits<std::uint64_t>::max()) ++counter;
                if (counter % 1024 == 0) TW_TRY_VOID(error::check_cancelled(token));
            }
    }
    return out;
}

namespace {

Status checkpoint(const error::WorkToken* token) { return error::check_cancelled(token); }

// One mode-decision pass; every pass starts from the RFC 6386 default probabilities.
Result<std::vector<frame::MacroblockResult>> select_pass(const frame::YuvPlanes& planes, const PlaneGeometry& g,
                                                         const AnalysisResult& analysis,
                                                         const Vp8FrameOptions& options, bool second_pass) {
    frame::ModeDecisionOptions mode_options;
    mode_options.quality = static_cast<double>(options.quality);
    mode_options.token = options.token;
    mode_options.method = options.method;
    // This flag is the one setting that differs between the two searches of method 6; both also
    // receive the same reconstruction target.
    mode_options.second_pass = second_pass;
    mode_options.reconstruction = options.reconstruction;
    return frame::select_frame(planes, g.padded_width, g.padded_height, analysis, mode_options);
}

// Renumbers the merged segments, then learns the probabilities the pass's levels ask for.
Result<probability::CoefficientProbabilities> renumber_and_adapt(std::vector<frame::MacroblockResult>& macroblocks,
                                                                 const std::array<std::uint8_t, 4>& remap,
                                                                 const PlaneGeometry& g,
                                                                 const Vp8FrameOptions& options) {
    // The search works with the segment numbers of the analysis, while params holds the merged
    // set, so each result list must pass through here exactly once before it is coded. The mask
    // keeps the index inside the four entries of remap.
    for (auto& mb : macroblocks) mb.segment = remap[mb.segment & 3];
    // Method 0 learns from the first 50 macroblocks only.
    const std::size_t counted = options.method == 0 ? std::min<std::size_t>(g.n_mb, 50) : g.n_mb;
    auto probabilities = TW_TRY(probability::adapt_coefficients(macroblocks, counted, g.mb_w, options.method > 2,
                                                                options.token));
    TW_TRY_VOID(checkpoint(options.token));
    return probabilities;
}

}  // namespace

Result<Bytes> encode_vp8_planes(frame::YuvPlanes planes, std::uint32_t width, std::uint32_t height,
                                const Vp8FrameOptions& options) {
    TW_TRY_VOID(check_lossy_dimensions(width, height));
    const PlaneGeometry g = PlaneGeometry::of(width, height);
    // Shared by the three padding calls, so the interval between checkpoints runs on across
    // planes.
    std::uint64_t counter = 0;
    const error::WorkToken* token = options.token;
    planes.y = TW_TRY(pad_plane_with_token(std::move(planes.y), g.width, g.height, g.padded_width, g.padded_height,
                                           token, counter));
    // The padded luma sizes are multiples of 16, so their halves are exact. Width 17 has 9 chroma
    // columns, padded to 16.
    planes.u = TW_TRY(pad_plane_with_token(std::move(planes.u), g.uv_width, g.uv_height, g.padded_width / 2,
                                           g.padded_height / 2, token, counter));
    planes.v = TW_TRY(pad_plane_with_token(std::move(planes.v), g.uv_width, g.uv_height, g.padded_width / 2,
                                           g.padded_height / 2, token, counter));

    TW_TRY_VOID(checkpoint(token));
    const AnalysisResult analysis =
        TW_TRY(analysis::analyze(planes, g.padded_width, g.padded_height, options.quality, options.method, token));
    TW_TRY_VOID(checkpoint(token));
    SegmentParams params = analysis::segment_params(analysis, static_cast<double>(options.quality));
    TW_TRY_VOID(checkpoint(token));

    std::vector<frame::MacroblockResult> macroblocks = TW_TRY(select_pass(planes, g, analysis, options, false));
    TW_TRY_VOID(checkpoint(token));
    // Merging happens once, after the first search, and the same remap serves both passes. params
    // must be merged before the first partition is written, because the macroblocks then carry the
    // merged numbers.
    const std::array<std::uint8_t, 4> remap = analysis::simplify_segments(params);
    probability::CoefficientProbabilities probabilities = TW_TRY(renumber_and_adapt(macroblocks, remap, g, options));
    // Method 6 searches again with trellis quantisation; the first pass's probabilities are not fed to it.
    if (options.method > 5) {
        // The new list replaces the old one and carries unmerged segment numbers again.
        // Renumbering and adaptation are therefore repeated, and the probabilities match the
        // levels that will be coded.
        macroblocks = TW_TRY(select_pass(planes, g, analysis, options, true));
        TW_TRY_VOID(checkpoint(token));
        probabilities = TW_TRY(renumber_and_adapt(macroblocks, remap, g, options));
    }

    // Both partitions must use the same probabilities, since a decoder reads the tokens with those
    // announced in the first partition.
    const Bytes first = TW_TRY(partition::encode_first_partition(macroblocks, g.mb_w, params, probabilities,
                                                                 options.method > 2, token));
    TW_TRY_VOID(checkpoint(token));
    const Bytes tokens =
        TW_TRY(residual::encode_coefficients(macroblocks, g.mb_w, probabilities.probabilities, token));
    TW_TRY_VOID(checkpoint(token));

    std::optional<std::size_t> capacity;
    // Ten header bytes plus both partitions: 200 and 3000 bytes reserve 3210. With a token the
    // vector grows as needed.
    if (!token) capacity = 10 + first.size() + tokens.size();
    // Tested before the cast to 32 bits, which could otherwise turn an oversized length into a
    // small one that build_frame_header accepts.
    if (first.size() > MAX_FIRST_PARTITION)
        return std::unexpected(error::CodecError::dimensions("WebP lossy dimensions are invalid"));
    // The header carries the unpadded dimensions, so a decoder crops the padding away.
    Bytes out = TW_TRY(build_frame_header(width, height, static_cast<std::uint32_t>(first.size()), capacity));
    // The first partition has to come directly after the header, because a decoder finds the
    // tokens by skipping the size stored in the tag.
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), tokens.begin(), tokens.end());
    return out;
}

namespace {

// Pixel count times the bytes per pixel, or InternalError when the buffer holds fewer.
Status check_pixel_buffer(std::size_t size, std::uint32_t width, std::uint32_t height, std::size_t channels) {
    // Dividing avoids a product that could overflow, and rounding down still catches a buffer one
    // byte short. For 4 x 2 RGB, 23 bytes give 23 / 3 / 4 = 1 and are refused, while 24 give 2.
    // Longer buffers pass. The width must not be zero.
    if (size / channels / width < height)
        return std::unexpected(error::CodecError::internal("VP8 pixel buffer is shorter than its dimensions"));
    return {};
}

}  // namespace

Result<Bytes> encode_vp8_lossy(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                               const Vp8FrameOptions& options) {
    TW_TRY_VOID(check_lossy_dimensions(width, height));
    TW_TRY_VOID(check_pixel_buffer(rgb.size(), width, height, 3));
    TW_TRY_VOID(checkpoint(options.token));
    frame::YuvPlanes planes = TW_TRY(frame::rgb_to_yuv_planes(rgb, width, height, options.token));
    TW_TRY_VOID(checkpoint(options.token));
    const Bytes vp8 = TW_TRY(encode_vp8_planes(std::move(planes), width, height, options));
    TW_TRY_VOID(checkpoint(options.token));
    return simple_lossy_file(vp8);
}

Result<Bytes> encode_vp8_lossy_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                    std::span<const std::uint8_t> alpha_payload, const Vp8FrameOptions& options) {
    TW_TRY_VOID(check_lossy_dimensions(width, height));
    TW_TRY_VOID(check_pixel_buffer(rgba.size(), width, height, 4));
    TW_TRY_VOID(checkpoint(options.token));
    frame::YuvPlanes planes = TW_TRY(frame::rgba_to_yuv_planes_internal(rgba, width, height, options.token));
    // Runs on the unpadded planes, whose pixels still line up with the RGBA input. Padding
    // afterwards repeats edges that are already smoothed.
    TW_TRY_VOID(frame::smoothen_transparent_blocks(rgba, width, height, planes, options.token));
    TW_TRY_VOID(checkpoint(options.token));
    const Bytes vp8 = TW_TRY(encode_vp8_planes(std::move(planes), width, height, options));
    TW_TRY_VOID(checkpoint(options.token));
    return lossy_file_with_alpha(width, height, alpha_payload, vp8);
}

}  // namespace tarnwick::codecs::webp::encode::vp8::encoder
