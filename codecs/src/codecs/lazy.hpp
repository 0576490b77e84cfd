#pragma once
// A value made on first use and never destroyed, for a namespace-scope `constinit` object. A
// function-local static would do the same, but a thread of a forked child waits for ever on its
// guard where a thread that did not come along was making the value; the once flag here
// (pthread_once underneath, which counts forks) has that child make it again.

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

namespace tarnwick::codecs {

template <class T>
class Lazy {
public:
    constexpr Lazy() noexcept = default;
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;

    template <class F>
    T& get(F&& make) {
        if (!ready_.load(std::memory_order_acquire)) {
            std::call_once(once_, [&] {
                ::new (static_cast<void*>(storage_)) T(std::forward<F>(make)());
                ready_.store(true, std::memory_order_release);
            });
        }
        return *std::launder(reinterpret_cast<T*>(storage_));
    }

private:
    std::once_flag once_;
    std::atomic<bool> ready_{false};
    alignas(T) unsigned char storage_[sizeof(T)]{};
};

}  // namespace tarnwick::codecs
