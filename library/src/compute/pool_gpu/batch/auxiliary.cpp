// Auxiliary inputs of the operations, the batch-wide auxiliary cache and the
// preflight tests of a whole batch (sizes, work and auxiliary layouts).

#include <algorithm>
#include <cstring>

#include "checked_dims.hpp"
#include "compute/pool_cpu/ops/draw.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/pixels.hpp"
#include "compute/pool_gpu/admission/admission.hpp"
#include "compute/pool_gpu/batch/batch.hpp"
#include "compute/pool_gpu/batch/batch_flags.hpp"
#include "compute/pool_gpu/words/coeffs.hpp"
#include "compute/pool_gpu/admission/planners.hpp"
#include "compute/pool_gpu/words/tables.hpp"
#include "lab.hpp"
#include "ops/enhance.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// The image model's pixel limit and the largest image a batch buffer holds.
constexpr std::uint64_t MAX_PIXELS = 268'435'456;

// This is a range test on enumerator order, so it holds only while the kinds from Add to
// LogicalXor stay contiguous. A kind inserted between them becomes a two-input operation in
// gpu_is_two_input and everything that asks it.
bool is_channel_op(K k) {
    const auto t = static_cast<std::uint8_t>(k);
    return t >= static_cast<std::uint8_t>(K::Add) && t <= static_cast<std::uint8_t>(K::LogicalXor);
}

// The layout code of a decoded image: L8 0, LA8 1, RGB8 2, RGBA8 3, then the
// 16-bit and float layouts from 5.
std::uint32_t layout_code(DynamicVariant v) {
    const auto n = static_cast<std::uint32_t>(v);
    // Storage numbers above 3 move up by one, so 4 is not produced: the fifth storage layout gets
    // code 5, the code tested below for 16-bit luma.
    return n <= 3 ? n : n + 1;
}


// A null image answers false, so callers can pass an absent auxiliary image without testing it
// first.
bool has_size(const DynamicImage* image, std::uint32_t w, std::uint32_t h) {
    return image != nullptr && image->width() == w && image->height() == h;
}

// The mask an operation reads, when it has one.
const pipeline::SharedImage* mask_of(const P& op) {
    return std::visit(
        [](const auto& p) -> const pipeline::SharedImage* {
            // The member is found at compile time by its name: a payload that gains a field called
            // `mask` is picked up here without further change, and that field must then be a
            // SharedImage. The pointer returned points into `op` and lives only as long as it
            // does.
            if constexpr (requires { p.mask; }) {
                return &p.mask;
            } else {
                return nullptr;
            }
        },
        op.payload());
}

// The other image of a two-input, paste or composite operation.
const pipeline::SharedImage* second_of(const P& op) {
    return std::visit(
        [](const auto& p) -> const pipeline::SharedImage* {
            // A payload takes part by having a member named `image`. A non-null result means only
            // that the field exists; the shared image in it may still be empty.
            if constexpr (requires { p.image; }) {
                return &p.image;
            } else {
                return nullptr;
            }
        },
        op.payload());
}

// Two kinds of absence end the same way: a null pointer (the operation has no such field) and an
// empty shared image (the field is unset) both give an empty result, not an error.
Result<image::SharedDynamic> materialize(const pipeline::SharedImage* image) {
    if (image == nullptr || !*image) return image::SharedDynamic{};
    return (*image)->materialized_shared();
}

// The LUT mode code of a storage layout: the layout itself for 8-bit storage, 5
// for 16-bit luma, 3 for the other wide layouts.
std::uint32_t lut_mode_code(DynamicVariant v) {
    const std::uint32_t code = layout_code(v);
    return code <= 3 ? code : code == 5 ? 5 : 3;
}

// The index is a layout code. A code past the table gives 0 bands, so the ExtractBand test `band <
// 0` fails for every band. Code 5 has one band, so only band 0 passes there.
std::uint32_t band_count(std::uint32_t layout) {
    static constexpr std::uint32_t BANDS[] = {1, 2, 3, 4, 4, 1, 2, 3, 4, 3, 4};
    return layout < std::size(BANDS) ? BANDS[layout] : 0;
}

// The table is indexed by the numeric value of PixelMode, so its order must follow that enum. A
// mode past the end gives 255, which matches none of the layouts in the table, and the operation
// is refused.
std::uint32_t required_layout(pipeline::PixelMode m) {
    static constexpr std::uint32_t LAYOUT[] = {0, 1, 2, 3, 0, 1, 3, 0, 2, 2, 3, 3};
    const auto i = static_cast<std::uint32_t>(m);
    return i < std::size(LAYOUT) ? LAYOUT[i] : 255;
}

