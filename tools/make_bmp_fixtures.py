#!/usr/bin/env python3
"""Writes BMP test files with an encoder of our own, and the pixels the decoder must produce.

Output in codecs/tests/fixtures/bmp/: <name>.bmp, <name>.out (expected pixel bytes in the
decoder's output layout), <name>.pal for indexed results (RGB triples), and manifest.txt lines
"<name> <width> <height> <mode>". Run from the repository root; the output is committed.
"""
import os
import random
import struct

OUT = os.path.join(os.path.dirname(__file__), "..", "codecs", "tests", "fixtures", "bmp")
W, H = 13, 7  # odd sizes exercise row padding and partial bytes


def file_header(total, pixel_offset):
    return b"BM" + struct.pack("<IHHI", total, 0, 0, pixel_offset)


def info_header(w, h, bits, compression, colors_used=0, size=40, masks=None, image_size=0):
    hdr = struct.pack("<IiiHHIIiiII", size, w, h, 1, bits, compression, image_size, 2835, 2835, colors_used, 0)
    if size > 40:
        m = list(masks or (0, 0, 0, 0)) + [0] * 4
        hdr += struct.pack("<IIII", *m[:4])
        hdr += b"\0" * (size - len(hdr))
    return hdr


def palette_bytes(pal, entry=4):
    return b"".join(bytes([b, g, r] + ([0] * (entry - 3))) for r, g, b in pal)


