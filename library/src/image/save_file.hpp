#pragma once
// Saving to a path: the encoded bytes written where `open(path, "wb")` would write them, replacing
// a regular file whole where it may and writing it in place where it may not.

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>

#include "result.hpp"

namespace zarvel::image {

// Asked when a signal may have come during a save (before opening the target, which may wait, and
// after a call or a write a signal cut short): true to go on, false to give up with EINTR. A
// caller with signal handlers of its own runs them here.
using SignalCheck = bool (*)();

// The one way a save makes a system call, so that none can miss the rule: a call a signal cut
// short (EINTR, which FUSE and network file systems also answer mid-call) is made again, as Python
// makes its own again, once `on_signal` (when given) has let the save go on. Where it has not (a
// handler raised), the save is stopped: that call and every later one through this wrapper answer
// -1 with errno EINTR unmade, so no answer after the stop can lead the save on, and the save fails
// with what the handler raised wherever that answer is taken. Only `close` never goes through it
// (Linux releases the descriptor even where the call is cut short, so it is never made again), and
// the ids, which cannot fail. One per save, shared by reference.
class Sys {
public:
    explicit Sys(SignalCheck on_signal = nullptr) noexcept : on_signal_(on_signal) {}
    Sys(const Sys&) = delete;
    Sys& operator=(const Sys&) = delete;

    // `call(args...)`: a system call, or a function of them, that answers -1 with errno.
    template <class F, class... A>
    [[nodiscard]] auto operator()(F call, A... args) const {
        using R = decltype(call(args...));
        for (;;) {
            if (stopped_) {
                errno = EINTR;
                return R(-1);
            }
            const R r = call(args...);
            if (r != -1 || errno != EINTR) return r;
            (void)go_on();  // made again, or refused above where a handler raised
        }
    }

    // Runs the handlers of signals that came (where `on_signal` was given): true to go on, false
    // once one raised, from then on.
    [[nodiscard]] bool go_on() const {
        if (!stopped_ && on_signal_ != nullptr && !on_signal_()) stopped_ = true;
        return !stopped_;
    }

    // Whether a signal handler raised during the save, which then fails with that.
    [[nodiscard]] bool stopped() const noexcept { return stopped_; }

private:
    SignalCheck on_signal_;
    mutable bool stopped_ = false;
};

// Writes `bytes` to `path` as `open(path, "wb")` would, the kernel following links only where it
// may. A regular file gets a new file written in its folder and given its name once whole, so a
// failed write leaves any existing file as it was and no partial file behind; one the process may
// write but not replace, a device or a pipe is written in place, and so is a file whose
// replacement lacks room, as `open` writes it. Without `on_signal` an interrupted call is always
// made again.
[[nodiscard]] Status write_file_replacing(const std::string& path, std::span<const std::uint8_t> bytes,
                                          SignalCheck on_signal = nullptr);

}  // namespace zarvel::image
