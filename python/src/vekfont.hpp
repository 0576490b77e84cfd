#pragma once
// `VekFont` (`_core::PyVekFont`): bitmap fonts loaded from a metrics file and its
// glyph sheet, or the built-in default font; and the bitmap-font loader.

#include <optional>
#include <string>
#include <utility>

#include "binding/binding.hpp"
#include "font/vekfont.hpp"
#include "image/fd.hpp"
#include "result.hpp"

namespace zarvel::_core {

struct VekFontValue {
    binding::OwnerThread owner;
    std::optional<std::string> file;  // the glyph sheet's path; absent for the default font
    font::vekfont::VekFont font;
};
using PyVekFont = binding::NativeObject<VekFontValue>;

// The font of the metrics file at `path` and the path of the glyph sheet found beside it, its files
// read through `sys` without the interpreter lock, which the caller holds.
[[nodiscard]] Result<std::pair<font::vekfont::VekFont, std::string>> load_vekfont_from_path(
    const std::string& path, const image::Sys& sys = image::Sys());

// The process-wide class, made on first use; null with the error set on failure.
[[nodiscard]] PyObject* vek_font_class() noexcept;

}  // namespace zarvel::_core
