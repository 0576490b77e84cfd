// Public entry points of the codec library.

#include "tarnwick.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "decode_policy.hpp"

namespace tarnwick {

using types::ImageFormat;
using types::error::ImageError;

namespace {

// The length test comes first, so a signature that would run past the end of the input counts as a
// mismatch and is never read: "WEBP" at offset 8 needs at least 12 bytes.
bool starts(std::span<const std::uint8_t> in, std::size_t at, std::string_view s) {
    return in.size() >= at + s.size() && std::memcmp(in.data() + at, s.data(), s.size()) == 0;
}

bool avif_brand(std::span<const std::uint8_t> in, std::size_t at) {
    return starts(in, at, "avif") || starts(in, at, "avis");
}

}  // namespace

// Looks only at signature bytes near the start, so a match does not promise that the rest decodes.
// The order matters: each early return on length guarantees the bytes that later tests index
// directly.
std::expected<ImageFormat, ImageError> detect_format(std::span<const std::uint8_t> in) noexcept {
    const std::size_t n = in.size();
    const auto unknown = std::unexpected(ImageError::unknown_format());
    if (n < 3) {
        // BMP is the one format recognised from two bytes; the other signatures need at least
        // three.
        if (n == 2 && starts(in, 0, "BM")) return ImageFormat::Bmp;
        return unknown;
    }
    if (in[0] == 0xFF && in[1] == 0xD8 && in[2] == 0xFF) return ImageFormat::Jpeg;
    static constexpr std::array<std::uint8_t, 8> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (n >= 8 && std::equal(png.begin(), png.end(), in.begin())) return ImageFormat::Png;
    if (n >= 6 && starts(in, 0, "GIF8") && (starts(in, 4, "7a") || starts(in, 4, "9a"))) return ImageFormat::Gif;
    if (starts(in, 0, "BM")) return ImageFormat::Bmp;
    // The TIFF and ICO tests below read four bytes without a length check of their own, so a
    // three-byte input has to leave here.
    if (n == 3) return unknown;
    // The 16-byte minimum covers in[15], the last character of the first chunk's tag. A RIFF/WEBP
    // file whose first chunk has another tag matches nothing further down and ends as unknown.
    if (starts(in, 0, "RIFF") && n >= 12 && starts(in, 8, "WEBP") && n >= 16 && starts(in, 12, "VP8") &&
        (in[15] == ' ' || in[15] == 'L' || in[15] == 'X'))
        return ImageFormat::WebP;
    static constexpr std::array<std::array<std::uint8_t, 4>, 6> tiff = {{
        {0x49, 0x49, 0x2A, 0x00}, {0x49, 0x49, 0x2B, 0x00}, {0x49, 0x49, 0x00, 0x2A},
        {0x4D, 0x4D, 0x2A, 0x00}, {0x4D, 0x4D, 0x00, 0x2A}, {0x4D, 0x4D, 0x00, 0x2B},
    }};
    for (const auto& t : tiff)
        if (std::equal(t.begin(), t.end(), in.begin())) return ImageFormat::Tiff;
    if (in[0] == 0 && in[1] == 0 && (in[2] == 1 || in[2] == 2) && in[3] == 0) return ImageFormat::Ico;
    if (n >= 12 && starts(in, 4, "ftyp")) {
        if (avif_brand(in, 8)) return ImageFormat::Avif;
        if (starts(in, 8, "mif1") || starts(in, 8, "msf1")) {
            // The first four bytes are the big-endian size of the ftyp box. The compatible brands
            // start at offset 16, after the major brand and the minor version.
            const std::uint64_t s = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                                    (std::uint32_t{in[2]} << 8) | in[3];
            // The box must hold at least one compatible brand (16 + 4 = 20), end within the input
            // and be a whole number of four-byte fields. With s = 24 the brands at 16 and 20 are
            // tried.
            if (s >= 20 && s <= n && s % 4 == 0)
                for (std::size_t at = 16; at + 4 <= s; at += 4)
                    if (avif_brand(in, at)) return ImageFormat::Avif;
        }
    }
    return unknown;
}

// Uses the format as given and measures no metadata, so a caller with a metadata limit must apply
// it beforehand.
std::expected<DecodeResult, ImageError> decode_selected_after_policy_checks(std::span<const std::uint8_t> input,
                                                                            ImageFormat format,
                                                                            std::optional<std::uint64_t> budget) {
    // The token lives in this frame and the codec gets only a pointer to it, or null when there is
    // none.
    auto token = work_budget_token(budget, types::error::ResourceLimit::DecodeWorkUnits);
    // detect_format still recognises AVIF, so decode() reports such a file as disabled, not as an
    // unknown format.
    if (format == ImageFormat::Avif) return std::unexpected(ImageError::avif_disabled());
    auto outcome = codecs::decode_codec(input, format, token ? &*token : nullptr);
    if (!outcome)
        return std::unexpected(outcome.error().context("decode").into_image_error_with_mode(format, CodecStage::StillDecode));
    if (auto ok = outcome->image.validate(); !ok) return std::unexpected(std::move(ok).error());
    for (auto& d : outcome->diagnostics) d.stage = CodecStage::StillDecode;
    // Leftover bytes do not fail the decode. If 90 of 100 bytes were consumed, the diagnostic's
    // offset is 90, the first unread byte; a codec that gives no count gets no such diagnostic.
    if (outcome->consumed && *outcome->consumed < input.size()) {
        types::DecodeDiagnostic d;
        d.offset = *outcome->consumed;
        d.name = "trailing_input";
        // The field is a raw byte; 2 is DiagnosticKind::TrailingInput.
        d.kind = 2;
        d.stage = CodecStage::StillDecode;
        d.format = format;
        outcome->diagnostics.push_back(d);
    }
    return DecodeResult{outcome->consumed, std::move(outcome->image), std::move(outcome->diagnostics), format};
}

std::expected<DecodeResult, ImageError> decode(std::span<const std::uint8_t> input) {
    auto format = detect_format(input);
    if (!format) return std::unexpected(std::move(format).error());
    if (auto ok = decode_policy::DecodePolicy::check_metadata_bytes(std::nullopt, input, *format,
                                                                    capabilities::CodecOperation::StillDecode);
        !ok)
        return std::unexpected(std::move(ok).error());
    return decode_selected_after_policy_checks(input, *format, std::nullopt);
}

std::expected<std::vector<std::uint8_t>, ImageError> encode_default(const types::DecodedImage& image,
                                                                    ImageFormat format) {
    const auto options = capabilities::default_encode_options(format);
    // AVIF has no options record; the encode entry refuses it before looking at options.
    return encode_with_policy(image, format, options.value_or(capabilities::EncodeOptions{}), {});
}

std::expected<std::vector<std::uint8_t>, ImageError> encode_with_policy(const types::DecodedImage& image,
                                                                        ImageFormat format,
                                                                        const capabilities::EncodeOptions& options,
                                                                        const capabilities::EncodePolicy& policy) {
    auto token = work_budget_token(policy.work_budget, types::error::ResourceLimit::EncodeWorkUnits);
    auto out = codecs::encode_format_with_token(image, format, options, token ? &*token : nullptr);
    if (!out) return out;
    // Compared with the finished output, so the limit bounds what is returned, not the work spent
    // producing it. A limit of 1000 accepts 1000 bytes and refuses 1001, discarding the encoded
    // data.
    if (policy.max_output_bytes && out->size() > *policy.max_output_bytes) {
        ImageError e;
        e.kind = types::error::ImageErrorKind::LimitExceeded;
        e.format = format;
        e.operation = capabilities::CodecOperation::StillEncode;
        e.resource = types::error::ResourceLimit::EncodedOutputBytes;
        e.maximum = *policy.max_output_bytes;
        e.observed = out->size();
        return std::unexpected(std::move(e));
    }
    return out;
}

}  // namespace tarnwick
