// The SIMD back end's pixel moves: transposes and flips, crops, constant and duplicate
// images, expansion, circular offsets and the spread effect. Pixels are moved whole and
// never changed, so every result is the CPU back end's byte for byte. Plain copies go
// through memcpy; the telemetry counts follow the 16-byte block model whatever the copy
// does, and are recorded on the calling thread. Large images split their rows (or
// their tile columns) over the CPU pool.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "checked_dims.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/ops/moves.hpp"
#include "compute/pool_simd/vec128.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/buffer.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using u8 = std::uint8_t;
using u64 = std::uint64_t;

// The side of the blocks an axis swap walks (a multiple of every tile side).
constexpr std::size_t SIDE = 128;

#define ZV_KERNEL_FILE "compute/pool_simd/ops/moves_kernels.inc"
#include "compute/pool_simd/ops/kernel_builds.inc"

constexpr u64 MAX = std::numeric_limits<u64>::max();
// Compares against MAX - b so that the test itself cannot wrap; a total that would overflow stays
// at MAX.
u64 sat_add(u64 a, u64 b) noexcept { return a > MAX - b ? MAX : a + b; }
u64 sat_mul(u64 a, u64 b) noexcept {
    u64 r = 0;
    return __builtin_mul_overflow(a, b, &r) ? MAX : r;
}

// These figures are telemetry and do not steer the pixel work. The unit of the tail depends on the
// move: bytes for copied rows, pixels for mirrored ones.
struct Counts {
    u64 blocks = 0, tail = 0;
    void add(u64 b, u64 t) noexcept { blocks = sat_add(blocks, b), tail = sat_add(tail, t); }
};
// Blocks, tail, then the label: the order every move records in.
void record_counts(Counts c, std::string_view label) {
    record_pipeline_operation_vector_blocks(c.blocks);
    record_pipeline_operation_scalar_tail(c.tail);
    record_pipeline_operation_path(label);
}

// Calls body(begin, end) over [0, rows), in pieces of about 64 KiB of `row_bytes` rows
// over the CPU pool from 256 KiB on, else once.
template <class F>
void for_rows(std::size_t rows, std::size_t row_bytes, F&& body) {
    const std::size_t total = rows * row_bytes;
    // Small totals and single rows run on the calling thread, as one call covering the full range.
    if (total < (std::size_t{256} << 10) || rows < 2) return body(std::size_t{0}, rows);
    // Rows of 3000 bytes go 21 to a piece. Rows longer than 64 KiB would divide to 0, so the outer
    // max keeps one row per piece.
    const std::size_t chunk = std::max<std::size_t>(1, (std::size_t{64} << 10) / std::max<std::size_t>(row_bytes, 1));
    // Pieces may run at the same time, so a body has to write just the rows of its own range and
    // treat everything shared as read-only.
    pool_cpu::parallel_for(rows, chunk, body);
}

bool luma16_family(OptMode mode) noexcept {
    return !mode || *mode == "I;16" || *mode == "I;16L" || *mode == "I;16B" || *mode == "I;16N";
}
// The storage variant and the label both have to agree; 16-bit storage under an unrelated label is
// not taken for a 16-bit image.
bool is_luma16(const DynamicImage& image, OptMode mode) noexcept {
    return image.variant() == DynamicVariant::ImageLuma16 && luma16_family(mode);
}

// Output buffers on huge pages, faulted in by the pool's threads when large (the CPU
// back end's results are made the same way), left unwritten: every move writes each byte.
std::vector<u8> out_bytes(std::size_t n) { return pool_cpu::huge_uninitialized_bytes_prefaulted(n); }
// Reserving first gives the advice real memory to apply to before any element exists. The resize
// then stays within that capacity, so the buffer does not move, and its values are unwritten until
// the caller fills them.
std::vector<std::uint16_t> out_samples(std::size_t n) {
    std::vector<std::uint16_t> v;
    v.reserve(n);
    pool_cpu::advise_huge_pages(v.data(), 2 * n);
    pool_cpu::resize_uninitialized(v, n);
    return v;
}

// A Luma16 image over `samples`, which hold exactly w x h values.
Result<DynamicImage> luma16_image(std::uint32_t w, std::uint32_t h, std::vector<std::uint16_t> samples) {
    auto buf = raster::buffer::Luma16Buffer::from_raw(w, h, std::move(samples));
    if (!buf) return std::unexpected(error::internal_error("SIMD 16-bit image shape mismatch"));
    return DynamicImage(std::move(*buf));
}

// An image of the source's storage kind over `bytes` (c per pixel).
Result<DynamicImage> byte_image(const DynamicImage& source, std::uint32_t w, std::uint32_t h, std::vector<u8> bytes,
                                std::size_t c, bool allow_empty) {
    // The variant passed on is the source's, so the rebuilt image is matched to the storage kind
    // it came from and not just to its channel count.
    auto img = ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(bytes), c, allow_empty));
    return image::preserve_mode(source.variant(), std::move(img));
}

// ---- Transpose ----

constexpr bool swaps_axes(std::uint8_t method) noexcept { return method < 7 && ((0x74 >> method) & 1); }

