#include "compute/pool_gpu/batch/rewrites.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include "compute/mod.hpp"
#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_gpu/admission/admission.hpp"
#include "compute/pool_gpu/device/arith.hpp"
#include "compute/pool_gpu/admission/geometry.hpp"
#include "compute/pool_gpu/words/tables.hpp"
#include "compute/telemetry.hpp"
#include "log.hpp"
#include "ops/vek_resize.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace vr = zarvel::ops::vek_resize;

constexpr std::uint8_t NO_TRANSPOSE = 7;
constexpr std::uint64_t CONSTANT_BLUR_PIXELS_MAX = 1'048'576;
constexpr std::array<std::string_view, 4> OWN_MODE{"L", "LA", "RGB", "RGBA"};

// No mode, or the storage's own.
bool own_mode(DynamicVariant v, ModeText mode) { return raster::dynamic::is_byte_layout(v) && (!mode || *mode == OWN_MODE[storage_code(v)]); }

void record_copy() {
    if (!pipeline_telemetry_enabled()) return;
    store_pipeline_dispatch_count(0);
}

P eval_of(std::vector<std::uint8_t> table) {
    return P::Eval{.lut = std::make_shared<const std::vector<std::uint8_t>>(std::move(table))};
}

// Runs of two or more operations with point tables become one Eval of the composed table. The
// tables are the storage's own, so only operations before the first mode change are fused.
std::vector<P> fuse_point_runs(std::vector<P> ops, std::uint32_t code) {
    std::vector<P> out;
    out.reserve(ops.size());
    for (std::size_t i = 0; i < ops.size();) {
        if (gpu_changes_mode(ops[i])) {
            std::move(ops.begin() + static_cast<std::ptrdiff_t>(i), ops.end(), std::back_inserter(out));
            break;
        }
        std::optional<std::vector<std::uint8_t>> table = gpu_point_lut(ops[i], code);
        if (!table) {
            out.push_back(std::move(ops[i++]));
            continue;
        }
        std::size_t j = i + 1;
        for (; j < ops.size(); ++j) {
            const auto next = gpu_point_lut(ops[j], code);
            if (!next) break;
            // Both tables hold the same bands: 256 entries each, one after another.
            for (std::size_t k = 0; k < table->size(); ++k) (*table)[k] = (*next)[(k & ~std::size_t{255}) + (*table)[k]];
        }
        if (j - i == 1) {
            out.push_back(std::move(ops[i]));
        } else {
            out.push_back(eval_of(*std::move(table)));
        }
        i = j;
    }
    return out;
}

std::vector<P> compose_transpose_runs(std::vector<P> ops) {
    std::vector<P> out;
    out.reserve(ops.size());
    for (std::size_t i = 0; i < ops.size();) {
        if (ops[i].kind() != K::Transpose) {
            out.push_back(std::move(ops[i++]));
            continue;
        }
        std::uint8_t method = ops[i].get_if<P::Transpose>()->method;
        std::size_t j = i + 1;
        for (; j < ops.size() && ops[j].kind() == K::Transpose; ++j) {
            method = pool_cpu::compose_transpose(method, ops[j].get_if<P::Transpose>()->method);
        }
        if (j - i == 1) {
            out.push_back(std::move(ops[i]));
        } else if (method != NO_TRANSPOSE) {
            out.push_back(P::Transpose{.method = method});
        }
        i = j;
    }
    return out;
}

std::vector<P> merge_crop_border_runs(std::vector<P> ops) {
    std::vector<P> out;
    out.reserve(ops.size());
    for (P& op : ops) {
        const auto* next = op.get_if<P::CropBorder>();
        auto* last = out.empty() ? nullptr : out.back().get_if<P::CropBorder>();
        std::uint32_t sum = 0;
        if (next && last && !__builtin_add_overflow(last->border, next->border, &sum)) {
            out.back() = P::CropBorder{.border = sum};
        } else {
            out.push_back(std::move(op));
        }
    }
    return out;
}

