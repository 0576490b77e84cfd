// The Python classes of the streaming GPU executor: GpuBatchExecutor,
// GpuImage, and the raising of GpuBatchError.

#include "gpu_batch.hpp"

#include <memory>

#include "backend.hpp"
#include "binding/extract.hpp"
#include "binding/log_bridge.hpp"
#include "compute/pool_gpu/stream/stream.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "internal.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::CallableKind;
using binding::noted;
using binding::PyRef;
namespace stream = compute::pool_gpu::stream;

namespace {

// `executor_close` closes the executor but leaves this pointer in place, so the other methods can
// still reach the object after a close.
struct ExecutorBox {
    std::unique_ptr<stream::GpuBatchExecutor> executor;
};
using PyExecutor = binding::NativeObject<ExecutorBox>;
using PyGpuImage = binding::NativeObject<std::shared_ptr<stream::ResidentResult>>;

PyExecutor* as_executor(PyObject* o) noexcept { return binding::native<ExecutorBox>(o); }
PyGpuImage* as_gpu_image(PyObject* o) noexcept { return binding::native<std::shared_ptr<stream::ResidentResult>>(o); }

// The way back from `key_arg`: text becomes str, a number becomes int, and the empty alternative
// becomes None. Each branch gives a new reference, or null with an error set, for the caller to
// own.
PyObject* key_to_python(const stream::InputKey& key) noexcept {
    if (const auto* s = std::get_if<std::string>(&key)) return str_lossy(*s);
    if (const auto* n = std::get_if<std::uint64_t>(&key)) return PyLong_FromUnsignedLongLong(*n);
    Py_RETURN_NONE;
}

// Raises GpuBatchError with its four attributes; a failure to set one is
// dropped and the exception is raised all the same. A shortage of memory is a
// MemoryError with the same attributes: a job lost for want of memory names
// itself.
PyObject* batch_error(const stream::BatchError& e) noexcept {
    // Both sources give a borrowed reference, so `type` isn't released here.
    PyObject* type = e.out_of_memory ? PyExc_MemoryError : gpu_batch_error_type();
    if (!type) return nullptr;
    PyRef exc(PyObject_CallFunction(type, "N", str_lossy(e.message)));
    if (!exc) return nullptr;
    // `value` is a new reference that this lambda owns. PyObject_SetAttrString takes its own, so
    // it is released on success and failure alike, and Py_XDECREF accepts the null of a value that
    // couldn't be made. The error is cleared each time so that the next attribute starts without
    // one pending.
    const auto set = [&](const char* name, PyObject* value) {
        if (!value || PyObject_SetAttrString(exc.get(), name, value) < 0) PyErr_Clear();
        Py_XDECREF(value);
    };
    set("job_id", e.job_id ? PyLong_FromUnsignedLongLong(*e.job_id) : Py_NewRef(Py_None));
    set("stage", str_lossy(e.stage));
    set("kind", str_lossy(stream::kind_name(e.kind)));
    set("input_key", key_to_python(e.input_key));
    PyErr_SetObject(type, exc.get());
    return nullptr;
}

// An unsigned 64-bit argument; the binding layer's errors, noted with the name.
std::optional<std::uint64_t> u64_arg(PyObject* o, std::uint64_t fallback, std::string_view name) {
    // Only an argument that was left out takes the fallback. An explicit None goes on to
    // PyNumber_Index, which refuses it with a TypeError.
    if (!o) return fallback;
    const auto converted = [&]() -> std::optional<std::uint64_t> {
        // PyNumber_Index takes ints and objects with `__index__` and refuses floats, so 2.0 is an
        // error and isn't cut down to 2.
        PyRef index(PyNumber_Index(o));
        if (!index) return std::nullopt;
        const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
        // The all-ones value is both the error mark and the valid number 18446744073709551615;
        // only PyErr_Occurred tells them apart. -1 and 2 to the power 64 do set an error and are
        // refused.
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
        return v;
    }();
    return noted(converted, name);
}

std::optional<bool> bool_arg(PyObject* o, bool fallback, std::string_view name) {
    if (!o) return fallback;
    return noted(binding::to_bool_strict(o), name);
}

constexpr const char* KEY_TYPE_ERROR = "batch input keys must be strings or unsigned 64-bit integers";

std::optional<stream::InputKey> key_arg(PyObject* o) {
    // A missing key and None both become the default-constructed key, which comes back to Python
    // as None.
    if (!o || o == Py_None) return stream::InputKey{};
    // bool is a subclass of int, so without this test True would pass PyLong_Check and become the
    // key 1.
    if (Py_IS_TYPE(o, &PyBool_Type)) {
        PyErr_SetString(PyExc_TypeError, KEY_TYPE_ERROR);
        return std::nullopt;
    }
    if (PyUnicode_Check(o)) {
        auto s = binding::to_str(o);
        // A str that can't be converted keeps the error of `to_str`; it isn't replaced by the key
        // message.
        if (!s) return std::nullopt;
        return stream::InputKey{std::move(*s)};
    }
    if (PyLong_Check(o)) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(o);
        // An int outside the 64-bit range, such as -1, falls through to the code below, where its
        // OverflowError gives way to the same TypeError as a key of a wrong type.
        if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return stream::InputKey{std::uint64_t{v}};
    }
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, KEY_TYPE_ERROR);
    return std::nullopt;
}

