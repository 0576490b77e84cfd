// The streaming executor: admission and credits, flights, retirement, delivery
// and close.

#include "compute/pool_gpu/stream/stream.hpp"

#include <algorithm>
#include <cstring>

#include "compute/pool_gpu/device/readback.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::image {

// Gathers what the delivered image takes over from its source, so that a job can be finished
// without the input image. The source info goes into a shared const object, and native_image later
// puts the three values onto the built image.
GpuResultMetadata GpuResultMetadata::of(const Image& image) {
    GpuResultMetadata m;
    m.exif = image.exif_metadata();
    if (auto info = image.image_info()) m.info = std::make_shared<const SourceInfo>(*std::move(info));
    m.format = image.source_format();
    return m;
}

}  // namespace zarvel::image

namespace zarvel::compute::pool_gpu::stream {

namespace {

constexpr std::string_view SETUP = "setup";
constexpr std::string_view ADMISSION = "admission";
constexpr std::string_view DISPATCH = "dispatch";
constexpr std::string_view COMPLETION = "completion";
constexpr std::string_view READBACK = "readback";
constexpr std::string_view MATERIALIZATION = "materialization";
constexpr std::string_view DRIVER = "driver";

// What a flight whose results could not be mapped fails with, the device with it.
constexpr std::string_view MAPPING_FAILED = "Error occurred when trying to async map a buffer";

// These two bounds limit how many jobs dispatch joins into one submission. They are tested when a
// further job would be added, not on the first one, so a single job above either bound still goes
// out, alone in its flight.
constexpr std::uint64_t MAX_WORK_PER_SUBMISSION = 2'147'483'648;
constexpr std::uint64_t MAX_OPERATIONS_PER_SUBMISSION = 256;

// An error without an id belongs to no single job, such as a setup failure. Errors made here are
// not marked out of memory; callers set that flag themselves, and it decides whether ready_result
// closes the executor.
BatchError fail(std::string message, BatchErrorKind kind, std::string_view stage,
                std::optional<std::uint64_t> id = std::nullopt, InputKey key = {}) {
    return BatchError{id, std::move(message), std::move(key), stage, kind};
}

// Returns true when the sum wraps, and `out` then holds the wrapped value, so callers must refuse
// before using it. The operands are passed by value, which lets `out` be one of them.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

std::string unavailable_text(std::string_view label, std::string_view detail) {
    return "GPU device unavailable during " + std::string(label) + ": " + std::string(detail);
}

// A failure whose cause is memory: `error` a memory error, or a shortage that the
// call's capture met, which the device's other errors in the call only follow.
// Either lets go what the device keeps pooled, so the room is the caller's again.
std::optional<BatchError> memory_failure(GpuInner& gpu, const layer::ShortageCapture& capture,
                                         const error::VekError* error, std::string_view label, std::string_view stage,
                                         std::optional<std::uint64_t> id = std::nullopt, const InputKey& key = {}) {
    // The captured shortage is looked at first, and also when `error` is null: a recording can
    // report success although the device ran short on the way, and its result must then not be
    // used.
    std::string message;
    if (const std::optional<std::string>& shortage = capture.shortage()) {
        message = out_of_memory(label, *shortage).message();
    } else if (error != nullptr && error->kind() == error::VekErrorKind::MemoryError) {
        message = error->display();
    } else {
        return std::nullopt;
    }
    gpu.release_pooled_buffers();
    BatchError e = fail(std::move(message), BatchErrorKind::Execution, stage, id, key);
    e.out_of_memory = true;
    return e;
}

// The fence a failed compile waits on before its credit goes back: everything
// the compile may have queued (the staged upload) has then left the queue. A
// shortage it meets is its own: the wait then ends at once.
void failed_compile_fence(GpuInner& gpu) {
    const layer::ShortageCapture capture;
    auto staging = create_gpu_buffer(gpu.gpu_shared(), gpu.device(), "gpu_readback_staging", 8, STAGING_USAGE);
    // Without a staging buffer there is nothing to wait on, and the caller goes on to return its
    // credit at once.
    if (!staging) return;
    layer::GpuLayer& l = gpu.gpu();
    const layer::CommandEncoder encoder = l.create_command_encoder(gpu.device(), "gpu_stream_failed_compile_fence");
    // The clear gives the submission a use of the staging buffer, so mapping that buffer has to
    // wait for this work and for what was queued before it. The bytes read back carry no meaning;
    // the wait is what counts.
    l.clear_buffer(encoder, staging->handle(), 0, 8);
    const layer::CommandBuffer commands = l.finish(encoder, "gpu_stream_failed_compile_fence");
    l.submit(gpu.queue(), std::span(&commands, 1));
    (void)readback_bytes(gpu, 8, staging->handle());
}

// A read-back job's commands have run: its working sets, the terminal buffer
// back in its slot, serve later work instead of fresh (page-faulting) memory.
void recycle_working_sets(GpuInner& gpu, Job& job) {
    if (!job.sets.empty() && job.terminal) {
        BufferPool& top = job.sets.back();  // the submitted graph's own set comes last
        (top.buf_a ? top.buf_b : top.buf_a) = std::move(job.terminal);
    }
    // A terminal buffer still held here had no working set to go back to, and it is dropped.
    // Likewise a set lacking one of its two buffers is not pooled but released by the clear below.
    job.terminal.reset();
    for (BufferPool& set : job.sets) {
        if (set.buf_a && set.buf_b) gpu.recycle_buffers(std::move(set));
    }
    job.sets.clear();
}

// A read-back buffer of exactly `size` bytes from the device's staging pool
// (a flight then holds what its credit counts), else a new one.
Result<GpuBuffer> take_staging(GpuInner& gpu, std::uint64_t size) {
    std::optional<GpuBuffer> found;
    gpu.staging_pool().with([&](std::vector<StagingBuffer>& list) {
        const auto it = std::ranges::find_if(list, [&](const StagingBuffer& b) { return b.size() == size; });
        if (it == list.end()) return;
        // The buffer is moved out before its list entry is erased, so the entry goes away empty
        // and the buffer has one owner. A new buffer is made only after the pool callback has
        // returned.
        found = std::move(it->buffer);
        list.erase(it);
    });
    if (found) return *std::move(found);
    return create_gpu_buffer(gpu.gpu_shared(), gpu.device(), "gpu_readback_staging", size, STAGING_USAGE);
}

}  // namespace

// Runs when the last holder lets go, be it the flight or one of the jobs sharing this read-back. A
// mapped buffer must be unmapped before the pool can hand it to another flight. A buffer that was
// not mapped, or whose device has failed, is not recycled but destroyed with the other members.
ReadbackState::~ReadbackState() {
    if (!gpu || !buffer || !mapped || gpu->failed()) return;
    gpu->gpu().unmap(buffer.handle());
    gpu->recycle_staging(StagingBuffer{std::move(buffer)});
}

std::string_view kind_name(BatchErrorKind kind) noexcept {
    switch (kind) {
        case BatchErrorKind::QueueFull: return "QueueFull";
        case BatchErrorKind::ResultBackpressure: return "ResultBackpressure";
        case BatchErrorKind::Unsupported: return "Unsupported";
        case BatchErrorKind::Limit: return "Limit";
        case BatchErrorKind::State: return "State";
        case BatchErrorKind::Execution: return "Execution";
    }
    // Reached only for a value outside the enumerators, which the language lets an enum hold.
    return "Execution";
}

// The host bytes charged for a caller's key: the length of a string key, a flat 8 for the other
// kinds of key. A five-letter string costs 5.
std::uint64_t key_host_size(const InputKey& key) noexcept {
    if (const auto* text = std::get_if<std::string>(&key)) return text->size();
    return 8;
}

// Bytes per pixel of an output mode, none for a mode that cannot be delivered. CMYK and RGBX have
// the same count as RGBA, so native_image has to carry their names separately.
std::optional<std::uint8_t> native_channels(std::string_view mode) noexcept {
    if (mode == "L") return 1;
    if (mode == "LA") return 2;
    if (mode == "RGB") return 3;
    if (mode == "RGBA" || mode == "CMYK" || mode == "RGBX") return 4;
    return std::nullopt;
}

// ---- usage and credits ----

UsageSnapshot Usage::snapshot() const {
    // The values are read under one lock, so the GPU and host figures belong to the same moment.
    std::lock_guard lock(mutex_);
    return {gpu_used_, host_used_, gpu_cap_, host_cap_};
}

Credit& Credit::operator=(Credit&& other) noexcept {
    if (this != &other) {
        // What this credit holds goes back to its usage before the new amounts overwrite it;
        // otherwise those bytes would stay counted for good. The other credit is left with zero
        // amounts and returns nothing later.
        reset();
        usage_ = std::move(other.usage_);
        gpu_ = std::exchange(other.gpu_, 0);
        host_ = std::exchange(other.host_, 0);
    }
    return *this;
}

// Wraps amounts that the caller has already added to the usage; the counters are not touched here.
// Calling it without that addition would make a later reset subtract bytes that were not counted.
Credit Credit::reserved(std::shared_ptr<Usage> usage, std::uint64_t gpu, std::uint64_t host) noexcept {
    Credit c;
    c.usage_ = std::move(usage);
    c.gpu_ = gpu;
    c.host_ = host;
    return c;
}

// Moves part of this credit into a new one without changing the usage totals. From a credit of 100
// GPU bytes, a split of 30 leaves 70 and yields 30, while a split of 150 yields 100 and leaves 0.
Credit Credit::split(std::uint64_t gpu, std::uint64_t host) noexcept {
    // Admission sizes every split within its parent; clamping keeps the books
    // balanced should that ever not hold.
    gpu = std::min(gpu, gpu_);
    host = std::min(host, host_);
    gpu_ -= gpu;
    host_ -= host;
    return reserved(usage_, gpu, host);
}

// Takes over the child's amounts, again without changing the usage totals. An empty credit adopts
// the child's usage. Otherwise both must belong to the same usage, since the child's pointer is
// dropped and its bytes will be returned through this one.
void Credit::merge(Credit&& child) noexcept {
    if (!usage_) usage_ = child.usage_;
    gpu_ += std::exchange(child.gpu_, 0);
    host_ += std::exchange(child.host_, 0);
    child.usage_.reset();
}

void Credit::shrink_to(std::uint64_t gpu, std::uint64_t host) noexcept {
    // Splits off the surplus over the target. Shrinking 100 bytes to 30 splits off 70, and
    // shrinking to 150 splits off 0, because the minimum keeps the subtraction from wrapping. So a
    // credit cannot grow here.
    Credit rest = split(gpu_ - std::min(gpu, gpu_), host_ - std::min(host, host_));
    (void)rest;  // returned to the usage here
}

// Returns the amounts to the usage and then forgets both, so a second reset does nothing. An empty
// credit does not take the lock, which submit_with_metadata relies on when it assigns a credit
// while holding that same lock.
void Credit::reset() noexcept {
    if (usage_ && (gpu_ != 0 || host_ != 0)) {
        std::lock_guard lock(usage_->mutex_);
        usage_->gpu_used_ -= gpu_;
        usage_->host_used_ -= host_;
    }
    usage_.reset();
    gpu_ = host_ = 0;
}

// ---- results ----

Result<image::Image> native_image(const image::GpuResultMetadata& metadata, std::uint32_t width, std::uint32_t height,
                                  std::string_view mode, std::vector<std::uint8_t> bytes) {
    // Turns raw bytes in one of the native modes into a finished image: the pixels are built
    // first, then the source's metadata is set on a copy of the loaded data, and the result is
    // made from that copy.
    const auto channels = native_channels(mode);
    if (!channels) return std::unexpected(error::value_error("unsupported native output mode"));
    raster::dynamic::DynamicImage pixels =
        ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(width, height, std::move(bytes), *channels, false));
    std::optional<std::string> explicit_mode;
    // Four channels alone would not tell these modes from RGBA, so the mode's name is passed along
    // with the pixels.
    if (mode == "CMYK" || mode == "RGBX") explicit_mode = std::string(mode);
    const image::Image plain = image::Image::from_dynamic(std::move(pixels), std::move(explicit_mode));
    image::LoadedData data = *plain.loaded();
    data.exif = metadata.exif;
    data.info = metadata.info;
    data.source_format = metadata.format;
    return image::Image(std::move(data));
}

