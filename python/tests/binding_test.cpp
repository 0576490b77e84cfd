// The binding layer's borrow flags and log bridge, inside an embedded interpreter.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "binding/binding.hpp"
#include "binding/log_bridge.hpp"
#include "log.hpp"
#include "py_test_util.hpp"

using zarvel::binding::Borrow;
using zarvel::binding::BorrowFlag;
using zarvel::binding::PyRef;

TEST(Borrow, SharedBorrowsCoexistAndExcludeTheExclusiveOne) {
    BorrowFlag flag;
    {
        Borrow a = Borrow::try_shared(flag);
        Borrow b = Borrow::try_shared(flag);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(flag.value.load(), 2);
        EXPECT_FALSE(Borrow::try_exclusive(flag));
    }
    EXPECT_EQ(flag.value.load(), 0);
    {
        Borrow x = Borrow::try_exclusive(flag);
        ASSERT_TRUE(x);
        EXPECT_FALSE(Borrow::try_shared(flag));
        EXPECT_FALSE(Borrow::try_exclusive(flag));
    }
    EXPECT_EQ(flag.value.load(), 0);
}

TEST(Borrow, RefusalRaisesTheSpecifiedRuntimeError) {
    BorrowFlag flag;
    Borrow x = Borrow::exclusive(flag);
    ASSERT_TRUE(x);
    for (const char* text : {"Already mutably borrowed", "Already borrowed"}) {
        const bool shared = std::string_view(text) == "Already mutably borrowed";
        EXPECT_FALSE(shared ? Borrow::shared(flag) : Borrow::exclusive(flag));
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        PyRef t(type), v(value), b(tb);
        EXPECT_EQ(type, PyExc_RuntimeError);
        PyRef s(PyObject_Str(v.get()));
        EXPECT_STREQ(PyUnicode_AsUTF8AndSize(s.get(), nullptr), text);
    }
}

namespace {

// Runs `code` in `globals` (a new namespace when null); returns the namespace.
PyRef exec_python(const char* code, PyObject* globals = nullptr) {
    PyRef own;
    if (!globals) {
        own = PyRef(PyDict_New());
        PyDict_SetItemString(own.get(), "__builtins__", PyEval_GetBuiltins());
        globals = own.get();
    }
    PyRef builtins(PyImport_ImportModule("builtins"));
    PyRef done(PyObject_CallMethod(builtins.get(), "exec", "sO", code, globals));
    EXPECT_TRUE(done) << zarvel::test::raised();
    return PyRef::borrow(globals);
}

// Records reaching Python's logging under the "zarvel" logger, as "LEVEL:name:message".
PyRef capture_zarvel_logging() {
    PyRef globals = exec_python(
        "import logging\n"
        "seen = []\n"
        "class H(logging.Handler):\n"
        "    def emit(self, r): seen.append(f'{r.levelname}:{r.name}:{r.getMessage()}')\n"
        "log = logging.getLogger('zarvel')\n"
        "log.setLevel(logging.DEBUG)\n"
        "log.addHandler(H())\n");
    return PyRef::borrow(PyDict_GetItemString(globals.get(), "seen"));
}

std::string repr(PyObject* o) {
    PyRef r(PyObject_Repr(o));
    return PyUnicode_AsUTF8AndSize(r.get(), nullptr);
}

}  // namespace

TEST(LogBridge, DebugRecordsReachLoggingAndTraceRecordsDoNot) {
    ASSERT_TRUE(zarvel::binding::install_log_bridge());
    ASSERT_TRUE(zarvel::binding::install_log_bridge());  // a second import reuses it
    PyRef seen = capture_zarvel_logging();
    // Every record waits for the flush at the end of the call, the interpreter lock's holder's too:
    // it may be made under a lock of the library's, which a logging handler must not run under.
    zarvel::log::record(zarvel::log::Level::Debug, "zarvel::compute::pool_gpu", "routed to CPU");
    zarvel::log::record(zarvel::log::Level::Trace, "zarvel::compute", "never seen");
    std::thread worker([] { zarvel::log::record(zarvel::log::Level::Warn, "zarvel::pool", "from a worker"); });
    {
        zarvel::binding::GilRelease release;
        worker.join();
    }
    EXPECT_EQ(repr(seen.get()), "[]");
    EXPECT_TRUE(zarvel::binding::flush_log_records());
    EXPECT_EQ(repr(seen.get()),
              "['DEBUG:zarvel.compute.pool_gpu:routed to CPU', 'WARNING:zarvel.pool:from a worker']");
}

