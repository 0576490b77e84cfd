// Bridge from the library's log facade to Python's `logging`.

#include "binding/log_bridge.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/binding.hpp"
#include "forked_child.hpp"
#include "log.hpp"
#include "per_thread.hpp"

// A thread's records until the end of its call, where that thread hands them to `logging`. A record
// is made wherever the library is, often under a lock of its own (a cell's, the GPU pipeline
// cache's) and on threads that may not take the interpreter lock (the caller may hold it while it
// waits for them): a handler given the record there could give the interpreter lock up to a thread
// that then waits for that lock while holding the interpreter's. Pool workers add what they log for
// the call while they run its jobs (the job carries this route).
struct zarvel::log::Route {
    struct Record {
        Level level;
        std::string target;
        std::string message;
    };
    static constexpr std::size_t MAX_QUEUED = 4096;

    std::mutex mutex;
    std::vector<Record> records;  // a vector, whose empty form allocates nothing
    // Records past MAX_QUEUED since the last hand-over, told by one record of the most severe
    // level among them, under the target of the first of that level.
    std::size_t dropped = 0;
    Level dropped_level = Level::Off;
    std::string dropped_target;
    // Set with the first record or drop, cleared by the hand-over: the end of a call that logged
    // nothing reads this alone. Its owner reads it after the call's jobs ended, or once it logged.
    std::atomic<bool> waiting{false};
};

