"""ImageDraw.bitmap: every target mode and mask mode against a numpy model of the
composition, the worked examples, argument checks and what the image keeps."""

import math
import struct

import numpy as np
import pytest

W, H = 13, 9
MW, MH = 6, 5
rng = np.random.default_rng(56)

# mode: (bytes per pixel, fill, ink bytes)
TARGETS = {
    "1": (1, 200, (200, 200, 200, 255)),
    "L": (1, 200, (200, 200, 200, 255)),
    "P": (1, 7, (7, 7, 7, 255)),
    "LA": (2, (200, 100), (200, 200, 200, 100)),
    "La": (2, 200, (200, 200, 200, 255)),
    "PA": (2, (7, 100), (7, 7, 7, 100)),
    "RGB": (3, (200, 100, 50), (200, 100, 50, 255)),
    "HSV": (3, (200, 100, 50), (200, 100, 50, 255)),
    "YCbCr": (3, (200, 100, 50), (200, 100, 50, 255)),
    "LAB": (3, (200, 100, 50), (200, 100, 50, 255)),
    "RGBA": (4, (200, 100, 50, 77), (200, 100, 50, 77)),
    "RGBa": (4, (200, 100, 50, 77), (200, 100, 50, 77)),
    "RGBX": (4, (200, 100, 50, 77), (200, 100, 50, 77)),
    "CMYK": (4, (200, 100, 50, 77), (200, 100, 50, 77)),
    "I": (4, -123456, tuple(struct.pack("<i", -123456))),
    "F": (4, 3.25, tuple(struct.pack("<f", 3.25))),
    "I;16": (2, 40000, (0x40, 0x9C, 0, 255)),
    "I;16L": (2, 40000, (0x40, 0x9C, 0, 255)),
    "I;16B": (2, 40000, (0x40, 0x9C, 0, 255)),
    "I;16N": (2, 40000, (0x40, 0x9C, 0, 255)),
}


def blend(d, c, m):
    return ((255 - m) * d.astype(np.int64) + m * c + 127) // 255


