// Median cut over a frame's distinct colours, box for box and tie for tie as the reference.
// Ties on a channel value go by the order a hash table of a computed length would visit the
// colours; that order is computed by sorting, no table is built. Callers: encode_nearest.cpp.

#include <algorithm>
#include <array>

#include "codecs/gif/encode.hpp"
#include "codecs/gif/encode_internal.hpp"

namespace tarnwick::codecs::gif::encode {

using detail::add_sat;
using detail::Steps;
using detail::sub_sat;

namespace {

// Odd residues modulo 16 the table-length growth accepts (no primality test: 49 passes).
constexpr std::array<std::uint8_t, 16> ACCEPTED_RESIDUE{0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0};

// Upper limit for the table length, which is returned as a 32-bit number.
constexpr std::uint32_t U32_MAX = UINT32_MAX;

// Spread of each channel within one box, highest value minus lowest.
struct Ranges {
    std::uint32_t r, g, b;
};

}  // namespace

// Replays the growth of a table as n colours arrive one by one, starting at 11. The length grows
// once 3 * len falls below the count: the 34th colour gives 23, the 70th gives 47, which is bumped
// over 48 to 49. For 256 colours the result is 99.
std::uint32_t median_cut_table_length(std::size_t n) noexcept {
    std::uint64_t len = 11;
    for (std::size_t c = 1; c <= n; ++c) {
        const std::uint64_t limit = std::min<std::uint64_t>(c, U32_MAX);
        // The first test keeps 2 * len + 1 within 32 bits. A single if is enough, since a doubled
        // length is well above the count that triggered it.
        if (3 * len <= U32_MAX && 3 * len < limit) {
            len = 2 * len + 1;
            while (ACCEPTED_RESIDUE[len % 16] == 0) len = std::min<std::uint64_t>(len + 1, U32_MAX);
        }
    }
    return static_cast<std::uint32_t>(len);
}

// Max-heap on pixel_count holding indices into boxes. The new box must already be in boxes, as its
// count is read here.
void ZarvelBoxHeap::add(ZarvelBoxHeap& heap, std::uint32_t box, const std::vector<MedianBox>& boxes) {
    std::size_t k = heap.slots.size();
    heap.slots.push_back(box);
    const std::uint32_t count = boxes[box].pixel_count;
    while (k > 0) {
        const std::size_t parent = (k - 1) / 2;
        // An equal count stops the climb, so a newcomer stays below an older box of the same size.
        // This decides which box is split first, and so the palette order.
        if (count <= boxes[heap.slots[parent]].pixel_count) break;
        heap.slots[k] = heap.slots[parent];
        k = parent;
    }
    heap.slots[k] = box;
}

// Takes out the box with the most pixels; the heap must not be empty. The last slot's box is sunk
// from the root to fill the gap.
std::uint32_t ZarvelBoxHeap::remove(ZarvelBoxHeap& heap, const std::vector<MedianBox>& boxes) {
    const std::uint32_t top = heap.slots[0];
    const std::uint32_t last = heap.slots.back();
    heap.slots.pop_back();
    if (heap.slots.empty()) return top;
    const std::uint32_t count = boxes[last].pixel_count;
    const std::size_t size = heap.slots.size();
    std::size_t k = 0;
    for (;;) {
        std::size_t child = 2 * k + 1;
        if (child >= size) break;
        // The left child wins a tie, because the right one has to be strictly larger.
        if (child + 1 < size && boxes[heap.slots[child + 1]].pixel_count > boxes[heap.slots[child]].pixel_count) {
            ++child;
        }
        // On a tie the child moves up and the sinking box goes deeper. With counts 9, 4, 4 the box
        // in slot 1 rises to the root and the one from slot 2 lands in slot 1. Changing this
        // comparison changes the split order.
        if (count > boxes[heap.slots[child]].pixel_count) break;
        heap.slots[k] = heap.slots[child];
        k = child;
    }
    heap.slots[k] = last;
    return top;
}

// Splits the box with the most pixels again and again until max_leaves exist or no box can be
// divided. Returns lists of colour indices, left to right through the split tree; n colours with
// max_leaves equal to n give one colour per leaf when the colours are distinct.
Result<Leaves> zarvel_median_cut_leaves(std::span<const std::uint8_t> colours, std::size_t n,
                                        std::span<const std::uint32_t> counts, std::size_t counts_len,
                                        std::size_t max_leaves, const error::WorkToken* token) {
    Steps steps(token);
    const auto channel = [&](std::uint32_t colour, int axis) { return colours[3 * std::size_t{colour} + axis]; };

    // 1-2. Hash order: (h mod L, h) ascending; unique per colour.
    const std::uint32_t table_len = median_cut_table_length(n);
    std::vector<std::uint64_t> hash_key(n);
    for (std::size_t i = 0; i < n; ++i) {
        TW_TRY_VOID(steps.tick());
        const std::uint32_t h = colour_hash(colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]);
        hash_key[i] = (std::uint64_t{h % table_len} << 32) | h;
    }
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return hash_key[a] < hash_key[b]; });
    // Inverse of order: the rank of each colour, so the sorts below can break ties with one
    // lookup.
    std::vector<std::uint32_t> hash_pos(n);
    for (std::size_t p = 0; p < n; ++p) hash_pos[order[p]] = static_cast<std::uint32_t>(p);

    // 3-4. The root's three channel lists.
    std::vector<MedianBox> boxes;
    // A tree with max_leaves leaves has 2 * max_leaves - 1 nodes, so the vector need not grow
    // during the splits.
    boxes.reserve(max_leaves > 1 ? 2 * max_leaves - 1 : 1);
    {
        MedianBox root;
        std::array<std::vector<std::uint32_t>*, 3> lists{&root.by_red, &root.by_green, &root.by_blue};
        for (int axis = 0; axis < 3; ++axis) {
            auto& list = *lists[axis];
            // Not a copy assignment: that instantiation has callers across the batch and stays out of line.
            list.assign(order.begin(), order.end());
            std::sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
                const std::uint8_t va = channel(a, axis), vb = channel(b, axis);
                // Descending, so front holds a list's highest value and back its lowest. The range
                // computation below relies on this.
                if (va != vb) return va > vb;
                return hash_pos[a] < hash_pos[b];
            });
        }
        std::uint32_t total = 0;
        for (std::size_t i = 0; i < counts_len; ++i) total += counts[i];  // wraps, as the reference
        root.pixel_count = total;
        boxes.push_back(std::move(root));
    }
    ZarvelBoxHeap heap;
    heap.slots.reserve(max_leaves + 1);
    ZarvelBoxHeap::add(heap, 0, boxes);

    // 5. Splits.
    std::vector<std::uint8_t> in_left(n, 0);
    // Each split turns one leaf into two, so max_leaves leaves take one split fewer.
    const std::size_t splits = max_leaves > 1 ? max_leaves - 1 : 0;
    for (std::size_t s = 0; s < splits; ++s) {
        TW_TRY_VOID(error::check_cancelled(token));
        std::uint32_t box_index = 0;
        Ranges rg{};
        bool found = false;
        while (!heap.slots.empty()) {  // never empty while max_leaves <= n, as callers guarantee
            box_index = ZarvelBoxHeap::remove(heap, boxes);
            const MedianBox& b = boxes[box_index];
            // A box without any spread is taken off the heap and not put back; it stays a leaf in
            // the tree.
            rg.r = channel(b.by_red.front(), 0) - channel(b.by_red.back(), 0);
            rg.g = channel(b.by_green.front(), 1) - channel(b.by_green.back(), 1);
            rg.b = channel(b.by_blue.front(), 2) - channel(b.by_blue.back(), 2);
            if (rg.r > 0 || rg.g > 0 || rg.b > 0) {  // volume above 1
                found = true;
                break;
            }
        }
        if (!found) break;
        // Ranges are weighted before comparison, so the widest channel need not win: ranges 20, 10
        // and 50 give 1540, 1500 and 1450, and red is chosen. On a tie red goes before green and
        // green before blue.
        const std::uint32_t fr = 77 * rg.r, fg = 150 * rg.g, fb = 29 * rg.b;
        const int axis = fb > std::max(fr, fg) ? 2 : (fg > fr ? 1 : 0);
        const MedianBox& box = boxes[box_index];
        const std::vector<std::uint32_t>& list = axis == 0 ? box.by_red : (axis == 1 ? box.by_green : box.by_blue);
        const std::size_t len = list.size();
        const auto count_of = [&](std::uint32_t colour) { return colour < counts_len ? counts[colour] : 0u; };

        std::uint32_t acc = 0;
        std::size_t i = 0;
        bool back_up = false;
        for (;;) {
            TW_TRY_VOID(steps.tick());
            if (i == len) {
                back_up = true;
                break;
            }
            // Walks from the highest value until more than half the pixels are passed. Counts 3,
            // 4, 3 stop after the second colour, as 14 exceeds 10. Exactly half is not enough.
            acc = add_sat(acc, count_of(list[i]));
            ++i;
            if (add_sat(acc, acc) > box.pixel_count) break;
        }
        if (!back_up) {
            // Colours sharing the value at the cut all go left, so the cut falls between two
            // different values.
            while (i < len && channel(list[i], axis) == channel(list[i - 1], axis)) {
                TW_TRY_VOID(steps.tick());
                acc = add_sat(acc, count_of(list[i]));
                ++i;
            }
            back_up = i == len;
        }
        if (back_up) {
            // The left side swallowed the whole list, so the colours with the lowest value are
            // handed back to the right. The chosen channel has a spread, so at least one colour
            // remains on the left and neither side is empty.
            const std::uint8_t v = channel(list[len - 1], axis);
            i = len;
            while (i > 0 && channel(list[i - 1], axis) == v) {
                TW_TRY_VOID(steps.tick());
                acc = sub_sat(acc, count_of(list[i - 1]));
                --i;
            }
        }

        // 5.4. Partition every list of the parent, keeping its order.
        for (std::size_t k = 0; k < i; ++k) in_left[list[k]] = 1;
        MedianBox left, right;
        const std::array<const std::vector<std::uint32_t>*, 3> parent{&box.by_red, &box.by_green, &box.by_blue};
        const std::array<std::vector<std::uint32_t>*, 3> lefts{&left.by_red, &left.by_green, &left.by_blue};
        const std::array<std::vector<std::uint32_t>*, 3> rights{&right.by_red, &right.by_green, &right.by_blue};
        for (int a = 0; a < 3; ++a) {
            lefts[a]->reserve(i);
            rights[a]->reserve(len - i);
            for (std::uint32_t c : *parent[a]) {
                TW_TRY_VOID(steps.tick());
                (in_left[c] ? lefts[a] : rights[a])->push_back(c);
            }
        }
        // Resets only the flags that were set, leaving the array clean for the next split without
        // a pass over all n colours.
        for (std::size_t k = 0; k < i; ++k) in_left[list[k]] = 0;
        left.pixel_count = acc;
        // Takes what the left side did not count; saturation keeps it at zero if acc is the
        // larger.
        right.pixel_count = sub_sat(box.pixel_count, acc);

        const auto li = static_cast<std::uint32_t>(boxes.size());
        boxes[box_index].is_split = true;
        boxes[box_index].left = li;
        boxes[box_index].right = li + 1;
        boxes.push_back(std::move(left));  // `box` and `list` are not used past this point
        boxes.push_back(std::move(right));
        ZarvelBoxHeap::add(heap, li, boxes);
        ZarvelBoxHeap::add(heap, li + 1, boxes);
    }

    // 6. Leaves left to right (an explicit stack: the tree may be as deep as it has leaves).
    Leaves leaves;
    leaves.reserve(max_leaves);
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
        const std::uint32_t b = stack.back();
        stack.pop_back();
        if (boxes[b].is_split) {
            // The right child is pushed first so that the left one is popped first, which gives
            // the left to right order.
            stack.push_back(boxes[b].right);
            stack.push_back(boxes[b].left);
        } else {
            leaves.push_back(boxes[b].by_red);
        }
    }
    return leaves;
}

}  // namespace tarnwick::codecs::gif::encode
