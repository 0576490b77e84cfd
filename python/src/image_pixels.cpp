// Image methods that read and write pixels (image_pixels.cpp), read them back or force evaluation
// (image_readback.cpp), and measure them (image_statistics.cpp).

#include "image_pixels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "binding/extract.hpp"
#include "checked_dims.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "internal.hpp"
#include "putdata.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::PyRef;
using raster::dynamic::DynamicVariant;

namespace {

// Gives Python access to an image's pixels: reading or writing one, bulk filling and reading,
// taking out a channel and setting alpha. Each entry point borrows the image's flag before it
// touches the value, converts its arguments while the interpreter lock is held, and hands longer
// work to calls that release it, so the helpers run there report errors as results that are raised
// afterwards. Single writes settle the palette colour first, then the coordinates, then the write.
// Bulk filling borrows in stages and holds no borrow when it reaches the general sequence roads,
// which get the Python object itself.
constexpr const char* OUT_OF_RANGE = "image index out of range";

// Modes whose pixels `scalar_data` hands back as Python numbers instead of as a bytes string.
bool is_scalar_mode(std::string_view mode) { return mode == "I" || mode == "F" || is_i16_family(mode); }

// Clears whatever error the failed conversion left, so that the caller sees this TypeError in its
// place.
void raise_cannot_interpret(PyObject* o) {
    PyErr_Clear();
    binding::raise(PyExc_TypeError, "'" + type_name_or_object(o) + "' object cannot be interpreted as an integer");
}

// A tuple (or subclass) of exactly two unsigned 32-bit ints.
std::optional<std::pair<std::uint32_t, std::uint32_t>> u32_pair(PyObject* o) {
    if (!PyTuple_Check(o)) {
        binding::raise(PyExc_TypeError, "'" + type_name_or_object(o) + "' object is not an instance of 'tuple'");
        return std::nullopt;
    }
    const Py_ssize_t n = PyTuple_Size(o);
    if (n != 2) {
        binding::raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(n));
        return std::nullopt;
    }
    // `PyTuple_GetItem` lends its reference, so there is nothing to release here. The first item
    // that fails ends the conversion, and `y` is not looked at.
    auto x = binding::to_u32(PyTuple_GetItem(o, 0));
    if (!x) return std::nullopt;
    auto y = binding::to_u32(PyTuple_GetItem(o, 1));
    if (!y) return std::nullopt;
    return std::pair{*x, *y};
}

// Returns a new tuple, or nullptr with the error set. On an early return `t` drops the half-filled
// tuple, whose unfilled slots may be null.
PyObject* int_tuple(std::span<const std::uint8_t> items) {
    PyRef t(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* v = PyLong_FromLong(items[i]);
        if (!v) return nullptr;
        // `PyTuple_SetItem` takes over the reference to `v`, so `v` must not be released here as
        // well.
        PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), v);
    }
    return t.release();
}

// ---------------------------------------------------------------------------
// getpixel

// One pixel as Python will see it: an int, a float, or a tuple of bytes.
struct PixelTuple {
    // Only the first `n` items mean anything; `pixel_to_python` cuts the array to that length.
    std::array<std::uint8_t, 4> items{};
    std::size_t n = 0;
};
using PixelRead = std::variant<std::int64_t, double, PixelTuple>;

bool loaded_rgb8(const image::LoadedData& l) {
    // An explicit mode outranks the mode the image was decoded with. Without one, 16-bit and float
    // RGB sources count as RGB too, which says nothing about how the pixels are now stored.
    const bool rgb = l.explicit_mode ? *l.explicit_mode == "RGB"
                                     : (l.image_mode == image::codec_mode::Rgb8 ||
                                        l.image_mode == image::codec_mode::Rgb16 ||
                                        l.image_mode == image::codec_mode::Rgb32F);
    // The storage must be 8-bit RGB as well, because the quick read in `image_getpixel_formatted`
    // indexes three bytes per pixel directly.
    return rgb && l.pixels->variant() == DynamicVariant::ImageRgb8;
}

