// Planning and recording of the streaming executor's graphs. A graph starts
// from the image's decoded (or decodable) source in a native 8-bit layout and
// runs its pending operations as stages on native bytes, four to a word: byte
// stages rewrite each byte in place, relocation stages move bytes (mirror,
// flip, transposes, crops, equal-border expands), paste stages copy another
// graph's result into the image, and filters, tables and conversions run as
// one-operation batches: on the stored bytes of L, LA and RGB through the
// batch's native-layout selectors, on RGBA through the word-per-pixel path.
// Anything else is refused, never approximated.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "checked_dims.hpp"
#include "compute/backend.hpp"
#include "compute/pool_gpu/admission/admission.hpp"
#include "compute/pool_gpu/batch/batch.hpp"
#include "compute/pool_gpu/admission/estimates.hpp"
#include "compute/pool_gpu/admission/planners.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "compute/pool_gpu/stream/stream.hpp"
#include "compute/registry.hpp"
#include "compute/shader_coverage.hpp"

namespace zarvel::compute::pool_gpu::stream {

namespace {

using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;

// Bounds two counts: the flattened list that pending_graph gathers for one image, and the running
// count in GraphBounds, which takes in the stages of sub-plans too. An image with 200 operations,
// one of which blends in an image with 100 of its own, passes the first test and fails the second.
constexpr std::size_t MAX_PENDING_OPERATIONS = 256;
// The depth is shared by the walk down an image's bases and the recursion into operand images: a
// sub-plan made at depth 3 starts its own walk at 3. Depths 0 to 64 pass and 65 is refused, which
// also bounds the recursion of plan_graph and of Recorder::graph.
constexpr std::uint32_t MAX_SOURCE_LEVELS = 64;
// Compared with the sum of gpu_shader_work_items over a submission, sub-plans included; a total of
// exactly this value still passes.
constexpr std::uint64_t MAX_SUBMISSION_WORK = 2'147'483'648;
// Reserved per stage whatever its kind, so that planning need not know a stage's auxiliary
// buffers. general_stage keeps to it by refusing a stage whose estimated resources pass 65,536
// bytes, half of this.
constexpr std::uint64_t STAGE_GPU_BYTES = 131'072;
constexpr std::uint64_t STAGE_HOST_BYTES = 65'600;
// Used in three places that have to agree: the reservation in plan_graph, the size of an unused
// working set in take_working_set and the tally in Recorder::graph. If a new BufferPool came to
// allocate a different amount, pooled sets would no longer match the size looked for.
constexpr std::uint64_t FIXED_GPU_BYTES = 5'128;
constexpr std::uint64_t BASE_METADATA_BYTES = 4'096;
constexpr std::uint32_t PACKED_NATIVE_BYTES = 9;  // the shaders' mode code of packed native bytes

// Never destroyed: calls may still run at exit.
const P& COPY_OP = *new P(P::Duplicate{});
// Takes the place of Grayscale on L and LA in general_stage: the grey of those modes is their
// first band, so the band extraction does the work.
const P& LUMA_BAND = *new P(P::ExtractBand{0});

// A refusal is a value error, which sets a graph the stream does not take apart from the internal
// errors raised where a plan contradicts itself.
error::VekError refused(std::string text) { return error::value_error(std::move(text)); }

// ---- the pending graph of an image ----

struct PendingGraph {
    // The mode of the starting pixels, before any of the operations; plan_graph follows the
    // changes of mode from here.
    std::string mode;
    // Null exactly when decode_later is set: the graph starts either from pixels at hand or from
    // an image that Recorder::graph decodes.
    image::SharedDynamic pixels;
    std::optional<image::Image> decode_later;
    std::uint64_t extra_host_bytes = 0;  // the encoded file a Source keeps
    // Borrowed pointers into the records of the image and its bases, in execution order. They end
    // up in the plan's stages, so the image has to outlive the plan.
    std::vector<const P*> ops;
    std::uint32_t width = 0, height = 0;
};

// Zero when the source or its byte buffer is null, so callers can add the result without a test.
std::uint64_t encoded_bytes(const image::SourceData& src) {
    return src.source && src.source->bytes ? src.source->bytes->size() : 0;
}

// The size is read before the pointer is moved into the graph; the other way round, the reads
// would go through an empty pointer.
Result<PendingGraph> from_pixels(image::SharedDynamic pixels, std::string mode) {
    PendingGraph g;
    g.width = pixels->width();
    g.height = pixels->height();
    g.pixels = std::move(pixels);
    g.mode = std::move(mode);
    return g;
}

// The pixels an image's pending list starts from and its records: the chain of
// bases is walked by a loop, as every list walk is, each level taking its own
// records after those of the levels below it.
Result<PendingGraph> pending_graph(const image::Image& im, std::uint32_t depth) {
    // Starts at the outermost image and goes down until it finds pixels to start from: a loaded
    // image, a source, a cached result or a cached prefix. The records met on the way are gathered
    // in `levels` and flattened at the end. With records a1, a2 on a loaded base and b1 on top of
    // those, the levels are {b1}, {a1, a2} and the result is a1, a2, b1.
    constexpr std::string_view NO_HEADER = "GPU source has no proven native byte header/layout";
    // The lists above the start, outermost first, each with the records it skips.
    std::vector<std::pair<std::span<const P>, std::size_t>> levels;
    const image::Image* at = &im;
    PendingGraph g;
    // A `continue` inside the switch belongs to this loop: it steps the depth and then ends the
    // loop, because `started` is set. The `break` of the Pipeline case leaves only the switch and
    // falls through to the pipeline handling below.
    for (bool started = false; !started; ++depth) {
        if (depth > MAX_SOURCE_LEVELS) return std::unexpected(refused("GPU graph exceeds 64 source levels"));
        switch (at->state()) {
            case image::ImageState::Loaded: {
                g = ZV_TRY(from_pixels(at->loaded()->pixels, ZV_TRY(at->mode())));
                started = true;
                continue;
            }
            case image::ImageState::Paletted: return std::unexpected(refused(std::string(NO_HEADER)));
            case image::ImageState::Source: {
                // Without the codec's information record the mode and size are not taken as known,
                // so the source is refused before anything is decoded.
                const image::SourceData& src = *at->source();
                if (!src.info) return std::unexpected(refused(std::string(NO_HEADER)));
                if (const auto* cached = src.decoded->get()) {
                    // A decode that failed earlier is reported with its own error, not as a
                    // refusal and not by decoding again.
                    if (!*cached) return std::unexpected(cached->error());
                    g = ZV_TRY(from_pixels(**cached, ZV_TRY(at->mode())));
                } else {
                    // Not decoded yet: mode and size are enough to plan with, and the pixels are
                    // produced only when the graph is recorded. A copy of the image is kept
                    // because `at` is a borrowed pointer.
                    g.mode = ZV_TRY(at->mode());
                    std::tie(g.width, g.height) = ZV_TRY(at->size());
                    g.decode_later = *at;
                }
                // Has to follow the branches above: the cached one assigns a whole new
                // PendingGraph and would set this count back to zero.
                g.extra_host_bytes = encoded_bytes(src);
                started = true;
                continue;
            }
            case image::ImageState::Pipeline: break;
        }
        const image::PipelineData& p = *at->pipeline();
        // A pipeline locked to the GPU passes, as does an unlocked one; any other lock refuses the
        // graph. The test is made at each pipeline level the walk visits, so a lock on an inner
        // level counts as well.
        if (p.backend_lock != image::BACKEND_LOCK_NONE && p.backend_lock != static_cast<std::uint8_t>(Backend::Gpu)) {
            return std::unexpected(refused("GPU batch graph is locked to another backend"));
        }
        // Tested before the caches, so a result that is to carry a palette is refused even when
        // its pixels are already there.
        if (p.pending_palette || (p.pending_mode && (*p.pending_mode == "P" || *p.pending_mode == "PA"))) {
            return std::unexpected(refused("GPU graph palette boundary is not yet represented by a native plan"));
        }
        // A finished evaluation makes this level's records and everything below it unnecessary:
        // the walk ends here with the cached pixels, and only the levels above add operations.
        if (const auto* cached = p.result_cache->get()) {
            if (!*cached) return std::unexpected(cached->error());
            std::string mode;
            // The label comes from the most explicit place that has one: the pending mode, then
            // the cached mode if it was resolved without error, and last the storage type of the
            // pixels. Storage alone cannot tell modes of equal layout apart, such as RGBA and
            // CMYK.
            if (p.pending_mode) {
                mode = *p.pending_mode;
            } else if (const auto* m = p.mode_cache->get(); m && *m && **m) {
                mode = ***m;
            } else {
                mode = at->mode_from_materialized((**cached)->variant());
            }
            g = ZV_TRY(from_pixels(**cached, std::move(mode)));
            started = true;
            continue;
        }
        // Under the cell's lock: an evaluation of this image may take the prefix's pixels meanwhile.
        const auto prefix = p.ops.prefix ? p.ops.prefix->pipeline()->result_cache->copy() : std::nullopt;
        // A failed prefix fails the graph, since the records after it build on its result.
        if (prefix && !*prefix) return std::unexpected(prefix->error());
        const auto start = prefix ? ZV_TRY(image::prefix_start(p)) : std::nullopt;
        // Without a label the mode of the prefix's pixels is unknown, so they are left aside and
        // the walk goes on to the base with no record skipped.
        if (start && start->label) {
            g = ZV_TRY(from_pixels(**prefix, *start->label));
            // The prefix already holds the effect of its first `length` records. With 5 records
            // and a length of 3, only those at index 3 and 4 are added below.
            levels.emplace_back(p.ops.as_slice(), start->length);
            started = true;
            continue;
        }
        levels.emplace_back(p.ops.as_slice(), 0);
        at = p.base.get();
    }
    // Innermost level first, since its operations run first. The limit is tested before a level is
    // added, so the list does not pass 256 entries even for a moment.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        const auto [ops, skipped] = *level;
        if (g.ops.size() + (ops.size() - skipped) > MAX_PENDING_OPERATIONS) {
            return std::unexpected(refused("GPU batch graph exceeds 256 pending operations"));
        }
        for (std::size_t i = skipped; i < ops.size(); ++i) g.ops.push_back(&ops[i]);
    }
    return g;
}

// What a codec information record may cost the host: a base, its byte strings
// (palette entries and transparency, the ICC profile with its name) and 4 bytes
// for each of its chromaticity values.
std::uint64_t info_bytes(const image::SourceInfo& info) {
    // A record with 768 palette bytes, 256 transparency bytes and neither profile nor
    // chromaticities costs 4,096 + 768 + 256 = 5,120.
    std::uint64_t n = BASE_METADATA_BYTES;
    if (info.palette) n += info.palette->rgb.size() + info.palette->alpha.size();
    if (const auto& colour = info.source_color) {
        if (colour->icc_profile) n += colour->icc_profile->first.size() + colour->icc_profile->second.size();
        if (colour->chromaticities) n += 4 * colour->chromaticities->size();
    }
    return n;
}

// Compares before adding, so the sum cannot wrap. A count stuck at the maximum is not lost:
// plan_graph adds it to a host total above zero, sees the overflow and refuses the graph.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// What the image's own metadata may cost the host while its result is built:
// for a Source 16 x its encoded file, else a base and the image's EXIF block;
// then its codec information record, when there is one.
std::uint64_t image_metadata_bytes(const image::Image& im) {
    // Pending operations do not matter here: the loop goes through the pipelines down to the image
    // that holds the metadata. A 1 MiB encoded file is charged 16 MiB; a loaded image with 500
    // bytes of EXIF and no codec record is charged 4,096 + 500 = 4,596.
    const image::Image* base = &im;
    while (const image::PipelineData* p = base->pipeline()) base = p->base.get();
    const image::SourceInfo* info = nullptr;
    std::uint64_t m = BASE_METADATA_BYTES;
    if (const image::SourceData* src = base->source()) {
        const std::uint64_t file = encoded_bytes(*src);
        // The division tests for overflow before the product is formed; a file too large for it
        // saturates.
        m = file > UINT64_MAX / 16 ? UINT64_MAX : 16 * file;
        info = src->info.get();
    } else {
        const image::SharedBytes* exif = nullptr;
        if (const image::LoadedData* l = base->loaded()) {
            exif = &l->exif;
            info = l->info.get();
        } else if (const image::PalettedData* pal = base->paletted()) {
            exif = &pal->exif;
            info = pal->info.get();
        }
        // Two nulls are possible: no EXIF field looked at, and a field that holds no block.
        if (exif && *exif) m += (*exif)->size();
    }
    return info ? saturating_add(m, info_bytes(*info)) : m;
}

namespace {

// ---- stage classification ----

bool is_relocation(K kind) {
    // These kinds need no arithmetic on pixel values and share one shader; relocation_stage has to
    // know an opcode for each kind listed here.
    return kind == K::Crop || kind == K::Transpose || kind == K::Flip || kind == K::Mirror || kind == K::Expand ||
           kind == K::CropBorder;
}

// The second image of a two-image byte operation, else null.
const pipeline::SharedImage* second_image(const P& op) {
    // The pointer leads into the operation's own record. Null means the kind takes no second
    // image, which differs from a pointer to an empty SharedImage; plan_graph refuses the latter.
    switch (op.kind()) {
        case K::Multiply: return &op.get_if<P::Multiply>()->image;
        case K::Screen: return &op.get_if<P::Screen>()->image;
        case K::Darker: return &op.get_if<P::Darker>()->image;
        case K::Lighter: return &op.get_if<P::Lighter>()->image;
        case K::Difference: return &op.get_if<P::Difference>()->image;
        case K::Overlay: return &op.get_if<P::Overlay>()->image;
        case K::HardLight: return &op.get_if<P::HardLight>()->image;
        case K::SoftLight: return &op.get_if<P::SoftLight>()->image;
        case K::AddModulo: return &op.get_if<P::AddModulo>()->image;
        case K::SubtractModulo: return &op.get_if<P::SubtractModulo>()->image;
        case K::BlendModule: return &op.get_if<P::BlendModule>()->image;
        default: return nullptr;
    }
}

// The image an operation's stage reads besides the current one (planned as a
// sub-plan): the second image of a two-image operation or the pasted image.
const pipeline::SharedImage* operand_image(const P& op) {
    // Decides whether plan_graph makes a sub-plan. Paste is kept out of second_image because its
    // size rule differs and classify gives it a stage of its own.
    if (const auto* paste = op.get_if<P::Paste>()) return &paste->image;
    return second_image(op);
}

// The stage an operation runs as on `mode`, or none when it has no native form
// there (an error text other than the usual refusal in `refusal`). General
// stages on the word-per-pixel path run where native bytes are its transport:
// RGBA, one pixel to a word, and the output-only Constant; L and LA take the
// packed variants.
std::optional<StageKind> classify(const P& op, std::string_view mode, std::string& refusal) {
    // Expects a native mode, which plan_graph tests just before the call. The first three tests
    // hold for each native mode; the switch then decides by kind, mode and parameters. An empty
    // result refuses the whole graph, so a new case belongs here only if its stage reproduces the
    // library's result exactly.
    if (is_relocation(op.kind())) return StageKind::Relocation;
    if (second_image(op)) return StageKind::Byte;
    if (const auto* paste = op.get_if<P::Paste>()) return paste->mask ? std::nullopt : std::optional(StageKind::Paste);
    const bool l_or_rgb = mode == "L" || mode == "RGB";
    const bool l = mode == "L", la = mode == "LA";
    // The usual fallback of the switch: it yields a stage for RGBA and nothing for the other
    // modes, so returning it on L or RGB amounts to a refusal.
    const std::optional<StageKind> general_on_rgba =
        mode == "RGBA" ? std::optional(StageKind::General) : std::nullopt;
    const auto when = [](bool accepted, StageKind kind) { return accepted ? std::optional(kind) : std::nullopt; };
    switch (op.kind()) {
        case K::Constant: return StageKind::General;
        case K::Convert: {
            // To RGBA only, as the library records it (no matrix, no dither argument).
            const auto& c = *op.get_if<P::Convert>();
            if (c.target != 3 || c.matrix || c.dither != 2) return std::nullopt;
            if (l) return StageKind::LumaConvert;
            return when(mode == "RGB", StageKind::RgbNativePoint);
        }
        case K::ExtractBand:
            // The band has to exist in the mode the stage receives: band 3 is accepted on RGBA and
            // refused on RGB. The dereference relies on the mode being native.
            return when(op.get_if<P::ExtractBand>()->band < *native_channels(mode), StageKind::BandExtract);
        case K::Grayscale:
            if (l || la) return StageKind::BandExtract;
            if (mode == "RGB") return StageKind::RgbGrayscale;
            // CMYK weighs its inks as the CPU does; the general path's grey of RGBX
            // words is their first byte, not the CPU's luma: refused rather than
            // approximated.
            return mode == "CMYK" ? std::optional(StageKind::General) : general_on_rgba;
        case K::GaussianBlur:
            if (mode == "RGB") return StageKind::RgbBlur;
            return l || la ? std::optional(StageKind::PackedLumaFilter) : general_on_rgba;
        case K::BoxBlur:
            // On L and LA only radius 1 has a packed form. Another radius reaches the fallback,
            // which is empty for those modes, so the operation is refused there and runs on RGBA.
            if (mode == "RGB") return StageKind::RgbBlur;
            return (l || la) && op.get_if<P::BoxBlur>()->radius == 1 ? std::optional(StageKind::PackedLumaFilter)
                                                                      : general_on_rgba;
        case K::MedianFilter:
        case K::MaxFilter:
        case K::MinFilter: {
            // The three order filters are separate types with the same field, so the size comes
            // from whichever one the operation holds.
            const std::uint32_t size = op.get_if<P::MedianFilter>() ? op.get_if<P::MedianFilter>()->size
                                       : op.get_if<P::MaxFilter>() ? op.get_if<P::MaxFilter>()->size
                                                                   : op.get_if<P::MinFilter>()->size;
            if (size != 3) return general_on_rgba;
            if (l) return StageKind::LumaWindow;
            if (la) return StageKind::PackedLumaFilter;
            if (mode == "RGB") return StageKind::RgbNativePoint;
            // Only sets the text: the fallback returned next is empty for these two modes, and
            // plan_graph then reports this reason in place of its general one.
            if (mode == "CMYK" || mode == "RGBX") refusal = "order filter layout unsupported";
            return general_on_rgba;
        }
        case K::RankFilter: {
            const auto& r = *op.get_if<P::RankFilter>();
            // The packed forms cover fixed ranks only: on L rank 1 of a 3 x 3 window or the 81
            // ranks (0 to 80) of a 9 x 9 one, on LA the nine ranks (0 to 8) of a 3 x 3 one. Rank 4
            // of a 3 x 3 window on L therefore goes to the fallback and is refused.
            if (r.size == 3 && l && r.rank == 1) return StageKind::LumaWindow;
            if (r.size == 3 && la && r.rank <= 8) return StageKind::PackedLumaFilter;
            if (r.size == 9 && l && r.rank <= 80) return StageKind::LumaWindow;
            return general_on_rgba;
        }
        case K::BoxBlurXY: return mode == "RGB" ? std::optional(StageKind::RgbBlur) : general_on_rgba;
        case K::Filter3x3:
        case K::Filter5x5:
        case K::Brightness:
        case K::ColorSaturation: return general_on_rgba;
        case K::Resize: {
            const auto* r = op.get_if<P::Resize>();
            // The sum is formed in 64 bits so that two large sides cannot wrap to a small number.
            // A target of 1024 x 1024 gives 2048 and passes; 1024 x 1025 gives 2049 and is
            // refused.
            return r->filter == 0 && std::uint64_t{r->width} + r->height < 2049 ? general_on_rgba : std::nullopt;
        }
        case K::Eval: {
            const pipeline::ByteArray& lut = op.get_if<P::Eval>()->lut;
            // A table has 256 entries per channel, so its length has to fit the mode: 256 on L,
            // 768 on RGB, 1024 on RGBA. A missing table or another length is refused, since a
            // shader would otherwise index past its end or apply the wrong channel's part.
            if (l && lut && lut->size() == 256) return StageKind::LumaLookup;
            if (mode == "RGB" && lut && lut->size() == 768) return StageKind::RgbNativePoint;
            return lut && lut->size() == 1024 ? general_on_rgba : std::nullopt;
        }
        case K::PutPixel: return op.get_if<P::PutPixel>()->index_write ? std::nullopt : general_on_rgba;
        case K::Invert:
        case K::InvertChops:
        case K::Duplicate: return StageKind::Byte;
        case K::Solarize: return l_or_rgb ? std::optional(StageKind::Byte) : std::nullopt;
        case K::Posterize: {
            const std::uint8_t bits = op.get_if<P::Posterize>()->bits;
            // Zero bits and more than eight are refused here, so byte_stage can pass the value to
            // its shader unchecked.
            return l_or_rgb && bits >= 1 && bits <= 8 ? std::optional(StageKind::Byte) : std::nullopt;
        }
        default: return std::nullopt;
    }
}

// The packed member a general stage on native bytes runs through.
PackedMember stage_member(StageKind kind, const P& op, std::string_view mode) {
    // Follows classify: whatever stage kind that function picks for packed bytes needs its member
    // here. None is what a plain General stage gets, and sends it down the word-per-pixel path.
    switch (kind) {
        case StageKind::BandExtract: return PackedMember::ExtractBand;
        case StageKind::LumaLookup: return PackedMember::LumaPoint;
        case StageKind::LumaWindow: return PackedMember::LumaFilter;
        case StageKind::PackedLumaFilter: return mode == "LA" ? PackedMember::LaFilter : PackedMember::LumaFilter;
        case StageKind::RgbNativePoint:
            // classify gives this kind to Convert, Eval and the 3 x 3 order filters on RGB; the
            // conversion is the one among them with a member of its own.
            return op.kind() == K::Convert ? PackedMember::RgbConvert : PackedMember::RgbPoint;
        case StageKind::RgbGrayscale: return PackedMember::RgbGrayscale;
        case StageKind::LumaConvert: return PackedMember::LumaConvert;
        default: return PackedMember::None;
    }
}

// Registry, safety and exactness; the relocation shader moves whole pixels of
// equal Expand borders only.
Result<bool> bounded_exact(const P& op) {
    // For these four kinds the registry is asked even when the operation fails the checks below,
    // so an error from the registry reaches the caller in place of a plain false. The outcome is
    // false either way.
    const bool registry_always = op.kind() == K::Filter3x3 || op.kind() == K::Filter5x5 || op.kind() == K::Transform ||
                                 op.kind() == K::ResizeBox;
    const bool safe = gpu_operation_is_safe(op) && !operation_exactness_refusal(op);
    // The registry's Paste row names the general path's shader; the stream
    // binds its own (paste_native_bytes.wgsl), which is always embedded.
    if (op.kind() == K::Paste) return safe;
    if (!safe && !registry_always) return false;
    if (!ZV_TRY(gpu_registry_supports(op)) || !safe) return false;
    // relocation_stage hands its shader the left border alone as the offset in both directions, so
    // unequal borders would shift the image wrongly.
    if (const auto* e = op.get_if<P::Expand>()) return e->left == e->top && e->left == e->right && e->left == e->bottom;
    return true;
}

// ---- planning ----

struct GraphBounds {
    // One instance is passed by reference through the whole recursion, so the limits apply to the
    // submission and not to each image in it.
    std::uint64_t work = 0;
    std::uint64_t operations = 0;
};

// Plans an image without touching the GPU's queue. It walks the pending operations with a running
// mode and size, checks each against what the recorder and the device can do, plans operand images
// by recursion, and at the end adds up the bytes the job will reserve. An operation that fails a
// check refuses the graph, so there is no partial plan.
Result<GraphPlan> plan_graph(const image::Image& image, GpuInner& gpu, std::uint32_t depth, GraphBounds& bounds) {
    if (depth > MAX_SOURCE_LEVELS) return std::unexpected(refused("GPU auxiliary graph exceeds 64 levels"));
    PendingGraph g = ZV_TRY(pending_graph(image, depth));
    const auto source_channels = native_channels(g.mode);
    if (!source_channels) return std::unexpected(refused("no native GPU graph layout for " + g.mode));
    const std::uint64_t source_bytes =
        ZV_TRY(checked_dims::CheckedDims::new_(g.width, g.height, *source_channels)).byte_count;
    const layer::Limits& limits = gpu.limits();
    // An image with nothing pending still gets one stage, a plain copy, so a plan has at least one
    // stage and the rest of the code needs no empty case.
    if (g.ops.empty()) g.ops.push_back(&COPY_OP);

    GraphPlan plan;
    std::string mode = g.mode;
    std::uint32_t w = g.width, h = g.height;
    std::uint64_t largest = 0;
    for (const P* op : g.ops) {
        const std::string key(registry::variant_key(*op));
        if (!ZV_TRY(bounded_exact(*op))) {
            return std::unexpected(refused("operation " + key + " has no bounded exact GPU descriptor"));
        }
        // Valid ranks run from 0 to size x size - 1: for size 3, rank 8 passes and 9 is refused.
        // The product is formed in 64 bits, since a large size would wrap in 32.
        if (const auto* r = op->get_if<P::RankFilter>();
            r && r->rank >= std::min<std::uint64_t>(std::uint64_t{r->size} * r->size, UINT32_MAX)) {
            return std::unexpected(refused("GPU rank lies outside its kernel"));
        }
        // Compared with the size at this point of the graph, not the source's: after a crop to 10
        // x 10, x = 10 is outside even if the source was wider.
        if (const auto* p = op->get_if<P::PutPixel>(); p && (p->x >= w || p->y >= h)) {
            return std::unexpected(refused("GPU pixel coordinate lies outside the current image"));
        }
        // Has to come before classify, which dereferences the channel count of this mode.
        if (!native_channels(mode)) return std::unexpected(refused("unproven mode transition"));
        std::string refusal;
        const auto kind = classify(*op, mode, refusal);
        // A specific reason from classify goes first; the general message is for operations that
        // left none.
        if (!kind && !refusal.empty()) return std::unexpected(refused(std::move(refusal)));
        if (!kind) return std::unexpected(refused("operation " + key + " has no composed native " + mode + " layout"));
        std::shared_ptr<const GraphPlan> sub;
        if (const pipeline::SharedImage* other = operand_image(*op)) {
            if (!*other) return std::unexpected(refused("operation " + key + " has no bounded exact GPU descriptor"));
            // The operand is a complete graph with its own source and stages. Its work goes into
            // the shared bounds before this operation's, and its depth is one more, so operands
            // nested in operands run into the level limit.
            auto planned = std::make_shared<GraphPlan>(ZV_TRY(plan_graph(**other, gpu, depth + 1, bounds)));
            if (const auto* paste = op->get_if<P::Paste>()) {
                // A paste needs the operand's size to equal the region recorded with the
                // operation, not the current image's; the region may lie partly outside, as its
                // position is signed.
                if (planned->final_mode != mode || planned->final_width != paste->width ||
                    planned->final_height != paste->height) {
                    return std::unexpected(refused("GPU paste requires matching native modes and source region"));
                }
            } else if (planned->final_mode != mode || planned->final_width != w || planned->final_height != h) {
                return std::unexpected(refused("GPU byte composition requires identical native modes and dimensions"));
            }
            sub = std::move(planned);
        }
        // Mirror and Flip keep the size and have no shape of their own.
        const std::optional<OpFootprint> footprint = gpu_op_footprint(*op, w, h, mode);
        // relocation_stage falls back to the input's size when an operation reports no output
        // size. That is right for Mirror and Flip; for another relocation it would write an image
        // of the wrong shape.
        if (!footprint || (!op_output_dims(*op, w, h) && is_relocation(op->kind()) && op->kind() != K::Mirror &&
                           op->kind() != K::Flip)) {
            return std::unexpected(refused("GPU graph has an unresolved output shape"));
        }
        const auto [ow, oh] = footprint->output;
        // An empty result is reported as a dimension error with its size, as for any image, and
        // not as a stream refusal.
        if (ow == 0 || oh == 0) {
            return std::unexpected(error::dimension_error("image dimensions cannot be zero: " + std::to_string(ow) +
                                                          "×" + std::to_string(oh)));
        }
        // The batch's own rule: the input, the output and a resize's first pass all fit the working set.
        const std::uint64_t peak = footprint->pixels;
        if (peak > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(peak));
        if (peak > GPU_BATCH_CAPACITY_MAX) return std::unexpected(refused("GPU graph dimensions exceed native bounds"));
        if (gpu_dispatch_dimensions_require_cpu(std::span(op, 1), w, h, limits.max_compute_workgroups_per_dimension,
                                                mode, false)) {
            return std::unexpected(refused("GPU dispatch dimensions exceed device limits"));
        }
        // No value means the estimate itself could not be computed; it is treated like an overflow
        // of the sum, since neither can be compared with the limit.
        const auto work = gpu_shader_work_items(*op, w, h, ow, oh, mode);
        std::uint64_t total = 0;
        if (!work || __builtin_add_overflow(bounds.work, *work, &total)) {
            return std::unexpected(refused("GPU work arithmetic overflow"));
        }
        // The count is tested before it is raised, so the 256th operation passes and the 257th is
        // refused.
        if (total > MAX_SUBMISSION_WORK || bounds.operations >= MAX_PENDING_OPERATIONS) {
            return std::unexpected(refused("GPU graph exceeds cumulative submission work/operation bounds"));
        }
        bounds.work = total;
        ++bounds.operations;
        // One pair of working buffers serves the whole graph, so they are sized for the stage with
        // the greatest need.
        largest = std::max(largest, peak);
        if (!sub) {
            auto next = pipeline::mode_after_op(*op, mode);
            if (!next) return std::unexpected(refused("GPU mode transition cannot be determined without host execution"));
            // The stage keeps the mode it receives, so it is stored before `mode` moves on. In the
            // other branch the mode stays: the operand was required to have the same one.
            plan.stages.push_back(Stage{mode, op, nullptr, w, h, *kind});
            mode = std::move(*next);
        } else {
            plan.stages.push_back(Stage{mode, op, std::move(sub), w, h, *kind});
        }
        w = ow;
        h = oh;
    }
    // Either working buffer holds 4 bytes for each pixel of the largest stage, whatever the mode,
    // because the word-per-pixel stages need that much.
    if (4 * largest > limits.max_storage_buffer_binding_size || 4 * largest > limits.max_buffer_size) {
        return std::unexpected(refused("GPU graph storage exceeds device binding limit"));
    }
    const auto channels = native_channels(mode);
    if (!channels) return std::unexpected(error::internal_error("GPU plan has no native channel layout for " + mode));
    const std::uint64_t output_bytes = ZV_TRY(checked_dims::CheckedDims::new_(w, h, *channels)).byte_count;
    // Below 2^24 pixels of at most 4 bytes and 256 stages this cannot overflow;
    // the sub-plans' sums are tested.
    const std::uint64_t s = plan.stages.size();
    const std::uint64_t m = image_metadata_bytes(image);
    // Source bytes for the upload, two working buffers of 4 bytes a pixel, a fixed share per
    // stage, the read-back copy and the fixed buffers. For 100 x 100 RGB, one stage and a largest
    // need of 10,000 pixels: 30,000 + 80,000 + 131,072 + 30,000 + 5,128 = 276,200. encode compares
    // its tally with this figure, so a new GPU buffer has to be covered here as well.
    plan.gpu_bytes = source_bytes + 8 * largest + STAGE_GPU_BYTES * s + round8(output_bytes) + FIXED_GPU_BYTES;
    // In the same example the host side is 90,000 + 65,600 + 60,000 = 215,600, to which the
    // metadata and the encoded file of a source are added.
    plan.host_bytes = 3 * source_bytes + STAGE_HOST_BYTES * s + 2 * round8(output_bytes);
    if (__builtin_add_overflow(plan.host_bytes, m, &plan.host_bytes) ||
        __builtin_add_overflow(plan.host_bytes, g.extra_host_bytes, &plan.host_bytes)) {
        return std::unexpected(refused("GPU graph byte count overflow"));
    }
    // Sub-plans are added whole, not as a maximum: their working sets stay alive together with
    // this one until the job's commands have run.
    for (const Stage& stage : plan.stages) {
        if (!stage.sub_plan) continue;
        if (__builtin_add_overflow(plan.gpu_bytes, stage.sub_plan->gpu_bytes, &plan.gpu_bytes) ||
            __builtin_add_overflow(plan.host_bytes, stage.sub_plan->host_bytes, &plan.host_bytes)) {
            return std::unexpected(refused("GPU graph byte count overflow"));
        }
    }
    plan.metadata_bytes = m;
    plan.source_mode = g.mode;
    plan.source = std::move(g.pixels);
    plan.decode_later = std::move(g.decode_later);
    plan.source_width = g.width;
    plan.source_height = g.height;
    plan.final_mode = mode;
    plan.final_width = w;
    plan.final_height = h;
    // Fits in 32 bits because each stage's need was held to GPU_BATCH_CAPACITY_MAX above.
    plan.largest_pixel_count = static_cast<std::uint32_t>(largest);
    // The shared running totals at this moment. They are the submission's only in the outermost
    // plan; a sub-plan's also include what was counted ahead of it.
    plan.work_items = bounds.work;
    plan.operation_count = bounds.operations;
    return plan;
}

// ---- recording ----

// A working set of exactly this capacity whose slots have their first sizes,
// from the device's pool when one is there (a job then holds what its
// reservation counts), else a new one.
Result<BufferPool> take_working_set(GpuInner& gpu, std::uint32_t capacity) {
    // Reusing a set saves allocations, but only an exact match will do: a larger one would hold
    // more bytes than the job's credit covers.
    std::optional<BufferPool> found;
    // Two buffers of 4 bytes a pixel, the fixed ones, and the four slots at the sizes
    // general_stage gives them (4, 4, 4 and 1,024). For 10,000 pixels that is 80,000 + 5,128 + 12
    // + 1,024 = 86,164. A set with a grown slot retains more and is passed over.
    const std::uint64_t fresh = 8 * std::uint64_t{capacity} + FIXED_GPU_BYTES + 4 + 4 + 4 + 1024;
    gpu.buffer_pools().with([&](std::vector<BufferPool>& pools) {
        const auto it = std::ranges::find_if(pools, [&](const BufferPool& p) {
            return p.capacity == capacity && p.retained_bytes() == fresh && !p.mapped_transpose_input;
        });
        if (it == pools.end()) return;
        // Moved out and erased within the same `with` call, so the emptied entry does not stay in
        // the list for the next search.
        found = std::move(*it);
        pools.erase(it);
    });
    if (found) return *std::move(found);
    return BufferPool::new_(gpu.gpu_shared(), gpu.device(), capacity, false);
}

// Records a plan and, by recursion, its sub-plans into one Recording. Buffers are passed around as
// plain handles, while their owners sit in keep_alive or sets; both vectors belong to the caller,
// so the handles stay valid after the recorder is gone.
struct Recorder {
    GpuInner& gpu;
    Recording& recording;  // the caller's flight submits it whole
    std::vector<GpuBuffer>& keep_alive;
    std::vector<BufferPool>& sets;
    std::uint64_t dispatches = 0;
    std::uint64_t uploads = 0;
    std::uint64_t arena = 0;  // GPU bytes the recording created

