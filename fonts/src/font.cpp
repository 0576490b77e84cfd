// The face record, the size metrics of a face and the finishing of a face.
// See also tables.hpp (the shared FontData) and autohint/globals.hpp.

#include "font.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "be_reader.hpp"

namespace glyphmill::font {

namespace {

constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t PPEM_LIMIT = 0x10000;

std::int32_t saturate_i32(std::int64_t v) noexcept { return static_cast<std::int32_t>(std::clamp(v, I32_MIN, I32_MAX)); }

// (numerator + units_per_em / 2) / units_per_em, the largest i32 for a zero unit count.
// Sizes below 2^23 26.6 keep the numerator below 2^39.
std::int32_t div_by_em(std::int64_t numerator, std::uint16_t units_per_em) noexcept {
    if (units_per_em == 0) return static_cast<std::int32_t>(I32_MAX);
    return saturate_i32((numerator + units_per_em / 2) / units_per_em);
}

std::int64_t pix_ceil(std::int64_t v) noexcept { return (v + 63) & ~std::int64_t{63}; }
std::int64_t pix_floor(std::int64_t v) noexcept { return v & ~std::int64_t{63}; }
std::int64_t pix_round(std::int64_t v) noexcept { return (v + 32) & ~std::int64_t{63}; }

std::int64_t scale64(std::int64_t value, std::int32_t scale) noexcept {
    const std::int64_t p = value * scale;  // |value| < 2^18, |scale| < 2^31
    return (p + 32768 - (p < 0 ? 1 : 0)) >> 16;
}

// The face's vertical metrics in font units: the horizontal header's, else the OS/2
// typographic ones, else the Windows ones.
struct FaceUnits {
    std::int64_t ascender = 0;
    std::int64_t descender = 0;
    std::int64_t height = 0;
    std::int64_t max_advance = 0;
};

FaceUnits face_units(const tables::FontData& fd) noexcept {
    FaceUnits u;
    std::int64_t line_gap = fd.hhea.line_gap;
    u.ascender = fd.hhea.ascender;
    u.descender = fd.hhea.descender;
    if (u.ascender == 0 && u.descender == 0 && fd.os2) {
        const auto& os2 = *fd.os2;
        if (os2.s_typo_ascender != 0 || os2.s_typo_descender != 0) {
            u.ascender = os2.s_typo_ascender;
            u.descender = os2.s_typo_descender;
            line_gap = os2.s_typo_line_gap;
        } else {
            u.ascender = os2.us_win_ascent;
            u.descender = -std::int64_t{os2.us_win_descent};
            line_gap = 0;
        }
    }
    u.height = u.ascender - u.descender + line_gap;
    u.max_advance = fd.hhea.advance_width_max;
    return u;
}

SizeMetrics with_metrics(SizeMetrics m, const tables::FontData& fd) noexcept {
    const FaceUnits u = face_units(fd);
    m.ascender = saturate_i32(pix_ceil(scale64(u.ascender, m.y_scale)));
    m.descender = saturate_i32(pix_floor(scale64(u.descender, m.y_scale)));
    m.height = saturate_i32(pix_round(scale64(u.height, m.y_scale)));
    m.max_advance = saturate_i32(pix_round(scale64(u.max_advance, m.x_scale)));
    return m;
}

// round(size x 64) as a 26.6 value; sizes that are not finite or do not fit become 0.
std::int64_t char_size_26_6(float size) noexcept {
    const double v = std::round(static_cast<double>(size) * 64.0);
    if (!std::isfinite(v) || std::fabs(v) > 1e15) return 0;
    return static_cast<std::int64_t>(v);
}

}  // namespace

std::uint8_t FaceKind::fixed_pitch() const noexcept {
    const auto* b = std::get_if<std::uint8_t>(&payload);
    return b != nullptr ? *b : 0;
}

bool operator==(const FaceKind& a, const FaceKind& b) noexcept {
    if (a.tag != b.tag) return false;
    return static_cast<std::uint8_t>(a.tag) < static_cast<std::uint8_t>(FaceKindTag::CidType1) || a.payload == b.payload;
}

std::int32_t scale_font_units(std::int64_t value, std::int32_t scale) noexcept {
    return saturate_i32(scale64(std::clamp<std::int64_t>(value, I32_MIN, I32_MAX), scale));
}

std::optional<SizeMetrics> SizeMetrics::try_from_char_size(std::int64_t width, std::int64_t height,
                                                           const tables::FontData& font_data) {
    if (width == 0) width = height;
    if (height == 0) height = width;
    // Sizes this large give ppems past the limit anyway; clamping keeps the sums in range.
    width = std::clamp<std::int64_t>(width, I32_MIN, I32_MAX);
    height = std::clamp<std::int64_t>(height, I32_MIN, I32_MAX);
    const std::int64_t x_ppem = std::max<std::int64_t>((width + 32) >> 6, 1);
    const std::int64_t y_ppem = std::max<std::int64_t>((height + 32) >> 6, 1);
    if (x_ppem >= PPEM_LIMIT || y_ppem >= PPEM_LIMIT) return std::nullopt;
    const std::uint16_t upem = font_data.head.units_per_em;
    SizeMetrics m;
    m.x_ppem = static_cast<std::uint16_t>(x_ppem);
    m.y_ppem = static_cast<std::uint16_t>(y_ppem);
    // Below the ppem limit the sizes are under 2^22, so the shifts stay below 2^38.
    m.x_scale = div_by_em(std::max<std::int64_t>(width, 64) << 16, upem);
    m.y_scale = div_by_em(std::max<std::int64_t>(height, 64) << 16, upem);
    return with_metrics(m, font_data);
}

SizeMetrics SizeMetrics::from_char_size(std::int64_t width, std::int64_t height, const tables::FontData& font_data) {
    if (auto m = try_from_char_size(width, height, font_data)) return *m;
    return from_pixel_size(1, 1, font_data);
}

SizeMetrics SizeMetrics::from_pixel_size(std::uint16_t x_ppem, std::uint16_t y_ppem, const tables::FontData& font_data) {
    const std::uint16_t upem = font_data.head.units_per_em;
    SizeMetrics m;
    m.x_ppem = x_ppem;
    m.y_ppem = y_ppem;
    m.x_scale = div_by_em((std::int64_t{x_ppem} * 64) << 16, upem);
    m.y_scale = div_by_em(std::int64_t{y_ppem} << 22, upem);
    return with_metrics(m, font_data);
}

SizeMetrics SizeMetrics::with_face_metrics(const SizeMetrics& size, const tables::FontData& font_data) {
    return with_metrics(size, font_data);
}

void sync_active_size_metrics(const tables::FontData& font_data, const SizeMetrics& metrics) {
    tables::SizeState s = font_data.working.get();
    s.x_ppem = metrics.x_ppem;
    s.y_ppem = metrics.y_ppem;
    s.x_scale = metrics.x_scale;
    s.y_scale = metrics.y_scale;
    const std::int64_t larger = std::max(metrics.x_ppem, metrics.y_ppem);
    const std::int64_t smaller = std::min(metrics.x_ppem, metrics.y_ppem);
    s.ppem = static_cast<std::int32_t>(larger);
    s.ratio = larger == 0 ? 0x10000 : saturate_i32(((smaller << 16) + larger / 2) / larger);
    if (!font_data.has_cff_outlines() && (font_data.head.flags & 0x8) != 0) {
        // Integer ppems: the scales follow the rounded sizes.
        const std::uint16_t upem = font_data.head.units_per_em;
        s.x_scale = div_by_em((std::int64_t{metrics.x_ppem} * 64) << 16, upem);
        s.y_scale = div_by_em((std::int64_t{metrics.y_ppem} * 64) << 16, upem);
    }
    font_data.working.set(s);
}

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

Font Font::from_font_data(FaceKind kind, std::shared_ptr<const tables::FontData> font_data, float char_size,
                          bool italic, std::uint8_t load_mode) {
    Font f;
    f.kind = std::move(kind);
    f.char_size = char_size;
    f.italic = italic;
    f.load_mode = load_mode;
    f.family_name = font_data->name.family;
    f.style_name = font_data->name.style;
    const std::int64_t s = char_size_26_6(char_size);
    f.active_size = SizeMetrics::from_char_size(s, s, *font_data);
    sync_active_size_metrics(*font_data, f.active_size);
    if (f.kind.tag == FaceKindTag::Sfnt) {
        const auto index = default_unicode_charmap_index(font_data->cmap.encodings);
        f.default_charmap = index ? static_cast<std::int32_t>(*index) : -1;
    }
    f.hinter_globals = autohint::globals::FaceGlobals::new_(font_data, italic);
    f.font_data = std::move(font_data);
    return f;
}

std::string_view Font::font_format(const Font& font) noexcept {
    switch (font.kind.tag) {
        case FaceKindTag::Sfnt: {
            if (font.font_data) {
                const BeReader r(font.font_data->font_bytes, std::string_view{});
                const auto version = r.u32(font.font_data->directory_offset);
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
    return "TrueType";
}

}  // namespace glyphmill::font
