#!/usr/bin/env python3
"""Writes the fixtures of the Type 1 tests into fonts/tests/fixtures/type1.

- paths.pfb and paths.pfa: the font below, assembled by Debian's t1asm (t1utils) as PFB and
  as PFA. Its glyphs draw through subroutines, a flex sequence, hint replacement and an
  accented glyph (seac), beside plain paths and alternating curves.
- master.pfb and master.txt: a Multiple Master font of two axes (Weight with a three-point
  design map, Width) assembled by t1asm, and what freetype-py reports of it: the face flags,
  the axes of FT_Get_MM_Var ("axis <name> <tag> <min> <default> <max> <strid>", 16.16), the
  default weight vector, and per design location set through FT_Set_Var_Design_Coordinates
  the weight vector and the face flags ("design <weight> <width> <flags> <weights>...").
  Locations stay in the first segment of the Weight map: past a middle design point the
  reference leaves the segment's starting blend out, where our engine adds it.
- paths.txt, urw.txt: for every glyph of paths.pfb and of a few URW fonts
  (fonts-urw-base35), the unscaled outline freetype-py loads (FT_LOAD_NO_SCALE):
  "glyph <name> <advance> <contour ends> <x,y,tag>..." for paths.pfb, and for the URW fonts
  one line per glyph "<font> <name> <advance> <point count> <contour count> <fnv>" where fnv is
  the 64-bit FNV-1a hash of the points and ends written as "x y tag\\n"... "ends e1 e2 ...".
  Each URW section starts with "font <file> <size>" so the test can skip a changed font.

Run: python3 tools/make_type1_fixtures.py
"""

import ctypes
import os
import subprocess

import freetype

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fonts", "tests", "fixtures", "type1")
URW_DIR = "/usr/share/fonts/X11/Type1"
URW_FONTS = ["NimbusSans-Regular.pfb", "NimbusRoman-Italic.pfb", "C059-Bold.pfb", "Z003-MediumItalic.pfb"]

# The glyphs and the closing lines both fonts share.
NOTDEF_AND_A = r"""/.notdef {
	0 500 hsbw
	endchar
	} ND
/A {
	50 500 hsbw
	10 20 rmoveto
	100 0 rlineto
	0 300 rlineto
	closepath
	endchar
	} ND
"""
CLOSING = r"""end
end
readonly put
noaccess put
dup /FontName get exch definefont pop
mark currentfile closefile
"""

PATHS = r"""%!PS-AdobeFont-1.0: ZvPaths 001.000
11 dict begin
/FontInfo 9 dict dup begin
/version (001.000) readonly def
/Notice (Test font of the zarvel font tests) readonly def
/FullName (Zv Paths Bold) readonly def
/FamilyName (Zv Paths) readonly def
/Weight (Bold) readonly def
/ItalicAngle -12 def
/isFixedPitch true def
/UnderlinePosition -100 def
/UnderlineThickness 50 def
end readonly def
/FontName /ZvPaths-Bold def
/PaintType 0 def
/FontType 1 def
/FontMatrix [0.001 0 0 0.001 0 0] readonly def
/Encoding 256 array
0 1 255 {1 index exch /.notdef put} for
dup 65 /A put
dup 66 /B put
readonly def
/FontBBox {-20 -200 1000 900} readonly def
currentdict end
currentfile eexec
dup /Private 10 dict dup begin
/RD {string currentfile exch readstring pop} executeonly def
/ND {noaccess def} executeonly def
/NP {noaccess put} executeonly def
/BlueValues [-15 0 721 736.5] def
/BlueScale 0.05 def
/StdHW [50] def
/StdVW [60] def
/password 5839 def
/MinFeature {16 16} def
/Subrs 7 array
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
dup 4 {
	3 1 3 callothersubr
	pop
	callsubr
	return
	}NP
dup 5 {
	200 0 rlineto
	0 150 rlineto
	6 callsubr
	return
	}NP
dup 6 {
	-200 0 rlineto
	return
	}NP
ND
2 index /CharStrings 11 dict dup begin
""" + NOTDEF_AND_A + r"""/B {
	30 400 hsbw
	40 50 rmoveto
	5 callsubr
	closepath
	endchar
	} ND
/C {
	20 600 hsbw
	80 100 rmoveto
	1 callsubr
	100 10 rmoveto
	2 callsubr
	-50 -10 rmoveto
	2 callsubr
	50 20 rmoveto
	2 callsubr
	50 0 rmoveto
	2 callsubr
	50 0 rmoveto
	2 callsubr
	50 -20 rmoveto
	2 callsubr
	50 0 rmoveto
	2 callsubr
	50 400 100 0 callsubr
	0 300 rlineto
	-300 0 rlineto
	closepath
	endchar
	} ND
/D {
	0 700 hsbw
	0 0 rmoveto
	10 20 30 40 hvcurveto
	50 60 70 80 vhcurveto
	closepath
	100 0 rmoveto
	0 50 5 callsubr
	3 1 3 callothersubr
	pop
	callsubr
	100 hlineto
	100 vlineto
	closepath
	endchar
	} ND
/acute {
	40 333 hsbw
	60 500 rmoveto
	120 150 rlineto
	-50 0 rlineto
	closepath
	endchar
	} ND
/Aacute {
	50 500 hsbw
	40 30 200 65 194 seac
	} ND
/E {
	0 300 hsbw
	100 100 rmoveto
	100 100 rlineto
	closepath
	endchar
	} ND
""" + CLOSING


