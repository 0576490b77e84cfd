// The channel operations against scalar models: every sample function over all 65,536 pairs,
// the blend tables, the single-precision Add and Subtract, overlap, schedules, Offset and
// InvertChops, and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/chops.hpp"
#include "compute/pool_cpu/stream_store.hpp"
#include "compute/registry.hpp"
#include "compute_test_util.hpp"
#include "image/image.hpp"

namespace chops_test {

using namespace zarvel;
namespace ops = compute::pool_cpu::ops;
namespace ch = compute::pool_cpu::ops::chops;
namespace rb = raster::buffer;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;
using Bytes = std::vector<std::uint8_t>;
using test::image8;
using test::bytes_of;
using Rule = std::function<int(int, int)>;

// Takes the image by value, so passing a named image copies it and leaves the caller's own usable
// as model input afterwards. The two-image records hold the shared const result.
pipeline::SharedImage shared(DynamicImage im) {
    return std::make_shared<const image::Image>(image::Image::from_dynamic(std::move(im)));
}

// The rules written out in plain integers, independently of the kernels.
int floor_div(int x, int d) { return x / d; }
// Three tests share this one table. Its keys must be names that record() lists, and each rule must
// return 0 to 255, since its int is compared directly with an output byte. The divisions truncate,
// which equals a floor because no dividend is negative. Screen subtracts the floored quotient, so
// it rounds up: (200, 100) gives 55 * 155 / 255 = 33 and then 222. SubtractModulo adds 256 first
// because % keeps the sign of a negative difference.
const std::vector<std::pair<const char*, Rule>>& expression_rules() {
    static const std::vector<std::pair<const char*, Rule>> rules{
        {"Add", [](int a, int b) { return std::min(a + b, 255); }},
        {"Subtract", [](int a, int b) { return std::max(a - b, 0); }},
        {"Multiply", [](int a, int b) { return floor_div(a * b, 255); }},
        {"Screen", [](int a, int b) { return 255 - floor_div((255 - a) * (255 - b), 255); }},
        {"Darker", [](int a, int b) { return std::min(a, b); }},
        {"Lighter", [](int a, int b) { return std::max(a, b); }},
        {"Difference", [](int a, int b) { return std::abs(a - b); }},
        {"AddModulo", [](int a, int b) { return (a + b) % 256; }},
        {"SubtractModulo", [](int a, int b) { return (a - b + 256) % 256; }},
        {"LogicalAnd", [](int a, int b) { return a != 0 && b != 0 ? 255 : 0; }},
        {"LogicalOr", [](int a, int b) { return a != 0 || b != 0 ? 255 : 0; }},
        {"LogicalXor", [](int a, int b) { return (a != 0) != (b != 0) ? 255 : 0; }},
    };
    return rules;
}

// The first operand picks the branch, so the order matters: (100, 200) gives 20000 / 127 = 157,
// but (200, 100) gives 255 - 8525 / 127 = 188. Dividing by 127 makes the branches meet the ends of
// the range: a = 127 with b = 255 reaches 255, and a = 128 returns b unchanged. HardLight uses
// this same model with the operands swapped.
int overlay_model(int a, int b) { return a < 128 ? a * b / 127 : 255 - (255 - a) * (255 - b) / 127; }
// Each division truncates on its own, so merging them would change results. For (200, 100) the
// first term is 1,100,000 / 65,536 = 16; the screen part is 255 - 8525 / 255 = 222, and 200 * 222
// / 255 = 174, for a total of 190.
int soft_light_model(int a, int b) {
    const std::int64_t first = std::int64_t{255 - a} * a * b / 65'536;
    return static_cast<int>(first + a * (255 - (255 - a) * (255 - b) / 255) / 255);
}

// The record of `key` holding `second`; Add and Subtract with scale 1 and offset 0.
P record(std::string_view key, pipeline::SharedImage second) {
    // The explicit scale and offset matter: with 1 and 0, Add and Subtract must follow the plain
    // clamped integer rules in expression_rules().
    if (key == "Add") return P::Add{.scale = 1.0, .offset = 0.0, .image = second};
    if (key == "Subtract") return P::Subtract{.scale = 1.0, .offset = 0.0, .image = second};
    if (key == "Multiply") return P::Multiply{.image = second};
    if (key == "Screen") return P::Screen{.image = second};
    if (key == "Darker") return P::Darker{.image = second};
    if (key == "Lighter") return P::Lighter{.image = second};
    if (key == "Difference") return P::Difference{.image = second};
    if (key == "Overlay") return P::Overlay{.image = second};
    if (key == "HardLight") return P::HardLight{.image = second};
    if (key == "SoftLight") return P::SoftLight{.image = second};
    if (key == "AddModulo") return P::AddModulo{.image = second};
    if (key == "SubtractModulo") return P::SubtractModulo{.image = second};
    if (key == "LogicalAnd") return P::LogicalAnd{.image = second};
    if (key == "LogicalOr") return P::LogicalOr{.image = second};
    // Any key not matched above ends here as LogicalXor, with no error. A new key therefore needs
    // its own line, or its test would run the wrong operation.
    return P::LogicalXor{.image = second};
}

// Goes through the registry and not straight to an executor, so finding the right executor for the
// record is tested too. The record comes before the image in the call, the reverse of the
// executors' own order.
Result<DynamicImage> run(const DynamicImage& first, const P& op) {
    return compute::registry::execute_cpu(op, first, std::nullopt);
}

// Every (a, b) pair once: a by row, b by column; the kernels see it in a 256 x 256 image.
struct AllPairs {
    DynamicImage a, b;
    AllPairs() {
        Bytes sa(65'536), sb(65'536);
        // Pixel i stands for the pair (i / 256, i % 256). Pixel 51,300, for example, holds a = 200
        // and b = 100. This is also the index a * 256 + b that the blend tables use.
        for (int i = 0; i < 65'536; ++i) {
            sa[i] = static_cast<std::uint8_t>(i >> 8);
            sb[i] = static_cast<std::uint8_t>(i & 255);
        }
        a = image8(256, 256, 1, std::move(sa));
        b = image8(256, 256, 1, std::move(sb));
    }
};

// Compares byte by byte, alpha included, and takes no account of the pixel layout. Both inputs
// must have the same size, because only the output's length is checked against the first. A failed
// ASSERT here leaves this helper, not the calling test.
void expect_rule(const DynamicImage& a, const DynamicImage& b, const DynamicImage& out, const Rule& rule,
                 const std::string& what) {
    const auto sa = a.as_bytes(), sb = b.as_bytes(), so = out.as_bytes();
    ASSERT_EQ(so.size(), sa.size()) << what;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < so.size(); ++i) {
        // The counter moves only on a mismatch, because && skips it otherwise. The first three
        // failures are printed in full and the rest are just counted, so a broken rule can't flood
        // the log with 65,536 lines.
        if (so[i] != rule(sa[i], sb[i]) && wrong++ < 3) {
            ADD_FAILURE() << what << " (" << int(sa[i]) << ", " << int(sb[i]) << ") gave " << int(so[i]);
        }
    }
    EXPECT_EQ(wrong, 0u) << what;
}

