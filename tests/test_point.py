"""Image.point: byte tables, callables through the transform object, float tables."""

import struct

import pytest

from zarvel_rs import _core_parallel as core
from pixel_images import f32, i32, make, u16


def unpacked(im):
    return im.tobytes_unpacked()


def test_callable_on_l_clamps_and_on_rgb_repeats_for_every_band():
    l_img = make("L", (256, 1), bytes(range(256)))
    assert unpacked(l_img.point(lambda v: v * 2)) == bytes(min(2 * v, 255) for v in range(256))
    rgb = make("RGB", (2, 1), bytes([1, 2, 3, 200, 100, 50]))
    assert unpacked(rgb.point(lambda v: v * 2)) == bytes([2, 4, 6, 255, 200, 100])
    # round() half to even, negatives clamp to 0.
    assert unpacked(make("L", (3, 1), bytes([0, 1, 3])).point(lambda v: v / 2 - 0.5)) == bytes([0, 0, 1])


@pytest.mark.parametrize(
    "table, want",
    [
        (list(range(255, -1, -1)) * 3, bytes([254, 253, 252, 55, 155, 205])),
        (bytes(range(255, -1, -1)) * 3, bytes([254, 253, 252, 55, 155, 205])),
        (bytearray(256) + bytearray([7] * 256) + bytearray(range(256)), bytes([0, 7, 3, 0, 7, 50])),
    ],
)
def test_sequence_tables(table, want):
    rgb = make("RGB", (2, 1), bytes([1, 2, 3, 200, 100, 50]))
    assert unpacked(rgb.point(table)) == want


@pytest.mark.parametrize(
    "mode, data, fn, want",
    [
        ("I", i32(-3, 2147483647, 5), lambda v: v * 0.5, i32(-1, 1073741823, 2)),
        ("I", i32(-3, 2147483647, 5), lambda v: v * 2 + 1, i32(-5, 2147483647, 11)),
        ("I", i32(1, 2, 3), lambda v: -v * 3e10, i32(-2147483648, -2147483648, -2147483648)),
        ("F", f32(1.0, 2.5, -4.0), lambda v: 7, f32(7, 7, 7)),
        ("F", f32(1.0, 2.5, -4.0), lambda v: v * 2 + 1, f32(3.0, 6.0, -7.0)),
        ("F", f32(1.0, 2.0, 7.0), lambda v: v / 3, f32(1 / 3, 2 / 3, 7 / 3)),
        ("I;16", u16(300, 5, 65535), lambda v: v * -1, u16(0, 0, 0)),
        ("I;16", u16(300, 5, 1), lambda v: v * 300, u16(65535, 1500, 300)),
        ("I;16", u16(300, 5, 1), lambda v: v * 0.5 + 0.75, u16(150, 3, 1)),
    ],
)
def test_callable_on_wide_modes_goes_through_the_transform(mode, data, fn, want):
    assert unpacked(make(mode, (3, 1), data).point(fn)) == want


def test_float_scale_is_applied_in_double_precision():
    import numpy as np

    x = 950.5132446289062  # the single-precision product of x and 1/3 differs by one unit
    got = struct.unpack("<f", unpacked(make("F", (1, 1), f32(x)).point(lambda v: v * (1 / 3))))[0]
    assert got == float(np.float32(x * (1 / 3)))
    assert got != float(np.float32(x) * np.float32(1 / 3))


def test_float_path_on_l_and_ignored_mode_on_rgb():
    out = make("L", (256, 1), bytes(range(256))).point(lambda v: v / 255, "F")
    assert out.mode == "F"
    assert unpacked(out) == f32(*[v / 255 for v in range(256)])
    out = make("L", (2, 1), bytes([0, 2])).point([float(i) * 0.5 for i in range(256)], "F")
    assert unpacked(out) == f32(0.0, 1.0)
    rgb = make("RGB", (1, 1), bytes([1, 2, 3])).point(lambda v: v + 1, "F")
    assert rgb.mode == "RGB" and unpacked(rgb) == bytes([2, 3, 4])


@pytest.mark.parametrize(
    "mode, data, table, error, message",
    [
        ("RGB", bytes(3), range(256), ValueError, "^wrong number of lut entries$"),
        ("L", bytes(1), [0] * 255, ValueError, "^wrong number of lut entries$"),
        ("I", bytes(4), range(256), ValueError, "^point operation not supported for this mode$"),
        ("I;16B", bytes(2), range(256), ValueError, "^point operation not supported for this mode$"),
        ("L", bytes(1), [0.5] * 256, TypeError, None),
        ("L", bytes(1), "abc", TypeError, "^type str doesn't define __round__ method$"),
        ("L", bytes(1), lambda v: "x", ValueError, "^LUT function failed: AttributeError: .*__round__"),
        ("L", bytes(1), lambda v: 1 // 0, ValueError, "^LUT function failed: ZeroDivisionError: "),
        ("L", bytes(1), lambda v: 2 ** 40, ValueError, "^LUT function must return an integer$"),
        ("L", bytes(1), lambda v: float("nan"), ValueError, "^LUT function failed: ValueError: "),
        ("L", bytes(1), [0.5] * 256, TypeError, None),
    ],
)
def test_point_errors(mode, data, table, error, message):
    with pytest.raises(error, match=message):
        make(mode, (1, 1), data).point(table)


def test_transform_callable_errors_pass_unchanged():
    def boom(t):
        raise KeyError("k")

    with pytest.raises(KeyError):
        make("I", (1, 1), bytes(4)).point(boom)
    with pytest.raises(TypeError):
        make("I", (1, 1), bytes(4)).point(lambda t: None)
    with pytest.raises(KeyError):
        make("L", (1, 1), bytes(1)).point(boom, "F")
