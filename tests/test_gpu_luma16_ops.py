"""16-bit luma images ("I;16" and its byte-order names) on the GPU back end: the
moves, nearest resizes and conversions to 8-bit layouts that run on one sample a
word, each compared with the CPU back end (see gpu_diff.py) on values above 255
and near 65,535; the chains that stay on the host show their reason."""

import random

import pytest

from gpu_diff import Case, gpu_runner  # noqa: F401 (the fixture)
from test_gpu_byte_ops import ODD
from test_gpu_driver_ops import MESH, PROJECTIVE, SHEARS, TILTED
from test_gpu_point_ops import SIZES

WIDE = ("I;16", "I;16L", "I;16B", "I;16N")
LOGICAL = "GPU logical-mode operation contract is not proven"
PASSES = [("__internal_resize_h", "resize_convolution_h.wgsl", 1),
          ("__internal_resize_v", "resize_convolution_v.wgsl", 1)]
GEOMETRY = [("__internal_transform_geometry", "transform_geometry.wgsl", 1)]


def wide(core, mode, size, seed=1):
    """Samples from both ends of the range and between, stored in the mode's byte order."""
    rnd = random.Random(seed)
    w, h = size
    values = [rnd.choice((0, 1, 255, 256, 300, 4095, 65534, 65535, rnd.randrange(65536))) for _ in range(w * h)]
    order = "big" if mode == "I;16B" else "little"
    return core.Image.frombytes(mode, size, b"".join(v.to_bytes(2, order) for v in values))


def one(name, build, key, file, size):
    return Case(name, build, size, 1, [(key, file, 1)])