// Rotates whose lowering below gives the CPU's pixels exactly.
bool rotate_enters_lowering(const P& op, DynamicVariant storage, ModeText mode, std::uint32_t w, std::uint32_t h) {
    if (own_mode(storage, mode) || mode_is_one_of(mode, {"1", "P"})) return true;
    // Nearest rotations of these modes sample as their affine Transform on the CPU
    // too, and filtered ones of these as their perspective map.
    const auto* r = op.get_if<P::Rotate>();
    if (r && (r->filter == 0 || r->nearest_only) && mode_is_one_of(mode, {"F", "PA", "CMYK"})) return true;
    if (r && r->filter != 0 && !r->nearest_only &&
        mode_is_one_of(mode, {"F", "PA", "HSV", "RGBa", "RGBX", "CMYK", "YCbCr"})) {
        return true;
    }
    return gpu_rotate_has_exact_transpose_lowering(op, mode, w, h);
}

// A Rotate as a copy, a transpose or a nearest affine Transform; none when it
// stays a Rotate. The Transform is made only where the CPU samples it through
// the same 16.16 plan as the rotation (filtered rotations, right angles the CPU
// special-cases and maps it samples in floating point stay rotations).
std::optional<P> lower_rotate(const P::Rotate& r, const P& op, DynamicVariant storage, ModeText mode, std::uint32_t w,
                              std::uint32_t h) {
    double a = std::fmod(r.angle, 360.0);
    if (a < 0.0) a += 360.0;
    if (!r.center && !r.translate && std::fabs(a) <= RIGHT_ANGLE_EPSILON) return P{P::Duplicate{}};
    const bool right_angle = a == 90.0 || a == 180.0 || a == 270.0;
    if (gpu_rotate_has_exact_transpose_lowering(op, mode, w, h)) {
        for (const auto& [angle, method] : {std::pair{90.0, 2}, std::pair{180.0, 3}, std::pair{270.0, 4}}) {
            if (std::fabs(a - angle) < RIGHT_ANGLE_EPSILON) {
                return P{P::Transpose{.method = static_cast<std::uint8_t>(method)}};
            }
        }
    }
    const bool nearest = r.filter == 0 || r.nearest_only || mode_is_one_of(mode, {"1", "P"});
    if (right_angle) return std::nullopt;
    P::Rotate normalised = r;
    normalised.angle = a;
    const auto m = gpu_rotate_affine(normalised, w, h);
    if (!m) return std::nullopt;
    // The rotation writes a two-band fill as (luma, alpha) from bytes 0 and 3 of its colour,
    // whether the bands are stored as two bytes or in the four-byte transport.
    std::uint32_t fill = r.fill.value_or(0);
    if (r.fill && (storage == DynamicVariant::ImageLumaA8 || mode_is_one_of(mode, {"LA", "La", "PA"}))) {
        fill = (fill & 0xFFu) | ((fill >> 16) & 0xFF00u);
    }
    if (!nearest) {
        // A filtered rotation samples as the perspective map with g = h = 0, but
        // for positions just below the source's edge (refused by the host control).
        if (gpu_rotate_samples_below_map_edge(normalised, storage, mode, w, h)) return std::nullopt;
        std::vector<double> c(m->matrix.begin(), m->matrix.end());
        c.insert(c.end(), {0.0, 0.0});
        return P::Transform{.filter = r.filter, .method = 1, .fill = fill, .width = m->width, .height = m->height,
                            .data = std::make_shared<const std::vector<double>>(std::move(c))};
    }
    P transform = P::Transform{.filter = 0, .method = 0, .fill = fill, .width = m->width, .height = m->height,
                               .data = std::make_shared<const std::vector<double>>(m->matrix.begin(), m->matrix.end())};
    if (!gpu_transform_nearest_plan(transform, mode)) return std::nullopt;
    return transform;
}

