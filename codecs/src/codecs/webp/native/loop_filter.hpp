#pragma once
// The VP8 loop filter: the per-sample rule (detail) and whole edges on it, plain or in vector
// lanes. The choice of edges is in vp8.cpp.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

namespace tarnwick::codecs::webp::native::loop_filter {

namespace detail {

inline std::int32_t c(std::int32_t v) noexcept { return std::clamp(v, -128, 127); }
inline std::int32_t s(std::uint8_t v) noexcept { return std::int32_t{v} - 128; }
inline std::uint8_t u(std::int32_t v) noexcept { return static_cast<std::uint8_t>(c(v) + 128); }

// Works on any layout through a base pointer and a step: p_k = at(-k-1), q_k = at(k).
struct Edge {
    std::uint8_t* q0;
    std::ptrdiff_t step;
    std::uint8_t& at(int k) const noexcept { return q0[k * step]; }
};

inline bool should_filter(std::int32_t interior, std::int32_t edge, const Edge& e) noexcept {
    const std::int32_t p3 = e.at(-4), p2 = e.at(-3), p1 = e.at(-2), p0 = e.at(-1);
    const std::int32_t q0 = e.at(0), q1 = e.at(1), q2 = e.at(2), q3 = e.at(3);
    return 2 * std::abs(p0 - q0) + (std::abs(p1 - q1) >> 1) <= edge && std::abs(p3 - p2) <= interior &&
           std::abs(p2 - p1) <= interior && std::abs(p1 - p0) <= interior && std::abs(q1 - q0) <= interior &&
           std::abs(q2 - q1) <= interior && std::abs(q3 - q2) <= interior;
}

inline bool high_variance(std::int32_t hev, const Edge& e) noexcept {
    return std::abs(std::int32_t{e.at(-2)} - e.at(-1)) > hev || std::abs(std::int32_t{e.at(1)} - e.at(0)) > hev;
}

inline std::int32_t common_adjust(bool outer, const Edge& e) noexcept {
    const std::int32_t p1 = s(e.at(-2)), p0 = s(e.at(-1)), q0 = s(e.at(0)), q1 = s(e.at(1));
    std::int32_t a = c((outer ? c(p1 - q1) : 0) + 3 * (q0 - p0));
    const std::int32_t b = c(a + 3) >> 3;
    a = c(a + 4) >> 3;
    e.at(0) = u(q0 - a);
    e.at(-1) = u(p0 + b);
    return a;
}

inline void mb_filter(std::int32_t hev, std::int32_t interior, std::int32_t edge, const Edge& e) noexcept {
    if (!should_filter(interior, edge, e)) return;
    if (high_variance(hev, e)) {
        common_adjust(true, e);
        return;
    }
    const std::int32_t p2 = s(e.at(-3)), p1 = s(e.at(-2)), p0 = s(e.at(-1));
    const std::int32_t q0 = s(e.at(0)), q1 = s(e.at(1)), q2 = s(e.at(2));
    const std::int32_t w = c(c(p1 - q1) + 3 * (q0 - p0));
    std::int32_t a = (27 * w + 63) >> 7;
    e.at(0) = u(q0 - a);
    e.at(-1) = u(p0 + a);
    a = (18 * w + 63) >> 7;
    e.at(1) = u(q1 - a);
    e.at(-2) = u(p1 + a);
    a = (9 * w + 63) >> 7;
    e.at(2) = u(q2 - a);
    e.at(-3) = u(p2 + a);
}

inline void sub_filter(std::int32_t hev, std::int32_t interior, std::int32_t edge, const Edge& e) noexcept {
    if (!should_filter(interior, edge, e)) return;
    const bool h = high_variance(hev, e);
    std::int32_t a = common_adjust(h, e);
    if (h) return;
    a = (a + 1) >> 1;
    e.at(1) = u(s(e.at(1)) - a);
    e.at(-2) = u(s(e.at(-2)) + a);
}

}  // namespace detail


// Whole edges, as the frame filters them: 16 luma positions, or 8 positions of U beside the same
// 8 of V. Position i has its q0 at q0 + i * along and its taps `step` apart; one of step and along
// is 1, the other the plane's stride. The vector kernels filter every position of an edge at once
// (positions share no samples) and give the plain kernel's bytes.
enum class EdgeKind : std::uint8_t { Simple, Macroblock, Subblock };
struct Limits {
    std::uint8_t hev, interior, edge;
};
void luma_edge(EdgeKind kind, Limits limits, std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t along) noexcept;
void chroma_edge(EdgeKind kind, Limits limits, std::uint8_t* u_q0, std::uint8_t* v_q0, std::ptrdiff_t step,
                 std::ptrdiff_t along) noexcept;
// The three inner vertical edges of a 16x16 luma block at `block` (columns 4, 8 and 12, in that
// order): the same bytes as three luma_edge calls, the vector kernels turning the block once.
void luma_inner_columns(EdgeKind kind, Limits limits, std::uint8_t* block, std::ptrdiff_t stride) noexcept;

// Plain, SSE2 or AVX2 (the SSE2 byte lanes in three-operand instructions), the fastest the
// processor has chosen at start-up.
enum class FilterKernel : std::uint8_t { Plain = 0, Vector = 1, Avx2 = 2 };
[[nodiscard]] bool filter_kernel_available(FilterKernel kernel) noexcept;
// Forces a kernel (tests); an unavailable one is ignored. Returns the kernel now in use.
FilterKernel force_filter_kernel(FilterKernel kernel) noexcept;

}  // namespace tarnwick::codecs::webp::native::loop_filter
