// SIMD back end on a 4000 x 3000 RGB image, and the geometry rows also on "RGBA" and "F" (not a test). Built with -DZARVEL_BENCH=ON.
// Two tables: the byte-image utilities on the SSE4.1 layer against the scalar twin
// ("util name sse_ms scalar_ms"), and every operation the SIMD back end admits on
// that image on the SIMD and CPU back ends, their runs taken in turn, on one thread and on all
// cores ("op name simd1_ms simdall_ms cpu1_ms cpuall_ms"), since the SIMD back end splits
// large images over the CPU pool too; operations join the second table as their
// adapters are registered, and the pixel moves (with the right-angle rotations) also on
// RGBA and "I;16" images. With a
// file argument it reads the raw RGB bytes from it ("-": none), so bench/simd_compare.py can
// time OpenCV on the same data; a second argument keeps only the operations whose names
// contain it. bench/simd_vs_cpu.py prints the two back ends' ratios.
// Usage: simd_bench [rgb-file|-] [name-part]
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <functional>
#include <memory>
#include <tuple>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "library_bench.hpp"

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/ops/draw.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/mod.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/layouts.hpp"
#include "compute/registry.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "image/image.hpp"
#include "ops/generated.hpp"
#include "raster/buffer.hpp"

using namespace zarvel;
using raster::dynamic::DynamicImage;
using P = pipeline::PipelineOp;
namespace ad = compute::pool_simd::ops::adapters;
namespace cf = compute::cpu_features;

