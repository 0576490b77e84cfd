#pragma once
// The library's log facade. Records go to one process-wide sink (the Python
// bridge installs one); with no sink, or above the maximum level, logging costs
// one relaxed atomic load.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarvel::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class Sink {
public:
    virtual ~Sink() = default;
    virtual void log(Level level, std::string_view target, std::string_view message) noexcept = 0;
};

// Installs the sink once per process; false (and no change) when one is installed.
bool set_sink(Sink* sink) noexcept;
[[nodiscard]] Sink* sink() noexcept;

void set_max_level(Level level) noexcept;
[[nodiscard]] Level max_level() noexcept;

[[nodiscard]] inline bool enabled(Level level) noexcept {
    return level != Level::Off && level <= max_level();
}

void record(Level level, std::string_view target, std::string_view message) noexcept;

}  // namespace zarvel::log

// Formats the message only when the level is enabled.
#define ZV_LOG(level, target, message_expr)                                  \
    do {                                                                     \
        if (::zarvel::log::enabled(level)) ::zarvel::log::record(level, target, (message_expr)); \
    } while (0)
