#pragma once
// The streaming executor: whole images with their pending graphs run on the
// GPU as independent jobs, within hard caps on the GPU and host bytes all of its
// work may hold at once, and come back in completion order, read back to the
// host or left resident on the GPU.
//
// Every byte a job may touch is reserved up front as a Credit against one shared
// Usage; the credit shrinks as the job moves on (submission, retirement) and is
// gone when the job is delivered, cancelled or lost. A resident result keeps its
// credit for as long as someone holds it, so the Usage outlives the executor.
//
// The executor has no threads: completion is noticed by non-blocking polls on
// the caller's thread, and the only waits are bounded (30 s, on the layer's
// clock).

#include <atomic>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "compute/pool_gpu/device/buffers.hpp"
#include "compute/pool_gpu/device/context.hpp"
#include "image/image.hpp"

namespace zarvel::image {
// What a finished image carries over from the image that was submitted.
struct GpuResultMetadata {
    SharedBytes exif;                        // null when absent
    std::shared_ptr<const SourceInfo> info;  // null when absent
    std::optional<ImageFormat> format;
    [[nodiscard]] static GpuResultMetadata of(const Image& image);
};
}  // namespace zarvel::image

namespace zarvel::compute::pool_gpu::stream {

enum class BatchErrorKind : std::uint8_t { QueueFull, ResultBackpressure, Unsupported, Limit, State, Execution };
[[nodiscard]] std::string_view kind_name(BatchErrorKind kind) noexcept;

// The caller's label of a job: none, a text or an unsigned integer.
using InputKey = std::variant<std::monostate, std::string, std::uint64_t>;
// What a key costs the host budget: a text's bytes, else 8.
[[nodiscard]] std::uint64_t key_host_size(const InputKey& key) noexcept;

struct BatchError {
    std::optional<std::uint64_t> job_id;
    std::string message;
    InputKey input_key;
    std::string_view stage;
    BatchErrorKind kind = BatchErrorKind::Execution;
    // The device or the host ran short of memory: the caller sees a memory error,
    // and the device stays in use.
    bool out_of_memory = false;
};

template <class T>
using BatchResult = std::expected<T, BatchError>;

// n rounded up to a multiple of 8, and 8 below 2.
[[nodiscard]] constexpr std::uint64_t round8(std::uint64_t n) noexcept { return n < 2 ? 8 : (n + 7) / 8 * 8; }
// n rounded up to a multiple of 4, and 4 below 4.
[[nodiscard]] constexpr std::uint64_t round4(std::uint64_t n) noexcept { return n < 4 ? 4 : (n + 3) / 4 * 4; }

struct UsageSnapshot {
    std::uint64_t gpu_used = 0, host_used = 0, gpu_cap = 0, host_cap = 0;
};

// The bytes held by live credits against two caps, behind one mutex.
class Usage {
public:
    Usage(std::uint64_t gpu_cap, std::uint64_t host_cap) noexcept : gpu_cap_(gpu_cap), host_cap_(host_cap) {}
    [[nodiscard]] UsageSnapshot snapshot() const;

private:
    friend class Credit;
    friend class GpuBatchExecutor;
    mutable std::mutex mutex_;
    std::uint64_t gpu_used_ = 0, host_used_ = 0;
    const std::uint64_t gpu_cap_, host_cap_;
};

// A reservation against one Usage, returned when the credit is dropped.
class Credit {
public:
    Credit() = default;
    Credit(Credit&& other) noexcept { *this = std::move(other); }
    Credit& operator=(Credit&& other) noexcept;
    Credit(const Credit&) = delete;
    Credit& operator=(const Credit&) = delete;
    ~Credit() { reset(); }

    // Only admission reserves: the caller has already added the bytes to the usage.
    [[nodiscard]] static Credit reserved(std::shared_ptr<Usage> usage, std::uint64_t gpu, std::uint64_t host) noexcept;

    // A child carved out of this credit; the usage does not change.
    [[nodiscard]] Credit split(std::uint64_t gpu, std::uint64_t host) noexcept;
    // Takes over the child's bytes (same usage).
    void merge(Credit&& child) noexcept;
    // Keeps (gpu, host) and returns the rest to the usage.
    void shrink_to(std::uint64_t gpu, std::uint64_t host) noexcept;
    void reset() noexcept;

