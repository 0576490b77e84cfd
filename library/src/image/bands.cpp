// Band names and counts of the modes, and the modes that cannot take an alpha band.

#include "image/bands.hpp"

#include <array>
#include <string>

#include "checked_dims.hpp"
#include "image/image.hpp"
#include "image/pending.hpp"

namespace zarvel::image {

namespace {

// One row of the mode table: `names` has room for four, and only the first `count` are bands; the
// remaining slots are empty views.
struct ModeBands {
    std::string_view mode;
    std::array<std::string_view, 4> names;
    std::size_t count;
};

// "LA" and "La", like "RGBA" and "RGBa", differ only in the case of the last letter, so lookups
// here must stay case-sensitive.
constexpr std::array<ModeBands, 20> MODE_BANDS{{
    {"1", {"1"}, 1},
    {"L", {"L"}, 1},
    {"P", {"P"}, 1},
    {"I", {"I"}, 1},
    {"F", {"F"}, 1},
    {"I;16", {"I"}, 1},
    {"I;16L", {"I"}, 1},
    {"I;16B", {"I"}, 1},
    {"I;16N", {"I"}, 1},
    {"LA", {"L", "A"}, 2},
    {"La", {"L", "a"}, 2},
    {"PA", {"P", "A"}, 2},
    {"RGB", {"R", "G", "B"}, 3},
    {"HSV", {"H", "S", "V"}, 3},
    {"LAB", {"L", "A", "B"}, 3},
    {"YCbCr", {"Y", "Cb", "Cr"}, 3},
    {"RGBA", {"R", "G", "B", "A"}, 4},
    {"RGBa", {"R", "G", "B", "a"}, 4},
    {"RGBX", {"R", "G", "B", "X"}, 4},
    {"CMYK", {"C", "M", "Y", "K"}, 4},
}};

// The pointer leads into the constant table, so it stays valid for the whole program; null means
// the mode is not listed.
const ModeBands* find_mode(std::string_view mode) noexcept {
    for (const auto& m : MODE_BANDS) {
        if (m.mode == mode) return &m;
    }
    return nullptr;
}

// The alpha operations accept the modes with a code from L up to CMYK.
Result<pipeline::PixelMode> putalpha_mode_code(const std::string& mode) {
    // Asked first so that the error can name the mode to convert to: "HSV" gives "conversion from
    // HSV to RGBA not supported".
    if (const auto target = putalpha_conversion_target(mode)) {
        return std::unexpected(
            error::value_error("conversion from " + mode + " to " + std::string(*target) + " not supported"));
    }
    const auto code = pipeline::pixel_mode_from_name(mode);
    // Compares enum values, so which modes pass depends on the order of PixelMode; a mode placed
    // after CMYK is refused.
    if (static_cast<std::uint32_t>(code) > static_cast<std::uint32_t>(pipeline::PixelMode::CMYK)) {
        return std::unexpected(error::value_error("unsupported putalpha mode: " + mode));
    }
    return code;
}

}  // namespace

// The span views the constant table, so it outlives the `mode` argument. It covers `count` names
// only: "LA" gives two, not four.
std::span<const std::string_view> band_names(std::string_view mode) noexcept {
    const ModeBands* m = find_mode(mode);
    if (m == nullptr) return {};
    return std::span<const std::string_view>(m->names.data(), m->count);
}

// For an unlisted mode this disagrees with band_names, which gives no names while this gives 4, so
// neither should be used to size the other.
unsigned zarvel_band_count(std::string_view mode) noexcept {
    const ModeBands* m = find_mode(mode);
    return m == nullptr ? 4u : static_cast<unsigned>(m->count);
}

// An absent result does not mean the mode takes an alpha band: an unknown name also ends here, and
// putalpha_mode_code still tests its code.
std::optional<std::string_view> putalpha_conversion_target(std::string_view mode) noexcept {
    if (mode == "1" || mode == "I" || mode == "F" || detail::is_i16_mode(mode)) return "LA";
    if (mode == "HSV" || mode == "YCbCr") return "RGBA";
    return std::nullopt;
}

// Copies the names into strings the caller owns; a mode missing from the table gives an empty
// list, not an error.
Result<std::vector<std::string>> Image::getbands() const {
    const std::string mode = ZV_TRY(this->mode());
    const auto names = band_names(mode);
    return std::vector<std::string>(names.begin(), names.end());
}

// "I" and "F" are refused because each pixel is one four-byte value kept in RGBA storage, so a
// channel would be a single byte of a number.
Result<Image> Image::getchannel(std::uint32_t channel) const {
    const std::string mode = ZV_TRY(this->mode());
    if (mode == "F" || mode == "I") return std::unexpected(error::value_error("image has wrong mode"));
    // The band count is the storage's, so the pixels are needed even though the
    // result itself stays pending.
    const SharedDynamic px = ZV_TRY(materialized_shared());
    if (channel >= px->channels()) return std::unexpected(error::value_error("band index out of range"));
    // Comes after the range check, so a band that does not exist is an error for a palette image
    // too.
    if (has_palette_mode()) return copy();
    // The range check above keeps `channel` below the storage's channel count, so the narrowing
    // cast loses nothing.
    return push_op(pipeline::PipelineOp::ExtractBand{static_cast<std::uint8_t>(channel)});
}

// The mode is checked before *this is replaced, so a refused call leaves the image as it was.
Status Image::putalpha(std::uint8_t alpha) {
    const std::string mode = ZV_TRY(this->mode());
    const auto code = ZV_TRY(putalpha_mode_code(mode));
    *this = push_op(pipeline::PipelineOp::PutAlpha{alpha, code});
    return {};
}

Status Image::putalpha_data(const Image& alpha_image) {
    // Checked in this order so a wrong alpha mode is reported before a size mismatch,
    // and both before the target's mode.
    const SharedDynamic alpha = ZV_TRY(alpha_image.materialized_shared_for_ops());
    const std::string alpha_mode = ZV_TRY(alpha_image.mode());
    // "1" is accepted beside "L" because to_luma8 below turns either into one byte per pixel.
    if (alpha_mode != "L" && alpha_mode != "1") return std::unexpected(error::value_error("illegal image mode"));
    const auto size = ZV_TRY(this->size());
    if (alpha->dimensions() != size) return std::unexpected(error::value_error("images do not match"));
    // Captured now: later changes to the alpha image do not reach the result.
    auto grey = std::make_shared<raster::dynamic::DynamicImage>(alpha->to_luma8());
    const std::string mode = ZV_TRY(this->mode());
    // The last step that can fail; *this is assigned only after it, so every error leaves the
    // target unchanged.
    const auto code = ZV_TRY(putalpha_mode_code(mode));
    *this = push_op(pipeline::PipelineOp::PutAlphaData{code, std::move(grey)});
    return {};
}

// The mask holds one byte per pixel, row after row, with no padding: 4 x 3 needs exactly 12 bytes,
// and a longer mask is refused as well as a shorter one.
Result<Image> Image::from_luma_mask(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> mask) {
    const std::uint64_t expected = std::uint64_t{width} * height;  // both below 2^32
    if (mask.size() != expected) {
        return std::unexpected(error::value_error("mask byte length mismatch: expected " + std::to_string(expected) +
                                                  ", got " + std::to_string(mask.size())));
    }
    // The length is known to match by now, so a missing buffer is reported as too many pixels.
    auto buffer = raster::buffer::Luma8Buffer::from_raw(width, height, std::move(mask));
    if (!buffer) return std::unexpected(checked_dims::max_pixels_error(expected));
    return from_dynamic(raster::dynamic::DynamicImage(std::move(*buffer)));
}

}  // namespace zarvel::image
