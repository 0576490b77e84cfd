#!/usr/bin/env python3
"""Record freetype-py's answers to the per-glyph calls on DejaVu Sans: character indices,
and rendered glyph slots, written to
fonts/tests/fixtures/dejavu_glyph_calls.txt. (Kerning is not recorded: the freetype-py build
answers 0 for every pair of DejaVu Sans' 'kern' table.)

Lines:
  char <code> <glyph>
  slot <ppem> <flags> <glyph> <format> <8 metrics> <adv x> <adv y> <left> <top> <rows> <width> <pitch> <mode> <fnv1a of buffer>
"""
import pathlib

import freetype

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
OUT = pathlib.Path(__file__).resolve().parent.parent / "fonts/tests/fixtures/dejavu_glyph_calls.txt"
TEXT = "AVATAR To Wa Yo fi LT P. 0123 ÅÉß€ ΩЖ"
CODES = sorted({ord(c) for c in TEXT} | {0, 0x1F600, 0xFFFF, 0x10FFFF, 0x2603, 0xFB01})


def fnv1a(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def main() -> None:
    face = freetype.Face(FONT)
    lines = []
    for c in CODES:
        lines.append(f"char {c} {face.get_char_index(c)}")
    glyphs = [face.get_char_index(ord(c)) for c in TEXT]
    for ppem in (12, 24, 40):
        face.set_pixel_sizes(0, ppem)
        for flags in (freetype.FT_LOAD_RENDER, freetype.FT_LOAD_RENDER | freetype.FT_LOAD_TARGET_MONO,
                      freetype.FT_LOAD_RENDER | freetype.FT_LOAD_NO_HINTING):
            for g in sorted(set(glyphs)):
                face.load_glyph(g, flags)
                s = face.glyph
                m = s.metrics
                bm = s.bitmap
                data = bytes(bm.buffer)
                fields = [ppem, flags, g, s.format, m.width, m.height, m.horiBearingX, m.horiBearingY, m.horiAdvance,
                          m.vertBearingX, m.vertBearingY, m.vertAdvance, s.advance.x, s.advance.y, s.bitmap_left,
                          s.bitmap_top, bm.rows, bm.width, bm.pitch, bm.pixel_mode, fnv1a(data)]
                lines.append("slot " + " ".join(str(v) for v in fields))
    OUT.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
