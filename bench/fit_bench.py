"""Throughput of contain, pad and expand next to OpenCV on the same data.

Not a test. Needs numpy and opencv-python-headless (benchmark only):

    PYTHONPATH=build/dev/stage python bench/fit_bench.py [repeats]

Contain and pad resample 4000x3000 into 1000x1000 with bicubic (OpenCV: cv2.resize with
INTER_CUBIC, then cv2.copyMakeBorder for the pad). The canvas rows alone are measured by
padding and expanding without resampling. Both sides use every core.
"""

import sys
import time

import cv2
import numpy as np

from zarvel_rs import _core_parallel as core

REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
BICUBIC = 3


def photo(width, height, seed=1):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    base = np.stack([128 + 100 * np.sin(x / 97 + c) * np.cos(y / 71 - c) for c in range(3)], axis=-1)
    return np.clip(base + rng.normal(0, 6, base.shape), 0, 255).astype(np.uint8)


def best(fn):
    fn()
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def ours(array, op):
    im = core.Image.frombytes("RGB", (array.shape[1], array.shape[0]), array.tobytes())

    def run():
        op(im).load()
    return run


def row(label, megapixels, ours_s, cv_s):
    print(f"{label:<38} {megapixels / ours_s:9.1f} {megapixels / cv_s:9.1f} {cv_s / ours_s:7.2f}x")


def main():
    print(f"{'operation (Mpx/s of source)':<38} {'ours':>9} {'OpenCV':>9} {'ratio':>8}")
    big = photo(4000, 3000)
    mp = big.shape[0] * big.shape[1] / 1e6
    # The resampler alone, so the contain and pad rows can be read against it.
    row("resize 4000x3000 -> 1000x750", mp, best(ours(big, lambda im: im.resize((1000, 750), BICUBIC))),
        best(lambda: cv2.resize(big, (1000, 750), interpolation=cv2.INTER_CUBIC)))
    row("contain 4000x3000 -> 1000x1000", mp,
        best(ours(big, lambda im: core.ops_contain(im, (1000, 1000), BICUBIC))),
        best(lambda: cv2.resize(big, (1000, 750), interpolation=cv2.INTER_CUBIC)))
    row("pad 4000x3000 -> 1000x1000", mp,
        best(ours(big, lambda im: core.ops_pad(im, (1000, 1000), BICUBIC, (10, 20, 30), (0.5, 0.5)))),
        best(lambda: cv2.copyMakeBorder(cv2.resize(big, (1000, 750), interpolation=cv2.INTER_CUBIC),
                                        125, 125, 0, 0, cv2.BORDER_CONSTANT, value=(10, 20, 30))))
    small = photo(3000, 2000, seed=2)
    mp = small.shape[0] * small.shape[1] / 1e6
    row("pad 3000x2000 -> 3000x3000 (no resize)", mp,
        best(ours(small, lambda im: core.ops_pad(im, (3000, 3000), None, (10, 20, 30), (0.5, 0.5)))),
        best(lambda: cv2.copyMakeBorder(small, 500, 500, 0, 0, cv2.BORDER_CONSTANT, value=(10, 20, 30))))
    row("expand 4000x3000 by 100", big.shape[0] * big.shape[1] / 1e6,
        best(ours(big, lambda im: core.ops_expand(im, 100, (10, 20, 30)))),
        best(lambda: cv2.copyMakeBorder(big, 100, 100, 100, 100, cv2.BORDER_CONSTANT, value=(10, 20, 30))))


if __name__ == "__main__":
    main()
