// Logical-mode admission: the same stored bytes mean different things under
// "P", "1", "I", "F", "CMYK" and the other logical modes, so each mode admits
// only the operations whose GPU form keeps the CPU's meaning.

#include <algorithm>
#include <bitset>

#include "compute/pool_cpu/ops/draw.hpp"
#include "compute/pool_gpu/admission/admission.hpp"
#include "compute/pool_gpu/admission/planners.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using KindSet = std::bitset<pipeline::PIPELINE_OP_KIND_COUNT>;

KindSet kinds(std::initializer_list<K> members) {
    KindSet s;
    for (const K k : members) s.set(static_cast<std::size_t>(k));
    return s;
}
// Both ends are included, so the set follows the declaration order of PipelineOpKind: a kind
// inserted between the two ends joins each set built from that range without any edit here.
KindSet kind_range(K first, K last) {
    KindSet s;
    for (auto k = static_cast<std::size_t>(first); k <= static_cast<std::size_t>(last); ++k) s.set(k);
    return s;
}

// The 0 for kinds without a case reads as nearest in passes, so a kind put into a `nearest` set
// needs its own case here, or any filter it carries would be let through.
std::uint8_t filter_byte(const P& op) {
    switch (op.kind()) {
        case K::Resize: return op.get_if<P::Resize>()->filter;
        case K::Contain: return op.get_if<P::Contain>()->filter;
        case K::Cover: return op.get_if<P::Cover>()->filter;
        case K::Fit: return op.get_if<P::Fit>()->filter;
        case K::Pad: return op.get_if<P::Pad>()->filter;
        default: return 0;
    }
}
bool unmasked_paste(const P& op) {
    const auto* p = op.get_if<P::Paste>();
    return p && !p->mask;
}

// Every operation is in `set`; `nearest` members only with filter byte 0, `unmasked` members only
// without a mask. An empty list passes.
bool passes(std::span<const P> ops, const KindSet& set, const KindSet& nearest = {}, bool paste_unmasked = false) {
    // A kind in both `nearest` and `set`, as Resize is for "PA", is held to filter byte 0, because
    // that test comes first. With paste_unmasked a Paste is judged by its mask alone, whether or
    // not `set` lists it.
    return std::ranges::all_of(ops, [&](const P& op) {
        const auto k = static_cast<std::size_t>(op.kind());
        if (nearest.test(k)) return filter_byte(op) == 0;
        if (paste_unmasked && op.kind() == K::Paste) return unmasked_paste(op);
        return set.test(k);
    });
}

const KindSet P_SET = kinds({K::Resize, K::Crop, K::Transpose, K::Reduce, K::RemapPalette, K::Filter3x3,
                             K::Filter5x5, K::Equalize, K::EqualizeMask, K::Flip, K::Mirror, K::Contain,
                             K::Cover, K::Pad, K::Scale, K::Expand, K::CropBorder, K::Offset, K::Duplicate,
                             K::InvertChops, K::EffectSpread, K::Paste, K::CompositeModule, K::Eval,
                             K::Transform, K::PutPixel, K::PutData, K::PutAlpha, K::PutAlphaData,
                             K::ExtractBand}) |
                      kind_range(K::Add, K::SubtractModulo);
// Built from P_SET at start-up, so it has to stay below it: objects of one source file are
// initialised in the order they are written.
const KindSet PA_SET = P_SET & ~kinds({K::Reduce});
// The sizing kinds are left out because "1" admits them only with filter byte 0, through the
// second set its branch passes. Flip is missing too, so it gets through only as a lone operation.
const KindSet BILEVEL_SET = kinds({K::Transpose, K::Filter3x3, K::Filter5x5, K::LogicalAnd, K::LogicalOr,
                                   K::LogicalXor, K::Offset, K::Duplicate, K::EffectSpread, K::Paste,
                                   K::CompositeModule, K::Eval, K::Transform, K::PutPixel, K::PutData});