// The result owns its terminal buffer and the credit that counts it. Its bytes therefore stay
// charged to the executor's budget after delivery, until the caller lets the result go.
ResidentResult::ResidentResult(std::string mode, image::GpuResultMetadata metadata, SharedInner gpu,
                               GpuBuffer terminal, Credit credit, std::uint64_t output_bytes, std::uint32_t width,
                               std::uint32_t height)
    : mode_(std::move(mode)),
      metadata_(std::move(metadata)),
      gpu_(std::move(gpu)),
      terminal_(std::move(terminal)),
      credit_(std::move(credit)),
      output_bytes_(output_bytes),
      width_(width),
      height_(height) {}

// Copies the terminal buffer to a staging buffer, waits for it and builds the image. The terminal
// buffer is left as it was, so the download can be repeated; the lock makes simultaneous calls
// take turns.
Result<image::Image> ResidentResult::download() {
    std::lock_guard lock(download_mutex_);
    // A shortage is the download's alone, a memory error: nothing after it is
    // submitted, and its wait ends at once.
    const layer::ShortageCapture capture;
    GpuInner& gpu = *gpu_;
    ZV_TRY_VOID(gpu.ensure_healthy("resident GPU download"));
    // Buffer copies need a size that is a multiple of four. A 3 by 3 RGB image has 27 bytes, so 28
    // are copied and read back, and the resize below cuts the result to 27 again.
    const std::uint64_t length = round4(output_bytes_);
    GpuBuffer staging =
        ZV_TRY(create_gpu_buffer(gpu.gpu_shared(), gpu.device(), "gpu_readback_staging", length, STAGING_USAGE));
    layer::GpuLayer& l = gpu.gpu();
    const layer::CommandEncoder encoder = l.create_command_encoder(gpu.device(), "gpu_stream_download");
    l.copy_buffer(encoder, terminal_.handle(), 0, staging.handle(), 0, length);
    const layer::CommandBuffer commands = l.finish(encoder, "gpu_stream_download");
    l.submit(gpu.queue(), std::span(&commands, 1));
    std::vector<std::uint8_t> bytes = ZV_TRY(readback_bytes(gpu, length, staging.handle()));
    if (bytes.size() < output_bytes_) return std::unexpected(error::value_error("GPU readback is shorter than its image"));
    bytes.resize(output_bytes_);
    return native_image(metadata_, width_, height_, mode_, std::move(bytes));
}