// The general read behind getpixel: evaluates the image, then picks the form of the answer from
// its mode. It runs with the interpreter lock released, so it touches no Python object and returns
// its errors instead of raising them.
Result<PixelRead> read_pixel(const image::Image& im, std::uint32_t x, std::uint32_t y) {
    const image::SharedDynamic px = ZV_TRY(im.materialized_shared());
    const std::string mode = im.mode_from_materialized(px->variant());
    // The bounds are those of the evaluated pixels, so a bad coordinate is noticed only after the
    // evaluation.
    if (x >= px->width() || y >= px->height()) {
        return std::unexpected(error::VekError(error::VekErrorKind::IndexError, OUT_OF_RANGE));
    }
    const std::uint64_t i = std::uint64_t{y} * px->width() + x;  // below 2^64: both factors below 2^32
    if (mode == "I" || mode == "F") {
        // `end` is one past the pixel's last byte, 4 * i + 4. For width 10 and pixel (3, 2), i is
        // 23, the bytes are 92 to 95 and `end` is 96. The builtins return true on overflow, so a
        // wrapped offset cannot pass the size test below.
        std::uint64_t end = 0;
        if (__builtin_mul_overflow(i, std::uint64_t{4}, &end) || __builtin_add_overflow(end, 4, &end)) {
            return std::unexpected(error::internal_error("scalar pixel offset overflow"));
        }
        const auto bytes = px->as_bytes();
        if (bytes.size() < end) return std::unexpected(error::internal_error("scalar pixel index out of bounds"));
        const std::uint32_t bits = le32(bytes, static_cast<std::size_t>(4 * i));
        // The same four bytes serve both modes: "I" reads them as a signed integer, so 0xFFFFFFFF
        // gives -1, while "F" reads them as the bits of a float.
        if (mode == "I") return PixelRead{std::int64_t{static_cast<std::int32_t>(bits)}};
        return PixelRead{static_cast<double>(std::bit_cast<float>(bits))};
    }
    if (is_i16_family(mode)) {
        // 16-bit grey storage is read in place; anything else is converted first.
        std::optional<raster::buffer::Luma16Buffer> converted;
        // The pointer is null when the storage is of another kind. `converted` is declared outside
        // the test so that the converted buffer outlives the pointer into it.
        const auto* grey = px->as<raster::buffer::Luma16Buffer>();
        if (grey == nullptr) grey = &converted.emplace(px->to_luma16());
        if (i >= grey->samples().size()) return std::unexpected(error::internal_error("I;16 pixel index out of bounds"));
        return PixelRead{std::int64_t{grey->samples()[static_cast<std::size_t>(i)]}};
    }
    // From here on a pixel is read as four bytes, and the mode decides which of them Python sees.
    const auto p = ZV_TRY(px->get_pixel(x, y)).channels;
    const std::uint8_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    if (mode == "1" || mode == "L" || mode == "P") return PixelRead{std::int64_t{b0}};
    // The second value of these modes sits in the fourth channel, so the two between are skipped.
    if (mode == "LA" || mode == "La" || mode == "PA") return PixelRead{PixelTuple{{b0, b3}, 2}};
    if (mode == "LAB") {
        // Flipping the top bit moves the last two channels by 128, modulo 256: a stored 0 is shown
        // as 128, 128 as 0 and 200 as 72.
        return PixelRead{PixelTuple{{b0, static_cast<std::uint8_t>(b1 ^ 0x80), static_cast<std::uint8_t>(b2 ^ 0x80)}, 3}};
    }
    if (mode == "RGBA" || mode == "RGBa" || mode == "RGBX" || mode == "CMYK") {
        return PixelRead{PixelTuple{{b0, b1, b2, b3}, 4}};
    }
    // A mode not named above is answered with its first three channels.
    return PixelRead{PixelTuple{{b0, b1, b2}, 3}};
}

// Makes Python objects, so it must run with the interpreter lock held; `read_pixel` hands over
// plain values for that reason.
PyObject* pixel_to_python(const PixelRead& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return PyLong_FromLongLong(*i);
    if (const auto* f = std::get_if<double>(&v)) return PyFloat_FromDouble(*f);
    const auto& t = std::get<PixelTuple>(v);
    return int_tuple(std::span(t.items).first(t.n));
}

// ---------------------------------------------------------------------------
// putpixel

bool is_list_or_tuple(PyObject* o) { return PyList_Check(o) || PyTuple_Check(o); }

