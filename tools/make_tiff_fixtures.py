#!/usr/bin/env python3
"""Writes TIFF test files with an encoder of our own, and the pixels the decoder must produce.

Output in codecs/tests/fixtures/tiff/: <name>.tif, <name>.out (expected pixel bytes in the
decoder's output layout) and manifest.txt lines "<name> <width> <height> <mode> <bits> <pages>".

When Debian's libtiff-tools are installed, every file is also read back with `tiffinfo -D`
(it must decode without complaint), and `tiffcp` rewrites a few of them with its own LZW,
Deflate, PackBits, predictor and tile encoders ("tc_*" files, same expected pixels), so the
decoder is checked against an encoder that is not ours.
Run from the repository root; the output is committed.
"""
import os
import random
import shutil
import struct
import subprocess
import zlib

from make_inflate_fixtures import first_block_declares_no_distance

OUT = os.path.join(os.path.dirname(__file__), "..", "codecs", "tests", "fixtures", "tiff")

# ---------------------------------------------------------------------------------------------
# Compressors


def lzw_encode(data):
    """MSB-first TIFF LZW with a leading clear code; code widths follow the decoder's early change."""
    out = []

    def width_for(decoder_next):
        return 9 if decoder_next < 511 else 10 if decoder_next < 1023 else 11 if decoder_next < 2047 else 12

    bits = []

    def emit(code, enc_next):
        w = width_for(enc_next - 1)
        bits.extend((code >> (w - 1 - i)) & 1 for i in range(w))

    table = {bytes([i]): i for i in range(256)}
    nxt = 258
    emit(256, nxt)
    if data:
        w = data[:1]
        for c in data[1:]:
            wc = w + bytes([c])
            if wc in table:
                w = wc
                continue
            emit(table[w], nxt)
            table[wc] = nxt
            nxt += 1
            if nxt >= 4093:
                emit(256, nxt)
                table = {bytes([i]): i for i in range(256)}
                nxt = 258
            w = bytes([c])
        emit(table[w], nxt)
    emit(257, nxt)
    while len(bits) % 8:
        bits.append(0)
    for i in range(0, len(bits), 8):
        out.append(int("".join(map(str, bits[i:i + 8])), 2))
    return bytes(out)


def packbits_encode(data):
    out = bytearray()
    i = 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 128 and data[i + run] == data[i]:
            run += 1
        if run >= 3:
            out += bytes([(257 - run) & 0xFF, data[i]])
            i += run
            continue
        start = i
        while i < len(data) and i - start < 128:
            if i + 2 < len(data) and data[i] == data[i + 1] == data[i + 2]:
                break
            i += 1
        out += bytes([i - start - 1]) + data[start:i]
    return bytes(out)


def compress(method, data):
    if method == 1:
        return data
    if method == 5:
        return lzw_encode(data)
    if method == 8:
        return zlib.compress(data, 6)
    if method == 32773:
        return packbits_encode(data)
    raise ValueError(method)