// ---- the executor ----

GpuBatchExecutor::GpuBatchExecutor(SharedInner gpu, std::unique_ptr<GraphCompiler> compiler,
                                   const ExecutorOptions& options)
    : options_(options),
      gpu_(std::move(gpu)),
      compiler_(std::move(compiler)),
      usage_(std::make_shared<Usage>(options.gpu_bytes, options.host_bytes)) {}

GpuBatchExecutor::~GpuBatchExecutor() = default;

BatchResult<std::unique_ptr<GpuBatchExecutor>> GpuBatchExecutor::create(const ExecutorOptions& options) {
    return create_in(process_device(), native_graph_compiler(), options);
}

// Lets the caller choose the device and the compiler; create passes the process-wide device and
// the native compiler.
BatchResult<std::unique_ptr<GpuBatchExecutor>> GpuBatchExecutor::create_in(GpuDevice& device,
                                                                            std::unique_ptr<GraphCompiler> compiler,
                                                                            const ExecutorOptions& options) {
    // The zero checks matter beyond the budget: per_flight divides by max_in_flight.
    if (options.max_jobs == 0 || options.max_in_flight == 0 || options.gpu_bytes == 0 || options.host_bytes == 0) {
        return std::unexpected(fail("all resource bounds must be nonzero", BatchErrorKind::Limit, SETUP));
    }
    Result<SharedInner> started = device.ensure_init();
    if (!started) return std::unexpected(fail(started.error().display(), BatchErrorKind::Execution, SETUP));
    SharedInner gpu = *std::move(started);
    // Initialisation can hand back a device that has since failed. Its pooled resources are
    // dropped and setup is refused, rather than letting the first job meet the failure.
    if (auto detail = gpu->failure_detail()) {
        gpu->invalidate_resource_pools();
        return std::unexpected(
            fail(unavailable_text("GPU batch setup", *detail), BatchErrorKind::Execution, SETUP));
    }
    return std::unique_ptr<GpuBatchExecutor>(new GpuBatchExecutor(std::move(gpu), std::move(compiler), options));
}

// The most jobs one flight may hold: max_jobs divided by max_in_flight, rounded up. With 10 jobs
// and 3 flights that is 3 plus 1, so 4. Adding the remainder test instead of rounding the dividend
// up avoids overflow for a very large max_jobs.
std::uint64_t GpuBatchExecutor::per_flight() const noexcept {
    return options_.max_jobs / options_.max_in_flight + (options_.max_jobs % options_.max_in_flight != 0 ? 1 : 0);
}

