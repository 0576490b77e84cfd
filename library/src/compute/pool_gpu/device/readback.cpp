// Readbacks and result colour types.

#include "compute/pool_gpu/device/readback.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "checked_dims.hpp"
#include "compute/pool_gpu/device/context.hpp"
#include "compute/pool_gpu/device/transport.hpp"
#include "compute/telemetry.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using raster::dynamic::DynamicImage;
namespace buffer = raster::buffer;

// Copies results out of GPU buffers into CPU images and converts finished images to the colour
// type wanted. Each readback works out the byte length its buffer layout needs, maps that many
// bytes from offset 0, checks the length received, and copies or repacks the pixels into a vector
// that becomes the image. The mapping lasts only as long as a local guard object, so nothing
// returned may point into it. The last functions touch no GPU state: they choose a colour type
// from a code or drop channels from an image already read.
constexpr std::string_view READBACK_LABEL = "GPU readback";

// [0, length) of a buffer mapped for reading; unmapped when it goes out of scope
// once mapped (a mapping that failed left nothing to unmap, and unmapping a
// buffer that is not mapped is a device error).
class MappedRead {
public:
    // Construction maps nothing: map must succeed before bytes returns anything but an empty span.
    // The GpuInner is held by reference and has to outlive this object.
    MappedRead(GpuInner& gpu, layer::Buffer b) : gpu_(gpu), buffer_(b) {}
    // A copy would unmap the same buffer a second time.
    MappedRead(const MappedRead&) = delete;
    MappedRead& operator=(const MappedRead&) = delete;
    ~MappedRead() {
        if (mapped_) gpu_.gpu().unmap(buffer_);
    }

    [[nodiscard]] Status map(std::uint64_t length) {
        // A failure returns here with mapped_ still false, so the destructor leaves the buffer
        // alone.
        ZV_TRY_VOID(gpu_.wait_for_buffer_mapping(length, buffer_, layer::MapMode::Read, READBACK_LABEL));
        mapped_ = true;
        // The span views the mapping itself and is valid only until the destructor unmaps the
        // buffer.
        bytes_ = gpu_.gpu().mapped_range(buffer_, 0, length);
        return {};
    }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

private:
    GpuInner& gpu_;
    layer::Buffer buffer_;
    bool mapped_ = false;
    std::span<std::uint8_t> bytes_;
};

error::VekError length_mismatch(std::uint64_t got, std::uint64_t want) {
    return error::value_error("GPU readback byte length " + std::to_string(got) + " does not match image size " +
                              std::to_string(want));
}

// Zeroed output bytes, counted like the allocation guard counts its buffers.
std::vector<std::uint8_t> output_bytes(std::uint64_t n) {
    compute::record_pipeline_allocation(n);
    return std::vector<std::uint8_t>(static_cast<std::size_t>(n));
}

// Bytes `k0` and `k1` of every RGBA word: the two-band forms.
std::vector<std::uint8_t> bytes_0_and_3(std::span<const std::uint8_t> rgba, std::uint64_t pixels) {
    // The caller must supply at least 4 x pixels bytes, as nothing is checked here. Pixel 1 reads
    // bytes 4 and 7 and writes bytes 2 and 3.
    std::vector<std::uint8_t> out = output_bytes(2 * pixels);
    for (std::uint64_t i = 0; i < pixels; ++i) {
        out[2 * i] = rgba[4 * i];
        out[2 * i + 1] = rgba[4 * i + 3];
    }
    return out;
}

Result<DynamicImage> luma16_from_words(std::uint32_t width, std::uint32_t height,
                                       std::span<const std::uint8_t> bytes, std::uint64_t pixels) {
    std::vector<std::uint16_t> samples(pixels);
    for (std::uint64_t i = 0; i < pixels; ++i) {
        // Each pixel takes a whole 32-bit word with the sample in its low half, lowest byte first:
        // bytes 0x34, 0x12 give 0x1234. The upper two bytes are ignored.
        samples[i] = static_cast<std::uint16_t>(bytes[4 * i] | (bytes[4 * i + 1] << 8));
    }
    auto image = buffer::Luma16Buffer::from_raw(width, height, std::move(samples));
    if (!image) return std::unexpected(error::value_error("bad typed readback buffer"));
    return DynamicImage(*std::move(image));
}

}  // namespace

