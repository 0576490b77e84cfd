#pragma once
// The library's log facade. Records go to one process-wide sink (the Python
// bridge installs one); with no sink, or above the maximum level, logging costs
// one relaxed atomic load.
//
// Records belong to the call whose work made them. A sink that keeps them per call
// gives each thread a route of its own (`Sink::own_route`; what a route is, is the
// sink's affair); a pool job carries its caller's (`route()`), and a worker takes
// it while it runs the job (`CarryRoute`), so what the worker logs joins the
// caller's records.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarvel::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Route;

class Sink {
public:
    virtual ~Sink() = default;
    // Called on the thread that made the record; `route()` says whose call it belongs to.
    virtual void log(Level level, std::string_view target, std::string_view message) noexcept = 0;
    // The calling thread's own route; null where the sink keeps none.
    [[nodiscard]] virtual Route* own_route() noexcept { return nullptr; }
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

// The route this thread's records take: the one it carries, else its own (null without a sink).
[[nodiscard]] Route* route() noexcept;

// Gives this thread `route` for the guard's life (a pool worker running a job of another thread's call).
class CarryRoute {
public:
    explicit CarryRoute(Route* route) noexcept;
    ~CarryRoute();
    CarryRoute(const CarryRoute&) = delete;
    CarryRoute& operator=(const CarryRoute&) = delete;

private:
    Route* saved_;
};

}  // namespace zarvel::log

// Formats the message only when the level is enabled.
#define ZV_LOG(level, target, message_expr)                                  \
    do {                                                                     \
        if (::zarvel::log::enabled(level)) ::zarvel::log::record(level, target, (message_expr)); \
    } while (0)
