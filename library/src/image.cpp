/*
 * Builds an image from a size and a mode name alone: new_ allocates no pixels and ignores its
 * fourth argument, and copy keeps everything but the format.
 */
#include "image.hpp"

namespace zarvel::image {

Result<Image> Image::new_(std::uint32_t width, std::uint32_t height, std::string_view mode, std::uint32_t) {
    Image im;
    im.width_ = width;
    im.height_ = height;
    im.mode_ = std::string(mode);
    return im;
}

std::optional<std::string_view> Image::format_name() const {
    if (!format_) return std::nullopt;
    return tarnwick::types::display_name(*format_);
}

Image Image::copy() const {
    Image c = *this;
    c.format_.reset();
    return c;
}

}  // namespace zarvel::image
