// Lookup of the embedded WGSL texts and the internal shader variants.

#include "compute/pool_gpu/shaders/shaders.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "once_cell.hpp"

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
    ShaderVariant{"__internal_median_filter_3x3_luma_packed", "median_filter_3x3_luma_packed.wgsl", {}},
    ShaderVariant{"__internal_max_filter_3x3_luma_packed", "max_filter_3x3_luma_packed.wgsl", {}},
    ShaderVariant{"__internal_min_filter_3x3_luma_packed", "min_filter_3x3_luma_packed.wgsl", {}},
    ShaderVariant{"__internal_rank_filter_3x3_luma_packed", "rank_filter_3x3_luma_packed.wgsl", {}},
    ShaderVariant{"__internal_rank_filter_9x9_luma_packed", "rank_filter_9x9_luma_packed.wgsl", {}},
    ShaderVariant{"__internal_rank_filter_9x9_luma_row_packed", "rank_filter_9x9_luma_row_packed.wgsl", {}},
    ShaderVariant{"__internal_median_filter_3x3_la_packed", "median_filter_3x3_la_packed.wgsl", {}},
    ShaderVariant{"__internal_max_filter_3x3_la_packed", "max_filter_3x3_la_packed.wgsl", {}},
    ShaderVariant{"__internal_min_filter_3x3_la_packed", "min_filter_3x3_la_packed.wgsl", {}},
    ShaderVariant{"__internal_rank_filter_3x3_la_packed", "rank_filter_3x3_la_packed.wgsl", {}},
    ShaderVariant{"__internal_blur_h_luma_packed", "box_blur_h_luma_packed.wgsl", {}},
    ShaderVariant{"__internal_blur_v_luma_packed", "box_blur_v_luma_packed.wgsl", {}},
    ShaderVariant{"__internal_blur_h_la_packed", "box_blur_h_la_packed.wgsl", {}},
    ShaderVariant{"__internal_blur_v_la_packed", "box_blur_v_la_packed.wgsl", {}},
    ShaderVariant{"__internal_pad_place", "pad.wgsl", {}},
    ShaderVariant{"__internal_pad_luma_packed", "pad_luma_packed.wgsl", {}},
    ShaderVariant{"__internal_pad_la_packed", "pad_la_packed.wgsl", {}},
    ShaderVariant{"__internal_resize_h", "resize_convolution_h.wgsl", {}},
    ShaderVariant{"__internal_resize_v", "resize_convolution_v.wgsl", {}},
    ShaderVariant{"__internal_resize_v_pad_rgbx", "resize_convolution_v_pad_rgbx.wgsl", {}},
    ShaderVariant{"__internal_resize_h_pad_luma_packed", "resize_convolution_h.wgsl", {}},
    ShaderVariant{"__internal_resize_v_pad_luma_packed", "resize_convolution_v.wgsl", {}},
    ShaderVariant{"__internal_resize_h_cover_native_packed", "resize_convolution_h.wgsl", {}},
    ShaderVariant{"__internal_resize_v_cover_native_packed", "resize_convolution_v.wgsl", {}},
    ShaderVariant{"__internal_transform_geometry", "transform_geometry.wgsl", {}},
    ShaderVariant{"__internal_transform_l_nearest_packed", "transform_l_nearest_packed.wgsl", {}},
    ShaderVariant{"__internal_transform_la_nearest_packed", "transform_la_nearest_packed.wgsl", {}},
    ShaderVariant{"__internal_transform_rgb_nearest_packed", "transform_rgb_nearest_packed.wgsl", {}},
    ShaderVariant{"__internal_sharpness_l_native", "sharpness_l_native.wgsl", {}},
    ShaderVariant{"__internal_sharpness_la_native", "sharpness_la_native.wgsl", {}},
    ShaderVariant{"__internal_sharpness_rgb_native", "sharpness_rgb_native.wgsl", {}},
    ShaderVariant{"__internal_point_luma_packed", "point_luma_packed.wgsl", {}},
    ShaderVariant{"__internal_put_data_luma_packed", "put_data_luma_packed.wgsl", {}},
    ShaderVariant{"__internal_equalize_remap_l_packed", "equalize_remap_l_packed.wgsl", {}},
    ShaderVariant{"__internal_filter_5x5_luma_packed", "filter_5x5_luma_packed.wgsl", {}},
    ShaderVariant{"__internal_filter_5x5_la_packed", "filter_5x5_la_packed.wgsl", {}},
    ShaderVariant{"__internal_filter_3x3_la_binomial_packed", "filter_3x3_la_binomial_packed.wgsl", {}},
    ShaderVariant{"__internal_equalize_histogram_l_packed", "equalize_histogram_l_packed.wgsl", {}},
    ShaderVariant{"__internal_equalize_histogram_rgb_packed", "equalize_histogram_rgb_packed.wgsl", {}},
    ShaderVariant{"__internal_multiply_screen", "multiply_screen.wgsl", {}},
    ShaderVariant{"__internal_alpha_composite_mirror", "alpha_composite_mirror.wgsl", {}},
    ShaderVariant{"BrightnessNativeBytes", "brightness_native.wgsl", {}},
    ShaderVariant{"__internal_relocate_native_bytes", "relocate_native_bytes.wgsl", {}},
    ShaderVariant{"__internal_solarize_native_bytes", "solarize.wgsl", {}},
    ShaderVariant{"__internal_posterize_native_bytes", "posterize.wgsl", {}},
    ShaderVariant{"__internal_duplicate_native_bytes", "duplicate.wgsl", {}},
    ShaderVariant{"__internal_transpose_rgb", "transpose_rgb.wgsl", {}},
    ShaderVariant{"__internal_transpose_rgb_tiled", "transpose_rgb_tiled.wgsl", {}},
    ShaderVariant{"__internal_flip_native_byte_rows", "flip_native_byte_rows.wgsl", {}},
    ShaderVariant{"__internal_crop_native_rgb", "crop_native_rgb.wgsl", {}},
    ShaderVariant{"__internal_composite_native", "composite_native.wgsl", {}},
    ShaderVariant{"__internal_paste_native_bytes", "paste_native_bytes.wgsl", {}},
    ShaderVariant{"__internal_paste_native_masked_l", "paste_native_masked_l.wgsl", {}},
    ShaderVariant{"__internal_paste_native_masked_la", "paste_native_masked_la.wgsl", {}},
    ShaderVariant{"__internal_paste_native_masked_pa", "paste_native_masked_pa.wgsl", {}},
    ShaderVariant{"__internal_paste_native_masked_rgb", "paste_native_masked_rgb.wgsl", {}},
    ShaderVariant{"__internal_paste_native_masked_rgba", "paste_native_masked_rgba.wgsl", {}},
    ShaderVariant{"__internal_paste_native_rgb_to_rgba", "paste_native_rgb_to_rgba.wgsl", {}},
    ShaderVariant{"__internal_stream_native_paste", "paste_native_bytes.wgsl", {}},
    ShaderVariant{"__internal_point_rgb_packed", "point_rgb_packed.wgsl", {}},
    ShaderVariant{"__internal_histogram_remap_rgb_packed", "point_rgb_packed.wgsl", {}},
    ShaderVariant{"__internal_median_filter_3x3_rgb_packed", "median_filter_3x3_rgb_packed.wgsl", {}},
    ShaderVariant{"__internal_max_filter_3x3_rgb_packed", "max_filter_3x3_rgb_packed.wgsl", {}},
    ShaderVariant{"__internal_min_filter_3x3_rgb_packed", "min_filter_3x3_rgb_packed.wgsl", {}},
    ShaderVariant{"__internal_blur_h_rgb_packed", "box_blur_h_rgb_packed.wgsl", {}},
    ShaderVariant{"__internal_blur_v_rgb_packed", "box_blur_v_rgb_packed.wgsl", {}},
    ShaderVariant{"__internal_merge_native_rgb_luma", "merge.wgsl", {}},
    ShaderVariant{"PutAlphaNativeRGB", "put_alpha_native_rgb.wgsl", {}},
    ShaderVariant{"PutAlphaNativeLA", "put_alpha_native_la.wgsl", {}},
    ShaderVariant{"PutAlphaNativePA", "put_alpha_native_la.wgsl", {}},
    ShaderVariant{"PutAlphaDataNativeRGB", "put_alpha_data_native_rgb.wgsl", {}},
    ShaderVariant{"PutAlphaDataNativeRGBA", "put_alpha_data_native_rgba.wgsl", {}},
    ShaderVariant{"__internal_pad_hsv_native_rgb", "pad_hsv_native_rgb.wgsl", {}},
};

}  // namespace

