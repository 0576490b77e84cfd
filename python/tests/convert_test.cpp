// The argument and result converters, called on objects built by Python
// expressions inside the embedded interpreter. Each table row gives an
// expression and either the rendered value or "ExceptionType: message".

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "py_test_util.hpp"
#include "binding/binding.hpp"
#include "convert.hpp"
#include "putdata.hpp"
#include "py_image.hpp"

namespace zarvel::_core {
namespace {

using zarvel::test::raised;
using zarvel::test::utf8;

using binding::PyRef;

// Helper classes the expressions use.
constexpr const char* PRELUDE = R"(
import io, pathlib
class Index:
    def __init__(self, v): self.v = v
    def __index__(self): return self.v
class Float:
    def __float__(self): return 2.5
class BadBool:
    def __bool__(self): raise ValueError('no truth')
class BadStr:
    def __str__(self): raise ValueError('no text')
class FsBytes:
    def __fspath__(self): return b'a.png'
class Wrapper:
    def __init__(self, im): self._rust_image = im
class SubList(list): pass
class SubImage(Image): pass
)";

// Builds one namespace on the first call and hands the same dictionary to every later one. The
// caller gets a borrowed pointer that it must not release, and a name one test stores there, such
// as `seen` in PutdataWalk, stays visible to the tests that run after it.
PyObject* globals() {
    static PyObject* g = [] {
        PyObject* d = PyDict_New();
        PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
        // `Image` has to be in the dictionary before the prelude runs, because the class statement
        // for SubImage looks its base up at once; without it the exec would raise NameError.
        PyDict_SetItemString(d, "Image", image_type());
        PyRef builtins(PyImport_ImportModule("builtins"));
        // Passing `d` as the globals of exec makes the helper classes land in `d` itself, where
        // the later eval calls find them.
        PyRef done(PyObject_CallMethod(builtins.get(), "exec", "sO", PRELUDE, d));
        EXPECT_TRUE(done);
        return d;
    }();
    return g;
}

// The value of a Python expression; "<absent>" gives null.
PyRef eval(const std::string& expr) {
    // A null PyRef reaches the converter as a null pointer, the form of an argument the caller
    // left out. That is a different input from None: the blur radius, for one, defaults when
    // absent but refuses None.
    if (expr == "<absent>") return PyRef();
    PyRef builtins(PyImport_ImportModule("builtins"));
    PyRef v(PyObject_CallMethod(builtins.get(), "eval", "sO", expr.c_str(), globals()));
    EXPECT_TRUE(v) << "cannot evaluate " << expr;
    return v;
}

// Seventeen significant digits are enough to tell any two doubles apart, and %g drops trailing
// zeros, so 2.0 prints as "2" and 2.5 as "2.5". The longest result, with sign, point and a
// three-digit exponent, is 24 characters and fits the buffer.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Separates the items with commas. An empty vector gives an empty string, which is why rows such
// as "names " and "list " end in a space. Integers pass through double, which is exact up to
// 2**53; the largest that a row sends here is 2**40.
template <class T>
std::string joined(const std::vector<T>& values) {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) out += ",";
        // The choice must be made at compile time: the other branch casts to double, which would
        // not compile for a string.
        if constexpr (std::is_same_v<T, std::string>) out += v;
        else out += num(static_cast<double>(v));
    }
    return out;
}

// Inherits the call operators of all the lambdas given, so that std::visit picks one by the type
// the variant holds. Leaving out an alternative that no other lambda accepts is a compile error,
// so a new alternative has to be given its text here too. The braces deduce the template arguments
// through C++20 aggregate deduction.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// `want` is compared with the whole text, so an expected exception has to be spelled with its
// type, a colon and the exact message.
struct Row {
    const char* expr;
    const char* want;
};