// The per-operation layout rule of the dimension test.
bool layout_admits(const P& op, std::uint32_t g, std::uint32_t w, std::uint32_t h) {
    switch (op.kind()) {
        case K::Autocontrast:
        case K::Equalize:
        case K::EqualizeMask: return g == 0 || g == 2;
        case K::Posterize:
        case K::Solarize: return g != 1 && g != 3;
        case K::Colorize: return g == 0;
        case K::AlphaComposite: return g == 1 || g == 3;
        case K::BlendModule: {
            // The wide layouts are refused first. The other image must then exist and report a
            // mode: one without a mode is refused just as a LAB one is.
            if (g > 3) return false;
            const auto& other = op.get_if<P::BlendModule>()->image;
            if (!other) return false;
            const auto mode = other->mode();
            return mode && *mode != "LAB";
        }
        case K::PutData: return g == required_layout(op.get_if<P::PutData>()->source_mode);
        case K::PutAlpha: return g == required_layout(op.get_if<P::PutAlpha>()->source_mode);
        case K::PutAlphaData: return g == required_layout(op.get_if<P::PutAlphaData>()->source_mode);
        // The band index is zero-based: on RGB8 (code 2, three bands) bands 0 to 2 pass and band 3
        // is refused.
        case K::ExtractBand: return op.get_if<P::ExtractBand>()->band < band_count(g);
        case K::PutPixel: {
            const auto& p = *op.get_if<P::PutPixel>();
            // The pixel is tested against the size the batch has reached at this operation, which
            // an earlier resize or crop may have changed.
            return p.x < w && p.y < h;
        }
        default: return true;
    }
}

// Fit and Pad carry a filter too but are left out on purpose: their tables depend on a crop or on
// a contained size, so coefficients_admit handles them in branches of their own.
std::optional<std::uint8_t> resampling_filter(const P& op) {
    switch (op.kind()) {
        case K::Resize: return op.get_if<P::Resize>()->filter;
        case K::ResizeBox: return op.get_if<P::ResizeBox>()->filter;
        case K::Contain: return op.get_if<P::Contain>()->filter;
        case K::Cover: return op.get_if<P::Cover>()->filter;
        case K::Scale: return op.get_if<P::Scale>()->filter;
        default: return std::nullopt;
    }
}

// The coefficient tables of a resampling operation fit the shader contract; a
// byte pass loops over `channels` per tap.
bool coefficients_admit(const P& op, Dims in, Dims out, std::uint32_t channels) {
    if (const auto filter = resampling_filter(op)) {
        return gpu_resize_coefficients_are_safe(*filter, in.first, in.second, out.first, out.second, channels);
    }
    if (const auto* f = op.get_if<P::Fit>()) {
        // Fit needs both axis tables, and each must yield a word count. Failure at any of these
        // steps refuses the operation.
        const auto tables =
            gpu_fit_coefficients(in.first, in.second, out.first, out.second, f->filter, f->bleed, f->centering_x,
                                 f->centering_y);
        return tables && tables->first && tables->second && resize_coeff_word_count(*tables->first) &&
               resize_coeff_word_count(*tables->second);
    }
    if (const auto* p = op.get_if<P::Pad>()) {
        // Pad resamples to the contained size and then adds borders, so the tables are judged
        // against contain_width and contain_height, not against the padded output size in `out`.
        const auto g = gpu_pad_geometry(op, in.first, in.second);
        return g && gpu_resize_coefficients_are_safe(p->filter, in.first, in.second, g->contain_width,
                                                     g->contain_height, channels);
    }
    // Operations without resampling tables have nothing to check here and pass.
    return true;
}

}  // namespace

// Paste and CompositeModule also read a second image but are not counted here; callers that need
// them, such as extract_auxiliary_images, name them separately.
bool gpu_is_two_input(K k) noexcept { return is_channel_op(k) || k == K::AlphaComposite || k == K::BlendModule; }

// Follows the mode code through a batch one operation at a time, so that a later operation is
// prepared for the mode it will really see. RGB (2) through PutAlpha becomes 3, and a Grayscale
// after it makes it 0.
std::uint32_t mode_code_after(const P& op, std::uint32_t code) noexcept {
    switch (op.kind()) {
        case K::Grayscale:
        case K::Constant:
        case K::EffectNoise:
        case K::ExtractBand: return 0;
        case K::Colorize:
        case K::ConvertLab: return 2;
        // An alpha joins: one channel becomes LA, the colour layouts RGBA.
        case K::PutAlpha:
        case K::PutAlphaData: return code <= 1 ? 1 : code == 2 || code == 4 || code == 6 ? 3 : code;
        case K::Convert: {
            // A target above 8 is not a code known here and leaves the current one unchanged.
            const std::uint32_t t = op.get_if<P::Convert>()->target;
            return t <= 8 ? t : code;
        }
        case K::Color3DLut: {
            // Targets 2 and 3 are codes already, while target 6 of this enum is mode code 4.
            // layout_code_after maps the same target to 3, because it follows the storage and not
            // the mode.
            const auto t = static_cast<std::uint32_t>(op.get_if<P::Color3DLut>()->target_mode);
            return t == 2 || t == 3 ? t : t == 6 ? 4 : code;
        }
        // Its codes up to HSV are the layouts Convert names; I, F, P and "1" stay on the host.
        case K::Merge: {
            const std::uint32_t t = op.get_if<P::Merge>()->target;
            return t <= 6 ? t : code;
        }
        default: return code;
    }
}

