// Python back-end control, pipeline telemetry and GPU shader coverage.

#include "backend.hpp"

#include <optional>
#include <string>
#include <vector>

#include "binding/extract.hpp"
#include "compute/backend.hpp"
#include "compute/mod.hpp"
#include "compute/pool_gpu/device/layer.hpp"
#include "compute/shader_coverage.hpp"
#include "compute/telemetry.hpp"
#include "errors.hpp"
#include "internal.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::PyRef;
using compute::Backend;

namespace {

// The back end named by the `name` argument, or a raised error.
std::optional<Backend> backend_argument(PyObject* o) {
    auto name = binding::noted(binding::to_str(o), "name");
    if (!name) return std::nullopt;
    auto b = compute::parse_backend(*name);
    // b is still empty here, so the caller gets nullopt with the ValueError pending and returns
    // null straight away.
    if (!b) binding::raise(PyExc_ValueError, "unknown backend: " + *name);
    return b;
}

// Takes True and False alone; integers such as 1 or 0 get a TypeError, with no truth-value
// conversion. On nullopt the error is already set, so callers just return null.
std::optional<bool> bool_argument(PyObject* o, const char* param) {
    if (!PyBool_Check(o)) {
        const std::string type = binding::type_name(o).value_or("object");
        binding::raise(PyExc_TypeError, "'" + type + "' object cannot be converted to 'PyBool'");
        binding::note_while_processing(param);
        return std::nullopt;
    }
    // Python has one True object and one False object, so comparing identity is enough after the
    // type check.
    return o == Py_True;
}

PyObject* bool_result(Result<bool> r) {
    // This tests whether the call succeeded, not the flag it carries: a successful false goes on
    // to become Python's False.
    if (!r) return map_error(std::move(r).error());
    return PyBool_FromLong(*r ? 1 : 0);
}

PyObject* name_list(const std::vector<Backend>& list) {
    return binding::sequence_to_python(list, [](Backend b) { return str_exact(compute::python_name(b)); });
}

// Steals `value`; false with the Python error set when either step fails.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    // A null value means that making it failed and left its error pending. Accepting null lets
    // callers pass a freshly made object inline without checking it first.
    if (!value) return false;
    const int rc = PyDict_SetItemString(dict, key, value);
    // The dictionary took a reference of its own, so the caller's is dropped whether or not the
    // insertion worked.
    Py_DECREF(value);
    return rc == 0;
}

bool set_u64(PyObject* dict, const char* key, std::uint64_t v) {
    return set_item(dict, key, PyLong_FromUnsignedLongLong(v));
}

// Gives a new reference because set_item drops one; passing a borrowed None would release a count
// that was never taken.
PyObject* none_ref() { return Py_NewRef(Py_None); }

PyObject* operations_to_python(const std::vector<compute::PipelineOperationTelemetry>& records) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& r : records) {
        PyRef d(PyDict_New());
        if (!d) return nullptr;
        // The chain stops at the first failure and leaves that error pending. PyList_Append adds
        // its own reference, unlike set_item, so d still releases its one at the end of the turn,
        // and an early return frees the partly built list as well.
        if (!set_item(d.get(), "operation", str_exact(r.operation)) || !set_item(d.get(), "path", str_exact(r.path)) ||
            !set_u64(d.get(), "vector_block_count", r.vector_block_count) ||
            !set_u64(d.get(), "scalar_tail_count", r.scalar_tail_count) ||
            !set_u64(d.get(), "mode_conversion_count", r.mode_conversion_count) ||
            !set_u64(d.get(), "handoff_count", r.handoff_count) || PyList_Append(list.get(), d.get()) != 0) {
            return nullptr;
        }
    }
    return list.release();
}

PyObject* resource_to_python(const compute::PipelineResourceTelemetry& r) {
    // Python dictionaries keep insertion order, so callers see the keys in the order of this
    // table.
    const std::pair<const char*, std::uint64_t> items[] = {
        {"upload_bytes", r.upload_bytes},
        {"readback_bytes", r.readback_bytes},
        {"auxiliary_bytes", r.auxiliary_bytes},
        {"parameter_bytes", r.parameter_bytes},
        {"retained_cache_bytes", r.retained_cache_bytes},
        {"full_frame_copy_count", r.full_frame_copy_count},
        {"mode_conversion_count", r.mode_conversion_count},
        {"host_buffer_count", r.host_buffer_count},
        {"host_buffer_bytes", r.host_buffer_bytes},
        {"peak_live_host_bytes", r.peak_live_host_bytes},
        {"fused_operation_count", r.fused_operation_count},
    };
    return u64_dict(items);
}

