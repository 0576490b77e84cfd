// COLR version 1: the paint graph of every base glyph, the clip boxes and the item variation store.

#include "colr_v1.hpp"

#include "../be_reader.hpp"

namespace glyphmill::ffi::handles {

namespace {

using Bytes = std::span<const std::uint8_t>;
using Kind = ColrV1PaintKind;

// Scales a whole number to 16.16: 3 becomes 196608.
constexpr std::int64_t FWORD = 65536;
// Scales a raw 2.14 value to 16.16: 0x4000, which is 1.0, becomes 65536.
constexpr std::int64_t F2DOT14 = 4;

// Drops the error and keeps only whether the read worked, which is why the readers here are made
// with an empty message.
template <class T>
std::optional<T> opt(Result<T> r) {
    if (!r) return std::nullopt;
    return *r;
}

// The format byte is kept so a caller can still tell which paint was not understood.
ColrV1Paint unsupported(std::uint8_t format) {
    ColrV1Paint p;
    p.kind = Kind::Unsupported;
    p.format = format;
    return p;
}

// Recursive descent over one COLR table: paint() checks the limits, read() picks a form by format,
// and the forms come back to paint() through child() or the layer list. Depth grows only where a
// paint can branch (layers, composite), while chain grows at each step down, so long single-child
// chains are bounded separately.
class PaintReader {
public:
    PaintReader(Bytes bytes, const std::optional<std::vector<std::uint64_t>>& layers) : r_(bytes, {}), layers_(layers) {}

    // A paint, or none for a position outside the table, a depth above 32 or a chain too long.
    std::optional<ColrV1Paint> paint(std::uint64_t pos, std::uint32_t depth, std::uint32_t chain) {
        // The position test must come before the format byte is fetched, since data() is indexed
        // without a check.
        if (depth > COLR_MAX_DEPTH || pos >= r_.size() || chain > COLR_MAX_CHAIN) return std::nullopt;
        const std::uint8_t format = r_.data()[pos];
        // Past the budget a paint becomes a leaf: nothing below it is read, yet its parent still
        // succeeds. This bounds graphs whose shared children would otherwise multiply.
        if (++count_ > COLR_MAX_PAINTS) return unsupported(format);
        // A paint that cannot be read turns into an unsupported one instead of none, so damage
        // stays at that node. A parent sees none only when the child's position or a limit is
        // refused.
        ColrV1Paint p = read(pos, format, depth, chain).value_or(unsupported(format));
        p.format = format;
        return p;
    }

private:
    // Widened to 64 bits so that callers can multiply by FWORD without overflow.
    std::optional<std::int64_t> i16(std::uint64_t at) { return opt(r_.i16(at)); }
    std::optional<std::uint16_t> u16(std::uint64_t at) { return opt(r_.u16(at)); }

    // The absolute position of the child at the 24-bit offset `at` of the paint at `pos`;
    // none for 0 or outside the table.
    std::optional<std::uint64_t> child_start(std::uint64_t pos, std::uint64_t at) {
        // Offsets count from the start of the paint, not from the field: a paint at 100 holding 12
        // has its child at 112.
        const auto off = opt(r_.u24(pos + at));
        if (!off || *off == 0 || pos + *off >= r_.size()) return std::nullopt;
        return pos + *off;
    }
    std::optional<ColrV1Paint> child(std::uint64_t pos, std::uint64_t at, std::uint32_t depth, std::uint32_t chain) {
        const auto start = child_start(pos, at);
        if (!start) return std::nullopt;
        return paint(*start, depth, chain);
    }

    // The line starts with an extend byte and a 16-bit stop count, 3 bytes in all, followed by
    // stops of 6 bytes, or 10 with a variation index.
    std::optional<ColrV1ColorLine> color_line(std::uint64_t pos, bool variable) {
        const auto start = child_start(pos, 1);
        if (!start) return std::nullopt;
        const auto extend = opt(r_.u8(*start));
        const auto count = u16(*start + 1);
        const std::uint64_t stop_size = variable ? 10 : 6;
        // This one check covers all the stops, so the loop dereferences its reads directly. Two
        // variable stops need 3 + 20 = 23 bytes; a count of zero gives a line without stops.
        if (!extend || !count || *extend > 2 || !r_.has(*start + 3, *count * stop_size)) return std::nullopt;
        ColrV1ColorLine line;
        line.extend = *extend;
        line.variable = variable;
        for (std::uint64_t i = 0; i < *count; ++i) {
            const std::uint64_t s = *start + 3 + i * stop_size;
            ColrV1ColorStop stop;
            stop.offset = *i16(s) * F2DOT14;
            stop.palette_index = *u16(s + 2);
            // Alpha stays raw 2.14, unlike the offset, which is scaled to 16.16.
            stop.alpha = static_cast<std::int16_t>(*i16(s + 4));
            stop.variable = variable;
            if (variable) stop.var_index_base = *r_.u32(s + 6);
            line.stops.push_back(stop);
        }
        return line;
    }

