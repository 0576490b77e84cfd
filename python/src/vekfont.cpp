// `VekFont`: bitmap fonts from a "VEKfont" metrics file and a PNG, GIF or PBM glyph
// sheet beside it, with a single-entry cache of the last small font loaded.

#include "vekfont.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "binding/extract.hpp"
#include "checked_dims.hpp"
#include "convert_io.hpp"
#include "errors.hpp"
#include "image/io.hpp"
#include "internal.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::CallableKind;
using binding::FunctionTable;
using binding::PyRef;
using font::vekfont::Bytes;
using font::vekfont::VekFont;
using font::vekfont::VekFontTextInput;

namespace {

// The class name handed to the owner-thread check in `with_vek_font`.
constexpr const char* TYPE_NAME = "_core::PyVekFont";
// Loads of at most this many bytes (both files together) take part in the cache.
constexpr std::size_t CACHE_BYTES = 131'072;
// Sheets of more pixels are never cached.
constexpr std::uint64_t CACHE_PIXELS = 65'536;
// Files are read whole, so a device or pipe must not feed them without end. A plain
// PBM of the largest sheet the pixel guard admits takes two bytes a pixel.
constexpr std::uint64_t METRICS_FILE_LIMIT = std::uint64_t{64} << 20;
constexpr std::uint64_t SHEET_FILE_LIMIT = 2 * checked_dims::MAX_PIXELS + 4096;

// ---- the loader ----

struct CachedLoad {
    // The whole contents of both files are the key, not a path or a time: an edited file misses,
    // and the same bytes under another path hit.
    Bytes metrics;
    Bytes sheet;
    VekFont font;
};

std::mutex g_cache_lock;
// Guarded by g_cache_lock; never destroyed: calls may still run at exit.
std::optional<CachedLoad>& g_cache = *new std::optional<CachedLoad>;

// The font is copied while the lock is held, so a swap on another thread can't replace the entry
// halfway through.
std::optional<VekFont> cached_vekfont(std::span<const std::uint8_t> metrics, std::span<const std::uint8_t> sheet) {
    std::lock_guard lock(g_cache_lock);
    if (g_cache && std::ranges::equal(g_cache->metrics, metrics) && std::ranges::equal(g_cache->sheet, sheet)) {
        return g_cache->font;
    }
    return std::nullopt;
}

// Copies are made before the lock is taken; only the swap happens under it.
void remember_vekfont_load(std::span<const std::uint8_t> metrics, std::span<const std::uint8_t> sheet,
                           const VekFont& font) {
    // Tested here too, as the built-in font's branch of the loader calls this without looking at
    // `small`. Files of 100,000 and 31,072 bytes just fit; one byte more and nothing is stored.
    if (metrics.size() + sheet.size() > CACHE_BYTES) return;
    std::optional<CachedLoad> entry(CachedLoad{Bytes(metrics.begin(), metrics.end()), Bytes(sheet.begin(), sheet.end()), font});
    std::lock_guard lock(g_cache_lock);
    // After the swap `entry` holds the former load. Being declared before `lock`, it is destroyed
    // after it, so the old buffers are freed with the mutex already released.
    g_cache.swap(entry);
}

// The path without the extension of its last component (".hidden" and ".." have none).
std::string without_extension(const std::string& path) {
    // For "fonts.d/a.b.vek", `start` is 8 and `dot` 11, giving "fonts.d/a.b". For "fonts.d/a" the
    // last dot, at 5, belongs to the folder and the path stays whole.
    const std::size_t slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    // In ".." the last dot lies one past `start`, so the position test alone would cut the name to
    // "."; hence the comparison of the whole component.
    if (dot == std::string::npos || dot <= start || path.compare(start, std::string::npos, "..") == 0) return path;
    return path.substr(0, dot);
}

// "P1" opens the plain text form of PBM and "P4" the packed binary one.
bool starts_pbm(std::span<const std::uint8_t> b) {
    return b.size() >= 2 && b[0] == 'P' && (b[1] == '1' || b[1] == '4');
}

// A glyph sheet the image model opens, or else a PBM; none when neither reads it.
std::optional<font::vekfont::VekFontSheet> sheet_of(std::span<const std::uint8_t> bytes) {
    // The image model goes first, so a PBM is given to `read_pbm_sheet` only where the model
    // refused it.
    if (auto opened = image::Image::open_bytes_with_formats(Bytes(bytes.begin(), bytes.end()), std::nullopt)) {
        return font::vekfont::VekFontSheet{std::move(*opened)};
    }
    if (!starts_pbm(bytes)) return std::nullopt;
    auto pbm = font::vekfont::read_pbm_sheet(bytes);
    if (!pbm) return std::nullopt;
    return std::move(*pbm);
}

// Decoded size is judged apart from file size, as a small compressed file can hold a large sheet.
// 256x256 is 65,536 pixels and still cacheable, 257x256 is not. The product is taken in 64 bits,
// so it can't wrap at 32, and an image whose size can't be read counts as large.
bool is_large(const font::vekfont::VekFontSheet& sheet) {
    const auto* im = std::get_if<image::Image>(&sheet);
    if (!im) return std::get<font::vekfont::FailedPbm>(sheet).width * std::uint64_t{std::get<font::vekfont::FailedPbm>(sheet).height} > CACHE_PIXELS;
    const auto size = im->size();
    return !size || std::uint64_t{size->first} * size->second > CACHE_PIXELS;
}

// A file of a font, as read_file reads it, with the interpreter lock (which the caller holds) given
// up while it waits on the file.
Result<Bytes> read_unlocked(const std::string& path, std::uint64_t limit, const image::Sys& sys) {
    return binding::without_gil([&] { return image::read_file(path, limit, nullptr, sys); });
}

}  // namespace

