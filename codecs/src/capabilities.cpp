// What an encode request carries: the per-format option records, the variant that selects one, and
// the caller's limits.

#include "capabilities.hpp"

namespace tarnwick::capabilities {

using types::ImageFormat;

namespace {

// Gathers the call operators of several lambdas in one object. The using line puts them in a
// single overload set; without it a call would be ambiguous between the bases.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Overload resolution on the held record picks the format. There is no catch-all lambda, so a new
// variant alternative does not compile until it is handled here.
ImageFormat options_format(const EncodeOptions& options) noexcept {
    return std::visit(Overloaded{
                          [](const JpegEncodeOptions&) { return ImageFormat::Jpeg; },
                          [](const PngEncodeOptions&) { return ImageFormat::Png; },
                          [](const GifEncodeOptions&) { return ImageFormat::Gif; },
                          [](const BmpEncodeOptions&) { return ImageFormat::Bmp; },
                          [](const TiffEncodeOptions&) { return ImageFormat::Tiff; },
                          [](const WebPEncodeOptions&) { return ImageFormat::WebP; },
                          [](const IcoEncodeOptions&) { return ImageFormat::Ico; },
                      },
                      options);
}

// Each returned record is value-initialised, so the defaults are the member initialisers in the
// header. The switch has no default label, which lets the compiler warn about an unhandled format.
std::optional<EncodeOptions> default_encode_options(ImageFormat format) {
    switch (format) {
        case ImageFormat::Jpeg: return JpegEncodeOptions{};
        case ImageFormat::Png: return PngEncodeOptions{};
        case ImageFormat::Gif: return GifEncodeOptions{};
        case ImageFormat::Bmp: return BmpEncodeOptions{};
        case ImageFormat::Tiff: return TiffEncodeOptions{};
        case ImageFormat::WebP: return WebPEncodeOptions{};
        case ImageFormat::Ico: return IcoEncodeOptions{};
        case ImageFormat::Avif: break;
    }
    return std::nullopt;
}

}  // namespace tarnwick::capabilities