TEST(Chops, ExpressionRulesOverEveryPair) {
    const AllPairs p;
    for (const auto& [key, rule] : expression_rules()) {
        const auto out = run(p.a, record(key, shared(p.b)));
        ASSERT_TRUE(out) << key << ": " << out.error().message();
        // expect_rule sees only bytes, so the result's variant has to be checked here.
        EXPECT_EQ(out->variant(), DynamicVariant::ImageLuma8);
        expect_rule(p.a, p.b, *out, rule, key);
    }
}

TEST(Chops, NamedSamples) {
    struct Case {
        const char* key;
        int a, b, want;
    };
    // The expected values are literals, so these cases check the kernels without relying on the
    // models above. Many sit on a rounding or branch edge. Multiply (200, 100) is 78.4 and
    // truncates to 78. SoftLight (128, 3) has a first term of 48768 / 65536 = 0 and a second of
    // 128 * 130 / 255 = 65. Overlay changes branch between a = 127 and a = 128.
    const Case cases[] = {
        {"Multiply", 128, 128, 64}, {"Multiply", 200, 100, 78}, {"Multiply", 254, 254, 253},
        {"Multiply", 255, 255, 255}, {"Multiply", 1, 254, 0},    {"Screen", 128, 128, 192},
        {"Screen", 200, 100, 222},   {"Screen", 1, 254, 255},    {"Screen", 0, 0, 0},
        {"Add", 200, 100, 255},      {"Subtract", 10, 20, 0},    {"AddModulo", 200, 100, 44},
        {"SubtractModulo", 10, 20, 246}, {"Difference", 10, 20, 10}, {"LogicalAnd", 1, 255, 255},
        {"LogicalXor", 1, 255, 0},   {"Overlay", 64, 255, 128},  {"Overlay", 64, 200, 100},
        {"Overlay", 127, 255, 255},  {"Overlay", 128, 0, 0},     {"Overlay", 128, 128, 128},
        {"Overlay", 200, 100, 188},  {"Overlay", 100, 200, 157}, {"HardLight", 255, 1, 2},
        {"HardLight", 64, 200, 173}, {"HardLight", 200, 100, 157}, {"HardLight", 100, 200, 188},
        {"SoftLight", 128, 0, 64},   {"SoftLight", 128, 3, 65},  {"SoftLight", 128, 128, 127},
        {"SoftLight", 127, 255, 190}, {"SoftLight", 200, 100, 190}, {"SoftLight", 100, 200, 134},
    };
    for (const Case& c : cases) {
        // One-pixel images, so a kernel has to get the result from its handling of short rows.
        const DynamicImage a = image8(1, 1, 1, {static_cast<std::uint8_t>(c.a)});
        const auto out = run(a, record(c.key, shared(image8(1, 1, 1, {static_cast<std::uint8_t>(c.b)}))));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->as_bytes()[0], c.want) << c.key << "(" << c.a << ", " << c.b << ")";
    }
}

