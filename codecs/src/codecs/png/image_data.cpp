// PNG image data: inflate to the exact size, unfilter pass by pass, unpack into the output layout.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/compression/deflate.hpp"
#include "codecs/huge_pages.hpp"
#include "codecs/png/decode.hpp"

namespace tarnwick::codecs::png::decode {

using error::CodecError;
using error::WorkToken;
using types::ImageMode;

namespace {

constexpr std::array<std::array<std::uint32_t, 4>, 7> ADAM7 = {{
    {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2},
}};

std::uint32_t span_count(std::uint32_t size, std::uint32_t start, std::uint32_t step) {
    return start < size ? (size - start + step - 1) / step : 0;
}

// p = a + b - c, so |p - a| = |b - c|, |p - b| = |a - c| and |p - c| = |a + b - 2c|.
inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int pa = std::abs(int{b} - c), pb = std::abs(int{a} - c), pc = std::abs(int{a} + b - 2 * c);
    const std::uint8_t bc = pb <= pc ? b : c;
    return (pa <= pb && pa <= pc) ? a : bc;
}

// Where the samples of one source layout land in the output.
enum class Layout : std::uint8_t { Bits1, GrayScaled, Copy8, Gray16Le, High8, GrayAlpha16, Index };

struct OutputPlan {
    ImageMode mode;
    types::ColorType color;
    Layout layout;
    std::uint8_t out_bpp;  // output bytes per pixel (0 for packed bits)
};

OutputPlan plan_for(const Ihdr& h) {
    switch (h.color_type) {
        case 0:
            if (h.bit_depth == 1) return {ImageMode::L1, types::ColorType::L8, Layout::Bits1, 0};
            if (h.bit_depth < 8) return {ImageMode::L8, types::ColorType::L8, Layout::GrayScaled, 1};
            if (h.bit_depth == 8) return {ImageMode::L8, types::ColorType::L8, Layout::Copy8, 1};
            return {ImageMode::L16, types::ColorType::L16, Layout::Gray16Le, 2};
        case 2:
            return {ImageMode::Rgb8, types::ColorType::Rgb8, h.bit_depth == 8 ? Layout::Copy8 : Layout::High8, 3};
        case 3: return {ImageMode::P8, types::ColorType::L8, h.bit_depth == 8 ? Layout::Copy8 : Layout::Index, 1};
        case 4:
            if (h.bit_depth == 8) return {ImageMode::La8, types::ColorType::La8, Layout::Copy8, 2};
            return {ImageMode::Rgba8, types::ColorType::Rgba8, Layout::GrayAlpha16, 4};
        default:
            return {ImageMode::Rgba8, types::ColorType::Rgba8, h.bit_depth == 8 ? Layout::Copy8 : Layout::High8, 4};
    }
}

// Sample `index` of a row packed at depth 1, 2 or 4, most significant bits first.
std::uint8_t packed_sample(std::span<const std::uint8_t> row, std::size_t index, unsigned depth) {
    const std::size_t bit = index * depth;
    const unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
    return static_cast<std::uint8_t>((row[bit / 8] >> shift) & ((1u << depth) - 1));
}

// Scatters one unfiltered row of a pass into the output image.
void unpack_row(std::span<const std::uint8_t> row, std::uint32_t row_index, const Pass& pass, const Ihdr& h,
                const OutputPlan& plan, std::span<std::uint8_t> out, std::size_t out_stride) {
    const std::size_t y = std::size_t{pass.y_start} + std::size_t{row_index} * pass.y_step;
    std::span<std::uint8_t> dst = out.subspan(y * out_stride, out_stride);
    const std::uint32_t cols = pass.columns;
    const unsigned ch = h.channels;
    const auto xpos = [&](std::uint32_t x) { return std::size_t{pass.x_start} + std::size_t{x} * pass.x_step; };

    switch (plan.layout) {
        case Layout::Copy8:
            if (pass.x_step == 1) {
                std::memcpy(dst.data(), row.data(), std::size_t{cols} * ch);
            } else {
                for (std::uint32_t x = 0; x < cols; ++x)
                    std::memcpy(dst.data() + xpos(x) * ch, row.data() + std::size_t{x} * ch, ch);
            }
            return;
        case Layout::High8:
            for (std::uint32_t x = 0; x < cols; ++x) {
                const std::size_t o = xpos(x) * ch, s = std::size_t{x} * ch * 2;
                for (unsigned c = 0; c < ch; ++c) dst[o + c] = row[s + 2 * c];
            }
            return;
        case Layout::GrayAlpha16:
            for (std::uint32_t x = 0; x < cols; ++x) {
                const std::size_t o = xpos(x) * 4, s = std::size_t{x} * 4;
                dst[o] = dst[o + 1] = dst[o + 2] = row[s];
                dst[o + 3] = row[s + 2];
            }
            return;
        case Layout::Gray16Le:
            for (std::uint32_t x = 0; x < cols; ++x) {
                const std::size_t o = xpos(x) * 2, s = std::size_t{x} * 2;
                dst[o] = row[s + 1];
                dst[o + 1] = row[s];
            }
            return;
        case Layout::GrayScaled: {
            const unsigned max = (1u << h.bit_depth) - 1;
            for (std::uint32_t x = 0; x < cols; ++x)
                dst[xpos(x)] = static_cast<std::uint8_t>(packed_sample(row, x, h.bit_depth) * 255u / max);
            return;
        }
        case Layout::Index:
            for (std::uint32_t x = 0; x < cols; ++x) dst[xpos(x)] = packed_sample(row, x, h.bit_depth);
            return;
        case Layout::Bits1:
            for (std::uint32_t x = 0; x < cols; ++x) {
                const std::size_t X = xpos(x);
                if (packed_sample(row, x, 1)) dst[X / 8] = static_cast<std::uint8_t>(dst[X / 8] | (0x80u >> (X % 8)));
            }
            return;
    }
}

}  // namespace

