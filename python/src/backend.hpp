#pragma once
// Python back-end control, pipeline telemetry and GPU shader coverage.

#include <cstdint>
#include <span>
#include <utility>

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* module_enable_backend(PyObject* self, const binding::Args& args);
PyObject* module_disable_backend(PyObject* self, const binding::Args& args);
PyObject* module_backend_enabled(PyObject* self, const binding::Args& args);
PyObject* module_active_backends(PyObject* self, const binding::Args& args);
PyObject* module_available_backends(PyObject* self, const binding::Args& args);
PyObject* module_parallel_feature_enabled(PyObject* self, const binding::Args& args);
PyObject* module_set_pipeline_telemetry(PyObject* self, const binding::Args& args);
PyObject* module_take_pipeline_telemetry(PyObject* self, const binding::Args& args);
PyObject* module_set_gpu_shader_coverage(PyObject* self, const binding::Args& args);
PyObject* module_take_gpu_shader_coverage(PyObject* self, const binding::Args& args);
PyObject* image_lock_active_backend(PyObject* self, const binding::Args& args);

// A new dict of the named unsigned counters; null with the error set on failure.
PyObject* u64_dict(std::span<const std::pair<const char*, std::uint64_t>> items);

// Records where the installed `wgpu` package keeps its runtime library (found
// with importlib's find_spec, without importing it); needs the interpreter lock.
// False, with MemoryError raised, when the lookup found no memory: nothing
// recorded would keep the device from starting for the rest of the process.
[[nodiscard]] bool record_gpu_runtime_location();

}  // namespace zarvel::_core
