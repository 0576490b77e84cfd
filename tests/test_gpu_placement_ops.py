"""The placement operations on the GPU back end (crop, crop border, equal-border
expand, offset and reduce), on L, LA, RGB and RGBA images of odd sizes, each compared with
the CPU back end (see gpu_diff.py)."""

import pytest

from gpu_diff import Case, gpu_runner, padded  # noqa: F401 (the fixture)
from test_gpu_byte_ops import CHANNELS, ODD, pixels
from test_gpu_native_ops import rgb_crop_case
from test_gpu_point_ops import SIZES

NAN = float("nan")


def one(name, build, key, file, size=ODD):
    return Case(name, build, size, 1, [(key, file, 1)])


def expand_case(mode, size, border):
    """A lone Expand moves the stored bytes both ways."""
    (w, h), c = size, CHANNELS[mode]
    build = lambda core: core.ops_expand(pixels(core, mode, size, 1), border, 0x11223344)  # noqa: E731
    return Case(f"expand {border} {mode} {size}", build, size, 1, [("Expand", "expand.wgsl", 1)],
                upload=padded(w * h * c), readback=padded((w + 2 * border) * (h + 2 * border) * c))


def cases_for(mode, size):
    w, h = size
    def cropped(core):
        return pixels(core, mode, size, 1).crop((w // 3, h // 2, w, h))
    cases = [
        rgb_crop_case(f"crop {mode} {size}", cropped, size, (w - w // 3, h - h // 2)) if mode == "RGB" else
        one(f"crop {mode} {size}", cropped, "Crop", "crop.wgsl", size),
        expand_case(mode, size, 2),
    ]
    for dx, dy in ((1, 0), (-1, 2), (w + 3, -h - 1), (-2**31, 2**31 - 1)):
        cases.append(one(f"offset {dx} {dy} {mode} {size}", lambda core, dx=dx, dy=dy: core.chops_offset(
            pixels(core, mode, size, 1), dx, dy), "Offset", "offset.wgsl", size))
    if w >= 3 and h >= 3:
        cases.append(one(f"crop border {mode} {size}",
                         lambda core: core.ops_crop_border(pixels(core, mode, size, 1), 1), "CropBorder",
                         "crop_border.wgsl", size))
    return cases


@pytest.mark.parametrize("case", [c for m in CHANNELS for c in cases_for(m, ODD)], ids=lambda c: c.name)
def test_every_member_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size", SIZES, ids=str)
def test_odd_sizes_equal_the_cpu(gpu_runner, size):
    for mode in ("LA", "RGB"):
        for case in cases_for(mode, size):
            gpu_runner.run(case)


@pytest.mark.parametrize("case", [expand_case(m, s, b) for m in CHANNELS
                                  for s, b in (((1, 1), 1), ((3, 2), 5), ((5, 3), 1))], ids=lambda c: c.name)
def test_expand_packs_the_stored_bytes_of_small_images(gpu_runner, case):
    gpu_runner.run(case)


def test_offset_moves_whole_pixels(gpu_runner, core):
    # dx -1 on width 4: x = 3 reads source 0 and x = 0 reads source 1.
    def build(core):
        return core.chops_offset(core.Image.frombytes("LA", (4, 1), bytes([10, 1, 20, 2, 30, 3, 40, 4])), -1, 0)
    gpu_runner.run(one("offset -1", build, "Offset", "offset.wgsl", (4, 1)))
    assert build(core).tobytes_encoded("LA", "raw", []) == bytes([20, 2, 30, 3, 40, 4, 10, 1])


def reduce_case(mode, size, factor):
    """RGB uploads its stored triples; every layout reads transport words back."""
    def build(core):
        return pixels(core, mode, size, 5).reduce(factor, None)
    name = f"reduce {factor} {mode} {size}"
    if mode == "RGB":
        return Case(name, build, size, 1, [("Reduce", "reduce.wgsl", 1)], upload=padded(3 * size[0] * size[1]))
    return one(name, build, "Reduce", "reduce.wgsl", size)


@pytest.mark.parametrize("case", [reduce_case(m, ODD, f) for m in CHANNELS
                                  for f in (2, 3, (4, 2), (1, 5), (17, 9), 64)], ids=lambda c: c.name)
def test_every_reduce_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size", SIZES + [(200, 130)], ids=str)
def test_reduce_on_odd_sizes_equals_the_cpu(gpu_runner, size):
    for mode in ("LA", "RGB", "RGBA"):
        gpu_runner.run(reduce_case(mode, size, 3))


def test_a_reduce_block_weighs_colour_by_alpha(gpu_runner, core):
    # Alpha (255, 255, 0, 0) and red 255: alpha 128 and red 255.
    def build(core):
        return core.Image.frombytes("RGBA", (2, 2), bytes([255, 0, 0, 255] * 2 + [255, 0, 0, 0] * 2)).reduce(2, None)
    gpu_runner.run(one("reduce alpha", build, "Reduce", "reduce.wgsl", (2, 2)))
    assert build(core).tobytes_encoded("RGBA", "raw", []) == bytes([255, 0, 0, 128])


PAD_PASSES = [("__internal_resize_h", "resize_convolution_h.wgsl", 1),
              ("__internal_resize_v", "resize_convolution_v.wgsl", 1)]


PAD_PASSES_LUMA_PACKED = [("__internal_resize_h_pad_luma_packed", "resize_convolution_h.wgsl", 1),
                          ("__internal_resize_v_pad_luma_packed", "resize_convolution_v.wgsl", 1)]


def contained(size, target):
    """The size the image is resized to inside the canvas (ties to even, as the driver rounds)."""
    (w, h), (tw, th) = size, target
    if abs(w / h - tw / th) < 1e-10:
        return target
    return (tw, round(h / w * tw)) if w / h > tw / th else (round(w / h * th), th)


def pad_case(mode, size, target, color, filter_code, centering, resized):
    """`resized`: the contained size differs from the source, so the resize passes run first.
    L resizes on its stored bytes when the contained rows are whole words."""
    def build(core):
        return core.ops_pad(pixels(core, mode, size, 3), target, filter_code, color, centering)
    name = f"pad {mode} {size} -> {target} {color} {filter_code} {centering}"
    channels = CHANNELS[mode]
    packed = {"upload": padded(size[0] * size[1] * channels), "readback": padded(target[0] * target[1] * channels)}
    if mode in ("L", "LA") and not resized:  # placed on the stored bytes
        member = "pad_luma_packed" if mode == "L" else "pad_la_packed"
        return Case(name, build, size, 1, [("__internal_" + member, member + ".wgsl", 1)], **packed)
    if mode == "L" and contained(size, target)[0] % 4 == 0:
        placed = contained(size, target) != target
        coverage = PAD_PASSES_LUMA_PACKED + ([("__internal_pad_luma_packed", "pad_luma_packed.wgsl", 1)] if placed else [])
        return Case(name, build, size, len(coverage), coverage, **packed)
    coverage = [("__internal_pad_place", "pad.wgsl", 1)] + (PAD_PASSES if resized else [])
    return Case(name, build, size, 3 if resized else 1, coverage)


@pytest.mark.parametrize("case", [pad_case(m, ODD, *args) for m in CHANNELS
                                  for args in (((17, 20), 0x11223344, None, (0.5, 0.5), False),
                                               ((30, 9), None, None, (0.2, 0.5), False),
                                               ((20, 20), None, 1, (0.5, 0.5), True),
                                               ((8, 8), 0x80402010, 0, (1.0, 0.0), True),
                                               ((40, 3), None, 3, (0.5, 0.5), True),
                                               # A NaN centring is the middle, as the CPU reads it.
                                               ((40, 9), 0x11223344, 2, (NAN, 0.5), False),
                                               ((17, 40), None, 2, (0.5, NAN), False),
                                               ((40, 20), None, 3, (NAN, 0.0), True),
                                               ((20, 40), 0x80402010, 1, (1.0, NAN), True))],
                         ids=lambda c: c.name)
def test_every_pad_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


# Contained rows of whole words, words that cross canvas rows, a canvas the
# contained image fills, and the nearest, bilinear, box and Lanczos tables.
@pytest.mark.parametrize("case", [pad_case("L", *args) for args in (
    ((7, 5), (8, 10), 0x11223344, 1, (0.5, 0.5), True),
    ((7, 5), (9, 3), None, 2, (0.2, 0.8), True),
    ((3, 2), (8, 3), 0x7F, 0, (0.5, 0.5), True),
    ((16, 8), (4, 2), None, 4, (0.5, 0.5), True),
    ((257, 9), (64, 65), 0x40, 3, (1.0, 0.0), True),
    ((1, 1), (12, 12), None, 5, (0.5, 0.5), True))], ids=lambda c: c.name)
def test_an_l_pad_resizes_its_stored_bytes(gpu_runner, case):
    gpu_runner.run(case)


def rgbx_pad_case(size, target, filter_code, centering):
    """An RGBX Pad whose resized image spans the canvas width writes the canvas in
    its vertical pass; one that does not takes the separate placement."""
    def build(core):
        w, h = size
        im = core.Image.frombytes("RGBX", size, bytes((i * 53 + 7 + (i >> 6)) % 256 for i in range(4 * w * h)))
        return core.ops_pad(im, target, filter_code, 0x11223344, centering)
    cw, ch = contained(size, target)
    fused = filter_code != 0 and (cw, ch) != size and cw == target[0]
    if fused:
        coverage = [PAD_PASSES[0], ("__internal_resize_v_pad_rgbx", "resize_convolution_v_pad_rgbx.wgsl", 1)]
    elif (cw, ch) != size:
        coverage = PAD_PASSES + [("__internal_pad_place", "pad.wgsl", 1)]
    else:
        coverage = [("__internal_pad_place", "pad.wgsl", 1)]
    return Case(f"pad RGBX {size} -> {target} {filter_code} {centering}", build, size, len(coverage), coverage,
                unpinned=True)


@pytest.mark.parametrize("case", [rgbx_pad_case(*args) for args in (
    ((17, 9), (7, 8), 1, (0.5, 0.5)), ((17, 9), (7, 8), 2, (0.0, 1.0)), ((17, 9), (40, 30), 3, (0.5, 0.3)),
    ((5, 1), (3, 9), 5, (0.5, 0.5)), ((257, 9), (64, 65), 4, (1.0, 0.0)), ((17, 9), (7, 8), 0, (0.5, 0.5)),
    ((9, 17), (8, 7), 2, (0.5, 0.5)), ((17, 9), (17, 12), 2, (0.5, 0.5)))], ids=lambda c: c.name)
def test_an_rgbx_pad_places_in_its_vertical_pass(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size", SIZES, ids=str)
def test_pad_on_odd_sizes_equals_the_cpu(gpu_runner, size):
    w, h = size
    gpu_runner.run(pad_case("LA", size, (w + 4, h), 0x11223344, None, (0.5, 0.5), False))
    gpu_runner.run(pad_case("RGB", size, (2 * w + 1, 3 * h + 2), None, 2, (0.3, 0.7), True))
