"""The histogram chains on the GPU back end (equalize and autocontrast, with and without a mask) on L
and RGB images of odd sizes, random and constant, each compared with the CPU back
end (see gpu_diff.py)."""

import pytest

from gpu_diff import Case, gpu_runner, padded  # noqa: F401 (the fixture)
from test_gpu_byte_ops import ODD, pixels
from test_gpu_point_ops import SIZES

CHAIN = [("__internal_equalize_histogram", "equalize_histogram.wgsl", 1),
         ("__internal_equalize_lut", "equalize_cdf.wgsl", 1), ("__internal_histogram_remap", "point_op.wgsl", 1)]

PACKED_CHAIN = {"L": [("__internal_equalize_histogram_l_packed", "equalize_histogram_l_packed.wgsl", 1),
                       ("__internal_equalize_lut", "equalize_cdf.wgsl", 1),
                       ("__internal_equalize_remap_l_packed", "equalize_remap_l_packed.wgsl", 1)],
                "RGB": [("__internal_equalize_histogram_rgb_packed", "equalize_histogram_rgb_packed.wgsl", 1),
                        ("__internal_equalize_lut", "equalize_cdf.wgsl", 1),
                        ("__internal_histogram_remap_rgb_packed", "point_rgb_packed.wgsl", 1)]}


class Wrapped:
    """A mask as the public layer hands it over."""

    def __init__(self, im):
        self._rust_image = im


def skewed(core, mode, size):
    # Values crowded low, so the table moves them.
    im = pixels(core, mode, size, 4)
    return im.point([(i * i) // 255 for i in range(256)] * len(mode))


def equalize(mode, size, kind="random", mask=None):
    """`kind`: "random" skews the image by a point table in the same batch, "lone"
    skews its bytes before it is made, "constant" is one colour."""
    def build(core):
        if kind == "constant":
            im = core.Image.new(mode, size, 0x00302010)
        elif kind == "lone":
            data = pixels(core, mode, size, 4).tobytes_encoded(mode, "raw", [])
            im = core.Image.frombytes(mode, size, bytes(v * v // 255 for v in data))
        else:
            im = skewed(core, mode, size)
        return core.ops_equalize(im, None if mask is None else Wrapped(mask(core)))
    if kind != "random" and mask is None:  # alone: L's stored bytes four to a word, RGB's triples
        n = padded(size[0] * size[1] * len(mode))
        return Case(f"equalize {kind} {mode} {size}", build, size, 3, sorted(PACKED_CHAIN[mode]), upload=n,
                    readback=n, unpinned=True)
    # A random image is skewed by a point table first, in the same batch.
    skew = [("Eval", "eval.wgsl", 1)] if kind == "random" else []
    return Case(f"equalize {kind} {mode} {size}{' masked' if mask else ''}", build, size, 3 + len(skew),
                sorted(CHAIN + skew))


def half_mask(size, fill=None):
    def build(core):
        w, h = size
        if fill is not None:
            return core.Image.new("L", size, fill)
        return core.Image.frombytes("L", size, bytes(255 if (i % w) < w // 2 + 1 else 0 for i in range(w * h)))
    return build


@pytest.mark.parametrize("case", [equalize(m, ODD, k) for m in ("L", "RGB") for k in ("random", "lone", "constant")] +
                         [equalize(m, ODD, "random", half_mask(ODD)) for m in ("L", "RGB")] +
                         [equalize("RGB", ODD, "random", half_mask(ODD, 0))], ids=lambda c: c.name)
def test_every_equalize_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size", SIZES + [(257, 65)], ids=str)
def test_equalize_on_odd_sizes_equals_the_cpu(gpu_runner, size):
    gpu_runner.run(equalize("L", size))
    gpu_runner.run(equalize("RGB", size, "lone"))
    gpu_runner.run(equalize("RGB", size, mask=half_mask(size)))


AUTOCONTRAST = [("__internal_histogram_clear", "histogram_clear.wgsl", 1),
                ("__internal_equalize_histogram", "equalize_histogram.wgsl", 1),
                ("__internal_autocontrast_lut", "autocontrast_cutoff.wgsl", 1),
                ("__internal_histogram_remap", "point_op.wgsl", 1)]


def host_table(name, build, mode, size):
    """The host's table of a lone autocontrast maps L's stored bytes four to a
    word, and RGB's triples four pixels to three words."""
    if mode not in ("L", "RGB"):
        return Case(name, build, size, 1, [("Eval", "eval.wgsl", 1)])
    n = padded(size[0] * size[1] * (1 if mode == "L" else 3))
    member = "point_luma_packed" if mode == "L" else "point_rgb_packed"
    return Case(name, build, size, 1, [("__internal_" + member, member + ".wgsl", 1)], upload=n, readback=n)


def autocontrast(mode, size, cutoff, kind="random", mask=None):
    def build(core):
        im = core.Image.new(mode, size, 0x00302010) if kind == "constant" else skewed(core, mode, size)
        return core.ops_autocontrast(im, cutoff, None if mask is None else Wrapped(mask(core)))
    if kind == "constant" and mask is None:  # alone, the table is the host's: one lookup
        return host_table(f"autocontrast {cutoff} {kind} {mode} {size}", build, mode, size)
    skew = [("Eval", "eval.wgsl", 1)] if kind == "random" else []
    return Case(f"autocontrast {cutoff} {kind} {mode} {size}{' masked' if mask else ''}", build, size,
                4 + len(skew), sorted(AUTOCONTRAST + skew))


@pytest.mark.parametrize("case", [autocontrast(m, ODD, c) for m in ("L", "RGB") for c in (0, 0.1, 2.5, 10, 49)] +
                         [autocontrast(m, ODD, 2, "constant") for m in ("L", "RGB")] +
                         [autocontrast(m, ODD, 1, mask=half_mask(ODD)) for m in ("L", "RGB")] +
                         [autocontrast("RGB", ODD, 1, mask=half_mask(ODD, 0))], ids=lambda c: c.name)
def test_every_autocontrast_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size", SIZES + [(257, 65)], ids=str)
def test_autocontrast_on_odd_sizes_equals_the_cpu(gpu_runner, size):
    gpu_runner.run(autocontrast("L", size, 2))
    gpu_runner.run(autocontrast("RGB", size, 0.5, mask=half_mask(size)))
    gpu_runner.run(autocontrast("RGB", size, 2, "constant"))


def test_an_autocontrast_range_of_25_maps_25_to_254(gpu_runner, core):
    def build(core):
        return core.ops_autocontrast(core.Image.frombytes("L", (27, 1), bytes(range(26)) + bytes([25])), 0, None)
    gpu_runner.run(host_table("range 25", build, "L", (27, 1)))
    out = build(core).tobytes_encoded("L", "raw", [])
    assert out[0] == 0 and out[25] == 254 and out[1] == 10
