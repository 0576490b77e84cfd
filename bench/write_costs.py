#!/usr/bin/env python3
"""What writes into an image cost: pixels set in a loop, a canvas pasted tile by tile,
sprites composited one by one. A write should cost what it writes, so each loop is timed
on a large image against the same loop on a small one (or against numpy), and printed as
a ratio beside its target.

Not a test. Needs numpy:

    PYTHONPATH=build/tests/stage python bench/write_costs.py [writes [pairs [bounded]] | gpu | table | reads | palette | pass]

- putpixel_mode `writes` times (default 100,000), and getpixel_formatted + putpixel_mode
  `pairs` times (default 20,000), at spread positions, then load(), on 4096 x 4096 over
  64 x 64, every mode: target at most 2. Printed per write. The large image's pixels are
  copied once, by the evaluation that first writes into them (the image the loop started
  from still holds them), so a loop amortises that copy over its writes. Then the putpixel
  loop into an "I", "F" and "I;16" image a copy shares, over the same loop into one held
  alone, on 64 x 64, 512 x 512 and 4096 x 4096: target at most 2;
- 1,024 tiles of 128 x 128 pasted into 4096 x 4096 RGB (and 4,096 of 32 x 32 into
  2048 x 2048 L), then load(), over numpy's slice assignment of the same tiles: target at
  most 10 x numpy + 0.1 s (the column "of target" is ours over that, at most 1);
- 1,000 sprites of 64 x 64 RGBA alpha-composited in place at spread positions on
  1920 x 1080 RGBA, then load(), in a fresh process: target under 0.5 s and under three
  images of memory above the start;
- ImageDraw `text` "Hi" and `bitmap` of an 8 x 8 mask, every mode, at spread positions on
  4096 x 4096 over 64 x 64, a draw object holding its image alone: target at most 3 x the
  small image's call + 30 us (printed per call, and as "of target", at most 1). Then 1,000
  labels on 4096 x 4096 RGB against 256 x 256;
- putdata_formatted of 64 values, "1", "L", "P", "I" and "F"; and putpixel, paste of an 8 x 8
  image, ImageDraw point and paste of an 8 x 8 colour, "P" and "PA": `bounded` writes
  (default 1,000) then load(), on 4096 x 4096 over 64 x 64: target at most 3 x the small one
  plus 30 us a write (the column "of target" is the large one over that, at most 1);
- a write and an evaluation, cycle after cycle: putpixel_mode then load() (RGB), an 8 x 8
  tile pasted then load() (RGB), a 16 x 16 sprite alpha-composited then load() (RGBA), and
  an ImageDraw point then getpixel of its image (RGB), on 4096 x 4096 (2048 x 2048 for the
  paste and the composite) over 64 x 64: target within 3 x of the small one plus 30 us (the
  column "of target" is the large over that, at most 1). Each cycle writes where the pixels
  lie, so it costs what it writes. So too, on 4096 x 4096: an 8 x 8 image or a colour pasted
  through a mask into "1" and "P" then load(); with "simd" enabled, putdata_formatted of 64
  values then load() ("F", "L", "1", "P", "I"); and reads of an opened file: getexif() of an
  RGB TIFF (the whole file), before and after load(), and an 8 x 8 crop read of a "P" PNG
  never loaded. So too, read through an 8 x 8 crop: putdata of 16 values and putpixel in turn
  ("RGB", "PA", "RGBA", "CMYK", "I", "F", "P"), and an ImageDraw point into "P" (its `image`
  cropped); and a putpixel into RGB read by a getpixel of a copy, and into RGB and "P" that a
  read left a pending list (transposed);
- one more step (convert("L"), transpose, resize) after 1,000 and after 4,000 point tables and
  inversions in turn on 16 x 16 RGB, read at once: target 4,000 within 6 x of 1,000, bytes against
  the chain read first;
- 10,000 sprites composited as above, in a fresh process: target under three images of
  memory above the start;
- palettes, cycle after cycle on 4096 x 4096 over 64 x 64 (target within 3 x the small one plus
  30 us): putpalette of "P", "PA", "LA" and "L" images, loaded and opened (PNG) and never loaded;
  a putpixel then putpalette, with a getpixel after and without; a putpixel of an RGB colour new
  to the palette, with a getpixel after and without ("P" and "PA", and "P" with a full palette).
  Then saves of a 4096 x 4096
  "P" image against an "L" one (PNG, GIF, BMP; WebP at 2048 x 2048), each in a fresh process:
  the best time of three and the peak memory above the image, which a "P" save should not pass
  by more than an "L" one does (`palette` runs only this section);
- every result against the same writes with load() after each (on the large images, the
  first 16 writes of each loop): "same" or "DIFFERENT";
- with "gpu" enabled beside "cpu" (unpinned), where a device exists: an 8 x 8 crop read
  ("L"), putpixel_mode then load() (RGB), a 16 x 16 and a 64 x 64 sprite alpha-composited
  then load() (RGBA), and a small rectangle, line, ellipse or polygon drawn, or putdata of 64
  values, then load() ("L", RGB, "I", "F"), per call on 2048 x 2048 over 64 x 64: target at
  most 3 x small + 1 ms
  (the column "of target" is large over that, at most 1); each result against the same
  calls with "cpu" alone.

- the table of tests/test_write_costs_table.py timed (tests/write_cases.py): every write that
  appends a record writing into its input, every ImageDraw call, the palette's writes, a put into
  the image an ImageDraw hands out pending and the shapes whose box is the image and whose pixels
  are few, bounded in size, × every mode (and
  opened file) × the back ends "cpu", "simd" (beside "cpu") and "gpu" (beside "cpu", where a
  device exists) × every read that touches a bounded part (load(), getpixel, an 8 x 8 crop, a
  copy held while getpixel reads, an ImageDraw's `image`): the median write-and-read cycle on
  4096 x 4096 (2048 x 2048 with "gpu") over 3 x the one on 64 x 64 + 30 us (+ 1 ms with
  "gpu"), at most 1 (a row measures half a second of cycles at most; `--quick` keeps "gpu" to
  "L", "RGB" and "RGBA" read by getpixel). Writes and reads of the whole image cost the image
  and are left to the table's counters. Then the rows over target, counted;
- with "gpu" enabled beside "cpu", where a device exists: a line, the outlines of a rectangle,
  an ellipse and a polygon, an arc, each across the whole of a 2048 x 2048 "L" image, and two
  points at its opposite corners, drawn then read by getpixel: per cycle, against a line across
  it (target within 3 x + 1 ms); then a polygon outline of width 3 at spread places, then
  getpixel, on 4096 x 4096 over 64 x 64, "L", RGB and RGBA, "cpu" and "simd": target 3 x small
  + 30 us;
- 20,000 getpixel_formatted + putpixel_mode pairs on 2048 x 2048 "P" and "PA", then load(),
  against numpy's item access of the same pairs: target within 15 x;
- 1,000 ImageDraw lines with a getpixel of its image after each, against the same loop of
  rectangles, on 4096 x 4096 RGB: target within 3 x.

- reads that keep or make images of a written image (`kept` runs only these), per cycle: a
  putpixel, then an 8 x 8 crop read by tobytes and kept, 20 kept, on 2048 x 2048 over 64 x 64
  ("L", RGB, RGBA, "I"): target within 3 x + 30 us, and the memory the 20 kept crops hold (target
  under 4 MiB); a putpixel then a read that makes an image of the whole image (split with its
  band loaded, transpose, point, chops_invert, resize to half), evaluated, on 4096 x 4096 ("L",
  RGB), against the same with load() between: target within 1.25 x + 50 us; a new ImageDraw made
  while the last one lives, two points at opposite corners, its image loaded, on 4096 x 4096 RGB
  over 64 x 64: target within 3 x + 30 us, and the memory a cycle adds;
- what a pass in place costs beside what its records write (`pass` runs only these): an
  ImageDraw line from corner to corner, then a getpixel of its image, cycle after cycle, on
  4096 x 4096 RGB over 1024 x 1024: target within 8 x (the line is 4 x longer); two points at
  opposite corners, then the getpixel, on 4096 x 4096 over 64 x 64: target within 3 x; and
  1,024 opaque 128 x 128 tiles pasted into 4096 x 4096 RGB, pending, then load(), in a fresh
  process: the peak memory above the start, target under a tenth of the canvas (no copy of it).

Each loop starts from an image loaded beforehand, and each time is the best of three.
`--quick` cuts every loop and the table's modes so that a run takes a few minutes; `table`
runs only the last five sections, `reads` only the crop and copy reads and the chain.
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

from zarvel_rs import _core_parallel as core

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import write_cases  # noqa: E402  (the table's writes and reads)

QUICK = "--quick" in sys.argv[1:]
ARGS = [a for a in sys.argv[1:] if a != "--quick"]
GPU_ONLY = ARGS == ["gpu"]  # the rows with "gpu" enabled alone
TABLE_ONLY = ARGS == ["table"]  # the table, the palette pairs and the lines
READS_ONLY = ARGS == ["reads"]  # the writes read through crops and copies, and one step after a chain
PALETTE_ONLY = ARGS == ["palette"]  # the palette cycles and saves
PASS_ONLY = ARGS == ["pass"]  # what a pass in place costs beside its records
KEPT_ONLY = ARGS == ["kept"]  # reads that keep or make images of a written image
COUNTS = ARGS if not (GPU_ONLY or TABLE_ONLY or READS_ONLY or PALETTE_ONLY or PASS_ONLY or KEPT_ONLY) else []
WRITES = int(COUNTS[0]) if COUNTS else (10_000 if QUICK else 100_000)
PAIRS = int(COUNTS[1]) if len(COUNTS) > 1 else (2_000 if QUICK else 20_000)
BOUNDED = int(COUNTS[2]) if len(COUNTS) > 2 else (100 if QUICK else 1000)
SMALL, LARGE = 64, 4096
CHECKED = 16  # writes replayed step by step on a large image

# A value of each mode and a function of i giving another one.
VALUES = {
    "1": lambda i: 255 * (i % 2),
    "L": lambda i: i % 256,
    "P": lambda i: i % 256,
    "PA": lambda i: (i % 256, 255 - i % 256),
    "LA": lambda i: (i % 256, 255 - i % 256),
    "RGB": lambda i: (i % 256, 7, 255 - i % 256),
    "RGBA": lambda i: (i % 256, 7, 255 - i % 256, 128),
    "CMYK": lambda i: (i % 256, 7, 255 - i % 256, 9),
    "I": lambda i: i * 1000 - 7,
    "F": lambda i: i * 0.5 - 3.25,
    "I;16": lambda i: i * 31 % 65536,
}


class Wrapped:
    """An image argument as the wrapper package passes it."""

    def __init__(self, im):
        self._rust_image = im


def loaded(mode, side):
    im = core.Image.new(mode, (side, side), 0)
    im.load()
    return im


def best(run, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def position(i, side):
    return (i * 37) % side, (i * 53 + i // side) % side


def putpixels(im, n, side, read=False, load_each=False):
    value = VALUES[im.mode]
    for i in range(n):
        xy = position(i, side)
        if read:
            im.getpixel_formatted(xy)
        im.putpixel_mode(xy, value(i), None)
        if load_each:
            im.load()
    im.load()


def stepwise(mode, side, n, read=False):
    im = loaded(mode, side)
    putpixels(im, n, side, read, load_each=True)
    return im.tobytes_unpacked()


def best_loop(setup, loop, repeats=3):
    """The best time of `loop(setup())` over the repeats, the setup not timed."""
    times = []
    for _ in range(repeats):
        x = setup()
        start = time.perf_counter()
        loop(x)
        times.append(time.perf_counter() - start)
    return min(times)


def pixel_loop(mode, side, read):
    """Seconds a write, the best of three loops."""
    n = PAIRS if read else WRITES
    return best_loop(lambda: loaded(mode, side), lambda im: putpixels(im, n, side, read)) / n


def shared_pixel_loop(mode, side):
    """Seconds a putpixel into an image a copy shares, the best of three loops (the copy lives on)."""
    return best_loop(lambda: (lambda im: (im, im.copy()))(loaded(mode, side)),
                     lambda pair: putpixels(pair[0], WRITES, side)) / WRITES


def pixel_identity(mode, read):
    """The loop's bytes against load() after each write, small in part and large in part."""
    for side, n in ((SMALL, min(PAIRS, 500)), (LARGE, CHECKED)):
        im = loaded(mode, side)
        putpixels(im, n, side, read)
        if im.tobytes_unpacked() != stepwise(mode, side, n, read):
            return False
    return True