MASTER = r"""%!PS-AdobeFont-1.0: ZvMaster 001.000
14 dict begin
/FontInfo 12 dict dup begin
/version (001.000) readonly def
/Notice (Test font of the zarvel font tests) readonly def
/FullName (Zv Master) readonly def
/FamilyName (Zv Master) readonly def
/Weight (All) readonly def
/ItalicAngle 0 def
/isFixedPitch false def
/UnderlinePosition -100 def
/UnderlineThickness 50 def
/BlendDesignPositions [[0 0] [1 0] [0 1] [1 1]] def
/BlendDesignMap [[[200 0] [500 0.25] [900 1]] [[300 0] [700 1]]] def
/BlendAxisTypes [/Weight /Width] def
end readonly def
/FontName /ZvMaster def
/PaintType 0 def
/FontType 1 def
/WeightVector [0.375 0.125 0.4 0.1] def
/FontMatrix [0.001 0 0 0.001 0 0] readonly def
/Encoding 256 array
0 1 255 {1 index exch /.notdef put} for
dup 65 /A put
readonly def
/FontBBox {0 -200 1000 900} readonly def
currentdict end
currentfile eexec
dup /Private 8 dict dup begin
/RD {string currentfile exch readstring pop} executeonly def
/ND {noaccess def} executeonly def
/NP {noaccess put} executeonly def
/BlueValues [-15 0 721 736] def
/password 5839 def
/MinFeature {16 16} def
/Subrs 1 array
dup 0 {
	return
	}NP
ND
2 index /CharStrings 2 dict dup begin
""" + NOTDEF_AND_A + CLOSING
MASTER_DESIGNS = [(200, 300), (350, 300), (500, 700), (420, 650), (100, 900), (470, 500), (499, 301)]


def weight_vector(face):
    lib = freetype.raw._lib
    count = ctypes.c_uint(16)
    weights = (ctypes.c_long * 16)()
    if lib.FT_Get_MM_WeightVector(face._FT_Face, ctypes.byref(count), weights) != 0:
        raise RuntimeError("FT_Get_MM_WeightVector failed")
    return [weights[i] for i in range(count.value)]


def make_master():
    src = os.path.join(OUT, "master.txt.ps")
    with open(src, "w") as f:
        f.write(MASTER)
    path = os.path.join(OUT, "master.pfb")
    subprocess.run(["t1asm", "-b", src, path], check=True)
    os.remove(src)
    face = freetype.Face(path)
    fixed = lambda v: round(v * 65536)
    lines = [f"flags {face.face_flags:x}"]
    for a in face.get_variation_info().axes:
        lines.append(f"axis {a.name} {a.tag} {fixed(a.minimum)} {fixed(a.default)} {fixed(a.maximum)} {a.strid}")
    lines.append("weights " + " ".join(map(str, weight_vector(face))))
    for design in MASTER_DESIGNS:
        face.set_var_design_coords(design)
        lines.append(f"design {design[0]} {design[1]} {face.face_flags:x} " + " ".join(map(str, weight_vector(face))))
    with open(os.path.join(OUT, "master.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def outline(face, i):
    face.load_glyph(i, freetype.FT_LOAD_NO_SCALE | freetype.FT_LOAD_NO_HINTING)
    o = face.glyph.outline
    pts = [(x, y, t & 3) for (x, y), t in zip(o.points, o.tags)]
    return face.glyph.metrics.horiAdvance, list(o.contours), pts


def fnv(points, ends):
    text = "".join(f"{x} {y} {t}\n" for x, y, t in points) + "ends" + "".join(f" {e}" for e in ends)
    h = 0xCBF29CE484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def main():
    os.makedirs(OUT, exist_ok=True)
    src = os.path.join(OUT, "paths.txt.ps")
    with open(src, "w") as f:
        f.write(PATHS)
    for flag, ext in (("-b", "pfb"), ("-a", "pfa")):
        subprocess.run(["t1asm", flag, src, os.path.join(OUT, "paths." + ext)], check=True)
    os.remove(src)
    make_master()

    face = freetype.Face(os.path.join(OUT, "paths.pfb"))
    with open(os.path.join(OUT, "paths.txt"), "w") as f:
        for i in range(face.num_glyphs):
            adv, ends, pts = outline(face, i)
            name = face.get_glyph_name(i).decode()
            f.write(f"glyph {name} {adv} {','.join(map(str, ends)) or '-'} "
                    + " ".join(f"{x},{y},{t}" for x, y, t in pts) + "\n")

    with open(os.path.join(OUT, "urw.txt"), "w") as f:
        for font in URW_FONTS:
            path = os.path.join(URW_DIR, font)
            f.write(f"font {font} {os.path.getsize(path)}\n")
            face = freetype.Face(path)
            for i in range(face.num_glyphs):
                adv, ends, pts = outline(face, i)
                name = face.get_glyph_name(i).decode()
                f.write(f"{name} {adv} {len(pts)} {len(ends)} {fnv(pts, ends):016x}\n")


if __name__ == "__main__":
    main()
