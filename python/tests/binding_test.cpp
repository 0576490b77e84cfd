// The binding layer's borrow flags, log bridge and the waits of its getters, inside an embedded
// interpreter.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "binding/binding.hpp"
#include "binding/log_bridge.hpp"
#include "compute/mod.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_gpu/device/buffers.hpp"
#include "errors.hpp"
#include "gpu_batch.hpp"
#include "log.hpp"
#include "module_chops.hpp"  // image_blend
#include "py_image.hpp"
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

// Records reaching one logger as "thread|LEVEL:name:message", for one scope.
struct ThreadCapture {
    PyRef globals;
    PyRef seen;
    explicit ThreadCapture(const char* logger) {
        globals = exec_python(
            "import logging\n"
            "seen = []\n"
            "class H(logging.Handler):\n"
            "    def emit(self, r): seen.append(f'{r.threadName}|{r.levelname}:{r.name}:{r.getMessage()}')\n"
            "handler = H()\n");
        PyDict_SetItemString(globals.get(), "name", PyRef(PyUnicode_FromString(logger)).get());
        exec_python("log = logging.getLogger(name)\nlog.setLevel(logging.DEBUG)\nlog.addHandler(handler)\n",
                    globals.get());
        seen = PyRef::borrow(PyDict_GetItemString(globals.get(), "seen"));
    }
    ~ThreadCapture() { exec_python("log.removeHandler(handler)\nlog.setLevel(logging.NOTSET)\n", globals.get()); }
    // What arrived since the last take.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        for (Py_ssize_t i = 0; i < PyList_Size(seen.get()); ++i) out.push_back(zarvel::test::utf8(PyList_GetItem(seen.get(), i)));
        PyList_SetSlice(seen.get(), 0, PyList_Size(seen.get()), nullptr);
        return out;
    }
};

// A call on the calling thread that makes `count` records "<prefix> <i>" on "zarvel::call" and ends.
PyObject* call_that_logs(PyObject*, PyObject* args) noexcept {
    const char* prefix = nullptr;
    int count = 0;
    if (!PyArg_ParseTuple(args, "si", &prefix, &count)) return nullptr;
    for (int i = 0; i < count; ++i) {
        zarvel::log::record(zarvel::log::Level::Debug, "zarvel::call", std::string(prefix) + " " + std::to_string(i));
    }
    Py_INCREF(Py_None);
    return zarvel::binding::end_call(Py_None);
}

// Runs call_that_logs(prefix, count) on a new Python thread named `thread`, and waits for it.
void call_on_thread(const char* thread, const char* prefix, int count) {
    static PyMethodDef def{"call_that_logs", call_that_logs, METH_VARARGS, nullptr};
    PyRef globals = exec_python("import threading\n");
    PyDict_SetItemString(globals.get(), "call", PyRef(PyCFunction_New(&def, nullptr)).get());
    PyDict_SetItemString(globals.get(), "thread", PyRef(PyUnicode_FromString(thread)).get());
    PyDict_SetItemString(globals.get(), "prefix", PyRef(PyUnicode_FromString(prefix)).get());
    PyDict_SetItemString(globals.get(), "count", PyRef(PyLong_FromLong(count)).get());
    exec_python("t = threading.Thread(target=call, args=(prefix, count), name=thread)\nt.start()\nt.join()\n",
                globals.get());
}

// The lines "<thread>|DEBUG:zarvel.call:<prefix> <i>" for i in [0, count).
std::vector<std::string> call_lines(const char* thread, const char* prefix, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back(std::string(thread) + "|DEBUG:zarvel.call:" + prefix + " " + std::to_string(i));
    }
    return lines;
}

// Runs `body` in a forked child, which ends with the status body returns, or fails where it has not
// ended within 10 s (a thread waiting for ever); the child's wait status.
int exit_status_of_child(const std::function<int()>& body) {
    PyOS_BeforeFork();
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        PyOS_AfterFork_Child();
        zarvel::test::exit_forked_child(body());
    }
    PyOS_AfterFork_Parent();
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return status;
}

// As exit_status_of_child, failing where body returns false.
int status_of_child(const std::function<bool()>& body) {
    return exit_status_of_child([&] { return body() ? 0 : 1; });
}

}  // namespace