    [[nodiscard]] std::uint64_t gpu() const noexcept { return gpu_; }
    [[nodiscard]] std::uint64_t host() const noexcept { return host_; }

private:
    std::shared_ptr<Usage> usage_;
    std::uint64_t gpu_ = 0, host_ = 0;
};

// General: a one-operation batch of the general path on the working buffers;
// the seven after it are such batches on packed native bytes (the batch's
// packed members): ExtractBand (and Grayscale of L and LA), Eval on L,
// the 3 x 3 and 9 x 9 windows on L, the blurs and 3 x 3 windows on L and LA,
// Eval, the 3 x 3 order filters and Convert on RGB triples, Grayscale of RGB
// and Convert of L.
// RgbBlur: the blurs' passes on RGB triples. Paste: an unmasked paste of a
// sub-plan's result into the current image.
enum class StageKind : std::uint8_t {
    Byte,
    Relocation,
    General,
    BandExtract,
    LumaLookup,
    LumaWindow,
    PackedLumaFilter,
    RgbNativePoint,
    RgbGrayscale,
    LumaConvert,
    RgbBlur,
    Paste
};

struct GraphPlan;

// One operation of a planned graph, on the mode and size it receives.
struct Stage {
    std::string input_mode;
    const pipeline::PipelineOp* op = nullptr;  // the image's own record, or a static one
    std::shared_ptr<const GraphPlan> sub_plan;  // the second image of a two-image operation, or the pasted one
    std::uint32_t input_width = 0, input_height = 0;
    StageKind kind = StageKind::Byte;
};

// A planned graph: its source, its stages, its result and its reservations.
struct GraphPlan {
    std::string source_mode;
    image::SharedDynamic source;                // the decoded source, when it is decoded already
    std::optional<image::Image> decode_later;   // else the image to decode when recording
    std::uint32_t source_width = 0, source_height = 0;
    std::vector<Stage> stages;
    std::string final_mode;
    std::uint64_t gpu_bytes = 0;
    std::uint64_t host_bytes = 0;
    std::uint64_t metadata_bytes = 0;
    std::uint64_t work_items = 0;       // of the whole submission, sub-plans included
    std::uint64_t operation_count = 0;  // likewise
    std::uint32_t final_width = 0, final_height = 0;
    std::uint32_t largest_pixel_count = 0;
};

// A graph recorded into one command buffer, not yet submitted.
struct EncodedGraph {
    GpuBuffer terminal;                 // the final pixels at offset 0
    std::vector<GpuBuffer> keep_alive;  // every other buffer the commands read or write
    // The working sets the stages ran on, whole but for the terminal buffer;
    // they go back to the device's pool once a read-back job has run.
    std::vector<BufferPool> sets;
    GpuCommandBuffer commands;
    std::uint64_t dispatches = 0;
    std::uint64_t upload_bytes = 0;
};

// Plans and records graphs; the product's compiler or a test's.
class GraphCompiler {
public:
    virtual ~GraphCompiler() = default;
    [[nodiscard]] virtual Result<GraphPlan> plan(const image::Image& image, GpuInner& gpu) = 0;
    [[nodiscard]] virtual Result<EncodedGraph> encode(const GraphPlan& plan, GpuInner& gpu) = 0;
};

// The product's compiler: 8-bit images of "L", "LA", "RGB", "RGBA", "CMYK" and
// "RGBX" whose pending operations all have an exact stage on the stored bytes
// (see stream_graph.cpp); any other graph is refused.
[[nodiscard]] std::unique_ptr<GraphCompiler> native_graph_compiler();

// Native modes and their channel counts.
[[nodiscard]] std::optional<std::uint8_t> native_channels(std::string_view mode) noexcept;

// The host bytes an image's own metadata may take while its result is built:
// 16 x a Source's encoded file, else 4096 and the image's EXIF bytes; plus, for
// a codec information record, 4096, its byte strings and 4 bytes a chromaticity.
[[nodiscard]] std::uint64_t image_metadata_bytes(const image::Image& image);

class ResidentResult;
struct ReadbackState;

struct Delivered {
    std::uint64_t job_id = 0;
    InputKey key;
    std::variant<image::Image, std::shared_ptr<ResidentResult>> value;
};

// Why the jobs of a flight were lost for want of memory: each is delivered as a
// failure of its own, "GPU device out of memory during {label}: {detail}".
struct JobLoss {
    std::string_view label;
    std::string_view stage;
    std::string detail;  // the device's text
};

// A job from admission to delivery: queued, in a flight, then finished. The
// record itself moves from list to list (spliced), so no step past admission
// makes one.
struct Job {
    std::string final_mode;
    image::GpuResultMetadata metadata;
    InputKey key;
    Credit credit;
    std::uint64_t id = 0;
    std::uint64_t output_bytes = 0;
    GpuBuffer terminal;
    std::vector<GpuBuffer> keep_alive;
    std::vector<BufferPool> sets;
    GpuCommandBuffer commands;  // until submitted
    std::uint64_t resident_gpu_bytes = 0;
    std::uint64_t metadata_bytes = 0;
    std::uint64_t dispatches = 0;
    std::uint64_t upload_bytes = 0;
    std::uint64_t work_items = 0;
    std::uint64_t operation_count = 0;
    std::uint32_t width = 0, height = 0;
    // In a flight: where its bytes go in the flight's read-back buffer.
    std::uint64_t offset = 0;
    // Finished: the read-back buffer holding its bytes (read-back mode), or why
    // it was lost.
    std::shared_ptr<ReadbackState> readback;
    std::shared_ptr<const JobLoss> lost;
    // Made when the result is first asked for, and kept until it is taken.
    std::optional<Delivered> delivered;
};

// A flight's read-back buffer, its credit and what its mapping callback found.
// A buffer that was mapped goes back to the device's staging pool at the end.
struct ReadbackState {
    GpuBuffer buffer;
    Credit credit;
    std::uint64_t mapped_size = 0;
    bool mapped = false;
    SharedInner gpu;

