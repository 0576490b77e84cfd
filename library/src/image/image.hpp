#pragma once
// The library image: a lazy value in one of four states. Loaded holds decoded
// pixels, Paletted palette indices, Source an inspected but undecoded file, and
// Pipeline a base image with pending operations. Cloning shares every pixel
// buffer, base, list and cache (reference counts); only small owned fields (mode
// names, palettes, EXIF bytes) are copied. Values computed on demand live in
// shared once-only cells, so a clone sees what its original computed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "image/source.hpp"
#include "image/values.hpp"
#include "once_cell.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"
#include "types.hpp"
#include "types/format.hpp"

namespace zarvel::pipeline {
class PipelineOp;
}
namespace zarvel::compute {
struct ExecutionPlan;
}

namespace zarvel::image {

using tarnwick::types::ImageFormat;
using SharedDynamic = std::shared_ptr<const raster::dynamic::DynamicImage>;
// Immutable metadata bytes, shared by an image, its copies and every image derived from it.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
using Size = std::pair<std::uint32_t, std::uint32_t>;
using DynamicCell = once_cell::OnceCell<Result<SharedDynamic>>;
// Unknown (absent) when only evaluation can tell.
using SizeCell = once_cell::OnceCell<Result<std::optional<Size>>>;
using ModeCell = once_cell::OnceCell<Result<std::optional<std::string>>>;

enum class ImageState : std::uint8_t { Loaded = 0, Paletted = 1, Source = 2, Pipeline = 3 };

// Back-end pin value meaning none (0 CPU, 1 GPU, 2 SIMD).
inline constexpr std::uint8_t BACKEND_LOCK_NONE = 3;

class Image;

struct ImageInfoValue;  // info.hpp
using ImageInfoEntries = std::vector<std::pair<std::string, ImageInfoValue>>;

// An opened file's palette transparency: none, one fully transparent index, or a table.
struct TransparentIndex {
    std::size_t index = 0;
    friend bool operator==(const TransparentIndex&, const TransparentIndex&) = default;
};
using PaletteTransparency = std::variant<std::monostate, TransparentIndex, std::vector<std::uint8_t>>;

// What a palette image's indices stand for: its palette, the palette's alpha, and the
// transparency of the file the palette came from while it still applies (it then names
// the same alpha, reported apart from the palette as the file recorded it). Every state
// keeps it; a Pipeline's is named once, when its last record is appended
// (`Image::palette_state_after`), so no answer depends on load(), pins or prefixes.
struct PaletteState {
    std::optional<std::vector<std::uint8_t>> palette;
    std::optional<std::vector<std::uint8_t>> alpha;
    PaletteTransparency transparency;
};

struct LoadedData {
    // The mode name when it is not the layout's default ("1", "F", "I", "La", "PA", "LAB",
    // "HSV", "CMYK", "RGBa", "RGBX", "I;16" family, "YCbCr"); absent for L, LA, RGB, RGBA.
    std::optional<std::string> explicit_mode;
    std::optional<std::vector<std::uint8_t>> palette;        // RGB, 3 bytes per entry
    std::optional<std::vector<std::uint8_t>> palette_alpha;  // one byte per entry
    PaletteTransparency transparency;                        // an opened file's, while it applies
    SharedBytes exif;                                        // null when absent, never empty
    std::shared_ptr<const SourceInfo> info;                  // null when absent
    SharedDynamic pixels;                                    // never null
    std::optional<ImageFormat> source_format;
    std::uint8_t image_mode = codec_mode::L8;  // names the mode when explicit_mode is absent
};

// How many pixels of an index vector hold each index: what a colour new to a full palette asks
// (which indices no pixel holds), kept so that a put costs what it touches, not the whole plane.
// They count the vector `of` names, so indices made anew never meet the counts of others; a write
// into the same vector (`Image::paletted_indices_mut`, a pass in place) drops them or makes the
// counts of what it writes.
struct IndexCounts {
    std::weak_ptr<const std::vector<std::uint8_t>> of;
    const std::vector<std::uint8_t>* at = nullptr;
    std::array<std::uint32_t, 256> pixels{};
};

struct PalettedData {
    std::shared_ptr<const std::vector<std::uint8_t>> indices;  // width x height, never null
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> palette;
    // Set only by decoding, whose `palette` is the file's entries padded with zeros to 256:
    // how many bytes of it the file recorded, the palette the indices index. Any palette put
    // in its place is read whole, whatever its colours.
    std::optional<std::size_t> file_palette_bytes;
    std::vector<std::uint8_t> palette_alpha;
    PaletteTransparency transparency;  // an opened file's, while it applies
    SharedBytes exif;                  // null when absent, never empty
    std::shared_ptr<const SourceInfo> info;
    // The index plane as ImageLuma8, built on first request, or the plane the indices point into
    // (`hold_index_plane`).
    std::shared_ptr<DynamicCell> index_image;
    std::optional<ImageFormat> source_format;
    // How many pixels hold each index, where counted (`index_counts_of` tells whether they are
    // these indices' counts).
    std::shared_ptr<const IndexCounts> index_counts;
};

// The counts a palette image keeps of its own indices; null where it keeps none.
[[nodiscard]] const IndexCounts* index_counts_of(const PalettedData& p) noexcept;
// The counts of `indices`: a whole pass over them.
[[nodiscard]] std::shared_ptr<IndexCounts> counted_indices(
    const std::shared_ptr<const std::vector<std::uint8_t>>& indices);

// Index bytes shared as a palette image's indices, made non-const: a write that holds them alone
// (the pass in place, a put) writes through them where they lie, which an object made const
// would not allow. The one way an index vector is made.
[[nodiscard]] std::shared_ptr<const std::vector<std::uint8_t>> shared_indices(std::vector<std::uint8_t> indices);
// A plane held as a palette image's indices: `plane` (ImageLuma8 of width x height samples, made
// non-const) becomes its indices, which point into its samples, and the value of its plane cell,
// which must be new and empty. One buffer serves both, so neither a read of the plane nor a write
// into the indices that holds them alone copies it.
void hold_index_plane(PalettedData& p, SharedDynamic plane) noexcept;
// Whether the indices may be written where they lie: the image alone holds them, or they are its
// plane (`hold_index_plane`), which only they and its plane cell hold, and which such a write
// keeps whole.
[[nodiscard]] bool indices_held_alone(const PalettedData& p) noexcept;

// A colour put into a palette image, resolved: its index value and, where it took a new entry,
// the palette state that holds it, which labels the image with the write that uses it (so a put
// that fails leaves the palette as it was).
struct PreparedPut {
    PutPixelValue value;
    std::optional<PaletteState> palette;
};

// A palette state put on a concrete image; a Paletted image holds an absent palette or
// alpha as empty.
void set_palette_state(LoadedData& l, PaletteState s);
void set_palette_state(PalettedData& p, PaletteState s);

struct SourceData {
    std::shared_ptr<const SourceInfo> info;  // null when absent: mode and size then need a decode
    std::shared_ptr<const EncodedSource> source;
    std::shared_ptr<DynamicCell> decoded;
    std::optional<ImageFormat> source_format;
};

// A persistent list of pending operations: appending makes a new node over the
// old one, so images derived from one another share the common part.
class PipelineOps {
public:
    struct Node;
    struct Flat;