// Finds the text in O(log n) string comparisons without allocating. The search relies on
// embedded_shaders() being in ascending byte order of file, where pad.wgsl comes before
// pad_la_packed.wgsl because '.' sorts below '_'; a table ordered any other way could hide files
// that are present.
std::string_view embedded_wgsl(std::string_view file) noexcept {
    const std::span<const EmbeddedShader> all = embedded_shaders();
    const auto it = std::ranges::lower_bound(all, file, {}, &EmbeddedShader::file);
    // The position found is only where the name would belong. If transform_geometry.wgsl were
    // absent, the search would stop at a later name such as transform_l_nearest_packed.wgsl, and
    // without the equality test that shader's text would be returned for the wrong file.
    return it != all.end() && it->file == file ? it->wgsl : std::string_view{};
}

// The rows as listed, with the text field left empty; a caller that needs the WGSL goes through
// one of the lookups by name. File names repeat across rows, as resize_convolution_h.wgsl does
// under three variants, so only the variant name identifies a row.
std::span<const ShaderVariant> internal_variants() noexcept { return INTERNAL_VARIANTS; }

namespace {
// A cell rather than a function-local static, whose guard a forked child could wait on for ever.
constinit once_cell::Lazy<std::array<std::string, 3>> g_transform_geometry_texts;
}  // namespace

