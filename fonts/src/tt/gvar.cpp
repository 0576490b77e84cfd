// Glyph variation deltas: the table, the tuple scalars, the packed point numbers and
// deltas, and the interpolation of untouched points.

#include "gvar.hpp"

#include <algorithm>
#include <cstdlib>

#include "../be_reader.hpp"

namespace glyphmill::tt::gvar {

namespace {

// Turns the bytes of a 'gvar' table into per-point movements for one glyph at one design location.
// parse_gvar checks the header and builds the GvarTable that glyph_deltas_fixed_inner later reads.
// For each tuple of the glyph, that method gets a scalar from the coordinates, unpacks point
// numbers and then x and y deltas, scales them, fills in the untouched points and adds the result
// to a running total. Structural errors in the header or tuple headers fail the call, while a
// tuple whose own data cannot be unpacked is left out of the sum.
FontError bad_font(const char* m) { return FontError::invalid_truetype_font(m); }
FontError bad_table(const char* m) { return FontError::invalid_table(m); }

// Computes a·b/d on magnitudes, with halves rounded away from zero, and puts the sign back when an
// odd number of inputs is negative. d must not be zero; tuple_scalar only passes non-zero
// differences or peaks.
std::int32_t mul_div(std::int64_t a, std::int64_t b, std::int64_t d) noexcept {
    const int negatives = (a < 0) + (b < 0) + (d < 0);
    const std::uint64_t q = (static_cast<std::uint64_t>(std::llabs(a)) * static_cast<std::uint64_t>(std::llabs(b)) +
                             static_cast<std::uint64_t>(std::llabs(d)) / 2) /
                            static_cast<std::uint64_t>(std::llabs(d));
    const auto r = static_cast<std::uint32_t>(q);
    return static_cast<std::int32_t>(negatives % 2 == 1 ? 0u - r : r);
}

// Gives x/y as a 16.16 ratio with halves rounded away from zero, so 3/2 becomes 0x18000. y must
// not be zero, which the segment interpolation ensures by testing for equal references first.
std::int32_t div_fix(std::int64_t x, std::int64_t y) noexcept {
    const std::uint64_t ax = static_cast<std::uint64_t>(std::llabs(x));
    const std::uint64_t ay = static_cast<std::uint64_t>(std::llabs(y));
    const auto r = static_cast<std::uint32_t>(((ax << 16) + ay / 2) / ay);
    return static_cast<std::int32_t>((x < 0) != (y < 0) ? 0u - r : r);
}

// Drops 16 fraction bits with halves going away from zero. Taking one off negative values makes
// -0x8000 round to -1, mirroring 0x8000 to 1; a plain shift would give 0 there.
std::int32_t round16(std::int64_t v) noexcept { return static_cast<std::int32_t>((v + 0x8000 - (v < 0 ? 1 : 0)) >> 16); }

// Adds modulo 2^32 through unsigned arithmetic, because extreme deltas from a font could otherwise
// overflow a signed sum, which is undefined in C++.
std::int32_t wrap_add(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Multiplies one factor per axis into a 16.16 weight, starting from 1.0; a single axis outside its
// range makes the whole tuple 0. Peaks are 2.14 and coordinates 16.16, hence the factor 4. With
// peak 16384 (1.0) and coordinate 32768 (0.5), p4 is 65536 and the weight becomes 32768, or 0.5.
std::int32_t tuple_scalar(const TupleHeader& h, std::span<const std::int32_t> coords) noexcept {
    std::int32_t s = 0x10000;
    for (std::size_t i = 0; i < h.peak.size(); ++i) {
        const std::int32_t p = h.peak[i];
        // A zero peak means the tuple does not depend on this axis, so the factor stays 1. It also
        // keeps p4 non-zero for the division below.
        if (p == 0) continue;
        // Axes without a supplied coordinate count as being at their default, 0, which switches
        // off a tuple that has a peak there.
        const std::int64_t c = i < coords.size() ? coords[i] : 0;
        if (c == 0) return 0;
        const std::int64_t p4 = std::int64_t{p} * 4;
        if (c == p4) continue;
        if (!h.intermediate) {
            if (!((0 < c && c < p4) || (p4 < c && c < 0))) return 0;
            s = mul_div(s, c, p4);
        } else {
            const std::int64_t s4 = std::int64_t{h.intermediate->first[i]} * 4;
            const std::int64_t e4 = std::int64_t{h.intermediate->second[i]} * 4;
            // Both ends are exclusive, so whichever side of the peak is taken below, its divisor
            // is positive. For start 0, peak 0.5, end 1.0 and coordinate 0.75, the falling side
            // gives (1.0 - 0.75) / (1.0 - 0.5) = 0.5.
            if (c <= s4 || c >= e4) return 0;
            s = c < p4 ? mul_div(s, c - s4, p4 - s4) : mul_div(s, e4 - c, e4 - p4);
        }
    }
    return s;
}

}  // namespace

Result<std::vector<std::int16_t>> read_tuple(std::span<const std::uint8_t> bytes, std::size_t offset,
                                             std::uint16_t axis_count) {
    const BeReader r(bytes, "gvar i16 out of range");
    std::vector<std::int16_t> t;
    t.reserve(axis_count);
    for (std::size_t i = 0; i < axis_count; ++i) t.push_back(GM_TRY(r.i16(offset + 2 * i)));
    return t;
}

Result<GvarTable> parse_gvar(std::span<const std::uint8_t> bytes, std::uint16_t glyph_count) {
    const BeReader r(bytes, "gvar table too short");
    if (!r.has(0, 20)) return std::unexpected(bad_font("gvar table too short"));
    if (GM_TRY(r.u16(0)) != 1 || GM_TRY(r.u16(2)) != 0) return std::unexpected(bad_table("unsupported gvar version"));
    GvarTable t;
    t.axis_count = GM_TRY(r.u16(4));
    const std::uint16_t shared_count = GM_TRY(r.u16(6));
    const std::uint64_t shared_offset = GM_TRY(r.u32(8));
    if (GM_TRY(r.u16(12)) != glyph_count) return std::unexpected(bad_table("gvar glyph count mismatch"));
    const bool long_offsets = (GM_TRY(r.u16(14)) & 1) != 0;
    const std::uint64_t array_offset = GM_TRY(r.u32(16));
    // The tuples must all be present before they are allocated.
    if (!r.has(shared_offset, 2 * std::uint64_t{shared_count} * t.axis_count))
        return std::unexpected(bad_font("gvar i16 out of range"));
    t.shared_tuples.reserve(shared_count);
    for (std::uint64_t k = 0; k < shared_count; ++k)
        t.shared_tuples.push_back(GM_TRY(read_tuple(bytes, shared_offset + 2 * k * t.axis_count, t.axis_count)));
    // Clamped to the table size, so the subtraction in the offset loop cannot go below zero and an
    // array offset past the end leaves every glyph with an empty range.
    t.data_offset = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), array_offset));
    const std::size_t entry = long_offsets ? 4 : 2;
    if (!r.has(20, entry * (std::uint64_t{glyph_count} + 1)))
        return std::unexpected(bad_font("gvar offset array out of range"));
    t.glyph_offsets.reserve(std::size_t{glyph_count} + 1);
    std::uint64_t highest = 0;
    for (std::uint64_t g = 0; g <= glyph_count; ++g) {
        // Short offsets are stored halved and are doubled here; long ones are used as read.
        const std::uint64_t raw = long_offsets ? GM_TRY(r.u32(20 + 4 * g)) : std::uint64_t{GM_TRY(r.u16(20 + 2 * g))} * 2;
        // The running maximum keeps the offsets non-decreasing. Raw offsets 10, 6, 20 are stored
        // as 10, 10, 20, so the first glyph gets an empty range instead of one with its end before
        // its start.
        highest = std::max(highest, t.data_offset + raw);
        t.glyph_offsets.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(highest, bytes.size()) - t.data_offset));
    }
    // The table keeps its own copy of all the bytes, so it does not depend on the caller's buffer,
    // and data_offset indexes straight into it.
    t.data.assign(bytes.begin(), bytes.end());
    return t;
}

