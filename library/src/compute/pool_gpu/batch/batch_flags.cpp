// The batch flags, the packed workgroup rung, the general path's upload and
// readback choices and the shape of its result.

#include "compute/pool_gpu/batch/batch_flags.hpp"

#include <initializer_list>
#include <limits>
#include <string>

#include "compute/pool_gpu/admission/estimates.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// No mode, or exactly one of `names`.
bool mode_none_or(ModeText mode, std::initializer_list<std::string_view> names) {
    // An absent mode passes, so an image that comes without a mode is judged by its storage
    // variant alone; a mode that is present must match a listed name.
    return !mode || mode_is_one_of(mode, names);
}

// The stored bytes are exactly `channels` a pixel.
bool exact_bytes(const DynamicImage& image, std::uint64_t channels) {
    // The pixel count is a product of two 32-bit sizes and fits 64 bits, but times `channels` it
    // may not, so the comparison is made in 128 bits. A 5 x 3 RGB image must hold exactly 45
    // bytes; a longer or shorter buffer fails.
    const unsigned __int128 want = static_cast<unsigned __int128>(pixels_of(image)) * channels;
    return want == image.as_bytes().size();
}

// The point-like kinds of the RGB triples route (one output plan per pixel group).
bool rgb_point_like(const P& op, bool autocontrast_table) {
    // An Eval qualifies only if the caller vouches for its table. The filters qualify at one size
    // each, and every dereference of `get_if` is guarded by the case label that names the same
    // kind.
    switch (op.kind()) {
        case K::Eval: return autocontrast_table;
        case K::Equalize:
        case K::EqualizeMask: return true;
        case K::MedianFilter: return op.get_if<P::MedianFilter>()->size == 3;
        case K::MaxFilter: return op.get_if<P::MaxFilter>()->size == 3;
        case K::MinFilter: return op.get_if<P::MinFilter>()->size == 3;
        case K::BoxBlur: return op.get_if<P::BoxBlur>()->radius == 1;
        default: return false;
    }
}

// Adds Transform and one exact form of Convert to the point-like kinds. The two groups get their
// output plans from different planners in gpu_batch_flags, which is why the point-like test stands
// apart.
bool rgb_triples_kind(const P& op, bool autocontrast_table) {
    if (rgb_point_like(op, autocontrast_table)) return true;
    if (op.kind() == K::Transform) return true;
    // `get_if` gives null for any other kind, so this test also rejects everything that was not
    // accepted above.
    const auto* c = op.get_if<P::Convert>();
    return c && c->target == 3 && !c->matrix && c->dither == 2;
}

// 4 * ceil(n / 4) of n = w * h * channels, or none past 64 bits.
std::optional<std::uint64_t> padded_bytes(std::uint32_t w, std::uint32_t h, std::uint64_t channels) {
    // w * h cannot overflow 64 bits; the factor `channels` and the + 3 can, hence the wide type.
    // For 5 x 3 x 3 the 45 bytes become 48, for 4 x 2 x 1 the 8 stay 8, and an empty image gives
    // 0.
    const unsigned __int128 n = static_cast<unsigned __int128>(std::uint64_t{w} * h) * channels;
    const unsigned __int128 padded = (n + 3) / 4 * 4;
    if (padded > UINT64_MAX) return std::nullopt;
    return static_cast<std::uint64_t>(padded);
}

// Turns the missing size into a ValueError with the caller's text, so each layout reports the
// overflow in its own words.
Result<std::uint64_t> padded_or(std::uint32_t w, std::uint32_t h, std::uint64_t channels, std::string_view text) {
    const std::optional<std::uint64_t> bytes = padded_bytes(w, h, channels);
    if (!bytes) return std::unexpected(error::value_error(std::string(text)));
    return *bytes;
}

}  // namespace

