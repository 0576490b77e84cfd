#pragma once
// The process's exit and the calls into a runtime that loads drivers: its start,
// and every call on a device it started. A thread loading a library holds the C
// library's loader lock, which exit takes to run the libraries' finalisers, and
// the driver's initialisers would run against a process already running its exit
// handlers; a call on a started device (a pipeline compiled, work submitted or
// polled) runs the driver's code, which its exit handlers tear down beside it.
// An exit must never overlap such a call. `begin_exit` marks the exit begun and
// waits, bounded, for the calls in progress; a call (`RuntimeCall`) begun after
// it is refused. Work a call handed to the driver's own threads (a submission)
// runs on after the call: the exit then waits, within the same bound, until every
// device of this process says it has none left (`Idler`).

#include <chrono>
#include <cstdint>

#include "forked_child.hpp"

namespace zarvel::process_exit {

// How long an exit waits for the calls in progress before it goes on regardless:
// a start takes a second or so, a first compilation of the largest pipeline some 6 s.
inline constexpr std::chrono::seconds CALL_WAIT{30};

// A call into the runtime in progress for its lifetime, unless the exit had begun
// when it was made.
class RuntimeCall {
public:
    RuntimeCall() noexcept;
    ~RuntimeCall();
    RuntimeCall(const RuntimeCall&) = delete;
    RuntimeCall& operator=(const RuntimeCall&) = delete;
    // False when the exit had begun: nothing may be called then.
    [[nodiscard]] bool admitted() const noexcept { return admitted_; }

private:
    bool admitted_;
    std::uint64_t generation_;
};

// A started device's answer to whether work handed to its driver is still under
// way. Made with the device and never freed; a child's exit asks only the idlers
// of its own generation (the driver threads of an earlier one did not come along).
struct Idler {
    // True once nothing handed over is under way. Never waits, never calls Python;
    // the exit calls it once no call is in progress, or once the wait gave up.
    bool (*idle)(const Idler&) noexcept = nullptr;
    std::uint64_t generation = forked_child::generation();
    Idler* next = nullptr;
};

// Asks `idler` at every later exit; it must outlive the process.
void add_idler(Idler& idler) noexcept;

// Marks the exit begun, waits for the calls in progress and then for every idler
// to answer idle, at most CALL_WAIT in all. Called as the exit begins, before any
// exit handler of a library runs, without the interpreter lock (a call ends
// without it); later calls find it done.
void begin_exit() noexcept;

[[nodiscard]] bool exit_begun() noexcept;

}  // namespace zarvel::process_exit