// isinstance(o, collections.abc.Sequence); an error of the test is reported as
// unraisable and counts as false.
bool is_abc_sequence(PyObject* o) {
    // The lookup runs once, on the first call. A failed one is remembered as null, and later calls
    // then answer false without importing again.
    static PyObject* sequence_abc = [] {
        PyRef abc(PyImport_ImportModule("collections.abc"));
        PyObject* s = abc ? PyObject_GetAttrString(abc.get(), "Sequence") : nullptr;
        if (!s) PyErr_Clear();
        return s;  // kept for the life of the process
    }();
    if (!sequence_abc) return false;
    const int r = PyObject_IsInstance(o, sequence_abc);
    if (r < 0) {
        PyErr_WriteUnraisable(o);
        return false;
    }
    return r == 1;
}

// The indices a new palette entry must not take: info["background"], then info["transparency"].
std::optional<std::vector<std::int32_t>> reserved_indices(PyObject* info) {
    std::vector<std::int32_t> out;
    // With no info dict nothing is reserved; an empty list is a valid answer, unlike nullopt,
    // which means an error is set.
    if (!info) return out;
    for (const char* key : {"background", "transparency"}) {
        PyRef k(PyUnicode_FromString(key));
        if (!k) return std::nullopt;
        PyObject* v = PyDict_GetItemWithError(info, k.get());  // borrowed
        if (!v) {
            // A null result means either a missing key or a failed lookup; only the error state
            // tells them apart.
            if (PyErr_Occurred()) return std::nullopt;
            continue;
        }
        const double d = PyFloat_AsDouble(v);
        // -1.0 is both a legal number and the failure mark, so the error state is asked as well. A
        // value that is no number, such as a bytes transparency, reserves nothing and is skipped.
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        // Only whole numbers that can be a palette index count: 12 and 12.0 are kept, 12.5 and 256
        // are not. The range test must come before the cast, since casting a double beyond the
        // 32-bit range is undefined.
        if (d >= 0.0 && d <= 255.0 && d == static_cast<double>(static_cast<std::int32_t>(d))) {
            out.push_back(static_cast<std::int32_t>(d));
        }
    }
    return out;
}

// Carries a resolved palette colour from `prepare_palette_colour` to the write, across the
// coordinate checks that lie between them.
struct PaletteColour {
    image::PreparedPut put;
    PyRef alpha;  // the fourth item of a "PA" colour, kept aside
};

// The palette colour of a "P" or "PA" write into `held` (whose exclusive borrow the caller holds),
// resolved; false with the error set. Leaves `prepared` empty when the value is no palette colour.
// Where only the indices the pixels hold tell a free entry, the pending writes of `held` are
// written where they lie first, so that the counts its indices keep answer (the writes cost what
// they touch, not a pass over the plane).
bool prepare_palette_colour(image::Image& held, std::string_view mode, PyObject* value, PyObject* info,
                            std::optional<PaletteColour>& prepared) {
    // Returning true with `prepared` empty tells the caller to convert the value in the ordinary
    // way, so a plain index such as 7 takes that road.
    if ((mode != "P" && mode != "PA") || !is_list_or_tuple(value)) return true;
    const Py_ssize_t n = PyObject_Length(value);
    if (n < 0) return false;
    if (n != 3 && n != 4) return true;

    PaletteColour colour;
    // How many leading items make up the palette colour; a fourth item may be alpha of the pixel,
    // alpha of the palette entry, or only a check.
    Py_ssize_t take = 3;
    if (mode == "PA") {
        if (n == 4) {
            colour.alpha = PyRef(PySequence_GetItem(value, 3));
            if (!colour.alpha) return false;
        }
    } else if (held.palette_mode() == "RGBA") {
        // An RGBA palette takes the colour whole, with three or four items as given.
        take = n;
    } else if (n == 4) {
        // For any other palette the fourth item is accepted only if Python finds it equal to 255,
        // and is then dropped: (1, 2, 3, 255) becomes (1, 2, 3), and 255.0 passes too.
        PyRef fourth(PySequence_GetItem(value, 3));
        if (!fourth) return false;
        PyRef opaque_value(PyLong_FromLong(255));
        PyRef eq(opaque_value ? PyObject_RichCompare(fourth.get(), opaque_value.get(), Py_EQ) : nullptr);
        if (!eq) return false;
        // A rich comparison may return an object that is not a bool, and asking for its truth can
        // itself raise.
        const int opaque = PyObject_IsTrue(eq.get());
        if (opaque < 0) return false;
        if (!opaque) {
            PyErr_SetString(PyExc_ValueError, "cannot add non-opaque RGBA color to RGB palette");
            return false;
        }
    }
    // Copies the chosen items into a fresh tuple, so that the conversion sees exactly `take` of
    // them, whatever sequence was passed.
    PyRef chosen(PyTuple_New(take));
    if (!chosen) return false;
    for (Py_ssize_t i = 0; i < take; ++i) {
        // This returns a new reference, which `PyTuple_SetItem` then takes over.
        PyObject* item = PySequence_GetItem(value, i);
        if (!item) return false;
        PyTuple_SetItem(chosen.get(), i, item);
    }
    auto converted = putpixel_value_from_python(chosen.get(), mode);
    if (!converted) return false;
    auto reserved = reserved_indices(info);
    if (!reserved) return false;
    const bool asks = held.palette_put_reads_indices(*converted, *reserved);
    if (asks) {
        if (Status s = settle_held_writes(held); !s) {
            map_error(std::move(s).error());
            return false;
        }
    }
    // A pending image asked which indices its pixels hold is evaluated: without the lock.
    const auto prepare = [&] { return held.prepare_putpixel_palette(std::move(*converted), *reserved); };
    // `prepare` moves `converted` away, so it may run only once; just one of the two branches
    // calls it. The lock stays held when the indices are not asked for or the image is already
    // loaded or paletted.
    auto resolved = asks && !held.loaded() && !held.paletted() ? binding::without_gil(prepare) : prepare();
    if (!resolved) {
        map_error(std::move(resolved).error());
        return false;
    }
    // `prepared` is filled last, so each error return above leaves it empty.
    colour.put = std::move(*resolved);
    prepared = std::move(colour);
    return true;
}

