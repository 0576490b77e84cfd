"""The filter families on the GPU back end (kernel filters, order statistics, blurs and sharpness)
on L, LA, RGB and RGBA images of odd sizes, random and constant, each compared with
the CPU back end (see gpu_diff.py)."""

import random

import pytest

from gpu_diff import Case, gpu_runner, native_bytes, padded  # noqa: F401 (the fixture)
from test_gpu_byte_ops import CHANNELS, ODD, pixels
from test_gpu_point_ops import SIZES

RANKS = {
    "median": lambda im, size: im.median_filter(size),
    "min": lambda im, size: im.min_filter(size),
    "max": lambda im, size: im.max_filter(size),
    "rank": lambda im, size: im.rank_filter(size, size * size // 3),
}
FILES = {"median": ("MedianFilter", "median_filter.wgsl"), "min": ("MinFilter", "min_filter.wgsl"),
         "max": ("MaxFilter", "max_filter.wgsl"), "rank": ("RankFilter", "rank_filter.wgsl")}


# L and LA run these windows on their stored bytes: every 3 x 3 statistic but L's
# ranks other than 1, and L's 9 x 9 ranks (along whole-word rows when the width
# is a multiple of 4); RGB its 3 x 3 median, min and max.
PACKED = {"L": "luma", "LA": "la"}


def packed_member(name, mode, window, width):
    if mode == "RGB" and window == 3 and name != "rank":
        return f"{name}_filter_3x3_rgb_packed"
    if mode not in PACKED or window not in (3, 9):
        return None
    rank = window * window // 3
    if window == 9 and (name != "rank" or mode != "L"):
        return None
    if window == 3 and name == "rank" and mode == "L" and rank != 1:
        return None
    row = "_row" if window == 9 and width % 4 == 0 else ""
    return f"{name}_filter_{window}x{window}_{PACKED[mode]}{row}_packed"


def packed_case(name, build, size, mode, members):
    n = padded(size[0] * size[1] * CHANNELS[mode])
    return Case(name, build, size, len(members), [("__internal_" + m, m + ".wgsl", 1) for m in members], upload=n,
                readback=n)


def rank_case(name, mode, size, window, constant=False):
    def build(core):
        im = core.Image.new(mode, size, 0x5A3C7F11) if constant else pixels(core, mode, size, 1)
        return RANKS[name](im, window)
    member = packed_member(name, mode, window, size[0])
    if member and not constant:
        return packed_case(f"{name} {window} {mode} {size}", build, size, mode, [member])
    key, file = FILES[name]
    if name == "median" and window == 3:
        key, file = "__internal_median_filter_3x3", "median_filter_3x3.wgsl"
    return Case(f"{name} {window} {mode} {size}{' constant' if constant else ''}", build, size, 1, [(key, file, 1)])


@pytest.mark.parametrize("case", [rank_case(n, m, ODD, s) for n in RANKS for m in CHANNELS for s in (1, 3, 9, 15)] +
                         [rank_case("rank", "L", s, 9) for s in ((16, 9), (4, 3), (8, 20))] +
                         [rank_case(n, "RGBA", ODD, 5, constant=True) for n in RANKS], ids=lambda c: c.name)
def test_every_order_statistic_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size", SIZES, ids=str)
def test_order_statistics_on_odd_sizes_equal_the_cpu(gpu_runner, size):
    for name in RANKS:
        gpu_runner.run(rank_case(name, "LA", size, 3))
    gpu_runner.run(rank_case("median", "RGB", size, 5))
    # RGB triples, four pixels to three words, on the row-aligned grid where the width is a multiple of 4.
    gpu_runner.run(rank_case("max", "RGB", size, 3))
    gpu_runner.run(blur_case("box", "RGB", size, 1))


def test_the_median_of_a_three_level_window_is_the_middle_level(core, gpu_runner):
    # 1,1,1,2,2,2,3,3,3 around the centre of a 3 x 3 image: the median is 2.
    def build(core):
        return core.Image.frombytes("L", (3, 3), bytes([1, 1, 1, 2, 2, 2, 3, 3, 3])).median_filter(3)
    gpu_runner.run(packed_case("median 1..3", build, (3, 3), "L", ["median_filter_3x3_luma_packed"]))
    assert build(core).tobytes_encoded("L", "raw", [])[4] == 2


def test_a_window_above_15_is_refused(gpu_runner):
    gpu_runner.run(Case("median 17", lambda core: pixels(core, "RGB", ODD, 1).median_filter(17),
                        reason="GPU operation 'MedianFilter' exceeds the bounded shader safety limits"))


def blur_case(name, mode, size, radius, constant=False):
    def build(core):
        im = core.Image.new(mode, size, 0x5A3C7F11) if constant else pixels(core, mode, size, 2)
        return im.gaussian_blur(radius) if name == "gaussian" else im.box_blur(radius)
    passes = 3 if name == "gaussian" else 1
    if constant or size == (1, 1):  # a blur of a constant image is a copy
        return native_bytes(f"{name} {radius} {mode} {size} constant", build, size, CHANNELS[mode],
                            "DuplicateNativeBytes", "duplicate.wgsl")
    if name == "box" and radius == 1 and mode == "RGB":
        n = padded(size[0] * size[1] * CHANNELS[mode])
        return Case(f"box 1 {mode} {size}", build, size, 2,
                    [(f"__internal_blur_{axis}_rgb_packed", f"box_blur_{axis}_rgb_packed.wgsl", 1) for axis in "hv"],
                    upload=n, readback=n)
    if (name == "gaussian" or radius == 1) and mode in PACKED:
        n = padded(size[0] * size[1] * CHANNELS[mode])
        return Case(f"{name} {radius} {mode} {size}", build, size, 2 * passes,
                    [(f"__internal_blur_{axis}_{PACKED[mode]}_packed", f"box_blur_{axis}_{PACKED[mode]}_packed.wgsl",
                      passes) for axis in "hv"], upload=n, readback=n)
    return Case(f"{name} {radius} {mode} {size}{' constant' if constant else ''}", build, size, 2 * passes,
                [("__internal_blur_h", "box_blur_h.wgsl", passes), ("__internal_blur_v", "box_blur_v.wgsl", passes)])


@pytest.mark.parametrize("case", [blur_case(n, m, ODD, r) for n in ("gaussian", "box") for m in CHANNELS
                                  for r in (1, 2, 5, 64)] +
                         [blur_case("gaussian", m, ODD, r) for m in ("L", "RGBA") for r in (0.3, 1.5, 3.7, 30.0)] +
                         [blur_case("box", "RGB", ODD, 3, constant=True)], ids=lambda c: c.name)
def test_every_blur_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


# A side of more than 16 x 65,535 samples: the grid is clamped to the device's limit,
# and each invocation of the box passes steps on over the samples beyond it. One pass
# each way: every pass runs the whole clamped grid, some 16 million invocations.
@pytest.mark.parametrize("size", [(1, 1_048_561), (1_048_561, 1)], ids=str)
def test_blurs_beyond_the_workgroup_grid_equal_the_cpu(gpu_runner, size):
    case = blur_case("box", "RGBA", size, 1)
    n = 4 * size[0] * size[1]
    case.build = lambda core: core.Image.frombytes("RGBA", size, (bytes(range(251)) * (n // 251 + 1))[:n]).box_blur(1)
    gpu_runner.run(case)


@pytest.mark.parametrize("size", SIZES, ids=str)
def test_blurs_and_sharpness_on_odd_sizes_equal_the_cpu(gpu_runner, size):
    gpu_runner.run(blur_case("gaussian", "LA", size, 2))
    gpu_runner.run(blur_case("box", "RGB", size, 5))
    gpu_runner.run(blur_case("box", "RGB", size, 1))
    gpu_runner.run(sharpness_case("LA", size, 2.0))


def sharpness_case(mode, size, factor):
    """L, LA and RGB upload their stored bytes; L reads one byte a pixel back, LA and RGB transport words."""
    name = f"sharpness {factor} {mode} {size}"
    build = lambda core: pixels(core, mode, size, 3).enhance_sharpness(factor)  # noqa: E731
    native = {"L": "l", "LA": "la", "RGB": "rgb"}
    if mode not in native:
        return Case(name, build, size, 1, [("Sharpness", "sharpness.wgsl", 1)])
    member = f"sharpness_{native[mode]}_native"
    n = padded(size[0] * size[1] * CHANNELS[mode])
    return Case(name, build, size, 1, [("__internal_" + member, member + ".wgsl", 1)], upload=n,
                readback=n if mode == "L" else None)


@pytest.mark.parametrize("case", [sharpness_case(m, ODD, f) for m in CHANNELS for f in (0.0, 0.5, 2.0, 1000.0)] +
                         [sharpness_case("RGBA", s, 2.0) for s in ((2, 2), (3, 3), (1, 9))], ids=lambda c: c.name)
def test_every_sharpness_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size, xy", [((17, 9), (16, 8)), ((1, 1), (0, 0)), ((8, 3), (3, 1))], ids=str)
def test_an_la_sharpness_after_a_putpixel_patches_the_upload(gpu_runner, size, xy):
    def build(core):
        im = pixels(core, "LA", size, 3)
        im.putpixel_mode(xy, (200, 17))
        return im.enhance_sharpness(2.0)
    gpu_runner.run(Case(f"putpixel then sharpness {size} {xy}", build, size, 1,
                        [("__internal_sharpness_la_native", "sharpness_la_native.wgsl", 1)],
                        upload=padded(2 * size[0] * size[1])))


def test_a_sharpness_factor_without_an_exact_integer_form_is_refused(gpu_runner):
    gpu_runner.run(Case("sharpness 0.3333", lambda core: pixels(core, "RGB", ODD, 1).enhance_sharpness(0.3333),
                        reason="no valid single-dispatch shader contract"))


KERNELS = {
    # Weights exact in f32, rational ones (ninths, sevenths) and ones with no short form.
    "binomial": ([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0),
    "ninths": ([1] * 9, 9, 0),
    "sharpen": ([-2, -2, -2, -2, 32, -2, -2, -2, -2], 16, 0),
    "irregular": ([0.3, -0.7, 0.11, 1.3, 2.2, -0.9, 0.05, 0.4, -1.1], 1.7, 3),
    "offset": ([0, 0, 0, 0, 1, 0, 0, 0, 0], 3, 100),
    "mean 5x5": ([1] * 25, 25, 0),
    "binomial 5x5": ([a * b for a in (1, 4, 6, 4, 1) for b in (1, 4, 6, 4, 1)], 256, 0),
    "sevenths 5x5": ([(i * 37) % 11 - 4 for i in range(25)], 7, -2),
}


def kernel_member(mode, size, n, kernel):
    """The packed member of a kernel on stored bytes: 5 x 5 on LA, and on L with whole-word
    rows; the binomial 3 x 3 on LA."""
    if n == 5 and (mode == "LA" or (mode == "L" and size[0] % 4 == 0)):
        return f"filter_5x5_{PACKED[mode]}_packed"
    if n == 3 and mode == "LA" and kernel == KERNELS["binomial"]:
        return "filter_3x3_la_binomial_packed"
    return None


def kernel_case(name, mode, size, kernel=None, constant=False):
    k, scale, offset = kernel or KERNELS[name]
    n = 5 if len(k) == 25 else 3
    key, file = ("Filter5x5", "filter_5x5.wgsl") if n == 5 else ("Filter3x3", "filter_3x3.wgsl")

    def build(core):
        im = core.Image.new(mode, size, 0x5A3C7F11) if constant else pixels(core, mode, size, 4)
        return im.kernel_filter(k, scale, offset, (n, n))
    label = f"{name} {mode} {size}{' constant' if constant else ''}"
    member = kernel_member(mode, size, n, (k, scale, offset))
    if member:
        return packed_case(label, build, size, mode, [member])
    return Case(label, build, size, 1, [(key, file, 1)])


@pytest.mark.parametrize("case", [kernel_case(k, m, ODD) for k in KERNELS for m in CHANNELS] +
                         [kernel_case(k, "RGBA", s) for k in ("irregular", "mean 5x5")
                          for s in ((2, 10), (4, 4), (5, 5))] +
                         [kernel_case(k, m, s) for k in ("sevenths 5x5", "binomial 5x5", "binomial")
                          for m in ("L", "LA") for s in ((16, 9), (4, 1), (8, 3))] +
                         [kernel_case("irregular", "RGB", ODD, constant=True)], ids=lambda c: c.name)
def test_every_kernel_filter_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size", SIZES, ids=str)
def test_kernel_filters_on_odd_sizes_equal_the_cpu(gpu_runner, size):
    gpu_runner.run(kernel_case("irregular", "LA", size))
    gpu_runner.run(kernel_case("sevenths 5x5", "RGB", size))


def test_random_kernels_round_as_the_cpu(gpu_runner):
    # Sums near whole numbers are where a second rounding of a multiply-add shows;
    # power-of-two denominators take the device's own float arithmetic.
    rng = random.Random(75)
    for i in range(40):
        n = 3 if i % 2 else 5
        k = [rng.randint(-9, 9) / rng.choice((3, 7, 10, 16, 64)) for _ in range(n * n)]
        gpu_runner.run(kernel_case(f"random {i}", ("L", "RGB", "RGBA")[i % 3], (33, 7),
                                   (k, rng.choice((1, 1.7, 3)), rng.randint(-40, 40))))


def test_the_named_filters_equal_the_cpu(gpu_runner):
    for name in ("BLUR", "CONTOUR", "DETAIL", "EDGE_ENHANCE", "EDGE_ENHANCE_MORE", "EMBOSS", "FIND_EDGES", "SHARPEN",
                 "SMOOTH", "SMOOTH_MORE"):
        five = name in ("BLUR", "SMOOTH_MORE")
        key, file = ("Filter5x5", "filter_5x5.wgsl") if five else ("Filter3x3", "filter_3x3.wgsl")
        gpu_runner.run(Case(f"named {name}", lambda core, n=name: pixels(core, "RGB", ODD, 5).filter_name(n), ODD, 1,
                            [(key, file, 1)]))


def test_a_kernel_beyond_the_shader_bounds_is_refused(gpu_runner):
    gpu_runner.run(Case("huge kernel", lambda core: pixels(core, "L", ODD, 1).kernel_filter([3e38] * 9, 0.5, 0, (3, 3)),
                        reason="GPU operation 'Filter3x3' exceeds the bounded shader safety limits"))
