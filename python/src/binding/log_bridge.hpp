#pragma once
// Bridge from the library's log facade to Python's `logging`.

namespace zarvel::binding {

// Installs the bridge once per process and caps the facade at debug. False with a
// Python error set when `logging` cannot be imported.
[[nodiscard]] bool install_log_bridge() noexcept;

// Hands records queued by threads without the interpreter lock to `logging`.
// Call with the lock held; a pending Python exception is preserved. False, with its
// exception set in place of any other, when a signal handler raised while this
// thread emitted records (here or since the last flush); the call then fails with it.
[[nodiscard]] bool flush_log_records() noexcept;

}  // namespace zarvel::binding
