#pragma once
// `Iterator` (`_core::PyImageSequenceIterator`): steps an image-like object
// through its frames by calling its `seek`. Bound to the thread that made it.

#include <cstdint>

#include "binding/binding.hpp"

namespace zarvel::_core {

struct ImageSequenceIterator {
    binding::PyRef im;
    std::uint32_t next_frame = 0;
    binding::OwnerThread owner;
};

using PyImageSequenceIterator = binding::NativeObject<ImageSequenceIterator>;

// The process-wide class, made on first use; null with the error set on failure.
[[nodiscard]] PyObject* iterator_type() noexcept;

}  // namespace zarvel::_core
