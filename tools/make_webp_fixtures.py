#!/usr/bin/env python3
"""Writes WebP test files with the Debian WebP tools, and the pixels the decoder must produce.

Sources are synthetic images written here as PAM; cwebp (lossless: -z 0..9, -near_lossless,
palettes; lossy: -q, -segments, -f, -sharpness, -strong/-nostrong, -m, odd sizes, alpha),
webpmux and img2webp encode them. Expected pixels come from `dwebp -ppm` for opaque lossy files
and `dwebp -pam` otherwise; for an animation the first frame's pixels come from dwebp on the
frame file and are drawn on the background here.

Output in codecs/tests/fixtures/webp/: <name>.webp, <name>.out (expected pixel bytes: RGBA when
the file declares alpha, else RGB) and manifest.txt lines "<name> <width> <height> <channels>".
Run from anywhere; the output is committed.
"""
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "codecs", "tests", "fixtures", "webp")


def write_pam(path, rgba):
    h, w, _ = rgba.shape
    with open(path, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h))
        f.write(rgba.astype(np.uint8).tobytes())


def read_pam(path):
    data = open(path, "rb").read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2])
    w, h, d = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), int(fields[b"DEPTH"])
    return np.frombuffer(data[end:end + w * h * d], np.uint8).reshape(h, w, d)


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def dwebp(path, tmp):
    out = os.path.join(tmp, "decoded.pam")
    run("dwebp", "-quiet", path, "-pam", "-o", out)
    return read_pam(out)


def dwebp_ppm(path, tmp):
    out = os.path.join(tmp, "decoded.ppm")
    run("dwebp", "-quiet", path, "-ppm", "-o", out)
    data = open(out, "rb").read()
    w, h = canvas_size(open(path, "rb").read())
    return np.frombuffer(data[len(data) - w * h * 3:], np.uint8).reshape(h, w, 3)


def declares_alpha(webp):
    kind = webp[12:16]
    if kind == b"VP8L":
        return bool((struct.unpack("<I", webp[21:25])[0] >> 28) & 1)
    if kind == b"VP8X":
        return bool(webp[20] & 0x10)
    return False


