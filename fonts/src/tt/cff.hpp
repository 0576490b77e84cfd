#pragma once
// The 'CFF ' and 'CFF2' tables: what the engine keeps of them (the glyph programs, the
// global subroutines, the Top DICT's font information, the CID mapping and the random
// seed) and the Type 2 interpreter that turns one glyph program into an outline.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../file_bytes.hpp"
#include "../font_types.hpp"
#include "../glyphmill_result.hpp"
#include "glyf.hpp"

namespace glyphmill::tt::cff {

// One DICT operand: every number encoding fills both forms.
struct DictOperand {
    std::int32_t integer = 0;
    std::int32_t fixed = 0;  // 16.16
    friend bool operator==(const DictOperand&, const DictOperand&) = default;
};

// Reads offset k of `offsets`, stored big-endian in `size` bytes (1 to 4).
[[nodiscard]] inline std::uint32_t index_offset(std::span<const std::uint8_t> offsets, std::size_t size,
                                                std::size_t k) noexcept {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = v << 8 | offsets[k * size + i];
    return v;
}

// The objects of an INDEX, read from its offset array in place (object k is the bytes from
// origin + offset k to origin + offset k + 1; an empty INDEX has no offsets), and where it ends.
// read_index checked every offset, so none is held apart: a font's thousands of glyph programs
// cost no vector of positions.
struct Index {
    std::span<const std::uint8_t> offsets;  // count + 1 offsets of off_size bytes
    std::size_t off_size = 1;               // 1..4
    std::size_t origin = 0;                 // the byte before the object data: offsets count from 1
    std::size_t end = 0;
    [[nodiscard]] std::size_t size() const noexcept { return offsets.empty() ? 0 : offsets.size() / off_size - 1; }
    [[nodiscard]] std::pair<std::size_t, std::size_t> object(std::size_t k) const {
        return {origin + index_offset(offsets, off_size, k), origin + index_offset(offsets, off_size, k + 1)};
    }
};

// An INDEX of `table` at `pos`: its header and offsets are read, its objects are not. The span
// forms read bytes the caller keeps alive.
[[nodiscard]] Result<Index> read_index(const FileRange& table, std::size_t pos);
[[nodiscard]] Result<Index> read_index(std::span<const std::uint8_t> data, std::size_t pos);
[[nodiscard]] Result<Index> read_cff2_index(const FileRange& table, std::size_t pos);
[[nodiscard]] Result<Index> read_cff2_index(std::span<const std::uint8_t> data, std::size_t pos);

// Byte strings kept in one buffer with their offsets: a table's thousands of glyph programs
// and subroutines cost no allocation each. An INDEX's objects lie one after the other, so its
// offsets are read in place and its objects are a part of the font's file, each read when it
// is first run: a glyph needs a few of a font's hundreds of kilobytes of programs.
class ByteObjects {
public:
    ByteObjects() = default;
    // The objects of `index`, which read_index read from `table`.
    ByteObjects(const FileRange& table, const Index& index);
    explicit ByteObjects(const std::vector<std::vector<std::uint8_t>>& objects);

