// `ImagePointTransform`: the affine value x * scale + offset that scalar Image.point callables
// compute with, so simple arithmetic needs no lookup table.

#include "point_transform.hpp"

#include "binding/extract.hpp"

namespace zarvel::_core {

using binding::Borrow;

namespace {

using Operand = std::variant<PointTransform, double>;

// Does no type check: call it after `is_transform` has said yes, or on the `self` of a slot of
// this class.
[[nodiscard]] PyPointTransform* as_transform(PyObject* o) noexcept { return binding::native<PointTransform>(o); }

// Instances of subclasses pass as well, which matters because the class is created with
// `Py_TPFLAGS_BASETYPE`.
bool is_transform(PyObject* o) noexcept {
    PyObject* type = point_transform_type();
    return type && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type));
}

// The value of `o` when it is a transform that can be borrowed shared.
std::optional<PointTransform> readable(PyObject* o) noexcept {
    if (!is_transform(o)) return std::nullopt;
    // The borrow lasts until the value has been copied out, so the arithmetic works on its own
    // copy and holds no borrow while it allocates the result.
    Borrow b = Borrow::try_shared(as_transform(o)->flag);
    if (!b) return std::nullopt;
    return as_transform(o)->value;
}

PyObject* type_error(const char* message) noexcept {
    PyErr_SetString(PyExc_TypeError, message);
    return nullptr;
}

// One arithmetic slot: `forward` computes t op x, `reflected` x op t (null when
// the operation has no reflected form). Each returns a new object or null.
using Forward = PyObject* (*)(PointTransform t, const Operand& x);
using Reflected = PyObject* (*)(double n, PointTransform t);

// Python calls the same slot for `t - 2` and `2 - t`, so either argument may be the transform. The
// left one is tried first; with 2 on the left, the right one is read and `reflected` gets 2 and t.
PyObject* binary(PyObject* a, PyObject* b, Forward forward, Reflected reflected) noexcept {
    if (auto t = readable(a)) {
        auto x = point_transform_operand(b);
        // A non-numeric operand raises TypeError at once rather than returning NotImplemented, so
        // Python does not go on to try that operand's own reflected method.
        return x ? forward(*t, *x) : nullptr;
    }
    if (reflected) {
        if (auto t = readable(b)) {
            auto x = point_transform_operand(a);
            if (!x) return nullptr;
            // A readable transform on the left would have taken the forward form.
            const double* n = std::get_if<double>(&*x);
            if (!n) Py_RETURN_NOTIMPLEMENTED;
            return reflected(*n, *t);
        }
    }
    // Reached for `2 / t`, as division has no reflected form; Python then raises its own
    // TypeError.
    Py_RETURN_NOTIMPLEMENTED;
}

// Scales and offsets add separately: (x * 2 + 1) + (x * 3 + 4) is x * 5 + 5. A plain number
// changes the offset alone.
PyObject* add_forward(PointTransform t, const Operand& x) {
    if (const auto* t2 = std::get_if<PointTransform>(&x)) {
        return wrap_point_transform({t2->scale + t.scale, t2->offset + t.offset});
    }
    return wrap_point_transform({t.scale, std::get<double>(x) + t.offset});
}
PyObject* add_reflected(double n, PointTransform t) { return wrap_point_transform({t.scale, n + t.offset}); }

PyObject* sub_forward(PointTransform t, const Operand& x) {
    if (const auto* t2 = std::get_if<PointTransform>(&x)) {
        return wrap_point_transform({t.scale - t2->scale, t.offset - t2->offset});
    }
    return wrap_point_transform({t.scale, t.offset - std::get<double>(x)});
}
// n - (x * s + o) equals x * -s + (n - o), so the scale changes sign: 2 - (x * 3 + 1) gives x * -3
// + 1.
PyObject* sub_reflected(double n, PointTransform t) { return wrap_point_transform({-t.scale, n - t.offset}); }

PyObject* mul_forward(PointTransform t, const Operand& x) {
    // The product would contain a term in x squared, which a scale and an offset cannot express.
    if (std::holds_alternative<PointTransform>(x)) return type_error("cannot multiply two point transforms");
    const double n = std::get<double>(x);
    return wrap_point_transform({n * t.scale, n * t.offset});
}
PyObject* mul_reflected(double n, PointTransform t) { return wrap_point_transform({n * t.scale, n * t.offset}); }

