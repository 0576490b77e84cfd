"""Chains that once gave other bytes, modes, sizes or errors on the GPU than on the
CPU back end, each kept as a named case: the CPU alone, pinned to the GPU, and
"cpu" with "gpu" unpinned must all agree. Where the GPU refuses a case, the pinned
run records the reason; the others must run on the device (see gpu_diff.py)."""

import math
import struct
import subprocess
import sys
import textwrap

import pytest

from gpu_diff import EXACT_HOST, NO_ADAPTER, gpu_runner, only, outcome  # noqa: F401 (the fixture)


def fb(core, mode, size, data):
    return core.Image.frombytes(mode, size, bytes(data))


def seq(n):
    return [(i * 37 + 11) % 256 for i in range(n)]


def floats(*values):
    return struct.pack(f"<{len(values)}f", *values)


def ints(*values):
    return struct.pack(f"<{len(values)}i", *values)


def thumbnail(im, size):
    im = im.copy()
    im.thumbnail(size)
    return im


F_PAIR = floats(1.0, 2.0)
F_GRID = floats(*range(9))
I_EXTREMES = ints(-2**31, 2**31 - 1)
I_WORDS = ints(*[(i * 2654435761) % 2**32 - 2**31 for i in range(20)])
QUAD = (0, 0, 2, 16, 30, 15, 31, 1)

CASES = {
    # Order statistics of F samples: the shaders rank the bytes of a word.
    "F max 3 of 1.0, 2.0": lambda c: fb(c, "F", (2, 1), F_PAIR).max_filter(3),
    "F min 3 of 1.0, 2.0": lambda c: fb(c, "F", (2, 1), F_PAIR).min_filter(3),
    "F median 3 of 0..8": lambda c: fb(c, "F", (3, 3), F_GRID).median_filter(3),
    "F rank 3, 2 of 0..8": lambda c: fb(c, "F", (3, 3), F_GRID).rank_filter(3, 2),
    # A "1" sample of 34 is 0 after a resize.
    "1 of 34 nearest resize": lambda c: c.Image.new("1", (1, 1), 34).resize((3, 2), 0),
    # "I" sizes take the CPU's divided source map: output row 7 of 15 reads row 1 of 2.
    "I extremes nearest resize": lambda c: fb(c, "I", (1, 2), I_EXTREMES).resize((2, 15), 0),
    "I pad": lambda c: c.ops_pad(fb(c, "I", (5, 4), I_WORDS), (28, 29), 0, None, (0.0, 0.5)),
    # Point tables fused under L must not reach the F half of the batch.
    "F inverted twice after L": lambda c: c.chops_invert(c.ops_invert(fb(c, "L", (3, 1), [0, 100, 255]).convert("F"))),
    "I;16 thumbnail": lambda c: thumbnail(fb(c, "I;16", (4, 24), seq(192)), (2, 9)),
    "P bilinear pad": lambda c: c.ops_pad(fb(c, "P", (4, 4), range(100, 116)), (8, 5), 2, None, (0.5, 0.5)),
    "PA reduce": lambda c: fb(c, "PA", (2, 1), [10, 200, 100, 30]).reduce((3, 5), None),
    "PA resize with a gap": lambda c: fb(c, "PA", (6, 1), seq(12)).resize((3, 10), None, None, 1.0),
    # Quadrilaterals of bytes round each step of the map.
    "P quad": lambda c: fb(c, "P", (33, 17), seq(561)).transform((28, 15), 3, QUAD, 2),
    "1 quad": lambda c: fb(c, "1", (33, 17), seq(85)).transform((28, 15), 3, QUAD, 2),
}


def loaded(im):
    im.load()
    return im


def bilevel(c):
    """A loaded 9 x 4 "1" image of 0 and 255."""
    return loaded(fb(c, "1", (9, 4), seq(8)))


# A pad of a "1" image with a fill of 1 stores 1, as Image.new("1", size, 1) does; a
# resize then gives 0 below 128 and 255 from 128 up.
for _v in (1, 2, 127, 128, 254):
    CASES[f"1 padded with {_v}, nearest resize"] = lambda c, v=_v: c.ops_pad(
        bilevel(c), (8, 8), 3, v, (0.5, 0.5)).resize((4, 3), 0, None, None)

