// Planning and execution over back ends, real and fake: routing, pinning, hand-offs.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "compute/mod.hpp"
#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_gpu/mod.hpp"
#include <algorithm>

#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "compute_test_util.hpp"

namespace compute_dispatch_test {

using namespace zarvel;
using compute::Backend;
using compute::ExecutionPlan;
using compute::ModeName;
using compute::OpSpan;
using pipeline::PipelineOp;
using pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;
namespace reg = compute::registry;
using raster::dynamic::DynamicVariant;

// Sets the process-wide active set for one test and restores {CPU} afterwards.
struct ActiveSet {
    explicit ActiveSet(std::initializer_list<Backend> set) { assign(set); }
    // Goes back to {CPU} and not to the set found on entry, so an ActiveSet nested inside another
    // would leave {CPU} behind instead of the outer set.
    ~ActiveSet() { assign({Backend::Cpu}); }
    static void assign(std::initializer_list<Backend> set) {
        // Emptying the set first makes the outcome independent of what was active before, and
        // assign({}) leaves nothing active. The results are dropped because removing a back end
        // that is not there merely reports false.
        for (Backend b : {Backend::Cpu, Backend::Gpu, Backend::Simd}) (void)compute::deactivate_backend(b);
        for (Backend b : set) (void)compute::activate_backend(b);
    }
};

// A back end that supports the kinds it is given and runs a batch by inverting
// (so results show which back end ran), logging every call.
class Fake final : public compute::BackendImpl {
public:
    Fake(Backend name, std::uint8_t priority, std::set<PipelineOpKind> kinds)
        : name_(name), priority_(priority), kinds_(std::move(kinds)) {}
    Backend name() const override { return name_; }
    std::uint8_t priority() const override { return priority_; }
    // Logs the question before answering it, so the length of asked shows how far planning walked
    // through a list, refusals included.
    Result<bool> supports(const PipelineOp& op) const override {
        asked.push_back(op.kind());
        return kinds_.contains(op.kind());
    }
    // Runs whatever it is handed without looking at kinds_, so splitting and routing are entirely
    // up to the caller. The batch is logged before the failure check, so a refused batch still
    // counts in batches.
    Result<DynamicImage> execute_batch(OpSpan ops, compute::BatchInput input, ModeName) const override {
        const DynamicImage& image = input.image();
        batches.emplace_back(ops.begin(), ops.end());
        for (const auto& op : ops) {
            // Opens and closes one record per operation, which gives the dispatcher's hand-off
            // counts something to attach to. The tests that read telemetry after running on fakes
            // find these records.
            compute::begin_pipeline_operation_telemetry(compute::registry::variant_key(op));
            compute::finish_pipeline_operation_telemetry();
        }
        // The kind and the leading "SIMD " together mark this as a refusal that the dispatcher may
        // answer by running the batch on the CPU back end.
        if (fail) return std::unexpected(error::not_implemented("SIMD refused"));
        DynamicImage out = image;
        const auto bytes = *out.as_bytes_mut();
        // Adds one to the byte, with 255 wrapping to 0. Size and layout stay those of the input,
        // whatever the operations ask for; the layout test relies on that to get luma pixels out
        // of a Convert to RGB.
        for (auto& b : bytes) b = static_cast<std::uint8_t>(b + 1);
        return out;
    }
    // Goes through execute_batch after counting, so a strict run shows up in both strict_calls and
    // batches.
    Result<DynamicImage> execute_batch_strict(OpSpan ops, compute::BatchInput image, ModeName mode) const override {
        ++strict_calls;
        return execute_batch(ops, image, mode);
    }
    std::optional<std::string> unavailable_reason() const override { return unavailable; }
    // The logs are mutable because the dispatcher reaches a back end through a const pointer and
    // the logging methods are const.
    mutable std::vector<PipelineOpKind> asked;
    // Empty means available. When set, planning reports this text as the fallback reason in place
    // of the operation the fake refuses.
    std::optional<std::string> unavailable;
    mutable std::vector<std::vector<PipelineOp>> batches;
    mutable int strict_calls = 0;
    bool fail = false;

private:
    Backend name_;
    std::uint8_t priority_;
    std::set<PipelineOpKind> kinds_;
};

const std::set<PipelineOpKind> ALL_USED{PipelineOpKind::Invert, PipelineOpKind::Resize, PipelineOpKind::Flip,
                                        PipelineOpKind::Eval};

// The three fakes in priority order, 100, 50, 0. The list points at the members, so a copied Fakes
// would still point into the original. Replacing a member by assignment, as in f.gpu = Fake(...),
// keeps its address and the list valid, and also clears that fake's logs.
struct Fakes {
    Fake gpu{Backend::Gpu, 100, ALL_USED};
    Fake simd{Backend::Simd, 50, ALL_USED};
    Fake cpu{Backend::Cpu, 0, ALL_USED};
    std::vector<const compute::BackendImpl*> list{&gpu, &simd, &cpu};
};

const std::vector<PipelineOp> INVERT_FLIP{PipelineOp::Invert{}, PipelineOp::Flip{}};

// Builds a plan by hand so that execution tests depend neither on planning nor on the active set.
// A requested value of BACKEND_NONE means the back end was not pinned; 1 pins the GPU and 2 pins
// SIMD.
ExecutionPlan plan_on(Backend b, std::uint8_t requested = compute::BACKEND_NONE) {
    ExecutionPlan p;
    p.backend = b;
    p.requested_backend = requested;
    return p;
}

// Parsing ignores case but otherwise wants the exact name: spaces are not trimmed and "gpus" does
// not match on its prefix. The list comes highest priority first, the order in which planning
// walks it.
TEST(Backends, NamesParseAndList) {
    EXPECT_EQ(compute::parse_backend("CPU"), Backend::Cpu);
    EXPECT_EQ(compute::parse_backend("Simd"), Backend::Simd);
    EXPECT_EQ(compute::parse_backend(" cpu"), std::nullopt);
    EXPECT_EQ(compute::parse_backend(""), std::nullopt);
    EXPECT_EQ(compute::parse_backend("gpus"), std::nullopt);
    EXPECT_EQ(compute::display_name(Backend::Simd), "Simd");
    const auto list = compute::backends();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->name(), Backend::Gpu);
    EXPECT_EQ(list[1]->name(), Backend::Simd);
    EXPECT_EQ(list[2]->name(), Backend::Cpu);
}

