// The shared record of one face's parsed tables.

#include "tables.hpp"

#include <string>

#include "be_reader.hpp"
#include "glyphmill_once_cell.hpp"

namespace glyphmill::tables {

Result<HeadTable> read_head(std::span<const std::uint8_t> data, std::span<const tt::TableRecord> records) {
    const auto bytes = tt::find_table_bytes(data, records, tag("head"));
    if (!bytes) return std::unexpected(FontError::invalid_truetype_font("missing 'head' table"));
    const BeReader r(*bytes, "head table too short (need 54 bytes)");
    GM_TRY_VOID(r.need(0, 54));
    HeadTable h;
    h.units_per_em = GM_TRY(r.u16(18));
    if (h.units_per_em < MIN_UNITS_PER_EM || h.units_per_em > MAX_UNITS_PER_EM)
        return std::unexpected(FontError::invalid_table("head: units_per_em " + std::to_string(h.units_per_em) +
                                                        " is outside 16..=16384"));
    h.flags = GM_TRY(r.u16(16));
    h.x_min = GM_TRY(r.i16(36));
    h.y_min = GM_TRY(r.i16(38));
    h.x_max = GM_TRY(r.i16(40));
    h.y_max = GM_TRY(r.i16(42));
    h.mac_style = GM_TRY(r.u16(44));
    h.lowest_rec_ppem = GM_TRY(r.u16(46));
    h.index_to_loc_format = GM_TRY(r.i16(50));
    return h;
}

KernPairs::KernPairs(FileRange table) {
    if (table.size() < 4) return;
    cell_ = std::make_shared<Cell>();
    cell_->has_pairs = tt::kern::has_kern_pairs(table);
    cell_->table = std::move(table);
}

namespace {
constinit Lazy<KernPairs::Pairs> g_no_kern_pairs;  // never destroyed: calls may still run at exit
}  // namespace

const KernPairs::Pairs& KernPairs::operator*() const {
    if (!cell_) return g_no_kern_pairs.get([] { return Pairs{}; });
    if (const auto* ready = cell_->pairs.get()) return *ready;
    const auto bytes = cell_->table.fetch(0, cell_->table.size());
    // Pairs a signal kept from being read are not kept: the call they serve is made again or ends.
    if (FileBytes::reads_interrupted()) return *KernPairs();
    return cell_->pairs.set(bytes ? tt::kern::parse_kern(*bytes).value_or(Pairs{}) : Pairs{});
}

}  // namespace glyphmill::tables
