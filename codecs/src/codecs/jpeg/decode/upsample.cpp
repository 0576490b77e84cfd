// Whole-plane chroma cropping and upsampling. See also: upsample.hpp, decode.cpp.

#include "codecs/jpeg/decode/upsample.hpp"

#include <algorithm>
#include <vector>

#include "codecs/huge_pages.hpp"

namespace tarnwick::codecs::jpeg::decode::upsample {

using error::CodecError;

namespace {

// Builds the one error that crop_component and fancy_upsample return when a size check fails,
// before either has allocated its output.
std::unexpected<CodecError> bounds_failure() {
    return std::unexpected(CodecError::internal("internal bounds failure"));
}

// One row of the horizontal triangle filter: the outer neighbour of an edge sample is itself.
void h2v1_row(const std::uint8_t* s, std::size_t w, std::uint8_t* o) noexcept {
    // w must be at least 1, or this index wraps; fancy_upsample rejects a zero width before it
    // gets here.
    const std::size_t last = w - 1;
    for (std::size_t j = 0; j < w; ++j) {
        const unsigned c = 3u * s[j];
        const unsigned l = s[j == 0 ? 0 : j - 1];
        const unsigned r = s[j == last ? last : j + 1];
        // Weights are 3/4 for the sample and 1/4 for the neighbour on that side. The bias is 1 for
        // the left output and 2 for the right, so ties do not drift one way. The row 10, 20 gives
        // 41 >> 2 = 10, 52 >> 2 = 13, 71 >> 2 = 17 and 82 >> 2 = 20.
        o[2 * j] = static_cast<std::uint8_t>((c + l + 1) >> 2);
        o[2 * j + 1] = static_cast<std::uint8_t>((c + r + 2) >> 2);
    }
}

// One output row of the 2-D triangle filter from its column sums 3 * near + far.
void h2v2_row(const std::uint16_t* c, std::size_t w, std::uint8_t* o) noexcept {
    const std::size_t last = w - 1;
    for (std::size_t j = 0; j < w; ++j) {
        const unsigned centre = 3u * c[j];
        const unsigned l = c[j == 0 ? 0 : j - 1];
        const unsigned r = c[j == last ? last : j + 1];
        // The column sums already carry a factor of 4, so the total weight is 16. The largest
        // value is 3 * 1020 + 1020 + 8 = 4088, and 4088 >> 4 = 255, so no clamp is needed.
        o[2 * j] = static_cast<std::uint8_t>((centre + l + 8) >> 4);
        o[2 * j + 1] = static_cast<std::uint8_t>((centre + r + 7) >> 4);
    }
}

}  // namespace

Result<types::Bytes> crop_component(std::span<const std::uint8_t> plane, std::size_t stride, std::size_t width,
                                    std::size_t height) {
    // With no rows, height - 1 would wrap, so the check is skipped and the result is empty.
    if (height > 0) {
        std::size_t last_start, end;
        // The last row needs only width bytes, not a full stride: stride 16, width 10 and height 3
        // need 2 * 16 + 10 = 42 bytes.
        if (__builtin_mul_overflow(height - 1, stride, &last_start) || __builtin_add_overflow(last_start, width, &end) ||
            end > plane.size())
            return bounds_failure();
    }
    types::Bytes out;
    out.reserve(width * height);  // within the plane checked above
    memory::advise_huge_pages(out.data(), width * height);
    for (std::size_t r = 0; r < height; ++r) {
        const auto row = plane.subspan(r * stride, width);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

Result<types::Bytes> fancy_upsample(std::span<const std::uint8_t> plane, std::size_t width, std::size_t height,
                                    std::size_t hf, std::size_t vf) {
    // Dividing avoids overflow in width * height, and the zero test comes first to protect the
    // division. 100 bytes at width 30 hold 3 rows, so height 4 fails.
    if (width == 0 || height == 0 || hf == 0 || vf == 0 || plane.size() / width < height) return bounds_failure();
    if (hf == 1 && vf == 1) return types::Bytes(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(width * height));
    const std::size_t out_width = width * hf;
    types::Bytes out(out_width * height * vf);
    const std::uint8_t* s = plane.data();
    if (hf == 2 && vf == 1) {
        for (std::size_t r = 0; r < height; ++r) h2v1_row(s + r * width, width, out.data() + r * out_width);
    } else if (hf == 2 && vf == 2) {
        std::vector<std::uint16_t> sums(width);
        for (std::size_t k = 0; k < height; ++k) {
            const std::uint8_t* near = s + k * width;
            // The first row is its own upper neighbour and the last row its own lower one, which
            // makes the column sum 4 * near there.
            const std::uint8_t* above = s + (k == 0 ? 0 : k - 1) * width;
            const std::uint8_t* below = s + (k + 1 == height ? k : k + 1) * width;
            for (std::size_t j = 0; j < width; ++j) sums[j] = static_cast<std::uint16_t>(3u * near[j] + above[j]);
            h2v2_row(sums.data(), width, out.data() + 2 * k * out_width);
            for (std::size_t j = 0; j < width; ++j) sums[j] = static_cast<std::uint16_t>(3u * near[j] + below[j]);
            h2v2_row(sums.data(), width, out.data() + (2 * k + 1) * out_width);
        }
    } else {
        for (std::size_t i = 0; i < height * vf; ++i) {
            const std::uint8_t* in_row = s + (i / vf) * width;
            std::uint8_t* o = out.data() + i * out_width;
            // Integer division repeats samples: with hf = 4, output columns 0 to 3 read input
            // column 0.
            for (std::size_t k = 0; k < out_width; ++k) o[k] = in_row[k / hf];
        }
    }
    return out;
}

}  // namespace tarnwick::codecs::jpeg::decode::upsample
