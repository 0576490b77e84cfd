"""The SIMD fit family (Scale, Contain, Cover) against the CPU back end, pinned: every mode,
odd sizes, every filter; what the adapters decline gives the CPU's bytes and errors."""

import pytest

from simd_pinned import backends, pinned_differential  # noqa: F401 (fixture)

BYTES = {"1": 1, "L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3, "RGBA": 4, "RGBX": 4,
         "RGBa": 4, "CMYK": 4, "I": 4, "F": 4, "I;16": 2, "I;16L": 2, "I;16B": 2, "I;16N": 2}
MODES = tuple(BYTES)
# "P" and "1" are sampled nearest, "1" as "L" (its levels stay 0 and 255 without a threshold).
SIZED_MODES = {"1", "L", "P", "LA", "PA", "RGB", "HSV", "YCbCr", "RGBA", "RGBX", "CMYK", "I", "F"}
PAD_MODES = SIZED_MODES
SIZES = [(w, h) for w in (1, 7, 15, 17, 31, 33, 65) for h in (1, 7, 17)]
FILTERS = (0, 1, 2, 3, 4, 5)


def half_even(v):
    return round(v)  # Python rounds half to even


def fitted(w, h, tw, th, cover):
    r, t = w / h, tw / th
    if abs(r - t) < 1e-10:
        return tw, th
    if (r < t) if cover else (r > t):
        return tw, half_even(h / w * tw)
    return half_even(r * th), th


def admitted(mode, w, h, size, modes=SIZED_MODES):
    """A fit layout and a derived size without a zero side; at the image's own size the front
    end may return a copy without recording the operation (None)."""
    if size == (w, h):
        return None
    return mode in modes and 0 not in size


@pytest.mark.parametrize("resample", FILTERS)
@pytest.mark.parametrize("factor", [0.5, 1.0, 2.5, 0.26, 2.0 ** 30])
def test_scale_pinned(backends, resample, factor):
    def build(core, im):
        return core.ops_scale(im, factor, resample)

    def size(w, h):
        return half_even(factor * w), half_even(factor * h)

    sizes = [(w, h) for w, h in SIZES if 0 not in size(w, h)]  # the front end raises for those
    pinned_differential(backends, build, MODES, lambda m, w, h: admitted(m, w, h, size(w, h)), sizes)


@pytest.mark.parametrize("resample", FILTERS)
@pytest.mark.parametrize("cover", [False, True])
@pytest.mark.parametrize("target", [(20, 9), (5, 30), (16, 16), (2 ** 31, 2 ** 31)])
def test_contain_and_cover_pinned(backends, resample, cover, target):
    def build(core, im):
        return (core.ops_cover if cover else core.ops_contain)(im, target, resample)

    def verdict(mode, w, h):
        return admitted(mode, w, h, fitted(w, h, *target, cover))

    sizes = [(w, h) for w, h in SIZES if 0 not in fitted(w, h, *target, cover)]
    pinned_differential(backends, build, MODES, verdict, sizes)


def test_contain_of_an_empty_image_pinned(backends):
    """An image without columns contained to its own height is handed back, in every mode."""
    def build(core, im):
        return core.ops_contain(im, (10, im.size[1]), 2)

    pinned_differential(backends, build, MODES, lambda mode, w, h: True, [(0, 1), (0, 7)])


@pytest.mark.parametrize("resample", FILTERS)
@pytest.mark.parametrize("target, bleed, centering", [((20, 9), 0.0, (0.5, 0.5)), ((5, 30), 0.1, (0.0, 1.0)),
                                                      ((16, 16), 0.25, (0.3, 0.7)), ((3, 2), 0.0, (1.0, 0.0))])
def test_fit_pinned(backends, resample, target, bleed, centering):
    """Fit resizes its source box; "RGBa", the 16-bit modes, and the boxed Resize's refusals
    ("I" with a filter, "HSV" and "YCbCr") are declined."""
    def build(core, im):
        return core.ops_fit(im, target, resample, bleed, centering)

    def verdict(mode, w, h):
        if (mode == "I" and resample != 0) or mode in ("HSV", "YCbCr"):
            return False
        return admitted(mode, w, h, target) if (w, h) != target else None

    pinned_differential(backends, build, MODES, verdict, SIZES)



@pytest.mark.parametrize("resample", FILTERS)
@pytest.mark.parametrize("target, color, centering", [
    ((20, 9), None, (0.5, 0.5)), ((5, 30), 0x11223344, (0.0, 1.0)), ((16, 16), 0x80FF0001, (-3.0, 7.0)),
    ((65, 40), 0x00000005, (0.3, 0.5)), ((33, 3), 0xFF000000, (1.0, 0.25)),
])
def test_pad_pinned(backends, resample, target, color, centering):
    """Pad resamples to the contained size and places it on the fill canvas; "RGBa"
    (unpremultiplied through RGBA) and the 16-bit modes are declined."""
    def build(core, im):
        return core.ops_pad(im, target, resample, color, centering)

    pinned_differential(backends, build, MODES, lambda mode, w, h: mode in PAD_MODES,
                        [(w, h) for w, h in SIZES if 0 not in fitted(w, h, *target, False)])


@pytest.mark.parametrize("resample", [0, 2, 3])
@pytest.mark.parametrize("grow", [(0, 2), (3, 0)])
def test_pad_without_resizing_pinned(backends, resample, grow):
    """A contained size equal to the image's adds fill rows or columns only, in every layout."""
    def build(core, im):
        w, h = im.size
        return core.ops_pad(im, (w + grow[0], h + grow[1]), resample, 0x0A0B0C0D, (0.5, 0.5))

    pinned_differential(backends, build, MODES, lambda mode, w, h: mode in PAD_MODES, SIZES)
