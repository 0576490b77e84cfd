// Evaluation of pending lists and the pixel accessors built on it.
#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "checked_dims.hpp"
#include "compute/mod.hpp"
#include "forked_child.hpp"
#include "held_alone.hpp"
#include "format.hpp"
#include "image/internal.hpp"
#include "image/io.hpp"
#include "tarnwick.hpp"
#include "pending_op.hpp"

namespace zarvel::image {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace rb = raster::buffer;

using internal::share;

std::optional<std::string_view> unpaletted_explicit_mode(const Image& im) {
    if (im.paletted()) return std::nullopt;
    return im.explicit_mode();
}

compute::ModeName as_mode(const std::optional<std::string>& m) {
    return m ? compute::ModeName(*m) : std::nullopt;
}

// The label the back ends give pixels labelled `label` once `ops` ran on them.
// Each record it steps through counts as a walk step, so a read that walks a list shows.
std::optional<std::string> label_after(std::span<const pipeline::PipelineOp> ops, std::optional<std::string> label) {
    count_walk_steps(ops.size());
    for (const pipeline::PipelineOp& op : ops) label = pipeline::mode_after_op(op, as_mode(label));
    return label;
}

// How a list over `base` begins: on the stored pixels, on a palette image's indices, or on
// the colours its palette expands them to; from there its records run in order, the
// label following each (`pipeline::mode_after_op`).
struct ListStart {
    enum class From : std::uint8_t { Stored, Indices, Colours };
    From from = From::Stored;
    std::optional<std::string> label;
    std::size_t lead = 0;  // Indices: the records run on the indices before a split
    std::optional<std::vector<std::uint8_t>> palette;  // Colours: the table expanded
    std::vector<std::uint8_t> alpha;                   // Colours of "P": its alpha table
    bool alpha_band = false;                           // Colours of "PA": the alpha is its own band
};

// Whether two lists over one base hold the same pixels and label wherever both have records.
bool same_road(const ListStart& a, const ListStart& b) {
    return a.from == b.from && a.label == b.label && a.palette == b.palette && a.alpha == b.alpha &&
           a.alpha_band == b.alpha_band;
}

Result<ListStart> list_start(const Image& base, std::span<const pipeline::PipelineOp> ops) {
    using From = ListStart::From;
    if (base.is_palette_image()) {
        // One-byte indices are "P" until a record adds their alpha band (a list ending "PA"
        // over a "P" base puts it).
        const bool base_pa = unpaletted_explicit_mode(base) == "PA";
        const std::string index_mode = base_pa ? "PA" : "P";
        const auto lead = static_cast<std::size_t>(
            std::ranges::find_if_not(ops, [&](const pipeline::PipelineOp& op) {
                return base.is_palette_safe_op_for_source(op);
            }) - ops.begin());
        if (lead == ops.size()) return ListStart{From::Indices, index_mode, lead, std::nullopt, {}};
        // Records that take the indices out of the palette (a merge of the index band) run on
        // the indices, as they do alone; only what follows them sees their result.
        if (lead > 0) {
            const std::optional<std::string> after = label_after(ops.first(lead), index_mode);
            if (after && *after != "P" && *after != "PA") {
                return ListStart{From::Indices, index_mode, lead, std::nullopt, {}};
            }
        }
        // The colours are the base's: a palette the list carries is that of its result
        // (a remap's, a putpalette's), which the base's indices do not index.
        std::optional<std::vector<std::uint8_t>> pal = base.extract_palette();
        // A first record that makes RGB of a palette (equalizing) sees the colours without
        // their alpha, so its pixels are the RGB its mode says.
        const bool opaque = pipeline::mode_after_op(ops.front(), "P") == "RGB";
        if (base_pa && !opaque) {
            return ListStart{From::Colours, "RGBA", 0, pal.value_or(std::vector<std::uint8_t>{}), {}, true};
        }
        // Without a palette every index stands for black, as a conversion gives it.
        std::vector<std::uint8_t> alpha =
            opaque || base_pa ? std::vector<std::uint8_t>{} : base.palette_alpha().value_or(std::vector<std::uint8_t>{});
        return ListStart{From::Colours, alpha.empty() ? "RGB" : "RGBA", 0, pal.value_or(std::vector<std::uint8_t>{}),
                         std::move(alpha)};
    }
    return ListStart{From::Stored, ZV_TRY(base.mode()), 0, std::nullopt, {}};
}

}  // namespace

// ---- palette expansion and storage hand-back ----

Result<DynamicImage> expand_palette(const rb::Luma8Buffer& indices, std::span<const std::uint8_t> palette,
                                    std::span<const std::uint8_t> alpha) {
    const auto [w, h] = indices.dimensions();
    const auto idx = indices.samples();
    const auto colour = [&](std::size_t i, std::size_t c) -> std::uint8_t {
        const std::size_t at = 3 * i + c;
        return at < palette.size() ? palette[at] : 0;
    };
    if (!alpha.empty()) {
        auto out = ZV_TRY(rb::Rgba8Buffer::new_(w, h));
        auto dst = out.inner_pixels_mut();
        for (std::size_t p = 0; p < idx.size(); ++p) {
            const std::size_t i = idx[p];
            dst[4 * p] = colour(i, 0);
            dst[4 * p + 1] = colour(i, 1);
            dst[4 * p + 2] = colour(i, 2);
            dst[4 * p + 3] = i < alpha.size() ? alpha[i] : 255;
        }
        return DynamicImage(std::move(out));
    }
    auto out = ZV_TRY(rb::Rgb8Buffer::new_(w, h));
    auto dst = out.inner_pixels_mut();
    for (std::size_t p = 0; p < idx.size(); ++p) {
        for (std::size_t c = 0; c < 3; ++c) dst[3 * p + c] = colour(idx[p], c);
    }
    return DynamicImage(std::move(out));
}

Result<DynamicImage> expand_palette_alpha(const rb::LumaA8Buffer& plane, std::span<const std::uint8_t> palette) {
    std::array<std::uint8_t, 768> table{};
    std::copy_n(palette.begin(), std::min<std::size_t>(palette.size(), table.size()), table.begin());
    const auto [w, h] = plane.dimensions();
    auto out = ZV_TRY(rb::Rgba8Buffer::new_(w, h));
    auto dst = out.inner_pixels_mut();
    const auto src = plane.samples();
    for (std::size_t p = 0; p < src.size() / 2; ++p) {
        const std::size_t i = src[2 * p];
        dst[4 * p] = table[3 * i];
        dst[4 * p + 1] = table[3 * i + 1];
        dst[4 * p + 2] = table[3 * i + 2];
        dst[4 * p + 3] = src[2 * p + 1];
    }
    return DynamicImage(std::move(out));
}