Result<std::pair<std::vector<std::uint32_t>, std::size_t>> read_point_numbers(std::span<const std::uint8_t> bytes,
                                                                              std::size_t point_count) {
    if (bytes.empty()) return std::unexpected(bad_font("gvar point run missing count"));
    std::vector<std::uint32_t> points;
    // A single zero byte stands for all points of the glyph, so the list is written out as 0 to
    // point_count - 1.
    if (bytes[0] == 0) {
        points.resize(point_count);
        for (std::size_t i = 0; i < point_count; ++i) points[i] = static_cast<std::uint32_t>(i);
        return std::pair{std::move(points), std::size_t{1}};
    }
    std::size_t pos = 1;
    std::size_t count = bytes[0];
    // The high bit marks a two-byte count of 15 bits: 0x81 0x02 gives 258. A zero count in this
    // form yields an empty list, unlike the single zero byte above.
    if (bytes[0] & 0x80) {
        if (bytes.size() < 2) return std::unexpected(bad_font("gvar point count truncated"));
        count = (std::size_t{bytes[0] & 0x7Fu} << 8) | bytes[1];
        pos = 2;
        if (count == 0) return std::pair{std::move(points), pos};
    }
    points.reserve(count);
    // Numbers are stored as differences from the previous one, and the sum carries across runs.
    // The bytes 03 02 05 01 02 mean three points, a run of three byte-sized steps, and points 5, 6
    // and 8. Results are not checked against point_count here; the caller skips those that are too
    // large.
    std::uint32_t sum = 0;
    while (points.size() < count) {
        if (pos >= bytes.size()) return std::unexpected(bad_font("gvar point run truncated"));
        const std::uint8_t control = bytes[pos++];
        const std::size_t run = std::min<std::size_t>((control & 0x7F) + 1, count - points.size());
        const bool words = (control & 0x80) != 0;
        for (std::size_t i = 0; i < run; ++i) {
            if (words) {
                if (bytes.size() - pos < 2) return std::unexpected(bad_font("gvar u16 out of range"));
                sum += static_cast<std::uint32_t>((bytes[pos] << 8) | bytes[pos + 1]);
                pos += 2;
            } else {
                if (pos >= bytes.size()) return std::unexpected(bad_font("gvar point byte truncated"));
                sum += bytes[pos++];
            }
            points.push_back(sum);
        }
    }
    return std::pair{std::move(points), pos};
}