std::uint64_t row_bytes(std::uint32_t columns, std::uint32_t bits_per_pixel) noexcept {
    return (std::uint64_t{columns} * bits_per_pixel + 7) / 8;  // < 2^38: no overflow
}

std::vector<Pass> passes(std::uint32_t width, std::uint32_t height, bool interlaced) {
    if (!interlaced) return {Pass{0, 0, 1, 1, width, height}};
    std::vector<Pass> v;
    for (const auto& a : ADAM7)
        v.push_back(Pass{a[0], a[1], a[2], a[3], span_count(width, a[0], a[2]), span_count(height, a[1], a[3])});
    return v;
}

namespace {

// The bytes of one row with the filter undone: `src` (filtered) to `dst`, given the row above
// (null in a pass's first row). `src` may be `dst`.
template <std::size_t U>
void unfilter_sub(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) noexcept {
    // Running sums in registers rather than read back from the bytes just stored.
    std::array<std::uint8_t, U> left{};
    std::size_t i = 0;
    for (; i + U <= n; i += U)
        for (std::size_t c = 0; c < U; ++c) dst[i + c] = left[c] = static_cast<std::uint8_t>(src[i + c] + left[c]);
    for (std::size_t c = 0; i < n; ++i, ++c) dst[i] = static_cast<std::uint8_t>(src[i] + left[c]);
}

template <std::size_t U>
void unfilter_average(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* up, std::size_t n) noexcept {
    std::array<unsigned, U> left{};
    std::size_t i = 0;
    for (; i + U <= n; i += U)
        for (std::size_t c = 0; c < U; ++c) {
            left[c] = static_cast<std::uint8_t>(src[i + c] + ((left[c] + up[i + c]) >> 1));
            dst[i + c] = static_cast<std::uint8_t>(left[c]);
        }
    for (std::size_t c = 0; i < n; ++i, ++c) dst[i] = static_cast<std::uint8_t>(src[i] + ((left[c] + up[i]) >> 1));
}

template <std::size_t U>
void unfilter_paeth(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* up, std::size_t n) noexcept {
    std::array<std::uint8_t, U> left{}, upleft{};
    std::size_t i = 0;
    for (; i + U <= n; i += U)
        for (std::size_t c = 0; c < U; ++c) {
            left[c] = static_cast<std::uint8_t>(src[i + c] + paeth(left[c], up[i + c], upleft[c]));
            upleft[c] = up[i + c];
            dst[i + c] = left[c];
        }
    for (std::size_t c = 0; i < n; ++i, ++c)
        dst[i] = static_cast<std::uint8_t>(src[i] + paeth(left[c], up[i], upleft[c]));
}

// Any unit: the bytes one pixel back are read from the output.
void unfilter_generic(std::uint8_t filter, const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* up,
                      std::size_t n, std::size_t unit) noexcept {
    const std::size_t head = std::min(unit, n);
    switch (filter) {
        case 1:
            std::memmove(dst, src, head);
            for (std::size_t i = unit; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + dst[i - unit]);
            return;
        case 3:
            for (std::size_t i = 0; i < head; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + (up[i] >> 1));
            for (std::size_t i = unit; i < n; ++i)
                dst[i] = static_cast<std::uint8_t>(src[i] + ((unsigned{dst[i - unit]} + up[i]) >> 1));
            return;
        default:
            for (std::size_t i = 0; i < head; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + up[i]);
            for (std::size_t i = unit; i < n; ++i)
                dst[i] = static_cast<std::uint8_t>(src[i] + paeth(dst[i - unit], up[i], up[i - unit]));
            return;
    }
}

#if defined(__SSE2__)
// Whole pixels of 3 or 4 bytes in vector lanes: the pixel to the left stays in a register.
// Three-byte pixels are put together in a register: a partial copy through memory would
// stall on the store it reads back.
template <std::size_t U>
__m128i load_pixel(const std::uint8_t* p) noexcept {
    std::uint32_t v = 0;
    if constexpr (U == 4) {
        std::memcpy(&v, p, 4);
    } else {
        std::uint16_t lo;
        std::memcpy(&lo, p, 2);
        v = lo | (std::uint32_t{p[2]} << 16);
    }
    return _mm_cvtsi32_si128(static_cast<int>(v));
}

template <std::size_t U>
void store_pixel(std::uint8_t* p, __m128i px) noexcept {
    const std::uint32_t v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(px));
    if constexpr (U == 4) {
        std::memcpy(p, &v, 4);
    } else {
        const auto lo = static_cast<std::uint16_t>(v);
        std::memcpy(p, &lo, 2);
        p[2] = static_cast<std::uint8_t>(v >> 16);
    }
}

