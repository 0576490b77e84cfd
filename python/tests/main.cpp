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
