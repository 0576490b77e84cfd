// Palette access: installing, reading, resolving colours to entries and remapping.

#include <algorithm>
#include <array>
#include <string>

#include "image/image.hpp"
#include "image/internal.hpp"
#include "image/pending.hpp"

namespace zarvel::image {

namespace {

using Bytes = std::vector<std::uint8_t>;
using raster::dynamic::DynamicVariant;
namespace rb = raster::buffer;

bool is_reserved(std::span<const std::int32_t> reserved, std::size_t index) {
    return std::any_of(reserved.begin(), reserved.end(),
                       [index](std::int32_t r) { return r >= 0 && static_cast<std::size_t>(r) == index; });
}

// The first index of complete `width`-byte entries whose first `match` bytes equal `colour`.
std::optional<std::size_t> find_entry(std::span<const std::uint8_t> palette, std::size_t width,
                                      std::span<const std::uint8_t> colour) {
    for (std::size_t i = 0; (i + 1) * width <= palette.size(); ++i) {
        if (std::equal(colour.begin(), colour.end(), palette.begin() + static_cast<std::ptrdiff_t>(i * width))) {
            return i;
        }
    }
    return std::nullopt;
}

// Stores `entry` at `index`, growing the palette with opaque black entries up to it,
// so the index handed back always holds the colour.
void store_entry(Bytes& palette, std::size_t width, std::size_t index, std::span<const std::uint8_t> entry) {
    const std::size_t count = palette.size() / width;
    palette.resize(std::max(count, index + 1) * width, 0);
    if (width == 4) {
        for (std::size_t i = count; i < index; ++i) palette[4 * i + 3] = 255;
    }
    std::copy(entry.begin(), entry.end(), palette.begin() + static_cast<std::ptrdiff_t>(index * width));
}

using Used = std::array<bool, 256>;

Used used_of(const IndexCounts& c) {
    Used used{};
    for (std::size_t i = 0; i < 256; ++i) used[i] = c.pixels[i] != 0;
    return used;
}

// Bytes that occur in a palette image's raw bytes (its indices, and a "PA" image's alpha), read
// where they lie, or told by the counts a Paletted image keeps of its indices.
Result<Used> used_indices(const Image& im) {
    if (const auto* p = im.paletted()) {
        if (const IndexCounts* c = index_counts_of(*p)) return used_of(*c);
        return used_of(*counted_indices(p->indices));
    }
    Used used{};
    const SharedDynamic px = ZV_TRY(im.materialized_shared());
    internal::count_index_scan();
    for (const std::uint8_t b : px->as_bytes()) used[b] = true;
    return used;
}

// The same, a Paletted image keeping the counts it makes, so that the next put asks nothing of
// its indices.
Result<Used> used_indices_kept(Image& im) {
    auto* p = std::get_if<PalettedData>(&im.data_mut());
    if (p == nullptr || index_counts_of(*p) != nullptr) return used_indices(im);
    std::shared_ptr<const IndexCounts> counts = counted_indices(p->indices);
    p->index_counts = counts;
    return used_of(*counts);
}

// The first index from `count` up to 255 that is not reserved.
std::optional<std::size_t> first_free_after(std::size_t count, std::span<const std::int32_t> reserved) {
    for (std::size_t i = count; i < 256; ++i) {
        if (!is_reserved(reserved, i)) return i;
    }
    return std::nullopt;
}

bool is_pa(const Image& im) { return im.explicit_mode() == std::optional<std::string_view>("PA"); }

// Whether a putpalette may relabel the pending list `d` of `im` (of `mode`) as it stands: a list
// labelled as a palette image whose records run on its indices, which no palette reads, and with
// nothing evaluated yet to keep. A list that draws random values keeps its one draw, which its
// evaluation gives; over an opened file the concrete image carries the metadata it always has.
bool relabels_pending(const Image& im, const PipelineData& d, const std::string& mode) {
    if (d.pending_mode != mode || !im.is_palette_image() || d.drawn_for || d.result_cache->is_initialized()) {
        return false;
    }
    if (const pipeline::PipelineOp* last = d.ops.back(); last != nullptr && pipeline::draws_random(*last)) return false;
    return detail::innermost_base(im).source() == nullptr;
}

error::VekError too_many_colours() { return error::value_error("cannot allocate more than 256 colors"); }

// The palette state of raw entries `width` bytes each ("RGB" 3, "RGBA" 4, "LA" 2), as putpalette
// labels an image with them: a file's transparency ends there.
PaletteState state_of_entries(std::span<const std::uint8_t> data, std::size_t width) {
    const std::size_t entries = data.size() / width;
    Bytes palette(entries * 3);
    Bytes alpha;
    if (width != 3) alpha.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::uint8_t* e = data.data() + i * width;
        if (width == 2) {
            palette[3 * i] = palette[3 * i + 1] = palette[3 * i + 2] = e[0];
            alpha[i] = e[1];
        } else {
            std::copy(e, e + 3, palette.begin() + static_cast<std::ptrdiff_t>(3 * i));
            if (width == 4) alpha[i] = e[3];
        }
    }
    return PaletteState{std::move(palette), std::move(alpha), std::monostate{}};
}

// `resolve_palette_color_with_reserved`, asking `used` which indices the pixels hold where only
// that tells a free entry.
template <class UsedIndices>
Result<PaletteResolution> resolve_colour(const Image& im, std::uint32_t rgb, std::span<const std::int32_t> reserved,
                                         UsedIndices&& used_indices) {
    const std::array<std::uint8_t, 3> colour{static_cast<std::uint8_t>(rgb), static_cast<std::uint8_t>(rgb >> 8),
                                             static_cast<std::uint8_t>(rgb >> 16)};
    Bytes palette = im.extract_palette().value_or(Bytes{});
    if (const auto found = find_entry(palette, 3, colour)) {
        return PaletteResolution{static_cast<std::uint8_t>(*found), std::nullopt};
    }
    const std::size_t count = palette.size() / 3;
    if (palette.size() < 768) {
        if (const auto free = first_free_after(count, reserved)) {
            palette.resize(count * 3);  // a partial trailing triple is not an entry
            store_entry(palette, 3, *free, colour);
            return PaletteResolution{static_cast<std::uint8_t>(*free), std::move(palette)};
        }
    }
    const Used used = ZV_TRY(used_indices());
    const auto alpha = im.palette_alpha();
    const bool zero_transparent = alpha && alpha->size() == 1 && (*alpha)[0] == 0;
    for (std::size_t i = 256; i-- > 0;) {
        if (used[i] || is_reserved(reserved, i) || (i == 0 && zero_transparent)) continue;
        if (i >= count) palette.resize(count * 3);
        store_entry(palette, 3, i, colour);
        return PaletteResolution{static_cast<std::uint8_t>(i), std::move(palette)};
    }
    return std::unexpected(too_many_colours());
}

// `prepare_putpixel_palette`, asking `used` as `resolve_colour` does; absent where the value
// passes as it is (never copied: a copy short of memory would be one more thing to undo).
template <class UsedIndices>
Result<std::optional<PreparedPut>> prepared_put(const Image& im, const PutPixelValue& value,
                                                std::span<const std::int32_t> reserved, UsedIndices&& used_indices) {
    if (!im.is_palette_image()) return std::nullopt;
    const bool pa = is_pa(im);
    const bool rgba_palette = im.palette_mode() == std::optional<std::string_view>("RGBA");
    const auto index_value = [pa](std::size_t index, std::int64_t alpha) {
        if (pa) return PutPixelValue{std::vector<std::int64_t>{static_cast<std::int64_t>(index), alpha}};
        return PutPixelValue{static_cast<std::int64_t>(index)};
    };

    if (const auto* floats = std::get_if<std::vector<double>>(&value.value)) {
        // Floats only find existing entries; nothing is allocated for them.
        std::vector<double> sought = *floats;
        const std::size_t width = rgba_palette ? 4 : 3;
        if (rgba_palette && sought.size() == 3) sought.push_back(255.0);
        const Bytes entries = (rgba_palette ? im.getpalette_rgba() : im.extract_palette()).value_or(Bytes{});
        const std::size_t count = entries.size() / width;
        if (sought.size() == width) {
            for (std::size_t i = 0; i < count; ++i) {
                bool equal = true;
                for (std::size_t k = 0; k < width; ++k) equal = equal && sought[k] == entries[i * width + k];
                if (equal) return PreparedPut{index_value(i, 255), std::nullopt};
            }
        }
        if (pa && count >= 256) return std::unexpected(too_many_colours());
        return std::unexpected(error::type_error("'float' object cannot be interpreted as an integer"));
    }

    const auto* ints = std::get_if<std::vector<std::int64_t>>(&value.value);
    if (ints == nullptr || (ints->size() != 3 && ints->size() != 4)) return std::nullopt;
    const auto& t = *ints;
    const std::int64_t alpha = t.size() == 4 ? t[3] : 255;
    if (alpha != 255 && !pa && !rgba_palette) {
        return std::unexpected(error::value_error("cannot add non-opaque RGBA color to RGB palette"));
    }
    if (pa) {
        const std::size_t width = rgba_palette ? 4 : 3;
        const Bytes entries = (rgba_palette ? im.getpalette_rgba() : im.extract_palette()).value_or(Bytes{});
        if (entries.size() / width >= 256) {
            for (std::size_t i = 0; (i + 1) * width <= entries.size(); ++i) {
                const std::uint8_t* e = entries.data() + i * width;
                if (e[0] == t[0] && e[1] == t[1] && e[2] == t[2] && (width == 3 || e[3] == 255)) {
                    return PreparedPut{index_value(i, alpha), std::nullopt};
                }
            }
            return std::unexpected(too_many_colours());
        }
    }
    const auto in_byte_range = [](std::int64_t v) { return v >= 0 && v <= 255; };
    if (!in_byte_range(t[0]) || !in_byte_range(t[1]) || !in_byte_range(t[2])) {
        return std::unexpected(error::value_error("bytes must be in range(0, 256)"));
    }
    const std::array<std::uint8_t, 3> rgb{static_cast<std::uint8_t>(t[0]), static_cast<std::uint8_t>(t[1]),
                                          static_cast<std::uint8_t>(t[2])};

    if (rgba_palette) {
        if (!pa && !in_byte_range(alpha)) return std::unexpected(error::value_error("bytes must be in range(0, 256)"));
        const std::array<std::uint8_t, 4> sought{rgb[0], rgb[1], rgb[2],
                                                 pa ? std::uint8_t{255} : static_cast<std::uint8_t>(alpha)};
        Bytes quads = im.getpalette_rgba().value_or(Bytes{});
        if (const auto found = find_entry(quads, 4, sought)) {
            return PreparedPut{index_value(*found, alpha), std::nullopt};
        }
        const std::size_t count = quads.size() / 4;
        std::size_t free = 256;  // none
        if (count < 256) free = first_free_after(count, reserved).value_or(256);
        if (free == 256) {
            if (pa) return std::unexpected(too_many_colours());
            const Used used = ZV_TRY(used_indices());
            for (std::size_t i = 256; i-- > 0 && free == 256;) {
                if (!used[i] && !is_reserved(reserved, i)) free = i;
            }
            if (free == 256) return std::unexpected(too_many_colours());
        }
        store_entry(quads, 4, free, sought);
        return PreparedPut{index_value(free, alpha), state_of_entries(quads, 4)};
    }
    auto resolved = ZV_TRY(resolve_colour(
        im, std::uint32_t{rgb[0]} | std::uint32_t{rgb[1]} << 8 | std::uint32_t{rgb[2]} << 16, reserved, used_indices));
    std::optional<PaletteState> grown;
    if (resolved.new_palette) grown = state_of_entries(*resolved.new_palette, 3);
    return PreparedPut{index_value(resolved.index, alpha), std::move(grown)};
}

}  // namespace

