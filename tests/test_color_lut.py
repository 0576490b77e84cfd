"""3D colour tables: the table functions, the filter's checks and the executor's
fixed-point trilinear interpolation against a numpy model of the same arithmetic."""

import numpy as np
import pytest

from zarvel_rs import _core_parallel as core
from pixel_images import make

SIZE_MSG = r"^Size should be in \[2, 65\] range\.$"
CHANNELS_MSG = "^Only 3 or 4 output channels are supported$"


def identity(size, channels=3):
    s1, s2, s3 = size
    out = []
    for b in range(s3):
        for g in range(s2):
            for r in range(s1):
                entry = [r / (s1 - 1), g / (s2 - 1), b / (s3 - 1)]
                out += entry + [1.0] * (channels - 3)
    return out


def quantise(table):
    x = np.asarray(table, dtype=np.float64).astype(np.float32)
    y = x * np.float32(16320)
    r = np.where(x < 0, y - np.float32(0.5), y + np.float32(0.5))
    q = np.clip(np.trunc(r), -32768, 32767)
    q = np.where(y >= np.float32(32766.5), 32767, np.where(y <= np.float32(-32767.5), -32768, q))
    return q.astype(np.int32)


def model(pixels_rgba, table, size, channels, opaque):
    """pixels_rgba: (n, 4) uint8. Returns (n, 4) uint8 slots."""
    s1, s2, s3 = size
    t = quantise(table).reshape(s3, s2, s1, channels)
    p = pixels_rgba.astype(np.int64)
    out = np.zeros((len(p), 4), dtype=np.int64)
    idx, sh = [], []
    for axis, s in enumerate(size):
        scale = int((s - 1) / 255.0 * (1 << 18))
        u = p[:, axis] * scale
        idx.append(u >> 18)
        sh.append((u >> 3) & 0x7FFF)
    i1, i2, i3 = idx
    s1_, s2_, s3_ = sh

    def lerp(x, y, s):
        return (x * (32768 - s) + y * s) >> 15

    for c in range(channels):
        T = lambda a, b, d: t[i3 + d, i2 + b, i1 + a, c]  # noqa: E731
        e00 = lerp(T(0, 0, 0), T(1, 0, 0), s1_)
        e10 = lerp(T(0, 1, 0), T(1, 1, 0), s1_)
        e01 = lerp(T(0, 0, 1), T(1, 0, 1), s1_)
        e11 = lerp(T(0, 1, 1), T(1, 1, 1), s1_)
        v = lerp(lerp(e00, e10, s2_), lerp(e01, e11, s2_), s3_)
        out[:, c] = np.clip((v + 32) >> 6, 0, 255)
    if channels == 3:
        out[:, 3] = 255 if opaque else p[:, 3]
    return out.astype(np.uint8)


def rgba_of(mode, raw):
    a = np.frombuffer(raw, dtype=np.uint8)
    if mode == "RGB":
        a = a.reshape(-1, 3)
        return np.concatenate([a, np.full((len(a), 1), 255, np.uint8)], axis=1)
    return a.reshape(-1, 4)


# ---- table functions ----


@pytest.mark.parametrize(
    "size, want",
    [(17, (17, 17, 17)), ((5,), (5, 5, 5)), ((2, 3, 65), (2, 3, 65)), (2.9, (2, 2, 2)), ([4, 5, 6], (4, 5, 6))],
)
def test_check_size(size, want):
    assert core.color3dlut_check_size(size) == want


@pytest.mark.parametrize(
    "size, message",
    [
        (1, SIZE_MSG),
        ((2, 66, 2), SIZE_MSG),
        (float("nan"), SIZE_MSG),
        ((2, 3), r"^Size should be either an integer or a tuple of three integers\.$"),
        ("abc", r"^Size should be either an integer or a tuple of three integers\.$"),
        (None, r"^Size should be either an integer or a tuple of three integers\.$"),
    ],
)
def test_check_size_errors(size, message):
    with pytest.raises(ValueError, match=message):
        core.color3dlut_check_size(size)


def test_new_flattens_tuples_and_keeps_flat_tables():
    tuples = [(float(i), i + 0.5, -i) for i in range(8)]
    flat = [v for t in tuples for v in t]
    assert core.color3dlut_new(tuples, (2, 2, 2)) == flat
    assert core.color3dlut_new(flat, (2, 2, 2), 3, False) == flat
    assert core.color3dlut_new([0] * 32, (2, 2, 2), 4) == [0.0] * 32


