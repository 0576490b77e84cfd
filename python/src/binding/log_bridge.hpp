#pragma once
// Bridge from the library's log facade to Python's `logging`.

namespace zarvel::binding {

// Installs the bridge once per process and caps the facade at debug. False with a
// Python error set when `logging` cannot be imported.
[[nodiscard]] bool install_log_bridge() noexcept;

// Hands records queued by threads without the interpreter lock to `logging`.
// Call with the lock held; a pending Python exception is preserved.
void flush_log_records() noexcept;

}  // namespace zarvel::binding