std::vector<P> lower_geometry(std::vector<P> ops, const DynamicImage& image, ModeText mode) {
    const DynamicVariant storage = image.variant();
    const bool all_resize = std::ranges::all_of(ops, [](const P& op) { return op.kind() == K::Resize; });
    const bool bilevel = mode_is_one_of(mode, {"1", "P"});
    const std::size_t count = ops.size();
    std::vector<P> out;
    out.reserve(ops.size() + 2);
    std::uint32_t w = image.width(), h = image.height();
    const auto emit = [&](P op) {
        if (const auto d = op_output_dims(op, w, h)) std::tie(w, h) = *d;
        out.push_back(std::move(op));
    };
    for (P& op : ops) {
        if (const auto* r = op.get_if<P::Resize>()) {
            if (mode == "F" && all_resize && r->filter != 0 && r->width != 0 && r->height != 0 && r->height < h &&
                w != r->width && sat_mul(w, 100) < h) {
                // Vertical first, as the CPU orders the passes of a tall F image.
                emit(P::Resize{.filter = r->filter, .width = w, .height = r->height});
            } else if (mode == "I" && storage == DynamicVariant::ImageRgba8 && count == 1 && r->width == w &&
                       r->height == h) {
                emit(P::Duplicate{});
                continue;
            }
            emit(std::move(op));
        } else if (const auto* t = op.get_if<P::Thumbnail>()) {
            const auto size = op_output_dims(op, w, h);
            if (gpu_thumbnail_requires_exact_host_control(op, w, h, image, mode) || !size) {
                emit(std::move(op));
                continue;
            }
            const auto [tw, th] = *size;
            const std::uint8_t filter = bilevel ? 0 : t->filter;
            const auto factor = [](std::uint32_t s, std::uint32_t target) {
                return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::trunc(0.5 * s / target)));
            };
            const std::uint32_t fx = factor(w, tw), fy = factor(h, th);
            const bool alpha_storage = storage == DynamicVariant::ImageLumaA8 || storage == DynamicVariant::ImageRgba8;
            // The CPU reduces only bytes first; wider samples are resampled whole.
            const bool reduce_allowed =
                raster::dynamic::is_byte_layout(storage) && (!alpha_storage || mode_is_one_of(mode, {"CMYK", "RGBa", "RGBX"}));
            if (filter != 0 && !mode_is_one_of(mode, {"F", "I"}) && (fx != 1 || fy != 1) && w % fx == 0 && h % fy == 0 &&
                reduce_allowed) {
                emit(P::Reduce{.x_factor = fx, .y_factor = fy});
            }
            emit(P::Resize{.filter = filter, .width = tw, .height = th});
        } else if (const auto* f = op.get_if<P::Fit>()) {
            const bool same = f->width == w && f->height == h && f->bleed == 0.0 && own_mode(storage, mode);
            P::Fit fit = *f;
            fit.filter = vr::sampling_filter(f->filter, mode);
            emit(same ? P{P::Duplicate{}} : P{fit});
        } else if (op.kind() == K::Contain || op.kind() == K::Cover || op.kind() == K::Scale) {
            const auto size = op_output_dims(op, w, h);
            const std::uint8_t filter = op.kind() == K::Contain ? op.get_if<P::Contain>()->filter
                                        : op.kind() == K::Cover ? op.get_if<P::Cover>()->filter
                                                                : op.get_if<P::Scale>()->filter;
            emit(size ? P{P::Resize{.filter = vr::sampling_filter(filter, mode), .width = size->first,
                                    .height = size->second}}
                      : std::move(op));
        } else if (const auto* tr = op.get_if<P::Transform>();
                   tr && tr->method == 0 && tr->data && tr->data->size() >= 6 &&
                   ((tr->filter != 0 && !bilevel) || mode_is_one_of(mode, {"I;16", "I;16L", "I;16B", "I;16N"}))) {
            // The CPU samples a filtered or 16-bit affine map exactly as the same
            // perspective map with g = h = 0, which the per-pixel geometry serves.
            P::Transform perspective = *tr;
            std::vector<double> c(tr->data->begin(), tr->data->begin() + 6);
            c.insert(c.end(), {0.0, 0.0});
            perspective.method = 1;
            perspective.data = std::make_shared<const std::vector<double>>(std::move(c));
            emit(P{std::move(perspective)});
        } else if (const auto* pad = op.get_if<P::Pad>()) {
            P::Pad sampled = *pad;
            sampled.filter = vr::sampling_filter(pad->filter, mode);
            emit(P{sampled});
        } else if (const auto* rot = op.get_if<P::Rotate>()) {
            std::optional<P> lowered;
            if (rotate_enters_lowering(op, storage, mode, w, h)) {
                lowered = lower_rotate(*rot, op, storage, mode, w, h);
            }
            emit(lowered ? *std::move(lowered) : std::move(op));
        } else {
            emit(std::move(op));
        }
    }
    return out;
}

// Every pixel of the image equals its first, byte for byte.
bool is_constant_image(const DynamicImage& image) {
    const std::size_t px = storage_code(image.variant()) + 1u;
    const auto bytes = image.as_bytes();
    if (bytes.size() < px) return false;
    for (std::size_t i = px; i + px <= bytes.size(); i += px) {
        if (std::memcmp(bytes.data(), bytes.data() + i, px) != 0) return false;
    }
    return true;
}

}  // namespace

