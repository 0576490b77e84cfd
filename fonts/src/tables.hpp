#pragma once
// The shared record of one face's parsed tables. Its tables never change once built;
// a variation change builds a modified copy. Only the small size-dependent working state
// is rewritten, by the size functions of glyphmill::font, under its own lock.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "buffer_view.hpp"
#include "file_bytes.hpp"
#include "glyphmill_once_cell.hpp"
#include "glyphmill_result.hpp"
#include "tt/avar.hpp"
#include "tt/cff.hpp"
#include "tt/cmap.hpp"
#include "tt/face_tables.hpp"
#include "tt/fvar.hpp"
#include "tt/glyf.hpp"
#include "tt/gvar.hpp"
#include "tt/hhea.hpp"
#include "tt/hmtx.hpp"
#include "tt/hvar.hpp"
#include "tt/maxp.hpp"
#include "tt/mod.hpp"
#include "tt/mvar.hpp"
#include "tt/name.hpp"
#include "tt/os2.hpp"
#include "tt/post.hpp"
#include "tt/sbit.hpp"
#include "tt/sbix.hpp"
#include "tt/vhea.hpp"
#include "tt/vmtx.hpp"

namespace glyphmill::autohint {
namespace globals {
struct Coverage;
}
namespace types {
struct AfLatinMetrics;
}
}  // namespace glyphmill::autohint

