// RGB to CIE L*a*b* (D50) through a fixed 33 x 33 x 33 grid read by tetrahedral interpolation,
// integer arithmetic only, and the ICC profile that LAB images carry.

#include "lab.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "compute/pool_cpu/parallel.hpp"
#include "once_cell.hpp"

namespace zarvel::lab {

// Turns 8-bit RGB into 8-bit L, a and b by interpolating between the nodes of a stored table. The
// image entry point brings its input to RGB8 and hands it to the byte converter, which runs the
// same per-pixel routine as the single-pixel call, so the results agree exactly. Helper tables for
// channel positions and for the GPU are built on first use, then shared. The ICC profile stands
// apart: its bytes are laid out at compile time and a call changes just the date.
const std::array<std::uint8_t, LUT_BYTE_COUNT> LUT_BYTES_LE{
#include "lab_grid.inc"
};

namespace {

std::int64_t node_value(std::size_t node, int c) noexcept {
    // Three values per node, two bytes per value: node 1 with c = 2 is value 5, at bytes 10 and
    // 11.
    const std::size_t o = 2 * (3 * node + static_cast<std::size_t>(c));
    // Joined byte by byte, so the host's byte order does not matter. The type is signed because
    // the caller subtracts nodes, and a difference can be negative.
    return static_cast<std::int64_t>(LUT_BYTES_LE[o] | (LUT_BYTES_LE[o + 1] << 8));
}

constinit once_cell::Lazy<std::array<AxisEntry, 256>> g_axis_table;

// Holds axis_entry for all 256 inputs, so a pixel costs three lookups instead of three divisions.
const std::array<AxisEntry, 256>& axis_table() noexcept {
    return g_axis_table.get([] {
        std::array<AxisEntry, 256> a{};
        for (int v = 0; v < 256; ++v) a[static_cast<std::size_t>(v)] = axis_entry(static_cast<std::uint8_t>(v));
        return a;
    });
}

}  // namespace

AxisEntry axis_entry(std::uint8_t v) noexcept {
    // Multiplying by 257 spreads 0..255 over 0..65535, and 33 nodes leave 32 intervals, so x is
    // the grid position in 1/65535 of an interval.
    const std::int64_t x = std::int64_t{v} * 257 * 32;
    // Rescales to 1/65536 of an interval, rounded, so a shift and a mask can split it. For v =
    // 255, x = 2,097,120 gains 32 and becomes 32 << 16, exactly the last node. For v = 128, x =
    // 1,052,672 gains 16, giving index 16 and fraction 4112.
    const std::int64_t t = x + (x + 32767) / 65535;
    const std::int64_t idx = t >> 16;
    // Node 32 has no neighbour above it, so its step is 0 and the far corner stays inside the
    // grid.
    return {idx, t & 0xFFFF, idx < 32 ? 1 : 0};
}

namespace {

std::array<std::uint8_t, 3> convert_with(const std::array<AxisEntry, 256>& ax, std::uint8_t r, std::uint8_t g,
                                         std::uint8_t b) noexcept {
    const AxisEntry er = ax[r], eg = ax[g], eb = ax[b];
    const std::int64_t p0 = 1089 * er.index + 33 * eg.index + eb.index;
    // Each fraction is paired with its node step so that sorting moves both together.
    std::array<std::pair<std::int64_t, std::int64_t>, 3> axes{
        {{er.fraction, 1089 * er.step}, {eg.fraction, 33 * eg.step}, {eb.fraction, eb.step}}};
    // Decreasing fraction; ties in either order give the same result.
    if (axes[0].first < axes[1].first) std::swap(axes[0], axes[1]);
    if (axes[1].first < axes[2].first) std::swap(axes[1], axes[2]);
    if (axes[0].first < axes[1].first) std::swap(axes[0], axes[1]);
    // Walks from the base corner to the opposite one, an axis at a time, largest fraction first;
    // the four nodes passed are the tetrahedron around the colour. Fractions r 100, g 300, b 200
    // give the steps 33, 1, 1089.
    const std::int64_t p1 = p0 + axes[0].second;
    const std::int64_t p2 = p1 + axes[1].second;
    const std::int64_t p3 = p2 + axes[2].second;
    std::array<std::uint8_t, 3> out{};
    for (int c = 0; c < 3; ++c) {
        const std::int64_t g0 = node_value(static_cast<std::size_t>(p0), c);
        const std::int64_t g1 = node_value(static_cast<std::size_t>(p1), c);
        const std::int64_t g2 = node_value(static_cast<std::size_t>(p2), c);
        const std::int64_t g3 = node_value(static_cast<std::size_t>(p3), c);
        const std::int64_t rest =
            axes[0].first * (g1 - g0) + axes[1].first * (g2 - g1) + axes[2].first * (g3 - g2) + 0x8001;
        // Adding rest >> 16 before the shift stands in for a division by 65535, and the 0x8001
        // above does the rounding. A node difference of 100 at fraction 65535 makes rest 6,586,269
        // and adds 100.
        const auto o16 = static_cast<std::uint32_t>(g0 + ((rest + (rest >> 16)) >> 16));
        // Rounded division by 257, since 65281 * 257 is 2^24 + 1. The largest input, 65535, gives
        // 4,286,578,943, which still fits 32 bits, and yields 255.
        const std::uint32_t o8 = (o16 * 65281u + 8388608u) >> 24;
        // Flipping the top bit turns a and b from offset form into signed bytes: 128 becomes 0 and
        // 127 becomes 255, which is -1. L stays unsigned.
        out[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c == 0 ? o8 : (o8 ^ 0x80u));
    }
    return out;
}

}  // namespace

std::array<std::uint8_t, 3> convert_rgb_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
    return convert_with(axis_table(), r, g, b);
}

