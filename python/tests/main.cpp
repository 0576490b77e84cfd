// The C++ tests of the Python layer run inside one embedded interpreter.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "binding/python.hpp"
#include "py_test_util.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Py_Initialize();
    const int rc = RUN_ALL_TESTS();
    Py_FinalizeEx();
    return rc;
}

// Read by the sanitized twin's runtime: the interpreter does not free every object at its end
// (the class types, what its modules still hold), so a leak check of this suite finds only those;
// the libraries' own suites check the libraries' leaks.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

// A sanitizer ends the process (it does not recover here) only after its report is printed and
// symbolised, on the thread that did the wrong: a forked child's own _exit in the meantime would
// pass for a clean end. The runtimes call their hooks below before they print a report, so the
// report and the child's exit are ordered: whichever comes first holds the other back for good.
namespace {

enum ExitGate : int { OPEN, REPORTING, EXITING };
std::atomic<int> g_exit_gate{OPEN};

void note_report() noexcept {
    if (g_exit_gate.exchange(REPORTING) == EXITING)
        for (;;) pause();
}

}  // namespace

extern "C" void __ubsan_on_report() { note_report(); }
extern "C" void __asan_on_error() { note_report(); }

namespace zarvel::test {

void exit_forked_child(int status) noexcept {
    if (g_exit_gate.exchange(EXITING) == REPORTING)
        for (;;) pause();
    _exit(status);
}

}  // namespace zarvel::test
