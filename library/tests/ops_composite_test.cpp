// The checks of the two-image operations: band classes, blend and merge.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/composite.hpp"
#include "pending_op.hpp"

namespace ops_composite_test {

using namespace zarvel;
using error::VekErrorKind;

// Checks the rules that two-image and band operations apply to modes and sizes, and a few pixels
// they produce. Tables of mode pairs or band lists go through the validators, blend and merge,
// with images built by the helper below; a null message in a row means that success is expected.
// Error texts are compared whole. The pixel checks evaluate the returned image through
// materialized_shared before reading its bytes.
image::Image make(const char* mode, std::uint32_t w = 2, std::uint32_t h = 2) {
    auto r = image::Image::new_(w, h, mode, 0);
    EXPECT_TRUE(r) << mode;
    return std::move(*r);
}

void expect_status(const Status& s, const char* message) {
    if (message == nullptr) {
        EXPECT_TRUE(s) << s.error().message();
    } else {
        // An ASSERT returns only from this helper, so the caller's loop still goes on to the next
        // pair.
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), message);
    }
}

TEST(ChopsChecks, BandClassesAndOperands) {
    struct Class { const char* mode; std::optional<int> cls; };
    // nullopt marks modes that have no band class; the LAB pair further down is refused as a wrong
    // mode even though both sides are equal.
    for (const Class c : {Class{"1", 1}, Class{"L", 1}, Class{"P", 1}, Class{"LA", 2}, Class{"La", 2}, Class{"PA", 2},
                          Class{"RGB", 3}, Class{"HSV", 3}, Class{"YCbCr", 3}, Class{"RGBA", 4}, Class{"RGBa", 4},
                          Class{"RGBX", 4}, Class{"CMYK", 4}, Class{"LAB", std::nullopt}, Class{"I", std::nullopt},
                          Class{"F", std::nullopt}, Class{"I;16", std::nullopt}}) {
        EXPECT_EQ(ops::chops::binary_mode_class(c.mode), c.cls) << c.mode;
    }
    struct Pair { const char* a; const char* b; const char* binary; const char* logical; };
    // The binary check compares classes, so "L" (1) with "P" (1) passes and "L" (1) with "LA" (2)
    // does not match. The logical check accepts just the pair of "1" images here.
    for (const Pair p : {Pair{"RGB", "HSV", nullptr, "image has wrong mode"},
                         Pair{"L", "P", nullptr, "image has wrong mode"},
                         Pair{"LAB", "LAB", "image has wrong mode", "image has wrong mode"},
                         Pair{"L", "LA", "images do not match", "image has wrong mode"},
                         Pair{"L", "1", nullptr, "image has wrong mode"},
                         Pair{"1", "L", nullptr, "image has wrong mode"},
                         Pair{"1", "1", nullptr, nullptr}}) {
        // The second operand is 3 x 1 against 2 x 2, which shows that differing sizes are no error
        // for the binary check.
        expect_status(ops::chops::validate_binary_operands(make(p.a), make(p.b, 3, 1)), p.binary);
        expect_status(ops::chops::validate_logical_operands(make(p.a), make(p.b)), p.logical);
    }
}

TEST(BlendChecks, GroupsSizesAndRecord) {
    struct Case { const char* a; const char* b; const char* error; };
    // Blend groups modes differently from the table above: "LAB" has no binary class, yet it
    // blends with "RGB".
    for (const Case c : {Case{"RGB", "YCbCr", nullptr}, Case{"RGB", "LAB", nullptr}, Case{"RGB", "HSV", nullptr},
                         Case{"LA", "La", nullptr}, Case{"CMYK", "RGBX", nullptr},
                         Case{"RGB", "RGBA", "images do not match"}, Case{"L", "P", "image has wrong mode"},
                         Case{"P", "P", "image has wrong mode"}, Case{"I", "I", "image has wrong mode"},
                         Case{"L", "I", "images do not match"}}) {
        const auto r = ops::module_fns::blend(make(c.a), make(c.b), 0.5);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.a << " " << c.b;
        } else {
            // error() may be read only on a failed Result, so this assertion has to come first.
            ASSERT_FALSE(r) << c.a << " " << c.b;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    const auto sizes = ops::module_fns::blend(make("L", 2, 2), make("L", 2, 3), 0.5);
    ASSERT_FALSE(sizes);
    EXPECT_EQ(sizes.error().message(), "images do not match");
    // Alpha outside 0..1 is kept, and the mix extrapolates: 10 + 3 * (20 - 10) = 40.
    const auto r = ops::module_fns::blend(*image::Image::new_(1, 1, "L", 10), *image::Image::new_(1, 1, "L", 20), 3.0);
    ASSERT_TRUE(r);
    const auto px = r->materialized_shared();
    ASSERT_TRUE(px);
    EXPECT_EQ((*px)->as_bytes()[0], 40);
}

TEST(MergeChecks, ShapesModesSizes) {
    struct Case { const char* mode; std::vector<const char*> bands; VekErrorKind kind; const char* error; };
    // "P" passes as the first band of an RGB merge but is a mode mismatch as the second. With a
    // single band, "P" into "L" is refused with another text, while "I" into "I" passes.
    for (const Case& c : {Case{"RGB", {"P", "L", "L"}, VekErrorKind::ValueError, nullptr},
                          Case{"RGB", {"L", "P", "L"}, VekErrorKind::ValueError, "mode mismatch"},
                          Case{"L", {"P"}, VekErrorKind::ValueError, "images do not match"},
                          Case{"XYZ", {"L"}, VekErrorKind::KeyError, "XYZ"},
                          Case{"RGB", {"L", "L"}, VekErrorKind::ValueError, "wrong number of bands"},
                          Case{"I", {"I"}, VekErrorKind::ValueError, nullptr}}) {
        std::vector<image::Image> bands;
        for (const char* b : c.bands) bands.push_back(make(b));
        const auto r = ops::module_fns::merge(c.mode, bands);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.mode;
        } else {
            ASSERT_FALSE(r) << c.mode;
            EXPECT_EQ(r.error().kind(), c.kind);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    const std::vector<image::Image> uneven{make("L"), make("L", 2, 3)};
    const auto size = ops::module_fns::merge("LA", uneven);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().message(), "size mismatch");
    // A LAB merge reads its mode before evaluation and stores the grey 200 as 72.
    const std::vector<image::Image> lab{*image::Image::new_(1, 1, "L", 50), *image::Image::new_(1, 1, "L", 128),
                                        *image::Image::new_(1, 1, "L", 200)};
    const auto r = ops::module_fns::merge("LAB", lab);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->mode(), "LAB");
    const auto px = r->materialized_shared();
    ASSERT_TRUE(px) << px.error().message();
    // The first band is stored as given, 50. The other two are shifted by 128: 128 - 128 = 0 and
    // 200 - 128 = 72.
    EXPECT_EQ(std::vector<std::uint8_t>((*px)->as_bytes().begin(), (*px)->as_bytes().end()),
              (std::vector<std::uint8_t>{50, 0, 72}));
}

}  // namespace ops_composite_test
