// Per-segment quantisation matrices and lambdas. See also: quant.hpp.

#include "codecs/webp/encode/vp8/quant.hpp"

#include <algorithm>
#include <cassert>

namespace tarnwick::codecs::webp::encode::vp8::quant {

// Turns a quantiser index into everything needed to quantise one segment: steps, fixed-point
// reciprocals, rounding biases, zero thresholds and lambdas. `libwebp_segment_matrices` looks the
// steps up in the tables and has `make_matrix` expand each DC/AC pair into sixteen raster entries.
// Sharpening and the lambdas are derived from the finished matrices, so those must be filled
// first.
const std::array<std::uint16_t, 128> DC_TABLE = {
    4,   5,   6,   7,   8,   9,   10,  10,  11,  12,  13,  14,  15,  16,  17,  17,  18,  19,  20,  20,  21,  21,
    22,  22,  23,  23,  24,  25,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  37,  38,  39,
    40,  41,  42,  43,  44,  45,  46,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,
    61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  76,  77,  78,  79,  80,  81,
    82,  83,  84,  85,  86,  87,  88,  89,  91,  93,  95,  96,  98,  100, 101, 102, 104, 106, 108, 110, 112, 114,
    116, 118, 122, 124, 126, 128, 130, 132, 134, 136, 138, 140, 143, 145, 148, 151, 154, 157};

const std::array<std::uint16_t, 128> AC_TABLE = {
    4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,
    26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,
    48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  60,  62,  64,  66,  68,  70,  72,  74,  76,  78,  80,
    82,  84,  86,  88,  90,  92,  94,  96,  98,  100, 102, 104, 106, 108, 110, 112, 114, 116, 119, 122, 125, 128,
    131, 134, 137, 140, 143, 146, 149, 152, 155, 158, 161, 164, 167, 170, 173, 177, 181, 185, 189, 193, 197, 201,
    205, 209, 213, 217, 221, 225, 229, 234, 239, 245, 249, 254, 259, 264, 269, 274, 279, 284};

namespace {

constexpr std::array<std::uint16_t, 128> make_ac_table2(const std::array<std::uint16_t, 128>& ac) {
    std::array<std::uint16_t, 128> t{};
    // The floor matters only for the smallest steps: 4 gives 6 and is raised to 8, while 284 gives
    // 440.
    for (std::size_t i = 0; i < 128; ++i)
        t[i] = static_cast<std::uint16_t>(std::max<std::uint32_t>(8, std::uint32_t{ac[i]} * 155 / 100));
    return t;
}

// Sharpening weights of the y1 matrix, raster order.
constexpr std::array<std::uint16_t, 16> SHARPEN_WEIGHTS = {0,  30, 60, 90, 30, 60, 90, 90,
                                                           60, 90, 90, 90, 90, 90, 90, 90};

// Rounding offsets in 1/256 of a step, where 128 would round to nearest. 96 adds 0.375 of a step,
// so values just above a half still round down.
struct Bias {
    std::uint32_t dc;
    std::uint32_t ac;
};
constexpr Bias Y1_BIAS{96, 110};
constexpr Bias Y2_BIAS{96, 108};
constexpr Bias UV_BIAS{110, 115};

encoder::QuantMatrix make_matrix(std::uint16_t dc_step, std::uint16_t ac_step, Bias b) {
    encoder::QuantMatrix m;
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint16_t step = i == 0 ? dc_step : ac_step;
        // Reciprocal with 17 fractional bits. The smallest step, 4, gives 32768, which still fits
        // the 16-bit field.
        const std::uint32_t iq = (1u << 17) / step;  // steps are at least 4
        const std::uint32_t bias = (i == 0 ? b.dc : b.ac) << 9;
        m.q[i] = step;
        m.iq[i] = static_cast<std::uint16_t>(iq);
        m.bias[i] = bias;
        // Largest magnitude that still quantises to 0. With step 4 and DC bias 96 it is (131071 -
        // 49152) / 32768 = 2: magnitude 2 stays below 2^17 after the bias, 3 passes it.
        m.zthresh[i] = iq == 0 ? 0 : (131071 - bias) / iq;
    }
    return m;
}

// Rounded mean over the sixteen positions; `q[1]` can stand for all fifteen AC steps because they
// are equal.
std::int32_t mean_step(const encoder::QuantMatrix& m) { return (m.q[0] + 15 * m.q[1] + 8) >> 4; }

}  // namespace

const std::array<std::uint16_t, 128> AC_TABLE2 = make_ac_table2(AC_TABLE);

encoder::SegmentMatrices libwebp_segment_matrices(std::uint8_t quant, std::int8_t dq_uv_dc, std::int8_t dq_uv_ac) {
    assert(quant < 128);
    // Keeps the table lookups in range in builds where the assert is compiled out.
    const int q = std::min<int>(quant, 127);
    encoder::SegmentMatrices s;
    s.y1 = make_matrix(DC_TABLE[q], AC_TABLE[q], Y1_BIAS);
    s.y2 = make_matrix(static_cast<std::uint16_t>(2 * DC_TABLE[q]), AC_TABLE2[q], Y2_BIAS);
    // The chroma DC index stops at 117, not 127.
    s.uv = make_matrix(DC_TABLE[std::clamp(q + dq_uv_dc, 0, 117)], AC_TABLE[std::clamp(q + dq_uv_ac, 0, 127)],
                       UV_BIAS);
    // Needs the y1 steps already in place. The largest addition is (90 * 284) >> 11 = 12.
    for (std::size_t i = 0; i < 16; ++i)
        s.y1.sharpen[i] = static_cast<std::uint16_t>((SHARPEN_WEIGHTS[i] * s.y1.q[i]) >> 11);

    const std::int32_t q_i4 = mean_step(s.y1);
    const std::int32_t q_i16 = mean_step(s.y2);
    const std::int32_t q_uv = mean_step(s.uv);
    // Small steps shift down to nothing: a mean of 4 gives (3 * 16) >> 7 = 0. The trellis rejects
    // a lambda below 1.
    const auto at_least_1 = [](std::int32_t v) { return std::max(v, 1); };
    s.lambda_i4 = at_least_1((3 * q_i4 * q_i4) >> 7);
    s.lambda_i16 = at_least_1(3 * q_i16 * q_i16);
    s.lambda_uv = at_least_1((3 * q_uv * q_uv) >> 6);
    s.lambda_mode = at_least_1((q_i4 * q_i4) >> 7);
    s.tlambda = at_least_1((50 * q_i4) >> 5);  // 50: the fixed spatial noise-shaping strength
    s.lambda_trellis_i4 = at_least_1((7 * q_i4 * q_i4) >> 3);
    s.lambda_trellis_i16 = at_least_1((q_i16 * q_i16) >> 2);
    return s;
}

}  // namespace tarnwick::codecs::webp::encode::vp8::quant
