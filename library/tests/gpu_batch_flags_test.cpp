// The batch flags, the packed workgroup rung, the general path's upload and
// readback choices and the shape of its results, as tables of cases.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "compute/pool_gpu/batch/batch_flags.hpp"
#include "compute_test_util.hpp"
#include "image/image.hpp"

namespace zarvel {
namespace gpu_batch_flags_test {

using namespace compute::pool_gpu;
using P = pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// The set flags by name, in declaration order.
std::string names(const GpuBatchFlags& f) {
    // Empty means no flag is set, which is how the tables write a batch that keeps to the ordinary
    // path. Because the whole text is compared, an unexpected extra flag fails a case just as a
    // missing one does.
    std::string out;
    // The separator goes in front of a name and only once something is already there, so the text
    // has no leading or trailing space and can be compared with a plain literal. The view may
    // point at a temporary string built in the call, since that lives until the call's full
    // expression ends and the name is copied here.
    const auto add = [&](bool on, std::string_view name) {
        if (on) out += (out.empty() ? "" : " ") + std::string(name);
    };
    // Three fields hold a channel count and not a bool, so the count becomes part of the name: 2
    // prints as cover2, and zero means unset and prints nothing. The order of these calls fixes
    // the order of words in the expected strings, so a new flag has to be added at its place in
    // the declaration.
    add(f.cover_bands != 0, "cover" + std::to_string(f.cover_bands));
    add(f.cover_packed_output, "cover_packed_output");
    add(f.colorize_packed_luma, "colorize_packed_luma");
    add(f.convert_packed_luma, "convert_packed_luma");
    add(f.transform_packed_luma_input, "transform_packed_luma_input");
    add(f.luma_transform_packed, "luma_transform_packed");
    add(f.rgb_triples_input, "rgb_triples_input");
    add(f.packed_rgb_output, "packed_rgb_output");
    add(f.native_rgb_triples, "native_rgb_triples");
    add(f.packed_la_output, "packed_la_output");
    add(f.luma_point_packed, "luma_point_packed");
    add(f.luma_put_data_packed, "luma_put_data_packed");
    add(f.luma_order_statistic_packed, "luma_order_statistic_packed");
    add(f.byte_filter_packed, "byte_filter_packed");
    add(f.luma_pad_packed, "luma_pad_packed");
    add(f.la_pad_packed, "la_pad_packed");
    add(f.extract_band_channels != 0, "extract_band" + std::to_string(f.extract_band_channels));
    add(f.grayscale_native, "grayscale_native");
    add(f.luma_sharpness_native, "luma_sharpness_native");
    add(f.la_sharpness_native, "la_sharpness_native");
    add(f.rgb_sharpness_native, "rgb_sharpness_native");
    add(f.reduce_native_rgb, "reduce_native_rgb");
    add(f.expand_channels != 0, "expand" + std::to_string(f.expand_channels));
    add(f.output_only_constant, "output_only_constant");
    add(f.full_l_put_data, "full_l_put_data");
    return out;
}

// Limits roomy enough that no case using them loses a flag to the size of its output, which leaves
// operation, storage and mode to decide. The tests of the limits themselves replace single members
// with small numbers.
const OutputLimits WIDE{65'535, 1u << 30, 1u << 30, GPU_BATCH_CAPACITY_MAX};

// The default output of 9 x 6 differs from the 7 x 5 source, so a size taken from the wrong side
// shows up in byte counts: 54 pixels against 35. Filter 0 is nearest, and the cases use 2 as a
// filtered walk.
P affine(std::uint8_t filter = 0, std::uint32_t width = 9, std::uint32_t height = 6) {
    return P::Transform{.filter = filter,
                        .method = 0,
                        .width = width,
                        .height = height,
                        .data = std::make_shared<const std::vector<double>>(std::vector{0.8, 0.3, -0.5, -0.25, 0.9, 0.75})};
}

// The driver's form of a filtered affine map: the perspective map of its matrix.
P perspective(std::uint8_t filter) {
    // The same six coefficients as affine() with two zeros behind them. The zeros keep the
    // perspective divisor constant, so the map is the same and only the method and the coefficient
    // count differ.
    return P::Transform{.filter = filter,
                        .method = 1,
                        .width = 9,
                        .height = 6,
                        .data = std::make_shared<const std::vector<double>>(
                            std::vector{0.8, 0.3, -0.5, -0.25, 0.9, 0.75, 0.0, 0.0})};
}

// The count of samples is what matters here: against the 35 pixels of the default image, 34 falls
// short, 35 covers it and 36 runs over.
P put_data(std::size_t n) {
    return P::PutData{.source_mode = pipeline::PixelMode::L,
                      .data = std::make_shared<const std::vector<std::uint8_t>>(n, std::uint8_t{9})};
}

// One entry for each byte value, 256 in all, also where the image has three channels.
P table() { return P::Eval{.lut = std::make_shared<const std::vector<std::uint8_t>>(256, std::uint8_t{3})}; }

// A width of 7 is deliberately useful: rows are not whole four-byte words in L, LA or RGB, so
// padding and rounding show up in the expectations. The width is widened to size_t before the
// product, which keeps the multiplication out of 32 bits.
DynamicImage image(std::size_t channels, std::uint32_t w = 7, std::uint32_t h = 5) {
    return test::image8(w, h, channels, test::random_bytes(std::size_t{w} * h * channels, 3));
}

// One call of gpu_batch_flags and the exact text names() should give for it. An absent mode leaves
// the storage to speak for itself, while a mode such as P or HSV can take a route away from
// storage that would otherwise have it.
struct FlagCase {
    std::string_view name;
    std::vector<P> ops;
    std::size_t channels;
    ModeText mode;
    std::string flags;
    // The two bools tell apart tables that look alike in the operation list. The same Eval on L is
    // packed when the caller's own list was all Eval and gets no flag when it came out of a
    // rewritten chain.
    bool caller_all_eval = false;
    bool autocontrast_table = false;
};

// Runs against WIDE and the 7 x 5 image throughout, so neighbouring rows differ in one property
// and show which one moves the flags.
TEST(GpuBatchFlags, FollowTheSingleOperationStorageAndMode) {
    // Rows worth reading in pairs: a nearest affine on L packs input and output, a filtered one
    // only the input; radius 1 of an RGB box blur takes the triples and radius 2 does not; L to
    // RGBA has a packed route and L to RGB has none. Doubling an affine or a constant clears the
    // flags, because those routes are for a single operation.
    const std::vector<FlagCase> cases{
        {"L nearest affine", {affine()}, 1, std::nullopt, "transform_packed_luma_input luma_transform_packed"},
        {"L filtered affine", {affine(2)}, 1, "L", "transform_packed_luma_input"},
        {"P affine", {affine()}, 1, "P", ""},
        {"LA nearest affine", {affine()}, 2, "LA", "packed_la_output"},
        {"La affine", {affine()}, 2, "La", ""},
        {"RGB nearest affine", {affine()}, 3, "RGB", "rgb_triples_input packed_rgb_output native_rgb_triples"},
        {"RGB filtered affine", {affine(2)}, 3, std::nullopt, "rgb_triples_input native_rgb_triples"},
        {"HSV affine", {affine()}, 3, "HSV", ""},
        {"RGBA affine", {affine()}, 4, std::nullopt, ""},
        {"two transforms", {affine(), affine()}, 1, std::nullopt, ""},
        {"L putdata short", {put_data(34)}, 1, std::nullopt, "luma_put_data_packed"},
        {"L putdata whole", {put_data(35)}, 1, "L", "luma_put_data_packed full_l_put_data"},
        {"L putdata long", {put_data(36)}, 1, std::nullopt, ""},
        {"L putdata under P", {put_data(35)}, 1, "P", ""},
        {"constant", {P::Constant{.value = 7}}, 3, std::nullopt, "output_only_constant"},
        {"constant twice", {P::Constant{.value = 7}, P::Constant{.value = 8}}, 1, std::nullopt, ""},
        {"caller's Eval on L", {table()}, 1, std::nullopt, "luma_point_packed", true},
        {"rewritten chain's Eval on L", {table()}, 1, std::nullopt, ""},
        {"autocontrast table on RGB", {table()}, 3, std::nullopt,
         "rgb_triples_input packed_rgb_output native_rgb_triples", false, true},
        {"equalize on L", {P::Equalize{}}, 1, "L", "luma_point_packed"},
        {"equalize on RGB", {P::Equalize{}}, 3, "RGB", "rgb_triples_input packed_rgb_output native_rgb_triples"},
        {"RGB box blur 1", {P::BoxBlur{.radius = 1}}, 3, std::nullopt,
         "rgb_triples_input packed_rgb_output native_rgb_triples"},
        {"RGB box blur 2", {P::BoxBlur{.radius = 2}}, 3, std::nullopt, ""},
        {"RGB to RGBA", {P::Convert{.target = 3, .dither = 2}}, 3, std::nullopt,
         "rgb_triples_input native_rgb_triples"},
        {"L to RGBA", {P::Convert{.target = 3, .dither = 2}}, 1, std::nullopt, "convert_packed_luma"},
        {"L to RGB", {P::Convert{.target = 2, .dither = 2}}, 1, std::nullopt, ""},
        {"L median 3", {P::MedianFilter{.size = 3}}, 1, "L", "luma_order_statistic_packed"},
        {"L pad to itself", {P::Pad{.width = 7, .height = 5}}, 1, std::nullopt, "luma_pad_packed"},
        {"LA pad to itself", {P::Pad{.width = 7, .height = 5}}, 2, "LA", "la_pad_packed"},
        {"RGB getchannel", {P::ExtractBand{.band = 2}}, 3, std::nullopt, "extract_band3"},
        {"LA sharpness", {P::Sharpness{.factor = 2.0}}, 2, "LA", "la_sharpness_native"},
    };
    // The loop uses EXPECT with the case name attached, so one run reports each row that differs
    // and not just the first.
    for (const FlagCase& c : cases) {
        const GpuBatchFlags f =
            gpu_batch_flags(c.ops, c.caller_all_eval, c.autocontrast_table, image(c.channels), c.mode, WIDE);
        EXPECT_EQ(names(f), c.flags) << c.name;
    }
}

// The Cover flags read the caller's list: its lone Cover is a Resize by then.
TEST(GpuBatchFlags, CoverFlagsComeFromTheCallersList) {
    // Limits are part of the case here, because the packed output of a Cover depends on them while
    // its band count does not. The member is the route gpu_packed_member then derives from the
    // flags.
    struct CoverCase {
        std::string_view name;
        std::vector<P> caller;
        std::size_t channels;
        ModeText mode;
        OutputLimits limits;
        std::string_view flags;
        PackedMember member;
    };
    // The caller's Cover and the Resize standing in its place share filter and size. Only the
    // first list can tell the two requests apart, which is why both are handed on.
    const P cover = P::Cover{.filter = 1, .width = 3, .height = 3};
    const std::vector<P> resized{P::Resize{.filter = 1, .width = 3, .height = 3}};
    // Eight bytes are too few for the 3 x 3 result in L: each row of 3 samples takes one four-byte
    // word, and three rows make 12.
    const OutputLimits tiny{65'535, 8, 8, GPU_BATCH_CAPACITY_MAX};
    // RGB has a member without any packed output, but L without it has none: the row with tiny
    // limits keeps cover1 and still ends at None. In the last row the second list is the same
    // single Resize as elsewhere, so the refusal can only come from the two Covers in the caller's
    // list.
    const std::vector<CoverCase> cases{
        {"L", {cover}, 1, std::nullopt, WIDE, "cover1 cover_packed_output", PackedMember::CoverPacked},
        {"LA", {cover}, 2, "LA", WIDE, "cover2 cover_packed_output", PackedMember::CoverPacked},
        {"RGB", {cover}, 3, std::nullopt, WIDE, "cover3", PackedMember::CoverRgb},
        {"HSV", {cover}, 3, "HSV", WIDE, "cover3", PackedMember::CoverRgb},
        {"RGBA", {cover}, 4, std::nullopt, WIDE, "", PackedMember::None},
        {"L under P", {cover}, 1, "P", WIDE, "", PackedMember::None},
        {"L rows beyond the binding", {cover}, 1, std::nullopt, tiny, "cover1", PackedMember::None},
        {"a caller's Resize", resized, 1, std::nullopt, WIDE, "", PackedMember::None},
        {"Cover in a chain", {cover, cover}, 1, std::nullopt, WIDE, "", PackedMember::None},
    };
    for (const CoverCase& c : cases) {
        // The setter fills in an existing struct, so each case starts from a fresh one; flags left
        // by an earlier row would otherwise show up in the text.
        GpuBatchFlags f;
        gpu_set_cover_flags(f, c.caller, resized, image(c.channels), c.mode, c.limits);
        EXPECT_EQ(names(f), c.flags) << c.name;
        EXPECT_EQ(gpu_packed_member(f, resized, c.mode, {7, 5}), c.member) << c.name;
        // In these cases the route keeps its flags whole or loses them all. With the tiny limits
        // even cover1 has to go, since leaving it would announce a Cover input to a path that has
        // no member to read it.
        EXPECT_EQ(gpu_general_route_flags(f, resized, c.mode, {7, 5}), c.member == PackedMember::None ? GpuBatchFlags{} : f)
            << c.name;
    }
}

// A packed output plan that does not fit the device leaves its route unflagged.
TEST(GpuBatchFlags, PackedOutputsNeedTheirPlans) {
    // Only the first member differs from WIDE, so whatever is lost below is lost to that limit and
    // not to a byte size.
    const OutputLimits narrow{1, 1u << 30, 1u << 30, GPU_BATCH_CAPACITY_MAX};
    // Two million output pixels, far more than a dispatch limit of 1 leaves room for. Only
    // packed_rgb_output drops out; the two flags about the triples going in stay, because they do
    // not depend on the output plan.
    const std::vector<P> large{affine(0, 2000, 1000)};
    EXPECT_EQ(names(gpu_batch_flags(large, false, false, image(3), std::nullopt, narrow)),
              "rgb_triples_input native_rgb_triples");
    // 54 output pixels: 56 bytes of L, 108 of LA.
    const std::vector<P> ops{affine()};
    // Sixty-four bytes lie between the two sizes, so the same operation passes in L and fails in
    // LA.
    const OutputLimits small{65'535, 64, 64, GPU_BATCH_CAPACITY_MAX};
    EXPECT_EQ(names(gpu_batch_flags(ops, false, false, image(1), std::nullopt, small)),
              "transform_packed_luma_input luma_transform_packed");
    // The LA affine has just the one flag, so losing its output plan leaves nothing set, where L
    // would still have its packed input.
    EXPECT_EQ(names(gpu_batch_flags(ops, false, false, image(2), std::nullopt, small)), "");
    // Now below the 56 bytes of L as well: 54 samples rounded up to whole words no longer fit in
    // 52.
    const OutputLimits smaller{65'535, 52, 52, GPU_BATCH_CAPACITY_MAX};
    // Kept in a variable because the member check below needs these very flags: input packed,
    // output not.
    const GpuBatchFlags input_only = gpu_batch_flags(ops, false, false, image(1), std::nullopt, smaller);
    EXPECT_EQ(names(input_only), "transform_packed_luma_input");
    // The affine walk without its packed output reads the transport.
    EXPECT_EQ(gpu_packed_member(input_only, ops, std::nullopt, {7, 5}), PackedMember::None);
}

// The image is one row high in each case, so the width alone is the amount of work to be held
// against the limit. Pad cases use a target equal to their source.
struct LimitCase {
    std::string_view name;
    P op;
    std::size_t channels;
    ModeText mode;
    std::uint32_t width;
    std::string flags;  // after the rung
    // Empty both when the work fits and when clearing the flags is enough, as for putdata and
    // point operations. A message means the batch is turned away, and the text is compared in
    // full.
    std::optional<std::string_view> refusal;
};

// Sits on both sides of the boundary: 1024 and 1025 samples for L, 512 and 513 pixels for LA. The
// L pad takes 1028, the next row length of whole words after 1024. Filters past the limit lose
// their flag and are refused; pads are refused with the flag still set, so callers must look at
// the refusal and not at the flags.
TEST(GpuBatchFlags, PackedWorkgroupLimitsClearOrRefuse) {
    // One workgroup: 1,024 L samples or 512 LA pixels.
    const std::vector<LimitCase> cases{
        {"L putdata in one group", put_data(1024), 1, std::nullopt, 1024, "luma_put_data_packed full_l_put_data", {}},
        {"L putdata past it", put_data(10), 1, std::nullopt, 1025, "", {}},
        {"L point past it", table(), 1, std::nullopt, 1025, "", {}},
        {"L median past it", P::MedianFilter{.size = 3}, 1, "L", 1025, "",
         "[GPU] dispatch preflight routed packed L order statistic to CPU: adapter workgroup limit"},
        {"LA blur in one group", P::BoxBlur{.radius = 1}, 2, "LA", 512, "byte_filter_packed", {}},
        {"LA blur past it", P::BoxBlur{.radius = 1}, 2, "LA", 513, "",
         "[GPU] dispatch preflight routed packed native blur to CPU: adapter workgroup limit"},
        {"L pad past it", P::Pad{.width = 1028, .height = 1}, 1, std::nullopt, 1028, "luma_pad_packed",
         "[GPU] dispatch preflight routed packed-L Pad to CPU: adapter workgroup limit"},
        {"LA pad past it", P::Pad{.width = 513, .height = 1}, 2, "LA", 513, "la_pad_packed",
         "[GPU] dispatch preflight routed packed-LA Pad to CPU: adapter workgroup limit"},
    };
    for (const LimitCase& c : cases) {
        const std::vector<P> ops{c.op};
        // The true says the caller's list was all Eval. Without it the table case would start with
        // no flag at all and would pass whether or not the limit cleared anything.
        GpuBatchFlags f = gpu_batch_flags(ops, true, false, image(c.channels, c.width, 1), c.mode, WIDE);
        // Changes f in place and returns the refusal, so the flags are compared after this call.
        // The two ones are the single row and the single workgroup allowed.
        const auto refusal = gpu_apply_packed_workgroup_limits(f, ops, c.width, 1, 1, c.mode);
        EXPECT_EQ(refusal, c.refusal) << c.name;
        EXPECT_EQ(names(f), c.flags) << c.name;
    }
}

TEST(GpuBatchFlags, UploadsAndReadbacksFollowTheFlags) {
    // Flags are set by hand here and do not come from an operation, which checks the choice of
    // upload and readback apart from the choice of flags.
    struct Row {
        std::string_view name;
        GpuBatchFlags flags;
        ModeText mode;
        DynamicVariant storage;
        GeneralUpload upload;
        std::uint8_t up_channels;
        // Native sizes are pixels times channels rounded up to four bytes: 35 becomes 36, 70
        // becomes 72 and 105 becomes 108. The transport spends four bytes a pixel, 140. Where
        // nothing is uploaded, both channels and bytes are zero.
        std::uint64_t up_bytes;
        GeneralReadback readback;
        // Input and output are chosen separately, so the sizes need not match: LA sharpness
        // uploads 72 bytes and reads 140 back. Cover rows are padded one by one and not as a
        // whole, which gives 5 rows of 8 bytes, 40, where L is otherwise 36.
        std::uint64_t back_bytes;
    };
    using U = GeneralUpload;
    using R = GeneralReadback;
    // Short names for the storage column. One declaration with auto works because the four share
    // one enum type.
    constexpr auto L = DynamicVariant::ImageLuma8, LA = DynamicVariant::ImageLumaA8, RGB = DynamicVariant::ImageRgb8,
                   RGBA = DynamicVariant::ImageRgba8;
    // 7 x 5: 35 pixels.
    const std::vector<Row> rows{
        {"transport", {}, std::nullopt, RGB, U::Standard, 4, 140, R::Transport, 140},
        {"constant", {.output_only_constant = true}, std::nullopt, RGB, U::None, 0, 0, R::Transport, 140},
        {"whole L putdata", {.luma_put_data_packed = true, .full_l_put_data = true}, std::nullopt, L, U::None, 0, 0,
         R::PackedLuma8, 36},
        {"L putdata", {.luma_put_data_packed = true}, std::nullopt, L, U::PackedLuma8, 1, 36, R::PackedLuma8, 36},
        {"LA filter", {.byte_filter_packed = true}, "LA", LA, U::NativeChannels, 2, 72, R::NativeChannels, 72},
        {"L filter", {.byte_filter_packed = true}, std::nullopt, L, U::PackedLuma8, 1, 36, R::PackedLuma8, 36},
        {"LA pad", {.la_pad_packed = true}, "LA", LA, U::NativeChannels, 2, 72, R::NativeChannels, 72},
        {"L transform", {.transform_packed_luma_input = true, .luma_transform_packed = true}, std::nullopt, L,
         U::PackedLuma8, 1, 36, R::PackedLuma8, 36},
        {"L transform to transport", {.transform_packed_luma_input = true}, std::nullopt, L, U::PackedLuma8, 1, 36,
         R::Transport, 140},
        {"LA transform", {.packed_la_output = true}, std::nullopt, LA, U::NativeChannels, 2, 72, R::NativeChannels, 72},
        {"RGB transform",
         {.rgb_triples_input = true, .packed_rgb_output = true, .native_rgb_triples = true},
         std::nullopt, RGB, U::NativeChannels, 3, 108, R::NativeChannels, 108},
        {"RGBA getchannel", {.extract_band_channels = 4}, std::nullopt, RGBA, U::NativeChannels, 4, 140,
         R::Transport, 140},
        {"LA sharpness", {.la_sharpness_native = true}, "LA", LA, U::NativeChannels, 2, 72,
         R::LumaAlphaFromTransport, 140},
        {"L sharpness", {.luma_sharpness_native = true}, "L", L, U::PackedLuma8, 1, 36, R::PackedLuma8, 36},
        {"RGB expand", {.expand_channels = 3}, std::nullopt, RGB, U::NativeChannels, 3, 108, R::NativeChannels, 108},
        {"cover of two bands", {.cover_bands = 2}, std::nullopt, LA, U::NativeChannels, 2, 72, R::Transport, 140},
        // Rows of 7 pixels: 2 words of L, 4 of LA.
        {"L cover rows", {.cover_bands = 1, .cover_packed_output = true}, "L", L, U::NativeChannels, 1, 36,
         R::CoverPacked, 40},
        {"LA cover rows", {.cover_bands = 2, .cover_packed_output = true}, std::nullopt, LA, U::NativeChannels, 2, 72,
         R::CoverPacked, 80},
    };
    for (const Row& r : rows) {
        const auto up = gpu_general_upload(r.flags, r.mode, r.storage, 7, 5);
        // ASSERT and not EXPECT, because the lines below dereference the result. It ends the whole
        // test, so rows after a failing one are not run.
        ASSERT_TRUE(up) << r.name << ": " << up.error().message();
        EXPECT_EQ(up->kind, r.upload) << r.name;
        EXPECT_EQ(up->channels, r.up_channels) << r.name;
        EXPECT_EQ(up->bytes, r.up_bytes) << r.name;
        // The false says the batch does not end in a packed-L writer; the flags alone then pick
        // the readback. The other value is tried after the loop.
        const auto back = gpu_general_readback(r.flags, r.mode, false, 7, 5);
        ASSERT_TRUE(back) << r.name;
        EXPECT_EQ(back->kind, r.readback) << r.name;
        EXPECT_EQ(back->bytes, r.back_bytes) << r.name;
    }
    // A batch ending in a packed-L writer reads one byte a pixel.
    const auto luma = gpu_general_readback({}, std::nullopt, true, 7, 5);
    ASSERT_TRUE(luma);
    // The flags are the same empty set as in the transport row, which reads 140 bytes. Only the
    // last-writer argument differs, and it alone brings the size down to 36.
    EXPECT_EQ(luma->kind, R::PackedLuma8);
    EXPECT_EQ(luma->bytes, 36u);
}

TEST(GpuBatchFlags, UploadErrorsNameTheirKind) {
    // Chosen so that the pixel count still fits in 64 bits, as 2^64 - 2^33 + 1, while two, three
    // or four bytes a pixel no longer do. The failure therefore arises at the channel
    // multiplication, where each route has its own message.
    constexpr std::uint32_t huge = std::numeric_limits<std::uint32_t>::max();
    const auto rgb = gpu_general_upload({.native_rgb_triples = true}, std::nullopt, DynamicVariant::ImageRgb8, huge, huge);
    ASSERT_FALSE(rgb);
    EXPECT_EQ(rgb.error().message(), "GPU native RGB input is too large");
    const auto band = gpu_general_upload({.extract_band_channels = 4}, std::nullopt, DynamicVariant::ImageRgba8, huge, huge);
    ASSERT_FALSE(band);
    EXPECT_EQ(band.error().message(), "GPU channel input is too large");
    // Two bytes a pixel are already enough to overflow. Readback reports this itself and does not
    // rely on an upload having failed first.
    const auto back = gpu_general_readback({.packed_la_output = true}, std::nullopt, false, huge, huge);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), "GPU native LA readback size overflow");
    // Size is no problem here at 7 x 5. The flag promises one-byte samples and the storage has
    // three channels, so the call has to return an error and not upload the wrong layout.
    const auto storage = gpu_general_upload({.luma_point_packed = true}, std::nullopt, DynamicVariant::ImageRgb8, 7, 5);
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.error().message(), "packed-luma GPU input requires native L samples");
}

// Only the routes whose members the general path runs keep their flags.
TEST(GpuBatchFlags, GeneralRoutesKeepTheBuiltMembers) {
    using M = PackedMember;
    // Takes one operation through three steps: gpu_batch_flags, the member picked from those
    // flags, and what gpu_general_route_flags leaves of them.
    struct Row {
        std::string_view name;
        P op;
        std::size_t channels;
        ModeText mode;
        bool caller_all_eval;
        M member;
        // Can be less than gpu_batch_flags gave. A filtered affine on L starts with
        // transform_packed_luma_input, finds no member and ends with nothing.
        std::string kept;
    };
    // The pads show the geometry rule. Fitting 7 x 5 into 8 x 2 shrinks it to rows of about 3
    // pixels, which are not whole words, so there is no member; fitting it into 8 x 10 gives rows
    // of 8 and there is one. Targets 9 x 5 and 7 x 8 leave the image at its own size. The binomial
    // kernels add up to their scale: 1+2+1+2+4+2+1+2+1 is 16.
    const std::vector<Row> rows{
        {"L transform", affine(), 1, "L", false, M::LumaTransform, "transform_packed_luma_input luma_transform_packed"},
        {"L filtered transform", affine(2), 1, "L", false, M::None, ""},
        {"L bilinear perspective", perspective(2), 1, "L", false, M::LumaTransformInput, "transform_packed_luma_input"},
        {"L nearest perspective", perspective(0), 1, std::nullopt, false, M::LumaTransformInput,
         "transform_packed_luma_input"},
        {"L bicubic perspective under 1", perspective(3), 1, "1", false, M::None, ""},
        {"LA bilinear perspective", perspective(2), 2, "LA", false, M::None, ""},
        {"LA transform", affine(), 2, "LA", false, M::LaTransform, "packed_la_output"},
        {"RGB transform", affine(), 3, "RGB", false, M::RgbTransform,
         "rgb_triples_input packed_rgb_output native_rgb_triples"},
        {"RGB filtered transform", affine(2), 3, "RGB", false, M::None, ""},
        {"L putdata", put_data(35), 1, std::nullopt, false, M::LumaPutData, "luma_put_data_packed full_l_put_data"},
        {"L table", table(), 1, std::nullopt, true, M::LumaPoint, "luma_point_packed"},
        {"L equalize", P::Equalize{}, 1, std::nullopt, false, M::LumaPoint, "luma_point_packed"},
        {"L masked equalize", P::EqualizeMask{}, 1, std::nullopt, false, M::None, ""},
        {"L pad in place", P::Pad{.width = 9, .height = 5, .centering_x = 0.5}, 1, "L", false, M::LumaPad,
         "luma_pad_packed"},
        {"L pad of a resized image", P::Pad{.width = 8, .height = 2}, 1, "L", false, M::None, ""},
        {"L pad of a resized image of whole-word rows", P::Pad{.width = 8, .height = 10}, 1, "L", false, M::LumaPad,
         "luma_pad_packed"},
        {"LA pad of a resized image", P::Pad{.width = 8, .height = 10}, 2, "LA", false, M::None, ""},
        {"LA pad in place", P::Pad{.width = 7, .height = 8}, 2, "LA", false, M::LaPad, "la_pad_packed"},
        {"L sharpness", P::Sharpness{.factor = 2}, 1, "L", false, M::LumaSharpness, "luma_sharpness_native"},
        {"LA sharpness", P::Sharpness{.factor = 2}, 2, "LA", false, M::LaSharpness, "la_sharpness_native"},
        {"RGB sharpness", P::Sharpness{.factor = 2}, 3, "RGB", false, M::RgbSharpness, "rgb_sharpness_native"},
        {"RGBA getchannel", P::ExtractBand{.band = 3}, 4, std::nullopt, false, M::ExtractBand, "extract_band4"},
        {"L median", P::MedianFilter{.size = 3}, 1, "L", false, M::LumaFilter, "luma_order_statistic_packed"},
        {"L rank 9", P::RankFilter{.size = 9, .rank = 40}, 1, "L", false, M::LumaFilter, "luma_order_statistic_packed"},
        {"L box blur", P::BoxBlur{.radius = 1}, 1, "L", false, M::LumaFilter, "byte_filter_packed"},
        {"L gaussian", P::GaussianBlur{.radius = 2}, 1, "L", false, M::LumaFilter, "byte_filter_packed"},
        {"LA gaussian", P::GaussianBlur{.radius = 2}, 2, "LA", false, M::LaFilter, "byte_filter_packed"},
        {"L 5x5 on rows of 7", P::Filter5x5{.kernel = {}, .scale = 1, .offset = 0}, 1, "L", false, M::None, ""},
        {"LA 5x5", P::Filter5x5{.kernel = {}, .scale = 1, .offset = 0}, 2, "LA", false, M::LaFilter,
         "byte_filter_packed"},
        {"LA binomial", P::Filter3x3{.kernel = {1, 2, 1, 2, 4, 2, 1, 2, 1}, .scale = 16, .offset = 0}, 2, "LA", false,
         M::LaFilter, "byte_filter_packed"},
        {"L binomial", P::Filter3x3{.kernel = {1, 2, 1, 2, 4, 2, 1, 2, 1}, .scale = 16, .offset = 0}, 1, "L", false,
         M::None, ""},
        {"LA min", P::MinFilter{.size = 3}, 2, "LA", false, M::LaFilter, "byte_filter_packed"},
        {"LA box blur", P::BoxBlur{.radius = 1}, 2, "LA", false, M::LaFilter, "byte_filter_packed"},
        {"LA box blur without its mode", P::BoxBlur{.radius = 1}, 2, std::nullopt, false, M::None, ""},
        {"RGB median", P::MedianFilter{.size = 3}, 3, "RGB", false, M::RgbPoint,
         "rgb_triples_input packed_rgb_output native_rgb_triples"},
        {"RGB box blur", P::BoxBlur{.radius = 1}, 3, std::nullopt, false, M::RgbPoint,
         "rgb_triples_input packed_rgb_output native_rgb_triples"},
        {"RGB equalize", P::Equalize{}, 3, "RGB", false, M::RgbPoint,
         "rgb_triples_input packed_rgb_output native_rgb_triples"},
        {"RGB masked equalize", P::EqualizeMask{}, 3, "RGB", false, M::None, ""},
        {"RGB caller's table", table(), 3, "RGB", true, M::None, ""},
        {"RGB grayscale", P::Grayscale{}, 3, "RGB", false, M::RgbGrayscale, "grayscale_native"},
        {"YCbCr grayscale", P::Grayscale{}, 3, "YCbCr", false, M::RgbGrayscale, "grayscale_native"},
        {"HSV grayscale", P::Grayscale{}, 3, "HSV", false, M::None, ""},
        {"L to RGBA", P::Convert{.target = 3, .dither = 2}, 1, "L", false, M::LumaConvert, "convert_packed_luma"},
        {"L to RGB", P::Convert{.target = 2, .dither = 2}, 1, "L", false, M::None, ""},
        {"L colorize", P::Colorize{}, 1, std::nullopt, false, M::LumaColorize, "colorize_packed_luma"},
        {"RGB reduce", P::Reduce{.x_factor = 2, .y_factor = 3}, 3, "RGB", false, M::RgbReduce, "reduce_native_rgb"},
        {"RGBA reduce", P::Reduce{.x_factor = 2, .y_factor = 3}, 4, std::nullopt, false, M::None, ""},
        {"RGB expand", P::Expand{.left = 2, .top = 2, .right = 2, .bottom = 2}, 3, std::nullopt, false, M::Expand,
         "expand3"},
        {"LA colorize", P::Colorize{}, 2, std::nullopt, false, M::None, ""},
        {"constant", P::Constant{.value = 3}, 3, std::nullopt, false, M::None, "output_only_constant"},
    };
    for (const Row& r : rows) {
        // The same one-element list must go to all three calls, since the later two read the
        // operation again and not only its flags.
        const std::vector<P> ops{r.op};
        const GpuBatchFlags f = gpu_batch_flags(ops, r.caller_all_eval, false, image(r.channels), r.mode, WIDE);
        EXPECT_EQ(gpu_packed_member(f, ops, r.mode, {7, 5}), r.member) << r.name;
        // No member usually means no flags, but the constant row keeps output_only_constant: it
        // needs no upload and still has to tell the path so.
        EXPECT_EQ(names(gpu_general_route_flags(f, ops, r.mode, {7, 5})), r.kept) << r.name;
    }
    // An RGB table runs on the triples only where it is a lone Autocontrast's.
    {
        const std::vector<P> ops{table()};
        // The two bools are the reverse of the caller's-table row above: not all Eval, but an
        // Autocontrast table. That row ended without a member with the same image and mode.
        const GpuBatchFlags f = gpu_batch_flags(ops, false, true, image(3), "RGB", WIDE);
        EXPECT_EQ(gpu_packed_member(f, ops, "RGB", {7, 5}), M::RgbPoint);
    }
    // A PutPixel inside an LA image before its Sharpness is patched into the upload.
    for (const auto& [x, member] : {std::pair{6u, M::LaSharpness}, std::pair{7u, M::None}}) {
        // Both coordinates count from zero, so on a 7 x 5 image x = 6, y = 4 is the last pixel and
        // x = 7 lies just past the right edge. Outside the image there is no pixel in the upload
        // to patch, and the packed route is given up.
        const std::vector<P> ops{P::PutPixel{.x = x, .y = 4, .value = 0x80000009u}, P::Sharpness{.factor = 2}};
        const GpuBatchFlags f = gpu_batch_flags(ops, false, false, image(2), "LA", WIDE);
        EXPECT_EQ(gpu_packed_member(f, ops, "LA", {7, 5}), member) << x;
    }
}

TEST(GpuBatchFlags, ResultShapes) {
    using C = OutputColorType;
    // The shape has two optional parts, a colour type and an alpha target code. No expected row
    // sets both, and both empty means the result follows the source's layout.
    struct Row {
        std::string_view name;
        std::vector<P> ops;
        GpuResultShape shape;
    };
    // Codes as the rows use them: 0 asks for L and 2 for RGB.
    const P to_l = P::Convert{.target = 0}, to_rgb = P::Convert{.target = 2};
    // The source mode decides the target code and the alpha value does not: RGB leads to 2 and P
    // to 4.
    const P alpha_rgb = P::PutAlpha{.alpha = 9, .source_mode = pipeline::PixelMode::RGB};
    const P alpha_p = P::PutAlpha{.alpha = 9, .source_mode = pipeline::PixelMode::P};
    // The last operation that settles the shape wins and clears the other part: a convert followed
    // by an alpha leaves only code 2, and an alpha followed by a convert leaves only L. An Invert
    // settles nothing. A CMYK table reports Rgba, as both have four channels.
    const std::vector<Row> rows{
        {"nothing", {P::Invert{}}, {}},
        {"to L", {to_l}, {C::L, {}}},
        {"grey", {P::Grayscale{}}, {C::L, {}}},
        {"lab", {P::ConvertLab{}}, {C::Rgb, {}}},
        {"alpha of RGB", {alpha_rgb}, {{}, 2u}},
        {"alpha of P", {alpha_p}, {{}, 4u}},
        {"alpha after a convert", {to_rgb, alpha_rgb}, {{}, 2u}},
        {"convert after an alpha", {alpha_rgb, to_l}, {C::L, {}}},
        {"3D table to CMYK", {P::Color3DLut{.target_mode = pipeline::PixelMode::CMYK}}, {C::Rgba, {}}},
        {"3D table to L", {P::Color3DLut{.target_mode = pipeline::PixelMode::L}}, {}},
    };
    for (const Row& r : rows) {
        const auto shape = gpu_result_shape(r.ops);
        ASSERT_TRUE(shape) << r.name;
        EXPECT_EQ(*shape, r.shape) << r.name;
    }
    // A code with no colour type is reported with its number and is not quietly treated as no
    // change.
    const std::vector<P> bad{P::Convert{.target = 12}};
    EXPECT_EQ(gpu_result_shape(bad).error().message(), "GPU batch has no output colour type for mode code 12");

    // An alpha target of a one-band image keeps bytes 0 and 3 of the transport.
    const DynamicImage rgba = test::image8(2, 1, 4, {1, 2, 3, 4, 5, 6, 7, 8});
    // Pixels 1 2 3 4 and 5 6 7 8 become 1 4 and 5 8. Alpha target 0 over L storage is what asks
    // for two channels.
    const auto la = gpu_shape_result(rgba, {{}, 0u}, DynamicVariant::ImageLuma8);
    ASSERT_TRUE(la);
    EXPECT_EQ(la->variant(), DynamicVariant::ImageLumaA8);
    EXPECT_EQ(std::vector(la->as_bytes().begin(), la->as_bytes().end()), (std::vector<std::uint8_t>{1, 4, 5, 8}));
    // Target 2 wants colour with alpha, which the four-channel transport already is, so the
    // variant stays as it was although the source was RGB.
    const auto kept = gpu_shape_result(rgba, {{}, 2u}, DynamicVariant::ImageRgb8);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->variant(), DynamicVariant::ImageRgba8);
    // With an empty shape the third argument decides: the source was LA, so the four-channel
    // result is brought back to LA.
    const auto preserved = gpu_shape_result(rgba, {}, DynamicVariant::ImageLumaA8);
    ASSERT_TRUE(preserved);
    EXPECT_EQ(preserved->variant(), DynamicVariant::ImageLumaA8);
}

TEST(GpuBatchFlags, ShapedResultsKeepABufferOfTheirLayout) {
    // A read-back result already in the layout its shape asks for is moved, never copied.
    const DynamicImage rgba = test::image8(2, 1, 4, {1, 2, 3, 4, 5, 6, 7, 8});
    // The same two pixels in each layout, with the alpha or the colour bytes left out to match.
    const DynamicImage rgb = test::image8(2, 1, 3, {1, 2, 3, 5, 6, 7});
    const DynamicImage la = test::image8(2, 1, 2, {1, 4, 5, 8});
    struct Row {
        std::string_view name;
        // A reference to one of the locals above, so the table makes no copies and must not
        // outlive them.
        const DynamicImage& result;
        GpuResultShape shape;
    };
    const Row rows[] = {
        {"alpha of RGB", rgba, {{}, 2u}},
        {"alpha of L", la, {{}, 0u}},
        {"RGBA", rgba, {OutputColorType::Rgba, {}}},
        {"RGB", rgb, {OutputColorType::Rgb, {}}},
    };
    for (const Row& r : rows) {
        // A working copy, because the call below consumes its argument while the source image is
        // still needed to compare variants.
        DynamicImage result = r.result;
        // Taken after the copy and before the move, so it is the address of the buffer that is
        // handed over. Afterwards it is only compared, not read through.
        const std::uint8_t* bytes = result.as_bytes().data();
        // The source layout is given as RGBA in each row, even for the RGB and LA results. The
        // shape therefore has to decide the layout, and a fallback to the source would show in the
        // variant.
        const auto shaped = gpu_shape_result(std::move(result), r.shape, DynamicVariant::ImageRgba8);
        ASSERT_TRUE(shaped) << r.name;
        EXPECT_EQ(shaped->variant(), r.result.variant()) << r.name;
        // Equal bytes would not be enough, as a copy has those too. The same address shows that
        // the buffer itself was passed on.
        EXPECT_EQ(shaped->as_bytes().data(), bytes) << r.name;
    }
}

}  // namespace gpu_batch_flags_test
}  // namespace zarvel
