// PNG encoder: one decoded image to a complete non-interlaced PNG file in memory.

#include "codecs/png/encode.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "codecs/compression/crc32.hpp"
#include "codecs/compression/deflate.hpp"
#include "codecs/compression/zlib_ng.hpp"
#include "codecs/parallel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::codecs::png::encode {
namespace {

using error::CodecError;
using error::WorkToken;
using types::DecodedImage;
using types::ImageMode;

constexpr std::array<std::uint8_t, 8> SIGNATURE = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t CHECK_EVERY = 1024;
constexpr std::uint32_t MAX_DIMENSION = 0x7FFFFFFF;
// The largest IDAT piece: the whole u32 length range.
constexpr std::uint64_t MAX_CHUNK_DATA = 0xFFFFFFFF;

constexpr std::array<std::uint8_t, 4> tag(const char (&s)[5]) {
    return {static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1]), static_cast<std::uint8_t>(s[2]),
            static_cast<std::uint8_t>(s[3])};
}

constexpr auto IHDR = tag("IHDR");
constexpr auto PLTE = tag("PLTE");
constexpr auto TRNS = tag("tRNS");
constexpr auto IDAT = tag("IDAT");
constexpr auto IEND = tag("IEND");

// The ancillary chunks have fixed contents.
struct Ancillary {
    std::array<std::uint8_t, 4> type;
    std::span<const std::uint8_t> data;
    bool PngEncodeOptions::*requested;
    AncillaryGroup group;
};
constexpr std::array<std::uint8_t, 4> GAMA_DATA = {0x00, 0x00, 0xB1, 0x8F};  // 0.45455
constexpr std::array<std::uint8_t, 1> SRGB_DATA = {0x00};                    // perceptual
constexpr std::array<std::uint8_t, 9> PHYS_DATA = {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1};  // 2835 px/m
constexpr std::array<std::uint8_t, 17> TEXT_DATA = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'z',
                                                    'a', 'r', 'v', 'e', 'l', '-', 'r', 's'};
constexpr std::array<std::uint8_t, 7> TIME_DATA = {0x07, 0xEA, 0x07, 0x04, 0x00, 0x00, 0x00};  // 2026-07-04
const std::array<Ancillary, 5> ANCILLARY = {{
    {tag("gAMA"), GAMA_DATA, &PngEncodeOptions::write_gama, AncillaryGroup::BeforePalette},
    {tag("sRGB"), SRGB_DATA, &PngEncodeOptions::write_srgb, AncillaryGroup::BeforePalette},
    {tag("pHYs"), PHYS_DATA, &PngEncodeOptions::write_phys, AncillaryGroup::AfterPalette},
    {tag("tEXt"), TEXT_DATA, &PngEncodeOptions::write_text, AncillaryGroup::AfterPalette},
    {tag("tIME"), TIME_DATA, &PngEncodeOptions::write_time, AncillaryGroup::AfterPalette},
}};

[[nodiscard]] inline Status checkpoint(const WorkToken* token) {
    if (token == nullptr) return {};
    return error::check_cancelled(token);
}

