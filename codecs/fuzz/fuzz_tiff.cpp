// libFuzzer target: the TIFF decoder (with and without a work token, which must agree),
// inspection and the metadata measure.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/tiff/decode.hpp"
#include "codecs/tiff/inspect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace tiff = tarnwick::codecs::tiff;
    const std::span<const std::uint8_t> input(data, size);
    auto out = tiff::decode::decode(input, nullptr);
    if (out && !out->image.validate()) __builtin_trap();
    tarnwick::codecs::error::WorkToken token;
    auto with_token = tiff::decode::decode(input, &token);
    if (out.has_value() != with_token.has_value()) __builtin_trap();
    if (out && out->image.pixels != with_token->image.pixels) __builtin_trap();
    auto info = tiff::inspect::inspect(input);
    if (out && info && (info->width != out->image.width || info->mode != out->image.mode)) __builtin_trap();
    (void)tiff::inspect::metadata_bytes(input);
    return 0;
}
