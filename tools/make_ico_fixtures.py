#!/usr/bin/env python3
"""Writes ICO and CUR test files with an encoder of our own, and the pixels the decoder must produce.

Output in codecs/tests/fixtures/ico/: <name>.ico or <name>.cur, <name>.out (expected pixel
bytes) and manifest.txt lines "<name> <file> <width> <height> <mode> <hotspot x|-> <hotspot y|->".
Run from the repository root; the output is committed.
"""
import os
import random
import struct
import zlib

OUT = os.path.join(os.path.dirname(__file__), "..", "codecs", "tests", "fixtures", "ico")
MANIFEST = []


def png_rgba(w, h, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + bytes(c for p in pixels[y * w:(y + 1) * w] for c in p) for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pad4(b):
    return bytes(b) + b"\0" * (-len(b) % 4)


def pack_bits(values, bits):
    per = 8 // bits
    b = bytearray((len(values) + per - 1) // per)
    for x, v in enumerate(values):
        b[x // per] |= v << (8 - bits - (x % per) * bits)
    return bytes(b)


def dib(w, h, bits, rows, palette=None, mask=None):
    """Bitmap payload: header (height field doubled), palette, colour rows and mask, bottom-up.

    rows: top row first; each a list of indices (1/4/8 bits) or (r, g, b[, a]) tuples.
    mask: top row first, lists of 0/1 (1 = transparent)."""
    colors = len(palette) if palette else 0
    hdr = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, bits, 0, 0, 0, 0, colors, 0)
    pal = b"".join(bytes([b, g, r, 0]) for r, g, b in (palette or []))
    data = b""
    for row in rows[::-1]:
        if bits <= 8:
            data += pad4(pack_bits(row, bits) if bits < 8 else bytes(row))
        elif bits == 24:
            data += pad4(b"".join(bytes([p[2], p[1], p[0]]) for p in row))
        else:
            data += b"".join(bytes([p[2], p[1], p[0], p[3]]) for p in row)
    m = mask or [[0] * w for _ in range(h)]
    for row in m[::-1]:
        b = pack_bits(row, 1)
        data += b + b"\0" * (-len(b) % 4)
    return hdr + pal + data


def container(kind, entries):
    """entries: (width byte, height byte, field4, field6, payload)."""
    head = struct.pack("<HHH", 0, kind, len(entries))
    offset = 6 + 16 * len(entries)
    directory, body = b"", b""
    for w, h, f4, f6, payload in entries:
        directory += struct.pack("<BBBBHHII", w & 0xFF, h & 0xFF, 0, 0, f4, f6, len(payload), offset + len(body))
        body += payload
    return head + directory + body


def write(name, ext, data, w, h, mode, out, hotspot=None):
    fname = name + ext
    with open(os.path.join(OUT, fname), "wb") as f:
        f.write(data)
    with open(os.path.join(OUT, name + ".out"), "wb") as f:
        f.write(bytes(out))
    hx, hy = hotspot if hotspot else ("-", "-")
    MANIFEST.append(f"{name} {fname} {w} {h} {mode} {hx} {hy}")


def main():
    os.makedirs(OUT, exist_ok=True)
    rnd = random.Random(314)
    W, H = 13, 7

    def rgb():
        return (rnd.randrange(256), rnd.randrange(256), rnd.randrange(256))

    mask = [[rnd.randrange(2) for _ in range(W)] for _ in range(H)]

    def rgba_out(colours):
        return [c for y in range(H) for x in range(W) for c in colours[y][x] + (0 if mask[y][x] else 255,)]

    for bits in (1, 4, 8):
        n = {1: 2, 4: 16, 8: 200}[bits]
        palette = [rgb() for _ in range(n)]
        rows = [[rnd.randrange(n) for _ in range(W)] for _ in range(H)]
        payload = dib(W, H, bits, rows, palette, mask)
        write(f"icon_bits{bits}", ".ico", container(1, [(W, H, 1, bits, payload)]), W, H, "Rgba8",
              rgba_out([[palette[i] for i in r] for r in rows]))

    colours = [[rgb() for _ in range(W)] for _ in range(H)]
    payload = dib(W, H, 24, colours, mask=mask)
    write("icon_bits24", ".ico", container(1, [(W, H, 1, 24, payload)]), W, H, "Rgba8", rgba_out(colours))

    # 32 bits: alpha comes from the pixels; the mask (all transparent here) is not read.
    px = [[rgb() + (rnd.randrange(256),) for _ in range(W)] for _ in range(H)]
    payload = dib(W, H, 32, px, mask=[[1] * W for _ in range(H)])
    write("icon_bits32", ".ico", container(1, [(W, H, 1, 32, payload)]), W, H, "Rgba8",
          [c for r in px for p in r for c in p])

    # A small bitmap entry and a larger PNG entry: the PNG is chosen.
    pw, ph = 20, 18
    png_px = [rgb() + (rnd.randrange(256),) for _ in range(pw * ph)]
    small = dib(8, 8, 8, [[0] * 8 for _ in range(8)], [rgb()])
    write("icon_png_bmp", ".ico", container(1, [(8, 8, 1, 8, small), (pw, ph, 1, 32, png_rgba(pw, ph, png_px))]),
          pw, ph, "Rgba8", [c for p in png_px for c in p])

    # Cursor bitmap: through the BMP decoder, so Rgb8 and the mask is not applied.
    colours = [[rgb() for _ in range(W)] for _ in range(H)]
    payload = dib(W, H, 24, colours, mask=mask)
    write("cursor_bits24", ".cur", container(2, [(W, H, 5, 3, payload)]), W, H, "Rgb8",
          [c for r in colours for p in r for c in p], (5, 3))

    # Cursor with an 8-bit bitmap and a PNG entry of equal area: the first (bitmap) wins.
    palette = [rgb() for _ in range(256)]
    rows = [[rnd.randrange(256) for _ in range(16)] for _ in range(16)]
    bmp8 = dib(16, 16, 8, rows, palette)
    png16 = png_rgba(16, 16, [rgb() + (255,) for _ in range(256)])
    write("cursor_bits8_first", ".cur", container(2, [(16, 16, 7, 9, bmp8), (16, 16, 1, 1, png16)]), 16, 16, "P8",
          [i for r in rows for i in r], (7, 9))

    # Cursor with a PNG entry keeps the entry's hotspot.
    png_px = [rgb() + (rnd.randrange(256),) for _ in range(6 * 5)]
    write("cursor_png", ".cur", container(2, [(6, 5, 1, 2, png_rgba(6, 5, png_px))]), 6, 5, "Rgba8",
          [c for p in png_px for c in p], (1, 2))

    with open(os.path.join(OUT, "manifest.txt"), "w") as f:
        f.write("\n".join(MANIFEST) + "\n")


if __name__ == "__main__":
    main()
