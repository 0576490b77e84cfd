#pragma once
// Private to the image model: the producers of a Pipeline's caches, shared by
// image.cpp (the queries) and the files that implement them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "image/image.hpp"
#include "pending_op.hpp"

namespace zarvel::image::internal {

// Adds to the counts `image::testing` reads: once a walk or an evaluation, never a step (walk
// steps: `image::count_walk_steps`).
void count_evaluation() noexcept;
void count_index_plane() noexcept;
void count_index_scan() noexcept;

// Pixels an image holds, made non-const: a buffer later held nowhere else may then be written
// where it lies (see compute::execute_prepared_shared).
[[nodiscard]] inline SharedDynamic share(raster::dynamic::DynamicImage d) {
    return std::make_shared<raster::dynamic::DynamicImage>(std::move(d));
}

// Calls f with each image a record holds: its image, its mask and its bands.
template <class F>
void for_each_record_image(const pipeline::PipelineOp& op, F&& f) {
    std::visit(
        [&](const auto& p) {
            if constexpr (requires { p.image; }) f(p.image);
            if constexpr (requires { p.mask; }) f(p.mask);
            if constexpr (requires { p.bands; }) {
                if (p.bands) {
                    for (const auto& b : *p.bands) f(b);
                }
            }
        },
        op.payload());
}

// Asks `ask` of the bases below `d` that do not answer at hand (`at_hand`), deepest first, so
// that each finds the one below it answered: a list over a base that starts a list of its own
// (after a random draw, over a palette's colours, on each "PA" record) chains to any depth,
// and asking the base from inside the question would recurse once per level.
template <class AtHand, class Ask>
void answer_bases_first(const PipelineData& d, AtHand&& at_hand, Ask&& ask) {
    const Image* b = d.base.get();
    if (b->pipeline() == nullptr || at_hand(*b)) return;
    std::vector<const Image*> below;
    for (; b->pipeline() != nullptr && !at_hand(*b); b = b->pipeline()->base.get()) below.push_back(b);
    // A failure stays in that base's cell, where the one above finds it.
    for (auto it = below.rbegin(); it != below.rend(); ++it) (void)ask(**it);
}

// A loaded image's explicit mode or a Pipeline's pending mode (null for neither).
[[nodiscard]] inline const std::optional<std::string>* mode_string_of(const Image& im) {
    if (const auto* l = im.loaded()) return &l->explicit_mode;
    if (const auto* p = im.pipeline()) return &p->pending_mode;
    return nullptr;
}
[[nodiscard]] inline bool mode_string_is(const Image& im, std::string_view m) {
    const auto* s = mode_string_of(im);
    return s && *s && **s == m;
}

// The mode a Pipeline reports without evaluating; absent for unknown.
[[nodiscard]] Result<std::optional<std::string>> produce_pipeline_mode(const PipelineData& d);
// What `produce_pipeline_mode` answers for a list over `base` one record longer than a list
// that answered `before`, without walking either; absent where the record moves the start.
[[nodiscard]] std::optional<std::optional<std::string>> mode_after_append(const Image& base,
                                                                          const std::optional<std::string>& before,
                                                                          const pipeline::PipelineOp& op);
// Whether that answer is `before` itself, told without making it: the record keeps every mode
// and does not move the start.
[[nodiscard]] bool append_keeps_mode(const Image& base, const std::optional<std::string>& before,
                                     const pipeline::PipelineOp& op);
// The mode a Pipeline reports: its pending mode, else the one worked out once and kept.
[[nodiscard]] Result<std::optional<std::string>> reported_mode(const PipelineData& d);
// The list of a Pipeline's prefix image where it holds the first records of the Pipeline's own
// over the same base (null where there is none): what the prefix worked out about them, its
// size, mode or pixels, the longer list can go on from.
[[nodiscard]] const PipelineData* prefix_list(const PipelineData& d) noexcept;
// Whether only `d` reaches the pixels of its prefix, evaluated: it alone holds the prefix, the
// prefix alone its cell, the cell alone the pixels, which `d`'s evaluation then takes out of it.
[[nodiscard]] bool prefix_pixels_alone(const PipelineData& d) noexcept;
// The size a Pipeline reports without evaluating; absent for unknown.
[[nodiscard]] Result<std::optional<Size>> produce_pipeline_size(const PipelineData& d);
// The size error of the first record evaluation would run (its bases' lists first) whose output,
// as the records name it, is past MAX_PIXELS, before anything runs: its executor gives the same
// error, but only once the records before it have run. Nothing where the sizes cannot be
// followed that far without evaluating, or a record before it may refuse its input first.
[[nodiscard]] Status refuse_planned_oversize(const PipelineData& d);
// The palette transparency an opened file records (its palette's alpha table).
[[nodiscard]] PaletteTransparency file_transparency(const SourceInfo& info);
// The palette state a RemapPalette record leaves on `image` (palette.cpp).
[[nodiscard]] PaletteState remapped_palette_state(const Image& image, const pipeline::PipelineOp::RemapPalette& r);
// The evaluated pixels of a Pipeline (the producer of its result cache).
[[nodiscard]] Result<SharedDynamic> evaluate_pipeline(const PipelineData& d);

}  // namespace zarvel::image::internal
