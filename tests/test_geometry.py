"""Geometry methods and functions: argument forms, error texts and result sizes.

Images are made from the 1x1 constructor and resized, so these run before
opening and saving exist; the pixels themselves are checked by the C++ suites.
"""

import math

import pytest

UNKNOWN6 = (
    "Unknown resampling filter ({}). Use Image.Resampling.NEAREST (0), Image.Resampling.LANCZOS (1), "
    "Image.Resampling.BILINEAR (2), Image.Resampling.BICUBIC (3), Image.Resampling.BOX (4) or "
    "Image.Resampling.HAMMING (5)"
)
THREE = "Use Image.Resampling.NEAREST (0), Image.Resampling.BILINEAR (2) or Image.Resampling.BICUBIC (3)"
UNKNOWN3 = "Unknown resampling filter ({}). " + THREE
CANNOT = "Image.Resampling.{} ({}) cannot be used. " + THREE
TRANSPOSE_NAMES = ["FLIP_LEFT_RIGHT", "FLIP_TOP_BOTTOM", "ROTATE_90", "ROTATE_180", "ROTATE_270", "TRANSPOSE", "TRANSVERSE"]


def image(core, w, h, mode=None):
    im = core.Image().resize((w, h))
    return im


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    return info.value


# ---------------------------------------------------------------------------
# resize


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (((0, 5),), ValueError, "height and width must be > 0"),
        (((5, -1),), ValueError, "height and width must be > 0"),
        (((2**32, 5),), OverflowError, "signed integer is greater than maximum"),
        (((5, 5), "Bicubic"), ValueError, UNKNOWN6.format("Bicubic")),
        (((5, 5), 6), ValueError, UNKNOWN6.format(6)),
        (((5, 5), -1), ValueError, UNKNOWN6.format(-1)),
        (((5, 5), 2.0), ValueError, UNKNOWN6.format("2.0")),
        (((5, 5), None, None, 0.5), ValueError, "reducing_gap must be 1.0 or greater"),
        (((5, 5), 2, None, math.nan), ValueError, "cannot convert float NaN to integer"),
        (((5, 5), None, (-1, 0, 4, 4)), ValueError, "box offset can't be negative"),
        (((5, 5), None, (0, 0, 41, 4)), ValueError, "box can't exceed original image size"),
        (((5, 5), None, (3, 0, 2, 4)), ValueError, "box can't be empty"),
    ],
    ids=lambda v: str(v)[:40],
)
def test_resize_errors(core, args, exc, message):
    raises(exc, message, image(core, 40, 30).resize, *args)


def test_resize_argument_forms(core):
    im = image(core, 40, 30)
    err = raises(TypeError, "'list' object is not an instance of 'tuple'", im.resize, [5, 5])
    assert err.__notes__ == ["while processing 'size'"]
    err = raises(ValueError, "expected tuple of length 2, but got tuple of length 3", im.resize, (5, 5, 5))
    assert err.__notes__ == ["while processing 'size'"]
    with pytest.raises(TypeError) as info:
        im.resize((5.0, 5))
    assert info.value.__notes__ == ["while processing 'size'"]
    with pytest.raises(ValueError) as info:
        im.resize((5, 5), box_coords=(0, 0, 1))
    assert info.value.__notes__ == ["while processing 'box_coords'"]


@pytest.mark.parametrize(
    "size, kwargs, want",
    [
        ((40, 30), {}, (40, 30)),
        ((7, 3), {"resample": "nearest"}, (7, 3)),
        ((100, 100), {"resample": 2, "reducing_gap": 1.0}, (100, 100)),
        ((10, 10), {"box_coords": (10, 5, 30, 25), "reducing_gap": 1.5}, (10, 10)),
        ((9, 9), {"resample": 5, "box_coords": (0.5, 0.5, 20.5, 10.5)}, (9, 9)),
    ],
)
def test_resize_sizes(core, size, kwargs, want):
    assert image(core, 40, 30).resize(size, **kwargs).size == want