// The bool from activate and deactivate tells whether the set changed, not whether the call
// worked. The reported order is by identity, Simd (2) before Gpu (1), and so differs from the
// priority order of backends(), where the GPU leads.
TEST(Backends, ActiveSetReportsByIdentityLargestFirst) {
    ActiveSet scope{Backend::Cpu};
    EXPECT_EQ(*compute::active_backends(), std::vector<Backend>{Backend::Cpu});
    EXPECT_TRUE(*compute::activate_backend(Backend::Gpu));
    EXPECT_TRUE(*compute::activate_backend(Backend::Simd));
    EXPECT_FALSE(*compute::activate_backend(Backend::Simd));  // already present
    EXPECT_EQ(*compute::active_backends(), (std::vector<Backend>{Backend::Simd, Backend::Gpu, Backend::Cpu}));
    EXPECT_TRUE(*compute::deactivate_backend(Backend::Cpu));
    EXPECT_FALSE(*compute::deactivate_backend(Backend::Cpu));
    EXPECT_EQ(*compute::active_backends(), (std::vector<Backend>{Backend::Simd, Backend::Gpu}));
    // The CPU gets no special treatment in the set: it can be removed like the others, leaving the
    // set empty.
    ActiveSet::assign({});
    EXPECT_TRUE(compute::active_backends()->empty());
}

