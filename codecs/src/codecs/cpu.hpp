#pragma once
// What the processor offers, asked once for the whole codec library: the kernels with fast
// paths choose from it, and each path can still be forced so every one is tested anywhere.

#include "codecs/lazy.hpp"

namespace tarnwick::codecs::cpu {

#if defined(__x86_64__) || defined(__i386__)
namespace detail {
inline constinit Lazy<bool> g_avx2;
inline constinit Lazy<bool> g_avx512bw;
}  // namespace detail
inline bool has_avx2() noexcept {
    return detail::g_avx2.get([] { return (__builtin_cpu_init(), __builtin_cpu_supports("avx2")) != 0; });
}
inline bool has_avx512bw() noexcept {
    return detail::g_avx512bw.get([] { return (__builtin_cpu_init(), __builtin_cpu_supports("avx512bw")) != 0; });
}
#else
inline bool has_avx2() noexcept { return false; }
inline bool has_avx512bw() noexcept { return false; }
#endif

}  // namespace tarnwick::codecs::cpu
