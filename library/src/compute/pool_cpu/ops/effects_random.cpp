// The random effects: Gaussian noise and pixel spread, both drawn from the one
// process-wide Park-Miller generator. Every operation draws its whole sequence
// under the generator's lock, so its draws are consecutive.

#include <cmath>
#include <cstring>
#include <limits>

#include "checked_dims.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/telemetry.hpp"
#include "forked_child.hpp"
#include "raster/image_utils.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace effects {

namespace {

// Residues stay below 2^31, so the product of two stays below 2^62 and fits 64 bits before it is
// reduced.
constexpr std::uint64_t MODULUS = 2147483647;

error::VekError poisoned_error() { return error::internal_error("effect RNG lock poisoned"); }

// Runs body(state) under the generator's lock. An exception escaping the body
// leaves the lock poisoned for every later user.
template <class F>
Status with_rng(F&& body) {
    std::lock_guard lock(PROCESS_RNG.mutex);
    // The flag is tested under the lock. Once it is set the body is not run, because the one that
    // threw may have stopped partway through its draws.
    if (PROCESS_RNG.poisoned) return std::unexpected(poisoned_error());
    try {
        body(PROCESS_RNG.state);
    } catch (...) {
        PROCESS_RNG.poisoned = true;
        throw;
    }
    return {};
}

// 16807^exponent mod (2^31 - 1), least significant bit first.
std::uint64_t multiplier_power(std::uint64_t exponent) noexcept {
    // Square and multiply: for exponent 2 the first pass only squares base to 282475249, and the
    // second multiplies it into result. Exponent 0 gives 1.
    std::uint64_t result = 1, base = 16807;
    for (; exponent != 0; exponent >>= 1) {
        if (exponent & 1) result = result * base % MODULUS;
        base = base * base % MODULUS;
    }
    return result;
}

error::VekError too_large(const char* what) {
    return error::value_error(std::string("effect_spread ") + what + " is too large");
}

}  // namespace

// Constant initialization finishes before any dynamic initializer runs, so rng_renewal below can
// refer to this object.
constinit EffectRng PROCESS_RNG{};

namespace {
// A child forked during another thread's draws goes on from the last one stored.
forked_child::Renewal rng_renewal{PROCESS_RNG, [](EffectRng& r) noexcept { forked_child::free_lock(r.mutex); }};
}  // namespace

Result<std::uint32_t> effect_rng_state() {
    std::uint32_t now = 0;
    ZV_TRY_VOID(with_rng([&](std::uint32_t& state) { now = state; }));
    return now;
}

// Undoes a run of draws if the state is still the one that run left. If it has moved on, nothing
// changes and the call still succeeds.
Status rewind_effect_rng(std::uint32_t after, std::uint32_t before) {
    return with_rng([&](std::uint32_t& state) {
        if (state == after) state = before;
    });
}

Status effect_spread_advance_identity_rng(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t n = std::uint64_t{width} * height;
    // With n held to 63 bits, the exponent 2 * n below cannot wrap.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(error::value_error("effect_spread RNG step count overflow"));
    }
    return with_rng([&](std::uint32_t& state) {
        if (n == 0) return;
        // Jumps over two draws per pixel at once. From state 1, a 2x1 image gives exponent 4 and
        // the state 984943658, the fourth draw after 1.
        state = static_cast<std::uint32_t>(multiplier_power(2 * n) * state % MODULUS);
    });
}

// Returns, for each output pixel in row order, the index of the source pixel to copy. Later pixels
// overwrite entries set by earlier ones, so the map need not be a permutation: one source pixel
// may appear twice and another not at all.
Result<std::vector<std::uint32_t>> effect_spread_mapping(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t distance) {
    const std::uint64_t n = std::uint64_t{width} * height;
    // The limits keep the casts to int32_t below in range. A zero distance or an empty image skips
    // them, since it returns before those casts and draws nothing.
    if (distance != 0 && n != 0) {
        constexpr std::uint32_t LIMIT = 0x8000'0000u;
        if (distance >= LIMIT) return std::unexpected(too_large("distance"));
        if (width >= LIMIT) return std::unexpected(too_large("width"));
        if (height >= LIMIT) return std::unexpected(too_large("height"));
    }
    if (n > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(n));
    std::vector<std::uint32_t> map(n);
    record_pipeline_allocation(n * 4);
    for (std::size_t i = 0; i < n; ++i) map[i] = static_cast<std::uint32_t>(i);
    if (distance == 0 || n == 0) return map;
    // With distance 1 each offset is 0 whatever is drawn, so the identity stands, but the
    // generator must still move on by two draws per pixel.
    if (distance == 1) {
        ZV_TRY_VOID(effect_spread_advance_identity_rng(width, height));
        return map;
    }
    const auto d = static_cast<std::int32_t>(distance);
    const auto w = static_cast<std::int32_t>(width), h = static_cast<std::int32_t>(height);
    ZV_TRY_VOID(with_rng([&](std::uint32_t& state) {
        std::uint32_t s = state;
        std::size_t j = 0;
        for (std::int32_t y = 0; y < h; ++y) {
            for (std::int32_t x = 0; x < w; ++x, ++j) {
                // The first draw moves x and the second y. Both are consumed even when the target
                // falls outside the image, which keeps the count at two per pixel.
                const std::uint32_t p = park_miller_next(s);
                const std::uint32_t q = park_miller_next(p);
                s = q;
                // Draws stay below 2^31 and the sides below 2^31 - 1 + d, so these sums fit.
                const std::int64_t xx = std::int64_t{x} - d / 2 + static_cast<std::int64_t>(p % distance);
                // Distance 3 gives offsets -1 to 1; distance 4 gives -2 to 1, one step further
                // towards the origin.
                const std::int64_t yy = std::int64_t{y} - d / 2 + static_cast<std::int64_t>(q % distance);
                if (xx >= 0 && xx < w && yy >= 0 && yy < h) {
                    const std::size_t t = static_cast<std::size_t>(yy) * width + static_cast<std::size_t>(xx);
                    // With width 4 and distance 3, pixel 1 drawing offsets 1 and 0 has t = 2, so
                    // map[2] = 1 and map[1] = 2.
                    map[t] = static_cast<std::uint32_t>(j);
                    map[j] = static_cast<std::uint32_t>(t);
                } else {
                    // This also drops an entry that an earlier pixel wrote here; that pixel's own
                    // entry still points to j.
                    map[j] = static_cast<std::uint32_t>(j);
                }
            }
        }
        state = s;
    }));
    return map;
}

