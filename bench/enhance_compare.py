"""The enhancers next to OpenCV on the same data (not a test).

Writes one 4000x3000 RGB image, runs bench/enhance_bench (one thread and all cores) on it and
times OpenCV calls doing the same work on the same array:

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target enhance_bench
    python bench/enhance_compare.py [build/bench/bench/enhance_bench]

brightness: convertScaleAbs; contrast: the grey mean, then convertScaleAbs around it;
saturation: the grey plane, then addWeighted with it; sharpness: filter2D with the 3x3
smoothing kernel, then addWeighted. Ratios are OpenCV's time over ours: above 1.0 we are faster.
"""

import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/enhance_bench"
W, H = 4000, 3000
SMOOTH = np.array([[1, 1, 1], [1, 5, 1], [1, 1, 1]], np.float32) / 13


def best(fn, repeats=5):
    fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times) * 1000.0


def contrast(image):
    mean = cv2.mean(cv2.cvtColor(image, cv2.COLOR_RGB2GRAY))[0]
    return cv2.convertScaleAbs(image, alpha=1.5, beta=-0.5 * mean)


def saturation(image):
    grey = cv2.cvtColor(cv2.cvtColor(image, cv2.COLOR_RGB2GRAY), cv2.COLOR_GRAY2RGB)
    return cv2.addWeighted(image, 0.5, grey, 0.5, 0)


def sharpness(image):
    return cv2.addWeighted(image, 2.0, cv2.filter2D(image, -1, SMOOTH), -1.0, 0)


def main():
    image = np.random.default_rng(7).integers(0, 256, size=(H, W, 3), dtype=np.uint8)
    peers = {
        "brightness": lambda: cv2.convertScaleAbs(image, alpha=0.7),
        "contrast": lambda: contrast(image),
        "saturation": lambda: saturation(image),
        "sharpness": lambda: sharpness(image),
    }
    with tempfile.NamedTemporaryFile(suffix=".rgb", delete=False) as f:
        f.write(image.tobytes())
        path = f.name
    try:
        out = subprocess.run([BINARY, path], check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    ours = {name: (float(one), float(all_)) for name, one, all_ in (line.split() for line in out.splitlines())}
    print(f"{'case':12} {'ours 1t':>9} {'cv2 1t':>9} {'ratio':>6}   {'ours all':>9} {'cv2 all':>9} {'ratio':>6}")
    for name, (one, all_) in ours.items():
        cv2.setNumThreads(1)
        p1 = best(peers[name])
        cv2.setNumThreads(os.cpu_count() or 1)
        pa = best(peers[name])
        print(f"{name:12} {one:9.2f} {p1:9.2f} {p1 / one:6.2f}   {all_:9.2f} {pa:9.2f} {pa / all_:6.2f}")


if __name__ == "__main__":
    main()
