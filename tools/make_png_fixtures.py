#!/usr/bin/env python3
"""Writes PNG test files with an encoder of our own, and the pixels the decoder must produce.

Output in codecs/tests/fixtures/png/: <name>.png, <name>.out (expected pixel bytes in the
decoder's output layout) and manifest.txt lines "<name> <width> <height> <mode>".
Run from the repository root; the output is committed.
"""
import os
import random
import struct
import zlib

from make_inflate_fixtures import first_block_declares_no_distance, literal_blocks, zlib_of

OUT = os.path.join(os.path.dirname(__file__), "..", "codecs", "tests", "fixtures", "png")
SIG = b"\x89PNG\r\n\x1a\n"
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunk(kind, data, bad_crc=False):
    crc = zlib.crc32(kind + data) & 0xFFFFFFFF
    if bad_crc:
        crc ^= 0x5A5A5A5A
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def ihdr(w, h, depth, ct, interlace):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ct, 0, 0, interlace))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(ftype, row, prev, unit):
    out = bytearray([ftype])
    for i, x in enumerate(row):
        a = row[i - unit] if i >= unit else 0
        b = prev[i] if prev is not None else 0
        c = prev[i - unit] if (prev is not None and i >= unit) else 0
        pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][ftype]
        out.append((x - pred) & 0xFF)
    return bytes(out)


def pack_row(samples, depth):
    """Samples (ints) of one row into bytes at the given depth."""
    if depth == 8:
        return bytes(samples)
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    out = bytearray()
    acc, nbits = 0, 0
    for s in samples:
        acc = (acc << depth) | s
        nbits += depth
        if nbits == 8:
            out.append(acc)
            acc, nbits = 0, 0
    if nbits:
        out.append(acc << (8 - nbits))
    return bytes(out)


