// The streaming executor's host logic over the fake layer: admission and
// credits, flights, delivery order, close, the 30 s bound and failure paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "compute/pool_gpu/device/layer_fake.hpp"
#include "gpu_diff.hpp"
#include "compute/pool_gpu/stream/stream.hpp"
#include "raster/image_utils.hpp"

namespace zarvel {
namespace gpu_stream_test {

using namespace compute::pool_gpu;
using namespace compute::pool_gpu::stream;
using layer::FakeLayer;

// Fills w x h x channels bytes by counting up from `seed`, wrapping from 255 to 0, so native(2, 2,
// 4) holds 0 to 15. Neighbouring bytes differ, which lets a shifted, swapped or truncated copy
// show up in a comparison. The product is formed in size_t, not in 32 bits.
image::Image native(std::uint32_t w, std::uint32_t h, std::size_t channels, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> bytes(std::size_t{w} * h * channels);
    std::iota(bytes.begin(), bytes.end(), seed);
    return image::Image::from_dynamic(
        *raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(bytes), channels, false));
}

// Asking for the pixels evaluates a pending image, so this works on loaded and lazy images alike.
// The result is a copy: the span points into pixels that `px` keeps alive only until the function
// returns.
std::vector<std::uint8_t> bytes_of(const image::Image& im) {
    const auto px = im.materialized_shared();
    EXPECT_TRUE(px);
    const auto span = (*px)->as_bytes();
    return {span.begin(), span.end()};
}

// The product's planner with a recording the fake layer can run: the source
// bytes copied to the terminal buffer (the fake runs copies, not shaders).
class CopyCompiler : public GraphCompiler {
public:
    // Planning goes to the product's own compiler, so layouts, refusals and the bytes charged at
    // admission are the real ones even in tests whose recording is replaced.
    std::unique_ptr<GraphCompiler> inner = native_graph_compiler();
    Result<GraphPlan> plan(const image::Image& im, GpuInner& gpu) override { return inner->plan(im, gpu); }
    // Uploads the pixels straight into the terminal buffer, from which the executor then reads
    // them back, so a delivered image equals its source. The buffer has 4 bytes per pixel of the
    // largest stage and at least 4: a 3 x 1 RGB job gets 12 bytes for its 9.
    Result<EncodedGraph> encode(const GraphPlan& plan, GpuInner& gpu) override {
        const auto bytes = plan.source->as_bytes();
        const std::uint64_t size = std::max<std::uint64_t>(4, 4 * std::uint64_t{plan.largest_pixel_count});
        EncodedGraph out;
        out.terminal = *create_gpu_buffer(gpu.gpu_shared(), gpu.device(), "gpu_buf_b", size, WORKING_USAGE);
        // Queue writes go in whole 4-byte words, so the upload is padded with zeros: 9 source
        // bytes become 12. `upload_bytes` below still reports the 9.
        std::vector<std::uint8_t> upload(round4(bytes.size()), 0);
        std::copy(bytes.begin(), bytes.end(), upload.begin());
        gpu.gpu().write_buffer(gpu.queue(), out.terminal.handle(), 0, upload);
        // The encoder is finished with nothing recorded in it. The executor still gets a real
        // command buffer to submit or release, and the close test counts those releases.
        out.commands = GpuCommandBuffer(
            gpu.gpu_shared(), gpu.gpu().finish(gpu.gpu().create_command_encoder(gpu.device(), "gpu_stream_graph"), ""));
        out.upload_bytes = bytes.size();
        return out;
    }
};

// Planning is inherited and succeeds, so a job gets as far as recording before it fails. That is
// the path on which something may already have reached the queue.
class FailingEncode final : public CopyCompiler {
public:
    Result<EncodedGraph> encode(const GraphPlan&, GpuInner&) override {
        return std::unexpected(error::value_error("recording failed"));
    }
};

// For tests that call a compiler directly, without an executor. The members are initialised in the
// order they are declared: the device needs the layer, and `inner` needs the device started.
struct Fake {
    std::shared_ptr<FakeLayer> fake = std::make_shared<FakeLayer>();
    GpuDevice device{fake};
    SharedInner inner = *device.ensure_init();
};

// An executor over its own fake layer. `exec` is declared last and therefore destroyed first,
// while the device and the layer it runs on still exist.
struct Rig {
    std::shared_ptr<FakeLayer> fake = std::make_shared<FakeLayer>();
    GpuDevice device{fake};
    std::unique_ptr<GpuBatchExecutor> exec;

    // Options left out keep their defaults, and the compiler is the copying one unless a test
    // passes another. When creation fails the expectation records the message and `exec` stays
    // null.
    explicit Rig(ExecutorOptions options = {}, std::unique_ptr<GraphCompiler> compiler = std::make_unique<CopyCompiler>()) {
        auto made = GpuBatchExecutor::create_in(device, std::move(compiler), options);
        EXPECT_TRUE(made) << (made ? "" : made.error().message);
        if (made) exec = *std::move(made);
    }
    // For submissions that must succeed: a refusal is recorded as a test failure and gives
    // UINT64_MAX, which matches no id the tests expect. Tests of refusals call
    // submit_with_metadata themselves.
    std::uint64_t submit(const image::Image& im, InputKey key = {}) {
        auto id = exec->submit_with_metadata(im, std::move(key), 0);
        EXPECT_TRUE(id) << (id ? "" : id.error().message);
        return id.value_or(UINT64_MAX);
    }
    // The result has two layers: an error, or an optional that is empty when there is nothing to
    // deliver. Both count as failures here and give a default Delivered, so the caller's own
    // checks still run.
    Delivered next() {
        auto r = exec->next_result_inner();
        EXPECT_TRUE(r && *r) << (r ? "no result" : r.error().message);
        return r && *r ? std::move(**r) : Delivered{};
    }
};

// Compares all the fields but the input key and the memory flag, which tests check separately
// where they matter. An `id` of {} demands that the error names no job at all.
void expect_error(const BatchError& e, std::string_view message, BatchErrorKind kind, std::string_view stage,
                  std::optional<std::uint64_t> id) {
    EXPECT_EQ(e.message, message);
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.stage, stage);
    EXPECT_EQ(e.job_id, id);
}

// A 2 x 2 RGBA job: 136264 GPU bytes; 73880 host bytes with a numeric or no key
// (the image's 4096 metadata bytes count twice).
constexpr std::uint64_t RGBA2_GPU = 16 + 8 * 4 + 131072 + 16 + 5128;
// 48 + 65600 + 32 + 8192 + 8 = 73880. The last 8 are the key's share; a string key is charged its
// length instead, which is why the admission test below subtracts RGBA2_HOST - 8 to find the key
// length that just exceeds a cap.
constexpr std::uint64_t RGBA2_HOST = 3 * 16 + 65600 + 2 * 16 + 2 * 4096 + 8;

// ---- construction and admission ----

TEST(GpuStream, AZeroBoundOrAFailedStartUpRefusesConstruction) {
    // Each round zeroes one of the four bounds through its pointer and leaves the others at their
    // defaults, so a check that overlooked one bound would let that round construct an executor.
    for (int zero = 0; zero < 4; ++zero) {
        ExecutorOptions o;
        std::uint64_t* fields[] = {&o.gpu_bytes, &o.host_bytes, &o.max_jobs, &o.max_in_flight};
        *fields[zero] = 0;
        auto fake = std::make_shared<FakeLayer>();
        GpuDevice device(fake);
        auto made = GpuBatchExecutor::create_in(device, native_graph_compiler(), o);
        ASSERT_FALSE(made);
        expect_error(made.error(), "all resource bounds must be nonzero", BatchErrorKind::Limit, "setup", {});
        EXPECT_EQ(fake->count("request_device"), 0u);  // refused before the device starts
    }
    // With no adapter the start-up error must come through unchanged. The expected text is taken
    // from a second ensure_init, so a failed start has to report the same message each time it is
    // asked.
    GpuDevice none(layer::make_unavailable_layer());
    auto made = GpuBatchExecutor::create_in(none, native_graph_compiler(), {});
    ASSERT_FALSE(made);
    expect_error(made.error(), none.ensure_init().error().display(), BatchErrorKind::Execution, "setup", {});
    EXPECT_TRUE(made.error().message.starts_with("GPU adapter not available: requested="));
}

