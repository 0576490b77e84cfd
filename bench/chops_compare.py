"""Channel operations next to OpenCV on 4000x3000 RGB data (not a test).

Writes two random RGB images, runs bench/chops_bench on them (our executors, one thread and
all cores) and times cv2.add, cv2.multiply (with scale 1/255, which rounds where ours
truncates) and cv2.absdiff on the same arrays; screen has no OpenCV call and is timed
against cv2.multiply:

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target chops_bench
    python bench/chops_compare.py [build/bench/bench/chops_bench]

Ratios are OpenCV's time over ours: above 1.0 we are faster.
"""

import sys

import cv2
from peers import ours_times, print_table, random_image, raw_files

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/chops_bench"


def main():
    a, b = random_image(seed=7), random_image(seed=8)
    with raw_files(a, b) as paths:
        ours = ours_times(BINARY, *paths)
    peers = {
        "add": lambda: cv2.add(a, b),
        "multiply": lambda: cv2.multiply(a, b, scale=1.0 / 255),
        "difference": lambda: cv2.absdiff(a, b),
        "screen": lambda: cv2.multiply(a, b, scale=1.0 / 255),
    }
    print_table(ours, peers)


if __name__ == "__main__":
    main()
