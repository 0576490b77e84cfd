#!/usr/bin/env python3
"""Sizes and CRC-32s of the zlib writer's streams at levels 1 to 9, for the
table in codecs/tests/zlib_ng_test.cpp (DeflateStreams.EqualTheKnownStreams).

Run:  python3 tools/deflate_stream_sums.py <build>/bench/deflate_bench

The inputs are made here and, byte for byte, by stream_input() and
sensor_input() in the test: a 32-bit LCG mixing noise, short runs and copies
of bytes 1201 back, in phases of 1531 bytes; and bytes of five values around
zero, as a noisy photo's Sub-filtered rows, where many candidates tie at six
or seven bytes.
"""
import os
import subprocess
import sys
import tempfile
import zlib

# name, row length, rows
CASES = [("tiny", 3, 1), ("small", 13, 7), ("mixed", 1201, 97), ("mixed_odd", 37, 3001), ("sensor", 1201, 60)]


def stream_input(size):
    out = bytearray(size)
    x = 7
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        phase = (i // 1531) % 3
        if phase == 0:
            out[i] = x >> 24
        elif phase == 1:
            out[i] = (i // 53) & 3
        else:
            out[i] = out[i - 1201] if i >= 1201 else 0
    return bytes(out)


def sensor_input(size):
    out = bytearray(size)
    x = 11
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = ((x >> 24) % 5 - 2) & 0xFF
    return bytes(out)


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        for name, row_len, rows in CASES:
            src = os.path.join(d, name)
            with open(src, "wb") as f:
                f.write((sensor_input if name == "sensor" else stream_input)(row_len * rows))
            sums = []
            for level in range(1, 10):
                out = os.path.join(d, "out.z")
                subprocess.run([exe, src, str(row_len), str(level), out, "1"], check=True, capture_output=True)
                with open(out, "rb") as f:
                    z = f.read()
                sums.append(f"{{{len(z)}, 0x{zlib.crc32(z):08X}}}")
            print(f'    {{"{name}", {row_len}, {rows}, {{{", ".join(sums)}}}}},')


if __name__ == "__main__":
    main()