TEST(Planning, DefaultStateRunsOnTheCpu) {
    ActiveSet scope{Backend::Cpu};
    const auto plan = compute::prepare_execution(INVERT_FLIP, compute::BACKEND_NONE);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->backend, Backend::Cpu);
    EXPECT_EQ(plan->fallback_reason, std::nullopt);
    EXPECT_EQ(plan->route_ns, 0u);  // telemetry off: the clock is not read
    EXPECT_EQ(plan->validation_ns, 0u);
    // An operation without an executor fails planning.
    {
        const test::UnwiredOp unwired;
        // Invert has an executor, so the failure shows that a single operation without one is
        // enough to fail the whole list.
        const std::vector<PipelineOp> missing{PipelineOp::Invert{}, unwired.op};
        const auto bad = compute::prepare_execution(missing, compute::BACKEND_NONE);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind(), error::VekErrorKind::ValueError);
        EXPECT_EQ(bad.error().message(), "CPU: no native impl for " + unwired.name());
    }
    // Every back end active, an operation neither the GPU nor the SIMD back end
    // takes: the GPU's reason names its failed start-up (no runtime is recorded
    // here), which comes before any operation it refuses.
    const test::NoSimdDrawPoint no_simd;
    // Widens the set inside the running scope; the destructor of scope still brings it back to
    // {CPU}.
    ActiveSet::assign({Backend::Cpu, Backend::Simd, Backend::Gpu});
    // The fallback reason expected below is the text of a failed start-up, so the test first makes
    // sure that start-up does fail here.
    ASSERT_FALSE(compute::pool_gpu::GpuPool::ensure_init());
    const std::vector<PipelineOp> points{PipelineOp::DrawPoint{}, PipelineOp::DrawPoint{.ink = 7}};
    const auto all = compute::prepare_execution(points, compute::BACKEND_NONE);
    EXPECT_EQ(all->backend, Backend::Cpu);
    EXPECT_EQ(all->fallback_reason,
              "GPU device unavailable: GPU adapter not available: requested={vulkan}, enabled={}, enumerated=0 "
              "adapters=[]");
}

TEST(Planning, WalksActiveBackEndsInPriorityOrder) {
    {
        // The GPU fake leads the list but is not active, so it is passed over without being asked.
        // Nothing active was refused on the way to SIMD, hence no fallback reason.
        ActiveSet scope{Backend::Simd, Backend::Cpu};
        Fakes f;
        const auto plan = compute::detail::prepare_execution_in(f.list, INVERT_FLIP, compute::BACKEND_NONE);
        EXPECT_EQ(plan->backend, Backend::Simd);
        EXPECT_EQ(plan->fallback_reason, std::nullopt);
        EXPECT_TRUE(f.gpu.asked.empty());
        EXPECT_TRUE(f.cpu.asked.empty());  // a chosen back end skips validation
    }
    {
        // The GPU must take the complete list: it accepts Invert, refuses Flip and is never asked
        // about Eval, which makes two questions for three operations. SIMD could take over but is
        // not active, so the CPU does.
        ActiveSet scope{Backend::Gpu, Backend::Cpu};
        Fakes f;
        f.gpu = Fake(Backend::Gpu, 100, {PipelineOpKind::Invert});
        const std::vector<PipelineOp> ops{PipelineOp::Invert{}, PipelineOp::Flip{}, PipelineOp::Eval{}};
        const auto plan = compute::detail::prepare_execution_in(f.list, ops, compute::BACKEND_NONE);
        EXPECT_EQ(plan->backend, Backend::Cpu);
        EXPECT_EQ(plan->fallback_reason, "GPU does not support Flip");
        EXPECT_EQ(f.gpu.asked.size(), 2u);  // not asked past its first refusal
    }
    {
        // SIMD is chosen when it supports at least one operation, unlike the GPU, because
        // execution can run the rest on the CPU. Here Eval alone is enough. The reason still names
        // the GPU's refusal, as that is the back end that was passed over.
        ActiveSet scope{Backend::Gpu, Backend::Simd, Backend::Cpu};
        Fakes f;
        f.gpu = Fake(Backend::Gpu, 100, {PipelineOpKind::Invert});
        f.simd = Fake(Backend::Simd, 50, {PipelineOpKind::Eval});  // supports one of three
        const std::vector<PipelineOp> ops{PipelineOp::Invert{}, PipelineOp::Flip{}, PipelineOp::Eval{}};
        const auto plan = compute::detail::prepare_execution_in(f.list, ops, compute::BACKEND_NONE);
        EXPECT_EQ(plan->backend, Backend::Simd);
        EXPECT_EQ(plan->fallback_reason, "GPU does not support Flip");
        EXPECT_EQ(f.simd.asked.size(), 3u);  // SIMD looks at every operation
        // A back end that can take nothing for now names why instead.
        f.gpu = Fake(Backend::Gpu, 100, {});
        // Without this text the reason would be the refusal of Invert, since the new fake supports
        // no kinds.
        f.gpu.unavailable = "GPU device unavailable: Destroyed: Device destroyed";
        const auto failed = compute::detail::prepare_execution_in(f.list, ops, compute::BACKEND_NONE);
        EXPECT_EQ(failed->backend, Backend::Simd);
        EXPECT_EQ(failed->fallback_reason, "GPU device unavailable: Destroyed: Device destroyed");
    }
    {
        ActiveSet scope{Backend::Gpu};
        Fakes f;
        f.gpu = Fake(Backend::Gpu, 100, {});
        const auto plan = compute::detail::prepare_execution_in(f.list, INVERT_FLIP, compute::BACKEND_NONE);
        EXPECT_EQ(plan->backend, Backend::Cpu);  // not active, still the fallback
        EXPECT_EQ(plan->fallback_reason, "GPU does not support Invert");
        // As the fallback, the CPU is asked about both operations, whereas a back end picked in
        // the walk is not validated again.
        EXPECT_EQ(f.cpu.asked.size(), 2u);  // and it validates the list
        // An empty list holds nothing to refuse, so the GPU fake is chosen even though it supports
        // no kinds at all.
        const auto empty = compute::detail::prepare_execution_in(f.list, {}, compute::BACKEND_NONE);
        EXPECT_EQ(empty->backend, Backend::Gpu);
    }
    {
        // With nothing active, no back end was passed over, so the CPU is picked without a reason.
        // The next block has an active GPU and therefore does get one.
        ActiveSet scope{};
        Fakes f;
        const auto plan = compute::detail::prepare_execution_in(f.list, INVERT_FLIP, compute::BACKEND_NONE);
        EXPECT_EQ(plan->backend, Backend::Cpu);
        EXPECT_EQ(plan->fallback_reason, std::nullopt);
    }
    {
        // An active GPU that is missing from the list refuses nothing, yet takes nothing.
        ActiveSet scope{Backend::Gpu};
        Fakes f;
        const std::vector<const compute::BackendImpl*> no_gpu{&f.simd, &f.cpu};
        const auto plan = compute::detail::prepare_execution_in(no_gpu, INVERT_FLIP, compute::BACKEND_NONE);
        EXPECT_EQ(plan->backend, Backend::Cpu);
        EXPECT_EQ(plan->fallback_reason, "no active non-CPU backend supports the complete pipeline");
    }
}

