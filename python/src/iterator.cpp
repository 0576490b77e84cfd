// `Iterator` (`_core::PyImageSequenceIterator`): steps an image-like object through its frames by
// calling its `seek`.

#include "iterator.hpp"

#include <limits>

#include "binding/extract.hpp"

namespace zarvel::_core {

using binding::Borrow;
using binding::PyRef;

namespace {

// Only valid on an object of this class: the slot functions below pass their own `self`, which the
// type slots guarantee.
[[nodiscard]] PyImageSequenceIterator* as_iterator(PyObject* o) noexcept {
    return binding::native<ImageSequenceIterator>(o);
}

// The object may only be used on the thread that created it.
bool on_owner_thread(PyObject* self) noexcept {
    return as_iterator(self)->value.owner.check("_core::PyImageSequenceIterator");
}

// Returns the iterator itself, so a second loop carries on from next_frame instead of starting
// again.
PyObject* iterator_iter(PyObject* self) noexcept {
    if (!on_owner_thread(self)) return nullptr;
    Borrow b = Borrow::shared(as_iterator(self)->flag);
    if (!b) return nullptr;
    Py_INCREF(self);
    return self;
}

// The frame number moves on only after `seek` succeeds. With three frames from 0, seeks to 0, 1
// and 2 each return the image, and seek(3) raises EOFError, which becomes StopIteration and leaves
// next_frame at 3. Errors of another type pass through, and the next call tries the same frame
// again.
PyObject* iterator_next(PyObject* self) noexcept {
    if (!on_owner_thread(self)) return nullptr;
    // Also refuses a re-entrant call from inside `seek`.
    Borrow b = Borrow::exclusive(as_iterator(self)->flag);
    if (!b) return nullptr;
    ImageSequenceIterator& state = as_iterator(self)->value;
    PyRef frame(PyLong_FromUnsignedLong(state.next_frame));
    if (!frame) return nullptr;
    PyRef seek(PyUnicode_FromString("seek"));
    if (!seek) return nullptr;
    PyRef done(PyObject_CallMethodObjArgs(state.im.get(), seek.get(), frame.get(), nullptr));
    if (!done) {
        if (PyErr_ExceptionMatches(PyExc_EOFError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_StopIteration, "end of sequence");
        }
        return nullptr;
    }
    // Stays at 4294967295 instead of wrapping to 0, which would restart the sequence.
    if (state.next_frame != std::numeric_limits<std::uint32_t>::max()) ++state.next_frame;
    // Each step hands out a new reference to the same object, now at another frame; a caller that
    // wants to keep a frame must copy it before the next step.
    return PyRef::borrow(state.im.get()).release();
}

PyObject* iterator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static constinit binding::ConstructorSignature sig("__new__(im)", "Iterator");
    PyObject* slots[1];
    if (!sig.bind(args, kwargs, slots)) return nullptr;
    PyObject* im = slots[0];
    {
        // Only a probe: the attribute is dropped here and iterator_next looks it up by name at
        // every step.
        PyRef seek(PyObject_GetAttrString(im, "seek"));
        if (!seek) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_AttributeError, "im must have seek method");
            }
            return nullptr;
        }
    }
    std::uint32_t first = 0;
    // Optional: without `_min_frame` the sequence starts at 0. A value that is no unsigned 32-bit
    // integer, or a lookup failing in another way, stops construction.
    PyRef min_frame(PyObject_GetAttrString(im, "_min_frame"));
    if (min_frame) {
        auto v = binding::to_u32(min_frame.get());
        if (!v) return nullptr;
        first = *v;
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        return nullptr;
    }
    return binding::new_native(type, ImageSequenceIterator{PyRef::borrow(im), first, binding::OwnerThread()});
}

}  // namespace

PyObject* iterator_type() noexcept {
    // Stays null after a failure, so a later call tries again.
    static PyObject* type = nullptr;
    if (type) return type;
    try {
        binding::ClassSpec spec{
            .qualified_name = "zarvel_rs._core_parallel.Iterator",
            .text_signature = "(im)",
            .docstring = "Thin host handle for the library-owned image-sequence iterator state.",
            .basicsize = static_cast<int>(sizeof(PyImageSequenceIterator)),
            .flags = Py_TPFLAGS_BASETYPE,
            .methods = nullptr,
            .getters = {},
            .slots = {{Py_tp_new, reinterpret_cast<void*>(iterator_new)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(binding::native_dealloc<ImageSequenceIterator>)},
                      {Py_tp_iter, reinterpret_cast<void*>(iterator_iter)},
                      {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)}},
        };
        type = binding::make_class(spec);
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
    }
    return type;
}

}  // namespace zarvel::_core