    PipelineOps(const PipelineOps&) = default;
    PipelineOps(PipelineOps&&) noexcept = default;
    PipelineOps& operator=(const PipelineOps&) = default;
    PipelineOps& operator=(PipelineOps&&) noexcept = default;
    ~PipelineOps();

    // The placeholder list: no operation, chain length 0, mode preserving.
    [[nodiscard]] static PipelineOps empty();
    [[nodiscard]] static PipelineOps one(pipeline::PipelineOp op);
    // A new list over this one; the prefix is carried over.
    [[nodiscard]] PipelineOps append(pipeline::PipelineOp op) const;

    // The operations oldest first, flattened once per list and shared by its copies.
    [[nodiscard]] std::span<const pipeline::PipelineOp> as_slice() const;
    // The operations from the `first`-th on, oldest first: the flattened list's when it is made,
    // else copied into `scratch` from the nodes, so a list asked only for its last records
    // keeps no copy of the others.
    [[nodiscard]] std::span<const pipeline::PipelineOp> tail(std::size_t first,
                                                             std::vector<pipeline::PipelineOp>& scratch) const;
    // Whether a record satisfies `pred`, asked from the newest back to the first that does, so
    // a list whose last records answer is not walked further (nor flattened).
    [[nodiscard]] bool any_from_newest(const std::function<bool(const pipeline::PipelineOp&)>& pred) const;
    // Whether the newest `count` records (at most the list's length) all satisfy `pred`, asked from
    // the newest back to the first that does not.
    [[nodiscard]] bool newest_all(std::size_t count, bool (*pred)(const pipeline::PipelineOp&) noexcept) const noexcept;
    // How many first records this list and `other` share as the same records (appended to
    // one list); 0 for lists made apart.
    [[nodiscard]] std::size_t shared_length(const PipelineOps& other) const;
    // This list's first `length` records (at most its length) as a list of its own, without
    // a prefix.
    [[nodiscard]] PipelineOps first(std::size_t length) const;
    // This list without its first `dropped` records (fewer than its length), without a prefix:
    // its nodes and flattened records shared, nothing made (a pass in place that stopped is left
    // holding the rest of its list without allocating). Lists made from it keep the cut.
    [[nodiscard]] PipelineOps without_first(std::size_t dropped) const noexcept;
    [[nodiscard]] std::size_t chain_length() const noexcept;
    // Whether every operation of the list keeps the image mode.
    [[nodiscard]] bool mode_preserving() const noexcept;
    // The operation appended last; null for the empty list.
    [[nodiscard]] const pipeline::PipelineOp* back() const noexcept;
    // The list's last node, as an identity: lists ending at one node hold the same records (a
    // list cut by without_first holds the only image over its base, so no list of the graph it
    // is in ends at one of its nodes uncut).
    [[nodiscard]] const void* node_identity() const noexcept { return node_.get(); }

