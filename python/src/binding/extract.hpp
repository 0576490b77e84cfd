#pragma once
// The binding layer's plain conversions from Python objects. Each returns its
// value, or nullopt with the Python error set; the wording of these errors is
// the binding layer's (CPython's own where CPython converts).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding.hpp"

namespace zarvel::binding {

// An int or an object with __index__ (float refused), within 64 bits; overflow
// raises OverflowError "Python int too large to convert to C long".
[[nodiscard]] std::optional<std::int64_t> to_i64(PyObject* o) noexcept;
// As to_i64, but a value outside 64 bits raises `overflow_type` with `message`.
[[nodiscard]] std::optional<std::int64_t> to_i64(PyObject* o, PyObject* overflow_type, const char* message) noexcept;
// As to_i64, then OverflowError "out of range integral type conversion attempted"
// outside 0..4294967295.
[[nodiscard]] std::optional<std::uint32_t> to_u32(PyObject* o) noexcept;
// As to_u32, for 0..255.
[[nodiscard]] std::optional<std::uint8_t> to_u8(PyObject* o) noexcept;
// A bool and nothing else (no truth test): TypeError "'{type}' object cannot be
// converted to 'PyBool'" for any other object.
[[nodiscard]] std::optional<bool> to_bool_strict(PyObject* o);
// As to_i64, then OverflowError "signed integer is greater than maximum" / "signed
// integer is less than minimum" outside the signed 32-bit range.
[[nodiscard]] std::optional<std::int32_t> to_i32(PyObject* o) noexcept;
// Python's float() protocol (floats, ints, __float__, __index__).
[[nodiscard]] std::optional<double> to_f64(PyObject* o) noexcept;
// A str (or subclass) as UTF-8.
[[nodiscard]] std::optional<std::string> to_str(PyObject* o);
// Any sequence but str, item by item.
[[nodiscard]] std::optional<std::vector<double>> to_f64_list(PyObject* o);
[[nodiscard]] std::optional<std::vector<std::int64_t>> to_i64_list(PyObject* o);

// str(o), the type's __name__ and bool(o).
[[nodiscard]] std::optional<std::string> str_of(PyObject* o);
[[nodiscard]] std::optional<std::string> type_name(PyObject* o);
[[nodiscard]] std::optional<bool> truth(PyObject* o) noexcept;

// Raises `type` with the UTF-8 message.
void raise(PyObject* type, const std::string& message) noexcept;

// Passes a conversion through; a failed one gets the note "while processing
// '{param}'" that marks which argument could not be converted.
template <class T>
[[nodiscard]] std::optional<T> noted(std::optional<T> converted, std::string_view param) {
    if (!converted) note_while_processing(param);
    return converted;
}

}  // namespace zarvel::binding
