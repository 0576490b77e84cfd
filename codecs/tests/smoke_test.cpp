#include <gtest/gtest.h>
#include "codecs/compression/deflate.hpp"
TEST(Smoke, Empty) {
    const std::uint8_t s[] = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    auto r = tarnwick::codecs::compression::deflate::decompress_zlib_with_limit_and_token(s, 100, nullptr);
    ASSERT_TRUE(r);
}
