"""Where an unpinned batch runs, and what it costs next to the CPU back end alone (not a test).

Times the calls of the GPU admission's cost rows on the machine's device: 96
pending 128 x 128 pastes into a 2048 x 2048 "L" canvas, and whole-image work on
2048 x 2048 images (transpose, invert, brightness, Gaussian and box blurs, a 3x3
median, a resize to half, a constant alpha on RGBA, a bilinear upscale of RGB to
2048 x 2048) and a 3x3 median of a 4096 x 4096 image. For each: the CPU back end
alone, then "cpu" and "gpu" enabled and unpinned (its first call, which may start
the device, and the best of the next ones), the ratio of the two, and the back
end and reason the telemetry names:

    PYTHONPATH=build/tests/stage python bench/gpu_admission.py [NAME...]
"""

import sys
import time

import numpy as np

import zarvel_rs._core_parallel as core

REPEATS = 5


class Wrapped:
    def __init__(self, im):
        self._rust_image = im


def pixels(mode, side, seed):
    channels = {"L": 1, "RGB": 3, "RGBA": 4}[mode]
    i = np.arange(side * side * channels, dtype=np.int64)
    data = (i * (2 * seed + 1) * 37 + seed * 11 + (i >> 7)) % 256
    return core.Image.frombytes(mode, (side, side), data.astype(np.uint8).tobytes())


def pasted(count):
    def call(im):
        sprite = pixels("L", 128, 5)
        for k in range(count):
            im.paste(Wrapped(sprite), ((k * 97) % 1920, (k * 53) % 1920), None)
        return im
    return call


def put_alpha(im):
    im.putalpha_input(200)
    return im


CALLS = {
    "96 sprites pasted": ("L", 2048, pasted(96)),
    "48 sprites pasted": ("L", 2048, pasted(48)),
    "transpose": ("L", 2048, lambda im: im.transpose(2)),
    "invert": ("L", 2048, lambda im: core.chops_invert(im)),
    "brightness": ("L", 2048, lambda im: im.enhance_brightness(1.5)),
    "gaussian blur 2": ("L", 2048, lambda im: im.gaussian_blur(2)),
    "box blur 2": ("L", 2048, lambda im: im.box_blur(2)),
    "median 3": ("L", 2048, lambda im: im.median_filter(3)),
    "median 3 of 4096": ("L", 4096, lambda im: im.median_filter(3)),
    "resize to half": ("L", 2048, lambda im: im.resize((1024, 1024), 1, None, None)),
    "constant alpha RGBA": ("RGBA", 2048, put_alpha),
    "bilinear upscale RGB": ("RGB", 1024, lambda im: im.resize((2048, 2048), 2, None, None)),
}


def only(names):
    for n in ("cpu", "gpu", "simd"):
        (core.enable_backend if n in names else core.disable_backend)(n)


def timed(mode, side, call):
    im = pixels(mode, side, 1)
    im.load()
    core.set_pipeline_telemetry(True)
    start = time.perf_counter()
    call(im).load()
    took = time.perf_counter() - start
    record = core.take_pipeline_telemetry() or {}
    core.set_pipeline_telemetry(False)
    return took, record


def main(names):
    rows = {k: v for k, v in CALLS.items() if not names or any(n in k for n in names)}
    print(f"{'call':24} {'cpu ms':>9} {'first ms':>9} {'next ms':>9} {'ratio':>6}  where")
    for name, (mode, side, call) in rows.items():
        only(("cpu",))
        cpu = min(timed(mode, side, call)[0] for _ in range(REPEATS))
        only(("cpu", "gpu"))
        first, record = timed(mode, side, call)
        steady = min(timed(mode, side, call)[0] for _ in range(REPEATS))
        where = f"{record.get('actual_backend')} ({record.get('fallback_reason')})"
        print(f"{name:24} {cpu * 1e3:9.1f} {first * 1e3:9.1f} {steady * 1e3:9.1f} {steady / cpu:6.2f}  {where}")
    only(("cpu",))


if __name__ == "__main__":
    main(sys.argv[1:])
