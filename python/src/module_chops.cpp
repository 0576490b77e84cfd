// The channel-operation functions of the module, image_blend and palette_getcolor_append. The
// two-image functions check the operands' modes (ops::chops) and append one record holding a
// shared clone of the second image; the pixels come when the result is evaluated.

#include "module_chops.hpp"

#include <memory>
#include <vector>

#include "binding/extract.hpp"
#include "color.hpp"
#include "convert.hpp"
#include "convert_io.hpp"
#include "errors.hpp"
#include "ops/composite.hpp"
#include "pending_op.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::noted;
using pipeline::PipelineOp;

namespace {

// Whether the check and the append run with the interpreter lock released.
enum class Lock : std::uint8_t { Released, Held };
using Check = Status (*)(const image::Image&, const image::Image&);

// image1 and image2 converted, then `more` (the remaining conversions); the check, then the
// record `make` builds around a shared clone of image2, appended to image1.
template <class More, class Make>
PyObject* two_images(const Args& args, Lock lock, Check check, More more, Make make) {
    auto first = typed_image_argument(args[0], "image1");
    if (!first) return nullptr;
    auto second = typed_image_argument(args[1], "image2");
    if (!second) return nullptr;
    auto extra = more();
    if (!extra) return nullptr;
    const auto run = [&]() -> Result<image::Image> {
        ZV_TRY_VOID(check(*first, *second));
        return first->push_op(make(*extra, std::make_shared<const image::Image>(*second)));
    };
    return image_result(lock == Lock::Released ? binding::without_gil(run) : run());
}

struct NoMore {};
std::optional<NoMore> no_more() { return NoMore{}; }

template <class T>
PyObject* plain_binary(const Args& args, Lock lock, Check check = ops::chops::validate_binary_operands) {
    return two_images(args, lock, check, no_more, [](NoMore, pipeline::SharedImage s) {
        return PipelineOp(T{.image = std::move(s)});
    });
}

// Add and Subtract: scale as a float, offset as a 32-bit int held as a float.
template <class T>
PyObject* scaled_binary(const Args& args) {
    const auto more = [&]() -> std::optional<std::pair<double, double>> {
        auto scale = noted(binding::to_f64(args[2]), "scale");
        if (!scale) return std::nullopt;
        auto offset = chops_offset_from_python(args[3]);  // its errors carry no parameter note
        if (!offset) return std::nullopt;
        return std::pair{*scale, *offset};
    };
    return two_images(args, Lock::Released, ops::chops::validate_binary_operands, more,
                      [](const std::pair<double, double>& p, pipeline::SharedImage s) {
                          return PipelineOp(T{.scale = p.first, .offset = p.second, .image = std::move(s)});
                      });
}

template <class T>
PyObject* one_image(const Args& args, T record) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    return wrap_image(im->push_op(PipelineOp(std::move(record))));
}

}  // namespace

PyObject* module_chops_add(PyObject*, const Args& args) { return scaled_binary<PipelineOp::Add>(args); }
PyObject* module_chops_subtract(PyObject*, const Args& args) { return scaled_binary<PipelineOp::Subtract>(args); }

