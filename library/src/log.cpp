#include "log.hpp"

namespace zarvel::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<Level> g_max_level{Level::Off};
}  // namespace

bool set_sink(Sink* s) noexcept {
    Sink* expected = nullptr;
    return g_sink.compare_exchange_strong(expected, s);
}

Sink* sink() noexcept { return g_sink.load(std::memory_order_acquire); }

void set_max_level(Level level) noexcept { g_max_level.store(level, std::memory_order_relaxed); }

Level max_level() noexcept { return g_max_level.load(std::memory_order_relaxed); }

void record(Level level, std::string_view target, std::string_view message) noexcept {
    if (!enabled(level)) return;
    if (Sink* s = sink()) s->log(level, target, message);
}

}  // namespace zarvel::log
