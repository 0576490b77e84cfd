// The dispatch road: bands, submissions and the bounded work in flight.

#include "compute/pool_gpu/device/recording.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <span>

#include "compute/pool_gpu/device/arith.hpp"
#include "compute/pool_gpu/device/context.hpp"
#include "compute/shader_coverage.hpp"

namespace zarvel::compute::pool_gpu {

namespace {
constexpr std::string_view BAND_STAGE = "GPU batch submission";
// 0: none. For the whole process, since a batch may run on a pool's thread.
std::atomic<std::uint64_t> budget_for_testing{0};
}  // namespace

SubmissionBudgetScope::SubmissionBudgetScope(std::uint64_t invocations) noexcept
    : before_(budget_for_testing.exchange(std::max<std::uint64_t>(invocations, 1))) {}
SubmissionBudgetScope::~SubmissionBudgetScope() { budget_for_testing.store(before_); }

std::uint64_t submission_work_budget(const GpuInner& gpu) noexcept {
    if (const std::uint64_t set = budget_for_testing.load()) return set;
    // About half a second of this device's work, by the same figure the admission
    // weighs batches with, so a loaded device still ends a submission well within
    // the readback's bound (a software device: 2^22 invocations).
    const double half_second = gpu.speed().invocations_per_second / 2;
    if (!(half_second < static_cast<double>(CHUNK_WORK_MAX))) return CHUNK_WORK_MAX;
    return std::bit_floor(std::max<std::uint64_t>(static_cast<std::uint64_t>(half_second), 1));
}

Recording::Recording(GpuInner& gpu, std::string_view label, bool submits)
    : gpu_(gpu), label_(label), submits_(submits), budget_(submission_work_budget(gpu)) {}

// An encoder a failure left unfinished is left to the runtime, as it stands: an
// exception may have left a pass open this recording never saw begin, on which
// the runtime ends the process at the finish, and a finish would report the
// failed objects it holds as the device's own errors.
Recording::~Recording() = default;

layer::CommandEncoder Recording::encoder() {
    if (!encoder_) encoder_ = gpu_.gpu().create_command_encoder(gpu_.device(), label_);
    return *encoder_;
}

void Recording::begin_pass(std::string_view label) {
    end_pass();
    pass_label_ = label;
    pass_ = gpu_.gpu().begin_compute_pass(encoder(), pass_label_);
}

void Recording::end_pass() {
    if (!pass_) return;
    const layer::ComputePass pass = *pass_;
    pass_.reset();  // ended once, whatever the call meets
    gpu_.gpu().end_compute_pass(pass);
}

layer::CommandEncoder Recording::take_encoder() {
    const layer::CommandEncoder encoder = this->encoder();
    encoder_.reset();  // finished once, whatever the call meets
    return encoder;
}

Status Recording::dispatch(const CachedPipeline& pipeline, layer::BindGroup group, std::uint32_t x, std::uint32_t y) {
    record_gpu_shader_dispatch(pipeline.variant, pipeline.file, std::uint64_t{x} * y);
    layer::GpuLayer& l = gpu_.gpu();
    if (!pass_) begin_pass(label_);
    auto record = [&](layer::BindGroup band, std::uint32_t bx, std::uint32_t by) {
        l.set_pipeline(*pass_, pipeline.pipeline);
        l.set_bind_group(*pass_, 0, group);
        l.set_bind_group(*pass_, 1, band);
        l.dispatch(*pass_, bx, by, 1);
    };
    const std::uint64_t per = pipeline.workgroup_invocations;
    const std::uint64_t total = sat_mul(sat_mul(x, y), per);
    // Cut across rows of workgroups, or across columns of a grid one row tall.
    const bool rows = y > 1;
    const std::uint32_t lines = rows ? y : x;
    const std::uint64_t line_work = rows ? sat_mul(x, per) : per;
    std::uint32_t per_band = lines;
    if (submits_ && total > budget_ && line_work != 0) {
        per_band = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(budget_ / line_work, 1, lines));
    }
    const std::uint32_t bands = per_band == 0 ? 1 : lines / per_band + (lines % per_band != 0 ? 1 : 0);
    if (bands <= 1) {
        if (submits_ && recorded_work_ != 0 && sat_add(recorded_work_, total) > budget_) ZV_TRY_VOID(cut());
        record(gpu_.whole_band(), x, y);
        recorded_work_ = sat_add(recorded_work_, total);
        return {};
    }