// Turns the runtime pixel size into a template argument. n counts pixels, not bytes, and any p
// outside 1 to 3 is handled as 4, so callers have to settle the range beforehand.
void mirror_dispatch(std::size_t p, const u8* s, u8* d, std::size_t n) noexcept {
    switch (p) {
        case 1: return ZV_DISPATCH(mirror_row<1>(s, d, n));
        case 2: return ZV_DISPATCH(mirror_row<2>(s, d, n));
        case 3: return ZV_DISPATCH(mirror_row<3>(s, d, n));
        default: return ZV_DISPATCH(mirror_row<4>(s, d, n));
    }
}

// The mirror counts of one row of w pixels.
Counts mirror_counts(u64 w, u64 p) noexcept {
    // Sixteen three-byte pixels fill three 16-byte blocks, and a partial group counts as a full
    // one: w = 20 gives 3 * (1 + 1) = 6 blocks and a tail of 4 pixels.
    if (p == 3) return {3 * (w / 16 + (w % 16 != 0)), w % 16};
    // k is the number of pixels in one block. For p = 4 and w = 10, k is 4, which gives 3 blocks
    // and a tail of 2 pixels.
    const u64 k = 16 / p;
    return {w / k + (w % k != 0), w % k};
}

void transpose_swap(std::size_t p, const u8* s, u8* d, std::size_t w, std::size_t h, std::uint8_t method) {
    // Three-byte pixels are faster moved one by one as four bytes than through 4 x 4
    // register tiles, and two-byte pixels one by one than through 8 x 8 tiles, whose column
    // walk stalls on long rows: that is the CPU back end's kernel, same bytes.
    if ((p == 2 || p == 3) && w * h >= 65'536) {
        // Both spans cover exactly w x h x p bytes; the destination holds as many as the source
        // because swapping the sides keeps the pixel count.
        const std::size_t n = w * h * p;
        (void)pool_cpu::ops::geometry::transpose_bytes_tiled(
            {s, n}, {d, n}, {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), p}, method);
        return;
    }
    // Of the axis-swapping methods, 2 reverses rows, 4 reverses columns, 6 does both, and 5 sets
    // neither flag and is the plain transpose.
    const bool rev_rows = method == 2 || method == 6, rev_cols = method == 4 || method == 6;
    // Work is split by groups of source columns (whole blocks), i.e. of output rows.
    const std::size_t groups = (w + SIDE - 1) / SIDE;
    const auto run = [&](std::size_t t0, std::size_t t1) {
        // The last group may be narrower than SIDE: w = 300 makes three groups, and the third
        // covers columns 256 to 300. Without the min it would run past the source row.
        const std::size_t x0 = t0 * SIDE, x1 = std::min(w, t1 * SIDE);
        switch (p) {
            case 1: return ZV_DISPATCH(transpose_columns<1>(s, d, w, h, rev_rows, rev_cols, x0, x1));
            case 2: return ZV_DISPATCH(transpose_columns<2>(s, d, w, h, rev_rows, rev_cols, x0, x1));
            case 3: return ZV_DISPATCH(transpose_columns<3>(s, d, w, h, rev_rows, rev_cols, x0, x1));
            default: return ZV_DISPATCH(transpose_columns<4>(s, d, w, h, rev_rows, rev_cols, x0, x1));
        }
    };
    // A group is passed as one "row" of SIDE * h * p bytes, so the size limits in for_rows apply
    // to the image as a whole, with the width rounded up to whole blocks.
    for_rows(groups, SIDE * h * p, run);
}

