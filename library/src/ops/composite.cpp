// The two-image operations of the library side: checks of blend, merge and the channel operations,
// lowered into BlendModule, Merge and channel records.

#include "ops/composite.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "pending_op.hpp"

namespace zarvel::ops {

namespace {

// Pairs each operation with checks that run before anything is recorded. The chops functions only
// validate and leave the recording to their caller, while blend and merge validate and then push a
// record whose operands are held as shared images. Modes are compared by class or group, not by
// name, so operands of different modes can pass when their bands correspond. Errors come in a
// fixed order: unreadable mode, wrong mode or band count, mismatch between operands, and last the
// sizes.
bool one_of(std::string_view m, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), m) != set.end();
}

// Puts a copy of the Image object under shared ownership, so the record stays valid after the
// caller's reference is gone.
pipeline::SharedImage share(const image::Image& im) { return std::make_shared<const image::Image>(im); }

// The blend group of a mode, or 0.
int blend_group(std::string_view m) noexcept {
    // Modes in one group may be blended with each other, such as "RGB" with "HSV". The value 0
    // covers "1", "P", "PA", "I", "F" and the 16-bit modes, which blend refuses as a first image.
    if (m == "L") return 1;
    if (m == "LA" || m == "La") return 2;
    if (one_of(m, {"RGB", "YCbCr", "LAB", "HSV"})) return 3;
    if (one_of(m, {"RGBA", "RGBa", "RGBX", "CMYK"})) return 4;
    return 0;
}

bool i16_family(std::string_view m) noexcept { return one_of(m, {"I;16", "I;16L", "I;16B", "I;16N"}); }

// The storage code a Merge record carries for a target mode.
std::uint8_t merge_code(std::string_view m) noexcept {
    if (m == "L") return 0;
    // Several modes share one code, so the code alone cannot give back the target's name. That is
    // why merge also stores the mode string in the record.
    if (one_of(m, {"LA", "La", "PA"})) return 1;
    if (m == "RGB" || m == "LAB") return 2;
    if (one_of(m, {"RGBA", "RGBX", "RGBa"})) return 3;
    if (m == "CMYK") return 4;
    if (m == "YCbCr") return 5;
    if (m == "HSV") return 6;
    if (m == "I" || i16_family(m)) return 7;
    if (m == "F") return 8;
    if (m == "P") return 9;
    // Among the targets that validate_merge_shape lets through, only "1" reaches this line.
    return 10;
}

}  // namespace

namespace chops {

// Differs from blend_group: "1" and "P" have a class here, while "LAB" has none. "1", "L" and "P"
// share class 1, so they may be mixed.
std::optional<int> binary_mode_class(std::string_view m) noexcept {
    if (one_of(m, {"1", "L", "P"})) return 1;
    if (one_of(m, {"LA", "La", "PA"})) return 2;
    if (one_of(m, {"RGB", "HSV", "YCbCr"})) return 3;
    if (one_of(m, {"RGBA", "RGBa", "RGBX", "CMYK"})) return 4;
    return std::nullopt;
}

Status validate_binary_operands(const image::Image& image1, const image::Image& image2) {
    const Result<std::string> m1_r = image1.mode();
    if (!m1_r) return std::unexpected(m1_r.error());
    const std::string& m1 = *m1_r;
    const Result<std::string> m2_r = image2.mode();
    if (!m2_r) return std::unexpected(m2_r.error());
    const std::string& m2 = *m2_r;
    const auto c1 = binary_mode_class(m1);
    if (!c1) return std::unexpected(error::value_error("image has wrong mode"));
    // c1 holds a value here, so a second image without a class compares unequal and is reported as
    // a mismatch, not as a wrong mode.
    if (binary_mode_class(m2) != c1) return std::unexpected(error::value_error("images do not match"));
    return {};
}

Status validate_logical_operands(const image::Image& image1, const image::Image& image2) {
    const Result<std::string> m1_r = image1.mode();
    if (!m1_r) return std::unexpected(m1_r.error());
    const std::string& m1 = *m1_r;
    if (m1 != "1") return std::unexpected(error::value_error("image has wrong mode"));
    const Result<std::string> m2_r = image2.mode();
    if (!m2_r) return std::unexpected(m2_r.error());
    const std::string& m2 = *m2_r;
    if (m2 != "1") return std::unexpected(error::value_error("image has wrong mode"));
    return {};
}

}  // namespace chops