// Reads the two coordinates as signed 64-bit numbers and checks no range, so negative ones survive
// for the caller to count from the far edge.
std::optional<std::pair<std::int64_t, std::int64_t>> putpixel_xy(PyObject* xy) {
    // Lists and tuples are recognised by type first, which spares them the slower isinstance test.
    if (!is_list_or_tuple(xy) && !is_abc_sequence(xy)) {
        const std::string name = xy == Py_None ? "None" : type_name_or_object(xy);
        binding::raise(PyExc_TypeError, "argument 1 must be 2-item sequence, not " + name);
        return std::nullopt;
    }
    const Py_ssize_t n = PyObject_Length(xy);
    if (n < 0) return std::nullopt;
    if (n != 2) {
        binding::raise(PyExc_TypeError, "argument 1 must be sequence of length 2, not " + std::to_string(n));
        return std::nullopt;
    }
    std::array<std::int64_t, 2> c{};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyRef item(PySequence_GetItem(xy, i));
        if (!item) return std::nullopt;
        auto v = chops_offset_from_python(item.get());
        if (!v) return std::nullopt;
        c[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(*v);
    }
    return std::pair{c[0], c[1]};
}

}  // namespace

// Answers by the cheapest road that fits: directly from loaded RGB bytes, directly from palette
// indices, or through `read_pixel`. Both direct roads repeat the bounds check, since they index
// the storage themselves.
PyObject* image_getpixel_formatted(PyObject* self, const Args& args) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    auto xy = binding::noted(u32_pair(args[0]), "xy");
    if (!xy) return nullptr;
    const auto [x, y] = *xy;
    const image::Image& im = as_image(self)->value;

    // The commonest read needs neither evaluation nor the lock released.
    if (const auto* l = im.loaded(); l && loaded_rgb8(*l)) {
        if (x >= l->pixels->width() || y >= l->pixels->height()) {
            PyErr_SetString(PyExc_IndexError, OUT_OF_RANGE);
            return nullptr;
        }
        const auto s = l->pixels->as_bytes();
        // Widening `y` first keeps the product from wrapping at 32 bits. For width 10 and pixel
        // (3, 2) the offset is (20 + 3) * 3 = 69, and bytes 69 to 71 are returned.
        const std::size_t at = (std::size_t{y} * l->pixels->width() + x) * 3;
        return int_tuple(s.subspan(at, 3));
    }
    // A palette image's index, read from its indices without making the plane of the whole image.
    if (const auto* p = im.paletted(); p && p->indices->size() == std::uint64_t{p->width} * p->height) {
        // The size test above makes each x and y within bounds a valid position in `indices`. If
        // the sizes disagree, the general read below is used.
        if (x >= p->width || y >= p->height) {
            PyErr_SetString(PyExc_IndexError, OUT_OF_RANGE);
            return nullptr;
        }
        // Returns the index itself, not the palette colour it stands for.
        return PyLong_FromLong((*p->indices)[std::size_t{y} * p->width + x]);
    }
    // Coordinates are already plain integers here and the shared borrow is still held, so the read
    // needs nothing from Python while the lock is released.
    auto read = binding::without_gil([&] { return read_pixel(im, x, y); });
    if (!read) return map_error(std::move(read).error());
    return pixel_to_python(*read);
}

