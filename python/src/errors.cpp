// Library errors become Python exceptions here, by one table.

#include "errors.hpp"

#include <new>
#include <string>
#include <variant>

#include "binding/binding.hpp"
#include "internal.hpp"

namespace zarvel::_core {

using binding::PyRef;
using error::VekErrorKind;

namespace {

// Whatever error the interpreter set on failure is replaced by one RuntimeError with a fixed text,
// so a null return comes with exactly that error set. The two accessors below keep the returned
// reference in a static and don't release it.
PyObject* new_exception_type(const char* qualified_name, PyObject* base) noexcept {
    PyObject* type = PyErr_NewExceptionWithDoc(qualified_name, nullptr, base, nullptr);
    if (!type) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
    }
    return type;
}

// Gives a borrowed reference. Null comes back in one case, when DecompressionBombError has to be
// created first and can't be. A value outside the listed kinds falls through the switch to plain
// Exception.
PyObject* exception_type(VekErrorKind kind, const error::VekError& e) noexcept {
    switch (kind) {
        case VekErrorKind::IOError:
        case VekErrorKind::OsError:
        case VekErrorKind::ImageError: return PyExc_OSError;
        case VekErrorKind::AssertionError: return PyExc_AssertionError;
        case VekErrorKind::IndexError: return PyExc_IndexError;
        case VekErrorKind::KeyError:
        case VekErrorKind::KeyErrorInt:
        case VekErrorKind::UnsupportedLibraqm: return PyExc_KeyError;
        case VekErrorKind::AttributeError: return PyExc_AttributeError;
        case VekErrorKind::EOFError: return PyExc_EOFError;
        case VekErrorKind::UnidentifiedImageError:
        case VekErrorKind::ValueError:
        case VekErrorKind::UnknownFormat:
        case VekErrorKind::PaletteError:
        case VekErrorKind::DimensionError: return PyExc_ValueError;
        case VekErrorKind::OverflowError: return PyExc_OverflowError;
        case VekErrorKind::DecompressionBombError: return decompression_bomb_error_type();
        case VekErrorKind::UnicodeEncodeError: return PyExc_UnicodeEncodeError;
        case VekErrorKind::SyntaxError: return PyExc_SyntaxError;
        case VekErrorKind::TypeError: return PyExc_TypeError;
        case VekErrorKind::ZeroDivisionError: return PyExc_ZeroDivisionError;
        case VekErrorKind::SystemError: return PyExc_SystemError;
        case VekErrorKind::NotImplementedError: return PyExc_NotImplementedError;
        // The payload decides within this kind: a NotFound becomes FileNotFoundError, any other
        // IoError a plain OSError.
        case VekErrorKind::Io: {
            const auto& io = std::get<std::shared_ptr<const error::IoError>>(e.payload());
            return io->kind == error::IoErrorKind::NotFound ? PyExc_FileNotFoundError : PyExc_OSError;
        }
        case VekErrorKind::MemoryError: return PyExc_MemoryError;
        case VekErrorKind::InternalError: return PyExc_Exception;
    }
    return PyExc_Exception;
}

// The exception's arguments: always the payload, never the display prefix.
PyObject* exception_args_or_throw(const error::VekError& e) {
    switch (e.kind()) {
        case VekErrorKind::KeyErrorInt:
            // The key stays an integer, so for 7 the exception's args are `(7,)` and not `('7',)`.
            return Py_BuildValue("(L)", static_cast<long long>(std::get<std::int64_t>(e.payload())));
        case VekErrorKind::UnsupportedLibraqm: {
            // KeyError shows a single argument through repr(), which adds quotes of its own. The
            // outer pair is therefore stripped here: `'abc'` goes in as `abc` and prints as
            // `'abc'` again. The size test keeps a text that is one lone quote from being taken
            // for a quoted one.
            std::string text = e.display();
            if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
            // "N" hands the new string's reference over to the tuple. If making the string failed,
            // the null makes Py_BuildValue return null too, with the first error still set.
            return Py_BuildValue("(N)", str_lossy(text));
        }
        case VekErrorKind::UnicodeEncodeError: {
            const auto& u = std::get<error::UnicodeEncodeInfo>(e.payload());
            // UnicodeEncodeError's constructor takes exactly these five arguments in this order:
            // encoding, object, start, end, reason.
            return Py_BuildValue("(NNKKN)", str_lossy(u.encoding), str_lossy(u.object),
                                 static_cast<unsigned long long>(u.start), static_cast<unsigned long long>(u.end),
                                 str_lossy(u.reason));
        }
        case VekErrorKind::ImageError:
            return Py_BuildValue("(N)", str_lossy(std::get<tarnwick::types::error::ImageError>(e.payload()).display()));
        case VekErrorKind::Io:
            return Py_BuildValue("(N)",
                                 str_lossy(std::get<std::shared_ptr<const error::IoError>>(e.payload())->display()));
        default:
            return Py_BuildValue("(N)", str_lossy(e.message()));
    }
}

// The texts some payloads give are made in C++: short of memory, MemoryError instead.
PyObject* exception_args(const error::VekError& e) noexcept {
    // This function and map_error are both noexcept, so a bad_alloc that got past here would end
    // the process.
    try {
        return exception_args_or_throw(e);
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
        return nullptr;
    }
}

}  // namespace

