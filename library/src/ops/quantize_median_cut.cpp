// Median cut: a fixed 2^17-slot colour histogram, boxes split in heap order, and
// mapping by tree descent refined through each entry's neighbour list.

#include <algorithm>
#include <numeric>

#include "ops/quantize.hpp"
#include "ops/quantize_common.hpp"

namespace zarvel::ops::quantize {

namespace {

// A power of two, so that masking can replace modulo, and twice MAX_DISTINCT, so that probing
// always meets a free slot.
constexpr std::uint32_t SLOTS = 1u << 17;
constexpr std::uint32_t MAX_DISTINCT = 65'536;

// The flag is needed because an all-zero key is a real colour and cannot mark an empty slot.
struct Slot {
    MedianCutEntry entry;
    bool used = false;
};

std::uint32_t slot_of(const std::array<std::uint8_t, 3>& k) noexcept {
    // After masking to 17 bits, the third channel affects only bit 16, through its lowest bit.
    // Keys that differ only by an even amount there start at the same slot and are separated by
    // probing.
    const std::uint32_t h = (std::uint32_t{k[0]} * 463u) ^ (std::uint32_t{k[1]} * 87'296u) ^ (std::uint32_t{k[2]} * 65'536u);
    return h & (SLOTS - 1);
}

// Adds into the slot of `key`; true when a new slot was taken.
bool merge(std::vector<Slot>& table, const std::array<std::uint8_t, 3>& key, std::uint64_t count, std::uint64_t r,
           std::uint64_t g, std::uint64_t b) noexcept {
    // Linear probing that wraps at the table's end. It stops at the first free slot or at the
    // matching key, and since nothing is ever removed, a free slot proves the key is absent.
    for (std::uint32_t s = slot_of(key);; s = (s + 1) & (SLOTS - 1)) {
        Slot& slot = table[s];
        if (!slot.used) {
            slot.used = true;
            slot.entry = MedianCutEntry{count, r, g, b, key};
            return true;
        }
        if (slot.entry.key[0] == key[0] && slot.entry.key[1] == key[1] && slot.entry.key[2] == key[2]) {
            slot.entry.count += count;
            slot.entry.red_sum += r;
            slot.entry.green_sum += g;
            slot.entry.blue_sum += b;
            return false;
        }
    }
}

// Expects at least one index: the limits start inverted and are only meaningful once an entry has
// tightened them. They are in key units, so they are coarser than pixel values once the histogram
// has been shifted.
MedianCutBox bounding_box(std::span<const MedianCutEntry> entries, std::span<const std::uint32_t> which) {
    MedianCutBox box;
    box.min = {255, 255, 255};
    box.max = {0, 0, 0};
    for (const std::uint32_t i : which) {
        const auto& e = entries[i];
        box.count += static_cast<std::uint32_t>(e.count);  // 32-bit, wrapping as in the reference
        for (int c = 0; c < 3; ++c) {
            box.min[c] = std::min(box.min[c], e.key[c]);
            box.max[c] = std::max(box.max[c], e.key[c]);
        }
    }
    box.volume = 1;
    // Both ends are inclusive, hence the + 1: keys from {10, 0, 5} to {12, 0, 5} give 3 * 1 * 1 =
    // 3. A volume of 1 means a single key, which cannot be split.
    for (int c = 0; c < 3; ++c) box.volume *= std::uint32_t{box.max[c]} - box.min[c] + 1u;
    return box;
}

}  // namespace

bool MedianCutBox::contains(const std::array<std::uint8_t, 3>& k) const noexcept {
    return k[0] >= min[0] && k[0] <= max[0] && k[1] >= min[1] && k[1] <= max[1] && k[2] >= min[2] && k[2] <= max[2];
}

// The heap is 1-based, with slot 0 as filler, so the parent of p is p / 2. Priorities are read
// from keys_ by node number, so a node's key must be stored before the node is added.
void BoxHeap::add(std::uint32_t node) {
    heap_.push_back(node);
    std::size_t p = heap_.size() - 1;
    // A node rises only past a strictly smaller key, so among equal keys the earlier arrival stays
    // above.
    while (p > 1 && keys_[heap_[p]] > keys_[heap_[p / 2]]) {
        std::swap(heap_[p], heap_[p / 2]);
        p /= 2;
    }
}

std::optional<std::uint32_t> BoxHeap::pop() {
    if (heap_.size() <= 1) return std::nullopt;
    const std::uint32_t top = heap_[1];
    // The last node fills the root and then sinks. If it was the only one, the heap is left with
    // just its filler.
    heap_[1] = heap_.back();
    heap_.pop_back();
    const std::size_t n = heap_.size();
    std::size_t p = 1;
    for (;;) {
        const std::size_t l = 2 * p;
        if (l >= n) break;
        std::size_t c = l;
        if (l + 1 < n && keys_[heap_[l + 1]] > keys_[heap_[l]]) c = l + 1;
        // Unlike add(), an equal key does not stop the move here: the sinking node changes places
        // with an equal child. This decides which of several equally full boxes is split next, and
        // so affects the palette.
        if (keys_[heap_[p]] > keys_[heap_[c]]) break;
        std::swap(heap_[p], heap_[c]);
        p = c;
    }
    return top;
}

std::optional<MedianCutSplit> try_split(const MedianCutBox& box, std::span<const MedianCutEntry> entries) {
    if (box.count < 2 || box.volume <= 1) return std::nullopt;
    const std::uint32_t wr = (std::uint32_t{box.max[0]} - box.min[0]) * 77u;
    const std::uint32_t wg = (std::uint32_t{box.max[1]} - box.min[1]) * 150u;
    const std::uint32_t wb = (std::uint32_t{box.max[2]} - box.min[2]) * 29u;
    // The longest weighted side is cut: 10 steps of red (770) beat 5 of green (750), but lose to
    // 30 of blue (870). Red wins any tie it is part of, and green wins a tie with blue.
    std::uint8_t axis = 2;
    if (wr >= wb && wr >= wg) axis = 0;
    else if (wg >= wb && wg >= wr) axis = 1;

    std::array<std::uint32_t, 256> hist{};
    std::vector<std::uint32_t> inside;
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        // Testing against the box is enough to find its members. Child boxes lie inside their
        // parent and do not overlap along the cut axis, so no entry belongs to two leaves.
        if (!box.contains(entries[i].key)) continue;
        inside.push_back(i);
        hist[entries[i].key[axis]] += static_cast<std::uint32_t>(entries[i].count);
    }
    std::vector<std::uint8_t> values;
    for (int v = 0; v < 256; ++v) {
        if (hist[v] != 0) values.push_back(static_cast<std::uint8_t>(v));
    }
    if (values.size() < 2) return std::nullopt;