def predict(block, row_len, samples, bits, be):
    """Horizontal differencing of whole rows, values in the file's byte order."""
    size = bits // 8
    fmt = {1: "B", 2: "H", 4: "I"}[size]
    order = ">" if be else "<"
    out = bytearray(block)
    for r in range(len(block) // row_len):
        row = block[r * row_len:(r + 1) * row_len]
        n = row_len // size
        vals = list(struct.unpack(order + fmt * n, row))
        for i in range(n - 1, samples - 1, -1):
            vals[i] = (vals[i] - vals[i - samples]) % (1 << bits)
        out[r * row_len:(r + 1) * row_len] = struct.pack(order + fmt * n, *vals)
    return bytes(out)


# ---------------------------------------------------------------------------------------------
# Writer

TYPE_FMT = {1: "B", 2: "B", 3: "H", 4: "I"}


class Image:
    def __init__(self, w, h, samples, bits, photometric, raw, expected, mode, **kw):
        self.w, self.h, self.samples, self.bits = w, h, samples, bits
        self.photometric = photometric
        self.raw = raw            # chunky sample rows, each ceil(w * bits * samples / 8) bytes
        self.expected = expected  # decoder output
        self.mode = mode
        self.extra = kw.get("extra")        # list of (tag, type, values)
        self.sample_format = kw.get("sample_format")
        self.color_map = kw.get("color_map")
        self.extra_samples = kw.get("extra_samples")

    def row_bytes(self):
        return (self.w * self.bits * self.samples + 7) // 8


def write_tiff(img, be=False, compression=1, predictor=1, rows_per_strip=None, tile=None, pages=1,
               byte_counts=True, align=True):
    o = ">" if be else "<"
    body = bytearray()
    header_len = 8

    def place(data):
        # Word-aligned blocks, as writers usually lay them out.
        if align and (header_len + len(body)) % 2:
            body.append(0)
        pos = header_len + len(body)
        body.extend(data)
        return pos

    rb = img.row_bytes()
    blocks = []
    if tile:
        tw, th = tile
        pb = img.samples * img.bits // 8
        across, down = -(-img.w // tw), -(-img.h // th)
        for ty in range(down):
            for tx in range(across):
                t = bytearray(tw * th * pb)
                for r in range(th):
                    y = ty * th + r
                    if y >= img.h:
                        break
                    x0 = tx * tw
                    n = min(tw, img.w - x0) * pb
                    t[r * tw * pb:r * tw * pb + n] = img.raw[y * rb + x0 * pb:y * rb + x0 * pb + n]
                blocks.append((bytes(t), tw * pb))
    else:
        rps = rows_per_strip or img.h
        for y in range(0, img.h, rps):
            blocks.append((img.raw[y * rb:min(img.h, y + rps) * rb], rb))
    offsets, counts = [], []
    for data, row_len in blocks:
        if predictor == 2:
            data = predict(data, row_len, img.samples, img.bits, be)
        c = compress(compression, data)
        offsets.append(place(c))
        counts.append(len(c))

    entries = [
        (256, 3 if img.w < 65536 else 4, [img.w]),
        (257, 3 if img.h < 65536 else 4, [img.h]),
        (258, 3, [img.bits] * img.samples),
        (259, 3, [compression]),
        (262, 3, [img.photometric]),
        (277, 3, [img.samples]),
        (284, 3, [1]),
    ]
    if predictor != 1:
        entries.append((317, 3, [predictor]))
    if img.color_map is not None:
        entries.append((320, 3, img.color_map))
    if img.extra_samples is not None:
        entries.append((338, 3, [img.extra_samples]))
    if img.sample_format is not None:
        entries.append((339, 3, [img.sample_format] * img.samples))
    if tile:
        entries += [(322, 3, [tile[0]]), (323, 3, [tile[1]]), (324, 4, offsets)]
        if byte_counts:
            entries.append((325, 4, counts))
    else:
        entries += [(273, 4, offsets), (278, 3, [rows_per_strip or img.h])]
        if byte_counts:
            entries.append((279, 4, counts))
    entries.append((305, 2, list(b"fixture script\0")))
    for e in img.extra or []:
        entries.append(e)
    entries.sort(key=lambda e: e[0])

    # The directories follow the image data; their out-of-line values follow the directories.
    if align and (header_len + len(body)) % 2:
        body.append(0)
    first_ifd = header_len + len(body)
    ifd_len = 2 + 12 * len(entries) + 4
    values_at = first_ifd + pages * ifd_len
    tail = bytearray()
    fields = []
    for tag, typ, vals in entries:
        data = struct.pack(o + TYPE_FMT[typ] * len(vals), *vals)
        if len(data) <= 4:
            field = data + bytes(4 - len(data))
        else:
            if len(tail) % 2:
                tail.append(0)
            field = struct.pack(o + "I", values_at + len(tail))
            tail += data
        fields.append(struct.pack(o + "HHI", tag, typ, len(vals)) + field)
    for page in range(pages):
        body.extend(struct.pack(o + "H", len(fields)))
        for f in fields:
            body.extend(f)
        nxt = first_ifd + (page + 1) * ifd_len if page + 1 < pages else 0
        body.extend(struct.pack(o + "I", nxt))
    body.extend(tail)
    ifd_positions = [first_ifd]
    head = (b"MM" if be else b"II") + struct.pack(o + "HI", 42, ifd_positions[0])
    return head + bytes(body)


# ---------------------------------------------------------------------------------------------
# Test images


def rng_bytes(rng, n):
    return bytes(rng.randrange(256) for _ in range(n))


def smooth(w, h, samples, seed):
    """Gradients with some noise: compresses, and exercises the predictor."""
    rng = random.Random(seed)
    out = bytearray()
    for y in range(h):
        for x in range(w):
            for s in range(samples):
                out.append((x * 9 + y * 5 + s * 60 + rng.randrange(4)) & 0xFF)
    return bytes(out)


def pack_rows(values, w, h, bits):
    out = bytearray()
    per = 8 // bits
    for y in range(h):
        row = values[y * w:(y + 1) * w]
        for i in range(0, w, per):
            b = 0
            for k in range(per):
                v = row[i + k] if i + k < w else 0
                b |= v << (8 - bits * (k + 1))
            out.append(b)
    return bytes(out)


def gray_low(w, h, bits, white_is_zero, seed):
    rng = random.Random(seed)
    vals = [rng.randrange(1 << bits) for _ in range(w * h)]
    raw = pack_rows(vals, w, h, bits)
    if bits == 1:
        rb = (w + 7) // 8
        exp = bytearray(raw)
        if white_is_zero:
            keep = 0xFF if w % 8 == 0 else (0xFF << (8 - w % 8)) & 0xFF
            for i in range(len(exp)):
                exp[i] = (~exp[i]) & 0xFF
                if i % rb == rb - 1:
                    exp[i] &= keep
        return Image(w, h, 1, 1, 0 if white_is_zero else 1, raw, bytes(exp), "L1")
    maxv = (1 << bits) - 1
    exp = bytes(((v * 255 // maxv) ^ (0xFF if white_is_zero else 0)) for v in vals)
    return Image(w, h, 1, bits, 0 if white_is_zero else 1, raw, exp, "L8")


def gray8(w, h, seed, white_is_zero=False):
    raw = smooth(w, h, 1, seed)
    exp = bytes(255 - v for v in raw) if white_is_zero else raw
    return Image(w, h, 1, 8, 0 if white_is_zero else 1, raw, exp, "L8")


def gray16(w, h, seed, be):
    rng = random.Random(seed)
    vals = [(x * 700 + y * 300 + rng.randrange(8)) & 0xFFFF for y in range(h) for x in range(w)]
    raw = struct.pack((">" if be else "<") + "H" * len(vals), *vals)
    return Image(w, h, 1, 16, 1, raw, struct.pack("<" + "H" * len(vals), *vals), "L16")


def gray32(w, h, seed, be, fmt):
    rng = random.Random(seed)
    o = ">" if be else "<"
    if fmt == 3:
        vals = [x * 0.5 - y * 1.25 + rng.random() for y in range(h) for x in range(w)]
        raw = struct.pack(o + "f" * len(vals), *vals)
        exp = struct.pack("<" + "f" * len(vals), *vals)
        return Image(w, h, 1, 32, 1, raw, exp, "F32", sample_format=3)
    vals = [(x * 100003 - y * 7919 + rng.randrange(50)) for y in range(h) for x in range(w)]
    raw = struct.pack(o + "i" * len(vals), *vals)
    exp = struct.pack("<" + "i" * len(vals), *vals)
    return Image(w, h, 1, 32, 1, raw, exp, "I32", sample_format=2)


def palette(w, h, bits, seed, short_map=False):
    rng = random.Random(seed)
    n = 1 << bits
    vals = [rng.randrange(n) for _ in range(w * h)]
    raw = pack_rows(vals, w, h, bits) if bits < 8 else bytes(vals)
    cmap = [rng.randrange(65536) for _ in range(3 * n)]
    if short_map:
        cmap = cmap[:3 * n - 1]
    return Image(w, h, 1, bits, 3, raw, bytes(vals), "P8", color_map=cmap)


def chunky(w, h, samples, photometric, mode, seed, extra_samples=None):
    raw = smooth(w, h, samples, seed)
    return Image(w, h, samples, 8, photometric, raw, raw, mode, extra_samples=extra_samples)


def clamp_round(v):
    if not v > 0:
        return 0
    if v >= 255:
        return 255
    return int(v + 0.5)


def ycbcr(w, h, seed):
    rng = random.Random(seed)
    raw = bytearray()
    exp = bytearray()
    kr, kb, lr, lg, lb = 2 - 2 * 0.299, 2 - 2 * 0.114, 0.299, 0.587, 0.114
    for i in range(w * h):
        y, cb, cr = rng.randrange(256), rng.randrange(256), rng.randrange(256)
        if i % 5 == 0:
            cb = cr = 128  # gray: must come back exactly
        raw += bytes([y, cb, cr])
        yy, bb, rr = float(y), (cb - 128) * 1.0, (cr - 128) * 1.0
        r = rr * kr + yy
        b = bb * kb + yy
        g = (yy - lb * b - lr * r) / lg
        exp += bytes([clamp_round(r), clamp_round(g), clamp_round(b)])
    return Image(w, h, 3, 8, 6, bytes(raw), bytes(exp), "Rgb8", extra=[(530, 3, [1, 1])])


def fixtures():
    W, H = 13, 7
    f = []

    def add(name, img, **kw):
        f.append((name, img, kw))

    for comp, cname in [(1, "none"), (5, "lzw"), (8, "deflate"), (32773, "packbits")]:
        add(f"gray8_{cname}_le", gray8(W, H, 1), compression=comp, rows_per_strip=3)
        add(f"gray8_{cname}_be", gray8(W, H, 1), be=True, compression=comp, rows_per_strip=3)
        add(f"rgb8_{cname}_tiles", chunky(37, 21, 3, 2, "Rgb8", 2), compression=comp, tile=(16, 16))
        add(f"rgb8_{cname}_strips", chunky(37, 21, 3, 2, "Rgb8", 2), compression=comp, rows_per_strip=4)
    for comp, cname in [(5, "lzw"), (8, "deflate")]:
        add(f"rgb8_{cname}_pred_strips", chunky(37, 21, 3, 2, "Rgb8", 3), compression=comp, predictor=2,
            rows_per_strip=5)
        add(f"rgba8_{cname}_pred_tiles_be", chunky(20, 13, 4, 2, "Rgba8", 4, extra_samples=1), be=True,
            compression=comp, predictor=2, tile=(16, 16))
        add(f"gray16_{cname}_pred_be", gray16(W, H, 5, True), be=True, compression=comp, predictor=2)
        add(f"gray16_{cname}_pred_le", gray16(W, H, 5, False), compression=comp, predictor=2, tile=(16, 16))
        add(f"f32_{cname}_pred_be", gray32(W, H, 6, True, 3), be=True, compression=comp, predictor=2)
        add(f"i32_{cname}_pred_le", gray32(W, H, 7, False, 2), compression=comp, predictor=2, rows_per_strip=2)
    add("gray8_wiz", gray8(W, H, 8, white_is_zero=True), compression=32773)
    add("gray16_none_be", gray16(W, H, 9, True), be=True)
    add("i32_none_be", gray32(W, H, 10, True, 2), be=True)
    for bits in (1, 2, 4):
        for wiz in (False, True):
            add(f"gray{bits}{'_wiz' if wiz else ''}", gray_low(W, H, bits, wiz, 11 + bits), compression=5,
                rows_per_strip=2)
    for bits in (1, 2, 4, 8):
        add(f"palette{bits}", palette(W, H, bits, 20 + bits), compression=32773, be=bits % 2 == 0)
    add("palette4_short_map", palette(W, H, 4, 30, short_map=True))
    add("la8_unassoc", chunky(W, H, 2, 1, "La8", 31, extra_samples=2), compression=8)
    add("cmyk8", chunky(W, H, 4, 5, "Cmyk8", 32), compression=5)
    add("ycbcr_full", ycbcr(W, H, 33), compression=8)
    add("rgb8_deflate_no_counts", chunky(W, H, 3, 2, "Rgb8", 34), compression=8, rows_per_strip=3,
        byte_counts=False, align=False)
    add("rgb8_three_pages", chunky(W, H, 3, 2, "Rgb8", 35), compression=5, pages=3)
    add("gray8_lzw_large", gray8(160, 120, 36), compression=5)  # codes up to 12 bits and a clear
    return f


# Files our decoder accepts on purpose although the format forbids them.
OUTSIDE_THE_FORMAT = {"palette4_short_map", "rgb8_deflate_no_counts"}


def tiffcp_variants():
    """(name, source fixture, tiffcp options)."""
    return [
        ("tc_rgb8_lzw", "rgb8_none_strips", ["-c", "lzw"]),
        ("tc_rgb8_lzw_pred", "rgb8_none_strips", ["-c", "lzw:2"]),
        ("tc_rgb8_zip_pred_tiles", "rgb8_none_strips", ["-c", "zip:2", "-t", "-w", "16", "-l", "16"]),
        ("tc_rgb8_packbits_tiles", "rgb8_none_strips", ["-c", "packbits", "-t", "-w", "32", "-l", "16"]),
        ("tc_gray16_lzw_pred_be", "gray16_none_be", ["-B", "-c", "lzw:2", "-r", "3"]),
        ("tc_gray8_lzw_large", "gray8_lzw_large", ["-c", "lzw", "-r", "64"]),
        ("tc_palette4_lzw", "palette4", ["-c", "lzw"]),
        # libdeflate writes this strip as one literal block that declares no distance code.
        ("tc_i32_zip", "i32_none_be", ["-c", "zip"]),
    ]


def read_plain_tiff(path):
    """Pixel bytes of an uncompressed little-endian strip TIFF (what tiff2rgba -c none writes)."""
    data = open(path, "rb").read()
    assert data[:4] == b"II*\0"
    (ifd,) = struct.unpack_from("<I", data, 4)
    (n,) = struct.unpack_from("<H", data, ifd)
    tags = {}
    for i in range(n):
        tag, typ, count, word = struct.unpack_from("<HHII", data, ifd + 2 + 12 * i)
        size = {3: 2, 4: 4}.get(typ)
        if size is None:
            continue
        at = ifd + 2 + 12 * i + 8 if size * count <= 4 else word
        tags[tag] = list(struct.unpack_from("<" + ("H" if size == 2 else "I") * count, data, at))
    return b"".join(data[o:o + c] for o, c in zip(tags[273], tags[279]))


def check_no_distance_strip(path):
    """The file's single strip starts with a block without distance codes (else libtiff changed)."""
    data = open(path, "rb").read()
    e = "<" if data[:2] == b"II" else ">"
    (ifd,) = struct.unpack_from(e + "I", data, 4)
    (n,) = struct.unpack_from(e + "H", data, ifd)
    tags = {}
    for i in range(n):
        tag, typ, count, word = struct.unpack_from(e + "HHII", data, ifd + 2 + 12 * i)
        if typ in (3, 4) and count == 1:
            tags[tag] = word >> 16 if typ == 3 and e == ">" else word & (0xFFFF if typ == 3 else 0xFFFFFFFF)
    strip = data[tags[273]:tags[273] + tags[279]]
    if not first_block_declares_no_distance(strip):
        raise SystemExit(f"{path}: tiffcp no longer writes a block without distance codes")


def check_ycbcr_against_tiff2rgba(name, img):
    """Our YCbCr expectation agrees with libtiff's own conversion to within rounding."""
    dst = os.path.join(OUT, "..", name + ".rgba.tif")
    subprocess.run(["tiff2rgba", "-c", "none", os.path.join(OUT, name + ".tif"), dst], check=True)
    rgba = read_plain_tiff(dst)
    os.remove(dst)
    theirs = bytes(b for i, b in enumerate(rgba) if i % 4 != 3)
    worst = max(abs(a - b) for a, b in zip(theirs, img.expected))
    print(f"{name}: largest difference from tiff2rgba {worst}")
    if len(theirs) != len(img.expected) or worst > 2:
        raise SystemExit(f"{name}: YCbCr conversion differs from tiff2rgba by {worst}")


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    manifest = []
    made = {}
    for name, img, kw in fixtures():
        data = write_tiff(img, **kw)
        with open(os.path.join(OUT, name + ".tif"), "wb") as fh:
            fh.write(data)
        with open(os.path.join(OUT, name + ".out"), "wb") as fh:
            fh.write(img.expected)
        made[name] = img
        manifest.append(f"{name} {img.w} {img.h} {img.mode} {img.bits} {kw.get('pages', 1)}")

    if shutil.which("tiffinfo") and shutil.which("tiffcp"):
        for name in made:
            if name in OUTSIDE_THE_FORMAT:
                continue
            r = subprocess.run(["tiffinfo", "-D", os.path.join(OUT, name + ".tif")], capture_output=True, text=True)
            if r.returncode != 0 or "rror" in r.stderr:
                raise SystemExit(f"tiffinfo refuses {name}: {r.stderr}")
        check_ycbcr_against_tiff2rgba("ycbcr_full", made["ycbcr_full"])
        for name, src, opts in tiffcp_variants():
            dst = os.path.join(OUT, name + ".tif")
            subprocess.run(["tiffcp", *opts, os.path.join(OUT, src + ".tif"), dst], check=True)
            img = made[src]
            if name == "tc_i32_zip":
                check_no_distance_strip(dst)
            with open(os.path.join(OUT, name + ".out"), "wb") as fh:
                fh.write(img.expected)
            manifest.append(f"{name} {img.w} {img.h} {img.mode} {img.bits} 1")
    else:
        print("libtiff-tools not installed: tiffcp variants not written")

    with open(os.path.join(OUT, "manifest.txt"), "w") as fh:
        fh.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
