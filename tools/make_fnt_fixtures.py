#!/usr/bin/env python3
"""Writes the Windows FNT fixtures into fonts/tests/fixtures/fnt.

The NE-format .fon files of Debian's fonts-wine hold their fonts as RT_FONT resources; this
script walks the NE resource table and writes each resource as <fon name>-<n>.fnt, the form
face opening reads. fnt.txt holds, per resource, what freetype-py reports for the same face
of the .fon file: "<file> <family> <pixel height> <first char> <last char> <italic> <bold>".

Run: python3 tools/make_fnt_fixtures.py
"""

import os
import struct

import freetype

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fonts", "tests", "fixtures", "fnt")
WINE = "/usr/share/wine/fonts"
FONS = ["coure.fon", "smalle.fon", "hvgasys.fon", "jvgafix.fon"]
RT_FONT = 0x8008


def fnt_resources(data):
    ne = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[ne:ne + 2] == b"NE"
    table = ne + struct.unpack_from("<H", data, ne + 0x24)[0]
    shift = struct.unpack_from("<H", data, table)[0]
    pos = table + 2
    out = []
    while True:
        type_id, count = struct.unpack_from("<HH", data, pos)
        pos += 8
        if type_id == 0:
            return out
        for _ in range(count):
            offset, length = struct.unpack_from("<HH", data, pos)
            pos += 12
            if type_id == RT_FONT:
                out.append(data[offset << shift:(offset << shift) + (length << shift)])


def main():
    os.makedirs(OUT, exist_ok=True)
    lines = []
    for fon in FONS:
        path = os.path.join(WINE, fon)
        data = open(path, "rb").read()
        for i, res in enumerate(fnt_resources(data)):
            # The resource is padded to the alignment unit; the header's dfSize is its length.
            size = struct.unpack_from("<I", res, 2)[0]
            name = f"{fon[:-4]}-{i}.fnt"
            with open(os.path.join(OUT, name), "wb") as f:
                f.write(res[:size])
            face = freetype.Face(path, i)
            italic = int(bool(face.style_flags & freetype.FT_STYLE_FLAG_ITALIC))
            bold = int(bool(face.style_flags & freetype.FT_STYLE_FLAG_BOLD))
            lines.append(f"{name} {face.family_name.decode().replace(' ', '_')} {face.available_sizes[0].height} "
                         f"{res[95]} {res[96]} {italic} {bold}")
    with open(os.path.join(OUT, "fnt.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
