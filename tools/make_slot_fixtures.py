#!/usr/bin/env python3
"""Records, with freetype-py, glyph slots of Debian fonts on the scaled loading paths.

Each line of fonts/tests/fixtures/slot_loads.txt is
"<path> <ppem> <glyph> <points> <hash> <metrics>" (Type 1 glyphs by name), the hash the low 32 bits of an FNV-1a
over the outline's points (x, y as little-endian i32; for the rendering paths the bitmap's
left, top, width, rows, pitch and bytes), then the eight slot metrics (width,
height, horiBearingX, horiBearingY, horiAdvance, vertBearingX, vertBearingY, vertAdvance)
and the advance. A "font <file> <size>" line starts each font, so the test skips fonts that are
missing or differ from the recorded one.
"""

import os
import struct
import sys

import freetype
from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from make_autohint_adjustments import entries  # noqa: E402

ADJUSTED = {cp for cp, _ in entries()}
OUT = os.path.join(HERE, "..", "fonts", "tests", "fixtures", "slot_loads.txt")
# Per font: the paths and sizes compared. Left out, because the rules knowingly differ:
# Noto Sans's bytecode at sizes where its control values scale differently (see
# make_hinter_fixtures.py); CFF and Type 1 outlines on the hinting paths (the reference runs
# its own CFF hinter, ours scales by the grid-rounded scale); monochrome composites (their
# ROUND_XY_TO_GRID x offsets are rounded here, not by the reference); the auto-hinter on
# glyphs outside the Latin letters the auto-hinter tests compare, and on characters with
# accent adjustments (the reference freetype-py bundles predates them); monochrome renders
# of outlines without the high-precision flag (from 24 ppem), where about one glyph in three
# differs from the reference's by a pixel or two at a curve's turn.
FONTS = [
    ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", [
        "default", "no_hinting", "autohint", "light", "mono", "no_scale", "no_recurse", "render", "render_mono"
    ], [12, 24]),
    ("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", ["default", "no_hinting", "autohint", "light"], [12, 18]),
    # Its CVT program switches glyph hinting off above 200 px.
    ("/usr/share/fonts/truetype/noto/NotoSerif-Bold.ttf", ["default", "mono", "render"], [200, 201, 250]),
    ("/usr/share/fonts/opentype/freefont/FreeSans.otf", ["no_hinting", "no_scale"], [12, 24]),
    ("/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb", ["no_hinting", "no_scale"], [12, 24]),
]
LATIN = "".join(chr(c) for c in range(0x21, 0x7F)) + "ÆÐÞßæðþıĸŁłŒœƒ"
PATHS = {
    "default": freetype.FT_LOAD_NO_BITMAP,
    "no_hinting": freetype.FT_LOAD_NO_BITMAP | freetype.FT_LOAD_NO_HINTING,
    "autohint": freetype.FT_LOAD_NO_BITMAP | freetype.FT_LOAD_FORCE_AUTOHINT,
    "light": freetype.FT_LOAD_NO_BITMAP | freetype.FT_LOAD_TARGET_LIGHT,
    "mono": freetype.FT_LOAD_NO_BITMAP | freetype.FT_LOAD_TARGET_MONO,
    "no_scale": freetype.FT_LOAD_NO_BITMAP | freetype.FT_LOAD_NO_SCALE,
    "no_recurse": freetype.FT_LOAD_NO_BITMAP | freetype.FT_LOAD_NO_SCALE | freetype.FT_LOAD_NO_RECURSE,
    "render": freetype.FT_LOAD_NO_BITMAP | freetype.FT_LOAD_RENDER,
    "render_mono": freetype.FT_LOAD_NO_BITMAP | freetype.FT_LOAD_RENDER | freetype.FT_LOAD_TARGET_MONO,
}
SAMPLES = 120


def fnv(values):
    h = 0xCBF29CE484222325
    for v in values:
        for b in struct.pack("<i", v):
            h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h & 0xFFFFFFFF


def main():
    lines = []
    for path, paths, sizes in FONTS:
        if not os.path.exists(path):
            continue
        lines.append(f"font {path} {os.path.getsize(path)}")
        face = freetype.Face(path)
        n = face.num_glyphs
        sampled = sorted(set(range(0, n, max(1, n // SAMPLES))) | {n - 1})
        latin = [0] + [face.get_char_index(ord(c)) for c in LATIN if ord(c) not in ADJUSTED]
        simple = sampled
        if path.endswith(".ttf"):
            glyf = TTFont(path)["glyf"]
            order = TTFont(path).getGlyphOrder()
            simple = [g for g in sampled if not glyf[order[g]].isComposite()]
        for name in paths:
            glyphs = latin if name in ("autohint", "light") else simple if name in ("mono", "render_mono") else sampled
            for ppem in sizes:
                if name == "render_mono" and ppem > 23:
                    continue
                face.set_pixel_sizes(0, ppem)
                for g in glyphs:
                    try:
                        face.load_glyph(g, PATHS[name])
                    except freetype.FT_Exception:
                        continue
                    s = face.glyph
                    m = s.metrics
                    values = [v for p in s.outline.points for v in p]
                    if name.startswith("render"):
                        b = s.bitmap
                        values = [s.bitmap_left, s.bitmap_top, b.width, b.rows, b.pitch] + list(b.buffer)
                    metrics = [m.width, m.height, m.horiBearingX, m.horiBearingY, m.horiAdvance,
                               m.vertBearingX, m.vertBearingY, m.vertAdvance, s.advance.x]
                    # Type 1 glyphs by name: the reference moves .notdef to index 0.
                    gid = face.get_glyph_name(g).decode() if path.endswith(".pfb") else g
                    lines.append(f"{name} {ppem} {gid} {len(s.outline.points)} {fnv(values):08x} "
                                 + " ".join(map(str, metrics)))
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
