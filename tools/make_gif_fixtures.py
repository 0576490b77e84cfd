#!/usr/bin/env python3
"""Writes GIF test files with an LZW encoder of our own, and the pixels the decoder must give.

Output in codecs/tests/fixtures/gif/: <name>.gif, <name>.out (the first frame's index bytes,
which are also the gray levels of an L8 result) and manifest.txt lines
"<name> <width> <height> <mode> <palette entries> <transparent index or -> <consumed>".
Run from the repository root; the output is committed. With --check, each file is also read by
giflib's gif2rgb (a black box) and its first-frame pixels compared with ours.

With --giflib, gif2rgb also writes giflib_written.gif from an RGB picture (an encoder not ours)
and giflib_written.rgb, the RGB pixels gif2rgb reads back from it.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

OUT = os.path.join(os.path.dirname(__file__), "..", "codecs", "tests", "fixtures", "gif")


def lzw(indices, m, clear_when_full=True):
    """GIF LZW codes, widths tracked the way a decoder grows them (no early change)."""
    clear, end = 1 << m, (1 << m) + 1
    out, acc, nbits = bytearray(), 0, 0

    def put(code, width):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    table, free = {}, end + 1
    dnext, dwidth, first = clear + 2, m + 1, True
    put(clear, dwidth)

    def emit(code):
        nonlocal dnext, dwidth, first
        put(code, dwidth)
        if first:
            first = False
        elif dnext < 4096:
            dnext += 1
            if dnext == 1 << dwidth and dwidth < 12:
                dwidth += 1

    w = indices[0]
    for k in indices[1:]:
        if (w, k) in table:
            w = table[(w, k)]
            continue
        emit(w)
        if free < 4096:
            table[(w, k)] = free
            free += 1
        elif clear_when_full:
            put(clear, dwidth)
            table, free, dnext, dwidth, first = {}, end + 1, clear + 2, m + 1, True
        w = k
    emit(w)
    put(end, dwidth)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def sub_blocks(data, size=255):
    out = bytearray()
    for i in range(0, len(data), size):
        part = data[i:i + size]
        out += bytes([len(part)]) + part
    return bytes(out + b"\0")


def table_bits(entries):
    n = 0
    while (2 << n) < entries:
        n += 1
    return n


def table_bytes(colours):
    n = table_bits(len(colours))
    colours = list(colours) + [(0, 0, 0)] * ((2 << n) - len(colours))
    return n, b"".join(bytes(c) for c in colours)


def screen(w, h, colours=None, version=b"GIF89a"):
    if colours is None:
        return version + struct.pack("<HHBBB", w, h, 0, 0, 0)
    n, t = table_bytes(colours)
    return version + struct.pack("<HHBBB", w, h, 0x80 | n, 0, 0) + t


def gce(transparent=None, disposal=0, delay=0, size=4, terminator=0):
    packed = (disposal << 2) | (1 if transparent is not None else 0)
    return bytes([0x21, 0xF9, size, packed]) + struct.pack("<H", delay) + bytes([transparent or 0, terminator])


def interlace_order(h):
    return [y for start, step in ((0, 8), (4, 8), (2, 4), (1, 2)) for y in range(start, h, step)]


def image(x, y, w, h, pixels, m=8, colours=None, interlaced=False, clear_when_full=True):
    packed = 0x40 if interlaced else 0
    table = b""
    if colours is not None:
        n, table = table_bytes(colours)
        packed |= 0x80 | n
    rows = [pixels[r * w:(r + 1) * w] for r in range(h)]
    if interlaced:
        rows = [rows[r] for r in interlace_order(h)]
    stream = [v for row in rows for v in row]
    return (b"\x2C" + struct.pack("<HHHHB", x, y, w, h, packed) + table + bytes([m]) +
            sub_blocks(lzw(stream, m, clear_when_full)))


def extension(label, payload):
    return bytes([0x21, label]) + sub_blocks(payload)


def netscape_loop(count):
    return b"\x21\xFF\x0BNETSCAPE2.0" + sub_blocks(b"\x01" + struct.pack("<H", count))


def fixtures():
    rnd = random.Random(7)
    out = {}

    palette16 = [(17 * i, 255 - 17 * i, (i * 53) & 255) for i in range(16)]
    px = [rnd.randrange(16) for _ in range(7 * 19)]
    out["interlaced"] = (screen(7, 19, palette16) + image(0, 0, 7, 19, px, m=4, interlaced=True) + b"\x3B",
                         7, 19, "P8", 16, None, px)

    # A graphic control whose terminator byte is 3 hides three bytes and a sub-block; the stray
    # bytes after it are skipped until the image separator.
    px = [rnd.randrange(4) for _ in range(5 * 3)]
    body = (screen(5, 3, [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)]) +
            gce(transparent=2, terminator=3) + b"abc" + b"\x02zz\x00" + b"\x00\x55\x07" +
            image(0, 0, 5, 3, px, m=2) + b"\x3B")
    out["stray_bytes"] = (body, 5, 3, "P8", 4, 2, px)

    # Indices beyond a 4-entry table extend the palette with black.
    px = [i % 10 for i in range(6 * 4)]
    out["palette_extension"] = (screen(6, 4, [(9, 9, 9), (200, 0, 0), (0, 200, 0), (0, 0, 200)]) +
                                image(0, 0, 6, 4, px, m=4) + b"\x3B", 6, 4, "P8", 10, None, px)

    px = [(x + y) & 1 for y in range(3) for x in range(9)]
    out["transparent_local"] = (screen(9, 3) + gce(transparent=1) +
                                image(0, 0, 9, 3, px, m=2, colours=[(250, 250, 0), (0, 0, 0)]) + b"\x3B",
                                9, 3, "P8", 2, 1, px)

    # Three frames with their own disposals, a loop extension, comments and other extensions.
    pal = [(i * 30, 0, 255 - i * 30) for i in range(8)]
    f1 = [rnd.randrange(8) for _ in range(8 * 6)]
    f2 = [rnd.randrange(8) for _ in range(3 * 2)]
    f3 = [rnd.randrange(8) for _ in range(8 * 6)]
    body = (screen(8, 6, pal) + netscape_loop(0) + extension(0xFE, b"first comment") +
            gce(disposal=1, delay=10) + image(0, 0, 8, 6, f1, m=3) +
            extension(0xFF, b"\x0bXMP DataXMP" + b"\x04<x/>") + gce(transparent=0, disposal=2, delay=20) +
            image(2, 3, 3, 2, f2, m=3) + extension(0xAA, b"opaque") + extension(0xFE, b"second") +
            gce(disposal=3, delay=30, size=5) + image(0, 0, 8, 6, f3, m=3, interlaced=True) + b"\x3B")
    out["frames_disposal"] = (body, 8, 6, "P8", 8, None, f1)

    gray = [(i, i, i) for i in range(256)]
    px = [rnd.randrange(256) for _ in range(16 * 16)]
    out["gray_ramp"] = (screen(16, 16, gray) + image(0, 0, 16, 16, px) + b"\x3B", 16, 16, "L8", 0, None, px)

    px = [rnd.randrange(256) for _ in range(4 * 4)]
    out["no_table_87a"] = (screen(4, 4, version=b"GIF87a") + image(0, 0, 4, 4, px) + b"\x3B",
                           4, 4, "L8", 0, None, px)

    # Enough distinct strings to fill the dictionary: once with clear codes, once without.
    pal = [(i, 255 - i, i // 2) for i in range(256)]
    px = [rnd.randrange(256) if rnd.random() < 0.6 else (x * 7) & 255 for x in range(160 * 120)]
    out["full_table_clear"] = (screen(160, 120, pal) + image(0, 0, 160, 120, px) + b"\x3B",
                               160, 120, "P8", 256, None, px)
    out["full_table_deferred"] = (screen(160, 120, pal) + image(0, 0, 160, 120, px, clear_when_full=False) +
                                  b"\x3B", 160, 120, "P8", 256, None, px)

    px = [rnd.randrange(4) for _ in range(3 * 3)]
    out["trailing"] = (screen(3, 3, [(1, 2, 3), (4, 5, 6), (7, 8, 9), (10, 11, 12)]) +
                       image(0, 0, 3, 3, px, m=2) + b"\x3B" + b"garbage", 3, 3, "P8", 4, None, px)

    # A first image smaller than the screen lands at its offset on a screen-sized canvas filled
    # with its transparent index; one offset past the screen (and a later frame further still)
    # grows the canvas, filled with index 0.
    rnd = random.Random(17)
    pal = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)]
    px = [rnd.randrange(3) for _ in range(3 * 2)]
    out["first_frame_inside"] = (screen(8, 6, pal) + gce(transparent=3) + image(2, 1, 3, 2, px, m=2) + b"\x3B",
                                 8, 6, "P8", 4, 3, place(8, 6, 3, 2, 1, 3, 2, px))
    px = [1 + rnd.randrange(3) for _ in range(4 * 3)]
    later = [rnd.randrange(4) for _ in range(2 * 2)]
    out["first_frame_beyond"] = (screen(4, 3, pal) + image(3, 2, 4, 3, px, m=2) + image(6, 0, 2, 2, later, m=2) +
                                 b"\x3B", 8, 5, "P8", 4, None, place(8, 5, 0, 3, 2, 4, 3, px))
    return out


def place(cw, ch, fill, x, y, w, h, pixels):
    """The canvas indices: the frame at (x, y), the rest `fill`."""
    canvas = [fill] * (cw * ch)
    for row in range(h):
        canvas[(y + row) * cw + x:(y + row) * cw + x + w] = pixels[row * w:(row + 1) * w]
    return canvas


def check(name, data, w, h, pixels):
    """Compare giflib's RGB rendering with our indices looked up in the file's colour table.
    Only single-frame files whose frame covers the screen and whose indices stay in the table."""
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "a.gif")
        with open(src, "wb") as f:
            f.write(data)
        rgb = subprocess.run(["gif2rgb", "-1", src], capture_output=True)
    if rgb.returncode != 0:
        sys.exit(f"{name}: gif2rgb refused it: {rgb.stderr.decode(errors='replace').strip()}")
    table = table_of(data)
    if table is None:
        print(f"{name}: read by gif2rgb ({len(rgb.stdout)} bytes), not compared")
        return
    want = b"".join(table[3 * i:3 * i + 3] for i in pixels)
    if rgb.stdout != want:
        sys.exit(f"{name}: gif2rgb disagrees")
    print(f"{name}: gif2rgb agrees")


def table_of(data):
    """The global table, or the local table of a file without one."""
    packed = data[10]
    if packed & 0x80:
        return data[13:13 + 3 * (2 << (packed & 7))]
    i = data.find(b"\x2C", 13)
    lp = data[i + 9]
    if lp & 0x80:
        return data[i + 10:i + 10 + 3 * (2 << (lp & 7))]
    return None


def giflib_written():
    w, h = 160, 100
    rnd = random.Random(9)
    rgb = bytearray()
    for y in range(h):
        for x in range(w):
            n = rnd.randrange(24)
            rgb += bytes([(x * 3 + n) & 255, (y * 5) & 255, ((x ^ y) * 2) & 255])
    gif = subprocess.run(["gif2rgb", "-1", "-s", str(w), str(h)], input=bytes(rgb), capture_output=True, check=True)
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "a.gif")
        with open(src, "wb") as f:
            f.write(gif.stdout)
        back = subprocess.run(["gif2rgb", "-1", src], capture_output=True, check=True).stdout
    assert len(back) == 3 * w * h
    with open(os.path.join(OUT, "giflib_written.gif"), "wb") as f:
        f.write(gif.stdout)
    with open(os.path.join(OUT, "giflib_written.rgb"), "wb") as f:
        f.write(back)


def main():
    os.makedirs(OUT, exist_ok=True)
    lines = []
    for name, (data, w, h, mode, entries, tindex, pixels) in fixtures().items():
        consumed = data.rindex(b"\x3B") + 1
        with open(os.path.join(OUT, name + ".gif"), "wb") as f:
            f.write(data)
        with open(os.path.join(OUT, name + ".out"), "wb") as f:
            f.write(bytes(pixels))
        lines.append(f"{name} {w} {h} {mode} {entries} {'-' if tindex is None else tindex} {consumed}")
        if "--check" in sys.argv:
            # Several frames are composited by gif2rgb, a frame off the screen's corner is drawn on
            # its background, indices past the table are its own business, and it refuses the stray bytes our decoder tolerates and files without a table.
            if name not in ("frames_disposal", "palette_extension", "stray_bytes", "no_table_87a",
                            "first_frame_inside", "first_frame_beyond"):
                check(name, data, w, h, pixels)
    with open(os.path.join(OUT, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    if "--giflib" in sys.argv:
        giflib_written()


if __name__ == "__main__":
    main()