// Gives the geometry shader narrowed to one filter: the embedded text with its SAMPLERS constant
// set to 0, 1 or 2 in place of 3. The three texts are built together on the first call and picked
// by index afterwards. It can allocate on that first call, which is why it is not noexcept like
// the lookups around it.
ShaderSpecialisation transform_geometry_specialisation(std::uint8_t filter) {
    constexpr std::string_view variant = "__internal_transform_geometry", file = "transform_geometry.wgsl";
    // Must match the shader file byte for byte, spacing included, since it is found by plain text
    // search. Changing the declaration in the WGSL means changing it here as well.
    constexpr std::string_view line = "const SAMPLERS = 3u;";
    // The member's text with its build line set, once per process.
    const auto& texts = g_transform_geometry_texts.get([&] {
        std::array<std::string, 3> t;
        // Read straight from the embedded table, not through internal_variant, so a missing file
        // is not reported here: the view is empty, the line is not found and all three texts are
        // empty.
        const std::string_view whole = embedded_wgsl(file);
        // The position is searched once in the unedited text and serves all three copies, because
        // each copy starts out identical to it.
        const std::size_t at = whole.find(line);
        for (std::size_t k = 0; k < t.size(); ++k) {
            t[k] = std::string(whole);
            // For k = 1 the line becomes "const SAMPLERS = 1u;". Only this first occurrence is
            // edited. If the line is not in the text, the copy stays as embedded, and the three
            // texts are then the same although their keys differ.
            if (at != std::string_view::npos) t[k].replace(at, line.size(), "const SAMPLERS = " + std::to_string(k) + "u;");
        }
        return t;
    });
    // The order must follow the SAMPLERS values: entry k names the text built with k, so 0 is
    // nearest, 1 bilinear and 2 bicubic. Variant and file are equal for all three, which leaves
    // the key as the part that tells them apart.
    constexpr std::array<std::string_view, 3> keys{"__internal_transform_geometry#nearest",
                                                   "__internal_transform_geometry#bilinear",
                                                   "__internal_transform_geometry#bicubic"};
    // Clamps so that the index stays inside both three-entry arrays: filter 1 gives 1, while 2, 3
    // or 255 all give 2, the bicubic text.
    const std::size_t k = std::min<std::size_t>(filter, 2);
    return {{variant, file, texts[k]}, keys[k]};
}

// For asking whether a name is internal at all. The row is returned even if its file is not
// embedded, so the caller must check for an empty text before using it as a shader. A name outside
// the table gives nullopt.
std::optional<ShaderVariant> known_internal_variant(std::string_view name) noexcept {
    for (const ShaderVariant& v : INTERNAL_VARIANTS) {
        // The table row is constant and has no text, so a new value is made that joins its two
        // names with the text looked up for this call.
        if (v.variant == name) return ShaderVariant{v.variant, v.file, embedded_wgsl(v.file)};
    }
    return std::nullopt;
}

// For callers that need a usable shader: a value means that the name is listed and its text is not
// empty. The text is the embedded one without edits, so "__internal_transform_geometry" asked for
// here keeps the SAMPLERS line as written in the file; the narrowed texts come only from
// transform_geometry_specialisation.
std::optional<ShaderVariant> internal_variant(std::string_view name) noexcept {
    for (const ShaderVariant& v : INTERNAL_VARIANTS) {
        if (v.variant != name) continue;
        const std::string_view text = embedded_wgsl(v.file);
        // Ends the search instead of going on to later rows, since the name has already matched.
        // The nullopt does not say whether the name or the text was missing;
        // known_internal_variant tells the two apart.
        if (text.empty()) return std::nullopt;
        return ShaderVariant{v.variant, v.file, text};
    }
    return std::nullopt;
}

}  // namespace zarvel::compute::pool_gpu
