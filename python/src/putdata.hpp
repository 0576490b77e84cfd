#pragma once
// The item walk of Image.putdata: each item is converted and written at once,
// under its own exclusive borrow of the image object.

#include <cstdint>
#include <optional>

#include "binding/python.hpp"

namespace zarvel::_core::putdata {

// How the image's mode takes bulk-write items (image::Image::putdata_value_kind).
struct ItemKind {
    bool tuple_capable = false;
    unsigned bands = 1;
};

// Converts `item` and writes it at pixel `index` of the Image object `image`.
// False with the error set on failure (conversion, borrow, library).
[[nodiscard]] bool write_item(PyObject* image, std::uint64_t index, PyObject* item, ItemKind kind, double scale,
                              double offset);

// `data` of exactly type list or tuple: writes items 0..count-1, stopping at the
// first error. nullopt on error, false (nothing touched) for any other type.
[[nodiscard]] std::optional<bool> putdata_exact_sequence(PyObject* image, PyObject* data, std::uint64_t count,
                                                         ItemKind kind, double scale, double offset);

// Any other iterable: every item is collected first, then the first
// min(count, items) are written. False with the error set on failure.
[[nodiscard]] bool putdata_generic_sequence(PyObject* image, PyObject* data, std::uint64_t count, ItemKind kind,
                                            double scale, double offset);

}  // namespace zarvel::_core::putdata
