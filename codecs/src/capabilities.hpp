#pragma once
// What an encode request carries: the per-format option records, the variant that selects one,
// and the caller's limits. CodecOperation itself lives in types/error.hpp.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types.hpp"

namespace tarnwick::capabilities {

enum class JpegSubsampling : std::uint8_t { Yuv444 = 0, Yuv422 = 1, Yuv420 = 2, Default = 3 };

struct JpegRestartInterval {
    enum class Kind : std::uint8_t { None = 0, Mcus = 1, Rows = 2 } kind = Kind::None;
    std::uint16_t count = 0;
};

struct JpegEncodeOptions {
    std::optional<types::Bytes> exif;
    JpegRestartInterval restart_interval;
    std::optional<std::uint8_t> quality;
    std::optional<bool> progressive;
    std::optional<bool> optimize;
    JpegSubsampling subsampling = JpegSubsampling::Default;
};

// What the compression selector of the options asks for.
enum class PngCompression : std::uint8_t {
    Level0 = 0,
    Level6 = 1,
    Level9 = 2,
    Explicit = 3,  // the level byte in `compression_level`
};

// The PNG options of an encode request. The defaults write no ancillary chunk
// and compress at level 6.
struct PngEncodeOptions {
    bool write_gama = false;
    bool write_srgb = false;
    bool write_phys = false;
    bool write_text = false;
    bool write_time = false;
    // Present and true: level 9, and Average joins the filter candidates.
    std::optional<bool> optimize;
    // Carried by the request record; the PNG encoder does not read it.
    std::optional<bool> unread_flag;
    // Absent: level 6.
    std::optional<PngCompression> compression;
    // Read only with PngCompression::Explicit; above 9 the zlib writer refuses it.
    std::uint8_t compression_level = 0;
};

struct GifEncodeOptions {
    std::uint16_t loop_mode = 2;  // 0 forever, 1 explicit count, 2 from the sequence
    std::uint16_t loop_count = 0;
    std::uint8_t disposal_mode = 5;  // 0-3 that method for all frames, 4 explicit value, 5 each frame's own
    std::uint8_t disposal = 0;
    std::optional<bool> save_all;
    std::optional<bool> interlace;
    std::optional<bool> local_color_tables;
    std::optional<bool> transparency;
};

struct BmpEncodeOptions {};

struct TiffEncodeOptions {
    std::optional<bool> predictor;
    std::uint8_t compression = 4;  // 0 none, 1 LZW, 2 Adobe Deflate, 3 PackBits, other: none
};

struct WebPEncodeOptions {
    std::optional<types::Bytes> icc_profile;
    std::optional<types::Bytes> exif;
    std::optional<types::Bytes> xmp;
    std::uint64_t numeric_a = 0;  // numeric_a, numeric_b, flag_a, flag_b: carried, never read by the writer
    std::uint32_t numeric_b = 0;
    std::optional<bool> flag_a;
    std::optional<bool> flag_b;
    std::optional<std::uint8_t> quality;
    std::optional<std::uint8_t> method;
    std::optional<bool> lossless;
};

struct IcoEncodeOptions {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
    bool bitmap_entries = false;  // false: PNG-backed entries
};

// Index order matches the format each alternative names (see options_format).
using EncodeOptions = std::variant<JpegEncodeOptions, PngEncodeOptions, GifEncodeOptions, BmpEncodeOptions,
                                   TiffEncodeOptions, WebPEncodeOptions, IcoEncodeOptions>;

// The format an options record belongs to.
[[nodiscard]] types::ImageFormat options_format(const EncodeOptions& options) noexcept;

// Every option unset, empty or off; AVIF has no record and gets none.
[[nodiscard]] std::optional<EncodeOptions> default_encode_options(types::ImageFormat format);

struct EncodePolicy {
    std::optional<std::uint64_t> max_output_bytes;
    std::optional<std::uint64_t> work_budget;
};

}  // namespace tarnwick::capabilities
