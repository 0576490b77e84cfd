#!/usr/bin/env python3
"""Writes baseline JPEG test files with Debian's cjpeg (and ImageMagick for CMYK), and the
SHA-256 of the pixels the decoder must give, as djpeg reads them with the accurate integer DCT
and no SIMD (both tools run as black boxes).

Output in codecs/tests/fixtures/jpeg/: <name>.jpg and manifest.txt lines
"<name> <width> <height> <channels> <sha256 of the pixel bytes>". Run from anywhere; the output
is committed. The pictures are our own: smooth gradients with seeded noise, so that blocks carry
AC coefficients of every size.
"""
import hashlib
import os
import random
import subprocess
import sys
import tempfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "codecs", "tests", "fixtures", "jpeg")
ENV = dict(os.environ, JSIMD_FORCENONE="1")
SIZES = [(1, 1), (17, 9), (33, 19), (100, 75)]


def picture(w, h, channels, seed):
    rnd = random.Random(seed)
    out = bytearray()
    for y in range(h):
        for x in range(w):
            for c in range(channels):
                base = (x * (37 + 11 * c) + y * (23 + 7 * c)) % 256
                out.append(max(0, min(255, base + rnd.randint(-40, 40))))
    return bytes(out)


def pnm(w, h, channels, data):
    return b"P%d\n%d %d\n255\n" % (6 if channels == 3 else 5, w, h) + data


