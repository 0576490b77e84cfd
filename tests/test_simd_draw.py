"""The drawing shapes on the SIMD back end against the CPU back end, pinned: every
ImageDraw shape on every 8-bit draw layout, clipped at the edges, with widths 0, 1, 2
and wide, blended on RGB, and the layouts left to the CPU."""

import pytest

from simd_pinned import backends, pinned_differential, sample_image  # noqa: F401 (fixture)

BYTES = {"1": 1, "L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3,
         "RGBA": 4, "CMYK": 4, "I": 4, "F": 4}
INK = {1: 200, 2: (200, 90), 3: (200, 90, 40), 4: (200, 90, 40, 128)}
OTHER = {1: 17, 2: (17, 250), 3: (17, 250, 3), 4: (17, 250, 3, 60)}


def ink(mode, other=False):
    if mode in ("I", "F"):
        return 1234 if not other else 77
    if mode == "1":
        return 255 if not other else 0
    return (OTHER if other else INK)[BYTES[mode]]


def shape_calls(mode, w, h):
    a, b = ink(mode), ink(mode, True)
    inner = (1, w - 2) if w > 2 else (0, w - 1)
    return [
        ("line", [(-3, -1), (w + 2, h)], a, 1),
        ("line", [(0, h // 2), (w - 1, h // 2)], a, 0),
        ("line", [(0, 0), (w // 2, h - 1), (w - 1, 0)], a, 3),
        ("point", [(0, 0), (1, 0), (2, 0), (1, 0), (w - 1, h - 1), (w + 3, 0)], a),
        ("rectangle", (-1, min(1, h - 1), w, h - 1), a, b, 2),
        ("rectangle", (inner[0], -2, inner[1], h + 1), a, a, 1),
        ("rounded_rectangle", (-1, -1, w, h + 3), 3, a, b, 2),
        ("ellipse", (-2, -1, w + 1, h), a, b, 2),
        ("circle", (w // 2, h), h, None, a, 3),
        ("polygon", [(-2, 0), (w + 1, h // 2), (w // 2, h + 2)], a, b, 1),
        ("polygon", [(0, 0), (w - 1, 0), (w - 1, h - 1), (0, h - 1)], None, a, 3),
        ("regular_polygon", (w // 2, h // 2, max(w, h) // 2 + 1), 5, 10, a, b, 2),
        ("arc", (-1, -1, w, h), 30, 250, a, 2),
        ("chord", (0, -1, w + 1, h), -90, 100, a, b, 1),
        ("pieslice", (-1, 0, w, h + 1), 200, 30, a, b, 2),
        ("pieslice", (0, 0, w, h), 45, 45, a, None, 1),
    ]


def calls_with_names():
    return [c[0] + str(i) for i, c in enumerate(shape_calls("L", 8, 8))]


@pytest.mark.parametrize("index", range(16), ids=calls_with_names())
def test_shapes_pinned(backends, index):
    def build(core, im):
        name, *args = shape_calls(im.mode, *im.size)[index]
        d = core.ImageDraw(im)
        getattr(d, name)(*args)
        return d.image

    def admitted(mode, w, h):
        # Every row must hold one 16-byte block; a draw that changes nothing may be dropped
        # by the front end, so such sizes check the unpinned bytes only.
        return True if w * BYTES[mode] >= 16 else None

    pinned_differential(backends, build, ("1", "L", "P", "LA", "RGB", "RGBA", "CMYK", "I", "F"), admitted)


def test_blended_shapes_pinned(backends):
    def build(core, im):
        d = core.ImageDraw(im, "RGBA")
        for name, *args in shape_calls("RGBA", *im.size):
            getattr(d, name)(*args)
        return d.image

    pinned_differential(backends, build, ("RGB",), lambda mode, w, h: w * 3 >= 16)


def test_short_rows_and_sixteen_bit_images_go_to_the_cpu(backends):
    def build(core, im):
        d = core.ImageDraw(im)
        d.line([(0, 0), (3, 0)], 9, 1)
        return d.image

    pinned_differential(backends, build, ("RGB",), lambda mode, w, h: w * 3 >= 16, sizes=[(5, 2), (6, 2)])
    pinned_differential(backends, build, ("I;16",), lambda mode, w, h: False, sizes=[(20, 2)])
