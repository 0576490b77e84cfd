"""The SIMD colour and point kernels against the CPU back end, pinned: channel
operations, point tables and the folded point tail."""

import pytest

from simd_pinned import backends, evaluate, only, pinned_differential, sample_image  # noqa: F401 (fixture)

CHANNELS = {"1": 1, "L": 1, "P": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4}


def table(channels, f):
    return [f(i % 256, i // 256) & 0xFF for i in range(256 * channels)]


POINT = [
    ("invert", ("1", "L", "RGB"), lambda core, im: core.ops_invert(im)),
    ("chops_invert", ("L", "LA", "RGB", "RGBA", "CMYK"), lambda core, im: core.chops_invert(im)),
    ("posterize", ("L", "RGB"), lambda core, im: core.ops_posterize(im, 3)),
    ("solarize", ("L", "RGB"), lambda core, im: core.ops_solarize(im, 100)),
    ("autocontrast", ("L", "RGB"), lambda core, im: core.ops_autocontrast(im, 2.0, None)),
    ("equalize", ("L", "RGB"), lambda core, im: core.ops_equalize(im, None)),
    ("remap_palette", ("P",), lambda core, im: im.remap_palette([3, 1, 0, 200, 7])),
    ("point", ("L", "LA", "RGB", "RGBA", "CMYK"),
     lambda core, im: im.point(table(CHANNELS[im.mode], lambda x, c: x * 37 + c * 11 ^ 0x5A))),
    ("point affine", ("RGB",), lambda core, im: im.point(table(3, lambda x, c: 5 + x * (2 + 3 * c)))),
    ("fold", ("L", "RGB"),
     lambda core, im: core.ops_solarize(core.ops_posterize(core.ops_invert(im), 2), 9)),
    ("fold with table", ("L", "RGB"),
     lambda core, im: core.ops_invert(im).point(table(CHANNELS[im.mode], lambda x, c: x * 7 + c))),
]


@pytest.mark.parametrize("name,modes,build", POINT, ids=[p[0] for p in POINT])
def test_point_operations_pinned(backends, name, modes, build):
    pinned_differential(backends, build, modes)


CHOPS = ["chops_add", "chops_subtract", "chops_multiply", "chops_screen", "chops_darker", "chops_lighter",
         "chops_difference", "chops_overlay", "chops_hard_light", "chops_soft_light", "chops_add_modulo",
         "chops_subtract_modulo", "chops_logical_and", "chops_logical_or", "chops_logical_xor"]


@pytest.mark.parametrize("name", CHOPS)
def test_channel_operations_pinned(backends, name):
    def build(core, im):
        other = sample_image(core, im.mode, *im.size, seed=5)
        args = (1.0, 0) if name in ("chops_add", "chops_subtract") else ()
        return getattr(core, name)(im, other, *args)

    modes = ("1",) if name.startswith("chops_logical") else ("L", "RGB", "RGBA", "CMYK")
    pinned_differential(backends, build, modes)


@pytest.mark.parametrize("name", ["chops_add", "chops_subtract"])
def test_scaled_add_and_subtract_need_rows_of_eight_bytes(backends, name):
    def build(core, im):
        return getattr(core, name)(im, sample_image(core, im.mode, *im.size, seed=3), 2.0, 3)

    pinned_differential(backends, build, ("L", "RGB"), admitted=lambda mode, w, h: CHANNELS[mode] * w >= 8)


ENHANCE = [
    ("brightness", ("L", "LA", "RGB", "RGBA", "CMYK"), lambda im: im.enhance_brightness(0.29)),
    ("brightness double", ("L", "RGB"), lambda im: im.enhance_brightness(2.0)),
    ("contrast", ("L", "LA", "RGB", "RGBA", "CMYK"), lambda im: im.enhance_contrast(1.7)),
    ("color", ("L", "LA", "RGB", "RGBA"), lambda im: im.enhance_color(1.3)),
    ("color grey", ("RGBA",), lambda im: im.enhance_color(0.0)),
]


@pytest.mark.parametrize("name,modes,build", ENHANCE, ids=[e[0] for e in ENHANCE])
def test_enhancement_pinned(backends, name, modes, build):
    # Contrast and colour need eight samples.
    def admitted(mode, w, h):
        return name.startswith("brightness") or CHANNELS[mode] * w * h >= 8

    pinned_differential(backends, lambda core, im: build(im), modes, admitted=admitted)


CONVERT_SOURCES = ("1", "L", "LA", "RGB", "RGBA", "RGBX", "RGBa", "CMYK", "YCbCr", "HSV", "I", "F", "I;16", "I;16B")
CONVERT_ADMITTED = {
    "L": {"L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "HSV", "I", "F"},
    "LA": {"L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "HSV", "I", "F"},
    "RGB": {"L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "HSV", "I", "F"},
    "RGBA": {"L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "HSV", "I", "F"},
    "RGBX": {"L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "HSV", "I", "F"},
    "CMYK": {"RGB"},
    # "I;16" to "CMYK" is converted by the front end at once, without a record.
    "I;16": {"L", "LA", "RGB", "RGBA"},
    "I;16B": {"L", "LA", "RGB", "RGBA"},
}


@pytest.mark.parametrize("target", ["L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "HSV", "I", "F", "P", "1"])
def test_convert_pinned(backends, target):
    core = backends
    sizes = [(w, h) for w in (1, 7, 17, 33) for h in (1, 3)]
    for mode in CONVERT_SOURCES:
        try:
            sample_image(core, mode, 1, 1).convert(target)
        except (ValueError, NotImplementedError):
            continue  # a conversion the front end refuses
        # A conversion to the image's own mode records nothing.
        if mode == target:
            continue
        pinned_differential(core, lambda core, im: im.convert(target), (mode,), sizes=sizes,
                            admitted=lambda mode, w, h: True if target in CONVERT_ADMITTED.get(mode, ()) else None)


GREY = [
    ("grayscale", ("L", "LA", "RGB", "RGBA", "RGBX", "RGBa", "CMYK", "YCbCr"), lambda core, im: core.ops_grayscale(im)),
    ("colorize", ("L",), lambda core, im: core.ops_colorize(im, (10, 20, 30), (250, 200, 100), (90, 90, 200), 5, 100, 240)),
    ("lab", ("RGB",), lambda core, im: im.convert("LAB")),
]


@pytest.mark.parametrize("name,modes,build", GREY, ids=[g[0] for g in GREY])
def test_grey_colorize_lab_pinned(backends, name, modes, build):
    pinned_differential(backends, build, modes)


def test_color3dlut_pinned(backends):
    size = (3, 4, 5)
    table = [((i * 7919) % 1000) / 700.0 - 0.2 for i in range(3 * 3 * 4 * 5)]
    pinned_differential(backends, lambda core, im: im.color3dlut(size, table, 3, None), ("RGB", "RGBA"),
                        admitted=lambda mode, w, h: w * h >= 8)


GENERATORS = [
    ("LinearGradient", lambda core: core.image_linear_gradient("L")),
    ("LinearGradient", lambda core: core.image_linear_gradient("1")),
    ("LinearGradient", lambda core: core.image_linear_gradient("F")),
    ("RadialGradient", lambda core: core.image_radial_gradient("L")),
    ("EffectMandelbrot", lambda core: core.image_effect_mandelbrot((67, 45), (-2.0, -1.5, 1.0, 1.5), 100)),
]


@pytest.mark.parametrize("name,make", GENERATORS)
def test_generators_on_simd(backends, name, make):
    core = backends
    only(core, "cpu")
    expected = evaluate(make(core))
    only(core, "cpu", "simd")
    core.set_pipeline_telemetry(True)
    assert evaluate(make(core)) == expected
    record = core.take_pipeline_telemetry()
    assert record["actual_backend"] == "simd"
    assert [(op["operation"], op["path"]) for op in record["operation_telemetry"]] == [(name, "vector")]
    if name == "RadialGradient":
        assert record["resource"]["host_buffer_bytes"] == 65536


def test_cpu_mandelbrot_names_why_it_ran_on_the_cpu(backends):
    core = backends
    core.set_pipeline_telemetry(True)
    only(core, "cpu")
    core.image_effect_mandelbrot((5, 5), (-2.0, -1.5, 1.0, 1.5), 50)
    assert core.take_pipeline_telemetry()["fallback_reason"] is None
    only(core, "cpu", "simd")
    narrow = core.image_effect_mandelbrot((5, 5), (-2.0, -1.5, 1.0, 1.5), 50)  # below 8 columns: the CPU
    record = core.take_pipeline_telemetry()
    assert record["actual_backend"] == "cpu"
    assert record["fallback_reason"] == "eager EffectMandelbrot has no active non-CPU implementation"
    only(core, "cpu")
    assert evaluate(core.image_effect_mandelbrot((5, 5), (-2.0, -1.5, 1.0, 1.5), 50)) == evaluate(narrow)


NOISE_SCRIPT = """
import sys
from zarvel_rs import _core_parallel as core
for name in ("cpu", "gpu", "simd"):
    core.disable_backend(name)
for name in sys.argv[1:]:
    core.enable_backend(name)
im = core.Image.effect_noise_from_size((37, 5), 40.0)
if "simd" in sys.argv[1:]:
    im = im.lock_active_backend()
first = im.tobytes_encoded("L", "raw", [])
then = core.Image.effect_noise_from_size((3, 3), 10.0).tobytes_encoded("L", "raw", [])
sys.stdout.write((first + then).hex())
"""


def test_noise_in_a_fresh_process_matches_the_cpu_and_leaves_the_same_state():
    import os
    import subprocess
    import sys

    def run(*names):
        return subprocess.run([sys.executable, "-c", NOISE_SCRIPT, *names], check=True, capture_output=True,
                              text=True, env=dict(os.environ)).stdout

    # The second image is drawn after the first: equal only if both back ends leave one state.
    assert run("simd") == run("cpu")