TEST(Chops, BlendTablesEqualTheirFormulas) {
    std::size_t wrong = 0;
    int soft_max = 0;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // Row a, column b: the first operand selects a run of 256 entries.
            const std::size_t i = static_cast<std::size_t>(a * 256 + b);
            wrong += ch::overlay_lut()[i] != overlay_model(a, b);
            // The operands are swapped in the model, not in the index: the table is still laid out
            // with the first operand as the row.
            wrong += ch::hard_light_lut()[i] != overlay_model(b, a);
            wrong += ch::soft_light_lut()[i] != soft_light_model(a, b);
            // Tracks the model's largest sum of its two terms. The check after the loop that it is
            // exactly 255 shows that storing the sum in a byte can't wrap around.
            soft_max = std::max(soft_max, soft_light_model(a, b));
        }
        // In the next three checks the loop variable is the second operand, so each walks one
        // whole row: SoftLight keeps black at 0 and white at 255 whatever the partner, and Overlay
        // at 128 returns the partner. The HardLight check walks column 128 instead, the mirror of
        // that Overlay row.
        EXPECT_EQ(ch::soft_light_lut()[0 * 256 + a], 0);
        EXPECT_EQ(ch::soft_light_lut()[255 * 256 + a], 255);
        EXPECT_EQ(ch::overlay_lut()[128 * 256 + a], a);
        EXPECT_EQ(ch::hard_light_lut()[a * 256 + 128], a);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(soft_max, 255);
    // Through the executors, every pair once.
    const AllPairs p;
    // The tables may be right and still be indexed with swapped operands by an executor. Overlay
    // and HardLight are mirror images of each other, so such a swap would show up here as a
    // mismatch.
    const std::pair<const char*, Rule> tables[] = {{"Overlay", overlay_model},
                                                   {"HardLight", [](int a, int b) { return overlay_model(b, a); }},
                                                   {"SoftLight", soft_light_model}};
    for (const auto& [key, rule] : tables) {
        const auto out = run(p.a, record(key, shared(p.b)));
        ASSERT_TRUE(out) << key;
        expect_rule(p.a, p.b, *out, rule, key);
    }
}