CodecError length_overflow() { return CodecError::dimensions(std::string(OUTPUT_LENGTH_OVERFLOW_MESSAGE)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct Layout {
    std::uint8_t color_type;
    std::uint8_t bit_depth;
    std::uint64_t row_bytes;
    std::size_t unit;
    bool adaptive;
};

std::optional<Layout> layout_of(const DecodedImage& image) {
    const std::uint64_t w = image.width;
    switch (image.mode) {
        case ImageMode::L1: return Layout{0, 1, (w + 7) / 8, 1, true};
        case ImageMode::P8: return Layout{3, 8, w, 1, false};
        case ImageMode::L8: return Layout{0, 8, w, 1, true};
        case ImageMode::La8: return Layout{4, 8, 2 * w, 2, true};
        case ImageMode::Rgb8: return Layout{2, 8, 3 * w, 3, true};
        case ImageMode::Rgba8: return Layout{6, 8, 4 * w, 4, true};
        case ImageMode::L16: return Layout{0, 16, 2 * w, 2, true};
        case ImageMode::Cmyk8:
        case ImageMode::La16:
        case ImageMode::Rgb16:
        case ImageMode::Rgba16:
        case ImageMode::Rgb32F:
        case ImageMode::Rgba32F:
        case ImageMode::F32:
        case ImageMode::I32:
            return std::nullopt;
    }
    return std::nullopt;
}

// ---- Row filters ---------------------------------------------------------------

inline int paeth(int a, int b, int c) noexcept {
    // |p - a|, |p - b|, |p - c| for p = a + b - c.
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

template <FilterType F>
inline std::uint8_t filtered(std::uint8_t x, std::uint8_t a, std::uint8_t b, std::uint8_t c) noexcept {
    int prediction = 0;
    if constexpr (F == FilterType::Sub) {
        prediction = a;
    } else if constexpr (F == FilterType::Up) {
        prediction = b;
    } else if constexpr (F == FilterType::Average) {
        prediction = (a + b) >> 1;
    } else if constexpr (F == FilterType::Paeth) {
        prediction = paeth(a, b, c);
    }
    return static_cast<std::uint8_t>(x - prediction);
}

// |d| of a filtered byte read as a signed 8-bit value.
inline std::uint32_t magnitude(std::uint8_t d) noexcept { return d < 128 ? d : 256u - d; }

#if defined(__SSE2__)
// Sixteen filtered bytes at once; equal to `filtered` lane by lane.
template <FilterType F>
inline __m128i filtered16(__m128i x, __m128i a, __m128i b, __m128i c) noexcept {
    if constexpr (F == FilterType::None) {
        return x;
    } else if constexpr (F == FilterType::Sub) {
        return _mm_sub_epi8(x, a);
    } else if constexpr (F == FilterType::Up) {
        return _mm_sub_epi8(x, b);
    } else if constexpr (F == FilterType::Average) {
        // avg_epu8 rounds up; take back the half where a + b is odd.
        const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
        return _mm_sub_epi8(x, _mm_sub_epi8(_mm_avg_epu8(a, b), odd));
    } else {
        const __m128i zero = _mm_setzero_si128();
        const auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
        // Per 16-bit half: masks of "take a" and "take b over c".
        const auto masks = [&](__m128i a16, __m128i b16, __m128i c16, __m128i& take_a, __m128i& take_b) {
            const __m128i bc = _mm_sub_epi16(b16, c16);
            const __m128i ac = _mm_sub_epi16(a16, c16);
            const __m128i pa = abs16(bc);
            const __m128i pb = abs16(ac);
            const __m128i pc = abs16(_mm_add_epi16(bc, ac));
            take_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));  // inverted
            take_b = _mm_cmpgt_epi16(pb, pc);                                         // inverted
        };
        __m128i na_lo, nb_lo, na_hi, nb_hi;
        masks(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero), na_lo, nb_lo);
        masks(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero), na_hi, nb_hi);
        // Masks are 0 or -1, which pack to bytes unchanged.
        const __m128i not_a = _mm_packs_epi16(na_lo, na_hi);
        const __m128i not_b = _mm_packs_epi16(nb_lo, nb_hi);
        const __m128i b_or_c = _mm_or_si128(_mm_andnot_si128(not_b, b), _mm_and_si128(not_b, c));
        const __m128i prediction = _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
        return _mm_sub_epi8(x, prediction);
    }
}

inline __m128i load16(std::span<const std::uint8_t> s, std::size_t at) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.subspan(at, 16).data()));
}
#endif

// Calls sink(i, filtered byte) for single bytes and sink16(i, 16 filtered bytes)
// for blocks, covering [begin, end). Without a previous row b = c = 0.
template <FilterType F, bool HasPrev, class Sink, class Sink16>
inline void run_range(std::span<const std::uint8_t> x, std::span<const std::uint8_t> p, std::size_t u,
                      std::size_t begin, std::size_t end, Sink&& sink, [[maybe_unused]] Sink16&& sink16) {
    std::size_t i = begin;
    for (; i < end && i < u; ++i) sink(i, filtered<F>(x[i], 0, HasPrev ? p[i] : 0, 0));
#if defined(__SSE2__)
    // From here on i >= u whenever a block is left.
    for (; i + 16 <= end; i += 16) {
        const __m128i zero = _mm_setzero_si128();
        sink16(i, filtered16<F>(load16(x, i), load16(x, i - u), HasPrev ? load16(p, i) : zero,
                                HasPrev ? load16(p, i - u) : zero));
    }
#endif
    for (; i < end; ++i) sink(i, filtered<F>(x[i], x[i - u], HasPrev ? p[i] : 0, HasPrev ? p[i - u] : 0));
}