for _mode in ("CMYK", "RGBX"):
    def _src(c, m=_mode):
        return fb(c, m, (5, 4), seq(80))
    CASES[f"{_mode} brightness 1.5"] = lambda c, s=_src: s(c).enhance_brightness(1.5)
    CASES[f"{_mode} reduce 2"] = lambda c, s=_src: s(c).reduce(2, None)
    CASES[f"{_mode} bicubic resize with a gap"] = lambda c, s=_src: s(c).resize((3, 4), 3, None, 1.0)
    for _factor in (0.0, 0.5, 2.0):
        CASES[f"{_mode} sharpness {_factor}"] = lambda c, s=_src, f=_factor: s(c).enhance_sharpness(f)

# A colour table's result is in its target's mode: "CMYK" inks resample without premultiplying,
# and a table that changes the band count leaves storage of the target's bands.
def _table(channels, n=3):
    return [((i * 13) % 17) / 16 for i in range(channels * n ** 3)]


def _lut(source, channels, target, size=(6, 4)):
    return lambda c: fb(c, source, size, seq(size[0] * size[1] * len(source))).color3dlut(
        (3, 3, 3), _table(channels), channels, target)


CASES["RGBA table to CMYK, reduce 2"] = lambda c: _lut("RGBA", 3, "CMYK")(c).reduce(2, None)
CASES["RGBA table to CMYK, bilinear resize"] = lambda c: _lut("RGBA", 3, "CMYK")(c).resize((5, 3), 2)
CASES["RGBA table to RGB, bilinear resize"] = lambda c: _lut("RGBA", 3, "RGB")(c).resize((12, 8), 2)
CASES["RGB 4-band table to RGBA, bilinear resize"] = lambda c: _lut("RGB", 4, "RGBA")(c).resize((12, 8), 2)
CASES["RGB table to CMYK between unsharp masks, fit"] = lambda c: c.ops_fit(
    fb(c, "RGB", (2, 1), seq(6)).unsharp_mask(2, 150, 0).color3dlut((3, 3, 3), _table(4), 4, "CMYK")
    .unsharp_mask(2, 150, 0), (1, 1), None, None, (0.5, 0.5))

# Perspective and quadrilateral maps whose positions are not finite.
def _rgb_map(method, data, resample):
    return lambda c: fb(c, "RGB", (20, 15), seq(900)).transform((20, 15), method, data, resample)


for _resample in (0, 2):
    for _name, _v in (("inf", math.inf), ("-inf", -math.inf), ("1e308", 1e308)):
        CASES[f"perspective g {_name} resample {_resample}"] = _rgb_map(2, (1, 0, 0, 0, 1, 0, _v, 0), _resample)
        CASES[f"perspective h {_name} resample {_resample}"] = _rgb_map(2, (1, 0, 0, 0, 1, 0, 0, _v), _resample)
    CASES[f"quad inf resample {_resample}"] = _rgb_map(3, (math.inf, 0, 0, 12, 16, 12, 16, 0), _resample)
    # "F" samples: nearest ones fill as bytes do; filtered ones take the float driver,
    # for which x / inf is column 0.
    CASES[f"F perspective g inf resample {_resample}"] = (
        lambda c, r=_resample: fb(c, "F", (6, 5), floats(*range(30))).transform(
            (6, 5), 2, (1, 0, 0, 0, 1, 0, math.inf, 0), r))


# The cases the GPU refuses, each pinned run taking the strict host route; the others run on the device.
REFUSED = {name for name in CASES
           if name.startswith(("F max", "F min", "F median", "F rank", "1 of 34", "1 padded", "PA ", "F inverted"))
           or (name.startswith(("CMYK", "RGBX")) and "resize" not in name)
           or name in ("RGBA table to CMYK, reduce 2", "RGB table to CMYK between unsharp masks, fit")}
