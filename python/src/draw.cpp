// The Python drawing classes: `Outline`, the path builder, and `ImageDraw`,
// whose shape methods append pending drawing records to the image it holds.

#include "draw.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "binding/extract.hpp"
#include "binding/log_bridge.hpp"
#include "convert.hpp"
#include "convert_io.hpp"
#include "draw/mod.hpp"
#include "errors.hpp"
#include "font/mod.hpp"
#include "image_font.hpp"
#include "internal.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::Borrow;
using binding::CallableKind;
using binding::FunctionTable;
using binding::PyRef;
using draw::DrawColorInput;
using draw::DrawPointsInput;
using draw::Ink;
using draw::OptionalInk;
using pipeline::PipelineOp;
using pipeline::Point;

namespace {

using PyOutline = binding::NativeObject<std::vector<Point>>;
using PyDraw = binding::NativeObject<draw::Draw>;

// Implements two Python classes: one wraps a list of points, the other a draw::Draw. Shape methods
// convert their arguments in a fixed order, which decides the error a caller sees, and then add
// records inside `drawing`, which holds the exclusive borrow and completes the call as a unit.
// Text and bitmaps are composed through `compose_label` instead, after the font work is finished.
// Measuring methods share the text argument parsing but leave the image alone. Images handed out
// while pending keep a link to their drawing object, which the functions near the end follow and
// drop.
PyOutline* as_outline(PyObject* o) noexcept { return binding::native<std::vector<Point>>(o); }
PyDraw* as_draw(PyObject* o) noexcept { return binding::native<draw::Draw>(o); }

// Truncation toward zero into 32 bits, saturating; NaN gives 0.
std::int32_t trunc_i32(double v) noexcept {
    // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
    // which is undefined for it. The limits are exact as doubles, so 2147483647.5 saturates
    // instead of overflowing the cast, while -1.9 gives -1.
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

std::int32_t trunc_i32(float v) noexcept { return trunc_i32(static_cast<double>(v)); }

// ---- Outline ----

void close_outline(std::vector<Point>& points) {
    // Fewer than three points stay as they are. Closing twice adds nothing, because after the
    // first time the last point equals the first: (0,0), (4,0), (4,4) gains (0,0) once.
    if (points.size() >= 3 && points.back() != points.front()) points.push_back(points.front());
}

PyObject* outline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static constinit binding::ConstructorSignature sig("__new__()", "Outline");
    if (!sig.bind(args, kwargs, {})) return nullptr;
    try {
        // A new outline has no points, so `curve` fails on it until `move` or `line` has supplied
        // a current point. The allocation failure is caught here because this function is noexcept
        // and is entered from C.
        return binding::new_native(type, std::vector<Point>{});
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
        return nullptr;
    }
}

std::optional<Point> point_arguments(const Args& args) {
    // x is converted and noted completely before y is touched, so when both are bad the error
    // names x.
    auto x = binding::noted(binding::to_i32(args[0]), "x");
    if (!x) return std::nullopt;
    auto y = binding::noted(binding::to_i32(args[1]), "y");
    if (!y) return std::nullopt;
    return Point{*x, *y};
}

PyObject* outline_move(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_outline(self)->flag);
    if (!b) return nullptr;
    auto p = point_arguments(args);
    if (!p) return nullptr;
    auto& points = as_outline(self)->value;
    // The old path is dropped only after both coordinates have converted, so a failed `move`
    // leaves the outline as it was.
    points.clear();
    points.push_back(*p);
    Py_RETURN_NONE;
}

PyObject* outline_line(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_outline(self)->flag);
    if (!b) return nullptr;
    auto p = point_arguments(args);
    if (!p) return nullptr;
    // No current point is required: on an empty outline this point simply becomes the first one,
    // which `curve` can then start from.
    as_outline(self)->value.push_back(*p);
    Py_RETURN_NONE;
}

// One coordinate of the cubic at t; every operation rounds to f32 on its own.
float bezier(float p0, float p1, float p2, float p3, float t) {
    const float t2 = t * t;
    const float t3 = t * t2;
    const float u = 1.0f - t;
    const float u2 = u * u;
    const float u3 = u * u2;
    // The Bernstein form p0·u³ + 3(p1·t·u² + p2·t²·u) + p3·t³ with u = 1 - t. The grouping is part
    // of the result, since regrouping float operations can change the last bit and so the pixel.
    // With 0, 0, 8, 8 at t = 0.5 the terms are 1 + (0 + 1·3) = 4.
    return (p3 * t3) + ((p0 * u3) + ((((p1 * t) * u2) + ((p2 * t2) * u)) * 3.0f));
}

PyObject* outline_curve(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_outline(self)->flag);
    if (!b) return nullptr;
    static constexpr const char* NAMES[6] = {"x1", "y1", "x2", "y2", "x3", "y3"};
    float c[6];
    for (int i = 0; i < 6; ++i) {
        auto v = binding::noted(binding::to_f64(args[i]), NAMES[i]);
        if (!v) return nullptr;
        c[i] = static_cast<float>(*v);
    }
    auto& points = as_outline(self)->value;
    // Tested after the six numbers are converted, so a bad coordinate is reported ahead of a
    // missing current point.
    if (points.empty()) {
        binding::raise(PyExc_ValueError, "outline has no current point");
        return nullptr;
    }
    // The start is copied out before the loop, because `back()` changes with each point added
    // there.
    const float x0 = static_cast<float>(points.back().x);
    const float y0 = static_cast<float>(points.back().y);
    points.reserve(points.size() + 32);
    // The curve becomes 32 straight steps. j starts at 1 since the point for t = 0 is already the
    // last one in the list, and at j = 32 t is exactly 1, which lands on (x3, y3).
    for (int j = 1; j <= 32; ++j) {
        const float t = static_cast<float>(j) / 32.0f;
        const float x = bezier(x0, c[0], c[2], c[4], t);
        const float y = bezier(y0, c[1], c[3], c[5], t);
        // Adding 0.5 before the truncation rounds non-negative coordinates to the nearest pixel:
        // 2.6 becomes 3.1 and gives 3, 2.4 becomes 2.9 and gives 2.
        points.push_back({trunc_i32(x + 0.5f), trunc_i32(y + 0.5f)});
    }
    Py_RETURN_NONE;
}

PyObject* outline_close(PyObject* self, const Args&) {
    Borrow b = Borrow::exclusive(as_outline(self)->flag);
    if (!b) return nullptr;
    // The closing point is stored in the outline itself, so a later `line` or `curve` goes on from
    // the first point of the path.
    close_outline(as_outline(self)->value);
    Py_RETURN_NONE;
}

// ---- argument conversion ----

// Never raises: each failed attempt is cleared before the next.
DrawColorInput colour_input(PyObject* o) {
    if (!given(o)) return std::monostate{};
    if (PyUnicode_Check(o)) {
        if (auto s = binding::to_str(o)) return *s;
        PyErr_Clear();
    }
    // Integers are tried before floats so that an int stays an integer input; a double is a
    // different alternative of the variant. A str whose text could not be read also comes through
    // here, with its error already cleared.
    if (auto v = binding::to_i64(o)) return *v;
    PyErr_Clear();
    if (auto v = binding::to_f64(o)) return *v;
    PyErr_Clear();
    // A str is itself a Python sequence, so it is kept away from the list attempt.
    if (!PyUnicode_Check(o)) {
        if (auto v = binding::to_i64_list(o)) return *v;
        PyErr_Clear();
    }
    // Reached with no Python error set. The value records that nothing matched, and the colour
    // resolution that receives it decides what comes of that.
    return draw::UnsupportedColor{};
}

// A sequence other than str whose items all convert to 32-bit ints.
std::optional<std::vector<std::int32_t>> i32_list(PyObject* o) {
    auto v = binding::to_i64_list(o);
    if (!v) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::vector<std::int32_t> out;
    out.reserve(v->size());
    for (std::int64_t x : *v) {
        // Returns without setting an error, just as the failed conversion above clears its own.
        // Callers can therefore try the next form at once. One item out of range rejects the whole
        // list: [1, 2147483648] gives nullopt.
        if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::int32_t>(x));
    }
    return out;
}

