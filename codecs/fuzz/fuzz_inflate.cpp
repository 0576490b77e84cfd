// libFuzzer target: the zlib inflater under output limits and work tokens.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/compression/deflate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    namespace d = tarnwick::codecs::compression::deflate;
    const std::uint64_t limit = (mode & 3) == 0 ? 0 : (mode & 3) == 1 ? 37 : (mode & 3) == 2 ? 70000 : 1u << 24;
    if (mode & 4) {
        auto token = tarnwick::work_budget_token(mode >> 3, tarnwick::types::error::ResourceLimit::DecodeWorkUnits);
        (void)d::decompress_zlib_with_limit_and_token(input, limit, &*token);
    } else {
        auto r = d::decompress_zlib_with_limit_and_token(input, limit, nullptr);
        if (r && r->bytes.size() > limit) __builtin_trap();
    }
    return 0;
}
