#pragma once
// Private to the raster module: buffers whose size is taken from an existing
// buffer of at least as many pixels, so it has already passed the size guard.

#include <cstdint>
#include <utility>
#include <vector>

#include "raster/buffer.hpp"

namespace zarvel::raster::buffer::detail {

struct UncheckedAlloc {
    template <class B>
    [[nodiscard]] static B zeroed(std::uint32_t width, std::uint32_t height) {
        return B::zeroed_unchecked(width, height);
    }
};

}  // namespace zarvel::raster::buffer::detail
