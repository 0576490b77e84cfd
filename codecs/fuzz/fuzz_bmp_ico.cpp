// libFuzzer target: the BMP and ICO/CUR decoders, and BMP, ICO and WebP inspection and the
// WebP decode driver. A decoded image must hold exactly the bytes its size and mode need.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/bmp/decode.hpp"
#include "codecs/bmp/inspect.hpp"
#include "codecs/ico/decode.hpp"
#include "codecs/ico/inspect.hpp"
#include "codecs/webp/decode.hpp"
#include "codecs/webp/inspect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick::codecs;
    const std::span<const std::uint8_t> input(data, size);
    for (auto out : {bmp::decode::decode(input, nullptr), ico::decode::decode(input, nullptr)}) {
        if (out && out->image.pixels.size() != out->image.required_len().value_or(0)) __builtin_trap();
    }
    (void)bmp::inspect::inspect(input);
    (void)ico::inspect::inspect(input);
    (void)webp::inspect::inspect(input);
    (void)webp::decode::decode(input, nullptr);
    return 0;
}
