#!/usr/bin/env python3
"""Writes the font engine's test fixtures into fonts/tests/fixtures.

- tiny_cmaps.ttf: a small TrueType font whose 'cmap' holds one subtable of each format the
  engine reads (4, 6, 12, 13, 14), built by fontTools.
- tiny_tables.ttf and tiny_tables.expected: a small font with hand-picked names (non-ASCII,
  WWS and typographic names, a PostScript name with characters PostScript forbids), an OS/2
  table with the WWS bit, a version 2.0 'post' with custom glyph names, vertical metrics and
  fewer long horizontal metrics than glyphs; the .expected file holds what fontTools itself
  decodes from the written font, one "key value" line each.
- dejavu_sans_cmap.txt: the code points of the installed DejaVu Sans with the glyph indices
  fontTools maps them to, through its Unicode subtable of format 12 and through the
  (3, 1) format-4 subtable; the first line holds the font's size so that the test can tell
  when the Debian font changed.
- tiny_cff.otf, tiny_cff2.otf and their .expected files: OpenType fonts whose glyph programs
  use each path operator the engine runs (written by hand below, fontTools only compiles
  them), with per glyph the contour ends and points that fontTools' own drawing of the
  program gives under the engine's contour rules ("glyph <id> <ends> <x,y,tag>...").
- tiny_var.ttf, tiny_var_long.ttf and their .expected files: fonts with fvar and avar
  tables (three axes, one with a tag of two letters; instances named by PostScript name,
  by subfamily, and by coordinates only; a family name long enough to be hashed in the
  second), with the PostScript names and normalized coordinates freetype-py reports.
- tiny_gvar.ttf and tiny_gvar.expected: a variable TrueType font with glyph variations, its
  default outlines, and the outlines and advances fontTools' instancer makes at a few
  locations ("at <wght> <wdth> <glyph> <advance> <x,y in 16.16>...").
- tiny_gvar_named.ttf, tiny_cff2_var.otf and variation_calls.txt: tiny_gvar.ttf with named
  instances, and a CFF2 font with axes and named instances (no variation data in its
  programs, which the engine does not open); per named instance and per
  design location the normalized coordinates freetype-py reports and its outlines and
  advances at 24 pixels without hinting.
- cff_standard_strings.txt: the 391 standard strings as fontTools lists them.
- dejavu_sans_sizes.txt: the size metrics (ppems, scales, ascender, descender, height,
  maximum advance) of DejaVu Sans at a few character sizes, as freetype-py reports them.

Run: python3 tools/make_font_fixtures.py
"""

import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.standardGlyphOrder import standardGlyphOrder
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fonts", "tests", "fixtures")
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def box_glyph(width):
    pen = TTGlyphPen(None)
    pen.moveTo((50, 0))
    pen.lineTo((50, 700))
    pen.lineTo((width - 50, 700))
    pen.lineTo((width - 50, 0))
    pen.closePath()
    return pen.glyph()


def empty_glyph():
    return TTGlyphPen(None).glyph()