std::optional<std::vector<std::vector<std::int32_t>>> i32_pairs(PyObject* o) {
    // A str would pass the sequence check, hence the separate test. As in `i32_list`, nullopt
    // leaves no Python error behind.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::nullopt;
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::vector<std::vector<std::int32_t>> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item(PySequence_GetItem(o, i));
        if (!item) {
            PyErr_Clear();
            return std::nullopt;
        }
        // The inner lists may have any length; having two items each is not checked here, so [(1,
        // 2, 3)] is passed on as one list of three.
        auto inner = i32_list(item.get());
        if (!inner) return std::nullopt;
        out.push_back(std::move(*inner));
    }
    return out;
}

bool list_or_tuple(PyObject* o) { return PyList_Check(o) || PyTuple_Check(o); }

DrawPointsInput points_input(PyObject* o) {
    // The flat form goes first: [0, 0, 5, 5] matches it, while [(0, 0), (5, 5)] fails on its first
    // item and is read as pairs. Only a list or tuple that fits neither becomes OtherSequence;
    // other objects, a str among them, end as NotSequence.
    if (auto flat = i32_list(o)) return std::move(*flat);
    if (auto pairs = i32_pairs(o)) return std::move(*pairs);
    if (list_or_tuple(o)) return draw::OtherSequence{};
    return draw::NotSequence{};
}

// Box arguments try pairs first and are never "not a sequence".
DrawPointsInput box_input(PyObject* o) {
    // With pairs first, an empty sequence yields an empty list of pairs and not an empty flat
    // list.
    if (auto pairs = i32_pairs(o)) return std::move(*pairs);
    if (auto flat = i32_list(o)) return std::move(*flat);
    return draw::OtherSequence{};
}

// Omitted or None gives `absent`.
std::optional<std::uint32_t> width_argument(PyObject* o, std::uint32_t absent = 1) {
    // Only a missing width or None takes the default; an explicit 0 is converted and passed on as
    // 0.
    if (!given(o)) return absent;
    return binding::noted(binding::to_u32(o), "width");
}

std::optional<double> float_argument(PyObject* o, const char* param) {
    // An omitted argument arrives as null, so None stands in for it to give the converter a real
    // object to work on.
    if (o == nullptr) o = Py_None;
    return binding::noted(binding::to_f64(o), param);
}

// A given colour resolved for the drawing mode into `out`; absent stays absent.
bool optional_ink(const draw::Draw& d, PyObject* o, OptionalInk& out) {
    // `out` is emptied first, so true with an empty `out` means that no colour was given, and
    // false means that the colour could not be resolved. Callers must test the return value before
    // they look at `out`.
    out.reset();
    if (!given(o)) return true;
    auto ink = check(d.color_with_input(colour_input(o)));
    if (ink) out = *ink;
    return ink.has_value();
}

// Methods that always need an ink resolve an absent colour as the None input.
std::optional<Ink> needed_ink(const draw::Draw& d, PyObject* o) { return check(d.color_with_input(colour_input(o))); }

std::optional<std::array<std::int32_t, 4>> box_argument(PyObject* o) {
    return check(draw::normalize_draw_box(box_input(o)));
}

bool ordered(const std::array<std::int32_t, 4>& b) {
    // Equal edges pass, so a box such as (5, 5, 5, 5) is accepted. x is tested first: (6, 9, 5, 2)
    // is wrong in both directions and reports x1.
    if (b[2] < b[0]) {
        binding::raise(PyExc_ValueError, "x1 must be greater than or equal to x0");
        return false;
    }
    if (b[3] < b[1]) {
        binding::raise(PyExc_ValueError, "y1 must be greater than or equal to y0");
        return false;
    }
    return true;
}

// Runs `body(draw)` under the exclusive borrow of the context.
template <class F>
PyObject* drawing(PyObject* self, F&& body) {
    // Held for the whole body, including the conversion of the arguments, so a conflicting call is
    // refused before its arguments are read.
    Borrow b = Borrow::exclusive(as_draw(self)->flag);
    if (!b) return nullptr;
    // A call's records reach the image together or not at all.
    draw::Draw::Call call(as_draw(self)->value);
    // A body returns false with the Python error set, and leaving here skips `done()`. Returning
    // true without having added a record is fine: a line with fewer than two points does so and
    // still gives None.
    if (!body(as_draw(self)->value)) return nullptr;
    call.done();
    Py_RETURN_NONE;
}

// Whether an image holds its pixels: nothing to evaluate.
bool concrete(const image::Image& im) { return im.loaded() != nullptr || im.paletted() != nullptr; }

// Composes a label (text, a stamped mask) into the context's image. A concrete image is written
// at once, keeping the lock, into pixels it holds alone (copied once first where another image
// still shares them): a label costs the pixels it composes, and a fork or another thread finds
// the image as it was or as changed. A pending one is evaluated with the lock released, aside
// (its pixels leave its own result where only it holds them), and composed into a copy of the
// context put in place once the lock is back.
template <class F>
Status compose_label(draw::Draw& d, F&& compose) {
    // `compose` may be handed `d` itself or the separate copy below. It must therefore write
    // through its parameter and not through a captured draw object.
    if (concrete(d.image())) return compose(d);
    std::optional<draw::Draw> work;
    // The interpreter lock is released inside, so `compose` must not touch Python objects. The
    // caller still holds the exclusive borrow of the ImageDraw, which keeps calls from other
    // threads off `d` in the meantime.
    Status s = binding::without_gil([&]() -> Status {
        work.emplace(ZV_TRY(d.evaluated_aside()));
        return compose(*work);
    });
    // The result is moved in only on success and only after the lock is held again, so other
    // Python threads do not meet a half-replaced context.
    if (s) d = std::move(*work);
    return s;
}

// ---- ImageDraw ----

PyObject* make_draw(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static constinit binding::ConstructorSignature sig("__new__(image, mode=None)", "ImageDraw");
    PyObject* slots[2] = {nullptr, nullptr};
    if (!sig.bind(args, kwargs, slots)) return nullptr;
    try {
        PyObject* image_type_object = image_type();
        if (!image_type_object) return nullptr;
        // Subclasses of Image pass this check. It has to come before `as_image`, which treats the
        // object's memory as a native image without asking.
        if (!PyObject_TypeCheck(slots[0], reinterpret_cast<PyTypeObject*>(image_type_object))) {
            binding::raise(PyExc_TypeError,
                           "'" + type_name_or_object(slots[0]) + "' object cannot be converted to 'Image'");
            binding::note_while_processing("image");
            return nullptr;
        }
        std::optional<std::string> mode;
        if (given(slots[1])) {
            mode = binding::noted(binding::to_str(slots[1]), "mode");
            if (!mode) return nullptr;
        }
        std::optional<image::Image> clone;
        {
            // The shared borrow ends with this block. Reading the mode and building the context
            // below work on the copy, so the caller's image is not kept borrowed while it may be
            // evaluated.
            Borrow b = Borrow::shared(as_image(slots[0])->flag);
            if (!b) return nullptr;
            clone = as_image(slots[0])->value;
        }
        // Read here, so that Draw::new_ finds the mode at hand; its own error comes before the
        // comparison with a given mode.
        if (auto m = mode_of(*clone); !m && mode) return map_error(std::move(m).error());
        auto d = check(draw::Draw::new_(*clone, std::move(mode)));
        if (!d) return nullptr;
        return binding::new_native(type, std::move(*d));
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
        return nullptr;
    }
}

// Reading the image's mode may evaluate it, which may log.
PyObject* draw_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return binding::end_call(make_draw(type, args, kwargs));
}