DynamicImage preserve_mode(DynamicVariant target, DynamicImage result) {
    if (result.variant() == target) return result;
    switch (target) {
        case DynamicVariant::ImageLuma8:
        case DynamicVariant::ImageLumaA8: {
            // The first (and fourth) channel of the RGBA form: no luminance weighting.
            const auto rgba = result.to_rgba8();
            const auto src = rgba.samples();
            const std::size_t n = rgba.pixel_count();
            const bool la = target == DynamicVariant::ImageLumaA8;
            std::vector<std::uint8_t> bytes(n * (la ? 2 : 1));
            for (std::size_t p = 0; p < n; ++p) {
                if (la) {
                    bytes[2 * p] = src[4 * p];
                    bytes[2 * p + 1] = src[4 * p + 3];
                } else {
                    bytes[p] = src[4 * p];
                }
            }
            const auto [w, h] = rgba.dimensions();
            if (la) return DynamicImage(*rb::LumaA8Buffer::from_raw(w, h, std::move(bytes)));
            return DynamicImage(*rb::Luma8Buffer::from_raw(w, h, std::move(bytes)));
        }
        case DynamicVariant::ImageRgb8: return DynamicImage(result.to_rgb8());
        case DynamicVariant::ImageRgba8: return DynamicImage(result.to_rgba8());
        default: return result;
    }
}

// ---- accessors ----

Result<SharedDynamic> Image::materialized_shared_for_ops() const {
    SharedDynamic px = ZV_TRY(materialized_shared());
    const std::string mode = mode_from_materialized(px->variant());
    if (mode == "I" || mode == "F") {
        const std::uint64_t w = px->width(), h = px->height();
        if (w != 0 && h != 0 && w * h > checked_dims::MAX_PIXELS) {
            return std::unexpected(checked_dims::max_pixels_error(w * h));
        }
        if (px->as_bytes().size() != w * h * 4) {
            return std::unexpected(error::internal_error(mode + " image has invalid scalar storage"));
        }
    }
    return px;
}

Result<DynamicImage> Image::materialize() const {
    const SharedDynamic px = ZV_TRY(materialized_shared_for_ops());
    return *px;
}

Result<DynamicImage> Image::materialize_for_ops() const {
    if (const auto* p = paletted()) {
        const SharedDynamic plane = ZV_TRY(materialized_shared());
        return expand_palette(plane->to_luma8(), p->palette, p->palette_alpha);
    }
    if (const auto* p = pipeline(); p && p->pending_mode == "P") {
        const SharedDynamic px = ZV_TRY(materialized_shared_for_ops());
        const auto pal = palette();
        if (!pal) return *px;
        const auto alpha = palette_alpha();
        return expand_palette(px->to_luma8(), *pal, alpha ? std::span<const std::uint8_t>(*alpha)
                                                          : std::span<const std::uint8_t>{});
    }
    return materialize();
}

// ---- evaluation ----

Result<SharedDynamic> Image::evaluate_pipeline_with_image(
    const Image& base, SharedDynamic pixels, std::span<const pipeline::PipelineOp> ops,
    std::optional<std::string_view> /*pending_mode: the records alone decide the start*/,
    const compute::ExecutionPlan& plan) {
    const ListStart start = ZV_TRY(list_start(base, ops));
    switch (start.from) {
        case ListStart::From::Stored: break;
        case ListStart::From::Indices: {
            if (start.lead == ops.size()) {
                return share(ZV_TRY(compute::execute_prepared(plan, ops, *pixels, as_mode(start.label))));
            }
            const auto lead = ops.first(start.lead);
            DynamicImage head = ZV_TRY(compute::execute_prepared(plan, lead, *pixels, as_mode(start.label)));
            return compute::execute_prepared_shared(plan, ops.subspan(start.lead), share(std::move(head)),
                                                    as_mode(label_after(lead, start.label)));
        }
        case ListStart::From::Colours: {
            const std::span<const std::uint8_t> table(*start.palette);
            DynamicImage colours = ZV_TRY(start.alpha_band ? expand_palette_alpha(pixels->to_luma_alpha8(), table)
                                                           : expand_palette(pixels->to_luma8(), table, start.alpha));
            return share(ZV_TRY(compute::execute_prepared(plan, ops, compute::BatchInput::handed_over(colours),
                                                          as_mode(start.label))));
        }
    }
    return compute::execute_prepared_shared(plan, ops, std::move(pixels), as_mode(start.label));
}

const PipelineData* internal::prefix_list(const PipelineData& d) noexcept {
    const PipelineData* h = d.ops.prefix ? d.ops.prefix->pipeline() : nullptr;
    const std::size_t a = h ? h->ops.chain_length() : 0;
    if (a == 0 || a >= d.ops.chain_length() || h->base != d.base) return nullptr;
    return h;
}

bool internal::prefix_pixels_alone(const PipelineData& d) noexcept {
    const PipelineData* h = prefix_list(d);
    if (h == nullptr || !held_alone(d.ops.prefix) || !held_alone(h->result_cache)) return false;
    const Result<SharedDynamic>* r = h->result_cache->get();
    return r != nullptr && *r && held_alone(r->value());
}

namespace {

// How many records of `d`'s list its prefix's result covers where that result is the pixels
// `d`'s own evaluation holds after them (`prefix_start`).
Result<std::optional<std::size_t>> prefix_reach(const PipelineData& d) {
    const PipelineData* h = internal::prefix_list(d);
    if (h == nullptr) return std::nullopt;
    const std::size_t a = h->ops.chain_length();
    // Over stored pixels every list starts on them: nothing to compare, and so nothing to flatten.
    if (!d.base->is_palette_image()) return a;
    // Over a palette the start depends only on the records up to the first that leaves the
    // indices (`list_start`): where none of the records past the prefix does, or one of the
    // prefix's own already does, both lists start alike, which only those records tell.
    const auto leaves = [&](const pipeline::PipelineOp& op) { return !d.base->is_palette_safe_op_for_source(op); };
    std::vector<pipeline::PipelineOp> scratch;
    if (std::ranges::none_of(d.ops.tail(a, scratch), leaves) || h->ops.any_from_newest(leaves)) return a;
    // The list leaves the indices first past the prefix, which ran all on them.
    const auto ops = d.ops.tail(0, scratch);
    const ListStart whole = ZV_TRY(list_start(*d.base, ops));
    const ListStart head = ZV_TRY(list_start(*d.base, ops.first(a)));
    if (!same_road(whole, head)) return std::nullopt;
    return a;
}

// The label the back ends give a list's result: the mode its records work out from where the
// list starts, kept in its mode cell (which a pending mode only hides from `reported_mode`).
Result<std::optional<std::string>> worked_out_mode(const PipelineData& d) {
    return d.mode_cache->get_or_init([&d] { return internal::produce_pipeline_mode(d); });
}

}  // namespace