def test_resize_leaves_the_receiver_alone(core):
    im = image(core, 40, 30)
    out = im.resize((10, 10), 1, (0, 0, 20, 20), 2.0)
    assert (im.size, out.size, type(out)) == ((40, 30), (10, 10), core.Image)


# ---------------------------------------------------------------------------
# reduce


@pytest.mark.parametrize(
    "factor, box, exc, message",
    [
        (2.0, None, TypeError, "'float' object cannot be interpreted as an integer"),
        ((2.5, 2), None, TypeError, "'float' object cannot be interpreted as an integer"),
        ("2", None, TypeError, "'str' object cannot be interpreted as an integer"),
        ((2, 2, 2), None, TypeError, "argument 1 must be sequence of length 2, not 3"),
        (0, None, ValueError, "scale must be > 0"),
        ((1, 2**32), None, ValueError, "scale must be > 0"),
        (2, "abcd", TypeError, "argument 2 must be 4-item sequence, not str"),
        (2, (0, 0, 4), TypeError, "argument 2 must be sequence of length 4, not 3"),
        (2, (0, 0, 2**31, 4), OverflowError, "signed integer is greater than maximum"),
        (2, (0, -(2**31) - 1, 4, 4), OverflowError, "signed integer is less than minimum"),
        (2, (5, 0, 4, 4), ValueError, "box can't be empty"),
    ],
    ids=lambda v: str(v)[:30],
)
def test_reduce_errors(core, factor, box, exc, message):
    raises(exc, message, image(core, 10, 10).reduce, factor, box)


@pytest.mark.parametrize(
    "factor, box, want",
    [(2, None, (5, 5)), ((3, 2), None, (4, 5)), (1, None, (10, 10)), ((2, 3), (1, 1, 8, 10), (4, 3)), (2, [0, 0, 4, 4], (2, 2))],
)
def test_reduce_sizes(core, factor, box, want):
    assert image(core, 10, 10).reduce(factor, box).size == want


# ---------------------------------------------------------------------------
# transpose


@pytest.mark.parametrize("method", list(range(7)) + TRANSPOSE_NAMES)
def test_transpose_sizes(core, method):
    code = method if isinstance(method, int) else TRANSPOSE_NAMES.index(method)
    want = (3, 7) if code in (2, 4, 5, 6) else (7, 3)
    assert image(core, 7, 3).transpose(method).size == want