template <FilterType F, bool HasPrev>
std::uint64_t score_range(std::span<const std::uint8_t> x, std::span<const std::uint8_t> p, std::size_t u,
                          std::size_t begin, std::size_t end) {
    // At most 128 per byte: a row of any size in memory sums far below 2^64.
    std::uint64_t sum = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    const auto sink16 = [&](std::size_t, __m128i d) {
        const __m128i zero = _mm_setzero_si128();
        // |d as i8| = min(d, -d) as unsigned bytes (0x80 gives 128).
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_min_epu8(d, _mm_sub_epi8(zero, d)), zero));
    };
#else
    const auto sink16 = [](std::size_t, int) {};
#endif
    run_range<F, HasPrev>(
        x, p, u, begin, end, [&](std::size_t, std::uint8_t d) { sum += magnitude(d); }, sink16);
#if defined(__SSE2__)
    alignas(16) std::array<std::uint64_t, 2> lanes{};
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes.data()), acc);
    sum += lanes[0] + lanes[1];
#endif
    return sum;
}

template <FilterType F, bool HasPrev>
void write_range(std::span<const std::uint8_t> x, std::span<const std::uint8_t> p, std::size_t u,
                 std::size_t begin, std::size_t end, std::span<std::uint8_t> out) {
#if defined(__SSE2__)
    const auto sink16 = [&](std::size_t i, __m128i d) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.subspan(i, 16).data()), d);
    };
#else
    const auto sink16 = [](std::size_t, int) {};
#endif
    run_range<F, HasPrev>(
        x, p, u, begin, end, [&](std::size_t i, std::uint8_t d) { out[i] = d; }, sink16);
}

// Runs op(begin, end) over the row, with a checkpoint at every index that is a
// positive multiple of 1024 when there is a token.
template <class Op>
Status over_row(std::size_t n, const WorkToken* token, Op&& op) {
    if (token == nullptr) {
        op(std::size_t{0}, n);
        return {};
    }
    for (std::size_t start = 0; start < n; start += CHECK_EVERY) {
        if (start != 0) TW_TRY_VOID(error::check_cancelled(token));
        op(start, std::min(n, start + CHECK_EVERY));
    }
    return {};
}

// Calls fn with the filter as a compile-time constant and the previous-row flag.
template <class Fn>
decltype(auto) dispatch(FilterType filter, bool has_prev, Fn&& fn) {
    auto with = [&]<FilterType F>() -> decltype(auto) {
        if (has_prev) return fn.template operator()<F, true>();
        return fn.template operator()<F, false>();
    };
    switch (filter) {
        case FilterType::None: return with.template operator()<FilterType::None>();
        case FilterType::Sub: return with.template operator()<FilterType::Sub>();
        case FilterType::Up: return with.template operator()<FilterType::Up>();
        case FilterType::Average: return with.template operator()<FilterType::Average>();
        case FilterType::Paeth: return with.template operator()<FilterType::Paeth>();
    }
    return with.template operator()<FilterType::None>();
}

std::uint8_t compression_level(const PngEncodeOptions& options) {
    if (options.optimize.value_or(false)) return 9;
    if (!options.compression) return 6;
    switch (*options.compression) {
        case PngCompression::Level0: return 0;
        case PngCompression::Level6: return 6;
        case PngCompression::Level9: return 9;
        case PngCompression::Explicit: return options.compression_level;
    }
    return 6;
}

