// The process-wide worker pool of the CPU back end.

#include "compute/pool_cpu/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "forked_child.hpp"
#include "log.hpp"
#include "once_cell.hpp"

namespace zarvel::compute::pool_cpu {
namespace {

thread_local bool t_inside_pool = false;

// Marks the current thread as doing pool work for the guard's lifetime.
class InsideGuard {
public:
    InsideGuard() noexcept : saved_(t_inside_pool) { t_inside_pool = true; }
    ~InsideGuard() { t_inside_pool = saved_; }
    InsideGuard(const InsideGuard&) = delete;
    InsideGuard& operator=(const InsideGuard&) = delete;

private:
    bool saved_;
};

// One parallel_for or join in flight, on its caller's stack: starting one allocates nothing, so
// a call fails only where a body does. Workers reach it through the queue, and the caller returns
// only once none holds it any more (`holders`, under the pool's lock).
struct Job {
    RangeRef body;
    std::size_t count;
    std::size_t chunk;
    std::size_t chunks;
    // Where the caller's records go: what a worker logs for the job belongs to the caller's call.
    // Read only while a chunk runs, when the caller is still waiting.
    log::Route* log_route;
    std::atomic<std::size_t> next{0};  // chunks handed out
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    // The queue's links and the workers inside the job, under the pool's lock.
    Job* newer = nullptr;
    Job* older = nullptr;
    bool queued = false;
    std::uint64_t queue = 0;  // which queue it joined: a forked child starts a queue of its own
    std::size_t holders = 0;

    Job(RangeRef b, std::size_t n, std::size_t c) noexcept
        : body(b), count(n), chunk(c), chunks(n / c + (n % c != 0 ? 1 : 0)), log_route(log::route()) {}

    // Claims and runs chunks until none is left. Exceptions stop at this frame: the first is kept
    // for the caller, and the chunks claimed after it are skipped.
    void work() noexcept {
        for (;;) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= chunks) return;
            if (failed.load(std::memory_order_relaxed)) continue;
            const std::size_t begin = k * chunk;
            const std::size_t end = std::min(count, begin + chunk);
            // The pool is the one place that must stop exceptions, whatever their type: they
            // cannot be allowed to end a worker thread. Keeping one allocates nothing.
            try {
                body(begin, end);
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (!error) error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }

    [[nodiscard]] bool exhausted() const noexcept {
        return next.load(std::memory_order_relaxed) >= chunks;
    }
};

// A worker that cannot start (a limit on threads or on address space) is left out, and jobs run
// on the threads that did: the caller can always do them alone. Missing workers are tried again
// at a call RETRY_AFTER after the last failure, so a pool kept short costs a clock read per
// call, not a failed thread start. Workers start at the first call that asks how many there are,
// so building the pool is quick: a child forked meanwhile would wait for that building for ever.
class Pool {
public:
    // Noexcept all through: the pool is built where no error can go (current_num_threads).
    explicit Pool(std::size_t wanted) noexcept : wanted_(wanted) {}

    std::size_t want(std::size_t threads) noexcept { return wanted_.exchange(std::max<std::size_t>(threads, 1)); }

    // Threads that work on a job now: the running workers and the caller.
    [[nodiscard]] std::size_t threads() noexcept {
        const std::size_t n = running_.load(std::memory_order_relaxed);
        return n >= wanted_.load(std::memory_order_relaxed) ? n : start_missing();
    }

    // Runs the job with the workers that come, the caller too, and rethrows the first exception
    // a body threw once no thread is inside it.
    void run(RangeRef body, std::size_t count, std::size_t chunk) {
        Job job(body, count, chunk);
        {
            std::lock_guard lock(mutex_);
            link(job);
        }
        if (job.chunks > 2) {
            cv_.notify_all();
        } else {
            cv_.notify_one();
        }
        {
            InsideGuard guard;
            job.work();
        }
        {
            // Every chunk is claimed, so no worker takes the job any more; the ones inside it
            // finish the chunks they claimed.
            std::unique_lock lock(mutex_);
            unlink(job);
            left_.wait(lock, [&job] { return job.holders == 0; });
        }
        if (job.error) std::rethrow_exception(job.error);
    }