// ---- GpuBatchExecutor ----

constexpr char EXECUTOR[] = "GpuBatchExecutor";
// The defaults written here don't supply the values: an argument left out keeps what
// `ExecutorOptions` starts with. These numbers, those in the class's `text_signature` and the
// members' initial values therefore have to be changed together.
constexpr char EXECUTOR_SIG[] =
    "__new__(*, queue=True, gpu_bytes=536870912, host_bytes=268435456, max_jobs=64, max_in_flight=2)";

PyObject* make_executor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    try {
        static constinit binding::ConstructorSignature sig(EXECUTOR_SIG, EXECUTOR);
        // One slot for each parameter, in the order of the signature. A null slot stands for an
        // argument that wasn't given.
        PyObject* slots[5];
        if (!sig.bind(args, kwargs, std::span<PyObject*>(slots, 5))) return nullptr;
        stream::ExecutorOptions options;
        const auto queue = bool_arg(slots[0], options.queue, "queue");
        if (!queue) return nullptr;
        options.queue = *queue;
        // `fields` and `names` run in step and follow the signature after `queue`, so entry i
        // belongs to slot i + 1: i = 2 reads `slots[3]` into `max_jobs`. A new parameter needs its
        // place in the signature, both arrays, the slot count and the loop bound.
        std::uint64_t* fields[] = {&options.gpu_bytes, &options.host_bytes, &options.max_jobs, &options.max_in_flight};
        const char* names[] = {"gpu_bytes", "host_bytes", "max_jobs", "max_in_flight"};
        for (std::size_t i = 0; i < 4; ++i) {
            // The member's present value is passed as the fallback, so an argument left out writes
            // the default back unchanged.
            const auto v = u64_arg(slots[i + 1], *fields[i], names[i]);
            if (!v) return nullptr;
            *fields[i] = *v;
        }
        // The executor needs no enabled back end: it finds the runtime itself.
        if (!record_gpu_runtime_location()) return nullptr;
        // Other Python threads can run while the executor is created. Nothing inside the lambda
        // may touch a Python object; all arguments were turned into plain values before it.
        auto made = binding::without_gil([&] { return stream::GpuBatchExecutor::create(options); });
        if (!made) return batch_error(made.error());
        return binding::new_native(type, ExecutorBox{*std::move(made)});
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
        return nullptr;
    }
}

// Making the executor may start the device, which logs.
PyObject* executor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return binding::end_call(make_executor(type, args, kwargs));
}

PyObject* gpu_image_object(std::shared_ptr<stream::ResidentResult> resident);

PyObject* executor_submit(PyObject* self, const Args& args) {
    // The interpreter lock is released further down, so another thread could call a method of this
    // same object meanwhile. The exclusive borrow makes such a call fail with an error instead of
    // entering the executor a second time.
    Borrow borrow = Borrow::exclusive(as_executor(self)->flag);
    if (!borrow) return nullptr;
    auto image = noted(typed_image_from_python(args[0], nullptr), "image");
    if (!image) return nullptr;
    auto key = key_arg(args[1]);
    if (!key) return nullptr;
    const auto metadata = u64_arg(args[2], 0, "metadata_bytes");
    if (!metadata) return nullptr;
    stream::GpuBatchExecutor& executor = *as_executor(self)->value.executor;
    // The id's object is made first: once the job is admitted, nothing fails.
    PyRef made;
    // If there is no next id to foretell, `made` stays empty and the outcome is left to the submit
    // below.
    if (const auto next = executor.next_job_id()) {
        made = PyRef(PyLong_FromUnsignedLongLong(*next));
        if (!made) return nullptr;
    }
    // The key is moved into the executor, so `key` must not be read after this call.
    auto id = binding::without_gil(
        [&] { return executor.submit_with_metadata(*image, *std::move(key), *metadata); });
    if (!id) return batch_error(id.error());
    // The foretold id is the job's id because the exclusive borrow, held since the start, lets no
    // other submit through this object in between.
    return made ? made.release() : PyLong_FromUnsignedLongLong(*id);
}