PyObject* div_forward(PointTransform t, const Operand& x) {
    if (std::holds_alternative<PointTransform>(x)) return type_error("cannot divide by a point transform");
    const double n = std::get<double>(x);
    // Checked by hand because C++ floating-point division would yield infinity or NaN instead of
    // Python's exception; -0.0 compares equal and is refused too. Otherwise both parts are
    // divided: (x * 3 + 6) / 3 is x * 1 + 2.
    if (n == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        return nullptr;
    }
    return wrap_point_transform({t.scale / n, t.offset / n});
}

PyObject* nb_add(PyObject* a, PyObject* b) noexcept { return binary(a, b, add_forward, add_reflected); }
PyObject* nb_subtract(PyObject* a, PyObject* b) noexcept { return binary(a, b, sub_forward, sub_reflected); }
PyObject* nb_multiply(PyObject* a, PyObject* b) noexcept { return binary(a, b, mul_forward, mul_reflected); }
PyObject* nb_true_divide(PyObject* a, PyObject* b) noexcept { return binary(a, b, div_forward, nullptr); }

PyObject* nb_negative(PyObject* self) noexcept {
    // A unary slot has one operand and it is of this class, so the type check and the reflected
    // path of `binary` are not needed.
    Borrow b = Borrow::shared(as_transform(self)->flag);
    if (!b) return nullptr;
    const PointTransform t = as_transform(self)->value;
    return wrap_point_transform({-t.scale, -t.offset});
}

PyObject* point_transform_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static constinit binding::ConstructorSignature sig("__new__(scale, offset)", "ImagePointTransform");
    // One slot for each parameter in the signature above; the two must change together.
    PyObject* slots[2];
    if (!sig.bind(args, kwargs, slots)) return nullptr;
    auto scale = binding::noted(binding::to_f64(slots[0]), "scale");
    if (!scale) return nullptr;
    auto offset = binding::noted(binding::to_f64(slots[1]), "offset");
    if (!offset) return nullptr;
    // Uses the requested `type`, so a subclass constructs its own instances, whereas arithmetic
    // results come from `wrap_point_transform` and are of the base class.
    return binding::new_native(type, PointTransform{*scale, *offset});
}

}  // namespace

std::optional<Operand> point_transform_operand(PyObject* operand) noexcept {
    // A transform must be tried before the float conversion, so that it keeps both its scale and
    // its offset.
    if (auto t = readable(operand)) return Operand{*t};
    if (auto n = binding::to_f64(operand)) return Operand{*n};
    // Whatever error the conversion set is dropped, so callers see one TypeError message for every
    // unusable operand.
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "point transform operands must be numeric");
    return std::nullopt;
}

PyObject* wrap_point_transform(PointTransform t) noexcept {
    PyObject* type = point_transform_type();
    if (!type) return nullptr;
    return binding::new_native(reinterpret_cast<PyTypeObject*>(type), t);
}

PyObject* point_transform_type() noexcept {
    // Keeps its reference for the life of the process. A failed attempt leaves it null, so the
    // next call tries again.
    static PyObject* type = nullptr;
    if (type) return type;
    // Building the spec allocates strings and vectors; since the function is noexcept, a
    // `std::bad_alloc` leaving it would terminate the process, so it becomes a Python error and a
    // null result.
    try {
        binding::ClassSpec spec{
            .qualified_name = "zarvel_rs._core_parallel.ImagePointTransform",
            .text_signature = "(scale, offset)",
            .docstring =
                "Temporary affine-transform object handed to scalar `Image.point` callables, so that\n"
                "expressions such as ``x + 1`` and ``x * 0.5`` are recognised without enumerating a\n"
                "byte lookup table; the library applies the resulting scale and offset.",
            .basicsize = static_cast<int>(sizeof(PyPointTransform)),
            .flags = Py_TPFLAGS_BASETYPE,
            .methods = nullptr,
            .getters = {},
            .slots = {{Py_tp_new, reinterpret_cast<void*>(point_transform_new)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(binding::native_dealloc<PointTransform>)},
                      {Py_nb_negative, reinterpret_cast<void*>(nb_negative)},
                      {Py_nb_add, reinterpret_cast<void*>(nb_add)},
                      {Py_nb_subtract, reinterpret_cast<void*>(nb_subtract)},
                      {Py_nb_multiply, reinterpret_cast<void*>(nb_multiply)},
                      {Py_nb_true_divide, reinterpret_cast<void*>(nb_true_divide)}},
        };
        type = binding::make_class(spec);
    } catch (const std::bad_alloc&) {
        binding::raise_out_of_memory();
    }
    return type;
}

}  // namespace zarvel::_core
