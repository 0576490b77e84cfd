"""Generated images: noise base, gradients and the Mandelbrot set."""

import struct

import pytest

from zarvel_rs import _core_parallel as core

LIMIT_MSG = "^image size {} exceeds MAX_PIXELS \\(268435456\\) — increase limit with CheckedDims::set_max_pixels\\(\\)$"


def test_noise_is_lazy_and_passes_the_pixel_guard():
    im = core.Image.effect_noise_from_size((10, 10), -1.0)
    assert (im.mode, im.size) == ("L", (10, 10))
    assert core.Image.effect_noise_from_size((0, 7), 1.0).size == (0, 7)
    with pytest.raises(ValueError, match=LIMIT_MSG.format(268468225)):
        core.Image.effect_noise_from_size((16385, 16385), 1.0)


@pytest.mark.parametrize("fn", [core.image_linear_gradient, core.image_radial_gradient])
@pytest.mark.parametrize("mode", ["RGB", "l", "I;16"])
def test_gradient_modes(fn, mode):
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        fn(mode)


def test_linear_gradient_layouts():
    one = core.image_linear_gradient("1").tobytes_unpacked()
    assert one[:256] == bytes(256) and one[256:] == b"\xff" * (255 * 256)
    f = core.image_linear_gradient("F").tobytes_unpacked()
    assert struct.unpack_from("<256f", f, 200 * 1024) == (200.0,) * 256
    assert core.image_linear_gradient("I").tobytes_unpacked()[1024 * 7:1024 * 7 + 4] == struct.pack("<i", 7)
    p = core.image_linear_gradient("P")
    assert p.mode == "P" and p.size == (256, 256)


@pytest.mark.parametrize("mode", ["L", "P"])
def test_radial_gradient_values(mode):
    im = core.image_radial_gradient(mode)
    b = im.tobytes_unpacked()
    px = lambda x, y: b[y * 256 + x]  # noqa: E731
    assert (px(128, 128), px(0, 0), px(0, 128), px(128, 0), px(255, 255)) == (0, 255, 181, 181, 254)


def test_radial_gradient_wide_and_bilevel_layouts():
    one = core.image_radial_gradient("1").tobytes_unpacked()
    assert [i for i, v in enumerate(one) if v == 0] == [128 * 256 + 128]
    f = core.image_radial_gradient("F").tobytes_unpacked()
    assert struct.unpack_from("<f", f, (128 * 256) * 4) == (181.0,)
    i = core.image_radial_gradient("I").tobytes_unpacked()
    assert struct.unpack_from("<i", i, 0) == (255,)


def test_mandelbrot_quality_two_values():
    # Columns at c = -17, -7, 2 and 3 (rows are both on the real axis).
    im = core.image_effect_mandelbrot((21, 2), (-17, 0, 3, 0), 2)
    row = im.tobytes_unpacked()[:21]
    assert (row[0], row[10], row[19], row[20]) == (127, 255, 126, 255)
    # c = 0 is inside the cardioid.
    assert core.image_effect_mandelbrot((3, 3), (-1, -1, 1, 1), 50).tobytes_unpacked()[4] == 0


@pytest.mark.parametrize("q, want", [(2, 126), (3, 255), (5, 153), (255, 3), (256, 2), (766, 0)])
def test_mandelbrot_escape_value_is_the_low_byte_of_255k_div_q(q, want):
    # c = 2 escapes after two steps (k = 3): 765 // q, low 8 bits; q = 2 is its last step.
    assert core.image_effect_mandelbrot((2, 2), (2, 0, 3, 0), q).tobytes_unpacked()[0] == want


@pytest.mark.parametrize(
    "size, extent, q, error, message",
    [
        ((4, 4), (-2, -1.5, 1, 1.5), 1, ValueError, "^unrecognized argument value$"),
        ((4, 4), (1, -1.5, -2, 1.5), 50, ValueError, "^unrecognized argument value$"),
        ((4, 4), (1, 1, 1), 50, TypeError, "^argument 2 must be sequence of length 4, not 3$"),
        ((4, 4), "abcd", 50, TypeError, "^argument 2 must be 4-item sequence, not str$"),
        ((4, 4), None, 50, TypeError, "^argument 2 must be 4-item sequence, not NoneType$"),
        ((16385, 16385), (0, 0, 1, 1), 2, ValueError, LIMIT_MSG.format(268468225)),
    ],
)
def test_mandelbrot_errors(size, extent, q, error, message):
    with pytest.raises(error, match=message):
        core.image_effect_mandelbrot(size, extent, q)


def test_mandelbrot_empty_and_degenerate_sizes():
    im = core.image_effect_mandelbrot((0, 5), (1, 1, 0, 0), 0)
    assert (im.mode, im.size) == ("L", (0, 5))
    # A height of 1 makes the imaginary coordinates not numbers: every pixel 0.
    assert core.image_effect_mandelbrot((5, 1), (-17, 0, 3, 0), 2).tobytes_unpacked() == bytes(5)
