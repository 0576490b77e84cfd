"""Seeded random chains of operations, run under six back-end configurations.

A chain is a short program of Python statements over the module's names (and the helpers
below) that leaves its result in `x`: a source image (built in memory, or saved to a
file and opened again), then one to eight steps, some followed by a `x.load()` cut. A
step is any operation the Python surface puts on a pending list (geometry, resampling
with every filter, filters and enhancers, tone and point work, every conversion target,
palettes, colour tables, band work, channel and two-image operations, drawing), an
in-place change of `x` (paste, putpixel, putdata, putalpha, putpalette, alpha composite,
thumbnail), a read between steps (which evaluates the list so far, so later steps run
over a prefix with a result), or a hold of `x` as `h`, whose later reads and use as an
operand share its list. Reads append to `R`. The generator builds each chain on the CPU
back end as it goes, so every step can read the mode and size the image has at that
point. A few chains end with a resize whose first pass leaves more pixels than a GPU
batch holds (`step_capacity`).

Each configuration runs the chains in a fresh interpreter (`python random_chains.py
<config>`, chains as JSON on stdin, outcomes as JSON on stdout):
  cpu           only "cpu" enabled, the reference
  cpu+simd      "cpu" and "simd" enabled
  simd pinned   only "simd" enabled while building, then `lock_active_backend()`,
                then evaluated with only "cpu" enabled
  cpu+gpu       "cpu" and "gpu" enabled
  cpu+simd+gpu  all three enabled
  gpu pinned    as simd pinned, with "gpu"
An outcome is the mode, size and bytes of the result and a digest of the reads, or the
type and text of the first error, or a crash of the interpreter (found by running the
chains of a crashed batch one to an interpreter), with the palette of a "P" or "PA"
result. Every configuration must give the reference's outcome; a pinned one may instead
refuse (NotImplementedError naming its back end). Chains that draw from the process-wide
random generator run one to an interpreter, so every configuration starts them from the
generator's first state; a pinned run of one must also leave the image it was pinned from
reading the same bytes (one draw, pinned or not).

Variants of a chain must give its reference outcome too, run on "cpu" in interpreters
of their own: the chain without its reads and cuts (the reads' digest aside); the chain
with every step's result checked on a copy (`nodes`: the mode reported before
evaluation is the one load() keeps, the bytes are as many as that mode's layout has,
and a palette image's reads are the same after load(): `palette_reads`), whose results
must have no fault; the same with a load() after every step, and
with every opened file (source or operand) built in memory from its pixels (`twin`),
whose results must be the checked chain's. A share of the chains (`more_source`, drawn
by a generator of their own) starts from every 16-bit name, empty images, 1-bit files,
palette files with transparency and "P" images without a palette, with opened files
among their operands; another (`short_source`) from palette files of fewer than 256
entries, some given a palette that is their entries followed by zeros; another
(`clear_source`) from such files with a shorter tRNS table, often moved into the
palette's alpha as the first step. A palette image's reads include the file a save as
PNG writes.
"""

import hashlib
import io
import json
import os
import random
import re
import struct
import zlib
import subprocess
import sys

MODES = ("1", "L", "P", "PA", "LA", "La", "I", "F", "I;16", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr",
         "HSV", "LAB")
WIDE = ("I;16", "I;16L", "I;16B", "I;16N")
BANDS = {"1": 1, "L": 1, "P": 1, "I": 1, "F": 1, "I;16": 1, "I;16L": 1, "I;16B": 1, "I;16N": 1, "PA": 2, "LA": 2, "La": 2, "RGB": 3, "YCbCr": 3,
         "HSV": 3, "LAB": 3, "RGBA": 4, "RGBa": 4, "RGBX": 4, "CMYK": 4}
BAND_NAMES = {"LA": "LA", "La": "La", "PA": "PA", "RGB": "RGB", "RGBA": "RGBA", "RGBa": "RGBa", "RGBX": "RGBX",
              "CMYK": "CMYK", "YCbCr": "YCbCr", "HSV": "HSV", "LAB": "LAB"}
# Bytes a pixel of each mode takes in `tobytes_unpacked()` ("1" one byte of 0 or 255).
BYTES = dict(BANDS, **{mode: 2 for mode in WIDE}, I=4, F=4)
NAMES = ("cpu", "gpu", "simd")
CONFIGS = {  # name: (back ends enabled while building, pinned)
    "cpu": (("cpu",), False),
    "cpu+simd": (("cpu", "simd"), False),
    "simd pinned": (("simd",), True),
    "cpu+gpu": (("cpu", "gpu"), False),
    "cpu+simd+gpu": (("cpu", "simd", "gpu"), False),
    "gpu pinned": (("gpu",), True),
}
GPU_CONFIGS = ("cpu+gpu", "cpu+simd+gpu", "gpu pinned")
RANDOM_OPS = ("effect_spread", "effect_noise_from_size")
# Files a chain may start from (mode, format, palette alpha): each lossless one holds its
# source's exact pixels and mode; a lossy one is compared with its decoded pixels.
FILE_SOURCES = (("F", "TIFF", False), ("I", "TIFF", False), ("I;16", "TIFF", False), ("CMYK", "TIFF", False),
                ("P", "TIFF", False), ("L", "TIFF", False), ("LA", "TIFF", False), ("RGB", "TIFF", False),
                ("RGBA", "TIFF", False), ("P", "PNG", False), ("P", "PNG", True), ("L", "PNG", False),
                ("LA", "PNG", False), ("RGBA", "PNG", False), ("I;16", "PNG", False), ("CMYK", "JPEG", False),
                ("L", "JPEG", False), ("RGB", "JPEG", False), ("P", "BMP", False), ("RGB", "BMP", False),
                ("P", "GIF", False), ("RGBA", "WEBP", False))
LOSSY = ("JPEG", "WEBP")
# Sources of the chains drawn by their own generator (`more_source`): files the encoder
# does not write (1-bit PNG, TIFF and BMP, a GIF with a transparent index) are made by
# the writers below.
MORE_FILES = (("1", "PNG", False), ("1", "TIFF", False), ("1", "BMP", False), ("P", "GIF", True),
              ("P", "ICO", True), ("I;16", "PNG", False), ("LA", "TIFF", False))
# Lossless files of each mode, for operands opened from a file.
FILES_OF = {}
for _mode, _fmt, _alpha in FILE_SOURCES + MORE_FILES:
    if _fmt not in LOSSY:
        FILES_OF.setdefault(_mode, []).append((_fmt, _alpha))


# Helpers the chains' text calls.

