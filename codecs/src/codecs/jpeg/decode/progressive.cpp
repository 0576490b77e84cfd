// Progressive reconstruction: the scan decoders of T.81 Annex G over a whole-image coefficient
// store, DC block smoothing for files without AC data, then the general path's output assembly.
// See also: progressive.hpp, decode.cpp (planes, output), huffman.hpp (symbols), idct.cpp.

#include "codecs/jpeg/decode/progressive.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "codecs/huge_pages.hpp"
#include "codecs/jpeg/decode/decode.hpp"
#include "codecs/jpeg/decode/huffman.hpp"
#include "codecs/jpeg/decode/idct.hpp"
#include "codecs/parallel.hpp"

namespace tarnwick::codecs::jpeg::decode::progressive {

using error::CodecError;
using huffman::HuffTable;
using implementation::Geometry;
using parser::FrameComponent;
using parser::JpegInfo;
using parser::ScanInfo;
using parser::ZIGZAG;

namespace {

constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

using error::malformed;

std::int32_t sat32(std::int64_t v) noexcept { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, I32_MIN, I32_MAX)); }

std::int32_t shl32(std::int32_t v, std::uint32_t al) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << (al & 31));
}

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) noexcept { return a / b + (a % b != 0); }

std::uint32_t take_bits(bit_reader::BitReader& reader, std::uint32_t n) noexcept {
    if (n == 0) return 0;
    if (reader.bit_count < n) reader.fill(n);
    return reader.take(n);
}

// 2^r plus r received bits; r is at most 14 here.
std::uint32_t eob_run(bit_reader::BitReader& reader, std::uint32_t r) noexcept {
    return (1u << r) + take_bits(reader, r);
}

// The zigzag-order bits of the natural-order bits of one byte: byte j of a natural-order mask
// (coefficients 8j..8j+7) looked up in row j.
constexpr std::array<std::array<std::uint64_t, 256>, 8> make_zigzag_bits() {
    std::array<std::uint8_t, 64> position{};
    for (std::uint8_t k = 0; k < 64; ++k) position[ZIGZAG[k]] = k;
    std::array<std::array<std::uint64_t, 256>, 8> t{};
    for (std::size_t j = 0; j < 8; ++j)
        for (std::size_t v = 0; v < 256; ++v)
            for (std::size_t b = 0; b < 8; ++b)
                if (v >> b & 1) t[j][v] |= std::uint64_t{1} << position[8 * j + b];
    return t;
}
constexpr auto ZIGZAG_BITS = make_zigzag_bits();

// Bit k set when the coefficient at zigzag position k is non-zero.
template <class T>
std::uint64_t nonzero_zigzag(const T* coef) noexcept {
    std::uint64_t natural = 0;
#if defined(__SSE2__)
    if constexpr (sizeof(T) == 2) {
        const auto* p = reinterpret_cast<const __m128i*>(coef);
        const __m128i zero = _mm_setzero_si128();
        for (int i = 0; i < 4; ++i) {
            const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(_mm_loadu_si128(p + 2 * i), zero),
                                                  _mm_cmpeq_epi16(_mm_loadu_si128(p + 2 * i + 1), zero));
            natural |= std::uint64_t{~static_cast<std::uint32_t>(_mm_movemask_epi8(zeros)) & 0xFFFFu} << (16 * i);
        }
    } else
#endif
    {
        for (std::size_t n = 0; n < 64; ++n) natural |= std::uint64_t{coef[n] != 0} << n;
    }
    std::uint64_t zigzag = 0;
    for (std::size_t j = 0; j < 8; ++j) zigzag |= ZIGZAG_BITS[j][natural >> (8 * j) & 0xFF];
    return zigzag;
}

// Bits [from, to] of a 64-bit mask (from <= 63).
constexpr std::uint64_t bit_range(std::uint32_t from, std::uint32_t to) noexcept {
    const std::uint64_t upto = to >= 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (to + 1)) - 1;
    return upto & ~((std::uint64_t{1} << from) - 1);
}

