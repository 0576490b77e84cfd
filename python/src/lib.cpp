// The extension module `zarvel_rs._core_parallel`: start-up, its classes and the
// module functions.

#include <string>

#include "backend.hpp"
#include "binding/binding.hpp"
#include "binding/log_bridge.hpp"
#include "color_lut.hpp"
#include "draw.hpp"
#include "errors.hpp"
#include "font_utils.hpp"
#include "generated.hpp"
#include "image_compose.hpp"
#include "image_convert.hpp"
#include "image_font.hpp"
#include "image_geometry.hpp"
#include "image_pixels.hpp"
#include "gpu_batch.hpp"
#include "image_filters.hpp"
#include "iterator.hpp"
#include "module_array.hpp"
#include "module_chops.hpp"
#include "module_colour.hpp"
#include "point_transform.hpp"
#include "py_image.hpp"
#include "vekfont.hpp"

namespace zarvel::_core {

using binding::CallableKind;
using binding::FunctionTable;

namespace {

// Each signature's parameter order is the index order its handler reads from Args: in
// palette_getcolor_append, `palette` is args[0], r to a are args[1] to args[4], and `mode` is
// args[5]. Reordering names here without changing the handler would swap values silently. A
// default written here does not replace the handler's own: module_ops_exif_transpose and
// module_align_row_to_32 test for a null slot and apply False and 8 bits themselves, so change
// both places together. The template argument is the number of entries, 77 now, and has to follow
// when a function is added or removed.
constexpr FunctionTable<77> MODULE_FUNCTIONS{
    "",
    {
        {"transposed_font_bbox(bbox, orientation)", "", module_transposed_font_bbox, CallableKind::Function},
        {"validate_transposed_font_length(orientation)", "", module_validate_transposed_font_length, CallableKind::Function},
        {"transposed_font_orientation(orientation)", "", module_transposed_font_orientation, CallableKind::Function},
        {"ops_autocontrast(image, cutoff, mask)", "", module_ops_autocontrast, CallableKind::Function},
        {"ops_equalize(image, mask)", "", module_ops_equalize, CallableKind::Function},
        {"ops_validate_deform_resample(value)", "", module_ops_validate_deform_resample, CallableKind::Function},
        {"ops_invert(image)", "", module_ops_invert, CallableKind::Function},
        {"ops_flip(image)", "", module_ops_flip, CallableKind::Function},
        {"ops_mirror(image)", "", module_ops_mirror, CallableKind::Function},
        {"ops_posterize(image, bits)", "", module_ops_posterize, CallableKind::Function},
        {"ops_solarize(image, threshold)", "", module_ops_solarize, CallableKind::Function},
        {"ops_grayscale(image)", "", module_ops_grayscale, CallableKind::Function},
        {"ops_colorize(image, black, white, mid, blackpoint, midpoint, whitepoint)", "", module_ops_colorize, CallableKind::Function},
        {"ops_contain(image, size, filter)", "", module_ops_contain, CallableKind::Function},
        {"ops_cover(image, size, filter)", "", module_ops_cover, CallableKind::Function},
        {"ops_fit(image, size, filter, bleed, centering)", "", module_ops_fit, CallableKind::Function},
        {"ops_pad(image, size, filter, color, centering)", "", module_ops_pad, CallableKind::Function},
        {"ops_scale(image, factor, filter)", "", module_ops_scale, CallableKind::Function},
        {"ops_expand(image, border, fill)", "", module_ops_expand, CallableKind::Function},
        {"ops_crop_border(image, border)", "", module_ops_crop_border, CallableKind::Function},
        {"ops_exif_transpose(image, in_place=False)", "", module_ops_exif_transpose, CallableKind::Function},
        {"chops_add(image1, image2, scale, offset)", "", module_chops_add, CallableKind::Function},
        {"chops_subtract(image1, image2, scale, offset)", "", module_chops_subtract, CallableKind::Function},
        {"chops_multiply(image1, image2)", "", module_chops_multiply, CallableKind::Function},
        {"chops_screen(image1, image2)", "", module_chops_screen, CallableKind::Function},
        {"chops_darker(image1, image2)", "", module_chops_darker, CallableKind::Function},
        {"chops_lighter(image1, image2)", "", module_chops_lighter, CallableKind::Function},
        {"chops_difference(image1, image2)", "", module_chops_difference, CallableKind::Function},
        {"chops_duplicate(image)", "", module_chops_duplicate, CallableKind::Function},
        {"chops_invert(image)", "", module_chops_invert, CallableKind::Function},
        {"chops_add_modulo(image1, image2)", "", module_chops_add_modulo, CallableKind::Function},
        {"chops_subtract_modulo(image1, image2)", "", module_chops_subtract_modulo, CallableKind::Function},
        {"chops_constant(image, value)", "", module_chops_constant, CallableKind::Function},
        {"chops_hard_light(image1, image2)", "", module_chops_hard_light, CallableKind::Function},
        {"chops_soft_light(image1, image2)", "", module_chops_soft_light, CallableKind::Function},
        {"chops_overlay(image1, image2)", "", module_chops_overlay, CallableKind::Function},
        {"chops_logical_and(image1, image2)", "", module_chops_logical_and, CallableKind::Function},
        {"chops_logical_or(image1, image2)", "", module_chops_logical_or, CallableKind::Function},
        {"chops_logical_xor(image1, image2)", "", module_chops_logical_xor, CallableKind::Function},
        {"chops_offset(image, xoffset, yoffset)", "", module_chops_offset, CallableKind::Function},
        {"getrgb(color)", "", module_getrgb, CallableKind::Function},
        {"getcolor(color, mode)", "", module_getcolor, CallableKind::Function},
        {"palette_getcolor_append(palette, r, g, b, a, mode)", "VEK-compatible getcolor: search palette for (r,g,b[,a]), append if new. Returns index.", module_palette_getcolor_append, CallableKind::Function},
        {"palette_getcolor_validate(palette, color, mode)", "Validate a color for palette mode, append it, and return the\nupdated palette and the color index.\nHandles mode-specific logic: RGB mode rejects non-opaque RGBA,\nRGBA mode auto-fills missing alpha to 255.", module_palette_getcolor_validate, CallableKind::Function},
        {"palette_save_to_file(palette, mode, fp)", "Save palette data to a text file.", module_palette_save_to_file, CallableKind::Function},
        {"palette_to_text(palette, mode)", "Format palette as VEK-compatible text (header + 256-entry table).", module_palette_to_text, CallableKind::Function},
        {"stat_from_histogram(data)", "Compute Zarvel ImageStat values from a precomputed histogram.", module_stat_from_histogram, CallableKind::Function},
        {"image_merge(mode, bands)", "", module_image_merge, CallableKind::Function},
        {"image_blend(image1, image2, alpha)", "", module_image_blend, CallableKind::Function},
        {"image_composite(image1, image2, mask)", "", module_image_composite, CallableKind::Function},
        {"image_alpha_composite(image1, image2)", "", module_image_alpha_composite, CallableKind::Function},
        {"image_linear_gradient(mode)", "Generate a 256×256 linear gradient image from black to white.", module_image_linear_gradient, CallableKind::Function},
        {"image_radial_gradient(mode)", "Generate a 256×256 radial gradient image from white (center) to black (edges).", module_image_radial_gradient, CallableKind::Function},
        {"image_effect_mandelbrot(size, extent, quality)", "Generate a Mandelbrot set image.", module_image_effect_mandelbrot, CallableKind::Function},
        {"enable_backend(name)", "Enable a backend route for future automatic image routing.\n\nReturns true if this call changed the backend from inactive to active.", module_enable_backend, CallableKind::Function},
        {"disable_backend(name)", "Deactivate a compute backend. Returns true if it was active.", module_disable_backend, CallableKind::Function},
        {"available_backends()", "List backend implementations compiled into this extension.", module_available_backends, CallableKind::Function},
        {"parallel_feature_enabled()", "Return whether the extension was built with its optional parallel (thread-pool) feature.", module_parallel_feature_enabled, CallableKind::Function},
        {"active_backends()", "List currently active backends (priority order).", module_active_backends, CallableKind::Function},
        {"backend_enabled(name)", "Check if a specific backend is active.", module_backend_enabled, CallableKind::Function},
        {"set_pipeline_telemetry(enabled)", "Enable or disable bounded image-pipeline execution telemetry.", module_set_pipeline_telemetry, CallableKind::Function},
        {"take_pipeline_telemetry()", "", module_take_pipeline_telemetry, CallableKind::Function},
        {"set_gpu_shader_coverage(enabled)", "Enable or disable the bounded GPU shader-dispatch coverage collector.", module_set_gpu_shader_coverage, CallableKind::Function},
        {"take_gpu_shader_coverage()", "Take the embedded WGSL shader variants that actually dispatched in this\nprocess. This reports shader execution coverage; source line and branch\ncoverage require a separate WGSL instrumentation pass.", module_take_gpu_shader_coverage, CallableKind::Function},
        {"color3dlut_check_size(size)", "Validate and normalize 3D LUT size. Accepts int (converted to 3-tuple)\nor sequence of 3 ints. Each dimension must be in [2, 65].", module_color3dlut_check_size, CallableKind::Function},
        {"color3dlut_new(table_obj, size, channels=3, copy_table=True)", "Validate and flatten a 3D LUT table from Python object.\nHandles flat list of floats and list of tuples.\nAlways returns a flat list of doubles of validated length.", module_color3dlut_new, CallableKind::Function},
        {"color3dlut_generate(size, channels, callback)", "Generate a 3D LUT table by calling a Python callback for each position.\nThe callback receives (r, g, b) normalized to [0, 1] and returns a tuple\nof `channels` floats.", module_color3dlut_generate, CallableKind::Function},
        {"color3dlut_transform(table, size, channels_in, channels_out, with_normals, callback)", "Transform a 3D LUT table by calling a Python callback for each entry.\nIf `with_normals` is true, the callback receives (r_norm, g_norm, b_norm, *values).\nOtherwise, receives (*values).\nThe callback returns a tuple of `channels_out` floats.", module_color3dlut_transform, CallableKind::Function},
        {"color3dlut_repr(table_type, size, channels, target_mode)", "", module_color3dlut_repr, CallableKind::Function},
        {"kernel_validate_coefficients(kernel, size)", "", kernel_validate_coefficients, CallableKind::Function},
        {"align_row_to_32(data, width, bits_per_pixel=8)", "Align each scanline to a 4-byte boundary (Qt/BMP compatibility).\nMatches the 8-to-32-bit row padding that VEK applies.", module_align_row_to_32, CallableKind::Function},
        {"fromarray(data, mode)", "Create an image from a Python object implementing the VEK array interface.\n\nThe binding only turns Python protocols into plain values; dtype, shape,\nmode and byte-layout policy live in the image library so that every\nlanguage binding shares them.", module_fromarray, CallableKind::Function},
        {"imaging_core_to_bytes(values)", "", module_imaging_core_to_bytes, CallableKind::Function},
        {"exif_compat_fields(raw, loaded_exif)", "", module_exif_compat_fields, CallableKind::Function},
        {"imagefont_normalize_bbox(bbox)", "", module_imagefont_normalize_bbox, CallableKind::Function},
        {"imagefont_normalize_layout_engine(layout_engine)", "", module_imagefont_normalize_layout_engine, CallableKind::Function},
        {"transpose_from_int(value)", "", module_transpose_from_int, CallableKind::Function},
    },
};

// Class type objects are process-wide: made at the first import, shared by later ones.
struct ModuleClass {
    // The attribute name on the module. The class carries its own qualified name, as iterator_type
    // shows, so renaming a class means changing both.
    const char* name;
    // Returns the class, or null with the error set. iterator_type returns the pointer its static
    // holds and not a fresh reference, so the caller must not release the result.
    PyObject* (*make)();
};

// Adds `value` under `name`; the module keeps its own reference.
bool add(PyObject* module, const char* name, PyObject* value) {
    // A null `value` fails before the call, which lets a maker's result be passed straight in; the
    // maker's own error is then the one the import reports. PyModule_AddObjectRef takes a new
    // reference and never steals the one passed. With a stealing call, dropping the module would
    // release the reference that the process-wide statics rely on, and the next import would use a
    // dead class.
    return value && PyModule_AddObjectRef(module, name, value) == 0;
}

// Runs once for each module object, after the interpreter has created it. Returns 0, or -1 with a
// Python error set, which makes the import fail. The steps stop at the first failure and nothing
// is rolled back here: names already added go away with the module, while a class already cached
// in its maker's static, such as Iterator, is reused by the next attempt. Being noexcept, it would
// end the process on any C++ exception other than the bad_alloc caught below.
int exec_module(PyObject* module) noexcept {
    try {
        // The calls below need a real module object. The execution slot's signature promises only
        // a PyObject, so this is tested before anything is installed or added.
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "'object' cannot be converted to 'PyModule'");
            return -1;
        }
        // Both come before any class or function is published, so a failure here leaves the module
        // without a usable name. The log bridge is tried only once the exit guard is in. These
        // calls run again if the module is executed again in the same process.
        if (!binding::install_exit_guard() || !binding::install_log_bridge()) return -1;
        if (!add(module, "DecompressionBombError", decompression_bomb_error_type())) return -1;
        // Holds the makers and not their results, so a class is built only when the loop reaches
        // it. To publish another class, add its name and maker here; the maker must follow the
        // contract of ModuleClass::make.
        const ModuleClass classes[] = {
            {"Image", image_type},
            {"GpuBatchError", gpu_batch_error_type},
            {"GpuBatchExecutor", gpu_batch_executor_class},
            {"GpuImage", gpu_image_class},
            {"ImagePointTransform", point_transform_type},
            {"Iterator", iterator_type},
            {"ImageDraw", image_draw_class},
            {"Outline", outline_class},
            {"ImageFont", image_font_class},
            {"VekFont", vek_font_class},
        };
        for (const auto& c : classes) {
            // Making and adding alternate: if gpu_image_class returns null, ImagePointTransform
            // and the classes after it are not made by this run, and the error seen is the one
            // from the failing maker.
            if (!add(module, c.name, c.make())) return -1;
        }
        // The functions are added here because the module definition has no method table of its
        // own. Function objects keep pointing at their PyMethodDef entries, so the array from
        // method_defs must live as long as any of them, and a temporary would not do. The call's
        // result, 0 or -1, is already what an execution slot has to return.
        return PyModule_AddFunctions(module, binding::method_defs<MODULE_FUNCTIONS>());
    } catch (const std::bad_alloc&) {
        // The interpreter calls this function through a C pointer, and a C++ exception must not
        // unwind through its frames. The Python error has to be set before returning -1, since the
        // interpreter reports a failure without one as a SystemError.
        binding::raise_out_of_memory();
        return -1;
    }
}

// There is no creation slot, so the interpreter makes an ordinary module object from the import
// spec and then calls exec_module on it. The zero entry ends the list and must stay last. No slot
// declares that the module can run without the interpreter lock, so a free-threaded Python turns
// the lock on when importing it; the unguarded static in iterator_type depends on that lock.
PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Not const, because the interpreter writes to the definition when it initialises it. The size 0
// means no per-module state, in keeping with classes held in process-wide statics; multi-phase
// initialisation rejects a negative size. The null after it is the method table, which exec_module
// fills in instead, and the last three are the traverse, clear and free hooks, not needed without
// state.
PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, "_core_parallel", "", 0, nullptr, MODULE_SLOTS, nullptr, nullptr, nullptr,
};

}  // namespace

// Only prepares the definition as a Python object and returns a borrowed reference to it. No
// module, class or function exists yet: the import machinery creates the module afterwards and
// then runs the slots. Calling it again returns the same definition.
PyObject* module_definition() noexcept { return PyModuleDef_Init(&MODULE_DEF); }

}  // namespace zarvel::_core
