// The general GPU path over the fake layer: preparation, encoding order, the
// chunk bounds and the host guards. The fake layer logs dispatches without
// running them, so these tests read the call log, never pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_gpu/admission/admission.hpp"
#include "compute/pool_gpu/batch/batch.hpp"
#include "compute/pool_gpu/words/coeffs.hpp"
#include "compute/pool_gpu/batch/f_resize_tiles.hpp"
#include "compute/pool_gpu/device/layer_fake.hpp"
#include "compute/pool_gpu/mod.hpp"
#include "compute/pool_gpu/native/native.hpp"
#include "compute/pool_gpu/admission/placement.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "compute/registry.hpp"
#include "compute/shader_coverage.hpp"
#include "compute/telemetry.hpp"
#include "compute_test_util.hpp"
#include "gpu_diff.hpp"
#include "lab.hpp"
#include "log_capture.hpp"

namespace zarvel {
namespace gpu_batch_test {

using namespace compute::pool_gpu;
using layer::FakeLayer;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;

// Holds a logging layer, the device opened over it, the device's shared state and one acquired
// buffer set. `device` is built from `fake`, so the two must stay in this order. `inner` and `set`
// start empty and are filled in the constructor body, because buffers can be acquired only from an
// initialised device. Tests that need the driver's own admission steps use `Ladder` instead, which
// leaves the device unopened.
struct Fake {
    std::shared_ptr<FakeLayer> fake = std::make_shared<FakeLayer>();
    GpuDevice device{fake};
    SharedInner inner;
    BufferPool set;
    // The capacity must cover the pixels of the test's image. The default of 64 is enough for the
    // 4 x 4 batches here; a 33 x 17 image has 561 pixels, so that test asks for 1024.
    explicit Fake(std::uint32_t capacity = 64) {
        inner = *device.ensure_init();
        set = *inner->acquire_buffers(capacity);
    }
    // The calls logged from now on.
    std::size_t mark() const { return fake->calls().size(); }
    // The log is copied into one local vector before slicing, so both iterators belong to the same
    // container. `mark` must come from this same fake and be taken earlier; a larger index would
    // step past the end.
    std::vector<std::string> since(std::size_t mark) const {
        const auto all = fake->calls();
        return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
    }
};

// Each call creates a new image object. Two operations that are meant to share one image must
// therefore be given the same returned pointer, as the fusing and cache tests do; wrapping equal
// pixels twice gives two distinct images.
pipeline::SharedImage shared(DynamicImage im) {
    return std::make_shared<const image::Image>(image::Image::from_dynamic(std::move(im)));
}

// The result has one entry for each operation, in order, which is the count that preparation
// checks. Extraction uses the batch's input size for the whole list, so this helper suits lists
// where no earlier operation changes the size that a later one sees. A failed extraction is not
// reported here: callers pass operations whose inputs are valid.
std::vector<AuxiliaryImages> aux_of(std::span<const P> ops, Dims size) {
    std::vector<AuxiliaryImages> aux;
    for (const P& op : ops) aux.push_back(*extract_auxiliary_images(op, size.first, size.second));
    return aux;
}

// The mode code is 3 whatever text `mode` holds, which is why the parameter test finds 3 in header
// word 2 for an "RGB" batch. The cache is empty, so auxiliary images come from the prepared
// batch's own arenas and not from a batch-wide upload.
Result<PreparedGpuBatch> prepare(Fake& f, std::span<const P> ops, Dims size, ModeText mode = "RGBA") {
    const auto aux = aux_of(ops, size);
    static const GpuAuxiliaryCache empty;
    return prepare_batch(*f.inner, ops, aux, size, 3, mode, f.set, empty);
}

// Gives two operations one auxiliary entry. Both ways in, preparation alone and the complete batch
// call, must report the same internal error, since later code indexes the two lists together.
TEST(GpuPrepare, CountsThatDifferFailBeforeAnyPipeline) {
    Fake f;
    const P ops[] = {P::Duplicate{}, P::Duplicate{}};
    const std::vector<AuxiliaryImages> aux(1);
    const auto r = prepare_batch(*f.inner, ops, aux, {4, 4}, 3, std::nullopt, f.set, GpuAuxiliaryCache{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::VekErrorKind::InternalError);
    EXPECT_EQ(r.error().message(), "GPU operation and auxiliary-image counts differ");
    // No Duplicate shader module in the log shows that the counts are compared before pipelines
    // are built, so a malformed call leaves nothing compiled behind.
    EXPECT_EQ(f.fake->count("create_shader_module Duplicate"), 0u);
    const auto e = execute_batch_impl(*f.inner, ops, aux, {4, 4}, 3, std::nullopt, f.set);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "GPU operation and auxiliary-image counts differ");
}

// Fusing replaces two neighbouring operations with one pipeline, and that is valid only when both
// read the same second image. The test checks the plan first (variant names, parameter ranges,
// image ranges) and then the recorded dispatches, because a plan could be right while encoding
// still ran both halves.
TEST(GpuPrepare, MultiplyThenScreenFuseOnlyOnTheSameSecondImage) {
    Fake f;
    const auto a = shared(test::random_image8(DynamicVariant::ImageRgba8, 4, 4, 1));
    const auto b = shared(test::random_image8(DynamicVariant::ImageRgba8, 4, 4, 2));
    const P same[] = {P::Multiply{.image = a}, P::Screen{.image = a}};
    const P different[] = {P::Multiply{.image = a}, P::Screen{.image = b}};
    const auto fused = prepare(f, same, {4, 4});
    const auto apart = prepare(f, different, {4, 4});
    ASSERT_TRUE(fused && apart);
    EXPECT_EQ(fused->pipelines[0]->variant, "__internal_multiply_screen");
    // The pair keeps two parameter ranges although a single pipeline runs it. The per-operation
    // arrays stay aligned with the operation list, so index 2 still means the third operation
    // after a fused pair.
    EXPECT_EQ(fused->params.size(), 2u);
    // The shared image is placed once in the chunk.
    EXPECT_EQ(fused->img2[0], fused->img2[1]);
    EXPECT_EQ(apart->pipelines[0]->variant, "Multiply");
    EXPECT_EQ(apart->pipelines[1]->variant, "Screen");
    EXPECT_NE(apart->img2[0], apart->img2[1]);

    // Encoded: one dispatch for the pair (one parity flip), two apart.
    for (const auto& [ops, prepared, dispatches, parity] :
         {std::tuple{std::span<const P>(same), &*fused, 1u, false},
          std::tuple{std::span<const P>(different), &*apart, 2u, true}}) {
        // The mark is taken before the recording is made, so calls left in the log by the two
        // preparations or by the previous loop turn are not counted.
        const std::size_t m = f.mark();
        Recording recording(*f.inner, "gpu_batch_encoder");
        const auto r = encode_batch(*f.inner, recording, ops, *prepared, true, "RGBA");
        ASSERT_TRUE(r);
        // The result says whether the image ends in buffer A. Encoding starts from A (the `true`
        // argument) and each of these dispatches swaps the buffers: one swap for the fused pair
        // gives false, two swaps for the separate operations give true.
        EXPECT_EQ(*r, parity);
        const auto calls = f.since(m);
        // A 4 x 4 image fits one 16 x 16 tile, so every dispatch of this batch is logged with the
        // same text, and counting that text counts the dispatches.
        EXPECT_EQ(static_cast<unsigned>(std::ranges::count(calls, std::string("dispatch 1x1x1"))), dispatches);
    }
}

// After a fused pair the planner has to step over two operations, not one. A wrong step would plan
// the third operation as part of the pair or skip it, so the test puts first a table lookup and
// then a second copy of the pair behind it.
TEST(GpuPrepare, TheOperationAfterAFusedPairIsPlannedAlone) {
    Fake f;
    const auto a = shared(test::random_image8(DynamicVariant::ImageRgba8, 4, 4, 1));
    // The table has 1024 entries, 256 for each of the four channels of an RGBA pixel. The value 7
    // does not matter, since the fake layer runs no shader.
    const P eval = P::Eval{.lut = std::make_shared<const std::vector<std::uint8_t>>(1024, std::uint8_t{7})};
    const std::vector<P> pairs[] = {{P::Multiply{.image = a}, P::Screen{.image = a}},
                                    {P::AlphaComposite{.image = a}, P::Mirror{}}};
    for (const auto& pair : pairs) {
        // After the pair: a table lookup, and the pair again.
        for (const std::vector<P>& tail : {std::vector{eval}, pair}) {
            std::vector<P> ops = pair;
            ops.insert(ops.end(), tail.begin(), tail.end());
            const auto r = prepare(f, ops, {4, 4});
            ASSERT_TRUE(r);
            // The third operation is read at index 2 in both cases. With the lookup as tail it
            // must be "Eval"; with the pair as tail it must carry the same fused variant as index
            // 0, showing that fusing starts afresh there.
            EXPECT_EQ(r->pipelines[2]->variant, tail.size() == 1 ? "Eval" : r->pipelines[0]->variant);
            // A table range at index 2 must exist just when the tail is the lookup. This catches a
            // range that slid to a neighbouring index after the fused pair.
            EXPECT_EQ(r->lut[2].has_value(), tail.size() == 1);
            const std::size_t m = f.mark();
            Recording recording(*f.inner, "gpu_batch_encoder");
            ASSERT_TRUE(encode_batch(*f.inner, recording, ops, *r, true, "RGBA"));
            // Two dispatches are expected for both tails: the pair counts as one, and what follows
            // is either one lookup or one more fused pair. Three would mean that one half of a
            // pair also ran alone.
            EXPECT_EQ(std::ranges::count(f.since(m), std::string("dispatch 1x1x1")), 2);
        }
    }
}

// Reads the uploaded parameter buffer back from the fake layer and checks it word by word. Shaders
// find their arguments by position, so a word added, dropped or moved here would change what they
// compute without an error.
TEST(GpuPrepare, ParameterBlocksAndTheirBuffer) {
    Fake f;
    const P ops[] = {P::Posterize{.bits = 3}, P::Solarize{.threshold = 9}};
    const auto r = prepare(f, ops, {5, 3}, "RGB");
    ASSERT_TRUE(r);
    // Header (width, height, mode code, 0), the operation's word, then the output size,
    // each block in its own 256-byte slot.
    const std::vector<std::uint8_t> bytes = f.fake->buffer(r->params_buffer)->bytes;
    // Index `i` counts 32-bit words, not bytes. The copy through memcpy avoids reading a byte
    // buffer through a misaligned integer pointer.
    auto word = [&](std::size_t i) {
        std::uint32_t w = 0;
        std::memcpy(&w, bytes.data() + 4 * i, 4);
        return w;
    };
    EXPECT_EQ((std::vector{word(0), word(1), word(2), word(3), word(4), word(5), word(6)}),
              (std::vector<std::uint32_t>{5, 3, 3, 0, 3, 5, 3}));
    // The second block starts at byte 256, which is word 64. Four header words come first, so word
    // 68 is the Solarize threshold of 9.
    EXPECT_EQ(word(64 + 4), 9u);
    EXPECT_EQ(r->params[1], (ByteRange{256, 256}));
    // Two operations take two slots of 256 bytes, so the reported size and the buffer's capacity
    // are both 512, although the first block holds only seven words, or 28 bytes.
    EXPECT_EQ(r->parameter_bytes, 512u);
    EXPECT_EQ(f.set.batch_params.capacity, 512u);
    // No auxiliary input: no arena buffer.
    EXPECT_FALSE(r->img2_arena || r->img3_arena || r->lut_arena);
    // A block of fewer words still takes one whole aligned slot.
    Fake g;
    // This batch runs on a second `Fake`, whose buffer set has served no other batch. On `f` the
    // parameter buffer already has 512 bytes, so its capacity would not show what one block takes.
    const P one[] = {P::Duplicate{}};
    ASSERT_TRUE(prepare(g, one, {2, 2}));
    EXPECT_EQ(g.set.batch_params.capacity, 256u);
}

// Compares the whole log with an exact list, so an extra, missing or reordered call fails. The
// image is 33 x 17, one pixel past two tiles across and one past one tile down, which gives the 3
// x 2 grid after rounding up.
TEST(GpuEncode, StepsRecordPassBindDispatchInOrder) {
    Fake f(1024);
    const P ops[] = {P::Duplicate{}, P::Solarize{.threshold = 0}};
    const auto r = prepare(f, ops, {33, 17});
    ASSERT_TRUE(r);
    const std::size_t m = f.mark();
    Recording recording(*f.inner, "gpu_batch_encoder");
    const auto parity = encode_batch(*f.inner, recording, ops, *r, true, "RGBA");
    ASSERT_TRUE(parity);
    EXPECT_TRUE(*parity);
    // Duplicate and Solarize are recorded alike, each in a pass of its own. The bind group is
    // created after the pass opens and released after the dispatch but before the pass closes, so
    // encoding leaves no group alive between operations.
    const std::vector<std::string> step = {"begin_compute_pass gpu_batch_compute", "create_bind_group", "set_pipeline",
                                           "set_bind_group 0", "set_bind_group 1", "dispatch 3x2x1",
                                           "release_bind_group", "end_compute_pass"};
    std::vector<std::string> want = {"create_command_encoder gpu_batch_encoder"};
    want.insert(want.end(), step.begin(), step.end());
    want.insert(want.end(), step.begin(), step.end());
    EXPECT_EQ(f.since(m), want);
}

// Preparation would not produce the states tested here, so each case prepares a valid batch and
// then damages the result by hand before encoding it. The encoder must notice both on the host,
// since a shader that declines to write gives no error and the next step would read old buffer
// contents.
TEST(GpuEncode, HostGuardsRefuseWithoutDispatching) {
    Fake f;
    const auto other = shared(test::random_image8(DynamicVariant::ImageRgba8, 4, 4, 1));
    const P pair[] = {P::AlphaComposite{.image = other}, P::Mirror{}};
    auto fused = prepare(f, pair, {4, 4});
    ASSERT_TRUE(fused);
    ASSERT_EQ(fused->pipelines[0]->variant, "__internal_alpha_composite_mirror");
    // A source of another size would make the shader write nothing: stale bytes.
    fused->second_dims[0] = Dims{3, 4};
    Recording recording(*f.inner, "gpu_batch_encoder");
    auto r = encode_batch(*f.inner, recording, pair, *fused, true, "RGBA");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::VekErrorKind::InternalError);
    EXPECT_EQ(r.error().message(), "GPU __internal_alpha_composite_mirror dispatch would leave its output unwritten");

    const P mul[] = {P::Multiply{.image = other}};
    auto plain = prepare(f, mul, {4, 4});
    ASSERT_TRUE(plain);
    // The operation still has its image range, but the buffer which that range points into is
    // gone. Encoding has to stop at this point, because there is nothing to bind.
    plain->img2_arena.reset();
    r = encode_batch(*f.inner, recording, mul, *plain, true, "RGBA");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GPU auxiliary range has no backing buffer");
    EXPECT_EQ(f.fake->count("dispatch 1x1x1"), 0u);
    // Equal counts show that a refusal in the middle of a step still closes a pass it had opened.
    // Both failures share one recording, so a pass left open by the first would upset the second.
    EXPECT_EQ(f.fake->count("end_compute_pass"), f.fake->count("begin_compute_pass gpu_batch_compute"));
}

// `chunk_end` takes the resource bytes and the work of each operation and a start index, and
// returns the index just past the chunk. The cases take the three bounds one at a time: number of
// operations, bytes, work.
TEST(GpuChunks, BoundsOfOperationsResourcesAndWork) {
    const std::vector<std::uint64_t> cheap(257, 1);
    // With costs of 1 the byte and work bounds are far away, so the operation count decides: 257
    // operations give a first chunk that ends at 256.
    EXPECT_EQ(*chunk_end(cheap, cheap, 0), 256u);
    // The result is an index into the full list and not a length. From 256 the one remaining
    // operation gives 257, which is also the list's size and so ends a caller's loop.
    EXPECT_EQ(*chunk_end(cheap, cheap, 256), 257u);
    // One operation beyond a bound still runs alone; the next one waits.
    const std::vector<std::uint64_t> huge{CHUNK_RESOURCE_BYTES_MAX * 2, 1};
    EXPECT_EQ(*chunk_end(huge, std::vector<std::uint64_t>{1, 1}, 0), 1u);
    // Exactly the bound is kept; one byte more is not.
    const std::vector<std::uint64_t> half{CHUNK_RESOURCE_BYTES_MAX / 2, CHUNK_RESOURCE_BYTES_MAX / 2, 1};
    // Two halves add up to the byte bound exactly and stay together. The third operation would add
    // one byte, so the chunk ends at 2.
    EXPECT_EQ(*chunk_end(half, std::vector<std::uint64_t>(3, 1), 0), 2u);
    const std::vector<std::uint64_t> work{CHUNK_WORK_MAX, 1, 1};
    // The first operation uses the whole work bound, so the next, with a work of 1, must wait. In
    // the following case the first uses one unit less, the second fills the bound, and the third
    // is left out.
    EXPECT_EQ(*chunk_end(std::vector<std::uint64_t>(3, 0), work, 0), 1u);
    EXPECT_EQ(*chunk_end(std::vector<std::uint64_t>(3, 0), std::vector<std::uint64_t>{CHUNK_WORK_MAX - 1, 1, 1}, 0),
              2u);
}

// Checks that a chunk boundary is invisible in the result: parity, dispatch count and final size
// cover the whole batch, while the submissions and the log show two chunks.
TEST(GpuChunks, TwoHundredFiftySevenOperationsRunAsTwoChunks) {
    test::LogCapture* capture = test::log_capture();
    const test::LogLevelScope level(log::Level::Debug);
    // Empties the capture first, so lines logged by earlier tests are not taken for this batch's.
    // The capture may be absent, in which case the log checks are skipped and the call counts
    // still hold.
    if (capture) (void)capture->take();
    Fake f;
    const DynamicImage in = test::random_image8(DynamicVariant::ImageRgba8, 5, 3, 1);
    ASSERT_TRUE(upload_standard_image(*f.inner, f.set, in));
    const std::vector<P> ops(257, P::Solarize{.threshold = 7});
    const std::vector<AuxiliaryImages> aux(ops.size());
    // Marked after the image upload, so that the counts of submissions and copies below belong to
    // the batch alone.
    const std::size_t m = f.mark();
    auto r = execute_batch_impl(*f.inner, ops, aux, {5, 3}, 3, "RGBA", f.set);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->dispatches, 257u);
    EXPECT_EQ(r->final_dims, (Dims{5, 3}));
    EXPECT_FALSE(r->is_a);  // 257 flips
    ASSERT_TRUE(r->readback.staging);
    const auto calls = f.since(m);
    EXPECT_EQ(std::ranges::count(calls, std::string("submit")), 2);
    // Two submissions but one copy: the result is copied to the staging buffer once for the batch,
    // not once for each chunk.
    EXPECT_EQ(std::ranges::count(calls, std::string("copy_buffer")), 1);
    if (capture) {
        std::vector<std::string> submitted;
        for (const std::string& l : capture->take()) {
            // Cuts away whatever the logger puts before the "[GPU]" tag, so the comparisons below
            // can start at a fixed text.
            if (l.find("[GPU] submitted chunk=") != std::string::npos) submitted.push_back(l.substr(l.find("[GPU]")));
        }
        ASSERT_EQ(submitted.size(), 2u);
        // Compares only the beginning of the line, up to the range of operations; what follows on
        // the line is left free. The ranges are half-open, so 0..256 and 256..257 meet without
        // overlap.
        EXPECT_TRUE(submitted[0].starts_with("[GPU] submitted chunk=1 ops=0..256 ")) << submitted[0];
        EXPECT_TRUE(submitted[1].starts_with("[GPU] submitted chunk=2 ops=256..257 ")) << submitted[1];
    }
}

