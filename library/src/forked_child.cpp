// The renewals of a forked child and the count of forks.

#include "forked_child.hpp"

#include <atomic>
#include <new>

#include <pthread.h>

namespace zarvel::forked_child {
namespace {

std::atomic<std::uint64_t> g_generation{0};
// Newest first; never shortened, so a child walks it without a lock.
std::atomic<Renewal*> g_renewals{nullptr};

}  // namespace

void renew_all() noexcept {
    g_generation.fetch_add(1, std::memory_order_relaxed);
    for (Renewal* r = g_renewals.load(std::memory_order_acquire); r != nullptr; r = r->next_) r->renew_(r->object_);
}

namespace {
// Registered as the library loads, before any thread of ours exists. Should it
// fail, every process counts as the first and keeps what it found.
[[maybe_unused]] const bool g_registered = pthread_atfork(nullptr, nullptr, &renew_all) == 0;
}  // namespace

std::uint64_t generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

bool free_lock(std::mutex& m) noexcept {
    if (m.try_lock()) {
        m.unlock();
        return false;
    }
    ::new (static_cast<void*>(&m)) std::mutex;
    return true;
}

void Renewal::add() noexcept {
    next_ = g_renewals.load(std::memory_order_relaxed);
    while (!g_renewals.compare_exchange_weak(next_, this, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

}  // namespace zarvel::forked_child