// The counts and allocation records of a transpose of w x h pixels of p bytes (the
// row-group paths for mid-sized images, the tiles, or the gathered rows).
Counts transpose_counts(u64 w, u64 h, u64 p, std::uint8_t method) {
    // n counts pixels and S bytes. Besides returning counts, this function writes allocation
    // records, so it should run once for a recorded transpose.
    const u64 n = w * h, S = n * p;
    // For 1024 x 512 pixels of 3 bytes, S is 1,572,864, inside the range. It records that size and
    // a second allocation of 4 * 512 * 3 = 6144 bytes, then returns 256 * 512 = 131,072 blocks
    // with no tail.
    if (swaps_axes(method) && (p == 3 || p == 4) && w % 4 == 0 && h % 4 == 0 && S > (u64{1} << 20) && S <= (u64{8} << 20)) {
        record_pipeline_allocation(S);
        record_pipeline_allocation(4 * h * p);
        return {w / 4 * h, 0};
    }
    // Images with both sides divisible by 4 have already left through the branch above, so what
    // arrives here in this size range has a remainder on at least one side. The last test turns
    // away shapes more than four times as long as they are wide.
    if (swaps_axes(method) && p == 4 && h >= 256 && h <= 2048 && w >= 256 && S > (u64{2} << 20) && S <= (u64{8} << 20) &&
        std::max(w, h) <= 4 * std::min(w, h)) {
        record_pipeline_allocation((n + 3) / 4 * 16);
        record_pipeline_allocation(16 * h);
        const u64 full = w / 4, h4 = h / 4 * 4;
        // Blocks times 16 plus the tail comes to S. For 1001 x 1001, full is 250 and h4 is 1000:
        // 250,000 blocks, then 4000 tail bytes from the leftover row and 4004 from the leftover
        // column, together 4,008,004 bytes.
        Counts c{full * h4, full * 16 * (h - h4)};
        if (w % 4) c.tail += (w % 4) * h * 4;
        return c;
    }
    record_pipeline_allocation(S);
    Counts c;
    switch (method) {
        case 0:
        case 3: {
            // Methods 0 and 3 both reverse the pixels within a row, so they share the per-row
            // mirror counts; the row order makes no difference to the figures.
            const Counts row = mirror_counts(w, p);
            c = {sat_mul(row.blocks, h), sat_mul(row.tail, h)};
            break;
        }
        // Whole rows are copied here, so the tail is in bytes, not in pixels as in the mirror
        // cases above.
        case 1: c = {ceil16(w * p) * h, (w * p % 16) * h}; break;
        default: {
            // g is the side of a register tile: 16 pixels for one byte, 8 for two, 4 for three or
            // four.
            const u64 g = p == 1 ? 16 : p == 2 ? 8 : 4;
            if (w >= g && h >= g) {
                // Tiles that fit whole count g blocks apiece, and the bytes outside them form the
                // tail. For 100 x 50 one-byte pixels, t is 6 * 3 = 18, so there are 288 blocks and
                // 5000 - 4608 = 392 tail bytes.
                const u64 t = (w / g) * (h / g);
                c = {g * t, S - g * g * p * t};
            } else {
                // With a side shorter than one tile, each source column is counted as an output
                // row of h * p bytes. For w = 3, h = 5 and p = 4, that is 20 bytes a row: 3 blocks
                // and 12 tail bytes in total.
                c = {w * (h * p / 16), w * (h * p % 16)};
            }
        }
    }
    return c;
}

// Bytes per pixel of a transposable image: a copy layout, or the "I;16" family with
// exactly w x h samples; none above MAX_PIXELS pixels or over a short buffer.
std::optional<u64> transpose_pixel_bytes(const DynamicImage& image, OptMode mode, std::uint8_t method) {
    // Methods above 6 stop here, which lets the default case in transposed stand for 2, 4, 5 and 6
    // alone.
    if (method > 6) return std::nullopt;
    const bool l16 = is_luma16(image, mode);
    const auto copy = native_copy_layout(image.variant(), mode);
    if (!copy && !l16) return std::nullopt;
    const u64 p = l16 ? 2 : *copy;
    const u64 n = u64{image.width()} * image.height(), size = image.as_bytes().size();
    // The pixel limit is tested first, which keeps n * p small enough to multiply. A byte image
    // may carry extra bytes after its pixels, and they are ignored; a 16-bit image has to match
    // exactly.
    if (n > checked_dims::MAX_PIXELS || size < n * p || (l16 && size != n * p)) return std::nullopt;
    return p;
}

// Expects p from transpose_pixel_bytes, which has already tested the label, method and buffer
// length. That is why the variant alone decides the storage here.
std::optional<DynamicImage> transposed(const DynamicImage& image, u64 p, std::uint8_t method) {
    const bool l16 = image.variant() == DynamicVariant::ImageLuma16;
    const u64 w = image.width(), h = image.height(), n = w * h;
    const bool swap = swaps_axes(method);
    // The bit mask 0x74 in swaps_axes has bits 2, 4, 5 and 6 set; for those methods the output
    // width is the source height and the other way round.
    const auto ow = static_cast<std::uint32_t>(swap ? h : w), oh = static_cast<std::uint32_t>(swap ? w : h);
    std::vector<std::uint16_t> wide;
    std::vector<u8> bytes;
    u8* d = nullptr;
    // One of the two vectors is filled and d points into it, so the moves below need not know the
    // storage type. The vector must not grow while d is in use.
    if (l16) wide = out_samples(n), d = reinterpret_cast<u8*>(wide.data());
    else bytes = out_bytes(n * p), d = bytes.data();
    const u8* s = image.as_bytes().data();
    const std::size_t row = w * p;
    // An image without pixels skips the moves but still gets a result with its sides exchanged
    // where the method asks for it, which is why byte_image receives n == 0 as its permission for
    // empty data.
    if (n != 0) {
        switch (method) {
            case 0:
                for_rows(h, row, [&](std::size_t a, std::size_t b) {
                    for (std::size_t y = a; y < b; ++y) mirror_dispatch(p, s + y * row, d + y * row, w);
                });
                break;
            case 1:
                for_rows(h, row, [&](std::size_t a, std::size_t b) {
                    for (std::size_t y = a; y < b; ++y) std::memcpy(d + y * row, s + (h - 1 - y) * row, row);
                });
                break;
            case 3:
                for_rows(h, row, [&](std::size_t a, std::size_t b) {
                    // Method 3 is a half turn: output row y is source row h - 1 - y with its
                    // pixels reversed. With h = 4, output row 0 comes from source row 3.
                    for (std::size_t y = a; y < b; ++y) mirror_dispatch(p, s + (h - 1 - y) * row, d + y * row, w);
                });
                break;
            default: transpose_swap(p, s, d, w, h, method);
        }
    }
    auto img = l16 ? luma16_image(ow, oh, std::move(wide)) : byte_image(image, ow, oh, std::move(bytes), p, n == 0);
    // The error text is dropped here; callers see nullopt, the same answer as for an image that
    // does not qualify.
    if (!img) return std::nullopt;
    return std::move(*img);
}

}  // namespace

