// The count-descending bucket sort shared by both octree quantisers. See octree_qsort.hpp.

#include "codecs/quantize/octree_qsort.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick::codecs::quantize {

namespace {

// Counts elementary steps and runs a checkpoint every 1024 of them; without a token it is free.
class Steps {
public:
    explicit Steps(const error::WorkToken* token) noexcept : token_(token) {}
    // Without a token the count does not even advance. With one, calls 1024, 2048 and so on ask
    // it. Calls between checkpoints return true even after a failure, so callers must unwind at
    // the first false.
    [[nodiscard]] bool tick() {
        if (!token_ || ++n_ % 1024 != 0) return true;
        auto r = error::check_cancelled(token_);
        if (!r) failure_ = std::move(r).error(), failed_ = true;
        return !failed_;
    }
    [[nodiscard]] bool failed() const noexcept { return failed_; }
    // Moves the error out, so it is meant to be called once, after a tick has returned false.
    [[nodiscard]] error::CodecError take() { return std::move(failure_); }

private:
    const error::WorkToken* token_;
    std::uint64_t n_ = 0;
    bool failed_ = false;
    error::CodecError failure_;
};

class Sorter {
public:
    Sorter(std::span<OctreeBucket> a, Steps& steps) noexcept : a_(a), steps_(steps) {}

    // Sorts lo .. lo + n; false once the token stopped the run.
    bool sort(std::size_t lo, std::size_t n) {
        // Each pass splits the range around a pivot, recurses into the smaller side and loops on
        // the larger one.
        for (;;) {
            // Also takes ranges of 0 and 1, for which the insertion loop does nothing; lo + n - 1
            // below therefore cannot wrap.
            if (n < 8) return insertion(lo, lo + n, 0);
            std::size_t pm = lo + n / 2;
            std::size_t pl = lo;
            std::size_t pn = lo + n - 1;
            // Larger ranges take a median of three medians. With n = 80 and lo = 0, d is 10 and
            // the samples are 0, 10, 20, then 30, 40, 50, then 59, 69, 79.
            if (n > 40) {
                const std::size_t d = n / 8;
                pl = median_of_three(a_, lo, lo + d, lo + 2 * d);
                pm = median_of_three(a_, pm - d, pm, pm + d);
                pn = median_of_three(a_, pn - 2 * d, pn - d, pn);
            }
            pm = median_of_three(a_, pl, pm, pn);
            // The pivot stays at lo during the whole split, so count(lo) is the value to compare
            // with.
            if (!exchange(lo, pm)) return false;
            bool swapped = false;

            // During the split, lo .. pa holds counts equal to the pivot, pa .. pb larger ones, pb
            // through pc unseen ones, pc + 1 through pd smaller ones, and the rest up to end equal
            // ones again.
            std::size_t pa = lo + 1, pb = lo + 1;
            std::size_t pc = lo + n - 1, pd = lo + n - 1;
            for (;;) {
                while (pb <= pc && count(pb) >= count(lo)) {
                    if (!steps_.tick()) return false;
                    if (count(pb) == count(lo)) {
                        if (!exchange(pa, pb)) return false;
                        ++pa;
                        swapped = true;
                    }
                    ++pb;
                }
                while (pb <= pc && count(pc) <= count(lo)) {
                    if (!steps_.tick()) return false;
                    if (count(pc) == count(lo)) {
                        if (!exchange(pc, pd)) return false;
                        --pd;
                        swapped = true;
                    }
                    --pc;  // pc >= pb - 1 >= lo here, so this never wraps
                }
                if (pb > pc) break;
                // Both scans have stopped, so pb holds a smaller count than the pivot and pc a
                // larger one; one exchange puts both on their proper side.
                if (!exchange(pb, pc)) return false;
                swapped = true;
                ++pb;
                --pc;
            }

            // Equal elements gathered at both ends move to the middle.
            const std::size_t end = lo + n;
            // Exchanging the shorter of the two runs is enough. With 3 equal and 5 larger cells, s
            // is 3 and the equal ones end up behind the larger.
            std::size_t s = std::min(pa - lo, pb - pa);
            if (!swap_ranges(lo, pb - s, s)) return false;
            s = std::min(pd - pc, end - pd - 1);
            if (!swap_ranges(pb, end - s, s)) return false;

            if (!swapped) {
                // Nothing moved: likely nearly sorted; a bounded insertion sort may finish it.
                const std::size_t limit = n / 4 + 1;
                std::size_t done = 0;
                // An abandoned attempt does no harm to the split: neighbours are exchanged only
                // when out of order, and the three parts are already in order among themselves, so
                // no cell crosses a boundary.
                if (!insertion_limited(lo, end, limit, done)) return false;
                if (done == 1) return true;
            }

            const std::size_t d1 = pb - pa;
            const std::size_t d2 = pd - pc;
            // The recursive call gets at most half of the range, which keeps the stack depth
            // logarithmic in n. The equal cells between the two sides are already in place.
            if (d1 <= d2) {
                if (d1 > 1 && !sort(lo, d1)) return false;
                if (d2 <= 1) return true;
                lo = end - d2;
                n = d2;
            } else {
                if (d2 > 1 && !sort(end - d2, d2)) return false;
                if (d1 <= 1) return true;
                n = d1;
            }
        }
    }

private:
    [[nodiscard]] std::uint32_t count(std::size_t i) const noexcept { return a_[i].count; }