    // The handle is read before the owner moves into keep_alive, which holds it until the job is
    // done.
    Result<layer::Buffer> buffer(std::string_view label, std::uint64_t size, std::uint32_t usage) {
        GpuBuffer b = ZV_TRY(create_gpu_buffer(gpu.gpu_shared(), gpu.device(), label, size, usage));
        const layer::Buffer handle = b.handle();
        keep_alive.push_back(std::move(b));
        return handle;
    }

    // Makes a new buffer on each call, as queue writes take effect before the one submission: a
    // block rewritten for a later stage would also change the earlier one. The size is at least 4
    // bytes, so an empty block still gives a buffer to bind.
    Result<layer::Buffer> params(std::string_view label, std::span<const std::uint32_t> words) {
        const layer::Buffer b = ZV_TRY(buffer(label, std::max<std::uint64_t>(4, 4 * words.size()), PARAMS_USAGE));
        gpu.gpu().write_buffer(gpu.queue(), b,
                               0, std::span(reinterpret_cast<const std::uint8_t*>(words.data()), 4 * words.size()));
        return b;
    }

    // One dispatch reading `current` (and `second`) into `other`.
    Status run(std::string_view variant, std::string_view file, std::string_view bind_label, layer::Buffer& current,
               layer::Buffer& other, std::optional<layer::Buffer> second, layer::Buffer params, Grid grid) {
        // Bindings are numbered in order: input, second input if there is one, output, parameters.
        // The output is thus binding 1 and the parameters 2 for a one-image shader, and 2 and 3
        // for a two-image one; a shader used here has to declare them that way.
        const PipelineHandle pipeline = ZV_TRY(gpu.resolve_pipeline(variant, file, embedded_wgsl(file)));
        layer::GpuLayer& l = gpu.gpu();
        std::vector<layer::BindGroupEntry> entries{{0, current, 0, 0}};
        if (second) entries.push_back({1, *second, 0, 0});
        entries.push_back({static_cast<std::uint32_t>(entries.size()), other, 0, 0});
        entries.push_back({static_cast<std::uint32_t>(entries.size()), params, 0, 0});
        const layer::BindGroup group = l.create_bind_group(gpu.device(), bind_label, pipeline->layout, entries);
        recording.begin_pass(variant);
        // The status is held back until the pass is ended and the bind group released, so a failed
        // dispatch leaves neither open behind it.
        const Status recorded = recording.dispatch(*pipeline, group, grid.x, grid.y);
        recording.end_pass();
        l.release_bind_group(group);
        ZV_TRY_VOID(recorded);
        // After a successful dispatch `current` names the buffer just written. On an earlier error
        // return the two are not exchanged, and callers go by that.
        std::swap(current, other);
        ++dispatches;
        return {};
    }