PyObject* optional_backend_name(std::uint8_t byte) {
    // A byte that matches no back end is reported as None and is not an error.
    const auto b = compute::backend_from_byte(byte);
    return b ? str_exact(compute::python_name(*b)) : none_ref();
}

}  // namespace

// An empty span gives an empty dictionary. On failure the partly filled one is freed and null is
// returned with the Python error set.
PyObject* u64_dict(std::span<const std::pair<const char*, std::uint64_t>> items) {
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    for (const auto& [key, v] : items) {
        if (!set_u64(d.get(), key, v)) return nullptr;
    }
    return d.release();
}

// Records where the installed `wgpu` package keeps its runtime library, found
// through Python's import system without importing the package. Anything missing
// records nothing (the GPU start-up then finds no adapter) and raises nothing; a
// lookup short of memory raises its MemoryError. Once a load began, no path recorded matters, so
// none is looked up: an executor made in a loop, or by a daemon thread while the interpreter ends
// (whose import machinery is being torn down), then costs no import-system call.
bool record_gpu_runtime_location() {
    if (compute::pool_gpu::layer::wgpu_library_load_claimed()) return true;
    // An empty result has two meanings, sorted out after the call: nothing was found, or a Python
    // call failed and its error is still pending.
    const auto package_dir = []() -> std::optional<std::string> {
        PyRef util(PyImport_ImportModule("importlib.util"));
        if (!util) return std::nullopt;
        PyRef spec(PyObject_CallMethod(util.get(), "find_spec", "s", "wgpu"));
        // find_spec answers None, without raising, for a top-level package that is not installed.
        if (!spec || spec.get() == Py_None) return std::nullopt;
        PyRef locations(PyObject_GetAttrString(spec.get(), "submodule_search_locations"));
        // The attribute is None when the name belongs to a plain module and not to a package with
        // a directory.
        if (!locations || locations.get() == Py_None) return std::nullopt;
        // Just the first search location is used. An empty list raises IndexError, which is
        // cleared below like other lookup errors.
        PyRef first(PySequence_GetItem(locations.get(), 0));
        if (!first) return std::nullopt;
        return binding::to_str(first.get());
    }();
    // An error left pending while the caller returns a normal result would surface as a
    // SystemError, so it is cleared here, except for MemoryError, which the false return passes
    // on.
    if (PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
        PyErr_Clear();
    }
    if (package_dir) compute::pool_gpu::layer::record_wgpu_library_path(
        compute::pool_gpu::layer::wgpu_library_in_package(*package_dir));
    return true;
}

PyObject* module_enable_backend(PyObject*, const Args& args) {
    auto b = backend_argument(args[0]);
    if (!b) return nullptr;
    // The path has to be recorded before activation, which may need the library. The other back
    // ends skip the lookup, and the failure that stops here is running out of memory.
    if (*b == Backend::Gpu && !record_gpu_runtime_location()) return nullptr;
    return bool_result(compute::activate_backend(*b));
}

PyObject* module_disable_backend(PyObject*, const Args& args) {
    auto b = backend_argument(args[0]);
    if (!b) return nullptr;
    return bool_result(compute::deactivate_backend(*b));
}

PyObject* module_backend_enabled(PyObject*, const Args& args) {
    auto b = backend_argument(args[0]);
    if (!b) return nullptr;
    return bool_result(compute::backend_active(*b));
}

PyObject* module_active_backends(PyObject*, const Args&) {
    auto list = compute::active_backends();
    if (!list) return map_error(std::move(list).error());
    return name_list(*list);
}

PyObject* module_available_backends(PyObject*, const Args&) {
    // Lists the back ends that compute::backends() holds without asking whether they are active,
    // whereas module_active_backends asks for those in use.
    std::vector<Backend> names;
    for (const compute::BackendImpl* impl : compute::backends()) names.push_back(impl->name());
    return name_list(names);
}

PyObject* module_parallel_feature_enabled(PyObject*, const Args&) { Py_RETURN_TRUE; }

PyObject* module_set_pipeline_telemetry(PyObject*, const Args& args) {
    auto on = bool_argument(args[0], "enabled");
    if (!on) return nullptr;
    return PyBool_FromLong(compute::set_pipeline_telemetry(*on) ? 1 : 0);
}