struct CallocDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// Zeroed by the allocator, so the pages of blocks no scan reaches are never written: a short
// file declaring a large frame costs its planes, not 128 bytes per block up front. Advised for
// huge pages before the first scan touches them (one fault per 2 MiB instead of per 4 KiB).
template <class T>
std::unique_ptr<T[], CallocDeleter> zeroed_coefficients(std::size_t count) {
    auto* p = static_cast<T*>(std::calloc(std::max<std::size_t>(count, 1), sizeof(T)));
    if (p == nullptr) throw std::bad_alloc();
    memory::advise_huge_pages(p, std::max<std::size_t>(count, 1) * sizeof(T));
    return std::unique_ptr<T[], CallocDeleter>(p);
}

// Coefficients are stored in 16 bits, where every quantised coefficient of a valid 8-bit file
// fits; a damaged file whose values leave that range is decoded again with 32-bit storage.
template <class T>
struct Component {
    std::unique_ptr<T[], CallocDeleter> coefficients;  // 64 per stored block, natural order
    std::size_t blocks_per_row = 0;          // stored
    std::size_t block_rows = 0;
    std::size_t own_per_row = 0;
    std::size_t own_rows = 0;
    std::size_t v = 1;         // block rows per MCU row
    std::size_t mcu_rows = 0;  // of the frame
};

// Set when a value does not fit the store; the scan stops and the file is decoded again wider.
std::atomic<RefineKernel> refine_kernel{RefineKernel::Bulk};

CodecError too_wide() { return CodecError::internal("progressive JPEG coefficient outside the store"); }

template <class T>
class ScanDecoder {
public:
    ScanDecoder(const ScanInfo& scan, bool& overflowed)
        : scan_(scan),
          overflowed_(overflowed),
          al_(scan.al & 31u),
          bulk_(refine_kernel.load(std::memory_order_relaxed) == RefineKernel::Bulk),
          bits_at_once_(bulk_ ? 24 : 1) {}

    const HuffTable* dc_table(std::size_t i) const noexcept {
        const std::uint8_t id = scan_.components[i].dc_table;
        return id < scan_.dc_tables.size() && scan_.dc_tables[id] ? scan_.dc_tables[id]->get() : nullptr;
    }
    const HuffTable* ac_table(std::size_t i) const noexcept {
        const std::uint8_t id = scan_.components[i].ac_table;
        return id < scan_.ac_tables.size() && scan_.ac_tables[id] ? scan_.ac_tables[id]->get() : nullptr;
    }

    void reset() noexcept {
        predictors_.fill(0);
        eobrun_ = 0;
    }