// Admits one job in a fixed order: draw an id, plan, size, reserve credit, record, then append to
// the queue. A refusal before the reservation leaves the usage as it was, and one after it gives
// the credit back.
BatchResult<std::uint64_t> GpuBatchExecutor::submit_with_metadata(const image::Image& image, InputKey key,
                                                                  std::uint64_t metadata_bytes) {
    if (closed_) return std::unexpected(fail("executor is closed", BatchErrorKind::State, ADMISSION, {}, key));
    if (!next_id_) return std::unexpected(fail("job ID exhausted", BatchErrorKind::Limit, ADMISSION, {}, key));
    // The id is drawn before the remaining checks, so refusals can name it, and a refused job uses
    // its id up. After the largest 64-bit value no id is left and further submissions fail,
    // instead of numbering starting again.
    const std::uint64_t id = *next_id_;
    next_id_ = id == UINT64_MAX ? std::nullopt : std::optional<std::uint64_t>(id + 1);
    auto refuse = [&](std::string message, BatchErrorKind kind) {
        return std::unexpected(fail(std::move(message), kind, ADMISSION, id, key));
    };

    if (auto detail = gpu_->failure_detail()) {
        gpu_->invalidate_resource_pools();
        return refuse(unavailable_text("GPU batch admission", *detail), BatchErrorKind::Execution);
    }
    // The key is measured before planning, so one that could not fit even an empty budget costs no
    // planning work.
    const std::uint64_t key_bytes = key_host_size(key);
    if (options_.host_bytes < key_bytes) return refuse("input key exceeds host budget", BatchErrorKind::Limit);

    Result<GraphPlan> planned = compiler_->plan(image, *gpu_);
    if (!planned) return refuse(planned.error().display(), BatchErrorKind::Unsupported);
    GraphPlan plan = *std::move(planned);

    if (add_overflows(plan.metadata_bytes, metadata_bytes, plan.metadata_bytes)) {
        return refuse("metadata byte count overflow", BatchErrorKind::Limit);
    }
    // The caller's metadata bytes are counted twice (once inside the plan's
    // metadata bytes), as are the image's own (inside the plan's host bytes).
    std::uint64_t host_need = 0;
    // With 1000 host bytes planned, 50 metadata bytes planned, 20 from the caller and a key of 8,
    // the metadata total is first raised to 70 and the need becomes 1000 + 70 + 20 + 8 = 1098.
    if (add_overflows(plan.host_bytes, plan.metadata_bytes, host_need) ||
        add_overflows(host_need, metadata_bytes, host_need) || add_overflows(host_need, key_bytes, host_need)) {
        return refuse("host budget arithmetic overflow", BatchErrorKind::Limit);
    }
    const std::uint64_t gpu_need = plan.gpu_bytes;
    // A job larger than a whole cap could not fit even with nothing else running, so it is a Limit
    // error, unlike the QueueFull below, which may pass once work is finished. This test also
    // keeps the subtractions in the budget check from wrapping.
    if (options_.host_bytes < host_need || options_.gpu_bytes < gpu_need) {
        return refuse("job needs " + std::to_string(gpu_need) + " GPU and " + std::to_string(host_need) +
                          " host bytes; configured caps are " + std::to_string(options_.gpu_bytes) + " and " +
                          std::to_string(options_.host_bytes),
                      BatchErrorKind::Limit);
    }

    // The job's record, its place in the queue with it, is made before its credit
    // is taken and its work recorded: nothing after the recording can fail.
    std::list<Job> admitted(1);
    Job& job = admitted.front();
    job.final_mode = plan.final_mode;
    job.metadata = image::GpuResultMetadata::of(image);
    job.key = key;

    Credit credit;
    {
        std::lock_guard lock(usage_->mutex_);
        // Comparing the cap minus the need with the used bytes avoids an overflowing sum: with a
        // cap of 100, a need of 30 and 80 in use, 70 is less than 80 and the job is refused. Check
        // and addition share one lock, so credits returned meanwhile cannot slip between them.
        if (live_jobs_ >= options_.max_jobs || options_.gpu_bytes - gpu_need < usage_->gpu_used_ ||
            options_.host_bytes - host_need < usage_->host_used_) {
            return refuse("live work or returned GPU leases fill the resource budget", BatchErrorKind::QueueFull);
        }
        usage_->gpu_used_ += gpu_need;
        usage_->host_used_ += host_need;
        credit = Credit::reserved(usage_, gpu_need, host_need);
    }

    std::optional<BatchError> short_of_memory;
    Result<EncodedGraph> encoded = [&] {
        // The device running short of memory while the job is recorded is the job's
        // alone; nothing recorded after a shortage is used.
        const layer::ShortageCapture capture;
        // The capture and the check of it sit in the same scope, because the shortage must be read
        // while the capture still exists.
        Result<EncodedGraph> e = compiler_->encode(plan, *gpu_);
        short_of_memory =
            memory_failure(*gpu_, capture, e ? nullptr : &e.error(), "GPU stream recording", ADMISSION, id, key);
        return e;
    }();
    if (!encoded || short_of_memory) {
        BatchError failure = short_of_memory ? *std::move(short_of_memory)
                                             : fail(encoded.error().display(), BatchErrorKind::Execution, ADMISSION,
                                                    id, key);
        encoded = std::unexpected(error::value_error(""));  // the recorded buffers go before the fence
        ++submissions_;
        failed_compile_fence(*gpu_);
        credit.reset();
        return std::unexpected(std::move(failure));
    }
    const std::uint8_t channels = native_channels(plan.final_mode).value_or(0);
    job.credit = std::move(credit);
    job.id = id;
    // The width is widened to 64 bits before multiplying, so a large image does not wrap in 32
    // bits. A 640 by 480 RGB output gives 921600 bytes.
    job.output_bytes = std::uint64_t{plan.final_width} * plan.final_height * channels;
    job.terminal = std::move(encoded->terminal);
    job.keep_alive = std::move(encoded->keep_alive);
    job.sets = std::move(encoded->sets);
    job.commands = std::move(encoded->commands);
    // Four bytes for each pixel of the plan's largest image. retire_completed keeps this amount
    // charged when the output stays on the device.
    job.resident_gpu_bytes = 4 * std::uint64_t{plan.largest_pixel_count};
    job.metadata_bytes = plan.metadata_bytes;
    job.dispatches = encoded->dispatches;
    job.upload_bytes = encoded->upload_bytes;
    job.work_items = plan.work_items;
    job.operation_count = plan.operation_count;
    job.width = plan.final_width;
    job.height = plan.final_height;
    // Splicing moves the list node itself: it allocates nothing, and `job` keeps referring to the
    // same record.
    queued_.splice(queued_.end(), admitted);
    ++live_jobs_;

    // Without queueing, the call waits for its own job. The result is not returned here but stays
    // in results_ for next_result. A failure other than a shortage closes the executor, and with
    // it all remaining work.
    if (!options_.queue) {
        // The job is admitted whatever its wait meets for want of memory: it stays
        // queued, in flight or finished, and next_result drives it on.
        BatchResult<void> waited;
        try {
            waited = wait_for_result(id);
        } catch (const std::bad_alloc&) {
            return id;
        }
        if (!waited && !waited.error().out_of_memory) {
            BatchError failure = std::move(waited).error();
            close();
            return std::unexpected(std::move(failure));
        }
    }
    return id;
}

