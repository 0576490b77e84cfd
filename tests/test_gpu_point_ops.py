"""The point and colour operations on the GPU back end (invert, brightness, point
tables, conversions, grayscale, colorize, contrast and colour saturation) on L, LA,
RGB and RGBA images of odd sizes, each compared with the CPU back end (see
gpu_diff.py)."""

import random
import struct

import pytest

from gpu_diff import Case, gpu_runner, native_bytes, padded  # noqa: F401 (the fixture)
from test_gpu_byte_ops import CHANNELS, ODD, pixels

SIZES = [(w, h) for w in (1, 7, 16, 17, 65, 257) for h in (1, 3, 9)]


def one(name, build, key, file, size=ODD):
    return Case(name, build, size, 1, [(key, file, 1)])


def point_table(name, build, mode, size=ODD):
    """A caller's table maps L's stored bytes four to a word; the other layouts go through the words."""
    if mode != "L":
        return one(name, build, "Eval", "eval.wgsl", size)
    n = padded(size[0] * size[1])
    return Case(name, build, size, 1, [("__internal_point_luma_packed", "point_luma_packed.wgsl", 1)], upload=n,
                readback=n)


def brightness(name, build, mode, size=ODD):
    """L, LA and RGB scale their stored bytes; RGBA goes through the words."""
    if mode == "RGBA":
        return one(name, build, "Brightness", "brightness.wgsl", size)
    return native_bytes(name, build, size, CHANNELS[mode], "BrightnessNativeBytes", "brightness_native.wgsl")


def member_cases():
    cases = []
    for mode, n in CHANNELS.items():
        if mode in ("L", "RGB"):  # Python takes ops_invert on these only
            cases.append(native_bytes(f"invert {mode}", lambda core, m=mode: core.ops_invert(pixels(core, m, ODD, 1)),
                                      ODD, n, "InvertNativeBytes", "solarize.wgsl"))
        cases.append(one(f"chops invert {mode}", lambda core, m=mode: core.chops_invert(pixels(core, m, ODD, 1)),
                         "InvertChops", "invert_chops.wgsl"))
        # Factors the shader's integer form equals exactly, 1000 x 1.0 included.
        for factor in (0.0, 0.5, 1.0, 1.3, 2.5):
            cases.append(brightness(f"brightness {factor} {mode}",
                                    lambda core, m=mode, f=factor: pixels(core, m, ODD, 1).enhance_brightness(f), mode))
        table = [(i * 7 + 3 * (i >> 8) + 11) % 256 for i in range(256 * n)]
        cases.append(point_table(f"point table {mode}", lambda core, m=mode, t=table: pixels(core, m, ODD, 1).point(t),
                                 mode))
    return cases


@pytest.mark.parametrize("case", member_cases(), ids=lambda c: c.name)
def test_every_member_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("mode", list(CHANNELS))
def test_odd_sizes_equal_the_cpu(gpu_runner, mode):
    table = [(255 - i) % 256 for i in range(256 * CHANNELS[mode])]
    for size in SIZES:
        gpu_runner.run(point_table(f"point {size}", lambda core: pixels(core, mode, size, 3).point(table), mode, size))
        gpu_runner.run(brightness(f"brightness {size}", lambda core: pixels(core, mode, size, 3).enhance_brightness(0.75),
                                  mode, size))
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


def grayscale(name, build, size, triples=False):
    # Packed L comes back as whole words: 17 x 9 pixels in 39 words. RGB and
    # YCbCr images go up as their stored triples.
    w, h = size
    return Case(name, build, size, 1, [("Grayscale", "grayscale.wgsl", 1)], readback=(w * h + 3) // 4 * 4,
                upload=padded(3 * w * h) if triples else None)


TARGETS = list(CHANNELS) + ["CMYK", "YCbCr", "HSV", "I", "F"]


def convert(mode, target, size):
    def build(core):
        return pixels(core, mode, size, 1).convert(target)
    name = f"convert {mode} to {target}" + ("" if size == ODD else f" {size}")
    if target == "L" and mode == "RGB":  # Python asks for Grayscale there
        return grayscale(name, build, size, triples=True)
    if target == "RGBA" and mode == "L":
        return from_packed_l(name, build, "Convert", "convert.wgsl", size)
    return one(name, build, "Convert", "convert.wgsl", size)


def from_packed_l(name, build, key, file, size=ODD):
    """A lone Convert to RGBA or Colorize of L uploads its stored bytes, one a pixel."""
    return Case(name, build, size, 1, [(key, file, 1)], upload=padded(size[0] * size[1]))


def colorize(name, mid, size=ODD):
    return from_packed_l(name, lambda core: core.ops_colorize(pixels(core, "L", size, 1), (10, 20, 30), (250, 200, 100),
                                                              mid, 5, 128, 240), "Colorize", "colorize.wgsl", size)