// Returns a copy, so the buffer is already unmapped when the caller gets the bytes. The length is
// not compared here; callers that need an exact size check it themselves.
Result<std::vector<std::uint8_t>> readback_bytes(GpuInner& gpu, std::uint64_t byte_length, layer::Buffer b) {
    MappedRead mapped(gpu, b);
    ZV_TRY_VOID(mapped.map(byte_length));
    return std::vector<std::uint8_t>(mapped.bytes().begin(), mapped.bytes().end());
}

Result<DynamicImage> readback_to_image(GpuInner& gpu, std::uint32_t width, std::uint32_t height, layer::Buffer b,
                                       bool rgb) {
    const std::uint64_t pixels = ZV_TRY(checked_pixels(width, height));
    const std::uint64_t length = 4 * pixels;
    // The RGB form repacks straight from the mapping, which saves an intermediate copy of the
    // four-byte pixels. The RGBA form below needs no repacking and hands its copied bytes to the
    // image.
    if (rgb) {
        MappedRead mapped(gpu, b);
        ZV_TRY_VOID(mapped.map(length));
        const std::span<const std::uint8_t> src = mapped.bytes();
        if (src.size() != length) return std::unexpected(length_mismatch(src.size(), length));
        std::vector<std::uint8_t> out = output_bytes(3 * pixels);
        // Drops the fourth byte of each pixel: pixel 2 copies source bytes 8 to 10 to output bytes
        // 6 to 8. With no pixels the loop does not run, so no element of an empty vector is
        // touched.
        for (std::uint64_t i = 0; i < pixels; ++i) std::memcpy(&out[3 * i], &src[4 * i], 3);
        auto image = buffer::Rgb8Buffer::from_raw(width, height, std::move(out));
        if (!image) return std::unexpected(error::internal_error("GPU RGB readback shape mismatch"));
        return DynamicImage(*std::move(image));
    }
    std::vector<std::uint8_t> bytes = ZV_TRY(readback_bytes(gpu, length, b));
    if (bytes.size() != length) return std::unexpected(length_mismatch(bytes.size(), length));
    auto image = buffer::Rgba8Buffer::from_raw(width, height, std::move(bytes));
    if (!image) return std::unexpected(error::value_error("bad readback buffer"));
    return DynamicImage(*std::move(image));
}

Result<DynamicImage> readback_to_luma8(GpuInner& gpu, std::uint32_t width, std::uint32_t height, layer::Buffer b) {
    const std::uint64_t pixels = ZV_TRY(checked_pixels(width, height));
    // Samples are packed four to a word, so the length is rounded up to whole words: 10 pixels map
    // 12 bytes. This must agree with compact_luma8_transfer_bytes, which rounds the same way.
    const std::uint64_t padded = (pixels + 3) / 4 * 4;
    MappedRead mapped(gpu, b);
    ZV_TRY_VOID(mapped.map(padded));
    const std::span<const std::uint8_t> src = mapped.bytes();
    if (src.size() != padded) {
        return std::unexpected(error::value_error("GPU packed-luma readback byte length " +
                                                  std::to_string(src.size()) + " does not match expected size " +
                                                  std::to_string(padded)));
    }
    // Only the first pixels bytes are taken, leaving out the padding of the last word.
    auto image = buffer::Luma8Buffer::from_raw(width, height, std::vector<std::uint8_t>(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(pixels)));
    if (!image) return std::unexpected(error::internal_error("GPU packed-luma readback shape mismatch"));
    return DynamicImage(*std::move(image));
}

Result<DynamicImage> readback_to_luma16(GpuInner& gpu, std::uint32_t width, std::uint32_t height, layer::Buffer b,
                                        std::optional<std::string_view>) {
    return readback_to_luma16_numeric(gpu, width, height, b);
}

// Expects one word for each sample, unlike the packed 8-bit form, so the transfer is 4 x pixels
// bytes although the image keeps only two bytes of each.
Result<DynamicImage> readback_to_luma16_numeric(GpuInner& gpu, std::uint32_t width, std::uint32_t height,
                                                layer::Buffer b) {
    const std::uint64_t pixels = ZV_TRY(checked_pixels(width, height));
    const std::vector<std::uint8_t> bytes = ZV_TRY(readback_bytes(gpu, 4 * pixels, b));
    if (bytes.size() != 4 * pixels) return std::unexpected(length_mismatch(bytes.size(), 4 * pixels));
    return luma16_from_words(width, height, bytes, pixels);
}

