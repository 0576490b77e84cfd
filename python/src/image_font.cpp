// `ImageFont`: outline fonts at one size. Loading converts the arguments and reads the
// file or file object whole; measuring and rendering fill the text options and call the
// font front end; the variation methods work from the font file's tables, the cached
// variation metadata and the engine's handle interface.

#include "image_font.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "binding/extract.hpp"
#include "convert.hpp"
#include "convert_io.hpp"
#include "errors.hpp"
#include "api/face.hpp"
#include "ffi/variations.hpp"
#include "font.hpp"
#include "image/image.hpp"
#include "image/io.hpp"
#include "internal.hpp"
#include "ops/transpose.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::CallableKind;
using binding::FunctionTable;
using binding::PyRef;
using font::FreeTypeFont;
using font::ImageFontTextInput;
using font::ImageFontTextOptions;
namespace ft = font::imagingft;

namespace {

// A font file is read whole; far beyond any real font, and a bound for a path that
// names a device.
constexpr std::uint64_t FONT_FILE_LIMIT = std::uint64_t{512} << 20;

// Shared by the index and consistency checks below, so that they all raise the same error.
error::VekError invalid_argument() { return error::VekError(error::VekErrorKind::OsError, "invalid argument"); }

// A plain view of the object with no type check: `o` must already be known to be an ImageFont.
// image_font_object makes that check for objects of unknown type.
PyFont* as_font(PyObject* o) noexcept { return binding::native<FontValue>(o); }

// Bridges a Status to the Python convention: on false the exception has been set and the caller
// has only to return nullptr.
bool ok(Status s) {
    if (s) return true;
    map_error(std::move(s).error());
    return false;
}

ft::SharedBytes shared_bytes(std::span<const std::uint8_t> b) { return glyphmill::FileBytes::copy_of(b); }

PyObject* wrap_font(FreeTypeFont font) {
    PyObject* type = image_font_class();
    if (!type) return nullptr;
    // The font is stored beside an OwnerThread made here, which with_font and font_dealloc test
    // later.
    return binding::new_native(reinterpret_cast<PyTypeObject*>(type), FontValue{binding::OwnerThread(), std::move(font)});
}

// Takes a load result whole, so callers can return it directly: a failed load becomes a Python
// exception and nullptr.
PyObject* loaded(Result<FreeTypeFont> font) {
    auto f = check(std::move(font));
    return f ? wrap_font(std::move(*f)) : nullptr;
}

// A font object is dropped only on its own thread: elsewhere its contents stay
// allocated, since the engine's per-thread registries know its face.
void font_dealloc(PyObject* o) noexcept {
    auto* n = as_font(o);
    // On the owner thread the usual path destroys the FontValue. The rest of this function is for
    // other threads and never runs that destructor.
    if (n->value.owner.here()) return binding::native_dealloc<FontValue>(o);
    // The type is read before the object is freed, since `o` cannot be used after `free_fn`. An
    // instance of a heap type holds a reference to its type, and that is dropped last.
    PyTypeObject* type = Py_TYPE(o);
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread", PY_FONT_NAME);
    // A deallocator cannot raise to a caller, so the error is reported as unraisable.
    PyErr_WriteUnraisable(nullptr);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(o);
    Py_DECREF(type);
}

// Runs `body(font)` on the owner thread under the object's shared or exclusive borrow, as the
// call's font work (font_call).
template <class F>
PyObject* with_font(PyObject* self, bool exclusive, F&& body) {
    // The owner check comes first, so a call from another thread reaches neither the borrow flag
    // nor the font.
    if (!as_font(self)->value.owner.check(PY_FONT_NAME)) return nullptr;
    // `b` holds the borrow until this function returns, which covers the whole of `body`. A borrow
    // that is refused tests false, and the call ends there.
    Borrow b = exclusive ? Borrow::exclusive(as_font(self)->flag) : Borrow::shared(as_font(self)->flag);
    if (!b) return nullptr;
    return font_call([&] { return body(as_font(self)->value.font); });
}

// For calls that leave the selected instance and its style name alone. The body still receives a
// non-const font, because helpers such as ensure_variation_metadata are handed it from here.
template <class F>
PyObject* reading(PyObject* self, F&& body) {
    return with_font(self, false, std::forward<F>(body));
}

// For the calls that select an instance or set axes. They change the face, the cached metrics and
// the style name together, so no other borrow may overlap them.
template <class F>
PyObject* writing(PyObject* self, F&& body) {
    return with_font(self, true, std::forward<F>(body));
}

// ---- argument conversion ----

std::optional<float> size_argument(PyObject* o, const char* param) {
    // An omitted argument arrives as a null pointer. It is replaced with None, so that to_f64 is
    // always given a real object to judge.
    auto v = binding::noted(binding::to_f64(o == nullptr ? Py_None : o), param);
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}

// An int from 0 to 2^64 - 1. Face indices of 2^63 or more become -1, which the loader
// refuses as an invalid argument.
std::optional<std::int64_t> face_index_argument(PyObject* o) {
    // PyLong_Check admits ints and their subclasses, bool among them, so True counts as 1. An
    // object that only offers `__index__` is refused.
    if (!PyLong_Check(o)) {
        PyErr_SetString(PyExc_TypeError, ("'" + binding::type_name(o).value_or("object") +
                                          "' object cannot be interpreted as an integer").c_str());
        return binding::noted(std::optional<std::int64_t>(), "index");
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // The value that signals an error is also a valid one, 2^64 - 1, so only PyErr_Occurred tells
    // them apart. Negative ints and ints above 2^64 - 1 take this branch.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return binding::noted(std::optional<std::int64_t>(), "index");
    }
    if (v > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) return -1;
    return static_cast<std::int64_t>(v);
}

// A str as UTF-8; an unpaired surrogate becomes U+FFFD.
std::optional<std::string> utf8_lossy(PyObject* s) {
    Py_ssize_t n = 0;
    // The fast path serves every str without surrogates. Only when strict encoding fails is the
    // slower pass below needed.
    if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) return std::string(p, static_cast<std::size_t>(n));
    // The encoding error must be dropped before the next Python call, and it is not a failure of
    // this function.
    PyErr_Clear();
    PyRef raw(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    if (!raw) return std::nullopt;
    char* data = nullptr;
    if (PyBytes_AsStringAndSize(raw.get(), &data, &n) < 0) return std::nullopt;
    std::string out;
    // A surrogate and its replacement are both three bytes long, so the output has exactly the
    // length of the input and one reservation is enough.
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        // A surrogate encodes as ED A0..BF xx.
        if (b == 0xED && i + 2 < n && (static_cast<unsigned char>(data[i + 1]) & 0xE0) == 0xA0) {
            out += "\xEF\xBF\xBD";
            i += 2;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

// str() of `o` as UTF-8.
std::optional<std::string> utf8_of(PyObject* o) {
    // Accepts any object, so 12 is measured or drawn as "12". This can run the object's own
    // `__str__`, whose exception is passed on.
    PyRef s(PyObject_Str(o));
    if (!s) return std::nullopt;
    return utf8_lossy(s.get());
}

// The text of getsize and getlength: a str only.
std::optional<std::string> str_text(PyObject* o) {
    // Stricter than utf8_of: an int is a TypeError here and is not turned into text through str().
    if (!PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError,
                        ("'" + binding::type_name(o).value_or("object") + "' object cannot be converted to 'PyString'").c_str());
        return binding::noted(std::optional<std::string>(), "text");
    }
    return utf8_lossy(o);
}

// Features never fail to convert: what is not a sequence of str is a request all the same.
void features_sequence_argument(PyObject* o, ImageFontTextOptions& options) {
    if (!given(o)) return;
    // A str is itself a sequence and has to be excluded, or "kern" would be taken as the four
    // features "k", "e", "r" and "n".
    if (!PyUnicode_Check(o) && PySequence_Check(o)) {
        if (auto list = text_list_from_python(o)) {
            options.features = std::move(*list);
            return;
        }
        // The conversion error is dropped because the call goes on. Left set, it would surface
        // with a call that otherwise succeeded.
        PyErr_Clear();
    }
    // Reached when something was given that could not be read as a list. The flag records the
    // request without its contents.
    options.complex_layout = true;
}

// A tuple of two real numbers, or else the flag that makes rendering refuse it.
void start_argument(PyObject* o, ImageFontTextOptions& options) {
    if (!given(o)) return;
    // A list of two numbers, or a tuple of another length, does not count and ends at the flag
    // below.
    if (PyTuple_Check(o) && PyTuple_Size(o) == 2) {
        auto x = binding::to_f64(PyTuple_GetItem(o, 0));
        // The second item is converted only if the first one was, so no conversion starts with an
        // exception pending. `y` is set only when both succeeded.
        auto y = x ? binding::to_f64(PyTuple_GetItem(o, 1)) : std::nullopt;
        if (y) {
            options.start = std::pair{*x, *y};
            return;
        }
        // The failure is carried by `start_type_flag` instead of a Python exception, so it must
        // not stay set.
        PyErr_Clear();
    }
    options.start_type_flag = true;
}

std::optional<bool> flag_argument(PyObject* o, const char* param) {
    // An omitted flag, or one that the method does not have, is false. An empty optional means
    // that conversion failed, so callers test the optional itself and read the value separately.
    if (o == nullptr) return false;
    return binding::noted(binding::to_bool_strict(o), param);
}

// Where each option of a method's signature sits in its arguments (-1: not a parameter).
struct OptionSlots {
    // Slots count from 0, which is the text, and must agree with the signature strings in
    // IMAGE_FONT_METHODS. The same option moves between methods: `anchor` is 6 in
    // getbbox_with_options but 7 in render_with_options, where `stroke_filled` comes before it.
    int mode = -1, direction = -1, features = -1, language = -1, stroke_width = -1, anchor = -1, ink = -1,
        start = -1, stroke_filled = -1, has_args = -1, has_kwargs = -1;
};

// A slot of -1 and an argument the caller left out look the same from here on: both give nullptr,
// which the converters take as not given.
PyObject* arg(const Args& args, int i) { return i < 0 ? nullptr : args[static_cast<std::size_t>(i)]; }

// The options in signature order, then features and start.
std::optional<ImageFontTextOptions> options_from(const Args& args, const OptionSlots& s) {
    ImageFontTextOptions o;
    if (!optional_str_argument(arg(args, s.mode), "mode", o.mode)) return std::nullopt;
    if (!optional_str_argument(arg(args, s.direction), "direction", o.direction)) return std::nullopt;
    if (!optional_str_argument(arg(args, s.language), "language", o.language)) return std::nullopt;
    // Only an omitted width keeps the default. An explicit None goes on to size_argument, unlike
    // `ink`, where None counts as absent.
    if (s.stroke_width >= 0 && arg(args, s.stroke_width) != nullptr) {
        auto w = size_argument(arg(args, s.stroke_width), "stroke_width");
        if (!w) return std::nullopt;
        o.stroke_width = *w;
    }
    if (auto f = flag_argument(arg(args, s.stroke_filled), "stroke_filled")) {
        o.stroke_filled = *f;
    } else {
        return std::nullopt;
    }
    if (!optional_str_argument(arg(args, s.anchor), "anchor", o.anchor)) return std::nullopt;
    if (given(arg(args, s.ink))) {
        auto ink = binding::noted(binding::to_i64(arg(args, s.ink)), "ink");
        if (!ink) return std::nullopt;
        o.ink = *ink;
    }
    // Carried for the caller's sake; they change nothing.
    if (!flag_argument(arg(args, s.has_args), "has_args") || !flag_argument(arg(args, s.has_kwargs), "has_kwargs")) {
        // Reached when one of the two flags is of the wrong type. A flag given as False converts
        // well and does not lead here.
        return std::nullopt;
    }
    // Neither of these two can fail, so there is nothing to test. What they cannot read is
    // recorded in the options.
    features_sequence_argument(arg(args, s.features), o);
    start_argument(arg(args, s.start), o);
    return o;
}

// ---- results ----

PyObject* text_mask_image(ft::TextMask mask, bool rgba) {
    // A negative extent is treated as 0. Without the clamp a width of -1 would become 4294967295
    // in the cast.
    const auto w = static_cast<std::uint32_t>(std::max(mask.width, 0));
    const auto h = static_cast<std::uint32_t>(std::max(mask.height, 0));
    auto im = rgba ? image::Image::frombytes_with_data("RGBA", w, h, std::move(mask.bytes))
                   : image::Image::from_luma_mask(w, h, std::move(mask.bytes));
    auto ready = check(std::move(im));
    return ready ? wrap_image(std::move(*ready)) : nullptr;
}

PyObject* mask_with_offset(ft::TextMask mask, bool rgba) {
    // The offset is copied out first, because the next line moves the mask away.
    const std::int32_t x = mask.x, y = mask.y;
    PyObject* im = text_mask_image(std::move(mask), rgba);
    if (!im) return nullptr;
    // "N" gives the tuple the reference to `im` without adding one, so `im` is not released here.
    return Py_BuildValue("(N(ii))", im, x, y);
}

// An absent mode compares unequal, so only the exact text "RGBA" asks for a colour mask.
// Everything else takes the luma path in text_mask_image.
bool wants_rgba(const ImageFontTextOptions& o) { return o.mode == "RGBA"; }

// The text of a str method as UTF-8, bytes read as Latin-1.
std::string as_text(ImageFontTextInput in) { return std::move(in).into_text(); }

// ---- loading ----

PyObject* font_truetype(PyObject*, const Args& args) {
    // Size, index, encoding and layout engine are converted before the font source is touched. A
    // bad option thus fails without opening a file or consuming data from a file object.
    auto size = size_argument(args[1], "size");
    if (!size) return nullptr;
    std::int64_t index = 0;
    if (args[2] != nullptr) {
        auto i = face_index_argument(args[2]);
        if (!i) return nullptr;
        index = *i;
    }
    std::optional<std::string> encoding;
    if (args[3] != nullptr) {
        auto e = binding::noted(binding::to_str(args[3]), "encoding");
        if (!e) return nullptr;
        // An empty encoding is the signature's default and is passed to the loader as no encoding
        // at all.
        if (!e->empty()) encoding = std::move(*e);
    }
    std::optional<std::string> layout_engine;
    if (!optional_str_argument(args[4], "layout_engine", layout_engine)) return nullptr;

    // The result holds a string when the argument is a path. Otherwise the argument is treated as
    // a file object in the other branch.
    auto path = host_path_from_python(args[0]);
    if (!path) return nullptr;
    ft::SharedBytes bytes;
    if (const auto* p = std::get_if<std::string>(&*path)) {
        // Why a file could not be read is not kept: a missing file, a folder, a name with a
        // NUL byte all read the same.
        Result<ft::SharedBytes> read = std::unexpected(invalid_argument());
        // As for images, a long file (or a device) no font reader claims is refused at its start.
        if (p->find('\0') == std::string::npos) {
            const image::Sys sys(binding::run_signal_handlers);
            // The lambda uses only native values, the path string and `sys`, as it must while
            // other Python threads may run.
            read = binding::without_gil([&] {
                return image::read_font_file(*p, FONT_FILE_LIMIT, &glyphmill::font::Font::may_open_as_face,
                                             &glyphmill::font::Font::may_read_on_demand, sys);
            });
            // The handler's own exception, such as KeyboardInterrupt, has to reach the caller and
            // is not replaced with the message below.
            if (!read && PyErr_Occurred()) return nullptr;  // raised by a signal handler
        }
        if (!read) {
            binding::raise(PyExc_OSError, "cannot open resource");
            return nullptr;
        }
        bytes = std::move(*read);
    } else {
        PyRef read(PyObject_GetAttrString(args[0], "read"));
        if (!read) {
            // Only a missing `read` means that the argument is neither a path nor a file. Other
            // errors from the lookup are passed on as they are.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            binding::raise(PyExc_TypeError, "font must be a file path or file-like object");
            return nullptr;
        }
        // `read()` is called once, without a length and without a seek, so the font is taken from
        // the object's current position onwards.
        PyRef data(PyObject_CallNoArgs(read.get()));
        if (!data) return nullptr;
        // `data` must stay alive as long as `in` is in use, since the view refers to what `read()`
        // returned. Both end with this block, while `bytes` goes on to the loader.
        auto in = byte_sequence_from_python(data.get());
        if (!in) return nullptr;
        bytes = shared_bytes(in->view);
    }
    // A file read on demand is read on as the face opens.
    return font_call(
        [&] { return loaded(ft::load_truetype_with_index(bytes, index, encoding, layout_engine, nullptr, *size)); });
}

PyObject* font_load_default(PyObject*, const Args& args) {
    // The signature shows None as the default size; the actual value, 10, is set here for an
    // omitted size and for None.
    float size = 10.0F;
    if (given(args[0])) {
        auto s = size_argument(args[0], "size");
        if (!s) return nullptr;
        size = *s;
    }
    // The built-in font takes no index, encoding or layout engine from the caller, so size is the
    // only argument that can be wrong.
    return loaded(load_default_font(size));
}

PyObject* variant(PyObject* self, ft::FontVariantOptions options) {
    // Both variant methods end here. The result is wrapped as an object of its own by `loaded`,
    // with its own borrow flag, and is not `self` handed back.
    return reading(self, [&](FreeTypeFont& f) { return loaded(ft::font_variant_with_options(f, std::move(options))); });
}

PyObject* font_variant(PyObject* self, const Args& args) {
    // Checked here as well as in with_font, because the arguments are converted before the borrow
    // is taken. A call from another thread then fails for that reason, whatever its arguments are.
    if (!as_font(self)->value.owner.check(PY_FONT_NAME)) return nullptr;
    ft::FontVariantOptions o;
    if (given(args[0])) {
        auto s = size_argument(args[0], "size");
        if (!s) return nullptr;
        o.size = *s;
    }
    return variant(self, std::move(o));
}

PyObject* font_variant_with_options(PyObject* self, const Args& args) {
    // As in font_variant, the thread is checked ahead of the arguments, which are converted
    // outside the borrow.
    if (!as_font(self)->value.owner.check(PY_FONT_NAME)) return nullptr;
    ft::FontVariantOptions o;
    // Each argument that is omitted or None leaves its field of the options unset, so the variant
    // code can tell "not given" from a value such as index 0.
    if (given(args[0])) {
        auto b = binding::noted(byte_sequence_from_python(args[0]), "font_bytes");
        if (!b) return nullptr;
        // The bytes are copied into the options, since `b` and its view end with this block while
        // the options live on.
        o.font_bytes.emplace(b->view.begin(), b->view.end());
    }
    if (given(args[1])) {
        auto s = size_argument(args[1], "size");
        if (!s) return nullptr;
        o.size = *s;
    }
    if (given(args[2])) {
        auto i = face_index_argument(args[2]);
        if (!i) return nullptr;
        o.index = *i;
    }
    if (!optional_str_argument(args[3], "encoding", o.encoding)) return nullptr;
    if (!optional_str_argument(args[4], "layout_engine", o.layout_engine)) return nullptr;
    return variant(self, std::move(o));
}

// ---- measuring and rendering ----

PyObject* font_getsize(PyObject* self, const Args& args) {
    return reading(self, [&](FreeTypeFont& f) -> PyObject* {
        auto text = str_text(args[0]);
        // The length is checked before any layout is done. `ok` has set the exception if the text
        // is refused.
        if (!text || !ok(ft::check_text_length(*text))) return nullptr;
        auto box = check(ft::bbox_from_run_with_flags(f, *text, ft::FT_LOAD_DEFAULT));
        if (!box) return nullptr;
        const auto [x0, y0, x1, y1] = *box;
        // The subtraction is done unsigned, so that extreme boxes wrap and do not overflow a
        // signed int, which would be undefined. Ordinary values are unaffected: x0 = -2 and x1 =
        // 10 give 12.
        const auto wrap = [](std::int32_t a, std::int32_t b) {
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
        };
        // The result is ((width, height), (x0, y0)): the size of the box first, then its origin.
        return Py_BuildValue("((ii)(ii))", wrap(x1, x0), wrap(y1, y0), x0, y0);
    });
}

PyObject* font_getlength(PyObject* self, const Args& args) {
    return reading(self, [&](FreeTypeFont& f) -> PyObject* {
        auto text = str_text(args[0]);
        if (!text || !ok(ft::check_text_length(*text))) return nullptr;
        // This plain form lays out with the default load flags and returns an int, whereas
        // getlength_with_options returns a float.
        auto length = check(ft::length_from_basic_layout_with_flags(f, *text, ft::FT_LOAD_DEFAULT));
        return length ? PyLong_FromLong(*length) : nullptr;
    });
}

PyObject* font_getlength_with_options(PyObject* self, const Args& args) {
    return reading(self, [&](FreeTypeFont& f) -> PyObject* {
        // The options are converted before the text. For objects that are neither str nor bytes,
        // `str()` therefore runs only once the options have been accepted.
        auto o = options_from(args, {.mode = 1, .direction = 2, .features = 3, .language = 4});
        if (!o) return nullptr;
        auto text = imagefont_text_input_from_python(args[0]);
        if (!text) return nullptr;
        // Bytes and text have separate entry points here, so a bytes argument is measured as bytes
        // and is not decoded first. The pointer is null when the input holds a string.
        const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&text->value);
        auto length = check(bytes ? f.getlength_bytes_with_options(*bytes, *o)
                                  : f.getlength_with_options(std::get<std::string>(text->value), *o));
        return length ? PyFloat_FromDouble(static_cast<double>(*length)) : nullptr;
    });
}

PyObject* font_getbbox_with_options(PyObject* self, const Args& args) {
    return reading(self, [&](FreeTypeFont& f) -> PyObject* {
        // Takes two options more than getlength_with_options, stroke width and anchor. Ink, start
        // and stroke_filled have no slot and keep their defaults.
        auto o = options_from(args,
                              {.mode = 1, .direction = 2, .features = 3, .language = 4, .stroke_width = 5, .anchor = 6});
        if (!o) return nullptr;
        auto text = imagefont_text_input_from_python(args[0]);
        if (!text) return nullptr;
        const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&text->value);
        // The same split as in getlength_with_options: bytes are not decoded on the way to the
        // font.
        auto box = check(bytes ? f.getbbox_bytes_with_options(*bytes, *o)
                               : f.getbbox_with_options(std::get<std::string>(text->value), *o));
        if (!box) return nullptr;
        return Py_BuildValue("(dddd)", static_cast<double>((*box)[0]), static_cast<double>((*box)[1]),
                             static_cast<double>((*box)[2]), static_cast<double>((*box)[3]));
    });
}

