#pragma once
// A cell written once and read without locking afterwards: the font engine's own, as it may
// not use the image library's. A value computed outside the cell is offered with `set`; when
// another thread's value got there first, the offered one is dropped.

#include <atomic>
#include <mutex>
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

}  // namespace glyphmill