PyObject* module_chops_multiply(PyObject*, const Args& args) {
    return plain_binary<PipelineOp::Multiply>(args, Lock::Released);
}
PyObject* module_chops_screen(PyObject*, const Args& args) {
    return plain_binary<PipelineOp::Screen>(args, Lock::Released);
}
PyObject* module_chops_darker(PyObject*, const Args& args) {
    return plain_binary<PipelineOp::Darker>(args, Lock::Released);
}
PyObject* module_chops_lighter(PyObject*, const Args& args) {
    return plain_binary<PipelineOp::Lighter>(args, Lock::Released);
}
PyObject* module_chops_difference(PyObject*, const Args& args) {
    return plain_binary<PipelineOp::Difference>(args, Lock::Released);
}
PyObject* module_chops_add_modulo(PyObject*, const Args& args) {
    return plain_binary<PipelineOp::AddModulo>(args, Lock::Held);
}
PyObject* module_chops_subtract_modulo(PyObject*, const Args& args) {
    return plain_binary<PipelineOp::SubtractModulo>(args, Lock::Held);
}
PyObject* module_chops_overlay(PyObject*, const Args& args) {
    return plain_binary<PipelineOp::Overlay>(args, Lock::Held);
}
PyObject* module_chops_hard_light(PyObject*, const Args& args) {
    return plain_binary<PipelineOp::HardLight>(args, Lock::Held);
}
PyObject* module_chops_soft_light(PyObject*, const Args& args) {
    return plain_binary<PipelineOp::SoftLight>(args, Lock::Held);
}
PyObject* module_chops_logical_and(PyObject*, const Args& args) {
    return plain_binary<PipelineOp::LogicalAnd>(args, Lock::Held, ops::chops::validate_logical_operands);
}
PyObject* module_chops_logical_or(PyObject*, const Args& args) {
    return plain_binary<PipelineOp::LogicalOr>(args, Lock::Held, ops::chops::validate_logical_operands);
}
PyObject* module_chops_logical_xor(PyObject*, const Args& args) {
    return plain_binary<PipelineOp::LogicalXor>(args, Lock::Held, ops::chops::validate_logical_operands);
}

PyObject* module_chops_duplicate(PyObject*, const Args& args) { return one_image(args, PipelineOp::Duplicate{}); }
PyObject* module_chops_invert(PyObject*, const Args& args) { return one_image(args, PipelineOp::InvertChops{}); }

PyObject* module_chops_constant(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    auto value = noted(binding::to_u8(args[1]), "value");
    if (!value) return nullptr;
    return wrap_image(im->push_op(PipelineOp::Constant{.value = *value}));
}

PyObject* module_chops_offset(PyObject*, const Args& args) {
    auto im = typed_image_argument(args[0], "image");
    if (!im) return nullptr;
    auto x = noted(binding::to_i32(args[1]), "xoffset");
    if (!x) return nullptr;
    std::optional<std::int32_t> y = x;
    if (args[2] != Py_None) y = noted(binding::to_i32(args[2]), "yoffset");
    if (!y) return nullptr;
    return wrap_image(im->push_op(PipelineOp::Offset{.x_offset = *x, .y_offset = *y}));
}

PyObject* module_image_blend(PyObject*, const Args& args) {
    auto first = typed_image_argument(args[0], "image1");
    if (!first) return nullptr;
    auto second = typed_image_argument(args[1], "image2");
    if (!second) return nullptr;
    auto alpha = noted(binding::to_f64(args[2]), "alpha");
    if (!alpha) return nullptr;
    // The check reads both sizes, which a pending image may know only once evaluated, or once
    // another thread has filled its cell: that is done without the interpreter lock.
    const auto run = [&] { return ops::module_fns::blend(*first, *second, *alpha); };
    const bool at_hand = first->size_at_hand() && first->mode_at_hand() && second->size_at_hand() &&
                         second->mode_at_hand();
    return image_result(at_hand ? run() : binding::without_gil(run));
}

PyObject* module_palette_getcolor_append(PyObject*, const Args& args) {
    auto palette = noted(byte_sequence_from_python(args[0]), "palette");
    if (!palette) return nullptr;
    std::uint8_t rgba[4] = {};
    const char* names[4] = {"r", "g", "b", "a"};
    for (std::size_t i = 0; i < 4; ++i) {
        auto v = noted(binding::to_u8(args[1 + i]), names[i]);
        if (!v) return nullptr;
        rgba[i] = *v;
    }
    auto mode = noted(binding::to_str(args[5]), "mode");
    if (!mode) return nullptr;
    // The search and the append run on a copy; the caller appends to its own palette.
    std::vector<std::uint8_t> copy(palette->view.begin(), palette->view.end());
    auto index = color::palette_getcolor_append(copy, rgba[0], rgba[1], rgba[2], rgba[3], *mode);
    if (!index) {
        binding::raise(PyExc_OSError, index.error());
        return nullptr;
    }
    return PyLong_FromSize_t(*index);
}

}  // namespace zarvel::_core