    // Reads the values at the positions given, each scaled; false when one is unreadable.
    bool values(ColrV1Paint& p, std::uint64_t pos, std::initializer_list<std::pair<std::uint64_t, std::int64_t>> fields,
                std::size_t first = 0) {
        // `first` is the slot in p.values where writing starts. On failure the earlier slots stay
        // written, so callers either clear the values or drop the paint.
        std::size_t i = first;
        for (const auto& [at, scale] : fields) {
            const auto v = i16(pos + at);
            if (!v) return false;
            p.values[i++] = *v * scale;
        }
        return true;
    }

    std::optional<ColrV1Paint> read(std::uint64_t pos, std::uint8_t format, std::uint32_t depth, std::uint32_t chain) {
        // Odd formats in this range go to read_other, have no case there and end up as
        // unsupported.
        if (format >= 14 && format <= 30 && format % 2 == 0) return read_single_child(pos, format, depth, chain);
        return read_other(pos, format, depth, chain);
    }

    // Out of line: a chain of single-child paints recurses once a paint, up to COLR_MAX_CHAIN
    // deep, and its frames must not carry the locals of the other forms.
    [[gnu::noinline]] std::optional<ColrV1Paint> read_other(std::uint64_t pos, std::uint8_t format, std::uint32_t depth,
                                                            std::uint32_t chain) {
        ColrV1Paint p;
        switch (format) {
            case 1: {
                const auto n = opt(r_.u8(pos + 1));
                const auto first = opt(r_.u32(pos + 2));
                // Fails when the table has no layer list at all. The sum is taken in 64 bits so a
                // large first index cannot wrap past the size test.
                if (!n || !first || !layers_ || std::uint64_t{*first} + *n > layers_->size()) return std::nullopt;
                p.kind = Kind::ColrLayers;
                for (std::uint64_t i = *first; i < std::uint64_t{*first} + *n; ++i) {
                    // The stored layer positions are already absolute. One refused layer gives up
                    // the whole list.
                    auto layer = paint((*layers_)[i], depth + 1, chain + 1);
                    if (!layer) return std::nullopt;
                    p.children.push_back(std::move(*layer));
                }
                return p;
            }
            case 2: {
                const auto index = u16(pos + 1);
                const auto alpha = i16(pos + 3);
                if (!index || !alpha) return std::nullopt;
                p.kind = Kind::Solid;
                p.palette_index = *index;
                p.alpha = static_cast<std::int16_t>(*alpha);
                return p;
            }
            case 4:
            case 5:
            case 6:
            case 8: {
                p.color_line = color_line(pos, format == 5);
                // Without a colour line the paint is unsupported; with one but unreadable fields
                // it becomes UnreadableGradient and keeps the line.
                if (!p.color_line) return std::nullopt;
                bool ok = false;
                if (format == 4 || format == 5) {
                    p.kind = Kind::LinearGradient;
                    ok = values(p, pos, {{4, FWORD}, {6, FWORD}, {8, FWORD}, {10, FWORD}, {12, FWORD}, {14, FWORD}});
                    if (ok && format == 5) {
                        // The variation index follows the six 2-byte fields at 4 to 15.
                        const auto base = opt(r_.u32(pos + 16));
                        ok = base.has_value();
                        p.variable = true;
                        p.var_index_base = base.value_or(0);
                    }
                } else if (format == 6) {
                    p.kind = Kind::RadialGradient;
                    // Split in two because the radii at 8 and 14 are unsigned and cannot go
                    // through values(). Slots 0 to 3 take the signed coordinates, slots 4 and 5
                    // the radii.
                    ok = values(p, pos, {{4, FWORD}, {6, FWORD}}) && values(p, pos, {{10, FWORD}, {12, FWORD}}, 2);
                    const auto r0 = u16(pos + 8);
                    const auto r1 = u16(pos + 14);
                    ok = ok && r0 && r1;
                    // A radius of 0x8000 or more does not fit 32 signed bits in 16.16.
                    if (ok) {
                        // A radius of 32767 gives 2147418112 and passes; 40000 would give
                        // 2621440000 and is held at 2147483647.
                        p.values[4] = std::min<std::int64_t>(std::int64_t{*r0} * FWORD, 0x7FFFFFFF);
                        p.values[5] = std::min<std::int64_t>(std::int64_t{*r1} * FWORD, 0x7FFFFFFF);
                    }
                } else {
                    p.kind = Kind::SweepGradient;
                    ok = values(p, pos, {{4, FWORD}, {6, FWORD}, {8, F2DOT14}, {10, F2DOT14}});
                }
                // Clears whatever was filled in before the failing read, the variable mark of
                // format 5 included.
                if (!ok) {
                    p.kind = Kind::UnreadableGradient;
                    p.values = {};
                    p.variable = false;
                    p.var_index_base = 0;
                }
                return p;
            }
            case 10: {
                // Depth is passed on unchanged because a single child does not branch; only the
                // chain grows.
                auto c = child(pos, 1, depth, chain + 1);
                const auto glyph = u16(pos + 4);
                if (!c || !glyph) return std::nullopt;
                p.kind = Kind::Glyph;
                p.glyph_id = *glyph;
                p.children.push_back(std::move(*c));
                return p;
            }
            case 11: {
                const auto glyph = u16(pos + 1);
                if (!glyph) return std::nullopt;
                // The referenced glyph is recorded by id and not followed, so glyphs naming each
                // other cause no recursion here.
                p.kind = Kind::ColrGlyph;
                p.glyph_id = *glyph;
                return p;
            }
            case 12: {
                auto c = child(pos, 1, depth, chain + 1);
                const auto affine = child_start(pos, 4);
                if (!c || !affine) return std::nullopt;
                for (std::uint64_t i = 0; i < 6; ++i) {
                    const auto v = opt(r_.u32(*affine + 4 * i));
                    if (!v) return std::nullopt;
                    // These are already 16.16, so no scale is applied.
                    p.values[i] = static_cast<std::int32_t>(*v);
                }
                p.kind = Kind::Transform;
                p.children.push_back(std::move(*c));
                return p;
            }
            case 32: {
                auto source = child(pos, 1, depth + 1, chain + 1);
                const auto mode = opt(r_.u8(pos + 4));
                if (!source || !mode) return std::nullopt;
                p.mode = *mode;
                p.children.push_back(std::move(*source));
                // A backdrop offset of 0 or outside the table leaves the source as the only child.
                // A backdrop with a valid position that paint() refuses fails the composite
                // instead.
                if (!child_start(pos, 5)) {
                    p.kind = Kind::CompositeWithoutBackdrop;
                    return p;
                }
                auto backdrop = child(pos, 5, depth + 1, chain + 1);
                if (!backdrop) return std::nullopt;
                p.kind = Kind::Composite;
                // Order matters to readers of the paint: children[0] is the source, children[1]
                // the backdrop.
                p.children.push_back(std::move(*backdrop));
                return p;
            }
            default: break;
        }
        return std::nullopt;
    }