PyObject* font_getmask_alpha_with_options(PyObject* self, const Args& args) {
    return reading(self, [&](FreeTypeFont& f) -> PyObject* {
        auto o = options_from(args, {.mode = 1, .direction = 2, .features = 3, .language = 4, .stroke_width = 5,
                                     .anchor = 6, .ink = 7, .start = 8});
        if (!o) return nullptr;
        auto text = imagefont_text_input_from_python(args[0]);
        if (!text) return nullptr;
        // Rendering has a single entry for text, so as_text folds both kinds of input into one
        // string. The measuring methods above branch on the kind instead.
        auto mask = check(f.getmask_with_options(as_text(std::move(*text)), *o));
        // Only the image is returned, and the mask's offset is dropped. Callers who need the
        // offset use one of the getmask2 forms below.
        return mask ? text_mask_image(std::move(*mask), wants_rgba(*o)) : nullptr;
    });
}

PyObject* font_render_with_options(PyObject* self, const Args& args) {
    return reading(self, [&](FreeTypeFont& f) -> PyObject* {
        // `stroke_filled` sits at 6 in this signature, which moves anchor, ink and start one place
        // further than in getmask_alpha_with_options.
        auto o = options_from(args, {.mode = 1, .direction = 2, .features = 3, .language = 4, .stroke_width = 5,
                                     .anchor = 7, .ink = 8, .start = 9, .stroke_filled = 6});
        if (!o) return nullptr;
        auto text = imagefont_text_input_from_python(args[0]);
        if (!text) return nullptr;
        auto mask = check(ft::getmask2_with_options(f, as_text(std::move(*text)), *o));
        // The image comes with its offset as (image, (x, y)), the same shape that
        // getmask2_image_with_options returns.
        return mask ? mask_with_offset(std::move(*mask), wants_rgba(*o)) : nullptr;
    });
}

