// Transports, GPU mode codes, arenas and uploads.

#include "compute/pool_gpu/device/transport.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>

#include "checked_dims.hpp"
#include "compute/pool_gpu/device/context.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// Capacity counts pixels at one 32-bit word each, so it compares directly with the pixel count,
// and an exact fit passes.
Status check_capacity(std::uint64_t capacity, std::uint64_t pixels) {
    if (capacity >= pixels) return {};
    return std::unexpected(error::value_error("GPU buffer capacity " + std::to_string(capacity) + " < image size " +
                                              std::to_string(pixels)));
}

// Gives 0 for 0, 8 for 5 and 8 for 8: the length in bytes of the whole words that n bytes occupy.
std::uint64_t round_up4(std::uint64_t n) noexcept { return (n + 3) / 4 * 4; }

// The host side of a queue write: a zeroed vector, or none when it cannot be had.
std::optional<std::vector<std::uint8_t>> write_view(std::uint64_t bytes) {
    try {
        return std::vector<std::uint8_t>(static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
        // Turned into a value so that callers can report a memory error through their own Result
        // or Status. The handler below covers a size above the vector's max_size, which throws
        // length_error instead of bad_alloc.
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

// The offset is in bytes. WebGPU takes queue writes only at offsets and lengths that are multiples
// of 4, which is why the packed uploads pad their last word first.
void write_a(GpuInner& gpu, BufferPool& set, std::span<const std::uint8_t> bytes, std::uint64_t offset = 0) {
    gpu.gpu().write_buffer(gpu.queue(), set.buf_a.handle(), offset, bytes);
}

// Packed bytes into buffer A from offset 0: the whole words straight from the
// source, the last partial word zero-padded, so no host copy of the image is made.
void write_packed(GpuInner& gpu, BufferPool& set, std::span<const std::uint8_t> bytes) {
    // For 10 bytes, whole is 8: the first write sends bytes 0 to 7, and the tail sends bytes 8 and
    // 9 with two zeros at offset 8. Fewer than 4 bytes make only the tail write, and a multiple of
    // 4 makes only the first.
    const std::size_t whole = bytes.size() / 4 * 4;
    if (whole != 0) write_a(gpu, set, bytes.first(whole));
    if (whole != bytes.size()) {
        std::array<std::uint8_t, 4> tail{};
        std::ranges::copy(bytes.subspan(whole), tail.begin());
        write_a(gpu, set, tail, whole);
    }
}

// Pixels expanded per queue write: a bounded host view instead of the whole transport.
constexpr std::uint64_t RGB_CHUNK_PIXELS = std::uint64_t{1} << 18;

}  // namespace

// One channel is passed because only the pixel count is wanted. Dimensions that CheckedDims
// refuses come back as its error, before a caller sizes anything by them.
Result<std::uint64_t> checked_pixels(std::uint32_t width, std::uint32_t height) {
    return ZV_TRY(checked_dims::CheckedDims::new_(width, height, 1)).pixel_count;
}

// A listed mode name wins over the storage variant, since one storage serves several modes: CMYK
// held as Rgba8 gives 4, not the 3 of its variant. Names are matched exactly, and one not listed,
// such as RGB, falls through to the variant.
std::uint32_t execution_mode_code(DynamicVariant variant, std::optional<std::string_view> mode) noexcept {
    if (mode) {
        const std::string_view m = *mode;
        if (m == "1" || m == "P") return 0;
        if (m == "PA") return 1;
        if (m == "HSV" || m == "YCbCr") return 2;
        if (m == "CMYK") return 4;
        if (m == "I;16" || m == "I;16L" || m == "I;16B" || m == "I;16N") return 5;
        if (m == "RGBX") return 6;
        if (m == "I") return 7;
        if (m == "F") return 8;
    }
    switch (variant) {
        case DynamicVariant::ImageLuma8: return 0;
        case DynamicVariant::ImageLumaA8: return 1;
        case DynamicVariant::ImageRgb8: return 2;
        case DynamicVariant::ImageRgba8: return 3;
        case DynamicVariant::ImageLuma16: return 5;
        // These variants have no code of their own and share the RGBA one, which agrees with
        // upload_standard_image converting them through to_rgba8.
        case DynamicVariant::ImageLumaA16:
        case DynamicVariant::ImageRgb16:
        case DynamicVariant::ImageRgba16:
        case DynamicVariant::ImageRgb32F:
        case DynamicVariant::ImageRgba32F: return 3;
    }
    // Reached only by a value outside the listed enumerators. With no default label in the switch,
    // a compiler can warn when a new variant lacks a case.
    return 3;
}

Result<std::vector<std::uint32_t>> pack_rgba(const raster::buffer::Rgba8Buffer& image, std::uint64_t capacity) {
    const std::uint64_t pixels = ZV_TRY(checked_pixels(image.width(), image.height()));
    ZV_TRY_VOID(check_capacity(capacity, pixels));
    std::vector<std::uint32_t> words(pixels);
    // Each pixel's four bytes become one word in memory order, so on a little-endian host red is
    // the low byte. The copy relies on the image holding four samples per pixel.
    std::memcpy(words.data(), image.samples().data(), pixels * 4);
    return words;
}

// Each sample is widened to a word of its own without scaling, so 0xABCD becomes 0x0000ABCD. The
// words needed therefore equal the pixels, and the same capacity check serves as for RGBA.
Result<std::vector<std::uint32_t>> pack_luma16_numeric(const raster::buffer::Luma16Buffer& image,
                                                       std::uint64_t capacity) {
    const std::uint64_t pixels = ZV_TRY(checked_pixels(image.width(), image.height()));
    ZV_TRY_VOID(check_capacity(capacity, pixels));
    const std::span<const std::uint16_t> s = image.samples();
    return std::vector<std::uint32_t>(s.begin(), s.end());
}

// Reserves zeroed space at the end of the arena, with start and length both rounded to the
// alignment. With alignment 256 (64 words), an arena of 70 words and a count of 10, the block
// starts at word 128, takes 64 words and returns the byte range {512, 256}. The resize may move
// the arena, so keep offsets rather than pointers.
Result<ByteRange> append_arena_space(std::vector<std::uint32_t>& arena, std::size_t count, std::uint64_t alignment) {
    // Alignment in words, rounded up. Anything up to 4 bytes, zero included, becomes 1, which also
    // keeps the divisions below from dividing by zero.
    const std::uint64_t a = alignment <= 4 ? 1 : (alignment + 3) / 4;
    const std::uint64_t offset = (arena.size() + a - 1) / a * a;
    // A count of zero still reserves one aligned unit, because ranged_binding refuses an empty
    // range.
    const std::uint64_t length = (std::max<std::uint64_t>(count, 1) + a - 1) / a * a;
    arena.resize(offset + length, 0);
    return ByteRange{4 * offset, 4 * length};
}

// The words must not lie inside the arena itself, since growing it can move its storage before
// they are copied. The returned length includes the alignment padding, so it may exceed the bytes
// of the words.
Result<ByteRange> append_arena_slice(std::vector<std::uint32_t>& arena, std::span<const std::uint32_t> words,
                                     std::uint64_t alignment) {
    const ByteRange r = ZV_TRY(append_arena_space(arena, words.size(), alignment));
    std::copy(words.begin(), words.end(), arena.begin() + static_cast<std::ptrdiff_t>(r.first / 4));
    return r;
}

// Places the image as append_arena_space would, but checks the sum for overflow and copies the
// samples straight in, without a packed vector between.
Result<ByteRange> append_rgba_to_arena(std::vector<std::uint32_t>& arena, const raster::buffer::Rgba8Buffer& image,
                                       std::uint64_t capacity, std::uint64_t alignment) {
    const std::uint64_t pixels = ZV_TRY(checked_pixels(image.width(), image.height()));
    ZV_TRY_VOID(check_capacity(capacity, pixels));
    const std::uint64_t a = alignment <= 4 ? 1 : (alignment + 3) / 4;
    const std::uint64_t offset = (arena.size() + a - 1) / a * a;
    const std::uint64_t length = (pixels + a - 1) / a * a;
    std::uint64_t end = 0;
    // The end is counted in words, so it is held to SIZE_MAX / 4 to keep the byte offsets and
    // lengths made from it within size_t.
    if (__builtin_add_overflow(offset, length, &end) || end > SIZE_MAX / 4) {
        return std::unexpected(error::value_error("GPU RGBA auxiliary size is too large"));
    }
    // Must come before the copy, which writes into the new words. The growth remains even if the
    // length check below fails.
    arena.resize(end, 0);
    const std::span<const std::uint8_t> bytes = image.samples();
    if (bytes.size() != 4 * pixels) {
        return std::unexpected(error::internal_error("GPU RGBA auxiliary byte length does not match image dimensions"));
    }
    // The offset is in words here because the arena pointer is to 32-bit words; only the returned
    // range is in bytes.
    std::memcpy(arena.data() + offset, bytes.data(), bytes.size());
    return ByteRange{4 * offset, 4 * length};
}

// Each path stores one word per pixel, so the range has the same size whichever is taken; what
// differs is whether a word holds four colour bytes or one 16-bit value.
Result<ByteRange> append_dynamic_rgba(std::vector<std::uint32_t>& arena, const DynamicImage& image,
                                      std::uint64_t capacity, std::uint64_t alignment) {
    if (const auto* rgba = image.as<raster::buffer::Rgba8Buffer>()) {
        return append_rgba_to_arena(arena, *rgba, capacity, alignment);
    }
    // 16-bit luma (only a paste source of a 16-bit image gets here) keeps its sample values.
    if (const auto* luma16 = image.as<raster::buffer::Luma16Buffer>()) {
        return append_arena_slice(arena, ZV_TRY(pack_luma16_numeric(*luma16, capacity)), alignment);
    }
    return append_rgba_to_arena(arena, image.to_rgba8(), capacity, alignment);
}

// Size 0 stands for no range given, so an explicit empty range is refused rather than mistaken for
// it.
Result<layer::BindGroupEntry> ranged_binding(layer::Buffer buffer, std::optional<ByteRange> range) {
    if (!range) return layer::BindGroupEntry{.binding = 0, .buffer = buffer, .offset = 0, .size = 0};
    if (range->second == 0) return std::unexpected(error::internal_error("GPU buffer binding range cannot be empty"));
    return layer::BindGroupEntry{.binding = 0, .buffer = buffer, .offset = range->first, .size = range->second};
}

// Without a range the fallback is bound and the arena is ignored, even if there is one. With a
// range the arena is required, because the offsets were measured in it and mean nothing in the
// fallback.
Result<layer::BindGroupEntry> auxiliary_binding(std::optional<layer::Buffer> arena, layer::Buffer fallback,
                                                std::optional<ByteRange> range) {
    if (!range) return ranged_binding(fallback, std::nullopt);
    if (!arena) return std::unexpected(error::internal_error("GPU auxiliary range has no backing buffer"));
    return ranged_binding(*arena, range);
}

// Both lengths are checked before the first byte is written, so a failure leaves the view
// untouched. Two pixels turn 6 source bytes into exactly 8, each fourth byte being an opaque alpha
// of 255.
Status expand_rgb_to_rgba_transport(std::span<const std::uint8_t> src, std::span<std::uint8_t> view) {
    if (src.size() % 3 != 0) return std::unexpected(error::internal_error("GPU RGB source has a partial pixel"));
    if (4 * (src.size() / 3) != view.size()) {
        return std::unexpected(error::internal_error("GPU RGB staging length " + std::to_string(view.size()) +
                                                     " does not match expected " +
                                                     std::to_string(4 * (src.size() / 3))));
    }
    std::uint8_t* out = view.data();
    for (std::size_t i = 0, n = src.size(); i < n; i += 3, out += 4) {
        out[0] = src[i];
        out[1] = src[i + 1];
        out[2] = src[i + 2];
        out[3] = 255;
    }
    return {};
}

// ---- uploads ----

Status upload_standard_image(GpuInner& gpu, BufferPool& set, const DynamicImage& image) {
    // RGBA already has the transport's layout and goes up directly, RGB is expanded in chunks
    // below, and every other variant is converted to RGBA first.
    if (const auto* rgba = image.as<raster::buffer::Rgba8Buffer>()) return upload_rgba(gpu, set, *rgba);
    const auto* rgb = image.as<raster::buffer::Rgb8Buffer>();
    if (rgb == nullptr) return upload_rgba(gpu, set, image.to_rgba8());
    const std::uint64_t pixels = ZV_TRY(checked_pixels(rgb->width(), rgb->height()));
    ZV_TRY_VOID(check_capacity(set.capacity, pixels));
    const std::span<const std::uint8_t> src = rgb->samples();
    // Sized for the smaller of the image and one chunk, so it never exceeds 1 MiB. Every chunk
    // reuses it, so a write must be done with its bytes when it returns.
    std::optional<std::vector<std::uint8_t>> view = write_view(4 * std::min(pixels, RGB_CHUNK_PIXELS));
    if (!view) return std::unexpected(error::memory_error("GPU RGB staging allocation failed"));
    // The whole source against the whole transport first, then chunk by chunk.
    if (src.size() % 3 != 0) return std::unexpected(error::internal_error("GPU RGB source has a partial pixel"));
    // Checked before the loop so that a mismatch fails with nothing written, and so that the
    // subspans below stay inside the source.
    if (src.size() / 3 != pixels) {
        return std::unexpected(error::internal_error("GPU RGB staging length " + std::to_string(4 * pixels) +
                                                     " does not match expected " + std::to_string(4 * (src.size() / 3))));
    }
    // An image of 600000 pixels goes up as 262144, 262144 and 75712. The second chunk reads from
    // source byte 786432 (3 per pixel) and writes at transport byte 1048576 (4 per pixel).
    for (std::uint64_t first = 0; first < pixels; first += RGB_CHUNK_PIXELS) {
        const std::uint64_t n = std::min(RGB_CHUNK_PIXELS, pixels - first);
        const std::span<std::uint8_t> chunk = std::span(*view).first(4 * n);
        ZV_TRY_VOID(expand_rgb_to_rgba_transport(src.subspan(3 * first, 3 * n), chunk));
        write_a(gpu, set, chunk, 4 * first);
    }
    return {};
}

Status upload_rgba(GpuInner& gpu, BufferPool& set, const raster::buffer::Rgba8Buffer& image) {
    const std::uint64_t pixels = ZV_TRY(checked_pixels(image.width(), image.height()));
    ZV_TRY_VOID(check_capacity(set.capacity, pixels));
    write_a(gpu, set, image.samples());
    return {};
}

Status upload_packed_luma8(GpuInner& gpu, BufferPool& set, const raster::buffer::Luma8Buffer& image) {
    const std::uint64_t pixels = ZV_TRY(checked_pixels(image.width(), image.height()));
    // Four pixels share a word here, so the capacity in words is multiplied by 4 to compare bytes:
    // 10 pixels pad to 12 bytes and need a capacity of only 3.
    const std::uint64_t padded = round_up4(pixels);
    if (4 * static_cast<std::uint64_t>(set.capacity) < padded || image.samples().size() != pixels) {
        return std::unexpected(error::value_error("GPU packed-luma input does not fit its checked buffer"));
    }
    write_packed(gpu, set, image.samples());
    return {};
}

// The mode parameter is left unnamed because the samples go up as plain numbers whatever it says.
Status upload_luma16(GpuInner& gpu, BufferPool& set, const raster::buffer::Luma16Buffer& image,
                     std::optional<std::string_view>) {
    return upload_luma16_numeric(gpu, set, image);
}

Status upload_luma16_numeric(GpuInner& gpu, BufferPool& set, const raster::buffer::Luma16Buffer& image) {
    const std::vector<std::uint32_t> words = ZV_TRY(pack_luma16_numeric(image, set.capacity));
    write_a(gpu, set, word_bytes(words));
    return {};
}

// Uploads interleaved channel bytes and can replace one two-byte pair on the way. The patch is a
// byte offset and a 16-bit value; the source is read-only, so the change is made in a small copy
// of the words around it.
Status upload_native_channel_bytes_with_la_patch(GpuInner& gpu, BufferPool& set, std::uint32_t width,
                                                 std::uint32_t height, std::uint8_t channels,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::optional<std::pair<std::uint64_t, std::uint16_t>> patch) {
    const checked_dims::CheckedDims dims = ZV_TRY(checked_dims::CheckedDims::new_(width, height, channels));
    if (bytes.size() != dims.byte_count) {
        return std::unexpected(error::value_error("GPU native channel input does not match its checked dimensions"));
    }
    // The offset is compared with the size before the subtraction, which would otherwise wrap
    // round for an offset past the end. At least two bytes must remain from the offset on.
    if (patch && (channels != 2 || patch->first > bytes.size() || bytes.size() - patch->first < 2)) {
        return std::unexpected(error::value_error("GPU native LA patch does not match its checked dimensions"));
    }
    const std::uint64_t padded = round_up4(bytes.size());
    if (padded / 4 > set.capacity) {
        return std::unexpected(error::value_error("GPU native channel input exceeds its checked buffer"));
    }
    if (bytes.empty()) return std::unexpected(error::value_error("GPU channel input is empty"));
    write_packed(gpu, set, bytes);
    if (patch) {
        // The one or two words holding the patch, written again after the image.
        const std::uint64_t start = patch->first / 4 * 4;
        // With 10 bytes, a patch at offset 6 touches only the word at 4 to 7. At offset 7 it
        // crosses into the next word, so start is 4, end is 12 and both words are written.
        const std::uint64_t end = std::min(round_up4(patch->first + 2), padded);
        std::array<std::uint8_t, 8> words{};
        // Stops at the end of the source, since the padding exists only in the buffer. The bytes
        // not copied stay zero, matching the tail write_packed has just sent.
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                  bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(end, bytes.size())), words.begin());
        // Low byte first: 0xFF80 puts 0x80 at the offset and 0xFF after it. This has to follow the
        // copy, which would otherwise put the old bytes back.
        words[patch->first - start] = static_cast<std::uint8_t>(patch->second & 0xFF);
        words[patch->first - start + 1] = static_cast<std::uint8_t>(patch->second >> 8);
        // Must come after write_packed, because queue writes take effect in order and the later
        // one wins.
        write_a(gpu, set, std::span(words).first(end - start), start);
    }
    return {};
}

