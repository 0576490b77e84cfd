// The 'vmtx' table: (advance height, top side bearing) pairs, laid out as 'hmtx'.

#include "vmtx.hpp"

#include "../be_reader.hpp"

namespace glyphmill::tt::vmtx {

std::optional<VmtxTable> read_vmtx(const std::optional<FileRange>& table, std::uint16_t num_glyphs,
                                   std::uint16_t num_of_long_ver_metrics) {
    if (!table) return std::nullopt;
    auto parsed = hmtx::detail::parse_long_metrics(*table, num_of_long_ver_metrics, num_glyphs, "vmtx", "num_vmetrics");
    if (!parsed) return VmtxTable{};
    return std::move(*parsed);
}

}  // namespace glyphmill::tt::vmtx
