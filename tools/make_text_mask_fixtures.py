#!/usr/bin/env python3
"""Text masks of DejaVu Sans built from freetype-py's glyph bitmaps and stroker, written to
library/tests/fixtures/text_masks/dejavu_text_masks.txt.

A small model lays the text out (one glyph per character at its advance; the texts have no
kerning pair, which this freetype-py build would not report anyway), sizes the mask from the
glyph boxes, and pastes the rendered bitmaps with the coverage build-up rule; the stroked
masks stroke every outline with FreeType's stroker (round cap and join) and render it.

Also writes library/tests/fixtures/text_masks/colour_strike.ttf: a TrueType font whose "A"
has a 32-bit colour strike at 16 ppem, one row of two premultiplied BGRA pixels,
(0, 0, 128, 128) and (0, 64, 0, 64).

Lines (numbers in decimal, bytes in hex):
  mask <size> <load flags> <start x> <start y> <text> <W> <H> <x0> <y0> <x1> <y1> <mask>
  stroke <size> <load flags> <width> <filled> <start x> <start y> <text> <W> <H> <mask>
"""
import ctypes
import math
import pathlib

import struct

import freetype
import numpy as np
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables.DefaultTable import DefaultTable

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
OUT = pathlib.Path(__file__).resolve().parent.parent / "library/tests/fixtures/text_masks/dejavu_text_masks.txt"

RENDER = 0x4
NO_BITMAP = 0x8
NO_HINTING = 0x2
TARGET_MONO = 0x20000

MASKS = [  # size, flags, start, text
    (12, 0, (0.0, 0.0), "jHambug, if!"),
    (24, 0, (0.0, 0.0), "jHambug, if!"),
    (24, 0, (0.5, 0.25), "jHambug, if!"),
    (24, NO_HINTING, (0.0, 0.0), "jHambug, if!"),
    (17, TARGET_MONO, (0.0, 0.0), "jHambug, if!"),
    (24, 0, (-3.0, 2.75), "Sphinx"),
]
STROKES = [  # size, flags, width, filled, start, text
    (24, 0, 1.5, False, (0.0, 0.0), "jHob,"),
    (24, 0, 1.5, True, (0.0, 0.0), "jHob,"),
    (16, 0, 0.75, False, (0.5, 0.5), "jHob,"),
    (30, NO_HINTING, 3.0, True, (0.0, 0.0), "Sg8"),
]


def px(v: int) -> int:
    return (v + 32) >> 6


def round_away(d: float) -> int:
    return int(math.copysign(math.floor(abs(d) + 0.5), d))


def check_no_kerning(text: str) -> None:
    tt = TTFont(FONT)
    cmap = tt.getBestCmap()
    pairs = {}
    for table in tt["kern"].kernTables:
        pairs.update(table.kernTable)
    for a, b in zip(text, text[1:]):
        assert (cmap[ord(a)], cmap[ord(b)]) not in pairs, (a, b)


def open_face(size: float) -> freetype.Face:
    face = freetype.Face(FONT)
    face.set_char_size(int(size * 64), int(size * 64), 0, 0)
    return face


def run(face, text, flags):
    """(glyph index, pen x, advance, box) per character, and the max pen."""
    glyphs, pen_end, max_pen = [], 0, 0
    for i, ch in enumerate(text):
        g = face.get_char_index(ord(ch))
        face.load_glyph(g, flags)
        s = face.glyph
        if s.format == freetype.FT_GLYPH_FORMAT_BITMAP:
            x0 = s.bitmap_left * 64
            y1 = s.bitmap_top * 64
            box = (x0, y1 - s.bitmap.rows * 64, x0 + s.bitmap.width * 64, y1)
        else:
            c = s.outline.get_cbox()
            box = (c.xMin, c.yMin, c.xMax, c.yMax)
        pen = 0 if i == 0 else pen_end
        pen_end = pen + s.metrics.horiAdvance
        max_pen = max(max_pen, pen_end)
        glyphs.append((g, pen, s.metrics.horiAdvance, box))
    return glyphs, max_pen


def extent(glyphs, max_pen):
    left, right, top, bottom = 0, max(0, px(max_pen)), 0, 0
    for _, pen, adv, (x0, y0, x1, y1) in glyphs:
        left = min(left, px(pen) + (x0 >> 6))
        right = max(right, px(pen), px(pen + adv), px(pen) + -((-x1) >> 6))
        top = max(top, -((-y1) >> 6))
        bottom = min(bottom, y0 >> 6)
    return left, top, right, bottom