    // A forked child has the caller alone, none of the parent's jobs, and locks no
    // one holds; its first call starts workers of its own.
    void renew_in_child() noexcept {
        ::new (static_cast<void*>(&grow_mutex_)) std::mutex;
        ::new (static_cast<void*>(&mutex_)) std::mutex;
        ::new (static_cast<void*>(&cv_)) std::condition_variable;
        ::new (static_cast<void*>(&left_)) std::condition_variable;
        oldest_ = newest_ = nullptr;
        ++queue_;
        running_.store(1, std::memory_order_relaxed);
        retry_at_.store(0, std::memory_order_relaxed);
    }

private:
    static constexpr std::chrono::milliseconds RETRY_AFTER{100};
    // Well above the thread-local storage of the C++ runtime.
    static constexpr std::size_t THREAD_STORAGE_ROOM = std::size_t{64} << 10;

    // Starts workers until the pool is whole or one fails to start; returns the threads running.
    // A worker is counted as it starts and takes itself off where it finds no room for its
    // storage, so no caller waits on a thread that may never run (a forked child's can wait on
    // a lock the parent's threads held, under the address sanitizer's allocator).
    std::size_t start_missing() noexcept {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        if (now.count() < retry_at_.load(std::memory_order_relaxed)) return running_.load(std::memory_order_relaxed);
        // One caller starts them; the others go on with the threads there are.
        std::unique_lock grow(grow_mutex_, std::try_to_lock);
        std::size_t n = running_.load(std::memory_order_relaxed);
        if (!grow.owns_lock() || now.count() < retry_at_.load(std::memory_order_relaxed)) return n;
        while (n < wanted_.load(std::memory_order_relaxed) && now.count() >= retry_at_.load(std::memory_order_relaxed)) {
            pthread_t worker;
            n = running_.fetch_add(1, std::memory_order_relaxed) + 1;
            if (pthread_create(&worker, nullptr, &Pool::worker_main, this) != 0) {
                n = running_.fetch_sub(1, std::memory_order_relaxed) - 1;
                retry_at_.store((now + RETRY_AFTER).count(), std::memory_order_relaxed);
                break;
            }
            pthread_detach(worker);  // never joined: workers sleep until process exit
        }
        return n;
    }

    static void* worker_main(void* p) noexcept {
        auto* pool = static_cast<Pool*>(p);
        if (!claim_thread_storage()) {
            // Dropped like a worker that failed to start: the pool outlives every worker.
            pool->running_.fetch_sub(1, std::memory_order_relaxed);
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            pool->retry_at_.store((now + RETRY_AFTER).count(), std::memory_order_relaxed);
            return nullptr;
        }
        pool->worker_loop();
    }

    // The C++ runtime is loaded at run time with this module, so its thread-local storage (which
    // an exception uses) is allocated by the C library at a thread's first use of it, and a failed
    // allocation there ends the process; this module's own is laid out as the thread starts. So a
    // worker first takes and gives back room for it, then makes that first use while the room is
    // its own to take again, and ends instead where there is no room: the calls go on with the
    // threads there are.
    static bool claim_thread_storage() noexcept {
        void* room = std::malloc(THREAD_STORAGE_ROOM);
        if (room == nullptr) return false;
        // The pair must be made, not folded away as unused.
        asm volatile("" : : "r"(room) : "memory");
        std::free(room);
        t_inside_pool = true;
        (void)std::uncaught_exceptions();
        return true;
    }

