#!/usr/bin/env python3
"""Compares the glyph masks of ImageFont with the reference rasteriser's (freetype-py),
glyph by glyph: ASCII and Latin-1 (every character the font maps) at 8, 9, 11, 12, 16, 24
and 48 px, in the default mode (load flags 0) and in mode "1" (FT_LOAD_TARGET_MONO).

A mask counts as identical when it puts the same value on the same pixel, relative to the
pen origin on the baseline, as the reference bitmap does (same place, same extent of ink,
every pixel). Positions are read in the frame the text mask pastes glyph bitmaps in; the
mask's own size and offset follow the layout box and are not compared. Prints the share identical per font and mode, the totals, and (with --list) the
differing glyphs.

Not a test: run it by hand against a built module, e.g.
  PYTHONPATH=build/tests/stage python3 tools/compare_glyph_masks.py --list 20
  PYTHONPATH=build/tests/stage python3 tools/compare_glyph_masks.py --font DejaVuSans.ttf --size 24 --mode 1 --list 50
"""

import argparse
import glob
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import freetype

FONTS = (sorted(glob.glob("/usr/share/fonts/truetype/dejavu/*.ttf"))
         + [f"/usr/share/fonts/truetype/noto/{n}.ttf" for n in ("NotoSans-Regular", "NotoSerif-Regular", "NotoSerif-Bold")]
         + ["/usr/share/fonts-droid-fallback/truetype/DroidSansFallback.ttf"]
         + sorted(glob.glob("/usr/share/wine/fonts/*.ttf")))
SIZES = (8, 9, 11, 12, 16, 24, 48)
CHARS = [chr(c) for c in list(range(0x20, 0x7F)) + list(range(0xA0, 0x100))]
MONO = 0x20000  # FT_LOAD_TARGET_MONO


def reference(face, ch, mono):
    face.load_char(ch, freetype.FT_LOAD_RENDER | (MONO if mono else 0))
    g = face.glyph
    b = g.bitmap
    data = bytes(b.buffer)
    px = {}
    for j in range(b.rows):
        for i in range(b.width):
            if b.pixel_mode == freetype.FT_PIXEL_MODE_MONO:  # also an embedded 1-bit strike
                v = 255 if data[j * b.pitch + (i >> 3)] & (0x80 >> (i & 7)) else 0
            else:
                v = data[j * b.pitch + i]
            if v:
                px[(g.bitmap_left + i, j - g.bitmap_top)] = v
    return px, g.bitmap_left, g.bitmap_top


def ours(font, ch, mono, left, top):
    # A text mask pastes the glyph with its left edge at min(0, left) and its top at
    # max(0, top): the mask's own size and offset come from the layout box, which for the
    # monochrome target is not the bitmap's box.
    mask, _ = font.getmask2_image_with_options(ch, mode="1" if mono else "L")
    w, h = mask.size
    data = mask.tobytes_unpacked()
    px = {}
    for j in range(h):
        for i in range(w):
            v = data[j * w + i]
            if v:
                px[(min(0, left) + i, j - max(0, top))] = v
    return px


def compare_font(job):
    path, sizes, modes, chars = job
    import zarvel_rs._core_parallel as core

    face = freetype.Face(path)
    mapped = [c for c in chars if face.get_char_index(ord(c))]
    result = {}
    for size in sizes:
        try:
            face.set_pixel_sizes(0, size)
        except freetype.FT_Exception:
            continue  # a bitmap-only face without this strike: nothing to compare
        font = core.ImageFont.truetype(path, size)
        for mono in modes:
            same, diffs = 0, []
            for ch in mapped:
                try:
                    b, left, top = reference(face, ch, mono)
                except freetype.FT_Exception as e:
                    diffs.append((size, ch, f"reference error {e}"))
                    continue
                try:
                    a = ours(font, ch, mono, left, top)
                except Exception as e:  # noqa: BLE001 - a failure is one more difference to list
                    diffs.append((size, ch, f"error {type(e).__name__}: {e}"))
                    continue
                if a == b:
                    same += 1
                else:
                    keys = set(a) | set(b)
                    n = sum(1 for k in keys if a.get(k) != b.get(k))
                    diffs.append((size, ch, f"{n} px"))
            result[(size, mono)] = (len(mapped), same, diffs)
    return path, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--font", action="append", help="substring of the font file names to keep")
    ap.add_argument("--size", type=int, action="append")
    ap.add_argument("--mode", choices=["L", "1"], action="append")
    ap.add_argument("--chars", help="only these characters")
    ap.add_argument("--list", type=int, default=0, help="list up to N differing glyphs per font and mode")
    ap.add_argument("-j", type=int, default=3)
    args = ap.parse_args()
    fonts = [f for f in FONTS if os.path.exists(f) and (not args.font or any(s in f for s in args.font))]
    sizes = args.size or SIZES
    modes = [m == "1" for m in (args.mode or ["L", "1"])]
    chars = list(args.chars) if args.chars else CHARS
    totals = {m: [0, 0] for m in modes}
    with ProcessPoolExecutor(args.j) as pool:
        for path, result in pool.map(compare_font, [(f, sizes, modes, chars) for f in fonts]):
            for mono in modes:
                done = [s for s in sizes if (s, mono) in result]
                n = sum(result[(s, mono)][0] for s in done)
                same = sum(result[(s, mono)][1] for s in done)
                diffs = [d for s in done for d in result[(s, mono)][2]]
                totals[mono][0] += n
                totals[mono][1] += same
                share = 100.0 * same / n if n else 100.0
                print(f"{os.path.basename(path):40s} {'1' if mono else 'L'} {same:6d}/{n:<6d} {share:7.2f} %")
                for size, ch, what in diffs[:args.list]:
                    print(f"    {size:3d} px U+{ord(ch):04X} {ch!r}: {what}")
            sys.stdout.flush()
    for mono in modes:
        n, same = totals[mono]
        print(f"{'total':40s} {'1' if mono else 'L'} {same:6d}/{n:<6d} {100.0 * same / max(n, 1):7.2f} %")


if __name__ == "__main__":
    main()
