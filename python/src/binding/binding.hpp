#pragma once
// Our thin layer over the CPython limited API: owned references, interpreter-lock
// release, per-object borrow flags, argument binding by text signature, and the
// tables from which module functions and class methods are made.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/python.hpp"

namespace zarvel::binding {

namespace detail {
extern std::atomic<bool> g_exiting;
extern pthread_t g_exiting_thread;
}  // namespace detail

// Whether the interpreter has begun to exit on another thread. Such a thread may be ended by it
// inside Python code our frames called, unwinding them without the interpreter lock.
[[nodiscard]] inline bool exiting_elsewhere() noexcept {
    return detail::g_exiting.load(std::memory_order_acquire) &&
           !pthread_equal(pthread_self(), detail::g_exiting_thread);
}

// Ends a thread the exiting interpreter ended inside one of our calls: it waits for the process
// to end, as later CPython versions have such threads do.
[[noreturn]] void park_ended_thread() noexcept;

// An owned (strong) reference; null means "no object". One dropped on a thread the exiting
// interpreter is ending is left alone: the lock is not held there.
class PyRef {
public:
    PyRef() noexcept = default;
    explicit PyRef(PyObject* owned) noexcept : p_(owned) {}
    [[nodiscard]] static PyRef borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return PyRef(p);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~PyRef() {
        if (p_ != nullptr && !exiting_elsewhere()) Py_DECREF(p_);
    }

    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// MemoryError with a message (Python's own PyErr_NoMemory leaves it empty).
void raise_out_of_memory() noexcept;

// The binding layer's panic exception: a broken internal assumption (an object used off its
// thread). It derives from BaseException, so `except Exception` lets it pass. Made once per
// process on first use; null with an error set when the interpreter refuses to make it.
[[nodiscard]] PyObject* panic_exception_type() noexcept;
// Raises the panic exception with `message`.
void raise_panic(const char* message) noexcept;

// Releases the interpreter lock for its lifetime. Only native values may be
// touched inside; Python objects stay protected by their borrow flags.
class GilRelease {
public:
    GilRelease() noexcept;
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    ~GilRelease();

private:
    PyThreadState* state_;
};

// Whether this thread has given the interpreter lock up (inside a GilRelease).
[[nodiscard]] bool gil_released_here() noexcept;

// Installs, once per process, what lets a daemon thread that the exiting interpreter ends inside
// one of our calls wait for the process's end instead of aborting it. False with a Python error
// set when the interpreter refuses the atexit callback.
[[nodiscard]] bool install_exit_guard() noexcept;

// For a wait that a signal cut short while the lock was released: runs Python's pending signal
// handlers under the lock. False, with the handler's exception set, when one raised; the caller
// then gives up and returns that exception.
[[nodiscard]] bool run_signal_handlers() noexcept;

template <class F>
decltype(auto) without_gil(F&& f) {
    GilRelease release;
    return std::forward<F>(f)();
}

// Low 32 bits: 0 free, n > 0 shared borrows, EXCLUSIVE one exclusive borrow. High 32 bits: the
// fork generation of the borrows, so that a forked child gives back the borrows of threads that
// did not come along (the forking thread's own are carried into the child's generation as it forks).
struct BorrowFlag {
    static constexpr std::uint32_t EXCLUSIVE = 0xffff'ffffu;
    std::atomic<std::uint64_t> value{0};
};

enum class BorrowKind : std::uint8_t { Shared, Exclusive };

// Holds a borrow until destroyed; an empty guard (borrow refused) tests false. A guard lives and
// ends on the thread that took it, which keeps a list of its guards for the child it may fork.
class Borrow {
public:
    [[nodiscard]] static Borrow try_shared(BorrowFlag& flag) noexcept;
    [[nodiscard]] static Borrow try_exclusive(BorrowFlag& flag) noexcept;
    // As above, but a refusal raises RuntimeError "Already mutably borrowed" /
    // "Already borrowed"; test the result before going on.
    [[nodiscard]] static Borrow shared(BorrowFlag& flag) noexcept;
    [[nodiscard]] static Borrow exclusive(BorrowFlag& flag) noexcept;

    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Borrow(Borrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), kind_(o.kind_) {
        if (!flag_) return;
        link_ = o.link_;
        next_ = o.next_;
        *link_ = this;
        if (next_) next_->link_ = &next_;
    }
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow() { release(); }

