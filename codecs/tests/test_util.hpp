#pragma once
// Helpers shared by the codec tests: fixture files, a small bit writer for crafted
// streams and the reading of a failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/parallel.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::test {

using Bytes = std::vector<std::uint8_t>;

// A runner on plain threads, so the tests see jobs split and out of order.
inline void thread_runner(std::size_t count, void* ctx, tarnwick::codecs::parallel::Body body) {
    std::vector<std::thread> threads;
    const std::size_t parts = std::min<std::size_t>(count, 4);
    // Last part first, so no job list runs in order.
    for (std::size_t p = parts; p-- > 0;)
        threads.emplace_back([=] { body(ctx, count * p / parts, count * (p + 1) / parts); });
    for (auto& t : threads) t.join();
}

// Installs thread_runner for the scope when `threads`, the caller alone otherwise.
struct ScopedRunner {
    explicit ScopedRunner(bool threads) { tarnwick::codecs::parallel::install_runner(threads ? &thread_runner : nullptr); }
    ~ScopedRunner() { tarnwick::codecs::parallel::install_runner(nullptr); }
    ScopedRunner(const ScopedRunner&) = delete;
    ScopedRunner& operator=(const ScopedRunner&) = delete;
};

inline std::string fixture_path(const std::string& rel) { return std::string(TARNWICK_FIXTURES) + "/" + rel; }

inline Bytes read_fixture(const std::string& rel) {
    std::ifstream f(fixture_path(rel), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes DEFLATE bits least significant first; Huffman codes go most significant first.
struct BitWriter {
    Bytes out;
    unsigned nbits = 0;
    void bits(std::uint32_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            if (nbits % 8 == 0) out.push_back(0);
            if ((v >> i) & 1) out.back() |= static_cast<std::uint8_t>(1u << (nbits % 8));
            ++nbits;
        }
    }
    void code(std::uint32_t c, unsigned len) {
        for (unsigned i = len; i-- > 0;) bits((c >> i) & 1, 1);
    }
    // Fixed-code literal/length symbol.
    void fixed(unsigned sym) {
        if (sym < 144) code(0x30 + sym, 8);
        else if (sym < 256) code(0x190 + sym - 144, 9);
        else if (sym < 280) code(sym - 256, 7);
        else code(0xC0 + sym - 280, 8);
    }
};

inline std::uint32_t adler32(const Bytes& b) {
    std::uint32_t a = 1, s = 0;
    for (std::uint8_t x : b) {
        a = (a + x) % 65521;
        s = (s + a) % 65521;
    }
    return (s << 16) | a;
}

// zlib framing around DEFLATE data, with the Adler-32 of `raw` as trailer.
inline Bytes zlib_wrap(const Bytes& deflate, const Bytes& raw) {
    Bytes z;
    z.reserve(deflate.size() + 6);
    z.push_back(0x78);
    z.push_back(0x9C);
    for (std::uint8_t b : deflate) z.push_back(b);
    const std::uint32_t s = adler32(raw);
    for (int i = 3; i >= 0; --i) z.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
    return z;
}

// Kind and message of the innermost error, with the outermost label and offset.
struct Failure {
    codecs::error::CodecErrorKind kind{};
    std::string message;
    std::string identity;
    std::uint64_t offset = 0;
    std::uint64_t minimum = 0;
};

template <class T>
Failure failure(const Result<T>& r) {
    EXPECT_FALSE(r.has_value());
    if (r.has_value()) return {};
    const codecs::error::CodecError& e = r.error();
    const codecs::error::CodecError& in = e.innermost();
    Failure f{in.kind, in.message, "", 0, in.minimum};
    if (e.kind == codecs::error::CodecErrorKind::At) {
        f.identity = std::string(e.identity);
        f.offset = e.offset;
    }
    return f;
}

// The innermost error and the At wrapper's identity and offset, if any.
struct Flat {
    codecs::error::CodecErrorKind kind;
    std::string message;
    std::uint64_t minimum;
    std::string identity;
    std::optional<std::uint64_t> offset;
};

inline Flat flat(const codecs::error::CodecError& e) {
    const codecs::error::CodecError& in = e.innermost();
    Flat f{in.kind, in.message, in.minimum, {}, {}};
    if (e.kind == codecs::error::CodecErrorKind::At) {
        f.identity = std::string(e.identity);
        f.offset = e.offset;
    }
    return f;
}

}  // namespace tarnwick::test

#include <string_view>

#include "codecs/compression/crc32.hpp"

namespace tarnwick::test {

// zlib stream of stored blocks (no compressor needed).
inline Bytes zlib_stored(const Bytes& raw) {
    BitWriter w;
    std::size_t pos = 0;
    do {
        const std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
        const bool last = pos + n == raw.size();
        w.bits(last ? 1 : 0, 1);
        w.bits(0, 2);
        w.nbits = static_cast<unsigned>(w.out.size() * 8);  // pad to the byte boundary
        for (std::uint32_t v : {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(~n & 0xFFFF)}) {
            w.out.push_back(static_cast<std::uint8_t>(v));
            w.out.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        w.out.insert(w.out.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                     raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
        w.nbits = static_cast<unsigned>(w.out.size() * 8);
        pos += n;
    } while (pos < raw.size());
    return zlib_wrap(w.out, raw);
}

inline void put32(Bytes& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Builds PNG files chunk by chunk.
struct PngBuilder {
    // Filled in the constructor: g++ 12 warns falsely about a braced member initializer
    // inlined into large test bodies.
    Bytes out;

    PngBuilder() {
        static constexpr std::uint8_t SIGNATURE[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
        out.assign(std::begin(SIGNATURE), std::end(SIGNATURE));
    }

    PngBuilder& chunk(std::string_view type, const Bytes& data, bool bad_crc = false) {
        put32(out, static_cast<std::uint32_t>(data.size()));
        Bytes td(type.begin(), type.end());
        td.insert(td.end(), data.begin(), data.end());
        out.insert(out.end(), td.begin(), td.end());
        std::uint32_t crc = codecs::compression::crc32::crc32(td);
        put32(out, bad_crc ? crc ^ 1 : crc);
        return *this;
    }
    PngBuilder& ihdr(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t ct,
                     std::uint8_t compression = 0, std::uint8_t filter = 0, std::uint8_t interlace = 0) {
        Bytes d;
        put32(d, w);
        put32(d, h);
        d.insert(d.end(), {depth, ct, compression, filter, interlace});
        return chunk("IHDR", d);
    }
    // Unfiltered rows (filter byte 0 added per row) in one IDAT.
    PngBuilder& idat_rows(const std::vector<Bytes>& rows) {
        Bytes raw;
        for (const Bytes& r : rows) {
            raw.push_back(0);
            raw.insert(raw.end(), r.begin(), r.end());
        }
        return chunk("IDAT", zlib_stored(raw));
    }
    PngBuilder& iend() { return chunk("IEND", {}); }
};

}  // namespace tarnwick::test