std::optional<TransposeResult> native_transpose(const DynamicImage& image, OptMode mode, std::uint8_t method) {
    const auto p = transpose_pixel_bytes(image, mode, method);
    if (!p) return std::nullopt;
    // The counts are worked out from the sizes alone, before any pixel moves, and the allocation
    // records are made at this point.
    const Counts counts = transpose_counts(image.width(), image.height(), *p, method);
    auto moved = transposed(image, *p, method);
    if (!moved) return std::nullopt;
    return TransposeResult{.image = std::move(*moved), .vector_blocks = counts.blocks, .scalar_tail = counts.tail};
}

// The same pixels as native_transpose, but without going through transpose_counts, so it makes no
// counts or allocation records of its own.
std::optional<DynamicImage> native_transpose_pixels(const DynamicImage& image, OptMode mode, std::uint8_t method) {
    const auto p = transpose_pixel_bytes(image, mode, method);
    if (!p) return std::nullopt;
    return transposed(image, *p, method);
}

std::optional<std::pair<u64, u64>> mirror_native_row(std::span<const u8> src, std::span<u8> dst, std::size_t width,
                                                     std::size_t p) noexcept {
    // Refuses p outside 1 to 4 because mirror_dispatch would treat it as 4, and requires exact
    // lengths on both sides so that the kernel cannot leave either row.
    if (p < 1 || p > 4 || src.size() != width * p || dst.size() != width * p) return std::nullopt;
    mirror_dispatch(p, src.data(), dst.data(), width);
    const Counts c = mirror_counts(width, p);
    return std::pair<u64, u64>{c.blocks, c.tail};
}

std::optional<std::pair<u64, u64>> native_fill_row(std::span<u8> row, std::size_t n, std::uint32_t fill,
                                                   std::size_t c) noexcept {
    // n is a byte count, not a pixel count, and may stop in the middle of a pixel; the pattern is
    // simply cut there.
    if (c < 1 || c > 4 || n > row.size()) return std::nullopt;
    // The lowest byte of fill is the first channel: 0x44332211 gives 11, 22, 33, 44 in
    // hexadecimal.
    const u8 b[4] = {static_cast<u8>(fill), static_cast<u8>(fill >> 8), static_cast<u8>(fill >> 16),
                     static_cast<u8>(fill >> 24)};
    u8 px[4] = {b[0], b[1], b[2], b[3]};
    // Two-channel pixels take their second sample from the top byte, where a four-channel fill
    // keeps its fourth channel. A fill of 0xFF000080 gives 80, FF and skips the two middle bytes.
    if (c == 2) px[1] = b[3];
    alignas(16) u8 pat[48];
    // 48 is a multiple of 16 and of each pixel size from 1 to 4, so the pattern can repeat in
    // whole 16-byte blocks without a seam, even for three-byte pixels.
    for (std::size_t i = 0; i < 48; ++i) pat[i] = px[i % c];
    ZV_DISPATCH(fill_pattern(row.data(), n, pat));
    return std::pair<u64, u64>{ceil16(n), n % 16};
}

Result<DynamicImage> simd_transpose(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* t = ZV_TRY(expect_record<PipelineOp::Transpose>(op, "Transpose"));
    auto r = native_transpose(image, mode, t->method);
    // Refusal leaves before record_counts, so the blocks, tail and label are recorded just for a
    // transpose that produced an image.
    if (!r) return std::unexpected(unsupported("Transpose"));
    record_counts({r->vector_blocks, r->scalar_tail}, "native-copy");
    return std::move(r->image);
}

// ---- Flip and mirror ----

namespace {

// The 16-bit path of Flip (mirror = false) and Mirror: rows copied or reversed, in a new
// Luma16 image. nullopt when the image is not exactly w x h samples of a non-empty size.
std::optional<DynamicImage> luma16_rows(const DynamicImage& image, OptMode mode, bool mirror, Counts& counts) {
    // The zero-side test makes the caller refuse an empty 16-bit image, while the byte paths of
    // Flip and Mirror do return empty results.
    if (!has_valid_luma16_copy_bytes(image, mode) || image.width() == 0 || image.height() == 0) return std::nullopt;
    const u64 w = image.width(), h = image.height(), row = 2 * w;
    std::vector<std::uint16_t> out = out_samples(w * h);
    const u8* s = image.as_bytes().data();
    u8* d = reinterpret_cast<u8*>(out.data());
    for_rows(h, row, [&](std::size_t a, std::size_t b) {
        for (std::size_t y = a; y < b; ++y) {
            if (mirror) mirror_dispatch(2, s + y * row, d + y * row, w);
            else std::memcpy(d + y * row, s + (h - 1 - y) * row, row);
        }
    });
    // Mirroring counts samples, eight to a block, and flipping counts bytes. For w = 20 the tail
    // of a row is 4 samples when mirrored and 40 % 16 = 8 bytes when flipped.
    counts = mirror ? Counts{(w / 8 + (w % 8 != 0)) * h, (w % 8) * h} : Counts{ceil16(row) * h, (row % 16) * h};
    auto img = luma16_image(image.width(), image.height(), std::move(out));
    if (!img) return std::nullopt;
    return std::move(*img);
}

}  // namespace

