#pragma once
// The shared converters of Python arguments and results. Every callable
// converts through these, so one kind of argument always behaves the same.
//
// Argument converters return their value, or nullopt with the Python error set
// (the caller adds the "while processing" note where its parameter needs it; the
// `_argument` forms, which take the parameter's name, add it themselves).
// `obj` null means the argument is absent (left out, or None for a None
// default). Each converter tries its forms in order; the error of a failed
// attempt is cleared before the next one.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "binding/python.hpp"
#include "image/image.hpp"
#include "image/info.hpp"
#include "image/stats.hpp"
#include "image/inputs.hpp"
#include "ops/imageops.hpp"
#include "ops/resize.hpp"
#include "ops/rotate.hpp"
#include "ops/transpose.hpp"

namespace zarvel::_core {

// The attribute through which objects of the wrapper package carry their Image.
inline constexpr const char* WRAPPED_IMAGE_ATTRIBUTE = "_rust_image";

// ---------------------------------------------------------------------------
// Image arguments

// A typed image parameter: an Image (or subclass) only; anything else raises
// TypeError "'{}' object is not an instance of 'Image'" ("'None' is not an
// instance of 'Image'" for None). Borrow conflicts as in image_from_python.
[[nodiscard]] std::optional<image::Image> typed_image_from_python(PyObject* obj, PyObject* receiver);
// A typed image parameter of a function without receiver; a failure is noted with `param`.
[[nodiscard]] std::optional<image::Image> typed_image_argument(PyObject* obj, std::string_view param);

// A wrapped image parameter: the image held by `obj._rust_image`, or nullopt
// (no error) when the attribute is missing or holds no Image. A failed lookup
// other than AttributeError, or a borrow conflict, sets `*failed`.
[[nodiscard]] std::optional<image::Image> wrapped_image_from_python(PyObject* obj, PyObject* receiver, bool* failed);

// The type name of an object that was not accepted as an image.
struct ForeignTypeName {
    std::string name;
};

// The error of an object of type `type_name` used where an image is loaded:
// AttributeError "'{}' object has no attribute 'load'".
[[nodiscard]] error::VekError no_load_error(const std::string& type_name);

using MaskInput = std::variant<std::monostate, image::Image, ForeignTypeName>;

// Absent, the wrapped image of `mask`, or the type name of `mask`.
[[nodiscard]] std::optional<MaskInput> imageops_mask_from_python(PyObject* mask, PyObject* receiver);
// As imageops_mask_from_python, but a false mask counts as absent.
[[nodiscard]] std::optional<MaskInput> image_analysis_mask_from_python(PyObject* mask, PyObject* receiver);

// ---------------------------------------------------------------------------
// Scalar and colour arguments

// An optional str parameter: `out` holds the text, or nothing when not given. False,
// with the error set and noted with `param`, for any other object.
[[nodiscard]] bool optional_str_argument(PyObject* obj, const char* param, std::optional<std::string>& out);

// An integer in the signed 32-bit range, as a double.
[[nodiscard]] std::optional<double> chops_offset_from_python(PyObject* obj);
// (x radius, y radius); absent gives (2.0, 2.0).
[[nodiscard]] std::optional<std::pair<double, double>> blur_radius_pair_from_python(PyObject* obj);
[[nodiscard]] std::optional<ops::resize::ResampleInput> resample_input_from_python(PyObject* obj);
[[nodiscard]] std::optional<ops::transpose::TransposeInput> transpose_input_from_python(PyObject* obj);
[[nodiscard]] std::optional<image::OpenModeInput> open_mode_input_from_python(PyObject* obj);
[[nodiscard]] std::optional<image::OpenFormatsInput> open_formats_input_from_python(PyObject* obj);
[[nodiscard]] std::optional<ops::rotate::RotatePointInput> rotate_point_input_from_python(PyObject* obj);
// (r, g, b) from a colour text or a tuple of three or four bytes.
[[nodiscard]] std::optional<std::array<std::uint8_t, 3>> parse_colorize_color(PyObject* obj);
// Never fails: what it cannot read is ImageopsColorUnconvertible.
[[nodiscard]] ops::imageops::ImageopsColorInput imageops_color_from_python(PyObject* obj);

// A file-system path as bytes, or NotAPath for an object to be used as a file.
// A path that came from a str may hold a NUL byte; openers must refuse it.
struct NotAPath {};
using HostPathInput = std::variant<NotAPath, std::string>;
[[nodiscard]] std::optional<HostPathInput> host_path_from_python(PyObject* obj);

// ---------------------------------------------------------------------------
// Pixel values

// The value of one pixel write for an image of mode `mode`.
[[nodiscard]] std::optional<image::PutPixelValue> putpixel_value_from_python(PyObject* value, std::string_view mode);
// One item of a bulk write; `tuple_capable` and `bands` describe the image's mode.
[[nodiscard]] std::optional<image::PutDataValue> putdata_item_from_python(PyObject* item, bool tuple_capable,
                                                                        unsigned bands);

// ---------------------------------------------------------------------------
// Callbacks

// Calls `callback(*values)` and reads its answer as a list of doubles.
[[nodiscard]] std::optional<std::vector<double>> color3dlut_transform_callback(PyObject* callback,
                                                                             std::span<const double> values);

// ---------------------------------------------------------------------------
// Results: each returns a new reference, or null with the error set.

[[nodiscard]] PyObject* image_info_value_to_python(const image::ImageInfoValue& value);
[[nodiscard]] PyObject* image_info_to_python(const image::ImageInfoEntries& entries);
[[nodiscard]] PyObject* stat_result_to_python(const image::StatValues& record);
// The per-band record of the statistics: a dict of per-band lists.
[[nodiscard]] PyObject* stat_result_to_python(const image::StatResult& record);

}  // namespace zarvel::_core
