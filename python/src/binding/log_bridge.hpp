#pragma once
// Bridge from the library's log facade to Python's `logging`.

#include <mutex>

#include "binding/python.hpp"
#include "log.hpp"

namespace zarvel::binding {

// Installs the bridge once per process and caps the facade at debug. False with a
// Python error set when `logging` cannot be imported.
[[nodiscard]] bool install_log_bridge() noexcept;

// Hands the records this thread's calls made (pool workers' for them included) to `logging`, in
// the order made; records past the bound are told by one record of their count. Call with the
// interpreter lock held and no lock of the library's (at the end of a call); a pending Python
// exception is preserved. False, with its exception set in place of any other, when a signal
// handler raised while this thread emitted records (here or since the last flush); the call then
// fails with it.
[[nodiscard]] bool flush_log_records() noexcept;

// The end of a call that may have logged (a function's, a getter's, a slot's that reaches the
// library): hands the records on and returns `result`, or drops it and returns null when a signal
// handler raised meanwhile (see flush_log_records).
[[nodiscard]] PyObject* end_call(PyObject* result) noexcept;

// Test only: holds a thread's queue's lock (`log::route()` on that thread), as a thread queueing a
// record there does.
[[nodiscard]] std::unique_lock<std::mutex> lock_log_queue_for_testing(log::Route& queue);

}  // namespace zarvel::binding
