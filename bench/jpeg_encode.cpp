// JPEG encode throughput: the default save (quality 75, 4:2:0) of a 4000x3000 photo-like RGB image,
// in MB/s of raw pixel bytes, next to Debian's cjpeg on the same PPM in the same run (cjpeg's time
// includes its process start and reading the PPM from the page cache). Best of the repeats, in
// wall time and in CPU time (ours: this thread's; cjpeg's: the child's user + system time), the
// latter steadier on a busy machine. Then the streamed grayscale, 4:2:2 and 4:4:4 saves of the same
// picture next to our whole-image path and cjpeg, and the streamed CMYK save next to the whole-image path.
// Last, the default save with each forward-transform kernel forced (the colour kernel AVX2 or
// the baseline one beside it), as a processor without AVX2 would run it.
// Usage: jpeg_encode <scratch_dir> [repeats] [ours-only]
// With a third argument, only our default save runs (for profiling it alone).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include "codecs/jpeg/color_encode.hpp"
#include "codecs/jpeg/encode/fdct.hpp"
#include "codecs/jpeg/encode/mod.hpp"
#include "tarnwick.hpp"
// The image library's pool, lent to the codecs as saves through the library do.
#include "compute/pool_cpu/parallel.hpp"
#include "format.hpp"

namespace {

using tarnwick::types::DecodedImage;
using tarnwick::types::ImageMode;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t W = 4000;
constexpr std::uint32_t H = 3000;

std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

DecodedImage photo() {
    DecodedImage im;
    im.width = W;
    im.height = H;
    im.mode = ImageMode::Rgb8;
    im.color_type = tarnwick::types::ColorType::Rgb8;
    im.pixels.resize(std::size_t{W} * H * 3);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 2.0);
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            const double base = 128 + 60 * std::sin(x / 57.0) * std::cos(y / 43.0) + 0.02 * x - 0.01 * y;
            im.pixels[i++] = clamp8(base + noise(rng));
            im.pixels[i++] = clamp8(base * 0.8 + 20 + noise(rng));
            im.pixels[i++] = clamp8(255 - base + noise(rng));
        }
    }
    return im;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double children_cpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}


struct Timing {
    double wall = 1e9, cpu = 1e9;
};

// Best of the repeats of our encode with these options (a token forces the whole-image path).
Timing time_ours(const DecodedImage& im, const tarnwick::capabilities::JpegEncodeOptions& o, bool whole, int repeats,
                 std::vector<std::uint8_t>& out) {
    Timing best;
    for (int r = 0; r < repeats; ++r) {
        tarnwick::codecs::error::WorkToken token;
        const auto t = Clock::now();
        const double c = thread_cpu();
        auto got = tarnwick::codecs::jpeg::encode::encode_with_token(im, o, whole ? &token : nullptr);
        best.wall = std::min(best.wall, seconds_since(t));
        best.cpu = std::min(best.cpu, thread_cpu() - c);
        if (!got) {
            std::fprintf(stderr, "encode failed: %s\n", got.error().message.c_str());
            std::exit(1);
        }
        out = std::move(*got);
    }
    return best;
}

