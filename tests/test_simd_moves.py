"""The SIMD pixel moves against the CPU back end, pinned: transposes and their composed
runs, flips, crops, constant and duplicate images, expansion, offsets and the spread
effect, whose generator must end where the CPU's does."""

import os
import subprocess
import sys

import pytest

from simd_pinned import backends, pinned_differential  # noqa: F401 (fixture)

COPY = ("1", "L", "P", "LA", "PA", "RGB", "HSV", "YCbCr", "RGBA", "RGBX", "RGBa", "CMYK", "I", "F")
WIDE = ("I;16", "I;16L", "I;16B", "I;16N")
SIZE = {"1": 1, "L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3}
BIG = [(255, 257), (257, 3), (2049, 2)]


def pixel_bytes(mode):
    return 2 if mode in WIDE else SIZE.get(mode, 4)


def always(mode, w, h):
    return True


def copy_only(mode, w, h):
    return mode in COPY


def offset_admitted(mode, w, h):
    return mode in WIDE or w * h * pixel_bytes(mode) >= 16


def expand_admitted(mode, w, h):
    return mode in COPY and mode not in ("I", "F")


def spread_admitted(mode, w, h):
    return mode in COPY and mode != "RGBX"  # the planner's shape test refuses "RGBX"


CASES = [
    ("transpose runs", always, lambda core, im: im.transpose(2).transpose(4).transpose(0)),
    ("flip", always, lambda core, im: core.ops_flip(im)),
    ("mirror", always, lambda core, im: core.ops_mirror(im)),
    ("crop", always, lambda core, im: im.crop((im.size[0] // 3, im.size[1] // 2, im.size[0], im.size[1]))),
    ("constant", always, lambda core, im: core.chops_constant(im, 77)),
    ("duplicate", copy_only, lambda core, im: core.chops_duplicate(im)),
    ("expand", expand_admitted, lambda core, im: core.ops_expand(im, 2, 0x11223344)),
    # At least 16385 x 16385: the size error of every road.
    ("expand past MAX_PIXELS", always, lambda core, im: core.ops_expand(im, 8192, 0)),
    # Sides past 32 bits, and borders of 2^31 or more (a negative border's bits): the CPU's errors.
    ("expand 2^31 - 1", always, lambda core, im: core.ops_expand(im, 2 ** 31 - 1, 0)),
    ("expand 2^31", always, lambda core, im: core.ops_expand(im, 2 ** 31, 0)),
    ("expand 2^32 - 1", always, lambda core, im: core.ops_expand(im, 2 ** 32 - 1, 0)),
    ("offset", offset_admitted, lambda core, im: core.chops_offset(im, 7, -3)),
    ("spread 0", spread_admitted, lambda core, im: im.effect_spread(0)),
    ("spread 1", spread_admitted, lambda core, im: im.effect_spread(1)),
]


@pytest.mark.parametrize("name,admitted,build", CASES, ids=[c[0] for c in CASES])
def test_moves_pinned(backends, name, admitted, build):
    pinned_differential(backends, build, COPY + WIDE, admitted)


@pytest.mark.parametrize("method", range(7))
def test_each_transpose_pinned(backends, method):
    pinned_differential(backends, lambda core, im: im.transpose(method), COPY + WIDE)
    pinned_differential(backends, lambda core, im: im.transpose(method), ("L", "RGB", "RGBA", "I;16B"), sizes=BIG)


def test_crop_border_pinned(backends):
    def admitted(mode, w, h):
        return mode in COPY or min(w, h) == 2  # no pixels left: the CPU's empty image, whatever the layout

    sizes = [(w, h) for w in (2, 3, 7, 17, 33) for h in (2, 3, 9)]
    pinned_differential(backends, lambda core, im: core.ops_crop_border(im, 1), COPY + WIDE, admitted, sizes)


SPREADS = """
import hashlib, sys
import zarvel_rs._core_parallel as core
for name in ("cpu", "gpu", "simd"):
    (core.enable_backend if name == sys.argv[1] else core.disable_backend)(name)
im = core.Image.frombytes("RGB", (37, 19), bytes(i * 7 % 251 for i in range(37 * 19 * 3)))
out = []
for d in (2, 5, 1, 3, 0, 40):
    im = im.effect_spread(d).lock_active_backend() if sys.argv[1] == "simd" else im.effect_spread(d)
    out.append(hashlib.sha256(im.tobytes_encoded("RGB", "raw", [])).hexdigest())
print(" ".join(out))
"""


def test_spread_sequence_from_a_fresh_process():
    # The generator is process-wide: each back end starts from a fresh one.
    env = dict(os.environ)
    runs = [subprocess.run([sys.executable, "-c", SPREADS, name], env=env, capture_output=True, text=True, check=True)
            for name in ("cpu", "simd")]
    assert runs[0].stdout == runs[1].stdout
    assert len(set(runs[0].stdout.split())) == 4  # distances 1 and 0 copy, yet 1 advances the generator
