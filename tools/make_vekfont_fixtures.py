#!/usr/bin/env python3
"""Bitmap-font fixtures, written into a folder by the tests (nothing is committed).

One small font ("sans12": four 4 x 8 glyphs A, B, C and 0xE9 on a 16 x 8 sheet,
8 pixels per line with the baseline 6 down; C also moves the pen 3 rows down)
with its sheet as an 8-bit PNG, a 1-bit PNG, a palette GIF, PBM P1 and P4 files,
and the broken sheets the loader must pass over. `write(folder)` returns the
paths by name; `sheet(grey)` and `GLYPHS` are the model the tests compare with.

    tools/make_vekfont_fixtures.py FOLDER
"""
import re
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from make_default_vekfont import FONT, OUT as DEFAULT_INC, grey_png  # noqa: E402

W, H = 16, 8
ASCENT, DESCENT = 6, 2
# byte: (dx, dy, sheet column)
GLYPHS = {0x41: (4, 0, 0), 0x42: (4, 0, 4), 0x43: (4, 3, 8), 0xE9: (5, 0, 12)}
INFO = [b"-misc-sans-medium-r-normal--12\n", b"made by make_vekfont_fixtures\n"]


def sheet(grey):
    if grey:
        return bytes(1 + x * 15 + y for y in range(H) for x in range(W))
    return bytes(255 if (3 * x + y) % 4 == 0 else 0 for y in range(H) for x in range(W))


def metrics(records=None, info=INFO):
    records = records if records is not None else {
        b: (dx, dy, 0, -ASCENT, 4, DESCENT, col, 0, col + 4, H) for b, (dx, dy, col) in GLYPHS.items()}
    table = bytearray(5120)
    for b, r in records.items():
        table[b * 20:b * 20 + 20] = struct.pack(">10h", *r)
    return b"VEKfont\n;;;;;;12;\n" + b"".join(info) + b"DATA\n" + bytes(table)


def pbm_p4(samples, width, height, separator=b"\n", cut=0):
    rows = bytearray()
    for y in range(height):
        for x in range(0, width, 8):
            byte = 0
            for k in range(8):
                if x + k < width and not samples[y * width + x + k]:
                    byte |= 0x80 >> k  # PBM 1 is black
            rows.append(byte)
    return b"P4\n# sheet\n%d %d" % (width, height) + separator + bytes(rows[:len(rows) - cut])


def pbm_p1(samples, width, height):
    lines = [" ".join("0" if samples[y * width + x] else "1" for x in range(width)) for y in range(height)]
    return ("P1\n%d %d\n" % (width, height) + "\n".join(lines) + "\n").encode()


def palette_gif(samples, width, height):
    """A two-colour GIF, coded with a clear code every two pixels so codes stay 3 bits."""
    codes = []
    for i, v in enumerate(samples):
        if i % 2 == 0:
            codes.append(4)
        codes.append(1 if v else 0)
    codes.append(5)
    bits, nbits, data = 0, 0, bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += 3
        while nbits >= 8:
            data.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        data.append(bits & 0xFF)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + bytes(data[i:i + 255]) for i in range(0, len(data), 255))
    return (b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff" +
            b"," + struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x02" + blocks + b"\x00;")


def default_font_files():
    """The embedded default font's metrics file and 1-bit PNG, read from the generated source."""
    text = DEFAULT_INC.read_text()

    def array(name):
        body = re.search(name + r"\{(.*?)\};", text, re.S).group(1)
        return bytes(int(v, 16) for v in re.findall(r"0x([0-9a-f]{2})", body))

    return {"metrics": array("DEFAULT_METRICS"), "sheet": array("DEFAULT_SHEET"), "png": array("DEFAULT_SHEET_PNG")}


def write(folder):
    folder = Path(folder)
    grey, bilevel = sheet(True), sheet(False)
    files = {
        "grey/sans12.met": metrics(), "grey/sans12.png": grey_png(W, H, grey, 8),
        "bilevel/sans12.met": metrics(), "bilevel/sans12.png": grey_png(W, H, bilevel, 1),
        "p4/sans12.met": metrics(), "p4/sans12.pbm": pbm_p4(bilevel, W, H),
        "p1/sans12.met": metrics(), "p1/sans12.pbm": pbm_p1(bilevel, W, H),
        "mixed/sans12.met": metrics(), "mixed/sans12.gif": palette_gif(bilevel, W, H),
        "mixed/sans12.pbm": pbm_p1(bilevel, W, H),
        "dot/.hidden": metrics(), "dot/.hidden.png": grey_png(W, H, grey, 8),
        "crlf/sans12.met": metrics(), "crlf/sans12.pbm": pbm_p4(bilevel, W, H, b"\r\n", cut=3),
        "joined/sans12.met": metrics(), "joined/sans12.pbm": b"P1 2 1 0101\n",
        "badmagic/sans12.met": b"VEKfonts" + metrics()[8:], "badmagic/sans12.png": grey_png(W, H, grey, 8),
        "nosheet/sans12.met": metrics(),
    }
    d = default_font_files()
    files["default/font.met"] = d["metrics"]
    files["default/font.png"] = d["png"]
    paths = {}
    for name, data in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        paths[name] = path
    return paths


if __name__ == "__main__":
    write(sys.argv[1])