    // An earlier Pipeline over the same base whose list is the first operations of
    // this one: evaluated (kept without a prefix of its own), or the first records this
    // list shares with an image one of its records holds (`push_op`); evaluation may
    // start from its result where this list would reach those operations by the same road.
    std::shared_ptr<const Image> prefix;

private:
    explicit PipelineOps(std::shared_ptr<const Node> node, std::size_t dropped = 0);
    std::shared_ptr<const Node> node_;
    // Held by this list and its copies, not by its node: the longer lists made from it
    // share the node, and would otherwise each keep a flattened copy of their records.
    std::shared_ptr<Flat> flat_;  // null for the empty list
    // The records of the node chain, from its first, that are not this list's (without_first).
    std::size_t dropped_ = 0;
};

struct PipelineData {
    PipelineData() = default;
    PipelineData(const PipelineData&) = default;
    PipelineData(PipelineData&&) noexcept = default;
    PipelineData& operator=(const PipelineData&) = default;
    PipelineData& operator=(PipelineData&&) noexcept = default;
    ~PipelineData();

    std::optional<std::string> pending_mode;  // overrides every computed mode
    std::optional<std::vector<std::uint8_t>> pending_palette;
    std::optional<std::vector<std::uint8_t>> pending_palette_alpha;
    PaletteTransparency pending_transparency;  // with the two above, the result's palette state
    std::shared_ptr<const Image> base;         // never null
    PipelineOps ops = PipelineOps::empty();
    // Never null: a new Pipeline gets three new cells (appending may fill the size and mode
    // ones from the answers of the list appended to).
    std::shared_ptr<DynamicCell> result_cache = std::make_shared<DynamicCell>();
    std::shared_ptr<SizeCell> size_cache = std::make_shared<SizeCell>();
    std::shared_ptr<ModeCell> mode_cache = std::make_shared<ModeCell>();
    std::uint8_t backend_lock = BACKEND_LOCK_NONE;
    std::optional<ImageFormat> source_format;
    // Set on a pin of a list that draws, made before that list was read: the unpinned list's
    // result cell, which the pin reads when it holds pixels and otherwise fills with its own draw.
    std::shared_ptr<DynamicCell> drawn_for;
};

class Image {
public:
    using State = std::variant<LoadedData, PalettedData, SourceData, PipelineData>;

    // An empty 0 x 0 "L" image.
    Image();
    Image(LoadedData d) : state_(std::move(d)) {}     // NOLINT: implicit by design
    Image(PalettedData d) : state_(std::move(d)) {}   // NOLINT
    Image(SourceData d) : state_(std::move(d)) {}     // NOLINT
    Image(PipelineData d) : state_(std::move(d)) {}   // NOLINT

