// Pending images short of memory keep what was made before the shortage: each allocation of a
// call fails in turn, through this binary's allocation functions (failing_allocation.cpp).

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

#include "failing_allocation.hpp"
#include "image/image.hpp"
#include "pending_op.hpp"

namespace zarvel::image {
namespace {

using pipeline::PipelineOp;

// A "P" list whose result only it holds.
Image evaluated_palette_list() {
    Image x = *Image::new_palette_index(16, 8, 3);
    const std::vector<std::uint8_t> palette(768, 7);
    EXPECT_TRUE(x.putpalette(palette, "RGB"));
    x = x.push_op(PipelineOp::Transpose{.method = 0});
    EXPECT_TRUE(x.materialized_shared());
    return x;
}

// The palette image made aside for a write takes the list's index plane out of its result only
// once everything else it is made of is made: a shortage before leaves the result where it was,
// so the list is not evaluated again.
TEST(PendingShortage, APaletteListMadeAsideForWritingKeepsItsResultWhenShort) {
    for (std::int64_t n = 1;; ++n) {
        Image x = evaluated_palette_list();
        ASSERT_TRUE(x.evaluated_at_hand());
        Result<Image> aside;
        test::fail_allocation(n);
        try {
            aside = x.load_aside_for_writing();
        } catch (const std::bad_alloc&) {
            aside = std::unexpected(error::VekError(error::VekErrorKind::MemoryError, "short"));
        }
        if (!test::allocation_failed()) {
            ASSERT_TRUE(aside && aside->paletted()) << n;
            EXPECT_FALSE(x.evaluated_at_hand());  // the plane left the result for the image made aside
            break;
        }
        EXPECT_TRUE(x.evaluated_at_hand()) << "allocation " << n;
        ASSERT_LT(n, 1000);
    }
}

}  // namespace
}  // namespace zarvel::image
