#!/usr/bin/env python3
"""Writes small glyph subsets of Debian fonts, made with fontTools, into tests/fixtures for
tests/test_font_faces.py:

- face_format4.ttf: Wine's Tahoma (fonts-wine) cut to the letters the auto-hinter measures
  its blue zones and widths on. Its cmap has format-4 subtables only and its glyphs carry
  no instructions, so the default load auto-hints it.
- face_bitmap.otb: Terminus 16 (fonts-terminus-otb) cut to "A". Its .notdef image keeps
  the strike format (2) the engine does not read, and the empty 'glyf'/'loca' pair of the
  original stays as it was.
- face_inter.ttf: Inter (fonts-inter-variable) at its default instance, cut to the latin and
  cyrillic blue-zone letters and a few more, with a 32-bit (format 12) map beside the 16-bit
  ones as the original has, and without its layout tables: the reference this
  project is compared with reads GSUB to assign glyphs to auto-hinter styles, our hinter the
  character map alone.
- face_cff_bad_strings.otf: a two-glyph CFF font built here whose String INDEX has an
  offset size of 0, so opening it fails once the file's bytes are held.

Run: python3 tools/make_face_fixtures.py
"""

import io
import os

from fontTools import subset
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable
from fontTools.ttLib.tables.DefaultTable import DefaultTable

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "fixtures")
TAHOMA = "/usr/share/wine/fonts/tahoma.ttf"
TERMINUS = "/usr/share/fonts/opentype/terminus/terminus-normal.otb"
INTER = "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf"
# The latin blue-zone and standard-width characters, and the letters the tests draw.
BLUE_LETTERS = "THEZOCQSLUfijkdbhxzroescpqgjyo"


def options(**extra):
    o = subset.Options()
    o.notdef_outline = True
    o.hinting = True
    o.layout_features = []
    o.name_IDs = ["*"]
    for k, v in extra.items():
        setattr(o, k, v)
    return o


def cut(font, text, opts):
    s = subset.Subsetter(opts)
    s.populate(text=text)
    s.subset(font)
    font.recalcTimestamp = False  # the same bytes on every run


def tahoma():
    font = TTFont(TAHOMA)
    cut(font, BLUE_LETTERS, options())
    assert [t.format for t in font["cmap"].tables] == [4, 4]
    font.save(os.path.join(OUT, "face_format4.ttf"))


def terminus():
    font = TTFont(TERMINUS)
    # The subsetter cannot read the empty 'loca'; the pair goes back in as raw bytes.
    raw = {tag: font.reader[tag] for tag in ("glyf", "loca")}
    del font["glyf"], font["loca"]
    keep_bitmaps = [t for t in subset.Options().drop_tables if t not in ("EBDT", "EBLC")]
    cut(font, "A", options(glyph_names=True, drop_tables=keep_bitmaps + ["BDF ", "FFTM", "glyf", "loca"]))
    for tag, data in raw.items():
        table = DefaultTable(tag)
        table.data = data
        font[tag] = table
    font.recalcBBoxes = False
    assert font["EBLC"].strikes[0].indexSubTables[0].imageFormat == 2
    font.save(os.path.join(OUT, "face_bitmap.otb"))


# The latin and cyrillic blue-zone and standard-width characters, and what the tests draw.
INTER_TEXT = ("THEZOCQSLUfijkdbhuvxzoescnrpqgjy0" "БВЕПЗОСЭШхпнше" "зосруфО" "?!Ñ" "AaGgMmWw")


def inter():
    from fontTools.varLib import instancer

    source = TTFont(INTER)
    font = instancer.instantiateVariableFont(source, {a.axisTag: None for a in source["fvar"].axes})
    cut(font, INTER_TEXT, options(drop_tables=subset.Options().drop_tables + ["GSUB", "GPOS", "GDEF", "STAT"]))
    assert not any(t in font for t in ("GSUB", "fvar", "gvar")), sorted(font.keys())
    # The subsetter keeps 16-bit maps only where they suffice; Inter's own 32-bit one goes back.
    groups = CmapSubtable.newSubtable(12)
    groups.platformID, groups.platEncID, groups.language = 3, 10, 0
    groups.cmap = dict(font.getBestCmap())
    font["cmap"].tables.append(groups)
    font.save(os.path.join(OUT, "face_inter.ttf"))


def skip_index(cff, pos):
    """The offset just past the CFF INDEX at `pos`."""
    count = int.from_bytes(cff[pos:pos + 2], "big")
    if count == 0:
        return pos + 2
    size = cff[pos + 2]
    last = int.from_bytes(cff[pos + 3 + count * size:pos + 3 + (count + 1) * size], "big")
    return pos + 3 + (count + 1) * size + last - 1


def cff_bad_strings():
    pen = T2CharStringPen(600, None)
    pen.moveTo((100, 0))
    pen.lineTo((500, 0))
    pen.lineTo((300, 700))
    pen.closePath()
    glyphs = {".notdef": T2CharStringPen(600, None).getCharString(), "A": pen.getCharString()}
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(list(glyphs))
    fb.setupCharacterMap({ord("A"): "A"})
    fb.setupCFF("DamagedStrings", {"FullName": "Damaged Strings"}, glyphs, {})
    fb.setupHorizontalMetrics({name: (600, 0) for name in glyphs})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Damaged Strings", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    fb.font["head"].created = fb.font["head"].modified = 0
    out = io.BytesIO()
    fb.save(out)
    data = bytearray(out.getvalue())
    at = TTFont(io.BytesIO(bytes(data))).reader.tables["CFF "].offset
    cff = data[at:]
    strings = skip_index(cff, skip_index(cff, cff[2]))  # past the Name and Top DICT INDEXes
    assert int.from_bytes(cff[strings:strings + 2], "big") > 0
    data[at + strings + 2] = 0  # the String INDEX's offset size
    with open(os.path.join(OUT, "face_cff_bad_strings.otf"), "wb") as f:
        f.write(data)


def main():
    tahoma()
    terminus()
    inter()
    cff_bad_strings()


if __name__ == "__main__":
    main()
