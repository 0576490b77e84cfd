#pragma once
// The process's exit and the starts of a runtime that loads drivers. A thread
// loading a library holds the C library's loader lock, which exit takes to run
// the libraries' finalisers, and the driver's initialisers would run against a
// process already running its exit handlers: an exit must never overlap such a
// start. `begin_exit` marks the exit begun and waits, bounded, for the starts in
// progress; a start (`StartHold`) begun after it is refused.

#include <chrono>
#include <cstdint>

namespace zarvel::process_exit {

// How long an exit waits for the starts in progress before it goes on regardless.
inline constexpr std::chrono::seconds START_WAIT{30};

// A start in progress for its lifetime, unless the exit had begun when it was made.
class StartHold {
public:
    StartHold() noexcept;
    ~StartHold();
    StartHold(const StartHold&) = delete;
    StartHold& operator=(const StartHold&) = delete;
    // False when the exit had begun: nothing may start then.
    [[nodiscard]] bool admitted() const noexcept { return admitted_; }

private:
    bool admitted_;
    std::uint64_t generation_;
};

// Marks the exit begun and waits for the starts in progress, at most START_WAIT.
// Called as the exit begins, before any exit handler of a library runs, without
// the interpreter lock (a start ends without it); later calls find it done.
void begin_exit() noexcept;

[[nodiscard]] bool exit_begun() noexcept;

}  // namespace zarvel::process_exit
