"""Geometry results over real pixels: transposes and crops against numpy models,
nearest enlargement, the reducing gap, and resize results through a PNG file."""

import pathlib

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


def test_empty_mesh_is_filled_at_once(core):
    im, _ = random_image(core, "RGB", (4, 4))
    assert pixels(im.transform((3, 2), 4, [], fillcolor=(1, 2, 3))) == bytes([1, 2, 3] * 6)
    assert pixels(im.transform((3, 2), 4, [])) == bytes(18)
