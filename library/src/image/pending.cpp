// Helpers shared by the pixel, palette and band operations of the image.

#include "image/pending.hpp"

namespace zarvel::image::detail {

bool starts_with(std::string_view s, std::string_view prefix) noexcept { return s.starts_with(prefix); }

bool is_i16_mode(std::string_view mode) noexcept {
    return mode == "I;16" || mode == "I;16L" || mode == "I;16B" || mode == "I;16N";
}

const Image& innermost_base(const Image& im) noexcept {
    const Image* p = &im;
    while (const auto* pl = p->pipeline()) p = pl->base.get();
    return *p;
}

}  // namespace zarvel::image::detail
