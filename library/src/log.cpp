// The library's log facade.

#include "log.hpp"

#include <cstddef>
#include <new>
#include <utility>

#include "glyphmill_log.hpp"

namespace zarvel::log {

static_assert(static_cast<int>(glyphmill::log::Level::Trace) == static_cast<int>(Level::Trace) &&
              static_cast<int>(glyphmill::log::Level::Warn) == static_cast<int>(Level::Warn));

namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<Level> g_max_level{Level::Off};
thread_local Route* t_carried = nullptr;  // null: the thread's own route

// The font engine keeps a facade of its own (it may not depend on this library); its
// records come here, so they reach the same sink under their own targets.
class FontEngineForwarder final : public glyphmill::log::Sink {
public:
    void log(glyphmill::log::Level level, std::string_view target, std::string_view message) noexcept override {
        record(static_cast<Level>(level), target, message);
    }
};
// Never destroyed: calls may still run at exit. In static storage, so making it allocates nothing.
alignas(FontEngineForwarder) std::byte g_forwarder[sizeof(FontEngineForwarder)];
}  // namespace

bool set_sink(Sink* s) noexcept {
    Sink* expected = nullptr;
    if (!g_sink.compare_exchange_strong(expected, s)) return false;
    glyphmill::log::set_sink(::new (static_cast<void*>(g_forwarder)) FontEngineForwarder);
    return true;
}

Sink* sink() noexcept { return g_sink.load(std::memory_order_acquire); }

void set_max_level(Level level) noexcept {
    g_max_level.store(level, std::memory_order_relaxed);
    glyphmill::log::set_max_level(static_cast<glyphmill::log::Level>(level));
}

Level max_level() noexcept { return g_max_level.load(std::memory_order_relaxed); }

void record(Level level, std::string_view target, std::string_view message) noexcept {
    if (!enabled(level)) return;
    if (Sink* s = sink()) s->log(level, target, message);
}

Route* route() noexcept {
    if (t_carried) return t_carried;
    Sink* s = sink();
    return s ? s->own_route() : nullptr;
}

CarryRoute::CarryRoute(Route* route) noexcept : saved_(std::exchange(t_carried, route)) {}
CarryRoute::~CarryRoute() { t_carried = saved_; }

}  // namespace zarvel::log