def cases_for(mode, size):
    w, h = size
    cases = [
        one(f"crop {mode} {size}", lambda core: wide(core, mode, size).crop((w // 3, h // 2, w, h)), "Crop",
            "crop.wgsl", size),
        one(f"duplicate {mode} {size}", lambda core: core.chops_duplicate(wide(core, mode, size)), "Duplicate",
            "duplicate.wgsl", size),
        Case(f"nearest up {mode} {size}", lambda core: wide(core, mode, size).resize((2 * w + 3, 2 * h + 1), 0, None,
                                                                                     None), size, 2, PASSES),
        Case(f"nearest down {mode} {size}", lambda core: wide(core, mode, size).resize(
            (max(w // 3, 1), max(h // 2, 1)), 0, None, None), size, 2, PASSES),
    ]
    for dx, dy in ((1, 0), (-1, 2), (w + 3, -h - 1)):
        cases.append(one(f"offset {dx} {dy} {mode} {size}", lambda core, dx=dx, dy=dy: core.chops_offset(
            wide(core, mode, size), dx, dy), "Offset", "offset.wgsl", size))
    for target in ("L", "LA", "RGB", "RGBA"):
        cases.append(one(f"convert {target} {mode} {size}", lambda core, t=target: wide(core, mode, size).convert(t),
                         "Convert", "convert.wgsl", size))
    if w >= 3 and h >= 3:
        cases.append(one(f"crop border {mode} {size}", lambda core: core.ops_crop_border(wide(core, mode, size), 1),
                         "CropBorder", "crop_border.wgsl", size))
    return cases


@pytest.mark.parametrize("case", [c for m in WIDE for c in cases_for(m, ODD)], ids=lambda c: c.name)
def test_every_operation_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size", SIZES, ids=str)
def test_odd_sizes_equal_the_cpu(gpu_runner, size):
    for case in cases_for("I;16", size):
        gpu_runner.run(case)


def test_nearest_takes_the_cpus_accumulated_positions(gpu_runner, core):
    # 2 -> 7: output 3 sits at 3.5 x 2 / 7 = 1.0 exactly, which the CPU's summed
    # positions reach from below: source 0, as the host's map says.
    def build(core):
        return core.Image.frombytes("I;16", (2, 1), (1000).to_bytes(2, "little") + (60000).to_bytes(2, "little")) \
            .resize((7, 1), 0, None, None)
    gpu_runner.run(Case("nearest 2 -> 7", build, (2, 1), 2, PASSES))
    expected = [1000, 1000, 1000, 1000, 60000, 60000, 60000]
    assert build(core).tobytes_encoded("I;16", "raw", []) == b"".join(v.to_bytes(2, "little") for v in expected)


# The placement resizes reach the device as the nearest Resize they become; flips
# and merged crop borders move words.
@pytest.mark.parametrize("name, build, dispatches, coverage", [
    ("contain", lambda core: core.ops_contain(wide(core, "I;16", ODD), (5, 5), 0), 2, PASSES),
    ("cover", lambda core: core.ops_cover(wide(core, "I;16B", ODD), (5, 5), 0), 2, PASSES),
    ("scale", lambda core: core.ops_scale(wide(core, "I;16", ODD), 0.5, 0), 2, PASSES),
    ("flip", lambda core: core.ops_flip(wide(core, "I;16", ODD)), 1, [("Flip", "flip.wgsl", 1)]),
    ("mirror", lambda core: core.ops_mirror(wide(core, "I;16L", ODD)), 1, [("Mirror", "mirror.wgsl", 1)]),
    ("crop borders", lambda core: core.ops_crop_border(core.ops_crop_border(wide(core, "I;16", ODD), 1), 2), 1,
     [("CropBorder", "crop_border.wgsl", 1)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_lowered_and_merged_moves_equal_the_cpu(gpu_runner, name, build, dispatches, coverage):
    gpu_runner.run(Case(name, build, ODD, dispatches, coverage))


def test_conversions_cap_values_at_255(gpu_runner, core):
    def build(core):
        samples = b"".join(v.to_bytes(2, "little") for v in (0, 254, 255, 256, 65535))
        return core.Image.frombytes("I;16", (5, 1), samples).convert("L")
    gpu_runner.run(one("convert caps", build, "Convert", "convert.wgsl", (5, 1)))
    assert build(core).tobytes_encoded("L", "raw", []) == bytes([0, 254, 255, 255, 255])


def test_chains_of_moves_and_one_conversion_equal_the_cpu(gpu_runner):
    size = (65, 9)
    gpu_runner.run(Case("transpose and offset", lambda core: core.chops_offset(
        wide(core, "I;16B", size).transpose(2), 3, -1), size, 2,
        [("Offset", "offset.wgsl", 1), ("Transpose", "transpose.wgsl", 1)]))
    gpu_runner.run(Case("crop and nearest", lambda core: wide(core, "I;16N", size).crop((2, 1, 60, 9)).resize(
        (5, 20), 0, None, None), size, 3, [("Crop", "crop.wgsl", 1)] + PASSES))
    for move, key, file in ((lambda im: im.crop((1, 1, 50, 8)), "Crop", "crop.wgsl"),
                            (lambda im: im.transpose(0), "Transpose", "transpose.wgsl")):
        gpu_runner.run(Case(f"{key} then a conversion", lambda core, move=move: move(wide(core, "I;16", size)).convert(
            "RGB"), size, 2, [("Convert", "convert.wgsl", 1), (key, file, 1)]))


def test_a_conversion_before_other_operations_splits_the_batch(gpu_runner):
    # The second half runs on the L result; the records of both halves add up.
    gpu_runner.run(Case("convert then invert", lambda core: core.chops_invert(wide(core, "I;16", ODD).convert("L")),
                        ODD, 2, [("Convert", "convert.wgsl", 1), ("InvertChops", "invert_chops.wgsl", 1)],
                        upload=2 * 4 * 17 * 9, readback=2 * 4 * 17 * 9))
    # YCbCr is reached through RGB: two conversions, one a batch.
    gpu_runner.run(Case("convert YCbCr", lambda core: wide(core, "I;16", ODD).convert("YCbCr"), ODD, 2,
                        [("Convert", "convert.wgsl", 2)], upload=2 * 4 * 17 * 9, readback=2 * 4 * 17 * 9))


# Every map reads the host's per-pixel geometry, affine ones as the perspective
# map they are rewritten to; filtered ones interpolate the sample whole, clamped
# where the cubic overshoots 0 or 65,535 between the extremes.
MAPS = [(method, data, (12, 9)) for method, data in PROJECTIVE] + [MESH, TILTED] + [(0, c, out) for _, c, out in SHEARS]


@pytest.mark.parametrize("resample", [0, 2, 3], ids=["nearest", "bilinear", "bicubic"])
@pytest.mark.parametrize("method, data, out", MAPS, ids=lambda v: str(v)[:24])
def test_transforms_equal_the_cpu(gpu_runner, method, data, out, resample):
    for mode, fill in (("I;16", None), ("I;16B", 0x12345)):
        gpu_runner.run(Case(f"transform {mode} {method} {resample}", lambda core, m=mode, f=fill: wide(
            core, m, ODD).transform(out, method, data, resample, f), ODD, 1, GEOMETRY))


@pytest.mark.parametrize("name, build", [
    ("invert", lambda core: core.chops_invert(wide(core, "I;16", ODD))),
    ("pad", lambda core: core.ops_pad(wide(core, "I;16", ODD), (20, 20), 0, None, (0.5, 0.5))),
    ("nearest then convert", lambda core: wide(core, "I;16", ODD).resize((5, 5), 0, None, None).convert("L")),
], ids=lambda v: v if isinstance(v, str) else "")
def test_other_chains_stay_on_the_host(gpu_runner, name, build):
    gpu_runner.run(Case(name, build, reason=LOGICAL))