Result<DynamicImage> simd_flip(const DynamicImage& image, const PipelineOp&, OptMode mode) {
    if (const auto p = native_copy_layout(image.variant(), mode)) {
        const u64 n = u64{image.width()} * image.height();
        // The length has to match exactly here; an image that differs goes on to the 16-bit
        // attempt below and is refused if that fails too.
        if (image.as_bytes().size() == n * *p) {
            // A byte flip records its label with zero blocks and zero tail, unlike the 16-bit path
            // further down.
            record_counts({}, "native-copy");
            // The CPU back end's row flip: whole rows in pieces over the pool, each byte written once.
            if (auto bytes = pool_cpu::ops::imageops::flip_native_rows(image.as_bytes(), image.width(), image.height(), *p)) {
                record_pipeline_allocation(bytes->size());
                return byte_image(image, image.width(), image.height(), std::move(*bytes), *p, n == 0);
            }
            // Used when the row flip hands back no bytes. The counts and label are already
            // recorded by then, so both ways out report the same path.
            return image::preserve_mode(image.variant(), image.flipv());
        }
    }
    Counts c;
    if (auto img = luma16_rows(image, mode, false, c)) {
        record_counts(c, "native-copy");
        return std::move(*img);
    }
    return std::unexpected(unsupported("Flip"));
}

Result<DynamicImage> simd_mirror(const DynamicImage& image, const PipelineOp&, OptMode mode) {
    if (const auto p = native_copy_layout(image.variant(), mode)) {
        const u64 w = image.width(), h = image.height(), row = w * *p;
        // A longer buffer is accepted, unlike in simd_flip, because the loop reads just the first
        // row * h bytes.
        if (image.as_bytes().size() >= row * h) {
            std::vector<u8> out = out_bytes(row * h);
            const u8* s = image.as_bytes().data();
            for_rows(h, row, [&](std::size_t a, std::size_t b) {
                for (std::size_t y = a; y < b; ++y) mirror_dispatch(*p, s + y * row, out.data() + y * row, w);
            });
            const Counts r = mirror_counts(w, *p);
            // The image is built before the counts are recorded, so a failure here returns its
            // error without recording a path.
            auto img = ZV_TRY(byte_image(image, image.width(), image.height(), std::move(out), *p, w * h == 0));
            record_counts({sat_mul(r.blocks, h), sat_mul(r.tail, h)}, "native-copy");
            return img;
        }
    }
    Counts c;
    if (auto img = luma16_rows(image, mode, true, c)) {
        record_counts(c, "native-copy");
        return std::move(*img);
    }
    return std::unexpected(unsupported("Mirror"));
}

// ---- Crops, constant, duplicate ----

Result<std::optional<DynamicImage>> native_crop_bytes(const DynamicImage& image, std::uint32_t left, std::uint32_t upper,
                                                      std::uint32_t right, std::uint32_t lower, OptMode mode,
                                                      bool allow_empty) {
    const auto c = native_copy_layout(image.variant(), mode);
    const u64 w = image.width(), h = image.height();
    // An empty optional means this path does not take the request, and the caller picks the next
    // step. Ordering the corners first also keeps the two subtractions below from wrapping.
    if (!c || right < left || lower < upper || right > w || lower > h) return std::optional<DynamicImage>{};
    const std::uint32_t ow = right - left, oh = lower - upper;
    if (ow == 0 || oh == 0) {
        // An empty rectangle is refused or returned as an empty image, as the caller chooses. The
        // image case reads no source bytes and records a label without counts.
        if (!allow_empty) return std::optional<DynamicImage>{};
        record_pipeline_operation_path("native-copy");
        return std::optional<DynamicImage>{ZV_TRY(byte_image(image, ow, oh, {}, *c, true))};
    }
    // Sides below 2^32 and at most 4 bytes a pixel: no product here overflows 64 bits.
    const u64 in_row = w * *c, out_row = u64{ow} * *c, total = out_row * oh;
    if (total > checked_dims::MAX_PIXELS * 4) return std::optional<DynamicImage>{};
    const auto src = image.as_bytes();
    // The left side is the end of the last byte run to be read. For a 10 x 10 RGB image cropped
    // from (2, 3) to (6, 8) it is 7 * 30 + 6 + 12 = 228, within 300. The rectangle already fits
    // the stated size, so a failure means the buffer contradicts that size, and it is reported as
    // an error. oh is at least 1 here, so the subtraction cannot wrap.
    if ((u64{upper} + oh - 1) * in_row + u64{left} * *c + out_row > src.size())
        return std::unexpected(error::internal_error("SIMD crop buffer shape mismatch"));
    std::vector<u8> out = out_bytes(total);
    const u8* s = src.data() + u64{upper} * in_row + u64{left} * *c;
    // A full-width crop is one unbroken run of bytes, so it can be split at any byte position
    // instead of row by row.
    if (left == 0 && right == w) {
        detail::for_pieces(total, [&](std::size_t a, std::size_t b) { std::memcpy(out.data() + a, s + a, b - a); });
    } else {
        for_rows(oh, out_row, [&](std::size_t a, std::size_t b) {
            for (std::size_t r = a; r < b; ++r) std::memcpy(out.data() + r * out_row, s + r * in_row, out_row);
        });
    }
    record_pipeline_operation_path("native-copy");
    return std::optional<DynamicImage>{ZV_TRY(byte_image(image, ow, oh, std::move(out), *c, false))};
}