namespace glyphmill::tables {

struct HeadTable {
    std::uint16_t units_per_em = 0;  // 16..=16384 once read
    std::int16_t x_min = 0;
    std::int16_t y_min = 0;
    std::int16_t x_max = 0;
    std::int16_t y_max = 0;
    std::int16_t index_to_loc_format = 0;
    std::uint16_t flags = 0;
    std::uint16_t mac_style = 0;
    std::uint16_t lowest_rec_ppem = 0;
    friend bool operator==(const HeadTable&, const HeadTable&) = default;
};

inline constexpr std::uint16_t MIN_UNITS_PER_EM = 16;
inline constexpr std::uint16_t MAX_UNITS_PER_EM = 16384;

// 'head' of the face whose directory is `records`, from the whole file `data`.
[[nodiscard]] Result<HeadTable> read_head(std::span<const std::uint8_t> data, std::span<const tt::TableRecord> records);

// The size-dependent working state that glyph loading and the hinters read, published by
// font::sync_active_size_metrics.
struct SizeState {
    std::int32_t marker = 40;  // the interpreter version GETINFO answers
    std::uint32_t cff_setting = 0;  // a face with a CFF table: the library's, stored at opening; 0 its own default
    float char_size = 0.0F;    // the active y ppem; 0 while the size is undefined
    std::int32_t x_scale = 0;  // 16.16, as requested
    std::int32_t y_scale = 0;
    std::int32_t x_ppem = 0;
    std::int32_t y_ppem = 0;
    // Scales of whole ppems when the face asks for integer ppems, else the requested ones.
    std::int32_t hint_x_scale = 0;
    std::int32_t hint_y_scale = 0;
    std::int32_t hint_scale = 0;  // the hint scale of the larger ppem
    std::int32_t hint_ppem = 0;   // the larger ppem
    std::int32_t x_ratio = 0;     // 16.16: each ppem over the larger one
    std::int32_t y_ratio = 0;
    std::int32_t point_size = 0;  // 26.6: the character height, or its width when that is 0
    std::int32_t ppem = 0;        // hint_ppem under its older name
    std::int32_t ratio = 0;       // the smaller of x_ratio and y_ratio
    std::array<std::int32_t, 6> transform{0x10000, 0, 0, 0x10000, 0, 0};
    friend bool operator==(const SizeState&, const SizeState&) = default;
};

// A lock around the working state, so a FontData shared between threads can publish
// a size; copying a FontData copies the current state.
class WorkingState {
public:
    WorkingState() = default;
    explicit WorkingState(float char_size) { state_.char_size = char_size; }
    WorkingState(const WorkingState& other) : state_(other.get()) {}
    WorkingState& operator=(const WorkingState& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    [[nodiscard]] SizeState get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void set(const SizeState& s) const {
        std::lock_guard lock(mutex_);
        state_ = s;
    }

private:
    mutable std::mutex mutex_;
    mutable SizeState state_;
};

// Unscaled outlines of a face by glyph index. A copy starts empty: the tables it was filled
// from may be about to change (a variation copy), and outlines are cheap to load again.
class OutlineCache {
public:
    using Shared = std::shared_ptr<const tt::glyf::GlyphOutline>;
    OutlineCache() = default;
    OutlineCache(const OutlineCache&) {}
    OutlineCache& operator=(const OutlineCache& other) {
        if (this != &other) clear();
        return *this;
    }
    [[nodiscard]] Shared find(std::uint16_t glyph) const {
        std::lock_guard lock(mutex_);
        const auto it = map_.find(glyph);
        return it == map_.end() ? nullptr : it->second;
    }
    void insert(std::uint16_t glyph, Shared outline) const {
        std::lock_guard lock(mutex_);
        map_[glyph] = std::move(outline);
    }
    void clear() const {
        std::lock_guard lock(mutex_);
        map_.clear();
    }
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

private:
    mutable std::mutex mutex_;
    mutable std::map<std::uint16_t, Shared> map_;
};

// A face's 'kern' pairs (tt::kern::parse_kern), read from the file the first time they are
// asked for; whether there are any is known from the subtable headers at opening. Copies share
// the pairs. Empty (false) when the face has no table of at least four bytes. A table that can
// no longer be read (the file was cut short since) has no pairs, as a malformed one: a kerning
// query has no way to fail.
class KernPairs {
public:
    using Pairs = std::vector<tt::kern::KernPair>;
    KernPairs() = default;
    explicit KernPairs(FileRange table);
    explicit operator bool() const noexcept { return cell_ != nullptr; }
    [[nodiscard]] bool has_pairs() const noexcept { return cell_ && cell_->has_pairs; }
    const Pairs& operator*() const;
    const Pairs* operator->() const { return &**this; }

private:
    struct Cell {
        FileRange table;
        bool has_pairs = false;
        OnceCell<Pairs> pairs;
    };
    std::shared_ptr<Cell> cell_;
};

struct FontData;

// The face data the auto-hinter of a face reads, filled once: an owned copy, or, for a
// face data that is its own snapshot, a weak reference to itself (a strong one would keep
// it alive for ever). A copy starts empty.
class AutohintSnapshot {
public:
    AutohintSnapshot() = default;
    AutohintSnapshot(const AutohintSnapshot&) {}
    AutohintSnapshot& operator=(const AutohintSnapshot& other) {
        if (this != &other) cell_ = std::make_unique<Cell>();
        return *this;
    }
    [[nodiscard]] std::shared_ptr<const FontData> get() const {
        const Entry* e = cell_->get();
        if (!e) return nullptr;
        return e->owned ? e->owned : e->self.lock();
    }
    // Stores `data` unless the slot is filled; returns what the slot holds.
    std::shared_ptr<const FontData> set_owned(std::shared_ptr<const FontData> data) const {
        const Entry& e = cell_->set(Entry{std::move(data), {}});
        return e.owned ? e.owned : e.self.lock();
    }
    void set_self(const std::shared_ptr<const FontData>& data) const { (void)cell_->set(Entry{nullptr, data}); }

private:
    struct Entry {
        std::shared_ptr<const FontData> owned;
        std::weak_ptr<const FontData> self;
    };
    using Cell = OnceCell<Entry>;
    std::unique_ptr<Cell> cell_ = std::make_unique<Cell>();
};

// What the scaler's auto-hinter measures of a face without bytecode: the coverage, which
// the tables alone decide, and the style metrics at one working state (a new state drops
// them). Measuring again per glyph gave the same values at many times the cost. A copy starts
// empty: its outlines may differ (a variation copy).
class AutohintMeasures {
public:
    using Coverage = std::shared_ptr<const autohint::globals::Coverage>;
    using Metrics = std::shared_ptr<const autohint::types::AfLatinMetrics>;
    AutohintMeasures() = default;
    AutohintMeasures(const AutohintMeasures&) {}
    AutohintMeasures& operator=(const AutohintMeasures& other) {
        if (this != &other) {
            std::lock_guard lock(mutex_);
            coverage_.reset();
            metrics_.clear();
        }
        return *this;
    }
    [[nodiscard]] Coverage coverage() const {
        std::lock_guard lock(mutex_);
        return coverage_;
    }
    // Keeps the first coverage stored; returns the one kept.
    Coverage store_coverage(Coverage coverage) const {
        std::lock_guard lock(mutex_);
        if (!coverage_) coverage_ = std::move(coverage);
        return coverage_;
    }
    // None when the style was not measured at `at`; a measured style may have no metrics.
    [[nodiscard]] std::optional<Metrics> metrics(const SizeState& at, std::size_t style) const {
        std::lock_guard lock(mutex_);
        if (at != at_) return std::nullopt;
        const auto it = metrics_.find(style);
        if (it == metrics_.end()) return std::nullopt;
        return it->second;
    }
    void store_metrics(const SizeState& at, std::size_t style, Metrics metrics) const {
        std::lock_guard lock(mutex_);
        if (at != at_) {
            metrics_.clear();
            at_ = at;
        }
        metrics_[style] = std::move(metrics);
    }

private:
    mutable std::mutex mutex_;
    mutable Coverage coverage_;
    mutable SizeState at_;
    mutable std::map<std::size_t, Metrics> metrics_;
};

struct FontData {
    // Source
    FileBytes::Shared file = FileBytes::none();  // the whole file: a consumer fetches what it reads
    std::vector<tt::TableRecord> tables;
    std::uint64_t face_index = 0;
    std::uint64_t directory_offset = 0;
    std::uint64_t face_count = 0;
    // Required tables
    HeadTable head;
    tt::maxp::MaxpTable maxp;
    tt::hhea::HheaTable hhea;
    tt::hmtx::HmtxTable hmtx;
    tt::cmap::CmapTable cmap;
    // Names and metrics
    tt::name::NameTable name;
    std::optional<tt::os2::Os2Table> os2;
    std::optional<tt::post::PostTable> post;
    bool has_vertical = false;
    tt::vhea::VheaTable vhea;  // zeros when absent
    std::optional<tt::vmtx::VmtxTable> vmtx;
    // Hinting and spacing
    std::optional<tt::gasp::GaspTable> gasp;
    std::optional<tt::hdmx::HdmxTable> hdmx;
    KernPairs kern;
    // Present when the table is (maybe empty); immutable, so copies and prepared contexts share them.
    std::shared_ptr<const std::vector<std::uint8_t>> fpgm;
    std::shared_ptr<const std::vector<std::uint8_t>> prep;
    std::optional<std::vector<std::int32_t>> cvt;  // 26.6 font units
    // Outlines
    FileRange loca;  // read a glyph's entries at a time
    FileRange glyf;  // read a glyph at a time
    std::optional<tt::cff::CffTable> cff;
    std::optional<tt::cff::Cff2Table> cff2;
    // Bitmaps and colour
    std::optional<tt::sbit::SbitTable> sbit;
    std::optional<tt::sbix::SbixTable> sbix;
    std::optional<tt::svg::SvgTable> svg;
    // Variations
    std::optional<tt::fvar::FvarTable> fvar;
    std::optional<tt::avar::AvarTable> avar;
    // Absent, the table, or the failure of its parse, reported by the glyph loads that need it.
    std::optional<Result<tt::gvar::GvarTable>> gvar;
    std::optional<tt::hvar::HvarTable> hvar;
    std::optional<tt::mvar::MvarTable> mvar;
    std::vector<std::int32_t> design_coords;          // 16.16
    std::vector<std::int16_t> normalized_coords;      // F2Dot14
    std::vector<std::int32_t> normalized_coords_16;   // 16.16
    std::vector<std::int32_t> normalized_coords_16_copy;
    bool non_default_coords = false;
    // Working state
    WorkingState working;
    // The record itself, set once when it is published. Weak: a strong reference would keep
    // the record alive forever.
    std::weak_ptr<const FontData> self;
    OutlineCache outline_cache;
    OutlineCache direct_outline_cache;  // simple glyphs of the scaler's direct load: no scale reaches their points
    AutohintSnapshot autohint_snapshot;
    AutohintMeasures autohint_measures;