PyObject* font_getmask2_image_with_options(PyObject* self, const Args& args) {
    return reading(self, [&](FreeTypeFont& f) -> PyObject* {
        // In this signature `stroke_filled` follows `start`, at 9, so the slots of
        // font_render_with_options cannot be reused although the options are nearly the same.
        auto o = options_from(args, {.mode = 1, .direction = 2, .features = 3, .language = 4, .stroke_width = 5,
                                     .anchor = 6, .ink = 7, .start = 8, .stroke_filled = 9, .has_args = 10,
                                     .has_kwargs = 11});
        if (!o) return nullptr;
        auto text = imagefont_text_input_from_python(args[0]);
        if (!text) return nullptr;
        auto mask = check(f.getmask2_with_options(as_text(std::move(*text)), *o));
        return mask ? mask_with_offset(std::move(*mask), wants_rgba(*o)) : nullptr;
    });
}

PyObject* font_get_transposed_mask_image(PyObject* self, const Args& args) {
    return reading(self, [&](FreeTypeFont& f) -> PyObject* {
        std::optional<std::string> orientation;
        // The orientation is converted first but given its meaning only after rendering, by
        // `transpose`, which decides which names it knows.
        if (!optional_str_argument(args[1], "orientation", orientation)) return nullptr;
        auto text = imagefont_text_input_from_python(args[0]);
        if (!text) return nullptr;
        // Renders without text options, so the mask is handled as luma and there is no offset to
        // return.
        auto mask = check(ft::getmask(f, as_text(std::move(*text))));
        if (!mask) return nullptr;
        auto im = check(image::Image::from_luma_mask(static_cast<std::uint32_t>(std::max(mask->width, 0)),
                                                     static_cast<std::uint32_t>(std::max(mask->height, 0)),
                                                     std::move(mask->bytes)));
        if (!im) return nullptr;
        // Without an orientation the mask is returned as drawn, and the round trip through bytes
        // below is skipped.
        if (!orientation) return wrap_image(std::move(*im));
        auto turned = check(ops::transpose::transpose(*im, *orientation));
        if (!turned) return nullptr;
        // The size is read from the turned image and not from `mask`, because a quarter turn swaps
        // the sides: a 20 by 8 mask becomes 8 by 20.
        auto size = check(turned->size());
        if (!size) return nullptr;
        auto bytes = check(turned->tobytes_unpacked());
        if (!bytes) return nullptr;
        // The turned pixels go through the same constructor as the unturned mask, so both paths
        // return an image built in the same way.
        auto out = check(image::Image::from_luma_mask(size->first, size->second, std::move(*bytes)));
        return out ? wrap_image(std::move(*out)) : nullptr;
    });
}