    // One block of scan component i; the reader is the segment's.
    Status block(bit_reader::BitReader& reader, std::size_t i, T* coef) {
        const bool dc = scan_.ss == 0 && scan_.se == 0;
        const bool first = scan_.ah == 0;
        if (dc && first) return dc_first(reader, i, coef);
        if (dc) {
            if (take_bits(reader, 1)) return put(coef[0], coef[0] | shl32(1, al_));
            return {};
        }
        const HuffTable* table = ac_table(i);
        if (!table) return malformed("missing progressive JPEG AC Huffman table");
        if (first) return ac_first(reader, *table, coef);
        return bulk_ ? ac_refine<true>(reader, *table, coef) : ac_refine<false>(reader, *table, coef);
    }

private:
    Status put(T& slot, std::int32_t value) {
        if constexpr (sizeof(T) < sizeof(std::int32_t)) {
            if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
                overflowed_ = true;
                return std::unexpected(too_wide());
            }
        }
        slot = static_cast<T>(value);
        return {};
    }

    Status dc_first(bit_reader::BitReader& reader, std::size_t i, T* coef) {
        const HuffTable* table = dc_table(i);
        if (!table) return malformed("missing progressive JPEG DC Huffman table");
        const int s = huffman::decode_symbol(*table, reader);
        if (s < 0) return std::unexpected(huffman::symbol_error(s));
        if (s > 15) return malformed("invalid progressive JPEG DC coefficient category");
        const std::int32_t d = s == 0 ? 0 : huffman::receive_extend(reader, static_cast<std::uint32_t>(s));
        std::int32_t& p = predictors_[scan_.components[i].component_index & 3];
        p = sat32(std::int64_t{p} + d);
        return put(coef[0], shl32(p, al_));
    }

    Status ac_first(bit_reader::BitReader& reader, const HuffTable& table, T* coef) {
        if (eobrun_ > 0) {
            --eobrun_;
            return {};
        }
        const std::uint32_t ss = scan_.ss, se = scan_.se;
        if (ss > 63 || ss > se) return {};
        const std::uint32_t last = std::min<std::uint32_t>(se, 63);
        for (std::uint32_t k = ss;;) {
            const int sym = huffman::decode_symbol(table, reader);
            if (sym < 0) return std::unexpected(huffman::symbol_error(sym));
            const std::uint32_t r = static_cast<std::uint32_t>(sym) >> 4, s = sym & 15;
            if (s != 0) {
                k += r;
                if (k > last) return {};
                TW_TRY_VOID(put(coef[ZIGZAG[k]], shl32(huffman::receive_extend(reader, s), al_)));
                if (k >= last) return {};
                ++k;
            } else if (r == 15) {
                if (k > 47 || k + 16 > se) return {};
                k += 16;
            } else {
                eobrun_ = eob_run(reader, r) - 1;
                return {};
            }
        }
    }

    // One correction bit for each listed coefficient (natural indices, all non-zero), in order;
    // the bits are read up to 24 at a time, which reads and pads exactly as one at a time.
    Status correct(bit_reader::BitReader& reader, T* coef, const std::uint8_t* at, std::uint32_t n,
                   std::int32_t p1, std::int32_t m1) {
        while (n > 0) {
            const std::uint32_t m = std::min(n, bits_at_once_);
            const std::uint32_t bits = take_bits(reader, m);
            for (std::uint32_t j = 0; j < m; ++j) {
                T& x = coef[at[j]];
                if ((bits >> (m - 1 - j) & 1) != 0 && (x & p1) == 0)
                    TW_TRY_VOID(put(x, sat32(std::int64_t{x} + (x < 0 ? m1 : p1))));
            }
            at += m;
            n -= m;
        }
        return {};
    }

    // From zigzag position k (<= last), passes r zero coefficients and stops on the next zero, or
    // past the band (never stopping for r of 64 or more); lists the non-zero ones passed (natural
    // indices) and returns the stop. Bulk takes them from the block's mask as it was on entry:
    // corrections never make a coefficient zero, and a new one lands where the walk then leaves,
    // so the mask stays true ahead of it.
    template <bool Bulk>
    [[gnu::always_inline]] static std::uint32_t walk(const T* coef, std::uint64_t nz, std::uint32_t k,
                                                     std::uint32_t last, std::uint32_t r, std::uint8_t* nonzero,
                                                     std::uint32_t& n) noexcept {
        n = 0;
        if constexpr (Bulk) {
            const std::uint64_t ahead = bit_range(k, last);
            std::uint64_t zeros = r < 64 ? ~nz & ahead : 0;
            for (; r > 0 && zeros != 0; --r) zeros &= zeros - 1;
            const std::uint32_t stop = zeros != 0 ? static_cast<std::uint32_t>(std::countr_zero(zeros)) : last + 1;
            const std::uint64_t passed = stop > last ? ahead : ahead & ~bit_range(stop, 63);
            for (std::uint64_t bits = nz & passed; bits != 0; bits &= bits - 1)
                nonzero[n++] = ZIGZAG[std::countr_zero(bits)];
            return stop;
        }
        for (; k <= last; ++k) {
            const std::uint8_t z = ZIGZAG[k];
            if (coef[z] != 0) {
                nonzero[n++] = z;
            } else {
                if (r == 0) break;
                --r;
            }
        }
        return k;
    }

    template <bool Bulk>
    Status ac_refine(bit_reader::BitReader& reader, const HuffTable& table, T* coef) {
        const std::uint32_t ss = scan_.ss, se = scan_.se;
        const std::int32_t p1 = shl32(1, al_), m1 = shl32(-1, al_);
        const std::uint32_t last = std::min<std::uint32_t>(se, 63);
        const bool band = ss <= se && ss <= 63;
        const std::uint64_t nz = Bulk && band ? nonzero_zigzag(coef) : 0;
        std::uint8_t nonzero[64];
        std::uint32_t n = 0;
        std::uint32_t k = ss;
        if (eobrun_ == 0 && ss <= se) {
            if (ss > 63) return {};
            while (k <= last) {
                const int sym = huffman::decode_symbol(table, reader);
                if (sym < 0) return std::unexpected(huffman::symbol_error(sym));
                const std::uint32_t r = static_cast<std::uint32_t>(sym) >> 4;
                const std::uint32_t s = sym & 15;
                std::int32_t value = 0;
                if (s != 0) {
                    value = take_bits(reader, 1) ? p1 : m1;
                } else if (r < 15) {
                    eobrun_ = eob_run(reader, r);
                    break;
                }
                // The non-zero coefficients passed get their correction bits in one go.
                k = walk<Bulk>(coef, nz, k, last, r, nonzero, n);
                TW_TRY_VOID(correct(reader, coef, nonzero, n, p1, m1));
                if (s != 0 && k <= last) TW_TRY_VOID(put(coef[ZIGZAG[k]], value));
                ++k;
            }
        }
        if (eobrun_ > 0) {
            if (band && k <= last) {
                walk<Bulk>(coef, nz, k, last, 64, nonzero, n);  // never stops on a zero
                TW_TRY_VOID(correct(reader, coef, nonzero, n, p1, m1));
            }
            --eobrun_;
        }
        return {};
    }

    const ScanInfo& scan_;
    bool& overflowed_;
    std::uint32_t al_;
    bool bulk_;
    std::uint32_t bits_at_once_;
    std::array<std::int32_t, 4> predictors_{};
    std::uint32_t eobrun_ = 0;
};

}  // namespace