Result<DynamicImage> simd_crop(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* k = ZV_TRY(expect_record<PipelineOp::Crop>(op, "Crop"));
    // Passing false means an empty rectangle is not served here, and the strict comparisons below
    // refuse it for 16-bit images as well.
    if (auto r = ZV_TRY(native_crop_bytes(image, k->left, k->upper, k->right, k->lower, mode, false))) return std::move(*r);
    const u64 w = image.width(), h = image.height();
    if (!has_valid_luma16_copy_bytes(image, mode) || !(k->left < k->right && k->right <= w) ||
        !(k->upper < k->lower && k->lower <= h))
        return std::unexpected(unsupported("Crop"));
    const u64 ow = k->right - k->left, oh = k->lower - k->upper, out_row = 2 * ow;
    std::vector<std::uint16_t> out = out_samples(ow * oh);
    // This pointer steps in 16-bit samples, so w and left are used without doubling, while the
    // memcpy length out_row is in bytes.
    const std::uint16_t* s = reinterpret_cast<const std::uint16_t*>(image.as_bytes().data()) + k->upper * w + k->left;
    for_rows(oh, out_row, [&](std::size_t a, std::size_t b) {
        for (std::size_t r = a; r < b; ++r) std::memcpy(out.data() + r * ow, s + r * w, out_row);
    });
    record_pipeline_operation_path("native-copy");
    record_pipeline_operation_vector_blocks(ceil16(out_row) * oh);
    record_pipeline_operation_scalar_tail(out_row % 16 * oh);
    return luma16_image(static_cast<std::uint32_t>(ow), static_cast<std::uint32_t>(oh), std::move(out));
}

Result<DynamicImage> simd_crop_border(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* k = ZV_TRY(expect_record<PipelineOp::CropBorder>(op, "CropBorder"));
    if (!native_copy_layout(image.variant(), mode)) return std::unexpected(unsupported("CropBorder"));
    const std::uint32_t b = k->border, w = image.width(), h = image.height();
    // Halving the side avoids overflow in doubling the border and keeps w - b from wrapping. For w
    // = 5, a border of 2 leaves one column and 3 is an error. The width is tested first, so it
    // names the error when both sides are too small.
    if (b > w / 2) return std::unexpected(error::value_error("Coordinate 'right' is less than 'left'"));
    if (b > h / 2) return std::unexpected(error::value_error("Coordinate 'lower' is less than 'upper'"));
    // Empty results are allowed because a border of exactly half an even side, such as 2 on a
    // width of 4, leaves nothing and still passes the tests above.
    if (auto r = ZV_TRY(native_crop_bytes(image, b, b, w - b, h - b, mode, true))) return std::move(*r);
    return std::unexpected(unsupported("CropBorder"));
}

Result<DynamicImage> simd_constant(const DynamicImage& image, const PipelineOp& op, OptMode) {
    const auto* k = ZV_TRY(expect_record<PipelineOp::Constant>(op, "Constant"));
    // The source supplies nothing but its size; its pixels and label are not looked at, and the
    // result has one byte per pixel.
    const u64 n = u64{image.width()} * image.height();
    if (n == 0 || n > checked_dims::MAX_PIXELS) return std::unexpected(unsupported("Constant"));
    std::vector<u8> out(n, k->value);
    record_pipeline_operation_path("vector");
    record_pipeline_operation_vector_blocks(ceil16(n));
    record_pipeline_operation_scalar_tail(n % 16);
    return raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out), 1, false);
}

Result<DynamicImage> simd_duplicate(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    // The record carries nothing that is used here; the call just confirms that the operation is a
    // Duplicate.
    ZV_TRY(expect_record<PipelineOp::Duplicate>(op, "Duplicate"));
    const auto c = native_copy_layout(image.variant(), mode);
    const u64 n = u64{image.width()} * image.height();
    if (!c || n == 0 || image.as_bytes().size() != n * *c) return std::unexpected(unsupported("Duplicate"));
    const auto src = image.as_bytes();
    std::vector<u8> out = out_bytes(src.size());
    detail::for_pieces(src.size(), [&](std::size_t a, std::size_t b) { std::memcpy(out.data() + a, src.data() + a, b - a); });
    auto img = ZV_TRY(byte_image(image, image.width(), image.height(), std::move(out), *c, false));
    // Counted in 64-byte steps of four blocks, so the tail can reach 63: 200 bytes give 12 blocks
    // and a tail of 8.
    record_counts({4 * (src.size() / 64), src.size() % 64}, "neon-copy");
    return img;
}

// ---- Expand ----

