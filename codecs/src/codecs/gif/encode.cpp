// The GIF writer: validates the sequence, coalesces and prepares every frame, then writes the
// header, screen descriptor, global table, looping extension, per-frame control extension,
// descriptor, local table and LZW data, and the trailer. Preparation: encode_prepare.cpp and
// encode_coalesce.cpp; the decoder that reads these files back: decode.cpp.

#include "codecs/gif/encode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

template <class Out>
void put_bytes(Out& out, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) out.push_back(b);
}

template <class Out>
void put_bytes(Out& out, std::initializer_list<std::uint8_t> bytes) {
    put_bytes(out, std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

template <class Out>
void put_u16(Out& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

template <class Out>
void put_table(Out& out, const Bytes& palette) {
    put_bytes(out, palette);
    for (std::size_t i = palette.size(); i < 3 * std::size_t{table_entries(palette.size())}; ++i) out.push_back(0);
}

// A file as pieces of about a mebibyte, joined once it is whole: a vector grown to hold it would
// hold its old and new buffers at once as it doubles, up to three times the file.
class Pieces {
public:
    static constexpr std::size_t PIECE = std::size_t{1} << 20;
    Pieces() { start(); }
    // Where small fields go: the piece being written.
    [[nodiscard]] Bytes& tail() noexcept { return parts_.back(); }
    void push_back(std::uint8_t b) {
        if (parts_.back().size() == PIECE) start();
        parts_.back().push_back(b);
    }
    // The file, each piece given back as it is copied.
    [[nodiscard]] Bytes joined() && {
        std::size_t n = 0;
        for (const Bytes& p : parts_) n += p.size();
        Bytes out;
        out.reserve(n);
        for (Bytes& p : parts_) {
            out.insert(out.end(), p.begin(), p.end());
            Bytes().swap(p);
        }
        return out;
    }

private:
    void start() {
        parts_.emplace_back();
        parts_.back().reserve(PIECE);
    }
    std::vector<Bytes> parts_;
};

// Bytes as image data sub-blocks of up to 255 bytes, each after its length.
class BlockSink {
public:
    explicit BlockSink(Pieces& out) : out_(out) {}
    void push_back(std::uint8_t b) {
        block_[filled_++] = b;
        if (filled_ == 255) flush();
    }
    // The last block and the terminator.
    void finish() {
        if (filled_ > 0) flush();
        out_.push_back(0);
    }

private:
    void flush() {
        out_.push_back(static_cast<std::uint8_t>(filled_));
        for (std::size_t i = 0; i < filled_; ++i) out_.push_back(block_[i]);
        filled_ = 0;
    }
    Pieces& out_;
    std::array<std::uint8_t, 255> block_{};
    std::size_t filled_ = 0;
};

// Codes least significant bit first, into `Out` (a byte vector or a BlockSink).
template <class Out>
class BitSink {
public:
    explicit BitSink(Out& out) : out_(out) {}
    void put(std::uint32_t code, std::uint8_t width) {
        acc_ |= code << bits_;
        bits_ += width;
        while (bits_ >= 8) {
            out_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            bits_ -= 8;
        }
    }
    void finish() {
        if (bits_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_));
    }

private:
    Out& out_;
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

namespace {

// The LZW codes of the bytes `each_row` hands out, row by row, with a clear at the start and
// whenever the dictionary is full.
template <class Out, class EachRow>
Status lzw_codes(Out& out, EachRow&& each_row, const error::WorkToken* token) {
    constexpr std::uint16_t CLEAR = 256, END = 257, FIRST_FREE = 258;
    BitSink<Out> sink(out);
    std::uint8_t width = 9;
    std::uint16_t next = FIRST_FREE;
    sink.put(CLEAR, width);
    LzwDictionary dict;
    std::optional<std::uint16_t> prefix;
    Status status;
    each_row([&](std::span<const std::uint8_t> row) -> bool {
        for (const std::uint8_t b : row) {
            if (!prefix) {
                prefix = b;
                continue;
            }
            if (token && !(status = error::check_cancelled(token))) return false;
            if (const std::uint16_t code = dict.find(*prefix, b); code != 0) {
                prefix = code;
                continue;
            }
            sink.put(*prefix, width);
            if (next == 4096) {
                sink.put(CLEAR, width);
                dict.clear();
                width = 9;
                next = FIRST_FREE;
            } else {
                dict.insert(*prefix, b, next);
                ++next;
                if (width <= 11 && next > (1u << width)) ++width;
            }
            prefix = b;
        }
        return true;
    });
    TW_TRY_VOID(status);
    if (prefix) sink.put(*prefix, width);
    sink.put(END, width);
    sink.finish();
    return {};
}

// A frame's image data: the code size and the LZW codes of its rows, in the four interlaced
// passes (every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1) where
// `interlaced`, read where they lie.
Status put_image_data(Pieces& out, std::span<const std::uint8_t> indices, std::size_t width, std::size_t height,
                      bool interlaced, const error::WorkToken* token) {
    out.push_back(8);
    BlockSink blocks(out);
    TW_TRY_VOID(lzw_codes(blocks, [&](auto&& take) {
        const auto row = [&](std::size_t y) { return take(indices.subspan(y * width, width)); };
        if (!interlaced) {
            for (std::size_t y = 0; y < height; ++y) {
                if (!row(y)) return;
            }
            return;
        }
        constexpr std::array<std::pair<std::size_t, std::size_t>, 4> PASSES{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
        for (const auto& [start, step] : PASSES) {
            for (std::size_t y = start; y < height; y += step) {
                if (!row(y)) return;
            }
        }
    }, token));
    blocks.finish();
    return {};
}

}  // namespace

Result<Bytes> encode_lzw_with_token(std::span<const std::uint8_t> indices, const error::WorkToken* token) {
    Bytes out;
    TW_TRY_VOID(lzw_codes(out, [&](auto&& take) { take(indices); }, token));
    return out;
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
    Pieces out;
    const std::string_view magic = gif87 ? "GIF87a" : "GIF89a";
    for (const char c : magic) out.push_back(static_cast<std::uint8_t>(c));
    put_u16(out, sequence.canvas_width);
    put_u16(out, sequence.canvas_height);
    out.push_back(static_cast<std::uint8_t>(0x80 | table_field(table_entries(global.size()))));
    out.push_back(background);
    out.push_back(0);
    put_table(out, global);
    if (loop.count) {
        constexpr std::string_view APP = "NETSCAPE2.0";
        put_bytes(out, {0x21, 0xFF, 0x0B});
        for (const char c : APP) out.push_back(static_cast<std::uint8_t>(c));
        put_bytes(out, {0x03, 0x01});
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
        // What the next frame compares with, before this one's equal pixels are masked; none for
        // the last frame.
        const bool followed = i + 1 < frames.size();
        Bytes kept_indices = followed ? image.indices : Bytes{}, kept_palette = followed ? image.palette : Bytes{};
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
            put_bytes(out, {0x21, 0xF9, 0x04});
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

        if (image.indices.size() != std::size_t{frame.image.width} * frame.image.height) {
            return std::unexpected(CodecError::dimensions("GIF frame indices do not match its size"));
        }
        TW_TRY_VOID(put_image_data(out, image.indices, frame.image.width, frame.image.height, interlaced, token));
        Bytes().swap(image.indices);  // written: given back before the next frame
        TW_TRY_VOID(error::check_cancelled(token));

        previous_indices = std::move(kept_indices);
        previous_palette = std::move(kept_palette);
        previous_disposal = disposal;
    }
    out.push_back(0x3B);
    return std::move(out).joined();
}

}  // namespace tarnwick::codecs::gif::encode