// A pin bypasses the active set: only the CPU is active here, yet pins on the GPU and SIMD are
// honoured. A pin also never falls back while planning; it succeeds or returns an error.
TEST(Planning, PinnedBackEndsAreValidated) {
    ActiveSet scope{Backend::Cpu};
    test::TelemetryOn on;
    Fakes f;
    // Unpinned, one supported operation would be enough for SIMD. Pinned, the refusal of Flip
    // fails the plan.
    f.simd = Fake(Backend::Simd, 50, {PipelineOpKind::Invert});
    const auto pinned_simd = compute::detail::prepare_execution_in(f.list, INVERT_FLIP, 2);
    ASSERT_FALSE(pinned_simd);
    EXPECT_EQ(pinned_simd.error().kind(), error::VekErrorKind::NotImplementedError);
    EXPECT_EQ(pinned_simd.error().message(), "SIMD does not support Flip");
    const auto ops = compute::take_pipeline_telemetry().operations;
    // Only the refused operation is recorded; Invert, which passed, leaves no record.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].operation, "Flip");
    EXPECT_EQ(ops[0].path, "unsupported");

    // Pinned GPU: what it refuses is accepted when the CPU back end has an
    // executor, and the 3x3 and 5x5 filters always.
    f.gpu = Fake(Backend::Gpu, 100, {});
    const std::vector<PipelineOp> gpu_ok{PipelineOp::Invert{}, PipelineOp::Filter3x3{}, PipelineOp::Filter5x5{}};
    const auto plan = compute::detail::prepare_execution_in(f.list, gpu_ok, 1);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->backend, Backend::Gpu);
    // The plan keeps the pin next to the chosen back end because execution needs it to tell a
    // pinned GPU run, which uses the strict form, from a routed one.
    EXPECT_EQ(plan->requested_backend, 1);
    {
        const test::UnwiredOp unwired;
        const std::vector<PipelineOp> gpu_bad{unwired.op};
        // Neither the GPU fake nor the CPU can run this operation, so the pin fails, and the
        // message names the pinned GPU rather than the CPU.
        EXPECT_EQ(compute::detail::prepare_execution_in(f.list, gpu_bad, 1).error().message(),
                  "GPU does not support " + unwired.name());
    }
    // A pinned back end missing from the list.
    const std::vector<const compute::BackendImpl*> only_cpu{&f.cpu};
    EXPECT_EQ(compute::detail::prepare_execution_in(only_cpu, INVERT_FLIP, 2).error().message(),
              "Backend Simd not available");
}