Status Image::putpalette(std::span<const std::uint8_t> data, std::string_view rawmode) {
    // Held in its Result: GCC 12 misreads a string moved out of ZV_TRY here as uninitialised.
    const auto mode_result = this->mode();
    if (!mode_result) return std::unexpected(mode_result.error());
    const std::string& mode = *mode_result;
    if (mode != "L" && mode != "P" && mode != "LA" && mode != "PA") {
        return std::unexpected(error::value_error("illegal image mode"));
    }
    std::size_t width = 0;
    if (rawmode == "RGB") width = 3;
    else if (rawmode == "RGBA") width = 4;
    else if (rawmode == "LA") width = 2;
    else return std::unexpected(error::value_error("unrecognized raw mode"));
    if (data.size() / width > 256) return std::unexpected(error::value_error("invalid palette size"));

    PaletteState state = state_of_entries(data, width);
    const bool with_alpha = mode == "LA" || mode == "PA";

    // A palette is a label of the pixels: the indices (with their alpha band) stay where they lie
    // and only the label changes, whatever state holds them.
    if (const auto* p = paletted()) {
        PalettedData d = *p;
        set_palette_state(d, std::move(state));
        *this = Image(std::move(d));
        return {};
    }
    if (const auto* d = pipeline(); d && relabels_pending(*this, *d, mode)) {
        PipelineData r = *d;
        r.pending_palette = std::move(state.palette);
        r.pending_palette_alpha = std::move(state.alpha);
        r.pending_transparency = std::monostate{};
        // Its own result cell: the list's pixels are another image's under another palette.
        r.result_cache = std::make_shared<DynamicCell>();
        *this = Image(std::move(r));
        return {};
    }

    // Metadata comes from the concrete image the chain rests on.
    const Image& root = detail::innermost_base(*this);
    std::shared_ptr<const SourceInfo> info;
    SharedBytes exif;
    if (const auto* l = root.loaded()) {
        info = l->info;
        exif = l->exif;
    } else if (const auto* p = root.paletted()) {
        info = p->info;
        exif = p->exif;
    } else if (const auto* s = root.source()) {
        info = s->info;
    }
    const auto format = source_format();

    const SharedDynamic px = ZV_TRY(materialized_shared_for_ops());
    if (with_alpha) {
        LoadedData d;
        d.pixels = px->variant() == DynamicVariant::ImageLumaA8 ? px : internal::share(px->to_luma_alpha8());
        d.image_mode = variant_codec_mode(d.pixels->variant());
        d.explicit_mode = "PA";
        set_palette_state(d, std::move(state));
        d.exif = std::move(exif);
        d.info = std::move(info);
        d.source_format = format;
        *this = Image(std::move(d));
        return {};
    }
    const auto [w, h] = px->dimensions();
    PalettedData d;
    d.index_image = std::make_shared<DynamicCell>();
    const auto* plane = px->as<rb::Luma8Buffer>();
    if (plane != nullptr && plane->samples().size() == std::size_t{w} * h) {
        // The grey plane is the index plane: the palette image holds it as its indices and its
        // filled plane cell, as a decoded palette file's frame is held.
        hold_index_plane(d, px);
    } else {
        internal::count_index_plane();
        d.indices = shared_indices(px->to_luma8().into_raw());
        d.width = w;
        d.height = h;
    }
    set_palette_state(d, std::move(state));
    d.exif = std::move(exif);
    d.info = std::move(info);
    d.source_format = format;
    *this = Image(std::move(d));
    return {};
}