@pytest.mark.parametrize(
    "table, size, channels, message",
    [
        ([(0.0, 0.0, 0.0)] * 7 + [(0.0, 0.0, 0.0, 0.0)], (2, 2, 2), 3,
         r"^The elements of the table should have a length of 3\.$"),
        ([0.0] * 24, (2, 66, 2), 3, SIZE_MSG),
        ([0.0] * 24, (2, 2, 2), 5, CHANNELS_MSG),
        ([], (2, 2, 2), 3, r"^The table should have either channels \* size\*\*3 float items or size\*\*3 items "
                           r"of channels-sized tuples with floats\. Table should be: 3x2x2x2\. Actual length: 0$"),
        ([0.0] * 25, (2, 2, 2), 3, r"Table should be: 3x2x2x2\. Actual length: 25$"),
        ([object()], (2, 2, 2), 3,
         r"^Table must be a sequence of floats or a sequence of tuples of floats\.$"),
    ],
)
def test_new_errors(table, size, channels, message):
    with pytest.raises(ValueError, match=message):
        core.color3dlut_new(table, size, channels)


def test_repr():
    assert core.color3dlut_repr("table", (2, 3, 4), 3, None) == "<Color3DLUT from table size=2x3x4 channels=3>"
    assert (
        core.color3dlut_repr("table", (2, 3, 4), 4, "RGB")
        == "<Color3DLUT from table size=2x3x4 channels=4 target_mode=RGB>"
    )


def test_generate_walks_red_fastest_and_splices_answers():
    calls = []

    def cb(r, g, b):
        calls.append((r, g, b))
        return (r, g, b)

    table = core.color3dlut_generate((2, 2, 2), 3, cb)
    assert calls[:5] == [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (1.0, 1.0, 0.0), (0.0, 0.0, 1.0)]
    assert table == identity((2, 2, 2))
    longer = core.color3dlut_generate((2, 2, 2), 3, lambda r, g, b: (r, g, b, 9.0))
    assert len(longer) == 24 + 8
    # Slice assignment at a position that advances by 3 while each answer holds 4.
    want, pos = [0.0] * 24, 0
    for r, g, b in calls:
        want[pos:pos + 3] = [r, g, b, 9.0]
        pos += 3
    assert longer == want
    shorter = core.color3dlut_generate((2, 2, 2), 3, lambda r, g, b: (r,))
    want, pos = [0.0] * 24, 0
    for r, g, b in calls:
        want[pos:pos + 3] = [r]
        pos += 3
    assert shorter == want and len(shorter) == 17


@pytest.mark.parametrize("size, channels, message", [((2, 2, 1), 3, SIZE_MSG), ((2, 2, 2), 2, CHANNELS_MSG)])
def test_generate_errors(size, channels, message):
    with pytest.raises(ValueError, match=message):
        core.color3dlut_generate(size, channels, lambda *a: a)


def test_callback_errors_pass_unchanged():
    def boom(*a):
        raise KeyError("x")

    with pytest.raises(KeyError):
        core.color3dlut_generate((2, 2, 2), 3, boom)
    with pytest.raises(TypeError):
        core.color3dlut_generate((2, 2, 2), 3, lambda *a: None)
    with pytest.raises(KeyError):
        core.color3dlut_transform(identity((2, 2, 2)), (2, 2, 2), 3, None, False, boom)


def test_transform_with_and_without_normals():
    src = identity((2, 2, 2))
    seen = []
    table, ch = core.color3dlut_transform(src, (2, 2, 2), 3, None, False, lambda *v: seen.append(v) or v)
    assert (table, ch) == (src, 3) and seen[1] == (1.0, 0.0, 0.0)
    seen.clear()
    table, ch = core.color3dlut_transform(src, (2, 2, 2), 3, 4, True, lambda *v: seen.append(v) or (*v[3:], 0.5))
    assert ch == 4 and len(table) == 32 and table[4:8] == [1.0, 0.0, 0.0, 0.5]
    assert seen[3] == (1.0, 1.0, 0.0, 1.0, 1.0, 0.0)
    with pytest.raises(ValueError, match=CHANNELS_MSG):
        core.color3dlut_transform(src, (2, 2, 2), 3, 5, False, lambda *v: v)
    with pytest.raises(ValueError, match="Actual length: 24$"):
        core.color3dlut_transform(src, (2, 2, 2), 4, None, False, lambda *v: v)


# ---- the filter ----


@pytest.mark.parametrize(
    "mode, target, channels, message",
    [
        ("L", None, 3, "^image has wrong mode$"),
        ("RGB", "LA", 3, "^unrecognized image mode$"),
        ("RGB", None, 4, "^image has wrong mode$"),
        ("RGB", "RGB", 5, CHANNELS_MSG),
    ],
)
def test_filter_checks(mode, target, channels, message):
    im = make(mode, (1, 1), bytes(len(mode)))
    with pytest.raises(ValueError, match=message):
        im.color3dlut((2, 2, 2), [0.0] * 8 * channels, channels, target)