// Runs `convert` on each row's object; a conversion that fails must leave an
// error set and one that succeeds must not.
template <class Convert>
void check(const std::vector<Row>& rows, Convert convert) {
    for (const auto& row : rows) {
        PyRef obj = eval(row.expr);
        // An empty optional stands for failure. The converters' own results are brought into this
        // form by shown(), which keeps the emptiness and turns a value into text.
        std::optional<std::string> got = convert(obj.get());
        std::string text;
        if (got) {
            text = *got;
            // A value returned while an exception is still pending gets a suffix that no row
            // expects, so the row fails although the value is right. Left unnoticed, such an
            // exception would surface in some later, unrelated Python call.
            if (PyErr_Occurred()) text += " (with " + raised() + " left set)";
        } else {
            text = PyErr_Occurred() ? raised() : "<failed without an error>";
        }
        // The expectation is not fatal, so the remaining rows still run, and the expression is
        // printed because all rows fail at this same line.
        EXPECT_EQ(text, row.want) << "for " << row.expr;
    }
}

// Passes an empty result on without calling `show`, leaving the pending exception for check() to
// read. `show` may return anything that converts to std::string, such as a plain literal.
template <class T, class Show>
std::optional<std::string> shown(const std::optional<T>& v, Show show) {
    if (!v) return std::nullopt;
    return show(*v);
}

// The offset is a C int reached through a C long, so overflow has two messages: 2**31 fits a
// 64-bit long but not an int and is called greater than maximum, while 2**64 already fails the
// step to long. Objects with `__index__` are taken, which admits True and Index(7) but not 1.5.
TEST(Convert, ChopsOffset) {
    check({{"2147483647", "2147483647"},
           {"-2**31", "-2147483648"},
           {"2**31", "OverflowError: signed integer is greater than maximum"},
           {"-2**31 - 1", "OverflowError: signed integer is less than minimum"},
           {"2**64", "OverflowError: Python int too large to convert to C long"},
           {"True", "1"},
           {"Index(7)", "7"},
           {"1.5", "TypeError: 'float' object cannot be interpreted as an integer"},
           {"'1'", "TypeError: 'str' object cannot be interpreted as an integer"}},
          [](PyObject* o) { return shown(chops_offset_from_python(o), num); });
}

// An absent radius gives 2 for both axes and a single number is used twice, so 3 becomes "3 3". A
// list or tuple must have exactly two items; a wrong length is reported with the length found, but
// a bad item gives the general message. The string '2' gets that general message too, not one
// about its length.
TEST(Convert, BlurRadiusPair) {
    constexpr const char* NOT_A_RADIUS = "TypeError: radius must be a number or a sequence of two numbers";
    check({{"<absent>", "2 2"},
           {"3", "3 3"},
           {"Float()", "2.5 2.5"},
           {"[1, 2]", "1 2"},
           {"(1.5, 0)", "1.5 0"},
           {"(1, 2, 3)", "TypeError: argument 1 must be sequence of length 2, not 3"},
           {"[]", "TypeError: argument 1 must be sequence of length 2, not 0"},
           {"'2'", NOT_A_RADIUS},
           {"[1, 'a']", NOT_A_RADIUS},
           {"None", NOT_A_RADIUS}},
          [](PyObject* o) {
              return shown(blur_radius_pair_from_python(o),
                           [](auto p) { return num(p.first) + " " + num(p.second); });
          });
}

// Integers that fit 64 bits stay integers, True among them as 1. Anything else is taken by its
// str() text as a filter name, so 1.5 becomes the name "1.5" and 2**70 the name made of its
// digits. That call to str() is where BadStr raises, and its exception comes through unchanged.
TEST(Convert, ResampleInput) {
    check({{"<absent>", "absent"},
           {"3", "int 3"},
           {"True", "int 1"},
           {"'bicubic'", "name bicubic"},
           {"1.5", "name 1.5"},
           {"2**70", "name 1180591620717411303424"},
           {"BadStr()", "ValueError: no text"}},
          [](PyObject* o) {
              return shown(resample_input_from_python(o), [](const ops::resize::ResampleInput& v) {
                  return std::visit(Overloaded{[](std::monostate) { return std::string("absent"); },
                                               [](std::int64_t i) { return "int " + std::to_string(i); },
                                               [](const std::string& s) { return "name " + s; }},
                                    v);
              });
          });
}

