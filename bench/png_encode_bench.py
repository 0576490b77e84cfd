#!/usr/bin/env python3
"""PNG encode throughput next to Python's zlib.compress at level 6 on the same filtered bytes.

Build first:  cmake -S . -B /tmp/build-bench -G Ninja -DZARVEL_PYTHON=OFF -DZARVEL_BENCH=ON
              cmake --build /tmp/build-bench --target png_encode_bench
Run:          python3 bench/png_encode_bench.py /tmp/build-bench/bench/png_encode_bench

All rates are MB/s of raw pixel bytes (4000 x 3000 x 3), so the columns compare directly.
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

W, H = 4000, 3000


def idat(png):
    pos, out = 8, bytearray()
    while pos < len(png):
        (n,) = struct.unpack(">I", png[pos:pos + 4])
        if png[pos + 4:pos + 8] == b"IDAT":
            out += png[pos + 8:pos + 8 + n]
        pos += 12 + n
    return bytes(out)


def best(f, repeats):
    t = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "/tmp/build-bench/bench/png_encode_bench"
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    raw = W * H * 3
    with tempfile.TemporaryDirectory() as d:
        print(subprocess.run([exe, d, str(repeats)], check=True, capture_output=True, text=True).stdout, end="")
        print(f"{'image':6} {'zlib.compress(6) MB/s':>22} {'size ours/zlib':>15}")
        for name in ("photo", "flat"):
            stream = idat(open(os.path.join(d, name + ".png"), "rb").read())
            filtered = zlib.decompress(stream)
            ref = None

            def run():
                nonlocal ref
                ref = zlib.compress(filtered, 6)

            t = best(run, repeats)
            print(f"{name:6} {raw / t / 1e6:22.1f} {len(stream):>7}/{len(ref)}")


if __name__ == "__main__":
    main()
