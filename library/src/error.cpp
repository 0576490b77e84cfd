// The one error type of the image library.

#include "error.hpp"
#include "once_cell.hpp"

#include <cerrno>
#include <cstring>

namespace zarvel::error {

namespace {

// Builds the library's errors and turns them into text. The factories pair a kind with one payload
// alternative, and display() picks the alternative to read from the kind alone, so the two must
// agree or std::get throws. Kinds with a plain message share the string alternative, and message()
// falls back to one shared empty string for the rest. System errors keep their raw code beside a
// coarse kind, and their text is looked up when it is displayed.
IoErrorKind kind_of_errno(int code) {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EISDIR: return IoErrorKind::IsADirectory;
        case EEXIST: return IoErrorKind::AlreadyExists;
        default: return IoErrorKind::Other;
    }
}

// GNU strerror_r returns its text (maybe not in buf); thread-safe unlike strerror.
std::string errno_text(int code) {
    char buf[256];
    const char* text = strerror_r(code, buf, sizeof buf);
    // Copied into a string before returning, because text may point into buf.
    return text ? std::string(text) : std::string("Unknown error");
}

// constinit rules out a run-time initialiser, so this does not depend on the order in which static
// objects are set up.
constinit once_cell::Lazy<std::string> g_empty;

const std::string& empty_string() { return g_empty.get([] { return std::string(); }); }

}  // namespace

IoError IoError::from_errno(int code) {
    // The message stays empty, because display() uses the code when there is one.
    return IoError{code, kind_of_errno(code), {}};
}

std::string IoError::display() const {
    // Tests whether a code is present, not its value, so code 0 also takes this path.
    if (os_code) return errno_text(*os_code) + " (os error " + std::to_string(*os_code) + ")";
    return message;
}

// Must not be given a kind whose display() reads another alternative, such as KeyErrorInt: the
// payload here is a string, and std::get would throw.
VekError::VekError(VekErrorKind kind, std::string message) : kind_(kind), payload_(std::move(message)) {}

VekError VekError::key_error_int(std::int64_t key) { return {RawTag{}, VekErrorKind::KeyErrorInt, Payload{key}}; }

VekError VekError::unsupported_libraqm() { return {RawTag{}, VekErrorKind::UnsupportedLibraqm, Payload{}}; }

VekError VekError::unicode_encode(UnicodeEncodeInfo info) {
    return {RawTag{}, VekErrorKind::UnicodeEncodeError, Payload{std::move(info)}};
}

VekError VekError::image(tarnwick::types::error::ImageError e) {
    return {RawTag{}, VekErrorKind::ImageError, Payload{std::move(e)}};
}

VekError VekError::io(IoError e) {
    // Held by shared pointer, so copying the error copies a pointer; const keeps one copy from
    // changing what the others see.
    return {RawTag{}, VekErrorKind::Io, Payload{std::make_shared<const IoError>(std::move(e))}};
}

const std::string& VekError::message() const noexcept {
    // get_if gives null for another alternative where std::get would throw, which would end the
    // program in a noexcept method.
    if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
    return empty_string();
}

std::string VekError::display() const {
    // There is no default case, so a compiler that checks switches over enums can point out a
    // newly added kind.
    switch (kind_) {
        case VekErrorKind::AssertionError: return "assertion failed: " + message();
        case VekErrorKind::KeyErrorInt: return std::to_string(std::get<std::int64_t>(payload_));
        case VekErrorKind::UnsupportedLibraqm:
            return "'setting text direction, language or font features is not supported without libraqm'";
        case VekErrorKind::UnidentifiedImageError: return "cannot identify image file '" + message() + "'";
        case VekErrorKind::UnicodeEncodeError: return std::get<UnicodeEncodeInfo>(payload_).message;
        case VekErrorKind::ImageError:
            return "image processing error: " + std::get<tarnwick::types::error::ImageError>(payload_).display();
        case VekErrorKind::UnknownFormat: return "unknown format: " + message();
        case VekErrorKind::Io: return "IO error: " + std::get<std::shared_ptr<const IoError>>(payload_)->display();
        case VekErrorKind::PaletteError: return "palette error: " + message();
        case VekErrorKind::InternalError: return "internal error: " + message();
        case VekErrorKind::DimensionError: return "invalid dimensions: " + message();
        case VekErrorKind::IOError:
        case VekErrorKind::OsError:
        case VekErrorKind::IndexError:
        case VekErrorKind::KeyError:
        case VekErrorKind::AttributeError:
        case VekErrorKind::EOFError:
        case VekErrorKind::ValueError:
        case VekErrorKind::OverflowError:
        case VekErrorKind::DecompressionBombError:
        case VekErrorKind::SyntaxError:
        case VekErrorKind::TypeError:
        case VekErrorKind::ZeroDivisionError:
        case VekErrorKind::SystemError:
        case VekErrorKind::NotImplementedError:
        case VekErrorKind::MemoryError:
            return message();
    }
    // Reached just for a value that matches no enumerator.
    return message();
}

}  // namespace zarvel::error