PyObject* draw_image_getter(PyObject* self) {
    // An image handed out again is read between drawings: where its drawings only write into
    // pixels it alone holds, they are written there first (`Image::load_in_place`), and the copy
    // handed out shares them, so the next drawings write in place again. The first is handed out
    // pending, as drawn (a pin then runs the drawings). A failure is left to the read.
    draw::Draw& drawn = as_draw(self)->value;
    // Settling is optional: if another call has the context, this step is skipped without an
    // error. `e` must be gone before the shared borrow below, which would otherwise conflict with
    // it; its scope is this `if` statement.
    if (Borrow e = Borrow::try_exclusive(as_draw(self)->flag); e) {
        if (drawn.handed_out()) (void)settle_held_writes(drawn);
        drawn.note_handed_out();
    }
    Borrow b = Borrow::shared(as_draw(self)->flag);
    if (!b) return nullptr;
    const draw::Draw& d = as_draw(self)->value;
    image::Image clone = d.image();
    // A context drawing in RGB must hand out an RGB image. When the copy has another mode, its
    // pixels are evaluated with the lock released and converted to 8-bit RGB, and the result is a
    // new image built from pixels. A mode that cannot be read also takes this path, so the
    // evaluation reports the error.
    if (d.image_mode() == "RGB") {
        auto m = mode_of(clone);
        if (!m || *m != "RGB") {
            auto pixels = binding::without_gil([&] { return clone.materialized_shared_for_ops(); });
            if (!pixels) return map_error(std::move(pixels).error());
            clone = image::Image::from_dynamic(raster::dynamic::DynamicImage((*pixels)->to_rgb8()), std::nullopt);
        }
    }
    // Noted before the move on the next line, after which `clone` can no longer be asked.
    const bool pending = clone.pipeline() != nullptr;
    PyObject* out = wrap_image(std::move(clone));
    // A pending image owns a reference to the ImageDraw it came from, so the context outlives it
    // if needed. `list_twin` follows this link, and `drop_finished_twin` releases it once the
    // image is no longer pending.
    if (out != nullptr && pending) as_image(out)->handed_by = Py_NewRef(self);
    return out;
}

PyObject* draw_line(PyObject* self, const Args& args) {
    return drawing(self, [&](draw::Draw& d) {
        // An omitted width draws hairlines; None asks for the default of one.
        auto width = args[2] == nullptr ? std::optional<std::uint32_t>(0) : width_argument(args[2]);
        if (!width) return false;
        std::optional<std::string> joint;
        if (given(args[3])) {
            joint = binding::noted(binding::to_str(args[3]), "joint");
            if (!joint) return false;
        }
        // The colour is resolved before the points are read, so with both wrong the colour error
        // is the one raised.
        auto ink = needed_ink(d, args[1]);
        if (!ink) return false;
        auto points = check(draw::normalize_draw_points(points_input(args[0]), true));
        if (!points) return false;
        // Too few points is not an error. The arguments have been checked by now, so a bad colour
        // or width still raises even when there is nothing to draw.
        if (points->size() < 2) return true;
        const auto w = static_cast<std::int32_t>(*width);
        d.polyline(*points, *ink, w);
        // An unknown joint text is accepted and has no effect. Curved joints need a width of at
        // least 5 and at least one interior point. An absent joint compares unequal to the text,
        // so it returns here as well.
        if (joint != "curve" || *width < 5 || points->size() < 3) return true;
        constexpr double DEG = 57.29577951308232;
        constexpr double RAD = 0.017453292519943295;
        // Gives the heading of a segment in degrees, clockwise from straight up: up is 0, right
        // 90, down 180, left 270. That is why dx comes first in atan2 and y is subtracted the
        // other way round. The differences go through unsigned values so that extreme coordinates
        // wrap instead of overflowing.
        const auto angle = [&](Point a, Point b) {
            const std::int32_t dx = static_cast<std::int32_t>(static_cast<std::uint32_t>(b.x) - static_cast<std::uint32_t>(a.x));
            const std::int32_t dy = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.y) - static_cast<std::uint32_t>(b.y));
            double r = std::fmod(std::atan2(static_cast<double>(dx), static_cast<double>(dy)) * DEG, 360.0);
            // fmod keeps the sign of its operand, so a segment to the left comes out as -90 and is
            // moved to 270. The comparisons of headings below rely on the range starting at 0.
            if (r < 0) r += 360.0;
            return r;
        };
        // Rounds toward zero, as the joint's outer points need.
        const auto toward_zero = [](double v) { return v > 0 ? std::floor(v) : std::ceil(v); };
        // Visits the interior points only; the two ends of the line have no neighbour to be joined
        // to.
        for (std::size_t i = 1; i + 1 < points->size(); ++i) {
            const Point p0 = (*points)[i - 1], p1 = (*points)[i], p2 = (*points)[i + 1];
            const double a1 = angle(p0, p1);
            const double a2 = angle(p1, p2);
            if (a1 == a2) continue;
            // True for a turn to the left, with the wrap at 360 taken into account. Going right
            // and then up gives a1 = 90 and a2 = 0, so the flag is true and the slice runs from 0
            // to 90, the lower right, which is the outside of that corner. Right and then down
            // gives 90 and 180, so it is false and the slice runs from -90 to 0, the upper right.
            const bool flag = (a2 > a1 && a1 < a2 - 180.0) || (a2 < a1 && a1 < a2 + 180.0);
            const double r = static_cast<double>(*width) * 0.5;
            const double x1 = p1.x, y1 = p1.y;
            const double start = flag ? (a2 + 90.0) - 90.0 : (a1 - 90.0) - 90.0;
            const double end = flag ? (a1 + 90.0) - 90.0 : (a2 - 90.0) - 90.0;
            // The slice fills the gap on the outside of the corner. Its box is the circle of the
            // line's width around p1, drawn in by one pixel on each side: for width 10 at (50,
            // 50), r is 5 and the box runs from 46 to 54.
            d.pieslice(trunc_i32((x1 - r) + 1.0), trunc_i32((y1 - r) + 1.0), trunc_i32((r + x1) - 1.0),
                       trunc_i32((r + y1) - 1.0), *ink, std::nullopt, start, end, 1);
            // Wide lines also get a thin stroke along both straight edges of the slice, from one
            // outer point through p1 to the other. For width 10 at (50, 50), turning from right to
            // up, r1 is 4 and the points are (50, 54), (50, 50) and (54, 50).
            if (*width > 8) {
                const double r1 = static_cast<double>(*width) * 0.5 - 1.0;
                const double ta = ((flag ? a1 + 90.0 : a1 - 90.0) - 90.0) * RAD;
                const double tb = ((flag ? a2 + 90.0 : a2 - 90.0) - 90.0) * RAD;
                const Point a{trunc_i32(toward_zero(r1 * std::cos(ta)) + x1), trunc_i32(toward_zero(r1 * std::sin(ta)) + y1)};
                const Point bpt{trunc_i32(toward_zero(r1 * std::cos(tb)) + x1),
                                trunc_i32(toward_zero(r1 * std::sin(tb)) + y1)};
                const Point joint_line[3] = {a, p1, bpt};
                d.polyline(joint_line, *ink, 3);
            }
        }
        return true;
    });
}

// The width, fill and outline of a shape, read in that order (the order their errors are
// reported in).
struct ShapeStyle {
    std::uint32_t width = 1;
    OptionalInk fill;
    OptionalInk outline;
};

std::optional<ShapeStyle> shape_style(const draw::Draw& d, PyObject* width, PyObject* fill, PyObject* outline) {
    ShapeStyle s;
    auto w = width_argument(width);
    if (!w) return std::nullopt;
    s.width = *w;
    // The short circuit matters: a fill that fails stops here, so the outline is not resolved on
    // top of an error that is already set.
    if (!optional_ink(d, fill, s.fill) || !optional_ink(d, outline, s.outline)) return std::nullopt;
    return s;
}

PyObject* draw_rectangle(PyObject* self, const Args& args) {
    return drawing(self, [&](draw::Draw& d) {
        auto style = shape_style(d, args[3], args[1], args[2]);
        if (!style) return false;
        const auto& [width, fill, outline] = *style;
        auto box = box_argument(args[0]);
        // The style was read first, so a bad width or colour is reported before a bad box. The
        // corner order is checked last, on the normalised numbers.
        if (!box || !ordered(*box)) return false;
        const auto [f, o] = d.shape_inks(fill, outline);
        d.push(PipelineOp::DrawRectangle{.fill = f, .outline = o, .blend = d.alpha_blend_rgb(), .x0 = (*box)[0],
                                         .y0 = (*box)[1], .x1 = (*box)[2], .y1 = (*box)[3], .width = width});
        return true;
    });
}

