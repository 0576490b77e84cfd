#pragma once
// Private to the image model: the producers of a Pipeline's caches, shared by
// image.cpp (the queries) and the files that implement them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "image/image.hpp"
#include "pending_op.hpp"

namespace zarvel::image::internal {

[[nodiscard]] inline SharedDynamic share(raster::dynamic::DynamicImage d) {
    return std::make_shared<const raster::dynamic::DynamicImage>(std::move(d));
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
// The mode a Pipeline reports: its pending mode, else the one worked out once and kept.
[[nodiscard]] Result<std::optional<std::string>> reported_mode(const PipelineData& d);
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
