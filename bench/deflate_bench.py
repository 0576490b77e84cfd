#!/usr/bin/env python3
"""zlib writer throughput at levels 1 and 6 to 9 next to Python's zlib.compress and zlib-ng at the same levels.

Build first:  cmake -S . -B /tmp/build-bench -G Ninja -DZARVEL_PYTHON=OFF -DZARVEL_BENCH=ON
              cmake --build /tmp/build-bench --target deflate_bench
Run:          python3 bench/deflate_bench.py /tmp/build-bench/bench/deflate_bench [repeats]

The inputs are PNG-style filtered rows (a filter byte, then the row) of two
synthetic 2000 x 1500 RGB images: a photo (smooth shading plus sensor-like
noise, Sub-filtered) and a graphic (flat shapes and thin lines, Up-filtered).
Rates are MB/s of input bytes; ours feeds one row at a time, zlib.compress
takes the whole buffer at once, zlib-ng (PyPI `zlib-ng`, filtered strategy,
memLevel 9) is fed one compress() call per row as our engine is, so its output
is the one ours follows. Sizes are compressed bytes, ours / zlib.
"""
import os
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np

try:
    from zlib_ng import zlib_ng
except ImportError:  # the column is left out
    zlib_ng = None

W, H = 2000, 1500
LEVELS = (1, 6, 7, 8, 9)


def photo_rows():
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:H, 0:W].astype(np.float64)
    base = 128 + 60 * np.sin(x / 57.0) * np.cos(y / 43.0) + 0.02 * x - 0.01 * y
    planes = [base, base * 0.8 + 20, 255 - base]
    img = np.stack([np.clip(p + rng.normal(0, 2.0, p.shape), 0, 255) for p in planes], axis=-1)
    rows = img.astype(np.uint8).reshape(H, W * 3)
    sub = rows.copy()
    sub[:, 3:] = rows[:, 3:] - rows[:, :-3]  # Sub filter, wrapping
    return np.concatenate([np.ones((H, 1), np.uint8), sub], axis=1).tobytes()


def graphic_rows():
    img = np.full((H, W, 3), 245, np.uint8)
    img[200:700, 300:1100] = (200, 30, 30)
    img[900:1400, 1200:1900] = (30, 90, 200)
    img[::50, :] = (0, 0, 0)
    img[:, ::80] = (60, 60, 60)
    rows = img.reshape(H, W * 3)
    up = rows.copy()
    up[1:] = rows[1:] - rows[:-1]  # Up filter, wrapping
    return np.concatenate([np.full((H, 1), 2, np.uint8), up], axis=1).tobytes()


def best(f, repeats):
    t = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "/tmp/build-bench/bench/deflate_bench"
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    row_len = W * 3 + 1
    print(f"{'input':8} {'level':>5} {'ours MB/s':>10} {'zlib MB/s':>10} {'speed ours/zlib':>16} {'size ours/zlib':>22}"
          f" {'zlib-ng MB/s':>13} {'ours/zlib-ng':>13}")
    with tempfile.TemporaryDirectory() as d:
        for name, data in (("photo", photo_rows()), ("graphic", graphic_rows())):
            src = os.path.join(d, name)
            with open(src, "wb") as f:
                f.write(data)
            for level in LEVELS:
                out = os.path.join(d, f"{name}.{level}.z")
                line = subprocess.run([exe, src, str(row_len), str(level), out, str(repeats)], check=True,
                                      capture_output=True, text=True).stdout
                ours = float(line.split(":")[1].split("MB/s")[0])
                with open(out, "rb") as f:
                    stream = f.read()
                assert zlib.decompress(stream) == data
                ref = zlib.compress(data, level)
                t = best(lambda: zlib.compress(data, level), repeats)
                theirs = len(data) / t / 1e6
                ng = ""
                if zlib_ng is not None:
                    def per_row():
                        c = zlib_ng.compressobj(level, zlib_ng.DEFLATED, 15, 9, zlib_ng.Z_FILTERED)
                        parts = [c.compress(data[k:k + row_len]) for k in range(0, len(data), row_len)]
                        return b"".join(parts) + c.flush()
                    rate = len(data) / best(per_row, repeats) / 1e6
                    ng = f" {rate:13.1f} {ours / rate:13.2f}"
                print(f"{name:8} {level:5} {ours:10.1f} {theirs:10.1f} {ours / theirs:16.2f} "
                      f"{len(stream):>10}/{len(ref):<10}{ng}")


if __name__ == "__main__":
    main()
