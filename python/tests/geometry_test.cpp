// The geometry methods called through the Image type inside the embedded
// interpreter, on library images Python cannot make yet ("P", "F", "LA"): the
// records they append, the pixels those give, in-place thumbnails and borrows.

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "py_test_util.hpp"
#include "binding/binding.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "errors.hpp"
#include "image/image.hpp"
#include "pending_op.hpp"
#include "py_image.hpp"

namespace zarvel::_core {
namespace {

using zarvel::test::raised;
using zarvel::test::utf8;

using binding::Borrow;
using binding::PyRef;
using image::Image;
using pipeline::PipelineOp;
namespace geo = compute::pool_cpu::ops::geometry;

// One dict, built on the first call and never released, is the namespace of each evaluated
// expression. Names bound in one test therefore stay visible in later ones, which is why the tests
// bind distinct names.
PyObject* globals() {
    static PyObject* g = [] {
        PyObject* d = PyDict_New();
        PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
        PyDict_SetItemString(d, "Image", image_type());
        return d;
    }();
    return g;
}

// Binds `name` to a new Image object holding `im`; the object stays in the globals.
PyObject* bind(const char* name, Image im) {
    PyRef obj(wrap_image(std::move(im)));
    // The dict takes its own reference, so the object outlives `obj`. The returned pointer is
    // borrowed and lasts until the same name is bound again.
    PyDict_SetItemString(globals(), name, obj.get());
    return obj.get();  // kept alive by the globals
}

// Goes through Python's eval, so it takes an expression, not a statement. When the expression
// raises, the result is null and the exception is left pending for the caller to read with
// raised().
PyRef run(const std::string& expr) {
    PyRef builtins(PyImport_ImportModule("builtins"));
    return PyRef(PyObject_CallMethod(builtins.get(), "eval", "sO", expr.c_str(), globals()));
}

// The error an expression raises, or "<no error>".
std::string error_of(const std::string& expr) {
    PyRef v = run(expr);
    if (v) return "<no error>";
    return raised();
}

// The library image of an expression's result.
Image result(const std::string& expr) {
    PyRef v = run(expr);
    if (!v) {
        ADD_FAILURE() << expr << ": " << raised();
        return Image();
    }
    // The Image is copied out before `v` drops what may be the last reference to its owner.
    return as_image(v.get())->value;
}

// The last record of the pending pipeline, or null when there is no pipeline, it is empty, or its
// last record is of another kind. The pointer leads into the pipeline's own storage, so that must
// outlive it.
template <class T>
const T* newest(const Image& im) {
    const auto* p = im.pipeline();
    if (!p || p->ops.as_slice().empty()) return nullptr;
    return p->ops.as_slice().back().template get_if<T>();
}

// A copy of the newest record of an expression's result, of kind T.
template <class T>
T record(const std::string& expr) {
    // Held in a named local because `r` points into its pipeline until the record is copied out.
    const Image im = result(expr);
    const T* r = newest<T>(im);
    if (!r) {
        ADD_FAILURE() << expr << ": no " << pipeline::op_kind_name(T::KIND) << " record";
        return T{};
    }
    return *r;
}

std::vector<std::uint8_t> bytes(const raster::dynamic::DynamicImage& d) {
    return {d.as_bytes().begin(), d.as_bytes().end()};
}
std::vector<std::uint8_t> bytes(const Image& im) { return bytes(**im.materialized_shared()); }

// Each index counts up row by row, so pixel (x, y) holds y * w + x, wrapping past 255. The values
// tell where a pixel came from after a geometry step.
Image paletted(std::uint32_t w, std::uint32_t h) {
    Image p = *Image::new_palette_index(w, h, 0);
    auto& d = std::get<image::PalettedData>(p.data_mut());
    auto idx = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h);
    for (std::size_t i = 0; i < idx->size(); ++i) (*idx)[i] = static_cast<std::uint8_t>(i);
    d.indices = std::move(idx);
    d.palette = {1, 2, 3, 4, 5, 6};
    return p;
}

// Steps of 7 wrap modulo 256 without repeating within 256 bytes, so in the small images used here
// each byte is different and a misplaced one shows.
Image ramp_rgb(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> s(std::size_t{w} * h * 3);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7);
    return Image::from_dynamic(*raster::buffer::Rgb8Buffer::from_raw(w, h, std::move(s)));
}