template <std::size_t U>
std::size_t unfilter_pixels(std::uint8_t filter, const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* up,
                            std::size_t n) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi16(0xFF);
    std::size_t i = 0;
    if (filter == 1) {
        __m128i a = zero;
        for (; i + U <= n; i += U) {
            a = _mm_add_epi8(a, load_pixel<U>(src + i));
            store_pixel<U>(dst + i, a);
        }
        return i;
    }
    __m128i a = zero;  // 16-bit lanes from here on
    if (filter == 3) {
        for (; i + U <= n; i += U) {
            const __m128i b = _mm_unpacklo_epi8(load_pixel<U>(up + i), zero);
            const __m128i x = _mm_unpacklo_epi8(load_pixel<U>(src + i), zero);
            a = _mm_and_si128(_mm_add_epi16(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1)), low);
            store_pixel<U>(dst + i, _mm_packus_epi16(a, a));
        }
        return i;
    }
    __m128i c = zero;
    const auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    for (; i + U <= n; i += U) {
        const __m128i b = _mm_unpacklo_epi8(load_pixel<U>(up + i), zero);
        const __m128i x = _mm_unpacklo_epi8(load_pixel<U>(src + i), zero);
        const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
        const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
        // Ties prefer a, then b: b unless pb > pc, and a unless pa > min(pb, pc).
        const __m128i use_c = _mm_cmpgt_epi16(pb, pc);
        const __m128i bc_pick = _mm_or_si128(_mm_and_si128(use_c, c), _mm_andnot_si128(use_c, b));
        const __m128i not_a = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
        const __m128i pred = _mm_or_si128(_mm_and_si128(not_a, bc_pick), _mm_andnot_si128(not_a, a));
        a = _mm_and_si128(_mm_add_epi16(x, pred), low);
        c = b;
        store_pixel<U>(dst + i, _mm_packus_epi16(a, a));
    }
    return i;
}
#endif

template <std::size_t U>
void unfilter_left(std::uint8_t filter, const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* up,
                   std::size_t n) noexcept {
#if defined(__SSE2__)
    // Rows hold whole pixels, so nothing is left for the byte loops.
    if constexpr (U == 3 || U == 4) {
        if (unfilter_pixels<U>(filter, src, dst, up, n) == n) return;
    }
#endif
    if (filter == 1) unfilter_sub<U>(src, dst, n);
    else if (filter == 3) unfilter_average<U>(src, dst, up, n);
    else unfilter_paeth<U>(src, dst, up, n);
}

}  // namespace