// A device that is the host's processor takes a long batch in several submissions,
// each short enough to end well within the readback's bound; a GPU takes it whole.
TEST(GpuChunks, ALongBatchIsSplitIntoSubmissionsOnAHostDevice) {
    // 2048 x 1024 is 2,097,152 pixels, and five such operations are too much for one submission on
    // a host device. The other limits stay the same between the two turns, so the device type
    // alone explains the difference.
    const Dims size{2048, 1024};
    const DynamicImage in = test::random_image8(DynamicVariant::ImageRgba8, size.first, size.second, 1);
    const std::vector<P> ops(5, P::Solarize{.threshold = 7});
    const std::vector<AuxiliaryImages> aux(ops.size());
    for (const auto& [kind, submissions] : {std::pair{layer::DeviceType::Cpu, 3}, {layer::DeviceType::DiscreteGpu, 1}}) {
        auto fake = std::make_shared<FakeLayer>();
        // The adapter's type has to be set before the device is initialised from it.
        fake->adapters[0].device_type = kind;
        GpuDevice device{fake};
        const SharedInner inner = *device.ensure_init();
        BufferPool set = *inner->acquire_buffers(size.first * size.second);
        ASSERT_TRUE(upload_standard_image(*inner, set, in));
        const std::size_t mark = fake->calls().size();
        auto r = execute_batch_impl(*inner, ops, aux, size, 3, "RGBA", set);
        ASSERT_TRUE(r) << r.error().message();
        // Splitting changes how the work is handed over, not how much there is: five dispatches on
        // both devices. Three submissions for five dispatches also means that at least one
        // submission carries more than one of them.
        EXPECT_EQ(r->dispatches, 5u);
        const auto calls = fake->calls();
        EXPECT_EQ(std::count(calls.begin() + static_cast<std::ptrdiff_t>(mark), calls.end(), std::string("submit")),
                  submissions)
            << layer::device_type_name(kind);
    }
}

// A dispatch past the submission budget runs as bands of workgroup rows (columns
// of a grid one row tall), each in a submission of its own, the work on the
// device let finish before the next goes in; the bands make the whole's invocations.
TEST(GpuChunks, ADispatchPastTheBudgetRunsAsBandsEachInItsOwnSubmission) {
    // The fake layer does not run this text, so the body is unimportant. What counts is the
    // workgroup size, 8 x 8 x 1 = 64 invocations, from which band sizes are derived, and the
    // bindings, from which the layout comes.
    constexpr std::string_view TEXT = R"(
@group(0) @binding(0) var<storage, read_write> data: array<u32>;
@group(0) @binding(1) var<storage, read> params: array<u32>;
@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) { data[id.x] = id.y; }
)";
    // `x` and `y` are a grid in workgroups, `budget` is a number of shader invocations for one
    // submission, and `dispatches` lists the bands expected in order.
    struct Row {
        std::uint32_t x, y;
        std::uint64_t budget;
        std::vector<std::string> dispatches;
    };
    const std::string ten_by_two = "dispatch 10x2x1", four = "dispatch 4x1x1", three = "dispatch 3x1x1";
    // A line of ten groups is 640 invocations, so a budget of 1,280 takes two lines at a time: 7
    // lines run as 2, 2, 2 and 1. With one line of nine groups the cut goes across columns: 256
    // invocations are four groups, giving 4, 4 and 1. A budget of 4,480 equals the whole 10 x 7
    // grid and leaves it uncut.
    const Row rows[] = {
        {10, 7, 64 * 10 * 2, {ten_by_two, ten_by_two, ten_by_two, "dispatch 10x1x1"}},
        {9, 1, 64 * 4, {four, four, "dispatch 1x1x1"}},
        {10, 7, 64 * 70, {"dispatch 10x7x1"}},
        {3, 3, 1, {three, three, three}},  // a budget under one line still moves a line at a time
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.x) + "x" + std::to_string(row.y) + " budget " + std::to_string(row.budget));
        Fake f;
        // The budget override belongs to this loop turn and must outlive the dispatch and the
        // submit below, because the cutting happens while the dispatch is recorded.
        const SubmissionBudgetScope budget(row.budget);
        const auto pipeline = f.inner->resolve_pipeline("__internal_test_bands", "test_bands.wgsl", TEXT);
        ASSERT_TRUE(pipeline) << pipeline.error().message();
        EXPECT_EQ((*pipeline)->workgroup_invocations, 64u);
        // The caller's bind group is made before the mark, so the count of groups further down
        // covers only those made for bands.
        const layer::BindGroup group = f.fake->create_bind_group(f.inner->device(), "test", (*pipeline)->layout, {});
        const std::uint64_t before = f.fake->invocations();
        const std::size_t mark = f.mark();
        {
            // The inner block ends the recording's lifetime before the log is read, so whatever
            // closing it logs is part of what is checked.
            Recording recording(*f.inner, "test");
            ASSERT_TRUE(recording.dispatch(**pipeline, group, row.x, row.y));
            ASSERT_TRUE(recording.submit("test"));
            EXPECT_EQ(recording.submissions(), row.dispatches.size());
        }
        const auto calls = f.since(mark);
        std::vector<std::string> dispatches;
        std::ranges::copy_if(calls, std::back_inserter(dispatches), [](const std::string& c) { return c.starts_with("dispatch "); });
        EXPECT_EQ(dispatches, row.dispatches);
        // The total must equal the uncut grid: for 10 x 7 groups of 64 that is 4,480 in both the
        // cut and the uncut row. A band that overlapped its neighbour or dropped a line would
        // change the sum.
        EXPECT_EQ(f.fake->invocations() - before, std::uint64_t{row.x} * row.y * 64);
        const auto count = [&](std::string_view name) { return std::ranges::count(calls, std::string(name)); };
        EXPECT_EQ(count("submit"), static_cast<std::ptrdiff_t>(row.dispatches.size()));
        // Each band fills the budget: every later submission waits for the one before.
        EXPECT_EQ(count("poll"), static_cast<std::ptrdiff_t>(2 * row.dispatches.size() - 1));
        // A band group apiece, each released once recorded; none for a dispatch run whole.
        const bool banded = row.dispatches.size() > 1;
        EXPECT_EQ(count("create_bind_group"), banded ? static_cast<std::ptrdiff_t>(row.dispatches.size()) : 0);
        // All bands of a dispatch draw on one buffer of band words, and their groups differ in
        // which part they bind. An uncut dispatch uses the caller's group as it is and needs
        // neither.
        EXPECT_EQ(count("create_buffer gpu_dispatch_bands"), banded ? 1 : 0);
        // The group passed to `dispatch` remains the caller's, also when the grid was cut, so the
        // test releases it itself.
        f.fake->release_bind_group(group);
    }
}

TEST(GpuAdmission, DimensionsPipelinesAndAuxiliaryInputs) {
    const P dup[] = {P::Duplicate{}};
    // 4096 x 4097 is 16,781,312 pixels, one row past the capacity of 2^24 = 16,777,216. The 4096 x
    // 4096 image below lies exactly on it and is admitted, so the bound is inclusive.
    const DynamicImage big = test::random_image8(DynamicVariant::ImageLuma8, 4096, 4097, 1);
    EXPECT_TRUE(gpu_dimensions_require_cpu({}, big, std::nullopt));
    EXPECT_FALSE(gpu_dimensions_require_cpu({}, test::random_image8(DynamicVariant::ImageLuma8, 4096, 4096, 1),
                                            std::nullopt));
    const DynamicImage la = test::random_image8(DynamicVariant::ImageLumaA8, 4, 4, 1);
    const P posterize[] = {P::Posterize{.bits = 2}};
    // The size is harmless here, so this refusal comes from the pairing of operation and mode. The
    // function weighs more than dimensions: Posterize on "LA" and Equalize on "RGBA" both go to
    // the host.
    EXPECT_TRUE(gpu_dimensions_require_cpu(posterize, la, "LA"));
    const DynamicImage rgba = test::random_image8(DynamicVariant::ImageRgba8, 4, 4, 1);
    EXPECT_TRUE(gpu_dimensions_require_cpu(std::vector<P>{P::Equalize{}}, rgba, "RGBA"));
    // Columns of a 4-wide image run from 0 to 3, so x = 4 is the first one outside. The host
    // handles such a write.
    EXPECT_TRUE(gpu_dimensions_require_cpu(std::vector<P>{P::PutPixel{.x = 4, .y = 0}}, rgba, "RGBA"));
    // The auxiliary list must match the operations; a second image of another size goes to the host.
    EXPECT_TRUE(gpu_pipeline_requires_cpu(dup, rgba, std::vector<AuxiliaryImages>(2), "RGBA"));
    EXPECT_FALSE(gpu_pipeline_requires_cpu(dup, rgba, std::vector<AuxiliaryImages>(1), "RGBA"));
    for (const auto& [w, h, host] : {std::tuple{4u, 4u, false}, std::tuple{5u, 4u, true}}) {
        const P mul[] = {P::Multiply{.image = shared(test::random_image8(DynamicVariant::ImageRgba8, w, h, 2))}};
        EXPECT_EQ(gpu_pipeline_requires_cpu(mul, rgba, aux_of(mul, {4, 4}), "RGBA"), host) << w;
    }
    // Operands of another layout go to the host too.
    const P rgb_mul[] = {P::Multiply{.image = shared(test::random_image8(DynamicVariant::ImageRgb8, 4, 4, 2))}};
    // The second image has the right size but three channels where the primary has four, so the
    // size check alone would have let it through.
    EXPECT_TRUE(gpu_pipeline_requires_cpu(rgb_mul, rgba, aux_of(rgb_mul, {4, 4}), "RGBA"));
}

// ---- the driver's ladder ----

struct Ladder {
    // `device` is built from `fake`, so the order matters. The device is deliberately not
    // initialised here: tests can still change the fake's limits and adapter before `run` opens
    // it, and can check with `peek` that a batch finished without opening it at all.
    std::shared_ptr<FakeLayer> fake = std::make_shared<FakeLayer>();
    GpuDevice device{fake};
    // A device faster than the host, so an unpinned batch the rungs admit runs on it.
    Ladder() { device.set_speed_for_testing(DeviceSpeed::unbounded()); }
    // Runs the driver on this object's own device, so no state passes between tests. With
    // POLICY_HANDOFF the driver may give the batch to the CPU and record why; with POLICY_STRICT
    // the batch is pinned to the device, which the cost test uses on a slow one.
    Result<DynamicImage> run(std::span<const P> ops, const DynamicImage& in, ModeText mode, std::uint8_t policy) {
        return detail::execute_batch_with_policy_in(device, ops, in, mode, policy);
    }
};

// A batch on each road to the device: every variant the native executors list and
// every record kind of the registry, on small images of their own.
struct RoadRow {
    // The label goes into the failure messages of the tests that loop over these rows, so it has
    // to be enough to find the row.
    const char* name;
    std::vector<P> ops;
    DynamicImage image;
    // The mode text can differ from the storage: the one-channel image also runs as "P" and "1",
    // the two-channel one as "PA", and an RGB one as "HSV". The text is what chooses the road in
    // those rows.
    ModeText mode;
    bool draws = false;  // from the process-wide generator, so two runs' bytes differ
};

