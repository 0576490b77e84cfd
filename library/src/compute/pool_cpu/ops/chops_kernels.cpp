// The two-image channel-operation kernels: the frame over the common area, the row walk, the
// sample functions (plain and AVX2 builds of one loop) and the three blend tables. The
// executors are in chops.cpp.

#include <algorithm>
#include <string>
#include <vector>

#include <immintrin.h>

#include "checked_dims.hpp"
#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/chops.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/prefetch.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/image_utils.hpp"
#include "raster/traits/primitive.hpp"
#include "once_cell.hpp"

namespace zarvel::compute::pool_cpu::ops::chops {

namespace {

using raster::dynamic::DynamicImage;
using u8 = std::uint8_t;

// constinit makes these ready before any dynamic initialiser runs. Each table is filled on the
// first call of its getter, so a program that never blends does not pay for them.
constinit once_cell::Lazy<BlendTable> g_overlay;
constinit once_cell::Lazy<BlendTable> g_hard_light;
constinit once_cell::Lazy<BlendTable> g_soft_light;

template <class Entry>
BlendTable make_table(Entry entry) noexcept {
    BlendTable t{};
    for (unsigned a = 0; a < 256; ++a) {
        // The first sample is the high part of the index, so the 256 results for one value of a
        // lie side by side. entry(a, b) must keep that order, since Overlay and HardLight differ
        // just in it.
        for (unsigned b = 0; b < 256; ++b) t[a * 256 + b] = entry(a, b);
    }
    return t;
}

// One sample. Every rule is written in byte or 16-bit arithmetic so that the loop below
// vectorises: saturating adds and subtracts, byte min and max, 16-bit products.
template <SampleFn F>
[[gnu::always_inline]] inline u8 sample(u8 a, u8 b, const u8* table) noexcept {
    if constexpr (F == SampleFn::Add) {
        const u8 s = static_cast<u8>(a + b);
        // A wrapped sum is smaller than either operand, which reveals the overflow: 200 + 100
        // wraps to 44, below 200, so the result is 255.
        return s < a ? 255 : s;
    } else if constexpr (F == SampleFn::Subtract) {
        return a > b ? static_cast<u8>(a - b) : 0;
    } else if constexpr (F == SampleFn::Multiply) {
        // floor(x / 255) = (x * 32897) >> 23 for every product x <= 65,025.
        const std::uint16_t x = static_cast<std::uint16_t>(a * b);
        // For a = b = 128, x is 16,384 and x * 32897 is 538,984,448, which shifted right by 23
        // gives 64, the floor of 64.25. The largest product, 65,025 * 32,897, still fits in 32
        // unsigned bits.
        return static_cast<u8>((std::uint32_t{x} * 32897u) >> 23);
    } else if constexpr (F == SampleFn::Screen) {
        // Screen is Multiply on the complements, complemented again, so the same reciprocal serves
        // and the largest product is again 65,025.
        const std::uint16_t x = static_cast<std::uint16_t>((255 - a) * (255 - b));
        return static_cast<u8>(255 - ((std::uint32_t{x} * 32897u) >> 23));
    } else if constexpr (F == SampleFn::Darker) {
        return a < b ? a : b;
    } else if constexpr (F == SampleFn::Lighter) {
        return a > b ? a : b;
    } else if constexpr (F == SampleFn::Difference) {
        return a > b ? static_cast<u8>(a - b) : static_cast<u8>(b - a);
    } else if constexpr (F == SampleFn::AddModulo) {
        return static_cast<u8>(a + b);
    } else if constexpr (F == SampleFn::SubtractModulo) {
        return static_cast<u8>(a - b);
    } else if constexpr (F == SampleFn::LogicalAnd) {
        // Negating a truth value of 1 gives -1, whose low byte is 255; 0 stays 0. The single &
        // evaluates both tests without a branch, which suits the vectoriser.
        return static_cast<u8>(-static_cast<int>((a != 0) & (b != 0)));
    } else if constexpr (F == SampleFn::LogicalOr) {
        return static_cast<u8>(-static_cast<int>((a | b) != 0));
    } else if constexpr (F == SampleFn::LogicalXor) {
        return static_cast<u8>(-static_cast<int>((a != 0) != (b != 0)));
    } else if constexpr (F == SampleFn::SumTable) {
        // The index runs from 0 to 510, exactly the 511 entries of the table.
        return table[unsigned{a} + b];
    } else if constexpr (F == SampleFn::DifferenceTable) {
        // Adding 255 before taking b away keeps the unsigned index from wrapping: a = 0, b = 255
        // gives 0, and a = 255, b = 0 gives 510.
        return table[unsigned{a} + 255u - b];
    } else {
        return table[unsigned{a} * 256u + b];
    }
}

template <SampleFn F>
[[gnu::always_inline]] inline void row(const u8* __restrict a, const u8* __restrict b, u8* __restrict out,
                                       std::size_t n, const u8* table) noexcept {
    // __restrict promises that out overlaps neither source, which lets the loop vectorise without
    // overlap checks. The two sources may be the same memory, since both are just read.
    for (std::size_t i = 0; i < n; ++i) out[i] = sample<F>(a[i], b[i], table);
}

// Rows [y0, y1) into out, which holds row y0 first.
template <SampleFn F>
[[gnu::always_inline]] inline void rows(const ChopsRowJob& j, u8* out, std::size_t y0, std::size_t y1) noexcept {
    const u8* a = j.first.data();
    const u8* b = j.second.data();
    for (std::size_t y = y0; y < y1; ++y) {
        // Each source advances by its own full row while row_bytes covers the common width, so the
        // leftmost part of a wider image is used. The output has no gaps between rows.
        row<F>(a + y * j.first_stride, b + y * j.second_stride, out + (y - y0) * j.row_bytes, j.row_bytes, j.table);
    }
}

// The function chosen once per run, the loop inside it: no per-sample dispatch.
[[gnu::always_inline]] inline void rows_body(const ChopsRowJob& j, u8* out, std::size_t y0, std::size_t y1) noexcept {
    // Forced inlining gives rows_plain and rows_avx2 their own copies of these loops, each
    // compiled for its caller's instruction set. A new SampleFn value needs a case here as well as
    // a rule in sample().
    switch (j.fn) {
        case SampleFn::Add: return rows<SampleFn::Add>(j, out, y0, y1);
        case SampleFn::Subtract: return rows<SampleFn::Subtract>(j, out, y0, y1);
        case SampleFn::Multiply: return rows<SampleFn::Multiply>(j, out, y0, y1);
        case SampleFn::Screen: return rows<SampleFn::Screen>(j, out, y0, y1);
        case SampleFn::Darker: return rows<SampleFn::Darker>(j, out, y0, y1);
        case SampleFn::Lighter: return rows<SampleFn::Lighter>(j, out, y0, y1);
        case SampleFn::Difference: return rows<SampleFn::Difference>(j, out, y0, y1);
        case SampleFn::AddModulo: return rows<SampleFn::AddModulo>(j, out, y0, y1);
        case SampleFn::SubtractModulo: return rows<SampleFn::SubtractModulo>(j, out, y0, y1);
        case SampleFn::LogicalAnd: return rows<SampleFn::LogicalAnd>(j, out, y0, y1);
        case SampleFn::LogicalOr: return rows<SampleFn::LogicalOr>(j, out, y0, y1);
        case SampleFn::LogicalXor: return rows<SampleFn::LogicalXor>(j, out, y0, y1);
        case SampleFn::SumTable: return rows<SampleFn::SumTable>(j, out, y0, y1);
        case SampleFn::DifferenceTable: return rows<SampleFn::DifferenceTable>(j, out, y0, y1);
        case SampleFn::Blend: return rows<SampleFn::Blend>(j, out, y0, y1);
    }
}

void rows_plain(const ChopsRowJob& j, u8* out, std::size_t y0, std::size_t y1) noexcept { rows_body(j, out, y0, y1); }

// Saturating Add or Subtract in one instruction per 32 bytes, where the vectoriser spells
// sample()'s rule in four; each cache line's step asks for both sources 4 KiB ahead, and the
// row's last partial block takes sample() itself.
template <SampleFn F>
[[gnu::target("avx2")]] inline void saturating32_avx2(const u8* a, const u8* b, u8* o) noexcept {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    // Any F other than Add subtracts, so this helper must be instantiated for Add and Subtract
    // alone.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), F == SampleFn::Add ? _mm256_adds_epu8(x, z) : _mm256_subs_epu8(x, z));
}

template <SampleFn F>
[[gnu::target("avx2")]] void saturating_rows_avx2(const ChopsRowJob& j, u8* out, std::size_t y0,
                                                   std::size_t y1) noexcept {
    for (std::size_t y = y0; y < y1; ++y) {
        const u8* a = j.first.data() + y * j.first_stride;
        const u8* b = j.second.data() + y * j.second_stride;
        u8* o = out + (y - y0) * j.row_bytes;
        std::size_t i = 0;
        // A step covers 64 bytes, one cache line, so each source gets a single prefetch per line.
        for (; i + 64 <= j.row_bytes; i += 64) {
            prefetch_ahead_l2(a + i);
            prefetch_ahead_l2(b + i);
            saturating32_avx2<F>(a + i, b + i, o + i);
            saturating32_avx2<F>(a + i + 32, b + i + 32, o + i + 32);
        }
        // Fewer than 64 bytes remain here. A row of 100 bytes takes one step of 64, this block of
        // 32 and then 4 single samples, so no load or store passes the end of the row.
        if (i + 32 <= j.row_bytes) {
            saturating32_avx2<F>(a + i, b + i, o + i);
            i += 32;
        }
        // Add and Subtract never look at the table, so a null one will do.
        for (; i < j.row_bytes; ++i) o[i] = sample<F>(a[i], b[i], nullptr);
    }
}

// The same loops on 32-byte vectors; integer arithmetic, so the bytes are the same.
[[gnu::target("avx2")]] void rows_avx2(const ChopsRowJob& j, u8* out, std::size_t y0, std::size_t y1) noexcept {
    // These two have handwritten loops; the other functions rely on the compiler vectorising
    // rows_body for AVX2.
    if (j.fn == SampleFn::Add) return saturating_rows_avx2<SampleFn::Add>(j, out, y0, y1);
    if (j.fn == SampleFn::Subtract) return saturating_rows_avx2<SampleFn::Subtract>(j, out, y0, y1);
    rows_body(j, out, y0, y1);
}

// Output bytes of w x h x channels, or the frame's refusals. The two operands must agree in
// channel count: the narrower count would read the wider image off its pixel boundaries.
struct Frame {
    std::uint32_t w = 0, h = 0;
    std::size_t channels = 0;
    // Shared ownership keeps the second image's pixels alive while the row job holds a plain span
    // over them.
    image::SharedDynamic second;
    std::size_t bytes = 0;
};

Result<Frame> open_frame(const DynamicImage& first, const pipeline::SharedImage& second_image) {
    if (!second_image) return std::unexpected(error::internal_error("channel operation without a second image"));
    Frame f;
    // The second image may still have work pending, so it is materialised here, before its channel
    // count and size are read. A failure there becomes this operation's error.
    f.second = ZV_TRY(second_image->materialized_shared());
    if (first.channels() != f.second->channels()) return std::unexpected(error::value_error("images do not match"));
    f.channels = first.channels();
    // The result covers the overlap from the top left corner: 100 x 50 with 80 x 60 gives 80 x 50.
    f.w = std::min(first.width(), f.second->width());
    f.h = std::min(first.height(), f.second->height());
    // An empty overlap is not an error. It skips the size check and leaves bytes at 0, which tells
    // close_frame to skip the row walk.
    if (f.w != 0 && f.h != 0) {
        const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(f.w, f.h, static_cast<std::uint8_t>(f.channels)));
        f.bytes = static_cast<std::size_t>(dims.byte_count);
    }
    record_pipeline_allocation(f.bytes);
    return f;
}

// Walks the rows (when there are any) and wraps the output in the first image's storage.
Result<DynamicImage> close_frame(const DynamicImage& first, Frame f, SampleFn fn, const u8* table, bool parallel,
                                 const char* buffer_error) {
    std::vector<u8> out;
    // A non-zero byte count also means f.h is at least 1, which the f.h - 1 below depends on.
    if (f.bytes != 0) {
        ChopsRowJob job;
        job.row_bytes = std::size_t{f.w} * f.channels;
        job.first = first.as_bytes();
        job.second = f.second->as_bytes();
        job.first_stride = std::size_t{first.width()} * f.channels;
        job.second_stride = std::size_t{f.second->width()} * f.channels;
        job.fn = fn;
        job.table = table;
        // The row walk reads h rows of each source at its own stride.
        const auto inside = [&](std::span<const u8> s, std::size_t stride) {
            // The last row needs just row_bytes, not a full stride: 3 rows with stride 12 and 9
            // bytes used need 2 * 12 + 9 = 33 bytes. chops_rows_bytes checks nothing itself, so
            // this must come before it.
            return (std::size_t{f.h} - 1) * stride + job.row_bytes <= s.size();
        };
        if (!inside(job.first, job.first_stride) || !inside(job.second, job.second_stride)) {
            return std::unexpected(error::internal_error("channel operation source shorter than its size"));
        }
        out = chops_rows_bytes(job, f.h, parallel);
    }
    auto img = raster::image_utils::raw_bytes_to_image_with_empty(f.w, f.h, std::move(out), f.channels, true);
    // The conversion's own error is dropped in favour of the caller's text, which names the entry
    // point that failed.
    if (!img) return std::unexpected(error::value_error(buffer_error));
    return image::preserve_mode(first.variant(), std::move(*img));
}

}  // namespace