PyObject* draw_ellipse(PyObject* self, const Args& args) {
    return drawing(self, [&](draw::Draw& d) {
        auto style = shape_style(d, args[3], args[1], args[2]);
        if (!style) return false;
        const auto& [width, fill, outline] = *style;
        auto box = box_argument(args[0]);
        // Unlike the rectangle, the ellipse does not go through `ordered`; the corners reach
        // `d.ellipse` in the order the normalisation gave them.
        if (!box) return false;
        auto done = d.ellipse((*box)[0], (*box)[1], (*box)[2], (*box)[3], fill, outline,
                              static_cast<std::int32_t>(width));
        if (!done) {
            map_error(std::move(done).error());
            return false;
        }
        return true;
    });
}

PyObject* draw_polygon(PyObject* self, const Args& args) {
    return drawing(self, [&](draw::Draw& d) {
        auto style = shape_style(d, args[3], args[1], args[2]);
        if (!style) return false;
        const auto& [width, fill, outline] = *style;
        auto points = check(draw::normalize_draw_points(points_input(args[0]), false));
        if (!points) return false;
        d.polygon(*points, fill, outline, static_cast<std::int32_t>(width));
        return true;
    });
}

// (x, y, r) or ((x, y), r), tuples only.
std::optional<std::array<double, 3>> bounding_circle(PyObject* o) {
    // A failed number clears its error, so this function returns nullopt without one and the
    // caller raises a single message of its own for all wrong shapes.
    const auto number = [](PyObject* x) -> std::optional<double> {
        auto v = binding::to_f64(x);
        if (!v) PyErr_Clear();
        return v;
    };
    if (!PyTuple_Check(o)) return std::nullopt;
    if (PyTuple_Size(o) == 3) {
        auto x = number(PyTuple_GetItem(o, 0));
        // Each number is read only if the one before it succeeded, so a filled `r` proves that all
        // three are there and one test is enough.
        auto y = x ? number(PyTuple_GetItem(o, 1)) : std::nullopt;
        auto r = y ? number(PyTuple_GetItem(o, 2)) : std::nullopt;
        if (r) return std::array{*x, *y, *r};
        return std::nullopt;
    }
    if (PyTuple_Size(o) != 2) return std::nullopt;
    PyObject* centre = PyTuple_GetItem(o, 0);
    if (!PyTuple_Check(centre) || PyTuple_Size(centre) != 2) return std::nullopt;
    auto x = number(PyTuple_GetItem(centre, 0));
    auto y = x ? number(PyTuple_GetItem(centre, 1)) : std::nullopt;
    auto r = y ? number(PyTuple_GetItem(o, 1)) : std::nullopt;
    if (r) return std::array{*x, *y, *r};
    return std::nullopt;
}

// 2^24, or 16777216 sides. The limit itself is still allowed; one more raises the out-of-memory
// error before anything is reserved.
constexpr std::int64_t MAX_POLYGON_SIDES = std::int64_t{1} << 24;

// Rounding to two decimals before the truncation to pixels absorbs the noise of cos and sin:
// 49.9999999 becomes 50 and stays 50, where truncating directly would give 49.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

PyObject* draw_regular_polygon(PyObject* self, const Args& args) {
    return drawing(self, [&](draw::Draw& d) {
        auto rotation = given(args[2]) ? float_argument(args[2], "rotation") : std::optional<double>(0.0);
        if (!rotation) return false;
        auto width = width_argument(args[5]);
        if (!width) return false;
        // The circle and the side count are parsed here, but their failures are held back without
        // an error set. Colours are resolved next, and only then are the two reported, the side
        // count first. Moving these checks changes which error a call with several bad arguments
        // raises.
        const auto circle = bounding_circle(args[0]);
        std::optional<std::int64_t> sides = binding::to_i64(args[1]);
        if (!sides) PyErr_Clear();
        OptionalInk fill;
        if (!optional_ink(d, args[3], fill)) return false;
        OptionalInk outline;
        if (!optional_ink(d, args[4], outline)) return false;
        if (!sides || *sides < 3) {
            binding::raise(PyExc_ValueError, "n_sides should be an int > 2");
            return false;
        }
        if (!circle) {
            binding::raise(PyExc_ValueError,
                           "bounding_circle should contain 2D coordinates and a radius (e.g. (x, y, r) or ((x, y), r) )");
            return false;
        }
        // The vertex list grows with n_sides alone: refuse what no allocation should be asked for.
        if (*sides > MAX_POLYGON_SIDES) {
            binding::raise_out_of_memory();
            return false;
        }
        const auto [xc, yc, r] = *circle;
        const double n = static_cast<double>(*sides);
        const double s = 360.0 / n;
        // Starts half a step before 270 so that, without rotation, one side lies flat at the
        // bottom. For four sides s is 90 and the angles are 225, 315, 45 and 135. Around (50, 50)
        // with radius 10 the first vertex is at 135 degrees after the flip below, which is (42.93,
        // 57.07) and gives (42, 57); the next is (57, 57).
        const double base = *rotation + ((s * -0.5) + 270.0);
        std::vector<Point> vertices;
        vertices.reserve(static_cast<std::size_t>(*sides));
        for (std::int64_t i = 0; i < *sides; ++i) {
            double a = base + s * static_cast<double>(i);
            // One subtraction is enough even for a large rotation, because cos and sin repeat
            // every 360 degrees and a remaining full turn does not move the vertex.
            if (a > 360.0) a = a + -360.0;
            const double theta = (360.0 - a) * 0.017453292519943295;
            vertices.push_back({trunc_i32(round2(xc + r * std::cos(theta))), trunc_i32(round2(yc + r * std::sin(theta)))});
        }
        d.polygon(vertices, fill, outline, static_cast<std::int32_t>(*width));
        return true;
    });
}

PyObject* draw_point(PyObject* self, const Args& args) {
    return drawing(self, [&](draw::Draw& d) {
        auto ink = needed_ink(d, args[1]);
        if (!ink) return false;
        auto points = check(draw::normalize_draw_point_input(points_input(args[0])));
        if (!points) return false;
        // The record holds a shared, read-only point list, so copying the record shares the points
        // instead of duplicating them.
        d.push(PipelineOp::DrawPoint{.blend = d.alpha_blend_rgb(),
                                     .ink = *ink,
                                     .points = std::make_shared<const std::vector<Point>>(std::move(*points))});
        return true;
    });
}

PyObject* draw_shape(PyObject* self, const Args& args) {
    return drawing(self, [&](draw::Draw& d) {
        std::optional<std::vector<Point>> points;
        PyObject* outline_type = outline_class();
        if (!outline_type) return false;
        if (PyObject_TypeCheck(args[0], reinterpret_cast<PyTypeObject*>(outline_type))) {
            // When the outline is in use by another call this sets no error: `points` stays empty
            // and the object is then treated like any other argument by `points_input`.
            if (Borrow ob = Borrow::try_exclusive(as_outline(args[0])->flag)) {
                // This closes the caller's own outline, not a copy, so the added point is still
                // there after the call. The points are copied out afterwards, and the borrow ends
                // before the colours are resolved.
                close_outline(as_outline(args[0])->value);
                points = as_outline(args[0])->value;
            }
        }
        // With points from an outline the value is a mere placeholder, since the normalisation
        // that reads it is skipped below.
        const DrawPointsInput input = points ? DrawPointsInput{draw::NotSequence{}} : points_input(args[0]);
        OptionalInk fill;
        if (!optional_ink(d, args[1], fill)) return false;
        OptionalInk outline;
        if (!optional_ink(d, args[2], outline)) return false;
        if (!points) {
            points = check(draw::normalize_draw_point_input(input));
            if (!points) return false;
        }
        // One ink paints the whole shape: the outline colour wins over the fill, and the context's
        // default is used when neither was given. It is passed to `polygon` as the fill, so a red
        // outline with a blue fill gives a solid red area. Without any ink the call succeeds and
        // draws nothing.
        const OptionalInk ink = outline ? outline : fill ? fill : d.default_shape_ink();
        if (!ink) return true;
        d.polygon(*points, ink, std::nullopt, 1);
        return true;
    });
}