Result<std::pair<std::vector<std::int32_t>, std::size_t>> read_packed_deltas(std::span<const std::uint8_t> bytes,
                                                                             std::size_t count) {
    std::vector<std::int32_t> values;
    std::size_t pos = 0;
    if (count == 0) return std::pair{std::move(values), pos};
    // Each control byte gives at most 64 values, so a count the bytes cannot hold fails before
    // anything is allocated for it.
    values.reserve(std::min(count, bytes.size() * 64));
    while (values.size() < count) {
        if (pos >= bytes.size()) return std::unexpected(bad_font("gvar delta run truncated"));
        const std::uint8_t control = bytes[pos++];
        // A run is cut to the values still wanted, so exactly count values come back and the
        // caller can pair them with its points by index.
        const std::size_t run = std::min<std::size_t>((control & 0x3F) + 1, count - values.size());
        for (std::size_t i = 0; i < run; ++i) {
            // Zero runs take no data bytes, and this bit is tested before the word bit. With count
            // 5, the bytes 82 01 0A F6 unpack to 0, 0, 0, 10, -10 and four bytes are consumed.
            if (control & 0x80) {
                values.push_back(0);
            } else if (control & 0x40) {
                if (bytes.size() - pos < 2) return std::unexpected(bad_font("gvar i16 out of range"));
                values.push_back(static_cast<std::int16_t>((bytes[pos] << 8) | bytes[pos + 1]));
                pos += 2;
            } else {
                if (pos >= bytes.size()) return std::unexpected(bad_font("gvar delta byte truncated"));
                values.push_back(static_cast<std::int8_t>(bytes[pos++]));
            }
        }
    }
    return std::pair{std::move(values), pos};
}

