#pragma once
// The one contour walk of the rasterisers: start point, implied conic midpoints, cubic
// pairs and the closing line. Private to grays.cpp and render.cpp; the stroker, whose
// walk has rules of its own, shares half_sum.

#include <cstdint>
#include <span>
#include <type_traits>

#include "font_types.hpp"
#include "glyphmill_result.hpp"

namespace glyphmill::outline_walk {

enum class Kind : std::uint8_t { Conic, On, Cubic };

// A point's tag from `tags` when it has one, else from its on-curve byte.
[[nodiscard]] inline std::uint8_t tag_of(std::span<const std::uint8_t> tags, std::span<const font::LoadedPoint> points,
                                         std::size_t i) noexcept {
    return i < tags.size() ? static_cast<std::uint8_t>(tags[i] & 3) : static_cast<std::uint8_t>(points[i].on_curve ? 1 : 0);
}
[[nodiscard]] inline Kind kind_of(std::uint8_t tag) noexcept {
    return tag == 1 ? Kind::On : tag == 0 ? Kind::Conic : Kind::Cubic;
}

[[nodiscard]] inline std::unexpected<FontError> fail(const char* m) {
    return std::unexpected(FontError::invalid_outline(m));
}

// (a + b) / 2 rounding toward zero, the sum wrapping at the coordinate's width.
template <class T>
[[nodiscard]] T half_sum(T a, T b) noexcept {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<T>(static_cast<U>(a) + static_cast<U>(b)) / 2);
}

// Walks the first min(limit, contours) contours. `point(i)` gives point i in the sink's
// coordinates (P with x, y); `mid(a, b)` the implied on-curve point between two conics.
// The sink has move_to(P), line_to(P), conic_to(P, P), cubic_to(P, P, P) and
// end_contour(), and `conic_start_underflow` selects the monochrome walker's check.
template <class Sink, class PointFn>
Status walk(std::span<const std::uint16_t> contours, std::span<const font::LoadedPoint> points,
            std::span<const std::uint8_t> tags, std::uint32_t limit, bool conic_start_underflow, PointFn point,
            Sink& sink) {
    using P = decltype(point(std::size_t{0}));
    const auto mid = [](const P& a, const P& b) {
        P m = a;
        m.x = half_sum(a.x, b.x);
        m.y = half_sum(a.y, b.y);
        return m;
    };
    std::int32_t prev_end = -1;
    for (std::size_t c = 0; c < contours.size() && c < limit; ++c) {
        std::int32_t last = static_cast<std::int16_t>(contours[c]);
        if (last <= prev_end) return fail("outline: contour end before start");
        if (static_cast<std::size_t>(last) >= points.size()) return fail("outline: contour end past the last point");
        const auto first = static_cast<std::size_t>(prev_end + 1);
        prev_end = last;
        const auto kind = [&](std::size_t i) { return kind_of(tag_of(tags, points, i)); };
        P start{};
        std::size_t next = first + 1;
        switch (kind(first)) {
            case Kind::Cubic:
                return fail("outline: contour starts with cubic");
            case Kind::Conic:
                if (kind(static_cast<std::size_t>(last)) == Kind::On) {
                    if (conic_start_underflow && last == 0) return fail("outline: conic start underflow");
                    start = point(static_cast<std::size_t>(last));
                    last -= 1;
                } else {
                    start = mid(point(first), point(static_cast<std::size_t>(last)));
                }
                next = first;
                break;
            case Kind::On:
                start = point(first);
                break;
        }
        sink.move_to(start);
        const auto end = static_cast<std::size_t>(last);
        bool closed = false;
        std::size_t i = next;
        while (i <= end && !closed) {
            switch (kind(i)) {
                case Kind::On:
                    sink.line_to(point(i));
                    ++i;
                    break;
                case Kind::Conic: {
                    P control = point(i++);
                    for (;;) {
                        if (i > end) {
                            sink.conic_to(control, start);
                            closed = true;
                            break;
                        }
                        const Kind k = kind(i);
                        if (k == Kind::Conic) {
                            const P n = point(i++);
                            sink.conic_to(control, mid(control, n));
                            control = n;
                        } else if (k == Kind::On) {
                            sink.conic_to(control, point(i++));
                            break;
                        } else {
                            return fail("outline: expected conic tag");
                        }
                    }
                    break;
                }
                case Kind::Cubic: {
                    if (i + 1 > end || tag_of(tags, points, i + 1) != 2) return fail("outline: bad cubic tag sequence");
                    const P c1 = point(i);
                    const P c2 = point(i + 1);
                    if (i + 2 <= end) {
                        sink.cubic_to(c1, c2, point(i + 2));
                        i += 3;
                    } else {
                        sink.cubic_to(c1, c2, start);
                        closed = true;
                    }
                    break;
                }
            }
        }
        if (!closed) sink.line_to(start);
        sink.end_contour();
    }
    return {};
}

}  // namespace glyphmill::outline_walk
