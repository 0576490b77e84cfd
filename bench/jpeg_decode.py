#!/usr/bin/env python3
"""JPEG decode throughput of the codec library next to Debian's djpeg on the same files:
4000x3000 photos at quality 75 in 4:2:0, 4:2:2 and 4:4:4 and a 1024x1024 grayscale one, all
written by cjpeg. Ours runs twice: the fused one-pass decoders (the default route) and the
general path alone. MB/s counts decoded pixel bytes; djpeg writes its PNM to /dev/null (best of
the runs, wall time of the whole process, so its start-up counts against it).

Build first:  cmake -S . -B /tmp/build-bench -G Ninja -DZARVEL_PYTHON=OFF -DZARVEL_BENCH=ON
              cmake --build /tmp/build-bench --target jpeg_decode
Run:          python3 bench/jpeg_decode.py /tmp/build-bench/bench/jpeg_decode
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def photo(width, height, channels):
    g = np.random.default_rng(5)
    y, x = np.mgrid[0:height, 0:width]
    base = 128 + 60 * np.sin(x / 57.0) * np.cos(y / 43.0) + 0.01 * x - 0.01 * y
    planes = [base, base * 0.8 + 20, 255 - base][:channels]
    img = np.stack(planes, axis=-1) + g.normal(0, 4.0, (height, width, channels))
    return np.clip(img, 0, 255).astype(np.uint8)


def pnm(path, img):
    h, w, c = img.shape
    with open(path, "wb") as f:
        f.write(b"P%d\n%d %d\n255\n" % (6 if c == 3 else 5, w, h))
        f.write(img.tobytes())


def djpeg_mbs(path, pixel_bytes, env, runs=5):
    best = 1e30
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(["djpeg", "-dct", "int", "-outfile", os.devnull, path], env=env, check=True)
        best = min(best, time.perf_counter() - t0)
    return pixel_bytes / best / 1e6


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "/tmp/build-bench/bench/jpeg_decode"
    cases = [("4000x3000 4:2:0 q75", 4000, 3000, 3, ["-sample", "2x2", "-quality", "75"]),
             ("4000x3000 4:2:2 q75", 4000, 3000, 3, ["-sample", "2x1", "-quality", "75"]),
             ("4000x3000 4:4:4 q75", 4000, 3000, 3, ["-sample", "1x1", "-quality", "75"]),
             ("1024x1024 gray q75", 1024, 1024, 1, ["-grayscale", "-quality", "75"])]
    with tempfile.TemporaryDirectory() as tmp:
        for name, w, h, c, args in cases:
            src = os.path.join(tmp, "src.pnm")
            jpg = os.path.join(tmp, "bench.jpg")
            pnm(src, photo(w, h, c))
            subprocess.run(["cjpeg"] + args + ["-outfile", jpg, src], check=True)
            fused = float(subprocess.run([exe, jpg, "5"], capture_output=True, text=True, check=True).stdout)
            general = float(subprocess.run([exe, jpg, "5", "general"], capture_output=True, text=True,
                                           check=True).stdout)
            simd = djpeg_mbs(jpg, w * h * c, dict(os.environ))
            plain = djpeg_mbs(jpg, w * h * c, dict(os.environ, JSIMD_FORCENONE="1"))
            print(f"{name:20s} fused {fused:7.1f} MB/s   general {general:7.1f} MB/s (fused/general "
                  f"{fused / general:.2f})   djpeg {simd:7.1f} MB/s (fused/djpeg {fused / simd:.2f}, "
                  f"general/djpeg {general / simd:.2f})   djpeg without SIMD {plain:7.1f} MB/s "
                  f"(fused/that {fused / plain:.2f})")


if __name__ == "__main__":
    main()