// Sizes on both sides of each schedule's threshold; every layout; each output against the
// model, so serial and parallel walks (and 32-row bands) give the same bytes.
TEST(Chops, SchedulesAndLayoutsGiveTheModelsBytes) {
    // The channel count selects the 8-bit variant below: 1 to 3 map to Luma, LumaA and Rgb, and
    // any other value becomes Rgba. The sizes are exact at the edges: 511 x 513 is 262,143 pixels,
    // one below 512 x 512, and 1023 x 1024 RGBA is 4,190,208 bytes, 4,096 short of 4 MiB.
    struct Size {
        std::uint32_t w, h;
        std::size_t channels;
    };
    // 511 x 513 and 512 x 512 straddle 262,144 pixels; 1023 x 1024 and 1024 x 1024 RGBA
    // straddle 4 MiB of output; 7 x 3 leaves vector tails everywhere.
    const Size sizes[] = {{511, 513, 1}, {512, 512, 1}, {1023, 1024, 4}, {1024, 1024, 4}, {7, 3, 2}, {33, 5, 3}};
    std::uint32_t seed = 1;
    for (const Size& s : sizes) {
        const DynamicVariant v = s.channels == 1   ? DynamicVariant::ImageLuma8
                                 : s.channels == 2 ? DynamicVariant::ImageLumaA8
                                 : s.channels == 3 ? DynamicVariant::ImageRgb8
                                                   : DynamicVariant::ImageRgba8;
        // The seed moves on for each image, so the two operands differ. With equal operands
        // Difference, Subtract and SubtractModulo would be zero everywhere and would hide most
        // mistakes.
        const DynamicImage a = test::random_image8(v, s.w, s.h, seed++);
        const DynamicImage b = test::random_image8(a.variant(), s.w, s.h, seed++);
        for (const auto& [key, rule] : expression_rules()) {
            const auto out = run(a, record(key, shared(b)));
            ASSERT_TRUE(out) << key;
            EXPECT_EQ(out->variant(), a.variant());
            expect_rule(a, b, *out, rule, std::string(key) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
        }
        // Overlay isn't among the expression rules, so it gets its own run at each size and layout
        // with its own model.
        const auto over = run(a, record("Overlay", shared(b)));
        ASSERT_TRUE(over);
        expect_rule(a, b, *over, overlay_model, "Overlay " + std::to_string(s.w));
    }
}

// Rows written past the caches (forced here; large results take them): every pair, odd
// lengths and unaligned rows, and banded rows over the pool give the models' bytes.
TEST(Chops, StreamedRowsGiveTheModelsBytes) {
    // The member initialiser forces the threshold to 1 and keeps the value it replaces. The object
    // has to live until the end of the test, so that every run below sees the forced value and an
    // early return still restores it.
    struct Force {
        std::size_t saved = compute::pool_cpu::set_stream_threshold_for_testing(1);
        ~Force() { compute::pool_cpu::set_stream_threshold_for_testing(saved); }
    } force;
    const AllPairs p;
    // A row is 1367 * 3 = 4101 bytes, 5 more than 4096, so each row starts at a different offset
    // from a vector boundary than the row before it.
    const DynamicImage odd_a = test::random_image8(DynamicVariant::ImageRgb8, 1367, 5, 11);
    const DynamicImage odd_b = test::random_image8(DynamicVariant::ImageRgb8, 1367, 5, 12);
    const DynamicImage big_a = test::random_image8(DynamicVariant::ImageRgba8, 1023, 1024, 13);
    const DynamicImage big_b = test::random_image8(DynamicVariant::ImageRgba8, 1023, 1024, 14);
    // The pairs hold pointers, so the large images aren't copied into the list; the shared() call
    // in each run still makes its own copy of the second image.
    for (const auto& [a, b] : {std::pair{&p.a, &p.b}, std::pair{&odd_a, &odd_b}, std::pair{&big_a, &big_b}}) {
        for (const auto& [key, rule] : expression_rules()) {
            const auto out = run(*a, record(key, shared(*b)));
            ASSERT_TRUE(out) << key;
            expect_rule(*a, *b, *out, rule, std::string("streamed ") + key + " " + std::to_string(a->width()));
        }
        const auto over = run(*a, record("Overlay", shared(*b)));
        ASSERT_TRUE(over);
        expect_rule(*a, *b, *over, overlay_model, "streamed Overlay " + std::to_string(a->width()));
        // A scale and offset other than 1 and 0 take Add off its integer form, so the scaled path
        // gets streamed as well.
        const auto scaled = run(*a, P(P::Add{.scale = 2.0, .offset = 10.0, .image = shared(*b)}));
        ASSERT_TRUE(scaled);
        // The table is indexed by the sum x + y, from 0 to 510; 200 and 100 read entry 300, which
        // stands for 300 / 2 + 10 = 160. Because the expected bytes come from the library's own
        // table, this part checks how rows are walked and written. The arithmetic is checked in
        // SinglePrecisionAddAndSubtract.
        const auto table = ch::scaled_table(false, 2.0f, 10.0f);
        expect_rule(*a, *b, *scaled, [&](int x, int y) { return int{table[static_cast<std::size_t>(x + y)]}; },
                    "streamed scaled Add " + std::to_string(a->width()));
    }
}

TEST(Chops, SinglePrecisionAddAndSubtract) {
    struct Case {
        bool subtract;
        double scale, offset;
        int a, b, want;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Results are truncated and then held to 0 to 255: 255 / 2 is 127.5 and gives 127, and -10 / 2
    // + 10 gives 5. A negative scale is allowed, so -10 / -1 is 10. With a scale of 0, a positive
    // sum goes to 255, a negative one to 0, and 0 / 0 is NaN, which also gives 0, as does a NaN
    // scale or offset. A huge scale leaves a quotient of 0, and a huge offset saturates at 255.
    const Case cases[] = {
        {false, 2.0, 0.0, 255, 0, 127},    {false, 2.0, 0.0, 255, 255, 255}, {true, 1.0, 128.0, 0, 255, 0},
        {true, 1.0, 128.0, 100, 50, 178},  {true, 2.0, 10.0, 10, 20, 5},     {true, -1.0, 0.0, 10, 20, 10},
        // The single-precision quotient 1 / 0.1f rounds to 10.0; in double it would be 9.99999985.
        {false, 0.1, 0.0, 0, 1, 10},
        {false, 0.0, 5.0, 0, 1, 255},      {false, 0.0, 5.0, 0, 0, 0},       {true, 0.0, 0.0, 20, 10, 255},
        {true, 0.0, 0.0, 10, 20, 0},       {true, 0.0, 0.0, 7, 7, 0},        {false, nan, 0.0, 9, 9, 0},
        {false, 1.0, nan, 9, 9, 0},        {false, 1e300, 0.0, 255, 255, 0}, {false, 1.0, 1e300, 0, 0, 255},
        // A scale that narrows to 1.0 is the integer form (255, not a double quotient's 254).
        {false, 1.00000001, 0.0, 255, 0, 255}, {false, 1.0, -0.0, 200, 100, 255},
    };
    for (const Case& c : cases) {
        const DynamicImage a = image8(1, 1, 1, {static_cast<std::uint8_t>(c.a)});
        const auto second = shared(image8(1, 1, 1, {static_cast<std::uint8_t>(c.b)}));
        // Both branches are wrapped in P because the conditional operator needs one common type,
        // and the Add and Subtract records are different ones.
        const P op = c.subtract ? P(P::Subtract{.scale = c.scale, .offset = c.offset, .image = second})
                                : P(P::Add{.scale = c.scale, .offset = c.offset, .image = second});
        const auto out = run(a, op);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->as_bytes()[0], c.want) << (c.subtract ? "Subtract" : "Add") << " scale " << c.scale
                                              << " offset " << c.offset << " (" << c.a << ", " << c.b << ")";
    }
    // The integer form needs a scale that is 1 after narrowing to float and an offset equal to
    // zero; -0.0 compares equal to 0.0, while NaN equals nothing. Floats just above 1 are about
    // 1.2e-7 apart, so 1.00000001 narrows to 1 but 1.0001 doesn't.
    EXPECT_TRUE(ch::integer_form(1.0, -0.0));
    EXPECT_TRUE(ch::integer_form(1.00000001, 0.0));
    EXPECT_FALSE(ch::integer_form(1.0, nan));
    EXPECT_FALSE(ch::integer_form(1.0001, 0.0));
    // The 511-entry form over every pair and a parallel size, against float steps.
    const AllPairs p;
    for (const bool subtract : {false, true}) {
        const float scale = 0.7f, offset = -3.0f;
        // The model divides before adding the offset, all in float, and clamps before it
        // truncates. For Add, (10, 5) gives 15 / 0.7 - 3 = 18.4 and then 18; for Subtract it gives
        // 5 / 0.7 - 3 = 4.1 and then 4. The lambda captures locals by reference, so it is valid
        // only within this pass of the loop.
        const Rule rule = [&](int a, int b) {
            const float v = static_cast<float>(subtract ? a - b : a + b) / scale + offset;
            return v <= 0.0f ? 0 : v >= 255.0f ? 255 : static_cast<int>(v);
        };
        const auto op = subtract ? P(P::Subtract{.scale = 0.7, .offset = -3.0, .image = shared(p.b)})
                                 : P(P::Add{.scale = 0.7, .offset = -3.0, .image = shared(p.b)});
        const auto out = run(p.a, op);
        ASSERT_TRUE(out);
        expect_rule(p.a, p.b, *out, rule, subtract ? "scaled Subtract" : "scaled Add");
    }
}

TEST(Chops, OverlapOfDifferentSizes) {
    // 10 x 5 and 4 x 8: a 4 x 5 result, the first image read at its own 10-pixel stride.
    Bytes sa(50), sb(32);
    // Each sample holds its own index, so a wrong stride shows at once: the first pixel of row 1
    // must read 10, and a walk at the result's width of 4 would read 4.
    for (std::size_t i = 0; i < sa.size(); ++i) sa[i] = static_cast<std::uint8_t>(i);
    // Values start at 100 so that the two images can't be mistaken for each other. In the overlap
    // the largest sum is 43 + 119 = 162, so Add never reaches its clamp and every misread sample
    // stays visible.
    for (std::size_t i = 0; i < sb.size(); ++i) sb[i] = static_cast<std::uint8_t>(100 + i);
    const DynamicImage a = image8(10, 5, 1, sa);
    for (const char* key : {"Add", "Overlay"}) {
        const auto out = run(a, record(key, shared(image8(4, 8, 1, sb))));
        ASSERT_TRUE(out);
        ASSERT_EQ(out->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{4, 5}));
        for (std::uint32_t y = 0; y < 5; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) {
                // Each source is indexed with its own width, 10 and 4; only the second shares its
                // stride with the result.
                const int va = sa[y * 10 + x], vb = sb[y * 4 + x];
                const int want = key[0] == 'A' ? std::min(va + vb, 255) : overlay_model(va, vb);
                EXPECT_EQ(out->as_bytes()[y * 4 + x], want) << key << " " << x << "," << y;
            }
        }
    }
    // A zero side gives an empty image of the common size, without a size error.
    const auto empty = run(a, record("Difference", shared(image8(0, 3, 1, {}))));
    // The common size is the smaller side on each axis, so 10 x 5 with 0 x 3 gives 0 x 3. The 4 x
    // 0 case below does the same for a zero height and a blend table.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 3}));
    EXPECT_TRUE(empty->as_bytes().empty());
    const auto empty_lut = run(a, record("SoftLight", shared(image8(4, 0, 1, {}))));
    ASSERT_TRUE(empty_lut);
    EXPECT_EQ(empty_lut->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{4, 0}));
}

