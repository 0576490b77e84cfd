// Rotate: the filter check of rotations, the centre and translation checks, and the lowering into a
// Rotate record.

#include "ops/rotate.hpp"

#include <cmath>
#include <string_view>

#include "pending_op.hpp"

namespace zarvel::ops::rotate {

namespace {

using image::Image;

error::VekError index_error(std::string m) { return {error::VekErrorKind::IndexError, std::move(m)}; }

// The filter code of a rotation's resample input; absent when it selects none
// of nearest, bilinear and bicubic.
std::optional<std::uint8_t> rotate_filter(const resize::ResampleInput& r) {
    if (std::holds_alternative<std::monostate>(r)) return std::uint8_t{0};
    if (const auto* n = std::get_if<std::int64_t>(&r)) {
        if (*n == 0) return std::uint8_t{0};
        if (*n == 2) return std::uint8_t{1};
        if (*n == 3) return std::uint8_t{2};
        return std::nullopt;
    }
    const std::string& name = std::get<std::string>(r);
    if (name == "NEAREST") return std::uint8_t{0};
    if (name == "BILINEAR") return std::uint8_t{1};
    if (name == "BICUBIC") return std::uint8_t{2};
    return std::nullopt;
}

}  // namespace

Status RotatePointInput::validate() const {
    if (const auto* v = std::get_if<std::vector<double>>(&value)) {
        if (v->size() < 2) return std::unexpected(index_error("tuple index out of range"));
        return {};
    }
    if (const auto* o = std::get_if<RotatePointOther>(&value)) {
        return std::unexpected(error::type_error("'" + o->type_name + "' object is not subscriptable"));
    }
    return {};
}

bool RotatePointInput::truth() const noexcept {
    if (const auto* v = std::get_if<std::vector<double>>(&value)) return !v->empty();
    if (const auto* o = std::get_if<RotatePointOther>(&value)) return o->truth;
    return false;
}

std::optional<std::pair<double, double>> RotatePointInput::pair() const {
    if (const auto* v = std::get_if<std::vector<double>>(&value); v && v->size() >= 2) {
        return std::pair{(*v)[0], (*v)[1]};
    }
    return std::nullopt;
}

Result<bool> normalize_python_rotate_at_angle(const resize::ResampleInput& resample, bool expand, double angle) {
    const double a = std::fmod(angle, 360.0);
    if (a == 0.0) return expand;
    if (std::holds_alternative<std::monostate>(resample)) {
        return std::unexpected(error::value_error(transform::unknown_three_filter_message("None")));
    }
    if (rotate_filter(resample)) return expand;
    if (const auto* n = std::get_if<std::int64_t>(&resample)) {
        ZV_TRY_VOID(transform::three_filter_code(*n));
        return expand;  // not reached: every number left here is refused
    }
    return std::unexpected(
        error::value_error(transform::unknown_three_filter_message(std::get<std::string>(resample))));
}

Result<Image> rotate_with_input(const Image& image, const RotateRequest& req) {
    // The expanded size is computed from the angle, which must then be finite; an
    // infinity reduces to NaN on the way, hence the one text for both.
    if (req.expand && !std::isfinite(req.angle)) {
        return std::unexpected(error::value_error("cannot convert float NaN to integer"));
    }
    const double a = std::fmod(req.angle, 360.0);
    const bool expand = ZV_TRY(normalize_python_rotate_at_angle(req.resample, req.expand, req.angle));

    // Past the check, an input that selects no filter is possible only for whole turns.
    const std::optional<std::uint8_t> chosen = rotate_filter(req.resample);
    std::uint8_t filter = chosen.value_or(0);
    bool nearest = chosen && *chosen == 0;
    const std::string mode = ZV_TRY(image.mode());
    if (!nearest && (mode == "1" || mode == "P")) {
        filter = 0;
        nearest = true;
    }

    pipeline::OptionalColour fill;
    if (req.fillcolor) {
        const transform::TransformFill f = ZV_TRY(transform::public_transform_fill(image, *req.fillcolor));
        std::uint32_t v = f.value;
        if (mode == "LA" || mode == "La" || mode == "PA") {
            const std::uint32_t b0 = v & 0xFFu;
            const std::uint32_t b1 = (v >> 8) & 0xFFu;
            v = b0 | (b0 << 8) | (b0 << 16) | (b1 << 24);
        }
        fill = v;
    }

    if (req.center.truth() || req.translate.truth()) {
        ZV_TRY_VOID(req.center.validate());
        ZV_TRY_VOID(req.translate.validate());
    }

    double r = std::fmod(a, 360.0);
    if (r < 0.0) r += 360.0;

    pipeline::PipelineOp::Rotate record;
    record.filter = filter;
    record.expand = expand;
    record.fill = fill;
    record.nearest_only = nearest;
    record.angle = r;
    record.center = req.center.pair();
    record.translate = req.translate.pair();
    return image.push_op(record);
}

}  // namespace zarvel::ops::rotate