Status upload_packed_rgb(GpuInner& gpu, BufferPool& set, std::span<const std::uint8_t> bytes, std::uint64_t expected,
                         std::uint64_t padded) {
    if (bytes.size() != expected || 4 * static_cast<std::uint64_t>(set.capacity) < padded) {
        return std::unexpected(error::internal_error("GPU packed RGB upload does not fit its checked working set"));
    }
    if (padded == 0) return std::unexpected(error::internal_error("GPU packed RGB upload is empty"));
    // A caller's padding beyond the last word of the bytes is zeroed too.
    const std::span<const std::uint8_t> data = bytes.first(std::min<std::size_t>(bytes.size(), padded));
    write_packed(gpu, set, data);
    // For 10 bytes padded to 16, write_packed has filled 12, so 4 zeros go in at offset 12.
    // Without them the buffer would keep its earlier contents there.
    if (const std::uint64_t rest = round_up4(data.size()); rest < padded) {
        std::optional<std::vector<std::uint8_t>> zeros = write_view(padded - rest);
        if (!zeros) return std::unexpected(error::memory_error("GPU RGB staging allocation failed"));
        write_a(gpu, set, *zeros, rest);
    }
    return {};
}

// Writes through a mapping into a buffer of its own, kept in the set for later uploads, and leaves
// buffer A alone.
Status upload_native_transpose_mapped(GpuInner& gpu, std::span<const std::uint8_t> bytes, std::uint64_t expected,
                                      std::uint64_t padded, BufferPool& set) {
    if (!gpu.mappable_storage()) {
        return std::unexpected(
            error::internal_error("GPU mapped transpose upload requires supported shared Metal storage"));
    }
    // The padded length must be exactly the byte length rounded up to whole words, so at most
    // three bytes are left to zero after the copy.
    if (bytes.size() != expected || 4 * static_cast<std::uint64_t>(set.capacity) < padded ||
        padded != round_up4(bytes.size())) {
        return std::unexpected(error::internal_error("GPU mapped transpose upload does not fit its checked working set"));
    }
    // At least one word, so that an empty input does not ask for a buffer of no size.
    const std::uint64_t size = padded < 2 ? 4 : round_up4(padded);
    // A kept buffer is reused while it is large enough. A larger one is created before it replaces
    // the old, so a failed creation leaves the set as it was.
    if (!set.mapped_transpose_input || set.mapped_transpose_input->capacity < size) {
        GpuBuffer b = ZV_TRY(
            create_gpu_buffer(gpu.gpu_shared(), gpu.device(), "gpu_mapped_transpose_input", size, MAPPED_INPUT_USAGE));
        set.mapped_transpose_input = ReusableGpuBuffer{std::move(b), size};
    }
    const layer::Buffer target = set.mapped_transpose_input->buffer.handle();
    // The mapping must have completed before the range is asked for. It covers only the padded
    // length, not the whole of a larger reused buffer.
    ZV_TRY_VOID(gpu.wait_for_buffer_mapping(padded, target, layer::MapMode::Write, "GPU native transpose upload"));
    const std::span<std::uint8_t> mapped = gpu.gpu().mapped_range(target, 0, padded);
    if (mapped.size() != padded) {
        // Unmapped on this path too, since WebGPU rejects a submission that uses a mapped buffer
        // and the set keeps this one for the next upload.
        gpu.gpu().unmap(target);
        return std::unexpected(
            error::internal_error("GPU mapped transpose upload has an unexpected byte length"));
    }
    std::ranges::copy(bytes, mapped.begin());
    // Clears the last partial word, where a reused buffer may still hold bytes of an earlier
    // image.
    std::fill(mapped.begin() + static_cast<std::ptrdiff_t>(bytes.size()), mapped.end(), 0);
    gpu.gpu().unmap(target);
    return {};
}

}  // namespace zarvel::compute::pool_gpu
