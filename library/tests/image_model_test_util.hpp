#pragma once
// Helpers of the image-model tests: error checks and the newest pending record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/image.hpp"
#include "pending_op.hpp"

namespace zarvel::test {

// The error kind and message of a failed result.
template <class R>
void expect_error(const R& r, error::VekErrorKind kind, const std::string& message) {
    ASSERT_FALSE(r.has_value()) << "expected: " << message;
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().message(), message);
}

template <class R>
void expect_value_error(const R& r, const std::string& message) {
    expect_error(r, error::VekErrorKind::ValueError, message);
}

template <class R>
void expect_type_error(const R& r, const std::string& message) {
    expect_error(r, error::VekErrorKind::TypeError, message);
}

// The newest pending record of a Pipeline image as a T (null when it is not one).
template <class T>
const T* newest_op(const image::Image& im) {
    const auto* p = im.pipeline();
    if (p == nullptr || p->ops.as_slice().empty()) return nullptr;
    return p->ops.as_slice().back().template get_if<T>();
}

inline std::vector<int> bytes_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

inline std::vector<int> pixels_of(const image::Image& im) {
    const auto px = im.materialized_shared();
    if (!px) return {};
    const auto b = (*px)->as_bytes();
    return {b.begin(), b.end()};
}

}  // namespace zarvel::test