// SIMD takes Invert but not Resize, so [Resize] runs on the CPU and [Invert] on SIMD. The one
// crossing between them is counted on the operation that follows it: 0 for Resize, 1 for Invert.
// One SIMD run is enough for the pipeline to report Simd, with the reason naming the operation
// that went elsewhere.
TEST(Execution, SimdPlanSplitsIntoRunsWithHandOffs) {
    test::TelemetryOn on;
    Fakes f;
    f.simd = Fake(Backend::Simd, 50, {PipelineOpKind::Invert});
    const DynamicImage in = test::random_image8(DynamicVariant::ImageLuma8, 3, 3);
    const ExecutionPlan plan = plan_on(Backend::Simd);
    const std::vector<PipelineOp> ops{PipelineOp::Resize{}, PipelineOp::Invert{}};
    const auto r = compute::detail::execute_prepared_in(f.list, plan, ops, in, std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_EQ(f.cpu.batches.size(), 1u);
    ASSERT_EQ(f.simd.batches.size(), 1u);
    const auto d = compute::take_pipeline_telemetry();
    ASSERT_EQ(d.operations.size(), 2u);
    EXPECT_EQ(d.operations[0].handoff_count, 0u);
    EXPECT_EQ(d.operations[1].operation, "Invert");
    EXPECT_EQ(d.operations[1].handoff_count, 1u);
    ASSERT_TRUE(d.pipeline);
    EXPECT_EQ(d.pipeline->actual_backend, Backend::Simd);
    EXPECT_EQ(d.pipeline->requested_backend, compute::BACKEND_NONE);
    EXPECT_EQ(d.pipeline->operation_count, 2u);
    EXPECT_EQ(d.pipeline->fallback_reason, "exact host semantic control: SIMD image-layout guard for Resize");
}

// A result whose storage is not the one its mode names is an error, on every road, never
// a label over other bytes.
TEST(Execution, AResultOfAnotherLayoutThanItsModeIsAnInternalError) {
    Fakes f;
    const DynamicImage luma = test::random_image8(DynamicVariant::ImageLuma8, 3, 2);
    const std::vector<PipelineOp> to_rgb{PipelineOp::Invert{}, PipelineOp::Convert{.target = 2}};
    // Pins down that target 2 means RGB, since the expected error text below depends on it.
    ASSERT_EQ(pipeline::operation_target_mode(to_rgb[1]), "RGB");
    for (const Backend b : {Backend::Cpu, Backend::Simd, Backend::Gpu}) {
        // Tries each back end routed and then pinned, because the two can take different paths; a
        // pinned GPU, for one, uses the strict form. That makes six runs with the same error.
        for (const std::uint8_t requested : {compute::BACKEND_NONE, static_cast<std::uint8_t>(b)}) {
            const auto r = compute::detail::execute_prepared_in(f.list, plan_on(b, requested), to_rgb, luma, "L");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), error::VekErrorKind::InternalError);
            EXPECT_EQ(r.error().message(), "Convert left ImageLuma8 pixels under the mode RGB");
        }
    }
    // A layout that fits passes.
    EXPECT_TRUE(compute::detail::execute_prepared_in(f.list, plan_on(Backend::Cpu), INVERT_FLIP, luma, "P"));
    // Storage follows the bytes a pixel takes, not its meaning: "1" still uses a whole byte, and
    // "F" keeps its four-byte value in ImageRgba8, the same storage as "CMYK".
    for (const auto& [mode, variant] : std::initializer_list<std::pair<std::string_view, DynamicVariant>>{
             {"1", DynamicVariant::ImageLuma8}, {"PA", DynamicVariant::ImageLumaA8}, {"LAB", DynamicVariant::ImageRgb8},
             {"CMYK", DynamicVariant::ImageRgba8}, {"F", DynamicVariant::ImageRgba8},
             {"I;16B", DynamicVariant::ImageLuma16}}) {
        EXPECT_EQ(compute::mode_storage(mode), variant) << mode;
    }
}

