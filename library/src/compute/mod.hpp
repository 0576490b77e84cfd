#pragma once
// Compute dispatch: the back-end interface, the process-wide back-end list and
// active set, planning of a pending list onto a back end, and plan execution.
//
// The back ends are GPU (priority 100), SIMD (50) and CPU (0). The CPU back end
// runs every registered operation; SIMD and GPU take what their own tests admit.
// Planning looks only at the records; execution may still split a SIMD plan into
// SIMD and CPU runs once the image is known. An error of any run ends the
// evaluation with that error: nothing is re-run elsewhere by the dispatch.

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "compute/backend.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute {

using SharedDynamic = std::shared_ptr<const raster::dynamic::DynamicImage>;
using OpSpan = std::span<const pipeline::PipelineOp>;
using ModeName = std::optional<std::string_view>;

// How far a batch over handed-over pixels got: the last record whose write into them is
// complete. A record's write is all or nothing (everything it allocates is made before it
// writes), so pixels a batch stopped in hold exactly the records up to this one.
struct BatchProgress {
    const pipeline::PipelineOp* last = nullptr;  // none yet
};

// The pixels a batch starts from. Borrowed pixels stay their holder's: a record that writes
// into its input copies them first, once (`writable_copy`). Pixels handed over by a caller that
// held them alone are the batch's to write into where they lie, and hold the batch's image at
// every point: a record's result that is a new image is moved into them, and a batch that ends
// by error or exception leaves them holding the records its progress names (each batch, and
// each step that runs a batch within one, tells it as records complete, by the record itself:
// runs of a batch are parts of the caller's list).
class BatchInput {
public:
    // Only from an image itself (a template, so that no conversion to one is ever tried).
    template <class T>
        requires std::same_as<T, raster::dynamic::DynamicImage>
    BatchInput(const T& borrowed) noexcept : image_(&borrowed) {}  // NOLINT: implicit by design
    [[nodiscard]] static BatchInput handed_over(raster::dynamic::DynamicImage& image,
                                                BatchProgress* progress = nullptr) noexcept {
        return BatchInput(&image, &image, progress);
    }
    [[nodiscard]] const raster::dynamic::DynamicImage& image() const noexcept { return *image_; }
    // The handed-over pixels, to write into where they lie; null for borrowed ones.
    [[nodiscard]] raster::dynamic::DynamicImage* writable() const noexcept { return own_; }
    // The same pixels, read only: a step that may not write into them (its records do not map
    // onto the caller's) copies them once it writes.
    [[nodiscard]] BatchInput borrowed() const noexcept { return BatchInput(image_, nullptr, nullptr); }
    // The write of `record` (one of the caller's) is complete in the handed-over pixels.
    void written(const pipeline::PipelineOp& record) const noexcept {
        if (progress_ != nullptr) progress_->last = &record;
    }
    // The result of every record of `ops`: where pixels were handed over it is moved into them
    // and they count the records written, so a step that fails after it leaves them holding it.
    // The image to go on from: the handed-over one, or `result` itself.
    [[nodiscard]] raster::dynamic::DynamicImage& keep(raster::dynamic::DynamicImage& result,
                                                      std::span<const pipeline::PipelineOp> ops) const noexcept {
        if (own_ == nullptr) return result;
        if (&result != own_) *own_ = std::move(result);
        if (!ops.empty()) written(ops.back());
        return *own_;
    }
    // The batch's result when no record made a new image: the handed-over pixels moved out, or
    // a copy of borrowed ones. The last step of a batch: nothing may fail after it.
    [[nodiscard]] raster::dynamic::DynamicImage unchanged() {
        return own_ != nullptr ? std::move(*own_) : *image_;
    }

private:
    static_assert(std::is_nothrow_move_assignable_v<raster::dynamic::DynamicImage>);
    BatchInput(const raster::dynamic::DynamicImage* image, raster::dynamic::DynamicImage* own,
               BatchProgress* progress) noexcept
        : image_(image), own_(own), progress_(progress) {}
    const raster::dynamic::DynamicImage* image_;
    raster::dynamic::DynamicImage* own_ = nullptr;
    BatchProgress* progress_ = nullptr;
};

// A copy of `image` made so that a record can write into it: the one way such a copy is made,
// counted for the tests (`testing::writable_copies`).
[[nodiscard]] raster::dynamic::DynamicImage writable_copy(const raster::dynamic::DynamicImage& image);
// Counts a copy made so that a record can write into it, where the copy is fused with the write
// (row by row over the pool) rather than made by `writable_copy`.
void count_writable_copy() noexcept;

namespace testing {
// Copies made so far in this process so that a record could write into them (`writable_copy`).
[[nodiscard]] std::uint64_t writable_copies() noexcept;
}  // namespace testing

