#pragma once
// The one error type of the image library. Variants are named after the Python
// exception they become; the Python layer maps them by one table.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "types/error.hpp"

namespace zarvel::error {

enum class VekErrorKind : std::uint8_t {
    IOError = 0,
    OsError = 1,
    AssertionError = 2,
    IndexError = 3,
    KeyError = 4,
    KeyErrorInt = 5,
    AttributeError = 6,
    EOFError = 7,
    UnsupportedLibraqm = 8,
    UnidentifiedImageError = 9,
    ValueError = 10,
    OverflowError = 11,
    DecompressionBombError = 12,
    UnicodeEncodeError = 13,
    SyntaxError = 14,
    TypeError = 15,
    ZeroDivisionError = 16,
    SystemError = 17,
    ImageError = 18,
    NotImplementedError = 19,
    UnknownFormat = 20,
    Io = 21,
    MemoryError = 22,
    PaletteError = 23,
    InternalError = 24,
    DimensionError = 25,
};
inline constexpr int VEK_ERROR_KIND_COUNT = 26;

// An operating-system I/O error, shared by every clone of the error that holds it.
enum class IoErrorKind : std::uint8_t { NotFound, PermissionDenied, IsADirectory, AlreadyExists, Other };

struct IoError {
    std::optional<int> os_code;  // errno, when the error came from the system
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;         // used when there is no os_code

    [[nodiscard]] static IoError from_errno(int code);
    // "No such file or directory (os error 2)" for system errors, else the message.
    [[nodiscard]] std::string display() const;
};

struct UnicodeEncodeInfo {
    std::string message;
    std::string encoding;
    std::string object;
    std::size_t start = 0;
    std::size_t end = 0;
    std::string reason;
};

class VekError {
public:
    using Payload = std::variant<std::monostate, std::string, std::int64_t, UnicodeEncodeInfo,
                                 tarnwick::types::error::ImageError, std::shared_ptr<const IoError>>;

    // A variant that carries one message (every kind but KeyErrorInt, UnsupportedLibraqm,
    // UnicodeEncodeError, ImageError and Io).
    VekError(VekErrorKind kind, std::string message);

    [[nodiscard]] static VekError key_error_int(std::int64_t key);
    [[nodiscard]] static VekError unsupported_libraqm();
    [[nodiscard]] static VekError unicode_encode(UnicodeEncodeInfo info);
    [[nodiscard]] static VekError image(tarnwick::types::error::ImageError e);
    [[nodiscard]] static VekError io(IoError e);

    [[nodiscard]] VekErrorKind kind() const noexcept { return kind_; }
    [[nodiscard]] const Payload& payload() const noexcept { return payload_; }
    // The message of a message variant; empty for the others.
    [[nodiscard]] const std::string& message() const noexcept;

    // The error's text form (its display), with the variant's prefix where it has one.
    [[nodiscard]] std::string display() const;

private:
    struct RawTag {};
    VekError(RawTag, VekErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    VekErrorKind kind_;
    Payload payload_;
};

// Shorthands for the variants that validation uses most.
[[nodiscard]] inline VekError value_error(std::string m) { return {VekErrorKind::ValueError, std::move(m)}; }
[[nodiscard]] inline VekError type_error(std::string m) { return {VekErrorKind::TypeError, std::move(m)}; }
[[nodiscard]] inline VekError internal_error(std::string m) { return {VekErrorKind::InternalError, std::move(m)}; }
[[nodiscard]] inline VekError dimension_error(std::string m) { return {VekErrorKind::DimensionError, std::move(m)}; }
[[nodiscard]] inline VekError memory_error(std::string m) { return {VekErrorKind::MemoryError, std::move(m)}; }
[[nodiscard]] inline VekError not_implemented(std::string m) { return {VekErrorKind::NotImplementedError, std::move(m)}; }

}  // namespace zarvel::error