// Each flag is judged by itself, so several may be set for one operation; gpu_packed_member later
// settles on a single member. The two Cover flags keep their defaults here, because they depend on
// the caller's list, and gpu_set_cover_flags fills them in.
GpuBatchFlags gpu_batch_flags(std::span<const P> ops, bool caller_all_eval, bool autocontrast_table,
                              const DynamicImage& image, ModeText mode, const OutputLimits& limits) {
    GpuBatchFlags f;
    if (ops.size() == 1 && ops[0].kind() == K::Constant) f.output_only_constant = true;
    // Also a PutPixel then the Sharpness: the pixel is patched into the upload.
    f.la_sharpness_native = gpu_native_sharpness_la_input(ops, image, mode);
    // A longer or empty list leaves with at most the LA Sharpness flag set. Everything below reads
    // ops[0] and relies on this return.
    if (ops.size() != 1) return f;
    const P& op = ops[0];
    const DynamicVariant v = image.variant();
    const std::uint32_t w = image.width(), h = image.height();
    const bool sized = w != 0 && h != 0;
    // These three tie a storage variant to its own mode name. An image whose bytes are L but whose
    // mode says something else gets none of the flags built on them.
    const bool on_l = v == DynamicVariant::ImageLuma8 && mode_none_or(mode, {"L"});
    const bool on_la = v == DynamicVariant::ImageLumaA8 && mode_none_or(mode, {"LA"});
    const bool on_rgb = v == DynamicVariant::ImageRgb8 && mode_none_or(mode, {"RGB"});

    f.colorize_packed_luma = on_l && op.kind() == K::Colorize;
    if (const auto* c = op.get_if<P::Convert>()) f.convert_packed_luma = on_l && sized && c->target == 3;
    if (op.kind() == K::Transform) {
        f.transform_packed_luma_input = on_l && exact_bytes(image, 1);
        // A packed output plan is sought only once the packed input holds, so this flag implies
        // the one above. With the input flag alone, the Transform reads packed L and its result
        // comes back through the RGBA transport.
        f.luma_transform_packed = f.transform_packed_luma_input && plan_native_luma_transform_output(ops, limits);
    }
    // The two branches differ when no output plan exists. A point-like operation then loses
    // `native_rgb_triples` too, so it is not uploaded as triples, while a Transform or Convert
    // keeps it, since here its triples input does not depend on a packed output.
    if (on_rgb && sized && exact_bytes(image, 3) && rgb_triples_kind(op, autocontrast_table)) {
        f.rgb_triples_input = true;
        if (rgb_point_like(op, autocontrast_table)) {
            f.packed_rgb_output = plan_native_rgb_point_output(w, h, limits).has_value();
            f.native_rgb_triples = f.packed_rgb_output;
        } else {
            f.packed_rgb_output = plan_native_transform_output(ops, 3, limits).has_value();
            f.native_rgb_triples = true;
        }
    }
    f.packed_la_output = on_la && exact_bytes(image, 2) && plan_native_transform_output(ops, 2, limits).has_value();
    // An Eval needs one of the two facts about the caller's list, whereas an Equalize needs
    // neither. Both still need L storage with exactly one byte a pixel.
    if ((op.kind() == K::Eval && (autocontrast_table || caller_all_eval)) || op.kind() == K::Equalize) {
        f.luma_point_packed = on_l && exact_bytes(image, 1);
    }
    if (const auto* put = op.get_if<P::PutData>(); put && put->source_mode == pipeline::PixelMode::L) {
        // Missing data counts as zero samples. On a 4 x 2 L image, 5 samples set only the packed
        // flag, so the old samples are still uploaded; 8 samples also set the full flag, and
        // gpu_general_upload then moves nothing. Nine samples set neither.
        const std::size_t n = put->data ? put->data->size() : 0;
        f.luma_put_data_packed = on_l && sized && n <= image.as_bytes().size();
        f.full_l_put_data = f.luma_put_data_packed && n == pixels_of(image);
    }
    f.luma_order_statistic_packed = gpu_packed_luma_order_statistic_input(ops, image, mode);
    f.byte_filter_packed = gpu_packed_native_byte_filter_input(ops, image, mode);
    if (op.kind() == K::Pad) {
        const std::optional<PadGeometry> g = gpu_pad_geometry(op, w, h);
        const auto* pad = op.get_if<P::Pad>();
        // `same` means the contained image keeps the input's size, so nothing is resized. It is
        // false without a geometry, which lets the LA line below leave out its own test of `g`.
        const bool same = g && Dims{g->contain_width, g->contain_height} == Dims{w, h};
        // The output area must fit 32 bits. A resized L image must also have rows of whole words:
        // a contained width of 8 passes, and a width of 6 passes only if the input already has
        // that very size.
        f.luma_pad_packed = on_l && exact_bytes(image, 1) && std::uint64_t{pad->width} * pad->height <= UINT32_MAX &&
                            g && (same || g->contain_width % 4 == 0);
        f.la_pad_packed = on_la && exact_bytes(image, 2) && same;
    }
    // Zero stands for "not native" in the channel counts, so a missing answer collapses to it,
    // here and for `expand_channels`.
    f.extract_band_channels = gpu_native_extract_band_channels(ops, image, mode).value_or(0);
    f.grayscale_native = gpu_native_grayscale_rgb_input(ops, image, mode);
    f.luma_sharpness_native = gpu_native_sharpness_l_input(ops, image, mode);
    f.rgb_sharpness_native = gpu_native_sharpness_rgb_input(ops, image, mode);
    f.reduce_native_rgb = gpu_native_reduce_rgb_input(ops, image, mode);
    f.expand_channels = gpu_native_expand_channels(ops, image, mode).value_or(0);
    return f;
}