// Works on x and y separately, since the reference with the lower coordinate may differ between
// them. The references must lie outside first..last, as they do in the calls from
// interpolate_gvar_deltas, because their deltas are read again while the points in between are
// being changed.
void interpolate_gvar_segment(std::span<const std::pair<std::int32_t, std::int32_t>> original, std::span<Delta> deltas,
                              std::size_t first, std::size_t last, std::size_t r1, std::size_t r2) {
    const std::size_t n = std::min(original.size(), deltas.size());
    if (r1 >= n || r2 >= n || first > last || last >= n) return;
    for (int axis = 0; axis < 2; ++axis) {
        const auto o = [&](std::size_t i) -> std::int64_t { return axis == 0 ? original[i].first : original[i].second; };
        const auto d = [&](std::size_t i) -> std::int32_t& { return axis == 0 ? deltas[i].first : deltas[i].second; };
        const std::size_t a = o(r1) <= o(r2) ? r1 : r2;
        const std::size_t b = a == r1 ? r2 : r1;
        const std::int64_t in1 = o(a), in2 = o(b);
        const std::int64_t out1 = wrap_add(in1, d(a)), out2 = wrap_add(in2, d(b));
        // When both references share a coordinate but move differently, no ratio exists, so the
        // points keep their deltas on this axis. If they move alike, each point takes one of the
        // two shift branches and the zero scale goes unused.
        if (in1 == in2 && out1 != out2) continue;
        const std::int32_t scale = in1 != in2 ? div_fix(out2 - out1, in2 - in1) : 0;
        for (std::size_t p = first; p <= last; ++p) {
            const std::int64_t op = o(p);
            std::int64_t moved = 0;
            // Points outside the references shift with the nearer one; those between are placed
            // proportionally. With references at 0 and 100 moving by 10 and 20, the scale is about
            // 1.1, so a point at 50 lands near 65 and gets a delta of about 15, while one at 120
            // gets 20.
            if (op <= in1)
                moved = op + d(a);
            else if (op >= in2)
                moved = op + d(b);
            else
                moved = out1 + round16(std::int64_t{scale} * (op - in1));
            d(p) = wrap_add(d(p), moved - op);
        }
    }
}

void interpolate_gvar_deltas(std::span<const std::pair<std::int32_t, std::int32_t>> original,
                             std::span<const std::uint16_t> contour_ends, std::span<const std::uint8_t> touched,
                             std::span<Delta> deltas, std::size_t limit) {
    limit = std::min({limit, original.size(), touched.size(), deltas.size()});
    std::size_t start = 0;
    for (const std::uint16_t end_index : contour_ends) {
        // Contour ends beyond the points are cut to them rather than trusted.
        if (start >= limit) break;
        // limit - 1 cannot wrap, because start < limit was just checked.
        const std::size_t end = std::min<std::size_t>(end_index, limit - 1);
        if (end < start) continue;
        std::size_t t = start;
        while (t <= end && !touched[t]) ++t;
        // A contour with no touched point is left as it is.
        if (t <= end) {
            std::size_t c = t;
            for (std::size_t p = t + 1; p <= end; ++p) {
                if (!touched[p]) continue;
                if (p > c + 1) interpolate_gvar_segment(original, deltas, c + 1, p - 1, c, p);
                c = p;
            }
            // The contour is closed, so the points after the last touched one and before the first
            // lie between those two. In a contour 0..7 with 2 and 5 touched, 3-4 were handled in
            // the loop, and 6-7 and 0-1 both use 5 and 2 as references.
            if (c != t) {
                if (c < end) interpolate_gvar_segment(original, deltas, c + 1, end, c, t);
                if (t > start) interpolate_gvar_segment(original, deltas, start, t - 1, c, t);
            } else {
                // With a single touched point there is nothing to interpolate between, so the rest
                // of the contour moves by that point's delta.
                for (std::size_t p = start; p <= end; ++p)
                    if (p != t) {
                        deltas[p].first = wrap_add(deltas[p].first, deltas[t].first);
                        deltas[p].second = wrap_add(deltas[p].second, deltas[t].second);
                    }
            }
        }
        start = std::size_t{end} + 1;
    }
}