void put_u32(std::span<std::uint8_t> at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

// ---- Public pieces -----------------------------------------------------------------

Result<std::uint64_t> filter_score(std::span<const std::uint8_t> row,
                                   std::optional<std::span<const std::uint8_t>> previous, std::size_t unit,
                                   FilterType filter, const WorkToken* token) {
    const std::span<const std::uint8_t> p = previous.value_or(std::span<const std::uint8_t>{});
    std::uint64_t total = 0;
    TW_TRY_VOID(over_row(row.size(), token, [&](std::size_t begin, std::size_t end) {
        const std::uint64_t part = dispatch(filter, previous.has_value(), [&]<FilterType F, bool HasPrev>() {
            return score_range<F, HasPrev>(row, p, unit, begin, end);
        });
        total = saturating_add(total, part);
    }));
    return total;
}

Status filter_row(std::span<const std::uint8_t> row, std::optional<std::span<const std::uint8_t>> previous,
                  std::size_t unit, FilterType filter, std::span<std::uint8_t> out, const WorkToken* token) {
    const std::span<const std::uint8_t> p = previous.value_or(std::span<const std::uint8_t>{});
    return over_row(row.size(), token, [&](std::size_t begin, std::size_t end) {
        dispatch(filter, previous.has_value(), [&]<FilterType F, bool HasPrev>() {
            write_range<F, HasPrev>(row, p, unit, begin, end, out);
        });
    });
}

Result<std::uint64_t> add_chunk_len(std::uint64_t count, std::uint64_t len) {
    if (len > std::numeric_limits<std::uint64_t>::max() - count) return std::unexpected(length_overflow());
    return count + len;
}

Status emit(std::span<const std::uint8_t> bytes, const WorkToken* token, std::vector<std::uint8_t>& out,
            std::uint64_t& count) {
    TW_TRY_VOID(checkpoint(token));
    out.insert(out.end(), bytes.begin(), bytes.end());
    count = TW_TRY(add_chunk_len(count, bytes.size()));
    return {};
}

// Flattened, so the inserts of the header and the CRC stay fixed-size copies in place however many
// other callers their instantiation has in the translation unit.
[[gnu::flatten]] Status write_chunk(std::span<const std::uint8_t, 4> type, std::span<const std::uint8_t> data,
                                    const WorkToken* token, std::vector<std::uint8_t>& out, std::uint64_t& count) {
    // Callers cut IDAT data to the length field; nothing else comes near it.
    if (data.size() > MAX_CHUNK_DATA) return std::unexpected(length_overflow());
    TW_TRY_VOID(checkpoint(token));
    std::array<std::uint8_t, 8> head{};
    put_u32(head, static_cast<std::uint32_t>(data.size()));
    std::copy(type.begin(), type.end(), head.begin() + 4);
    out.insert(out.end(), head.begin(), head.end());
    count = TW_TRY(add_chunk_len(count, head.size()));
    TW_TRY_VOID(checkpoint(token));
    out.insert(out.end(), data.begin(), data.end());
    count = TW_TRY(add_chunk_len(count, data.size()));
    const std::uint32_t crc = compression::crc32::update(compression::crc32::crc32(type), data);
    std::array<std::uint8_t, 4> tail{};
    put_u32(tail, crc);
    return emit(tail, token, out, count);
}

Status write_requested_ancillary_chunks(const PngEncodeOptions& options, AncillaryGroup group,
                                        const WorkToken* token, std::vector<std::uint8_t>& out,
                                        std::uint64_t& count) {
    for (const Ancillary& a : ANCILLARY) {
        if (a.group == group && options.*a.requested) TW_TRY_VOID(write_chunk(a.type, a.data, token, out, count));
    }
    return {};
}

Status write_idat_chunks(std::span<const std::uint8_t> stream, const WorkToken* token, std::vector<std::uint8_t>& out,
                         std::uint64_t& count) {
    while (!stream.empty()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(stream.size(), MAX_CHUNK_DATA));
        TW_TRY_VOID(write_chunk(IDAT, stream.first(n), token, out, count));
        stream = stream.subspan(n);
    }
    return {};
}

namespace {

Result<std::uint64_t> png_output_len_with_pieces(const DecodedImage& image, const PngEncodeOptions& options,
                                                 std::uint64_t zlib_len, std::uint64_t piece) {
    std::uint64_t n = 8 + 25;  // signature, IHDR
    if (image.mode == ImageMode::P8) {
        if (!image.palette) {
            n = TW_TRY(add_chunk_len(n, 768 + 12));
        } else {
            n = TW_TRY(add_chunk_len(n, TW_TRY(add_chunk_len(12, image.palette->rgb.size()))));
            if (!image.palette->alpha.empty()) {
                n = TW_TRY(add_chunk_len(n, TW_TRY(add_chunk_len(12, image.palette->alpha.size()))));
            }
        }
    }
    for (const Ancillary& a : ANCILLARY) {
        if (options.*a.requested) n = TW_TRY(add_chunk_len(n, 12 + a.data.size()));
    }
    // No more pieces than stream bytes, which are in memory, so 12 per piece stays far inside u64.
    const std::uint64_t pieces = zlib_len / piece + (zlib_len % piece != 0 ? 1 : 0);
    n = TW_TRY(add_chunk_len(n, zlib_len));
    n = TW_TRY(add_chunk_len(n, 12 * pieces));
    return add_chunk_len(n, 12);  // IEND
}

}  // namespace

