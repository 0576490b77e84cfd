#include "compute/pool_simd/vec128.hpp"

#include <atomic>

namespace zarvel::compute::pool_simd::vec {

namespace {
// 0 = not forced, 1 = scalar, 2 = SSE4.1.
std::atomic<std::uint8_t> forced{0};
}  // namespace

bool cpu_has_sse41() noexcept {
#if ZARVEL_VEC128_SSE41
    static const bool has = __builtin_cpu_supports("sse4.1");
    return has;
#else
    return false;
#endif
}

bool cpu_has_fma() noexcept {
#if ZARVEL_VEC128_SSE41
    static const bool has = __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

Isa active_isa() noexcept {
    const std::uint8_t f = forced.load(std::memory_order_relaxed);
    if (f == 1) return Isa::Scalar;
    return cpu_has_sse41() ? Isa::Sse41 : Isa::Scalar;
}

void force_isa(std::optional<Isa> isa) noexcept {
    forced.store(!isa ? 0 : *isa == Isa::Scalar ? 1 : 2, std::memory_order_relaxed);
}

#if ZARVEL_VEC128_SSE41
namespace sse41::detail {
f32x4 fma3(f32x4 a, f32x4 b, f32x4 c) noexcept { return {{_mm_fmadd_ps(a.v, b.v, c.v)}}; }
f64x2 fma3(f64x2 a, f64x2 b, f64x2 c) noexcept { return {{_mm_fmadd_pd(a.v, b.v, c.v)}}; }
}  // namespace sse41::detail
#endif

}  // namespace zarvel::compute::pool_simd::vec
