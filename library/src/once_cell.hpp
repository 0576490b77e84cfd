#pragma once
// A value computed at most once, shared by every holder of the cell.
//
// The first caller of get_or_init runs the producer; callers that arrive
// meanwhile block until it returns, then all read the same stored value. The
// cells of the image model hold a Result, so a failure is stored like a success
// and handed to every later reader instead of being retried. A cell is never
// reset; to forget a value, replace the cell with a new empty one.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace zarvel::once_cell {

template <class T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The stored value, computing it with `produce` when the cell is empty.
    // `produce` must not read this same cell (that would wait on itself).
    template <class F>
    const T& get_or_init(F&& produce) {
        if (!ready_.load(std::memory_order_acquire)) {
            std::call_once(once_, [&] {
                value_.emplace(std::forward<F>(produce)());
                ready_.store(true, std::memory_order_release);
            });
        }
        return *value_;
    }

    // The stored value, or null while the cell is empty (never blocks).
    [[nodiscard]] const T* get() const noexcept {
        return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
    }

    [[nodiscard]] bool is_initialized() const noexcept { return ready_.load(std::memory_order_acquire); }

    // Stores `value` when the cell is empty; returns false (dropping `value`) when it was already set.
    bool set(T value) {
        bool stored = false;
        get_or_init([&] {
            stored = true;
            return std::move(value);
        });
        return stored;
    }

private:
    std::once_flag once_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

}  // namespace zarvel::once_cell
