// The library image: a lazy value in one of four states.

#include "image/image.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "checked_dims.hpp"
#include "compute/mod.hpp"
#include "compute/telemetry.hpp"
#include "held_alone.hpp"
#include "image/internal.hpp"
#include "pending_op.hpp"

namespace zarvel::image {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace rb = raster::buffer;

namespace {

using internal::share;

using internal::mode_string_is;
using internal::mode_string_of;

}  // namespace

// ---- pending list ----

namespace {

// These four counts belong to the whole process and are read back through the testing functions.
// Relaxed order is enough, since no other data is published through them, and constinit makes them
// usable before any dynamic initialiser runs.
constinit std::atomic<std::uint64_t> g_evaluations{0};
constinit std::atomic<std::uint64_t> g_walk_steps{0};
constinit std::atomic<std::uint64_t> g_index_planes{0};
constinit std::atomic<std::uint64_t> g_index_scans{0};

}  // namespace

void internal::count_evaluation() noexcept { g_evaluations.fetch_add(1, std::memory_order_relaxed); }
// Takes the total of a finished walk, so a lookup costs one atomic add however many nodes it
// visited.
void count_walk_steps(std::size_t n) noexcept { g_walk_steps.fetch_add(n, std::memory_order_relaxed); }
std::uint64_t testing::evaluations() noexcept { return g_evaluations.load(std::memory_order_relaxed); }
std::uint64_t testing::walk_steps() noexcept { return g_walk_steps.load(std::memory_order_relaxed); }
void internal::count_index_plane() noexcept { g_index_planes.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t testing::index_planes() noexcept { return g_index_planes.load(std::memory_order_relaxed); }
void internal::count_index_scan() noexcept { g_index_scans.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t testing::index_scans() noexcept { return g_index_scans.load(std::memory_order_relaxed); }

namespace {

// Owners queued by the outermost release running on this thread; null when none runs.
thread_local std::vector<std::shared_ptr<const void>>* release_queue = nullptr;

// Pending lists and the images their records and bases hold can be chained to any
// depth. Freed the plain way, each link's destructor frees the next, one stack
// frame per link, and a long chain overflows the stack. Every link is dropped
// here instead: the outermost call frees the queued links one at a time, and a
// link freed meanwhile only queues its own.
void release_later(std::shared_ptr<const void> owned) noexcept {
    // A moved-from list, a first record without a parent and an unset prefix all arrive here as
    // null.
    if (!owned) return;
    if (release_queue != nullptr) {
        try {
            // If growing the queue throws, `owned` has not been moved from yet, so it is still
            // released when this call returns.
            release_queue->push_back(std::move(owned));
        } catch (const std::bad_alloc&) {
            // Freed here instead: deeper, still correct.
        }
        return;
    }
    // For a chain of three nodes held by nobody else, resetting the third queues the second, and
    // freeing that in the loop queues the first. The stack never holds more than one link's
    // destructor at a time. A link that still has another holder just loses one count and queues
    // nothing.
    std::vector<std::shared_ptr<const void>> queue;
    release_queue = &queue;
    owned.reset();
    while (!queue.empty()) {
        // The link is moved out and popped before it is freed, because its destructor may push to
        // this same queue and make the vector reallocate. A reference to the last element would
        // then dangle.
        std::shared_ptr<const void> next = std::move(queue.back());
        queue.pop_back();
        next.reset();
    }
    // The queue is a local of this call, so the thread's pointer to it must be cleared before it
    // goes. A later release on this thread then starts a queue of its own.
    release_queue = nullptr;
}

}  // namespace

// Takes the base out before the members are destroyed, so a pipeline resting on a pipeline does
// not free its way down recursively.
PipelineData::~PipelineData() { release_later(std::move(base)); }

// One record and a link to the list it was appended to. Lists share nodes, which do not change
// once a list holds them, so appending copies no records and two lists grown from one list meet at
// the same node.
struct PipelineOps::Node {
    ~Node() { release_later(std::move(parent)); }

    std::optional<pipeline::PipelineOp> op;  // absent in the placeholder of an empty list
    std::shared_ptr<const Node> parent;
    // A node further up (itself for the first): skew-binary jumps, whose length depends on
    // the depth alone, so the node at any depth, and the deepest one two lists share, is
    // reached in a number of steps logarithmic in the length. The parent chain keeps it.
    const Node* jump = this;
    // Records from the start of the chain up to and including this one, 0 in the placeholder. It
    // also counts records that a list has dropped, so lengths given by callers need `dropped_`
    // added before they are compared with it.
    std::size_t chain_length = 0;
    // True while no record from the start of the chain to here can change a mode.
    bool mode_preserving = true;

    // The node `length` records long up this one's chain; null where the chain starts below.
    // Counts its steps into `steps`.
    const Node* up_to(std::size_t length, std::size_t& steps) const {
        const Node* n = this;
        for (; n != nullptr && n->chain_length > length; ++steps) {
            // The jump is taken when it does not pass the wanted depth, otherwise one parent step
            // is made. In a chain grown from the empty list, going from 7 to 5 finds jumps to 0
            // and then 3, both too far, so it takes two parent steps, while going from 6 to 3
            // takes one jump. A node that jumps to itself must use its parent, or the loop would
            // not end.
            n = n->jump != n && n->jump->chain_length >= length ? n->jump : n->parent.get();
        }
        return n;
    }
};

// The flattened records of the whole chain, dropped ones included. The cell therefore does not
// depend on `dropped_`, and each reader cuts off its own front.
struct PipelineOps::Flat {
    once_cell::OnceCell<std::vector<pipeline::PipelineOp>> ops;
};

// `flat_` is chosen from the member `node_`, since the parameter has been moved from by then;
// `node_` must therefore be initialised first. A placeholder has nothing to flatten and gets no
// cell.
PipelineOps::PipelineOps(std::shared_ptr<const Node> node, std::size_t dropped)
    : node_(std::move(node)), flat_(node_->op ? std::make_shared<Flat>() : nullptr), dropped_(dropped) {}

// An empty list still has a node, so the length and the walks can read `node_` without testing for
// null.
PipelineOps PipelineOps::empty() { return PipelineOps(std::make_shared<const Node>()); }

PipelineOps PipelineOps::one(pipeline::PipelineOp op) {
    auto node = std::make_shared<Node>();
    // Asked before the record is moved into the node on the next line.
    node->mode_preserving = pipeline::keeps_every_mode(op);
    node->op.emplace(std::move(op));
    node->chain_length = 1;
    return PipelineOps(std::move(node));
}

// Builds one node on top of this list in constant time and leaves this list as it was. The new
// list keeps the same cut and the same prefix, but gets a flattening cell of its own, as its
// records differ.
PipelineOps PipelineOps::append(pipeline::PipelineOp op) const {
    auto node = std::make_shared<Node>();
    node->mode_preserving = node_->mode_preserving && pipeline::keeps_every_mode(op);
    node->op.emplace(std::move(op));
    node->parent = node_;
    node->chain_length = node_->chain_length + 1;
    const Node* p = node_.get();
    const Node* j = p->jump;
    // When the last two jumps span equal distances they are merged into one longer jump, otherwise
    // the new node jumps to its parent. From the empty list, nodes 1 to 7 jump to 0, 1, 0, 3, 4, 3
    // and 0. For node 7, the jump from 6 to 3 and the one from 3 to 0 both span 3, so it jumps
    // straight to 0. Only depths enter into this, which shared_length relies on.
    node->jump = p->chain_length - j->chain_length == j->chain_length - j->jump->chain_length ? j->jump : p;
    PipelineOps out(std::move(node), dropped_);
    out.prefix = prefix;
    return out;
}

// Flattens the chain on first use and answers from the cell afterwards. The span points into that
// cell, so it must not outlive the lists that hold the cell.
std::span<const pipeline::PipelineOp> PipelineOps::as_slice() const {
    if (!flat_) return {};
    return std::span(flat_->ops.get_or_init([this] {
                         std::vector<pipeline::PipelineOp> ops;
                         ops.reserve(node_->chain_length);
                         for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
                             if (n->op) ops.push_back(*n->op);
                         }
                         // The walk runs from the newest record to the oldest, while callers
                         // expect the order of application.
                         std::reverse(ops.begin(), ops.end());
                         return ops;
                     }))
        .subspan(dropped_);
}

// Gives the records from `first` on, counted after the cut, without flattening the whole chain for
// a few new ones. The span views either the flattened cell or `scratch`, so `scratch` must stay
// alive and untouched while the span is in use.
std::span<const pipeline::PipelineOp> PipelineOps::tail(std::size_t first,
                                                        std::vector<pipeline::PipelineOp>& scratch) const {
    const std::size_t n = node_->chain_length;
    first += dropped_;
    // This also catches the placeholder, whose length is 0, so `flat_` is known to be set below.
    if (first >= n) return {};
    if (const auto* flat = flat_->ops.get()) return std::span(*flat).subspan(first);
    scratch.clear();
    scratch.reserve(n - first);
    const Node* node = node_.get();
    // Copies exactly n - first records from the newest end. With 7 in the chain, 2 dropped and
    // `first` given as 3, `first` becomes 5 and records 7 and 6 are copied, then reversed. The
    // count keeps the walk above the placeholder, so `op` is present at each step.
    for (std::size_t i = first; i < n; ++i, node = node->parent.get()) scratch.push_back(*node->op);
    std::reverse(scratch.begin(), scratch.end());
    return scratch;
}

// Hides the oldest records by raising the cut; no node is copied or freed. `dropped` must not
// exceed chain_length(), because the lengths are unsigned and the subtraction would wrap.
PipelineOps PipelineOps::without_first(std::size_t dropped) const noexcept {
    PipelineOps out = *this;
    out.dropped_ += dropped;
    out.prefix.reset();
    return out;
}

std::size_t PipelineOps::shared_length(const PipelineOps& other) const {
    // Lists cut at different records share none as the same records.
    if (dropped_ != other.dropped_) return 0;
    // Both lists are first brought to the depth of the shorter one, counted from the start of the
    // chain. Nodes of equal depth have jumps of equal length, so the two walks stay level from
    // here on.
    const std::size_t n = std::min(chain_length(), other.chain_length()) + dropped_;
    std::size_t steps = 0;
    const Node* a = node_->up_to(n, steps);
    const Node* b = other.node_->up_to(n, steps);
    for (; a != b; ++steps) {
        // Two chains can run down to different first nodes or different placeholders without
        // meeting. They then share nothing, even if their records would compare equal.
        if (a == nullptr || b == nullptr || a->parent == nullptr || b->parent == nullptr) {
            a = b = nullptr;
            break;
        }
        // Jumps of one depth: where they differ the shared node lies above them.
        if (a->jump != b->jump) {
            a = a->jump;
            b = b->jump;
        } else {
            a = a->parent.get();
            b = b->parent.get();
        }
    }
    count_walk_steps(steps);
    // The meeting depth counts dropped records, which are taken off again. Two lists cut by 2, of
    // 7 and 9 nodes and sharing the first 5, are levelled at 7, meet at 5 and give 3. A meeting
    // point inside the dropped part gives 0.
    return a == nullptr || a->chain_length < dropped_ ? 0 : a->chain_length - dropped_;
}

// Gives the list of the oldest `length` kept records, sharing their nodes. A length at or past the
// end gives the whole list, with a fresh flattening cell and no prefix.
PipelineOps PipelineOps::first(std::size_t length) const {
    if (length >= chain_length()) return PipelineOps(node_, dropped_);
    // The node one record longer holds the one asked for.
    std::size_t steps = 0;
    const std::size_t at = length + dropped_;
    // Jumps are plain pointers and cannot hand out ownership. The search therefore stops one node
    // later, whose `parent` is an owning pointer to the node wanted.
    const Node* n = node_->up_to(at + 1, steps);
    count_walk_steps(steps);
    if (n == nullptr || n->parent == nullptr || n->parent->chain_length != at) return empty();
    return PipelineOps(n->parent, dropped_);
}

// Stops at the first record that matches, newest first, and does not look at dropped ones. An
// empty list gives false.
bool PipelineOps::any_from_newest(const std::function<bool(const pipeline::PipelineOp&)>& pred) const {
    for (const Node* n = node_.get(); n != nullptr && n->chain_length > dropped_; n = n->parent.get()) {
        if (n->op && pred(*n->op)) return true;
    }
    return false;
}

// Looks at no more than `count` of the newest records. It gives true when the list is shorter and
// the records it has all pass, and also when `count` is 0.
bool PipelineOps::newest_all(std::size_t count, bool (*pred)(const pipeline::PipelineOp&) noexcept) const noexcept {
    for (const Node* n = node_.get(); count > 0 && n != nullptr && n->chain_length > dropped_; n = n->parent.get()) {
        if (n->op && !pred(*n->op)) return false;
        --count;
    }
    return true;
}

// The flattened records hold the images they name, as the nodes do; a prefix holds the one
// before it.
PipelineOps::~PipelineOps() {
    release_later(std::move(node_));
    release_later(std::move(flat_));
    release_later(std::move(prefix));
}

std::size_t PipelineOps::chain_length() const noexcept { return node_->chain_length - dropped_; }
// Read from the node, so it covers dropped records too: a cut list may give false because of a
// record it no longer shows.
bool PipelineOps::mode_preserving() const noexcept { return node_->mode_preserving; }

// Both tests are needed: the placeholder has no record, and a list whose records were all dropped
// still ends at a node that has one.
const pipeline::PipelineOp* PipelineOps::back() const noexcept {
    return node_->op && node_->chain_length > dropped_ ? &*node_->op : nullptr;
}

// ---- names ----

std::string_view variant_mode_name(DynamicVariant v) noexcept {
    // Indexed by the variant's value, so the order must follow the enum. Names repeat ("LA" stands
    // at positions 1 and 5), so a name does not identify a variant. An entry missing at the end
    // would compile and give an empty name.
    static constexpr std::array<std::string_view, raster::dynamic::DYNAMIC_VARIANT_COUNT> NAMES{
        "L", "LA", "RGB", "RGBA", "I;16", "LA", "RGB", "RGBA", "RGB", "RGBA"};
    return NAMES[static_cast<std::size_t>(v)];
}

std::uint8_t variant_codec_mode(DynamicVariant v) noexcept {
    // In the same order as the names above, but here the codes all differ, so a code does tell the
    // variants apart.
    static constexpr std::array<std::uint8_t, raster::dynamic::DYNAMIC_VARIANT_COUNT> CODES{2, 3, 4, 5, 7,
                                                                                          8, 9, 10, 11, 12};
    return CODES[static_cast<std::size_t>(v)];
}

std::shared_ptr<ModeCell> pipeline_mode_cache() { return std::make_shared<ModeCell>(); }

// ---- constructors ----

Image::Image() : Image(from_dynamic(DynamicImage{})) {}

// The codec mode comes from the pixels' own variant, and must be read before `pixels` is moved
// away. `explicit_mode`, when given, takes precedence in what mode() reports.
Image Image::from_shared_dynamic(SharedDynamic pixels, std::optional<std::string> explicit_mode) {
    LoadedData d;
    d.image_mode = variant_codec_mode(pixels->variant());
    d.explicit_mode = std::move(explicit_mode);
    d.pixels = std::move(pixels);
    return Image(std::move(d));
}

Image Image::from_dynamic(DynamicImage pixels, std::optional<std::string> explicit_mode) {
    return from_shared_dynamic(share(std::move(pixels)), std::move(explicit_mode));
}

namespace {

Image make_paletted(std::vector<std::uint8_t> indices, std::uint32_t width, std::uint32_t height,
               std::vector<std::uint8_t> palette) {
    PalettedData d;
    d.indices = shared_indices(std::move(indices));
    d.width = width;
    d.height = height;
    d.palette = std::move(palette);
    // An empty cell; the plane is made from the indices when the pixels are first asked for. That
    // is also where a count of indices that does not fit width and height is reported, as nothing
    // checks it here.
    d.index_image = std::make_shared<DynamicCell>();
    return Image(std::move(d));
}

Result<std::vector<std::uint8_t>> filled_indices(std::uint32_t width, std::uint32_t height, std::uint8_t index) {
    // Index planes are not pixel buffers and are not counted as allocations.
    const std::size_t n = ZV_TRY(rb::detail::checked_sample_count(width, height, 1));
    return std::vector<std::uint8_t>(n, index);
}

template <class B>
Result<Image> filled(std::uint32_t w, std::uint32_t h, const typename B::Pixel& px, std::optional<std::string> name) {
    auto buffer = ZV_TRY(B::from_pixel(w, h, px));
    return Image::from_dynamic(DynamicImage(std::move(buffer)), std::move(name));
}

}  // namespace

Result<Image> Image::new_(std::uint32_t width, std::uint32_t height, std::string_view mode, std::uint32_t colour) {
    // Byte i of the colour, lowest first. For 0x80402010, b(0) is 0x10, b(1) is 0x20, b(2) is 0x40
    // and b(3) is 0x80.
    const auto b = [colour](int i) { return static_cast<std::uint8_t>(colour >> (8 * i)); };
    // A name is stored just where the buffer alone would report another one: "RGBX" is kept, while
    // "RGBA" is left to follow from the pixels.
    const auto name_unless = [mode](std::string_view plain) -> std::optional<std::string> {
        if (mode == plain) return std::nullopt;
        return std::string(mode);
    };
    using U8 = std::uint8_t;
    if (mode == "1" || mode == "L") {
        return filled<rb::Luma8Buffer>(width, height, {{b(0)}}, name_unless("L"));
    }
    // The colour goes into the palette as its single entry, and all indices are 0 and point at it.
    if (mode == "P") {
        auto indices = ZV_TRY(filled_indices(width, height, 0));
        return make_paletted(std::move(indices), width, height, {b(0), b(1), b(2)});
    }
    // Alpha comes from the fourth byte, not the second: 0x80402010 gives the pair 0x10, 0x80.
    if (mode == "LA" || mode == "La" || mode == "PA") {
        return filled<rb::LumaA8Buffer>(width, height, {{b(0), b(3)}}, name_unless("LA"));
    }
    if (mode == "RGB" || mode == "HSV" || mode == "YCbCr") {
        return filled<rb::Rgb8Buffer>(width, height, {{b(0), b(1), b(2)}}, name_unless("RGB"));
    }
    // Flipping the top bit turns a signed byte into one offset by 128, so 0 is stored as 0x80 and
    // -1 (0xFF) as 0x7F. The first channel is stored unchanged.
    if (mode == "LAB") {
        return filled<rb::Rgb8Buffer>(width, height, {{b(0), U8(b(1) ^ 0x80), U8(b(2) ^ 0x80)}}, "LAB");
    }
    // "I" and "F" hold the four bytes of their 32-bit value in an RGBA buffer, lowest first, so an
    // "I" value of 1 becomes 1, 0, 0, 0. The stored name is what sets them apart from real RGBA.
    if (mode == "RGBA" || mode == "RGBa" || mode == "RGBX" || mode == "CMYK" || mode == "I" || mode == "F") {
        return filled<rb::Rgba8Buffer>(width, height, {{b(0), b(1), b(2), b(3)}}, name_unless("RGBA"));
    }
    // Keeps the low 16 bits, so 0x12345 becomes 0x2345. The name is stored even for plain "I;16",
    // and it does not change how the sample is stored.
    if (mode == "I;16" || mode == "I;16L" || mode == "I;16B" || mode == "I;16N") {
        return filled<rb::Luma16Buffer>(width, height, {{static_cast<std::uint16_t>(colour & 0xffff)}},
                                        std::string(mode));
    }
    return std::unexpected(error::value_error("unrecognized image mode"));
}

Image Image::from_generated_dynamic(DynamicImage pixels, std::string_view mode) {
    if (mode == "P") {
        // The size has to be read first, since the conversion below consumes the image.
        const auto [w, h] = pixels.dimensions();
        auto plane = std::move(pixels).into_luma8();
        return make_paletted(std::move(plane).into_raw(), w, h, {});
    }
    if (mode == "1" || mode == "F" || mode == "I") return from_dynamic(std::move(pixels), std::string(mode));
    // Any other mode name is dropped, and the image reports the one that follows from its pixels.
    return from_dynamic(std::move(pixels));
}

Result<Image> Image::new_palette_index(std::uint32_t width, std::uint32_t height, std::uint8_t index) {
    auto indices = ZV_TRY(filled_indices(width, height, index));
    return make_paletted(std::move(indices), width, height, {});
}

Image Image::copy() const {
    Image c = *this;
    // The copy no longer counts as read from a file, so format_name() has nothing to give for it.
    std::visit([](auto& d) { d.source_format.reset(); }, c.state_);
    return c;
}

// ---- mode and size ----

std::optional<std::string_view> Image::explicit_mode() const noexcept {
    if (paletted()) return "P";
    // A failure to work out the mode counts as having no explicit one, since this function has no
    // way to report an error.
    if (const auto* s = mode_string_of(*this); s && *s) return std::string_view(**s);
    return std::nullopt;
}

// Answers from what is already known where it can: a stored name, the file's header, or the mode
// the pipeline can report. Where none of these gives an answer, the pixels are made, which may
// decode or evaluate and may fail.
Result<std::string> Image::mode() const {
    switch (state()) {
        case ImageState::Loaded: {
            const auto& d = std::get<LoadedData>(state_);
            if (d.explicit_mode) return *d.explicit_mode;
            return std::string(codec_mode::mode_name(d.image_mode));
        }
        case ImageState::Paletted: return std::string("P");
        case ImageState::Source: {
            const auto& d = std::get<SourceData>(state_);
            if (d.info) return std::string(codec_mode::mode_name(info_mode(*d.info)));
            break;
        }
        case ImageState::Pipeline: {
            if (auto m = ZV_TRY(internal::reported_mode(std::get<PipelineData>(state_)))) return std::move(*m);
            break;
        }
    }
    const SharedDynamic px = ZV_TRY(materialized_shared());
    return mode_from_materialized(px->variant());
}

// Follows the same order as mode(), but the caller passes the variant of pixels already made. It
// cannot fail: where mode() would return an error or make pixels, this falls back to the variant's
// name.
std::string Image::mode_from_materialized(DynamicVariant variant) const {
    switch (state()) {
        case ImageState::Loaded: {
            const auto& d = std::get<LoadedData>(state_);
            if (d.explicit_mode) return *d.explicit_mode;
            return std::string(codec_mode::mode_name(d.image_mode));
        }
        case ImageState::Paletted: return "P";
        case ImageState::Source: {
            const auto& d = std::get<SourceData>(state_);
            if (d.info) return std::string(codec_mode::mode_name(info_mode(*d.info)));
            return std::string(variant_mode_name(variant));
        }
        case ImageState::Pipeline: {
            // The mode the image reports, which its evaluation already worked out.
            if (auto m = internal::reported_mode(std::get<PipelineData>(state_)); m && *m) return std::move(**m);
            return std::string(variant_mode_name(variant));
        }
    }
    return std::string(variant_mode_name(variant));
}

Result<std::pair<std::uint32_t, std::uint32_t>> Image::size() const {
    switch (state()) {
        case ImageState::Loaded: return std::get<LoadedData>(state_).pixels->dimensions();
        case ImageState::Paletted: {
            const auto& d = std::get<PalettedData>(state_);
            return Size{d.width, d.height};
        }
        case ImageState::Source: {
            const auto& d = std::get<SourceData>(state_);
            if (d.info) return Size{info_width(*d.info), info_height(*d.info)};
            break;
        }
        case ImageState::Pipeline: {
            const auto& d = std::get<PipelineData>(state_);
            // The cell has three outcomes: a failure, which is returned, a size, or an empty value
            // meaning the records do not tell. The last falls through to evaluating the pixels.
            const auto& cached = d.size_cache->get_or_init([&] { return internal::produce_pipeline_size(d); });
            if (!cached) return std::unexpected(cached.error());
            if (*cached) return **cached;
            break;
        }
    }
    const SharedDynamic px = ZV_TRY(materialized_shared());
    return px->dimensions();
}

namespace {

// Whether a pipeline's size or mode cell answers without evaluating: a value, a failure, or "not
// known" once the result is made (which then answers).
template <class Cell>
bool cell_answers(const Cell& cell, const PipelineData& d) noexcept {
    const auto* cached = cell.get();
    return cached && (!*cached || **cached || d.result_cache->is_initialized());
}

}  // namespace

bool Image::mode_at_hand() const noexcept {
    if (const auto* d = std::get_if<PipelineData>(&state_)) return d->pending_mode || cell_answers(*d->mode_cache, *d);
    return size_at_hand();
}

// True when size() can answer without decoding or evaluating. An opened image needs its header for
// that.
bool Image::size_at_hand() const noexcept {
    if (const auto* d = std::get_if<PipelineData>(&state_)) return cell_answers(*d->size_cache, *d);
    if (const auto* s = std::get_if<SourceData>(&state_)) return s->info != nullptr;
    return true;  // loaded or paletted
}

// ---- palettes ----

std::vector<std::uint8_t> operational_palette(const PalettedData& p) {
    if (!p.file_palette_bytes) return p.palette;
    // The count may exceed the palette held, so it is limited to it. A count of 12 with a 768-byte
    // palette gives the first 12 bytes; palette() would give all 768.
    const std::size_t n = std::min(*p.file_palette_bytes, p.palette.size());
    return {p.palette.begin(), p.palette.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::optional<std::vector<std::uint8_t>> Image::palette() const {
    switch (state()) {
        case ImageState::Loaded: return std::get<LoadedData>(state_).palette;
        case ImageState::Paletted: return std::get<PalettedData>(state_).palette;
        case ImageState::Source: {
            const auto& d = std::get<SourceData>(state_);
            // Read from the header alone. An opened image without one gives no palette, and
            // nothing is decoded to find out.
            if (d.info && info_has_palette(*d.info)) {
                const auto e = info_palette_entries(*d.info);
                return std::vector<std::uint8_t>(e.begin(), e.end());
            }
            return std::nullopt;
        }
        case ImageState::Pipeline: return std::get<PipelineData>(state_).pending_palette;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Image::palette_alpha() const {
    switch (state()) {
        case ImageState::Loaded: return std::get<LoadedData>(state_).palette_alpha;
        case ImageState::Paletted: return std::get<PalettedData>(state_).palette_alpha;
        case ImageState::Source: {
            const auto& d = std::get<SourceData>(state_);
            if (d.info && info_has_palette(*d.info)) {
                const auto a = info_palette_alpha(*d.info);
                return std::vector<std::uint8_t>(a.begin(), a.end());
            }
            return std::nullopt;
        }
        case ImageState::Pipeline: return std::get<PipelineData>(state_).pending_palette_alpha;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Image::extract_palette() const {
    if (const auto* p = paletted()) return operational_palette(*p);
    return palette();
}

bool Image::has_palette_mode() const {
    if (paletted()) return true;
    // An opened image is judged by its header's mode rather than by a mode string, and counts as
    // having none when the header is absent.
    if (const auto* s = source()) return s->info && info_mode(*s->info) == codec_mode::P8;
    return mode_string_is(*this, "P");
}

bool Image::is_palette_image() const { return has_palette_mode() || mode_string_is(*this, "PA"); }

namespace internal {

PaletteTransparency file_transparency(const SourceInfo& info) {
    if (!info_has_palette(info)) return std::monostate{};
    const auto alpha = info_palette_alpha(info);
    if (alpha.empty()) return std::monostate{};
    // One fully transparent entry among otherwise opaque ones is reduced to its index: 255, 0, 255
    // gives index 1. The alphas 255, 0, 0 (two zeros) and 255, 0, 128 (a partial value) are
    // returned whole, and so is a table that is opaque throughout.
    const auto zeros = std::count(alpha.begin(), alpha.end(), std::uint8_t{0});
    const auto opaque = std::count(alpha.begin(), alpha.end(), std::uint8_t{255});
    if (zeros == 1 && static_cast<std::size_t>(zeros + opaque) == alpha.size()) {
        return TransparentIndex{static_cast<std::size_t>(std::find(alpha.begin(), alpha.end(), 0) - alpha.begin())};
    }
    return std::vector<std::uint8_t>(alpha.begin(), alpha.end());
}

}  // namespace internal

PaletteTransparency Image::pending_palette_transparency() const {
    // Transparency stored with an image whose mode is not a palette one is ignored.
    if (!is_palette_image()) return std::monostate{};
    switch (state()) {
        case ImageState::Loaded: return std::get<LoadedData>(state_).transparency;
        case ImageState::Paletted: return std::get<PalettedData>(state_).transparency;
        case ImageState::Source: {
            const auto& d = std::get<SourceData>(state_);
            return d.info ? internal::file_transparency(*d.info) : PaletteTransparency{};
        }
        case ImageState::Pipeline: return std::get<PipelineData>(state_).pending_transparency;
    }
    return std::monostate{};
}

void set_palette_state(LoadedData& l, PaletteState s) {
    l.palette = std::move(s.palette);
    l.palette_alpha = std::move(s.alpha);
    l.transparency = std::move(s.transparency);
}

void set_palette_state(PalettedData& p, PaletteState s) {
    p.palette = std::move(s.palette).value_or(std::vector<std::uint8_t>{});
    // The old count belonged to the palette just replaced; left in place, it would make
    // operational_palette cut the new one short.
    p.file_palette_bytes.reset();
    p.palette_alpha = std::move(s.alpha).value_or(std::vector<std::uint8_t>{});
    p.transparency = std::move(s.transparency);
}

// Takes the palette already trimmed to its operational part, which is why set_palette_state needs
// no byte count to go with it.
PaletteState Image::palette_state() const {
    return PaletteState{extract_palette(), palette_alpha(), pending_palette_transparency()};
}

std::optional<std::string_view> Image::palette_mode() const {
    if (!is_palette_image()) return std::nullopt;
    // Alpha values make the palette "RGBA" just when no transparency is recorded beside them. With
    // an index or an alpha table recorded, the answer stays "RGB".
    if (std::holds_alternative<std::monostate>(pending_palette_transparency())) {
        const auto alpha = palette_alpha();
        if (alpha && !alpha->empty()) return "RGBA";
    }
    return "RGB";
}

bool Image::has_transparency_data() const {
    // mode() may have to evaluate a pipeline. If it fails, the palette tests below still decide.
    if (const auto m = mode(); m && (*m == "RGBA" || *m == "RGBa" || *m == "LA" || *m == "La" || *m == "PA")) {
        return true;
    }
    if (!std::holds_alternative<std::monostate>(pending_palette_transparency())) return true;
    if (has_palette_mode()) {
        const auto alpha = palette_alpha();
        return alpha && !alpha->empty();
    }
    return false;
}

// ---- other queries ----

std::optional<ImageFormat> Image::source_format() const noexcept {
    return std::visit([](const auto& d) { return d.source_format; }, state_);
}

std::optional<std::string_view> Image::format_name() const {
    const auto f = source_format();
    if (!f) return std::nullopt;
    return tarnwick::types::display_name(*f);
}

// Searches from the newest record back through the bases. No value means no Lab conversion was
// found, while an empty span means the latest one carries no profile. The span points into the
// pipeline's records and must not outlive them.
std::optional<std::span<const std::uint8_t>> Image::pipeline_lab_icc_profile() const {
    for (const Image* im = this; const auto* p = im->pipeline(); im = p->base.get()) {
        const auto ops = p->ops.as_slice();
        for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
            if (const auto* lab = it->get_if<pipeline::PipelineOp::ConvertLab>()) {
                if (!lab->icc_profile) return std::span<const std::uint8_t>{};
                return std::span<const std::uint8_t>(*lab->icc_profile);
            }
        }
    }
    return std::nullopt;
}

// ---- pixels ----

Result<SharedDynamic> Image::materialized_shared() const {
    switch (state()) {
        case ImageState::Loaded: return std::get<LoadedData>(state_).pixels;
        case ImageState::Paletted: {
            const auto& d = std::get<PalettedData>(state_);
            // The plane is a copy of the indices, which other images may share, and it is made
            // once for this cell.
            return d.index_image->get_or_init([&d]() -> Result<SharedDynamic> {
                auto plane = rb::Luma8Buffer::from_raw(d.width, d.height, *d.indices);
                if (!plane) {
                    return std::unexpected(error::internal_error("palette index plane does not match its size"));
                }
                compute::record_pipeline_allocation(d.indices->size());
                internal::count_index_plane();
                return share(DynamicImage(std::move(*plane)));
            });
        }
        case ImageState::Source: {
            const auto& d = std::get<SourceData>(state_);
            if (!d.decoded) return std::unexpected(error::internal_error("opened image has no decode cell"));
            return d.decoded->get_or_init([&d]() -> Result<SharedDynamic> {
                if (!d.source) return std::unexpected(error::internal_error("opened image has no encoded bytes"));
                return d.source->decode();
            });
        }
        case ImageState::Pipeline: {
            const auto& d = std::get<PipelineData>(state_);
            // A shortage is not kept: once memory is back, a read evaluates again.
            const auto kept = [](const Result<SharedDynamic>& r) {
                return r || r.error().kind() != error::VekErrorKind::MemoryError;
            };
            return d.result_cache->get_or_init_kept(
                [&d]() -> Result<SharedDynamic> {
                    // Without `drawn_for` the result belongs to this pipeline alone, and nothing
                    // needs to be agreed with another image.
                    if (!d.drawn_for) return internal::evaluate_pipeline(d);
                    // One draw for the pin and the image it was pinned from, whichever is read first.
                    if (const auto* drawn = d.drawn_for->get(); drawn != nullptr && *drawn) return *drawn;
                    auto own = internal::evaluate_pipeline(d);
                    // A failure returns before the shared cell is touched, so it is not imposed on
                    // the other image.
                    if (!own) return own;
                    // Another thread may have filled the cell during the evaluation. Its pixels
                    // are then used and this thread's are discarded, so both images show the same
                    // draw.
                    const auto& drawn = d.drawn_for->get_or_init([&] { return own; });
                    return drawn ? drawn : own;
                },
                kept);
        }
    }
    return std::unexpected(error::internal_error("unknown image state"));
}

std::shared_ptr<const std::vector<std::uint8_t>> shared_indices(std::vector<std::uint8_t> indices) {
    // The vector is made non-const and shared as const. This is what lets paletted_indices_mut
    // cast the const away and write.
    return std::make_shared<std::vector<std::uint8_t>>(std::move(indices));
}

// Makes the indices and the plane one buffer. The plane must be 8-bit luma, since its samples are
// used without a test, and the cell should be a fresh one, as paletted_indices_mut provides.
void hold_index_plane(PalettedData& p, SharedDynamic plane) noexcept {
    const auto& samples = plane->as<rb::Luma8Buffer>()->raw();
    p.width = plane->width();
    p.height = plane->height();
    // This pointer addresses the samples but shares ownership of the whole plane, so the plane
    // lives as long as the indices do. The count then covers both holders, the indices and the
    // cell.
    p.indices = std::shared_ptr<const std::vector<std::uint8_t>>(plane, &samples);
    (void)p.index_image->set(std::move(plane));
}

// Gives the counts just when they were taken from the vector now in use. An address alone would
// not prove that, as a freed vector's address can be used again, so the owner is compared too.
const IndexCounts* index_counts_of(const PalettedData& p) noexcept {
    const IndexCounts* c = p.index_counts.get();
    // The same vector: its control block (alive while the indices are) and its address.
    if (c == nullptr || c->at != p.indices.get() || c->of.owner_before(p.indices) || p.indices.owner_before(c->of)) {
        return nullptr;
    }
    return c;
}

std::shared_ptr<IndexCounts> counted_indices(const std::shared_ptr<const std::vector<std::uint8_t>>& indices) {
    auto counts = std::make_shared<IndexCounts>();
    internal::count_index_scan();
    counts->of = indices;
    counts->at = indices.get();
    // Four tables, so that runs of one index do not wait on the same counter.
    std::array<std::array<std::uint32_t, 256>, 4> part{};
    const std::vector<std::uint8_t>& v = *indices;
    std::size_t i = 0;
    // With 10 indices this loop runs at 0 and 4 and covers eight; the last two are counted below
    // in the first table.
    for (; i + 4 <= v.size(); i += 4) {
        ++part[0][v[i]];
        ++part[1][v[i + 1]];
        ++part[2][v[i + 2]];
        ++part[3][v[i + 3]];
    }
    for (; i < v.size(); ++i) ++part[0][v[i]];
    for (std::size_t k = 0; k < 256; ++k) counts->pixels[k] = part[0][k] + part[1][k] + part[2][k] + part[3][k];
    return counts;
}

bool indices_held_alone(const PalettedData& p) noexcept {
    // The simple case: nobody shares the vector. What follows recognises the state that
    // hold_index_plane leaves, where the count is 2 though both holders are this image's.
    if (held_alone(p.indices)) return true;
    const Result<SharedDynamic>* cell = p.index_image->get();
    if (cell == nullptr || !*cell) return false;
    const SharedDynamic& plane = **cell;
    const auto* samples = plane->as<rb::Luma8Buffer>();
    // One buffer, its two holders the indices and the cell, which this image alone holds.
    return samples != nullptr && &samples->raw() == p.indices.get() && !plane.owner_before(p.indices) &&
           !p.indices.owner_before(plane) && held_alone(p.index_image) && held_alone(p.indices, 2);
}

// Gives the indices for writing, and afterwards the index plane is the same buffer, so it shows
// what was written. The span is empty when the image is not paletted, is too large, or has a count
// of indices that does not fit its size. Images that shared the old indices keep them unchanged.
std::span<std::uint8_t> Image::paletted_indices_mut() {
    auto* p = std::get_if<PalettedData>(&state_);
    if (p == nullptr) return {};
    // Multiplied in 64 bits: 70000 by 70000 is 4900000000, which in 32 bits would wrap to
    // 605032704 and could pass the test below.
    const std::uint64_t n = std::uint64_t{p->width} * p->height;
    if (n > checked_dims::MAX_PIXELS || p->indices->size() != n) return {};
    // Every index vector and plane is made non-const, so writing through them is sound.
    auto& indices = const_cast<std::vector<std::uint8_t>&>(*p->indices);
    const bool own = held_alone(p->indices);
    // Must be cleared even when the buffer stays where it is, because index_counts_of goes by
    // owner and address and would not notice changed contents.
    p->index_counts = nullptr;  // the caller writes what it will
    if (!own && indices_held_alone(*p)) return indices;  // its plane already
    // Made before the indices move or are copied: a plane cell afresh, as a kept one is stale.
    auto plane = std::make_shared<DynamicImage>();
    auto cell = std::make_shared<DynamicCell>();
    // Sole ownership lets the vector move into the plane without copying a pixel. Otherwise it is
    // copied, and the copy is counted.
    if (own) {
        *plane = DynamicImage(*rb::Luma8Buffer::from_raw(p->width, p->height, std::move(indices)));
    } else {
        compute::count_writable_copy();
        *plane = DynamicImage(*rb::Luma8Buffer::from_raw(p->width, p->height, indices));
    }
    // The old cell may be shared with other images, so it is replaced, not refilled; they keep
    // their own plane.
    p->index_image = std::move(cell);
    // Once the local `plane` is gone, the indices and the cell are its two holders. The next call
    // sees that through indices_held_alone and writes in place, as long as neither has been shared
    // since.
    hold_index_plane(*p, plane);
    return const_cast<std::vector<std::uint8_t>&>(*p->indices);
}

// Gives the pixels for writing, or null for an image that is not in the loaded state. Shared
// pixels are first replaced by a private copy, so other holders see no change. Get the pointer
// afresh before each round of writes, since the image may have been copied in between.
DynamicImage* Image::loaded_pixels_mut() {
    auto* d = std::get_if<LoadedData>(&state_);
    if (d == nullptr) return nullptr;
    // Exclusive access to this image means no other thread can copy this pointer
    // meanwhile, so a count of 1 proves the buffer is ours alone.
    if (!held_alone(d->pixels)) d->pixels = internal::share(compute::writable_copy(*d->pixels));
    // The buffer was created non-const (internal::share), so writing through it is sound.
    return const_cast<DynamicImage*>(d->pixels.get());
}

}  // namespace zarvel::image
