"""The GPU batch driver's rewrites and ladder as Python sees them: fused point
chains, dropped transpose pairs, merged crop borders, copies made without the
device, lowered geometry, the split at a mode change and the refusals, each
compared with the CPU back end (see gpu_diff.py)."""

import math
import struct

import pytest

from gpu_diff import SLOWER, Case, admitted_unpinned, fresh_runs, gpu_runner, native_bytes, padded  # noqa: F401
from test_gpu_byte_ops import ODD, pixels
from test_gpu_compose_ops import Wrapped
from test_gpu_native_ops import rgb_transpose_record

W, H = ODD
NO_CONTRACT = "no valid single-dispatch shader contract"


def copy(name, build, size=ODD):
    """A batch the rewrites finish without the device."""
    return Case(name, build, size, 0, [])


CASES = [
    Case("invert twice", lambda core: core.ops_invert(core.ops_invert(pixels(core, "L", ODD, 1))), ODD, 1,
         [("Eval", "eval.wgsl", 1)]),
    Case("invert then posterize 1", lambda core: core.ops_posterize(core.ops_invert(pixels(core, "L", ODD, 1)), 1),
         ODD, 1, [("Eval", "eval.wgsl", 1)]),
    Case("three point operations", lambda core: core.ops_posterize(
        core.ops_invert(pixels(core, "RGB", ODD, 1)).point(list(range(255, -1, -1)) * 3), 3), ODD, 1,
         [("Eval", "eval.wgsl", 1)]),
    copy("rotate 90 then 270", lambda core: pixels(core, "RGB", ODD, 1).transpose(2).transpose(4)),
    copy("sharpness 1", lambda core: pixels(core, "RGBA", ODD, 1).enhance_sharpness(1.0)),
    copy("reduce 1", lambda core: pixels(core, "LA", ODD, 1).reduce(1, None)),
    Case("crop border 2 then 3", lambda core: core.ops_crop_border(core.ops_crop_border(
        pixels(core, "RGB", (23, 17), 1), 2), 3), (23, 17), 1, [("CropBorder", "crop_border.wgsl", 1)]),
    native_bytes("rotate 360", lambda core: pixels(core, "RGB", ODD, 1).rotate(360, 0), ODD, 3,
                 "DuplicateNativeBytes", "duplicate.wgsl"),
    native_bytes("constant blur 1024 x 1024", lambda core: core.Image.new("RGB", (1024, 1024), 0x203040)
                 .gaussian_blur(3), (1024, 1024), 3, "DuplicateNativeBytes", "duplicate.wgsl"),
    Case("constant blur 1025 x 1024", lambda core: core.Image.new("L", (1025, 1024), 77).box_blur(2),
         (1025, 1024), 2, [("__internal_blur_h", "box_blur_h.wgsl", 1), ("__internal_blur_v", "box_blur_v.wgsl", 1)]),
    # Two batches; the second sees "L", and the telemetry of both adds up (the
    # conversion to L runs as a grayscale of the stored triples read back packed
    # four to a word, and the inversion of that L image on its own bytes).
    Case("convert to L then invert", lambda core: core.ops_invert(pixels(core, "RGB", ODD, 1).convert("L")), ODD, 2,
         [("Grayscale", "grayscale.wgsl", 1), ("InvertNativeBytes", "solarize.wgsl", 1)],
         upload=padded(3 * W * H) + padded(W * H), readback=2 * padded(W * H)),
    Case("rotate 180 as a transpose", lambda core: pixels(core, "RGB", ODD, 1).rotate(180, 0), ODD, 1,
         **rgb_transpose_record(3, ODD)),
    Case("flip left-right then top-bottom as one rotation", lambda core: pixels(core, "RGBA", ODD, 1).transpose(0)
         .transpose(1), ODD, 1, [("Transpose", "transpose.wgsl", 1)]),
    Case("flip then mirror", lambda core: core.ops_mirror(core.ops_flip(pixels(core, "LA", ODD, 1))), ODD, 2,
         [("Flip", "flip.wgsl", 1), ("Mirror", "mirror.wgsl", 1)]),
    copy("spread 1", lambda core: pixels(core, "RGB", ODD, 1).effect_spread(1)),
    copy("autocontrast of 0 x 5", lambda core: core.ops_autocontrast(core.Image.new("L", (0, 5), 0), 0.0, None),
         (0, 5)),
]


def words(core, mode, size):
    """An "I" or "F" image of arbitrary words, NaN patterns included."""
    w, h = size
    return core.Image.frombytes(mode, size, bytes((i * 151 + 7) % 256 for i in range(4 * w * h)))


def transpose_case(method, mode, size):
    make = words if mode in ("I", "F") else lambda core, m, s: pixels(core, m, s, 1)
    # RGB runs on its packed bytes.
    record = rgb_transpose_record(method, size) if mode == "RGB" else {"coverage": [("Transpose", "transpose.wgsl", 1)]}
    return Case(f"transpose {method} {mode} {size}", lambda core: make(core, mode, size).transpose(method), size,
                1, **record)