PyObject* image_putpixel_mode(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    PyObject* xy_obj = args[0];
    PyObject* value = args[1];
    PyObject* info = args[2];
    // `info` may be absent, but if given it must be a real dict, because `reserved_indices` looks
    // its keys up through the dict API.
    if (info && !PyDict_Check(info)) {
        binding::raise(PyExc_TypeError, "'" + type_name_or_object(info) + "' object is not an instance of 'dict'");
        binding::note_while_processing("info");
        return nullptr;
    }
    // A palette colour resolves before the coordinates are checked; the palette it may grow comes
    // with the write, so a bad coordinate, or a write that fails, leaves the palette as it was.
    image::Image& held = as_image(self)->value;
    auto mode = mode_of(held);
    if (!mode) return map_error(std::move(mode).error());

    std::optional<PaletteColour> palette_colour;
    if (!prepare_palette_colour(held, *mode, value, info, palette_colour)) return nullptr;

    auto xy = putpixel_xy(xy_obj);
    if (!xy) return nullptr;
    auto size = size_of(held);
    if (!size) return map_error(std::move(size).error());
    auto [x, y] = *xy;
    // A negative coordinate counts from the far edge once: with width 10, -1 becomes 9, while -11
    // becomes -1 and is rejected below.
    if (x < 0) x += size->first;
    if (y < 0) y += size->second;
    // Compared as signed 64-bit numbers. Passing this test is what lets the casts to 32 bits
    // further down keep the value.
    if (x < 0 || y < 0 || x >= std::int64_t{size->first} || y >= std::int64_t{size->second}) {
        PyErr_SetString(PyExc_IndexError, OUT_OF_RANGE);
        return nullptr;
    }

    image::PreparedPut put;
    // `pixel` refers into `put`, so both branches below fill the same object, and either form of
    // the write can take it.
    image::PutPixelValue& pixel = put.value;
    if (palette_colour) {
        put = std::move(palette_colour->put);
        // Must follow the move into `put`, as the pointer refers to the value now held there.
        auto* ints = std::get_if<std::vector<std::int64_t>>(&pixel.value);
        // A four-item "PA" colour has its alpha put in the second place of the resolved value.
        // With three items `alpha` is empty and the resolved value stays as it is.
        if (*mode == "PA" && palette_colour->alpha && ints && ints->size() >= 2) {
            auto alpha = chops_offset_from_python(palette_colour->alpha.get());
            if (!alpha) return nullptr;
            (*ints)[1] = static_cast<std::int64_t>(*alpha);
        }
    } else {
        auto converted = putpixel_value_from_python(value, *mode);
        if (!converted) return nullptr;
        pixel = std::move(*converted);
    }

    const auto ux = static_cast<std::uint32_t>(x);
    const auto uy = static_cast<std::uint32_t>(y);
    // Moves `put` or `pixel` into the image, so it may be called only once.
    const auto write = [&](image::Image& im) -> Status {
        if (const auto* packed = std::get_if<std::int64_t>(&pixel.value); packed && *mode == "RGB") {
            // A packed RGB integer is taken apart from its lowest byte: 0x010203 gives 3, 2, 1 and
            // 0. The unsigned cast makes a negative number count by its bits, so -1 gives 255 four
            // times.
            const auto bits = static_cast<std::uint64_t>(*packed);
            const auto byte = [bits](int k) { return static_cast<std::uint8_t>(bits >> (8 * k)); };
            return im.putpixel(ux, uy, byte(0), byte(1), byte(2), byte(3));
        }
        if (palette_colour) return im.putpixel_prepared(ux, uy, std::move(put));
        return im.putpixel_value(ux, uy, std::move(pixel));
    };
    // A write into an "I", "F" or 16-bit grey image is made in place unless the image takes a
    // record (`put_appends`; a concrete one asks as it writes), a pending one evaluated first with
    // the lock released; other writes append a record, which evaluates and copies nothing.
    const bool in_place =
        (mode->starts_with('I') || mode->starts_with('F')) && (held.pipeline() == nullptr || !held.put_appends(*mode));
    Status written = in_place ? change_in_place(held, write) : write(held);
    if (!written) return map_error(std::move(written).error());
    Py_RETURN_NONE;
}

