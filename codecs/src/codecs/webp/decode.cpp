#include "codecs/webp/decode.hpp"

#include "byte_cursor.hpp"
#include "codecs/webp/inspect.hpp"

namespace tarnwick::codecs::webp::decode {

using error::CodecError;
using inspect::fourcc;

std::uint64_t consumed_length(std::span<const std::uint8_t> input) noexcept {
    if (input.size() < 8) return input.size();
    return std::uint64_t{ByteCursor::load_u32le(input.subspan(4).first<4>())} + 8;
}

std::optional<std::uint64_t> bitstream_location(std::span<const std::uint8_t> input) {
    std::optional<std::uint64_t> vp8, vp8l;
    bool animated = false;
    std::uint64_t p = 12;
    while (p < input.size()) {
        auto c = inspect::read_chunk(input, p);
        if (!c) break;
        if (p == 12 && c->fourcc == fourcc("VP8X") && !c->payload.empty()) animated = (c->payload[0] & 0x02) != 0;
        if (animated && c->fourcc == fourcc("ANMF")) return p;
        if (c->fourcc == fourcc("VP8L") && !vp8l) vp8l = p + 8;
        if (c->fourcc == fourcc("VP8 ") && !vp8) vp8 = p + 8;
        p = c->next;
    }
    if (animated) return std::nullopt;
    return vp8l ? vp8l : vp8;
}

Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const error::WorkToken* token) {
    // The container checks are the inspector's until the container reader joins; they also
    // refuse canvases over the decompression-bomb limit before anything is allocated.
    TW_TRY(inspect::inspect(input));
    TW_TRY_VOID(error::check_cancelled(token));
    CodecError e = CodecError::not_implemented("WebP decoding is not available yet");
    const auto at = bitstream_location(input);
    if (at) e = CodecError::at(std::move(e), "webp_bitstream", *at);
    return std::unexpected(std::move(e));
}

}  // namespace tarnwick::codecs::webp::decode