    [[noreturn]] void worker_loop() {
        t_inside_pool = true;
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return oldest_ != nullptr; });
                job = oldest_;
                ++job->holders;
            }
            {
                const log::CarryRoute carry(job->log_route);
                job->work();
            }
            // The job's last use here: its caller may return as soon as the lock is given back.
            std::lock_guard lock(mutex_);
            unlink(*job);
            if (--job->holders == 0) left_.notify_all();
        }
    }

    // The queue, oldest first, under mutex_. A job leaves it once all its chunks are claimed.
    void link(Job& job) noexcept {
        job.older = newest_;
        job.newer = nullptr;
        (newest_ != nullptr ? newest_->newer : oldest_) = &job;
        newest_ = &job;
        job.queued = true;
        job.queue = queue_;
    }

    void unlink(Job& job) noexcept {
        if (!job.queued || !job.exhausted()) return;
        job.queued = false;
        if (job.queue != queue_) return;  // linked beside jobs of threads a fork left behind
        (job.older != nullptr ? job.older->newer : oldest_) = job.newer;
        (job.newer != nullptr ? job.newer->older : newest_) = job.older;
    }

    std::atomic<std::size_t> wanted_;  // changed only by tests
    // Workers started plus the caller; only start_missing raises it, under grow_mutex_.
    std::atomic<std::size_t> running_{1};
    std::mutex grow_mutex_;
    // The steady clock's count before which no worker is started again (0: at once).
    std::atomic<std::chrono::steady_clock::rep> retry_at_{0};
    std::mutex mutex_;
    std::condition_variable cv_;    // a job came
    std::condition_variable left_;  // a worker left a job
    Job* oldest_ = nullptr;
    Job* newest_ = nullptr;
    std::uint64_t queue_ = 0;  // counts the forks the queue was started afresh at
};

// Started on first use and never torn down: workers sleep until process exit,
// so no static destructor can race a late caller. Built in static storage, so
// that making it allocates nothing and cannot fail. A cell rather than a
// function-local static, whose guard a forked child would wait on for ever
// where another thread was building the pool at the fork; the child builds it
// again then, so the renewal is the cell's, not the pool's.
constinit once_cell::Lazy<std::size_t> g_hardware_threads;
alignas(Pool) std::byte g_pool_storage[sizeof(Pool)];
constinit once_cell::Lazy<Pool*> g_pool;
forked_child::Renewal g_pool_renewal{g_pool, [](once_cell::Lazy<Pool*>& p) noexcept {
    if (Pool* const* built = p.cell().get()) (*built)->renew_in_child();
}};

Pool& pool() noexcept {
    return *g_pool.get([] { return ::new (static_cast<void*>(g_pool_storage)) Pool(hardware_threads()); });
}

}  // namespace

std::size_t hardware_threads() noexcept {
    return g_hardware_threads.get([] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            const int allowed = CPU_COUNT(&set);
            if (allowed > 0) return static_cast<std::size_t>(allowed);
        }
        const unsigned hc = std::thread::hardware_concurrency();
        return hc == 0 ? std::size_t{1} : static_cast<std::size_t>(hc);
    });
}

std::size_t current_num_threads() noexcept { return pool().threads(); }

std::size_t testing::set_pool_threads(std::size_t threads) noexcept { return pool().want(threads); }

bool inside_pool() noexcept { return t_inside_pool; }

void parallel_for_erased(std::size_t count, std::size_t min_chunk, RangeRef body) {
    if (count == 0) return;
    const std::size_t floor_chunk = std::max<std::size_t>(min_chunk, 1);
    const std::size_t threads = t_inside_pool || count <= floor_chunk ? 1 : current_num_threads();
    if (threads == 1) {
        InsideGuard guard;
        body(0, count);
        return;
    }
    // About four chunks per thread balances uneven rows without much claiming traffic.
    const std::size_t target = threads * 4;
    const std::size_t chunk = std::max(floor_chunk, count / target + (count % target != 0 ? 1 : 0));
    pool().run(body, count, chunk);
}

void join_erased(RangeRef a, RangeRef b) {
    if (t_inside_pool || current_num_threads() == 1) {
        InsideGuard guard;
        a(0, 1);
        b(1, 2);
        return;
    }
    auto both = [a, b](std::size_t begin, std::size_t) {
        if (begin == 0) {
            a(0, 1);
        } else {
            b(1, 2);
        }
    };
    pool().run(RangeRef(both), 2, 1);
}

}  // namespace zarvel::compute::pool_cpu