    // The swap is complete before the checkpoint, so a stopped sort still leaves each bucket in
    // the span exactly once.
    bool exchange(std::size_t i, std::size_t j) {
        std::swap(a_[i], a_[j]);
        return steps_.tick();
    }

    bool swap_ranges(std::size_t i, std::size_t j, std::size_t s) {
        for (std::size_t k = 0; k < s; ++k) {
            if (!exchange(i + k, j + k)) return false;
        }
        return true;
    }

    // Unlimited insertion sort of lo .. end (limit 0 means none).
    bool insertion(std::size_t lo, std::size_t end, std::size_t) {
        for (std::size_t i = lo + 1; i < end; ++i) {
            // The strict comparison leaves cells with equal counts in their present order: 5, 9, 5
            // becomes 9, 5, 5 with the two fives unswapped.
            for (std::size_t j = i; j > lo && count(j) > count(j - 1); --j) {
                if (!exchange(j, j - 1)) return false;
            }
        }
        return true;
    }

    // Sets done to 1 when the sort finished within the limit, 0 when it was abandoned.
    bool insertion_limited(std::size_t lo, std::size_t end, std::size_t limit, std::size_t& done) {
        std::size_t exchanges = 0;
        for (std::size_t i = lo + 1; i < end; ++i) {
            for (std::size_t j = i; j > lo && count(j) > count(j - 1); --j) {
                if (!exchange(j, j - 1)) return false;
                if (++exchanges > limit) {
                    done = 0;
                    return true;
                }
            }
        }
        done = 1;
        return true;
    }

    std::span<OctreeBucket> a_;
    Steps& steps_;
};

}  // namespace

// Returns a position, not a count. Counts 5, 3, 4 give z. Ties matter because they decide which
// cell becomes the pivot: three equal counts give z, and equal x and y above z give x.
std::size_t median_of_three(std::span<const OctreeBucket> b, std::size_t x, std::size_t y, std::size_t z) noexcept {
    const std::uint32_t cx = b[x].count, cy = b[y].count, cz = b[z].count;
    if (cy < cx) {
        if (cz < cy) return y;
        return cz < cx ? z : x;
    }
    if (cz > cy) return y;
    return cz < cx ? x : z;
}

void apple_qsort_buckets(std::span<OctreeBucket> buckets) noexcept {
    Steps steps(nullptr);
    // With a null token no tick can return false, so the result carries nothing.
    Sorter(buckets, steps).sort(0, buckets.size());
}

Status apple_qsort_buckets_with_token(std::span<OctreeBucket> buckets, const error::WorkToken* token) {
    Steps steps(token);
    // On an error the buckets are left partly sorted.
    if (!Sorter(buckets, steps).sort(0, buckets.size())) return std::unexpected(steps.take());
    return {};
}

}  // namespace tarnwick::codecs::quantize