// The interface of a back end. Implementations are stateless. One virtual call runs a whole
// batch, never a pixel; whatever a batch gives, the CPU back end's bytes are the contract.
class BackendImpl {
public:
    virtual ~BackendImpl() = default;
    [[nodiscard]] virtual Backend name() const = 0;
    [[nodiscard]] virtual std::uint8_t priority() const = 0;
    [[nodiscard]] virtual Result<bool> supports(const pipeline::PipelineOp& op) const = 0;
    [[nodiscard]] virtual Result<bool> supports_for_image(const pipeline::PipelineOp& op,
                                                          const raster::dynamic::DynamicImage& image,
                                                          ModeName mode) const;
    // Never changes borrowed input; handed-over input it may write into (see BatchInput), and
    // then leaves holding its result, or on failure the records its progress names.
    [[nodiscard]] virtual Result<raster::dynamic::DynamicImage> execute_batch(OpSpan ops, BatchInput image,
                                                                              ModeName mode) const = 0;
    [[nodiscard]] virtual Result<raster::dynamic::DynamicImage> execute_batch_strict(OpSpan ops, BatchInput image,
                                                                                     ModeName mode) const;
    [[nodiscard]] virtual std::optional<std::uint64_t> dispatch_count(OpSpan ops) const;
    // Why the back end takes no operation at all for now (its device failed), or
    // none: a plan it refuses then names that instead of the first operation.
    [[nodiscard]] virtual std::optional<std::string> unavailable_reason() const { return std::nullopt; }
};

using BackendList = std::span<const BackendImpl* const>;

// The process-wide list, highest priority first: GPU, SIMD, CPU.
[[nodiscard]] BackendList backends();
[[nodiscard]] const BackendImpl* find_backend(BackendList list, Backend b) noexcept;

// The active set: created holding only the CPU back end. Hold the guard only for
// one copy, insertion, removal or membership test.
struct ActiveGuard {
    std::unique_lock<std::mutex> lock;
    std::unordered_set<Backend>* set;
};
[[nodiscard]] Result<ActiveGuard> active_lock();
// A copy sorted by identity value, largest first (Simd, Gpu, Cpu).
[[nodiscard]] Result<std::vector<Backend>> active_backends();
// Whether the identity was absent before / present before / is present.
[[nodiscard]] Result<bool> activate_backend(Backend b);
[[nodiscard]] Result<bool> deactivate_backend(Backend b);
[[nodiscard]] Result<bool> backend_active(Backend b);

// Operations whose result has the size and storage layout of their input; a run
// of one back end may only grow past these.
[[nodiscard]] bool is_layout_preserving(pipeline::PipelineOpKind kind) noexcept;

struct ExecutionPlan {
    std::optional<std::string> fallback_reason;
    std::uint64_t route_ns = 0;       // 0 when telemetry is off
    std::uint64_t validation_ns = 0;  // 0 when telemetry is off
    Backend backend = Backend::Cpu;
    std::uint8_t requested_backend = BACKEND_NONE;
};

// Chooses the back end for `ops` (records only, before any pixels exist).
[[nodiscard]] Result<ExecutionPlan> prepare_execution(OpSpan ops, std::uint8_t pinned);
// Runs a plan on a materialised image.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_prepared(const ExecutionPlan& plan, OpSpan ops,
                                                                     BatchInput image, ModeName mode);
// As execute_prepared, for a shared input; may return the input itself. An input held nowhere
// else (a use count of 1) is handed over to the batches.
[[nodiscard]] Result<SharedDynamic> execute_prepared_shared(const ExecutionPlan& plan, OpSpan ops,
                                                            SharedDynamic image, ModeName mode);

// The storage pixels of `mode` live in; none for a name that is no mode.
[[nodiscard]] std::optional<raster::dynamic::DynamicVariant> mode_storage(std::string_view mode) noexcept;
// InternalError naming `op` and both modes where the mode rule gave `mode` to pixels that
// `op` left in another storage: a label is never put over bytes of another layout.
[[nodiscard]] Status check_layout(const pipeline::PipelineOp& op, ModeName mode,
                                  const raster::dynamic::DynamicImage& pixels);

// The coefficients a, b and d of an expanded rotation's map as the executors work them out, for
// a size worked out before they run. The thread keeps the last matrix, so the rotation that
// follows on this thread works none out again.
struct RotationCoefficients {
    double a, b, d;
};
[[nodiscard]] RotationCoefficients expanded_rotation_coefficients(std::uint32_t width, std::uint32_t height,
                                                                  const pipeline::PipelineOp::Rotate& r);

// The same over a given back-end list (tests drive planning with fake back ends).
namespace detail {
[[nodiscard]] Result<ExecutionPlan> prepare_execution_in(BackendList list, OpSpan ops, std::uint8_t pinned);
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_prepared_in(BackendList list, const ExecutionPlan& plan,
                                                                        OpSpan ops, BatchInput image, ModeName mode);
}  // namespace detail

}  // namespace zarvel::compute
