// Appending to the pending list, palette safety, back-end pinning, and the mode
// and size a Pipeline knows without running its operations.
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "checked_dims.hpp"
#include "compute/mod.hpp"
#include "image/internal.hpp"
#include "pending_op.hpp"

namespace zarvel::image {

namespace {

using pipeline::PipelineOp;
using pipeline::PipelineOpKind;
using pipeline::PixelMode;

using internal::mode_string_is;
using internal::mode_string_of;

bool is_palette_chops(std::uint8_t t) { return (t >= 36 && t <= 47) || t == 54; }

// S's mode string outlasts `op` only where the mode rule keeps it; elsewhere the new
// image's mode is worked out from its records. A composite names its second image's mode,
// which its maker sets (appending reads no image but S).
bool keeps_label(const PipelineOp& op, const std::string& label) {
    if (pipeline::keeps_every_mode(op)) return true;  // the puts and draws, told without a new label
    if (op.kind() == PipelineOpKind::CompositeModule) return false;
    return pipeline::mode_after_op(op, label) == label;
}

// The source mode of a PutAlpha or PutAlphaData record; Other for every other kind.
PixelMode put_alpha_source(const PipelineOp& op) {
    if (const auto* p = op.get_if<PipelineOp::PutAlpha>()) return p->source_mode;
    if (const auto* p = op.get_if<PipelineOp::PutAlphaData>()) return p->source_mode;
    return PixelMode::Other;
}

std::optional<std::uint8_t> resample_filter(const PipelineOp& op) {
    if (const auto* r = op.get_if<PipelineOp::Resize>()) return r->filter;
    if (const auto* r = op.get_if<PipelineOp::ResizeBox>()) return r->filter;
    if (const auto* r = op.get_if<PipelineOp::Thumbnail>()) return r->filter;
    return std::nullopt;
}

// Safe by the operation alone.
bool op_is_palette_safe(const PipelineOp& op) {
    const std::uint8_t t = op.tag();
    switch (t) {
        case 2: case 4: case 6: case 9: case 23: case 24: case 32: case 33: case 34: case 35:
        case 52: case 53: case 54: case 59: case 60: case 62: case 65: case 73:
            return true;
        case 0: case 1: case 5: return resample_filter(op) == 0;
        case 3: return !op.get_if<PipelineOp::Rotate>()->fill.has_value();
        case 68: {
            const auto* x = op.get_if<PipelineOp::Transform>();
            return x->method == 0 && x->filter == 0 && x->fill_index.has_value();
        }
        case 69: return op.get_if<PipelineOp::PutPixel>()->index_write;
        case 70: case 71: case 72: {
            const PixelMode m = t == 70 ? op.get_if<PipelineOp::PutData>()->source_mode : put_alpha_source(op);
            return m == PixelMode::P || m == PixelMode::PA;
        }
        case 64: {
            const auto& second = op.get_if<PipelineOp::CompositeModule>()->image;
            return second && (second->has_palette_mode() || second->explicit_mode() == "PA");
        }
        default:
            return (t >= 36 && t <= 47) || (t >= 74 && t <= 83);
    }
}

bool geometry_safe_for_palette(std::uint8_t t) { return t == 3 || t == 68 || t == 31 || t == 29 || t == 30; }

// An evaluated Pipeline as the prefix of a list appended to it: the same list and
// base without its own prefix, so evaluated prefixes never chain (each holds one
// earlier result). Null while it has no result to start from.
std::shared_ptr<const Image> as_prefix(const PipelineData& sp) {
    const Result<SharedDynamic>* r = sp.result_cache->get();
    if (sp.ops.chain_length() == 0 || r == nullptr || !*r) return nullptr;
    PipelineData p = sp;
    p.ops.prefix.reset();
    return std::make_shared<const Image>(std::move(p));
}

// The prefix of a list appended to `self` (whose list is `sp`) with the record `op`: its result
// where it has one, else the one it carries. Where the record holds another list over the
// same base that shares more of `sp`'s first records than that prefix covers (the image itself
// again, an image it was made from, or one made from it), evaluating the two would each run
// those records, and each step of a chain built so would run them all again: the new list
// starts from them instead, as the record's own image where that is exactly them (which the
// record keeps anyway), else as an image of them that the new list keeps, one a step.
std::shared_ptr<const Image> prefix_after(const Image& self, const PipelineData& sp, const PipelineOp& op) {
    if (auto p = as_prefix(sp)) return p;
    if (sp.result_cache->is_initialized()) return sp.ops.prefix;  // a failure, met again from the base
    const PipelineData* carried = sp.ops.prefix ? sp.ops.prefix->pipeline() : nullptr;
    if (carried != nullptr && carried->base != sp.base) carried = nullptr;
    std::size_t reach = carried != nullptr ? carried->ops.chain_length() : 0;
    const std::size_t before = reach;
    std::shared_ptr<const Image> held;
    internal::for_each_record_image(op, [&](const pipeline::SharedImage& im) {
        const PipelineData* p = im ? im->pipeline() : nullptr;
        if (p == nullptr || p->base != sp.base) return;
        const std::size_t shared = sp.ops.shared_length(p->ops);
        if (shared <= before || shared < reach) return;
        if (shared > reach) {
            reach = shared;
            held = nullptr;
        }
        if (held == nullptr && p->ops.chain_length() == shared) held = im;
    });
    if (reach == before) return sp.ops.prefix;
    if (held) return held;
    if (reach == sp.ops.chain_length()) return std::make_shared<const Image>(self);
    PipelineData head;
    head.base = sp.base;
    head.backend_lock = sp.backend_lock;
    head.ops = sp.ops.first(reach);
    if (carried != nullptr) head.ops.prefix = sp.ops.prefix;
    return std::make_shared<const Image>(std::move(head));
}

// The size and mode the list appended to already worked out, carried over the new record
// (the one step of `produce_pipeline_size` and `produce_pipeline_mode` it adds), so that a
// chain asked for them at every step never walks, and so never flattens, its whole list.
void carry_answers(const PipelineData& from, PipelineData& to) {
    const PipelineOp& op = *to.ops.back();
    if (const auto* s = from.size_cache->get(); s != nullptr && *s) {
        to.size_cache->set(**s ? known_pipeline_op_size(op, ***s) : std::nullopt);
    }
    if (const auto* m = from.mode_cache->get(); m != nullptr && *m) {
        // A record that keeps the label (a put, a draw) leaves the answer, and its cell, as they were.
        if (internal::append_keeps_mode(*to.base, **m, op)) {
            to.mode_cache = from.mode_cache;
        } else if (auto after = internal::mode_after_append(*to.base, **m, op)) {
            to.mode_cache->set(std::move(*after));
        }
    }
}

// The size an image answers without evaluating or asking anything else; absent where it cannot.
std::optional<Size> size_if_at_hand(const Image& im) {
    if (!im.size_at_hand()) return std::nullopt;
    const Result<Size> size = im.size();
    return size ? std::optional<Size>(*size) : std::nullopt;
}

// The size a record leaves an image of size `s`, where its record tells it, or where it depends on
// the sizes of the images it reads and theirs are at hand: a channel operation keeps the part both
// have, a blend or a composite refuses another size than its input's (absent: only its run tells).
// A paste, an alpha composite, a merge and a putalpha of an image were checked against the size of
// the image they were appended to, which they keep.
std::optional<Size> size_after_record(const PipelineOp& op, Size s) {
    using K = PipelineOpKind;
    const K k = op.kind();
    if (k == K::Paste || k == K::AlphaComposite || k == K::Merge || k == K::PutAlphaData) return s;
    const bool channels = op.tag() >= 36 && op.tag() <= 50;
    if (!channels && k != K::BlendModule && k != K::CompositeModule) return known_pipeline_op_size(op, s);
    std::optional<Size> out = s;
    internal::for_each_record_image(op, [&](const pipeline::SharedImage& im) {
        const std::optional<Size> other = im ? size_if_at_hand(*im) : std::nullopt;
        if (!out || !other) {
            out = std::nullopt;
        } else if (channels) {
            out = Size{std::min(out->first, other->first), std::min(out->second, other->second)};
        } else if (*other != s) {
            out = std::nullopt;
        }
    });
    return out;
}

}  // namespace

// So that a file behaves as the same pixels in memory.
std::optional<std::string> Image::carried_mode() const {
    if (has_palette_mode()) return std::string("P");
    if (const auto* src = source()) {
        if (const auto label = src->info ? decoded_label(*src->info) : std::nullopt) return std::string(*label);
        return std::nullopt;
    }
    const auto* m = mode_string_of(*this);
    return m ? *m : std::nullopt;
}

bool Image::is_palette_safe_op_for_source(const PipelineOp& op) const {
    if (op_is_palette_safe(op)) return true;
    const std::uint8_t t = op.tag();
    switch (state()) {
        // An opened palette file decodes to a Paletted image, and is safe where that is.
        case ImageState::Source:
        case ImageState::Paletted: return geometry_safe_for_palette(t);
        case ImageState::Loaded:
        case ImageState::Pipeline: break;
    }
    const auto* s = mode_string_of(*this);
    if (s == nullptr || !*s) return false;
    const std::string_view mode = **s;
    if (mode == "PA") return geometry_safe_for_palette(t) || t == 69 || t == 0 || t == 1 || t == 10 || t == 11;
    if (mode == "P") return geometry_safe_for_palette(t);
    return false;
}

// Records that run on the indices keep them described as they were, a composite as its second
// image describes the indices it takes; channel work leaves indices no palette describes; a
// remap names its own palette. Records that leave colours leave no palette state.
PaletteState Image::palette_state_after(const PipelineOp& op) const {
    if (const auto* r = op.get_if<PipelineOp::RemapPalette>()) return internal::remapped_palette_state(*this, *r);
    if (const auto* c = op.get_if<PipelineOp::CompositeModule>()) {
        return c->image && c->image->is_palette_image() ? c->image->palette_state() : PaletteState{};
    }
    if (!is_palette_image()) return {};
    if (is_palette_chops(op.tag())) return PaletteState{std::vector<std::uint8_t>{}, std::nullopt, {}};
    const PipelineOpKind k = op.kind();
    if (k == PipelineOpKind::Merge || k == PipelineOpKind::ExtractBand || !is_palette_safe_op_for_source(op)) return {};
    return palette_state();
}

Image Image::push_op(PipelineOp op) const {
    using K = PipelineOpKind;
    const K k = op.kind();
    const bool ps = is_palette_image();
    const bool safe = ps && is_palette_safe_op_for_source(op);
    const PixelMode pa_src = put_alpha_source(op);
    const bool s_pa = mode_string_is(*this, "PA");
    const bool takes_band = k == K::Merge || k == K::ExtractBand;
    const bool putalpha_p = ps && !s_pa && (k == K::PutAlpha || k == K::PutAlphaData) && pa_src == PixelMode::P;

    PipelineData d;
    if (takes_band) {
        d.pending_mode.reset();
    } else if (ps) {
        if (s_pa && k == K::PutPixel) d.pending_mode = "PA";
        else if (!safe) d.pending_mode.reset();
        else d.pending_mode = s_pa ? "PA" : "P";
    } else if (auto label = carried_mode(); label && keeps_label(op, *label)) {
        d.pending_mode = std::move(label);
    }
    if (pa_src == PixelMode::P || pa_src == PixelMode::PA) d.pending_mode = "PA";

    PaletteState palette = palette_state_after(op);
    d.pending_palette = std::move(palette.palette);
    d.pending_palette_alpha = std::move(palette.alpha);
    d.pending_transparency = std::move(palette.transparency);

    const PipelineData* sp = pipeline();
    // A list that draws random values is never extended (so such a record is always a list's
    // last): every image made from this one reads its one result, as it would from an image
    // evaluated at once, where a longer list would draw again.
    const bool drawn = sp != nullptr && sp->ops.back() != nullptr && pipeline::draws_random(*sp->ops.back());
    if (sp == nullptr) {
        d.base = std::make_shared<const Image>(*this);
        d.ops = PipelineOps::one(std::move(op));
    } else if (drawn) {
        d.backend_lock = sp->backend_lock;
        d.base = std::make_shared<const Image>(*this);
        d.ops = PipelineOps::one(std::move(op));
    } else if (ps) {
        d.backend_lock = sp->backend_lock;
        // Records are judged safe by the base's mode: a "PA" list continues only over a "PA"
        // base, where the records it takes run on the indices and alpha as here.
        if (!safe || putalpha_p || (s_pa && !mode_string_is(*sp->base, "PA"))) {
            d.base = std::make_shared<const Image>(*this);
            d.ops = PipelineOps::one(std::move(op));
        } else {
            d.base = sp->base;
            d.ops = sp->ops.append(std::move(op));
            d.ops.prefix = prefix_after(*this, *sp, *d.ops.back());
        }
    } else {
        d.base = sp->base;
        d.backend_lock = sp->backend_lock;
        d.ops = sp->ops.append(std::move(op));
        // Whatever its records, an evaluated list serves the one appended to it; evaluation
        // checks that the longer list reaches the same pixels there (prefix_start).
        d.ops.prefix = prefix_after(*this, *sp, *d.ops.back());
    }
    if (sp != nullptr && d.base == sp->base) {
        carry_answers(*sp, d);
    } else if (d.ops.chain_length() == 1 && d.base->mode_at_hand()) {
        // A list's first record: its mode, worked out now from the base's at hand, is what the
        // lists appended to it carry on, so no read of them walks their records (a pending mode
        // hides the cell from `reported_mode`, but not from an evaluation that goes on from it).
        d.mode_cache->set(internal::produce_pipeline_mode(d));
    }
    return Image(std::move(d));
}

void Image::lock_backend_recursive(std::uint8_t backend) {
    auto* d = std::get_if<PipelineData>(&state_);
    if (d == nullptr) return;
    // A list that draws is read once: a pin keeps the result it has, or shares the one draw
    // with the image it was pinned from (`drawn_for`), whichever of the two is read first.
    const auto keeps_draw = [](const PipelineData& p) {
        return p.ops.back() != nullptr && pipeline::draws_random(*p.ops.back()) && p.result_cache->is_initialized();
    };
    if (keeps_draw(*d)) {
        d->backend_lock = backend;
        return;
    }
    // Pinned copies replace the shared references, so other holders keep theirs. The graph
    // names one image along many paths (the copies of an image share its result cell) and list
    // nodes are shared by the longer lists made from them, so each pipeline and each node is
    // pinned once, after everything it holds, by a loop: shared parts stay shared, and nesting
    // to any depth takes no stack.
    std::unordered_map<const DynamicCell*, pipeline::SharedImage> images;
    std::unordered_map<const void*, PipelineOps> lists;
    const auto image_of = [&](const pipeline::SharedImage& im) -> pipeline::SharedImage {
        const PipelineData* p = im ? im->pipeline() : nullptr;
        return p == nullptr ? im : images.at(p->result_cache.get());
    };
    const auto list_of = [&](const PipelineOps& list) {
        return list.chain_length() == 0 ? PipelineOps::empty() : lists.at(list.node_identity());
    };
    // A prefix stays where a record past it holds a list that shares the prefix's records
    // (`chops_add(y, y)`, `chops_add(x, chops_invert(x))`): the two lists then run those records
    // once; and where the pinned prefix goes on from one of its own (below): each step of a chain
    // read at every step then runs once. Any other (an evaluated image's, whose result the pin
    // drops) would only cut the pinned list in two.
    const auto keeps_prefix = [](const PipelineData& p) {
        const PipelineData* h = internal::prefix_list(p);
        if (h == nullptr) return false;
        const std::size_t reach = h->ops.chain_length();
        std::size_t past = p.ops.chain_length() - reach;
        bool shares = false;
        (void)p.ops.any_from_newest([&](const PipelineOp& op) {
            internal::for_each_record_image(op, [&](const pipeline::SharedImage& im) {
                const PipelineData* q = im ? im->pipeline() : nullptr;
                shares = shares || (q != nullptr && q->base == h->base && q->ops.shared_length(h->ops) >= reach);
            });
            return shares || --past == 0;
        });
        return shares;
    };
    // The pinned images by the unpinned list they end (its last node), for the lists that go on
    // from one of them; and by node, the one a search found ending there or nearest above, so that
    // the searches walk each node once (one that found none before a later pin ends above it
    // leaves a list to run from its base, as the unpinned one would).
    std::unordered_map<const void*, pipeline::SharedImage> heads, nearest_heads;
    const auto head_above = [&](const PipelineOps& list) {
        pipeline::SharedImage found;
        std::vector<const void*> path;
        for (PipelineOps at = list.first(list.chain_length() - 1); at.chain_length() != 0;
             at = at.first(at.chain_length() - 1)) {
            if (const auto h = heads.find(at.node_identity()); h != heads.end()) {
                found = h->second;
                break;
            }
            if (const auto n = nearest_heads.find(at.node_identity()); n != nearest_heads.end()) {
                found = n->second;
                break;
            }
            path.push_back(at.node_identity());
        }
        count_walk_steps(path.size());
        for (const void* n : path) nearest_heads.emplace(n, found);
        return found;
    };
    // The size after each pinned list node walked so far, over the pinned base it was walked from
    // (absent: only evaluation tells). A size the unpinned graph has not answered is worked out
    // from the pinned images' own (each image is pinned after everything it holds, so theirs are at
    // hand), so that asking the pin's size evaluates nothing where its records tell it; the nodes
    // the lists share are walked once.
    std::unordered_map<const void*, std::pair<const Image*, std::optional<Size>>> node_sizes;
    const auto worked_out_size = [&](const PipelineData& p) {
        const PipelineData* h = internal::prefix_list(p);
        const std::size_t stop = h != nullptr ? h->ops.chain_length() : 0;
        std::vector<PipelineOps> path;  // the nodes not walked yet, newest first
        std::optional<Size> s;
        for (PipelineOps at = p.ops;; at = at.first(at.chain_length() - 1)) {
            if (const auto it = node_sizes.find(at.node_identity()); at.chain_length() != 0 && it != node_sizes.end() &&
                                                                      it->second.first == p.base.get()) {
                s = it->second.second;
                break;
            }
            if (at.chain_length() == stop) {
                s = size_if_at_hand(stop != 0 ? *p.ops.prefix : *p.base);
                break;
            }
            path.push_back(at);
        }
        count_walk_steps(path.size());
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            if (s) s = size_after_record(*it->back(), *s);
            node_sizes[it->node_identity()] = {p.base.get(), s};
        }
        return s;
    };
    const auto pin = [&](PipelineData& p) {
        const bool draws = p.ops.back() != nullptr && pipeline::draws_random(*p.ops.back());
        p.backend_lock = backend;
        if (keeps_draw(p)) return;
        std::shared_ptr<const Image> prefix = internal::prefix_list(p) ? image_of(p.ops.prefix) : nullptr;
        if (prefix && !prefix->pipeline()->ops.prefix && !keeps_prefix(p)) prefix = nullptr;
        const Result<SharedDynamic>* result = p.result_cache->get();
        const bool evaluated = result != nullptr && *result;
        // An evaluated list keeps no prefix (its result served instead), which the pin drops: it
        // goes on from the pinned image of its first records nearest its end where the graph holds
        // one (an evaluated prefix of a chain whose every step was read, the level below two turns
        // of it that were read), else a chain read at every step would run, pinned, all its
        // records at every step.
        const pipeline::SharedImage head =
            evaluated && !prefix && p.ops.chain_length() > 1 ? head_above(p.ops) : nullptr;
        p.base = image_of(p.base);
        if (head && head->pipeline()->base == p.base) prefix = head;
        p.ops = list_of(p.ops);
        p.ops.prefix = std::move(prefix);
        auto unpinned = std::exchange(p.result_cache, std::make_shared<DynamicCell>());
        // A size only the result told (a record whose output size only its run tells) stays
        // known: asked of the pin, it would otherwise evaluate the pinned graph.
        if (const auto* s = p.size_cache->get(); s == nullptr || (*s && !**s)) {
            const std::optional<Size> size = evaluated ? (**result)->dimensions() : worked_out_size(p);
            if (size) {
                p.size_cache = std::make_shared<SizeCell>();
                p.size_cache->set(std::optional<Size>(*size));
            }
        }
        if (draws && !p.drawn_for) p.drawn_for = std::move(unpinned);
    };

