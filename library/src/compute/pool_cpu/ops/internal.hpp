#pragma once
// Helpers shared by the CPU executors' source files (and the SIMD adapters, which take the
// same records).

#include <cstdint>
#include <string>
#include <string_view>

#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_cpu::ops {

using raster::dynamic::is_byte_layout;

// ValueError "expected {key} op": an executor handed a record of another kind.
[[nodiscard]] inline error::VekError wrong_record(std::string_view key) {
    return error::value_error("expected " + std::string(key) + " op");
}

// The record as kind T, or wrong_record(key).
template <class T>
[[nodiscard]] Result<const T*> expect_record(const pipeline::PipelineOp& op, std::string_view key) {
    if (const T* p = op.get_if<T>()) return p;
    return std::unexpected(wrong_record(key));
}

}  // namespace zarvel::compute::pool_cpu::ops
