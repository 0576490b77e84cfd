// Our thin layer over the CPython limited API.

#include "binding/binding.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>

#include "binding/log_bridge.hpp"
#include "forked_child.hpp"
#include "process_exit.hpp"

namespace zarvel::binding {

// ---------------------------------------------------------------------------
// The interpreter lock

// An allocation that failed deep inside a kernel: MemoryError with a message, so the caller
// learns more than an empty exception.
void raise_out_of_memory() noexcept {
    PyErr_SetString(PyExc_MemoryError, "not enough memory to complete the operation");
}

PyObject* panic_exception_type() noexcept {
    // Created and read under the interpreter lock, which serialises first use.
    static PyObject* type = nullptr;
    if (!type)
        type = PyErr_NewExceptionWithDoc("zarvel_rs._core_parallel.BindingPanic",
                                         "A call stopped on a broken internal assumption.", PyExc_BaseException,
                                         nullptr);
    return type;
}

void raise_panic(const char* message) noexcept {
    if (PyObject* type = panic_exception_type()) PyErr_SetString(type, message);
}

namespace {

std::terminate_handler g_next_terminate = nullptr;

// Notes that the interpreter has begun to exit (its atexit callbacks run), and on which thread;
// from then on no GPU runtime starts, and one starting on another thread is waited for, since
// the loader's exit handlers would otherwise run beside its load.
PyObject* note_exit(PyObject*, PyObject*) noexcept {
    detail::g_exiting_thread = pthread_self();
    detail::g_exiting.store(true, std::memory_order_release);
    {
        const GilRelease release;
        process_exit::begin_exit();
    }
    Py_RETURN_NONE;
}

// While the interpreter exits, CPython ends a daemon thread that takes its lock back with
// pthread_exit, a forced unwind; a thread running Python code from one of our frames takes the
// lock back wherever the code switches threads. The unwind calls std::terminate at our first
// noexcept frame, and `dispatch` stops it where it reaches that far (the frames it passes drop
// their references without touching them, `PyRef`). The unwind carries no C++ object (a handler
// naming its type would bind a null reference), so it is told by what it lacks: an exception
// without a C++ object on another thread once the exit has begun is that unwind, and the thread
// is parked. Any other terminate goes on to the handler before ours.
[[noreturn]] void on_terminate() noexcept {
    if (exiting_elsewhere() && !std::current_exception()) park_ended_thread();
    if (g_next_terminate) g_next_terminate();
    std::abort();
}

}  // namespace

namespace detail {
std::atomic<bool> g_exiting{false};
pthread_t g_exiting_thread;
}  // namespace detail

void park_ended_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

namespace {
thread_local int t_released = 0;  // GilRelease scopes this thread is inside
}  // namespace

GilRelease::GilRelease() noexcept : state_(PyEval_SaveThread()) { ++t_released; }
GilRelease::~GilRelease() {
    --t_released;
    PyEval_RestoreThread(state_);
}

bool gil_released_here() noexcept { return t_released > 0; }

bool install_exit_guard() noexcept {
    // Once per process, under the interpreter lock; a second import finds it installed.
    static bool installed = false;
    if (installed) return true;
    static PyMethodDef def{"_note_exit", note_exit, METH_NOARGS, nullptr};
    PyRef atexit(PyImport_ImportModule("atexit"));
    PyRef callback(atexit ? PyCFunction_New(&def, nullptr) : nullptr);
    PyRef done(callback ? PyObject_CallMethod(atexit.get(), "register", "O", callback.get()) : nullptr);
    if (!done) return false;
    g_next_terminate = std::set_terminate(on_terminate);
    installed = true;
    return true;
}

bool run_signal_handlers() noexcept {
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool ok = PyErr_CheckSignals() == 0;
    PyGILState_Release(state);
    return ok;
}

// ---------------------------------------------------------------------------
// Borrows

namespace {

constexpr std::uint64_t STATE = 0xffff'ffffu;

// The borrows this thread holds, newest first.
thread_local Borrow* t_held = nullptr;

// The generation stamp of a flag's high half.
std::uint64_t generation_bits() noexcept {
    return std::uint64_t{static_cast<std::uint32_t>(forked_child::generation())} << 32;
}

}  // namespace

// A child has only the forking thread: the borrows it holds are restamped with the child's
// generation, so that a later borrow in the child finds them, and only theirs, still held.
struct HeldBorrows {
    static void carry_into_child() noexcept {
        const std::uint64_t here = generation_bits();
        for (Borrow* b = t_held; b != nullptr; b = b->next_) b->flag_->value.store(here, std::memory_order_relaxed);
        for (Borrow* b = t_held; b != nullptr; b = b->next_) {
            if (b->kind_ == BorrowKind::Shared) {
                b->flag_->value.fetch_add(1, std::memory_order_relaxed);
            } else {
                b->flag_->value.store(here | BorrowFlag::EXCLUSIVE, std::memory_order_relaxed);
            }
        }
    }
    forked_child::Renewal renewal{*this, [](HeldBorrows&) noexcept { carry_into_child(); }};
};

namespace {
HeldBorrows g_held_borrows;
}  // namespace

Borrow::Borrow(BorrowFlag* flag, BorrowKind kind) noexcept : flag_(flag), kind_(kind) {
    if (!flag_) return;
    Borrow*& head = t_held;
    link_ = &head;
    next_ = head;
    if (next_) next_->link_ = &next_;
    head = this;
}

Borrow Borrow::try_shared(BorrowFlag& flag) noexcept {
    const std::uint64_t here = generation_bits();
    std::uint64_t n = flag.value.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t next = n + 1;
        // Borrows of an earlier generation were held by threads that did not come along.
        if ((n & ~STATE) != here) {
            next = here | 1;
        } else if ((n & STATE) == BorrowFlag::EXCLUSIVE) {
            return Borrow(nullptr, BorrowKind::Shared);
        }
        if (flag.value.compare_exchange_weak(n, next, std::memory_order_acquire, std::memory_order_relaxed)) {
            return Borrow(&flag, BorrowKind::Shared);
        }
    }
}