    // A copy for a further face: undefined size, identity transform, empty outline cache,
    // and a snapshot slot that answers the copy itself.
    [[nodiscard]] std::shared_ptr<const FontData> clone_for_independent_face() const;
    // A copy at other variation coordinates: empty outline cache, its own auto-hinter
    // snapshot; every parsed table and the working state are taken over.
    [[nodiscard]] std::shared_ptr<const FontData> clone_with_variation_coordinates(
        std::uint16_t face_index, std::vector<std::int32_t> design, std::vector<std::int16_t> normalized,
        std::vector<std::int32_t> normalized_16, bool non_default) const;

    // The glyph's unscaled outline (varied at the face's coordinates), cached for glyf and
    // CFF2 faces; CFF outlines are never cached.
    [[nodiscard]] Result<OutlineCache::Shared> load_glyph_outline(std::uint16_t glyph) const;
    // The same without the cache and without composite instructions.
    [[nodiscard]] Result<OutlineCache::Shared> load_glyph_outline_no_hinting(std::uint16_t glyph) const;
    // The glyf loader's outline assembled at the given scales (gvar applied at the face's
    // coordinates), without hinting.
    [[nodiscard]] Result<tt::glyf::GlyphOutline> load_glyph_scaled_no_hinting(std::uint16_t glyph, std::int32_t x_scale,
                                                                               std::int32_t y_scale) const;
    // A coordinate is non-zero.
    [[nodiscard]] bool has_variation_coords() const noexcept;
    // The advance in font units with HVAR or gvar deltas; n_points is the glyph's point count
    // (simple) or component count (composite), before the phantom points.
    [[nodiscard]] Result<std::int32_t> hmtx_hori_advance_with_gvar_delta(std::uint16_t glyph, std::size_t n_points) const;
    [[nodiscard]] std::int32_t hmtx_hori_advance_with_gvar_delta_or_hmtx(std::uint16_t glyph,
                                                                        std::size_t n_points) const;

    [[nodiscard]] bool has_cff_outlines() const noexcept { return cff.has_value() || cff2.has_value(); }
    // The vertical metrics' ascender and descender: OS/2's typographic ones, else hhea's.
    [[nodiscard]] std::pair<std::int32_t, std::int32_t> typo_ascender_descender() const noexcept {
        if (os2) return {os2->s_typo_ascender, os2->s_typo_descender};
        return {hhea.ascender, hhea.descender};
    }
    // Strikes and no outlines: sizes must match a strike.
    [[nodiscard]] bool is_bitmap_only() const noexcept {
        return sbit.has_value() && !sbit->strikes.empty() && glyf.empty() && !has_cff_outlines();
    }
};

}  // namespace glyphmill::tables
