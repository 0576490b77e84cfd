// The bridge between the image model and the codec library.

#include "image/io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "codecs/huge_pages.hpp"
#include "error.hpp"
#include "format.hpp"
#include "image/fd.hpp"
#include "tarnwick.hpp"

namespace zarvel::image {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using tarnwick::types::ColorType;
using tarnwick::types::DecodedImage;
using tarnwick::types::ImageMode;
namespace rb = raster::buffer;

// ---- open arguments ----

Result<std::optional<std::vector<std::string>>> validate_python_open_inputs(const OpenModeInput& mode,
                                                                            const OpenFormatsInput& formats) {
    if (const auto* text = std::get_if<std::string>(&mode); text && *text != "r") {
        return std::unexpected(error::value_error("bad mode '" + *text + "'"));
    }
    if (const auto* other = std::get_if<OpenModeNotText>(&mode)) {
        return std::unexpected(error::value_error("bad mode " + other->text));
    }
    if (const auto* names = std::get_if<std::vector<std::string>>(&formats)) return *names;
    if (std::holds_alternative<OpenFormatsForeignType>(formats)) {
        return std::unexpected(error::type_error("formats must be a list or tuple"));
    }
    return std::nullopt;
}

// ---- opening ----

Result<Image> Image::open_bytes_with_formats(std::vector<std::uint8_t> bytes,
                                             const std::optional<std::vector<std::string>>& formats) {
    std::vector<ImageFormat> allowed;
    if (formats) {
        allowed.reserve(formats->size());
        for (const auto& name : *formats) allowed.push_back(ZV_TRY(format::parse_format_str(name)));
    }
    const auto unidentified = [] {
        return std::unexpected(error::VekError(error::VekErrorKind::UnidentifiedImageError, "memory"));
    };
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    const auto detected = tarnwick::detect_format(*shared);
    if (!detected) return unidentified();
    // The metadata-size check runs without a limit here, which always passes.
    auto info = tarnwick::codecs::inspect_format(*shared, *detected);
    if (!info) return unidentified();
    if (formats && std::find(allowed.begin(), allowed.end(), info->format) == allowed.end()) return unidentified();

    auto record = std::make_shared<EncodedSource>();
    record->bytes = std::move(shared);
    record->format = *detected;
    record->info = *info;
    SourceData d;
    d.source_format = info->format;
    d.info = std::make_shared<const SourceInfo>(std::move(*info));
    d.source = std::move(record);
    d.decoded = std::make_shared<DynamicCell>();
    return Image(std::move(d));
}

// ---- decoded codec image to buffer ----

namespace {

error::VekError unsupported_decoded_mode(ImageMode m) {
    return error::value_error("unsupported decoded mode " + std::string(tarnwick::types::debug_name(m)));
}

template <class B>
Result<DynamicImage> wrap_samples(std::uint32_t w, std::uint32_t h, std::vector<typename B::Subpixel> samples,
                                  const error::VekError& short_error) {
    const std::uint64_t need = std::uint64_t{w} * h * B::CHANNELS;  // < 2^66 / 2^2: sides are 32-bit, channels <= 4
    if (samples.size() < need) return std::unexpected(short_error);
    samples.resize(static_cast<std::size_t>(need));
    auto buffer = B::from_raw(w, h, std::move(samples));
    if (!buffer) return std::unexpected(error::dimension_error("decoded image exceeds the pixel limit"));
    return DynamicImage(std::move(*buffer));
}

template <class B>
Result<DynamicImage> bytes_as(const DecodedImage& d, const error::VekError& short_error) {
    using S = typename B::Subpixel;
    const std::size_t count = d.pixels.size() / sizeof(S);
    std::vector<S> samples(count);
    if (count > 0) std::memcpy(samples.data(), d.pixels.data(), count * sizeof(S));  // samples are little-endian
    return wrap_samples<B>(d.width, d.height, std::move(samples), short_error);
}

// Byte samples take the decoded vector over instead of copying it: a large image is then
// never held twice.
template <class B>
Result<DynamicImage> bytes_as(DecodedImage&& d, const error::VekError& short_error) {
    if constexpr (std::is_same_v<typename B::Subpixel, std::uint8_t>) {
        return wrap_samples<B>(d.width, d.height, std::move(d.pixels), short_error);
    } else {
        return bytes_as<B>(std::as_const(d), short_error);
    }
}

Result<DynamicImage> unpack_bilevel(const DecodedImage& d) {
    const error::VekError short_error = error::dimension_error("invalid packed bilevel buffer");
    const std::uint64_t row = (std::uint64_t{d.width} + 7) / 8;
    const std::uint64_t pixels = std::uint64_t{d.width} * d.height;
    const std::uint64_t rows = row == 0 ? 0 : std::min<std::uint64_t>(d.pixels.size() / row, d.height);
    if (rows * d.width < pixels) return std::unexpected(short_error);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(pixels));
    for (std::uint64_t y = 0; y < rows; ++y) {
        const std::uint8_t* src = d.pixels.data() + y * row;
        std::uint8_t* dst = out.data() + y * d.width;
        for (std::uint32_t x = 0; x < d.width; ++x) dst[x] = ((src[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
    }
    return wrap_samples<rb::Luma8Buffer>(d.width, d.height, std::move(out), short_error);
}

// `D` is const DecodedImage& (the pixels are copied) or DecodedImage (moved from).
template <class D>
Result<DynamicImage> to_dynamic(D&& d) {
    const auto checked = [&d](ColorType want) -> Status {
        if (d.color_type != want || d.palette) return std::unexpected(unsupported_decoded_mode(d.mode));
        return {};
    };
    const error::VekError mode_error = unsupported_decoded_mode(d.mode);
    const error::VekError four_byte = error::dimension_error("invalid four-byte buffer");
    switch (d.mode) {
        case ImageMode::L1: return unpack_bilevel(d);
        case ImageMode::P8:
            return bytes_as<rb::Luma8Buffer>(std::forward<D>(d), error::dimension_error("invalid indexed buffer"));
        case ImageMode::L8:
            ZV_TRY_VOID(checked(ColorType::L8));
            return bytes_as<rb::Luma8Buffer>(std::forward<D>(d), mode_error);
        case ImageMode::La8:
            ZV_TRY_VOID(checked(ColorType::La8));
            return bytes_as<rb::LumaA8Buffer>(std::forward<D>(d), mode_error);
        case ImageMode::Rgb8:
            ZV_TRY_VOID(checked(ColorType::Rgb8));
            return bytes_as<rb::Rgb8Buffer>(std::forward<D>(d), mode_error);
        case ImageMode::Rgba8:
            ZV_TRY_VOID(checked(ColorType::Rgba8));
            return bytes_as<rb::Rgba8Buffer>(std::forward<D>(d), mode_error);
        case ImageMode::Cmyk8:
        case ImageMode::F32:
        case ImageMode::I32: return bytes_as<rb::Rgba8Buffer>(std::forward<D>(d), four_byte);
        case ImageMode::L16:
            ZV_TRY_VOID(checked(ColorType::L16));
            return bytes_as<rb::Luma16Buffer>(std::forward<D>(d), mode_error);
        case ImageMode::La16:
            ZV_TRY_VOID(checked(ColorType::La16));
            return bytes_as<rb::LumaA16Buffer>(std::forward<D>(d), mode_error);
        case ImageMode::Rgb16:
            ZV_TRY_VOID(checked(ColorType::Rgb16));
            return bytes_as<rb::Rgb16Buffer>(std::forward<D>(d), mode_error);
        case ImageMode::Rgba16:
            ZV_TRY_VOID(checked(ColorType::Rgba16));
            return bytes_as<rb::Rgba16Buffer>(std::forward<D>(d), mode_error);
        case ImageMode::Rgb32F:
            ZV_TRY_VOID(checked(ColorType::Rgb32F));
            return bytes_as<rb::Rgb32FBuffer>(std::forward<D>(d), mode_error);
        case ImageMode::Rgba32F:
            ZV_TRY_VOID(checked(ColorType::Rgba32F));
            return bytes_as<rb::Rgba32FBuffer>(std::forward<D>(d), mode_error);
    }
    return std::unexpected(mode_error);
}

}  // namespace

Result<DynamicImage> decoded_to_dynamic(const DecodedImage& d) { return to_dynamic(d); }

Result<DynamicImage> decoded_to_dynamic(DecodedImage&& d) { return to_dynamic(std::move(d)); }

// ---- the image an encoder receives ----

namespace {

struct VariantCodec {
    ColorType color;
    ImageMode mode;
};

constexpr std::array<VariantCodec, raster::dynamic::DYNAMIC_VARIANT_COUNT> VARIANT_CODEC{{
    {ColorType::L8, ImageMode::L8},
    {ColorType::La8, ImageMode::La8},
    {ColorType::Rgb8, ImageMode::Rgb8},
    {ColorType::Rgba8, ImageMode::Rgba8},
    {ColorType::L16, ImageMode::L16},
    {ColorType::La16, ImageMode::La16},
    {ColorType::Rgb16, ImageMode::Rgb16},
    {ColorType::Rgba16, ImageMode::Rgba16},
    {ColorType::Rgb32F, ImageMode::Rgb32F},
    {ColorType::Rgba32F, ImageMode::Rgba32F},
}};

// An index plane lent to the encoder (`indices`, kept alive by the caller), with its palette
// padded to 256 entries.
Result<DecodedImage> indexed_for_encoding(std::span<const std::uint8_t> indices, std::uint32_t w, std::uint32_t h,
                                          std::vector<std::uint8_t> palette, std::vector<std::uint8_t> alpha) {
    if (palette.size() < 768) palette.resize(768, 0);
    if (palette.size() > 770 || palette.size() % 3 != 0 || alpha.size() > palette.size() / 3) {
        tarnwick::types::error::ImageError e;
        e.kind = tarnwick::types::error::ImageErrorKind::Parameter;
        e.message = "invalid indexed palette";
        return std::unexpected(error::VekError::image(std::move(e)));
    }
    DecodedImage out;
    out.borrowed = indices;
    out.width = w;
    out.height = h;
    out.color_type = ColorType::L8;
    out.mode = ImageMode::P8;
    return std::move(out).with_palette(tarnwick::types::ImagePalette{std::move(palette), std::move(alpha)});
}

}  // namespace

Result<DecodedImage> Image::decoded_for_encoding() const {
    EncodingView view = ZV_TRY(borrowed_for_encoding());
    (void)view.image.owned_pixels();
    return std::move(view.image);
}

Result<Image::EncodingView> Image::borrowed_for_encoding() const {
    // A palette image's indices are lent where they lie, as any other pixels are.
    if (const auto* p = paletted()) {
        DecodedImage out =
            ZV_TRY(indexed_for_encoding(*p->indices, p->width, p->height, operational_palette(*p), p->palette_alpha));
        return EncodingView{std::move(out), p->indices};
    }
    const bool indexed = (loaded() && loaded()->explicit_mode == "P") ||
                         (pipeline() && pipeline()->pending_mode == "P") ||
                         (source() && source()->info && info_mode(*source()->info) == codec_mode::P8);
    SharedDynamic px = ZV_TRY(materialized_shared_for_ops());
    if (indexed) {
        auto palette = extract_palette();
        if (!palette) {
            return std::unexpected(
                error::VekError(error::VekErrorKind::PaletteError, "P-mode pipeline has no retained palette"));
        }
        if (px->variant() != DynamicVariant::ImageLuma8) px = std::make_shared<const DynamicImage>(px->to_luma8());
        DecodedImage out = ZV_TRY(indexed_for_encoding(px->as_bytes(), px->width(), px->height(), std::move(*palette),
                                                       palette_alpha().value_or(std::vector<std::uint8_t>{})));
        return EncodingView{std::move(out), std::move(px)};
    }
    // The evaluated pixels are already in the codec's layout: lend them rather than copy a
    // whole image next to the one being saved.
    DecodedImage out;
    out.borrowed = px->as_bytes();
    out.width = px->width();
    out.height = px->height();
    const auto& codec = VARIANT_CODEC[static_cast<std::size_t>(px->variant())];
    out.color_type = codec.color;
    out.mode = codec.mode;
    return EncodingView{std::move(out), px};
}

// ---- saving ----

namespace {

// Modes whose storage a format would read as another picture: written exactly in another layout
// of that format, or refused.
enum class SaveAs : std::uint8_t { AsStored, Refuse, DropPadding, IntAsL16 };

struct SaveRule {
    std::string_view format;
    std::string_view mode;
    SaveAs as;
};

// Modes whose bytes mean something no codec layout names (premultiplied alpha, other colour
// spaces, a palette with alpha) are refused by every format; "RGBX" loses only its padding.
constexpr std::array<std::string_view, 6> NO_CODEC_LAYOUT{"PA", "RGBa", "La", "YCbCr", "HSV", "LAB"};

constexpr std::array<SaveRule, 7> SAVE_RULES{{
    {"PNG", "F", SaveAs::Refuse},   {"PNG", "CMYK", SaveAs::Refuse}, {"PNG", "I", SaveAs::IntAsL16},
    {"BMP", "CMYK", SaveAs::Refuse}, {"BMP", "F", SaveAs::Refuse},    {"BMP", "I", SaveAs::Refuse},
    {"*", "RGBX", SaveAs::DropPadding},
}};

SaveAs save_rule(std::string_view format, std::string_view mode) {
    if (std::find(NO_CODEC_LAYOUT.begin(), NO_CODEC_LAYOUT.end(), mode) != NO_CODEC_LAYOUT.end()) return SaveAs::Refuse;
    for (const SaveRule& r : SAVE_RULES)
        if ((r.format == format || r.format == "*") && r.mode == mode) return r.as;
    return SaveAs::AsStored;
}

// "CMYK", "I" and "F" live in four-byte storage; the codecs see them under their own layouts,
// so each format writes them exactly or refuses them.
void label_wide_modes(DecodedImage& img, std::string_view mode) {
    if (img.mode != ImageMode::Rgba8) return;
    if (mode == "CMYK") {
        img.mode = ImageMode::Cmyk8;
        img.color_type = ColorType::Cmyk8;
    } else if (mode == "I") {
        img.mode = ImageMode::I32;
        img.color_type = ColorType::L32I;
    } else if (mode == "F") {
        img.mode = ImageMode::F32;
        img.color_type = ColorType::L32F;
    }
}

error::VekError cannot_write(std::string_view mode, std::string_view format) {
    return error::VekError(error::VekErrorKind::OsError,
                           "cannot write mode " + std::string(mode) + " as " + std::string(format));
}

// RGBX as RGB: only the padding byte goes. Rewrites in place, so lent pixels are copied first.
void drop_padding(DecodedImage& img) {
    std::vector<std::uint8_t>& px = img.owned_pixels();
    const std::size_t n = px.size() / 4;
    for (std::size_t i = 0; i < n; ++i) {
        px[3 * i] = px[4 * i];
        px[3 * i + 1] = px[4 * i + 1];
        px[3 * i + 2] = px[4 * i + 2];
    }
    px.resize(3 * n);
    img.color_type = ColorType::Rgb8;
    img.mode = ImageMode::Rgb8;
}

// 32-bit integers as 16-bit grey, when every value fits; otherwise no exact file exists.
bool int_as_l16(DecodedImage& img) {
    const std::span<const std::uint8_t> in = img.pixel_bytes();
    const std::size_t n = in.size() / 4;
    for (std::size_t i = 0; i < n; ++i)
        if (in[4 * i + 2] != 0 || in[4 * i + 3] != 0) return false;  // negative or above 65535
    std::vector<std::uint8_t>& px = img.owned_pixels();
    for (std::size_t i = 0; i < n; ++i) {
        px[2 * i] = px[4 * i];
        px[2 * i + 1] = px[4 * i + 1];
    }
    px.resize(2 * n);
    img.color_type = ColorType::L16;
    img.mode = ImageMode::L16;
    return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_for_save(const Image& image, std::string_view format_name) {
    const ImageFormat format = ZV_TRY(format::parse_format_str(format_name));
    const std::string_view name = tarnwick::types::display_name(format);
    const std::string mode = ZV_TRY(image.mode());
    const SaveAs rule = save_rule(name, mode);
    if (rule == SaveAs::Refuse) return std::unexpected(cannot_write(mode, name));
    // `view.owner` keeps lent pixels alive until the encoder is done with them.
    Image::EncodingView view = ZV_TRY(image.borrowed_for_encoding());
    DecodedImage& codec_image = view.image;
    label_wide_modes(codec_image, mode);
    if (rule == SaveAs::DropPadding) {
        // Only four-byte storage has padding; anything else has no known exact file.
        if (codec_image.mode != ImageMode::Rgba8) return std::unexpected(cannot_write(mode, name));
        drop_padding(codec_image);
    }
    if (rule == SaveAs::IntAsL16 && (codec_image.mode != ImageMode::I32 || !int_as_l16(codec_image)))
        return std::unexpected(cannot_write(mode, name));
    auto encoded = format::encode_default(codec_image, format);
    if (!encoded) return std::unexpected(error::VekError::image(std::move(encoded).error()));
    return std::move(*encoded);
}

// ---- files ----

namespace {

// How much of a file a reader looks at before it decides whether to read on.
constexpr std::uint64_t PREFIX = 64 * 1024;

// Faults in the whole pages of [p, p + n) at once, before a read fills them: the kernel's copy
// otherwise takes one fault per 4 KiB of a fresh buffer, which costs more than the copy itself
// (a font file's read in a fresh process). Memory the allocator reuses is resident already, and
// walking it costs more than asking about its last page. Only a hint: a kernel without it leaves
// the faults to the read.
void prefault(std::uint8_t* p, std::size_t n) noexcept {
    namespace memory = tarnwick::codecs::memory;
    const memory::PageSpan pages = memory::whole_pages(reinterpret_cast<std::uintptr_t>(p), n);
    constexpr std::uintptr_t PAGE = 4096;
    unsigned char resident = 0;
    if (pages.hi > pages.lo && ::mincore(reinterpret_cast<void*>(pages.hi - PAGE), PAGE, &resident) == 0 &&
        (resident & 1) == 0)
        memory::populate_write(pages);
}

// Appends what the descriptor yields until `limit` bytes are held or the input ends. Reads go
// straight into the room `out` has (a regular file's size is reserved on opening, no more than
// the caller reads), prefaulted and without zero-filling it first; only once that room is full
// is a chunk read aside, which for a regular file is just the read that finds its end.
Status read_until(const Sys& sys, int fd, std::vector<std::uint8_t>& out, std::uint64_t limit, bool& ended) {
    std::uint8_t chunk[1 << 16];
    while (out.size() < limit) {
        const std::size_t held = out.size();
        const std::uint64_t wanted = limit - held;
        const bool in_place = out.capacity() > held;
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(in_place ? out.capacity() - held : sizeof chunk, wanted));
        if (in_place) {
            tarnwick::codecs::memory::resize_uninitialized(out, held + want);
            prefault(out.data() + held, want);
        }
        const ssize_t n = sys(::read, fd, in_place ? out.data() + held : chunk, want);
        if (in_place) out.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0) return std::unexpected(io_errno(errno));
        if (n == 0) {
            ended = true;
            break;
        }
        if (!in_place) out.insert(out.end(), chunk, chunk + n);
    }
    return {};
}

// How much of a file detection may look at: the signatures sit in the first bytes, except
// an "ftyp" box, whose brands run to the size it declares.
std::uint64_t detection_prefix(std::span<const std::uint8_t> head) {
    if (head.size() >= 8 && std::memcmp(head.data() + 4, "ftyp", 4) == 0) {
        const std::uint64_t box = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                                  (std::uint64_t{head[2]} << 8) | head[3];
        return std::max(PREFIX, box);
    }
    return PREFIX;
}

// Opens a file for reading, as `open(path, "rb")` opens it, with its status.
Result<Fd> open_with_status(const Sys& sys, const std::string& path, struct stat& st) {
    // Opening a pipe waits for its writer, so a signal that came before is acted on first.
    if (!sys.go_on()) return std::unexpected(io_errno(EINTR));
    Fd fd(sys(::open, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || sys(::fstat, fd.get(), &st) != 0) return std::unexpected(io_errno(errno));
    return fd;
}

// Takes a file opened for reading (status `st`; a directory is refused) and reserves `out` for a
// regular file's size, up to the most the caller reads now; returns that size (0 for other files).
Result<std::uint64_t> prepare_reading(const struct stat& st, std::vector<std::uint8_t>& out, std::uint64_t limit) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(io_errno(EISDIR));
    const std::uint64_t size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.reserve(static_cast<std::size_t>(std::min(size, limit)));
    return size;
}

// A read whose `sys` a signal handler stopped fails with EINTR, whatever its calls answered after.
template <class T>
Result<T> unless_stopped(const Sys& sys, Result<T> read) {
    if (sys.stopped()) return std::unexpected(io_errno(EINTR));
    return read;
}

// What read_file reads, from the file open in `fd` (status `st`) at its start.
Result<std::vector<std::uint8_t>> read_open_file(const Sys& sys, int fd, const struct stat& st, std::uint64_t limit,
                                                 bool (*claims)(std::span<const std::uint8_t>)) {
    std::vector<std::uint8_t> out;
    ZV_TRY_VOID(prepare_reading(st, out, limit));
    bool ended = false;
    if (claims) {
        ZV_TRY_VOID(read_until(sys, fd, out, std::min(limit, PREFIX), ended));
        if (!ended && !claims(out))
            return std::unexpected(error::VekError::io(error::IoError{std::nullopt, error::IoErrorKind::Other,
                                                                      "file format not recognised"}));
    }
    if (!ended) ZV_TRY_VOID(read_until(sys, fd, out, limit, ended));
    if (!ended) {
        // One byte more tells a file of exactly `limit` bytes from a longer one.
        std::vector<std::uint8_t> probe;
        ZV_TRY_VOID(read_until(sys, fd, probe, 1, ended));
        if (!ended) return std::unexpected(error::VekError::io(error::IoError{std::nullopt, error::IoErrorKind::Other,
                                                                              "file too large"}));
    }
    return out;
}

Result<std::vector<std::uint8_t>> read_file_with(const Sys& sys, const std::string& path, std::uint64_t limit,
                                                 bool (*claims)(std::span<const std::uint8_t>)) {
    struct stat st {};
    const Fd fd = ZV_TRY(open_with_status(sys, path, st));
    return read_open_file(sys, fd.get(), st, limit, claims);
}

// The file is opened once, as Python's `open` opens it: a pipe's writer may be gone by a second
// open, which would then wait for another.
Result<glyphmill::FileBytes::Shared> read_font_file_with(const Sys& sys, const std::string& path,
                                                        std::uint64_t limit,
                                                        bool (*claims)(std::span<const std::uint8_t>),
                                                        bool (*on_demand)(std::span<const std::uint8_t>)) {
    struct stat st {};
    Fd fd = ZV_TRY(open_with_status(sys, path, st));
    const auto read_whole = [&]() -> Result<glyphmill::FileBytes::Shared> {
        return glyphmill::FileBytes::of(ZV_TRY(read_open_file(sys, fd.get(), st, limit, claims)));
    };
    // Streams, empty files and files over the limit are read as read_file reads them, with its errors.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > limit) return read_whole();
    std::uint8_t start[4];
    const ssize_t n = sys(::pread, fd.get(), start, sizeof start, off_t{0});
    if (n < 0) return std::unexpected(io_errno(errno));
    if (!on_demand(std::span<const std::uint8_t>(start, static_cast<std::size_t>(n)))) return read_whole();
    auto file = glyphmill::FileBytes::on_demand(fd.release(), static_cast<std::uint64_t>(st.st_size));
    if (!file) return std::unexpected(error::VekError::io(error::IoError{std::nullopt, error::IoErrorKind::Other, file.error().message}));
    return std::move(*file);
}

Result<std::vector<std::uint8_t>> read_whole_file_with(const Sys& sys, const std::string& path) {
    std::vector<std::uint8_t> out;
    struct stat st {};
    const Fd fd = ZV_TRY(open_with_status(sys, path, st));
    const std::uint64_t size = ZV_TRY(prepare_reading(st, out, PREFIX));
    bool ended = false;
    ZV_TRY_VOID(read_until(sys, fd.get(), out, PREFIX, ended));
    if (!ended) {
        ZV_TRY_VOID(read_until(sys, fd.get(), out, detection_prefix(out), ended));
        // Nothing is read past the prefix of a file no format claims: a stream without end
        // (a device) or a large non-image file is refused as it would be whole.
        if (!ended && !tarnwick::detect_format(out))
            return std::unexpected(error::VekError(error::VekErrorKind::UnidentifiedImageError, "memory"));
    }
    if (!ended) {
        // Claimed by a format: room for the whole file, then read in place.
        if (size > out.size()) out.reserve(static_cast<std::size_t>(size));
        ZV_TRY_VOID(read_until(sys, fd.get(), out, std::numeric_limits<std::uint64_t>::max(), ended));
    }
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_file(const std::string& path, std::uint64_t limit,
                                            bool (*claims)(std::span<const std::uint8_t>), const Sys& sys) {
    return unless_stopped(sys, read_file_with(sys, path, limit, claims));
}

Result<glyphmill::FileBytes::Shared> read_font_file(const std::string& path, std::uint64_t limit,
                                                   bool (*claims)(std::span<const std::uint8_t>),
                                                   bool (*on_demand)(std::span<const std::uint8_t>),
                                                   const Sys& sys) {
    return unless_stopped(sys, read_font_file_with(sys, path, limit, claims, on_demand));
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path, const Sys& sys) {
    return unless_stopped(sys, read_whole_file_with(sys, path));
}

}  // namespace zarvel::image
