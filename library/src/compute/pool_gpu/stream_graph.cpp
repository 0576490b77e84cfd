// Planning and recording of the streaming executor's graphs: a decoded native
// image whose graph is one copy of its pixels.

#include <cstring>

#include "compute/pool_gpu/stream.hpp"

namespace zarvel::compute::pool_gpu::stream {

namespace {

constexpr std::uint64_t MAX_NATIVE_PIXELS = 16'777'216;
constexpr std::uint64_t STAGE_GPU_BYTES = 131'072;
constexpr std::uint64_t STAGE_HOST_BYTES = 65'600;
constexpr std::uint64_t FIXED_GPU_BYTES = 5'128;
constexpr std::uint64_t BASE_METADATA_BYTES = 4'096;

// What the image's own metadata may cost the host while its result is built.
std::uint64_t metadata_bytes(const image::Image& image) {
    std::uint64_t m = BASE_METADATA_BYTES;
    if (image.image_info()) m += BASE_METADATA_BYTES;
    if (const image::SharedBytes exif = image.getexif()) m += exif->size();
    return m;
}

class NativeGraphCompiler final : public GraphCompiler {
public:
    Result<GraphPlan> plan(const image::Image& image, GpuInner& gpu) override {
        if (image.state() == image::ImageState::Paletted) {
            return std::unexpected(error::value_error("GPU source has no proven native byte header/layout"));
        }
        const image::LoadedData* loaded = image.loaded();
        if (!loaded) return std::unexpected(error::value_error("GPU graph has pending work without a native plan"));
        const std::string mode = ZV_TRY(image.mode());
        const auto channels = native_channels(mode);
        const raster::dynamic::DynamicImage& pixels = *loaded->pixels;
        if (!channels || pixels.sample_bytes() != 1 || pixels.channels() != *channels) {
            return std::unexpected(error::value_error("no native GPU graph layout for " + mode));
        }
        const auto [w, h] = pixels.dimensions();
        const std::uint64_t count = std::uint64_t{w} * h;
        if (w == 0 || h == 0) {
            return std::unexpected(error::dimension_error("image dimensions cannot be zero: " + std::to_string(w) +
                                                          "×" + std::to_string(h)));
        }
        if (count > MAX_NATIVE_PIXELS) {
            return std::unexpected(error::value_error("GPU graph dimensions exceed native bounds"));
        }
        const layer::Limits& limits = gpu.limits();
        if (4 * count > limits.max_storage_buffer_binding_size || 4 * count > limits.max_buffer_size) {
            return std::unexpected(error::value_error("GPU graph storage exceeds device binding limit"));
        }
        // Below 2^24 pixels of 4 bytes nothing here can overflow.
        const std::uint64_t bytes = count * *channels;
        const std::uint64_t m = metadata_bytes(image);
        GraphPlan plan;
        plan.gpu_bytes = bytes + 8 * count + STAGE_GPU_BYTES + round8(bytes) + FIXED_GPU_BYTES;
        plan.host_bytes = 3 * bytes + STAGE_HOST_BYTES + 2 * round8(bytes) + m;
        plan.metadata_bytes = m;
        plan.work_items = count;
        plan.operation_count = 1;
        plan.final_width = w;
        plan.final_height = h;
        plan.largest_pixel_count = static_cast<std::uint32_t>(count);
        plan.final_mode = mode;
        plan.source = loaded->pixels;
        return plan;
    }

    Result<EncodedGraph> encode(const GraphPlan& plan, GpuInner& gpu) override {
        const std::span<const std::uint8_t> source = plan.source->as_bytes();
        const std::uint64_t working = std::max<std::uint64_t>(4, 4 * std::uint64_t{plan.largest_pixel_count});
        GpuBuffer a = ZV_TRY(create_gpu_buffer(gpu.gpu_shared(), gpu.device(), "gpu_buf_a", working, WORKING_USAGE));
        GpuBuffer b = ZV_TRY(create_gpu_buffer(gpu.gpu_shared(), gpu.device(), "gpu_buf_b", working, WORKING_USAGE));
        layer::GpuLayer& l = gpu.gpu();
        const std::uint64_t staged = round4(source.size());
        std::vector<std::uint8_t> upload(staged, 0);
        std::memcpy(upload.data(), source.data(), source.size());
        l.write_buffer(gpu.queue(), a.handle(), 0, upload);
        // The copy of the source is the whole graph: bytes move unchanged.
        const layer::CommandEncoder encoder = l.create_command_encoder(gpu.device(), "gpu_stream_graph");
        l.copy_buffer(encoder, a.handle(), 0, b.handle(), 0, staged);
        EncodedGraph out;
        out.commands = l.finish(encoder, "gpu_stream_graph");
        out.terminal = std::move(b);
        out.keep_alive.push_back(std::move(a));
        out.upload_bytes = source.size();
        return out;
    }
};

}  // namespace

std::unique_ptr<GraphCompiler> native_graph_compiler() { return std::make_unique<NativeGraphCompiler>(); }

}  // namespace zarvel::compute::pool_gpu::stream