Result<std::uint64_t> png_output_len(const DecodedImage& image, const PngEncodeOptions& options,
                                     std::uint64_t zlib_len) {
    return png_output_len_with_pieces(image, options, zlib_len, MAX_CHUNK_DATA);
}

// ---- The encoder -----------------------------------------------------------------------

namespace {

// The adaptive choice: the lowest score wins, ties keep the earlier candidate.
Result<FilterType> choose_filter(std::span<const std::uint8_t> row, std::optional<std::span<const std::uint8_t>> previous,
                                 const Layout& layout, bool optimize, const WorkToken* token) {
    if (!layout.adaptive) return FilterType::None;
    FilterType best = FilterType::None;
    std::uint64_t best_score = TW_TRY(filter_score(row, previous, layout.unit, FilterType::None, token));
    for (const FilterType f : {FilterType::Up, FilterType::Sub, FilterType::Average, FilterType::Paeth}) {
        if (f == FilterType::Average && !optimize) continue;
        const std::uint64_t score = TW_TRY(filter_score(row, previous, layout.unit, f, token));
        if (score < best_score) {
            best_score = score;
            best = f;
        }
    }
    return best;
}

// The CRC-32 of the IDAT chunks over the zlib stream as it grows, cut where
// the stream is cut into chunks of at most `piece` bytes.
class IdatCrc {
public:
    explicit IdatCrc(std::uint64_t piece) : piece_(piece) {}

    // Adds stream bytes (the ones after those already added).
    void add(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            if (in_piece_ == piece_) {
                done_.push_back(crc_);
                crc_ = compression::crc32::crc32(IDAT);
                in_piece_ = 0;
            }
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), piece_ - in_piece_));
            crc_ = compression::crc32::update(crc_, bytes.first(n));
            in_piece_ += n;
            bytes = bytes.subspan(n);
        }
    }
    // The CRC of every chunk, in order.
    [[nodiscard]] std::vector<std::uint32_t> finish() const {
        std::vector<std::uint32_t> all = done_;
        all.push_back(crc_);
        return all;
    }

private:
    std::uint64_t piece_;
    std::uint64_t in_piece_ = 0;
    std::uint32_t crc_ = compression::crc32::crc32(IDAT);
    std::vector<std::uint32_t> done_;
};

// Where filtered rows go: the level-6 stream writes them into the output as
// they come; the other levels gather them for one compression at the end.
class RowSink {
public:
    RowSink(std::uint8_t level, std::vector<std::uint8_t> out, std::size_t stride, std::size_t height)
        : level_(level), stride_(stride), height_(height) {
        if (level == 6) {
            stream_.emplace(std::move(out), BLOCK_TOKENS);
            stream_->expect_input(stride * height);
        } else {
            out_ = std::move(out);
            gathered_.reserve(stride * height);
        }
    }

    Status add(std::span<const std::uint8_t> record, const WorkToken* token) {
        if (stream_) return stream_->add_row(record, token);
        gathered_.insert(gathered_.end(), record.begin(), record.end());
        return {};
    }

    // The level-6 stream, for a caller running its steps itself; null at other levels.
    [[nodiscard]] compression::zlib_ng::Level6Stream* stream() noexcept { return stream_ ? &*stream_ : nullptr; }

    // The output back, after a failure.
    [[nodiscard]] std::vector<std::uint8_t> take_output() {
        return stream_ ? stream_->take_output() : std::move(out_);
    }

    // The output so far, stream bytes included.
    [[nodiscard]] const std::vector<std::uint8_t>& output() const { return stream_ ? stream_->output() : out_; }