Result<DynamicImage> readback_to_luma_alpha_from_rgba_transport(GpuInner& gpu, std::uint32_t width,
                                                                std::uint32_t height, layer::Buffer b) {
    const std::uint64_t pixels = ZV_TRY(checked_pixels(width, height));
    MappedRead mapped(gpu, b);
    ZV_TRY_VOID(mapped.map(4 * pixels));
    if (mapped.bytes().size() != 4 * pixels) return std::unexpected(length_mismatch(mapped.bytes().size(), 4 * pixels));
    // The two-band vector is built while the buffer is still mapped, and the length check above
    // guarantees the four bytes for each pixel that the helper reads.
    auto image = buffer::LumaA8Buffer::from_raw(width, height, bytes_0_and_3(mapped.bytes(), pixels));
    if (!image) return std::unexpected(error::internal_error("GPU LA readback shape mismatch"));
    return DynamicImage(*std::move(image));
}

Result<DynamicImage> readback_to_native_channels(GpuInner& gpu, std::uint32_t width, std::uint32_t height,
                                                 std::uint8_t channels, layer::Buffer b) {
    const checked_dims::CheckedDims dims = ZV_TRY(checked_dims::CheckedDims::new_(width, height, channels));
    // byte_count <= 2^28 x 255, so the word count is far below 2^62.
    const std::uint64_t words = (dims.byte_count + 3) / 4;
    MappedRead mapped(gpu, b);
    ZV_TRY_VOID(mapped.map(4 * words));
    if (mapped.bytes().size() != 4 * words) {
        return std::unexpected(error::internal_error("GPU native image readback has an unexpected byte length"));
    }
    std::vector<std::uint8_t> out = output_bytes(dims.byte_count);
    // Copies byte_count bytes and not the mapped length, so the filler after the last pixel stays
    // out of the image.
    std::copy_n(mapped.bytes().begin(), dims.byte_count, out.begin());
    return raster::image_utils::raw_bytes_to_image_with_empty(width, height, std::move(out), channels, false);
}

// Unlike the native-channel form, every row here starts on a word boundary and may end in padding,
// which has to be removed row by row. The layout comes from the caller, so it is checked against
// the dimensions before any row is copied.
Result<DynamicImage> readback_to_cover_native_bytes(GpuInner& gpu, std::uint32_t width, std::uint32_t height,
                                                    const CoverPackedLayout& layout, layer::Buffer b) {
    MappedRead mapped(gpu, b);
    ZV_TRY_VOID(mapped.map(layout.transfer_bytes));
    const std::span<const std::uint8_t> src = mapped.bytes();
    if (src.size() != layout.transfer_bytes) {
        return std::unexpected(error::internal_error("GPU Cover packed readback length mismatch"));
    }
    const checked_dims::CheckedDims dims = ZV_TRY(checked_dims::CheckedDims::new_(width, height, layout.channels));
    std::uint64_t rows_words = 0;
    // The limit of 2^62 words keeps the byte count, four times as large, within 64 bits.
    if (__builtin_mul_overflow(std::uint64_t{height}, layout.row_words, &rows_words) || rows_words >= (1ULL << 62)) {
        return std::unexpected(error::value_error("GPU Cover output is too large"));
    }
    const std::uint64_t row_bytes = std::uint64_t{layout.channels} * width;
    // The layout's totals must equal height x row_words, and a row's words must hold all its
    // pixels. Otherwise the offsets below would read the wrong bytes or run into the next row.
    if (layout.total_words != rows_words || layout.transfer_bytes != 4 * rows_words ||
        4 * layout.row_words < row_bytes) {
        return std::unexpected(error::internal_error("GPU packed Cover readback does not match its row layout"));
    }
    std::vector<std::uint8_t> out = output_bytes(dims.byte_count);
    auto dst = out.begin();
    for (std::uint64_t i = 0; i < height; ++i) {
        // 4 x Rw x i < 4 x 2^62: no overflow after the check above.
        const std::uint64_t start = 4 * layout.row_words * i;
        if (start + row_bytes > layout.transfer_bytes) {
            return std::unexpected(error::internal_error("GPU packed Cover readback ended mid-row"));
        }
        // copy_n returns the position after its last write, so the next row follows directly and
        // the output has no gaps.
        dst = std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(start), row_bytes, dst);
    }
    return raster::image_utils::raw_bytes_to_image_with_empty(width, height, std::move(out), layout.channels, false);
}