void gpu_set_cover_flags(GpuBatchFlags& f, std::span<const P> caller_ops, std::span<const P> ops,
                         const DynamicImage& image, ModeText mode, const OutputLimits& limits) {
    // Cleared before any return, so a call that does not find a native Cover also removes what an
    // earlier call left in `f`.
    f.cover_bands = 0;
    f.cover_packed_output = false;
    if (caller_ops.size() != 1 || caller_ops[0].kind() != K::Cover) return;
    const DynamicVariant v = image.variant();
    // Three-byte storage is accepted under HSV as well as RGB, as both keep three bytes a pixel.
    // Zero bands means that no native layout applies.
    const std::uint8_t bands = v == DynamicVariant::ImageLuma8 && mode_none_or(mode, {"L"})              ? 1
                               : v == DynamicVariant::ImageLumaA8 && mode_none_or(mode, {"LA"})          ? 2
                               : v == DynamicVariant::ImageRgb8 && mode_none_or(mode, {"RGB", "HSV"}) ? 3
                                                                                                     : 0;
    if (bands == 0 || !exact_bytes(image, bands)) return;
    f.cover_bands = bands;
    // A three-band Cover skips the planner: it reads its own bytes but has no packed output, so
    // gpu_general_readback takes its result from the transport.
    f.cover_packed_output =
        bands < 3 && gpu_native_cover_packed_output_dispatch(ops, true, bands, mode, image.height(), limits).has_value();
}

// Must run after gpu_batch_flags and before a member is chosen. Point and PutData flags are
// dropped silently, and those batches can still run through the RGBA transport. Pads, order
// statistics and byte filters instead yield a log line, and the first one that fails is the one
// reported.
std::optional<std::string_view> gpu_apply_packed_workgroup_limits(GpuBatchFlags& f, std::span<const P> ops,
                                                                  std::uint32_t w, std::uint32_t h,
                                                                  std::uint32_t limit, ModeText mode) {
    const bool luma_plan = plan_packed_luma_dispatch(w, h, limit).has_value();
    f.luma_point_packed = f.luma_point_packed && luma_plan;
    f.luma_put_data_packed = f.luma_put_data_packed && luma_plan;
    // The full flag must not outlive the packed one. gpu_general_upload skips the upload on it
    // alone, so a surviving flag would leave the transport route without its input.
    f.full_l_put_data = f.full_l_put_data && f.luma_put_data_packed;
    // The old value is kept to tell a flag cleared here, which is a refusal, from one that was
    // never set.
    const bool order_flagged = f.luma_order_statistic_packed;
    f.luma_order_statistic_packed = f.luma_order_statistic_packed && luma_plan;
    const bool filter_flagged = f.byte_filter_packed;
    if (f.byte_filter_packed) {
        // LA packs two pixels to a word and L four, so the LA filter is measured against its own
        // grid and not the luma one.
        f.byte_filter_packed = mode == "LA" ? plan_packed_la_dispatch(w, h, limit).has_value() : luma_plan;
    }
    // The size test guards ops[0], and a list of any other length counts as unsupported. The pad
    // flag stays set on refusal, so the caller has to act on the returned text.
    if (f.luma_pad_packed && !(ops.size() == 1 && gpu_packed_luma_pad_dispatch_supported(ops[0], w, h, limit))) {
        return "[GPU] dispatch preflight routed packed-L Pad to CPU: adapter workgroup limit";
    }
    if (f.la_pad_packed && !(ops.size() == 1 && gpu_packed_la_pad_dispatch_supported(ops[0], w, h, limit))) {
        return "[GPU] dispatch preflight routed packed-LA Pad to CPU: adapter workgroup limit";
    }
    if (order_flagged && !f.luma_order_statistic_packed) {
        return "[GPU] dispatch preflight routed packed L order statistic to CPU: adapter workgroup limit";
    }
    if (filter_flagged && !f.byte_filter_packed) {
        return "[GPU] dispatch preflight routed packed native blur to CPU: adapter workgroup limit";
    }
    return std::nullopt;
}