void unfilter_row(std::uint8_t filter, const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* up,
                  std::size_t n, std::size_t unit) noexcept {
    // Without a row above, Up adds nothing, Average halves the left byte only, and
    // Paeth(a, 0, 0) is a: the same as Sub.
    if (!up) {
        if (filter == 2) filter = 0;
        if (filter == 4) filter = 1;
    }
    switch (filter) {
        case 0:
            if (src != dst) std::memcpy(dst, src, n);
            return;
        case 2:
            for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + up[i]);
            return;
        case 3:
            if (!up) {
                const std::size_t head = std::min(unit, n);
                if (src != dst) std::memcpy(dst, src, head);
                for (std::size_t i = unit; i < n; ++i)
                    dst[i] = static_cast<std::uint8_t>(src[i] + (dst[i - unit] >> 1));
                return;
            }
            break;
        default: break;
    }
    switch (unit) {
        case 1: return unfilter_left<1>(filter, src, dst, up, n);
        case 2: return unfilter_left<2>(filter, src, dst, up, n);
        case 3: return unfilter_left<3>(filter, src, dst, up, n);
        case 4: return unfilter_left<4>(filter, src, dst, up, n);
        default: return unfilter_generic(filter, src, dst, up, n, unit);
    }
}

Status unfilter_rows(std::span<std::uint8_t> data, std::size_t& pos, std::uint32_t columns, std::uint32_t rows,
                     std::uint8_t channels, std::uint8_t bit_depth, const WorkToken* token) {
    const unsigned bits = unsigned{channels} * bit_depth;
    const std::size_t n = static_cast<std::size_t>(row_bytes(columns, bits));
    const std::size_t unit = std::max(1u, (bits + 7) / 8);
    const std::uint8_t* up = nullptr;  // the previous unfiltered row, none in the first row
    for (std::uint32_t r = 0; r < rows; ++r) {
        if (token) TW_TRY_VOID(error::check_cancelled(token));
        if (pos >= data.size()) return std::unexpected(CodecError::malformed("PNG scanline is missing its filter byte"));
        const std::uint8_t filter = data[pos];
        if (data.size() - pos - 1 < n) return std::unexpected(CodecError::malformed("PNG scanline is truncated"));
        if (filter > 4) return std::unexpected(CodecError::malformed("PNG scanline uses an invalid filter"));
        std::uint8_t* cur = data.data() + pos + 1;
        unfilter_row(filter, cur, cur, up, n, unit);
        up = cur;
        pos += n + 1;
    }
    return {};
}

namespace {

// Takes the inflated image data piece by piece and turns each complete row into output pixels
// at once, so at most two rows of unfiltered bytes exist besides the output. A row split
// between pieces is gathered where it is unfiltered. A malformed row is kept until the stream
// has been read: stream errors and a wrong length come first.
class RowAssembler {
public:
    // `out` has room reserved for the whole image; it grows row by row as the rows arrive,
    // so a stream that stops early never touches the memory its header claims.
    RowAssembler(const Ihdr& h, const OutputPlan& plan, std::vector<Pass> passes, std::vector<std::uint8_t>& out,
                 std::size_t stride, const WorkToken* token)
        : h_(h), plan_(plan), passes_(std::move(passes)), out_(out), stride_(stride), token_(token) {
        const unsigned bits = unsigned{h.channels} * h.bit_depth;
        unit_ = std::max(1u, (bits + 7) / 8);
        std::size_t longest = 0;
        for (const Pass& p : passes_) longest = std::max(longest, static_cast<std::size_t>(row_bytes(p.columns, bits)));
        // A plain 8-bit layout unfilters straight into the image, the row above being the image's.
        direct_ = plan.layout == Layout::Copy8 && !(h.interlace == 1);
        if (!direct_) {
            scratch_[0].resize(longest);
            scratch_[1].resize(longest);
        }
        pass_ = 0;
        start_pass();
    }

