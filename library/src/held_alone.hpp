#pragma once
// The one test of whether a shared pointer's holder may write into, or take, what it points to.
//
// A count of 1 alone orders nothing: the count is read relaxed, and another thread's reads of the
// object before it let go (on a path that released the interpreter lock) would race with the
// writes that follow. The holder's own copy, made and dropped here, increments and decrements the
// count, read-modify-writes that acquire what every earlier release of a holder published, so
// those reads happen before anything the caller does next. (A fence would order the same, but
// the thread sanitizer does not see fences.)

#include <cstddef>
#include <memory>

namespace zarvel {

// Whether `p` is one of exactly `holders` pointers to its object (1: held by it alone), with every
// other former holder's accesses ordered before the caller's next ones. False for a null `p`.
template <class T>
[[nodiscard]] bool held_alone(const std::shared_ptr<T>& p, long holders = 1) noexcept {
    if (!p || p.use_count() != holders) return false;
    const std::shared_ptr<T> acquire = p;
    return acquire.use_count() == holders + 1;
}

}  // namespace zarvel
