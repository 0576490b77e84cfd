// The SIMD layout rules of the support table, on evaluated images.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "compute/pool_simd/ops/adapters.hpp"
#include "raster/dynamic.hpp"
#include "raster/image_utils.hpp"

namespace {

namespace ad = zarvel::compute::pool_simd::ops::adapters;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;

DynamicImage img(std::uint32_t w, std::uint32_t h, std::size_t c) {
    return zarvel::raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::vector<std::uint8_t>(std::size_t{w} * h * c, 7),
                                                                      c, true)
        .value();
}

struct AdmitCase {
    const char* name;
    DynamicImage image;
    std::optional<std::string_view> mode;
    PipelineOp op;
    bool admitted;
};

TEST(SimdSupport, LayoutRules) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const AdmitCase cases[] = {
        {"crop to the right edge", img(5, 4, 3), "RGB", PipelineOp::Crop{.left = 1, .upper = 0, .right = 5, .lower = 4}, true},
        {"crop empty box", img(5, 4, 3), "RGB", PipelineOp::Crop{.left = 2, .upper = 0, .right = 2, .lower = 4}, false},
        {"crop past the edge", img(5, 4, 3), "RGB", PipelineOp::Crop{.left = 0, .upper = 0, .right = 6, .lower = 4}, false},
        {"crop of I", img(5, 4, 4), "I", PipelineOp::Crop{.left = 0, .upper = 0, .right = 1, .lower = 1}, true},
        {"crop of lower-case rgb", img(5, 4, 3), "rgb", PipelineOp::Crop{.left = 0, .upper = 0, .right = 1, .lower = 1}, false},
        {"transpose of P", img(3, 2, 1), "P", PipelineOp::Transpose{.method = 2}, true},
        {"transpose of an empty image", img(0, 3, 1), "L", PipelineOp::Transpose{.method = 2}, true},
        {"posterize of L", img(3, 2, 1), "L", PipelineOp::Posterize{.bits = 3}, true},
        {"posterize of P", img(3, 2, 1), "P", PipelineOp::Posterize{.bits = 3}, false},
        {"solarize of an empty image", img(0, 0, 3), "RGB", PipelineOp::Solarize{.threshold = 9}, false},
        {"box blur 0 on 15 bytes", img(5, 3, 1), "L", PipelineOp::BoxBlur{.radius = 0}, false},
        {"box blur 0 on 16 bytes", img(4, 4, 1), "L", PipelineOp::BoxBlur{.radius = 0}, true},
        {"box blur 2", img(2, 1, 3), "RGB", PipelineOp::BoxBlur{.radius = 2}, true},
        {"box blur xy minus zero", img(4, 4, 1), "L", PipelineOp::BoxBlurXY{.radius_x = 1.5f, .radius_y = -0.0f, .passes = 1}, true},
        {"box blur xy infinite", img(4, 4, 1), "L", PipelineOp::BoxBlurXY{.radius_x = inf, .radius_y = 1, .passes = 1}, false},
        {"box blur xy no passes", img(4, 4, 1), "L", PipelineOp::BoxBlurXY{.radius_x = 1, .radius_y = 1, .passes = 0}, false},
        {"gaussian 0 on 16 bytes", img(4, 4, 1), std::nullopt, PipelineOp::GaussianBlur{.radius = 0}, true},
        {"flip of CMYK", img(3, 3, 4), "CMYK", PipelineOp::Flip{}, true},
        {"mirror of an empty image", img(0, 3, 1), "L", PipelineOp::Mirror{}, false},
        {"colorize of L", img(3, 3, 1), "L", PipelineOp::Colorize{}, true},
        {"colorize of P", img(3, 3, 1), "P", PipelineOp::Colorize{}, false},
        {"lab of RGB", img(3, 3, 3), "RGB", PipelineOp::ConvertLab{}, true},
        {"remap of P", img(3, 3, 1), "P", PipelineOp::RemapPalette{}, true},
        {"remap of 1", img(3, 3, 1), "1", PipelineOp::RemapPalette{}, false},
        {"offset of 15 bytes", img(5, 3, 1), "L", PipelineOp::Offset{.x_offset = 1, .y_offset = 0}, false},
        {"offset of 16 bytes", img(4, 4, 1), "L", PipelineOp::Offset{.x_offset = 1, .y_offset = 0}, true},
        {"duplicate of LA", img(3, 3, 2), "LA", PipelineOp::Duplicate{}, true},
        {"crop border of RGBX", img(3, 3, 4), "RGBX", PipelineOp::CropBorder{.border = 1}, true},
        {"spread of an empty image", img(0, 0, 1), "L", PipelineOp::EffectSpread{.distance = 2}, true},
        {"noise NaN sigma", img(3, 3, 1), "L", PipelineOp::EffectNoise{.sigma = std::nan("")}, false},
        {"noise", img(3, 3, 1), "L", PipelineOp::EffectNoise{.sigma = 4.0}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(ad::simd_layout_admits(c.image, c.op, c.mode), c.admitted) << c.name;
}

}  // namespace

