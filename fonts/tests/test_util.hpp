#pragma once
// Helpers shared by the font engine's tests: fixture files, a big-endian byte builder for
// crafted tables, a log sink that keeps the records, and the shared tables of a font file
// read through the engine's own table parsers.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "glyphmill_log.hpp"
#include "tables.hpp"

namespace glyphmill::test {

using Bytes = std::vector<std::uint8_t>;

inline const char* DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

inline std::string fixture_path(const std::string& rel) { return std::string(GLYPHMILL_FIXTURES) + "/" + rel; }

inline Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline Bytes read_fixture(const std::string& rel) { return read_file(fixture_path(rel)); }

// "key rest of line" pairs of a .expected file.
inline std::map<std::string, std::string> read_expected(const std::string& rel) {
    std::map<std::string, std::string> out;
    std::ifstream f(fixture_path(rel));
    std::string line;
    while (std::getline(f, line)) {
        const auto space = line.find(' ');
        out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return out;
}

// Appends big-endian integers.
struct Be {
    Bytes out;
    Be& u8(std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Be& u16(std::uint32_t v) { return u8(v >> 8).u8(v); }
    Be& u24(std::uint32_t v) { return u8(v >> 16).u16(v); }
    Be& u32(std::uint32_t v) { return u16(v >> 16).u16(v); }
    Be& tag(const char* t) { return u8(t[0]).u8(t[1]).u8(t[2]).u8(t[3]); }
    Be& bytes(const Bytes& b) {
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
    Be& zeros(std::size_t n) {
        out.insert(out.end(), n, 0);
        return *this;
    }
    [[nodiscard]] std::size_t size() const { return out.size(); }
};

// A sink that keeps every record while installed.
class CaptureSink : public log::Sink {
public:
    CaptureSink() : previous_(log::set_sink(this)), previous_level_(log::max_level()) {
        log::set_max_level(log::Level::Warn);
    }
    ~CaptureSink() override {
        log::set_sink(previous_);
        log::set_max_level(previous_level_);
    }
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;
    void log(log::Level level, std::string_view target, std::string_view message) noexcept override {
        records.push_back({level, std::string(target), std::string(message)});
    }
    struct Record {
        log::Level level;
        std::string target;
        std::string message;
    };
    std::vector<Record> records;

private:
    log::Sink* previous_;
    log::Level previous_level_;
};

// The tables of face 0 of a font file, read by the engine's parsers (what face construction
// keeps of the tables built so far).
std::shared_ptr<tables::FontData> font_data_from_sfnt(const Bytes& bytes);

// A part of a file, all read.
inline Bytes bytes_of(const FileRange& r) {
    const auto b = r.fetch(0, r.size()).value();
    return Bytes(b.begin(), b.end());
}

}  // namespace glyphmill::test
