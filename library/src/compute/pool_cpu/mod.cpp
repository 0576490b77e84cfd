// The CPU back end.

#include "compute/pool_cpu/mod.hpp"

#include <array>
#include <limits>
#include <vector>

#include "compute/pool_cpu/ops/chops.hpp"
#include "compute/pool_cpu/ops/draw.hpp"
#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/pixels.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/mod.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/telemetry.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_cpu {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using pipeline::PipelineOp;
using pipeline::PipelineOpKind;

constexpr std::array<std::uint8_t, 8> METHOD_CODE{1, 2, 6, 3, 5, 4, 7, 0};
constexpr std::array<std::uint8_t, 8> CODE_METHOD{7, 0, 1, 3, 5, 4, 2, 6};
constexpr std::uint8_t IDENTITY_METHOD = 7;

std::uint8_t variant_code(const DynamicImage& im) { return static_cast<std::uint8_t>(im.variant()); }

void account(PipelineResourceTelemetry& total, const DynamicImage& from, const DynamicImage& to) {
    account_host_buffer_boundary(total, variant_code(from), from.as_bytes().size(), variant_code(to),
                                 to.as_bytes().size());
}

// Opens one record per operation of a merged step; closes them with the path
// "cpu" in stack order, so the last one opened is finished first.
void open_records(OpSpan ops) {
    for (const auto& op : ops) begin_pipeline_operation_telemetry(registry::variant_key(op));
}
void close_records(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        record_pipeline_operation_path("cpu");
        finish_pipeline_operation_telemetry();
    }
}

// Two operand references name the same image: the same value, or the same state
// over the same shared storage.
bool same_operand(const pipeline::SharedImage& a, const pipeline::SharedImage& b) {
    if (!a || !b) return false;
    if (a == b) return true;
    if (a->state() != b->state()) return false;
    if (const auto* l = a->loaded()) return l->pixels == b->loaded()->pixels;
    if (const auto* p = a->paletted()) return p->indices == b->paletted()->indices;
    if (const auto* s = a->source()) return s->source == b->source()->source;
    return a->pipeline()->result_cache == b->pipeline()->result_cache;
}

// 255 - (255 - a*b/255) * (255 - b) / 255: Multiply, then Screen with the same operand.
Result<DynamicImage> fused_multiply_screen(const DynamicImage& a, const DynamicImage& b) {
    const std::size_t channels = a.channels();
    std::uint64_t need = 0;
    if (__builtin_mul_overflow(std::uint64_t{a.width()} * a.height(), channels, &need) || need > a.as_bytes().size() ||
        need > b.as_bytes().size()) {
        return std::unexpected(error::internal_error("fused Chops buffer shape mismatch"));
    }
    std::vector<std::uint8_t> out(a.as_bytes().size());
    record_pipeline_allocation(out.size());
    const auto sa = a.as_bytes();
    const auto sb = b.as_bytes();
    const std::size_t row = std::size_t{a.width()} * channels;
    parallel_for(a.height(), 1, [&](std::size_t y0, std::size_t y1) {
        for (std::size_t i = y0 * row; i < y1 * row; ++i) {
            out[i] = ops::screen_sample(ops::multiply_sample(sa[i], sb[i]), sb[i]);
        }
    });
    DynamicImage result = a;  // same variant and size, samples replaced below
    auto dst = *result.as_bytes_mut();
    std::copy(out.begin(), out.end(), dst.begin());
    return result;
}

// The default layout name of an 8-bit variant, for the point-table rule.
std::optional<std::string_view> byte_layout_name(DynamicVariant v) {
    switch (v) {
        case DynamicVariant::ImageLuma8: return "L";
        case DynamicVariant::ImageLumaA8: return "LA";
        case DynamicVariant::ImageRgb8: return "RGB";
        case DynamicVariant::ImageRgba8: return "RGBA";
        default: return std::nullopt;
    }
}