namespace {

// Words as an RGBA8 image of (word count) x 1, bytes in little-endian order.
Result<image::SharedDynamic> words_image(std::span<const std::uint32_t> words, std::uint64_t n, const char* mismatch) {
    // Too few words is an error, while extra words are dropped. The count becomes a 32-bit image
    // width, so callers must keep `n` within 32 bits; EffectSpread clamps it for this reason.
    if (words.size() < n) return std::unexpected(error::internal_error(mismatch));
    std::vector<std::uint8_t> bytes(4 * n);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    auto image = raster::buffer::Rgba8Buffer::from_raw(static_cast<std::uint32_t>(n), 1, std::move(bytes));
    if (!image) return std::unexpected(error::internal_error(mismatch));
    return std::make_shared<DynamicImage>(std::move(*image));
}

}  // namespace

std::optional<zarvel::ops::enhance::ContrastBase> gpu_contrast_mean(const DynamicImage& image,
                                                                   std::optional<std::string_view> mode) {
    // An image without bytes has no samples to average, so the answer is none before contrast_base
    // is asked.
    if (image.as_bytes().empty()) return std::nullopt;
    return zarvel::ops::enhance::contrast_base(image, mode);
}

// Contrast pivots on a value taken from the whole image it receives, so that value can be known up
// front only when everything before it can be reproduced exactly. Two shapes qualify: Contrast
// first, or one PutPixel and then Contrast. Operations after the Contrast do not matter, except
// another Contrast.
std::optional<zarvel::ops::enhance::ContrastBase> gpu_contrast_mean_after_exact_prefix(
    const DynamicImage& image, std::span<const P> ops, std::optional<std::string_view> mode) {
    const auto is_contrast = [](const P& op) { return op.kind() == K::Contrast; };
    const auto first = std::ranges::find_if(ops, is_contrast);
    // A second Contrast would need the value of the first one's output, which is not known here.
    if (first == ops.end() || std::any_of(first + 1, ops.end(), is_contrast)) return std::nullopt;
    if (first == ops.begin()) return gpu_contrast_mean(image, mode);
    const auto* put = ops.front().get_if<P::PutPixel>();
    // Contrast must be the second operation and the first a PutPixel that is not an index write. A
    // batch such as Grayscale then Contrast ends here with none.
    if (first != ops.begin() + 1 || !put || put->index_write) return std::nullopt;
    // The pixel is drawn by the CPU operation first, since one changed pixel can move the mean; a
    // failed draw gives none and not an error.
    const Result<DynamicImage> drawn = pool_cpu::ops::op_put_pixel(image, put->x, put->y, put->value);
    if (!drawn) return std::nullopt;
    return gpu_contrast_mean(*drawn, mode);
}

// Turns a Contrast into a lookup table the shader reads as a second image, one table word per
// pixel. The shape test in gpu_auxiliary_shapes_are_safe accepts this image only at 256 x 1 and
// without a mask.
Result<image::SharedDynamic> gpu_contrast_table(const P& op, const DynamicImage& image,
                                                std::optional<std::string_view> mode, std::uint32_t mode_code) {
    const auto* c = op.get_if<P::Contrast>();
    if (c == nullptr) return std::unexpected(error::internal_error("GPU Contrast table requested for another operation"));
    const auto base = zarvel::ops::enhance::contrast_base(image, mode);
    // The factor is tested after narrowing to float: a value like 1e39 is finite as a double but
    // infinite as a float, and is refused.
    if (!std::isfinite(static_cast<float>(c->factor)) || !base) {
        return std::unexpected(error::value_error("GPU Contrast has no host table for this image"));
    }
    // The table is wrapped in an Eval so that extract_lut packs it exactly as it packs a user's
    // own lookup table for this mode.
    auto lut = std::make_shared<const std::vector<std::uint8_t>>(zarvel::ops::enhance::contrast_lut(*base, c->factor));
    const std::optional<PackedLut> words = extract_lut(P::Eval{.lut = std::move(lut)}, mode_code);
    if (!words) return std::unexpected(error::internal_error("GPU Contrast table does not match the mode"));
    return words_image(*words, words->size(), "GPU Contrast table shape mismatch");
}