    // Rewrites the image word by word without regard to pixels, so one shader serves the native
    // modes alike. Size and mode stay the same, and the input's size is also the output's.
    Status byte_stage(const Stage& s, std::uint8_t channels, layer::Buffer& current, layer::Buffer& other,
                      std::optional<layer::Buffer> second) {
        const std::uint64_t bytes =
            ZV_TRY(checked_dims::CheckedDims::new_(s.input_width, s.input_height, channels)).byte_count;
        const std::uint64_t words = (bytes + 3) / 4;
        if (words > UINT32_MAX) return std::unexpected(refused("native shader index overflow"));
        // The words are laid out in rows of up to 1,024 so that neither side of the dispatch grows
        // too long. 100 x 100 RGB has 30,000 bytes or 7,500 words, which gives g = 1,024 and r =
        // 8.
        const std::uint32_t g = static_cast<std::uint32_t>(std::min<std::uint64_t>(words, 1024));
        const std::uint32_t r = static_cast<std::uint32_t>((words + g - 1) / g);
        std::vector<std::uint32_t> block{g, r, PACKED_NATIVE_BYTES, static_cast<std::uint32_t>(words)};
        std::string variant(registry::variant_key(*s.op)), file;
        switch (s.op->kind()) {
            case K::Invert:
            case K::InvertChops:
            case K::Solarize:
                // Replaces the registry's name, which stands for the general path's shader. The
                // two-image operations keep their registry name and only choose a file. Both
                // inversions run as a solarize with threshold 0, which inverts every byte.
                variant = "__internal_solarize_native_bytes";
                file = "solarize.wgsl";
                block.push_back(s.op->kind() == K::Solarize ? s.op->get_if<P::Solarize>()->threshold : 0);
                break;
            case K::Posterize:
                variant = "__internal_posterize_native_bytes";
                file = "posterize.wgsl";
                block.push_back(s.op->get_if<P::Posterize>()->bits);
                break;
            case K::Duplicate:
                variant = "__internal_duplicate_native_bytes";
                file = "duplicate.wgsl";
                break;
            case K::Multiply: file = "multiply.wgsl"; break;
            case K::Screen: file = "screen.wgsl"; break;
            case K::Darker: file = "darker.wgsl"; break;
            case K::Lighter: file = "lighter.wgsl"; break;
            case K::Difference: file = "difference.wgsl"; break;
            case K::Overlay: file = "overlay.wgsl"; break;
            case K::HardLight: file = "hard_light.wgsl"; break;
            case K::SoftLight: file = "soft_light.wgsl"; break;
            case K::AddModulo: file = "add_modulo.wgsl"; break;
            case K::SubtractModulo: file = "subtract_modulo.wgsl"; break;
            case K::BlendModule:
                file = "blend_module.wgsl";
                // The parameter block consists of 32-bit words, so the factor travels as the bit
                // pattern of a float; converting its value to an integer would lose the fraction.
                // The block is then filled with zeros to 8 words.
                block.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(s.op->get_if<P::BlendModule>()->alpha)));
                block.resize(8, 0);
                break;
            default: return std::unexpected(error::internal_error("unrecognized native byte stage"));
        }
        // Without this test `run` would bind the output where the shader expects its second image.
        if (second_image(*s.op) && !second) {
            return std::unexpected(error::internal_error("unrecognized native byte stage"));
        }
        // Rounded up to groups of 16 x 16: the 1,024 x 8 words of the example need 64 x 1 groups.
        const Grid grid{(g + 15) / 16, (r + 15) / 16};
        const std::uint32_t limit = gpu.limits().max_compute_workgroups_per_dimension;
        if (grid.x > limit || grid.y > limit) return std::unexpected(refused("native byte dispatch exceeds device limit"));
        const layer::Buffer p = ZV_TRY(params("gpu_stream_byte_params", block));
        return run(variant, file, "gpu_stream_byte_bind", current, other, second, p, grid);
    }