std::optional<ExpandContract> native_expand_contract_for_image(const DynamicImage& image, std::int64_t border,
                                                               OptMode mode) {
    const auto c = native_copy_layout(image.variant(), mode);
    // "I" and "F" are turned away although the copy table takes them as four bytes a pixel. The
    // border bound keeps its double below 2^32.
    if (!c || (mode && (*mode == "I" || *mode == "F")) || border < 0 || border >= (std::int64_t{1} << 31))
        return std::nullopt;
    const u64 b2 = 2 * static_cast<u64>(border), ow = image.width() + b2, oh = image.height() + b2;
    // Each side is held to 32 bits before the two are multiplied, so the product fits in 64. An
    // empty source can still qualify: 0 x 0 with a border of 2 becomes 4 x 4.
    if (ow > UINT32_MAX || oh > UINT32_MAX || ow * oh == 0 || ow * oh > checked_dims::MAX_PIXELS) return std::nullopt;
    if (image.as_bytes().size() != u64{image.width()} * image.height() * *c) return std::nullopt;
    return ExpandContract{*c, static_cast<std::uint32_t>(ow), static_cast<std::uint32_t>(oh)};
}

Result<DynamicImage> simd_expand(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* e = ZV_TRY(expect_record<PipelineOp::Expand>(op, "Expand"));
    // One border on every side; four different ones stay with the CPU back end.
    if (e->left != e->top || e->left != e->right || e->left != e->bottom) return std::unexpected(unsupported("Expand"));
    const auto k = native_expand_contract_for_image(image, e->left, mode);
    if (!k) return std::unexpected(unsupported("Expand"));
    const std::size_t c = k->channels, b = e->left, w = image.width(), h = image.height();
    // R is the output row in bytes, in_row the source row, and S the whole output.
    const std::size_t R = std::size_t{k->width} * c, in_row = w * c, S = R * k->height;
    const auto src = image.as_bytes();
    std::vector<u8> out = out_bytes(S);
    Counts counts;
    // Without a border the output has the same size as the source, so this is a straight copy.
    if (b == 0) {
        detail::for_pieces(S, [&](std::size_t a, std::size_t z) { std::memcpy(out.data() + a, src.data() + a, z - a); });
        counts = {ceil16(S), S % 16};
    } else {
        // The first output row is the fill row; every other row copies it in parts.
        (void)native_fill_row(out, R, e->fill, c);
        // Row 0 has to be complete before the loop starts, since the pieces on other threads copy
        // from it.
        const u8* fill = out.data();
        for_rows(k->height, R, [&](std::size_t a, std::size_t z) {
            // Starting at 1 keeps the shared fill row unwritten while other threads read it. b is
            // at least 1 in this branch, so row 0 is a border row and is already finished.
            for (std::size_t y = std::max<std::size_t>(a, 1); y < z; ++y) {
                u8* d = out.data() + y * R;
                if (y < b || y >= b + h) {
                    std::memcpy(d, fill, R);
                } else {
                    std::memcpy(d, fill, b * c);
                    // in_row is 0 when the source has no width; the row is then made up of the two
                    // side borders.
                    if (in_row) std::memcpy(d + b * c, src.data() + (y - b) * in_row, in_row);
                    std::memcpy(d + b * c + in_row, fill, b * c);
                }
            }
        });
        // One channel counts a single full row and a single side, not multiplied by the height.
        // Two channels count the full border rows and then, for each source row, two sides and the
        // middle. With three or four channels the counts stay at zero.
        if (c == 1) {
            counts = {ceil16(R) + ceil16(b), R % 16 + b % 16};
        } else if (c == 2) {
            const u64 fill_rows = k->height - h, bc = 2 * b;
            counts = {sat_mul(ceil16(R), fill_rows), sat_mul(R % 16, fill_rows)};
            counts.add(sat_mul(2 * ceil16(bc) + ceil16(in_row), h), sat_mul(2 * (bc % 16) + in_row % 16, h));
        }
    }
    auto img = ZV_TRY(byte_image(image, k->width, k->height, std::move(out), c, false));
    record_pipeline_operation_path("native-copy");
    record_pipeline_operation_vector_blocks(counts.blocks);
    record_pipeline_operation_scalar_tail(counts.tail);
    return img;
}

// ---- Offset ----