// Resize may join a run but closes it, so Invert, Resize, Invert becomes runs of two and one. The
// SIMD fake supports all three, so the split does not come from a refusal.
TEST(Execution, RunsGrowOnlyPastLayoutPreservingOperations) {
    Fakes f;
    const DynamicImage in = test::random_image8(DynamicVariant::ImageLuma8, 3, 3);
    const ExecutionPlan plan = plan_on(Backend::Simd);
    const std::vector<PipelineOp> ops{PipelineOp::Invert{}, PipelineOp::Resize{}, PipelineOp::Invert{}};
    ASSERT_TRUE(compute::detail::execute_prepared_in(f.list, plan, ops, in, std::nullopt));
    ASSERT_EQ(f.simd.batches.size(), 2u);
    EXPECT_EQ(f.simd.batches[0].size(), 2u);  // [Invert, Resize]
    EXPECT_EQ(f.simd.batches[1].size(), 1u);
    EXPECT_TRUE(f.cpu.batches.empty());

    // A SIMD refusal ("SIMD " NotImplementedError) re-runs each batch on the CPU back end.
    Fakes g;
    g.simd.fail = true;
    const auto r = compute::detail::execute_prepared_in(g.list, plan, ops, in, std::nullopt);
    ASSERT_TRUE(r);
    // The CPU receives the same two batches that SIMD refused: the split is kept, and the first
    // refusal does not move the rest of the list over in one piece.
    ASSERT_EQ(g.cpu.batches.size(), 2u);
    EXPECT_EQ(g.cpu.batches[0].size(), 2u);
}

// Flip lets the run continue and Resize ends it, so four operations become batches of three and
// one. The work never leaves the CPU, which is why the hand-off counts stay zero and the actual
// backend is Cpu although the plan said Simd.
TEST(Execution, RefusedEverywhereMakesCpuRunsWithoutHandOffs) {
    test::TelemetryOn on;
    Fakes f;
    f.simd = Fake(Backend::Simd, 50, {});
    const DynamicImage in = test::random_image8(DynamicVariant::ImageLuma8, 3, 3);
    const std::vector<PipelineOp> ops{PipelineOp::Invert{}, PipelineOp::Flip{}, PipelineOp::Resize{},
                                      PipelineOp::Invert{}};
    ASSERT_TRUE(compute::detail::execute_prepared_in(f.list, plan_on(Backend::Simd), ops, in, std::nullopt));
    ASSERT_EQ(f.cpu.batches.size(), 2u);  // [Invert, Flip, Resize], then [Invert]
    EXPECT_EQ(f.cpu.batches[0].size(), 3u);
    const auto d = compute::take_pipeline_telemetry();
    for (const auto& r : d.operations) EXPECT_EQ(r.handoff_count, 0u);
    EXPECT_EQ(d.pipeline->actual_backend, Backend::Cpu);
    EXPECT_EQ(d.pipeline->fallback_reason, "exact host semantic control: SIMD image-layout guard for Invert");
}

// The strict form is tied to the pin, not to the GPU itself. The second, unpinned run leaves
// strict_calls at 1 but raises batches to 2, as the strict form logs a batch too.
TEST(Execution, PinnedGpuUsesTheStrictForm) {
    Fakes f;
    const DynamicImage in = test::random_image8(DynamicVariant::ImageLuma8, 3, 3);
    ASSERT_TRUE(compute::detail::execute_prepared_in(f.list, plan_on(Backend::Gpu, 1),
                                                     INVERT_FLIP, in, std::nullopt));
    EXPECT_EQ(f.gpu.strict_calls, 1);
    ASSERT_TRUE(compute::detail::execute_prepared_in(f.list, plan_on(Backend::Gpu), INVERT_FLIP, in, std::nullopt));
    EXPECT_EQ(f.gpu.strict_calls, 1);
    EXPECT_EQ(f.gpu.batches.size(), 2u);
}

