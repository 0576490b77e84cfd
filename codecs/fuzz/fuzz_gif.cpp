// libFuzzer target: the GIF decoder, and the metadata measure and verify entry of every format.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs.hpp"
#include "codecs/gif/decode.hpp"
#include "decode_policy.hpp"

// Decodes the input as a GIF, then offers the same bytes to the other entries under each listed
// format, whatever they hold. Results cast to void are not compared, so those calls can only fail
// by crashing or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarnwick::types::ImageFormat;
    const std::span<const std::uint8_t> input(data, size);
    auto out = tarnwick::codecs::gif::decode::decode(input, nullptr);
    if (out && !out->image.validate()) __builtin_trap();
    // The decoder may use the whole input, so consumed can equal size but not pass it.
    if (out && out->consumed > size) __builtin_trap();
    for (auto f : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Gif, ImageFormat::Bmp, ImageFormat::WebP,
                   ImageFormat::Tiff, ImageFormat::Ico}) {
        (void)tarnwick::decode_policy::DecodePolicy::check_metadata_bytes(0, input, f,
                                                                          tarnwick::capabilities::CodecOperation::Inspection);
        (void)tarnwick::codecs::verify_format(input, f);
    }
    return 0;
}
