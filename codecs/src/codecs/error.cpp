// The codec library's internal error, the work token and the checks every codec loop runs.

#include "codecs/error.hpp"

#include <limits>
#include <utility>

namespace tarnwick::codecs::error {

using types::error::ImageError;
using types::error::ImageErrorKind;

namespace {

// Shared by the factories below for kinds that need only text. The other fields keep their
// defaults, so a factory such as need_more() adds its extra values afterwards.
CodecError with_message(CodecErrorKind kind, std::string msg) {
    CodecError e;
    e.kind = kind;
    e.message = std::move(msg);
    return e;
}

// Decides whether context() may prefix the text. OutputWrite answers false although output_write()
// stores a message, so its text passes through context() unchanged. At is false too, because
// context() handles wrappers before it asks here.
bool carries_message(CodecErrorKind k) {
    switch (k) {
        case CodecErrorKind::Malformed:
        case CodecErrorKind::NeedMore:
        case CodecErrorKind::Unsupported:
        case CodecErrorKind::NotImplemented:
        case CodecErrorKind::TargetUnavailable:
        case CodecErrorKind::Dimensions:
        case CodecErrorKind::Parameter:
        case CodecErrorKind::Internal:
            return true;
        case CodecErrorKind::LimitExceeded:
        case CodecErrorKind::WorkBudgetExceeded:
        case CodecErrorKind::Cancelled:
        case CodecErrorKind::OutputWrite:
        case CodecErrorKind::At:
            return false;
    }
    // Reached only when k holds a value outside the enumerators, since the switch lists each of
    // them.
    return false;
}

// Maps a stage to the operation reported with an exhausted work budget. Stages without an
// operation of their own borrow one: Inspection counts as StillDecode and Verification as
// StillEncode. An absent stage also counts as StillDecode.
capabilities::CodecOperation operation_of(std::optional<CodecStage> stage) {
    using capabilities::CodecOperation;
    if (!stage) return CodecOperation::StillDecode;
    switch (*stage) {
        case CodecStage::Inspection: return CodecOperation::StillDecode;
        case CodecStage::StillDecode: return CodecOperation::StillDecode;
        case CodecStage::StillEncode: return CodecOperation::StillEncode;
        case CodecStage::SequenceDecode: return CodecOperation::SequenceDecode;
        case CodecStage::SequenceEncode: return CodecOperation::SequenceEncode;
        case CodecStage::Verification: return CodecOperation::StillEncode;
    }
    return CodecOperation::StillDecode;
}

}  // namespace

CodecError CodecError::malformed(std::string msg) { return with_message(CodecErrorKind::Malformed, std::move(msg)); }
// minimum is the total input length needed before a retry can get further, counted from the start
// of the input, not the number of bytes still lacking. need_slice() passes its end offset here.
CodecError CodecError::need_more(std::string msg, std::uint64_t minimum) {
    CodecError e = with_message(CodecErrorKind::NeedMore, std::move(msg));
    e.minimum = minimum;
    return e;
}
CodecError CodecError::unsupported(std::string msg) { return with_message(CodecErrorKind::Unsupported, std::move(msg)); }
CodecError CodecError::not_implemented(std::string msg) {
    return with_message(CodecErrorKind::NotImplemented, std::move(msg));
}
CodecError CodecError::target_unavailable(std::string msg) {
    return with_message(CodecErrorKind::TargetUnavailable, std::move(msg));
}
CodecError CodecError::dimensions(std::string msg) { return with_message(CodecErrorKind::Dimensions, std::move(msg)); }
CodecError CodecError::parameter(std::string msg) { return with_message(CodecErrorKind::Parameter, std::move(msg)); }
CodecError CodecError::output_write(std::string msg) {
    return with_message(CodecErrorKind::OutputWrite, std::move(msg));
}

CodecError CodecError::internal(std::string msg) { return with_message(CodecErrorKind::Internal, std::move(msg)); }

// The complete public error is kept behind a shared pointer, so into_image_error_with_mode() can
// hand it back unchanged and copying the CodecError stays cheap.
CodecError CodecError::limit_exceeded(ImageError e) {
    CodecError c;
    c.kind = CodecErrorKind::LimitExceeded;
    c.limit = std::make_shared<const ImageError>(std::move(e));
    return c;
}

CodecError CodecError::work_budget_exceeded(std::uint64_t maximum, std::uint64_t observed,
                                            types::error::ResourceLimit resource) {
    CodecError c;
    c.kind = CodecErrorKind::WorkBudgetExceeded;
    c.maximum = maximum;
    c.observed = observed;
    c.resource = resource;
    return c;
}

CodecError CodecError::cancelled() {
    CodecError c;
    c.kind = CodecErrorKind::Cancelled;
    return c;
}

// identity is stored as a view and not copied, so its text must outlive the error and all its
// copies; string literals meet this. The inner error is held as const and shared, which means that
// changing a wrapped error requires building a new one.
CodecError CodecError::at(CodecError inner, std::string_view identity, std::uint64_t offset) {
    CodecError c;
    c.kind = CodecErrorKind::At;
    c.inner = std::make_shared<const CodecError>(std::move(inner));
    c.identity = identity;
    c.offset = offset;
    return c;
}

// Follows At links until a kind other than At, or a wrapper with no inner error, is reached. The
// reference points into this error's own chain, so it must not be used after this error is gone.
const CodecError& CodecError::innermost() const {
    const CodecError* e = this;
    while (e->kind == CodecErrorKind::At && e->inner) e = e->inner.get();
    return *e;
}

// Works on a copy and forwards to the rvalue overload, so the labelling rules exist in one place
// and the original stays as it was.
CodecError CodecError::context(std::string_view label) const& {
    CodecError copy = *this;
    return std::move(copy).context(label);
}

CodecError CodecError::context(std::string_view label) && {
    if (kind == CodecErrorKind::At) {
        // The inner error may be shared with other copies, so a relabelled copy replaces it. The
        // recursion goes through the const overload and reaches the innermost error of nested
        // wrappers, while each wrapper's identity and offset stay the same.
        if (inner) inner = std::make_shared<const CodecError>(inner->context(label));
        return std::move(*this);
    }
    // Repeated calls put the newest label first: "bad size" labelled "header" and then "frame"
    // reads "frame: header: bad size".
    if (carries_message(kind)) message = std::string(label) + ": " + message;
    return std::move(*this);
}

// Maps the internal kind to the public one and stamps the caller's format and stage on it.
// NeedMore becomes plain Malformed and its minimum is dropped. NotImplemented and
// TargetUnavailable both become Unsupported and remain distinguishable by reason.
ImageError CodecError::into_image_error_with_mode(std::optional<types::ImageFormat> format,
                                                  std::optional<CodecStage> stage) const {
    ImageError e;
    e.format = format;
    e.stage = stage;
    switch (kind) {
        case CodecErrorKind::Malformed:
        case CodecErrorKind::NeedMore:
            e.kind = ImageErrorKind::Malformed;
            e.message = message;
            return e;
        case CodecErrorKind::Unsupported:
            e.kind = ImageErrorKind::Unsupported;
            e.message = message;
            return e;
        case CodecErrorKind::NotImplemented:
            e.kind = ImageErrorKind::Unsupported;
            e.message = message;
            e.reason = UnsupportedReason::NotImplemented;
            return e;
        case CodecErrorKind::TargetUnavailable:
            e.kind = ImageErrorKind::Unsupported;
            e.message = message;
            e.reason = UnsupportedReason::TargetUnavailable;
            return e;
        case CodecErrorKind::Dimensions:
            e.kind = ImageErrorKind::Dimensions;
            e.message = message;
            return e;
        case CodecErrorKind::Parameter:
            e.kind = ImageErrorKind::Parameter;
            e.message = message;
            return e;
        case CodecErrorKind::LimitExceeded:
            // A stored limit error is returned whole, so the format and stage passed to this call
            // do not replace the ones it already holds.
            if (limit) return *limit;
            e.kind = ImageErrorKind::LimitExceeded;
            return e;
        case CodecErrorKind::WorkBudgetExceeded:
            e.kind = ImageErrorKind::LimitExceeded;
            // A budget failure is described by its operation and not by a stage, so the stage set
            // above is cleared once operation_of() has been given the argument.
            e.stage.reset();
            e.operation = operation_of(stage);
            e.resource = resource;
            e.maximum = maximum;
            e.observed = observed;
            return e;
        case CodecErrorKind::Cancelled:
            e.kind = ImageErrorKind::Cancelled;
            return e;
        case CodecErrorKind::OutputWrite:
            e.kind = ImageErrorKind::OutputWrite;
            e.message = message;
            return e;
        case CodecErrorKind::Internal:
            e.kind = ImageErrorKind::Internal;
            e.message = message;
            return e;
        case CodecErrorKind::At: {
            if (!inner) return e;
            // The inner error is converted first, because its public kind decides whether a
            // location belongs on the result. With nested wrappers the outer one writes last, so
            // its identity and offset replace those of the inner one.
            ImageError r = inner->into_image_error_with_mode(format, stage);
            switch (r.kind) {
                case ImageErrorKind::Malformed:
                case ImageErrorKind::Unsupported:
                case ImageErrorKind::Dimensions:
                case ImageErrorKind::Parameter:
                case ImageErrorKind::NeedMoreData:
                    r.identity = identity;
                    r.offset = offset;
                    break;
                // These kinds do not describe a place in the input, so the wrapper's identity and
                // offset are left off.
                case ImageErrorKind::UnknownFormat:
                case ImageErrorKind::FeatureDisabled:
                case ImageErrorKind::LimitExceeded:
                case ImageErrorKind::Cancelled:
                case ImageErrorKind::OutputWrite:
                case ImageErrorKind::Internal:
                    break;
            }
            return r;
        }
    }
    return e;
}

// The reverse mapping, for helpers that report the public error. Most kinds keep only their
// message, so format, stage and location do not survive; LimitExceeded is the exception and
// carries the whole error along.
CodecError CodecError::from_image_error(const ImageError& e) {
    switch (e.kind) {
        case ImageErrorKind::UnknownFormat:
        case ImageErrorKind::FeatureDisabled:
            return unsupported(e.display());
        case ImageErrorKind::Malformed: return malformed(e.message);
        case ImageErrorKind::Unsupported:
            // The reason is tested before the general case so that both special forms of
            // Unsupported come back as the internal kind they would be made from.
            if (e.reason == UnsupportedReason::TargetUnavailable) return target_unavailable(e.message);
            if (e.reason == UnsupportedReason::NotImplemented) return not_implemented(e.message);
            return unsupported(e.message);
        case ImageErrorKind::Dimensions: return dimensions(e.message);
        case ImageErrorKind::Parameter: return parameter(e.message);
        case ImageErrorKind::LimitExceeded: return limit_exceeded(e);
        case ImageErrorKind::NeedMoreData: return need_more("incremental input required", e.minimum);
        case ImageErrorKind::Cancelled: return cancelled();
        case ImageErrorKind::OutputWrite: return output_write(e.message);
        case ImageErrorKind::Internal: return internal(e.message);
    }
    return unsupported(e.display());
}

// Rebuilds the At chain from the inside out, since the shared inner errors are const. Other kinds
// are returned as they came, and a converted NeedMore loses its minimum.
CodecError terminalize(CodecError e) {
    if (e.kind == CodecErrorKind::NeedMore) return CodecError::malformed(std::move(e.message));
    if (e.kind == CodecErrorKind::At && e.inner) e.inner = std::make_shared<const CodecError>(terminalize(*e.inner));
    return e;
}

std::expected<std::span<const std::uint8_t>, CodecError> need_slice(std::span<const std::uint8_t> input,
                                                                    std::uint64_t start, std::uint64_t end,
                                                                    std::string_view message) {
    // The order of the tests matters: a reversed range is wrong however much input arrives, so it
    // must not be reported as NeedMore. With 10 input bytes, 4..12 asks for a minimum of 12, while
    // 12..4 is Malformed.
    if (end < start) return std::unexpected(CodecError::malformed(std::string(message)));
    if (end > input.size()) return std::unexpected(CodecError::need_more(std::string(message), end));
    // Here start <= end <= input.size(), so both casts keep their values and the subspan stays
    // inside the input. An empty range is valid, even at the very end.
    return input.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// The order is cancel flag, work budget, progress, callback. A call stopped by the flag or the
// budget therefore neither advances progress nor runs the callback.
std::expected<void, CodecError> check_cancelled(const WorkToken* token) {
    if (token == nullptr) return {};
    if (token->cancel && *token->cancel) return std::unexpected(CodecError::cancelled());
    if (token->work && token->work->resource) {
        WorkCell& w = *token->work;
        // One unit is spent for each passing check. With a limit of 3, three checks pass and the
        // fourth reports observed 4; a limit of 0 fails at the first check with observed 1. A
        // failed check leaves used alone, so later checks fail the same way.
        if (w.used >= w.limit) {
            const std::uint64_t observed =
                w.used == std::numeric_limits<std::uint64_t>::max() ? w.used : w.used + 1;
            return std::unexpected(CodecError::work_budget_exceeded(w.limit, observed, *w.resource));
        }
        w.used += 1;
    }
    std::uint64_t count = 0;
    if (token->progress) {
        std::uint64_t& p = *token->progress;
        // The count stops at the maximum instead of wrapping to zero, so the callback does not see
        // progress run backwards.
        if (p != std::numeric_limits<std::uint64_t>::max()) p += 1;
        count = p;
    }
    if (token->callback && *token->callback && (*token->callback)(count)) {
        // A callback that returns true also sets the shared flag, so later checks with any copy of
        // this token stop at once without calling it again.
        if (token->cancel) *token->cancel = true;
        return std::unexpected(CodecError::cancelled());
    }
    return {};
}

}  // namespace tarnwick::codecs::error

namespace tarnwick {

std::optional<codecs::error::WorkToken> work_budget_token(std::optional<std::uint64_t> budget,
                                                          types::error::ResourceLimit resource) {
    if (!budget) return std::nullopt;
    codecs::error::WorkToken t;
    // For the maximum value the resource stays absent, and that absence is what makes
    // check_cancelled() skip the budget. The default limit of 0 is then not consulted, while
    // cancellation and progress still work.
    if (*budget != std::numeric_limits<std::uint64_t>::max()) {
        t.work->limit = *budget;
        t.work->resource = resource;
    }
    return t;
}

}  // namespace tarnwick
