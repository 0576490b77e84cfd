#pragma once
// The one road of every dispatch: the encoder its commands go to, the pass it
// runs in, and the submissions the work is cut into. A dispatch of more
// invocations than a submission takes runs as bands of workgroup rows (or
// columns), each in a submission of its own; before a submission goes in, the
// work still running is waited for once it reaches the budget, so the device
// holds about a budget's work at any time (an exit waits for no more).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/pool_gpu/device/buffers.hpp"
#include "compute/pool_gpu/device/layer.hpp"
#include "compute/pool_gpu/device/pipeline_cache.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_gpu {

class GpuInner;

inline constexpr std::uint64_t CHUNK_WORK_MAX = 2'147'483'648;

// The shader invocations one submission takes on this device: about half a
// second of its work by its speed figure, at most CHUNK_WORK_MAX, so that each
// submission ends well within the readback's bound even on a software device.
[[nodiscard]] std::uint64_t submission_work_budget(const GpuInner& gpu) noexcept;

// Tests only: every submission takes `invocations` (at least 1) while it lives.
class SubmissionBudgetScope {
public:
    explicit SubmissionBudgetScope(std::uint64_t invocations) noexcept;
    ~SubmissionBudgetScope();
    SubmissionBudgetScope(const SubmissionBudgetScope&) = delete;
    SubmissionBudgetScope& operator=(const SubmissionBudgetScope&) = delete;

private:
    std::uint64_t before_ = 0;
};

class Recording {
public:
    // `submits`: this recording submits its own work, cut by the budget; otherwise the
    // caller takes the commands (`finish`) and every dispatch is recorded whole.
    Recording(GpuInner& gpu, std::string_view label, bool submits = true);
    // Leaves what was recorded and never submitted to the runtime.
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // The open encoder (opened now if none is), for copies and clears between passes.
    [[nodiscard]] layer::CommandEncoder encoder();
    void begin_pass(std::string_view label);
    void end_pass();
    // Records `x` x `y` workgroups of `pipeline` with `group` as its bind group 0,
    // in a pass opened here when none is, and counts them in the shader coverage. Every allocation a band needs is made
    // before its first command.
    [[nodiscard]] Status dispatch(const CachedPipeline& pipeline, layer::BindGroup group, std::uint32_t x,
                                  std::uint32_t y);
    // Submits what is recorded, as the last of the recording's submissions or the
    // boundary of a caller's chunk; later commands go to a new encoder.
    [[nodiscard]] Status submit(std::string_view stage);
    // The commands recorded (a recording that does not submit); later commands go to a new encoder.
    [[nodiscard]] layer::CommandBuffer finish();

    [[nodiscard]] std::uint64_t submissions() const noexcept { return submissions_; }
    [[nodiscard]] std::uint64_t budget() const noexcept { return budget_; }

private:
    // Ends the open pass, submits, and reopens the pass in a new encoder.
    [[nodiscard]] Status cut();
    [[nodiscard]] Status submit_recorded(std::string_view stage);
    // The open encoder, no longer this recording's.
    [[nodiscard]] layer::CommandEncoder take_encoder();

    GpuInner& gpu_;
    std::string label_;
    bool submits_ = true;
    std::uint64_t budget_ = CHUNK_WORK_MAX;
    std::optional<layer::CommandEncoder> encoder_;
    std::optional<layer::ComputePass> pass_;
    std::string pass_label_;
    std::uint64_t recorded_work_ = 0;   // invocations in the open encoder
    std::uint64_t in_flight_work_ = 0;  // submitted since the last wait
    std::uint64_t submissions_ = 0;
    std::vector<GpuBuffer> bands_;  // the band words of the open encoder's dispatches
};

}  // namespace zarvel::compute::pool_gpu
