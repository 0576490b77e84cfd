"""The channel-operation functions (chops_*), image_blend and palette_getcolor_append: pixels
against numpy models, the mode checks and the argument conversions."""

import numpy as np
import pytest

CHANNELS = {"1": 1, "L": 1, "P": 1, "LA": 2, "RGB": 3, "YCbCr": 3, "HSV": 3, "RGBA": 4, "CMYK": 4}


def random_image(core, mode, size, seed=1):
    w, h = size
    data = np.random.default_rng(seed).integers(0, 256, (h, w, CHANNELS[mode]), dtype=np.uint8)
    return core.Image.frombytes(mode, size, data.tobytes()), data.astype(np.int64)


def array(im):
    w, h = im.size
    raw = np.frombuffer(im.tobytes_encoded(im.mode, "raw", []), np.uint8)
    return raw.reshape(h, w, -1).astype(np.int64)


def raises(exc, message, fn, *args):
    with pytest.raises(exc) as info:
        fn(*args)
    assert str(info.value) == message


def overlay(a, b):
    return np.where(a < 128, a * b // 127, 255 - (255 - a) * (255 - b) // 127)


# name, extra arguments, numpy model of one sample
BINARY = [
    ("chops_add", (1.0, 0), lambda a, b: np.minimum(a + b, 255)),
    ("chops_add", (2.0, 10), lambda a, b: np.clip((a + b) / np.float32(2.0) + np.float32(10), 0, 255).astype(int)),
    ("chops_subtract", (1.0, 0), lambda a, b: np.maximum(a - b, 0)),
    ("chops_subtract", (1.0, 128), lambda a, b: np.clip(a - b + 128, 0, 255)),
    ("chops_multiply", (), lambda a, b: a * b // 255),
    ("chops_screen", (), lambda a, b: 255 - (255 - a) * (255 - b) // 255),
    ("chops_darker", (), np.minimum),
    ("chops_lighter", (), np.maximum),
    ("chops_difference", (), lambda a, b: np.abs(a - b)),
    ("chops_add_modulo", (), lambda a, b: (a + b) % 256),
    ("chops_subtract_modulo", (), lambda a, b: (a - b) % 256),
    ("chops_overlay", (), overlay),
    ("chops_hard_light", (), lambda a, b: overlay(b, a)),
    ("chops_soft_light", (), lambda a, b: (255 - a) * a * b // 65536 + a * (255 - (255 - a) * (255 - b) // 255) // 255),
]


@pytest.mark.parametrize("name, extra, model", BINARY, ids=lambda v: v if isinstance(v, str) else "")
@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA"])
def test_binary_pixels(core, name, extra, model, mode):
    # Different sizes: the result is the top-left overlap.
    im1, a = random_image(core, mode, (13, 7), seed=1)
    im2, b = random_image(core, mode, (9, 11), seed=2)
    out = getattr(core, name)(im1, im2, *extra)
    assert out.mode == mode
    assert out.size == (9, 7)
    np.testing.assert_array_equal(array(out), model(a[:7, :9], b[:7, :9]))


@pytest.mark.parametrize(
    "name, a, b, want",
    [
        ("chops_multiply", 200, 100, 78), ("chops_screen", 200, 100, 222), ("chops_add_modulo", 200, 100, 44),
        ("chops_subtract_modulo", 10, 20, 246), ("chops_overlay", 64, 255, 128), ("chops_hard_light", 255, 1, 2),
        ("chops_soft_light", 128, 3, 65),
    ],
)
def test_named_samples(core, name, a, b, want):
    im1 = core.Image.frombytes("L", (1, 1), bytes([a]))
    im2 = core.Image.frombytes("L", (1, 1), bytes([b]))
    assert getattr(core, name)(im1, im2).tobytes_encoded("L", "raw", []) == bytes([want])


def test_add_scale_is_single_precision(core):
    # 1 / 0.1f rounds to exactly 10.0 in single precision; a double quotient gives 9.99999985.
    im1 = core.Image.frombytes("L", (2, 1), bytes([0, 255]))
    im2 = core.Image.frombytes("L", (2, 1), bytes([1, 0]))
    assert core.chops_add(im1, im2, 0.1, 0).tobytes_encoded("L", "raw", []) == bytes([10, 255])
    # A scale that narrows to 1.0 is the saturating sum.
    assert core.chops_add(im1, im2, 1.00000001, 0).tobytes_encoded("L", "raw", []) == bytes([1, 255])
    assert core.chops_add(im1, im2, 0.0, 0).tobytes_encoded("L", "raw", []) == bytes([255, 255])


@pytest.mark.parametrize("name", ["chops_logical_and", "chops_logical_or", "chops_logical_xor"])
def test_logical_operations_on_bilevel_images(core, name):
    a = core.Image.frombytes("1", (8, 1), bytes([0b11001010]))
    b = core.Image.frombytes("1", (8, 1), bytes([0b10100110]))
    want = {"chops_logical_and": 0b10000010, "chops_logical_or": 0b11101110, "chops_logical_xor": 0b01101100}[name]
    out = getattr(core, name)(a, b)
    assert out.mode == "1"
    assert out.tobytes_encoded("1", "raw", []) == bytes([want])
    raises(ValueError, "image has wrong mode", getattr(core, name), a, core.Image.frombytes("L", (8, 1), bytes(8)))
    raises(ValueError, "image has wrong mode", getattr(core, name), core.Image.frombytes("L", (8, 1), bytes(8)), a)


@pytest.mark.parametrize(
    "mode1, mode2, message",
    [
        ("RGB", "YCbCr", None), ("RGB", "HSV", None), ("L", "P", None), ("LA", "LA", None), ("RGBA", "CMYK", None),
        ("RGB", "RGBA", "images do not match"), ("L", "RGB", "images do not match"),
        ("I", "I", "image has wrong mode"), ("F", "L", "image has wrong mode"), ("L", "I", "images do not match"),
        ("L", "I;16", "images do not match"), ("LAB", "LAB", "image has wrong mode"),
    ],
)
@pytest.mark.parametrize("name", ["chops_add", "chops_darker", "chops_hard_light", "chops_subtract_modulo"])
def test_band_classes(core, name, mode1, mode2, message):
    im1 = core.Image.new(mode1, (3, 2), 0)
    im2 = core.Image.new(mode2, (2, 4), 0)
    extra = (1.0, 0) if name == "chops_add" else ()
    if message is None:
        out = getattr(core, name)(im1, im2, *extra)
        assert (out.mode, out.size) == (mode1, (2, 2))
    else:
        raises(ValueError, message, getattr(core, name), im1, im2, *extra)


@pytest.mark.parametrize(
    "offset, exc, message",
    [
        (2**31, OverflowError, "signed integer is greater than maximum"),
        (-(2**31) - 1, OverflowError, "signed integer is less than minimum"),
        (2**64, OverflowError, "Python int too large to convert to C long"),
        (0.5, TypeError, None),
    ],
)
@pytest.mark.parametrize("name", ["chops_add", "chops_subtract"])
def test_offset_argument(core, name, offset, exc, message):
    im = core.Image.new("L", (1, 1), 0)
    with pytest.raises(exc) as info:
        getattr(core, name)(im, im, 1.0, offset)
    if message is not None:
        assert str(info.value) == message
    assert not getattr(info.value, "__notes__", [])  # raised as they are


def test_argument_errors_name_their_parameter(core):
    im = core.Image.new("L", (1, 1), 0)

    class Wrapper:
        _rust_image = im

    cases = [
        (lambda: core.chops_add(im, im, "x", 0), TypeError, "scale"),
        (lambda: core.chops_multiply(Wrapper(), im), TypeError, "image1"),
        (lambda: core.chops_multiply(im, None), TypeError, "image2"),
        (lambda: core.chops_constant(im, 256), OverflowError, "value"),
        (lambda: core.chops_constant(im, 1.5), TypeError, "value"),
        (lambda: core.chops_offset(im, 2**31, 0), OverflowError, "xoffset"),
        (lambda: core.chops_offset(im, 0, "1"), TypeError, "yoffset"),
        (lambda: core.chops_invert(Wrapper()), TypeError, "image"),
        (lambda: core.image_blend(im, im, "a"), TypeError, "alpha"),
        (lambda: core.palette_getcolor_append(b"", 256, 0, 0, 0, "RGB"), OverflowError, "r"),
        (lambda: core.palette_getcolor_append(b"", 0, 0, 0, -1, "RGB"), OverflowError, "a"),
        (lambda: core.palette_getcolor_append("abc", 0, 0, 0, 0, "RGB"), TypeError, "palette"),
        (lambda: core.palette_getcolor_append(b"", 0, 0, 0, 0, 3), TypeError, "mode"),
    ]
    for call, exc, name in cases:
        with pytest.raises(exc) as info:
            call()
        assert f"while processing '{name}'" in getattr(info.value, "__notes__", []), name


def test_same_object_twice_and_inputs_unchanged(core):
    im, a = random_image(core, "RGB", (5, 4))
    out = core.chops_difference(im, im)
    assert not array(out).any()
    np.testing.assert_array_equal(array(im), a)


def test_offset_duplicate_invert_constant(core):
    im, a = random_image(core, "RGB", (5, 3))
    np.testing.assert_array_equal(array(core.chops_offset(im, -1, None)), np.roll(a, (-1, -1), (0, 1)))
    np.testing.assert_array_equal(array(core.chops_offset(im, 2, 0)), np.roll(a, 2, 1))
    np.testing.assert_array_equal(array(core.chops_offset(im, 2**31 - 1, -(2**31))), np.roll(a, (-(2**31) % 3, (2**31 - 1) % 5), (0, 1)))
    np.testing.assert_array_equal(array(core.chops_invert(im)), 255 - a)
    k = core.chops_constant(im, 255)
    assert (k.mode, k.size, k.tobytes_encoded("L", "raw", [])) == ("L", (5, 3), b"\xff" * 15)
    for mode in ["I", "F", "I;16", "1", "P"]:
        src = core.Image.new(mode, (3, 2), 1)
        dup = core.chops_duplicate(src)
        assert (dup.mode, dup.size) == (mode, (3, 2))
        assert dup.tobytes_encoded(mode, "raw", []) == src.tobytes_encoded(mode, "raw", [])


def test_sixteen_bit_offset_and_invert_keep_whole_samples(core):
    samples = np.array([[0x0102, 0x0304, 0x0506]], dtype="<u2")
    im = core.Image.frombytes("I;16", (3, 1), samples.tobytes())
    moved = core.chops_offset(im, 1, 0)
    assert moved.mode == "I;16"
    assert np.frombuffer(moved.tobytes_encoded("I;16", "raw", []), "<u2").tolist() == [0x0506, 0x0102, 0x0304]
    inv = core.chops_invert(im)
    assert inv.mode == "I;16"
    assert np.frombuffer(inv.tobytes_encoded("I;16", "raw", []), "<u2").tolist() == [65535 - 0x0102, 65535 - 0x0304,
                                                                                     65535 - 0x0506]


@pytest.mark.parametrize(
    "mode1, size1, mode2, size2, message",
    [
        ("RGB", (4, 3), "RGB", (4, 3), None), ("RGB", (4, 3), "YCbCr", (4, 3), None),
        ("RGB", (4, 3), "RGBA", (4, 3), "images do not match"), ("RGB", (4, 3), "P", (4, 3), "image has wrong mode"),
        ("P", (4, 3), "P", (4, 3), "image has wrong mode"), ("L", (10, 10), "L", (10, 11), "images do not match"),
    ],
)
def test_image_blend_checks(core, mode1, size1, mode2, size2, message):
    im1 = core.Image.new(mode1, size1, 0)
    im2 = core.Image.new(mode2, size2, 0)
    if message is None:
        assert core.image_blend(im1, im2, 2.0).size == size1
    else:
        raises(ValueError, message, core.image_blend, im1, im2, 0.5)


def test_image_blend_pixels(core):
    im1 = core.Image.frombytes("L", (2, 1), bytes([0, 100]))
    im2 = core.Image.frombytes("L", (2, 1), bytes([200, 100]))
    assert core.image_blend(im1, im2, 0.5).tobytes_encoded("L", "raw", []) == bytes([100, 100])


def test_palette_getcolor_append(core):
    f = core.palette_getcolor_append
    assert f(bytes([0, 0, 0, 255, 0, 0]), 255, 0, 0, 255, "RGB") == 1
    assert f(bytes([0, 0, 0, 255, 0, 0]), 0, 255, 0, 7, "RGB") == 2
    # Four bytes per entry for "RGBA": six bytes hold one entry.
    assert f(bytes([0, 0, 0, 255, 0, 0]), 0, 0, 0, 255, "RGBA") == 0
    assert f(bytes([0, 0, 0, 255, 0, 0]), 0, 0, 0, 0, "RGBA") == 1
    palette = [v for i in range(256) for v in (i, 255 - i, 7)]
    assert f(palette, 200, 55, 7, 0, "RGB") == 200
    raises(OSError, "cannot allocate more than 256 colors", f, palette, 1, 2, 3, 255, "RGB")
    assert len(palette) == 768  # never modified


def test_signatures(core):
    assert core.chops_subtract.__text_signature__ == "(image1, image2, scale, offset)"
    assert core.chops_offset.__text_signature__ == "(image, xoffset, yoffset)"
