// Image metadata and transparency methods: compatibility_info, getexif, palette_mode,
// has_transparency_data, apply_transparency.

#include "image_metadata.hpp"

#include <utility>

#include "convert.hpp"
#include "errors.hpp"
#include "image/info.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;

// Builds the Python info object under a shared borrow, which has to be held before the image value
// is touched. A failed borrow ends the call with nullptr.
PyObject* image_compatibility_info(PyObject* self, const Args&) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    const image::Image& im = as_image(self)->value;
    // An opened JPEG's EXIF block is read out of its bytes once, with the lock released.
    if (!im.exif_at_hand()) return image_info_to_python(binding::without_gil([&] { return im.compatibility_info(); }));
    return image_info_to_python(im.compatibility_info());
}

// Returns the EXIF block as Python bytes and keeps that object on the image, so repeated calls
// hand out the same one while the block stays the same.
PyObject* image_getexif(PyObject* self, const Args&) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    PyImage* im = as_image(self);
    const image::Image& value = im->value;
    // Read out of an opened JPEG's bytes once, with the lock released; the same block after that.
    image::SharedBytes exif =
        value.exif_at_hand() ? value.getexif() : binding::without_gil([&] { return value.getexif(); });
    // No block gives empty bytes, and the cached pair is left as it was.
    if (!exif) return PyBytes_FromStringAndSize("", 0);
    // exif_bytes matches only the block held in exif_block, so a different block forces a rebuild.
    if (im->exif_bytes == nullptr || im->exif_block != exif) {
        const auto* data = reinterpret_cast<const char*>(exif->data());
        PyObject* made = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(exif->size()));
        // Returning before either field changes keeps the old pair consistent.
        if (!made) return nullptr;
        // The old reference is dropped only after both fields are updated. It is null on the first
        // call, which Py_XDECREF accepts.
        PyObject* old = std::exchange(im->exif_bytes, made);
        im->exif_block = std::move(exif);
        Py_XDECREF(old);
    }
    // The image keeps its own reference and the caller gets another.
    return Py_NewRef(im->exif_bytes);
}

PyObject* image_palette_mode(PyObject* self, const Args&) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    const auto mode = as_image(self)->value.palette_mode();
    if (!mode) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(mode->data(), static_cast<Py_ssize_t>(mode->size()));
}

PyObject* image_has_transparency_data(PyObject* self, const Args&) {
    Borrow b = Borrow::shared(as_image(self)->flag);
    if (!b) return nullptr;
    return PyBool_FromLong(as_image(self)->value.has_transparency_data() ? 1 : 0);
}

// Changes the image itself, hence the exclusive borrow, and returns None instead of a new image.
PyObject* image_apply_transparency(PyObject* self, const Args&) {
    Borrow b = Borrow::exclusive(as_image(self)->flag);
    if (!b) return nullptr;
    image::Image& im = as_image(self)->value;
    auto done = change_released(im, [](image::Image& work) { return work.apply_transparency(); });
    if (!done) return map_error(std::move(done).error());
    Py_RETURN_NONE;
}

}  // namespace zarvel::_core