namespace {

// The order statistics, blurs and kernel filters that have packed members (the
// flags have judged their parameters); the binomial 3x3 member is LA's alone.
bool packed_filter_kind(const P& op, bool la) {
    switch (op.kind()) {
        case K::MedianFilter:
        case K::MaxFilter:
        case K::MinFilter:
        case K::GaussianBlur:
        case K::Filter5x5: return true;
        case K::Filter3x3: return la;
        // On LA only the size 3 rank has a member; on L each size that the flags let through is
        // accepted.
        case K::RankFilter: return !la || op.get_if<P::RankFilter>()->size == 3;
        case K::BoxBlur: return op.get_if<P::BoxBlur>()->radius == 1;
        default: return false;
    }
}

}  // namespace

// The first match wins. The result depends on flags, kind and input size together, because a flag
// alone does not prove that this operation has a member. Callers should pass flags that have
// already been through the workgroup limits.
PackedMember gpu_packed_member(const GpuBatchFlags& f, std::span<const P> ops, ModeText mode, Dims size) noexcept {
    // This is the one batch of two operations that has a member. The first operation is not looked
    // at here, since the flag was computed from the whole list.
    if (ops.size() == 2 && ops[1].kind() == K::Sharpness && f.la_sharpness_native) return PackedMember::LaSharpness;
    if (ops.size() != 1) return PackedMember::None;
    const P& op = ops[0];
    if (op.kind() == K::PutData && f.luma_put_data_packed) return PackedMember::LumaPutData;
    if ((op.kind() == K::Eval || op.kind() == K::Equalize) && f.luma_point_packed) return PackedMember::LumaPoint;
    if (op.kind() == K::Pad && (f.luma_pad_packed || f.la_pad_packed)) {
        // L resizes a contained image of whole-word rows on its stored bytes; LA only places its own size.
        const std::optional<PadGeometry> g = gpu_pad_geometry(op, size.first, size.second);
        if (!g) return PackedMember::None;
        // The geometry is tested again since the flag does not say whether the image is resized. A
        // luma Pad that fails here cannot turn into LaPad below: the size equality required there
        // has just been found false.
        if (f.luma_pad_packed && (Dims{g->contain_width, g->contain_height} == size || g->contain_width % 4 == 0)) {
            return PackedMember::LumaPad;
        }
        return Dims{g->contain_width, g->contain_height} == size ? PackedMember::LaPad : PackedMember::None;
    }
    if (op.kind() == K::Sharpness) {
        if (f.luma_sharpness_native) return PackedMember::LumaSharpness;
        if (f.la_sharpness_native) return PackedMember::LaSharpness;
        if (f.rgb_sharpness_native) return PackedMember::RgbSharpness;
    }
    if (op.kind() == K::ExtractBand && f.extract_band_channels != 0) return PackedMember::ExtractBand;
    if (op.kind() == K::Convert && f.convert_packed_luma) return PackedMember::LumaConvert;
    if (op.kind() == K::Colorize && f.colorize_packed_luma) return PackedMember::LumaColorize;
    if (op.kind() == K::Reduce && f.reduce_native_rgb) return PackedMember::RgbReduce;
    if (op.kind() == K::Expand && f.expand_channels != 0) return PackedMember::Expand;
    // The working list holds a Resize where the caller had a Cover. Packed output is tried first;
    // an L or LA Cover without that plan matches neither line and ends as None, on the RGBA
    // transport.
    if (op.kind() == K::Resize && f.cover_packed_output) return PackedMember::CoverPacked;
    if (op.kind() == K::Resize && f.cover_bands == 3) return PackedMember::CoverRgb;
    if (f.luma_order_statistic_packed && packed_filter_kind(op, false)) return PackedMember::LumaFilter;
    if (f.byte_filter_packed && packed_filter_kind(op, mode == "LA")) {
        return mode == "LA" ? PackedMember::LaFilter : PackedMember::LumaFilter;
    }
    if (op.kind() == K::Grayscale && f.grayscale_native) return PackedMember::RgbGrayscale;
    // A masked equalization gathers from the word transport only.
    if (f.packed_rgb_output && op.kind() != K::EqualizeMask && rgb_point_like(op, true)) {
        return PackedMember::RgbPoint;
    }
    if (op.kind() != K::Transform) return PackedMember::None;
    // A planned packed output is preferred. The input-only member comes last, for an L Transform
    // whose output has no plan.
    if (f.packed_rgb_output) return PackedMember::RgbTransform;
    if (f.packed_la_output) return PackedMember::LaTransform;
    if (f.luma_transform_packed) return PackedMember::LumaTransform;
    // The geometry member runs every map but the affine one.
    if (f.transform_packed_luma_input && op.get_if<P::Transform>()->method != 0) {
        return PackedMember::LumaTransformInput;
    }
    return PackedMember::None;
}