// cjpeg on the image written as PPM (or PGM), or a negative time when it is missing.
Timing time_cjpeg(const DecodedImage& im, const std::string& dir, const std::string& args, int repeats,
                  std::vector<std::uint8_t>& out) {
    const bool gray = im.mode == ImageMode::L8;
    const std::string pnm = dir + (gray ? "/jpeg_bench.pgm" : "/jpeg_bench.ppm"), jpg = dir + "/jpeg_bench.jpg";
    {
        std::ofstream f(pnm, std::ios::binary);
        f << (gray ? "P5\n" : "P6\n") << im.width << " " << im.height << "\n255\n";
        f.write(reinterpret_cast<const char*>(im.pixels.data()), static_cast<std::streamsize>(im.pixels.size()));
    }
    const std::string cmd = "cjpeg -dct int " + args + " -outfile " + jpg + " " + pnm;
    Timing best;
    for (int r = 0; r < repeats; ++r) {
        const auto t = Clock::now();
        const double c = children_cpu();
        if (std::system(cmd.c_str()) != 0) return Timing{-1, -1};
        best.wall = std::min(best.wall, seconds_since(t));
        best.cpu = std::min(best.cpu, children_cpu() - c);
    }
    std::ifstream f(jpg, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    std::remove(pnm.c_str());
    std::remove(jpg.c_str());
    return best;
}

void report(const char* label, const DecodedImage& im, const Timing& t, std::size_t bytes) {
    const double mb = static_cast<double>(im.pixels.size()) / 1e6;
    std::printf("%-22s %8.1f ms  %7.1f MB/s  cpu %8.1f ms  (%zu bytes)\n", label, t.wall * 1e3, mb / t.wall, t.cpu * 1e3,
                bytes);
}

// A streamed route next to the whole-image path and to cjpeg with the same options.
void compare(const char* name, const DecodedImage& im, const tarnwick::capabilities::JpegEncodeOptions& o,
             const std::string& cjpeg_args, const std::string& dir, int repeats) {
    std::vector<std::uint8_t> streamed, whole, theirs;
    const Timing s = time_ours(im, o, false, repeats, streamed);
    const Timing w = time_ours(im, o, true, repeats, whole);
    std::printf("-- %s\n", name);
    report("ours streamed", im, s, streamed.size());
    report("ours whole-image path", im, w, whole.size());
    if (cjpeg_args.empty()) return;
    const Timing c = time_cjpeg(im, dir, cjpeg_args, repeats, theirs);
    if (c.wall < 0) {
        std::printf("cjpeg not available (Debian package libjpeg-turbo-progs)\n");
        return;
    }
    report("cjpeg same options", im, c, theirs.size());
    std::printf("throughput ratio ours/cjpeg: wall %.2f  cpu %.2f   identical output: %s\n", c.wall / s.wall,
                c.cpu / s.cpu, streamed == theirs ? "yes" : "no");
}

// The streamed block-row routes: gray, 4:2:2, 4:4:4 next to cjpeg; CMYK (which cjpeg cannot
// read) next to our whole-image path only.
void block_row_routes(const DecodedImage& rgb, const std::string& dir, int repeats) {
    using tarnwick::capabilities::JpegSubsampling;
    DecodedImage gray = rgb, cmyk = rgb;
    gray.mode = ImageMode::L8;
    gray.color_type = tarnwick::types::ColorType::L8;
    gray.pixels.resize(std::size_t{W} * H);
    for (std::size_t i = 0; i < gray.pixels.size(); ++i) gray.pixels[i] = rgb.pixels[3 * i + 1];
    cmyk.mode = ImageMode::Cmyk8;
    cmyk.color_type = tarnwick::types::ColorType::Cmyk8;
    cmyk.pixels.resize(std::size_t{W} * H * 4);
    for (std::size_t i = 0; i < std::size_t{W} * H; ++i) {
        for (std::size_t c = 0; c < 3; ++c) cmyk.pixels[4 * i + c] = rgb.pixels[3 * i + c];
        cmyk.pixels[4 * i + 3] = rgb.pixels[3 * i] / 2;
    }
    tarnwick::capabilities::JpegEncodeOptions o;
    compare("grayscale, quality 75", gray, o, "-quality 75", dir, repeats);
    o.subsampling = JpegSubsampling::Yuv422;
    compare("4:2:2, quality 75", rgb, o, "-quality 75 -sample 2x1", dir, repeats);
    o.subsampling = JpegSubsampling::Yuv444;
    compare("4:4:4, quality 75", rgb, o, "-quality 75 -sample 1x1", dir, repeats);
    compare("CMYK, quality 75", cmyk, {}, "", dir, repeats);
}

// Best wall time of the default save with every fast path forced to a kernel.
double time_forced(const DecodedImage& im, tarnwick::codecs::jpeg::encode::fdct::FdctKernel fdct, bool avx2_color,
                   int repeats) {
    namespace kernels = tarnwick::codecs::jpeg::kernels;
    namespace fd = tarnwick::codecs::jpeg::encode::fdct;
    const fd::FdctKernel previous = fd::force_fdct_kernel(fdct);
    const kernels::ColorKernel color =
        kernels::force_color_kernel(avx2_color ? kernels::ColorKernel::Avx2 : kernels::ColorKernel::Plain);
    double best = 1e9;
    for (int r = 0; r < repeats; ++r) {
        const auto t = Clock::now();
        const auto out = tarnwick::encode_default(im, tarnwick::types::ImageFormat::Jpeg);
        best = std::min(best, seconds_since(t));
        if (!out) std::exit(1);
    }
    fd::force_fdct_kernel(previous);
    kernels::force_color_kernel(color);
    return best;
}

void forced_kernels(const DecodedImage& im, int repeats) {
    using tarnwick::codecs::jpeg::encode::fdct::FdctKernel;
    std::printf("-- default save, kernels forced\n");
    const struct {
        const char* label;
        FdctKernel fdct;
        bool avx2_color;
    } rows[] = {{"generic transform", FdctKernel::Plain, false},
                {"SSE2 transform", FdctKernel::Sse2, false},
                {"AVX2 (as chosen)", FdctKernel::Avx2, true}};
    for (const auto& row : rows) {
        if (!tarnwick::codecs::jpeg::encode::fdct::fdct_kernel_available(row.fdct)) continue;
        std::printf("%-22s %8.1f ms\n", row.label, time_forced(im, row.fdct, row.avx2_color, repeats) * 1e3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <scratch_dir> [repeats] [ours-only]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    // Pin the process to one CPU (taskset -c N) for one thread; CPU times are the calling thread's.
    zarvel::format::lend_pool_to_codecs();
    std::printf("threads: %zu\n", zarvel::compute::pool_cpu::current_num_threads());
    const DecodedImage im = photo();
    const double mb = static_cast<double>(im.pixels.size()) / 1e6;

    std::vector<std::uint8_t> ours;
    double best = 1e9, best_cpu = 1e9;
    for (int r = 0; r < repeats; ++r) {
        const auto t = Clock::now();
        const double c = thread_cpu();
        auto out = tarnwick::encode_default(im, tarnwick::types::ImageFormat::Jpeg);
        best = std::min(best, seconds_since(t));
        best_cpu = std::min(best_cpu, thread_cpu() - c);
        if (!out) {
            std::fprintf(stderr, "encode failed: %s\n", out.error().message.c_str());
            return 1;
        }
        ours = std::move(*out);
    }
    std::printf("ours   default save: %8.1f ms  %7.1f MB/s  cpu %8.1f ms  (%zu bytes)\n", best * 1e3, mb / best,
                best_cpu * 1e3, ours.size());
    if (argc > 3) return 0;

    const std::string ppm = dir + "/jpeg_bench.ppm", jpg = dir + "/jpeg_bench.jpg";
    {
        std::ofstream f(ppm, std::ios::binary);
        f << "P6\n" << W << " " << H << "\n255\n";
        f.write(reinterpret_cast<const char*>(im.pixels.data()), static_cast<std::streamsize>(im.pixels.size()));
    }
    const std::string cmd = "cjpeg -dct int -quality 75 -sample 2x2 -outfile " + jpg + " " + ppm;
    double cbest = 1e9, cbest_cpu = 1e9;
    for (int r = 0; r < repeats; ++r) {
        const auto t = Clock::now();
        const double c = children_cpu();
        if (std::system(cmd.c_str()) != 0) {
            std::printf("cjpeg not available (Debian package libjpeg-turbo-progs)\n");
            return 0;
        }
        cbest = std::min(cbest, seconds_since(t));
        cbest_cpu = std::min(cbest_cpu, children_cpu() - c);
    }
    std::ifstream f(jpg, std::ios::binary);
    const std::vector<std::uint8_t> theirs((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::printf("cjpeg  same options: %8.1f ms  %7.1f MB/s  cpu %8.1f ms  (%zu bytes)\n", cbest * 1e3, mb / cbest,
                cbest_cpu * 1e3, theirs.size());
    // 3000 rows end half way through an MCU row: the streamed route's rows below the image differ.
    std::printf("throughput ratio ours/cjpeg: wall %.2f  cpu %.2f   identical output: %s\n", cbest / best,
                cbest_cpu / best_cpu, ours == theirs ? "yes" : "no");
    std::remove(ppm.c_str());
    std::remove(jpg.c_str());
    block_row_routes(im, dir, repeats);
    forced_kernels(im, repeats);
    return 0;
}
