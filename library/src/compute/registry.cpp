#include "compute/registry.hpp"

namespace zarvel::compute::registry {

namespace {

using pipeline::PipelineOpKind;

constexpr PipelineOpKind first_form(PipelineOpKind k) noexcept {
    switch (k) {
        case PipelineOpKind::ResizeBox: return PipelineOpKind::Resize;
        case PipelineOpKind::BoxBlurXY: return PipelineOpKind::BoxBlur;
        case PipelineOpKind::EqualizeMask: return PipelineOpKind::Equalize;
        default: return k;
    }
}

constexpr std::array<std::string_view, REGISTRY_KEY_COUNT> build_keys() {
    std::array<std::string_view, REGISTRY_KEY_COUNT> keys{};
    std::size_t n = 0;
    for (std::size_t t = 0; t < pipeline::PIPELINE_OP_KIND_COUNT; ++t) {
        const auto k = static_cast<PipelineOpKind>(t);
        if (first_form(k) == k) keys[n++] = pipeline::op_kind_name(k);
    }
    return keys;
}

constexpr std::array<std::string_view, REGISTRY_KEY_COUNT> KEYS = build_keys();
static_assert(KEYS[0] == "Resize" && KEYS[12] == "BoxBlur" && KEYS[80] == "DrawPoint");

}  // namespace

const std::array<std::string_view, REGISTRY_KEY_COUNT>& registry_keys() noexcept { return KEYS; }

std::string_view variant_key(PipelineOpKind kind) noexcept { return pipeline::op_kind_name(first_form(kind)); }

std::optional<std::string_view> variant_key_for_tag(std::uint8_t tag) noexcept {
    if (tag >= pipeline::PIPELINE_OP_KIND_COUNT) return std::nullopt;
    return variant_key(static_cast<PipelineOpKind>(tag));
}

}  // namespace zarvel::compute::registry
