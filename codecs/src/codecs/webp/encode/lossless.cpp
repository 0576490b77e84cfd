// The lossless road and the ALPH payload: palette discovery, the entropy analysis that picks the
// transforms, the simple "VP8L" file and the alpha plane as an indexed image stream.

#include "codecs/webp/encode/lossless.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "codecs/huge_pages.hpp"
#include "codecs/webp/native/encoder/histogram.hpp"
#include "codecs/webp/native/encoder/image_writer.hpp"
#include "codecs/webp/native/encoder/transforms.hpp"
#include "codecs/webp/native/lossless_predict.hpp"

namespace tarnwick::codecs::webp::encode {

namespace {

using error::CodecError;
using native::encoder::EncodingMode;
using native::encoder::LosslessEncodeError;
namespace enc = native::encoder;

// The VP8L header stores width minus one and height minus one in 14 bits each, so 16384 itself
// still fits.
constexpr std::uint32_t MAX_LOSSLESS_SIDE = 16384;

Status checkpoint(const error::WorkToken* token) { return error::check_cancelled(token); }

// Turns a native encoder result into the codec library's Result, with errors going through
// lossless_error. A void result has nothing to move out, hence the separate branch.
template <class T>
Result<T> mapped(enc::EncodeResult<T>&& r) {
    if (!r) return std::unexpected(lossless_error(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// Created on first use and then kept by the encoder, so its buffers carry over between calls.
// encode_lossless_file and alpha_payload share the one scratch, so they must not run at the same
// time on one encoder.
enc::EncoderScratch& scratch_of(WebPEncoder& e) {
    if (!e.lossless_scratch) e.lossless_scratch = std::make_unique<enc::EncoderScratch>();
    return *e.lossless_scratch;
}

void append_le32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Only the budget error carries numbers across. InternalError leaves the switch and ends in the
// general invariant message.
CodecError lossless_error(const LosslessEncodeError& e) {
    switch (e.kind) {
        case LosslessEncodeError::Kind::Cancelled: return CodecError::cancelled();
        case LosslessEncodeError::Kind::WorkBudgetExceeded:
            return CodecError::work_budget_exceeded(e.maximum, e.observed, types::error::ResourceLimit::EncodeWorkUnits);
        case LosslessEncodeError::Kind::InternalError: break;
    }
    return CodecError::internal("WebP lossless encoder invariant failed");
}

Status check_lossless_dimensions(std::uint32_t width, std::uint32_t height) {
    if (width < 1 || height < 1 || width > MAX_LOSSLESS_SIDE || height > MAX_LOSSLESS_SIDE)
        return std::unexpected(CodecError::dimensions("WebP lossless dimensions are invalid"));
    return {};
}

// Picks the transform mode by estimated cost, without trial encodes. The palette is collected
// first, because up to 16 colours settle the mode without any histogram.
Result<LosslessPlan> plan_lossless(std::span<const std::uint32_t> argb, std::uint32_t width, std::uint32_t height,
                                   const error::WorkToken* token) {
    LosslessPlan plan;
    std::set<std::uint32_t> colours;
    // Stops at 257 distinct colours, which is enough to know that a palette of 256 cannot hold
    // them. The set also leaves the palette sorted by ARGB value.
    for (std::size_t i = 0; i < argb.size() && colours.size() < 257; ++i) {
        if (token && i % 1024 == 1023) TW_TRY_VOID(checkpoint(token));
        if (i > 0 && argb[i] == argb[i - 1]) continue;
        colours.insert(argb[i]);
    }
    plan.palette.assign(colours.begin(), colours.end());
    const bool usable = plan.palette.size() <= 256;
    plan.transform_bits = usable ? 5 : 3;
    // With a palette the coded pixels are indices held in green, so red and blue are zero.
    if (plan.palette.size() <= 16) {
        plan.mode = EncodingMode::Palette;
        plan.red_and_blue_always_zero = true;
        return plan;
    }

    // Thirteen histograms: each channel of the pixel and of its difference from the previous
    // pixel, red and blue minus green of both, and a colour hash.
    std::vector<std::array<std::uint32_t, 256>> h(13);
    for (auto& a : h) a.fill(0);
    std::uint32_t prev = argb.empty() ? 0 : argb[0];
    for (std::uint32_t y = 0; y < height; ++y) {
        TW_TRY_VOID(checkpoint(token));
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t i = std::size_t{y} * width + x;
            const std::uint32_t pix = argb[i];
            const std::uint32_t diff = native::lossless::sub(pix, prev);
            prev = pix;
            // Pixels equal to the left or upper neighbour are left out, so the histograms describe
            // the pixels that repeats do not cover. prev is updated before this skip, and at a row
            // start it is the last pixel of the row above. The first pixel is its own predecessor
            // and is never counted.
            if (diff == 0 || (y > 0 && pix == argb[i - width])) continue;
            // k selects the even histogram for the pixel and the odd one for its difference.
            // Green-relative values wrap to a byte: red 10 with green 20 counts in bin 246.
            for (const auto& [k, v] : {std::pair{0, pix}, std::pair{1, diff}}) {
                const std::uint32_t a = v >> 24, r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
                ++h[0 + k][a];
                ++h[4 + k][r];
                ++h[2 + k][g];
                ++h[6 + k][b];
                ++h[8 + k][(r - g) & 0xFF];
                ++h[10 + k][(b - g) & 0xFF];
            }
            ++h[12][((pix + (pix >> 19)) * 0x39C5FBA7u) >> 24];
        }
    }
    // The skip above drops every all-zero difference, so each difference histogram gets one zero
    // back.
    for (int k : {9, 11, 5, 3, 7, 1}) ++h[static_cast<std::size_t>(k)][0];
    std::array<std::uint64_t, 13> e{};
    for (std::size_t k = 0; k < 13; ++k)
        e[k] = enc::histogram::refined_entropy(enc::histogram::entropy_unrefined(h[k]));

    // Tiles are rounded up on both axes: width 100 with 5 bits gives (100 + 31) >> 5 = 4 columns.
    const std::uint64_t tiles = ((std::uint64_t{width} + (1u << plan.transform_bits) - 1) >> plan.transform_bits) *
                                ((std::uint64_t{height} + (1u << plan.transform_bits) - 1) >> plan.transform_bits);
    // The order must match the values of EncodingMode, since the winning position is cast to it
    // below. The two modes built on differences pay a charge per tile, and the palette pays one
    // per entry.
    const std::array<std::uint64_t, 5> cost = {
        e[0] + e[2] + e[4] + e[6],
        e[1] + e[3] + e[5] + e[7] + tiles * 31938408,
        e[0] + e[2] + e[8] + e[10],
        e[1] + e[3] + e[9] + e[11] + tiles * 38461453,
        e[12] + (std::uint64_t{plan.palette.size()} << 26),
    };
    std::size_t best = 0;
    // A tie keeps the earlier mode. The palette comes last, so the break removes it alone when
    // there are too many colours.
    for (std::size_t m = 1; m < 5; ++m) {
        if (m == 4 && !usable) break;
        if (cost[m] < cost[best]) best = m;
    }
    plan.mode = static_cast<EncodingMode>(best);
    // The red and blue histograms to inspect for each mode, in the same order as cost.
    static constexpr std::array<std::array<std::size_t, 2>, 5> PAIRS = {{{4, 6}, {5, 7}, {8, 10}, {9, 11}, {4, 6}}};
    plan.red_and_blue_always_zero = true;
    // Bin 0 is passed over, so the flag survives only if no other value was counted. A grey image
    // under subtract-green has red minus green and blue minus green at 0 throughout, which keeps
    // it true.
    for (std::size_t k : PAIRS[best])
        for (std::size_t i = 1; i < 256; ++i) plan.red_and_blue_always_zero &= h[k][i] == 0;
    return plan;
}

Result<Bytes> encode_lossless_file(const PreparedPixels& pixels, std::uint32_t width, std::uint32_t height,
                                   WebPEncoder& encoder, const error::WorkToken* token) {
    enc::EncoderScratch& s = scratch_of(encoder);
    TW_TRY_VOID(checkpoint(token));
    TW_TRY_VOID(check_lossless_dimensions(width, height));
    const std::size_t n = std::size_t{width} * height;
    const std::size_t channels = pixels.layout == 1 ? 4 : 3;
    const std::span<const std::uint8_t> src = pixels.bytes();
    // Layout 0 is read as three bytes per pixel and layout 1 as four. The size test keeps the
    // packing loop inside the source.
    if (pixels.layout > 1 || src.size() < n * channels)
        return std::unexpected(CodecError::internal("WebP prepared pixels are shorter than the image"));

    std::vector<std::uint32_t> argb;
    memory::clear_with_room(argb, n);
    // The loop below writes all n words, so clearing them first would be wasted work.
    memory::resize_uninitialized(argb, n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = src.data() + i * channels;
        const std::uint32_t a = channels == 4 ? p[3] : 0xFF;
        // A fully transparent pixel's colour is invisible: clearing it makes runs and palettes.
        argb[i] = a == 0 ? 0 : a << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    }
    TW_TRY_VOID(checkpoint(token));

    LosslessPlan plan = TW_TRY(plan_lossless(argb, width, height, token));
    Bytes stream = TW_TRY(mapped(enc::encode_frame_stream(argb, width, height, pixels.layout == 1, plan.mode,
                                                          plan.red_and_blue_always_zero, plan.transform_bits,
                                                          std::move(plan.palette), s, token)));
    const std::size_t l = stream.size();
    // Leaves room for the headers and the pad byte, so neither 32-bit size field can wrap.
    if (l > 0xFFFFFFFFu - 20) return std::unexpected(CodecError::dimensions("WebP chunk payload exceeds addressable size"));
    Bytes out;
    out.reserve(20 + l + l % 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts what follows its own field: "WEBP", the chunk header, the payload and
    // its padding. A 101-byte stream gives 114 here and a file of 122 bytes, while the chunk's own
    // size stays 101.
    append_le32(out, static_cast<std::uint32_t>(12 + l + l % 2));
    out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    append_le32(out, static_cast<std::uint32_t>(l));
    TW_TRY_VOID(mapped(enc::extend_bytes_with_checkpoint(out, stream, token)));
    if (l % 2) out.push_back(0);
    stream.clear();
    s.bytes = std::move(stream);  // the next stream's allocation
    return out;
}

// Builds one header byte followed by either a compressed index stream or the raw plane. The
// distinct alpha values become a palette, and the plane is coded as packed indices into it.
Result<Bytes> alpha_payload(const PreparedPixels& pixels, std::uint32_t width, std::uint32_t height,
                            WebPEncoder& encoder, const error::WorkToken* token) {
    const std::size_t n = std::size_t{width} * height;
    const std::span<const std::uint8_t> src = pixels.bytes();
    // Dividing the source size avoids multiplying n by 4, which could overflow.
    if (pixels.layout != 1 || width == 0 || height == 0 || src.size() / 4 < n)
        return std::unexpected(CodecError::internal("WebP alpha plane needs RGBA pixels"));
    // The alpha bytes are read in place: a copy of the plane would be fresh memory, which costs
    // more than the reads.
    const auto alpha_at = [&](std::size_t i) { return src[4 * i + 3]; };
    // The checkpoints are spent up front, so the plain scans over the alpha bytes below run
    // without any.
    if (token)
        for (std::size_t end = 1024; end <= n; end += 1024) TW_TRY_VOID(checkpoint(token));  // one per 1024 pixels
    enc::EncoderScratch& s = scratch_of(encoder);

    std::array<bool, 256> seen{};
    for (std::size_t i = 0; i < n; ++i) seen[alpha_at(i)] = true;
    std::vector<std::uint8_t> p;
    // Ascending order without a sort. The image is not empty, so count lies between 1 and 256.
    for (unsigned v = 0; v < 256; ++v)
        if (seen[v]) p.push_back(static_cast<std::uint8_t>(v));
    const std::size_t count = p.size();

    // Reorder greedily when the sorted values step both up and down as signed bytes.
    unsigned flags = 0;
    std::uint8_t predict = 0;
    // The palette is stored as byte differences, so the steps are judged modulo 256: from 100 to
    // 250 is +150, which reads as -106.
    for (std::uint8_t v : p) {
        const auto d = static_cast<std::int8_t>(static_cast<std::uint8_t>(v - predict));
        if (d > 0) flags |= 1;
        if (d < 0) flags |= 2;
        predict = v;
    }
    if (flags == 3) {
        std::size_t end = count;
        // Moves alpha 0 to the last place and shrinks end, so the greedy pass leaves it there.
        if (count >= 18 && p[0] == 0) {
            std::swap(p[0], p[count - 1]);
            --end;
        }
        predict = 0;
        // Each place takes the remaining value nearest to the one before it, starting from 0. The
        // sorted pair 100, 250 becomes 250, 100, because 250 is only 6 away from 0 when wrapped.
        // best_d starts above the largest possible distance of 128, so a candidate is always
        // found.
        for (std::size_t i = 0; i < end; ++i) {
            std::size_t best = i;
            int best_d = 256;
            for (std::size_t k = i; k < end; ++k) {
                const int d = std::abs(static_cast<int>(static_cast<std::int8_t>(static_cast<std::uint8_t>(p[k] - predict))));
                if (d < best_d) {
                    best_d = d;
                    best = k;
                }
            }
            std::swap(p[i], p[best]);
            predict = p[i];
        }
    }
    std::array<std::uint8_t, 256> map{};
    std::vector<std::uint32_t> palette(count);
    for (std::size_t i = 0; i < count; ++i) {
        map[p[i]] = static_cast<std::uint8_t>(i);
        // Each entry is the wrapped difference from the one before, placed in green: values 10,
        // 200 are stored as 10, 190. This has to follow the reordering, as do the indices in map.
        palette[i] = std::uint32_t{static_cast<std::uint8_t>(p[i] - (i ? p[i - 1] : 0))} << 8;
    }

    const unsigned xbits = native::lossless::bundling_bits(static_cast<unsigned>(count));
    // One word holds 1 << xbits indices and a partial word is rounded up: width 10 with xbits 3
    // takes 2 words.
    const std::size_t packed_width = (std::size_t{width} + (std::size_t{1} << xbits) - 1) >> xbits;
    memory::clear_with_room(s.indices, packed_width * height);
    memory::resize_uninitialized(s.indices, packed_width * height);  // the packing writes every word
    const auto index_at = [&](std::size_t i) -> enc::EncodeResult<std::uint32_t> { return map[alpha_at(i)]; };
    TW_TRY_VOID(mapped(enc::pack_indices(s.indices, width, height, xbits, index_at, token)));

    // Takes over the scratch buffer for the output and leaves an empty one behind, because the
    // image writers below use s.bytes as work space while w fills stream.
    Bytes stream = std::move(s.bytes);
    stream.clear();
    s.bytes = {};
    enc::LosslessBitWriter w(stream, token);
    // Eleven bits, lowest first: 1 for a transform present, 3 for colour indexing in two bits,
    // then count minus one in eight. Two values give 7 + 8 = 15, and 256 values give 2047, which
    // just fits.
    TW_TRY_VOID(mapped(w.put(7 + ((count - 1) << 3), 11)));
    TW_TRY_VOID(mapped(enc::write_image_stream_configured_with_scratch(
        w, palette, static_cast<std::uint32_t>(count), {false, 3, 20, 0}, s.bytes, s.tokens, token)));
    // A zero bit ends the transform list, so it must stand between the palette and the index
    // image.
    TW_TRY_VOID(mapped(w.put(0, 1)));
    TW_TRY_VOID(mapped(enc::write_image_stream_configured_with_scratch(
        w, s.indices, static_cast<std::uint32_t>(packed_width), {true, 5, 32, 2}, s.bytes, s.tokens, token)));
    TW_TRY_VOID(mapped(w.finish()));

    Bytes out;
    // Compression has to be strictly smaller than one byte per pixel; a tie is stored raw. The low
    // bits of the header byte name the method, 1 for lossless and 0 for none, and the filter bits
    // stay zero.
    if (stream.size() < n) {
        out.reserve(1 + stream.size());
        out.push_back(0x01);
        TW_TRY_VOID(mapped(enc::extend_bytes_with_checkpoint(out, stream, token)));
    } else {
        Bytes plane(n);
        for (std::size_t i = 0; i < n; ++i) plane[i] = alpha_at(i);
        out.reserve(1 + n);
        out.push_back(0x00);
        TW_TRY_VOID(mapped(enc::extend_bytes_with_checkpoint(out, plane, token)));
    }
    // Hands the allocation back to the scratch for the next call, whichever form was chosen.
    stream.clear();
    s.bytes = std::move(stream);
    return out;
}

}  // namespace tarnwick::codecs::webp::encode
