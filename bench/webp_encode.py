#!/usr/bin/env python3
"""Lossy WebP encode time and size of the codec library beside Debian's cwebp (single thread,
its options at their defaults but -q and -m) on a 4000 x 3000 synthetic photo at quality 80,
methods 4 (the Python default), 0 and 6, with the PSNR of each file's dwebp decode against the
source so the sizes compare. Then Image.save(buf, "WEBP") from Python, end to end.

Build first:  cmake -S . -B /tmp/build-bench -G Ninja -DZARVEL_PYTHON=OFF -DZARVEL_BENCH=ON
              cmake --build /tmp/build-bench --target webp_encode
Run:          PYTHONPATH=<stage> python3 bench/webp_encode.py /tmp/build-bench/bench/webp_encode
"""
import io
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webp_decode import photo, write_ppm  # noqa: E402


def psnr(path, src):
    out = subprocess.run(["dwebp", "-quiet", path, "-ppm", "-o", "-"], capture_output=True, check=True).stdout
    got = np.frombuffer(out[-src.size:], np.uint8).astype(np.float64)
    mse = np.mean((got - src.reshape(-1)) ** 2)
    return 10 * np.log10(255.0**2 / mse)


def cwebp_ms(src, dst, method, repeats):
    best = 1e30
    for _ in range(repeats):
        out = subprocess.run(["cwebp", "-v", "-q", "80", "-m", str(method), src, "-o", dst], capture_output=True,
                             text=True, check=True)
        m = re.search(r"Time to encode picture: ([0-9.]+)s", out.stderr + out.stdout)
        best = min(best, float(m.group(1)) * 1e3)
    return best


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "/tmp/build-bench/bench/webp_encode"
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    img = photo(4000, 3000)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "photo.ppm")
        write_ppm(src, img)
        for method in (4, 0, 6):
            ours_file, ref_file = os.path.join(tmp, "ours.webp"), os.path.join(tmp, "ref.webp")
            ours = float(subprocess.run([exe, src, ours_file, "80", str(method), str(repeats)], capture_output=True,
                                        text=True, check=True).stdout)
            ref = cwebp_ms(src, ref_file, method, repeats)
            print(f"4000x3000 q80 m{method}: ours {ours:8.1f} ms {os.path.getsize(ours_file):8d} bytes "
                  f"{psnr(ours_file, img):5.2f} dB | cwebp {ref:8.1f} ms {os.path.getsize(ref_file):8d} bytes "
                  f"{psnr(ref_file, img):5.2f} dB | throughput ours / cwebp {ref / ours:5.2f}")
        try:
            from zarvel_rs import _core_parallel as core
        except ImportError:
            return
        im = core.Image.frombytes("RGB", (4000, 3000), img.tobytes())
        best = 1e30
        for _ in range(repeats):
            t0 = time.perf_counter()
            im.save(io.BytesIO(), "WEBP")
            best = min(best, time.perf_counter() - t0)
        print(f"Image.save(buf, 'WEBP') 4000x3000: {best * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