    struct Step {
        pipeline::SharedImage image;      // a pipeline; null for a list,
        std::optional<PipelineOps> list;  // which has at least one record
        bool expanded = false;
    };
    std::vector<Step> stack;
    const auto done = [&](const Step& s) {
        return s.image ? images.contains(s.image->pipeline()->result_cache.get())
                       : lists.contains(s.list->node_identity());
    };
    const auto push_image = [&](const pipeline::SharedImage& im) {
        if (im && im->pipeline() != nullptr) stack.push_back({im, std::nullopt});
    };
    const auto push_list = [&](const PipelineOps& list) {
        if (list.chain_length() != 0) stack.push_back({nullptr, list});
    };
    const auto push_held = [&](const PipelineData& p) {
        if (keeps_draw(p)) return;
        push_image(p.base);
        if (internal::prefix_list(p)) push_image(p.ops.prefix);
        push_list(p.ops);
    };
    push_held(*d);
    while (!stack.empty()) {
        if (done(stack.back())) {
            stack.pop_back();
            continue;
        }
        if (!stack.back().expanded) {
            stack.back().expanded = true;
            const Step s = stack.back();  // before the stack grows
            if (s.image) {
                push_held(*s.image->pipeline());
            } else {
                push_list(s.list->first(s.list->chain_length() - 1));
                internal::for_each_record_image(*s.list->back(), push_image);
            }
            continue;
        }
        Step s = std::move(stack.back());
        stack.pop_back();
        if (s.image) {
            Image c = *s.image;
            pin(std::get<PipelineData>(c.state_));
            auto pinned = std::make_shared<const Image>(std::move(c));
            heads.emplace(s.image->pipeline()->ops.node_identity(), pinned);
            images.emplace(s.image->pipeline()->result_cache.get(), std::move(pinned));
            continue;
        }
        PipelineOp op = *s.list->back();
        std::visit(
            [&](auto& p) {
                if constexpr (requires { p.image; }) p.image = image_of(p.image);
                if constexpr (requires { p.mask; }) p.mask = image_of(p.mask);
                if constexpr (requires { p.bands; }) {
                    if (p.bands) {
                        auto bands = std::make_shared<std::vector<pipeline::SharedImage>>(*p.bands);
                        for (auto& b : *bands) b = image_of(b);
                        p.bands = std::move(bands);
                    }
                }
            },
            op.payload_mut());
        lists.emplace(s.list->node_identity(), list_of(s.list->first(s.list->chain_length() - 1)).append(std::move(op)));
    }
    pin(*d);
}