// Here a value that is neither a usable integer nor a string is no conversion error: the result
// carries its type name. 2**70 does not fit 64 bits and so is reported as type int, and 4.0 is not
// rounded to 4.
TEST(Convert, TransposeInput) {
    using namespace ops::transpose;
    check({{"4", "int 4"},
           {"'ROTATE_90'", "name ROTATE_90"},
           {"4.0", "type float"},
           {"None", "type NoneType"},
           {"2**70", "type int"}},
          [](PyObject* o) {
              return shown(transpose_input_from_python(o), [](const TransposeInput& v) {
                  return std::visit(Overloaded{[](std::int64_t i) { return "int " + std::to_string(i); },
                                               [](const TransposeName& n) { return "name " + n.name; },
                                               [](const TransposeForeignType& t) { return "type " + t.type_name; }},
                                    v);
              });
          });
}

TEST(Convert, OpenInputs) {
    // A mode that is not a string is kept apart from a string with the same characters, and
    // carries the str() text of the object; for b'r' that text includes the prefix and quotes.
    check({{"<absent>", "absent"},
           {"'RGB'", "text RGB"},
           {"1", "not text 1"},
           {"b'r'", "not text b'r'"},
           {"BadStr()", "ValueError: no text"}},
          [](PyObject* o) {
              return shown(open_mode_input_from_python(o), [](const image::OpenModeInput& v) {
                  return std::visit(Overloaded{[](std::monostate) { return std::string("absent"); },
                                               [](const std::string& s) { return "text " + s; },
                                               [](const image::OpenModeNotText& s) { return "not text " + s.text; }},
                                    v);
              });
          });
    // Lists and tuples are accepted, subclasses included, and an empty list stays distinct from an
    // absent argument. One item that is not a string turns the whole argument into a foreign type
    // named after the container, so ['PNG', 1] gives "list". A bare string is not split into
    // letters.
    check({{"<absent>", "absent"},
           {"('PNG', 'JPEG')", "names PNG,JPEG"},
           {"SubList(['GIF'])", "names GIF"},
           {"[]", "names "},
           {"['PNG', 1]", "type list"},
           {"'PNG'", "type str"},
           {"{'PNG'}", "type set"}},
          [](PyObject* o) {
              return shown(open_formats_input_from_python(o), [](const image::OpenFormatsInput& v) {
                  return std::visit(
                      Overloaded{[](std::monostate) { return std::string("absent"); },
                                 [](const std::vector<std::string>& s) { return "names " + joined(s); },
                                 [](const image::OpenFormatsForeignType& t) { return "type " + t.type_name; }},
                      v);
              });
          });
}

// A sequence of numbers of any length shown here becomes doubles; the count is not checked at this
// stage, so [1] and [] both pass. For the rest, 'ab' included, the type name and the truth value
// are recorded. Finding the truth value runs Python code, which may raise, as BadBool does.
TEST(Convert, RotatePointInput) {
    check({{"<absent>", "absent"},
           {"(1, 2.5)", "values 1,2.5"},
           {"[1]", "values 1"},
           {"[]", "values "},
           {"5", "other int true"},
           {"0", "other int false"},
           {"'ab'", "other str true"},
           {"BadBool()", "ValueError: no truth"}},
          [](PyObject* o) {
              return shown(rotate_point_input_from_python(o), [](const ops::rotate::RotatePointInput& v) {
                  return std::visit(Overloaded{[](std::monostate) { return std::string("absent"); },
                                               [](const std::vector<double>& d) { return "values " + joined(d); },
                                               [](const ops::rotate::RotatePointOther& x) {
                                                   return "other " + x.type_name + (x.truth ? " true" : " false");
                                               }},
                                    v.value);
              });
          });
}

// Only tuples of three or four items from 0 to 255 are colours. The fourth item is range-checked
// but then dropped: (1, 2, 3, 4) gives 1,2,3, yet (1, 2, 3, 256) is refused. A bare integer has
// its own message, and True shares it, with 'int' as the type name.
TEST(Convert, ColorizeColor) {
    constexpr const char* NOT_A_COLOR = "TypeError: color must be a color name or tuple";
    constexpr const char* INT = "TypeError: 'int' object is not subscriptable";
    check({{"(1, 2, 3)", "1,2,3"},
           {"(1, 2, 3, 4)", "1,2,3"},
           {"(Index(255), True, 0)", "255,1,0"},
           {"(1, 2, 300)", NOT_A_COLOR},
           {"(1, 2, 3, 256)", NOT_A_COLOR},
           {"(1, -1, 3)", NOT_A_COLOR},
           {"(1.0, 2, 3)", NOT_A_COLOR},
           {"(1, 2)", NOT_A_COLOR},
           {"[1, 2, 3]", NOT_A_COLOR},
           {"1.5", NOT_A_COLOR},
           {"7", INT},
           {"True", INT}},
          [](PyObject* o) {
              return shown(parse_colorize_color(o), [](const std::array<std::uint8_t, 3>& c) {
                  return joined(std::vector<int>(c.begin(), c.end()));
              });
          });
}

