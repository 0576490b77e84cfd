// Lookup of the embedded WGSL texts and the internal shader variants.

#include "compute/pool_gpu/shaders.hpp"

#include <algorithm>
#include <array>

namespace zarvel::compute::pool_gpu {

namespace {

// Internal variants: helper passes no registry key names. Each names its file
// as "<file>.wgsl" here, which is what lets the build embed that file. The
// shader issues add their rows.
constexpr std::array INTERNAL_VARIANTS{
    ShaderVariant{"__internal_autocontrast_lut", "autocontrast_cutoff.wgsl", {}},
    ShaderVariant{"__internal_blur_h", "box_blur_h.wgsl", {}},
    ShaderVariant{"__internal_blur_v", "box_blur_v.wgsl", {}},
    ShaderVariant{"__internal_equalize_histogram", "equalize_histogram.wgsl", {}},
    ShaderVariant{"__internal_equalize_lut", "equalize_cdf.wgsl", {}},
    ShaderVariant{"__internal_histogram_clear", "histogram_clear.wgsl", {}},
    ShaderVariant{"__internal_histogram_remap", "point_op.wgsl", {}},
    ShaderVariant{"__internal_median_filter_3x3", "median_filter_3x3.wgsl", {}},
    ShaderVariant{"__internal_pad_place", "pad.wgsl", {}},
    ShaderVariant{"__internal_resize_h", "resize_convolution_h.wgsl", {}},
    ShaderVariant{"__internal_resize_v", "resize_convolution_v.wgsl", {}},
    ShaderVariant{"__internal_transform_geometry", "transform_geometry.wgsl", {}},
    ShaderVariant{"__internal_multiply_screen", "multiply_screen.wgsl", {}},
    ShaderVariant{"__internal_alpha_composite_mirror", "alpha_composite_mirror.wgsl", {}},
    ShaderVariant{"BrightnessNativeBytes", "brightness_native.wgsl", {}},
    ShaderVariant{"__internal_relocate_native_bytes", "relocate_native_bytes.wgsl", {}},
    ShaderVariant{"__internal_solarize_native_bytes", "solarize.wgsl", {}},
    ShaderVariant{"__internal_posterize_native_bytes", "posterize.wgsl", {}},
    ShaderVariant{"__internal_duplicate_native_bytes", "duplicate.wgsl", {}},
};

}  // namespace

// Binary search by file name, so embedded_shaders() must be sorted ascending by file; in an
// unsorted table a present file could look absent. A file that is not there gives an empty view,
// which internal_variant takes as having no shader.
std::string_view embedded_wgsl(std::string_view file) noexcept {
    const std::span<const EmbeddedShader> all = embedded_shaders();
    const auto it = std::ranges::lower_bound(all, file, {}, &EmbeddedShader::file);
    // lower_bound stops at the first name not less than the one asked for. A missing pad.wgsl
    // would land on a later name or on end, so both tests are needed before the text is read.
    return it != all.end() && it->file == file ? it->wgsl : std::string_view{};
}

// These rows carry no shader text: their third field is empty, and the two lookups below fill it
// in. The span views a constant with static storage, so it stays valid.
std::span<const ShaderVariant> internal_variants() noexcept { return INTERNAL_VARIANTS; }

// Tells whether the table has the name, whatever the state of its file: a row without embedded
// text still comes back, with an empty text.
std::optional<ShaderVariant> known_internal_variant(std::string_view name) noexcept {
    for (const ShaderVariant& v : INTERNAL_VARIANTS) {
        if (v.variant == name) return ShaderVariant{v.variant, v.file, embedded_wgsl(v.file)};
    }
    return std::nullopt;
}

std::optional<ShaderVariant> internal_variant(std::string_view name) noexcept {
    for (const ShaderVariant& v : INTERNAL_VARIANTS) {
        if (v.variant != name) continue;
        const std::string_view text = embedded_wgsl(v.file);
        // Stricter than known_internal_variant: a returned variant has text, and a listed name
        // without it looks the same as an unknown one.
        if (text.empty()) return std::nullopt;
        return ShaderVariant{v.variant, v.file, text};
    }
    return std::nullopt;
}

}  // namespace zarvel::compute::pool_gpu