// Fills the image from a sequence, trying the special roads for bytes and for plain lists or
// tuples before the general ones. A road that does not fit falls through to the next. Borrows live
// in short blocks, as a shared one still held would clash with the exclusive ones that follow.
PyObject* image_putdata_formatted(PyObject* self, const Args& args) {
    double scale = 1.0;
    double offset = 0.0;
    if (args[1]) {
        auto v = binding::noted(binding::to_f64(args[1]), "scale");
        if (!v) return nullptr;
        scale = *v;
    }
    if (args[2]) {
        auto v = binding::noted(binding::to_f64(args[2]), "offset");
        if (!v) return nullptr;
        offset = *v;
    }
    PyObject* data = args[0];
    const auto not_a_sequence = [] {
        PyErr_SetString(PyExc_TypeError, "argument must be a sequence");
        return nullptr;
    };
    if (!data || !PySequence_Check(data)) return not_a_sequence();
    const Py_ssize_t length = PySequence_Size(data);
    if (length < 0) {
        // The error from asking the length is replaced by the one TypeError used for unsuitable
        // data.
        PyErr_Clear();
        return not_a_sequence();
    }
    const auto count = static_cast<std::uint64_t>(length);

    putdata::ItemKind kind;
    bool empty = false;
    bool i16 = false;
    {
        Borrow b = Borrow::shared(as_image(self)->flag);
        if (!b) return nullptr;
        const image::Image& im = as_image(self)->value;
        auto size = size_of(im);
        if (!size) return map_error(std::move(size).error());
        // Fewer values than pixels are accepted, more are not: a 4 by 3 image takes up to 12. The
        // product is made in 64 bits so that large sizes do not wrap.
        if (count > std::uint64_t{size->first} * size->second) {
            return map_error(error::type_error("too many data entries"));
        }
        empty = size->first == 0 || size->second == 0;
        // Read first so that the writes below find the mode at hand.
        auto mode = mode_of(im);
        if (!mode) return map_error(std::move(mode).error());
        // Remembered for the list road below, which runs after this borrow has ended.
        i16 = is_i16_family(*mode);
        auto k = im.putdata_value_kind();
        if (!k) return map_error(std::move(k).error());
        kind = {k->first, k->second};
    }

    if (PyBytes_Check(data)) {
        char* raw = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(data, &raw, &n) < 0) return nullptr;
        // A view of the bytes object's own memory, not a copy; it holds while the caller keeps
        // `data` alive.
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw), static_cast<std::size_t>(n));
        {
            Borrow b = Borrow::exclusive(as_image(self)->flag);
            if (!b) return nullptr;
            // The shared road can only take the whole string as it is; copy it only then.
            std::shared_ptr<const std::vector<std::uint8_t>> shared;
            // `count` comes from the object's own length, which a subclass of bytes can override,
            // so it is compared with the real size. In the other cases `shared` stays null.
            if (count == bytes.size() && scale == 1.0 && offset == 0.0) {
                shared = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
            }
            auto done = as_image(self)->value.putdata_shared_bytes_fast_path(std::move(shared), count, scale, offset);
            if (!done) return map_error(std::move(done).error());
            // The result has three outcomes: an error, true when the data was taken, and false
            // when the next road must be tried.
            if (*done) Py_RETURN_NONE;
        }
        {
            Borrow b = Borrow::exclusive(as_image(self)->flag);
            if (!b) return nullptr;
            image::Image& held = as_image(self)->value;
            // A 16-bit grey image takes the bytes in place (an empty one stays as it is): a pending
            // one is evaluated first, without the lock (which the bytes, a Python object, need).
            if (!empty && !held.loaded() && !held.paletted()) {
                auto mode = mode_of(held);
                if (!mode) return map_error(std::move(mode).error());
                if (is_i16_family(*mode)) {
                    if (auto s = change_released(held, [](image::Image& im) { return im.load(); }); !s) {
                        return map_error(std::move(s).error());
                    }
                }
            }
            auto done = held.putdata_bytes_fast_path(bytes, count, scale, offset);
            if (!done) return map_error(std::move(done).error());
            if (*done) Py_RETURN_NONE;
        }
    } else if (Py_IS_TYPE(data, &PyList_Type) || Py_IS_TYPE(data, &PyTuple_Type)) {
        // Only exact lists and tuples come here; a subclass, which may supply its items
        // differently, goes to the sequence roads.
        const bool list = Py_IS_TYPE(data, &PyList_Type);
        bool typed = true;
        // A list can change length, so its size is read again at each step to keep the index
        // within it; a tuple cannot.
        for (Py_ssize_t i = 0; typed && i < length && (!list || i < PyList_Size(data)); ++i) {
            PyObject* item = list ? PyList_GetItem(data, i) : PyTuple_GetItem(data, i);
            // Exact types again: a bool is a subclass of int, so one True in the list sends it to
            // the sequence roads. Floats are let through only when the mode does not take tuples.
            typed = Py_IS_TYPE(item, &PyLong_Type) || (!kind.tuple_capable && Py_IS_TYPE(item, &PyFloat_Type));
        }
        if (typed) {
            std::optional<image::PutDataInput> input;
            // Integers are tried first. If one does not fit, such as 2**63, the error is dropped
            // and the data is read as floats where the mode allows it; otherwise `input` stays
            // empty and the sequence roads decide.
            if (auto ints = binding::to_i64_list(data)) {
                input = std::move(*ints);
            } else {
                PyErr_Clear();
                if (!kind.tuple_capable) {
                    if (auto floats = binding::to_f64_list(data)) input = std::move(*floats);
                    else PyErr_Clear();
                }
            }
            if (input) {
                // The borrow is taken only after the whole list has been converted, so a failed
                // conversion has changed nothing.
                Borrow b = Borrow::exclusive(as_image(self)->flag);
                if (!b) return nullptr;
                // A 16-bit grey image takes the values in place; every other mode appends them as a
                // record, evaluating nothing.
                const auto write = [&](image::Image& im) { return im.putdata_input(*input, scale, offset); };
                Status done = i16 ? change_in_place(as_image(self)->value, write) : write(as_image(self)->value);
                if (!done) return map_error(std::move(done).error());
                Py_RETURN_NONE;
            }
        }
    }

    auto exact = putdata::putdata_exact_sequence(self, data, count, kind, scale, offset);
    // An empty result means an error is set, while false inside it means the data was not handled
    // and the generic road must take it.
    if (!exact) return nullptr;
    if (!*exact && !putdata::putdata_generic_sequence(self, data, count, kind, scale, offset)) return nullptr;
    Py_RETURN_NONE;
}

