#pragma once
// Helpers shared by the geometry kernels' source files.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_cpu::ops::geometry::detail {

// Images of fewer pixels run a geometry kernel on the calling thread.
inline constexpr std::uint64_t PARALLEL_PIXELS = 262'144;

inline bool mode_in(std::optional<std::string_view> mode, std::initializer_list<std::string_view> names) {
    if (!mode) return false;
    for (auto n : names)
        if (*mode == n) return true;
    return false;
}

inline bool mode_is(std::optional<std::string_view> mode, std::string_view name) { return mode && *mode == name; }

inline bool is_rgba8(const raster::dynamic::DynamicImage& im) {
    return im.variant() == raster::dynamic::DynamicVariant::ImageRgba8;
}

inline bool is_8bit(const raster::dynamic::DynamicImage& im) { return im.sample_bytes() == 1; }

inline float load_f32(const std::uint8_t* p) noexcept {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::int32_t load_i32(const std::uint8_t* p) noexcept {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A zero-filled four-byte image of w x h (zero sides allowed).
[[nodiscard]] Result<raster::dynamic::DynamicImage> zero_four_byte(std::uint32_t w, std::uint32_t h);

// Averaged "1" levels put back to the two a "1" image holds: 255 from 128 on, else 0, as
// grey in the storage of `variant`. Grey levels are thresholded in place, others made grey first.
[[nodiscard]] raster::dynamic::DynamicImage bilevel(raster::dynamic::DynamicImage levels,
                                                    raster::dynamic::DynamicVariant variant);

// Runs a kernel, turning allocation failure into MemoryError.
template <class F>
auto guard_alloc(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return std::unexpected(error::memory_error("out of memory"));
    } catch (const std::length_error&) {
        return std::unexpected(error::memory_error("out of memory"));
    }
}

}  // namespace zarvel::compute::pool_cpu::ops::geometry::detail