def base_font(glyph_order, advances, upem=1000):
    fb = FontBuilder(upem, isTTF=True)
    fb.setupGlyphOrder(glyph_order)
    glyphs = {g: (empty_glyph() if g == ".notdef" else box_glyph(advances[g])) for g in glyph_order}
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({g: (advances[g], 0 if g == ".notdef" else 50) for g in glyph_order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    # Fixed dates, so that running the script again writes the same bytes.
    fb.font.recalcTimestamp = False
    fb.font["head"].created = fb.font["head"].modified = 3786825600  # 2024-01-01, counted from 1904
    return fb


def subtable(fmt, platform, encoding, mapping, language=0):
    st = CmapSubtable.newSubtable(fmt)
    st.platformID = platform
    st.platEncID = encoding
    st.language = language
    st.cmap = mapping
    return st


def make_tiny_cmaps():
    order = [".notdef", "A", "B", "C", "han", "emoji", "last", "varA"]
    advances = {g: 500 + 10 * i for i, g in enumerate(order)}
    fb = base_font(order, advances)
    fb.setupCharacterMap({0x41: "A"})
    fb.setupNameTable({"familyName": "Tiny Cmaps", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost(keepGlyphNames=False)
    cmap = newTable("cmap")
    cmap.tableVersion = 0
    # Format 4: A B C, a CJK ideograph and U+FFFD.
    f4 = subtable(4, 0, 3, {0x41: "A", 0x42: "B", 0x43: "C", 0x4E00: "han", 0xFFFD: "last"})
    # Format 6: a dense run from 0x61 ('a'): a b c -> A notdef C.
    f6 = subtable(6, 1, 0, {0x61: "A", 0x63: "C"})
    # Format 12: the BMP letters and a supplementary code point.
    f12 = subtable(12, 0, 4, {0x41: "A", 0x42: "B", 0x43: "C", 0x4E00: "han", 0x1F600: "emoji"})
    # Format 13: many code points to one glyph.
    f13 = subtable(13, 0, 6, {c: "last" for c in range(0x20000, 0x20010)})
    # Format 14: U+0041 U+FE00 is the default glyph, U+0042 U+FE00 maps to varA.
    f14 = CmapSubtable.newSubtable(14)
    f14.platformID, f14.platEncID, f14.language = 0, 5, 0xFF
    f14.cmap = {}
    f14.uvsDict = {0xFE00: [(0x41, None), (0x42, "varA")], 0xFE01: [(0x43, None)]}
    cmap.tables = [f4, f6, f12, f13, f14]
    fb.font["cmap"] = cmap
    fb.save(os.path.join(OUT, "tiny_cmaps.ttf"))


def make_tiny_tables():
    order = [".notdef", "A", "B", "eacute", "custom.one", "custom.two", "zz", "zz.alt"]
    # The last three glyphs share one advance, so fewer long metrics than glyphs are written.
    advances = {".notdef": 500, "A": 600, "B": 610, "eacute": 620, "custom.one": 630,
                "custom.two": 700, "zz": 700, "zz.alt": 700}
    fb = base_font(order, advances)
    fb.setupCharacterMap({0x41: "A", 0x42: "B", 0xE9: "eacute"})
    fb.setupNameTable({
        "familyName": "Caf\u00e9",
        "styleName": "Book",
        "typographicFamily": "Tiny Typo",
        "typographicSubfamily": "Typo Sub",
        "wwsFamilyName": "Tiny WWS",
        "wwsSubfamilyName": "WWS Sub",
        "psName": "Tiny Font/Bold Face",
    })
    fb.setupOS2(version=4, fsSelection=0x100 | 0x40, sTypoAscender=780, sTypoDescender=-220, sTypoLineGap=90,
                usWinAscent=900, usWinDescent=300)
    fb.setupPost(keepGlyphNames=True, underlinePosition=-120, underlineThickness=55, isFixedPitch=0)
    fb.setupVerticalHeader(ascent=500, descent=-500)
    fb.setupVerticalMetrics({g: (1000, 100 + i) for i, g in enumerate(order)})
    path = os.path.join(OUT, "tiny_tables.ttf")
    fb.save(path)

    font = TTFont(path)
    lines = []
    head = font["head"]
    lines.append(f"head {head.unitsPerEm} {head.xMin} {head.yMin} {head.xMax} {head.yMax} "
                 f"{head.indexToLocFormat} {head.flags} {head.macStyle} {head.lowestRecPPEM}")
    maxp = font["maxp"]
    lines.append(f"maxp {maxp.numGlyphs} {maxp.maxPoints} {maxp.maxContours} {maxp.maxTwilightPoints} "
                 f"{maxp.maxStorage} {max(maxp.maxFunctionDefs, 64)} {maxp.maxInstructionDefs} "
                 f"{maxp.maxStackElements} {maxp.maxComponentDepth}")
    hhea = font["hhea"]
    lines.append(f"hhea {hhea.ascent} {hhea.descent} {hhea.lineGap} {hhea.advanceWidthMax} "
                 f"{hhea.numberOfHMetrics}")
    lines.append("hmtx " + " ".join(f"{a},{b}" for a, b in (font["hmtx"][g] for g in order)))
    vhea = font["vhea"]
    lines.append(f"vhea {vhea.advanceHeightMax} {vhea.numberOfVMetrics}")
    lines.append("vmtx " + " ".join(f"{a},{b}" for a, b in (font["vmtx"][g] for g in order)))
    os2 = font["OS/2"]
    lines.append(f"os2 {os2.version} {os2.usWeightClass} {os2.fsSelection} {os2.sTypoAscender} "
                 f"{os2.sTypoDescender} {os2.sTypoLineGap} {os2.usWinAscent} {os2.usWinDescent} "
                 f"{os2.ulCodePageRange1} {os2.sxHeight} {os2.sCapHeight} {os2.usMaxContext}")
    post = font["post"]
    lines.append(f"post {post.underlinePosition} {post.underlineThickness} {post.isFixedPitch}")
    extra = post.extraNames
    indices = [standardGlyphOrder.index(g) if g in standardGlyphOrder else 258 + extra.index(g)
               for g in font.getGlyphOrder()]
    lines.append("post_indices " + " ".join(str(i) for i in indices))
    lines.append("post_names " + " ".join(extra))
    with open(os.path.join(OUT, "tiny_tables.expected"), "w") as f:
        f.write("\n".join(lines) + "\n")


def make_dejavu_cmap():
    if not os.path.exists(DEJAVU):
        print("DejaVu Sans is not installed; dejavu_sans_cmap.txt not written", file=sys.stderr)
        return
    font = TTFont(DEJAVU)
    ids = {name: i for i, name in enumerate(font.getGlyphOrder())}
    best = font["cmap"].getcmap(3, 10).cmap
    bmp = font["cmap"].getcmap(3, 1).cmap
    with open(os.path.join(OUT, "dejavu_sans_cmap.txt"), "w") as f:
        f.write(f"size {os.path.getsize(DEJAVU)}\n")
        for code in sorted(set(best) | set(bmp)):
            f.write(f"{code:x} {ids[best[code]] if code in best else 0} {ids[bmp[code]] if code in bmp else 0}\n")


def make_dejavu_sizes():
    """Size metrics of DejaVu Sans at a few character sizes, from the reference rasteriser."""
    try:
        import freetype
    except ImportError:
        print("freetype-py is missing; dejavu_sans_sizes.txt not written", file=sys.stderr)
        return
    if not os.path.exists(DEJAVU):
        return
    face = freetype.Face(DEJAVU)
    with open(os.path.join(OUT, "dejavu_sans_sizes.txt"), "w") as f:
        f.write(f"size {os.path.getsize(DEJAVU)}\n")
        for points in (1, 7.3, 10, 12.5, 33, 100, 1000):
            size = int(round(points * 64))
            face.set_char_size(size)
            m = face.size
            f.write(f"{points} {m.x_ppem} {m.y_ppem} {m.x_scale} {m.y_scale} {m.ascender} {m.descender} "
                    f"{m.height} {m.max_advance}\n")


# Glyph programs of the CFF fixtures, written operator by operator (no hint, flex or
# hhcurveto/vvcurveto operators, which the engine refuses or skips). CFF programs carry a
# width where the first operator allows one; CFF2 programs drop widths and endchar.
CFF_GLYPHS = [
    (".notdef", [500, "endchar"]),
    ("triangle", [600, 100, 50, "rmoveto", 10, 0, "rlineto", 0, 10, "rlineto", "endchar"]),
    ("curve_subr", [10, 20, "rmoveto", 1, 2, 3, 4, 5, 6, "rrcurveto", -107, "callgsubr", "endchar"]),
    ("hv_curves", [0, 0, "rmoveto", 10, 20, 30, 40, "hvcurveto", 50, 10, 20, 30, 7, "vhcurveto",
                   5, 6, 7, 8, 9, 10, 11, 12, 13, "hvcurveto", "endchar"]),
    ("closed_square", [700, 200, 200, "rmoveto", 100, "hlineto", 100, "vlineto", -100, "hlineto",
                       -100, "vlineto", "endchar"]),
    ("lone_moveto", [10, 20, "rmoveto", "endchar"]),
    ("two_contours", [5, "hmoveto", 50, 60, -20, "hlineto", 30, "vmoveto", 15, 15, "rlineto",
                      -107, "callgsubr", "endchar"]),
    ("fractions", [100, 0, "rmoveto", 0.5, 0, "rlineto", 0, 0.25, "rlineto", -1.5, 10, "rlineto", "endchar"]),
]
CFF_GLOBAL_SUBRS = [[5, 5, "rlineto", "return"]]


def outline_points(charstring, glyph_set=None):
    """The points the engine's rules make of fontTools' own reading of a program."""
    from fontTools.pens.recordingPen import RecordingPen
    pen = RecordingPen()
    charstring.draw(pen)
    points, ends, contour = [], [], []

    def close():
        if len(contour) > 1 and contour[-1][:2] == contour[0][:2]:
            contour.pop()
        if len(contour) > 1:
            points.extend(contour)
            ends.append(len(points) - 1)
        contour.clear()

    for op, args in pen.value:
        if op == "moveTo":
            close()
            contour.append((*args[0], 1))
        elif op == "lineTo":
            contour.append((*args[0], 1))
        elif op == "curveTo":
            contour.extend([(*args[0], 2), (*args[1], 2), (*args[2], 1)])
        elif op in ("closePath", "endPath"):
            close()
    close()
    floor = lambda v: int(v // 1)
    return ends, [(floor(x), floor(y), t) for x, y, t in points]


def make_cff_fonts():
    from fontTools.misc.psCharStrings import T2CharString
    order = [name for name, _ in CFF_GLYPHS]
    for flavour in ("cff", "cff2"):
        fb = FontBuilder(1000, isTTF=False)
        fb.setupGlyphOrder(order)
        fb.setupCharacterMap({0x41 + i: g for i, g in enumerate(order[1:])})
        if flavour == "cff":
            programs = {name: T2CharString(program=list(p)) for name, p in CFF_GLYPHS}
            fb.setupCFF("TinyCff-Regular", {"FullName": "Tiny Cff Regular", "FamilyName": "Tiny Cff",
                                            "Weight": "Regular", "Notice": "Made for tests",
                                            "ItalicAngle": -12.5, "UnderlinePosition": -150,
                                            "UnderlineThickness": 60, "isFixedPitch": 1},
                        programs, {"initialRandomSeed": -5})
            cff = fb.font["CFF "].cff
            for subr in CFF_GLOBAL_SUBRS:
                cff.GlobalSubrs.append(T2CharString(program=list(subr)))
        else:
            def cff2_program(name, p):
                p = [x for x in p if x != "endchar"]
                # Drop the width: the first operand when the first operator has one too many.
                first_op = next(x for x in p if isinstance(x, str))
                arity = {"rmoveto": 2, "hmoveto": 1, "vmoveto": 1}.get(first_op)
                if arity is not None and p.index(first_op) == arity + 1:
                    p = p[1:]
                if name in ("curve_subr", "two_contours"):  # no subroutines in CFF2
                    i = p.index("callgsubr")
                    p = p[:i - 1] + [5, 5, "rlineto"] + p[i + 1:]
                return T2CharString(program=p)
            programs = {name: cff2_program(name, p) for name, p in CFF_GLYPHS if name != ".notdef"}
            programs[".notdef"] = T2CharString(program=[])
            fb.setupCFF2(programs)
        fb.setupHorizontalMetrics({g: (500, 0) for g in order})
        fb.setupHorizontalHeader(ascent=800, descent=-200)
        fb.setupNameTable({"familyName": "Tiny Cff", "styleName": "Regular"})
        fb.setupOS2()
        fb.setupPost()
        fb.font.recalcTimestamp = False
        fb.font["head"].created = fb.font["head"].modified = 3786825600
        path = os.path.join(OUT, f"tiny_{flavour}.otf")
        fb.save(path)

        font = TTFont(path)
        top = font["CFF " if flavour == "cff" else "CFF2"].cff.topDictIndex[0]
        lines = []
        for gid, name in enumerate(order):
            charstring = top.CharStrings[name]
            ends, points = outline_points(charstring)
            lines.append(f"glyph {gid} " + ",".join(map(str, ends)) + " "
                         + " ".join(f"{x},{y},{t}" for x, y, t in points))
        with open(os.path.join(OUT, f"tiny_{flavour}.expected"), "w") as f:
            f.write("\n".join(lines) + "\n")


def make_standard_strings():
    from fontTools.cffLib import cffStandardStrings
    with open(os.path.join(OUT, "cff_standard_strings.txt"), "w") as f:
        f.write("\n".join(cffStandardStrings) + "\n")


VAR_AXES = [("wght", 100, 400, 900, "Weight"), ("wdth", 50, 100, 200, "Width"), ("TS  ", -1, 0, 1.5, "Test")]
VAR_DESIGNS = [(250, 60, 1), (400, 100, 0), (100, 200, -1), (650, 99.5, 0.75), (401, 101, 0.001), (-5000, 9999, 7)]


def make_variable_fonts():
    """Variable fonts with fvar and avar, and what the reference rasteriser (freetype-py)
    makes of them: per named instance its PostScript name and normalized 16.16 coordinates,
    per design location (set as design coordinates) the normalized coordinates."""
    try:
        import freetype
    except ImportError:
        print("freetype-py is missing; variable font goldens not written", file=sys.stderr)
        return
    long_family = "Extremely Long Family Name " * 4
    for name, family in (("tiny_var", "Var Test"), ("tiny_var_long", long_family.strip())):
        order = [".notdef", "A"]
        fb = base_font(order, {".notdef": 500, "A": 600})
        fb.setupCharacterMap({0x41: "A"})
        fb.setupNameTable({"familyName": "Var Test Sans", "styleName": "Regular", "typographicFamily": family})
        instances = [
            dict(location={"wght": 700, "wdth": 100, "TS  ": 0}, stylename="Bold", postscriptfontname="VarTest-BoldPS"),
            dict(location={"wght": 300, "wdth": 75, "TS  ": 0.5}, stylename="Light Semi-Cond"),
            dict(location={"wght": 1000, "wdth": 49, "TS  ": -0.3333}, stylename="Clamped"),
            dict(location={"wght": 550, "wdth": 62.5, "TS  ": 1.25}, stylename="Unnamed"),
            dict(location={"wght": 400, "wdth": 100, "TS  ": -0.5}, stylename="Unnamed"),
            dict(location={"wght": 333.33, "wdth": 150.01, "TS  ": 0.1}, stylename="Unnamed"),
            dict(location={"wght": 900, "wdth": 200, "TS  ": 1.5}, stylename="Ultra Expanded Extra Black Display Italic"),
        ]
        fb.setupFvar(VAR_AXES, instances)
        # The last three instances name a subfamily the naming table lacks: their names come
        # from the coordinates.
        for inst in fb.font["fvar"].instances[3:6]:
            inst.subfamilyNameID = 300
        avar = newTable("avar")
        avar.segments = {"wght": {-1: -1, -0.5: -0.25, 0: 0, 0.5: 0.75, 1: 1}, "wdth": {},
                         "TS  ": {-1: -1, 0: 0, 0.25: 0.5, 1: 1}}
        fb.font["avar"] = avar
        fb.setupOS2()
        fb.setupPost()
        path = os.path.join(OUT, name + ".ttf")
        fb.save(path)

        fixed = lambda values: " ".join(str(round(v * 65536)) for v in values)
        lines = []
        count = len(instances)
        for n in range(1, count + 1):
            face = freetype.Face(path, index=n << 16)
            lines.append(f"instance {n} {face.postscript_name.decode()} {fixed(face.get_var_blend_coords())}")
        face = freetype.Face(path)
        for design in VAR_DESIGNS:
            face.set_var_design_coords(design)
            lines.append(f"design {fixed(design)} normalized {fixed(face.get_var_blend_coords())}")
        with open(os.path.join(OUT, name + ".expected"), "w") as f:
            f.write("\n".join(lines) + "\n")


GVAR_ORDER = [".notdef", "square", "two", "still"]


def gvar_font_builder(instances):
    """The glyphs, axes and glyph variations of tiny_gvar.ttf, with the given named instances."""
    from fontTools.ttLib.tables.TupleVariation import TupleVariation as TV

    def polygon(contours):
        pen = TTGlyphPen(None)
        for contour in contours:
            pen.moveTo(contour[0])
            for point in contour[1:]:
                pen.lineTo(point)
            pen.closePath()
        return pen.glyph()

    order = GVAR_ORDER
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x41: "square", 0x42: "two", 0x43: "still"})
    fb.setupGlyf({".notdef": empty_glyph(),
                  "square": polygon([[(100, 100), (100, 500), (500, 500), (500, 100)]]),
                  "two": polygon([[(0, 0), (0, 300), (300, 0)], [(400, 400), (400, 700), (700, 700), (700, 400)]]),
                  "still": polygon([[(10, 10), (10, 20), (20, 20)]])})
    fb.setupHorizontalMetrics({g: (600, 0) for g in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Gvar Test", "styleName": "Regular"})
    fb.setupFvar([("wght", 100, 400, 900, "Weight"), ("wdth", 50, 100, 200, "Width")], instances)
    fb.setupGvar({
        "square": [TV({"wght": (0, 1, 1)}, [(10, 0), (20, 5), None, None, (0, 0), (50, 0), (0, 0), (0, 0)]),
                   TV({"wght": (0, 0.5, 1), "wdth": (0, 1, 1)},
                      [(1, 2), (3, 4), (5, 6), (7, 8), (0, 0), (-9, 0), (0, 0), (0, 0)]),
                   TV({"wght": (-1, -1, 0)}, [(-30, 0), None, (30, -17), None, None, None, None, None])],
        "two": [TV({"wght": (0, 1, 1)}, [None, (40, 40), None, None, None, None, None, None, (0, 0), (100, 0), None, None]),
                TV({"wdth": (0, 1, 1)}, [(0, 0), (0, 0), (0, 0), (-3, 0), None, (5, 5), None, None, None, None, None, None])],
    })
    fb.setupOS2()
    fb.setupPost()
    fb.font.recalcTimestamp = False
    fb.font["head"].created = fb.font["head"].modified = 3786825600
    return fb


GVAR_LOCATIONS = [{"wght": 650, "wdth": 150}, {"wght": 250}, {"wght": 900, "wdth": 200}, {"wght": 100},
                  {"wght": 775, "wdth": 125}, {"wght": 400, "wdth": 75}]


def make_gvar_font():
    """A variable TrueType font whose gvar has embedded, shared and intermediate tuples,
    negative peaks, touched and untouched points (interpolated), a contour with one touched
    point and phantom-point deltas; fontTools' instancer gives the outlines at a few
    locations. Coordinates are multiples of 1/8 unit, written as 16.16 integers."""
    from fontTools.varLib import instancer

    path = os.path.join(OUT, "tiny_gvar.ttf")
    gvar_font_builder([]).save(path)
    order = GVAR_ORDER

    font = TTFont(path)
    glyf = font["glyf"]
    lines = []
    for gid, name in enumerate(order):
        coords, ends, _ = glyf[name].getCoordinates(glyf)
        lines.append(f"glyph {gid} " + " ".join(f"{x},{y}" for x, y in coords) + " ends " + " ".join(map(str, ends)))
    for location in GVAR_LOCATIONS:
        inst = instancer.instantiateVariableFont(TTFont(path), dict(location))
        iglyf = inst["glyf"]
        for gid, name in enumerate(order):
            coords = iglyf[name].getCoordinates(iglyf)[0]
            fixed = " ".join(f"{round(x * 65536)},{round(y * 65536)}" for x, y in coords)
            lines.append(f"at {location.get('wght', 400)} {location.get('wdth', 100)} {gid} {inst['hmtx'][name][0]} {fixed}")
    with open(os.path.join(OUT, "tiny_gvar.expected"), "w") as f:
        f.write("\n".join(lines) + "\n")


# The engine opens CFF2 tables without variation data only (no vstore, no blend): the
# variable CFF2 fixture varies its coordinates, not its outlines.
CFF2_VAR_GLYPHS = {
    "box": [100, 100, "rmoveto", 300, "hlineto", 400, "vlineto", -300, "hlineto"],
    "curve": [50, 0, "rmoveto", 100, 0, 100, 100, 0, 100, "rrcurveto", -60, 20, "rlineto"],
}
VAR_CALL_INSTANCES = [
    dict(location={"wght": 200, "wdth": 100}, stylename="Light"),
    dict(location={"wght": 700, "wdth": 150}, stylename="Bold Wide"),
    dict(location={"wght": 900, "wdth": 50}, stylename="Black Narrow"),
]
VAR_CALL_DESIGNS = [(650, 150), (250, 100), (900, 200), (775, 125), (400, 75), (100, 50)]


def make_cff2_variable_font(path):
    from fontTools.misc.psCharStrings import T2CharString
    order = [".notdef", "box", "curve"]
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x41: "box", 0x42: "curve"})
    programs = {name: T2CharString(program=list(p)) for name, p in CFF2_VAR_GLYPHS.items()}
    programs[".notdef"] = T2CharString(program=[])
    fb.setupNameTable({"familyName": "Cff2 Var Test", "styleName": "Regular"})
    fb.setupFvar([("wght", 100, 400, 900, "Weight"), ("wdth", 50, 100, 200, "Width")], VAR_CALL_INSTANCES)
    fb.setupCFF2(programs)
    fb.setupHorizontalMetrics({g: (600, 0) for g in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupOS2()
    fb.setupPost()
    fb.font.recalcTimestamp = False
    fb.font["head"].created = fb.font["head"].modified = 3786825600
    fb.save(path)


def make_variation_call_fixtures():
    """tiny_gvar_named.ttf (tiny_gvar.ttf with named instances) and tiny_cff2_var.otf (a CFF2
    font with axes and named instances), and what freetype-py makes of
    them after FT_Set_Named_Instance and FT_Set_Var_Design_Coordinates: the normalized
    coordinates (16.16) and, at 24 pixels without hinting, each glyph's advance and outline
    (26.6 points with their on-curve tags, contour ends), in variation_calls.txt."""
    try:
        import ctypes
        import freetype
    except ImportError:
        print("freetype-py is missing; variation call goldens not written", file=sys.stderr)
        return
    gvar_font_builder(VAR_CALL_INSTANCES).save(os.path.join(OUT, "tiny_gvar_named.ttf"))
    make_cff2_variable_font(os.path.join(OUT, "tiny_cff2_var.otf"))
    lines = []
    for name in ("tiny_gvar_named.ttf", "tiny_cff2_var.otf"):
        face = freetype.Face(os.path.join(OUT, name))
        lines.append(f"font {name}")

        def record(setting):
            face.set_char_size(24 * 64)
            coords = " ".join(str(round(v * 65536)) for v in face.get_var_blend_coords())
            lines.append(f"{setting} coords {coords}")
            for gid in range(face.num_glyphs):
                face.load_glyph(gid, freetype.FT_LOAD_NO_HINTING)
                o = face.glyph.outline
                points = " ".join(f"{x},{y},{t & 1}" for (x, y), t in zip(o.points, o.tags))
                ends = ",".join(map(str, o.contours)) or "-"
                lines.append(f"glyph {gid} {face.glyph.advance.x} {ends} {points}".rstrip())

        for n in range(len(VAR_CALL_INSTANCES) + 1):
            if freetype.raw._lib.FT_Set_Named_Instance(face._FT_Face, ctypes.c_uint(n)) != 0:
                raise RuntimeError("FT_Set_Named_Instance failed")
            record(f"instance {n}")
        for design in VAR_CALL_DESIGNS:
            face.set_var_design_coords(design)
            record(f"design {design[0]} {design[1]}")
    with open(os.path.join(OUT, "variation_calls.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    make_tiny_cmaps()
    make_tiny_tables()
    make_dejavu_cmap()
    make_dejavu_sizes()
    make_cff_fonts()
    make_standard_strings()
    make_variable_fonts()
    make_gvar_font()
    make_variation_call_fixtures()


if __name__ == "__main__":
    main()
