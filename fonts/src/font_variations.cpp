// Variation coordinates of glyphmill::font: design to normalized values, named instances,
// and the PostScript names of named instances. Tables: tt/fvar.*, tt/avar.*.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "font.hpp"

namespace glyphmill::font {

namespace {

constexpr std::int32_t ONE = 0x10000;
// A shortened name is prefix, hyphen, 32 hex digits and three dots: 91 + 1 + 32 + 3 = 127
// characters.
constexpr std::size_t MAX_PREFIX = 91;
constexpr std::size_t NAME_LIMIT = 127;
constexpr std::uint32_t NAME_HASH_SEED = 123456789;

// One design value normalized to 16.16 (before avar).
std::int32_t normalize(const tt::fvar::FvarAxis& axis, std::optional<std::int32_t> value) noexcept {
    // The default must leave here: on an axis whose default equals its maximum, the branch for
    // larger values would return 1.0 instead of 0.
    if (!value || *value == axis.default_) return 0;
    // 64 bits are needed because a 16.16 difference is multiplied by 65536 below.
    const std::int64_t v = *value, d = axis.default_, m = axis.minimum, M = axis.maximum;
    std::int64_t r = 0;
    if (v < d) {
        // m < v < d here, so the span is positive.
        r = v <= m ? -ONE : -((std::llabs(v - d) * 65536 + (d - m) / 2) / (d - m));
    } else {
        // Past the first test d < v < M, so the divisor is positive. Half the divisor is added to
        // round to nearest: default 400, maximum 900 and value 650 give 250/500, which is 0x8000.
        r = v >= M ? ONE : (std::llabs(v - d) * 65536 + (M - d) / 2) / (M - d);
    }
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, -ONE, ONE));
}

// Axes without a supplied value normalize to 0. The axis index is unchecked, so count must not
// exceed the number of axes.
std::vector<std::int32_t> normalized_16_16(const tt::fvar::FvarTable& fvar, std::span<const std::int32_t> values,
                                           std::size_t count) {
    std::vector<std::int32_t> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(normalize(fvar.axes[i], i < values.size() ? std::optional(values[i]) : std::nullopt));
    return out;
}

// Narrows 16.16 to 2.14 first and applies avar to the narrowed values in place. The shift rounds
// down, also for negatives: 0x8000 becomes 0x2000, and -1 stays -1.
std::vector<std::int16_t> to_f2dot14(std::span<const std::int32_t> values, const tt::avar::AvarTable* avar) {
    std::vector<std::int16_t> out;
    out.reserve(values.size());
    for (std::int32_t r : values) out.push_back(static_cast<std::int16_t>(r >> 2));
    if (avar) tt::avar::AvarTable::map_normalized(avar->maps, out);
    return out;
}