    Result<std::vector<std::uint8_t>> finish(const WorkToken* token) {
        if (stream_) return stream_->finish(token);
        const std::vector<std::uint8_t> stream =
            TW_TRY(compression::deflate::compress_zlib_png_repeated(gathered_, stride_, height_, level_, token));
        gathered_ = {};
        out_.insert(out_.end(), stream.begin(), stream.end());
        return std::move(out_);
    }

private:
    static constexpr std::size_t BLOCK_TOKENS = 32767;
    std::uint8_t level_;
    std::size_t stride_;
    std::size_t height_;
    std::optional<compression::zlib_ng::Level6Stream> stream_;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> gathered_;
};

// Frames the stream at out[at, at + len) (behind the first chunk header) as
// IDAT chunks of at most `piece` bytes: lengths, headers between, CRCs.
void split_idat(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t len, std::uint64_t piece,
                std::span<const std::uint32_t> crcs) {
    const std::size_t pieces = crcs.size();
    out.resize(out.size() + 12 * (pieces - 1) + 4);
    // Last piece first, so nothing is overwritten before it moves.
    for (std::size_t k = pieces; k-- > 0;) {
        const std::uint64_t from = at + k * piece;
        const std::uint64_t n = std::min<std::uint64_t>(piece, len - k * piece);
        const std::uint64_t to = from + 12 * k;
        std::memmove(out.data() + to, out.data() + from, static_cast<std::size_t>(n));
        put_u32(std::span(out).subspan(static_cast<std::size_t>(to + n), 4), crcs[k]);
        if (k != 0) {
            put_u32(std::span(out).subspan(static_cast<std::size_t>(to - 8), 4), static_cast<std::uint32_t>(n));
            std::copy(IDAT.begin(), IDAT.end(), out.begin() + static_cast<std::ptrdiff_t>(to - 4));
        }
    }
    put_u32(std::span(out).subspan(at - 8, 4), static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, len)));
}

}  // namespace

