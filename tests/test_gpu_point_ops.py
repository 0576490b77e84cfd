"""The point and colour operations on the GPU back end (invert, brightness, point
tables, conversions, grayscale, colorize, contrast and colour saturation) on L, LA,
RGB and RGBA images of odd sizes, each compared with the CPU back end (see
gpu_diff.py)."""

import pytest

from gpu_diff import Case, gpu_runner  # noqa: F401 (the fixture)
from test_gpu_byte_ops import CHANNELS, ODD, pixels

SIZES = [(w, h) for w in (1, 7, 16, 17, 65, 257) for h in (1, 3, 9)]


def one(name, build, key, file, size=ODD):
    return Case(name, build, size, 1, [(key, file, 1)])


def member_cases():
    cases = []
    for mode, n in CHANNELS.items():
        if mode in ("L", "RGB"):  # Python takes ops_invert on these only
            cases.append(one(f"invert {mode}", lambda core, m=mode: core.ops_invert(pixels(core, m, ODD, 1)),
                             "Invert", "invert.wgsl"))
        cases.append(one(f"chops invert {mode}", lambda core, m=mode: core.chops_invert(pixels(core, m, ODD, 1)),
                         "InvertChops", "invert_chops.wgsl"))
        # Factors the shader's integer form equals exactly, 1000 x 1.0 included.
        for factor in (0.0, 0.5, 1.0, 1.3, 2.5):
            cases.append(one(f"brightness {factor} {mode}",
                             lambda core, m=mode, f=factor: pixels(core, m, ODD, 1).enhance_brightness(f),
                             "Brightness", "brightness.wgsl"))
        table = [(i * 7 + 3 * (i >> 8) + 11) % 256 for i in range(256 * n)]
        cases.append(one(f"point table {mode}", lambda core, m=mode, t=table: pixels(core, m, ODD, 1).point(t),
                         "Eval", "eval.wgsl"))
    return cases


@pytest.mark.parametrize("case", member_cases(), ids=lambda c: c.name)
def test_every_member_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("mode", list(CHANNELS))
def test_odd_sizes_equal_the_cpu(gpu_runner, mode):
    table = [(255 - i) % 256 for i in range(256 * CHANNELS[mode])]
    for size in SIZES:
        gpu_runner.run(one(f"point {size}", lambda core: pixels(core, mode, size, 3).point(table), "Eval", "eval.wgsl",
                           size))
        gpu_runner.run(one(f"brightness {size}", lambda core: pixels(core, mode, size, 3).enhance_brightness(0.75),
                           "Brightness", "brightness.wgsl", size))
        gpu_runner.run(one(f"color {size}", lambda core: pixels(core, mode, size, 3).enhance_color(1.5),
                           "ColorSaturation", "color_saturation.wgsl", size))