// What a signal handler raises while a record is emitted, before `logging` runs (the signal came
// while the lock was released) or inside it, is kept for the call that logged, which then fails
// with it; a failing logging handler is the bridge's own failure and is cleared.
TEST(LogBridge, SignalHandlerExceptionsReachTheCallAndLoggingFailuresDoNot) {
    ASSERT_TRUE(zarvel::binding::install_log_bridge());
    PyRef globals = exec_python(
        "import logging, signal\n"
        "class Stop(Exception): pass\n"
        "def stop(signum, frame): raise Stop('from the handler')\n"
        "previous = signal.signal(signal.SIGUSR1, stop)\n"
        "class Raise(logging.Handler):\n"
        "    def emit(self, r):\n"
        "        if error: raise error\n"
        "raising = Raise()\n"
        "logging.getLogger('zarvel.case').addHandler(raising)\n");
    struct Case {
        const char* handler_raises;
        bool signal_pending;
        const char* call_raises;
    };
    for (const auto& [handler_raises, signal_pending, call_raises] : {
             Case{"None", true, "Stop: from the handler"},
             Case{"KeyboardInterrupt('inside logging')", false, "KeyboardInterrupt: inside logging"},
             Case{"ValueError('broken handler')", false, "<nothing raised>"},
         }) {
        SCOPED_TRACE(handler_raises);
        exec_python(("error = " + std::string(handler_raises)).c_str(), globals.get());
        if (signal_pending) std::raise(SIGUSR1);  // runs no Python code: the handler waits
        zarvel::log::record(zarvel::log::Level::Warn, "zarvel::case", "emitted at the flush");
        EXPECT_EQ(zarvel::binding::flush_log_records(), std::string_view(call_raises) == "<nothing raised>");
        EXPECT_EQ(zarvel::test::raised(), call_raises);
    }
    exec_python("logging.getLogger('zarvel.case').removeHandler(raising)\n"
                "signal.signal(signal.SIGUSR1, previous)\n",
                globals.get());
}

// A child forked while a thread of the parent held the queue's lock, with records of the parent's
// queued, starts an empty queue whose lock is free: it emits its own records, never the parent's.
TEST(LogBridge, ForkedChildStartsAnEmptyQueueWithItsLockFree) {
    ASSERT_TRUE(zarvel::binding::install_log_bridge());
    PyRef seen = capture_zarvel_logging();
    std::thread worker([] { zarvel::log::record(zarvel::log::Level::Warn, "zarvel::pool", "queued by the parent"); });
    {
        zarvel::binding::GilRelease release;
        worker.join();
    }
    std::mutex m;
    std::condition_variable changed;
    bool held = false, forked = false;
    std::thread holder([&] {
        const auto queue = zarvel::binding::lock_log_queue_for_testing();
        std::unique_lock lock(m);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return forked; });
    });
    {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return held; });
    }
    PyOS_BeforeFork();
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);  // a queue lock left held would stop the child here for ever
        PyOS_AfterFork_Child();
        bool ok = zarvel::binding::flush_log_records() && PyList_Size(seen.get()) == 0;
        zarvel::log::record(zarvel::log::Level::Warn, "zarvel::pool", "from the child");
        ok = ok && zarvel::binding::flush_log_records() && repr(seen.get()) == "['WARNING:zarvel.pool:from the child']";
        zarvel::test::exit_forked_child(ok ? 0 : 1);
    }
    PyOS_AfterFork_Parent();
    {
        const std::lock_guard lock(m);
        forked = true;
        changed.notify_all();
    }
    holder.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_TRUE(zarvel::binding::flush_log_records());
    EXPECT_EQ(repr(seen.get()), "['WARNING:zarvel.pool:queued by the parent']");
}