    // An image of one colour; the colour's bytes, from the least significant, are the
    // channel values. An unknown mode is a ValueError "unrecognized image mode".
    [[nodiscard]] static Result<Image> new_(std::uint32_t width, std::uint32_t height, std::string_view mode,
                                            std::uint32_t colour);
    [[nodiscard]] static Image from_dynamic(raster::dynamic::DynamicImage pixels,
                                            std::optional<std::string> explicit_mode = std::nullopt);
    [[nodiscard]] static Image from_shared_dynamic(SharedDynamic pixels,
                                                   std::optional<std::string> explicit_mode = std::nullopt);
    // A generator's buffer under a mode name: "P" becomes a Paletted image over the
    // buffer's grey plane; "1", "F" and "I" keep their name as explicit mode.
    [[nodiscard]] static Image from_generated_dynamic(raster::dynamic::DynamicImage pixels, std::string_view mode);
    [[nodiscard]] static Result<Image> new_palette_index(std::uint32_t width, std::uint32_t height,
                                                         std::uint8_t index);

    // A clone whose source format is cleared.
    [[nodiscard]] Image copy() const;

    [[nodiscard]] ImageState state() const noexcept { return static_cast<ImageState>(state_.index()); }
    [[nodiscard]] const State& data() const noexcept { return state_; }
    [[nodiscard]] State& data_mut() noexcept { return state_; }
    [[nodiscard]] const LoadedData* loaded() const noexcept { return std::get_if<LoadedData>(&state_); }
    [[nodiscard]] const PalettedData* paletted() const noexcept { return std::get_if<PalettedData>(&state_); }
    [[nodiscard]] const SourceData* source() const noexcept { return std::get_if<SourceData>(&state_); }
    [[nodiscard]] const PipelineData* pipeline() const noexcept { return std::get_if<PipelineData>(&state_); }

