#pragma once
// The 'cmap' table: the usable encoding records and their parsed subtables (formats 4, 6,
// 12, 13 and 14), and the code-point lookups the rest of the engine uses. A subtable that
// fails its checks is left out with a warning, so one bad subtable never costs the face
// its other charmaps. The arrays of formats 4, 6, 12 and 13 are read in place: views of the
// table's bytes, checked once at parsing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "../be_reader.hpp"
#include "../buffer_view.hpp"
#include "../glyphmill_result.hpp"

namespace glyphmill::tt::cmap {

// `count` big-endian values of T lying `stride` bytes apart in a buffer, read when indexed.
// The parser views the table's bytes; `of` writes values into a buffer of their own (the
// bitmap formats' maps, tests). Compares by value.
template <class T>
class BeArray {
    static_assert(std::is_unsigned_v<T> && (sizeof(T) == 2 || sizeof(T) == 4));

public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = T;
        iterator() = default;
        iterator(const BeArray* a, std::size_t i) noexcept : a_(a), i_(i) {}
        T operator*() const noexcept { return (*a_)[i_]; }
        T operator[](difference_type n) const noexcept { return (*a_)[i_ + static_cast<std::size_t>(n)]; }
        iterator& operator++() noexcept { ++i_; return *this; }
        iterator operator++(int) noexcept { iterator t = *this; ++i_; return t; }
        iterator& operator--() noexcept { --i_; return *this; }
        iterator operator--(int) noexcept { iterator t = *this; --i_; return t; }
        iterator& operator+=(difference_type n) noexcept { i_ += static_cast<std::size_t>(n); return *this; }
        iterator& operator-=(difference_type n) noexcept { i_ -= static_cast<std::size_t>(n); return *this; }
        friend iterator operator+(iterator it, difference_type n) noexcept { return it += n; }
        friend iterator operator+(difference_type n, iterator it) noexcept { return it += n; }
        friend iterator operator-(iterator it, difference_type n) noexcept { return it -= n; }
        friend difference_type operator-(iterator a, iterator b) noexcept {
            return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
        }
        friend bool operator==(iterator a, iterator b) noexcept { return a.i_ == b.i_; }
        friend auto operator<=>(iterator a, iterator b) noexcept { return a.i_ <=> b.i_; }

    private:
        const BeArray* a_ = nullptr;
        std::size_t i_ = 0;
    };
    using const_iterator = iterator;
    using value_type = T;

    BeArray() = default;
    // The caller has checked that the values lie inside `bytes`.
    BeArray(BufferView bytes, std::size_t count, std::size_t stride) noexcept
        : bytes_(std::move(bytes)), count_(count), stride_(stride) {}
    BeArray(std::initializer_list<T> values) : BeArray(of(std::span<const T>(values.begin(), values.size()))) {}
    [[nodiscard]] static BeArray of(std::span<const T> values) {
        std::vector<std::uint8_t> b(values.size() * sizeof(T));
        for (std::size_t i = 0; i < values.size(); ++i)
            for (std::size_t k = 0; k < sizeof(T); ++k)
                b[i * sizeof(T) + k] = static_cast<std::uint8_t>(values[i] >> (8 * (sizeof(T) - 1 - k)));
        return {BufferView(std::make_shared<const std::vector<std::uint8_t>>(std::move(b))), values.size(), sizeof(T)};
    }

    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    T operator[](std::size_t i) const noexcept { return be_load<T>(bytes_.data() + i * stride_); }
    [[nodiscard]] T back() const noexcept { return (*this)[count_ - 1]; }
    [[nodiscard]] iterator begin() const noexcept { return {this, 0}; }
    [[nodiscard]] iterator end() const noexcept { return {this, count_}; }
    [[nodiscard]] std::vector<T> to_vector() const { return {begin(), end()}; }

    friend bool operator==(const BeArray& a, const BeArray& b) noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    friend bool operator==(const BeArray& a, const std::vector<T>& b) noexcept {
        return a.size() == b.size() && std::equal(b.begin(), b.end(), a.begin());
    }

private:
    BufferView bytes_;
    std::size_t count_ = 0;
    std::size_t stride_ = sizeof(T);
};

inline constexpr std::string_view LOG_TARGET = "glyphmill::tt::cmap";

enum class SubtableKind : std::uint8_t { Format4 = 0, Format6 = 1, Format12 = 2, Format13 = 3, Format14 = 4 };