// ---- metrics and names ----

// A 26.6 metric rounded to pixels, handed over as its low 32 bits.
PyObject* pixels_u32(std::int64_t v, bool negate) {
    // Adding 32, half a pixel, before the shift rounds to the nearest pixel, with halves going up.
    // 100 is 1.56 pixels: 132 >> 6 is 2. For -100, -68 >> 6 is -2, and for -96, exactly -1.5, the
    // result is -1.
    std::int64_t r = (v + 32) >> 6;
    // Used for the descender, which normally lies below the baseline and is negative: -200 rounds
    // to -3 and is returned as 3. A positive descender of 64 gives -1, which the cast below turns
    // into 4294967295.
    if (negate) r = -r;
    return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(static_cast<std::uint64_t>(r)));
}

PyObject* optional_str(const std::optional<std::string>& s) {
    // A font without the name gives None, which callers can tell from a name that is an empty
    // string.
    if (!s) Py_RETURN_NONE;
    return str_lossy(*s);
}

PyObject* py_bytes(std::span<const std::uint8_t> b) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

const glyphmill::ffi::handles::FT_FaceRec& face_of(const FreeTypeFont& f) { return *f.face; }

PyObject* get_font_family(PyObject* self) {
    return reading(self, [](FreeTypeFont& f) { return optional_str(f.family_name); });
}
PyObject* get_font_style(PyObject* self) {
    return reading(self, [](FreeTypeFont& f) { return optional_str(f.style_name); });
}
PyObject* get_font_ascent(PyObject* self) {
    return reading(self, [](FreeTypeFont& f) { return pixels_u32(f.size_metrics.ascender, false); });
}
PyObject* get_font_descent(PyObject* self) {
    return reading(self, [](FreeTypeFont& f) { return pixels_u32(f.size_metrics.descender, true); });
}
PyObject* get_font_height(PyObject* self) {
    return reading(self, [](FreeTypeFont& f) { return pixels_u32(f.size_metrics.height, false); });
}
PyObject* get_font_x_ppem(PyObject* self) {
    return reading(self, [](FreeTypeFont& f) { return PyLong_FromLong(f.size_metrics.x_ppem); });
}
PyObject* get_font_y_ppem(PyObject* self) {
    return reading(self, [](FreeTypeFont& f) { return PyLong_FromLong(f.size_metrics.y_ppem); });
}
PyObject* get_font_glyphs(PyObject* self) {
    return reading(self, [](FreeTypeFont& f) { return PyLong_FromLongLong(face_of(f).num_glyphs); });
}
PyObject* get_font_format(PyObject* self) {
    return reading(self, [](FreeTypeFont& f) {
        const std::string_view name = glyphmill::font::Font::font_format(face_of(f).face->font);
        // The property is always a str: a font whose format has no name reports "Unknown", not an
        // empty string.
        const std::string_view shown = name.empty() ? std::string_view("Unknown") : name;
        return PyUnicode_FromStringAndSize(shown.data(), static_cast<Py_ssize_t>(shown.size()));
    });
}
PyObject* get_font_is_scalable(PyObject* self) {
    // Bit 0 is FreeType's FT_FACE_FLAG_SCALABLE.
    return reading(self, [](FreeTypeFont& f) { return PyBool_FromLong((face_of(f).face_flags & 1) != 0); });
}

