// The codec library's public error: what every entry point returns.

#include "types/error.hpp"

#include <string>

namespace tarnwick {

// The returned view points at a string literal, so it stays valid for the life of the program.
std::string_view debug_name(CodecStage stage) noexcept {
    switch (stage) {
        case CodecStage::Inspection: return "Inspection";
        case CodecStage::StillDecode: return "StillDecode";
        case CodecStage::StillEncode: return "StillEncode";
        case CodecStage::SequenceDecode: return "SequenceDecode";
        case CodecStage::SequenceEncode: return "SequenceEncode";
        case CodecStage::Verification: return "Verification";
    }
    // Reached when the enum holds a number with no enumerator, which a cast can produce. With no
    // default in the switch, a compiler can warn about a missing case.
    return "?";
}

// display() puts this text in the LimitExceeded message, so changing a string here changes what
// users read.
std::string_view capabilities::debug_name(CodecOperation op) noexcept {
    switch (op) {
        case CodecOperation::Detection: return "Detection";
        case CodecOperation::Inspection: return "Inspection";
        case CodecOperation::StillDecode: return "StillDecode";
        case CodecOperation::StillEncode: return "StillEncode";
        case CodecOperation::SequenceDecode: return "SequenceDecode";
        case CodecOperation::SequenceEncode: return "SequenceEncode";
    }
    return "?";
}

}  // namespace tarnwick

namespace tarnwick::types::error {

// Supplies the limit's name in display(); a new ResourceLimit needs a case here, or the message
// reads "exceeded ? limit".
std::string_view debug_name(ResourceLimit r) noexcept {
    switch (r) {
        case ResourceLimit::EncodedBytes: return "EncodedBytes";
        case ResourceLimit::EncodedOutputBytes: return "EncodedOutputBytes";
        case ResourceLimit::EncodeWorkUnits: return "EncodeWorkUnits";
        case ResourceLimit::DecodeWorkUnits: return "DecodeWorkUnits";
        case ResourceLimit::Width: return "Width";
        case ResourceLimit::Height: return "Height";
        case ResourceLimit::Pixels: return "Pixels";
        case ResourceLimit::PrimaryDecodedBytes: return "PrimaryDecodedBytes";
        case ResourceLimit::Frames: return "Frames";
        case ResourceLimit::FrameDecodedBytes: return "FrameDecodedBytes";
        case ResourceLimit::SequenceDecodedBytes: return "SequenceDecodedBytes";
        case ResourceLimit::MetadataBytes: return "MetadataBytes";
    }
    return "?";
}

// Sets four fields and leaves the rest at their defaults, so offset and identity stay empty unless
// the caller fills them in.
ImageError ImageError::malformed(ImageFormat f, std::string msg, std::optional<CodecStage> stage) {
    ImageError e;
    e.kind = ImageErrorKind::Malformed;
    e.format = f;
    e.message = std::move(msg);
    e.stage = stage;
    return e;
}

// feature is a view, not a string, so it needs text that outlives the error, as a literal does.
ImageError ImageError::avif_disabled() {
    ImageError e;
    e.kind = ImageErrorKind::FeatureDisabled;
    e.format = ImageFormat::Avif;
    e.feature = "avif";
    return e;
}

// Unlike malformed(), this accepts a format of nullopt: display() then drops the name and starts
// with "unsupported: ". reason is left unset.
ImageError ImageError::unsupported(std::optional<ImageFormat> f, std::string msg,
                                   std::optional<CodecStage> stage) {
    ImageError e;
    e.kind = ImageErrorKind::Unsupported;
    e.format = f;
    e.message = std::move(msg);
    e.stage = stage;
    return e;
}

// Picks the sentence by kind. Most kinds test format and have a second wording without it;
// FeatureDisabled and Malformed call fmt() directly.
std::string ImageError::display() const {
    // Falls back to "?" because dereferencing an empty optional is undefined. A Malformed error
    // with no format reads "malformed ? image data: " and then the message.
    const auto fmt = [&]() { return std::string(format ? types::debug_name(*format) : "?"); };
    switch (kind) {
        case ImageErrorKind::UnknownFormat:
            return "unknown image format";
        case ImageErrorKind::FeatureDisabled:
            return "codec feature `" + std::string(feature) + "` is disabled for " + fmt();
        case ImageErrorKind::Malformed:
            return "malformed " + fmt() + " image data: " + message;
        case ImageErrorKind::Unsupported:
            return format ? "unsupported " + fmt() + ": " + message : "unsupported: " + message;
        case ImageErrorKind::Dimensions:
            return format ? "invalid " + fmt() + " dimensions: " + message
                          : "invalid image dimensions: " + message;
        case ImageErrorKind::Parameter:
            return format ? "invalid " + fmt() + " parameter: " + message
                          : "invalid image parameter: " + message;
        case ImageErrorKind::LimitExceeded: {
            // Built apart from the format so that the prefix can be left off. A width of 20000
            // against 16384 gives "Png StillDecode exceeded Width limit: observed 20000, maximum
            // 16384".
            std::string tail = std::string(capabilities::debug_name(operation)) + " exceeded " +
                               std::string(debug_name(resource)) + " limit: observed " +
                               std::to_string(observed) + ", maximum " + std::to_string(maximum);
            return format ? fmt() + " " + tail : tail;
        }
        case ImageErrorKind::NeedMoreData:
            return format ? "need at least " + std::to_string(minimum) + " bytes of " + fmt() + " input"
                          : "need at least " + std::to_string(minimum) + " bytes of input";
        case ImageErrorKind::Cancelled:
            return format ? "cancelled " + fmt() + " operation" : "cancelled operation";
        case ImageErrorKind::OutputWrite:
            return format ? "failed to write " + fmt() + " output: " + message
                          : "failed to write encoded output: " + message;
        case ImageErrorKind::Internal:
            return format ? "internal " + fmt() + " codec error: " + message : "internal codec error: " + message;
    }
    // A kind outside the enumerators ends up here and reads the same as UnknownFormat.
    return "unknown image format";
}

}  // namespace tarnwick::types::error
