#pragma once

#include "binding/python.hpp"

namespace zarvel::_core {

// The module definition for multi-phase initialisation.
[[nodiscard]] PyObject* module_definition() noexcept;

}  // namespace zarvel::_core
