// Image construction (new, effect_noise_from_size), opening, saving and raw bytes: Image.new, open,
// validate_open_source, validate_open_inputs, save, frombytes, tobytes_encoded, seek.

#include "image_open_save.hpp"

#include <sys/stat.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "binding/extract.hpp"
#include "color.hpp"
#include "convert.hpp"
#include "convert_io.hpp"
#include "checked_dims.hpp"
#include "errors.hpp"
#include "format.hpp"
#include "image/io.hpp"
#include "image/save_file.hpp"
#include "internal.hpp"
#include "pending_op.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::PyRef;
using binding::noted;

namespace {

// ---- the colour of Image.new ----

// The readings of a colour argument; one that does not fit is left empty.
struct ColourReadings {
    std::optional<std::string> text;
    std::optional<std::uint8_t> small;
    std::optional<std::array<std::uint8_t, 3>> triple;
    std::optional<std::array<std::uint8_t, 4>> quad;
    std::optional<std::array<std::uint8_t, 2>> pair;
    std::optional<std::int32_t> int32;
    std::optional<double> real;
};

std::optional<std::uint8_t> small_int(PyObject* o) {
    const auto v = binding::to_i64(o);
    if (!v) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (*v < 0 || *v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> small_tuple(PyObject* o) {
    if (!PyTuple_Check(o) || PyTuple_Size(o) != static_cast<Py_ssize_t>(N)) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const auto v = small_int(PyTuple_GetItem(o, static_cast<Py_ssize_t>(i)));
        if (!v) return std::nullopt;
        out[i] = *v;
    }
    return out;
}

ColourReadings read_colour(PyObject* o) {
    ColourReadings r;
    if (!o) return r;
    if (PyUnicode_Check(o)) {
        r.text = binding::to_str(o);
        if (!r.text) PyErr_Clear();
    }
    r.small = small_int(o);
    r.triple = small_tuple<3>(o);
    r.quad = small_tuple<4>(o);
    r.pair = small_tuple<2>(o);
    if (!PyUnicode_Check(o) && !PyTuple_Check(o)) {
        if (auto v = binding::to_i64(o); v && *v >= INT32_MIN && *v <= INT32_MAX) r.int32 = static_cast<std::int32_t>(*v);
        PyErr_Clear();
        r.real = binding::to_f64(o);
        PyErr_Clear();
    }
    return r;
}

std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return r | (g << 8) | (b << 16) | (a << 24);
}

bool is_i16_mode(std::string_view m) { return m == "I;16" || m == "I;16L" || m == "I;16B" || m == "I;16N"; }

// The packed colour, or an error raised.
std::optional<std::uint32_t> packed_colour(const ColourReadings& c, std::string_view mode) {
    if (c.text) {
        auto rgba = color::parse_color_str(*c.text);
        if (!rgba) {
            map_error(std::move(rgba).error());
            return std::nullopt;
        }
        return pack((*rgba)[0], (*rgba)[1], (*rgba)[2], (*rgba)[3]);
    }
    if (mode == "I" && c.int32) return static_cast<std::uint32_t>(*c.int32);
    if (mode == "F" && c.real) return std::bit_cast<std::uint32_t>(static_cast<float>(*c.real));
    if (is_i16_mode(mode) && c.int32) return static_cast<std::uint32_t>(*c.int32) & 0xFFFFu;
    if (c.small) return *c.small;
    if (c.pair) {
        if (mode == "P") {
            PyErr_SetString(PyExc_TypeError, "color must be int or single-element tuple");
            return std::nullopt;
        }
        const std::uint32_t l = (*c.pair)[0];
        return pack(l, l, l, (*c.pair)[1]);
    }
    if (c.triple) {
        if (mode == "1" || mode == "I" || mode == "L" || is_i16_mode(mode)) {
            PyErr_SetString(PyExc_TypeError, "color must be int or single-element tuple");
            return std::nullopt;
        }
        if (mode == "F") {
            PyErr_SetString(PyExc_TypeError, "must be real number, not tuple");
            return std::nullopt;
        }
        return pack((*c.triple)[0], (*c.triple)[1], (*c.triple)[2], 255);
    }
    if (c.quad) return pack((*c.quad)[0], (*c.quad)[1], (*c.quad)[2], (*c.quad)[3]);
    return 0;
}

// ---- file errors ----

PyObject* open_file_error(PyObject* fp, const std::string& path, const error::VekError& e) {
    const auto* io = std::get_if<std::shared_ptr<const error::IoError>>(&e.payload());
    if (io && *io && (*io)->kind == error::IoErrorKind::IsADirectory) {
        PyRef name(str_lossy(path));
        return raise_os_error((*io)->os_code.value_or(EISDIR), "Is a directory", name.get());
    }
    PyRef name(PyBytes_Check(fp) ? PyBytes_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size()))
                                 : str_lossy(path));
    if (io && *io && (*io)->kind == error::IoErrorKind::NotFound)
        return raise_os_error((*io)->os_code.value_or(ENOENT), "No such file or directory", name.get());
    // Any other failure of the system keeps its errno, as Python's read raises it.
    return map_file_error(e, name.get());
}