// Returns true once the flight is under way, false when a shortage kept its work from being
// submitted, and an error when no staging buffer was to be had. The caller must hold a
// ShortageCapture around the call, since that is where the shortage is looked up.
Result<bool> GpuBatchExecutor::submit_flight(Flight& flight, std::span<const layer::CommandBuffer> job_commands,
                                             std::string_view encoder_label, std::uint64_t staging_bytes,
                                             std::span<const Copy> copies) {
    GpuInner& gpu = *gpu_;
    layer::GpuLayer& l = gpu.gpu();
    // What may fail for want of host memory comes before the submission: the list
    // submitted and the mapping's request.
    std::vector<layer::CommandBuffer> commands;
    commands.reserve(job_commands.size() + 1);
    commands.assign(job_commands.begin(), job_commands.end());
    // The callback may run after the flight has been dropped, so it shares ownership of the flag,
    // the mutex and the error slot. It holds the read-back state weakly, so a pending callback
    // does not keep the staging buffer and its credit alive.
    std::unique_ptr<layer::MapRequest> mapping = l.prepare_map(
        [done = flight.done, mutex = flight.error_mutex, slot = flight.error,
         state = std::weak_ptr<ReadbackState>(flight.readback)](std::optional<std::string> error) {
            if (error) {
                std::lock_guard lock(*mutex);
                // A shortage keeps its text: it fails the flight alone, not the device.
                *slot = layer::is_memory_shortage(layer::ErrorKind::Validation, *error) ? std::move(*error)
                                                                                       : std::string(MAPPING_FAILED);
            } else if (auto s = state.lock()) {
                s->mapped = true;
            }
            // Stored last, because retire_completed reads the error slot only after it has seen
            // this flag.
            done->store(true);
        });
    GpuBuffer buffer = ZV_TRY(take_staging(gpu, staging_bytes));
    const layer::CommandEncoder encoder = l.create_command_encoder(gpu.device(), encoder_label);
    // The copies go into a command buffer placed after those of the jobs, so they read finished
    // terminal buffers.
    for (const Copy& c : copies) l.copy_buffer(encoder, c.source, 0, buffer.handle(), c.offset, c.size);
    commands.push_back(l.finish(encoder, encoder_label));
    l.submit(gpu.queue(), commands);
    if (layer::captured_shortage() != nullptr) return false;
    // Submitted: nothing fails from here.
    flight.readback->buffer = std::move(buffer);
    flight.readback->gpu = gpu_;
    flight.readback->mapped_size = staging_bytes;
    // wait_for_result measures its timeouts from this moment.
    flight.submitted_at = l.now();
    l.map_async(flight.readback->buffer.handle(), layer::MapMode::Read, 0, staging_bytes, std::move(mapping));
    return true;
}

namespace {

// A job lost with its flight keeps only what its failure names: its buffers and
// its credit go at once, and its commands went with its flight's submission.
void lose(Job& job, std::shared_ptr<const JobLoss> loss) noexcept {
    job.lost = std::move(loss);
    (void)job.commands.take();
    job.credit.reset();
    job.terminal.reset();
    job.keep_alive.clear();
    job.sets.clear();
}

}  // namespace