def colour_cases():
    cases = [colorize("colorize", None), colorize("colorize with a midpoint", (0, 255, 0))] + \
            [colorize(f"colorize {s}", (0, 255, 0), s) for s in ((1, 1), (4, 3), (5, 1))] + \
            [convert("L", "RGBA", s) for s in ((1, 1), (4, 3), (5, 1))]
    for mode in CHANNELS:
        for target in [t for t in TARGETS if t != mode]:  # the same mode is no operation
            cases.append(convert(mode, target, ODD))
        cases.append(grayscale(f"grayscale {mode}", lambda core, m=mode: core.ops_grayscale(pixels(core, m, ODD, 1)),
                               ODD, triples=mode == "RGB"))
    return cases


@pytest.mark.parametrize("case", colour_cases(), ids=lambda c: c.name)
def test_every_colour_member_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


def ink(core, mode, bands, size=ODD):
    w, h = size
    return core.Image.frombytes(mode, size, bytes((i * 37 + 11 + (i >> 7)) % 256 for i in range(w * h * bands)))


@pytest.mark.parametrize("case", [
    # CMYK weighs the RGB of its inks; YCbCr's grey is its Y.
    grayscale("grayscale CMYK", lambda core: core.ops_grayscale(ink(core, "CMYK", 4)), ODD),
    grayscale("grayscale YCbCr", lambda core: core.ops_grayscale(ink(core, "YCbCr", 3)), ODD, triples=True),
    one("color CMYK", lambda core: ink(core, "CMYK", 4).enhance_color(0.5), "ColorSaturation",
        "color_saturation.wgsl"),
], ids=lambda c: c.name)
def test_grey_of_ink_and_luma_chroma_modes_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size", SIZES)
def test_mode_changes_on_odd_sizes_equal_the_cpu(gpu_runner, size):
    gpu_runner.run(grayscale("grayscale", lambda core: core.ops_grayscale(pixels(core, "RGBA", size, 2)), size))
    gpu_runner.run(grayscale("grayscale of triples", lambda core: core.ops_grayscale(pixels(core, "RGB", size, 2)),
                             size, triples=True))
    gpu_runner.run(grayscale("grayscale of YCbCr", lambda core: core.ops_grayscale(ink(core, "YCbCr", 3, size)), size,
                             triples=True))
    gpu_runner.run(convert("LA", "RGBA", size))
    gpu_runner.run(convert("RGB", "LA", size))
    gpu_runner.run(convert("RGB", "HSV", size))
    gpu_runner.run(convert("RGBA", "YCbCr", size))
    gpu_runner.run(convert("LA", "F", size))


@pytest.mark.parametrize("mode, pixel, target, expected", [
    ("RGB", (255, 0, 0), "L", bytes([76])),
    ("RGB", (255, 0, 0), "F", struct.pack("<f", 76.245)),  # 255 x 299 / 1000, rounded once
    ("RGB", (255, 0, 0), "I", struct.pack("<i", 76)),
    ("RGB", (255, 0, 0), "HSV", bytes([0, 255, 255])),
    ("RGB", (0, 0, 0), "HSV", bytes([0, 0, 0])),
    ("RGB", (10, 200, 90), "HSV", bytes([102, 242, 200])),  # hue (3 - 110 / 190) / 6
    ("L", (200,), "YCbCr", bytes([200, 128, 128])),
    ("RGB", (255, 255, 255), "YCbCr", bytes([255, 128, 128])),
    ("LA", (200, 9), "CMYK", bytes([0, 0, 0, 55])),
    ("RGBA", (1, 2, 3, 9), "CMYK", bytes([254, 253, 252, 0])),
], ids=str)
def test_conversions_give_the_exact_values(gpu_runner, core, mode, pixel, target, expected):
    def build(core):
        return core.Image.frombytes(mode, (3, 1), bytes(pixel) * 3).convert(target)
    gpu_runner.run(grayscale("grey", build, (3, 1), triples=True) if (mode, target) == ("RGB", "L") else
                   one(f"{mode} {pixel} to {target}", build, "Convert", "convert.wgsl", (3, 1)))
    assert build(core).tobytes_encoded(target, "raw", []) == expected * 3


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


def lab_case(mode, size):
    build = lambda core: pixels(core, mode, size, 6).convert("LAB")  # noqa: E731
    if mode != "RGB":  # through RGB first: two batches, split at the first conversion
        w, h = size
        return Case(f"LAB from {mode}", build, size, 2, [("Convert", "convert.wgsl", 1),
                                                        ("ConvertLab", "rgb_to_lab.wgsl", 1)],
                    upload=8 * w * h, readback=8 * w * h)
    return one(f"LAB from {mode} {size}", build, "ConvertLab", "rgb_to_lab.wgsl", size)


