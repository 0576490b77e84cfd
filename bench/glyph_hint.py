"""Glyphs per second of the reference (freetype-py) on the work of bench/glyph_hint.cpp:
every simple glyph of DejaVu Sans loaded hinted without rendering (FT_LOAD_DEFAULT |
FT_LOAD_NO_BITMAP) at 9, 12, 16, 24, 48 and 72 ppem. The Python loop adds its own call
overhead, measured here on a call that does nearly nothing and printed beside the result."""

import time

import freetype
from fontTools.ttLib import TTFont

PATH = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
font = TTFont(PATH)
order = font.getGlyphOrder()
simple = [g for g in range(len(order)) if font["glyf"][order[g]].numberOfContours > 0]
face = freetype.Face(PATH)
flags = freetype.FT_LOAD_DEFAULT | freetype.FT_LOAD_NO_BITMAP


def best(f, repeats=5):
    f()
    return min(timed(f) for _ in range(repeats))


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


overhead = best(lambda: [face.get_char_index(65) for _ in simple]) / len(simple)
for ppem in (9, 12, 16, 24, 48, 72):
    face.set_char_size(ppem * 64)
    elapsed = best(lambda: [face.load_glyph(g, flags) for g in simple])
    per = elapsed / len(simple)
    print(f"{ppem:2d} ppem: {len(simple)} simple glyphs, {1 / per:.0f} glyphs/s ({per * 1e6:.2f} us/glyph, "
          f"of which about {overhead * 1e6:.2f} us Python call overhead)")