// Sends queued jobs off while flight slots are free. Each flight takes a run of jobs from the
// front of the queue, so submission keeps the order of admission. An error return leaves the jobs
// of the current attempt queued.
BatchResult<void> GpuBatchExecutor::dispatch() {
    const std::uint64_t max_buffer = gpu_->limits().max_buffer_size;
    while (!queued_.empty() && flights_.size() < options_.max_in_flight) {
        const Job& first = queued_.front();
        if (round8(first.output_bytes) > max_buffer) {
            return std::unexpected(fail("terminal arena exceeds device buffer limit", BatchErrorKind::Limit, DISPATCH,
                                        first.id, first.key));
        }
        // The first job is taken unconditionally, and more join while the count, arena size, work
        // and operation bounds hold. The loop ends at the first job that does not fit, so a
        // smaller job behind it does not overtake it. Without queueing, a flight holds one job.
        std::size_t n = 1;
        std::uint64_t arena = round8(first.output_bytes), work = first.work_items, ops = first.operation_count;
        auto last = std::next(queued_.begin());
        for (; last != queued_.end() && n < per_flight() && options_.queue; ++last, ++n) {
            std::uint64_t arena2 = 0, work2 = 0, ops2 = 0;
            if (add_overflows(arena, round8(last->output_bytes), arena2) || arena2 > max_buffer) break;
            if (add_overflows(work, last->work_items, work2) || work2 > MAX_WORK_PER_SUBMISSION) break;
            if (add_overflows(ops, last->operation_count, ops2)) ops2 = UINT64_MAX;
            if (ops2 > MAX_OPERATIONS_PER_SUBMISSION) break;
            arena = arena2;
            work = work2;
            ops = ops2;
        }

        // The flight's record and lists are made before a job leaves the queue, and
        // the jobs leave it only once their work is submitted.
        std::list<Flight> made(1);
        Flight& flight = made.front();
        flight.readback = std::make_shared<ReadbackState>();
        flight.results_read_back = !resident_output_;
        std::vector<layer::CommandBuffer> commands;
        std::vector<Copy> copies;
        commands.reserve(n);
        copies.reserve(n);
        // Each job gets its own place in the shared staging buffer, starting at a multiple of 8.
        // Outputs of 27 and 30 bytes start at 0 and 32, have 28 and 32 bytes copied, and need 64
        // bytes of staging.
        std::uint64_t offset = 0;
        for (auto job = queued_.begin(); job != last; ++job) {
            commands.push_back(job->commands.handle());  // an unsubmitted job owns its command buffer
            if (!resident_output_) copies.push_back({job->terminal.handle(), offset, round4(job->output_bytes)});
            offset += round8(job->output_bytes);
        }
        // Resident outputs are not read back. Copying four bytes of the first job's buffer merely
        // gives the flight something to map, and the mapping tells when the work is done.
        if (resident_output_) copies.push_back({queued_.front().terminal.handle(), 0, 4});
        const std::string_view label = resident_output_ ? "gpu_stream_resident_fence" : "gpu_stream_terminal_copies";
        const std::uint64_t staging = resident_output_ ? 8 : std::max<std::uint64_t>(offset, 4);

        // Made before the submission, so that failing the jobs needs no new allocation. The jobs
        // of the flight share the record, which is why the detail can still be filled in after
        // they have been given it.
        const auto loss = std::make_shared<JobLoss>(JobLoss{"GPU stream submission", DISPATCH, {}});
        std::optional<BatchError> failure;
        {
            // A shortage the submission meets is the flight's alone: its work is
            // released unsubmitted, and its jobs fail.
            const layer::ShortageCapture capture;
            const Result<bool> sent = submit_flight(flight, commands, label, staging, copies);
            if (sent && !*sent) {
                // Their work gone, the jobs leave the queue before anything may fail:
                // each fails on its own, in queue order, and the rest stay queued.
                for (auto job = queued_.begin(); job != last; ++job) lose(*job, loss);
                results_.splice(results_.end(), queued_, queued_.begin(), last);
                gpu_->release_pooled_buffers();
                if (capture.shortage()) loss->detail = *capture.shortage();
                // The dispatch itself counts as a success: ready_result reports each lost job as
                // it reaches the front of the results.
                return {};
            }
            if (!sent) {
                failure = memory_failure(*gpu_, capture, &sent.error(), "GPU stream submission", DISPATCH, first.id,
                                         first.key);
                if (!failure) {
                    failure = fail(sent.error().display(), BatchErrorKind::Execution, DISPATCH, first.id, first.key);
                }
            }
        }
        if (failure) return std::unexpected(*std::move(failure));

        // Submitted: nothing fails from here.
        offset = 0;
        // The offsets are computed again with the same rounding as when the copies were laid out.
        // The two loops must stay in step, or jobs would read each other's bytes.
        for (auto job = queued_.begin(); job != last; ++job) {
            (void)job->commands.take();
            job->offset = resident_output_ ? 0 : offset;
            offset += round8(job->output_bytes);
            dispatches_ += job->dispatches;
            upload_bytes_ += job->upload_bytes;
            if (!resident_output_) {
                // The staging bytes are charged on both the GPU and the host side, and move from
                // the jobs to the shared read-back. They are returned when the last job using that
                // buffer is gone, not when the first result is taken.
                flight.readback->credit.merge(job->credit.split(round8(job->output_bytes), round8(job->output_bytes)));
                readback_bytes_ += job->output_bytes;
            }
        }
        if (resident_output_) flight.readback->credit = queued_.front().credit.split(8, 8);
        flight.jobs.splice(flight.jobs.end(), queued_, queued_.begin(), last);
        submitted_jobs_ += n;
        ++submissions_;
        largest_submission_ = std::max<std::uint64_t>(largest_submission_, n);
        flights_.splice(flights_.end(), made);
    }
    return {};
}

// Polls the device and moves the jobs of finished flights to results_. Unfinished flights are
// passed over, so results follow the order in which flights are seen to finish, with queue order
// kept inside each flight.
BatchResult<void> GpuBatchExecutor::retire_completed() {
    if (auto polled = gpu_->poll_device("GPU streaming completion"); !polled) {
        return std::unexpected(fail(polled.error().display(), BatchErrorKind::Execution, COMPLETION));
    }
    for (auto it = flights_.begin(); it != flights_.end();) {
        Flight& flight = *it;
        if (!flight.done->load()) {
            ++it;
            continue;
        }
        // The jobs of a cancelled flight yield no results, so they leave the live count here
        // instead of in take_result. Erasing the flight destroys them, and this is where their
        // credits are returned.
        if (flight.cancels) {
            live_jobs_ -= std::min<std::uint64_t>(live_jobs_, flight.jobs.size());
            it = flights_.erase(it);
            continue;
        }
        std::optional<std::string> error;
        {
            std::lock_guard lock(*flight.error_mutex);
            error = *flight.error;
        }
        if (error && !layer::is_memory_shortage(layer::ErrorKind::Validation, *error)) {
            std::string detail = "GPU stream completion failed: " + *error;
            // The error is built before the flight is erased, since it takes the id and key from
            // the flight's first job. The device is then marked as failed before it is destroyed.
            BatchError e = fail(*std::move(error), BatchErrorKind::Execution, COMPLETION, flight.jobs.front().id,
                                flight.jobs.front().key);
            live_jobs_ -= std::min<std::uint64_t>(live_jobs_, flight.jobs.size());
            flights_.erase(it);
            gpu_->mark_failed(std::move(detail));
            gpu_->gpu().destroy_device(gpu_->device());
            return std::unexpected(std::move(e));
        }
        if (error) {
            // The device had no memory to map the flight's results: its jobs are lost,
            // each failing on its own, the device is not, and what it keeps pooled
            // is let go.
            const auto loss = std::make_shared<const JobLoss>(JobLoss{"GPU stream completion", COMPLETION, *error});
            // Lost jobs still count as live: they pass through results_ and are counted off when
            // ready_result reports them.
            for (Job& job : flight.jobs) lose(job, loss);
            results_.splice(results_.end(), flight.jobs);
            it = flights_.erase(it);
            gpu_->release_pooled_buffers();
            continue;
        }
        for (Job& job : flight.jobs) {
            job.keep_alive.clear();
            if (flight.results_read_back) {
                // The GPU share is returned in full, as the read-back carries its own credit for
                // staging. With 100 output bytes and 10 metadata bytes, 120 host bytes stay
                // charged until the result is taken.
                job.credit.shrink_to(0, job.output_bytes + 2 * job.metadata_bytes);
                recycle_working_sets(*gpu_, job);
                job.readback = flight.readback;
            } else {
                job.sets.clear();
                // The output stays on the device, and the host share also leaves room for a later
                // download. With 16 resident bytes, 16 output bytes and 10 metadata bytes, 32 GPU
                // bytes and 2 * (10 + 16) = 52 host bytes remain charged.
                job.credit.shrink_to(job.resident_gpu_bytes + round8(job.output_bytes),
                                     2 * (job.metadata_bytes + round8(job.output_bytes)));
            }
        }
        results_.splice(results_.end(), flight.jobs);
        it = flights_.erase(it);
    }
    return {};
}

