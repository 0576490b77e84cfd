"""The SIMD back end next to OpenCV on the same data (not a test).

Writes one 4000x3000 RGB image, runs bench/simd_bench on it and times the matching
OpenCV calls on the same array, on one thread and on all cores:

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target simd_bench
    python bench/simd_compare.py [build/bench/bench/simd_bench]

Ratios are OpenCV's time over ours: above 1.0 we are faster. The operation table lists
only what the SIMD back end admits; it grows as adapters are registered.
"""

import sys

import cv2
import numpy as np
from peers import H, cv2_times, random_image, raw_files, run_bench

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/simd_bench"


def main():
    image = random_image()
    uniform = np.full_like(image, 77)
    lut = (255 - np.arange(256)).astype(np.uint8)
    mask = np.full_like(image, 0xE0)
    dst = np.empty_like(image)
    x = 255 - np.arange(256)
    x = x & 0xE0
    fold = np.where(x >= 128, 255 - x, x).astype(np.uint8)
    peers = {
        "copy": lambda: np.copyto(dst, image),
        "gather_band1": lambda: cv2.extractChannel(image, 1),
        "put_alpha": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2RGBA),
        "uniform_test": lambda: cv2.countNonZero(cv2.absdiff(uniform, 77).reshape(H, -1)) == 0,
        "invert": lambda: cv2.bitwise_not(image),
        "flip": lambda: cv2.flip(image, 0),
        "mirror": lambda: cv2.flip(image, 1),
        "rotate90": lambda: cv2.rotate(image, cv2.ROTATE_90_COUNTERCLOCKWISE),
        "posterize": lambda: cv2.bitwise_and(image, mask),
        "lut": lambda: cv2.LUT(image, lut),
        "crop": lambda: image[100:2900, 100:3900].copy(),
        # FLIP_LEFT_RIGHT then ROTATE_90 is one TRANSPOSE; the three point operations one table.
        "pool_transpose_run": lambda: cv2.transpose(image),
        "pool_point_fold": lambda: cv2.LUT(image, fold),
    }
    with raw_files(image) as paths:
        lines = run_bench(BINARY, *paths)
    utils, ops = [], []
    for kind, name, *values in lines:
        (utils if kind == "util" else ops).append((name, [float(v) for v in values]))

    print(f"{'utility':14} {'sse4.1':>9} {'scalar':>9}   {'cv2 1t':>9} {'ratio':>6}")
    for name, (sse, scalar) in utils:
        one, _ = cv2_times(peers[name])
        print(f"{name:14} {sse:9.2f} {scalar:9.2f}   {one:9.2f} {one / sse:6.2f}")
    print()
    if not ops:
        print("no operation is admitted by the SIMD back end yet")
        return
    print(f"{'operation':14} {'simd':>9} {'cpu 1t':>9} {'cpu all':>9}   {'cv2 1t':>9} {'ratio':>6} {'cv2 all':>9}")
    for name, (simd, cpu1, cpuall) in ops:
        if name not in peers:
            print(f"{name:14} {simd:9.2f} {cpu1:9.2f} {cpuall:9.2f}")
            continue
        one, all_ = cv2_times(peers[name])
        print(f"{name:14} {simd:9.2f} {cpu1:9.2f} {cpuall:9.2f}   {one:9.2f} {one / simd:6.2f} {all_:9.2f}")


if __name__ == "__main__":
    main()