    ReadbackState() = default;
    ReadbackState(const ReadbackState&) = delete;
    ReadbackState& operator=(const ReadbackState&) = delete;
    ~ReadbackState();
};

struct Flight {
    std::list<Job> jobs;
    std::chrono::nanoseconds submitted_at{};
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::mutex> error_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<std::string>> error = std::make_shared<std::optional<std::string>>();
    std::shared_ptr<ReadbackState> readback;
    bool results_read_back = false;  // whether its results reference the read-back state
    bool cancels = false;            // close's fence: its jobs were cancelled
};

// A result left on the GPU; holds its terminal buffer and its credit.
class ResidentResult {
public:
    ResidentResult(std::string mode, image::GpuResultMetadata metadata, SharedInner gpu, GpuBuffer terminal,
                   Credit credit, std::uint64_t output_bytes, std::uint32_t width, std::uint32_t height);
    [[nodiscard]] const std::string& mode() const noexcept { return mode_; }
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> size() const noexcept { return {width_, height_}; }
    // Copies the pixels to the host again; the library's own errors.
    [[nodiscard]] Result<image::Image> download();

private:
    std::string mode_;
    image::GpuResultMetadata metadata_;
    SharedInner gpu_;
    GpuBuffer terminal_;
    Credit credit_;
    std::uint64_t output_bytes_;
    std::mutex download_mutex_;
    std::uint32_t width_, height_;
};

struct Stats {
    std::uint64_t gpu_bytes = 0, host_bytes = 0, live_jobs = 0, in_flight = 0, submitted_jobs = 0, submissions = 0,
                  dispatches = 0, upload_bytes = 0, readback_bytes = 0, largest_submission = 0;
};

struct ExecutorOptions {
    bool queue = true;
    std::uint64_t gpu_bytes = 536'870'912;
    std::uint64_t host_bytes = 268'435'456;
    std::uint64_t max_jobs = 64;
    std::uint64_t max_in_flight = 2;
};

inline constexpr std::chrono::seconds FLIGHT_TIMEOUT{30};

class GpuBatchExecutor {
public:
    // Over the process device with the product's compiler.
    [[nodiscard]] static BatchResult<std::unique_ptr<GpuBatchExecutor>> create(const ExecutorOptions& options);
    // Over a given device and compiler (tests).
    [[nodiscard]] static BatchResult<std::unique_ptr<GpuBatchExecutor>> create_in(
        GpuDevice& device, std::unique_ptr<GraphCompiler> compiler, const ExecutorOptions& options);

