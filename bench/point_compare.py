"""Point operations next to OpenCV on the same data (not a test).

Writes one 4000x3000 RGB image, runs bench/point_bench (our kernels, one thread and all
cores) on it and times the matching OpenCV calls on the same array:

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target point_bench
    python bench/point_compare.py [build/bench/bench/point_bench]

Ratios are OpenCV's time over ours: above 1.0 we are faster.
"""

import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/point_bench"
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
    image = rng.integers(0, 256, size=(H, W, 3), dtype=np.uint8)
    lut = (255 - np.arange(256)).astype(np.uint8)
    mask = np.full_like(image, 0xE0)
    # The "F" image the bench builds: a quarter of the first band as floats.
    fimage = image[:, :, 0].astype(np.float32) * np.float32(0.25)
    ones = np.ones_like(fimage)
    peers = {
        "lut": lambda: cv2.LUT(image, lut),
        "grayscale": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2GRAY),
        "posterize": lambda: cv2.bitwise_and(image, mask),
        "equalize": lambda: [cv2.equalizeHist(image[:, :, c]) for c in range(3)],
        "histogram": lambda: [cv2.calcHist([image], [c], None, [256], [0, 256]) for c in range(3)],
        "point_f": lambda: cv2.scaleAdd(fimage, 2.0, ones),
    }
    with tempfile.NamedTemporaryFile(suffix=".rgb", delete=False) as f:
        f.write(image.tobytes())
        path = f.name
    try:
        out = subprocess.run([BINARY, path], check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    ours = {name: (float(one), float(all_)) for name, one, all_ in (line.split() for line in out.splitlines())}
    print(f"{'case':14} {'ours 1t':>9} {'cv2 1t':>9} {'ratio':>6}   {'ours all':>9} {'cv2 all':>9} {'ratio':>6}")
    for name, (one, all_) in ours.items():
        if name not in peers:
            print(f"{name:14} {one:9.2f} {'-':>9} {'-':>6}   {all_:9.2f}")
            continue
        cv2.setNumThreads(1)
        p1 = best(peers[name])
        cv2.setNumThreads(os.cpu_count() or 1)
        pa = best(peers[name])
        print(f"{name:14} {one:9.2f} {p1:9.2f} {p1 / one:6.2f}   {all_:9.2f} {pa:9.2f} {pa / all_:6.2f}")


if __name__ == "__main__":
    main()
