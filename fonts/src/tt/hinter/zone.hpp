#pragma once
// A set of points the bytecode works on: the twilight zone, or a glyph with its four
// phantom points.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace glyphmill::tt::hinter::zone {

inline constexpr std::uint8_t TOUCH_X = 1;
inline constexpr std::uint8_t TOUCH_Y = 2;

// The allocator of a zone's arrays: an element made without a value is left unwritten, so a
// reused zone that grows writes no zeros that the next glyph's values then overwrite.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    UnfilledAllocator() noexcept = default;
    template <class U>
    UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using ZoneArray = std::vector<T, UnfilledAllocator<T>>;

struct GlyphZone {
    ZoneArray<std::int32_t> cur_x, cur_y;    // 26.6
    ZoneArray<std::int32_t> org_x, org_y;    // 26.6
    ZoneArray<std::int32_t> orus_x, orus_y;  // font units
    ZoneArray<std::uint8_t> flags;           // TOUCH_X, TOUCH_Y
    std::vector<std::uint16_t> contours;       // last point of each contour
    std::uint16_t n_points = 0;
    std::uint16_t n_contours = 0;

    GlyphZone() = default;
    GlyphZone(GlyphZone&&) noexcept = default;
    GlyphZone& operator=(GlyphZone&&) noexcept = default;
    // Copies as one block per array (the allocator would otherwise copy element by element).
    GlyphZone(const GlyphZone& other) { *this = other; }
    GlyphZone& operator=(const GlyphZone& other) {
        if (this == &other) return *this;
        copy_array(cur_x, other.cur_x);
        copy_array(cur_y, other.cur_y);
        copy_array(org_x, other.org_x);
        copy_array(org_y, other.org_y);
        copy_array(orus_x, other.orus_x);
        copy_array(orus_y, other.orus_y);
        copy_array(flags, other.flags);
        contours = other.contours;
        n_points = other.n_points;
        n_contours = other.n_contours;
        return *this;
    }

    // n points at the origin, no contours.
    [[nodiscard]] static GlyphZone with_points(std::size_t n) {
        GlyphZone z;
        for (auto* v : {&z.cur_x, &z.cur_y, &z.org_x, &z.org_y, &z.orus_x, &z.orus_y}) v->assign(n, 0);
        z.flags.assign(n, 0);
        z.n_points = static_cast<std::uint16_t>(n);
        return z;
    }
    // Every point back at the origin, untouched, with no contours, in the storage it has.
    void clear_points() {
        for (auto* v : {&cur_x, &cur_y, &org_x, &org_y, &orus_x, &orus_y}) std::fill(v->begin(), v->end(), 0);
        std::fill(flags.begin(), flags.end(), std::uint8_t{0});
        contours.clear();
        n_points = static_cast<std::uint16_t>(cur_x.size());
        n_contours = 0;
    }
    // This zone made n points with no contours, its storage kept: the caller writes every
    // value of the n points, which hold whatever the last glyph left.
    void resize_for_overwrite(std::size_t n) {
        for (auto* v : {&cur_x, &cur_y, &org_x, &org_y, &orus_x, &orus_y}) v->resize(n);
        flags.resize(n);
        contours.clear();
        n_points = static_cast<std::uint16_t>(n);
        n_contours = 0;
    }

    template <class T>
    static void copy_array(ZoneArray<T>& to, const ZoneArray<T>& from) {
        to.resize(from.size());
        std::copy(from.begin(), from.end(), to.begin());
    }

    // Whether i indexes a stored point (i is any stack value; negative ones never do).
    [[nodiscard]] bool stored(std::int64_t i) const noexcept {
        return i >= 0 && static_cast<std::uint64_t>(i) < cur_x.size();
    }
    [[nodiscard]] bool valid(std::int64_t i) const noexcept { return i >= 0 && i < n_points; }

    [[nodiscard]] std::pair<std::int32_t, std::int32_t> cur(std::int64_t i) const noexcept {
        return stored(i) ? std::pair{cur_x[static_cast<std::size_t>(i)], cur_y[static_cast<std::size_t>(i)]}
                         : std::pair{0, 0};
    }
    [[nodiscard]] std::pair<std::int32_t, std::int32_t> org(std::int64_t i) const noexcept {
        return stored(i) ? std::pair{org_x[static_cast<std::size_t>(i)], org_y[static_cast<std::size_t>(i)]}
                         : std::pair{0, 0};
    }
    [[nodiscard]] std::pair<std::int32_t, std::int32_t> orus(std::int64_t i) const noexcept {
        return stored(i) ? std::pair{orus_x[static_cast<std::size_t>(i)], orus_y[static_cast<std::size_t>(i)]}
                         : std::pair{0, 0};
    }
    void set_cur(std::int64_t i, std::int32_t x, std::int32_t y) noexcept {
        if (!stored(i)) return;
        cur_x[static_cast<std::size_t>(i)] = x;
        cur_y[static_cast<std::size_t>(i)] = y;
    }
    void set_org(std::int64_t i, std::int32_t x, std::int32_t y) noexcept {
        if (!stored(i)) return;
        org_x[static_cast<std::size_t>(i)] = x;
        org_y[static_cast<std::size_t>(i)] = y;
    }
    void add_flags(std::int64_t i, std::uint8_t bits) noexcept {
        if (i >= 0 && static_cast<std::uint64_t>(i) < flags.size()) flags[static_cast<std::size_t>(i)] |= bits;
    }
};

}  // namespace glyphmill::tt::hinter::zone
