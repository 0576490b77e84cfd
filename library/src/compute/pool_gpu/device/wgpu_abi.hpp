/*
 * Mirrors by hand the structures, constants and function signatures that cross the C boundary to
 * the runtime. A caller fills a descriptor, passes its address with a handle through a pointer in
 * Functions, and gets back a new handle or, for asynchronous requests, a Future and a later
 * callback. The compiler cannot compare any of this with the runtime, so field order, widths and
 * parameter lists must match its ABI exactly, or memory is misread. Handles and string views are
 * plain values that own nothing: the caller releases each handle through its Release entry.
 */
#pragma once
// The part of the WebGPU C API (as the wgpu-native runtime exports it) that the
// Wgpu layer calls, declared here from the runtime's published ABI: only these
// types and entry points, resolved with dlsym at load time. Enumerations are
// passed as 32-bit values and flags as 64-bit values, as the C ABI lays them out.
//
// Tested against wgpu-native 29.0 (the PyPI wheel `wgpu` 0.32.0); the loader
// refuses any other major.minor release, whose structures may differ.

#include <cstddef>
#include <cstdint>

namespace zarvel::compute::pool_gpu::wgpu_abi {

// Changing either number claims that the structures, values and signatures below were compared
// with that release; nothing in this header checks it.
inline constexpr std::uint32_t TESTED_MAJOR = 29;
inline constexpr std::uint32_t TESTED_MINOR = 0;

using Bool = std::uint32_t;
// A truth value the runtime returns. Its header says 32 bits, but the runtime sets
// only the register's low byte and leaves the rest as it was: read whole, a poll's
// "work still running" came back true at random.
using ReturnedBool = std::uint8_t;
using Enum = std::uint32_t;
using Flags = std::uint64_t;
using Handle = void*;

// Does not own its bytes, which must stay alive while the receiver reads them. Text from the
// runtime need not end in a zero byte, so read it by length.
struct StringView {
    const char* data;
    // In the WebGPU C convention SIZE_MAX here means data is zero-terminated; a length of 0 is an
    // empty text.
    std::size_t length;
};

// The link by which a descriptor is extended. It stands first in an extension structure, so its
// address is also the address of the whole, and s_type tells the runtime which structure that is.
struct ChainedStruct {
    ChainedStruct* next;
    Enum s_type;
};

// Returned by value from the asynchronous entries. The table below declares no call that waits on
// an id, so completion is learned through the callback.
struct Future {
    std::uint64_t id;
};

// Enumeration values used.
inline constexpr Enum STYPE_SHADER_SOURCE_WGSL = 0x2;
// Values from 0x00030000 belong to wgpu-native's own extensions, apart from the standard
// numbering; the mappable-buffers feature below is another.
inline constexpr Enum STYPE_INSTANCE_EXTRAS = 0x00030004;  // native structure
// The callback runs while the caller is inside InstanceProcessEvents, so someone has to keep
// calling it or the result never arrives.
inline constexpr Enum CALLBACK_MODE_ALLOW_PROCESS_EVENTS = 0x2;
// The callback may run at any moment and on any thread, so what its userdata points to must
// tolerate that.
inline constexpr Enum CALLBACK_MODE_ALLOW_SPONTANEOUS = 0x3;
inline constexpr Enum POWER_PREFERENCE_HIGH_PERFORMANCE = 0x2;
// The separate status enumerations agree on success only, so compare with this value and do not
// read a failure code of one as that of another.
inline constexpr Enum REQUEST_STATUS_SUCCESS = 0x1;  // adapter, device, map and pop-scope statuses alike
inline constexpr Enum STATUS_SUCCESS = 0x1;
// Filters and error types are numbered apart: validation is 1 as a filter but 2 as the type a
// popped scope reports.
inline constexpr Enum ERROR_FILTER_VALIDATION = 0x1;
// Nothing caught is 1, not 0, so testing the type for nonzero would take an empty scope for an
// error.
inline constexpr Enum ERROR_TYPE_NO_ERROR = 0x1;
inline constexpr Enum ERROR_TYPE_VALIDATION = 0x2;
inline constexpr Enum ERROR_TYPE_OUT_OF_MEMORY = 0x3;
inline constexpr Enum ERROR_TYPE_INTERNAL = 0x4;
// Destroying a device on purpose also reports a loss; this reason lets a callback tell that from a
// real one.
inline constexpr Enum DEVICE_LOST_DESTROYED = 0x2;
inline constexpr Enum DEVICE_LOST_CALLBACK_CANCELLED = 0x3;
inline constexpr Enum ADAPTER_TYPE_DISCRETE = 0x1;
inline constexpr Enum ADAPTER_TYPE_INTEGRATED = 0x2;
inline constexpr Enum ADAPTER_TYPE_CPU = 0x3;
// Ordinals, not the INSTANCE_BACKEND bits further down: Vulkan is 6 here and 0x1 there, and
// Metal's 5 would read as Vulkan and Metal together if used as bits.
inline constexpr Enum BACKEND_NULL = 0x1;
inline constexpr Enum BACKEND_WEBGPU = 0x2;
inline constexpr Enum BACKEND_D3D12 = 0x4;
inline constexpr Enum BACKEND_METAL = 0x5;
inline constexpr Enum BACKEND_VULKAN = 0x6;
inline constexpr Enum BACKEND_OPENGL = 0x7;
inline constexpr Enum BACKEND_OPENGLES = 0x8;
// Numbering starts at 2 because 0 says the binding is not a buffer, which lets a zeroed member of
// a layout entry be ignored.
inline constexpr Enum BUFFER_BINDING_UNIFORM = 0x2;
inline constexpr Enum BUFFER_BINDING_STORAGE = 0x3;
inline constexpr Enum BUFFER_BINDING_READ_ONLY_STORAGE = 0x4;
// Lets storage buffers be mapped directly. It has to be listed in the device's required features,
// and a device request naming a feature the adapter lacks fails, so ask AdapterHasFeature first.
inline constexpr Enum FEATURE_MAPPABLE_PRIMARY_BUFFERS = 0x0003000E;  // native feature
inline constexpr Flags SHADER_STAGE_COMPUTE = 0x4;
// The native instance's back-end bits.
inline constexpr Flags INSTANCE_BACKEND_VULKAN = 0x1;
// Back-end bits are combined with OR, for example Vulkan and Metal as 0x5.
inline constexpr Flags INSTANCE_BACKEND_METAL = 0x4;
inline constexpr Flags INSTANCE_BACKEND_DX12 = 0x8;
inline constexpr Flags MAP_MODE_READ = 0x1;
inline constexpr Flags MAP_MODE_WRITE = 0x2;

using BufferMapCallback = void (*)(Enum status, StringView message, void* userdata1, void* userdata2);
using DeviceLostCallback = void (*)(const Handle* device, Enum reason, StringView message, void* userdata1,
                                    void* userdata2);
using PopErrorScopeCallback = void (*)(Enum status, Enum type, StringView message, void* userdata1, void* userdata2);
using RequestAdapterCallback = void (*)(Enum status, Handle adapter, StringView message, void* userdata1,
                                        void* userdata2);
using RequestDeviceCallback = void (*)(Enum status, Handle device, StringView message, void* userdata1,
                                       void* userdata2);
using UncapturedErrorCallback = void (*)(const Handle* device, Enum type, StringView message, void* userdata1,
                                         void* userdata2);

// Passed by value, so its size and order are part of each asynchronous entry's signature. The
// userdata pointers come back untouched, and what they point to must live until the callback has
// run.
template <class Callback>
struct CallbackInfo {
    ChainedStruct* next_in_chain;
    Enum mode;
    Callback callback;
    void* userdata1;
    void* userdata2;
};

// Has no mode field, so CallbackInfo cannot serve here. It can fire repeatedly while the device
// lives, so its userdata must last as long.
struct UncapturedErrorCallbackInfo {
    ChainedStruct* next_in_chain;
    UncapturedErrorCallback callback;
    void* userdata1;
    void* userdata2;
};

// Filled by AdapterGetInfo. The runtime allocates the strings, so copy what is needed before
// handing the structure to AdapterInfoFreeMembers.
struct AdapterInfo {
    ChainedStruct* next_in_chain;
    StringView vendor;
    StringView architecture;
    StringView device;
    StringView description;
    Enum backend_type;
    Enum adapter_type;
    std::uint32_t vendor_id;
    std::uint32_t device_id;
    std::uint32_t subgroup_min_size;
    std::uint32_t subgroup_max_size;
};

// Used both ways: DeviceGetLimits writes it, and a device request reads it. In a request, all ones
// leaves a limit at its default, while zero is a real value.
struct Limits {
    ChainedStruct* next_in_chain;
    std::uint32_t max_texture_dimension_1d;
    std::uint32_t max_texture_dimension_2d;
    std::uint32_t max_texture_dimension_3d;
    std::uint32_t max_texture_array_layers;
    std::uint32_t max_bind_groups;
    std::uint32_t max_bind_groups_plus_vertex_buffers;
    std::uint32_t max_bindings_per_bind_group;
    std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout;
    std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout;
    std::uint32_t max_sampled_textures_per_shader_stage;
    std::uint32_t max_samplers_per_shader_stage;
    std::uint32_t max_storage_buffers_per_shader_stage;
    std::uint32_t max_storage_textures_per_shader_stage;
    std::uint32_t max_uniform_buffers_per_shader_stage;
    std::uint64_t max_uniform_buffer_binding_size;
    // Bounds one bound range, whereas max_buffer_size bounds the allocation; a buffer bound whole
    // has to satisfy both.
    std::uint64_t max_storage_buffer_binding_size;
    std::uint32_t min_uniform_buffer_offset_alignment;
    // The offset of a storage range in a bind group entry must be a multiple of this, which is why
    // slots in a shared buffer are rounded up.
    std::uint32_t min_storage_buffer_offset_alignment;
    std::uint32_t max_vertex_buffers;
    // With 64-bit pointers this lands at offset 96: the three 32-bit fields before it end at 92,
    // and four padding bytes follow.
    std::uint64_t max_buffer_size;
    std::uint32_t max_vertex_attributes;
    std::uint32_t max_vertex_buffer_array_stride;
    std::uint32_t max_inter_stage_shader_variables;
    std::uint32_t max_color_attachments;
    std::uint32_t max_color_attachment_bytes_per_sample;
    std::uint32_t max_compute_workgroup_storage_size;
    std::uint32_t max_compute_invocations_per_workgroup;
    std::uint32_t max_compute_workgroup_size_x;
    std::uint32_t max_compute_workgroup_size_y;
    std::uint32_t max_compute_workgroup_size_z;
    // Applies to x, y and z of a dispatch separately. With 16-pixel tiles, a width of 4000 needs
    // (4000 + 15) / 16 = 250 groups.
    std::uint32_t max_compute_workgroups_per_dimension;
    std::uint32_t max_immediate_size;
};

// Has no back-end choice of its own; that arrives through next_in_chain, pointing at the chain
// member of an InstanceExtras.
struct InstanceDescriptor {
    ChainedStruct* next_in_chain;
    std::size_t required_feature_count;
    const Enum* required_features;
    const void* required_limits;
};

// The native options chained to the instance descriptor: the back ends, and
// zeros (no debugging or validation flags, the runtime's defaults) elsewhere.
struct InstanceExtras {
    // Must stay first and carry STYPE_INSTANCE_EXTRAS, since the runtime gets only this member's
    // address and finds the rest from it.
    ChainedStruct chain;
    Flags backends;
    Flags flags;
    Enum dx12_shader_compiler;
    Enum gles3_minor_version;
    Enum gl_fence_behaviour;
    StringView dxc_path;
    Enum dxc_max_shader_model;
    Enum dx12_presentation_system;
    // A pointer, so that null can mean no budget, which a plain zero could not express.
    const std::uint8_t* budget_for_device_creation;
    const std::uint8_t* budget_for_device_loss;
    // Keeps the structure at its full size; without it the runtime would read past the end.
    std::uint64_t display_handle[3];
};

// Narrows the adapter choice. The result comes through RequestAdapterCallback, with the status to
// be checked before the handle is used.
struct RequestAdapterOptions {
    ChainedStruct* next_in_chain;
    Enum feature_level;
    Enum power_preference;
    Bool force_fallback_adapter;
    // Takes one BACKEND ordinal, not instance bits; 0 leaves the choice open.
    Enum backend_type;
    Handle compatible_surface;
};

// Embedded by value in DeviceDescriptor, so its size shifts the callback fields after it.
struct QueueDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
};

