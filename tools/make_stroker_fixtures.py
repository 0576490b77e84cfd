#!/usr/bin/env python3
"""Writes fonts/tests/fixtures/dejavu_sans_stroke.txt: for a few DejaVu Sans glyphs at a few
pixel sizes, the unhinted outline and what the reference stroker (freetype-py) exports for it
with round, bevel and miter joins (both borders, closed contours, as a glyph is stroked).

Lines:
  size <bytes of the font>
  outline <ppem> <glyph> <contour ends> <x,y,tag>...
  stroke <join> <radius> <miter limit> <contour ends> <x,y,tag>...   (for the outline above)

Run: python3 tools/make_stroker_fixtures.py
"""

import ctypes
import os

import freetype

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fonts", "tests", "fixtures", "dejavu_sans_stroke.txt")
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

CHARS = "agM@8&%Qs\u00e9"
SIZES = [9, 24, 40]
# (join, radius in 26.6, miter limit in 16.16)
STYLES = [(0, 96, 0x10000), (0, 40, 0x10000), (1, 64, 0x10000), (2, 96, 0x20000), (3, 80, 0x18000)]


def points_text(points, tags):
    return " ".join(f"{x},{y},{t}" for (x, y), t in zip(points, tags))


def ends_text(contours):
    return ",".join(str(e) for e in contours) or "-"


def stroke(stroker, outline):
    stroker.parse_outline(outline, False)
    n_points, n_contours = stroker.get_counts()
    raw = freetype.FT_Outline()
    freetype.FT_Outline_New(freetype.get_handle(), n_points, n_contours, ctypes.byref(raw))
    raw.n_points = 0
    raw.n_contours = 0
    out = freetype.Outline(raw)
    stroker.export(out)
    line = f"{ends_text(out.contours)} {points_text(out.points, out.tags)}"
    freetype.FT_Outline_Done(freetype.get_handle(), ctypes.byref(raw))
    return line


def main():
    face = freetype.Face(DEJAVU)
    stroker = freetype.Stroker()
    lines = [f"size {os.path.getsize(DEJAVU)}"]
    for ppem in SIZES:
        face.set_pixel_sizes(0, ppem)
        for ch in CHARS:
            gid = face.get_char_index(ord(ch))
            face.load_glyph(gid, freetype.FT_LOAD_NO_HINTING | freetype.FT_LOAD_NO_BITMAP)
            o = face.glyph.outline
            lines.append(f"outline {ppem} {gid} {ends_text(o.contours)} {points_text(o.points, o.tags)}")
            for join, radius, miter in STYLES:
                stroker.set(radius, 1, join, miter)
                lines.append(f"stroke {join} {radius} {miter} {stroke(stroker, o)}")
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
