#pragma once
// The one include of the CPython headers: the module is built against the
// stable ABI of 3.11 (CMake defines Py_LIMITED_API for every source here).

#define PY_SSIZE_T_CLEAN
#include <Python.h>