LOGICAL = EXACT_HOST + "GPU logical-mode operation contract is not proven"


@pytest.mark.parametrize("name", CASES)
def test_chain_case_equals_the_cpu(core, gpu_runner, name):
    build = CASES[name]
    only(core, ("cpu",))
    expected = outcome(lambda: build(core))
    only(core, ("gpu",))
    pinned = build(core).lock_active_backend()
    only(core, ("cpu",))
    core.set_pipeline_telemetry(True)
    try:
        got = outcome(lambda: pinned)
        record = core.take_pipeline_telemetry()
    finally:
        core.set_pipeline_telemetry(False)
    if gpu_runner.device:
        assert got == expected
        if name in REFUSED:
            assert (record["actual_backend"], record["fallback_reason"]) == ("cpu", LOGICAL)
        else:
            assert (record["actual_backend"], record["fallback_reason"]) == ("gpu", None)
    else:
        assert got == expected or (got[0] is ValueError and got[1].startswith(NO_ADAPTER))
    only(core, ("cpu", "gpu"))
    assert outcome(lambda: build(core)) == expected


# "1" sources holding stored samples other than 0 and 255 (and 255 itself, whose
# resizes run on the device): a new image of one level, a pad with that fill in
# the same batch, and such a pad loaded first.
BILEVEL_SOURCES = {
    "new": lambda c, v: c.Image.new("1", (9, 4), v),
    "padded": lambda c, v: c.ops_pad(bilevel(c), (12, 7), 0, v, (0.5, 0.5)),
    "loaded": lambda c, v: loaded(c.ops_pad(bilevel(c), (12, 7), 0, v, (0.5, 0.5))),
}
# Only a resize (and a reduce, each block's mean) thresholds such samples on the CPU;
# the others keep them.
BILEVEL_OPS = {
    "resize down": lambda c, im: im.resize((4, 3), 0, None, None),
    "resize up": lambda c, im: im.resize((17, 9), 0, None, None),
    "resize bilinear": lambda c, im: im.resize((5, 4), 2, None, None),
    "resize boxed": lambda c, im: im.resize((5, 4), 0, (1.0, 0.5, 8.0, 3.5), None),
    "reduce": lambda c, im: im.reduce(2, None),
    "thumbnail": lambda c, im: thumbnail(im, (5, 3)),
    "contain": lambda c, im: c.ops_contain(im, (6, 6), 3),
    "cover": lambda c, im: c.ops_cover(im, (6, 6), 3),
    "scale": lambda c, im: c.ops_scale(im, 1.5, 3),
    "fit": lambda c, im: c.ops_fit(im, (6, 5), 3, 0.0, (0.5, 0.5)),
    "pad": lambda c, im: c.ops_pad(im, (20, 9), 3, 0, (0.5, 0.5)),
    "expand": lambda c, im: c.ops_expand(im, 2, 0),
    "rotate nearest": lambda c, im: im.rotate(30, 0, True, None, None, None),
    "rotate bilinear": lambda c, im: im.rotate(30, 2, True, None, None, None),
    "transpose": lambda c, im: im.transpose(2),
    "transpose, resize": lambda c, im: im.transpose(5).resize((3, 7), 0, None, None),
    "crop": lambda c, im: im.crop((1, 1, 7, 4)),
    "crop, resize": lambda c, im: im.crop((1, 1, 7, 4)).resize((11, 5), 0, None, None),
    "affine": lambda c, im: im.transform((6, 5), 0, (0.8, 0.3, -0.5, -0.25, 0.9, 0.75), 2, None),
    "point": lambda c, im: im.point([255 - i for i in range(256)]),
    "median": lambda c, im: im.median_filter(3),
    "convert": lambda c, im: im.convert("L"),
}


