#pragma once
// The 'vmtx' table: (advance height, top side bearing) pairs, laid out as 'hmtx'.

#include <cstdint>
#include <optional>
#include <span>

#include "hmtx.hpp"
#include "mod.hpp"

namespace glyphmill::tt::vmtx {

using VmtxTable = hmtx::HmtxTable;

// None when the table is missing (or out of range); a malformed table gives a present but
// empty VmtxTable.
[[nodiscard]] std::optional<VmtxTable> read_vmtx(const std::optional<FileRange>& table, std::uint16_t num_glyphs,
                                                 std::uint16_t num_of_long_ver_metrics);

}  // namespace glyphmill::tt::vmtx