// Starts from cleared flags and copies back what the chosen member needs. Upload and readback test
// flags in their own order, so a leftover could pick a layout the shader does not use. A masked
// equalization with `packed_rgb_output` set has no member, for example, and must lose that flag to
// get the standard upload.
GpuBatchFlags gpu_general_route_flags(const GpuBatchFlags& f, std::span<const P> ops, ModeText mode,
                                      Dims size) noexcept {
    GpuBatchFlags kept;
    // Kept outside the switch because a Constant has no packed member, yet its upload must still
    // be skipped.
    kept.output_only_constant = f.output_only_constant;
    switch (gpu_packed_member(f, ops, mode, size)) {
        case PackedMember::None: break;
        case PackedMember::LumaPutData:
            kept.luma_put_data_packed = true;
            kept.full_l_put_data = f.full_l_put_data;
            break;
        case PackedMember::LumaTransform:
            // The input flag selects the packed upload and the output flag the packed readback, so
            // both are needed. LumaTransformInput keeps just the first and is read back from the
            // transport.
            kept.transform_packed_luma_input = true;
            kept.luma_transform_packed = true;
            break;
        case PackedMember::LumaTransformInput: kept.transform_packed_luma_input = true; break;
        case PackedMember::LaTransform: kept.packed_la_output = true; break;
        case PackedMember::RgbTransform:
        case PackedMember::RgbPoint:
            kept.rgb_triples_input = true;
            // gpu_general_upload looks at this flag and gpu_general_readback at the next; they
            // have to be set together for three bytes a pixel in both directions.
            kept.native_rgb_triples = true;
            kept.packed_rgb_output = true;
            break;
        case PackedMember::LumaPoint: kept.luma_point_packed = true; break;
        case PackedMember::LumaFilter:
        case PackedMember::LaFilter:
            // Copied, not set, because either flag can lead to LumaFilter. For LaFilter it is the
            // byte-filter flag together with the mode that selects two channels.
            kept.luma_order_statistic_packed = f.luma_order_statistic_packed;
            kept.byte_filter_packed = f.byte_filter_packed;
            break;
        case PackedMember::LumaPad: kept.luma_pad_packed = true; break;
        case PackedMember::LaPad: kept.la_pad_packed = true; break;
        case PackedMember::LumaSharpness: kept.luma_sharpness_native = true; break;
        case PackedMember::LaSharpness: kept.la_sharpness_native = true; break;
        case PackedMember::RgbSharpness: kept.rgb_sharpness_native = true; break;
        case PackedMember::ExtractBand: kept.extract_band_channels = f.extract_band_channels; break;
        case PackedMember::RgbGrayscale: kept.grayscale_native = true; break;
        case PackedMember::LumaConvert: kept.convert_packed_luma = true; break;
        case PackedMember::RgbConvert: break;  // the stream's stages only
        case PackedMember::LumaColorize: kept.colorize_packed_luma = true; break;
        case PackedMember::RgbReduce: kept.reduce_native_rgb = true; break;
        case PackedMember::Expand: kept.expand_channels = f.expand_channels; break;
        case PackedMember::CoverPacked:
        case PackedMember::CoverRgb:
            // Both are copied since the band count separates the layouts: 3 bands go up as triples
            // and return through the transport, 1 or 2 return as packed rows.
            kept.cover_bands = f.cover_bands;
            kept.cover_packed_output = f.cover_packed_output;
            break;
    }
    return kept;
}