PyObject* executor_set_resident_output(PyObject* self, const Args& args) {
    Borrow borrow = Borrow::exclusive(as_executor(self)->flag);
    if (!borrow) return nullptr;
    const auto resident = noted(binding::to_bool_strict(args[0]), "resident");
    if (!resident) return nullptr;
    // This call runs with the interpreter lock held, unlike submit and close.
    if (auto r = as_executor(self)->value.executor->set_resident_output(*resident); !r) return batch_error(r.error());
    Py_RETURN_NONE;
}

PyObject* executor_next_result(PyObject* self, const Args&) {
    Borrow borrow = Borrow::exclusive(as_executor(self)->flag);
    if (!borrow) return nullptr;
    stream::GpuBatchExecutor& executor = *as_executor(self)->value.executor;
    // What comes back is a pointer to a result the executor still owns. It is read below under the
    // exclusive borrow, so no other call can take the result away meanwhile.
    auto ready = binding::without_gil([&] { return executor.ready_result(); });
    if (!ready) return batch_error(ready.error());
    // A null pointer without an error means there is no result to deliver, and Python gets None.
    if (*ready == nullptr) Py_RETURN_NONE;
    // The result stays the executor's until the tuple holding it is made.
    const stream::Delivered& d = **ready;
    // The value is either an image in host memory or one still resident on the device. The
    // resident one is shared: the Python object gets its own shared_ptr, so it outlives the
    // executor's entry, which `take_result` drops below.
    PyRef value(std::holds_alternative<image::Image>(d.value)
                    ? wrap_image(std::get<image::Image>(d.value))
                    : gpu_image_object(std::get<std::shared_ptr<stream::ResidentResult>>(d.value)));
    if (!value) return nullptr;
    // "N" gives the key's new reference to the tuple, while "O" adds one for `value`, whose PyRef
    // still releases its own.
    PyRef out(Py_BuildValue("(KNO)", static_cast<unsigned long long>(d.job_id), key_to_python(d.key), value.get()));
    // An early return up to this point leaves the result with the executor, so it isn't lost when
    // memory runs short.
    if (!out) return nullptr;
    // What the result leaves behind (its flight's read-back buffer) is given back
    // to the device, which may wait.
    binding::without_gil([&] { executor.take_result(); });
    return out.release();
}

PyObject* executor_stats(PyObject* self, const Args&) {
    // The counters are only read, so a shared borrow is enough. While another thread is inside
    // submit, next_result or close, this call fails instead of waiting.
    Borrow borrow = Borrow::shared(as_executor(self)->flag);
    if (!borrow) return nullptr;
    const stream::Stats s = as_executor(self)->value.executor->stats();
    // These names become the keys of the dict that Python sees, so renaming one changes the
    // interface.
    const std::pair<const char*, std::uint64_t> items[] = {
        {"gpu_bytes", s.gpu_bytes},
        {"host_bytes", s.host_bytes},
        {"live_jobs", s.live_jobs},
        {"in_flight", s.in_flight},
        {"submitted_jobs", s.submitted_jobs},
        {"submissions", s.submissions},
        {"dispatches", s.dispatches},
        {"upload_bytes", s.upload_bytes},
        {"readback_bytes", s.readback_bytes},
        {"largest_submission", s.largest_submission},
    };
    return u64_dict(items);
}

PyObject* executor_close(PyObject* self, const Args&) {
    Borrow borrow = Borrow::exclusive(as_executor(self)->flag);
    if (!borrow) return nullptr;
    stream::GpuBatchExecutor& executor = *as_executor(self)->value.executor;
    // Closing runs with the interpreter lock released, and the exclusive borrow keeps other method
    // calls on this executor out until it is done.
    binding::without_gil([&] { executor.close(); });
    Py_RETURN_NONE;
}

