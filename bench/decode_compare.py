#!/usr/bin/env python3
"""Opening and loading files through the module next to cv2.imread of the same files.

A 4000x3000 RGB photo as a PNG written by OpenCV, a Paeth-filtered PNG, and TIFFs that tiffcp
compressed with LZW without and with the predictor. OpenCV runs on one thread; so does our
decoding (the codecs decode on the calling thread).

Run:  PYTHONPATH=build/dev/stage python3 bench/decode_compare.py [repeats]
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import cv2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from png_bench import chunk, filtered, photo  # noqa: E402

from zarvel_rs import _core_parallel as core  # noqa: E402

REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 5


def best(fn):
    fn()
    times = []
    for _ in range(REPEATS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    cv2.setNumThreads(1)
    w, h = 4000, 3000
    rows = photo(w, h)
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        path = os.path.join(tmp, "opencv.png")
        cv2.imwrite(path, rows.reshape(h, w, 3)[:, :, ::-1])
        files.append(("PNG written by OpenCV", path))
        path = os.path.join(tmp, "paeth.png")
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(filtered(rows, 4), 6)) + chunk(b"IEND", b""))
        files.append(("PNG Paeth, level 6", path))
        raw = os.path.join(tmp, "raw.tif")
        cv2.imwrite(raw, rows.reshape(h, w, 3)[:, :, ::-1], [cv2.IMWRITE_TIFF_COMPRESSION, 1])
        for label, scheme in [("TIFF LZW", "lzw"), ("TIFF LZW + predictor", "lzw:2")]:
            path = os.path.join(tmp, scheme.replace(":", "_") + ".tif")
            subprocess.run(["tiffcp", "-c", scheme, raw, path], check=True)
            files.append((label, path))
        print(f"{'RGB 4000x3000, open + load':<28} {'ours ms':>8} {'OpenCV ms':>10} {'ratio':>7}")
        for label, path in files:
            ours = best(lambda: core.Image.open(path).load())
            cv = best(lambda: cv2.imread(path, cv2.IMREAD_UNCHANGED))
            print(f"{label:<28} {ours * 1e3:8.1f} {cv * 1e3:10.1f} {cv / ours:7.2f}x")


if __name__ == "__main__":
    main()
