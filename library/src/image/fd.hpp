#pragma once
// The engine's file calls made on a caller's behalf (reading images and fonts in io.cpp, saving in
// save_file.cpp, a palette file in the binding): a descriptor that closes itself, the one road of
// their system calls, and an errno as the library's I/O error.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "error.hpp"

namespace zarvel::image {

// Closes a descriptor on every path.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

inline error::VekError io_errno(int code) { return error::VekError::io(error::IoError::from_errno(code)); }

// Asked when a signal may have come during a call (before opening a file, which waits where it is
// a pipe, and after a system call or a write a signal cut short): true to go on, false to give up
// with EINTR. A caller with signal handlers of its own runs them here, never holding a lock of ours.
using SignalCheck = bool (*)();

// The one way the engine's file code makes a system call, so that none can miss the rule: a call
// a signal cut short (EINTR, which FUSE and network file systems also answer mid-call) is made
// again, as Python makes its own again, once `on_signal` (when given) has let the caller go on.
// Where it has not (a handler raised), the caller is stopped: that call and every later one
// through this wrapper answer -1 with errno EINTR unmade, so no answer after the stop can lead it
// on, and it fails with what the handler raised wherever that answer is taken. Only `close` never
// goes through it (Linux releases the descriptor even where the call is cut short, so it is never
// made again), and the ids, which cannot fail. One per call of the engine, shared by reference.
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

    // Whether a signal handler raised during the call, which then fails with that.
    [[nodiscard]] bool stopped() const noexcept { return stopped_; }

private:
    SignalCheck on_signal_;
    mutable bool stopped_ = false;
};

// Writes all of `bytes`: 0, or the errno; `written` counts what the writes took, whatever the
// descriptor's offset says (a caller may have moved it). A signal that arrives once a write has
// taken some bytes cuts it short instead of failing it (a pipe), so a short write is asked about as
// an interrupted one is.
inline int write_all(const Sys& sys, int fd, std::span<const std::uint8_t> bytes, std::size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        const ssize_t n = sys(::write, fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) return errno;
        written += static_cast<std::size_t>(n);
        if (written < bytes.size() && !sys.go_on()) return EINTR;
    }
    return 0;
}

inline int write_all(const Sys& sys, int fd, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    return write_all(sys, fd, bytes, written);
}

}  // namespace zarvel::image
