// 3D colour tables: validation and flattening of the table a caller gives, the splice the table
// generators use for each callback answer, and the filter entry that appends the Color3DLut record.

#include "ops/color_lut.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "ops/filter.hpp"

namespace zarvel::ops::param_filters {

namespace {

// Lets a caller's colour table reach an image as one deferred record. Both
// color3dlut_prepare_table overloads check sizes and channels first, then the length, and return a
// flat copy; color3dlut runs the flat one after checking the modes and wraps the result in a
// Color3DLut record over the image. color3dlut_assign_callback_values stands apart and edits a
// table in place while it is being generated.
std::string length_message(const pipeline::Size3& size, std::uint32_t channels, std::size_t length) {
    return "The table should have either channels * size**3 float items or size**3 items of channels-sized tuples "
           "with floats. Table should be: " +
           std::to_string(channels) + "x" + std::to_string(size[0]) + "x" + std::to_string(size[1]) + "x" +
           std::to_string(size[2]) + ". Actual length: " + std::to_string(length);
}

bool is_lut_mode(std::string_view m) { return m == "RGB" || m == "RGBA" || m == "CMYK"; }

}  // namespace

Status color3dlut_check_sizes(const pipeline::Size3& size, std::uint32_t channels) {
    // The bounds also keep later products small: the largest table has 65 * 65 * 65 * 4 = 1098500
    // values, the smallest 2 * 2 * 2 * 3 = 24.
    for (const std::uint32_t s : size) {
        if (s < 2 || s > 65) return std::unexpected(error::value_error("Size should be in [2, 65] range."));
    }
    if (channels != 3 && channels != 4) {
        return std::unexpected(error::value_error("Only 3 or 4 output channels are supported"));
    }
    return {};
}

Result<std::vector<double>> color3dlut_prepare_table(std::span<const double> flat, const pipeline::Size3& size,
                                                     std::uint32_t channels) {
    ZV_TRY_VOID(color3dlut_check_sizes(size, channels));
    // The size_t cast on the first factor makes the whole product size_t. The sizes must have been
    // checked by then, or it would have no bound.
    const std::size_t want = std::size_t{size[0]} * size[1] * size[2] * channels;
    if (flat.empty() || flat.size() != want) {
        return std::unexpected(error::value_error(length_message(size, channels, flat.size())));
    }
    return std::vector<double>(flat.begin(), flat.end());
}

Result<std::vector<double>> color3dlut_prepare_table(std::span<const std::vector<double>> tuples,
                                                     const pipeline::Size3& size, std::uint32_t channels) {
    ZV_TRY_VOID(color3dlut_check_sizes(size, channels));
    // Tuple lengths are checked before the total, so a single wrong tuple is reported as such and
    // not as a wrong table length. It also makes tuples.size() * channels the true number of
    // values.
    for (const auto& t : tuples) {
        if (t.size() != channels) {
            return std::unexpected(error::value_error("The elements of the table should have a length of " +
                                                      std::to_string(channels) + "."));
        }
    }
    const std::size_t want = std::size_t{size[0]} * size[1] * size[2] * channels;
    // Counted in values, not tuples, to match the message: 8 tuples of 3 for a 2x2x2 table give
    // 24.
    const std::size_t length = tuples.size() * channels;
    if (length == 0 || length != want) {
        return std::unexpected(error::value_error(length_message(size, channels, length)));
    }
    std::vector<double> flat;
    flat.reserve(length);
    for (const auto& t : tuples) flat.insert(flat.end(), t.begin(), t.end());
    return flat;
}

void color3dlut_assign_callback_values(std::vector<double>& table, std::size_t start, std::size_t count,
                                       std::span<const double> values) {
    // start is clipped first so that table.size() - start cannot wrap below zero. A start past the
    // end leaves count at 0 and turns the call into an append.
    start = std::min(start, table.size());
    count = std::min(count, table.size() - start);
    // Equal counts overwrite in place, without moving the tail. values must not point into table,
    // since both the copy here and the insert below need a separate source.
    if (values.size() == count) {
        std::copy(values.begin(), values.end(), table.begin() + static_cast<std::ptrdiff_t>(start));
        return;
    }
    const auto first = table.begin() + static_cast<std::ptrdiff_t>(start);
    table.erase(first, first + static_cast<std::ptrdiff_t>(count));
    // erase invalidates iterators from the erased place on, so the position is computed afresh
    // from begin(). Replacing 3 values by 4 in a table of 24 leaves 25.
    table.insert(table.begin() + static_cast<std::ptrdiff_t>(start), values.begin(), values.end());
}

Result<image::Image> color3dlut(const image::Image& image, const pipeline::Size3& size, std::span<const double> table,
                                std::uint32_t channels, std::optional<std::string_view> target_mode) {
    ZV_TRY_VOID(filter::validate_filter(image, "Color3DLUT"));
    const std::string mode = ZV_TRY(image.mode());
    if (!is_lut_mode(mode)) return std::unexpected(error::value_error("image has wrong mode"));
    // Without a target mode the result keeps the source mode, which has already passed the check.
    const std::string target = target_mode ? std::string(*target_mode) : mode;
    if (!is_lut_mode(target)) return std::unexpected(error::value_error("unrecognized image mode"));
    auto flat = ZV_TRY(color3dlut_prepare_table(table, size, channels));
    const std::uint32_t target_bands = target == "RGB" ? 3 : 4;
    // A table may give fewer channels than the target has bands, but not more: 3 channels towards
    // "RGBA" pass, 4 towards "RGB" fail.
    if (target_bands < channels) return std::unexpected(error::value_error("image has wrong mode"));
    // Not an append: the whole image, pending list and all, becomes the base of a list of
    // this one record, labelled with the target (whose pixels the back ends hold as RGBA
    // words for "CMYK").
    image::PipelineData d;
    d.pending_mode = target;
    d.base = std::make_shared<const image::Image>(image);
    d.ops = image::PipelineOps::one(pipeline::PipelineOp::Color3DLut{
        size, channels, pipeline::pixel_mode_from_name(mode), pipeline::pixel_mode_from_name(target),
        std::make_shared<const std::vector<double>>(std::move(flat))});
    // The new pipeline starts with empty settings, so the source's backend lock has to be carried
    // over by hand or it would be lost for this step.
    if (const auto* p = image.pipeline()) d.backend_lock = p->backend_lock;
    return image::Image(std::move(d));
}

}  // namespace zarvel::ops::param_filters