namespace zarvel::binding {

namespace {

using log::Route;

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

// The thread's own queue, made at its first record or pool job. Destroyed as the thread ends, when
// none of its calls runs, so no worker holds it; what it still holds was made outside any call of a
// thread that made none since (an embedding program's thread), and is dropped unread.
thread_local Route* t_queue = nullptr;
thread_local bool t_queue_ended = false;
struct OwnQueue {
    Route queue;
    ~OwnQueue() {
        t_queue_ended = true;
        t_queue = nullptr;
    }
};
constinit per_thread::PerThread<OwnQueue> g_queues;

Route* own_queue() noexcept {
    if (t_queue || t_queue_ended) return t_queue;
    OwnQueue* own = g_queues.get_or_null();  // null: the records of this thread's calls are dropped
    if (own != nullptr) t_queue = &own->queue;
    return t_queue;
}

// The Python logger of each target, got once and kept for the process (as `logging` keeps its
// loggers): a record then costs a dictionary lookup and the logger's own cached level check where
// no logger would emit it. Read and filled under the interpreter lock; an entry is never removed, so
// a logger read from it stays valid while Python code it calls lets other threads fill it.
PyObject* logger_of(std::string_view target) noexcept {
    std::unordered_map<std::string, PyObject*>* found = nullptr;
    std::string key, name;
    try {
        static auto& made = *new std::unordered_map<std::string, PyObject*>;
        found = &made;
        key = target;
        if (const auto it = found->find(key); it != found->end()) return it->second;
        name = logger_name(target);
    } catch (...) {
        return nullptr;  // the record is dropped
    }
    PyRef logging(PyImport_ImportModule("logging"));
    if (!logging) return nullptr;
    PyRef logger(PyObject_CallMethod(logging.get(), "getLogger", "s#", name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!logger) return nullptr;
    try {
        const auto [it, made] = found->try_emplace(std::move(key), logger.get());
        if (made) (void)logger.release();
        return it->second;
    } catch (...) {
        return nullptr;
    }
}

// The bridge's own failures (no `logging`, a broken logger) are cleared; what a signal handler
// raised is kept for the call that logged. Handlers of signals that came while the lock was
// released run first, outside `logging`, so whatever they raise is theirs; inside `logging`
// only what is not an Exception (KeyboardInterrupt, SystemExit) is told apart, as logging's own
// handlers let those through. A record its logger would not emit goes no further than the check.
void emit(log::Level level, std::string_view target, std::string_view message) noexcept {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (PyErr_CheckSignals() < 0) keep_interrupt();
    // No catch-all around the Python calls: a handler may end the thread as the interpreter exits,
    // an unwind that must not be stopped.
    if (PyObject* logger = logger_of(target)) {
        PyRef wanted(PyObject_CallMethod(logger, "isEnabledFor", "i", python_level(level)));
        if (wanted && PyObject_IsTrue(wanted.get()) > 0) {
            PyRef done(PyObject_CallMethod(logger, "log", "is#", python_level(level), message.data(),
                                           static_cast<Py_ssize_t>(message.size())));
        }
    }
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) keep_interrupt();
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

// Hands this thread's queue to `logging`, in the order the records were made, then the count of
// those dropped. A handler may call the library again: that call hands on what this thread logged
// since, never another thread's records.
void hand_on(Route& queue) noexcept {
    std::vector<Route::Record> records;
    std::size_t dropped = 0;
    log::Level dropped_level = log::Level::Off;
    std::string dropped_target;
    {
        std::lock_guard lock(queue.mutex);
        records.swap(queue.records);
        dropped = std::exchange(queue.dropped, 0);
        dropped_level = queue.dropped_level;
        dropped_target.swap(queue.dropped_target);
        queue.waiting.store(false, std::memory_order_relaxed);
    }
    for (const auto& r : records) emit(r.level, r.target, r.message);
    if (dropped == 0) return;
    try {
        emit(dropped_level, dropped_target,
             std::to_string(dropped) + " log records dropped: a call keeps at most " +
                 std::to_string(Route::MAX_QUEUED));
    } catch (...) {
        // Logging must never fail the operation that logs.
    }
}

class PythonLogSink final : public log::Sink {
public:
    void log(log::Level level, std::string_view target, std::string_view message) noexcept override {
        Route* queue = log::route();
        if (!queue) return;
        try {
            std::lock_guard lock(queue->mutex);
            if (queue->records.size() < Route::MAX_QUEUED) {
                queue->records.push_back({level, std::string(target), std::string(message)});
            } else {
                if (queue->dropped == 0 || level < queue->dropped_level) {
                    queue->dropped_level = level;
                    queue->dropped_target.assign(target);
                }
                ++queue->dropped;
            }
            queue->waiting.store(true, std::memory_order_relaxed);
        } catch (...) {
            // Logging must never fail the operation that logs.
        }
    }

    Route* own_route() noexcept override { return own_queue(); }

private:
    // The records a parent's threads queued are the parent's to emit: the forking thread's queue
    // starts empty in the child, its lock free (a worker running a job of its call may have held
    // it), and the queues of the threads that did not come along are left unread.
    static void renew_forking_thread() noexcept {
        Route* queue = t_queue;
        if (!queue) return;
        forked_child::free_lock(queue->mutex);
        ::new (static_cast<void*>(&queue->records)) std::vector<Route::Record>;
        ::new (static_cast<void*>(&queue->dropped_target)) std::string;
        queue->dropped = 0;
        queue->waiting.store(false, std::memory_order_relaxed);
    }
    forked_child::Renewal renewal_{*this, [](PythonLogSink&) noexcept { renew_forking_thread(); }};
};

PythonLogSink& bridge() noexcept {
    // Never destroyed, like the facade's pointer to it: calls may still run at exit. In static
    // storage, so making it allocates nothing.
    alignas(PythonLogSink) static std::byte storage[sizeof(PythonLogSink)];
    static PythonLogSink& sink = *::new (static_cast<void*>(storage)) PythonLogSink;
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

std::unique_lock<std::mutex> lock_log_queue_for_testing(log::Route& queue) { return std::unique_lock(queue.mutex); }

bool flush_log_records() noexcept {
    if (Route* queue = t_queue; queue && queue->waiting.load(std::memory_order_relaxed)) hand_on(*queue);
    if (!t_interrupt.type) return true;
    PyErr_Restore(std::exchange(t_interrupt.type, nullptr), std::exchange(t_interrupt.value, nullptr),
                  std::exchange(t_interrupt.traceback, nullptr));
    return false;
}

PyObject* end_call(PyObject* result) noexcept {
    if (!flush_log_records()) Py_CLEAR(result);
    return result;
}

}  // namespace zarvel::binding
