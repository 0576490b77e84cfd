// Seeds from the kernel's generator.

#include "random_seed.hpp"

#include <cerrno>
#include <chrono>
#include <random>

#include <sys/random.h>

namespace zarvel {

std::uint64_t random_seed() noexcept {
    std::uint64_t v = 0;
    ssize_t n = 0;
    do n = ::getrandom(&v, sizeof v, GRND_NONBLOCK);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
    // A kernel without the call, or a pool not yet ready at boot.
    try {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
        return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               reinterpret_cast<std::uintptr_t>(&v);
    }
}

}  // namespace zarvel