TEST(Execution, TheRealGpuBackEndHandsBatchesToTheCpu) {
    const DynamicImage in = test::random_image8(DynamicVariant::ImageRgba8, 2, 2);
    // An Expand with unequal borders has no shader: the batch is refused before any
    // device is asked for.
    const std::vector<PipelineOp> invert_expand{PipelineOp::Invert{},
                                                PipelineOp::Expand{.left = 1, .top = 2, .right = 1, .bottom = 2}};
    // The reference result is computed before telemetry is switched on, so that its records do not
    // mix with those of the run under test.
    const DynamicImage expected = *compute::pool_cpu::CpuPool{}.execute_batch(invert_expand, in, std::nullopt);
    test::TelemetryOn on;
    // Unlike a pinned SIMD back end, a pinned GPU does not fail on a batch it refuses. The whole
    // batch goes to the CPU, Invert included, although Expand alone is the cause.
    const auto r = compute::execute_prepared(plan_on(Backend::Gpu, 1), invert_expand, in, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, expected);
    const auto d = compute::take_pipeline_telemetry();
    ASSERT_TRUE(d.pipeline);
    EXPECT_EQ(d.pipeline->actual_backend, Backend::Cpu);
    EXPECT_EQ(d.pipeline->requested_backend, 1);
    EXPECT_EQ(d.pipeline->fallback_reason,
              "exact host semantic control: GPU operation 'Expand' exceeds the bounded shader safety limits");
    // No count at all, rather than zero, when nothing was dispatched on the GPU.
    EXPECT_EQ(d.pipeline->dispatch_count, std::nullopt);
    ASSERT_EQ(d.operations.size(), 2u);
    // The hand-off falls on the first operation because the batch moved to the CPU before any of
    // it had run.
    EXPECT_EQ(d.operations[0].handoff_count, 1u);
}

// The plan is built by hand, so the refusal has to come from execution, which judges support
// against the actual image. The failed run leaves an "unsupported" record for the operation but no
// pipeline record.
TEST(Execution, PinnedSimdReportsTheFirstOperationItCannotTake) {
    test::TelemetryOn on;
    const DynamicImage in = test::random_image8(DynamicVariant::ImageRgb8, 2, 2);
    const std::vector<PipelineOp> invert_transform{
        PipelineOp::Invert{},
        PipelineOp::Transform{.filter = 2, .width = 2, .height = 2,
                              .data = std::make_shared<const std::vector<double>>(std::vector<double>{1, 0.5, 0, 0, 1, 0})}};
    const auto r = compute::execute_prepared(plan_on(Backend::Simd, 2), invert_transform, in, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::VekErrorKind::NotImplementedError);
    EXPECT_EQ(r.error().message(), "SIMD does not support Transform for the current image layout/mode");
    const auto d = compute::take_pipeline_telemetry();
    ASSERT_FALSE(d.operations.empty());
    EXPECT_EQ(d.operations.back().path, "unsupported");
    EXPECT_FALSE(d.pipeline);
}

TEST(Execution, OneInvertOnTheCpuLeavesTheseRecords) {
    test::TelemetryOn on;
    const DynamicImage in = test::random_image8(DynamicVariant::ImageRgb8, 4, 2);
    const std::vector<PipelineOp> ops{PipelineOp::Invert{}};
    // There is no ActiveSet here: the test relies on {CPU} being active, which is the state other
    // tests restore.
    const auto plan = compute::prepare_execution(ops, compute::BACKEND_NONE);
    ASSERT_TRUE(compute::execute_prepared(*plan, ops, in, std::nullopt));
    const auto d = compute::take_pipeline_telemetry();
    ASSERT_EQ(d.operations.size(), 1u);
    EXPECT_EQ(d.operations[0], (compute::PipelineOperationTelemetry{"Invert", "cpu", 0, 0, 0, 0}));
    ASSERT_TRUE(d.pipeline);
    EXPECT_EQ(d.pipeline->requested_backend, compute::BACKEND_NONE);
    EXPECT_EQ(d.pipeline->actual_backend, Backend::Cpu);
    EXPECT_EQ(d.pipeline->operation_count, 1u);
    EXPECT_EQ(d.pipeline->dispatch_count, std::nullopt);
    ASSERT_TRUE(d.pipeline->resource);
    EXPECT_EQ(d.pipeline->resource->host_buffer_count, 2u);
    // A 4x2 image with three bytes per pixel takes 24 bytes. Input and output are both counted,
    // giving two buffers and 48 bytes, of which only the output is a new allocation.
    EXPECT_EQ(d.pipeline->resource->host_buffer_bytes, 48u);
    EXPECT_EQ(d.pipeline->resource->allocation_count, 1u);
    // Drained: a second drain finds nothing.
    const auto again = compute::take_pipeline_telemetry();
    EXPECT_TRUE(again.operations.empty());
    EXPECT_FALSE(again.pipeline);
}