// ---- sizes ----

namespace {

constexpr double U32_MAX_D = 4294967295.0;

// A side from a double: absent when negative, not finite or beyond 32 bits before
// or after rounding half to even.
std::optional<std::uint32_t> side_from(double v) {
    if (!std::isfinite(v) || v < 0.0 || v > U32_MAX_D) return std::nullopt;
    const double r = std::nearbyint(v);
    if (r > U32_MAX_D) return std::nullopt;
    return static_cast<std::uint32_t>(r);
}

std::optional<Size> fit_size(Size s, std::uint32_t tw, std::uint32_t th, bool cover) {
    const auto [w, h] = s;
    if (w == 0 || h == 0 || tw == 0 || th == 0) return std::nullopt;
    const double r = static_cast<double>(w) / h;
    const double rt = static_cast<double>(tw) / th;
    if (std::fabs(r - rt) < 1e-10) return Size{tw, th};
    const double tall = static_cast<double>(h) / w * tw;  // h / w * tw, left to right
    const double wide = r * th;
    if (!cover) {
        if (r > rt) {
            const auto side = side_from(tall);
            if (!side) return std::nullopt;
            return Size{tw, *side};
        }
        const auto side = side_from(wide);
        if (!side) return std::nullopt;
        return Size{*side, th};
    }
    if (r > rt) {
        const auto side = side_from(wide);
        if (!side) return std::nullopt;
        return Size{std::max<std::uint32_t>(1, *side), th};
    }
    const auto side = side_from(tall);
    if (!side) return std::nullopt;
    return Size{tw, std::max<std::uint32_t>(1, *side)};
}

std::optional<Size> rotate_expand_size(Size s, const PipelineOp::Rotate& r) {
    const double w = s.first, h = s.second;
    double a = std::fmod(r.angle, 360.0);
    if (a < 0) a += 360.0;
    constexpr double EPS = 2.220446049250313e-16;
    if (!r.center && !r.translate && (std::fabs(a - 90.0) <= EPS || std::fabs(a - 270.0) <= EPS)) {
        return Size{s.second, s.first};
    }
    const auto m = compute::expanded_rotation_coefficients(s.first, s.second, r);
    const double c = m.a, sn = m.b, n = m.d;
    const double cx = r.center ? r.center->first : w * 0.5;
    const double cy = r.center ? r.center->second : h * 0.5;
    const double tx = r.translate ? r.translate->first : 0.0;
    const double ty = r.translate ? r.translate->second : 0.0;
    const double e = cx + (c * (-cx - tx) + sn * (-cy - ty));
    const double f = cy + (n * (-cx - tx) + c * (-cy - ty));
    double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x, min_y = min_x, max_y = -min_x;
    const double corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    for (const auto& p : corners) {
        const double x = c * p[0] + sn * p[1] + e;
        const double y = n * p[0] + c * p[1] + f;
        if (!std::isnan(x)) { min_x = std::min(min_x, x); max_x = std::max(max_x, x); }
        if (!std::isnan(y)) { min_y = std::min(min_y, y); max_y = std::max(max_y, y); }
    }
    const double nw = std::ceil(max_x) - std::floor(min_x);
    const double nh = std::ceil(max_y) - std::floor(min_y);
    if (!std::isfinite(nw) || !std::isfinite(nh) || nw < 0 || nh < 0 || nw > U32_MAX_D || nh > U32_MAX_D) {
        return std::nullopt;
    }
    return Size{static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh)};
}

}  // namespace