    Status relocation_stage(const Stage& s, std::uint8_t channels, layer::Buffer& current, layer::Buffer& other) {
        const P& op = *s.op;
        // Mirror and Flip report no output size and keep the input's; plan_graph has refused other
        // relocations without one.
        const Dims out = op_output_dims(op, s.input_width, s.input_height).value_or(Dims{s.input_width, s.input_height});
        std::uint32_t opcode = 0, dx = 0, dy = 0, fill = 0;
        switch (op.kind()) {
            case K::Mirror: opcode = 0; break;
            case K::Flip: opcode = 1; break;
            // The method number goes through unchanged, so the shader's opcodes for transposes
            // have to be the operation's own numbers. The kinds with fixed opcodes around it use
            // 0, 1, 7 and 8.
            case K::Transpose: opcode = op.get_if<P::Transpose>()->method; break;
            case K::Crop:
                opcode = 7;
                dx = op.get_if<P::Crop>()->left;
                dy = op.get_if<P::Crop>()->upper;
                break;
            // A border crop is an ordinary crop with the same offset on both axes; the smaller
            // output size does the rest.
            case K::CropBorder:
                opcode = 7;
                dx = dy = op.get_if<P::CropBorder>()->border;
                break;
            case K::Expand:
                opcode = 8;
                // The left border stands for all four, which bounded_exact has required to be
                // equal.
                dx = dy = op.get_if<P::Expand>()->left;
                fill = op.get_if<P::Expand>()->fill;
                break;
            default: return std::unexpected(error::internal_error("unrecognized native relocation"));
        }
        const std::uint32_t block[] = {s.input_width, s.input_height, out.first, out.second, channels,
                                       opcode,        dx,             dy,        fill};
        // The dispatch is planned from the output's bytes, not the input's: a crop of 100 x 100
        // RGB to 10 x 10 is planned for 300 bytes. The test below keeps the narrowing to 32 bits
        // exact.
        const std::uint64_t bytes = ZV_TRY(checked_dims::CheckedDims::new_(out.first, out.second, channels)).byte_count;
        if (bytes > UINT32_MAX) return std::unexpected(refused("relocation native byte indexing overflow"));
        const Grid grid = ZV_TRY(plan_extract_band_dispatch(static_cast<std::uint32_t>(bytes), 1,
                                                            gpu.limits().max_compute_workgroups_per_dimension));
        const layer::Buffer p = ZV_TRY(params("gpu_stream_relocation_params", block));
        return run("__internal_relocate_native_bytes", "relocate_native_bytes.wgsl", "gpu_stream_relocation_bind",
                   current, other, std::nullopt, p, grid);
    }