// The converter returns the variant itself and not an optional, so a value it cannot use comes
// back as the unconvertible alternative. The check for a pending exception matters most here: the
// errors met while trying 2**70 or (1.5, 2) must have been cleared. Bytes count as a sequence of
// integers, b'ab' giving 97,98.
TEST(Convert, ImageopsColorNeverFails) {
    check({{"<absent>", "absent"},
           {"'red'", "text red"},
           {"7", "int 7"},
           {"Index(3)", "int 3"},
           {"(1, 2, 3)", "ints 1,2,3"},
           {"b'ab'", "ints 97,98"},
           {"1.5", "unconvertible"},
           {"(1.5, 2)", "unconvertible"},
           {"2**70", "unconvertible"},
           {"None", "unconvertible"}},
          [](PyObject* o) -> std::optional<std::string> {
              using namespace ops::imageops;
              return std::visit(Overloaded{[](std::monostate) { return std::string("absent"); },
                                           [](const std::string& s) { return "text " + s; },
                                           [](std::int64_t i) { return "int " + std::to_string(i); },
                                           [](const std::vector<std::int64_t>& v) { return "ints " + joined(v); },
                                           [](ImageopsColorUnconvertible) { return std::string("unconvertible"); }},
                                imageops_color_from_python(o));
          });
}

// A string, bytes or a path object whose `__fspath__` gives a string is a path; FsBytes, whose
// `__fspath__` gives bytes, is not. The doubled backslash leaves the escape to Python, which makes
// a real null byte of it; such a path raises instead of being cut short at the null.
TEST(Convert, HostPath) {
    check({{"'a.png'", "path a.png"},
           {"pathlib.PurePosixPath('dir/a.png')", "path dir/a.png"},
           {"b'b.png'", "path b.png"},
           {"b'a\\0b'", "ValueError: embedded null byte"},
           {"io.BytesIO()", "not a path"},
           {"FsBytes()", "not a path"},
           {"bytearray(b'x')", "not a path"}},
          [](PyObject* o) {
              return shown(host_path_from_python(o), [](const HostPathInput& v) {
                  return std::visit(Overloaded{[](NotAPath) { return std::string("not a path"); },
                                               [](const std::string& p) { return "path " + p; }},
                                    v);
              });
          });
}

// Serves both mask converters below. A foreign type is a normal result and not a failure, so it is
// shown by name.
std::string show_mask(const MaskInput& v) {
    return std::visit(Overloaded{[](std::monostate) { return std::string("absent"); },
                                 [](const image::Image&) { return std::string("image"); },
                                 [](const ForeignTypeName& t) { return "type " + t.name; }},
                      v);
}

TEST(Convert, ImageArguments) {
    // An argument typed as an image takes Image and its subclasses but does not look inside a
    // Wrapper. None is quoted as a value in the message, where other objects are named by type.
    // The null second argument means that no method is running on an image of its own.
    check({{"Image()", "image"},
           {"SubImage()", "image"},
           {"None", "TypeError: 'None' is not an instance of 'Image'"},
           {"5", "TypeError: 'int' object is not an instance of 'Image'"},
           {"Wrapper(Image())", "TypeError: 'Wrapper' object is not an instance of 'Image'"}},
          [](PyObject* o) {
              return shown(typed_image_from_python(o, nullptr), [](const image::Image&) { return "image"; });
          });
    // Here the rule is turned round: the mask must be an object holding an Image in `_rust_image`,
    // and a bare Image is a foreign type. A wrapper around something else is named by the
    // wrapper's type, not by that of what it holds.
    check({{"<absent>", "absent"},
           {"Wrapper(Image())", "image"},
           {"Image()", "type Image"},
           {"Wrapper(5)", "type Wrapper"},
           {"5", "type int"}},
          [](PyObject* o) { return shown(imageops_mask_from_python(o, nullptr), show_mask); });
    // For this mask truth is tested first: any false value, such as 0 or an empty list, counts as
    // absent, and an exception from `__bool__` is passed on. The empty list and [1] therefore end
    // differently.
    check({{"<absent>", "absent"},
           {"0", "absent"},
           {"[]", "absent"},
           {"Wrapper(Image())", "image"},
           {"[1]", "type list"},
           {"BadBool()", "ValueError: no truth"}},
          [](PyObject* o) { return shown(image_analysis_mask_from_python(o, nullptr), show_mask); });
}