PyObject* module_take_pipeline_telemetry(PyObject*, const Args&) {
    compute::PipelineTelemetryDrain drained = compute::take_pipeline_telemetry();
    // There are three outcomes: None when nothing was recorded, a dictionary with
    // operation_telemetry alone when there are operations but no pipeline record, and otherwise
    // the full set of keys.
    if (!drained.pipeline && drained.operations.empty()) Py_RETURN_NONE;
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    if (!drained.pipeline) {
        if (!set_item(d.get(), "operation_telemetry", operations_to_python(drained.operations))) return nullptr;
        return d.release();
    }
    const compute::PipelineTelemetry& p = *drained.pipeline;
    // An absent count becomes None, which keeps it distinct from a measured 0.
    const auto optional_u64 = [](const std::optional<std::uint64_t>& v) {
        return v ? PyLong_FromUnsignedLongLong(*v) : none_ref();
    };
    // Evaluation runs left to right and stops at the first failure, so no further object is made
    // while an error is pending; d then frees what was filled in.
    const bool ok =
        set_item(d.get(), "requested_backend", optional_backend_name(p.requested_backend)) &&
        set_item(d.get(), "actual_backend", str_exact(compute::python_name(p.actual_backend))) &&
        set_u64(d.get(), "operation_count", p.operation_count) && set_u64(d.get(), "route_ns", p.route_ns) &&
        set_u64(d.get(), "validation_ns", p.validation_ns) && set_u64(d.get(), "backend_ns", p.backend_ns) &&
        set_item(d.get(), "dispatch_count", optional_u64(p.dispatch_count)) &&
        set_item(d.get(), "fallback_reason", p.fallback_reason ? str_exact(*p.fallback_reason) : none_ref()) &&
        set_u64(d.get(), "resize_coeff_cache_hits", p.resize_coeff_cache_hits) &&
        set_u64(d.get(), "resize_coeff_cache_misses", p.resize_coeff_cache_misses) &&
        set_item(d.get(), "operation_telemetry", operations_to_python(drained.operations)) &&
        set_item(d.get(), "resource", p.resource ? resource_to_python(*p.resource) : none_ref());
    return ok ? d.release() : nullptr;
}

PyObject* module_set_gpu_shader_coverage(PyObject*, const Args& args) {
    auto on = bool_argument(args[0], "enabled");
    if (!on) return nullptr;
    return PyBool_FromLong(compute::set_gpu_shader_coverage(*on) ? 1 : 0);
}

PyObject* module_take_gpu_shader_coverage(PyObject*, const Args&) {
    const auto entries = compute::take_gpu_shader_coverage();
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    // With no entries the caller gets an empty list, not the None that drained telemetry gives.
    for (const auto& e : entries) {
        PyRef d(PyDict_New());
        if (!d) return nullptr;
        if (!set_item(d.get(), "variant_name", str_exact(e.variant_name)) ||
            !set_item(d.get(), "shader_file", str_exact(e.shader_file)) ||
            !set_u64(d.get(), "dispatches", e.dispatches) || !set_u64(d.get(), "workgroups", e.workgroups) ||
            PyList_Append(list.get(), d.get()) != 0) {
            return nullptr;
        }
    }
    return list.release();
}

PyObject* image_lock_active_backend(PyObject* self, const Args&) {
    // The shared borrow lasts until the function returns, because im below refers straight into
    // the Python object's value.
    Borrow borrow = Borrow::shared(as_image(self)->flag);
    if (!borrow) return nullptr;
    const image::Image& im = as_image(self)->value;
    auto active = compute::active_backends();
    if (!active) return map_error(std::move(active).error());
    image::Image copy = im;
    // A lock is set when exactly one back end is active. With none or several the choice is not
    // settled, and the copy goes back with the lock state it came with.
    if (active->size() == 1) {
        const auto sole = static_cast<std::uint8_t>((*active)[0]);
        const auto* p = im.pipeline();
        // An image with no pipeline, or with one locked elsewhere, gets the lock; one already
        // locked to this back end is left alone. The lock goes on the copy, so self keeps its own
        // state.
        if (p == nullptr || p->backend_lock != sole) copy.lock_backend_recursive(sole);
    }
    return wrap_image(std::move(copy));
}

}  // namespace zarvel::_core
