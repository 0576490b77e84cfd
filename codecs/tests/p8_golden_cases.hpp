#pragma once
// The indexed images behind the reference level-6 streams (the generator of
// tools/zlib_goldens_to_testdata.py) and the streams themselves.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::test::p8 {

using Bytes = std::vector<std::uint8_t>;

inline std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

inline Bytes unhex(std::string_view h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
}

// ---- The reference images (same generator as tools/zlib_goldens_to_testdata.py) ----

struct Lcg {
    std::uint64_t x;
    std::uint32_t next() {
        x = (1103515245ull * x + 12345ull) & 0x7FFFFFFFull;
        return static_cast<std::uint32_t>(x >> 16);
    }
};

inline Bytes make_image(std::string_view kind, std::size_t w, std::size_t h, std::uint32_t seed) {
    Lcg g{seed};
    Bytes out;
    out.reserve(w * h);
    if (kind == "gradient") {
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) out.push_back(static_cast<std::uint8_t>((x + 2 * y) % 256));
    } else if (kind == "runs") {
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                const std::uint32_t r = g.next();
                out.push_back(static_cast<std::uint8_t>(r % 10 < 3 ? r % 256 : (x / 7) % 256));
            }
    } else if (kind == "noise") {
        for (std::size_t i = 0; i < w * h; ++i) out.push_back(static_cast<std::uint8_t>(g.next() % 256));
    } else if (kind == "few") {
        for (std::size_t i = 0; i < w * h; ++i) out.push_back(static_cast<std::uint8_t>((g.next() % 4) * 60));
    } else if (kind == "flat") {
        out.assign(w * h, 0);
    } else if (kind == "text") {
        static constexpr std::string_view words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog "};
        while (out.size() < w * h) {
            const auto word = words[g.next() % 8];
            out.insert(out.end(), word.begin(), word.end());
        }
        out.resize(w * h);
    }
    return out;
}

// Indexed PNG rows: a zero filter byte, then the row.
inline Bytes png_rows(const Bytes& image, std::size_t w, std::size_t h) {
    Bytes rows;
    rows.reserve((w + 1) * h);
    for (std::size_t y = 0; y < h; ++y) {
        rows.push_back(0);
        rows.insert(rows.end(), image.begin() + static_cast<std::ptrdiff_t>(y * w),
                    image.begin() + static_cast<std::ptrdiff_t>((y + 1) * w));
    }
    return rows;
}

struct Golden {
    const char* name;
    const char* kind;
    std::size_t w, h;
    std::uint32_t seed;
    const char* blocks;
    const char* hex;
};

inline constexpr Golden GOLDENS[] = {
#include "zlib_ng_goldens.inc"
};

// Cases where our matcher knowingly ends differently from the reference: at the
// end of the input, the reference keeps comparing a candidate past the last
// input byte and takes the first one that runs beyond it, where ours takes the
// first that reaches it. Value: the first differing byte of the stream.
struct KnownDivergence {
    std::string_view name;
    std::size_t first_diff;
};
inline constexpr KnownDivergence KNOWN_DIVERGENCES[] = {{"few_300x200", 18314}};

}  // namespace tarnwick::test::p8