def target_bytes(mode):
    """The stored bytes of a random target and the bytes that make it ("1" is packed)."""
    n = TARGETS[mode][0]
    if mode == "1":
        bits = rng.integers(0, 256, ((W + 7) // 8) * H, dtype=np.uint8)
        unpacked = np.unpackbits(bits.reshape(H, -1), axis=1)[:, :W] * 255
        return unpacked.astype(np.uint8).reshape(-1), bits.tobytes()
    raw = rng.integers(0, 256, W * H * n, dtype=np.uint8)
    if mode == "F":
        raw = rng.uniform(-1000, 1000, W * H).astype("<f4").view(np.uint8)
    if n in (2, 4) and mode not in ("I", "F") and not mode.startswith("I;16"):
        raw.reshape(-1, n)[::3, -1] = 0  # some transparent pixels
    return raw, raw.tobytes()


def mask_image(core, mode):
    if mode == "1":
        bits = rng.integers(0, 256, ((MW + 7) // 8) * MH, dtype=np.uint8)
        im = core.Image.frombytes("1", (MW, MH), bits.tobytes())
        cov = np.unpackbits(bits.reshape(MH, -1), axis=1)[:, :MW] * 255
        return im, cov.astype(np.int64)
    n = 1 if mode == "L" else 4
    raw = rng.integers(0, 256, MW * MH * n, dtype=np.uint8)
    raw.reshape(-1, n)[::4, -1] = 0
    raw.reshape(-1, n)[1::4, -1] = 255
    im = core.Image.frombytes(mode, (MW, MH), raw.tobytes())
    cov = raw.reshape(MH, MW, n)[:, :, -1].astype(np.int64)
    if mode == "RGBa":
        cov = np.full((MH, MW), 255, np.int64)
    return im, cov


def model(mode, raw, cov, x, y, ink, blend_rgb=False):
    """The expected stored bytes of the target after the composition."""
    n = TARGETS[mode][0]
    ink = np.array(ink, np.int64)
    if mode.startswith("I;16"):
        order = ">u2" if mode == "I;16B" else "<u2"
        px = raw.view(order).astype(np.int64).reshape(H, W, 1)
    elif mode == "I":
        px = raw.view("<i4").astype(np.int64).reshape(H, W, 1)
    elif mode == "F":
        px = raw.view("<f4").astype(np.float64).reshape(H, W, 1)
    else:
        px = raw.astype(np.int64).reshape(H, W, n).copy()
    for row in range(MH):
        for col in range(MW):
            tx, ty, m = x + col, y + row, cov[row, col]
            if not (0 <= tx < W and 0 <= ty < H) or m == 0:
                continue
            p = px[ty, tx]
            if mode.startswith("I;16"):
                c = int(ink[0]) | int(ink[1]) << 8
                p[0] = c if m == 255 else blend(p[0], c, m)
            elif mode == "I":
                c = struct.unpack("<i", bytes(ink.astype(np.uint8)))[0]
                p[0] = c if m == 255 else ((255 - m) * int(p[0]) + m * c + 127) // 255
            elif mode == "F":
                c = struct.unpack("<f", bytes(ink.astype(np.uint8)))[0]
                p[0] = c if m == 255 else float(np.float32(((255 - m) * p[0] + m * c) / 255))
            elif mode in ("P", "PA"):
                if m >= 128:
                    p[0] = ink[0]
                if mode == "PA":
                    p[1] = blend(p[1], ink[3], m)
            elif mode in ("LA", "La"):
                p[0] = ink[0] if m == 255 or p[1] == 0 else blend(p[0], ink[0], m)
                p[1] = blend(p[1], ink[3], m)
            elif mode == "RGBA" and not blend_rgb:
                if m == 255:
                    p[:] = ink
                else:
                    p[:3] = blend(p[:3], ink[:3], m) if p[3] else ink[:3]
                    p[3] = blend(p[3], ink[3], m)
            else:
                p[:] = blend(p, ink[:n], m)
    if mode.startswith("I;16"):
        return px.astype(">u2" if mode == "I;16B" else "<u2").tobytes()
    if mode == "I":
        return px.astype("<i4").tobytes()
    if mode == "F":
        return px.astype("<f4").tobytes()
    return px.astype(np.uint8).tobytes()


@pytest.mark.parametrize("mask_mode", ["1", "L", "RGBA", "RGBa"])
@pytest.mark.parametrize("mode", list(TARGETS))
def test_every_target_and_mask_mode_matches_the_model(core, mode, mask_mode):
    for xy in [(-3, -2), (9, 6), (4.9, 2.2), (-1.5, 7.99), (40, 0)]:
        raw, data = target_bytes(mode)
        im = core.Image.frombytes(mode, (W, H), data)
        mask, cov = mask_image(core, mask_mode)
        d = core.ImageDraw(im)
        d.bitmap(xy, mask, TARGETS[mode][1])
        out = d.image
        assert (out.mode, out.size) == (mode, (W, H))
        x, y = (math.trunc(v) for v in xy)
        expected = model(mode, raw, cov, x, y, TARGETS[mode][2])
        assert out.tobytes_unpacked() == expected, (xy, mode, mask_mode)


@pytest.mark.parametrize("mask_mode", ["1", "L", "RGBA", "RGBa"])
def test_rgba_drawing_over_rgb_blends_colour_only(core, mask_mode):
    raw, data = target_bytes("RGB")
    mask, cov = mask_image(core, mask_mode)
    d = core.ImageDraw(core.Image.frombytes("RGB", (W, H), data), "RGBA")
    d.bitmap((2, 3), mask, (10, 20, 30, 40))
    assert d.image.mode == "RGB"
    assert d.image.tobytes_unpacked() == model("RGB", raw, cov, 2, 3, (10, 20, 30, 255))


def test_worked_examples(core):
    d = core.ImageDraw(core.Image.new("RGB", (4, 4), (255, 255, 255)))
    d.bitmap((-3, -3), core.Image.new("L", (5, 5), 128), (0, 0, 0))
    px = np.frombuffer(d.image.tobytes_unpacked(), np.uint8).reshape(4, 4, 3)
    assert (px[:2, :2] == 127).all() and (px[2:] == 255).all() and (px[:, 2:] == 255).all()

    d = core.ImageDraw(core.Image.new("RGBA", (1, 1), (9, 9, 9, 0)))
    d.bitmap((0, 0), core.Image.new("L", (1, 1), 128), (200, 100, 50, 255))
    assert d.image.tobytes_unpacked() == bytes([200, 100, 50, 128])

    d = core.ImageDraw(core.Image.new("L", (1, 1), 3))
    d.bitmap((0, 0), core.Image.new("L", (1, 1), 255), 77)
    assert d.image.tobytes_unpacked() == b"\x4d"
    d = core.ImageDraw(core.Image.new("1", (1, 1), 0))
    d.bitmap((0, 0), core.Image.new("L", (1, 1), 128), 255)
    assert d.image.tobytes_unpacked() == b"\x80"

    # A premultiplied mask covers its whole rectangle; no fill stamps white.
    d = core.ImageDraw(core.Image.new("RGB", (3, 2), (1, 2, 3)))
    d.bitmap((1, 0), core.Image.new("RGBa", (5, 1), (0, 0, 0, 0)), None)
    assert d.image.tobytes_unpacked() == bytes([1, 2, 3] + [255] * 6 + [1, 2, 3] * 3)


def test_palette_targets_keep_their_palette(core):
    im = core.Image.new("P", (3, 1), 0)
    im.putpalette(bytes(range(30)), "RGB")
    d = core.ImageDraw(im)
    d.bitmap((1, 0), core.Image.new("L", (2, 1), 200), 5)
    out = d.image
    assert out.mode == "P" and out.tobytes_unpacked() == bytes([0, 5, 5])
    assert out.getpalette_with_input(None)[:30] == list(range(30))


def test_pending_shapes_run_first_and_failures_change_nothing(core):
    d = core.ImageDraw(core.Image.new("L", (4, 1), 0))
    d.rectangle([(0, 0), (3, 0)], 10, None, 1)
    d.bitmap((2, 0), core.Image.new("L", (1, 1), 255), 99)
    assert d.image.tobytes_unpacked() == bytes([10, 10, 99, 10])
    before = d.image.tobytes_unpacked()
    with pytest.raises(ValueError, match="^bad transparency mask$"):
        d.bitmap((0, 0), core.Image.new("LA", (1, 1), 0), 1)
    with pytest.raises(ValueError, match="^bad transparency mask$"):
        d.bitmap((0, 0), core.Image.new("P", (1, 1), 0), 1)
    assert d.image.tobytes_unpacked() == before


@pytest.mark.parametrize("mode, fill, message", [
    ("L", (1, 2, 3), "color must be int or single-element tuple"),
    ("1", [1, 2], "color must be int or single-element tuple"),
    ("F", (1.0, 2.0), "must be real number, not tuple"),
    ("LA", (1, 2, 3), "color must be int, or tuple of one or two elements"),
    ("PA", (), "color must be int, or tuple of one or two elements"),
])
def test_fill_prechecks(core, mode, fill, message):
    d = core.ImageDraw(core.Image.new(mode, (2, 2), 0))
    with pytest.raises(TypeError, match=f"^{message}$"):
        d.bitmap((0, 0), core.Image.new("L", (1, 1), 255), fill)


def test_arguments(core):
    d = core.ImageDraw(core.Image.new("P", (2, 1), 0))
    d.bitmap((0, 0), core.Image.new("L", (1, 1), 255), (1, 2, 3))  # on "P" the colour resolves as usual
    assert d.image.tobytes_unpacked()[0] == 1
    mask = core.Image.new("L", (1, 1), 255)
    for xy in ([0, 0], (0,), (0, "a"), None):
        with pytest.raises((TypeError, ValueError)) as e:
            d.bitmap(xy, mask, 1)
        assert "while processing 'xy'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        d.bitmap((0, 0), b"mask", 1)
    assert "while processing 'bitmap'" in e.value.__notes__
    # Positions truncate toward zero and saturate; NaN is 0.
    for xy, first in (((float("nan"), 0.0), 9), ((1e300, 0), 0), ((-0.9, 0), 9)):
        d = core.ImageDraw(core.Image.new("L", (2, 1), 0))
        d.bitmap(xy, mask, 9)
        assert d.image.tobytes_unpacked()[0] == first