TEST(Chops, DifferentChannelCountsAreRefused) {
    // A "P" image expanded to RGB beside a one-band partner: the narrower count would read
    // the wider image off its pixel boundaries.
    const DynamicImage l = image8(2, 2, 1, {1, 2, 3, 4});
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 2, 2);
    for (const char* key : {"Add", "Multiply", "Screen", "LogicalXor", "Overlay", "SoftLight"}) {
        // Both orders are tried, so the narrower image is once the first and once the second
        // operand. Their sizes are equal, which leaves the channel count as the only reason to
        // refuse.
        for (const auto& [first, second] : {std::pair{l, rgb}, std::pair{rgb, l}}) {
            const auto r = run(first, record(key, shared(second)));
            ASSERT_FALSE(r) << key;
            EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
            EXPECT_EQ(r.error().message(), "images do not match") << key;
        }
    }
}

TEST(Chops, ExecutorsRefuseOtherRecords) {
    struct Case {
        compute::registry::CpuExecutor run;
        const char* key;
    };
    // Pairs each executor with the name it must give in its refusal, which is also the key of its
    // registry row. A new channel executor needs an entry here to have both checked.
    const Case cases[] = {
        {ops::cpu_execute_add, "Add"}, {ops::cpu_execute_subtract, "Subtract"},
        {ops::cpu_execute_multiply, "Multiply"}, {ops::cpu_execute_screen, "Screen"},
        {ops::cpu_execute_darker, "Darker"}, {ops::cpu_execute_lighter, "Lighter"},
        {ops::cpu_execute_difference, "Difference"}, {ops::cpu_execute_overlay, "Overlay"},
        {ops::cpu_execute_hard_light, "HardLight"}, {ops::cpu_execute_soft_light, "SoftLight"},
        {ops::cpu_execute_add_modulo, "AddModulo"}, {ops::cpu_execute_subtract_modulo, "SubtractModulo"},
        {ops::cpu_execute_logical_and, "LogicalAnd"}, {ops::cpu_execute_logical_or, "LogicalOr"},
        {ops::cpu_execute_logical_xor, "LogicalXor"}, {ops::cpu_execute_constant, "Constant"},
        {ops::cpu_execute_offset, "Offset"}, {ops::cpu_execute_duplicate, "Duplicate"},
        {ops::cpu_execute_invert_chops, "InvertChops"},
    };
    const DynamicImage im = image8(1, 1, 1, {5});
    for (const Case& c : cases) {
        // None of these executors handles Flip, so each has to turn the record away by its type,
        // even though the image itself is valid.
        const auto r = c.run(im, P::Flip{}, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), std::string("expected ") + c.key + " op");
        const auto& rows = compute::registry::registry_rows();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.key == c.key; });
        // Must stop the test on a missing key, because the next check dereferences the row.
        ASSERT_NE(row, rows.end()) << c.key;
        // The registered function must be the very one named here, so the tests that call an
        // executor directly and those that go through run() exercise the same code.
        EXPECT_EQ(row->cpu, c.run) << c.key;
    }
}

