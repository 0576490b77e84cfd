// Bridge from the library's log facade to Python's `logging`.

#include "binding/log_bridge.hpp"

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding.hpp"
#include "forked_child.hpp"
#include "log.hpp"

namespace zarvel::binding {

namespace {

struct Record {
    log::Level level;
    std::string target;
    std::string message;
};

// The first exception a signal handler raised while this thread emitted records, taken out of
// the interpreter until the call that logged ends (the call may go on using the interpreter).
struct Interrupt {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};
thread_local Interrupt t_interrupt;

// Moves the current exception into t_interrupt, or drops it behind an earlier one.
void keep_interrupt() noexcept {
    if (t_interrupt.type) {
        PyErr_Clear();
        return;
    }
    PyErr_Fetch(&t_interrupt.type, &t_interrupt.value, &t_interrupt.traceback);
}

int python_level(log::Level level) {
    switch (level) {
        case log::Level::Error: return 40;
        case log::Level::Warn: return 30;
        case log::Level::Info: return 20;
        case log::Level::Debug: return 10;
        case log::Level::Trace: return 5;
        case log::Level::Off: return 0;
    }
    return 0;
}

// "zarvel::compute::pool_gpu" -> "zarvel.compute.pool_gpu"
std::string logger_name(std::string_view target) {
    std::string name;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            name += '.';
            ++i;
        } else {
            name += target[i];
        }
    }
    return name;
}

// Every record waits here for the end of the call, where the binding flushes it. A record is
// made wherever the library is, often under a lock of its own (a cell's, the GPU pipeline cache's)
// and on threads that may not take the interpreter lock (the caller may hold it while it waits for
// them); a handler given the record there could give the interpreter lock up to a thread that then
// waits for that lock while holding the interpreter's.
class PythonLogSink final : public log::Sink {
public:
    void log(log::Level level, std::string_view target, std::string_view message) noexcept override {
        try {
            std::lock_guard lock(mutex_);
            if (queue_.size() < MAX_QUEUED) queue_.push_back({level, std::string(target), std::string(message)});
        } catch (...) {
            // Logging must never fail the operation that logs.
        }
    }

    std::unique_lock<std::mutex> lock_for_testing() { return std::unique_lock(mutex_); }

    void flush() noexcept {
        std::vector<Record> pending;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            pending.swap(queue_);
        }
        for (const auto& r : pending) emit(r.level, r.target, r.message);
    }

private:
    static constexpr std::size_t MAX_QUEUED = 4096;

    // The bridge's own failures (no `logging`, a broken logger) are cleared; what a signal handler
    // raised is kept for the call that logged. Handlers of signals that came while the lock was
    // released run first, outside `logging`, so whatever they raise is theirs; inside `logging`
    // only what is not an Exception (KeyboardInterrupt, SystemExit) is told apart, as logging's own
    // handlers let those through.
    static void emit(log::Level level, std::string_view target, std::string_view message) noexcept {
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        if (PyErr_CheckSignals() < 0) keep_interrupt();
        PyRef logging(PyImport_ImportModule("logging"));
        if (logging) {
            const std::string name = logger_name(target);
            PyRef logger(PyObject_CallMethod(logging.get(), "getLogger", "s#", name.data(),
                                             static_cast<Py_ssize_t>(name.size())));
            if (logger) {
                PyRef done(PyObject_CallMethod(logger.get(), "log", "is#", python_level(level), message.data(),
                                               static_cast<Py_ssize_t>(message.size())));
            }
        }
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) keep_interrupt();
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }

    std::mutex mutex_;
    std::vector<Record> queue_;  // a vector, whose empty form allocates nothing
    // The records a parent's threads queued are the parent's to emit: a child starts an empty
    // queue, and a lock a thread that did not come along held is freed.
    forked_child::Renewal renewal_{*this, [](PythonLogSink& s) noexcept {
        forked_child::free_lock(s.mutex_);
        ::new (static_cast<void*>(&s.queue_)) std::vector<Record>;
    }};
};

PythonLogSink& bridge() {
    // Never destroyed, like the facade's pointer to it: calls may still run at exit.
    static auto& sink = *new PythonLogSink;
    return sink;
}

}  // namespace

bool install_log_bridge() noexcept {
    PyRef logging(PyImport_ImportModule("logging"));
    if (!logging) {
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        PyRef cause_text(value ? PyObject_Str(value) : nullptr);
        PyErr_Clear();
        const char* cause = cause_text ? PyUnicode_AsUTF8AndSize(cause_text.get(), nullptr) : nullptr;
        PyErr_Format(PyExc_ImportError, "Failed to initialize python logging: %s", cause ? cause : "unknown error");
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return false;
    }
    // A second import in the same process reuses the installed bridge.
    if (log::sink() != &bridge()) log::set_sink(&bridge());
    log::set_max_level(log::Level::Debug);
    return true;
}

std::unique_lock<std::mutex> lock_log_queue_for_testing() { return bridge().lock_for_testing(); }

bool flush_log_records() noexcept {
    if (log::sink() == &bridge()) bridge().flush();
    if (!t_interrupt.type) return true;
    PyErr_Restore(std::exchange(t_interrupt.type, nullptr), std::exchange(t_interrupt.value, nullptr),
                  std::exchange(t_interrupt.traceback, nullptr));
    return false;
}

}  // namespace zarvel::binding