Result<DynamicImage> simd_offset(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* o = ZV_TRY(expect_record<PipelineOp::Offset>(op, "Offset"));
    const u64 w = image.width(), h = image.height();
    const auto src = image.as_bytes();
    // An image without area has nothing to turn, and the wrap below would divide by zero on a zero
    // side.
    if (w == 0 || h == 0) {
        if (!src.empty()) return std::unexpected(unsupported("Offset"));
        record_counts({}, "native-copy");
        return image;
    }
    const bool l16 = has_vectorized_luma16_offset(image, mode);
    const auto c = native_copy_layout(image.variant(), mode);
    const u64 p = l16 ? 2 : c.value_or(0), V = w * p, S = V * h;
    // p is 0 when neither layout applies. As h is at least 1, V is never more than S, so byte
    // images are refused when they hold fewer than 16 bytes in total: 3 x 1 RGB, at 9 bytes, is
    // refused, and 2 x 4 RGBA, at 32, is accepted.
    if (p == 0 || S > src.size() || (!l16 && (V < 16 && S < 16))) return std::unexpected(unsupported("Offset"));
    // The source distance, (-offset) mod side, in [0, side).
    const auto wrap = [](std::int64_t off, u64 n) {
        // The remainder keeps the sign of the offset, hence the two cases. For a side of 10, an
        // offset of 3 gives 7, -3 gives 3, 13 gives 7 and 0 gives 0.
        const std::int64_t r = off % static_cast<std::int64_t>(n);
        return r > 0 ? n - static_cast<u64>(r) : static_cast<u64>(-r);
    };
    const u64 dx = wrap(o->x_offset, w), dy = wrap(o->y_offset, h), shift = dx * p;
    std::vector<std::uint16_t> wide;
    std::vector<u8> bytes;
    u8* d = nullptr;
    if (l16) wide = out_samples(w * h), d = reinterpret_cast<u8*>(wide.data());
    else bytes = out_bytes(S), d = bytes.data();
    const u8* s = src.data();
    // Output row y is source row (y + dy) mod h turned left by dx pixels.
    for_rows(h, V, [&](std::size_t a, std::size_t z) {
        for (std::size_t y = a; y < z; ++y) {
            const u8* r = s + (y + dy) % h * V;
            // The first copy runs from the shift to the end of the source row and the second
            // brings the start round behind it. For w = 10 and an x offset of 3, dx is 7, so
            // pixels 7, 8, 9 come first and then 0 to 6. With a shift of 0 the second copy has no
            // length.
            std::memcpy(d + y * V, r + shift, V - shift);
            std::memcpy(d + y * V + (V - shift), r, shift);
        }
    });
    // Rows of 16 bytes or more count whole blocks, rounded down, and a tail per row: four rows of
    // 30 bytes give 4 blocks and a tail of 56. Shorter rows are counted over the image as one run.
    const Counts counts = V >= 16 ? Counts{V / 16 * h, V % 16 * h} : Counts{ceil16(S), S % 16};
    record_pipeline_operation_path("native-copy");
    record_pipeline_operation_vector_blocks(counts.blocks);
    record_pipeline_operation_scalar_tail(counts.tail);
    if (l16) return luma16_image(image.width(), image.height(), std::move(wide));
    return byte_image(image, image.width(), image.height(), std::move(bytes), p, false);
}

// ---- Spread ----

Result<DynamicImage> simd_effect_spread(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* k = ZV_TRY(expect_record<PipelineOp::EffectSpread>(op, "EffectSpread"));
    const auto c = native_copy_layout(image.variant(), mode);
    // Distances of 2^31 or more stay with the CPU back end, which reports them.
    if (!c || k->distance >= (std::uint32_t{1} << 31)) return std::unexpected(unsupported("EffectSpread"));
    const std::uint32_t w = image.width(), h = image.height();
    const u64 S = u64{w} * h * *c;
    const auto src = image.as_bytes();
    if (src.size() != S) return std::unexpected(unsupported("EffectSpread"));
    // Leaves before either call to the spread functions, so an empty image draws nothing from the
    // generator in this path.
    if (S == 0) {
        record_pipeline_operation_path("scalar-control");
        return byte_image(image, w, h, {}, *c, true);
    }
    // A distance of 0 is a plain copy and likewise goes past both spread calls.
    if (k->distance == 0) {
        std::vector<u8> out = pool_cpu::huge_copy(src);
        record_counts({ceil16(S), S % 16}, "native-copy");
        return byte_image(image, w, h, std::move(out), *c, false);
    }
    if (k->distance == 1) {
        // The pixels stay as they are, but the shared generator still has to advance, or later
        // random operations would give different results from the CPU back end.
        ZV_TRY_VOID(pool_cpu::ops::effects::effect_spread_advance_identity_rng(w, h));
        record_pipeline_operation_path("native-identity");
        record_pipeline_operation_scalar_tail(0);
        return image::preserve_mode(image.variant(), image);
    }
    // The CPU back end's exchange map, drawn from the shared generator in its order.
    const std::vector<std::uint32_t> map = ZV_TRY(pool_cpu::ops::effects::effect_spread_mapping(w, h, k->distance));
    // The map is complete before the pool starts, so the order of the random draws does not depend
    // on how the copying is split.
    std::vector<u8> out = out_bytes(S);
    const std::size_t px = *c;
    // Each pixel is treated as a row of px bytes. Output pixel i takes source pixel map[i]; the
    // threads write separate output pixels and just read the map and the source, so repeated
    // source indices do no harm.
    for_rows(map.size(), px, [&](std::size_t a, std::size_t z) {
        for (std::size_t i = a; i < z; ++i) std::memcpy(out.data() + i * px, src.data() + std::size_t{map[i]} * px, px);
    });
    record_pipeline_operation_path("vector");
    // One block is counted per pixel, whatever the channel count, with no tail.
    record_pipeline_operation_vector_blocks(u64{w} * h);
    record_pipeline_operation_scalar_tail(0);
    return byte_image(image, w, h, std::move(out), *c, false);
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