// The metrics file must be readable, or the load ends there. Then the sheet is looked for beside
// it, and the first candidate that yields a font wins. The string returned with the font is the
// sheet's path, not the metrics file's.
Result<std::pair<VekFont, std::string>> load_vekfont_from_path(const std::string& path, const image::Sys& sys) {
    // A C string ends at its first null byte, so such a path would name another file than the one
    // asked for.
    if (path.find('\0') != std::string::npos) return std::unexpected(error::value_error("embedded null byte"));
    const Bytes metrics = ZV_TRY(read_unlocked(path, METRICS_FILE_LIMIT, sys));
    const std::string base = without_extension(path);
    const auto defaults = font::vekfont::default_metrics();
    // The order decides between several sheets: for "fonts/a.vek", "fonts/a.png" is tried before
    // "fonts/a.gif" and "fonts/a.pbm".
    for (const char* ext : {".png", ".gif", ".pbm"}) {
        const std::string candidate = base + ext;
        auto read = read_unlocked(candidate, SHEET_FILE_LIMIT, sys);
        // A read that was stopped must end the load; treated like a missing file, it would only
        // lead on to the next extension.
        if (!read && sys.stopped()) return std::unexpected(std::move(read).error());
        if (!read) continue;
        const Bytes& sheet = *read;
        const bool small = metrics.size() + sheet.size() <= CACHE_BYTES;
        if (small) {
            // A hit skips decoding, and reports the candidate just read rather than the path the
            // entry was first loaded from.
            if (auto hit = cached_vekfont(metrics, sheet)) return std::pair{std::move(*hit), candidate};
        }
        // Files equal to the built-in font's own data take the ready-made default. If that can't
        // be loaded, the sheet is decoded like any other.
        if (std::ranges::equal(metrics, defaults) && std::ranges::equal(sheet, font::vekfont::default_sheet_png())) {
            if (auto font = VekFont::load_default()) {
                remember_vekfont_load(metrics, sheet, *font);
                return std::pair{std::move(*font), candidate};
            }
        }
        const auto decoded = sheet_of(sheet);
        if (!decoded) continue;
        auto font = VekFont::from_vekfont_glyph_data(metrics, *decoded);
        if (!font) {
            const auto& e = font.error();
            // Only a sheet of the wrong mode lets the next extension have a try; other errors,
            // such as bad metrics, end the load. The test compares the message text, so this
            // string must stay the same as the one `from_vekfont_glyph_data` gives.
            if (e.kind() == error::VekErrorKind::TypeError && e.message() == "invalid font image mode") continue;
            return std::unexpected(std::move(font).error());
        }
        if (small && !is_large(*decoded)) remember_vekfont_load(metrics, sheet, *font);
        return std::pair{std::move(*font), candidate};
    }
    // Reached when all three candidates were passed over, whatever the reason for each; their own
    // errors are not carried along.
    return std::unexpected(
        error::VekError(error::VekErrorKind::OsError, "cannot find glyph data file " + base + ".{gif|pbm|png}"));
}