namespace {

using DataResult = std::variant<std::vector<std::uint8_t>, std::vector<double>, std::vector<std::int64_t>>;

// Collects the pixel values as bytes, doubles or integers, depending on the mode. It runs without
// the interpreter lock, so turning them into Python objects is left to the caller.
Result<DataResult> scalar_data(const image::Image& im, std::optional<std::int32_t> band) {
    const std::string mode = ZV_TRY(im.mode());
    if (!is_scalar_mode(mode)) return DataResult{ZV_TRY(im.getdata(band))};
    // A scalar mode has a single value per pixel, so naming a band is an error here, even band 0.
    if (band) return std::unexpected(error::value_error("image has wrong mode"));
    const image::SharedDynamic px = ZV_TRY(im.materialized_shared());
    if (is_i16_family(mode)) {
        const auto grey = px->to_luma16();
        return DataResult{std::vector<std::int64_t>(grey.samples().begin(), grey.samples().end())};
    }
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(px->width(), px->height(), 4));
    const auto bytes = px->as_bytes();
    // The loops below read four bytes per pixel, so the storage must be exactly width * height * 4
    // bytes long; a 10 by 5 image needs 200.
    if (dims.byte_count != bytes.size()) {
        return std::unexpected(error::internal_error(mode + " image has invalid scalar storage"));
    }
    const std::size_t n = bytes.size() / 4;
    if (mode == "F") {
        std::vector<double> out(n);
        // Widening to double is exact, so Python sees the stored float: 0.1 comes back as about
        // 0.10000000149.
        for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(le32(bytes, 4 * i));
        return DataResult{std::move(out)};
    }
    std::vector<std::int64_t> out(n);
    // The cast restores the sign before the value is widened to 64 bits.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int32_t>(le32(bytes, 4 * i));
    return DataResult{std::move(out)};
}

}  // namespace