struct ArcArguments {
    double start;
    double end;
    std::uint32_t width;
};

std::optional<ArcArguments> arc_arguments(const Args& args, std::size_t width_index) {
    // Start, end and width are read in this order and before colours and box, so their errors come
    // first. The position of width varies: 4 for arc, 5 for chord and pieslice, which have an
    // outline argument in front of it.
    auto start = float_argument(args[1], "start");
    if (!start) return std::nullopt;
    auto end = float_argument(args[2], "end");
    if (!end) return std::nullopt;
    auto width = width_argument(args[width_index]);
    if (!width) return std::nullopt;
    return ArcArguments{*start, *end, *width};
}

PyObject* draw_arc(PyObject* self, const Args& args) {
    return drawing(self, [&](draw::Draw& d) {
        auto a = arc_arguments(args, 4);
        if (!a) return false;
        // An arc has a single colour and always needs one, so an absent fill is resolved as the
        // None input instead of being left out.
        auto ink = needed_ink(d, args[3]);
        if (!ink) return false;
        auto box = box_argument(args[0]);
        if (!box) return false;
        d.push(PipelineOp::DrawArc{.ink = *ink, .blend = d.alpha_blend_rgb(), .x0 = (*box)[0], .y0 = (*box)[1],
                                   .x1 = (*box)[2], .y1 = (*box)[3], .width = a->width, .start = a->start,
                                   .end = a->end});
        return true;
    });
}

template <bool Chord>
PyObject* draw_chord_or_pieslice(PyObject* self, const Args& args) {
    return drawing(self, [&](draw::Draw& d) {
        auto a = arc_arguments(args, 5);
        if (!a) return false;
        OptionalInk fill;
        if (!optional_ink(d, args[3], fill)) return false;
        OptionalInk outline;
        if (!optional_ink(d, args[4], outline)) return false;
        auto box = box_argument(args[0]);
        if (!box) return false;
        const auto& b = *box;
        // The two shapes differ only here. A chord settles its inks and pushes its record
        // directly, while a pieslice hands the raw fill and outline to `d.pieslice`, the same
        // function that draws the curved joints of lines.
        if constexpr (Chord) {
            const auto [f, o] = d.shape_inks(fill, outline);
            d.push(PipelineOp::DrawChord{.fill = f, .outline = o, .blend = d.alpha_blend_rgb(), .x0 = b[0],
                                         .y0 = b[1], .x1 = b[2], .y1 = b[3], .width = a->width, .start = a->start,
                                         .end = a->end});
        } else {
            d.pieslice(b[0], b[1], b[2], b[3], fill, outline, a->start, a->end, static_cast<std::int32_t>(a->width));
        }
        return true;
    });
}

// The centre of `circle`, failing as indexing the argument would.
std::optional<std::pair<double, double>> circle_centre(PyObject* o) {
    // In Python a bool is an int as well. It is excluded here and so falls through to the sequence
    // attempt, where it gets the message for objects that are no sequence of numbers.
    if (PyLong_Check(o) && !PyBool_Check(o)) {
        binding::raise(PyExc_TypeError, "'int' object is not subscriptable");
        return std::nullopt;
    }
    if (PyDict_Check(o)) {
        // Mimics looking up the missing key 0 in a dict. If the key object cannot be made, its own
        // error is left standing.
        PyRef key(PyLong_FromLong(0));
        if (key) PyErr_SetObject(PyExc_KeyError, key.get());
        return std::nullopt;
    }
    if (PyUnicode_Check(o)) {
        binding::raise(PyExc_TypeError, "unsupported operand type(s) for -: 'str' and 'int'");
        return std::nullopt;
    }
    // The remaining objects are read as a list of numbers, and whatever the converter complained
    // about is replaced by one fixed message. A list with one number is an index error, and
    // numbers after the second are ignored.
    auto v = binding::to_f64_list(o);
    if (!v) {
        PyErr_Clear();
        binding::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return std::nullopt;
    }
    if (v->size() < 2) {
        binding::raise(PyExc_IndexError, "tuple index out of range");
        return std::nullopt;
    }
    return std::pair{(*v)[0], (*v)[1]};
}

PyObject* draw_circle(PyObject* self, const Args& args) {
    return drawing(self, [&](draw::Draw& d) {
        auto radius = float_argument(args[1], "radius");
        if (!radius) return false;
        auto style = shape_style(d, args[4], args[2], args[3]);
        if (!style) return false;
        const auto& [width, fill, outline] = *style;
        auto centre = circle_centre(args[0]);
        if (!centre) return false;
        const auto [f, o] = d.shape_inks(fill, outline);
        d.push(PipelineOp::DrawCircle{.fill = f, .outline = o, .blend = d.alpha_blend_rgb(),
                                      .cx = trunc_i32(centre->first), .cy = trunc_i32(centre->second),
                                      .radius = static_cast<std::uint32_t>(trunc_i32(*radius)), .width = width});
        return true;
    });
}

// Round half away from zero into 32 bits, saturating; NaN gives 0.
std::int64_t round_i32(double v) {
    if (std::isnan(v)) return 0;
    // Returned in 64 bits although the value fits 32, so that the caller can double it: 2 ·
    // 2147483647 is 4294967294. Halves move away from zero, so 2.5 gives 3.
    return trunc_i32(std::round(v));
}

PyObject* draw_rounded_rectangle(PyObject* self, const Args& args) {
    return drawing(self, [&](draw::Draw& d) {
        // Only an omitted radius means 0.0; an explicit None goes to the converter like any other
        // object.
        auto radius = args[1] == nullptr ? std::optional<double>(0.0) : float_argument(args[1], "radius");
        if (!radius) return false;
        auto style = shape_style(d, args[4], args[2], args[3]);
        if (!style) return false;
        const auto& [width, fill, outline] = *style;
        const DrawPointsInput input = box_input(args[0]);
        // Two plain numbers such as [3, 4] get a message of their own here. One with two points
        // does not match, because `box_input` returns it as pairs.
        if (const auto* flat = std::get_if<std::vector<std::int32_t>>(&input); flat && flat->size() == 2) {
            binding::raise(PyExc_ValueError, "not enough values to unpack (expected 4, got 2)");
            return false;
        }
        auto box = check(draw::normalize_draw_box(input));
        if (!box || !ordered(*box)) return false;
        const auto [x0, y0, x1, y1] = *box;
        // 64-bit throughout: a huge radius or box cannot wrap into a small one.
        std::int64_t diameter = 2 * round_i32(*radius);
        const std::int64_t w = std::int64_t{x1} - x0;
        const std::int64_t h = std::int64_t{y1} - y0;
        // Chooses the shape by how much of the box the corners take up. For a 100 by 40 box,
        // radius 5 gives diameter 10 and stays as it is, and radius 50 gives 100, which covers
        // both directions and becomes an ellipse. For a 40 by 100 box, radius 30 gives 60, which
        // covers the width alone, so the diameter is cut to 40.
        if (diameter < w - 1) {
            if (diameter >= h - 1) diameter = h;
        } else if (w >= h - 1) {
            auto done = d.ellipse(x0, y0, x1, y1, fill, outline, static_cast<std::int32_t>(width));
            if (!done) {
                map_error(std::move(done).error());
                return false;
            }
            return true;
        } else {
            diameter = w;
        }
        const auto [f, o] = d.shape_inks(fill, outline);
        // From here on the diameter only decides between the two records. No radius, a negative
        // one or a side of zero length cut to 0 gives a plain rectangle. The rounded record takes
        // the radius as it was passed, not the adjusted diameter.
        if (diameter < 1) {
            d.push(PipelineOp::DrawRectangle{.fill = f, .outline = o, .blend = d.alpha_blend_rgb(), .x0 = x0,
                                             .y0 = y0, .x1 = x1, .y1 = y1, .width = width});
        } else {
            d.push(PipelineOp::DrawRoundedRect{.fill = f, .outline = o, .blend = d.alpha_blend_rgb(), .x0 = x0,
                                               .y0 = y0, .x1 = x1, .y1 = y1, .width = width, .radius = *radius});
        }
        return true;
    });
}

