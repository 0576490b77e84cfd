#!/usr/bin/env python3
"""Writes library/src/font/vekfont_default.inc: the built-in bitmap font.

The glyphs are the 6 x 10 cells of Debian's xfonts-base "6x10-ISO8859-1.pcf.gz",
read with freetype-py. Byte b sits in cell (b % 133, b // 133) of a 798 x 20 sheet
(two rows of 133 cells); a byte the font lacks gets the font's default glyph.
Every record advances 6 pixels and places its cell 8 pixels above and 2 below the
baseline, so the line height is 10. The file holds three arrays: the 5,143-byte
metrics file, the sheet as 0/255 grey bytes and a 1-bit PNG of the sheet.

    tools/make_default_vekfont.py [output.inc]
"""
import struct
import sys
import zlib
from pathlib import Path

FONT = "/usr/share/fonts/X11/misc/6x10-ISO8859-1.pcf.gz"
CELL_W, CELL_H, ASCENT = 6, 10, 8
PER_ROW = 133
SHEET_W, SHEET_H = CELL_W * PER_ROW, CELL_H * 2
OUT = Path(__file__).resolve().parent.parent / "library/src/font/vekfont_default.inc"


def render_sheet():
    import freetype

    face = freetype.Face(FONT)
    face.set_pixel_sizes(CELL_W, CELL_H)
    sheet = bytearray(SHEET_W * SHEET_H)
    for b in range(256):
        face.load_glyph(face.get_char_index(b), freetype.FT_LOAD_RENDER | freetype.FT_LOAD_TARGET_MONO)
        g = face.glyph
        bm = g.bitmap
        buf = bytes(bm.buffer)
        cx, cy = (b % PER_ROW) * CELL_W, (b // PER_ROW) * CELL_H
        top = cy + ASCENT - g.bitmap_top
        for r in range(bm.rows):
            for c in range(bm.width):
                if buf[r * bm.pitch + c // 8] & (0x80 >> (c % 8)):
                    x, y = cx + g.bitmap_left + c, top + r
                    if cx <= x < cx + CELL_W and cy <= y < cy + CELL_H:
                        sheet[y * SHEET_W + x] = 255
    return bytes(sheet)


def metrics():
    table = bytearray()
    for b in range(256):
        cx, cy = (b % PER_ROW) * CELL_W, (b // PER_ROW) * CELL_H
        table += struct.pack(">10h", CELL_W, 0, 0, -ASCENT, CELL_W, CELL_H - ASCENT, cx, cy, cx + CELL_W, cy + CELL_H)
    return b"VEKfont\n;;;;;;10;\nDATA\n" + bytes(table)


def grey_png(width, height, samples, bits):
    """A grey PNG of 1-bit (samples 0 or non-zero) or 8-bit samples, row by row."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        row = samples[y * width:(y + 1) * width]
        if bits == 8:
            raw += bytes(row)
            continue
        for x in range(0, width, 8):
            byte = 0
            for k in range(8):
                if x + k < width and row[x + k]:
                    byte |= 0x80 >> k
            raw.append(byte)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", width, height, bits, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def array(name, data):
    lines = [f"inline constexpr std::array<std::uint8_t, {len(data)}> {name}{{"]
    for i in range(0, len(data), 24):
        lines.append("    " + ", ".join(f"0x{v:02x}" for v in data[i:i + 24]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else OUT
    sheet = render_sheet()
    met = metrics()
    assert len(met) == 5143 and len(sheet) == SHEET_W * SHEET_H
    text = "\n".join([
        "// Written by tools/make_default_vekfont.py from xfonts-base 6x10-ISO8859-1; regenerate, never edit.",
        array("DEFAULT_METRICS", met),
        f"inline constexpr std::uint32_t DEFAULT_SHEET_WIDTH = {SHEET_W};",
        f"inline constexpr std::uint32_t DEFAULT_SHEET_HEIGHT = {SHEET_H};",
        array("DEFAULT_SHEET", sheet),
        array("DEFAULT_SHEET_PNG", grey_png(SHEET_W, SHEET_H, sheet, 1)),
        "",
    ])
    out.write_text(text)


if __name__ == "__main__":
    main()