    [[nodiscard]] std::size_t size() const noexcept { return offsets_.empty() ? 0 : offsets_.size() / off_size_ - 1; }
    // Object i (below size()), read first where it was not.
    [[nodiscard]] Result<std::span<const std::uint8_t>> object(std::size_t i) const {
        const std::size_t start = index_offset(offsets_, off_size_, i) - first_;
        return bytes_.fetch(start, index_offset(offsets_, off_size_, i + 1) - first_ - start);
    }

private:
    FileRange bytes_;                        // from the first object to the end of the last
    std::span<const std::uint8_t> offsets_;  // size() + 1 offsets, ascending from first_, in bytes_'s file
    std::size_t off_size_ = 1;
    std::uint32_t first_ = 0;
};

// One DICT number of `dict` at `pos`: the operand and the position after it.
[[nodiscard]] Result<std::pair<DictOperand, std::size_t>> read_dict_number(std::span<const std::uint8_t> dict,
                                                                           std::size_t pos);

struct CffCidInfo {
    std::optional<std::string> registry;
    std::optional<std::string> ordering;
    std::int32_t supplement = 0;
    std::vector<std::uint16_t> glyph_cids;  // the CID of every glyph; entry 0 is 0
    friend bool operator==(const CffCidInfo&, const CffCidInfo&) = default;
};

// The String INDEX, each string read when named: a font names a few of its thousands.
struct Strings {
    FileRange table;
    Index index;
    [[nodiscard]] std::size_t size() const noexcept { return index.size(); }
    [[nodiscard]] Result<std::span<const std::uint8_t>> operator[](std::size_t i) const {
        const auto [start, end] = index.object(i);
        return table.fetch(start, end - start);
    }
};

struct TopDict {
    std::optional<std::uint32_t> charstrings_offset;
    std::optional<std::uint32_t> charset_offset;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> private_range;  // (size, offset)
    bool has_ros = false;
    std::optional<std::uint16_t> registry_sid;
    std::optional<std::uint16_t> ordering_sid;
    std::int32_t supplement = 0;
    std::optional<std::uint16_t> version_sid;
    std::optional<std::uint16_t> notice_sid;
    std::optional<std::uint16_t> full_name_sid;
    std::optional<std::uint16_t> family_name_sid;
    std::optional<std::uint16_t> weight_sid;
    bool is_fixed_pitch = false;
    std::int32_t italic_angle = 0;  // 16.16
    std::int16_t underline_position = -100;
    std::uint16_t underline_thickness = 50;
    bool has_content = false;

    [[nodiscard]] Result<font::Type1FontInfo> font_info(const Strings& strings) const;
    // The CID of every glyph from the charset, for a font with a Registry-Ordering-Supplement.
    [[nodiscard]] Result<std::optional<CffCidInfo>> cid_info(const FileRange& table, const Strings& strings,
                                                             std::size_t glyph_count) const;
    friend bool operator==(const TopDict&, const TopDict&) = default;
};

[[nodiscard]] Result<TopDict> parse_top_dict(std::span<const std::uint8_t> bytes);

// The 391 standard strings, ".notdef" to "Semibold".
[[nodiscard]] std::span<const std::string_view> standard_strings() noexcept;

// A SID's text: a standard string below 391, else the String INDEX entry when it is UTF-8.
[[nodiscard]] Result<std::optional<std::string>> sid_string(std::uint16_t sid, const Strings& strings);

[[nodiscard]] Result<std::uint32_t> parse_cff_private_random_seed(const FileRange& table, const TopDict& top_dict);

// The state of the random operator, carried from one glyph load to the next. Loads may run
// on several threads; each draw advances the state atomically.
class RandomState {
public:
    RandomState() noexcept : state_(0) {}
    explicit RandomState(std::uint32_t seed) noexcept : state_(seed) {}
    RandomState(const RandomState& other) noexcept : state_(other.get()) {}
    RandomState& operator=(const RandomState& other) noexcept {
        state_.store(other.get(), std::memory_order_relaxed);
        return *this;
    }
    [[nodiscard]] std::uint32_t get() const noexcept { return state_.load(std::memory_order_relaxed); }
    // The current state, advanced by one xorshift step for the next draw.
    std::uint32_t draw() noexcept;

private:
    std::atomic<std::uint32_t> state_;
};

struct CffTable {
    ByteObjects charstrings;  // one per glyph
    ByteObjects global_subrs;
    ByteObjects local_subrs;  // the Private DICT's Subrs
    font::Type1FontInfo font_info;
    std::optional<CffCidInfo> cid_info;
    std::uint32_t initial_random_seed = 0;
    mutable RandomState random_state;

    [[nodiscard]] Result<glyf::GlyphOutline> load_glyph(std::uint16_t glyph_index) const;
};

struct Cff2Table {
    ByteObjects charstrings;
    mutable RandomState random_state;

