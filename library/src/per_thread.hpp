#pragma once
// The image library's objects per thread are the font engine's `PerThread` (the library below
// it, which cannot reach this one): see glyphmill_per_thread.hpp.

#include "glyphmill_per_thread.hpp"

namespace zarvel::per_thread {

using glyphmill::per_thread::PerThread;

}  // namespace zarvel::per_thread