Result<std::optional<PrefixStart>> prefix_start(const PipelineData& d) {
    const std::optional<std::size_t> a = ZV_TRY(prefix_reach(d));
    if (!a) return std::nullopt;
    // Where the longer list's records run in one chain from the same pixels, the prefix's
    // result is its state after the first `a`, labelled as the prefix's own evaluation labels it.
    return PrefixStart{*a, ZV_TRY(worked_out_mode(*d.ops.prefix->pipeline()))};
}

namespace internal {

namespace {

// Whether the decoded pixels of an opened file reach no image but the one holding `s`: its cells,
// and its file, are its own.
bool decode_held_alone(const SourceData& s) noexcept {
    return s.source && s.decoded && held_alone(s.source) && held_alone(s.decoded) && held_alone(s.source->decoded);
}

// The pixels a pipeline starts from. An opened file that only this pipeline
// holds is not kept decoded for it: no other image can ever ask for those pixels,
// so they go as soon as the first operation has read them instead of living as
// long as the result. Not decoded yet, it is decoded without filling its caches;
// decoded before (by an image that held it then), its caches hand the frame over
// and a later reader of this base decodes the same bytes again.
Result<SharedDynamic> base_pixels(const std::shared_ptr<const Image>& base) {
    const SourceData* s = held_alone(base) ? base->source() : nullptr;
    if (s != nullptr && decode_held_alone(*s)) {
        const Result<SharedDynamic>* own = s->decoded->get();
        const Result<SharedDynamic>* record = s->source->decoded->get();
        if (own == nullptr && record == nullptr) return s->source->decode_uncached();
        // A stored failure stays, so it is not retried.
        if ((own == nullptr || *own) && (record == nullptr || *record)) {
            std::optional<Result<SharedDynamic>> a = s->decoded->take();
            std::optional<Result<SharedDynamic>> b = s->source->decoded->take();
            return a ? **a : **b;  // the copies in a and b go on return
        }
    }
    return base->materialized_shared();
}

// Calls f with each image the evaluation of a pipeline reads besides its own pixels: the prefix
// its result starts from and the images and masks of the records after it, else its base and
// those of every record. Only the records a list adds to its prefix are walked, so a chain of
// images each appended to the one before is walked once whatever its length.
template <class F>
void for_each_held_image(const PipelineData& d, F&& f) {
    const Result<std::optional<std::size_t>> reach = prefix_reach(d);
    const std::size_t first = reach && *reach ? **reach : 0;
    f(first > 0 ? d.ops.prefix : d.base);
    // Evaluated from its base, a list is flattened anyway.
    std::vector<pipeline::PipelineOp> scratch;
    for (const pipeline::PipelineOp& op : first > 0 ? d.ops.tail(first, scratch) : d.ops.as_slice()) {
        for_each_record_image(op, f);
    }
}

// Pipelines can hold pipelines to any depth (each record naming the image made before it).
// Evaluated from the top, each level would evaluate the next from inside its own
// evaluation, several kilobytes of stack per level, and a chain of a few levels overflows a
// small thread stack. Any held pipeline that itself holds one not made yet is evaluated here
// from the bottom up instead: every held pipeline whose result is not made yet, deepest
// first, so each finds what it reads already made, and no evaluation ever runs more than
// one other inside it. Failures stay in their images' cells, where their holders find them
// as before.
void evaluate_held_pipelines_first(const PipelineData& top) {
    struct Frame {
        const Image* image;
        bool expanded;
    };
    std::vector<Frame> stack;
    std::vector<const Image*> order;  // held pipelines, each after everything it holds
    // By result cell: a record holds a copy of the image it names, so one image appears as
    // several objects that share their cells. An image is taken up where it is met last on the
    // stack, which is below everything that holds it there: one marked as it is pushed could
    // come before an image held by it that another pushed first.
    std::unordered_set<const DynamicCell*> visited;
    std::size_t depth = 0, deepest = 0;
    const auto push_held = [&](const PipelineData& d) {
        for_each_held_image(d, [&](const pipeline::SharedImage& im) {
            const PipelineData* p = im ? im->pipeline() : nullptr;
            if (p != nullptr && !p->result_cache->is_initialized() && !visited.contains(p->result_cache.get())) {
                stack.push_back({im.get(), false});
            }
        });
    };
    push_held(top);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.expanded) {
            order.push_back(f.image);
            stack.pop_back();
            --depth;
            continue;
        }
        if (!visited.insert(f.image->pipeline()->result_cache.get()).second) {
            stack.pop_back();  // taken up above, where it was met again
            continue;
        }
        f.expanded = true;
        const PipelineData& held = *f.image->pipeline();  // before the stack grows under f
        deepest = std::max(deepest, ++depth);
        push_held(held);
    }
    count_walk_steps(order.size());
    if (deepest <= 1) return;
    for (const Image* im : order) (void)im->materialized_shared();
}

}  // namespace

Result<std::optional<std::string>> produce_pipeline_mode(const PipelineData& d) {
    answer_bases_first(d, [](const Image& b) { return b.mode_at_hand(); }, [](const Image& b) { return b.mode(); });
    // Without flattening the list: a long chain of such records would keep a copy per image.
    if (d.ops.mode_preserving() && !d.base->is_palette_image()) {
        return std::optional<std::string>(ZV_TRY(d.base->mode()));
    }
    // On from the mode the prefix worked out, over the records it does not cover.
    if (const auto reach = prefix_reach(d); reach && *reach) {
        if (const auto* m = d.ops.prefix->pipeline()->mode_cache->get(); m != nullptr && *m) {
            std::vector<pipeline::PipelineOp> scratch;
            return label_after(d.ops.tail(**reach, scratch), **m);
        }
    }
    // The label evaluation gives the pixels, so the mode reported before and after it agree.
    const auto ops = d.ops.as_slice();
    const ListStart start = ZV_TRY(list_start(*d.base, ops));
    return label_after(ops, start.label);
}