// Rebuilds the whole table on every call from fixed seeds, so two callers see the same bytes. The
// basic widths (67, 43, 41 and 37) are not multiples of 16, which leaves a partly filled last
// tile. A new executor or record kind needs a row here, or the cost test's closing loops fail.
std::vector<RoadRow> every_road() {
    const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, 67, 45, 1);
    const DynamicImage la = test::random_image8(DynamicVariant::ImageLumaA8, 43, 31, 8);
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 41, 29, 2);
    const DynamicImage rgba = test::random_image8(DynamicVariant::ImageRgba8, 37, 23, 3);
    // 28 rows turned give words of whole tiles; 64 columns padded keep their width and fill tiles.
    const DynamicImage rgb28 = test::random_image8(DynamicVariant::ImageRgb8, 41, 28, 9);
    // Padding this 64 x 40 image to 64 x 70 scales it by the smaller of 64/64 and 70/40, which is
    // 1, so the contained image stays 64 x 40 and its rows cover four whole 16-pixel tiles.
    const DynamicImage rgb64 = test::random_image8(DynamicVariant::ImageRgb8, 64, 40, 10);
    // Each more than the bounded share of the canvas, so only the device's cost can keep them on the host.
    const auto sprite = shared(test::random_image8(DynamicVariant::ImageLuma8, 30, 28, 4));
    // 30 x 28 is 840 pixels against the 3,015 of the 67 x 45 canvas, about 28 percent. A smaller
    // mask and sprite could send the paste to the host for its size and not for the device's cost.
    const auto mask = shared(test::random_image8(DynamicVariant::ImageLuma8, 30, 28, 5));
    const auto rgb_sprite = shared(test::random_image8(DynamicVariant::ImageRgb8, 30, 20, 6));
    // An alpha plane must have the size of the image that receives it: 41 x 29 for the RGB image
    // here and 37 x 23 for the RGBA one below.
    const auto plane = std::make_shared<const DynamicImage>(test::random_image8(DynamicVariant::ImageLuma8, 41, 29, 7));
    const auto rgba_plane =
        std::make_shared<const DynamicImage>(test::random_image8(DynamicVariant::ImageLuma8, 37, 23, 11));
    const auto operand = shared(rgba);
    // Two-image operations need a second image of the primary's size and layout, or admission
    // sends them to the host. There is therefore one operand for each storage layout: 67 x 45 L,
    // 43 x 31 LA, 41 x 29 RGB, and the RGBA one above.
    const auto l_operand = shared(test::random_image8(DynamicVariant::ImageLuma8, 67, 45, 12));
    const auto la_operand = shared(test::random_image8(DynamicVariant::ImageLumaA8, 43, 31, 13));
    const auto rgb_operand = shared(test::random_image8(DynamicVariant::ImageRgb8, 41, 29, 14));
    // Merge takes one band for each channel of the target, and bands of unequal size are refused,
    // so all three are 67 x 45. The first has the primary image's own pixels.
    const auto bands = std::make_shared<const std::vector<pipeline::SharedImage>>(
        std::vector{shared(l), l_operand, shared(test::random_image8(DynamicVariant::ImageLuma8, 67, 45, 15))});
    const auto sprite_of = [](DynamicVariant v, std::uint64_t seed) { return shared(test::random_image8(v, 30, 20, seed)); };
    const auto mask20 = shared(test::random_image8(DynamicVariant::ImageLuma8, 30, 20, 16));
    std::vector<P> pastes;
    // The sprite moves by 7 columns and 3 rows each time. The sixth lands at column 35 and row 15
    // and ends at column 65 and row 43, still inside the 67 x 45 canvas, so none of the pastes is
    // clipped.
    for (std::int32_t i = 0; i < 6; ++i) {
        pastes.push_back(P::Paste{.left = 7 * i, .upper = 3 * i, .width = 30, .height = 28, .image = sprite});
    }
    // Places a 30 x 20 sprite at (3, 2), so it ends at column 33 and row 22. This fits the
    // smallest canvas used with it, 37 x 23, and lets the same mask serve every layout.
    const auto masked = [&](pipeline::SharedImage image) {
        return P::Paste{.left = 3, .upper = 2, .width = 30, .height = 20, .mask = mask20, .image = std::move(image)};
    };
    // The mode is given explicitly because two-channel storage can mean "LA" or "PA", and the
    // stored pixels alone do not tell which.
    const auto pa_sprite = std::make_shared<const image::Image>(
        image::Image::from_dynamic(test::random_image8(DynamicVariant::ImageLumaA8, 30, 20, 20), "PA"));
    const auto bytes = [](std::size_t n, std::uint8_t v) {
        return std::make_shared<const std::vector<std::uint8_t>>(n, v);
    };
    const auto doubles = [](std::vector<double> v) { return std::make_shared<const std::vector<double>>(std::move(v)); };
    const auto points = [](std::vector<pipeline::Point> v) {
        return std::make_shared<const std::vector<pipeline::Point>>(std::move(v));
    };
    // Lists all 41 x 29 = 1,189 coordinates, row by row, so the point drawing writes the complete
    // canvas instead of a small part that the host would take as a bounded write.
    std::vector<pipeline::Point> all;
    for (std::int32_t y = 0; y < 29; ++y) {
        for (std::int32_t x = 0; x < 41; ++x) all.push_back({x, y});
    }
    const auto every_pixel = points(std::move(all));
    std::vector<std::uint8_t> order(256);
    // The map is a reversal: index 0 goes to 255 and 255 to 0. It is a permutation of all 256
    // indices, so no two palette entries collide.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(255 - i);
    const auto reversed = std::make_shared<const std::vector<std::uint8_t>>(std::move(order));
    // Operation, image and mode of a row belong together, and the payload sizes follow from them.
    // The RGB table has 3 x 256 = 768 bytes, the RGB data 3 x 41 x 29 = 3,567 bytes, and the 3D
    // table 2 x 2 x 2 nodes of 3 channels, 24 values. Changing an image's size means changing
    // those too.
    return std::vector<RoadRow>{
        {"pastes, one dispatch each over the whole destination", pastes, l, "L"},
        {"lone paste on the stored bytes", {pastes[2]}, l, "L"},
        {"per-sample table on stored bytes", {P::Invert{}}, l, "L"},
        {"transport point pass", {P::Invert{}, P::Invert{}}, rgba, "RGBA"},
        {"blur pass pairs", {P::GaussianBlur{.radius = 2.0f}}, rgba, "RGBA"},
        {"packed L blur", {P::BoxBlur{.radius = 2}}, l, "L"},
        {"packed L order statistic", {P::MedianFilter{.size = 3}}, l, "L"},
        {"resize pass pair", {P::Resize{.filter = 1, .width = 20, .height = 50}}, rgb, "RGB"},
        {"histogram chain", {P::Equalize{}}, rgb, "RGB"},
        {"packed L histogram chain", {P::Equalize{}}, l, "L"},
        {"constant alpha onto RGB", {P::PutAlpha{.alpha = 9, .source_mode = pipeline::PixelMode::RGB}}, rgb, "RGB"},
        {"transpose", {P::Transpose{.method = 2}}, l, "L"},
        {"masked paste", {P::Paste{.left = 3, .upper = 2, .width = 30, .height = 28, .mask = mask, .image = sprite}}, l, "L"},
        {"RGB pasted into RGBA", {P::Paste{.left = -4, .upper = 1, .width = 30, .height = 20, .image = rgb_sprite}},
         rgba, "RGBA"},
        {"composite through a mask", {P::CompositeModule{.image = shared(l), .mask = shared(l)}}, l, "L"},
        {"alpha plane onto RGB", {P::PutAlphaData{.source_mode = pipeline::PixelMode::RGB, .alpha = plane}}, rgb, "RGB"},
        {"crop of RGB", {P::Crop{.left = 3, .upper = 2, .right = 40, .lower = 20}}, rgb, "RGB"},
        {"flip of L rows", {P::Flip{}}, l, "L"},
        {"mirror of RGB triples", {P::Mirror{}}, rgb, "RGB"},
        {"fused multiply and screen", {P::Multiply{.image = operand}, P::Screen{.image = operand}}, rgba, "RGBA"},
        {"pad passes and placement", {P::Pad{.filter = 1, .width = 60, .height = 21}}, rgba, "RGBA"},
        // The native executors the rows above leave out.
        {"HSV pad", {P::Pad{.filter = 1, .width = 64, .height = 70, .centering_x = 0.5, .centering_y = 0.5}}, rgb64, "HSV"},
        {"merge of three L bands", {P::Merge{.target = 2, .bands = bands, .mode = "RGB"}}, l, "L"},
        {"alpha plane onto RGBA", {P::PutAlphaData{.source_mode = pipeline::PixelMode::RGBA, .alpha = rgba_plane}},
         rgba, "RGBA"},
        {"tiled RGB transpose", {P::Transpose{.method = 2}}, rgb28, "RGB"},
        {"flip of RGBA", {P::Flip{}}, rgba, "RGBA"},
        {"flip of LA rows", {P::Flip{}}, la, "LA"},
        {"masked LA paste", {masked(sprite_of(DynamicVariant::ImageLumaA8, 17))}, la, "LA"},
        {"masked RGB paste", {masked(sprite_of(DynamicVariant::ImageRgb8, 18))}, rgb, "RGB"},
        {"masked RGBA paste", {masked(sprite_of(DynamicVariant::ImageRgba8, 19))}, rgba, "RGBA"},
        {"masked PA paste", {masked(pa_sprite)}, la, "PA"},
        {"invert of P indices", {P::InvertChops{}}, l, "P"},
        {"posterize", {P::Posterize{.bits = 3}}, l, "L"},
        {"solarize", {P::Solarize{.threshold = 100}}, rgb, "RGB"},
        {"duplicate", {P::Duplicate{}}, la, "LA"},
        {"brightness", {P::Brightness{.factor = 2.0}}, rgb, "RGB"},
        {"alpha composite", {P::AlphaComposite{.image = operand}}, rgba, "RGBA"},
        {"blend", {P::BlendModule{.alpha = 0.5, .image = la_operand}}, la, "LA"},
        {"LA constant alpha", {P::PutAlpha{.alpha = 9, .source_mode = pipeline::PixelMode::LA}}, la, "LA"},
        {"PA constant alpha", {P::PutAlpha{.alpha = 9, .source_mode = pipeline::PixelMode::PA}}, la, "PA"},
        {"multiply", {P::Multiply{.image = l_operand}}, l, "L"},
        {"screen", {P::Screen{.image = rgb_operand}}, rgb, "RGB"},
        {"darker", {P::Darker{.image = l_operand}}, l, "L"},
        {"lighter", {P::Lighter{.image = l_operand}}, l, "L"},
        {"difference", {P::Difference{.image = l_operand}}, l, "L"},
        {"overlay", {P::Overlay{.image = l_operand}}, l, "L"},
        {"hard light", {P::HardLight{.image = l_operand}}, l, "L"},
        {"soft light", {P::SoftLight{.image = l_operand}}, l, "L"},
        {"add modulo", {P::AddModulo{.image = l_operand}}, l, "L"},
        {"subtract modulo", {P::SubtractModulo{.image = l_operand}}, l, "L"},
        {"logical and", {P::LogicalAnd{.image = l_operand}}, l, "1"},
        {"logical or", {P::LogicalOr{.image = l_operand}}, l, "1"},
        {"logical xor", {P::LogicalXor{.image = l_operand}}, l, "1"},
        // One general-path form of each record kind the rows above leave out.
        {"box resize", {P::ResizeBox{.filter = 2, .width = 30, .height = 20, .right = 41, .lower = 29}}, rgb, "RGB"},
        {"rotate", {P::Rotate{.angle = 180.0}}, rgb, "RGB"},
        {"thumbnail", {P::Thumbnail{.filter = 2, .width = 20, .height = 14}}, rgb, "RGB"},
        {"reduce", {P::Reduce{.x_factor = 2, .y_factor = 2}}, rgb, "RGB"},
        {"convert", {P::Convert{.target = 3, .dither = 2}}, rgb, "RGB"},
        {"3x3 filter", {P::Filter3x3{.kernel = {1, 2, 1, 2, 4, 2, 1, 2, 1}, .scale = 16}}, rgb, "RGB"},
        {"5x5 filter", {P::Filter5x5{.kernel = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                     .scale = 25}},
         rgb, "RGB"},
        {"box blur by axis", {P::BoxBlurXY{.radius_x = 2, .radius_y = 1, .passes = 1}}, rgb, "RGB"},
        {"max filter", {P::MaxFilter{.size = 3}}, rgb, "RGB"},
        {"min filter", {P::MinFilter{.size = 3}}, rgb, "RGB"},
        {"rank filter", {P::RankFilter{.size = 3, .rank = 2}}, rgb, "RGB"},
        {"autocontrast", {P::Autocontrast{.cutoff = 2.0}}, rgb, "RGB"},
        {"equalize through a mask", {P::EqualizeMask{.mask = shared(l)}}, l, "L"},
        {"grayscale", {P::Grayscale{}}, rgb, "RGB"},
        {"colorize", {P::Colorize{.black = {10, 20, 30}, .white = {250, 200, 100}, .mid_point = 128, .white_point = 255}},
         l, "L"},
        {"contain", {P::Contain{.filter = 2, .width = 20, .height = 20}}, rgb, "RGB"},
        {"cover", {P::Cover{.filter = 2, .width = 20, .height = 20}}, rgb, "RGB"},
        {"fit", {P::Fit{.filter = 2, .width = 20, .height = 16, .centering_x = 0.5, .centering_y = 0.5}}, rgb, "RGB"},
        {"scale", {P::Scale{.filter = 2, .factor = 0.5}}, rgb, "RGB"},
        {"expand", {P::Expand{.left = 2, .top = 2, .right = 2, .bottom = 2, .fill = 0x11223344}}, rgb, "RGB"},
        {"crop border", {P::CropBorder{.border = 2}}, rgb, "RGB"},
        {"add", {P::Add{.scale = 1.5, .offset = 3, .image = rgb_operand}}, rgb, "RGB"},
        {"subtract", {P::Subtract{.scale = 1.0, .image = rgb_operand}}, rgb, "RGB"},
        {"constant", {P::Constant{.value = 7}}, rgb, "RGB"},
        {"offset", {P::Offset{.x_offset = 3, .y_offset = -2}}, rgb, "RGB"},
        {"contrast", {P::Contrast{.factor = 1.5}}, rgb, "RGB"},
        {"saturation", {P::ColorSaturation{.factor = 1.5}}, rgb, "RGB"},
        {"sharpness", {P::Sharpness{.factor = 2.0}}, rgb, "RGB"},
        {"band extract", {P::ExtractBand{.band = 1}}, rgb, "RGB"},
        {"put pixel", {P::PutPixel{.x = 2, .y = 1, .value = 0x00445566}, P::Invert{}}, rgb, "RGB"},
        {"table", {P::Eval{.lut = bytes(768, 7)}}, rgb, "RGB"},
        {"put data", {P::PutData{.source_mode = pipeline::PixelMode::RGB, .data = bytes(3 * 41 * 29, 5)}}, rgb, "RGB"},
        {"affine transform",
         {P::Transform{.width = 30, .height = 20, .data = doubles({0.8, 0.3, -0.5, -0.25, 0.9, 0.75})}}, rgb, "RGB"},
        {"3D table", {P::Color3DLut{.size = {2, 2, 2}, .channels = 3, .source_mode = pipeline::PixelMode::RGB,
                                    .target_mode = pipeline::PixelMode::RGB, .table = doubles(std::vector(24, 0.4))}},
         rgb, "RGB"},
        {"line", {P::DrawLine{.x0 = 0, .y0 = 14, .x1 = 40, .y1 = 14, .ink = 0x00140A63, .width = 20}}, rgb, "RGB"},
        {"rectangle", {P::DrawRectangle{.fill = 0x00140A63, .x0 = 1, .y0 = 1, .x1 = 38, .y1 = 26, .width = 1}}, rgb, "RGB"},
        {"rounded rectangle",
         {P::DrawRoundedRect{.outline = 0x00140A63, .x0 = 0, .y0 = 0, .x1 = 30, .y1 = 20, .width = 1, .radius = 4}},
         rgb, "RGB"},
        {"ellipse", {P::DrawEllipse{.outline = 0x00140A63, .x0 = 0, .y0 = 0, .x1 = 30, .y1 = 20, .width = 1}}, rgb, "RGB"},
        {"circle", {P::DrawCircle{.fill = 0x00140A63, .cx = 20, .cy = 14, .radius = 14, .width = 1}}, rgb, "RGB"},
        {"polygon", {P::DrawPolygon{.fill = 0x00140A63, .width = 1, .points = points({{0, 0}, {40, 8}, {12, 28}})}},
         rgb, "RGB"},
        {"arc", {P::DrawArc{.ink = 0x00140A63, .x0 = 0, .y0 = 0, .x1 = 30, .y1 = 20, .width = 2, .end = 200}}, rgb, "RGB"},
        {"chord", {P::DrawChord{.outline = 0x00140A63, .x0 = 0, .y0 = 0, .x1 = 30, .y1 = 20, .width = 1, .start = 10,
                                .end = 170}},
         rgb, "RGB"},
        {"pieslice", {P::DrawPieslice{.outline = 0x00140A63, .x0 = 0, .y0 = 0, .x1 = 30, .y1 = 20, .width = 1,
                                      .start = 10, .end = 170}},
         rgb, "RGB"},
        {"points", {P::DrawPoint{.ink = 0x00140A63, .points = every_pixel}}, rgb, "RGB"},
        {"Lab", {P::ConvertLab{}}, rgb, "RGB"},
        {"palette remap", {P::RemapPalette{.dest_map = reversed}}, l, "P"},
        {"spread", {P::EffectSpread{.distance = 3}}, rgb, "RGB", true},
        {"noise", {P::EffectNoise{.sigma = 30.0}}, l, "L", true},
    };
}

// The cost an unpinned batch is weighed at is what its dispatches make, on every
// road (the general path's steps and passes, its packed members, the native
// executors); and where this device runs slower than the host it stays there.
// The rows reach every variant the native executors list and every record kind of
// the registry, so a new executor or kind cannot go unweighed here.
TEST(GpuCost, TheWeighedInvocationsAreTheDispatchedOnesAndASlowDeviceLeavesTheBatchToTheHost) {
    // Each row runs four times: on a fast device, on a slow one that must decline it, pinned on
    // that slow one, and cut into bands. The invocation count of the first run is the reference
    // for the others.
    const std::vector<RoadRow> rows = every_road();
    std::set<std::string_view> weighed_variants;
    std::set<pipeline::PipelineOpKind> kinds;
    for (const RoadRow& row : rows) {
        // Kinds are gathered from the operations as written in the row, before the driver can
        // rewrite or fuse them, so the closing loop measures what the table covers.
        for (const P& op : row.ops) kinds.insert(op.kind());
        // A new ladder for each row starts the fake's invocation counter at zero, so the figure
        // read below belongs to this batch alone.
        Ladder fast;
        const auto ran = fast.run(row.ops, row.image, row.mode, POLICY_HANDOFF);
        ASSERT_TRUE(ran) << row.name << ": " << ran.error().message();
        const std::uint64_t dispatched = fast.fake->invocations();
        EXPECT_GT(dispatched, 0u) << row.name;
        // The weighed figure is kept outside the ladder and describes the latest batch. It has to
        // be read here, before the slow ladder's run replaces it.
        EXPECT_EQ(HostCostScope::last_weighed(), dispatched) << row.name;
        // Rows on the general path have no native variant to report, so the value is optional and
        // only those present enter the set.
        if (const auto variant = HostCostScope::last_weighed_native_variant()) weighed_variants.insert(*variant);

        // The fake's adapter is a CPU: the software device's figure.
        Ladder slow;
        // Replaces the unbounded speed that the ladder's constructor set. Without this the slow
        // case would run on the device just as the first one did.
        slow.device.set_speed_for_testing(device_speed_of(slow.fake->adapters.front().device_type));
        // Telemetry must be on during the run, because the reason for leaving the device is read
        // from it afterwards. Taking the record also clears it, so a later row cannot see an old
        // reason.
        test::TelemetryOn on;
        const auto got = slow.run(row.ops, row.image, row.mode, POLICY_HANDOFF);
        ASSERT_TRUE(got) << row.name;
        // The rows marked as drawing random numbers give other bytes on each run, so for them the
        // test keeps to the reason and the counts.
        if (!row.draws) {
            EXPECT_EQ(*got, *compute::pool_cpu::CpuPool{}.execute_batch(row.ops, row.image, row.mode)) << row.name;
        }
        const auto o = compute::take_pipeline_backend_override();
        EXPECT_EQ(o ? o->reason : "", DEVICE_SLOWER_REASON) << row.name;
        EXPECT_EQ(slow.fake->invocations(), 0u) << row.name;
        // Pinned, the same batch runs on the slow device all the same.
        ASSERT_TRUE(slow.run(row.ops, row.image, row.mode, POLICY_STRICT)) << row.name;
        // The declined run made no invocations, so the slow fake's total is that of the pinned run
        // alone and can be compared directly.
        EXPECT_EQ(slow.fake->invocations(), dispatched) << row.name;
        // Cut into bands of one workgroup line, it makes the same invocations.
        Ladder banded;
        {
            // A budget of one invocation is less than a single workgroup line, so every dispatch
            // with more than one line is cut as finely as the cutting allows. The block ends the
            // override before the next row.
            const SubmissionBudgetScope one(1);
            ASSERT_TRUE(banded.run(row.ops, row.image, row.mode, POLICY_STRICT)) << row.name;
        }
        EXPECT_EQ(banded.fake->invocations(), dispatched) << row.name;
    }
    for (const std::string_view variant : native_executor_variants()) {
        // Walks the executors' own list, not the table, so an executor added without a matching
        // row fails here by name.
        EXPECT_TRUE(weighed_variants.contains(variant)) << variant;
    }
    // The loop ends at the first tag without a key, so it relies on the registry's tags running
    // from 0 without a gap. A gap would end the check early and hide the kinds after it.
    for (std::uint8_t t = 0; compute::registry::variant_key_for_tag(t); ++t) {
        const auto kind = static_cast<pipeline::PipelineOpKind>(t);
        EXPECT_TRUE(kinds.contains(kind)) << pipeline::op_kind_name(kind);
    }
}