Borrow Borrow::try_exclusive(BorrowFlag& flag) noexcept {
    const std::uint64_t here = generation_bits();
    std::uint64_t n = flag.value.load(std::memory_order_relaxed);
    for (;;) {
        if ((n & ~STATE) == here && (n & STATE) != 0) return Borrow(nullptr, BorrowKind::Exclusive);
        if (flag.value.compare_exchange_weak(n, here | BorrowFlag::EXCLUSIVE, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            return Borrow(&flag, BorrowKind::Exclusive);
        }
    }
}

Borrow Borrow::shared(BorrowFlag& flag) noexcept {
    Borrow b = try_shared(flag);
    if (!b) PyErr_SetString(PyExc_RuntimeError, ALREADY_MUTABLY_BORROWED);
    return b;
}

Borrow Borrow::exclusive(BorrowFlag& flag) noexcept {
    Borrow b = try_exclusive(flag);
    if (!b) PyErr_SetString(PyExc_RuntimeError, ALREADY_BORROWED);
    return b;
}

void Borrow::release() noexcept {
    if (!flag_) return;
    *link_ = next_;
    if (next_) next_->link_ = link_;
    if (kind_ == BorrowKind::Shared) {
        flag_->value.fetch_sub(1, std::memory_order_release);
    } else {
        flag_->value.store(0, std::memory_order_release);
    }
    flag_ = nullptr;
}

// ---------------------------------------------------------------------------
// Thread-bound objects

namespace {
const void* current_thread() noexcept {
    static thread_local const char marker = 0;
    return &marker;
}
}  // namespace

OwnerThread::OwnerThread() noexcept : thread_(current_thread()) {}

bool OwnerThread::here() const noexcept { return thread_ == current_thread(); }

bool OwnerThread::check(const char* type_name) const noexcept {
    if (thread_ == current_thread()) return true;
    if (PyObject* type = panic_exception_type()) PyErr_Format(type, "%s is unsendable, but sent to another thread", type_name);
    return false;
}

// ---------------------------------------------------------------------------
// Signatures

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

void raise_type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

}  // namespace

Signature parse_signature(std::string_view text, std::string_view owner, std::string_view docstring) {
    Signature sig;
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        throw std::logic_error("malformed text signature");
    }
    sig.name = std::string(text.substr(0, open));
    sig.display = owner.empty() ? sig.name + "()" : std::string(owner) + "." + sig.name + "()";
    sig.doc = std::string(text) + "\n--\n\n" + std::string(docstring);
    bool keyword_only = false;
    std::string_view rest = text.substr(open + 1, close - open - 1);
    while (!trim(rest).empty()) {
        // Defaults in our tables never contain a comma.
        const auto comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (item == "$self" || item == "$cls" || item == "$module") continue;
        if (item == "*") {
            keyword_only = true;
            continue;
        }
        const auto eq = item.find('=');
        sig.params.emplace_back(trim(item.substr(0, eq)));
        sig.defaults.emplace_back(eq == std::string_view::npos ? std::string_view{} : trim(item.substr(eq + 1)));
        if (!keyword_only) {
            ++sig.positional;
            if (sig.defaults.back().empty() && sig.required_positional + 1 == sig.positional) {
                ++sig.required_positional;
            }
        }
    }
    return sig;
}

