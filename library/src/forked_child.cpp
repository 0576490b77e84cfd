// The renewals of a forked child and the count of forks.

#include "forked_child.hpp"

#include <atomic>
#include <ctime>
#include <new>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zarvel::forked_child {
std::atomic<std::uint64_t> detail::g_generation{0};

namespace {

// Newest first; never shortened, so a child walks it without a lock.
std::atomic<Renewal*> g_renewals{nullptr};

}  // namespace

void renew_all() noexcept {
    detail::g_generation.fetch_add(1, std::memory_order_relaxed);
    for (Renewal* r = g_renewals.load(std::memory_order_acquire); r != nullptr; r = r->next_) r->renew_(r->object_);
}

namespace {
// Registered as the library loads, before any thread of ours exists. Should it
// fail, every process counts as the first and keeps what it found.
[[maybe_unused]] const bool g_registered = pthread_atfork(nullptr, nullptr, &renew_all) == 0;
}  // namespace

bool free_lock(std::mutex& m) noexcept {
    if (m.try_lock()) {
        m.unlock();
        return false;
    }
    ::new (static_cast<void*>(&m)) std::mutex;
    return true;
}

bool Lock::lock_contended(std::uint32_t mine, std::uint32_t found) noexcept {
    for (;;) {
        if (found == 0) {
            // Others may sleep on it: whoever gives it back wakes one.
            if (word_.compare_exchange_weak(found, mine | WAITERS, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return false;
            }
            continue;
        }
        if ((found & ~WAITERS) != mine) {
            // A stamp is never newer than the process, so its holder is a thread of an earlier one.
            if (word_.compare_exchange_weak(found, mine | WAITERS, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return true;
            }
            continue;
        }
        if ((found & WAITERS) == 0 &&
            !word_.compare_exchange_weak(found, found | WAITERS, std::memory_order_relaxed)) {
            continue;
        }
        // Returns at once when the word is no longer what was read.
        syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, found | WAITERS, nullptr, nullptr, 0);
        found = word_.load(std::memory_order_relaxed);
    }
}

void Lock::wake() noexcept { syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

void Renewal::add() noexcept {
    next_ = g_renewals.load(std::memory_order_relaxed);
    while (!g_renewals.compare_exchange_weak(next_, this, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

namespace {

// Shared by sections, which run together; held alone by a fork from its prepare handler to its
// parent or child one. A waiting fork comes before sections that start after it, so a steady
// stream of them cannot keep it waiting.
pthread_rwlock_t g_fork_hold = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;  // never destroyed
// Read by the fork handlers too: the C library lets them allocate, a first touch of
// the module's dynamic TLS included (a child's handlers run with its locks reset).
thread_local std::uint32_t t_sections = 0;
thread_local bool t_fork_holds = false;

void hold_forks_before_fork() noexcept {
    if (t_sections != 0) return;
    // The C library runs this under its lock of the fork handlers: a section that
    // waits for that lock would never end, so the wait is bounded.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 10;
    t_fork_holds = pthread_rwlock_clockwrlock(&g_fork_hold, CLOCK_MONOTONIC, &deadline) == 0;
}

void hold_forks_in_parent() noexcept {
    if (t_fork_holds) pthread_rwlock_unlock(&g_fork_hold);
    t_fork_holds = false;
}

void hold_forks_in_child() noexcept {
    t_fork_holds = false;
    // Held by this fork, or shared by sections of threads that did not come along: made afresh,
    // shared again by this thread's own section where the fork came from inside one, which frees
    // it as it ends.
    const pthread_rwlock_t fresh = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    g_fork_hold = fresh;
    if (t_sections != 0) pthread_rwlock_rdlock(&g_fork_hold);
}

[[maybe_unused]] const bool g_hold_registered =
    pthread_atfork(&hold_forks_before_fork, &hold_forks_in_parent, &hold_forks_in_child) == 0;

}  // namespace

HoldForks::HoldForks() noexcept {
    if (t_sections++ == 0) pthread_rwlock_rdlock(&g_fork_hold);
}

HoldForks::~HoldForks() {
    if (--t_sections == 0) pthread_rwlock_unlock(&g_fork_hold);
}

}  // namespace zarvel::forked_child
