"""Glyphs per second of the reference stroker (freetype-py) on the work of bench/stroker.cpp:
every glyph of DejaVu Sans loaded unhinted at 24 px, stroked at radius 96 with round joins
(set, parse_outline, get_counts, export). Only the stroking is timed; the outlines are loaded
first. The Python loop's own cost is measured apart (the same loop and calls on an empty
outline) and subtracted. Prints the digest of bench/stroker.cpp over the exported outlines."""

import ctypes
import sys
import time

import freetype

FNV_OFFSET, FNV_PRIME, MASK = 0xCBF29CE484222325, 0x100000001B3, (1 << 64) - 1


def digest_add(h, v):
    for b in (v & MASK).to_bytes(8, "little"):
        h = ((h ^ b) * FNV_PRIME) & MASK
    return h




face = freetype.Face("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
face.set_pixel_sizes(0, 24)
lib = freetype.get_handle()
outlines = []
for g in range(face.num_glyphs):
    face.load_glyph(g, freetype.FT_LOAD_NO_HINTING | freetype.FT_LOAD_NO_BITMAP)
    raw = freetype.FT_Outline()
    src = face.glyph.outline._FT_Outline
    freetype.FT_Outline_New(lib, max(src.n_points, 1), max(src.n_contours, 1), ctypes.byref(raw))
    freetype.FT_Outline_Copy(ctypes.byref(src), ctypes.byref(raw))
    raw.n_points, raw.n_contours = src.n_points, src.n_contours
    outlines.append(freetype.Outline(raw))

stroker = freetype.Stroker()
empty_raw = freetype.FT_Outline()
freetype.FT_Outline_New(lib, 1, 1, ctypes.byref(empty_raw))
empty_raw.n_points = empty_raw.n_contours = 0
empty = freetype.Outline(empty_raw)


def run(sources):
    results = []
    start = time.perf_counter()
    for o in sources:
        stroker.set(96, 1, 0, 0x10000)
        stroker.parse_outline(o, False)
        n_points, n_contours = stroker.get_counts()
        raw = freetype.FT_Outline()
        freetype.FT_Outline_New(lib, n_points, n_contours, ctypes.byref(raw))
        raw.n_points = raw.n_contours = 0
        out = freetype.Outline(raw)
        stroker.export(out)
        results.append(raw)
    return time.perf_counter() - start, results


def outline_digest(o):
    pts, tags, ends = o.points, o.tags, o.contours
    h = digest_add(FNV_OFFSET, len(pts))
    for e in ends:
        h = digest_add(h, e)
    for (x, y), t in zip(pts, tags):
        h = digest_add(digest_add(digest_add(h, x), y), t & 3)
    return h


if "--list" in sys.argv:  # one line per glyph: the digests of its outline and its stroke
    _, results = run(outlines)
    for g, (o, raw) in enumerate(zip(outlines, results)):
        print(f"{g} {outline_digest(o):016x} {outline_digest(freetype.Outline(raw)):016x}")
    sys.exit(0)

for _ in range(3):
    elapsed, results = run(outlines)
    overhead, _ = run([empty] * len(outlines))
    h = FNV_OFFSET
    points = 0
    for raw in results:
        o = freetype.Outline(raw)
        pts, tags, ends = o.points, o.tags, o.contours
        points += len(pts)
        h = digest_add(h, len(pts))
        for e in ends:
            h = digest_add(h, e)
        for (x, y), t in zip(pts, tags):
            h = digest_add(digest_add(digest_add(h, x), y), t)
        freetype.FT_Outline_Done(lib, ctypes.byref(raw))
    n = len(outlines)
    print(
        f"stroke 24 px radius 96: {n / elapsed:.0f} glyphs/s with the Python loop, "
        f"{n / max(elapsed - overhead, 1e-9):.0f} glyphs/s without its {overhead / n * 1e6:.1f} us per glyph "
        f"({n} glyphs, {points} points, digest {h:016x})"
    )
