#pragma once
// `ImageFont` (`_core::PyFont`): outline fonts opened from a file, a file object or the
// embedded default font; their measuring, rendering, metrics, names and variations.

#include <cstdint>
#include <optional>
#include <span>

#include "binding/binding.hpp"
#include "font/mod.hpp"
#include "result.hpp"

namespace zarvel::_core {

struct FontValue {
    binding::OwnerThread owner;
    font::FreeTypeFont font;
};
using PyFont = binding::NativeObject<FontValue>;

inline constexpr const char* PY_FONT_NAME = "_core::PyFont";

// The embedded default outline font (generated from python/data/default_font.ttf).
[[nodiscard]] std::span<const std::uint8_t> default_font_bytes() noexcept;

// The embedded default font at `size`, from a fresh copy of its bytes.
[[nodiscard]] Result<font::FreeTypeFont> load_default_font(float size);

// The font object behind `o`, or null (no error set) when `o` is no ImageFont.
[[nodiscard]] PyFont* image_font_object(PyObject* o) noexcept;

// A text argument: bytes as they are, anything else through str() as UTF-8 (an
// unpaired surrogate becomes U+FFFD); null with the error of str() set.
[[nodiscard]] std::optional<font::ImageFontTextInput> imagefont_text_input_from_python(PyObject* o);

// The process-wide class, made on first use; null with the error set on failure.
[[nodiscard]] PyObject* image_font_class() noexcept;

}  // namespace zarvel::_core