// Builds an image of 32-bit integers in four-channel byte storage, which is how mode "I" is held.
// The vector gets w * h * 4 bytes, the length the buffer needs.
DynamicImage uniform_i(std::uint32_t w, std::uint32_t h, std::int32_t v) {
    std::vector<std::uint8_t> s;
    for (std::uint32_t i = 0; i < w * h; ++i) {
        // Writes the value low byte first, so 100 becomes 100, 0, 0, 0. Going through an unsigned
        // type keeps the shift well defined for negative values: -1 gives four bytes of 255.
        for (int b = 0; b < 4; ++b) s.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * b)));
    }
    return *raster::buffer::Rgba8Buffer::from_raw(w, h, std::move(s));
}

TEST(Execution, UniformIntegerImageSkipsAnIdentityFilter) {
    // Nine weights of 1 divided by 9 keep a constant image constant: 9 * 100 / 9 = 100. That is
    // what allows the filter to be skipped.
    const std::vector<PipelineOp> ops{PipelineOp::Filter3x3{.kernel = {1, 1, 1, 1, 1, 1, 1, 1, 1}, .scale = 9}};
    const ExecutionPlan plan{};
    const auto in = std::make_shared<const DynamicImage>(uniform_i(3, 3, 100));
    {
        test::TelemetryOn on;
        const auto r = compute::execute_prepared_shared(plan, ops, in, "I");
        ASSERT_TRUE(r);
        // Comparing pointers proves that the input itself came back, not an equal copy. The
        // operation is still recorded, but with zero resources because no buffer was made.
        EXPECT_EQ(r->get(), in.get());
        const auto d = compute::take_pipeline_telemetry();
        ASSERT_EQ(d.operations.size(), 1u);
        EXPECT_EQ(d.operations[0].path, "cpu");
        EXPECT_EQ(d.pipeline->resource, compute::PipelineResourceTelemetry{});
    }
    // Too small, not uniform, or not "I": the filter itself runs.
    const auto small = std::make_shared<const DynamicImage>(uniform_i(2, 3, 100));
    auto bytes = uniform_i(3, 3, 100);
    const auto raw = *bytes.as_bytes_mut();
    // Byte 8 is the low byte of the third pixel, so that pixel changes from 100 to 7 and the image
    // is no longer uniform.
    raw[8] = 7;
    const auto varied = std::make_shared<const DynamicImage>(bytes);
    for (const auto& image : {small, varied}) {
        const auto r = compute::execute_prepared_shared(plan, ops, image, "I");
        ASSERT_TRUE(r);
        EXPECT_NE(r->get(), image.get());
        // Running the filter directly gives the reference bytes, so the check holds whatever the
        // filter does at the borders.
        const auto direct = reg::execute_cpu(ops[0], *image, "I");
        ASSERT_TRUE(direct);
        EXPECT_TRUE(std::ranges::equal((*r)->as_bytes(), direct->as_bytes()));
    }
    // The same uniform pixels under "F" miss the shortcut and reach the filter, which rejects the
    // mode.
    EXPECT_EQ(compute::execute_prepared_shared(plan, ops, in, "F").error().message(), "image has wrong mode");
}

TEST(Execution, EmptyListCopiesWithoutTelemetry) {
    test::TelemetryOn on;
    const DynamicImage in = test::random_image8(DynamicVariant::ImageRgb8, 2, 2);
    // With no operations the result equals the input, and no pipeline record is left even though
    // telemetry is on.
    EXPECT_EQ(*compute::execute_prepared({}, {}, in, std::nullopt), in);
    EXPECT_FALSE(compute::take_pipeline_telemetry().pipeline);
}

}  // namespace compute_dispatch_test
