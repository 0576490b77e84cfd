// The GPU back end's host functions, no device: parameter words, lookup tables,
// resize coefficient words, estimates, admission and dispatch grids.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "compute/pool_cpu/ops/blur.hpp"
#include "compute/pool_gpu/admission/admission.hpp"
#include "compute/pool_gpu/words/coeffs.hpp"
#include "compute/pool_gpu/admission/estimates.hpp"
#include "compute/pool_gpu/words/params.hpp"
#include "compute/pool_gpu/admission/planners.hpp"
#include "compute/pool_gpu/words/tables.hpp"
#include "compute/registry.hpp"
#include "compute_test_util.hpp"
#include "image/image.hpp"

namespace zarvel {
namespace gpu_words_test {

using namespace compute::pool_gpu;
using P = pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using Words = std::vector<std::uint32_t>;

// Floats are compared by bit pattern because the parameter words hold the pattern itself:
// bits(1.5f) is 0x3FC00000. This also keeps 0.0f and -0.0f apart, which a float comparison would
// call equal.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
// Operations hold their tables and point lists through pointers to const vectors, so one list can
// serve several operations. T has to be named when the argument is a braced list, as in
// shared<double>({1, 2, 3}), since a braced list gives the compiler nothing to deduce T from; a
// vector argument needs no such help.
template <class T>
std::shared_ptr<const std::vector<T>> shared(std::vector<T> v) {
    return std::make_shared<const std::vector<T>>(std::move(v));
}
// Folds a result into one string, so that a single comparison checks both that a call failed and
// that it failed for the expected reason. A success reads "ok" whatever value it holds.
std::string message(const auto& r) { return r ? std::string("ok") : r.error().message(); }

// ---- parameter words ----

TEST(GpuParams, BlurWordsFollowTheFixedPointRules) {
    // The words are whole radius, inner weight and edge weight, once for x and once for y. Radius
    // 200 is clamped to 64, a box of 129 pixels: 2^24 / 129 truncates to 130,055, and the
    // remainder of 121 halves to an edge weight of 60.
    EXPECT_EQ(extract_params(P::BoxBlur{.radius = 200}), (Words{64, 130'055, 60, 64, 130'055, 60}));
    // 2^24 / 11 truncates to 1,525,201 in f32: the remainder 5 halves into edge weight 2, as on the CPU.
    EXPECT_EQ(extract_params(P::BoxBlur{.radius = 5}), (Words{5, 1'525'201, 2, 5, 1'525'201, 2}));
    // A zero radius is written as the whole weight on the centre pixel with no edge, so the shader
    // copies its input without needing a branch of its own.
    EXPECT_EQ(extract_params(P::BoxBlur{.radius = 0}), (Words{0, BLUR_ONE, 0, 0, BLUR_ONE, 0}));
    // Every admitted radius and a spread of sigmas carry the CPU's own weights.
    namespace cpu_blur = compute::pool_cpu::ops::blur;
    // Puts the CPU's weights in the order of the shader's words. The triple is repeated because
    // these blurs are square; BoxBlurXY below is the case where the two halves differ.
    auto cpu_words = [](const cpu_blur::BlurWeights& b) { return Words{b.ri, b.ww, b.fw, b.ri, b.ww, b.fw}; };
    // The loop includes 64, the radius at which the words are clamped.
    for (std::uint32_t r = 0; r <= 64; ++r) {
        EXPECT_EQ(extract_params(P::BoxBlur{.radius = r}), cpu_words(cpu_blur::blur_weights(static_cast<float>(r)))) << r;
    }
    // The negative sigma is in the list so that it too is held to what the CPU's own radius
    // formula yields for it, not to the identity words that zero and non-finite sigmas get.
    for (const float sigma : {0.3f, 0.5f, 1.0f, 1.5f, 2.0f, 3.7f, 10.0f, 30.0f, -2.0f}) {
        EXPECT_EQ(extract_params(P::GaussianBlur{.radius = sigma}),
                  cpu_words(cpu_blur::blur_weights(cpu_blur::gaussian_box_radius(sigma)))) << sigma;
    }
    // A sigma that gives no usable radius falls back to the identity words, the same ones as sigma
    // 0. The words therefore cannot tell a refused blur from an empty one, and admission has to
    // refuse such an operation before its words are used.
    for (const float sigma : {0.0f, NAN, INFINITY}) {
        EXPECT_EQ(extract_params(P::GaussianBlur{.radius = sigma}), (Words{0, BLUR_ONE, 0, 0, BLUR_ONE, 0})) << sigma;
    }
    // A radius of 1.5 is a box of 4 pixels: the inner weight is 2^24 / 4 = 4,194,304. Three whole
    // pixels leave 4,194,304 over, and half of it, 2,097,152, goes to each edge pixel.
    EXPECT_EQ(separable_box_blur_params_f32(1.5f), (BlurTriple{1, 4'194'304, 2'097'152}));
    // Negative zero counts as zero, so a plain comparison with 0 is the right range check here; a
    // test of the sign bit would refuse it.
    EXPECT_EQ(separable_box_blur_params_f32(-0.0f), (BlurTriple{0, BLUR_ONE, 0}));
    EXPECT_EQ(separable_box_blur_params_f32(-0.5f), std::nullopt);
    // This function refuses a radius above 64 where the integer BoxBlur clamps it. The two paths
    // must not be merged without keeping that difference.
    EXPECT_EQ(separable_box_blur_params_f32(64.5f), std::nullopt);
    // Each axis stands alone: x keeps its weights for 1.5 while the refused y of 64.5 turns into
    // the identity triple.
    EXPECT_EQ(extract_params(P::BoxBlurXY{.radius_x = 1.5f, .radius_y = 64.5f, .passes = 1}),
              (Words{1, 4'194'304, 2'097'152, 0, BLUR_ONE, 0}));
    // Sigma 1 extends to a box radius of 0.25: 2^24 / 1.5 rounds to 11,184,811 in f32.
    EXPECT_EQ(separable_gaussian_blur_params(1.0f), (BlurTriple{0, 11'184'811, 2'796'202}));
    // Zero is a valid answer and differs from an empty one: sigma 0 has radius 0, while a NaN or
    // an oversized sigma has no radius.
    EXPECT_EQ(separable_gaussian_blur_radius(0.0f), 0u);
    EXPECT_EQ(separable_gaussian_blur_radius(NAN), std::nullopt);
    EXPECT_EQ(separable_gaussian_blur_radius(1000.0f), std::nullopt);
}

// The chops tables hold 512 bytes in 128 words, indexed by the sum of two bytes or by their
// difference raised by 255. Brightness and sharpness factors travel as whole thousandths, and a
// factor that cannot be carried that way is refused.
TEST(GpuParams, ChopsTablesAndIntegerFactors) {
    const auto add = gpu_chops_affine_lut(false, 1.0, 0.0);
    const auto sub = gpu_chops_affine_lut(true, 1.0, 0.0);
    // Four table bytes share a word, the lowest index in the lowest bits. Index 5 is found in word
    // 1, shifted down by 8.
    auto byte = [](const std::array<std::uint32_t, 128>& t, int i) { return (t[i / 4] >> (i % 4 * 8)) & 0xFF; };
    // Two bytes add up to at most 510, so entry 511 cannot be reached and stays 0. For the sum,
    // entry 300 saturates to 255; for the difference, entry 300 stands for 45, and everything
    // below 255 is a negative difference clamped to 0.
    for (int i = 0; i < 512; ++i) {
        EXPECT_EQ(byte(add, i), i == 511 ? 0u : static_cast<std::uint32_t>(std::min(i, 255))) << i;
        EXPECT_EQ(byte(sub, i), i == 511 ? 0u : static_cast<std::uint32_t>(std::max(i - 255, 0))) << i;
    }
    EXPECT_EQ(extract_params(P::Add{.scale = 1.0, .offset = 0.0}).size(), 128u);

    // An empty expectation means that the factor is refused, which is not the same as the factor
    // 0.
    struct Factor {
        double factor;
        std::optional<std::uint32_t> brightness, sharpness;
    };
    // The brightness limit comes from 32-bit arithmetic: 16,843,009 x 255 is exactly 2^32 - 1, so
    // 16,843,010 thousandths would overflow when multiplied by a full byte. Brightness also maps a
    // negative factor, or one below a thousandth, to 0, where sharpness refuses both; sharpness
    // has the lower upper limit too.
    for (const Factor& f : std::initializer_list<Factor>{{1.0, 1000, 1000},
                                                         {0.5, 500, 500},
                                                         {0.0, 0, 0},
                                                         {-1.0, 0, std::nullopt},
                                                         {16'843.01, std::nullopt, std::nullopt},
                                                         {8'420.505, 8'420'505, std::nullopt},
                                                         {0.0005, 0, std::nullopt},
                                                         {NAN, std::nullopt, std::nullopt}}) {
        EXPECT_EQ(gpu_brightness_factor_int(f.factor), f.brightness) << f.factor;
        EXPECT_EQ(gpu_sharpness_factor_int(f.factor), f.sharpness) << f.factor;
    }
    // A refused factor is written as word 0, which is also the word of the legitimate factor 0.
    // Callers must ask the factor functions or admission, not look at the word.
    EXPECT_EQ(extract_params(P::Brightness{.factor = 16'843.01}), Words{0});
    EXPECT_EQ(extract_params(P::Sharpness{.factor = 8'420.505}), Words{0});
}

// The blend alphas whose f32 arithmetic gives the CPU's bytes with the product
// rounded alone as well as fused; a subnormal alpha also when flushed.
TEST(GpuParams, BlendAlphasProvedOverEveryBytePair) {
    // Alphas are proved one by one because closeness says nothing: 0.7 passes while 0.6 and 0.8 do
    // not. 3e38 still fits in an f32, 1e39 becomes infinite there, and 1e-40 is below the smallest
    // normal f32, about 1.2e-38.
    for (const auto& [alpha, exact] : std::initializer_list<std::pair<double, bool>>{
             {0.0, true}, {0.5, true}, {1.0 / 3.0, true}, {0.7, true}, {-0.5, true}, {2.0, true},
             {0.6, false}, {0.8, false}, {1e-40, true}, {3e38, true}, {-3e38, true}, {1e39, false},
             {NAN, false}, {INFINITY, false}}) {
        EXPECT_EQ(gpu_blend_alpha_is_exact(alpha), exact) << alpha;
    }
}

// Each operation has its own word layout, and the shader reads the words by position. A change in
// order, count or packing here has to be matched in the shader that reads them.
TEST(GpuParams, OperationWordsByKey) {
    // The kernel is divided by the scale on the host, so each of the first nine words is 1/9 as an
    // f32 and the shader has no scale to apply.
    P::Filter3x3 f{.kernel = {1, 1, 1, 1, 1, 1, 1, 1, 1}, .scale = 9.0f, .offset = -7.0f};
    Words w = extract_params(f);
    // An assertion rather than an expectation, because the checks after it read as far as index
    // 10.
    ASSERT_EQ(w.size(), 11u);
    EXPECT_EQ(w[0], bits(1.0f / 9.0f));
    // The offset is stored as a signed whole number in two's complement: -7 becomes 0xFFFFFFF9.
    EXPECT_EQ(w[9], static_cast<std::uint32_t>(-7));
    EXPECT_EQ(w[10], 0u);  // rational denominator
    // An offset with a fraction, one beyond the range of a signed 32-bit integer such as
    // 3,000,000,000, and a NaN all become 0 instead of being rounded or saturated.
    for (const float offset : {2.5f, 3.0e9f, NAN}) EXPECT_EQ(filter_offset_word(offset), 0) << offset;

    // A missing colour becomes opaque black. Centrings are clamped to the range 0 to 1 and then
    // written in 16.16 fixed point, so -0.3 gives 0 and 1.7 gives 65,536.
    EXPECT_EQ(extract_params(P::Pad{.color = std::nullopt, .width = 10, .height = 20, .centering_x = -0.3, .centering_y = 1.7}),
              (Words{10, 20, 0xFF000000u, 0, 65'536, 65'536, 65'536}));
    EXPECT_EQ(extract_params(P::Pad{.width = 1, .height = 1, .centering_x = 0.5, .centering_y = 0.5})[3], 32'768u);
    EXPECT_EQ(extract_params(P::Scale{.factor = 0.5}), Words{32'768});
    EXPECT_EQ(extract_params(P::Scale{.factor = 1.0 / 3.0}), Words{21'845});  // truncated, not rounded
    // The last two words are width and height, taken by unsigned subtraction: 3 - 5 wraps to
    // 0xFFFFFFFE. An inverted box is not caught at this stage; the output-size estimate is what
    // refuses it.
    EXPECT_EQ(extract_params(P::Crop{.left = 5, .upper = 1, .right = 3, .lower = 4}),
              (Words{5, 1, 0xFFFFFFFEu, 3}));
    // One border width serves all four sides, which is why admission accepts an Expand only when
    // its four borders are equal.
    EXPECT_EQ(extract_params(P::Expand{.left = 3, .top = 3, .right = 3, .bottom = 3, .fill = 0x11223344}),
              (Words{3, 0x11223344}));
    // Colours are packed with red in the lowest byte and an opaque top byte, so {1, 2, 3} reads
    // 0xFF030201. With no middle colour given, the third word repeats black and the last word is
    // 0.
    EXPECT_EQ(extract_params(P::Colorize{.black = {1, 2, 3}, .white = {4, 5, 6}, .black_point = 0, .mid_point = 127,
                                         .white_point = 255}),
              (Words{0xFF030201u, 0xFF060504u, 0xFF030201u, 0, 127, 255, 0}));
    // 1e39 has no finite f32 value, so the word falls back to 0 and admission refuses the
    // operation separately.
    EXPECT_EQ(extract_params(P::Contrast{.factor = 1e39}), Words{0});
    EXPECT_EQ(extract_params(P::Contrast{.factor = 1.5}), Words{bits(1.5f)});

    // An affine transform has six coefficients; the three missing ones are filled with zeros so
    // that the layout keeps its length. The fill index follows with an opaque top byte, and the
    // filter comes last.
    P::Transform t{.filter = 1, .method = 0, .fill_index = 7, .width = 4, .height = 5, .data = shared<double>({1, 2, 3})};
    EXPECT_EQ(extract_params(t), (Words{4, 5, bits(1), bits(2), bits(3), 0, 0, 0, 0xFF000007u, 1}));
    const Words rot = extract_params(P::Rotate{.fill = 9, .angle = 90.0});
    // The angle is negated and its sine taken in double precision, and only the result is narrowed
    // to f32. Narrowing the angle first could change the last bit of the word.
    EXPECT_EQ(rot[1], bits(static_cast<float>(std::sin(-90.0 * 0.017453292519943295))));
    EXPECT_EQ(rot[2], 9u);
    // These operations have no parameter words at all, so a caller must cope with an empty list
    // and not bind a buffer of it blindly.
    for (const P& op : {P(P::Invert{}), P(P::Equalize{}), P(P::DrawPoint{}), P(P::AlphaComposite{})}) {
        EXPECT_TRUE(extract_params(op).empty()) << op.name();
    }
}

// ---- tables ----

TEST(GpuTables, PackedTablesByKeyAndMode) {
    // A packed table has 256 words, one for each byte value, with the result for each channel in
    // its own byte. How the bytes are filled depends on the mode code given as the second
    // argument.
    std::vector<std::uint8_t> identity(256);
    for (int i = 0; i < 256; ++i) identity[i] = static_cast<std::uint8_t>(i);
    const auto l = extract_lut(P::Eval{.lut = shared(identity)}, 0);
    ASSERT_TRUE(l);
    // With mode code 0 one table feeds the three low bytes and the top byte stays opaque: entry 10
    // is 0xFF0A0A0A.
    for (std::uint32_t i = 0; i < 256; ++i) EXPECT_EQ((*l)[i], i * 0x00010101u + 0xFF000000u);

    // Two tables of 256 entries follow one another in the same vector, the second one reversed so
    // that a mix-up of the two would show.
    std::vector<std::uint8_t> two = identity;
    for (int i = 0; i < 256; ++i) two.push_back(static_cast<std::uint8_t>(255 - i));
    // Mode code 2 has no use for exactly two tables and gets no result, rather than having a
    // missing table filled in.
    EXPECT_EQ(extract_lut(P::Eval{.lut = shared(two)}, 2), std::nullopt);
    // With mode code 1 the second table drives the top byte: for 10 the low bytes hold 10 and the
    // top byte holds 255 - 10 = 245.
    EXPECT_EQ((*extract_lut(P::Eval{.lut = shared(two)}, 1))[10], 10u * 0x00010101u + (245u << 24));

    // The map lists, for each new index, the old index it comes from, and the table needed is the
    // inverse. Both new indices 0 and 1 name old index 2; the later one wins, so entry 2 is 1 in
    // all four bytes, and old indices that are not named go to 0.
    const auto remap = extract_lut(P::RemapPalette{.dest_map = shared<std::uint8_t>({2, 2})}, 0);
    for (std::uint32_t i = 0; i < 256; ++i) EXPECT_EQ((*remap)[i], i == 2 ? 0x01010101u : 0u);
    std::vector<std::uint8_t> long_map(300, 0);
    long_map[256] = 9;  // past the 256th entry: never read
    EXPECT_EQ((*extract_lut(P::RemapPalette{.dest_map = shared(long_map)}, 0))[9], 0u);

    // The ramp must meet both end colours exactly: entry 0 is opaque black and entry 255 opaque
    // white.
    const auto colorize = extract_lut(P::Colorize{.black = {0, 0, 0}, .white = {255, 255, 255}, .white_point = 255}, 2);
    EXPECT_EQ((*colorize)[0], 0xFF000000u);
    EXPECT_EQ((*colorize)[255], 0xFFFFFFFFu);
    // Invert has no packed table here although gpu_point_lut does build one for it. The two
    // functions cover different sets of operations, so an empty answer from one says nothing about
    // the other.
    EXPECT_EQ(extract_lut(P::Invert{}, 0), std::nullopt);
}

// Point tables are plain bytes, 256 for each band, laid end to end. The second argument is the
// mode code, which decides how many bands there are and whether the operation is allowed at all.
TEST(GpuTables, PointTablesAndColor3DLutWords) {
    // With one bit kept, only the top bit of a value survives, so everything below 128 becomes 0
    // and the rest becomes 128.
    const auto poster = gpu_point_lut(P::Posterize{.bits = 1}, 0);
    ASSERT_TRUE(poster);
    for (int v = 0; v < 256; ++v) EXPECT_EQ((*poster)[v], v < 128 ? 0 : 128);
    // The valid range of bits is 1 to 8; 0 and 9 lie just outside it at either end.
    EXPECT_EQ(gpu_point_lut(P::Posterize{.bits = 0}, 0), std::nullopt);
    EXPECT_EQ(gpu_point_lut(P::Posterize{.bits = 9}, 0), std::nullopt);
    // Mode code 3 is refused for Posterize and Solarize even though the parameter itself is valid.
    EXPECT_EQ(gpu_point_lut(P::Posterize{.bits = 2}, 3), std::nullopt);
    EXPECT_EQ(gpu_point_lut(P::Solarize{.threshold = 9}, 3), std::nullopt);
    const auto sol0 = *gpu_point_lut(P::Solarize{.threshold = 0}, 2);
    EXPECT_EQ(sol0.size(), 768u);
    // Index 300 is value 44 of the second band, since 300 - 256 = 44. A threshold of 0 inverts
    // every value, giving 255 - 44 = 211.
    EXPECT_EQ(sol0[300], 255 - 44);
    // The threshold itself belongs to the inverted side: at 255 the value 254 is kept, while 255
    // turns into 0.
    const auto sol255 = *gpu_point_lut(P::Solarize{.threshold = 255}, 0);
    EXPECT_EQ(sol255[254], 254);
    EXPECT_EQ(sol255[255], 0);
    // Four bands of 256 entries. Unlike Posterize and Solarize, Invert is not held back by the
    // mode code.
    EXPECT_EQ(gpu_point_lut(P::Invert{}, 9)->size(), 1024u);

    // Each table value takes one word and is scaled by 16,320, which is 255 x 64. So 1.0 gives
    // 16,320, while 2.5 and -3.0 give 40,800 and -48,960 and are clamped to the signed 16-bit
    // range. 0.00003 gives about 0.49 and rounds to 0.
    const auto words = color3dlut_table_words(std::vector<double>{1.0, -1.0, 2.5, -3.0, 0.00003});
    ASSERT_TRUE(words);
    // Reads the low half of a word back as a signed value, so that negative entries can be
    // compared directly.
    auto s16 = [](std::uint32_t w) { return static_cast<std::int16_t>(w & 0xFFFF); };
    EXPECT_EQ(s16((*words)[0]), 16'320);
    EXPECT_EQ(s16((*words)[1]), -16'320);
    EXPECT_EQ(s16((*words)[2]), 32'767);
    EXPECT_EQ(s16((*words)[3]), -32'768);
    EXPECT_EQ((*words)[4], 0u);
    // A negative value is not sign-extended into the upper half of its word; those bits stay 0,
    // and a reader has to extend the sign itself.
    EXPECT_EQ((*words)[1] >> 16, 0u);
    // A single NaN refuses the whole table, with an error and not an empty result.
    EXPECT_EQ(message(color3dlut_table_words(std::vector<double>{0.5, NAN})),
              "GPU Color3DLut table contains a non-finite value");
}

// ---- resize coefficients ----

TEST(GpuCoefficients, NearestTablesAndTheFixedPointLayout) {
    // The arguments are output size, input size and filter. From 3 to 2 pixels the centres fall at
    // 0.75 and 2.25, so sources 0 and 2 are read and source 1 is skipped.
    EXPECT_EQ(gpu_resize_coefficients(2, 3, 0)->xmin, (std::vector<std::uint32_t>{0, 2}));
    // Enlarging 2 to 4 puts the centres at 0.25, 0.75, 1.25 and 1.75, so each source pixel is read
    // twice.
    EXPECT_EQ(gpu_resize_coefficients(4, 2, 0)->xmin, (std::vector<std::uint32_t>{0, 0, 1, 1}));
    // An output of no pixels gives an empty table that can still be dereferenced, not a null one.
    EXPECT_TRUE(gpu_resize_coefficients(0, 2, 0)->xmin.empty());
    // Every other filter is the CPU resampler's own table.
    EXPECT_EQ(gpu_resize_coefficients(5, 9, 2), ops::vek_resize::precompute_coeffs(5, 9, 2));

    // The table is held by a variable first, so that the reference taken from it on the next step
    // stays valid to the end of the test.
    const CoeffTable table = gpu_resize_coefficients(3, 7, 1);
    const auto& t = *table;
    const Words w = *encode_resize_coeffs(t);
    const std::size_t n = t.xmin.size();
    // The encoding starts with three words for each output pixel and continues with all the
    // coefficients. With 3 output pixels the first coefficient is therefore word 9.
    ASSERT_EQ(w.size(), t.coeffs.size() + 3 * n);
    EXPECT_EQ(w[0], t.xmin[0]);
    EXPECT_EQ(w[3 * n], static_cast<std::uint32_t>(t.coeffs[0]));

    // A hand-made table at the edge of what a signed 32-bit accumulator can take: one output pixel
    // with two taps. 8,413,280 x 255 is 2,145,386,400, just under 2^31.
    ops::vek_resize::FilterCoeffs edge{.xmin = {0}, .count = {2}, .offset = {0}, .coeffs = {8'413'280, 0}};
    EXPECT_EQ(message(resize_coeff_word_count(edge)), "ok");
    // The signed sum drops to 8,413,279 and yet the table is refused: the bound adds magnitudes,
    // because a black pixel under the negative tap would leave the positive tap's share whole.
    edge.coeffs[1] = -1;
    EXPECT_EQ(message(resize_coeff_word_count(edge)), "GPU resize accumulator exceeds signed shader limits");
    // 2^31 is one more than a signed 32-bit word can hold. It would break the accumulator bound as
    // well, but the single coefficient is reported first.
    edge.coeffs = {std::int64_t{1} << 31, 0};
    EXPECT_EQ(message(resize_coeff_word_count(edge)), "GPU resize coefficient exceeds signed shader limits");
    // Three taps are claimed where two exist. The oversized coefficient is still in the table, so
    // this also fixes the order: the shape is checked before any coefficient is looked at, which
    // keeps reads inside the vector.
    edge.count = {3};
    EXPECT_EQ(message(resize_coeff_word_count(edge)), "GPU resize coefficient table shape is invalid");
}

// The double-precision tables carry each weight as integers, so a shader without 64-bit floats can
// still reproduce the CPU's sums. The compact form is for Box reductions so large that listing a
// weight for each tap would be wasteful.
TEST(GpuCoefficients, DoublePrecisionAndCompactBoxWords) {
    // The four words are the low and high halves of the 53-bit significand, the power of two, and
    // the sign. 0.5 is 2^52 x 2^-53; 2^52 leaves the low word 0 and puts 2^20 = 1,048,576 in the
    // high word.
    EXPECT_EQ(encode_f64_weight(-0.5), (std::array<std::uint32_t, 4>{0, 1'048'576, static_cast<std::uint32_t>(-53), 1}));
    // Zero is four zero words, and negative zero loses its sign to share them.
    EXPECT_EQ(encode_f64_weight(-0.0), (std::array<std::uint32_t, 4>{}));
    ops::vek_resize::FilterCoeffsF64 t{.xmin = {0, 1}, .count = {2, 1}, .offset = {0, 2}, .taps = {0.25, 0.75, 1.0}};
    const Words w = *encode_resize_coeffs_f64(t);
    // Two output pixels take three words each, and the three taps take four words each, which
    // makes 6 + 12.
    ASSERT_EQ(w.size(), 6u + 12u);
    // The third word of an entry counts words, not taps: the second pixel starts at tap 2, so its
    // offset is 2 x 4 = 8.
    EXPECT_EQ((Words{w.begin(), w.begin() + 6}), (Words{0, 2, 0, 1, 1, 8}));
    // 1e-310 is subnormal, below the smallest normal double of about 2.2e-308. It lacks the full
    // 53-bit significand that the encoding writes down, so the table is refused.
    t.taps[1] = 1e-310;
    EXPECT_EQ(message(resize_coeff_word_count_f64(t)), "GPU resize f64 coefficient is not a finite normal value");

    // Reducing 2^24 pixels to 2 makes each output the mean of 2^23 inputs. Each output needs its
    // start and its length, and then a single weight is stored for all of them instead of 2^24
    // equal ones.
    const Words box = *encode_resize_compact_box_axis(1u << 24, 2);
    EXPECT_EQ((Words{box.begin(), box.begin() + 6}), (Words{0, 1u << 23, 0, 1u << 23, 1u << 23, 0}));
    // The shared weight is 1 / 2^23, written as 2^52 x 2^-75 with a positive sign.
    EXPECT_EQ((Words{box.begin() + 6, box.end()}), (Words{0, 1'048'576, static_cast<std::uint32_t>(-75), 0}));
    // The compact form is not open to every whole-number reduction: here each output would cover
    // 2^19 inputs, and the geometry is refused.
    EXPECT_EQ(message(encode_resize_compact_box_axis(1u << 20, 2)), "GPU compact Box coefficient geometry is invalid");

    // 16,384 taps for one output pixel is the most a single dispatch takes; one more calls for
    // tiles.
    ops::vek_resize::FilterCoeffsF64 wide{.xmin = {0}, .count = {16'385}, .offset = {0},
                                          .taps = std::vector<double>(16'385, 1.0 / 16'385)};
    EXPECT_TRUE(gpu_f_resize_coefficients_need_tiles(wide));
    // Only the count changes while the taps vector keeps its 16,385 entries, so the answer follows
    // the count and not the storage.
    wide.count = {16'384};
    EXPECT_FALSE(gpu_f_resize_coefficients_need_tiles(wide));
}

// A Fit crops its source to the target's shape and resizes that crop, so bleed and centring show
// up as shifts in the coefficient tables. An append to the arena either adds both axes or leaves
// it as it was.
TEST(GpuCoefficients, FitAndArenaRanges) {
    // Bleed 0.5 or -0.1 is no bleed.
    for (const double bleed : {0.5, -0.1}) {
        const auto a = gpu_fit_coefficients(10, 10, 5, 5, 0, bleed, 1.0, 1.0);
        const auto b = gpu_fit_coefficients(10, 10, 5, 5, 0, 0.0, 1.0, 1.0);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->first->xmin, b->first->xmin);
    }
    // As the CPU's fit reads a centring: one outside [0, 1], infinite or NaN is the middle.
    const double inf = std::numeric_limits<double>::infinity();
    // Fitting 20 x 10 into a square uses a 10 x 10 crop with 10 columns to spare. The nearest
    // filter reads column 1 of the crop for the first output pixel, so the left edge shows as 1 +
    // 10 x centring: 1, 6 or 11. Negative zero counts as 0.
    for (const auto& [centring, left] : std::initializer_list<std::pair<double, std::uint32_t>>{
             {1.0, 11}, {0.0, 1}, {-0.0, 1}, {0.5, 6}, {1.5, 6}, {-0.1, 6}, {inf, 6}, {-inf, 6}, {std::nan(""), 6}}) {
        const auto wide = gpu_fit_coefficients(20, 10, 5, 5, 0, 0.0, centring, 0.0);
        ASSERT_TRUE(wide) << centring;
        EXPECT_EQ(wide->first->xmin.front(), left) << centring;
    }
    // A source without columns has no crop, so the result is empty and not a pair of empty tables.
    EXPECT_EQ(gpu_fit_coefficients(0, 10, 5, 5, 0, 0.0, 0.5, 0.5), std::nullopt);

    // The arena already holds one word, so the first table cannot start at its beginning and the
    // padding comes into play.
    std::vector<std::uint32_t> arena{1};
    const CoeffTable table = gpu_resize_coefficients(2, 4, 0);
    const auto& t = *table;
    // The base of 10 words is 40 bytes and is added after alignment. Inside the arena the first
    // table starts at 256, past the existing word. Its 8 words, 32 bytes, are rounded up to a
    // range of 256, which puts the second table at 512.
    const auto r = append_resize_coeff_ranges(arena, 10, t, t, 256);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->x, (ByteRange{40 + 256, 256}));
    EXPECT_EQ(r->y, (ByteRange{40 + 512, 256}));
    // One tap is claimed and no coefficient is there. It is passed as the second axis, behind a
    // valid first one, because that is the order in which a half-finished append could leave
    // something behind.
    ops::vek_resize::FilterCoeffs bad{.xmin = {0}, .count = {1}, .offset = {0}, .coeffs = {}};
    const std::size_t before = arena.size();
    EXPECT_FALSE(append_resize_coeff_ranges(arena, 0, t, bad, 4));
    // The size is unchanged after the failure, so a caller can go on using the arena without
    // undoing anything.
    EXPECT_EQ(arena.size(), before);
    EXPECT_TRUE(gpu_resize_coefficients_are_safe(1, 100, 100, 10, 10));
    EXPECT_FALSE(gpu_resize_coefficients_are_safe(1, 100, 100, 0, 10));
}

// ---- estimates ----

TEST(GpuEstimates, OutputSizes) {
    // The expected output is empty in two different cases: when the size is refused, and when the
    // operation simply keeps its input size, as Invert does.
    struct Case {
        P op;
        Dims in;
        std::optional<Dims> out;
    };
    // Rounding differs between operations. Contain may reach a width of 0, while Scale keeps at
    // least 1 pixel. Reduce rounds up, so 10 / 3 gives 4, and a factor of 0 leaves its axis alone.
    // Thumbnail limits each axis by itself here and does not enlarge. A border may use up a side
    // exactly, 10 - 2 x 5 = 0, but not go past it, and an Expand whose sum leaves 32 bits is
    // refused.
    for (const Case& c : std::initializer_list<Case>{
             {P::Contain{.width = 10, .height = 10}, {100, 50}, Dims{10, 5}},
             {P::Contain{.width = 10, .height = 1}, {1, 1000}, Dims{0, 1}},
             {P::Cover{.width = 10, .height = 1}, {1, 1000}, Dims{10, 10000}},
             {P::Cover{.width = 10, .height = 10}, {0, 1}, std::nullopt},
             {P::Scale{.factor = 0.0}, {7, 9}, Dims{1, 1}},
             {P::Scale{.factor = 2.5}, {3, 5}, Dims{8, 12}},  // 7.5 and 12.5 round to even
             {P::CropBorder{.border = 5}, {10, 20}, Dims{0, 10}},
             {P::CropBorder{.border = 6}, {10, 20}, std::nullopt},
             {P::Expand{.left = 1, .top = 2, .right = 3, .bottom = 4}, {10, 10}, Dims{14, 16}},
             {P::Expand{.left = 1u << 31}, {10, 10}, std::nullopt},
             {P::Expand{.left = 10}, {UINT32_MAX - 5, 1}, std::nullopt},
             {P::Reduce{.x_factor = 3, .y_factor = 0}, {10, 10}, Dims{4, 10}},
             {P::Transpose{.method = 2}, {3, 5}, Dims{5, 3}},
             {P::Thumbnail{.width = 4, .height = 40}, {10, 10}, Dims{4, 10}},
             {P::Crop{.left = 4, .upper = 0, .right = 3, .lower = 1}, {10, 10}, std::nullopt},
             {P::Rotate{.expand = true, .angle = 90.0}, {4, 2}, Dims{2, 4}},
             {P::Invert{}, {10, 10}, std::nullopt}}) {
        EXPECT_EQ(op_output_dims(c.op, c.in.first, c.in.second), c.out) << c.op.name();
    }
    // This is what separates the two meanings of an empty size: an empty result is a refusal only
    // for operations that set their own output dimensions.
    EXPECT_TRUE(op_has_explicit_output_dimensions(pipeline::PipelineOpKind::CompositeModule));
    EXPECT_FALSE(op_has_explicit_output_dimensions(pipeline::PipelineOpKind::Invert));
}

// Work items estimate how much a shader computes, and the dispatch count says how many passes a
// batch records. Neither checks that a batch can be run; that is left to admission.
TEST(GpuEstimates, WorkItemsAndDispatches) {
    // A 3 x 3 median on one pixel costs 81 for each channel: 3 x 81 in RGB. "P" is charged as four
    // channels, 4 x 81 = 324.
    EXPECT_EQ(gpu_shader_work_items(P::MedianFilter{.size = 3}, 1, 1, 1, 1, "RGB"), 243u);
    EXPECT_EQ(gpu_shader_work_items(P::MedianFilter{.size = 3}, 1, 1, 1, 1, "P"), 324u);
    EXPECT_EQ(gpu_shader_work_items(P::GaussianBlur{.radius = 0.0f}, 1, 1, 1, 1, "L"), 72u);
    // With no radius there is no estimate, and the result is empty, not 0. A cost of 0 would make
    // the operation look free.
    EXPECT_EQ(gpu_shader_work_items(P::GaussianBlur{.radius = NAN}, 1, 1, 1, 1, "L"), std::nullopt);
    // The first pass writes the new width over the old height, 2 x 20, and the second writes the
    // output, 2 x 3. The old width of 10 does not enter into it.
    EXPECT_EQ(gpu_shader_work_items(P::Resize{.filter = 1, .width = 2, .height = 3}, 10, 20, 2, 3, "L"), 2u * 20 + 6);
    // Nearest reads the host's map in two passes in every mode.
    for (const char* mode : {"L", "1", "I;16"}) {
        EXPECT_EQ(gpu_shader_work_items(P::Resize{.filter = 0, .width = 2, .height = 3}, 10, 20, 2, 3, mode), 2u * 20 + 6);
    }
    // Two output pixels at 48 each, times the three passes asked for.
    EXPECT_EQ(gpu_shader_work_items(P::BoxBlurXY{.radius_x = 1.5f, .radius_y = 2.0f, .passes = 3}, 1, 1, 2, 1, "L"),
              2u * 48 * 3);

    // The blur is charged its full six dispatches even though a sigma of 0 changes nothing; the
    // count does not look for blurs that could be skipped.
    const P blur[] = {P::GaussianBlur{.radius = 0.0f}};
    EXPECT_EQ(gpu_dispatch_count(blur, "L", 10, 10), 6u);
    // A Pad to the size the image already has records no dispatch.
    const P same_pad[] = {P::Pad{.width = 10, .height = 10}};
    EXPECT_EQ(gpu_dispatch_count(same_pad, "L", 10, 10), 0u);
    // A Pad to zero width still counts its three dispatches. A count of 0 would be mistaken for a
    // Pad with nothing to do.
    const P refused_pad[] = {P::Pad{.width = 0, .height = 10}};
    EXPECT_EQ(gpu_dispatch_count(refused_pad, "L", 10, 10), 3u);
    // 2^24 rows reduced to 2 make each output row cover 2^23 inputs, the same ratio as the compact
    // Box table above.
    const std::uint32_t tall = (1u << 23) * 2;
    const P f_box[] = {P::Resize{.filter = 4, .width = 3, .height = 2}};
    // The width is already 3, so the horizontal pass drops out. With a width of 4 both passes are
    // needed.
    EXPECT_EQ(gpu_dispatch_count(f_box, "F", 3, tall), 1u);
    EXPECT_EQ(gpu_dispatch_count(f_box, "F", 4, tall), 2u);
    const P boxed[] = {P::ResizeBox{.filter = 0, .width = 3, .height = 2, .right = 4, .lower = 4}};
    EXPECT_EQ(gpu_dispatch_count(boxed, "L", 4, 4), 2u);
    // The operand is shared between operations because the tests after it depend on whether two
    // records name the same image.
    const auto second = std::make_shared<const image::Image>(
        image::Image::from_dynamic(test::random_image8(raster::dynamic::DynamicVariant::ImageRgb8, 4, 4, 1)));
    // Neighbouring operations that read the same operand can be merged into a single dispatch. The
    // operand is bound once, so two different images would need two dispatches.
    const P pair[] = {P::Multiply{.image = second}, P::Screen{.image = second}};
    EXPECT_EQ(gpu_dispatch_count(pair, "RGB", 4, 4), 1u);
    // Another record over the same pixels is the same image; no image is none.
    const auto same_pixels = std::make_shared<const image::Image>(*second);
    const P copy_pair[] = {P::Multiply{.image = second}, P::Screen{.image = same_pixels}};
    EXPECT_EQ(gpu_dispatch_count(copy_pair, "RGB", 4, 4), 1u);
    // Two missing operands do not count as the same image. Comparing them as equal would merge two
    // operations that have nothing to bind.
    const P no_image[] = {P::Multiply{}, P::Screen{}};
    EXPECT_EQ(gpu_dispatch_count(no_image, "RGB", 4, 4), 2u);
}

// The capacity is the largest pixel count that any buffer of the batch must hold. It is a maximum
// and not a sum, since the buffers are sized alike and reused from one operation to the next.
TEST(GpuEstimates, CapacityCountsIntermediatesAndAuxiliaries) {
    const P small[] = {P::Invert{}};
    // The sizes run parallel to the operations, one entry for each, even when an operation has no
    // operand or mask.
    const AuxiliarySizes none[1] = {};
    EXPECT_EQ(*gpu_batch_capacity(small, 10, 20, none, "L"), 200u);
    const AuxiliarySizes operand[1] = {{.operand = Dims{30, 30}}};
    // The 30 x 30 operand outgrows the 10 x 20 image, so it alone sets the capacity: 900, not
    // 1,100.
    EXPECT_EQ(*gpu_batch_capacity(small, 10, 20, operand, "L"), 900u);
    // Small in and out, but the horizontal pass holds 8,192 x 4,097 pixels.
    const P resize[] = {P::Resize{.filter = 1, .width = 8'192, .height = 1}};
    EXPECT_EQ(message(gpu_batch_capacity(resize, 1, 4'097, none, "L")),
              "GPU batch requires 33562624 pixels; supported capacity is 16777216");
    // So do a boxed resize's and a Fit's, whose input and output are both smaller.
    const P boxed[] = {P::ResizeBox{.filter = 2, .width = 33, .height = 4, .left = 4, .right = 12, .lower = 9}};
    // The horizontal pass holds 33 new columns over 9 old rows, 297 pixels, against 153 in the
    // input and 132 in the output.
    EXPECT_EQ(*gpu_batch_capacity(boxed, 17, 9, none, "L"), 297u);
    const P fit[] = {P::Fit{.filter = 2, .width = 33, .height = 4, .centering_x = 0.5, .centering_y = 0.5}};
    EXPECT_EQ(*gpu_batch_capacity(fit, 17, 9, none, "L"), 297u);
    // An empty list of sizes is refused for a batch of one operation, before any size could be
    // read past its end.
    EXPECT_EQ(message(gpu_batch_capacity(small, 10, 20, {}, "L")), "GPU operation and auxiliary-image counts differ");
    const P crop[] = {P::Crop{.left = 5, .right = 1}};
    EXPECT_EQ(message(gpu_batch_capacity(crop, 10, 20, none, "L")), "GPU operation 'Crop' has no safe output dimensions");
    // The message joins the numbers with the multiplication sign U+00D7, not with the letter x, so
    // a search for the letter would miss it.
    EXPECT_EQ(message(gpu_batch_capacity(small, 0, 20, none, "L")), "image dimensions cannot be zero: 0\u00d720");
}

// What each operation asks of the working set: its input, its output, what its
// passes leave between them and a PutData's samples, whichever is largest.
TEST(GpuEstimates, FootprintsHoldEveryBufferAnOperationFills) {
    // The content of the samples does not matter here; the footprint depends on how many bytes
    // there are.
    const auto data = [](std::size_t n) { return std::make_shared<const std::vector<std::uint8_t>>(n, std::uint8_t{1}); };
    // The output size is checked next to the pixel count, because the next operation in a batch
    // starts from that size.
    struct Case {
        const char* name;
        P op;
        Dims in;
        ModeText mode;
        Dims out;
        std::uint64_t pixels;
    };
    // In most rows the largest buffer is not the output. The shrinking resize is ruled by its
    // input, 100 x 80 = 8,000. The nearest one is ruled by its first pass, 30 x 40 = 1,200. The
    // 1,001 bytes of LA samples, two to a pixel, round up to 501 pixels although the image has 4.
    const Case cases[] = {
        {"a point operation", P::Invert{}, {10, 20}, "L", {10, 20}, 200},
        {"a filtered resize", P::Resize{.filter = 1, .width = 8192, .height = 1}, {1, 4097}, "L", {8192, 1}, 8192 * 4097},
        // Nearest resizes read the host's map through the same pass pair, in every mode.
        {"a nearest resize", P::Resize{.width = 30, .height = 2}, {3, 40}, "I;16", {30, 2}, 1200},
        {"a boxed resize", P::ResizeBox{.filter = 2, .width = 33, .height = 4, .left = 4, .right = 12, .lower = 9},
         {17, 9}, "L", {33, 4}, 297},
        {"a fit", P::Fit{.filter = 2, .width = 33, .height = 4, .centering_x = 0.5, .centering_y = 0.5}, {17, 9}, "RGB",
         {33, 4}, 297},
        {"a shrinking resize", P::Resize{.filter = 3, .width = 5, .height = 5}, {100, 80}, "L", {5, 5}, 8000},
        // The contained image 50 x 5 is resized from 50 x 10 first, then placed on the canvas.
        {"a pad", P::Pad{.filter = 1, .width = 50, .height = 50, .centering_x = 0.5, .centering_y = 0.5}, {100, 10},
         "L", {50, 50}, 2500},
        {"a crop", P::Crop{.left = 1, .upper = 2, .right = 4, .lower = 3}, {10, 20}, "L", {3, 1}, 200},
        {"putdata samples", P::PutData{.source_mode = pipeline::PixelMode::LA, .data = data(1001)}, {2, 2}, "LA",
         {2, 2}, 501},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = gpu_op_footprint(c.op, c.in.first, c.in.second, c.mode);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->output, c.out);
        EXPECT_EQ(f->pixels, c.pixels);
    }
    // An explicit output without a safe size has no footprint; the capacity names it.
    EXPECT_FALSE(gpu_op_footprint(P::Crop{.left = 5, .right = 1}, 10, 20, "L"));
}

// The bound of a resampling operation's coefficient words, found without building
// its tables, is never below what the tables built hold; a long strip's exceed its
// working set, an ordinary resize's do not.
TEST(GpuEstimates, CoefficientWordBoundsCoverTheTablesBuilt) {
    // Counts the words of a table that has really been built; the bounds below are measured
    // against these counts.
    const auto words = [](const CoeffTable& t) { return std::uint64_t{*resize_coeff_word_count(*t)}; };
    // The same count for the double-precision tables, whose taps take four words each instead of
    // one.
    const auto wide_words = [](std::uint32_t out, std::uint32_t in, std::uint8_t filter) {
        return *resize_coeff_word_count_f64(*gpu_resize_coefficients_f64(out, in, filter, 8));
    };
    // Pairs of input and output width. Strong reductions give few entries with many taps, and
    // strong enlargements give many entries with few taps, so both terms of the bound are pushed
    // to their extremes.
    const Dims sizes[] = {{1, 1}, {16, 1000}, {1000, 16}, {17, 33}, {33, 17}, {1, 5}, {5, 1}, {4097, 7}, {7, 4097}};
    for (std::uint8_t filter = 0; filter <= 5; ++filter) {
        for (const auto& [in, out] : sizes) {
            SCOPED_TRACE(std::to_string(filter) + ": " + std::to_string(in) + " to " + std::to_string(out));
            // The height goes from 2 to 3 in every case, so the vertical table stays small and the
            // width decides.
            const P resize = P::Resize{.filter = filter, .width = out, .height = 3};
            const std::uint64_t y = words(gpu_resize_coefficients(3, 2, filter));
            EXPECT_GE(gpu_coefficient_words_bound(resize, in, 2, false),
                      words(gpu_resize_coefficients(out, in, filter)) + y);
            // The nearest filter is left out because its tables are not built in double precision
            // here.
            if (filter != 0) {
                EXPECT_GE(gpu_coefficient_words_bound(resize, in, 2, true),
                          wide_words(out, in, filter) + wide_words(3, 2, filter));
            }
            // The box has fractional edges so that its taps do not line up with whole pixels. At
            // an input width of 1 it runs from 0.25 to 0.5, which is narrow but not empty.
            const P boxed = P::ResizeBox{.filter = filter, .width = out, .height = 3, .left = 0.25,
                                         .upper = 0.5, .right = in - 0.5, .lower = 2};
            const auto [bx, by] = gpu_resize_boxed_coefficients(in, 2, out, 3, {0.25, 0.5, in - 0.5, 2.0}, filter);
            EXPECT_GE(gpu_coefficient_words_bound(boxed, in, 2, false), words(bx) + words(by));
            const P fit = P::Fit{.filter = filter, .width = out, .height = 3, .centering_x = 0.5, .centering_y = 0.5};
            const auto tables = gpu_fit_coefficients(in, 2, out, 3, filter, 0.0, 0.5, 0.5);
            ASSERT_TRUE(tables);
            EXPECT_GE(gpu_coefficient_words_bound(fit, in, 2, false), words(tables->first) + words(tables->second));
        }
    }
    // An operation that does not resample has no coefficients, and its bound is exactly 0.
    EXPECT_EQ(gpu_coefficient_words_bound(P::Invert{}, 10, 10, false), 0u);
    // Stretching 12 rows to 8,388,608 needs three layout words for each output row, 25,165,824 in
    // all before any coefficient, while the output has only 8,388,608 pixels.
    const P strip[] = {P::Resize{.filter = 2, .width = 1, .height = 8'388'608}};
    EXPECT_TRUE(gpu_tables_exceed_working_set(strip, 16, 12, "L", false));
    // A photo reduced and enlarged again: the tables grow with the length of the sides, the
    // working set with their product of 12 million pixels, so the tables stay far below it in both
    // precisions.
    const P photo[] = {P::Resize{.filter = 3, .width = 1000, .height = 750},
                       P::Resize{.filter = 3, .width = 4000, .height = 3000}};
    EXPECT_FALSE(gpu_tables_exceed_working_set(photo, 4000, 3000, "RGB", false));
    EXPECT_FALSE(gpu_tables_exceed_working_set(photo, 4000, 3000, "F", true));
}

// A region written in place counts as the region, a drawing as the pixels it writes at most, a
// Crop as its output, any other record as the footprint; at most a quarter of the image is bounded.
TEST(GpuEstimates, BoundedWorkIsAQuarterOfTheImageAtMost) {
    // n points in turn over an 8 x 8 image.
    const auto points = [](std::size_t n) {
        // Coordinates run along the rows and start over after 64 points, so the lists of 16 and 17
        // points below name distinct pixels.
        std::vector<pipeline::Point> p(n);
        for (std::size_t k = 0; k < n; ++k) p[k] = {static_cast<std::int32_t>(k % 8), static_cast<std::int32_t>(k / 8 % 8)};
        return shared(std::move(p));
    };
    // The operations are a list because some rows check a chain, where the work of each record
    // counts and not just that of the first.
    struct Row {
        const char* name;
        std::vector<P> ops;
        std::uint32_t width, height;
        bool bounded;
    };
    // For a 64 x 64 image the limit is 1,024 pixels: 32 x 32 passes and 32 x 33 does not. A chain
    // is measured against the image it began with, so a blur after an 8 x 8 crop is still small. A
    // drawing takes the lower of its own pixel count and its bounding box, so 17 points on one
    // pixel count as 1, and two points in opposite corners count as 2.
    const Row rows[] = {
        {"8 x 8 crop", {P::Crop{.left = 3, .upper = 5, .right = 11, .lower = 13}}, 64, 64, true},
        {"a quarter cropped", {P::Crop{.right = 32, .lower = 32}}, 64, 64, true},
        {"a quarter and a row cropped", {P::Crop{.right = 32, .lower = 33}}, 64, 64, false},
        {"crop, then a blur of it", {P::Crop{.right = 8, .lower = 8}, P::GaussianBlur{.radius = 2}}, 64, 64, true},
        {"crop, then enlarged", {P::Crop{.right = 8, .lower = 8}, P::Resize{.filter = 2, .width = 64, .height = 64}},
         64, 64, false},
        {"reduced to 8 x 8: every pixel read", {P::Resize{.filter = 2, .width = 8, .height = 8}}, 64, 64, false},
        {"a pixel set", {P::PutPixel{.x = 5, .y = 6, .value = 7}}, 2, 2, true},
        {"a pixel set in 3 pixels", {P::PutPixel{}}, 3, 1, false},
        {"16 x 16 pasted", {P::Paste{.left = 40, .upper = 9, .width = 16, .height = 16}}, 64, 64, true},
        {"32 x 33 pasted", {P::Paste{.width = 32, .height = 33}}, 64, 64, false},
        {"16 points drawn", {P::DrawPoint{.points = points(16)}}, 8, 8, true},
        {"17 points drawn", {P::DrawPoint{.points = points(17)}}, 8, 8, false},
        {"17 points drawn on one", {P::DrawPoint{.points = shared(std::vector<pipeline::Point>(17))}}, 8, 8, true},
        {"a pixel set, then inverted", {P::PutPixel{}, P::Invert{}}, 64, 64, false},
        {"nothing set in an empty image", {P::PutPixel{}}, 0, 5, false},
        // A shape counts the pixels it writes at most: its box grown by its stroke's width,
        // clipped to the image, where its outline or its fill would hold more.
        {"16 x 16 rectangle drawn", {P::DrawRectangle{.fill = 1, .x0 = 10, .y0 = 10, .x1 = 21, .y1 = 21, .width = 1}},
         64, 64, true},
        {"32 x 31 rectangle filled, past a quarter", {P::DrawRectangle{.fill = 1, .x0 = 1, .y0 = 1, .x1 = 32, .y1 = 31,
                                                                      .width = 1}}, 64, 64, false},
        {"rectangle mostly off the image", {P::DrawRectangle{.fill = 1, .x0 = -900, .y0 = -900, .x1 = 10, .y1 = 10}},
         64, 64, true},
        {"thin line across", {P::DrawLine{.x0 = 0, .y0 = 30, .x1 = 63, .y1 = 30, .width = 1}}, 64, 64, true},
        {"line of width 8 across", {P::DrawLine{.x0 = 0, .y0 = 30, .x1 = 63, .y1 = 30, .width = 8}}, 64, 64, true},
        {"line of width 20 across", {P::DrawLine{.x0 = 0, .y0 = 30, .x1 = 63, .y1 = 30, .width = 20}}, 64, 64, false},
        {"filled ellipse of a quarter", {P::DrawEllipse{.fill = 1, .x0 = 8, .y0 = 8, .x1 = 40, .y1 = 40, .width = 1}},
         64, 64, false},
        {"small circle", {P::DrawCircle{.outline = 1, .cx = 32, .cy = 32, .radius = 10, .width = 2}}, 64, 64, true},
        {"small polygon", {P::DrawPolygon{.fill = 1, .width = 2, .points = shared<pipeline::Point>({{3, 3}, {20, 8},
                                                                                                     {9, 30}})}},
         64, 64, true},
        {"polygon across", {P::DrawPolygon{.fill = 1, .points = shared<pipeline::Point>({{0, 0}, {63, 0}, {0, 63}})}},
         64, 64, false},
        // Long thin shapes write few pixels of their box.
        {"thin line corner to corner", {P::DrawLine{.x1 = 255, .y1 = 255, .width = 1}}, 256, 256, true},
        {"line of width 8 corner to corner", {P::DrawLine{.x1 = 255, .y1 = 255, .width = 8}}, 256, 256, true},
        {"line of width 60 corner to corner", {P::DrawLine{.x1 = 255, .y1 = 255, .width = 60}}, 256, 256, false},
        {"rectangle outline of the image", {P::DrawRectangle{.outline = 1, .x1 = 255, .y1 = 255, .width = 1}}, 256,
         256, true},
        {"rectangle filled and outlined", {P::DrawRectangle{.fill = 1, .outline = 2, .x1 = 255, .y1 = 255,
                                                            .width = 1}}, 256, 256, false},
        {"rectangle outline of width 40", {P::DrawRectangle{.outline = 1, .x1 = 255, .y1 = 255, .width = 40}}, 256,
         256, false},
        {"ellipse outline of the image", {P::DrawEllipse{.outline = 1, .x1 = 255, .y1 = 255, .width = 2}}, 256, 256,
         true},
        {"circle outline of the image", {P::DrawCircle{.outline = 1, .cx = 128, .cy = 128, .radius = 127,
                                                       .width = 1}}, 256, 256, true},
        {"arc of the image", {P::DrawArc{.ink = 1, .x1 = 255, .y1 = 255, .width = 1, .end = 300}}, 256, 256, true},
        {"arc without ink", {P::DrawArc{.x1 = 255, .y1 = 255, .width = 200, .end = 300}}, 256, 256, true},
        {"chord outline of the image", {P::DrawChord{.outline = 1, .x1 = 255, .y1 = 255, .width = 1, .end = 300}},
         256, 256, true},
        {"pieslice outline of the image", {P::DrawPieslice{.outline = 1, .x1 = 255, .y1 = 255, .width = 1,
                                                           .end = 300}}, 256, 256, true},
        {"pieslice filled", {P::DrawPieslice{.fill = 1, .x1 = 255, .y1 = 255, .width = 1, .end = 300}}, 256, 256,
         false},
        {"rounded rectangle outline of the image", {P::DrawRoundedRect{.outline = 1, .x1 = 255, .y1 = 255,
                                                                       .width = 1, .radius = 20}}, 256, 256, true},
        {"polygon outline of the image", {P::DrawPolygon{.outline = 1, .width = 1, .points = shared<pipeline::Point>(
                                                             {{0, 0}, {255, 0}, {255, 255}, {0, 255}})}},
         256, 256, true},
        {"polygon outline of width 3", {P::DrawPolygon{.outline = 1, .width = 3, .points = shared<pipeline::Point>(
                                                           {{0, 0}, {255, 0}, {255, 255}, {0, 255}})}},
         256, 256, true},
        {"sliver polygon filled corner to corner", {P::DrawPolygon{.fill = 1, .points = shared<pipeline::Point>(
                                                                       {{0, 0}, {255, 254}, {255, 255}})}},
         256, 256, true},
        {"two points at opposite corners", {P::DrawPoint{.points = shared<pipeline::Point>({{0, 0}, {255, 255}})}},
         256, 256, true},
        // Near the 32-bit limits the scan conversion's differences wrap: the whole image.
        {"thin line to the far right", {P::DrawLine{.x0 = -10, .y0 = 5, .x1 = INT32_MAX, .y1 = 5, .width = 1}}, 256,
         256, false},
        {"circle wrapping past the limit", {P::DrawCircle{.outline = 1, .cx = INT32_MAX - 5, .cy = 9, .radius = 20,
                                                          .width = 1}}, 256, 256, false},
        {"putdata of 64 values", {P::PutData{.data = shared(std::vector<std::uint8_t>(64))}}, 64, 64, true},
        {"putdata of a row more than a quarter", {P::PutData{.data = shared(std::vector<std::uint8_t>(1025))}}, 64,
         64, false},
        {"putdata of a quarter in RGB", {P::PutData{.source_mode = pipeline::PixelMode::RGB,
                                                    .data = shared(std::vector<std::uint8_t>(3 * 1024))}}, 64, 64,
         true},
    };
    // The mode is RGB for all rows; for PutData the number of bytes in a sample comes from the
    // record's own source mode instead.
    for (const Row& row : rows) {
        EXPECT_EQ(gpu_batch_work_is_bounded(row.ops, row.width, row.height, "RGB"), row.bounded) << row.name;
    }
}

// Each buffer is rounded up to the storage alignment on its own and the results are added.
// Rounding the sum once would come out too low, since each part is bound separately.
TEST(GpuEstimates, ResourceBytesAddAlignedParts) {
    // The image is 8 x 8 while the capacity is 100 pixels. The two are kept apart because some
    // parts depend on the image, and others must fit the capacity.
    ResourceEstimateInput in{.pixel_capacity = 100, .storage_alignment = 256, .width = 8,
                             .height = 8, .mode_code = 0, .mode = "L"};
    EXPECT_EQ(*estimate_resource_bytes(P::Invert{}, in), 256u);  // 4 words + 8 bytes, aligned
    EXPECT_EQ(*estimate_resource_bytes(P::Autocontrast{.cutoff = 1.0}, in), 256u + 4096);
    std::vector<std::uint8_t> identity(256);
    // The table is 256 words of 4 bytes, 1,024, which is already a multiple of 256.
    EXPECT_EQ(*estimate_resource_bytes(P::Eval{.lut = shared(identity)}, in), 256u + 1024);
    // A perspective transform writes its positions out beforehand: 100 output pixels at 52 bytes
    // make 5,200, rounded up to 5,376.
    const P perspective = P::Transform{.method = 1, .width = 10, .height = 10, .data = shared<double>(std::vector<double>(8))};
    EXPECT_EQ(*estimate_resource_bytes(perspective, in), 256u + 5376);  // 52 bytes per output pixel

    const CoeffTable x = gpu_resize_coefficients(4, 8, 1), y = gpu_resize_coefficients(2, 8, 1);
    // Turns a count of words into bytes and rounds up to the alignment of 256. It is applied to
    // each axis by itself, just as the estimate is expected to do.
    auto aligned = [](std::uint64_t words) { return (4 * words + 255) / 256 * 256; };
    EXPECT_EQ(*estimate_resource_bytes(P::Resize{.filter = 1, .width = 4, .height = 2}, in),
              256u + aligned(*resize_coeff_word_count(*x)) + aligned(*resize_coeff_word_count(*y)));

    ResourceEstimateInput with_operand = in;
    // The operand of 100 pixels takes 4 bytes for each, 400 in all, aligned to 512.
    with_operand.operand = Dims{10, 10};
    EXPECT_EQ(*estimate_resource_bytes(P::Invert{}, with_operand), 256u + 512);
    // A mask with one side of 0 is refused even though the operand next to it is valid.
    with_operand.mask = Dims{0, 5};
    EXPECT_EQ(message(estimate_resource_bytes(P::Invert{}, with_operand)), "image dimensions cannot be zero: 0\u00d75");
    // 303 bytes in RGB are 101 samples, one more than the capacity holds. The samples go into a
    // buffer of that capacity, so the estimate fails rather than let them run past it.
    EXPECT_EQ(message(estimate_resource_bytes(P::PutData{.source_mode = pipeline::PixelMode::RGB,
                                                         .data = shared(std::vector<std::uint8_t>(303))},
                                              in)),
              "GPU buffer capacity 100 < putdata auxiliary size 101");
    EXPECT_EQ(message(estimate_resource_bytes(P::Fit{.width = 0, .height = 4}, in)), "GPU Fit has no safe crop geometry");
}

// ---- admission ----

TEST(GpuAdmission, SafetyByKey) {
    // Safety is judged from the operation's parameters alone, without looking at an image. The
    // rows sit in pairs on either side of each limit, so moving a limit by one step shows up here.
    struct Case {
        P op;
        bool safe;
    };
    // The default value keeps the coefficients finite; the rows that need an f32 overflow pass
    // 1e39.
    auto data = [](std::size_t n, double v = 1.0) { return shared<double>(std::vector<double>(n, v)); };
    // Scale travels in 16.16: 1 / 65,536 is the smallest factor that is not 0 there, and 65,536
    // would need a 33rd bit. The perspective pair sits around 2^27 bytes at 52 bytes for each
    // pixel: 1,607 x 1,606 makes 134,203,784, just under 134,217,728, and one more row goes over.
    // A median needs an odd size from 1 to 15.
    for (const Case& c : std::initializer_list<Case>{
             {P::Reduce{.x_factor = 0, .y_factor = 2}, false},
             {P::Reduce{.x_factor = 65, .y_factor = 1}, false},
             {P::Reduce{.x_factor = 64, .y_factor = 64}, true},
             {P::MedianFilter{.size = 1}, true},
             {P::MedianFilter{.size = 15}, true},
             {P::MedianFilter{.size = 2}, false},
             {P::MedianFilter{.size = 17}, false},
             {P::MedianFilter{.size = 0}, false},
             {P::Scale{.factor = 1.0 / 65'536}, true},
             {P::Scale{.factor = 0.5 / 65'536}, false},
             {P::Scale{.factor = 65'536.0}, false},
             {P::Transform{.method = 1, .width = 1'607, .height = 1'606, .data = data(8)}, true},
             {P::Transform{.method = 1, .width = 1'607, .height = 1'607, .data = data(8)}, false},
             {P::Transform{.method = 3, .width = 4, .height = 4, .data = data(13)}, false},
             {P::Transform{.method = 0, .width = 4, .height = 4, .data = data(6, 1e39)}, false},
             {P::Transform{.method = 0, .width = 4, .height = 4, .data = data(6)}, true},
             {P::Posterize{.bits = 0}, false},
             {P::AlphaComposite{.placement = {0, 0, 1, 0}}, false},
             {P::ExtractBand{.band = 4}, false},
             {P::Expand{.left = 1, .top = 1, .right = 1, .bottom = 2}, false},
             {P::Expand{.left = 2, .top = 2, .right = 2, .bottom = 2}, true},
             {P::Resize{.filter = 1, .width = 0, .height = 1}, false},
             {P::ResizeBox{.filter = 1, .width = 1, .height = 1, .right = 1e39}, false},
             {P::GaussianBlur{.radius = 1000.0f}, false},
             {P::BoxBlurXY{.radius_x = 1, .radius_y = 1, .passes = 4}, false},
             {P::Contrast{.factor = 1e39}, false},
             {P::Invert{}, true}}) {
        EXPECT_EQ(gpu_operation_is_safe(c.op), c.safe) << c.op.name();
    }
    // The valid operation comes first, so the message has to name the one that failed and not just
    // the head of the batch.
    const P ops[] = {P::Invert{}, P::Reduce{.x_factor = 0, .y_factor = 1}};
    EXPECT_EQ(message(validate_gpu_operations(ops, DynamicImage(), "L")),
              "GPU operation 'Reduce' exceeds the bounded shader safety limits");
    // An empty batch is valid: there is nothing in it to refuse.
    EXPECT_TRUE(validate_gpu_operations({}, DynamicImage(), "L"));
}

// A kernel is exact when its sums can be kept as whole numbers over one common denominator, so the
// division happens once at the end and nothing is rounded on the way.
TEST(GpuAdmission, FilterKernelExactness) {
    const std::array<float, 9> ones{1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_TRUE(gpu_filter_kernel_is_exact(ones, 9.0f, 0.0f));
    // An offset of one half spoils the ninths, and the denominator for the same kernel comes back
    // empty too.
    EXPECT_FALSE(gpu_filter_kernel_is_exact(ones, 9.0f, 0.5f));
    EXPECT_EQ(gpu_filter_rational_denominator(ones, 9.0f, 0.5f), std::nullopt);
    EXPECT_FALSE(gpu_filter_kernel_is_exact(ones, 0.0f, 0.0f));
    const std::array<float, 9> binomial{1, 2, 1, 2, 4, 2, 1, 2, 1};
    // Sixteenths add up without loss, so the scale itself is the denominator. A scale of 1 gives
    // the denominator 1, a valid answer that must not be read as none.
    EXPECT_EQ(gpu_filter_rational_denominator(binomial, 16.0f, 0.0f), 16u);
    EXPECT_EQ(gpu_filter_rational_denominator(ones, 1.0f, 0.0f), 1u);
}

// This is the second way to be exact: even without a common denominator, plain f32 sums match if
// every partial sum fits in a 24-bit significand.
TEST(GpuAdmission, FilterSumsExactInF32) {
    // The scale and the offset belong to the row because they decide as much as the kernel does:
    // the same binomial kernel appears once as exact and once as not.
    struct Case {
        std::array<float, 9> kernel;
        float scale, offset;
        bool exact;
    };
    const std::array<float, 9> binomial{1, 2, 1, 2, 4, 2, 1, 2, 1};
    const std::array<float, 9> ones{1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (const Case& c : {
             Case{binomial, 16.0f, 0.0f, true},    // sixteenths: 255 x 1 + 0.5 needs 13 bits
             Case{ones, 9.0f, 0.0f, false},        // ninths have 24-bit significands
             Case{ones, 1.0f, 128.0f, true},
             Case{binomial, 16.0f, 8388608.0f, false},  // offset + 0.5 is not exact
             Case{{1, 0, 0, 0, 0, 0, 0, 0, 0}, 4194304.0f, 0.0f, true},    // 2^-22 x 255 + 0.5: 31 bits below
             Case{{1, 0, 0, 0, 0, 0, 0, 0, 1}, 33554432.0f, 0.0f, false},  // 2^-25 units: 0.5 needs 25 bits
             Case{{1e30f, 0, 0, 0, 0, 0, 0, 0, 0}, 1.0f, 0.0f, false},
         }) {
        EXPECT_EQ(gpu_filter_f32_sums_are_exact(c.kernel, c.scale, c.offset), c.exact) << c.scale << " " << c.offset;
    }
}

// Several independent gates decide whether a batch may run on the GPU: whether a shader exists for
// the key, whether it handles the parameters, whether its results equal the CPU's, and whether the
// layout suits it. Passing one gate says nothing about the others.
TEST(GpuAdmission, RegistryRungAndLayoutPredicates) {
    const auto bands = std::make_shared<const std::vector<pipeline::SharedImage>>();
    for (const char* mode : {"LAB", "I;16B", "P", "F"}) {
        // The result is dereferenced because the lookup itself can fail; a failed lookup is a
        // different thing from the answer "not supported".
        EXPECT_FALSE(*gpu_registry_supports(P::Merge{.target = 2, .bands = bands, .mode = mode})) << mode;
    }
    // The two Converts differ only in the dither value, so it is the dithering that the shader's
    // contract does not cover.
    EXPECT_FALSE(gpu_shader_contract_is_supported(P::Convert{.target = 2, .dither = 1}));
    EXPECT_TRUE(gpu_shader_contract_is_supported(P::Convert{.target = 2, .dither = 2}));
    // With a middle colour the three points must be in order, and 5 lies below the black point of
    // 10. Without one the middle point is not used, so the same numbers are accepted.
    EXPECT_FALSE(gpu_shader_contract_is_supported(P::Colorize{.black_point = 10, .mid_point = 5, .white_point = 20, .mid = pipeline::Rgb3{}}));
    EXPECT_TRUE(gpu_shader_contract_is_supported(P::Colorize{.black_point = 10, .mid_point = 5, .white_point = 20}));
    EXPECT_FALSE(gpu_shader_contract_is_supported(P::PutAlpha{.source_mode = pipeline::PixelMode::One}));
    // The registry answers by the embedded shader of the key's row.
    EXPECT_TRUE(*gpu_registry_supports(P::Invert{}));
    // Rotate's member is embedded but refused by the table.
    EXPECT_FALSE(*gpu_registry_supports(P::Rotate{}));
    EXPECT_EQ(operation_exactness_refusal(P::Rotate{.filter = 2, .angle = 30.0}),
              "GPU shader rotate.wgsl is not bit-exact with the CPU back end: its f32 positions and bilinear weights "
              "are not the CPU's binary64 fused steps");

    // The refusal table matches on its conditions.
    const ExactnessRefusal table[] = {{.file = "resize.wgsl", .finding = "lavapipe flushes subnormals", .filter = 3}};
    EXPECT_EQ(exactness_refusal(table, "resize.wgsl", 0, {}, 3),
              "GPU shader resize.wgsl is not bit-exact with the CPU back end: lavapipe flushes subnormals");
    // The entry is tied to filter 3, so a request with another filter passes even though the file
    // matches.
    EXPECT_EQ(exactness_refusal(table, "resize.wgsl", 0, {}, 1), std::nullopt);
    // The number of refusals is fixed on purpose: adding or dropping one has to be done here as
    // well, so it cannot happen unnoticed.
    EXPECT_EQ(exactness_refusals().size(), 2u);
    // The direct nearest map is refused, so every mode's nearest resize reads the host's map.
    EXPECT_EQ(exactness_refusal(exactness_refusals(), "resize_nearest.wgsl", std::nullopt, NEAREST_DIRECT_INDEX_MAP,
                                std::nullopt),
              "GPU shader resize_nearest.wgsl is not bit-exact with the CPU back end: its f32 source position "
              "(x + 0.5) * width / dst_w is not the CPU's binary64 map (2 to 7 pixels reads source 1 at output 3, "
              "where the CPU reads source 0)");
    // Nearest resizes are not refused at this level, because the path they take reads the host's
    // table and not the direct map refused above.
    EXPECT_EQ(operation_exactness_refusal(P::Resize{.filter = 0, .width = 7, .height = 1}), std::nullopt);
    for (const char* mode : {"1", "I;16B", "L", "RGB"}) EXPECT_TRUE(gpu_resize_nearest_uses_coefficients(mode)) << mode;

    const DynamicImage f_image = test::image8(2, 2, 4, std::vector<std::uint8_t>(16));
    // "I" nearest sizes take the CPU's floor((i + 0.5) * in / out): 7.5 * 2 / 15 is row 1,
    // where the accumulated centre of the 8-bit resampler is just below it.
    EXPECT_EQ(gpu_resize_coefficients(15, 2, 0)->xmin[7], 0u);
    // The extra flag selects the direct formula in place of the accumulated centre. Output 6 gives
    // 6.5 x 2 / 15, about 0.87, so it stays on row 0 either way; only the exact tie at output 7
    // separates the two.
    EXPECT_EQ(gpu_resize_coefficients(15, 2, 0, true)->xmin[7], 1u);
    EXPECT_EQ(gpu_resize_coefficients(15, 2, 0, true)->xmin[6], 0u);
    const P int_filter[] = {P::Filter3x3{.kernel = {0, 0, 0, 0, 1, 0, 0, 0, 0}, .scale = 1.0f, .offset = 0.0f},
                            P::Resize{.filter = 0, .width = 1, .height = 1}};
    // The filter check accepts only the filter by itself. With a resize behind it the same batch
    // belongs to the chain check, so a caller has to ask both.
    EXPECT_FALSE(gpu_int_filter_is_supported(int_filter, f_image));
    EXPECT_TRUE(gpu_int_filter_is_supported(std::span(int_filter).first(1), f_image));
    EXPECT_TRUE(gpu_int_filter_resize_chain_is_supported(int_filter, f_image));

    const DynamicImage luma16(*raster::buffer::Luma16Buffer::from_raw(2, 1, {1, 2}));
    const P geometry[] = {P::Mirror{}, P::Resize{.filter = 0, .width = 4, .height = 4}};
    // Moves and nearest resizes carry 16-bit samples through without computing new values, so a
    // chain of them needs no proof of exactness.
    EXPECT_TRUE(gpu_luma16_geometry_is_supported(geometry, luma16, "I;16"));
    // A filtered resize only where its samples are proved; a chain has no proof yet.
    const P smooth[] = {P::Resize{.filter = 1, .width = 4, .height = 4}, P::Mirror{}};
    EXPECT_TRUE(gpu_luma16_geometry_is_supported(std::span(smooth).first(1), luma16, "I;16"));
    EXPECT_FALSE(gpu_luma16_geometry_is_supported(smooth, luma16, "I;16"));
    const P convert[] = {P::Flip{}, P::Convert{.target = 0, .dither = 2}};
    EXPECT_TRUE(gpu_luma16_convert_is_supported(convert, DynamicVariant::ImageLuma16));
    // The same operations on an 8-bit image are refused: this path is for the step down from 16
    // bits.
    EXPECT_FALSE(gpu_luma16_convert_is_supported(convert, DynamicVariant::ImageLuma8));

    // The 16-bit chains: geometry, one conversion to an 8-bit layout among moves, or one Paste.
    const DynamicImage luma8 = test::image8(2, 1, 1, {1, 2});
    // The same chain is asked of a 16-bit and of an 8-bit image. The 8-bit column is false in
    // every row although the mode text says "I;16", so the storage type decides and not the mode
    // alone. An empty chain is refused rather than accepted for having nothing against it.
    const struct {
        std::vector<P> ops;
        bool luma16, luma8;
    } chains[] = {
        {{P::Crop{.left = 0, .upper = 0, .right = 1, .lower = 1}, P::Offset{.x_offset = 1, .y_offset = 0}}, true, false},
        {{P::Resize{.filter = 0, .width = 3, .height = 3}, P::Duplicate{}}, true, false},
        {{P::Mirror{}, P::Convert{.target = 3, .dither = 2}}, true, false},
        {{P::Convert{.target = 0, .dither = 2}, P::Convert{.target = 0, .dither = 2}}, false, false},
        {{P::Convert{.target = 4, .dither = 2}}, false, false},
        {{P::Convert{.target = 0, .dither = 0}}, false, false},
        {{P::Paste{}}, true, false},
        {{P::Paste{}, P::Mirror{}}, false, false},
        {{P::Resize{.filter = 1, .width = 3, .height = 3}}, true, false},  // proved exact
        {{P::Invert{}}, false, false},
        {{}, false, false},
    };
    for (const auto& c : chains) {
        EXPECT_EQ(gpu_luma16_chain_is_supported(c.ops, luma16, "I;16"), c.luma16) << c.ops.size();
        EXPECT_EQ(gpu_luma16_chain_is_supported(c.ops, luma8, "I;16"), c.luma8) << c.ops.size();
    }
}

// ---- planners ----

TEST(GpuPlanners, GridsAndTheirRefusals) {
    // One workgroup covers up to 1,024 pixels of a row; the 1,025th starts a second one.
    EXPECT_EQ(*plan_packed_luma_dispatch(1, 1, 65'535), (Grid{1, 1}));
    EXPECT_EQ(*plan_packed_luma_dispatch(1'024, 1, 65'535), (Grid{1, 1}));
    EXPECT_EQ(*plan_packed_luma_dispatch(1'025, 1, 65'535), (Grid{2, 1}));
    // A limit of 0 gets a message of its own, apart from a limit that is merely too small, since
    // it points at the adapter and not at the image.
    EXPECT_EQ(message(plan_packed_luma_dispatch(1'025, 1, 0)), "GPU adapter reports no compute workgroups per dimension");
    EXPECT_EQ(message(plan_packed_luma_dispatch(1'025, 1, 1)), "GPU packed-luma dispatch exceeds adapter workgroup limits");
    EXPECT_EQ(message(plan_packed_luma_dispatch(0, 1, 1)), "GPU packed-luma dimensions exceed shader indexing limits");
    // 2,560 pixels: 640 words, 10 groups of 64.
    EXPECT_EQ(*plan_extract_band_dispatch(2'560, 1, 8), (Grid{4, 3}));
    // Ten groups need a square of side 4, because 3 x 3 holds only 9. A limit of 3 therefore
    // cannot take them.
    EXPECT_EQ(message(plan_extract_band_dispatch(2'560, 1, 3)), "GPU channel extraction exceeds adapter workgroup limits");
    EXPECT_EQ(*plan_blur_dispatch(100'000, 1, 65'535), (Grid{6'250, 1}));
    // A group spans 16 pixels, so 100,000 need 6,250. Unlike the other planners this one cuts the
    // grid to the limit instead of failing, and a caller must not assume that one dispatch covers
    // the whole length.
    EXPECT_EQ(*plan_blur_dispatch(100'000, 1, 1'000), (Grid{1'000, 1}));
    // The flag beside the grid turns on between 4,032 and 4,096 pixels, so small images take the
    // other variant.
    EXPECT_FALSE(plan_sharpness_l_dispatch(63, 64, 65'535)->second);
    EXPECT_TRUE(plan_sharpness_l_dispatch(64, 64, 65'535)->second);
    // 65,536 groups of 64 pixels, one more than the limit allows.
    EXPECT_EQ(message(plan_packed_luma_resize_dispatch(65'536 * 64, 1, 65'535)),
              "GPU packed-L resize exceeds adapter workgroup limits");
    // Rounds up so that the square holds all the groups: 3 x 3 is less than 10, so the side is 4.
    // A perfect square is not pushed up by one, and 0 stays 0.
    EXPECT_EQ(ceil_sqrt(10), 4u);
    EXPECT_EQ(ceil_sqrt(16), 4u);
    EXPECT_EQ(ceil_sqrt(0), 0u);
}

TEST(GpuPlanners, NativeFlipAndPackedRgbLayouts) {
    const P flip[] = {P::Flip{}};
    const P two[] = {P::Flip{}, P::Flip{}};
    const P mirror[] = {P::Mirror{}};
    // The format number follows from the storage and the mode together: the same one-channel image
    // is 0, 1 or 2 depending on its mode text. NATIVE_FLIP_NONE covers modes and layouts without a
    // format, and any batch that is not exactly one Flip.
    EXPECT_EQ(gpu_native_flip_format(flip, DynamicVariant::ImageLuma8, std::nullopt), 1);
    EXPECT_EQ(gpu_native_flip_format(flip, DynamicVariant::ImageLuma8, "1"), 0);
    EXPECT_EQ(gpu_native_flip_format(flip, DynamicVariant::ImageLuma8, "P"), 2);
    EXPECT_EQ(gpu_native_flip_format(flip, DynamicVariant::ImageLumaA8, "PA"), 4);
    EXPECT_EQ(gpu_native_flip_format(flip, DynamicVariant::ImageLumaA8, "La"), NATIVE_FLIP_NONE);
    EXPECT_EQ(gpu_native_flip_format(flip, DynamicVariant::ImageRgb8, "HSV"), NATIVE_FLIP_NONE);
    EXPECT_EQ(gpu_native_flip_format(flip, DynamicVariant::ImageRgba8, std::nullopt), 6);
    EXPECT_EQ(gpu_native_flip_format(flip, DynamicVariant::ImageLuma16, std::nullopt), NATIVE_FLIP_NONE);
    EXPECT_EQ(gpu_native_flip_format(two, DynamicVariant::ImageLuma8, std::nullopt), NATIVE_FLIP_NONE);
    EXPECT_EQ(gpu_native_flip_format(mirror, DynamicVariant::ImageLuma8, std::nullopt), NATIVE_FLIP_NONE);

    const OutputLimits limits{.workgroups = 65'535, .binding = 1u << 27, .buffer = 1u << 28};
    // An L row of 3 bytes is one padded word.
    const auto l = plan_native_byte_flip_dispatch(3, 5, 1, limits);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->row_words, 1u);
    EXPECT_EQ(l->word_count, 5u);
    EXPECT_EQ(l->transfer_bytes, 20u);
    EXPECT_EQ(l->grid, (Grid{1, 1}));
    // 200 groups under a limit of 16: 16 x 13.
    EXPECT_EQ(plan_native_byte_flip_dispatch(64 * 4, 200, 1, {.workgroups = 16, .binding = 1u << 27,
                                                              .buffer = 1u << 28})->grid, (Grid{16, 13}));
    // No pixels, or no workgroups to run on, gives no plan at all; a plan with an empty grid would
    // be easy to submit by mistake.
    EXPECT_FALSE(plan_native_byte_flip_dispatch(0, 10, 2, limits));
    EXPECT_FALSE(plan_native_byte_flip_dispatch(3, 5, 1, {.workgroups = 0, .binding = 1u << 27, .buffer = 1u << 28}));
    // 16,777,216 words is the bound; "1" images hold one byte per pixel.
    EXPECT_TRUE(plan_native_byte_flip_dispatch(4, 16'777'216, 1, {.workgroups = 65'535, .binding = 1ull << 32,
                                                                  .buffer = 1ull << 32}));
    EXPECT_FALSE(plan_native_byte_flip_dispatch(4, 16'777'217, 1, {.workgroups = 65'535, .binding = 1ull << 32,
                                                                   .buffer = 1ull << 32}));
    // The rows need 20 bytes and the binding holds 16, so the binding limit refuses the plan even
    // though the buffer limit is far away.
    EXPECT_FALSE(plan_native_byte_flip_dispatch(3, 5, 1, {.workgroups = 65'535, .binding = 16, .buffer = 1u << 28}));
    // The same 200 groups as in the 16 x 13 case, but 12 x 12 holds only 144, so spreading them
    // over two dimensions no longer helps.
    EXPECT_FALSE(plan_native_byte_flip_dispatch(64 * 4, 200, 1, {.workgroups = 12, .binding = 1u << 27,
                                                                  .buffer = 1u << 28}));

    const auto five = packed_rgb_transpose_layout(5, 5, 65'535);
    ASSERT_TRUE(five);
    // 5 x 5 pixels of 3 bytes make 75, padded to 76 because the shader works in whole words. Both
    // sizes are kept, so that the padding byte can be left off the result.
    EXPECT_EQ(five->bytes, 75u);
    EXPECT_EQ(five->padded, 76u);
    EXPECT_EQ(five->workgroups, 1u);
    EXPECT_EQ(packed_rgb_transpose_layout(513, 1, 65'535)->workgroups, 2u);
    EXPECT_FALSE(packed_rgb_transpose_layout(513, 1, 1));
    EXPECT_FALSE(packed_rgb_transpose_layout(0, 5, 65'535));
    // 16,384 x 16,384 is 2^28 pixels, the last size accepted. The workgroup limit is raised to a
    // million so that the pixel bound decides, not the number of groups.
    EXPECT_TRUE(packed_rgb_transpose_layout(16'384, 16'384, 1'000'000));
    EXPECT_FALSE(packed_rgb_transpose_layout(16'384, 16'385, 1'000'000));
}

TEST(GpuPlanners, NativeRgbCrop) {
    const OutputLimits limits{.workgroups = 65'535, .binding = 1u << 27, .buffer = 1u << 28};
    // 5 output pixels: 15 bytes in 4 words, two groups of four pixels.
    const auto five = plan_gpu_native_rgb_crop(9, 4, {.left = 2, .upper = 1, .right = 7, .lower = 2}, limits);
    ASSERT_TRUE(five);
    EXPECT_EQ(five->source_bytes, 108u);
    EXPECT_EQ(five->output_bytes, 15u);
    EXPECT_EQ(five->output_padded, 16u);
    EXPECT_EQ(five->output_words, 4u);
    EXPECT_EQ(five->output_groups, 2u);
    EXPECT_EQ(five->workgroups, 1u);
    EXPECT_TRUE(plan_gpu_native_rgb_crop(9, 4, {.left = 0, .upper = 0, .right = 9, .lower = 4}, limits));
    // The first two boxes are empty in one direction, and the last two reach one pixel past the
    // right or the lower edge. None is clipped to the image; each is refused.
    for (const P::Crop& box : {P::Crop{.left = 3, .upper = 0, .right = 3, .lower = 4},
                               P::Crop{.left = 0, .upper = 2, .right = 9, .lower = 2},
                               P::Crop{.left = 0, .upper = 0, .right = 10, .lower = 4},
                               P::Crop{.left = 0, .upper = 0, .right = 9, .lower = 5}}) {
        EXPECT_FALSE(plan_gpu_native_rgb_crop(9, 4, box, limits)) << box.left << " " << box.right;
    }
    // 16,777,217 source pixels, a binding too small and too few workgroups.
    EXPECT_FALSE(plan_gpu_native_rgb_crop(16'777'217, 1, {.left = 0, .upper = 0, .right = 4, .lower = 1}, limits));
    // The box is the whole image, which was accepted above; its 108 source bytes no longer fit a
    // binding of 100.
    EXPECT_FALSE(plan_gpu_native_rgb_crop(9, 4, {.left = 0, .upper = 0, .right = 9, .lower = 4},
                                          {.workgroups = 65'535, .binding = 100, .buffer = 1u << 28}));
    // 257 pixels make 65 groups of four, too many for the single workgroup allowed.
    EXPECT_FALSE(plan_gpu_native_rgb_crop(1'000, 1, {.left = 0, .upper = 0, .right = 257, .lower = 1},
                                          {.workgroups = 1, .binding = 1u << 27, .buffer = 1u << 28}));
}

// The native path works on packed bytes without unpacking them to RGBA, so it must know how many
// bytes a pixel has and whether the operation may treat them all alike. The answer is that number,
// or nothing when the batch has to go another way.
TEST(GpuPlanners, NativeByteOperationAdmission) {
    const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, 3, 2, 1);
    const DynamicImage la = test::random_image8(DynamicVariant::ImageLumaA8, 3, 2, 1);
    const DynamicImage rgba = test::random_image8(DynamicVariant::ImageRgba8, 3, 2, 1);
    // Zero columns and two rows: an image that exists but has no bytes to work on.
    const DynamicImage empty(*raster::buffer::Luma8Buffer::from_raw(0, 2, {}));
    // The image is held by pointer so that the rows can share the four images above, which live to
    // the end of the test.
    struct Case {
        P op;
        const DynamicImage* image;
        ModeText mode;
        std::optional<std::uint8_t> channels;
    };
    // Storage alone does not decide: Invert takes "P" but not "1", and LogicalAnd wants the mode
    // "1" spelled out. PutAlpha needs its source mode to agree with the image's. For Brightness
    // 16,843.009 is the last factor whose product with 255 fits in 32 bits, and a negative one
    // counts as 0. BlendModule depends on the same proof of its alpha as the blend test above,
    // which is why 0.7 passes and 0.6 does not.
    const Case cases[] = {
        {P::Invert{}, &l, "P", 1},
        {P::Invert{}, &l, "1", std::nullopt},
        {P::Invert{}, &la, "PA", std::nullopt},
        {P::InvertChops{}, &l, "P", 1},
        {P::InvertChops{}, &l, std::nullopt, std::nullopt},
        {P::InvertChops{}, &empty, "P", std::nullopt},
        {P::LogicalAnd{}, &l, "1", 1},
        {P::LogicalAnd{}, &l, std::nullopt, std::nullopt},
        {P::Multiply{}, &la, "La", 2},
        {P::Multiply{}, &rgba, "CMYK", 4},
        {P::Posterize{.bits = 0}, &l, "L", std::nullopt},
        {P::Posterize{.bits = 8}, &l, "L", 1},
        {P::Solarize{.threshold = 9}, &rgba, std::nullopt, std::nullopt},
        {P::Duplicate{}, &rgba, "F", 4},
        {P::Duplicate{}, &empty, std::nullopt, std::nullopt},
        {P::Brightness{.factor = 16843.009}, &l, std::nullopt, 1},
        {P::Brightness{.factor = 16843.01}, &l, std::nullopt, std::nullopt},
        {P::Brightness{.factor = 0.7}, &la, "LA", std::nullopt},  // 699 / 1000 rounds some sample otherwise
        {P::Brightness{.factor = -2.0}, &la, "LA", 2},
        {P::Brightness{.factor = 1.5}, &rgba, std::nullopt, std::nullopt},
        {P::Mirror{}, &l, std::nullopt, std::nullopt},
        {P::PutAlpha{.alpha = 9, .source_mode = pipeline::PixelMode::LA}, &la, std::nullopt, 2},
        {P::PutAlpha{.alpha = 9, .source_mode = pipeline::PixelMode::LA}, &la, "PA", std::nullopt},
        {P::PutAlpha{.alpha = 9, .source_mode = pipeline::PixelMode::PA}, &la, "PA", 2},
        {P::PutAlpha{.alpha = 9, .source_mode = pipeline::PixelMode::PA}, &la, std::nullopt, std::nullopt},
        {P::PutAlpha{.alpha = 9, .source_mode = pipeline::PixelMode::L}, &l, std::nullopt, std::nullopt},
        {P::AlphaComposite{}, &la, "LA", 2},
        {P::AlphaComposite{}, &rgba, std::nullopt, 4},
        {P::AlphaComposite{}, &rgba, "RGBa", std::nullopt},
        {P::AlphaComposite{}, &l, "L", std::nullopt},
        {P::AlphaComposite{.placement = {0, 1, 0, 0}}, &rgba, "RGBA", std::nullopt},
        {P::BlendModule{.alpha = 0.7}, &la, "La", 2},
        {P::BlendModule{.alpha = 0.7}, &rgba, "CMYK", 4},
        {P::BlendModule{.alpha = 0.7}, &la, "PA", std::nullopt},
        {P::BlendModule{.alpha = 0.7}, &l, "1", std::nullopt},
        {P::BlendModule{.alpha = 0.6}, &l, "L", std::nullopt},  // rounding the product alone changes bytes
        {P::BlendModule{.alpha = 1e39}, &l, "L", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gpu_native_byte_op_channels(c.op, *c.image, c.mode), c.channels)
            << compute::registry::variant_key(c.op) << " " << c.mode.value_or("none");
    }
}

// Output plans choose how the shader writes its result and check it against all the adapter's
// limits at once. The last part decides when a batch has to go to the CPU because one dimension
// needs too many groups.
TEST(GpuPlanners, OutputPlansAndDimensionRefusals) {
    const OutputLimits limits{.workgroups = 65'535, .binding = 1u << 27, .buffer = 1u << 28, .pixel_capacity = 1u << 24};
    // 64 x 16 pixels fill one group exactly and can be written as tiles: 1,024 pixels of 3 bytes
    // are 768 words.
    const auto tiled = plan_native_rgb_point_output(64, 16, limits);
    ASSERT_TRUE(tiled);
    EXPECT_TRUE(tiled->tiled);
    EXPECT_EQ(tiled->x, 1u);
    EXPECT_EQ(tiled->words, 768u);
    // A width of 68 does not divide into tiles of 64, so the plan falls back to the flat layout,
    // and 2,176 pixels round up to three groups of 1,024.
    const auto flat = plan_native_rgb_point_output(68, 32, limits);
    ASSERT_TRUE(flat);
    EXPECT_FALSE(flat->tiled);
    EXPECT_EQ(flat->x, 3u);

    // Only the horizontal shift varies; the small off-diagonal terms keep the transform from being
    // a plain scaling.
    auto transform = [](double c) {
        return P::Transform{.method = 0, .width = 8, .height = 8, .data = shared<double>({0.5, 0.1, c, 0.1, 0.5, 0})};
    };
    const P near[] = {transform(1.0)};
    EXPECT_TRUE(plan_native_transform_output(near, 3, limits));
    EXPECT_TRUE(plan_native_luma_transform_output(near, limits));
    // Positions are held in signed 16.16 fixed point: 40,000 x 65,536 is 2,621,440,000, which is
    // more than 2^31 - 1.
    const P far[] = {transform(40'000.0)};  // a corner needs more than 31 bits in 16.16
    EXPECT_FALSE(plan_native_transform_output(far, 3, limits));

    const P shrink[] = {P::Resize{.filter = 1, .width = 10, .height = 5}};
    const auto cover = gpu_native_cover_packed_output_dispatch(shrink, true, 2, "LA", 40, limits);
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->output_row_words, 5u);  // two LA pixels per word
    EXPECT_EQ(cover->output_words, 25u);
    // The intermediate holds packed rows too: 5 words of 4 bytes for each of the 40 source rows,
    // 800 bytes in all.
    EXPECT_EQ(cover->intermediate_bytes, 4u * 40 * 5);
    EXPECT_EQ(cover->horizontal, (Grid{1, 3}));
    EXPECT_FALSE(gpu_native_cover_packed_output_dispatch(shrink, false, 2, "LA", 40, limits));
    // The channel count says 2 and the mode says "L". The two must agree, or the rows would be
    // packed for the wrong pixel size.
    EXPECT_FALSE(gpu_native_cover_packed_output_dispatch(shrink, true, 2, "L", 40, limits));

    const P invert[] = {P::Invert{}};
    // A limit of 0 groups or an image without columns goes to the CPU; both would otherwise end in
    // a dispatch that does nothing.
    EXPECT_TRUE(gpu_dispatch_dimensions_require_cpu(invert, 4, 4, 0, "L", false));
    EXPECT_TRUE(gpu_dispatch_dimensions_require_cpu(invert, 0, 4, 8, "L", false));
    // At 16 pixels to a group, 128 columns use exactly the 8 groups allowed. The 129th column
    // needs a ninth.
    EXPECT_FALSE(gpu_dispatch_dimensions_require_cpu(invert, 128, 4, 8, "L", false));
    EXPECT_TRUE(gpu_dispatch_dimensions_require_cpu(invert, 129, 4, 8, "L", false));
    const P blur[] = {P::GaussianBlur{.radius = 2.0f}};
    // A blur is exempt from this check, however wide the image: its planner cuts the grid to the
    // limit rather than failing.
    EXPECT_FALSE(gpu_dispatch_dimensions_require_cpu(blur, 100'000, 4, 8, "L", false));
    // A pass pair's first pass spans the input's rows, with or without a source box.
    for (const P& op : {P{P::Resize{.filter = 1, .width = 4, .height = 2}},
                        P{P::ResizeBox{.filter = 1, .width = 4, .height = 2, .upper = 0.5, .right = 4, .lower = 128}},
                        P{P::Fit{.filter = 1, .width = 4, .height = 2}}}) {
        SCOPED_TRACE(compute::registry::variant_key(op));
        EXPECT_FALSE(gpu_dispatch_dimensions_require_cpu(std::span(&op, 1), 4, 128, 8, "L", false));
        // The output has only 2 rows, so checking the output size alone would let this through; it
        // is the 129 source rows of the first pass that exceed 8 groups.
        EXPECT_TRUE(gpu_dispatch_dimensions_require_cpu(std::span(&op, 1), 4, 129, 8, "L", false));
    }
}

// Each of these checks asks whether one particular shader can read the image's bytes as they are.
// They differ in how they treat a missing mode: some take it as the plain layout, others want the
// mode named.
TEST(GpuPlanners, PackedLayoutTests) {
    const DynamicImage l = test::image8(4, 2, 1, std::vector<std::uint8_t>(8, 1));
    const DynamicImage la = test::image8(4, 2, 2, std::vector<std::uint8_t>(16, 1));
    const DynamicImage rgb = test::image8(4, 2, 3, std::vector<std::uint8_t>(24, 1));
    const P median[] = {P::MedianFilter{.size = 3}};
    EXPECT_TRUE(gpu_packed_luma_order_statistic_input(median, l, std::nullopt));
    // Palette indices share the layout of L, but their order has no meaning, so a median over them
    // is refused.
    EXPECT_FALSE(gpu_packed_luma_order_statistic_input(median, l, "P"));
    EXPECT_TRUE(gpu_packed_native_byte_filter_input(median, la, "LA"));
    EXPECT_FALSE(gpu_packed_native_byte_filter_input(median, la, std::nullopt));
    const P gray[] = {P::Grayscale{}};
    EXPECT_TRUE(gpu_native_grayscale_rgb_input(gray, rgb, "YCbCr"));
    const P expand[] = {P::Expand{.left = 1, .top = 1, .right = 1, .bottom = 1}};
    EXPECT_EQ(gpu_native_expand_channels(expand, rgb, "HSV"), 3);
    // HSV passes and LAB does not although both have three bytes to a pixel, so the channel count
    // is not enough to decide.
    EXPECT_EQ(gpu_native_expand_channels(expand, rgb, "LAB"), std::nullopt);
    const P band[] = {P::ExtractBand{.band = 1}};
    EXPECT_EQ(gpu_native_extract_band_channels(band, la, "LA"), 2);
    EXPECT_EQ(gpu_native_extract_band_channels(band, l, "L"), std::nullopt);
    // A PutPixel ahead of a Sharpness is folded into one step: the changed bytes are patched into
    // the upload, which saves a pass.
    const P put_sharp[] = {P::PutPixel{.x = 1, .y = 1, .value = 0xAA0000BB}, P::Sharpness{.factor = 2.0}};
    const auto patch = gpu_native_sharpness_la_putpixel(put_sharp, la, "LA");
    ASSERT_TRUE(patch);
    // Pixel (1, 1) of a row of 4 is pixel 5, and at two bytes each it starts at byte 10. Luma
    // comes from the lowest byte of the value and alpha from the highest; the two in between are
    // not used.
    EXPECT_EQ(patch->offset, 10u);
    EXPECT_EQ(patch->luma, 0xBB);
    EXPECT_EQ(patch->alpha, 0xAA);
    EXPECT_TRUE(gpu_native_sharpness_la_input(put_sharp, la, std::nullopt));
}

}  // namespace gpu_words_test
}  // namespace zarvel
