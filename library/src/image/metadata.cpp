// Metadata of an image: the inspection record, the EXIF block, the info entries
// of the source format, and palette transparency moved into the palette alpha.

#include <algorithm>

#include "image/image.hpp"
#include "image/info.hpp"
#include "pending_op.hpp"

namespace zarvel::image {

namespace {

// Walks the bases of a pipeline down to the first image that is not one. The result refers into
// the chain held by `im`, so it must not outlive `im`.
const Image& innermost(const Image& im) {
    const Image* cur = &im;
    while (const auto* p = cur->pipeline()) cur = p->base.get();
    return *cur;
}

// Hands back the address of the state's own pointer, so there are two nulls to check: no state
// that keeps a record, and a state whose record is empty.
const std::shared_ptr<const SourceInfo>* info_field(const Image& im) {
    if (const auto* l = im.loaded()) return &l->info;
    if (const auto* p = im.paletted()) return &p->info;
    if (const auto* s = im.source()) return &s->info;
    return nullptr;
}

// The first APP1 segment's EXIF payload ("Exif\0\0" and what follows), or null.
SharedBytes jpeg_exif(std::span<const std::uint8_t> b) {
    // The loop relies on this size check: `at` starts at 2 and never passes the end, so `b.size()
    // - at` cannot wrap around.
    if (b.size() < 6 || b[0] != 0xFF || b[1] != 0xD8) return nullptr;
    std::size_t at = 2;
    while (b.size() - at >= 4) {
        // Bytes between segments are skipped one at a time until the next 0xFF.
        if (b[at] != 0xFF) {
            at += 1;
            continue;
        }
        const std::uint8_t marker = b[at + 1];
        // These markers stand alone, with no length field after them, so reading one would take
        // unrelated bytes for a size.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        // Image data or the end of the file follows, so the search for metadata stops here.
        if (marker == 0xD9 || marker == 0xDA) return nullptr;
        // The length is big-endian and counts its own two bytes: 00 10 gives 16, a payload of 14
        // bytes from `at + 4`, and the next marker at `at + 18`.
        const std::size_t len = (std::size_t{b[at + 2]} << 8) | b[at + 3];
        // at + 2 + len cannot overflow: both are far below SIZE_MAX.
        if (len < 2 || at + 2 + len > b.size()) return nullptr;
        if (marker == 0xE1) {
            const auto payload = b.subspan(at + 4, len - 2);
            static constexpr std::uint8_t EXIF[6] = {'E', 'x', 'i', 'f', 0, 0};
            // A signature with nothing after it counts as no EXIF. The size test comes first,
            // which keeps the comparison inside the payload.
            if (payload.size() >= 7 && std::equal(EXIF, EXIF + 6, payload.begin())) {
                return std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
            }
            return nullptr;
        }
        at += 2 + len;
    }
    return nullptr;
}

// Asks without starting a decode or an evaluation. An absent or unfilled cell, or one that holds
// an error, answers false; states that hold their pixels directly answer true.
bool pixels_available(const Image& im) {
    const std::shared_ptr<DynamicCell>* cell = nullptr;
    if (const auto* s = im.source()) cell = &s->decoded;
    else if (const auto* p = im.pipeline()) cell = &p->result_cache;
    else return true;
    const auto* r = *cell ? (*cell)->get() : nullptr;
    return r != nullptr && r->has_value();
}

ImageInfoValue int_value(std::int64_t v) { return {v}; }
ImageInfoValue pair_value(std::int64_t a, std::int64_t b) { return {ImageInfoValue::IntTuple{{a, b}}}; }
ImageInfoValue text_value(std::string s) { return {std::move(s)}; }

}  // namespace

// Returns a copy, so a caller may edit the record without changing it for other images that share
// it.
std::optional<SourceInfo> Image::image_info() const {
    const auto* field = info_field(innermost(*this));
    if (field == nullptr || !*field) return std::nullopt;
    return **field;
}

SharedBytes Image::getexif() const {
    const Image& root = innermost(*this);
    if (const auto* l = root.loaded()) return l->exif;
    if (const auto* p = root.paletted()) return p->exif;
    const auto* s = root.source();
    // The detected format of the bytes, not the reported one, which copies clear.
    if (s == nullptr || !s->source || !s->source->bytes) return nullptr;
    switch (s->source->format) {
        case ImageFormat::Jpeg: {
            const EncodedSource& file = *s->source;
            // The scan's result stays in the source's cell, which is what `exif_at_hand` looks at.
            return file.exif->get_or_init([&file] { return jpeg_exif(*file.bytes); });
        }
        // A TIFF's EXIF is the whole file: the opened bytes themselves, never a copy.
        case ImageFormat::Tiff: return s->source->bytes;
        default: return nullptr;
    }
}

// False only for a JPEG source whose segments are not yet scanned; in the other cases `getexif`
// has no parsing to do.
bool Image::exif_at_hand() const noexcept {
    const SourceData* s = innermost(*this).source();
    return s == nullptr || !s->source || s->source->format != ImageFormat::Jpeg || s->source->exif->is_initialized();
}

// Folds an empty block into null, so callers need a single test before they dereference.
SharedBytes Image::exif_metadata() const {
    auto exif = getexif();
    if (exif && exif->empty()) return nullptr;
    return exif;
}

ImageInfoEntries Image::compatibility_info() const {
    ImageInfoEntries out;
    std::optional<ImageFormat> format = source_format();
    if (!format) {
        // An image that no longer reports a format still gets its entries, through the format kept
        // in its inspection record.
        if (const auto info = image_info()) format = info->format;
    }
    if (format) {
        switch (*format) {
            case ImageFormat::Jpeg: {
                out.emplace_back("jfif", int_value(257));
                out.emplace_back("jfif_version", pair_value(1, 1));
                out.emplace_back("jfif_unit", int_value(0));
                out.emplace_back("jfif_density", pair_value(1, 1));
                // The dpi entry depends on the EXIF block too: without one, neither is listed.
                if (const auto exif = exif_metadata()) {
                    out.emplace_back("dpi", pair_value(72, 72));
                    out.emplace_back("exif", ImageInfoValue{ImageInfoValue::Bytes{*exif}});
                }
                break;
            }
            case ImageFormat::Gif: {
                ImageInfoEntries version;
                version.emplace_back("kind", text_value("bytes"));
                version.emplace_back("encoding", text_value("base64"));
                version.emplace_back("data", text_value("R0lGODdh"));
                out.emplace_back("version", ImageInfoValue{ImageInfoValue::Dict{std::move(version)}});
                out.emplace_back("background", int_value(0));
                break;
            }
            case ImageFormat::Bmp:
                out.emplace_back("dpi", ImageInfoValue{std::vector<double>{96.01194815354799, 96.01194815354799}});
                out.emplace_back("compression", int_value(0));
                break;
            case ImageFormat::WebP:
                out.emplace_back("loop", int_value(1));
                out.emplace_back("background", ImageInfoValue{ImageInfoValue::IntTuple{{255, 255, 255, 255}}});
                // These two entries appear only once this image's own pixels are there, so the
                // list can grow after a load. For a pipeline it is its own result that counts, not
                // its base's.
                if (pixels_available(*this)) {
                    out.emplace_back("timestamp", int_value(0));
                    out.emplace_back("duration", int_value(0));
                }
                break;
            case ImageFormat::Tiff:
                out.emplace_back("compression", text_value("raw"));
                out.emplace_back("dpi", ImageInfoValue{std::vector<std::int64_t>{1, 1}});
                out.emplace_back("resolution", ImageInfoValue{std::vector<std::int64_t>{1, 1}});
                break;
            case ImageFormat::Png:
            case ImageFormat::Ico:
            case ImageFormat::Avif: break;
        }
    }
    // Independent of the format above: a single index becomes an integer, a table becomes bytes,
    // and with neither there is no entry.
    const auto transparency = pending_palette_transparency();
    if (const auto* index = std::get_if<TransparentIndex>(&transparency)) {
        out.emplace_back("transparency", int_value(static_cast<std::int64_t>(index->index)));
    } else if (const auto* table = std::get_if<std::vector<std::uint8_t>>(&transparency)) {
        out.emplace_back("transparency", ImageInfoValue{ImageInfoValue::Bytes{*table}});
    }
    if (const auto* p = pipeline(); p && p->pending_mode == "LAB") {
        if (const auto icc = pipeline_lab_icc_profile(); icc && !icc->empty()) {
            out.emplace_back("icc_profile", ImageInfoValue{ImageInfoValue::Bytes{{icc->begin(), icc->end()}}});
        }
    }
    return out;
}

// Moves pending transparency into the palette alpha, and succeeds without change where there is
// none or the image is not indexed. `state_` is written only after the steps that can return an
// error, so a failed call leaves it as it was.
Status Image::apply_transparency() {
    const auto transparency = pending_palette_transparency();
    if (std::holds_alternative<std::monostate>(transparency)) return {};
    const bool indexed = paletted() || (loaded() && loaded()->explicit_mode == "P") ||
                         (pipeline() && pipeline()->pending_mode == "P") ||
                         (source() && source()->info && info_mode(*source()->info) == codec_mode::P8);
    if (!indexed) return {};
    // The image's own entries: a decoded file's palette is padded to 256 once loaded, and
    // the alpha must not grow with the padding, or what is saved would depend on load().
    auto palette_bytes = extract_palette();
    if (!palette_bytes) return {};
    const std::size_t entries = palette_bytes->size() / 3;
    std::vector<std::uint8_t> alpha = palette_alpha().value_or(std::vector<std::uint8_t>{});
    // One alpha per entry, with missing ones opaque. With four entries, a stored {10} becomes {10,
    // 255, 255, 255}, and transparent index 2 then gives {10, 255, 0, 255}.
    alpha.resize(entries, 255);
    const auto out_of_range = [] {
        return std::unexpected(error::VekError(error::VekErrorKind::IndexError, "list assignment index out of range"));
    };
    if (const auto* index = std::get_if<TransparentIndex>(&transparency)) {
        if (index->index >= entries) return out_of_range();
        alpha[index->index] = 0;
    } else {
        const auto& table = std::get<std::vector<std::uint8_t>>(transparency);
        // A table as long as the palette still fits; a shorter one overwrites only the first
        // entries and the rest keep their alpha.
        if (table.size() > entries) return out_of_range();
        std::copy(table.begin(), table.end(), alpha.begin());
    }

    // The inspection record with its transparency table emptied.
    std::shared_ptr<const SourceInfo> info;
    if (auto record = image_info()) {
        if (record->palette) record->palette->alpha.clear();
        info = std::make_shared<const SourceInfo>(std::move(*record));
    }
    // A Paletted image keeps its indices and changes in place. The alpha is set and the
    // transparency cleared together, so a second call finds nothing pending.
    if (auto* p = std::get_if<PalettedData>(&state_)) {
        p->palette_alpha = std::move(alpha);
        p->transparency = std::monostate{};
        if (p->info) p->info = std::move(info);
        return {};
    }
    // Other states need real pixels before they can become Paletted, and producing them may fail.
    const SharedDynamic px = ZV_TRY(materialized_shared_for_ops());
    auto plane = px->to_luma8();
    PalettedData d;
    d.width = plane.width();
    d.height = plane.height();
    d.indices = shared_indices(std::move(plane).into_raw());
    d.palette = std::move(*palette_bytes);
    d.palette_alpha = std::move(alpha);
    // The EXIF block and the format are read through the current state, so both must be taken
    // before `state_` is replaced below.
    d.exif = exif_metadata();
    d.info = std::move(info);
    d.index_image = std::make_shared<DynamicCell>();
    d.source_format = source_format();
    state_ = std::move(d);
    return {};
}

}  // namespace zarvel::image