// On the device, every road cut into bands of one workgroup line, each band a
// submission of its own, gives the CPU's bytes: each band's words move the
// shader's builtins to its part of the grid.
TEST(GpuBands, EveryRoadCutIntoBandsOfOneLineGivesTheCpusBytes) {
    // This test compares pixels, so it needs a device that really computes; the fake layer would
    // return nothing to compare.
    REQUIRE_DEVICE(d);
    const SubmissionBudgetScope one(1);
    for (const RoadRow& row : every_road()) {
        // The random rows cannot be compared with a separate CPU run, since the two runs draw
        // different numbers.
        if (row.draws) continue;
        test::TelemetryOn on;
        const auto got = detail::execute_batch_with_policy_in(*d.gpu, row.ops, row.image, row.mode, POLICY_STRICT);
        ASSERT_TRUE(got) << row.name << ": " << got.error().message();
        const auto o = compute::take_pipeline_backend_override();
        // Without this check a batch that fell back to the CPU would pass the comparison below by
        // matching the CPU against itself. The message is evaluated only when the check fails, so
        // `o->reason` is read only when `o` holds a value.
        EXPECT_FALSE(o) << row.name << ": " << o->reason;
        EXPECT_EQ(*got, *compute::pool_cpu::CpuPool{}.execute_batch(row.ops, row.image, row.mode)) << row.name;
    }
}

// Sends one batch to each refusing step of the driver and checks three things: the host's result
// is returned, telemetry names the reason, and the log says which step refused. The reason and the
// log text can differ, as in the case of the oversized output.
TEST(GpuDriver, RungsRefuseWithTheirReasonAndLogLine) {
    test::LogCapture* capture = test::log_capture();
    const test::LogLevelScope level(log::Level::Debug);
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 5, 3, 1);
    // Raw buffers must match the shape exactly: 2 x 1 luma is two samples, and the single
    // luma-alpha pixel below also takes two.
    const auto luma16 = DynamicImage(*raster::buffer::Luma16Buffer::from_raw(2, 1, std::vector<std::uint16_t>{1, 2}));
    const auto la16 = DynamicImage(*raster::buffer::LumaA16Buffer::from_raw(1, 1, std::vector<std::uint16_t>{1, 2}));
    // One column narrower than the 5 x 3 primary, so the Multiply over it is a size mismatch that
    // the host itself reports as an error.
    const auto small = shared(test::random_image8(DynamicVariant::ImageRgb8, 4, 3, 2));
    const P dup[] = {P::Duplicate{}};
    const P invert[] = {P::Invert{}};
    const P mismatched[] = {P::Multiply{.image = small}};
    // Refused before the float proofs read the source: the host gives the size error.
    const DynamicImage f = test::random_image8(DynamicVariant::ImageRgba8, 4, 4, 3);
    // The target has 268,451,840 pixels. The "F" case uses it on a 4 x 4 source, so it is the
    // output and not the input that is too large.
    const P oversize[] = {P::Resize{.filter = 2, .width = 16385, .height = 16384}};
    // The case holds a view of the operations and a pointer to the image, so the local arrays and
    // images above must outlive the list.
    struct Case {
        std::span<const P> ops;
        const DynamicImage* image;
        ModeText mode;
        std::string reason;
        std::string line;
    };
    const Case cases[] = {
        {dup, &rgb, "HSV", "GPU logical-mode operation contract is not proven",
         "[GPU] dispatch preflight routed batch to exact host semantic control: logical layout"},
        // Of the wide storage only 16-bit luma moves, and only through its chains.
        {invert, &luma16, std::nullopt, "unsupported native pixel layout",
         "[GPU] dispatch preflight routed batch to CPU: unsupported native pixel layout"},
        {dup, &la16, std::nullopt, "unsupported native pixel layout",
         "[GPU] dispatch preflight routed batch to CPU: unsupported native pixel layout"},
        {mismatched, &rgb, "RGB", "unsafe or incomplete image dimensions",
         "[GPU] dispatch preflight routed batch to CPU: unsafe or incomplete image dimensions"},
        {oversize, &f, "F", "unsafe primary image dimensions",
         "[GPU] dispatch preflight routed batch to CPU: output exceeds MAX_PIXELS"},
    };
    for (const Case& c : cases) {
        Ladder l;
        if (capture) (void)capture->take();
        test::TelemetryOn on;
        const auto r = l.run(c.ops, *c.image, c.mode, POLICY_HANDOFF);
        const auto cpu = compute::pool_cpu::CpuPool{}.execute_batch(c.ops, *c.image, c.mode);
        // Some of these batches fail on the host as well. The driver must then pass on the host's
        // own error text, so both outcomes are compared: equal images, or equal messages.
        ASSERT_EQ(r.has_value(), cpu.has_value());
        if (r) EXPECT_EQ(*r, *cpu);
        else EXPECT_EQ(r.error().message(), cpu.error().message());
        const auto o = compute::take_pipeline_backend_override();
        ASSERT_TRUE(o);
        EXPECT_EQ(o->reason, c.reason);
        EXPECT_EQ(l.fake->count("dispatch 1x1x1"), 0u);
        if (capture) {
            const auto lines = capture->take();
            // Looks for the text at the end of a line, because the logger may put something before
            // it, and anywhere among the lines, because the run may log others.
            EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& s) { return s.ends_with(c.line); })) << c.line;
        }
    }
}

// A flip or transpose that is the whole batch goes to an executor of its own, recognised here by
// the label of its compute pass. Each makes one dispatch and one copy, and telemetry must show the
// packed sizes.
TEST(GpuDriver, LoneFlipsAndRgbTransposesTakeTheNativeExecutors) {
    const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, 3, 5, 1);
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 5, 5, 1);
    const P flip[] = {P::Flip{}};
    const P rotate[] = {P::Transpose{.method = 2}};
    struct Case {
        std::span<const P> ops;
        const DynamicImage* image;
        std::string pass;
        std::uint64_t transfer;  // rows of 3 bytes padded to 4; 75 RGB bytes padded to 76
        std::uint64_t params;
    };
    for (const Case& c : {Case{flip, &l, "gpu_native_byte_flip", 20, 16},
                          Case{rotate, &rgb, "gpu_native_transpose", 76, 32}}) {
        Ladder ladder;
        test::TelemetryOn on;
        // The strict policy keeps the batch on the device, so a refusal would fail the test
        // instead of being hidden by a correct CPU result.
        const auto r = ladder.run(c.ops, *c.image, std::nullopt, POLICY_STRICT);
        ASSERT_TRUE(r) << r.error().message();
        // (The fake device computes nothing; the shape is the executor's.)
        EXPECT_EQ(r->variant(), c.image->variant());
        EXPECT_EQ(ladder.fake->count("begin_compute_pass " + c.pass), 1u);
        EXPECT_EQ(ladder.fake->count("dispatch 1x1x1"), 1u);
        EXPECT_EQ(ladder.fake->count("copy_buffer"), 1u);  // into the staging buffer
        const auto record = compute::take_pipeline_resource_telemetry();
        ASSERT_TRUE(record);
        // The bytes moved are those of the stored layout, rounded up to whole words. At four bytes
        // a pixel the 3 x 5 L image would take 60 bytes instead of 20, and the 5 x 5 RGB image 100
        // instead of 76.
        EXPECT_EQ(record->upload_bytes, c.transfer);
        EXPECT_EQ(record->readback_bytes, c.transfer);
        EXPECT_EQ(record->parameter_bytes, c.params);
        EXPECT_EQ(record->full_frame_copy_count, 2u);
        EXPECT_EQ(compute::take_pipeline_dispatch_count(), 1u);
    }
}

// The general path's dispatch and capacity checks run before the flips, so a
// flip's own text appears only where those pass and its planner does not.
TEST(GpuDriver, NativeFlipsOutsideTheLimitsAreRefusedInLadderOrder) {
    // 600 columns need 38 tiles of 16 pixels, and the case that uses this image allows one
    // workgroup a side, so the general check refuses it before a flip planner is asked.
    const DynamicImage wide_rgb = test::random_image8(DynamicVariant::ImageRgb8, 600, 1, 1);
    // The 4,096 pixels make eight groups of 512, twice what a limit of 4 allows, while the general
    // path's 4 x 4 tiles still fit. This reaches the RGB flip's own refusal.
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 64, 64, 1);
    const DynamicImage small_la = test::random_image8(DynamicVariant::ImageLumaA8, 4, 4, 1);
    // Two LA pixels share a word, so this image has 2,048 words, or 32 groups of 64, against the
    // 16 that a 4 x 4 grid offers. It runs both as "PA" and without a mode, which must name "LA"
    // in the reason.
    const DynamicImage la = test::random_image8(DynamicVariant::ImageLumaA8, 64, 64, 1);
    // 16 x 4 + 1 pixels wide: five 16-pixel tiles under a limit of 4.
    const DynamicImage rgba = test::random_image8(DynamicVariant::ImageRgba8, 65, 1, 1);
    const P flip[] = {P::Flip{}};
    // `workgroups` and `binding` replace the fake adapter's limits. The three cases with a narrow
    // general limit come first, then the three that pass it and fail in the flip planner, each
    // tightening the one limit it is about.
    struct Case {
        const DynamicImage* image;
        ModeText mode;
        std::uint32_t workgroups;
        std::uint64_t binding;
        std::string reason;
    };
    // 64 x 64 fits four 16-pixel tiles a side, but not 4 x 4 groups of 64 LA
    // words nor four groups of 512 RGB pixels.
    for (const Case& c : {Case{&wide_rgb, "RGB", 1, 1u << 27, "adapter workgroup limit"},
                          Case{&rgba, "RGBA", 4, 1u << 27, "adapter workgroup limit"},
                          Case{&small_la, "PA", 65'535, 16, "image buffer exceeds adapter limits"},
                          Case{&rgb, "RGB", 4, 1u << 27, "native RGB Flip exceeds adapter or shader limits"},
                          Case{&la, "PA", 4, 1u << 27, "native PA Flip exceeds adapter or shader limits"},
                          Case{&la, std::nullopt, 4, 1u << 27, "native LA Flip exceeds adapter or shader limits"}}) {
        Ladder ladder;
        // The limits are changed before `run`, which is what opens the device, so the driver plans
        // with these values.
        ladder.fake->limits.max_compute_workgroups_per_dimension = c.workgroups;
        ladder.fake->limits.max_storage_buffer_binding_size = c.binding;
        test::TelemetryOn on;
        const auto r = ladder.run(flip, *c.image, c.mode, POLICY_HANDOFF);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, *compute::pool_cpu::CpuPool{}.execute_batch(flip, *c.image, c.mode));
        const auto o = compute::take_pipeline_backend_override();
        ASSERT_TRUE(o);
        EXPECT_EQ(o->reason, c.reason);
        EXPECT_EQ(ladder.fake->count("dispatch 1x1x1"), 0u);
    }
}

// Under two workgroups a side a 64 x 1 image fails the general path's tile
// check: the crop and masked paste executors still run, the others wait behind
// that check. Each touches more than a quarter of the image, which a bounded batch
// would not reach the device for.
TEST(GpuDriver, ExecutorsBeforeTheDispatchCheckRunWhereItRefuses) {
    // 64 columns are four 16-pixel tiles, twice the two workgroups allowed below, so the general
    // path's grid cannot hold this image although it is small.
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 64, 1, 1);
    const DynamicImage source = test::random_image8(DynamicVariant::ImageRgb8, 5, 4, 2);
    const DynamicImage mask = test::random_image8(DynamicVariant::ImageLuma8, 5, 4, 3);
    // With `upper` at -2 and an image one row high, source row 2 is the only one that lands, in
    // columns 3 to 7. The unclipped 5 x 4 rectangle is 20 pixels beside the image's 64.
    const auto paste = [&](bool masked) {
        return P{P::Paste{.left = 3,
                          .upper = -2,
                          .width = 5,
                          .height = 4,
                          .mask = masked ? test::gpu::shared_image(mask, "L") : nullptr,
                          .image = test::gpu::shared_image(source, "RGB")}};
    };
    // `native` says whether the operation's executor is tried before the general workgroup check
    // and so still runs here. The masked and the unmasked paste differ in just this.
    struct Case {
        P op;
        bool native;
        std::string pass;  // checked when given
    };
    // The crop keeps columns 1 to 18, which is 18 of 64 pixels, about 28 percent. That is enough
    // for the device to be considered at all.
    const Case cases[] = {
        {P::Crop{.left = 1, .right = 19, .lower = 1}, true, "gpu_native_rgb_crop"},
        {paste(true), true, ""},
        {paste(false), false, ""},
        {P::Invert{}, false, ""},
        {P::Transpose{.method = 2}, false, ""},
    };
    for (const Case& c : cases) {
        Ladder ladder;
        ladder.fake->limits.max_compute_workgroups_per_dimension = 2;
        test::TelemetryOn on;
        const auto r = ladder.run(std::span(&c.op, 1), rgb, std::nullopt, POLICY_HANDOFF);
        ASSERT_TRUE(r) << r.error().message();
        const auto o = compute::take_pipeline_backend_override();
        const std::string key(compute::registry::variant_key(c.op));
        if (c.native) {
            // No recorded reason means the batch stayed on the device; the dispatch count of 1
            // then shows that the executor really ran.
            EXPECT_FALSE(o) << key << ": " << o->reason;
            EXPECT_EQ(compute::take_pipeline_dispatch_count(), 1u) << key;
            if (!c.pass.empty()) {
                EXPECT_EQ(ladder.fake->count("begin_compute_pass " + c.pass), 1u) << key;
            }
        } else {
            ASSERT_TRUE(o) << key;
            // The remaining operations meet the general check and leave with its reason. Their
            // pixels come from the host, so here the result itself can be compared.
            EXPECT_EQ(o->reason, "adapter workgroup limit") << key;
            EXPECT_EQ(*r, *compute::pool_cpu::CpuPool{}.execute_batch(std::span(&c.op, 1), rgb, std::nullopt));
        }
    }
}

// 1024 x 1024 pixels under 100 workgroups: the packed grids (one workgroup a
// 1,024 L samples or 512 LA pixels) do not fit, the 16 x 16 tiles do.
TEST(GpuDriver, PackedRoutesOutsideTheWorkgroupLimitAreRefusedOrDropped) {
    test::LogCapture* capture = test::log_capture();
    const test::LogLevelScope level(log::Level::Debug);
    const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, 1024, 1024, 1);
    const DynamicImage la = test::random_image8(DynamicVariant::ImageLumaA8, 1024, 1024, 1);
    // Padding to the image's own size leaves nothing to resize, so the operation is a placement
    // only. This puts the packed Pad's grid, not a resize pass, in front of the limit.
    const P in_place = P::Pad{.width = 1024, .height = 1024, .centering_x = 0.5, .centering_y = 0.5};
    // Two outcomes share one table. A case with a log line must end on the host; a case without
    // one must run on the device by the wider transport, whose 64 x 64 tiles fit under the limit
    // of 100.
    struct Case {
        P op;
        const DynamicImage* image;
        ModeText mode;
        std::string line;  // empty: the packed route is dropped and the transport runs
    };
    const Case cases[] = {
        {P::MedianFilter{.size = 3}, &l, "L",
         "[GPU] dispatch preflight routed packed L order statistic to CPU: adapter workgroup limit"},
        {P::BoxBlur{.radius = 1}, &la, "LA",
         "[GPU] dispatch preflight routed packed native blur to CPU: adapter workgroup limit"},
        {in_place, &l, "L", "[GPU] dispatch preflight routed packed-L Pad to CPU: adapter workgroup limit"},
        {in_place, &la, "LA", "[GPU] dispatch preflight routed packed-LA Pad to CPU: adapter workgroup limit"},
        // A third of the rows: more than the host takes as a bounded write.
        {P::PutData{.source_mode = pipeline::PixelMode::L,
                    .data = std::make_shared<const std::vector<std::uint8_t>>(1024 * 341, std::uint8_t{1})},
         &l, "L", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(compute::registry::variant_key(c.op)));
        Ladder ladder;
        ladder.fake->limits.max_compute_workgroups_per_dimension = 100;
        if (capture) (void)capture->take();
        test::TelemetryOn on;
        // Coverage recording is a process-wide switch. The old value is kept so that it can be put
        // back and this test does not change what later tests record.
        const bool coverage_was = compute::set_gpu_shader_coverage(true);
        const auto r = ladder.run(std::span(&c.op, 1), *c.image, c.mode, POLICY_HANDOFF);
        const auto coverage = compute::take_gpu_shader_coverage();
        // Coverage is taken and the switch restored before the first ASSERT, since a failed ASSERT
        // leaves the test at once and would otherwise leave recording on.
        compute::set_gpu_shader_coverage(coverage_was);
        ASSERT_TRUE(r) << r.error().message();
        const auto o = compute::take_pipeline_backend_override();
        if (c.line.empty()) {
            EXPECT_FALSE(o);
            ASSERT_EQ(coverage.size(), 1u);
            // The plain variant name shows that the packed member was dropped: where the packed
            // one runs, coverage names it `__internal_put_data_luma_packed`.
            EXPECT_EQ(coverage[0].variant_name, "PutData");
            continue;
        }
        EXPECT_EQ(*r, *compute::pool_cpu::CpuPool{}.execute_batch(std::span(&c.op, 1), *c.image, c.mode));
        ASSERT_TRUE(o);
        EXPECT_EQ(o->reason, "adapter workgroup limit");
        // An empty coverage list shows that the refusal came before a shader was used, not after
        // part of the work was done.
        EXPECT_TRUE(coverage.empty());
        if (capture) {
            const auto lines = capture->take();
            EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& s) { return s.ends_with(c.line); })) << c.line;
        }
    }
}

