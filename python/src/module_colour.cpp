// Colour and palette functions of the module: getrgb, getcolor, palette_to_text,
// palette_save_to_file, palette_getcolor_validate.

#include "module_colour.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "binding/extract.hpp"
#include "color.hpp"
#include "convert_io.hpp"
#include "errors.hpp"
#include "image/fd.hpp"
#include "internal.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::PyRef;
using binding::noted;

namespace {

// Plain range tests, so a byte of 0x80 or above, negative where char is signed, simply counts as
// no digit; `std::isxdigit` is undefined for such values.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether getrgb answers with alpha: an "rgba(" text, or "#" with 4 or 8 hex digits.
bool reports_alpha(std::string_view text) {
    // Stripping goes through Python's own `str.strip`, which removes Unicode whitespace as well as
    // ASCII. If any step fails, the text is judged untrimmed.
    PyRef obj(str_exact(text));
    PyRef stripped(obj ? PyObject_CallMethod(obj.get(), "strip", nullptr) : nullptr);
    // The answer is a plain bool, so a failure here has no way out; an exception left pending
    // would clash with the tuple the caller goes on to return.
    PyErr_Clear();
    auto trimmed = stripped ? binding::to_str(stripped.get()) : std::nullopt;
    PyErr_Clear();
    std::string t = trimmed.value_or(std::string(text));
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (t.starts_with("rgba(")) return true;
    if (t.size() > 1 && t[0] == '#') {
        // Counts hex digits rather than taking the length: "#fff" has 3 and reports no alpha,
        // "#11223344" has 8 and does.
        const auto digits = std::count_if(t.begin() + 1, t.end(), is_hex_digit);
        return digits == 4 || digits == 8;
    }
    return false;
}

}  // namespace

// The parser yields four channels whatever the notation, so the text itself is looked at again to
// choose the tuple length: "#ff0000" gives three items, "#ff000080" four. Text that does not parse
// has already returned its error by then.
PyObject* module_getrgb(PyObject*, const Args& args) {
    auto text = noted(binding::to_str(args[0]), "color");
    if (!text) return nullptr;
    auto c = color::parse_color_str_unclamped(*text);
    if (!c) return map_error(std::move(c).error());
    const auto& v = *c;
    if (reports_alpha(*text)) return Py_BuildValue("(iiii)", v[0], v[1], v[2], v[3]);
    return Py_BuildValue("(iii)", v[0], v[1], v[2]);
}

PyObject* module_getcolor(PyObject*, const Args& args) {
    auto text = noted(binding::to_str(args[0]), "color");
    if (!text) return nullptr;
    auto mode = noted(binding::to_str(args[1]), "mode");
    if (!mode) return nullptr;
    auto c = color::parse_color_str_unclamped(*text);
    if (!c) return map_error(std::move(c).error());
    auto mc = color::getcolor((*c)[0], (*c)[1], (*c)[2], (*c)[3], *mode);
    if (!mc) return map_error(std::move(mc).error());
    // The alternative the library chose decides the Python shape: a bare int for grey, a pair for
    // grey with alpha, otherwise a tuple of three or four. The last branch takes what remains and
    // reads hue, saturation and value, so a new alternative without those fields fails to compile
    // here.
    return std::visit(
        [](const auto& m) -> PyObject* {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, color::Grey>) return PyLong_FromLong(m.value);
            else if constexpr (std::is_same_v<T, color::GreyAlpha>) return Py_BuildValue("(ii)", m.grey, m.alpha);
            else if constexpr (std::is_same_v<T, color::Rgb>) return Py_BuildValue("(iii)", m.red, m.green, m.blue);
            else if constexpr (std::is_same_v<T, color::Rgba>)
                return Py_BuildValue("(iiii)", m.red, m.green, m.blue, m.alpha);
            else return Py_BuildValue("(iii)", m.hue, m.saturation, m.value);
        },
        *mc);
}

PyObject* module_palette_to_text(PyObject*, const Args& args) {
    auto palette = noted(byte_sequence_from_python(args[0]), "palette");
    if (!palette) return nullptr;
    auto mode = noted(binding::to_str(args[1]), "mode");
    if (!mode) return nullptr;
    return str_exact(color::palette_to_text(palette->view, *mode));
}