    // Loaded explicit mode, Pipeline pending mode, "P" for Paletted, absent for Source.
    [[nodiscard]] std::optional<std::string_view> explicit_mode() const noexcept;
    // The mode string these pixels carry into a list that holds them: the explicit mode, and
    // for an opened file the one its decoded image gets ("P" for a palette file).
    [[nodiscard]] std::optional<std::string> carried_mode() const;
    [[nodiscard]] Result<std::string> mode() const;
    // The mode name of this image once evaluated to a buffer of `variant`.
    [[nodiscard]] std::string mode_from_materialized(raster::dynamic::DynamicVariant variant) const;
    [[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>> size() const;
    // Whether mode() and size() answer from what the image holds, evaluating nothing and waiting
    // on no cell another thread may be filling.
    [[nodiscard]] bool mode_at_hand() const noexcept;
    [[nodiscard]] bool size_at_hand() const noexcept;

    [[nodiscard]] std::optional<std::vector<std::uint8_t>> palette() const;
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> palette_alpha() const;
    // As palette(), but a Paletted image answers with its operational palette.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> extract_palette() const;
    // Paletted, a Source inspected as P8, or a mode string of exactly "P".
    [[nodiscard]] bool has_palette_mode() const;
    // A palette image: has_palette_mode, or a mode string of "PA".
    [[nodiscard]] bool is_palette_image() const;
    // "RGB" or "RGBA" for a palette image, else absent.
    [[nodiscard]] std::optional<std::string_view> palette_mode() const;
    // The opened file's transparency while it applies to this palette image (its palette state's).
    [[nodiscard]] PaletteTransparency pending_palette_transparency() const;
    // The palette state: extract_palette, palette_alpha and pending_palette_transparency.
    [[nodiscard]] PaletteState palette_state() const;
    // The palette state of this image with `op` appended: the one rule every road reads
    // (pipeline.cpp).
    [[nodiscard]] PaletteState palette_state_after(const pipeline::PipelineOp& op) const;
    [[nodiscard]] bool has_transparency_data() const;

    [[nodiscard]] std::optional<ImageFormat> source_format() const noexcept;
    [[nodiscard]] std::optional<std::string_view> format_name() const;
    // The ICC profile of the newest ConvertLab pending here or in a base.
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> pipeline_lab_icc_profile() const;

    // The pixels: a Loaded buffer, the index plane of a Paletted image, the cached
    // result of a Source or Pipeline. Never copies.
    [[nodiscard]] Result<SharedDynamic> materialized_shared() const;

    // The pixels of a Loaded image for writing, copied first when another image
    // shares them; null in the other states.
    [[nodiscard]] raster::dynamic::DynamicImage* loaded_pixels_mut();
    // The indices of a Paletted image for writing, copied first when another image shares them,
    // and held as its plane (`hold_index_plane`), so a read of the plane after the write copies
    // nothing; empty in the other states and where the indices do not match the size.
    [[nodiscard]] std::span<std::uint8_t> paletted_indices_mut();

    // ---- bands and alpha (bands.cpp) ----

    // The band names of the mode; an unknown mode has none.
    [[nodiscard]] Result<std::vector<std::string>> getbands() const;
    // One band as a new image (a clone without format for palette images).
    [[nodiscard]] Result<Image> getchannel(std::uint32_t channel) const;
    // Every pixel's alpha set to one value; replaces this image on success.
    [[nodiscard]] Status putalpha(std::uint8_t alpha);
    // The alpha band from an "L" or "1" image of the same size.
    [[nodiscard]] Status putalpha_data(const Image& alpha_image);
    // A grey image over a row-major mask of one byte per pixel (taken over, not copied).
    [[nodiscard]] static Result<Image> from_luma_mask(std::uint32_t width, std::uint32_t height,
                                                      std::vector<std::uint8_t> mask);

    // ---- raw bytes and pixel sequences (bytes.cpp) ----

    [[nodiscard]] Result<std::vector<std::uint8_t>> tobytes() const;
    // The raw mode selects only "1" packing and "I;16B" byte order; it never converts.
    [[nodiscard]] Result<std::vector<std::uint8_t>> tobytes_formatted(std::string_view rawmode) const;
    // As tobytes, but "1" gives one byte (0 or 255) per pixel.
    [[nodiscard]] Result<std::vector<std::uint8_t>> tobytes_unpacked() const;
    // An image from raw bytes; the first form copies, the second takes over data of
    // exactly the needed length.
    [[nodiscard]] static Result<Image> frombytes_with_data(std::string_view mode, std::uint32_t width,
                                                           std::uint32_t height, std::span<const std::uint8_t> data);
    [[nodiscard]] static Result<Image> frombytes_with_data(std::string_view mode, std::uint32_t width,
                                                           std::uint32_t height, std::vector<std::uint8_t>&& data);
    // All bands interleaved as bytes, or one band.
    [[nodiscard]] Result<std::vector<std::uint8_t>> getdata(std::optional<std::int32_t> band) const;

    // ---- palettes (palette.cpp) ----

    // Installs a palette given in raw mode "RGB", "RGBA" or "LA"; "L" becomes "P",
    // "LA" becomes "PA". The pixels stay where they lie: a palette image's indices, or a pending
    // palette list as it stands; another image is evaluated and its plane labelled.
    [[nodiscard]] Status putpalette(std::span<const std::uint8_t> data, std::string_view rawmode);
    [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> getpalette_with_input(
        std::optional<std::string_view> rawmode) const;
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> getpalette_rgba() const;
    // The index of colour r + 256 g + 65536 b, found or allocated (never a reserved
    // index for a new entry); the grown palette is returned, not installed.
    [[nodiscard]] Result<PaletteResolution> resolve_palette_color_with_reserved(
        std::uint32_t rgb, std::span<const std::int32_t> reserved) const;
    // A colour written into a palette image as its index value, with the palette state that
    // holds it where it takes a new entry (installed by the write, `putpixel_prepared`). Other
    // images get the value back. Where a full palette takes the colour, the indices' counts a
    // Paletted image keeps are made first.
    [[nodiscard]] Result<PreparedPut> prepare_putpixel_palette(PutPixelValue value,
                                                               std::span<const std::int32_t> reserved);
    // Whether that asks which indices the pixels hold: a colour new to a palette without a free
    // entry.
    [[nodiscard]] bool palette_put_reads_indices(const PutPixelValue& value,
                                                 std::span<const std::int32_t> reserved) const;
    // A new "P" image whose index i takes old index dest_map[i].
    [[nodiscard]] Result<Image> remap_palette_with_source(
        std::span<const std::uint8_t> dest_map, std::optional<std::span<const std::uint8_t>> source_palette) const;

    // ---- pixel and data writes (write.cpp) ----

    [[nodiscard]] Status putpixel_value(std::uint32_t x, std::uint32_t y, PutPixelValue value);
    // The write of a prepared put: its record, labelled with the palette state the put takes, all
    // made before the image changes.
    [[nodiscard]] Status putpixel_prepared(std::uint32_t x, std::uint32_t y, PreparedPut put);
    [[nodiscard]] Status putpixel(std::uint32_t x, std::uint32_t y, std::uint8_t c0, std::uint8_t c1, std::uint8_t c2,
                                  std::uint8_t c3);
    [[nodiscard]] Status putpixel_mode(std::uint32_t x, std::uint32_t y, std::uint8_t value, std::string_view mode);
    [[nodiscard]] Status putpixel_mode_scalar(std::uint32_t x, std::uint32_t y, std::string_view mode, double value);
    [[nodiscard]] Status putpixel_l16(std::uint32_t x, std::uint32_t y, std::int64_t value);
    // Whether a put into this image of `mode` ("I", "F" or 16-bit grey) appends a record rather
    // than being written at once: where the image is pending (until it holds more records than
    // an evaluation and a copy of it cost), or shares its pixels with another image. Either way
    // the image keeps its source format.
    [[nodiscard]] bool put_appends(std::string_view mode) const;
    [[nodiscard]] Status putdata_value_at(std::uint64_t position, const PutDataValue& value, double scale,
                                          double offset);
    // The values written in place at `first`, `first` + 1, ...: those before the first that does
    // not fit the mode are written and that one's error returned. Everything it allocates (the
    // encoding, the image made concrete, pixels another image shares copied) comes before its
    // first write, so a shortage leaves the image as it was.
    [[nodiscard]] Status putdata_run_at(std::uint64_t first, std::span<const PutDataValue> values, double scale,
                                        double offset);
    [[nodiscard]] Status putdata(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Status putdata_values(std::span<const PutDataValue> values, double scale, double offset);
    // Whether integers are packed colours for this mode, and the band count they carry.
    [[nodiscard]] Result<std::pair<bool, unsigned>> putdata_value_kind() const;
    [[nodiscard]] Status putdata_input(const PutDataInput& input, double scale, double offset);
    // Putdata from a byte string; false: not handled, the caller takes the general road.
    [[nodiscard]] Result<bool> putdata_bytes_fast_path(std::span<const std::uint8_t> bytes, std::uint64_t count,
                                                       double scale, double offset);
    [[nodiscard]] Result<bool> putdata_shared_bytes_fast_path(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                              std::uint64_t count, double scale, double offset);

    // ---- statistics (stats.cpp) ----

    // The entropy of the 8-bit histogram, counting only pixels where the mask is non-zero.
    [[nodiscard]] Result<double> entropy_with_mask(const Image* mask) const;

    // ---- opening, encoding and metadata (io.cpp, metadata.cpp) ----

    // A Source image over encoded bytes: detected and inspected, not decoded. With
    // `formats`, the detected format must be one of them (every name must parse).
    [[nodiscard]] static Result<Image> open_bytes_with_formats(std::vector<std::uint8_t> bytes,
                                                               const std::optional<std::vector<std::string>>& formats);
    // The codec image an encoder receives: pixels, size, colour type and mode, and
    // for "P" images the palette padded to 256 entries with its alpha table.
    [[nodiscard]] Result<tarnwick::types::DecodedImage> decoded_for_encoding() const;
    // The same codec image, its pixels (a palette image's indices) lent from `owner` where they
    // are stored as the codec reads them; `owner` (possibly null) must outlive every use of `image`.
    struct EncodingView {
        tarnwick::types::DecodedImage image;
        std::shared_ptr<const void> owner;
    };
    [[nodiscard]] Result<EncodingView> borrowed_for_encoding() const;
    // The inspection record of the image or of the image its base chain rests on.
    [[nodiscard]] std::optional<SourceInfo> image_info() const;
    // The raw EXIF block, shared with the image it comes from; null when there is none.
    [[nodiscard]] SharedBytes getexif() const;
    // getexif, with an empty block as absent (null).
    [[nodiscard]] SharedBytes exif_metadata() const;
    // Whether getexif answers without reading an opened file's bytes (and so without waiting on
    // another thread that reads them).
    [[nodiscard]] bool exif_at_hand() const noexcept;
    // The info entries the source format reports, then transparency and ICC profile.
    [[nodiscard]] ImageInfoEntries compatibility_info() const;
    // Moves pending palette transparency into the palette alpha; on failure the
    // image is unchanged.
    [[nodiscard]] Status apply_transparency();

    // ---- pending list and evaluation (pipeline.cpp, eval.cpp) ----

    // A new Pipeline image: this image with `op` appended, extending this image's
    // list where the palette rules allow; never fails.
    [[nodiscard]] Image push_op(pipeline::PipelineOp op) const;
    // Whether `op` may run on the palette indices of this palette source and keep
    // its palette.
    [[nodiscard]] bool is_palette_safe_op_for_source(const pipeline::PipelineOp& op) const;
    // Pins a back end (0 CPU, 1 GPU, 2 SIMD) on this Pipeline and, copy on write, on
    // every image its base chain and operations reference; drops its result cache.
    void lock_backend_recursive(std::uint8_t backend);

    // materialized_shared, plus the storage check of "I" and "F" images.
    [[nodiscard]] Result<SharedDynamic> materialized_shared_for_ops() const;
    // An owned copy of the checked pixels.
    [[nodiscard]] Result<raster::dynamic::DynamicImage> materialize() const;
    // The pixels another operation should see: palettes expanded to colours.
    [[nodiscard]] Result<raster::dynamic::DynamicImage> materialize_for_ops() const;

    // Replaces a Source or Pipeline by the concrete image it evaluates to; on
    // failure the image is left as it was.
    [[nodiscard]] Status load();
    // The image load() would leave, built aside: this image is unchanged (a concrete one
    // gives a clone), so a caller can put it in place in one step of its own.
    [[nodiscard]] Result<Image> load_aside() const;
    // As load_aside, for a caller that writes into the result and then puts it in this image's
    // place: a pending image's evaluated pixels leave its own result cell where only it holds the
    // cell (it stays whole: pending, to be evaluated again), so the result holds them alone and a
    // write needs no copy of them.
    [[nodiscard]] Result<Image> load_aside_for_writing();
    // Where this image is a pending list of records that only write into their input (pixels,
    // data, alpha, pastes, composites, drawing) over a concrete image only it holds, whose pixels
    // (a palette image's indices) only that image holds, and the host runs it: makes the images
    // the records read, then writes the records into those pixels where they lie and becomes the
    // concrete image load() leaves, so a write and its evaluation cost what they write. No fork splits the writes. False, the
    // image as it was, where that does not hold or what the records read cannot be made (the
    // ordinary evaluation reports that). Who holds the list is told as the pass runs: `twin`, an
    // image holding a copy of this very list (the same result cell) over a loaded base, which no
    // one else reads meanwhile, may hold that base too, and is left as this image is left (the
    // concrete image, or the records left over the same base), so neither holds a list the other
    // wrote.
    [[nodiscard]] Result<bool> load_in_place(Image* twin = nullptr);
    // Whether load_in_place may apply, told from who holds what alone (the records and the plan
    // are not looked at): a pending list over a concrete image only it (and `twin`) holds, whose
    // pixels only that image holds, nothing of it evaluated yet.
    [[nodiscard]] bool may_load_in_place(const Image* twin = nullptr) const noexcept;
    // As may_load_in_place, and every image the records read is made already (concrete, or its
    // result at hand): load_in_place would then evaluate nothing but the writes, for a call that
    // evaluates nothing itself.
    [[nodiscard]] bool may_load_in_place_alone(const Image* twin = nullptr) const;
    // Whether this is a pending image whose evaluated pixels its result holds, so that load_aside
    // takes them without evaluating or waiting.
    [[nodiscard]] bool evaluated_at_hand() const noexcept;
    // A concrete copy; this image is unchanged.
    [[nodiscard]] Result<Image> materialized_branch() const;
    // Evaluates `ops` over `base` afresh: no cache is read or written at any level.
    [[nodiscard]] static Result<SharedDynamic> evaluate_pipeline_uncached(
        const Image& base, std::span<const pipeline::PipelineOp> ops, std::optional<std::string_view> pending_mode,
        std::uint8_t backend_lock);

    // Runs `ops` (planned by `plan`) on `pixels`, the materialised buffer of `base`,
    // taking the palette road when `base` is a palette image.
    [[nodiscard]] static Result<SharedDynamic> evaluate_pipeline_with_image(
        const Image& base, SharedDynamic pixels, std::span<const pipeline::PipelineOp> ops,
        std::optional<std::string_view> pending_mode, const compute::ExecutionPlan& plan);

private:
    // A put of a value `prepare_putpixel_palette` leaves as it is or resolved to an index.
    [[nodiscard]] Status put_resolved(std::uint32_t x, std::uint32_t y, PutPixelValue value);

    State state_;
};

// The palette a Paletted image works with: a decoded file's entries without the zeros
// they are padded with (`file_palette_bytes`), else the image's own.
[[nodiscard]] std::vector<std::uint8_t> operational_palette(const PalettedData& p);

// Where the evaluation of `d` may start from its prefix image's result: the records
// that result covers and the label the back ends give it within `d`'s list.
struct PrefixStart {
    std::size_t length = 0;
    std::optional<std::string> label;
};
// Absent when there is no prefix or it cannot serve `d`: its result is not the pixels
// `d`'s own evaluation holds after those records (a palette list that runs them on
// colours where the prefix ran them on indices, or on another palette).
[[nodiscard]] Result<std::optional<PrefixStart>> prefix_start(const PipelineData& d);

// A new empty mode cell.
[[nodiscard]] std::shared_ptr<ModeCell> pipeline_mode_cache();

// Mode names: of a buffer layout ("L", "LA", "RGB", "RGBA", "I;16") and the codec
// mode byte the constructors store for it.
[[nodiscard]] std::string_view variant_mode_name(raster::dynamic::DynamicVariant v) noexcept;
[[nodiscard]] std::uint8_t variant_codec_mode(raster::dynamic::DynamicVariant v) noexcept;

// ---- pending modes, sizes and palette expansion (pipeline.cpp, eval.cpp) ----

// The size after `op` given the size before; absent when only evaluation can tell.
[[nodiscard]] std::optional<Size> known_pipeline_op_size(const pipeline::PipelineOp& op, Size before);
// Whether `op` over an empty image of `before` gives an empty image: its size rule says so, or
// (where only evaluation can tell the size) it keeps the size or the part an operand shares.
// False for a non-empty `before`.
[[nodiscard]] bool keeps_empty(const pipeline::PipelineOp& op, Size before);

// A concrete image over decoded pixels, shaped by the file's inspection record
// (a P8 record with a palette gives a Paletted image).
[[nodiscard]] Result<Image> image_from_materialized(SharedDynamic pixels, std::optional<ImageFormat> format,
                                                    std::shared_ptr<const SourceInfo> info, SharedBytes exif);
// The value of a filled result cell; InternalError when it was never filled.
[[nodiscard]] Result<SharedDynamic> take_cached_materialization(std::shared_ptr<DynamicCell> cell);

// An executor's result handed back in the storage of `target` (8-bit layouts only;
// other targets get the result unchanged).
[[nodiscard]] raster::dynamic::DynamicImage preserve_mode(raster::dynamic::DynamicVariant target,
                                                          raster::dynamic::DynamicImage result);
// Index plane to colours: ImageRgba8 when `alpha` is not empty, else ImageRgb8.
// Entries beyond the palette are black, beyond the alpha table opaque.
[[nodiscard]] Result<raster::dynamic::DynamicImage> expand_palette(const raster::buffer::Luma8Buffer& indices,
                                                                   std::span<const std::uint8_t> palette,
                                                                   std::span<const std::uint8_t> alpha);
// Index-and-alpha plane to ImageRgba8 through a 256-entry colour table.
[[nodiscard]] Result<raster::dynamic::DynamicImage> expand_palette_alpha(const raster::buffer::LumaA8Buffer& plane,
                                                                         std::span<const std::uint8_t> palette);

// Adds `n` steps to the walks `testing::walk_steps` counts, once a walk: the image model's own,
// and a back end batch's point-table fold, whose steps are the records whose tables it composes.
void count_walk_steps(std::size_t n) noexcept;

namespace testing {
// Pending lists evaluated so far in this process (each filling its result cell once).
[[nodiscard]] std::uint64_t evaluations() noexcept;
// Steps taken so far by the walks over lists and the images they hold: the nodes stepped to find
// where two lists part (`PipelineOps::shared_length`, `first`), the held images an evaluation's
// walk visits, the records the mode rule steps through and those whose tables a batch's
// point-table fold composes, so that a walk repeated or grown with its length shows.
[[nodiscard]] std::uint64_t walk_steps() noexcept;
// Index planes copied so far: a palette image's indices into a plane to read, or a decoded frame
// into indices.
[[nodiscard]] std::uint64_t index_planes() noexcept;
// Passes so far over a palette image's whole index plane to tell which indices its pixels hold.
[[nodiscard]] std::uint64_t index_scans() noexcept;
}  // namespace testing

}  // namespace zarvel::image
