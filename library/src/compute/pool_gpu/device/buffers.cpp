// Owned GPU buffers, working-buffer sets and the two bounded pools that keep
// them between batches.

#include <algorithm>
#include <atomic>

#include "compute/pool_gpu/device/arith.hpp"
#include "compute/pool_gpu/device/context.hpp"

namespace zarvel::compute::pool_gpu {

namespace {
// Move-only owners tie each GPU handle to a shared pointer to its layer, and a non-null pointer
// marks ownership. Batches borrow a working set or staging buffer by moving it out of its locked
// list, so no lent buffer can be lent twice. Giving it back moves it in again, where a count and a
// byte limit decide what stays. Whatever is not kept is destroyed by its owner's destructor. A
// returned item is kept only if the device has not failed and no shortage was captured.
std::atomic<testing::BufferDestroyedHook> g_destroyed_hook{nullptr};
}  // namespace

// Swaps atomically and hands back the earlier hook, so a test can put it back when done.
testing::BufferDestroyedHook testing::set_buffer_destroyed_hook(BufferDestroyedHook hook) noexcept {
    return g_destroyed_hook.exchange(hook);
}

GpuBuffer& GpuBuffer::operator=(GpuBuffer&& other) noexcept {
    // Without this test a self-move would destroy the buffer and then keep its cleared handle.
    if (this != &other) {
        reset();
        // Moving the shared pointer leaves the source null, so the source's later reset destroys
        // nothing and the handle has one owner.
        layer_ = std::move(other.layer_);
        handle_ = std::exchange(other.handle_, layer::Buffer{});
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void GpuBuffer::reset() noexcept {
    if (layer_) {
        layer_->destroy_buffer(handle_);
        // Reached only when a buffer was owned, so resetting an empty or moved-from owner does not
        // call the hook.
        if (const auto hook = g_destroyed_hook.load(std::memory_order_relaxed)) hook();
    }
    layer_.reset();
    handle_ = {};
    size_ = 0;
}

GpuCommandBuffer& GpuCommandBuffer::operator=(GpuCommandBuffer&& other) noexcept {
    if (this != &other) {
        reset();
        layer_ = std::move(other.layer_);
        handle_ = std::exchange(other.handle_, layer::CommandBuffer{});
    }
    return *this;
}

void GpuCommandBuffer::reset() noexcept {
    if (layer_) layer_->release_command_buffer(handle_);
    layer_.reset();
    handle_ = {};
}

layer::CommandBuffer GpuCommandBuffer::take() noexcept {
    // Dropping the layer first gives up ownership: the destructor then finds null and does not
    // release a handle the submission will release itself.
    layer_.reset();
    return std::exchange(handle_, layer::CommandBuffer{});
}

Result<GpuBuffer> create_gpu_buffer(const std::shared_ptr<layer::GpuLayer>& gpu, layer::Device device,
                                    std::string_view label, std::uint64_t size, std::uint32_t usage) {
    auto b = gpu->create_buffer(device, label, size, usage, false);
    if (!b) return std::unexpected(error::value_error("GPU buffer creation failed: " + b.error()));
    return GpuBuffer(gpu, *b, size);
}

// Adding a - 1 and then dividing and multiplying rounds up for any alignment, not just powers of
// two. With alignment 256, a request of 300 gives 555 / 256 = 2, so 512; a request of 0 with
// alignment 4 counts as 1 and gives 4. Only the addition can overflow, as the division brings the
// product back to at most the sum.
std::optional<std::uint64_t> reusable_capacity_for(std::uint64_t requested, std::uint64_t alignment) noexcept {
    const std::uint64_t a = std::max<std::uint64_t>(alignment, 4);
    const std::uint64_t want = std::max<std::uint64_t>(requested, 1);
    std::uint64_t rounded = 0;
    if (__builtin_add_overflow(want, a - 1, &rounded)) return std::nullopt;
    return rounded / a * a;
}

Status ReusableGpuBuffer::ensure_capacity(const std::shared_ptr<layer::GpuLayer>& gpu, layer::Device device,
                                          std::string_view label, std::uint32_t usage, std::uint64_t requested,
                                          std::uint64_t alignment) {
    const std::optional<std::uint64_t> size = reusable_capacity_for(requested, alignment);
    if (!size) return std::unexpected(error::value_error("GPU buffer creation failed: size overflow"));
    // A slot already large enough is left alone, and the label and usage passed in are then
    // ignored.
    if (capacity >= *size) return {};
    // The new buffer is made before the old one is let go, so a failure leaves the slot and its
    // capacity as they were. Both exist for a moment, and the old contents are not carried over.
    buffer = ZV_TRY(create_gpu_buffer(gpu, device, label, *size, usage));
    capacity = *size;
    return {};
}

Result<BufferPool> BufferPool::new_(const std::shared_ptr<layer::GpuLayer>& gpu, layer::Device device,
                                    std::uint32_t capacity, bool mappable_storage) {
    // Four bytes per pixel, widened to 64 bits so that the largest 32-bit capacity cannot wrap. A
    // capacity of 0 still gets a 4-byte buffer.
    const std::uint64_t working = 4 * std::max<std::uint64_t>(capacity, 1);
    const std::uint32_t working_usage = WORKING_USAGE | (mappable_storage ? layer::usage::MAP_READ : 0);
    auto make = [&](std::string_view label, std::uint64_t size, std::uint32_t usage) {
        return create_gpu_buffer(gpu, device, label, size, usage);
    };
    auto slot = [&](std::string_view label, std::uint64_t size, std::uint32_t usage) -> Result<ReusableGpuBuffer> {
        return ReusableGpuBuffer{ZV_TRY(make(label, size, usage)), size};
    };
    // Filled step by step: if a later buffer cannot be made, the early return destroys this set
    // along with those already in it.
    BufferPool p;
    p.buf_a = ZV_TRY(make("gpu_buf_a", working, working_usage));
    p.buf_b = ZV_TRY(make("gpu_buf_b", working, working_usage));
    p.img2 = ZV_TRY(make("gpu_buf_img2", 4, STORAGE_INPUT_USAGE));
    p.img3 = ZV_TRY(make("gpu_buf_img3", 4, STORAGE_INPUT_USAGE));
    p.lut = ZV_TRY(make("gpu_lut", 1024, STORAGE_INPUT_USAGE));
    p.histogram = ZV_TRY(make("gpu_histogram", 4096, STORAGE_INPUT_USAGE));
    p.batch_params = ZV_TRY(slot("gpu_batch_params", 4, PARAMS_USAGE));
    p.batch_img2 = ZV_TRY(slot("gpu_batch_img2", 4, STORAGE_INPUT_USAGE));
    p.batch_img3 = ZV_TRY(slot("gpu_batch_img3", 4, STORAGE_INPUT_USAGE));
    p.batch_lut = ZV_TRY(slot("gpu_batch_lut", 1024, STORAGE_INPUT_USAGE));
    p.capacity = capacity;
    p.mappable = mappable_storage;
    return p;
}

// Eight bytes per pixel cover the two working buffers. A fresh set of 1,048,576 pixels counts
// 8,388,608 + 5128 + 1036 for its four slots, 8,394,772 in all; slots that have grown since count
// at their present capacity.
std::uint64_t BufferPool::retained_bytes() const noexcept {
    // 5128: the fixed lookup, histogram and two one-word image buffers.
    std::uint64_t total = sat_add(8 * static_cast<std::uint64_t>(capacity), 5128);
    for (const ReusableGpuBuffer* s : {&batch_params, &batch_img2, &batch_img3, &batch_lut}) {
        total = sat_add(total, s->capacity);
    }
    if (mapped_transpose_input) total = sat_add(total, mapped_transpose_input->capacity);
    return total;
}

// ---- the pools ----

Result<BufferPool> GpuInner::acquire_buffers(std::uint32_t capacity) {
    // This error stands only if the lock is poisoned and the callback does not run; each path
    // through the callback overwrites it.
    Result<BufferPool> out = std::unexpected(error::internal_error("GPU working-buffer pool lock is poisoned"));
    buffer_pools_.with([&](std::vector<BufferPool>& pools) {
        const std::uint64_t upper = 4 * static_cast<std::uint64_t>(capacity);
        const bool bounded = capacity != 0 && upper <= UINT32_MAX;
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < pools.size(); ++i) {
            const std::uint32_t c = pools[i].capacity;
            // The smallest set that fits wins, but not one above four times the request, so that a
            // small image does not tie up a huge set. A request for 1000 pixels takes sets of 1000
            // to 4000. The upper limit is dropped for a request of 0 or when four times the
            // request exceeds 32 bits.
            if (c < capacity || (bounded && c > upper)) continue;
            if (!best || c < pools[*best].capacity) best = i;
        }
        if (best) {
            out = std::move(pools[*best]);
            // The last set fills the hole, which avoids shifting the others and, by the test, a
            // self-move. The order this disturbs does not matter: the search reads the whole list
            // and giving back sorts it again.
            if (*best + 1 != pools.size()) pools[*best] = std::move(pools.back());
            pools.pop_back();
            return;
        }
        // Created under the lock, so concurrent misses do not each build a set.
        out = BufferPool::new_(layer_, device_, capacity, mappable_storage_);
    });
    return out;
}

namespace {

// Appends, sorts by `key` (stable) and drops the largest entries while more
// than `max_count` remain or their sizes add up to more than `max_bytes`. The
// list has room for `max_count` + 1 entries from the start (`GpuInner::new_`), so
// the append allocates nothing; the sort's buffer is asked for without throwing.
template <class T, class Key, class Bytes>
void keep_bounded(std::vector<T>& list, T item, Key key, Bytes bytes, std::size_t max_count, std::uint64_t max_bytes) {
    if (list.size() >= list.capacity()) return;  // never so: the item is dropped rather than the room made
    list.push_back(std::move(item));
    // Ascending order puts the largest key last, where the loop below pops it. The item just added
    // may itself be the one dropped. An empty list totals 0, so the loop ends.
    std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    for (;;) {
        std::uint64_t total = 0;
        for (const T& t : list) total = sat_add(total, bytes(t));
        if (list.size() <= max_count && total <= max_bytes) break;
        list.pop_back();
    }
}

}  // namespace

void GpuInner::recycle_buffers(BufferPool set) noexcept {
    // A set that met a shortage may hold a buffer that could not be made.
    if (failed() || layer::captured_shortage()) return;
    // Sets are ordered by pixel capacity, not bytes, so a small set with oversized slots would
    // sort early and push out larger ones before going itself. A set of 16,777,216 pixels is
    // already over the limit, by its fixed 5128 bytes.
    if (set.retained_bytes() > POOL_RETAINED_BYTES_MAX) return;
    buffer_pools_.with([&](std::vector<BufferPool>& pools) {
        keep_bounded(
            pools, std::move(set), [](const BufferPool& p) { return p.capacity; },
            [](const BufferPool& p) { return p.retained_bytes(); }, POOL_SETS_MAX, POOL_RETAINED_BYTES_MAX);
    });
}

Result<ReadbackTarget> GpuInner::prepare_readback(bool mappable, std::uint64_t bytes) {
    // A mappable result buffer is read in place, so no staging buffer is lent.
    if (mappable) return ReadbackTarget{std::nullopt, bytes};
    Result<ReadbackTarget> out = std::unexpected(error::internal_error("GPU staging-buffer pool lock is poisoned"));
    staging_pool_.with([&](std::vector<StagingBuffer>& staging) {
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < staging.size(); ++i) {
            // Best fit again, but without an upper limit: a request for 100 bytes takes a 256-byte
            // buffer over a 1024-byte one, and would take the latter if it were alone.
            if (staging[i].size() < bytes) continue;
            if (!best || staging[i].size() < staging[*best].size()) best = i;
        }
        if (best) {
            StagingBuffer s = std::move(staging[*best]);
            if (*best + 1 != staging.size()) staging[*best] = std::move(staging.back());
            staging.pop_back();
            // Read before the move: the braces below initialize the staging member first, after
            // which s would report 0. The size handed on is the buffer's own, which may exceed the
            // bytes asked for.
            const std::uint64_t size = s.size();
            out = ReadbackTarget{std::move(s), size};
            return;
        }
        const std::uint64_t size = std::max<std::uint64_t>(bytes, 4);
        auto b = create_gpu_buffer(layer_, device_, "gpu_readback_staging", size, STAGING_USAGE);
        if (!b) {
            out = std::unexpected(std::move(b).error());
            return;
        }
        out = ReadbackTarget{StagingBuffer{*std::move(b)}, size};
    });
    return out;
}

void GpuInner::recycle_staging(StagingBuffer staging) noexcept {
    if (failed() || layer::captured_shortage()) return;
    if (staging.size() > STAGING_RETAINED_BYTES_MAX) return;
    staging_pool_.with([&](std::vector<StagingBuffer>& list) {
        // Size serves as both sort key and byte count, so the larger buffer goes first. Buffers of
        // 30 and 40 MiB together pass the 64 MiB limit, and only the one of 30 stays.
        keep_bounded(
            list, std::move(staging), [](const StagingBuffer& s) { return s.size(); },
            [](const StagingBuffer& s) { return s.size(); }, STAGING_BUFFERS_MAX, STAGING_RETAINED_BYTES_MAX);
    });
}

}  // namespace zarvel::compute::pool_gpu
