#!/usr/bin/env python3
"""Writes zlib streams made by Python's zlib for the inflater tests.

Output: codecs/tests/fixtures/inflate/<name>.zz and manifest.txt with one line per stream:
  <name> <raw length> <crc32 of raw> <half length> <crc32 of the first half>
Run from the repository root; the output is committed.
"""
import os
import random
import zlib

OUT = os.path.join(os.path.dirname(__file__), "..", "codecs", "tests", "fixtures", "inflate")


def text_data(n, rng):
    words = [b"alpha", b"beta", b"gamma", b"delta", b"pixel", b"row", b"filter", b"chunk", b"\n", b" "]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words)
    return bytes(out[:n])


def image_rows(n, rng):
    # Filtered-scanline-like data: a filter byte, then small residuals with occasional noise.
    out = bytearray()
    width = 97
    while len(out) < n:
        out.append(rng.choice([0, 1, 2, 4]))
        for x in range(width):
            out.append((x * 3 + rng.randint(-2, 2)) & 0xFF if rng.random() < 0.8 else rng.randint(0, 255))
    return bytes(out[:n])


def random_data(n, rng):
    return bytes(rng.getrandbits(8) for _ in range(n))


def runs(n, rng):
    out = bytearray()
    while len(out) < n:
        out += bytes([rng.randint(0, 3)]) * rng.randint(1, 600)
    return bytes(out[:n])


def compress(data, level, strategy=zlib.Z_DEFAULT_STRATEGY, flush_every=None):
    c = zlib.compressobj(level, zlib.DEFLATED, 15, 9, strategy)
    if flush_every is None:
        return c.compress(data) + c.flush()
    out = bytearray()
    for i in range(0, len(data), flush_every):
        out += c.compress(data[i:i + flush_every])
        out += c.flush(zlib.Z_FULL_FLUSH)
    return bytes(out + c.flush())


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = random.Random(20261212)
    sources = {
        "text": text_data(6000, rng),
        "image": image_rows(6000, rng),
        "random": random_data(2500, rng),
        "runs": runs(8000, rng),
    }
    streams = {}
    for kind, data in sources.items():
        for level in range(10):
            streams[f"{kind}_l{level}"] = (data, compress(data, level))
        streams[f"{kind}_fixed"] = (data, compress(data, 6, zlib.Z_FIXED))
        streams[f"{kind}_huffman"] = (data, compress(data, 6, zlib.Z_HUFFMAN_ONLY))
        streams[f"{kind}_rle"] = (data, compress(data, 6, zlib.Z_RLE))
    streams["image_flushed"] = (sources["image"], compress(sources["image"], 6, flush_every=700))
    streams["text_stored_flushed"] = (sources["text"], compress(sources["text"], 0, flush_every=1000))
    streams["empty_l6"] = (b"", compress(b"", 6))
    streams["one_byte_l9"] = (b"A", compress(b"A", 9))
    # A single literal then a distance-1 copy running past 258: long overlapping matches.
    streams["long_run_l9"] = (b"z" * 5000, compress(b"z" * 5000, 9))

    # A hundred bytes each from stored data, literals only and one long back-reference.
    hundred = random_data(100, rng)
    streams["hundred_stored"] = (hundred, compress(hundred, 0))
    streams["hundred_literals"] = (hundred, compress(hundred, 9, zlib.Z_HUFFMAN_ONLY))
    streams["hundred_backref"] = (b"q" * 100, compress(b"q" * 100, 9))
    # One literal and a distance-1 copy of length 258.
    streams["run259"] = (b"r" * 259, compress(b"r" * 259, 9))

    lines = []
    for name, (raw, comp) in sorted(streams.items()):
        assert zlib.decompress(comp) == raw
        with open(os.path.join(OUT, name + ".zz"), "wb") as f:
            f.write(comp)
        half = len(raw) // 2
        lines.append(f"{name} {len(raw)} {zlib.crc32(raw)} {half} {zlib.crc32(raw[:half])}")
    with open(os.path.join(OUT, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
