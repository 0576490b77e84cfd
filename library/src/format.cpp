// Format names and the codec entries the image model writes and checks through.

#include "format.hpp"

#include <array>
#include <string>

#include "codecs.hpp"
#include "codecs/parallel.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "error.hpp"
#include "tarnwick.hpp"
#include "once_cell.hpp"

namespace zarvel::format {

using tarnwick::types::error::ImageError;
using tarnwick::types::error::ImageErrorKind;

namespace {

struct Name {
    std::string_view name;
    ImageFormat format;
};

// Every name here must be in lower case, because equal_ascii_nocase folds only the caller's text;
// an entry such as "PNG" could never match.
constexpr std::array<Name, 14> NAMES{{
    {"jpg", ImageFormat::Jpeg}, {"jpe", ImageFormat::Jpeg}, {"jpeg", ImageFormat::Jpeg}, {"jfif", ImageFormat::Jpeg},
    {"png", ImageFormat::Png}, {"apng", ImageFormat::Png}, {"gif", ImageFormat::Gif}, {"bmp", ImageFormat::Bmp},
    {"webp", ImageFormat::WebP}, {"tif", ImageFormat::Tiff}, {"tiff", ImageFormat::Tiff}, {"ico", ImageFormat::Ico},
    {"cur", ImageFormat::Ico}, {"avif", ImageFormat::Avif},
}};

// Folds A to Z in `a` alone, byte by byte and without regard to locale: 'P' becomes 'P' - 'A' +
// 'a', which is 'p'. Other bytes, non-ASCII ones included, must match exactly.
bool equal_ascii_nocase(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

// The whole name has to match, so ".jpg" with its dot, or an empty name, ends in the error, which
// quotes the name as the caller spelled it.
Result<ImageFormat> parse_format_str(std::string_view name) {
    for (const auto& n : NAMES) {
        if (equal_ascii_nocase(name, n.name)) return n.format;
    }
    if (equal_ascii_nocase(name, "avifs")) return ImageFormat::Avif;
    return std::unexpected(error::VekError(error::VekErrorKind::UnknownFormat, "Unsupported format: " + std::string(name)));
}

std::optional<std::string_view> format_name(std::uint8_t code) noexcept {
    // Checked before the cast, so display_name is asked only about codes below the format count.
    if (code >= tarnwick::types::IMAGE_FORMAT_COUNT) return std::nullopt;
    return tarnwick::types::display_name(static_cast<ImageFormat>(code));
}

namespace {
// constinit sets the cell up before any dynamic initialiser runs, so a call made during static
// initialisation finds it ready.
constinit once_cell::Lazy<bool> g_lent;
}  // namespace

void lend_pool_to_codecs() {
    (void)g_lent.get([] {
        tarnwick::codecs::parallel::install_runner(
            [](std::size_t count, void* ctx, tarnwick::codecs::parallel::Body body) {
                // body and ctx are captured by reference, so the pool may run this lambda only
                // until the runner call returns.
                compute::pool_cpu::parallel_for(count, 1, [&](std::size_t b, std::size_t e) { body(ctx, b, e); });
            },
            [] { return compute::pool_cpu::current_num_threads(); });
        // The value itself is not read; the filled cell is what marks the runner as installed.
        return true;
    });
}

std::expected<std::vector<std::uint8_t>, ImageError> encode_default(const tarnwick::types::DecodedImage& image,
                                                                    ImageFormat format) {
    lend_pool_to_codecs();
    return tarnwick::encode_default(image, format);
}

std::expected<void, ImageError> verify_format(std::span<const std::uint8_t> bytes, ImageFormat format) {
    return tarnwick::codecs::verify_format(bytes, format);
}

}  // namespace zarvel::format