struct CmapEncoding {
    SubtableKind kind = SubtableKind::Format4;
    std::size_t index = 0;      // position in that kind's list
    std::uint32_t language = 0;  // 0xFFFFFFFF for format 14, which has none
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    std::uint16_t format = 0;
    friend bool operator==(const CmapEncoding&, const CmapEncoding&) = default;
};

struct Format4Subtable {
    BeArray<std::uint16_t> end_codes;
    BeArray<std::uint16_t> start_codes;
    BeArray<std::uint16_t> id_deltas;
    BeArray<std::uint16_t> id_range_offsets;
    BeArray<std::uint16_t> glyph_ids;  // every whole word from the end of the arrays to the length
    std::uint16_t language = 0;
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    bool ends_sorted = false;  // set by note_order(); until then lookups walk the segments

    // Records whether the end codes ascend, so that segment_for may search them.
    void note_order() noexcept;
    // The first segment whose end is at or above the code, else the last; the lists are not empty.
    [[nodiscard]] std::size_t segment_for(std::uint32_t code) const noexcept;
    // The value of code `code` in segment `segment`: idDelta + the glyph (or the code), as a
    // 32-bit sum not reduced modulo 65536; none when the code is below the segment's start,
    // its glyph is 0, or the segment or glyph position lies outside the lists.
    [[nodiscard]] std::optional<std::uint32_t> char_index_in_segment(std::size_t segment, std::uint32_t code) const noexcept;
    friend bool operator==(const Format4Subtable&, const Format4Subtable&) = default;
};

struct Format6Subtable {
    BeArray<std::uint16_t> glyph_ids;
    std::uint16_t first_code = 0;
    std::uint16_t language = 0;
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    friend bool operator==(const Format6Subtable&, const Format6Subtable&) = default;
};

// Formats 12 and 13 share their layout; start_glyphs are startGlyphID (12) or glyphID (13).
struct GroupSubtable {
    BeArray<std::uint32_t> start_codes;
    BeArray<std::uint32_t> end_codes;
    BeArray<std::uint32_t> start_glyphs;
    std::uint32_t language = 0;
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    bool ordered = false;  // set by note_order(); until then lookups walk the groups

    // Groups in increasing, disjoint order with the three lists of one length: the walk's first
    // group holding a code is then the last group starting at or below it.
    [[nodiscard]] bool in_order() const noexcept;
    void note_order() noexcept { ordered = in_order(); }
    // The first group, in list order, holding the code, unless a group starting above the code
    // comes before it.
    [[nodiscard]] std::optional<std::size_t> group_for(std::uint32_t code) const noexcept;
    friend bool operator==(const GroupSubtable&, const GroupSubtable&) = default;
};
struct Format12Subtable : GroupSubtable {};
struct Format13Subtable : GroupSubtable {};

struct VariationSelectorRecord {
    std::uint32_t selector = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> default_ranges;        // (first, last)
    std::vector<std::pair<std::uint32_t, std::uint16_t>> non_default_mappings;  // (code point, glyph)
    bool has_default = false;
    bool has_non_default = false;
    friend bool operator==(const VariationSelectorRecord&, const VariationSelectorRecord&) = default;
};

struct Format14Subtable {
    std::vector<VariationSelectorRecord> records;
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    friend bool operator==(const Format14Subtable&, const Format14Subtable&) = default;
};

struct CmapTable {
    std::vector<CmapEncoding> encodings;
    std::vector<Format4Subtable> format4;
    std::vector<Format6Subtable> format6;
    std::vector<Format12Subtable> format12;
    std::vector<Format13Subtable> format13;
    std::vector<Format14Subtable> format14;

    // A code point through the format-12 subtables, then (below 0x10000) the format-4 ones.
    [[nodiscard]] std::optional<std::uint32_t> char_index(std::uint32_t code) const noexcept;
    // The same lookup as a glyph index: format-4 sums taken modulo 65536, as the segment rule
    // has it; a group value beyond 0xFFFF is no glyph.
    [[nodiscard]] std::optional<std::uint16_t> glyph_id(std::uint32_t code) const noexcept;
    friend bool operator==(const CmapTable&, const CmapTable&) = default;
};

// The subtables view `table`'s buffer; the span form views a copy of the bytes.
[[nodiscard]] Result<CmapTable> parse_cmap(const BufferView& table);
[[nodiscard]] Result<CmapTable> parse_cmap(std::span<const std::uint8_t> bytes);

}  // namespace glyphmill::tt::cmap