// On the fake device (which computes nothing) the flags choose the member, the
// upload and the readback: an L PutData of every sample uploads nothing. The
// native AlphaComposite and BlendModule move their second image once, with blocks
// of 24 bytes (the source size words unread) and 32 (the alpha, three zero words).
TEST(GpuDriver, FlaggedBatchesMoveTheirStoredBytes) {
    const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, 7, 5, 1);
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 7, 5, 1);
    const DynamicImage la = test::random_image8(DynamicVariant::ImageLumaA8, 7, 5, 1);
    const DynamicImage rgba = test::random_image8(DynamicVariant::ImageRgba8, 7, 5, 1);
    const auto other = [](DynamicVariant v) { return shared(test::random_image8(v, 7, 5, 2)); };
    const auto data = [](std::size_t n) {
        // The length decides whether the input is needed. A list of 35 samples replaces the
        // complete 7 x 5 image, so nothing is uploaded; 34 samples leave the last pixel as it was,
        // and the 35 input bytes go up padded to 36.
        return P::PutData{.source_mode = pipeline::PixelMode::L,
                          .data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(n, 1))};
    };
    // The output is 6 x 3, a size unlike the 7 x 5 input, so the upload and readback figures
    // cannot be confused: 18 L samples come back as 20 bytes, and 54 RGB bytes as 56.
    const P affine = P::Transform{
        .method = 0, .width = 6, .height = 3,
        .data = std::make_shared<const std::vector<double>>(std::vector{0.8, 0.3, -0.5, -0.25, 0.9, 0.75})};
    struct Case {
        P op;
        const DynamicImage* image;
        std::string_view variant;
        std::uint64_t upload, readback;
        DynamicVariant result;
        std::uint64_t auxiliary = 0, params = 0;  // checked when not 0
    };
    // A 7 x 5 image takes 35 bytes as L, 105 as RGB, 70 as LA and 140 as RGBA, moved as 36, 108,
    // 72 and 140. Expand gives 9 x 7 RGB, 189 bytes read back as 192. Reduce by 2 rounds up to 4 x
    // 3 and reads 48 bytes, four for each pixel, as Colorize does with 140.
    const Case cases[] = {
        {data(35), &l, "__internal_put_data_luma_packed", 0, 36, DynamicVariant::ImageLuma8},
        {data(34), &l, "__internal_put_data_luma_packed", 36, 36, DynamicVariant::ImageLuma8},
        {affine, &l, "__internal_transform_l_nearest_packed", 36, 20, DynamicVariant::ImageLuma8},
        {affine, &rgb, "__internal_transform_rgb_nearest_packed", 108, 56, DynamicVariant::ImageRgb8},
        {P::Constant{.value = 7}, &rgb, "Constant", 0, 36, DynamicVariant::ImageLuma8},
        {P::Convert{.target = 3, .dither = 2}, &l, "Convert", 36, 140, DynamicVariant::ImageRgba8},
        {P::Colorize{}, &l, "Colorize", 36, 140, DynamicVariant::ImageRgb8},
        {P::Reduce{.x_factor = 2, .y_factor = 2}, &rgb, "Reduce", 108, 48, DynamicVariant::ImageRgb8},
        {P::Expand{.left = 1, .top = 1, .right = 1, .bottom = 1}, &rgb, "Expand", 108, 192, DynamicVariant::ImageRgb8},
        {P::AlphaComposite{.image = other(DynamicVariant::ImageLumaA8)}, &la, "AlphaComposite", 72, 72,
         DynamicVariant::ImageLumaA8, 72, 24},
        {P::AlphaComposite{.image = other(DynamicVariant::ImageRgba8)}, &rgba, "AlphaComposite", 140, 140,
         DynamicVariant::ImageRgba8, 140, 24},
        {P::BlendModule{.alpha = 0.7, .image = other(DynamicVariant::ImageRgb8)}, &rgb, "BlendModule", 108, 108,
         DynamicVariant::ImageRgb8, 108, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant));
        Ladder ladder;
        test::TelemetryOn on;
        const bool coverage_was = compute::set_gpu_shader_coverage(true);
        const auto r = ladder.run(std::span(&c.op, 1), *c.image, std::nullopt, POLICY_STRICT);
        const auto coverage = compute::take_gpu_shader_coverage();
        compute::set_gpu_shader_coverage(coverage_was);
        ASSERT_TRUE(r) << r.error().message();
        // The result's storage can differ from the input's: Constant turns RGB into L and Convert
        // turns L into RGBA. The readback size alone would not show a wrongly labelled result.
        EXPECT_EQ(r->variant(), c.result);
        ASSERT_EQ(coverage.size(), 1u);
        EXPECT_EQ(coverage[0].variant_name, c.variant);
        const auto record = compute::take_pipeline_resource_telemetry();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->upload_bytes, c.upload);
        EXPECT_EQ(record->readback_bytes, c.readback);
        // Zero means that the case makes no claim about this figure, so a case that expects no
        // auxiliary bytes cannot be written in this table.
        if (c.auxiliary != 0) {
            EXPECT_EQ(record->auxiliary_bytes, c.auxiliary);
        }
        if (c.params != 0) {
            EXPECT_EQ(record->parameter_bytes, c.params);
        }
        // Only the bytes read back are copied out of the device.
        EXPECT_EQ(ladder.fake->count("copy_buffer"), 1u);
    }
}

TEST(GpuDriver, NativeByteOperationsUseAWordMatrixOf1024Columns) {
    // 4,100 L samples: 1,025 words, two rows of 1,024 columns.
    const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, 4'100, 1, 1);
    const P invert[] = {P::Invert{}};
    Ladder ladder;
    test::TelemetryOn on;
    const auto r = ladder.run(invert, l, "L", POLICY_STRICT);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ladder.fake->count("begin_compute_pass gpu_native_byte_op"), 1u);
    // The 1,024 columns make 64 groups of 16, and the second row, which holds one word, falls into
    // the same row of groups. Laid out as a single row, 1,025 words would need 65 groups.
    EXPECT_EQ(ladder.fake->count("dispatch 64x1x1"), 1u);
    const auto record = compute::take_pipeline_resource_telemetry();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->upload_bytes, 4'100u);
    EXPECT_EQ(record->parameter_bytes, 28u);
    EXPECT_EQ(record->auxiliary_bytes, 0u);
}

TEST(GpuDriver, NativeBindingsBeyondTheDeviceLimitsAreNeverMade) {
    // Bindings smaller than the 48 packed bytes: neither route binds anything.
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 4, 4, 1);
    const P invert[] = {P::Invert{}};
    const P rotate[] = {P::Transpose{.method = 2}};
    for (const std::uint64_t binding : {std::uint64_t{40}, std::uint64_t{32}}) {
        for (const std::span<const P> ops : {std::span<const P>(invert), std::span<const P>(rotate)}) {
            Ladder ladder;
            // Both values lie below the 48 bytes of the packed 4 x 4 RGB image, so neither the
            // byte operation nor the transpose may bind it, and the driver has to find that out
            // before it creates a group.
            ladder.fake->limits.max_storage_buffer_binding_size = binding;
            test::TelemetryOn on;
            const auto r = ladder.run(ops, rgb, std::nullopt, POLICY_HANDOFF);
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *compute::pool_cpu::CpuPool{}.execute_batch(ops, rgb, std::nullopt));
            const auto o = compute::take_pipeline_backend_override();
            ASSERT_TRUE(o);
            EXPECT_EQ(o->reason, "image buffer exceeds adapter limits");
            EXPECT_EQ(ladder.fake->count("create_bind_group"), 1u);  // the device's whole band alone
        }
    }
}

TEST(GpuDriver, HostControlContrastAndCopiesBeforeTheDevice) {
    test::LogCapture* capture = test::log_capture();
    const test::LogLevelScope level(log::Level::Debug);
    const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, 5, 3, 1);
    const DynamicImage rgba = test::random_image8(DynamicVariant::ImageRgba8, 5, 3, 1);
    // The box covers the full 5 x 3 image, so the refusal is about resizing RGBA through a box,
    // not about a box that leaves the image.
    const std::vector<P> boxed{P::ResizeBox{.filter = 2, .width = 3, .height = 2, .right = 5, .lower = 3}};
    const std::vector<P> invert_contrast{P::Invert{}, P::Contrast{.factor = 1.5}};
    struct Case {
        const std::vector<P>* ops;
        const DynamicImage* image;
        ModeText mode;
        std::string reason;
    };
    // Geometry the host must compute takes the strict route even when the CPU may take
    // the batch (silently); a later Contrast has no midpoint on the device.
    for (const Case& c : {Case{&boxed, &rgba, "RGBA",
                               "exact host semantic control: ResizeBoxed straight-alpha pass dependency is not proven"},
                          Case{&invert_contrast, &l, "L", "Contrast midpoint requires the current host image"}}) {
        Ladder ladder;
        if (capture) (void)capture->take();
        test::TelemetryOn on;
        const auto r = ladder.run(*c.ops, *c.image, c.mode, POLICY_HANDOFF);
        ASSERT_TRUE(r) << r.error().message();
        // (The strict route's Duplicate pass runs on the fake device, which computes nothing.)
        if (c.image == &l) {
            // Only the Contrast batch is computed by the host here, so only its pixels can be
            // compared with the CPU's.
            EXPECT_EQ(*r, *compute::pool_cpu::CpuPool{}.execute_batch(*c.ops, *c.image, c.mode));
        }
        const auto o = compute::take_pipeline_backend_override();
        ASSERT_TRUE(o);
        EXPECT_EQ(o->reason, c.reason);
        if (capture) {
            for (const std::string& line : capture->take()) {
                // These two decisions are silent in the log, unlike the refusals of the other
                // driver tests, and telemetry is the one place that shows them.
                EXPECT_EQ(line.find("dispatch preflight routed"), std::string::npos) << line;
            }
        }
    }
    // Rewrites that leave nothing to run copy the input without a device.
    for (const std::vector<P>& ops : {std::vector<P>{P::Transpose{.method = 2}, P::Transpose{.method = 4}},
                                      std::vector<P>{P::Sharpness{.factor = 1.0}}}) {
        // In the first list the two transposes cancel each other, and a sharpness factor of 1.0
        // changes nothing. The strict policy is passed on purpose: even a batch pinned to the
        // device need not open it when no work is left.
        Ladder ladder;
        test::TelemetryOn on;
        const auto r = ladder.run(ops, rgba, "RGBA", POLICY_STRICT);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, rgba);
        // The count must be present and zero. A missing value would mean that the batch was not
        // recorded, which is not the same as a batch that dispatched nothing.
        EXPECT_EQ(compute::take_pipeline_dispatch_count(), 0u);
        EXPECT_EQ(ladder.device.peek(), nullptr);
    }
}

TEST(GpuDriver, AdmittedModesReachTheDeviceAndEmptyInputsReturnCopies) {
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 5, 3, 1);
    const P dup[] = {P::Duplicate{}};
    // The batch runs once without a mode and once with "RGB", which both describe the stored
    // layout and must give the same single dispatch and the same byte counts.
    for (const ModeText mode : {ModeText{}, ModeText{"RGB"}}) {
        Ladder l;
        test::TelemetryOn on;
        const auto r = l.run(dup, rgb, mode, POLICY_STRICT);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->dimensions(), rgb.dimensions());
        EXPECT_EQ(l.fake->count("dispatch 1x1x1"), 1u);
        EXPECT_EQ(compute::take_pipeline_dispatch_count(), 1u);
        const auto resource = compute::take_pipeline_resource_telemetry();
        ASSERT_TRUE(resource);
        // A lone Duplicate moves the stored bytes: 45 padded to 48.
        EXPECT_EQ(resource->upload_bytes, 48u);
        EXPECT_EQ(resource->readback_bytes, 48u);
        EXPECT_EQ(resource->parameter_bytes, 28u);
    }
    // Histogram operations on an empty image, and a two-input batch on empty
    // images: copies, with zero dispatches and no device.
    const DynamicImage empty = test::random_image8(DynamicVariant::ImageRgba8, 0, 5, 1);
    const P auto_contrast[] = {P::Autocontrast{}};
    const P composite[] = {P::AlphaComposite{.image = shared(test::random_image8(DynamicVariant::ImageRgba8, 0, 5, 2))}};
    for (const std::span<const P> ops : {std::span<const P>(auto_contrast), std::span<const P>(composite)}) {
        Ladder l;
        test::TelemetryOn on;
        const auto r = l.run(ops, empty, "RGBA", POLICY_HANDOFF);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, empty);
        EXPECT_EQ(compute::take_pipeline_dispatch_count(), 0u);
        // An unopened device shows that empty input is recognised before initialisation, so these
        // calls also work where no device exists.
        EXPECT_EQ(l.device.peek(), nullptr);
    }
}

// Every size a batch derives, just at the capacity (2^24 pixels) and just above it:
// the device runs the first, the second goes to the CPU with its reason, and the
// capacity agrees with the ladder either way, never failing a batch the ladder admits.
TEST(GpuDriver, SizesAroundTheCapacityRunOrNameTheirReason) {
    // Sizes here reach 2^24 samples, so the images are made case by case from their width and
    // height, with the sum as the seed.
    const auto l = [](std::uint32_t w, std::uint32_t h) {
        return test::random_image8(DynamicVariant::ImageLuma8, w, h, w + h);
    };
    const auto put_data = [](std::size_t bytes) {
        return P::PutData{.source_mode = pipeline::PixelMode::L,
                          .data = std::make_shared<const std::vector<std::uint8_t>>(bytes, std::uint8_t{9})};
    };
    const auto paste = [&](std::uint32_t w, std::uint32_t h) {
        return P::Paste{.mask_alpha = false, .left = 0, .upper = 0, .width = w, .height = h, .image = shared(l(w, h))};
    };
    constexpr std::string_view PRIMARY = "unsafe primary image dimensions";
    // The cases come in pairs, one at the capacity and one just above it. `kind` names the derived
    // size that sits at the limit, which need not be the output: several outputs are only one row
    // high.
    struct Case {
        const char* kind;
        DynamicImage image;
        P op;
        std::string_view reason;  // empty: the device runs it
    };
    // A 32 x 2048 source resized to width 8192 has a first pass of 8192 x 2048 = 2^24 pixels, and
    // one more source row exceeds it. For the boxed pair 673 x 24929 is 2^24 + 1, although the box
    // itself has 24,928 rows and would fit: the full input height counts. Expanding by 2047 on
    // each side turns 2 columns into 4096 and 3 into 4097.
    const Case cases[] = {
        // A pass pair's first pass leaves the output width over the input height.
        {"pass pair", l(32, 2048), P::Resize{.filter = 1, .width = 8192, .height = 1}, ""},
        {"pass pair", l(32, 2049), P::Resize{.filter = 1, .width = 8192, .height = 1}, PRIMARY},
        {"boxed pass pair", l(1, 16384), P::ResizeBox{.width = 1024, .height = 1, .right = 1, .lower = 16383}, ""},
        {"boxed pass pair", l(1, 24929), P::ResizeBox{.width = 673, .height = 1, .right = 1, .lower = 24928}, PRIMARY},
        {"fit", l(2, 8192), P::Fit{.width = 2048, .height = 1, .centering_x = 0.5, .centering_y = 0.5}, ""},
        {"fit", l(2, 8193), P::Fit{.width = 2048, .height = 1, .centering_x = 0.5, .centering_y = 0.5}, PRIMARY},
        // A Pad's canvas, and the contained image it resizes first.
        {"pad", l(1, 1), P::Pad{.width = 4096, .height = 4096, .centering_x = 0.5, .centering_y = 0.5}, ""},
        {"pad", l(1, 1), P::Pad{.width = 4097, .height = 4096, .centering_x = 0.5, .centering_y = 0.5}, PRIMARY},
        {"output", l(2, 2), P::Expand{2047, 2047, 2047, 2047, 0}, ""},
        {"output", l(3, 2), P::Expand{2047, 2047, 2047, 2047, 0}, PRIMARY},
        {"putdata samples", l(1, 1), put_data(16'777'216), ""},
        {"putdata samples", l(1, 1), put_data(16'777'217), PRIMARY},
        {"pasted image", l(2, 2), paste(4096, 4096), ""},
        {"pasted image", l(2, 2), paste(4097, 4096), "unsafe or incomplete image dimensions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.reason.empty() ? " at the capacity" : " above it"));
        const std::span<const P> ops(&c.op, 1);
        const Dims size{c.image.width(), c.image.height()};
        // Collects only the dimensions of the auxiliary images, so the capacity function can be
        // asked directly with the values the driver would derive.
        std::vector<AuxiliarySizes> sizes;
        for (const AuxiliaryImages& a : aux_of(ops, size)) sizes.push_back(auxiliary_sizes(a));
        // The capacity function and the driver must agree on each case. If it refused a batch that
        // the driver admits, the batch would fail late, when buffers are acquired, instead of
        // going to the host.
        EXPECT_EQ(gpu_batch_capacity(ops, size.first, size.second, sizes, "L").has_value(), c.reason.empty());
        Ladder ladder;
        test::TelemetryOn on;
        const auto r = ladder.run(ops, c.image, "L", POLICY_HANDOFF);
        ASSERT_TRUE(r) << r.error().message();
        const auto o = compute::take_pipeline_backend_override();
        if (c.reason.empty()) {
            EXPECT_FALSE(o) << o->reason;
            // A missing count is read as 0 and fails the check, so a batch that was answered
            // without reaching the device does not pass as having run there.
            EXPECT_GT(compute::take_pipeline_dispatch_count().value_or(0), 0u);
        } else {
            ASSERT_TRUE(o);
            EXPECT_EQ(o->reason, c.reason);
            EXPECT_EQ(*r, *compute::pool_cpu::CpuPool{}.execute_batch(ops, c.image, "L"));
            // Oversized batches are refused from their dimensions alone, before the device is
            // opened.
            EXPECT_EQ(ladder.device.peek(), nullptr);
        }
    }
}

// These binding declarations are all the fake layer needs to build a layout. `Params` is not
// defined and there is no entry point, so the text would not compile on a real device. The fourth
// binding, for coefficients, is what sets it apart from the three-binding text used by `Steps`.
constexpr std::string_view FOUR_BINDINGS = R"(
@group(0) @binding(0) var<storage, read> source: array<u32>;
@group(0) @binding(1) var<storage, read_write> states: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;
@group(0) @binding(3) var<storage, read> coefficients: array<u32>;
)";

