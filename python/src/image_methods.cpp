// The methods and getters of the Python class `Image`.

#include "image_methods.hpp"

#include <string>

#include "backend.hpp"
#include "color_lut.hpp"
#include "errors.hpp"
#include "image_compose.hpp"
#include "image_convert.hpp"
#include "image_point.hpp"
#include "image_geometry.hpp"
#include "image_filters.hpp"
#include "image_metadata.hpp"
#include "image_open_save.hpp"
#include "image_pixels.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::CallableKind;

namespace {

// Returns a new Python image around im.copy(). The two steps have a fixed order: pending writes
// are settled before the shared borrow is taken, so that copy() starts from pixels which already
// hold them. The result of settling is discarded on purpose, which means a failure there does not
// stop the copy.
PyObject* image_copy(PyObject* self, const Args&) {
    // Writes pending in pixels the image alone holds go there first, where they need nothing else
    // evaluated: the copy then shares what they wrote, where two images sharing the writes would
    // evaluate them into a copy. A failure is left to the reads.
    (void)settle_writes_alone(self);
    return with_shared(self, [](const image::Image& im) { return wrap_image(im.copy()); });
}

// Wraps the very image value it is given, without calling copy() and without settling pending
// writes first. That is the difference from image_copy, so the two can't be swapped for one
// another.
PyObject* image_clone_handle(PyObject* self, const Args&) {
    return with_shared(self, [](const image::Image& im) { return wrap_image(im); });
}

// Reports frame 0 whatever the image holds. The shared borrow is still taken, so the call fails
// like the other readers when the image can't be borrowed.
PyObject* image_tell(PyObject* self, const Args&) {
    return with_shared(self, [](const image::Image&) { return PyLong_FromLong(0); });
}

// Releases nothing and changes no state: it takes the shared borrow and returns None. The image
// stays usable afterwards, and calling it twice does the same as calling it once.
PyObject* image_close(PyObject* self, const Args&) {
    return with_shared(self, [](const image::Image&) { Py_RETURN_NONE; });
}

// Destructor of the capsule made by image_getim; Python runs it when the capsule's last reference
// goes away, and it frees the one byte the capsule owns.
void free_getim_byte(PyObject* capsule) noexcept {
    // PyCapsule_GetPointer compares the name and returns null on a mismatch. The string here must
    // therefore equal the one given to PyCapsule_New, or delete would get null, do nothing, and
    // the byte would leak.
    delete static_cast<unsigned char*>(PyCapsule_GetPointer(capsule, "VEK Imaging"));
}

// Hands out a capsule that points to a single zero byte, not to the pixels or to the image.
// Nothing may be read through it beyond that byte. Each call allocates its own byte, so two live
// capsules hold different pointers.
PyObject* image_getim(PyObject* self, const Args&) {
    return with_shared(self, [](const image::Image&) -> PyObject* {
        // A capsule can't hold a null pointer, as PyCapsule_New rejects it, so a real allocation
        // is needed even though the byte carries no data.
        auto* byte = new unsigned char(0);
        // From here on the capsule owns the byte. Python stores the name pointer without copying
        // the text, which works because a string literal lives as long as the program.
        PyObject* capsule = PyCapsule_New(byte, "VEK Imaging", free_getim_byte);
        // When creation fails there is no capsule to run the destructor, so the byte is freed
        // here, and the null result passes the Python error on.
        if (!capsule) delete byte;
        return capsule;
    });
}

// Gives a fresh empty dict on each call, without looking at the image. The caller owns it, and
// entries added to it don't show up in a later call.
PyObject* image_getxmp(PyObject* self, const Args&) {
    return with_shared(self, [](const image::Image&) { return PyDict_New(); });
}

// Gives a fresh empty list on each call, on the same terms as image_getxmp: the image is borrowed
// but its content is not consulted.
PyObject* image_get_child_images(PyObject* self, const Args&) {
    return with_shared(self, [](const image::Image&) { return PyList_New(0); });
}

// Returns the tuple (width, height). It borrows exclusively although the callback only sees a
// const image, so reading the attribute fails while another borrow of the same image is active.
// The width, height and mode getters follow the same rule.
PyObject* get_size(PyObject* self) {
    return with_exclusive(self, [](const image::Image& im) {
        auto size = size_of(im);
        // Finding the size can fail, so the result is tested before it is dereferenced, and the
        // failure becomes a Python exception.
        if (!size) return map_error(std::move(size).error());
        // Py_BuildValue is variadic and can't convert its arguments, so each must have exactly the
        // type its format letter names: k stands for unsigned long. Without the casts a narrower
        // value could be misread. A 640 by 480 image gives (640, 480).
        return Py_BuildValue("(kk)", static_cast<unsigned long>(size->first), static_cast<unsigned long>(size->second));
    });
}

// Takes the first half of the pair from size_of, so it agrees with item 0 of the size attribute
// and can fail in the same ways.
PyObject* get_width(PyObject* self) {
    return with_exclusive(self, [](const image::Image& im) {
        auto size = size_of(im);
        if (!size) return map_error(std::move(size).error());
        return PyLong_FromUnsignedLong(size->first);
    });
}

// Takes the second half of the pair, which is item 1 of the size attribute.
PyObject* get_height(PyObject* self) {
    return with_exclusive(self, [](const image::Image& im) {
        auto size = size_of(im);
        if (!size) return map_error(std::move(size).error());
        return PyLong_FromUnsignedLong(size->second);
    });
}

// Like the size, the mode comes back as a result that may hold an error, which is why this getter
// can raise.
PyObject* get_mode(PyObject* self) {
    return with_exclusive(self, [](const image::Image& im) {
        auto mode = mode_of(im);
        if (!mode) return map_error(std::move(mode).error());
        // The length is passed along, so the text needs no terminating zero; the cast is there
        // because Python counts sizes in a signed type.
        return PyUnicode_FromStringAndSize(mode->data(), static_cast<Py_ssize_t>(mode->size()));
    });
}

// Needs only a shared borrow, unlike the other four getters, and has no error path of its own: an
// image without a format name gives None.
PyObject* get_format(PyObject* self) {
    return with_shared(self, [](const image::Image& im) -> PyObject* {
        const auto name = im.format_name();
        if (!name) Py_RETURN_NONE;
        return PyUnicode_FromStringAndSize(name->data(), static_cast<Py_ssize_t>(name->size()));
    });
}

// Every item of the class, in the order Python lists them.
constexpr binding::FunctionTable<79> IMAGE_METHODS{
    "Image",
    {
        {"new($cls, mode, size, color=None)", "", image_new, CallableKind::ClassMethod},
        {"effect_noise_from_size(size, sigma)", "", image_effect_noise_from_size, CallableKind::StaticMethod},
        {"open($cls, fp, mode=None, formats=None)", "", image_open, CallableKind::ClassMethod},
        {"validate_open_source($cls, fp)", "", image_validate_open_source, CallableKind::ClassMethod},
        {"validate_open_inputs($cls, mode=None, formats=None)", "", image_validate_open_inputs, CallableKind::ClassMethod},
        {"save($self, fp, format)", "", reading<image_save, Reads::Whole>, CallableKind::Method},
        {"resize($self, size, resample=None, box_coords=None, reducing_gap=None)", "", reading<image_resize, Reads::Derives>, CallableKind::Method},
        {"crop($self, box_coords)", "", image_crop, CallableKind::Method},
        {"rotate($self, angle, resample=None, expand=None, center=None, translate=None, fillcolor=None)", "", reading<image_rotate, Reads::Derives>, CallableKind::Method},
        {"transpose($self, method)", "", reading<image_transpose, Reads::Derives>, CallableKind::Method},
        {"convert($self, mode=None, matrix=None, dither=None, palette=None, colors=None)", "", reading<image_convert, Reads::Derives>, CallableKind::Method},
        {"paste($self, im, box_coords=None, mask=None)", "", image_paste, CallableKind::Method},
        {"split($self)", "", reading<image_split, Reads::Derives>, CallableKind::Method},
        {"filter($self, filter_type)", "", reading<image_filter, Reads::Derives>, CallableKind::Method},
        {"filter_name($self, filter_type)", "", image_filter_name, CallableKind::Method},
        {"validate_filter($self, filter_name)", "", image_validate_filter, CallableKind::Method},
        {"kernel_filter($self, kernel, scale, offset, size)", "", reading<image_kernel_filter, Reads::Derives>, CallableKind::Method},
        {"copy($self)", "", image_copy, CallableKind::Method},
        {"_clone_handle($self)", "", image_clone_handle, CallableKind::Method},
        {"tobytes_unpacked($self)", "", reading<image_tobytes_unpacked, Reads::Whole>, CallableKind::Method},
        {"tobytes_encoded($self, mode, encoder_name, args)", "", reading<image_tobytes_encoded, Reads::Whole>, CallableKind::Method},
        {"lock_active_backend($self)", "Lock a lazy image pipeline to the sole active compute backend.\n\nThis keeps an explicitly selected SIMD or GPU process from silently\nbenchmarking CPU fallback. Ordinary multi-backend routing is unchanged.", image_lock_active_backend, CallableKind::Method},
        {"getpalette_with_input($self, rawmode=None)", "", image_getpalette_with_input, CallableKind::Method},
        {"indexed_color_table($self, mode)", "", image_indexed_color_table, CallableKind::Method},
        {"palette_mode($self)", "", image_palette_mode, CallableKind::Method},
        {"has_transparency_data($self)", "", image_has_transparency_data, CallableKind::Method},
        {"apply_transparency($self)", "", image_apply_transparency, CallableKind::Method},
        {"putpalette($self, data, rawmode=\"RGB\")", "", image_putpalette, CallableKind::Method},
        {"get_child_images($self)", "", image_get_child_images, CallableKind::Method},
        {"getexif($self)", "", image_getexif, CallableKind::Method},
        {"getxmp($self)", "", image_getxmp, CallableKind::Method},
        {"getim($self)", "", image_getim, CallableKind::Method},
        {"thumbnail($self, size, resample=None)", "", reading<image_thumbnail, Reads::Derives>, CallableKind::Method},
        {"quantize($self, colors=None, method=None, kmeans=None, dither=None, palette=None)", "", reading<image_quantize, Reads::Whole>, CallableKind::Method},
        {"getbbox($self, alpha_only)", "", reading<image_getbbox, Reads::Whole>, CallableKind::Method},
        {"getextrema_formatted($self)", "Return extrema formatted as VEK expects.", reading<image_getextrema_formatted, Reads::Whole>, CallableKind::Method},
        {"getbands($self)", "Return the band names of the active image from the library.", image_getbands, CallableKind::Method},
        {"stat_formatted($self, mask=None)", "", reading<image_stat_formatted, Reads::Whole>, CallableKind::Method},
        {"histogram_with_input($self, mask=None)", "", reading<image_histogram_with_input, Reads::Whole>, CallableKind::Method},
        {"gaussian_blur($self, radius=None)", "", reading<image_gaussian_blur, Reads::Derives>, CallableKind::Method},
        {"unsharp_mask($self, radius, percent, threshold)", "", reading<image_unsharp_mask, Reads::Derives>, CallableKind::Method},
        {"max_filter($self, size)", "", reading<image_max_filter, Reads::Derives>, CallableKind::Method},
        {"min_filter($self, size)", "", reading<image_min_filter, Reads::Derives>, CallableKind::Method},
        {"median_filter($self, size)", "", reading<image_median_filter, Reads::Derives>, CallableKind::Method},
        {"box_blur($self, radius=None)", "", reading<image_box_blur, Reads::Derives>, CallableKind::Method},
        {"mode_filter($self, size)", "", reading<image_mode_filter, Reads::Derives>, CallableKind::Method},
        {"rank_filter($self, size, rank)", "", reading<image_rank_filter, Reads::Derives>, CallableKind::Method},
        {"color3dlut($self, size, table, channels, target_mode)", "", reading<image_color3dlut, Reads::Derives>, CallableKind::Method},
        {"getchannel($self, channel)", "", reading<image_getchannel, Reads::Derives>, CallableKind::Method},
        {"load($self)", "", image_load, CallableKind::Method},
        {"putalpha_input($self, alpha)", "", image_putalpha_input, CallableKind::Method},
        {"reduce($self, factor, box_coords)", "", reading<image_reduce, Reads::Derives>, CallableKind::Method},
        {"alpha_composite($self, im, dest=None, source=None)", "", image_alpha_composite, CallableKind::Method},
        {"getcolors_formatted($self, maxcolors)", "Return getcolors formatted as VEK expects.", reading<image_getcolors_formatted, Reads::Whole>, CallableKind::Method},
        {"getdata_formatted($self, band)", "Return getdata formatted as VEK expects.", reading<image_getdata_formatted, Reads::Whole>, CallableKind::Method},
        {"getprojection($self)", "", reading<image_getprojection, Reads::Whole>, CallableKind::Method},
        {"entropy_with_input($self, mask=None)", "", reading<image_entropy_with_input, Reads::Whole>, CallableKind::Method},
        {"seek($self, frame)", "", image_seek, CallableKind::Method},
        {"tell($self)", "", image_tell, CallableKind::Method},
        {"point($self, input, mode=None)", "Apply a sequence or callable lookup table through the library's public path.", reading<image_point, Reads::Derives>, CallableKind::Method},
        {"effect_spread($self, distance)", "", reading<image_effect_spread, Reads::Derives>, CallableKind::Method},
        {"transform($self, size, method, data=None, resample=0, fill=1, fillcolor=None)", "", reading<image_transform, Reads::Derives>, CallableKind::Method},
        {"frombytes(mode, size, data, decoder_name=\"raw\")", "", image_frombytes, CallableKind::StaticMethod},
        {"remap_palette($self, dest_map, source_palette=None)", "", reading<image_remap_palette, Reads::Derives>, CallableKind::Method},
        {"tobitmap($self)", "", reading<image_tobitmap, Reads::Whole>, CallableKind::Method},
        {"close($self)", "", image_close, CallableKind::Method},
        {"verify($self)", "", image_verify, CallableKind::Method},
        {"enhance_brightness($self, factor)", "", reading<image_enhance_brightness, Reads::Derives>, CallableKind::Method},
        {"contrast_degenerate($self)", "", reading<image_contrast_degenerate, Reads::Whole>, CallableKind::Method},
        {"enhance_contrast($self, factor)", "", reading<image_enhance_contrast, Reads::Derives>, CallableKind::Method},
        {"enhance_color($self, factor)", "", reading<image_enhance_color, Reads::Derives>, CallableKind::Method},
        {"color_degenerate($self)", "", reading<image_color_degenerate, Reads::Whole>, CallableKind::Method},
        {"color_transparency($self, value)", "", reading<image_color_transparency, Reads::Derives>, CallableKind::Method},
        {"enhance_sharpness($self, factor)", "", reading<image_enhance_sharpness, Reads::Derives>, CallableKind::Method},
        {"getpixel_formatted($self, xy)", "", reading<image_getpixel_formatted, Reads::Whole>, CallableKind::Method},
        {"putdata_formatted($self, data, scale=1.0, offset=0.0)", "", image_putdata_formatted, CallableKind::Method},
        {"putpixel_mode($self, xy, value, info=None)", "Mode-aware putpixel: expands values according to VEK's per-mode semantics.", image_putpixel_mode, CallableKind::Method},
        {"compatibility_info($self)", "", image_compatibility_info, CallableKind::Method},
        {"converted_compatibility_info($self, target_mode)", "", image_converted_compatibility_info, CallableKind::Method},
    },
};

}  // namespace

// The table is a template argument, so it must stay a constexpr object. Its size, 79, matches its
// rows and changes with them. A row's signature text must suit its kind: $self for methods, $cls
// for class methods, neither for static ones. A new row must also choose its wrapping: save and
// histogram_with_input use Reads::Whole, resize and convert use Reads::Derives, while in-place
// changes such as paste are listed bare.
PyMethodDef* image_method_defs() { return binding::method_defs<IMAGE_METHODS>(); }

// Pairs each attribute name with the function that reads it; no setter is supplied here. The
// vector is returned by value, and the names are string literals, so they outlive it.
std::vector<binding::GetterDef> image_getters() {
    return {{"size", get_size}, {"width", get_width}, {"height", get_height}, {"mode", get_mode}, {"format", get_format}};
}

}  // namespace zarvel::_core
