// libFuzzer target: the zlib inflater under output limits and work tokens. A token turns the
// unchecked fast path off, so running with and without one compares the two paths; the
// streaming form, over input cut in small segments, must agree with the one-shot form.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/compression/deflate.hpp"

// The first byte steers the run and the rest is the zlib stream. Bits 0-1 pick the output limit,
// bits 2-3 the token run, and the high four bits the segment size or the small budget. For 0x35
// that gives limit 37, a comparison under a token, and segments of 4 bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    namespace d = tarnwick::codecs::compression::deflate;
    using tarnwick::types::error::ResourceLimit;
    const std::uint64_t limit = (mode & 3) == 0 ? 0 : (mode & 3) == 1 ? 37 : (mode & 3) == 2 ? 70000 : 1u << 24;
    auto plain = d::decompress_zlib_with_limit_and_token(input, limit, nullptr);
    if (plain && plain->bytes.size() > limit) __builtin_trap();
    {
        std::vector<std::uint8_t> joined;
        const d::InflateSink sink = [&](std::span<const std::uint8_t> b) -> tarnwick::Status {
            joined.insert(joined.end(), b.begin(), b.end());
            return {};
        };
        std::vector<std::span<const std::uint8_t>> segments;
        // The added 1 keeps the step at 1 to 16; a zero step would never end the loop. Ten bytes
        // with step 4 become segments of 4, 4 and 2.
        const std::size_t step = 1 + (mode >> 4);
        for (std::size_t at = 0; at < input.size(); at += step)
            segments.push_back(input.subspan(at, std::min(step, input.size() - at)));
        auto streamed = d::inflate_zlib_in_pieces(segments, limit, 600, sink, nullptr);
        if (plain.has_value() != streamed.has_value()) __builtin_trap();
        // Bytes are compared only on success, since the sink may have taken output before a
        // failure.
        if (plain && (plain->bytes != joined || plain->limit_reached != streamed->limit_reached)) __builtin_trap();
        if (!plain && plain.error().message != streamed.error().message) __builtin_trap();
    }
    if (mode & 4) {
        // The largest possible budget, so that running out of work does not make the two runs
        // differ.
        auto token = tarnwick::work_budget_token(UINT64_MAX, ResourceLimit::DecodeWorkUnits);
        auto checked = d::decompress_zlib_with_limit_and_token(input, limit, &*token);
        if (plain.has_value() != checked.has_value()) __builtin_trap();
        if (plain && (plain->bytes != checked->bytes || plain->limit_reached != checked->limit_reached))
            __builtin_trap();
        if (!plain && plain.error().message != checked.error().message) __builtin_trap();
    } else if (mode & 8) {
        // A budget of 0 to 15 units may stop the run early, so its result is not compared with the
        // plain one.
        auto token = tarnwick::work_budget_token(mode >> 4, ResourceLimit::DecodeWorkUnits);
        (void)d::decompress_zlib_with_limit_and_token(input, limit, &*token);
    }
    return 0;
}
