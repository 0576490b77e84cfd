"""Compositing next to OpenCV on 4000x3000 RGBA data (not a test).

Runs bench/composite_bench (our executors, one thread and all cores) and times
cv2.addWeighted on images of the same size and layout:

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target composite_bench
    python bench/composite_compare.py [build/bench/bench/composite_bench]

Ratios are OpenCV's time over ours: above 1.0 we are faster.
"""

import subprocess
import sys
import time

import cv2
import numpy as np

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/composite_bench"
W, H = 4000, 3000


def best(fn, repeats=5):
    fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times) * 1000.0


def main():
    rng = np.random.default_rng(7)
    a = rng.integers(0, 256, size=(H, W, 4), dtype=np.uint8)
    b = rng.integers(0, 256, size=(H, W, 4), dtype=np.uint8)
    out = subprocess.run([BINARY], check=True, capture_output=True, text=True).stdout
    ours = {}
    for line in out.splitlines():
        name, one, every = line.split()
        ours[name] = (float(one), float(every))
    cv2.setNumThreads(1)
    cv_one = best(lambda: cv2.addWeighted(a, 0.7, b, 0.3, 0.0))
    cv2.setNumThreads(-1)
    cv_all = best(lambda: cv2.addWeighted(a, 0.7, b, 0.3, 0.0))
    print(f"cv2.addWeighted {cv_one:.2f} {cv_all:.2f}")
    for name, (one, every) in ours.items():
        print(f"{name:16s} ours {one:8.2f} {every:8.2f}  ratio {cv_one / one:5.2f} {cv_all / every:5.2f}")


if __name__ == "__main__":
    main()
