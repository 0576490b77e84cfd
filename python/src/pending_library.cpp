#include "pending_library.hpp"

namespace zarvel::_core::pending_library {






}  // namespace zarvel::_core::pending_library