    std::size_t j = 0;
    std::uint64_t acc = 0;
    // Walks down from the highest level until more than half of the box's count is covered. For
    // counts of 1, 4 and 3 at levels 10, 20 and 30, the running total goes 3, then 7, and 8 < 14
    // stops it at 20.
    for (std::size_t p = values.size(); p-- > 0;) {
        acc += hist[values[p]];
        if (std::uint64_t{box.count} < 2 * acc) {
            j = p;
            break;
        }
    }
    // Position 0 would leave nothing below the cut, so the second level is used instead. With
    // counts of 5, 1 and 2 at 10, 20 and 30 the walk ends at 10, but the cut is made at 20.
    const std::uint8_t value = values[std::max<std::size_t>(j, 1)];

    std::vector<std::uint32_t> upper, lower;
    // The cut level itself goes to the upper part, which becomes the first child. The pixel
    // descent relies on the same convention.
    for (const std::uint32_t i : inside) (entries[i].key[axis] >= value ? upper : lower).push_back(i);
    if (upper.empty() || lower.empty()) return std::nullopt;
    MedianCutSplit split{bounding_box(entries, upper), bounding_box(entries, lower), axis, value};
    if (split.first.count == 0 || split.second.count == 0) return std::nullopt;
    return split;
}

void collect_tree_leaves(const std::vector<MedianCutNode>& nodes, std::uint32_t start, std::vector<std::uint32_t>& out) {
    std::vector<std::uint32_t> stack{start};
    while (!stack.empty()) {
        const std::uint32_t n = stack.back();
        stack.pop_back();
        if (const auto& ch = nodes[n].children) {
            // The second child is pushed first so that the first is popped first. The leaves come
            // out depth-first with upper halves leading, and that order becomes the palette order.
            stack.push_back(ch->second);
            stack.push_back(ch->first);
        } else {
            out.push_back(n);
        }
    }
}

