#pragma once
// `ImageFont` (`_core::PyFont`): outline fonts opened from a file, a file object or the
// embedded default font; their measuring, rendering, metrics, names and variations.

#include <cstdint>
#include <optional>
#include <span>

#include "binding/binding.hpp"
#include "file_bytes.hpp"
#include "font/mod.hpp"
#include "forked_child.hpp"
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

// The font work of a call, made with the interpreter lock held: while it lives, this thread gives
// the lock up while it waits on a font file read on demand (the engine holds none of its own locks
// then, only the file's), in a section no fork splits, since the engine's process-wide locks have
// no renewal in a child and without the lock a fork may come. Interruptible, a read a signal cut
// short ends the work (glyphmill::FileWaits); else it is made again, and the handlers run as the
// call returns.
class FontFileWaits final : public glyphmill::FileWaits {
public:
    explicit FontFileWaits(bool interruptible = true) noexcept : FileWaits(interruptible) {}

private:
    void before_wait() noexcept override;
    void after_wait() noexcept override;
    std::optional<binding::GilRelease> unlocked_;
    std::optional<forked_child::HoldForks> held_;
};

// Runs `work()`, the font work of a call, which makes its Python result (null with an error set), in
// FontFileWaits. Where a signal cut a read short, its result or error goes (made from bytes not
// read), the signal handlers run here, with the lock and no lock of the engine held, and the work is
// made again; null, with the exception set, where a handler raised, as Python's read ends. Work that
// changes something outside itself after its font work asks `FileBytes::reads_interrupted()` first.
template <class F>
[[nodiscard]] PyObject* font_call(F&& work) {
    for (;;) {
        {
            FontFileWaits waits;
            binding::PyRef made(work());
            if (!waits.interrupted()) return made.release();
        }
        PyErr_Clear();
        if (PyErr_CheckSignals() != 0) return nullptr;
    }
}

}  // namespace zarvel::_core
