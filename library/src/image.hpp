#pragma once
// The library image. (First cut: holds only what the Python spine needs; the
// typed pixel storage and the four states replace these fields.)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.hpp"
#include "types/format.hpp"

namespace zarvel::image {

class Image {
public:
    [[nodiscard]] static Result<Image> new_(std::uint32_t width, std::uint32_t height, std::string_view mode,
                                            std::uint32_t colour);

    [[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>> size() const { return std::pair{width_, height_}; }
    [[nodiscard]] Result<std::string> mode() const { return mode_; }
    [[nodiscard]] std::optional<std::string_view> format_name() const;
    // A clone whose stored source format is cleared.
    [[nodiscard]] Image copy() const;

private:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::string mode_;
    std::optional<tarnwick::types::ImageFormat> format_;
};

}  // namespace zarvel::image
