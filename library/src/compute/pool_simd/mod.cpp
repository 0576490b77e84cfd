// The SIMD back end.

#include "compute/pool_simd/mod.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_cpu/ops/draw.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "log.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd {

namespace {

using pipeline::PipelineOp;
using pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;

constexpr std::uint8_t IDENTITY_METHOD = 7;

// Records the refusal (a finished "unsupported" record) and gives its error.
error::VekError refused(const PipelineOp& op) {
    const std::string_view key = registry::variant_key(op);
    record_pipeline_operation_unsupported(key);
    return error::not_implemented("SIMD does not support " + std::string(key) + " for the current image layout/mode");
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

void close_records(std::size_t n, std::string_view path) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!path.empty()) record_pipeline_operation_path(path);
        finish_pipeline_operation_telemetry();
    }
}

void account(PipelineResourceTelemetry& total, const DynamicImage& from, const DynamicImage& to) {
    account_host_buffer_boundary(total, static_cast<std::uint8_t>(from.variant()), from.as_bytes().size(),
                                 static_cast<std::uint8_t>(to.variant()), to.as_bytes().size());
}

Result<registry::SimdAdapter> registry_find(std::string_view key) {
    const registry::Registry* map = ZV_TRY(registry::registry());
    const auto it = map->find(key);
    if (it == map->end()) return std::unexpected(error::not_implemented("SIMD: unknown op " + std::string(key)));
    if (it->second.simd == nullptr || registry::testing::unwired(key, registry::testing::Side::Simd))
        return std::unexpected(error::not_implemented("SIMD: no native impl for " + std::string(key)));
    return it->second.simd;
}

// The point-table fold over the tail of a batch: c tables of 256 entries, applied
// in one pass. Invert complements every channel, alpha included, as the CPU back
// end does; Posterize and Solarize end the fold on layouts with alpha, because the
// CPU back end gives those images an opaque alpha channel.
struct PointFold {
    std::size_t channels = 0;
    std::vector<std::uint8_t> table;
    std::size_t count = 0;  // records folded
};

std::optional<std::size_t> point_fold_channels(const DynamicImage& image, ModeName label) {
    using raster::dynamic::DynamicVariant;
    switch (image.variant()) {
        case DynamicVariant::ImageLuma8: if (!label || *label == "L") return 1; break;
        case DynamicVariant::ImageLumaA8: if (!label || *label == "LA") return 2; break;
        case DynamicVariant::ImageRgb8: if (!label || *label == "RGB") return 3; break;
        case DynamicVariant::ImageRgba8: if (!label || *label == "RGBA") return 4; break;
        default: break;
    }
    return std::nullopt;
}

// Where the batch's records stop folding: no tail starting before `before` folds at `channels`
// bands, since a record in it has no table there.
struct NoTail {
    std::size_t channels = 0;
    std::size_t before = 0;
};