// The table of one foldable operation for `channels` bands, or absent. Posterize
// and Solarize run through RGB storage and hand alpha back opaque, so their alpha
// band maps every value to 255; the fold then equals the operations run one by one.
std::optional<std::vector<std::uint8_t>> fold_table(const PipelineOp& op, std::size_t channels) {
    std::vector<std::uint8_t> t(channels * 256);
    const bool has_alpha = channels == 2 || channels == 4;
    const auto fill = [&](auto f, bool alpha_opaque) {
        for (std::size_t c = 0; c < channels; ++c) {
            const bool opaque = alpha_opaque && has_alpha && c == channels - 1;
            for (unsigned v = 0; v < 256; ++v) t[c * 256 + v] = opaque ? 255 : f(static_cast<std::uint8_t>(v));
        }
    };
    if (op.kind() == PipelineOpKind::Invert) {
        fill([](std::uint8_t v) { return static_cast<std::uint8_t>(255 - v); }, false);
    } else if (const auto* p = op.get_if<PipelineOp::Posterize>()) {
        if (p->bits >= 9) return std::nullopt;
        const std::uint8_t mask = ops::posterize_mask(p->bits);
        fill([mask](std::uint8_t v) { return static_cast<std::uint8_t>(v & mask); }, true);
    } else if (const auto* s = op.get_if<PipelineOp::Solarize>()) {
        const std::uint8_t th = s->threshold;
        fill([th](std::uint8_t v) { return ops::solarize_byte(v, th); }, true);
    } else if (const auto* e = op.get_if<PipelineOp::Eval>()) {
        if (!e->lut || e->lut->size() != channels * 256) return std::nullopt;
        t.assign(e->lut->begin(), e->lut->end());
    } else {
        return std::nullopt;
    }
    return t;
}

// Where the batch's records stop having a point table: no tail starting before `before` folds
// at `channels` bands, since a record in it has no table.
struct NoTail {
    std::size_t channels = 0;
    std::size_t before = 0;
};

// The composed table and run length of a point-table run starting at k, if any: two inverts or
// more, or every record from k to the end of the batch. A tail that meets a record without a
// table notes it in `no_tail`, so the tails starting before it are not walked again: a batch
// asks each record for its table once, whatever its length.
std::optional<std::pair<std::vector<std::uint8_t>, std::size_t>> lut_run(OpSpan ops, std::size_t k,
                                                                         std::size_t channels, NoTail& no_tail) {
    std::size_t inverts = 0;
    while (k + inverts < ops.size() && ops[k + inverts].kind() == PipelineOpKind::Invert) ++inverts;
    std::vector<std::uint8_t> table(channels * 256);
    if (inverts >= 2) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            const auto v = static_cast<std::uint8_t>(i % 256);
            table[i] = inverts % 2 ? static_cast<std::uint8_t>(v ^ 255) : v;
        }
        return std::pair(std::move(table), inverts);
    }
    if (ops.size() - k < 2 || (no_tail.channels == channels && k < no_tail.before)) return std::nullopt;
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i % 256);
    for (std::size_t i = k; i < ops.size(); ++i) {
        const auto stage = fold_table(ops[i], channels);
        if (!stage) {
            image::count_walk_steps(i - k);
            no_tail = {channels, i + 1};
            return std::nullopt;
        }
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t v = 0; v < 256; ++v) table[c * 256 + v] = (*stage)[c * 256 + table[c * 256 + v]];
        }
    }
    image::count_walk_steps(ops.size() - k);
    return std::pair(std::move(table), ops.size() - k);
}

bool is_identity_table(const std::vector<std::uint8_t>& t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != i % 256) return false;
    }
    return true;
}

Result<DynamicImage> registry_execute(const PipelineOp& op, const DynamicImage& image, ModeName mode) {
    return registry::execute_cpu(op, image, mode);
}

Result<std::optional<InPlaceWrite>> registry_in_place(const DynamicImage& image, OpSpan ops, ModeName mode) {
    if (ops.empty() || !pipeline::writes_into_input(ops[0].kind())) return std::nullopt;
    if (ops::draw::is_draw_op(ops[0].kind())) return ops::draw::draw_in_place(image, ops, mode);
    if (ops.size() != 1) return std::nullopt;
    const PipelineOp& op = ops[0];
    switch (op.kind()) {
        case PipelineOpKind::PutPixel:
        case PipelineOpKind::PutData:
        case PipelineOpKind::PutAlpha:
        case PipelineOpKind::PutAlphaData:
            if (!ops::pixel_write_keeps_storage(image, op)) return std::nullopt;
            return InPlaceWrite([&op](DynamicImage& im, const BatchInput&) { ops::write_pixels_in_place(im, op); });
        case PipelineOpKind::Paste: return ops::paste_in_place(image, op, mode);
        case PipelineOpKind::AlphaComposite: return ops::alpha_composite_in_place(image, op);
        default: return std::nullopt;
    }
}

constexpr CpuBatchHooks REGISTRY_HOOKS{&registry_execute, &ops::draw::execute_draw_batch,
                                        &ops::geometry::execute_crop_resize, &registry_in_place};

}  // namespace

std::uint8_t transpose_code(std::uint8_t method) noexcept { return METHOD_CODE[method & 7]; }
std::uint8_t transpose_method(std::uint8_t code) noexcept { return CODE_METHOD[code & 7]; }