def tiles_of(mode, side, tile, seed):
    rng = np.random.default_rng(seed)
    bands = 3 if mode == "RGB" else 1
    shape = (tile, tile, bands) if bands > 1 else (tile, tile)
    n = (side // tile) ** 2
    arrays = [rng.integers(0, 256, shape, dtype=np.uint8) for _ in range(n)]
    images = []
    for a in arrays:
        im = core.Image.frombytes(mode, (tile, tile), a.tobytes())
        im.load()
        images.append(Wrapped(im))
    places = [((k % (side // tile)) * tile, (k // (side // tile)) * tile) for k in range(n)]
    return arrays, images, places


def mosaic(mode, side, tile):
    arrays, images, places = tiles_of(mode, side, tile, side + tile)

    def ours():
        im = loaded(mode, side)
        start = time.perf_counter()
        for src, (x, y) in zip(images, places):
            im.paste(src, (x, y, x + tile, y + tile), None)
        im.load()
        ours.seconds = time.perf_counter() - start
        ours.result = im

    def numpy_loop():
        canvas = np.zeros((side, side, 3) if mode == "RGB" else (side, side), np.uint8)
        for a, (x, y) in zip(arrays, places):
            canvas[y:y + tile, x:x + tile] = a
        numpy_loop.result = canvas

    times = []
    for _ in range(3):
        ours()
        times.append(ours.seconds)
    t_numpy = best(numpy_loop)
    same = ours.result.tobytes_unpacked() == numpy_loop.result.tobytes()
    step = loaded(mode, side)
    for src, (x, y) in list(zip(images, places))[:CHECKED]:
        step.paste(src, (x, y, x + tile, y + tile), None)
        step.load()
    part = loaded(mode, side)
    for src, (x, y) in list(zip(images, places))[:CHECKED]:
        part.paste(src, (x, y, x + tile, y + tile), None)
    part.load()
    same = same and part.tobytes_unpacked() == step.tobytes_unpacked()
    return min(times), t_numpy, same


def palette_image(mode, side):
    im = core.Image.new("P", (side, side), 0)
    return im.convert("PA") if mode == "PA" else im


def tile_of(mode):
    """An 8 x 8 image of `mode`, concrete."""
    t = palette_image(mode, 8)
    for k in range(64):
        t.putpixel_mode((k % 8, k // 8), (k * 3 % 256, 255 - k) if mode == "PA" else k * 3 % 256, None)
    t.load()
    return Wrapped(t)


# Writes bounded in size, each given (image, its ImageDraw, i, side, operands).
BOUNDED_WRITES = {
    **{f"putdata_formatted 64 {m}": (m, lambda im, d, i, side, t, m=m: im.putdata_formatted(
        [VALUES[m](i + k) for k in range(64)], 1.0, 0.0)) for m in ("1", "L", "P", "I", "F")},
    **{f"{name} {m}": (m, write) for m in ("P", "PA") for name, write in (
        ("putpixel", lambda im, d, i, side, t, m=m: im.putpixel_mode(
            position(i, side), (i % 256, 200) if m == "PA" else i % 256, None)),
        ("paste 8x8 image", lambda im, d, i, side, t: im.paste(t, corner(i, side), None)),
        ("ImageDraw point", lambda im, d, i, side, t: d.point([position(i, side)], i % 256)),
        ("paste 8x8 colour", lambda im, d, i, side, t, m=m: im.paste(
            (i % 256, 100) if m == "PA" else i % 256, corner(i, side), None)),
    )},
}


def corner(i, side):
    x, y = position(i, side - 8)
    return x, y, x + 8, y + 8


def bounded_run(name, side, n, load_each=False):
    """The image after n writes (through its ImageDraw, for a drawing), and the seconds they took."""
    mode, write = BOUNDED_WRITES[name]
    im = palette_image(mode, side) if mode in ("P", "PA") else loaded(mode, side)
    im.load()
    t = tile_of(mode) if mode in ("P", "PA") else None
    draws = "ImageDraw" in name
    d = core.ImageDraw(im) if draws else None
    start = time.perf_counter()
    for i in range(n):
        write(im, d, i, side, t)
        if load_each:
            (d.image if draws else im).load()
    out = d.image if draws else im
    out.load()
    return out, time.perf_counter() - start


def bounded_loop(name, side):
    return min(bounded_run(name, side, BOUNDED)[1] for _ in range(3)) / BOUNDED


def bounded_identity(name):
    for side, n in ((SMALL, BOUNDED), (LARGE, CHECKED)):
        if bounded_run(name, side, n)[0].tobytes_unpacked() != bounded_run(name, side, n, True)[0].tobytes_unpacked():
            return False
    return True


LABEL_MODES = ["1", "L", "P", "LA", "PA", "RGB", "RGBA", "CMYK", "I", "F", "I;16"]
LABELS = 50 if QUICK else 200  # calls a loop


def labeller(kind, mode):
    """A function (draw object, i, side) drawing the i-th label."""
    value = VALUES.get(mode, VALUES["LA"])
    mask = core.Image.frombytes("L", (8, 8), bytes((k * 29) % 256 for k in range(64)))
    mask.load()
    if kind == "text":
        return lambda d, i, side: d.text(position(i, side - 16), "Hi", value(i))
    return lambda d, i, side: d.bitmap(position(i, side - 8), mask, value(i))


def label_loop(kind, mode, side, n=LABELS):
    """Seconds a label, the best of three loops, on a draw object holding its image alone."""
    label = labeller(kind, mode)

    def setup():
        d = core.ImageDraw(loaded(mode, side))
        for i in range(3):  # the first label evaluates the new image
            label(d, i, side)
        return d

    def loop(d):
        for i in range(n):
            label(d, i, side)
    return best_loop(setup, loop) / n


def label_identity(kind, mode):
    """The labels' bytes on the large image against the same labels with load() after each."""
    label = labeller(kind, mode)
    ours, step = core.ImageDraw(loaded(mode, LARGE)), core.ImageDraw(loaded(mode, LARGE))
    for i in range(CHECKED):
        label(ours, i, LARGE)
        label(step, i, LARGE)
        step.image.load()  # an image that shares the pixels: the next label copies them
    return ours.image.tobytes_unpacked() == step.image.tobytes_unpacked()


def labels_on(side, n=1000):
    d = core.ImageDraw(loaded("RGB", side))
    label = labeller("text", "RGB")
    start = time.perf_counter()
    for i in range(n):
        label(d, i, side)
    d.image.load()
    return time.perf_counter() - start


SPRITES = textwrap.dedent("""
    import time
    from zarvel_rs import _core_parallel as core

    def status(key):
        return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith(key))

    im = core.Image.new("RGBA", (1920, 1080), (10, 20, 30, 200))
    im.load()
    sprites = []
    for k in range(8):
        s = core.Image.frombytes("RGBA", (64, 64), bytes((i * (k + 3) + k) % 256 for i in range(64 * 64 * 4)))
        s.load()
        sprites.append(s)
    places = [((i * 97) % (1920 - 64), (i * 53 + i // 11) % (1080 - 64)) for i in range(1000)]
    n = int(__import__("sys").argv[1])
    if n < 0:  # the same writes with load() after each, for the bytes
        for i, xy in enumerate(places[:-n]):
            im.alpha_composite(sprites[i % 8], xy, (0, 0))
            im.load()
        print(im.tobytes_unpacked().hex())
        raise SystemExit
    open('/proc/self/clear_refs', 'w').write('5')
    base = status('VmRSS:')
    start = time.perf_counter()
    for i, xy in enumerate(places[:n]):
        im.alpha_composite(sprites[i % 8], xy, (0, 0))
    im.load()
    seconds = time.perf_counter() - start
    peak = status('VmHWM:') - base
    print(seconds, peak * 1024, im.tobytes_unpacked().hex())
""")


def sprites():
    def run(n):
        out = subprocess.run([sys.executable, "-c", SPRITES, str(n)], capture_output=True, text=True,
                             env=os.environ, check=True).stdout.split()
        return out

    runs = [run(1000) for _ in range(3)]
    seconds = min(float(r[0]) for r in runs)
    peak = max(int(r[1]) for r in runs)
    # All 1,000 step by step would copy the image each time; the first 100 tell as much.
    short = run(100)
    same = short[2] == run(-100)[0] and runs[0][2] == runs[1][2]
    return seconds, peak, same


def gpu_loop(mode, side, call, n, drawn=False):
    """Seconds a call with "cpu" and "gpu" enabled, the best of three loops of `n`, and the
    image the calls leave against the same calls with "cpu" alone. With `drawn` the calls are
    given an ImageDraw over the image."""
    def target():
        im = loaded(mode, side)
        return core.ImageDraw(im, None) if drawn else im

    def image(t):
        return t.image if drawn else t

    core.enable_backend("gpu")
    try:
        im = target()
        call(im, 0, side)  # the device's start-up and first compilations
        times = []
        for _ in range(3):
            start = time.perf_counter()
            for i in range(n):
                call(im, i, side)
            times.append(time.perf_counter() - start)
        got = image(im).tobytes_unpacked()
    finally:
        core.disable_backend("gpu")
    im = target()
    call(im, 0, side)
    for _ in range(3):
        for i in range(n):
            call(im, i, side)
    return min(times) / n, got == image(im).tobytes_unpacked()


def gpu_shape(draw):
    """A call drawing a small shape at the i-th place through an ImageDraw, then loading its image."""
    def call(d, i, side):
        x, y = position(i, side - 16)
        draw(d, x, y, VALUES[d.image.mode](i))
        d.image.load()
    return call


# Small shapes drawn and a row of values put, each then loaded: the host writes them where
# the pixels lie, the device would move the whole image.
GPU_BOUNDED = {
    "rectangle": gpu_shape(lambda d, x, y, v: d.rectangle((x, y, x + 8, y + 6), v, v, 1)),
    "line": gpu_shape(lambda d, x, y, v: d.line([(x, y), (x + 12, y + 5)], v, 3, None)),
    "ellipse": gpu_shape(lambda d, x, y, v: d.ellipse((x, y, x + 10, y + 8), None, v, 2)),
    "polygon": gpu_shape(lambda d, x, y, v: d.polygon([(x, y), (x + 9, y + 2), (x + 3, y + 10)], v, None, 1)),
}


def gpu_putdata(im, i, side):
    im.putdata_formatted([VALUES[im.mode](i + k) for k in range(64)], 1.0, 0.0)
    im.load()


def gpu_rows():
    sprites = {k: core.Image.frombytes("RGBA", (k, k), bytes((i * 7 + k) % 256 for i in range(4 * k * k)))
               for k in (16, 64)}
    for s in sprites.values():
        s.load()

    def crop(im, i, side):
        x, y = position(i, side - 8)
        im.crop((x, y, x + 8, y + 8)).tobytes_unpacked()

    def putpixel(im, i, side):
        im.putpixel_mode(position(i, side), VALUES["RGB"](i), None)
        im.load()

    def composite(k):
        def call(im, i, side):
            im.alpha_composite(sprites[k], position(i, side - k + 1), (0, 0))
            im.load()
        return call

    rows = [("8x8 crop, tobytes_unpacked L", "L", crop), ("putpixel_mode, load() RGB", "RGB", putpixel),
            ("16x16 alpha_composite, load()", "RGBA", composite(16)),
            ("64x64 alpha_composite, load()", "RGBA", composite(64))]
    rows += [(f"{shape}, load() {mode}", mode, call, True) for shape, call in GPU_BOUNDED.items()
             for mode in ("L", "RGB", "I", "F")]
    rows += [(f"putdata 64, load() {mode}", mode, gpu_putdata) for mode in ("L", "RGB", "I", "F")]
    print('with "gpu" enabled: per call, 2048^2 over 64^2 (target at most 3 x small + 1 ms)')
    print(f"{'loop':<34} {'64x64 ms':>9} {'2048 ms':>9} {'ratio':>7} {'of target':>9}  bytes")
    for name, mode, call, *drawn in rows:
        small, same_small = gpu_loop(mode, SMALL, call, 20, bool(drawn))
        large, same_large = gpu_loop(mode, 2048, call, 20, bool(drawn))
        same = "same" if same_small and same_large else "DIFFERENT"
        print(f"{name:<34} {small * 1e3:9.3f} {large * 1e3:9.3f} {large / small:7.2f} "
              f"{large / (3 * small + 1e-3):9.2f}  {same}")


def gpu_device():
    """Whether "gpu" runs a batch here."""
    before = core.active_backends()
    for name in ("cpu", "gpu", "simd"):
        (core.enable_backend if name == "gpu" else core.disable_backend)(name)
    try:
        core.chops_duplicate(core.Image.frombytes("L", (1, 1), b"\x07")).lock_active_backend().load()
        return True
    except ValueError:
        return False
    finally:
        for name in ("cpu", "gpu", "simd"):
            (core.enable_backend if name in before else core.disable_backend)(name)


def gpu_section():
    if gpu_device():
        gpu_rows()
    else:
        print('no GPU device: the rows with "gpu" enabled are left out')


CYCLES = 200 if QUICK else 2_000  # write-and-evaluate cycles a loop


def masked_paste_cycle(mode, colour):
    """Cycles of an 8 x 8 image (or a colour) pasted through a mask into `mode`, then load()."""
    def setup(side):
        im = palette_image(mode, side) if mode == "P" else loaded(mode, side)
        im.load()
        tile = tile_of("P") if mode == "P" else Wrapped(core.Image.new("1", (8, 8), 255))
        mask = core.Image.frombytes("L", (8, 8), bytes(k * 4 for k in range(64)))
        mask.load()
        mask = Wrapped(mask)
        return im, lambda i: im.paste(i % 256 if colour else tile, corner(i, side), mask), im.load
    return setup


def putdata_cycle(mode):
    """Cycles of 64 values put, then load()."""
    def setup(side):
        im = loaded(mode, side)
        return im, lambda i: im.putdata_formatted([VALUES[mode](i + k) for k in range(64)], 1.0, 0.0), im.load
    return setup


OPENED = {}  # (format, side): the path of a file saved once


def opened_file(fmt, side):
    """An opened side x side file: RGB as TIFF, or "P" as PNG."""
    if (fmt, side) not in OPENED:
        path = os.path.join(tempfile.mkdtemp(), f"{side}.{fmt.lower()}")
        im = palette_image("P", side) if fmt == "PNG" else loaded("RGB", side)
        im.save(path, fmt)
        OPENED[fmt, side] = path
    return core.Image.open(OPENED[fmt, side])


def read_cycle(fmt, read, load):
    """Cycles of a read of an opened file, loaded first with `load`; no write."""
    def setup(side):
        im = opened_file(fmt, side)
        if load:
            im.load()
        return im, lambda i: None, lambda: read(im)
    return setup


def crop_read_cycle(mode):
    """Cycles of 16 values put and a putpixel in turn, each read through an 8 x 8 crop."""
    def setup(side):
        im = palette_image(mode, side) if mode in ("P", "PA") else loaded(mode, side)
        im.load()
        value = VALUES[mode]

        def write(i):
            if i % 2:
                im.putdata_formatted([value(i + k) for k in range(16)], 1.0, 0.0)
            else:
                im.putpixel_mode(position(i, side), value(i), None)
        return im, write, lambda: im.crop((8, 8, 16, 16)).tobytes_unpacked()
    return setup


def drawn_crop_cycle(side):
    """Cycles of an ImageDraw point into "P", each read through an 8 x 8 crop of its image."""
    d = core.ImageDraw(palette_image("P", side))
    return d, lambda i: d.point([position(i, side)], i % 256), lambda: d.image.crop((8, 8, 16, 16)).tobytes_unpacked()


def copy_read_cycle(side, mode="RGB", after_a_read=False):
    """Cycles of a putpixel, each read by a getpixel of a copy; `after_a_read`: into a pending
    list that a read evaluated first."""
    im = palette_image(mode, side) if mode == "P" else loaded(mode, side)
    im.load()
    if after_a_read:
        im = im.transpose(0)
        im.getpixel_formatted((0, 0))
    return im, lambda i: im.putpixel_mode(position(i, side), VALUES[mode](i), None), \
        lambda: im.copy().getpixel_formatted((0, 0))


# Writes read through a crop or a copy, as WHOLE_IMAGE_CYCLES below.
READ_CYCLES = {
    **{f"putdata 16 / putpixel, crop {m}": (crop_read_cycle(m), False, True)
       for m in ("RGB", "PA", "RGBA", "CMYK", "I", "F", "P")},
    "ImageDraw point, crop of image P": (drawn_crop_cycle, False, True),
    "putpixel, getpixel of a copy RGB": (copy_read_cycle, False, True),
    **{f"after a read: putpixel, copy {m}": (
        lambda side, m=m: copy_read_cycle(side, m, after_a_read=True), False, True) for m in ("RGB", "P")},
}

# Cycles that cost the whole image until they wrote where the pixels lie, or read what the
# opened file already holds: name: (setup, whether "simd" is enabled, whether it writes).
WHOLE_IMAGE_CYCLES = {
    **READ_CYCLES,
    **{f"masked paste {'colour' if c else '8x8'} {m}, load": (masked_paste_cycle(m, c), False, True)
       for m in ("1", "P") for c in (False, True)},
    **{f"simd putdata 64 {m}, load": (putdata_cycle(m), True, True) for m in ("F", "L", "1", "P", "I")},
    "getexif TIFF": (read_cycle("TIFF", lambda im: im.getexif(), False), False, False),
    "getexif TIFF, loaded": (read_cycle("TIFF", lambda im: im.getexif(), True), False, False),
    "8x8 crop read of an opened P PNG": (read_cycle(
        "PNG", lambda im: im.crop((0, 0, 8, 8)).tobytes_unpacked(), False), False, False),
}


# Palettes of each raw mode a putpalette cycle puts in turn.
PALETTES = [(bytes(range(256)) * 3, "RGB"), (bytes(range(256)) * 4, "RGBA"), (bytes(range(256)) * 2, "LA")]


def palette_cycle(mode, opened=False, put=False, read=False, grow=False, full=False):
    """Cycles of putpalette (after a putpixel with `put`) or, with `grow`, of a putpixel of an RGB
    colour new to the palette (with `full`, to a palette of 256 entries, which takes an index no
    pixel holds); with `read`, a getpixel of the pixel after each."""
    def setup(side):
        if opened:
            path = os.path.join(tempfile.mkdtemp(), f"{mode}{side}.png")
            im = palette_image(mode, side) if mode == "P" else loaded(mode, side)
            im.save(path, "PNG")
            im = core.Image.open(path)
        else:
            im = palette_image(mode, side) if mode in ("P", "PA") else loaded(mode, side)
            if full:
                im.putpalette(bytes((k * 7) % 256 for k in range(768)), "RGB")
            im.load()
        bands = 2 if mode in ("LA", "PA") else 1

        def write(i):
            xy = position(i, side)
            if grow and full:
                # Always at one pixel, whose index each put frees again: a colour new to the palette
                # (none repeats within 65,536 cycles) takes the highest index no pixel holds.
                xy = position(0, side)
                im.putpixel_mode(xy, (i % 256, i // 256 % 256, 7), None)
            elif grow:
                if i % 200 == 0:  # a palette of one entry, to grow again
                    im.putpalette(bytes(4), "RGBA") if mode == "PA" else im.putpalette(bytes(3), "RGB")
                im.putpixel_mode(xy, (1 + i % 200, i % 251, 7, 255)[:4 if mode == "PA" else 3], None)
            else:
                if put:
                    im.putpixel_mode(xy, (i % 256, 200) if bands == 2 else i % 256, None)
                im.putpalette(*PALETTES[i % 3])
            if read:
                im.getpixel_formatted(xy)
        return im, write, lambda: None
    return setup


PALETTE_CYCLES = {
    **{f"putpalette {m}": palette_cycle(m) for m in ("P", "PA", "LA", "L")},
    **{f"putpalette {m}, opened PNG": palette_cycle(m, opened=True) for m in ("P", "L", "LA")},
    **{f"putpixel, putpalette {m}{r}": palette_cycle(m, put=True, read=bool(r))
       for m in ("P", "PA") for r in ("", ", getpixel")},
    **{f"new colour {m}{r}": palette_cycle(m, grow=True, read=bool(r))
       for m in ("P", "PA") for r in ("", ", getpixel")},
    **{f"new colour, full palette P{r}": palette_cycle("P", grow=True, read=bool(r), full=True)
       for r in ("", ", getpixel")},
}


def palette_identity(kind, side):
    """The loop's bytes and palette against the same writes with load() after each, into an image
    another holds."""
    target, write, _ = cycle_write(kind, side)
    step, step_write, _ = cycle_write(kind, side)
    for i in range(CHECKED):
        write(i)
        holder = step.copy()
        step_write(i)
        step.load()
        del holder
    return all(f(target) == f(step) for f in (
        lambda x: x.mode, lambda x: x.tobytes_unpacked(), lambda x: x.getpalette_with_input("RGBA")))


SAVE = textwrap.dedent("""
    import io, sys, time
    from zarvel_rs import _core_parallel as core

    def status(key):
        return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith(key))

    mode, fmt, side = sys.argv[1], sys.argv[2], int(sys.argv[3])
    im = core.Image.new(mode, (side, side), 0)
    if mode == "P":
        im.putpalette(bytes(range(256)) * 3, "RGB")
    im.load()
    open('/proc/self/clear_refs', 'w').write('5')
    base = status('VmRSS:')
    times = []
    for _ in range(3):
        start = time.perf_counter()
        im.save(io.BytesIO(), fmt)
        times.append(time.perf_counter() - start)
    print(min(times), (status('VmHWM:') - base) * 1024)
""")


def palette_saves():
    """Seconds and peak bytes of a save, by format and mode, each in a fresh process whose freed
    memory goes back at once (so the peak is what the save holds)."""
    env = {**os.environ, "MALLOC_MMAP_THRESHOLD_": "131072", "MALLOC_TRIM_THRESHOLD_": "131072"}
    print(f"{'save':<34} {'P ms':>9} {'L ms':>9} {'P MiB':>9} {'L MiB':>9}")
    for fmt, side in (("PNG", LARGE), ("GIF", LARGE), ("BMP", LARGE), ("WEBP", 2048)):
        got = {}
        for mode in ("P", "L"):
            out = subprocess.run([sys.executable, "-c", SAVE, mode, fmt, str(side)], capture_output=True, text=True,
                                 env=env, check=True).stdout.split()
            got[mode] = float(out[0]), int(out[1]) / 2**20
        print(f"{fmt + f' {side}^2':<34} {got['P'][0] * 1e3:9.2f} {got['L'][0] * 1e3:9.2f} "
              f"{got['P'][1]:9.1f} {got['L'][1]:9.1f}")


def palette_section():
    print(f"{CYCLES} palette cycles a loop; of target is 4096 over 3 x 64x64 + 30 us (target at most 1)")
    print(f"{'cycle':<34} {'64x64 us':>9} {'4096 us':>9} {'ratio':>7} {'of target':>9}  bytes")
    for name in PALETTE_CYCLES:
        small, _ = cycle_loop(name, SMALL)
        large, _ = cycle_loop(name, LARGE)
        same = "same" if palette_identity(name, LARGE) else "DIFFERENT"
        print(f"{name:<34} {small * 1e6:9.2f} {large * 1e6:9.2f} {large / small:7.2f} "
              f"{large / (3 * small + 30e-6):9.2f}  {same}")
    print()
    palette_saves()


def cycle_write(kind, side):
    """The image (or drawing) a cycle loop writes into, and the i-th write and evaluation."""
    if kind in WHOLE_IMAGE_CYCLES:
        return WHOLE_IMAGE_CYCLES[kind][0](side)
    if kind in PALETTE_CYCLES:
        return PALETTE_CYCLES[kind](side)
    mode = "RGBA" if kind == "alpha_composite" else "RGB"
    im = loaded(mode, side)
    if kind == "putpixel_mode":
        return im, lambda i: im.putpixel_mode(position(i, side), VALUES["RGB"](i), None), im.load
    if kind == "paste":
        tile = core.Image.frombytes("RGB", (8, 8), bytes(range(192)))
        tile.load()
        tile = Wrapped(tile)
        return im, lambda i: im.paste(tile, position(i, side - 8), None), im.load
    if kind == "alpha_composite":
        sprite = core.Image.frombytes("RGBA", (16, 16), bytes(i * 7 % 256 for i in range(1024)))
        sprite.load()
        return im, lambda i: im.alpha_composite(sprite, position(i, side - 16), (0, 0)), im.load
    draw = core.ImageDraw(im)
    del im
    return draw, lambda i: draw.point([position(i, side)], VALUES["RGB"](i)), \
        lambda: draw.image.getpixel_formatted((0, 0))


def cycle_loop(kind, side):
    """Seconds a write-and-evaluate cycle, the best of three loops, and the loop's last image."""
    times = []
    for _ in range(3):
        target, write, evaluate = cycle_write(kind, side)
        write(0)  # the first copy of the drawing's pixels, which the image still holds
        evaluate()
        start = time.perf_counter()
        for i in range(1, CYCLES):
            write(i)
            evaluate()
        times.append((time.perf_counter() - start) / (CYCLES - 1))
    return min(times), target


def cycle_identity(kind, side):
    """The loop's bytes against load() after each write, into an image another holds."""
    target, write, evaluate = cycle_write(kind, side)
    step, step_write, _ = cycle_write(kind, side)
    image = (lambda t: t.image) if type(target).__name__ == "ImageDraw" else (lambda t: t)
    for i in range(CHECKED):
        write(i)
        evaluate()
        holder = image(step).copy()
        step_write(i)
        image(step).load()
        del holder
    return image(target).tobytes_unpacked() == image(step).tobytes_unpacked()


def read_identity(kind):
    """A read cycle's result against the same read of a file loaded before it."""
    fmt = "TIFF" if "TIFF" in kind else "PNG"
    _, _, read = cycle_write(kind, LARGE)
    fresh = opened_file(fmt, LARGE)
    fresh.load()
    if fmt == "TIFF":
        with open(OPENED[fmt, LARGE], "rb") as f:
            return read() == fresh.getexif() == f.read()
    return read() == fresh.crop((0, 0, 8, 8)).tobytes_unpacked()


TEN_THOUSAND = SPRITES.replace("range(1000)", "range(10000)")


TABLE_CYCLES = 5 if QUICK else 20
TABLE_MODES = ["1", "L", "P", "LA", "PA", "RGB", "RGBA", "CMYK", "I", "F", "I;16"] if QUICK else list(write_cases.MODES)
TABLE_READS = [r for r, read in write_cases.READS.items() if read.seen is not None]
# A device cycle that copies the whole image takes a second on a software device: quick runs
# keep to three modes and one read there.
GPU_MODES = ["L", "RGB", "RGBA"] if QUICK else TABLE_MODES
GPU_READS = ["getpixel"] if QUICK else TABLE_READS
CYCLE_BUDGET = 0.5  # seconds of cycles a row measures at most, one at least


def table_cycles(target, o, write, read, n):
    """The median of up to n write-and-read cycles after the first, None where the mode refuses them."""
    if not write_cases.first_cycle(target, write, read, o):
        return None
    call, look = write_cases.WRITES[write].call, write_cases.READS[read].call
    times = []
    for i in range(1, 1 + n):
        start = time.perf_counter()
        call(target, i, o)
        look(target, i, o)
        times.append(time.perf_counter() - start)
        if sum(times) > CYCLE_BUDGET:
            break
    return sorted(times)[len(times) // 2]


def table_section(with_gpu):
    backends = [b for b in write_cases.BACKENDS if b != "gpu" or with_gpu]
    print(f"the write table: median of {TABLE_CYCLES} write-and-read cycles; of target is large over "
          "3 x 64x64 + 30 us (2048^2 and + 1 ms with gpu; target at most 1)")
    print(f"{'write, mode, back end, read':<50} {'64x64 us':>9} {'large us':>9} {'ratio':>7} {'of target':>9}")
    before = core.active_backends()
    over = rows = 0
    try:
        for backend in backends:
            write_cases.only(core, write_cases.BACKENDS[backend])
            large, slack = (2048, 1e-3) if backend == "gpu" else (LARGE, 30e-6)
            for write, w in write_cases.WRITES.items():
                if w.paint is None:
                    continue  # a write of the whole image costs the image
                modes = GPU_MODES if backend == "gpu" else TABLE_MODES
                for mode in [m for m in write_cases.modes_of(write) if m in modes or " " in m]:
                    small_target, small_o = write_cases.start(core, write, mode, SMALL)
                    large_target, large_o = write_cases.start(core, write, mode, large)
                    for read in GPU_READS if backend == "gpu" else TABLE_READS:
                        if read not in write_cases.reads_of(write, mode):
                            continue
                        small = table_cycles(small_target, small_o, write, read, TABLE_CYCLES)
                        big = table_cycles(large_target, large_o, write, read, TABLE_CYCLES)
                        if small is None or big is None:
                            continue
                        of_target = big / (3 * small + slack)
                        rows += 1
                        over += of_target > 1
                        name = f"{write}, {mode}, {backend}, {read}"
                        print(f"{name:<50} {small * 1e6:9.2f} {big * 1e6:9.2f} {big / small:7.2f} {of_target:9.2f}",
                              flush=True)
    finally:
        write_cases.only(core, before)
    print(f"{over} of {rows} rows over target")


def palette_pairs(mode, n=PAIRS, side=2048):
    """Seconds for n getpixel + putpixel pairs on a loaded image of `mode`, then load(), and for
    numpy's item access of the same pairs."""
    value = (lambda i: (i % 256, 255 - i % 256)) if mode == "PA" else (lambda i: i % 256)
    places = [position(i, side) for i in range(n)]

    def ours():
        im = palette_image(mode, side)
        im.load()
        start = time.perf_counter()
        for i, xy in enumerate(places):
            im.getpixel_formatted(xy)
            im.putpixel_mode(xy, value(i), None)
        im.load()
        return time.perf_counter() - start

    def theirs():
        a = np.zeros((side, side, 2) if mode == "PA" else (side, side), np.uint8)
        start = time.perf_counter()
        for i, (x, y) in enumerate(places):
            a[y, x]
            a[y, x] = value(i)
        return time.perf_counter() - start

    return min(ours() for _ in range(3)), min(theirs() for _ in range(3))


def lines_against_rectangles(n=200 if QUICK else 1000):
    """Seconds for n ImageDraw calls with a read of its image after each: lines, then rectangles."""
    def loop(call):
        d = core.ImageDraw(loaded("RGB", LARGE))
        call(d, 0, 0, VALUES["RGB"](0))  # the first read copies the pixels the image still holds
        d.image.getpixel_formatted((0, 0))
        start = time.perf_counter()
        for i in range(1, n + 1):
            x, y = position(i, LARGE - 16)
            call(d, x, y, VALUES["RGB"](i))
            d.image.getpixel_formatted((x, y))
        return time.perf_counter() - start

    lines = min(loop(lambda d, x, y, ink: d.line([(x, y), (x + 9, y + 5)], ink, 1, None)) for _ in range(3))
    rects = min(loop(lambda d, x, y, ink: d.rectangle((x, y, x + 9, y + 5), ink, None, 1)) for _ in range(3))
    return n, lines, rects


def shape_cycle(draw, mode, side, backends, n):
    """Seconds a cycle of `draw(d, i, side)` through an ImageDraw and a getpixel of its image, the
    best of three loops of n, with `backends` enabled."""
    before = core.active_backends()
    write_cases.only(core, backends)
    try:
        times = []
        for _ in range(3):
            d = core.ImageDraw(loaded(mode, side))
            for i in range(2):  # the first read copies the pixels the image still holds
                draw(d, i, side)
                d.image.getpixel_formatted((1, 1))
            start = time.perf_counter()
            for i in range(n):
                draw(d, i, side)
                d.image.getpixel_formatted((1, 1))
            times.append((time.perf_counter() - start) / n)
        return min(times)
    finally:
        write_cases.only(core, before)


# Shapes whose box is the whole image and whose pixels are few, after a line across it.
THIN_SHAPES = {
    "line across": lambda d, i, s: d.line([(0, i % s), (s - 1, i % s)], i % 256, 1, None),
    "line corner to corner": lambda d, i, s: d.line([(0, 0), (s - 1, s - 1)], i % 256, 1, None),
    "rectangle outline": lambda d, i, s: d.rectangle((0, 0, s - 1, s - 1), None, i % 256, 1),
    "ellipse outline": lambda d, i, s: d.ellipse((0, 0, s - 1, s - 1), None, i % 256, 1),
    "polygon outline": lambda d, i, s: d.polygon([(0, 0), (s - 1, 0), (s - 1, s - 1), (0, s - 1)], None, i % 256, 1),
    "arc": lambda d, i, s: d.arc((0, 0, s - 1, s - 1), 10, 350, i % 256, 1),
    "points at opposite corners": lambda d, i, s: d.point([(0, 0), (s - 1, s - 1)], i % 256),
}


def wide_outline(d, i, side):
    x, y = position(i, side - 16)
    d.polygon([(x, y), (x + 9, y + 2), (x + 4, y + 10)], None, VALUES[d.image.mode](i), 3)


def shape_sections(with_gpu):
    n = 5 if QUICK else 20
    if with_gpu:
        print('thin shapes with "gpu" enabled beside "cpu", then getpixel, "L" 2048^2 (target within 3 x the line '
              'across + 1 ms)')
        print(f"{'shape':<34} {'ms':>9} {'of target':>9}")
        across = shape_cycle(THIN_SHAPES["line across"], "L", 2048, ("cpu", "gpu"), n)
        for name, draw in THIN_SHAPES.items():
            t = shape_cycle(draw, "L", 2048, ("cpu", "gpu"), n)
            print(f"{name:<34} {t * 1e3:9.3f} {t / (3 * across + 1e-3):9.2f}")
        print()
    print("a polygon outline of width 3, then getpixel, 4096^2 over 64^2 (target 3 x small + 30 us)")
    print(f"{'mode, back end':<34} {'64x64 us':>9} {'4096 us':>9} {'ratio':>7} {'of target':>9}")
    for mode in ("L", "RGB", "RGBA"):
        for name, backends in (("cpu", ("cpu",)), ("simd", ("cpu", "simd"))):
            small = shape_cycle(wide_outline, mode, SMALL, backends, 10 * n)
            large = shape_cycle(wide_outline, mode, LARGE, backends, 10 * n)
            print(f"{mode + ', ' + name:<34} {small * 1e6:9.2f} {large * 1e6:9.2f} {large / small:7.2f} "
                  f"{large / (3 * small + 30e-6):9.2f}")


CHAIN_STEPS = {
    "convert L": lambda x: x.convert("L"),
    "transpose": lambda x: x.transpose(0),
    "resize": lambda x: x.resize((8, 8), 0, None, None),
}


def point_chain(n):
    """n steps on 16 x 16 RGB, point tables and inversions in turn."""
    lut = [255 - v for v in range(256)] * 3
    x = loaded("RGB", 16)
    for i in range(n):
        x = x.point(lut, None) if i % 2 == 0 else core.ops_invert(x)
    return x


def chain_step(step, n):
    """Seconds for one more step after a chain of n, read at once, the best of three; and its bytes
    against the chain read first and the step after it."""
    times = []
    for _ in range(3):
        x = point_chain(n)
        start = time.perf_counter()
        got = CHAIN_STEPS[step](x).tobytes_unpacked()
        times.append(time.perf_counter() - start)
    x = point_chain(n)
    x.load()
    return min(times), got == CHAIN_STEPS[step](x).tobytes_unpacked()


def chain_section():
    print("one more step after a chain of point tables on 16^2 RGB, read at once (target 4,000 within 6 x of 1,000)")
    print(f"{'step':<34} {'1,000 ms':>9} {'4,000 ms':>9} {'ratio':>7} {'of target':>9}  bytes")
    for step in CHAIN_STEPS:
        (short, same_short), (long, same_long) = chain_step(step, 1000), chain_step(step, 4000)
        same = "same" if same_short and same_long else "DIFFERENT"
        print(f"{step:<34} {short * 1e3:9.3f} {long * 1e3:9.3f} {long / short:7.2f} {long / (6 * short):9.2f}  {same}")


def drawn_cycles(side, draw, n):
    """Seconds a cycle of `draw(d, side)` then a getpixel of the draw object's image, the best
    of three loops of n over a loaded RGB image of side x side."""
    def loop():
        d = core.ImageDraw(loaded("RGB", side))
        # The first image handed out is pending and read aside (a copy); the next drawing goes
        # on over that copy, freeing the pixels the draw object started with.
        for i in (0, 0):
            draw(d, side, i)
            d.image.getpixel_formatted((1, 1))
        start = time.perf_counter()
        for i in range(1, n + 1):
            draw(d, side, i)
            d.image.getpixel_formatted((1, 1))
        return (time.perf_counter() - start) / n

    return min(loop() for _ in range(3))


PASTED = textwrap.dedent("""
    from zarvel_rs import _core_parallel as core

    def status(key):
        return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith(key))

    side, tile = 4096, 128
    im = core.Image.new("RGB", (side, side), (10, 20, 30))
    im.load()
    tiles = []
    for k in range(8):
        t = core.Image.frombytes("RGB", (tile, tile), bytes((i * (k + 3) + k) % 256 for i in range(tile * tile * 3)))
        t.load()
        tiles.append(t)
    for i in range((side // tile) ** 2):
        im.paste(type("W", (), {"_rust_image": tiles[i % 8]})(), (i % 32 * tile, i // 32 * tile), None)
    open('/proc/self/clear_refs', 'w').write('5')
    base = status('VmRSS:')
    im.load()
    print((status('VmHWM:') - base) * 1024)
""")


def pass_section():
    ink = VALUES["RGB"]
    n = 50 if QUICK else 300
    line = lambda d, side, i: d.line([(0, 0), (side - 1, side - 1)], ink(i), 1, None)  # noqa: E731
    points = lambda d, side, i: d.point([(0, 0), (side - 1, side - 1)], ink(i))  # noqa: E731
    print("A pass in place beside what its records write: a drawing then a getpixel of its image, a cycle")
    print(f"{'cycle':<34} {'small us':>9} {'4096 us':>9} {'ratio':>7} {'of target':>9}")
    for name, draw, small_side, target in (("corner-to-corner line, over 1024^2", line, 1024, 8),
                                           ("two far points, over 64^2", points, 64, 3)):
        small = drawn_cycles(small_side, draw, n)
        large = drawn_cycles(LARGE, draw, n)
        print(f"{name:<34} {small * 1e6:9.1f} {large * 1e6:9.1f} {large / small:7.2f} "
              f"{large / (target * small):9.2f}")
    canvas = LARGE * LARGE * 3
    peak = min(int(subprocess.run([sys.executable, "-c", PASTED], capture_output=True, text=True, env=os.environ,
                                  check=True).stdout) for _ in range(3))
    print(f"1,024 tiles of 128^2 pasted into 4096^2 RGB, then load(): peak {peak / 2**20:.1f} MiB above the start "
          f"({peak / (canvas / 10):.2f} of a tenth of the canvas)")


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def median_cycle(cycle, n, warm=3):
    """The median seconds of cycles warm..n-1 of `cycle(i)`."""
    times = []
    for i in range(n):
        start = time.perf_counter()
        cycle(i)
        times.append(time.perf_counter() - start)
    return sorted(times[warm:])[(n - warm) // 2]


def kept_crops(mode, side, n=20):
    """A cycle of a putpixel and an 8 x 8 crop read and kept, and the bytes the kept crops hold."""
    im, kept = loaded(mode, side), []
    before = resident_bytes()

    def cycle(i):
        im.putpixel_mode(position(i, side), VALUES[mode](i), None)
        x, y = position(i * 7 + 3, side - 8)
        kept.append(im.crop((x, y, x + 8, y + 8)))
        kept[-1].tobytes_unpacked()
    seconds = median_cycle(cycle, n)
    return seconds, resident_bytes() - before


def load_all(made):
    for im in made if isinstance(made, list) else [made]:
        im.load()


MADE = {
    "split": lambda im: im.split(),
    "transpose": lambda im: im.transpose(0),
    "point": lambda im: im.point([255 - k % 256 for k in range(256 * len(im.getbands()))], None),
    "chops_invert": lambda im: core.chops_invert(im),
    "resize to half": lambda im: im.resize((im.size[0] // 2, im.size[1] // 2), 0),
}


def made_cycle(mode, make, between, n=9):
    """A cycle of a putpixel (then load() with `between`) and an image made of the whole image."""
    im = loaded(mode, LARGE)

    def cycle(i):
        im.putpixel_mode(position(i, LARGE), VALUES[mode](i), None)
        if between:
            im.load()
        load_all(make(im))
    return median_cycle(cycle, n, warm=2)


def redrawn(side, n=12):
    """A cycle of a new ImageDraw made while the last lives, two far points and its image loaded,
    and the bytes a cycle adds."""
    state = {"im": loaded("RGB", side), "d": None}
    sizes = []

    def cycle(i):
        d = core.ImageDraw(state["im"])
        d.point([(0, 0), (side - 1, side - 1)], VALUES["RGB"](i))
        state["d"], state["im"] = d, d.image
        state["im"].load()
        sizes.append(resident_bytes())
    seconds = median_cycle(cycle, n)
    return seconds, (sizes[-1] - sizes[3]) / (n - 4)


def kept_section():
    small_side = 64
    print("Kept crops: a putpixel and an 8 x 8 crop read and kept, a cycle; 2048^2 over 64^2 (target 3 x + 30 us)")
    print(f"{'cycle':<34} {'64x64 us':>9} {'2048 us':>9} {'ratio':>7} {'of target':>9}  20 kept hold")
    for mode in ("L", "RGB", "RGBA", "I"):
        small, _ = kept_crops(mode, small_side)
        large, held = kept_crops(mode, 2048)
        print(f"{'kept crop ' + mode:<34} {small * 1e6:9.2f} {large * 1e6:9.2f} {large / small:7.2f} "
              f"{large / (3 * small + 30e-6):9.2f}  {held / 2**20:.1f} MiB")
    print()
    print("A putpixel then an image made of it all, evaluated, on 4096^2, against load() between (target 1.25 x + 50 us)")
    print(f"{'cycle':<34} {'load us':>9} {'read us':>9} {'ratio':>7} {'of target':>9}")
    for mode in ("L", "RGB"):
        for name, make in MADE.items():
            between = made_cycle(mode, make, True)
            direct = made_cycle(mode, make, False)
            print(f"{name + ' ' + mode:<34} {between * 1e6:9.0f} {direct * 1e6:9.0f} {direct / between:7.2f} "
                  f"{direct / (1.25 * between + 50e-6):9.2f}")
    print()
    small, _ = redrawn(small_side)
    large, grows = redrawn(LARGE)
    print(f"A new ImageDraw while the last lives, two far points, load(), RGB: 64^2 {small * 1e6:.2f} us, "
          f"4096^2 {large * 1e6:.2f} us, {large / (3 * small + 30e-6):.2f} of target; "
          f"{grows / 2**20:.1f} MiB more a cycle")


def table_sections():
    with_gpu = gpu_device()
    table_section(with_gpu)
    print()
    shape_sections(with_gpu)
    print()
    print(f"{PAIRS} getpixel + putpixel pairs on 2048^2, then load(), against numpy (target within 15 x)")
    print(f"{'mode':<34} {'ours s':>9} {'numpy s':>9} {'ratio':>7} {'of target':>9}")
    for mode in ("P", "PA"):
        ours, theirs = palette_pairs(mode)
        print(f"{mode:<34} {ours:9.4f} {theirs:9.4f} {ours / theirs:7.1f} {ours / (15 * theirs):9.2f}")
    print()
    n, lines, rects = lines_against_rectangles()
    print(f"{n} ImageDraw lines with a read after each on 4096^2 RGB: {lines:.4f} s, rectangles {rects:.4f} s, "
          f"ratio {lines / rects:.2f} ({lines / (3 * rects):.2f} of target)")


def whole_image_rows(cycles):
    for name, (setup, simd, writes) in cycles.items():
        if simd:
            core.enable_backend("simd")
        try:
            small, _ = cycle_loop(name, SMALL)
            large, _ = cycle_loop(name, LARGE)
            same = "same" if (cycle_identity(name, LARGE) if writes else read_identity(name)) else "DIFFERENT"
        finally:
            if simd:
                core.disable_backend("simd")
        print(f"{name:<34} {small * 1e6:9.2f} {large * 1e6:9.2f} {large / small:7.2f} "
              f"{large / (3 * small + 30e-6):9.2f}  {same}", flush=True)


def main():
    if READS_ONLY:
        print(f"{CYCLES} write-and-read cycles a loop; ratios are large over small (target 3 x small + 30 us)")
        print(f"{'cycle':<34} {'64x64 us':>9} {'4096 us':>9} {'ratio':>7} {'of target':>9}  bytes")
        whole_image_rows(READ_CYCLES)
        print()
        chain_section()
        return
    if GPU_ONLY:
        gpu_section()
        return
    if TABLE_ONLY:
        table_sections()
        return
    if PALETTE_ONLY:
        palette_section()
        return
    if PASS_ONLY:
        pass_section()
        return
    if KEPT_ONLY:
        kept_section()
        return
    image = 1920 * 1080 * 4
    print(f"{WRITES} putpixel and {PAIRS} getpixel + putpixel a loop; ratios are large over small (target at most 2)")
    print(f"{'loop':<34} {'64x64 us':>9} {'4096 us':>9} {'ratio':>7}  bytes")
    for read in (False, True):
        for mode in VALUES:
            small = pixel_loop(mode, SMALL, read)
            large = pixel_loop(mode, LARGE, read)
            name = ("getpixel + putpixel " if read else "putpixel ") + mode
            same = "same" if pixel_identity(mode, read) else "DIFFERENT"
            print(f"{name:<34} {small * 1e6:9.2f} {large * 1e6:9.2f} {large / small:7.2f}  {same}")
    print()
    print(f"{WRITES} putpixel a loop into an image a copy shares, over the loop into one held alone (target at "
          "most 2: the first puts are records, until they cost about the copy the next one makes)")
    print(f"{'loop':<34} {'64x64':>9} {'512x512':>9} {'4096':>9}")
    for mode in ("I", "F", "I;16"):
        ratios = [shared_pixel_loop(mode, side) / pixel_loop(mode, side, False) for side in (SMALL, 512, LARGE)]
        print(f"{'putpixel ' + mode + ', a copy held':<34} " + " ".join(f"{r:9.2f}" for r in ratios))
    print()
    print(f"{BOUNDED} bounded writes a loop; of target is 4096 over 3 x 64x64 + 30 us (target at most 1)")
    print(f"{'loop':<34} {'64x64 us':>9} {'4096 us':>9} {'ratio':>7} {'of target':>9}  bytes")
    for name in BOUNDED_WRITES:
        small = bounded_loop(name, SMALL)
        large = bounded_loop(name, LARGE)
        same = "same" if bounded_identity(name) else "DIFFERENT"
        print(f"{name:<34} {small * 1e6:9.2f} {large * 1e6:9.2f} {large / small:7.2f} "
              f"{large / (3 * small + 30e-6):9.2f}  {same}")
    print()
    print(f"{'mosaic':<34} {'ours s':>9} {'numpy s':>9} {'ratio':>7} {'of target':>9}  bytes")
    for mode, side, tile in (("RGB", 4096, 128), ("L", 2048, 32)):
        ours, theirs, same = mosaic(mode, side, tile)
        name = f"{mode} {side}^2 of {(side // tile) ** 2} tiles {tile}^2"
        print(f"{name:<34} {ours:9.4f} {theirs:9.4f} {ours / theirs:7.1f} {ours / (10 * theirs + 0.1):9.2f}  "
              f"{'same' if same else 'DIFFERENT'}")
    print()
    print(f"{LABELS} labels a loop; target: 4096^2 at most 3 x 64^2 + 30 us a call")
    print(f"{'label':<34} {'64x64 us':>9} {'4096 us':>9} {'ratio':>7} {'of target':>9}  bytes")
    for kind in ("text", "bitmap"):
        for mode in LABEL_MODES:
            small = label_loop(kind, mode, SMALL)
            large = label_loop(kind, mode, LARGE)
            same = "same" if label_identity(kind, mode) else "DIFFERENT"
            name = f'{kind} {"Hi" if kind == "text" else "8x8"} {mode}'
            print(f"{name:<34} {small * 1e6:9.2f} {large * 1e6:9.2f} {large / small:7.2f} "
                  f"{large / (3 * small + 30e-6):9.2f}  {same}")
    small, large = labels_on(256), labels_on(LARGE)
    print(f"1,000 labels on RGB: 256^2 {small:.3f} s, 4096^2 {large:.3f} s")
    print()
    print(f"{CYCLES} write-and-evaluate cycles a loop; ratios are large over small (target 3 x small + 30 us)")
    print(f"{'cycle':<34} {'64x64 us':>9} {'large us':>9} {'ratio':>7} {'of target':>9}  bytes")
    for kind, name, side in (("putpixel_mode", "putpixel_mode, load RGB", LARGE),
                             ("paste", "paste 8x8, load RGB 2048^2", 2048),
                             ("alpha_composite", "alpha_composite 16x16, load 2048^2", 2048),
                             ("draw", "ImageDraw point, getpixel RGB", LARGE)):
        small, _ = cycle_loop(kind, SMALL)
        large, _ = cycle_loop(kind, side)
        same = "same" if cycle_identity(kind, side) else "DIFFERENT"
        print(f"{name:<34} {small * 1e6:9.2f} {large * 1e6:9.2f} {large / small:7.2f} "
              f"{large / (3 * small + 30e-6):9.2f}  {same}")
    whole_image_rows(WHOLE_IMAGE_CYCLES)
    print()
    chain_section()
    print()
    palette_section()
    print()
    out = subprocess.run([sys.executable, "-c", TEN_THOUSAND, "10000"], capture_output=True, text=True,
                         env=os.environ, check=True).stdout.split()
    print(f"10,000 sprites on 1920x1080 RGBA: {float(out[0]):.3f} s, peak {int(out[1]) / 2**20:.1f} MiB "
          f"({int(out[1]) / (3 * image):.2f} of three images)")
    print()
    seconds, peak, same = sprites()
    print(f"1,000 sprites on 1920x1080 RGBA: {seconds:.3f} s ({seconds / 0.5:.2f} of 0.5 s), "
          f"peak {peak / 2**20:.1f} MiB ({peak / (3 * image):.2f} of three images), "
          f"bytes {'same' if same else 'DIFFERENT'}")
    print()
    gpu_section()
    print()
    pass_section()
    print()
    kept_section()
    print()
    table_sections()


if __name__ == "__main__":
    main()