namespace {

// The other bands of a Merge, as L8 bytes of one n x 1 image (none for one band).
Result<image::SharedDynamic> merge_bands(const P::Merge& m) {
    // Band 0 is not in the result, since the merge takes it from the primary image. The others lie
    // end to end in one row: three bands of 100 x 50 give a 10000 x 1 image, band 1 in bytes 0 to
    // 4999 and band 2 in bytes 5000 to 9999.
    if (!m.bands || m.bands->empty()) return std::unexpected(error::value_error("GPU Merge requires at least one band"));
    const auto& bands = *m.bands;
    const auto [w0, h0] = ZV_TRY(bands[0]->size());
    ZV_TRY(checked_dims::CheckedDims::new_(w0, h0, 1));
    // With one band there is nothing to add. The empty image is what the Merge shape test expects
    // when the count of other pixels is 0.
    if (bands.size() == 1) return image::SharedDynamic{};
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(std::uint64_t{w0} * h0, bands.size() - 1, &n)) {
        return std::unexpected(error::value_error("GPU Merge auxiliary band dimensions overflow"));
    }
    // The total becomes the width of a one-row image, so it must fit in 32 bits even when the
    // 64-bit product did not overflow.
    if (n >= (std::uint64_t{1} << 32)) {
        return std::unexpected(error::value_error("GPU Merge auxiliary band dimensions exceed u32"));
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(n);
    for (std::size_t i = 1; i < bands.size(); ++i) {
        const DynamicImage band = ZV_TRY(bands[i]->materialize_for_ops());
        // Each band must have the size of band 0: the bands are found by offset alone, and one of
        // another size would shift all that follow it.
        if (band.width() != w0 || band.height() != h0) {
            return std::unexpected(error::value_error("GPU Merge band dimensions do not match"));
        }
        const auto luma = band.to_luma8();
        bytes.insert(bytes.end(), luma.samples().begin(), luma.samples().end());
    }
    if (bytes.size() < n) return std::unexpected(error::internal_error("GPU Merge auxiliary shape mismatch"));
    auto image = raster::buffer::Luma8Buffer::from_raw(static_cast<std::uint32_t>(n), 1, std::move(bytes));
    if (!image) return std::unexpected(error::internal_error("GPU Merge auxiliary shape mismatch"));
    return std::make_shared<DynamicImage>(std::move(*image));
}

}  // namespace

// Collects what the operation reads besides its input: `second` holds the operand, table or map,
// `third` the mask. Both stay empty when the operation has none. `canvas` is needed only by draw
// operations. Contrast has no case here, as its table depends on the pixels and comes from
// gpu_contrast_table.
Result<AuxiliaryImages> extract_auxiliary_images(const P& op, std::uint32_t width, std::uint32_t height,
                                                 const DynamicImage* canvas) {
    AuxiliaryImages aux;
    switch (op.kind()) {
        case K::ConvertLab: aux.second = lab::gpu_table_image(); break;
        case K::EffectSpread: {
            const std::vector<std::uint32_t> map =
                ZV_TRY(pool_cpu::ops::effects::effect_spread_mapping(width, height, op.get_if<P::EffectSpread>()->distance));
            const std::uint64_t product = std::uint64_t{width} * height;
            // The clamp keeps the count valid as a 32-bit width: 65536 x 65536 is 2^32 and becomes
            // 4294967295. A map shorter than the count then fails in words_image.
            const std::uint64_t n = product > UINT32_MAX ? UINT32_MAX : product;
            aux.second = ZV_TRY(words_image(map, n, "GPU EffectSpread map shape mismatch"));
            break;
        }
        case K::EffectNoise: {
            const std::vector<std::uint8_t> v =
                ZV_TRY(pool_cpu::ops::effects::effect_noise_values(width, height, op.get_if<P::EffectNoise>()->sigma));
            const std::uint64_t n = std::uint64_t{width} * height;
            // Tested before the loop below, which reads one value for each pixel without a bounds
            // check.
            if (v.size() < n) return std::unexpected(error::internal_error("GPU EffectNoise buffer shape mismatch"));
            std::vector<std::uint8_t> bytes(4 * n, 0);
            for (std::uint64_t i = 0; i < n; ++i) {
                // The noise value goes into the first byte and 255 into the alpha byte; the two
                // bytes between stay 0.
                bytes[4 * i] = v[i];
                bytes[4 * i + 3] = 255;
            }
            auto image = raster::buffer::Rgba8Buffer::from_raw(width, height, std::move(bytes));
            if (!image) return std::unexpected(error::internal_error("GPU EffectNoise buffer shape mismatch"));
            aux.second = std::make_shared<DynamicImage>(std::move(*image));
            break;
        }
        case K::PutData: {
            // One word per pixel holding that pixel's samples; the shader reads a word
            // only where its first sample is inside the data.
            const auto& p = *op.get_if<P::PutData>();
            const std::uint64_t n = std::uint64_t{width} * height;
            const std::size_t c = pool_cpu::ops::put_data_pixel_bytes(p.source_mode);
            const std::span<const std::uint8_t> data =
                p.data ? std::span<const std::uint8_t>(*p.data) : std::span<const std::uint8_t>{};
            std::vector<std::uint8_t> bytes(4 * n, 0);
            // Data beyond the image is ignored, and data that ends early leaves zeros in the
            // remaining bytes.
            const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), n * c));
            // Spreads tightly packed samples to one word per pixel. With c = 3, sample 7 belongs
            // to pixel 2 as its sample 1 and lands in byte 4 * 2 + 1 = 9.
            for (std::size_t s = 0; s < used; ++s) bytes[4 * (s / c) + s % c] = data[s];
            auto image = raster::buffer::Rgba8Buffer::from_raw(width, height, std::move(bytes));
            if (!image) return std::unexpected(error::internal_error("GPU PutData buffer shape mismatch"));
            aux.second = std::make_shared<DynamicImage>(std::move(*image));
            break;
        }
        case K::Color3DLut: {
            const auto& table = op.get_if<P::Color3DLut>()->table;
            const std::vector<std::uint32_t> words =
                ZV_TRY(color3dlut_table_words(table ? std::span<const double>(*table) : std::span<const double>{}));
            if (words.size() > UINT32_MAX) {
                return std::unexpected(error::value_error("GPU Color3DLut table exceeds u32 dimensions"));
            }
            aux.second = ZV_TRY(words_image(words, words.size(), "GPU Color3DLut auxiliary table shape mismatch"));
            break;
        }
        case K::Merge: aux.second = ZV_TRY(merge_bands(*op.get_if<P::Merge>())); break;
        default:
            if (pool_cpu::ops::draw::is_draw_op(op.kind())) {
                // Only the caller can supply the canvas, so a missing one is an internal error and
                // not a reason to choose another route.
                if (canvas == nullptr) {
                    return std::unexpected(error::internal_error("GPU draw operation is missing its control canvas"));
                }
                aux.second = std::make_shared<DynamicImage>(canvas->to_rgba8());
            } else if (gpu_is_two_input(op.kind()) || op.kind() == K::Paste || op.kind() == K::CompositeModule) {
                aux.second = ZV_TRY(materialize(second_of(op)));
            }
    }
    // PutAlphaData keeps its plane in a field called `alpha`, so it is read directly. Merge gets
    // no third image, which is what the shape test demands of it.
    if (const auto* p = op.get_if<P::PutAlphaData>()) {
        aux.third = p->alpha;
    } else if (op.kind() != K::Merge) {
        aux.third = ZV_TRY(materialize(mask_of(op)));
    }
    return aux;
}

