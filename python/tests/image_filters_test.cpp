// The filter methods of Image called through the class inside the embedded
// interpreter: the records they append, the pixels of the eager filters, and
// their errors on images of every kind of storage.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "py_test_util.hpp"
#include "binding/binding.hpp"
#include "compute/pool_cpu/ops/unsharp_blend.hpp"
#include "pending_op.hpp"
#include "py_image.hpp"
#include "raster/buffer.hpp"

namespace zarvel::_core {
namespace {

using zarvel::test::raised;
using zarvel::test::utf8;

using binding::PyRef;
using P = pipeline::PipelineOp;

// `expr` evaluated with `im` bound to a new Image object holding `image`.
PyRef call(const image::Image& image, const std::string& expr) {
    PyRef globals(PyDict_New());
    // The expressions tested use builtins such as range and type, which eval looks up through this
    // entry.
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyRef wrapped(wrap_image(image));
    EXPECT_TRUE(wrapped);
    PyDict_SetItemString(globals.get(), "im", wrapped.get());
    PyRef builtins(PyImport_ImportModule("builtins"));
    // An expression that raises gives an empty PyRef and leaves its exception pending, so the
    // caller has to fetch it with raised() before it makes further Python calls.
    return PyRef(PyObject_CallMethod(builtins.get(), "eval", "sO", expr.c_str(), globals.get()));
}

// The library image of the Image a call returned; absent (error cleared) when it raised.
std::optional<image::Image> result_image(const image::Image& image, const std::string& expr) {
    PyRef r = call(image, expr);
    if (!r) {
        // raised() also clears the pending exception, so a failing expression does not disturb the
        // calls that follow it.
        ADD_FAILURE() << expr << " raised " << raised();
        return std::nullopt;
    }
    // as_image reads the object as an Image, so the type has to be checked first; an expression
    // may return any object.
    if (!PyObject_TypeCheck(r.get(), reinterpret_cast<PyTypeObject*>(image_type()))) {
        ADD_FAILURE() << expr << " did not return an Image";
        return std::nullopt;
    }
    // The value is copied into the optional before r gives up its reference, so the result
    // outlives the Python object.
    return as_image(r.get())->value;
}

// The error a call raised, as "Type: message".
std::string error_of(const image::Image& image, const std::string& expr) {
    PyRef r = call(image, expr);
    // The result's type is not checked here, because some expressions, such as validate_filter or
    // a filter with its own _apply, need not return an Image.
    if (r) return "<no error>";
    return raised();
}

// A copy of the newest record of a call's result, when it is a T.
template <class T>
std::optional<T> record(const image::Image& image, const std::string& expr) {
    // im has to stay a named local: ops and op below point into its pipeline, and only the final
    // copy of the record may leave the function.
    const auto im = result_image(image, expr);
    // An image without a pipeline gives no record, as does a newest record of another kind, so a
    // caller's check for a value also checks which record was chosen.
    if (!im || im->pipeline() == nullptr) return std::nullopt;
    const auto ops = im->pipeline()->ops.as_slice();
    if (ops.empty()) return std::nullopt;
    const T* op = ops.back().template get_if<T>();
    return op ? std::optional<T>(*op) : std::nullopt;
}

image::Image new_image(const char* mode, std::uint32_t w = 5, std::uint32_t h = 4) {
    auto im = image::Image::new_(w, h, mode, 0);
    // EXPECT is used since the ASSERT macros return without a value and cannot stand in a function
    // that returns an image.
    EXPECT_TRUE(im) << mode;
    return *im;
}

image::Image from_bytes(const char* mode, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes) {
    auto im = image::Image::frombytes_with_data(mode, w, h, std::move(bytes));
    EXPECT_TRUE(im) << mode;
    return *im;
}

std::vector<std::uint8_t> pixels(const image::Image& im) {
    // Pending records are evaluated here, so a lazy result and an eager one can be compared in the
    // same way. For a "P" image the bytes are palette indices, not colours.
    const auto px = im.materialized_shared();
    EXPECT_TRUE(px);
    if (!px) return {};
    const auto b = (*px)->as_bytes();
    return {b.begin(), b.end()};
}

TEST(ImageFilters, BlursLowerToTheirRecords) {
    const auto im = new_image("RGB");
    // Without an argument the radius is 2.
    const auto gauss = record<P::GaussianBlur>(im, "im.gaussian_blur()");
    ASSERT_TRUE(gauss);
    EXPECT_EQ(gauss->radius, 2.0f);
    // Unequal radii give three box passes whose variances add up to that of the Gaussian, with the
    // outermost pixels weighted by the radius's fraction. For 1, the box 0.25, 1, 0.25 has
    // variance 0.5 / 1.5 = 1/3, and three passes make 1. For 3, radius 2.41667 has weight 5.8333
    // and variance 17.5 / 5.8333 = 3, and three passes make 9 = 3 squared.
    const auto xy = record<P::BoxBlurXY>(im, "im.gaussian_blur((1, 3))");
    ASSERT_TRUE(xy);
    EXPECT_EQ(xy->radius_x, 0.25f);
    EXPECT_EQ(xy->radius_y, 2.4166667f);
    EXPECT_EQ(xy->passes, 3u);
    // The two radii differ as doubles, but floats near 2 lie about 2.4e-7 apart, so both become
    // 2.0f and the pair is recorded as a single radius.
    const auto rounded = record<P::GaussianBlur>(im, "im.gaussian_blur((2, 2.0000000001))");
    ASSERT_TRUE(rounded);
    EXPECT_EQ(rounded->radius, 2.0f);

    const auto box = record<P::BoxBlur>(im, "im.box_blur(None)");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->radius, 2u);
    // The BoxBlur record holds a whole radius, so a fractional one takes the per-axis record, here
    // with a single pass.
    const auto frac = record<P::BoxBlurXY>(im, "im.box_blur(radius=1.5)");
    ASSERT_TRUE(frac);
    EXPECT_EQ(frac->radius_x, 1.5f);
    EXPECT_EQ(frac->radius_y, 1.5f);
    EXPECT_EQ(frac->passes, 1u);
}

TEST(ImageFilters, KernelAndNamedFilters) {
    const auto im = new_image("L");
    // The arguments are coefficients, scale, offset and size. None for the first two gives nine
    // ones and a scale of 9, which is their sum.
    const auto ones = record<P::Filter3x3>(im, "im.kernel_filter(None, None, 0, (3, 3))");
    ASSERT_TRUE(ones);
    EXPECT_EQ(ones->kernel, (pipeline::Kernel3{1, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(ones->scale, 9.0f);
    // An explicit scale of 0 is recorded as 0; it is not treated like None, which would have given
    // 9 here.
    const auto zero = record<P::Filter3x3>(im, "im.kernel_filter([1] * 9, 0, 0, (3, 3))");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->scale, 0.0f);
    // Any-sized mistakes in copying would show in the last entry: range(25) puts 24 at index 24.
    // It also shows that the coefficients need not be a list.
    const auto five = record<P::Filter5x5>(im, "im.kernel_filter(range(25), 2.5, -1.5, (5, 5))");
    ASSERT_TRUE(five);
    EXPECT_EQ(five->kernel[24], 24.0f);
    EXPECT_EQ(five->scale, 2.5f);
    EXPECT_EQ(five->offset, -1.5f);
    EXPECT_TRUE(record<P::Filter5x5>(im, "im.filter_name('BLUR')"));
    const auto emboss = record<P::Filter3x3>(im, "im.filter_name('EMBOSS')");
    ASSERT_TRUE(emboss);
    EXPECT_EQ(emboss->offset, 128.0f);
}

TEST(ImageFilters, RankFiltersLowerToTheirRecords) {
    const auto im = new_image("RGB");
    EXPECT_EQ(record<P::MinFilter>(im, "im.min_filter(None)")->size, 3u);
    EXPECT_EQ(record<P::MaxFilter>(im, "im.max_filter(5)")->size, 5u);
    EXPECT_EQ(record<P::MedianFilter>(im, "im.median_filter(size=1)")->size, 1u);
    // None stands for size 3 and rank 0, the smallest of the window's values.
    const auto rank = record<P::RankFilter>(im, "im.rank_filter(None, None)");
    ASSERT_TRUE(rank);
    EXPECT_EQ(rank->size, 3u);
    EXPECT_EQ(rank->rank, 0u);
    // A 3 by 3 window has nine values, ranked 0 to 8, so 8 is the highest rank accepted; the error
    // table below has 9 refused.
    EXPECT_EQ(record<P::RankFilter>(im, "im.rank_filter(3, 8)")->rank, 8u);
    // "F" and "I" images reach the rank filters.
    EXPECT_TRUE(record<P::MaxFilter>(new_image("F"), "im.max_filter(3)"));
    EXPECT_TRUE(record<P::MaxFilter>(new_image("I"), "im.max_filter(3)"));
}

TEST(ImageFilters, ErrorsInOrder) {
    struct Case {
        const char* mode;
        const char* expr;
        // The whole text is compared, type and message, or "<no error>" when the call has to
        // succeed.
        const char* want;
    };
    // Many rows break two rules at once, so the message tells which check runs first. On "P",
    // min_filter(-1) reports the kernel size but min_filter(4) the palette: the negative size is
    // refused before the mode is looked at, the even size after it. For box_blur(-1) the mode
    // comes first, as "F" shows against "L". A size of 2**32 fails in the conversion of the
    // argument, while 65537 converts and is then refused as a filter size.
    const Case cases[] = {
        {"P", "im.filter_name('BLUR')", "ValueError: cannot filter palette images"},
        {"F", "im.filter_name('BLUR')", "ValueError: image has wrong mode"},
        {"L", "im.filter_name('blur')", "NotImplementedError: Filter 'blur' not yet implemented"},
        {"P", "im.kernel_filter(None, None, 0, (4, 4))", "ValueError: cannot filter palette images"},
        {"L", "im.kernel_filter(None, None, 0, (3, 5))", "ValueError: bad kernel size"},
        {"L", "im.kernel_filter([1] * 10, None, 0, (3, 3))", "ValueError: not enough coefficients in kernel"},
        {"PA", "im.gaussian_blur(1)", "ValueError: image has wrong mode"},
        {"PA", "im.box_blur(1)", "<no error>"},
        {"L", "im.box_blur(-1)", "ValueError: radius must be >= 0"},
        {"F", "im.box_blur(-1)", "ValueError: image has wrong mode"},
        {"P", "im.min_filter(-1)", "ValueError: bad kernel size"},
        {"P", "im.min_filter(4)", "ValueError: cannot filter palette images"},
        {"F", "im.min_filter(4)", "ValueError: bad filter size"},
        {"L", "im.median_filter(65537)", "ValueError: bad filter size"},
        {"L", "im.median_filter(2**32)", "OverflowError: Python int too large to convert to C ssize_t"},
        {"L", "im.rank_filter(3, 9)", "ValueError: bad rank value"},
        {"F", "im.rank_filter(3, -1)", "ValueError: bad rank value"},
        {"P", "im.validate_filter('Mode')", "<no error>"},
        {"P", "im.validate_filter('Kernel')", "ValueError: cannot filter palette images"},
        {"P", "im.unsharp_mask(2, 150, 3)", "ValueError: image has wrong mode"},
        {"I", "im.unsharp_mask(2, 150, 3)", "ValueError: image has wrong mode"},
        {"F", "im.mode_filter(3)", "ValueError: image has wrong mode"},
        {"I", "im.mode_filter(3)", "ValueError: image has wrong mode"},
        {"I;16", "im.mode_filter(3)", "ValueError: image has wrong mode"},
        {"L", "im.mode_filter(2**32)", "OverflowError: Python int too large to convert to C ssize_t"},
        // Image.filter checks the name of the filter object: its str `name`, else its class name.
        {"F", "im.filter(type('MinFilter', (), {'_apply': lambda self, i: i}))", "<no error>"},
        {"F", "im.filter(type('F', (), {'name': 'Mode', '_apply': lambda self, i: i}))",
         "ValueError: image has wrong mode"},
        {"P", "im.filter(type('F', (), {'name': 'Mode', '_apply': lambda self, i: i}))", "<no error>"},
        {"P", "im.filter(type('Mode', (), {'name': 3, '_apply': lambda self, i: i}))", "<no error>"},
        {"P", "im.filter(type('F', (), {'name': None})())", "ValueError: cannot filter palette images"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(new_image(c.mode), c.expr), c.want) << c.mode << " " << c.expr;
}

TEST(ImageFilters, ModeFilterPixels) {
    // One pixel of 200 sits in the middle, at 2 * 5 + 2 = 12. Each 3 by 3 window that holds it
    // also holds eight pixels of 40, so the most frequent value is 40 everywhere.
    std::vector<std::uint8_t> flat(25, 40);
    flat[12] = 200;
    const auto l = result_image(from_bytes("L", 5, 5, flat), "im.mode_filter(3)");
    ASSERT_TRUE(l);
    EXPECT_EQ(*l->mode(), "L");
    EXPECT_EQ(pixels(*l), std::vector<std::uint8_t>(25, 40));
    // A negative size is no error: the pixels come back unchanged, with the 200 still in place.
    const auto copy = result_image(from_bytes("L", 5, 5, flat), "im.mode_filter(-5)");
    ASSERT_TRUE(copy);
    EXPECT_EQ(pixels(*copy), flat);

    auto p = from_bytes("L", 5, 5, flat);
    // Attaching a palette of 256 * 3 = 768 bytes turns the "L" image into a "P" one. The filter
    // then has to work on the indices and carry the palette over to its result.
    ASSERT_TRUE(p.putpalette(std::vector<std::uint8_t>(768, 7), "RGB"));
    const auto pr = result_image(p, "im.mode_filter(None)");
    ASSERT_TRUE(pr);
    EXPECT_EQ(*pr->mode(), "P");
    EXPECT_EQ(pr->palette(), p.palette());
    EXPECT_EQ(pixels(*pr), std::vector<std::uint8_t>(25, 40));
}

TEST(ImageFilters, UnsharpMaskBlendsAgainstTheBlur) {
    // A two-pixel image whose Gaussian blur takes the first pixel from 100 to 90:
    // the worked example, d = 10 and 100 + 15 = 115.
    std::optional<std::uint8_t> partner;
    // The second pixel is searched for rather than written down, so the example does not depend on
    // the exact weights of the blur. x is an int because a byte could never reach 256 and end the
    // loop.
    for (int x = 0; x < 256 && !partner; ++x) {
        const auto im = from_bytes("L", 2, 1, {100, static_cast<std::uint8_t>(x)});
        const auto blurred = result_image(im, "im.gaussian_blur(2)");
        ASSERT_TRUE(blurred);
        if (pixels(*blurred)[0] == 90) partner = static_cast<std::uint8_t>(x);
    }
    ASSERT_TRUE(partner);
    const auto im = from_bytes("L", 2, 1, {100, *partner});
    // The difference of 10 exceeds the threshold of 3, and 150 percent of it is 15.
    const auto sharp = result_image(im, "im.unsharp_mask(2, 150, 3)");
    ASSERT_TRUE(sharp);
    EXPECT_EQ(pixels(*sharp)[0], 115);

    // Every byte follows the rule against the blur, for every mode the check admits.
    for (const char* mode : {"L", "LA", "RGB", "RGBA", "CMYK"}) {
        // This image only serves to tell how many bytes the mode needs: 9 * 7 * 3 = 189 for "RGB",
        // for example.
        const auto src = new_image(mode, 9, 7);
        std::vector<std::uint8_t> bytes(pixels(src).size());
        // 251 is prime, so the first 251 bytes all differ and neighbouring samples are far from
        // flat, which gives the blur something to change.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 % 251);
        const auto im2 = from_bytes(mode, 9, 7, bytes);
        const auto blur = result_image(im2, "im.gaussian_blur(1.5)");
        const auto out = result_image(im2, "im.unsharp_mask(1.5, None, 0)");
        ASSERT_TRUE(blur && out);
        EXPECT_EQ(*out->mode(), mode);
        const auto b = pixels(*blur);
        std::vector<std::uint8_t> want(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The expected bytes come from the library's own sample function, so this part checks
            // what surrounds it: that the mask uses the same blur as gaussian_blur, that a percent
            // of None means 150, and that every channel is treated alike. The arithmetic itself is
            // checked by the example above.
            want[i] = compute::pool_cpu::ops::unsharp_blend::unsharp_sample(bytes[i], b[i], 150, 0);
        }
        EXPECT_EQ(pixels(*out), want) << mode;
    }

    // "RGB" decoded at 16 bits passes the mode check; its samples are not bytes.
    auto rgb16 = raster::buffer::Rgb16Buffer::new_(3, 3);
    ASSERT_TRUE(rgb16);
    EXPECT_EQ(error_of(image::Image::from_dynamic(std::move(*rgb16)), "im.unsharp_mask(None, None, None)"),
              "ValueError: image has wrong mode");
}

}  // namespace
}  // namespace zarvel::_core