TEST(GpuStream, RefusalsConsumeIdsAndLeaveUsageAsItWas) {
    // One job slot and 200000 host bytes. The first job charges 73880 and takes the slot, so the
    // submissions that follow are refused while it is live, each for a different reason.
    Rig rig({.host_bytes = 200'000, .max_jobs = 1});
    const image::Image im = native(2, 2, 4);
    EXPECT_EQ(rig.submit(im, std::uint64_t{7}), 0u);
    const Stats held = rig.exec->stats();
    EXPECT_EQ(held.gpu_bytes, RGBA2_GPU);
    EXPECT_EQ(held.host_bytes, RGBA2_HOST);

    struct Case {
        InputKey key;
        std::string message;
        BatchErrorKind kind;
    };
    // The slot is taken in all three cases, yet two expect Limit, so what can never fit is decided
    // before what does not fit now. In the third the key alone is within the cap: 200001 - 73872 =
    // 126129 bytes, and the job's other 73872 bring the total to 200001, one too many.
    const Case cases[] = {
        {std::uint64_t{1}, "live work or returned GPU leases fill the resource budget", BatchErrorKind::QueueFull},
        {std::string(200'001, 'k'), "input key exceeds host budget", BatchErrorKind::Limit},
        {std::string(200'001 - (RGBA2_HOST - 8), 'k'),
         "job needs 136264 GPU and 200001 host bytes; configured caps are 536870912 and 200000",
         BatchErrorKind::Limit},
    };
    // Id 0 belongs to the live job. The three cases use 1 to 3 and the unsupported image 4, so the
    // submission accepted at the end must get 5.
    std::uint64_t id = 1;
    for (const Case& c : cases) {
        auto r = rig.exec->submit_with_metadata(im, c.key, 0);
        ASSERT_FALSE(r);
        expect_error(r.error(), c.message, c.kind, "admission", id++);
        // The refused key comes back in the error, so a caller can tell which input was turned
        // away without keeping its own table of ids.
        EXPECT_EQ(r.error().input_key, c.key);
        EXPECT_EQ(rig.exec->stats().gpu_bytes, held.gpu_bytes);
        EXPECT_EQ(rig.exec->stats().host_bytes, held.host_bytes);
    }
    // Unsupported graphs consume their id too.
    auto p = rig.exec->submit_with_metadata(*image::Image::new_(1, 1, "P", 0), {}, 0);
    ASSERT_FALSE(p);
    expect_error(p.error(), "GPU source has no proven native byte header/layout", BatchErrorKind::Unsupported,
                 "admission", id++);

    // Delivering the held job empties both counters: an image read back to the host holds no
    // credit, unlike a resident result.
    EXPECT_EQ(rig.next().job_id, 0u);
    EXPECT_EQ(rig.exec->stats().gpu_bytes, 0u);
    EXPECT_EQ(rig.exec->stats().host_bytes, 0u);
    EXPECT_EQ(rig.submit(im), id);
}

TEST(GpuStream, TheCallersMetadataBytesCountTwice) {
    Rig rig;
    // The caller's 1000 bytes are added to the image's own 4096 before doubling: 2 x 5096 instead
    // of 2 x 4096, hence the 2000 above the base figure.
    ASSERT_TRUE(rig.exec->submit_with_metadata(native(2, 2, 4), {}, 1000));
    EXPECT_EQ(rig.exec->stats().host_bytes, RGBA2_HOST + 2000);
}

TEST(GpuStream, AFailedCompileFencesTheGpuBeforeItsCreditReturns) {
    // Recording may already have queued writes when it fails, so the job's bytes may be handed
    // back only once the GPU has passed that point. The executor submits a fence and waits for its
    // mapping, even though this compiler wrote nothing.
    Rig rig({}, std::make_unique<FailingEncode>());
    auto r = rig.exec->submit_with_metadata(native(2, 2, 4), std::string("k"), 0);
    ASSERT_FALSE(r);
    expect_error(r.error(), "recording failed", BatchErrorKind::Execution, "admission", 0);
    // The log is kept in a local so that the iterators from find and end() belong to the same
    // container.
    const auto calls = rig.fake->calls();
    EXPECT_NE(std::ranges::find(calls, "create_command_encoder gpu_stream_failed_compile_fence"), calls.end());
    EXPECT_NE(std::ranges::find(calls, "map_async read"), calls.end());
    const Stats s = rig.exec->stats();
    // The single submission is the fence; the job itself was never submitted.
    EXPECT_EQ(s.submissions, 1u);
    EXPECT_EQ(s.gpu_bytes, 0u);
    EXPECT_EQ(s.host_bytes, 0u);
    EXPECT_EQ(s.live_jobs, 0u);
}

// ---- flights and delivery ----

TEST(GpuStream, FlightsCoalesceUpToTheirShareOfTheJobs) {
    // A flight takes at most max_jobs / max_in_flight jobs, here 64 / 2 = 32, so 40 queued jobs
    // leave as 32 and 8. With queueing off each job is a submission of its own, giving 40
    // submissions of size 1.
    for (const bool queue : {true, false}) {
        Rig rig({.queue = queue, .max_jobs = 64, .max_in_flight = 2});
        // Nine bytes, deliberately not a multiple of 4 or 8: the read-back total below must count
        // 9 per job and not the padded size of its slot.
        const image::Image im = native(3, 1, 3);
        for (int i = 0; i < 40; ++i) rig.submit(im);
        ASSERT_TRUE(rig.exec->dispatch());
        if (queue) {
            EXPECT_EQ(rig.exec->flight_sizes(), (std::vector<std::size_t>{32, 8}));
        }
        for (std::uint64_t id = 0; id < 40; ++id) {
            const Delivered d = rig.next();
            EXPECT_EQ(d.job_id, id);
            EXPECT_EQ(bytes_of(std::get<image::Image>(d.value)), bytes_of(im));
        }
        const Stats s = rig.exec->stats();
        EXPECT_EQ(s.submissions, queue ? 2u : 40u);
        EXPECT_EQ(s.largest_submission, queue ? 32u : 1u);
        EXPECT_EQ(s.submitted_jobs, 40u);
        EXPECT_EQ(s.readback_bytes, 40u * 9);
        EXPECT_EQ(s.gpu_bytes, 0u);
        EXPECT_EQ(s.host_bytes, 0u);
    }
}

TEST(GpuStream, ALaterFlightThatCompletesFirstIsDeliveredFirst) {
    // Two jobs over two flights is a share of one job each, so the submissions cannot merge into
    // one flight.
    Rig rig({.max_jobs = 2, .max_in_flight = 2});
    // The script applies to a mapping when its flight is dispatched, so it has to be set before
    // each dispatch. The first flight then needs 6 polls and the second only 1, and the second
    // finishes first although it was sent later.
    rig.fake->map_script.polls = 6;
    rig.submit(native(1, 1, 1, 10), std::string("slow"));
    ASSERT_TRUE(rig.exec->dispatch());
    rig.fake->map_script.polls = 1;
    rig.submit(native(1, 1, 1, 20), std::string("fast"));
    ASSERT_TRUE(rig.exec->dispatch());
    EXPECT_EQ(rig.exec->flight_sizes(), (std::vector<std::size_t>{1, 1}));
    // Id, key and pixel value are checked together: delivering early must not pair the fast job's
    // pixels with the slow job's identity.
    const Delivered first = rig.next();
    EXPECT_EQ(first.job_id, 1u);
    EXPECT_EQ(std::get<std::string>(first.key), "fast");
    EXPECT_EQ(bytes_of(std::get<image::Image>(first.value)), std::vector<std::uint8_t>{20});
    EXPECT_EQ(rig.next().job_id, 0u);
}

TEST(GpuStream, AOneByteOutputReservesEightBytesAndCopiesFour) {
    Rig rig;
    rig.submit(native(1, 1, 1, 42));
    // Remembers how long the call log was before dispatch, so the search below can be satisfied
    // only by a copy encoder that the dispatch itself created.
    const auto mark = rig.fake->calls().size();
    ASSERT_TRUE(rig.exec->dispatch());
    const auto calls = rig.fake->calls();
    ASSERT_NE(std::ranges::find(calls.begin() + static_cast<std::ptrdiff_t>(mark), calls.end(),
                                "create_command_encoder gpu_stream_terminal_copies"),
              calls.end());
    // The staging buffer is the newest buffer: 8 bytes.
    std::optional<FakeLayer::FakeBuffer> staging;
    // Ids with no buffer behind them give an empty optional and are skipped. The loop does not
    // stop at a match, so the highest matching id wins, unlike words_of further down, which
    // returns the lowest.
    for (std::uint64_t id = 1; id < 64; ++id) {
        auto b = rig.fake->buffer(layer::Buffer{id});
        if (b && b->label == "gpu_readback_staging") staging = b;
    }
    ASSERT_TRUE(staging);
    EXPECT_EQ(staging->bytes.size(), 8u);
    // The fake has already carried out the copy at submission, so the pixel is in the staging
    // buffer before a result is asked for.
    EXPECT_EQ(staging->bytes[0], 42);
    const Delivered d = rig.next();
    EXPECT_EQ(bytes_of(std::get<image::Image>(d.value)), std::vector<std::uint8_t>{42});
    // Statistics count the image's single byte, not the 4 copied or the 8 reserved.
    EXPECT_EQ(rig.exec->stats().readback_bytes, 1u);
}

TEST(GpuStream, NextResultWithNothingToDoReturnsNoneAtOnce) {
    Rig rig;
    // Success with an empty optional means there is no work, which a caller must keep apart from
    // an error. The empty sleep log shows that the call did not wait to find this out.
    auto r = rig.exec->next_result_inner();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(rig.fake->sleeps().empty());
}

TEST(GpuStream, AResidentResultHoldsItsLeaseUntilDropped) {
    Rig rig({.max_jobs = 1});
    EXPECT_TRUE(rig.exec->set_resident_output(true));
    const image::Image im = native(5, 3, 4);
    rig.submit(im);
    // The output policy can change only while no job is live, since a queued job was admitted and
    // recorded under the old one. The refusal names no job and leaves the job in place, as the
    // delivery below shows.
    auto busy = rig.exec->set_resident_output(false);
    ASSERT_FALSE(busy);
    expect_error(busy.error(), "drain existing work before changing output policy", BatchErrorKind::State, "driver",
                 {});
    // Not const, because the resident handle is moved out of it. `resident` then holds the lease
    // that the counters below still charge.
    Delivered d = rig.next();
    auto resident = std::get<std::shared_ptr<ResidentResult>>(std::move(d.value));
    EXPECT_EQ(resident->mode(), "RGBA");
    EXPECT_EQ(resident->size(), (std::pair<std::uint32_t, std::uint32_t>{5, 3}));
    // 4 x 15 resident bytes + r8(60); twice (4096 metadata + r8(60)).
    EXPECT_EQ(rig.exec->stats().gpu_bytes, 60u + 64);
    EXPECT_EQ(rig.exec->stats().host_bytes, 2u * (4096 + 64));
    // The job is finished, so it no longer occupies the one slot, but its bytes stay charged: 60 +
    // 64 = 124 on the GPU and 2 x 4160 = 8320 on the host. Live jobs and credit are counted
    // separately.
    EXPECT_EQ(rig.exec->stats().live_jobs, 0u);
    rig.exec.reset();  // the result outlives its executor
    auto downloaded = resident->download();
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(bytes_of(*downloaded), bytes_of(im));
    EXPECT_EQ(*downloaded->mode(), "RGBA");
    // A second download gives the same pixels: downloading does not use up the resident result.
    EXPECT_EQ(bytes_of(*resident->download()), bytes_of(im));
}

TEST(GpuStream, AReturnedLeaseCountsAgainstTheBudget) {
    // The cap is 136284. With the lease's 16 + 16 bytes held, another job would need 136264 + 32 =
    // 136296, so it is refused with QueueFull; once the lease is gone the same job fits.
    Rig rig({.gpu_bytes = RGBA2_GPU + 20});  // less than the lease's 32 bytes
    ASSERT_TRUE(rig.exec->set_resident_output(true));
    const image::Image im = native(2, 2, 4);
    rig.submit(im);
    // The handle is moved out of a temporary Delivered that is gone at the end of the statement.
    // If a named Delivered kept a share, the reset below would not return the credit.
    auto lease = std::get<std::shared_ptr<ResidentResult>>(rig.next().value);
    auto full = rig.exec->submit_with_metadata(im, {}, 0);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, BatchErrorKind::QueueFull);
    lease.reset();
    // The refused submission took id 1, so the accepted one is 2.
    EXPECT_EQ(rig.submit(im), 2u);
}

TEST(GpuStream, DownloadAfterADeviceFailureIsTheLibrarysError) {
    Rig rig;
    ASSERT_TRUE(rig.exec->set_resident_output(true));
    rig.submit(native(2, 2, 4));
    auto lease = std::get<std::shared_ptr<ResidentResult>>(rig.next().value);
    (*rig.device.ensure_init())->mark_failed("lost");
    auto r = lease->download();
    ASSERT_FALSE(r);
    // A resident result may outlive its executor, so its failures are the library's own errors and
    // not batch errors with a stage and a job id.
    EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
    EXPECT_EQ(r.error().message(), "GPU device unavailable during resident GPU download: lost");
}

// ---- close ----

TEST(GpuStream, CloseCancelsQueuedJobsBehindOneFence) {
    Rig rig;
    // The jobs are submitted but not dispatched. Their pixels were already written to the queue
    // during recording, so close has to wait for those uploads before it can return the credit,
    // and one fence serves all three.
    for (int i = 0; i < 3; ++i) rig.submit(native(2, 2, 4), std::uint64_t(i));
    rig.exec->close();
    EXPECT_EQ(rig.fake->count("create_command_encoder gpu_stream_cancel_upload_fence"), 1u);
    // The cancelled jobs' recordings are released, never submitted.
    EXPECT_EQ(rig.fake->count("release_command_buffer"), 3u);
    Stats s = rig.exec->stats();
    EXPECT_EQ(s.live_jobs, 0u);
    // Only the fence was submitted. Closing again below must not add another.
    EXPECT_EQ(s.submissions, 1u);
    EXPECT_EQ(s.in_flight, 0u);
    EXPECT_EQ(s.gpu_bytes, 0u);
    EXPECT_EQ(s.host_bytes, 0u);
    rig.exec->close();
    EXPECT_EQ(rig.exec->stats().submissions, 1u);
    auto again = rig.exec->submit_with_metadata(native(1, 1, 1), std::string("late"), 0);
    ASSERT_FALSE(again);
    // After close no id is handed out, so the error has none, whereas a refusal by an open
    // executor does consume one.
    expect_error(again.error(), "executor is closed", BatchErrorKind::State, "admission", {});
    auto none = rig.exec->next_result_inner();
    // Cancelled jobs produce neither a result nor an error of their own; a closed and drained
    // executor simply has nothing to deliver.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// ---- the bound on a flight and GPU failures ----

class StreamTimeout : public ::testing::TestWithParam<std::pair<std::chrono::nanoseconds, std::size_t>> {};

TEST_P(StreamTimeout, AFlightOlderThanThirtySecondsFailsTheDevice) {
    const auto [head_start, sleeps] = GetParam();
    Rig rig;
    rig.fake->map_script.outcome = FakeLayer::MapOutcome::Never;
    rig.submit(native(2, 2, 4), std::string("k"));
    ASSERT_TRUE(rig.exec->dispatch());
    // Runs after the dispatch, so the flight is already `head_start` old when the waiting begins.
    // Time is the fake's clock, moved on by sleeps of 1 ms: from 0 ns, 30000 sleeps reach exactly
    // 30 s and one more is needed; from 1 ns, 30000 are enough.
    rig.fake->set_clock(rig.fake->now() + head_start);
    auto r = rig.exec->next_result_inner();
    ASSERT_FALSE(r);
    expect_error(r.error(), "GPU submission timed out", BatchErrorKind::Execution, "completion", 0);
    // The job had the key "k", but a timeout reports the id alone. The mapping failure tested
    // below does return the key.
    EXPECT_EQ(r.error().input_key, InputKey{});
    EXPECT_EQ(rig.fake->sleeps().size(), sleeps);
    // A device that never answers cannot be trusted with further work, so the device is destroyed
    // and the executor closes itself, dropping the job without a call to close.
    EXPECT_TRUE(rig.fake->device_destroyed());
    EXPECT_EQ((*rig.device.ensure_init())->failure_detail(), "GPU streaming completion timed out after 30s");
    EXPECT_TRUE(rig.exec->closed());
    EXPECT_EQ(rig.exec->stats().live_jobs, 0u);
}

// The bound runs from the device's last sign of work too: a device still at a long
// flight is waited for, one that stopped fails the flight 30 s after it stopped.
TEST(GpuStream, AFlightFailsThirtySecondsPastTheDevicesLastWork) {
    using namespace std::chrono_literals;
    // When the flight completes, it is mapped at 70 s: far older than 30 s, but only 20 s after
    // the device last worked at 50 s. When it does not, work stops at 10 s and the bound falls at
    // 10 + 30 = 40 s.
    for (const bool completes : {true, false}) {
        Rig rig;
        const auto start = rig.fake->now();
        rig.fake->works_until = start + (completes ? 50s : 10s);
        if (completes) {
            rig.fake->map_script.not_before = start + 70s;
        } else {
            rig.fake->map_script.outcome = FakeLayer::MapOutcome::Never;
        }
        rig.submit(native(2, 2, 4), std::string("k"));
        ASSERT_TRUE(rig.exec->dispatch());
        auto r = rig.exec->next_result_inner();
        EXPECT_EQ(r.has_value(), completes) << completes;
        // Simulated time, so the window of one second below is a check on the bound itself and
        // does not depend on how fast the machine running the test is.
        const auto waited = rig.fake->now() - start;
        EXPECT_GE(waited, completes ? 70s : 40s) << completes;
        EXPECT_LT(waited, completes ? 71s : 41s) << completes;
        EXPECT_EQ(rig.fake->device_destroyed(), !completes);
    }
}

// Exactly 30 s is not too long: from a whole millisecond the bound falls one
// sleep later than from 1 ns past it.
INSTANTIATE_TEST_SUITE_P(GpuStream, StreamTimeout,
                         ::testing::Values(std::pair{std::chrono::nanoseconds(0), std::size_t{30'001}},
                                           std::pair{std::chrono::nanoseconds(1), std::size_t{30'000}}));

TEST(GpuStream, AMappingFailureFailsTheFlightAndTheDevice) {
    Rig rig;
    rig.fake->map_script.outcome = FakeLayer::MapOutcome::Error;
    rig.submit(native(2, 2, 4), std::uint64_t{99});
    rig.submit(native(2, 2, 4));
    // There is no dispatch call here: asking for a result sends the queued jobs first. The same
    // holds in the tests below that go straight from submit to a result.
    auto r = rig.exec->next_result_inner();
    ASSERT_FALSE(r);
    expect_error(r.error(), "Error occurred when trying to async map a buffer", BatchErrorKind::Execution,
                 "completion", 0);
    // Both jobs are lost, but the error names just the first, with its key. The device failure
    // then closes the executor, and the counters below show that the second job's credit came back
    // as well.
    EXPECT_EQ(r.error().input_key, InputKey{std::uint64_t{99}});
    EXPECT_EQ((*rig.device.ensure_init())->failure_detail(),
              "GPU stream completion failed: Error occurred when trying to async map a buffer");
    EXPECT_TRUE(rig.exec->closed());
    const Stats s = rig.exec->stats();
    EXPECT_EQ(s.gpu_bytes, 0u);
    EXPECT_EQ(s.host_bytes, 0u);
    auto later = rig.exec->submit_with_metadata(native(1, 1, 1), {}, 0);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "executor is closed");
}

// A mapping the device had no memory for fails each job of its flight with a
// memory error of its own, once, and keeps the executor and the device.
TEST(GpuStream, AMappingShortOfMemoryFailsEachJobOfTheFlightAndKeepsTheDevice) {
    Rig rig;
    rig.fake->map_script.outcome = FakeLayer::MapOutcome::Error;
    // The error text is what separates this test from the previous one: the same failed mapping is
    // treated as a shortage of memory, not as a broken device, because of the message it carries.
    rig.fake->map_script.error = "Not enough memory left.";
    rig.submit(native(2, 2, 4), std::uint64_t{99});
    rig.submit(native(2, 2, 4), std::string("k"));
    // Each call must return the next job's error, in submission order and with that job's own id
    // and key. A single error for the whole flight would leave the second job unaccounted for.
    for (const auto& [id, key] : {std::pair<std::uint64_t, InputKey>{0, std::uint64_t{99}}, {1, std::string("k")}}) {
        auto r = rig.exec->next_result_inner();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().out_of_memory);
        expect_error(r.error(), "GPU device out of memory during GPU stream completion: Not enough memory left.",
                     BatchErrorKind::Execution, "completion", id);
        EXPECT_EQ(r.error().input_key, key);
    }
    EXPECT_FALSE(rig.exec->closed());
    Stats s = rig.exec->stats();
    EXPECT_EQ(s.live_jobs, 0u);
    EXPECT_EQ(s.gpu_bytes, 0u);
    EXPECT_EQ(s.host_bytes, 0u);
    const SharedInner inner = *rig.device.ensure_init();
    // Polls before looking at the failure detail, so that an error the device reports only when
    // polled would be seen here and not missed.
    ASSERT_TRUE(inner->poll_device("GPU batch"));
    EXPECT_EQ(inner->failure_detail(), std::nullopt);
    EXPECT_FALSE(rig.fake->device_destroyed());
    // Restores the default script so the next mapping succeeds. The job that follows runs on the
    // same executor, and the final empty result shows that no third error was left waiting.
    rig.fake->map_script = {};
    const image::Image im = native(3, 2, 4, 9);
    rig.submit(im);
    EXPECT_EQ(bytes_of(std::get<image::Image>(rig.next().value)), bytes_of(im));
    auto none = rig.exec->next_result_inner();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(GpuStream, AFailedDeviceRefusesAdmissionWithItsDetail) {
    Rig rig;
    (*rig.device.ensure_init())->mark_failed("gone");
    // The executor has not closed, so the refusal carries the device's detail and not "executor is
    // closed". It still consumes id 0.
    auto r = rig.exec->submit_with_metadata(native(1, 1, 1), std::string("k"), 0);
    ASSERT_FALSE(r);
    expect_error(r.error(), "GPU device unavailable during GPU batch admission: gone", BatchErrorKind::Execution,
                 "admission", 0);
}

// The device short of memory recording a job, submitting a flight or downloading
// a resident result: that call, or the job whose flight it was, fails with a
// memory error, the device stays in use, and once there is room the same
// executor runs on it again.
TEST(GpuStream, AShortageOfDeviceMemoryFailsItsCallAndKeepsTheDevice) {
    enum class Where { Recording, Submission, Download };
    for (const Where where : {Where::Recording, Where::Submission, Where::Download}) {
        SCOPED_TRACE(static_cast<int>(where));
        Rig rig;
        const image::Image im = native(3, 2, 4, 9);
        // The fake refuses to create buffers with the chosen label. CopyCompiler::encode creates
        // "gpu_buf_b" while a job is recorded; the staging buffer is created when a flight is
        // submitted or a resident result downloaded.
        const std::string label = where == Where::Recording ? "gpu_buf_b" : "gpu_readback_staging";
        // Has to come before the submission below, since the policy cannot change while a job is
        // live.
        if (where == Where::Download) {
            ASSERT_TRUE(rig.exec->set_resident_output(true));
        }
        if (where != Where::Recording) rig.submit(im, std::uint64_t{5});
        std::shared_ptr<ResidentResult> lease;
        if (where == Where::Download) lease = std::get<std::shared_ptr<ResidentResult>>(rig.next().value);
        // Set only after the preparation above. For a download the job must already have been
        // delivered, because its flight needs a staging buffer too and would otherwise fail in
        // place of the download.
        rig.fake->out_of_memory_label = label;
        switch (where) {
            case Where::Recording: {
                auto r = rig.exec->submit_with_metadata(im, std::uint64_t{5}, 0);
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().out_of_memory);
                EXPECT_EQ(r.error().stage, "admission");
                EXPECT_TRUE(r.error().message.starts_with("GPU device out of memory during GPU stream recording: "))
                    << r.error().message;
                // The fence ran (its own buffer had room) and the credit went back.
                EXPECT_EQ(rig.fake->count("create_command_encoder gpu_stream_failed_compile_fence"), 1u);
                EXPECT_EQ(rig.exec->stats().gpu_bytes, 0u);
                EXPECT_EQ(rig.exec->stats().host_bytes, 0u);
                break;
            }
            case Where::Submission: {
                auto r = rig.exec->next_result_inner();
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().out_of_memory);
                // The job was recorded without trouble; asking for its result dispatches it, and
                // that is where the allocation fails, hence "dispatch" and not "completion".
                EXPECT_EQ(r.error().stage, "dispatch");
                EXPECT_EQ(r.error().job_id, 0u);
                EXPECT_EQ(r.error().input_key, InputKey{std::uint64_t{5}});
                EXPECT_FALSE(rig.exec->closed());
                EXPECT_EQ(rig.exec->stats().live_jobs, 0u);
                EXPECT_EQ(rig.exec->stats().gpu_bytes, 0u);
                // A flight that could not be submitted does not count as submitted, although its
                // job was admitted and took id 0.
                EXPECT_EQ(rig.exec->stats().submitted_jobs, 0u);
                break;
            }
            case Where::Download: {
                // A failed download leaves the lease and its pixels intact, so the same handle can
                // be used again once there is room.
                auto r = lease->download();
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind(), error::VekErrorKind::MemoryError);
                break;
            }
        }
        rig.fake->out_of_memory_label.reset();
        const SharedInner inner = *rig.device.ensure_init();
        ASSERT_TRUE(inner->poll_device("GPU batch"));
        EXPECT_EQ(inner->failure_detail(), std::nullopt);
        if (where == Where::Download) {
            auto again = lease->download();
            ASSERT_TRUE(again);
            EXPECT_EQ(bytes_of(*again), bytes_of(im));
            // This executor still delivers resident results, so reading the next value as an
            // Image, as the lines below do, would throw.
            continue;
        }
        rig.submit(im);
        EXPECT_EQ(bytes_of(std::get<image::Image>(rig.next().value)), bytes_of(im));
    }
}

// ---- what the graph of an image may be ----

TEST(GpuStream, OnlyNativeEightBitLayoutsPlan) {
    // One executor serves all the cases, so a refusal must also leave it fit for the next. The
    // last case has 4097 x 4096 = 16,781,312 pixels, 4096 more than the 16,777,216 a graph may
    // hold.
    Rig rig;
    struct Case {
        std::string mode;
        std::uint32_t w, h;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {"L", 3, 2, ""},
        {"LA", 3, 2, ""},
        {"RGB", 3, 2, ""},
        {"CMYK", 3, 2, ""},
        {"RGBX", 3, 2, ""},
        {"I;16", 3, 2, "no native GPU graph layout for I;16"},
        {"F", 3, 2, "no native GPU graph layout for F"},
        {"1", 3, 2, "no native GPU graph layout for 1"},
        {"RGBA", 4097, 4096, "GPU graph dimensions exceed native bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const image::Image im = *image::Image::new_(c.w, c.h, c.mode, 0);
        auto r = rig.exec->submit_with_metadata(im, {}, 0);
        if (c.message.empty()) {
            ASSERT_TRUE(r);
            const Delivered d = rig.next();
            // A reference into `d`, which therefore has to stay a named variable for as long as
            // `out` is read.
            const image::Image& out = std::get<image::Image>(d.value);
            EXPECT_EQ(*out.mode(), c.mode);
            EXPECT_EQ(bytes_of(out), bytes_of(im));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.message);
            EXPECT_EQ(r.error().kind, BatchErrorKind::Unsupported);
        }
    }
}

// A pending image over `base`, optionally locked to a back end.
image::Image chain(image::Image base, image::PipelineOps ops, std::uint8_t lock = image::BACKEND_LOCK_NONE) {
    image::PipelineData p;
    p.base = std::make_shared<const image::Image>(std::move(base));
    p.ops = std::move(ops);
    p.backend_lock = lock;
    return image::Image(std::move(p));
}

// Each call wraps its base in one more source level, while a chain with many operations is a
// single level. The limits on levels and on operations are tested separately by choosing one or
// the other.
image::Image pending(image::Image base, pipeline::PipelineOp op, std::uint8_t lock = image::BACKEND_LOCK_NONE) {
    return chain(std::move(base), image::PipelineOps::one(std::move(op)), lock);
}

// `source`, of the base's size, pasted at the origin of a pipeline that starts
// from a materialised prefix, so the pending graph takes the prefix's pixels
// without descending (asking the source its size would evaluate it).
image::Image pasted_on_a_prefix(const image::Image& base, std::shared_ptr<const image::Image> source) {
    using P = pipeline::PipelineOp;
    image::PipelineData p;
    p.base = std::make_shared<const image::Image>(base);
    p.ops = image::PipelineOps::one(P::Duplicate{});
    // Built from a copy of `p` while it holds only the Duplicate, and evaluated at once on the
    // next line, so the planner finds finished pixels in it.
    const auto prefix = std::make_shared<const image::Image>(p);
    EXPECT_TRUE(prefix->materialized_shared());
    const auto [w, h] = *base.size();
    p.ops = p.ops.append(
        P::Paste{.mask_alpha = false, .left = 0, .upper = 0, .width = w, .height = h, .mask = nullptr, .image = source});
    // Attached to the longer list that append returned: the Duplicate counts as already done and
    // only the Paste remains to be planned.
    p.ops.prefix = prefix;
    // A cell of its own, so that the prefix's evaluated result, which belongs to a copy of `p`,
    // cannot stand in for the result of the whole chain.
    p.result_cache = std::make_shared<image::DynamicCell>();
    return image::Image(std::move(p));
}

TEST(GpuStream, TheMetadataEstimateCountsTheRecordEntryByEntry) {
    using P = pipeline::PipelineOp;
    image::SourceInfo info;
    info.width = info.height = 2;
    info.mode = tarnwick::types::ImageMode::Rgba8;
    info.palette = tarnwick::types::ImagePalette{{1, 2, 3, 4, 5, 6}, {255, 0}};
    tarnwick::types::SourceColor colour;
    colour.icc_profile = std::pair{std::vector<std::uint8_t>(4, 'n'), std::vector<std::uint8_t>(50, 'p')};
    colour.chromaticities = std::array<std::uint32_t, 8>{};
    info.source_color = colour;
    const auto shared_info = std::make_shared<const image::SourceInfo>(info);
    // A fixed 4096, then the palette's 6 + 2 bytes, the colour profile's 4 + 50 and eight 4-byte
    // chromaticities: 4190 in all.
    constexpr std::uint64_t INFO = 4096 + 8 + 54 + 32;

    // Builds the same pixels with or without EXIF bytes and a source record, so each part's share
    // can be read off: with both, 4096 + 100 + 4190 = 8386.
    const auto loaded = [&](bool exif, bool with_info) {
        image::LoadedData d = *native(2, 2, 4).loaded();
        if (exif) d.exif = std::make_shared<const std::vector<std::uint8_t>>(100, 'e');
        if (with_info) d.info = shared_info;
        return image::Image(std::move(d));
    };
    // An image not yet decoded is charged 16 times its encoded length plus the record: 16000 +
    // 4190 = 20190. The record hangs on both the image and its encoded source but counts once.
    image::SourceData src;
    src.info = shared_info;
    auto encoded = std::make_shared<image::EncodedSource>();
    encoded->bytes = std::make_shared<const std::vector<std::uint8_t>>(1000, 0);
    encoded->info = info;
    src.source = encoded;
    src.decoded = std::make_shared<image::DynamicCell>();
    const image::Image source(std::move(src));

    // Pending operations add nothing: two levels over a loaded image cost the same as the image,
    // and Invert over the encoded source the same as that source.
    const std::pair<image::Image, std::uint64_t> cases[] = {
        {loaded(false, false), 4096},
        {loaded(true, false), 4096 + 100},
        {loaded(true, true), 4096 + 100 + INFO},
        {pending(pending(loaded(true, true), P::Invert{}), P::Mirror{}), 4096 + 100 + INFO},
        {*image::Image::new_(2, 2, "P", 0), 4096},
        {source, 16 * 1000 + INFO},
        {pending(source, P::Invert{}), 16 * 1000 + INFO},
    };
    for (const auto& [im, bytes] : cases) EXPECT_EQ(image_metadata_bytes(im), bytes);
}

TEST(GpuStream, GraphsWithoutAnExactBoundedPlanAreRefused) {
    Fake f;
    const auto compiler = native_graph_compiler();
    using P = pipeline::PipelineOp;
    const image::Image l = native(4, 3, 1);
    image::Image deep = l;
    for (int i = 0; i < 65; ++i) deep = pending(std::move(deep), P::Duplicate{});
    image::PipelineOps ops = image::PipelineOps::one(P::Duplicate{});
    // One operation to start with and 256 appended make 257, one above the limit, all on a single
    // source level so that the level limit does not refuse it first.
    for (int i = 1; i < 257; ++i) ops = ops.append(P::Duplicate{});
    const image::Image long_chain = chain(l, ops);
    const auto shared = [](image::Image im) { return std::make_shared<const image::Image>(std::move(im)); };
    // Pasted images in pasted images: each level is one sub-plan deeper.
    const auto nested_pastes = [&](int levels) {
        image::Image im = l;
        // Each round pastes the previous image onto a fresh prefix over `l`. The base side never
        // gets deeper, so only the pasted side can reach a limit.
        for (int i = 0; i < levels; ++i) im = pasted_on_a_prefix(l, shared(std::move(im)));
        return im;
    };
    struct Case {
        const char* name;
        image::Image image;
        std::string message;
    };
    // Each case breaks one rule, mostly by the smallest step. A window of size 3 has 9 values with
    // ranks 0 to 8, so 9 is out; an image 3 high has rows 0 to 2, so y = 3 is out; 1,024 x 16,385
    // is 16,778,240 pixels against a capacity of 16,777,216.
    const Case cases[] = {
        {"locked to the CPU", pending(l, P::Duplicate{}, 0), "GPU batch graph is locked to another backend"},
        {"65 source levels", deep, "GPU graph exceeds 64 source levels"},
        {"257 operations", long_chain, "GPU batch graph exceeds 256 pending operations"},
        {"unequal expand borders", pending(l, P::Expand{1, 1, 2, 1, 0}),
         "operation Expand has no bounded exact GPU descriptor"},
        {"operands of two sizes", pending(l, P::Multiply{shared(native(3, 3, 1))}),
         "GPU byte composition requires identical native modes and dimensions"},
        {"operands of two modes", pending(l, P::Multiply{shared(native(4, 3, 3))}),
         "GPU byte composition requires identical native modes and dimensions"},
        {"65 levels of pasted images", nested_pastes(65), "GPU auxiliary graph exceeds 64 levels"},
        {"a paste region other than the pasted image",
         pending(l, P::Paste{.mask_alpha = false, .left = 0, .upper = 0, .width = 2, .height = 3, .mask = nullptr,
                             .image = shared(native(3, 3, 1))}),
         "GPU paste requires matching native modes and source region"},
        {"a paste of another mode",
         pending(l, P::Paste{.mask_alpha = false, .left = 0, .upper = 0, .width = 2, .height = 2, .mask = nullptr,
                             .image = shared(native(2, 2, 2))}),
         "GPU paste requires matching native modes and source region"},
        {"a rank past its window", pending(l, P::RankFilter{.size = 3, .rank = 9}), "GPU rank lies outside its kernel"},
        {"a pixel past the image",
         pending(native(4, 3, 4), P::PutPixel{.index_write = false, .x = 1, .y = 3, .value = 0}),
         "GPU pixel coordinate lies outside the current image"},
        {"a masked paste",
         pending(l, P::Paste{.mask_alpha = false, .left = 0, .upper = 0, .width = 2, .height = 2,
                             .mask = shared(native(2, 2, 1)), .image = shared(native(2, 2, 1))}),
         "operation Paste has no composed native L layout"},
        // The first pass of a resize leaves 1,024 x 16,385 pixels, one row more than a working set holds.
        {"a resize's first pass above the capacity", pending(native(1, 16'385, 4), P::Resize{.width = 1024, .height = 1}),
         "GPU graph dimensions exceed native bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = compiler->plan(c.image, *f.inner);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // A decoded image alone is one Duplicate stage.
    const auto alone = compiler->plan(native(2, 2, 4), *f.inner);
    ASSERT_TRUE(alone);
    ASSERT_EQ(alone->stages.size(), 1u);
    EXPECT_EQ(alone->stages[0].op->kind(), pipeline::PipelineOpKind::Duplicate);
    EXPECT_EQ(alone->stages[0].kind, StageKind::Byte);
    // A first pass of exactly the capacity sizes the working set.
    const auto at_capacity = compiler->plan(pending(native(1, 16'384, 4), P::Resize{.width = 1024, .height = 1}), *f.inner);
    ASSERT_TRUE(at_capacity) << at_capacity.error().message();
    // The source has 16,384 pixels and the result 1,024, but the step between them has 1,024 x
    // 16,384. Sizing by input and output alone would make the working buffers far too small.
    EXPECT_EQ(at_capacity->largest_pixel_count, 16'777'216u);
    // 256 is within bounds, and 64 levels too.
    image::Image ok = l;
    for (int i = 0; i < 64; ++i) ok = pending(std::move(ok), P::Duplicate{});
    EXPECT_TRUE(compiler->plan(ok, *f.inner));
    const auto pastes = compiler->plan(nested_pastes(64), *f.inner);
    ASSERT_TRUE(pastes) << pastes.error().message();
    // The outermost paste comes last, after the stages that prepare the image it pastes.
    EXPECT_EQ(pastes->stages.back().kind, StageKind::Paste);
}

TEST(GpuStream, OperationsAreStagedByLayout) {
    Fake f;
    using P = pipeline::PipelineOp;
    const auto table = std::make_shared<const std::vector<std::uint8_t>>(256, 7);
    // 768 entries are three tables of 256, one per RGB channel. Eval is accepted only where the
    // table's length fits the channels: 256 on L and 768 on RGB, while 256 on RGB is refused
    // below.
    const auto rgb_table = std::make_shared<const std::vector<std::uint8_t>>(768, 7);
    struct Case {
        P op;
        std::size_t channels;
        std::optional<StageKind> kind;  // none: refused
    };
    // Most operations appear with several channel counts or parameters, as both decide the stage.
    // Bands of an RGB image run from 0 to 2, so 3 is refused. Rank 8 is the largest of 3 x 3
    // values and rank 80 the largest of 9 x 9; a rank such as 2 of 9 has no stage.
    const Case cases[] = {
        {P::ExtractBand{2}, 3, StageKind::BandExtract},
        {P::ExtractBand{3}, 3, std::nullopt},
        {P::Grayscale{}, 1, StageKind::BandExtract},
        {P::Grayscale{}, 2, StageKind::BandExtract},
        {P::Grayscale{}, 4, StageKind::General},
        {P::Constant{9}, 3, StageKind::General},
        {P::Eval{table}, 1, StageKind::LumaLookup},
        {P::Eval{table}, 2, std::nullopt},
        {P::MedianFilter{3}, 1, StageKind::LumaWindow},
        {P::MaxFilter{3}, 2, StageKind::PackedLumaFilter},
        {P::MinFilter{5}, 1, std::nullopt},
        {P::RankFilter{.size = 3, .rank = 1}, 1, StageKind::LumaWindow},
        {P::RankFilter{.size = 3, .rank = 2}, 1, std::nullopt},
        {P::RankFilter{.size = 3, .rank = 8}, 2, StageKind::PackedLumaFilter},
        {P::RankFilter{.size = 9, .rank = 80}, 1, StageKind::LumaWindow},
        {P::RankFilter{.size = 9, .rank = 80}, 2, std::nullopt},
        {P::GaussianBlur{2.0f}, 2, StageKind::PackedLumaFilter},
        {P::BoxBlur{1}, 1, StageKind::PackedLumaFilter},
        {P::BoxBlur{2}, 1, std::nullopt},
        {P::BoxBlur{2}, 4, StageKind::General},
        {P::Eval{rgb_table}, 3, StageKind::RgbNativePoint},
        {P::Eval{table}, 3, std::nullopt},
        {P::MedianFilter{3}, 3, StageKind::RgbNativePoint},
        {P::MinFilter{3}, 4, StageKind::General},
        {P::GaussianBlur{2.0f}, 3, StageKind::RgbBlur},
        {P::BoxBlur{5}, 3, StageKind::RgbBlur},
        {P::BoxBlurXY{1.5f, 2.0f, 2}, 3, StageKind::RgbBlur},
        {P::BoxBlurXY{1.5f, 2.0f, 2}, 2, std::nullopt},
        {P::Grayscale{}, 3, StageKind::RgbGrayscale},
        {P::Convert{.target = 3, .dither = 2, .matrix = nullptr}, 1, StageKind::LumaConvert},
        {P::Convert{.target = 3, .dither = 2, .matrix = nullptr}, 3, StageKind::RgbNativePoint},
        {P::Convert{.target = 3, .dither = 0, .matrix = nullptr}, 3, std::nullopt},
        {P::Convert{.target = 2, .dither = 2, .matrix = nullptr}, 1, std::nullopt},
        {P::Convert{.target = 3, .dither = 2, .matrix = nullptr}, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op.name()) + " on " + std::to_string(c.channels) + " channels");
        const auto plan = native_graph_compiler()->plan(pending(native(9, 9, c.channels), c.op), *f.inner);
        // Compares success with expectation, so the test fails both when a supported operation is
        // refused and when one without a stage is accepted.
        ASSERT_EQ(plan.has_value(), c.kind.has_value()) << (plan ? "" : plan.error().message());
        if (plan) {
            // A stage holds its operation by pointer, and the pending image was a temporary; only
            // the kind, held by value, is read here.
            EXPECT_EQ(plan->stages[0].kind, *c.kind);
        }
    }
}

TEST(GpuStream, SubPlansShareTheSubmissionsOperationBound) {
    Fake f;
    using P = pipeline::PipelineOp;
    const image::Image l = native(4, 3, 1);
    // 200 operations on each side of a Multiply: 401 in one submission.
    image::PipelineOps ops = image::PipelineOps::one(P::Duplicate{});
    // Each side has 200 operations and would pass the limit of 256 by itself. `side` is used as
    // both base and operand and is counted both times, so sharing the object does not lower the
    // total.
    for (int i = 1; i < 200; ++i) ops = ops.append(P::Duplicate{});
    const auto side = std::make_shared<const image::Image>(chain(l, ops));
    const image::Image both = pending(*side, P::Multiply{side});
    auto r = native_graph_compiler()->plan(both, *f.inner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GPU graph exceeds cumulative submission work/operation bounds");
}

// Returns the contents of the lowest-numbered buffer with this label, as 32-bit words. With no
// such buffer the result is empty, so comparing it with expected words fails cleanly.
std::vector<std::uint32_t> words_of(const FakeLayer& fake, std::string_view label) {
    for (std::uint64_t id = 1; id < 256; ++id) {
        const auto b = fake.buffer(layer::Buffer{id});
        if (!b || b->label != label) continue;
        std::vector<std::uint32_t> words(b->bytes.size() / 4);
        std::memcpy(words.data(), b->bytes.data(), 4 * words.size());
        return words;
    }
    return {};
}

TEST(GpuStream, AFinishedJobsBuffersServeTheNextJob) {
    using P = pipeline::PipelineOp;
    for (const bool resident : {false, true}) {
        // The native compiler records real shader stages, which the fake does not run. The test
        // therefore looks at buffer counts and credit and not at pixels.
        Rig rig({}, native_graph_compiler());
        ASSERT_TRUE(rig.exec->set_resident_output(resident));
        const image::Image im = pending(native(6, 5, 3), P::Mirror{});
        rig.submit(im);
        // Kept by name: in the resident round `first` holds a lease to the end, so its terminal
        // buffer is still in use when the second job needs one.
        const Delivered first = rig.next();
        rig.submit(im);
        const Delivered second = rig.next();
        // A resident result keeps its terminal buffer, so its set is not handed
        // on; the mapped read-back (or fence) buffer always is.
        SCOPED_TRACE(resident ? "resident" : "read back");
        EXPECT_EQ(rig.fake->count("create_buffer gpu_buf_a"), resident ? 2u : 1u);
        EXPECT_EQ(rig.fake->count("create_buffer gpu_readback_staging"), 1u);
        // 6 x 5 pixels are 30, and their RGB bytes 90: each lease keeps 4 x 30 + 96 = 216 bytes,
        // so the two held here make 432. Results read back keep none.
        EXPECT_EQ(rig.exec->stats().gpu_bytes, resident ? 2 * (4 * 30 + round8(90)) : 0u);
    }
}

TEST(GpuStream, StagesRecordTheirShadersParametersAndGrids) {
    using P = pipeline::PipelineOp;
    {
        // 4100 L bytes are 1025 words: a 1024 x 2 word grid in 16 x 16 workgroups.
        Rig rig({}, native_graph_compiler());
        rig.submit(pending(native(4100, 1, 1), P::Invert{}));
        // Read before any dispatch: stages are recorded and their parameters written when the job
        // is submitted.
        EXPECT_EQ(words_of(*rig.fake, "gpu_stream_byte_params"), (std::vector<std::uint32_t>{1024, 2, 9, 1025, 0}));
        EXPECT_EQ(rig.fake->count("create_shader_module __internal_solarize_native_bytes"), 1u);
        // 1024 / 16 = 64 workgroups across, and the 2 rows round up to one workgroup down.
        EXPECT_EQ(rig.fake->count("dispatch 64x1x1"), 1u);
        EXPECT_EQ(rig.exec->stats().upload_bytes, 0u);  // counted at submission
        ASSERT_TRUE(rig.exec->dispatch());
        EXPECT_EQ(rig.exec->stats().upload_bytes, 4100u);
        EXPECT_EQ(rig.exec->stats().dispatches, 1u);
    }
    {
        // Expand of LA by 2 with its fill; 9 x 7 x 2 output bytes are 32 words, one workgroup.
        Rig rig({}, native_graph_compiler());
        // Two pixels on every side turn 5 x 3 into 9 x 7. The 126 output bytes are 31.5 words, so
        // the last word is only half used.
        rig.submit(pending(native(5, 3, 2), P::Expand{2, 2, 2, 2, 0x11223344}));
        EXPECT_EQ(words_of(*rig.fake, "gpu_stream_relocation_params"),
                  (std::vector<std::uint32_t>{5, 3, 9, 7, 2, 8, 2, 2, 0x11223344}));
        EXPECT_EQ(rig.fake->count("dispatch 1x1x1"), 1u);
    }
    {
        // A 2 x 2 RGB image pasted at (-1, 2) into 5 x 3: 45 bytes in 12 words.
        Rig rig({}, native_graph_compiler());
        rig.submit(pending(native(5, 3, 3), P::Paste{.mask_alpha = false, .left = -1, .upper = 2, .width = 2,
                                                       .height = 2, .mask = nullptr,
                                                       .image = std::make_shared<const image::Image>(native(2, 2, 3))}));
        // The left offset of -1 is passed as an unsigned word, 0xFFFFFFFF in two's complement.
        // Column 0 of the pasted image falls off the left edge and its row 1 below the last row,
        // so a single pixel lands in the output.
        EXPECT_EQ(words_of(*rig.fake, "gpu_stream_paste_params"),
                  (std::vector<std::uint32_t>{5, 3, 2, 2, 15, 12, 3, 0, 0xFFFFFFFF, 2, 0, 0}));
        EXPECT_EQ(rig.fake->count("create_shader_module __internal_stream_native_paste"), 1u);
        EXPECT_EQ(rig.fake->count("dispatch 1x1x1"), 2u);  // the pasted image's Duplicate, then the paste
    }
    // An RGB row of 8 pixels is 24 bytes, a whole 6 words; one of 7 pixels is 21 bytes and ends
    // inside a word. The fourth parameter tells the two grids apart.
    for (const std::uint32_t w : {8u, 7u}) {
        // Two passes of a repeated box blur on RGB: four dispatches on one block,
        // the row-aligned grid where the width is a multiple of 4.
        Rig rig({}, native_graph_compiler());
        rig.submit(pending(native(w, 2, 3), P::BoxBlurXY{1.0f, 2.0f, 2}));
        const std::vector<std::uint32_t> words = words_of(*rig.fake, "gpu_stream_rgb_blur_params");
        // words_of returns nothing when the label is absent, and the range of four words below
        // would then run past the end.
        ASSERT_GE(words.size(), 4u);
        EXPECT_EQ(std::vector(words.begin(), words.begin() + 4), (std::vector<std::uint32_t>{w, 2, 2, w == 8 ? 16u : 0u}));
        EXPECT_EQ(rig.fake->count("create_shader_module __internal_blur_h_rgb_packed"), 1u);
        EXPECT_EQ(rig.fake->count("dispatch 1x1x1"), 4u);
    }
}

// The plan of one stage, as planning would make it, without the registry's
// admission: the transposes' rows come with their own shaders.
class OneStage final : public GraphCompiler {
public:
    // Filled in by the test before the executor takes the compiler. plan() ignores the image it is
    // given and returns a copy of this, while encoding is the product's, so the stage's real
    // shader is what runs.
    GraphPlan fixed;
    Result<GraphPlan> plan(const image::Image&, GpuInner&) override { return fixed; }
    Result<EncodedGraph> encode(const GraphPlan& plan, GpuInner& gpu) override {
        return native_graph_compiler()->encode(plan, gpu);
    }
};

TEST(GpuStreamDevice, RelocationsEqualTheCpuBackEnd) {
    REQUIRE_DEVICE(d);
    using P = pipeline::PipelineOp;
    // The list mixes operations that keep the size, swap the sides, shrink and grow the image, and
    // some crop boxes reach past the smaller sources. The array also has to outlive the jobs,
    // since each stage points at its operation here.
    const P ops[] = {P::Mirror{},         P::Flip{},           P::Transpose{0},     P::Transpose{1},
                     P::Transpose{2},     P::Transpose{3},     P::Transpose{4},     P::Transpose{5},
                     P::Transpose{6},     P::Crop{1, 0, 3, 2}, P::Crop{0, 1, 5, 6}, P::CropBorder{1},
                     P::Expand{2, 2, 2, 2, 0x11223344}, P::Expand{1, 1, 1, 1, 0x55667788},
                     P::Crop{2, 1, 15, 3}};
    for (const std::size_t channels : {1, 2, 3, 4}) {
        const std::string mode = channels == 1 ? "L" : channels == 2 ? "LA" : channels == 3 ? "RGB" : "RGBA";
        // Row lengths that mostly do not end on a 4-byte word, such as 13 x 3 RGB with 39 bytes a
        // row, exercise pixels that straddle two words.
        for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{3, 2}, {5, 3}, {1, 1}, {7, 4}, {13, 3}}) {
            const image::Image source = native(w, h, channels, 5);
            for (const P& op : ops) {
                SCOPED_TRACE(mode + " " + std::to_string(w) + "x" + std::to_string(h) + " " + std::string(op.name()));
                const image::Image cpu_result = pending(source, op);
                // Evaluating the pending image gives the CPU's answer to compare with. Failure is
                // an expected outcome here and is sorted out below.
                const auto evaluated = cpu_result.materialized_shared();
                std::vector<std::uint8_t> expected;
                std::uint32_t ow = 0, oh = 0;
                if (evaluated) {
                    std::tie(ow, oh) = (*evaluated)->dimensions();
                    expected = bytes_of(cpu_result);
                } else if (const auto* crop = op.get_if<P::Crop>()) {
                    // A box beyond the image is no record the CPU evaluates; its
                    // uncovered bytes are 0.
                    ow = crop->right - crop->left;
                    oh = crop->lower - crop->upper;
                    const std::vector<std::uint8_t> in = bytes_of(source);
                    for (std::uint32_t y = 0; y < oh; ++y) {
                        for (std::uint32_t x = 0; x < ow; ++x) {
                            const std::uint32_t sx = x + crop->left, sy = y + crop->upper;
                            for (std::size_t c = 0; c < channels; ++c) {
                                // A box from left 1 to right 3 on an image one pixel wide asks for
                                // columns 1 and 2. Both are past w = 1, so each of their channels
                                // is expected to be 0.
                                expected.push_back(sx < w && sy < h ? in[(std::size_t{sy} * w + sx) * channels + c] : 0);
                            }
                        }
                    }
                }
                if (ow == 0 || oh == 0) continue;  // a border wider than the image: planning refuses it
                auto compiler = std::make_unique<OneStage>();
                // The reference reaches into the compiler, so the plan must be complete before the
                // compiler is moved into the executor below.
                GraphPlan& plan = compiler->fixed;
                plan.source_mode = plan.final_mode = mode;
                plan.source = *source.materialized_shared();
                plan.source_width = w;
                plan.source_height = h;
                // One stage with no operand image, forced to the relocation kind whatever the
                // planner would have chosen.
                plan.stages.push_back(Stage{mode, &op, nullptr, w, h, StageKind::Relocation});
                plan.final_width = ow;
                plan.final_height = oh;
                // The working buffers must hold both the input and the output. An Expand by 2 on 1
                // x 1 gives 5 x 5, so the output's 25 pixels decide; for a crop inside the image
                // it is the input.
                plan.largest_pixel_count = std::max(w * h, ow * oh);
                // Flat charges in place of the planner's estimate. Admission only needs nonzero
                // figures that fit the default caps, and these images are tiny.
                plan.gpu_bytes = 1 << 20;
                plan.host_bytes = 1 << 20;
                // Every case gets its own executor, because the plan is fixed inside its compiler,
                // but all of them run on the one device. Without queueing each job is submitted
                // alone.
                auto made = GpuBatchExecutor::create_in(*d.gpu, std::move(compiler), {.queue = false});
                ASSERT_TRUE(made);
                ASSERT_TRUE((*made)->submit_with_metadata(source, {}, 0));
                auto got = (*made)->next_result_inner();
                ASSERT_TRUE(got && *got);
                EXPECT_EQ(bytes_of(std::get<image::Image>((*got)->value)), expected);
            }
        }
    }
}

}  // namespace gpu_stream_test
}  // namespace zarvel
