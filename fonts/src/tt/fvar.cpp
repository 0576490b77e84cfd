// The 'fvar' table: the design axes and named instances of a variable font.

#include "fvar.hpp"

#include "../be_reader.hpp"

namespace glyphmill::tt::fvar {

namespace {
FontError fail(const char* m) { return FontError::invalid_truetype_font(m); }
}  // namespace

// Unlike the readers of optional tables, this one reports what was wrong as an error. Sizes and
// counts are settled first, then axes and instances are copied in file order.
Result<FvarTable> parse_fvar(std::span<const std::uint8_t> bytes) {
    const BeReader r(bytes, "fvar instance array too short");
    if (!r.has(0, 20)) return std::unexpected(fail("fvar table too short (need 20 bytes)"));
    if (GM_TRY(r.u32(0)) != 0x00010000) return std::unexpected(fail("unsupported fvar version"));
    const std::uint64_t axes_offset = GM_TRY(r.u16(4));
    const std::uint16_t axis_count = GM_TRY(r.u16(8));
    const std::uint16_t axis_size = GM_TRY(r.u16(10));
    const std::uint16_t instance_count = GM_TRY(r.u16(12));
    const std::uint16_t instance_size = GM_TRY(r.u16(14));
    // The upper bound keeps the instance size within 16 bits: 0x3FFE axes need 65532 bytes, or
    // 65534 with the optional name, while 0x3FFF would need 65536.
    if (axis_count == 0 || axis_count >= 0x3FFF) return std::unexpected(fail("invalid fvar axis count"));
    if (axis_size != 20) return std::unexpected(fail("invalid fvar axis size"));
    // An instance has a name id, flags and four bytes per axis, then perhaps a PostScript name id.
    // With two axes the size is therefore 12 or 14.
    const std::uint32_t plain = 4u * axis_count + 4;
    if (instance_size != plain && instance_size != plain + 2) return std::unexpected(fail("invalid fvar instance size"));
    if (instance_count >= 0x7F00) return std::unexpected(fail("invalid fvar instance count"));
    const std::uint64_t instances_offset = axes_offset + 20 * std::uint64_t{axis_count};
    // The instances follow the axes directly, so this one bound also covers the axis array, even
    // with no instances. The 64-bit arithmetic cannot wrap.
    if (instances_offset + std::uint64_t{instance_size} * instance_count > bytes.size())
        return std::unexpected(fail("fvar instance array too short"));
    FvarTable t;
    t.axis_count = axis_count;
    t.instance_count = instance_count;
    t.axes.reserve(axis_count);
    for (std::uint64_t i = 0; i < axis_count; ++i) {
        const std::uint64_t at = axes_offset + 20 * i;
        FvarAxis a;
        a.tag = GM_TRY(r.u32(at));
        // The cast keeps the bits and restores the sign, so 0xFFFF0000 becomes -1.0 in 16.16.
        a.minimum = static_cast<std::int32_t>(GM_TRY(r.u32(at + 4)));
        a.default_ = static_cast<std::int32_t>(GM_TRY(r.u32(at + 8)));
        a.maximum = static_cast<std::int32_t>(GM_TRY(r.u32(at + 12)));
        a.flags = GM_TRY(r.u16(at + 16));
        a.name_id = GM_TRY(r.u16(at + 18));
        t.axes.push_back(a);
    }
    t.instances.reserve(instance_count);
    for (std::uint64_t k = 0; k < instance_count; ++k) {
        const std::uint64_t at = instances_offset + k * instance_size;
        FvarInstance inst;
        // The two bytes after this id are the instance flags, which are not kept; coordinates
        // start at at + 4.
        inst.subfamily_name_id = GM_TRY(r.u16(at));
        inst.coordinates.reserve(axis_count);
        for (std::uint64_t i = 0; i < axis_count; ++i)
            inst.coordinates.push_back(static_cast<std::int32_t>(GM_TRY(r.u32(at + 4 + 4 * i))));
        if (instance_size == plain + 2) {
            const std::uint16_t id = GM_TRY(r.u16(at + plain));
            // 0xFFFF means no name, so it gives the same empty optional as the shorter instance
            // form.
            if (id != 0xFFFF) inst.postscript_name_id = id;
        }
        t.instances.push_back(std::move(inst));
    }
    return t;
}

}  // namespace glyphmill::tt::fvar
