#pragma once
// Process-wide state in a forked child, which has only the thread that called
// fork: a lock another thread held at the fork stays held there for ever, what
// that thread was changing is left half changed, and threads the state counts
// did not come along. Such state keeps a `Renewal`, whose function runs in
// every child forked after the renewal was made, before fork returns there and
// while the child still has its one thread: it frees the state's locks
// (`free_lock`) and starts afresh what they may have left half changed. A
// renewal takes no lock and allocates nothing; what it drops stays unfreed.
// State that is not process-wide (an image's cells) cannot keep a renewal: it
// locks a `Lock`, which a child's thread takes over from a thread of an earlier
// process.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace zarvel::forked_child {

namespace detail {
extern std::atomic<std::uint64_t> g_generation;
}  // namespace detail

// How many forks separate this process from the one that loaded the library.
[[nodiscard]] inline std::uint64_t generation() noexcept {
    return detail::g_generation.load(std::memory_order_relaxed);
}

// Frees `m` where a thread that did not come along held it at the fork;
// returns whether one did (what `m` guards may then be half changed).
bool free_lock(std::mutex& m) noexcept;

// A lock stamped with the generation of its holder. A thread of a forked child
// that finds it held by a thread of an earlier generation (one that did not
// come along) takes it over at once instead of waiting, and learns so: what
// that thread was changing may be half changed. Only one thread takes it over;
// the lock of a thread of the child's own is waited for as usual. Whoever holds
// it must not fork, since the child would take it from the forking thread too.
class Lock {
public:
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Takes the lock; true when it was taken over from a thread of an earlier generation.
    [[nodiscard]] bool lock() noexcept {
        const std::uint32_t mine = stamp();
        std::uint32_t found = 0;
        if (word_.compare_exchange_strong(found, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
            return false;
        }
        return lock_contended(mine, found);
    }
    void unlock() noexcept {
        if ((word_.exchange(0, std::memory_order_release) & WAITERS) != 0) wake();
    }

private:
    static constexpr std::uint32_t WAITERS = 1;
    // The holder's generation, never 0, above the waiters bit.
    [[nodiscard]] static std::uint32_t stamp() noexcept {
        return static_cast<std::uint32_t>(generation() % 0x7fff'ffffu + 1) << 1;
    }
    bool lock_contended(std::uint32_t mine, std::uint32_t found) noexcept;
    void wake() noexcept;

    // 0 free; else the holder's stamp, with WAITERS set where a thread may sleep on it.
    std::atomic<std::uint32_t> word_{0};
};

// Holds a `Lock` for its scope; `taken_over()` tells whether it came from a thread that did not come along.
class LockGuard {
public:
    explicit LockGuard(Lock& lock) noexcept : lock_(lock), taken_over_(lock.lock()) {}
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() { lock_.unlock(); }
    [[nodiscard]] bool taken_over() const noexcept { return taken_over_; }

private:
    Lock& lock_;
    bool taken_over_;
};

// Kept by process-wide state that a call locks: a child has only the forking thread,
// so a lock another thread held would stay held there for ever. The renewal runs in
// the child before fork returns, frees such a lock and starts afresh what it guarded.
class Renewal {
public:
    // Runs `F{}(object)` in every child forked from now on. Make the renewal its
    // owner's last member, so that the owner is whole before a child renews it;
    // the owner is never destroyed.
    template <class T, class F>
        requires std::is_empty_v<F> && std::is_nothrow_invocable_v<F, T&>
    Renewal(T& object, F) noexcept
        : object_(&object), renew_([](void* o) noexcept { F{}(*static_cast<T*>(o)); }) {
        add();
    }
    Renewal(const Renewal&) = delete;
    Renewal& operator=(const Renewal&) = delete;

private:
    friend void renew_all() noexcept;
    void add() noexcept;

    void* object_;
    void (*renew_)(void*) noexcept;
    Renewal* next_ = nullptr;
};

// A stretch of calls into another library that no fork may split: a lock that
// library holds inside them would stay held in the child, whose exit handlers (the
// library's own) then wait on it for ever. While one lives, a fork from any other
// thread waits for it to end; one from inside it (the library's own) goes ahead.
// Sections of several threads run together, and a thread may nest them. The
// forking thread holds the interpreter lock and whatever its fork handlers took:
// wrap only calls that need none of it, never a call into Python. Should a section
// wait on the forking thread all the same (a library loaded inside it that adds a
// fork handler of its own), the fork goes ahead after 10 s, as a plain fork would.
class HoldForks {
public:
    HoldForks() noexcept;
    ~HoldForks();
    HoldForks(const HoldForks&) = delete;
    HoldForks& operator=(const HoldForks&) = delete;
};

}  // namespace zarvel::forked_child
