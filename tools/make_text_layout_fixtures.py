#!/usr/bin/env python3
"""Writes the text front end's fixtures into library/tests/fixtures/text_layout.

- layout_small.ttf: a small TrueType font (fontTools) with two Unicode cmap subtables that
  disagree on "A" and "B" ((3, 1) maps them as named, (3, 10) swaps them), a 'kern' pair
  (A, B) of -63 units, a glyph "j" with a negative left bearing, a space, and a glyph "W"
  whose advance (65535 units) passes 32,768 pixels from 501 pixels per em.
- layout_var.ttf and layout_var_cff2.otf: variable fonts (glyf and CFF2) with two axes and
  three named instances, two of which share the subfamily name "Bold".
- dejavu_runs.txt: per text, size and load flags, the glyphs freetype-py loads from the
  installed DejaVu Sans: "run <size> <flags> <hex text>" then one "glyph <index>
  <horiAdvance> <cbox xMin yMin xMax yMax>" line per character (26.6). The first line holds
  the font's byte size, so the test can tell when the Debian font changed.

Run: python3 tools/make_text_layout_fixtures.py
"""

import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.misc.psCharStrings import T2CharString
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import newTable
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable
from fontTools.ttLib.tables._k_e_r_n import KernTable_format_0

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "library", "tests", "fixtures", "text_layout")
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

FIXED_DATE = 3786825600  # 2024-01-01, counted from 1904: the same bytes on every run


def rect(pen, x0, y0, x1, y1):
    pen.moveTo((x0, y0))
    pen.lineTo((x0, y1))
    pen.lineTo((x1, y1))
    pen.lineTo((x1, y0))
    pen.closePath()


def glyph(x0, y0, x1, y1):
    pen = TTGlyphPen(None)
    if x1 > x0:
        rect(pen, x0, y0, x1, y1)
    return pen.glyph()


def subtable(fmt, platform, encoding, mapping):
    st = CmapSubtable.newSubtable(fmt)
    st.platformID, st.platEncID, st.language = platform, encoding, 0
    st.cmap = mapping
    return st


def finish(fb, family):
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": family, "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.font.recalcTimestamp = False
    fb.font["head"].created = fb.font["head"].modified = FIXED_DATE


def make_small():
    shapes = {".notdef": (50, 0, 450, 700, 500), "A": (50, 0, 550, 700, 600), "B": (50, 0, 650, 700, 700),
              "space": (0, 0, 0, 0, 250), "j": (-100, -200, 200, 500, 300), "W": (50, 0, 950, 700, 65535)}
    order = list(shapes)
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupGlyf({g: glyph(*s[:4]) for g, s in shapes.items()})
    fb.setupHorizontalMetrics({g: (s[4], s[0]) for g, s in shapes.items()})
    fb.setupCharacterMap({0x41: "A"})
    finish(fb, "Layout Small")
    plain = {0x41: "A", 0x42: "B", 0x20: "space", 0x6A: "j", 0x57: "W"}
    cmap = newTable("cmap")
    cmap.tableVersion = 0
    cmap.tables = [subtable(4, 3, 1, plain), subtable(12, 3, 10, {**plain, 0x41: "B", 0x42: "A"})]
    fb.font["cmap"] = cmap
    kern = newTable("kern")
    kern.version = 0
    table = KernTable_format_0()
    table.version, table.coverage, table.format = 0, 1, 0
    table.kernTable = {("A", "B"): -63}
    kern.kernTables = [table]
    fb.font["kern"] = kern
    fb.save(os.path.join(OUT, "layout_small.ttf"))


AXES = [("wght", 100, 400, 900, "Weight"), ("wdth", 50, 100, 200, "Width")]
INSTANCES = [
    dict(location={"wght": 700, "wdth": 100}, stylename="Bold"),
    dict(location={"wght": 800, "wdth": 80}, stylename="Bold"),
    dict(location={"wght": 300, "wdth": 100}, stylename="Light"),
]


def make_variable():
    order = [".notdef", "A"]
    for flavour in ("glyf", "cff2"):
        fb = FontBuilder(1000, isTTF=flavour == "glyf")
        fb.setupGlyphOrder(order)
        fb.setupCharacterMap({0x41: "A"})
        if flavour == "glyf":
            fb.setupGlyf({".notdef": glyph(0, 0, 0, 0), "A": glyph(50, 0, 550, 700)})
        else:
            box = [50, 0, "rmoveto", 500, 0, "rlineto", 0, 700, "rlineto", -500, 0, "rlineto"]
            fb.setupCFF2({".notdef": T2CharString(program=[]), "A": T2CharString(program=box)})
        fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (600, 50)})
        finish(fb, "Layout Var")
        fb.setupFvar(AXES, INSTANCES)
        name = "layout_var.ttf" if flavour == "glyf" else "layout_var_cff2.otf"
        fb.save(os.path.join(OUT, name))


RUN_TEXTS = ["Hello, World!", "AVATAR Ty.", "jump — élan", " fi\u00e9 "]
RUN_SIZES = (12, 24, 48)
RUN_FLAGS = (0, 0x2, 0x20000)  # default, no hinting, monochrome target


def make_dejavu_runs():
    try:
        import freetype
    except ImportError:
        print("freetype-py is missing; dejavu_runs.txt not written", file=sys.stderr)
        return
    if not os.path.exists(DEJAVU):
        print("DejaVu Sans is not installed; dejavu_runs.txt not written", file=sys.stderr)
        return
    lines = [f"font {os.path.getsize(DEJAVU)}"]
    face = freetype.Face(DEJAVU)
    for size in RUN_SIZES:
        face.set_char_size(size * 64)
        for flags in RUN_FLAGS:
            for text in RUN_TEXTS:
                lines.append(f"run {size} {flags} {text.encode().hex()}")
                for ch in text:
                    index = face.get_char_index(ord(ch))
                    face.load_glyph(index, flags)
                    slot = face.glyph
                    cbox = slot.outline.get_cbox()
                    lines.append(f"glyph {index} {slot.metrics.horiAdvance} "
                                 f"{cbox.xMin} {cbox.yMin} {cbox.xMax} {cbox.yMax}")
    with open(os.path.join(OUT, "dejavu_runs.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    make_small()
    make_variable()
    make_dejavu_runs()


if __name__ == "__main__":
    main()