TEST(GeometryMethods, PaletteImagesTakeNearestAndKeepTheirPalette) {
    bind("p", paletted(4, 3));
    // Filter 3 is asked for, but 0 is recorded.
    EXPECT_EQ(record<PipelineOp::Rotate>("p.rotate(45, 3)").filter, 0);
    EXPECT_TRUE(record<PipelineOp::Rotate>("p.rotate(45, 3)").nearest_only);
    EXPECT_EQ(record<PipelineOp::Resize>("p.resize((8, 6))").filter, 0);
    EXPECT_EQ(record<PipelineOp::Transform>("p.transform((2, 2), 0, [1, 0, 0, 0, 1, 0], resample=2)").filter, 0);
    EXPECT_EQ(error_of("p.reduce(2, None)"), "ValueError: image has wrong mode");
    // A factor of 1 passes where 2 is refused, and still appends a record.
    EXPECT_EQ(result("p.reduce(1, None)").pipeline()->ops.as_slice().back().kind(), pipeline::PipelineOpKind::Reduce);

    // Transposed on the index plane (the lock is given away for this state).
    const Image t = result("p.transpose(2)");
    EXPECT_EQ(newest<PipelineOp::Transpose>(t)->method, 2);
    // The source rows are 0-3, 4-7 and 8-11. The result is 3 wide and 4 high, and its first row is
    // the source's last column, 3, 7, 11: a quarter turn counterclockwise.
    EXPECT_EQ(bytes(t), (std::vector<std::uint8_t>{3, 7, 11, 2, 6, 10, 1, 5, 9, 0, 4, 8}));
    EXPECT_EQ(*t.mode(), "P");

    // Outside the image: index 0, the palette kept.
    const Image c = result("p.crop((-1, 1, 2, 3))");
    // The box spans x -1 to 1 and y 1 to 2, so each row starts with one outside pixel, followed by
    // 4, 5 and then 8, 9.
    EXPECT_EQ(bytes(c), (std::vector<std::uint8_t>{0, 4, 5, 0, 8, 9}));
    EXPECT_EQ(c.palette(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(GeometryMethods, ThumbnailReplacesTheReceiver) {
    PyObject* obj = bind("pt", paletted(30, 20));
    ASSERT_TRUE(run("pt.thumbnail((10, 10), 3)"));
    const auto* rec = newest<PipelineOp::Thumbnail>(as_image(obj)->value);
    ASSERT_NE(rec, nullptr);
    // 30x20 fitted into 10x10 keeps its ratio: the height is 10 * 20 / 30 = 6.67, rounded to 7.
    EXPECT_EQ((std::vector<std::uint32_t>{rec->filter, rec->width, rec->height}), (std::vector<std::uint32_t>{0, 10, 7}));
    // A failing call leaves the object as it was.
    EXPECT_EQ(error_of("pt.thumbnail((0, 3))"), "ZeroDivisionError: division by zero");
    // Compares addresses: the same record must still be the newest, neither replaced nor followed
    // by another.
    EXPECT_EQ(newest<PipelineOp::Thumbnail>(as_image(obj)->value), rec);
}

TEST(GeometryMethods, FillColoursByMode) {
    bind("la", *Image::new_(3, 3, "LA", 0));
    bind("f", Image::from_dynamic(*raster::buffer::Rgba8Buffer::new_(10, 10), "F"));
    bind("rgba", *Image::new_(3, 3, "RGBA", 0));
    // The first band goes into the low byte. Here 10 (0x0A) fills the three low bytes and alpha 20
    // (0x14) the top one.
    EXPECT_EQ(*record<PipelineOp::Rotate>("la.rotate(45, 0, fillcolor=(10, 20))").fill, 0x140A0A0Au);
    // For "F" the fill carries the bit pattern of the 32-bit float, not a converted integer.
    EXPECT_EQ(record<PipelineOp::Transform>("f.transform((2, 2), 0, [1, 0, 0, 0, 1, 0], fillcolor=(2.5,))").fill,
              std::bit_cast<std::uint32_t>(2.5f));
    // Three values on an RGBA image get an opaque alpha, 0xFF, in the top byte.
    EXPECT_EQ(record<PipelineOp::Transform>("rgba.transform((2, 2), 0, (1, 0, 0, 0, 1, 0), fillcolor=[1, 2, 3])").fill,
              0xFF030201u);
    EXPECT_EQ(error_of("rgba.transform((2, 2), 0, [1, 0, 0, 0, 1, 0], fillcolor=[1.5])"),
              "TypeError: 'float' object cannot be interpreted as an integer");
    EXPECT_EQ(error_of("f.transform((2, 2), 0, [1, 0, 0, 0, 1, 0], fillcolor=(1.0, 2.0))"),
              "TypeError: must be real number, not tuple");
    EXPECT_TRUE(record<PipelineOp::Transform>("rgba.transform((2, 2), 0, [1, 0, 0, 0, 1, 0])").fillcolor_absent);
}

TEST(GeometryMethods, MeshForms) {
    bind("m", ramp_rgb(4, 4));
    const auto pairs =
        record<PipelineOp::Transform>("m.transform((2, 2), 4, [((0, 0, 2, 2), (0, 0, 0, 4, 4, 4, 4, 0))])");
    ASSERT_TRUE(pairs.data);
    // The box's 4 numbers and the quad's 8 are flattened into one run of 12.
    EXPECT_EQ(*pairs.data, (std::vector<double>{0, 0, 2, 2, 0, 0, 0, 4, 4, 4, 4, 0}));
    // Method 4 was passed, but 3 is recorded.
    EXPECT_EQ(pairs.method, 3);
    const auto nested = record<PipelineOp::Transform>("m.transform((2, 2), 4, [[[0, 0, 2, 2], [0, 0, 0, 4, 4, 4, 4, 0]]])");
    ASSERT_TRUE(nested.data);
    EXPECT_EQ(nested.data->size(), 12u);
    EXPECT_EQ(error_of("m.transform((2, 2), 4, [[[0, 0, 2, 2]]])"),
              "ValueError: not enough values to unpack (expected 2, got 1)");
}

TEST(GeometryMethods, FloatNearestCopyAndResizePixels) {
    const Image f = Image::from_dynamic(*raster::buffer::Rgba8Buffer::new_(10, 10), "F");
    bind("fc", f);
    const Image copy = result("fc.resize((10, 10), 0, (0.2, 0.2, 10, 10))");
    // A nearest resize to the same size gives a loaded image at once, with no pending record,
    // despite the fractional box.
    ASSERT_EQ(copy.state(), image::ImageState::Loaded);
    EXPECT_EQ(copy.loaded()->pixels, f.loaded()->pixels);

    const Image src = ramp_rgb(9, 6);
    bind("src", src);
    const Image r = result("src.resize((5, 7), 1)");
    // Filter 1 in the Python call corresponds to 3 in the direct call, which serves as the
    // reference for the pixels.
    EXPECT_EQ(bytes(r), bytes(*geo::execute_resize(**src.materialized_shared(), 5, 7, 3, std::nullopt)));
    const Image rot = result("src.rotate(30, 2, expand=True, fillcolor=(9, 8, 7))");
    // The record is taken from the result itself, so this checks that it is carried out
    // faithfully, not that its fields are right.
    EXPECT_EQ(bytes(rot), bytes(*geo::execute_rotate(**src.materialized_shared(),
                                                     rot.pipeline()->ops.as_slice().back(), std::nullopt)));
}

TEST(GeometryMethods, BorrowConflicts) {
    PyObject* obj = bind("busy", ramp_rgb(4, 4));
    {
        // A shared borrow blocks the in-place thumbnail but lets crop read. The enclosing block
        // ends it before the exclusive one is tried.
        Borrow shared = Borrow::try_shared(as_image(obj)->flag);
        ASSERT_TRUE(shared);
        EXPECT_EQ(error_of("busy.thumbnail((1, 1))"), "RuntimeError: Already borrowed");
        EXPECT_EQ(error_of("busy.crop(None).size"), "<no error>");
    }
    {
        // While this is held even calls that only read the receiver are refused, including a
        // rotation by 0.
        Borrow exclusive = Borrow::try_exclusive(as_image(obj)->flag);
        ASSERT_TRUE(exclusive);
        EXPECT_EQ(error_of("busy.crop(None)"), "RuntimeError: Already mutably borrowed");
        EXPECT_EQ(error_of("busy.rotate(0)"), "RuntimeError: Already mutably borrowed");
    }
}

}  // namespace
}  // namespace zarvel::_core