    explicit operator bool() const noexcept { return flag_ != nullptr; }
    void release() noexcept;

private:
    friend struct HeldBorrows;
    Borrow(BorrowFlag* flag, BorrowKind kind) noexcept;
    BorrowFlag* flag_;
    BorrowKind kind_;
    // This thread's list of held guards: what points at this guard, and the next one.
    Borrow** link_ = nullptr;
    Borrow* next_ = nullptr;
};

inline constexpr const char* ALREADY_BORROWED = "Already borrowed";
inline constexpr const char* ALREADY_MUTABLY_BORROWED = "Already mutably borrowed";

// A new list (or tuple) holding item(v) for every value, in order; null with the
// error set when an item or the container cannot be made.
template <class T, class F>
PyObject* sequence_to_python(const std::vector<T>& values, F item, bool as_tuple = false) {
    const auto n = static_cast<Py_ssize_t>(values.size());
    PyRef out(as_tuple ? PyTuple_New(n) : PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = item(values[static_cast<std::size_t>(i)]);
        if (!v) return nullptr;
        // Both steal the reference.
        if ((as_tuple ? PyTuple_SetItem(out.get(), i, v) : PyList_SetItem(out.get(), i, v)) < 0) return nullptr;
    }
    return out.release();
}

// ---------------------------------------------------------------------------
// Text signatures and argument binding

enum class CallableKind : std::uint8_t { Function, Method, ClassMethod, StaticMethod };

// A parsed text signature such as "save($self, fp, format)".
struct Signature {
    std::string name;                    // "save"
    std::string display;                 // "Image.save()": the name error texts use
    std::string doc;                     // "save($self, fp, format)\n--\n\n" + docstring
    std::vector<std::string> params;     // without $self/$cls
    std::vector<std::string> defaults;   // per parameter; empty when required
    std::size_t positional = 0;          // parameters before a "*" marker
    std::size_t required_positional = 0; // leading positionals without default
};

[[nodiscard]] Signature parse_signature(std::string_view text, std::string_view owner, std::string_view docstring);

// The bound arguments of one call, in parameter order. An argument that was left
// out is null; so is None passed for a parameter whose default is None.
class Args {
public:
    explicit Args(std::span<PyObject* const> values) noexcept : values_(values) {}
    [[nodiscard]] PyObject* operator[](std::size_t i) const noexcept { return values_[i]; }
    [[nodiscard]] std::size_t size() const noexcept { return values_.size(); }

private:
    std::span<PyObject* const> values_;
};

// Binds (args, kwargs) to the signature; false with TypeError set on a mismatch (MemoryError
// where its text could not be made).
[[nodiscard]] bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                                  std::span<PyObject*> out) noexcept;

// The signature of a type's __new__, parsed at its first call: constant-initialised, so a static
// one costs no guard, and never destroyed, as the type it serves.
class ConstructorSignature {
public:
    constexpr ConstructorSignature(std::string_view text, std::string_view owner) noexcept
        : text_(text), owner_(owner) {}
    // As bind_arguments; false with MemoryError set where the signature could not be parsed.
    [[nodiscard]] bool bind(PyObject* args, PyObject* kwargs, std::span<PyObject*> out) noexcept;

private:
    std::string_view text_, owner_;
    const Signature* sig_ = nullptr;
};

// Adds the note "while processing '{}'" to the current exception.
void note_while_processing(std::string_view param) noexcept;

// ---------------------------------------------------------------------------
// Callable tables

using Impl = PyObject* (*)(PyObject* self, const Args& args);

struct FunctionDef {
    std::string_view signature;  // exactly as Python's introspection should see it
    std::string_view docstring;  // text after the signature; mostly empty
    Impl impl;                   // null until the callable is built: raises NotImplementedError
    CallableKind kind = CallableKind::Method;
};

// Runs one call: binds arguments, calls the implementation, turns any C++
// exception into a Python one, and hands on the log records of the call (end_call).
PyObject* dispatch(const FunctionDef& def, const Signature& sig, PyObject* self, PyObject* args,
                   PyObject* kwargs) noexcept;

// The parsed signatures of a table, made once; index i belongs to table[i].
const Signature& signature_of(const FunctionDef& def, std::string_view owner);
// The signature signature_of made for `def` (make_method_def made it for every callable of a
// table before any could be called), found without allocating.
[[nodiscard]] const Signature& made_signature(const FunctionDef& def) noexcept;

namespace detail {
PyMethodDef make_method_def(const FunctionDef& def, std::string_view owner, PyCFunction fn);

template <const auto& Table, std::size_t I>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature& sig = made_signature(Table[I]);
    return dispatch(Table[I], sig, self, args, kwargs);
}

template <const auto& Table, std::size_t... I>
std::vector<PyMethodDef> method_defs(std::index_sequence<I...>) {
    return {make_method_def(Table[I], Table.owner, reinterpret_cast<PyCFunction>(
                                                      reinterpret_cast<void (*)()>(&entry<Table, I>)))...,
            PyMethodDef{nullptr, nullptr, 0, nullptr}};
}
}  // namespace detail

