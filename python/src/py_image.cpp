// `_core::PyImage`: the Python object of class `Image`.

#include "py_image.hpp"

#include <memory>
#include <string>

#include "binding/log_bridge.hpp"
#include "errors.hpp"
#include "image_methods.hpp"

namespace zarvel::_core {

using binding::Borrow;
using binding::PyRef;

namespace {

// Takes `im` over and returns a new reference, or passes on the null of `new_native`. The fields
// `PyImage` adds to the common native object are set up here, because `image_dealloc` clears and
// destroys all three, used or not.
PyObject* new_image(PyTypeObject* type, image::Image im) {
    PyObject* o = binding::new_native(type, std::move(im));
    if (o) {
        PyImage* p = as_image(o);
        // `exif_block` is a C++ object with a destructor, so its lifetime is begun explicitly here
        // and ended by `destroy_at` in `image_dealloc`; assigning to it instead would act on an
        // object never constructed.
        std::construct_at(&p->exif_block);
        p->exif_bytes = nullptr;
        p->handed_by = nullptr;
    }
    return o;
}

// The added fields go first: `native_dealloc` ends the object itself, so nothing of `p` may be
// touched after it.
void image_dealloc(PyObject* o) noexcept {
    PyImage* p = as_image(o);
    Py_CLEAR(p->exif_bytes);
    Py_CLEAR(p->handed_by);
    std::destroy_at(&p->exif_block);
    binding::native_dealloc<image::Image>(o);
}

// `Image()` takes no arguments and gives a 1x1 RGB image. `type` is passed on, so a subclass gets
// an object of its own class, unlike `wrap_image`.
PyObject* image_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static constinit binding::ConstructorSignature sig("__new__()", "Image");
    // C++ has no arrays of length zero, so one unused element stands behind the empty span.
    PyObject* none[1];
    if (!sig.bind(args, kwargs, std::span<PyObject*>(none, 0))) return nullptr;
    try {
        auto im = image::Image::new_(1, 1, "RGB", 0);
        if (!im) return map_error(std::move(im).error());
        return new_image(type, std::move(*im));
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
        return nullptr;
    }
}

// A size of 640x480 in mode L without a format gives "<Image size=640x480 mode=L format=Unknown>".
// Failures to read the size or mode become text instead of exceptions; only a refused borrow or
// lack of memory returns null.
PyObject* repr_text(PyObject* self) noexcept {
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    try {
        const image::Image& im = as_image(self)->value;
        auto size = size_of(im);
        if (!size) return PyUnicode_FromString("<Image [error loading]>");
        auto mode = mode_of(im);
        const std::string mode_text = mode ? *mode : std::string("?");
        const auto format = im.format_name();
        const std::string text = "<Image size=" + std::to_string(size->first) + "x" + std::to_string(size->second) +
                                 " mode=" + mode_text + " format=" + std::string(format ? *format : "Unknown") + ">";
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
        return nullptr;
    }
}

// Reading the size and mode may evaluate the image, which may log.
PyObject* image_tp_repr(PyObject* self) noexcept { return binding::end_call(repr_text(self)); }

}  // namespace

// A failed creation leaves `type` null, so the next call tries again; after a success the same
// object is returned each time.
PyObject* image_type() noexcept {
    static PyObject* type = nullptr;
    if (type) return type;
    try {
        binding::ClassSpec spec{
            .qualified_name = "zarvel_rs._core_parallel.Image",
            .text_signature = "()",
            .docstring = "",
            .basicsize = static_cast<int>(sizeof(PyImage)),
            .flags = Py_TPFLAGS_BASETYPE,
            .methods = image_method_defs(),
            .getters = image_getters(),
            .slots = {{Py_tp_new, reinterpret_cast<void*>(image_tp_new)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(image_dealloc)},
                      {Py_tp_repr, reinterpret_cast<void*>(image_tp_repr)}},
        };
        type = binding::make_class(spec);
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
    }
    return type;
}

PyObject* wrap_image(image::Image image) {
    PyObject* type = image_type();
    if (!type) return nullptr;
    return new_image(reinterpret_cast<PyTypeObject*>(type), std::move(image));
}

PyObject* image_result(Result<image::Image> r) {
    if (!r) return map_error(std::move(r).error());
    return wrap_image(std::move(*r));
}

std::optional<image::Image> image_from_python(PyObject* obj, PyObject* receiver, bool* failed) {
    *failed = false;
    PyObject* type = image_type();
    if (!type) {
        *failed = true;
        return std::nullopt;
    }
    // The answer has three values: a negative one means the check itself raised, which must not be
    // taken for "not an image".
    const int is_image = PyObject_IsInstance(obj, type);
    if (is_image < 0) {
        *failed = true;
        return std::nullopt;
    }
    if (!is_image) return std::nullopt;
    // The caller's borrow may be exclusive, and a shared one asked for here would then clash with
    // it.
    if (obj == receiver) return as_image(obj)->value;
    Borrow b = Borrow::shared(as_image(obj)->flag);
    if (!b) {
        *failed = true;
        return std::nullopt;
    }
    // The copy is made before `b` is destroyed, so the borrow covers it.
    return as_image(obj)->value;
}

}  // namespace zarvel::_core
