#pragma once
// The item walk of Image.putdata: every item is converted first, then the values are written in
// one write, under one exclusive borrow of the image object.

#include <cstdint>
#include <optional>

#include "binding/python.hpp"

namespace zarvel::_core::putdata {

// How the image's mode takes bulk-write items (image::Image::putdata_value_kind).
struct ItemKind {
    bool tuple_capable = false;
    unsigned bands = 1;
};

// `data` of exactly type list or tuple: converts items 0..count-1, stopping at the first error,
// then writes those before it in one write (image::Image::putdata_run_at, which allocates all it
// needs before its first write) and raises that error. nullopt on error, false (nothing touched)
// for any other type.
[[nodiscard]] std::optional<bool> putdata_exact_sequence(PyObject* image, PyObject* data, std::uint64_t count,
                                                         ItemKind kind, double scale, double offset);

// Any other iterable: every item is collected first, then the first min(count, items) are
// converted and written as above. False with the error set on failure.
[[nodiscard]] bool putdata_generic_sequence(PyObject* image, PyObject* data, std::uint64_t count, ItemKind kind,
                                            double scale, double offset);

}  // namespace zarvel::_core::putdata