const BlendTable& overlay_lut() noexcept {
    // The table is shared by later calls and lives as long as the program, so callers may keep the
    // reference or pass its data pointer to worker threads.
    return g_overlay.get([] { return make_table(overlay_entry); });
}

const BlendTable& hard_light_lut() noexcept {
    return g_hard_light.get([] { return make_table(hard_light_entry); });
}

const BlendTable& soft_light_lut() noexcept {
    return g_soft_light.get([] { return make_table(soft_light_entry); });
}

std::vector<std::uint8_t> chops_rows_bytes(const ChopsRowJob& job, std::size_t rows, bool parallel) {
    // The row numbers below are found by dividing by row_bytes, so zero has to leave first.
    if (job.row_bytes == 0) return {};
    // The build is picked once per run, and pieces on different threads share it.
    auto* const body = cpu_features::has_avx2_fma() ? rows_avx2 : rows_plain;
    return huge_written_bytes(
        rows * job.row_bytes, job.row_bytes,
        [&](u8* piece, std::size_t off, std::size_t len) {
            // Pieces hold whole rows.
            body(job, piece, off / job.row_bytes, (off + len) / job.row_bytes);
        },
        parallel);
}

bool integer_form(double scale, double offset) noexcept {
    // Both values are narrowed before the comparison, so a scale of 1.0 + 1e-12 still counts as 1.
    // Comparisons with NaN are false, which sends NaN to the table.
    return raster::traits::primitive::f64_to_f32(scale) == 1.0f && raster::traits::primitive::f64_to_f32(offset) == 0.0f;
}