    // An unmasked paste of the sub-plan's result (`source`) at the operation's
    // signed position; destination bytes outside the pasted box are copied.
    Status paste_stage(const Stage& s, std::uint8_t channels, layer::Buffer& current, layer::Buffer& other,
                       std::optional<layer::Buffer> source) {
        // Two different contradictions: a plan without the operand's graph, whose size is needed
        // below, and an operand that was planned but has no recorded buffer.
        if (!s.sub_plan) return std::unexpected(error::internal_error("GPU Paste source is missing from its plan"));
        if (!source) return std::unexpected(error::internal_error("GPU Paste source was not encoded"));
        const P::Paste& paste = *s.op->get_if<P::Paste>();
        const std::uint64_t bytes =
            ZV_TRY(checked_dims::CheckedDims::new_(s.input_width, s.input_height, channels)).byte_count;
        if (bytes > UINT32_MAX) return std::unexpected(refused("GPU paste byte indexing overflow"));
        // Keeps the bits of a signed position in an unsigned word: -5 becomes 4,294,967,291, which
        // the shader has to read as signed again.
        const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
        // The product of width and height cannot wrap in 32 bits: the byte count, which is at
        // least as large, was tested just above.
        const std::uint32_t block[] = {s.input_width,
                                       s.input_height,
                                       s.sub_plan->final_width,
                                       s.sub_plan->final_height,
                                       s.input_width * s.input_height,
                                       static_cast<std::uint32_t>((bytes + 3) / 4),
                                       channels,
                                       0,
                                       u(paste.left),
                                       u(paste.upper),
                                       0,
                                       0};
        // Planned for the whole current image, since the bytes outside the pasted box have to
        // reach the output buffer too.
        const Grid grid = ZV_TRY(plan_extract_band_dispatch(static_cast<std::uint32_t>(bytes), 1,
                                                            gpu.limits().max_compute_workgroups_per_dimension));
        const layer::Buffer p = ZV_TRY(params("gpu_stream_paste_params", block));
        return run("__internal_stream_native_paste", "paste_native_bytes.wgsl", "gpu_stream_paste_bind", current,
                   other, source, p, grid);
    }

