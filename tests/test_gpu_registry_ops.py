"""Every operation of the registry has a form the GPU back end runs: one such form
per registry key, evaluated pinned to "gpu" and unpinned beside "cpu", must give
the CPU back end's bytes; pinned it runs a shader with `actual_backend` "gpu",
unpinned it does too or stays on the host where this device costs more. The
other test_gpu_*.py files hold each family's cases, sizes and refusals."""

import os
import re

import pytest

from gpu_diff import admitted_unpinned, evaluate, gpu_runner, only  # noqa: F401 (the fixture)
from test_gpu_byte_ops import pixels
from test_gpu_channel_ops import palette_image
from test_gpu_compose_ops import Wrapped, image

SIZE = (9, 7)
REGISTRY = os.path.join(os.path.dirname(__file__), "..", "library", "src", "compute", "registry.cpp")


def rgb(core, seed=1, mode="RGB", size=SIZE):
    return pixels(core, mode, size, seed)


def in_place(im, method, *args):
    """A pending copy of `im` given one of the methods that work in place."""
    out = im.copy()
    getattr(out, method)(*args)
    return out


def thumbnail(core):
    im = rgb(core, size=(40, 32))
    im.thumbnail((10, 8))
    return im


def drawn(core, shape, *args, size=SIZE):
    d = core.ImageDraw(rgb(core, size=size), None)
    getattr(d, shape)(*args)
    return d.image


AFFINE = (0.8, 0.3, -0.5, -0.25, 0.9, 0.75)
TABLE = [((i * 37) % 101) / 90.0 - 0.05 for i in range(2 * 2 * 2 * 3)]

FORMS = {
    "Resize": lambda core: rgb(core).resize((5, 4), 2),
    "Crop": lambda core: rgb(core).crop((1, 2, 7, 6)),
    "Rotate": lambda core: rgb(core).rotate(180.0, 0),
    "Transpose": lambda core: rgb(core).transpose(5),
    "Thumbnail": thumbnail,
    "Reduce": lambda core: rgb(core).reduce(2, None),
    "Convert": lambda core: rgb(core).convert("L"),
    "ConvertLab": lambda core: rgb(core).convert("LAB"),
    "RemapPalette": lambda core: palette_image(core, SIZE, 1).remap_palette(list(range(255, -1, -1)), None),
    "Filter3x3": lambda core: rgb(core).kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0, (3, 3)),
    "Filter5x5": lambda core: rgb(core).kernel_filter([1] * 25, 25, 0, (5, 5)),
    "GaussianBlur": lambda core: rgb(core).gaussian_blur(2),
    "BoxBlur": lambda core: rgb(core).box_blur(1),
    "MedianFilter": lambda core: rgb(core).median_filter(3),
    "MaxFilter": lambda core: rgb(core).max_filter(3),
    "MinFilter": lambda core: rgb(core).min_filter(3),
    "RankFilter": lambda core: rgb(core).rank_filter(3, 2),
    "Autocontrast": lambda core: core.ops_autocontrast(rgb(core), 2.0, None),
    "Equalize": lambda core: core.ops_equalize(rgb(core), None),
    "Invert": lambda core: core.ops_invert(rgb(core)),
    "Flip": lambda core: core.ops_flip(rgb(core)),
    "Mirror": lambda core: core.ops_mirror(rgb(core)),
    "Posterize": lambda core: core.ops_posterize(rgb(core), 3),
    "Solarize": lambda core: core.ops_solarize(rgb(core), 100),
    "Grayscale": lambda core: core.ops_grayscale(rgb(core)),
    "Colorize": lambda core: core.ops_colorize(rgb(core, mode="L"), (10, 20, 30), (250, 200, 100), None, 0, 128, 255),
    "Contain": lambda core: core.ops_contain(rgb(core), (5, 5), 2),
    "Cover": lambda core: core.ops_cover(rgb(core), (5, 5), 2),
    "Fit": lambda core: core.ops_fit(rgb(core), (5, 4), 2, 0.1, (0.3, 0.6)),
    "Pad": lambda core: core.ops_pad(rgb(core), (12, 12), 2, 0x00332211, (0.5, 0.5)),
    "Scale": lambda core: core.ops_scale(rgb(core), 0.5, 2),
    "Expand": lambda core: core.ops_expand(rgb(core), 2, 0x11223344),
    "CropBorder": lambda core: core.ops_crop_border(rgb(core), 2),
    "Add": lambda core: core.chops_add(rgb(core), rgb(core, 2), 1.5, 3),
    "Subtract": lambda core: core.chops_subtract(rgb(core), rgb(core, 2), 1.0, 0),
    "Constant": lambda core: core.chops_constant(rgb(core), 7),
    "Offset": lambda core: core.chops_offset(rgb(core), 3, -2),
    "Duplicate": lambda core: core.chops_duplicate(rgb(core)),
    "InvertChops": lambda core: core.chops_invert(rgb(core)),
    "Brightness": lambda core: rgb(core).enhance_brightness(1.5),
    "Contrast": lambda core: rgb(core).enhance_contrast(1.5),
    "ColorSaturation": lambda core: rgb(core).enhance_color(1.5),
    "Sharpness": lambda core: rgb(core).enhance_sharpness(2.0),
    "EffectSpread": lambda core: rgb(core).effect_spread(3),  # draws from the process-wide generator
    # Unpinned, a write into a quarter of the image or less runs on the host (test_gpu_driver_ops.py).
    "Paste": lambda core: in_place(image(core, "RGB", SIZE, 1), "paste", Wrapped(image(core, "RGB", (6, 4), 2)),
                                   (2, 1, 8, 5), Wrapped(image(core, "L", (6, 4), 3))),
    "AlphaComposite": lambda core: core.image_alpha_composite(rgb(core, mode="RGBA"), rgb(core, 2, "RGBA")),
    "Merge": lambda core: core.image_merge("RGB", [Wrapped(rgb(core, k + 1, "L")) for k in range(3)]),
    "BlendModule": lambda core: core.image_blend(rgb(core), rgb(core, 2), 0.25),
    "CompositeModule": lambda core: core.image_composite(rgb(core), rgb(core, 2), image(core, "L", SIZE, 3)),
    "Eval": lambda core: rgb(core).point([(i * 7) % 256 for i in range(768)]),
    "EffectNoise": lambda core: core.Image.effect_noise_from_size(SIZE, 30.0),  # as does this
    "Color3DLut": lambda core: rgb(core).color3dlut((2, 2, 2), TABLE, 3, None),
    "Transform": lambda core: rgb(core).transform((8, 6), 0, AFFINE, 0, None),
    "PutPixel": lambda core: in_place(rgb(core, size=(3, 1)), "putpixel_mode", (2, 0), 0x00445566),
    "PutData": lambda core: in_place(rgb(core), "putdata_formatted", [i * 0x10203 % 2 ** 24 for i in range(40)]),
    "PutAlpha": lambda core: in_place(rgb(core), "putalpha_input", 77),
    "PutAlphaData": lambda core: in_place(rgb(core), "putalpha_input", Wrapped(rgb(core, 3, "L"))),
    "ExtractBand": lambda core: rgb(core).getchannel(1),
    "DrawLine": lambda core: drawn(core, "line", [(0, 0), (8, 6)], (99, 10, 20), 2),
    "DrawRectangle": lambda core: drawn(core, "rectangle", (1, 1, 7, 5), (99, 10, 20), None, 1),
    "DrawRoundedRect": lambda core: drawn(core, "rounded_rectangle", (0, 0, 8, 6), 2.0, (99, 10, 20), None, 1),
    "DrawEllipse": lambda core: drawn(core, "ellipse", (0, 0, 8, 6), None, (99, 10, 20), 1),
    "DrawCircle": lambda core: drawn(core, "circle", (4, 3), 3.0, (99, 10, 20), None, 1),
    "DrawPolygon": lambda core: drawn(core, "polygon", [(0, 0), (8, 2), (3, 6)], (99, 10, 20), None, 1),
    "DrawArc": lambda core: drawn(core, "arc", (0, 0, 8, 6), 0.0, 200.0, (99, 10, 20), 2),
    "DrawChord": lambda core: drawn(core, "chord", (0, 0, 8, 6), 10.0, 170.0, (99, 10, 20), None, 1),
    "DrawPieslice": lambda core: drawn(core, "pieslice", (0, 0, 8, 6), 10.0, 170.0, (99, 10, 20), None, 1),
    "DrawPoint": lambda core: drawn(core, "point", [(0, 0), (2, 1)], (99, 10, 20), size=(3, 2)),
}
for _name in ("multiply", "screen", "darker", "lighter", "difference", "overlay", "hard_light", "soft_light",
              "add_modulo", "subtract_modulo"):
    FORMS["".join(w.capitalize() for w in _name.split("_"))] = \
        lambda core, n=_name: getattr(core, "chops_" + n)(rgb(core), rgb(core, 2))
