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
// makes its own again, once `on_signal` (when given) has let the save go on; else it returns the
// call's -1 with errno EINTR. Only `close` never goes through it (Linux releases the descriptor
// even where the call is cut short, so it is never made again), and the ids, which cannot fail.
class Sys {
public:
    explicit Sys(SignalCheck on_signal = nullptr) noexcept : on_signal_(on_signal) {}

    // `call(args...)`: a system call, or a function of them, that answers -1 with errno.
    template <class F, class... A>
    auto operator()(F call, A... args) const {
        for (;;) {
            const auto r = call(args...);
            if (r != -1 || errno != EINTR) return r;
            if (!go_on()) {
                errno = EINTR;
                return r;
            }
        }
    }

    // Runs the handlers of signals that came (where `on_signal` was given): true to go on.
    [[nodiscard]] bool go_on() const { return on_signal_ == nullptr || on_signal_(); }

private:
    SignalCheck on_signal_;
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