TEST(LogBridge, DebugRecordsReachLoggingAndTraceRecordsDoNot) {
    ASSERT_TRUE(zarvel::binding::install_log_bridge());
    ASSERT_TRUE(zarvel::binding::install_log_bridge());  // a second import reuses it
    PyRef seen = capture_zarvel_logging();
    // Every record waits for the flush at the end of the call, the interpreter lock's holder's too:
    // it may be made under a lock of the library's, which a logging handler must not run under. A
    // worker's record joins the call it works for; a thread that works for none keeps its own.
    zarvel::log::record(zarvel::log::Level::Debug, "zarvel::compute::pool_gpu", "routed to CPU");
    zarvel::log::record(zarvel::log::Level::Trace, "zarvel::compute", "never seen");
    std::thread worker([call = zarvel::log::route()] {
        const zarvel::log::CarryRoute carry(call);
        zarvel::log::record(zarvel::log::Level::Warn, "zarvel::pool", "from a worker");
    });
    std::thread stray([] { zarvel::log::record(zarvel::log::Level::Warn, "zarvel::pool", "from no call"); });
    {
        zarvel::binding::GilRelease release;
        worker.join();
        stray.join();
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

// A child forked while a worker of the forking thread's call held that call's queue, with records
// of the parent's queued, starts an empty queue whose lock is free: it emits its own records, never
// the parent's.
TEST(LogBridge, ForkedChildStartsAnEmptyQueueWithItsLockFree) {
    ASSERT_TRUE(zarvel::binding::install_log_bridge());
    PyRef seen = capture_zarvel_logging();
    zarvel::log::Route* call = zarvel::log::route();
    ASSERT_NE(call, nullptr);
    zarvel::log::record(zarvel::log::Level::Warn, "zarvel::pool", "queued by the parent");
    std::mutex m;
    std::condition_variable changed;
    bool held = false, forked = false;
    std::thread holder([&] {
        const auto queue = zarvel::binding::lock_log_queue_for_testing(*call);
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

// Each thread hands on the records of its own calls, at their end, in the order made, under its own
// name; the bound is each thread's, so neither drops a record of the other's.
TEST(LogBridge, EachThreadHandsOnItsOwnRecords) {
    ASSERT_TRUE(zarvel::binding::install_log_bridge());
    ThreadCapture capture("zarvel.call");
    for (int i = 0; i < 3000; ++i) {
        zarvel::log::record(zarvel::log::Level::Debug, "zarvel::call", "main " + std::to_string(i));
    }
    call_on_thread("other", "other", 3000);
    EXPECT_EQ(capture.take(), call_lines("other", "other", 3000));
    EXPECT_TRUE(zarvel::binding::flush_log_records());
    EXPECT_EQ(capture.take(), call_lines("MainThread", "main", 3000));
}

// What pool workers log running a job of a call belongs to that call: its thread hands it on, and
// another thread's call does not. In a child whose pool has a worker however many CPUs there are.
TEST(LogBridge, PoolWorkersRecordsJoinTheirCallersCall) {
    ASSERT_TRUE(zarvel::binding::install_log_bridge());
    const int status = status_of_child([] {
        namespace pool = zarvel::compute::pool_cpu;
        pool::testing::set_pool_threads(std::max<std::size_t>(pool::current_num_threads(), 2));
        ThreadCapture capture("zarvel.call");
        constexpr std::size_t CHUNKS = 64;
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> on_a_worker{false};
        {
            zarvel::binding::GilRelease release;
            pool::parallel_for(CHUNKS, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) {
                    zarvel::log::record(zarvel::log::Level::Debug, "zarvel::call", "chunk " + std::to_string(k));
                }
                if (std::this_thread::get_id() != caller) {
                    on_a_worker = true;
                    on_a_worker.notify_all();
                }
                on_a_worker.wait(false);  // the caller leaves chunks to a worker
            });
        }
        call_on_thread("other", "other", 1);
        if (capture.take() != call_lines("other", "other", 1) || !zarvel::binding::flush_log_records()) return false;
        const std::vector<std::string> got = capture.take();
        const std::vector<std::string> expected = call_lines("MainThread", "chunk", CHUNKS);
        return std::multiset<std::string>(got.begin(), got.end()) ==
               std::multiset<std::string>(expected.begin(), expected.end());
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// Records past the bound are dropped and told by one record of their count, at the most severe level
// among them, under the target of the first of that level; the next call starts afresh.
TEST(LogBridge, RecordsPastTheBoundAreToldByOneRecordOfTheirCount) {
    ASSERT_TRUE(zarvel::binding::install_log_bridge());
    ThreadCapture capture("zarvel.bound");
    using zarvel::log::Level;
    for (int i = 0; i < 4096; ++i) zarvel::log::record(Level::Debug, "zarvel::bound", "kept " + std::to_string(i));
    const std::pair<Level, const char*> dropped[] = {{Level::Debug, "zarvel::bound::a"}, {Level::Warn, "zarvel::bound::b"},
                                                     {Level::Info, "zarvel::bound::c"}, {Level::Warn, "zarvel::bound::c"},
                                                     {Level::Debug, "zarvel::bound::a"}};
    for (const auto& [level, target] : dropped) zarvel::log::record(level, target, "dropped");
    EXPECT_TRUE(zarvel::binding::flush_log_records());
    std::vector<std::string> expected;
    for (int i = 0; i < 4096; ++i) expected.push_back("MainThread|DEBUG:zarvel.bound:kept " + std::to_string(i));
    expected.push_back("MainThread|WARNING:zarvel.bound.b:5 log records dropped: a call keeps at most 4096");
    EXPECT_EQ(capture.take(), expected);
    zarvel::log::record(Level::Info, "zarvel::bound", "next call");
    EXPECT_TRUE(zarvel::binding::flush_log_records());
    EXPECT_EQ(capture.take(), std::vector<std::string>{"MainThread|INFO:zarvel.bound:next call"});
}

// A record made under a lock of the library's by a call that holds the interpreter lock (here an
// evaluation, as a call that reads its operand's mode makes one) reaches logging only at the end of
// that call: a handler given it at once, reading the same list through another handle, would wait
// for ever on the cell its own thread is filling; nor does another thread's call that ends first
// hand it on (here while the call waits for that thread without the lock).
TEST(LogBridge, ARecordMadeUnderALockReachesNoHandlerBeforeTheCallEnds) {
    ASSERT_TRUE(zarvel::binding::install_log_bridge());
    const int status = status_of_child([] {
        if (!zarvel::compute::activate_backend(zarvel::compute::Backend::Simd)) return false;  // its batches log
        PyRef globals = exec_python(
            "import logging\n"
            "x = Image.new('RGB', (300, 200), (7, 8, 9)).resize((280, 190), 2).crop((-5, -6, 290, 200))\n"
            "twin, sizes = x.copy(), []\n"
            "class ReadsTheTwin(logging.Handler):\n"
            "    def emit(self, r): sizes.append(twin.size)\n"
            "logging.getLogger('zarvel_rs').setLevel(logging.DEBUG)\n"
            "logging.getLogger('zarvel_rs').addHandler(ReadsTheTwin())\n",
            [] {
                PyObject* g = PyDict_New();
                PyDict_SetItemString(g, "__builtins__", PyEval_GetBuiltins());
                PyDict_SetItemString(g, "Image", zarvel::_core::image_type());
                return g;
            }());
        // True when no handler had seen a record when the other thread's call ended.
        static const zarvel::binding::FunctionDef evaluate{
            "evaluate(image, seen)", "", [](PyObject*, const zarvel::binding::Args& args) -> PyObject* {
                if (!zarvel::_core::as_image(args[0])->value.size()) return nullptr;
                std::thread other([] {
                    const PyGILState_STATE state = PyGILState_Ensure();
                    const bool ended = zarvel::binding::flush_log_records();
                    PyGILState_Release(state);
                    if (!ended) std::abort();
                });
                {
                    zarvel::binding::GilRelease release;
                    other.join();
                }
                return PyBool_FromLong(PyList_Size(args[1]) == 0);
            }};
        PyRef args(PyTuple_Pack(2, PyDict_GetItemString(globals.get(), "x"), PyDict_GetItemString(globals.get(), "sizes")));
        PyRef done(zarvel::binding::dispatch(evaluate, zarvel::binding::signature_of(evaluate, ""), nullptr,
                                             args.get(), nullptr));
        exec_python("read = sizes and set(sizes) == {(295, 206)}\n", globals.get());
        return done.get() == Py_True && PyDict_GetItemString(globals.get(), "read") == Py_True;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// The size of a pending image as the getter reads it, or of the image `image_blend` makes of it
// (its check reads both sizes); null with the error set.
namespace {
PyObject* read_size(const std::string& how, PyObject* twin) {
    if (how == "size") return PyObject_GetAttrString(twin, "size");
    static const zarvel::binding::FunctionDef blend{"image_blend(image1, image2, alpha)", "",
                                                    zarvel::_core::module_image_blend,
                                                    zarvel::binding::CallableKind::Function};
    PyRef alpha(PyFloat_FromDouble(0.5));
    PyRef args(PyTuple_Pack(3, twin, twin, alpha.get()));
    PyRef made(zarvel::binding::dispatch(blend, zarvel::binding::signature_of(blend, ""), nullptr, args.get(), nullptr));
    return made ? PyObject_GetAttrString(made.get(), "size") : nullptr;
}
}  // namespace

class PendingImageRead : public testing::TestWithParam<std::string> {};

// A read of a pending image's size waits for the evaluation (its own, or another thread's in the cell
// they share) without the interpreter lock: here the evaluation waits, at its first record, on a lock
// whose holder takes the interpreter lock before it gives that lock up.
TEST_P(PendingImageRead, WaitsForAnEvaluationWithoutTheInterpreterLock) {
    ASSERT_TRUE(zarvel::binding::install_log_bridge());
    const int status = status_of_child([] {
        if (!zarvel::compute::activate_backend(zarvel::compute::Backend::Simd)) return false;  // its batches log
        PyObject* globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        PyDict_SetItemString(globals, "Image", zarvel::_core::image_type());
        exec_python("x = Image.new('RGB', (300, 200), (7, 8, 9)).resize((280, 190), 2).crop((-5, -6, 290, 200))\n"
                    "twin = x.copy()\n",
                    globals);
        const zarvel::image::Image x = zarvel::_core::as_image(PyDict_GetItemString(globals, "x"))->value;
        PyObject* twin = PyDict_GetItemString(globals, "twin");
        // Each thread's queue, held here before either evaluates.
        std::atomic<zarvel::log::Route*> queues[2] = {nullptr, nullptr};
        std::atomic<bool> held{false}, reading{false};
        const auto own_queue = [&](int i) {
            queues[i] = zarvel::log::route();
            queues[i].notify_all();
            held.wait(false);
        };
        std::string size;
        std::thread evaluates([&] {
            own_queue(0);
            (void)x.size();
        });
        std::thread reads([&] {
            own_queue(1);
            const PyGILState_STATE state = PyGILState_Ensure();
            reading = true;
            reading.notify_all();
            {
                PyRef got(read_size(GetParam(), twin));
                size = got ? repr(got.get()) : zarvel::test::raised();
            }
            PyGILState_Release(state);
        });
        {
            zarvel::binding::GilRelease release;
            for (auto& q : queues) q.wait(nullptr);
        }
        {
            const auto first = zarvel::binding::lock_log_queue_for_testing(*queues[0]);
            const auto second = zarvel::binding::lock_log_queue_for_testing(*queues[1]);
            held = true;
            held.notify_all();
            zarvel::binding::GilRelease release;
            reading.wait(false);
        }  // takes the interpreter lock back, then frees the queues
        {
            zarvel::binding::GilRelease release;
            evaluates.join();
            reads.join();
        }
        return size == "(295, 206)";
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

INSTANTIATE_TEST_SUITE_P(Reads, PendingImageRead, testing::Values("size", "image_blend"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// Freeing a GpuBatchExecutor with jobs it has not run, and a GpuImage, destroys their device buffers
// without the interpreter lock: the device library's lock, which other threads' submissions hold,
// is waited for there. The first buffer destroyed waits for another thread to take the interpreter
// lock (it would wait for ever holding it). In a child, so that this process starts no device; a
// machine without one skips, except in CI.
TEST(NativeDealloc, GpuObjectsDestroyTheirBuffersWithoutTheInterpreterLock) {
    static std::atomic<bool> armed{false};
    constexpr int NO_DEVICE = 2;
    const int status = exit_status_of_child([] {
        zarvel::compute::pool_gpu::testing::set_buffer_destroyed_hook([]() noexcept {
            if (!armed.exchange(false)) return;
            std::thread([] { PyGILState_Release(PyGILState_Ensure()); }).join();
        });
        PyRef globals(PyDict_New());
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        PyDict_SetItemString(globals.get(), "Image", zarvel::_core::image_type());
        PyDict_SetItemString(globals.get(), "Executor", zarvel::_core::gpu_batch_executor_class());
        PyDict_SetItemString(globals.get(), "Refused", zarvel::_core::gpu_batch_error_type());
        exec_python("try:\n"
                    "    ex, pending = Executor(), Executor()\n"
                    "except Refused:\n"
                    "    ex = None\n",
                    globals.get());
        if (PyDict_GetItemString(globals.get(), "ex") == Py_None) return NO_DEVICE;
        exec_python("ex.set_resident_output(True)\n"
                    "ex.submit(Image.new('RGB', (16, 8), (1, 2, 3)))\n"
                    "_, _, resident = ex.next_result()\n"
                    "for i in range(3):\n"
                    "    pending.submit(Image.new('L', (16, 8), i))\n"
                    "ex.close()\n"
                    "del ex\n",
                    globals.get());
        for (const char* drop : {"del pending\n", "del resident\n"}) {
            armed = true;
            exec_python(drop, globals.get());
            if (armed) return 1;  // no buffer was destroyed
        }
        return 0;
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == NO_DEVICE) {
        if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") FAIL() << "no GPU device";
        GTEST_SKIP() << "no GPU device";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}
