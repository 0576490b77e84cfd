// The GIF writer: validates the sequence, coalesces and prepares every frame, then writes the
// header, screen descriptor, global table, looping extension, per-frame control extension,
// descriptor, local table and LZW data, and the trailer. Preparation: encode_prepare.cpp and
// encode_coalesce.cpp; the decoder that reads these files back: decode.cpp.

#include "codecs/gif/encode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string_view>

#include "codecs/gif/encode_internal.hpp"

namespace tarnwick::codecs::gif::encode {

using error::CodecError;
using types::DecodedFrame;

namespace {

using detail::DISPOSAL_FIELD;
constexpr std::uint32_t U16_MAX = 65'535;

struct Looping {
    std::optional<std::uint16_t> count;  // the looping extension's count, when one is written
    bool asks_for_none = false;          // the sequence itself asks for no looping at all
};

Result<Looping> looping(const types::DecodedSequence& sequence, const GifEncodeOptions& options) {
    switch (options.loop_mode) {
        case 0: return Looping{std::uint16_t{0}, false};
        case 1: return Looping{options.loop_count, false};
        default: break;
    }
    switch (sequence.loop_mode) {
        case 0: return Looping{std::nullopt, true};
        case 2: return Looping{std::uint16_t{0}, false};
        case 1: {
            const std::uint32_t plays = sequence.loop_count;
            if (plays == 0) return std::unexpected(CodecError::unsupported("GIF cannot represent a zero total-play count"));
            if (plays == 1) return Looping{std::nullopt, true};
            if (plays - 1 > U16_MAX) return std::unexpected(CodecError::parameter("GIF loop count exceeds format limits"));
            return Looping{static_cast<std::uint16_t>(plays - 1), false};
        }
        default: return std::unexpected(CodecError::unsupported("GIF cannot encode unknown loop semantics"));
    }
}

// Hundredths of a second from n/d seconds, exactly.
Result<std::uint16_t> delay_of(const DecodedFrame& frame) {
    const std::uint64_t n = frame.duration_num, d = frame.duration_den;
    if (d == 0) return std::unexpected(CodecError::parameter("GIF frame duration denominator must be non-zero"));
    std::uint64_t scaled;
    if (__builtin_mul_overflow(n, std::uint64_t{100}, &scaled))
        return std::unexpected(CodecError::parameter("GIF frame duration overflows"));
    if (scaled % d != 0) return std::unexpected(CodecError::unsupported("GIF cannot represent the exact frame duration"));
    const std::uint64_t delay = scaled / d;
    if (delay > U16_MAX) return std::unexpected(CodecError::parameter("GIF frame duration exceeds format limits"));
    return static_cast<std::uint16_t>(delay);
}

// Entries of the smallest power-of-two table (at least 4) holding the palette.
std::uint32_t table_entries(std::size_t palette_bytes) noexcept {
    return std::bit_ceil(std::max<std::uint32_t>(static_cast<std::uint32_t>(palette_bytes / 3), 4));
}

std::uint8_t table_field(std::uint32_t entries) noexcept {
    return static_cast<std::uint8_t>(std::countr_zero(entries) - 1);
}

void put_u16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_table(Bytes& out, const Bytes& palette) {
    out.insert(out.end(), palette.begin(), palette.end());
    out.resize(out.size() + 3 * std::size_t{table_entries(palette.size())} - palette.size(), 0);
}

// Rows in the four passes: every 8th from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
Bytes interlaced_rows(const Bytes& indices, std::size_t width, std::size_t height) {
    Bytes out;
    out.reserve(indices.size());
    constexpr std::array<std::pair<std::size_t, std::size_t>, 4> PASSES{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
    for (const auto& [start, step] : PASSES) {
        for (std::size_t y = start; y < height; y += step) {
            const auto row = indices.begin() + static_cast<std::ptrdiff_t>(y * width);
            out.insert(out.end(), row, row + static_cast<std::ptrdiff_t>(width));
        }
    }
    return out;
}

// Codes least significant bit first.
class BitSink {
public:
    void put(std::uint32_t code, std::uint8_t width) {
        acc_ |= code << bits_;
        bits_ += width;
        while (bits_ >= 8) {
            out_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            bits_ -= 8;
        }
    }
    Bytes finish() && {
        if (bits_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_));
        return std::move(out_);
    }

private:
    Bytes out_;
    std::uint32_t acc_ = 0;
    std::uint32_t bits_ = 0;
};

// (prefix, byte) to code: a block of 256 codes per prefix that has gained a child, so a clear
// only wipes the blocks in use instead of a whole 4096 x 256 table.
class LzwDictionary {
public:
    LzwDictionary() : first_child_(4096, 0) {}
    [[nodiscard]] std::uint16_t find(std::uint16_t prefix, std::uint8_t byte) const noexcept {
        const std::uint32_t block = first_child_[prefix];
        return block == 0 ? 0 : children_[(block - 1) * 256 + byte];
    }
    void insert(std::uint16_t prefix, std::uint8_t byte, std::uint16_t code) {
        std::uint32_t& block = first_child_[prefix];
        if (block == 0) {
            if (used_blocks_ * 256 == children_.size()) children_.resize(children_.size() + 256, 0);
            block = ++used_blocks_;
        }
        children_[(block - 1) * 256 + byte] = code;
    }
    void clear() noexcept {
        std::fill(first_child_.begin(), first_child_.end(), 0u);
        std::fill(children_.begin(), children_.begin() + static_cast<std::ptrdiff_t>(used_blocks_ * 256), 0);
        used_blocks_ = 0;
    }

private:
    std::vector<std::uint32_t> first_child_;  // block number + 1 per prefix code; 0: no child yet
    std::vector<std::uint16_t> children_;     // code per (block, byte); 0: absent (no code is 0 here)
    std::uint32_t used_blocks_ = 0;
};

}  // namespace

Result<Bytes> encode_lzw_with_token(std::span<const std::uint8_t> indices, const error::WorkToken* token) {
    constexpr std::uint16_t CLEAR = 256, END = 257, FIRST_FREE = 258;
    BitSink sink;
    std::uint8_t width = 9;
    std::uint16_t next = FIRST_FREE;
    sink.put(CLEAR, width);
    if (indices.empty()) {
        sink.put(END, width);
        return std::move(sink).finish();
    }
    LzwDictionary dict;
    std::uint16_t prefix = indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
        if (token) TW_TRY_VOID(error::check_cancelled(token));
        const std::uint8_t b = indices[i];
        if (const std::uint16_t code = dict.find(prefix, b); code != 0) {
            prefix = code;
            continue;
        }
        sink.put(prefix, width);
        if (next == 4096) {
            sink.put(CLEAR, width);
            dict.clear();
            width = 9;
            next = FIRST_FREE;
        } else {
            dict.insert(prefix, b, next);
            ++next;
            if (width <= 11 && next > (1u << width)) ++width;
        }
        prefix = b;
    }
    sink.put(prefix, width);
    sink.put(END, width);
    return std::move(sink).finish();
}