// The fold of ops[i..] when it reaches the end of the batch over at least two records. A tail
// that meets a record without a table notes it in `no_tail`, so the tails starting before it are
// not walked again: a batch asks each record for its table once, whatever its length.
std::optional<PointFold> fold_point_tail(OpSpan ops, std::size_t i, std::size_t c, NoTail& no_tail) {
    if (no_tail.channels == c && i < no_tail.before) return std::nullopt;
    PointFold f{.channels = c, .table = std::vector<std::uint8_t>(c * 256)};
    for (std::size_t ch = 0; ch < c; ++ch)
        for (std::size_t x = 0; x < 256; ++x) f.table[ch * 256 + x] = static_cast<std::uint8_t>(x);
    const bool alpha = c == 2 || c == 4;
    for (std::size_t k = i; k < ops.size(); ++k) {
        const PipelineOp& op = ops[k];
        std::array<std::uint8_t, 256> stage{};
        const std::vector<std::uint8_t>* per_channel = nullptr;
        if (op.kind() == PipelineOpKind::Invert) {
            for (std::size_t x = 0; x < 256; ++x) stage[x] = static_cast<std::uint8_t>(255 - x);
        } else if (const auto* p = op.get_if<PipelineOp::Posterize>(); p && p->bits <= 8 && !alpha) {
            const std::uint8_t mask = pool_cpu::ops::posterize_mask(p->bits);
            for (std::size_t x = 0; x < 256; ++x) stage[x] = static_cast<std::uint8_t>(x & mask);
        } else if (const auto* s = op.get_if<PipelineOp::Solarize>(); s && !alpha) {
            for (std::size_t x = 0; x < 256; ++x) stage[x] = pool_cpu::ops::solarize_byte(static_cast<std::uint8_t>(x), s->threshold);
        } else if (const auto* e = op.get_if<PipelineOp::Eval>(); e && e->lut && e->lut->size() == c * 256) {
            per_channel = e->lut.get();
        } else {
            image::count_walk_steps(f.count);
            no_tail = {c, k + 1};
            return std::nullopt;
        }
        for (std::size_t ch = 0; ch < c; ++ch) {
            std::uint8_t* t = f.table.data() + ch * 256;
            for (std::size_t x = 0; x < 256; ++x) t[x] = per_channel ? (*per_channel)[ch * 256 + t[x]] : stage[t[x]];
        }
        ++f.count;
    }
    image::count_walk_steps(f.count);
    if (f.count < 2) return std::nullopt;
    return f;
}

std::string key_list(OpSpan ops) {
    std::string s = "[";
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (i) s += ", ";
        s += '"';
        s += registry::variant_key(ops[i]);
        s += '"';
    }
    return s + "]";
}

// Whether pixels labelled `label` are already in the storage a palette result has (any that are
// not labelled "P" or "PA" are).
bool palette_result_normalized(const DynamicImage& image, ModeName label) noexcept {
    if (!label || (*label != "P" && *label != "PA")) return true;
    using raster::dynamic::DynamicVariant;
    if (*label == "PA") return image.variant() == DynamicVariant::ImageLumaA8;
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    return image.variant() == DynamicVariant::ImageLuma8 && image.as_bytes().size() == pixels && pixels <= 268'435'456;
}

// A palette result made of other pixels: the first byte of each RGBA pixel, with its alpha for "PA".
Result<DynamicImage> palette_result_of(const DynamicImage& image, bool pa) {
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    const auto rgba = image.to_rgba8();
    const auto samples = rgba.samples();
    const std::size_t c = pa ? 2 : 1;
    if (samples.size() / 4 < pixels)
        return std::unexpected(error::internal_error(pa ? "SIMD PA-mode buffer shape mismatch"
                                                        : "SIMD P-mode buffer shape mismatch"));
    std::vector<std::uint8_t> out(pixels * c);
    for (std::size_t p = 0; p < pixels; ++p) {
        out[p * c] = samples[4 * p];
        if (pa) out[p * c + 1] = samples[4 * p + 3];
    }
    return raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out), c, true);
}

}  // namespace

AdapterSource registry_adapters() noexcept { return {&registry::simd_supports, &registry_find}; }

Result<bool> SimdPool::supports(const pipeline::PipelineOp& op) const { return source_.has(op); }

Result<bool> SimdPool::supports_for_image(const pipeline::PipelineOp& op, const DynamicImage& image,
                                          ModeName mode) const {
    if (!ZV_TRY(supports(op))) return false;
    return ops::adapters::cpu_executor_decides(image, op, mode) || ops::adapters::simd_layout_admits(image, op, mode);
}

bool hands_back(const error::VekError& e) {
    return e.kind() == error::VekErrorKind::NotImplementedError && e.message().starts_with("SIMD ");
}

