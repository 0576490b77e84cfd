// The fifteen two-image channel operations on the SIMD back end. Both operands must have
// the same byte layout under the first operand's mode and the same size; every result
// equals the CPU back end's byte for byte (Overlay, HardLight and SoftLight computed
// arithmetically rather than through the CPU's blend tables).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/chops.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/vec128.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/image_utils.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using u8 = std::uint8_t;

enum class ChopsFn : std::uint8_t {
    Add, Subtract, Multiply, Screen, Darker, Lighter, Difference, Overlay, HardLight, SoftLight,
    AddModulo, SubtractModulo, LogicalAnd, LogicalOr, LogicalXor, AffineAdd, AffineSubtract, MultiplyScreen,
};
struct AffineParams {
    float scale = 1.0f, offset = 0.0f;
};

#define ZV_KERNEL_FILE "compute/pool_simd/ops/chops_kernels.inc"
#include "compute/pool_simd/ops/kernel_builds.inc"

void run_stream(ChopsFn fn, const u8* a, const u8* b, u8* d, std::size_t n, const AffineParams& k) noexcept {
    ZV_DISPATCH(chops_stream(fn, a, b, d, n, k));
}

// The kernels that record an empty scalar tail beside their blocks.
bool bytewise(ChopsFn fn) noexcept {
    switch (fn) {
        case ChopsFn::Multiply: case ChopsFn::Screen: case ChopsFn::Overlay: case ChopsFn::HardLight:
        case ChopsFn::SoftLight: return false;
        default: return true;
    }
}

// The CPU back end's row function of the same operation where the processor has AVX2: its
// rows without a table, and the single-precision Add and Subtract through their 511 outputs
// (a lookup a byte beats four single-precision quotients a byte).
std::optional<pool_cpu::ops::chops::SampleFn> cpu_rows_fn(ChopsFn fn) noexcept {
    using S = pool_cpu::ops::chops::SampleFn;
    if (!cpu_features::has_avx2_fma()) return std::nullopt;
    switch (fn) {
        case ChopsFn::Add: return S::Add;
        case ChopsFn::Subtract: return S::Subtract;
        case ChopsFn::Multiply: return S::Multiply;
        case ChopsFn::Screen: return S::Screen;
        case ChopsFn::Darker: return S::Darker;
        case ChopsFn::Lighter: return S::Lighter;
        case ChopsFn::Difference: return S::Difference;
        case ChopsFn::AddModulo: return S::AddModulo;
        case ChopsFn::SubtractModulo: return S::SubtractModulo;
        case ChopsFn::LogicalAnd: return S::LogicalAnd;
        case ChopsFn::LogicalOr: return S::LogicalOr;
        case ChopsFn::LogicalXor: return S::LogicalXor;
        case ChopsFn::AffineAdd: return S::SumTable;
        case ChopsFn::AffineSubtract: return S::DifferenceTable;
        default: return std::nullopt;
    }
}

constexpr std::string_view CHOPS_MISMATCH = "SIMD Chops requires matching native byte layouts";

// The second operand's pixels, or the error of materialising them.
Result<pipeline::SharedDynamic> second_pixels(const pipeline::SharedImage& second) {
    if (!second) return std::unexpected(error::internal_error("channel operation without a second image"));
    return second->materialized_shared();
}

// The checks every kernel shares: one byte layout under the first operand's mode, one size,
// and both buffers exactly w x h x c bytes below 2^32. The channel count, or nullopt.
std::optional<std::size_t> matching_layout(const DynamicImage& a, const DynamicImage& b, OptMode mode) {
    const auto ca = native_chops_layout(a.variant(), mode), cb = native_chops_layout(b.variant(), mode);
    if (!ca || ca != cb || a.width() != b.width() || a.height() != b.height()) return std::nullopt;
    const std::uint64_t n = std::uint64_t{a.width()} * a.height() * *ca;
    if (n > UINT32_MAX || a.as_bytes().size() != n || b.as_bytes().size() != n) return std::nullopt;
    return *ca;
}