def coverage(bitmap, r, j):
    assert bitmap.pitch > 0
    row = bitmap.buffer[r * bitmap.pitch:(r + 1) * bitmap.pitch]
    if bitmap.pixel_mode == freetype.FT_PIXEL_MODE_MONO:
        return 255 if (row[j // 8] >> (7 - j % 8)) & 1 else 0
    assert bitmap.pixel_mode == freetype.FT_PIXEL_MODE_GRAY
    return row[j]


def paste(mask, w, h, bitmaps, x_off, y_off):
    for bitmap, pen, left, top in bitmaps:
        x = px(x_off + pen) + left
        m = px(y_off) + top
        for r in range(max(0, m), bitmap.rows):
            if r - m >= h:
                break
            for j in range(max(0, -x), bitmap.width):
                if x + j >= w:
                    break
                g = coverage(bitmap, r, j)
                if g:
                    i = (r - m) * w + x + j
                    t = mask[i] * (255 - g) + 128
                    mask[i] = min(255, g + ((t + (t >> 8)) >> 8))


class _Bitmap:
    """A rendered bitmap, copied out of the slot or glyph that the next load reuses."""

    def __init__(self, b):
        self.rows, self.width, self.pitch, self.pixel_mode = b.rows, b.width, b.pitch, b.pixel_mode
        self.buffer = bytes(b.buffer)


def plain_mask(size, flags, start, text):
    face = open_face(size)
    glyphs, max_pen = run(face, text, flags)
    left, top, right, bottom = extent(glyphs, max_pen)
    a = px(face.size.ascender)
    w = right - left + math.ceil(start[0])
    h = top - bottom + math.ceil(start[1])
    mask = bytearray(w * h)
    bitmaps, max_top, min_left = [], 0, 0
    for g, pen, _, _ in glyphs:
        face.load_glyph(g, flags | RENDER)
        s = face.glyph
        max_top = max(max_top, s.bitmap_top)
        min_left = min(min_left, px(pen) + s.bitmap_left)
        if s.bitmap.rows and s.bitmap.width:
            bitmaps.append((_Bitmap(s.bitmap), pen, s.bitmap_left, s.bitmap_top))
    paste(mask, w, h, bitmaps, round_away((start[0] - min_left) * 64), round_away((-max_top - start[1]) * 64))
    return w, h, (left, a - top, right, a - bottom), bytes(mask)


def stroked_mask(size, flags, width, filled, start, text):
    face = open_face(size)
    glyphs, max_pen = run(face, text, flags)
    stroker = freetype.Stroker()
    radius = round_away(float(np.float32(width) * np.float32(64)))
    stroker.set(radius, freetype.FT_STROKER_LINECAP_ROUND, freetype.FT_STROKER_LINEJOIN_ROUND, 0x10000)
    bitmaps, max_top, min_left = [], 0, 0
    for g, pen, _, _ in glyphs:
        face.load_glyph(g, flags | RENDER | NO_BITMAP)
        s = face.glyph
        if s.bitmap.rows and s.bitmap.width:
            min_left = min(min_left, px(pen) + s.bitmap_left)
            max_top = max(max_top, s.bitmap_top)
        face.load_glyph(g, flags | NO_BITMAP)
        glyph = face.glyph.get_glyph()
        if filled:
            err = freetype.raw.FT_Glyph_StrokeBorder(ctypes.byref(glyph._FT_Glyph), stroker._FT_Stroker, 0, 1)
            assert err == 0
        else:
            glyph.stroke(stroker, destroy=True)
        bg = glyph.to_bitmap(freetype.FT_RENDER_MODE_NORMAL, 0, destroy=True)
        bitmaps.append((_Bitmap(bg.bitmap), pen, bg.left, bg.top))
    outlines, _ = run(face, text, flags | NO_BITMAP)
    merged = [(g, pen, adv, outlines[i][3]) for i, (g, pen, adv, _) in enumerate(glyphs)]
    left, top, right, bottom = extent(merged, max_pen)
    w32 = np.float32(width)
    w0 = max(0, math.ceil(w32 + w32 + np.float32(right - left)))
    h0 = max(0, math.ceil(w32 + w32 + np.float32(top - bottom)))
    w = w0 + math.ceil(start[0])
    h = h0 + math.ceil(start[1])
    mask = bytearray(w * h)
    wd = float(w32)
    paste(mask, w, h, bitmaps, round_away((start[0] + (wd - min_left)) * 64),
          round_away((-max_top - wd - start[1]) * 64))
    return w, h, bytes(mask)


def colour_strike_font(path: pathlib.Path) -> None:
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef", "A"])
    fb.setupCharacterMap({ord("A"): "A"})
    pen = TTGlyphPen(None)
    pen.moveTo((0, 0))
    pen.lineTo((0, 700))
    pen.lineTo((500, 700))
    pen.lineTo((500, 0))
    pen.closePath()
    fb.setupGlyf({".notdef": TTGlyphPen(None).glyph(), "A": pen.glyph()})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (1000, 0)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Colour Strike", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    # Image format 1: small metrics (height, width, bearing x, bearing y, advance), then BGRA rows.
    image = bytes([1, 2, 0, 1, 2]) + bytes([0, 0, 128, 128, 0, 64, 0, 64])
    cbdt = struct.pack(">I", 0x00030000) + image
    size = struct.pack(">IIII", 56, 16, 1, 0) + bytes(24) + struct.pack(">HHBBBb", 1, 1, 16, 16, 32, 1)
    array = struct.pack(">HHI", 1, 1, 8)
    subtable = struct.pack(">HHIII", 1, 1, 4, 0, len(image))
    cblc = struct.pack(">II", 0x00030000, 1) + size + array + subtable
    for tag, data in (("CBDT", cbdt), ("CBLC", cblc)):
        table = DefaultTable(tag)
        table.data = data
        fb.font[tag] = table
    fb.save(str(path))


def main() -> None:
    lines = []
    for size, flags, start, text in MASKS:
        check_no_kerning(text)
        w, h, box, mask = plain_mask(size, flags, start, text)
        lines.append(f"mask {size} {flags} {start[0]} {start[1]} {text.encode().hex()} {w} {h} "
                     f"{' '.join(map(str, box))} {mask.hex()}")
    for size, flags, width, filled, start, text in STROKES:
        check_no_kerning(text)
        w, h, mask = stroked_mask(size, flags, width, filled, start, text)
        lines.append(f"stroke {size} {flags} {width} {int(filled)} {start[0]} {start[1]} {text.encode().hex()} "
                     f"{w} {h} {mask.hex()}")
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text("\n".join(lines) + "\n")
    colour_strike_font(OUT.parent / "colour_strike.ttf")


if __name__ == "__main__":
    main()