// "YCbCr" is judged by this set as well, so an edit made for one mode changes both.
const KindSet HSV_SET = kinds({K::Resize, K::Crop, K::Reduce, K::Filter3x3, K::Filter5x5, K::Contain, K::Cover,
                               K::Pad, K::Scale, K::Brightness, K::EffectSpread, K::Paste, K::Eval,
                               K::Transform, K::PutPixel, K::PutData}) |
                        kind_range(K::Add, K::SubtractModulo);
// Shared by "I" and "F". Pad and Paste are absent because those modes admit them under conditions
// of their own: a Paste without a mask, a Pad by its filter or by the caller's facts.
const KindSet INT_FLOAT_SET = kinds({K::Resize, K::Crop, K::Transpose, K::Flip, K::Mirror, K::Contain, K::Cover,
                                     K::Scale, K::CropBorder, K::Offset, K::Duplicate, K::EffectSpread, K::Transform,
                                     K::PutData});
// The CPU treats the fourth byte of "CMYK" and "RGBX" as a colour: brightness, sharpness
// and reduce change it, where their shaders keep it as alpha.
const KindSet CMYK_SET = kind_range(K::Resize, K::PutData) &
                         ~kinds({K::ResizeBox, K::Rotate, K::Thumbnail, K::Convert, K::ConvertLab,
                                 K::RemapPalette, K::Posterize, K::Solarize, K::Colorize, K::Fit, K::Constant,
                                 K::AlphaComposite, K::Merge, K::EffectNoise, K::Color3DLut, K::Brightness,
                                 K::Sharpness, K::Reduce}) &
                         ~kind_range(K::GaussianBlur, K::Invert);
// Convert and Paste are absent because the "RGBX" branch looks into their fields before it admits
// them.
const KindSet RGBX_SET = kinds({K::Resize, K::Transpose, K::Contain, K::Cover, K::Pad, K::Scale,
                                K::EffectSpread, K::Transform, K::PutPixel});
const KindSet RGBA_PREMULTIPLIED_SET = kinds({K::Resize, K::Contain, K::Cover, K::Fit, K::Pad, K::Scale, K::InvertChops,
                                              K::EffectSpread, K::Transform, K::PutPixel}) |
                                       kind_range(K::Add, K::SubtractModulo);

// The bound is exclusive, so 9 admits targets 0 to 8. A conversion with a matrix, or with a dither
// byte other than 2, fails whatever its target.
bool plain_convert(const P& op, std::uint8_t below_target) {
    const auto* c = op.get_if<P::Convert>();
    return c && !c->matrix && c->dither == 2 && c->target < below_target;
}

bool all_draw(std::span<const P> ops) {
    // all_of holds for an empty list, so without the first test an empty batch would count as
    // drawing.
    return !ops.empty() &&
           std::ranges::all_of(ops, [](const P& op) { return pool_cpu::ops::draw::is_draw_op(op.kind()); });
}
template <K Kind>
bool all_of_kind(std::span<const P> ops) {
    return std::ranges::all_of(ops, [](const P& op) { return op.kind() == Kind; });
}
bool one(std::span<const P> ops, K kind) { return ops.size() == 1 && ops[0].kind() == kind; }

// The CPU thresholds a resized "1" image at 128, which the device's nearest copies do
// not: a Resize is admitted only where every sample reaching it is already 0 or 255,
// moved but not changed: the input's, and the fill of any Pad before it.
const KindSet BILEVEL_MOVES = kinds({K::Resize, K::Transpose, K::Flip, K::Mirror, K::Crop, K::Offset, K::Duplicate,
                                     K::Contain, K::Cover, K::Pad});