AuxiliarySizes auxiliary_sizes(const AuxiliaryImages& aux) noexcept {
    AuxiliarySizes s;
    if (aux.second) s.operand = Dims{aux.second->width(), aux.second->height()};
    if (aux.third) s.mask = Dims{aux.third->width(), aux.third->height()};
    return s;
}

// Packs auxiliary data that two or more operations share, so that it is stored once for the batch.
// Images count as shared by address and lookup tables by content. Data used once, or too large for
// the budget, is left out without an error; a failed append does fail the call.
Result<GpuAuxiliaryCache> GpuAuxiliaryCache::from_batch(std::span<const P> ops, std::span<const AuxiliaryImages> aux,
                                                        std::uint32_t mode_code, std::uint64_t capacity,
                                                        std::uint64_t alignment) {
    GpuAuxiliaryCache cache;
    const std::size_t n = std::min(ops.size(), aux.size());
    std::vector<std::uint32_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The code is stored before it is advanced, so codes[i] is the mode operation i receives
        // and not the one it produces.
        codes[i] = mode_code;
        mode_code = mode_code_after(ops[i], mode_code);
    }
    std::map<const DynamicImage*, std::size_t> second_uses;
    std::map<const DynamicImage*, std::size_t> third_uses;
    std::map<PackedLut, std::size_t> lut_uses;
    std::vector<std::optional<PackedLut>> luts(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (aux[i].second && ops[i].kind() != K::PutData) ++second_uses[aux[i].second.get()];
        if (aux[i].third) ++third_uses[aux[i].third.get()];
        luts[i] = extract_lut(ops[i], codes[i]);
        if (luts[i]) ++lut_uses[*luts[i]];
    }
    // The three arenas share one budget, and each word counts four bytes.
    auto total_bytes = [&] { return 4 * std::uint64_t{cache.img2.size() + cache.img3.size() + cache.lut.size()}; };
    auto cache_image = [&](std::vector<std::uint32_t>& arena, auto& ranges, const image::SharedDynamic& image)
        -> Status {
        // An image is keyed by its address, so the images in `aux` must stay alive while the
        // ranges are in use; a new image at a freed address would be taken for the old one.
        if (ranges.contains(image.get())) return {};
        if (total_bytes() + 4 * pixels_of(*image) > CHUNK_RESOURCE_BYTES_MAX) return {};
        ranges.emplace(image.get(), ZV_TRY(append_dynamic_rgba(arena, *image, capacity, alignment)));
        return {};
    };
    for (std::size_t i = 0; i < n; ++i) {
        const auto& second = aux[i].second;
        // The PutData test repeats the one in the counting loop. A 16-bit luma source pasted under
        // code 5 is not put into this RGBA arena either, however often it is used.
        if (second && ops[i].kind() != K::PutData && second_uses[second.get()] >= 2 &&
            !(codes[i] == 5 && ops[i].kind() == K::Paste && second->variant() == DynamicVariant::ImageLuma16)) {
            ZV_TRY_VOID(cache_image(cache.img2, cache.img2_ranges, second));
        }
        const auto& third = aux[i].third;
        if (third && third_uses[third.get()] >= 2) ZV_TRY_VOID(cache_image(cache.img3, cache.img3_ranges, third));
        // The 1024 bytes kept free are room for one table of 256 words, so the budget is tested
        // before the table is appended.
        if (luts[i] && lut_uses[*luts[i]] >= 2 && !cache.lut_ranges.contains(*luts[i]) &&
            total_bytes() <= CHUNK_RESOURCE_BYTES_MAX - 1024) {
            cache.lut_ranges.emplace(*luts[i], ZV_TRY(append_arena_slice(cache.lut, *luts[i], alignment)));
        }
    }
    return cache;
}

