// The SIMD back end's support answers: which operations its layout rules admit on an image,
// and the shape twin that finds the first operation of a list it cannot run.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <tuple>

#include "checked_dims.hpp"
#include "compute/pool_cpu/ops/pixels.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/layouts.hpp"
#include "compute/registry.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using Names = std::initializer_list<std::string_view>;

// An absent label takes the variant alone; a present one must be listed.
bool accepts(OptMode mode, Names names) noexcept {
    // The label is optional and its absence counts as a match, so an unlabelled image is judged by
    // its storage kind. Callers that need the name itself use is_exactly, or test mode first.
    if (!mode) return true;
    for (std::string_view n : names)
        if (*mode == n) return true;
    return false;
}

// A layout table over kinds 0..3: the names each kind accepts (an empty list accepts none).
std::optional<std::uint8_t> kind_table(std::uint8_t kind, OptMode mode, Names k0, Names k1, Names k2, Names k3) noexcept {
    // The rows are pointers to the parameters, which live until the call returns, so nothing is
    // copied. The range test on the next line has to run before rows[kind] is read: kind 4 (16-bit
    // grey) and the folded 5 would index past the four entries.
    const Names* rows[4] = {&k0, &k1, &k2, &k3};
    // The empty-list test stands before the label test because accepts answers yes to an absent
    // label. Without it an unlabelled two-byte image would pass a table such as {"L"}, {},
    // {"RGB"}, {}.
    if (kind > 3 || rows[kind]->size() == 0) return std::nullopt;
    if (!accepts(mode, *rows[kind])) return std::nullopt;
    // Kinds 0 to 3 are the byte layouts of one to four channels, so the count is the kind plus
    // one: "HSV" on kind 2 gives 3.
    return static_cast<std::uint8_t>(kind + 1);
}

std::uint8_t kind_of(DynamicVariant v) noexcept { return shape_kind(v); }

// An absent label belongs to the family too, because accepts lets it through. Code that needs the
// 16-bit name spelled out must test mode as well, as transform_admits does.
bool is_i16_family(OptMode mode) noexcept { return accepts(mode, {"I;16", "I;16L", "I;16B", "I;16N"}); }

// Refuses on 64-bit overflow as well as on a product over the limit. The product is written to out
// only on success, so a caller's variable keeps its old value when the answer is no.
bool mul_fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit, std::uint64_t* out = nullptr) noexcept {
    std::uint64_t t = 0;
    if (__builtin_mul_overflow(a, b, &t) || t > limit) return false;
    if (out) *out = t;
    return true;
}

// What the rules look at. A shape (the planner's view before pixels exist) has
// no byte length: every condition on it is taken as met.
struct Facts {
    std::uint8_t kind;  // shape kind: variant code, 5 and above folded into 5
    // The pixel count p is w x h and is exact only while both sides stay below 2^32. Code that
    // builds Facts from a followed Shape has to rule out larger sides first.
    std::uint64_t w, h, p;
    // Absent for a shape. bytes_are then answers yes, so the same rules serve the planner and a
    // real image; only the length test drops out, while limits on sides and products still hold.
    std::optional<std::uint64_t> bytes;
    // Bytes per pixel under four different layout tables; an empty value means that table refuses
    // this kind and label. The tables differ in the labels they list, so a rule must look at the
    // one its kernel was written for, and must test it before dereferencing.
    std::optional<std::uint8_t> narrow, copy, chops, filter;
    // True for 16-bit grey storage whose label is absent or one of the "I;16" spellings. The
    // samples are two bytes wide, which is why the rules using it ask for exact(f, 2).
    bool l16;
    bool shape;
};

Facts make_facts(std::uint8_t kind, std::uint64_t w, std::uint64_t h, std::optional<std::uint64_t> bytes, OptMode mode) {
    Facts f{};
    f.kind = kind, f.w = w, f.h = h, f.p = w * h;  // 32 x 32 bits: fits
    f.bytes = bytes;
    f.shape = !bytes.has_value();
    f.narrow = shape_native_byte_channels(kind, mode);
    f.copy = shape_native_copy_channels(kind, mode);
    f.chops = shape_native_chops_channels(kind, mode);
    f.filter = shape_native_filter_byte_channels(kind, mode);
    f.l16 = kind == 4 && is_i16_family(mode);
    return f;
}

bool empty(const Facts& f) { return f.w == 0 || f.h == 0; }
// Non-zero sides, and w x h and w x h x n non-zero within 32 bits.
bool sized(const Facts& f, std::uint64_t n) {
    // The pixel count is bounded before it is multiplied, so for one to four channels f.p * n
    // cannot wrap in 64 bits. For example 32768 x 32768 pixels are 2^30: with three bytes each
    // they pass, with four they make 2^32 and are refused.
    return !empty(f) && f.p <= UINT32_MAX && f.p * n <= UINT32_MAX && f.p * n != 0;
}
// Holds for a shape whatever n is. For an image the length must match to the byte; a longer buffer
// is refused just as a shorter one is.
bool bytes_are(const Facts& f, std::uint64_t n) { return !f.bytes || *f.bytes == n; }
bool exact(const Facts& f, std::uint64_t n) {
    std::uint64_t t = 0;
    // An overflowing product is refused even for a shape. An empty image passes when its buffer is
    // empty, since 0 x n is 0, so rules that need samples add their own !empty or sized test.
    return !__builtin_mul_overflow(f.p, n, &t) && bytes_are(f, t);
}
bool empty_or_exact(const Facts& f, std::uint64_t n) { return empty(f) ? bytes_are(f, 0) : exact(f, n); }
// The image-level identity-copy test on facts: narrow layout, at least 16 exact bytes.
bool identity_copy(const Facts& f) {
    std::uint64_t t = 0;
    // The floor counts bytes, not pixels: a 4 x 4 "L" image has 16 and passes, while a 5 x 1 "RGB"
    // image has 15 and does not. It also refuses empty images, whose product is 0.
    return f.narrow && !__builtin_mul_overflow(f.p, std::uint64_t{*f.narrow}, &t) && t >= 16 && bytes_are(f, t);
}
// c x w within 32 bits and at least `least`.
bool row_bytes(const Facts& f, std::uint64_t c, std::uint64_t least) { return f.w * c <= UINT32_MAX && f.w * c >= least; }
bool is_label(OptMode mode, std::string_view a, std::string_view b = {}) {
    return !mode || *mode == a || (!b.empty() && *mode == b);
}
// The strict counterpart of is_label: an absent label fails here and passes there. Use this one
// where storage alone cannot tell two layouts apart, such as "I" and "F", which share kind 3 with
// "RGBA".
bool is_exactly(OptMode mode, std::string_view a) { return mode && *mode == a; }
bool finite(double x) { return std::isfinite(x); }

// 16-bit samples whose byte length is exactly w x h (the copy of "I;16" images).
bool l16_copy(const Facts& f) { return f.l16 && exact(f, 2) && !empty(f); }

bool filter_identity(const Facts& f, OptMode mode, std::uint32_t radius) {
    std::optional<std::uint64_t> c = f.filter;
    // The filter table does not list "I", so its four-byte samples are added here by name. An
    // unlabelled image of kind 3 needs no such step, because the table has already given it 4.
    if (!c && f.kind == 3 && is_exactly(mode, "I")) c = 4;
    std::uint64_t n = 0;
    if (!c || !mul_fits(f.p, *c, UINT64_MAX, &n) || n == 0) return false;
    const std::uint64_t r2 = 2 * std::uint64_t{radius};
    // True when no pixel has its whole window of 2 x radius + 1 inside the image. With radius 1 a
    // side of 2 qualifies (2 >= 2) and a side of 3 does not. filter_kernel tests the opposite
    // condition, so between them the two cover both sizes of image.
    return (r2 >= f.w || r2 >= f.h) && bytes_are(f, n);
}

bool float_rank(const Facts& f, OptMode mode, std::uint32_t size, std::uint64_t rank) {
    // Ranks count from 0, so size 3 takes ranks 0 to 8. The odd-size test also refuses size 0, and
    // the pixel bound keeps 4 x p below 2^32. The label must really be "F": unlabelled four-byte
    // storage is not taken for floats.
    return f.kind == 3 && is_exactly(mode, "F") && size % 2 == 1 && size <= 9 &&
           rank < std::uint64_t{size} * size && !empty(f) && f.p < (std::uint64_t{1} << 30) && bytes_are(f, 4 * f.p);
}

template <std::size_t N>
bool filter_kernel(const Facts& f, OptMode mode, const std::array<float, N>& k, float scale, std::uint32_t radius) {
    // One coefficient that is NaN or infinite refuses the kernel, and this comes before any look
    // at the image. The later identity answer is therefore withheld too, even though it does not
    // depend on the coefficients.
    for (float x : k)
        if (!std::isfinite(x)) return false;
    if (!std::isfinite(scale) || scale == 0.0f) return false;
    // The window's side: radius 1 gives 3 and radius 2 gives 5. Computed in 64 bits, so a large
    // radius cannot wrap to a small window.
    const std::uint64_t side = 2 * std::uint64_t{radius} + 1;
    if (f.w >= side && f.h >= side && f.filter) return true;
    std::uint64_t n4 = 0;
    // "I" is missing from the filter table, so f.filter is empty for it and the line above cannot
    // admit it. It gets its own test here, with four bytes per pixel.
    if (f.kind == 3 && is_exactly(mode, "I") && mul_fits(4, f.p, UINT64_MAX, &n4) && f.w >= side && f.h >= side &&
        bytes_are(f, n4))
        return true;
    // Reached when the window does not fit or the layout was refused. If the window does fit,
    // filter_identity says no as well, because its size test is the reverse of the one above.
    return filter_identity(f, mode, radius);
}

