// libFuzzer target: the PNG decoder, the decode entry and header inspection of every format.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/png/decode.hpp"
#include "tarnwick.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto out = tarnwick::codecs::png::decode::decode(input, nullptr);
    if (out && out->image.pixels.size() != out->image.required_len().value_or(0)) __builtin_trap();
    (void)tarnwick::decode(input);
    for (auto f : {tarnwick::types::ImageFormat::Png, tarnwick::types::ImageFormat::Jpeg,
                   tarnwick::types::ImageFormat::Gif})
        (void)tarnwick::codecs::inspect_format(input, f);
    return 0;
}
