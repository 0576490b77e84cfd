#pragma once
// A cell written once and read without locking afterwards: the font engine's own, as it may
// not use the image library's. A value computed outside the cell is offered with `set`; when
// another thread's value got there first, the offered one is dropped.

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace glyphmill {

template <class T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The stored value, or null while the cell is empty (never blocks).
    [[nodiscard]] const T* get() const noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

    // Stores `value` when the cell is empty; returns the stored value either way.
    const T& set(T value) {
        std::call_once(once_, [&] {
            value_.emplace(std::move(value));
            ready_.store(true, std::memory_order_release);
        });
        return *value_;
    }

private:
    std::once_flag once_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

// A value made on first use and never destroyed, for a namespace-scope `constinit` object. A
// function-local static would do the same, but a thread of a forked child waits for ever on its
// guard where a thread that did not come along was making the value; the once flag here
// (pthread_once underneath, which counts forks) has that child make it again.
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

}  // namespace glyphmill