def read_pnm(data):
    """(width, height, channels, pixels) of a binary P5/P6 file."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    w, h = int(fields[1]), int(fields[2])
    channels = 3 if fields[0] == b"P6" else 1
    return w, h, channels, data[pos:pos + w * h * channels]


def djpeg_pixels(path):
    out = subprocess.run(["djpeg", "-dct", "int", "-pnm", path], env=ENV, check=True, capture_output=True).stdout
    return read_pnm(out)


def plain_cmyk(path):
    """ImageMagick writes YCCK (Adobe transform 2); set the transform to 0 so that the stored
    samples are read as CMYK by every decoder."""
    data = bytearray(open(path, "rb").read())
    at = data.find(b"Adobe")
    assert at > 0 and data[at - 4:at - 2] == b"\xff\xee", path
    data[at + 11] = 0
    open(path, "wb").write(bytes(data))


def cmyk_pixels(path, w, h):
    # The file's CMYK as ImageMagick reports it for an inverted Adobe file: 255 - stored.
    out = subprocess.run(["convert", path, "-depth", "8", "cmyk:-"], env=ENV, check=True,
                         capture_output=True).stdout
    assert len(out) == w * h * 4, (path, len(out))
    return out


# Progressive files: cjpeg's own scan scripts, a DC-only script (decoded through block smoothing)
# with and without successive approximation, and a file cut inside its last scan and closed by EOI.
DC_ONLY_SA = "0,1,2: 0-0, 0, 1;\n0,1,2: 0-0, 1, 0;\n"
DC_ONLY_GRAY = "0: 0-0, 0, 0;\n"
DC_ONLY_SEPARATE = "0: 0-0, 0, 0;\n1: 0-0, 0, 0;\n2: 0-0, 0, 0;\n"
# DC-only files whose smoothing meets the reference's neighbourhood rules: MCU rows of two block
# rows (4:2:0), and grids two blocks wide (luma of a 16-pixel 4:2:0 image, chroma of 17 to 32).
DC_ONLY_SUBSAMPLED = [(17, 9), (33, 19), (100, 75), (16, 48), (24, 40)]


def progressive_fixtures(tmp):
    lines = []
    scripts = {}
    for key, text in (("dcsa", DC_ONLY_SA), ("dcgray", DC_ONLY_GRAY), ("dcsep", DC_ONLY_SEPARATE)):
        scripts[key] = os.path.join(tmp, key + ".scans")
        with open(scripts[key], "w") as f:
            f.write(text)
    for (w, h) in [(1, 1), (17, 9), (33, 19), (100, 75)]:
        gray_src = os.path.join(tmp, "pg.pgm")
        rgb_src = os.path.join(tmp, "pc.ppm")
        with open(gray_src, "wb") as f:
            f.write(pnm(w, h, 1, picture(w, h, 1, w * 1000 + h + 7)))
        with open(rgb_src, "wb") as f:
            f.write(pnm(w, h, 3, picture(w, h, 3, w * 1000 + h + 8)))
        variants = [
            ("prog_gray", gray_src, ["-grayscale"]),
            ("prog_420", rgb_src, ["-sample", "2x2"]),
            ("prog_422", rgb_src, ["-sample", "2x1"]),
            ("prog_444", rgb_src, ["-sample", "1x1", "-quality", "95"]),
            ("prog_420_rst", rgb_src, ["-sample", "2x2", "-restart", "1"]),
            ("prog_gray_rst", gray_src, ["-grayscale", "-restart", "2B"]),
            ("prog_dcsa", rgb_src, ["-sample", "1x1", "-scans", scripts["dcsa"]]),
            ("prog_dcgray", gray_src, ["-grayscale", "-scans", scripts["dcgray"]]),
        ]
        for tag, src, args in variants:
            name = "%s_%dx%d" % (tag, w, h)
            path = os.path.join(OUT, name + ".jpg")
            subprocess.run(["cjpeg", "-dct", "int", "-progressive"] + args + ["-outfile", path, src], env=ENV,
                           check=True)
            pw, ph, channels, pixels = djpeg_pixels(path)
            assert (pw, ph) == (w, h)
            lines.append("%s %d %d %d %s" % (name, w, h, channels, hashlib.sha256(pixels).hexdigest()))
    for (w, h) in DC_ONLY_SUBSAMPLED:
        rgb_src = os.path.join(tmp, "pd.ppm")
        with open(rgb_src, "wb") as f:
            f.write(pnm(w, h, 3, picture(w, h, 3, w * 1000 + h + 9)))
        for tag, args in (("prog_dc420", ["-sample", "2x2", "-scans", scripts["dcsa"]]),
                          ("prog_dc422", ["-sample", "2x1", "-scans", scripts["dcsep"]])):
            name = "%s_%dx%d" % (tag, w, h)
            path = os.path.join(OUT, name + ".jpg")
            subprocess.run(["cjpeg", "-dct", "int", "-progressive"] + args + ["-outfile", path, rgb_src], env=ENV,
                           check=True)
            pw, ph, channels, pixels = djpeg_pixels(path)
            assert (pw, ph) == (w, h)
            lines.append("%s %d %d %d %s" % (name, w, h, channels, hashlib.sha256(pixels).hexdigest()))
    # Progressive CMYK from ImageMagick with its Adobe segment (samples inverted), and the same
    # file with that segment renamed APP0 (no APP14: samples as stored, the complement).
    src = os.path.join(tmp, "pcmyk.ppm")
    with open(src, "wb") as f:
        f.write(pnm(33, 19, 3, picture(33, 19, 3, 4242)))
    path = os.path.join(OUT, "prog_cmyk_33x19.jpg")
    subprocess.run(["convert", src, "-colorspace", "CMYK", "-interlace", "JPEG", "-quality", "90", path], env=ENV,
                   check=True)
    plain_cmyk(path)
    inverted = cmyk_pixels(path, 33, 19)
    lines.append("prog_cmyk_33x19 33 19 4 %s" % hashlib.sha256(inverted).hexdigest())
    data = bytearray(open(path, "rb").read())
    at = data.find(b"Adobe") - 4
    assert data[at:at + 2] == b"\xff\xee"
    data[at + 1] = 0xE0
    with open(os.path.join(OUT, "prog_cmyk_noapp14_33x19.jpg"), "wb") as f:
        f.write(bytes(data))
    stored = bytes(255 - b for b in inverted)
    lines.append("prog_cmyk_noapp14_33x19 33 19 4 %s" % hashlib.sha256(stored).hexdigest())
    # Cut inside the last scan, then EOI: djpeg warns and decodes what arrived.
    whole = open(os.path.join(OUT, "prog_420_100x75.jpg"), "rb").read()
    last_sos = whole.rfind(b"\xff\xda")
    cut = whole[:last_sos + (len(whole) - last_sos) // 2]
    if cut.endswith(b"\xff"):
        cut = cut[:-1]
    name = "prog_cut_100x75"
    path = os.path.join(OUT, name + ".jpg")
    with open(path, "wb") as f:
        f.write(cut + b"\xff\xd9")
    out = subprocess.run(["djpeg", "-dct", "int", "-pnm", path], env=ENV, capture_output=True).stdout
    _, _, channels, pixels = read_pnm(out)
    lines.append("%s 100 75 %d %s" % (name, channels, hashlib.sha256(pixels).hexdigest()))
    return lines


def main():
    os.makedirs(OUT, exist_ok=True)
    lines = []
    with tempfile.TemporaryDirectory() as tmp:
        for (w, h) in SIZES:
            gray_src = os.path.join(tmp, "g.pgm")
            rgb_src = os.path.join(tmp, "c.ppm")
            with open(gray_src, "wb") as f:
                f.write(pnm(w, h, 1, picture(w, h, 1, w * 1000 + h)))
            with open(rgb_src, "wb") as f:
                f.write(pnm(w, h, 3, picture(w, h, 3, w * 1000 + h + 1)))
            variants = [
                ("gray", gray_src, ["-grayscale"]),
                ("420", rgb_src, ["-sample", "2x2"]),
                ("422", rgb_src, ["-sample", "2x1"]),
                ("444", rgb_src, ["-sample", "1x1"]),
                ("gray_rst", gray_src, ["-grayscale", "-restart", "3B"]),
                ("420_rst", rgb_src, ["-sample", "2x2", "-restart", "1"]),
                ("422_rst", rgb_src, ["-sample", "2x1", "-restart", "2B"]),
                ("444_q95", rgb_src, ["-sample", "1x1", "-quality", "95", "-optimize"]),
                ("gray_2x2", gray_src, ["-grayscale", "-sample", "2x2"]),
            ]
            for tag, src, args in variants:
                name = "%s_%dx%d" % (tag, w, h)
                path = os.path.join(OUT, name + ".jpg")
                subprocess.run(["cjpeg", "-dct", "int", "-baseline"] + args + ["-outfile", path, src], env=ENV,
                               check=True)
                pw, ph, channels, pixels = djpeg_pixels(path)
                assert (pw, ph) == (w, h)
                lines.append("%s %d %d %d %s" % (name, w, h, channels, hashlib.sha256(pixels).hexdigest()))
            name = "cmyk_%dx%d" % (w, h)
            path = os.path.join(OUT, name + ".jpg")
            subprocess.run(["convert", rgb_src, "-colorspace", "CMYK", "-quality", "90", path], env=ENV, check=True)
            plain_cmyk(path)
            lines.append("%s %d %d 4 %s" % (name, w, h, hashlib.sha256(cmyk_pixels(path, w, h)).hexdigest()))
        lines += progressive_fixtures(tmp)
    with open(os.path.join(OUT, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    sys.exit(main())