RefineKernel force_refine_kernel(RefineKernel kernel) noexcept {
    refine_kernel.store(kernel, std::memory_order_relaxed);
    return kernel;
}

namespace {

template <class T>
Status run_scan(const JpegInfo& info, const ScanInfo& scan, std::span<const std::uint8_t> data, const Geometry& g,
                std::vector<Component<T>>& comps, bool& overflowed, const error::WorkToken* token) {
    TW_TRY_VOID(error::check_cancelled(token));
    if (scan.components.empty()) return {};
    for (const auto& sc : scan.components)
        if (sc.component_index >= comps.size()) return malformed("invalid JPEG scan component");
    const bool single = scan.components.size() == 1;
    const Component<T>& c0 = comps[scan.components[0].component_index];
    const std::uint64_t units = single ? std::uint64_t{c0.own_per_row} * c0.own_rows
                                       : std::uint64_t{g.mcus_per_row} * g.mcu_rows;
    implementation::Segments segments;
    std::uint64_t interval = units;
    if (scan.restart_interval == 0) {
        segments.push_back({scan.data_start, scan.data_end});
    } else {
        segments = implementation::extract_entropy_segments(data, scan.data_start, scan.data_end).segments;
        interval = scan.restart_interval;
    }
    ScanDecoder<T> decoder(scan, overflowed);
    for (std::uint64_t j = 0; j < segments.size() && j * interval < units; ++j) {
        bit_reader::BitReader reader(data, segments[j].first, segments[j].second);
        decoder.reset();
        const std::uint64_t stop = std::min(units, (j + 1) * interval);
        for (std::uint64_t m = j * interval; m < stop; ++m) {
            if (single) {
                Component<T>& c = comps[scan.components[0].component_index];
                const std::size_t row = static_cast<std::size_t>(m / c0.own_per_row);
                const std::size_t col = static_cast<std::size_t>(m % c0.own_per_row);
                TW_TRY_VOID(decoder.block(reader, 0, &c.coefficients[(row * c.blocks_per_row + col) * 64]));
            } else {
                const std::size_t mcu_row = static_cast<std::size_t>(m / g.mcus_per_row);
                const std::size_t mcu_col = static_cast<std::size_t>(m % g.mcus_per_row);
                for (std::size_t i = 0; i < scan.components.size(); ++i) {
                    const std::size_t ci = scan.components[i].component_index;
                    const FrameComponent& fc = info.components[ci];
                    Component<T>& c = comps[ci];
                    for (std::size_t y = 0; y < fc.v; ++y)
                        for (std::size_t x = 0; x < fc.h; ++x) {
                            const std::size_t index = (mcu_row * fc.v + y) * c.blocks_per_row + mcu_col * fc.h + x;
                            TW_TRY_VOID(decoder.block(reader, i, &c.coefficients[index * 64]));
                        }
                }
            }
            if (reader.padded) break;
            if (token && (m + 1) % 1024 == 0) TW_TRY_VOID(error::check_cancelled(token));
        }
    }
    return {};
}

// Weights of the ten smoothed coefficients (natural row, column), rows dy = -2..2 of dx = -2..2.
struct SmoothKernel {
    std::uint8_t position;
    std::array<std::int16_t, 25> w;
};
constexpr std::array<SmoothKernel, 10> SMOOTH = {{
    {0, {-2, -6, -8, -6, -2, -6, 6, 42, 6, -6, -8, 42, 152, 42, -8, -6, 6, 42, 6, -6, -2, -6, -8, -6, -2}},
    {1, {-1, -1, 0, 1, 1, -3, 13, 0, -13, 3, -3, 38, 0, -38, 3, -3, 13, 0, -13, 3, -1, -1, 0, 1, 1}},
    {8, {-1, -3, -3, -3, -1, -1, 13, 38, 13, -1, 0, 0, 0, 0, 0, 1, -13, -38, -13, 1, 1, 3, 3, 3, 1}},
    {2, {0, 0, 0, 0, 0, 0, 2, -5, 2, 0, 1, 7, -14, 7, 1, 0, 2, -5, 2, 0, 0, 0, 0, 0, 0}},
    {9, {-1, 0, 0, 0, 1, 0, 9, 0, -9, 0, 0, 0, 0, 0, 0, 0, -9, 0, 9, 0, 1, 0, 0, 0, -1}},
    {16, {0, 0, 1, 0, 0, 0, 2, 7, 2, 0, 0, -5, -14, -5, 0, 0, 2, 7, 2, 0, 0, 0, 1, 0, 0}},
    {3, {0, 0, 0, 0, 0, 0, 1, 0, -1, 0, 0, 2, 0, -2, 0, 0, 1, 0, -1, 0, 0, 0, 0, 0, 0}},
    {10, {0, 0, 0, 0, 0, 0, 1, -3, 1, 0, 0, 0, 0, 0, 0, 0, -1, 3, -1, 0, 0, 0, 0, 0, 0}},
    {17, {0, 0, 0, 0, 0, 0, 1, 0, -1, 0, 0, -3, 0, 3, 0, 0, 1, 0, -1, 0, 0, 0, 0, 0, 0}},
    {24, {0, 0, 0, 0, 0, 0, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, -1, -2, -1, 0, 0, 0, 0, 0, 0}},
}};

std::int64_t add_sat64(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t mul_sat64(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return r;
}

std::int32_t smoothed(std::int64_t sum, std::int64_t q0, std::int64_t q) noexcept {
    if (q == 0) return 0;
    const std::int64_t num = mul_sat64(q0, sum);
    const std::int64_t den = 256 * q;
    if (num >= 0) return static_cast<std::int32_t>(static_cast<std::uint64_t>(add_sat64(128 * q, num) / den));
    const std::int64_t quotient = static_cast<std::int32_t>(static_cast<std::uint64_t>(add_sat64(128 * q, -num) / den));
    return sat32(-quotient);
}

// The blocks whose DC values smooth block (r, k), rows and columns for offsets -2..2. Inside the
// component's own block grid they are the neighbours as the reference decoder takes them: the
// grid's edges repeat the edge block, and two of its shortcuts are kept because they decide the
// pixels. With two blocks per MCU row, the second MCU row's blocks take their row 2 above from
// the row 1 above, and the blocks of the last MCU row but one their row 2 below from the row 1
// below; in a grid two blocks wide, the left block's column 2 right is its own column and the
// right block's columns 1 and 2 right are the left column. Blocks past the own grid (never shown)
// repeat the stored grid's edges.
struct Neighbours {
    std::array<std::size_t, 5> rows, cols;
};

template <class T>
Neighbours neighbours(const Component<T>& c, std::size_t r, std::size_t k) {
    Neighbours n{};
    const auto clamp_to = [](std::size_t i, int d, std::size_t count) {
        const auto j = static_cast<std::int64_t>(i) + d;
        return static_cast<std::size_t>(std::clamp<std::int64_t>(j, 0, static_cast<std::int64_t>(count) - 1));
    };
    if (r >= c.own_rows || k >= c.own_per_row || c.v == 0 || c.mcu_rows == 0) {
        for (int d = -2; d <= 2; ++d) {
            n.rows[static_cast<std::size_t>(d + 2)] = clamp_to(r, d, c.block_rows);
            n.cols[static_cast<std::size_t>(d + 2)] = clamp_to(k, d, c.blocks_per_row);
        }
        return n;
    }
    const std::size_t v = c.v, i = r / v, b = r % v, last = c.mcu_rows - 1;
    const std::size_t rows_here = i < last ? v : c.own_rows - last * v;
    n.rows[2] = r;
    n.rows[1] = b > 0 || i > 0 ? r - 1 : r;
    n.rows[0] = b > 1 || i > 1 ? r - 2 : n.rows[1];
    n.rows[3] = b + 1 < rows_here || i < last ? r + 1 : r;
    n.rows[4] = b + 2 < rows_here || i + 1 < last ? r + 2 : n.rows[3];
    const std::size_t cols = c.own_per_row;
    for (int d = -2; d <= 2; ++d) n.cols[static_cast<std::size_t>(d + 2)] = clamp_to(k, d, cols);
    if (cols == 2) {
        n.cols[4] = 0;
        if (k == 1) n.cols[3] = 0;
    }
    return n;
}

// Whether any of a block's 63 AC coefficients is non-zero.
template <class T>
bool any_ac(const T* coef) noexcept {
#if defined(__SSE2__)
    if constexpr (sizeof(T) == 2) {
        const auto* p = reinterpret_cast<const __m128i*>(coef);
        __m128i acc = _mm_and_si128(_mm_loadu_si128(p), _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
        for (int i = 1; i < 8; ++i) acc = _mm_or_si128(acc, _mm_loadu_si128(p + i));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) != 0xFFFF;
    }
#endif
    std::uint32_t ac = 0;
    for (std::size_t n = 1; n < 64; ++n) ac |= static_cast<std::uint32_t>(coef[n]);
    return ac != 0;
}

// Whether every coefficient of a block fits 16 signed bits (always, when stored in 16).
template <class T>
bool fits_16_bits(const T* coef) noexcept {
    if constexpr (sizeof(T) == 2) return true;
    std::uint32_t wide = 0;
    for (std::size_t n = 0; n < 64; ++n) wide |= (static_cast<std::uint32_t>(coef[n]) + 32768u) >> 16;
    return wide == 0;
}

template <class T>
Status reconstruct_rows(const Component<T>& c, const implementation::DequantTable& q, bool has_ac, types::Bytes& plane,
                        std::size_t stride, std::size_t first_row, std::size_t end_row) {
    alignas(32) std::array<std::int32_t, 64> block{};
    alignas(32) std::array<std::int32_t, 64> workspace{};
    for (std::size_t index = first_row * c.blocks_per_row; index < end_row * c.blocks_per_row; ++index) {
        const std::size_t r = index / c.blocks_per_row, k = index % c.blocks_per_row;
        if (has_ac) {
            const T* coef = &c.coefficients[index * 64];
            if (!any_ac(coef)) {
                TW_TRY_VOID(idct::fill_block_safe(idct::dc_only_sample(sat32(std::int64_t{coef[0]} * q[0])), plane,
                                                  stride, 8 * k, 8 * r));
                continue;
            }
            if (fits_16_bits(coef)) {
                // Coefficients of 16 bits times quantisers of 16 bits: no product leaves 32 bits.
                for (std::size_t n = 0; n < 64; ++n) block[n] = std::int32_t{coef[n]} * q[n];
            } else {
                for (std::size_t n = 0; n < 64; ++n) block[n] = sat32(std::int64_t{coef[n]} * q[n]);
            }
        } else {
            block.fill(0);
            const Neighbours n = neighbours(c, r, k);
            std::array<std::int64_t, 25> d{};
            for (std::size_t y = 0; y < 5; ++y)
                for (std::size_t x = 0; x < 5; ++x)
                    d[5 * y + x] = c.coefficients[(n.rows[y] * c.blocks_per_row + n.cols[x]) * 64];
            for (const SmoothKernel& kernel : SMOOTH) {
                std::int64_t sum = 0;
                for (std::size_t i = 0; i < 25; ++i) sum += kernel.w[i] * d[i];
                const std::int32_t value = smoothed(sum, q[0], q[kernel.position]);
                block[kernel.position] = sat32(std::int64_t{value} * q[kernel.position]);
            }
        }
        TW_TRY_VOID(idct::jpeg_idct_islow_to_u8_safe(block, workspace, plane, stride, 8 * k, 8 * r));
    }
    return {};
}

// Block rows spread over the pool: each writes only its own rows of the plane.
template <class T>
Status reconstruct_component(const Component<T>& c, const implementation::DequantTable& q, bool has_ac,
                             types::Bytes& plane, std::size_t stride) {
    std::atomic<bool> internal{false};
    parallel::for_ranges(c.block_rows, [&](std::size_t begin, std::size_t end) {
        if (!reconstruct_rows(c, q, has_ac, plane, stride, begin, end)) internal.store(true, std::memory_order_relaxed);
    });
    if (internal.load()) return std::unexpected(CodecError::internal("internal bounds failure"));
    return {};
}

// The planes of every component from coefficients stored as T; absent when a value does not
// fit T.
template <class T>
Result<std::optional<std::vector<types::Bytes>>> planes_as(const JpegInfo& info, std::span<const std::uint8_t> data,
                                                          const Geometry& g,
                                                          const std::vector<implementation::DequantTable>& dequant,
                                                          const error::WorkToken* token) {
    std::vector<Component<T>> comps(info.components.size());
    for (std::size_t c = 0; c < comps.size(); ++c) {
        const FrameComponent& fc = info.components[c];
        Component<T>& comp = comps[c];
        comp.blocks_per_row = std::size_t{g.mcus_per_row} * fc.h;
        comp.block_rows = std::size_t{g.mcu_rows} * fc.v;
        comp.own_per_row = ceil_div(ceil_div(std::uint32_t{info.width} * fc.h, info.max_h), 8);
        comp.own_rows = ceil_div(ceil_div(std::uint32_t{info.height} * fc.v, info.max_v), 8);
        comp.v = fc.v;
        comp.mcu_rows = g.mcu_rows;
        comp.coefficients = zeroed_coefficients<T>(comp.blocks_per_row * comp.block_rows * 64);
    }
    bool has_ac = false, overflowed = false;
    for (const ScanInfo& scan : info.scans) {
        has_ac = has_ac || scan.ss != 0 || scan.se != 0;
        if (auto r = run_scan(info, scan, data, g, comps, overflowed, token); !r) {
            if (overflowed) return std::nullopt;
            return std::unexpected(std::move(r).error());
        }
    }
    std::vector<types::Bytes> planes;
    for (std::size_t c = 0; c < comps.size(); ++c) {
        // Every block of the stored grid is written (or the decode fails and drops the planes).
        planes.push_back(memory::huge_uninitialized_bytes(g.plane_width[c] * g.plane_height[c]));
        TW_TRY_VOID(reconstruct_component(comps[c], dequant[c], has_ac, planes[c], g.plane_width[c]));
    }
    return planes;
}

}  // namespace

Result<types::DecodedImage> progressive_reconstruct(const JpegInfo& info, std::span<const std::uint8_t> data,
                                                    const error::WorkToken* token) {
    TW_TRY_VOID(error::check_cancelled(token));
    // The coefficient store holds 128 bytes per block: nothing is allocated before the limits.
    TW_TRY_VOID(implementation::check_decode_layout(info));
    const Geometry g = implementation::geometry_of(info);
    std::vector<implementation::DequantTable> dequant;
    for (const FrameComponent& fc : info.components) {
        if (fc.quant_table >= info.quant_tables.size() || !info.quant_tables[fc.quant_table])
            return malformed("missing JPEG quantization table");
        implementation::DequantTable t{};
        for (std::size_t k = 0; k < 64; ++k) t[parser::ZIGZAG[k]] = (*info.quant_tables[fc.quant_table])[k];
        dequant.push_back(t);
    }
    auto narrow = TW_TRY(planes_as<std::int16_t>(info, data, g, dequant, token));
    const std::vector<types::Bytes> planes =
        narrow ? std::move(*narrow) : *TW_TRY(planes_as<std::int32_t>(info, data, g, dequant, token));

    types::DecodedImage image;
    image.width = info.width;
    image.height = info.height;
    switch (info.component_count) {
        case 1:
            image.pixels = TW_TRY(implementation::output_gray(info, g, planes[0]));
            image.mode = types::ImageMode::L8;
            break;
        case 3:
            image.pixels = TW_TRY(implementation::output_rgb(info, g, planes));
            image.mode = types::ImageMode::Rgb8;
            break;
        default:
            image.pixels = TW_TRY(implementation::output_cmyk(info, g, planes, info.adobe_transform.has_value()));
            image.mode = types::ImageMode::Cmyk8;
            break;
    }
    image.color_type = types::required_color_type(image.mode);
    return image;
}

}  // namespace tarnwick::codecs::jpeg::decode::progressive