PyObject* font_getmetrics(PyObject* self, const Args&) {
    return reading(self, [](FreeTypeFont& f) {
        // The same two conversions as in the ascent and descent properties, so the pair and the
        // properties agree. "N" hands both new references to the tuple.
        return Py_BuildValue("(NN)", pixels_u32(f.size_metrics.ascender, false),
                             pixels_u32(f.size_metrics.descender, true));
    });
}

PyObject* font_get_size(PyObject* self, const Args&) {
    // The size is held as a float and widened here, so a size of 10.1 is returned as
    // 10.100000381469727.
    return reading(self, [](FreeTypeFont& f) { return PyFloat_FromDouble(static_cast<double>(f.size)); });
}

PyObject* font_get_name(PyObject* self, const Args&) {
    return reading(self, [](FreeTypeFont& f) {
        return Py_BuildValue("(NN)", optional_str(f.family_name), optional_str(f.style_name));
    });
}

PyObject* font_source_bytes(PyObject* self, const Args&) {
    return reading(self, [](FreeTypeFont& f) -> PyObject* {
        // A font that is read on demand may not be in memory as a whole yet, so the bytes are
        // completed first. This can fail, hence the check.
        const auto bytes = check(ft::complete_bytes(f.font_bytes));
        return bytes ? py_bytes(*bytes) : nullptr;
    });
}

PyObject* font_has_variations(PyObject* self, const Args&) {
    return reading(self, [](FreeTypeFont& f) {
        // Answers from the face flags alone. The variation tables are not read, so a true result
        // does not promise that the methods below will succeed.
        return PyBool_FromLong((face_of(f).face_flags & ft::FT_FACE_FLAG_MULTIPLE_MASTERS) != 0);
    });
}

// ---- variations ----

PyObject* axes_to_python(const std::vector<ft::VariationAxis>& axes) {
    return binding::sequence_to_python(axes, [](const ft::VariationAxis& a) -> PyObject* {
        PyRef d(PyDict_New());
        if (!d) return nullptr;
        // All four values are created before the first one is tested, so any of them may be null
        // by the time the loop starts.
        const std::pair<const char*, PyObject*> items[] = {
            {"minimum", PyLong_FromLong(a.minimum)},
            {"default", PyLong_FromLong(a.default_)},
            {"maximum", PyLong_FromLong(a.maximum)},
            {"name", PyBytes_FromStringAndSize(a.name.data(), static_cast<Py_ssize_t>(a.name.size()))},
        };
        bool failed = false;
        for (const auto& [key, value] : items) {
            // Each value is taken into a PyRef even after a failure. Leaving the loop early would
            // leak the references not yet reached. PyDict_SetItemString takes its own reference,
            // so `v` may drop its one.
            PyRef v(value);
            if (failed || !v || PyDict_SetItemString(d.get(), key, v.get()) < 0) failed = true;
        }
        return failed ? nullptr : d.release();
    });
}

