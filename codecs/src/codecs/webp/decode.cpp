// The WebP branch of the decode dispatcher and the one mapping of the WebP decoder's errors into
// the codec library's.

#include "codecs/webp/decode.hpp"

#include <algorithm>
#include <string>

#include "byte_cursor.hpp"
#include "codecs/huge_pages.hpp"
#include "codecs/webp/native/decoder.hpp"
#include "codecs/webp/native/extended.hpp"
#include "codecs/webp/native/lossless.hpp"
#include "codecs/webp/native/vp8.hpp"
#include "decode_policy.hpp"

namespace tarnwick::codecs::webp::decode {

using error::CodecError;
using native::decoder::DecodingError;
using native::decoder::WebPDecoder;
using Kind = native::decoder::WebPRiffChunk::Kind;

CodecError decode_error(DecodingError e, std::uint64_t input_length, std::optional<ErrorContext> context) {
    CodecError out;
    if (e == DecodingError::IoError) {
        const std::uint64_t minimum = input_length == UINT64_MAX ? input_length : input_length + 1;
        out = CodecError::need_more("WebP decoder failure: IoError", minimum);
    } else {
        out = CodecError::malformed("WebP decoder failure: " + std::string(native::decoder::name(e)));
    }
    if (context) out = CodecError::at(std::move(out), context->label, context->offset);
    return out;
}

std::uint64_t consumed_length(std::span<const std::uint8_t> input) noexcept {
    if (input.size() < 8) return input.size();
    const std::uint64_t riff = std::uint64_t{ByteCursor::load_u32le(input.subspan(4).first<4>())} + 8;
    return std::min<std::uint64_t>(riff, input.size());
}

Status verify(std::span<const std::uint8_t> input) {
    auto d = WebPDecoder::create(input);
    if (!d) return std::unexpected(decode_error(d.error(), input.size(), std::nullopt));
    return {};
}

namespace {

using Output = native::lossless::LosslessDecoder::Output;

// One picture into the output (RGBA with alpha, else RGB), which is made only once the
// bitstream has shown it can fill it; returns where a failure is reported.
native::decoder::DecodeResult<void> decode_picture(WebPDecoder& d, const Output& output,
                                                   std::uint64_t& location) {
    if (d.animated()) {
        location = d.chunk(Kind::Anmf)->start - 8;
        d.reset_animation();
        auto frame = d.read_frame(output());
        d.reset_animation();  // releases the canvas
        if (!frame) return std::unexpected(frame.error());
        return {};
    }
    if (const auto vp8l = d.chunk(Kind::Vp8l)) {
        location = vp8l->start;
        native::lossless::LosslessDecoder dec(d.payload(*vp8l));
        if (!d.has_alpha()) return dec.decode_frame_rgb(d.width(), d.height(), output);
        // Straight into the output: the coded image is never wider than the picture.
        return dec.decode_frame(d.width(), d.height(), output);
    }
    location = d.chunk(Kind::Vp8)->start;
    // The bitstream's size is compared with the canvas before its planes are allocated.
    const auto same = [&](std::uint32_t w, std::uint32_t h) -> native::decoder::DecodeResult<void> {
        if (w != d.width() || h != d.height()) return std::unexpected(DecodingError::InconsistentImageSizes);
        return {};
    };
    const auto frame = TW_TRY(native::vp8::Vp8Decoder::decode_frame(d.payload(*d.chunk(Kind::Vp8)), same));
    const std::span<std::uint8_t> out = output();
    if (!d.has_alpha()) {
        frame.fill_rgb(out);
        return {};
    }
    frame.fill_rgba(out);
    if (const auto alph = d.chunk(Kind::Alph)) {
        const auto alpha = TW_TRY(native::extended::read_alpha_chunk(d.payload(*alph), d.width(), d.height()));
        native::extended::unfilter_alpha(alpha, d.width(), d.height(), out);
    } else {
        for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    }
    return {};
}

}  // namespace

Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const error::WorkToken* token) {
    auto opened = WebPDecoder::create(input);
    if (!opened) return std::unexpected(decode_error(opened.error(), input.size(), std::nullopt));
    WebPDecoder& d = *opened;
    // The pixel limit before the one allocation of the output.
    TW_TRY_VOID(decode_policy::check_image_pixels(d.width(), d.height(), "WebP"));
    TW_TRY_VOID(error::check_cancelled(token));
    const std::size_t channels = d.has_alpha() ? 4 : 3;
    types::Bytes pixels;
    // A still picture writes every byte before it succeeds, and a failure drops the buffer; an
    // animation composes frames over a canvas that may leave areas as they were.
    const bool whole = !d.animated();
    const auto output = [&] {
        const std::size_t n = std::size_t{d.width()} * d.height() * channels;
        pixels = whole ? memory::huge_uninitialized_bytes(n) : memory::huge_zeroed_bytes(n);
        return std::span(pixels);
    };

    std::uint64_t location = 0;
    if (auto r = decode_picture(d, output, location); !r)
        return std::unexpected(decode_error(r.error(), input.size(), ErrorContext{location, "webp_bitstream"}));

    DecodeOutcome out;
    out.consumed = consumed_length(input);
    auto& img = out.image;
    img.pixels = std::move(pixels);
    img.width = d.width();
    img.height = d.height();
    img.mode = d.has_alpha() ? types::ImageMode::Rgba8 : types::ImageMode::Rgb8;
    img.color_type = d.has_alpha() ? types::ColorType::Rgba8 : types::ColorType::Rgb8;
    if (d.has_alpha()) img.source.transparency_kind = types::TransparencyKind::UnassociatedAlpha;
    for (const auto& m : d.metadata())
        img.metadata.push_back({types::Bytes(m.name.begin(), m.name.end()), m.payload});
    for (const auto& o : d.opaque())
        img.opaque_blocks.push_back({types::Bytes(o.name.begin(), o.name.end()), o.payload, true});
    return out;
}

}  // namespace tarnwick::codecs::webp::decode