    // The sink: a checkpoint's failure stops the stream and is kept in `stopped`.
    Status take(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty() && pass_ < passes_.size() && !bad_row) {
            const std::size_t whole = n_ + 1;
            if (have_ == 0 && bytes.size() >= whole) {
                TW_TRY_VOID(stop_on_failure(row(bytes[0], bytes.data() + 1)));
                bytes = bytes.subspan(whole);
                continue;
            }
            if (have_ == 0) {
                filter_ = bytes[0];
                bytes = bytes.subspan(1);
                have_ = 1;
            }
            const std::size_t step = std::min(whole - have_, bytes.size());
            std::memcpy(destination() + have_ - 1, bytes.data(), step);
            have_ += step;
            bytes = bytes.subspan(step);
            if (have_ == whole) {
                have_ = 0;
                TW_TRY_VOID(stop_on_failure(row(filter_, destination())));
            }
        }
        return {};
    }

    std::optional<CodecError> stopped;
    std::optional<CodecError> bad_row;

private:
    Status stop_on_failure(Status s) {
        if (!s) stopped = s.error();
        return s;
    }

    void start_pass() {
        while (pass_ < passes_.size() && (passes_[pass_].columns == 0 || passes_[pass_].rows == 0)) ++pass_;
        if (pass_ == passes_.size()) return;
        n_ = static_cast<std::size_t>(row_bytes(passes_[pass_].columns, unsigned{h_.channels} * h_.bit_depth));
        row_ = 0;
        up_ = nullptr;
    }

    // Makes the output reach the image row the current row lands on; within the reserved room,
    // so rows already written stay where they are. Rows unfiltered straight into place arrive
    // in order and each is written whole before the image is returned (a stream that stops
    // mid-row is an error, and the image is dropped), so their room is not zeroed first.
    void reach_current_row() {
        const Pass& p = passes_[pass_];
        const std::size_t end = (std::size_t{p.y_start} + std::size_t{row_} * p.y_step + 1) * stride_;
        if (out_.size() >= end) return;
        if (direct_) memory::resize_uninitialized(out_, end);
        else out_.resize(end);
    }

    // Where the current row's unfiltered bytes go.
    std::uint8_t* destination() {
        if (!direct_) return scratch_[row_ & 1].data();
        reach_current_row();
        return out_.data() + std::size_t{row_} * stride_;
    }

    // One complete row: its filter byte and n_ filtered bytes (possibly already in place).
    Status row(std::uint8_t filter, const std::uint8_t* src) {
        if (token_) TW_TRY_VOID(error::check_cancelled(token_));
        if (filter > 4) {
            bad_row = CodecError::malformed("PNG scanline uses an invalid filter");
            return {};
        }
        const Pass& p = passes_[pass_];
        std::uint8_t* dst = destination();
        unfilter_row(filter, src, dst, up_, n_, unit_);
        if (token_) TW_TRY_VOID(error::check_cancelled(token_));
        if (!direct_) {
            reach_current_row();
            unpack_row(std::span<const std::uint8_t>(dst, n_), row_, p, h_, plan_, out_, stride_);
        }
        up_ = dst;
        if (++row_ == p.rows) {
            ++pass_;
            start_pass();
        }
        return {};
    }

    const Ihdr& h_;
    OutputPlan plan_;
    std::vector<Pass> passes_;
    std::vector<std::uint8_t>& out_;
    std::size_t stride_;
    const WorkToken* token_;
    std::size_t unit_ = 1;
    bool direct_ = false;
    std::size_t have_ = 0;  // bytes of a split row taken so far, its filter byte included
    std::uint8_t filter_ = 0;
    std::array<std::vector<std::uint8_t>, 2> scratch_;
    std::size_t pass_ = 0;
    std::size_t n_ = 0;
    std::uint32_t row_ = 0;
    const std::uint8_t* up_ = nullptr;
};

}  // namespace

Result<std::pair<types::DecodedImage, bool>> decode_image_data_with_status(
    const Ihdr& h, std::span<const std::span<const std::uint8_t>> data,
    std::optional<std::span<const std::uint8_t>> plte,
    std::span<const std::uint8_t> trns, const WorkToken* token) {
    return decode_image_data_in_pieces(h, data, plte, trns, IMAGE_DATA_PIECE, token);
}