PyObject* decompression_bomb_error_type() noexcept {
    // Created and read under the interpreter lock, which serialises first use.
    static PyObject* type = nullptr;
    // A failed creation leaves the static null, so the next call tries again instead of
    // remembering the failure.
    if (!type) type = new_exception_type("_core_parallel.DecompressionBombError", PyExc_Exception);
    return type;
}

PyObject* gpu_batch_error_type() noexcept {
    static PyObject* type = nullptr;
    // With RuntimeError as its base, Python code that catches RuntimeError catches this error as
    // well.
    if (!type) type = new_exception_type("_core.GpuBatchError", PyExc_RuntimeError);
    return type;
}

PyObject* map_error(error::VekError e) noexcept {
    PyObject* type = exception_type(e.kind(), e);
    if (!type) return nullptr;  // the type could not be made; its error is set
    PyRef args(exception_args(e));
    if (!args) return nullptr;
    // The exception is built before it is raised, so if its constructor fails, that error is the
    // one the caller sees. PyErr_SetObject takes its own references, which lets `exc` and `args`
    // release theirs on return.
    PyRef exc(PyObject_Call(type, args.get(), nullptr));
    if (!exc) return nullptr;
    PyErr_SetObject(type, exc.get());
    return nullptr;
}

PyObject* none_result(const Status& s) {
    if (!s) return map_error(s.error());
    Py_RETURN_NONE;
}

PyObject* raise_os_error(int code, std::string_view text, PyObject* filename) {
    if (!filename) return nullptr;
    // With an errno as first argument, calling OSError can return an instance of a subclass: code
    // 2 (ENOENT) on Linux gives a FileNotFoundError.
    PyRef args(Py_BuildValue("(is#O)", code, text.data(), static_cast<Py_ssize_t>(text.size()), filename));
    if (!args) return nullptr;
    PyRef exc(PyObject_Call(PyExc_OSError, args.get(), nullptr));
    // The type is read from the instance, because it may be a subclass of the OSError that was
    // called.
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

PyObject* raise_os_error_text(int code, std::string_view text) {
    // The subclass is the one OSError(code, ...) makes; given one argument, the message stays the text.
    PyRef chosen(PyObject_CallFunction(PyExc_OSError, "is", code, ""));
    if (!chosen) return nullptr;
    // Borrowed from `chosen`, which lives to the end of the function and so keeps the type alive.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(chosen.get()));
    PyRef exc(PyObject_CallFunction(type, "s#", text.data(), static_cast<Py_ssize_t>(text.size())));
    // A null `exc` gives a null `errno_value`, so the one test below covers both failures. The
    // errno has to be set as an attribute: passed to the constructor with the text, it would make
    // str() read `[Errno 4] text` for code 4.
    PyRef errno_value(exc ? PyLong_FromLong(code) : nullptr);
    if (!errno_value || PyObject_SetAttrString(exc.get(), "errno", errno_value.get()) < 0) return nullptr;
    PyErr_SetObject(type, exc.get());
    return nullptr;
}

PyObject* map_file_error(const error::VekError& e, PyObject* filename) {
    // Three conditions lead to the errno form: the payload is an IoError, its pointer isn't null,
    // and it carries a system code. An IoError without a code goes through map_error, and
    // `filename` isn't used.
    const auto* io = std::get_if<std::shared_ptr<const error::IoError>>(&e.payload());
    if (io && *io && (*io)->os_code) return raise_os_error(*(*io)->os_code, (*io)->display(), filename);
    return map_error(e);
}

}  // namespace zarvel::_core