Result<std::uint64_t> compact_luma8_transfer_bytes(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t pixels = ZV_TRY(checked_pixels(width, height));
    return (pixels + 3) / 4 * 4;
}

Result<std::uint64_t> compact_native_channel_transfer_bytes(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t pixels = ZV_TRY(checked_pixels(width, height));
    // Two pixels share a word, at two bytes each, and an odd count leaves the last word half used:
    // 5 pixels need 3 words, or 12 bytes.
    return 4 * ((pixels + 1) / 2);
}

std::optional<OutputColorType> gpu_output_color_type(std::uint32_t target_code) noexcept {
    // Indexed directly by the code, so the order of the entries is the mapping: 0 gives L, 1 gives
    // LA, 4 gives Rgba and 5 gives Rgb. Codes of 9 and above give none.
    static constexpr OutputColorType TABLE[] = {OutputColorType::L,    OutputColorType::LA,   OutputColorType::Rgb,
                                                OutputColorType::Rgba, OutputColorType::Rgba, OutputColorType::Rgb,
                                                OutputColorType::Rgb,  OutputColorType::Rgba, OutputColorType::Rgba};
    if (target_code >= std::size(TABLE)) return std::nullopt;
    return TABLE[target_code];
}

// Takes the image by value and consumes it. The number is compared with the OutputColorType
// values; Rgb, Rgba and L are tested by name and LA is what remains, so a new enumerator needs a
// branch of its own.
Result<DynamicImage> gpu_result_as_color_type(DynamicImage image, std::uint8_t color_type) {
    if (color_type == static_cast<std::uint8_t>(OutputColorType::Rgb)) return DynamicImage(std::move(image).into_rgb8());
    // Relies on Rgba being the largest value accepted, and must stay ahead of the fall-through to
    // LA at the end.
    if (color_type > static_cast<std::uint8_t>(OutputColorType::Rgba)) {
        return std::unexpected(error::internal_error("unsupported GPU output color type"));
    }
    buffer::Rgba8Buffer rgba = std::move(image).into_rgba8();
    if (color_type == static_cast<std::uint8_t>(OutputColorType::Rgba)) return DynamicImage(std::move(rgba));
    // Widened before multiplying, so that the product is not cut to 32 bits.
    const std::uint64_t pixels = std::uint64_t{rgba.width()} * rgba.height();
    const std::span<const std::uint8_t> src = rgba.samples();
    if (color_type == static_cast<std::uint8_t>(OutputColorType::L)) {
        std::vector<std::uint8_t> out(pixels);
        // Takes the first channel as it is, without weighting the colours, so the grey value must
        // already stand there.
        for (std::uint64_t i = 0; i < pixels; ++i) out[i] = src[4 * i];
        auto l = buffer::Luma8Buffer::from_raw(rgba.width(), rgba.height(), std::move(out));
        if (!l) return std::unexpected(error::internal_error("GPU L output shape mismatch"));
        return DynamicImage(*std::move(l));
    }
    auto la = buffer::LumaA8Buffer::from_raw(rgba.width(), rgba.height(), bytes_0_and_3(src, pixels));
    if (!la) return std::unexpected(error::internal_error("GPU LA output shape mismatch"));
    return DynamicImage(*std::move(la));
}

Result<DynamicImage> put_alpha_output(DynamicImage image, std::uint32_t source_code) {
    // These codes are judged separately from the table in gpu_output_color_type: 4 and 5 produce
    // two bands here, while the table maps them to Rgba and Rgb.
    const bool two_band = source_code == 0 || source_code == 1 || source_code == 4 || source_code == 5;
    if (!two_band) return DynamicImage(std::move(image).into_rgba8());
    // An image that already has the two bands is returned unchanged, without a round trip through
    // RGBA.
    if (image.as<buffer::LumaA8Buffer>()) return image;
    const buffer::Rgba8Buffer rgba = std::move(image).into_rgba8();
    const std::uint64_t pixels = std::uint64_t{rgba.width()} * rgba.height();
    // Keeps the first channel as luma and the fourth as alpha; the second and third are dropped.
    auto la = buffer::LumaA8Buffer::from_raw(rgba.width(), rgba.height(), bytes_0_and_3(rgba.samples(), pixels));
    if (!la) return std::unexpected(error::internal_error("GPU putalpha buffer shape mismatch"));
    return DynamicImage(*std::move(la));
}

}  // namespace zarvel::compute::pool_gpu
