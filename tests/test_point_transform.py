"""ImagePointTransform: construction, negation and the arithmetic that composes transforms."""

import ctypes
import math
import re
import struct

import pytest

HEADER = object.__basicsize__  # the fields follow the object header: scale, offset, borrow flag


def fields(t):
    return struct.unpack_from("dd", ctypes.string_at(id(t) + HEADER, 16))


def borrow_flag(t):
    return ctypes.c_int64.from_address(id(t) + HEADER + 16)


@pytest.fixture
def T(core):
    return core.ImagePointTransform


class Index:
    def __index__(self):
        return 3


class Real:
    def __float__(self):
        return 0.5


def test_constructor_converts_like_float(T):
    assert fields(T(2, 3)) == (2.0, 3.0)
    assert fields(T(offset=Real(), scale=Index())) == (3.0, 0.5)
    assert type(T(True, 1.5)) is T


@pytest.mark.parametrize("args, param", [(("2", 3), "scale"), ((1, None), "offset")])
def test_constructor_errors_name_the_parameter(T, args, param):
    with pytest.raises(TypeError, match="must be real number") as info:
        T(*args)
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_subclass_construction_and_results(T):
    class Sub(T):
        pass

    s = Sub(1, 2)
    assert type(s) is Sub
    for result in (s + 1, 1 + s, s - s, -s, s * 2, s / 2):
        assert type(result) is T


@pytest.mark.parametrize(
    "expr, want",
    [
        (lambda T: (T(1, 0) * 2 + 1) / 4, (0.5, 0.25)),
        (lambda T: 1 - T(2, 3), (-2.0, -2.0)),
        (lambda T: T(2, 3) - 1, (2.0, 2.0)),
        (lambda T: T(2, 3) + T(2, 3), (4.0, 6.0)),
        (lambda T: T(2, 3) - T(1, 5), (1.0, -2.0)),
        (lambda T: 2 + T(2, 3), (2.0, 5.0)),
        (lambda T: T(2, 3) + True, (2.0, 4.0)),
        (lambda T: 3 * T(2, -3), (6.0, -9.0)),
        (lambda T: T(2, -3) * Real(), (1.0, -1.5)),
        (lambda T: T(3, 1) / Index(), (1.0, 1 / 3)),
        (lambda T: T(1, 0.1) + 0.2, (1.0, 0.2 + 0.1)),
        # Negation flips the sign bit: zeros become negative zeros.
        (lambda T: -T(1.0, 0.0), (-1.0, -0.0)),
        (lambda T: 1 - T(0.0, 1.0), (-0.0, 0.0)),
    ],
    ids=lambda v: "" if callable(v) else repr(v),
)
def test_arithmetic_composes_exactly(T, expr, want):
    assert repr(fields(expr(T))) == repr(want)


def test_division_by_nan_is_not_division_by_zero(T):
    assert all(math.isnan(v) for v in fields(T(1, 1) / math.nan))


@pytest.mark.parametrize(
    "expr, error, message",
    [
        (lambda t: t * t, TypeError, "cannot multiply two point transforms"),
        (lambda t: t / t, TypeError, "cannot divide by a point transform"),
        (lambda t: t / 0, ZeroDivisionError, "float division by zero"),
        (lambda t: t / -0.0, ZeroDivisionError, "float division by zero"),
        (lambda t: t + "1", TypeError, "point transform operands must be numeric"),
        (lambda t: "1" - t, TypeError, "point transform operands must be numeric"),
        (lambda t: t * None, TypeError, "point transform operands must be numeric"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_arithmetic_errors(T, expr, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        expr(T(1, 2))


def test_only_transforms_take_part(T):
    t = T(1, 2)
    with pytest.raises(TypeError, match=r"^unsupported operand type\(s\) for /: 'int' and '.*ImagePointTransform'$"):
        2 / t
    assert t.__rtruediv__(2) is NotImplemented  # no reflected division
    assert fields(t.__rsub__(1)) == (-1.0, -1.0)


def test_an_exclusively_borrowed_transform_is_a_foreign_operand(T):
    t, other = T(1, 2), T(3, 4)
    flag = borrow_flag(t)
    flag.value = 0xFFFF_FFFF  # one exclusive borrow, of this process's generation (never forked)
    try:
        assert t.__add__(1) is NotImplemented
        with pytest.raises(TypeError, match="unsupported operand"):
            t * 2
        with pytest.raises(TypeError, match="^point transform operands must be numeric$"):
            other + t
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            -t
    finally:
        flag.value = 0
    assert fields(-t) == (-1.0, -2.0)