std::optional<Size> known_pipeline_op_size(const PipelineOp& op, Size s) {
    const auto [w, h] = s;
    switch (op.kind()) {
        case pipeline::PipelineOpKind::Resize: {
            const auto* r = op.get_if<PipelineOp::Resize>();
            return Size{r->width, r->height};
        }
        case pipeline::PipelineOpKind::ResizeBox: {
            const auto* r = op.get_if<PipelineOp::ResizeBox>();
            return Size{r->width, r->height};
        }
        case pipeline::PipelineOpKind::Thumbnail: {
            const auto* r = op.get_if<PipelineOp::Thumbnail>();
            return Size{r->width, r->height};
        }
        case pipeline::PipelineOpKind::Crop: {
            const auto* c = op.get_if<PipelineOp::Crop>();
            if (c->right < c->left || c->lower < c->upper) return std::nullopt;
            return Size{c->right - c->left, c->lower - c->upper};
        }
        case pipeline::PipelineOpKind::Rotate: {
            const auto* r = op.get_if<PipelineOp::Rotate>();
            if (!r->expand) return s;
            return rotate_expand_size(s, *r);
        }
        case pipeline::PipelineOpKind::Transpose: {
            const auto m = op.get_if<PipelineOp::Transpose>()->method;
            if (m == 2 || m == 4 || m == 5 || m == 6) return Size{h, w};
            return s;
        }
        case pipeline::PipelineOpKind::Reduce: {
            const auto* r = op.get_if<PipelineOp::Reduce>();
            const std::uint64_t fx = r->x_factor < 2 ? 1 : r->x_factor;
            const std::uint64_t fy = r->y_factor < 2 ? 1 : r->y_factor;
            return Size{static_cast<std::uint32_t>((w + fx - 1) / fx), static_cast<std::uint32_t>((h + fy - 1) / fy)};
        }
        case pipeline::PipelineOpKind::Contain: {
            const auto* c = op.get_if<PipelineOp::Contain>();
            return fit_size(s, c->width, c->height, false);
        }
        case pipeline::PipelineOpKind::Cover: {
            const auto* c = op.get_if<PipelineOp::Cover>();
            return fit_size(s, c->width, c->height, true);
        }
        case pipeline::PipelineOpKind::Pad: {
            const auto* p = op.get_if<PipelineOp::Pad>();
            return Size{p->width, p->height};
        }
        case pipeline::PipelineOpKind::Scale: {
            const double f = op.get_if<PipelineOp::Scale>()->factor;
            const auto nw = side_from(w * f);
            const auto nh = side_from(h * f);
            if (!nw || !nh) return std::nullopt;
            return Size{std::max<std::uint32_t>(1, *nw), std::max<std::uint32_t>(1, *nh)};
        }
        case pipeline::PipelineOpKind::Expand: {
            const auto* e = op.get_if<PipelineOp::Expand>();
            constexpr std::uint32_t limit = 0x80000000u;
            if (e->left >= limit || e->top >= limit || e->right >= limit || e->bottom >= limit) return std::nullopt;
            const std::uint64_t nw = std::uint64_t{w} + e->left + e->right;
            const std::uint64_t nh = std::uint64_t{h} + e->top + e->bottom;
            if (nw > 0xFFFFFFFFull || nh > 0xFFFFFFFFull) return std::nullopt;
            return Size{static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh)};
        }
        case pipeline::PipelineOpKind::CropBorder: {
            const std::uint64_t b2 = 2 * std::uint64_t{op.get_if<PipelineOp::CropBorder>()->border};
            if (b2 > w || b2 > h) return std::nullopt;
            return Size{static_cast<std::uint32_t>(w - b2), static_cast<std::uint32_t>(h - b2)};
        }
        case pipeline::PipelineOpKind::Transform: {
            const auto* x = op.get_if<PipelineOp::Transform>();
            return Size{x->width, x->height};
        }
        default: break;
    }
    // A PutPixel or PutData keeps the size its call checked the record against, so a call that
    // appends one never evaluates the records before it to learn the size.
    const std::uint8_t t = op.tag();
    if (t == 31 || (t >= 36 && t <= 50) || (t >= 60 && t <= 64) || t == 71 || t == 72) return std::nullopt;
    return s;
}