    // The single-child forms from 14 to 30 (even): the child first, then the fields.
    std::optional<ColrV1Paint> read_single_child(std::uint64_t pos, std::uint8_t format, std::uint32_t depth,
                                                 std::uint32_t chain) {
        auto c = child(pos, 1, depth, chain + 1);
        if (!c) return std::nullopt;
        return single_child_fields(pos, format, std::move(*c));
    }

    // Runs after the recursion has returned, and out of line, so its paint takes no stack in the
    // frames of a chain.
    [[gnu::noinline]] std::optional<ColrV1Paint> single_child_fields(std::uint64_t pos, std::uint8_t format,
                                                                     ColrV1Paint&& child) {
        ColrV1Paint p;
        p.children.push_back(std::move(child));
        switch (format) {
            case 14:
                // The offsets stay whole font units here (scale 1), whereas the centres below are
                // 16.16.
                p.kind = values(p, pos, {{4, 1}, {6, 1}}) ? Kind::Translate : Kind::UnreadableTransform;
                break;
            case 16:
            case 18:
                if (!values(p, pos, {{4, F2DOT14}, {6, F2DOT14}})) return std::nullopt;
                // The centre goes to slots 2 and 3, the same place format 22 uses.
                if (format == 18 && !values(p, pos, {{8, FWORD}, {10, FWORD}}, 2)) return std::nullopt;
                p.kind = Kind::Scale;
                break;
            case 20:
            case 22:
                if (!values(p, pos, {{4, F2DOT14}})) return std::nullopt;
                // One factor serves both axes; copying it lets formats 20 and 22 share the Scale
                // kind.
                p.values[1] = p.values[0];
                if (format == 22 && !values(p, pos, {{6, FWORD}, {8, FWORD}}, 2)) return std::nullopt;
                p.kind = Kind::Scale;
                break;
            case 24:
            case 26:
                if (!values(p, pos, {{4, F2DOT14}})) return std::nullopt;
                p.kind = Kind::Rotate;
                // The centre follows the single angle in slots 1 and 2. If it is unreadable the
                // child survives, but the angle is cleared below with the rest.
                if (format == 26 && !values(p, pos, {{6, FWORD}, {8, FWORD}}, 1)) p.kind = Kind::UnreadableTransform;
                break;
            case 28:
            case 30:
                p.kind = values(p, pos, {{4, F2DOT14}, {6, F2DOT14}}) &&
                                 (format == 28 || values(p, pos, {{8, FWORD}, {10, FWORD}}, 2))
                             ? Kind::Skew
                             : Kind::UnreadableSkew;
                break;
            default: return std::nullopt;
        }
        if (p.kind == Kind::UnreadableTransform || p.kind == Kind::UnreadableSkew) p.values = {};
        return p;
    }