Result<DynamicImage> SimdPool::execute_batch(OpSpan ops, BatchInput input, ModeName mode) const {
    namespace adapters = ops::adapters;
    ZV_LOG(log::Level::Debug, "zarvel_rs::compute::pool_simd",
           "[SIMD] " + std::to_string(ops.size()) + " op(s) " + std::to_string(input.image().width()) + "x" +
               std::to_string(input.image().height()) + ": " + key_list(ops));
    std::optional<std::string> label = adapters::simd_initial_mode(input.image().variant(), ops, mode);
    PipelineResourceTelemetry total;
    const std::uint64_t input_bytes = input.image().as_bytes().size();
    total.host_buffer_count = input_bytes > 0 ? 1 : 0;
    total.host_buffer_bytes = total.peak_live_host_bytes = input_bytes;

    // The batch's image: the handed-over pixels, into which every record's result goes, or over
    // borrowed ones its own, once a record made one.
    DynamicImage* const handed = input.writable();
    std::optional<DynamicImage> owned;
    bool changed = false;  // a record wrote, or made a new image
    const auto current = [&]() -> const DynamicImage& {
        return handed != nullptr ? *handed : owned ? *owned : input.image();
    };
    const auto label_view = [&]() -> ModeName { return label ? ModeName(*label) : std::nullopt; };
    // An operation whose output has a zero side or is past MAX_PIXELS, or one over an empty
    // image that no adapter takes, gives the CPU executor's result (the empty image, the
    // fill, the guard's or the size error), whatever the layout.
    const auto cpu_decides = [&](const PipelineOp& op) {
        return adapters::cpu_executor_decides(current(), op, label_view());
    };
    // The support table for the image at this point of the batch, given whether the CPU
    // executor decides the record; a failed registry refuses.
    const auto admitted_as = [&](const PipelineOp& op, bool by_cpu) {
        const auto has = source_.has(op);
        return has && *has && (by_cpu || adapters::simd_layout_admits(current(), op, label_view()));
    };
    const auto admitted = [&](const PipelineOp& op) { return admitted_as(op, cpu_decides(op)); };
    // The drawing canvas over the batch's image while consecutive drawing records change it in place.
    ops::adapters::DrawCanvasSlot draw_canvas;
    // The label after `last`, and whether `pixels` fit it.
    const auto label_after = [&](const PipelineOp& last, const DynamicImage& pixels)
        -> Result<std::optional<std::string>> {
        std::optional<std::string> after = pipeline::mode_after_op(last, label_view());
        ZV_TRY_VOID(check_layout(last, after ? ModeName(*after) : std::nullopt, pixels));
        return after;
    };
    // A step's result, a new image, becomes the batch's once it fits the label `last` leaves:
    // from there nothing fails before the step counts as written.
    const auto replace = [&](DynamicImage next, const PipelineOp& last) -> Status {
        std::optional<std::string> after = ZV_TRY(label_after(last, next));
        account(total, current(), next);
        draw_canvas.reset();
        if (handed != nullptr) *handed = std::move(next);
        else owned = std::move(next);
        changed = true;
        label = std::move(after);
        input.written(last);
        return {};
    };

    NoTail no_tail;
    std::size_t i = 0;
    // A refusal hands the batch back. Past a change to handed-over pixels (which support tests
    // that admitted the batch should rule out) it cannot give them back as they came: the rest
    // runs on the CPU back end, which gives the bytes a rerun of the whole batch would.
    const auto hand_back = [&](error::VekError e) -> Result<DynamicImage> {
        if (handed == nullptr || !changed || !hands_back(e)) return std::unexpected(std::move(e));
        draw_canvas.reset();
        return pool_cpu::execute_cpu_batch(ops.subspan(i), input, label_view(), pool_cpu::registry_hooks());
    };
    while (i < ops.size()) {
        const PipelineOp& op = ops[i];
        const bool by_cpu = cpu_decides(op);
        if (!admitted_as(op, by_cpu)) return hand_back(refused(op));

        if (by_cpu) {
            begin_pipeline_operation_telemetry(registry::variant_key(op));
            auto r = registry::execute_cpu(op, current(), label_view());
            close_records(1, "scalar-control");
            ZV_TRY_VOID(replace(ZV_TRY(std::move(r)), op));
            ++i;
            continue;
        }

        // Multiply then Screen by one operand, with no mode tracked: one pass. Another
        // operand, even of equal pixels, or a layout the pass cannot take runs them apart.
        if (!label && op.kind() == PipelineOpKind::Multiply && i + 1 < ops.size() &&
            ops[i + 1].kind() == PipelineOpKind::Screen) {
            if (!admitted(ops[i + 1])) return hand_back(refused(ops[i + 1]));
            const auto& operand = op.get_if<PipelineOp::Multiply>()->image;
            if (operand && operand == ops[i + 1].get_if<PipelineOp::Screen>()->image) {
                const pipeline::SharedDynamic pixels = ZV_TRY(operand->materialized_shared());
                if (auto fused = ops::adapters::native_multiply_screen(current(), *pixels)) {
                    const std::uint64_t n = current().as_bytes().size();
                    for (const PipelineOp& k : {ops[i], ops[i + 1]}) {
                        begin_pipeline_operation_telemetry(registry::variant_key(k));
                        record_pipeline_operation_vector_blocks(n / 16);
                        record_pipeline_operation_scalar_tail(n % 16);
                    }
                    close_records(2, {});
                    ZV_TRY_VOID(replace(std::move(*fused), ops[i + 1]));
                    total.fused_operation_count = sat_add(total.fused_operation_count, 2);
                    i += 2;
                    continue;
                }
            }
        }

        // A run of transposes is one transpose, or none when it composes to the identity.
        if (op.kind() == PipelineOpKind::Transpose && i + 1 < ops.size()) {
            std::size_t j = i;
            std::uint8_t method = IDENTITY_METHOD;
            while (j < ops.size() && ops[j].kind() == PipelineOpKind::Transpose) {
                method = pool_cpu::compose_transpose(method, ops[j].get_if<PipelineOp::Transpose>()->method);
                ++j;
            }
            const std::size_t len = j - i;
            if (len >= 2) {
                for (std::size_t k = i; k < j; ++k)
                    if (!admitted(ops[k])) return hand_back(refused(ops[k]));
            }
            if (len >= 2 && method == IDENTITY_METHOD && transpose_identity_can_reuse(current())) {
                for (std::size_t k = i; k < j; ++k) {
                    begin_pipeline_operation_telemetry(registry::variant_key(ops[k]));
                    finish_pipeline_operation_telemetry();
                }
                total.fused_operation_count = sat_add(total.fused_operation_count, len);
                input.written(ops[j - 1]);
                i = j;
                continue;
            }
            if (len >= 2 && method != IDENTITY_METHOD) {
                const PipelineOp composed = PipelineOp::Transpose{.method = method};
                const registry::SimdAdapter fn = ZV_TRY(source_.find("Transpose"));
                for (std::size_t k = i; k < j; ++k) begin_pipeline_operation_telemetry(registry::variant_key(ops[k]));
                auto r = fn(current(), composed, label_view());
                if (!r) {
                    close_records(len, "unsupported");
                    return hand_back(std::move(r).error());
                }
                close_records(len, "native-copy");
                ZV_TRY_VOID(replace(std::move(*r), ops[j - 1]));
                total.fused_operation_count = sat_add(total.fused_operation_count, len);
                i = j;
                continue;
            }
        }

        // A tail of point operations is one table pass.
        if (const auto c = point_fold_channels(current(), label_view())) {
            if (auto fold = fold_point_tail(ops, i, *c, no_tail)) {
                for (std::size_t k = i; k < ops.size(); ++k)
                    if (!admitted(ops[k])) return hand_back(refused(ops[k]));
                for (std::size_t k = i; k < ops.size(); ++k) begin_pipeline_operation_telemetry(registry::variant_key(ops[k]));
                auto r = [&]() -> Result<DynamicImage> {
                    if (auto out = ops::adapters::native_point_lut(current(), label_view(), fold->table))
                        return std::move(*out);
                    return std::unexpected(ops::adapters::unsupported("Eval"));
                }();
                if (!r) {
                    close_records(fold->count, "unsupported");
                    return hand_back(std::move(r).error());
                }
                close_records(fold->count, "vector");
                ZV_TRY_VOID(replace(std::move(*r), ops.back()));
                total.fused_operation_count = sat_add(total.fused_operation_count, fold->count);
                break;
            }
        }

        // An image the batch made, or was handed, is changed in place where the operation
        // allows (the registry's kernels: a pool over other adapters always calls them). Such a
        // write keeps the storage; the label it leaves is made before it.
        DynamicImage* target = handed != nullptr ? handed : owned ? &*owned : nullptr;
        if (target != nullptr && source_.find == &registry_find) {
            if (!pool_cpu::ops::draw::is_draw_op(op.kind())) draw_canvas.reset();
            std::optional<std::string> after = pipeline::mode_after_op(op, label_view());
            const auto done = ops::adapters::simd_execute_in_place(*target, op, label_view(), draw_canvas);
            if (!done || *done) begin_pipeline_operation_telemetry(registry::variant_key(op));
            if (!done) {
                close_records(1, "unsupported");
                return hand_back(done.error());
            }
            if (*done) {
                changed = true;
                input.written(op);
                label = std::move(after);
                record_pipeline_operation_vector_blocks((*done)->vector_blocks);
                if ((*done)->scalar_tail) record_pipeline_operation_scalar_tail(*(*done)->scalar_tail);
                close_records(1, (*done)->path);
                ZV_TRY_VOID(check_layout(op, label_view(), *target));
                ++i;
                continue;
            }
        }

        const registry::SimdAdapter fn = ZV_TRY(source_.find(registry::variant_key(op)));
        begin_pipeline_operation_telemetry(registry::variant_key(op));
        // A write its adapter makes anew over pixels the batch could write where they lie is a
        // copy of the whole image, counted as such.
        if (target != nullptr && pipeline::writes_into_input(op.kind())) count_writable_copy();
        auto r = fn(current(), op, label_view());
        if (!r) {
            close_records(1, "unsupported");
            return hand_back(std::move(r).error());
        }
        close_records(1, {});
        ZV_TRY_VOID(replace(std::move(*r), op));
        ++i;
    }

    if (!changed && !ops.empty()) {
        // Every step reused the input: the result is the batch's one copy.
        record_pipeline_allocation(input_bytes);
        account(total, input.image(), input.image());
    }
    const bool has_merge = std::ranges::any_of(ops, [](const PipelineOp& op) { return op.kind() == PipelineOpKind::Merge; });
    if (!has_merge && !palette_result_normalized(current(), label_view())) {
        DynamicImage normalized = ZV_TRY(palette_result_of(current(), *label == "PA"));
        draw_canvas.reset();
        if (handed != nullptr) *handed = std::move(normalized);
        else owned = std::move(normalized);
    }
    if (pipeline_telemetry_enabled()) store_pipeline_resource_telemetry(total);
    // The last step: the result leaves the handed-over pixels only here.
    if (handed != nullptr) return input.unchanged();
    if (!owned) return input.image();
    return std::move(*owned);
}

Result<DynamicImage> normalize_palette_result(DynamicImage image, ModeName label) {
    if (palette_result_normalized(image, label)) return image;
    return palette_result_of(image, *label == "PA");
}

bool transpose_identity_can_reuse(const DynamicImage& image) noexcept {
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    if (pixels > 268'435'456) return false;
    return pixels * image.channels() * image.sample_bytes() == image.as_bytes().size();
}

}  // namespace zarvel::compute::pool_simd
