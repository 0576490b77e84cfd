#pragma once
// The codec library's public error: what every entry point returns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/format.hpp"

namespace tarnwick {

enum class CodecStage : std::uint8_t {
    Inspection, StillDecode, StillEncode, SequenceDecode, SequenceEncode, Verification,
};

enum class UnsupportedReason : std::uint8_t { TargetUnavailable, NotImplemented, PolicyDenied };

namespace capabilities {
enum class CodecOperation : std::uint8_t {
    Detection, Inspection, StillDecode, StillEncode, SequenceDecode, SequenceEncode,
};
[[nodiscard]] std::string_view debug_name(CodecOperation op) noexcept;
}  // namespace capabilities

[[nodiscard]] std::string_view debug_name(CodecStage stage) noexcept;

}  // namespace tarnwick

namespace tarnwick::types::error {

enum class ResourceLimit : std::uint8_t {
    EncodedBytes, EncodedOutputBytes, EncodeWorkUnits, DecodeWorkUnits, Width, Height, Pixels,
    PrimaryDecodedBytes, Frames, FrameDecodedBytes, SequenceDecodedBytes, MetadataBytes,
};
[[nodiscard]] std::string_view debug_name(ResourceLimit r) noexcept;

enum class ImageErrorKind : std::uint8_t {
    UnknownFormat = 0,
    FeatureDisabled = 1,
    Malformed = 2,
    Unsupported = 3,
    Dimensions = 4,
    Parameter = 5,
    LimitExceeded = 6,
    NeedMoreData = 7,
    Cancelled = 8,
    OutputWrite = 9,
    Internal = 10,  // a codec's own sizing failed; the image model reports InternalError
};

// One record for every variant; each variant reads only the fields its kind names.
struct ImageError {
    ImageErrorKind kind = ImageErrorKind::UnknownFormat;
    std::optional<ImageFormat> format;             // required for FeatureDisabled and Malformed
    std::string message;                           // Malformed, Unsupported, Dimensions, Parameter, OutputWrite, Internal
    std::string_view feature;                      // FeatureDisabled (static text)
    std::optional<CodecStage> stage;
    std::optional<UnsupportedReason> reason;       // Unsupported
    std::optional<std::uint64_t> offset;           // byte offset of the structure being read
    std::string_view identity;                     // its label ("png_chunk"); empty when absent
    capabilities::CodecOperation operation{};      // LimitExceeded
    ResourceLimit resource{};                      // LimitExceeded
    std::uint64_t maximum = 0;                     // LimitExceeded
    std::uint64_t observed = 0;                    // LimitExceeded
    std::uint64_t minimum = 0;                     // NeedMoreData

    [[nodiscard]] static ImageError unknown_format() { return {}; }
    [[nodiscard]] static ImageError malformed(ImageFormat f, std::string msg,
                                              std::optional<CodecStage> stage = std::nullopt);
    [[nodiscard]] static ImageError unsupported(std::optional<ImageFormat> f, std::string msg,
                                                std::optional<CodecStage> stage = std::nullopt);
    // AVIF: its support is not built in (FeatureDisabled "avif").
    [[nodiscard]] static ImageError avif_disabled();

    // The user-facing text; stage, reason, offset and identity are not shown.
    [[nodiscard]] std::string display() const;
};

}  // namespace tarnwick::types::error
