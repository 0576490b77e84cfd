// The hand-declared runtime ABI (wgpu_abi.hpp) checked at compile time against
// the headers the `wgpu` package ships beside its runtime library: sizes, field
// offsets and the enumeration values we pass. Built only where CMake's Python
// has the package; elsewhere this unit is empty.

#if defined(ZARVEL_WGPU_HEADERS)

#include <cstddef>
#include <type_traits>

#include "compute/pool_gpu/device/wgpu_abi.hpp"
#include "webgpu.h"
#include "wgpu.h"

namespace gpu_wgpu_abi_test {

namespace abi = zarvel::compute::pool_gpu::wgpu_abi;

// The macro adds abi:: to the outer name only, so a template argument must carry its own, as in
// CallbackInfo<abi::BufferMapCallback>. Equal size alone would let two fields of one width trade
// places, so structs whose order matters get offset checks too.
#define ZV_SAME_SIZE(ours, theirs) static_assert(sizeof(abi::ours) == sizeof(theirs), #ours)
// Compares positions, not field types: a field declared too narrow passes here if padding hides
// it, and the size check may not see it either. The preprocessor splits arguments at commas
// outside parentheses, so a type with two template arguments would need an alias first.
#define ZV_SAME_FIELD(ours, of, theirs, tf) \
    static_assert(offsetof(abi::ours, of) == offsetof(theirs, tf), #ours "::" #of)
// The header side is cast to our constant's own type, because it may be a C enumerator, a flag
// constant or a macro. remove_cv_t drops the const that decltype reports for a constant.
#define ZV_SAME_VALUE(ours, theirs) static_assert(abi::ours == static_cast<std::remove_cv_t<decltype(abi::ours)>>(theirs), #ours)

// Strings sit by value inside the descriptors, so a wrong size here would shift the fields that
// follow each one.
ZV_SAME_SIZE(StringView, WGPUStringView);
ZV_SAME_FIELD(StringView, length, WGPUStringView, length);
// The runtime walks the next pointers and reads s_type to learn which struct a chain node really
// is, so this header must match before any extension can be passed.
ZV_SAME_SIZE(ChainedStruct, WGPUChainedStruct);
ZV_SAME_FIELD(ChainedStruct, s_type, WGPUChainedStruct, sType);
ZV_SAME_SIZE(Future, WGPUFuture);
// Needs its own check because a one-byte bool could hide in padding: at offset 40 of a struct
// aligned to 8, both one byte and four bytes round up to a size of 48.
static_assert(sizeof(abi::Bool) == sizeof(WGPUBool));
static_assert(sizeof(abi::Flags) == sizeof(WGPUBufferUsage) && sizeof(abi::Flags) == sizeof(WGPUMapMode));
// One integer type stands for the header's enumerations, which are forced to 32 bits; the backend
// type is the sample compared.
static_assert(sizeof(abi::Enum) == sizeof(WGPUBackendType));

// Every callback record has one layout: next, mode, callback, two user words.
ZV_SAME_SIZE(CallbackInfo<abi::BufferMapCallback>, WGPUBufferMapCallbackInfo);
// With 8-byte pointers, mode is at 8, four bytes of padding follow, callback is at 16 and
// userdata2 at 32, for 40 bytes in all.
ZV_SAME_FIELD(CallbackInfo<abi::BufferMapCallback>, mode, WGPUBufferMapCallbackInfo, mode);
ZV_SAME_FIELD(CallbackInfo<abi::BufferMapCallback>, callback, WGPUBufferMapCallbackInfo, callback);
ZV_SAME_FIELD(CallbackInfo<abi::BufferMapCallback>, userdata2, WGPUBufferMapCallbackInfo, userdata2);
// The remaining records come from the same template, so our field order is already settled above;
// size shows whether the header's record has grown or shrunk.
ZV_SAME_SIZE(CallbackInfo<abi::PopErrorScopeCallback>, WGPUPopErrorScopeCallbackInfo);
ZV_SAME_SIZE(CallbackInfo<abi::RequestAdapterCallback>, WGPURequestAdapterCallbackInfo);
ZV_SAME_SIZE(CallbackInfo<abi::RequestDeviceCallback>, WGPURequestDeviceCallbackInfo);
ZV_SAME_SIZE(CallbackInfo<abi::DeviceLostCallback>, WGPUDeviceLostCallbackInfo);
// This record is a separate type because it has no mode: callback follows next directly, at 8
// instead of 16 with 8-byte pointers, and the whole is 32 bytes, not 40.
ZV_SAME_SIZE(UncapturedErrorCallbackInfo, WGPUUncapturedErrorCallbackInfo);
ZV_SAME_FIELD(UncapturedErrorCallbackInfo, callback, WGPUUncapturedErrorCallbackInfo, callback);
ZV_SAME_FIELD(UncapturedErrorCallbackInfo, userdata2, WGPUUncapturedErrorCallbackInfo, userdata2);

ZV_SAME_SIZE(AdapterInfo, WGPUAdapterInfo);
// The last of four strings, so its offset also covers the three before it: 8 + 3 * 16 = 56 with
// 8-byte pointers.
ZV_SAME_FIELD(AdapterInfo, description, WGPUAdapterInfo, description);
ZV_SAME_FIELD(AdapterInfo, backend_type, WGPUAdapterInfo, backendType);
ZV_SAME_FIELD(AdapterInfo, adapter_type, WGPUAdapterInfo, adapterType);
ZV_SAME_FIELD(AdapterInfo, vendor_id, WGPUAdapterInfo, vendorID);
ZV_SAME_FIELD(AdapterInfo, subgroup_max_size, WGPUAdapterInfo, subgroupMaxSize);

// Long runs of 32-bit limits could be reordered without changing the size, so the limits are
// pinned one by one.
ZV_SAME_SIZE(Limits, WGPULimits);
ZV_SAME_FIELD(Limits, max_bind_groups, WGPULimits, maxBindGroups);
ZV_SAME_FIELD(Limits, max_bindings_per_bind_group, WGPULimits, maxBindingsPerBindGroup);
ZV_SAME_FIELD(Limits, max_storage_buffers_per_shader_stage, WGPULimits, maxStorageBuffersPerShaderStage);
// Alignment can hide a lost field before a 64-bit limit: after an 8-byte pointer, 13 four-byte
// fields end at 60 and pad to 64, just where 14 end. The offsets inside the run catch that.
ZV_SAME_FIELD(Limits, max_uniform_buffer_binding_size, WGPULimits, maxUniformBufferBindingSize);
ZV_SAME_FIELD(Limits, max_storage_buffer_binding_size, WGPULimits, maxStorageBufferBindingSize);
ZV_SAME_FIELD(Limits, min_uniform_buffer_offset_alignment, WGPULimits, minUniformBufferOffsetAlignment);
ZV_SAME_FIELD(Limits, min_storage_buffer_offset_alignment, WGPULimits, minStorageBufferOffsetAlignment);
ZV_SAME_FIELD(Limits, max_buffer_size, WGPULimits, maxBufferSize);
ZV_SAME_FIELD(Limits, max_compute_workgroup_storage_size, WGPULimits, maxComputeWorkgroupStorageSize);
ZV_SAME_FIELD(Limits, max_compute_invocations_per_workgroup, WGPULimits, maxComputeInvocationsPerWorkgroup);
ZV_SAME_FIELD(Limits, max_compute_workgroup_size_z, WGPULimits, maxComputeWorkgroupSizeZ);
ZV_SAME_FIELD(Limits, max_compute_workgroups_per_dimension, WGPULimits, maxComputeWorkgroupsPerDimension);
ZV_SAME_FIELD(Limits, max_immediate_size, WGPULimits, maxImmediateSize);

ZV_SAME_SIZE(InstanceDescriptor, WGPUInstanceDescriptor);
ZV_SAME_FIELD(InstanceDescriptor, required_limits, WGPUInstanceDescriptor, requiredLimits);
// This struct comes from wgpu.h, not the standard header, and reaches the runtime through the
// instance descriptor's chain under STYPE_INSTANCE_EXTRAS.
ZV_SAME_SIZE(InstanceExtras, WGPUInstanceExtras);
ZV_SAME_FIELD(InstanceExtras, backends, WGPUInstanceExtras, backends);
ZV_SAME_FIELD(InstanceExtras, flags, WGPUInstanceExtras, flags);
ZV_SAME_FIELD(InstanceExtras, dxc_path, WGPUInstanceExtras, dxcPath);
ZV_SAME_FIELD(InstanceExtras, budget_for_device_loss, WGPUInstanceExtras, budgetForDeviceLoss);
ZV_SAME_FIELD(InstanceExtras, display_handle, WGPUInstanceExtras, displayHandle);
ZV_SAME_SIZE(RequestAdapterOptions, WGPURequestAdapterOptions);
ZV_SAME_FIELD(RequestAdapterOptions, power_preference, WGPURequestAdapterOptions, powerPreference);
ZV_SAME_FIELD(RequestAdapterOptions, backend_type, WGPURequestAdapterOptions, backendType);
ZV_SAME_FIELD(RequestAdapterOptions, compatible_surface, WGPURequestAdapterOptions, compatibleSurface);
ZV_SAME_SIZE(QueueDescriptor, WGPUQueueDescriptor);
// The queue descriptor and both callback records are embedded by value, so a size error in one of
// them moves what comes after it.
ZV_SAME_SIZE(DeviceDescriptor, WGPUDeviceDescriptor);
ZV_SAME_FIELD(DeviceDescriptor, required_feature_count, WGPUDeviceDescriptor, requiredFeatureCount);
ZV_SAME_FIELD(DeviceDescriptor, required_limits, WGPUDeviceDescriptor, requiredLimits);
ZV_SAME_FIELD(DeviceDescriptor, default_queue, WGPUDeviceDescriptor, defaultQueue);
ZV_SAME_FIELD(DeviceDescriptor, device_lost_callback_info, WGPUDeviceDescriptor, deviceLostCallbackInfo);
ZV_SAME_FIELD(DeviceDescriptor, uncaptured_error_callback_info, WGPUDeviceDescriptor, uncapturedErrorCallbackInfo);

ZV_SAME_SIZE(BufferDescriptor, WGPUBufferDescriptor);
ZV_SAME_FIELD(BufferDescriptor, usage, WGPUBufferDescriptor, usage);
ZV_SAME_FIELD(BufferDescriptor, size, WGPUBufferDescriptor, size);
ZV_SAME_FIELD(BufferDescriptor, mapped_at_creation, WGPUBufferDescriptor, mappedAtCreation);
// The chain header is embedded first and code follows it; the module descriptor carries this
// struct through its next pointer.
ZV_SAME_SIZE(ShaderSourceWgsl, WGPUShaderSourceWGSL);
ZV_SAME_FIELD(ShaderSourceWgsl, code, WGPUShaderSourceWGSL, code);
ZV_SAME_SIZE(ShaderModuleDescriptor, WGPUShaderModuleDescriptor);

ZV_SAME_SIZE(BufferBindingLayout, WGPUBufferBindingLayout);
ZV_SAME_FIELD(BufferBindingLayout, min_binding_size, WGPUBufferBindingLayout, minBindingSize);
// Sampler and texture layouts must be the right size even for buffer-only shaders, since each bind
// group layout entry holds all of them by value.
ZV_SAME_SIZE(SamplerBindingLayout, WGPUSamplerBindingLayout);
ZV_SAME_SIZE(TextureBindingLayout, WGPUTextureBindingLayout);
ZV_SAME_SIZE(StorageTextureBindingLayout, WGPUStorageTextureBindingLayout);
ZV_SAME_SIZE(BindGroupLayoutEntry, WGPUBindGroupLayoutEntry);
ZV_SAME_FIELD(BindGroupLayoutEntry, visibility, WGPUBindGroupLayoutEntry, visibility);
ZV_SAME_FIELD(BindGroupLayoutEntry, binding_array_size, WGPUBindGroupLayoutEntry, bindingArraySize);
ZV_SAME_FIELD(BindGroupLayoutEntry, buffer, WGPUBindGroupLayoutEntry, buffer);
ZV_SAME_FIELD(BindGroupLayoutEntry, storage_texture, WGPUBindGroupLayoutEntry, storageTexture);
ZV_SAME_SIZE(BindGroupLayoutDescriptor, WGPUBindGroupLayoutDescriptor);
ZV_SAME_FIELD(BindGroupLayoutDescriptor, entries, WGPUBindGroupLayoutDescriptor, entries);
ZV_SAME_SIZE(PipelineLayoutDescriptor, WGPUPipelineLayoutDescriptor);
ZV_SAME_FIELD(PipelineLayoutDescriptor, bind_group_layouts, WGPUPipelineLayoutDescriptor, bindGroupLayouts);
ZV_SAME_FIELD(PipelineLayoutDescriptor, immediate_size, WGPUPipelineLayoutDescriptor, immediateSize);
// Embedded by value in the compute pipeline descriptor, so its size counts there as well.
ZV_SAME_SIZE(ComputeState, WGPUComputeState);
ZV_SAME_FIELD(ComputeState, entry_point, WGPUComputeState, entryPoint);
ZV_SAME_FIELD(ComputeState, constants, WGPUComputeState, constants);
ZV_SAME_SIZE(ComputePipelineDescriptor, WGPUComputePipelineDescriptor);
ZV_SAME_FIELD(ComputePipelineDescriptor, layout, WGPUComputePipelineDescriptor, layout);
ZV_SAME_FIELD(ComputePipelineDescriptor, compute, WGPUComputePipelineDescriptor, compute);
ZV_SAME_SIZE(BindGroupEntry, WGPUBindGroupEntry);
ZV_SAME_FIELD(BindGroupEntry, buffer, WGPUBindGroupEntry, buffer);
ZV_SAME_FIELD(BindGroupEntry, offset, WGPUBindGroupEntry, offset);
ZV_SAME_FIELD(BindGroupEntry, texture_view, WGPUBindGroupEntry, textureView);
ZV_SAME_SIZE(BindGroupDescriptor, WGPUBindGroupDescriptor);
ZV_SAME_FIELD(BindGroupDescriptor, entries, WGPUBindGroupDescriptor, entries);
// One type serves two header descriptors, so both are compared; if either gains a field, it needs
// a type of its own.
ZV_SAME_SIZE(LabelDescriptor, WGPUCommandEncoderDescriptor);
ZV_SAME_SIZE(LabelDescriptor, WGPUCommandBufferDescriptor);
ZV_SAME_SIZE(ComputePassDescriptor, WGPUComputePassDescriptor);
ZV_SAME_FIELD(ComputePassDescriptor, timestamp_writes, WGPUComputePassDescriptor, timestampWrites);

// A wrong tag would make the runtime read a chain node as some other struct.
ZV_SAME_VALUE(STYPE_SHADER_SOURCE_WGSL, WGPUSType_ShaderSourceWGSL);
ZV_SAME_VALUE(STYPE_INSTANCE_EXTRAS, WGPUSType_InstanceExtras);
// These are bits for choosing backends at instance creation, a different numbering from the
// BACKEND_ values below, which name a single backend; the two can't be swapped.
ZV_SAME_VALUE(INSTANCE_BACKEND_VULKAN, WGPUInstanceBackend_Vulkan);
ZV_SAME_VALUE(INSTANCE_BACKEND_METAL, WGPUInstanceBackend_Metal);
ZV_SAME_VALUE(INSTANCE_BACKEND_DX12, WGPUInstanceBackend_DX12);
ZV_SAME_VALUE(CALLBACK_MODE_ALLOW_PROCESS_EVENTS, WGPUCallbackMode_AllowProcessEvents);
ZV_SAME_VALUE(CALLBACK_MODE_ALLOW_SPONTANEOUS, WGPUCallbackMode_AllowSpontaneous);
ZV_SAME_VALUE(POWER_PREFERENCE_HIGH_PERFORMANCE, WGPUPowerPreference_HighPerformance);
// One constant is tested against the results of four kinds of request, each with its own
// enumeration, so each needs its own check.
ZV_SAME_VALUE(REQUEST_STATUS_SUCCESS, WGPURequestAdapterStatus_Success);
ZV_SAME_VALUE(REQUEST_STATUS_SUCCESS, WGPURequestDeviceStatus_Success);
ZV_SAME_VALUE(REQUEST_STATUS_SUCCESS, WGPUMapAsyncStatus_Success);
ZV_SAME_VALUE(REQUEST_STATUS_SUCCESS, WGPUPopErrorScopeStatus_Success);
ZV_SAME_VALUE(STATUS_SUCCESS, WGPUStatus_Success);
ZV_SAME_VALUE(ERROR_FILTER_VALIDATION, WGPUErrorFilter_Validation);
ZV_SAME_VALUE(ERROR_TYPE_NO_ERROR, WGPUErrorType_NoError);
ZV_SAME_VALUE(ERROR_TYPE_VALIDATION, WGPUErrorType_Validation);
ZV_SAME_VALUE(ERROR_TYPE_OUT_OF_MEMORY, WGPUErrorType_OutOfMemory);
ZV_SAME_VALUE(ERROR_TYPE_INTERNAL, WGPUErrorType_Internal);
ZV_SAME_VALUE(DEVICE_LOST_DESTROYED, WGPUDeviceLostReason_Destroyed);
ZV_SAME_VALUE(DEVICE_LOST_CALLBACK_CANCELLED, WGPUDeviceLostReason_CallbackCancelled);
ZV_SAME_VALUE(ADAPTER_TYPE_DISCRETE, WGPUAdapterType_DiscreteGPU);
ZV_SAME_VALUE(ADAPTER_TYPE_INTEGRATED, WGPUAdapterType_IntegratedGPU);
ZV_SAME_VALUE(ADAPTER_TYPE_CPU, WGPUAdapterType_CPU);
ZV_SAME_VALUE(BACKEND_NULL, WGPUBackendType_Null);
ZV_SAME_VALUE(BACKEND_WEBGPU, WGPUBackendType_WebGPU);
ZV_SAME_VALUE(BACKEND_D3D12, WGPUBackendType_D3D12);
ZV_SAME_VALUE(BACKEND_METAL, WGPUBackendType_Metal);
ZV_SAME_VALUE(BACKEND_VULKAN, WGPUBackendType_Vulkan);
ZV_SAME_VALUE(BACKEND_OPENGL, WGPUBackendType_OpenGL);
ZV_SAME_VALUE(BACKEND_OPENGLES, WGPUBackendType_OpenGLES);
ZV_SAME_VALUE(BUFFER_BINDING_UNIFORM, WGPUBufferBindingType_Uniform);
ZV_SAME_VALUE(BUFFER_BINDING_STORAGE, WGPUBufferBindingType_Storage);
ZV_SAME_VALUE(BUFFER_BINDING_READ_ONLY_STORAGE, WGPUBufferBindingType_ReadOnlyStorage);
// A native extension from wgpu.h, outside the standard feature enumeration.
ZV_SAME_VALUE(FEATURE_MAPPABLE_PRIMARY_BUFFERS, WGPUNativeFeature_MappablePrimaryBuffers);
ZV_SAME_VALUE(SHADER_STAGE_COMPUTE, WGPUShaderStage_Compute);
ZV_SAME_VALUE(MAP_MODE_READ, WGPUMapMode_Read);
ZV_SAME_VALUE(MAP_MODE_WRITE, WGPUMapMode_Write);
// The header defines this as a macro; it expands before the cast, and the failure message still
// shows our name.
ZV_SAME_VALUE(WHOLE_SIZE, WGPU_WHOLE_SIZE);

}  // namespace gpu_wgpu_abi_test

#endif
