"""Compositing next to OpenCV on 4000x3000 RGBA data (not a test).

Runs bench/composite_bench (our executors, one thread and all cores) and times
cv2.addWeighted on images of the same size and layout:

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target composite_bench
    python bench/composite_compare.py [build/bench/bench/composite_bench]

Ratios are OpenCV's time over ours: above 1.0 we are faster.
"""

import sys

import cv2
from peers import ours_times, print_table, random_image

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/composite_bench"


def main():
    a, b = random_image(4, seed=7), random_image(4, seed=8)
    ours = ours_times(BINARY)
    blend = lambda: cv2.addWeighted(a, 0.7, b, 0.3, 0.0)  # noqa: E731
    print_table(ours, {name: blend for name in ours}, width=16)


if __name__ == "__main__":
    main()
