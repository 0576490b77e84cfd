#!/usr/bin/env python3
"""TIFF LZW decode time of the codec library next to OpenCV (cv2.imdecode) on the same files.

A 4000x3000 RGB photo is written uncompressed, then recompressed by tiffcp with LZW, without
and with the horizontal predictor. Both sides run on one thread.

Build first:  cmake -S . -B /tmp/build-bench -G Ninja -DZARVEL_PYTHON=OFF -DZARVEL_BENCH=ON
              cmake --build /tmp/build-bench --target tiff_lzw_bench
Run:          python3 bench/tiff_lzw_bench.py /tmp/build-bench/bench/tiff_lzw_bench [repeats]
"""
import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np


def photo(width, height):
    g = np.random.default_rng(3)
    y, x = np.mgrid[0:height, 0:width]
    base = 128 + 60 * np.sin(x / 57.0) * np.cos(y / 43.0) + 0.05 * x - 0.03 * y
    img = np.stack([base, base * 0.8 + 20, 255 - base], axis=-1) + g.normal(0, 2.0, (height, width, 3))
    return np.clip(img, 0, 255).astype(np.uint8)


def best_cv(data, repeats):
    buf = np.frombuffer(data, np.uint8)
    cv2.imdecode(buf, cv2.IMREAD_UNCHANGED)
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        cv2.imdecode(buf, cv2.IMREAD_UNCHANGED)
        times.append(time.perf_counter() - t)
    return min(times) * 1e3


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "/tmp/build-bench/bench/tiff_lzw_bench"
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cv2.setNumThreads(1)
    w, h = 4000, 3000
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.tif")
        cv2.imwrite(raw, photo(w, h)[:, :, ::-1], [cv2.IMWRITE_TIFF_COMPRESSION, 1])
        print(f"{'RGB 4000x3000':<26} {'ours ms':>9} {'OpenCV ms':>10} {'ratio':>7}")
        for label, scheme in [("LZW", "lzw"), ("LZW + predictor", "lzw:2")]:
            path = os.path.join(tmp, scheme.replace(":", "_") + ".tif")
            subprocess.run(["tiffcp", "-c", scheme, "-r", "16", raw, path], check=True)
            with open(path, "rb") as f:
                data = f.read()
            ours = float(subprocess.run([exe, path, str(repeats)], capture_output=True, text=True,
                                        check=True).stdout)
            cv = best_cv(data, repeats)
            print(f"{label:<26} {ours:9.1f} {cv:10.1f} {cv / ours:7.2f}x")


if __name__ == "__main__":
    main()
