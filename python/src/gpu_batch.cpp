// The Python classes of the streaming GPU executor.

#include "gpu_batch.hpp"

#include "placeholder.hpp"

namespace zarvel::_core {

using binding::CallableKind;

namespace {

constexpr char EXECUTOR[] = "GpuBatchExecutor";
constexpr char EXECUTOR_SIG[] =
    "__new__(*, queue=True, gpu_bytes=536870912, host_bytes=268435456, max_jobs=64, max_in_flight=2)";

constexpr binding::FunctionTable<5> EXECUTOR_METHODS{
    "GpuBatchExecutor",
    {
        {"submit($self, image, key=None, metadata_bytes=0)", "", nullptr, CallableKind::Method},
        {"set_resident_output($self, resident)", "", nullptr, CallableKind::Method},
        {"next_result($self)", "", nullptr, CallableKind::Method},
        {"stats($self)", "", nullptr, CallableKind::Method},
        {"close($self)", "", nullptr, CallableKind::Method},
    },
};

constexpr binding::FunctionTable<1> GPU_IMAGE_METHODS{
    "GpuImage",
    {
        {"download($self)", "", nullptr, CallableKind::Method},
    },
};

}  // namespace

PyObject* gpu_batch_executor_class() {
    static PyObject* t = make_placeholder_class(
        "zarvel_rs._core_parallel.GpuBatchExecutor",
        "(*, queue=True, gpu_bytes=536870912, host_bytes=268435456, max_jobs=64, max_in_flight=2)", "",
        binding::method_defs<EXECUTOR_METHODS>(), {}, placeholder_new<EXECUTOR, EXECUTOR_SIG>);
    return t;
}

PyObject* gpu_image_class() {
    static PyObject* t = make_placeholder_class("zarvel_rs._core_parallel.GpuImage", "", "",
                                                binding::method_defs<GPU_IMAGE_METHODS>(),
                                                placeholder_getters({"mode", "size"}), nullptr);
    return t;
}

}  // namespace zarvel::_core
