#pragma once
// Bridge from the library's log facade to Python's `logging`.

#include <mutex>

namespace zarvel::binding {

// Installs the bridge once per process and caps the facade at debug. False with a
// Python error set when `logging` cannot be imported.
[[nodiscard]] bool install_log_bridge() noexcept;

// Hands the queued records to `logging`. Call with the interpreter lock held and no lock of the
// library's (at the end of a call); a pending Python exception is preserved. False, with its
// exception set in place of any other, when a signal handler raised while this
// thread emitted records (here or since the last flush); the call then fails with it.
[[nodiscard]] bool flush_log_records() noexcept;

// Test only: holds the queue's lock, as a thread queueing a record does.
[[nodiscard]] std::unique_lock<std::mutex> lock_log_queue_for_testing();

}  // namespace zarvel::binding
