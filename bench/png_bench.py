#!/usr/bin/env python3
"""PNG decode throughput of the codec library on synthetic photos, one file per row filter and
one written by OpenCV, next to OpenCV's cv2.imdecode of the same file (one thread each).

Build first:  cmake -S . -B /tmp/build-bench -G Ninja -DZARVEL_PYTHON=OFF -DZARVEL_BENCH=ON
              cmake --build /tmp/build-bench --target png_bench
Run:          python3 bench/png_bench.py /tmp/build-bench/bench/png_bench
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import cv2
import numpy as np


def photo(width, height):
    g = np.random.default_rng(3)
    y, x = np.mgrid[0:height, 0:width]
    base = 128 + 60 * np.sin(x / 57.0) * np.cos(y / 43.0) + 0.05 * x - 0.03 * y
    img = np.stack([base, base * 0.8 + 20, 255 - base], axis=-1) + g.normal(0, 2.0, (height, width, 3))
    return np.clip(img, 0, 255).astype(np.uint8).reshape(height, width * 3)


def filtered(rows, ftype, unit=3):
    r = rows.astype(np.int16)
    a = np.zeros_like(r)
    a[:, unit:] = r[:, :-unit]
    b = np.zeros_like(r)
    b[1:] = r[:-1]
    c = np.zeros_like(r)
    c[1:, unit:] = r[:-1, :-unit]
    if ftype == 0:
        pred = np.zeros_like(r)
    elif ftype == 1:
        pred = a
    elif ftype == 2:
        pred = b
    elif ftype == 3:
        pred = (a + b) // 2
    else:
        p = a + b - c
        pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
        pred = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
    res = ((r - pred) & 0xFF).astype(np.uint8)
    return np.concatenate([np.full((rows.shape[0], 1), ftype, np.uint8), res], axis=1).tobytes()


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def opencv_mbs(png, pixel_bytes, repeats=5):
    buf = np.frombuffer(png, np.uint8)
    cv2.imdecode(buf, cv2.IMREAD_UNCHANGED)
    best = 1e30
    for _ in range(repeats):
        t = time.perf_counter()
        cv2.imdecode(buf, cv2.IMREAD_UNCHANGED)
        best = min(best, time.perf_counter() - t)
    return pixel_bytes / best / 1e6


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "/tmp/build-bench/bench/png_bench"
    cv2.setNumThreads(1)
    w, h = 4000, 3000
    rows = photo(w, h)
    files = []
    for ftype, name in enumerate(["none", "sub", "up", "average", "paeth"]):
        files.append((f"filter {name}", b"\x89PNG\r\n\x1a\n"
                      + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                      + chunk(b"IDAT", zlib.compress(filtered(rows, ftype), 6)) + chunk(b"IEND", b"")))
    files.append(("written by OpenCV", cv2.imencode(".png", rows.reshape(h, w, 3))[1].tobytes()))
    print(f"RGB {w}x{h} (MB/s of pixels)  {'ours':>8} {'OpenCV':>8} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        for name, png in files:
            path = os.path.join(tmp, "bench.png")
            with open(path, "wb") as f:
                f.write(png)
            out = subprocess.run([exe, path, "5"], capture_output=True, text=True, check=True)
            ours = float(out.stdout)
            cv = opencv_mbs(png, w * h * 3)
            print(f"{name:<30} {ours:8.1f} {cv:8.1f} {ours / cv:7.2f}x")


if __name__ == "__main__":
    main()
