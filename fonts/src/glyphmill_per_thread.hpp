#pragma once
// An object per thread that a library of ours owns: made by our own allocation at the thread's first
// use, and freed as the thread ends through a key of the C library's thread-specific data.
//
// A `thread_local` with a destructor registers that destructor with the C library at its first
// use, on the thread that touches it, and the C library ends the process where it cannot allocate
// the registration. Here the object is made with `new` (std::bad_alloc, which becomes MemoryError)
// and handed to `pthread_setspecific`, which reports a shortage instead (a key past the first 32
// takes a block of its own); the key is made at the first use in the process. Thread-locals of
// our libraries are kept trivially destructible and small (flags, counts, pointers); anything more
// is one of these.
//
// A `PerThread` lives in static storage (constant-initialised, trivially destructible, never
// destroyed: a thread may still use it while the process exits); a forked child keeps the forking
// thread's object.

#include <pthread.h>

#include <atomic>
#include <new>

namespace glyphmill::per_thread {

template <class T>
class PerThread {
public:
    constexpr PerThread() noexcept = default;
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;

    // This thread's object, or null where it has none yet.
    [[nodiscard]] T* find() const noexcept {
        const unsigned k = key_.load(std::memory_order_acquire);
        return k == 0 ? nullptr : static_cast<T*>(pthread_getspecific(static_cast<pthread_key_t>(k - 1)));
    }

    // This thread's object, made at its first use; null where there is no room for it.
    [[nodiscard]] T* get_or_null() noexcept {
        if (T* t = find()) return t;
        const unsigned k = key();
        if (k == 0) return nullptr;
        T* made = nullptr;
        try {
            made = new T();  // whose own parts may allocate
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        if (pthread_setspecific(static_cast<pthread_key_t>(k - 1), made) != 0) {
            delete made;
            return nullptr;
        }
        return made;
    }

    // As get_or_null, with std::bad_alloc where there is no room.
    [[nodiscard]] T& get() {
        if (T* t = get_or_null()) return *t;
        throw std::bad_alloc();
    }

private:
    // The key plus one, made once for the process; 0 where none can be made.
    unsigned key() noexcept {
        const unsigned k = key_.load(std::memory_order_acquire);
        if (k != 0) return k;
        pthread_key_t made;
        if (pthread_key_create(&made, &destroy) != 0) return 0;
        unsigned expected = 0;
        if (key_.compare_exchange_strong(expected, static_cast<unsigned>(made) + 1, std::memory_order_acq_rel)) {
            return static_cast<unsigned>(made) + 1;
        }
        pthread_key_delete(made);  // another thread made it first
        return expected;
    }

    static void destroy(void* p) noexcept { delete static_cast<T*>(p); }

    std::atomic<unsigned> key_{0};
};

}  // namespace glyphmill::per_thread
