#pragma once
// `_core::PyImage`: the Python object of class `Image`.

#include <optional>

#include "binding/binding.hpp"
#include "image/image.hpp"

namespace zarvel::_core {

using PyImage = binding::NativeObject<image::Image>;

// The process-wide `Image` type, made on first use; null with the error set on failure.
[[nodiscard]] PyObject* image_type() noexcept;

[[nodiscard]] inline PyImage* as_image(PyObject* o) noexcept { return binding::native<image::Image>(o); }

// A new object of class `Image` (never a subclass) holding `image`.
[[nodiscard]] PyObject* wrap_image(image::Image image);

// Extraction of an image argument: a clone of the image held by an `Image` (or
// subclass) object, or nullopt for any other object (no error set). When `obj`
// is the receiver of the running method, whose borrow the caller already holds,
// the receiver's image is cloned directly. A real borrow conflict sets
// RuntimeError "Already mutably borrowed" and sets `*failed`.
[[nodiscard]] std::optional<image::Image> image_from_python(PyObject* obj, PyObject* receiver, bool* failed);

}  // namespace zarvel::_core
