"""The SIMD back end next to OpenCV on the same data (not a test).

Writes one 4000x3000 RGB image, runs bench/simd_bench on it and times the matching
OpenCV calls on the same array, on one thread and on all cores:

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target simd_bench
    python bench/simd_compare.py [build/bench/bench/simd_bench]

Ratios are the peer's time over the SIMD back end's: above 1.0 SIMD is faster. The
operation table lists only what the SIMD back end admits, each with the CPU back end's
time beside it (one thread and all cores); it grows as adapters are registered.
"""

import sys

import cv2
import numpy as np
from peers import H, cv2_times, random_image, raw_files, run_bench

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/simd_bench"


def main():
    image = random_image()
    other = random_image(seed=11)
    uniform = np.full_like(image, 77)
    lut = (255 - np.arange(256)).astype(np.uint8)
    lut3 = np.stack([((np.arange(256) * (c + 1)) ^ 0x35) & 0xFF for c in range(3)], axis=1).astype(np.uint8)
    lut3 = lut3.reshape(256, 1, 3)
    affine = ((5 + 2 * np.arange(256)) & 0xFF).astype(np.uint8)
    mask = np.full_like(image, 0xE0)
    dst = np.empty_like(image)
    x = 255 - np.arange(256)
    x = x & 0xE0
    fold = np.where(x >= 128, 255 - x, x).astype(np.uint8)
    solarize = np.where(np.arange(256) >= 128, 255 - np.arange(256), np.arange(256)).astype(np.uint8)
    grey3 = cv2.cvtColor(cv2.cvtColor(image, cv2.COLOR_RGB2GRAY), cv2.COLOR_GRAY2RGB)
    h, w = image.shape[:2]
    turn = cv2.getRotationMatrix2D((w / 2, h / 2), 30, 1)
    big = (int(np.ceil(w * np.cos(np.pi / 6) + h / 2)), int(np.ceil(w / 2 + h * np.cos(np.pi / 6))))
    turn_big = turn.copy()
    turn_big[:, 2] += ((big[0] - w) / 2, (big[1] - h) / 2)
    inverse = cv2.WARP_INVERSE_MAP
    shear = np.array([[0.9, 0.1, 10], [-0.1, 0.9, 20]])
    scale = np.array([[1.1, 0, 5], [0, 1.1, 5]])
    tilt = np.array([[1, 0.05, 0], [0.02, 1, 0], [1e-5, 1e-5, 1]])
    corners = np.float32([[0, 0], [w, 0], [w, h], [0, h]])
    quad = cv2.getPerspectiveTransform(corners, np.float32([[0, 0], [3900, 100], [4000, 2900], [100, 3000]]))
    # The mesh as remap tables, built once: each 4 x 4 box reads a slightly larger quad.
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32) + 0.5
    map_x, map_y = xs * 1.01 - 20, ys * 1.01 - 10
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
        "solarize": lambda: cv2.LUT(image, solarize),
        "lut": lambda: cv2.LUT(image, lut),
        "lut3": lambda: cv2.LUT(image, lut3),
        "lut_affine": lambda: cv2.LUT(image, affine),
        "autocontrast": lambda: cv2.normalize(image, None, 0, 255, cv2.NORM_MINMAX),
        "equalize": lambda: [cv2.equalizeHist(image[:, :, c]) for c in range(3)],
        "crop": lambda: image[100:2900, 100:3900].copy(),
        "point_fold": lambda: cv2.LUT(image, fold),
        "brightness": lambda: cv2.convertScaleAbs(image, alpha=1.3),
        "contrast": lambda: cv2.convertScaleAbs(image, alpha=1.3, beta=-40),
        "saturation": lambda: cv2.addWeighted(image, 1.3, grey3, -0.3, 0),
        "convert_l": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2GRAY),
        "convert_rgba": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2RGBA),
        "convert_ycbcr": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2YCrCb),
        "convert_hsv": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2HSV_FULL),
        "grayscale": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2GRAY),
        "add": lambda: cv2.add(image, other),
        "add_scaled": lambda: cv2.addWeighted(image, 0.5, other, 0.5, 3),
        "subtract": lambda: cv2.subtract(image, other),
        "multiply": lambda: cv2.multiply(image, other, scale=1 / 255),
        "darker": lambda: cv2.min(image, other),
        "lighter": lambda: cv2.max(image, other),
        "difference": lambda: cv2.absdiff(image, other),
        "logical_and": lambda: cv2.bitwise_and(image, other),
        "logical_or": lambda: cv2.bitwise_or(image, other),
        "logical_xor": lambda: cv2.bitwise_xor(image, other),
        # The geometry columns show speed only: OpenCV samples at 1/32 pixel in integers.
        "rotate30_nearest": lambda: cv2.warpAffine(image, turn, (w, h), flags=cv2.INTER_NEAREST),
        "rotate30_nearest_expand": lambda: cv2.warpAffine(image, turn_big, big, flags=cv2.INTER_NEAREST),
        "rotate30_bilinear": lambda: cv2.warpAffine(image, turn, (w, h), flags=cv2.INTER_LINEAR),
        "rotate30_bilinear_expand": lambda: cv2.warpAffine(image, turn_big, big, flags=cv2.INTER_LINEAR),
        "affine_fixed": lambda: cv2.warpAffine(image, shear, (w, h), flags=cv2.INTER_NEAREST | inverse),
        "affine_f64": lambda: cv2.warpAffine(image, scale, (w, h), flags=cv2.INTER_NEAREST | inverse),
        "affine_bilinear": lambda: cv2.warpAffine(image, shear, (w, h), flags=cv2.INTER_LINEAR | inverse),
        "perspective": lambda: cv2.warpPerspective(image, tilt, (w, h), flags=cv2.INTER_NEAREST | inverse),
        "quad": lambda: cv2.warpPerspective(image, quad, (w, h), flags=cv2.INTER_NEAREST),
        "mesh4x4": lambda: cv2.remap(image, map_x, map_y, cv2.INTER_NEAREST),
        # FLIP_LEFT_RIGHT then ROTATE_90 is one TRANSPOSE.
        "pool_transpose_run": lambda: cv2.transpose(image),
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
    # cpu/simd: the CPU back end's time over the SIMD back end's (at least 0.95 wanted).
    print(f"{'operation':16} {'simd 1t':>8} {'cpu 1t':>8} {'cpu/simd':>8}   {'simd all':>8} {'cpu all':>8} {'cpu/simd':>8}"
          f"   {'cv2 1t':>8} {'cv2/simd':>8} {'cv2 all':>8} {'cv2/simd':>8}")
    for name, (simd1, simdall, cpu1, cpuall) in ops:
        row = f"{name:16} {simd1:8.2f} {cpu1:8.2f} {cpu1 / simd1:8.2f}   {simdall:8.2f} {cpuall:8.2f} {cpuall / simdall:8.2f}"
        if name in peers:
            one, all_ = cv2_times(peers[name])
            row += f"   {one:8.2f} {one / simd1:8.2f} {all_:8.2f} {all_ / simdall:8.2f}"
        print(row)


if __name__ == "__main__":
    main()