PyObject* image_getdata_formatted(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    const image::Image& im = as_image(self)->value;
    std::optional<std::int32_t> band;
    // None asks for all bands and leaves `band` empty.
    if (args[0] != Py_None) {
        band = binding::noted(binding::to_i32(args[0]), "band");
        if (!band) return nullptr;
    }
    auto data = binding::without_gil([&] { return scalar_data(im, band); });
    if (!data) return map_error(std::move(data).error());
    // The alternative held decides the Python type: bytes become one bytes object, while the
    // numbers are converted item by item.
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*data)) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                         static_cast<Py_ssize_t>(bytes->size()));
    }
    if (const auto* floats = std::get_if<std::vector<double>>(&*data)) return binding::sequence_to_python(*floats, PyFloat_FromDouble);
    return binding::sequence_to_python(std::get<std::vector<std::int64_t>>(*data), [](std::int64_t v) { return PyLong_FromLongLong(v); });
}

// Takes a band by number or by name. Both forms are read into plain C++ values first, because the
// search and the extraction run with the lock released.
PyObject* image_getchannel(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    std::variant<std::int32_t, std::string> channel;
    if (auto index = binding::to_i32(args[0])) {
        channel = *index;
    } else {
        // Not being an integer is no failure yet; the error is cleared so that the argument can be
        // tried as a name.
        PyErr_Clear();
        auto name = binding::to_str(args[0]);
        if (!name) {
            raise_cannot_interpret(args[0]);
            return nullptr;
        }
        channel = std::move(*name);
    }
    const image::Image& im = as_image(self)->value;
    auto band = binding::without_gil([&]() -> Result<image::Image> {
        if (const auto* index = std::get_if<std::int32_t>(&channel)) {
            // The cast turns -1 into 4294967295, so a negative number does not count from the end.
            return im.getchannel(static_cast<std::uint32_t>(*index));
        }
        const auto& name = std::get<std::string>(channel);
        const auto bands = ZV_TRY(im.getbands());
        // A name is turned into its position: with bands R, G and B, "G" gives 1. The comparison
        // is exact, so "g" does not match.
        for (std::size_t i = 0; i < bands.size(); ++i) {
            if (bands[i] == name) return im.getchannel(static_cast<std::uint32_t>(i));
        }
        return std::unexpected(error::value_error("The image has no channel \"" + name + "\""));
    });
    if (!band) return map_error(std::move(band).error());
    return wrap_image(std::move(*band));
}

// Sets alpha from another image or from one integer for the whole picture.
PyObject* image_putalpha_input(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    PyObject* alpha = args[0];
    // Tells an error apart from an argument that is simply no image; both leave `alpha_image`
    // empty, but only the second goes on to be read as an integer.
    bool failed = false;
    std::optional<image::Image> alpha_image = wrapped_image_from_python(alpha, self, &failed);
    if (failed) return nullptr;
    std::uint8_t constant = 0;
    if (!alpha_image) {
        auto v = binding::to_i64(alpha);
        if (!v) {
            raise_cannot_interpret(alpha);
            return nullptr;
        }
        // Clamped before the cast, so 300 becomes 255 and -5 becomes 0; the cast alone would turn
        // 300 into 44.
        constant = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*v, 0, 255));
    }
    image::Image& im = as_image(self)->value;
    auto done = change_released(im, [&](image::Image& work) {
        return alpha_image ? work.putalpha_data(*alpha_image) : work.putalpha(constant);
    });
    if (!done) return map_error(std::move(done).error());
    Py_RETURN_NONE;
}

}  // namespace zarvel::_core