// The first match decides, so the order of the tests matters. With no flag set the image goes up
// as four bytes a pixel: 60 bytes for 5 x 3, against 32 for native LA, which is 30 rounded up to a
// word.
Result<GeneralUploadPlan> gpu_general_upload(const GpuBatchFlags& f, ModeText mode, DynamicVariant storage,
                                             std::uint32_t w, std::uint32_t h) {
    const auto native = [&](std::uint8_t channels, std::string_view text) -> Result<GeneralUploadPlan> {
        return GeneralUploadPlan{GeneralUpload::NativeChannels, channels, ZV_TRY(padded_or(w, h, channels, text))};
    };
    const auto packed_luma = [&](std::string_view wrong_storage) -> Result<GeneralUploadPlan> {
        // The flags already imply L storage, so a mismatch means that flags and image do not
        // belong together and is reported as an internal error.
        if (storage != DynamicVariant::ImageLuma8) {
            return std::unexpected(error::internal_error(std::string(wrong_storage)));
        }
        return GeneralUploadPlan{GeneralUpload::PackedLuma8, 1, ZV_TRY(compact_luma8_transfer_bytes(w, h))};
    };
    constexpr std::string_view LA_TOO_LARGE = "GPU native LA input is too large";
    constexpr std::string_view RGB_TOO_LARGE = "GPU native RGB input is too large";
    // Has to come first: a full PutData also carries `luma_put_data_packed`, which would otherwise
    // upload samples that are all replaced.
    if (f.output_only_constant || f.full_l_put_data) return GeneralUploadPlan{GeneralUpload::None, 0, 0};
    const bool la_filter = f.byte_filter_packed && mode == "LA";
    if (f.la_pad_packed) {
        return GeneralUploadPlan{GeneralUpload::NativeChannels, 2, ZV_TRY(compact_native_channel_transfer_bytes(w, h))};
    }
    // Must precede the luma group, which tests `byte_filter_packed` without the mode and would
    // treat LA bytes as L.
    if (la_filter) return native(2, LA_TOO_LARGE);
    if (f.luma_pad_packed || f.colorize_packed_luma || f.luma_put_data_packed || f.luma_order_statistic_packed ||
        f.byte_filter_packed || f.transform_packed_luma_input || f.convert_packed_luma || f.luma_point_packed) {
        return packed_luma("packed-luma GPU input requires native L samples");
    }
    if (f.packed_la_output) return native(2, LA_TOO_LARGE);
    if (f.native_rgb_triples) return native(3, RGB_TOO_LARGE);
    if (f.extract_band_channels != 0) return native(f.extract_band_channels, "GPU channel input is too large");
    if (f.grayscale_native) return native(3, RGB_TOO_LARGE);
    if (f.luma_sharpness_native) return packed_luma("native-L Sharpness input requires an ImageLuma8 source");
    if (f.la_sharpness_native) return native(2, LA_TOO_LARGE);
    if (f.rgb_sharpness_native || f.reduce_native_rgb) return native(3, RGB_TOO_LARGE);
    if (f.expand_channels != 0) return native(f.expand_channels, "GPU Expand input is too large");
    if (f.cover_bands != 0) return native(f.cover_bands, "GPU Cover input is too large");
    return GeneralUploadPlan{GeneralUpload::Standard, 4, 4 * std::uint64_t{w} * h};
}

