// The binding layer's borrow flags and log bridge, inside an embedded interpreter.

#include <gtest/gtest.h>

#include <thread>

#include "binding/binding.hpp"
#include "binding/log_bridge.hpp"
#include "log.hpp"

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

// Records reaching Python's logging under the "zarvel" logger, as "LEVEL:name:message".
PyRef capture_zarvel_logging() {
    PyRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyRef builtins(PyImport_ImportModule("builtins"));
    PyRef done(PyObject_CallMethod(builtins.get(), "exec", "sO",
        "import logging\n"
        "seen = []\n"
        "class H(logging.Handler):\n"
        "    def emit(self, r): seen.append(f'{r.levelname}:{r.name}:{r.getMessage()}')\n"
        "log = logging.getLogger('zarvel')\n"
        "log.setLevel(logging.DEBUG)\n"
        "log.addHandler(H())\n",
        globals.get()));
    EXPECT_TRUE(done);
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
    {
        zarvel::binding::GilHeld held;
        zarvel::log::record(zarvel::log::Level::Debug, "zarvel::compute::pool_gpu", "routed to CPU");
        zarvel::log::record(zarvel::log::Level::Trace, "zarvel::compute", "never seen");
    }
    // A thread without the interpreter lock queues its record for the next flush.
    std::thread worker([] { zarvel::log::record(zarvel::log::Level::Warn, "zarvel::pool", "from a worker"); });
    {
        zarvel::binding::GilRelease release;
        worker.join();
    }
    EXPECT_EQ(repr(seen.get()), "['DEBUG:zarvel.compute.pool_gpu:routed to CPU']");
    zarvel::binding::flush_log_records();
    EXPECT_EQ(repr(seen.get()),
              "['DEBUG:zarvel.compute.pool_gpu:routed to CPU', 'WARNING:zarvel.pool:from a worker']");
}
