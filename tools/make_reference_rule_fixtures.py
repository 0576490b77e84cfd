#!/usr/bin/env python3
"""Writes the fixtures of the cases where our glyph masks differ from the reference's
(freetype-py) by a rule of our own, into fonts/tests/fixtures:

- serif_italic_composites.ttf: DejaVu Serif Condensed Italic cut down by fontTools to
  "Ö" and "ý" (their components, the font's programs and control values kept). In both the
  last component's box starts one font unit left of its bearing, while the composite's own
  box starts at its bearing; we take a hinted composite's left phantom point from the last
  component, the reference from the composite itself.
- reference_rule_cases.txt, lines:
    composite <ppem> <code point> <glyph> <shift> <contour ends> <x,y,tag>...
      the reference's hinted outline (default load) of a glyph of the font above; shift is
      MulFix(x_scale, reference pp1x) - MulFix(x_scale, our pp1x) in 26.6, what ours is
      moved by against it.
    mono <ppem> <code point> <flags> <contour ends> <x,y,tag>... | <left> <top> <width> <rows> <pitch> <hex>
      DejaVu Sans hinted for the monochrome target by the reference (outline flags, tags with
      their scan-mode bits) and the reference's 1-bit bitmap of it.
    stroke <ppem> <code point> <radius> <contour ends> <x,y,tag>... | <contour ends> <x,y,tag>...
      DejaVu Serif hinted by the reference, and what the reference stroker exports for it
      with the front end's settings (round cap and join, both borders).
  The first line holds the sizes of the two Debian fonts read here, so that the tests can
  tell when the installed fonts changed.

Run: python3 tools/make_reference_rule_fixtures.py
"""

import ctypes
import os

import freetype
from fontTools import subset
from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fonts", "tests", "fixtures")
DEJAVU = "/usr/share/fonts/truetype/dejavu"
ITALIC = f"{DEJAVU}/DejaVuSerifCondensed-Italic.ttf"
SANS = f"{DEJAVU}/DejaVuSans.ttf"
SERIF = f"{DEJAVU}/DejaVuSerif.ttf"
COMPOSITES = "\u00d6\u00fd"
MONO = [(24, "#"), (48, "O")]
STROKES = [(48, "H", 128)]


def mul_fix(a, b):
    """The 16.16 product rounded half away from zero."""
    p = abs(a) * abs(b)
    r = (p + 0x8000) >> 16
    return -r if (a < 0) != (b < 0) else r


def outline_text(o):
    ends = ",".join(str(e) for e in o.contours) or "-"
    return ends + " " + " ".join(f"{x},{y},{t}" for (x, y), t in zip(o.points, o.tags))


def composites():
    # The header boxes stay as the font has them: they decide the reference's phantom points.
    font = TTFont(ITALIC, recalcBBoxes=False, recalcTimestamp=False)
    opts = subset.Options()
    opts.hinting = True
    opts.notdef_outline = True
    opts.layout_features = []
    opts.name_IDs = ["*"]
    opts.drop_tables += ["GPOS", "GSUB", "GDEF", "kern", "FFTM"]
    opts.recalc_bounds = False
    s = subset.Subsetter(opts)
    s.populate(unicodes=[ord(c) for c in COMPOSITES])
    s.subset(font)
    path = os.path.join(OUT, "serif_italic_composites.ttf")
    font.save(path)

    font = TTFont(path)
    glyf, hmtx, cmap = font["glyf"], font["hmtx"], font.getBestCmap()
    face = freetype.Face(path)
    lines = []
    for ppem in (16,):
        face.set_pixel_sizes(0, ppem)
        x_scale = face.size.x_scale
        for ch in COMPOSITES:
            name = cmap[ord(ch)]
            last = glyf[name].components[-1].glyphName
            ours = glyf[last].xMin - hmtx[last][1]
            theirs = glyf[name].xMin - hmtx[name][1]
            shift = mul_fix(theirs, x_scale) - mul_fix(ours, x_scale)
            face.load_char(ch, freetype.FT_LOAD_NO_BITMAP)
            gid = face.get_char_index(ord(ch))
            lines.append(f"composite {ppem} {ord(ch)} {gid} {shift} {outline_text(face.glyph.outline)}")
    return lines


def mono():
    face = freetype.Face(SANS)
    lines = []
    for ppem, ch in MONO:
        face.set_pixel_sizes(0, ppem)
        face.load_char(ch, freetype.FT_LOAD_NO_BITMAP | freetype.FT_LOAD_TARGET_MONO)
        o = face.glyph.outline
        text = f"mono {ppem} {ord(ch)} {o.flags} {outline_text(o)}"
        face.glyph.render(freetype.FT_RENDER_MODE_MONO)
        g, b = face.glyph, face.glyph.bitmap
        lines.append(f"{text} | {g.bitmap_left} {g.bitmap_top} {b.width} {b.rows} {b.pitch} {bytes(b.buffer).hex()}")
    return lines


def strokes():
    face = freetype.Face(SERIF)
    stroker = freetype.Stroker()
    lines = []
    for ppem, ch, radius in STROKES:
        face.set_pixel_sizes(0, ppem)
        face.load_char(ch, freetype.FT_LOAD_NO_BITMAP)
        o = face.glyph.outline
        stroker.set(radius, freetype.FT_STROKER_LINECAP_ROUND, freetype.FT_STROKER_LINEJOIN_ROUND, 0x10000)
        stroker.parse_outline(o, False)
        n_points, n_contours = stroker.get_counts()
        raw = freetype.FT_Outline()
        freetype.FT_Outline_New(freetype.get_handle(), n_points, n_contours, ctypes.byref(raw))
        raw.n_points = raw.n_contours = 0
        out = freetype.Outline(raw)
        stroker.export(out)
        lines.append(f"stroke {ppem} {ord(ch)} {radius} {outline_text(o)} | {outline_text(out)}")
        freetype.FT_Outline_Done(freetype.get_handle(), ctypes.byref(raw))
    return lines


def main():
    lines = [f"size {os.path.getsize(SANS)} {os.path.getsize(SERIF)}"]
    lines += composites() + mono() + strokes()
    with open(os.path.join(OUT, "reference_rule_cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
