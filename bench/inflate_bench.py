#!/usr/bin/env python3
"""Inflate throughput of the codec library next to Python's zlib.decompress on the same data.

Build first:  cmake -S . -B /tmp/build-bench -G Ninja -DZARVEL_PYTHON=OFF -DZARVEL_BENCH=ON
              cmake --build /tmp/build-bench --target inflate_bench
Run:          python3 bench/inflate_bench.py /tmp/build-bench/bench/inflate_bench
"""
import os
import random
import subprocess
import sys
import tempfile
import time
import zlib


def png_like(width, height, rng):
    # Filtered rows of a smooth RGB image with noise, as a PNG encoder would hand to zlib.
    out = bytearray()
    for y in range(height):
        out.append(1 if y % 3 else 2)
        row = bytearray(width * 3)
        for i in range(width * 3):
            row[i] = (rng.randint(0, 6) if rng.random() < 0.9 else rng.randint(0, 255))
        out += row
    return bytes(out)


def smooth_photo(width, height):
    # Typical PNG input: a smooth picture with mild sensor noise, Sub-filtered row by row.
    import numpy as np
    g = np.random.default_rng(7)
    y, x = np.mgrid[0:height, 0:width]
    base = 128 + 60 * np.sin(x / 57.0) * np.cos(y / 43.0) + 0.05 * x - 0.03 * y
    img = np.stack([base, base * 0.8 + 20, 255 - base], axis=-1) + g.normal(0, 2.0, (height, width, 3))
    rows = np.clip(img, 0, 255).astype(np.uint8).reshape(height, width * 3)
    sub = rows.copy()
    sub[:, 3:] = rows[:, 3:] - rows[:, :-3]
    return np.concatenate([np.ones((height, 1), np.uint8), sub], axis=1).tobytes()


def photo_like(width, height, rng):
    out = bytearray()
    for y in range(height):
        out.append(4)
        out += bytes((x * 7 + y * 3 + rng.randint(-20, 20)) & 0xFF for x in range(width * 3))
    return bytes(out)


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "/tmp/build-bench/bench/inflate_bench"
    rng = random.Random(1)
    cases = {
        "smooth photo, level 6": zlib.compress(smooth_photo(1600, 1200), 6),
        "noisy rows, level 6": zlib.compress(png_like(1200, 1600, rng), 6),
        "gradient rows, level 6": zlib.compress(photo_like(1000, 1200, rng), 6),
        "text, level 9": zlib.compress((b"the quick brown fox jumps over the lazy dog " * 200000), 9),
    }
    with tempfile.TemporaryDirectory() as tmp:
        for name, comp in cases.items():
            raw = zlib.decompress(comp)
            best = min(_time(lambda: zlib.decompress(comp)) for _ in range(10))
            path = os.path.join(tmp, "data.zz")
            with open(path, "wb") as f:
                f.write(comp)
            ours = subprocess.run([exe, path, str(len(raw)), "10"], capture_output=True, text=True, check=True)
            print(f"{name:28s} {len(raw) / 1e6:7.1f} MB out   tarnwick {float(ours.stdout):7.1f} MB/s"
                  f"   zlib.decompress {len(raw) / best / 1e6:7.1f} MB/s")


def _time(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


if __name__ == "__main__":
    main()