def pack_rows(rows, bits):
    """Rows of values (top row first) to stored rows, bottom-up, each padded to 4 bytes."""
    out = []
    for row in rows:
        if bits in (1, 4):
            per = 8 // bits
            b = bytearray((len(row) + per - 1) // per)
            for x, v in enumerate(row):
                b[x // per] |= v << (8 - bits - (x % per) * bits)
        elif bits == 8:
            b = bytearray(row)
        else:
            b = bytearray(b"".join(row))
        b += b"\0" * (-len(b) % 4)
        out.append(bytes(b))
    return out


def bitmap(w, h, bits, compression, data, pal=b"", extra=b"", colors_used=0, size=40, masks=None, core=False):
    if core:
        dib = struct.pack("<IHHHH", 12, w, h, 1, bits)
    else:
        dib = info_header(w, h, bits, compression, colors_used, size, masks, len(data))
    offset = 14 + len(dib) + len(extra) + len(pal)
    return file_header(offset + len(data), offset) + dib + extra + pal + data


def write(name, bmp, w, h, mode, out, pal=None):
    with open(os.path.join(OUT, name + ".bmp"), "wb") as f:
        f.write(bmp)
    with open(os.path.join(OUT, name + ".out"), "wb") as f:
        f.write(bytes(out))
    if pal is not None:
        with open(os.path.join(OUT, name + ".pal"), "wb") as f:
            f.write(bytes(c for e in pal for c in e))
    MANIFEST.append(f"{name} {w} {h} {mode}")


def indexed_case(rnd, name, bits, pal, mode, top_down=False, core=False, used=None):
    rows = [[rnd.randrange(used or len(pal)) for _ in range(W)] for _ in range(H)]
    stored = pack_rows(rows, bits)
    data = b"".join(stored if top_down else stored[::-1])
    entry = 3 if core else 4
    colors_used = 0 if len(pal) == 1 << bits else len(pal)
    bmp = bitmap(W, -H if top_down else H, bits, 0, data, palette_bytes(pal, entry), colors_used=colors_used, core=core)
    if mode == "L1":
        out = b"".join(r[: (W + 7) // 8] for r in stored)
        write(name, bmp, W, H, mode, out)
    elif mode == "L8":
        write(name, bmp, W, H, mode, [v for r in rows for v in r])
    else:
        write(name, bmp, W, H, mode, [v for r in rows for v in r], pal)


def channel(v, mask):
    if mask == 0:
        return 0
    shift = (mask & -mask).bit_length() - 1
    n = bin(mask >> shift).count("1")
    v = (v & mask) >> shift
    return (v >> (n - 8) if n >= 8 else v * 255 // ((1 << n) - 1)) & 0xFF


def rle_encode(rows, kind):
    """RLE8/RLE4 of index rows (top row first) with runs, literals, deltas and line ends."""
    out = bytearray()
    stored = rows[::-1]
    y = 0
    while y < len(stored):
        zero_rows = 0
        while y + zero_rows < len(stored) and not any(stored[y + zero_rows]) and zero_rows < 255:
            zero_rows += 1
        if zero_rows and y + zero_rows < len(stored):
            out += bytes([0, 2, 0, zero_rows])  # delta down over blank rows
            y += zero_rows
            continue
        row = stored[y]
        x = 0
        while x < len(row):
            if not any(row[x:]):
                break  # the line end pads the rest with zeros
            run = 1
            while x + run < len(row) and row[x + run] == row[x] and run < 255:
                run += 1
            if row[x] == 0 and run >= 4 and x + run < len(row):
                out += bytes([0, 2, run, 0])  # delta along the row
            elif run >= 2:
                out += bytes([run, row[x] if kind == 8 else row[x] * 17])
            else:
                lit = 1
                while x + lit < len(row) and lit < 255 and not (x + lit + 1 < len(row) and row[x + lit] == row[x + lit + 1]):
                    lit += 1
                if lit < 3:
                    for v in row[x:x + lit]:
                        out += bytes([1, v if kind == 8 else v << 4])
                else:
                    vals = row[x:x + lit]
                    if kind == 8:
                        body = bytes(vals)
                    else:
                        vals = vals + [0] * (len(vals) % 2)
                        body = bytes((vals[i] << 4) | vals[i + 1] for i in range(0, len(vals), 2))
                    out += bytes([0, lit]) + body
                    if len(body) % 2:
                        out += b"\0"
                run = lit
            x += run
        out += bytes([0, 0])
        y += 1
    return bytes(out + bytes([0, 1]))


def rle_case(rnd, name, kind, pal, bits, mode, out_fn):
    rows = []
    for y in range(H):
        if y == 2:
            rows.append([0] * W)
        elif y == 3:
            rows.append([v % len(pal) for v in [3] * 6 + [0] * 5 + [1, 2]])
        else:
            rows.append([rnd.randrange(len(pal)) for _ in range(W)])
    data = rle_encode(rows, kind)
    bmp = bitmap(W, H, bits, 1 if kind == 8 else 2, data, palette_bytes(pal), colors_used=0 if len(pal) == 1 << bits else len(pal))
    # The pixel data starts at an even offset, so the encoder's even alignment is the file's.
    assert (len(bmp) - len(data)) % 2 == 0
    write(name, bmp, W, H, mode, out_fn(rows), pal if mode == "P8" else None)


def main():
    os.makedirs(OUT, exist_ok=True)
    rnd = random.Random(2718)
    colour = [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(256)]
    ramp = [(i, i, i) for i in range(256)]

    indexed_case(rnd, "bits1_gray", 1, [(0, 0, 0), (255, 255, 255)], "L1")
    indexed_case(rnd, "bits1_colour", 1, colour[:2], "P8")
    indexed_case(rnd, "bits4_colour", 4, colour[:16], "P8")
    indexed_case(rnd, "bits8_gray", 8, ramp, "L8")
    indexed_case(rnd, "bits8_colour", 8, colour, "P8")
    indexed_case(rnd, "bits8_topdown", 8, colour[:40], "P8", top_down=True)
    indexed_case(rnd, "core_bits8", 8, colour, "P8", core=True, used=20)

    # 16-bit default 5-5-5 and 5-6-5 bit fields.
    for name, masks, comp in (("bits16_555", (0x7C00, 0x03E0, 0x001F), 0), ("bits16_565", (0xF800, 0x07E0, 0x001F), 3)):
        vals = [[rnd.randrange(65536) for _ in range(W)] for _ in range(H)]
        vals[0][0] = 0x7FFF
        stored = pack_rows([[struct.pack("<H", v) for v in r] for r in vals], 16)
        extra = struct.pack("<III", *masks) if comp == 3 else b""
        bmp = bitmap(W, H, 16, comp, b"".join(stored[::-1]), extra=extra)
        write(name, bmp, W, H, "Rgb8", [channel(v, m) for r in vals for v in r for m in masks])

    pix = [[(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(W)]
           for _ in range(H)]
    rgb = [c for r in pix for p in r for c in p[:3]]
    stored24 = pack_rows([[bytes([p[2], p[1], p[0]]) for p in r] for r in pix], 24)
    write("bits24", bitmap(W, H, 24, 0, b"".join(stored24[::-1])), W, H, "Rgb8", rgb)
    write("bits24_topdown", bitmap(W, -H, 24, 0, b"".join(stored24)), W, H, "Rgb8", rgb)
    stored32 = pack_rows([[bytes([p[2], p[1], p[0], p[3]]) for p in r] for r in pix], 32)
    write("bits32", bitmap(W, H, 32, 0, b"".join(stored32[::-1])), W, H, "Rgb8", rgb)
    # Bit fields, 40-byte header: masks after the header, no alpha mask.
    bgra = (0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
    write("bits32_fields", bitmap(W, H, 32, 3, b"".join(stored32[::-1]), extra=struct.pack("<III", *bgra[:3])),
          W, H, "Rgb8", rgb)
    # Bit fields, 108-byte header with an alpha mask.
    write("bits32_v4_alpha", bitmap(W, H, 32, 3, b"".join(stored32[::-1]), size=108, masks=bgra), W, H, "Rgba8",
          [c for r in pix for p in r for c in p])
    # 10-bit channels: each keeps its top eight bits.
    vals = [[rnd.randrange(1 << 30) for _ in range(W)] for _ in range(H)]
    m10 = (0x3FF00000, 0x000FFC00, 0x000003FF)
    stored = pack_rows([[struct.pack("<I", v) for v in r] for r in vals], 32)
    write("bits32_10bit", bitmap(W, H, 32, 3, b"".join(stored[::-1]), extra=struct.pack("<III", *m10)), W, H, "Rgb8",
          [channel(v, m) for r in vals for v in r for m in m10])

    rle_case(rnd, "rle8", 8, colour[:32], 8, "P8", lambda rows: [v for r in rows for v in r])
    rle_case(rnd, "rle4", 4, colour[:16], 4, "P8", lambda rows: [v for r in rows for v in r])
    rle_case(rnd, "rle8_gray", 8, ramp[:64], 8, "L8", lambda rows: [v for r in rows for v in r])

    def packed(rows):
        return b"".join(bytes(pack_rows([r], 1)[0][: (W + 7) // 8]) for r in rows)

    # A 1-bit gray bitmap stored as RLE8 decodes to packed L1 rows like an uncompressed one.
    rle_case(rnd, "rle8_bits1_gray", 8, [(0, 0, 0), (255, 255, 255)], 1, "L1", packed)

    with open(os.path.join(OUT, "manifest.txt"), "w") as f:
        f.write("\n".join(MANIFEST) + "\n")


MANIFEST = []
if __name__ == "__main__":
    main()
