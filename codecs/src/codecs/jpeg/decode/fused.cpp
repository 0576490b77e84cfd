// The fused one-pass baseline decoders (grayscale, CMYK, 4:2:0, 4:2:2, 4:4:4): entropy decoding,
// dequantisation and the inverse DCT of each block in one step, straight into small row buffers
// or the output. They must give the general path's bytes (decode.cpp): the same symbol rules,
// the same transform entry points, the same filters and colour conversion. Where the data run
// short they answer "not applicable" and the general path decodes the file from the start.
// See also: decode.hpp, huffman.hpp (tables), idct.hpp, upsample.hpp (the whole-plane filters these rows equal), ycc_kernels.hpp.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "codecs/jpeg/decode/decode.hpp"
#include "codecs/jpeg/decode/huffman.hpp"
#include "codecs/jpeg/decode/idct.hpp"
#include "codecs/jpeg/decode/ycc_kernels.hpp"
#include "codecs/huge_pages.hpp"
#include "codecs/parallel.hpp"

namespace tarnwick::codecs::jpeg::decode::implementation {

using error::CodecError;
using huffman::HuffTable;
using parser::JpegInfo;

namespace {

using error::malformed;

using huffman::table_at;

// The bit reader kept in registers. It tops up to 57..64 bits whenever fewer than 32 remain, so
// one step (a code of at most 17 bits and at most 15 value bits) never refills
// in between. Past the segment's end it shifts in zero bits and counts them: the data ran short
// exactly when a step has consumed one of them (fewer bits left than zeros shifted in), which is
// when the general reader would have had to pad.
struct FastReader {
    const std::uint8_t* data;
    std::uint64_t pos;
    std::uint64_t end;
    // 64-bit counts: stores of 32-bit coefficients cannot alias them, so they stay in registers.
    std::uint64_t buf = 0;  // low `bits` bits valid, oldest highest
    std::uint64_t bits = 0;
    std::uint64_t zeros = 0;

    FastReader(std::span<const std::uint8_t> input, std::pair<std::uint64_t, std::uint64_t> segment) noexcept
        : data(input.data()),
          pos(std::min<std::uint64_t>(segment.first, input.size())),
          end(std::min<std::uint64_t>(segment.second, input.size())) {}

    [[nodiscard]] bool padded() const noexcept { return bits < zeros; }

    [[gnu::always_inline]] void ensure() noexcept {
        if (bits < 32) refill();
    }

    [[gnu::noinline]] void refill() noexcept {
        while (bits <= 56) {
            if (pos + 8 <= end) {
                std::uint64_t w;
                std::memcpy(&w, data + pos, 8);
                // No FF among the eight bytes: take as many whole bytes as fit at once.
                if (((~w - 0x0101010101010101ULL) & w & 0x8080808080808080ULL) == 0) {
                    w = __builtin_bswap64(w);
                    const std::uint32_t n = static_cast<std::uint32_t>(64 - bits) >> 3;  // 1..8
                    buf = n == 8 ? w : (buf << (8 * n)) | (w >> (64 - 8 * n));
                    bits += 8 * n;
                    pos += n;
                    continue;
                }
            }
            std::uint8_t b = 0;
            if (pos < end) {
                b = data[pos++];
                if (b == 0xFF) {
                    while (pos < end && data[pos] == 0xFF) ++pos;
                    if (pos < end && data[pos] == 0x00) {
                        ++pos;
                    } else {  // trailing fill bytes: the data end here
                        pos = end;
                        b = 0;
                        zeros += 8;
                    }
                }
            } else {
                zeros += 8;
            }
            buf = (buf << 8) | b;
            bits += 8;
        }
    }

