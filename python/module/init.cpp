// The module's only export.

#include "lib.hpp"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core_parallel() {
    return zarvel::_core::module_definition();
}
