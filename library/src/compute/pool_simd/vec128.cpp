// The SIMD back end's 128-bit vector layer.

#include "compute/pool_simd/vec128.hpp"

namespace zarvel::compute::pool_simd::vec {

#if ZARVEL_VEC128_SSE41
namespace sse41::detail {
f32x4 fma3(f32x4 a, f32x4 b, f32x4 c) noexcept { return {{_mm_fmadd_ps(a.v, b.v, c.v)}}; }
f64x2 fma3(f64x2 a, f64x2 b, f64x2 c) noexcept { return {{_mm_fmadd_pd(a.v, b.v, c.v)}}; }
}  // namespace sse41::detail
#endif

}  // namespace zarvel::compute::pool_simd::vec