std::optional<std::vector<std::uint8_t>> Image::getpalette_rgba() const {
    const auto palette = extract_palette();
    if (!palette) return std::nullopt;
    // Transparency recorded by the file wins over the alpha list.
    std::optional<Bytes> alpha;
    if (std::holds_alternative<std::monostate>(pending_palette_transparency())) alpha = palette_alpha();
    const std::size_t entries = palette->size() / 3;
    Bytes out(entries * 4);
    for (std::size_t i = 0; i < entries; ++i) {
        std::copy_n(palette->begin() + static_cast<std::ptrdiff_t>(3 * i), 3,
                    out.begin() + static_cast<std::ptrdiff_t>(4 * i));
        out[4 * i + 3] = alpha && i < alpha->size() ? (*alpha)[i] : 255;
    }
    return out;
}

Result<std::optional<std::vector<std::uint8_t>>> Image::getpalette_with_input(
    std::optional<std::string_view> rawmode) const {
    const std::string_view raw = rawmode ? *rawmode : palette_mode().value_or("RGB");
    const auto palette = extract_palette();
    if (!palette) {
        const auto mode = this->mode();
        if (!mode) return std::unexpected(mode.error());
        if (*mode == "P" || *mode == "PA") return std::optional<Bytes>(Bytes{});
        return std::optional<Bytes>();
    }
    const std::size_t entries = palette->size() / 3;
    if (raw == "RGB") return std::optional<Bytes>(*palette);
    if (raw == "RGBA") return getpalette_rgba();
    if (raw == "RGBX") {
        if (std::holds_alternative<std::monostate>(pending_palette_transparency())) {
            const auto alpha = palette_alpha();
            if (alpha && !alpha->empty()) return std::unexpected(error::value_error("unrecognized raw mode"));
        }
        Bytes out(entries * 4, 255);
        for (std::size_t i = 0; i < entries; ++i) {
            std::copy_n(palette->begin() + static_cast<std::ptrdiff_t>(3 * i), 3,
                        out.begin() + static_cast<std::ptrdiff_t>(4 * i));
        }
        return std::optional<Bytes>(std::move(out));
    }
    if (raw == "R" || raw == "G" || raw == "B") {
        const std::size_t channel = raw == "R" ? 0 : raw == "G" ? 1 : 2;
        Bytes out(entries);
        for (std::size_t i = 0; i < entries; ++i) out[i] = (*palette)[3 * i + channel];
        return std::optional<Bytes>(std::move(out));
    }
    return std::unexpected(error::value_error("unrecognized raw mode"));
}

