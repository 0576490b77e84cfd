#pragma once
// Rotate: the filter check of rotations, the centre and translation checks,
// and the lowering into a Rotate record.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "image/image.hpp"
#include "ops/resize.hpp"
#include "ops/transform.hpp"
#include "result.hpp"

namespace zarvel::ops::rotate {

// The centre or translation argument of a rotation: absent, a list of numbers
// of any length, or an object that is neither (its type name and truth value).
struct RotatePointOther {
    std::string type_name;
    bool truth = false;
};

struct RotatePointInput {
    std::variant<std::monostate, std::vector<double>, RotatePointOther> value;

    // Absent passes; fewer than two numbers is an IndexError, another object a TypeError.
    [[nodiscard]] Status validate() const;
    // Absent is false, a list when not empty, another object by its truth value.
    [[nodiscard]] bool truth() const noexcept;
    // The first two numbers of a list of at least two.
    [[nodiscard]] std::optional<std::pair<double, double>> pair() const;
};

// Checks the filter of a rotation by `angle` degrees (no check for multiples of
// 360) and returns the expand flag.
[[nodiscard]] Result<bool> normalize_python_rotate_at_angle(const resize::ResampleInput& resample, bool expand,
                                                            double angle);

struct RotateRequest {
    double angle = 0.0;
    resize::ResampleInput resample;
    bool expand = false;
    RotatePointInput center;
    RotatePointInput translate;
    std::optional<transform::TransformFillInput> fillcolor;  // absent: no fill colour
};

// The lowering of a rotation into a Rotate record.
[[nodiscard]] Result<image::Image> rotate_with_input(const image::Image& image, const RotateRequest& request);

}  // namespace zarvel::ops::rotate
