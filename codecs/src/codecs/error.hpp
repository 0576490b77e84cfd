#pragma once
// The codec library's internal error, the work token and the checks every codec loop runs.
// Internal errors become the public ImageError once, at the library's entry points.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "types/error.hpp"

namespace tarnwick::codecs::error {

enum class CodecErrorKind : std::uint8_t {
    Malformed = 0,
    NeedMore = 1,
    Unsupported = 2,
    NotImplemented = 3,
    TargetUnavailable = 4,
    Dimensions = 5,
    Parameter = 6,
    LimitExceeded = 7,
    WorkBudgetExceeded = 8,
    Cancelled = 9,
    OutputWrite = 10,
    At = 11,
    Internal = 12,  // a decoder's own sizing failed (a bug, never the input's fault)
};

// One record for every variant; each variant reads only the fields its kind names.
struct CodecError {
    CodecErrorKind kind = CodecErrorKind::Malformed;
    std::string message;                                    // message-carrying variants, Internal
    std::uint64_t minimum = 0;                              // NeedMore
    std::shared_ptr<const types::error::ImageError> limit;  // LimitExceeded (always that variant)
    std::uint64_t maximum = 0;                              // WorkBudgetExceeded
    std::uint64_t observed = 0;                             // WorkBudgetExceeded
    types::error::ResourceLimit resource{};                 // WorkBudgetExceeded
    std::shared_ptr<const CodecError> inner;                // At
    std::string_view identity;                              // At (static text)
    std::uint64_t offset = 0;                               // At

    [[nodiscard]] static CodecError malformed(std::string msg);
    [[nodiscard]] static CodecError need_more(std::string msg, std::uint64_t minimum);
    [[nodiscard]] static CodecError unsupported(std::string msg);
    [[nodiscard]] static CodecError not_implemented(std::string msg);
    [[nodiscard]] static CodecError target_unavailable(std::string msg);
    [[nodiscard]] static CodecError dimensions(std::string msg);
    [[nodiscard]] static CodecError parameter(std::string msg);
    [[nodiscard]] static CodecError limit_exceeded(types::error::ImageError e);
    [[nodiscard]] static CodecError work_budget_exceeded(std::uint64_t maximum, std::uint64_t observed,
                                                         types::error::ResourceLimit resource);
    [[nodiscard]] static CodecError cancelled();
    [[nodiscard]] static CodecError output_write(std::string msg);
    [[nodiscard]] static CodecError internal(std::string msg);
    // Wraps an error with the label and byte offset of the structure being read.
    [[nodiscard]] static CodecError at(CodecError inner, std::string_view identity, std::uint64_t offset);

    // The message of this error or of the innermost wrapped one (empty for message-less variants).
    [[nodiscard]] const CodecError& innermost() const;

    // "label: message" for the message variants, through At wrappers; others unchanged.
    [[nodiscard]] CodecError context(std::string_view label) const&;
    [[nodiscard]] CodecError context(std::string_view label) &&;

    [[nodiscard]] types::error::ImageError into_image_error_with_mode(
        std::optional<types::ImageFormat> format, std::optional<CodecStage> stage) const;

    [[nodiscard]] static CodecError from_image_error(const types::error::ImageError& e);
};

// NeedMore becomes Malformed (also inside At) once the whole input is known to be present.
[[nodiscard]] CodecError terminalize(CodecError e);

// The bytes start..end of input, or Malformed (end < start) / NeedMore (end past the input).
[[nodiscard]] std::expected<std::span<const std::uint8_t>, CodecError> need_slice(
    std::span<const std::uint8_t> input, std::uint64_t start, std::uint64_t end, std::string_view message);

// Malformed with the message, as a failed result.
[[nodiscard]] inline std::unexpected<CodecError> malformed(const char* msg) {
    return std::unexpected(CodecError::malformed(msg));
}

// An absent value becomes Malformed with the message.
template <class T>
[[nodiscard]] std::expected<T, CodecError> malformed(std::optional<T> v, std::string_view message) {
    if (!v) return std::unexpected(CodecError::malformed(std::string(message)));
    return std::move(*v);
}

struct WorkCell {
    std::uint64_t limit = 0;
    std::uint64_t used = 0;
    std::optional<types::error::ResourceLimit> resource;  // absent: unlimited
};

// Cancellation, work budget and progress for one library call. Single-threaded; the handles
// are shared between the entry point and the codec it calls.
struct WorkToken {
    std::shared_ptr<bool> cancel = std::make_shared<bool>(false);
    std::shared_ptr<WorkCell> work = std::make_shared<WorkCell>();
    std::shared_ptr<std::uint64_t> progress = std::make_shared<std::uint64_t>(0);
    std::shared_ptr<std::function<bool(std::uint64_t)>> callback;
};

// One checkpoint; a null token means no checks at all.
[[nodiscard]] std::expected<void, CodecError> check_cancelled(const WorkToken* token);

}  // namespace tarnwick::codecs::error

namespace tarnwick {

// No budget: no token. u64::MAX: a token without a work limit. Otherwise a token limited to n.
[[nodiscard]] std::optional<codecs::error::WorkToken> work_budget_token(std::optional<std::uint64_t> budget,
                                                                        types::error::ResourceLimit resource);

}  // namespace tarnwick
