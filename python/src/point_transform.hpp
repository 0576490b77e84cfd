#pragma once
// `ImagePointTransform`: the affine value x * scale + offset that scalar
// Image.point callables compute with, so simple arithmetic needs no lookup table.

#include <optional>
#include <variant>

#include "binding/binding.hpp"

namespace zarvel::_core {

struct PointTransform {
    double scale = 1.0;
    double offset = 0.0;
};

using PyPointTransform = binding::NativeObject<PointTransform>;

// The process-wide class, made on first use; null with the error set on failure.
[[nodiscard]] PyObject* point_transform_type() noexcept;

// A new object of class ImagePointTransform itself.
[[nodiscard]] PyObject* wrap_point_transform(PointTransform t) noexcept;

// The other operand of the arithmetic: a transform that is not exclusively
// borrowed gives its value, anything else must convert to a float; otherwise
// TypeError "point transform operands must be numeric".
[[nodiscard]] std::optional<std::variant<PointTransform, double>> point_transform_operand(PyObject* operand) noexcept;

}  // namespace zarvel::_core