// The checks a sequence fill of `bitmap` meets before colour resolution, by the length
// a mode of one or two letters takes.
bool bitmap_fill_precheck(const std::string& mode, PyObject* fill) {
    if (!given(fill) || PyUnicode_Check(fill) || !PySequence_Check(fill)) return true;
    const Py_ssize_t n = PySequence_Size(fill);
    // A negative size means that the object's own length call failed; its error is already set and
    // is passed on.
    if (n < 0) return false;
    // With mode "L" a fill of (1, 2, 3) is refused here. Mode "P" and modes of three or more
    // letters are not checked by this function and go straight to the colour resolution.
    if (mode.size() == 1 && mode != "P" && n != 1) {
        binding::raise(PyExc_TypeError,
                       mode == "F" ? "must be real number, not tuple" : "color must be int or single-element tuple");
        return false;
    }
    if (mode.size() == 2 && n != 1 && n != 2) {
        binding::raise(PyExc_TypeError, "color must be int, or tuple of one or two elements");
        return false;
    }
    return true;
}

PyObject* draw_bitmap(PyObject* self, const Args& args) {
    return drawing(self, [&](draw::Draw& d) {
        std::optional<std::pair<double, double>> xy;
        // Failures of the length check and of either number all leave `xy` empty with an error
        // set, so the single `noted` call below can add the parameter name for each of them.
        if (tuple_of_length(args[0], 2)) {
            const auto x = binding::to_f64(PyTuple_GetItem(args[0], 0));
            const auto y = x ? binding::to_f64(PyTuple_GetItem(args[0], 1)) : std::nullopt;
            if (y) xy = std::pair{*x, *y};
        }
        xy = binding::noted(std::move(xy), "xy");
        if (!xy) return false;
        auto mask = binding::noted(typed_image_from_python(args[1], self), "bitmap");
        if (!mask) return false;
        if (!bitmap_fill_precheck(d.effective_mode(), args[2])) return false;
        OptionalInk ink;
        if (!optional_ink(d, args[2], ink)) return false;
        // Draws into the object it is given, because the helpers below may pass a copy of the
        // context. Position, mask and ink are captured by reference and stay alive until the call
        // ends.
        const auto stamp = [&](draw::Draw& work) {
            return work.bitmap(trunc_i32(xy->first), trunc_i32(xy->second), *mask, ink);
        };
        // A pending mask is evaluated by the stamping, in its order, without the lock on a copy
        // put in place; a bad one is refused before the image is evaluated.
        Status done = !concrete(*mask) ? change_released(d, stamp) : d.check_bitmap_mask(*mask);
        if (done && concrete(*mask)) done = compose_label(d, stamp);
        if (!done) {
            map_error(std::move(done).error());
            return false;
        }
        return true;
    });
}

// ---- text ----

// (x, y) of the drawing methods: a tuple of two real numbers.
std::optional<std::pair<double, double>> text_position(PyObject* o) {
    std::optional<std::pair<double, double>> xy;
    if (tuple_of_length(o, 2)) {
        const auto x = binding::to_f64(PyTuple_GetItem(o, 0));
        // y is converted only when x succeeded, so the converter is not run with an error already
        // set.
        const auto y = x ? binding::to_f64(PyTuple_GetItem(o, 1)) : std::nullopt;
        if (y) xy = std::pair{*x, *y};
    }
    return binding::noted(std::move(xy), "xy");
}

// (x, y) of the measuring methods: a tuple of two 32-bit ints (floats refused).
std::optional<std::pair<std::int32_t, std::int32_t>> box_position(PyObject* o) {
    std::optional<std::pair<std::int32_t, std::int32_t>> xy;
    if (tuple_of_length(o, 2)) {
        const auto x = binding::to_i32(PyTuple_GetItem(o, 0));
        const auto y = x ? binding::to_i32(PyTuple_GetItem(o, 1)) : std::nullopt;
        if (y) xy = std::pair{*x, *y};
    }
    return binding::noted(std::move(xy), "xy");
}

// An ImageFont, or none for the default font; anything else is the argument error for "font".
bool font_argument(PyObject* o, PyFont*& out) {
    // Null together with true stands for the default font, which is loaded later by
    // `with_text_font`; null together with false means the argument was refused.
    out = nullptr;
    if (!given(o)) return true;
    out = image_font_object(o);
    if (out) return true;
    binding::raise(PyExc_TypeError, "'" + type_name_or_object(o) + "' object cannot be converted to 'PyFont'");
    binding::note_while_processing("font");
    return false;
}

// The arguments the text methods share, as far as each has them.
struct TextArgs {
    PyFont* font = nullptr;
    std::optional<float> font_size;
    font::ImageFontTextOptions options;
};

// Where each shared argument sits (-1: the method has none).
struct TextSlots {
    int font = -1, direction = -1, language = -1, stroke_width = -1, anchor = -1, embedded_color = -1,
        font_size = -1;
};

// A missing slot yields null, exactly what an omitted argument looks like. `text_args` can thus
// serve methods with different signatures without knowing which one is calling.
PyObject* slot(const Args& args, int i) { return i < 0 ? nullptr : args[static_cast<std::size_t>(i)]; }

// The shared arguments but features, in signature order; `between` converts those of the
// method's own that sit between font and direction (spacing, align).
template <class Between>
std::optional<TextArgs> text_args(const Args& args, const TextSlots& s, Between&& between) {
    TextArgs t;
    // The short circuit keeps signature order: `between` runs only after the font was accepted,
    // and it must leave an error set when it returns false.
    if (!font_argument(slot(args, s.font), t.font) || !between()) return std::nullopt;
    if (!optional_str_argument(slot(args, s.direction), "direction", t.options.direction)) return std::nullopt;
    if (!optional_str_argument(slot(args, s.language), "language", t.options.language)) return std::nullopt;
    // Tests for null, not for None: an omitted stroke width keeps the option's default, while an
    // explicit None goes to the number conversion. The embedded colour below is treated the same
    // way, but for `font_size` None counts as absent.
    if (PyObject* w = slot(args, s.stroke_width)) {
        auto v = float_argument(w, "stroke_width");
        if (!v) return std::nullopt;
        t.options.stroke_width = static_cast<float>(*v);
    }
    if (!optional_str_argument(slot(args, s.anchor), "anchor", t.options.anchor)) return std::nullopt;
    if (PyObject* e = slot(args, s.embedded_color)) {
        auto v = binding::noted(binding::to_bool_strict(e), "embedded_color");
        if (!v) return std::nullopt;
        t.options.embedded_color = *v;
    }
    if (given(slot(args, s.font_size))) {
        auto v = float_argument(slot(args, s.font_size), "font_size");
        if (!v) return std::nullopt;
        t.font_size = static_cast<float>(*v);
    }
    return t;
}

// A list of str is the features list; anything else given is a request all the same.
void features_list_argument(PyObject* o, font::ImageFontTextOptions& options) {
    if (!given(o)) return;
    // Only a real list is read as features. A tuple, or a list with an item that is no str, has
    // any error cleared and merely switches `complex_layout` on, so this function cannot fail. An
    // empty list counts as a features list and leaves that switch alone.
    if (PyList_Check(o)) {
        if (auto list = text_list_from_python(o)) {
            options.features = std::move(*list);
            return;
        }
        PyErr_Clear();
    }
    options.complex_layout = true;
}

