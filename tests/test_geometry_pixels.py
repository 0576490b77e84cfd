"""Geometry results over real pixels: transposes and crops against numpy models,
nearest enlargement, the reducing gap, and resize results through a PNG file."""

import math
import pathlib
import struct

import numpy as np
import pytest

PNG_DIR = pathlib.Path(__file__).resolve().parent.parent / "codecs" / "tests" / "fixtures" / "png"
BYTES_PER_PIXEL = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4, "I": 4, "F": 4, "I;16": 2, "P": 1}
MODES = ["L", "LA", "RGB", "RGBA", "CMYK", "I", "F", "I;16", "P"]


def pixels(im):
    return im.tobytes_encoded(im.mode, "raw", [])


def array(im):
    w, h = im.size
    return np.frombuffer(pixels(im), np.uint8).reshape(h, w, BYTES_PER_PIXEL[im.mode])


def random_image(core, mode, size, seed=1):
    w, h = size
    data = np.random.default_rng(seed).integers(0, 256, (h, w, BYTES_PER_PIXEL[mode]), dtype=np.uint8)
    if mode == "F":
        data = np.random.default_rng(seed).random((h, w), dtype=np.float32).view(np.uint8).reshape(h, w, 4)
    return core.Image.frombytes(mode, size, data.tobytes()), data


TRANSPOSE_MODELS = [
    lambda a: a[:, ::-1],
    lambda a: a[::-1],
    lambda a: np.rot90(a, 1),
    lambda a: np.rot90(a, 2),
    lambda a: np.rot90(a, 3),
    lambda a: a.transpose(1, 0, 2),
    lambda a: np.rot90(a.transpose(1, 0, 2), 2),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("method", range(7))
def test_transpose_matches_numpy(core, mode, method):
    im, a = random_image(core, mode, (7, 4))
    out = im.transpose(method)
    assert out.mode == mode
    np.testing.assert_array_equal(array(out), TRANSPOSE_MODELS[method](a))


def crop_model(a, box):
    left, upper, right, lower = box
    h, w, c = a.shape
    out = np.zeros((lower - upper, right - left, c), np.uint8)
    x0, y0, x1, y1 = max(left, 0), max(upper, 0), min(right, w), min(lower, h)
    if x0 < x1 and y0 < y1:
        out[y0 - upper : y1 - upper, x0 - left : x1 - left] = a[y0:y1, x0:x1]
    return out


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "box, rounded",
    [
        ((1, 2, 6, 5), (1, 2, 6, 5)),
        ((-3, -2, 4, 3), (-3, -2, 4, 3)),
        ((5, 1, 12, 9), (5, 1, 12, 9)),
        ((-2, -2, 10, 8), (-2, -2, 10, 8)),
        ((20, 20, 22, 21), (20, 20, 22, 21)),
        ((0.5, 1.5, 2.5, 3.5), (0, 2, 2, 4)),
        ((2, 2, 2, 5), (2, 2, 2, 5)),
    ],
    ids=str,
)
def test_crop_matches_numpy(core, mode, box, rounded):
    im, a = random_image(core, mode, (8, 6))
    out = im.crop(box)
    assert (out.mode, out.size) == (mode, (rounded[2] - rounded[0], rounded[3] - rounded[1]))
    np.testing.assert_array_equal(array(out), crop_model(a, rounded))


@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "I", "F", "P"])
def test_nearest_enlargement_repeats_pixels(core, mode):
    im, a = random_image(core, mode, (5, 3))
    out = im.resize((10, 9), 0)
    np.testing.assert_array_equal(array(out), a.repeat(3, axis=0).repeat(2, axis=1))


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA", "I", "F"])
def test_same_size_resize_keeps_pixels(core, mode):
    im, a = random_image(core, mode, (6, 5))
    np.testing.assert_array_equal(array(im.resize((6, 5))), a)


@pytest.mark.parametrize("mode", ["L", "RGB"])
def test_reducing_gap_reduces_first(core, mode):
    # 60 x 40 to 6 x 4 with a gap of 1: a reduction by 10 and nothing else.
    im, _ = random_image(core, mode, (60, 40), seed=3)
    reduced = im.reduce(10, None)
    assert pixels(im.resize((6, 4), 2, None, 1.0)) == pixels(reduced)
    # Without the gap the resampler reads the whole image and differs.
    assert pixels(im.resize((6, 4), 2)) != pixels(reduced)


def test_reduce_box_is_a_crop_then_a_reduction(core):
    im, _ = random_image(core, "RGB", (9, 7), seed=5)
    assert pixels(im.reduce((2, 3), (1, 1, 8, 7))) == pixels(im.crop((1, 1, 8, 7)).reduce((2, 3), None))


