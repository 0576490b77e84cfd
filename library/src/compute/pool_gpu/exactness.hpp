#pragma once
// Exact conversions of the float, integer and 16-bit resize proofs: a value given
// as an integer times 2^e, rounded as the CPU's arithmetic would round it. Pure
// host functions; none touches the GPU.

#include <cstdint>
#include <optional>

namespace zarvel::compute::pool_gpu {

using U128 = unsigned __int128;
using I128 = __int128;

// m x 2^e (with the sign) rounded to f32 bits, nearest with ties to even:
// infinities beyond the range, subnormals in units of 2^-149, a signed zero far
// below. None when the exponent arithmetic would leave 32 bits.
[[nodiscard]] std::optional<std::uint32_t> gpu_f64_u128_integer_to_f32(U128 m, bool negative, std::int32_t e) noexcept;
// v x 2^e to f32 bits (+0 for zero); none for v = -2^127.
[[nodiscard]] std::optional<std::uint32_t> gpu_f64_integer_to_f32(I128 v, std::int32_t e) noexcept;
// v x 2^e rounded to an integer with ties away from zero; none outside i32 or for
// v = -2^127 or a left shift of 128 bits or more.
[[nodiscard]] std::optional<std::int32_t> gpu_i_f64_integer_to_i32(I128 v, std::int32_t e) noexcept;

}  // namespace zarvel::compute::pool_gpu
