"""Throughput of the geometry and filter operations next to OpenCV on the same data.

Not a test. Needs numpy and opencv-python-headless (benchmark only, never a
dependency of the package):

    pip install numpy opencv-python-headless
    PYTHONPATH=build/tests/stage python bench/opencv_compare.py [repeats]

Both sides use every core (cv2's default; our CPU back end's pool). One-thread
figures of our kernels come from the C++ programs bench/geometry_bench.cpp and
bench/filter_bench.cpp.
"""

import sys
import time

import cv2
import numpy as np

from zarvel_rs import _core_parallel as core

REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 5


def photo(width, height, seed=1):
    """A smooth photo-like RGB image with some noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    base = np.stack([128 + 100 * np.sin(x / 97 + c) * np.cos(y / 71 - c) for c in range(3)], axis=-1)
    return np.clip(base + rng.normal(0, 6, base.shape), 0, 255).astype(np.uint8)


def best(fn):
    fn()  # warm caches and coefficient tables
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def ours(array, op):
    im = core.Image.frombytes("RGB", (array.shape[1], array.shape[0]), array.tobytes())

    def run():
        op(im).load()  # evaluates the pending operation into pixels, copying nothing out
    return run


def row(label, megapixels, ours_s, cv_s):
    print(f"{label:<34} {megapixels / ours_s:10.1f} {megapixels / cv_s:10.1f} {cv_s / ours_s:8.2f}x")


def main():
    print(f"{'operation (Mpx/s of source)':<34} {'ours':>10} {'OpenCV':>10} {'ratio':>9}")
    big = photo(4928, 3279)
    mp = big.shape[0] * big.shape[1] / 1e6
    for name, resample, interp in [("LANCZOS", 1, cv2.INTER_LANCZOS4), ("BICUBIC", 3, cv2.INTER_CUBIC),
                                   ("BILINEAR", 2, cv2.INTER_LINEAR)]:
        row(f"resize {name} -> 852x567", mp,
            best(ours(big, lambda im: im.resize((852, 567), resample))),
            best(lambda: cv2.resize(big, (852, 567), interpolation=interp)))
    row("reduce 2", mp, best(ours(big, lambda im: im.reduce(2, None))),
        best(lambda: cv2.resize(big, (big.shape[1] // 2, big.shape[0] // 2), interpolation=cv2.INTER_AREA)))
    matrix = cv2.getRotationMatrix2D((big.shape[1] / 2, big.shape[0] / 2), 30, 1.0)
    row("rotate 30 bilinear", mp, best(ours(big, lambda im: im.rotate(30, 2))),
        best(lambda: cv2.warpAffine(big, matrix, (big.shape[1], big.shape[0]), flags=cv2.INTER_LINEAR)))

    filt = photo(4000, 3000, seed=2)
    mp = filt.shape[0] * filt.shape[1] / 1e6
    for radius in (2, 10):
        row(f"gaussian blur radius {radius}", mp, best(ours(filt, lambda im: im.gaussian_blur(radius))),
            best(lambda: cv2.GaussianBlur(filt, (0, 0), radius)))
    row("box blur radius 5", mp, best(ours(filt, lambda im: im.box_blur(5))),
        best(lambda: cv2.blur(filt, (11, 11))))
    kernel = [1, 2, 1, 2, 4, 2, 1, 2, 1]
    row("3x3 convolution", mp, best(ours(filt, lambda im: im.kernel_filter(kernel, 16, 0, (3, 3)))),
        best(lambda: cv2.filter2D(filt, -1, np.array(kernel, np.float32).reshape(3, 3) / 16)))
    row("median 3", mp, best(ours(filt, lambda im: im.median_filter(3))), best(lambda: cv2.medianBlur(filt, 3)))


if __name__ == "__main__":
    main()
