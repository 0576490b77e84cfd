"""The SIMD resampling adapters against the CPU back end, pinned: Resize with and without a
source box, reduce and thumbnail over every mode they take, odd sizes and every filter."""

import pytest

from simd_pinned import backends, pinned_differential  # noqa: F401 (fixture)

BYTES = {"1": 1, "L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3, "RGBA": 4, "RGBX": 4,
         "RGBa": 4, "CMYK": 4, "I": 4, "F": 4, "I;16": 2, "I;16L": 2, "I;16B": 2, "I;16N": 2}
MODES = tuple(BYTES)
SIZES = [(w, h) for w in (1, 7, 15, 17, 31, 33, 65) for h in (1, 7, 17)]
EMPTY = [(0, 7), (7, 0), (0, 0)]
FILTERS = (0, 1, 2, 3, 4, 5)


def same_size_copies(mode, w, h):
    """A same-size request is a copy of at least 16 bytes."""
    return BYTES[mode] * w * h >= 16


@pytest.mark.parametrize("resample", FILTERS)
@pytest.mark.parametrize("target", ["down", "up", "same", "fixed"])
def test_resize_pinned(backends, resample, target):
    def size(w, h):
        return {"down": ((w + 2) // 3, (h + 1) // 2), "up": (2 * w + 1, h + 2), "same": (w, h), "fixed": (5, 4)}[target]

    def build(core, im):
        return im.resize(size(*im.size), resample)

    def admitted(mode, w, h):
        # An empty source is taken whatever the layout: the empty image or zeros.
        return 0 in (w, h) or size(w, h) != (w, h) or same_size_copies(mode, w, h)

    pinned_differential(backends, build, MODES, admitted, SIZES + EMPTY)


BOX_MODES = ("1", "L", "P", "LA", "PA", "RGB", "RGBA", "RGBX", "RGBa", "CMYK", "F")


@pytest.mark.parametrize("resample", FILTERS)
def test_resize_with_a_box_pinned(backends, resample):
    def build(core, im):
        w, h = im.size
        return im.resize((w + 3, 5), resample, (0.25, 0.5, w - 0.125, h * 0.75 + 0.1))

    pinned_differential(backends, build, BOX_MODES, sizes=SIZES)


def test_whole_pixel_boxes_crop(backends):
    def build(core, im):
        return im.resize((4, 3), 2, (1, 2, 5, 5))

    pinned_differential(backends, build, ("L", "RGB", "RGBA", "LA", "CMYK"),
                        sizes=[(w, h) for w in (7, 17, 33) for h in (7, 17)])


REDUCE_MODES = ("L", "LA", "RGB", "HSV", "YCbCr", "RGBA", "CMYK")


@pytest.mark.parametrize("factor", [2, 3, (2, 5), (7, 1)])
def test_reduce_pinned(backends, factor):
    pinned_differential(backends, lambda core, im: im.reduce(factor, None), REDUCE_MODES, sizes=SIZES)


@pytest.mark.parametrize("resample", FILTERS)
def test_thumbnail_pinned(backends, resample):
    def build(core, im):
        im.thumbnail((5, 3), resample)
        return im

    modes = ("1", "L", "P", "LA", "RGB", "RGBA", "CMYK", "F", "I")
    # A thumbnail that shrinks nothing may record nothing: only the unpinned run counts.
    pinned_differential(backends, build, modes, lambda mode, w, h: True if w > 5 or h > 3 else None, sizes=SIZES)