// Turns a 16.16 fixed-point number into whole units, dropping the fraction towards zero. 26214400
// gives 400, and -98304, which is -1.5, gives -1, where a right shift would give -2.
std::int32_t whole_units(std::int32_t fixed) noexcept { return fixed / 65536; }

PyObject* font_getvaraxes(PyObject* self, const Args&) {
    return reading(self, [](FreeTypeFont& f) -> PyObject* {
        // Type 1 multiple-master fonts are tried first, as they carry their axes outside the fvar
        // table. The result has three outcomes: an error, no such axes, or the axes themselves.
        auto type1 = check(ft::type1_mm_axes(f));
        if (!type1) return nullptr;
        if (*type1) return axes_to_python(**type1);
        auto tables = check(ft::variation_tables(f));
        if (!tables) return nullptr;
        std::vector<ft::VariationAxis> axes;
        for (const auto& a : tables->fvar.axes) {
            // An axis whose name record is missing is still listed, with empty bytes as its name.
            const auto name = ft::raw_name_bytes(tables->name.records, a.name_id).value_or(std::vector<std::uint8_t>{});
            axes.push_back({std::string(name.begin(), name.end()), whole_units(a.minimum), whole_units(a.default_),
                            whole_units(a.maximum)});
        }
        return axes_to_python(axes);
    });
}

PyObject* font_get_variation_axes(PyObject* self, const Args&) {
    return reading(self, [](FreeTypeFont& f) -> PyObject* {
        auto count = check(ft::type1_mm_axis_count(f));
        if (!count) return nullptr;
        // Type 1 multiple-master axes end in KeyError('name') here, whereas getvaraxes lists them.
        // The temporary PyRef lives to the end of the statement, and PyErr_SetObject keeps a
        // reference of its own.
        if (*count) {
            PyErr_SetObject(PyExc_KeyError, PyRef(PyUnicode_FromString("name")).get());
            return nullptr;
        }
        // Works from the metadata kept on the font, while getvaraxes goes to the tables on each
        // call. If there is still no metadata afterwards, the answer is empty and not an error.
        if (!ok(ft::ensure_variation_metadata(f))) return nullptr;
        return axes_to_python(f.variation_metadata ? f.variation_metadata->axes : std::vector<ft::VariationAxis>{});
    });
}

PyObject* font_getvarnames(PyObject* self, const Args&) {
    return reading(self, [](FreeTypeFont& f) -> PyObject* {
        auto type1 = check(ft::type1_mm_axes(f));
        if (!type1) return nullptr;
        // These fonts have axes but no fvar instances to name, so an empty list is returned and no
        // table is looked up.
        if (*type1) return PyList_New(0);
        auto tables = check(ft::variation_tables(f));
        if (!tables) return nullptr;
        // Names follow the order of the fvar instances, so the name at position 0 belongs to index
        // 1 of setvarname. A missing name becomes empty bytes and keeps its place, so later
        // positions do not shift.
        return binding::sequence_to_python(tables->fvar.instances, [&](const glyphmill::tt::fvar::FvarInstance& i) {
            return py_bytes(ft::raw_name_bytes(tables->name.records, i.subfamily_name_id).value_or(std::vector<std::uint8_t>{}));
        });
    });
}

PyObject* font_get_variation_names(PyObject* self, const Args&) {
    return reading(self, [](FreeTypeFont& f) -> PyObject* {
        if (!ok(ft::ensure_variation_metadata(f))) return nullptr;
        // Stands in when the font has no metadata. It is declared outside the call so that it
        // outlives the conversion that reads it.
        const std::vector<std::vector<std::uint8_t>> none;
        return binding::sequence_to_python(f.variation_metadata ? f.variation_metadata->instance_names : none,
                                           [](const std::vector<std::uint8_t>& n) { return py_bytes(n); });
    });
}

// Empties the variation-dependent layout metrics and asks the engine for instance `n`.
Status select_named_instance(FreeTypeFont& f, std::uint32_t n) {
    // A selection by index replaces whatever was chosen by name.
    f.selected_named_instance.reset();
    // Metrics measured for the former instance no longer hold. They are cleared before the engine
    // is asked, so a failed request leaves none of them behind either.
    f.layout_cache.clear_variable_metrics();
    if (const std::int32_t code = glyphmill::ffi::handles::FT_Set_Named_Instance(f.face, n); code != 0) {
        return std::unexpected(ft::ft_error_to_vek(code));
    }
    // Runs only after the engine has accepted the instance, so that what the font keeps about the
    // face follows the new selection.
    ft::refresh_engine_metadata(f);
    return {};
}

std::string without_nul(std::string s) {
    // Removes each NUL wherever it stands, so the six bytes of "\0B\0o\0l" become "Bol". A name
    // made of NULs alone becomes empty, which font_setvarname treats as no name.
    std::erase(s, '\0');
    return s;
}