// All arguments are converted and the text is built before the file is opened, because `O_TRUNC`
// empties an existing file at once; a bad argument thus leaves it untouched.
PyObject* module_palette_save_to_file(PyObject*, const Args& args) {
    auto palette = noted(byte_sequence_from_python(args[0]), "palette");
    if (!palette) return nullptr;
    auto mode = noted(binding::to_str(args[1]), "mode");
    if (!mode) return nullptr;
    auto path = noted(binding::to_str(args[2]), "fp");
    if (!path) return nullptr;
    const std::string text = color::palette_to_text(palette->view, *mode);
    // As `open(fp, "w")` and its write and close: a call a signal cut short is made again once the
    // handlers ran, and a handler that raised ends the save with its exception.
    const image::Sys sys(binding::run_signal_handlers);
    // The lambda works on C++ data without the interpreter lock and hands back 0 or an errno
    // value. The code is returned from inside because taking the lock again may overwrite errno.
    const int code = binding::without_gil([&] {
        if (!sys.go_on()) return EINTR;  // opening a pipe waits for its reader
        image::Fd fd(sys(::open, path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (fd.get() < 0) return errno;
        const int written = image::write_all(
            sys, fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (written != 0) return written;
        // `release` gives up ownership before the close, so the descriptor is not closed a second
        // time. The result of close counts too, since some file systems report a failed write only
        // there.
        return ::close(fd.release()) == 0 ? 0 : errno;
    });
    // Has to come before the test of `code`: an interrupted save also yields a nonzero code, and
    // raising OSError for it would replace the handler's exception.
    if (PyErr_Occurred()) return nullptr;  // raised by a signal handler
    if (code != 0)
        return raise_os_error_text(code, "Cannot write palette file: " + error::IoError::from_errno(code).display());
    Py_RETURN_NONE;
}

PyObject* module_palette_getcolor_validate(PyObject*, const Args& args) {
    auto palette = noted(byte_sequence_from_python(args[0]), "palette");
    if (!palette) return nullptr;
    auto mode = noted(binding::to_str(args[2]), "mode");
    if (!mode) return nullptr;
    // An omitted colour is treated as None, which is neither tuple nor list and so ends in the
    // "unknown color specifier" error.
    PyObject* colour = args[1] ? args[1] : Py_None;
    // Taken before the items are read, so a colour whose `__repr__` raises fails here even if its
    // items are valid.
    PyRef repr(PyObject_Repr(colour));
    if (!repr) return nullptr;
    std::vector<std::uint8_t> items;
    bool valid = PyTuple_Check(colour) || PyList_Check(colour);
    if (valid) {
        const Py_ssize_t n = PySequence_Size(colour);
        if (n < 0) return nullptr;
        for (Py_ssize_t i = 0; valid && i < n; ++i) {
            PyRef item(PySequence_GetItem(colour, i));
            if (!item) return nullptr;
            // Non-integers become -1, and an integer too large for long long also comes back as -1
            // with OverflowError set. Clearing that error lets both end in the same ValueError as
            // 256 or -5.
            const long long v = PyLong_Check(item.get()) ? PyLong_AsLongLong(item.get()) : -1;
            if (v == -1) PyErr_Clear();
            valid = v >= 0 && v <= 255;
            items.push_back(static_cast<std::uint8_t>(v));
        }
    }
    if (!valid) {
        auto shown = binding::to_str(repr.get());
        if (!shown) return nullptr;
        binding::raise(PyExc_ValueError, "unknown color specifier: " + *shown);
        return nullptr;
    }
    // The library gets a mutable copy, so the caller's palette stays as it was and the updated
    // bytes travel back in the result.
    std::vector<std::uint8_t> out(palette->view.begin(), palette->view.end());
    std::expected<std::size_t, std::string> index;
    // RGBA takes three or four items and RGB exactly three; other pairings, such as RGB with four
    // items, go to the validating function instead. In RGBA, (10, 20, 30) is looked up with alpha
    // 255.
    if ((*mode == "RGBA" && (items.size() == 3 || items.size() == 4)) || (*mode == "RGB" && items.size() == 3)) {
        const std::int32_t alpha = items.size() == 4 ? items[3] : 255;
        index = color::palette_getcolor_append(out, items[0], items[1], items[2], alpha, *mode);
    } else {
        index = color::palette_getcolor_validate_impl(out, items, *mode);
    }
    if (!index) {
        binding::raise(PyExc_ValueError, index.error());
        return nullptr;
    }
    // `y#` copies the bytes into a new Python object, so `out` may be destroyed on return.
    return Py_BuildValue("(y#n)", reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(out.size()),
                         static_cast<Py_ssize_t>(*index));
}

}  // namespace zarvel::_core