namespace {

// ---- the Python class ----

PyVekFont* as_vek_font(PyObject* o) noexcept { return binding::native<VekFontValue>(o); }

// `file` is the sheet's path for a font loaded from disk and nullopt for the built-in one. The
// `OwnerThread` made here is what `with_vek_font` checks later.
PyObject* wrap_vek_font(VekFont font, std::optional<std::string> file) {
    PyObject* type = vek_font_class();
    if (!type) return nullptr;
    return binding::new_native(reinterpret_cast<PyTypeObject*>(type),
                               VekFontValue{binding::OwnerThread(), std::move(file), std::move(font)});
}

// Runs `body(font)` on the owner thread under a shared borrow.
template <class F>
PyObject* with_vek_font(PyObject* self, F&& body) {
    // The thread is checked before the borrow, so a call refused here never touches the flag.
    if (!as_vek_font(self)->value.owner.check(TYPE_NAME)) return nullptr;
    Borrow b = Borrow::shared(as_vek_font(self)->flag);
    if (!b) return nullptr;
    return body(as_vek_font(self)->value.font);
}

// A str is encoded to Latin-1; anything else must be a byte sequence.
std::optional<Bytes> text_bytes(PyObject* text) {
    if (PyUnicode_Check(text)) {
        auto s = binding::to_str(text);
        if (!s) return std::nullopt;
        // In Latin-1 each character is one byte, "é" becoming 0xE9, so the bytes index the font's
        // glyphs directly.
        return check(VekFontTextInput(VekFontTextInput::Text{*s}).into_bytes());
    }
    auto in = binding::noted(byte_sequence_from_python(text), "text");
    if (!in) return std::nullopt;
    // Copied, because the view depends on `in`, which ends with this function.
    return Bytes(in->view.begin(), in->view.end());
}

// nullopt means a Python error is set, so callers just return null.
std::optional<std::int32_t> text_width(const VekFont& f, PyObject* text) {
    auto bytes = text_bytes(text);
    if (!bytes) return std::nullopt;
    return check(f.getlength(*bytes));
}

// The height is the font's line height whatever the text: a width of 30 at line height 11 gives
// (30, 11).
PyObject* vek_font_getsize(PyObject* self, const Args& args) {
    return with_vek_font(self, [&](const VekFont& f) -> PyObject* {
        const auto w = text_width(f, args[0]);
        return w ? Py_BuildValue("(ii)", *w, f.line_height()) : nullptr;
    });
}

// The box starts at the origin, so its last two numbers are those of `getsize`: (0, 0, 30, 11) for
// a size of (30, 11).
PyObject* vek_font_getbbox(PyObject* self, const Args& args) {
    return with_vek_font(self, [&](const VekFont& f) -> PyObject* {
        const auto w = text_width(f, args[0]);
        return w ? Py_BuildValue("(iiii)", 0, 0, *w, f.line_height()) : nullptr;
    });
}

// A str goes to `getlength_str` as it is, without the conversion in `text_bytes` that `getsize`
// uses; other arguments share `text_width`. If `to_str` fails, `w` stays empty and its error is
// the one raised.
PyObject* vek_font_getlength(PyObject* self, const Args& args) {
    return with_vek_font(self, [&](const VekFont& f) -> PyObject* {
        std::optional<std::int32_t> w;
        if (PyUnicode_Check(args[0])) {
            auto s = binding::to_str(args[0]);
            if (s) w = check(f.getlength_str(*s));
        } else {
            w = text_width(f, args[0]);
        }
        return w ? PyLong_FromLong(*w) : nullptr;
    });
}

PyObject* vek_font_getmask(PyObject* self, const Args& args) {
    return with_vek_font(self, [&](const VekFont& f) -> PyObject* {
        // `mode` is accepted for the caller's sake and changes nothing.
        if (args[1] && !binding::noted(binding::to_str(args[1]), "mode")) return nullptr;
        // Converted after the mode check, so with both arguments bad the mode is the one reported.
        auto bytes = text_bytes(args[0]);
        if (!bytes) return nullptr;
        auto mask = check(f.getmask(*bytes));
        return mask ? wrap_image(std::move(*mask)) : nullptr;
    });
}

std::optional<std::string> filename_argument(PyObject* o) { return binding::noted(binding::to_str(o), "filename"); }

PyObject* vek_font_load(PyObject*, const Args& args) {
    auto path = filename_argument(args[0]);
    if (!path) return nullptr;
    const image::Sys sys(binding::run_signal_handlers);
    auto loaded = load_vekfont_from_path(*path, sys);
    if (!loaded) {
        // Looked at before the load's own error is mapped, as raising that would replace the
        // handler's exception.
        if (PyErr_Occurred()) return nullptr;  // raised by a signal handler
        PyRef name(str_lossy(*path));
        return map_file_error(loaded.error(), name.get());  // a failed read keeps its errno
    }
    return wrap_vek_font(std::move(loaded->first), std::move(loaded->second));
}

// A failure that means "not here": the search goes on to the next folder.
bool not_found_here(const error::VekError& e) {
    using K = error::VekErrorKind;
    // Files that are present but can't be recognised as an image count as "not here" too, so a
    // broken font in one folder doesn't hide a good one further on. Any other kind ends the search
    // with its error.
    const K k = e.kind();
    return k == K::IOError || k == K::OsError || k == K::UnidentifiedImageError || k == K::ImageError || k == K::Io;
}

// Quotes and backslashes are escaped, so a"b is shown as "a\"b".
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Tries the name in each folder of `sys.path`, read afresh at every call, and returns the first
// font that loads.
PyObject* vek_font_load_path(PyObject*, const Args& args) {
    auto name = filename_argument(args[0]);
    if (!name) return nullptr;
    PyRef sys(PyImport_ImportModule("sys"));
    if (!sys) return nullptr;
    PyRef entries(PyObject_GetAttrString(sys.get(), "path"));
    if (!entries) return nullptr;
    // The folders are taken out as strings before the search, so a signal handler that changes
    // `sys.path` meanwhile doesn't disturb the loop.
    auto dirs = text_list_from_python(entries.get());
    if (!dirs) return nullptr;
    const image::Sys files(binding::run_signal_handlers);
    for (const std::string& dir : *dirs) {
        std::string path = *name;
        // "/a" and "/a/" both give "/a/f.vek" for "f.vek". An empty entry leaves the name relative
        // to the current folder, and an absolute name is used unchanged.
        if (!dir.empty() && !name->starts_with('/')) path = dir.ends_with('/') ? dir + *name : dir + "/" + *name;
        auto loaded = load_vekfont_from_path(path, files);
        if (!loaded && PyErr_Occurred()) return nullptr;  // raised by a signal handler
        if (loaded) return wrap_vek_font(std::move(loaded->first), std::move(loaded->second));
        if (!not_found_here(loaded.error())) return map_error(std::move(loaded).error());
    }
    std::string text = "cannot find font file " + quoted(*name) + " in sys.path";
    struct stat st {};
    // With an empty `sys.path` no load has looked at the name, so the null byte is tested for
    // here, before `c_str()` would cut the name short.
    const bool exists = name->find('\0') == std::string::npos &&
                        binding::without_gil([&] { return files(::stat, name->c_str(), &st); }) == 0;
    if (PyErr_Occurred()) return nullptr;  // raised by a signal handler
    // The name itself leads to something from the current folder, where `load` would have looked,
    // so the message points there.
    if (exists) {
        text += ", did you mean ImageFont.load(" + quoted(*name) + ") instead?";
    }
    binding::raise(PyExc_OSError, text);
    return nullptr;
}

PyObject* vek_font_load_default(PyObject*, const Args&) {
    auto font = check(VekFont::load_default());
    return font ? wrap_vek_font(std::move(*font), std::nullopt) : nullptr;
}

// None for the built-in font, otherwise the path of the glyph sheet.
PyObject* vek_font_file(PyObject* self) {
    return with_vek_font(self, [&](const VekFont&) -> PyObject* {
        const auto& file = as_vek_font(self)->value.file;
        if (!file) Py_RETURN_NONE;
        return str_lossy(*file);
    });
}

PyObject* vek_font_info(PyObject* self) {
    return with_vek_font(self, [&](const VekFont& f) -> PyObject* {
        return binding::sequence_to_python(*f.info(), [](const Bytes& line) {
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(line.data()),
                                             static_cast<Py_ssize_t>(line.size()));
        });
    });
}