def image_data(w, h, depth, ct, interlace, samples):
    """samples[y][x] is a tuple of channel values. Returns the filtered, uncompressed stream."""
    ch = CHANNELS[ct]
    unit = max(1, (ch * depth + 7) // 8)
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    out = bytearray()
    for pi, (xs, ys, dx, dy) in enumerate(passes):
        cols = list(range(xs, w, dx))
        rows = list(range(ys, h, dy))
        if not cols or not rows:
            continue
        prev = None
        for ri, y in enumerate(rows):
            flat = [v for x in cols for v in samples[y][x]]
            row = pack_row(flat, depth)
            out += filter_row((ri + pi) % 5, row, prev, unit)
            prev = row
    return bytes(out)


def expected_pixels(w, h, depth, ct, samples):
    """The decoder's output layout for these samples."""
    out = bytearray()
    if ct == 0 and depth == 1:
        for y in range(h):
            row = bytearray((w + 7) // 8)
            for x in range(w):
                if samples[y][x][0]:
                    row[x // 8] |= 0x80 >> (x % 8)
            out += row
        return "L1", bytes(out)
    for y in range(h):
        for x in range(w):
            s = samples[y][x]
            if ct == 0:
                if depth < 8:
                    out.append(s[0] * 255 // ((1 << depth) - 1))
                elif depth == 8:
                    out.append(s[0])
                else:
                    out += struct.pack("<H", s[0])
            elif ct == 3:
                out.append(s[0])
            elif ct == 4 and depth == 16:
                g, a = s[0] >> 8, s[1] >> 8
                out += bytes([g, g, g, a])
            else:
                out += bytes(v >> 8 if depth == 16 else v for v in s)
    mode = {0: "L16" if depth == 16 else "L8", 2: "Rgb8", 3: "P8", 4: "Rgba8" if depth == 16 else "La8", 6: "Rgba8"}[ct]
    return mode, bytes(out)


def random_samples(w, h, depth, ct, rng, palette_entries=None):
    ch = CHANNELS[ct]
    top = (1 << depth) - 1 if palette_entries is None else palette_entries - 1
    return [[tuple(rng.randint(0, top) for _ in range(ch)) for _ in range(w)] for _ in range(h)]


def write(name, data, w=None, h=None, mode=None, pixels=None, manifest=None):
    with open(os.path.join(OUT, name + ".png"), "wb") as f:
        f.write(data)
    if pixels is not None:
        with open(os.path.join(OUT, name + ".out"), "wb") as f:
            f.write(pixels)
        manifest.append(f"{name} {w} {h} {mode}")


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = random.Random(4242)
    manifest = []
    combos = [(0, 1), (0, 2), (0, 4), (0, 8), (0, 16), (2, 8), (2, 16), (3, 1), (3, 2), (3, 4), (3, 8),
              (4, 8), (4, 16), (6, 8), (6, 16)]
    for ct, depth in combos:
        for interlace in (0, 1):
            w, h = (13, 11) if interlace else (11, 7)
            entries = min(1 << depth, 200) if ct == 3 else None
            samples = random_samples(w, h, depth, ct, rng, entries)
            body = SIG + ihdr(w, h, depth, ct, interlace)
            if ct == 3:
                body += chunk(b"PLTE", bytes(rng.randint(0, 255) for _ in range(3 * entries)))
                body += chunk(b"tRNS", bytes(rng.randint(0, 255) for _ in range(min(entries, 5))))
            z = zlib.compress(image_data(w, h, depth, ct, interlace, samples), 9)
            # Split the stream over two IDAT chunks to exercise concatenation.
            body += chunk(b"IDAT", z[:len(z) // 2]) + chunk(b"IDAT", z[len(z) // 2:]) + chunk(b"IEND", b"")
            mode, px = expected_pixels(w, h, depth, ct, samples)
            write(f"ct{ct}_d{depth}_{'adam7' if interlace else 'plain'}", body, w, h, mode, px, manifest)

    # Tiny interlaced images whose later passes are empty.
    for w, h in [(1, 1), (3, 1), (1, 5)]:
        samples = random_samples(w, h, 8, 0, rng)
        body = SIG + ihdr(w, h, 8, 0, 1) + chunk(b"IDAT", zlib.compress(image_data(w, h, 8, 0, 1, samples)))
        body += chunk(b"IEND", b"")
        mode, px = expected_pixels(w, h, 8, 0, samples)
        write(f"tiny_adam7_{w}x{h}", body, w, h, mode, px, manifest)

    # APNG: acTL, fcTL 0, IDAT (default image is frame 0), fcTL 1, fdAT 2, fdAT 3, IEND.
    w, h = 6, 4
    samples = random_samples(w, h, 8, 6, rng)
    z = zlib.compress(image_data(w, h, 8, 6, 0, samples))
    fctl = lambda seq: chunk(b"fcTL", struct.pack(">IIIIIHHBB", seq, w, h, 0, 0, 1, 10, 0, 0))
    half = zlib.compress(image_data(w, h, 8, 6, 0, samples))
    body = (SIG + ihdr(w, h, 8, 6, 0) + chunk(b"acTL", struct.pack(">II", 2, 0)) + fctl(0) + chunk(b"IDAT", z)
            + fctl(1) + chunk(b"fdAT", struct.pack(">I", 2) + half[:10]) + chunk(b"fdAT", struct.pack(">I", 3) + half[10:])
            + chunk(b"IEND", b""))
    mode, px = expected_pixels(w, h, 8, 6, samples)
    write("apng_two_frames", body, w, h, mode, px, manifest)

    # Damage after the image data is tolerated; the pixels stay as encoded.
    w, h = 9, 5
    samples = random_samples(w, h, 8, 2, rng)
    z = zlib.compress(image_data(w, h, 8, 2, 0, samples))
    mode, px = expected_pixels(w, h, 8, 2, samples)
    head = SIG + ihdr(w, h, 8, 2, 0)
    write("idat_bad_crc", head + chunk(b"IDAT", z, bad_crc=True) + chunk(b"IEND", b""), w, h, mode, px, manifest)
    write("text_bad_crc_after_idat",
          head + chunk(b"IDAT", z) + chunk(b"tEXt", b"Comment\x00hello", bad_crc=True) + chunk(b"IEND", b""),
          w, h, mode, px, manifest)
    write("missing_iend", head + chunk(b"IDAT", z), w, h, mode, px, manifest)
    # Extra data in the stream beyond the image: decodes, flagged as oversized.
    extra = zlib.compress(image_data(w, h, 8, 2, 0, samples) + b"\x00" * 40)
    write("oversized_data", head + chunk(b"IDAT", extra) + chunk(b"IEND", b""), w, h, mode, px, manifest)
    # Fatal damage (no expected pixels).
    write("text_bad_crc_before_idat",
          head + chunk(b"tEXt", b"Comment\x00hello", bad_crc=True) + chunk(b"IDAT", z) + chunk(b"IEND", b""))
    short = zlib.compress(image_data(w, h, 8, 2, 0, samples)[:-1])
    write("short_data", head + chunk(b"IDAT", short) + chunk(b"IEND", b""))
    bad_filter = bytearray(image_data(w, h, 8, 2, 0, samples))
    bad_filter[(w * 3 + 1) * 2] = 5
    write("bad_filter", head + chunk(b"IDAT", zlib.compress(bytes(bad_filter))) + chunk(b"IEND", b""))
    write("truncated_idat", (head + chunk(b"IDAT", z))[:-9])

    # Image data in literal blocks that declare no distance code, as libdeflate writes them.
    w, h = 12, 6
    samples = random_samples(w, h, 8, 2, rng)
    raw = image_data(w, h, 8, 2, 0, samples)
    z = zlib_of(literal_blocks(raw, [0], blocks=2), raw)
    assert zlib.decompress(z) == raw and first_block_declares_no_distance(z)
    mode, px = expected_pixels(w, h, 8, 2, samples)
    write("idat_no_distance", SIG + ihdr(w, h, 8, 2, 0) + chunk(b"IDAT", z) + chunk(b"IEND", b""), w, h, mode, px,
          manifest)

    with open(os.path.join(OUT, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