namespace {

// bind_arguments, whose error texts may run short of memory.
bool bind_or_throw(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
    const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    if (static_cast<std::size_t>(given) > sig.positional) {
        const char* verb = given == 1 ? "was" : "were";
        if (sig.required_positional != sig.positional) {
            raise_type_error(sig.display + " takes from " + std::to_string(sig.required_positional) + " to " +
                             std::to_string(sig.positional) + " positional arguments but " +
                             std::to_string(given) + " " + verb + " given");
        } else {
            raise_type_error(sig.display + " takes " + std::to_string(sig.positional) +
                             " positional arguments but " + std::to_string(given) + " " + verb + " given");
        }
        return false;
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = nullptr;
    for (Py_ssize_t i = 0; i < given; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

    if (kwargs) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_ssize_t len = 0;
            const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
            if (!utf8) {
                PyErr_Clear();
                raise_type_error(sig.display + " keywords must be strings");
                return false;
            }
            const std::string_view name(utf8, static_cast<std::size_t>(len));
            std::size_t index = sig.params.size();
            for (std::size_t i = 0; i < sig.params.size(); ++i) {
                if (sig.params[i] == name) index = i;
            }
            if (index == sig.params.size()) {
                raise_type_error(sig.display + " got an unexpected keyword argument '" + std::string(name) + "'");
                return false;
            }
            if (out[index]) {
                raise_type_error(sig.display + " got multiple values for argument '" + std::string(name) + "'");
                return false;
            }
            out[index] = value;
        }
    }

    std::vector<std::string_view> missing_positional;
    std::vector<std::string_view> missing_keyword;
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (out[i] || !sig.defaults[i].empty()) continue;
        (i < sig.positional ? missing_positional : missing_keyword).push_back(sig.params[i]);
    }
    for (auto* missing : {&missing_positional, &missing_keyword}) {
        if (missing->empty()) continue;
        const bool positional = missing == &missing_positional;
        raise_type_error(sig.display + " missing " + std::to_string(missing->size()) + " required " +
                         (positional ? "positional" : "keyword") + " " +
                         (missing->size() == 1 ? "argument" : "arguments") + ": " + quoted_list(*missing));
        return false;
    }
    // None given for a None default is the same as leaving the argument out.
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (out[i] == Py_None && sig.defaults[i] == "None") out[i] = nullptr;
    }
    return true;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) noexcept {
    try {
        return bind_or_throw(sig, args, kwargs, out);
    } catch (const std::bad_alloc&) {
        PyErr_Clear();
        raise_out_of_memory();
        return false;
    }
}

bool ConstructorSignature::bind(PyObject* args, PyObject* kwargs, std::span<PyObject*> out) noexcept {
    // Under the interpreter lock, which serialises the first call; a parse that runs short of
    // memory is tried again at the next call.
    if (sig_ == nullptr) {
        try {
            sig_ = new Signature(parse_signature(text_, owner_, ""));
        } catch (const std::bad_alloc&) {
            raise_out_of_memory();
            return false;
        }
    }
    return bind_arguments(*sig_, args, kwargs, out);
}

