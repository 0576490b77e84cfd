#!/usr/bin/env python3
"""Peak memory of decoding one large PNG, each decoder in a fresh process.

A 16384x10922 16-bit RGBA PNG (written once by OpenCV into a temporary directory, or the
path given) is opened and loaded; our module narrows it to 8-bit RGBA. The peak resident
set of each process is printed beside the size of the decoded result.

Run:  PYTHONPATH=build/dev/stage python3 bench/png_decode_memory.py [file.png]
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

CHILD = r"""
import resource, sys, time
which, path = sys.argv[1], sys.argv[2]
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
if which == "ours":
    from zarvel_rs import _core_parallel as core
    im = core.Image.open(path)
    im.load()
    size = im.size[0] * im.size[1] * {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}[im.mode]
else:
    import cv2
    size = cv2.imread(path, cv2.IMREAD_UNCHANGED).nbytes
t = time.perf_counter() - t
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, base * 1024, size, t)
"""


def write_image(path, width=16384, height=10922):
    import cv2
    img = np.empty((height, width, 4), np.uint16)
    rng = np.random.default_rng(5)
    x = np.arange(width, dtype=np.float32)
    for y0 in range(0, height, 512):
        y = np.arange(y0, min(height, y0 + 512), dtype=np.float32)[:, None]
        base = 32768 + 20000 * np.sin(x / 301.0) * np.cos(y / 277.0)
        for c in range(3):
            band = base * (0.6 + 0.2 * c) + rng.normal(0, 40, base.shape)
            img[y0:y0 + len(y), :, c] = np.clip(band, 0, 65535).astype(np.uint16)
        img[y0:y0 + len(y), :, 3] = 65535 - (y.astype(np.uint16) * 3)
    cv2.imwrite(path, img)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tmp, "big16.png")
        if not os.path.exists(path):
            # In its own process: a child inherits its parent's peak, and writing holds 1.4 GB.
            subprocess.run([sys.executable, __file__, "--make", path], check=True)
        print(f"{path}: {os.path.getsize(path) / 1e6:.0f} MB on disk", flush=True)
        for which in ("ours", "opencv"):
            out = subprocess.run([sys.executable, "-c", CHILD, which, path], capture_output=True, text=True,
                                 check=True, env=os.environ).stdout.split()
            peak, base, size, secs = int(out[0]), int(out[1]), int(out[2]), float(out[3])
            print(f"{which:<7} peak RSS {peak / 1e6:8.0f} MB (interpreter {base / 1e6:.0f} MB), "
                  f"result {size / 1e6:.0f} MB, {secs:.2f} s")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--make"]:
        write_image(sys.argv[2])
    else:
        main()
