#!/usr/bin/env python3
"""Builds, with fontTools, the small fonts of the glyph-entry tests (fonts/tests/fixtures):

- tiny_svg.ttf: two squares and an 'SVG ' table whose one document covers glyphs 1 and 2.
- tiny_sbix.ttf: the same squares and an 'sbix' table with strikes of 20 and 40 ppem, each
  holding a PNG for glyph 1 only.
- tiny_colr.ttf: the squares with a COLR version-0 table (glyph 1 of layers 2 and 1) and a
  CPAL version-1 table of two palettes of two colours, with palette types and labels.
"""

import os

from fontTools.colorLib.builder import buildCOLR, buildCPAL
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import newTable
from fontTools.ttLib.tables.sbixGlyph import Glyph as SbixGlyph
from fontTools.ttLib.tables.sbixStrike import Strike

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fonts", "tests", "fixtures")
SVG_DOC = '<svg xmlns="http://www.w3.org/2000/svg"><g id="glyph1"/><g id="glyph2"/></svg>'
# A 1 x 1 PNG, fixed bytes.
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082")


def square():
    pen = TTGlyphPen(None)
    pen.moveTo((100, 0))
    pen.lineTo((100, 500))
    pen.lineTo((400, 500))
    pen.lineTo((400, 0))
    pen.closePath()
    return pen.glyph()


def base():
    names = [".notdef", "a", "b"]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({0x61: "a", 0x62: "b"})
    fb.setupGlyf({n: square() for n in names})
    fb.setupHorizontalMetrics({n: (600, 100) for n in names})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Entry Test", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.font["head"].created = fb.font["head"].modified = 0x7C259DC0  # fixed, so the bytes never change
    return fb


def main():
    fb = base()
    svg = newTable("SVG ")
    svg.docList = [(SVG_DOC, 1, 2)]
    svg.compressed = False
    fb.font["SVG "] = svg
    fb.save(os.path.join(OUT, "tiny_svg.ttf"))

    fb = base()
    sbix = newTable("sbix")
    sbix.version = 1
    sbix.flags = 1
    sbix.strikes = {}
    for ppem in (20, 40):
        strike = Strike(ppem=ppem, resolution=72)
        strike.glyphs["a"] = SbixGlyph(glyphName="a", graphicType="png ", originOffsetX=0, originOffsetY=0, imageData=PNG)
        sbix.strikes[ppem] = strike
    fb.font["sbix"] = sbix
    fb.save(os.path.join(OUT, "tiny_sbix.ttf"))

    fb = base()
    fb.font["COLR"] = buildCOLR({"a": [("b", 0), ("a", 1)]}, version=0)
    fb.font["CPAL"] = buildCPAL([[(1.0, 0.0, 0.0, 1.0), (0.0, 0.0, 1.0, 0.5)], [(0.0, 1.0, 0.0, 1.0), (0, 0, 0, 1.0)]],
                                paletteTypes=[1, 2], paletteLabels=["Light", "Dark"], paletteEntryLabels=["Ink", "Shade"],
                                nameTable=fb.font["name"])
    fb.save(os.path.join(OUT, "tiny_colr.ttf"))


if __name__ == "__main__":
    main()