    GpuBatchExecutor(const GpuBatchExecutor&) = delete;
    GpuBatchExecutor& operator=(const GpuBatchExecutor&) = delete;
    ~GpuBatchExecutor();

    // Every operation leaves the executor as it stands when it fails, a shortage
    // of host memory (std::bad_alloc) included: a job is admitted whole or not at
    // all, leaves the queue only for a flight that was submitted, and leaves the
    // results only once it is handed over. A shortage fails the call, not the
    // executor; a job whose flight the device had no memory for fails on its own.

    // The id a successful submission will take; none once they are used up.
    [[nodiscard]] std::optional<std::uint64_t> next_job_id() const noexcept { return next_id_; }
    [[nodiscard]] BatchResult<std::uint64_t> submit_with_metadata(const image::Image& image, InputKey key,
                                                                  std::uint64_t metadata_bytes);
    // The next result in two steps, so that a caller makes whatever it hands the
    // result on in before the result leaves: `ready_result` drives the work and
    // makes the first finished result ready without taking it (none when nothing
    // is left), and `take_result` then drops it. A job lost for want of memory is
    // its own failure, taken as it is returned.
    [[nodiscard]] BatchResult<const Delivered*> ready_result();
    void take_result() noexcept;
    // Both steps in one.
    [[nodiscard]] BatchResult<std::optional<Delivered>> next_result_inner();
    [[nodiscard]] BatchResult<void> dispatch();
    [[nodiscard]] BatchResult<void> retire_completed();
    [[nodiscard]] BatchResult<void> wait_for_result(std::optional<std::uint64_t> job_id);
    // Never fails: a shortage ends the fence or the waits it meets.
    void close();

    // BatchError "drain existing work before changing output policy" while jobs are live.
    [[nodiscard]] BatchResult<void> set_resident_output(bool resident);
    [[nodiscard]] Stats stats() const;
    [[nodiscard]] bool closed() const noexcept { return closed_; }
    [[nodiscard]] std::size_t queued_count() const noexcept { return queued_.size(); }
    // The job counts of the flights, oldest first (tests).
    [[nodiscard]] std::vector<std::size_t> flight_sizes() const;

private:
    GpuBatchExecutor(SharedInner gpu, std::unique_ptr<GraphCompiler> compiler, const ExecutorOptions& options);
    // Bytes copied from a job's terminal buffer into the flight's read-back buffer.
    struct Copy {
        layer::Buffer source{};
        std::uint64_t offset = 0, size = 0;
    };
    // Submits the commands and then the copies into a read-back buffer, and asks
    // for that buffer's mapping; the flight records the outcome. False when a
    // shortage the device met on the way (the thread's capture holds it) had the
    // layer release the work unsubmitted; an error when nothing was submitted or
    // released. Nothing fails once the work is submitted.
    [[nodiscard]] Result<bool> submit_flight(Flight& flight, std::span<const layer::CommandBuffer> commands,
                                             std::string_view encoder_label, std::uint64_t staging_bytes,
                                             std::span<const Copy> copies);
    // Puts the queued jobs behind one fence, in flight; false when it could not.
    [[nodiscard]] bool cancel_queued();
    [[nodiscard]] std::uint64_t per_flight() const noexcept;

    std::optional<std::uint64_t> next_id_ = 0;
    std::list<Job> queued_;
    std::list<Flight> flights_;
    std::list<Job> results_;
    ExecutorOptions options_;
    SharedInner gpu_;
    std::unique_ptr<GraphCompiler> compiler_;
    std::shared_ptr<Usage> usage_;
    std::uint64_t live_jobs_ = 0;
    std::uint64_t submitted_jobs_ = 0, submissions_ = 0, dispatches_ = 0, upload_bytes_ = 0, readback_bytes_ = 0,
                  largest_submission_ = 0;
    bool resident_output_ = false;
    bool closed_ = false;
};

// The host image of a finished job's native bytes.
[[nodiscard]] Result<image::Image> native_image(const image::GpuResultMetadata& metadata, std::uint32_t width,
                                                std::uint32_t height, std::string_view mode,
                                                std::vector<std::uint8_t> bytes);

}  // namespace zarvel::compute::pool_gpu::stream
