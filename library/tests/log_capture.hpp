#pragma once
// One capturing log sink for the whole test binary: the facade takes a single
// sink per process, so every test that reads log records shares this one.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log.hpp"

namespace zarvel::test {

struct LogCapture final : log::Sink {
    std::mutex mutex;
    std::vector<std::string> lines;  // "<level> <target> <message>"

    void log(log::Level level, std::string_view target, std::string_view message) noexcept override {
        const std::lock_guard lock(mutex);
        lines.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(target) + " " +
                        std::string(message));
    }
    std::vector<std::string> take() {
        const std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

// The capture, installed as the process's sink on first use; null when some
// other sink was installed first.
inline LogCapture* log_capture() {
    static LogCapture capture;
    static const bool installed = log::set_sink(&capture);
    return installed ? &capture : nullptr;
}

// The maximum level for one scope; the previous level afterwards.
struct LogLevelScope {
    explicit LogLevelScope(log::Level level) : before(log::max_level()) { log::set_max_level(level); }
    ~LogLevelScope() { log::set_max_level(before); }
    LogLevelScope(const LogLevelScope&) = delete;
    LogLevelScope& operator=(const LogLevelScope&) = delete;
    log::Level before;
};

}  // namespace zarvel::test