// Prepares synthetic or file-supplied pixels, then times the same work on the SIMD and CPU back
// ends and prints a row for each case. Most sections pair an image and its mode label with a list
// of operations, drop the pair if the name filter or the SIMD admission check rejects it, and pass
// two closures to one reporting lambda. The CPU side goes through the registry's executor, except
// for drawing and the Mandelbrot generator, which are called directly. Images and lists are built
// outside the closures, so only execution is timed. The closures capture by reference and run
// before their operands go out of scope.
int main(int argc, char** argv) {
    const std::uint32_t w = 4000, h = 3000;
    const std::vector<std::uint8_t> rgb = input_bytes(argc > 1 ? argv[1] : nullptr, std::size_t{w} * h * 3);
    const std::string_view only = argc > 2 ? argv[2] : "";
    // An empty filter is found at position 0 of any name, so without a second argument every name
    // passes.
    const auto wanted = [&](std::string_view name) { return name.find(only) != std::string_view::npos; };
    const DynamicImage im(*raster::buffer::Rgb8Buffer::from_raw(w, h, rgb));
    // Every sample is 77, so the uniformity test meets no differing pixel that would let it stop
    // early.
    const DynamicImage uniform(*raster::buffer::Rgb8Buffer::from_raw(w, h, std::vector<std::uint8_t>(rgb.size(), 77)));
    std::vector<std::uint8_t> copy(rgb.size()), rgba(std::size_t{w} * h * 4);
    // Writes to a volatile must be kept, so the results stay in use. The additions are spelled out
    // as sink = sink + n because C++20 deprecates compound assignment to a volatile.
    volatile std::size_t sink = 0;

    // The destinations copy and rgba are allocated beforehand, so the rows that write into them
    // measure the transfer and not the allocation of the output.
    const std::pair<const char*, std::function<void()>> utils[] = {
        {"copy", [&] { sink = sink + ad::copy_native_bytes(rgb, copy)->first; }},
        {"gather_band1", [&] { sink = sink + ad::gather_rgb_channel_neon(rgb, 1).bytes.size(); }},
        {"put_alpha", [&] { ad::simd_put_alpha_rgb_row(rgb, rgba, rgb.size() / 3, 200); }},
        {"uniform_test", [&] { sink = sink + ad::native_uniform_byte_image_up_to(uniform, 3, UINT64_MAX); }},
    };
    for (const auto& [name, run] : utils) {
        // A name filter drops this whole table, even when it matches a utility: filtering on
        // "copy" prints no util row.
        if (!only.empty()) break;
        // The cap stays in force until the next call, so the order matters: lower it, time the
        // scalar run, lift it, time the vector run. Each round ends with the cap lifted, which the
        // operation table below relies on; leaving Plain set would slow its SIMD columns.
        cf::cap_level_for_testing(cf::CpuLevel::Plain);
        const double scalar = millis(run);
        cf::cap_level_for_testing(cf::CpuLevel::Avx2);  // no cap
        const double sse = millis(run);
        std::printf("util %s %.2f %.2f\n", name, sse, scalar);
    }

    // Every admitted operation: the SIMD back end on one thread and on all cores, the
    // CPU back end likewise ("op name simd1_ms simdall_ms cpu1_ms cpuall_ms").
    auto lut = std::make_shared<std::vector<std::uint8_t>>(768);
    // The 768 entries are three tables of 256, one for each band. Here all three are the same
    // inversion: entries 0, 256 and 512 are each 255.
    for (std::size_t i = 0; i < lut->size(); ++i) (*lut)[i] = static_cast<std::uint8_t>(255 - i % 256);
    auto lut3 = std::make_shared<std::vector<std::uint8_t>>(768);
    // The product is taken before the exclusive or, and the cast keeps the low byte. The
    // multiplier is 1, 2 or 3 by band, so the three tables differ: input 1 gives 52, 55 and 54. No
    // single table can stand in for all the bands.
    for (std::size_t i = 0; i < lut3->size(); ++i) (*lut3)[i] = static_cast<std::uint8_t>((i % 256) * (i / 256 + 1) ^ 0x35);
    auto lut_affine = std::make_shared<std::vector<std::uint8_t>>(768);
    // A straight line modulo 256, with no saturation: input 125 gives 255, but 126 gives 257,
    // stored as 1.
    for (std::size_t i = 0; i < lut_affine->size(); ++i) (*lut_affine)[i] = static_cast<std::uint8_t>(5 + 2 * (i % 256));
    std::vector<double> cube(3 * 17 * 17 * 17);
    // 7919 shares no factor with 1000, so the entries pass through all the thousandths from 0 to
    // 0.999 before repeating. Neighbours lie far apart, for example 0.0 and then 0.919, so the
    // table is no smooth ramp or identity.
    for (std::size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<double>((i * 7919) % 1000) / 1000.0;
    const P lut3d = P::Color3DLut{.size = {17, 17, 17}, .channels = 3, .source_mode = pipeline::PixelMode::RGB,
                                  .target_mode = pipeline::PixelMode::RGB,
                                  .table = std::make_shared<const std::vector<double>>(std::move(cube))};
    // Transforms to the image's own size; the mesh is 4 x 4 boxes each reading a slightly larger quad.
    const auto transform = [&](std::uint8_t method, std::uint8_t filter, std::vector<double> data) {
        // The method decides how many numbers the data must hold, as the calls below show: six for
        // method 0, eight for methods 1 and 2, and twelve for each box of a method 3 mesh. The
        // output is always w x h, so a row's cost doesn't depend on a changed canvas size.
        return P::Transform{.filter = filter, .method = method, .fill = 0x00102030u, .width = w, .height = h,
                            .data = std::make_shared<const std::vector<double>>(std::move(data))};
    };
    std::vector<double> mesh;
    for (std::uint32_t j = 0; j < 4; ++j)
        for (std::uint32_t i = 0; i < 4; ++i) {
            // The index products are whole numbers of at most 16000, and the division is in
            // double, so adjacent boxes share exactly the same edge and leave no gap between them.
            const double x0 = i * w / 4.0, y0 = j * h / 4.0, x1 = (i + 1) * w / 4.0, y1 = (j + 1) * h / 4.0;
            // Four numbers for the output box, then the source corners in the order top left,
            // bottom left, bottom right, top right. The first box, 0,0 to 1000,750, reads the
            // corners (-20,-10), (10,770), (1020,760) and (990,-20). Outer boxes therefore reach
            // past the image edge and exercise the handling of positions outside it.
            mesh.insert(mesh.end(), {x0, y0, x1, y1, x0 - 20, y0 - 10, x0 + 10, y1 + 20, x1 + 20, y1 + 10, x1 - 10, y0 - 20});
        }
    // The second operand of the two-image operations has the same size as the first. It is held by
    // a shared pointer, so the many operations that name it needn't each carry 36 MB of pixels.
    const auto second = std::make_shared<const image::Image>(image::Image::from_dynamic(
        DynamicImage(*raster::buffer::Rgb8Buffer::from_raw(w, h, input_bytes(nullptr, rgb.size(), 777)))));
    // Each row is a list run as one batch. Most lists hold a single operation; point_fold holds
    // three point operations in a row, so its figure covers the whole chain and isn't comparable
    // with one lookup.
    const std::pair<const char*, std::vector<P>> ops[] = {
        {"invert", {P::Invert{}}},
        {"flip", {P::Flip{}}},
        {"posterize", {P::Posterize{.bits = 3}}},
        {"solarize", {P::Solarize{.threshold = 128}}},
        {"lut", {P::Eval{.lut = lut}}},
        {"lut3", {P::Eval{.lut = lut3}}},
        {"lut_affine", {P::Eval{.lut = lut_affine}}},
        {"autocontrast", {P::Autocontrast{.cutoff = 2.0}}},
        {"equalize", {P::Equalize{}}},
        {"point_fold", {P::Invert{}, P::Posterize{.bits = 3}, P::Solarize{.threshold = 128}}},
        {"brightness", {P::Brightness{.factor = 1.3}}},
        {"contrast", {P::Contrast{.factor = 1.3}}},
        {"saturation", {P::ColorSaturation{.factor = 1.3}}},
        {"convert_l", {P::Convert{.target = 0}}},
        {"convert_rgba", {P::Convert{.target = 3}}},
        {"convert_ycbcr", {P::Convert{.target = 5}}},
        {"convert_hsv", {P::Convert{.target = 6}}},
        {"convert_cmyk", {P::Convert{.target = 4}}},
        {"convert_f", {P::Convert{.target = 8}}},
        {"grayscale", {P::Grayscale{}}},
        {"color3dlut", {lut3d}},
        {"add", {P::Add{.scale = 1.0, .offset = 0.0, .image = second}}},
        {"add_scaled", {P::Add{.scale = 2.0, .offset = 3.0, .image = second}}},
        {"subtract", {P::Subtract{.scale = 1.0, .offset = 0.0, .image = second}}},
        {"multiply", {P::Multiply{.image = second}}},
        {"screen", {P::Screen{.image = second}}},
        {"darker", {P::Darker{.image = second}}},
        {"lighter", {P::Lighter{.image = second}}},
        {"difference", {P::Difference{.image = second}}},
        {"overlay", {P::Overlay{.image = second}}},
        {"hard_light", {P::HardLight{.image = second}}},
        {"soft_light", {P::SoftLight{.image = second}}},
        {"add_modulo", {P::AddModulo{.image = second}}},
        {"subtract_modulo", {P::SubtractModulo{.image = second}}},
        {"logical_and", {P::LogicalAnd{.image = second}}},
        {"logical_or", {P::LogicalOr{.image = second}}},
        {"logical_xor", {P::LogicalXor{.image = second}}},
        {"rotate30_nearest", {P::Rotate{.nearest_only = true, .angle = 30.0}}},
        {"rotate30_nearest_expand", {P::Rotate{.expand = true, .nearest_only = true, .angle = 30.0}}},
        {"rotate30_bilinear", {P::Rotate{.filter = 1, .angle = 30.0}}},
        {"rotate30_bilinear_expand", {P::Rotate{.filter = 1, .expand = true, .angle = 30.0}}},
        {"affine_fixed", {transform(0, 0, {0.9, 0.1, 10.0, -0.1, 0.9, 20.0})}},
        {"affine_f64", {transform(0, 0, {1.1, 0.0, 5.0, 0.0, 1.1, 5.0})}},
        {"affine_bilinear", {transform(0, 1, {0.9, 0.1, 10.0, -0.1, 0.9, 20.0})}},
        {"perspective", {transform(1, 0, {1.0, 0.05, 0.0, 0.02, 1.0, 0.0, 1e-5, 1e-5})}},
        {"quad", {transform(2, 0, {0.0, 0.0, 100.0, 3000.0, 4000.0, 2900.0, 3900.0, 100.0})}},
        {"mesh4x4", {transform(3, 0, mesh)}},
    };
    // The filters and blurs, on the RGB image and (suffix "_l") on its first band as "L".
    std::array<float, 25> box5{}, binomial5{}, general5{};
    box5.fill(1.0f);
    constexpr float ROW5[5] = {1, 4, 6, 4, 1};
    for (std::size_t i = 0; i < 25; ++i) {
        // The outer product of the row with itself, for example 6 * 6 = 36 at the centre (i = 12).
        // The row sums to 16 and the kernel to 256, which is the scale its filter row uses.
        binomial5[i] = ROW5[i / 5] * ROW5[i % 5];
        // Weights cycle with period 7 across rows of 5, so the rows aren't multiples of one
        // another and the kernel can't be split into a row pass and a column pass. The weights sum
        // to 6.5.
        general5[i] = static_cast<float>(i % 7) - 2.5f;
    }
    // The scale of each 3 x 3 kernel, and of the 5 x 5 box and binomial, equals the sum of its
    // weights: filter3_general has 9.5 - 8 = 1.5. If you change a kernel, change its scale too, or
    // flat areas will shift in brightness and may clip.
    const std::vector<std::pair<const char*, std::vector<P>>> filters = {
        {"filter3_general", {P::Filter3x3{.kernel = {-1, -1, -1, -1, 9.5f, -1, -1, -1, -1}, .scale = 1.5f, .offset = 0}}},
        {"filter3_box", {P::Filter3x3{.kernel = {1, 1, 1, 1, 1, 1, 1, 1, 1}, .scale = 9, .offset = 0}}},
        {"filter3_binomial", {P::Filter3x3{.kernel = {1, 2, 1, 2, 4, 2, 1, 2, 1}, .scale = 16, .offset = 0}}},
        {"filter5_general", {P::Filter5x5{.kernel = general5, .scale = 7, .offset = 0}}},
        {"filter5_box", {P::Filter5x5{.kernel = box5, .scale = 25, .offset = 0}}},
        {"filter5_binomial", {P::Filter5x5{.kernel = binomial5, .scale = 256, .offset = 0}}},
        {"sharpness", {P::Sharpness{.factor = 2.0}}},
        {"median3", {P::MedianFilter{.size = 3}}},
        {"median5", {P::MedianFilter{.size = 5}}},
        {"min3", {P::MinFilter{.size = 3}}},
        {"max3", {P::MaxFilter{.size = 3}}},
        {"min9", {P::MinFilter{.size = 9}}},
        {"max9", {P::MaxFilter{.size = 9}}},
        {"box_blur1", {P::BoxBlur{.radius = 1}}},
        {"box_blur5", {P::BoxBlur{.radius = 5}}},
        {"gaussian1", {P::GaussianBlur{.radius = 1}}},
        {"gaussian2", {P::GaussianBlur{.radius = 2}}},
    };
    std::vector<std::uint8_t> band(std::size_t{w} * h);
    for (std::size_t i = 0; i < band.size(); ++i) band[i] = rgb[3 * i];
    const DynamicImage grey(*raster::buffer::Luma8Buffer::from_raw(w, h, band));
    // Names are owned strings because the "_l" ones are built on the fly. The images are only
    // pointed at, so im and grey must outlive this list.
    std::vector<std::tuple<std::string, std::vector<P>, const DynamicImage*, const char*>> runs;
    for (const auto& [name, list] : ops) runs.emplace_back(name, list, &im, "RGB");
    for (const auto& [name, list] : filters) runs.emplace_back(name, list, &im, "RGB");
    for (const auto& [name, list] : filters) runs.emplace_back(std::string(name) + "_l", list, &grey, "L");

    const compute::pool_simd::SimdPool simd;
    // One row: the two back ends' runs taken in turn, on one thread and on all cores.
    const auto report = [](const std::string& name, const std::function<void()>& simd_run,
                           const std::function<void()>& cpu_run, int repeats = 5) {
        // Measured in pairs by thread count but printed in pairs by back end: simd1 and cpu1 come
        // from the first call, simdall and cpuall from the second. Keep the print order, since the
        // row format promises it.
        const auto [simd1, cpu1] = millis_pair_one_thread(simd_run, cpu_run, repeats);
        const auto [simdall, cpuall] = millis_pair(simd_run, cpu_run, repeats);
        std::printf("op %s %.2f %.2f %.2f %.2f\n", name.c_str(), simd1, simdall, cpu1, cpuall);
    };
    // The CPU back end's executors in turn, the first on the input itself, as a batch reads it.
    const auto cpu_chain = [](const std::vector<P>& list, const DynamicImage& image, std::optional<std::string_view> mode) {
        std::optional<DynamicImage> cur;
        // The optional is empty only for the first operation, which therefore reads the input in
        // place without a copy. Later ones read the previous result, and the new image is complete
        // before it replaces the one it was made from. The same mode label goes to every step.
        for (const P& op : list) cur = *compute::registry::execute_cpu(op, cur ? *cur : image, mode);
    };
    const auto time_row = [&](const std::string& name, const DynamicImage& image, std::optional<std::string_view> mode,
                              const std::vector<P>& list) {
        // A null return means the whole list is admitted. Otherwise the row is skipped without a
        // message, so a row absent from the output was either filtered out or not admitted.
        if (!wanted(name) || ad::first_unsupported_simd_op(image, list, mode) != nullptr) return;
        const auto simd_run = [&] { (void)simd.execute_batch(list, image, mode); };
        const auto cpu_run = [&] { cpu_chain(list, image, mode); };
        report(name, simd_run, cpu_run);
    };
    for (const auto& [name, list, image, mode] : runs) time_row(name, *image, mode, list);

    // The pixel moves on RGB, RGBA and "I;16" images of the same size; "rgba_" and
    // "i16_" rows name the other two.
    std::vector<std::uint8_t> rgba_bytes(std::size_t{w} * h * 4);
    // Alpha is derived from red so that it varies across the image: red 0 gives alpha 90, red 0x5A
    // gives 0. A constant alpha could let an opaque or uniform shortcut decide the timing.
    for (std::size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4)
        rgba_bytes[j] = rgb[i], rgba_bytes[j + 1] = rgb[i + 1], rgba_bytes[j + 2] = rgb[i + 2], rgba_bytes[j + 3] = rgb[i] ^ 0x5A;
    const DynamicImage rgba_im(*raster::buffer::Rgba8Buffer::from_raw(w, h, std::move(rgba_bytes)));
    std::vector<std::uint16_t> wide(std::size_t{w} * h);
    // Red becomes the high byte and green the low one, so red 1 and green 2 make 258. The samples
    // use the full 16-bit range and both bytes carry data, so losing or swapping one would change
    // the values.
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint16_t>(rgb[3 * i] << 8 | rgb[3 * i + 1]);
    const DynamicImage i16_im(*raster::buffer::Luma16Buffer::from_raw(w, h, std::move(wide)));
    // The position in this array is the method number passed to Transpose, so the order must not
    // change, and the loop bound of 7 below must follow its length.
    const char* const transposes[] = {"flip_left_right", "flip_top_bottom", "rotate90", "rotate180",
                                      "rotate270", "transpose", "transverse"};
    // transpose_run chains methods 0 and 2, a left-right flip and then a quarter turn, to time two
    // moves given as one batch. The expand row grows the canvas to 4128 x 3128, while crop_border
    // shrinks it to 3800 x 2800.
    const std::pair<const char*, std::vector<P>> moves[] = {
        {"transpose_run", {P::Transpose{.method = 0}, P::Transpose{.method = 2}}},
        {"duplicate", {P::Duplicate{}}},
        {"constant", {P::Constant{.value = 9}}},
        {"expand", {P::Expand{.left = 64, .top = 64, .right = 64, .bottom = 64, .fill = 0x11223344}}},
        {"offset", {P::Offset{.x_offset = 1234, .y_offset = -567}}},
        {"spread", {P::EffectSpread{.distance = 4}}},
        {"crop_border", {P::CropBorder{.border = 100}}},
        {"pad", {P::Pad{1, 0x11223344u, 3000, 3000, 0.5, 0.5}}},
        {"rotate_turn90_expand", {P::Rotate{.filter = 1, .expand = true, .angle = 90.0}}},
        {"rotate_turn180", {P::Rotate{.filter = 1, .angle = 180.0}}},
        {"scale", {P::Scale{1, 0.5}}},
        {"contain", {P::Contain{1, 2000, 2000}}},
        {"cover", {P::Cover{1, 1000, 1000}}},
        {"fit", {P::Fit{1, 1000, 1000, 0.0, 0.5, 0.5}}},
    };
    // One buffer serves all the labels. This works because time_row takes a std::string, so the
    // text is copied before the next snprintf overwrites it. The size bound truncates a longer
    // name instead of writing past the end.
    char label[64];
    // The tuple holds the image by reference, so listing the three images copies no pixels. The
    // first entry spells out the type, which lets the other two be plain braces.
    for (const auto& [prefix, image, mode] : {std::tuple<const char*, const DynamicImage&, std::string_view>{"", im, "RGB"},
                                              {"rgba_", rgba_im, "RGBA"}, {"i16_", i16_im, "I;16"}}) {
        for (std::uint8_t m = 0; m < 7; ++m) {
            std::snprintf(label, sizeof label, "%s%s", prefix, transposes[m]);
            time_row(label, image, mode, {P::Transpose{.method = m}});
        }
        for (const auto& [name, list] : moves) {
            std::snprintf(label, sizeof label, "%s%s", prefix, name);
            time_row(label, image, mode, list);
        }
        std::snprintf(label, sizeof label, "%scrop", prefix);
        // Keeps 3800 x 2800 pixels, the same region that crop_border with a border of 100 leaves,
        // so the two rows can be compared directly.
        time_row(label, image, mode, {P::Crop{.left = 100, .upper = 100, .right = 3900, .lower = 2900}});
        std::snprintf(label, sizeof label, "%smirror", prefix);
        time_row(label, image, mode, {P::Mirror{}});
        // A quarter turn without expansion moves pixels only on a square canvas.
        std::snprintf(label, sizeof label, "%srotate_turn90_square", prefix);
        // The 3000 x 3000 crop is a temporary that lives until the call returns, which covers all
        // the timed runs. It is made before timing starts, and also when the row turns out to be
        // skipped.
        time_row(label, *image.crop_imm(0, 0, h, h), mode, {P::Rotate{.filter = 1, .angle = 90.0}});
    }

    // Resampling on the 4928 x 3279 inputs of bench/peer_compare.py: 8-bit RGB downscales
    // to 852 x 567 with each filter and a bilinear upscale back, a source box, "I;16" and
    // "F" Lanczos, reductions and a thumbnail to 640.
    {
        const std::uint32_t bw = 4928, bh = 3279, sw = 852, sh = 567;
        const DynamicImage big(*raster::buffer::Rgb8Buffer::from_raw(bw, bh, input_bytes(nullptr, std::size_t{bw} * bh * 3, 4)));
        const DynamicImage small(*raster::buffer::Rgb8Buffer::from_raw(sw, sh, input_bytes(nullptr, std::size_t{sw} * sh * 3, 5)));
        // These are raw bytes, two for each pixel, and inside this block they hide the grey image
        // above. All of them become the 16-bit samples, and the first half is read again for the
        // floats.
        const auto grey = input_bytes(nullptr, std::size_t{bw} * bh * 2, 6);
        std::vector<std::uint16_t> words(std::size_t{bw} * bh);
        std::memcpy(words.data(), grey.data(), grey.size());
        const DynamicImage l16(*raster::buffer::Luma16Buffer::from_raw(bw, bh, std::move(words)));
        std::vector<std::uint8_t> floats(std::size_t{bw} * bh * 4);
        for (std::size_t i = 0; i < floats.size() / 4; ++i) {
            const float v = static_cast<float>(grey[i]) / 255.0f;
            // The float's four bytes are stored in a buffer typed as RGBA. Only the "F" label
            // given with the image tells an operation to read them as one float from 0 to 1, so
            // the label must always travel with it. Copying the bytes avoids accessing them
            // through the wrong type.
            std::memcpy(floats.data() + 4 * i, &v, 4);
        }
        const DynamicImage f32(*raster::buffer::Rgba8Buffer::from_raw(bw, bh, std::move(floats)));
        // The upscale sources for these two kinds are the top left 852 x 567 corners of the large
        // images, so the nearest upscales run between the same two sizes as the RGB ones.
        const DynamicImage l16_small(*l16.crop_imm(0, 0, sw, sh));
        const DynamicImage f32_small(*f32.crop_imm(0, 0, sw, sh));
        struct Case {
            const char* name;
            const DynamicImage* image;
            const char* mode;
            P op;
        };
        const Case cases[] = {
            {"resize_nearest", &big, "RGB", P::Resize{.filter = 0, .width = sw, .height = sh}},
            {"resize_bilinear", &big, "RGB", P::Resize{.filter = 1, .width = sw, .height = sh}},
            {"resize_bicubic", &big, "RGB", P::Resize{.filter = 2, .width = sw, .height = sh}},
            {"resize_lanczos", &big, "RGB", P::Resize{.filter = 3, .width = sw, .height = sh}},
            {"resize_up_bilinear", &small, "RGB", P::Resize{.filter = 1, .width = bw, .height = bh}},
            {"resize_up_nearest", &small, "RGB", P::Resize{.filter = 0, .width = bw, .height = bh}},
            {"resize_box_lanczos", &big, "RGB", P::ResizeBox{3, sw, sh, 100.5, 50.25, 4800.0, 3200.0}},
            {"resize_i16_lanczos", &l16, "I;16", P::Resize{.filter = 3, .width = sw, .height = sh}},
            {"resize_f_lanczos", &f32, "F", P::Resize{.filter = 3, .width = sw, .height = sh}},
            {"resize_i16_up_nearest", &l16_small, "I;16", P::Resize{.filter = 0, .width = bw, .height = bh}},
            {"resize_f_up_nearest", &f32_small, "F", P::Resize{.filter = 0, .width = bw, .height = bh}},
            {"reduce2", &big, "RGB", P::Reduce{2, 2}},
            {"reduce3", &big, "RGB", P::Reduce{3, 3}},
            {"thumbnail640", &big, "RGB", P::Thumbnail{2, 640, 640}},
        };
        for (const auto& c : cases) {
            // One list serves both the admission check and the SIMD batch, so what is checked is
            // what is timed. The CPU executor takes the single operation directly.
            const std::vector<P> list{c.op};
            if (!wanted(c.name) || ad::first_unsupported_simd_op(*c.image, list, c.mode) != nullptr) continue;
            const auto simd_run = [&] { (void)simd.execute_batch(list, *c.image, c.mode); };
            const auto cpu_run = [&] { (void)compute::registry::execute_cpu(c.op, *c.image, c.mode); };
            // Three repeats instead of the default five, as the images here have about 16 million
            // pixels against 12 million elsewhere.
            report(c.name, simd_run, cpu_run, 3);
        }
    }

    // Compositing and bands, each on its own image and label (the fused Multiply then
    // Screen needs no label at all).
    {
        std::vector<std::uint8_t> rgba_bytes(std::size_t{w} * h * 4), l_bytes(std::size_t{w} * h);
        for (std::size_t i = 0, n = std::size_t{w} * h; i < n; ++i) {
            std::memcpy(&rgba_bytes[4 * i], &rgb[3 * i], 3);
            // Alpha is red xor blue and the grey plane is the green band, so blending weights
            // change from pixel to pixel and the masked rows can't be served by an all-or-nothing
            // mask.
            rgba_bytes[4 * i + 3] = rgb[3 * i] ^ rgb[3 * i + 2];
            l_bytes[i] = rgb[3 * i + 1];
        }
        const DynamicImage rgba_im(*raster::buffer::Rgba8Buffer::from_raw(w, h, rgba_bytes));
        const DynamicImage l_im(*raster::buffer::Luma8Buffer::from_raw(w, h, l_bytes));
        const auto shared = [](const DynamicImage& px, const char* mode) {
            return std::make_shared<const image::Image>(image::Image::from_dynamic(px, std::string(mode)));
        };
        const auto rgba_other = shared(DynamicImage(*raster::buffer::Rgba8Buffer::from_raw(w, h, input_bytes(nullptr, rgba_bytes.size(), 99))), "RGBA");
        const auto l_mask = shared(l_im, "L");
        // The first and third bands are separate images with equal pixels, and the middle one is
        // the same object as the mask. The merged RGB is therefore grey, with the cost of reading
        // three planes.
        const auto bands = std::make_shared<std::vector<pipeline::SharedImage>>(
            std::vector<pipeline::SharedImage>{shared(l_im, "L"), l_mask, shared(l_im, "L")});
        // PutAlphaData takes a bare pixel buffer, not a labelled image as the mask rows do, hence
        // this second wrapping of the same plane.
        const auto l_plane = std::make_shared<const DynamicImage>(l_im);
        struct Row {
            const char* name;
            const DynamicImage* image;
            std::optional<std::string_view> label;
            std::vector<P> list;
        };
        // Both paste rows place a full-size image at 7,5, so its box ends at 4007,3005 and the
        // last 7 columns and 5 rows fall outside the canvas and have to be clipped.
        // multiply_screen passes no label, so its two operations can be taken together.
        const Row rows[] = {
            {"blend", &im, "RGB", {P::BlendModule{.alpha = 0.3, .image = second}}},
            {"alpha_composite", &rgba_im, "RGBA", {P::AlphaComposite{.image = rgba_other}}},
            {"composite", &im, "RGB", {P::CompositeModule{.image = second, .mask = l_mask}}},
            {"paste", &im, "RGB", {P::Paste{.left = 7, .upper = 5, .width = w, .height = h, .image = second}}},
            {"paste_masked", &im, "RGB", {P::Paste{.left = 7, .upper = 5, .width = w, .height = h, .mask = l_mask, .image = second}}},
            {"merge", &l_im, "L", {P::Merge{.target = 2, .bands = bands, .mode = "RGB"}}},
            {"put_alpha", &im, "RGB", {P::PutAlpha{.alpha = 200, .source_mode = pipeline::PixelMode::RGB}}},
            {"put_alpha_band", &im, "RGB", {P::PutAlphaData{.source_mode = pipeline::PixelMode::RGB, .alpha = l_plane}}},
            {"extract_band", &im, "RGB", {P::ExtractBand{.band = 1}}},
            {"multiply_screen", &im, std::nullopt, {P::Multiply{.image = second}, P::Screen{.image = second}}},
        };
        for (const Row& r : rows) {
            if (!wanted(r.name) || ad::first_unsupported_simd_op(*r.image, r.list, r.label) != nullptr) continue;
            const auto simd_run = [&] { (void)simd.execute_batch(r.list, *r.image, r.label); };
            const auto cpu_run = [&] { cpu_chain(r.list, *r.image, r.label); };
            report(r.name, simd_run, cpu_run);
        }
    }

    // Drawing: the shapes of bench/draw_compare.py from a small generator bench/simd_compare.py
    // repeats for OpenCV, each list one batch; the CPU back end draws a list on one canvas.
    {
        std::uint32_t state = 11;
        const auto next = [&](std::uint32_t n) {
            // Unsigned wrapping followed by the mask leaves the value modulo 2^31, which another
            // language can reproduce exactly. From 11 the first state is 1401261800, so the first
            // call with n = 4000 returns 1800. All shapes draw from this one state: adding,
            // removing or reordering a call changes every later shape and breaks the match with
            // the Python script.
            state = (state * 1103515245u + 12345u) & 0x7FFFFFFFu;
            return static_cast<std::int32_t>(state % n);
        };
        const auto points = [](std::vector<draw::Point> p) { return std::make_shared<const std::vector<draw::Point>>(std::move(p)); };
        const std::uint32_t colour = 0xFF2080E0u, half = 0x802080E0u;
        std::vector<draw::Point> star;
        for (int i = 0; i < 64; ++i) {
            // Even points lie 1400 from the centre at 2000,1500 and odd ones 600, which gives 32
            // spikes, the first tip at 3400,1500. Everything stays inside the canvas, so no edge
            // clipping enters the figure.
            const double r = i % 2 == 0 ? 1400 : 600, a = 2 * 3.141592653589793 * i / 64;
            star.push_back({static_cast<std::int32_t>(2000 + r * std::cos(a)), static_cast<std::int32_t>(1500 + r * std::sin(a))});
        }
        std::vector<P> triangles, ellipses, wide, thin;
        for (int i = 0; i < 200; ++i) {
            std::vector<draw::Point> t;
            // Braces evaluate from left to right, so x is always drawn before y. In a
            // parenthesised call that order would be unspecified and the triangles could differ
            // between compilers.
            for (int k = 0; k < 3; ++k) t.push_back({next(w), next(h)});
            triangles.push_back(P::DrawPolygon{.fill = colour, .points = points(std::move(t))});
        }
        for (int i = 0; i < 100; ++i) {
            const std::int32_t x = next(w - 400), y = next(h - 300);
            // Corner ranges are chosen to fit: x is at most 3599 and the width at most 399, so x1
            // stays within 3998, and likewise y1 within 2998. The boxes are at least 20 wide and
            // high, so none is degenerate.
            ellipses.push_back(P::DrawEllipse{.fill = colour, .x0 = x, .y0 = y, .x1 = x + 20 + next(380), .y1 = y + 20 + next(280)});
        }
        for (int i = 0; i < 200; ++i) {
            const std::int32_t x0 = next(w), y0 = next(h), x1 = next(w), y1 = next(h);
            wide.push_back(P::DrawLine{.x0 = x0, .y0 = y0, .x1 = x1, .y1 = y1, .ink = colour, .width = 15});
            // Reuses the four numbers of the wide line with the x ends swapped, which gives the
            // other diagonal of the same box. No further numbers are drawn, so the generator's
            // sequence stays as the wide lines need it.
            thin.push_back(P::DrawLine{.x0 = x1, .y0 = y0, .x1 = x0, .y1 = y1, .ink = colour, .width = 1});
        }
        const std::pair<const char*, std::vector<P>> rows[] = {
            {"draw_polygon_star", {P::DrawPolygon{.fill = colour, .points = points(star)}}},
            {"draw_polygon_star_blend", {P::DrawPolygon{.fill = half, .blend = true, .points = points(star)}}},
            {"draw_triangles_200", triangles},
            {"draw_ellipse_big", {P::DrawEllipse{.fill = colour, .x0 = 200, .y0 = 150, .x1 = 3800, .y1 = 2850}}},
            {"draw_ellipse_big_blend", {P::DrawEllipse{.fill = half, .blend = true, .x0 = 200, .y0 = 150, .x1 = 3800, .y1 = 2850}}},
            {"draw_ellipses_100", ellipses},
            {"draw_wide_lines_200", wide},
            {"draw_lines_200", thin},
        };
        for (const auto& [name, list] : rows) {
            if (!wanted(name) || ad::first_unsupported_simd_op(im, list, "RGB") != nullptr) continue;
            const auto simd_run = [&] { (void)simd.execute_batch(list, im, "RGB"); };
            // The whole list goes to the batch drawing routine in one call. Chaining the
            // operations through the registry would make a new canvas for each shape and time the
            // copies more than the drawing.
            const auto cpu_run = [&] { (void)compute::pool_cpu::ops::draw::execute_draw_batch(im, list, "RGB"); };
            report(name, simd_run, cpu_run);
        }
    }

    // The sampling rows on four-byte pixels: "RGBA" (alpha premultiplied around bilinear
    // sampling) and "F" (one float a pixel, small finite values), and Pad, which resizes "F"
    // with its float engine.
    {
        std::vector<std::uint8_t> four(std::size_t{w} * h * 4), floats(four.size());
        // The RGB bytes are read straight through without regrouping, so alpha is picture data as
        // well. The target is a third longer than the source, and the modulo starts again at the
        // beginning for the last quarter.
        for (std::size_t i = 0; i < four.size(); ++i) four[i] = rgb[i % rgb.size()];
        // Clearing the top two bits of each byte limits a little-endian float to the pattern
        // 0x3F3F3F3F, about 0.747. The sign bit is clear and the exponent can't be all ones, so no
        // negative, infinite or NaN value appears. This has to run before the source bytes are
        // moved into the RGBA image.
        for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<std::uint8_t>(four[i] & 0x3F);
        const DynamicImage rgba_im(*raster::buffer::Rgba8Buffer::from_raw(w, h, std::move(four)));
        const DynamicImage f_im(*raster::buffer::Rgba8Buffer::from_raw(w, h, std::move(floats)));
        const std::pair<const char*, P> four_ops[] = {
            {"rotate30_nearest", P::Rotate{.nearest_only = true, .angle = 30.0}},
            {"rotate30_bilinear", P::Rotate{.filter = 1, .angle = 30.0}},
            {"rotate30_bilinear_expand", P::Rotate{.filter = 1, .expand = true, .angle = 30.0}},
            {"affine_fixed", transform(0, 0, {0.9, 0.1, 10.0, -0.1, 0.9, 20.0})},
            {"affine_bilinear", transform(0, 1, {0.9, 0.1, 10.0, -0.1, 0.9, 20.0})},
            {"perspective", transform(1, 0, {1.0, 0.05, 0.0, 0.02, 1.0, 0.0, 1e-5, 1e-5})},
            {"pad", P::Pad{1, 0x11223344u, 3000, 3000, 0.5, 0.5}},
        };
        for (const auto& [image, mode] : {std::pair{&rgba_im, "RGBA"}, std::pair{&f_im, "F"}})
            for (const auto& [name, op] : four_ops) {
                const std::vector<P> list{op};
                // The filter sees the name with its suffix, so "_F" selects just the float rows,
                // and "rotate30_nearest" matches here as well as in the RGB table.
                if (!wanted(std::string(name) + "_" + mode) || ad::first_unsupported_simd_op(*image, list, mode) != nullptr)
                    continue;
                const auto simd_run = [&] { (void)simd.execute_batch(list, *image, mode); };
                const auto cpu_run = [&] { (void)compute::registry::execute_cpu(op, *image, mode); };
                report(std::string(name) + "_" + mode, simd_run, cpu_run);
            }
    }

    // The generators: an "L" image of the bench's size through the SIMD and CPU Mandelbrot.
    if (wanted("mandelbrot")) {
        // The plane from -2 to 1 by -1.5 to 1.5 is sampled on 4000 x 750 points, a quarter of the
        // usual height. Generators have no input image or operation list, so there is no admission
        // check and both functions are called directly. Each is timed with a single repeat.
        const std::array<double, 4> extent{-2.0, -1.5, 1.0, 1.5};
        const auto simd_run = [&] { (void)ad::simd_mandelbrot_generate(w, h / 4, extent, 100); };
        const auto cpu_run = [&] { (void)ops::module_fns::effect_mandelbrot(w, h / 4, extent, 100); };
        report("mandelbrot", simd_run, cpu_run, 1);
    }

    return 0;
}
