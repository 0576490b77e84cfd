"""Lone transposes of RGB images and lone flips of one- and two-byte images run
on the image's own bytes (packed RGB, or rows padded to whole words), each
compared with the CPU back end (see gpu_diff.py)."""

import pytest

from gpu_diff import Case, gpu_runner  # noqa: F401 (the fixture)
from test_gpu_byte_ops import pixels


def padded(n):
    return -(-n // 4) * 4


def rgb_transpose_record(method, size):
    """The Case fields of a lone transpose of a w x h RGB image: the tiled shader
    for the swapping methods when the output width is a multiple of 4."""
    w, h = size
    out_w = h if method in (2, 4, 5, 6) else w
    if method in (2, 4, 5, 6) and out_w % 4 == 0:
        coverage = ("__internal_transpose_rgb_tiled", "transpose_rgb_tiled.wgsl", 1)
    else:
        coverage = ("__internal_transpose_rgb", "transpose_rgb.wgsl", 1)
    n = padded(3 * w * h)
    return {"coverage": [coverage], "upload": n, "readback": n}


def rgb_transpose_case(method, size):
    return Case(f"RGB transpose {method} {size}", lambda core: pixels(core, "RGB", size, 1).transpose(method), size,
                1, **rgb_transpose_record(method, size))


# test_gpu_driver_ops.py runs every method on 1 x 1, 3 x 2 and 17 x 9 too.
@pytest.mark.parametrize("case", [rgb_transpose_case(m, s) for m in range(7)
                                  for s in ((3, 8), (8, 3), (5, 5), (20, 33))],
                         ids=lambda c: c.name)
def test_rgb_transposes_run_on_packed_bytes(gpu_runner, case):
    gpu_runner.run(case)


def raw(core, mode, size):
    """Modes the byte-operation helper has no channel count for: "1" (packed bits) and "PA"."""
    w, h = size
    n = -(-w // 8) * h if mode == "1" else 2 * w * h
    return core.Image.frombytes(mode, size, bytes((i * 37 + 11 + (i >> 5)) % 256 for i in range(n)))


def flip_case(mode, size):
    w, h = size

    def build(core):
        return core.ops_flip(raw(core, mode, size) if mode in ("1", "PA") else pixels(core, mode, size, 1))
    if mode == "RGB":
        n = padded(3 * w * h)
        coverage = ("__internal_transpose_rgb", "transpose_rgb.wgsl", 1)
    else:
        n = h * padded(w * (2 if mode in ("LA", "PA") else 1))
        coverage = ("__internal_flip_native_byte_rows", "flip_native_byte_rows.wgsl", 1)
    return Case(f"flip {mode} {w}x{h}", build, size, 1, [coverage], upload=n, readback=n)


@pytest.mark.parametrize("case", [flip_case(mode, s) for mode in ("1", "L", "P", "LA", "PA", "RGB")
                                  for s in ((1, 1), (3, 5), (4, 2), (17, 9), (130, 3))], ids=lambda c: c.name)
def test_flips_run_on_padded_rows(gpu_runner, case):
    gpu_runner.run(case)
