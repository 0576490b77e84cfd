"""Glyphs per second of the reference rasteriser (freetype-py) on the work of
bench/glyph_raster_bench.cpp: every glyph of DejaVu Sans loaded unhinted and rendered gray
and monochrome at 16 and 64 pixels, then full loads rendered gray at 12, 24 and 48 pixels on
the default, forced auto-hint and no-hinting paths, and the default path of a copy without
bytecode (fpgm, prep and cvt dropped by fontTools), which our engine auto-hints: the
reference's glyph programs still run there, so it is asked to auto-hint too. The Python loop adds its own call
overhead."""

import os
import tempfile
import time

import freetype
from fontTools.ttLib import TTFont

face = freetype.Face("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
for ppem in (16, 64):
    face.set_pixel_sizes(0, ppem)
    for name, extra in (("gray", 0), ("mono", freetype.FT_LOAD_TARGET_MONO)):
        flags = freetype.FT_LOAD_NO_HINTING | freetype.FT_LOAD_RENDER | extra
        start = time.perf_counter()
        for g in range(face.num_glyphs):
            face.load_glyph(g, flags)
        elapsed = time.perf_counter() - start
        print(f"{name} {ppem} px: {face.num_glyphs / elapsed:.0f} glyphs/s")

for ppem in (12, 24, 48):
    face.set_pixel_sizes(0, ppem)
    for name, extra in (("default", 0), ("autohint", freetype.FT_LOAD_FORCE_AUTOHINT),
                        ("no_hinting", freetype.FT_LOAD_NO_HINTING)):
        flags = freetype.FT_LOAD_RENDER | extra
        start = time.perf_counter()
        for g in range(face.num_glyphs):
            face.load_glyph(g, flags)
        elapsed = time.perf_counter() - start
        print(f"load {name} {ppem} px: {face.num_glyphs / elapsed:.0f} glyphs/s")

with tempfile.TemporaryDirectory() as tmp:
    stripped = TTFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
    for tag in ("fpgm", "prep", "cvt "):
        del stripped[tag]
    path = os.path.join(tmp, "no_bytecode.ttf")
    stripped.save(path)
    plain = freetype.Face(path)
    for ppem in (12, 24, 48):
        plain.set_pixel_sizes(0, ppem)
        start = time.perf_counter()
        for g in range(plain.num_glyphs):
            plain.load_glyph(g, freetype.FT_LOAD_RENDER | freetype.FT_LOAD_FORCE_AUTOHINT)
        elapsed = time.perf_counter() - start
        print(f"load no_bytecode {ppem} px: {plain.num_glyphs / elapsed:.0f} glyphs/s")
        start = time.perf_counter()
        for _ in range(1000):
            plain.load_glyph(0, freetype.FT_LOAD_RENDER | freetype.FT_LOAD_FORCE_AUTOHINT)
        elapsed = time.perf_counter() - start
        print(f"load no_bytecode glyph 0 {ppem} px: {1000 / elapsed:.0f} glyphs/s")
