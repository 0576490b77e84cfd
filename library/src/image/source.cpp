// What the image model keeps of an opened file: the codec's inspection record and the encoded bytes
// every copy of the image shares, with the once-only decode and verify results of those bytes.

#include "image/source.hpp"

#include <array>

#include "format.hpp"
#include "image/internal.hpp"
#include "image/io.hpp"
#include "tarnwick.hpp"

namespace zarvel::image::codec_mode {

std::string_view mode_name(std::uint8_t mode) noexcept {
    static constexpr std::array<std::string_view, 15> NAMES{
        "1", "P", "L", "LA", "RGB", "RGBA", "CMYK", "I;16", "LA", "RGB", "RGBA", "RGB", "RGBA", "F", "I"};
    return mode < NAMES.size() ? NAMES[mode] : std::string_view{};
}

}  // namespace zarvel::image::codec_mode

namespace zarvel::image {

std::optional<std::string_view> decoded_label(const SourceInfo& i) noexcept {
    switch (info_mode(i)) {
        case codec_mode::L1:
        case codec_mode::Cmyk8:
        case codec_mode::F32:
        case codec_mode::I32: return codec_mode::mode_name(info_mode(i));
        default: return std::nullopt;
    }
}

error::VekError decode_error(tarnwick::types::error::ImageError e) {
    using tarnwick::types::error::ImageErrorKind;
    if (e.kind == ImageErrorKind::UnknownFormat) {
        return error::VekError(error::VekErrorKind::UnidentifiedImageError, "memory");
    }
    if (e.kind == ImageErrorKind::Malformed) {
        return error::VekError(error::VekErrorKind::IOError, "cannot load this image");
    }
    if (e.kind == ImageErrorKind::Internal) return error::internal_error(e.display());
    return error::VekError::image(std::move(e));
}

Result<SharedDynamic> EncodedSource::decode() const {
    return decoded->get_or_init([this] { return decode_uncached(); });
}

Result<SharedDynamic> EncodedSource::decode_uncached() const {
    if (!bytes) return std::unexpected(error::internal_error("opened image has no encoded bytes"));
    format::lend_pool_to_codecs();
    // The metadata-size check runs without a limit here, which always passes.
    auto result = tarnwick::decode_selected_after_policy_checks(*bytes, format, std::nullopt);
    if (!result) return std::unexpected(decode_error(std::move(result).error()));
    auto pixels = ZV_TRY(decoded_to_dynamic(std::move(result->image)));
    return internal::share(std::move(pixels));
}

std::expected<void, tarnwick::types::error::ImageError> EncodedSource::verify() const {
    return verified->get_or_init([this]() -> std::expected<void, tarnwick::types::error::ImageError> {
        if (!bytes) return std::unexpected(tarnwick::types::error::ImageError::unknown_format());
        return format::verify_format(*bytes, format);
    });
}

}  // namespace zarvel::image
