"""Resizes on the GPU back end: the separable pass pair for every filter (nearest
through its one-tap table) on L, LA, RGB and RGBA images of odd sizes, larger and
smaller, each compared with the CPU back end (see gpu_diff.py); resizes of a
source box and Fit on every layout they run on; the resizes that stay on the host
show their reason."""

import json
import os
import struct
import subprocess
import sys
import textwrap

import pytest

from gpu_diff import Case, gpu_runner, padded  # noqa: F401 (the fixture)
from test_gpu_byte_ops import CHANNELS, ODD, pixels
from test_gpu_point_ops import SIZES

FILTERS = {"nearest": 0, "lanczos": 1, "bilinear": 2, "bicubic": 3, "box": 4, "hamming": 5}
PASSES = [("__internal_resize_h", "resize_convolution_h.wgsl", 1),
          ("__internal_resize_v", "resize_convolution_v.wgsl", 1)]


def resize(name, build, size, passes=1):
    return Case(name, build, size, 2 * passes, [(v, f, passes) for v, f, _ in PASSES])


def resize_case(mode, size, out, filter_name, seed=3):
    def build(core):
        return pixels(core, mode, size, seed).resize(out, FILTERS[filter_name], None, None)
    return resize(f"{filter_name} {mode} {size} -> {out}", build, size)


@pytest.mark.parametrize("case", [resize_case(m, ODD, out, f) for m in CHANNELS for f in FILTERS
                                  for out in ((7, 5), (40, 23), (17, 4), (3, 9), (1, 1))], ids=lambda c: c.name)
