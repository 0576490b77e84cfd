"""Point operations next to OpenCV on the same data (not a test).

Writes one 4000x3000 RGB image, runs bench/point_bench (our kernels, one thread and all
cores) on it and times the matching OpenCV calls on the same array:

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target point_bench
    python bench/point_compare.py [build/bench/bench/point_bench]

Ratios are OpenCV's time over ours: above 1.0 we are faster.
"""

import sys

import cv2
import numpy as np
from peers import ours_times, print_table, random_image, raw_files

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/point_bench"


def main():
    image = random_image()
    lut = (255 - np.arange(256)).astype(np.uint8)
    mask = np.full_like(image, 0xE0)
    # The "F" image the bench builds: a quarter of the first band as floats.
    fimage = image[:, :, 0].astype(np.float32) * np.float32(0.25)
    ones = np.ones_like(fimage)
    peers = {
        "invert": lambda: cv2.bitwise_not(image),
        "lut": lambda: cv2.LUT(image, lut),
        "grayscale": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2GRAY),
        "posterize": lambda: cv2.bitwise_and(image, mask),
        "equalize": lambda: [cv2.equalizeHist(image[:, :, c]) for c in range(3)],
        "histogram": lambda: [cv2.calcHist([image], [c], None, [256], [0, 256]) for c in range(3)],
        "point_f": lambda: cv2.scaleAdd(fimage, 2.0, ones),
    }
    with raw_files(image) as paths:
        ours = ours_times(BINARY, *paths)
    print_table(ours, peers)


if __name__ == "__main__":
    main()