namespace module_fns {

Result<image::Image> blend(const image::Image& image1, const image::Image& image2, double alpha) {
    const Result<std::string> m1_r = image1.mode();
    if (!m1_r) return std::unexpected(m1_r.error());
    const std::string& m1 = *m1_r;
    const Result<std::string> m2_r = image2.mode();
    if (!m2_r) return std::unexpected(m2_r.error());
    const std::string& m2 = *m2_r;
    const int g1 = blend_group(m1);
    // The second image is refused as a wrong mode only for "1", "P" and "PA". Others without a
    // group, such as "I", fail on the next line as a mismatch.
    if (g1 == 0 || one_of(m2, {"1", "P", "PA"})) return std::unexpected(error::value_error("image has wrong mode"));
    if (blend_group(m2) != g1) return std::unexpected(error::value_error("images do not match"));
    // Sizes are read only after the modes agree, so a pair wrong in both respects reports the
    // mode.
    if (ZV_TRY(image1.size()) != ZV_TRY(image2.size())) {
        return std::unexpected(error::value_error("images do not match"));
    }
    // alpha is not limited to 0..1 here; the record takes it as given.
    return image1.push_op(pipeline::PipelineOp::BlendModule{.alpha = alpha, .image = share(image2)});
}

Status validate_merge_shape(std::string_view m, std::size_t bands) {
    std::size_t want = 0;
    if (one_of(m, {"1", "L", "P", "I", "F"}) || i16_family(m)) {
        want = 1;
    } else if (one_of(m, {"LA", "La", "PA"})) {
        want = 2;
    } else if (one_of(m, {"RGB", "HSV", "LAB", "YCbCr"})) {
        want = 3;
    } else if (one_of(m, {"RGBA", "RGBX", "RGBa", "CMYK"})) {
        want = 4;
    } else {
        // An unknown target is reported before the band count is looked at, with the bare mode
        // name as message.
        return std::unexpected(error::VekError{error::VekErrorKind::KeyError, std::string(m)});
    }
    if (bands != want) return std::unexpected(error::value_error("wrong number of bands"));
    return {};
}

Result<image::Image> merge(std::string_view m, std::span<const image::Image> bands) {
    // Each known mode wants at least one band, so once this passes bands[0] exists for the code
    // below.
    ZV_TRY_VOID(validate_merge_shape(m, bands.size()));
    for (std::size_t k = 0; k < bands.size(); ++k) {
        const Result<std::string> bm_r = bands[k].mode();
        if (!bm_r) return std::unexpected(bm_r.error());
        const std::string& bm = *bm_r;
        // A single band must already have the target mode. With several, each must be "L", except
        // that the first may be "P", as the index plane of a "PA" image is.
        if (bands.size() == 1) {
            if (bm != m) return std::unexpected(error::value_error("images do not match"));
        } else if (!(bm == "L" || (k == 0 && bm == "P"))) {
            return std::unexpected(error::value_error("mode mismatch"));
        }
    }
    // Sizes are compared in a second pass, so a wrong mode in a late band is reported before a
    // wrong size in an early one.
    const auto size0 = ZV_TRY(bands[0].size());
    for (std::size_t k = 1; k < bands.size(); ++k) {
        if (ZV_TRY(bands[k].size()) != size0) return std::unexpected(error::value_error("size mismatch"));
    }
    auto list = std::make_shared<std::vector<pipeline::SharedImage>>();
    for (const auto& b : bands) list->push_back(share(b));
    // The record sits on the first band but lists all bands, the first included, so band k of the
    // list is channel k of the target.
    image::Image out = bands[0].push_op(
        pipeline::PipelineOp::Merge{.target = merge_code(m), .bands = std::move(list), .mode = std::string(m)});
    // The other targets share their code with a different mode or need a name of their own, so the
    // label is set by hand: "La" would otherwise be no different from "LA" by its code.
    if (!one_of(m, {"L", "LA", "RGB", "RGBA"})) {
        if (auto* p = std::get_if<image::PipelineData>(&out.data_mut())) p->pending_mode = std::string(m);
    }
    return out;
}

}  // namespace module_fns

}  // namespace zarvel::ops
