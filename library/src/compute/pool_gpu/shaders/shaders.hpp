#pragma once
// The WGSL shader texts, embedded at build time from compute/pool_gpu/shaders/
// (cmake/embed_wgsl.cmake); nothing is read from disk at run time.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zarvel::compute::pool_gpu {

struct EmbeddedShader {
    std::string_view file;  // "resize_convolution_h.wgsl"
    std::string_view wgsl;
};

// Every embedded file, sorted by name.
[[nodiscard]] std::span<const EmbeddedShader> embedded_shaders() noexcept;
// The text of `file`; empty when no such file is embedded.
[[nodiscard]] std::string_view embedded_wgsl(std::string_view file) noexcept;

// A shader variant: the name it is compiled and cached under, its file and text.
struct ShaderVariant {
    std::string_view variant;
    std::string_view file;
    std::string_view wgsl;
};

// One compiled form of a variant built from several texts: `key` names it in
// the pipeline cache, while the shader's variant and file name the family (in
// coverage and logs).
struct ShaderSpecialisation {
    ShaderVariant shader;
    std::string_view key;
};
// "__internal_transform_geometry" built for one record kind: 0 nearest records
// only, 1 the bilinear sampler, 2 the bicubic one. Each compiles several times
// faster than the whole member on software devices. The texts are made on first
// use (std::bad_alloc when there is no room; a later call makes them again).
[[nodiscard]] ShaderSpecialisation transform_geometry_specialisation(std::uint8_t filter);

// The internal variant "__internal_<stem>" whose file is embedded; none otherwise.
[[nodiscard]] std::optional<ShaderVariant> internal_variant(std::string_view name) noexcept;
// The internal variant "name" whether or not its file is embedded (text empty then).
[[nodiscard]] std::optional<ShaderVariant> known_internal_variant(std::string_view name) noexcept;
// Every internal variant the back end knows, embedded or not (text empty then).
[[nodiscard]] std::span<const ShaderVariant> internal_variants() noexcept;

}  // namespace zarvel::compute::pool_gpu
