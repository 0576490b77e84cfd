#pragma once
// Private to the JPEG encoder's coders (entropy*.cpp, encode_stream*.cpp): one block's AC
// coefficients in zigzag order with a mask of the non-zero positions, so runs of zeros are
// skipped with a count-trailing-zeros instead of a test per coefficient; the block coder of the
// standard-table coders over the raw scan writer; the streamed routes' stream head and restarts.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/jpeg/encode/marker.hpp"
#include "codecs/jpeg/encode/mod.hpp"
#include "codecs/parallel.hpp"

namespace tarnwick::codecs::jpeg::encode::detail {

// zz[k] = coefficient ZIGZAG[k] for k = 1..63, natural position p read at coefficients[stride x p];
// bit k of the result is set when zz[k] is not zero.
inline std::uint64_t zigzag_nonzero(const std::int16_t* coefficients, std::size_t stride,
                                    std::array<std::int16_t, 64>& zz) {
    zz[0] = 0;
    for (std::size_t k = 1; k < 64; ++k) zz[k] = coefficients[stride * ZIGZAG[k]];
    std::uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t k = 0; k < 64; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zz.data() + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zz.data() + k + 8));
        const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        mask |= std::uint64_t{static_cast<std::uint16_t>(~_mm_movemask_epi8(zeros))} << k;
    }
#else
    for (std::size_t k = 1; k < 64; ++k) mask |= std::uint64_t{zz[k] != 0} << k;
#endif
    return mask;
}


// One block with a component's standard tables, its AC codes of -127..127 from the ready table.
struct BlockCoder {
    const huffman::DerivedHuffmanTable& dc;
    const huffman::DerivedHuffmanTable& ac;
    const std::array<std::uint32_t, huffman::READY_ENTRIES>& ready;

    // Natural position p of the block at b[stride x p].
    void code(RawScanWriter& w, const std::int16_t* b, std::size_t stride, std::int32_t& pred) const {
        put_dc(w, b[0], pred);
        std::array<std::int16_t, 64> zz;
        const std::uint64_t nonzero = zigzag_nonzero(b, stride, zz);
        put_ac(w, [&zz](unsigned k) { return std::int32_t{zz[k]}; }, nonzero);
    }

    void put_dc(RawScanWriter& w, std::int32_t value, std::int32_t& pred) const {
        const std::int32_t diff = value - pred;
        pred = value;
        const auto mag = static_cast<std::uint32_t>(diff < 0 ? -diff : diff);
        const auto s = static_cast<unsigned>(std::bit_width(mag));
        const std::uint64_t bits = static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << s) - 1);
        w.put_bits((std::uint64_t{dc.code[s]} << s) | bits, dc.length[s] + s);
    }

    // The AC codes of the non-zero zigzag positions in `nonzero`, `at(k)` giving position k.
    template <class At>
    void put_ac(RawScanWriter& w, At at, std::uint64_t nonzero) const {
        huffman::detail::BitAccumulator acc = w.take();
        Bytes& out = w.output();
        unsigned last = 0;
        for (; nonzero != 0; nonzero &= nonzero - 1) {
            const auto k = static_cast<unsigned>(std::countr_zero(nonzero));
            unsigned run = k - last - 1;
            last = k;
            const std::int32_t v = at(k);
            for (; run >= 16; run -= 16) acc.put(out, ac.code[0xF0], ac.length[0xF0]);
            if (v >= -127 && v <= 127) {
                const std::uint32_t e = ready[run * 255 + static_cast<std::uint32_t>(v + 127)];
                acc.put(out, e >> 8, e & 0xFF);
            } else {
                const auto s = static_cast<unsigned>(std::bit_width(static_cast<std::uint32_t>(v < 0 ? -v : v)));
                const unsigned sym = run * 16 + s;
                const std::uint64_t bits = static_cast<std::uint32_t>(v < 0 ? v - 1 : v) & ((1u << s) - 1);
                acc.put(out, (std::uint64_t{ac.code[sym]} << s) | bits, ac.length[sym] + s);
            }
        }
        if (last != 63) acc.put(out, ac.code[0x00], ac.length[0x00]);
        w.give(acc);
    }

    // Block `lane` of a group of four in zigzag order, with its mask of non-zero AC positions.
    void code(RawScanWriter& w, const StreamGroup& group, std::size_t lane, std::int32_t& pred) const {
        const std::int16_t* b = group.zigzag.data() + lane;
        put_dc(w, b[0], pred);
        put_ac(w, [b](unsigned k) { return std::int32_t{b[4 * k]}; }, group.nonzero[lane]);
    }

    // Outside the component's grid: difference 0 and EOB; the predictor is kept.
    void dummy(RawScanWriter& w) const {
        w.put_bits((std::uint64_t{dc.code[0]} << ac.length[0]) | ac.code[0], dc.length[0] + ac.length[0]);
    }
};

// The luminance (table 0) and chrominance (table 1) coders of the standard tables.
[[nodiscard]] inline BlockCoder standard_coder(std::size_t table) {
    const auto& t = huffman::standard_derived_tables();
    return table == 0 ? BlockCoder{t.dc(0), t.ac(0), huffman::STANDARD_AC_LUMA_COEFFICIENT_READY}
                      : BlockCoder{t.dc(1), t.ac(1), huffman::STANDARD_AC_CHROMA_COEFFICIENT_READY};
}

// Everything a streamed route writes before its entropy data: SOI, JFIF APP0 (Adobe APP14 when
// `adobe`), the EXIF APP1, DQT of table 0 (and 1 with chroma), SOF0, the standard DHT segments
// (DC 0, AC 0, and DC 1, AC 1 with chroma), DRI when the interval is not 0, and SOS.
[[nodiscard]] Status write_stream_head(Bytes& out, const capabilities::JpegEncodeOptions& options, bool adobe,
                                       std::span<const QuantTable> tables, std::size_t width, std::size_t height,
                                       std::span<const marker::FrameComponent> frame,
                                       std::span<const marker::ScanComponent> scan, std::uint16_t interval);

// Restart markers of a streamed route: check before every MCU, count after it.
struct StreamRestarts {
    std::uint16_t interval = 0;
    unsigned countdown = 0;
    unsigned number = 0;

    explicit StreamRestarts(std::uint16_t i) : interval(i), countdown(i) {}
    // True when a marker was written (the caller then resets its predictors).
    bool before_mcu(RawScanWriter& w, Bytes& out) {
        if (interval == 0 || countdown != 0) return false;
        w.finish();
        out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + number)});
        number = (number + 1) % 8;
        countdown = interval;
        return true;
    }
    void after_mcu() {
        if (countdown != 0) --countdown;
    }
};

}  // namespace tarnwick::codecs::jpeg::encode::detail