@pytest.mark.parametrize(
    "method, exc, message",
    [
        (7, ValueError, "No such transpose operation"),
        (-1, ValueError, "No such transpose operation"),
        (
            "rotate_90",
            ValueError,
            "Unknown transpose method: rotate_90. Use FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, ROTATE_90, ROTATE_180, "
            "ROTATE_270, TRANSPOSE, or TRANSVERSE.",
        ),
        (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
        (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_transpose_errors(core, method, exc, message):
    raises(exc, message, image(core, 2, 2).transpose, method)


@pytest.mark.parametrize("value, want", [(0, 0), (1, 1), (4, 4), (6, 6), (7, 0), (42, 0), (-3, 0)])
def test_transpose_from_int(core, value, want):
    assert core.transpose_from_int(value) == TRANSPOSE_NAMES[want]


# ---------------------------------------------------------------------------
# transform


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0, [1, 0, 0, 0, 1, 0, 9]), {}, ValueError, "wrong number of matrix entries"),
        ((0, [1, 0, 0, 0, 1]), {}, ValueError, "wrong number of matrix entries"),
        ((0,), {}, ValueError, "missing method data"),
        ((0, "abcdef"), {}, ValueError, "missing method data"),
        ((1, [1, 2, 3]), {}, ValueError, "not enough values to unpack (expected 4, got 3)"),
        ((1, [1, 2, 3, 4, 5]), {}, ValueError, "too many values to unpack (expected 4)"),
        ((2, list(range(7))), {}, ValueError, "wrong number of matrix entries"),
        ((3, list(range(6))), {}, IndexError, "tuple index out of range"),
        ((4, [1.0]), {}, TypeError, "cannot unpack non-iterable int object"),
        ((4, "ab"), {}, ValueError, "not enough values to unpack (expected 2, got 1)"),
        ((4, {1: 2}), {}, ValueError, "too many values to unpack (expected 2)"),
        ((4, 5), {}, TypeError, "'int' object is not iterable"),
        ((4,), {}, ValueError, "missing method data"),
        ((4, [((0, 0, 1), (0,) * 8)]), {}, IndexError, "tuple index out of range"),
        ((4, [[(0, 0, 1, 1)]]), {}, ValueError, "not enough values to unpack (expected 2, got 1)"),
        ((5, [1]), {}, ValueError, "unknown transformation method"),
        ((0, [1, 0, 0, 0, 1, 0]), {"resample": 1}, ValueError, CANNOT.format("LANCZOS", 1)),
        ((0, [1, 0, 0, 0, 1, 0]), {"resample": 4}, ValueError, CANNOT.format("BOX", 4)),
        ((0, [1, 0, 0, 0, 1, 0]), {"resample": 9}, ValueError, UNKNOWN3.format(9)),
        ((0, [1, 0, 0, 0, 1, 0]), {"fillcolor": 1.5}, TypeError, "color must be int or tuple"),
        ((0, [1, 0, 0, 0, 1, 0]), {"fillcolor": (1, 2)}, TypeError, "color must be int, or tuple of one, three or four elements"),
        ((0, [1, 0, 0, 0, 1, 0]), {"fillcolor": object()}, TypeError, "color must be int or tuple"),
    ],
    ids=lambda v: str(v)[:30],
)
def test_transform_errors(core, args, kwargs, exc, message):
    raises(exc, message, image(core, 4, 4).transform, (3, 2), *args, **kwargs)


def test_transform_argument_forms(core):
    im = image(core, 4, 4)
    with pytest.raises(OverflowError) as info:
        im.transform((-1, 2), 0, [1, 0, 0, 0, 1, 0])
    assert info.value.__notes__ == ["while processing 'size'"]
    with pytest.raises(TypeError) as info:
        im.transform((1, 2), 0, [1, 0, 0, 0, 1, 0], fill="x")
    assert info.value.__notes__ == ["while processing 'fill'"]
    # None stands for the defaults of resample and fill.
    assert im.transform((1, 2), 0, [1, 0, 0, 0, 1, 0], None, None).size == (1, 2)


def test_transform_empty_mesh_is_a_filled_image(core):
    im = image(core, 4, 4)
    out = im.transform((5, 3), 4, [], fillcolor=(1, 2, 3))
    assert (out.size, out.mode) == ((5, 3), "RGB")


# ---------------------------------------------------------------------------
# crop


@pytest.mark.parametrize(
    "box, exc, message",
    [
        ((10, 0, 5, 5), ValueError, "Coordinate 'right' is less than 'left'"),
        ((0, 10, 5, 5), ValueError, "Coordinate 'lower' is less than 'upper'"),
        ((10, 10, 5, 5), ValueError, "Coordinate 'right' is less than 'left'"),
        ((math.nan, 0, 1, 1), ValueError, "cannot convert float NaN to integer"),
        ((0, 0, math.inf, 1), OverflowError, "cannot convert float infinity to integer"),
        ((0, 0, 2.0**63, 1), OverflowError, "Python int too large to convert to C long"),
        ((2**31, 0, 2**31 + 1, 1), OverflowError, "signed integer is greater than maximum"),
        ((-(2**31) - 1, 0, -(2**31), 1), OverflowError, "signed integer is less than minimum"),
    ],
    ids=str,
)
def test_crop_errors(core, box, exc, message):
    raises(exc, message, image(core, 8, 8).crop, box)