def test_every_filter_and_mode_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size", SIZES, ids=str)
def test_odd_sizes_equal_the_cpu(gpu_runner, size):
    w, h = size
    for mode in ("LA", "RGB", "RGBA"):
        for f in ("lanczos", "bicubic", "nearest"):
            gpu_runner.run(resize_case(mode, size, (max(w // 3, 1), 2 * h + 1), f))
            gpu_runner.run(resize_case(mode, size, (2 * w + 3, max(h // 2, 1)), f))


@pytest.mark.parametrize("mode", list(CHANNELS))
def test_a_resize_to_the_same_size_returns_the_source(gpu_runner, core, mode):
    # Filtered alpha layouts would lose bits to the premultiplied round trip.
    case = resize_case(mode, ODD, ODD, "lanczos")
    gpu_runner.run(case)
    assert case.build(core).tobytes_encoded(mode, "raw", []) == pixels(core, mode, ODD, 3).tobytes_encoded(
        mode, "raw", [])


def test_constant_and_transparent_images(gpu_runner, core):
    # Alpha 0 everywhere: the premultiplied colours are 0 and stay 0.
    def clear(core):
        return core.Image.frombytes("LA", (9, 7), bytes([200, 0] * 63)).resize((4, 11), 1, None, None)
    gpu_runner.run(resize("transparent LA", clear, (9, 7)))
    assert clear(core).tobytes_encoded("LA", "raw", []) == bytes(2 * 44)

    def grey(core):
        return core.Image.frombytes("RGB", (65, 9), bytes([77, 128, 255] * 585)).resize((16, 30), 1, None, None)
    gpu_runner.run(resize("constant RGB", grey, (65, 9)))
    assert grey(core).tobytes_encoded("RGB", "raw", []) == bytes([77, 128, 255] * 480)


def test_nearest_three_to_two_reads_the_outer_samples(gpu_runner, core):
    def build(core):
        return core.Image.frombytes("L", (3, 1), bytes([10, 20, 30])).resize((2, 1), 0, None, None)
    gpu_runner.run(resize("nearest 3 -> 2", build, (3, 1)))
    assert build(core).tobytes_encoded("L", "raw", []) == bytes([10, 30])


def test_chains_equal_the_cpu(gpu_runner):
    def twice(core):
        return pixels(core, "LA", ODD, 4).resize((5, 3), 3, None, None).resize((9, 7), 5, None, None)
    gpu_runner.run(resize("resize twice", twice, ODD, passes=2))

    def crop_then_resize(core):
        return pixels(core, "RGBA", ODD, 4).crop((1, 2, 15, 9)).resize((5, 3), 3, None, None)
    gpu_runner.run(Case("crop then resize", crop_then_resize, ODD, 3, [("Crop", "crop.wgsl", 1)] + PASSES))


def image_of(core, mode, size, seed):
    if mode in CHANNELS:
        return pixels(core, mode, size, seed)
    w, h = size
    if mode == "F":
        return core.Image.frombytes("F", size, struct.pack(f"<{w * h}f", *((i * 37 % 1001) / 7.0 - 50.0
                                                                             for i in range(w * h))))
    channels = {"P": 1, "PA": 2, "RGBa": 4, "RGBX": 4, "CMYK": 4, "I;16": 2, "I;16B": 2}[mode]
    data = bytes((i * (2 * seed + 1) * 37 + seed * 11) % 256 for i in range(w * h * channels))
    if mode == "RGBa":  # premultiplied: no colour above its alpha
        data = bytes(min(b, data[i | 3]) for i, b in enumerate(data))
    return core.Image.frombytes(mode, size, data)


def boxed_case(mode, size, out, box, filter_name):
    """A resize of a source box: the coefficient pair over the box, the horizontal
    pass over the box's rows only."""
    def build(core):
        return image_of(core, mode, size, 6).resize(out, FILTERS[filter_name], box, None)
    return Case(f"boxed {filter_name} {mode} {size} {box} -> {out}", build, size, 2,
                [(v, f, 1) for v, f, _ in PASSES], unpinned=True)


# Boxes inside, on the edge of and spanning the image, fractional and whole, larger and smaller.
BOXES = [((14, 9), (2.0, 3.0, 30.0, 20.0), (31, 21)), ((7, 5), (1.0, 1.5, 15.0, 8.0), ODD),
         ((20, 3), (0.0, 0.0, 17.0, 9.0), ODD), ((3, 11), (4.25, 0.5, 9.75, 8.5), ODD),
         ((1, 1), (16.0, 8.0, 17.0, 9.0), ODD), ((40, 23), (0.0, 2.0, 5.0, 3.0), ODD)]


# Filtered boxes on the layouts without straight alpha; nearest boxes on every layout,
# 16-bit samples one to a word.
@pytest.mark.parametrize("case", [boxed_case(m, size, out, box, f) for out, box, size in BOXES
                                  for m, filters in (("L", FILTERS), ("RGB", FILTERS), ("LA", ["nearest"]),
                                                     ("RGBA", ["nearest"]), ("I;16", ["nearest"]),
                                                     ("I;16B", ["nearest"]))
                                  for f in filters], ids=lambda c: c.name)
def test_a_source_box_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("mode", ["LA", "RGBA"])
def test_a_filtered_box_on_straight_alpha_stays_on_the_host(gpu_runner, mode):
    def build(core):
        return pixels(core, mode, ODD, 3).resize((7, 5), 2, (1.0, 1.5, 15.0, 8.0), None)
    gpu_runner.run(Case(f"boxed resize {mode}", build, ODD,
                        reason="ResizeBoxed straight-alpha pass dependency is not proven"))


@pytest.mark.parametrize("name, build", [
    ("contain", lambda core: core.ops_contain(pixels(core, "RGB", ODD, 3), (5, 5), 2)),
    ("cover RGBA", lambda core: core.ops_cover(pixels(core, "RGBA", ODD, 3), (5, 5), 2)),
    ("scale", lambda core: core.ops_scale(pixels(core, "RGBA", ODD, 3), 0.5, 2)),
])
def test_the_placement_resizes_run_as_resizes(gpu_runner, name, build):
    gpu_runner.run(resize(name, build, ODD))


def cover_case(mode, size, target, filter_name):
    """A lone Cover of L, LA or RGB moves the stored bytes up. L and LA come back
    as rows padded to whole words (both passes write packed rows); RGB comes back
    through the words."""
    w, h = size

    def build(core):
        im = (core.Image.frombytes("HSV", size, bytes(i * 37 % 256 for i in range(3 * w * h))) if mode == "HSV"
              else pixels(core, mode, size, 5))
        return core.ops_cover(im, target, FILTERS[filter_name])
    name = f"cover {filter_name} {mode} {size} -> {target}"
    channels = CHANNELS.get(mode, 3)
    upload = padded(w * h * channels)
    if channels == 3:
        return Case(name, build, size, 2, [(v, f, 1) for v, f, _ in PASSES], upload=upload)
    scale = max(target[0] / w, target[1] / h)
    out_w, out_h = (max(round(w * scale), 1), max(round(h * scale), 1))
    row_words = -(-out_w // (4 // channels))
    return Case(name, build, size, 2, [("__internal_resize_h_cover_native_packed", "resize_convolution_h.wgsl", 1),
                                       ("__internal_resize_v_cover_native_packed", "resize_convolution_v.wgsl", 1)],
                upload=upload, readback=4 * row_words * out_h)


@pytest.mark.parametrize("case", [cover_case(m, s, t, f) for m in ("L", "LA", "RGB")
                                  for s, t, f in (((17, 9), (5, 5), "bicubic"), ((7, 3), (13, 11), "lanczos"),
                                                  ((5, 13), (3, 2), "nearest"), ((1, 1), (3, 4), "box"),
                                                  ((257, 9), (40, 23), "hamming"))],
                         ids=lambda c: c.name)
def test_a_lone_cover_runs_on_the_stored_bytes(gpu_runner, case):
    gpu_runner.run(case)


def test_an_hsv_cover_keeps_its_mode(gpu_runner, core):
    case = cover_case("HSV", (17, 9), (5, 5), "bicubic")
    gpu_runner.run(case)
    assert case.build(core).mode == "HSV"


def fit_case(mode, size, out, filter_name, bleed, centering):
    def build(core):
        return core.ops_fit(image_of(core, mode, size, 7), out, FILTERS[filter_name], bleed, centering)
    return Case(f"fit {filter_name} {mode} {size} -> {out} {bleed} {centering}", build, size, 2,
                [(v, f, 1) for v, f, _ in PASSES], unpinned=True)


# Wider and taller crops, bleeds, off-centre crops, enlargements and a single pixel.
FITS = [((14, 9), 0.0, (0.5, 0.5)), ((5, 5), 0.0, (0.5, 0.5)), ((7, 13), 0.1, (0.0, 1.0)),
        ((33, 4), 0.25, (0.8, 0.2)), ((1, 1), 0.0, (0.5, 0.5)), ((17, 8), 0.0, (1.0, 0.0))]


@pytest.mark.parametrize("case", [fit_case(m, ODD, out, f, bleed, c) for out, bleed, c in FITS
                                  for m, filters in (("L", ("bicubic", "lanczos", "nearest")),
                                                     ("RGB", ("bilinear", "box", "hamming", "nearest")),
                                                     ("RGBa", ("bicubic",)), ("P", ("nearest",)),
                                                     ("PA", ("nearest",)))
                                  for f in filters], ids=lambda c: c.name)
def test_fit_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size", [(1, 1), (7, 3), (64, 65), (257, 9)], ids=str)
def test_fit_on_odd_sizes_equals_the_cpu(gpu_runner, size):
    w, h = size
    gpu_runner.run(fit_case("RGB", size, (max(w // 3, 1), 2 * h + 1), "lanczos", 0.0, (0.5, 0.5)))
    gpu_runner.run(fit_case("L", size, (2 * w + 3, max(h // 2, 1)), "bicubic", 0.05, (0.3, 0.6)))


def test_a_nearest_f_fit_inside_the_image_equals_the_cpu(gpu_runner):
    gpu_runner.run(fit_case("F", ODD, (9, 5), "nearest", 0.0, (0.5, 0.5)))


@pytest.mark.parametrize("mode, reason", [("LA", "Fit boxed-resize layout or pass dependency is not proven"),
                                          ("RGBA", "Fit boxed-resize layout or pass dependency is not proven"),
                                          ("RGBX", "GPU logical-mode operation contract is not proven"),
                                          ("CMYK", "GPU logical-mode operation contract is not proven")])
def test_fit_of_the_other_layouts_stays_on_the_host(gpu_runner, mode, reason):
    def build(core):
        return core.ops_fit(image_of(core, mode, ODD, 3), (5, 5), 2, 0.0, (0.5, 0.5))
    gpu_runner.run(Case(f"fit {mode}", build, ODD, reason=reason, unpinned=True))


@pytest.mark.parametrize("mode, width, admitted", [("L", 60000, True), ("RGBA", 16000, True), ("RGBA", 17000, False),
                                                   ("L", 70000, False)])
def test_windows_beyond_the_device_loops_stay_on_the_host(gpu_runner, mode, width, admitted):
    # The device ends a shader's loops after 65,535 iterations in all: one per tap and channel.
    def build(core):
        return pixels(core, mode, (width, 1), 5).resize((1, 1), FILTERS["box"], None, None)
    gpu_runner.run(resize(f"box {mode} {width} -> 1", build, (width, 1)) if admitted else
                   Case(f"box {mode} {width} -> 1", build, (width, 1), reason="unsafe primary image dimensions"))


def test_a_boxed_resize_of_rows_beyond_the_workgroup_grid_stays_on_the_host(gpu_runner):
    # Its first pass runs over the box's rows: at most 16 x 65,535 of them fit the grid.
    # (A box filter, whose table is about the strip's length: a wider filter's would be
    # refused before, as a table beyond the working set.)
    size = (1, 1_048_577)

    def build(core):
        return pixels(core, "L", size, 5).resize((1, 100), FILTERS["box"], (0.0, 0.5, 1.0, 1_048_576.5), None)
    gpu_runner.run(Case("boxed 1 x 1048577 -> 1 x 100", build, size, reason="adapter workgroup limit"))


@pytest.mark.parametrize("name, size, target, resample, box", [
    ("long column", (16, 12), (1, 2_000_000), "bilinear", None),
    ("boxed long column", (16, 12), (1, 2_000_000), "bicubic", (0, 0, 8, 6)),
    ("shrunk strip", (1, 1_048_577), (1, 100), "lanczos", None),
])
def test_resize_tables_beyond_the_working_set_stay_on_the_host(gpu_runner, name, size, target, resample, box):
    # Their tables would hold more words than the largest image has pixels: refused before any is built.
    def build(core):
        return pixels(core, "L", size, 5).resize(target, FILTERS[resample], box, None)
    gpu_runner.run(Case(name, build, size, reason="resize coefficient tables exceed the working set"))


# Outputs past the pixel limit, or whose sides alone would make coefficient tables of
# gigabytes, each as the CPU, unpinned beside it and pinned to the GPU see it, in a
# fresh interpreter whose address space the GPU's start-up and 1 GiB bound: a table
# built before the size is checked runs out of it instead of giving the CPU's error.
OVERSIZED_SCRIPT = textwrap.dedent("""
    import json, resource
    import zarvel_rs._core_parallel as core
    builds = {
        "resize 300000000 x 1": lambda im: im.resize((300_000_000, 1), 2),
        "resize 2^31 x 1": lambda im: im.resize((2**31, 1), 3),
        "resize 1 x 268435457": lambda im: im.resize((1, 268435457), 1),
        "fit": lambda im: core.ops_fit(im, (300_000_000, 1), 2, 0.0, (0.5, 0.5)),
        "pad": lambda im: core.ops_pad(im, (300_000_000, 1), 2, 0, (0.5, 0.5)),
        "contain": lambda im: core.ops_contain(im, (300_000_000, 300_000_000), 2),
        "cover": lambda im: core.ops_cover(im, (300_000_000, 1), 2),
    }

    def only(names):
        for name in ("cpu", "gpu", "simd"):
            (core.enable_backend if name in names else core.disable_backend)(name)

    def outcome(build, pinned):
        try:
            im = build(core.Image.new("RGB", (16, 12), 7))
            if pinned:
                im = im.lock_active_backend()
                only(("cpu",))
            return [im.mode, im.size, len(im.tobytes_encoded(im.mode, "raw", []))]
        except Exception as e:
            return [type(e).__name__, str(e)]

    only(("gpu",))
    core.ops_invert(core.Image.new("RGB", (16, 12), 7)).tobytes_encoded("RGB", "raw", [])  # starts the device
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * 4096
    resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
    out = {}
    for name, build in builds.items():
        only(("cpu",))
        cpu = outcome(build, False)
        only(("cpu", "gpu"))
        unpinned = outcome(build, False)
        only(("gpu",))
        out[name] = [cpu, unpinned, outcome(build, True)]
    print(json.dumps(out))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_oversized_outputs_give_the_cpu_error_before_any_table(gpu_runner):
    if not gpu_runner.device:
        pytest.skip("no GPU device")
    out = subprocess.run([sys.executable, "-c", OVERSIZED_SCRIPT], env=dict(os.environ), capture_output=True,
                         text=True, check=True, timeout=300)
    for name, (cpu, unpinned, pinned) in json.loads(out.stdout).items():
        assert cpu[0] == "ValueError" and "exceeds MAX_PIXELS" in cpu[1], (name, cpu)
        assert unpinned == cpu and pinned == cpu, (name, unpinned, pinned)