// Output pixel (x, y) is input pixel ((x - dx) mod w, (y - dy) mod h), whole pixels.
TEST(Chops, OffsetMovesWholePixels) {
    const auto offset = [](const DynamicImage& im, std::int32_t dx, std::int32_t dy) {
        return ops::cpu_execute_offset(im, P::Offset{.x_offset = dx, .y_offset = dy}, std::nullopt);
    };
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 5, 3, 9);
    // Shifts that are whole multiples of the 5 x 3 size, zero and negative ones included, must
    // return the image unchanged.
    for (const auto& [dx, dy] : {std::pair{0, 0}, std::pair{5, 3}, std::pair{-10, 6}}) {
        EXPECT_EQ(*offset(rgb, dx, dy), rgb) << dx << "," << dy;
    }
    const std::int32_t big = std::numeric_limits<std::int32_t>::max(), small = std::numeric_limits<std::int32_t>::min();
    // The extreme values need wide arithmetic: 0 minus the smallest 32-bit value is 2,147,483,648,
    // which doesn't fit in 32 bits. The loop variables are 64-bit so that the model itself doesn't
    // overflow.
    for (const auto& [dx, dy] : {std::pair{-1, 0}, std::pair{2, -1}, std::pair{big, small}, std::pair{small, big}}) {
        const auto out = offset(rgb, dx, dy);
        ASSERT_TRUE(out);
        for (std::int64_t y = 0; y < 3; ++y) {
            for (std::int64_t x = 0; x < 5; ++x) {
                // C++ % keeps the sign of the dividend, so 5 is added and the remainder taken
                // again: for x = 0 and dx = 2, -2 % 5 is -2, which becomes column 3.
                const std::int64_t sx = ((x - dx) % 5 + 5) % 5, sy = ((y - dy) % 3 + 3) % 3;
                // Compares all three channels of a pixel at once, so a shift by single bytes
                // instead of pixels fails.
                EXPECT_EQ(std::memcmp(out->as_bytes().data() + (y * 5 + x) * 3, rgb.as_bytes().data() + (sy * 5 + sx) * 3, 3),
                          0)
                    << dx << "," << dy << " at " << x << "," << y;
            }
        }
    }
    // "I;16" samples move whole: 0x0102, 0x0304 by one place gives 0x0304, 0x0102.
    const DynamicImage i16 = *rb::Luma16Buffer::from_raw(2, 1, {0x0102, 0x0304});
    const auto moved = offset(i16, 1, 0);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, DynamicImage(*rb::Luma16Buffer::from_raw(2, 1, {0x0304, 0x0102})));
    // Pixels of 12 bytes: with a width of 2, a shift of -1 swaps the two, and with a height of 1,
    // any vertical shift wraps back to the same row.
    const DynamicImage f = *rb::Rgb32FBuffer::from_raw(2, 1, {1.5f, 2.5f, 3.5f, -1.0f, -2.0f, -3.0f});
    EXPECT_EQ(*offset(f, -1, 7), DynamicImage(*rb::Rgb32FBuffer::from_raw(2, 1, {-1.0f, -2.0f, -3.0f, 1.5f, 2.5f, 3.5f})));
    // Wrapping a shift around a width of 0 would divide by zero, so an empty image is expected
    // back as it was.
    const DynamicImage none = image8(0, 4, 1, {});
    EXPECT_EQ(*offset(none, 3, 3), none);
}