Result<std::vector<std::uint8_t>> effect_noise_values(std::uint32_t width, std::uint32_t height, double sigma) {
    const std::uint64_t n = std::uint64_t{width} * height;
    if (n > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(n));
    std::vector<std::uint8_t> out(n);
    record_pipeline_allocation(out.size());
    // 2 / (2^31 - 1), the double of bits 0x3E10000000200000.
    constexpr double C = 2.0 / 2147483647.0;
    // Sigma is rounded to single precision first, which affects the last digits of the products
    // below.
    const double s_f = static_cast<double>(static_cast<float>(sigma));
    ZV_TRY_VOID(with_rng([&](std::uint32_t& state) {
        std::uint32_t s = state;
        for (auto& byte : out) {
            double u, r;
            do {
                // Polar method: pairs outside the unit circle are drawn again, so the number of
                // draws depends on the sequence and cannot be skipped by a jump as in spread.
                const std::uint32_t a = park_miller_next(s);
                const std::uint32_t b = park_miller_next(a);
                s = b;
                u = a * C - 1.0;
                const double v = b * C - 1.0;
                r = u * u + v * v;
            } while (!(r < 1.0));
            // For u = v = 0.5, r is 0.5 and the root about 1.665; times u and a sigma of 10 that
            // is 8.33, so the byte is 136. The second normal value, from v, is not used.
            double value = std::sqrt((std::log(r) * -2.0) / r);
            value = value * u;
            value = value * s_f;
            value = value + 128.0;
            byte = value <= 0.0 ? 0 : value >= 255.0 ? 255 : raster::traits::primitive::saturate_cast<std::uint8_t>(value);
        }
        state = s;
    }));
    return out;
}

}  // namespace effects

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

}  // namespace

Result<DynamicImage> cpu_execute_effect_spread(const DynamicImage& image, const pipeline::PipelineOp& op,
                                               std::optional<std::string_view>) {
    const auto* rec = ZV_TRY(expect_record<pipeline::PipelineOp::EffectSpread>(op, "EffectSpread"));
    const auto [w, h] = image.dimensions();
    if (rec->distance == 0) return image;
    // Same result and same generator state as the mapping would give, without building it. Wider
    // layouts go on, since they must still be converted to 8 bits.
    if (rec->distance == 1 && w != 0 && h != 0 && raster::dynamic::is_byte_layout(image.variant())) {
        constexpr std::uint32_t MAX_SIDE = 2147483647;
        if (w > MAX_SIDE) return std::unexpected(error::value_error("effect_spread width is too large"));
        if (h > MAX_SIDE) return std::unexpected(error::value_error("effect_spread height is too large"));
        ZV_TRY_VOID(effects::effect_spread_advance_identity_rng(w, h));
        return image;
    }
    // The draws are made here, so an error further down leaves the generator advanced.
    const std::vector<std::uint32_t> map = ZV_TRY(effects::effect_spread_mapping(w, h, rec->distance));
    // Wider samples are spread as their 8-bit form.
    DynamicImage converted;
    const DynamicImage* source = &image;
    if (!raster::dynamic::is_byte_layout(image.variant())) {
        if (image.variant() == DynamicVariant::ImageLumaA16) converted = DynamicImage(image.to_luma_alpha8());
        else converted = DynamicImage(image.to_rgba8());
        source = &converted;
    }
    const std::size_t bpp = source->channels();
    const auto src = source->as_bytes();
    std::vector<std::uint8_t> out(map.size() * bpp);
    record_pipeline_allocation(out.size());
    // Map entries stay below w * h, so a source at least as long as the output covers the reads in
    // the copy loop.
    if (src.size() < out.size()) return std::unexpected(error::value_error("effect_spread buffer error"));
    for (std::size_t i = 0; i < map.size(); ++i) std::memcpy(&out[i * bpp], &src[std::size_t{map[i]} * bpp], bpp);
    auto result = raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), bpp, true);
    if (!result) return std::unexpected(error::value_error("effect_spread buffer error"));
    return std::move(*result);
}

// Takes just the size from the input image; the result is a new one-channel image centred on 128.
Result<DynamicImage> cpu_execute_effect_noise(const DynamicImage& image, const pipeline::PipelineOp& op,
                                              std::optional<std::string_view>) {
    const auto* rec = ZV_TRY(expect_record<pipeline::PipelineOp::EffectNoise>(op, "EffectNoise"));
    const auto [w, h] = image.dimensions();
    std::vector<std::uint8_t> bytes = ZV_TRY(effects::effect_noise_values(w, h, rec->sigma));
    if (bytes.size() < std::size_t{w} * h) return std::unexpected(error::value_error("effect_noise buffer error"));
    auto result = raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(bytes), 1, true);
    if (!result) return std::unexpected(error::value_error("effect_noise buffer error"));
    return std::move(*result);
}

}  // namespace zarvel::compute::pool_cpu::ops