// The path of `fp`, nullopt with the error set, or an empty optional inside for a file object.
std::optional<std::optional<std::string>> path_of(PyObject* fp) {
    auto path = host_path_from_python(fp);
    if (!path) return std::nullopt;
    if (std::holds_alternative<NotAPath>(*path)) return std::optional<std::string>{};
    auto text = std::get<std::string>(std::move(*path));
    if (text.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return std::nullopt;
    }
    return std::optional<std::string>{std::move(text)};
}

// ---- save targets ----

struct SaveTarget {
    std::optional<std::string> extension;
};

std::string_view without_trailing_slashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}

// The folder part of a path: empty for a bare name.
std::string parent_of(std::string_view p) {
    p = without_trailing_slashes(p);
    const std::size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return parent.empty() ? std::string("/") : std::string(parent);
}

std::optional<std::string> extension_of(std::string_view p) {
    p = without_trailing_slashes(p);
    const std::size_t slash = p.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view ext = name.substr(dot + 1);
    // An extension that is not valid UTF-8 counts as none.
    PyRef check(PyUnicode_DecodeUTF8(ext.data(), static_cast<Py_ssize_t>(ext.size()), "strict"));
    if (!check) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(ext);
}

// The checks of a path before anything is encoded; false with the error set. Their calls are the
// save's, made again after a signal as the save's are.
bool check_save_path(const std::string& path, SaveTarget& target) {
    const image::Sys sys(binding::run_signal_handlers);
    struct stat st {};
    const bool is_folder = sys(::stat, path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (PyErr_Occurred()) return false;  // raised by a signal handler
    if (is_folder) {
        PyRef name(str_lossy(path));
        raise_os_error(EISDIR, "Is a directory", name.get());
        return false;
    }
    // The folder is reached as an inner component ("folder/."), as `open(path)` reaches it: the
    // kernel checks a link in a shared sticky folder only where it ends a path.
    const std::string parent = parent_of(path);
    if (!parent.empty() && sys(::stat, (parent + "/.").c_str(), &st) != 0) {
        const int code = errno;
        if (PyErr_Occurred()) return false;
        PyRef name(str_lossy(path));
        if (code == ENOENT) raise_os_error(code, "No such file or directory", name.get());
        else map_file_error(error::VekError::io(error::IoError::from_errno(code)), name.get());
        return false;
    }
    target.extension = extension_of(path);
    return true;
}

// ---- file objects ----

// The count a write() call returned, when it is one within 0..`given`; otherwise nullopt with
// OSError set (a count outside that range, or not an integer, means the bytes taken are unknown).
std::optional<Py_ssize_t> write_count(PyObject* result, Py_ssize_t given) {
    if (PyIndex_Check(result)) {
        const Py_ssize_t n = PyNumber_AsSsize_t(result, nullptr);  // clamped, so a huge count is out of range
        if (n == -1 && PyErr_Occurred()) return std::nullopt;
        if (n >= 0 && n <= given) return n;
    }
    PyRef shown(PyObject_Repr(result));
    if (!shown) return std::nullopt;
    PyErr_Format(PyExc_OSError, "write() returned %U, not a count of bytes from 0 to %zd", shown.get(), given);
    return std::nullopt;
}

// Adds the bytes earlier calls took to the count of a BlockingIOError being raised (one raised
// without a count gets theirs), so the count is of the whole file.
void count_earlier_bytes(Py_ssize_t taken) {
    if (taken == 0 || !PyErr_ExceptionMatches(PyExc_BlockingIOError)) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        PyRef own(PyObject_GetAttrString(value, "characters_written"));
        if (!own) PyErr_Clear();
        PyRef total(PyLong_FromSsize_t(taken));
        if (own && total) total = PyRef(PyNumber_Add(own.get(), total.get()));
        // The count is a help only: failing to set it leaves the error as raised.
        if (!total || PyObject_SetAttrString(value, "characters_written", total.get()) < 0) PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

// Whether fp is a raw file (io.RawIOBase), whose write() returns None when a non-blocking file
// would block: nothing was written. Errors count as not raw, as the writer is then judged by its
// results alone.
bool is_raw_file(PyObject* fp) {
    PyRef io(PyImport_ImportModule("io"));
    PyRef raw(io ? PyObject_GetAttrString(io.get(), "RawIOBase") : nullptr);
    const int is = raw ? PyObject_IsInstance(fp, raw.get()) : -1;
    if (is < 0) PyErr_Clear();
    return is == 1;
}

// Hands the whole file to fp.write() in one call; None from it means all was taken, as from a
// writer that returns nothing, unless fp is a raw file. A smaller count is followed by calls with
// the rest (slices of one view, not copies), as a buffered writer does over a raw file; there, and
// from a raw file at once, None (a non-blocking file that would block) raises BlockingIOError and
// a call that takes nothing raises OSError, so lost bytes are never reported as success. False
// with the error set.
bool write_to_file_object(PyObject* fp, PyObject* data) {
    const Py_ssize_t total = PyBytes_Size(data);
    if (total < 0) return false;
    PyRef view;
    Py_ssize_t taken = 0;
    for (bool first = true;; first = false) {
        PyRef part = first ? PyRef::borrow(data) : PyRef(PySequence_GetSlice(view.get(), taken, total));
        if (!part) return false;
        PyRef result(PyObject_CallMethod(fp, "write", "O", part.get()));
        if (!result) {
            count_earlier_bytes(taken);
            return false;
        }
        if (result.get() == Py_None) {
            if (first && !is_raw_file(fp)) return true;
            PyRef exc(PyObject_CallFunction(PyExc_BlockingIOError, "isn", EAGAIN,
                                            "write could not complete without blocking", taken));
            if (exc) PyErr_SetObject(PyExc_BlockingIOError, exc.get());
            return false;
        }
        const auto n = write_count(result.get(), total - taken);
        if (!n) return false;
        if (*n == 0 && !first) {
            PyErr_Format(PyExc_OSError, "write() took no bytes: %zd of %zd written", taken, total);
            return false;
        }
        taken += *n;
        if (taken == total) return true;
        if (!view) {
            view = PyRef(PyMemoryView_FromObject(data));
            if (!view) return false;
        }
    }
}

}  // namespace

// ---- callables ----

PyObject* image_new(PyObject*, const Args& args) {
    auto mode = noted(binding::to_str(args[0]), "mode");
    if (!mode) return nullptr;
    auto size = noted(size_from_python(args[1]), "size");
    if (!size) return nullptr;
    const ColourReadings colour = read_colour(args[2]);
    const auto packed = packed_colour(colour, *mode);
    if (!packed) return nullptr;
    const auto [w, h] = *size;
    if (*mode == "P") {
        if (!args[2] || colour.small) return image_result(image::Image::new_palette_index(w, h, colour.small.value_or(0)));
        if (colour.quad && (*colour.quad)[3] < 255 && !colour.text) {
            PyErr_SetString(PyExc_ValueError, "cannot add non-opaque RGBA color to RGB palette");
            return nullptr;
        }
        if ((colour.quad || colour.triple) && !colour.text) {
            return image_result(image::Image::new_(w, h, "P", *packed | 0xFF000000u));
        }
    }
    return image_result(image::Image::new_(w, h, *mode, *packed));
}

PyObject* image_effect_noise_from_size(PyObject*, const Args& args) {
    auto size = noted(size_from_python(args[0]), "size");
    if (!size) return nullptr;
    auto sigma = noted(binding::to_f64(args[1]), "sigma");
    if (!sigma) return nullptr;
    // The zero base is allocated now, so the size passes the pixel guard here.
    if (size->first != 0 && size->second != 0) {
        if (auto dims = checked_dims::CheckedDims::new_(size->first, size->second, 1); !dims) {
            return map_error(std::move(dims).error());
        }
    }
    // Lazy: the noise is drawn when the image is evaluated.
    auto base = image::Image::new_(size->first, size->second, "L", 0xFF000000u);
    if (!base) return map_error(std::move(base).error());
    return wrap_image(base->push_op(pipeline::PipelineOp::EffectNoise{*sigma}));
}

PyObject* image_validate_open_inputs(PyObject*, const Args& args) {
    auto mode = open_mode_input_from_python(args[0]);
    if (!mode) return nullptr;
    auto formats = open_formats_input_from_python(args[1]);
    if (!formats) return nullptr;
    auto checked = image::validate_python_open_inputs(*mode, *formats);
    if (!checked) return map_error(std::move(checked).error());
    Py_RETURN_NONE;
}

PyObject* image_validate_open_source(PyObject*, const Args& args) {
    PyObject* fp = args[0];
    if (fp && PyBytes_Check(fp)) {
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(fp, &data, &len) < 0) return nullptr;
        if (std::memchr(data, 0, static_cast<std::size_t>(len))) {
            PyErr_SetString(PyExc_ValueError, "embedded null byte");
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject* image_open(PyObject*, const Args& args) {
    PyObject* fp = args[0];
    auto mode = open_mode_input_from_python(args[1]);
    if (!mode) return nullptr;
    auto formats_input = open_formats_input_from_python(args[2]);
    if (!formats_input) return nullptr;
    auto formats = image::validate_python_open_inputs(*mode, *formats_input);
    if (!formats) return map_error(std::move(formats).error());

    auto path = path_of(fp);
    if (!path) return nullptr;
    std::vector<std::uint8_t> bytes;
    if (*path) {
        const image::Sys sys(binding::run_signal_handlers);
        auto read = binding::without_gil([&] { return image::read_whole_file(**path, sys); });
        if (!read) {
            if (PyErr_Occurred()) return nullptr;  // raised by a signal handler
            return open_file_error(fp, **path, read.error());
        }
        bytes = std::move(*read);
    } else {
        PyRef data(PyObject_CallMethod(fp, "read", nullptr));
        if (!data) return nullptr;
        auto input = byte_sequence_from_python(data.get());
        if (!input) return nullptr;
        bytes.assign(input->view.begin(), input->view.end());
    }
    auto opened = binding::without_gil(
        [&] { return image::Image::open_bytes_with_formats(std::move(bytes), *formats); });
    return image_result(std::move(opened));
}

PyObject* image_save(PyObject* self, const Args& args) {
    Borrow borrow = Borrow::exclusive(as_image(self)->flag);
    if (!borrow) return nullptr;
    PyObject* fp = args[0];
    std::optional<std::string> format;
    if (args[1] && args[1] != Py_None) {
        format = noted(binding::to_str(args[1]), "format");
        if (!format) return nullptr;
    }
    auto path = path_of(fp);
    if (!path) return nullptr;
    SaveTarget target;
    if (*path && !check_save_path(**path, target)) return nullptr;

    std::string name;
    if (format) {
        if (!format::parse_format_str(*format)) {
            PyRef key(PyUnicode_FromStringAndSize(format->data(), static_cast<Py_ssize_t>(format->size())));
            if (key) PyErr_SetObject(PyExc_KeyError, key.get());
            return nullptr;
        }
        name = *format;
    } else if (!target.extension) {
        PyErr_SetString(PyExc_ValueError, "unknown file extension: ");
        return nullptr;
    } else if (!format::parse_format_str(*target.extension)) {
        binding::raise(PyExc_ValueError, "unknown file extension: ." + *target.extension);
        return nullptr;
    } else {
        name = *target.extension;
    }

    const image::Image& im = as_image(self)->value;
    auto encoded = binding::without_gil([&] { return image::encode_for_save(im, name); });
    if (!encoded) return map_error(std::move(encoded).error());
    if (*path) {
        auto written = binding::without_gil(
            [&] { return image::write_file_replacing(**path, *encoded, binding::run_signal_handlers); });
        if (!written) {
            if (PyErr_Occurred()) return nullptr;  // raised by a signal handler
            PyRef name(str_lossy(**path));
            return map_file_error(written.error(), name.get());
        }
        Py_RETURN_NONE;
    }
    PyRef data(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(encoded->data()),
                                         static_cast<Py_ssize_t>(encoded->size())));
    if (!data) return nullptr;
    if (!write_to_file_object(fp, data.get())) return nullptr;
    Py_RETURN_NONE;
}

PyObject* image_frombytes(PyObject*, const Args& args) {
    auto mode = noted(binding::to_str(args[0]), "mode");
    if (!mode) return nullptr;
    auto size = noted(size_from_python(args[1]), "size");
    if (!size) return nullptr;
    auto data = noted(byte_sequence_from_python(args[2]), "data");
    if (!data) return nullptr;
    std::string decoder = "raw";
    if (args[3]) {
        auto given = noted(binding::to_str(args[3]), "decoder_name");
        if (!given) return nullptr;
        decoder = std::move(*given);
    }
    auto made = binding::without_gil([&]() -> Result<image::Image> {
        if (decoder != "raw") {
            return std::unexpected(error::VekError(error::VekErrorKind::OsError, "decoder " + decoder + " not available"));
        }
        return image::Image::frombytes_with_data(*mode, size->first, size->second, data->view);
    });
    return image_result(std::move(made));
}

PyObject* image_tobytes_encoded(PyObject* self, const Args& args) {
    Borrow borrow = Borrow::shared(as_image(self)->flag);
    if (!borrow) return nullptr;
    auto mode = noted(binding::to_str(args[0]), "mode");
    if (!mode) return nullptr;
    auto encoder = noted(binding::to_str(args[1]), "encoder_name");
    if (!encoder) return nullptr;
    auto raw_args = noted(text_list_from_python(args[2]), "args");
    if (!raw_args) return nullptr;
    const image::Image& im = as_image(self)->value;

    auto bytes = binding::without_gil([&]() -> Result<std::vector<std::uint8_t>> {
        if (*encoder != "raw") {
            return std::unexpected(error::VekError(error::VekErrorKind::OsError, "encoder " + *encoder + " not available"));
        }
        const std::string& rawmode = raw_args->empty() ? *mode : raw_args->front();
        if (raw_args->empty() && !im.paletted() && *mode != "1" && *mode != "I;16B") {
            ZV_TRY(im.mode());
            const image::SharedDynamic px = ZV_TRY(im.materialized_shared());
            const auto b = px->as_bytes();
            return std::vector<std::uint8_t>(b.begin(), b.end());
        }
        const bool allowed = rawmode == *mode || (*mode == "RGBA" && rawmode == "BGRA") ||
                             (*mode == "RGB" && (rawmode == "RGBA" || rawmode == "BGR"));
        if (!allowed) return std::unexpected(error::value_error("No packer found from " + *mode + " to " + rawmode));
        std::vector<std::uint8_t> out;
        if (raw_args->empty() && ZV_TRY(im.mode()) == *mode) out = ZV_TRY(im.tobytes());
        else out = ZV_TRY(im.tobytes_formatted(*mode));
        if (*mode == "RGB" && rawmode == "RGBA") {
            std::vector<std::uint8_t> wide;
            wide.reserve(out.size() / 3 * 4);
            for (std::size_t i = 0; i + 3 <= out.size(); i += 3) wide.insert(wide.end(), {out[i], out[i + 1], out[i + 2], 255});
            out = std::move(wide);
        }
        if (rawmode == "BGR") {
            for (std::size_t i = 0; i + 3 <= out.size(); i += 3) std::swap(out[i], out[i + 2]);
        } else if (rawmode == "BGRA") {
            for (std::size_t i = 0; i + 4 <= out.size(); i += 4) std::swap(out[i], out[i + 2]);
        }
        return out;
    });
    if (!bytes) return map_error(std::move(bytes).error());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), static_cast<Py_ssize_t>(bytes->size()));
}

PyObject* image_seek(PyObject* self, const Args& args) {
    Borrow borrow = Borrow::exclusive(as_image(self)->flag);
    if (!borrow) return nullptr;
    auto frame = noted(binding::to_u32(args[0]), "frame");
    if (!frame) return nullptr;
    const bool first = binding::without_gil([&] { return *frame == 0; });
    if (!first) return map_error(error::VekError(error::VekErrorKind::EOFError, "no more images in file"));
    Py_RETURN_NONE;
}

}  // namespace zarvel::_core