// The three loaders are static methods, so they ignore their first parameter. They are the way to
// a font from Python, as the class itself can't be instantiated.
constexpr FunctionTable<7> VEK_FONT_METHODS{
    "VekFont",
    {
        {"load(filename)", "", vek_font_load, CallableKind::StaticMethod},
        {"load_path(filename)", "", vek_font_load_path, CallableKind::StaticMethod},
        {"load_default()", "", vek_font_load_default, CallableKind::StaticMethod},
        {"getsize($self, text)", "", vek_font_getsize, CallableKind::Method},
        {"getbbox($self, text)", "", vek_font_getbbox, CallableKind::Method},
        {"getlength($self, text)", "", vek_font_getlength, CallableKind::Method},
        {"getmask($self, text, mode=None)", "", vek_font_getmask, CallableKind::Method},
    },
};

}  // namespace

// Made on first use and kept; after a failure `type` is still null and the next call tries again.
// `native_dealloc` serves directly as the deallocator, since all the class owns lies in its
// `VekFontValue`.
PyObject* vek_font_class() noexcept {
    static PyObject* type = nullptr;
    if (type) return type;
    try {
        binding::ClassSpec spec{
            .qualified_name = "zarvel_rs._core_parallel.VekFont",
            .text_signature = "",
            .docstring = "",
            .basicsize = static_cast<int>(sizeof(PyVekFont)),
            .flags = static_cast<unsigned>(Py_TPFLAGS_DISALLOW_INSTANTIATION),
            .methods = binding::method_defs<VEK_FONT_METHODS>(),
            .getters = {{"file", vek_font_file}, {"info", vek_font_info}},
            .slots = {{Py_tp_dealloc, reinterpret_cast<void*>(binding::native_dealloc<VekFontValue>)}},
        };
        type = binding::make_class(spec);
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
    }
    return type;
}

}  // namespace zarvel::_core