    // The bands' words and groups, all made before the first band is recorded.
    const std::uint64_t stride =
        std::max<std::uint64_t>(DISPATCH_BAND_BYTES, gpu_.limits().min_storage_buffer_offset_alignment);
    const std::uint64_t size = stride * bands;  // at most 2^32 bands of a few hundred bytes
    GpuBuffer words = ZV_TRY(create_gpu_buffer(gpu_.gpu_shared(), gpu_.device(), "gpu_dispatch_bands", size, PARAMS_USAGE));
    std::vector<std::uint32_t> data(static_cast<std::size_t>(size / 4));
    std::vector<layer::BindGroup> groups;
    groups.reserve(bands);
    bands_.reserve(bands_.size() + 1);
    for (std::uint32_t k = 0; k < bands; ++k) {
        std::uint32_t* w = data.data() + k * (stride / 4);
        (rows ? w[1] : w[0]) = k * per_band;
        w[3] = 1;
        w[4] = x;
        w[5] = y;
        w[6] = 1;
    }
    l.write_buffer(gpu_.queue(), words.handle(), 0,
                   std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size() * 4));
    for (std::uint32_t k = 0; k < bands; ++k) {
        const layer::BindGroupEntry entry{0, words.handle(), k * stride, DISPATCH_BAND_BYTES};
        groups.push_back(l.create_bind_group(gpu_.device(), "gpu_dispatch_band", gpu_.band_layout(), std::span(&entry, 1)));
    }
    Status done;
    for (std::uint32_t k = 0; k < bands && done; ++k) {
        const std::uint32_t first = k * per_band;
        const std::uint32_t count = std::min(per_band, lines - first);
        const std::uint64_t work = sat_mul(count, line_work);
        if (recorded_work_ != 0 && sat_add(recorded_work_, work) > budget_) done = cut();
        if (!done) break;
        record(groups[k], rows ? x : count, rows ? count : 1);
        recorded_work_ = sat_add(recorded_work_, work);
    }
    for (const layer::BindGroup g : groups) l.release_bind_group(g);
    // Held until the encoder holding its last bands is submitted or dropped.
    bands_.push_back(std::move(words));
    return done;
}

Status Recording::cut() {
    const bool reopen = pass_.has_value();
    const std::string label = pass_label_;
    end_pass();
    ZV_TRY_VOID(submit_recorded(BAND_STAGE));
    if (reopen) begin_pass(label);
    return {};
}

Status Recording::submit_recorded(std::string_view stage) {
    layer::GpuLayer& l = gpu_.gpu();
    // The work already on the device is let finish first once this would take it past the budget.
    if (in_flight_work_ != 0 && sat_add(in_flight_work_, recorded_work_) > budget_) {
        ZV_TRY_VOID(gpu_.wait_for_submitted_work(stage));
        in_flight_work_ = 0;
    }
    const layer::CommandBuffer commands = l.finish(take_encoder(), label_);
    l.submit(gpu_.queue(), std::span(&commands, 1));
    bands_.clear();
    in_flight_work_ = sat_add(in_flight_work_, recorded_work_);
    recorded_work_ = 0;
    ++submissions_;
    return gpu_.poll_device(stage);
}

Status Recording::submit(std::string_view stage) {
    end_pass();
    return submit_recorded(stage);
}

layer::CommandBuffer Recording::finish() {
    end_pass();
    return gpu_.gpu().finish(take_encoder(), label_);
}

}  // namespace zarvel::compute::pool_gpu