namespace {

// Over a palette base, the first record that is not palette-safe moves a list still on the
// indices, labelled "P" or "PA" there, to the colours (`list_start`); every other record runs on
// from where the shorter list started.
bool moves_start(const Image& base, const std::optional<std::string>& before, const pipeline::PipelineOp& op) {
    if (!before) return false;
    const std::string_view label = *before;
    return (label == "P" || label == "PA") && !base.is_palette_safe_op_for_source(op) && base.is_palette_image();
}

}  // namespace

std::optional<std::optional<std::string>> mode_after_append(const Image& base, const std::optional<std::string>& before,
                                                            const pipeline::PipelineOp& op) {
    if (moves_start(base, before, op)) return std::nullopt;
    return label_after(std::span(&op, 1), before);
}

bool append_keeps_mode(const Image& base, const std::optional<std::string>& before, const pipeline::PipelineOp& op) {
    return pipeline::keeps_every_mode(op) && !moves_start(base, before, op);
}

namespace {

// The earlier image's pixels, for the longer list `d` to start from. Where only this list reaches
// them (it alone holds the prefix, the prefix alone its cell, the cell alone the pixels), they are
// taken out of the cell, so the records after them write into them where they lie: no image can
// read them any more, and the prefix is left an image that would evaluate again, as any pending
// one does (no list that draws is ever a prefix). Otherwise they are shared. Runs inside `d`'s own
// result cell, which keeps a second evaluation of `d` out meanwhile.
Result<SharedDynamic> prefix_pixels(const PipelineData& d) {
    const std::shared_ptr<const Image>& prefix = d.ops.prefix;
    if (prefix_pixels_alone(d)) return **prefix->pipeline()->result_cache->take();
    // The earlier image's own evaluation: filling its cell here fills that image too.
    return prefix->materialized_shared();
}

Result<SharedDynamic> evaluate_list(const PipelineData& d) {
    if (const std::optional<std::size_t> reach = ZV_TRY(prefix_reach(d))) {
        // The label before the pixels, which may leave the prefix's cell.
        const std::optional<std::string> label = ZV_TRY(worked_out_mode(*d.ops.prefix->pipeline()));
        std::vector<pipeline::PipelineOp> scratch;
        const auto rest = d.ops.tail(*reach, scratch);
        const compute::ExecutionPlan plan = ZV_TRY(compute::prepare_execution(rest, d.backend_lock));
        SharedDynamic head = ZV_TRY(prefix_pixels(d));
        return compute::execute_prepared_shared(plan, rest, std::move(head), as_mode(label));
    }
    const auto ops = d.ops.as_slice();
    // Planning first: a list no back end can run fails without materialising the base.
    const compute::ExecutionPlan plan = ZV_TRY(compute::prepare_execution(ops, d.backend_lock));
    SharedDynamic px = ZV_TRY(base_pixels(d.base));
    return Image::evaluate_pipeline_with_image(*d.base, std::move(px), ops, as_mode(d.pending_mode), plan);
}

}  // namespace

Result<std::optional<std::string>> reported_mode(const PipelineData& d) {
    if (d.pending_mode) return d.pending_mode;
    const auto& cached = d.mode_cache->get_or_init([&d] { return produce_pipeline_mode(d); });
    if (!cached) return std::unexpected(cached.error());
    return *cached;
}

Result<SharedDynamic> evaluate_pipeline(const PipelineData& d) {
    count_evaluation();
    ZV_TRY_VOID(refuse_planned_oversize(d));
    evaluate_held_pipelines_first(d);
    SharedDynamic px = ZV_TRY(evaluate_list(d));
    // Every read and save puts the reported mode over these pixels.
    const std::optional<std::string> mode = ZV_TRY(reported_mode(d));
    if (const pipeline::PipelineOp* last = d.ops.back()) ZV_TRY_VOID(compute::check_layout(*last, as_mode(mode), *px));
    return px;
}

}  // namespace internal

}  // namespace zarvel::image

// ---- concrete images ----