def stored(thunk):
    """The result's stored samples: packed "1" bytes would not tell 128 from 255."""
    try:
        im = thunk()
        return im.mode, im.size, bytes(im.tobytes_unpacked())
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize("op", BILEVEL_OPS)
def test_bilevel_images_of_other_stored_samples_equal_the_cpu(core, gpu_runner, op):
    for (source, make), v in ((s, v) for s in BILEVEL_SOURCES.items() for v in (1, 2, 127, 128, 254, 255)):
        def build(c):
            return BILEVEL_OPS[op](c, make(c, v))
        only(core, ("cpu",))
        expected = stored(lambda: build(core))
        only(core, ("gpu",))
        pinned = build(core).lock_active_backend()
        only(core, ("cpu",))
        got = stored(lambda: pinned)
        assert got == expected or (not gpu_runner.device and str(got[1]).startswith(NO_ADAPTER)), (source, v)
        only(core, ("cpu", "gpu"))
        assert stored(lambda: build(core)) == expected, (source, v)


# Each call composites, blends or blurs 8 x 8 images on the device; what a dispatch
# makes must be released, so the process's resident memory stays flat.
LEAK_SCRIPT = textwrap.dedent("""
    import zarvel_rs._core_parallel as core
    core.enable_backend("cpu")
    core.enable_backend("gpu")
    a = core.Image.frombytes("RGBA", (8, 8), bytes(i * 7 % 256 for i in range(256)))
    b = core.Image.frombytes("RGBA", (8, 8), bytes(i * 11 % 256 for i in range(256)))

    def composited():
        c = a.copy()
        c.alpha_composite(b)
        return c

    calls = {
        "image_alpha_composite": lambda: core.image_alpha_composite(a, b),
        "alpha_composite": composited,
        "image_blend": lambda: core.image_blend(a, b, 0.25),
        "gaussian_blur": lambda: a.gaussian_blur(1.5),
    }

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    for name, call in calls.items():
        for _ in range(50):
            call().tobytes_encoded("RGBA", "raw", [])
        before = rss()
        for _ in range(400):
            call().tobytes_encoded("RGBA", "raw", [])
        print(name, rss() - before)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_gpu_dispatches_keep_no_memory(gpu_runner):
    if not gpu_runner.device:
        pytest.skip("no GPU device")
    out = subprocess.run([sys.executable, "-c", LEAK_SCRIPT], capture_output=True, text=True, check=True).stdout
    growth = {name: int(n) for name, n in (line.split() for line in out.splitlines())}
    assert set(growth) == {"image_alpha_composite", "alpha_composite", "image_blend", "gaussian_blur"}
    # 150 KB a call would be 60 MB; allow a little for the allocator.
    assert all(n < 8 << 20 for n in growth.values()), growth


# Kernel filters whose first calls are on images of 96 x 64 and more: lavapipe
# recompiled a shader that read its parameters from a uniform buffer for every
# dispatch, keeping each copy (megabytes a call), unless a smaller image had come
# first; so the large images come first here.
KERNEL_LEAK_SCRIPT = textwrap.dedent("""
    import zarvel_rs._core_parallel as core
    core.enable_backend("cpu")
    core.enable_backend("gpu")
    CHANNELS = {"L": 1, "RGB": 3, "RGBA": 4}
    cases = [(mode, size, n) for size in ((128, 128), (96, 64)) for mode in CHANNELS for n in (3, 5)]
    images = {(mode, size): core.Image.frombytes(mode, size, bytes(i * 7 % 251 for i in range(
        size[0] * size[1] * CHANNELS[mode]))) for mode, size, _ in cases}

    def call(mode, size, n):
        out = images[mode, size].kernel_filter([1.0] * (n * n), float(n * n), 0.0, (n, n))
        out.tobytes_encoded(mode, "raw", [])

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    for case in cases:  # compiles each shader, on a large image
        call(*case)
    before = rss()
    for _ in range(4):
        for case in cases:
            call(*case)
    print(rss() - before)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_kernel_filters_on_large_images_keep_no_memory(gpu_runner):
    if not gpu_runner.device:
        pytest.skip("no GPU device")
    out = subprocess.run([sys.executable, "-c", KERNEL_LEAK_SCRIPT], capture_output=True, text=True, check=True)
    # The fault kept 5 to 10 MB a call: these 48 calls kept hundreds of megabytes.
    assert int(out.stdout) < 16 << 20