TEST(Convert, ImageArgumentUnderAnExclusiveBorrow) {
    PyRef im = eval("Image()");
    // The wrapper holds the very object that `im` refers to, so the borrow taken next is met both
    // directly and through the wrapper. The closing null ends the variable argument list.
    PyRef wrapper(PyObject_CallFunctionObjArgs(PyDict_GetItemString(globals(), "Wrapper"), im.get(), nullptr));
    // Stands in for a method that is changing the image. It is held to the end of the test, so all
    // the conversions below run under it.
    binding::Borrow held = binding::Borrow::try_exclusive(as_image(im.get())->flag);
    ASSERT_TRUE(held);
    EXPECT_FALSE(typed_image_from_python(im.get(), nullptr));
    EXPECT_EQ(raised(), "RuntimeError: Already mutably borrowed");
    // Reaching the image through `_rust_image` does not get round its borrow flag: the same error
    // comes back as for the direct argument, not an absent or foreign mask.
    EXPECT_FALSE(imageops_mask_from_python(wrapper.get(), nullptr));
    EXPECT_EQ(raised(), "RuntimeError: Already mutably borrowed");
    // The receiver of the running method is cloned, not borrowed again.
    auto mask = imageops_mask_from_python(wrapper.get(), im.get());
    // The only change from the refused call is the second argument, now the same object as the one
    // in the wrapper. With the exclusive borrow still held, success shows that the flag was not
    // consulted for it.
    ASSERT_TRUE(mask);
    EXPECT_EQ(show_mask(*mask), "image");
}

// The prefix shows which alternative was chosen, which the number alone would hide: 7 is "int 7"
// for mode L and "float 7" for mode F.
std::string show_pixel(const image::PutPixelValue& v) {
    return std::visit(Overloaded{[](std::int64_t i) { return "int " + std::to_string(i); },
                                 [](double f) { return "float " + num(f); },
                                 [](const std::vector<std::int64_t>& t) { return "ints " + joined(t); },
                                 [](const std::vector<double>& t) { return "floats " + joined(t); }},
                      v.value);
}

struct PixelRow {
    const char* mode;
    std::vector<Row> rows;
};