// Both error callbacks are registered here, at creation, so their userdata must exist before the
// device does.
struct DeviceDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    std::size_t required_feature_count;
    const Enum* required_features;
    // Null asks for the default limits, not the adapter's best, so larger buffers need explicit
    // values.
    const Limits* required_limits;
    QueueDescriptor default_queue;
    CallbackInfo<DeviceLostCallback> device_lost_callback_info;
    UncapturedErrorCallbackInfo uncaptured_error_callback_info;
};

struct BufferDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    Flags usage;
    // In bytes; with mapped_at_creation it must be a multiple of 4.
    std::uint64_t size;
    Bool mapped_at_creation;
};

// Carries the WGSL text, chained behind a ShaderModuleDescriptor with STYPE_SHADER_SOURCE_WGSL.
struct ShaderSourceWgsl {
    ChainedStruct chain;
    StringView code;
};

// Holds no code itself: next_in_chain must lead to the shader source.
struct ShaderModuleDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
};

struct BufferBindingLayout {
    ChainedStruct* next_in_chain;
    Enum type;
    Bool has_dynamic_offset;
    // Zero puts off the size check from bind group creation to the dispatch.
    std::uint64_t min_binding_size;
};

// Needed even for compute with buffers alone, because BindGroupLayoutEntry embeds it by value;
// zeroed, it means unused. The two texture layouts below are there for the same reason.
struct SamplerBindingLayout {
    ChainedStruct* next_in_chain;
    Enum type;
};

