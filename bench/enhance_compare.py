"""The enhancers next to OpenCV on the same data (not a test).

Writes one 4000x3000 RGB image, runs bench/enhance_bench (one thread and all cores) on it and
times OpenCV calls doing the same work on the same array:

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target enhance_bench
    python bench/enhance_compare.py [build/bench/bench/enhance_bench]

brightness: convertScaleAbs; contrast: the grey mean, then convertScaleAbs around it;
saturation: the grey plane, then addWeighted with it; sharpness: filter2D with the 3x3
smoothing kernel, then addWeighted. Ratios are OpenCV's time over ours: above 1.0 we are faster.
"""

import sys

import cv2
import numpy as np
from peers import ours_times, print_table, random_image, raw_files

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/enhance_bench"
SMOOTH = np.array([[1, 1, 1], [1, 5, 1], [1, 1, 1]], np.float32) / 13


def contrast(image):
    mean = cv2.mean(cv2.cvtColor(image, cv2.COLOR_RGB2GRAY))[0]
    return cv2.convertScaleAbs(image, alpha=1.5, beta=-0.5 * mean)


def saturation(image):
    grey = cv2.cvtColor(cv2.cvtColor(image, cv2.COLOR_RGB2GRAY), cv2.COLOR_GRAY2RGB)
    return cv2.addWeighted(image, 0.5, grey, 0.5, 0)


def sharpness(image):
    return cv2.addWeighted(image, 2.0, cv2.filter2D(image, -1, SMOOTH), -1.0, 0)


def main():
    image = random_image()
    peers = {
        "brightness": lambda: cv2.convertScaleAbs(image, alpha=0.7),
        "contrast": lambda: contrast(image),
        "saturation": lambda: saturation(image),
        "sharpness": lambda: sharpness(image),
    }
    with raw_files(image) as paths:
        ours = ours_times(BINARY, *paths)
    print_table(ours, peers)


if __name__ == "__main__":
    main()
