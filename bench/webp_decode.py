#!/usr/bin/env python3
"""WebP decode time of the codec library beside Debian's dwebp: lossless 2000 x 2000 images and a
lossy 4000 x 3000 photo at quality 75.

Both decoders see the same files, written by cwebp (-lossless, or -q 75) from a synthetic photo
and a synthetic graphic; dwebp's own decode timer (-v) is read, so neither side counts file output.

Build first:  cmake -S . -B /tmp/build-bench -G Ninja -DZARVEL_PYTHON=OFF -DZARVEL_BENCH=ON
              cmake --build /tmp/build-bench --target webp_decode
Run:          python3 bench/webp_decode.py /tmp/build-bench/bench/webp_decode
"""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np


def photo(w, h):
    g = np.random.default_rng(3)
    y, x = np.mgrid[0:h, 0:w]
    base = 128 + 60 * np.sin(x / 57.0) * np.cos(y / 43.0) + 0.05 * x - 0.03 * y
    img = np.stack([base, base * 0.8 + 20, 255 - base], axis=-1) + g.normal(0, 2.0, (h, w, 3))
    return np.clip(img, 0, 255).astype(np.uint8)


def graphic(w, h):
    g = np.random.default_rng(5)
    img = np.full((h, w, 3), 235, np.uint8)
    for _ in range(400):
        x0, y0 = g.integers(0, w), g.integers(0, h)
        x1, y1 = min(w, x0 + g.integers(10, 300)), min(h, y0 + g.integers(10, 300))
        img[y0:y1, x0:x1] = g.integers(0, 256, 3)
    for i in range(0, h, 37):  # text-like rows of small marks
        img[i:i + 3, ::7] = (20, 20, 20)
    return img


def write_ppm(path, img):
    h, w, _ = img.shape
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(img.tobytes())


def dwebp_ms(path, repeats):
    best = 1e30
    for _ in range(repeats):
        out = subprocess.run(["dwebp", "-v", path, "-pam", "-o", os.devnull], capture_output=True, text=True,
                             check=True)
        m = re.search(r"Time to decode picture: ([0-9.]+)s", out.stderr + out.stdout)
        best = min(best, float(m.group(1)) * 1e3)
    return best


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "/tmp/build-bench/bench/webp_decode"
    repeats = 7
    with tempfile.TemporaryDirectory() as tmp:
        cases = (("photo", photo(2000, 2000), ["-lossless"], "2000x2000 lossless"),
                 ("graphic", graphic(2000, 2000), ["-lossless"], "2000x2000 lossless"),
                 ("photo", photo(4000, 3000), ["-q", "75"], "4000x3000 lossy q75"))
        for name, img, opts, label in cases:
            src = os.path.join(tmp, name + ".ppm")
            dst = os.path.join(tmp, name + ".webp")
            write_ppm(src, img)
            subprocess.run(["cwebp", "-quiet", *opts, src, "-o", dst], check=True)
            ours = float(subprocess.run([exe, dst, str(repeats)], capture_output=True, text=True, check=True).stdout)
            ref = dwebp_ms(dst, repeats)
            print(f"{name:8s} {label} ({os.path.getsize(dst)} bytes): ours {ours:7.1f} ms, "
                  f"dwebp {ref:7.1f} ms, throughput ours / dwebp {ref / ours:5.2f}")


if __name__ == "__main__":
    main()