// The checks go from cheap to costly: no Resize means nothing to prove, then come the kinds, then
// the fills, and last a scan of the stored bytes, which stops at the first that is neither 0 nor
// 255.
bool bilevel_resize_keeps_samples(std::span<const P> ops, const DynamicImage& image) {
    if (std::ranges::none_of(ops, [](const P& op) { return op.kind() == K::Resize; })) return true;
    if (!passes(ops, BILEVEL_MOVES)) return false;
    const auto level = [](std::uint8_t v) { return v == 0 || v == 255; };
    bool filled = false;
    for (const P& op : ops) {
        const auto* pad = op.get_if<P::Pad>();
        // Only the low byte of the colour is tested, and the flag stays set once raised. A Pad
        // with colour 100 followed by a Resize fails; the same Pad after the last Resize passes,
        // since nothing thresholds its fill any more.
        filled = filled || (pad && pad->color && !level(static_cast<std::uint8_t>(*pad->color)));
        if (filled && op.kind() == K::Resize) return false;
    }
    return std::ranges::all_of(image.as_bytes(), level);
}

}  // namespace

// Each mode has its own branch of alternative routes, and one route must admit the whole batch: a
// chain that takes some operations from one set and some from another fails unless a single set
// holds them all.
bool gpu_logical_mode_is_supported(std::span<const P> ops, const DynamicImage& image, ModeText mode,
                                   const LogicalModeFacts& facts) {
    if (!mode) return true;
    const std::string_view m = *mode;
    const DynamicVariant storage = image.variant();
    if (m == "L" || m == "LA" || m == "RGB" || m == "RGBA") return true;
    // Worked out once for the branches that offer it; "LAB", "I", "F" and the 16-bit modes do not
    // consult it.
    const bool multiply = one(ops, K::Multiply) && gpu_native_multiply_channels(storage, mode).has_value();
    const KindSet nearest_only_p = kinds({K::Fit});
    const KindSet nearest_only_bilevel = kinds({K::Resize, K::Contain, K::Cover, K::Pad});
    if (m == "1") {
        // passes runs before bilevel_resize_keeps_samples, so pixels are scanned only for a batch
        // whose kinds and filters already qualify.
        return (storage == DynamicVariant::ImageLuma8 && one(ops, K::Flip)) || multiply || all_draw(ops) ||
               (passes(ops, BILEVEL_SET, nearest_only_bilevel) && bilevel_resize_keeps_samples(ops, image));
    }
    // A palette label over other storage (a composite names its operand's mode) makes the
    // CPU convert the pixels to indices first, which no shader does. A "P" image gaining
    // its alpha band is the one "PA" batch over a single band.
    if (m == "P" && storage != DynamicVariant::ImageLuma8) return false;
    if (m == "PA" && storage != DynamicVariant::ImageLumaA8) {
        // An empty batch satisfies this test too and goes on to the "PA" branch, which admits it.
        const bool gains_alpha = std::ranges::all_of(
            ops, [](const P& op) { return op.kind() == K::PutAlpha || op.kind() == K::PutAlphaData; });
        if (storage != DynamicVariant::ImageLuma8 || !gains_alpha) return false;
    }
    if (m == "P") {
        // The size test inside one() runs first, which is what makes ops[0] valid in the rest of
        // the condition.
        const bool merge = one(ops, K::Merge) && ops[0].get_if<P::Merge>()->target == 2 &&
                           gpu_palette_first_rgb_merge_is_supported(ops[0], mode);
        return multiply || all_draw(ops) || passes(ops, P_SET, nearest_only_p) || merge;
    }
    if (m == "PA") {
        // The CPU resamples "PA" without weighting by its alpha, which the shaders of LA
        // storage do: only nearest sizes, no reduce.
        const KindSet nearest_only_pa = kinds({K::Fit, K::Resize, K::Contain, K::Cover, K::Pad});
        return multiply || all_draw(ops) || passes(ops, PA_SET, nearest_only_pa);
    }
    if (m == "La") {
        // Method 0 fails here, and so does any other kind of operation, save the lone Multiply.
        const bool projective = std::ranges::all_of(ops, [](const P& op) {
            const auto* t = op.get_if<P::Transform>();
            return t && t->method != 0;
        });
        return projective || multiply;
    }
    if (m == "HSV") {
        // Transpose and Expand are outside HSV_SET, so each is admitted only as the single
        // operation of the batch and under its own test.
        return (storage == DynamicVariant::ImageRgb8 && one(ops, K::Transpose)) || multiply || all_draw(ops) ||
               passes(ops, HSV_SET) || (one(ops, K::Expand) && gpu_native_expand_channels(ops, image, mode));
    }
    if (m == "YCbCr") {
        return (one(ops, K::Grayscale) && gpu_native_grayscale_rgb_input(ops, image, "YCbCr")) || multiply ||
               all_draw(ops) || passes(ops, HSV_SET);
    }
    if (m == "LAB") {
        return std::ranges::all_of(ops, [](const P& op) {
            const auto* p = op.get_if<P::PutPixel>();
            return p && !p->index_write;
        });
    }
    if (m == "RGBX") {
        // Written out instead of calling passes because a Convert depends on its target, which a
        // set of kinds cannot express.
        const bool rgbx = std::ranges::all_of(ops, [](const P& op) {
            if (op.kind() == K::Convert) return plain_convert(op, 9);
            if (op.kind() == K::Paste) return unmasked_paste(op);
            return RGBX_SET.test(static_cast<std::size_t>(op.kind()));
        });
        return multiply || all_draw(ops) || rgbx;
    }
    // The final true admits a Paste without a mask, though the set does not list Paste.
    if (m == "RGBa") return multiply || all_draw(ops) || passes(ops, RGBA_PREMULTIPLIED_SET, {}, true);
    if (m == "CMYK") {
        // Both pointers stay null when the batch has more than one operation, so the source_mode
        // test covers only a lone alpha put; in a chain the kind sets decide.
        const auto* alpha = ops.size() == 1 ? ops[0].get_if<P::PutAlpha>() : nullptr;
        const auto* alpha_data = ops.size() == 1 ? ops[0].get_if<P::PutAlphaData>() : nullptr;
        const bool cmyk_alpha = (alpha && alpha->source_mode == pipeline::PixelMode::CMYK) ||
                                (alpha_data && alpha_data->source_mode == pipeline::PixelMode::CMYK);
        // The bound of 255 leaves the target open because the next line pins it to 2;
        // plain_convert serves here for its matrix and dither tests.
        const bool to_rgb = ops.size() == 1 && plain_convert(ops[0], 255) &&
                            ops[0].get_if<P::Convert>()->target == 2 && storage == DynamicVariant::ImageRgba8;
        return multiply || all_draw(ops) || passes(ops, kinds({K::EffectSpread, K::PutPixel, K::ExtractBand})) ||
               cmyk_alpha || to_rgb || all_of_kind<K::Color3DLut>(ops) || passes(ops, CMYK_SET);
    }
    if (m == "I") {
        // Any mix of Resizes with any filter and Pads with filter byte 0. INT_FLOAT_SET has no
        // Pad, so a chain with a Pad cannot pass through that set.
        const bool sized = std::ranges::all_of(ops, [](const P& op) {
            return op.kind() == K::Resize || (op.kind() == K::Pad && filter_byte(op) == 0);
        });
        return all_draw(ops) || sized || gpu_int_filter_is_supported(ops, image) ||
               gpu_int_filter_resize_chain_is_supported(ops, image) ||
               passes(ops, INT_FLOAT_SET, {}, true);
    }
    if (m == "F") {
        // No order statistic: the rank shaders order bytes, not the samples' floats.
        return all_draw(ops) || (facts.float_constant && one(ops, K::Pad)) || facts.f_trailing_pad ||
               (one(ops, K::Fit) && filter_byte(ops[0]) == 0) || passes(ops, INT_FLOAT_SET, {}, true);
    }
    if (m == "I;16" || m == "I;16L" || m == "I;16B" || m == "I;16N") {
        // The caller's resize verdict is handed on unchanged; the kinds are not checked against
        // any set of this file.
        return gpu_luma16_chain_is_supported(ops, image, mode, facts.luma16_resize_proven);
    }
    // A mode without a branch above admits only a batch that does nothing.
    return ops.empty();
}

}  // namespace zarvel::compute::pool_gpu