    // The blur's passes on RGB triples: every horizontal pass, then every
    // vertical one, on the block the general path's passes take.
    Status rgb_blur_stage(const Stage& s, layer::Buffer& current, layer::Buffer& other) {
        // Each pass is a dispatch of its own that swaps the two buffers. The number of passes is
        // the same in both directions, so the total is even and the result lies in the buffer the
        // stage began with: a Gaussian blur makes 3 + 3 = 6.
        const P& op = *s.op;
        const layer::Limits& l = gpu.limits();
        const std::optional<NativeOutputDispatch> plan = plan_native_rgb_point_output(
            s.input_width, s.input_height,
            OutputLimits{l.max_compute_workgroups_per_dimension, l.max_storage_buffer_binding_size, l.max_buffer_size,
                         std::uint64_t{s.input_width} * s.input_height});
        if (!plan) return std::unexpected(refused("native RGB blur dispatch exceeds device limits"));
        const Dims size{s.input_width, s.input_height};
        const std::vector<std::uint32_t> block = ZV_TRY(gpu_parameter_block(
            op, BlockInput{.in = size, .out = size, .mode_code = 2, .mode = "RGB", .word3 = plan->tiled ? 16u : 0u}));
        std::uint64_t passes = 0;
        switch (op.kind()) {
            case K::GaussianBlur: passes = 3; break;
            // A recorded count of zero still runs one pass in each direction.
            case K::BoxBlurXY: passes = std::max<std::uint32_t>(op.get_if<P::BoxBlurXY>()->passes, 1); break;
            case K::BoxBlur: passes = 1; break;
            default: return std::unexpected(error::internal_error("missing native RGB blur pass count"));
        }
        // One block serves every pass of the stage, because none of its values change between
        // them.
        const layer::Buffer p = ZV_TRY(params("gpu_stream_rgb_blur_params", block));
        for (const auto& [variant, file] : {std::pair{"__internal_blur_h_rgb_packed", "box_blur_h_rgb_packed.wgsl"},
                                            std::pair{"__internal_blur_v_rgb_packed", "box_blur_v_rgb_packed.wgsl"}}) {
            for (std::uint64_t i = 0; i < passes; ++i) {
                ZV_TRY_VOID(run(variant, file, "gpu_stream_rgb_blur_bind", current, other, std::nullopt, p,
                                Grid{plan->x, plan->y}));
            }
        }
        return {};
    }