RgbQuantized median_cut_quantize_rgb(std::span<const std::uint8_t> rgb, std::uint32_t colors) {
    const std::size_t n = rgb.size() / 3;
    const std::uint32_t g = std::clamp<std::uint32_t>(colors, 1, 256);
    RgbQuantized out;
    if (n == 0) {
        out.palette.push_back({0, 0, 0});
        return out;
    }
    const std::span<const Rgb> px(reinterpret_cast<const Rgb*>(rgb.data()), n);
    if (std::all_of(px.begin(), px.end(), [&](const Rgb& p) { return p == px[0]; })) {
        out.indices.assign(n, 0);
        out.palette.assign(g, px[0]);
        return out;
    }

    // Histogram, coarsening the key whenever more than 65,536 colours are distinct.
    std::vector<Slot> table(SLOTS);
    // Number of low bits dropped from every key so far. It stays in use after the histogram,
    // because pixels must be shifted alike before they are compared with the tree.
    unsigned shift = 0;
    std::uint32_t distinct = 0;
    for (const Rgb& p : px) {
        const std::array<std::uint8_t, 3> key{static_cast<std::uint8_t>(p[0] >> shift),
                                              static_cast<std::uint8_t>(p[1] >> shift),
                                              static_cast<std::uint8_t>(p[2] >> shift)};
        if (!merge(table, key, 1, p[0], p[1], p[2])) continue;
        ++distinct;
        // One halving may not merge enough colours, so this repeats. It ends by shift 3 at the
        // latest, where only 32^3 = 32,768 keys exist.
        while (distinct > MAX_DISTINCT) {
            ++shift;
            std::vector<Slot> next(SLOTS);
            distinct = 0;
            for (const Slot& s : table) {
                if (!s.used) continue;
                const auto& e = s.entry;
                const std::array<std::uint8_t, 3> k{static_cast<std::uint8_t>(e.key[0] >> 1),
                                                    static_cast<std::uint8_t>(e.key[1] >> 1),
                                                    static_cast<std::uint8_t>(e.key[2] >> 1)};
                // Keys lose precision but the sums do not: they still add up full pixel values, so
                // the palette averages are unaffected by the shift.
                if (merge(next, k, e.count, e.red_sum, e.green_sum, e.blue_sum)) ++distinct;
            }
            table = std::move(next);
        }
    }
    std::vector<MedianCutEntry> entries;
    for (const Slot& s : table) {
        if (s.used) entries.push_back(s.entry);
    }
    table = {};

    std::vector<std::uint32_t> all(entries.size());
    std::iota(all.begin(), all.end(), 0u);
    std::vector<MedianCutNode> nodes{MedianCutNode{bounding_box(entries, all), std::nullopt, 0, 0}};
    // Runs parallel to nodes: the entry at a node's number is its box count, which is its priority
    // in the heap.
    std::vector<std::uint32_t> keys{nodes[0].box.count};
    BoxHeap heap(keys);
    heap.add(0);
    std::uint32_t leaves = 1;
    while (leaves < g) {
        std::optional<std::uint32_t> popped;
        // Boxes that cannot be divided are popped and discarded here; they simply remain leaves.
        while ((popped = heap.pop())) {
            const auto& node = nodes[*popped];
            if (!node.children && node.box.count >= 2 && node.box.volume != 0) break;
        }
        if (!popped) break;
        auto split = try_split(nodes[*popped].box, entries);
        // A box that fails to split is not put back, so the loop still advances and the box stays
        // a leaf.
        if (!split) continue;
        const auto i = static_cast<std::uint32_t>(nodes.size());
        // The parent is filled in by index before the push_back calls, which may reallocate nodes
        // and invalidate references into it.
        nodes[*popped].children = std::pair{i, i + 1};
        nodes[*popped].axis = split->axis;
        nodes[*popped].value = split->value;
        nodes.push_back(MedianCutNode{split->first, std::nullopt, 0, 0});
        nodes.push_back(MedianCutNode{split->second, std::nullopt, 0, 0});
        // Both keys must be stored before the children enter the heap, which compares them at
        // once.
        keys.push_back(split->first.count);
        keys.push_back(split->second.count);
        heap.add(i);
        heap.add(i + 1);
        ++leaves;
    }

    std::vector<std::uint32_t> leaf_nodes;
    collect_tree_leaves(nodes, 0, leaf_nodes);
    std::vector<std::uint32_t> leaf_index(nodes.size(), 0);
    const std::size_t used = std::min<std::size_t>(leaf_nodes.size(), 256);
    for (std::size_t l = 0; l < used; ++l) {
        leaf_index[leaf_nodes[l]] = static_cast<std::uint32_t>(l);
        std::uint64_t c = 0, r = 0, gs = 0, b = 0;
        for (const auto& e : entries) {
            if (!nodes[leaf_nodes[l]].box.contains(e.key)) continue;
            c += e.count, r += e.red_sum, gs += e.green_sum, b += e.blue_sum;
        }
        Rgb colour{0, 0, 0};
        if (c != 0) {
            // Adding half the count rounds to nearest: a sum of 7 over 2 pixels gives (7 + 1) / 2
            // = 4.
            colour = {static_cast<std::uint8_t>((r + c / 2) / c), static_cast<std::uint8_t>((gs + c / 2) / c),
                      static_cast<std::uint8_t>((b + c / 2) / c)};
        }
        out.palette.push_back(colour);
    }
    if (out.palette.empty()) {
        out.indices.assign(n, 0);
        out.palette.push_back({0, 0, 0});
        return out;
    }
    // When the boxes ran out before g leaves were reached, the last colour is repeated to fill the
    // palette.
    out.palette.resize(g, out.palette.back());
    out.indices.assign(n, 0);
    if (g == 1) return out;

    const detail::NeighbourTable near(out.palette, false);
    // A pixel's index depends on its colour alone: a direct-mapped memo of recent
    // colours skips the descent and the walk for repeats.
    struct Memo {
        // Real keys use 24 bits, so this value matches none of them and marks an unused entry.
        std::uint32_t key = 0xFFFF'FFFFu;
        std::uint8_t index = 0;
    };
    std::vector<Memo> memo(1u << 14);
    for (std::size_t i = 0; i < n; ++i) {
        const Rgb& p = px[i];
        const std::uint32_t key = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        // The shift keeps the top 14 bits of the wrapped product, matching the 2^14 memo entries.
        // Colliding colours just replace each other.
        Memo& m = memo[(key * 2'654'435'761u) >> 18];
        if (m.key != key) {
            std::uint32_t node = 0;
            while (const auto& ch = nodes[node].children) {
                // Values at or above the cut go to the first child, as they did in try_split().
                node = static_cast<std::uint8_t>(p[nodes[node].axis] >> shift) < nodes[node].value ? ch->second
                                                                                                     : ch->first;
            }
            // The leaf's entry is only the starting point, since a colour near a box edge may be
            // closer to another box's average.
            m = Memo{key, static_cast<std::uint8_t>(near.nearest_from(leaf_index[node], p))};
        }
        out.indices[i] = m.index;
    }
    return out;
}

}  // namespace zarvel::ops::quantize