// fn over both operands into a new image of the first's storage; nullopt when the result
// does not build. An empty pair is a copy of the first operand. `record` off leaves the
// telemetry to the caller.
std::optional<DynamicImage> combine(const DynamicImage& first, const DynamicImage& second, std::size_t c, ChopsFn fn,
                                    const AffineParams& k = {}, bool record = true) {
    const auto a = first.as_bytes(), b = second.as_bytes();
    const std::size_t n = a.size();
    if (n == 0) {
        record_pipeline_operation_path("native-copy");
        return first;
    }
    std::vector<u8> out;
    if (const auto sample = cpu_rows_fn(fn)) {
        // Under AVX2 the CPU back end's rows (the same bytes).
        pool_cpu::ops::chops::ChopsRowJob job;
        job.row_bytes = job.first_stride = job.second_stride = n / first.height();
        job.first = a, job.second = b, job.fn = *sample;
        std::array<u8, 511> scaled{};
        if (fn == ChopsFn::AffineAdd || fn == ChopsFn::AffineSubtract) {
            scaled = pool_cpu::ops::chops::scaled_table(fn == ChopsFn::AffineSubtract, k.scale, k.offset);
            job.table = scaled.data();
        }
        out = pool_cpu::ops::chops::chops_rows_bytes(job, first.height(), true);
    } else {
        out = pool_cpu::huge_written_bytes(n, 1, [&](u8* piece, std::size_t off, std::size_t len) {
            run_stream(fn, a.data() + off, b.data() + off, piece, len, k);
        });
    }
    auto img = raster::image_utils::raw_bytes_to_image_with_empty(first.width(), first.height(), std::move(out), c, false);
    if (!img) return std::nullopt;
    if (!record) return image::preserve_mode(first.variant(), std::move(*img));
    const bool affine = fn == ChopsFn::AffineAdd || fn == ChopsFn::AffineSubtract;
    if (affine) {
        const std::uint64_t row = c * std::uint64_t{first.width()}, h = first.height();
        record_pipeline_operation_vector_blocks(row / 8 * h);
        record_pipeline_operation_scalar_tail(row % 8 * h);
    } else {
        record_pipeline_operation_vector_blocks(ceil16(n));
        if (bytewise(fn)) record_pipeline_operation_scalar_tail(0);
    }
    return image::preserve_mode(first.variant(), std::move(*img));
}

// The adapter of an operation that holds only the second image.
template <class T>
Result<DynamicImage> simple(const DynamicImage& image, const PipelineOp& op, OptMode mode, std::string_view key,
                            ChopsFn fn) {
    const T* p = ZV_TRY(expect_record<T>(op, key));
    const auto second = ZV_TRY(second_pixels(p->image));
    if (const auto c = matching_layout(image, *second, mode))
        if (auto out = combine(image, *second, *c, fn)) return std::move(*out);
    return std::unexpected(error::not_implemented(std::string(CHOPS_MISMATCH)));
}

// Add and Subtract: the saturating bytes when scale is 1 and offset 0, else the
// single-precision formula, whose rows must hold at least 8 bytes. The kernel, or nullopt.
struct AffineChoice {
    ChopsFn fn;
    AffineParams k;
};
template <class T>
std::optional<AffineChoice> affine_choice(const T& p, const DynamicImage& image, std::optional<std::size_t> c) {
    const bool subtract = std::is_same_v<T, PipelineOp::Subtract>;
    if (!c) return std::nullopt;
    if (p.scale == 1.0 && p.offset == 0.0) return AffineChoice{subtract ? ChopsFn::Subtract : ChopsFn::Add, {}};
    const bool rows_ok = image.width() == 0 || image.height() == 0 || *c * std::uint64_t{image.width()} >= 8;
    if (!rows_ok || !std::isfinite(p.scale) || !std::isfinite(p.offset)) return std::nullopt;
    const AffineParams k{raster::traits::primitive::f64_to_f32(p.scale), raster::traits::primitive::f64_to_f32(p.offset)};
    return AffineChoice{subtract ? ChopsFn::AffineSubtract : ChopsFn::AffineAdd, k};
}