// Answers whether the auxiliary images have the sizes the shader will index, with w x h the size
// of the operation's input. An image the operation does not use must be absent, not just ignored,
// in the cases that compare with null.
bool gpu_auxiliary_shapes_are_safe(const P& op, const DynamicImage* second, const DynamicImage* third,
                                   std::uint32_t w, std::uint32_t h) {
    switch (op.kind()) {
        case K::Paste: {
            const auto& p = *op.get_if<P::Paste>();
            // The source must match the size recorded in the operation, not the canvas. A mask
            // must be present exactly when the operation names one, and then have the same size as
            // the source.
            if (p.width == 0 || p.height == 0 || !has_size(second, p.width, p.height)) return false;
            return p.mask ? has_size(third, p.width, p.height) : third == nullptr;
        }
        case K::AlphaComposite: return has_size(second, w, h);
        case K::CompositeModule:
        case K::PutAlphaData: return has_size(third, w, h);
        case K::ConvertLab: return has_size(second, lab::GPU_TABLE_WORDS, 1) && third == nullptr;
        case K::Contrast: return has_size(second, 256, 1) && third == nullptr;
        case K::EffectSpread: {
            const std::uint64_t n = std::uint64_t{w} * h;
            // For an empty or oversized input no map is expected, so only absent images pass.
            // Beyond this test n is at most 2^28 and the cast to 32 bits loses nothing.
            if (w == 0 || h == 0 || n > MAX_PIXELS) return second == nullptr && third == nullptr;
            return has_size(second, static_cast<std::uint32_t>(n), 1) && third == nullptr;
        }
        case K::EffectNoise: return has_size(second, w, h) && third == nullptr;
        case K::Color3DLut: {
            const auto& table = op.get_if<P::Color3DLut>()->table;
            const auto words = color3dlut_table_words(table ? std::span<const double>(*table) : std::span<const double>{});
            // When the table cannot be turned into words there is no valid image to compare with,
            // and only absent images pass.
            if (!words || words->size() >= (std::uint64_t{1} << 32)) return second == nullptr && third == nullptr;
            return has_size(second, static_cast<std::uint32_t>(words->size()), 1) && third == nullptr;
        }
        case K::Merge: {
            if (third != nullptr || w == 0 || h == 0 || std::uint64_t{w} * h > MAX_PIXELS) return false;
            const auto& bands = op.get_if<P::Merge>()->bands;
            // Mirrors merge_bands: a three-band merge at 100 x 50 expects a 10000 x 1 image, while
            // a merge of one band, or with no band list, expects none.
            const std::uint64_t others = bands && !bands->empty() ? bands->size() - 1 : 0;
            std::uint64_t n = 0;
            if (__builtin_mul_overflow(std::uint64_t{w} * h, others, &n) || n >= (std::uint64_t{1} << 32)) return false;
            return n == 0 ? second == nullptr : has_size(second, static_cast<std::uint32_t>(n), 1);
        }
        // For the remaining operations an absent image passes, and a present one must have the
        // input's size.
        default: return (second == nullptr || has_size(second, w, h)) && (third == nullptr || has_size(third, w, h));
    }
}