@pytest.mark.parametrize("size", [(2, 2, 2), (17, 17, 17), (5, 9, 33)])
def test_identity_table_keeps_every_value(size):
    raw = bytes(v for i in range(256) for v in (i, 255 - i, (i * 7) % 256))
    im = make("RGB", (256, 1), raw)
    assert im.color3dlut(size, identity(size), 3, None).tobytes_unpacked() == raw


@pytest.mark.parametrize(
    "mode, target, channels",
    [("RGB", None, 3), ("RGBA", None, 3), ("RGB", "RGBA", 3), ("RGB", "CMYK", 4), ("RGBA", "RGBA", 4),
     ("CMYK", "RGB", 3), ("CMYK", None, 3)],
)
def test_executor_matches_fixed_point_model(mode, target, channels):
    rng = np.random.default_rng(len(mode) * 10 + channels)
    size = (3, 7, 12)
    table = list(rng.uniform(-0.6, 2.2, size=np.prod(size) * channels))
    # Exact quantisation edges: saturations, halves, negatives.
    table[:6] = [2.0, 3.0, -3.0, 0.5, -0.5, 1.0]
    w, h = 61, 37
    raw = rng.integers(0, 256, size=w * h * len(mode), dtype=np.uint8).tobytes()
    im = make(mode, (w, h), raw)
    got = im.color3dlut(size, table, channels, target).tobytes_unpacked()
    slots = model(rgba_of("RGBA" if mode != "RGB" else "RGB", raw), table, size, channels, mode == "RGB")
    if (target or mode) == "RGB":
        slots = slots[:, :3]
    assert got == slots.tobytes()


def test_quantisation_of_stated_values():
    assert list(quantise([2.0, 3.0, -3.0, 0.5, 1.0, -0.5])) == [32640, 32767, -32768, 8160, 16320, -8160]
    # A constant table of 2.0 gives (32640 + 32) >> 6 = 510, clamped to 255; 0.5 gives 128.
    im = make("RGB", (1, 1), bytes([10, 20, 30]))
    assert im.color3dlut((2, 2, 2), [2.0, 0.5, -3.0] * 8, 3, None).tobytes_unpacked() == bytes([255, 128, 0])


def test_large_image_runs_in_parallel_rows_like_the_model():
    rng = np.random.default_rng(7)
    size = (9, 9, 9)
    table = list(rng.uniform(0, 1, size=729 * 3))
    w, h = 700, 400
    raw = rng.integers(0, 256, size=w * h * 3, dtype=np.uint8).tobytes()
    got = make("RGB", (w, h), raw).color3dlut(size, table, 3, None).tobytes_unpacked()
    assert got == model(rgba_of("RGB", raw), table, size, 3, True)[:, :3].tobytes()


TABLE3 = [((i * 13) % 17) / 16 for i in range(24)]


@pytest.mark.parametrize("before", [False, True], ids=["alone", "after a pending blur"])
@pytest.mark.parametrize("source, target, bpp", [("RGBA", "CMYK", 4), ("RGB", "CMYK", 4), ("CMYK", "RGB", 3),
                                                 ("RGBA", "RGB", 3), ("RGB", "RGBA", 4)])
def test_result_is_labelled_with_the_target(source, target, bpp, before):
    im = make(source, (3, 2), bytes(range(3 * 2 * len(source))))
    if before:
        im = im.gaussian_blur(1)
    out = im.color3dlut((2, 2, 2), TABLE3, 3, target)
    assert out.mode == target  # before evaluation
    assert len(out.tobytes_unpacked()) == 6 * bpp and out.mode == target
    # An alpha put names its own mode, whatever the label it is given.
    out.putalpha_input(7)
    assert out.mode == ("RGBA" if bpp == 3 or target == "CMYK" else target)


@pytest.mark.parametrize("step", [
    lambda im: im.reduce(2, None), lambda im: im.resize((2, 1), 2, None, None),
    lambda im: im.resize((5, 3), 3, None, None), lambda im: core.ops_pad(im, (7, 3), 2, None, (0.5, 0.5)),
    lambda im: im.enhance_brightness(1.5)], ids=["reduce", "bilinear", "bicubic", "pad", "brightness"])
def test_a_cmyk_result_resamples_as_cmyk(step):
    # The fourth band is the K ink, not an alpha: no premultiplication.
    out = make("RGBA", (4, 2), bytes((i * 37 + 11) % 256 for i in range(32))).color3dlut((2, 2, 2), TABLE3, 3, "CMYK")
    plain = make("CMYK", (4, 2), out.tobytes_unpacked())
    got, want = step(out), step(plain)
    assert (got.mode, got.tobytes_unpacked()) == (want.mode, want.tobytes_unpacked())
