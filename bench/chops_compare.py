"""Channel operations next to OpenCV on 4000x3000 RGB data (not a test).

Writes two random RGB images, runs bench/chops_bench on them (our executors, one thread and
all cores) and times cv2.add, cv2.multiply (with scale 1/255, which rounds where ours
truncates) and cv2.absdiff on the same arrays; screen has no OpenCV call and is timed
against cv2.multiply:

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target chops_bench
    python bench/chops_compare.py [build/bench/bench/chops_bench]

Ratios are OpenCV's time over ours: above 1.0 we are faster.
"""

import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/chops_bench"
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
    a = rng.integers(0, 256, size=(H, W, 3), dtype=np.uint8)
    b = rng.integers(0, 256, size=(H, W, 3), dtype=np.uint8)
    with tempfile.TemporaryDirectory() as tmp:
        pa, pb = os.path.join(tmp, "a.rgb"), os.path.join(tmp, "b.rgb")
        a.tofile(pa)
        b.tofile(pb)
        out = subprocess.run([BINARY, pa, pb], check=True, capture_output=True, text=True).stdout
    ours = {}
    for line in out.splitlines():
        name, one, every = line.split()
        ours[name] = (float(one), float(every))
    peers = {
        "add": ("cv2.add", lambda: cv2.add(a, b)),
        "multiply": ("cv2.multiply", lambda: cv2.multiply(a, b, scale=1.0 / 255)),
        "difference": ("cv2.absdiff", lambda: cv2.absdiff(a, b)),
        "screen": ("cv2.multiply", lambda: cv2.multiply(a, b, scale=1.0 / 255)),
    }
    for name, (one, every) in ours.items():
        if name not in peers:
            print(f"{name:12s} ours {one:8.2f} {every:8.2f}")
            continue
        label, fn = peers[name]
        cv2.setNumThreads(1)
        cv_one = best(fn)
        cv2.setNumThreads(-1)
        cv_all = best(fn)
        print(f"{name:12s} ours {one:8.2f} {every:8.2f}  {label:13s} {cv_one:8.2f} {cv_all:8.2f}"
              f"  ratio {cv_one / one:5.2f} {cv_all / every:5.2f}")


if __name__ == "__main__":
    main()
