#pragma once
// The font engine's log sink. The engine may not depend on the image library, whose
// facade the Python bridge serves, so it keeps this minimal one of the same shape: one
// process-wide sink and a maximum level. The image library forwards it to its own facade
// by installing a sink here. With no sink, or above the level, a record costs one
// relaxed atomic load and its message is never built.

#include <cstdint>
#include <string_view>

namespace glyphmill::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class Sink {
public:
    virtual ~Sink() = default;
    virtual void log(Level level, std::string_view target, std::string_view message) noexcept = 0;
};

// Installs the sink; the previous one (or null) is returned. A null sink turns logging off.
Sink* set_sink(Sink* sink) noexcept;
[[nodiscard]] Sink* sink() noexcept;

void set_max_level(Level level) noexcept;
[[nodiscard]] Level max_level() noexcept;

// True when a record of this level would reach a sink.
[[nodiscard]] bool enabled(Level level) noexcept;

void record(Level level, std::string_view target, std::string_view message) noexcept;

}  // namespace glyphmill::log

// Builds the message only when the level is enabled.
#define GM_LOG(level, target, message_expr)                                                      \
    do {                                                                                         \
        if (::glyphmill::log::enabled(level)) ::glyphmill::log::record(level, target, (message_expr)); \
    } while (0)