// Borrows the given font (on its own thread), converts the text, picks the font the call
// uses (the given one, its size variant, or the default font) and runs body(font, text), all as the
// call's font work (font_call): a body that draws does all its font work before it changes the
// image, and asks first whether a signal cut a read short.
template <class F>
PyObject* with_text_font(const TextArgs& t, PyObject* text_arg, F&& body) {
    // Declared outside the branch so that the borrow lasts until `font_call` has returned, since
    // the work below refers to the font inside the Python object. Without a given font there is
    // nothing to borrow.
    std::optional<Borrow> font_borrow;
    if (t.font) {
        if (!t.font->value.owner.check(PY_FONT_NAME)) return nullptr;
        font_borrow.emplace(Borrow::shared(t.font->flag));
        if (!*font_borrow) return nullptr;
    }
    auto text = imagefont_text_input_from_python(text_arg);
    if (!text) return nullptr;
    const auto work = [&]() -> PyObject* {
        // Local to the work, so a repeated run loads its font afresh. The default font takes size
        // 10 unless one was given. A given font is used directly, or through a resized variant
        // when a size was passed as well.
        std::optional<font::FreeTypeFont> temporary;
        if (!t.font) {
            temporary = check(load_default_font(t.font_size.value_or(10.0F)));
            if (!temporary) return nullptr;
        } else if (t.font_size) {
            font::imagingft::FontVariantOptions o;
            o.size = t.font_size;
            temporary = check(font::imagingft::font_variant_with_options(t.font->value.font, std::move(o)));
            if (!temporary) return nullptr;
        }
        // The body takes the text by value, so each run gets its own copy and may consume it while
        // the original stays intact for a repeat.
        return body(temporary ? *temporary : t.font->value.font, *text);
    };
    return font_call(work);
}

PyObject* draw_text(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_draw(self)->flag);
    if (!b) return nullptr;
    draw::Draw& d = as_draw(self)->value;
    auto xy = text_position(args[0]);
    if (!xy) return nullptr;
    // The numbers are positions in the signature in the method table. Features, at 5, are left out
    // because they are read further down, after the colour. This method has no `font_size`, so the
    // default font is used at size 10.
    auto t = text_args(args, {.font = 3, .direction = 4, .language = 6, .stroke_width = 7, .anchor = 8,
                              .embedded_color = 9}, [] { return true; });
    if (!t) return nullptr;
    auto ink = check(d.text_color_with_input(colour_input(args[2])));
    if (!ink) return nullptr;
    features_list_argument(args[5], t->options);
    t->options.anchor_length_message = true;
    return with_text_font(*t, args[1], [&](font::FreeTypeFont& f, font::ImageFontTextInput text) -> PyObject* {
        const std::string line = std::move(text).into_text();
        // The font renders with the lock held, as every font call does (a fork must not split
        // the font engine's process-wide locks), but while it waits on its file; composing a
        // pending image evaluates it, which runs without the lock.
        auto stamp = check(d.render_text(trunc_i32(xy->first), trunc_i32(xy->second), line, f, *ink, t->options));
        if (!stamp) return nullptr;
        // A mask made from bytes a signal kept from being read is not drawn: the work is made again or ends.
        if (glyphmill::FileBytes::reads_interrupted()) return nullptr;
        // The first change to the image in this function. It comes after all the font work, so a
        // run that stops earlier can be repeated without drawing the text twice.
        return none_result(compose_label(d, [&](draw::Draw& work) { return work.stamp_text(*stamp, *ink); }));
    });
}

PyObject* draw_multiline_text(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_draw(self)->flag);
    if (!b) return nullptr;
    draw::Draw& d = as_draw(self)->value;
    auto xy = text_position(args[0]);
    if (!xy) return nullptr;
    std::int32_t spacing = 4;
    auto t = text_args(args, {.font = 3, .direction = 5, .language = 7, .stroke_width = 8, .anchor = 9,
                              .embedded_color = 10, .font_size = 11},
                       [&] {
                           // None and an omitted spacing both keep 4 here. `multiline_textbbox`
                           // differs: it sends an explicit None to the converter.
                           if (!given(args[4])) return true;
                           auto v = binding::noted(binding::to_i32(args[4]), "spacing");
                           if (v) spacing = *v;
                           return v.has_value();
                       });
    if (!t) return nullptr;
    auto ink = check(d.text_color_with_input(colour_input(args[2])));
    if (!ink) return nullptr;
    features_list_argument(args[6], t->options);
    t->options.anchor_length_message = true;
    return with_text_font(*t, args[1], [&](font::FreeTypeFont& f, font::ImageFontTextInput text) -> PyObject* {
        const std::string all = std::move(text).into_text();
        // Every line is rendered before any is composed, so the work can be made again; the lines
        // before one that fails to render are drawn, and its error raised.
        const draw::TextLines rendered = d.render_multiline_text(all, f, *ink, t->options, xy->first, xy->second,
                                                                 spacing);
        if (glyphmill::FileBytes::reads_interrupted()) return nullptr;
        Status done;
        if (!rendered.lines.empty()) {
            done = compose_label(d, [&](draw::Draw& work) { return work.stamp_texts(rendered.lines, *ink); });
        }
        // A failure to compose takes precedence. Otherwise the result is whatever stopped the
        // rendering, so an error from a later line is still raised after the lines before it have
        // been drawn.
        return none_result(done ? rendered.stopped : done);
    });
}

// Measuring never draws, so a refused embedded colour is reported before any font work.
bool measurable(const draw::Draw& d, const TextArgs& t) {
    auto valid = d.validate_text_options(t.options.embedded_color);
    if (!valid) map_error(std::move(valid).error());
    return valid.has_value();
}

PyObject* draw_textbbox(PyObject* self, const Args& args) {
    // Exclusive although the context is only read, so measuring is refused while another call on
    // the same object is under way.
    Borrow b = Borrow::exclusive(as_draw(self)->flag);
    if (!b) return nullptr;
    const draw::Draw& d = as_draw(self)->value;
    auto xy = box_position(args[0]);
    if (!xy) return nullptr;
    auto t = text_args(args, {.font = 2, .direction = 3, .language = 5, .stroke_width = 6, .anchor = 7,
                              .embedded_color = 8, .font_size = 9}, [] { return true; });
    if (!t) return nullptr;
    features_list_argument(args[4], t->options);
    t->options.anchor_length_message = true;
    if (!measurable(d, *t)) return nullptr;
    return with_text_font(*t, args[1], [&](font::FreeTypeFont& f, font::ImageFontTextInput text) -> PyObject* {
        // Bytes and str are measured by separate font functions. The drawing methods do not make
        // this distinction, as they turn both into text first.
        const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&text.value);
        auto box = check(bytes ? f.getbbox_bytes_with_options(*bytes, t->options)
                               : f.getbbox_with_options(std::get<std::string>(text.value), t->options));
        if (!box) return nullptr;
        const auto at = [](float v, std::int32_t offset) {
            // The sum is made with unsigned values so that extreme positions wrap instead of
            // overflowing, which would be undefined. The font's number is truncated before the
            // offset is added: 12.7 at offset 5 gives 17.
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(trunc_i32(v)) + static_cast<std::uint32_t>(offset));
        };
        return Py_BuildValue("(iiii)", at((*box)[0], xy->first), at((*box)[1], xy->second), at((*box)[2], xy->first),
                             at((*box)[3], xy->second));
    });
}

PyObject* draw_multiline_textbbox(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_draw(self)->flag);
    if (!b) return nullptr;
    const draw::Draw& d = as_draw(self)->value;
    auto xy = box_position(args[0]);
    if (!xy) return nullptr;
    std::int32_t spacing = 4;
    std::string align = "left";
    auto t = text_args(args, {.font = 2, .direction = 5, .language = 7, .stroke_width = 8, .anchor = 9,
                              .embedded_color = 10, .font_size = 11},
                       [&] {
                           // Both of these extra arguments are tested for null only, so an
                           // explicit None reaches the converter instead of giving the default.
                           if (args[3] != nullptr) {
                               auto v = binding::noted(binding::to_i32(args[3]), "spacing");
                               if (!v) return false;
                               spacing = *v;
                           }
                           if (args[4] != nullptr) {
                               auto v = binding::noted(binding::to_str(args[4]), "align");
                               if (!v) return false;
                               align = std::move(*v);
                           }
                           return true;
                       });
    if (!t) return nullptr;
    features_list_argument(args[6], t->options);
    t->options.anchor_length_message = true;
    if (!measurable(d, *t)) return nullptr;
    return with_text_font(*t, args[1], [&](font::FreeTypeFont& f, font::ImageFontTextInput text) -> PyObject* {
        const std::string all = std::move(text).into_text();
        // The position goes into the font call, so the corners are returned as they come; adding
        // `xy` again, as `draw_textbbox` does, would shift them twice.
        auto box = check(f.multiline_textbbox(xy->first, xy->second, all, spacing, align, t->options));
        if (!box) return nullptr;
        return Py_BuildValue("(iiii)", (*box)[0], (*box)[1], (*box)[2], (*box)[3]);
    });
}