    [[nodiscard]] Result<glyf::GlyphOutline> load_glyph(std::uint16_t glyph_index) const;
};

// The span forms copy `data`; a range's tables read its file when a glyph needs its programs.
[[nodiscard]] Result<CffTable> parse_cff(std::span<const std::uint8_t> data);
[[nodiscard]] Result<CffTable> parse_cff(const FileRange& table);
[[nodiscard]] Result<Cff2Table> parse_cff2(std::span<const std::uint8_t> data);
[[nodiscard]] Result<Cff2Table> parse_cff2(const FileRange& table);

// One Type 2 operand: an integer, or a 16.16 value when is_fixed.
struct Type2Operand {
    std::int32_t value = 0;
    bool is_fixed = false;
    friend bool operator==(const Type2Operand&, const Type2Operand&) = default;
};

// Runs one glyph program into an unscaled outline (font units, cubic control points).
class Type2Decoder {
public:
    static constexpr std::size_t MAX_OPERANDS = 48;
    static constexpr std::size_t MAX_FRAMES = 10;
    static const ByteObjects& NO_SUBRS;  // never destroyed: calls may still run at exit

    // The decoder keeps references to the subroutines: they must outlive it.
    Type2Decoder(std::span<const std::uint8_t> program, const ByteObjects& subrs, RandomState& random_state,
                 const ByteObjects& local_subrs = NO_SUBRS) noexcept
        : program_(program), subrs_(&subrs), local_subrs_(&local_subrs), random_(random_state) {}
    Type2Decoder(std::span<const std::uint8_t>, ByteObjects&&, RandomState&, const ByteObjects& = NO_SUBRS) = delete;

    [[nodiscard]] Result<glyf::GlyphOutline> decode();

    // The operand stack as the program left it (for tests of the arithmetic).
    [[nodiscard]] const std::vector<Type2Operand>& stack() const noexcept { return stack_; }

private:
    struct Frame {
        std::span<const std::uint8_t> program;
        std::size_t pos;
    };

    [[nodiscard]] Status run();
    [[nodiscard]] Status operator_(std::uint8_t op, bool& finished);
    [[nodiscard]] Status escape(std::uint8_t op);
    [[nodiscard]] Status moveto(std::size_t drop_at, std::size_t need, const char* message, bool horizontal,
                                bool vertical);
    void line_to(Type2Operand dx, Type2Operand dy);
    void curve_to(Type2Operand dx1, Type2Operand dy1, Type2Operand dx2, Type2Operand dy2, Type2Operand dx3,
                  Type2Operand dy3);
    void hv_line(bool horizontal_first);
    [[nodiscard]] Status alternating_curve(bool horizontal_first);
    // Stem hints add no points: they are counted, and an odd count carries the width.
    void stems();
    [[nodiscard]] Status close_contour();
    void open_contour_at_pen();
    void push_point(std::int32_t x, std::int32_t y, bool on_curve);
    // The outline, taking the decoder's points: decode's last step.
    [[nodiscard]] Result<glyf::GlyphOutline> take_result();

    std::span<const std::uint8_t> program_;
    std::size_t pos_ = 0;
    const ByteObjects* subrs_;
    const ByteObjects* local_subrs_;
    RandomState& random_;
    std::vector<Type2Operand> stack_;
    std::vector<Frame> frames_;
    std::int32_t x_ = 0;  // pen, 16.16
    std::int32_t y_ = 0;
    bool contour_open_ = false;
    std::size_t contour_start_ = 0;
    bool width_seen_ = false;
    std::size_t stems_ = 0;  // stem hints declared, which size a hint mask
    std::vector<glyf::GlyphPoint> points_;
    std::vector<std::pair<std::int32_t, std::int32_t>> cff_points_;
    std::vector<std::uint16_t> contour_ends_;
};

}  // namespace glyphmill::tt::cff