@pytest.mark.parametrize("case", [transpose_case(m, mode, size) for m in range(7) for mode in ("L", "RGB", "RGBA")
                                  for size in ((1, 1), (3, 2), (17, 9))] +
                         [transpose_case(2, "F", (5, 3)), transpose_case(5, "I", (5, 3))], ids=lambda c: c.name)
def test_every_transpose_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


def thumbnail(core, size, target):
    im = pixels(core, "RGB", size, 1)
    im.thumbnail(target)
    return im



REFUSALS = [
    Case("invert then contrast", lambda core: core.ops_invert(pixels(core, "L", ODD, 1)).enhance_contrast(1.5),
         reason="Contrast midpoint requires the current host image"),
    Case("thumbnail reducing by a factor that does not divide", lambda core: thumbnail(core, (1001, 800), (250, 200)),
         reason="Thumbnail reducing-gap or typed arithmetic is not proven"),
    Case("filtered I resize beyond i32", lambda core: core.Image.frombytes(
        "I", (8, 1), struct.pack("<8i", *([2**31 - 1, -2**31] * 4))).resize((16, 1), 3),
         reason="Resize typed ordered arithmetic or coefficient storage is not proven"),
    Case("invert under HSV", lambda core: core.chops_invert(core.Image.new("HSV", ODD, 0x102030)),
         reason="GPU logical-mode operation contract is not proven"),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_rewritten_batches_equal_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


LOWERED = [
    Case("thumbnail as reduce then resize", lambda core: thumbnail(core, (1000, 800), (250, 200)), (1000, 800), 3,
         [("Reduce", "reduce.wgsl", 1), ("__internal_resize_h", "resize_convolution_h.wgsl", 1),
          ("__internal_resize_v", "resize_convolution_v.wgsl", 1)]),
    # Under "F" each resize is its own batch.
    Case("F resize twice", lambda core: words(core, "F", ODD).resize((9, 5), 0).resize((4, 4), 0), ODD, 4,
         [("__internal_resize_h", "resize_convolution_h.wgsl", 2),
          ("__internal_resize_v", "resize_convolution_v.wgsl", 2)], upload=4 * (W * H + 9 * 5),
         readback=4 * (9 * 5 + 4 * 4)),
]


@pytest.mark.parametrize("case", LOWERED, ids=lambda c: c.name)
def test_lowered_geometry_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("case", REFUSALS, ids=lambda c: c.name)
def test_refused_batches_equal_the_cpu_with_their_reason(gpu_runner, case):
    gpu_runner.run(case)


# The generator is process-wide: each back end starts from a fresh one.
SPREADS = """
for mode, size in (("RGB", (37, 19)), ("RGBA", (16, 16)), ("F", (9, 7))):
    n = size[0] * size[1] * (4 if mode == "F" else len(mode))
    im = core.Image.frombytes(mode, size, bytes(i * 7 % 251 for i in range(n)))
    for d in (1, 2, 1, 3, 40):
        im = im.effect_spread(d).lock_active_backend()
        out.append(hashlib.sha256(im.tobytes_encoded(mode, "raw", [])).hexdigest()[:16])
print(" ".join(out))
print(sum(c["dispatches"] for c in core.take_gpu_shader_coverage() if c["variant_name"] == "EffectSpread"))
"""


def test_spreads_draw_from_the_generator_as_the_cpu_does(gpu_runner):
    if not gpu_runner.device:
        pytest.skip("no GPU device")
    runs = fresh_runs(SPREADS)
    assert runs[0][0] == runs[1][0]
    # Distances 2, 3 and 40 ran on the device; a spread by one is a copy that only advances the generator.
    assert runs[1][1] == "9"


def affine(core, mode, size, coefficients, out, fill=None):
    im = words(core, mode, size) if mode in ("I", "F") else pixels(core, mode, size, 2)
    return im.transform(out, 0, coefficients, 0, fill)


SHEARS = (((17, 9), (0.8, 0.3, -2.0, -0.25, 0.9, 1.5), (13, 11)),
          ((33, 20), (-0.5, 0.7, 30.2, 0.6, 0.45, -3.0), (40, 25)))
# "F" is admitted only where every 16.16 position picks the pixel of the exact position.
TRANSFORMS = [(mode, size, c, out) for mode in ("L", "LA", "RGB", "RGBA", "I") for size, c, out in SHEARS] + [
    ("F",) + SHEARS[0]]


PACKED_TRANSFORMS = {"L": (1, "l"), "LA": (2, "la"), "RGB": (3, "rgb")}


def nearest_affine_case(name, build, mode, size):
    """L, LA and RGB run the packed member on their stored bytes; the rest the transport."""
    if mode not in PACKED_TRANSFORMS:
        return Case(name, build, size, 1, [("Transform", "transform.wgsl", 1)])
    channels, stem = PACKED_TRANSFORMS[mode]
    member = f"transform_{stem}_nearest_packed"
    return Case(name, build, size, 1, [("__internal_" + member, member + ".wgsl", 1)],
                upload=padded(size[0] * size[1] * channels), readback_channels=channels)


@pytest.mark.parametrize("mode, size, coefficients, out", TRANSFORMS, ids=str)
def test_nearest_affine_transforms_equal_the_cpu(gpu_runner, mode, size, coefficients, out):
    gpu_runner.run(nearest_affine_case(f"affine {mode} {size}", lambda core: affine(core, mode, size, coefficients, out),
                                       mode, size))


# Output widths whose words cross row ends (6), a single pixel, and rows of several workgroups.
PACKED_SHAPES = [((5, 4), (6, 5)), ((1, 1), (1, 1)), ((300, 7), (257, 3))]


@pytest.mark.parametrize("mode, fill", [("L", None), ("L", 77), ("LA", 0xC809), ("RGB", 0x030201), ("RGB", None)],
                         ids=str)
@pytest.mark.parametrize("size, out", PACKED_SHAPES, ids=str)
def test_packed_nearest_transforms_equal_the_cpu(gpu_runner, mode, fill, size, out):
    coefficients = (0.8, 0.3, -0.5, -0.25, 0.9, 0.75)
    gpu_runner.run(nearest_affine_case(f"packed affine {mode} {fill} {size} {out}",
                                       lambda core: affine(core, mode, size, coefficients, out, fill), mode, size))


@pytest.mark.parametrize("mode, expand, fill", [("L", False, None), ("LA", True, (9, 200)), ("RGB", True, (1, 2, 3)),
                                                ("RGBA", False, (1, 2, 3, 4)), ("RGB", False, None)], ids=str)
def test_nearest_rotations_run_as_affine_transforms(gpu_runner, mode, expand, fill):
    def build(core):
        return pixels(core, mode, (23, 14), 3).rotate(30, 0, expand, None, None, fill)
    gpu_runner.run(nearest_affine_case(f"rotate 30 {mode} {expand} {fill}", build, mode, (23, 14)))


@pytest.mark.parametrize("mode, angle, expand", [("F", 30, True), ("F", 200, False), ("PA", 30, False),
                                                   ("PA", 12.5, True), ("CMYK", 45, True), ("CMYK", 359.5, False)],
                         ids=str)
def test_nearest_rotations_of_typed_modes_run_as_affine_transforms(gpu_runner, mode, angle, expand):
    def build(core):
        if mode == "F":
            im = words(core, "F", (23, 14))
        else:
            im = core.Image.frombytes(mode, (23, 14), pixels(core, "LA" if mode == "PA" else "RGBA", (23, 14), 3)
                                      .tobytes_encoded("LA" if mode == "PA" else "RGBA", "raw", []))
        return im.rotate(angle, 0, expand)
    gpu_runner.run(Case(f"rotate {angle} {mode} {expand}", build, (23, 14), 1, [("Transform", "transform.wgsl", 1)]))


@pytest.mark.parametrize("angle, expand, size", [(90, True, (5, 3)), (270, True, (5, 3)), (90, False, (4, 4)),
                                                 (270, False, (4, 4))], ids=str)
def test_right_angle_rotations_run_as_transposes(gpu_runner, angle, expand, size):
    gpu_runner.run(Case(f"rotate {angle} {expand}", lambda core: pixels(core, "RGB", size, 3).rotate(
        angle, 0, expand), size, 1, **rgb_transpose_record(2 if angle == 90 else 4, size)))


# Perspective, quad and a mesh of two cells, one of them hanging off the output
# and a strip of the output in no cell; the geometry reaches past the source.
PROJECTIVE = [(2, (1, 0.1, 0, 0.05, 1, 0, 0.001, 0.002)), (2, (-0.9, 0.2, 12.5, 0.1, 1.1, -1.0, -0.01, 0.03)),
              (3, (-1.5, 0.3, 2.0, 10.5, 12.0, 9.0, 11.0, -0.5)),
              (4, [((0, 0, 5, 9), (0, 0, 0, 9, 6, 8, 7, 0)), ((5, -2, 11, 7), (14.5, 1, 3, 2, 4, 10, 16, 0))])]


GEOMETRY = [("__internal_transform_geometry", "transform_geometry.wgsl", 1)]


def geometry_case(name, build, mode, size=ODD, unpinned=False):
    """The per-pixel geometry member: an L source goes up packed four samples to a
    word, every result comes back as transport words."""
    return Case(name, build, size, 1, GEOMETRY, upload=padded(size[0] * size[1]) if mode == "L" else None,
                unpinned=unpinned)


@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "P", "I", "F"])
@pytest.mark.parametrize("method, data", PROJECTIVE, ids=lambda v: str(v)[:24])
def test_nearest_projective_transforms_read_the_host_geometry(gpu_runner, mode, method, data):
    def build(core):
        im = words(core, mode, ODD) if mode in ("I", "F") else pixels(core, mode, ODD, 2)
        return im.transform((12, 9), method, data, 0, None)
    gpu_runner.run(geometry_case(f"projective {mode} {method}", build, mode))


