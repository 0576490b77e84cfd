// Transpose: the method checks and the Transpose record.

#include "ops/transpose.hpp"

#include <algorithm>

#include "pending_op.hpp"

namespace zarvel::ops::transpose {

namespace {

// Turns a transpose request, given as a number or a name, into a Transpose record whose code is
// the method's position in METHOD_NAMES. Numbers are checked against the size of that array and
// pushed directly, while names go through an exact search.
error::VekError no_such_method() { return error::value_error("No such transpose operation"); }

}  // namespace

Result<image::Image> transpose(const image::Image& image, std::string_view method) {
    // The comparison is exact, including case. The position found is the record code, so
    // "ROTATE_90" gives 2 and reordering the array would change the records.
    const auto it = std::find(METHOD_NAMES.begin(), METHOD_NAMES.end(), method);
    if (it == METHOD_NAMES.end()) {
        return std::unexpected(error::value_error(
            "Unknown transpose method: " + std::string(method) +
            ". Use FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, ROTATE_90, ROTATE_180, ROTATE_270, TRANSPOSE, or TRANSVERSE."));
    }
    const auto code = static_cast<std::uint8_t>(it - METHOD_NAMES.begin());
    return image.push_op(pipeline::PipelineOp::Transpose{code});
}

// A name is passed through unchecked; transpose rejects it later if it is unknown. A number is
// checked here because it indexes the array.
Result<std::string> normalize_transpose_input(const TransposeInput& input) {
    if (const auto* n = std::get_if<std::int64_t>(&input)) {
        if (*n < 0 || *n >= static_cast<std::int64_t>(METHOD_NAMES.size())) return std::unexpected(no_such_method());
        return std::string(METHOD_NAMES[static_cast<std::size_t>(*n)]);
    }
    if (const auto* name = std::get_if<TransposeName>(&input)) return name->name;
    return std::unexpected(error::type_error("'" + std::get<TransposeForeignType>(input).type_name +
                                             "' object cannot be interpreted as an integer"));
}

// A number skips the name search. A foreign type fails inside normalize_transpose_input, before
// any record is pushed.
Result<image::Image> transpose_with_input(const image::Image& image, const TransposeInput& input) {
    if (const auto* n = std::get_if<std::int64_t>(&input)) {
        if (*n < 0 || *n >= static_cast<std::int64_t>(METHOD_NAMES.size())) return std::unexpected(no_such_method());
        return image.push_op(pipeline::PipelineOp::Transpose{static_cast<std::uint8_t>(*n)});
    }
    const std::string name = ZV_TRY(normalize_transpose_input(input));
    return transpose(image, name);
}

std::string_view transpose_name_from_int(std::int64_t value) noexcept {
    // The bounds keep the index inside the array without an error path, unlike
    // normalize_transpose_input, which refuses numbers out of range.
    if (value >= 1 && value <= 6) return METHOD_NAMES[static_cast<std::size_t>(value)];
    return METHOD_NAMES[0];
}

}  // namespace zarvel::ops::transpose
