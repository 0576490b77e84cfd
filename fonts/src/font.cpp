// The face record, the size metrics of a face and the finishing of a face.
// See also tables.hpp (the shared FontData) and autohint/globals.hpp.

#include "font.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "be_reader.hpp"
#include "fixed.hpp"
#include "tt/hinter/exec.hpp"
#include "glyphmill_once_cell.hpp"

namespace glyphmill::font {

namespace {

using fixed::div_fix;
using fixed::mul_fix;

// Turns requested sizes into SizeMetrics and installs them in a Font. A request passes through
// winfnt_request_metrics or request_metrics, while the SizeMetrics factories start from a
// character or pixel size; outline faces then get their vertical metrics from with_face_metrics,
// and bitmap-only faces first look for an exact strike. install_size is the common end: it stores
// the metrics, copies them into the working SizeState inside the FontData through
// sync_active_size_metrics, then renews the hinting caches. The rest builds a Font from its
// FontData and answers questions about its kind, charmap and format.
constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t PPEM_LIMIT = 0x10000;

bool fits_i32(std::int64_t v) noexcept { return v >= I32_MIN && v <= I32_MAX; }

// round(size x 64) as a 26.6 value; sizes that are not finite or do not fit become 0.
std::int64_t char_size_26_6(float size) noexcept {
    const double v = std::round(static_cast<double>(size) * 64.0);
    // Converting a NaN or an out-of-range double to an integer is undefined, so this test must
    // come before the cast. 12.0 gives 768.
    if (!std::isfinite(v) || std::fabs(v) > 1e15) return 0;
    return static_cast<std::int64_t>(v);
}

// The metrics of a bitmap-only face's strike of exactly these ppems.
std::optional<SizeMetrics> strike_size(std::int64_t x_ppem, std::int64_t y_ppem, const tables::FontData& fd) {
    // Tested before the casts to 16 bits, which would otherwise wrap a large ppem onto some small
    // strike. fd.sbit is dereferenced below, so every caller asks is_bitmap_only() first.
    if (x_ppem > 0xFFFF || y_ppem > 0xFFFF) return std::nullopt;
    const auto sm = tt::sbit::SbitTable::strike_metrics_for_ppem(fd.sbit->strikes, static_cast<std::uint16_t>(x_ppem),
                                                                 static_cast<std::uint16_t>(y_ppem));
    if (!sm) return std::nullopt;
    SizeMetrics m;
    m.x_ppem = static_cast<std::uint16_t>(x_ppem);
    m.y_ppem = static_cast<std::uint16_t>(y_ppem);
    // The scales come from the ppems and the em, while the vertical metrics and the advance are
    // the strike's own.
    m.x_scale = div_fix(x_ppem * 64, fd.head.units_per_em);
    m.y_scale = div_fix(y_ppem * 64, fd.head.units_per_em);
    m.char_width = m.x_ppem * 64;
    m.char_height = m.y_ppem * 64;
    m.ascender = sm->ascender;
    m.descender = sm->descender;
    // The height is read as a signed 16-bit number, so 0xFFFF counts as -1 and gives -64.
    m.height = static_cast<std::int16_t>(sm->height) * 64;
    m.max_advance = sm->max_advance;
    return m;
}

// A 64-bit DivFix for the size request, whose scales may not fit 32 bits; |a| < 2^47.
std::int64_t div_fix_64(std::int64_t a, std::int64_t b) noexcept {
    if (b == 0) return 0x7FFFFFFF;
    const std::uint64_t ua = a < 0 ? 0 - static_cast<std::uint64_t>(a) : static_cast<std::uint64_t>(a);
    const std::uint64_t ub = b < 0 ? 0 - static_cast<std::uint64_t>(b) : static_cast<std::uint64_t>(b);
    // The bound on |a| keeps the shifted value below 2^63. Half the divisor rounds to nearest, and
    // the sign is put back afterwards.
    const auto q = static_cast<std::int64_t>(((ua << 16) + (ub >> 1)) / ub);
    return (a < 0) != (b < 0) ? -q : q;
}

// (v x resolution + 36) / 72, or v for resolution 0; none on overflow.
std::optional<std::int64_t> scale_by_resolution(std::int64_t v, std::uint32_t resolution) noexcept {
    if (resolution == 0) return v;
    std::int64_t p = 0;
    // Points become pixels here, both in 26.6: 12 points are 768, and at 96 dpi (768 × 96 + 36) /
    // 72 gives 1024, or 16 pixels.
    if (__builtin_mul_overflow(v, std::int64_t{resolution}, &p) || __builtin_add_overflow(p, 36, &p)) return std::nullopt;
    return p / 72;
}

std::uint32_t res_or_72(std::uint32_t r) noexcept { return r == 0 ? 72 : r; }

// constinit guarantees constant initialisation, so the holder is ready even for calls made while
// other statics are being constructed.
constinit Lazy<tables::FontData*> g_empty_font_data;

const tables::FontData& empty_font_data() {
    return *g_empty_font_data.get([] { return new tables::FontData; });  // never destroyed: calls may still run at exit
}

// A Windows FNT face holds one fixed size, so a request can only match it or fail; nothing is
// scaled.
std::variant<SizeMetrics, SizeRequestStatus> winfnt_request_metrics(const WinFntHeader& fnt, const SizeRequest& req) {
    using S = SizeRequestStatus;
    const std::int64_t y_res = fnt.vert_res == 0 ? 72 : fnt.vert_res;
    // The nominal size in pixels, rounded to whole pixels in 26.6: 10 points at 96 dpi give 853,
    // then 832, or 13 pixels.
    const std::int64_t nominal = (((std::int64_t{fnt.points} * 64 * y_res + 32) / 72) + 32) & ~std::int64_t{63};
    const std::int64_t cap = std::int64_t{fnt.pix_height} * 64;
    // The ppem may not exceed the pixel height of the glyph cell.
    const std::int64_t y_ppem26 = std::min(nominal, cap);
    const auto h = scale_by_resolution(req.height, req.vert_resolution);
    std::int64_t rounded = 0;
    // An overflow in the conversion, or in adding the half pixel, counts as a size that does not
    // match.
    if (!h || __builtin_add_overflow(*h, 32, &rounded)) return S::InvalidPixelSize;
    switch (req.type) {
        case SizeRequestType::Nominal:
            // Nominal compares whole pixels with the capped ppem, RealDim with the full cell
            // height; other request types are not supported here.
            if ((rounded >> 6) != (y_ppem26 >> 6)) return S::InvalidPixelSize;
            break;
        case SizeRequestType::RealDim:
            if ((rounded >> 6) != fnt.pix_height) return S::InvalidPixelSize;
            break;
        default: return S::UnimplementedFeature;
    }
    // When the cap applied, the point size is worked back from the pixel height; 4608 is 72 × 64.
    // A height of 16 at 96 dpi gives 768, or 12 points.
    const std::int64_t size26 = nominal > cap ? (cap / 64 * 4608 + y_res / 2) / y_res : std::int64_t{fnt.points} * 64;
    SizeMetrics m;
    m.x_scale = m.y_scale = 0x10000;
    m.ascender = fnt.ascent * 64;
    // Negative below the baseline: ascent 13 in a cell of 16 gives -3 pixels, stored as -192.
    m.descender = (fnt.ascent - fnt.pix_height) * 64;
    m.height = static_cast<std::int16_t>(fnt.pix_height + fnt.external_leading) * 64;
    m.max_advance = fnt.max_width * 64;
    m.x_res = res_or_72(req.hori_resolution);
    m.y_res = res_or_72(req.vert_resolution);
    // Keeps the size as it was requested, before the resolution is applied; the font's own size
    // steps in only when the value does not fit 32 bits.
    m.char_width = static_cast<std::int32_t>(fits_i32(req.width) ? req.width : size26);
    m.char_height = static_cast<std::int32_t>(fits_i32(req.height) ? req.height : size26);
    const std::int64_t x_res = fnt.horiz_res == 0 ? 72 : fnt.horiz_res;
    m.x_ppem = static_cast<std::uint16_t>(std::min<std::int64_t>(((x_res * size26 + 36) / 72 + 32) >> 6, 0xFFFF));
    // 0x3FFFC0 is 0xFFFF × 64, so larger values saturate instead of wrapping in the cast.
    m.y_ppem = static_cast<std::uint16_t>(y_ppem26 >= 0x3FFFC0 ? 0xFFFF : y_ppem26 >> 6);
    return m;
}

// Picks the design box the request is measured against, derives the two scales from it, then the
// ppems from the scales. It returns a status instead of metrics as soon as a value is out of
// range, and changes nothing in the face.
std::variant<SizeMetrics, SizeRequestStatus> request_metrics(const tables::FontData& fd, bool truetype,
                                                             const SizeRequest& req) {
    using S = SizeRequestStatus;
    // Negative sizes have no meaning; refusing them keeps every ppem below in range.
    if (req.width < 0 || req.height < 0) return S::InvalidPixelSize;
    const std::int64_t upem = fd.head.units_per_em;
    const std::int64_t line = std::int64_t{fd.hhea.ascender} - fd.hhea.descender;
    std::int64_t w = 0, h = 0;
    switch (req.type) {
        case SizeRequestType::Nominal: w = h = upem; break;
        case SizeRequestType::RealDim: w = h = line; break;
        case SizeRequestType::Bbox:
            w = std::int64_t{fd.head.x_max} - fd.head.x_min;
            h = std::int64_t{fd.head.y_max} - fd.head.y_min;
            break;
        // Cell and Scales both land here, though Scales never uses the box.
        default:
            w = fd.hhea.advance_width_max;
            h = line;
            break;
    }
    // A bounding box or line with swapped ends still has a usable extent.
    w = w < 0 ? -w : w;
    h = h < 0 ? -h : h;
    std::int64_t x_scale = 0, y_scale = 0, sw = 0, sh = 0;
    if (req.type == SizeRequestType::Scales) {
        // For Scales the width and height are the 16.16 scales themselves; a zero one takes the
        // value of the other.
        x_scale = req.width == 0 ? req.height : req.width;
        y_scale = req.height == 0 ? req.width : req.height;
        if (!fits_i32(x_scale) || !fits_i32(y_scale)) return S::InvalidPixelSize;
    } else {
        const auto rw = scale_by_resolution(req.width, req.hori_resolution);
        const auto rh = scale_by_resolution(req.height, req.vert_resolution);
        if (!rw || !rh) return S::InvalidPixelSize;
        sw = *rw;
        sh = *rh;
        // With the width alone given, both axes share its scale and the height follows from the
        // proportions of the box.
        if (req.width != 0 && req.height == 0) {
            if (w == 0) return S::DivideByZero;
            if (!fits_i32(sw)) return S::InvalidPixelSize;
            x_scale = y_scale = div_fix_64(sw, w);
            sh = fixed::ft_mul_div_long(sw, h, w);
        } else {
            // The height leads from here on. A width of zero copies its scale, and with both zero
            // the scales and ppems come out as 0.
            if (h == 0) return S::DivideByZero;
            if (!fits_i32(sh)) return S::InvalidPixelSize;
            y_scale = div_fix_64(sh, h);
            if (req.width == 0) {
                x_scale = y_scale;
                sw = fixed::ft_mul_div_long(sh, w, h);
            } else {
                if (w == 0) return S::DivideByZero;
                if (!fits_i32(sw)) return S::InvalidPixelSize;
                x_scale = div_fix_64(sw, w);
            }
        }
        // The smaller scale goes to both axes, so that the cell fits the request in width and in
        // height.
        if (req.type == SizeRequestType::Cell) x_scale = y_scale = std::min(x_scale, y_scale);
    }
    // Outside Nominal, sw and sh measure another box than the em, so the em size is recomputed
    // from the scales. With a line of 1200 units, an em of 1000 and a height of 768, the scale is
    // 41943 and sh becomes 640: 10 ppem for a line of 12 pixels.
    if (req.type != SizeRequestType::Nominal) {
        if (!fits_i32(x_scale) || !fits_i32(y_scale)) return S::InvalidPixelSize;
        sw = mul_fix(x_scale, upem);
        sh = mul_fix(y_scale, upem);
    }
    const std::int64_t x_ppem = (sw + 32) >> 6;
    const std::int64_t y_ppem = (sh + 32) >> 6;
    // Must precede the narrowing casts below and in strike_size; the ppems are stored in 16 bits.
    if (x_ppem > 0xFFFF || y_ppem > 0xFFFF || x_ppem < 0 || y_ppem < 0) return S::InvalidPixelSize;
    // TrueType outlines refuse a ppem of zero; other faces may go on with it.
    if (truetype && (x_ppem == 0 || y_ppem == 0)) return S::InvalidPpem;
    if (fd.is_bitmap_only()) {
        // No nearest strike is chosen: a request that rounds to ppems without a strike fails.
        auto m = strike_size(x_ppem, y_ppem, fd);
        if (!m) return S::InvalidPixelSize;
        return *m;
    }
    SizeMetrics m;
    m.x_scale = static_cast<std::int32_t>(x_scale);
    m.y_scale = static_cast<std::int32_t>(y_scale);
    m.x_ppem = static_cast<std::uint16_t>(x_ppem);
    m.y_ppem = static_cast<std::uint16_t>(y_ppem);
    m.x_res = res_or_72(req.hori_resolution);
    m.y_res = res_or_72(req.vert_resolution);
    m.char_width = fits_i32(req.width) ? static_cast<std::int32_t>(req.width) : 0;
    m.char_height = fits_i32(req.height) ? static_cast<std::int32_t>(req.height) : 0;
    return SizeMetrics::with_face_metrics(m, fd);
}

}  // namespace

// Chooses the source of the line metrics in font units. The order is: the OS/2 typo values if bit
// 0x80 of fs_selection asks for them, hhea if either value is non-zero, typo on the same
// condition, then the win values. Without any of these the FaceUnits defaults stay.
FaceUnits face_units(const tables::FontData& fd) noexcept {
    FaceUnits u;
    const auto typo = [&](const tt::os2::Os2Table& os2) {
        u.ascender = os2.s_typo_ascender;
        u.descender = os2.s_typo_descender;
        u.height = std::int32_t{os2.s_typo_ascender} - os2.s_typo_descender + os2.s_typo_line_gap;
    };
    if (fd.os2 && (fd.os2->fs_selection & 0x80) != 0) {
        typo(*fd.os2);
    } else if (fd.hhea.ascender != 0 || fd.hhea.descender != 0) {
        u.ascender = fd.hhea.ascender;
        u.descender = fd.hhea.descender;
        u.height = std::int32_t{fd.hhea.ascender} - fd.hhea.descender + fd.hhea.line_gap;
    } else if (fd.os2 && (fd.os2->s_typo_ascender != 0 || fd.os2->s_typo_descender != 0)) {
        typo(*fd.os2);
    } else if (fd.os2) {
        u.ascender = fd.os2->us_win_ascent;
        // The win descent counts downwards as a positive number, so it is negated here but added
        // to the height, which gets no line gap.
        u.descender = -std::int32_t{fd.os2->us_win_descent};
        u.height = std::int32_t{fd.os2->us_win_ascent} + fd.os2->us_win_descent;
    }
    return u;
}

std::uint8_t FaceKind::fixed_pitch() const noexcept {
    // A payload of another type yields 0 rather than an exception.
    const auto* b = std::get_if<std::uint8_t>(&payload);
    return b != nullptr ? *b : 0;
}

bool operator==(const FaceKind& a, const FaceKind& b) noexcept {
    if (a.tag != b.tag) return false;
    // Depends on the order of the enumerators: tags before CidType1 are equal by tag alone, and
    // from CidType1 on the payload counts too. A new tag must be placed accordingly.
    return static_cast<std::uint8_t>(a.tag) < static_cast<std::uint8_t>(FaceKindTag::CidType1) || a.payload == b.payload;
}

std::int32_t scale_font_units(std::int64_t value, std::int32_t scale) noexcept {
    // Clamping to 32 bits keeps the product with a 32-bit scale within 2^62, so mul_fix cannot
    // wrap.
    return mul_fix(std::clamp<std::int64_t>(value, I32_MIN, I32_MAX), scale);
}

std::optional<SizeMetrics> SizeMetrics::try_from_char_size(std::int64_t width, std::int64_t height,
                                                           const tables::FontData& font_data) {
    // Sizes beyond 32 bits give ppems past the limit anyway.
    width = std::clamp<std::int64_t>(width, I32_MIN, I32_MAX);
    height = std::clamp<std::int64_t>(height, I32_MIN, I32_MAX);
    // A zero side copies the other. If both are zero they stay zero, and the limits below make
    // that 1 ppem.
    if (width == 0) width = height;
    if (height == 0) height = width;
    // Rounds to whole pixels with a minimum of 1: 800 (12.5 pixels) gives 13, while 31 and
    // negative sizes give 1.
    const std::int64_t x_ppem = std::max<std::int64_t>((width + 32) >> 6, 1);
    const std::int64_t y_ppem = std::max<std::int64_t>((height + 32) >> 6, 1);
    if (x_ppem >= PPEM_LIMIT || y_ppem >= PPEM_LIMIT) return std::nullopt;
    if (font_data.is_bitmap_only()) return strike_size(x_ppem, y_ppem, font_data);
    const std::uint16_t upem = font_data.head.units_per_em;
    SizeMetrics m;
    m.x_ppem = static_cast<std::uint16_t>(x_ppem);
    m.y_ppem = static_cast<std::uint16_t>(y_ppem);
    // The scale comes from the exact size, not the rounded ppem: 800 over an em of 1000 gives
    // 52429, where 13 whole pixels would give 54526. The minimum of 64 matches the minimum ppem.
    m.x_scale = div_fix(std::max<std::int64_t>(width, 64), upem);
    m.y_scale = div_fix(std::max<std::int64_t>(height, 64), upem);
    m.char_width = static_cast<std::int32_t>(width);
    m.char_height = static_cast<std::int32_t>(height);
    return with_face_metrics(m, font_data);
}

SizeMetrics SizeMetrics::from_char_size(std::int64_t width, std::int64_t height, const tables::FontData& font_data) {
    if (auto m = try_from_char_size(width, height, font_data)) return *m;
    // Too large a size, or a missing strike, falls back to 1 ppem, so callers always get metrics.
    return from_pixel_size(1, 1, font_data);
}

SizeMetrics SizeMetrics::from_pixel_size(std::uint16_t x_ppem, std::uint16_t y_ppem, const tables::FontData& font_data) {
    if (font_data.is_bitmap_only()) {
        // Without a matching strike this goes on to the scaled metrics below instead of failing,
        // which is what lets from_char_size end here.
        if (auto m = strike_size(x_ppem, y_ppem, font_data)) return *m;
    }
    const std::uint16_t upem = font_data.head.units_per_em;
    SizeMetrics m;
    m.x_ppem = x_ppem;
    m.y_ppem = y_ppem;
    m.x_scale = div_fix(std::int64_t{x_ppem} * 64, upem);
    m.y_scale = div_fix(std::int64_t{y_ppem} * 64, upem);
    m.char_width = x_ppem * 64;
    m.char_height = y_ppem * 64;
    return with_face_metrics(m, font_data);
}

// Fills in the face-dependent fields from scales that must already be set; ppems, resolutions and
// character size pass through unchanged.
SizeMetrics SizeMetrics::with_face_metrics(const SizeMetrics& size, const tables::FontData& font_data) {
    const FaceUnits u = face_units(font_data);
    SizeMetrics m = size;
    // Ascender and descender round outwards, the height to nearest, so they need not add up. At
    // scale 52429, units of 900, -300 and 1200 give 768, -256 and 960: 16 pixels from top to
    // bottom, but a line height of 15.
    m.ascender = fixed::pix_ceil(mul_fix(u.ascender, m.y_scale));
    m.descender = fixed::pix_floor(mul_fix(u.descender, m.y_scale));
    m.height = fixed::pix_round(mul_fix(u.height, m.y_scale));
    m.max_advance = fixed::pix_round(mul_fix(font_data.hhea.advance_width_max, m.x_scale));
    return m;
}

std::int32_t size_request_status_code(SizeRequestStatus status) noexcept {
    // Indexed by the numeric value of the status, so the codes must keep the order of the
    // enumerators; a status past the end gives 0.
    static constexpr std::array<std::int32_t, 4> CODES{133, 23, 151, 7};
    const auto i = static_cast<std::size_t>(status);
    return i < CODES.size() ? CODES[i] : 0;
}

// Works on a copy of the state and writes it back at the end, so fields not assigned here, such as
// char_size, keep their values.
void sync_active_size_metrics(const tables::FontData& font_data, const SizeMetrics& m) {
    tables::SizeState s = font_data.working.get();
    s.x_scale = m.x_scale;
    s.y_scale = m.y_scale;
    s.x_ppem = m.x_ppem;
    s.y_ppem = m.y_ppem;
    // Faces with this head flag and no CFF outlines are hinted at whole ppems, so their hinting
    // scales are derived from the ppem and may differ from the fractional x_scale and y_scale.
    if (!font_data.has_cff_outlines() && (font_data.head.flags & 0x8) != 0) {
        s.hint_x_scale = div_fix(std::int64_t{m.x_ppem} * 64, font_data.head.units_per_em);
        s.hint_y_scale = div_fix(std::int64_t{m.y_ppem} * 64, font_data.head.units_per_em);
    } else {
        s.hint_x_scale = m.x_scale;
        s.hint_y_scale = m.y_scale;
    }
    // Hinting uses a single size, that of the axis with the larger ppem; on a tie the x scale is
    // taken.
    s.hint_scale = m.x_ppem < m.y_ppem ? s.hint_y_scale : s.hint_x_scale;
    s.hint_ppem = std::max(m.x_ppem, m.y_ppem);
    // The larger axis keeps ratio 1.0 and the smaller gets its share of it: ppems 20 and 10 give a
    // y_ratio of 0x8000.
    s.x_ratio = s.y_ratio = 0x10000;
    if (m.x_ppem > m.y_ppem) s.y_ratio = div_fix(m.y_ppem, m.x_ppem);
    if (m.x_ppem < m.y_ppem) s.x_ratio = div_fix(m.x_ppem, m.y_ppem);
    s.point_size = m.char_height != 0 ? m.char_height : m.char_width;
    s.ppem = s.hint_ppem;
    s.ratio = std::min(s.x_ratio, s.y_ratio);
    font_data.working.set(s);
}

// All cells live in one allocation, and each pointer aliases its element while sharing ownership
// of the whole block. The use count therefore equals the number of cells as long as no one else
// holds a pointer, and renew relies on that.
BytecodeContextCache::BytecodeContextCache() {
    const auto block = std::make_shared<std::array<BytecodeContextCell, 4>>();
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = std::shared_ptr<BytecodeContextCell>(block, &(*block)[i]);
}

void BytecodeContextCache::renew() {
    const bool untouched = std::all_of(cells.begin(), cells.end(), [&](const auto& c) {
        // A cell counts as untouched if it is empty and the block has no owner outside this cache;
        // a copy of the cache doubles the count.
        return c && c.use_count() == static_cast<long>(cells.size()) && c->get() == nullptr;
    });
    // Replaces the block instead of clearing it, so other holders keep their contexts. An
    // untouched block is kept, which saves an allocation.
    if (!untouched) *this = BytecodeContextCache{};
}

// The single place where a size takes effect. The caches are renewed last, after the metrics and
// the shared working state are in place; font_data and italic must be set before the call.
void Font::install_size(const SizeMetrics& metrics) {
    active_size = metrics;
    char_size = static_cast<float>(metrics.y_ppem);
    if (font_data) {
        sync_active_size_metrics(*font_data, metrics);
        // Read again after the sync, which has just written the state back; an older copy would
        // undo its changes.
        tables::SizeState s = font_data->working.get();
        s.char_size = char_size;
        font_data->working.set(s);
    }
    hinter_globals.renew(font_data, italic);
    bytecode_cache.renew();
}

// Either installs the new size or returns a status and leaves the font as it was, because the
// metrics are complete before anything is stored.
SizeRequestStatus Font::request_size(const SizeRequest& request) {
    std::variant<SizeMetrics, SizeRequestStatus> r;
    if (const WinFntHeader* fnt = kind.winfnt_header()) {
        r = winfnt_request_metrics(*fnt, request);
    } else {
        // A face without FontData is measured against a default-constructed one, so the same path
        // serves both.
        const tables::FontData& fd = font_data ? *font_data : empty_font_data();
        const bool truetype = kind.tag == FaceKindTag::Sfnt && font_data && !fd.has_cff_outlines();
        r = request_metrics(fd, truetype, request);
    }
    if (const auto* status = std::get_if<SizeRequestStatus>(&r)) return *status;
    install_size(std::get<SizeMetrics>(r));
    return SizeRequestStatus::Applied;
}

void Font::reset_size_to_undefined() {
    SizeMetrics zero;
    // The resolutions are cleared explicitly; the other fields keep the SizeMetrics defaults.
    // Going through install_size keeps the working state and the caches in step.
    zero.x_res = zero.y_res = 0;
    install_size(zero);
}

// Searches twice from the end, so the last match wins. The first pass takes only the preferred
// platform and encoding pairs, the second any other accepted one: (0, 3), (3, 1), (3, 10) gives 2,
// and without the last entry 1.
std::optional<std::size_t> default_unicode_charmap_index(std::span<const tt::cmap::CmapEncoding> encodings) noexcept {
    for (std::size_t i = encodings.size(); i-- > 0;) {
        const auto& e = encodings[i];
        if ((e.platform_id == 3 && e.encoding_id == 10) || (e.platform_id == 0 && e.encoding_id == 4) ||
            (e.platform_id == 0 && e.encoding_id == 6 && e.format == 13))
            return i;
    }
    for (std::size_t i = encodings.size(); i-- > 0;) {
        const auto& e = encodings[i];
        if ((e.platform_id == 3 && (e.encoding_id == 1 || e.encoding_id == 10)) || e.platform_id == 0 ||
            e.platform_id == 2)
            return i;
    }
    return std::nullopt;
}

// Expects a non-null font_data, which is dereferenced at once for the names.
Font Font::from_font_data(FaceKind kind, std::shared_ptr<const tables::FontData> font_data, float char_size,
                          bool italic, std::uint8_t load_mode) {
    Font f;
    f.kind = std::move(kind);
    f.char_size = char_size;
    f.italic = italic;
    f.load_mode = load_mode;
    f.family_name = font_data->name.family;
    f.style_name = font_data->name.style;
    if (f.kind.tag == FaceKindTag::Sfnt) {
        // Only Sfnt faces look for a default charmap; -1 marks that none was suitable.
        const auto index = default_unicode_charmap_index(font_data->cmap.encodings);
        f.default_charmap = index ? static_cast<std::int32_t>(*index) : -1;
    }
    // The parameter is empty after this move, so everything read from it comes earlier, and the
    // size below is computed through f.font_data.
    f.font_data = std::move(font_data);
    const std::int64_t s = char_size_26_6(char_size);
    // install_size replaces the char_size set above with the y ppem, so 12.5 ends up as 13 on a
    // scalable face.
    f.install_size(SizeMetrics::from_char_size(s, s, *f.font_data));
    return f;
}

std::string_view Font::font_format(const Font& font) {
    switch (font.kind.tag) {
        case FaceKindTag::Sfnt: {
            if (font.font_data) {
                // The directory was read at opening.
                const tables::FontData& fd = *font.font_data;
                const auto header = fd.file->fetch(fd.directory_offset, 4);
                // A failed fetch becomes an empty span; without a readable version the answer
                // stays TrueType.
                const BeReader r(header.value_or(std::span<const std::uint8_t>{}), std::string_view{});
                const auto version = r.u32(0);
                if (version && *version == tt::SFNT_VERSION_OTTO) return "CFF";
            }
            return "TrueType";
        }
        case FaceKindTag::Bdf: return "BDF";
        case FaceKindTag::Pcf: return "PCF";
        case FaceKindTag::Pfr: return "PFR";
        case FaceKindTag::CidType1: return "CID Type 1";
        case FaceKindTag::Type1: return "Type 1";
        case FaceKindTag::Type42: return "Type 42";
        case FaceKindTag::WindowsFnt: return "Windows FNT";
    }
    // Reached only if the tag holds a value outside the cases above.
    return "TrueType";
}

}  // namespace glyphmill::font
