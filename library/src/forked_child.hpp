#pragma once
// Process-wide state in a forked child, which has only the thread that called
// fork: a lock another thread held at the fork stays held there for ever, what
// that thread was changing is left half changed, and threads the state counts
// did not come along. Such state keeps a `Renewal`, whose function runs in
// every child forked after the renewal was made, before fork returns there and
// while the child still has its one thread: it frees the state's locks
// (`free_lock`) and starts afresh what they may have left half changed. A
// renewal takes no lock and allocates nothing; what it drops stays unfreed.

#include <cstdint>
#include <mutex>
#include <type_traits>

namespace zarvel::forked_child {

// How many forks separate this process from the one that loaded the library.
[[nodiscard]] std::uint64_t generation() noexcept;

// Frees `m` where a thread that did not come along held it at the fork;
// returns whether one did (what `m` guards may then be half changed).
bool free_lock(std::mutex& m) noexcept;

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
// Sections of all threads exclude one another, and a thread may nest them. The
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
