#pragma once
// Unpredictable 64-bit seeds (hash keys, temporary file names). One getrandom call: a
// std::random_device costs about 35 µs at its first use in a process here, more than a fresh
// process's whole font open.

#include <cstdint>

namespace zarvel {

[[nodiscard]] std::uint64_t random_seed() noexcept;

}  // namespace zarvel
