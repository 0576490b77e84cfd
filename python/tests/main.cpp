// The C++ tests of the Python layer run inside one embedded interpreter.

#include <gtest/gtest.h>

#include "binding/python.hpp"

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