Result<std::vector<std::uint8_t>> convert_rgb_bytes(std::span<const std::uint8_t> bytes, std::size_t pixel_count) {
    // Must come before the multiplication below, which could otherwise wrap and match a much
    // shorter span.
    if (pixel_count > std::numeric_limits<std::size_t>::max() / 3)
        return std::unexpected(error::internal_error("LAB input size overflow"));
    if (bytes.size() != pixel_count * 3)
        return std::unexpected(error::internal_error("LAB conversion requires tightly packed RGB8 input"));
    std::vector<std::uint8_t> out(bytes.size());
    const auto& ax = axis_table();
    const auto run = [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            const auto p = convert_with(ax, bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]);
            std::memcpy(&out[3 * i], p.data(), 3);
        }
    };
    // Pixels are independent, so splitting them over the pool cannot change a byte.
    constexpr std::size_t PARALLEL_PIXELS = 262'144, BLOCK = 16'384;
    if (pixel_count < PARALLEL_PIXELS) {
        run(0, pixel_count);
    } else {
        // The block count rounds up, and the min cuts the last block short: 262,145 pixels make 17
        // blocks, the last of one pixel. Blocks write separate ranges of the already sized output,
        // so no lock is needed.
        compute::pool_cpu::parallel_for((pixel_count + BLOCK - 1) / BLOCK, 1, [&](std::size_t b0, std::size_t b1) {
            run(b0 * BLOCK, std::min(b1 * BLOCK, pixel_count));
        });
    }
    return out;
}

namespace {
constinit once_cell::Lazy<std::vector<std::uint32_t>> g_gpu_table_words;
constinit once_cell::Lazy<std::shared_ptr<const raster::dynamic::DynamicImage>> g_gpu_table_image;
}  // namespace