    [[nodiscard]] std::uint32_t peek(std::uint32_t n) const noexcept {
        return static_cast<std::uint32_t>(buf >> (bits - n)) & ((1u << n) - 1);
    }
};

// Codes longer than 10 bits, and 10-bit patterns that start no code: the canonical search from
// 11 bits (a shorter match would have been in the lookahead). An unmatched 17-bit pattern of a
// table that has codes is symbol 0.
[[gnu::noinline]] int decode_long(const HuffTable& t, FastReader& r) noexcept {
    const std::uint32_t bits16 = r.peek(16);
    for (std::uint32_t l = 11; l <= 16; ++l) {
        const std::int32_t code = static_cast<std::int32_t>(bits16 >> (16 - l));
        if (code > t.maxcode[l]) continue;
        r.bits -= l;
        std::int32_t index;
        if (__builtin_add_overflow(code, t.valoffset[l], &index)) index = std::numeric_limits<std::int32_t>::max();
        if (index < 0 || static_cast<std::size_t>(index) >= t.values.size()) return huffman::SYMBOL_MISSING;
        return t.values[static_cast<std::size_t>(index)];
    }
    if (std::all_of(t.maxcode.begin() + 1, t.maxcode.begin() + 17, [](std::int32_t m) { return m < 0; }))
        return huffman::SYMBOL_EMPTY_TABLE;
    r.bits -= 17;
    return 0;
}

// One symbol; the reader holds at least 17 bits.
[[gnu::always_inline]] inline int decode_symbol(const HuffTable& t, FastReader& r) noexcept {
    const std::uint16_t e = t.lookup[r.peek(10)];
    if (e > 0x0AFF) return decode_long(t, r);
    r.bits -= e >> 8;
    return e & 0xFF;
}

[[gnu::always_inline]] inline std::int32_t extend(std::uint32_t v, std::uint32_t s) noexcept {
    return v >= (1u << (s - 1)) ? static_cast<std::int32_t>(v) : static_cast<std::int32_t>(v) - (1 << s) + 1;
}

// One block's working state, reused for every block of a decode.
struct BlockState {
    alignas(32) std::array<std::int32_t, 64> coefficients{};  // zero between blocks
    alignas(32) std::array<std::int32_t, 64> workspace{};
};

// Zero between blocks: a few vector stores (a string store costs more for 256 bytes).
[[gnu::always_inline]] inline void clear_block(std::int32_t* coef) noexcept {
    using Z = std::int32_t __attribute__((vector_size(16)));
    const Z zero{};
#pragma GCC unroll 16
    for (int i = 0; i < 64; i += 4) std::memcpy(coef + i, &zero, sizeof(Z));
}

struct BlockTables {
    const HuffTable* dc = nullptr;
    const HuffTable* ac = nullptr;
};

// Decodes, predicts and dequantises one block into `coef` (zero on entry; the DC product, saturated,
// at coef[0]). True when the block has no AC coefficient. Errors carry the "baseline block" label;
// the caller examines padding.
Result<bool> fused_coefficients(FastReader& r, const BlockTables& tables, std::int32_t& predictor,
                                const DequantTable& q, std::int32_t* coef) {
    r.ensure();
    std::int32_t diff = 0;
    // A DC category is a run-0 symbol: the coefficient lookup decodes short ones whole.
    if (const std::uint32_t e = tables.dc->coefficients[r.peek(huffman::COEFFICIENT_LOOKUP_BITS)]; e != 0 && huffman::coefficient_run(e) == 0) {
        diff = huffman::coefficient_value(e);
        r.bits -= huffman::coefficient_bits(e);
    } else {
        const int t = decode_symbol(*tables.dc, r);
        if (t < 0) return std::unexpected(huffman::symbol_error(t).context("baseline block"));
        if (t >= 16) return std::unexpected(CodecError::malformed("invalid JPEG DC coefficient category").context("baseline block"));
        if (t > 0) {
            const std::uint32_t s = static_cast<std::uint32_t>(t);
            diff = extend(r.peek(s), s);
            r.bits -= s;
        }
    }
    if (diff != 0) {
        std::int32_t sum;
        if (__builtin_add_overflow(predictor, diff, &sum))
            sum = diff > 0 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
        predictor = sum;
    }
    bool dc_only = true;
    const HuffTable& ac = *tables.ac;
    // AC values have at most 15 magnitude bits and table entries at most 16: the products fit.
    // The standard tables' pair lookup is not consulted: once short codes decode whole, its
    // unpredictable hit-or-miss branch cost more than the second coefficient saved.
    for (std::uint32_t k = 1; k <= 63;) {
        r.ensure();
        // A run that would pass the block's end takes the symbol path, which leaves the value bits.
        if (const std::uint32_t e = ac.coefficients[r.peek(huffman::COEFFICIENT_LOOKUP_BITS)]; e != 0 && k + huffman::coefficient_run(e) <= 63) {
            r.bits -= huffman::coefficient_bits(e);
            if (e & huffman::COEFFICIENT_END_OF_BLOCK) break;
            k += huffman::coefficient_run(e);
            const std::size_t z = tables::ZIGZAG[k];
            coef[z] = huffman::coefficient_value(e) * q[z];
            ++k;
            dc_only = false;
            continue;
        }
        const int rs = decode_symbol(ac, r);
        if (rs <= 0) {
            if (rs == 0) break;
            return std::unexpected(huffman::symbol_error(rs).context("baseline block"));
        }
        dc_only = false;
        if (rs == 0xF0) {
            k += 16;
            continue;
        }
        const std::uint32_t s = static_cast<std::uint32_t>(rs) & 15;
        if (s == 0) return std::unexpected(CodecError::malformed("invalid JPEG AC run-length symbol").context("baseline block"));
        k += static_cast<std::uint32_t>(rs) >> 4;
        if (k > 63) break;
        const std::size_t z = tables::ZIGZAG[k];
        coef[z] = extend(r.peek(s), s) * q[z];
        r.bits -= s;
        ++k;
    }
    // The DC product may leave 32 bits (the predictor saturates): it saturates like the general path's.
    const std::int64_t product = std::int64_t{predictor} * q[0];
    const std::int32_t dc = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        product, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    coef[0] = dc;
    return dc_only;
}

// The samples of fused_coefficients' block at (x, y) of the destination; the coefficients are
// zero again afterwards.
Status reconstruct_block(std::span<std::int32_t, 64> coef, bool dc_only, std::span<std::int32_t, 64> workspace,
                         std::span<std::uint8_t> plane, std::size_t stride, std::size_t x, std::size_t y) {
    if (dc_only) {
        const std::uint8_t sample = idct::dc_only_sample(coef[0]);
        coef[0] = 0;
        return idct::fill_block_safe(sample, plane, stride, x, y);
    }
    const Status written = idct::jpeg_idct_islow_to_u8_safe(coef, workspace, plane, stride, x, y);
    clear_block(coef.data());
    return written;
}

// The fused per-block routine: decode, predict, dequantise and reconstruct one block at (x, y)
// of the destination.
Status fused_block(FastReader& r, const BlockTables& tables, std::int32_t& predictor, const DequantTable& q,
                   BlockState& st, std::span<std::uint8_t> plane, std::size_t stride, std::size_t x, std::size_t y) {
    const bool dc_only = TW_TRY(fused_coefficients(r, tables, predictor, q, st.coefficients.data()));
    return reconstruct_block(st.coefficients, dc_only, st.workspace, plane, stride, x, y);
}

Result<std::array<BlockTables, 4>> fetch_tables(const JpegInfo& info, std::size_t count) {
    std::array<BlockTables, 4> t{};
    for (std::size_t i = 0; i < count; ++i) {
        t[i].dc = table_at(info.dc_tables, info.scan_components[i].dc_table);
        if (!t[i].dc) return malformed("missing JPEG DC Huffman table");
        t[i].ac = table_at(info.ac_tables, info.scan_components[i].ac_table);
        if (!t[i].ac) return malformed("missing JPEG AC Huffman table");
    }
    return t;
}

// Fetches every DC table before any AC table (the CMYK order).
Result<std::array<BlockTables, 4>> fetch_tables_dc_first(const JpegInfo& info, std::size_t count) {
    std::array<BlockTables, 4> t{};
    for (std::size_t i = 0; i < count; ++i) {
        t[i].dc = table_at(info.dc_tables, info.scan_components[i].dc_table);
        if (!t[i].dc) return malformed("missing JPEG DC Huffman table");
    }
    for (std::size_t i = 0; i < count; ++i) {
        t[i].ac = table_at(info.ac_tables, info.scan_components[i].ac_table);
        if (!t[i].ac) return malformed("missing JPEG AC Huffman table");
    }
    return t;
}

types::DecodedImage image_of(const JpegInfo& info, types::Bytes pixels, types::ImageMode mode) {
    types::DecodedImage image;
    image.pixels = std::move(pixels);
    image.width = info.width;
    image.height = info.height;
    image.mode = mode;
    image.color_type = types::required_color_type(mode);
    return image;
}

// Three components in one interleaved scan listed 0, 1, 2, Y sampled h x v and both chroma 1x1.
bool ycc_layout(const JpegInfo& info, std::uint8_t h, std::uint8_t v) noexcept {
    if (info.progressive || info.component_count != 3 || info.components.size() != 3 ||
        info.scan_components.size() != 3)
        return false;
    const auto& c = info.components;
    if (c[0].h != h || c[0].v != v || c[1].h != 1 || c[1].v != 1 || c[2].h != 1 || c[2].v != 1) return false;
    if (info.max_h != h || info.max_v != v) return false;
    for (std::size_t i = 0; i < 3; ++i)
        if (info.scan_components[i].component_index != i) return false;
    return true;
}

std::span<std::uint8_t> rows_of(types::Bytes& b) { return {b.data(), b.size()}; }

// Chroma margins of a row buffer after its MCU row: column 0 repeats sample 0 (column 1), the
// columns after sample cw - 1 (column cw) repeat it.
void set_chroma_margins(std::span<std::uint8_t> buffer, std::size_t stride, std::size_t cw) noexcept {
    for (std::size_t k = 0; k < 8; ++k) {
        std::uint8_t* row = buffer.data() + k * stride;
        row[0] = row[1];
        std::memset(row + cw + 1, row[cw], stride - cw - 1);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row filters over the margin layout: 8 chroma samples (16 outputs) a step, no edge cases.

namespace {

using U8x8 = std::uint8_t __attribute__((vector_size(8)));
using U16x8 = std::uint16_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline U16x8 load8(const std::uint8_t* p) noexcept {
    U8x8 v;
    std::memcpy(&v, p, 8);
    return __builtin_convertvector(v, U16x8);
}

// Writes even[0], odd[0], even[1], ... as 16 bytes.
[[gnu::always_inline]] inline void store_interleaved(std::uint8_t* out, U16x8 even, U16x8 odd) noexcept {
    const U16x8 lo = __builtin_shuffle(even, odd, U16x8{0, 8, 1, 9, 2, 10, 3, 11});
    const U16x8 hi = __builtin_shuffle(even, odd, U16x8{4, 12, 5, 13, 6, 14, 7, 15});
    const U8x8 a = __builtin_convertvector(lo, U8x8), b = __builtin_convertvector(hi, U8x8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + 8, &b, 8);
}

Status bounds_failure() { return std::unexpected(CodecError::internal("internal bounds failure")); }

}  // namespace

Status fancy_upsample_h2v1_row_safe(std::span<const std::uint8_t> rows, std::size_t width, std::size_t stride,
                                    std::size_t row, std::span<std::uint8_t> out) {
    const std::size_t steps = (width + 7) / 8;
    std::size_t start, row_end;
    if (__builtin_mul_overflow(row, stride, &start) || __builtin_add_overflow(start, stride, &row_end) ||
        row_end > rows.size() || (steps != 0 && (8 * (steps - 1) + 18 > stride || 16 * steps > out.size())))
        return bounds_failure();
    const std::uint8_t* s = rows.data() + start;
    for (std::size_t g = 0; g < steps; ++g) {
        const std::uint8_t* p = s + 8 * g;
        const U16x8 l = load8(p), c = load8(p + 1), r = load8(p + 2);
        const U16x8 c3 = c * 3;
        store_interleaved(out.data() + 16 * g, (c3 + l + 1) >> 2, (c3 + r + 2) >> 2);
    }
    return {};
}

namespace {

[[gnu::always_inline]] inline void eight_pair(std::uint8_t* upper, std::uint8_t* lower, const std::uint8_t* centre,
                                              const std::uint8_t* above, const std::uint8_t* below) noexcept {
    const U16x8 c3l = load8(centre) * 3, c3c = load8(centre + 1) * 3, c3r = load8(centre + 2) * 3;
    const U16x8 ul = c3l + load8(above), uc = c3c + load8(above + 1), ur = c3r + load8(above + 2);
    const U16x8 ll = c3l + load8(below), lc = c3c + load8(below + 1), lr = c3r + load8(below + 2);
    store_interleaved(upper, (uc * 3 + ul + 8) >> 4, (uc * 3 + ur + 7) >> 4);
    store_interleaved(lower, (lc * 3 + ll + 8) >> 4, (lc * 3 + lr + 7) >> 4);
}

}  // namespace

void fancy_upsample_h2v2_eight_pair_safe(std::span<std::uint8_t, 32> out, const std::uint8_t* centre,
                                         const std::uint8_t* above, const std::uint8_t* below) noexcept {
    eight_pair(out.data(), out.data() + 16, centre, above, below);
}

Status fancy_upsample_h2v2_row_pair_safe(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current,
                                         std::span<const std::uint8_t> next, std::size_t width, std::size_t stride,
                                         std::size_t row, std::size_t valid_rows, std::size_t split,
                                         std::span<std::uint8_t> out) {
    const std::size_t steps = (width + 7) / 8;
    const auto row_at = [&](std::span<const std::uint8_t> b, std::size_t i) -> const std::uint8_t* {
        std::size_t start, end;
        if (__builtin_mul_overflow(i, stride, &start) || __builtin_add_overflow(start, stride, &end) || end > b.size())
            return nullptr;
        return b.data() + start;
    };
    const std::uint8_t* centre = row_at(current, row);
    const std::uint8_t* above = row == 0 ? row_at(previous, 7) : row_at(current, row - 1);
    const std::uint8_t* below = row + 1 < valid_rows ? row_at(current, row + 1) : row_at(next, 0);
    if (!centre || !above || !below || split > out.size() ||
        (steps != 0 && (8 * (steps - 1) + 18 > stride || 16 * steps > split || 16 * steps > out.size() - split)))
        return bounds_failure();
    for (std::size_t g = 0; g < steps; ++g)
        eight_pair(out.data() + 16 * g, out.data() + split + 16 * g, centre + 8 * g, above + 8 * g, below + 8 * g);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Rows in two stages: entropy decoding in order on one job, the rest on the others.

namespace {

// One block's dequantised coefficients between the entropy decoding and the transform, aligned as
// the transforms load them.
struct alignas(32) Coefficients {
    std::array<std::int32_t, 64> c{};
};

// One MCU's blocks in scan order: the scan position (tables, predictor) and the dequantisation
// table of each.
struct McuBlocks {
    std::size_t count = 0;  // 1..4
    std::array<std::uint8_t, 4> position{};
    std::array<const DequantTable*, 4> dequant{};
};

// A checkpoint after every MCU whose count is a multiple of 1024, or only after the MCU rows that
// end on such a count.
enum class Cadence : std::uint8_t { PerMcu, PerRow };

// Where the second stage runs: on other jobs while the next rows are entropy-decoded, or on the
// decoding job right after each row, while its coefficients are still in cache.
enum class Spread : std::uint8_t { Pipeline, Caller };

// One MCU row in flight: its coefficients and DC-only flags (McuBlocks::count per MCU, in scan
// order) and the scratch bytes its second stage asked for, 128 when allocated.
struct CoefficientRow {
    std::vector<Coefficients> blocks;
    std::vector<std::uint8_t> dc_only;
    types::Bytes scratch;
};

// Entropy-decodes the MCU rows of one segment in order on one job while other jobs turn the rows
// decoded before into pixels: pixels(row, r) answers false on an internal bounds failure. An error
// of a block or a checkpoint comes back unchanged; the value is false when the data ran short.
template <class Pixels>
Result<bool> two_stage_rows(std::span<const std::uint8_t> data, std::pair<std::uint64_t, std::uint64_t> segment,
                            const error::WorkToken* token, const std::array<BlockTables, 4>& tables,
                            const McuBlocks& mcu, std::size_t m, std::size_t rows, Cadence cadence,
                            std::size_t scratch_bytes, Pixels&& pixels, Spread spread = Spread::Pipeline) {
    const std::size_t per_row = mcu.count * m;
    const bool pipeline = spread == Spread::Pipeline && !parallel::alone();
    const std::size_t band =
        pipeline ? parallel::pipeline_band(per_row * (sizeof(Coefficients) + 1) + scratch_bytes) : 1;
    std::vector<CoefficientRow> slots(2 * band);
    for (CoefficientRow& s : slots) {
        s.blocks.assign(per_row, {});
        s.dc_only.assign(per_row, 0);
        s.scratch.assign(scratch_bytes, 128);
    }
    FastReader reader(data, segment);
    std::array<std::int32_t, 4> predictors{};
    Status failure;
    bool ran_short = false;
    std::atomic<bool> internal{false};
    const auto decode_row = [&](std::size_t slot, std::size_t r) {
        CoefficientRow& s = slots[slot];
        for (std::size_t c = 0; c < m; ++c) {
            for (std::size_t i = 0; i < mcu.count; ++i) {
                const std::size_t p = mcu.position[i], at = mcu.count * c + i;
                auto dc_only = fused_coefficients(reader, tables[p], predictors[p], *mcu.dequant[i], s.blocks[at].c.data());
                if (!dc_only) {
                    failure = std::unexpected(std::move(dc_only).error());
                    return false;
                }
                s.dc_only[at] = *dc_only;
            }
            if (reader.padded()) {
                ran_short = true;
                return false;
            }
            if (token && cadence == Cadence::PerMcu && ((r * m + c) & 1023u) == 1023u) {
                if (failure = error::check_cancelled(token); !failure) return false;
            }
        }
        if (token && cadence == Cadence::PerRow && m != 0 && (r + 1) * m % 1024 == 0) {
            if (failure = error::check_cancelled(token); !failure) return false;
        }
        return true;
    };
    const auto second = [&](std::size_t slot, std::size_t r) {
        if (!pixels(slots[slot], r)) internal.store(true, std::memory_order_relaxed);
    };
    if (pipeline) parallel::pipeline_bands<parallel::SerialStage::First>(rows, band, decode_row, second);
    else
        for (std::size_t r = 0; r < rows && decode_row(0, r); ++r) second(0, r);
    if (!failure) return std::unexpected(std::move(failure).error());
    if (ran_short) return false;
    if (internal.load()) TW_TRY_VOID(bounds_failure());
    return true;
}

// The MCUs of a decoded row of N blocks each as 8x8 sample arrays, one per block:
// put(samples, x, n, y, rows) with the MCU's place and the columns and rows of it inside the frame.
template <std::size_t N, class Put>
bool mcu_samples(CoefficientRow& row, std::size_t r, std::size_t m, std::size_t w, std::size_t h, Put&& put) {
    alignas(32) std::array<std::int32_t, 64> workspace;
    std::array<std::array<std::uint8_t, 64>, N> samples;
    const std::size_t y = 8 * r, rows = y < h ? std::min<std::size_t>(8, h - y) : 0;
    bool ok = true;
    for (std::size_t c = 0; c < m; ++c) {
        for (std::size_t i = 0; i < N; ++i)
            ok &= reconstruct_block(row.blocks[N * c + i].c, row.dc_only[N * c + i] != 0, workspace, samples[i], 8, 0, 0)
                      .has_value();
        const std::size_t x = 8 * c, n = x < w ? std::min<std::size_t>(8, w - x) : 0;
        put(samples, x, n, y, rows);
    }
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Grayscale

FusedOutcome reconstruct_baseline_grayscale_direct_safe(const JpegInfo& info, const Segments& segments,
                                                        std::span<const std::uint8_t> data,
                                                        const error::WorkToken* token, std::uint32_t mcus_per_row,
                                                        std::uint32_t mcu_rows, std::span<const DequantTable> dequant) {
    if (info.progressive || info.component_count != 1 || info.components.size() != 1 || info.restart_interval != 0 ||
        info.scan_components.size() != 1 || info.scan_components[0].component_index != 0 ||
        info.components[0].h != 1 || info.components[0].v != 1 || info.max_h != 1 || info.max_v != 1 ||
        segments.size() != 1 || dequant.size() != 1)
        return std::nullopt;
    const auto tables = TW_TRY(fetch_tables(info, 1));
    const std::size_t w = info.width, h = info.height, m = mcus_per_row;
    // A grid with blocks wholly outside the frame is not this decoder's.
    if (8 * std::uint64_t{m} >= w + 8 || 8 * std::uint64_t{mcu_rows} >= h + 8) return std::nullopt;
    types::Bytes out = memory::huge_uninitialized_bytes(w * h);
    const McuBlocks mcu{1, {0}, {&dequant[0]}};
    const auto pixels = [&](CoefficientRow& row, std::size_t r) {
        alignas(32) std::array<std::int32_t, 64> workspace;
        std::array<std::uint8_t, 64> edge;
        const std::size_t y = 8 * r, rows = std::min<std::size_t>(8, h - y);
        bool ok = true;
        for (std::size_t c = 0; c < m; ++c) {
            const std::size_t x = 8 * c;
            const bool whole = x + 8 <= w && rows == 8;
            // Whole blocks straight into the image, the others through a block of their own.
            ok &= reconstruct_block(row.blocks[c].c, row.dc_only[c] != 0, workspace, whole ? rows_of(out) : edge,
                                    whole ? w : 8, whole ? x : 0, whole ? y : 0)
                      .has_value();
            if (whole) continue;
            const std::size_t n = std::min<std::size_t>(8, w - x);
            for (std::size_t i = 0; i < rows; ++i) std::memcpy(out.data() + (y + i) * w + x, edge.data() + 8 * i, n);
        }
        return ok;
    };
    // One transform per block is too little to hand over: the pipeline's band exchanges cost more
    // than they take off the entropy decoding (measured slower than one job on 8 CPUs).
    if (!TW_TRY(two_stage_rows(data, segments[0], token, tables, mcu, m, mcu_rows, Cadence::PerMcu, 0, pixels,
                               Spread::Caller)))
        return std::nullopt;
    return image_of(info, std::move(out), types::ImageMode::L8);
}

// ---------------------------------------------------------------------------------------------
// CMYK

FusedOutcome reconstruct_baseline_cmyk_direct_safe(const JpegInfo& info, const Segments& segments,
                                                   std::span<const std::uint8_t> data, const error::WorkToken* token,
                                                   std::uint32_t mcus_per_row, std::uint32_t mcu_rows,
                                                   std::span<const DequantTable> dequant) {
    if (!baseline_cmyk_is_compatible(info, segments.size(), dequant.size())) return std::nullopt;
    const auto tables = TW_TRY(fetch_tables_dc_first(info, 4));
    const std::size_t w = info.width, h = info.height, m = mcus_per_row;
    types::Bytes out = memory::huge_uninitialized_bytes(w * h * 4);
    McuBlocks mcu{4, {0, 1, 2, 3}, {}};
    std::array<std::size_t, 4> position_of{};  // frame component -> scan position
    for (std::size_t i = 0; i < 4; ++i) {
        position_of[info.scan_components[i].component_index] = i;
        mcu.dequant[i] = &dequant[info.scan_components[i].component_index];
    }
    const auto pixels = [&](CoefficientRow& row, std::size_t r) {
        return mcu_samples<4>(row, r, m, w, h, [&](const auto& blocks, std::size_t x, std::size_t n, std::size_t y,
                                                   std::size_t rows) {
            for (std::size_t j = 0; j < rows; ++j) {
                std::uint8_t* o = out.data() + ((y + j) * w + x) * 4;
                for (std::size_t k = 0; k < n; ++k)
                    for (std::size_t f = 0; f < 4; ++f)
                        *o++ = static_cast<std::uint8_t>(255 - blocks[position_of[f]][8 * j + k]);
            }
        });
    };
    if (!TW_TRY(two_stage_rows(data, segments[0], token, tables, mcu, m, mcu_rows, Cadence::PerMcu, 0, pixels)))
        return std::nullopt;
    return image_of(info, std::move(out), types::ImageMode::Cmyk8);
}

// ---------------------------------------------------------------------------------------------
// 4:4:4

FusedOutcome reconstruct_baseline_444_direct_safe(const JpegInfo& info, const Segments& segments,
                                                  std::span<const std::uint8_t> data, const error::WorkToken* token,
                                                  std::uint32_t mcus_per_row, std::uint32_t mcu_rows,
                                                  std::span<const DequantTable> dequant) {
    if (!ycc_layout(info, 1, 1) || info.restart_interval != 0 || segments.size() != 1 || dequant.size() != 3)
        return std::nullopt;
    const auto tables = TW_TRY(fetch_tables(info, 3));
    const std::size_t w = info.width, h = info.height, m = mcus_per_row;
    types::Bytes out = memory::huge_uninitialized_bytes(w * h * 3);
    const McuBlocks mcu{3, {0, 1, 2}, {&dequant[0], &dequant[1], &dequant[2]}};
    const auto pixels = [&](CoefficientRow& row, std::size_t r) {
        return mcu_samples<3>(row, r, m, w, h, [&](const auto& samples, std::size_t x, std::size_t n, std::size_t y,
                                                   std::size_t rows) {
            for (std::size_t i = 0; i < rows; ++i)
                kernels::ycc_to_rgb_batch({samples[0].data() + 8 * i, n}, {samples[1].data() + 8 * i, n},
                                          {samples[2].data() + 8 * i, n}, {out.data() + (y + i) * 3 * w + 3 * x, 3 * n});
        });
    };
    if (!TW_TRY(two_stage_rows(data, segments[0], token, tables, mcu, m, mcu_rows, Cadence::PerMcu, 0, pixels)))
        return std::nullopt;
    return image_of(info, std::move(out), types::ImageMode::Rgb8);
}

// ---------------------------------------------------------------------------------------------
// 4:2:2: luma and chroma of an MCU row transformed into row buffers, chroma with one-sample margins.

FusedOutcome reconstruct_baseline_422_direct_safe(const JpegInfo& info, const Segments& segments,
                                                  std::span<const std::uint8_t> data, const error::WorkToken* token,
                                                  std::uint32_t mcus_per_row, std::uint32_t mcu_rows,
                                                  std::span<const DequantTable> dequant) {
    if (!ycc_layout(info, 2, 1) || info.restart_interval != 0 || segments.size() != 1 || dequant.size() != 3)
        return std::nullopt;
    const auto tables = TW_TRY(fetch_tables(info, 3));
    const std::size_t w = info.width, h = info.height, m = mcus_per_row;
    const std::size_t ls = 16 * m + 8, cs = 8 * m + 16, cw = w - w / 2;
    types::Bytes out = memory::huge_uninitialized_bytes(w * h * 3);
    // Scratch of a row: its luma (8 rows), Cb and Cr (8 rows each), both upsampled chroma rows.
    const std::size_t luma_at = 0, cb_at = 8 * ls, cr_at = cb_at + 8 * cs, up_at = cr_at + 8 * cs;
    const McuBlocks mcu{4, {0, 0, 1, 2}, {&dequant[0], &dequant[0], &dequant[1], &dequant[2]}};
    const auto pixels = [&](CoefficientRow& row, std::size_t r) {
        alignas(32) std::array<std::int32_t, 64> workspace;
        types::Bytes& b = row.scratch;
        const std::span<std::uint8_t> luma(b.data() + luma_at, 8 * ls), cb(b.data() + cb_at, 8 * cs),
            cr(b.data() + cr_at, 8 * cs), up_cb(b.data() + up_at, ls), up_cr(b.data() + up_at + ls, ls);
        bool ok = true;
        for (std::size_t c = 0; c < m; ++c) {
            for (std::size_t j = 0; j < 4; ++j) {
                const std::size_t at = 4 * c + j;
                const std::span<std::uint8_t> plane = j < 2 ? luma : j == 2 ? cb : cr;
                const std::size_t stride = j < 2 ? ls : cs, x = j < 2 ? 16 * c + 8 * j : 1 + 8 * c;
                ok &= reconstruct_block(row.blocks[at].c, row.dc_only[at] != 0, workspace, plane, stride, x, 0)
                          .has_value();
            }
        }
        set_chroma_margins(cb, cs, cw);
        set_chroma_margins(cr, cs, cw);
        const std::size_t y = 8 * r;
        for (std::size_t i = 0; y < h && i < std::min<std::size_t>(8, h - y); ++i) {
            ok &= fancy_upsample_h2v1_row_safe(cb, 8 * m, cs, i, up_cb).has_value();
            ok &= fancy_upsample_h2v1_row_safe(cr, 8 * m, cs, i, up_cr).has_value();
            kernels::ycc_to_rgb_batch(luma.subspan(i * ls, ls), up_cb, up_cr, {out.data() + (y + i) * 3 * w, 3 * w});
        }
        return ok;
    };
    if (!TW_TRY(two_stage_rows(data, segments[0], token, tables, mcu, m, mcu_rows, Cadence::PerRow,
                               up_at + 2 * ls, pixels)))
        return std::nullopt;
    return image_of(info, std::move(out), types::ImageMode::Rgb8);
}

// MCU rows are entropy-decoded in order on one job (chroma transformed there too, being needed by
// the rows around it) while other jobs transform the luma of the rows before, upsample and
// convert them. Converting row q needs the chroma of rows q - 1 .. q + 1, so the job of row r
// converts row r - 1 and one extra row converts the last.
FusedOutcome reconstruct_baseline_420_direct_safe(const JpegInfo& info, const Segments& segments,
                                                  std::span<const std::uint8_t> data, const error::WorkToken* token,
                                                  std::uint32_t mcus_per_row, std::uint32_t mcu_rows,
                                                  std::span<const DequantTable> dequant) {
    if (!ycc_layout(info, 2, 2)) return std::nullopt;
    const std::uint64_t b = mcus_per_row, c = mcu_rows;
    const std::uint64_t interval = info.restart_interval;
    if (interval != 0 && (b == 0 || interval % b != 0)) return std::nullopt;
    if (dequant.size() != 3) return std::nullopt;
    const std::uint64_t want_segments = interval == 0 ? 1 : (b * c + interval - 1) / interval;
    if (segments.size() != want_segments) return std::nullopt;
    const auto tables = TW_TRY(fetch_tables(info, 3));
    const std::size_t w = info.width, h = info.height;
    const std::size_t ls = 16 * b + 8, cs = 8 * b + 16, cw = w - w / 2;
    const std::uint64_t rows_per_restart = interval == 0 ? 0 : interval / b;
    types::Bytes out = memory::huge_uninitialized_bytes(w * h * 3);
    if (c == 0) return image_of(info, std::move(out), types::ImageMode::Rgb8);
    // Per MCU row in flight: the luma coefficients (four blocks per MCU) and DC-only flags, both
    // chroma rows transformed (one-sample margins), and room for its luma and upsampled chroma.
    struct Slot {
        std::vector<Coefficients> luma;
        std::vector<std::uint8_t> dc_only;
        std::array<types::Bytes, 2> chroma, pairs;
        types::Bytes luma_rows;
    };
    const std::size_t band = parallel::pipeline_band(4 * b * (sizeof(Coefficients) + 1) + 16 * ls + 16 * cs + 4 * ls);
    // The rows being decoded, the band being converted and the chroma rows on either side of it.
    std::vector<Slot> slots(2 * band + 2);
    for (Slot& s : slots) {
        s.luma.assign(4 * b, {});
        s.dc_only.assign(4 * b, 0);
        for (auto& plane : s.chroma) plane.assign(8 * cs, 128);
        for (auto& pair : s.pairs) pair.assign(2 * ls, 0);
        s.luma_rows.assign(16 * ls, 0);
    }
    const auto slot_of = [&](std::size_t row) -> Slot& { return slots[row % slots.size()]; };
    std::size_t segment = 0;
    FastReader reader(data, segments[0]);
    std::array<std::int32_t, 3> predictors{};
    BlockState st;
    Status failure;
    bool ran_short = false;
    std::atomic<bool> internal{false};
    const auto decode_row = [&](std::size_t, std::size_t r) {
        if (r >= c) return true;  // the extra row only converts
        if (r != 0 && interval != 0 && r % rows_per_restart == 0) {
            reader = FastReader(data, segments[++segment]);
            predictors.fill(0);
        }
        Slot& s = slot_of(r);
        for (std::size_t m = 0; m < b; ++m) {
            for (std::size_t k = 0; k < 4; ++k) {
                auto dc_only = fused_coefficients(reader, tables[0], predictors[0], dequant[0], s.luma[4 * m + k].c.data());
                if (!dc_only) {
                    failure = std::unexpected(std::move(dc_only).error());
                    return false;
                }
                s.dc_only[4 * m + k] = *dc_only;
            }
            for (std::size_t i = 1; i < 3; ++i) {
                failure = fused_block(reader, tables[i], predictors[i], dequant[i], st, rows_of(s.chroma[i - 1]), cs,
                                      1 + 8 * m, 0);
                if (!failure) return false;
            }
            if (reader.padded()) {
                ran_short = true;
                return false;
            }
        }
        set_chroma_margins(s.chroma[0], cs, cw);
        set_chroma_margins(s.chroma[1], cs, cw);
        if (token && (r + 1) * b % 1024 == 0) {
            if (failure = error::check_cancelled(token); !failure) return false;
        }
        return true;
    };
    const auto convert_row = [&](std::size_t, std::size_t r) {
        if (r == 0) return;
        const std::size_t q = r - 1;
        Slot& s = slot_of(q);
        alignas(32) std::array<std::int32_t, 64> workspace;
        for (std::size_t m = 0; m < b; ++m)
            for (std::size_t k = 0; k < 4; ++k)
                if (!reconstruct_block(s.luma[4 * m + k].c, s.dc_only[4 * m + k] != 0, workspace, rows_of(s.luma_rows),
                                       ls, 16 * m + 8 * (k & 1), 8 * (k >> 1)))
                    internal.store(true, std::memory_order_relaxed);
        const std::size_t n = std::min<std::uint64_t>(16, h - 16 * q);
        const std::size_t t = (n + 1) / 2;
        // At the top and bottom edges the first and last chroma rows inside the image are their
        // own neighbours.
        std::array<types::Bytes, 2> edge;
        std::array<std::span<const std::uint8_t>, 2> above, below;
        for (std::size_t k = 0; k < 2; ++k) {
            const types::Bytes& cur = s.chroma[k];
            above[k] = q == 0 ? std::span<const std::uint8_t>() : slot_of(q - 1).chroma[k];
            below[k] = q + 1 == c ? std::span<const std::uint8_t>() : slot_of(q + 1).chroma[k];
            if (q == 0 || q + 1 == c) {
                edge[k].assign(8 * cs, 128);
                if (q == 0) std::memcpy(edge[k].data() + 7 * cs, cur.data(), cs);
                if (q + 1 == c) std::memcpy(edge[k].data(), cur.data() + (t - 1) * cs, cs);
                if (q == 0) above[k] = edge[k];
                if (q + 1 == c) below[k] = edge[k];
            }
        }
        for (std::size_t i = 0; i < t; ++i) {
            for (std::size_t k = 0; k < 2; ++k)
                if (!fancy_upsample_h2v2_row_pair_safe(above[k], s.chroma[k], below[k], 8 * b, cs, i, t, ls,
                                                       rows_of(s.pairs[k])))
                    internal.store(true, std::memory_order_relaxed);
            const std::size_t y = 16 * q + 2 * i;
            const std::uint8_t* l = s.luma_rows.data() + 2 * i * ls;
            kernels::ycc_to_rgb_batch({l, ls}, {s.pairs[0].data(), ls}, {s.pairs[1].data(), ls},
                                      {out.data() + y * 3 * w, 3 * w});
            if (2 * i + 1 < n)
                kernels::ycc_to_rgb_batch({l + ls, ls}, {s.pairs[0].data() + ls, ls}, {s.pairs[1].data() + ls, ls},
                                          {out.data() + (y + 1) * 3 * w, 3 * w});
        }
    };
    parallel::pipeline_bands<parallel::SerialStage::First>(c + 1, band, decode_row, convert_row);
    if (!failure) return std::unexpected(std::move(failure).error());
    if (ran_short) return std::nullopt;
    if (internal.load()) TW_TRY_VOID(bounds_failure());
    return image_of(info, std::move(out), types::ImageMode::Rgb8);
}

}  // namespace tarnwick::codecs::jpeg::decode::implementation
