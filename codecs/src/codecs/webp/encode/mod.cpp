// The WebP writer's entry and container: option checks, pixel preparation, chunks, the lossy
// image forms and the metadata stage. See also: mod.hpp, vp8/ (the lossy frame).

#include "codecs/webp/encode/mod.hpp"

#include "codecs/webp/encode/lossless.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "codecs/webp/encode/vp8/encoder.hpp"
#include "codecs/lazy.hpp"

namespace tarnwick::codecs::webp::encode {

namespace {

using error::CodecError;

// The four bytes "RIFF", a 32-bit size and the four bytes "WEBP". The first chunk starts at this
// offset.
constexpr std::size_t RIFF_HEADER = 12;
constexpr std::size_t VP8X_END = 30;  // RIFF header plus the 18-byte VP8X chunk

// Stores the low byte first, so 0x0102 becomes 02 01 00 00. The caller must have four writable
// bytes at p.
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void push_le32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The size field stays zero here because the length is not yet known. Each builder must end with
// finish_riff_with_options, which fills it in.
void push_riff_header(Bytes& out) {
    out.insert(out.end(), {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'});
}

// Both dimensions are stored as three little-endian bytes holding the value minus one: a width of
// 300 is stored as 299, or 2B 01 00. Zero is kept at zero so that the subtraction cannot wrap.
std::array<std::uint8_t, 10> vp8x_payload(std::uint8_t flags, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t w = width == 0 ? 0 : width - 1;
    const std::uint32_t h = height == 0 ? 0 : height - 1;
    return {flags, 0, 0, 0, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
            static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
            static_cast<std::uint8_t>(h >> 16)};
}

Result<void> check_token(const error::WorkToken* token) { return error::check_cancelled(token); }

}  // namespace

// Stops at the first alpha below 255, so a fully opaque image costs a whole scan. Layout 0 has no
// alpha byte and answers false at once. With a null token no checkpoint runs and the result is
// always a value, which rgba_or_rgb relies on when it dereferences without a test.
Result<bool> PreparedPixels::has_nonopaque_alpha_with_token(const error::WorkToken* token) const {
    if (layout != 1) return false;
    const std::span<const std::uint8_t> px = bytes();
    const std::size_t n = px.size() / 4;
    for (std::size_t i = 0; i < n; ++i) {
        if (px[4 * i + 3] < 255) return true;
        if (token && (i + 1) % 1024 == 0) TW_TRY_VOID(check_token(token));
    }
    return false;
}

// Size of a chunk in the file: eight header bytes, the payload and a zero byte after an odd
// payload. Payloads of 5 and of 6 bytes both take 14.
std::optional<std::size_t> chunk_total(std::size_t payload) noexcept {
    const std::size_t pad = payload % 2;
    // Compared by subtracting from the maximum, since adding first could wrap and pass the test.
    if (payload > std::numeric_limits<std::size_t>::max() - 8 - pad) return std::nullopt;
    return 8 + payload + pad;
}

// Offset of the image chunks once a new VP8X chunk and the colour profile stand before them. With
// no profile icc_total is 0 and the image starts at 30.
Result<std::size_t> webp_metadata_start(std::size_t icc_total) {
    if (icc_total > std::numeric_limits<std::size_t>::max() - VP8X_END)
        return std::unexpected(CodecError::dimensions("WebP metadata exceeds addressable size"));
    return VP8X_END + icc_total;
}

// Checked addition, used for buffer offsets and total lengths as well as for payload sizes.
Result<std::size_t> webp_chunk_payload_len(std::size_t a, std::size_t b) {
    if (a > std::numeric_limits<std::size_t>::max() - b)
        return std::unexpected(CodecError::dimensions("WebP chunk payload exceeds addressable size"));
    return a + b;
}

// Writes one chunk at cursor and moves cursor past its padding. Room for the whole chunk is
// checked before the first byte is written, so a failure leaves both buffer and cursor unchanged.
Status write_chunk_in_place(std::span<std::uint8_t> buffer, std::size_t& cursor, std::uint32_t identifier,
                            std::span<const std::uint8_t> payload) {
    const auto total = chunk_total(payload.size());
    if (!total) return std::unexpected(CodecError::dimensions("WebP chunk payload exceeds addressable size"));
    const std::size_t end = TW_TRY(webp_chunk_payload_len(cursor, *total));
    if (end > buffer.size())
        return std::unexpected(CodecError::malformed("WebP output buffer is too short for its metadata"));
    std::uint8_t* p = buffer.data() + cursor;
    put_le32(p, identifier);
    put_le32(p + 4, static_cast<std::uint32_t>(payload.size()));  // a longer file fails the riff-size check
    if (!payload.empty()) std::memcpy(p + 8, payload.data(), payload.size());
    // The pad byte is written explicitly because the buffer may still hold old image bytes at this
    // place.
    if (payload.size() % 2) p[8 + payload.size()] = 0;
    cursor = end;
    return {};
}

// Appends in pieces of at most 1024 bytes with a checkpoint after each full piece: 2500 bytes go
// as 1024, 1024 and 452, with two checks. On an error out keeps the pieces already appended. The
// source must not lie inside out, which may reallocate as it grows.
Status extend_with_output_checkpoint(Bytes& out, std::span<const std::uint8_t> bytes, const error::WorkToken* token) {
    while (!bytes.empty()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size(), 1024);
        out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(piece));
        bytes = bytes.subspan(piece);
        if (piece == 1024) TW_TRY_VOID(check_token(token));
    }
    return {};
}

// The appending counterpart of write_chunk_in_place. The size field holds the unpadded length, and
// the pad byte follows the payload without being counted in it.
Status write_chunk_with_prefix(Bytes& out, std::uint32_t identifier, std::span<const std::uint8_t> payload,
                               const error::WorkToken* token) {
    push_le32(out, identifier);
    push_le32(out, static_cast<std::uint32_t>(payload.size()));
    TW_TRY_VOID(extend_with_output_checkpoint(out, payload, token));
    if (payload.size() % 2) out.push_back(0);
    return {};
}

// Returns nullopt when the six-byte marker is absent, and the caller then uses the data as given.
// Data made of the marker alone gives an empty span, which still counts as present and yields a
// chunk with no payload.
std::optional<std::span<const std::uint8_t>> strip_prefix(std::span<const std::uint8_t> exif) noexcept {
    static constexpr std::uint8_t PREFIX[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (exif.size() < 6 || !std::equal(exif.begin(), exif.begin() + 6, PREFIX)) return std::nullopt;
    return exif.subspan(6);
}

// The RIFF size counts everything after its own field, so it is the file length minus 8. Chunk
// writers narrow their lengths to 32 bits without a test; this limit on the whole file is what
// rejects lengths too large for that.
Result<Bytes> finish_riff_with_options(Bytes buffer) {
    const std::size_t riff = buffer.size() < 8 ? 0 : buffer.size() - 8;
    if (riff > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(CodecError::dimensions(
            "WebP RIFF output exceeds format limits: out of range integral type conversion attempted"));
    if (buffer.size() >= 8) put_le32(buffer.data() + 4, static_cast<std::uint32_t>(riff));
    return buffer;
}

Result<Bytes> simple_lossy_file(std::span<const std::uint8_t> frame) {
    // A 7-byte frame gets a size field of 8 and one zero byte, for a file of 12 + 8 + 8 = 28 bytes
    // and a RIFF size of 20.
    const std::size_t padded = frame.size() + frame.size() % 2;
    Bytes out;
    out.reserve(RIFF_HEADER + 8 + padded);
    push_riff_header(out);
    push_le32(out, fourcc("VP8 "));
    push_le32(out, static_cast<std::uint32_t>(padded));  // the padded length: this writer's quirk
    out.insert(out.end(), frame.begin(), frame.end());
    if (frame.size() % 2) out.push_back(0);
    return finish_riff_with_options(std::move(out));
}

// Puts VP8X first, then ALPH, then the frame. ALPH records its unpadded length, while the frame's
// size field includes the pad byte as in simple_lossy_file. The VP8X at offset 12 is what
// add_metadata_chunks later recognises and replaces.
Result<Bytes> lossy_file_with_alpha(std::uint32_t width, std::uint32_t height,
                                    std::span<const std::uint8_t> alpha_payload, std::span<const std::uint8_t> frame) {
    Bytes out;
    push_riff_header(out);
    const auto vp8x = vp8x_payload(VP8X_ALPHA, width, height);
    TW_TRY_VOID(write_chunk_with_prefix(out, fourcc("VP8X"), vp8x, nullptr));
    TW_TRY_VOID(write_chunk_with_prefix(out, fourcc("ALPH"), alpha_payload, nullptr));
    push_le32(out, fourcc("VP8 "));
    push_le32(out, static_cast<std::uint32_t>(frame.size() + frame.size() % 2));
    out.insert(out.end(), frame.begin(), frame.end());
    if (frame.size() % 2) out.push_back(0);
    return finish_riff_with_options(std::move(out));
}

// Rebuilds the container in the order VP8X, ICCP, image chunks, EXIF, XMP. A VP8X already present
// is dropped and a new one made, so its alpha flag comes from has_alpha and not from the old
// header.
Result<Bytes> add_metadata_chunks(Bytes encoded, std::uint32_t width, std::uint32_t height, bool has_alpha,
                                  const capabilities::WebPEncodeOptions& options, const error::WorkToken* token) {
    const std::size_t length = encoded.size();
    if (length < RIFF_HEADER)
        return std::unexpected(CodecError::malformed("WebP encoded chunks are missing their RIFF header"));
    // The length test also ensures that skipping an existing VP8X cannot go past the end, which
    // keeps image_len from wrapping below zero.
    const bool has_vp8x = length >= VP8X_END && std::equal(encoded.begin() + 12, encoded.begin() + 16, "VP8X");
    const std::size_t image_start = has_vp8x ? VP8X_END : RIFF_HEADER;
    const std::size_t image_len = length - image_start;

    // Absent and empty differ here: an absent item takes no bytes, while a present but empty one
    // takes an 8-byte chunk and sets its flag.
    std::optional<std::span<const std::uint8_t>> icc, exif, xmp;
    if (options.icc_profile) icc = std::span<const std::uint8_t>(*options.icc_profile);
    if (options.exif) exif = strip_prefix(*options.exif).value_or(std::span<const std::uint8_t>(*options.exif));
    if (options.xmp) xmp = std::span<const std::uint8_t>(*options.xmp);
    const auto total_of = [](const std::optional<std::span<const std::uint8_t>>& p) -> Result<std::size_t> {
        if (!p) return std::size_t{0};
        const auto t = chunk_total(p->size());
        if (!t) return std::unexpected(CodecError::dimensions("WebP chunk payload exceeds addressable size"));
        return *t;
    };
    const std::size_t icc_total = TW_TRY(total_of(icc));
    const std::size_t exif_total = TW_TRY(total_of(exif));
    const std::size_t xmp_total = TW_TRY(total_of(xmp));
    // All offsets are fixed before any byte moves. For a 100-byte simple file with a 5-byte
    // profile and 6 bytes of EXIF, image_len is 88, metadata_start 30 + 14 = 44, image_end 132 and
    // new_length 146.
    const std::size_t metadata_start = TW_TRY(webp_metadata_start(icc_total));
    const std::size_t image_end = TW_TRY(webp_chunk_payload_len(metadata_start, image_len));
    const std::size_t new_length =
        TW_TRY(webp_chunk_payload_len(TW_TRY(webp_chunk_payload_len(image_end, exif_total)), xmp_total));

    const std::uint8_t flags = static_cast<std::uint8_t>((icc ? VP8X_ICC : 0) | (has_alpha ? VP8X_ALPHA : 0) |
                                                         (exif ? VP8X_EXIF : 0) | (xmp ? VP8X_XMP : 0));
    const auto vp8x = vp8x_payload(flags, width, height);

    if (!token) {
        // One growth to the final length and one overlapping move of the image chunks.
        Bytes& buf = encoded;
        // Growing comes first, as the moved image ends beyond the old length. It may reallocate,
        // so data() is read again afterwards.
        if (new_length > buf.size()) buf.resize(new_length, 0);
        // Source and destination can overlap, hence memmove. The move must come before the chunk
        // writes below: in a simple file the image starts at offset 12, exactly where the new VP8X
        // goes.
        std::memmove(buf.data() + metadata_start, buf.data() + image_start, image_len);
        if (new_length < buf.size()) buf.resize(new_length);
        std::memcpy(buf.data(), "RIFF", 4);
        std::memcpy(buf.data() + 8, "WEBP", 4);
        std::size_t cursor = RIFF_HEADER;
        TW_TRY_VOID(write_chunk_in_place(buf, cursor, fourcc("VP8X"), vp8x));
        if (icc) TW_TRY_VOID(write_chunk_in_place(buf, cursor, fourcc("ICCP"), *icc));
        // Jumps over the image chunks, which already stand between metadata_start and image_end.
        cursor = image_end;
        if (exif) TW_TRY_VOID(write_chunk_in_place(buf, cursor, fourcc("EXIF"), *exif));
        if (xmp) TW_TRY_VOID(write_chunk_in_place(buf, cursor, fourcc("XMP "), *xmp));
        return finish_riff_with_options(std::move(buf));
    }

    Bytes out;
    // The appends below add up to exactly new_length, so out does not reallocate while it is
    // filled.
    out.reserve(new_length);
    push_riff_header(out);
    TW_TRY_VOID(check_token(token));
    TW_TRY_VOID(write_chunk_with_prefix(out, fourcc("VP8X"), vp8x, token));
    TW_TRY_VOID(check_token(token));
    if (icc) {
        TW_TRY_VOID(write_chunk_with_prefix(out, fourcc("ICCP"), *icc, token));
        TW_TRY_VOID(check_token(token));
    }
    // The image chunks keep their own headers and padding, so they are copied as plain bytes with
    // no new chunk header.
    TW_TRY_VOID(extend_with_output_checkpoint(
        out, std::span<const std::uint8_t>(encoded).subspan(image_start, image_len), token));
    if (exif) {
        TW_TRY_VOID(write_chunk_with_prefix(out, fourcc("EXIF"), *exif, token));
        TW_TRY_VOID(check_token(token));
    }
    if (xmp) {
        TW_TRY_VOID(write_chunk_with_prefix(out, fourcc("XMP "), *xmp, token));
        TW_TRY_VOID(check_token(token));
    }
    TW_TRY_VOID(check_token(token));
    // Frees the old file once its image bytes are copied. The metadata views point into options,
    // not into this buffer, so nothing still refers to it.
    Bytes().swap(encoded);
    return finish_riff_with_options(std::move(out));
}

namespace {

using types::ImageMode;

// Counts converted pixels: one checkpoint after every 1024th.
struct PixelCountdown {
    const error::WorkToken* token;
    std::size_t done = 0;
    Status step() {
        // The count advances only when there is a token. It carries over between passes that share
        // the countdown: a 600-pixel palette image reaches 600 in its conversion, and the 424th
        // pixel of drop_alpha then triggers the check.
        if (token && ++done % 1024 == 0) return check_token(token);
        return {};
    }
};

// R, G, B out of R, G, B, A.
Result<Bytes> drop_alpha(std::span<const std::uint8_t> rgba, PixelCountdown& countdown) {
    const std::size_t n = rgba.size() / 4;
    Bytes rgb(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&rgb[3 * i], &rgba[4 * i], 3);
        TW_TRY_VOID(countdown.step());
    }
    return rgb;
}

// Must list the same modes as the switch in prepare_pixels. A mode added only here passes this
// test and then ends in that function's final error.
bool supported(ImageMode mode) noexcept {
    switch (mode) {
        case ImageMode::L1:
        case ImageMode::P8:
        case ImageMode::L8:
        case ImageMode::La8:
        case ImageMode::Rgb8:
        case ImageMode::Rgba8:
        case ImageMode::Cmyk8:
        case ImageMode::L16: return true;
        default: return false;
    }
}

// RGBA with the alpha kept only where some of it is below 255.
Result<PreparedPixels> rgba_or_rgb(Bytes rgba, PixelCountdown& countdown) {
    // The temporary only views the bytes and is gone before they are moved on the next line. When
    // every alpha is 255 the fourth channel is dropped, so the result has layout 0.
    if (*PreparedPixels{std::span<const std::uint8_t>(rgba), 1}.has_nonopaque_alpha_with_token(nullptr))
        return PreparedPixels{std::move(rgba), 1};
    return PreparedPixels{TW_TRY(drop_alpha(rgba, countdown)), 0};
}

}  // namespace

namespace {
constinit Lazy<types::ImagePalette> g_no_palette;  // never destroyed: calls may still run at exit
}  // namespace

Result<PreparedPixels> prepare_pixels(const types::DecodedImage& image, const error::WorkToken* token) {
    if (!supported(image.mode))
        return std::unexpected(CodecError::unsupported("WebP encoder does not support this image mode"));
    const std::span<const std::uint8_t> in = image.pixel_bytes();
    const std::size_t w = image.width, h = image.height, n = w * h;
    PixelCountdown countdown{token};
    switch (image.mode) {
        case ImageMode::Rgb8: return PreparedPixels{in, 0};
        // Keeps layout 1 even when every alpha is 255, unlike La8 and P8, which go through
        // rgba_or_rgb. The lossy path therefore has to scan for real transparency itself.
        case ImageMode::Rgba8: return PreparedPixels{in, 1};
        case ImageMode::L1: {
            // Rows of one-bit pixels start on a whole byte: a width of 10 takes 2 bytes per row.
            const std::size_t row = (w + 7) / 8;
            Bytes out(3 * n);
            for (std::size_t y = 0; y < h; ++y)
                for (std::size_t x = 0; x < w; ++x) {
                    // The leftmost pixel is the highest bit, so x = 9 reads bit 6 of the row's
                    // second byte. A set bit becomes white.
                    const std::uint8_t v = (in[y * row + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
                    std::memset(&out[3 * (y * w + x)], v, 3);
                    TW_TRY_VOID(countdown.step());
                }
            return PreparedPixels{std::move(out), 0};
        }
        case ImageMode::L8:
        case ImageMode::L16: {
            const bool wide = image.mode == ImageMode::L16;
            Bytes out(3 * n);
            for (std::size_t i = 0; i < n; ++i) {
                // Samples are little-endian and are clipped, not scaled: 0x00C8 gives 200, and
                // 0x0102 has a nonzero high byte and gives 255.
                const std::uint8_t g =
                    wide ? (in[2 * i + 1] != 0 ? std::uint8_t{255} : in[2 * i]) : in[i];  // min(v, 255)
                std::memset(&out[3 * i], g, 3);
                TW_TRY_VOID(countdown.step());
            }
            return PreparedPixels{std::move(out), 0};
        }
        case ImageMode::La8: {
            Bytes out(4 * n);
            for (std::size_t i = 0; i < n; ++i) {
                std::memset(&out[4 * i], in[2 * i], 3);
                out[4 * i + 3] = in[2 * i + 1];
                TW_TRY_VOID(countdown.step());
            }
            return rgba_or_rgb(std::move(out), countdown);
        }
        case ImageMode::P8: {
            const types::ImagePalette& pal =
                image.palette ? *image.palette : g_no_palette.get([] { return types::ImagePalette{}; });
            Bytes out(4 * n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t k = in[i];
                std::uint8_t* px = &out[4 * i];
                // An index past the colour table becomes black, and one past the alpha table
                // becomes opaque. The tables may differ in length: 30 colour bytes cover indices 0
                // to 9, as index 10 would need 33.
                if (pal.rgb.size() >= 3 * k + 3) std::memcpy(px, &pal.rgb[3 * k], 3);
                else std::memset(px, 0, 3);
                px[3] = k < pal.alpha.size() ? pal.alpha[k] : 255;
                TW_TRY_VOID(countdown.step());
            }
            return rgba_or_rgb(std::move(out), countdown);
        }
        case ImageMode::Cmyk8: {
            Bytes out(3 * n);
            for (std::size_t i = 0; i < n; ++i) {
                // Ink values are inverted to light, then each colour is scaled by the light that
                // black leaves. With C = 55 and K = 155 red is (200 * 100 + 127) / 255 = 78. The
                // 127 rounds to nearest, and the largest result, from 255 * 255, is still 255.
                const std::uint32_t k = 255u - in[4 * i + 3];
                for (std::size_t c = 0; c < 3; ++c)
                    out[3 * i + c] = static_cast<std::uint8_t>(((255u - in[4 * i + c]) * k + 127) / 255);
                TW_TRY_VOID(countdown.step());
            }
            return PreparedPixels{std::move(out), 0};
        }
        default: break;
    }
    return std::unexpected(CodecError::unsupported("WebP encoder does not support this image mode"));
}

// Checks mode and dimensions, converts the pixels and picks the file form. Mode is tested first,
// so an unsupported image reports that error even when its size is also invalid.
Result<EncodedPixels> encode_pixels(const types::DecodedImage& image, const capabilities::WebPEncodeOptions& options,
                                    WebPEncoder& state, const error::WorkToken* token) {
    TW_TRY_VOID(check_token(token));
    if (!supported(image.mode))
        return std::unexpected(CodecError::unsupported("WebP encoder does not support this image mode"));
    const bool lossless = options.lossless.value_or(false);
    // Refused before any conversion: both headers hold 14-bit dimensions.
    if (lossless)
        TW_TRY_VOID(check_lossless_dimensions(image.width, image.height));
    else
        TW_TRY_VOID(vp8::encoder::check_lossy_dimensions(image.width, image.height));
    const PreparedPixels prepared = TW_TRY(prepare_pixels(image, token));
    TW_TRY_VOID(check_token(token));
    EncodedPixels out;
    if (lossless) {
        out.file = TW_TRY(encode_lossless_file(prepared, image.width, image.height, state, token));
        TW_TRY_VOID(check_token(token));
        // The stream's alpha hint follows the layout, even for all-opaque RGBA; a VP8X written for
        // metadata must say the same, or validators reject the file and readers disagree on its mode.
        out.has_alpha = prepared.layout == 1;
        return out;
    }

    vp8::encoder::Vp8FrameOptions frame_options;
    frame_options.token = token;
    // Unset options mean quality 80 and method 4. Values that are set were already range-checked
    // by encode_with_token.
    frame_options.quality = options.quality.value_or(80);
    frame_options.method = options.method.value_or(4);
    const std::span<const std::uint8_t> px = prepared.bytes();
    if (prepared.layout == 0) {
        out.file = TW_TRY(vp8::encoder::encode_vp8_lossy(px, image.width, image.height, frame_options));
    } else if (!TW_TRY(prepared.has_nonopaque_alpha_with_token(token))) {
        // Only opaque Rgba8 input gets here. Dropping its alpha gives the same plain lossy form as
        // RGB input, with no alpha payload.
        PixelCountdown countdown{token};
        const Bytes rgb = TW_TRY(drop_alpha(px, countdown));
        TW_TRY_VOID(check_token(token));
        out.file = TW_TRY(vp8::encoder::encode_vp8_lossy(rgb, image.width, image.height, frame_options));
    } else {
        // The alpha payload is made first because the frame encoder takes it as an input.
        const Bytes alph = TW_TRY(alpha_payload(prepared, image.width, image.height, state, token));
        // The plane's work arrays go before the frame's are made: the frame's fresh pages can then
        // be the ones just given back, and the two sets are never held at once.
        state.lossless_scratch.reset();
        out.file = TW_TRY(vp8::encoder::encode_vp8_lossy_rgba(px, image.width, image.height, alph, frame_options));
    }
    TW_TRY_VOID(check_token(token));
    // Unlike the lossless branch, this follows the actual alpha values and not the layout. Opaque
    // RGBA was written without an alpha payload, so the flag must be false for it.
    out.has_alpha = TW_TRY(prepared.has_nonopaque_alpha_with_token(token));
    TW_TRY_VOID(check_token(token));
    return out;
}

// Rejects out-of-range options before any pixel is touched, then encodes the image and adds
// metadata as a separate last stage.
Result<Bytes> encode_with_token(const types::DecodedImage& image, const capabilities::WebPEncodeOptions& options,
                                const error::WorkToken* token) {
    TW_TRY_VOID(check_token(token));
    if (options.quality && *options.quality > 100)
        return std::unexpected(CodecError::parameter("WebP quality must be between 0 and 100"));
    if (options.method && *options.method > 6)
        return std::unexpected(CodecError::parameter("WebP method must be between 0 and 6"));
    // One encoder state per call, passed down to both the lossless file and the alpha payload.
    WebPEncoder state;
    EncodedPixels encoded = TW_TRY(encode_pixels(image, options, state, token));
    TW_TRY_VOID(check_token(token));
    TW_TRY_VOID(check_token(token));
    // With no metadata set, the encoded file is returned as it stands. An item that is set but
    // empty still goes through add_metadata_chunks and gets its chunk.
    if (!options.icc_profile && !options.exif && !options.xmp) {
        TW_TRY_VOID(check_token(token));
        return std::move(encoded.file);
    }
    return add_metadata_chunks(std::move(encoded.file), image.width, image.height, encoded.has_alpha, options, token);
}

}  // namespace tarnwick::codecs::webp::encode
