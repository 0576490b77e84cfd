#!/usr/bin/env python3
"""Writes the fonts of the text tests into tests/fixtures/.

text_var.ttf: a variable TrueType font. One axis (wght 100..900, default 400) and
two named instances, "Regular" (400) and "Bold" (700); the glyph "A" is a box whose
right side moves 200 units further out at full weight, so each instance draws its
own width. The names are Windows Unicode records, as most fonts carry them.

text_below_baseline.ttf: a font whose ascender lies 100 units below the baseline,
so at 10 pixels its ascent rounds to -1 pixel.

text_mm.pfb: a Type 1 Multiple Master font of one axis (Weight 100..900, two
masters), assembled by Debian's t1asm (t1utils).
"""

import io
import subprocess
import tempfile
from pathlib import Path

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib.tables.TupleVariation import TupleVariation

FIXTURES = Path(__file__).resolve().parent.parent / "tests/fixtures"


def box(x0, y0, x1, y1):
    pen = TTGlyphPen(None)
    pen.moveTo((x0, y0))
    pen.lineTo((x0, y1))
    pen.lineTo((x1, y1))
    pen.lineTo((x1, y0))
    pen.closePath()
    return pen.glyph()


def saved(fb) -> bytes:
    # Fixed dates, so a fresh run writes the same bytes.
    fb.updateHead(created=0, modified=0)
    fb.font.recalcTimestamp = False
    out = io.BytesIO()
    fb.font.save(out)
    return out.getvalue()


def variable_font() -> bytes:
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef", "A"])
    fb.setupCharacterMap({ord("A"): "A"})
    fb.setupGlyf({".notdef": TTGlyphPen(None).glyph(), "A": box(100, 0, 500, 700)})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (600, 100)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Text Var", "styleName": "Regular"}, mac=False)
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.setupFvar(
        [("wght", 100, 400, 900, "Weight")],
        [{"location": {"wght": 400}, "stylename": "Regular"}, {"location": {"wght": 700}, "stylename": "Bold"}],
    )
    # Points in drawing order, then the four phantom points.
    wider = [(0, 0), (0, 0), (200, 0), (200, 0), (0, 0), (0, 0), (0, 0), (0, 0)]
    fb.setupGvar({"A": [TupleVariation({"wght": (0.0, 1.0, 1.0)}, wider)]})
    return saved(fb)


def below_baseline_font() -> bytes:
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef", "A"])
    fb.setupCharacterMap({ord("A"): "A"})
    fb.setupGlyf({".notdef": TTGlyphPen(None).glyph(), "A": box(100, -400, 500, -150)})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (600, 100)})
    fb.setupHorizontalHeader(ascent=-100, descent=-400)
    fb.setupNameTable({"familyName": "Text Low", "styleName": "Regular"}, mac=False)
    fb.setupOS2(sTypoAscender=-100, sTypoDescender=-400, usWinAscent=0, usWinDescent=400)
    fb.setupPost()
    return saved(fb)


MM_SOURCE = r"""%!PS-AdobeFont-1.0: ZvTextMM 001.000
15 dict begin
/FontInfo 5 dict dup begin
/version (001.000) readonly def
/FullName (Zv Text MM) readonly def
/FamilyName (Zv Text MM) readonly def
/Weight (All) readonly def
/BlendAxisTypes [/Weight] def
end readonly def
/FontName /ZvTextMM def
/PaintType 0 def
/FontType 1 def
/FontMatrix [0.001 0 0 0.001 0 0] readonly def
/Encoding 256 array
0 1 255 {1 index exch /.notdef put} for
dup 65 /A put
readonly def
/FontBBox {0 0 600 700} readonly def
/BlendAxisTypes [/Weight] def
/BlendDesignPositions [[0] [1]] def
/BlendDesignMap [[[100 0] [900 1]]] def
/WeightVector [0.5 0.5] def
currentdict end
currentfile eexec
dup /Private 8 dict dup begin
/RD {string currentfile exch readstring pop} executeonly def
/ND {noaccess def} executeonly def
/NP {noaccess put} executeonly def
/BlueValues [0 0 700 700] def
/password 5839 def
/MinFeature {16 16} def
/Subrs 4 array
dup 0 {
	3 0 callothersubr
	pop
	pop
	setcurrentpoint
	return
	}NP
dup 1 {
	0 1 callothersubr
	return
	}NP
dup 2 {
	0 2 callothersubr
	return
	}NP
dup 3 {
	return
	}NP
ND
2 index /CharStrings 2 dict dup begin
/.notdef {
	0 500 hsbw
	endchar
	} ND
/A {
	100 600 hsbw
	0 0 rmoveto
	400 0 rlineto
	0 700 rlineto
	-400 0 rlineto
	closepath
	endchar
	} ND
end
end
readonly put
noaccess put
dup /FontName get exch definefont pop
mark currentfile closefile
"""


def type1_mm_font() -> bytes:
    with tempfile.TemporaryDirectory() as tmp:
        src, out = Path(tmp) / "mm.ps", Path(tmp) / "mm.pfb"
        src.write_text(MM_SOURCE)
        subprocess.run(["t1asm", "-b", str(src), str(out)], check=True)
        return out.read_bytes()


if __name__ == "__main__":
    for name, build in (("text_var.ttf", variable_font), ("text_below_baseline.ttf", below_baseline_font),
                        ("text_mm.pfb", type1_mm_font)):
        out = FIXTURES / name
        out.write_bytes(build())
        print(f"{out}: {out.stat().st_size} bytes")
