// The operation registry: every kind of pending operation by its key, with the code that runs it on
// each back end.

#include "compute/registry.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/chops.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "compute/pool_cpu/ops/color.hpp"
#include "compute/pool_cpu/ops/color_lut.hpp"
#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_cpu/ops/draw.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/enhance.hpp"
#include "compute/pool_cpu/ops/filter.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/pixels.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/ops/moves.hpp"
#include "once_cell.hpp"

namespace zarvel::compute::registry {

namespace {

using pipeline::PipelineOpKind;

// Folds a kind that shares another's registry row onto the kind that owns the row: ResizeBox gives
// Resize, while Crop gives itself. The mapping is applied once, not repeatedly, so a kind on the
// right-hand side must map to itself, or its key would be missing from the table that build_keys
// makes.
constexpr PipelineOpKind first_form(PipelineOpKind k) noexcept {
    switch (k) {
        case PipelineOpKind::ResizeBox: return PipelineOpKind::Resize;
        case PipelineOpKind::BoxBlurXY: return PipelineOpKind::BoxBlur;
        case PipelineOpKind::EqualizeMask: return PipelineOpKind::Equalize;
        default: return k;
    }
}

// Walks the kinds by number from 0 and keeps the names of those that are their own first form, so
// key order is kind order with the folded kinds left out. It runs at compile time, where writing
// past REGISTRY_KEY_COUNT is an error: a new kind needs either a larger count or a case in
// first_form.
constexpr std::array<std::string_view, REGISTRY_KEY_COUNT> build_keys() {
    std::array<std::string_view, REGISTRY_KEY_COUNT> keys{};
    std::size_t n = 0;
    for (std::size_t t = 0; t < pipeline::PIPELINE_OP_KIND_COUNT; ++t) {
        const auto k = static_cast<PipelineOpKind>(t);
        // n moves only when a key is kept, so a folded kind leaves no gap and the keys after it
        // move up by one.
        if (first_form(k) == k) keys[n++] = pipeline::op_kind_name(k);
    }
    return keys;
}

constexpr std::array<std::string_view, REGISTRY_KEY_COUNT> KEYS = build_keys();
// Pins three positions, counted from 0, so that inserting, removing or folding a kind ahead of one
// of them stops the build here instead of quietly shifting the indices.
static_assert(KEYS[0] == "Resize" && KEYS[12] == "BoxBlur" && KEYS[80] == "DrawPoint");

// One row per key, in key order. A null executor or adapter is work of a later
// part of the system; planning reports such operations as unsupported.
#define SIMD(name) pool_simd::ops::adapters::name
// Each row gives the key, the shader file, the shader text, the CPU executor and the SIMD adapter.
// Empty shader text makes build() look the text up by file name. The Draw rows all name the same
// file, draw.wgsl, and differ in their executors and adapters.
constexpr std::array<RegistryRow, REGISTRY_KEY_COUNT> ROWS{{
    {"Resize", "resize_nearest.wgsl", "", pool_cpu::ops::geometry::execute_resize, SIMD(simd_resize)},
    {"Crop", "crop.wgsl", "", pool_cpu::ops::geometry::execute_crop, SIMD(simd_crop)},
    {"Rotate", "rotate.wgsl", "", pool_cpu::ops::geometry::execute_rotate, SIMD(simd_rotate)},
    {"Transpose", "transpose.wgsl", "", pool_cpu::ops::geometry::execute_transpose, SIMD(simd_transpose)},
    {"Thumbnail", "thumbnail.wgsl", "", pool_cpu::ops::geometry::execute_thumbnail, SIMD(simd_thumbnail)},
    {"Reduce", "reduce.wgsl", "", pool_cpu::ops::geometry::execute_reduce, SIMD(simd_reduce)},
    {"Convert", "convert.wgsl", "", pool_cpu::ops::cpu_execute_convert, SIMD(simd_convert)},
    {"ConvertLab", "rgb_to_lab.wgsl", "", pool_cpu::ops::cpu_execute_convert_lab, SIMD(simd_convert_lab)},
    {"RemapPalette", "remap_palette.wgsl", "", pool_cpu::ops::cpu_execute_remap_palette, SIMD(simd_remap_palette)},
    {"Filter3x3", "filter_3x3.wgsl", "", pool_cpu::ops::filter::execute_filter3x3, SIMD(simd_filter_3x3)},
    {"Filter5x5", "filter_5x5.wgsl", "", pool_cpu::ops::filter::execute_filter5x5, SIMD(simd_filter_5x5)},
    {"GaussianBlur", "gaussian_blur.wgsl", "", pool_cpu::ops::filter::execute_gaussian_blur, SIMD(simd_gaussian_blur)},
    {"BoxBlur", "box_blur.wgsl", "", pool_cpu::ops::filter::execute_box_blur, SIMD(simd_box_blur)},
    {"MedianFilter", "median_filter.wgsl", "", pool_cpu::ops::filter::execute_median_filter, SIMD(simd_median_filter)},
    {"MaxFilter", "max_filter.wgsl", "", pool_cpu::ops::filter::execute_max_filter, SIMD(simd_max_filter)},
    {"MinFilter", "min_filter.wgsl", "", pool_cpu::ops::filter::execute_min_filter, SIMD(simd_min_filter)},
    {"RankFilter", "rank_filter.wgsl", "", pool_cpu::ops::filter::execute_rank_filter, SIMD(simd_rank_filter)},
    {"Autocontrast", "autocontrast.wgsl", "", pool_cpu::ops::cpu_execute_autocontrast, SIMD(simd_autocontrast)},
    {"Equalize", "equalize.wgsl", "", pool_cpu::ops::cpu_execute_equalize, SIMD(simd_equalize)},
    {"Invert", "invert.wgsl", "", pool_cpu::ops::cpu_execute_invert, SIMD(simd_invert)},
    {"Flip", "flip.wgsl", "", pool_cpu::ops::cpu_execute_flip, SIMD(simd_flip)},
    {"Mirror", "mirror.wgsl", "", pool_cpu::ops::cpu_execute_mirror, SIMD(simd_mirror)},
    {"Posterize", "posterize.wgsl", "", pool_cpu::ops::cpu_execute_posterize, SIMD(simd_posterize)},
    {"Solarize", "solarize.wgsl", "", pool_cpu::ops::cpu_execute_solarize, SIMD(simd_solarize)},
    {"Grayscale", "grayscale.wgsl", "", pool_cpu::ops::cpu_execute_grayscale, SIMD(simd_grayscale)},
    {"Colorize", "colorize.wgsl", "", pool_cpu::ops::cpu_execute_colorize, SIMD(simd_colorize)},
    {"Contain", "contain.wgsl", "", pool_cpu::ops::cpu_execute_contain, SIMD(simd_contain)},
    {"Cover", "cover.wgsl", "", pool_cpu::ops::cpu_execute_cover, SIMD(simd_cover)},
    {"Fit", "fit.wgsl", "", pool_cpu::ops::cpu_execute_fit, SIMD(simd_fit)},
    {"Pad", "pad.wgsl", "", pool_cpu::ops::cpu_execute_pad, SIMD(simd_pad)},
    {"Scale", "scale.wgsl", "", pool_cpu::ops::cpu_execute_scale, SIMD(simd_scale)},
    {"Expand", "expand.wgsl", "", pool_cpu::ops::cpu_execute_expand, SIMD(simd_expand)},
    {"CropBorder", "crop_border.wgsl", "", pool_cpu::ops::cpu_execute_crop_border, SIMD(simd_crop_border)},
    {"Add", "add.wgsl", "", pool_cpu::ops::cpu_execute_add, SIMD(simd_add)},
    {"Subtract", "subtract.wgsl", "", pool_cpu::ops::cpu_execute_subtract, SIMD(simd_subtract)},
    {"Multiply", "multiply.wgsl", "", pool_cpu::ops::cpu_execute_multiply, SIMD(simd_multiply)},
    {"Screen", "screen.wgsl", "", pool_cpu::ops::cpu_execute_screen, SIMD(simd_screen)},
    {"Darker", "darker.wgsl", "", pool_cpu::ops::cpu_execute_darker, SIMD(simd_darker)},
    {"Lighter", "lighter.wgsl", "", pool_cpu::ops::cpu_execute_lighter, SIMD(simd_lighter)},
    {"Difference", "difference.wgsl", "", pool_cpu::ops::cpu_execute_difference, SIMD(simd_difference)},
    {"Overlay", "overlay.wgsl", "", pool_cpu::ops::cpu_execute_overlay, SIMD(simd_overlay)},
    {"HardLight", "hard_light.wgsl", "", pool_cpu::ops::cpu_execute_hard_light, SIMD(simd_hard_light)},
    {"SoftLight", "soft_light.wgsl", "", pool_cpu::ops::cpu_execute_soft_light, SIMD(simd_soft_light)},
    {"AddModulo", "add_modulo.wgsl", "", pool_cpu::ops::cpu_execute_add_modulo, SIMD(simd_add_modulo)},
    {"SubtractModulo", "subtract_modulo.wgsl", "", pool_cpu::ops::cpu_execute_subtract_modulo, SIMD(simd_subtract_modulo)},
    {"LogicalAnd", "logical_and.wgsl", "", pool_cpu::ops::cpu_execute_logical_and, SIMD(simd_logical_and)},
    {"LogicalOr", "logical_or.wgsl", "", pool_cpu::ops::cpu_execute_logical_or, SIMD(simd_logical_or)},
    {"LogicalXor", "logical_xor.wgsl", "", pool_cpu::ops::cpu_execute_logical_xor, SIMD(simd_logical_xor)},
    {"Constant", "constant.wgsl", "", pool_cpu::ops::cpu_execute_constant, SIMD(simd_constant)},
    {"Offset", "offset.wgsl", "", pool_cpu::ops::cpu_execute_offset, SIMD(simd_offset)},
    {"Duplicate", "duplicate.wgsl", "", pool_cpu::ops::cpu_execute_duplicate, SIMD(simd_duplicate)},
    {"InvertChops", "invert_chops.wgsl", "", pool_cpu::ops::cpu_execute_invert_chops, SIMD(simd_invert_chops)},
    {"Brightness", "brightness.wgsl", "", pool_cpu::ops::cpu_execute_brightness, SIMD(simd_brightness)},
    {"Contrast", "contrast.wgsl", "", pool_cpu::ops::cpu_execute_contrast, SIMD(simd_contrast)},
    {"ColorSaturation", "color_saturation.wgsl", "", pool_cpu::ops::cpu_execute_color_saturation, SIMD(simd_color_saturation)},
    {"Sharpness", "sharpness.wgsl", "", pool_cpu::ops::cpu_execute_sharpness, SIMD(simd_sharpness)},
    {"EffectSpread", "effect_spread.wgsl", "", pool_cpu::ops::cpu_execute_effect_spread, SIMD(simd_effect_spread)},
    {"Paste", "paste.wgsl", "", pool_cpu::ops::cpu_execute_paste, SIMD(simd_paste)},
    {"AlphaComposite", "alpha_composite.wgsl", "", pool_cpu::ops::cpu_execute_alpha_composite, SIMD(simd_alpha_composite)},
    {"Merge", "merge.wgsl", "", pool_cpu::ops::cpu_execute_merge, SIMD(simd_merge)},
    {"BlendModule", "blend_module.wgsl", "", pool_cpu::ops::cpu_execute_blend_module, SIMD(simd_blend_module)},
    {"CompositeModule", "composite_module.wgsl", "", pool_cpu::ops::cpu_execute_composite_module, SIMD(simd_composite_module)},
    {"Eval", "eval.wgsl", "", pool_cpu::ops::cpu_execute_eval, SIMD(simd_eval)},
    {"EffectNoise", "effect_noise.wgsl", "", pool_cpu::ops::cpu_execute_effect_noise, SIMD(simd_effect_noise)},
    {"Color3DLut", "color_3dlut.wgsl", "", pool_cpu::ops::cpu_execute_color_3dlut, SIMD(simd_color3dlut)},
    {"Transform", "transform.wgsl", "", pool_cpu::ops::cpu_execute_transform, SIMD(simd_transform)},
    {"PutPixel", "put_pixel.wgsl", "", pool_cpu::ops::cpu_execute_put_pixel, SIMD(simd_put_pixel)},
    {"PutData", "put_data.wgsl", "", pool_cpu::ops::cpu_execute_put_data, SIMD(simd_put_data)},
    {"PutAlpha", "put_alpha.wgsl", "", pool_cpu::ops::cpu_execute_put_alpha, SIMD(simd_put_alpha)},
    {"PutAlphaData", "put_alpha_data.wgsl", "", pool_cpu::ops::cpu_execute_put_alpha_data, SIMD(simd_put_alpha_data)},
    {"ExtractBand", "extract_band.wgsl", "", pool_cpu::ops::cpu_execute_extract_band, SIMD(simd_extract_band)},
    {"DrawLine", "draw.wgsl", "", pool_cpu::ops::draw::cpu_execute_draw_line, SIMD(simd_draw_line)},
    {"DrawRectangle", "draw.wgsl", "", pool_cpu::ops::draw::cpu_execute_draw_rectangle, SIMD(simd_draw_rectangle)},
    {"DrawRoundedRect", "draw.wgsl", "", pool_cpu::ops::draw::cpu_execute_draw_rounded_rect, SIMD(simd_draw_rounded_rect)},
    {"DrawEllipse", "draw.wgsl", "", pool_cpu::ops::draw::cpu_execute_draw_ellipse, SIMD(simd_draw_ellipse)},
    {"DrawCircle", "draw.wgsl", "", pool_cpu::ops::draw::cpu_execute_draw_circle, SIMD(simd_draw_circle)},
    {"DrawPolygon", "draw.wgsl", "", pool_cpu::ops::draw::cpu_execute_draw_polygon, SIMD(simd_draw_polygon)},
    {"DrawArc", "draw.wgsl", "", pool_cpu::ops::draw::cpu_execute_draw_arc, SIMD(simd_draw_arc)},
    {"DrawChord", "draw.wgsl", "", pool_cpu::ops::draw::cpu_execute_draw_chord, SIMD(simd_draw_chord)},
    {"DrawPieslice", "draw.wgsl", "", pool_cpu::ops::draw::cpu_execute_draw_pieslice, SIMD(simd_draw_pieslice)},
    {"DrawPoint", "draw.wgsl", "", pool_cpu::ops::draw::cpu_execute_draw_point, SIMD(simd_draw_point)},
}};
#undef SIMD

// Compares the hand-written table with the derived keys position by position, so index i means the
// same operation in both. Two swapped rows fail just as a misspelt key does.
constexpr bool rows_follow_keys() {
    for (std::size_t i = 0; i < REGISTRY_KEY_COUNT; ++i) {
        if (ROWS[i].key != KEYS[i]) return false;
    }
    return true;
}
static_assert(rows_follow_keys(), "registry rows must list the keys in key order");

// Holds the Result rather than the bare map, so a failed build can be kept and reported too.
// constinit has it set up before any dynamic initialiser runs, so a lookup made during start-up
// does not depend on the order in which source files are initialised.
constinit once_cell::Lazy<Result<Registry>> g_registry;

// Inlined into every lookup, as when it had no other caller than `registry()`.
[[gnu::always_inline]] inline once_cell::OnceCell<Result<Registry>>& registry_cell() { return g_registry.cell(); }

// Keys made unwired by live testing::ScopedUnwired scopes; the count keeps the
// lookup off the mutex in every process that never makes one.
std::atomic<int> g_unwired_count{0};
// Guards the list from unwired_keys(), and is also held while g_unwired_count changes, so under
// the lock the count equals the length of the list.
std::mutex g_unwired_mutex;
// The caller must hold g_unwired_mutex for as long as it uses the reference. The list is built on
// first use, and its entries are views, so the characters behind a key have to live until the
// scope that added it ends.
std::vector<std::pair<std::string_view, testing::Side>>& unwired_keys() {
    static std::vector<std::pair<std::string_view, testing::Side>> keys;
    return keys;
}

// Tells whether a live scope has switched this key off for this side. The side defaults to the
// CPU, which is why the CPU lookups below leave it out while simd_supports passes its own.
bool unwired_for_testing(std::string_view key, testing::Side side = testing::Side::Cpu) {
    // With no scope alive this single atomic load is the whole cost. The acquire pairs with the
    // release in the constructor; a scope being made on another thread at this very moment may
    // still be missed.
    if (g_unwired_count.load(std::memory_order_acquire) == 0) return false;
    const std::lock_guard lock(g_unwired_mutex);
    const auto& keys = unwired_keys();
    // Key and side must both match, the key by its text: an entry for Resize on the SIMD side
    // leaves Resize on the CPU wired.
    return std::find(keys.begin(), keys.end(), std::pair{key, side}) != keys.end();
}

}  // namespace

namespace testing {

// Adds the entry first and raises the count after it, so if growing the list throws, the count is
// not left one too high. The same key and side may be added twice; each scope then has an entry of
// its own.
ScopedUnwired::ScopedUnwired(std::string_view key, Side side) : key_(key), side_(side) {
    const std::lock_guard lock(g_unwired_mutex);
    unwired_keys().emplace_back(key_, side_);
    g_unwired_count.fetch_add(1, std::memory_order_release);
}

// Takes out one entry, not every equal one: with two scopes on the same key and side, the key
// stays unwired until both have ended. Equal entries are interchangeable, so the scopes may end in
// any order.
ScopedUnwired::~ScopedUnwired() {
    const std::lock_guard lock(g_unwired_mutex);
    auto& keys = unwired_keys();
    // Relies on the constructor's entry still being in the list, since erase must not be given
    // end().
    keys.erase(std::find(keys.begin(), keys.end(), std::pair{key_, side_}));
    g_unwired_count.fetch_sub(1, std::memory_order_release);
}

bool unwired(std::string_view key, Side side) { return unwired_for_testing(key, side); }

// The registry:: qualifier is needed: an unqualified call would find this function itself and
// recurse without end.
once_cell::OnceCell<Result<Registry>>& registry_cell() { return registry::registry_cell(); }

}  // namespace testing

const std::array<std::string_view, REGISTRY_KEY_COUNT>& registry_keys() noexcept { return KEYS; }

// Folds before naming, so ResizeBox yields "Resize" and finds the row it shares.
std::string_view variant_key(PipelineOpKind kind) noexcept { return pipeline::op_kind_name(first_form(kind)); }

// For callers that hold a kind as a raw number.
std::optional<std::string_view> variant_key_for_tag(std::uint8_t tag) noexcept {
    // Checked before the cast, so that no value outside the known kinds reaches the name lookup.
    // The count itself is already out of range, as tags start at 0.
    if (tag >= pipeline::PIPELINE_OP_KIND_COUNT) return std::nullopt;
    return variant_key(static_cast<PipelineOpKind>(tag));
}

// These are the rows as written, with their shader text still empty; the text found by file name
// is in the map from registry().
const std::array<RegistryRow, REGISTRY_KEY_COUNT>& registry_rows() noexcept { return ROWS; }

namespace register_all {

// Fills in the adapter of an entry that already exists and never creates one, so it has to run
// after the entry's key was put in the map. An unknown key comes back as an internal error.
Status simd_set(Registry& map, std::string_view key, SimdAdapter adapter) {
    const auto it = map.find(key);
    if (it == map.end()) return std::unexpected(error::internal_error("SIMD key not registered: " + std::string(key)));
    it->second.simd = adapter;
    return {};
}

// Works in two passes: the first makes an entry for each row with a null SIMD adapter, the second
// sets the adapters through simd_set. An error in the second pass is returned in place of a partly
// wired map.
Result<Registry> build() {
    Registry map;
    map.reserve(REGISTRY_KEY_COUNT);
    // The WGSL text is the embedded file's; a row whose file is not written yet has none.
    for (const RegistryRow& r : ROWS) {
        // Text given in the row wins over the embedded file.
        const std::string_view wgsl = r.shader_source.empty() ? pool_gpu::embedded_wgsl(r.shader_file) : r.shader_source;
        map.emplace(r.key, RegistryEntry{r.shader_file, wgsl, r.cpu, nullptr});
    }
    for (const RegistryRow& r : ROWS) ZV_TRY_VOID(simd_set(map, r.key, r.simd));
    return map;
}

}  // namespace register_all

// Builds the map on first need and hands out a pointer into the shared cell, so callers must not
// free it. If the build failed, the caller gets a copy of the stored error.
Result<const Registry*> registry() {
    const Result<Registry>& r = registry_cell().get_or_init([] { return register_all::build(); });
    if (!r) return std::unexpected(r.error());
    return &*r;
}

// Finds the executor by the operation's folded key and runs it. The executor is given op itself,
// not the key, so one that serves two kinds, such as execute_resize for Resize and ResizeBox, can
// still tell which was asked for.
Result<raster::dynamic::DynamicImage> execute_cpu(const pipeline::PipelineOp& op,
                                                  const raster::dynamic::DynamicImage& image,
                                                  std::optional<std::string_view> mode) {
    const Registry* map = ZV_TRY(registry());
    const std::string_view key = variant_key(op);
    const auto it = map->find(key);
    if (it == map->end()) return std::unexpected(error::value_error("CPU: unknown op " + std::string(key)));
    // A key switched off by a test scope gives the same error as a null executor, so tests can
    // reach this path for an operation that does have one.
    if (it->second.cpu == nullptr || unwired_for_testing(key)) {
        return std::unexpected(error::value_error("CPU: no impl for " + std::string(key)));
    }
    return it->second.cpu(image, op, mode);
}

// Applies the same conditions as execute_cpu without running anything. A key absent from the map
// answers false here, where execute_cpu returns an error; an error from this function means the
// registry itself could not be built.
Result<bool> cpu_supports(const pipeline::PipelineOp& op) {
    const Registry* map = ZV_TRY(registry());
    const auto it = map->find(variant_key(op));
    return it != map->end() && it->second.cpu != nullptr && !unwired_for_testing(it->first);
}

// Asks about the SIMD side alone, so a scope that unwires only the CPU side does not change the
// answer.
Result<bool> simd_supports(const pipeline::PipelineOp& op) {
    const Registry* map = ZV_TRY(registry());
    const auto it = map->find(variant_key(op));
    return it != map->end() && it->second.simd != nullptr && !unwired_for_testing(it->first, testing::Side::Simd);
}

Result<bool> gpu_supports(const pipeline::PipelineOp& op) {
    const Registry* map = ZV_TRY(registry());
    const auto it = map->find(variant_key(op));
    // Judges by the text resolved in build(), not by the row, so an operation whose shader file
    // has no embedded text counts as unsupported. Test scopes are not consulted here and have no
    // effect on the answer.
    return it != map->end() && !it->second.shader_source.empty();
}

}  // namespace zarvel::compute::registry
