// Every row of the error table, checked inside an embedded interpreter.

#include <gtest/gtest.h>

#include <string>

#include "binding/binding.hpp"
#include "errors.hpp"

using zarvel::binding::PyRef;
using zarvel::error::IoError;
using zarvel::error::VekError;
using K = zarvel::error::VekErrorKind;

namespace {

std::string text_of(PyObject* o) {
    PyRef s(PyObject_Str(o));
    // The text belongs to s, so it is copied into the returned string before s is released.
    const char* utf8 = s ? PyUnicode_AsUTF8AndSize(s.get(), nullptr) : nullptr;
    return utf8 ? utf8 : "<error>";
}

// "TypeName: repr(args)" of the exception that map_error raises.
std::string raised(VekError e) {
    // map_error returns null with the exception set, the form in which a C function of the
    // interpreter reports an error.
    EXPECT_EQ(zarvel::_core::map_error(std::move(e)), nullptr);
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing may replace all three pointers, and makes the value an instance whose args can
    // be read. The PyRefs therefore take ownership only afterwards.
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t(type), v(value), b(tb);
    if (!v) return "<nothing raised>";
    PyRef name(PyObject_GetAttrString(t.get(), "__name__"));
    PyRef args(PyObject_GetAttrString(v.get(), "args"));
    // The repr of args keeps the types apart, which str would not: an integer key shows as (-1,),
    // a text key as ('k',).
    PyRef args_repr(PyObject_Repr(args.get()));
    return text_of(name.get()) + ": " + text_of(args_repr.get());
}

struct Row {
    const char* id;
    VekError error;
    const char* expected;
};

}  // namespace

TEST(MapError, EveryVariantBecomesItsException) {
    // The first field, "dropped", must not reach Python: UnicodeEncodeError takes exactly
    // encoding, object, start, end and reason, the five that follow it.
    auto unicode = VekError::unicode_encode({"dropped", "utf-8", "x\u00e9", 1, 2, "bad char"});
    auto image = VekError::image(
        tarnwick::types::error::ImageError::malformed(tarnwick::types::ImageFormat::Png, "truncated PNG chunk header"));
    // Several kinds share one Python type: UnidentifiedImageError, UnknownFormat, PaletteError and
    // DimensionError all become ValueError. Of the system errors, errno 2 becomes
    // FileNotFoundError, but errno 13 stays a plain OSError rather than PermissionError. An empty
    // message is still passed on as an argument, giving ('',) and not ().
    const Row rows[] = {
        {"IOError", VekError(K::IOError, "io"), "OSError: ('io',)"},
        {"OsError", VekError(K::OsError, "os"), "OSError: ('os',)"},
        {"AssertionError", VekError(K::AssertionError, "a"), "AssertionError: ('a',)"},
        {"IndexError", VekError(K::IndexError, "i"), "IndexError: ('i',)"},
        {"KeyError", VekError(K::KeyError, "k"), "KeyError: ('k',)"},
        {"KeyErrorInt", VekError::key_error_int(-1), "KeyError: (-1,)"},
        {"AttributeError", VekError(K::AttributeError, "at"), "AttributeError: ('at',)"},
        {"EOFError", VekError(K::EOFError, "eof"), "EOFError: ('eof',)"},
        {"UnsupportedLibraqm", VekError::unsupported_libraqm(),
         "KeyError: ('setting text direction, language or font features is not supported without libraqm',)"},
        {"UnidentifiedImageError", VekError(K::UnidentifiedImageError, "memory"), "ValueError: ('memory',)"},
        {"ValueError", VekError(K::ValueError, ""), "ValueError: ('',)"},
        {"OverflowError", VekError(K::OverflowError, "o"), "OverflowError: ('o',)"},
        {"DecompressionBombError", VekError(K::DecompressionBombError, "bomb"), "DecompressionBombError: ('bomb',)"},
        {"UnicodeEncodeError", unicode, "UnicodeEncodeError: ('utf-8', 'x\u00e9', 1, 2, 'bad char')"},
        {"SyntaxError", VekError(K::SyntaxError, "s"), "SyntaxError: ('s',)"},
        {"TypeError", VekError(K::TypeError, "t"), "TypeError: ('t',)"},
        {"ZeroDivisionError", VekError(K::ZeroDivisionError, "z"), "ZeroDivisionError: ('z',)"},
        {"SystemError", VekError(K::SystemError, "sys"), "SystemError: ('sys',)"},
        {"ImageError", image, "OSError: ('malformed Png image data: truncated PNG chunk header',)"},
        {"NotImplementedError", VekError(K::NotImplementedError, "n"), "NotImplementedError: ('n',)"},
        {"UnknownFormat", VekError(K::UnknownFormat, "XYZ"), "ValueError: ('XYZ',)"},
        {"IoNotFound", VekError::io(IoError::from_errno(2)),
         "FileNotFoundError: ('No such file or directory (os error 2)',)"},
        {"IoDenied", VekError::io(IoError::from_errno(13)), "OSError: ('Permission denied (os error 13)',)"},
        {"MemoryError", VekError(K::MemoryError, "m"), "MemoryError: ('m',)"},
        {"PaletteError", VekError(K::PaletteError, "p"), "ValueError: ('p',)"},
        {"InternalError", VekError(K::InternalError, "internal"), "Exception: ('internal',)"},
        {"DimensionError", VekError(K::DimensionError, "d"), "ValueError: ('d',)"},
    };
    for (const auto& row : rows) {
        // raised takes its error by value and the rows are const, so each row hands over a copy.
        EXPECT_EQ(raised(row.error), row.expected) << row.id;
    }
}

TEST(MapError, ModuleExceptionTypesAreMadeOnce) {
    PyObject* bomb = zarvel::_core::decompression_bomb_error_type();
    ASSERT_NE(bomb, nullptr);
    // An except clause matches by class identity, so a second call has to return the same type
    // object; a new class of the same name would not be caught.
    EXPECT_EQ(bomb, zarvel::_core::decompression_bomb_error_type());
    PyRef module(PyObject_GetAttrString(bomb, "__module__"));
    // The two exception types name different modules, this one "_core_parallel" and the GPU one
    // "_core".
    EXPECT_EQ(text_of(module.get()), "_core_parallel");
    PyObject* gpu = zarvel::_core::gpu_batch_error_type();
    ASSERT_NE(gpu, nullptr);
    // PyObject_IsSubclass returns -1 on an error, which would pass as true, so the result is
    // compared with 1.
    EXPECT_EQ(PyObject_IsSubclass(gpu, PyExc_RuntimeError), 1);
    PyRef gpu_module(PyObject_GetAttrString(gpu, "__module__"));
    EXPECT_EQ(text_of(gpu_module.get()), "_core");
}

