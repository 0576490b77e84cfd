// The font engine's log sink.

#include "glyphmill_log.hpp"

#include <atomic>

namespace glyphmill::log {

namespace {
// Passes log records to one process-wide sink, filtered by a maximum level; both are atomics, so
// these functions take no lock. record checks enabled first, then hands the message over.
std::atomic<Sink*> g_sink{nullptr};
std::atomic<Level> g_max_level{Level::Warn};
}  // namespace

Sink* set_sink(Sink* s) noexcept { return g_sink.exchange(s, std::memory_order_acq_rel); }

Sink* sink() noexcept { return g_sink.load(std::memory_order_acquire); }

void set_max_level(Level level) noexcept { g_max_level.store(level, std::memory_order_relaxed); }

Level max_level() noexcept { return g_max_level.load(std::memory_order_relaxed); }

bool enabled(Level level) noexcept {
    return level != Level::Off && level <= max_level() && sink() != nullptr;
}

void record(Level level, std::string_view target, std::string_view message) noexcept {
    if (!enabled(level)) return;
    // Loaded again: another thread may have removed the sink since enabled() saw it.
    if (Sink* s = sink()) s->log(level, target, message);
}

}  // namespace glyphmill::log