void note_while_processing(std::string_view param) noexcept {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        // Made by Python, so that a shortage only drops the note.
        PyRef name(PyUnicode_FromStringAndSize(param.data(), static_cast<Py_ssize_t>(param.size())));
        PyRef note(name ? PyUnicode_FromFormat("while processing '%U'", name.get()) : nullptr);
        PyRef r(note ? PyObject_CallMethod(value, "add_note", "O", note.get()) : nullptr);
        if (!r) PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

// ---------------------------------------------------------------------------
// Callables

PyObject* not_implemented(std::string_view display_name) noexcept {
    PyRef name(PyUnicode_FromStringAndSize(display_name.data(), static_cast<Py_ssize_t>(display_name.size())));
    if (name) PyErr_Format(PyExc_NotImplementedError, "%U is not implemented yet", name.get());
    return nullptr;
}

namespace {

// Filled under the interpreter lock, never erased: the method tables point into it.
std::map<const FunctionDef*, std::unique_ptr<Signature>>& signatures() {
    static std::map<const FunctionDef*, std::unique_ptr<Signature>> cache;
    return cache;
}

}  // namespace

const Signature& signature_of(const FunctionDef& def, std::string_view owner) {
    auto& slot = signatures()[&def];
    if (!slot) slot = std::make_unique<Signature>(parse_signature(def.signature, owner, def.docstring));
    return *slot;
}

const Signature& made_signature(const FunctionDef& def) noexcept { return *signatures().find(&def)->second; }

PyObject* dispatch(const FunctionDef& def, const Signature& sig, PyObject* self, PyObject* args,
                   PyObject* kwargs) noexcept {
    PyObject* result = nullptr;
    try {
        constexpr std::size_t INLINE = 16;
        PyObject* inline_slots[INLINE];
        std::vector<PyObject*> heap_slots;
        std::span<PyObject*> slots(inline_slots, sig.params.size());
        if (sig.params.size() > INLINE) {
            heap_slots.resize(sig.params.size());
            slots = heap_slots;
        }
        if (bind_arguments(sig, args, kwargs, slots)) {
            result = def.impl ? def.impl(self, Args(slots)) : not_implemented(sig.display);
        }
    } catch (const std::bad_alloc&) {
        result = nullptr;
        raise_out_of_memory();
    } catch (const std::exception& e) {
        result = nullptr;
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        // No C++ object: a forced unwind (pthread_exit, the exiting interpreter's above all), which
        // may not be stopped and has no frame above it that could go on; nothing here may run.
        if (!std::current_exception()) park_ended_thread();
        result = nullptr;
        PyErr_SetString(PyExc_SystemError, "unexpected native failure");
    }
    return end_call(result);
}

namespace detail {

PyMethodDef make_method_def(const FunctionDef& def, std::string_view owner, PyCFunction fn) {
    const Signature& sig = signature_of(def, owner);
    int flags = METH_VARARGS | METH_KEYWORDS;
    if (def.kind == CallableKind::ClassMethod) flags |= METH_CLASS;
    if (def.kind == CallableKind::StaticMethod) flags |= METH_STATIC;
    return PyMethodDef{sig.name.c_str(), fn, flags, sig.doc.c_str()};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Classes

namespace {

PyObject* getter_entry(PyObject* self, void* closure) noexcept {
    const auto* def = static_cast<const GetterDef*>(closure);
    PyObject* result = nullptr;
    try {
        result = def->impl ? def->impl(self) : not_implemented(def->name);
    } catch (const std::bad_alloc&) {
        result = nullptr;
        raise_out_of_memory();
    } catch (const std::exception& e) {
        result = nullptr;
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return end_call(result);
}

}  // namespace

PyObject* make_class(const ClassSpec& spec) {
    // Everything the type points into must outlive it: type objects live until
    // the process ends, so these allocations are kept for good.
    auto* getters = new std::vector<GetterDef>(spec.getters);
    auto* getsets = new std::vector<PyGetSetDef>();
    for (auto& g : *getters) {
        getsets->push_back(PyGetSetDef{g.name, getter_entry, nullptr, nullptr, &g});
    }
    getsets->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

    const char* short_name = spec.qualified_name;
    for (const char* p = spec.qualified_name; *p; ++p) {
        if (*p == '.') short_name = p + 1;
    }
    std::string doc;
    if (!spec.text_signature.empty()) doc = std::string(short_name) + spec.text_signature + "\n--\n\n";
    doc += spec.docstring;
    auto* doc_storage = new std::string(std::move(doc));

    auto* slots = new std::vector<PyType_Slot>(spec.slots);
    if (!doc_storage->empty()) slots->push_back({Py_tp_doc, const_cast<char*>(doc_storage->c_str())});
    if (spec.methods) slots->push_back({Py_tp_methods, spec.methods});
    if (getters->size()) slots->push_back({Py_tp_getset, getsets->data()});
    slots->push_back({0, nullptr});

    auto* type_spec = new PyType_Spec{spec.qualified_name, spec.basicsize, 0,
                                      Py_TPFLAGS_DEFAULT | spec.flags, slots->data()};
    return PyType_FromSpec(type_spec);
}

}  // namespace zarvel::binding