# Maps whose sample fractions fall on 1/4 (both filters) or finer dyadic steps
# (bilinear only): halving, a 5/16 scale, and a sheared quad over an 8 x 8 output.
HALVING = (2, (0.5, 0, 1.0, 0, 0.5, 0.75, 0, 0), (12, 9))
FIVE_SIXTEENTHS = (2, (0.3125, 0, 0.0, 0, 0.5, 0.0, 0, 0), (12, 9))
SHEARED_QUAD = (3, (0, 0, 2, 8, 12, 8, 8, 0), (8, 8))
# Two cells, the second reaching past the source (written 0 without a fill) and
# the last output row in none (the fill).
MESH = (4, [((0, 0, 8, 8), (0, 0, 2, 8, 12, 8, 8, 0)), ((8, 0, 12, 8), (10, 2, 10, 10, 22, 10, 22, 2))], (12, 9))
# Off every dyadic grid: a projective map whose fractions are any doubles.
TILTED = (3, (1, 0.1, 0, 0.05, 1, 0, 0.001, 0.002), (9, 9))
FILTERED = [(mode, 2) + HALVING for mode in ("L", "RGB", "CMYK", "YCbCr")] + [
    (mode, 3) + HALVING for mode in ("L", "RGB", "RGBX")] + [
    ("RGB", 2) + FIVE_SIXTEENTHS, ("RGB", 3) + FIVE_SIXTEENTHS, ("L", 2) + SHEARED_QUAD, ("CMYK", 2) + SHEARED_QUAD,
    ("RGB", 3) + SHEARED_QUAD, ("RGB", 2) + MESH, ("L", 3) + MESH] + [
    (mode, resample) + TILTED for mode in ("L", "RGB", "CMYK") for resample in (2, 3)] + [
    # Straight alpha is premultiplied around sampling; La, RGBa and PA are sampled as stored.
    (mode, resample, method, data, out) for mode in ("LA", "RGBA", "La", "RGBa", "PA")
    for resample, (method, data, out) in ((2, TILTED), (3, MESH))]