Result<PaletteResolution> Image::resolve_palette_color_with_reserved(std::uint32_t rgb,
                                                                     std::span<const std::int32_t> reserved) const {
    return resolve_colour(*this, rgb, reserved, [this] { return used_indices(*this); });
}

Result<PreparedPut> Image::prepare_putpixel_palette(PutPixelValue value, std::span<const std::int32_t> reserved) {
    auto prepared = ZV_TRY(prepared_put(*this, value, reserved, [this] { return used_indices_kept(*this); }));
    if (!prepared) return PreparedPut{std::move(value), std::nullopt};
    return std::move(*prepared);
}

bool Image::palette_put_reads_indices(const PutPixelValue& value, std::span<const std::int32_t> reserved) const {
    bool asked = false;
    // Every index held: the question ends there, its answer unused.
    (void)prepared_put(*this, value, reserved, [&asked]() -> Result<Used> {
        asked = true;
        Used all;
        all.fill(true);
        return all;
    });
    return asked;
}

namespace internal {

PaletteState remapped_palette_state(const Image& image, const pipeline::PipelineOp::RemapPalette& r) {
    const auto mode = image.mode();
    const bool own_palette = mode && *mode == "P";
    Bytes source;
    std::size_t width = 3;
    if (r.source_palette) {
        source = *r.source_palette;
        if (source.size() > 768) width = 4;
    } else if (own_palette) {
        source = image.extract_palette().value_or(Bytes{});
    } else {
        source.resize(768);
        for (std::size_t i = 0; i < 768; ++i) source[i] = static_cast<std::uint8_t>(i / 3);
    }
    const std::span<const std::uint8_t> dest_map = r.dest_map ? std::span<const std::uint8_t>(*r.dest_map)
                                                              : std::span<const std::uint8_t>{};

    PaletteState out;
    Bytes& palette = out.palette.emplace();
    Bytes rgba_alpha;
    palette.reserve(dest_map.size() * 3);
    for (const std::uint8_t d : dest_map) {
        const std::size_t at = std::size_t{d} * width;
        if (at + width > source.size()) continue;
        palette.insert(palette.end(), source.begin() + static_cast<std::ptrdiff_t>(at),
                       source.begin() + static_cast<std::ptrdiff_t>(at + 3));
        if (width == 4) rgba_alpha.push_back(source[at + 3]);
    }
    // The alpha of the entries picked; a file's transparency is part of that alpha, which
    // the new palette carries as its own.
    if (width == 4) {
        out.alpha = std::move(rgba_alpha);
    } else if (own_palette && !r.source_palette) {
        const auto old = image.palette_alpha();
        if (old && !old->empty()) {
            Bytes remapped(dest_map.size());
            for (std::size_t i = 0; i < dest_map.size(); ++i) {
                remapped[i] = dest_map[i] < old->size() ? (*old)[dest_map[i]] : 255;
            }
            out.alpha = std::move(remapped);
        }
    }
    return out;
}

}  // namespace internal

Result<Image> Image::remap_palette_with_source(std::span<const std::uint8_t> dest_map,
                                               std::optional<std::span<const std::uint8_t>> source_palette) const {
    const std::string mode = ZV_TRY(this->mode());
    if (mode != "L" && mode != "P") return std::unexpected(error::value_error("illegal image mode"));
    if (dest_map.size() > 256) return std::unexpected(error::value_error("byte must be in range(0, 256)"));
    Image out = push_op(pipeline::PipelineOp::RemapPalette{
        std::make_shared<const Bytes>(dest_map.begin(), dest_map.end()),
        source_palette ? std::make_shared<const Bytes>(source_palette->begin(), source_palette->end()) : nullptr});
    std::get<PipelineData>(out.data_mut()).pending_mode = "P";
    return out;
}

}  // namespace zarvel::image
