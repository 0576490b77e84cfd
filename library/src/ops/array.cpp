// Images from arrays: the type map, the dimension rules and the sample conversions.

#include "ops/array.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "checked_dims.hpp"

namespace zarvel::ops::array {

namespace {

// Works in two steps: resolve_array_layout looks up an array's shape and element type in TYPE_MAP
// and returns mode, raw layout and size, then from_resolved_array_interface turns the bytes into
// an image by that layout. Booleans are packed to bits, elements that conversion() knows are
// rewritten as 32-bit samples, and other bytes go to the image unchanged. The steps share no state
// but the ResolvedArrayLayout, so the buffer length is checked only in the second, where the data
// is first seen.
struct TypeRow {
    std::optional<std::uint64_t> suffix;  // the one trailing dimension, or none
    std::string_view typestr;
    std::string_view mode;
    std::string_view rawmode;
};

// A row is found by typestr together with the dimensions after the first two, so "|u1" appears
// four times: plain for L, and with a trailing 2, 3 or 4 for LA, RGB and RGBA. A rawmode that
// conversion() does not know is later used as the mode name of the image itself.
constexpr std::array<TypeRow, 18> TYPE_MAP{{
    {std::nullopt, "|b1", "1", "1;8"},
    {std::nullopt, "|u1", "L", "L"},
    {std::nullopt, "|i1", "I", "I;8"},
    {std::nullopt, "<u2", "I", "I;16"},
    {std::nullopt, ">u2", "I", "I;16B"},
    {std::nullopt, "<i2", "I", "I;16S"},
    {std::nullopt, ">i2", "I", "I;16BS"},
    {std::nullopt, "<u4", "I", "I;32"},
    {std::nullopt, ">u4", "I", "I;32B"},
    {std::nullopt, "<i4", "I", "I"},
    {std::nullopt, ">i4", "I", "I;32BS"},
    {std::nullopt, "<f4", "F", "F"},
    {std::nullopt, ">f4", "F", "F;32BF"},
    {std::nullopt, "<f8", "F", "F;64F"},
    {std::nullopt, ">f8", "F", "F;64BF"},
    {2, "|u1", "LA", "LA"},
    {3, "|u1", "RGB", "RGB"},
    {4, "|u1", "RGBA", "RGBA"},
}};

error::VekError too_big() {
    return error::VekError{error::VekErrorKind::OverflowError, "signed integer is greater than maximum"};
}

// The byte at index i lands at bit 8 * i, so 34 12 (hex) reads as 0x1234 on a host of either byte
// order. n may be at most 8, since a larger shift would be undefined.
std::uint64_t read_le(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}
std::uint64_t read_be(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Element size and the conversion of one element to the bits of a 32-bit sample.
struct Conversion {
    std::size_t size;
    std::uint32_t (*convert)(const std::uint8_t*);
};

// An empty result is not an error: it tells the caller that the bytes need no rewriting.
std::optional<Conversion> conversion(std::string_view raw) {
    using U = std::uint32_t;
    if (raw == "I;8") return Conversion{1, [](const std::uint8_t* p) -> U { return p[0]; }};
    if (raw == "I;16S") {
        // The cast through int16_t extends the sign before the value becomes 32 bits wide: bytes
        // FF FF give -1, thus 0xFFFFFFFF and not 0x0000FFFF.
        return Conversion{2, [](const std::uint8_t* p) -> U {
                              return static_cast<U>(static_cast<std::int32_t>(static_cast<std::int16_t>(read_le(p, 2))));
                          }};
    }
    if (raw == "I;16BS") {
        return Conversion{2, [](const std::uint8_t* p) -> U {
                              return static_cast<U>(static_cast<std::int32_t>(static_cast<std::int16_t>(read_be(p, 2))));
                          }};
    }
    if (raw == "I;32") return Conversion{4, [](const std::uint8_t* p) -> U { return static_cast<U>(read_le(p, 4)); }};
    // These three differ only in how the result is later read; the bits are the same, so one byte
    // swap serves unsigned, signed and float.
    if (raw == "I;32B" || raw == "I;32BS" || raw == "F;32BF") {
        return Conversion{4, [](const std::uint8_t* p) -> U { return static_cast<U>(read_be(p, 4)); }};
    }
    // The double is narrowed to float by value and only then taken as bits: 1.5 becomes
    // 0x3FC00000.
    if (raw == "F;64F") {
        return Conversion{8, [](const std::uint8_t* p) -> U {
                              return std::bit_cast<U>(static_cast<float>(std::bit_cast<double>(read_le(p, 8))));
                          }};
    }
    if (raw == "F;64BF") {
        return Conversion{8, [](const std::uint8_t* p) -> U {
                              return std::bit_cast<U>(static_cast<float>(std::bit_cast<double>(read_be(p, 8))));
                          }};
    }
    return std::nullopt;
}

}  // namespace

Result<ResolvedArrayLayout> resolve_array_layout(std::span<const std::uint64_t> shape, std::string_view typestr,
                                                 std::optional<std::string_view> mode) {
    // Shapes of two dimensions or fewer have an empty suffix and so match the rows without one;
    // subspan(2) on a shorter shape would be undefined.
    const std::span<const std::uint64_t> suffix = shape.size() > 2 ? shape.subspan(2) : std::span<const std::uint64_t>{};
    const TypeRow* row = nullptr;
    for (const TypeRow& r : TYPE_MAP) {
        const bool dims = r.suffix ? (suffix.size() == 1 && suffix[0] == *r.suffix) : suffix.empty();
        if (dims && r.typestr == typestr) {
            row = &r;
            break;
        }
    }
    // The message puts 1, 1 in place of the two leading sizes: shape (4, 5, 7) of "|u1" is
    // reported as "(1, 1, 7), |u1".
    if (row == nullptr) {
        std::string dims = "(1, 1";
        for (const std::uint64_t d : suffix) dims += ", " + std::to_string(d);
        dims += ")";
        return std::unexpected(
            error::type_error("Cannot handle this data type: " + dims + ", " + std::string(typestr)));
    }
    ResolvedArrayLayout out;
    // A mode given by the caller replaces both names, so the bytes are then taken to be in that
    // mode's own layout. The typestr must still have matched a row above.
    out.mode = mode ? std::string(*mode) : std::string(row->mode);
    out.rawmode = mode ? std::string(*mode) : std::string(row->rawmode);
    const std::string_view m = out.mode;
    // This bites when the caller overrides the mode: shape (4, 5, 3) of "|u1" matches the RGB row,
    // but with mode "L" it fails here as 3 > 2.
    const std::size_t limit = (m == "1" || m == "L" || m == "I" || m == "P" || m == "F") ? 2 : m == "RGB" ? 3 : 4;
    if (shape.size() > limit) {
        return std::unexpected(error::value_error("Too many dimensions: " + std::to_string(shape.size()) + " > " +
                                                  std::to_string(limit) + "."));
    }
    // An empty shape passes the table and the limit, so it must be stopped before shape[0] is
    // read.
    if (shape.empty()) return std::unexpected(error::VekError{error::VekErrorKind::IndexError, "tuple index out of range"});
    // Rows come first in the shape: (4, 5) is 5 wide and 4 high, and a one-dimensional (7) becomes
    // a column 1 wide and 7 high.
    const std::uint64_t width = shape.size() == 1 ? 1 : shape[1];
    const std::uint64_t height = shape[0];
    if (width > std::numeric_limits<std::uint32_t>::max() || height > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(too_big());
    }
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.ndim = shape.size();
    return out;
}

Result<image::Image> from_resolved_array_interface(const ResolvedArrayLayout& layout, std::span<const std::uint8_t> data) {
    const std::uint32_t w = layout.width, h = layout.height;
    std::uint64_t pixels = 0;
    if (__builtin_mul_overflow(std::uint64_t{w}, std::uint64_t{h}, &pixels)) {
        return std::unexpected(error::value_error("array buffer size overflow"));
    }
    if (layout.mode == "1" && layout.rawmode == "1;8") {
        if (data.size() < pixels) return std::unexpected(error::value_error("not enough image data"));
        // Each row is padded to whole bytes, the leftmost pixel in the highest bit. With w = 10 a
        // row takes 2 bytes, and x = 9 sets 0x80 >> 1 = 0x40 in the second.
        const std::size_t row_bytes = (std::size_t{w} + 7) / 8;
        std::vector<std::uint8_t> packed(row_bytes * h);
        for (std::size_t y = 0; y < h; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                if (data[y * w + x] != 0) packed[y * row_bytes + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
            }
        }
        return image::Image::frombytes_with_data("1", w, h, std::move(packed));
    }
    if (const auto conv = conversion(layout.rawmode)) {
        std::uint64_t needed = 0;
        // The pixel count alone can come close to 2^64, so multiplying it by an element size of up
        // to 8 must be checked before it is compared with the data size.
        if (__builtin_mul_overflow(pixels, std::uint64_t{conv->size}, &needed)) {
            return std::unexpected(error::value_error("array buffer size overflow"));
        }
        if (data.size() < needed) return std::unexpected(error::value_error("not enough image data"));
        // The output takes 4 bytes a pixel whatever the input size, so the dimensions are checked
        // for that before the allocation.
        if (auto dims = checked_dims::CheckedDims::new_(w, h, 4); !dims) return std::unexpected(dims.error());
        std::vector<std::uint8_t> samples(static_cast<std::size_t>(pixels) * 4);
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint32_t v = conv->convert(data.data() + i * conv->size);
            // Samples are stored low byte first on every host: 0x3FC00000 is written as 00 00 C0
            // 3F.
            for (std::size_t k = 0; k < 4; ++k) samples[4 * i + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
        return image::Image::frombytes_with_data(layout.mode, w, h, std::move(samples));
    }
    // The image is labelled with the rawmode, so "<u2" data gives an "I;16" image although its
    // table row names "I".
    return image::Image::frombytes_with_data(layout.rawmode, w, h, data);
}

}  // namespace zarvel::ops::array