PyObject* font_setvarname(PyObject* self, const Args& args) {
    return writing(self, [&](FreeTypeFont& f) -> PyObject* {
        auto index = binding::noted(binding::to_i64(args[0]), "instance_index");
        if (!index) return nullptr;
        // Checked while still 64 bits wide, because the cast below would turn 4294967296 into 0
        // and select something the caller did not ask for.
        if (*index < 0 || *index >= (std::int64_t{1} << 32)) return map_error(invalid_argument());
        const auto n = static_cast<std::uint32_t>(*index);
        auto type1 = check(ft::type1_mm_axis_count(f));
        if (!type1) return nullptr;
        // A Type 1 font has no fvar names to check the index against, so the engine alone decides
        // whether it exists, and no style name is looked up.
        if (*type1) {
            if (!ok(select_named_instance(f, n))) return nullptr;
            Py_RETURN_NONE;
        }
        std::vector<std::string> names;
        // Instances count from 1, and 0 asks for no named instance, so there is nothing to look up
        // for it. The names are read before the engine is called, so unreadable tables or a bad
        // index fail with the selection untouched.
        if (n >= 1) {
            auto tables = check(ft::variation_tables(f));
            if (!tables) return nullptr;
            for (const auto& i : tables->fvar.instances) {
                names.push_back(without_nul(ft::name_bytes(tables->name.records, i.subfamily_name_id).value_or("")));
            }
            // With two instances, n = 3 gives 2 >= 2 and is refused. The subtraction cannot wrap,
            // as n is at least 1 here.
            if (n - 1 >= names.size()) return map_error(invalid_argument());
        }
        if (!ok(select_named_instance(f, n))) return nullptr;
        if (n >= 1) {
            // The style name is set after select_named_instance, which refreshes the font's
            // metadata, so the name chosen here is the one that stays.
            const std::string& name = names[n - 1];
            if (name.empty()) {
                f.style_name.reset();
            } else {
                // Bytes that are not UTF-8 become U+FFFD, so `style_name` is always valid UTF-8
                // after this.
                PyRef decoded(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
                Py_ssize_t len = 0;
                const char* utf8 = decoded ? PyUnicode_AsUTF8AndSize(decoded.get(), &len) : nullptr;
                if (!utf8) return nullptr;
                f.style_name = std::string(utf8, static_cast<std::size_t>(len));
            }
        }
        Py_RETURN_NONE;
    });
}

PyObject* font_set_variation_by_name(PyObject* self, const Args& args) {
    return writing(self, [&](FreeTypeFont& f) -> PyObject* {
        std::vector<std::uint8_t> key;
        // Bytes are compared as they are and a str by its UTF-8 form, with unpaired surrogates
        // already replaced. Other types get the AttributeError that calling `encode` on them would
        // raise.
        if (PyBytes_Check(args[0])) {
            const auto in = byte_sequence_from_python(args[0]);
            if (!in) return nullptr;
            key.assign(in->view.begin(), in->view.end());
        } else if (PyUnicode_Check(args[0])) {
            auto s = utf8_lossy(args[0]);
            if (!s) return nullptr;
            key.assign(s->begin(), s->end());
        } else {
            binding::raise(PyExc_AttributeError,
                           "'" + binding::type_name(args[0]).value_or("object") + "' object has no attribute 'encode'");
            return nullptr;
        }
        if (!ok(ft::ensure_variation_metadata(f))) return nullptr;
        // Stands in for missing metadata, so that the search simply finds nothing. It must outlive
        // `meta`, which may refer to it.
        const ft::VariationMetadata empty;
        const ft::VariationMetadata& meta = f.variation_metadata ? *f.variation_metadata : empty;
        // The match is exact, byte for byte. If two instances share a name, the first is chosen,
        // and the second can be reached only by its index.
        const auto found = std::ranges::find(meta.instance_names, key);
        if (found == meta.instance_names.end()) {
            // Decoding with "replace" lets the message be built for any key. An unknown "Bold"
            // reads: b'Bold' is not in list.
            PyRef shown(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(key.data()),
                                             static_cast<Py_ssize_t>(key.size()), "replace"));
            if (!shown) return nullptr;
            PyRef text(PyUnicode_FromFormat("b'%U' is not in list", shown.get()));
            if (text) PyErr_SetObject(PyExc_ValueError, text.get());
            return nullptr;
        }
        const auto i = static_cast<std::size_t>(found - meta.instance_names.begin());
        // The three lists are parallel, so position `i` has to exist in each of them before it is
        // used below.
        if (i >= meta.instance_coordinates.size() || i >= meta.instance_display_names.size()) {
            return map_error(invalid_argument());
        }
        // The instance is already in place, so the cached metrics stay valid and the engine is
        // left alone. Each path that changes the selection by index or axes must reset this field,
        // or a later request by name would wrongly stop here.
        if (f.selected_named_instance == i + 1) Py_RETURN_NONE;
        const std::vector<std::int64_t>& coordinates = meta.instance_coordinates[i];
        // Keeps two later conversions in range: `i + 1` stays below 2^47, so shifting it by 16
        // fits a signed 64-bit value, and the number of coordinates fits 32 bits.
        if (i >= (std::size_t{1} << 47) - 1 || coordinates.size() >= (std::size_t{1} << 32)) {
            return map_error(invalid_argument());
        }
        // Taken by value, since `meta` refers into the font, which is handed to
        // refresh_engine_metadata before the name is stored.
        const std::string display = meta.instance_display_names[i];
        f.layout_cache.clear_variable_metrics();
        auto& face = f.face;
        // The index holds two numbers: the face within the file in the low 16 bits and the
        // instance, counted from 1, above them. The old value is kept for the fallback below.
        const std::int64_t previous = face->face_index;
        const std::int64_t base = f.source_index & 0xFFFF;
        face->face_index = base;
        std::int32_t code = glyphmill::ffi::handles::FT_Set_Var_Design_Coordinates(
            face, static_cast<std::uint32_t>(coordinates.size()), std::span<const std::int64_t>(coordinates));
        if (code == 0) {
            // The coordinates alone do not tell the face which instance they stand for, so it is
            // recorded by hand. For face 0 and i = 2 this is 3 << 16, or 196608.
            face->face_index = base + (static_cast<std::int64_t>(i + 1) << 16);
        } else {
            // Setting coordinates failed, so the index is put back before the engine is asked for
            // the same instance by its number.
            face->face_index = previous;
            code = glyphmill::ffi::handles::FT_Set_Named_Instance(face, static_cast<std::uint32_t>(i + 1));
            if (code != 0) {
                // Both attempts failed and the state of the face is no longer vouched for.
                // Forgetting the selection keeps the early return above from skipping the next
                // request.
                f.selected_named_instance.reset();
                return map_error(ft::ft_error_to_vek(code));
            }
        }
        // Recorded only once the instance is in place, so a failed request is tried again.
        f.selected_named_instance = i + 1;
        // The refresh comes before the style name is stored, so the display name is what remains
        // on the font.
        ft::refresh_engine_metadata(f);
        f.style_name = display;
        Py_RETURN_NONE;
    });
}

PyObject* set_axes(FreeTypeFont& f, const std::vector<double>& values) {
    std::vector<float> axes(values.size());
    std::ranges::transform(values, axes.begin(), [](double v) { return static_cast<float>(v); });
    // Reset before the engine is called. Once axes have been requested, even without success, a
    // later set_variation_by_name must apply its instance again and not return early.
    f.selected_named_instance.reset();
    if (!ok(ft::set_variation_by_axes(f, axes))) return nullptr;
    Py_RETURN_NONE;
}

PyObject* font_set_variation_by_axes(PyObject* self, const Args& args) {
    return writing(self, [&](FreeTypeFont& f) -> PyObject* {
        std::optional<std::vector<double>> values;
        // Only a list or a subclass is converted. A tuple leaves `values` empty and gets the same
        // message as a list with an item that is not a number.
        if (PyList_Check(args[0])) values = binding::to_f64_list(args[0]);
        if (!values) {
            // An item that failed to convert has left its own exception, which gives way to the
            // single message raised next.
            PyErr_Clear();
            binding::raise(PyExc_TypeError, "argument must be a list");
            return nullptr;
        }
        return set_axes(f, *values);
    });
}

PyObject* font_setvaraxes(PyObject* self, const Args& args) {
    return writing(self, [&](FreeTypeFont& f) -> PyObject* {
        // Accepts whatever to_f64_list does, not lists alone, and keeps its error with the
        // parameter name added. Apart from that it matches set_variation_by_axes.
        auto values = binding::noted(binding::to_f64_list(args[0]), "axes");
        if (!values) return nullptr;
        return set_axes(f, *values);
    });
}