bool keeps_empty(const PipelineOp& op, Size before) {
    if (before.first != 0 && before.second != 0) return false;
    if (const auto after = known_pipeline_op_size(op, before)) return after->first == 0 || after->second == 0;
    return op.kind() != pipeline::PipelineOpKind::Fit;  // a fit's box is its own
}

namespace internal {

Result<std::optional<Size>> produce_pipeline_size(const PipelineData& d) {
    // The prefixes not asked yet are answered first, the deepest first (a loop: prefixes chain to
    // any depth), each on from the one below: a list that went from its base would copy all its
    // records, and a chain whose images are each asked the size of one made beside the one before
    // (as the SIMD back end asks of an operand) took time and memory the square of its length.
    std::vector<const PipelineData*> unanswered;
    for (const PipelineData* h = prefix_list(d); h != nullptr && h->size_cache->get() == nullptr; h = prefix_list(*h)) {
        unanswered.push_back(h);
    }
    for (auto it = unanswered.rbegin(); it != unanswered.rend(); ++it) {
        const PipelineData& h = **it;
        (void)h.size_cache->get_or_init([&h] { return produce_pipeline_size(h); });
    }
    // On from the size the prefix worked out, over the records it does not cover.
    std::vector<PipelineOp> scratch;
    std::span<const PipelineOp> ops;
    Size s;
    const PipelineData* h = prefix_list(d);
    if (const auto* known = h ? h->size_cache->get() : nullptr; known != nullptr && *known) {
        if (!**known) return std::optional<Size>();
        s = ***known;
        ops = d.ops.tail(h->ops.chain_length(), scratch);
    } else {
        answer_bases_first(d, [](const Image& b) { return b.size_at_hand(); }, [](const Image& b) { return b.size(); });
        s = ZV_TRY(d.base->size());
        ops = d.ops.as_slice();
    }
    for (const PipelineOp& op : ops) {
        const auto next = known_pipeline_op_size(op, s);
        if (!next) return std::optional<Size>();
        s = *next;
    }
    return std::optional<Size>(s);
}

namespace {

// Records whose executors take every mode a list hands them and name no other image, so that
// only their output's size refuses them (a reduction refuses 16-bit samples, a filter "I").
bool refused_only_by_size(const PipelineOp& op) {
    using K = pipeline::PipelineOpKind;
    switch (op.kind()) {
        case K::Resize: case K::ResizeBox: case K::Crop: case K::Rotate: case K::Transpose: case K::Thumbnail:
        case K::Flip: case K::Mirror: case K::Contain: case K::Cover: case K::Pad: case K::Scale: case K::Expand:
        case K::CropBorder: case K::Transform: case K::Offset: case K::Duplicate:
            return true;
        default: return false;
    }
}

}  // namespace

Status refuse_planned_oversize(const PipelineData& top) {
    // Down the bases and prefixes (never by recursion: they chain to any depth) to the list whose
    // start size is known without evaluating anything; the records above it wait, outermost
    // first. Only the top list is flattened, as its evaluation flattens it anyway; a prefix's
    // records are not read again, and a list below is read from its nodes: a chain whose held
    // images each kept their flattened list grew with the square of its length.
    std::vector<std::span<const PipelineOp>> above;
    std::vector<std::vector<PipelineOp>> copied;  // records read from a list's nodes
    const auto records = [&](const PipelineData& list, std::size_t first) -> std::span<const PipelineOp> {
        if (&list == &top && first == 0) return list.ops.as_slice();
        std::vector<PipelineOp> scratch;
        const std::span<const PipelineOp> rest = list.ops.tail(first, scratch);
        if (!scratch.empty()) copied.push_back(std::move(scratch));  // a move keeps the records where they lie
        return rest;
    };
    const PipelineData* d = &top;
    std::span<const PipelineOp> ops;  // the records from the known size on
    Size s;
    for (;;) {
        if (const PipelineData* pre = prefix_list(*d)) {
            ops = records(*d, pre->ops.chain_length());
            // The records before an evaluated prefix ran once already, to the prefix's size.
            if (const auto* r = pre->result_cache->get(); r != nullptr && *r) {
                s = (**r)->dimensions();
                break;
            }
            above.push_back(ops);
            d = pre;
            continue;
        }
        ops = records(*d, 0);
        const Image& base = *d->base;
        const PipelineData* p = base.pipeline();
        if (p == nullptr) {
            if (!base.size_at_hand()) return {};  // a file whose size only decoding tells
            const auto size = base.size();
            if (!size) return {};
            s = *size;
            break;
        }
        if (const auto* r = p->result_cache->get()) {
            if (!*r) return {};  // its stored failure comes first
            s = (**r)->dimensions();
            break;
        }
        if (const auto* c = p->size_cache->get(); c != nullptr && *c && **c) {
            s = ***c;
            break;
        }
        above.push_back(ops);
        d = p;
    }
    for (;;) {
        for (const PipelineOp& op : ops) {
            // Any other record may refuse its input when it runs, and that error comes first.
            const auto next = refused_only_by_size(op) ? known_pipeline_op_size(op, s) : std::nullopt;
            if (!next) return {};
            const std::uint64_t n = std::uint64_t{next->first} * next->second;
            if (n > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(n));
            s = *next;
        }
        if (above.empty()) return {};
        ops = above.back();
        above.pop_back();
    }
}

}  // namespace internal

}  // namespace zarvel::image
