#pragma once
// Converters of the opening and saving callables: sizes, byte sequences and
// lists of texts. Same conventions as convert.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding.hpp"

namespace zarvel::_core {

// Whether `obj` is a tuple (or subclass) of exactly `length` items; TypeError
// "'{}' object is not an instance of 'tuple'" or ValueError "expected tuple of
// length {}, but got tuple of length {}" otherwise.
[[nodiscard]] bool tuple_of_length(PyObject* obj, Py_ssize_t length);

// A tuple (or subclass) of exactly two ints in the unsigned 32-bit range.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> size_from_python(PyObject* obj);

// Bytes read in place (the object is kept alive), or copied from a bytearray or a
// sequence of ints 0..255; a str is refused.
struct ByteInput {
    binding::PyRef owner;             // the bytes object viewed, when in place
    std::vector<std::uint8_t> owned;  // the copy otherwise
    std::span<const std::uint8_t> view;
};
[[nodiscard]] std::optional<ByteInput> byte_sequence_from_python(PyObject* obj);

// A list or tuple of str.
[[nodiscard]] std::optional<std::vector<std::string>> text_list_from_python(PyObject* obj);

}  // namespace zarvel::_core