@pytest.mark.parametrize("name", ["ct2_d8_plain.png", "ct6_d8_plain.png", "ct0_d8_plain.png", "ct3_d8_plain.png"])
@pytest.mark.parametrize(
    "call",
    [
        lambda im: im.resize((7, 5), 1),
        lambda im: im.resize((20, 3), 3, (1.5, 0.5, im.size[0] - 0.25, im.size[1])),
        lambda im: im.transpose("ROTATE_270").crop((-1, 2, 9, 9)),
        lambda im: im.rotate(30, 2, True),
    ],
    ids=["resize", "resize-box", "transpose-crop", "rotate"],
)
def test_results_round_trip_through_png(core, tmp_path, name, call):
    path = PNG_DIR / name
    if not path.exists():
        pytest.skip(f"fixture {name} missing")
    out = call(core.Image.open(str(path)))
    target = tmp_path / "out.png"
    out.save(str(target), "PNG")
    back = core.Image.open(str(target))
    assert (back.size, back.mode) == (out.size, out.mode)
    assert pixels(back) == pixels(out)


def test_thumbnail_of_an_opened_file(core):
    path = PNG_DIR / "ct2_d8_plain.png"
    if not path.exists():
        pytest.skip("fixture missing")
    im = core.Image.open(str(path))
    w, h = im.size
    im.thumbnail((max(w // 2, 1), max(h // 2, 1)))
    assert im.size[0] <= max(w // 2, 1) and im.size[1] <= max(h // 2, 1)
    assert len(pixels(im)) == im.size[0] * im.size[1] * 3


@pytest.mark.parametrize(
    "mode, fill, corner",
    [("RGB", "red", b"\xff\x00\x00"), ("RGB", (1, 2, 3), b"\x01\x02\x03"), ("RGBA", "#01020380", b"\x01\x02\x03\x80"),
     ("L", 300, b"\xff"), ("LA", (10, 20), b"\x0a\x14")],
    ids=str,
)
def test_rotation_fill_reaches_uncovered_pixels(core, mode, fill, corner):
    im, _ = random_image(core, mode, (6, 6))
    out = im.rotate(45, 0, fillcolor=fill)
    assert pixels(out)[: len(corner)] == corner


# A NaN angle, or an infinite one (which reduces to NaN), makes the rotation matrix NaN: nearest
# sampling copies the pixel at the origin everywhere ("P" and "1" always sample nearest),
# filtered sampling writes the fill ("LA" and "RGBA" made straight, as their samples are) and
# "I;16" writes its fill on every filter. (fill, its stored pixel)
NON_FINITE_FILLS = {"1": (255, b"\xff"), "L": (7, b"\x07"), "P": (3, None), "LA": ((10, 200), b"\x0c\xc8"),
                    "RGB": ((10, 20, 30), b"\x0a\x14\x1e"), "RGBA": ((10, 20, 30, 200), b"\x0c\x19\x26\xc8"),
                    "I": (-5, struct.pack("<i", -5)), "F": (3, struct.pack("<f", 3.0)), "I;16": (0x1234, b"\x34\x12"),
                    "I;16B": (0x1234, b"\x12\x34")}
BACKENDS = ("cpu", "simd", "gpu")


def each_backend_set(core):
    """Activates the CPU alone, with each other back end, then all three, yielding each set;
    the active set is restored after."""
    before = core.active_backends()
    try:
        for active in [("cpu",), ("cpu", "simd"), ("cpu", "gpu"), BACKENDS]:
            for name in BACKENDS:
                (core.enable_backend if name in active else core.disable_backend)(name)
            yield active
    finally:
        for name in BACKENDS:
            (core.enable_backend if name in before else core.disable_backend)(name)


@pytest.mark.parametrize("angle", [math.nan, math.inf, -math.inf], ids=str)
@pytest.mark.parametrize("filled", [False, True], ids=["no-fill", "fill"])
@pytest.mark.parametrize("resample", [0, 2, 3])
@pytest.mark.parametrize("mode", list(NON_FINITE_FILLS))
def test_rotation_by_a_non_finite_angle(core, mode, resample, filled, angle):
    fill, stored = NON_FINITE_FILLS[mode]
    size = 2 * 4 if mode == "1" else 9 * 4 * {"LA": 2, "RGB": 3, "RGBA": 4, "I": 4, "F": 4}.get(mode, 2 if "16" in mode else 1)
    data = bytes((i * 37 + 11) & 0xFF for i in range(size))
    first = core.Image.frombytes(mode, (9, 4), data).tobytes_unpacked()
    p = len(first) // 36
    if (resample == 0 or mode in ("P", "1")) and "16" not in mode:
        want = first[:p] * 36
    else:
        want = (stored if filled else bytes(p)) * 36
    for active in each_backend_set(core):
        out = core.Image.frombytes(mode, (9, 4), data).rotate(angle, resample, False, None, None,
                                                              fill if filled else None)
        assert (out.mode, out.size, out.tobytes_unpacked()) == (mode, (9, 4), want), active


def test_empty_mesh_is_filled_at_once(core):
    im, _ = random_image(core, "RGB", (4, 4))
    assert pixels(im.transform((3, 2), 4, [], fillcolor=(1, 2, 3))) == bytes([1, 2, 3] * 6)
    assert pixels(im.transform((3, 2), 4, [])) == bytes(18)


# ---- one byte order per 16-bit mode ----
# Every 16-bit mode stores sample values; only raw bytes in and out carry a byte order ("I;16B"
# big-endian, the others little-endian). So each kernel gives every mode what it gives "I;16"
# fed the same values.

SIXTEEN_BIT_OPS = {
    **{f"resize-{f}-down": (lambda im, f=f: im.resize((3, 2), f)) for f in range(6)},
    **{f"resize-{f}-up": (lambda im, f=f: im.resize((9, 7), f)) for f in range(6)},
    **{f"resize-{f}-box": (lambda im, f=f: im.resize((4, 3), f, (0.5, 0.5, 5.5, 4))) for f in range(6)},
    "reduce": lambda im: im.reduce(2, None),
    **{f"transpose-{t}": (lambda im, t=t: im.transpose(t)) for t in range(7)},
    **{f"rotate-{f}": (lambda im, f=f: im.rotate(30, f)) for f in (0, 2, 3)},
    **{f"rotate-{f}-expand": (lambda im, f=f: im.rotate(17, f, True)) for f in (0, 2, 3)},
    **{f"affine-{f}": (lambda im, f=f: im.transform((5, 4), 0, [0.9, 0.2, 0.3, -0.1, 0.8, 0.5], f)) for f in (0, 2, 3)},
    "crop": lambda im: im.crop((1, 1, 4, 4)),
    "thumbnail": lambda im: (im.thumbnail((3, 3), 2), im)[1],
    "gaussian_blur": lambda im: im.gaussian_blur(1.5),
    "box_blur": lambda im: im.box_blur(1),
    "unsharp_mask": lambda im: im.unsharp_mask(2, 150, 3),
    "min_filter": lambda im: im.min_filter(3),
    "median_filter": lambda im: im.median_filter(3),
    "mode_filter": lambda im: im.mode_filter(3),
    "kernel_filter": lambda im: im.kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0, (3, 3)),
}


def sixteen_bit(core, mode, values, size):
    return core.Image.frombytes(mode, size, struct.pack((">" if mode == "I;16B" else "<") + f"{len(values)}H", *values))


def sixteen_bit_outcome(core, mode, call):
    """The result's size and values, or the error (the same for every 16-bit mode)."""
    values = [(i * 2357 + 1000) % 65536 for i in range(30)]
    try:
        out = call(sixteen_bit(core, mode, values, (6, 5)))
        return out.mode, out.size, list(out.getdata_formatted(None))
    except ValueError as e:
        if "no native impl for" in str(e):
            pytest.skip(f"executor not built yet ({e})")
        return "error", str(e)


@pytest.mark.parametrize("op", SIXTEEN_BIT_OPS, ids=str)
@pytest.mark.parametrize("mode", ["I;16L", "I;16N", "I;16B"])
def test_every_16_bit_mode_resamples_as_i16(core, mode, op):
    want = sixteen_bit_outcome(core, "I;16", SIXTEEN_BIT_OPS[op])
    got = sixteen_bit_outcome(core, mode, SIXTEEN_BIT_OPS[op])
    assert got == (want if want[0] == "error" else (mode, *want[1:]))


# A filtered rotation resamples whole 16-bit samples: where the "F" rotation of the same values
# samples the source (its fill, 0, lies below every sample), the 16-bit one holds the same value
# within rounding, and elsewhere its own fill. A quarter turn of a non-square image kept in its
# frame samples too.
@pytest.mark.parametrize("angle,expand", [(10, False), (33, True), (90, False), (215.5, True), (301, False)],
                         ids=str)
@pytest.mark.parametrize("resample", [2, 3])
def test_filtered_16_bit_rotation_resamples_whole_samples(core, resample, angle, expand):
    w, h = 8, 6
    values = [5000 * (x + y) + 3000 for y in range(h) for x in range(w)]
    floats = core.Image.frombytes("F", (w, h), struct.pack(f"<{w * h}f", *values))
    want = list(floats.rotate(angle, resample, expand, None, None, None).getdata_formatted(None))
    assert sum(v != 0 for v in want) > len(want) // 3
    for mode in ("I;16", "I;16L", "I;16N", "I;16B"):
        for active in each_backend_set(core):
            out = sixteen_bit(core, mode, values, (w, h)).rotate(angle, resample, expand, None, None, 0x1234)
            got = list(out.getdata_formatted(None))
            assert len(got) == len(want), (mode, active)
            for i, (v, f) in enumerate(zip(got, want)):
                assert (v == 0x1234) if f == 0 else abs(v - f) <= 1, (mode, active, i, v, f)


@pytest.mark.parametrize("mode", ["I;16", "I;16L", "I;16N", "I;16B"])
@pytest.mark.parametrize("resample", [1, 2, 3, 4, 5])
def test_16_bit_halving_stays_inside_the_input(core, mode, resample):
    # Quadrants of 1000, 2000, 3000 and 4000.
    values = [1000, 1000, 2000, 2000] * 2 + [3000, 3000, 4000, 4000] * 2
    got = list(sixteen_bit(core, mode, values, (4, 4)).resize((2, 2), resample).getdata_formatted(None))
    assert got == list(sixteen_bit(core, "I;16", values, (4, 4)).resize((2, 2), resample).getdata_formatted(None))
    assert all(1000 <= v <= 4000 for v in got), got