Result<std::optional<std::vector<Delta>>> GvarTable::glyph_deltas_fixed_inner(const GvarTable& gvar,
                                                                               std::uint16_t glyph_index,
                                                                               std::size_t point_count,
                                                                               std::span<const std::int32_t> coordinates,
                                                                               const GvarOutline* outline) {
    using None = std::optional<std::vector<Delta>>;
    // Glyph g needs offsets g and g + 1, so an index without both counts as having no variation
    // data rather than as an error.
    if (std::size_t{glyph_index} + 1 >= gvar.glyph_offsets.size()) return None{};
    const std::size_t start = gvar.glyph_offsets[glyph_index];
    const std::size_t end = gvar.glyph_offsets[glyph_index + 1];
    if (start == end) return None{};
    if (gvar.data_offset + end > gvar.data.size() || end < start)
        return std::unexpected(bad_table("gvar glyph data out of range"));
    const std::span<const std::uint8_t> d(gvar.data.data() + gvar.data_offset + start, end - start);
    const std::size_t length = d.size();
    if (length < 4) return None{};
    const BeReader r(d, "gvar tuple header out of range");
    const std::uint16_t tuple_count = GM_TRY(r.u16(0));
    // This offset counts from the start of the glyph's own data, unlike the table's member of the
    // same name.
    const std::size_t data_offset = GM_TRY(r.u16(2));
    const std::size_t n = tuple_count & 0x0FFF;
    if (length < 4 * n + 4 || length < data_offset) return std::unexpected(bad_table("gvar tuple headers out of range"));

    std::vector<TupleHeader> headers;
    headers.reserve(n);
    std::size_t at = 4;
    for (std::size_t k = 0; k < n; ++k) {
        if (!r.has(at, 4)) return std::unexpected(bad_table("gvar tuple header out of range"));
        TupleHeader h;
        h.data_size = GM_TRY(r.u16(at));
        h.tuple_index = GM_TRY(r.u16(at + 2));
        at += 4;
        const std::size_t tuple_bytes = 2 * std::size_t{gvar.axis_count};
        // The optional tuples follow the four fixed bytes in the order peak, start, end, so at
        // must move past each one for the next header to be found. Without an embedded peak, the
        // low 12 bits pick a shared tuple.
        if (h.tuple_index & 0x8000) {
            if (!r.has(at, tuple_bytes)) return std::unexpected(bad_table("gvar embedded peak tuple out of range"));
            h.peak = GM_TRY(read_tuple(d, at, gvar.axis_count));
            at += tuple_bytes;
        } else {
            const std::size_t shared = h.tuple_index & 0x0FFF;
            if (shared >= gvar.shared_tuples.size()) return std::unexpected(bad_table("gvar shared tuple index out of range"));
            h.peak = gvar.shared_tuples[shared];
        }
        if (h.tuple_index & 0x4000) {
            if (!r.has(at, 2 * tuple_bytes)) return std::unexpected(bad_table("gvar intermediate tuple out of range"));
            h.intermediate = std::pair{GM_TRY(read_tuple(d, at, gvar.axis_count)),
                                       GM_TRY(read_tuple(d, at + tuple_bytes, gvar.axis_count))};
            at += 2 * tuple_bytes;
        }
        headers.push_back(std::move(h));
    }

    // Starts at zero for every point, so a glyph whose tuples all have weight 0 returns zero
    // deltas, not none.
    std::vector<Delta> total(point_count, Delta{0, 0});
    std::size_t pos = data_offset;
    std::optional<std::vector<std::uint32_t>> shared_points;
    if (tuple_count & 0x8000) {
        if (auto sp = read_point_numbers(d.subspan(pos), point_count)) {
            // The shared point numbers sit ahead of the first tuple's data, so pos has to pass
            // them before the loop.
            pos += sp->second;
            shared_points = std::move(sp->first);
        }
    }
    std::vector<std::uint32_t> all_points;
    std::vector<Delta> tuple_deltas;
    std::vector<std::uint8_t> touched_bits;
    for (const TupleHeader& h : headers) {
        const std::size_t tuple_start = pos;
        // pos advances before any of the skips below, so a tuple that is left out does not shift
        // where the next one starts.
        pos += h.data_size;
        if (tuple_start > length || h.data_size > length - tuple_start) continue;
        const std::int32_t scalar = tuple_scalar(h, coordinates);
        if (scalar == 0) continue;
        std::span<const std::uint8_t> tuple_data = d.subspan(tuple_start, h.data_size);
        const std::vector<std::uint32_t>* points = nullptr;
        std::vector<std::uint32_t> private_points;
        if (h.tuple_index & 0x2000) {
            auto pp = read_point_numbers(tuple_data, point_count);
            if (!pp) continue;
            private_points = std::move(pp->first);
            tuple_data = tuple_data.subspan(pp->second);
            points = &private_points;
        } else if (shared_points) {
            points = &*shared_points;
        } else {
            // The full list is built the first time a tuple needs it and reused by later ones.
            if (all_points.size() != point_count) {
                all_points.resize(point_count);
                for (std::size_t i = 0; i < point_count; ++i) all_points[i] = static_cast<std::uint32_t>(i);
            }
            points = &all_points;
        }
        auto xs = read_packed_deltas(tuple_data, points->size());
        if (!xs) continue;
        // All y deltas follow all x deltas, so they begin at the byte where the x reading stopped.
        auto ys = read_packed_deltas(tuple_data.subspan(xs->second), points->size());
        if (!ys) continue;
        // Cleared for each tuple, since interpolation may only see the movements of the tuple at
        // hand.
        tuple_deltas.assign(point_count, Delta{0, 0});
        touched_bits.assign(point_count, 0);
        bool covered = points->size() == point_count;
        for (std::size_t i = 0; i < points->size(); ++i) {
            const std::uint32_t p = (*points)[i];
            // Stays true only when the list is exactly 0, 1, 2 and so on to the last point; then
            // every point has its own delta and interpolation is skipped.
            covered = covered && p == i;
            if (p >= point_count) continue;
            // Font-unit deltas go to 16.16 before weighting, which keeps fractions: weight 0x8000
            // and delta 5 give 0x28000, or 2.5. Adding rather than assigning lets a point listed
            // twice collect both deltas.
            tuple_deltas[p].first =
                wrap_add(tuple_deltas[p].first, round16(std::int64_t{scalar} * (std::int64_t{xs->first[i]} * 65536)));
            tuple_deltas[p].second =
                wrap_add(tuple_deltas[p].second, round16(std::int64_t{scalar} * (std::int64_t{ys->first[i]} * 65536)));
            touched_bits[p] = 1;
        }
        // Runs on the already weighted deltas. The limit stops at the outline's own points, so
        // entries past them, such as the phantom points, keep only the deltas given to them
        // explicitly.
        if (!covered && outline != nullptr) {
            interpolate_gvar_deltas(outline->points, outline->contour_ends, touched_bits, tuple_deltas,
                                    std::min(point_count, outline->points.size()));
        }
        for (std::size_t p = 0; p < point_count; ++p) {
            total[p].first = wrap_add(total[p].first, tuple_deltas[p].first);
            total[p].second = wrap_add(total[p].second, tuple_deltas[p].second);
        }
    }
    return std::optional<std::vector<Delta>>(std::move(total));
}

}  // namespace glyphmill::tt::gvar