namespace {

bool every_key(const PipelineOp&) { return true; }

TEST(SimdSupport, ShapeTwinWalk) {
    const auto rgb = img(6, 4, 3);
    const auto named = [&](const std::vector<PipelineOp>& ops, std::optional<std::string_view> mode) -> int {
        const PipelineOp* p = ad::first_unsupported_simd_op_with(rgb, ops, mode, &every_key);
        return p ? static_cast<int>(p - ops.data()) : -1;
    };
    // Colorize turns the "L" shape into "RGB": Posterize still passes, a palette remap no longer does.
    const auto l = img(6, 4, 1);
    const std::vector<PipelineOp> tone{PipelineOp::Colorize{}, PipelineOp::Posterize{.bits = 2}, PipelineOp::RemapPalette{}};
    EXPECT_EQ(ad::first_unsupported_simd_op_with(l, tone, "L", &every_key), &tone[2]);
    // An empty crop box stops the walk with no answer.
    EXPECT_EQ(named({PipelineOp::Crop{.left = 2, .upper = 0, .right = 2, .lower = 4}, PipelineOp::Flip{}}, "RGB"), -1);
    // The crop shrinks the shape to 4 x 3 and ROTATE_90 makes it 3 x 4: a second 4 x 3 box leaves
    // it, which ends the walk before the refused Colorize (unswapped sides would reach Colorize).
    EXPECT_EQ(named({PipelineOp::Crop{.left = 0, .upper = 0, .right = 4, .lower = 3}, PipelineOp::Transpose{.method = 2},
                     PipelineOp::Crop{.left = 0, .upper = 0, .right = 4, .lower = 3}, PipelineOp::Colorize{}},
                    "RGB"),
              -1);
    EXPECT_EQ(named({PipelineOp::Crop{.left = 0, .upper = 0, .right = 4, .lower = 3}, PipelineOp::Transpose{.method = 3},
                     PipelineOp::Crop{.left = 0, .upper = 0, .right = 4, .lower = 3}, PipelineOp::Colorize{}},
                    "RGB"),
              3);
    // A record the shape refuses is named.
    EXPECT_EQ(named({PipelineOp::Transpose{.method = 2}, PipelineOp::Colorize{}}, "RGB"), 1);
    // EffectSpread: the twin refuses "RGBX", the image-level rule admits it.
    const auto rgbx = img(2, 2, 4);
    const std::vector<PipelineOp> spread{PipelineOp::EffectSpread{.distance = 1}};
    EXPECT_EQ(ad::first_unsupported_simd_op_with(rgbx, spread, "RGBX", &every_key), &spread[0]);
    EXPECT_TRUE(ad::simd_layout_admits(rgbx, spread[0], "RGBX"));
    // Without registered adapters the first record is named.
    EXPECT_EQ(ad::first_unsupported_simd_op(rgb, spread, "RGB"), &spread[0]);
}

}  // namespace