def test_crop_bomb_and_argument_forms(core):
    im = image(core, 8, 8)
    bomb = "Image size ({} pixels) exceeds limit of 178956970 pixels, could be decompression bomb DOS attack."
    raises(core.DecompressionBombError, bomb.format(200000000), im.crop, (0, 0, 20000, 10000))
    raises(core.DecompressionBombError, bomb.format(2**40), im.crop, (0, 0, 2**40, 1))
    with pytest.raises(TypeError) as info:
        im.crop([0, 0, 1, 1])
    assert info.value.__notes__ == ["while processing 'box_coords'"]


@pytest.mark.parametrize(
    "box, want",
    [
        (None, (8, 8)),
        ((0.5, 1.5, 2.5, 3.5), (2, 2)),
        ((0.5, 0, 10.5, 10), (10, 10)),
        ((-10, -10, 10, 10), (20, 20)),
        ((5, 5, 5, 10), (0, 5)),
        ((20, 20, 23, 22), (3, 2)),
    ],
    ids=str,
)
def test_crop_sizes(core, box, want):
    assert image(core, 8, 8).crop(box).size == want


# ---------------------------------------------------------------------------
# rotate


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((90,), {}, ValueError, UNKNOWN3.format("None")),
        ((90, 1), {}, ValueError, CANNOT.format("LANCZOS", 1)),
        ((90, 5), {}, ValueError, CANNOT.format("HAMMING", 5)),
        ((90, "bicubic"), {}, ValueError, UNKNOWN3.format("bicubic")),
        ((90, 7), {}, ValueError, UNKNOWN3.format(7)),
        ((math.inf, 0), {"expand": True}, ValueError, "cannot convert float NaN to integer"),
        ((-math.inf, 2), {"expand": True}, ValueError, "cannot convert float NaN to integer"),
        ((math.nan, 0), {"expand": 1}, ValueError, "cannot convert float NaN to integer"),
        ((45, 0), {"center": (1,)}, IndexError, "tuple index out of range"),
        ((45, 0), {"center": 5}, TypeError, "'int' object is not subscriptable"),
        ((45, 0), {"center": (1, 2), "translate": ()}, IndexError, "tuple index out of range"),
        ((45, 0), {"center": 0, "translate": (1, 2)}, TypeError, "'int' object is not subscriptable"),
        ((45, 0), {"fillcolor": 1.5}, TypeError, "color must be int or tuple"),
        ((45, 0), {"fillcolor": (1, 2)}, TypeError, "color must be int, or tuple of one, three or four elements"),
    ],
    ids=lambda v: str(v)[:30],
)
def test_rotate_errors(core, args, kwargs, exc, message):
    raises(exc, message, image(core, 4, 4).rotate, *args, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((720, 1), {}),
        ((-360, "anything"), {}),
        ((0,), {}),
        ((45, 0), {"center": 0}),
        ((45, 0), {"center": ()}),
        ((45, "BICUBIC"), {"center": (1, 2, 3), "translate": [1, 2]}),
        ((-90, 0), {"fillcolor": 3}),
        ((math.inf, 0), {"expand": False}),
    ],
    ids=str,
)
def test_rotate_accepts(core, args, kwargs):
    assert image(core, 4, 4).rotate(*args, **kwargs).size == (4, 4)


def test_rotate_argument_forms(core):
    im = image(core, 4, 4)
    with pytest.raises(TypeError) as info:
        im.rotate("90")
    assert info.value.__notes__ == ["while processing 'angle'"]

    class BadBool:
        def __bool__(self):
            raise ValueError("no truth")

    raises(ValueError, "no truth", im.rotate, 90, 0, BadBool())


# ---------------------------------------------------------------------------
# thumbnail


@pytest.mark.parametrize(
    "source, size, resample, want",
    [
        ((100, 50), (200, 200), None, (100, 50)),
        ((400, 300), (100, 100), None, (100, 75)),
        ((300, 400), (100, 100), None, (75, 100)),
        ((400, 200), (100, -1), None, (100, 50)),
        ((30, 20), (10, 10), "box", (10, 7)),
    ],
)
def test_thumbnail_sizes(core, source, size, resample, want):
    im = image(core, *source)
    assert im.thumbnail(size, resample) is None
    assert im.size == want