def seq(n, k=0):
    # One period of 256 values, repeated: a large image's samples cost no Python step each.
    period = [(i * 37 + 11 + k * 101) % 256 for i in range(min(n, 256))]
    return (period * (n // 256 + 1))[:n]


def img(mode, size, k=0):
    """A small deterministic image of `mode`; typed modes get in-range values."""
    import zarvel_rs._core_parallel as core
    w, h = size
    n = w * h
    if mode == "1":
        data = bytes(seq(((w + 7) // 8) * h, k))
    elif mode == "F":
        data = struct.pack(f"<{n}f", *[v / 4 - 20 for v in seq(n, k)])
    elif mode == "I":
        data = struct.pack(f"<{n}i", *[(v - 100) * 997 for v in seq(n, k)])
    elif mode in WIDE:
        data = struct.pack(f"{'>' if mode == 'I;16B' else '<'}{n}H", *[v * 257 - (v & 3) for v in seq(n, k)])
    else:
        data = bytes(seq(n * BANDS[mode], k))
    return core.Image.frombytes(mode, size, data)


def source_image(mode, size, k=0, alpha=False, entries=256):
    """`img(mode, size, k)`; a "P" one gets `entries` colours (its indices taken modulo
    that), with an alpha table if `alpha` (of fewer than 256 entries: `short_alpha`'s,
    then opaque)."""
    import zarvel_rs._core_parallel as core
    im = img(mode, size, k)
    if mode == "P":
        if entries < 256:
            im = core.Image.frombytes("P", size, bytes(v % entries for v in im.tobytes_unpacked()))
        if alpha and entries < 256:
            a = short_alpha(entries, k).ljust(entries, b"\xff")
            rgb = palette(entries, k)
            im.putpalette(b"".join(rgb[3 * i:3 * i + 3] + a[i:i + 1] for i in range(entries)), "RGBA")
        else:
            im.putpalette(palette(entries, k, 4) if alpha else palette(entries, k), "RGBA" if alpha else "RGB")
    return im


def short_alpha(entries, k):
    """The tRNS table of a palette PNG of `entries` colours: a quarter of them (at least
    one), the first transparent."""
    return bytes([0, *seq(max(1, entries // 4) - 1, k + 5)])


def palette_tiff(size, indices, rgb):
    """An uncompressed 8-bit palette TIFF (the encoder writes none) whose colour map
    holds `rgb` (256 entries)."""
    w, h = size
    tags = [(256, w), (257, h), (258, 8), (259, 1), (262, 3), (273, None), (277, 1), (278, h), (279, w * h),
            (320, None)]
    out = bytearray(b"II*\0" + struct.pack("<IH", 8, len(tags)))
    table_at = 8 + 2 + 12 * len(tags) + 4
    for tag, value in tags:
        if tag == 273:
            out += struct.pack("<HHII", tag, 4, 1, table_at + 2 * 768)
        elif tag == 320:
            out += struct.pack("<HHII", tag, 3, 768, table_at)
        else:
            out += struct.pack("<HHIHH", tag, 3, 1, value, 0)
    out += struct.pack("<I", 0)
    out += struct.pack("<768H", *(rgb[3 * i + c] * 257 for c in range(3) for i in range(256)))
    return bytes(out + indices)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_file(size, depth, colour, rows, plte=None, trns=None):
    """A PNG of `rows` (each unfiltered), with a PLTE and a tRNS chunk of `plte` and `trns`
    if given."""
    w, h = size
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, 0))
            + (png_chunk(b"PLTE", plte) if plte is not None else b"")
            + (png_chunk(b"tRNS", trns) if trns is not None else b"")
            + png_chunk(b"IDAT", zlib.compress(b"".join(b"\0" + r for r in rows))) + png_chunk(b"IEND", b""))


def bilevel_file(fmt, size, packed):
    """A 1-bit PNG, TIFF or BMP of `packed` rows (one bit a pixel, rows whole bytes), which
    the encoder writes as 8-bit grey."""
    w, h = size
    row = (w + 7) // 8
    rows = [packed[y * row:(y + 1) * row] for y in range(h)]
    if fmt == "PNG":
        return png_file(size, 1, 0, rows)
    if fmt == "BMP":
        pixels = b"".join(r.ljust((row + 3) & ~3, b"\0") for r in reversed(rows))
        at = 14 + 40 + 8
        return (b"BM" + struct.pack("<IHHI", at + len(pixels), 0, 0, at)
                + struct.pack("<IiiHHIIiiII", 40, w, h, 1, 1, 0, len(pixels), 2835, 2835, 2, 0)
                + b"\0\0\0\0\xff\xff\xff\0" + pixels)
    tags = [(256, w), (257, h), (258, 1), (259, 1), (262, 1), (273, None), (277, 1), (278, h), (279, row * h)]
    out = bytearray(b"II*\0" + struct.pack("<IH", 8, len(tags)))
    for tag, value in tags:
        if tag == 273:
            out += struct.pack("<HHII", tag, 4, 1, 8 + 2 + 12 * len(tags) + 4)
        else:
            out += struct.pack("<HHIHH", tag, 3, 1, value, 0)
    return bytes(out + struct.pack("<I", 0) + packed)


GIF_TRANSPARENT = 3


def gif_transparent(size, indices, rgb):
    """A GIF of 8-bit `indices` over 256 `rgb` colours with index `GIF_TRANSPARENT` transparent
    (the encoder writes no transparency): every index a code of its own, the table cleared
    before the codes outgrow 9 bits."""
    w, h = size
    codes = []
    for at in range(0, len(indices), 250):
        codes += [256, *indices[at:at + 250]]
    codes.append(257)
    bits = sum(code << (9 * i) for i, code in enumerate(codes))
    data = bits.to_bytes((9 * len(codes) + 7) // 8, "little")
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255))
    return (b"GIF89a" + struct.pack("<HH", w, h) + bytes([0xF7, 0, 0]) + rgb
            + bytes([0x21, 0xF9, 4, 1, 0, 0, GIF_TRANSPARENT, 0])
            + b"\x2c" + struct.pack("<HHHH", 0, 0, w, h) + b"\0" + bytes([8]) + blocks + b"\0\x3b")


def file_bytes(mode, size, k, fmt, alpha=False, entries=256):
    im = source_image(mode, size, k, alpha, entries)
    if mode == "P" and fmt == "PNG" and entries < 256:  # the encoder writes 256 entries, and as much alpha
        w, h = size
        indices = im.tobytes_unpacked()
        return png_file(size, 8, 3, [indices[y * w:(y + 1) * w] for y in range(h)], palette(entries, k),
                        short_alpha(entries, k) if alpha else None)
    if mode == "P" and fmt == "TIFF":
        return palette_tiff(size, im.tobytes_unpacked(), palette(256, k))
    if mode == "P" and fmt == "GIF" and alpha:
        return gif_transparent(size, im.tobytes_unpacked(), palette(256, k))
    if mode == "1" and fmt != "GIF":
        return bilevel_file(fmt, size, im.tobytes_encoded("1", "raw", []))
    buf = io.BytesIO()
    im.save(buf, fmt)
    return buf.getvalue()


def opened(mode, size, k, fmt, alpha=False, entries=256):
    """`source_image(mode, size, k, alpha, entries)` saved as `fmt` and opened again (decoded
    when first read)."""
    import zarvel_rs._core_parallel as core
    return core.Image.open(io.BytesIO(file_bytes(mode, size, k, fmt, alpha, entries)), None, None)


def saved(im, fmt):
    """`im` saved as `fmt` and opened again."""
    import zarvel_rs._core_parallel as core
    buf = io.BytesIO()
    im.save(buf, fmt)
    return core.Image.open(io.BytesIO(buf.getvalue()), None, None)


def twin(mode, size, k, fmt, alpha=False, entries=256):
    """What `opened` holds, built in memory: the source image itself, or from a lossy
    format the decoded pixels."""
    import zarvel_rs._core_parallel as core
    if (mode, fmt, alpha) == ("P", "GIF", True):
        im = img("P", size, k)
        rgb = palette(256, k)
        im.putpalette(b"".join(rgb[3 * i:3 * i + 3] + bytes([0 if i == GIF_TRANSPARENT else 255])
                               for i in range(256)), "RGBA")
        return im
    if fmt not in LOSSY:
        return source_image(mode, size, k, alpha, entries)
    decoded = core.Image.open(io.BytesIO(file_bytes(mode, size, k, fmt, alpha, entries)), None, None)
    return core.Image.frombytes(decoded.mode, decoded.size, decoded.tobytes_unpacked())


def palette(n, k=0, width=3):
    """`n` palette entries of `width` bytes."""
    return bytes(seq(n * width, k + 3))


def padded(im):
    """`im`'s palette followed by zeros to 256 entries."""
    return bytes(im.getpalette_with_input("RGB") or ()).ljust(768, b"\0")


def outline(w, h):
    import zarvel_rs._core_parallel as core
    o = core.Outline()
    o.move(0, 0)
    o.line(w, h // 2)
    o.curve(w / 2, h, 1, h / 3, 0, h)
    o.close()
    return o


class W:
    """An image in the wrapped form the module reads from `_rust_image`."""

    def __init__(self, im):
        self._rust_image = im


def namespace():
    import zarvel_rs._core_parallel as core
    ns = {name: getattr(core, name) for name in dir(core) if not name.startswith("__")}
    ns.update(core=core, seq=seq, img=img, opened=opened, saved=saved, twin=twin, palette=palette, padded=padded,
              outline=outline, W=W, R=[], N=[])
    ns["node"] = lambda x, cut=False, sampled=False: check_node(ns["N"], x, cut, sampled)
    return ns


def encoded(im, fmt):
    out = io.BytesIO()
    im.save(out, fmt)
    return out.getvalue()


# (g) A palette image's reads are those of one state: the same before and after load(), and
# for an opened file and its twin in memory once a file's transparency, which the file
# reports apart from its palette, is taken as the palette's alpha (`folded`). The file a
# save writes is one of them.
PALETTE_READS = {
    **{raw: (lambda y, raw=raw: y.getpalette_with_input(raw)) for raw in ("RGB", "RGBA")},
    "palette_mode": lambda y: y.palette_mode(),
    "transparency": lambda y: y.has_transparency_data(),
    **{f"as {t}": (lambda y, t=t: y.convert(t).tobytes_unpacked()) for t in ("LA", "PA", "RGBA")},
    "saved as PNG": lambda y: encoded(y, "PNG"),
}


def palette_reads(x):
    out = {}
    for name, read in PALETTE_READS.items():
        try:
            got = read(x.copy())
            out[name] = digest(bytes(got)) if isinstance(got, (list, bytes)) else got
        except Exception as e:
            out[name] = f"{type(e).__name__}: {e}"
    return out


def folded(reads, x):
    """`reads` of `x` with a file's reported transparency taken as the palette's alpha, and
    without the saved file, whose alpha table is as long as the opened file's."""
    t = x.copy().compatibility_info().get("transparency")
    if t is None:
        return reads
    rgb = x.getpalette_with_input("RGB") or []
    n = len(rgb) // 3
    alpha = [0 if i == t else 255 for i in range(n)] if isinstance(t, int) else [*t[:n], *[255] * (n - len(t))]
    rgba = digest(bytes(v for i in range(n) for v in (*rgb[3 * i:3 * i + 3], alpha[i])))
    return {**{k: v for k, v in reads.items() if k != "saved as PNG"}, "RGBA": rgba, "palette_mode": "RGBA"}


def check_node(found, x, cut, sampled=False):
    """Appends to `found` the mode `x` reports before anything evaluates it and what a copy
    of it evaluates to (so that `x` itself is not cut), with the faults of that result: a
    mode other than the one reported, a byte count the mode's layout does not have, or,
    after a step that only samples (`sampled`), a "1" result with levels other than 0 and
    255 where the node before held none ("levels" names them).
    With `cut`, then evaluates `x` itself, where the copy could be."""
    mode = x.mode
    y = x.copy()
    try:
        y.load()
        data = y.tobytes_unpacked()
    except Exception as e:
        found.append({"mode": mode, "error": f"{type(e).__name__}: {e}"})
        if internal(["error", type(e).__name__]):
            found[-1]["faults"] = ["internal error"]
        return
    (w, h), after = y.size, y.mode
    got = {"mode": mode, "size": [w, h], "bytes": digest(data)}
    faults = []
    if after != mode:
        faults.append(f"reports {mode}, {after} after load()")
    if len(data) != w * h * BYTES[after]:
        faults.append(f"{len(data)} bytes, where {w}x{h} {after} has {w * h * BYTES[after]}")
    if after == "1" and not set(data) <= {0, 255}:
        got["levels"] = sorted(set(data) - {0, 255})[:4]
        if sampled and found and found[-1].get("mode") == "1" and "bytes" in found[-1] and "levels" not in found[-1]:
            faults.append(f"sampling a bilevel image gave the levels {got['levels']}")
    if after in ("P", "PA"):
        try:
            got["palette"] = digest(bytes(y.getpalette_with_input("RGB") or ()))
        except Exception as e:
            got["palette"] = f"{type(e).__name__}: {e}"
        lazy, loaded = palette_reads(x), palette_reads(y)
        faults += [f"palette read {k}: {lazy[k]}, {loaded[k]} after load()" for k in lazy if lazy[k] != loaded[k]]
        got["palette reads"] = folded(loaded, y)
    if faults:
        got["faults"] = faults
    found.append(got)
    if cut:
        x.load()


# The generator.

SIZES = (1, 2, 3, 4, 5, 7, 9, 13, 17)
FILTERS = (0, 1, 2, 3, 4, 5)  # nearest, lanczos, bilinear, bicubic, box, hamming
INKS = ("'red'", "'#102030'", "'#80ff0040'", "'hsl(120, 50%, 50%)'")


class Ctx:
    """What a step may read: the random source, the mode and size of `x`, a seed for
    its operands, the mode and size of the held image `h` (None while none is), and
    whether the chain is one of `more_source`'s (whose targets include every 16-bit
    name and whose operands and masks may be opened files)."""

    def __init__(self, r, x, k, held, more=False):
        self.r, self.mode, (self.w, self.h), self.k = r, x.mode, x.size, k
        self.bands = BANDS.get(self.mode, 1)
        self.held = held
        self.more = more
        self.modes = MODES + WIDE[1:] if more else MODES


def ink(r, mode):
    n = BANDS.get(mode, 1)
    roll = r.random()
    if roll < 0.08:
        return r.choice(INKS)
    if mode == "F" and roll < 0.3:
        return repr(r.choice((-3.5, 0.25, 1e6)))
    if mode == "I" and roll < 0.3:
        return repr(r.choice((-70000, 65537)))
    if mode in ("I", "F", "I;16") or n == 1:
        return str(r.choice((0, 1, 34, 128, 255)))
    return repr(tuple(r.choice((0, 1, 60, 200, 255)) for _ in range(n)))


def small_size(r):
    return r.choice(SIZES), r.choice(SIZES)


def box_in(r, w, h):
    x0, y0 = r.randint(-1, w), r.randint(-1, h)
    return x0, y0, x0 + r.randint(0, w + 1), y0 + r.randint(0, h + 1)


def xy_in(r, w, h):
    return r.randint(-w, max(w - 1, 0)), r.randint(-h, max(h - 1, 0))


def pixel_in(r, w, h):
    return r.randrange(max(w, 1)), r.randrange(max(h, 1))


PENDING_WRAPS = ("ops_mirror({})", "ops_flip({})", "{}.transpose(3)", "chops_duplicate({})", "{}.copy()")


def other(c, mode=None, held=True):
    """A second operand: mostly the same mode and size, sometimes not, sometimes pending,
    sometimes `x` itself or the held image."""
    r = c.r
    mode = mode or c.mode
    w, h = c.w, c.h
    roll = r.random()
    if roll < 0.06:
        return "x"
    if roll < 0.12 and held and c.held:
        return "h"
    if roll < 0.25:
        w, h = small_size(r)
    elif roll < 0.33:
        mode = r.choice(c.modes)
    text = operand(c, mode, (w, h), c.k)
    if r.random() < 0.15:
        text = r.choice(PENDING_WRAPS).format(text)
    return text


def operand(c, mode, size, k):
    """An operand image's text: built in memory, or in `more` chains now and then
    opened from a lossless file of its mode."""
    if c.more and mode in FILES_OF and c.r.random() < 0.35 and 0 not in size:  # no file holds an empty image
        fmt, alpha = c.r.choice(FILES_OF[mode])
        return f"opened({mode!r}, {size}, {k}, {fmt!r}{', True' if alpha else ''})"
    return f"img({mode!r}, {size}, {k})"


def mask(c, modes=("L", "1", "LA", "RGBA", "RGBa")):
    m = c.r.choice(modes)
    text = operand(c, m, (c.w, c.h), c.k + 2)
    return text if c.r.random() < 0.85 else f"ops_mirror({text})"


def to_mode(c, modes, ratio=0.6):
    """As `as_mode`, for an in-place step: a statement converting `x` first, or nothing."""
    converted = as_mode(c, modes, ratio)
    return "" if converted == "x" else f"x = {converted}; "


def as_mode(c, modes, ratio=0.6):
    """`x`, or now and then (when its mode is not among `modes`) `x` converted to one of them,
    so that operations of a few modes are reached from any."""
    if c.mode in modes or c.r.random() > ratio:
        return "x"
    return f"x.convert({c.r.choice(modes)!r})"


def grey_mask(c):
    return f"W({mask(c, ('L', '1'))})"


# Map coefficients that are not finite, or whose products overflow.
NON_FINITE = ("float('inf')", "float('-inf')", "float('nan')", "1e308")


def step_geometry(c):
    r, w, h = c.r, c.w, c.h
    f = r.choice(FILTERS)
    f3 = r.choice((0, 2, 3))
    nw, nh = small_size(r)
    fill = r.choice(("", f", {r.choice((0, 1))}, {ink(r, c.mode)}", ", 1, None"))
    return r.choice((
        lambda: f"x = x.resize(({nw}, {nh}), {f}, None, None)",
        lambda: f"x = x.resize(({nw}, {nh}), {f}, (0.5, 0.25, {w - 0.5}, {h}), None)",
        lambda: f"x = x.resize(({nw}, {nh}), {f}, {r.choice((None, (0, 0, w, h), (1, 0, w, h - 0.5)))}, "
                f"{r.choice((1.0, 2.0, 3.0))})",
        lambda: f"x = x.reduce({r.choice((1, 2, 3, (2, 1), (3, 5)))}, {r.choice((None, None, box_in(r, w, h)))})",
        lambda: (f"x = x.rotate({r.choice((90.0, 180.0, 270.0, 30.0, 1.0, -45.5, 180.0000001))}, "
                 f"{f3}, {r.choice((False, True))}, "
                 f"{r.choice((None, (1, 2), (0.5, 1.5)))}, {r.choice((None, (1, 0), (2.5, -1)))}, "
                 f"{r.choice((None, ink(r, c.mode)))})"),
        lambda: f"x = x.transpose({r.randint(0, 6)})",
        lambda: f"x = x.crop({box_in(r, w, h)})",
        lambda: f"x = x.transform(({nw}, {nh}), 0, (1.0, 0.3, -0.5, 0.2, 0.9, 1.0), {f3}{fill})",
        lambda: f"x = x.transform(({nw}, {nh}), 1, (0.0, 0.0, {w + 1}, {h - 0.5}), {f3}{fill})",
        lambda: f"x = x.transform(({nw}, {nh}), 2, (1.0, 0.1, 0.0, 0.0, 1.0, 0.0, 0.01, 0.0), {f3}{fill})",
        lambda: f"x = x.transform(({nw}, {nh}), 3, (0, 0, 1, {h}, {w}, {h}, {w + 1}, 1), {f3}{fill})",
        lambda: (f"x = x.transform(({nw}, {nh}), 4, [((0, 0, {nw // 2 + 1}, {nh}), (0, 0, 0, {h}, {w}, {h}, {w}, 0)), "
                 f"(({nw // 2 + 1}, 0, {nw}, {nh}), (1, 1, 0, {h}, {w}, {h - 1}, {w + 1}, 0))], {f3}{fill})"),
        lambda: (f"x = x.transform(({nw}, {nh}), 2, (1, 0, 0, 0, 1, 0, {r.choice(NON_FINITE)}, {r.choice((0, 0.01))}), "
                 f"{f3})"),
        lambda: f"x = x.transform(({nw}, {nh}), 2, (1, 0, 0, 0, 1, 0, 0, {r.choice(NON_FINITE)}), {f3})",
        lambda: f"x = x.transform(({nw}, {nh}), 3, ({r.choice(NON_FINITE)}, 0, 0, {h}, {w}, {h}, {w}, 0), {f3})",
        lambda: f"x.thumbnail(({nw}, {nh}), {f})",
        lambda: f"x = ops_contain(x, ({nw}, {nh}), {f})",
        lambda: f"x = ops_cover(x, ({nw}, {nh}), {f})",
        lambda: f"x = ops_fit(x, ({nw}, {nh}), {f}, {r.choice((0.0, 0.1, 0.4))}, {r.choice(((0.5, 0.5), (0.5, 0.32), (0, 1)))})",
        lambda: f"x = ops_pad(x, ({nw}, {nh}), {f}, {r.choice((None, ink(r, c.mode)))}, {r.choice(((0.5, 0.5), (0, 1)))})",
        lambda: f"x = ops_scale(x, {r.choice((0.5, 2.0, 1.3, 0.34))}, {f})",
        lambda: f"x = ops_expand(x, {r.choice((0, 1, 2, (1, 0, 2, 1)))}, {ink(r, c.mode)})",
        lambda: f"x = ops_crop_border(x, {r.choice((0, 1, 2))})",
        lambda: f"x = chops_offset(x, {r.randint(-3, 3)}, {r.choice((None, r.randint(-3, 3)))})",
        lambda: "x = ops_flip(x)",
        lambda: "x = ops_mirror(x)",
        lambda: f"ops_exif_transpose(x, True)" if r.random() < 0.5 else "x = ops_exif_transpose(x, False)",
    ))()


FILTER_NAMES = ("BLUR", "CONTOUR", "DETAIL", "EDGE_ENHANCE", "EDGE_ENHANCE_MORE", "EMBOSS", "FIND_EDGES",
                "SHARPEN", "SMOOTH", "SMOOTH_MORE")


def step_filter(c):
    r = c.r
    return r.choice((
        lambda: f"x = x.box_blur({r.choice((0, 1, 2, 0.5, (1, 0), (0.5, 2)))})",
        lambda: f"x = x.gaussian_blur({r.choice((0, 0.5, 1, 2, (1, 0), (0.3, 1.5)))})",
        lambda: f"x = x.max_filter({r.choice((1, 3, 5))})",
        lambda: f"x = x.min_filter({r.choice((1, 3, 5))})",
        lambda: f"x = x.median_filter({r.choice((1, 3, 5))})",
        lambda: f"x = x.mode_filter({r.choice((3, 5))})",
        lambda: f"x = x.rank_filter({(s := r.choice((3, 5)))}, {r.randrange(s * s)})",
        lambda: f"x = x.unsharp_mask({r.choice((0, 1, 2))}, {r.choice((50, 150, 500))}, {r.choice((0, 3))})",
        lambda: (f"x = x.kernel_filter({[r.randint(-2, 3) for _ in range(9)]}, {r.choice((None, None, 1, 2.5))}, "
                 f"{r.choice((0, 8, 128))}, (3, 3))"),
        lambda: (f"x = x.kernel_filter({[r.randint(-2, 3) for _ in range(25)]}, {r.choice((None, None, 4, 30))}, "
                 f"{r.choice((0, 64))}, (5, 5))"),
        lambda: f"x = x.filter_name({r.choice(FILTER_NAMES)!r})",
        lambda: f"x = x.enhance_brightness({r.choice((0.0, 0.5, 1.0, 1.5))})",
        lambda: f"x = x.enhance_contrast({r.choice((0.0, 0.5, 1.5))})",
        lambda: f"x = x.enhance_color({r.choice((0.0, 0.5, 1.5))})",
        lambda: f"x = x.enhance_sharpness({r.choice((0.0, 0.5, 2.0))})",
        lambda: f"x = x.effect_spread({r.choice((0, 1, 2, 10))})",
    ))()


def lut3d(c):
    r = c.r
    n = r.choice(((2, 3, 2), (2, 2, 2), (3, 2, 4)))
    ch = r.choice((3, 4))
    target = r.choice((None, None, "'RGB'", "'RGBA'", "'CMYK'"))
    count = n[0] * n[1] * n[2] * ch
    return f"x = {as_mode(c, ('RGB', 'RGBA', 'CMYK'), 0.8)}.color3dlut({n}, [((i * 13) % 17) / 16 for i in range({count})], {ch}, {target})"


def step_tone(c):
    r, k = c.r, c.k
    return r.choice((
        lambda: "x = ops_invert(x)",
        lambda: f"x = ops_posterize(x, {r.randint(1, 8)})",
        lambda: f"x = ops_solarize(x, {r.choice((0, 128, 255))})",
        lambda: f"x = ops_autocontrast(x, {r.choice((0, 2, 10.5, 49))}, {r.choice((None, None, grey_mask(c)))})",
        lambda: f"x = ops_equalize(x, {r.choice((None, grey_mask(c)))})",
        lambda: "x = ops_grayscale(x)",
        lambda: (f"x = ops_colorize({as_mode(c, ('L',), 0.8)}, {r.choice(('(0, 0, 0)', repr('red')))}, (255, 255, 255), "
                 f"{r.choice((None, (10, 200, 30)))}, {r.choice((0, 20))}, {r.choice((127, 60))}, {r.choice((255, 200))})"),
        lambda: f"x = x.point([(i * 7 + {k}) % 256 for i in range({256 * c.bands})], None)",
        lambda: f"x = x.point({r.choice(('lambda v: 255 - v', 'lambda v: v * 1.7 - 20', 'lambda v: v // 2'))}, "
                f"{r.choice((None, repr(c.mode)))})",
        lambda: f"x = x.point({r.choice(('lambda v: v * 1.5 + 3', 'lambda v: v * -2', 'lambda v: 7'))}, None)",
        lambda: f"x = {as_mode(c, ('1', 'L', 'P'))}.point([i / 3 - 20 for i in range(256)], 'F')",
        lambda: f"x = {as_mode(c, ('1', 'L', 'P'))}.point(lambda v: v / 7, 'F')",
        lambda: "x = chops_invert(x)",
        lambda: f"x = chops_constant(x, {r.choice((0, 7, 255))})",
        lambda: lut3d(c),
    ))()


def remap_map(r):
    return r.choice((
        "list(range(255, -1, -1))",
        f"{r.sample(range(16), 16)}",
        f"{[r.randrange(256) for _ in range(r.choice((1, 5)))]}",
        "list(range(256))",
    ))


def step_convert(c):
    r = c.r
    target = r.choice(c.modes)
    return r.choice((
        lambda: f"x = x.convert({target!r})",
        lambda: f"x = x.convert({target!r})",
        lambda: f"x = x.convert({target!r})",
        lambda: f"x = x.convert({r.choice(('1', 'P'))!r}, None, {r.choice((0, 1))}, None, None)",
        lambda: f"x = x.convert('P', None, None, 1, {r.choice((2, 16, 256))})",
        lambda: f"x = x.convert('L', (0.3, 0.5, 0.2, {r.choice((0.0, 20.5))}), None, None, None)",
        lambda: (f"x = x.convert('RGB', "
                 f"{r.choice(((0.3, 0.5, 0.2, 1.0), tuple(round((i * 0.13) % 1.1, 2) for i in range(12))))}, None, None, None)"),
        lambda: (f"x = x.quantize({r.choice((1, 2, 8, 256))}, {r.choice((None, 0, 1, 2))}, {r.choice((0, 0, 2))}, "
                 f"{r.choice((None, True, False))}, None)"),
        lambda: (f"x = {as_mode(c, ('RGB', 'L'))}.quantize(256, None, 0, {r.choice((None, True, False))}, "
                 f"W(img('RGB', (4, 4), {c.k}).quantize({r.choice((2, 16))}, None, None, None, None)))"),
        lambda: f"x = {as_mode(c, ('P', 'L'), 0.8)}.remap_palette({remap_map(r)}, {r.choice((None, None, 'palette(256)', 'palette(256, 1, 4)', 'palette(5)'))})",
        lambda: f"{to_mode(c, ('P', 'L'))}x.putpalette(palette({r.choice((16, 256))}, {c.k}), 'RGB')",
        lambda: f"{to_mode(c, ('P', 'L'))}x.putpalette(palette({r.choice((4, 256))}, {c.k}, 4), 'RGBA')",
        lambda: "x.apply_transparency()",
        lambda: "x = x.copy()",
        lambda: "x = chops_duplicate(x)",
    ))()


def step_bands(c):
    r, w, h, k = c.r, c.w, c.h, c.k
    names = BAND_NAMES.get(c.mode)

    def band(kind):
        roll = r.random()
        if roll < 0.4:
            text = f"x.getchannel({r.randrange(c.bands)})"
        elif roll < 0.55:
            text = f"x.split()[{r.randrange(c.bands)}]"
        else:
            return f"W(img({kind!r}, ({w}, {h}), {k + r.randrange(3)}))"
        here = c.mode if c.mode in ("I", "F") else "L"
        return f"W({text})" if here == kind or r.random() < 0.1 else f"W({text}.convert({kind!r}))"

    def merge():
        target = r.choice(("L", "LA", "PA", "P", "RGB", "RGBA", "RGBX", "RGBa", "La", "CMYK", "YCbCr", "HSV", "LAB",
                           "I", "F"))
        kind = target if target in ("I", "F") else "L"
        return f"x = image_merge({target!r}, [{', '.join(band(kind) for _ in range(BANDS[target]))}])"

    return r.choice((
        lambda: f"x = x.getchannel({r.randrange(c.bands)})",
        lambda: f"x = x.getchannel({r.choice(names)!r})" if names else f"x = x.getchannel(0)",
        lambda: f"x.putalpha_input({r.choice((0, 128, 255))})",
        lambda: f"x.putalpha_input(W({mask(c, ('L', 'L', '1'))}))",
        merge,
        merge,
        lambda: f"x = x.split()[{r.randrange(c.bands)}]",
    ))()


CHOPS = ("add_modulo", "subtract_modulo", "darker", "lighter", "difference", "multiply", "screen", "overlay",
         "soft_light", "hard_light", "logical_and", "logical_or", "logical_xor")


def step_two(c):
    r = c.r
    y = other(c)
    return r.choice((
        lambda: f"x = chops_{r.choice(('add', 'subtract'))}(x, {y}, {r.choice((1.0, 2.0, 0.5))}, {r.choice((0, 128, -20))})",
        lambda: f"x = chops_{r.choice(CHOPS)}(x, {y})",
        lambda: f"x = chops_{r.choice(CHOPS)}(x, {y})",
        lambda: f"x = chops_logical_{r.choice(('and', 'or', 'xor'))}({as_mode(c, ('1',), 0.9)}, {other(c, '1')})",
        lambda: f"x = image_blend(x, {y}, {r.choice((0.0, 0.3, 1.0, 1.5, -0.5))})",
        lambda: f"x = image_alpha_composite({as_mode(c, ('RGBA',), 0.9)}, {other(c, 'RGBA')})",
        lambda: f"x = image_composite(x, {y}, {mask(c)})",
    ))()


def step_in_place(c):
    r, w, h = c.r, c.w, c.h
    y = other(c)
    n = r.randint(min(1, w * h), w * h)

    def data():
        if c.mode in ("I", "F", "I;16", "1", "L", "P"):
            return f"[(i * 37 + {c.k}) % 300 for i in range({n})]"
        return f"[tuple((i * 37 + j * 11 + {c.k}) % 256 for j in range({c.bands})) for i in range({n})]"

    return r.choice((
        lambda: f"x.paste(W({y}), {r.choice((None, (1, 0), (-1, 2), box_in(r, w, h)))}, None)",
        lambda: f"x.paste(W({y}), {r.choice((None, (0, 1)))}, W({mask(c)}))",
        lambda: f"x.paste({ink(r, c.mode)}, {r.choice((None, box_in(r, w, h)))}, {r.choice((None, f'W({mask(c)})'))})",
        lambda: (f"{to_mode(c, ('RGBA',), 0.9)}x.alpha_composite({other(c, 'RGBA')}, {r.choice(((0, 0), (1, 1)))}, "
                 f"{r.choice(((0, 0), (1, 0, 3, 2)))})"),
        lambda: f"x.putpixel_mode({xy_in(r, w, h)}, {ink(r, c.mode)}, None)",
        lambda: "; ".join(f"x.putpixel_mode({xy_in(r, w, h)}, {ink(r, c.mode)}, None)" for _ in range(3)),
        lambda: f"x.putdata_formatted({data()}, {r.choice((1.0, 1.0, 2.0))}, {r.choice((0.0, 0.0, 3.0))})",
        lambda: f"x.putdata_formatted(bytes({n}), 1.0, 0.0)",
    ))()


def step_read(c):
    r = c.r
    who = "h" if c.held and r.random() < 0.25 else "x"
    return r.choice((
        lambda: f"{who}.load()",
        lambda: f"R.append({who}.getpixel_formatted({pixel_in(r, c.w, c.h) if who == 'x' else (0, 0)}))",
        lambda: f"R.append({who}.tobytes_unpacked())",
        lambda: f"R.append({who}.histogram_with_input(None))",
        lambda: f"R.append({who}.getextrema_formatted())",
        lambda: f"R.append({who}.getbbox({r.choice((False, True))}))",
        lambda: f"R.append({who}.getcolors_formatted(16))",
        lambda: f"R.append(({who}.mode, {who}.size))",
        lambda: "h = x",
        lambda: "h = x",
    ))()


def step_draw(c):
    r, w, h, mode = c.r, c.w, c.h, c.mode
    ink_ = ink(r, mode)
    pts = [(r.randint(-2, w + 1), r.randint(-2, h + 1)) for _ in range(r.randint(2, 4))]
    b = sorted((r.randint(-1, w), r.randint(-1, w))), sorted((r.randint(-1, h), r.randint(-1, h)))
    xy = (b[0][0], b[1][0], b[0][1], b[1][1])
    width = r.choice((0, 1, 2, 3))
    blend = "'RGBA'" if mode == "RGB" and r.random() < 0.3 else "None"
    return f"d = ImageDraw(x, {blend}); d." + r.choice((
        lambda: f"line({pts}, {ink_}, {width}, {r.choice((None, repr('curve')))})",
        lambda: f"rectangle({xy}, {ink_}, None, {width})",
        lambda: f"rectangle({xy}, None, {ink_}, {width})",
        lambda: f"ellipse({xy}, {ink_}, {r.choice((None, ink_))}, {width})",
        lambda: f"circle(({w / 2}, {h / 3}), {r.choice((0.5, 2.0, 5.5))}, {ink_}, {r.choice((None, ink_))}, {width})",
        lambda: f"polygon({pts}, {ink_}, {r.choice((None, ink_))}, {width})",
        lambda: f"point({pts}, {ink_})",
        lambda: f"arc({xy}, 30, 250, {ink_}, {width})",
        lambda: f"pieslice({xy}, -40, 120, {ink_}, None, {width})",
        lambda: f"chord({xy}, 10, 200, None, {ink_}, {width})",
        lambda: f"rounded_rectangle({xy}, {r.choice((0.0, 2.0))}, {ink_}, {r.choice((None, ink_))}, {width})",
        lambda: f"regular_polygon(({w / 2}, {h / 2}, {max(w, h) / 2}), 5, 10.0, {ink_}, None, {width})",
        lambda: f"bitmap(({r.randint(-1, 2)}, 0), img('1', ({w}, {h}), {c.k}), {ink_})",
        lambda: f"shape(outline({w}, {h}), {ink_}, {r.choice((None, ink_))})",
        lambda: f"text((-1, -2), 'Ag', {ink_}, ImageFont.load_default())",
    ))() + "; x = d.image"


PALETTE_SOURCES = ("convert('P')", "quantize(8, None, None, None, None)")


def step_source(r):
    mode = r.choice(MODES)
    w, h = small_size(r)
    k = r.randrange(8)
    roll = r.random()
    if roll < 0.07:
        return f"x = Image.new({mode!r}, ({w}, {h}), {ink(r, mode)})"
    if roll < 0.09:
        return f"x = Image.effect_noise_from_size(({w}, {h}), {r.choice((10.0, 30.0))})"
    if roll < 0.11:
        return f"x = image_{r.choice(('linear', 'radial'))}_gradient({r.choice(('L', 'P'))!r}).resize(({w}, {h}), 0, None, None)"
    if roll < 0.12:
        return f"x = image_effect_mandelbrot(({w}, {h}), (-2, -1.5, 1, 1.5), {r.choice((20, 100))})"
    if roll < 0.27:
        mode, fmt, alpha = r.choice(FILE_SOURCES)
        return f"x = opened({mode!r}, ({w}, {h}), {k}, {fmt!r}{', True' if alpha else ''})"
    if roll < 0.33:
        return f"x = img('RGB', ({w}, {h}), {k}).{r.choice(PALETTE_SOURCES)}"
    if roll < 0.41 and mode not in ("1", "L"):
        return f"x = img('L', ({w}, {h}), {k}).convert({mode!r})"
    return f"x = img({mode!r}, ({w}, {h}), {k})"


# The share of chains drawn by a generator of their own (so that the others stay as they
# were) from the sources below: every 16-bit name, empty images, files the encoder does
# not write, palette files with transparency, "P" images without a palette; their
# operands and masks may be opened files too.
MORE_SHARE = 0.2


def more_source(r):
    w, h = small_size(r)
    k = r.randrange(8)
    roll = r.random()
    if roll < 0.2:
        return f"x = img({r.choice(WIDE)!r}, ({w}, {h}), {k})"
    if roll < 0.35:
        mode = r.choice(MODES + WIDE[1:])
        size = r.choice(((w, 0), (0, h), (0, 0)))
        if r.random() < 0.5:
            return f"x = img({mode!r}, {size}, {k})"
        return f"x = Image.new({mode!r}, {size}, {r.choice(('None', ink(r, mode)))})"
    if roll < 0.7:
        mode, fmt, alpha = r.choice(MORE_FILES + FILE_SOURCES)
        return f"x = opened({mode!r}, ({w}, {h}), {k}, {fmt!r}{', True' if alpha else ''})"
    if roll < 0.8:
        return r.choice((f"x = image_merge('P', [W(img('P', ({w}, {h}), {k}))])",
                         f"x = img('PA', ({w}, {h}), {k}).convert('P').point([(i * 7 + {k}) % 256 for i in range(256)], None)"))
    return step_source(r)


# Palette files of fewer than 256 entries (the encoder always writes 256), as they are or
# with a palette put in place of theirs that is their entries followed by zeros (as their
# decoded table is): the sources of a share of the chains, drawn by a generator of their
# own so that the other chains stay as they were.
SHORT_SHARE = 0.1


def short_source(r):
    w, h = small_size(r)
    k = r.randrange(8)
    return f"x = opened('P', ({w}, {h}), {k}, 'PNG', entries={r.choice((1, 2, 5, 16))})" + r.choice((
        "",
        "; x = x.remap_palette(list(range(256)), padded(x))",
        "; x.putpalette(padded(x), 'RGB')",
        f"; x = image_composite(x, img('L', ({w}, {h}), {k}).remap_palette(list(range(256)), padded(x)), "
        f"img('L', ({w}, {h}), {k + 1}))",
    ))


# Palette files of fewer than 256 entries with a shorter tRNS table, whose transparency
# a chain often moves into the palette's alpha first: the sources of another share, by
# a generator of their own.
CLEAR_SHARE = 0.1


def clear_source(r):
    w, h = small_size(r)
    return [f"x = opened('P', ({w}, {h}), {r.randrange(8)}, 'PNG', True, entries={r.choice((1, 2, 5, 16))})",
            *(["x.apply_transparency()"] if r.random() < 0.6 else [])]


# Resizes whose first pass leaves more pixels than a GPU batch holds (2^24): a long strip
# made wide, or one side of a multi-megapixel image enlarged. They are slow, so a few
# chains end with one, chosen by a generator of their own: the other draws stay as they were.
CAPACITY_SHARE = 0.05


def step_capacity(r):
    f = r.choice(FILTERS)
    return r.choice((
        f"x = x.resize((1, 65537), 0, None, None).resize((257, 1), {f}, None, None)",
        f"x = x.resize((2048, 1024), 0, None, None).resize((16400, 1), {f}, None, None)",
    ))


# The share of steps after which a chain evaluates `x` with load() (a cut), besides the
# reads of `step_read`.
CUT_SHARE = 0.2

FAMILIES = ((step_geometry, 5), (step_filter, 3), (step_tone, 3), (step_convert, 3), (step_bands, 2),
            (step_two, 3), (step_in_place, 3), (step_read, 3), (step_draw, 2))


def trial_of(ns):
    """A namespace for trying a step: `x` and `h` copied (one copy where they are one
    image), `R` a fresh list."""
    x, held = ns["x"], ns.get("h")
    trial = dict(ns, x=x.copy(), R=[])
    if held is not None:
        trial["h"] = trial["x"] if held is x else held.copy()
    return trial


def next_step(r, ns, families, more=False, tries=6):
    """A step that runs on the CPU back end (tried on copies of the chain's images, then
    run on them), or now and then one that fails, marked with a leading "#"."""
    x, held = ns["x"], ns.get("h")
    failing = None
    for _ in range(tries):
        c = Ctx(r, x, r.randrange(8), held and (held.mode, held.size), more)
        step = r.choice(families)(c)
        trial = trial_of(ns)
        try:
            exec(step, trial)
            y = trial["x"]
            y.tobytes_encoded(y.mode, "raw", [])
        except Exception:
            failing = failing or step
            continue
        try:
            exec(step, ns)
        except Exception:
            return "#" + step
        return step
    return "#" + failing


def generate(seed, count):
    """`count` chains from `seed`; each is built on the CPU back end as it grows, and a step
    that raises ends its chain."""
    import zarvel_rs._core_parallel as core
    r = random.Random(seed)
    rare = random.Random(f"{seed} capacity")
    more = random.Random(f"{seed} sources")
    shorts = random.Random(f"{seed} short palettes")
    clears = random.Random(f"{seed} short transparency")
    families = [f for f, weight in FAMILIES for _ in range(weight)]
    chains = []
    before = core.active_backends()
    only(core, ("cpu",))
    try:
        for _ in range(count):
            ns = namespace()
            extra = more.random() < MORE_SHARE
            short = not extra and shorts.random() < SHORT_SHARE
            clear = not extra and not short and clears.random() < CLEAR_SHARE
            g = more if extra else shorts if short else clears if clear else r
            chain = (clear_source(g) if clear else
                     [more_source(g) if extra else short_source(g) if short else step_source(g)])
            try:
                for step in chain:
                    exec(step, ns)
                if not extra:  # a P image without a palette refuses load()
                    ns["x"].load()
            except Exception:
                chain = [f"x = img({g.choice(MODES)!r}, {small_size(g)}, 0)"]
                exec(chain[0], ns)
            failed = False
            for _ in range(g.randint(1, 8)):
                step = next_step(g, ns, families, extra)
                chain.append(step)
                if step.startswith("#"):  # kept although it fails: the chain ends with its error
                    chain[-1] = step[1:]
                    failed = True
                    break
                if g.random() < CUT_SHARE:
                    try:  # a P list without a palette refuses load() (and only load())
                        exec("x.load()", trial_of(ns))
                    except Exception:
                        continue
                    chain.append("x.load()")
                    exec(chain[-1], ns)
            if not extra and rare.random() < CAPACITY_SHARE and not failed:
                step = step_capacity(rare)
                trial = trial_of(ns)
                try:
                    exec(step, trial)
                    trial["x"].tobytes_encoded(trial["x"].mode, "raw", [])
                    chain.append(step)
                except Exception:
                    pass
            chains.append(chain)
    finally:
        for name in NAMES:
            (core.enable_backend if name in before else core.disable_backend)(name)
    return chains


def draws_random(chain):
    return any(op in step for step in chain for op in RANDOM_OPS)


# Running and comparing.

def only(core, names):
    for name in NAMES:
        (core.enable_backend if name in names else core.disable_backend)(name)


def digest(data):
    return data.hex() if len(data) <= 32 else hashlib.sha256(data).hexdigest()[:24] + f" ({len(data)} bytes)"


def outcome(core, chain, config):
    names, pinned = CONFIGS[config]
    only(core, names)
    ns = namespace()
    try:
        for step in chain:
            exec(step, ns)
        x = ns["x"]
        if pinned:
            plain, x = x, x.lock_active_backend()
            only(core, ("cpu",))
        data = x.tobytes_encoded(x.mode, "raw", [])
    except Exception as e:
        return ["error", type(e).__name__, str(e)]
    if pinned and draws_random(chain):
        # One draw, whichever image reads it: the image pinned from reads the pinned one's.
        try:
            if plain.tobytes_encoded(plain.mode, "raw", []) != data:
                return ["error", "the unpinned image reads another draw"]
        except Exception as e:
            return ["error", "the unpinned image raises", f"{type(e).__name__}: {e}"]
    got = ["image", x.mode, list(x.size), digest(data)]
    if x.mode in ("P", "PA"):
        try:
            got.append("palette " + digest(bytes(x.getpalette_with_input("RGB") or ())))
        except Exception as e:
            got.append(f"palette {type(e).__name__}: {e}")
    if ns["R"]:
        got.append("reads " + digest(repr(ns["R"]).encode()))
    if ns["N"]:
        got.append({"nodes": ns["N"]})
    return got


def agrees(config, got, expected, chain):
    if got[0] == "crash":
        return False
    if got == expected:
        return True
    pinned = config.endswith("pinned")
    if pinned and got[0] == "error" and got[1] == "NotImplementedError":
        return got[2].startswith(config.split()[0].upper() + " ")  # the pinned back end's refusal
    return False


def run_group(configs, chains, env=None):
    """Outcomes of `chains` under each of `configs` (one after the other, in one fresh
    interpreter; one per chain that draws from the random generator), by configuration.
    A batch whose interpreter dies or hangs runs again in halves, down to one chain and one
    configuration, which gets a "crash" outcome."""
    here = os.path.dirname(os.path.abspath(__file__))

    def worker(names, batch):
        try:
            done = subprocess.run([sys.executable, os.path.join(here, "random_chains.py"), *names],
                                  input=json.dumps(batch), capture_output=True, text=True, env=env, timeout=900)
            if done.returncode == 0:
                return json.loads(done.stdout)
            failure = ["crash", done.returncode, done.stderr[-2000:]]
        except subprocess.TimeoutExpired:
            failure = ["crash", "timeout", ""]
        if len(batch) > 1:
            halves = worker(names, batch[:len(batch) // 2]), worker(names, batch[len(batch) // 2:])
            return {name: halves[0][name] + halves[1][name] for name in names}
        if len(names) > 1:
            return {name: worker([name], batch)[name] for name in names}
        return {names[0]: [failure]}

    results = {name: [None] * len(chains) for name in configs}
    plain = [i for i, c in enumerate(chains) if not draws_random(c)]
    if plain:
        for name, got_all in worker(configs, [chains[i] for i in plain]).items():
            for i, got in zip(plain, got_all):
                results[name][i] = got
    for i, c in enumerate(chains):
        if draws_random(c):
            for name in configs:
                results[name][i] = worker([name], [c])[name][0]
    return results


def run_config(config, chains, env=None):
    """Outcomes of `chains` under `config` alone, as `run_group` gives them."""
    return run_group([config], chains, env)[config]


def reproducer(chain, config, got, expected):
    lines = "\n".join("    " + step for step in chain)
    return (f"chain differs under {config}:\n{lines}\n  {config}: {got}\n  cpu: {expected}\n"
            f"  (names: tests/random_chains.py namespace()"
            f"{'; run each configuration in a fresh process' if draws_random(chain) else ''})")


def run_configs(chains, configs, env=None):
    """The outcomes of `chains` under "cpu" and each of `configs`, by configuration. The
    reference and each configuration without "gpu" run in interpreters of their own; those
    with "gpu" share theirs, as each would otherwise build the same device pipelines again."""
    gpu = [c for c in configs if c in GPU_CONFIGS]
    groups = [["cpu"]] + [[c] for c in configs if c not in GPU_CONFIGS] + ([gpu] if gpu else [])
    found = {}
    for group in groups:
        found.update(run_group(group, chains, env))
    return {config: found[config] for config in ["cpu", *configs]}


def internal(got):
    """Whether an outcome is the engine's internal error (a plain Exception: a result whose
    bytes do not fit its mode, among others), which no chain may reach."""
    return got[0] == "error" and got[1] == "Exception"


def differences(chains, outcomes):
    """Reproducers of every chain whose outcome under a configuration of `outcomes` (as
    `run_configs` gives them) disagrees with the CPU's or is an internal error."""
    expected = outcomes["cpu"]
    found = []
    for config, got_all in outcomes.items():
        for chain, got, want in zip(chains, got_all, expected):
            if internal(got) or not agrees(config, got, want, chain):
                found.append(reproducer(chain, config, got, want))
    return found


# The same chains in other forms, which must give the same result.

READ = re.compile(r"(R\.append\(.*\)|[xh]\.load\(\))")


def in_one_go(chain):
    """`chain` without its reads and cuts (the last step stays, as it may be the one that
    fails), or None when it has none."""
    kept = [step for step in chain[:-1] if not READ.fullmatch(step)] + chain[-1:]
    return kept if len(kept) < len(chain) else None


# Steps that sample `x` without writing a colour of their own; blurs, channel arithmetic,
# point tables, drawing and fills may write other bytes into a "1" image by their rules.
SAMPLING = re.compile(r"x = (x\.(resize|reduce)|ops_(contain|cover|fit|scale))\(|x\.thumbnail\(|x = ops_pad\(x, \(\d+, \d+\), \d, None,")


def nodes(chain, cut=False):
    """`chain` with the result of each step that names `x` checked by `check_node` (and
    evaluated after it, with `cut`), its reads kept."""
    out = []
    for step in chain:
        out.append(step)
        if re.search(r"\bx\b", step) and not READ.fullmatch(step) and step != "h = x":
            out.append(f"node(x, {cut}, {bool(SAMPLING.match(step))})")
    return out


def in_memory(chain):
    """`nodes(chain)` with every opened file (source or operand) built in memory from its
    pixels, or None when it opens none."""
    if not any("opened(" in step for step in chain):
        return None
    return [step.replace("opened(", "twin(") for step in nodes(chain)]


# Each variant's outcome must be its chain's; those with nodes must also give the nodes of
# "nodes" (the first), whose results must have no fault.
VARIANTS = {"nodes": nodes, "in one go": in_one_go, "in memory": in_memory, "nodes, cut": lambda c: nodes(c, True)}


def variant_outcomes(chains, env=None, config="cpu"):
    """Each chain's variants (by `VARIANTS`) and their outcomes under `config`, run in
    interpreters of their own: a list of (index of the chain, kind, variant, outcome)."""
    found = [(i, kind, v) for i, c in enumerate(chains) for kind, make in VARIANTS.items()
             if (v := make(c)) is not None]
    got = run_config(config, [v for _, _, v in found], env) if found else []
    return [(i, kind, v, o) for (i, kind, v), o in zip(found, got)]


def without_reads(got):
    return [part for part in got if not (isinstance(part, str) and part.startswith("reads "))]


def nodes_of(got):
    return next((part["nodes"] for part in got if isinstance(part, dict)), [])


def without_nodes(got):
    return [part for part in got if not isinstance(part, dict)]


def node_faults(found):
    """The faults of the nodes of one outcome, with their places."""
    return [f"node {n}: {fault}" for n, node in enumerate(found) for fault in node.get("faults", ())]


def unsaved_where_folded(mine, reference):
    """`mine` without the saved file of each node whose reference node has none: an opened
    file keeps its tRNS table as long as the file held it, a twin one alpha per entry."""
    def folded_in(node):
        return "palette reads" in node and "saved as PNG" not in node["palette reads"]

    def without(node):
        return {**node, "palette reads": {k: v for k, v in node["palette reads"].items() if k != "saved as PNG"}}

    return [without(m) if "palette reads" in m and folded_in(r) else m
            for m, r in zip(mine, reference)] + mine[len(reference):]


def variant_fault(kind, got, expected, reference_nodes):
    """What is wrong with a variant's outcome `got` (None when nothing is): `expected` is its
    chain's outcome, `reference_nodes` the nodes of its "nodes" variant."""
    if got[0] == "crash":
        return "crashed"
    if kind == "in one go":
        same = without_reads(got) == without_reads(expected)
    else:
        same = without_nodes(got) == expected
    if not same:
        return "another outcome"
    mine = nodes_of(got)
    if kind == "nodes":
        return "; ".join(node_faults(mine)) or None
    if kind == "in memory":
        mine = unsaved_where_folded(mine, reference_nodes)
    if kind != "in one go" and mine != reference_nodes:
        at = next((n for n, (a, b) in enumerate(zip(mine, reference_nodes)) if a != b), min(len(mine), len(reference_nodes)))
        return (f"node {at}: {mine[at] if at < len(mine) else None}, "
                f"where {reference_nodes[at] if at < len(reference_nodes) else None} without")
    return None


def variant_differences(chains, expected, variants, kinds=None):
    """Reproducers of every variant (as `variant_outcomes` gives them; only those of `kinds`,
    if given) whose outcome differs from its chain's (`expected`, the CPU's outcomes of
    `chains`), or whose nodes differ from its "nodes" variant's or have faults."""
    reference = {i: nodes_of(got) for i, kind, _, got in variants if kind == "nodes"}
    found = []
    for i, kind, variant, got in variants:
        if kinds is not None and kind not in kinds:
            continue
        fault = variant_fault(kind, got, expected[i], reference.get(i, []))
        if fault:
            steps = "\n".join("    " + step for step in chains[i])
            other = "\n".join("    " + step for step in variant)
            found.append(f"chain differs {kind} ({fault}):\n{steps}\n  gives {expected[i]}\n"
                         f"{kind}:\n{other}\n  gives {without_nodes(got)}\n  (names: tests/random_chains.py namespace())")
    return found


if __name__ == "__main__":
    import zarvel_rs._core_parallel as core
    chains = json.load(sys.stdin)
    json.dump({config: [outcome(core, chain, config) for chain in chains] for config in sys.argv[1:]}, sys.stdout)
