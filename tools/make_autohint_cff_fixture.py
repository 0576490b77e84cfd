#!/usr/bin/env python3
"""Writes fonts/tests/fixtures/autohint_cff.otf with fontTools: a CFF font of a few ideographs
of DroidSansFallbackFull (Debian fonts-droid-fallback; from the CJK blue strings and the CJK
standard characters) and the 'I' of DejaVu Sans (a Latin letter in no blue string). The
auto-hinter's CJK zones read glyf outlines only, and a CFF face hints Latin glyphs without
zones: autohint_test.cpp checks both on it."""
import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "fonts", "tests", "fixtures", "autohint_cff.otf")
DROID = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
IDEOGRAPHS = "田囗军同"  # outlines our charstring reader loads today


def main():
    droid, dejavu = TTFont(DROID), TTFont(DEJAVU)
    order, cmap, charstrings, metrics = [".notdef"], {}, {}, {".notdef": (500, 0)}
    charstrings[".notdef"] = T2CharStringPen(500, None).getCharString()
    sources = [(dejavu, "I", 1000 / dejavu["head"].unitsPerEm)] + [(droid, c, 1000 / droid["head"].unitsPerEm)
                                                                 for c in IDEOGRAPHS]
    for font, ch, scale in sources:
        src = font.getBestCmap()[ord(ch)]
        name = f"uni{ord(ch):04X}"
        advance = round(font["hmtx"][src][0] * scale)
        pen = T2CharStringPen(advance, font.getGlyphSet())
        font.getGlyphSet()[src].draw(TransformPen(pen, (scale, 0, 0, scale, 0, 0)))
        charstrings[name] = pen.getCharString()
        order.append(name)
        cmap[ord(ch)] = name
        metrics[name] = (advance, 0)
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap(cmap)
    fb.setupCFF("AutohintCff", {"FullName": "Autohint CFF"}, charstrings, {})
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=880, descent=-120)
    fb.setupNameTable({"familyName": "Autohint CFF", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=880, usWinAscent=880, usWinDescent=120)
    fb.setupPost()
    fb.updateHead(created=0, modified=0)  # the same bytes on every run
    fb.font.recalcTimestamp = False
    fb.save(sys.argv[1] if len(sys.argv) > 1 else OUT)


if __name__ == "__main__":
    main()