    // A one-operation batch of the general path, on fresh parameter and
    // auxiliary buffers: the queue writes of every stage land before the one
    // submission, so no two stages may share them.
    Status general_stage(const Stage& s, BufferPool& pool, bool& is_a) {
        // `is_a` tells which working buffer holds the current image, and on return where the
        // result is; encode_batch decides that, so the caller does not flip it.
        for (auto [slot, label, usage, size] :
             {std::tuple{&pool.batch_params, "gpu_stream_params", PARAMS_USAGE, 4},
              std::tuple{&pool.batch_img2, "gpu_stream_aux", STORAGE_INPUT_USAGE, 4},
              std::tuple{&pool.batch_img3, "gpu_stream_mask", STORAGE_INPUT_USAGE, 4},
              std::tuple{&pool.batch_lut, "gpu_stream_lut", STORAGE_INPUT_USAGE, 1024}}) {
            // A stage recorded earlier may have bound the slot's old buffer, so it is kept until
            // the job has run instead of being dropped by the assignment.
            keep_alive.push_back(std::move(slot->buffer));
            *slot = ReusableGpuBuffer{ZV_TRY(create_gpu_buffer(gpu.gpu_shared(), gpu.device(), label,
                                                               static_cast<std::uint64_t>(size), usage)),
                                      static_cast<std::uint64_t>(size)};
        }
        // From here on `op` is what runs: sizes, resources, member and dispatch count are taken
        // from the band extraction when it replaces a grey conversion.
        const P& op = s.kind == StageKind::BandExtract && s.op->kind() == K::Grayscale ? LUMA_BAND : *s.op;
        const std::string_view mode = s.input_mode;
        using V = raster::dynamic::DynamicVariant;
        // Indexed by channel count less one. CMYK, RGBX and RGBA share the last entry, which is
        // why the mode's name is passed along with it to tell them apart.
        constexpr V STORAGE[] = {V::ImageLuma8, V::ImageLumaA8, V::ImageRgb8, V::ImageRgba8};
        const std::uint32_t code = execution_mode_code(STORAGE[native_channels(mode).value_or(4) - 1], mode);
        const PackedMember member = stage_member(s.kind, op, mode);
        const Dims size{s.input_width, s.input_height};
        const std::uint64_t storage_alignment =
            std::max<std::uint64_t>(gpu.limits().min_storage_buffer_offset_alignment, 4);
        const AuxiliaryImages aux = ZV_TRY(extract_auxiliary_images(op, size.first, size.second));
        const AuxiliarySizes aux_sizes = auxiliary_sizes(aux);
        const std::uint64_t resources =
            ZV_TRY(estimate_resource_bytes(op, ResourceEstimateInput{.operand = aux_sizes.operand,
                                                                     .mask = aux_sizes.mask,
                                                                     .pixel_capacity = pool.capacity,
                                                                     .storage_alignment = storage_alignment,
                                                                     .width = size.first,
                                                                     .height = size.second,
                                                                     .mode_code = code,
                                                                     .mode = mode}));
        // Tested before anything is prepared, so a stage that would outgrow its share of the
        // reservation fails without filling its buffers.
        if (resources > 65'536) {
            return std::unexpected(refused("GPU stage arenas exceed their bounded admission reservation"));
        }
        // The batch interface takes lists; these spans of one point at the local operation and its
        // images, which live until the function returns.
        const std::span<const P> ops(&op, 1);
        const std::span<const AuxiliaryImages> auxs(&aux, 1);
        const GpuAuxiliaryCache cache =
            ZV_TRY(GpuAuxiliaryCache::from_batch(ops, auxs, code, pool.capacity, storage_alignment));
        const PreparedGpuBatch prepared = ZV_TRY(prepare_batch(gpu, ops, auxs, size, code, mode, pool, cache, member));
        is_a = ZV_TRY(encode_batch(gpu, recording, ops, prepared, is_a, mode, member));
        // Read after the batch is prepared, so a slot that was replaced by a larger buffer on the
        // way counts at the size it then has.
        for (const ReusableGpuBuffer* slot : {&pool.batch_params, &pool.batch_img2, &pool.batch_img3, &pool.batch_lut}) {
            arena += slot->capacity;
        }
        dispatches += gpu_dispatch_count(ops, mode, size.first, size.second);
        return {};
    }