Result<GeneralReadbackPlan> gpu_general_readback(const GpuBatchFlags& f, ModeText mode, bool ends_in_luma,
                                                 std::uint32_t fw, std::uint32_t fh) {
    const auto native = [&](std::uint8_t channels, std::string_view text) -> Result<GeneralReadbackPlan> {
        const std::uint64_t bytes = ZV_TRY(padded_or(fw, fh, channels, text));
        return GeneralReadbackPlan{GeneralReadback::NativeChannels, channels, bytes};
    };
    const bool la_filter = f.byte_filter_packed && mode == "LA";
    if (f.packed_rgb_output) return native(3, "GPU native RGB readback size overflow");
    // As in the upload, the LA filter is taken out before `byte_filter_packed` is read as a luma
    // flag below.
    if (f.la_pad_packed || f.packed_la_output || la_filter) return native(2, "GPU native LA readback size overflow");
    // Packed input flags such as `transform_packed_luma_input`, `convert_packed_luma` and
    // `colorize_packed_luma` are absent on purpose of layout: they describe what is read, and
    // their results come back through the transport.
    const bool packed_luma = f.luma_pad_packed || f.luma_point_packed || f.luma_put_data_packed ||
                             f.luma_order_statistic_packed || f.byte_filter_packed || f.luma_transform_packed ||
                             f.luma_sharpness_native;
    if (packed_luma || ends_in_luma) {
        return GeneralReadbackPlan{GeneralReadback::PackedLuma8, 1, ZV_TRY(compact_luma8_transfer_bytes(fw, fh))};
    }
    // The input went up as two bytes a pixel, but the result is read at four, so the sizes of
    // upload and readback differ for this member.
    if (f.la_sharpness_native) {
        return GeneralReadbackPlan{GeneralReadback::LumaAlphaFromTransport, 2, 4 * std::uint64_t{fw} * fh};
    }
    if (f.expand_channels != 0) return native(f.expand_channels, "GPU native image readback size overflow");
    if (f.cover_packed_output && (f.cover_bands == 1 || f.cover_bands == 2)) {
        // Each row starts on a word.
        const std::uint64_t per_word = 4 / f.cover_bands;
        const std::uint64_t row_words = (std::uint64_t{fw} + per_word - 1) / per_word;
        // Dividing the limit avoids forming a product that could wrap, and the zero test keeps the
        // division defined; a result without rows needs 0 bytes.
        if (fh != 0 && row_words > std::numeric_limits<std::uint64_t>::max() / 4 / fh) {
            return std::unexpected(error::value_error("GPU native image readback size overflow"));
        }
        return GeneralReadbackPlan{GeneralReadback::CoverPacked, f.cover_bands, 4 * row_words * fh};
    }
    return GeneralReadbackPlan{GeneralReadback::Transport, 4, 4 * std::uint64_t{fw} * fh};
}

Result<GpuResultShape> gpu_result_shape(std::span<const P> ops) {
    GpuResultShape shape;
    const auto color = [&](OutputColorType t) {
        shape.color_type = t;
        shape.alpha_target.reset();
    };
    const auto target = [&](std::uint32_t code) -> Status {
        const std::optional<OutputColorType> t = gpu_output_color_type(code);
        if (!t) {
            return std::unexpected(error::internal_error("GPU batch has no output colour type for mode code " +
                                                         std::to_string(code)));
        }
        color(*t);
        return {};
    };
    // Walks the list in order, and kinds not named leave the shape alone. Grayscale then a blur
    // stays L; Grayscale then PutAlpha ends with an alpha target only; a Convert after that
    // replaces it with a colour type.
    for (const P& op : ops) {
        switch (op.kind()) {
            case K::Convert: ZV_TRY_VOID(target(op.get_if<P::Convert>()->target)); break;
            case K::Merge: ZV_TRY_VOID(target(op.get_if<P::Merge>()->target)); break;
            case K::ConvertLab:
            case K::Colorize: color(OutputColorType::Rgb); break;
            case K::Grayscale:
            case K::Constant:
            case K::EffectNoise:
            case K::ExtractBand: color(OutputColorType::L); break;
            case K::Color3DLut: {
                const auto t = static_cast<std::uint32_t>(op.get_if<P::Color3DLut>()->target_mode);
                // Other target modes set nothing, so the shape left by earlier operations stands.
                if (t == 2) color(OutputColorType::Rgb);
                if (t == 3 || t == 6) color(OutputColorType::Rgba);
                break;
            }
            case K::PutAlpha:
                shape.alpha_target = static_cast<std::uint32_t>(op.get_if<P::PutAlpha>()->source_mode);
                shape.color_type.reset();
                break;
            case K::PutAlphaData:
                shape.alpha_target = static_cast<std::uint32_t>(op.get_if<P::PutAlphaData>()->source_mode);
                shape.color_type.reset();
                break;
            default: break;
        }
    }
    return shape;
}

// gpu_result_shape leaves at most one of the two fields set. With neither, the input's variant
// decides the form of the result, so `input` must be that of the image the batch started from.
Result<DynamicImage> gpu_shape_result(DynamicImage result, const GpuResultShape& shape, DynamicVariant input) {
    if (shape.alpha_target) return put_alpha_output(std::move(result), *shape.alpha_target);
    if (shape.color_type) return gpu_result_as_color_type(std::move(result), static_cast<std::uint8_t>(*shape.color_type));
    return image::preserve_mode(input, std::move(result));
}

}  // namespace zarvel::compute::pool_gpu