template <class T>
Result<DynamicImage> affine(const DynamicImage& image, const PipelineOp& op, OptMode mode, std::string_view key) {
    const T* p = ZV_TRY(expect_record<T>(op, key));
    const auto second = ZV_TRY(second_pixels(p->image));
    const auto c = matching_layout(image, *second, mode);
    if (const auto choice = affine_choice(*p, image, c))
        if (auto out = combine(image, *second, *c, choice->fn, choice->k)) return std::move(*out);
    return std::unexpected(unsupported(key));
}

template <class T>
Result<std::optional<InPlaceCounts>> affine_in_place(DynamicImage& image, const T& p, OptMode mode) {
    const auto second = ZV_TRY(second_pixels(p.image));
    const auto c = matching_layout(image, *second, mode);
    const auto choice = affine_choice(p, image, c);
    const auto bytes = image.as_bytes_mut();
    if (!choice || !bytes || bytes->empty()) return std::optional<InPlaceCounts>{};
    u8* const d = bytes->data();
    const u8* const b = second->as_bytes().data();
    const std::size_t n = bytes->size();
    detail::for_pieces(n, [&](std::size_t s, std::size_t e) { run_stream(choice->fn, d + s, b + s, d + s, e - s, choice->k); });
    // The adapter's counts (combine).
    if (choice->fn == ChopsFn::Add || choice->fn == ChopsFn::Subtract) return std::optional(InPlaceCounts{ceil16(n), 0, {}});
    const std::uint64_t row = *c * std::uint64_t{image.width()}, h = image.height();
    return std::optional(InPlaceCounts{row / 8 * h, row % 8 * h, {}});
}

}  // namespace

std::optional<DynamicImage> native_multiply_screen(const DynamicImage& image, const DynamicImage& operand) {
    const auto c = matching_layout(image, operand, std::nullopt);
    if (!c || image.width() == 0 || image.as_bytes().empty()) return std::nullopt;
    return combine(image, operand, *c, ChopsFn::MultiplyScreen, {}, false);
}

Result<std::optional<InPlaceCounts>> simd_chops_in_place(DynamicImage& image, const PipelineOp& op, OptMode mode) {
    if (const auto* p = op.get_if<PipelineOp::Add>()) return affine_in_place(image, *p, mode);
    if (const auto* p = op.get_if<PipelineOp::Subtract>()) return affine_in_place(image, *p, mode);
    return std::optional<InPlaceCounts>{};
}

Result<DynamicImage> simd_add(const DynamicImage& i, const PipelineOp& op, OptMode m) {
    return affine<PipelineOp::Add>(i, op, m, "Add");
}
Result<DynamicImage> simd_subtract(const DynamicImage& i, const PipelineOp& op, OptMode m) {
    return affine<PipelineOp::Subtract>(i, op, m, "Subtract");
}
#define ZV_CHOPS_ADAPTER(name, Kind)                                                   \
    Result<DynamicImage> name(const DynamicImage& i, const PipelineOp& op, OptMode m) { \
        return simple<PipelineOp::Kind>(i, op, m, #Kind, ChopsFn::Kind);               \
    }
ZV_CHOPS_ADAPTER(simd_multiply, Multiply)
ZV_CHOPS_ADAPTER(simd_screen, Screen)
ZV_CHOPS_ADAPTER(simd_darker, Darker)
ZV_CHOPS_ADAPTER(simd_lighter, Lighter)
ZV_CHOPS_ADAPTER(simd_difference, Difference)
ZV_CHOPS_ADAPTER(simd_overlay, Overlay)
ZV_CHOPS_ADAPTER(simd_hard_light, HardLight)
ZV_CHOPS_ADAPTER(simd_soft_light, SoftLight)
ZV_CHOPS_ADAPTER(simd_add_modulo, AddModulo)
ZV_CHOPS_ADAPTER(simd_subtract_modulo, SubtractModulo)
ZV_CHOPS_ADAPTER(simd_logical_and, LogicalAnd)
ZV_CHOPS_ADAPTER(simd_logical_or, LogicalOr)
ZV_CHOPS_ADAPTER(simd_logical_xor, LogicalXor)
#undef ZV_CHOPS_ADAPTER

}  // namespace zarvel::compute::pool_simd::ops::adapters