namespace zarvel::image {

namespace {

// The first image down the base chain that is not a Pipeline.
const Image& root_of(const Image& im) {
    const Image* cur = &im;
    while (const auto* p = cur->pipeline()) cur = p->base.get();
    return *cur;
}

std::shared_ptr<const SourceInfo> info_of_root(const Image& im) {
    const Image& r = root_of(im);
    if (const auto* l = r.loaded()) return l->info;
    if (const auto* p = r.paletted()) return p->info;
    if (const auto* s = r.source()) return s->info;
    return nullptr;
}

// EXIF bytes of the base chain, shared; absent when empty.
SharedBytes exif_of_root(const Image& im) { return im.exif_metadata(); }

// The concrete image of an evaluated Pipeline. Its mode is the one the Pipeline reported,
// kept explicitly where the storage alone would name another ("F", "I" and "CMYK" all
// live in RGBA bytes).
Result<LoadedData> loaded_from_pipeline(const PipelineData& d, SharedDynamic px, const Image& self) {
    std::string mode = ZV_TRY(self.mode());
    LoadedData l;
    l.image_mode = variant_codec_mode(px->variant());
    if (d.pending_mode || mode != variant_mode_name(px->variant())) l.explicit_mode = std::move(mode);
    l.pixels = std::move(px);
    l.palette = d.pending_palette;
    l.palette_alpha = d.pending_palette_alpha;
    l.transparency = d.pending_transparency;
    l.info = info_of_root(self);
    l.exif = exif_of_root(*d.base);
    return l;
}

// The palette image a "P" list (whose palette is known) evaluates to, but for its indices: its
// palette state and metadata, and the new plane cell `hold_index_plane` puts its plane in.
PalettedData paletted_result(const PipelineData& d) {
    PalettedData p;
    p.palette = *d.pending_palette;
    p.palette_alpha = d.pending_palette_alpha.value_or(std::vector<std::uint8_t>{});
    p.transparency = d.pending_transparency;
    p.exif = exif_of_root(*d.base);
    p.info = info_of_root(*d.base);
    p.index_image = std::make_shared<DynamicCell>();
    p.source_format = d.source_format;
    return p;
}

// The same over its index plane `px`, held where it lies (pixels of another storage are made into
// one first).
PalettedData paletted_from_plane(const PipelineData& d, SharedDynamic px) {
    PalettedData p = paletted_result(d);
    if (px->as<rb::Luma8Buffer>() == nullptr) {
        internal::count_index_plane();
        px = share(DynamicImage(px->to_luma8()));
    }
    hold_index_plane(p, std::move(px));
    return p;
}

// Where only `d`'s result cell and `aside` (made of it by load_aside) hold its evaluated pixels,
// the cell lets them go (true), so `aside` holds them alone and a write needs no copy of them. A
// list that draws is read once: its result stays.
bool give_result_to(const PipelineData& d, const Image& aside) {
    const Result<SharedDynamic>* r = d.result_cache->get();
    if (r == nullptr || !*r || !held_alone(d.result_cache) || d.drawn_for ||
        (d.ops.back() != nullptr && pipeline::draws_random(*d.ops.back()))) {
        return false;
    }
    // The holders the pixels keep in `aside`: a loaded image's, or a palette image's indices and
    // plane cell, which are one buffer.
    long holders = 0;
    if (const LoadedData* l = aside.loaded(); l != nullptr && l->pixels == **r) holders = 1;
    if (const PalettedData* p = aside.paletted()) {
        const Result<SharedDynamic>* plane = p->index_image->get();
        if (plane != nullptr && *plane && **plane == **r) holders = 2;
    }
    if (holders == 0 || !held_alone(**r, holders + 1)) return false;
    (void)d.result_cache->take();
    return true;
}

}  // namespace

Result<Image> image_from_materialized(SharedDynamic pixels, std::optional<ImageFormat> format,
                                      std::shared_ptr<const SourceInfo> info, SharedBytes exif) {
    if (info && info_mode(*info) == codec_mode::P8) {
        if (!info_has_palette(*info)) {
            return std::unexpected(
                error::VekError(error::VekErrorKind::PaletteError, "decoded P-mode image has no retained palette"));
        }
        PalettedData p;
        p.index_image = std::make_shared<DynamicCell>();
        const auto* frame = pixels->as<rb::Luma8Buffer>();
        if (frame != nullptr && frame->samples().size() == std::size_t{frame->width()} * frame->height()) {
            // The decoded frame is the index plane: the image reads it where it lies, so neither
            // a load nor a crop of an opened file copies it.
            hold_index_plane(p, pixels);
        } else {
            internal::count_index_plane();
            hold_index_plane(p, share(DynamicImage(pixels->to_luma8())));
        }
        const auto entries = info_palette_entries(*info);
        p.file_palette_bytes = std::min<std::size_t>(entries.size(), 768);
        p.palette.assign(768, 0);
        std::copy_n(entries.begin(), *p.file_palette_bytes, p.palette.begin());
        const auto alpha = info_palette_alpha(*info);
        p.palette_alpha.assign(alpha.begin(), alpha.end());
        p.transparency = internal::file_transparency(*info);
        p.exif = std::move(exif);
        p.info = std::move(info);
        p.source_format = format;
        return Image(std::move(p));
    }
    LoadedData l;
    l.image_mode = info ? info_mode(*info) : variant_codec_mode(pixels->variant());
    if (const auto label = info ? decoded_label(*info) : std::nullopt) l.explicit_mode = std::string(*label);
    l.pixels = std::move(pixels);
    l.exif = std::move(exif);
    l.info = std::move(info);
    l.source_format = format;
    return Image(std::move(l));
}

Status Image::load() {
    if (state() == ImageState::Loaded || state() == ImageState::Paletted) return {};
    if (ZV_TRY(load_in_place())) return {};
    *this = ZV_TRY(load_aside());
    return {};
}

Result<Image> Image::load_aside() const {
    switch (state()) {
        case ImageState::Loaded:
        case ImageState::Paletted: return *this;
        case ImageState::Source: {
            const auto& s = std::get<SourceData>(state_);
            SharedDynamic px = ZV_TRY(materialized_shared());
            return image_from_materialized(std::move(px), s.source_format, s.info, exif_metadata());
        }
        case ImageState::Pipeline: break;
    }
    const auto& d = std::get<PipelineData>(state_);
    if (d.pending_mode == "P") {
        if (!d.pending_palette) {
            return std::unexpected(
                error::VekError(error::VekErrorKind::PaletteError, "P-mode pipeline has no retained palette"));
        }
        SharedDynamic px = ZV_TRY(materialized_shared());
        return Result<Image>(std::in_place, paletted_from_plane(d, std::move(px)));
    }
    SharedDynamic px = ZV_TRY(materialized_shared());
    LoadedData l = ZV_TRY(loaded_from_pipeline(d, std::move(px), *this));
    l.source_format = d.source_format;
    return Result<Image>(std::in_place, std::move(l));
}

Result<Image> Image::load_aside_for_writing() {
    // Everything the image is made of is made before its pixels leave the cell.
    Result<Image> out = load_aside();
    if (const auto* d = std::get_if<PipelineData>(&state_); d != nullptr && out) (void)give_result_to(*d, *out);
    // An opened file's frame leaves its cells where only this image reaches them, as a load in
    // place drops them: the write finds it held alone, as after load().
    if (const auto* s = std::get_if<SourceData>(&state_); s != nullptr && out && internal::decode_held_alone(*s)) {
        (void)s->decoded->take();
        (void)s->source->decoded->take();
    }
    return out;
}

namespace {

// Where a pass in place stops after `from` records (and before the next entry's), the image is
// the pixels it wrote, under the label those records left, with the rest of its list pending
// over them: the base that list is kept over. One for each label the records reach (a "CMYK"
// image's alpha put leaves "RGBA"), each with its pixels still to be put in (`settle`), made
// before the pass writes: a pass that stops makes nothing.
struct StopBase {
    std::size_t from = 0;
    std::optional<std::string> label;
    std::shared_ptr<Image> image;
};

Result<std::vector<StopBase>> stop_bases(const Image& base, std::span<const pipeline::PipelineOp> ops,
                                         const std::string& label) {
    std::vector<StopBase> stops;
    const std::string base_mode = ZV_TRY(base.mode());
    std::optional<std::string> before = label;
    for (std::size_t k = 1; k < ops.size(); ++k) {
        before = pipeline::mode_after_op(ops[k - 1], as_mode(before));
        if (!stops.empty() && before == stops.back().label) continue;
        std::shared_ptr<Image> made;
        if (const PalettedData* p = base.paletted()) {
            // Indices keep a palette image's mode; its plane cell starts afresh, for other indices,
            // and so do their counts (the pass writes into the same vector).
            PalettedData copy = *p;
            copy.indices = nullptr;
            copy.index_image = std::make_shared<DynamicCell>();
            copy.index_counts = nullptr;
            made = std::make_shared<Image>(std::move(copy));
        } else {
            LoadedData copy = *base.loaded();
            const DynamicVariant v = copy.pixels->variant();
            copy.pixels = nullptr;
            if (before && *before != base_mode) {
                copy.image_mode = variant_codec_mode(v);
                copy.explicit_mode = *before != variant_mode_name(v) ? before : std::nullopt;
            }
            made = std::make_shared<Image>(std::move(copy));
        }
        stops.push_back({k, before, std::move(made)});
    }
    return stops;
}

// Whether the records of `d` past its first `from` all write into their input: asked from the
// newest back, so a list whose last record does not write is told in one step (a read between the
// steps of a long chain of other records asks it at each step).
bool writes_past(const PipelineData& d, std::size_t from) noexcept {
    const std::size_t n = d.ops.chain_length();
    return n > from && d.ops.newest_all(n - from, [](const pipeline::PipelineOp& op) noexcept {
        return pipeline::writes_into_input(op.kind());
    });
}

// The counts of the indices a pass of `ops` over `base` leaves, where every record is a put and
// `base` keeps its indices' counts: each put moves one pixel from the index it held to the one it
// writes (its value's first byte, the plane's). Null otherwise: the next put that asks counts them.
std::shared_ptr<IndexCounts> counts_after_puts(const PalettedData& base, std::span<const pipeline::PipelineOp> ops) {
    const IndexCounts* before = index_counts_of(base);
    if (before == nullptr || base.indices->size() != std::uint64_t{base.width} * base.height) return nullptr;
    for (const pipeline::PipelineOp& op : ops) {
        const auto* r = op.get_if<pipeline::PipelineOp::PutPixel>();
        if (r == nullptr || r->x >= base.width || r->y >= base.height) return nullptr;
    }
    auto after = std::make_shared<IndexCounts>(*before);
    std::unordered_map<std::uint64_t, std::uint8_t> held;  // the pixels put so far, and their index now
    held.reserve(ops.size());
    for (const pipeline::PipelineOp& op : ops) {
        const auto* r = op.get_if<pipeline::PipelineOp::PutPixel>();
        const std::uint64_t at = std::uint64_t{r->y} * base.width + r->x;
        const auto it = held.try_emplace(at, (*base.indices)[at]).first;
        const auto index = static_cast<std::uint8_t>(r->value);
        --after->pixels[it->second];
        ++after->pixels[index];
        it->second = index;
    }
    return after;
}

// The list of `im` where its evaluation may write into its base's pixels where they lie: nothing
// but such writes over a concrete image only this list holds, whose pixels only that image holds (so
// no other image, and no record's operand, can read them), nothing of it evaluated yet. A palette
// image's pixels are its indices: a loaded "PA" image's index and alpha plane, or a Paletted
// image's indices, which the writes take over as a plane (a "P" result needs its palette). Or the
// same over an evaluated prefix whose pixels only this list reaches, which the pass first makes the
// list's base (`base_of_prefix`). A `twin` holding this very list (its copy, the same result cell)
// may hold a loaded base too: the pass leaves it as it leaves `im`.
const PipelineData* in_place_list(const Image& im, const Image* twin = nullptr) {
    const PipelineData* d = im.pipeline();
    if (d == nullptr || d->drawn_for || d->result_cache->is_initialized() ||
        (d->pending_mode == "P" && !d->pending_palette)) {
        return nullptr;
    }
    // Told last, as it walks the records written.
    const auto written = [d](std::size_t from) { return writes_past(*d, from) ? d : nullptr; };
    if (twin != nullptr) {
        const PipelineData* t = twin->pipeline();
        if (t == nullptr || t->result_cache != d->result_cache || t->base != d->base) return nullptr;
    } else if (internal::prefix_pixels_alone(*d)) {
        return written(d->ops.prefix->pipeline()->ops.chain_length());
    }
    if (!held_alone(d->base, twin != nullptr ? 2 : 1)) return nullptr;
    if (const LoadedData* l = d->base->loaded()) return held_alone(l->pixels) ? written(0) : nullptr;
    const PalettedData* p = d->base->paletted();
    if (p == nullptr || !indices_held_alone(*p)) return nullptr;
    const std::uint64_t n = std::uint64_t{p->width} * p->height;
    return n <= checked_dims::MAX_PIXELS && p->indices->size() == n ? written(0) : nullptr;
}

// The records an in-place pass over `d` writes: those past the prefix it starts from, or all.
std::span<const pipeline::PipelineOp> written_records(const PipelineData& d,
                                                      std::vector<pipeline::PipelineOp>& scratch) {
    if (!internal::prefix_pixels_alone(d)) return d.ops.as_slice();
    return d.ops.tail(d.ops.prefix->pipeline()->ops.chain_length(), scratch);
}

bool writes_only(std::span<const pipeline::PipelineOp> ops) {
    return !ops.empty() && std::ranges::all_of(ops, [](const pipeline::PipelineOp& op) {
        return pipeline::writes_into_input(op.kind());
    });
}

// Whether the records of a list over `base` (told by list_start) may be written into its pixels
// where they lie: over its stored pixels, or all of them over a palette image's indices.
bool starts_in_place(const Result<ListStart>& start, std::size_t records) {
    return start && start->label && start->from != ListStart::From::Colours &&
           (start->from != ListStart::From::Indices || start->lead == records);
}

// The concrete image that the evaluated prefix of `d`, whose pixels only `d` reaches, loads to,
// made aside (its pixels still in the prefix's cell), where the records past the prefix (`rest`)
// run over that image as over the prefix's result: they all write, and start there on the same
// pixels under the label the prefix's own evaluation gives them. Null where not.
Result<std::shared_ptr<Image>> base_of_prefix(const PipelineData& d, std::span<const pipeline::PipelineOp> rest) {
    const PipelineData& h = *d.ops.prefix->pipeline();
    const std::optional<std::size_t> reach = ZV_TRY(prefix_reach(d));
    if (reach != h.ops.chain_length() || !writes_only(rest)) return nullptr;
    const std::optional<std::string> label = ZV_TRY(worked_out_mode(h));
    auto base = std::make_shared<Image>(ZV_TRY(d.ops.prefix->load_aside()));
    const Result<ListStart> start = list_start(*base, rest);
    if (!label || !starts_in_place(start, rest.size()) || start->label != label) return nullptr;
    return base;
}

}  // namespace

bool Image::may_load_in_place(const Image* twin) const noexcept { return in_place_list(*this, twin) != nullptr; }

bool Image::may_load_in_place_alone(const Image* twin) const {
    const PipelineData* d = in_place_list(*this, twin);
    if (d == nullptr) return false;
    bool made = true;
    std::vector<pipeline::PipelineOp> scratch;
    for (const pipeline::PipelineOp& op : written_records(*d, scratch)) {
        internal::for_each_record_image(op, [&made](const auto& im) {
            made = made && (!im || im->loaded() || im->paletted() || im->evaluated_at_hand());
        });
    }
    return made;
}

bool Image::evaluated_at_hand() const noexcept {
    const PipelineData* d = pipeline();
    if (d == nullptr) return false;
    const Result<SharedDynamic>* r = d->result_cache->get();
    return r != nullptr && r->has_value();
}

Result<bool> Image::load_in_place(Image* twin) {
    const PipelineData* d = in_place_list(*this, twin);
    if (d == nullptr) return false;
    // The records written and the concrete image they are written into: the list's base and all
    // its records, or, where only this list reaches its evaluated prefix's pixels, the image the
    // prefix loads to, made aside, and the records past the prefix (`reach` of them), so that a
    // write appended to an evaluated image is written where its pixels lie too.
    const std::size_t reach =
        twin == nullptr && internal::prefix_pixels_alone(*d) ? d->ops.prefix->pipeline()->ops.chain_length() : 0;
    std::vector<pipeline::PipelineOp> listed;
    const auto ops = d->ops.tail(reach, listed);
    std::shared_ptr<const Image> over = d->base;
    if (reach > 0) {
        Result<std::shared_ptr<Image>> made = base_of_prefix(*d, ops);
        if (!made || !*made) return false;
        over = *std::move(made);
    }
    if (!writes_only(ops)) return false;
    // Over a palette image the records run on its indices where every one of them may
    // (`list_start`); any that takes the colours leaves the list to the ordinary road.
    const Result<ListStart> start = list_start(*over, ops);
    if (!starts_in_place(start, ops.size())) return false;
    // A list that cannot run takes the ordinary road, which reports the failure and keeps the
    // image. The GPU only reads the pixels it is handed, and hands them as they came to the host
    // road it may take instead.
    const Result<compute::ExecutionPlan> plan = compute::prepare_execution(ops, d->backend_lock);
    if (!plan) return false;
    // The images the records read are made first: once the writes begin nothing they read can fail.
    bool made = true;
    for (const pipeline::PipelineOp& op : ops) {
        internal::for_each_record_image(op, [&made](const auto& im) {
            if (made && im && !im->materialized_shared()) made = false;
        });
    }
    const Result<std::string> mode = this->mode();
    if (!made || !mode) return false;
    const std::string& label = *start->label;
    // Only writes that keep the storage go in place: the pixels hold every record's result in
    // that storage, whatever label it has (each step's result is checked against its label
    // before it reaches them), so the pass may stop after any record.
    if (compute::mode_storage(*mode) != compute::mode_storage(label)) return false;
    const LoadedData* base = over->loaded();
    const PalettedData* indexed = base == nullptr ? over->paletted() : nullptr;
    // A Paletted base's indices (held alone, of the plane's size) are the plane written, and the
    // plane the indices of the "P" image load() leaves.
    if (indexed != nullptr && d->pending_mode != "P") return false;
    // Everything the pass needs once it wrote is made before it: the concrete image it becomes
    // (with a buffer to move the result into) and the bases a pass that stops leaves the rest
    // of its list over.
    std::optional<LoadedData> concrete;
    std::optional<PalettedData> paletted;
    std::shared_ptr<DynamicImage> slot;
    if (base != nullptr) {
        Result<LoadedData> made_concrete = loaded_from_pipeline(*d, base->pixels, *this);
        if (!made_concrete) return false;
        concrete.emplace(*std::move(made_concrete));
        concrete->source_format = d->source_format;
        slot = std::make_shared<DynamicImage>();
        concrete->pixels = slot;
    } else {
        paletted.emplace(paletted_result(*d));
    }
    // The twin's concrete image, over the same pixels (a palette image's plane in a cell of its own).
    std::optional<LoadedData> twin_concrete;
    std::optional<PalettedData> twin_paletted;
    if (twin != nullptr && concrete) twin_concrete.emplace(*concrete);
    if (twin != nullptr && paletted) {
        twin_paletted.emplace(*paletted);
        twin_paletted->index_image = std::make_shared<DynamicCell>();
    }
    std::shared_ptr<IndexCounts> counts = indexed != nullptr ? counts_after_puts(*indexed, ops) : nullptr;
    Result<std::vector<StopBase>> stops = stop_bases(*over, ops, label);
    if (!stops) return false;
    // A Paletted base's own index vector is moved out into a plane; indices that are its plane
    // (`hold_index_plane`) are written there.
    std::vector<std::uint8_t>* indices = nullptr;
    if (indexed != nullptr && held_alone(indexed->indices)) {
        // Every index vector is made non-const, so moving out of this one, which only the base
        // holds, is sound.
        indices = const_cast<std::vector<std::uint8_t>*>(indexed->indices.get());
        slot = std::make_shared<DynamicImage>();
    }
    // The base's pixels are written where they lie, so the image is half written meanwhile: no
    // fork comes then (a child would find it so), and it is put in place before a fork can.
    const forked_child::HoldForks hold;
    // The prefix's pixels leave its cell for the image made of them, which then holds them alone.
    if (reach > 0 && !give_result_to(*d->ops.prefix->pipeline(), *over)) return false;
    SharedDynamic plane;
    if (indices != nullptr) {
        // Of the size the indices were checked to hold (`in_place_list`).
        *slot = DynamicImage(*rb::Luma8Buffer::from_raw(indexed->width, indexed->height, std::move(*indices)));
        plane = slot;
    } else if (indexed != nullptr) {
        plane = indexed->index_image->get()->value();
    }
    // Every pixel buffer is made non-const, so writing into this one, which only the base holds, is sound.
    DynamicImage& pixels = const_cast<DynamicImage&>(base != nullptr ? *base->pixels : *plane);
    compute::BatchProgress progress;
    // What the pixels hold becomes the image, by moves alone: every record written, the concrete
    // image; some, the rest of the list pending over a base of those pixels (a moved index vector
    // back in the base's indices); none, the image as it was, or over the image its prefix loaded
    // to where the pixels left the prefix. Nothing is put back, and the next read runs the records
    // left.
    const auto settle = [&]() noexcept {
        const std::size_t done =
            progress.last == nullptr ? 0 : static_cast<std::size_t>(progress.last - ops.data()) + 1;
        if (done == ops.size()) {
            if (paletted) {
                // The plane is the indices of the palette image load() leaves: a "P" label's
                // pixels are one byte each.
                hold_index_plane(*paletted, plane);
                if (counts) {
                    counts->of = paletted->indices;
                    counts->at = paletted->indices.get();
                    paletted->index_counts = std::move(counts);
                }
                *this = Image(*std::move(paletted));
                if (twin != nullptr) {
                    hold_index_plane(*twin_paletted, plane);
                    *twin = Image(*std::move(twin_paletted));
                }
            } else {
                *slot = std::move(pixels);
                *this = Image(*std::move(concrete));
                if (twin != nullptr) *twin = Image(*std::move(twin_concrete));
            }
            return;
        }
        if (indices != nullptr) *indices = std::move(*slot->as_mut<rb::Luma8Buffer>()).into_raw();
        if (done == 0 && reach == 0) return;
        std::shared_ptr<const Image> kept = over;
        if (done > 0) {
            // The stop base of the label the records written left (stops[0] is from record 1 on).
            std::size_t at = stops->size() - 1;
            while ((*stops)[at].from > done) --at;
            const std::shared_ptr<Image>& stop = (*stops)[at].image;
            if (LoadedData* l = std::get_if<LoadedData>(&stop->state_)) l->pixels = base->pixels;
            if (PalettedData* p = std::get_if<PalettedData>(&stop->state_)) {
                if (indices != nullptr) {
                    p->indices = indexed->indices;
                } else {
                    hold_index_plane(*p, plane);
                }
            }
            kept = stop;
        }
        PipelineData& rest = *std::get_if<PipelineData>(&state_);
        rest.ops = rest.ops.without_first(reach + done);
        if (twin != nullptr) {
            // Still a copy of this list: the same records left, over the same base.
            PipelineData& other = *std::get_if<PipelineData>(&twin->state_);
            other.ops = rest.ops;
            other.base = kept;
        }
        rest.base = std::move(kept);
    };
    std::optional<Result<DynamicImage>> written;
    try {
        written.emplace(compute::execute_prepared(*plan, ops, compute::BatchInput::handed_over(pixels, &progress),
                                                  compute::ModeName(label)));
    } catch (...) {
        settle();
        throw;
    }
    if (*written) {
        pixels = **std::move(written);  // back where they lay: every record is written
        progress.last = &ops.back();
        settle();
        return true;
    }
    settle();
    return std::unexpected(std::move(*written).error());
}

Result<Image> Image::materialized_branch() const {
    switch (state()) {
        case ImageState::Loaded:
        case ImageState::Paletted: return *this;
        case ImageState::Source: return load_aside();
        case ImageState::Pipeline: break;
    }
    const auto& d = std::get<PipelineData>(state_);
    SharedDynamic px = ZV_TRY(materialized_shared());
    LoadedData l = ZV_TRY(loaded_from_pipeline(d, std::move(px), *this));
    l.palette = palette();
    l.palette_alpha = palette_alpha();
    l.transparency = pending_palette_transparency();
    return Image(std::move(l));
}

Result<SharedDynamic> Image::evaluate_pipeline_uncached(
    const Image& base, std::span<const pipeline::PipelineOp> ops, std::optional<std::string_view> pending_mode,
    std::uint8_t backend_lock) {
    // Down the bases by a loop, as they chain to any depth, planning each list before anything
    // runs; then up from the first concrete one.
    struct Level {
        const Image* base;
        std::span<const pipeline::PipelineOp> ops;
        std::optional<std::string_view> pending_mode;
        compute::ExecutionPlan plan;
    };
    std::vector<Level> levels;
    levels.push_back({&base, ops, pending_mode, ZV_TRY(compute::prepare_execution(ops, backend_lock))});
    while (const PipelineData* d = levels.back().base->pipeline()) {
        const auto below = d->ops.as_slice();
        levels.push_back({d->base.get(), below, as_mode(d->pending_mode),
                          ZV_TRY(compute::prepare_execution(below, d->backend_lock))});
    }
    const Image& root = *levels.back().base;
    SharedDynamic px;
    switch (root.state()) {
        case ImageState::Loaded: px = share(*root.loaded()->pixels); break;
        case ImageState::Paletted: {
            const auto& p = *root.paletted();
            auto plane = rb::Luma8Buffer::from_raw(p.width, p.height, *p.indices);
            if (!plane) return std::unexpected(error::internal_error("palette index plane does not match its size"));
            internal::count_index_plane();
            px = share(DynamicImage(std::move(*plane)));
            break;
        }
        case ImageState::Source: {
            // Decoded afresh by the whole-file decode: nothing cached is read or written.
            const auto& s = *root.source();
            if (!s.source || !s.source->bytes) {
                return std::unexpected(error::internal_error("opened image has no encoded bytes"));
            }
            format::lend_pool_to_codecs();
            auto decoded = tarnwick::decode(*s.source->bytes);
            if (!decoded) return std::unexpected(decode_error(std::move(decoded).error()));
            px = share(ZV_TRY(decoded_to_dynamic(std::move(decoded->image))));
            break;
        }
        case ImageState::Pipeline: break;  // the loop above went past every one
    }
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        px = ZV_TRY(evaluate_pipeline_with_image(*level->base, std::move(px), level->ops, level->pending_mode,
                                                 level->plan));
    }
    return px;
}

Result<SharedDynamic> take_cached_materialization(std::shared_ptr<DynamicCell> cell) {
    const Result<SharedDynamic>* r = cell ? cell->get() : nullptr;
    if (r == nullptr) {
        return std::unexpected(error::internal_error("materialized image cache was unexpectedly empty"));
    }
    // The stored value is a shared buffer: handing out a reference is as cheap as moving it.
    return *r;
}

}  // namespace zarvel::image
