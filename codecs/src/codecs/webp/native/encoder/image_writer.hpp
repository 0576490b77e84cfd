#pragma once
// The entropy-coded image writer: every candidate token stream is written in full into a trial
// buffer and the smallest is kept.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/webp/native/encoder/cluster.hpp"
#include "codecs/webp/native/encoder/mod.hpp"
#include "codecs/webp/native/encoder/references.hpp"

namespace tarnwick::codecs::webp::native::encoder {

// Reused from image to image; a meta prefix image is written with the nested scratch.
struct TokenStreamScratch {
    std::vector<GroupCodes> group_codes;
    backward_refs::ReferenceScratch references;
    histogram::ClusterScratch cluster;
    std::vector<CodeLengthToken> code_length_tokens;
    HuffmanScratch huffman;
    std::vector<std::uint32_t> histogram_image;
    std::vector<std::uint8_t> sub_image_trial;
    std::unique_ptr<TokenStreamScratch> nested;
};

struct ImageStreamParams {
    bool main_image = false;        // may use several code groups and a meta prefix image
    unsigned histogram_bits = 3;    // initial tile bits of the meta prefix image (main image only)
    unsigned quality = 80;          // 0..100
    unsigned cache_bits_max = 0;    // largest colour cache (0: none)
};

// Writes one candidate: colour-cache header, groups, codes and tokens.
[[nodiscard]] EncodeResult<void> write_token_stream(LosslessBitWriter& w, std::size_t pixel_count, std::uint32_t width,
                                                    std::span<const backward_refs::StreamToken> tokens,
                                                    const ImageStreamParams& params, unsigned cache_bits,
                                                    TokenStreamScratch& scratch, const error::WorkToken* token);

// Appends one entropy-coded image of pixels.size() pixels (width >= 1 dividing it) to w. `trial`
// receives the candidates and keeps the best one's storage afterwards.
[[nodiscard]] EncodeResult<void> write_image_stream_configured_with_scratch(
    LosslessBitWriter& w, std::span<const std::uint32_t> pixels, std::uint32_t width, const ImageStreamParams& params,
    std::vector<std::uint8_t>& trial, TokenStreamScratch& scratch, const error::WorkToken* token);

}  // namespace tarnwick::codecs::webp::native::encoder