struct TextureBindingLayout {
    ChainedStruct* next_in_chain;
    Enum sample_type;
    Enum view_dimension;
    Bool multisampled;
};

struct StorageTextureBindingLayout {
    ChainedStruct* next_in_chain;
    Enum access;
    Enum format;
    Enum view_dimension;
};

// One of the four embedded layouts describes the binding; the others stay zero.
struct BindGroupLayoutEntry {
    ChainedStruct* next_in_chain;
    std::uint32_t binding;
    Flags visibility;
    std::uint32_t binding_array_size;
    BufferBindingLayout buffer;
    SamplerBindingLayout sampler;
    TextureBindingLayout texture;
    StorageTextureBindingLayout storage_texture;
};

struct BindGroupLayoutDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    std::size_t entry_count;
    const BindGroupLayoutEntry* entries;
};

// The position of a layout in bind_group_layouts is the group index later given to SetBindGroup.
struct PipelineLayoutDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    std::size_t bind_group_layout_count;
    const Handle* bind_group_layouts;
    std::uint32_t immediate_size;
};

// Embedded in ComputePipelineDescriptor; entry_point names a compute function in module.
struct ComputeState {
    ChainedStruct* next_in_chain;
    Handle module;
    StringView entry_point;
    std::size_t constant_count;
    const void* constants;
};

