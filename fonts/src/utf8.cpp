// Bytes to text with every invalid UTF-8 sequence replaced by U+FFFD (one replacement per maximal
// invalid subpart), as font tables with stray bytes need.

#include "utf8.hpp"

#include <algorithm>
#include <cstring>

namespace glyphmill::utf8 {

namespace {

// Length of the valid sequence at i (1 to 4), or 0 with `bad` set to the bytes of the
// maximal invalid subpart to replace (at least 1).
std::size_t valid_sequence(std::span<const std::uint8_t> b, std::size_t i, std::size_t& bad) noexcept {
    const std::uint8_t lead = b[i];
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= b.size()) break;
        const std::uint8_t c = b[i + k];
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
    }
    if (k > need) return need + 1;
    bad = k;
    return 0;
}

}  // namespace

std::string decode_lossy(std::span<const std::uint8_t> bytes) {
    // Written in place: a Type 1 private part is mostly binary, a replacement every other byte.
    std::string out;
    out.resize_and_overwrite(bytes.size() * 3, [&](char* const start, std::size_t) {  // a byte becomes at most three
        char* w = start;
        std::size_t i = 0;
        while (i < bytes.size()) {
            if (bytes[i] < 0x80) {
                *w++ = static_cast<char>(bytes[i++]);
                continue;
            }
            std::size_t bad = 0;
            const std::size_t n = valid_sequence(bytes, i, bad);
            if (n != 0) {
                for (const std::size_t end = i + n; i < end; ++i) *w++ = static_cast<char>(bytes[i]);
            } else {
                *w++ = '\xEF';
                *w++ = '\xBF';
                *w++ = '\xBD';
                i += bad;
            }
        }
        return static_cast<std::size_t>(w - start);
    });
    return out;
}

bool is_valid(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= bytes.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + i, 8);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t n = valid_sequence(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> nul_terminated(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    if (at >= bytes.size()) return std::nullopt;
    const auto rest = bytes.subspan(static_cast<std::size_t>(at));
    const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (nul == rest.end()) return std::nullopt;
    const auto text = rest.first(static_cast<std::size_t>(nul - rest.begin()));
    if (!is_valid(text)) return std::nullopt;
    return std::string(text.begin(), text.end());
}

std::string_view trim(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [c, len] = decode_at(text, i);
        if (!is_white_space(c)) break;
        i += len;
    }
    // From the end, one code point at a time: its start is the last byte that is no
    // continuation byte.
    std::size_t end = text.size();
    while (end > i) {
        std::size_t start = end - 1;
        while (start > i && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(decode_at(text, start).first)) break;
        end = start;
    }
    return text.substr(std::min(i, text.size()), end > i ? end - i : 0);
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t j = 0; j < text.size();) {
        const auto [c, len] = decode_at(text, j);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, j - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = j;
        }
        j += len;
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

}  // namespace glyphmill::utf8
