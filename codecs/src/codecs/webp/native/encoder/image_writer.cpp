// The entropy-coded image writer: candidates from the reference search, each written in full,
// the smallest kept.

#include "codecs/webp/native/encoder/image_writer.hpp"

#include <algorithm>
#include <optional>

namespace tarnwick::codecs::webp::native::encoder {

namespace {

using backward_refs::StreamToken;

}  // namespace

// Finds the smallest coding of an image by trial: each candidate token stream is written in full
// through a fork of the writer, and the bytes and state of the best are then joined to the real
// one. One trial writes the cache setting, clusters the tokens into groups, writes a prefix image
// when the main image has several groups, then the Huffman codes and finally the tokens. The
// prefix image goes through the same trial function with its own nested scratch, because the
// clusters of the outer image are still needed afterwards. It is not a main image itself, so the
// recursion ends there.
EncodeResult<void> write_token_stream(LosslessBitWriter& w, std::size_t pixel_count, std::uint32_t width,
                                      std::span<const StreamToken> tokens, const ImageStreamParams& params,
                                      unsigned cache_bits, TokenStreamScratch& s, const error::WorkToken* token) {
    if (width == 0 || pixel_count % width != 0 || pixel_count == 0) return internal_error();
    TW_TRY_VOID(check_token(token));
    TW_TRY_VOID(w.put(cache_bits > 0 ? 1 : 0, 1));
    if (cache_bits > 0) TW_TRY_VOID(w.put(cache_bits, 4));

    const auto height = static_cast<std::uint32_t>(pixel_count / width);
    // A sub-image gets 31 in place of histogram_bits, since its stream has no way to assign groups
    // to tiles.
    TW_TRY_VOID(histogram::cluster(tokens, width, height, cache_bits, params.quality,
                                   params.main_image ? params.histogram_bits : 31, s.cluster, token));
    TW_TRY_VOID(check_token(token));
    if (s.cluster.groups.empty()) return internal_error();

    bool mapped = false;
    unsigned bits = 0;
    std::size_t map_width = 1;
    std::size_t group_count = 1;
    if (params.main_image) {
        const bool several = s.cluster.groups.size() > 1;
        TW_TRY_VOID(w.put(several ? 1 : 0, 1));
        if (several) {
            bits = TW_TRY(optimize_sampling(s.cluster.symbols, width, height, params.histogram_bits, token));
            TW_TRY_VOID(w.put(bits - 2, 3));
            // The map's width follows from the sampling just returned, which need not equal
            // histogram_bits; the tile lookup below depends on the same pair.
            map_width = ((std::size_t{width} - 1) >> bits) + 1;
            s.histogram_image.resize(s.cluster.symbols.size());
            std::uint16_t largest = 0;
            for (std::size_t i = 0; i < s.cluster.symbols.size(); ++i) {
                if (token && i % 1024 == 1023) TW_TRY_VOID(check_token(*token));
                // The index is spread over the red and green bytes, where the format expects it:
                // group 258 is 0x102 and becomes 0x00010200, red 1 and green 2.
                s.histogram_image[i] = std::uint32_t{s.cluster.symbols[i]} << 8;
                largest = std::max(largest, s.cluster.symbols[i]);
            }
            if (!s.nested) s.nested = std::make_unique<TokenStreamScratch>();
            const ImageStreamParams sub{false, 3, params.quality, 0};
            TW_TRY_VOID(write_image_stream_configured_with_scratch(w, s.histogram_image,
                                                                   static_cast<std::uint32_t>(map_width), sub,
                                                                   s.sub_image_trial, *s.nested, token));
            mapped = true;
            // A decoder takes the number of groups from the largest index in the prefix image, so
            // exactly that many code sets must follow.
            group_count = std::size_t{largest} + 1;
            if (group_count > s.cluster.groups.size()) return internal_error();
        }
    }

    // Grows but never shrinks, so the code tables of earlier images are reused; entries past
    // group_count are left over and not read.
    if (s.group_codes.size() < group_count) s.group_codes.resize(group_count);
    for (std::size_t g = 0; g < group_count; ++g) {
        TW_TRY_VOID(check_token(token));
        const histogram::Histogram& h = s.cluster.groups[g];
        GroupCodes& codes = s.group_codes[g];
        codes.prepare({h.array(0), h.array(1), h.array(2), h.array(3), h.array(4)});
        // The format fixes this order of codes: literal, red, blue, alpha, distance. It is also
        // the order of the histogram's populations.
        for (std::size_t k = 0; k < 5; ++k) {
            TW_TRY_VOID(check_token(token));
            TW_TRY_VOID(build_huffman_tree(h.array(k), codes.lengths[k], codes.codes[k], s.huffman, 15, token));
            TW_TRY_VOID(store_huffman_code(codes.lengths[k], codes.codes[k], w, s.code_length_tokens, s.huffman, token));
        }
    }

    std::uint64_t pos = 0;
    const GroupCodes* g = &s.group_codes[0];
    for (const StreamToken& t : tokens) {
        if (mapped) {
            // A token uses the group of the tile its first pixel lies in, even if a copy runs on
            // into other tiles. At width 100 with 4 bits the map is 7 wide, and position 1634 is x
            // 34, y 16, so tile 2 + 1 * 7 = 9.
            const std::uint64_t tile = ((pos % width) >> bits) + ((pos / width) >> bits) * map_width;
            if (tile >= s.cluster.symbols.size()) return internal_error();
            g = &s.group_codes[s.cluster.symbols[tile]];
        }
        const auto& len = g->lengths;
        const auto& code = g->codes;
        switch (t.kind) {
            case StreamToken::Kind::Literal: {
                const std::uint32_t green = (t.argb >> 8) & 0xFF, red = (t.argb >> 16) & 0xFF, blue = t.argb & 0xFF,
                                    alpha = t.argb >> 24;
                const unsigned l0 = len[0][green], l1 = len[1][red], l2 = len[2][blue], l3 = len[3][alpha];
                // Four codes of at most 15 bits make 60, so one 64-bit put holds them. With
                // lengths 3, 2 and 1 for green, red and blue, red starts at bit 3, blue at 5 and
                // alpha at 6.
                const std::uint64_t bits_out = std::uint64_t{code[0][green]} | std::uint64_t{code[1][red]} << l0 |
                                               std::uint64_t{code[2][blue]} << (l0 + l1) |
                                               std::uint64_t{code[3][alpha]} << (l0 + l1 + l2);
                TW_TRY_VOID(w.put(bits_out, l0 + l1 + l2 + l3));
                break;
            }
            case StreamToken::Kind::CacheIndex: {
                const std::size_t sym = 280 + t.slot;
                // The literal code has symbols from 280 up only when the histogram was made with
                // cache bits, so a slot out of range is caught before the table is read.
                if (sym >= len[0].size()) return internal_error();
                TW_TRY_VOID(w.put(code[0][sym], len[0][sym]));
                break;
            }
            case StreamToken::Kind::Copy: {
                if (t.length == 0 || t.length > backward_refs::MAX_COPY_LENGTH || t.distance == 0) return internal_error();
                const auto lp = backward_refs::prefix_encode(static_cast<std::uint32_t>(t.length));
                // Lengths share the literal code with green, which is how a reader tells a copy
                // from a literal; the extra bits follow uncoded.
                TW_TRY_VOID(w.put(code[0][256 + lp.code], len[0][256 + lp.code]));
                TW_TRY_VOID(w.put(lp.extra_value, lp.extra_bits));
                const std::uint64_t plane = backward_refs::plane_code(width, t.distance);
                // Tested before the cast, which would otherwise cut the value to 32 bits and write
                // a different distance.
                if (plane > 0xFFFFFFFFu) return internal_error();
                const auto dp = backward_refs::prefix_encode(static_cast<std::uint32_t>(plane));
                if (dp.code >= 40) return internal_error();
                TW_TRY_VOID(w.put(code[4][dp.code], len[4][dp.code]));
                TW_TRY_VOID(w.put(dp.extra_value, dp.extra_bits));
                break;
            }
        }
        const std::uint64_t next = pos + t.pixels();
        // Checks once whenever a token crosses a multiple of 256 pixels: a copy of 10 from
        // position 250 ends at 260 and triggers it.
        if (token && next / 256 != pos / 256) TW_TRY_VOID(check_token(*token));
        pos = next;
    }
    // The tokens must cover the image exactly.
    if (pos != pixel_count) return internal_error();
    return {};
}

EncodeResult<void> write_image_stream_configured_with_scratch(LosslessBitWriter& w,
                                                              std::span<const std::uint32_t> pixels,
                                                              std::uint32_t width, const ImageStreamParams& params,
                                                              std::vector<std::uint8_t>& trial,
                                                              TokenStreamScratch& s, const error::WorkToken* token) {
    if (width == 0 || pixels.empty() || pixels.size() % width != 0) return internal_error();
    TW_TRY_VOID(check_token(token));
    std::vector<backward_refs::RefCandidate> list = TW_TRY(backward_refs::candidates(
        pixels, width, params.main_image, params.quality, params.cache_bits_max, s.references, token));

    std::vector<std::uint8_t> best;
    std::optional<LosslessBitWriter> best_writer;
    std::size_t best_size = 0;
    for (const backward_refs::RefCandidate& c : list) {
        trial.clear();
        LosslessBitWriter t = w.fork(trial);
        TW_TRY_VOID(write_token_stream(t, pixels.size(), width, c.tokens, params, c.cache_bits, s, token));
        // The bytes already in w are the same for every candidate, so they don't affect the
        // choice. On a tie the earlier candidate stays.
        const std::size_t size = w.output().size() + t.padded_size();
        if (!best_writer || size < best_size) {
            best_size = size;
            // Swapping keeps the winner's bytes without a copy and hands the former best buffer to
            // the next trial.
            best.swap(trial);
            best_writer.emplace(t);
        }
    }
    if (!best_writer) return internal_error();
    // The bytes and the writer state are carried over separately, since the winner's bytes moved
    // into best while its writer was copied into best_writer. Both steps are needed for w to go on
    // from the right bit.
    TW_TRY_VOID(extend_bytes_with_checkpoint(w.output(), best, token));
    w.join(*best_writer);
    // Gives the winner's allocation back to the caller's trial buffer for the next image.
    trial.swap(best);
    return {};
}

}  // namespace tarnwick::codecs::webp::native::encoder