PyObject* draw_textlength(PyObject* self, const Args& args) {
    Borrow b = Borrow::exclusive(as_draw(self)->flag);
    if (!b) return nullptr;
    const draw::Draw& d = as_draw(self)->value;
    // A length has no position, stroke or anchor, so those slots are left at -1 and the options
    // keep their defaults.
    auto t = text_args(args, {.font = 1, .direction = 2, .language = 4, .embedded_color = 5, .font_size = 6},
                       [] { return true; });
    if (!t) return nullptr;
    features_list_argument(args[3], t->options);
    if (!measurable(d, *t)) return nullptr;
    return with_text_font(*t, args[0], [&](font::FreeTypeFont& f, font::ImageFontTextInput text) -> PyObject* {
        const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&text.value);
        auto length = check(bytes ? f.getlength_bytes_with_options(*bytes, t->options)
                                  : f.getlength_with_options(std::get<std::string>(text.value), t->options));
        return length ? PyFloat_FromDouble(static_cast<double>(*length)) : nullptr;
    });
}

// The order of the parameters in each signature is what the functions index by: after `$self`,
// `xy` is args[0]. Inserting or moving a parameter means renumbering the function and, for text,
// its slots. An omitted argument arrives as null and the function supplies the default itself, so
// a default changed in this text must be changed there too.
constexpr FunctionTable<18> IMAGE_DRAW_METHODS{
    "ImageDraw",
    {
        {"line($self, xy, fill=None, width=0, joint=None)", "", draw_line, CallableKind::Method},
        {"rectangle($self, xy, fill, outline, width)", "", draw_rectangle, CallableKind::Method},
        {"ellipse($self, xy, fill, outline, width)", "", draw_ellipse, CallableKind::Method},
        {"bitmap($self, xy, bitmap, fill)", "", draw_bitmap, CallableKind::Method},
        {"regular_polygon($self, bounding_circle, n_sides, rotation, fill, outline, width)", "",
         draw_regular_polygon, CallableKind::Method},
        {"polygon($self, xy, fill, outline, width)", "", draw_polygon, CallableKind::Method},
        {"point($self, xy, fill)", "", draw_point, CallableKind::Method},
        {"shape($self, shape, fill, outline)", "", draw_shape, CallableKind::Method},
        {"arc($self, xy, start, end, fill=None, width=1)", "", draw_arc, CallableKind::Method},
        {"chord($self, xy, start, end, fill=None, outline=None, width=1)", "", draw_chord_or_pieslice<true>,
         CallableKind::Method},
        {"pieslice($self, xy, start, end, fill=None, outline=None, width=1)", "", draw_chord_or_pieslice<false>,
         CallableKind::Method},
        {"circle($self, xy, radius, fill=None, outline=None, width=1)", "", draw_circle, CallableKind::Method},
        {"rounded_rectangle($self, xy, radius=0.0, fill=None, outline=None, width=1)", "", draw_rounded_rectangle,
         CallableKind::Method},
        {"text($self, xy, text, fill=None, font=None, direction=None, features=None, language=None, "
         "stroke_width=0.0, anchor=None, embedded_color=False)",
         "", draw_text, CallableKind::Method},
        {"multiline_text($self, xy, text, fill=None, font=None, spacing=None, direction=None, features=None, "
         "language=None, stroke_width=0.0, anchor=None, embedded_color=False, font_size=None)",
         "", draw_multiline_text, CallableKind::Method},
        {"textbbox($self, xy, text, font=None, direction=None, features=None, language=None, stroke_width=0.0, "
         "anchor=None, embedded_color=False, font_size=None)",
         "Compute text bounding box. Loads default FreeType font if font is None.\nReturns (left, top, right, bottom).",
         draw_textbbox, CallableKind::Method},
        {"multiline_textbbox($self, xy, text, font=None, spacing=4, align=\"left\", direction=None, features=None, "
         "language=None, stroke_width=0.0, anchor=None, embedded_color=False, font_size=None)",
         "Compute bounding box for multiline text. Matches VEK's exact algorithm.", draw_multiline_textbbox,
         CallableKind::Method},
        {"textlength($self, text, font=None, direction=None, features=None, language=None, embedded_color=False, "
         "font_size=None)",
         "Compute text length in pixels. Loads default FreeType font if font is None.", draw_textlength,
         CallableKind::Method},
    },
};

// The six parameters of `curve` must keep the order of the names listed in `outline_curve`, which
// pairs them by position.
constexpr FunctionTable<4> OUTLINE_METHODS{
    "Outline",
    {
        {"move($self, x, y)", "", outline_move, CallableKind::Method},
        {"line($self, x, y)", "", outline_line, CallableKind::Method},
        {"curve($self, x1, y1, x2, y2, x3, y3)", "", outline_curve, CallableKind::Method},
        {"close($self)", "", outline_close, CallableKind::Method},
    },
};

}  // namespace

ListTwin list_twin(PyObject* self) {
    PyImage* handed = as_image(self);
    if (handed->handed_by == nullptr) return {};
    // Optional so that it can be released early below. It is only tried: a conflict gives an empty
    // answer and no Python error.
    std::optional<Borrow> b(Borrow::try_exclusive(as_draw(handed->handed_by)->flag));
    // A call of the ImageDraw under way (on another thread) leaves it as it is.
    if (!*b) return {};
    image::Image* twin = as_draw(handed->handed_by)->value.list_twin_of(handed->value);
    if (twin == nullptr) {
        // The borrow has to go first. Dropping the reference may destroy the ImageDraw, and with
        // it the flag that the borrow refers to. The link is cleared because the context has no
        // twin for this image, so later calls return at once.
        b.reset();
        Py_CLEAR(handed->handed_by);
        return {};
    }
    // The borrow travels with the pointer. The twin lives inside the ImageDraw, so it may be used
    // only as long as the returned value keeps that object borrowed.
    return {std::move(b), twin};
}

void drop_finished_twin(PyObject* self) noexcept {
    PyImage* handed = as_image(self);
    // Once the image is no longer pending, the link has no further use, and keeping it would hold
    // the whole drawing context in memory. The getter sets it under the same condition.
    if (handed->handed_by != nullptr && handed->value.pipeline() == nullptr) Py_CLEAR(handed->handed_by);
}

PyObject* image_draw_class() noexcept {
    // Built on first use and then kept for good, so callers receive the same pointer without a new
    // reference. After a failure it stays null and the next call tries again.
    static PyObject* type = nullptr;
    if (type) return type;
    try {
        binding::ClassSpec spec{
            .qualified_name = "zarvel_rs._core_parallel.ImageDraw",
            .text_signature = "(image, mode=None)",
            .docstring = "",
            .basicsize = static_cast<int>(sizeof(PyDraw)),
            .flags = Py_TPFLAGS_BASETYPE,
            .methods = binding::method_defs<IMAGE_DRAW_METHODS>(),
            .getters = {{"image", draw_image_getter}},
            .slots = {{Py_tp_new, reinterpret_cast<void*>(draw_new)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(binding::native_dealloc<draw::Draw>)}},
        };
        type = binding::make_class(spec);
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
    }
    return type;
}

PyObject* outline_class() noexcept {
    // Cached in the same way as the ImageDraw class. `draw_shape` compares against this object to
    // recognise outlines, so there must be just one of it.
    static PyObject* type = nullptr;
    if (type) return type;
    try {
        binding::ClassSpec spec{
            .qualified_name = "zarvel_rs._core_parallel.Outline",
            .text_signature = "()",
            .docstring = "",
            .basicsize = static_cast<int>(sizeof(PyOutline)),
            .flags = Py_TPFLAGS_BASETYPE,
            .methods = binding::method_defs<OUTLINE_METHODS>(),
            .getters = {},
            .slots = {{Py_tp_new, reinterpret_cast<void*>(outline_new)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(binding::native_dealloc<std::vector<Point>>)}},
        };
        type = binding::make_class(spec);
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
    }
    return type;
}

}  // namespace zarvel::_core