std::uint8_t compose_transpose(std::uint8_t first, std::uint8_t next) noexcept {
    std::uint8_t c = transpose_code(first);
    const std::uint8_t n = transpose_code(next);
    if (n & 4) c = static_cast<std::uint8_t>((c & 4) | ((c & 1) << 1) | ((c & 2) >> 1));
    return transpose_method(static_cast<std::uint8_t>(n ^ c));
}

const CpuBatchHooks& registry_hooks() noexcept { return REGISTRY_HOOKS; }

Result<bool> CpuPool::supports(const PipelineOp& op) const { return registry::cpu_supports(op); }

Result<DynamicImage> CpuPool::execute_batch(OpSpan ops, BatchInput image, ModeName mode) const {
    return execute_cpu_batch(ops, image, mode, REGISTRY_HOOKS);
}

Result<DynamicImage> execute_cpu_batch(OpSpan ops, BatchInput input, ModeName mode, const CpuBatchHooks& hooks) {
    namespace adapters = pool_simd::ops::adapters;
    PipelineResourceTelemetry total;
    const std::uint64_t input_bytes = input.image().as_bytes().size();
    total.host_buffer_count = input_bytes > 0 ? 1 : 0;
    total.host_buffer_bytes = total.peak_live_host_bytes = input_bytes;
    if (ops.empty()) {
        if (pipeline_telemetry_enabled()) store_pipeline_resource_telemetry(total);
        return input.unchanged();
    }

    // The batch's image: the handed-over pixels, into which every record's result goes, or over
    // borrowed ones its own, once a record made one.
    DynamicImage* const handed = input.writable();
    std::optional<DynamicImage> owned;
    bool changed = false;  // a record wrote, or made a new image
    std::optional<std::string> tracked = mode ? std::optional<std::string>(*mode) : std::nullopt;
    const auto current = [&]() -> const DynamicImage& {
        return handed != nullptr ? *handed : owned ? *owned : input.image();
    };
    // The image a record writes into where it lies: the handed-over one, or the batch's own, a
    // copy of the borrowed input made once.
    const auto writable = [&]() -> DynamicImage& {
        if (handed != nullptr) return *handed;
        if (!owned) owned = writable_copy(input.image());
        return *owned;
    };
    const auto tracked_mode = [&]() -> ModeName { return tracked ? ModeName(*tracked) : std::nullopt; };
    // The label after `step`, which the pixels it leaves must fit.
    const auto label_after = [&](OpSpan step) {
        std::optional<std::string> label = tracked;
        for (const PipelineOp& op : step) label = pipeline::mode_after_op(op, label);
        return label;
    };
    // Runs one step whose records are already open; on failure they are closed too. Its result
    // becomes the batch's image only once it is known to fit the label the step leaves: from
    // there nothing fails before the step counts as written.
    const auto run_step = [&](OpSpan step, auto&& work) -> Status {
        auto r = work();
        close_records(step.size());
        if (!r) return std::unexpected(std::move(r).error());
        std::optional<std::string> label = label_after(step);
        ZV_TRY_VOID(check_layout(step.back(), label ? ModeName(*label) : std::nullopt, *r));
        account(total, current(), *r);
        if (handed != nullptr) *handed = std::move(*r);
        else owned = std::move(*r);
        changed = true;
        tracked = std::move(label);
        input.written(step.back());
        return {};
    };
    // The same for records that write into their input: in place where they keep its storage,
    // each record's write whole before the next begins (a drawing run tells each as it ends).
    const auto write_step = [&](OpSpan step, auto&& work) -> Status {
        auto write = hooks.in_place != nullptr ? hooks.in_place(current(), step, tracked_mode())
                                               : Result<std::optional<InPlaceWrite>>(std::nullopt);
        if (!write) {
            close_records(step.size());
            return std::unexpected(std::move(write).error());
        }
        if (!*write) return run_step(step, work);
        std::optional<std::string> label = label_after(step);
        Status fits = check_layout(step.back(), label ? ModeName(*label) : std::nullopt, current());
        if (!fits) {
            close_records(step.size());
            return fits;
        }
        DynamicImage& target = writable();
        changed = true;
        (**write)(target, input);
        input.written(step.back());
        tracked = std::move(label);
        close_records(step.size());
        account(total, target, target);
        return {};
    };

    NoTail no_tail;
    std::size_t k = 0;
    while (k < ops.size()) {
        const PipelineOp& op = ops[k];

        if (op.kind() == PipelineOpKind::Transpose) {
            std::size_t j = k;
            std::uint8_t method = IDENTITY_METHOD;
            while (j < ops.size() && ops[j].kind() == PipelineOpKind::Transpose) {
                method = compose_transpose(method, ops[j].get_if<PipelineOp::Transpose>()->method);
                ++j;
            }
            const std::size_t len = j - k;
            if (len >= 2 && (method != IDENTITY_METHOD || pool_simd::transpose_identity_can_reuse(current()))) {
                open_records(ops.subspan(k, len));
                if (method == IDENTITY_METHOD) {
                    close_records(len);
                    std::optional<std::string> label = label_after(ops.subspan(k, len));
                    ZV_TRY_VOID(check_layout(ops[j - 1], label ? ModeName(*label) : std::nullopt, current()));
                    tracked = std::move(label);
                    input.written(ops[j - 1]);
                } else {
                    const PipelineOp composed = PipelineOp::Transpose{.method = method};
                    ZV_TRY_VOID(run_step(ops.subspan(k, len),
                                         [&] { return hooks.execute(composed, current(), tracked_mode()); }));
                }
                total.fused_operation_count += len;
                k = j;
                continue;
            }
        }

        if (ops::draw::is_draw_op(op.kind())) {
            std::size_t j = k;
            while (j < ops.size() && ops::draw::is_draw_op(ops[j].kind())) ++j;
            if (j - k >= 2) {
                open_records(ops.subspan(k, j - k));
                ZV_TRY_VOID(write_step(ops.subspan(k, j - k), [&] {
                    return hooks.draw_batch(current(), ops.subspan(k, j - k), tracked_mode());
                }));
                k = j;
                continue;
            }
        }

        if (!mode && !tracked && op.kind() == PipelineOpKind::Multiply && k + 1 < ops.size() &&
            ops[k + 1].kind() == PipelineOpKind::Screen &&
            same_operand(op.get_if<PipelineOp::Multiply>()->image, ops[k + 1].get_if<PipelineOp::Screen>()->image)) {
            const DynamicImage operand = ZV_TRY(op.get_if<PipelineOp::Multiply>()->image->materialize_for_ops());
            const DynamicImage& cur = current();
            if (operand.variant() == cur.variant() && byte_layout_name(cur.variant()) &&
                operand.dimensions() == cur.dimensions()) {
                open_records(ops.subspan(k, 2));
                ZV_TRY_VOID(run_step(ops.subspan(k, 2), [&] { return fused_multiply_screen(cur, operand); }));
                total.fused_operation_count += 2;
                k += 2;
                continue;
            }
        }

        if (hooks.crop_resize && op.kind() == PipelineOpKind::Crop && k + 1 < ops.size() &&
            !pipeline_telemetry_enabled()) {
            // A crop a resize reads straight away is read where it lies, never copied out.
            const auto* r = ops[k + 1].get_if<PipelineOp::Resize>();
            if (r != nullptr) {
                auto fused = hooks.crop_resize(current(), *op.get_if<PipelineOp::Crop>(), *r, tracked_mode());
                if (fused) {
                    open_records(ops.subspan(k, 2));
                    ZV_TRY_VOID(run_step(ops.subspan(k, 2), [&] { return std::move(*fused); }));
                    total.fused_operation_count += 2;
                    k += 2;
                    continue;
                }
            }
        }

        if (const auto layout = byte_layout_name(current().variant()); layout && (!tracked || *tracked == *layout)) {
            if (auto run = lut_run(ops, k, current().channels(), no_tail)) {
                auto& [table, len] = *run;
                open_records(ops.subspan(k, len));
                if (is_identity_table(table)) {
                    ZV_TRY_VOID(run_step(ops.subspan(k, len), [&]() -> Result<DynamicImage> {
                        record_pipeline_allocation(current().as_bytes().size());
                        return current();
                    }));
                } else {
                    const PipelineOp eval = PipelineOp::Eval{
                        .lut = std::make_shared<const std::vector<std::uint8_t>>(std::move(table))};
                    ZV_TRY_VOID(run_step(ops.subspan(k, len),
                                         [&] { return hooks.execute(eval, current(), tracked_mode()); }));
                }
                total.fused_operation_count += len;
                k += len;
                continue;
            }
        }

        begin_pipeline_operation_telemetry(registry::variant_key(op));
        ZV_TRY_VOID(write_step(ops.subspan(k, 1), [&] { return hooks.execute(op, current(), tracked_mode()); }));
        ++k;
    }

    if (!changed) {
        record_pipeline_allocation(input_bytes);
        account(total, input.image(), input.image());
        if (handed == nullptr) owned = input.image();
    }
    if (pipeline_telemetry_enabled()) store_pipeline_resource_telemetry(total);
    // The last step: the result leaves the handed-over pixels only here.
    if (handed != nullptr) return input.unchanged();
    return std::move(*owned);
}

}  // namespace zarvel::compute::pool_cpu