// "RGBA" on 3-byte storage is a blending context the SIMD drawers do not write: the CPU's.
std::optional<std::uint8_t> draw_table(std::uint8_t kind, OptMode mode) {
    return kind_table(kind, mode, {"1", "L", "P"}, {"LA", "PA"}, {"RGB", "HSV", "YCbCr"},
                      {"I", "F", "RGBA", "CMYK", "RGBa", "RGBX"});
}

// The bytes of the pixel a PutPixel writes: the draw layouts, "LAB" on 3-byte storage and a
// 16-bit grey sample.
std::optional<std::uint8_t> putpixel_table(std::uint8_t kind, OptMode mode) {
    // Both special cases have to come before the draw table. That table does not list "LAB", and
    // it refuses kinds above 3, so a 16-bit sample would never get through it.
    if (kind == 2 && is_exactly(mode, "LAB")) return 3;
    if (kind == 4 && is_i16_family(mode)) return 2;
    return draw_table(kind, mode);
}

// The tables from here to enhance_table look alike but differ on purpose in their labels: "HSV" is
// accepted for brightness but not for greyscale, "RGBX" the other way round, and enhance takes
// neither. The public native layout functions read the same tables, so an edit changes their
// answers together with those of admits.
std::optional<std::uint8_t> brightness_table(std::uint8_t kind, OptMode mode) {
    return kind_table(kind, mode, {"L"}, {"LA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "CMYK"});
}
std::optional<std::uint8_t> grayscale_table(std::uint8_t kind, OptMode mode) {
    return kind_table(kind, mode, {"L"}, {"LA"}, {"RGB", "YCbCr"}, {"RGBA", "RGBX", "RGBa", "CMYK"});
}
std::optional<std::uint8_t> enhance_table(std::uint8_t kind, OptMode mode) {
    return kind_table(kind, mode, {"L"}, {"LA"}, {"RGB"}, {"RGBA", "CMYK"});
}
// At least eight samples, exactly w x h x c bytes.
bool enhance_samples(const Facts& f, std::uint64_t c) {
    std::uint64_t n = 0;
    // The count is in bytes over all channels: a 2 x 1 "RGBA" image has 8 and passes, a 2 x 1
    // "RGB" image has 6 and fails. The floor also turns away empty images.
    return !__builtin_mul_overflow(f.p, c, &n) && n >= 8 && bytes_are(f, n);
}

// The 16-byte floor applies to one row, so the narrowest width depends on the layout: 16 pixels
// for "L", 6 for "RGB" (18 bytes; 5 pixels give only 15) and 4 for "RGBA". The height has no floor
// beyond being non-zero.
bool draw_rows(const Facts& f, std::uint64_t c) { return f.h != 0 && row_bytes(f, c, 16); }

// Both chops tests dereference f.chops, so the caller must have checked it. This one looks at the
// whole buffer and has no minimum size; chops_row asks for at least 8 bytes in a row, unless the
// image is empty.
bool chops_full(const Facts& f) { return exact(f, *f.chops); }
bool chops_row(const Facts& f) { return empty(f) ? bytes_are(f, 0) : row_bytes(f, *f.chops, 8); }

bool chops_operands(const Facts& f, const image::Image* second, OptMode mode) {
    return shape_preserves_chops_operands(f.kind, static_cast<std::uint32_t>(f.w), static_cast<std::uint32_t>(f.h), second,
                                          mode);
}

// Rotate: empty sources, the copy, exact right angles (whole pixels moved) and the
// sampling kernels.
bool rotate_admits(const Facts& f, const PipelineOp::Rotate& r, OptMode mode) {
    const auto size = rotate_output_size(static_cast<std::uint32_t>(f.w), static_cast<std::uint32_t>(f.h), r);
    const auto c = shape_native_rotate_channels(f.kind, mode);
    // No computable output size, or no rotate layout for this kind and label, ends it here. The
    // lines below rely on it, since they dereference both size and c.
    if (!size || !c) return false;
    const std::uint64_t out = std::uint64_t{size->first} * size->second;
    // An empty source gives all fill, or the empty canvas its size rule names.
    if (empty(f)) return f.kind != 4 && bytes_are(f, 0);
    const auto turn = rotate_right_angle_method(r, f.w, f.h);
    // The copy is tested before the right angle, so a rotation that counts as both follows the
    // copy's rule: the copy table, and a byte count within 32 bits. The right-angle rule below
    // bounds pixels instead.
    if (rotate_is_copy(r)) return f.copy && sized(f, *f.copy) && exact(f, *f.copy);
    if (turn) return f.p <= checked_dims::MAX_PIXELS && exact(f, *c);
    // Labels "1" and "P" go to the nearest kernel whatever filter was asked for, since bits and
    // palette indices cannot be averaged. Here the output is what must fit in 32 bits, in pixels
    // and in bytes; the source needs only its exact length.
    if (r.nearest_only || is_exactly(mode, "1") || is_exactly(mode, "P"))
        return out != 0 && out <= UINT32_MAX && out * *c <= UINT32_MAX && exact(f, *c);
    return f.kind != 4 && r.filter == 1 && out != 0 && exact(f, *c);  // bilinear only
}

// Transform: affine nearest and bilinear, "I;16" affine, perspective and quad nearest,
// mesh nearest.
bool transform_admits(const Facts& f, const PipelineOp::Transform& t, OptMode mode) {
    // Missing coefficients become an empty span. That passes the finite test trivially, but the
    // size tests below then refuse it: methods 1 and 2 want 8 values, method 3 at least one
    // record, method 0 exactly 6.
    const std::span<const double> data = t.data ? std::span<const double>(*t.data) : std::span<const double>();
    bool all_finite = true;
    for (double v : data) all_finite = all_finite && finite(v);
    if (t.width == 0 || t.height == 0 || t.filter > 1) return false;
    // A perspective map that is not finite samples nothing: the CPU's rows give fill.
    if (t.method == 1 || t.method == 2)
        return data.size() == 8 && t.filter == 0 && !empty(f) && f.copy && exact(f, *f.copy);
    // Placed after the branch for methods 1 and 2 on purpose: their maps may hold infinities or
    // NaN, while the mesh and affine maps may not. Moving this test up would turn those
    // perspective maps away.
    if (!all_finite) return false;
    if (t.method == 3)
        return !data.empty() && data.size() % 12 == 0 && t.filter == 0 && !empty(f) && f.copy && exact(f, *f.copy);
    if (t.method != 0 || data.size() != 6) return false;
    // The label must be present, because l16 is also true without one. An unlabelled 16-bit image
    // goes on to the general tables below. Either filter, 0 or 1, is accepted on this path.
    if (mode && f.l16) return !empty(f) && exact(f, 2);
    // Nearest affine lets an empty source through when its buffer is empty, since exact holds for
    // zero bytes. The bilinear path below asks for real samples.
    if (t.filter == 0) return f.copy && exact(f, *f.copy);
    const auto b = shape_native_affine_bilinear_layout(f.kind, mode);
    return b && !empty(f) && exact(f, b->first);
}

// One row per operation, answering only from the facts, the record and the label. Dereferencing
// get_if is valid because the switch has already matched the record's kind. This answer does not
// say whether an adapter is registered; that is the callers' separate check.
bool admits(const Facts& f, const PipelineOp& op, OptMode mode) {
    switch (op.kind()) {
        case PipelineOpKind::Crop: {
            const auto& c = *op.get_if<PipelineOp::Crop>();
            // The box must be non-empty and lie wholly inside: on a 10-pixel width, right = 10
            // passes and right = 11 fails. advance applies the same bounds to the shape, so the
            // two have to be changed together.
            return (f.copy || l16_copy(f)) && f.p != 0 && c.left < c.right && c.right <= f.w && c.upper < c.lower &&
                   c.lower <= f.h;
        }
        case PipelineOpKind::Transpose:
            // An image with pixels needs either table. An empty one is taken only through the copy
            // table and with an empty buffer, so the 16-bit flag alone does not admit it.
            return (f.copy || f.l16) && (f.p != 0 || (f.copy && bytes_are(f, 0)));
        case PipelineOpKind::ConvertLab: {
            std::uint64_t t = 0;
            // On overflow the expected length becomes a value no buffer has, so a real image is
            // refused. A shape still passes, since it has no length to compare.
            if (__builtin_mul_overflow(f.p, 3, &t)) t = UINT64_MAX;
            return f.kind == 2 && is_label(mode, "RGB") && bytes_are(f, t);
        }
        case PipelineOpKind::RemapPalette: {
            const auto& map = op.get_if<PipelineOp::RemapPalette>()->dest_map;
            // A missing map counts as zero entries and is admitted. A map may be shorter than 256
            // entries but not longer, as a one-byte index cannot reach further.
            const std::size_t n = map ? map->size() : 0;
            return f.kind == 0 && is_label(mode, "P", "L") && n <= 256 && bytes_are(f, f.p);
        }
        case PipelineOpKind::Filter3x3: {
            const auto& k = *op.get_if<PipelineOp::Filter3x3>();
            return filter_kernel(f, mode, k.kernel, k.scale, 1);
        }
        case PipelineOpKind::Filter5x5: {
            const auto& k = *op.get_if<PipelineOp::Filter5x5>();
            return filter_kernel(f, mode, k.kernel, k.scale, 2);
        }
        case PipelineOpKind::GaussianBlur: {
            const float r = op.get_if<PipelineOp::GaussianBlur>()->radius;
            if (r == 0.0f) return identity_copy(f);
            // The sign of the radius is dropped before the conversion, which itself refuses
            // anything not above zero. A NaN radius is not equal to 0, so it gets as far as this
            // call and is refused by it.
            const auto ext = gaussian_blur_radius(std::fabs(r));
            return ext && *ext > 0.0f && f.narrow && !empty(f);
        }
        case PipelineOpKind::BoxBlur:
            if (op.get_if<PipelineOp::BoxBlur>()->radius == 0) return identity_copy(f);
            return !empty(f) && f.narrow.has_value();
        case PipelineOpKind::BoxBlurXY: {
            const auto& b = *op.get_if<PipelineOp::BoxBlurXY>();
            if (!f.narrow || b.passes == 0) return false;
            // Finiteness is tested before the sign because a comparison with NaN is false, so
            // "less than 0" alone would let NaN pass. If just one of the radii is zero this is
            // still a blur; only two zeros make it the copy below.
            if (!std::isfinite(b.radius_x) || b.radius_x < 0 || !std::isfinite(b.radius_y) || b.radius_y < 0) return false;
            if (b.radius_x == 0 && b.radius_y == 0) return identity_copy(f);
            return !empty(f);
        }
        case PipelineOpKind::MedianFilter: {
            const std::uint32_t size = op.get_if<PipelineOp::MedianFilter>()->size;
            if (f.filter && !empty(f) && size % 2 == 1 && size < 16) return true;
            // The float path needs the middle rank of the window: size 3 has 9 values, and 9 / 2
            // gives rank 4, with four values below and four above. Sizes over 9 are refused in
            // float_rank, so the byte path alone serves 11, 13 and 15.
            const std::uint64_t sq = std::min<std::uint64_t>(std::uint64_t{size} * size, UINT32_MAX);
            return float_rank(f, mode, size, sq / 2);
        }
        case PipelineOpKind::MaxFilter:
        case PipelineOpKind::MinFilter: {
            const bool max = op.kind() == PipelineOpKind::MaxFilter;
            const std::uint32_t size = max ? op.get_if<PipelineOp::MaxFilter>()->size : op.get_if<PipelineOp::MinFilter>()->size;
            if (f.filter && !empty(f) && size % 2 == 1) return true;
            const std::uint64_t sq = std::uint64_t{size} * size;
            // Maximum and minimum are the last and first rank: for size 3 that is 8 and 0. With
            // size 0 the subtraction wraps to the largest 64-bit value, but float_rank then
            // refuses the even size. The byte path above sets no upper limit on the size.
            return float_rank(f, mode, size, max ? sq - 1 : 0);
        }
        case PipelineOpKind::RankFilter: {
            const auto& r = *op.get_if<PipelineOp::RankFilter>();
            const std::uint64_t sq = std::uint64_t{r.size} * r.size;
            // The limit of 225 is 15 x 15, the same largest window that MedianFilter allows. The
            // rank counts from 0 and must be below size x size.
            if (f.filter && r.size % 2 == 1 && sq <= 225 && !empty(f) && r.rank < sq) return true;
            return float_rank(f, mode, r.size, r.rank);
        }
        case PipelineOpKind::Autocontrast: {
            const auto& a = *op.get_if<PipelineOp::Autocontrast>();
            // The two empty lists shut out the layouts of two and four channels even when no label
            // is given. Equalize and EqualizeMask repeat this table and native_autocontrast_layout
            // holds it as well, so the four must stay alike.
            const auto c = kind_table(f.kind, mode, {"L"}, {}, {"RGB"}, {});
            return finite(a.cutoff) && c && exact(f, *c) &&
                   autocontrast_mask_supported(static_cast<std::uint32_t>(f.w), static_cast<std::uint32_t>(f.h), a.mask.get());
        }
        case PipelineOpKind::Equalize: {
            const auto c = kind_table(f.kind, mode, {"L"}, {}, {"RGB"}, {});
            return c && exact(f, *c);
        }
        case PipelineOpKind::EqualizeMask: {
            const auto c = kind_table(f.kind, mode, {"L"}, {}, {"RGB"}, {});
            return c && exact(f, *c) &&
                   autocontrast_mask_supported(static_cast<std::uint32_t>(f.w), static_cast<std::uint32_t>(f.h),
                                               op.get_if<PipelineOp::EqualizeMask>()->mask.get());
        }
        case PipelineOpKind::Invert:
        case PipelineOpKind::InvertChops: {
            // The same lists as native_invert_layout; keep them equal, or the support answer and
            // the layout lookup disagree. "HSV" and "YCbCr" are left out here, although the chops
            // table accepts them.
            const auto c = kind_table(f.kind, mode, {"1", "L", "P"}, {"LA", "PA"}, {"RGB"}, {"RGBA", "CMYK"});
            return c && (sized(f, *c) || (empty(f) && bytes_are(f, 0)));
        }
        case PipelineOpKind::Flip:
            // Flip holds the byte count to 32 bits through sized, whereas Mirror below asks only
            // that the image is not empty. For 16-bit images both use the exact-length test.
            return (f.copy && sized(f, *f.copy)) || l16_copy(f);
        case PipelineOpKind::Mirror:
            return f.copy ? !empty(f) : l16_copy(f);
        case PipelineOpKind::Posterize:
        case PipelineOpKind::Solarize:
            // With alpha the CPU back end returns an opaque alpha channel, which the
            // byte kernels would not: those images stay on the CPU.
            return f.narrow && *f.narrow != 2 && *f.narrow != 4 && sized(f, *f.narrow);
        case PipelineOpKind::Colorize:
            return f.kind == 0 && is_label(mode, "L") && !empty(f) && bytes_are(f, f.p);
        case PipelineOpKind::CropBorder:
            // Only the layout is judged. A border too wide for the image is caught in advance,
            // which then has no shape to give.
            return f.copy.has_value();
        case PipelineOpKind::Add:
        case PipelineOpKind::Subtract: {
            const bool add = op.kind() == PipelineOpKind::Add;
            const double scale = add ? op.get_if<PipelineOp::Add>()->scale : op.get_if<PipelineOp::Subtract>()->scale;
            const double offset = add ? op.get_if<PipelineOp::Add>()->offset : op.get_if<PipelineOp::Subtract>()->offset;
            const image::Image* second = add ? op.get_if<PipelineOp::Add>()->image.get() : op.get_if<PipelineOp::Subtract>()->image.get();
            if (!finite(scale) || !finite(offset) || !f.chops || !chops_operands(f, second, mode)) return false;
            // With scale 1 and offset 0 the whole buffer is handled at once, so its exact length
            // matters and small images pass. Other values work row by row and need 8 bytes in a
            // row: an "RGB" image 2 pixels wide has 6 and fails, one 3 wide has 9 and passes.
            return scale == 1.0 && offset == 0.0 ? chops_full(f) : chops_row(f);
        }
// Expands to a complete case that uses f, op and mode from the enclosing function. The test of
// f.chops must stay first, because chops_full dereferences it.
#define ZV_CHOPS(K) \
    case PipelineOpKind::K: return f.chops && chops_full(f) && chops_operands(f, op.get_if<PipelineOp::K>()->image.get(), mode);
        ZV_CHOPS(Multiply) ZV_CHOPS(Screen) ZV_CHOPS(Overlay) ZV_CHOPS(HardLight) ZV_CHOPS(Darker) ZV_CHOPS(Lighter)
        ZV_CHOPS(Difference) ZV_CHOPS(SoftLight) ZV_CHOPS(AddModulo) ZV_CHOPS(SubtractModulo) ZV_CHOPS(LogicalAnd)
        ZV_CHOPS(LogicalOr) ZV_CHOPS(LogicalXor)
#undef ZV_CHOPS
        case PipelineOpKind::Convert: {
            const auto& c = *op.get_if<PipelineOp::Convert>();
            // The source layout depends on the target code and on whether a matrix is given, not
            // just on the image. Its channel count then fixes the exact byte length; an empty
            // image passes with an empty buffer.
            const auto source = native_convert_source(f.kind, mode, c.target, c.matrix != nullptr);
            return source && empty_or_exact(f, source->channels);
        }
        case PipelineOpKind::Grayscale: {
            const auto c = grayscale_table(f.kind, mode);
            // The "YCbCr" plane goes through the size guard, which refuses zero sides.
            if (!c || (is_exactly(mode, "YCbCr") && empty(f))) return false;
            return empty_or_exact(f, *c);
        }
        case PipelineOpKind::Color3DLut: {
            const auto& l = *op.get_if<PipelineOp::Color3DLut>();
            using pipeline::PixelMode;
            const bool rgb = l.source_mode == PixelMode::RGB, rgba = l.source_mode == PixelMode::RGBA,
                       cmyk = l.source_mode == PixelMode::CMYK;
            // The table names its own source mode, and a label, if present, must agree with it.
            // Without a label the storage kind on the next line decides, which cannot tell "RGBA"
            // from "CMYK" but does not need to, as both have four channels.
            if (mode && !((rgb && *mode == "RGB") || (rgba && *mode == "RGBA") || (cmyk && *mode == "CMYK"))) return false;
            if (!((rgb && f.kind == 2) || ((rgba || cmyk) && f.kind == 3))) return false;
            const bool t3 = l.target_mode == PixelMode::RGB;
            if (!t3 && l.target_mode != PixelMode::RGBA && l.target_mode != PixelMode::CMYK) return false;
            const auto axis = [](std::uint32_t s) { return s >= 2 && s <= 65; };
            // Each axis has 2 to 65 grid points. A three-channel target takes only tables of three
            // channels, while a four-channel target takes three or four.
            if (!axis(l.size[0]) || !axis(l.size[1]) || !axis(l.size[2]) || (l.channels != 3 && l.channels != 4) ||
                l.channels > (t3 ? 3u : 4u))
                return false;
            // The first factor is widened, so the product is formed in 64 bits. A 33 x 33 x 33
            // table with three channels needs 3 x 35937 = 107811 entries, and a table of any other
            // length is refused.
            const std::uint64_t entries = std::uint64_t{l.channels} * l.size[0] * l.size[1] * l.size[2];
            return l.table && l.table->size() == entries && f.p >= 8 && exact(f, f.kind == 2 ? 3 : 4);
        }
        case PipelineOpKind::Brightness: {
            const auto c = brightness_table(f.kind, mode);
            // Both tests are needed: sized refuses empty images and byte counts past 32 bits but
            // does not look at the buffer, and exact compares the buffer's length but accepts an
            // empty image.
            return finite(op.get_if<PipelineOp::Brightness>()->factor) && c && sized(f, *c) && exact(f, *c);
        }
        case PipelineOpKind::Contrast: {
            const auto c = enhance_table(f.kind, mode);
            // The factor is tested after narrowing to float, as 1e39 is finite as a double but not
            // as a float. The conversion also keeps NaN and infinity, so this one test covers them
            // too.
            return std::isfinite(static_cast<float>(op.get_if<PipelineOp::Contrast>()->factor)) && c && enhance_samples(f, *c);
        }
        case PipelineOpKind::ColorSaturation: {
            // "CMYK" blends with a grey of the pixel's RGB form: left to the CPU back end.
            const double k = op.get_if<PipelineOp::ColorSaturation>()->factor;
            const auto c = kind_table(f.kind, mode, {"L"}, {"LA"}, {"RGB"}, {"RGBA"});
            return finite(k) && std::isfinite(static_cast<float>(k)) && c && enhance_samples(f, *c);
        }
        case PipelineOpKind::Constant:
            // Any storage kind and label will do, as long as there are pixels. No layout table is
            // asked, and advance gives the result kind 0.
            return !empty(f);
        case PipelineOpKind::Offset:
            // The 16-bit rule comes first because its limits differ: fewer than 2^31 samples and
            // no minimum size. If it fails, the image may still pass by the copy table, where at
            // least 16 bytes are required.
            if (f.l16 && (empty(f) ? bytes_are(f, 0) : f.p < (std::uint64_t{1} << 31) && exact(f, 2))) return true;
            if (!f.copy) return false;
            if (empty(f)) return bytes_are(f, 0);
            return f.p * *f.copy <= UINT32_MAX && f.p * *f.copy >= 16;
        case PipelineOpKind::Duplicate:
            return f.copy && sized(f, *f.copy);
        case PipelineOpKind::Sharpness: {
            // Factor 1 is Duplicate's copy, which has no SIMD kernel yet.
            const double factor = op.get_if<PipelineOp::Sharpness>()->factor;
            if (!finite(factor) || factor == 1.0) return false;
            const auto c = kind_table(f.kind, mode, {"L"}, {"LA"}, {"RGB"}, {"RGBA", "RGBX", "CMYK"});
            std::uint64_t n = 0;
            // Both sides must be at least 3, so a 3 x 3 window fits somewhere. The product is
            // checked for overflow before it is compared with the buffer.
            return c && f.w >= 3 && f.h >= 3 && mul_fits(f.p, *c, UINT64_MAX, &n) && n != 0 && bytes_are(f, n);
        }
        case PipelineOpKind::EffectSpread: {
            // The twin uses the identity-copy table, which refuses "RGBX". Distances of
            // 2^31 or more are the CPU back end's to refuse.
            const auto c = f.shape ? shape_native_identity_copy_channels(f.kind, mode) : f.copy;
            return c && empty_or_exact(f, *c) && op.get_if<PipelineOp::EffectSpread>()->distance < (1u << 31);
        }
        case PipelineOpKind::Expand: {
            // One border on all four sides; the output must be non-empty.
            const auto& e = *op.get_if<PipelineOp::Expand>();
            // Once the four borders are known to be equal, the left one stands for all of them
            // below. The 2^31 bound matches the one in advance, where larger values are read as
            // negative borders.
            if (e.left != e.top || e.left != e.right || e.left != e.bottom || e.left >= (1u << 31)) return false;
            const auto c = kind_table(f.kind, mode, {"1", "L", "P"}, {"LA", "PA"}, {"RGB", "HSV", "YCbCr"},
                                      {"RGBA", "CMYK", "RGBa", "RGBX"});
            const std::uint64_t ow = f.w + 2 * std::uint64_t{e.left}, oh = f.h + 2 * std::uint64_t{e.left};
            // The sides are checked against 32 bits before they are multiplied, so ow * oh cannot
            // wrap. The cap is 2^28 output pixels: 16384 x 16384 just fits. A 100 x 50 image with
            // border 10 gives 120 x 70. An empty source may pass when its border makes the output
            // non-empty.
            return c && ow <= UINT32_MAX && oh <= UINT32_MAX && ow * oh != 0 && ow * oh <= 268'435'456 && exact(f, *c);
        }
        case PipelineOpKind::Eval: {
            const auto& lut = op.get_if<PipelineOp::Eval>()->lut;
            const auto c = kind_table(f.kind, mode, {"1", "L", "P"}, {"LA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "CMYK"});
            // The table holds 256 entries for each channel, one channel after another in count:
            // 256 for "L", 768 for "RGB", 1024 for "RGBA". A single shared table of 256 is refused
            // for images of several channels.
            return c && lut && lut->size() == std::size_t{*c} * 256 && exact(f, *c);
        }
        case PipelineOpKind::EffectNoise:
            return f.h != 0 && f.p != 0 && std::isfinite(op.get_if<PipelineOp::EffectNoise>()->sigma);
        case PipelineOpKind::PutPixel: {
            const auto& p = *op.get_if<PipelineOp::PutPixel>();
            const auto c = putpixel_table(f.kind, mode);
            // The coordinate bounds also refuse an empty image, because no x is below a width of
            // 0.
            return c && p.x < f.w && p.y < f.h && exact(f, *c);
        }
        case PipelineOpKind::ExtractBand: {
            const auto c = f.chops;
            return c && op.get_if<PipelineOp::ExtractBand>()->band < *c && sized(f, *c) && bytes_are(f, f.p * *c);
        }
        case PipelineOpKind::DrawLine: {
            const auto c = draw_table(f.kind, mode);
            const auto& l = *op.get_if<PipelineOp::DrawLine>();
            // The sides are made signed because line ends may be negative. Compared with an
            // unsigned side, -5 would become a huge number and the test for a line that touches
            // the image would go wrong.
            const std::int64_t w = static_cast<std::int64_t>(f.w), h = static_cast<std::int64_t>(f.h);
            // The line's bounding box must overlap the image. On a width of 100, a line from x =
            // -5 to 0 passes and one from -5 to -1 is refused. Overlap of the box does not mean
            // that the line itself crosses a pixel.
            return c && draw_rows(f, *c) && std::min(l.x0, l.x1) < w && std::max(l.x0, l.x1) >= 0 &&
                   std::max(l.y0, l.y1) >= 0 && std::min(l.y0, l.y1) < h && f.w != 0;
        }
        case PipelineOpKind::DrawRectangle: {
            const auto c = draw_table(f.kind, mode);
            const auto& r = *op.get_if<PipelineOp::DrawRectangle>();
            // Unlike the other drawing rows, this one accepts empty images of a listed layout. The
            // corners must be in order, though they may coincide.
            return c && (empty(f) || row_bytes(f, *c, 16)) && r.x1 >= r.x0 && r.y1 >= r.y0;
        }
        case PipelineOpKind::DrawRoundedRect: {
            const auto c = draw_table(f.kind, mode);
            const auto& r = *op.get_if<PipelineOp::DrawRoundedRect>();
            return c && draw_rows(f, *c) && r.x1 >= r.x0 && r.y1 >= r.y0 && finite(r.radius) && r.radius >= 0;
        }
        case PipelineOpKind::DrawEllipse:
        case PipelineOpKind::DrawCircle:
        case PipelineOpKind::DrawPolygon:
        case PipelineOpKind::DrawArc:
        case PipelineOpKind::DrawChord:
        case PipelineOpKind::DrawPieslice: {
            const auto c = draw_table(f.kind, mode);
            return c && draw_rows(f, *c);
        }
        case PipelineOpKind::DrawPoint: {
            const auto c = draw_table(f.kind, mode);
            if (!c) return false;
            const auto& pts = op.get_if<PipelineOp::DrawPoint>()->points;
            // With no points nothing is written, so the row floor does not matter and a listed
            // layout is enough. The same holds at the end when the points all lie outside the
            // image.
            if (!pts || pts->empty()) return true;
            bool inside = false;
            for (const auto& pt : *pts)
                inside = inside || (pt.x >= 0 && pt.y >= 0 && static_cast<std::uint64_t>(pt.x) < f.w &&
                                    static_cast<std::uint64_t>(pt.y) < f.h);
            return !inside || draw_rows(f, *c);
        }
        case PipelineOpKind::Resize:
        case PipelineOpKind::ResizeBox:
        case PipelineOpKind::Reduce:
        case PipelineOpKind::Thumbnail:
            return resampling_admits(f.kind, f.w, f.h, f.bytes, op, mode);
        case PipelineOpKind::BlendModule: {
            const auto& b = *op.get_if<PipelineOp::BlendModule>();
            const auto c = simd_module_blend_channels(f.kind, static_cast<std::uint32_t>(f.w),
                                                      static_cast<std::uint32_t>(f.h), mode, b.image.get(), b.alpha);
            // simd_module_blend_channels has already held width x height x channels to 32 bits and
            // compared the sizes, so only this image's own buffer length is left to check.
            return c && bytes_are(f, f.p * *c);
        }
        case PipelineOpKind::AlphaComposite: {
            const auto& a = *op.get_if<PipelineOp::AlphaComposite>();
            const auto c = simd_alpha_composite_channels(f.kind, static_cast<std::uint32_t>(f.w),
                                                         static_cast<std::uint32_t>(f.h), mode, a.image.get(), a.placement);
            return c && bytes_are(f, f.p * *c);
        }
        case PipelineOpKind::Merge: {
            const auto c = simd_merge_channels(f.kind, static_cast<std::uint32_t>(f.w), static_cast<std::uint32_t>(f.h),
                                               *op.get_if<PipelineOp::Merge>(), mode);
            // The image itself is the first plane, one byte per pixel, so its length is w x h
            // whatever the number of merged channels.
            return c && exact(f, 1);
        }
        case PipelineOpKind::PutAlpha: {
            const auto k = put_alpha_shape(f.kind, op.get_if<PipelineOp::PutAlpha>()->source_mode, mode);
            return k && !empty(f) && f.p <= checked_dims::MAX_PIXELS && exact(f, k->in);
        }
        case PipelineOpKind::PutAlphaData: {
            const auto& a = *op.get_if<PipelineOp::PutAlphaData>();
            const auto k = put_alpha_shape(f.kind, a.source_mode, mode);
            return k && !empty(f) && f.p <= checked_dims::MAX_PIXELS && exact(f, k->in) &&
                   simd_put_alpha_plane_fits(static_cast<std::uint32_t>(f.w), static_cast<std::uint32_t>(f.h), a.alpha.get());
        }
        case PipelineOpKind::PutData: {
            const auto code = op.get_if<PipelineOp::PutData>()->source_mode;
            const std::uint64_t c = pool_cpu::ops::put_data_pixel_bytes(code);
            // The bound on kind comes first so that the cast yields one of the four byte variants;
            // the folded value 5 stands for several variants and must not be cast back.
            return f.kind < 4 && simd_put_data_fits(static_cast<DynamicVariant>(f.kind), code) && f.p * c <= UINT32_MAX &&
                   exact(f, c);
        }
        case PipelineOpKind::Paste: {
            const auto plan = simd_paste_plan(f.kind, mode, *op.get_if<PipelineOp::Paste>());
            // The plan's bytes are those of the destination pixel, so this checks the image being
            // pasted into. The pasted image and the mask are checked while the plan is made.
            return plan && exact(f, plan->bytes);
        }
        case PipelineOpKind::CompositeModule: {
            const auto plan = simd_composite_plan(f.kind, mode, static_cast<std::uint32_t>(f.w),
                                                  static_cast<std::uint32_t>(f.h), *op.get_if<PipelineOp::CompositeModule>());
            return plan && exact(f, plan->bytes);
        }
        case PipelineOpKind::Rotate: return rotate_admits(f, *op.get_if<PipelineOp::Rotate>(), mode);
        case PipelineOpKind::Transform: return transform_admits(f, *op.get_if<PipelineOp::Transform>(), mode);
        case PipelineOpKind::Scale:
        case PipelineOpKind::Contain:
        case PipelineOpKind::Cover:
        case PipelineOpKind::Fit:
            return fit_family_admits(f.kind, f.w, f.h, f.bytes, op, mode);
        case PipelineOpKind::Pad:
            return pad_admits(f.kind, f.w, f.h, f.bytes, op, mode);
        default:
            // An operation without a row is refused, so a new kind stays off this back end until a
            // rule is written for it here.
            return false;
    }
}

// What the walk carries from one operation to the next. The sides are 64 bits wide although an
// image's are 32, so an oversized result can be represented and then recognised by cpu_sized.
struct Shape {
    std::uint8_t kind;
    std::uint64_t w, h;
};

// The shape after a passing record; nullopt when it cannot be computed. Records
// whose rows answer no never pass, so only the walk's stopping rules matter for them.
// A size that overflows is followed as far as the CPU computes it: a side past 32 bits
// (UINT64_MAX where the record has no size at all) is one no image has.
std::optional<Shape> advance(Shape s, const PipelineOp& op) {
    // Operations not listed keep kind and sides unchanged. A new operation that changes either
    // needs a case here, or the walk judges what follows it on the wrong shape.
    switch (op.kind()) {
        case PipelineOpKind::Grayscale:
        case PipelineOpKind::Constant:
        case PipelineOpKind::EffectNoise:
        case PipelineOpKind::ExtractBand: s.kind = 0; break;
        case PipelineOpKind::ConvertLab:
        case PipelineOpKind::Colorize: s.kind = 2; break;
        case PipelineOpKind::Merge: {
            const auto t = op.get_if<PipelineOp::Merge>()->target;
            // The codes agree with simd_merge_channels: 0 and 10 give one channel, 1 gives two, 2
            // gives three. The rest become kind 3, which matters only for 3 and 4, as that
            // function refuses the others.
            s.kind = t == 0 || t == 10 ? 0 : t == 1 ? 1 : t == 2 ? 2 : 3;
            break;
        }
        case PipelineOpKind::PutAlpha:
        case PipelineOpKind::PutAlphaData: {
            const auto base = op.kind() == PipelineOpKind::PutAlpha ? op.get_if<PipelineOp::PutAlpha>()->source_mode
                                                                   : op.get_if<PipelineOp::PutAlphaData>()->source_mode;
            using pipeline::PixelMode;
            // Grey and palette bases end with two bytes per pixel, the others with four: an "RGB"
            // image of kind 2 becomes kind 3.
            s.kind = base == PixelMode::L || base == PixelMode::LA || base == PixelMode::P || base == PixelMode::PA ? 1 : 3;
            break;
        }
        case PipelineOpKind::Color3DLut: {
            const auto t = op.get_if<PipelineOp::Color3DLut>()->target_mode;
            s.kind = t == pipeline::PixelMode::RGB ? 2 : t == pipeline::PixelMode::RGBA || t == pipeline::PixelMode::CMYK ? 3 : 5;
            break;
        }
        case PipelineOpKind::Convert: {
            // Target codes: L, LA, RGB, RGBA, CMYK, YCbCr, HSV, I, F, P, 1.
            static constexpr std::uint8_t KIND[11] = {0, 1, 2, 3, 3, 2, 2, 5, 5, 5, 5};
            const auto t = op.get_if<PipelineOp::Convert>()->target;
            s.kind = t < 11 ? KIND[t] : 5;
            break;
        }
        case PipelineOpKind::Crop: {
            const auto& c = *op.get_if<PipelineOp::Crop>();
            // A box outside the image, or one without area, has no resulting shape, and that ends
            // the walk.
            if (c.left >= c.right || c.upper >= c.lower || c.right > s.w || c.lower > s.h) return std::nullopt;
            s.w = c.right - c.left, s.h = c.lower - c.upper;
            break;
        }
        case PipelineOpKind::CropBorder: {
            // Doubled in 64 bits, so a large border cannot wrap to a small one. A border of
            // exactly half the side is allowed: 10 - 2 x 5 leaves 0, which cpu_sized then
            // recognises.
            const std::uint64_t b2 = 2 * std::uint64_t{op.get_if<PipelineOp::CropBorder>()->border};
            if (b2 > s.w || b2 > s.h) return std::nullopt;
            s.w -= b2, s.h -= b2;
            break;
        }
        case PipelineOpKind::Transpose: {
            const auto m = op.get_if<PipelineOp::Transpose>()->method;
            // These are the methods that exchange the sides: 640 x 480 becomes 480 x 640. The
            // others leave the shape as it is.
            if (m == 2 || m == 4 || m == 5 || m == 6) std::swap(s.w, s.h);
            break;
        }
        case PipelineOpKind::Resize: {
            const auto& r = *op.get_if<PipelineOp::Resize>();
            s.w = r.width, s.h = r.height;
            break;
        }
        case PipelineOpKind::ResizeBox: {
            const auto& r = *op.get_if<PipelineOp::ResizeBox>();
            s.w = r.width, s.h = r.height;
            break;
        }
        case PipelineOpKind::Reduce: {
            const auto& r = *op.get_if<PipelineOp::Reduce>();
            // A factor of 0 is taken as 1, which avoids a division by zero. The sizes round up, so
            // a partial last block still counts: 10 pixels with factor 3 give (10 + 2) / 3 = 4.
            const std::uint64_t fx = std::max<std::uint32_t>(r.x_factor, 1), fy = std::max<std::uint32_t>(r.y_factor, 1);
            s.w = (s.w + fx - 1) / fx, s.h = (s.h + fy - 1) / fy;
            break;
        }
        case PipelineOpKind::Thumbnail: {
            const auto& t = *op.get_if<PipelineOp::Thumbnail>();
            if (s.w == 0 || s.h == 0 || t.width == 0 || t.height == 0) return std::nullopt;
            s.w = std::min<std::uint64_t>(s.w, t.width), s.h = std::min<std::uint64_t>(s.h, t.height);
            break;
        }
        case PipelineOpKind::Cover:
        case PipelineOpKind::Contain:
        case PipelineOpKind::Fit:
        case PipelineOpKind::Scale: {
            const auto size = fit_family_size(s.w, s.h, op);
            if (!size) return std::nullopt;
            std::tie(s.w, s.h) = *size;
            break;
        }
        case PipelineOpKind::Pad: {
            const auto& t = *op.get_if<PipelineOp::Pad>();
            if (t.width == 0 || t.height == 0) return std::nullopt;
            s.w = t.width, s.h = t.height;
            break;
        }
        case PipelineOpKind::Rotate: {
            const auto& r = *op.get_if<PipelineOp::Rotate>();
            // A rotation that is a plain copy keeps its size. Otherwise the canvas size is
            // computed from 32-bit sides, so the shape must have been held to that range by the
            // earlier steps.
            if (!rotate_is_copy(r))
                std::tie(s.w, s.h) = rotate_canvas(static_cast<std::uint32_t>(s.w), static_cast<std::uint32_t>(s.h), r);
            break;
        }
        case PipelineOpKind::Transform: {
            const auto& t = *op.get_if<PipelineOp::Transform>();
            s.w = t.width, s.h = t.height;
            break;
        }
        case PipelineOpKind::Expand: {
            const auto& e = *op.get_if<PipelineOp::Expand>();
            // A border of 2^31 or more is a negative one's bits, which the CPU refuses.
            constexpr std::uint32_t NEG = std::uint32_t{1} << 31;
            if (e.left >= NEG || e.top >= NEG || e.right >= NEG || e.bottom >= NEG) {
                // Such sides make cpu_sized answer yes, so the record goes to the CPU executor,
                // which reports the error. Returning nullopt would not do that in
                // cpu_executor_decides, where an unknown shape is no reason to hand over.
                s.w = s.h = UINT64_MAX;
                break;
            }
            // The sums are formed in 64 bits: a side of 4,000,000,000 with borders of
            // 1,000,000,000 gives 6,000,000,000 and is seen as too large, where 32 bits would wrap
            // to a plausible size.
            s.w += std::uint64_t{e.left} + e.right, s.h += std::uint64_t{e.top} + e.bottom;
            break;
        }
        default: break;
    }
    return s;
}

}  // namespace

// Answers by kind, for shapes that have no image yet; native_chops_layout asks the same question
// of a variant and calls this, so the lists exist once.
std::optional<std::uint8_t> shape_native_chops_channels(std::uint8_t kind, OptMode mode) noexcept {
    return kind_table(kind, mode, {"1", "L", "P"}, {"LA", "PA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "CMYK", "RGBa", "RGBX"});
}
std::optional<std::uint8_t> native_chops_layout(DynamicVariant v, OptMode mode) noexcept {
    return shape_native_chops_channels(kind_of(v), mode);
}
std::optional<std::uint8_t> native_invert_layout(DynamicVariant v, OptMode mode) noexcept {
    return kind_table(kind_of(v), mode, {"1", "L", "P"}, {"LA", "PA"}, {"RGB"}, {"RGBA", "CMYK"});
}
std::optional<std::uint8_t> native_point_channels(DynamicVariant v, OptMode mode) noexcept {
    // The lists of the Eval row in admits, written out a second time; the two have to agree. "PA"
    // is not listed, although the invert and chops tables accept it.
    return kind_table(kind_of(v), mode, {"1", "L", "P"}, {"LA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "CMYK"});
}
std::optional<std::uint8_t> native_autocontrast_layout(DynamicVariant v, OptMode mode) noexcept {
    return kind_table(kind_of(v), mode, {"L"}, {}, {"RGB"}, {});
}

std::optional<std::uint8_t> native_brightness_layout(DynamicVariant v, OptMode mode) noexcept {
    return brightness_table(kind_of(v), mode);
}
std::optional<std::uint8_t> native_grayscale_layout(DynamicVariant v, OptMode mode) noexcept {
    return grayscale_table(kind_of(v), mode);
}
std::optional<std::pair<std::uint8_t, std::uint8_t>> native_enhance_layout(DynamicVariant v, OptMode mode) noexcept {
    const auto c = enhance_table(kind_of(v), mode);
    if (!c) return std::nullopt;
    // Indexed by the channel count, so entry 0 is only padding. The pair gives all channels and
    // those treated as colour: "LA" is {2, 1}, "RGBA" {4, 3}, while "CMYK" is {4, 4} because its
    // fourth channel is an ink and not alpha. Unlabelled four-byte storage counts as having alpha.
    static constexpr std::uint8_t COLOUR[5] = {0, 1, 1, 3, 3};
    return std::pair<std::uint8_t, std::uint8_t>{*c, mode && *mode == "CMYK" ? 4 : COLOUR[*c]};
}

std::optional<std::uint8_t> logical_byte_channels(std::string_view mode) noexcept {
    // Works on a name alone and so knows no absent label. "I" and "F" are not listed even though
    // they take four bytes, so operands with those labels have no count here and are refused by
    // the chops check.
    for (auto [name, c] : {std::pair<std::string_view, std::uint8_t>{"1", 1}, {"L", 1}, {"P", 1}, {"LA", 2}, {"PA", 2},
                           {"RGB", 3}, {"HSV", 3}, {"YCbCr", 3}, {"RGBA", 4}, {"CMYK", 4}, {"RGBa", 4}, {"RGBX", 4}})
        if (mode == name) return c;
    return std::nullopt;
}

std::optional<std::uint8_t> native_module_blend_mode_channels(std::string_view mode) noexcept {
    // Differs from logical_byte_channels on purpose: "1", "P" and "PA" are missing, as blending
    // palette indices has no meaning, and "La" is added.
    for (auto [name, c] : {std::pair<std::string_view, std::uint8_t>{"L", 1}, {"LA", 2}, {"La", 2}, {"RGB", 3},
                           {"HSV", 3}, {"YCbCr", 3}, {"RGBA", 4}, {"CMYK", 4}, {"RGBa", 4}, {"RGBX", 4}})
        if (mode == name) return c;
    return std::nullopt;
}

std::optional<std::uint8_t> simd_module_blend_channels(std::uint8_t kind, std::uint32_t width, std::uint32_t height,
                                                       OptMode mode, const image::Image* second, double alpha) {
    if (second == nullptr || !std::isfinite(alpha) || !std::isfinite(static_cast<float>(alpha)) || kind > 3) return std::nullopt;
    const auto c = static_cast<std::uint8_t>(kind + 1);
    // An unlisted name gives an empty optional, which is unequal to c, so this one comparison
    // refuses both unknown labels and wrong channel counts. The names themselves need not match:
    // "RGB" and "HSV" both have three channels.
    if (mode && native_module_blend_mode_channels(*mode) != c) return std::nullopt;
    const auto m = second->mode();
    if (!m || native_module_blend_mode_channels(*m) != c) return std::nullopt;
    const auto size = second->size();
    if (!size || size->first != width || size->second != height) return std::nullopt;
    const std::uint64_t n = std::uint64_t{width} * height * c;
    // An empty pair is allowed, but 1 to 7 bytes are not: 2 x 1 "RGB" has 6 and is refused, 3 x 1
    // has 9 and passes.
    if (n > UINT32_MAX || (n != 0 && n < 8)) return std::nullopt;
    return c;
}

std::optional<std::uint8_t> simd_alpha_composite_channels(std::uint8_t kind, std::uint32_t width, std::uint32_t height,
                                                          OptMode mode, const image::Image* other,
                                                          const pipeline::Placement& placement) {
    if (other == nullptr || (kind != 1 && kind != 3)) return std::nullopt;
    // Only a placement of all zeros is taken. Together with the equal sizes required below, this
    // means the other image covers this one completely.
    for (std::uint32_t x : placement)
        if (x != 0) return std::nullopt;
    const std::string_view name = kind == 1 ? "LA" : "RGBA";
    if (mode && *mode != name) return std::nullopt;
    const auto m = other->mode();
    const auto size = other->size();
    if (!m || *m != name || !size || size->first != width || size->second != height) return std::nullopt;
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // The floor of 8 counts pixels here, not bytes as in the blend rule above, so a 4 x 1 "RGBA"
    // pair is refused although it holds 16 bytes.
    if (pixels > UINT32_MAX || (pixels != 0 && pixels < 8)) return std::nullopt;
    return static_cast<std::uint8_t>(kind + 1);
}

std::optional<std::uint8_t> simd_merge_channels(std::uint8_t kind, std::uint32_t width, std::uint32_t height,
                                                const PipelineOp::Merge& m, OptMode label) {
    std::uint8_t c = 0;
    switch (m.target) {
        case 0: case 10: c = 1; break;
        case 1: c = 2; break;
        case 2: c = 3; break;
        case 3: case 4: c = 4; break;
        default: return std::nullopt;
    }
    static constexpr std::string_view NAMES[] = {"L", "LA", "RGB", "RGBA", "CMYK"};
    // The mode name must be listed and its channel count must match the target code. Since only
    // the count is compared, target 3 passes with "CMYK" as well as "RGBA".
    if (kind != 0 || !m.bands || std::ranges::find(NAMES, m.mode) == std::end(NAMES) ||
        native_module_blend_mode_channels(m.mode) != c)
        return std::nullopt;
    // Has to run before the size loop: it makes sure that there are at least c bands and that the
    // first c are not null, and the loop then dereferences them without a test.
    if (!native_merge_band_contract(m.target, *m.bands, c, label)) return std::nullopt;
    for (std::size_t k = 0; k < c; ++k) {
        const auto size = (*m.bands)[k]->size();
        if (!size || size->first != width || size->second != height) return std::nullopt;
    }
    return c;
}

std::optional<PutAlphaShape> put_alpha_shape(std::uint8_t kind, pipeline::PixelMode base, OptMode label) noexcept {
    using pipeline::PixelMode;
    // absent says whether a missing label will do for this base. It will not for "P" and "PA",
    // because their storage is the same as that of "L" and "LA" and only the label tells them
    // apart. A present label must be in the list either way.
    const auto row = [&](std::uint8_t k, Names names, bool absent, PutAlphaShape shape) -> std::optional<PutAlphaShape> {
        if (kind != k || (label ? !accepts(label, names) : !absent)) return std::nullopt;
        return shape;
    };
    switch (base) {
        case PixelMode::L: return row(0, {"L"}, true, {1, 2, false});
        case PixelMode::LA: return row(1, {"LA"}, true, {2, 2, false});
        case PixelMode::RGB: return row(2, {"RGB"}, true, {3, 4, false});
        case PixelMode::RGBA: return row(3, {"RGBA", "RGBX"}, true, {4, 4, false});
        case PixelMode::P: return row(0, {"P", "PA"}, false, {1, 2, false});
        case PixelMode::PA: return row(1, {"PA"}, false, {2, 2, false});
        case PixelMode::CMYK: return row(3, {"CMYK"}, true, {4, 4, true});
        default: return std::nullopt;
    }
}

bool simd_put_alpha_plane_fits(std::uint32_t width, std::uint32_t height, const DynamicImage* alpha) noexcept {
    // The null test comes first, as the others read the plane. Only 8-bit grey of the same size is
    // taken, with exactly one byte per pixel and no padding.
    return alpha != nullptr && alpha->variant() == DynamicVariant::ImageLuma8 && alpha->width() == width &&
           alpha->height() == height && alpha->as_bytes().size() == std::uint64_t{width} * height;
}

bool simd_put_data_fits(DynamicVariant variant, pipeline::PixelMode code) noexcept {
    // The code Other is ruled out before its storage is looked up. The image must already be
    // stored in the variant that the data's mode calls for; nothing is converted here.
    return code != pipeline::PixelMode::Other && pool_cpu::ops::put_data_storage(code) == variant;
}

std::optional<std::string_view> native_paste_layout_name(std::uint8_t kind, OptMode label) noexcept {
    const auto pick = [&](Names names) -> std::optional<std::string_view> {
        // The order of each list matters: its first name is the answer for an unlabelled image, so
        // "L", "LA", "RGB" and "RGBA" have to stay in front. A match returns the listed literal
        // and not the label, so the name in a plan does not depend on the label's storage.
        if (!label) return *names.begin();
        for (std::string_view n : names)
            if (*label == n) return n;
        return std::nullopt;
    };
    switch (kind) {
        case 0: return pick({"L", "1", "P"});
        case 1: return pick({"LA", "PA"});
        case 2: return pick({"RGB", "HSV", "YCbCr"});
        case 3: return pick({"RGBA", "CMYK", "RGBa", "RGBX", "F", "I"});
        // The spellings of the 16-bit family, and a missing label, come out as the one name
        // "I;16". Byte order is not kept in the result.
        case 4: return is_i16_family(label) ? std::optional<std::string_view>("I;16") : std::nullopt;
        default: return std::nullopt;
    }
}

namespace {

std::optional<std::uint8_t> native_paste_layout_bytes(std::uint8_t kind) noexcept {
    // Kind 4 breaks the kind-plus-one pattern, as its single sample takes two bytes. Kinds above 4
    // have no answer, but simd_paste_plan can dereference this because native_paste_layout_name
    // has refused them already.
    return kind < 4 ? std::optional<std::uint8_t>(kind + 1) : kind == 4 ? std::optional<std::uint8_t>(2) : std::nullopt;
}

// The mask's bytes per pixel, premultiplied and binary flags; the weight is its last byte.
struct MaskShape {
    std::uint8_t bytes;
    bool premultiplied, binary;
};
std::optional<MaskShape> mask_shape(const image::Image& mask, bool mask_alpha, bool allow_premultiplied) {
    const auto m = mask.mode();
    if (!m) return std::nullopt;
    // mask_alpha chooses which masks are possible: without it a plain one-byte mask, with it a
    // layout whose last byte is alpha. An "L" mask with the flag set is refused, and so is an
    // "RGBA" mask without it. Only "1" is marked as binary.
    if (!mask_alpha && (*m == "1" || *m == "L")) return MaskShape{1, false, *m == "1"};
    if (mask_alpha && *m == "LA") return MaskShape{2, false, false};
    if (mask_alpha && *m == "RGBA") return MaskShape{4, false, false};
    if (mask_alpha && *m == "RGBa" && allow_premultiplied) return MaskShape{4, true, false};
    return std::nullopt;
}

bool has_size(const image::Image& im, std::uint64_t w, std::uint64_t h) {
    const auto size = im.size();
    return size && size->first == w && size->second == h;
}

}  // namespace

std::optional<PastePlan> simd_paste_plan(std::uint8_t kind, OptMode label, const PipelineOp::Paste& p) {
    const auto name = native_paste_layout_name(kind, label);
    // The pasted image must have exactly the size given in the record, so the plan does not deal
    // with scaling.
    if (!name || !p.image || !has_size(*p.image, p.width, p.height)) return std::nullopt;
    const auto smode = p.image->mode();
    if (!smode) return std::nullopt;
    const bool i16 = kind == 4;
    // For 16-bit images any spelling in the family matches another. The byte layouts need the same
    // name, so "RGB" onto "HSV" is not the same although both have three bytes.
    const bool same = i16 ? is_i16_family(std::string_view(*smode)) : *smode == *name;
    PastePlan plan{PastePlan::Copy, *native_paste_layout_bytes(kind), 0, false, false, *name};
    if (!p.mask) {
        // The comma expression sets the kind and then yields the plan, which becomes the return
        // value. Without a mask the mask fields keep their initial zero and false.
        if (same) return plan.kind = i16 ? PastePlan::Luma16 : PastePlan::Copy, plan;
        if (*name == "RGB" && *smode == "RGBA") return plan.kind = PastePlan::RgbaToRgb, plan;
        if (*name == "RGBA" && *smode == "RGB") return plan.kind = PastePlan::RgbToRgba, plan;
        return std::nullopt;
    }
    const auto m = mask_shape(*p.mask, p.mask_alpha, true);
    // With a mask the layouts must match, so the two conversions between "RGB" and "RGBA" exist
    // only for pastes without one. The mask must have the size of the pasted area.
    if (!m || !same || !has_size(*p.mask, p.width, p.height)) return std::nullopt;
    plan.mask_bytes = m->bytes, plan.premultiplied = m->premultiplied, plan.binary = m->binary;
    // Returned before the list below, which does not contain "I;16" and would refuse it.
    if (i16) return plan.kind = PastePlan::Luma16, plan;
    // Masked pastes are limited to these layouts. "1", "P", "YCbCr", "RGBa", "RGBX", "F" and "I"
    // can be pasted whole but not blended through a mask.
    static constexpr std::string_view BLENDED[] = {"L", "LA", "PA", "RGB", "HSV", "RGBA", "CMYK"};
    if (std::ranges::find(BLENDED, *name) == std::end(BLENDED)) return std::nullopt;
    return plan.kind = PastePlan::Blend, plan;
}

std::optional<PastePlan> simd_composite_plan(std::uint8_t kind, OptMode label, std::uint32_t width, std::uint32_t height,
                                             const PipelineOp::CompositeModule& c) {
    // "P" composites blend the indices as grey on the CPU: left there.
    const auto name = kind < 4 ? native_paste_layout_name(kind, label) : std::nullopt;
    // An unlabelled one-byte image gets the name "L" and is admitted; only an explicit "P" is
    // turned away. 16-bit images have no name here because of the kind < 4 test above.
    if (!name || *name == "P" || !c.image || !c.mask) return std::nullopt;
    const auto second = c.image->mode();
    const auto m = mask_shape(*c.mask, c.mask_alpha, false);
    if (!second || *second != *name || !m || !has_size(*c.mask, width, height)) return std::nullopt;
    // The premultiplied flag is always false, because mask_shape was told not to accept "RGBa".
    // The mask must match the image's size, not an area given in the record.
    return PastePlan{PastePlan::Blend, static_cast<std::uint8_t>(kind + 1), m->bytes, false, m->binary, *name};
}

bool shape_preserves_chops_operands(std::uint8_t kind, std::uint32_t width, std::uint32_t height,
                                    const image::Image* operand, OptMode mode) {
    const auto c = shape_native_chops_channels(kind, mode);
    if (!c || operand == nullptr) return false;
    const auto m = operand->mode();
    // The operand must carry a known label, while this image may have none. Just the channel
    // counts are compared, so "RGB" combines with "YCbCr".
    if (!m || logical_byte_channels(*m) != c) return false;
    const auto size = operand->size();
    return size && size->first == width && size->second == height;
}

bool simd_chops_operands_supported(const DynamicImage& image, const image::Image* second, OptMode mode) {
    return shape_preserves_chops_operands(kind_of(image.variant()), image.width(), image.height(), second, mode);
}

bool native_merge_band_contract(std::uint8_t target, std::span<const pipeline::SharedImage> bands, std::size_t count,
                                OptMode label) {
    const bool palette = label && *label == "P";
    // A palette label is allowed only for targets 1 to 9, so a merge to code 0 or 10 needs plain
    // grey bands. Labels other than "L" and "P" are refused.
    if (label && *label != "L" && !(palette && target >= 1 && target <= 9)) return false;
    if (count == 0 || count > bands.size()) return false;
    for (std::size_t i = 0; i < count && i < 4; ++i) {
        if (!bands[i]) return false;
        const auto m = bands[i]->mode();
        // With a palette label the first band must be "P" and the later ones "L"; otherwise they
        // must all be "L". The null test above has to precede this read.
        if (!m || *m != (i == 0 && palette ? "P" : "L")) return false;
    }
    return true;
}

bool autocontrast_mask_supported(std::uint32_t width, std::uint32_t height, const image::Image* mask) {
    // No mask means the whole image is used, so that is supported. A mask that is given must be
    // "L" or "1" and have the image's size.
    if (mask == nullptr) return true;
    const auto m = mask->mode();
    if (!m || (*m != "L" && *m != "1")) return false;
    const auto size = mask->size();
    return size && size->first == width && size->second == height;
}

std::optional<std::uint8_t> shape_native_filter_byte_channels(std::uint8_t kind, OptMode mode) noexcept {
    // Lists "1" and "L" but not "P", which is the difference from the chops table for one-byte
    // images: weighting palette indices would give meaningless ones.
    return kind_table(kind, mode, {"1", "L"}, {"LA", "PA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "RGBa", "RGBX", "CMYK"});
}
std::optional<std::uint8_t> native_filter_byte_layout(DynamicVariant v, OptMode mode) noexcept {
    return shape_native_filter_byte_channels(kind_of(v), mode);
}

bool native_filter_identity_supported_for_image(const DynamicImage& image, OptMode mode, std::uint32_t radius) noexcept {
    // Passes the real byte length, so a buffer of the wrong size is refused. The shape twin below
    // passes none and skips only that test.
    const auto f = make_facts(kind_of(image.variant()), image.width(), image.height(), image.as_bytes().size(), mode);
    return filter_identity(f, mode, radius);
}
bool shape_native_filter_identity_supported(std::uint8_t kind, std::uint32_t width, std::uint32_t height, OptMode mode,
                                            std::uint32_t radius) noexcept {
    return filter_identity(make_facts(kind, width, height, std::nullopt, mode), mode, radius);
}

bool native_float_rank_supported_for_image(const DynamicImage& image, OptMode mode, std::uint32_t size,
                                           std::uint32_t rank) noexcept {
    const auto f = make_facts(kind_of(image.variant()), image.width(), image.height(), image.as_bytes().size(), mode);
    return float_rank(f, mode, size, rank);
}

std::optional<float> gaussian_blur_radius(float radius) noexcept {
    if (!std::isfinite(radius) || !(radius > 0.0f)) return std::nullopt;
    const double s = radius;
    // Three equal box passes share the blur's variance, so each gets a third of radius squared.
    // For radius 2 this is 4 / 3, about 1.333.
    const double v = s * s / 3.0;
    // The whole-pixel part of the box radius, rounded down. For radius 2: sqrt(1.333 x 12 + 1) is
    // about 4.123, less 1 and halved gives 1.56, so n is 1.
    const double n = std::floor((std::sqrt(v * 12.0 + 1.0) - 1.0) * 0.5);
    const double divisor = (v - (n + 1.0) * (n + 1.0)) * 6.0;
    if (divisor == 0.0) return std::nullopt;
    // Adds the fraction by which the box's two end pixels count, so that its variance comes out
    // right. For radius 2 the divisor is (1.333 - 4) x 6 = -16, and 1 + 3 x (2 - 4) / -16 gives
    // 1.375. For radius 1, n is 0 and the result is 0.25.
    const double ext = n + ((n + n) + 1.0) * (n * (n + 1.0) - v * 3.0) / divisor;
    const auto r = static_cast<float>(ext);
    if (!std::isfinite(r)) return std::nullopt;
    return r;
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> native_sharpness_layout(DynamicVariant v, OptMode mode) noexcept {
    const auto c = kind_table(kind_of(v), mode, {"L"}, {"LA"}, {"RGB"}, {"RGBA", "RGBX", "CMYK"});
    if (!c) return std::nullopt;
    // "RGBX" and "CMYK" have all four channels sharpened, while "RGBA" and unlabelled storage
    // count three as colour. The pair is {4, 4} in the first case and {4, 3} in the second; "LA"
    // gives {2, 1}.
    const bool all4 = mode && (*mode == "RGBX" || *mode == "CMYK");
    static constexpr std::uint8_t COLOUR[5] = {0, 1, 1, 3, 3};
    return std::pair<std::uint8_t, std::uint8_t>{*c, all4 ? 4 : COLOUR[*c]};
}

std::optional<std::pair<std::uint8_t, bool>> shape_native_affine_bilinear_layout(std::uint8_t kind, OptMode mode) noexcept {
    const auto c = kind_table(kind, mode, {"L"}, {"LA"}, {"RGB", "HSV", "YCbCr"}, {"RGBA", "CMYK"});
    if (!c) return std::nullopt;
    // The flag marks layouts with alpha: two channels, or four unless the label is "CMYK".
    // Unlabelled four-byte storage is therefore treated as having alpha.
    return std::pair<std::uint8_t, bool>{*c, *c == 2 || (*c == 4 && !is_exactly(mode, "CMYK"))};
}

std::optional<std::uint8_t> shape_draw_channels(std::uint8_t kind, OptMode mode) noexcept { return draw_table(kind, mode); }
std::optional<std::uint8_t> native_draw_layout(DynamicVariant v, OptMode mode) noexcept { return draw_table(kind_of(v), mode); }
std::optional<std::uint8_t> native_putpixel_layout(DynamicVariant v, OptMode mode) noexcept {
    return putpixel_table(kind_of(v), mode);
}

bool has_vectorized_luma16_offset(const DynamicImage& image, OptMode mode) noexcept {
    if (image.variant() != DynamicVariant::ImageLuma16 || !is_i16_family(mode)) return false;
    const std::uint64_t p = std::uint64_t{image.width()} * image.height();
    // Dividing the byte length by 2 gives the number of samples. An empty image qualifies only
    // when it holds none, and the limit below is the one that the Offset row uses.
    if (p == 0) return (image.as_bytes().size() / 2) == 0;
    return p < (std::uint64_t{1} << 31) && p == (image.as_bytes().size() / 2);
}

bool has_valid_luma16_copy_bytes(const DynamicImage& image, OptMode mode) noexcept {
    return image.variant() == DynamicVariant::ImageLuma16 && is_i16_family(mode) &&
           std::uint64_t{image.width()} * image.height() == (image.as_bytes().size() / 2);
}

// The layout and parameter rules alone; the registry check comes first in
// simd_supports_for_image.
bool simd_layout_admits(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    // The tables by variant equal the shape twins for kinds 0 to 3.
    return admits(make_facts(kind_of(image.variant()), image.width(), image.height(), image.as_bytes().size(), mode), op, mode);
}

namespace {

// An output with a zero side has no samples to compute (the CPU executor gives the empty
// image or the guard's error), and no image has a side past 32 bits or more than
// MAX_PIXELS pixels (every road refuses it).
bool cpu_sized(const Shape& s) noexcept {
    // Two Shape values end up here besides ordinary ones: zero sides and the UINT64_MAX sides that
    // advance gives for a refused border. The overflow test keeps a wrapped product from looking
    // like a permitted size.
    std::uint64_t n = 0;
    return s.w > UINT32_MAX || s.h > UINT32_MAX || __builtin_mul_overflow(s.w, s.h, &n) || n == 0 ||
           n > checked_dims::MAX_PIXELS;
}

}  // namespace

bool cpu_executor_decides(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto size = image.dimensions();
    // Asked first, because an empty image that stays empty needs neither a computed shape nor a
    // layout.
    if (image::keeps_empty(op, size)) return true;
    const auto next = advance(Shape{shape_kind(image.variant()), size.first, size.second}, op);
    // An unknown next shape does not decide anything by itself; the question then rests on whether
    // the input is empty and its layout refused.
    if (next && cpu_sized(*next)) return true;
    // An empty image has no samples to read: what its adapter does not take is all fill.
    return (size.first == 0 || size.second == 0) && !simd_layout_admits(image, op, mode);
}

const PipelineOp* first_unsupported_simd_op(const DynamicImage& image, std::span<const PipelineOp> ops, OptMode mode) {
    return first_unsupported_simd_op_with(image, ops, mode, [](const PipelineOp& op) {
        // The registry's answer is optional, and an empty one counts as no adapter. The lambda
        // captures nothing, which is what lets it convert to the plain function pointer that the
        // walk takes.
        const auto has = registry::simd_supports(op);
        return has && *has;
    });
}

const PipelineOp* first_unsupported_simd_op_with(const DynamicImage& image, std::span<const PipelineOp> ops, OptMode mode,
                                                 bool (*has_adapter)(const PipelineOp&)) {
    // Follows shape and label through the list without touching pixels. On a 640 x 480 "RGB"
    // image, Grayscale is judged on kind 2 and leaves kind 0, which is the kind Colorize needs
    // next. The result points into ops and is valid only as long as that storage is.
    Shape shape{shape_kind(image.variant()), image.width(), image.height()};
    // Held as a string of its own, because it is replaced after each step; the m made from it
    // below is valid only within that step.
    std::optional<std::string> label = simd_initial_mode(image.variant(), ops, mode);
    for (const PipelineOp& op : ops) {
        // The adapter test comes before anything about the shape, so an operation without an
        // adapter is reported even when its output would be empty or cannot be computed.
        if (!has_adapter(op)) return &op;
        const OptMode m = label ? OptMode(*label) : std::nullopt;
        const auto next = advance(shape, op);
        // nullptr therefore has two meanings: no unsupported operation was found, or the walk
        // ended early. Operations after such a stop have not been looked at.
        if (!next) return nullptr;  // the walk cannot follow the shape any further
        // An operation that leaves an empty image empty runs whatever the layout (the pool's rule).
        if (!image::keeps_empty(op, {static_cast<std::uint32_t>(shape.w), static_cast<std::uint32_t>(shape.h)})) {
            // The pool hands any other record of such an output to the CPU executor: its error
            // ends the batch there, and the pool's own checks follow its empty image.
            if (cpu_sized(*next)) return nullptr;
            // Over an empty image, what the adapter does not take is the CPU executor's fill.
            const bool empty = shape.w == 0 || shape.h == 0;
            // The input shape and label are judged here, not the output's, and no byte length is
            // given because the pixels do not exist yet. The sides fit in 32 bits, as the image's
            // own do and as cpu_sized has confirmed for results that passed through it.
            if (!empty && !admits(make_facts(shape.kind, shape.w, shape.h, std::nullopt, m), op, m)) return &op;
        }
        // Stepped forward only after the operation has been judged on its own input. The label
        // follows in the same way, and mode_after_op finishes with the old label before it is
        // overwritten.
        shape = *next;
        label = pipeline::mode_after_op(op, m);
    }
    return nullptr;
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
