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


class Bits:
    """DEFLATE bit writer: values least significant bit first, Huffman codes most significant first."""

    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0

    def put(self, value, count):
        self.acc |= value << self.n
        self.n += count
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def code(self, code, length):
        self.put(int(format(code, f"0{length}b")[::-1], 2), length)

    def done(self):
        if self.n:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def huffman_lengths(freq, limit):
    """Code lengths of a Huffman code for the symbols with a count; at least two symbols get one."""
    used = [s for s, f in enumerate(freq) if f]
    while len(used) < 2:
        used.append(next(s for s in range(len(freq)) if s not in used))
    nodes = [(freq[s] or 1, i, [s]) for i, s in enumerate(used)]
    lengths = [0] * len(freq)
    tie = len(nodes)
    while len(nodes) > 1:
        nodes.sort()
        (fa, _, a), (fb, _, b) = nodes[0], nodes[1]
        for s in a + b:
            lengths[s] += 1
        nodes = nodes[2:] + [(fa + fb, tie, a + b)]
        tie += 1
    assert max(lengths) <= limit
    return lengths


def canonical(lengths):
    """RFC 1951 canonical codes for the lengths."""
    codes, code, nxt = [0] * len(lengths), 0, {}
    for bits in range(1, 16):
        code = (code + sum(1 for l in lengths if l == bits - 1)) << 1 if bits > 1 else 0
        nxt[bits] = code
    for s, l in enumerate(lengths):
        if l:
            codes[s] = nxt[l]
            nxt[l] += 1
    return codes


def literal_blocks(data, dist_lengths, blocks=1):
    """A raw DEFLATE stream of dynamic blocks holding literals only, declaring the given
    distance code lengths (all zero: no distance code at all, which RFC 1951 allows)."""
    w = Bits()
    step = max(1, -(-len(data) // blocks))
    pieces = [data[i:i + step] for i in range(0, len(data), step)] or [b""]
    for k, piece in enumerate(pieces):
        freq = [0] * 257
        for b in piece:
            freq[b] += 1
        freq[256] = 1
        lit = huffman_lengths(freq, 15)
        lengths = lit + list(dist_lengths)
        clen = huffman_lengths([lengths.count(v) for v in range(19)], 7)
        order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
        hclen = max(4, max(i for i, s in enumerate(order) if clen[s]) + 1)
        w.put(1 if k == len(pieces) - 1 else 0, 1)
        w.put(2, 2)
        w.put(257 - 257, 5)
        w.put(len(dist_lengths) - 1, 5)
        w.put(hclen - 4, 4)
        for s in order[:hclen]:
            w.put(clen[s], 3)
        ccodes = canonical(clen)
        for v in lengths:
            w.code(ccodes[v], clen[v])
        codes = canonical(lit)
        for b in piece:
            w.code(codes[b], lit[b])
        w.code(codes[256], lit[256])
    return w.done()


def first_block_declares_no_distance(z):
    """True when the zlib stream's first DEFLATE block is dynamic with only zero distance lengths
    (the fixture scripts check with it that a file made by another encoder holds such a block)."""
    data = z[2:]
    pos = 0

    def bits(n):
        nonlocal pos
        v = 0
        for i in range(n):
            v |= ((data[pos >> 3] >> (pos & 7)) & 1) << i
            pos += 1
        return v
    bits(1)
    if bits(2) != 2:
        return False
    hlit, hdist, hclen = bits(5) + 257, bits(5) + 1, bits(4) + 4
    order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
    clen = [0] * 19
    for s in order[:hclen]:
        clen[s] = bits(3)
    table, code = {}, 0
    for l in range(1, 8):
        for s in range(19):
            if clen[s] == l:
                table[(l, code)] = s
                code += 1
        code <<= 1
    lengths = []
    while len(lengths) < hlit + hdist:
        c, l = 0, 0
        while (l, c) not in table:
            c = (c << 1) | bits(1)
            l += 1
        s = table[(l, c)]
        if s < 16:
            lengths.append(s)
        elif s == 16:
            lengths += [lengths[-1]] * (3 + bits(2))
        else:
            lengths += [0] * (3 + bits(3) if s == 17 else 11 + bits(7))
    return not any(lengths[hlit:])


def zlib_of(raw_deflate, data):
    return b"\x78\x9c" + raw_deflate + zlib.adler32(data).to_bytes(4, "big")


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

    # Literal-only dynamic blocks declaring no distance code: one zero length, thirty zero
    # lengths, and several such blocks in a row, as libdeflate writes for incompressible data.
    noise = random_data(3000, rng)
    streams["literals_no_distance"] = (noise, zlib_of(literal_blocks(noise, [0]), noise))
    streams["literals_no_distance30"] = (noise, zlib_of(literal_blocks(noise, [0] * 30), noise))
    streams["literals_no_distance_blocks"] = (noise, zlib_of(literal_blocks(noise, [0], blocks=4), noise))

    for name in ("literals_no_distance", "literals_no_distance30", "literals_no_distance_blocks"):
        assert first_block_declares_no_distance(streams[name][1])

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
