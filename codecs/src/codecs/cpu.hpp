#pragma once
// What the processor offers, asked once for the whole codec library: the kernels with fast
// paths choose from it, and each path can still be forced so every one is tested anywhere.

namespace tarnwick::codecs::cpu {

#if defined(__x86_64__) || defined(__i386__)
inline bool has_avx2() noexcept {
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return has;
}
inline bool has_avx512bw() noexcept {
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx512bw"));
    return has;
}
#else
inline bool has_avx2() noexcept { return false; }
inline bool has_avx512bw() noexcept { return false; }
#endif

}  // namespace tarnwick::codecs::cpu