namespace detail {

Result<std::uint64_t> write_encoded_in_bands(const DecodedImage& image, const PngEncodeOptions& options,
                                             const WorkToken* token, std::optional<EncodedOutputLimit> limit,
                                             std::vector<std::uint8_t>& out, std::size_t band_rows,
                                             std::uint64_t max_idat) {
    TW_TRY_VOID(checkpoint(token));
    // IHDR cannot describe more; checked first, so the refusal needs no pixel scan.
    if (image.width > MAX_DIMENSION || image.height > MAX_DIMENSION) {
        return std::unexpected(CodecError::dimensions(std::string(DIMENSIONS_TOO_LARGE_MESSAGE)));
    }
    if (auto valid = image.validate(); !valid) return std::unexpected(CodecError::from_image_error(valid.error()));
    const std::optional<Layout> layout = layout_of(image);
    if (!layout) return std::unexpected(CodecError::unsupported(std::string(UNSUPPORTED_MODE_MESSAGE)));
    band_rows = std::max<std::size_t>(band_rows, 1);
    max_idat = std::clamp<std::uint64_t>(max_idat, 1, MAX_CHUNK_DATA);

    std::array<std::uint8_t, 13> ihdr{};
    put_u32(std::span(ihdr).subspan(0, 4), image.width);
    put_u32(std::span(ihdr).subspan(4, 4), image.height);
    ihdr[8] = layout->bit_depth;
    ihdr[9] = layout->color_type;  // compression, filter and interlace methods stay 0

    // Everything before the image data; a refused output takes it back out.
    const std::size_t start = out.size();
    std::uint64_t count = 0;
    TW_TRY_VOID(emit(SIGNATURE, token, out, count));
    TW_TRY_VOID(write_chunk(IHDR, ihdr, token, out, count));
    TW_TRY_VOID(write_requested_ancillary_chunks(options, AncillaryGroup::BeforePalette, token, out, count));
    if (image.mode == ImageMode::P8) {
        if (image.palette) {
            TW_TRY_VOID(write_chunk(PLTE, image.palette->rgb, token, out, count));
            if (!image.palette->alpha.empty()) TW_TRY_VOID(write_chunk(TRNS, image.palette->alpha, token, out, count));
        } else {
            // No palette: 256 black entries.
            static constexpr std::array<std::uint8_t, 768> BLACK{};
            TW_TRY_VOID(write_chunk(PLTE, BLACK, token, out, count));
        }
    }
    TW_TRY_VOID(write_requested_ancillary_chunks(options, AncillaryGroup::AfterPalette, token, out, count));

    // A validated image holds exactly height rows of row_bytes, so these sizes
    // fit in memory already.
    const auto row_bytes = static_cast<std::size_t>(layout->row_bytes);
    const std::size_t stride = row_bytes + 1;
    const std::size_t height = image.height;
    const bool optimize = options.optimize.value_or(false);
    const bool swap16 = image.mode == ImageMode::L16;

    // The first IDAT header, its length filled in at the end. The room is only
    // reserved: pages the stream never reaches are never touched.
    const std::size_t raw = stride * height;
    if (raw / 1024 + raw + 64 <= out.max_size() - out.size()) out.reserve(out.size() + raw + raw / 1024 + 64);
    out.insert(out.end(), {0, 0, 0, 0});
    out.insert(out.end(), IDAT.begin(), IDAT.end());
    const std::size_t data_at = out.size();

    RowSink sink(compression_level(options), std::move(out), stride, height);
    // On a failure the output comes back as it was before this call.
    const auto fail = [&](CodecError e) -> Result<std::uint64_t> {
        out = sink.take_output();
        out.resize(start);
        return std::unexpected(std::move(e));
    };
    IdatCrc crc(max_idat);
    std::size_t crc_done = data_at;

    // One band: the source rows (byte-swapped for 16-bit samples, with the row
    // before the band) and their filtered records.
    const std::size_t band = std::min(band_rows, std::max<std::size_t>(height, 1));
    std::vector<std::uint8_t> records(band * stride);
    std::vector<std::uint8_t> swapped(swap16 ? (band + 1) * row_bytes : 0);
    const std::span<const std::uint8_t> pixels = image.pixel_bytes();
    // With a token the rows run in order on the caller, so the checkpoints fall where they always do.
    const bool serial = token != nullptr;

    const auto encode_rows = [&]() -> Status {
        for (std::size_t y0 = 0; y0 < height; y0 += band) {
            const std::size_t n = std::min(band, height - y0);
            std::span<const std::uint8_t> source = pixels.subspan(y0 * row_bytes, n * row_bytes);
            std::optional<std::span<const std::uint8_t>> above;
            if (y0 != 0) above = pixels.subspan((y0 - 1) * row_bytes, row_bytes);
            if (swap16) {
                // The file holds 16-bit samples most significant byte first; the image least first.
                const std::size_t first = y0 == 0 ? 0 : 1;
                const auto from = pixels.subspan((y0 - first) * row_bytes, (n + first) * row_bytes);
                for (std::size_t i = 0; i + 1 < from.size(); i += 2) {
                    swapped[i] = from[i + 1];
                    swapped[i + 1] = from[i];
                }
                const auto held = std::span<const std::uint8_t>(swapped);
                if (first != 0) above = held.first(row_bytes);
                source = held.subspan(first * row_bytes, n * row_bytes);
            }
            const auto row_at = [&](std::size_t k) { return source.subspan(k * row_bytes, row_bytes); };
            const auto previous_of = [&](std::size_t k) -> std::optional<std::span<const std::uint8_t>> {
                if (k == 0) return above;
                return row_at(k - 1);
            };

            if (serial) {
                for (std::size_t k = 0; k < n; ++k) {
                    TW_TRY_VOID(checkpoint(token));
                    const FilterType f = TW_TRY(choose_filter(row_at(k), previous_of(k), *layout, optimize, token));
                    const auto record = std::span(records).subspan(k * stride, stride);
                    record[0] = static_cast<std::uint8_t>(f);
                    TW_TRY_VOID(filter_row(row_at(k), previous_of(k), layout->unit, f, record.subspan(1), token));
                }
            } else {
                // One round: the band's rows are filtered in groups while the stream matches the
                // rows handed over before and writes the blocks they completed, after the CRC
                // of the bytes it wrote in the round before.
                const std::vector<std::uint8_t>& written = sink.output();
                const std::size_t upto = written.size();
                const auto fresh = std::span<const std::uint8_t>(written).subspan(crc_done, upto - crc_done);
                compression::zlib_ng::Level6Stream* const stream = sink.stream();
                const std::size_t groups = std::min<std::size_t>(n, 16);
                // The long jobs sit at both ends, so no chunk of the split holds both.
                const std::size_t jobs = groups + 2;
                parallel::for_ranges(jobs, [&](std::size_t b, std::size_t e) {
                    for (std::size_t j = b; j < e; ++j) {
                        // Without a token no step can fail.
                        if (j == 0) {
                            if (stream != nullptr) (void)stream->tokenize_rows(nullptr);
                        } else if (j == jobs - 1) {
                            crc.add(fresh);
                            if (stream != nullptr) (void)stream->write_ready(nullptr);
                        } else {
                            const std::size_t g = j - 1;
                            for (std::size_t k = n * g / groups; k < n * (g + 1) / groups; ++k) {
                                const FilterType f =
                                    *choose_filter(row_at(k), previous_of(k), *layout, optimize, nullptr);
                                const auto record = std::span(records).subspan(k * stride, stride);
                                record[0] = static_cast<std::uint8_t>(f);
                                (void)filter_row(row_at(k), previous_of(k), layout->unit, f, record.subspan(1),
                                                 nullptr);
                            }
                        }
                    }
                });
                crc_done = upto;
                if (stream != nullptr) {
                    stream->hand_made_blocks();
                    for (std::size_t k = 0; k < n; ++k) {
                        stream->append_row(std::span<const std::uint8_t>(records).subspan(k * stride, stride));
                    }
                    continue;
                }
            }
            for (std::size_t k = 0; k < n; ++k) {
                TW_TRY_VOID(sink.add(std::span<const std::uint8_t>(records).subspan(k * stride, stride), token));
            }
        }
        records = {};
        swapped = {};
        return checkpoint(token);
    };
    if (auto rows = encode_rows(); !rows) return fail(std::move(rows).error());
    auto finished = sink.finish(token);
    if (!finished) return fail(std::move(finished).error());
    out = std::move(*finished);
    // From here a failure takes back what this call appended.
    const auto give_back = [&](CodecError e) -> Result<std::uint64_t> {
        out.resize(start);
        return std::unexpected(std::move(e));
    };
    if (auto ok = checkpoint(token); !ok) return give_back(std::move(ok).error());
    crc.add(std::span<const std::uint8_t>(out).subspan(crc_done));
    const std::uint64_t zlib_len = out.size() - data_at;
    const std::vector<std::uint32_t> crcs = crc.finish();

    const auto total = png_output_len_with_pieces(image, options, zlib_len, max_idat);
    if (!total) return give_back(total.error());
    const std::uint64_t size = *total;
    if (limit && size > limit->maximum) {
        types::error::ImageError e;
        e.kind = types::error::ImageErrorKind::LimitExceeded;
        e.format = types::ImageFormat::Png;
        e.operation = limit->operation;
        e.resource = types::error::ResourceLimit::EncodedOutputBytes;
        e.maximum = limit->maximum;
        e.observed = size;
        return give_back(CodecError::from_image_error(e));
    }
    split_idat(out, data_at, zlib_len, max_idat, crcs);
    // The total was checked above, so these sums fit.
    count += out.size() - (data_at - 8);
    if (auto ok = write_chunk(IEND, std::span<const std::uint8_t>{}, token, out, count); !ok)
        return give_back(std::move(ok).error());
    return count;
}

}  // namespace detail

Result<std::uint64_t> write_encoded(const DecodedImage& image, const PngEncodeOptions& options,
                                    const WorkToken* token, std::optional<EncodedOutputLimit> limit,
                                    std::vector<std::uint8_t>& out) {
    return detail::write_encoded_in_bands(image, options, token, limit, out, BAND_ROWS, MAX_CHUNK_DATA);
}

Result<std::vector<std::uint8_t>> encode_with_token(const DecodedImage& image, const PngEncodeOptions& options,
                                                    const WorkToken* token) {
    std::vector<std::uint8_t> out;
    TW_TRY_VOID(write_encoded(image, options, token, std::nullopt, out));
    return out;
}

Result<std::vector<std::uint8_t>> encode(const DecodedImage& image, const PngEncodeOptions& options) {
    return encode_with_token(image, options, nullptr);
}

}  // namespace tarnwick::codecs::png::encode