// The order of parameters in each signature fixes the argument positions that the functions read,
// so a change here needs the same change in their indices or OptionSlots. Defaults are repeated in
// the functions, which see an omitted argument as nullptr. The number 25 is the count of entries.
constexpr FunctionTable<25> IMAGE_FONT_METHODS{
    "ImageFont",
    {
        {"truetype(fp, size, index=0, encoding=\"\", layout_engine=None)", "", font_truetype, CallableKind::StaticMethod},
        {"load_default(size=None)", "", font_load_default, CallableKind::StaticMethod},
        {"font_variant($self, size=None)", "", font_variant, CallableKind::Method},
        {"font_variant_with_options($self, font_bytes=None, size=None, index=None, encoding=None, "
         "layout_engine=None)",
         "", font_variant_with_options, CallableKind::Method},
        {"getsize($self, text)", "", font_getsize, CallableKind::Method},
        {"getlength($self, text)", "", font_getlength, CallableKind::Method},
        {"getlength_with_options($self, text, mode=None, direction=None, features=None, language=None)", "",
         font_getlength_with_options, CallableKind::Method},
        {"getbbox_with_options($self, text, mode=None, direction=None, features=None, language=None, "
         "stroke_width=0.0, anchor=None)",
         "", font_getbbox_with_options, CallableKind::Method},
        {"getmask_alpha_with_options($self, text, mode=None, direction=None, features=None, language=None, "
         "stroke_width=0.0, anchor=None, ink=None, start=None)",
         "", font_getmask_alpha_with_options, CallableKind::Method},
        {"render_with_options($self, text, mode=None, direction=None, features=None, language=None, "
         "stroke_width=0.0, stroke_filled=False, anchor=None, ink=None, start=None)",
         "", font_render_with_options, CallableKind::Method},
        {"getmask2_image_with_options($self, text, mode=None, direction=None, features=None, language=None, "
         "stroke_width=0.0, anchor=None, ink=None, start=None, stroke_filled=False, has_args=False, "
         "has_kwargs=False)",
         "", font_getmask2_image_with_options, CallableKind::Method},
        {"get_transposed_mask_image($self, text, orientation)", "", font_get_transposed_mask_image,
         CallableKind::Method},
        {"getmetrics($self)", "", font_getmetrics, CallableKind::Method},
        {"get_size($self)", "", font_get_size, CallableKind::Method},
        {"get_name($self)", "", font_get_name, CallableKind::Method},
        {"_source_bytes($self)", "", font_source_bytes, CallableKind::Method},
        {"has_variations($self)", "", font_has_variations, CallableKind::Method},
        {"getvaraxes($self)", "", font_getvaraxes, CallableKind::Method},
        {"getvarnames($self)", "", font_getvarnames, CallableKind::Method},
        {"setvarname($self, instance_index)", "", font_setvarname, CallableKind::Method},
        {"setvaraxes($self, axes)", "", font_setvaraxes, CallableKind::Method},
        {"get_variation_axes($self)", "", font_get_variation_axes, CallableKind::Method},
        {"get_variation_names($self)", "", font_get_variation_names, CallableKind::Method},
        {"set_variation_by_name($self, name)", "", font_set_variation_by_name, CallableKind::Method},
        {"set_variation_by_axes($self, axes)", "", font_set_variation_by_axes, CallableKind::Method},
    },
};

}  // namespace

void FontFileWaits::before_wait() noexcept {
    // Neither member is set on this path, so the matching after_wait resets two empty values and
    // does nothing.
    if (binding::gil_released_here()) return;  // given up already (work the call runs without it)
    unlocked_.emplace();
    held_.emplace();
}

void FontFileWaits::after_wait() noexcept {
    // Undone in the reverse order of before_wait: `held_` was made last and goes first, while
    // `unlocked_` is still in place.
    held_.reset();
    unlocked_.reset();
}

Result<FreeTypeFont> load_default_font(float size) {
    // Face 0 with no encoding and no layout engine chosen, through the same loader as
    // font_truetype. The result is native, so no Python object is needed until a caller wraps it.
    return ft::load_truetype_with_index(shared_bytes(default_font_bytes()), 0, std::nullopt, std::nullopt, nullptr,
                                        size);
}

PyFont* image_font_object(PyObject* o) noexcept {
    PyObject* type = image_font_class();
    if (!type) {
        // This is a question and not a request, so a class that could not be made counts as "not a
        // font" and leaves no exception. Callers cannot tell the two cases apart.
        PyErr_Clear();
        return nullptr;
    }
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type)) ? as_font(o) : nullptr;
}

std::optional<ImageFontTextInput> imagefont_text_input_from_python(PyObject* o) {
    // Only bytes and subclasses keep their raw form. A bytearray falls through to `str()` and
    // becomes the text of its representation, and 42 becomes "42".
    if (PyBytes_Check(o)) {
        char* data = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(o, &data, &n) < 0) return std::nullopt;
        const auto* p = reinterpret_cast<const std::uint8_t*>(data);
        // The range is copied, so the input does not depend on `o` staying alive.
        return ImageFontTextInput{std::vector<std::uint8_t>(p, p + n)};
    }
    auto s = utf8_of(o);
    if (!s) return std::nullopt;
    return ImageFontTextInput{std::move(*s)};
}

PyObject* image_font_class() noexcept {
    static PyObject* type = nullptr;
    // The class is made on first use and then kept for the life of the process. A failed attempt
    // leaves `type` null, so the next call tries again.
    if (type) return type;
    // The function is noexcept, so an allocation failure while the class is described has to be
    // caught here and turned into a Python error. Escaping, it would end the process.
    try {
        binding::ClassSpec spec{
            .qualified_name = "zarvel_rs._core_parallel.ImageFont",
            .text_signature = "",
            .docstring = "",
            .basicsize = static_cast<int>(sizeof(PyFont)),
            .flags = static_cast<unsigned>(Py_TPFLAGS_DISALLOW_INSTANTIATION),
            .methods = binding::method_defs<IMAGE_FONT_METHODS>(),
            .getters = {{"family", get_font_family},
                        {"style", get_font_style},
                        {"ascent", get_font_ascent},
                        {"descent", get_font_descent},
                        {"height", get_font_height},
                        {"x_ppem", get_font_x_ppem},
                        {"y_ppem", get_font_y_ppem},
                        {"glyphs", get_font_glyphs},
                        {"font_format", get_font_format},
                        {"is_scalable", get_font_is_scalable}},
            .slots = {{Py_tp_dealloc, reinterpret_cast<void*>(font_dealloc)}},
        };
        // Instances cannot be created by calling the class. They come from new_native in
        // wrap_font, which is what guarantees as_font a constructed FontValue.
        type = binding::make_class(spec);
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
    }
    return type;
}

}  // namespace zarvel::_core
