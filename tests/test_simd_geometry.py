"""The SIMD rotation against the CPU back end, pinned: every rotate mode at the
sampling angles, at and near the right angles (square canvases too), with huge
translations and by non-finite angles."""

import math

import pytest

from simd_pinned import backends, pinned_differential  # noqa: F401 (fixture)

MODES = ("1", "L", "P", "LA", "PA", "RGB", "RGBA", "RGBX", "RGBa", "CMYK", "I", "F",
         "I;16", "I;16L", "I;16B", "I;16N")
FILLS = {"I;16": 0x1234, "I;16L": 0x1234, "I;16B": 0x1234, "I;16N": 0x1234, "I": -2**31, "F": 3,
         "1": 255, "L": 7, "P": 3, "LA": (7, 9), "PA": (3, 128), "RGB": (10, 20, 30)}


def turn_of(angle):
    return math.fmod(angle, 360) % 360 if math.isfinite(angle) else math.nan


def right_angle(angle, expand, w, h, centre, translate):
    return centre is None and translate is None and (angle == 180 or (angle in (90, 270) and (expand or w == h)))


# (angle, resample, expand, centre, translate, fill?)
CASES = [
    (30, 0, False, None, None, False), (30, 2, True, None, None, True), (45, 2, False, None, None, True),
    (45, 0, True, None, None, True), (89.99999, 2, True, None, None, False), (90.00001, 0, False, None, None, True),
    (179.9999999, 2, False, None, None, False), (-90.5, 0, True, None, None, True), (1e-9, 2, True, None, None, False),
    (0, 2, False, None, None, False), (0, 2, False, (3, 4), None, True), (0, 0, False, None, (1, 0), False),
    (10, 2, False, None, (1e9, -1e9), True), (333.3, 3, False, None, None, False), (90, 0, False, None, None, False),
    (180, 2, True, None, None, False), (270, 0, True, None, None, False), (90, 2, False, None, None, True),
    (270, 3, False, None, None, True), (-180, 3, False, None, None, True), (90, 2, True, None, None, True),
    # A NaN matrix: the nearest steps copy the pixel at the origin, the bilinear rows write the fill.
    (math.nan, 0, False, None, None, True), (math.inf, 2, False, None, None, True),
    (-math.inf, 0, False, None, None, False), (math.nan, 2, False, None, None, False),
    (math.inf, 3, False, None, None, True),
    # An expanded canvas of no pixels from a non-empty source: the CPU's zero-side error.
    (45, 2, True, None, (math.inf, 0), False), (30, 3, True, (1e18, 0), None, False),
    (0, 0, True, None, (0, math.nan), False),
]

# Square canvases, and odd w + h, where an expanded quarter turn's geometry is a pixel larger.
TURN_SIZES = [(s, s) for s in (1, 7, 15, 16, 17, 33, 65)] + [(4, 7), (8, 3), (16, 1)]


@pytest.mark.parametrize("angle,resample,expand,centre,translate,fill", CASES,
                         ids=[f"{c[0]}-{c[1]}-{'e' if c[2] else 'n'}-{c[3]}-{c[4]}-{c[5]}" for c in CASES])
def test_rotate_pinned(backends, angle, resample, expand, centre, translate, fill):
    def build(core, im):
        colour = FILLS.get(im.mode, (1, 2, 3, 200)) if fill else None
        return im.rotate(angle, resample, expand, centre, translate, colour)

    def admitted(mode, w, h):
        nearest = resample == 0 or mode in ("1", "P")
        if right_angle(turn_of(angle), expand, w, h, centre, translate):
            return True  # whole pixels moved, whatever the filter
        if mode.startswith("I;16") and not nearest:
            return False
        return nearest or resample == 2  # bilinear: the sampled rotation admits no other filter

    pinned_differential(backends, build, MODES, admitted)
    turn = turn_of(angle)
    if right_angle(turn, expand, 2, 2, centre, translate):
        pinned_differential(backends, build, MODES, admitted, TURN_SIZES)
    # An empty source gives the empty canvas or all fill, the CPU executor's where no SIMD
    # path takes it (the 16-bit modes).
    pinned_differential(backends, build, MODES, sizes=[(0, 7), (7, 0)])


BILINEAR_AFFINE = ("L", "LA", "RGB", "RGBA", "CMYK", "I;16", "I;16L", "I;16B", "I;16N")
TRANSFORMS = [
    ("transpose", 0, lambda w, h: ((h, w), [0, 1, 0, 1, 0, 0])),
    ("shear", 0, lambda w, h: ((w, h), [1, 0.5, 0, 0, 1, 0])),
    ("shear far", 0, lambda w, h: ((w + 3, h), [1, 0.5, 40000, 0, 1, 0])),
    ("scale", 0, lambda w, h: ((w, h + 2), [2, 0, 0, 0, 2, 0])),
    ("edge", 0, lambda w, h: ((w, h), [1, 0, -0.75, 0, 1, 0])),
    ("turn", 0, lambda w, h: ((w + 5, h + 4), [0.8, -0.6, 3, 0.6, 0.8, -2])),
    ("huge", 0, lambda w, h: ((w, h), [1, 0, 1e12, 0, 1, -1e12])),
    ("extent", 1, lambda w, h: ((w + 1, h), [0, 0, w / 2, h + 1])),
    ("perspective", 2, lambda w, h: ((w, h), [1, 0, 0, 0, 1, 0, -0.4, 0])),
    ("tilted", 2, lambda w, h: ((w + 2, h), [1, 0.1, 0, 0.05, 1, 0, 0.01, 0.02])),
    ("nowhere", 2, lambda w, h: ((w, h), [1, 0, math.nan, 0, 1, 0, 0, 0])),
    ("quad", 3, lambda w, h: ((w, h), [0, 0, 0, h, w, h, w, 0])),
    ("mesh", 4, lambda w, h: ((w + 4, h + 3), [((-10, 0, 10, 10), (0, 0, 0, 5, 5, 5, 5, 0)),
                                                ((0.9, 0, 10.7, 5), (1, 1, 1, 9, 9, 9, 9, 1))])),
    ("no columns", 0, lambda w, h: ((0, 5), [1, 0, 0, 0, 1, 0])),
    ("no rows", 1, lambda w, h: ((5, 0), [0, 0, 4, 4])),
    ("fixed size", 0, lambda w, h: ((5, 5), [1, 0, 0, 0, 1, 0])),
]


@pytest.mark.parametrize("fill", [False, True])
@pytest.mark.parametrize("resample", [0, 2, 3])
@pytest.mark.parametrize("name,method,make", TRANSFORMS, ids=[t[0] for t in TRANSFORMS])
def test_transform_pinned(backends, name, method, make, resample, fill):
    def build(core, im):
        size, data = make(*im.size)
        colour = FILLS.get(im.mode, (1, 2, 3, 200)) if fill else None
        return im.transform(size, method, data, resample, None, colour)

    def admitted(mode, w, h):
        nearest = resample == 0 or mode in ("1", "P")
        if 0 in make(w, h)[0] or 0 in (w, h):
            return True  # none to write or none to read: the CPU's empty image or fill, whatever the layout
        if method >= 2:  # 16-bit samples have no copy layout for the projective and mesh rows
            return nearest and not mode.startswith("I;16")
        return nearest or (resample == 2 and mode in BILINEAR_AFFINE)

    pinned_differential(backends, build, MODES, admitted)
    pinned_differential(backends, build, MODES, admitted, [(0, 7), (7, 0), (0, 0)])