@pytest.mark.parametrize(
    "size, exc, message",
    [
        ((0, 10), ZeroDivisionError, "division by zero"),
        ((10, 0), ZeroDivisionError, "division by zero"),
        ((-5, 10), ValueError, "scale must be > 0"),
    ],
)
def test_thumbnail_errors(core, size, exc, message):
    im = image(core, 40, 30)
    raises(exc, message, im.thumbnail, size)
    assert im.size == (40, 30)


def test_thumbnail_argument_forms(core):
    im = image(core, 40, 30)
    with pytest.raises(TypeError) as info:
        im.thumbnail((1.5, 2))
    assert info.value.__notes__ == ["while processing 'size'"]
    raises(ValueError, UNKNOWN6.format("Box"), im.thumbnail, (10, 10), "Box")


# ---------------------------------------------------------------------------
# the fit family, crop border, mirror


@pytest.mark.parametrize(
    "fn, args, exc, message",
    [
        ("ops_fit", ((10, 10), None, 0.0, 0.5), TypeError, "cannot unpack non-iterable float object"),
        ("ops_fit", ((10, 10), None, 0.0, 1), TypeError, "cannot unpack non-iterable float object"),
        ("ops_fit", ((10, 10), None, 0.0, None), TypeError, "cannot unpack non-iterable NoneType object"),
        ("ops_fit", ((10, 10), None, 0.0, (0.5,)), ValueError, "not enough values to unpack (expected 2, got 1)"),
        ("ops_fit", ((10, 10), None, 0.0, (0.5, 0.5, 0.5)), ValueError, "too many values to unpack (expected 2)"),
        ("ops_fit", ((10, 0), None, 0.0, (0.5, 0.5)), ZeroDivisionError, "division by zero"),
        ("ops_fit", ((10, 10), "bicubic", 0.0, (0.5, 0.5)), ValueError, UNKNOWN6.format("bicubic")),
        ("ops_fit", ((10, 10), 9, 0.0, (0.5, 0.5)), ValueError, UNKNOWN6.format(9)),
        ("ops_fit", ((0, 10), None, 0.0, (0.5, 0.5)), ValueError, "height and width must be > 0"),
        ("ops_contain", ((10, 0), None), ZeroDivisionError, "division by zero"),
        ("ops_contain", ((10, 10), "box"), ValueError, UNKNOWN6.format("box")),
        ("ops_contain", ((0, 10), None), ValueError, "height and width must be > 0"),
        ("ops_cover", ((10, 0), 2), ZeroDivisionError, "division by zero"),
        ("ops_cover", ((10, 10), 6), ValueError, UNKNOWN6.format(6)),
        ("ops_crop_border", (21,), ValueError, "Coordinate 'right' is less than 'left'"),
        ("ops_crop_border", (16,), ValueError, "Coordinate 'lower' is less than 'upper'"),
    ],
    ids=lambda v: str(v)[:30],
)
def test_fit_family_errors(core, fn, args, exc, message):
    raises(exc, message, getattr(core, fn), image(core, 40, 30), *args)


def test_fit_family_accepts(core):
    im = image(core, 40, 30)
    for out in (
        core.ops_fit(im, (10, 10), None, 0.7, (2.0, -1.0)),
        core.ops_fit(im, (10, 10), 1, None, [0.0, 1.0]),
        core.ops_contain(im, (100, 100), None),
        core.ops_cover(im, (5, 5), 1),
        core.ops_crop_border(im, 15),
    ):
        assert type(out) is core.Image
    assert core.ops_mirror(im).size == (40, 30)
    raises(TypeError, "'int' object is not an instance of 'Image'", core.ops_mirror, 5)
    with pytest.raises(OverflowError) as info:
        core.ops_crop_border(im, -1)
    assert info.value.__notes__ == ["while processing 'border'"]
    with pytest.raises(TypeError) as info:
        core.ops_contain(im, [1, 1], None)
    assert info.value.__notes__ == ["while processing 'size'"]