// A fixed list of callables with the owner name used in their error texts.
template <std::size_t N>
struct FunctionTable {
    std::string_view owner;  // "Image", or empty for module functions
    FunctionDef defs[N];
    [[nodiscard]] constexpr const FunctionDef& operator[](std::size_t i) const { return defs[i]; }
    static constexpr std::size_t size = N;
};

// A null-terminated PyMethodDef array for a table; lives until the process ends.
template <const auto& Table>
PyMethodDef* method_defs() {
    static std::vector<PyMethodDef> defs =
        detail::method_defs<Table>(std::make_index_sequence<std::remove_cvref_t<decltype(Table)>::size>());
    return defs.data();
}

// ---------------------------------------------------------------------------
// Native objects

// A Python object whose body holds one C++ value and a borrow flag.
template <class T>
struct NativeObject {
    PyObject ob_base;
    T value;
    BorrowFlag flag;
};

template <class T>
[[nodiscard]] NativeObject<T>* native(PyObject* o) noexcept {
    return reinterpret_cast<NativeObject<T>*>(o);
}

// Allocates an instance of `type` and moves `value` into it; null with the
// error set when the allocation fails.
template <class T>
PyObject* new_native(PyTypeObject* type, T value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* o = alloc(type, 0);
    if (!o) return nullptr;
    auto* n = native<T>(o);
    new (&n->value) T(std::move(value));
    new (&n->flag) BorrowFlag();
    return o;
}

template <class T>
void native_dealloc(PyObject* o) noexcept {
    PyTypeObject* type = Py_TYPE(o);
    auto* n = native<T>(o);
    n->value.~T();
    n->flag.~BorrowFlag();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(o);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

// As native_dealloc, for a value whose destruction may wait (device buffers destroyed under the
// device library's lock, which other threads' submissions hold): it is moved out of the object
// and destroyed with the interpreter lock released, so no other thread waits meanwhile.
template <class T>
void native_dealloc_released(PyObject* o) noexcept {
    {
        T value = std::move(native<T>(o)->value);
        without_gil([&] { T destroyed = std::move(value); });
    }
    native_dealloc<T>(o);
}

// The thread that made an object; such an object may be used only there. The
// identity is a thread-local address, so no thread header is needed here.
class OwnerThread {
public:
    OwnerThread() noexcept;
    // True on the owner thread; elsewhere false with the panic exception
    // "{type_name} is unsendable, but sent to another thread".
    [[nodiscard]] bool check(const char* type_name) const noexcept;
    // True on the owner thread; sets no error.
    [[nodiscard]] bool here() const noexcept;

private:
    const void* thread_;
};

// A read-only attribute.
using GetterImpl = PyObject* (*)(PyObject* self);
struct GetterDef {
    const char* name;
    GetterImpl impl;  // null until built: raises NotImplementedError
};

struct ClassSpec {
    const char* qualified_name;  // "zarvel_rs._core_parallel.Image"
    std::string text_signature;  // "()" or empty for a class without constructor
    std::string docstring;
    int basicsize;
    unsigned flags;              // extra Py_TPFLAGS_*
    PyMethodDef* methods;
    std::vector<GetterDef> getters;
    std::vector<PyType_Slot> slots;  // tp_new, tp_dealloc, tp_repr, number slots, ...
};

// Creates a heap type from the class description; null with the error set on failure.
[[nodiscard]] PyObject* make_class(const ClassSpec& spec);

// Raises NotImplementedError naming a callable that is not built yet.
PyObject* not_implemented(std::string_view display_name) noexcept;

}  // namespace zarvel::binding