// Drives the executor until the named job, or any job if none is named, is among the results. It
// also returns success when no flight is left to wait for, so callers have to look at results_
// themselves.
BatchResult<void> GpuBatchExecutor::wait_for_result(std::optional<std::uint64_t> job_id) {
    auto ready = [&] {
        if (!job_id) return !results_.empty();
        return std::ranges::any_of(results_, [&](const Job& job) { return job.id == *job_id; });
    };
    if (auto r = retire_completed(); !r) return r;
    // A flight fails 30 s past both its submission and the device's last sign of
    // work, and LONG_WORK_MAX past its submission whatever the device shows.
    WorkWatch watch(gpu_->gpu(), gpu_->device(), gpu_->gpu().now());
    std::chrono::nanoseconds worked_at{0};
    for (;;) {
        if (ready()) return {};
        // Dispatching inside the loop refills slots that retired flights have freed; a job behind
        // a full set of flights would otherwise not be sent.
        if (auto r = dispatch(); !r) return r;
        if (flights_.empty()) return {};
        const std::chrono::nanoseconds now = gpu_->gpu().now();
        if (watch.worked(now)) worked_at = now;
        const auto oldest = std::ranges::min_element(flights_, {}, &Flight::submitted_at);
        // The later of submission and last seen work starts the shorter limit: a flight submitted
        // at 0 s with work last seen at 20 s runs out after 50 s. The second test ends a flight
        // even on a device that keeps showing work.
        if (now - std::max(oldest->submitted_at, worked_at) > FLIGHT_TIMEOUT ||
            now - oldest->submitted_at > LONG_WORK_MAX) {
            BatchError e = fail("GPU submission timed out", BatchErrorKind::Execution, COMPLETION,
                                oldest->jobs.front().id);
            gpu_->mark_failed("GPU streaming completion timed out after 30s");
            gpu_->gpu().destroy_device(gpu_->device());
            return std::unexpected(std::move(e));
        }
        gpu_->gpu().sleep_for(std::chrono::milliseconds(1));
        if (auto r = retire_completed(); !r) return r;
    }
}

// Returns the front result without removing it, or null when there is nothing to deliver. The
// pointer refers into results_, so it ends with take_result or close. Until then a repeated call
// returns the same object without building it again.
BatchResult<const Delivered*> GpuBatchExecutor::ready_result() {
    if (closed_) return nullptr;
    // Any failure but a shortage closes the executor first.
    auto failing = [&](BatchError e) {
        if (!e.out_of_memory) close();
        return std::unexpected(std::move(e));
    };
    if (auto r = retire_completed(); !r) return failing(std::move(r).error());
    // With a result at hand, queued jobs are held back until they fill a flight, so that they
    // share submissions. If a flight may hold 4 and 3 are queued, they wait; once no result is
    // ready, they are sent as they are.
    if (results_.empty() || queued_.size() >= per_flight()) {
        if (auto r = dispatch(); !r) return failing(std::move(r).error());
    }
    if (auto r = retire_completed(); !r) return failing(std::move(r).error());
    if (results_.empty() && !flights_.empty()) {
        if (auto r = wait_for_result(std::nullopt); !r) return failing(std::move(r).error());
    }
    if (results_.empty()) return nullptr;
    Job& job = results_.front();
    auto job_error = [&](const error::VekError& e, std::string_view stage) {
        BatchError b = fail(e.display(), BatchErrorKind::Execution, stage, job.id, job.key);
        // A memory error leaves the executor open and the job at the front, so a later call tries
        // the same job again.
        b.out_of_memory = e.kind() == error::VekErrorKind::MemoryError;
        return b;
    };
    if (job.lost) {
        // The error is complete before take_result, which destroys the job it was built from.
        // Removing the job lets the next call go on to the one behind it.
        BatchError e = fail(out_of_memory(job.lost->label, job.lost->detail).message(), BatchErrorKind::Execution,
                            job.lost->stage, job.id, job.key);
        e.out_of_memory = true;
        take_result();
        return std::unexpected(std::move(e));
    }
    if (job.delivered) return &*job.delivered;
    InputKey key = job.key;
    if (job.readback) {
        ReadbackState& state = *job.readback;
        // The mapping callback normally sets this flag, and the wait covers a buffer not yet
        // marked. The jobs of a flight share the state, so the ones after this find it mapped.
        if (!state.mapped) {
            if (auto mapped = gpu_->wait_for_buffer_mapping(state.mapped_size, state.buffer.handle(),
                                                            layer::MapMode::Read, "GPU stream readback");
                !mapped) {
                return failing(job_error(mapped.error(), READBACK));
            }
            state.mapped = true;
        }
        const std::span<std::uint8_t> range = gpu_->gpu().mapped_range(state.buffer.handle(), 0, state.mapped_size);
        // The first comparison ensures that the subtraction in the second cannot wrap.
        if (range.size() < job.offset || range.size() - job.offset < job.output_bytes) {
            return failing(fail("GPU readback range is shorter than its job", BatchErrorKind::Execution, READBACK,
                                job.id, job.key));
        }
        // The bytes are copied out because the mapped range belongs to the whole flight and is
        // unmapped when its read-back state ends.
        std::vector<std::uint8_t> bytes(range.begin() + static_cast<std::ptrdiff_t>(job.offset),
                                        range.begin() + static_cast<std::ptrdiff_t>(job.offset + job.output_bytes));
        Result<image::Image> built = native_image(job.metadata, job.width, job.height, job.final_mode, std::move(bytes));
        if (!built) return failing(job_error(built.error(), MATERIALIZATION));
        job.delivered.emplace(Delivered{job.id, std::move(key), *std::move(built)});
    } else {
        // The job's parts move into the result only once its room is made: they are
        // kept by the job until the result is taken.
        auto resident = std::make_shared<ResidentResult>(std::move(job.final_mode), std::move(job.metadata), gpu_,
                                                         std::move(job.terminal), std::move(job.credit),
                                                         job.output_bytes, job.width, job.height);
        job.delivered.emplace(Delivered{job.id, std::move(key), std::move(resident)});
    }
    return &*job.delivered;
}