namespace {

std::uint64_t inflated_size(const Ihdr& h, const std::vector<Pass>& all) {
    const unsigned bits = unsigned{h.channels} * h.bit_depth;
    // width x height <= 178,956,970 was checked by the caller: every size below fits easily.
    std::uint64_t expected = 0;
    for (const Pass& p : all)
        if (p.columns != 0 && p.rows != 0) expected += std::uint64_t{p.rows} * (row_bytes(p.columns, bits) + 1);
    return expected;
}

// The image the rows are written into, with room reserved for every row but none yet, and its
// row stride.
std::pair<types::DecodedImage, std::size_t> empty_image(const Ihdr& h, const OutputPlan& plan) {
    types::DecodedImage img;
    img.width = h.width;
    img.height = h.height;
    img.mode = plan.mode;
    img.color_type = plan.color;
    const std::size_t stride =
        plan.mode == ImageMode::L1 ? (std::size_t{h.width} + 7) / 8 : std::size_t{h.width} * plan.out_bpp;
    img.pixels.reserve(stride * h.height);
    memory::advise_huge_pages(img.pixels.data(), stride * h.height);
    return {std::move(img), stride};
}

}  // namespace

Result<types::DecodedImage> decode_inflated_pieces(const Ihdr& h,
                                                   std::span<const std::span<const std::uint8_t>> pieces,
                                                   const WorkToken* token) {
    std::vector<Pass> all = passes(h.width, h.height, h.interlace == 1);
    const std::uint64_t expected = inflated_size(h, all);
    const OutputPlan plan = plan_for(h);
    auto [img, stride] = empty_image(h, plan);
    RowAssembler rows(h, plan, std::move(all), img.pixels, stride, token);
    std::uint64_t total = 0;
    for (const auto piece : pieces) {
        TW_TRY_VOID(rows.take(piece));
        total += piece.size();
    }
    if (total != expected)
        return std::unexpected(CodecError::malformed("PNG image data has an unexpected decompressed length"));
    if (rows.bad_row) return std::unexpected(std::move(*rows.bad_row));
    img.pixels.resize(stride * h.height);  // every row arrived: no change
    return std::move(img);
}

Result<std::pair<types::DecodedImage, bool>> decode_image_data_in_pieces(
    const Ihdr& h, std::span<const std::span<const std::uint8_t>> data,
    std::optional<std::span<const std::uint8_t>> plte,
    std::span<const std::uint8_t> trns, std::size_t piece, const WorkToken* token) {
    std::vector<Pass> all = passes(h.width, h.height, h.interlace == 1);
    const std::uint64_t expected = inflated_size(h, all);
    const OutputPlan plan = plan_for(h);
    auto [img, stride] = empty_image(h, plan);

    RowAssembler rows(h, plan, std::move(all), img.pixels, stride, token);
    const compression::deflate::InflateSink sink = [&rows](std::span<const std::uint8_t> b) { return rows.take(b); };
    auto inflated = compression::deflate::inflate_zlib_in_pieces(data, expected, piece, sink, token);
    if (rows.stopped) return std::unexpected(std::move(*rows.stopped));
    if (!inflated) return std::unexpected(std::move(inflated).error().context("decode PNG zlib stream"));
    if (inflated->total != expected)
        return std::unexpected(CodecError::malformed("PNG image data has an unexpected decompressed length"));
    if (rows.bad_row) return std::unexpected(std::move(*rows.bad_row));
    img.pixels.resize(stride * h.height);  // every row arrived: no change

    if (h.color_type == 3 && plte && plte->size() >= 3) {
        const std::size_t entries = plte->size() / 3;
        if (entries > 256) return std::unexpected(CodecError::malformed("PNG palette is invalid"));
        types::ImagePalette pal;
        pal.rgb.assign(plte->begin(), plte->begin() + static_cast<std::ptrdiff_t>(entries * 3));
        const std::size_t na = std::min(entries, trns.size());
        pal.alpha.assign(trns.begin(), trns.begin() + static_cast<std::ptrdiff_t>(na));
        img.palette = std::move(pal);
    }
    if (h.color_type == 4 || h.color_type == 6 || (h.color_type == 3 && !trns.empty()))
        img.source.transparency_kind = types::TransparencyKind::UnassociatedAlpha;
    return std::pair{std::move(img), inflated->limit_reached};
}

}  // namespace tarnwick::codecs::png::decode