const std::vector<std::uint32_t>& gpu_table_words() {
    return g_gpu_table_words.get([] {
        std::vector<std::uint32_t> w(GPU_TABLE_WORDS);
        auto value = [](std::size_t i) {
            return static_cast<std::uint32_t>(LUT_BYTES_LE[2 * i] | LUT_BYTES_LE[2 * i + 1] << 8);
        };
        for (std::size_t node = 0; node < GPU_TABLE_WORDS / 2; ++node) {
            // The a value fills the upper half; even 65535 in both halves just reaches 2^32 - 1,
            // so nothing overflows.
            w[2 * node] = value(3 * node) + value(3 * node + 1) * 65536;
            w[2 * node + 1] = value(3 * node + 2);
        }
        return w;
    });
}

const std::shared_ptr<const raster::dynamic::DynamicImage>& gpu_table_image() {
    return g_gpu_table_image.get([] {
        // This fills a different cell from the one being produced here, so the nested call cannot
        // wait on itself.
        const std::vector<std::uint32_t>& words = gpu_table_words();
        std::vector<std::uint8_t> bytes(4 * words.size());
        // Each word becomes one pixel with its bytes in host order; on a little-endian host, red
        // and green hold the low half.
        std::memcpy(bytes.data(), words.data(), bytes.size());
        auto image = raster::buffer::Rgba8Buffer::from_raw(static_cast<std::uint32_t>(words.size()), 1, std::move(bytes));
        return std::make_shared<raster::dynamic::DynamicImage>(std::move(*image));
    });
}

Result<raster::dynamic::DynamicImage> convert_rgb_image(const raster::dynamic::DynamicImage& image) {
    namespace rb = raster::buffer;
    std::optional<rb::Rgb8Buffer> conv;
    const rb::Rgb8Buffer* rgb = image.as<rb::Rgb8Buffer>();
    // An RGB8 image is read in place. Otherwise conv owns the converted pixels and has to outlive
    // every use of rgb.
    if (rgb == nullptr) rgb = &conv.emplace(image.to_rgb8());
    const std::size_t n = std::size_t{rgb->width()} * rgb->height();
    auto bytes = ZV_TRY(convert_rgb_bytes(rgb->samples(), n));
    auto out = rb::Rgb8Buffer::from_raw(rgb->width(), rgb->height(), std::move(bytes));
    if (!out) return std::unexpected(error::internal_error("LAB output buffer shape mismatch"));
    return raster::dynamic::DynamicImage(std::move(*out));
}

