// WebP lossless encoding: the lossless road of a PPM/PAM image, or the ALPH payload of a PAM
// (RGBA) image. Prints the best time in milliseconds and the output size in bytes.
// Usage: webp_lossless lossless|alpha <file.ppm|file.pam> [repeats] [output file]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/webp/encode/lossless.hpp"
#include "timing.hpp"

namespace {

struct Image {
    std::uint32_t width = 0, height = 0;
    std::uint8_t layout = 0;  // 0 RGB, 1 RGBA
    std::vector<std::uint8_t> pixels;
};

// P6 (RGB) or P7 with TUPLTYPE RGB_ALPHA, maxval 255.
bool read_image(const char* path, Image& im) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string head(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(b.size(), 256)));
    std::size_t data = 0;
    if (head.rfind("P6", 0) == 0) {
        std::istringstream s(head.substr(2));
        unsigned maxval = 0;
        s >> im.width >> im.height >> maxval;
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
    if (b.size() < data + n) return false;
    im.pixels.assign(b.begin() + static_cast<std::ptrdiff_t>(data), b.begin() + static_cast<std::ptrdiff_t>(data + n));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    namespace enc = tarnwick::codecs::webp::encode;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s lossless|alpha <file.ppm|file.pam> [repeats]\n", argv[0]);
        return 2;
    }
    Image im;
    if (!read_image(argv[2], im)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    const bool alpha = std::strcmp(argv[1], "alpha") == 0;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    const enc::PreparedPixels px{std::span<const std::uint8_t>(im.pixels), im.layout};
    std::vector<std::uint8_t> last;
    bool ok = true;
    const double ms = millis(
        [&] {
            enc::WebPEncoder encoder;
            auto r = alpha ? enc::alpha_payload(px, im.width, im.height, encoder, nullptr)
                           : enc::encode_lossless_file(px, im.width, im.height, encoder, nullptr);
            ok = ok && r.has_value();
            if (r) last = std::move(*r);
        },
        repeats);
    if (!ok) {
        std::fprintf(stderr, "encode failed\n");
        return 1;
    }
    if (argc > 4) std::ofstream(argv[4], std::ios::binary).write(reinterpret_cast<const char*>(last.data()),
                                                              static_cast<std::streamsize>(last.size()));
    std::printf("%.3f %zu\n", ms, last.size());
    return 0;
}