RELABELLED = {"YCbCr": "RGB", "CMYK": "RGBA", "RGBX": "RGBA", "RGBa": "RGBA", "La": "LA", "PA": "LA"}


def relabelled(core, mode, size):
    """A CMYK, RGBX, RGBa, La, PA or YCbCr image: the RGBA, LA or RGB bytes relabelled."""
    source = RELABELLED[mode]
    return core.Image.frombytes(mode, size, pixels(core, source, size, 2).tobytes_encoded(source, "raw", []))


@pytest.mark.parametrize("mode, resample, method, data, out", FILTERED, ids=str)
def test_filtered_projective_transforms_equal_the_cpu(gpu_runner, mode, resample, method, data,
                                                     out):
    def build(core):
        im = relabelled(core, mode, ODD) if mode in RELABELLED else pixels(core, mode, ODD, 2)
        return im.transform(out, method, data, resample, None)
    gpu_runner.run(geometry_case(f"filtered {mode} {resample} {data}", build, mode))


def floats(core, size, extreme=None):
    """An "F" image of finite samples of every sign and scale below 2^90, subnormals
    included; `extreme` replaces the middle sample."""
    values = [((-1) ** i) * (i * 0.37 + 0.01) * 2.0 ** ((i * 53) % 180 - 150) for i in range(size[0] * size[1])]
    if extreme is not None:
        values[len(values) // 2] = extreme
    return core.Image.frombytes("F", size, struct.pack(f"<{len(values)}f", *values))


@pytest.mark.parametrize("resample, method, data, out", [(2,) + TILTED, (3,) + TILTED, (2,) + SHEARED_QUAD,
                                                         (3,) + MESH], ids=str)
def test_filtered_f_transforms_equal_the_cpu(gpu_runner, resample, method, data, out):
    gpu_runner.run(Case(f"filtered F {resample} {method}", lambda core: floats(core, ODD).transform(
        out, method, data, resample, None), ODD, 1, GEOMETRY))


# Where a step could meet an infinity the device's NaN would not be the processor's.
@pytest.mark.parametrize("extreme", [math.inf, -math.inf, math.nan, 2.0 ** 100], ids=str)
def test_filtered_f_transforms_of_extreme_samples_stay_on_the_host(gpu_runner, extreme):
    gpu_runner.run(Case(f"filtered F with {extreme}", lambda core: floats(core, ODD, extreme).transform(
        TILTED[2], TILTED[0], TILTED[1], 2, None), reason="Transform typed-sample arithmetic is not proven"))


# Filtered affine maps and every "I;16" affine map become the same perspective map.
@pytest.mark.parametrize("mode, resample, coefficients", [
    ("RGB", 2, HALVING[1][:6]), ("L", 3, HALVING[1][:6]), ("I;16", 0, SHEARS[1][1]), ("I;16B", 0, SHEARS[0][1]),
    ("I;16", 2, (1, 0, 0.5, 0, 1, 0.25))], ids=str)
def test_affine_transforms_as_perspective_geometry(gpu_runner, mode, resample, coefficients):
    wide = mode.startswith("I;16")

    def build(core):
        im = core.Image.frombytes(mode, ODD, pixels(core, "LA", ODD, 2).tobytes_encoded("LA", "raw", [])) \
            if wide else pixels(core, mode, ODD, 2)
        return im.transform((12, 9), 0, coefficients, resample, None)
    gpu_runner.run(geometry_case(f"affine as perspective {mode} {resample}", build, mode))


# A filtered rotation becomes the perspective map of its matrix; a whole turn
# about a centre, moved by a quarter pixel, samples on the grid.
@pytest.mark.parametrize("mode, resample", [("L", 2), ("RGB", 3), ("RGB", 2), ("RGBA", 2), ("LA", 3)], ids=str)
def test_filtered_rotations_as_perspective_geometry(gpu_runner, mode, resample):
    gpu_runner.run(geometry_case(f"rotate 360 {mode} {resample}", lambda core: pixels(core, mode, ODD, 2).rotate(
        360, resample, False, (3, 4), (0.5, -1.25), None), mode, unpinned=True))


# Filtered affine maps and rotations reach the geometry shader as perspective maps
# at fractions off every grid.
def test_filtered_affine_maps_and_rotations_off_the_grid_equal_the_cpu(gpu_runner):
    gpu_runner.run(Case("bilinear affine", lambda core: pixels(core, "RGB", ODD, 2).transform(
        (9, 9), 0, (0.8, 0.3, -2.0, -0.25, 0.9, 1.5), 2, None), ODD, 1, GEOMETRY))
    gpu_runner.run(geometry_case("rotate 30 bicubic", lambda core: pixels(core, "L", ODD, 2).rotate(30, 3), "L",
                                 unpinned=True))


# Filtered maps of L sources, which go up packed four samples to a word: a
# rotation with a fill, a shear, scales up and down, a map reaching past the
# source with a fill and one entirely outside it, each over widths whose rows
# end inside a word.
L_MAPS = {
    "rotate 23 with fill": lambda im, f: im.rotate(23, f, True, None, None, 201),
    "shear": lambda im, f: im.transform((9, 8), 0, (1.0, 0.4, -1.0, 0.25, 1.0, -0.5), f, None),
    "scale up": lambda im, f: im.transform((15, 19), 0, (0.37, 0.0, 0.1, 0.0, 0.41, 0.2), f, None),
    "scale down": lambda im, f: im.transform((3, 4), 0, (2.3, 0.0, 0.4, 0.0, 1.7, -0.3), f, None),
    "partly outside with fill": lambda im, f: im.transform((8, 7), 0, (0.9, -0.2, 2.5, 0.3, 1.1, -3.0), f, 99),
    "outside": lambda im, f: im.transform((5, 3), 0, (1.0, 0.0, -20.0, 0.0, 1.0, 15.0), f, 7),
}
L_SIZES = [(1, 1), (3, 2), (5, 7), (6, 5), (7, 3), (1, 9), (6, 1)]


@pytest.mark.parametrize("resample", [2, 3], ids=["bilinear", "bicubic"])
@pytest.mark.parametrize("name", L_MAPS)
def test_filtered_l_transforms_read_packed_samples(gpu_runner, resample, name):
    for size in L_SIZES:
        gpu_runner.run(geometry_case(f"{name} {resample} {size}",
                                     lambda core: L_MAPS[name](pixels(core, "L", size, 4), resample), "L", size))


def test_filtered_and_projective_transforms_stay_on_the_host(gpu_runner):
    limits = "GPU operation 'Transform' exceeds the bounded shader safety limits"
    gpu_runner.run(Case("scale only", lambda core: pixels(core, "RGB", ODD, 2).transform(
        (9, 9), 0, (0.5, 0.0, 1.0, 0.0, 0.5, 1.0), 0, None), reason=limits))
    gpu_runner.run(Case("F affine the 16.16 walk does not match", lambda core: affine(core, "F", *SHEARS[1]),
                        reason="Transform typed-sample arithmetic is not proven"))



@pytest.mark.parametrize("mode, fill", [("F", None), ("PA", (7, 200)), ("HSV", None), ("RGBa", (9, 200, 30, 100)),
                                        ("RGBX", None), ("CMYK", (1, 2, 3, 4)), ("YCbCr", None),
                                        ("RGBA", (9, 200, 30, 100)), ("LA", (7, 20))], ids=str)
def test_filtered_rotations_by_30_degrees_as_perspective_geometry(gpu_runner, mode, fill):
    def build(core):
        im = floats(core, ODD) if mode == "F" else relabelled(core, mode, ODD) if mode in RELABELLED \
            else pixels(core, mode, ODD, 2) if mode in ("LA", "RGBA") \
            else core.Image.frombytes(mode, ODD, pixels(core, "RGB", ODD, 2).tobytes_encoded("RGB", "raw", []))
        return im.rotate(30, 2, True, None, None, fill)
    gpu_runner.run(Case(f"rotate 30 bilinear {mode} {fill}", build, ODD, 1, GEOMETRY, unpinned=True))


def ulps(angle, n):
    """`angle` moved by n ulps."""
    for _ in range(abs(n)):
        angle = math.nextafter(angle, math.copysign(math.inf, n))
    return angle


ROTATE_EDGE = "Rotate sample position at the source edge is not proven"


# Rotations of bytes within a few ulps of a right angle, expanded, whose CPU range
# test (on a position less half a pixel) takes in a position of about -5.6e-17
# that the perspective map of the matrix fills: the host runs them. The same
# rotations in their frame, and those of "F" (whose test is the map's), run
# on the device.
@pytest.mark.parametrize("mode, size, angle, resample, centre, expand", [
    ("L", (1, 4), ulps(270.0, -1), 2, None, True), ("L", (1, 4), ulps(360.0, -1), 2, None, True),
    ("L", (1, 4), ulps(270.0, -1), 3, (0.5, 2.0), True), ("L", (64, 33), ulps(360.0, -1), 3, (2.5, 1.5), True),
    ("LA", (16, 9), ulps(90.0, 3), 2, (8.0, 4.5), True), ("RGB", (4, 1), ulps(360.0, 1), 3, (2.0, 0.5), True),
    ("RGBA", (1, 4), ulps(360.0, -1), 3, (0.5, 1.5), True), ("CMYK", (16, 9), ulps(90.0, 3), 3, (8.0, 4.5), True),
    ("PA", (4, 1), ulps(360.0, 1), 2, (2.0, 0.5), True), ("YCbCr", (1, 4), ulps(270.0, -1), 2, (0.5, 2.0), True),
    ("L", (16, 9), ulps(90.0, 3), 2, (8.0, 4.5), False), ("F", (1, 4), ulps(270.0, -1), 2, None, True)], ids=str)
def test_rotations_a_few_ulps_from_a_right_angle(gpu_runner, mode, size, angle, resample, centre, expand):
    def build(core):
        im = floats(core, size) if mode == "F" else relabelled(core, mode, size) if mode in RELABELLED \
            else pixels(core, mode, size, 2)
        return im.rotate(angle, resample, expand, centre, None, None)
    edge = expand and mode != "F"
    gpu_runner.run(Case(f"rotate {angle} {mode} {size}", build, size, None if edge else 1,
                        [] if edge else GEOMETRY, reason=ROTATE_EDGE if edge else None,
                        upload=padded(size[0] * size[1]) if mode == "L" and not edge else None, unpinned=True))


ROTATE_REFUSED = ("GPU shader rotate.wgsl is not bit-exact with the CPU back end: its f32 positions and bilinear "
                  "weights are not the CPU's binary64 fused steps")


# A rotation no lowering reaches (a right angle about a centre, or of a
# non-square image kept in its frame, which the CPU samples in floating point, or
# a non-finite angle, whose NaN matrix no map carries) would need rotate.wgsl,
# whose f32 arithmetic is refused: unpinned, the GPU hands it to the CPU.
@pytest.mark.parametrize("name, angle, resample, centre, fill", [
    ("about a centre", 90, 2, (1.0, 2.0), None), ("of a non-square image", 90, 3, None, None),
    ("of a non-square image nearest", 270, 0, None, None), ("by NaN nearest", math.nan, 0, None, None),
    ("by infinity bilinear", math.inf, 2, None, (1, 2, 3)), ("by minus infinity bicubic", -math.inf, 3, None, None)])
def test_rotations_left_as_rotations_name_the_refused_member(gpu_runner, name, angle, resample, centre, fill):
    gpu_runner.run(Case(f"rotate {angle} {name}", lambda core: pixels(core, "RGB", ODD, 2).rotate(
        angle, resample, False, centre, None, fill), reason=ROTATE_REFUSED, unpinned=True))


# A filtered affine map computes its positions on the device, with no record, but
# keeps the record's output bound, so a software device finishes well inside the
# mapping bound; beyond it the host computes.
def test_filtered_affine_maps_keep_the_record_bound(gpu_runner):
    gpu_runner.run(Case("bilinear affine to 1700 x 1519", lambda core: pixels(core, "L", (64, 48), 2).transform(
        (1700, 1519), 0, (0.03, 0.004, 1.2, -0.002, 0.029, 0.7), 2, None),
        reason="Transform projective sample layout or geometry storage exceeds the native contract"))



BOUNDED = "bounded batch costs less on the host than its transfer"
NO_CANVAS = "exact host semantic control: drawing after another operation has no host canvas"
SIDE = 64


def written(write):
    """A call that writes into the image and gives it back to be read."""
    def call(core, im):
        write(core, im)
        return im
    return call


def start(core, mode):
    """The SIDE x SIDE image a bounded call starts from."""
    if mode in ("I", "F"):
        values = [k * 3 - 100 for k in range(SIDE * SIDE)]
        return core.Image.frombytes(mode, (SIDE, SIDE), struct.pack(f"<{len(values)}{mode.lower()}", *values))
    return pixels(core, mode, (SIDE, SIDE), 1)


def drawn(draw):
    """A call that draws on the image through an ImageDraw and gives its image to be read."""
    def call(core, im):
        d = core.ImageDraw(im, None)
        draw(d)
        return d.image
    return call


def set_and_drawn(core, im):
    im.putpixel_mode((7, 3), (1, 2, 3), None)
    d = core.ImageDraw(im, None)
    d.point([(1, 1), (60, 50)], (9, 8, 7))
    return d.image


# name: (mode, the call giving the image read, the reason unpinned, the reason pinned); no reason: on the device
BOUNDED_CALLS = {
    "8 x 8 crop": ("L", lambda core, im: im.crop((5, 9, 13, 17)), BOUNDED, None),
    "crop of half the image": ("L", lambda core, im: im.crop((0, 0, SIDE, SIDE // 2)), None, None),
    "putpixel": ("RGB", written(lambda core, im: im.putpixel_mode((7, 3), (1, 2, 3), None)), BOUNDED, None),
    "8 x 8 tile pasted": ("RGB", written(lambda core, im: im.paste(
        Wrapped(pixels(core, "RGB", (8, 8), 3)), (50, 2), None)), BOUNDED, None),
    "16 x 16 sprite composited": ("RGBA", written(lambda core, im: im.alpha_composite(
        pixels(core, "RGBA", (16, 16), 4), (40, 9), (0, 0))), BOUNDED, None),
    "a pixel set, then points drawn": ("RGB", set_and_drawn, BOUNDED, NO_CANVAS),
    # A shape's own box, its stroke's width around it, clipped: a small one is bounded.
    "small rectangle drawn": ("RGB", drawn(lambda d: d.rectangle((50, 40, 70, 52), (1, 2, 3), (4, 5, 6), 2)),
                              BOUNDED, None),
    "wide line drawn": ("L", drawn(lambda d: d.line([(5, 9), (40, 20)], 7, 3, None)), BOUNDED, None),
    "small ellipse drawn": ("I", drawn(lambda d: d.ellipse((10, 10, 30, 25), 700, 9, 2)), BOUNDED, None),
    "small polygon drawn": ("F", drawn(lambda d: d.polygon([(3, 3), (20, 8), (9, 30)], 2.5, 7.0, 2)), BOUNDED, None),
    "line across the image": ("RGB", drawn(lambda d: d.line([(0, 0), (SIDE, SIDE)], (1, 2, 3), 9, None)), None, None),
    "rectangle past three edges": ("L", drawn(lambda d: d.rectangle((-5, 10, 90, 90), 7, None, 1)), None, None),
    # The rows putdata writes: one of 64, or half the image.
    "putdata of 64 values": ("L", written(lambda core, im: im.putdata_formatted(list(range(64)), 1.0, 0.0)),
                             BOUNDED, None),
    "putdata of half the image": ("L", written(lambda core, im: im.putdata_formatted(
        [k % 256 for k in range(SIDE * SIDE // 2)], 1.0, 0.0)), None, None),
}


# A batch that reads or writes a bounded part of its image (a crop, a pixel set, a tile
# pasted, a sprite composited) costs the host less than the device's transfer of the
# whole image: unpinned it runs there and the device dispatches nothing, while a larger
# part (where the device costs less than the host), and a pinned batch, stay the device's. Where another image holds the pixels, a
# batch the host runs for the device writes into a copy of them and the other keeps its own.
@pytest.mark.parametrize("held", [False, True], ids=["alone", "held"])
@pytest.mark.parametrize("pinned", [False, True], ids=["unpinned", "pinned"])
@pytest.mark.parametrize("name", BOUNDED_CALLS)
def test_bounded_batches_run_on_the_host_unpinned(gpu_runner, name, pinned, held):
    if not gpu_runner.device:
        pytest.skip("no GPU device")
    core = gpu_runner.core
    mode, call, unpinned_reason, pinned_reason = BOUNDED_CALLS[name]

    def run(names, pin):
        for n in ("cpu", "gpu", "simd"):
            (core.enable_backend if n in names else core.disable_backend)(n)
        im = start(core, mode)
        im.load()
        holder = im.copy() if held else None
        kept = holder.tobytes_unpacked() if held else None
        core.set_pipeline_telemetry(True)
        core.set_gpu_shader_coverage(True)
        try:
            out = call(core, im)
            if pin:
                out = out.lock_active_backend()
            got = out.tobytes_unpacked()
            record = core.take_pipeline_telemetry()
            coverage = core.take_gpu_shader_coverage()
        finally:
            core.set_pipeline_telemetry(False)
            core.set_gpu_shader_coverage(False)
        if held:
            assert holder.tobytes_unpacked() == kept
        return got, record, coverage

    want = run(("cpu",), False)[0]
    got, record, coverage = run(("gpu",) if pinned else ("cpu", "gpu"), pinned)
    assert got == want
    reason = pinned_reason if pinned else unpinned_reason
    if reason is None and not pinned:
        # Not bounded: the device's road, unless the device costs more than the host.
        assert admitted_unpinned(record), record["fallback_reason"]
        assert (coverage != []) == (record["actual_backend"] == "gpu")
    elif reason is None:
        assert (record["actual_backend"], record["fallback_reason"]) == ("gpu", None)
        assert coverage != []
    else:
        assert (record["actual_backend"], record["fallback_reason"]) == ("cpu", reason)
        assert pinned or coverage == []


SPRITE = 128


def pasted(count):
    """`count` pending SPRITE x SPRITE pastes of an L sprite across the canvas."""
    def call(core, im):
        sprite = pixels(core, "L", (SPRITE, SPRITE), 5)
        for k in range(count):
            im.paste(Wrapped(sprite), ((k * 97) % 1920, (k * 53) % 1920), None)
        return im
    return call


# name: (mode, size, the call). The reproducers: each cost seconds on a
# software device and milliseconds on the host.
SLOWER_CALLS = {
    "96 sprites pasted": ("L", 2048, pasted(96)),
    "transpose": ("L", 2048, lambda core, im: im.transpose(2)),
    "invert": ("L", 2048, lambda core, im: core.chops_invert(im)),
    "brightness": ("L", 2048, lambda core, im: im.enhance_brightness(1.5)),
    "gaussian blur 2": ("L", 2048, lambda core, im: im.gaussian_blur(2)),
    "box blur 2": ("L", 2048, lambda core, im: im.box_blur(2)),
    "median 3": ("L", 2048, lambda core, im: im.median_filter(3)),
    "median 3 of 4096": ("L", 4096, lambda core, im: im.median_filter(3)),
    "resize to half": ("L", 2048, lambda core, im: im.resize((1024, 1024), 1, None, None)),
    "constant alpha": ("RGBA", 2048, lambda core, im: written(lambda c, i: i.putalpha_input(200))(core, im)),
    "bilinear upscale of RGB": ("RGB", 1024, lambda core, im: im.resize((2048, 2048), 2, None, None)),
    "bicubic upscale of RGB to 4000": ("RGB", 2048, lambda core, im: im.resize((4000, 4000), 3, None, None)),
}


# Unpinned, a batch goes where it costs less: on a software device (the only kind
# the test machines have) whole-image work and small pastes into a large canvas
# stay on the host, which gives its bytes at once, while the same work pinned
# still runs on the device.
@pytest.mark.parametrize("name", SLOWER_CALLS)
def test_work_the_device_runs_slower_stays_on_the_host_unpinned(gpu_runner, name):
    if not gpu_runner.device:
        pytest.skip("no GPU device")
    core = gpu_runner.core
    mode, side, call = SLOWER_CALLS[name]

    def run(names):
        for n in ("cpu", "gpu", "simd"):
            (core.enable_backend if n in names else core.disable_backend)(n)
        core.set_pipeline_telemetry(True)
        try:
            got = call(core, pixels(core, mode, (side, side), 1)).tobytes_unpacked()
            return got, core.take_pipeline_telemetry()
        finally:
            core.set_pipeline_telemetry(False)

    want = run(("cpu",))[0]
    got, record = run(("cpu", "gpu"))
    assert got == want
    assert (record["actual_backend"], record["fallback_reason"]) == ("cpu", SLOWER)


def test_a_pinned_step_still_runs_on_a_slower_device(gpu_runner):
    gpu_runner.run(Case("pinned invert", lambda core: core.chops_invert(pixels(core, "L", (64, 48), 1)), (64, 48), 1,
                        [("InvertChops", "invert_chops.wgsl", 1)], unpinned=True))