namespace {

constexpr std::array<std::uint8_t, PROFILE_SIZE> make_template() {
    std::array<std::uint8_t, PROFILE_SIZE> p{};
    std::size_t at = 0;
    // ICC numbers are big-endian, hence the explicit shifts.
    auto u32 = [&](std::size_t o, std::uint32_t v) {
        p[o] = static_cast<std::uint8_t>(v >> 24);
        p[o + 1] = static_cast<std::uint8_t>(v >> 16);
        p[o + 2] = static_cast<std::uint8_t>(v >> 8);
        p[o + 3] = static_cast<std::uint8_t>(v);
    };
    auto u16 = [&](std::size_t o, std::uint16_t v) {
        p[o] = static_cast<std::uint8_t>(v >> 8);
        p[o + 1] = static_cast<std::uint8_t>(v);
    };
    auto text = [&](std::size_t o, std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i) p[o + i] = static_cast<std::uint8_t>(s[i]);
    };
    (void)at;
    u32(0, 572);
    text(4, "lcms");
    u32(8, 0x02100000);
    text(12, "abst");
    text(16, "Lab ");
    text(20, "Lab ");
    text(36, "acsp");
    text(40, "APPL");
    u32(68, 0x0000F6D6);
    u32(72, 0x00010000);
    u32(76, 0x0000D32D);
    text(80, "lcms");
    u32(128, 5);
    // Name, offset and size. Each offset is the previous end rounded up to a multiple of 4: 348 +
    // 33 = 381 becomes 384. The last tag ends at 448 + 124 = 572, the profile size.
    const std::array<std::tuple<std::string_view, std::uint32_t, std::uint32_t>, 5> tags{{
        {"desc", 192, 156}, {"cprt", 348, 33}, {"wtpt", 384, 20}, {"chad", 404, 44}, {"A2B0", 448, 124}}};
    for (std::size_t i = 0; i < 5; ++i) {
        text(132 + 12 * i, std::get<0>(tags[i]));
        u32(136 + 12 * i, std::get<1>(tags[i]));
        u32(140 + 12 * i, std::get<2>(tags[i]));
    }
    constexpr std::string_view DESC = "Lab identity built-in";
    text(192, "desc");
    // The count includes the terminating zero: 21 characters plus 1. Changing DESC means changing
    // both counts and the offsets after it.
    u32(200, 22);
    text(204, DESC);  // zero terminator at 225
    u32(226, 0);      // Unicode language code
    u32(230, 22);
    for (std::size_t i = 0; i < DESC.size(); ++i) u16(234 + 2 * i, static_cast<std::uint16_t>(DESC[i]));
    // 278: ScriptCode code 0, count 0 and 67 zero bytes up to 348.
    text(348, "text");
    text(356, "No copyright, use freely");
    text(384, "XYZ ");
    u32(392, 0x0000F6D6);
    u32(396, 0x00010000);
    u32(400, 0x0000D32D);
    text(404, "sf32");
    // Writes the diagonal of a 3 x 3 matrix of 4-byte entries, which lie 16 bytes apart;
    // 0x00010000 is 1.0 in 16.16 fixed point.
    for (std::size_t i = 0; i < 3; ++i) u32(412 + 16 * i, 0x00010000);
    text(448, "mft2");
    p[456] = 3;
    p[457] = 3;
    p[458] = 2;
    for (std::size_t i = 0; i < 3; ++i) u32(460 + 16 * i, 0x00010000);
    u16(496, 2);
    u16(498, 2);
    std::size_t o = 500;
    // Two-entry curves from 0 to 0xFFFF, so they leave values unchanged; the first entry is
    // already zero.
    for (int i = 0; i < 3; ++i, o += 4) u16(o + 2, 0xFFFF);
    // The eight corners of a 2 x 2 x 2 grid, first channel varying slowest, each mapped to itself:
    // node 6 is binary 110 and stores 0xFFFF, 0xFFFF, 0.
    for (int node = 0; node < 8; ++node) {
        const int bits[3] = {(node >> 2) & 1, (node >> 1) & 1, node & 1};
        for (int c = 0; c < 3; ++c, o += 2) u16(o, bits[c] ? 0xFFFF : 0);
    }
    for (int i = 0; i < 3; ++i, o += 4) u16(o + 2, 0xFFFF);
    return p;
}

constexpr std::array<std::uint8_t, PROFILE_SIZE> TEMPLATE = make_template();
// The last byte belongs to the final output curve, so this fails if the running offset stops short
// of the end.
static_assert(TEMPLATE[571] == 0xFF);

}  // namespace

std::vector<std::uint8_t> zarvel_lab_icc_profile_at(std::int64_t unix_seconds) {
    std::vector<std::uint8_t> p(TEMPLATE.begin(), TEMPLATE.end());
    const std::int64_t secs = unix_seconds < 0 ? 0 : unix_seconds;
    const std::int64_t days = secs / 86400;
    const std::int64_t sod = secs % 86400;
    // Days to the proleptic Gregorian calendar, eras of 400 years starting in March.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const std::int64_t fields[6] = {year, month, day, sod / 3600, (sod / 60) % 60, sod % 60};
    for (std::size_t i = 0; i < 6; ++i) {
        // Six big-endian 16-bit fields fill bytes 24 to 35.
        p[24 + 2 * i] = static_cast<std::uint8_t>(fields[i] >> 8);
        p[25 + 2 * i] = static_cast<std::uint8_t>(fields[i]);
    }
    return p;
}

std::vector<std::uint8_t> zarvel_lab_icc_profile() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return zarvel_lab_icc_profile_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace zarvel::lab