// Checks the storage of the auxiliary images against `m`, the layout code of the canvas the
// operation works on. Sizes are left to gpu_auxiliary_shapes_are_safe, and auxiliary_pair_admits
// requires both answers.
bool gpu_auxiliary_modes_are_safe_for_color(const P& op, std::uint32_t m, const DynamicImage* second,
                                            const DynamicImage* third) {
    const auto code = [](const DynamicImage* i) { return layout_code(i->variant()); };
    switch (op.kind()) {
        case K::EqualizeMask: return third != nullptr && code(third) == 0;
        case K::Autocontrast: return !op.get_if<P::Autocontrast>()->mask || (third != nullptr && code(third) == 0);
        case K::CompositeModule: {
            if (second == nullptr || third == nullptr || code(second) != m) return false;
            const std::uint32_t t = code(third);
            // Weighing by the mask's alpha needs a layout that has one, LA8 (1) or RGBA8 (3);
            // otherwise the mask must be plain L8.
            return op.get_if<P::CompositeModule>()->mask_alpha ? t == 3 || t == 1 : t == 0;
        }
        case K::Paste: {
            const auto& p = *op.get_if<P::Paste>();
            // A 16-bit luma canvas takes only a 16-bit luma source. Its mask must be RGBA8 when
            // alpha weighs and L8 otherwise, and asking for mask alpha without a mask is refused.
            if (m == 5) {
                if (second == nullptr || code(second) != 5) return false;
                if (third == nullptr) return !p.mask_alpha;
                return p.mask_alpha ? code(third) == 3 : code(third) == 0;
            }
            // The one mix of layouts allowed is RGB8 into RGBA8, and only without a mask.
            const bool rgb_into_rgba = second != nullptr && code(second) == 2 && m == 3 && third == nullptr;
            if (second != nullptr && code(second) != m && !rgb_into_rgba) return false;
            return p.mask_alpha || third == nullptr || code(third) <= 1;
        }
        default:
            if (gpu_is_two_input(op.kind())) return second == nullptr || code(second) == m;
            return true;
    }
}

// True sends the batch to the CPU. The operations are walked in order with the size each one
// receives, and a single refusal decides for the whole batch, since it is not split here.
bool gpu_dimensions_require_cpu(std::span<const P> ops, const DynamicImage& image, ModeText mode,
                                std::optional<bool> luma16_resize_proven) {
    const DynamicVariant variant = image.variant();
    std::uint32_t g = layout_code(variant);
    // Layouts beyond RGBA8 pass only as a chain the 16-bit luma route supports.
    if (g > 3 && !gpu_luma16_chain_is_supported(ops, image, mode, luma16_resize_proven)) return true;
    const std::uint32_t lut_code = lut_mode_code(variant);
    for (const P& op : ops) {
        if (op.kind() == K::Eval && !extract_lut(op, lut_code)) return true;
    }
    std::uint32_t w = image.width(), h = image.height();
    const std::uint64_t pixels = std::uint64_t{w} * h;
    // Two 32-bit sides cannot overflow the 64-bit product. An empty image also goes to the CPU.
    if (w == 0 || h == 0 || pixels > MAX_PIXELS || pixels > GPU_BATCH_CAPACITY_MAX) return true;
    // The packed rank filters bound their own work.
    const bool packed_rank9 = ops.size() == 1 && ops[0].kind() == K::RankFilter &&
                              ops[0].get_if<P::RankFilter>()->size == 9 &&
                              gpu_packed_luma_order_statistic_input(ops, image, mode);
    const bool packed_la_rank3 = ops.size() == 1 && ops[0].kind() == K::RankFilter &&
                                 ops[0].get_if<P::RankFilter>()->size == 3 &&
                                 ops[0].get_if<P::RankFilter>()->rank <= 8 && mode == "LA" &&
                                 gpu_packed_native_byte_filter_input(ops, image, mode);
    // Typed samples (16-bit, I, F) sum on their own routes, judged with the resize proofs.
    const std::uint32_t code = execution_mode_code(image.variant(), mode);
    // Typed codes 5, 7 and 8 count one channel, the others code + 1 up to 4: code 2 gives 3, and
    // codes 4 and 6 give 4. The count feeds the check of work per resampling tap.
    const std::uint32_t channels = code == 5 || code == 7 || code == 8 ? 1 : std::min<std::uint32_t>(code + 1, 4);
    for (const P& op : ops) {
        if (!layout_admits(op, g, w, h)) return true;
        // The sizes first: the coefficient tables are as long as the output's sides.
        // Every buffer the operation fills, its passes' intermediates too, must fit
        // the working set the capacity gives.
        const std::optional<OpFootprint> footprint = gpu_op_footprint(op, w, h, mode);
        if (!footprint) return true;
        const Dims out = footprint->output;
        const std::uint64_t out_pixels = std::uint64_t{out.first} * out.second;
        if (out_pixels == 0 || footprint->pixels > GPU_BATCH_CAPACITY_MAX) return true;
        if (!coefficients_admit(op, {w, h}, out, channels)) return true;
        if (packed_rank9) {
            // The pixel count is rounded up to whole groups of four before the comparison.
            // 3,314,016 pixels pass, while 3,314,017 round up to 3,314,020 and are refused.
            if ((out_pixels + 3) / 4 * 4 > 3'314'017) return true;
        } else if (packed_la_rank3) {
            const std::uint32_t rank = op.get_if<P::RankFilter>()->rank;
            // The cost per pixel depends on the rank: 18 for the extremes 0 and 8, 46 for rank 1
            // and 162 for the rest. A rank 4 filter over 1,000,000 pixels therefore counts
            // 162,000,000 units against CHUNK_WORK_MAX.
            const std::uint64_t per = rank == 0 || rank == 8 ? 18 : rank == 1 ? 46 : 162;
            if (out_pixels * per > CHUNK_WORK_MAX) return true;
        } else {
            const auto work = gpu_shader_work_items(op, w, h, out.first, out.second, mode);
            if (!work || *work > CHUNK_WORK_MAX) return true;
        }
        // The output size becomes the next operation's input size, so this must come after all
        // tests of the current one.
        std::tie(w, h) = out;
    }
    return false;
}