// What counts as a colour depends on the mode. In RGB the first item is read as a 64-bit integer
// and the later ones as C ints, so (2**40, 1, 2) passes while (1, 2**40, 3) overflows. P also
// takes lists of three, and a leading float there gives a vector of floats. Mode F reads real
// numbers and unpacks a tuple of one.
TEST(Convert, PutpixelValue) {
    constexpr const char* SINGLE = "TypeError: color must be int or single-element tuple";
    constexpr const char* ONE_THREE_FOUR = "TypeError: color must be int, or tuple of one, three or four elements";
    // This is the text for a value that misses the 64-bit range. An item read as a C int has other
    // texts, so the message also tells which reading was applied.
    constexpr const char* TOO_BIG = "OverflowError: int too big to convert";
    const std::vector<PixelRow> tables = {
        {"L",
         {{"7", "int 7"},
          {"(7,)", "int 7"},
          {"True", "int 1"},
          {"-2**63", "int -9223372036854775808"},
          {"7.5", SINGLE},
          {"(1, 2, 3)", SINGLE},
          {"2**70", TOO_BIG},
          {"(2**70,)", TOO_BIG}}},
        {"I;16B", {{"(1, 2)", SINGLE}, {"[1]", SINGLE}}},
        {"F",
         {{"7", "float 7"},
          {"7.5", "float 7.5"},
          {"(7.5,)", "float 7.5"},
          {"Float()", "float 2.5"},
          {"'a'", "TypeError: must be real number, not str"},
          {"(1, 2)", "TypeError: must be real number, not tuple"}}},
        {"RGB",
         {{"(1, 2, 3)", "ints 1,2,3"},
          {"(1, 2, 3, 4)", "ints 1,2,3,4"},
          {"7", "int 7"},
          {"(2**40, 1, 2)", "ints 1099511627776,1,2"},
          {"(1, 2**40, 3)", "OverflowError: signed integer is greater than maximum"},
          {"(1, -2**40, 3)", "OverflowError: signed integer is less than minimum"},
          {"(1, 2**64, 3)", "OverflowError: Python int too large to convert to C long"},
          {"(2**64, 1, 2)", TOO_BIG},
          {"(1, 2.5, 3)", "TypeError: 'float' object cannot be interpreted as an integer"},
          {"(1, 2)", ONE_THREE_FOUR},
          {"(1.5,)", ONE_THREE_FOUR},
          {"[1, 2, 3]", "TypeError: color must be int or tuple"},
          {"7.5", "TypeError: color must be int or tuple"}}},
        {"LA",
         {{"(1, 2)", "ints 1,2"},
          {"(1, 2, 3)", "TypeError: color must be int, or tuple of one or two elements"},
          {"(1.5,)", "SystemError: new style getargs format but argument is not a tuple"}}},
        {"P",
         {{"[255, 0, 0]", "ints 255,0,0"},
          {"(255, 0, 0)", "ints 255,0,0"},
          {"(255.0, 0, 0)", "floats 255,0,0"},
          {"(1, 2, 3, 4)", "ints 1,2,3,4"},
          {"(1, 2)", SINGLE},
          {"[1, 2]", SINGLE},
          {"(2**64, 0, 0)", "ValueError: bytes must be in range(0, 256)"},
          {"(1, 2, 3, 2**64)", TOO_BIG},
          {"[1, 2, 'a']", "TypeError: 'str' object cannot be interpreted as an integer"},
          {"[1.5, 'a', 0]", "TypeError: must be real number, not str"}}},
        {"PA", {{"(1, 2)", "ints 1,2"}, {"[1, 2, 3]", "ints 1,2,3"}, {"(1, 2, 3, 4, 5)", "TypeError: color must be int, or tuple of one or two elements"}}},
    };
    for (const auto& table : tables) {
        // Adds the mode to a failure's output. check() prints only the expression, and expressions
        // such as (1, 2) occur under several modes with different results.
        SCOPED_TRACE(table.mode);
        check(table.rows,
              [&](PyObject* o) { return shown(putpixel_value_from_python(o, table.mode), show_pixel); });
    }
}

std::string show_item(const image::PutDataValue& v) {
    return std::visit(Overloaded{[](double f) { return "float " + num(f); },
                                 [](std::int64_t i) { return "int " + std::to_string(i); },
                                 [](const std::vector<__int128>& t) {
                                     // The items are 128 bits wide. Those in the rows fit 64 bits,
                                     // the largest being 2**40, so narrowing them for display
                                     // loses nothing.
                                     std::vector<std::int64_t> narrow(t.begin(), t.end());
                                     return "list " + joined(narrow);
                                 }},
                      v.value);
}