    // Uploads the plan's source and records its stages; the buffer holding the result.
    Result<layer::Buffer> graph(const GraphPlan& plan) {
        image::SharedDynamic source = plan.source;
        // Decoding takes place here, at recording, and its error is returned before a working set
        // is taken.
        if (!source) source = ZV_TRY(plan.decode_later->materialized_shared());
        const auto channels = native_channels(plan.source_mode);
        if (!channels) {
            return std::unexpected(
                error::internal_error("GPU plan has no native channel layout for " + plan.source_mode));
        }
        const std::span<const std::uint8_t> bytes = source->as_bytes();
        const std::uint64_t expected =
            ZV_TRY(checked_dims::CheckedDims::new_(plan.source_width, plan.source_height, *channels)).byte_count;
        // The plan was made from a declared mode and size, and the buffers were sized by it.
        // Decoded pixels that differ in sample size, channels or length would not fit that layout,
        // so they are refused before the upload.
        if (source->sample_bytes() != 1 || source->channels() != *channels || bytes.size() != expected) {
            return std::unexpected(refused("decoded source does not match the admitted native layout"));
        }
        BufferPool pool = ZV_TRY(take_working_set(gpu, plan.largest_pixel_count));
        // The whole words straight from the pixels, then the last partial
        // word zero-filled: no host copy of the image.
        const std::size_t whole = bytes.size() / 4 * 4;
        // Buffer writes go in multiples of 4 bytes. For 10 bytes, 8 are written here, then the
        // last 2 with two zeros at offset 8.
        if (whole != 0) gpu.gpu().write_buffer(gpu.queue(), pool.buf_a.handle(), 0, bytes.first(whole));
        if (whole != bytes.size() || whole == 0) {
            std::array<std::uint8_t, 4> tail{};
            std::memcpy(tail.data(), bytes.data() + whole, bytes.size() - whole);
            gpu.gpu().write_buffer(gpu.queue(), pool.buf_a.handle(), whole, tail);
        }
        uploads += bytes.size();
        // Counted whether the set is new or from the device's pool, as the job holds it in either
        // case.
        arena += 8 * std::uint64_t{plan.largest_pixel_count} + FIXED_GPU_BYTES;
        // The upload went to buf_a, so that is where the first stage reads.
        bool is_a = true;
        // From here on a failure breaks out of the loop instead of returning, because the pool has
        // to move into `sets` first: commands already recorded refer to its buffers.
        Status recorded;
        for (const Stage& s : plan.stages) {
            std::optional<layer::Buffer> second;
            if (s.sub_plan) {
                // The operand's stages are recorded ahead of the stage that reads them, on a
                // working set of their own, so this graph's current image is not disturbed. The
                // operand's set is added to `sets` first, which leaves this graph's own set last.
                const Result<layer::Buffer> sub = graph(*s.sub_plan);
                if (!sub) {
                    recorded = std::unexpected(sub.error());
                    break;
                }
                second = *sub;
            }
            const std::uint8_t c = native_channels(s.input_mode).value_or(0);
            if (s.kind == StageKind::RgbBlur) {
                layer::Buffer current = is_a ? pool.buf_a.handle() : pool.buf_b.handle();
                layer::Buffer other = is_a ? pool.buf_b.handle() : pool.buf_a.handle();
                const layer::Buffer before = current;
                recorded = rgb_blur_stage(s, current, other);
                // Asks where the blur ended instead of counting passes, so the flag stays right
                // for an odd number as well.
                if (recorded && current != before) is_a = !is_a;
            } else if (s.kind != StageKind::Byte && s.kind != StageKind::Relocation && s.kind != StageKind::Paste) {
                recorded = general_stage(s, pool, is_a);
            } else {
                layer::Buffer current = is_a ? pool.buf_a.handle() : pool.buf_b.handle();
                layer::Buffer other = is_a ? pool.buf_b.handle() : pool.buf_a.handle();
                switch (s.kind) {
                    case StageKind::Relocation: recorded = relocation_stage(s, c, current, other); break;
                    case StageKind::Paste: recorded = paste_stage(s, c, current, other, second); break;
                    default: recorded = byte_stage(s, c, current, other, second); break;
                }
                // These three kinds record a single dispatch, so a success means the result is in
                // the other buffer.
                if (recorded) is_a = !is_a;
            }
            if (!recorded) break;
        }
        // Handles are taken before the pool is moved away on the next statement.
        const layer::Buffer terminal = is_a ? pool.buf_a.handle() : pool.buf_b.handle();
        // Every buffer the commands touch lives until they have run.
        sets.push_back(std::move(pool));
        if (!recorded) return std::unexpected(recorded.error());
        return terminal;
    }
};

// Holds no state between calls: limits are counted afresh for each plan, and what encode makes is
// handed to the caller in the EncodedGraph.
class NativeGraphCompiler final : public GraphCompiler {
public:
    Result<GraphPlan> plan(const image::Image& image, GpuInner& gpu) override {
        GraphBounds bounds;
        return plan_graph(image, gpu, 0, bounds);
    }

    // Records the plan into one command buffer and hands over everything it touches. Nothing is
    // submitted here, though the uploads and parameter blocks have already been written through
    // the queue.
    Result<EncodedGraph> encode(const GraphPlan& plan, GpuInner& gpu) override {
        EncodedGraph out;
        Recording recording(gpu, "gpu_stream_graph", false);
        Recorder rec{gpu, recording, out.keep_alive, out.sets};
        const Result<layer::Buffer> terminal = rec.graph(plan);
        // The recording is finished before the result is looked at, so a failed graph is closed
        // and its commands are owned too. On an error return `commands` is destroyed before `out`,
        // hence before the buffers it refers to.
        GpuCommandBuffer commands(gpu.gpu_shared(), recording.finish());
        if (!terminal) return std::unexpected(terminal.error());
        const std::uint64_t output_bytes =
            std::uint64_t{plan.final_width} * plan.final_height * native_channels(plan.final_mode).value_or(4);
        // Checks the tally against the bytes promised at planning, with the read-back copy
        // included. The job's credit rests on that promise, so a graph that turned out larger is
        // given up instead of being submitted beyond the cap.
        if (rec.arena + round8(output_bytes) > plan.gpu_bytes) {
            return std::unexpected(refused("GPU generated resources exceed admission reservation"));
        }
        out.commands = std::move(commands);
        out.dispatches = rec.dispatches;
        out.upload_bytes = rec.uploads;
        BufferPool& top = out.sets.back();  // the graph's own set, after its sub-plans'
        // Moves the owner of the result out of its set, which leaves that set with one working
        // buffer; the other stays there and lives on with the job.
        out.terminal = std::move(top.buf_a.handle() == *terminal ? top.buf_a : top.buf_b);
        return out;
    }
};

}  // namespace

std::unique_ptr<GraphCompiler> native_graph_compiler() { return std::make_unique<NativeGraphCompiler>(); }

}  // namespace zarvel::compute::pool_gpu::stream