// The signature texts fix the order in which each function reads `args`: for submit, `args[0]` is
// the image, `args[1]` the key and `args[2]` the metadata size. The `metadata_bytes=0` written
// here is matched by the fallback 0 in `executor_submit`.
constexpr binding::FunctionTable<5> EXECUTOR_METHODS{
    "GpuBatchExecutor",
    {
        {"submit($self, image, key=None, metadata_bytes=0)", "", executor_submit, CallableKind::Method},
        {"set_resident_output($self, resident)", "", executor_set_resident_output, CallableKind::Method},
        {"next_result($self)", "", executor_next_result, CallableKind::Method},
        {"stats($self)", "", executor_stats, CallableKind::Method},
        {"close($self)", "", executor_close, CallableKind::Method},
    },
};

// ---- GpuImage ----

PyObject* gpu_image_download(PyObject* self, const Args&) {
    Borrow borrow = Borrow::shared(as_gpu_image(self)->flag);
    if (!borrow) return nullptr;
    // A local shared_ptr keeps the result alive through the download, whatever happens to the
    // Python object while the lock is released.
    const std::shared_ptr<stream::ResidentResult> resident = as_gpu_image(self)->value;
    auto image = binding::without_gil([&] { return resident->download(); });
    if (!image) return map_error(std::move(image).error());
    return wrap_image(*std::move(image));
}

PyObject* gpu_image_mode(PyObject* self) { return str_lossy(as_gpu_image(self)->value->mode()); }

PyObject* gpu_image_size(PyObject* self) {
    const auto [w, h] = as_gpu_image(self)->value->size();
    // "k" reads an unsigned long from the variable arguments, so both casts are needed to make the
    // widths agree.
    return Py_BuildValue("(kk)", static_cast<unsigned long>(w), static_cast<unsigned long>(h));
}

constexpr binding::FunctionTable<1> GPU_IMAGE_METHODS{
    "GpuImage",
    {
        {"download($self)", "", gpu_image_download, CallableKind::Method},
    },
};

PyObject* gpu_image_object(std::shared_ptr<stream::ResidentResult> resident) {
    // The class is made on first use, so delivering the first resident result can fail here; the
    // executor then still has that result.
    PyObject* type = gpu_image_class();
    if (!type) return nullptr;
    return binding::new_native(reinterpret_cast<PyTypeObject*>(type), std::move(resident));
}

}  // namespace

PyObject* gpu_batch_executor_class() {
    static PyObject* type = nullptr;
    // A creation that failed leaves `type` null, so the next call tries again. Once made, the
    // class is kept for the rest of the process, and callers get a borrowed reference.
    if (type) return type;
    try {
        // `basicsize` has to be the size of the whole native object, because the interpreter
        // allocates that many bytes for an instance and the box lives inside them.
        binding::ClassSpec spec{
            .qualified_name = "zarvel_rs._core_parallel.GpuBatchExecutor",
            .text_signature =
                "(*, queue=True, gpu_bytes=536870912, host_bytes=268435456, max_jobs=64, max_in_flight=2)",
            .docstring = "",
            .basicsize = static_cast<int>(sizeof(PyExecutor)),
            .flags = 0,
            .methods = binding::method_defs<EXECUTOR_METHODS>(),
            .getters = {},
            .slots = {{Py_tp_new, reinterpret_cast<void*>(executor_new)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(binding::native_dealloc_released<ExecutorBox>)}},
        };
        type = binding::make_class(spec);
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
    }
    return type;
}

PyObject* gpu_image_class() {
    static PyObject* type = nullptr;
    if (type) return type;
    try {
        // Python code can't call this class: the flag makes GpuImage() a TypeError. Instances come
        // from `gpu_image_object`, which wraps a resident result, so the getters and download
        // always find one inside.
        binding::ClassSpec spec{
            .qualified_name = "zarvel_rs._core_parallel.GpuImage",
            .text_signature = "",
            .docstring = "",
            .basicsize = static_cast<int>(sizeof(PyGpuImage)),
            .flags = static_cast<unsigned>(Py_TPFLAGS_DISALLOW_INSTANTIATION),
            .methods = binding::method_defs<GPU_IMAGE_METHODS>(),
            .getters = {{"mode", gpu_image_mode}, {"size", gpu_image_size}},
            .slots = {{Py_tp_dealloc,
                       reinterpret_cast<void*>(
                           binding::native_dealloc_released<std::shared_ptr<stream::ResidentResult>>)}},
        };
        type = binding::make_class(spec);
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
    }
    return type;
}

}  // namespace zarvel::_core