namespace {

// The layout code of the image after a layout-changing operation.
std::uint32_t layout_code_after(const P& op, std::uint32_t t) {
    // Convert targets are mode codes, but the result is a storage layout: targets 4, 7 and 8 are
    // held in RGBA8 (3), and targets 5 and 6 in RGB8 (2).
    switch (op.kind()) {
        case K::Convert: {
            const std::uint32_t target = op.get_if<P::Convert>()->target;
            if (target == 3 || target == 4 || target == 7 || target == 8) return 3;
            if (target == 2 || target == 5 || target == 6) return 2;
            return target <= 1 ? target : t;
        }
        case K::ConvertLab:
        case K::Colorize: return 2;
        case K::Grayscale:
        case K::Constant:
        case K::ExtractBand: return 0;
        case K::Color3DLut: {
            const auto target = static_cast<std::uint32_t>(op.get_if<P::Color3DLut>()->target_mode);
            return target == 2 ? 2 : target == 3 || target == 6 ? 3 : t;
        }
        default: return t;
    }
}

// `native_merge`: the batch is a merge the native executor reads as bytes, two
// bands of at most its 2^24 pixels each.
bool auxiliary_pair_admits(const P& op, const AuxiliaryImages& aux, std::uint32_t t, Dims size, bool native_merge) {
    // The local names are one step behind the fields: `first` is aux.second, the operand, and
    // `second` further down is aux.third, the mask.
    if (const auto& first = aux.second) {
        const bool luma16_paste = op.kind() == K::Paste && t == 5;
        const bool storage_ok =
            luma16_paste ? first->variant() == DynamicVariant::ImageLuma16 : raster::dynamic::is_byte_layout(first->variant());
        const std::uint64_t n = pixels_of(*first);
        // The doubled limit is for a three-band merge, whose operand holds bands 1 and 2 end to
        // end. The mask below keeps the single limit.
        const std::uint64_t most = native_merge ? 2 * GPU_BATCH_CAPACITY_MAX : GPU_BATCH_CAPACITY_MAX;
        if (!storage_ok || n == 0 || n > MAX_PIXELS || n > most) return false;
    }
    if (const auto& second = aux.third) {
        const std::uint64_t n = pixels_of(*second);
        if (!raster::dynamic::is_byte_layout(second->variant()) || n == 0 || n > GPU_BATCH_CAPACITY_MAX) return false;
    }
    return gpu_auxiliary_shapes_are_safe(op, aux.second.get(), aux.third.get(), size.first, size.second) &&
           gpu_auxiliary_modes_are_safe_for_color(op, t, aux.second.get(), aux.third.get());
}

}  // namespace

// The full test before a batch is sent to the GPU: the operations first, then their auxiliary
// images. `aux` must have one entry per operation, in the same order, and a different length means
// the CPU.
bool gpu_pipeline_requires_cpu(std::span<const P> ops, const DynamicImage& image, std::span<const AuxiliaryImages> aux,
                               ModeText mode, std::optional<bool> luma16_resize_proven) {
    if (aux.size() != ops.size() || gpu_dimensions_require_cpu(ops, image, mode, luma16_resize_proven)) return true;
    std::uint32_t t = layout_code(image.variant());
    Dims size{image.width(), image.height()};
    const bool native_merge = gpu_native_rgb_luma_merge_bands(ops, image, mode) != nullptr;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        // Each pair is judged against the size and layout its operation receives, so both are
        // advanced only afterwards. An operation that reports no output size leaves the size as it
        // was.
        if (!auxiliary_pair_admits(ops[i], aux[i], t, size, native_merge)) return true;
        if (const auto d = op_output_dims(ops[i], size.first, size.second)) size = *d;
        t = layout_code_after(ops[i], t);
    }
    return false;
}

// Each operation must have a byte-layout operand of the image's size and no mask. Size and layout
// are not advanced between operations, so the answer is meant for batches that keep both. An empty
// list of operations passes.
bool gpu_empty_two_input_inputs_are_safe(std::span<const P> ops, const DynamicImage& image,
                                         std::span<const AuxiliaryImages> aux) {
    if (aux.size() != ops.size()) return false;
    const std::uint32_t t = layout_code(image.variant());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const auto& first = aux[i].second;
        if (!first || !raster::dynamic::is_byte_layout(first->variant()) || !has_size(first.get(), image.width(), image.height()) || aux[i].third) {
            return false;
        }
        if (!gpu_auxiliary_shapes_are_safe(ops[i], first.get(), nullptr, image.width(), image.height()) ||
            !gpu_auxiliary_modes_are_safe_for_color(ops[i], t, first.get(), nullptr)) {
            return false;
        }
    }
    return true;
}

}  // namespace zarvel::compute::pool_gpu