    BeReader r_;
    // Held by reference: the layer list must outlive the reader.
    const std::optional<std::vector<std::uint64_t>>& layers_;
    // Counts over the reader's whole life, not per glyph.
    std::uint32_t count_ = 0;
};

}  // namespace

// None when fewer than four bytes remain; FF FF FF FE reads as -2.
std::optional<std::int32_t> read_i32_be(Bytes bytes, std::size_t position) {
    const auto v = opt(BeReader(bytes, {}).u32(position));
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// Bad paints are kept as unsupported entries, but a damaged layer, base glyph or clip list rejects
// the whole table.
std::optional<ColrV1Data> parse_colr_v1_table(Bytes bytes, std::uint16_t axis_count) {
    const BeReader r(bytes, {});
    // 26 bytes cover the fields up to the clip offset at 22, so those reads are dereferenced
    // directly. The store offset at 30 lies beyond and is read as optional.
    if (bytes.size() < 26 || *r.u16(0) != 1) return std::nullopt;
    const std::uint64_t base_list = *r.u32(14);
    if (base_list == 0) return std::nullopt;
    ColrV1Data data;
    // A store that is absent or fails to parse does not reject the table.
    if (const auto store = opt(r.u32(30)); store && *store != 0)
        data.var_store = opt(tt::varstore::ItemVariationStore::parse(bytes, *store, axis_count));

    std::optional<std::vector<std::uint64_t>> layers;
    if (const std::uint64_t layer_list = *r.u32(18); layer_list != 0) {
        const auto count = opt(r.u32(layer_list));
        // Checked before reserve, so the count is bounded by the bytes really present.
        if (!count || !r.has(layer_list + 4, std::uint64_t{*count} * 4)) return std::nullopt;
        layers.emplace();
        layers->reserve(*count);
        for (std::uint64_t i = 0; i < *count; ++i) layers->push_back(layer_list + *r.u32(layer_list + 4 + 4 * i));
    }

    const auto count = opt(r.u32(base_list));
    if (!count || !r.has(base_list + 4, std::uint64_t{*count} * 6)) return std::nullopt;
    // One reader for all base glyphs, so they share a single paint budget.
    PaintReader reader(bytes, layers);
    for (std::uint64_t i = 0; i < *count; ++i) {
        const std::uint64_t rec = base_list + 4 + 6 * i;
        auto paint = reader.paint(base_list + *r.u32(rec + 2), 0, 0);
        // A later record for the same glyph replaces the earlier one. Format 255 marks a root
        // whose position lies outside the table.
        data.paints.insert_or_assign(*r.u16(rec), paint ? std::move(*paint) : unsupported(255));
    }

    if (const std::uint64_t clip = *r.u32(22); clip != 0) {
        const auto format = opt(r.u8(clip));
        const auto n = opt(r.u32(clip + 1));
        // A 5-byte header and 7 bytes a record: two boxes need 19 bytes.
        if (format != 1 || !n || !r.has(clip, 5 + std::uint64_t{*n} * 7)) return std::nullopt;
        for (std::uint64_t i = 0; i < *n; ++i) {
            const std::uint64_t rec = clip + 5 + 7 * i;
            // Box offsets count from the start of the clip list.
            const std::uint64_t at = clip + *r.u24(rec + 4);
            const auto box_format = opt(r.u8(at));
            if (!box_format || (*box_format != 1 && *box_format != 2) || !r.has(at + 1, 8)) return std::nullopt;
            ColrV1ClipBox box;
            box.start_glyph = *r.u16(rec);
            box.end_glyph = *r.u16(rec + 2);
            box.x_min = *r.i16(at + 1);
            box.y_min = *r.i16(at + 3);
            box.x_max = *r.i16(at + 5);
            box.y_max = *r.i16(at + 7);
            box.variable = *box_format == 2;
            if (box.variable) {
                const auto base = opt(r.u32(at + 9));
                // A variable box cut off before its index is kept and flagged, since the base of 0
                // alone could not be told from a real one.
                box.index_missing = !base;
                box.var_index_base = base.value_or(0);
            }
            data.clip_boxes.push_back(box);
        }
    }
    return data;
}

}  // namespace glyphmill::ffi::handles