// A ready device with the one pipeline the tiled resize needs. Every member is initialised from
// those above it, so the declaration order is part of the setup and must not be changed.
struct Tiles {
    std::shared_ptr<layer::FakeLayer> fake = std::make_shared<layer::FakeLayer>();
    GpuDevice device{fake};
    SharedInner inner = *device.ensure_init();
    BufferPool set = *inner->acquire_buffers(1 << 20);
    PipelineHandle pipeline = *inner->resolve_pipeline("__internal_resize_h", "resize_convolution_h.wgsl", FOUR_BINDINGS);
};

// Covers the tiled resize from plan to record: the parameter words, the decision whether tiles are
// needed, one run over the fake layer, and the fixed buffer sizes.
TEST(GpuTiledFResize, TilesBlocksAndBuffers) {
    using R = pipeline::PipelineOp::Resize;
    EXPECT_EQ(f_resize_tile_block({40, 3}, {2, 3}, false), (std::array<std::uint32_t, 8>{40, 3, 8, 0, 2, 3, 1, 14}));
    EXPECT_EQ(f_resize_tile_block({40, 3}, {2, 3}, true)[7], 15u);
    // Size alone does not decide. Filter 4 reduces 25,165,824 columns to 3, exactly 8,388,608 to
    // 1, and still needs no tiles; filter 0 needs none at 40,000 columns, where filter 2 with the
    // same target width does.
    EXPECT_FALSE(gpu_f_resize_needs_tiles(R{.filter = 4, .width = 3, .height = 1}, 3u << 23, 1));
    EXPECT_FALSE(gpu_f_resize_needs_tiles(R{.filter = 0, .width = 2, .height = 1}, 40'000, 1));
    EXPECT_FALSE(gpu_f_resize_needs_tiles(R{.filter = 2, .width = 20, .height = 1}, 400, 1));
    const R wide{.filter = 2, .width = 2, .height = 1};
    EXPECT_TRUE(gpu_f_resize_needs_tiles(wide, 40'000, 1));

    Tiles t;
    auto r = execute_tiled_f_resize(*t.inner, t.pipeline, wide, {40'000, 1}, t.set);
    ASSERT_TRUE(r) << r.error().message();
    // Two positions of about 40,000 taps: 3 tap chunks, then the store; no vertical pass.
    EXPECT_EQ(r->dispatches, 4u);
    // 128 bytes is four blocks of eight 32-bit words, the size of the block checked at the top of
    // this test, and there are four dispatches.
    EXPECT_EQ(r->param_bytes, 128u);
    // The tap chunks add into the state buffer and leave the image buffers alone; just the final
    // store swaps them, so after four dispatches the result is in B.
    EXPECT_FALSE(r->is_a);
    EXPECT_EQ(r->final_dims, (Dims{2, 1}));
    for (const auto* label : {"create_buffer gpu_f_resize_tile_states", "create_buffer gpu_f_resize_tile_coefficients",
                              "create_buffer gpu_f_resize_tile_parameters"}) {
        // Each buffer is created once and used again for the following chunks, so memory does not
        // grow with the number of taps.
        EXPECT_EQ(t.fake->count(label), 1u) << label;
    }
    EXPECT_EQ(t.fake->count("dispatch 1x1x1"), 4u);
    EXPECT_EQ(TILE_STATES_BYTES, 786'432u);
    // The formula below adds six header words, four words for each of eight positions, and four
    // words for each tap of those positions, at 4 bytes a word. Raising the taps or positions of a
    // tile means raising this constant as well.
    EXPECT_EQ(TILE_COEFFICIENT_BYTES, 2'097'408u);
    // The largest list fits its buffer.
    EXPECT_LE(4 * (6 + 8 * 4 + 8 * std::uint64_t{TILE_TAPS} * 4), TILE_COEFFICIENT_BYTES);
}

// Uses a hand-made table of two output positions, the first with three taps from source index 5
// and the second with one tap from index 9, so that every word of the list can be checked against
// a known value.
TEST(GpuTiledFResize, TapChunksCarryTheirWindowPart) {
    ops::vek_resize::FilterCoeffsF64 table;
    table.xmin = {5, 9};
    table.count = {3, 1};
    table.offset = {0, 3};
    table.taps = {0.5, 0.0, -0.25, 1.0};
    const auto words = f_resize_tile_words(true, table, 0, 2, 7, 4, 0);
    ASSERT_TRUE(words);
    const std::vector<std::uint32_t> head(words->begin(), words->begin() + 14);
    // After six words that describe the chunk comes a record of four for each position: first
    // source index, full tap count, taps taken here, and where those taps start. The first list
    // starts at 6 + 2 x 4 = 14; its three taps take four words each, so the second starts at 26.
    EXPECT_EQ(head, (std::vector<std::uint32_t>{1, 0, 7, 2, 4, 0, 5, 3, 3, 14, 9, 1, 1, 26}));
    EXPECT_EQ(words->size(), 14u + 4 * 4);
    // The second tap is 0.0 and must encode as four zero words. Dropping it would shorten the list
    // and shift the taps behind it.
    EXPECT_EQ(std::vector<std::uint32_t>(words->begin() + 18, words->begin() + 22), (std::vector<std::uint32_t>(4, 0)));
    EXPECT_EQ((*words)[14 + 8 + 3], 1u);  // the sign of -0.25
    // A chunk past a window takes none of its taps.
    EXPECT_EQ((*f_resize_tile_words(false, table, 0, 2, 0, 1, 16'384))[8], 0u);
    // This is the smallest positive subnormal double. Exact zero was accepted above, but a
    // subnormal weight is refused with an error, not silently flushed to zero.
    table.taps[1] = 4.9e-324;
    const auto bad = f_resize_tile_words(true, table, 0, 2, 0, 1, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), error::VekErrorKind::InternalError);
    EXPECT_EQ(bad.error().message(), "GPU tiled F coefficient is invalid");
}

// Checks the wait in two ways: alone on a queue that soon drains, and inside a resize on one that
// does not. Time is the fake layer's virtual clock, so the 30 seconds pass without delaying the
// test.
TEST(GpuTiledFResize, TheQueueWaitIsBounded) {
    const pipeline::PipelineOp::Resize wide{.filter = 2, .width = 2, .height = 1};
    {
        // A queue that drains after three polls: three short pauses.
        Tiles t;
        t.fake->busy_polls = 3;
        ASSERT_TRUE(t.inner->wait_for_submitted_work("GPU tiled F resize bounded queue"));
        // One pause follows each busy poll and none follows the poll that finds the queue empty,
        // so three busy polls give three sleeps of 50 microseconds.
        EXPECT_EQ(t.fake->sleeps(), std::vector<std::chrono::nanoseconds>(3, std::chrono::microseconds(50)));
    }
    // A queue that never drains: the eighth tap submission waits 30 s of the
    // virtual clock, then the device is failed and destroyed.
    Tiles t;
    t.fake->busy_polls = SIZE_MAX;
    // 300,000 input columns instead of 40,000 make the list of tap chunks long enough to reach an
    // eighth submission, which is where the bounded wait starts to matter.
    const auto r = execute_tiled_f_resize(*t.inner, t.pipeline, wide, {300'000, 1}, t.set);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "GPU tiled F resize bounded queue timed out after 30s: device did not complete the submission");
    EXPECT_EQ(t.fake->count("submit"), 8u);
    EXPECT_TRUE(t.fake->device_destroyed());
    // The failure is kept in the shared device state, so later users of the same device can learn
    // why it is gone.
    EXPECT_TRUE(t.inner->failure_detail());
}

TEST(GpuPlacement, PadFillAndPremultiplication) {
    const P pad{P::Pad{.width = 8, .height = 8}};
    // Without a colour an "RGB" pad is filled with opaque black, the alpha byte set and the rest
    // zero. The other layouts tested get 0. A colour that is given is passed through unchanged,
    // and an operation that is not a Pad yields 0.
    EXPECT_EQ(gpu_pad_fill(pad, "RGB", 2), 0xFF000000u);
    EXPECT_EQ(gpu_pad_fill(pad, "RGBA", 3), 0u);
    EXPECT_EQ(gpu_pad_fill(pad, "F", 8), 0u);
    EXPECT_EQ(gpu_pad_fill(pad, std::nullopt, 1), 0u);
    EXPECT_EQ(gpu_pad_fill(P::Pad{.color = 0x11223344u, .width = 8, .height = 8}, "RGB", 2), 0x11223344u);
    EXPECT_EQ(gpu_pad_fill(P::Duplicate{}, "RGB", 2), 0u);
    // Premultiplication needs a filter that mixes pixels: with filter 0 whole pixels are copied
    // and no mixing takes place. It also needs straight alpha, so "RGBa" is left as it is; without
    // a mode text the layout code decides, 1 with alpha and 2 without.
    EXPECT_FALSE(gpu_resize_should_premultiply(3, "RGBA", 0));
    EXPECT_TRUE(gpu_resize_should_premultiply(3, "RGBA", 1));
    EXPECT_TRUE(gpu_resize_should_premultiply(1, std::nullopt, 1));
    EXPECT_FALSE(gpu_resize_should_premultiply(3, "RGBa", 1));
    EXPECT_FALSE(gpu_resize_should_premultiply(2, std::nullopt, 1));
    // 100 x 50 into 80 x 80 is scaled by 0.8, the smaller ratio, to 80 x 40. The 40 rows left
    // over, at a centring of 0.5, put the image at row 20.
    const auto g = gpu_pad_geometry(P::Pad{.width = 80, .height = 80, .centering_x = 0.5, .centering_y = 0.5}, 100, 50);
    EXPECT_EQ(g, (PadGeometry{80, 40, 0, 20}));
}

TEST(GpuPlacement, ABoxedResizeReadsOnlyItsRowWindow) {
    // Rows 40 to 99 of a 200-row source into 6 rows with the box filter.
    const auto [x, y] = gpu_resize_boxed_coefficients(10, 200, 10, 6, {0.0, 40.0, 10.0, 100.0}, 4);
    // Works on a copy, because `resize_row_window` rewrites the table's start rows in place and
    // the test needs the original for comparison.
    ops::vek_resize::FilterCoeffs table = *y;
    const std::uint32_t before = table.xmin[0];
    const RowWindow w = resize_row_window(table, 200);
    EXPECT_TRUE(w.present);
    EXPECT_EQ(w.first_row, 40u);
    // Start rows become relative to the window: with the window at row 40, a position that began
    // at source row 40 + n now begins at n. The first pass can then produce just those rows, and
    // the vertical pass must be told the offset.
    EXPECT_EQ(table.xmin[0], before - 40);
    EXPECT_LE(w.first_row + w.rows, 200u);
    // A window past the source: no row window.
    ops::vek_resize::FilterCoeffs past{.xmin = {5}, .count = {10}, .offset = {0}, .coeffs = {}};
    // The single window covers rows 5 to 14 but the source has 12. The function must then report
    // that there is no window, since a shortened one would leave taps pointing at rows that do not
    // exist.
    EXPECT_FALSE(resize_row_window(past, 12).present);
}

TEST(GpuPlacement, TransformGeometryAdmissionAndWords) {
    // Argument order is method, then filter, although the record lists the filter first. The
    // designated initialisers keep the two from being swapped, as both are plain bytes.
    auto transform = [](std::uint8_t method, std::uint8_t filter, std::uint32_t w, std::uint32_t h,
                        std::vector<double> data) {
        return P(P::Transform{.filter = filter, .method = method, .width = w, .height = h,
                              .data = std::make_shared<const std::vector<double>>(std::move(data))});
    };
    const std::vector<double> identity{1, 0, 0, 0, 1, 0, 0, 0};
    // 2,581,110 output pixels is the last size the geometry storage admits, and one more is
    // refused. The refusals that follow change one thing at a time: the method, the filter
    // together with mode "I", and a box list given eight numbers where a box takes twelve.
    EXPECT_TRUE(gpu_transform_geometry_is_admitted(transform(1, 0, 2'581'110, 1, identity), "RGB", 4, 4));
    EXPECT_FALSE(gpu_transform_geometry_is_admitted(transform(1, 0, 2'581'111, 1, identity), "RGB", 4, 4));
    EXPECT_FALSE(gpu_transform_geometry_is_admitted(transform(0, 0, 4, 4, identity), "RGB", 4, 4));
    EXPECT_FALSE(gpu_transform_geometry_is_admitted(transform(1, 1, 4, 4, identity), "I", 4, 4));
    EXPECT_FALSE(gpu_transform_geometry_is_admitted(transform(3, 0, 4, 4, identity), "RGB", 4, 4));
    const auto refused = gpu_transform_geometry_record(transform(1, 3, 4, 4, identity), "RGB", 4, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "GPU transform geometry exceeds bounded storage or sample layout");

    // Perspective: a zero denominator is outside (all words 0); x = 3.5 maps past a 3-wide source.
    const auto r = gpu_transform_geometry_record(transform(1, 0, 4, 1, {1, 0, 0, 0, 1, 0, -1.0 / 0.5, 0}), "L", 3, 1);
    ASSERT_TRUE(r);
    // Word 0 of a pixel's record is its kind, where 0 means outside the source, and the words
    // after it hold the source columns. The records are GEOMETRY_WORDS long, so the index must be
    // scaled by that and not by a literal.
    auto word = [&](const std::vector<std::uint32_t>& rec, std::uint32_t x, int k) { return rec[x * GEOMETRY_WORDS + k]; };
    EXPECT_EQ(word(*r, 0, 0), 0u);  // d = -2 * 0.5 + 1 = 0
    const auto plain = *gpu_transform_geometry_record(transform(1, 0, 4, 1, identity), "L", 3, 1);
    // The position is the pixel's centre: output column 2 maps to 2.5 and reads source column 2,
    // while column 3 maps to 3.5 and falls outside the 3-wide source.
    EXPECT_EQ(word(plain, 2, 0), 1u);
    EXPECT_EQ(word(plain, 2, 1), 2u);
    EXPECT_EQ(word(plain, 3, 0), 0u);  // sx = 3.5 >= 3
    // Bicubic taps near the left edge clamp to column 0.
    const auto cubic = *gpu_transform_geometry_record(transform(1, 2, 4, 1, identity), "L", 4, 1);
    EXPECT_EQ((std::vector{word(cubic, 0, 1), word(cubic, 0, 2), word(cubic, 0, 3), word(cubic, 0, 4)}),
              (std::vector<std::uint32_t>{0, 0, 1, 2}));
    // A quad-list box partly left of the output measures X from column 0.
    const std::vector<double> box{-2, 0, 2, 1, 0, 0, 0, 1, 4, 1, 4, 0};
    const auto mesh = *gpu_transform_geometry_record(transform(3, 0, 4, 1, box), "L", 8, 1);
    EXPECT_EQ(word(mesh, 0, 0), 1u);
    EXPECT_EQ(word(mesh, 0, 1), 0u);  // X = 0.5 of a 4-wide box over 4 source columns: 0.5
    EXPECT_EQ(word(mesh, 2, 0), 0u);  // outside every box
    // Positions that are not finite, as the CPU's byte driver treats them: an infinite
    // denominator fills (0 / inf would sample column 0); a nearest quadrilateral's NaN
    // is index 0; a filtered one samples a NaN row to 0 (kind 2). Filtered "F" divides.
    const double inf = INFINITY;
    EXPECT_EQ(word(*gpu_transform_geometry_record(transform(1, 0, 4, 1, {1, 0, 0, 0, 1, 0, inf, 0}), "L", 3, 1), 0, 0),
              0u);
    const auto f_inf = *gpu_transform_geometry_record(transform(1, 1, 4, 1, {1, 0, 0, 0, 1, 0, inf, 0}), "F", 3, 1);
    EXPECT_EQ(word(f_inf, 0, 0), 1u);
    const std::vector<double> nan_x{inf, 0, 0, 1, 2, 1, 2, 0};
    const auto nearest_nan = *gpu_transform_geometry_record(transform(2, 0, 4, 1, nan_x), "L", 3, 1);
    EXPECT_EQ(word(nearest_nan, 1, 0), 1u);
    EXPECT_EQ(word(nearest_nan, 1, 1), 0u);
    const std::vector<double> nan_y{0, inf, 0, 0, 2, 0, 2, 1};
    EXPECT_EQ(word(*gpu_transform_geometry_record(transform(2, 1, 4, 1, nan_y), "L", 3, 1), 1, 0), 2u);

    // Filtered records run on every byte layout, F and 16-bit luma, at any fraction.
    using V = raster::dynamic::DynamicVariant;
    // `halving` has dyadic coefficients, while `fifths` has a scale of 0.3125. Exactness may not
    // depend on such values, so the checks below mix both maps with filters and layouts.
    const std::vector<double> halving{0.5, 0, 1.0, 0, 0.5, 0.75, 0, 0}, fifths{0.3125, 0, 0, 0, 0.5, 0, 0, 0};
    EXPECT_TRUE(gpu_transform_geometry_filtered_is_exact(transform(1, 1, 12, 9, halving), V::ImageRgb8, "RGB", 17, 9));
    EXPECT_TRUE(gpu_transform_geometry_filtered_is_exact(transform(1, 2, 12, 9, halving), V::ImageRgba8, "CMYK", 17, 9));
    EXPECT_TRUE(gpu_transform_geometry_filtered_is_exact(transform(1, 1, 12, 9, fifths), V::ImageLuma8, "L", 17, 9));
    EXPECT_TRUE(gpu_transform_geometry_filtered_is_exact(transform(1, 2, 12, 9, fifths), V::ImageLuma8, "L", 17, 9));
    EXPECT_TRUE(gpu_transform_geometry_filtered_is_exact(transform(1, 1, 12, 9, halving), V::ImageRgba8, "RGBA", 17, 9));
    EXPECT_TRUE(gpu_transform_geometry_filtered_is_exact(transform(1, 2, 12, 9, halving), V::ImageLumaA8, "LA", 17, 9));
    EXPECT_TRUE(gpu_transform_geometry_filtered_is_exact(transform(1, 1, 12, 9, halving), V::ImageLumaA8, "PA", 17, 9));
    EXPECT_TRUE(gpu_transform_geometry_filtered_is_exact(transform(1, 1, 12, 9, halving), V::ImageLuma16, "I;16", 17, 9));
    // Straight alpha is premultiplied around sampling (word 3's flag); La, RGBa and
    // PA are sampled as stored, as the CPU does.
    const struct {
        // Code and mode text are given separately because the text can override what the code
        // suggests: code 1 is premultiplied as "LA" or without a text, but not as "La" or "PA".
        std::uint32_t code;
        ModeText mode;
        std::uint8_t filter;
        bool premultiplied;
    } alpha_cases[] = {{1, "LA", 1, true},     {3, "RGBA", 2, true},  {1, std::nullopt, 1, true}, {3, "RGBa", 1, false},
                       {1, "La", 2, false},    {1, "PA", 1, false},   {3, "RGBA", 0, false},      {2, "RGB", 1, false},
                       {4, "CMYK", 1, false},  {6, "RGBX", 2, false}};
    for (const auto& c : alpha_cases) {
        const auto op = transform(1, c.filter, 12, 9, halving);
        EXPECT_EQ(gpu_transform_geometry_premultiplies(*op.get_if<P::Transform>(), c.code, c.mode), c.premultiplied)
            << c.code << " " << c.mode.value_or("-");
        // The block is built from the same operation, code and mode as the question above, so the
        // flag in the header cannot disagree with the function that decides it.
        const auto block = gpu_parameter_block(op, {.in = {17, 9}, .out = {12, 9}, .mode_code = c.code, .mode = c.mode});
        ASSERT_TRUE(block);
        // Halving has a denominator of 1: filtered, the shader computes its positions.
        const std::uint32_t word3 = (c.premultiplied ? TRANSFORM_PREMULTIPLIED : 0u) |
                                    (c.filter != 0 ? TRANSFORM_POSITIONS_IN_SHADER : 0u);
        // The two flags are independent. "LA" with filter 1 sets both, "RGB" with filter 1 sets
        // just the position flag, and "RGBA" with filter 0 sets neither.
        EXPECT_EQ((*block)[3], word3) << c.code << " " << c.mode.value_or("-");
    }
    // Positions computed in the shader: admitted filtered maps whose g and h are zeros
    // of either sign, within the record's bound; the arena holds the six coefficients.
    const std::vector<double> tilted{1, 0.1, 0, 0.05, 1, 0, 0.001, 0.002}, signed_zeros{1, 0, 0, 0, 1, 0, -0.0, -0.0};
    // Negative zeros must count as zeros here, which a comparison of bit patterns would miss. The
    // refusals further down cover a real perspective part, a nearest filter, another method, the
    // "P" mode and a source without columns.
    EXPECT_TRUE(gpu_transform_geometry_computes_positions(transform(1, 1, 12, 9, signed_zeros), "RGB", 17, 9));
    EXPECT_TRUE(gpu_transform_geometry_computes_positions(transform(1, 2, 2'581'110, 1, halving), "RGBA", 17, 9));
    EXPECT_FALSE(gpu_transform_geometry_computes_positions(transform(1, 2, 2'581'111, 1, halving), "RGBA", 17, 9));
    EXPECT_FALSE(gpu_transform_geometry_computes_positions(transform(1, 1, 12, 9, tilted), "RGB", 17, 9));
    EXPECT_FALSE(gpu_transform_geometry_computes_positions(transform(1, 0, 12, 9, halving), "RGB", 17, 9));
    EXPECT_FALSE(gpu_transform_geometry_computes_positions(transform(2, 1, 12, 9, halving), "RGB", 17, 9));
    EXPECT_FALSE(gpu_transform_geometry_computes_positions(transform(1, 1, 12, 9, halving), "P", 17, 9));
    EXPECT_FALSE(gpu_transform_geometry_computes_positions(transform(1, 1, 12, 9, halving), "RGB", 0, 9));
    // Each double travels as two words, the low half first. 0.5 is 0x3FE0000000000000, so its low
    // word is 0 and its high word 0x3FE00000; 1.0 gives 0x3FF00000. The first three coefficients
    // are checked, which is six words.
    const auto words = gpu_transform_position_coefficients(*transform(1, 1, 4000, 3000, halving).get_if<P::Transform>());
    EXPECT_EQ((std::array{words[0], words[1], words[2], words[3], words[4], words[5]}),
              (std::array<std::uint32_t, 6>{0, 0x3FE00000u, 0, 0, 0, 0x3FF00000u}));  // a = 0.5, b = 0, c = 1
    EXPECT_TRUE(gpu_transform_geometry_filtered_is_exact(transform(1, 1, 12, 9, halving), V::ImageRgba8, "F", 17, 9));
    EXPECT_TRUE(gpu_transform_geometry_filtered_is_exact(transform(1, 1, 12, 9, {1, 0.1, 0, 0.05, 1, 0, 0.001, 0.002}),
                                                          V::ImageRgb8, "RGB", 17, 9));
    // Nearest maps, and "P" whose filtered maps the CPU samples as nearest, take the nearest records.
    EXPECT_FALSE(gpu_transform_geometry_filtered_is_exact(transform(1, 0, 12, 9, halving), V::ImageRgb8, "RGB", 17, 9));
    EXPECT_FALSE(gpu_transform_geometry_filtered_is_exact(transform(1, 1, 12, 9, halving), V::ImageLuma8, "P", 17, 9));
}

// Each build of the geometry member fixes its samplers in the text it compiles,
// under its own cache key and the member's names.
TEST(GpuPlacement, GeometryMemberBuildsPerRecordKind) {
    const std::array<std::string_view, 3> lines{"const SAMPLERS = 0u;", "const SAMPLERS = 1u;", "const SAMPLERS = 2u;"};
    for (std::uint8_t filter = 0; filter < 3; ++filter) {
        const ShaderSpecialisation s = transform_geometry_specialisation(filter);
        EXPECT_EQ(s.shader.variant, "__internal_transform_geometry");
        EXPECT_EQ(s.shader.file, "transform_geometry.wgsl");
        // The build must contain the line for its own filter and no longer the general one with 3.
        // Checking both catches a replacement that added the new line but left the old one.
        EXPECT_NE(s.shader.wgsl.find(lines[filter]), std::string_view::npos) << int{filter};
        EXPECT_EQ(s.shader.wgsl.find("const SAMPLERS = 3u;"), std::string_view::npos) << int{filter};
        // Comparing each filter with the next, and the last with the first, covers all three
        // pairs. Equal keys would let the pipeline cache return a build with the wrong sampler.
        EXPECT_NE(s.key, transform_geometry_specialisation((filter + 1) % 3).key);
    }
    // The embedded text has to keep this exact line, because the specialised builds are made by
    // replacing it.
    EXPECT_NE(embedded_wgsl("transform_geometry.wgsl").find("const SAMPLERS = 3u;"), std::string_view::npos);
}

// The geometry shader premultiplies in integers: (c a + 127) / 255 must be the
// CPU's premultiplication for every byte pair.
TEST(GpuPlacement, IntegerPremultiplicationEqualsTheCpus) {
    // Builds an image that holds each of the 65,536 pairs once: alpha is the row and the colour
    // value the column, so the position of a pixel gives back its pair.
    std::vector<std::uint8_t> la;
    for (std::uint32_t a = 0; a < 256; ++a) {
        for (std::uint32_t c = 0; c < 256; ++c) la.insert(la.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(a)});
    }
    const auto premultiplied = test::bytes_of(ops::vek_resize::premultiply_alpha(test::image8(256, 256, 2, la)));
    for (std::uint32_t i = 0; i < 65536; ++i) {
        const std::uint32_t c = i % 256, a = i / 256;
        // For c = 200 and a = 128 the formula gives (25,600 + 127) / 255 = 100 in integer
        // division, the rounded value of 100.39. Adding 127 before dividing is what rounds instead
        // of cutting off.
        ASSERT_EQ(premultiplied[2 * i], (c * a + 127) / 255) << c << " " << a;
    }
}

// Grids follow from the variant's name. The arguments are input size, output size, the rows the
// pass covers and the device's limit for one side.
TEST(GpuEncode, GridsByVariant) {
    constexpr std::uint32_t L = 65'535;
    // 2048 x 2048 is 4,194,304 pixels, and 256 groups means 16,384 pixels for each. The small and
    // the empty image still get one group, so a later step finds this one's output in place.
    EXPECT_EQ(*dispatch_grid("__internal_equalize_histogram", {2048, 2048}, {2048, 2048}, 2048, L), (Grid{256, 1}));
    EXPECT_EQ(*dispatch_grid("__internal_equalize_histogram", {10, 10}, {10, 10}, 10, L), (Grid{1, 1}));
    EXPECT_EQ(*dispatch_grid("__internal_equalize_histogram", {0, 10}, {0, 10}, 10, L), (Grid{1, 1}));
    EXPECT_EQ(*dispatch_grid("__internal_histogram_clear", {99, 99}, {99, 99}, 99, L), (Grid{1, 1}));
    // The pass is 33 columns by 40 rows, three tiles each way. The rows come from the fourth
    // argument: the input's 90 would give 6 and the output's 20 would give 2.
    EXPECT_EQ(*dispatch_grid("__internal_resize_h", {100, 90}, {33, 20}, 40, L), (Grid{3, 3}));
    EXPECT_EQ(*dispatch_grid("Multiply", {17, 33}, {17, 33}, 33, L), (Grid{2, 3}));
    // A packed variant without a plan of its own must be refused. Falling back to the tile grid
    // would dispatch a count that has nothing to do with how that shader indexes.
    const auto missing = dispatch_grid("__internal_point_rgb_packed", {4, 4}, {4, 4}, 4, L);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "packed-RGB point shader has no checked output plan");
}

// The packed Transform members: 64 invocations a workgroup of four output pixels
// (two of LA), spread over rows of the grid past the limit.
TEST(GpuEncode, PackedTransformGrids) {
    // `limit` is the largest number of workgroups on one side. The input size is the same 7 x 7
    // for each row, since the grid of these members depends on the output.
    struct Row {
        std::string_view variant;
        Dims out;
        std::uint32_t limit;
        Grid grid;
    };
    // A group covers 64 x 4 = 256 pixels, or 128 for LA: 257 pixels need 2 groups, or 3 for LA. A
    // million pixels need 3,907 groups, which under a limit of 100 make 40 lines of 100; for LA it
    // is 7,813 groups and 79 lines.
    for (const Row& r : {Row{"__internal_transform_l_nearest_packed", {256, 1}, 65'535, {1, 1}},
                         Row{"__internal_transform_l_nearest_packed", {257, 1}, 65'535, {2, 1}},
                         Row{"__internal_transform_la_nearest_packed", {257, 1}, 65'535, {3, 1}},
                         Row{"__internal_transform_rgb_nearest_packed", {13, 11}, 65'535, {1, 1}},
                         Row{"__internal_transform_rgb_nearest_packed", {1000, 1000}, 100, {100, 40}},
                         Row{"__internal_transform_la_nearest_packed", {1000, 1000}, 100, {100, 79}}}) {
        const auto grid = dispatch_grid(r.variant, {7, 7}, r.out, 7, r.limit);
        ASSERT_TRUE(grid) << r.variant;
        EXPECT_EQ(*grid, r.grid) << r.variant << " " << r.out.first << "x" << r.out.second;
    }
    // The same 3,907 groups do not fit a grid of 15 x 15 = 225, so spreading them over more lines
    // no longer helps and planning fails.
    const auto too_many = dispatch_grid("__internal_transform_l_nearest_packed", {7, 7}, {1000, 1000}, 7, 15);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message(), "GPU packed Transform dispatch exceeds adapter workgroup limits");
    // The RGB member counts bytes in 32 bits.
    const auto wide = dispatch_grid("__internal_transform_rgb_nearest_packed", {7, 7}, {65'536, 21'846}, 7, 65'535);
    // 65,536 x 21,846 pixels at 3 bytes is 4,295,098,368, just above 2^32 = 4,294,967,296. The
    // grid itself would fit, with about 5.6 million groups under a limit of 65,535 a side, so it
    // is the byte count that refuses.
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message(), "GPU packed Transform dimensions exceed shader indexing limits");
}


TEST(GpuAuxiliary, GeneratedInputsAndTheirShapes) {
    // The LAB grid: L + a * 65536, then b, for each node.
    const auto& words = lab::gpu_table_words();
    // 71,874 words are two for each of 35,937 nodes. A node has three 16-bit values, so the first
    // word holds two of them and the second holds one.
    ASSERT_EQ(words.size(), 71'874u);
    // Reads one little-endian 16-bit value by its index. The shift binds tighter than the bitwise
    // or, so the high byte is moved before the two are joined. Node 100 starts at value 300, three
    // for each node.
    auto value = [](std::size_t i) { return lab::LUT_BYTES_LE[2 * i] | lab::LUT_BYTES_LE[2 * i + 1] << 8; };
    EXPECT_EQ(words[2 * 100], static_cast<std::uint32_t>(value(300) + value(301) * 65536));
    EXPECT_EQ(words[2 * 100 + 1], static_cast<std::uint32_t>(value(302)));
    const auto lab_aux = *extract_auxiliary_images(P::ConvertLab{}, 4, 4);
    // The table travels as an image one row high with a pixel for each word, so its byte size is 4
    // x 71,874 = 287,496. The shape check must accept it for a 4 x 4 primary, as its size has
    // nothing to do with the image.
    EXPECT_EQ(lab_aux.second->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{71'874, 1}));
    EXPECT_EQ(lab_aux.second->as_bytes().size(), 287'496u);
    EXPECT_TRUE(gpu_auxiliary_shapes_are_safe(P::ConvertLab{}, lab_aux.second.get(), nullptr, 4, 4));

    const auto noise = *extract_auxiliary_images(P::EffectNoise{.sigma = 10.0}, 5, 3);
    ASSERT_TRUE(noise.second);
    EXPECT_EQ(noise.second->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{5, 3}));
    // Each noise pixel has four bytes. The second must be 0 and the alpha byte 255, while the
    // noise values themselves are random and are not checked.
    for (std::size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(noise.second->as_bytes()[4 * i + 1], 0);
        EXPECT_EQ(noise.second->as_bytes()[4 * i + 3], 255);
    }

    // Merge: one band has no second image; bands of another size are refused.
    const auto band = shared(test::random_image8(DynamicVariant::ImageLuma8, 3, 2, 1));
    const auto other = shared(test::random_image8(DynamicVariant::ImageLuma8, 2, 2, 1));
    auto merge = [](std::vector<pipeline::SharedImage> bands) {
        return P(P::Merge{.target = 2, .bands = std::make_shared<const std::vector<pipeline::SharedImage>>(std::move(bands)),
                          .mode = "RGB"});
    };
    // The first band of a Merge is the primary image already on the device, so a lone band leaves
    // nothing to send as a second image.
    EXPECT_FALSE(extract_auxiliary_images(merge({band}), 3, 2)->second);
    const auto three = *extract_auxiliary_images(merge({band, band, band}), 3, 2);
    // The two bands after the first have 3 x 2 = 6 samples each and are laid end to end, which
    // gives a 12 x 1 image. Its shape therefore follows the number of bands and not the primary's
    // size.
    EXPECT_EQ(three.second->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{12, 1}));
    const auto mismatched = extract_auxiliary_images(merge({band, other}), 3, 2);
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().message(), "GPU Merge band dimensions do not match");
    EXPECT_EQ(extract_auxiliary_images(merge({}), 3, 2).error().message(), "GPU Merge requires at least one band");

    // Extraction on its own has no canvas to offer a draw operation, so it must report that
    // instead of returning an empty second image, which would look like an operation without
    // auxiliary input.
    const auto draw = extract_auxiliary_images(P::DrawPoint{}, 3, 2);
    ASSERT_FALSE(draw);
    EXPECT_EQ(draw.error().message(), "GPU draw operation is missing its control canvas");
}

// The batch-wide cache holds images that more than one operation uses, so they are uploaded once.
// An image used once stays out and is left to its own chunk.
TEST(GpuAuxiliary, TheBatchCacheKeepsImagesUsedTwice) {
    const auto shared_once = shared(test::random_image8(DynamicVariant::ImageRgba8, 4, 4, 1));
    const auto single = shared(test::random_image8(DynamicVariant::ImageRgba8, 4, 4, 2));
    const P ops[] = {P::Screen{.image = shared_once}, P::Screen{.image = shared_once}, P::Darker{.image = single}};
    std::vector<AuxiliaryImages> aux;
    for (const P& op : ops) aux.push_back(*extract_auxiliary_images(op, 4, 4));
    const auto cache = *GpuAuxiliaryCache::from_batch(ops, aux, 3, 64, 256);
    EXPECT_EQ(cache.img2_ranges.size(), 1u);
    // Ranges are keyed by the address of the extracted image. The first two operations share one
    // pointer and so find the same range; an equal copy at another address would not.
    EXPECT_TRUE(cache.img2_ranges.contains(aux[0].second.get()));
    EXPECT_EQ(cache.img2.size(), 64u);  // 16 words in one 256-byte slot
    EXPECT_TRUE(cache.img3.empty() && cache.lut.empty());
}

TEST(GpuAuxiliary, ShapesOfGeneratedInputs) {
    const auto image = [](std::uint32_t w, std::uint32_t h) {
        return test::random_image8(raster::dynamic::DynamicVariant::ImageRgba8, w, h, 1);
    };
    // The spread map has one entry for each of the 5 x 3 pixels laid out in a single row of 15,
    // while noise keeps the image's own shape. Both hold 15 pixels, so passing the noise image as
    // a map shows that shape is checked and not just the count.
    const auto map = image(15, 1), noise = image(5, 3);
    EXPECT_TRUE(gpu_auxiliary_shapes_are_safe(P::EffectSpread{.distance = 2}, &map, nullptr, 5, 3));
    EXPECT_FALSE(gpu_auxiliary_shapes_are_safe(P::EffectSpread{.distance = 2}, &noise, nullptr, 5, 3));
    // An empty image is safe only without auxiliary images.
    EXPECT_TRUE(gpu_auxiliary_shapes_are_safe(P::EffectSpread{.distance = 2}, nullptr, nullptr, 0, 5));
    EXPECT_FALSE(gpu_auxiliary_shapes_are_safe(P::EffectSpread{.distance = 2}, &map, nullptr, 0, 5));
    EXPECT_TRUE(gpu_auxiliary_shapes_are_safe(P::EffectNoise{}, &noise, nullptr, 5, 3));
    // The vector is made with a length and no images, so its one entry is a null pointer. Only the
    // number of bands matters for this check: a single band must come without a second image.
    const P one_band{P::Merge{.bands = std::make_shared<const std::vector<pipeline::SharedImage>>(1)}};
    EXPECT_TRUE(gpu_auxiliary_shapes_are_safe(one_band, nullptr, nullptr, 5, 3));
    EXPECT_FALSE(gpu_auxiliary_shapes_are_safe(one_band, &map, nullptr, 5, 3));
}

// Compiles the internal variants whose shader families are not embedded yet, so
// their steps can be recorded on the fake layer.
constexpr std::string_view THREE_BINDINGS = R"(
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;
)";

// Records single steps without the driver. Members are initialised in order, each from the one
// before. The buffer set holds 2^22 = 4,194,304 pixels, exactly the 2048 x 2048 of the largest
// image encoded with it.
struct Steps {
    std::shared_ptr<layer::FakeLayer> fake = std::make_shared<layer::FakeLayer>();
    GpuDevice device{fake};
    SharedInner inner = *device.ensure_init();
    BufferPool set = *inner->acquire_buffers(1 << 22);
    Steps() {
        for (const ShaderVariant& v : internal_variants()) {
            // Variants with an embedded shader text are left alone and compile from it later. The
            // others are resolved here under their real names with the three-binding text, so
            // preparation can find a pipeline for them.
            if (embedded_wgsl(v.file).empty()) {
                EXPECT_TRUE(inner->resolve_pipeline(v.variant, v.file, THREE_BINDINGS));
            }
        }
    }
    // The calls of encoding `ops` from parity A.
    std::pair<Result<bool>, std::vector<std::string>> encode(std::span<const P> ops, Dims size, ModeText mode) {
        std::vector<AuxiliaryImages> aux;
        for (const P& op : ops) aux.push_back(*extract_auxiliary_images(op, size.first, size.second));
        const auto prepared = prepare_batch(*inner, ops, aux, size, 0, mode, set, GpuAuxiliaryCache{});
        // This is an EXPECT because ASSERT returns from the function without a value and so cannot
        // be used in one that returns a result.
        EXPECT_TRUE(prepared) << prepared.error().message();
        const std::size_t before = fake->calls().size();
        Recording recording(*inner, "gpu_batch_encoder");
        auto r = encode_batch(*inner, recording, ops, *prepared, true, mode);
        const auto all = fake->calls();
        std::vector<std::string> calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        // Drops the line for creating the encoder, so the first entry a test sees is the first
        // command of the operation itself. The histogram test depends on this when it looks at the
        // front of the list.
        if (!calls.empty() && calls.front() == "create_command_encoder gpu_batch_encoder") calls.erase(calls.begin());
        return {std::move(r), std::move(calls)};
    }
};

// Counts by prefix, so "dispatch " matches grids of any size while a longer text picks one grid. A
// prefix also matches longer labels, which matters for pass names that extend one another.
std::size_t count_of(const std::vector<std::string>& calls, std::string_view prefix) {
    return static_cast<std::size_t>(std::ranges::count_if(calls, [&](const std::string& c) { return c.starts_with(prefix); }));
}

TEST(GpuEncode, BlurAndHistogramStepsRecordTheirDispatches) {
    Steps s;
    const P blur[] = {P::GaussianBlur{.radius = 2.0f}};
    auto [parity, calls] = s.encode(blur, {40, 30}, "L");
    ASSERT_TRUE(parity) << parity.error().message();
    EXPECT_TRUE(*parity);  // six flips
    EXPECT_EQ(count_of(calls, "dispatch "), 6u);
    // The six blur dispatches share a single pass, unlike separate operations, which open a pass
    // each.
    EXPECT_EQ(count_of(calls, "begin_compute_pass gpu_batch_compute"), 1u);

    const P equalize[] = {P::Equalize{}};
    std::tie(parity, calls) = s.encode(equalize, {2048, 2048}, "L");
    ASSERT_TRUE(parity) << parity.error().message();
    EXPECT_FALSE(*parity);  // only the remap flips
    // The clear must be the very first command. The gather step adds to the histogram, so counts
    // left from an earlier batch would otherwise be included.
    EXPECT_EQ(calls.front(), "clear_buffer");
    EXPECT_EQ(count_of(calls, "dispatch "), 3u);
    EXPECT_EQ(count_of(calls, "dispatch 256x1x1"), 1u);  // the gather

    const P autocontrast[] = {P::Autocontrast{.cutoff = 2.0}};
    std::tie(parity, calls) = s.encode(autocontrast, {10, 10}, "L");
    ASSERT_TRUE(parity) << parity.error().message();
    // The steps that build the histogram and its table write other buffers than the image, so four
    // dispatches still make only one swap and the result ends in B.
    EXPECT_FALSE(*parity);
    EXPECT_EQ(count_of(calls, "clear_buffer"), 0u);
    EXPECT_EQ(count_of(calls, "dispatch "), 4u);
}

TEST(GpuEncode, ResizeAndPadStepsBindTheirCoefficients) {
    Steps s;
    const P resize[] = {P::Resize{.filter = 1, .width = 5, .height = 40}};
    auto [parity, calls] = s.encode(resize, {10, 20}, "RGB");
    ASSERT_TRUE(parity) << parity.error().message();
    // Both passes write the image, so the two swaps bring the result back to A. The Pad below adds
    // a placement, a third swap, and ends in B.
    EXPECT_TRUE(*parity);
    // Horizontal over the 20 source rows, then vertical to 40 rows.
    EXPECT_EQ(count_of(calls, "dispatch 1x2x1"), 1u);
    EXPECT_EQ(count_of(calls, "dispatch 1x3x1"), 1u);
    EXPECT_EQ(count_of(calls, "begin_compute_pass gpu_batch_compute"), 1u);
    // Typed: "F" splits the two passes.
    std::tie(parity, calls) = s.encode(resize, {10, 20}, "F");
    ASSERT_TRUE(parity) << parity.error().message();
    // For "F" the passes carry labels of their own, so the two can be told apart in the log. The
    // "RGB" run above put both into one pass.
    EXPECT_EQ(count_of(calls, "begin_compute_pass gpu_batch_compute_resize_h"), 1u);
    EXPECT_EQ(count_of(calls, "begin_compute_pass gpu_batch_compute_resize_v"), 1u);

    // Pad: the two resize passes, then the placement; a contain size equal to the input: the placement only.
    const P pad[] = {P::Pad{.filter = 1, .width = 80, .height = 80, .centering_x = 0.5, .centering_y = 0.5}};
    std::tie(parity, calls) = s.encode(pad, {100, 50}, "RGB");
    ASSERT_TRUE(parity) << parity.error().message();
    EXPECT_EQ(count_of(calls, "dispatch "), 3u);
    EXPECT_FALSE(*parity);
    // The canvas is as wide as the 100 x 50 input, so the contained image is the input itself and
    // both resize passes are left out.
    const P same[] = {P::Pad{.filter = 1, .width = 100, .height = 80}};
    std::tie(parity, calls) = s.encode(same, {100, 50}, "RGB");
    ASSERT_TRUE(parity) << parity.error().message();
    EXPECT_EQ(count_of(calls, "dispatch "), 1u);
}

TEST(GpuPrepare, ABoxedResizeCarriesItsRowWindowInHeaderWordThree) {
    Steps s;
    const P box[] = {P::ResizeBox{.filter = 4, .width = 10, .height = 6, .left = 0, .upper = 40, .right = 10, .lower = 100}};
    // A boxed resize has no auxiliary image, but the list must still have an entry for each
    // operation, so one empty entry is passed.
    std::vector<AuxiliaryImages> aux(1);
    const auto prepared = prepare_batch(*s.inner, box, aux, {10, 200}, 3, "RGBA", s.set, GpuAuxiliaryCache{});
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_TRUE(prepared->row_windows[0].present);
    EXPECT_EQ(prepared->row_windows[0].first_row, 40u);
    std::uint32_t word3 = 0;
    // Header word 3 starts at byte 12. The shader adds the value to the relative rows of the
    // table, so it must equal `first_row`; a 0 here would make the pass read the top of the image
    // instead of the box.
    std::memcpy(&word3, s.fake->buffer(prepared->params_buffer)->bytes.data() + 12, 4);
    EXPECT_EQ(word3, 40u);
}

TEST(GpuPlacement, ParameterBlocksByKind) {
    const P pad{P::Pad{.filter = 1, .width = 80, .height = 80, .centering_x = 0.5, .centering_y = 0.5}};
    // After the header (100, 50, code 2, 0) come the contained size 80 x 40, then the canvas 80 x
    // 80, the opaque black fill, the offset (0, 20), and last the output size. The words match the
    // geometry and fill functions tested above.
    EXPECT_EQ(*gpu_parameter_block(pad, {.in = {100, 50}, .out = {80, 80}, .mode_code = 2, .mode = "RGB"}),
              (std::vector<std::uint32_t>{100, 50, 2, 0, 80, 40, 3, 0, 80, 80, 0xFF000000u, 0, 20, 80, 80}));
    EXPECT_EQ(gpu_parameter_block(P::Pad{.width = 0, .height = 8}, {.in = {4, 4}, .out = {0, 8}}).error().message(),
              "GPU Pad has no safe geometry");
    const P nearest{P::Resize{.filter = 0, .width = 3, .height = 2}};
    EXPECT_EQ(*gpu_parameter_block(nearest, {.in = {6, 4}, .out = {3, 2}, .mode_code = 8, .mode = "F"}),
              (std::vector<std::uint32_t>{6, 4, 8, 0, 3, 2, 4, 7, 3, 2}));
    // Contrast reads the host's table from its auxiliary words; the block carries the factor.
    EXPECT_EQ(*gpu_parameter_block(P::Contrast{.factor = 1.5}, {.in = {4, 4}, .out = {4, 4}}),
              (std::vector<std::uint32_t>{4, 4, 0, 0, std::bit_cast<std::uint32_t>(1.5f), 4, 4}));
    // An Autocontrast mask without a set byte: low = high = count = 0, with the mask flag.
    const auto empty_mask = test::image8(2, 2, 1, std::vector<std::uint8_t>(4, 0));
    // The mask has the right size but selects no pixel. The block must then hold plain zeros where
    // the measured values would be, since there is no lowest or highest sample to take.
    const auto block = *gpu_parameter_block(P::Autocontrast{.cutoff = 5.0}, {.in = {2, 2}, .out = {2, 2}, .third = &empty_mask});
    EXPECT_EQ((std::vector<std::uint32_t>(block.begin() + 3, block.begin() + 8)),
              (std::vector<std::uint32_t>{1, std::bit_cast<std::uint32_t>(5.0f), 0, 0, 0}));
    const auto other = test::image8(3, 2, 1, std::vector<std::uint8_t>(6, 1));
    EXPECT_EQ(gpu_parameter_block(P::Autocontrast{}, {.in = {2, 2}, .out = {2, 2}, .third = &other}).error().message(),
              "Autocontrast mask dimensions do not match image");
    const P lut{P::Color3DLut{.size = {2, 17, 0}, .channels = 3, .source_mode = pipeline::PixelMode::CMYK}};
    const auto c = *gpu_parameter_block(lut, {.in = {1, 1}, .out = {1, 1}, .mode_code = 2});
    // The operation's own source mode overrides the code passed in: 2 was given, and the block
    // holds 4.
    EXPECT_EQ(c[2], 4u);  // CMYK source
    // The sizes 2, 17 and 0 are followed by the channel count and one factor for each axis. The
    // factors equal 1,028 x (size - 1), which gives 1,028 and 16,448. A size of 0 gives 0 and does
    // not wrap around below zero.
    EXPECT_EQ((std::vector<std::uint32_t>(c.begin() + 4, c.begin() + 11)),
              (std::vector<std::uint32_t>{2, 17, 0, 3, 1028, 16448, 0}));
}

// The Contrast midpoint comes from the image the Contrast sees: the input, or the
// input after one leading PutPixel, drawn on the host.
TEST(GpuContrastMean, TakenWhereTheHostHoldsTheImage) {
    const DynamicImage l = *raster::buffer::Luma8Buffer::from_raw(2, 1, std::vector<std::uint8_t>{10, 30});
    const P contrast = P::Contrast{.factor = 2.0};
    // Turns the result into an optional integer, so that the cases read as a list: a number where
    // the host can know the midpoint, and nothing where the Contrast would see an image that
    // exists only on the device.
    const auto mean = [&](std::vector<P> ops) -> std::optional<int> {
        const auto base = gpu_contrast_mean_after_exact_prefix(l, ops, "L");
        if (!base) return std::nullopt;
        return base->mean;
    };
    // The samples 10 and 30 have a mean of 20. What follows the Contrast does not matter, since
    // the midpoint is taken before it. In the next case PutPixel replaces the 10 with 50, and the
    // mean of 50 and 30 is 40.
    EXPECT_EQ(mean({contrast, P::Invert{}}), 20);
    EXPECT_EQ(mean({P::PutPixel{.x = 0, .y = 0, .value = 50}, contrast}), 40);
    EXPECT_EQ(mean({P::PutPixel{.index_write = true, .x = 0, .y = 0, .value = 50}, contrast}), std::nullopt);
    EXPECT_EQ(mean({P::PutPixel{.x = 5, .y = 0, .value = 50}, contrast}), std::nullopt);  // outside: the CPU fails
    EXPECT_EQ(mean({P::Invert{}, contrast}), std::nullopt);
    // The second Contrast would need the mean of the first one's output, which the host does not
    // hold, so the batch as a whole gets no midpoint.
    EXPECT_EQ(mean({contrast, contrast}), std::nullopt);
    EXPECT_EQ(mean({P::Invert{}}), std::nullopt);
    // An image without pixels has no mean, and the function must say so instead of dividing by
    // zero.
    EXPECT_FALSE(gpu_contrast_mean(*raster::buffer::Luma8Buffer::from_raw(0, 0, {}), "L"));
}

}  // namespace gpu_batch_test
}  // namespace zarvel