@pytest.mark.parametrize("case", [lab_case(m, ODD) for m in CHANNELS] + [lab_case("RGB", s) for s in SIZES],
                         ids=lambda c: c.name)
def test_lab_conversion_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


def lut_case(mode, size, channels, target, seed):
    rng = random.Random(seed)
    table = [rng.uniform(-0.2, 1.3) for _ in range(size[0] * size[1] * size[2] * channels)]
    return one(f"3D table {mode} {size} {channels} {target}",
               lambda core: pixels(core, mode, ODD, seed).color3dlut(size, table, channels, target),
               "Color3DLut", "color_3dlut.wgsl")


@pytest.mark.parametrize("case", [lut_case(m, size, ch, target, i) for m in ("RGB", "RGBA") for i, (size, ch, target)
                                  in enumerate((((2, 2, 2), 3, None), ((5, 3, 9), 4, "RGBA"), ((17, 17, 17), 3, "RGB"),
                                                ((3, 4, 5), 4, "CMYK"), ((65, 2, 33), 3, None)))],
                         ids=lambda c: c.name)
def test_colour_tables_equal_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


def lut_then(mode, target, channels, after):
    table = [((i * 37) % 101) / 90.0 - 0.05 for i in range(3 * 4 * 5 * channels)]
    return lambda core: after(core, pixels(core, mode, ODD, 2).color3dlut((3, 4, 5), table, channels, target))


# A table into another layout before more operations: the batch splits after the table and
# the rest runs under the table's mode, each half with its own transfers ("RGB" storage packed).
W, H = ODD
WORDS, RGB_BYTES = 4 * W * H, padded(3 * W * H)


@pytest.mark.parametrize("mode, target, channels, after, key, file, upload, readback", [
    ("RGB", "RGBA", 4, lambda core, im: im.enhance_brightness(1.5), "Brightness", "brightness.wgsl", 2 * WORDS, 2 * WORDS),
    ("RGBA", "RGB", 3, lambda core, im: core.ops_mirror(im), "__internal_transpose_rgb", "transpose_rgb.wgsl",
     WORDS + RGB_BYTES, WORDS + RGB_BYTES),
    ("RGB", "CMYK", 4, lambda core, im: core.ops_crop_border(im, 2), "CropBorder", "crop_border.wgsl",
     2 * WORDS, WORDS + 4 * (W - 4) * (H - 4)),
    ("RGB", "RGBA", 3, lambda core, im: im.enhance_sharpness(2.0), "Sharpness", "sharpness.wgsl", 2 * WORDS, 2 * WORDS),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_colour_table_into_another_layout_splits_the_batch(gpu_runner, mode, target, channels, after, key, file,
                                                             upload, readback):
    gpu_runner.run(Case(f"3D table {mode} to {target} then {key}", lut_then(mode, target, channels, after), ODD, 2,
                        [("Color3DLut", "color_3dlut.wgsl", 1), (key, file, 1)], upload=upload, readback=readback))


def test_a_colour_table_heads_a_list_of_its_own(gpu_runner):
    # The conversion pending before the table is evaluated as the table's base: the record
    # (and its transfers) is the table's list [Color3DLut to RGBA, Brightness], split after the table.
    table = [((i * 53) % 97) / 80.0 for i in range(2 * 3 * 2 * 4)]
    gpu_runner.run(Case("convert then 3D table to RGBA then brightness",
                        lambda core: pixels(core, "L", ODD, 4).convert("RGB").color3dlut((2, 3, 2), table, 4, "RGBA")
                        .enhance_brightness(0.5), ODD, 2,
                        [("Convert", "convert.wgsl", 1), ("Color3DLut", "color_3dlut.wgsl", 1),
                         ("Brightness", "brightness.wgsl", 1)], upload=2 * WORDS, readback=2 * WORDS))


def test_a_colour_table_reads_grid_point_zero_for_black(gpu_runner, core):
    # (0, 0, 0): cell 0 with weight 0 on every axis, so each channel is (v + 32) >> 6 of point 0.
    table = [0.25, 0.5, 1.0] + [0.9] * 21

    def build(core):
        return core.Image.frombytes("RGB", (1, 1), bytes(3)).color3dlut((2, 2, 2), table, 3, None)
    gpu_runner.run(one("3D table black", build, "Color3DLut", "color_3dlut.wgsl", (1, 1)))
    assert build(core).tobytes_encoded("RGB", "raw", []) == bytes([64, 128, 255])


def test_palette_remap_equals_the_cpu(gpu_runner):
    order = [(i * 7) % 256 for i in range(256)]
    gpu_runner.run(one("remap L", lambda core: pixels(core, "L", ODD, 1).remap_palette(order, None), "RemapPalette",
                       "remap_palette.wgsl"))