Result<Bytes> encode(const types::DecodedImage& image, const GifEncodeOptions& options) {
    return encode_sequence_with_token(types::DecodedSequence::from_image(image), options, nullptr);
}

Result<Bytes> encode_with_token(const types::DecodedImage& image, const GifEncodeOptions& options,
                                const error::WorkToken& token) {
    return encode_sequence_with_token(types::DecodedSequence::from_image(image), options, &token);
}

Result<Bytes> encode_sequence_with_token(const types::DecodedSequence& sequence, const GifEncodeOptions& options,
                                         const error::WorkToken* token) {
    // 1-3. Validation and what GIF cannot hold.
    TW_TRY_VOID(error::check_cancelled(token));
    if (auto ok = sequence.validate(); !ok) return std::unexpected(CodecError::from_image_error(ok.error()));
    for (const DecodedFrame& f : sequence.frames) {
        if (f.default_image) return std::unexpected(CodecError::unsupported("GIF cannot retain default-image metadata"));
        if (!f.rendered && f.blend != 0) {
            return std::unexpected(
                CodecError::unsupported("GIF cannot retain APNG/WebP blend metadata for source-rectangle pixels"));
        }
    }

    // 4-6. Options.
    const std::size_t frame_limit = options.save_all == false ? 1 : sequence.frames.size();
    if (options.disposal_mode == 4 && options.disposal >= 8)
        return std::unexpected(CodecError::parameter(std::string(DISPOSAL_FIELD)));
    const bool disposal_overrides = options.disposal_mode != 5;
    const std::uint8_t overriding_disposal = options.disposal_mode == 4 ? options.disposal : options.disposal_mode;
    const Looping loop = TW_TRY(looping(sequence, options));

    // 7-9. Frames, all prepared before the first byte is written.
    const std::vector<DecodedFrame> frames =
        TW_TRY(coalesce_identical_frames_with_token(sequence, frame_limit, disposal_overrides, overriding_disposal, token));
    TW_TRY_VOID(error::check_cancelled(token));
    TW_TRY_VOID(error::check_cancelled(token));
    if (sequence.canvas_width > U16_MAX) return std::unexpected(CodecError::dimensions("GIF width exceeds format limits"));
    if (sequence.canvas_height > U16_MAX)
        return std::unexpected(CodecError::dimensions("GIF height exceeds format limits"));
    if (frames.empty()) return std::unexpected(CodecError::dimensions("GIF sequence has no frames"));
    std::vector<PreparedImage> prepared;
    prepared.reserve(frames.size());
    for (const DecodedFrame& f : frames) {
        TW_TRY_VOID(error::check_cancelled(token));
        prepared.push_back(TW_TRY(prepare_image_with_token(f.image, token)));
    }

    // 10. Background index; a colour may extend the first frame's palette.
    std::uint8_t background = 0;
    const auto append_background = [&](const types::BackgroundColor& c) {
        Bytes& palette = prepared[0].palette;
        if (palette.size() > 767) return std::uint8_t{0};
        const auto at = static_cast<std::uint8_t>(palette.size() / 3);
        palette.insert(palette.end(), {c.r, c.g, c.b});
        return at;
    };
    if (const auto* index = std::get_if<std::uint8_t>(&sequence.background)) {
        background = *index;  // unchecked, as the format allows any byte
    } else if (const auto* colour = std::get_if<types::BackgroundColor>(&sequence.background)) {
        if (frames[0].image.mode == types::ImageMode::Rgba8) {
            background = colour->a == 0 && prepared[0].has_transparency ? prepared[0].transparency_index
                                                                        : append_background(*colour);
        } else if (colour->a != 255) {
            background = 0;
        } else {
            const Bytes& palette = prepared[0].palette;
            std::optional<std::uint8_t> found;
            for (std::size_t e = 0; e + 3 <= palette.size() && !found; e += 3) {
                if (palette[e] == colour->r && palette[e + 1] == colour->g && palette[e + 2] == colour->b)
                    found = static_cast<std::uint8_t>(e / 3);
            }
            background = found ? *found : append_background(*colour);
        }
    }
    const Bytes global = prepared[0].palette;

    // 11-13. Header, screen, global table, looping.
    const bool any_transparency =
        std::any_of(prepared.begin(), prepared.end(), [](const PreparedImage& p) { return p.has_transparency; });
    const bool gif87 = !any_transparency && frames.size() == 1 && options.transparency != true && loop.asks_for_none;
    Bytes out;
    const std::string_view magic = gif87 ? "GIF87a" : "GIF89a";
    out.insert(out.end(), magic.begin(), magic.end());
    put_u16(out, sequence.canvas_width);
    put_u16(out, sequence.canvas_height);
    out.push_back(static_cast<std::uint8_t>(0x80 | table_field(table_entries(global.size()))));
    out.push_back(background);
    out.push_back(0);
    put_table(out, global);
    if (loop.count) {
        constexpr std::string_view APP = "NETSCAPE2.0";
        out.insert(out.end(), {0x21, 0xFF, 0x0B});
        out.insert(out.end(), APP.begin(), APP.end());
        out.insert(out.end(), {0x03, 0x01});
        put_u16(out, *loop.count);
        out.push_back(0);
    }

    // 14. Frames.
    Bytes previous_indices, previous_palette;
    std::uint8_t previous_disposal = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        TW_TRY_VOID(error::check_cancelled(token));
        const DecodedFrame& frame = frames[i];
        PreparedImage& image = prepared[i];
        Bytes kept_indices = image.indices, kept_palette = image.palette;
        if (i > 0 && previous_disposal != 2 && previous_indices.size() == image.indices.size() &&
            image.has_transparency) {
            mask_equal_indexed_pixels(previous_indices, previous_palette, image.indices, image.palette,
                                      image.transparency_index);
        }
        const bool transparency = options.transparency.value_or(image.has_transparency);
        const std::uint8_t transparent_index = transparency && image.has_transparency ? image.transparency_index : 0;
        std::uint8_t disposal = disposal_overrides ? overriding_disposal : frame.disposal;
        if (disposal >= 8) return std::unexpected(CodecError::parameter(std::string(DISPOSAL_FIELD)));
        const std::uint16_t delay = TW_TRY(delay_of(frame));

        if (disposal != 0 || transparency || delay != 0) {
            out.insert(out.end(), {0x21, 0xF9, 0x04});
            out.push_back(static_cast<std::uint8_t>(disposal * 4 + (transparency ? 1 : 0)));
            put_u16(out, delay);
            out.push_back(transparent_index);
            out.push_back(0);
        }

        if (frame.x > U16_MAX) return std::unexpected(CodecError::dimensions("GIF frame left offset exceeds format limits"));
        if (frame.y > U16_MAX) return std::unexpected(CodecError::dimensions("GIF frame top offset exceeds format limits"));
        if (frame.image.width > U16_MAX)
            return std::unexpected(CodecError::dimensions("GIF frame width exceeds format limits"));
        if (frame.image.height > U16_MAX)
            return std::unexpected(CodecError::dimensions("GIF frame height exceeds format limits"));
        out.push_back(0x2C);
        put_u16(out, frame.x);
        put_u16(out, frame.y);
        put_u16(out, frame.image.width);
        put_u16(out, frame.image.height);

        const bool local_table = options.local_color_tables == true || image.palette != global;
        const bool interlaced = options.interlace.has_value()
                                    ? *options.interlace
                                    : (frame.image.width >= 16 && frame.image.height >= 16 && frames.size() == 1) ||
                                          frame.interlaced;
        std::uint8_t packed = interlaced ? 0x40 : 0;
        if (local_table) packed |= static_cast<std::uint8_t>(0x80 | table_field(table_entries(image.palette.size())));
        out.push_back(packed);
        if (local_table) put_table(out, image.palette);

        const Bytes stream = interlaced ? interlaced_rows(image.indices, frame.image.width, frame.image.height)
                                        : std::move(image.indices);
        const Bytes lzw = TW_TRY(encode_lzw_with_token(stream, token));
        out.push_back(8);
        for (std::size_t at = 0; at < lzw.size(); at += 255) {
            const std::size_t len = std::min<std::size_t>(255, lzw.size() - at);
            out.push_back(static_cast<std::uint8_t>(len));
            out.insert(out.end(), lzw.begin() + static_cast<std::ptrdiff_t>(at),
                       lzw.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
        out.push_back(0);
        TW_TRY_VOID(error::check_cancelled(token));

        previous_indices = std::move(kept_indices);
        previous_palette = std::move(kept_palette);
        previous_disposal = disposal;
    }
    out.push_back(0x3B);
    return out;
}

}  // namespace tarnwick::codecs::gif::encode