for _name in ("and", "or", "xor"):
    FORMS["Logical" + _name.capitalize()] = \
        lambda core, n=_name: getattr(core, "chops_logical_" + n)(raw_bilevel(core, 1), raw_bilevel(core, 2))


def raw_bilevel(core, seed):
    return image(core, "1", SIZE, seed)


def registry_keys():
    with open(REGISTRY, encoding="utf-8") as f:
        return re.findall(r'^    \{"(\w+)", "\w+\.wgsl"', f.read(), re.M)


def test_every_registry_key_has_a_form():
    keys = registry_keys()
    assert len(keys) > 70
    assert sorted(keys) == sorted(FORMS)


def run(core, build, pinned):
    """The result and the telemetry record of `build` pinned to "gpu", or unpinned beside "cpu"."""
    only(core, ("gpu",) if pinned else ("cpu", "gpu"))
    im = build(core)
    if pinned:
        im = im.lock_active_backend()
        only(core, ("cpu",))
    core.set_pipeline_telemetry(True)
    core.set_gpu_shader_coverage(True)
    try:
        got = evaluate(im)
        return got, core.take_pipeline_telemetry(), core.take_gpu_shader_coverage()
    finally:
        core.set_pipeline_telemetry(False)
        core.set_gpu_shader_coverage(False)


# Their bytes depend on the generator's state: test_gpu_channel_ops.py and
# test_gpu_placement_ops.py compare them in fresh interpreters.
RANDOM = ("EffectSpread", "EffectNoise")


@pytest.mark.parametrize("key", sorted(FORMS))
def test_each_registry_key_runs_on_the_gpu_pinned_and_unpinned(gpu_runner, key):
    if not gpu_runner.device:
        pytest.skip("no GPU device")
    core = gpu_runner.core
    only(core, ("cpu",))
    expected = evaluate(FORMS[key](core))
    for pinned in (True, False):
        got, record, coverage = run(core, FORMS[key], pinned)
        assert key in RANDOM or got == expected, (key, pinned)
        if pinned or record["actual_backend"] == "gpu":
            assert record["actual_backend"] == "gpu", (key, pinned, record["fallback_reason"])
            assert record["dispatch_count"] >= 1 and coverage, (key, pinned)
        assert admitted_unpinned(record), (key, pinned, record["fallback_reason"])
