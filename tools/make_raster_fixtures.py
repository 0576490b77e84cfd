#!/usr/bin/env python3
"""Writes the fixtures of the glyph loader and rasteriser tests into fonts/tests/fixtures.

- dejavu_sans_raster.txt: for a few DejaVu Sans glyphs at a few pixel sizes, what the
  reference rasteriser (freetype-py, hinting off) gives: the 16.16 scale, the scaled outline
  (flags, contour ends, 26.6 points with their on-curve bit), and the gray, monochrome and
  unfiltered horizontal and vertical LCD bitmaps (left, top, width, rows, pitch, bytes in hex);
  then, for a few of them, the bitmaps with other outline flags set on the reference's outline
  ("flags <gray|mono> <ppem> <glyph> <flags> <bitmap>": even-odd, overlap, drop-out modes). The first line holds the font's
  size so that the test can tell when the Debian font changed.
- tiny_composites.ttf: a font built by fontTools with composite glyphs: a chain of nested
  composites 101 levels deep ("chain1" .. "chain101", each holding the one before, "chain0"
  a simple square), a scaled and offset component with ROUND_XY_TO_GRID, a component
  placed by matching points, and a two-by-two transform; tiny_composites.txt holds the
  outlines freetype-py loads for them unscaled ("glyph <id> <ends> <x,y,on>...").

Run: python3 tools/make_raster_fixtures.py
"""

import os

import freetype
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib.tables._g_l_y_f import Glyph, GlyphComponent

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fonts", "tests", "fixtures")
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

CHARS = "agM@\u00e98iW&%Q\u00c5"
SIZES = [7, 9, 12, 16, 23, 24, 40]


def outline_line(face, ppem, gid):
    o = face.glyph.outline
    pts = " ".join(f"{x},{y},{t & 3}" for (x, y), t in zip(o.points, o.tags))
    ends = ",".join(str(e) for e in o.contours) or "-"
    return f"outline {ppem} {gid} {face.size.x_scale} {face.size.y_scale} {o.flags} {ends} {pts}"


def bitmap_line(kind, face, ppem, gid):
    g = face.glyph
    b = g.bitmap
    data = bytes(b.buffer)
    return f"{kind} {ppem} {gid} {g.bitmap_left} {g.bitmap_top} {b.width} {b.rows} {b.pitch} {data.hex() or '-'}"


def dejavu():
    face = freetype.Face(DEJAVU)
    freetype.raw.FT_Library_SetLcdFilter(freetype.get_handle(), 0)  # no filter: the three passes alone
    lines = [f"size {os.path.getsize(DEJAVU)}"]
    for ppem in SIZES:
        face.set_pixel_sizes(0, ppem)
        for ch in CHARS:
            gid = face.get_char_index(ord(ch))
            face.load_glyph(gid, freetype.FT_LOAD_NO_HINTING)
            lines.append(outline_line(face, ppem, gid))
            face.load_glyph(gid, freetype.FT_LOAD_NO_HINTING | freetype.FT_LOAD_RENDER)
            lines.append(bitmap_line("gray", face, ppem, gid))
            face.load_glyph(gid, freetype.FT_LOAD_NO_HINTING | freetype.FT_LOAD_RENDER | freetype.FT_LOAD_TARGET_MONO)
            lines.append(bitmap_line("mono", face, ppem, gid))
            for kind, target in (("lcd", freetype.FT_LOAD_TARGET_LCD), ("lcdv", freetype.FT_LOAD_TARGET_LCD_V)):
                face.load_glyph(gid, freetype.FT_LOAD_NO_HINTING | freetype.FT_LOAD_RENDER | target)
                lines.append(bitmap_line(kind, face, ppem, gid))
    variants = [("gray", freetype.FT_RENDER_MODE_NORMAL, f) for f in (0x02, 0x40, 0x42)]
    variants += [("mono", freetype.FT_RENDER_MODE_MONO, f) for f in (0x108, 0x110, 0x120, 0x130, 0x300)]
    for ppem in (9, 16):
        face.set_pixel_sizes(0, ppem)
        for ch in "@%\u00e9":
            gid = face.get_char_index(ord(ch))
            for kind, mode, flags in variants:
                face.load_glyph(gid, freetype.FT_LOAD_NO_HINTING)
                face.glyph.outline._FT_Outline.flags = flags
                face.glyph.render(mode)
                lines.append(f"flags {kind} {ppem} {gid} {flags} " + bitmap_line(kind, face, ppem, gid).split(" ", 3)[3])
    with open(os.path.join(OUT, "dejavu_sans_raster.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def square(x0, y0, x1, y1):
    pen = TTGlyphPen(None)
    pen.moveTo((x0, y0))
    pen.lineTo((x0, y1))
    pen.lineTo((x1, y1))
    pen.lineTo((x1, y0))
    pen.closePath()
    return pen.glyph()


def composite(parts):
    g = Glyph()
    g.numberOfContours = -1
    g.components = []
    for name, kwargs in parts:
        c = GlyphComponent()
        c.glyphName = name
        c.flags = kwargs.get("flags", 0)
        if "anchor" in kwargs:
            c.firstPt, c.secondPt = kwargs["anchor"]
        else:
            c.x, c.y = kwargs.get("offset", (0, 0))
        if "transform" in kwargs:
            c.transform = kwargs["transform"]
        g.components.append(c)
    return g


def tiny_composites():
    names = [".notdef"] + [f"chain{i}" for i in range(102)] + ["scaled", "anchored", "matrix"]
    glyphs = {".notdef": square(0, 0, 500, 700), "chain0": square(100, 0, 400, 300)}
    for i in range(1, 102):
        glyphs[f"chain{i}"] = composite([(f"chain{i - 1}", {})])
    glyphs["scaled"] = composite([("chain0", {"offset": (10, 100), "flags": 0x4, "transform": [[0.5, 0], [0, 0.5]]})])
    glyphs["anchored"] = composite([("chain0", {}), ("chain0", {"anchor": (2, 0)})])
    glyphs["matrix"] = composite([("chain0", {"offset": (-30, 40), "transform": [[0.75, 0.25], [-0.5, 1.0]]})])
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({0x41: "scaled"})
    fb.setupGlyf(glyphs)
    # Left side bearings equal to xMin, so the reference keeps the outlines where they are.
    glyf = fb.font["glyf"]
    lsbs = {}
    for n in names:
        glyf[n].recalcBounds(glyf)
        lsbs[n] = getattr(glyf[n], "xMin", 0)
    fb.setupHorizontalMetrics({n: (600, lsbs[n]) for n in names})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Composites", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    path = os.path.join(OUT, "tiny_composites.ttf")
    fb.save(path)

    face = freetype.Face(path)
    lines = []
    for gid in [names.index(n) for n in ("chain0", "chain100", "scaled", "anchored", "matrix")]:
        face.load_glyph(gid, freetype.FT_LOAD_NO_SCALE)
        o = face.glyph.outline
        pts = " ".join(f"{x},{y},{t & 1}" for (x, y), t in zip(o.points, o.tags))
        lines.append(f"glyph {gid} {','.join(str(e) for e in o.contours)} {pts}")
    with open(os.path.join(OUT, "tiny_composites.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    dejavu()
    tiny_composites()
