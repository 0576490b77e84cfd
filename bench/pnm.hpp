/*
 * Loads a whole picture file into memory, picks the header parser by the two magic bytes, and
 * copies out the samples that follow the header. A false return can leave the size and layout
 * already overwritten, so use the Image only after true.
 */
#pragma once
// Netpbm pictures for the WebP benchmarks: P6 (RGB) or P7 with TUPLTYPE RGB_ALPHA, maxval 255.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace bench_pnm {

struct Image {
    std::uint32_t width = 0, height = 0;
    std::uint8_t layout = 0;  // 0 RGB, 1 RGBA
    // After a successful read, exactly width * height * 3 or 4 bytes, with no row padding.
    std::vector<std::uint8_t> pixels;
};

// P6 (RGB) or P7 with TUPLTYPE RGB_ALPHA, maxval 255.
inline bool read_image(const char* path, Image& im) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Header searches see only these first 256 bytes, so a P7 header ending later is rejected.
    const std::string head(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(b.size(), 256)));
    std::size_t data = 0;
    if (head.rfind("P6", 0) == 0) {
        std::istringstream s(head.substr(2));
        unsigned maxval = 0;
        s >> im.width >> im.height >> maxval;
        // tellg counts from after the magic: add 2 for "P6" and 1 for the single whitespace after
        // maxval. For "P6\n4000 3000\n255\n" that is 14 + 3 = 17.
        data = static_cast<std::size_t>(s.tellg()) + 3;
        im.layout = 0;
    } else if (head.rfind("P7", 0) == 0) {
        const std::size_t end = head.find("ENDHDR\n");
        if (end == std::string::npos) return false;
        std::sscanf(head.c_str() + head.find("WIDTH"), "WIDTH %u", &im.width);
        std::sscanf(head.c_str() + head.find("HEIGHT"), "HEIGHT %u", &im.height);
        data = end + 7;
        im.layout = 1;
    } else {
        return false;
    }
    const std::size_t n = std::size_t{im.width} * im.height * (im.layout ? 4 : 3);
    // A truncated file fails here; bytes beyond the first picture are ignored.
    if (b.size() < data + n) return false;
    im.pixels.assign(b.begin() + static_cast<std::ptrdiff_t>(data), b.begin() + static_cast<std::ptrdiff_t>(data + n));
    return true;
}

}  // namespace bench_pnm
