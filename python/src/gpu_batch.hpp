#pragma once
// The Python classes of the streaming GPU executor.

#include "binding/python.hpp"

namespace zarvel::_core {

[[nodiscard]] PyObject* gpu_batch_executor_class();
[[nodiscard]] PyObject* gpu_image_class();

}  // namespace zarvel::_core