def test_a_point_chain_equals_the_cpu(gpu_runner):
    def build(core):
        im = pixels(core, "RGB", ODD, 1)
        halves = [(i % 256) // 2 for i in range(768)]
        return core.chops_invert(core.ops_invert(im).enhance_brightness(1.5)).point(halves)
    # The complement and the table after the brightness run as one table.
    gpu_runner.run(Case("chain", build, ODD, 3, [("Brightness", "brightness.wgsl", 1), ("Eval", "eval.wgsl", 1),
                                                  ("Invert", "invert.wgsl", 1)]))


def test_a_brightness_factor_without_an_exact_integer_form_is_refused(gpu_runner):
    # 0.7 x 1000 truncates to 699 in binary64, and 255 x 0.699 differs from the CPU's table.
    gpu_runner.run(Case("brightness 0.7", lambda core: pixels(core, "RGB", ODD, 1).enhance_brightness(0.7),
                        reason="no valid single-dispatch shader contract"))


def grayscale(name, build, size):
    # Packed L comes back as whole words: 17 x 9 pixels in 39 words.
    w, h = size
    return Case(name, build, size, 1, [("Grayscale", "grayscale.wgsl", 1)], readback=(w * h + 3) // 4 * 4)


def convert(mode, target, size):
    def build(core):
        return pixels(core, mode, size, 1).convert(target)
    name = f"convert {mode} to {target}"
    if target == "L" and mode == "RGB":  # Python asks for Grayscale there
        return grayscale(name, build, size)
    return one(name, build, "Convert", "convert.wgsl", size)


def colour_cases():
    cases = [one("colorize", lambda core: core.ops_colorize(pixels(core, "L", ODD, 1), (10, 20, 30), (250, 200, 100),
                                                             None, 5, 128, 240), "Colorize", "colorize.wgsl"),
             one("colorize with a midpoint", lambda core: core.ops_colorize(
                 pixels(core, "L", ODD, 1), (10, 20, 30), (250, 200, 100), (0, 255, 0), 5, 128, 240),
                 "Colorize", "colorize.wgsl")]
    for mode in CHANNELS:
        for target in [t for t in CHANNELS if t != mode]:  # the same mode is no operation
            cases.append(convert(mode, target, ODD))
        cases.append(grayscale(f"grayscale {mode}", lambda core, m=mode: core.ops_grayscale(pixels(core, m, ODD, 1)),
                               ODD))
    return cases


@pytest.mark.parametrize("case", colour_cases(), ids=lambda c: c.name)
def test_every_colour_member_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size", SIZES)
def test_mode_changes_on_odd_sizes_equal_the_cpu(gpu_runner, size):
    gpu_runner.run(grayscale("grayscale", lambda core: core.ops_grayscale(pixels(core, "RGBA", size, 2)), size))
    gpu_runner.run(convert("LA", "RGBA", size))
    gpu_runner.run(convert("RGB", "LA", size))


def test_a_mode_change_inside_a_batch_splits_it(gpu_runner):
    table = list(range(256)) * 3
    w, h = ODD
    # Two batches: the second sees "RGB"; the telemetry of both adds up.
    gpu_runner.run(Case("convert then point", lambda core: pixels(core, "L", ODD, 1).convert("RGB").point(table),
                        ODD, 2, [("Convert", "convert.wgsl", 1), ("Eval", "eval.wgsl", 1)],
                        upload=8 * w * h, readback=8 * w * h))
    gpu_runner.run(Case("point then convert", lambda core: pixels(core, "RGB", ODD, 1).point(table).convert("LA"),
                        ODD, 2, [("Convert", "convert.wgsl", 1), ("Eval", "eval.wgsl", 1)]))


@pytest.mark.parametrize("mode", list(CHANNELS))
@pytest.mark.parametrize("factor", [0.0, 0.5, 1.7, -1.0])
def test_contrast_first_in_a_batch_uses_the_host_table(gpu_runner, mode, factor):
    gpu_runner.run(one(f"contrast {factor} {mode}", lambda core: pixels(core, mode, ODD, 1).enhance_contrast(factor),
                       "Contrast", "contrast.wgsl"))


def test_contrast_after_another_operation_is_refused(gpu_runner):
    gpu_runner.run(Case("invert then contrast",
                        lambda core: core.ops_invert(pixels(core, "RGB", ODD, 1)).enhance_contrast(1.5),
                        reason="Contrast midpoint requires the current host image"))


@pytest.mark.parametrize("mode", list(CHANNELS))
@pytest.mark.parametrize("factor", [0.0, 0.5, 1.0, 2.5])
def test_color_saturation_equals_the_cpu(gpu_runner, mode, factor):
    gpu_runner.run(one(f"color {factor} {mode}", lambda core: pixels(core, mode, ODD, 1).enhance_color(factor),
                       "ColorSaturation", "color_saturation.wgsl"))


def test_a_color_factor_without_an_exact_integer_form_is_refused(gpu_runner):
    gpu_runner.run(Case("color 0.3333", lambda core: pixels(core, "RGB", ODD, 1).enhance_color(0.3333),
                        reason="no valid single-dispatch shader contract"))
