#!/usr/bin/env python3
"""Cross-checks the BMP and icon fixtures against Debian's ImageMagick, used as a black box.

Not part of the test suite (ImageMagick is optional): run it after regenerating the fixtures.
Every BMP and every single-entry icon must give, through ImageMagick, the colours that the
expected decoder output (.out, with .pal for indexed results) stands for. Cursor bitmaps are
left out: the decoder deliberately does not apply their mask. Channels narrower than eight bits
are widened by v * 255 / (2^n - 1) here and by bit replication there, so they may differ by one;
the 1-bit gray RLE bitmap is one ImageMagick refuses.
"""
import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(__file__), "..", "codecs", "tests", "fixtures")
CONVERT = "/usr/bin/convert-im6.q16"


def magick(path, fmt):
    return subprocess.run([CONVERT, path, "-depth", "8", f"{fmt}:-"], check=True, capture_output=True).stdout


def close(a, b, tolerance):
    return len(a) == len(b) and all(abs(x - y) <= tolerance for x, y in zip(a, b))


def expected_rgb(name, w, h, mode, out, pal):
    if mode == "L1":
        stride = (w + 7) // 8
        bits = [(out[y * stride + x // 8] >> (7 - x % 8)) & 1 for y in range(h) for x in range(w)]
        return bytes(255 * b for b in bits for _ in range(3))
    if mode == "L8":
        return bytes(v for v in out for _ in range(3))
    if mode == "P8":
        return bytes(c for i in out for c in pal[3 * i:3 * i + 3])
    if mode == "Rgb8":
        return out
    raise ValueError(mode)


def main():
    failures = 0
    bmp = os.path.join(ROOT, "bmp")
    for line in open(os.path.join(bmp, "manifest.txt")):
        name, w, h, mode = line.split()
        w, h = int(w), int(h)
        out = open(os.path.join(bmp, name + ".out"), "rb").read()
        pal_path = os.path.join(bmp, name + ".pal")
        pal = open(pal_path, "rb").read() if os.path.exists(pal_path) else b""
        path = os.path.join(bmp, name + ".bmp")
        if name == "rle8_bits1_gray":
            continue
        tolerance = 1 if name.startswith("bits16") or name == "bits32_10bit" else 0
        if mode == "Rgba8":
            ok = close(magick(path, "rgba"), out, tolerance)
        else:
            ok = close(magick(path, "rgb"), expected_rgb(name, w, h, mode, out, pal), tolerance)
        print(("ok  " if ok else "FAIL") + " bmp/" + name)
        failures += not ok
    ico = os.path.join(ROOT, "ico")
    for line in open(os.path.join(ico, "manifest.txt")):
        name, fname, w, h, mode, hx, hy = line.split()
        if not fname.endswith(".ico") or name == "icon_png_bmp":
            continue
        ok = magick(os.path.join(ico, fname), "rgba") == open(os.path.join(ico, name + ".out"), "rb").read()
        print(("ok  " if ok else "FAIL") + " ico/" + name)
        failures += not ok
    # The two-entry icon: ImageMagick reads every entry; the second is the PNG the decoder picks.
    ok = magick(os.path.join(ico, "icon_png_bmp.ico") + "[1]", "rgba") == open(os.path.join(ico, "icon_png_bmp.out"), "rb").read()
    print(("ok  " if ok else "FAIL") + " ico/icon_png_bmp[1]")
    failures += not ok
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