struct ComputePipelineDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    Handle layout;
    ComputeState compute;
};

// One of buffer, sampler and texture_view is set and the others are null; offset and size apply to
// buffers.
struct BindGroupEntry {
    ChainedStruct* next_in_chain;
    std::uint32_t binding;
    Handle buffer;
    std::uint64_t offset;
    std::uint64_t size;
    Handle sampler;
    Handle texture_view;
};

// The entries must supply the same binding numbers as the layout declares.
struct BindGroupDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    Handle layout;
    std::size_t entry_count;
    const BindGroupEntry* entries;
};

// One type serves both CreateCommandEncoder and Finish, as each takes just a chain and a label.
struct LabelDescriptor {  // command encoder and command buffer descriptors
    ChainedStruct* next_in_chain;
    StringView label;
};

struct ComputePassDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    const void* timestamp_writes;
};

// As a binding's size it means from the offset to the end: offset 256 in a 1024-byte buffer binds
// 768 bytes.
inline constexpr std::uint64_t WHOLE_SIZE = UINT64_MAX;

// The entry points, in one table filled by dlsym.
#define ZV_WGPU_FUNCTIONS(X)                                                                                     \
    X(GetVersion, std::uint32_t, (void))                                                                         \
    X(CreateInstance, Handle, (const InstanceDescriptor* descriptor))                                            \
    X(InstanceEnumerateAdapters, std::size_t, (Handle instance, const void* options, Handle* adapters))          \
    X(InstanceRequestAdapter, Future,                                                                            \
      (Handle instance, const RequestAdapterOptions* options, CallbackInfo<RequestAdapterCallback> info))        \
    X(InstanceProcessEvents, void, (Handle instance))                                                            \
    X(AdapterGetInfo, Enum, (Handle adapter, AdapterInfo * info))                                                \
    X(AdapterInfoFreeMembers, void, (AdapterInfo info))                                                          \
    X(AdapterHasFeature, ReturnedBool, (Handle adapter, Enum feature))                                           \
    X(AdapterRequestDevice, Future,                                                                              \
      (Handle adapter, const DeviceDescriptor* descriptor, CallbackInfo<RequestDeviceCallback> info))            \
    X(AdapterRelease, void, (Handle adapter))                                                                    \
    X(DeviceGetQueue, Handle, (Handle device))                                                                   \
    X(DeviceGetLimits, Enum, (Handle device, Limits * limits))                                                   \
    X(DeviceDestroy, void, (Handle device))                                                                      \
    X(DevicePoll, ReturnedBool, (Handle device, Bool wait, const std::uint64_t* submission_index))               \
    X(DeviceCreateBuffer, Handle, (Handle device, const BufferDescriptor* descriptor))                           \
    X(DevicePushErrorScope, void, (Handle device, Enum filter))                                                  \
    X(DevicePopErrorScope, Future, (Handle device, CallbackInfo<PopErrorScopeCallback> info))                    \
    X(DeviceCreateShaderModule, Handle, (Handle device, const ShaderModuleDescriptor* descriptor))               \
    X(DeviceCreateBindGroupLayout, Handle, (Handle device, const BindGroupLayoutDescriptor* descriptor))         \
    X(DeviceCreatePipelineLayout, Handle, (Handle device, const PipelineLayoutDescriptor* descriptor))           \
    X(DeviceCreateComputePipeline, Handle, (Handle device, const ComputePipelineDescriptor* descriptor))         \
    X(DeviceCreateBindGroup, Handle, (Handle device, const BindGroupDescriptor* descriptor))                     \
    X(DeviceCreateCommandEncoder, Handle, (Handle device, const LabelDescriptor* descriptor))                    \
    X(QueueSubmit, void, (Handle queue, std::size_t count, const Handle* commands))                              \
    X(BufferMapAsync, Future,                                                                                    \
      (Handle buffer, Flags mode, std::size_t offset, std::size_t size, CallbackInfo<BufferMapCallback> info))   \
    X(BufferGetMappedRange, void*, (Handle buffer, std::size_t offset, std::size_t size))                        \
    X(BufferGetConstMappedRange, const void*, (Handle buffer, std::size_t offset, std::size_t size))             \
    X(BufferUnmap, void, (Handle buffer))                                                                        \
    X(BufferDestroy, void, (Handle buffer))                                                                      \
    X(BufferRelease, void, (Handle buffer))                                                                      \
    X(CommandEncoderClearBuffer, void, (Handle encoder, Handle buffer, std::uint64_t offset, std::uint64_t size)) \
    X(CommandEncoderCopyBufferToBuffer, void,                                                                    \
      (Handle encoder, Handle source, std::uint64_t source_offset, Handle destination,                           \
       std::uint64_t destination_offset, std::uint64_t size))                                                    \
    X(CommandEncoderBeginComputePass, Handle, (Handle encoder, const ComputePassDescriptor* descriptor))         \
    X(CommandEncoderFinish, Handle, (Handle encoder, const LabelDescriptor* descriptor))                         \
    X(CommandEncoderRelease, void, (Handle encoder))                                                             \
    X(CommandBufferRelease, void, (Handle buffer))                                                               \
    X(ComputePassEncoderSetPipeline, void, (Handle pass, Handle pipeline))                                       \
    X(ComputePassEncoderSetBindGroup, void,                                                                      \
      (Handle pass, std::uint32_t index, Handle group, std::size_t offset_count, const std::uint32_t* offsets))  \
    X(ComputePassEncoderDispatchWorkgroups, void, (Handle pass, std::uint32_t x, std::uint32_t y, std::uint32_t z)) \
    X(ComputePassEncoderEnd, void, (Handle pass))                                                                \
    X(ComputePassEncoderRelease, void, (Handle pass))                                                            \
    X(ShaderModuleRelease, void, (Handle module))                                                                \
    X(BindGroupLayoutRelease, void, (Handle layout))                                                             \
    X(PipelineLayoutRelease, void, (Handle layout))                                                              \
    X(ComputePipelineRelease, void, (Handle pipeline))                                                           \
    X(BindGroupRelease, void, (Handle group))

// Expands the list into one pointer per entry, so BufferUnmap becomes a void function pointer
// taking a Handle. Names lack the exported wgpu prefix, and each pointer is null until loaded, so
// none may be called before that.
struct Functions {
#define ZV_WGPU_DECLARE(name, ret, args) ret(*name) args = nullptr;
    ZV_WGPU_FUNCTIONS(ZV_WGPU_DECLARE)
#undef ZV_WGPU_DECLARE
};

}  // namespace zarvel::compute::pool_gpu::wgpu_abi