bool alnum(std::uint8_t c) noexcept { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Tries name IDs 25, 16 and 1 in that order and returns the first that leaves at least one ASCII
// letter or digit. Within an ID, a Windows record goes before a Macintosh one and English before
// other languages. A name written wholly in another script therefore falls through to the next
// candidate.
std::optional<std::string> family_prefix(std::span<const tt::name::NameRecord> records) {
    for (std::uint16_t id : {25, 16, 1}) {
        const tt::name::NameRecord* windows = nullptr;
        const tt::name::NameRecord* windows_english = nullptr;
        const tt::name::NameRecord* mac = nullptr;
        const tt::name::NameRecord* mac_english = nullptr;
        for (const auto& rec : records) {
            if (rec.name_id != id) continue;
            if (rec.platform_id == 3 && (rec.encoding_id == 0 || rec.encoding_id == 1)) {
                // Without an English record the first match in table order stands; among several
                // English ones the last wins.
                if (windows == nullptr) windows = &rec;
                if (rec.language_id == 0x409) windows_english = &rec;
            } else if (rec.platform_id == 1 && rec.encoding_id == 0) {
                if (mac == nullptr) mac = &rec;
                if (rec.language_id == 0) mac_english = &rec;
            }
        }
        if (windows_english) windows = windows_english;
        if (mac_english) mac = mac_english;
        std::string prefix;
        // Windows names are big-endian UTF-16, so an odd byte count disqualifies the record. A
        // unit is kept only when its high byte is zero and its low byte is alphanumeric: "Noto
        // Sans" becomes "NotoSans".
        if (windows != nullptr && windows->bytes.size() >= 2 && windows->bytes.size() % 2 == 0) {
            for (std::size_t i = 0; i + 1 < windows->bytes.size(); i += 2)
                if (windows->bytes[i] == 0 && alnum(windows->bytes[i + 1])) prefix += static_cast<char>(windows->bytes[i + 1]);
        }
        if (prefix.empty() && mac != nullptr)
            for (std::uint8_t c : mac->bytes)
                if (alnum(c)) prefix += static_cast<char>(c);
        if (!prefix.empty()) return prefix;
    }
    return std::nullopt;
}

// The 32-bit finalizer of MurmurHash3. Each step can be inverted, so different inputs keep
// different outputs while high bits spread into low ones.
std::uint32_t fmix32(std::uint32_t h) noexcept {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

}  // namespace

// Returns one value per axis: missing entries take the axis default and surplus ones are dropped.
// Values are not clamped to the axis range here.
std::vector<std::int32_t> design_variation_coords_for_design_coords(const tt::fvar::FvarTable* fvar,
                                                                    std::span<const std::int32_t> design) {
    std::vector<std::int32_t> out;
    if (!fvar) return out;
    for (std::size_t i = 0; i < fvar->axes.size(); ++i) out.push_back(i < design.size() ? design[i] : fvar->axes[i].default_);
    return out;
}

std::vector<std::int16_t> normalized_variation_coords_for_design_coords(const tt::fvar::FvarTable* fvar,
                                                                        const tt::avar::AvarTable* avar,
                                                                        std::span<const std::int32_t> design) {
    if (!fvar) return {};
    return to_f2dot14(normalized_16_16(*fvar, design, fvar->axes.size()), avar);
}

// Stays in 16.16 through avar, keeping the two low bits that the 2.14 variant drops before
// mapping.
std::vector<std::int32_t> normalized_variation_coords_16_16_for_design_coords(const tt::fvar::FvarTable* fvar,
                                                                              const tt::avar::AvarTable* avar,
                                                                              std::span<const std::int32_t> design) {
    if (!fvar) return {};
    std::vector<std::int32_t> out = normalized_16_16(*fvar, design, fvar->axes.size());
    if (avar) tt::avar::AvarTable::map_normalized_16_16(avar->maps, out);
    return out;
}

// Instances are numbered from 1. Zero or a number past the end yields the axis defaults, whereas
// the normalized counterpart below returns an empty vector for them.
std::vector<std::int32_t> design_variation_coords_for_named_instance(const tt::fvar::FvarTable* fvar, std::size_t n) {
    std::vector<std::int32_t> out;
    if (!fvar) return out;
    const bool named = n >= 1 && n <= fvar->instances.size();
    for (std::size_t i = 0; i < fvar->axes.size(); ++i) {
        const auto& axis = fvar->axes[i];
        if (!named) {
            out.push_back(axis.default_);
            continue;
        }
        const auto& coords = fvar->instances[n - 1].coordinates;
        const std::int32_t v = i < coords.size() ? coords[i] : axis.default_;
        // An axis whose minimum exceeds its maximum is not clamped (the range means nothing).
        out.push_back(axis.minimum <= axis.maximum ? std::clamp(v, axis.minimum, axis.maximum) : v);
    }
    return out;
}

// The result can be shorter than the axis list, since an instance with fewer coordinates is not
// padded.
std::vector<std::int16_t> normalized_variation_coords_for_named_instance(const tt::fvar::FvarTable* fvar,
                                                                         const tt::avar::AvarTable* avar, std::size_t n) {
    if (!fvar || n == 0 || n > fvar->instances.size()) return {};
    const auto& coords = fvar->instances[n - 1].coordinates;
    return to_f2dot14(normalized_16_16(*fvar, coords, std::min(coords.size(), fvar->axes.size())), avar);
}

// Tries the instance's own PostScript name, then prefix plus subfamily name, then prefix plus
// coordinates. A family prefix is required even for the first, because shortening an overlong name
// needs it.
std::optional<std::string> named_instance_postscript_name(std::span<const tt::name::NameRecord> records,
                                                          const tt::fvar::FvarTable* fvar, std::size_t n) {
    if (!fvar || n == 0 || n > fvar->instances.size()) return std::nullopt;
    auto prefix = family_prefix(records);
    if (!prefix) return std::nullopt;
    if (prefix->size() > MAX_PREFIX) prefix->resize(MAX_PREFIX);
    const auto& instance = fvar->instances[n - 1];
    if (instance.postscript_name_id)
        if (auto ps = tt::name::name_string_from_records(records, *instance.postscript_name_id))
            return limit_variation_postscript_name(*ps, *prefix);
    // Also reached when the PostScript name ID is present but no string is found for it. Spaces
    // and punctuation go: "Semi Bold" is appended as "SemiBold".
    if (auto sub = tt::name::name_string_from_records(records, instance.subfamily_name_id)) {
        std::string name = *prefix + "-";
        for (char c : *sub)
            if (alnum(static_cast<std::uint8_t>(c))) name += c;
        return limit_variation_postscript_name(name, *prefix);
    }
    std::string name = *prefix;
    const std::size_t count = std::min(instance.coordinates.size(), fvar->axes.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& axis = fvar->axes[i];
        // Axes at their default add nothing, so an instance with all defaults is named by the
        // prefix alone. A wght axis at 650 adds "_650wght".
        if (instance.coordinates[i] == axis.default_) continue;
        name += "_" + detail::variation_decimal(instance.coordinates[i]);
        for (int shift = 24; shift >= 0; shift -= 8) {
            const auto c = static_cast<std::uint8_t>(axis.tag >> shift);
            if (alnum(c)) name += static_cast<char>(c);
        }
    }
    return limit_variation_postscript_name(name, *prefix);
}

// Names up to 126 characters pass unchanged. Longer ones become the prefix and a hash of the full
// name, so the prefix must already be cut to MAX_PREFIX.
std::string limit_variation_postscript_name(std::string_view name, std::string_view prefix) {
    if (name.size() < NAME_LIMIT) return std::string(name);
    std::vector<std::uint8_t> key(name.begin(), name.end());
    // The closing zero is part of the hashed key and its length; without it every shortened name
    // would change.
    key.push_back(0);
    const auto h = detail::murmur3_x86_128(key, NAME_HASH_SEED);
    char digits[33];
    std::snprintf(digits, sizeof digits, "%08X%08X%08X%08X", h[0], h[1], h[2], h[3]);
    return std::string(prefix) + "-" + digits + "...";
}

namespace detail {

// Writes a 16.16 value with at most five decimals and no trailing zeros. A zero whole part is left
// out: 0x18000 gives "1.5" and -0x8000 gives "-.5".
std::string variation_decimal(std::int32_t value) {
    if (value == 0) return "0";
    std::string s;
    std::uint32_t magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        s += '-';
        // Negating as unsigned also handles the smallest int32, whose magnitude has no signed
        // counterpart.
        magnitude = 0u - magnitude;
    }
    if (const std::uint32_t whole = magnitude >> 16; whole != 0) s += std::to_string(whole);
    const std::uint32_t fraction = magnitude & 0xFFFF;
    if (fraction == 0) return s;
    s += '.';
    // Digits are drawn from the fraction plus half a 16.16 unit, scaled by ten. The largest start,
    // 655355, is still below 10 * 65536, so the first digit cannot pass 9.
    std::uint32_t r = fraction * 10 + 5;
    int digits = 0;
    while (digits < 5) {
        s += static_cast<char>('0' + (r >> 16));
        ++digits;
        r &= 0xFFFF;
        if (r == 0) break;
        r *= 10;
    }
    // The added half unit has grown to 50000 by the fifth digit, where half a digit is 32768. The
    // difference, 17232, times ten is the tie point; ties go to the even digit, and smaller
    // remainders step down. A final 1 drops to 0 over a wider range to shorten the text: raw 6554
    // yields digits 10001 and ends as ".1".
    if (digits == 5) {
        char& last = s.back();
        if (r <= 344799 && last == '1')
            last = '0';
        else if (r == 172320 && (last - '0') % 2 == 1)
            --last;
        else if (r < 172320 && last != '0')
            --last;
    }
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// MurmurHash3 in its 128-bit x86 form. The constants, rotations and statement order all determine
// the result, and with it the shortened names.
std::array<std::uint32_t, 4> murmur3_x86_128(std::span<const std::uint8_t> key, std::uint32_t seed) noexcept {
    constexpr std::uint32_t c1 = 0x239b961b, c2 = 0xab0e9789, c3 = 0x38b34ae5, c4 = 0xa1e38b93;
    std::uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
    const std::size_t len = key.size();
    const std::size_t blocks = len / 16;
    // Words are assembled low byte first, so the hash is the same on any host byte order.
    const auto word = [&](std::size_t at) {
        return std::uint32_t{key[at]} | (std::uint32_t{key[at + 1]} << 8) | (std::uint32_t{key[at + 2]} << 16) |
               (std::uint32_t{key[at + 3]} << 24);
    };
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint32_t k1 = word(16 * i), k2 = word(16 * i + 4), k3 = word(16 * i + 8), k4 = word(16 * i + 12);
        k1 *= c1; k1 = std::rotl(k1, 15); k1 *= c2; h1 ^= k1;
        // Each lane adds its neighbour's current value, and the fourth adds the first lane already
        // updated in this round, so the lanes cannot be reordered.
        h1 = std::rotl(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1b;
        k2 *= c2; k2 = std::rotl(k2, 16); k2 *= c3; h2 ^= k2;
        h2 = std::rotl(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747;
        k3 *= c3; k3 = std::rotl(k3, 17); k3 *= c4; h3 ^= k3;
        h3 = std::rotl(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35;
        k4 *= c4; k4 = std::rotl(k4, 18); k4 *= c1; h4 ^= k4;
        h4 = std::rotl(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17;
    }
    const std::size_t tail = blocks * 16;
    const std::size_t rest = len & 15;
    const auto t = [&](std::size_t i) { return std::uint32_t{key[tail + i]}; };
    std::uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    // The last 1 to 15 bytes fill the lanes from k1 upward, with absent bytes as zero. For 13
    // bytes, k4 receives only byte 12 and the other three are full.
    if (rest > 12) {
        for (std::size_t i = rest; i-- > 12;) k4 ^= t(i) << (8 * (i - 12));
        k4 *= c4; k4 = std::rotl(k4, 18); k4 *= c1; h4 ^= k4;
    }
    if (rest > 8) {
        for (std::size_t i = std::min<std::size_t>(rest, 12); i-- > 8;) k3 ^= t(i) << (8 * (i - 8));
        k3 *= c3; k3 = std::rotl(k3, 17); k3 *= c4; h3 ^= k3;
    }
    if (rest > 4) {
        for (std::size_t i = std::min<std::size_t>(rest, 8); i-- > 4;) k2 ^= t(i) << (8 * (i - 4));
        k2 *= c2; k2 = std::rotl(k2, 16); k2 *= c3; h2 ^= k2;
    }
    if (rest > 0) {
        for (std::size_t i = std::min<std::size_t>(rest, 4); i-- > 0;) k1 ^= t(i) << (8 * i);
        k1 *= c1; k1 = std::rotl(k1, 15); k1 *= c2; h1 ^= k1;
    }
    // Zero bytes in the tail leave the lanes unchanged, so mixing in the length is what separates
    // a key from the same key with zeros added.
    const auto l = static_cast<std::uint32_t>(len);
    h1 ^= l; h2 ^= l; h3 ^= l; h4 ^= l;
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    h1 = fmix32(h1); h2 = fmix32(h2); h3 = fmix32(h3); h4 = fmix32(h4);
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    return {h1, h2, h3, h4};
}

}  // namespace detail

}  // namespace glyphmill::font