void GpuBatchExecutor::take_result() noexcept {
    if (results_.empty()) return;
    // Destroying the job returns its remaining credit and its hold on the read-back; the last job
    // of a flight to go thereby sends the staging buffer back to the pool. A resident result
    // already owns its own credit and is not affected.
    results_.pop_front();
    live_jobs_ -= std::min<std::uint64_t>(live_jobs_, 1);
}

BatchResult<std::optional<Delivered>> GpuBatchExecutor::next_result_inner() {
    BatchResult<const Delivered*> ready = ready_result();
    if (!ready) return std::unexpected(std::move(ready).error());
    if (*ready == nullptr) return std::optional<Delivered>{};
    // The value is moved out first, since take_result destroys the job that holds it.
    std::optional<Delivered> out(std::move(*results_.front().delivered));
    take_result();
    return out;
}

// Turns the whole queue into one flight that runs no job, only a small copy as a fence. The queue
// must not be empty, because the copy reads the first job's buffer. On false the queue is
// unchanged and the caller decides what becomes of it.
bool GpuBatchExecutor::cancel_queued() {
    std::list<Flight> made(1);
    Flight& fence = made.front();
    fence.readback = std::make_shared<ReadbackState>();
    fence.cancels = true;
    const Copy copy{queued_.front().terminal.handle(), 0, 4};  // a cancelled job retains its buffer
    {
        const layer::ShortageCapture capture;  // a fence the device has no room for is none
        const Result<bool> sent = submit_flight(fence, {}, "gpu_stream_cancel_upload_fence", 8, std::span(&copy, 1));
        if (!sent || !*sent) return false;
    }
    // In flight: nothing fails from here.
    fence.readback->credit = queued_.front().credit.split(8, 8);
    // The recordings are dropped unsubmitted, while the jobs keep their buffers and credits inside
    // the flight until retire_completed sees the fence done.
    for (Job& job : queued_) job.commands.reset();
    fence.jobs.splice(fence.jobs.end(), queued_);
    flights_.splice(flights_.end(), made);
    ++submissions_;
    return true;
}

namespace {

// A step of close, which never fails: a shortage of host memory ends the step as
// its own failure does.
template <class Step>
bool close_step(Step&& step) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

void GpuBatchExecutor::close() {
    if (closed_) return;
    // The queued jobs' recordings may have left uploads in the queue: their credits
    // go back once a fence behind them has run. A fence that cannot be made drops
    // them unfenced, and a wait that fails drops the flights unwaited.
    if (!queued_.empty() && !close_step([&] { return cancel_queued(); })) queued_.clear();
    (void)close_step([&] {
        // Results are cleared in each round, both to free what they hold and because
        // wait_for_result would return at once if one were present. The queue is empty by now, so
        // the dispatch inside that wait sends nothing new.
        for (;;) {
            results_.clear();
            if (flights_.empty()) return true;
            if (!wait_for_result(std::nullopt)) return false;
        }
    });
    flights_.clear();
    results_.clear();
    live_jobs_ = 0;
    // Set last, once the flights and results are gone. From here on submissions are refused and
    // ready_result returns null, and a second close returns at once.
    closed_ = true;
}

BatchResult<void> GpuBatchExecutor::set_resident_output(bool resident) {
    // The policy decides how dispatch lays out a flight and how its jobs are charged, so it may
    // change only between jobs. A result that is ready but not yet taken still counts as live.
    if (live_jobs_ != 0) {
        return std::unexpected(
            fail("drain existing work before changing output policy", BatchErrorKind::State, DRIVER));
    }
    resident_output_ = resident;
    return {};
}

Stats GpuBatchExecutor::stats() const {
    // The used bytes include the credits of resident results that callers still hold, so they can
    // be above zero while no job is live.
    const UsageSnapshot u = usage_->snapshot();
    return Stats{u.gpu_used,     u.host_used,  live_jobs_,  flights_.size(),      submitted_jobs_,
                 submissions_,   dispatches_,  upload_bytes_, readback_bytes_, largest_submission_};
}

std::vector<std::size_t> GpuBatchExecutor::flight_sizes() const {
    std::vector<std::size_t> out;
    for (const Flight& f : flights_) out.push_back(f.jobs.size());
    return out;
}

}  // namespace zarvel::compute::pool_gpu::stream
