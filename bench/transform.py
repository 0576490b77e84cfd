"""Throughput of Image.transform (affine and perspective, bilinear and bicubic)
next to OpenCV's warpAffine and warpPerspective on the same 4000 x 3000 RGB data.

Not a test. Needs numpy and opencv-python-headless (benchmark only):

    PYTHONPATH=build/dev/stage python bench/transform.py [repeats]

Both sides use every core. Both maps run from output to source (OpenCV with
WARP_INVERSE_MAP), so each side samples the same source region. OpenCV rounds
its interpolation weights to 1/32; ours are exact doubles, so this compares
throughput, not pixels.
"""

import sys
import time

import cv2
import numpy as np

from zarvel_rs import _core_parallel as core

REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 5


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


def main():
    src = photo(4000, 3000)
    h, w = src.shape[:2]
    im = core.Image.frombytes("RGB", (w, h), src.tobytes())
    mp = w * h / 1e6
    # Output -> source: a 30 degree turn about the centre, slightly enlarged.
    affine = cv2.getRotationMatrix2D((w / 2, h / 2), 30, 0.9)
    a6 = [float(v) for v in affine.ravel()]
    persp = np.array([[0.9, 0.12, 40.0], [-0.08, 1.05, 30.0], [2e-5, -1.5e-5, 1.0]])
    p8 = [float(v) for v in persp.ravel()[:8]]
    print(f"{'transform 4000x3000 RGB (Mpx/s)':<34} {'ours':>10} {'OpenCV':>10} {'ratio':>9}")
    for name, resample, interp in [("bilinear", 2, cv2.INTER_LINEAR), ("bicubic", 3, cv2.INTER_CUBIC)]:
        flags = interp | cv2.WARP_INVERSE_MAP
        ours = best(lambda: im.transform((w, h), 0, a6, resample).load())
        theirs = best(lambda: cv2.warpAffine(src, affine, (w, h), flags=flags))
        print(f"{'affine ' + name:<34} {mp / ours:10.1f} {mp / theirs:10.1f} {theirs / ours:8.2f}x")
        ours = best(lambda: im.transform((w, h), 2, p8, resample).load())
        theirs = best(lambda: cv2.warpPerspective(src, persp, (w, h), flags=flags))
        print(f"{'perspective ' + name:<34} {mp / ours:10.1f} {mp / theirs:10.1f} {theirs / ours:8.2f}x")
    print(f"(ratio = OpenCV time / our time; {cv2.getNumThreads()} OpenCV threads)")


if __name__ == "__main__":
    main()
