#include "image_pending.hpp"

#include <string>

#include "checked_dims.hpp"

namespace zarvel::image::detail {

// Evaluation of pending lists (and with it the list-extending append and the
// in-place load) is built apart from these operations; until it is joined here,
// an append starts a one-record list on top of the image, and making a pending
// image concrete reports what its evaluation reports.

Image append_op(const Image& im, pipeline::PipelineOp op) {
    PipelineData d;
    d.base = std::make_shared<const Image>(im);
    d.ops = PipelineOps::one(std::move(op));
    d.result_cache = std::make_shared<DynamicCell>();
    d.size_cache = std::make_shared<SizeCell>();
    d.mode_cache = pipeline_mode_cache();
    return Image(std::move(d));
}

Status load_in_place(Image& im) {
    if (im.loaded() != nullptr || im.paletted() != nullptr) return {};
    ZV_TRY_VOID(im.materialized_shared());
    return std::unexpected(error::not_implemented("in-place evaluation is not available"));
}

Result<SharedDynamic> materialized_for_ops(const Image& im) {
    SharedDynamic px = ZV_TRY(im.materialized_shared());
    const std::string mode = im.mode_from_materialized(px->variant());
    if (mode != "I" && mode != "F") return px;
    const auto [w, h] = px->dimensions();
    const std::uint64_t pixels = std::uint64_t{w} * h;  // both below 2^32
    if (w != 0 && h != 0 && pixels > checked_dims::MAX_PIXELS) {
        return std::unexpected(checked_dims::max_pixels_error(pixels));
    }
    if (px->as_bytes().size() != pixels * 4) {
        return std::unexpected(error::internal_error(mode + " image has invalid scalar storage"));
    }
    return px;
}

bool starts_with(std::string_view s, std::string_view prefix) noexcept { return s.starts_with(prefix); }

bool is_i16_mode(std::string_view mode) noexcept {
    return mode == "I;16" || mode == "I;16L" || mode == "I;16B" || mode == "I;16N";
}

const Image& innermost_base(const Image& im) noexcept {
    const Image* p = &im;
    while (const auto* pl = p->pipeline()) p = pl->base.get();
    return *p;
}

}  // namespace zarvel::image::detail
