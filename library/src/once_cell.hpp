#pragma once
// A value computed at most once, shared by every holder of the cell.
//
// The first caller of get_or_init runs the producer; callers that arrive
// meanwhile block until it returns, then all read the same stored value. The
// cells of the image model hold a Result, so a failure is stored like a success
// and handed to every later reader instead of being retried. A cell shared
// with others is never reset; to forget a value there, replace the cell with a
// new empty one. Only a holder that alone can reach the cell may take its value.
// In a forked child, a value that a thread which did not come along was
// producing at the fork is produced again by the first caller (the cell's lock
// is a `forked_child::Lock`); a producer must not fork.

#include <atomic>
#include <new>
#include <optional>
#include <utility>

#include "forked_child.hpp"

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
            const forked_child::LockGuard lock(lock_);
            if (!ready_.load(std::memory_order_relaxed)) {
                if (lock.taken_over()) forget_half_made();
                value_.emplace(std::forward<F>(produce)());
                ready_.store(true, std::memory_order_release);
            }
        }
        return *value_;
    }

    // As get_or_init, except that a value `keep` refuses goes to this caller alone, unstored, and
    // the next caller produces again (a failure that says nothing of the value, such as a shortage).
    template <class F, class K>
    T get_or_init_kept(F&& produce, K&& keep) {
        if (!ready_.load(std::memory_order_acquire)) {
            const forked_child::LockGuard lock(lock_);
            if (!ready_.load(std::memory_order_relaxed)) {
                if (lock.taken_over()) forget_half_made();
                T value = std::forward<F>(produce)();
                if (!keep(value)) return value;
                value_.emplace(std::move(value));
                ready_.store(true, std::memory_order_release);
            }
        }
        return *value_;
    }

    // The stored value, or null while the cell is empty (never blocks).
    [[nodiscard]] const T* get() const noexcept {
        return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
    }

    [[nodiscard]] bool is_initialized() const noexcept { return ready_.load(std::memory_order_acquire); }

    // A copy of the stored value, none while the cell is empty, read under the cell's lock: how
    // a reader that does not hold the only reference peeks at a cell whose value a holder may take.
    [[nodiscard]] std::optional<T> copy() {
        const forked_child::LockGuard lock(lock_);
        if (!ready_.load(std::memory_order_relaxed)) {
            if (lock.taken_over()) forget_half_made();
            return std::nullopt;
        }
        return *value_;
    }

    // Stores `value` when the cell is empty; returns false (dropping `value`) when it was already set.
    bool set(T value) {
        bool stored = false;
        get_or_init([&] {
            stored = true;
            return std::move(value);
        });
        return stored;
    }

    // Empties the cell, handing its value out (none when it was empty). Only for a
    // caller that holds the only reference to the cell: a reader elsewhere would
    // lose the value under its feet.
    std::optional<T> take() {
        const forked_child::LockGuard lock(lock_);
        if (!ready_.load(std::memory_order_relaxed)) {
            if (lock.taken_over()) forget_half_made();
            return std::nullopt;
        }
        ready_.store(false, std::memory_order_release);
        std::optional<T> out = std::move(value_);
        value_.reset();
        return out;
    }

private:
    // The value a thread that did not come along was storing may be half made: it is
    // dropped unread (and unfreed) before it is made again.
    void forget_half_made() noexcept { ::new (static_cast<void*>(&value_)) std::optional<T>(); }

    forked_child::Lock lock_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

// A process-wide value made on first use, for a namespace-scope `constinit` object: unlike a
// function-local static, whose guard a forked child would wait on for ever where a thread that did
// not come along was making the value, it is constant-initialised, and its cell makes such a value
// again. Never destroyed: calls may still run at exit.
template <class T>
class Lazy {
public:
    constexpr Lazy() noexcept : cell_() {}
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;
    ~Lazy() {}  // NOLINT: leaves the value alone

    template <class F>
    const T& get(F&& produce) {
        return cell_.get_or_init(std::forward<F>(produce));
    }
    OnceCell<T>& cell() noexcept { return cell_; }

private:
    union {
        OnceCell<T> cell_;
    };
};

}  // namespace zarvel::once_cell
