#pragma once
// The operation registry: the names by which back ends and telemetry know an
// operation. (Executors are registered by the compute dispatch.)

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pipeline.hpp"

namespace zarvel::compute::registry {

inline constexpr std::size_t REGISTRY_KEY_COUNT = 81;

// The 81 keys in tag order of their first record kind.
[[nodiscard]] const std::array<std::string_view, REGISTRY_KEY_COUNT>& registry_keys() noexcept;

// The registry key of a record kind: its name, except that ResizeBox, BoxBlurXY and
// EqualizeMask share the key of their first form ("Resize", "BoxBlur", "Equalize").
[[nodiscard]] std::string_view variant_key(pipeline::PipelineOpKind kind) noexcept;
[[nodiscard]] inline std::string_view variant_key(const pipeline::PipelineOp& op) noexcept {
    return variant_key(op.kind());
}
// By raw tag; absent for the placeholder tag 84 and above.
[[nodiscard]] std::optional<std::string_view> variant_key_for_tag(std::uint8_t tag) noexcept;

}  // namespace zarvel::compute::registry
