// The SIMD back end.

#include "compute/pool_simd/mod.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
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

Result<registry::SimdAdapter> adapter_for(std::string_view key) {
    const registry::Registry* map = ZV_TRY(registry::registry());
    const auto it = map->find(key);
    if (it == map->end()) return std::unexpected(error::not_implemented("SIMD: unknown op " + std::string(key)));
    if (it->second.simd == nullptr)
        return std::unexpected(error::not_implemented("SIMD: no native impl for " + std::string(key)));
    return it->second.simd;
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

}  // namespace

Result<bool> SimdPool::supports(const pipeline::PipelineOp& op) const { return registry::simd_supports(op); }

Result<bool> SimdPool::supports_for_image(const pipeline::PipelineOp& op, const DynamicImage& image,
                                          ModeName mode) const {
    if (!ZV_TRY(supports(op))) return false;
    return ops::adapters::simd_supports_for_image(image, op, mode);
}

Result<DynamicImage> SimdPool::execute_batch(OpSpan ops, const DynamicImage& input, ModeName mode) const {
    namespace adapters = ops::adapters;
    ZV_LOG(log::Level::Debug, "zarvel_rs::compute::pool_simd",
           "[SIMD] " + std::to_string(ops.size()) + " op(s) " + std::to_string(input.width()) + "x" +
               std::to_string(input.height()) + ": " + key_list(ops));
    std::optional<std::string> label = adapters::simd_initial_mode(input.variant(), ops, mode);
    PipelineResourceTelemetry total;
    const std::uint64_t input_bytes = input.as_bytes().size();
    total.host_buffer_count = input_bytes > 0 ? 1 : 0;
    total.host_buffer_bytes = total.peak_live_host_bytes = input_bytes;

    std::optional<DynamicImage> owned;
    const auto current = [&]() -> const DynamicImage& { return owned ? *owned : input; };
    const auto label_view = [&]() -> ModeName { return label ? ModeName(*label) : std::nullopt; };
    const auto admitted = [&](const PipelineOp& op) -> Result<bool> {
        return adapters::simd_supports_for_image(current(), op, label_view());
    };

    std::size_t i = 0;
    while (i < ops.size()) {
        const PipelineOp& op = ops[i];
        if (!ZV_TRY(admitted(op))) {
            return std::unexpected(refused(op));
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
                for (std::size_t k = i; k < j; ++k) {
                    if (!ZV_TRY(admitted(ops[k]))) {
                        return std::unexpected(refused(ops[k]));
                    }
                }
            }
            if (len >= 2 && method == IDENTITY_METHOD && transpose_identity_can_reuse(current())) {
                for (std::size_t k = i; k < j; ++k) {
                    begin_pipeline_operation_telemetry(registry::variant_key(ops[k]));
                    finish_pipeline_operation_telemetry();
                }
                total.fused_operation_count += len;
                i = j;
                continue;
            }
            if (len >= 2 && method != IDENTITY_METHOD) {
                const PipelineOp composed = PipelineOp::Transpose{.method = method};
                const registry::SimdAdapter fn = ZV_TRY(adapter_for("Transpose"));
                for (std::size_t k = i; k < j; ++k) begin_pipeline_operation_telemetry(registry::variant_key(ops[k]));
                auto r = fn(current(), composed, label_view());
                if (!r) {
                    close_records(len, "unsupported");
                    return std::unexpected(std::move(r).error());
                }
                close_records(len, "native-copy");
                account(total, current(), *r);
                total.fused_operation_count += len;
                owned = std::move(*r);
                label = adapters::simd_mode_after_op(ops[j - 1], label_view());
                i = j;
                continue;
            }
        }

        const registry::SimdAdapter fn = ZV_TRY(adapter_for(registry::variant_key(op)));
        begin_pipeline_operation_telemetry(registry::variant_key(op));
        auto r = fn(current(), op, label_view());
        if (!r) {
            close_records(1, "unsupported");
            return std::unexpected(std::move(r).error());
        }
        close_records(1, {});
        account(total, current(), *r);
        owned = std::move(*r);
        label = adapters::simd_mode_after_op(op, label_view());
        ++i;
    }

    if (!owned) {
        owned = input;
        if (!ops.empty()) {
            // Every step reused the input: the result is the batch's one copy.
            record_pipeline_allocation(input_bytes);
            account(total, input, *owned);
        }
    }
    const bool has_merge = std::ranges::any_of(ops, [](const PipelineOp& op) { return op.kind() == PipelineOpKind::Merge; });
    DynamicImage result = has_merge ? std::move(*owned) : ZV_TRY(normalize_palette_result(std::move(*owned), label_view()));
    if (pipeline_telemetry_enabled()) store_pipeline_resource_telemetry(total);
    return result;
}

Result<DynamicImage> normalize_palette_result(DynamicImage image, ModeName label) {
    if (!label || (*label != "P" && *label != "PA")) return image;
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    const bool pa = *label == "PA";
    using raster::dynamic::DynamicVariant;
    if (!pa && image.variant() == DynamicVariant::ImageLuma8 && image.as_bytes().size() == pixels &&
        pixels <= 268'435'456) {
        return image;
    }
    if (pa && image.variant() == DynamicVariant::ImageLumaA8) return image;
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

bool transpose_identity_can_reuse(const DynamicImage& image) noexcept {
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    if (pixels > 268'435'456) return false;
    return pixels * image.channels() * image.sample_bytes() == image.as_bytes().size();
}

}  // namespace zarvel::compute::pool_simd