Result<RewrittenBatch> rewrite_gpu_operations(std::span<const P> ops, const DynamicImage& image, ModeText mode) {
    const DynamicVariant storage = image.variant();
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    RewrittenBatch batch;
    // A lone Autocontrast: the table from the host's histogram.
    const auto* ac = ops.size() == 1 ? ops[0].get_if<P::Autocontrast>() : nullptr;
    const bool ac_layout = (storage == DynamicVariant::ImageLuma8 && (!mode || *mode == "L")) ||
                           (storage == DynamicVariant::ImageRgb8 && (!mode || *mode == "RGB"));
    if (ac && !ac->mask && std::isfinite(ac->cutoff) && pixels != 0 && ac_layout) {
        batch.ops.push_back(eval_of(ZV_TRY(pool_cpu::ops::imageops::autocontrast_lut(image, nullptr, ac->cutoff))));
        batch.autocontrast_table = true;
    } else {
        batch.ops.assign(ops.begin(), ops.end());
    }
    std::erase_if(batch.ops, [](const P& op) {
        const auto* s = op.get_if<P::Sharpness>();
        const auto* r = op.get_if<P::Reduce>();
        return (s && s->factor == 1.0) || (r && r->x_factor == 1 && r->y_factor == 1);
    });
    if (batch.ops.empty()) {
        record_copy();
        batch.copy = true;
        return batch;
    }
    if (own_mode(storage, mode)) batch.ops = fuse_point_runs(std::move(batch.ops), storage_code(storage));
    if (raster::dynamic::is_byte_layout(storage)) batch.ops = compose_transpose_runs(std::move(batch.ops));
    if (batch.ops.empty()) {
        if (pipeline_telemetry_enabled()) record_pipeline_operation_path("native-copy");
        record_copy();
        batch.copy = true;
        return batch;
    }
    batch.ops = merge_crop_border_runs(std::move(batch.ops));
    batch.ops = lower_geometry(std::move(batch.ops), image, mode);
    // Only the byte layouts under their own mode: the CPU refuses to blur "F" and "I"
    // samples, and a copy would turn that error into a result.
    if (batch.ops.size() == 1 && own_mode(storage, mode) && pixels != 0 && pixels <= CONSTANT_BLUR_PIXELS_MAX) {
        const K k = batch.ops[0].kind();
        const bool blur = k == K::GaussianBlur || k == K::BoxBlur || k == K::BoxBlurXY;
        if (blur && gpu_operation_is_safe(batch.ops[0]) && is_constant_image(image)) {
            ZV_LOG(log::Level::Debug, "compute::gpu", "[GPU] lowering constant blur to one identity dispatch");
            batch.ops[0] = P::Duplicate{};
        }
    }
    return batch;
}

bool gpu_changes_mode(const P& op) noexcept {
    switch (op.kind()) {
        case K::Convert:
        case K::ConvertLab:
        case K::Grayscale:
        case K::Colorize:
        case K::Constant:
        case K::EffectNoise:
        case K::PutAlpha:
        case K::PutAlphaData:
        case K::Merge:
        case K::ExtractBand:
        case K::RemapPalette:                  // indices, whatever the input's label
        case K::CompositeModule: return true;  // the result takes its operand's mode
        case K::Color3DLut: {
            const auto& lut = *op.get_if<P::Color3DLut>();
            return lut.target_mode != lut.source_mode;
        }
        default: return false;
    }
}

std::optional<std::size_t> gpu_mode_change_split(std::span<const P> ops, ModeText mode) noexcept {
    if (mode == "F" && ops.size() >= 2 && std::ranges::all_of(ops, [](const P& op) { return op.kind() == K::Resize; })) {
        return 0;
    }
    for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
        // Only a mode change ends this loop, so `mode` is still the label here.
        if (ops[i].kind() == K::RemapPalette && mode == "P") continue;
        if (gpu_changes_mode(ops[i])) return i;
    }
    return std::nullopt;
}

std::optional<std::string> gpu_mode_after_split(const P& op, ModeText mode, DynamicVariant prefix_storage) {
    if (auto next = pipeline::mode_after_op(op, mode)) return next;
    // An unlabelled prefix's result is named by its storage.
    if (raster::dynamic::is_byte_layout(prefix_storage)) return std::string(OWN_MODE[storage_code(prefix_storage)]);
    return std::nullopt;
}

}  // namespace zarvel::compute::pool_gpu