// With `tuple_capable` false a number becomes a float, and a string or tuple becomes an empty list
// whatever its items. With it true, integers stay integers and tuples keep their items, the first
// read as 64 bits and the later ones as C ints: (2**40, 2**31 - 1) passes and (1, 2**31) does not.
// The band count selects the error given for (7.5,).
TEST(Convert, PutdataItem) {
    constexpr const char* ONE_THREE_FOUR = "TypeError: color must be int, or tuple of one, three or four elements";
    struct Table {
        bool tuple_capable;
        unsigned bands;
        std::vector<Row> rows;
    };
    const std::vector<Table> tables = {
        {false,
         1,
         {{"7", "float 7"},
          {"7.5", "float 7.5"},
          {"Float()", "float 2.5"},
          {"'ab'", "list "},
          {"(1, 2)", "list "},
          // An item that is neither a number nor a sequence is refused, not written as -1.
          {"None", "TypeError: must be real number, not NoneType"}}},
        {true,
         3,
         {{"7", "int 7"},
          {"7.5", "float 7.5"},
          {"(7,)", "int 7"},
          {"(1, 2, 3)", "list 1,2,3"},
          {"()", "list "},
          {"(2**40, 2**31 - 1)", "list 1099511627776,2147483647"},
          {"2**64", "OverflowError: Python int too large to convert to C long"},
          {"(1, 2**31)", "OverflowError: signed integer is greater than maximum"},
          {"(7.5,)", ONE_THREE_FOUR},
          {"[1, 2, 3]", "TypeError: color must be int or tuple"},
          {"None", "TypeError: color must be int or tuple"}}},
        {true, 2, {{"(7.5,)", "SystemError: new style getargs format but argument is not a tuple"}}},
    };
    for (const auto& t : tables) {
        check(t.rows, [&](PyObject* o) {
            return shown(putdata_item_from_python(o, t.tuple_capable, t.bands), show_item);
        });
    }
}

TEST(Convert, PutdataWalk) {
    PyRef im = eval("Image()");
    // The same pair of settings as the first table of PutdataItem, under which None fails as not
    // being a real number; the walk below has to give that same message.
    const putdata::ItemKind scalar{false, 1};
    // Only exactly list or tuple is walked by index.
    PyRef sub = eval("SubList([1])");
    // The result has three states: empty for a failure with an exception set, false for a sequence
    // this function leaves to another route, and true otherwise. The optional must therefore be
    // tested before its value is, as the two checks below do.
    auto handled = putdata::putdata_exact_sequence(im.get(), sub.get(), 1, scalar, 1.0, 0.0);
    ASSERT_TRUE(handled);
    EXPECT_FALSE(*handled);
    // A conversion error stops the walk before anything is written.
    PyRef bad = eval("[None, 1]");
    EXPECT_FALSE(putdata::putdata_exact_sequence(im.get(), bad.get(), 2, scalar, 1.0, 0.0));
    EXPECT_EQ(raised(), "TypeError: must be real number, not NoneType");

    // The integer cannot be iterated at all. The generator is created without trouble, since its
    // body runs only when the first item is drawn, and then raises ZeroDivisionError. Both end in
    // the same TypeError, so the generator's own exception is replaced.
    for (const char* data : {"5", "(1 / 0 for _ in [1])"}) {
        PyRef d = eval(data);
        EXPECT_FALSE(putdata::putdata_generic_sequence(im.get(), d.get(), 1, scalar, 1.0, 0.0));
        EXPECT_EQ(raised(), "TypeError: argument must be a sequence") << data;
    }
    // A generator is drained before the first write.
    PyRef seen = eval("[]");
    // The generator looks `seen` up by name as it runs, so the list must be in its globals before
    // the walk starts.
    PyDict_SetItemString(globals(), "seen", seen.get());
    // append returns None, which is false, so `or i` makes each step record the item and still
    // yield it.
    PyRef gen = eval("(seen.append(i) or i for i in range(3))");
    EXPECT_FALSE(putdata::putdata_generic_sequence(im.get(), gen.get(), 1, scalar, 1.0, 0.0));
    PyErr_Clear();  // the write itself is the image model's
    // The call failed, yet all three items were recorded, so the failure came after the generator
    // was exhausted.
    EXPECT_EQ(utf8(seen.get()), "[0, 1, 2]");

    // Writing needs the exclusive borrow, which even a shared one blocks. The message is
    // accordingly "Already borrowed", not the "Already mutably borrowed" that a refused reader
    // gets. The borrow lasts to the end of the test, so a walk that has to write belongs above
    // this line.
    binding::Borrow held = binding::Borrow::try_shared(as_image(im.get())->flag);
    PyRef one = eval("[1]");
    // Comparing with nullopt pins down the failure state; a result of false, meaning not handled,
    // would not pass.
    EXPECT_EQ(putdata::putdata_exact_sequence(im.get(), one.get(), 1, scalar, 1.0, 0.0), std::nullopt);
    EXPECT_EQ(raised(), "RuntimeError: Already borrowed");
}