TEST(Chops, InvertChopsKeepsWiderStorage) {
    const DynamicImage l = image8(2, 1, 1, {0, 200});
    EXPECT_EQ(bytes_of(*ops::cpu_execute_invert_chops(l, P::InvertChops{}, std::nullopt)), (Bytes{255, 55}));
    // Inversion covers the full 16-bit range: 0x0102 becomes 0xFEFD, not the result of an 8-bit
    // conversion.
    const DynamicImage i16 = *rb::Luma16Buffer::from_raw(3, 1, {0, 0x0102, 65535});
    const auto inv16 = ops::cpu_execute_invert_chops(i16, P::InvertChops{}, std::nullopt);
    ASSERT_TRUE(inv16);
    EXPECT_EQ(*inv16, DynamicImage(*rb::Luma16Buffer::from_raw(3, 1, {65535, 65535 - 0x0102, 0})));
    // The float bits are complemented, not subtracted from 1: 0.0f has all bits clear, so it turns
    // into all ones, which is a NaN and never compares equal, even to itself.
    const DynamicImage f = *rb::Rgba32FBuffer::from_raw(1, 1, {1.0f, 0.5f, 0.0f, 2.0f});
    const auto invf = ops::cpu_execute_invert_chops(f, P::InvertChops{}, std::nullopt);
    ASSERT_TRUE(invf);
    EXPECT_EQ(invf->variant(), DynamicVariant::ImageRgba32F);
    EXPECT_EQ(invf->dimensions(), f.dimensions());
    // The same bytes as Invert (complemented floats may be NaN, so compare bytes).
    EXPECT_EQ(bytes_of(*invf), bytes_of(*compute::registry::execute_cpu(P::Invert{}, f, std::nullopt)));
    // Four channels of 4 bytes each, so the samples weren't narrowed to 8 bits on the way.
    EXPECT_EQ(bytes_of(*invf).size(), 16u);
}

}  // namespace chops_test