def canvas_size(webp):
    if webp[12:16] == b"VP8X":
        return (int.from_bytes(webp[24:27], "little") + 1, int.from_bytes(webp[27:30], "little") + 1)
    if webp[12:16] == b"VP8 ":
        w, h = struct.unpack("<HH", webp[26:30])
        return (w & 0x3FFF, h & 0x3FFF)
    bits = struct.unpack("<I", webp[21:25])[0]
    return ((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1)


# ---- sources -----------------------------------------------------------------------------

def photo(w, h, seed, alpha=False):
    g = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    base = 128 + 60 * np.sin(x / 7.0) * np.cos(y / 5.0) + 0.5 * x - 0.3 * y
    rgb = np.stack([base, base * 0.8 + 20, 255 - base], axis=-1) + g.normal(0, 6.0, (h, w, 3))
    a = np.clip(255 - 4 * x - 2 * y, 0, 255)[..., None] if alpha else np.full((h, w, 1), 255)
    return np.clip(np.concatenate([rgb, a], axis=-1), 0, 255).astype(np.uint8)


def graphic(w, h, seed):
    r = random.Random(seed)
    img = np.zeros((h, w, 4), np.uint8)
    img[...] = (240, 240, 230, 255)
    for _ in range(12):
        x0, y0 = r.randrange(w), r.randrange(h)
        x1, y1 = min(w, x0 + r.randrange(3, w // 2)), min(h, y0 + r.randrange(3, h // 2))
        img[y0:y1, x0:x1] = (r.randrange(256), r.randrange(256), r.randrange(256), 255)
    for i in range(0, w, 5):  # stripes make repeats at many distances
        img[(i * 3) % h, i:i + 3] = (10, 20, 30, 255)
    return img


def paletted(w, h, colours, seed):
    r = random.Random(seed)
    pal = [(r.randrange(256), r.randrange(256), r.randrange(256), r.choice([255, 255, 128, 0])) for _ in range(colours)]
    idx = np.array([[(x // 3 + y * 7 + r.randrange(2)) % colours for x in range(w)] for y in range(h)])
    idx.flat[:colours] = range(colours)  # every colour appears
    return np.array(pal, np.uint8)[idx]


# ---- files -------------------------------------------------------------------------------

def still_cases():
    cases = []
    for z in range(10):
        cases.append((f"photo_z{z}", photo(67, 45, 1), ["-z", str(z)]))
        cases.append((f"graphic_z{z}", graphic(64, 40, 2), ["-z", str(z)]))
        cases.append((f"alpha_z{z}", photo(53, 37, 3, alpha=True), ["-z", str(z), "-exact"]))
    cases.append(("photo_large_z9", photo(300, 200, 4), ["-z", "9"]))
    cases.append(("graphic_large_z6", graphic(257, 130, 5), ["-z", "6"]))
    for level in (0, 40, 80):
        cases.append((f"near_lossless_{level}", photo(67, 45, 6), ["-lossless", "-near_lossless", str(level)]))
    for n in (2, 4, 16, 17, 100, 256):
        cases.append((f"palette_{n}", paletted(37, 23, n, 7 + n), ["-lossless", "-z", "6", "-exact"]))
    cases.append(("tiny", photo(1, 1, 8), ["-lossless"]))
    cases.append(("column", photo(1, 30, 9), ["-lossless", "-z", "9"]))
    cases.append(("row", photo(30, 1, 10), ["-lossless", "-z", "9"]))
    return cases


# ---- hand-written lossless bitstreams (cases an encoder never writes) -------------------------

class Bits:
    """Fields least significant bit first; prefix code words most significant bit first."""

    def __init__(self):
        self.bits = []

    def put(self, v, n):
        self.bits += [(v >> i) & 1 for i in range(n)]

    def code(self, c, n):
        self.bits += [(c >> i) & 1 for i in reversed(range(n))]

    def bytes(self):
        out = bytearray((len(self.bits) + 7) // 8)
        for i, b in enumerate(self.bits):
            out[i // 8] |= b << (i % 8)
        return bytes(out)


ORDER = [17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]


def simple_code(w, symbol):
    w.put(1, 1)
    w.put(0, 1)
    w.put(1, 1)
    w.put(symbol, 8)


def flat_code(w, alphabet):
    """Symbols 0..255 with 8-bit codes (the code of s is s), the rest of the alphabet unused."""
    w.put(0, 1)
    w.put(15, 4)
    for s in ORDER:
        w.put(4 if s <= 15 else 0, 3)  # code-length symbol s gets the 4-bit code s
    w.put(0, 1)
    for s in range(alphabet):
        w.code(8 if s < 256 else 0, 4)


def literal_image(w, pixels):
    """An entropy-coded image of literals only: no cache, no meta codes, 8-bit flat codes."""
    w.put(0, 1)
    for alphabet in (280, 256, 256, 256):
        flat_code(w, alphabet)
    simple_code(w, 0)
    for r, g, b, a in pixels:
        for v in (g, r, b, a):
            w.code(v, 8)


def constant_image(w, rgba):
    w.put(0, 1)
    r, g, b, a = rgba
    for v in (g, r, b, a, 0):
        simple_code(w, v)


def vp8l_file(width, height, body):
    w = Bits()
    w.put(0x2F, 8)
    w.put(width - 1, 14)
    w.put(height - 1, 14)
    w.put(1, 1)  # alpha hint
    w.put(0, 3)
    body(w)
    payload = w.bytes()
    chunk = b"VP8L" + struct.pack("<I", len(payload)) + payload + (b"\0" if len(payload) % 2 else b"")
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def crafted_cases():
    rng = random.Random(99)
    px = [(rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(12)]

    def predictor_mode(mode):
        def body(w):
            w.put(1, 1)
            w.put(0, 2)  # predictor
            w.put(0, 3)  # 4-pixel blocks: one block
            constant_image(w, (0, mode, 0, 0))
            w.put(0, 1)
            w.put(0, 1)  # no meta codes
            literal_image(w, px)
        return body

    def palette(n, indices, bundled_width):
        def body(w):
            w.put(1, 1)
            w.put(3, 2)  # colour indexing
            w.put(n - 1, 8)
            literal_image(w, [(i * 7 % 256, 255 - i, i * 3 % 256, 255) for i in range(n)])
            w.put(0, 1)
            w.put(0, 1)
            literal_image(w, [(0, g, 0, 0) for g in indices])
        return body

    # Modes 14..255 are left out: dwebp reads them as mode & 15 (14 and 15 as black), while our
    # decoder leaves those residuals unchanged (see the predictor tests).
    yield "crafted_predictor_8", vp8l_file(4, 3, predictor_mode(8))
    yield "crafted_predictor_13", vp8l_file(4, 3, predictor_mode(13))
    yield "crafted_predictor_11", vp8l_file(4, 3, predictor_mode(11))
    # 10 colours: two 4-bit indices per coded pixel; index 12 is past the table.
    yield "crafted_palette_10", vp8l_file(5, 2, palette(10, [0x21, 0xC3, 0x09, 0x54, 0x7A, 0x0F], 3))
    # 100 colours: one index per pixel; 200 is past the table.
    yield "crafted_palette_100", vp8l_file(3, 2, palette(100, [5, 200, 99, 100, 0, 42], 3))


def lossy_cases():
    """Lossy files: every header feature the encoder varies, odd sizes and alpha."""
    cases = []
    src = photo(67, 45, 31)
    for q in (0, 5, 50, 75, 100):
        cases.append((f"lossy_q{q}", src, ["-q", str(q)]))
    for n in (1, 2, 3, 4):
        cases.append((f"lossy_segments{n}", src, ["-segments", str(n), "-sns", "80"]))
    for f in (0, 30, 100):
        cases.append((f"lossy_f{f}", src, ["-f", str(f)]))
    for sharp in (0, 3, 5, 7):
        cases.append((f"lossy_sharpness{sharp}", src, ["-sharpness", str(sharp), "-f", "80"]))
    cases.append(("lossy_strong", src, ["-strong", "-f", "70"]))
    cases.append(("lossy_nostrong", src, ["-nostrong", "-f", "70"]))
    cases.append(("lossy_nostrong_sharp", src, ["-nostrong", "-f", "100", "-sharpness", "6"]))
    for m in (0, 6):
        cases.append((f"lossy_m{m}", src, ["-m", str(m)]))
    cases.append(("lossy_graphic", graphic(64, 40, 32), ["-q", "90"]))
    cases.append(("lossy_graphic_q30", graphic(64, 40, 33), ["-q", "30", "-m", "6"]))
    cases.append(("lossy_large", photo(300, 200, 34), ["-q", "75"]))
    for w, h in ((1, 1), (2, 2), (3, 3), (1, 17), (17, 1), (33, 31), (16, 16), (15, 47)):
        cases.append((f"lossy_{w}x{h}", photo(w, h, 35 + w + h), ["-q", "80"]))
    alpha = photo(53, 37, 36, alpha=True)
    cases.append(("lossy_alpha", alpha, ["-q", "75"]))
    cases.append(("lossy_alpha_raw", alpha, ["-q", "60", "-alpha_method", "0", "-alpha_filter", "none"]))
    cases.append(("lossy_alpha_best", alpha, ["-q", "90", "-alpha_filter", "best", "-exact"]))
    cases.append(("lossy_alpha_3x5", photo(3, 5, 37, alpha=True), ["-q", "75"]))
    return cases


# ---- token partitions: cwebp writes one; this rewrites a key frame with 2, 4 or 8 -------------

def vp8_tables():
    """The RFC 6386 tables as the decoder holds them (codecs/.../vp8_tables.hpp), in file order."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "codecs", "src", "codecs", "webp",
                        "native", "vp8_tables.hpp")
    text = open(path).read()
    out = {}
    for name in ("kf_bmode_probs", "default_coeff_probs", "coeff_update_probs"):
        body = text[text.index(name + " = {"):]
        body = body[:body.index("};")]
        out[name] = [int(v) for v in re.findall(r"\d+", body.split("=", 1)[1])]
    return out


class BoolReader:
    """RFC 6386 section 7 decoder that also records every (probability, bit) it reads."""

    def __init__(self, data):
        self.data, self.pos, self.range, self.bit_count, self.log = data, 2, 255, 0, []
        self.value = (self.byte(0) << 8) | self.byte(1)

    def byte(self, i):
        return self.data[i] if i < len(self.data) else 0

    def bool(self, prob):
        split = 1 + (((self.range - 1) * prob) >> 8)
        bit = self.value >= split << 8
        if bit:
            self.range -= split
            self.value -= split << 8
        else:
            self.range = split
        while self.range < 128:
            self.value <<= 1
            self.range <<= 1
            self.bit_count += 1
            if self.bit_count == 8:
                self.bit_count = 0
                self.value |= self.byte(self.pos)
                self.pos += 1
        self.log.append((prob, int(bit)))
        return int(bit)

    def lit(self, n):
        v = 0
        for _ in range(n):
            v = (v << 1) | self.bool(128)
        return v

    def signed(self, n):
        if not self.bool(128):
            return 0
        v = self.lit(n)
        return -v if self.bool(128) else v

    def tree(self, shape, probs, node=0):
        while True:
            nxt = shape[node][self.bool(probs[node])]
            if nxt < 0:
                return -nxt - 1
            node = nxt


def bool_encode(pairs):
    """RFC 6386 section 7.3 encoder over (probability, bit) pairs."""
    out, rng, bottom, bit_count = bytearray(), 255, 0, 24

    def carry():
        i = len(out)
        while i > 0 and out[i - 1] == 255:
            out[i - 1] = 0
            i -= 1
        if i > 0:
            out[i - 1] += 1

    for prob, bit in pairs:
        split = 1 + (((rng - 1) * prob) >> 8)
        if bit:
            bottom += split
            rng -= split
        else:
            rng = split
        while rng < 128:
            rng <<= 1
            if bottom & (1 << 31):
                carry()
            bottom = (bottom << 1) & 0xFFFFFFFF
            bit_count -= 1
            if bit_count == 0:
                out.append((bottom >> 24) & 0xFF)
                bottom &= (1 << 24) - 1
                bit_count = 8
    c, v = bit_count, bottom
    if v & (1 << (32 - c)):
        carry()
    v = (v << (c & 7)) & 0xFFFFFFFF
    for _ in range(c >> 3):
        v = (v << 8) & 0xFFFFFFFF
    for _ in range(4):
        out.append(v >> 24)
        v = (v << 8) & 0xFFFFFFFF
    return bytes(out)


COEFF_TREE = [(-12, 1), (-1, 2), (-2, 3), (4, 6), (-3, 5), (-4, -5), (7, 8), (-6, -7), (9, 10), (-8, -9), (-10, -11)]
BMODE_TREE = [(-1, 1), (-2, 2), (-3, 3), (4, 6), (-4, 5), (-6, -7), (-5, 7), (-8, 8), (-9, -10)]
YMODE_TREE, UV_TREE, SEG_TREE = [(-5, 1), (2, 3), (-1, -2), (-3, -4)], [(-1, 1), (-2, 2), (-3, -4)], [(1, 2), (-1, -2), (-3, -4)]
BANDS = [0, 1, 2, 3, 6, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 7]
PCAT = [[159], [165, 145], [173, 148, 140], [176, 155, 140, 135], [180, 157, 141, 134, 130],
        [254, 254, 243, 230, 196, 177, 153, 140, 133, 130, 129]]


def repartition(payload, log2_count):
    """The same key frame with its tokens spread over 1 << log2_count partitions by row."""
    t = vp8_tables()
    tag = int.from_bytes(payload[0:3], "little")
    first_size = tag >> 5
    width, height = (int.from_bytes(payload[6:8], "little") & 0x3FFF, int.from_bytes(payload[8:10], "little") & 0x3FFF)
    first = BoolReader(payload[10:10 + first_size])
    tokens = BoolReader(payload[10 + first_size:])
    b = first
    b.lit(2)
    seg_on = b.bool(128)
    seg_map, seg_probs = False, [255, 255, 255]
    if seg_on:
        seg_map = b.bool(128)
        if b.bool(128):
            b.bool(128)
            for _ in range(4):
                b.signed(7)
            for _ in range(4):
                b.signed(6)
        if seg_map:
            seg_probs = [b.lit(8) if b.bool(128) else 255 for _ in range(3)]
    b.bool(128), b.lit(6), b.lit(3)
    if b.bool(128) and b.bool(128):
        for _ in range(8):
            b.signed(6)
    count_at = len(b.log)
    assert b.lit(2) == 0, "cwebp wrote more than one partition"
    b.lit(7)
    for _ in range(5):
        b.signed(4)
    b.lit(1)
    probs = list(t["default_coeff_probs"])
    for i in range(len(probs)):
        if b.bool(t["coeff_update_probs"][i]):
            probs[i] = b.lit(8)
    skip_prob = b.lit(8) if b.lit(1) else None
    mbw, mbh = (width + 15) // 16, (height + 15) // 16
    above_modes, above_nz = [[0] * 4 for _ in range(mbw)], [[0] * 9 for _ in range(mbw)]
    rows = []
    for mby in range(mbh):
        left_modes, left_nz = [0] * 4, [0] * 9
        start = len(tokens.log)
        for mbx in range(mbw):
            if seg_on and seg_map:
                b.tree(SEG_TREE, seg_probs)
            skip = b.bool(skip_prob) if skip_prob is not None else 0
            ymode = b.tree(YMODE_TREE, [145, 156, 163, 128])
            if ymode == 4:
                for y in range(4):
                    for x in range(4):
                        a, l = above_modes[mbx][x], left_modes[y]
                        m = b.tree(BMODE_TREE, t["kf_bmode_probs"][(a * 10 + l) * 9:(a * 10 + l) * 9 + 9])
                        above_modes[mbx][x] = left_modes[y] = m
            else:
                above_modes[mbx] = [[0, 2, 3, 1][ymode]] * 4
                left_modes = [[0, 2, 3, 1][ymode]] * 4
            b.tree(UV_TREE, [142, 114, 183])
            A, L = above_nz[mbx], left_nz
            if skip:
                if ymode != 4:
                    A[0] = L[0] = 0
                for i in range(1, 9):
                    A[i] = L[i] = 0
                continue

            def block(plane, ctx):
                i, node = (1 if plane == 0 else 0), 0
                got = False
                while i < 16:
                    p = probs[((plane * 8 + BANDS[i]) * 3 + ctx) * 11:][:11]
                    tok = tokens.tree(COEFF_TREE, p, node)
                    if tok == 11:
                        break
                    got = True
                    if tok == 0:
                        ctx, node, i = 0, 1, i + 1
                        continue
                    value = tok
                    if tok >= 5:
                        e = 0
                        for q in PCAT[tok - 5]:
                            e = (e << 1) | tokens.bool(q)
                        value = [5, 7, 11, 19, 35, 67][tok - 5] + e
                    tokens.bool(128)
                    ctx, node, i = (1 if value == 1 else 2), 0, i + 1
                return int(got)

            plane = 3
            if ymode != 4:
                A[0] = L[0] = block(1, A[0] + L[0])
                plane = 0
            for y in range(4):
                for x in range(4):
                    A[1 + x] = L[1 + y] = block(plane, A[1 + x] + L[1 + y])
            for f in (5, 7):
                for y in range(2):
                    for x in range(2):
                        A[f + x] = L[f + y] = block(2, A[f + x] + L[f + y])
        rows.append(tokens.log[start:])
    log = list(first.log)
    for k in range(2):
        log[count_at + k] = (128, (log2_count >> (1 - k)) & 1)
    first_bytes = bool_encode(log)
    n = 1 << log2_count
    parts = [bool_encode([pair for r in range(p, mbh, n) for pair in rows[r]]) for p in range(n)]
    sizes = b"".join(len(p).to_bytes(3, "little") for p in parts[:-1])
    new_tag = (tag & 0x1F) | (len(first_bytes) << 5)
    return new_tag.to_bytes(3, "little") + payload[3:10] + first_bytes + sizes + b"".join(parts)


def composite_first(frame, x, y, canvas_w, canvas_h, bg_rgba, blend):
    """The first frame on a canvas of the background colour (source-over in integers)."""
    canvas = np.zeros((canvas_h, canvas_w, 4), np.uint32)
    canvas[...] = bg_rgba
    fh, fw, _ = frame.shape
    full = x == 0 and y == 0 and fw == canvas_w and fh == canvas_h
    if full and not blend:
        return frame.astype(np.uint8)
    for j in range(fh):
        for i in range(fw):
            s = [int(v) for v in frame[j, i]]
            d = [int(v) for v in canvas[y + j, x + i]]
            if blend and s[3] != 255:
                sa, da = s[3], d[3]
                if sa == 0:
                    s = d
                elif da != 0:
                    f = ((256 - sa) * da) >> 8
                    a = sa + f
                    scale = (1 << 24) // a
                    s = [(scale * (sa * s[c] + f * d[c])) >> 24 for c in range(3)] + [a]
            canvas[y + j, x + i] = s
    return canvas.astype(np.uint8)


def main():
    for tool in ("cwebp", "dwebp", "webpmux", "img2webp"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (Debian package webp)")
    os.makedirs(OUT, exist_ok=True)
    manifest = []

    def emit(name, webp_bytes, pixels):
        with open(os.path.join(OUT, name + ".webp"), "wb") as f:
            f.write(webp_bytes)
        channels = 4 if declares_alpha(webp_bytes) else 3
        w, h = canvas_size(webp_bytes)
        assert pixels.shape[:2] == (h, w), name
        with open(os.path.join(OUT, name + ".out"), "wb") as f:
            f.write(np.ascontiguousarray(pixels[..., :channels]).tobytes())
        manifest.append(f"{name} {w} {h} {channels}")

    with tempfile.TemporaryDirectory() as tmp:
        def encode(name, img, opts):
            src = os.path.join(tmp, name + ".pam")
            dst = os.path.join(tmp, name + ".webp")
            write_pam(src, img)
            run("cwebp", "-quiet", *opts, src, "-o", dst)
            return dst

        for name, img, opts in still_cases():
            dst = encode(name, img, opts)
            emit(name, open(dst, "rb").read(), dwebp(dst, tmp))

        for name, img, opts in lossy_cases():
            dst = encode(name, img, opts)
            data = open(dst, "rb").read()
            emit(name, data, dwebp(dst, tmp) if declares_alpha(data) else dwebp_ppm(dst, tmp))

        # 2, 4 and 8 token partitions (also more partitions than macroblock rows, leaving some
        # empty): cwebp's files rewritten, then decoded by dwebp.
        for source, counts in (("lossy_large", (1, 2, 3)), ("lossy_33x31", (3,))):
            data = open(os.path.join(OUT, source + ".webp"), "rb").read()
            payload = data[20:20 + struct.unpack("<I", data[16:20])[0]]
            for log2 in counts:
                p = repartition(payload, log2)
                chunk = b"VP8 " + struct.pack("<I", len(p)) + p + (b"\0" if len(p) % 2 else b"")
                out = b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk
                path = os.path.join(tmp, "parts.webp")
                with open(path, "wb") as f:
                    f.write(out)
                emit(f"{source}_partitions{1 << log2}", out, dwebp_ppm(path, tmp))

        for name, data in crafted_cases():
            path = os.path.join(tmp, name + ".webp")
            with open(path, "wb") as f:
                f.write(data)
            emit(name, data, dwebp(path, tmp))

        # First frame of a quarter-size frame on a background of (0, 0, 255, 128), blended.
        f1 = encode("f1", photo(20, 14, 11, alpha=True), ["-lossless", "-exact"])
        f2 = encode("f2", graphic(40, 28, 12), ["-lossless"])
        anim = os.path.join(tmp, "anim.webp")
        run("webpmux", "-frame", f1, "+100+0+0+0+b", "-frame", f2, "+100+0+0+0-b",
            "-bgcolor", "128,0,0,255", "-loop", "3", "-o", anim)
        data = open(anim, "rb").read()
        emit("anim_quarter", data, composite_first(dwebp(f1, tmp), 0, 0, 40, 28, (0, 0, 255, 128), True))

        # A first frame at an offset without blending, opaque frames: an RGB canvas.
        f3 = encode("f3", photo(16, 10, 13), ["-lossless"])
        f4 = encode("f4", photo(40, 30, 14), ["-lossless"])
        anim = os.path.join(tmp, "anim_offset.webp")
        run("webpmux", "-frame", f3, "+80+10+6+1-b", "-frame", f4, "+80+0+0+0+b",
            "-bgcolor", "255,10,200,30", "-o", anim)
        data = open(anim, "rb").read()
        w, h = canvas_size(data)
        emit("anim_offset", data, composite_first(dwebp(f3, tmp), 10, 6, w, h, (10, 200, 30, 255), False))

        # img2webp: full-canvas frames.
        srcs = []
        for i in range(3):
            p = os.path.join(tmp, f"seq{i}.pam")
            write_pam(p, photo(33, 21, 20 + i, alpha=(i == 1)))
            srcs.append(p)
        anim = os.path.join(tmp, "img2webp.webp")
        run("img2webp", "-loop", "0", "-lossless", *srcs, "-o", anim)
        first = os.path.join(tmp, "first.webp")
        run("cwebp", "-quiet", "-lossless", "-exact", srcs[0], "-o", first)
        emit("img2webp", open(anim, "rb").read(), dwebp(first, tmp))

        # Lossy animations: img2webp's full-canvas frames, and webpmux frames at an offset, one of
        # them lossy with alpha. The first frame is taken back out with webpmux and decoded alone.
        anim = os.path.join(tmp, "lossy_img2webp.webp")
        run("img2webp", "-loop", "0", "-lossy", "-q", "70", *srcs, "-o", anim)
        first = os.path.join(tmp, "first_lossy.webp")
        run("webpmux", "-get", "frame", "1", anim, "-o", first)
        emit("anim_lossy_img2webp", open(anim, "rb").read(), dwebp(first, tmp))

        f5 = encode("f5", photo(22, 14, 40, alpha=True), ["-q", "70"])
        f6 = encode("f6", photo(40, 30, 41), ["-q", "60"])
        anim = os.path.join(tmp, "lossy_offset.webp")
        run("webpmux", "-frame", f5, "+100+8+4+0+b", "-frame", f6, "+100+0+0+0-b",
            "-bgcolor", "200,30,60,90", "-o", anim)
        emit("anim_lossy_alpha_offset", open(anim, "rb").read(),
             composite_first(dwebp(f5, tmp), 8, 4, 40, 30, (30, 60, 90, 200), True))

        f7 = encode("f7", photo(20, 12, 42), ["-q", "80"])
        anim = os.path.join(tmp, "lossy_opaque.webp")
        run("webpmux", "-frame", f7, "+100+6+2+0-b", "-frame", f6, "+100+0+0+0-b",
            "-bgcolor", "255,1,2,3", "-o", anim)
        data = open(anim, "rb").read()
        w, h = canvas_size(data)
        emit("anim_lossy_offset", data, composite_first(dwebp(f7, tmp), 6, 2, w, h, (1, 2, 3, 255), False))

    with open(os.path.join(OUT, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