// The scaled result depends just on the sum or difference, so 511 evaluations replace a float
// division per sample. With scale 2 and offset 10, a sum of 300 gives 150 + 10 = 160. For
// Subtract, index 255 stands for a difference of 0.
std::array<std::uint8_t, 511> scaled_table(bool subtract, float scale, float offset) noexcept {
    std::array<std::uint8_t, 511> t{};
    for (int i = 0; i < 511; ++i) {
        // a + b runs over 0..510, a - b over -255..255; both exact in single precision.
        const float numerator = static_cast<float>(subtract ? i - 255 : i);
        float v = numerator / scale;
        v = v + offset;
        t[static_cast<std::size_t>(i)] = raster::traits::primitive::saturate_cast<std::uint8_t>(v);
    }
    return t;
}

Result<DynamicImage> channel_op_binary(const DynamicImage& first, const pipeline::SharedImage& second,
                                       pipeline::PipelineOpKind kind,
                                       std::optional<std::pair<double, double>> parameters) {
    using K = pipeline::PipelineOpKind;
    // Add, Subtract (integer form) and LogicalAnd run on the pool from 262,144 pixels, the
    // others from 4 MiB of output.
    bool banded = true;
    SampleFn fn = SampleFn::Add;
    // close_frame receives a pointer into this array, so it is declared outside the switch to live
    // until that call has returned.
    std::array<std::uint8_t, 511> scaled{};
    bool use_scaled = false;
    switch (kind) {
        case K::Add:
        case K::Subtract: {
            const bool subtract = kind == K::Subtract;
            // Missing parameters mean scale 1 and offset 0, which leads to the integer form.
            const auto [scale64, offset64] = parameters.value_or(std::pair{1.0, 0.0});
            const float scale = raster::traits::primitive::f64_to_f32(scale64);
            const float offset = raster::traits::primitive::f64_to_f32(offset64);
            use_scaled = !integer_form(scale64, offset64);
            if (use_scaled) scaled = scaled_table(subtract, scale, offset);
            fn = use_scaled ? (subtract ? SampleFn::DifferenceTable : SampleFn::SumTable)
                            : (subtract ? SampleFn::Subtract : SampleFn::Add);
            // True just for the integer form of Subtract. Both forms of Add, and Subtract through
            // a table, are measured in pixels instead.
            banded = subtract && !use_scaled;
            break;
        }
        case K::Multiply: fn = SampleFn::Multiply; break;
        case K::Screen: fn = SampleFn::Screen; break;
        case K::Darker: fn = SampleFn::Darker; break;
        case K::Lighter: fn = SampleFn::Lighter; break;
        case K::Difference: fn = SampleFn::Difference; break;
        case K::AddModulo: fn = SampleFn::AddModulo; break;
        case K::SubtractModulo: fn = SampleFn::SubtractModulo; break;
        case K::LogicalAnd: fn = SampleFn::LogicalAnd; banded = false; break;
        case K::LogicalOr: fn = SampleFn::LogicalOr; break;
        case K::LogicalXor: fn = SampleFn::LogicalXor; break;
        // Any kind not listed is refused before the second image is materialised. Operations that
        // use a blend table enter through channel_op_binary_lut.
        default: return std::unexpected(error::internal_error("not a channel operation"));
    }
    Frame f = ZV_TRY(open_frame(first, second));
    const std::uint64_t pixels = std::uint64_t{f.w} * f.h;
    // A 1100 x 1100 image of 3 channels has 3,630,000 output bytes, so Multiply runs serially,
    // while Add, judged by its 1,210,000 pixels, goes to the pool. The choice affects speed, not
    // the bytes produced.
    const bool parallel = banded ? pixels * f.channels >= CHOPS_PARALLEL_BYTES : pixels >= CHOPS_PARALLEL_PIXELS;
    return close_frame(first, std::move(f), fn, use_scaled ? scaled.data() : nullptr, parallel,
                       "channel_op_binary buffer error");
}

Result<DynamicImage> channel_op_binary_lut(const DynamicImage& first, const pipeline::SharedImage& second,
                                           const BlendTable& table) {
    Frame f = ZV_TRY(open_frame(first, second));
    // The limit counts pixels whatever the number of channels, so a four-channel image reaches the
    // pool at the same size as a grey one.
    const bool parallel = std::uint64_t{f.w} * f.h >= CHOPS_PARALLEL_PIXELS;
    return close_frame(first, std::move(f), SampleFn::Blend, table.data(), parallel,
                       "channel_op_binary_lut buffer error");
}

}  // namespace zarvel::compute::pool_cpu::ops::chops