// The values are passed as separate positional arguments, which is why a lambda with two
// parameters works. The result need not have as many items as the input: two go in and (g, r, 0)
// brings back three. A string is refused although it is a sequence, and an exception raised in the
// callback comes through unchanged.
TEST(Convert, Color3dlutCallback) {
    const double values[] = {0.5, 1.0};
    check({{"lambda *v: [x * 2 for x in v]", "1,2"},
           {"lambda r, g: (g, r, 0)", "1,0.5,0"},
           {"lambda *v: 'ab'", "TypeError: Can't extract `str` to `Vec`"},
           {"lambda *v: 5", "TypeError: 'int' object cannot be converted to 'Sequence'"},
           {"lambda *v: 1 / 0", "ZeroDivisionError: division by zero"}},
          [&](PyObject* o) { return shown(color3dlut_transform_callback(o, values), joined<double>); });
}

TEST(Convert, ImageInfoToPython) {
    using V = image::ImageInfoValue;
    image::ImageInfoEntries entries;
    entries.emplace_back("i", V{std::int64_t{-5}});
    entries.emplace_back("f", V{1.5});
    // The first two escaped bytes are valid UTF-8 for one accented letter, while the lone 0xff is
    // not valid anywhere. It must turn into the replacement character U+FFFD, seen as ef bf bd in
    // the expected text, and not make the whole conversion fail.
    entries.emplace_back("t", V{std::string("caf\xc3\xa9 \xff")});
    entries.emplace_back("b", V{V::Bytes{{0, 255}}});
    entries.emplace_back("il", V{std::vector<std::int64_t>{1, 2}});
    entries.emplace_back("fl", V{std::vector<double>{0.5}});
    // Holds the same kind of numbers as the list under "il" but has its own type, so that it comes
    // out as a Python tuple.
    entries.emplace_back("it", V{V::IntTuple{{3, 4}}});
    image::ImageInfoEntries inner;
    inner.emplace_back("k", V{std::int64_t{1}});
    // The nested entries go through the same conversion and become a dictionary inside the
    // dictionary.
    entries.emplace_back("d", V{V::Dict{std::move(inner)}});
    entries.emplace_back("i", V{std::int64_t{9}});  // a later key replaces the value, keeps the place
    PyRef dict(image_info_to_python(entries));
    ASSERT_TRUE(dict);
    PyRef r(PyObject_Repr(dict.get()));
    // Comparing the repr checks key order, values and Python types at once: a tuple in place of a
    // list, or 9.0 in place of 9, would change the text.
    EXPECT_EQ(utf8(r.get()),
              "{'i': 9, 'f': 1.5, 't': 'caf\xc3\xa9 \xef\xbf\xbd', 'b': b'\\x00\\xff', 'il': [1, 2], 'fl': [0.5], "
              "'it': (3, 4), 'd': {'k': 1}}");
}

TEST(Convert, StatResultToPython) {
    // The fields take different shapes on purpose: vectors become lists, even with one item or
    // none, single numbers stay bare, and pairs become tuples, alone or within a list. Designated
    // initialisers must follow the order in which the struct declares its members.
    image::StatValues s{
        .count = std::vector<std::int64_t>{4},
        .sum = std::vector<double>{2.5},
        .sum2 = 1.0,
        .mean = std::int64_t{3},
        .median = std::vector<std::int64_t>{1, 2},
        .rms = std::vector<double>{},
        .var = std::pair<std::int64_t, std::int64_t>{0, 1},
        .stddev = std::vector<double>{0.0},
        .extrema = std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 255}, {1, 2}},
    };
    PyRef dict(stat_result_to_python(s));
    ASSERT_TRUE(dict);
    PyRef r(PyObject_Repr(dict.get()));
    // The number types must survive as well: `sum2` prints as 1.0 and `mean` as 3, so neither was
    // converted to the other's type on the way.
    EXPECT_EQ(utf8(r.get()),
              "{'count': [4], 'sum': [2.5], 'sum2': 1.0, 'mean': 3, 'median': [1, 2], 'rms': [], 'var': (0, 1), "
              "'stddev': [0.0], 'extrema': [(0, 255), (1, 2)]}");
}

}  // namespace
}  // namespace zarvel::_core
