"""The cases of tests/test_write_shortages_table.py and the server that runs them.

A case builds a small graph of writes, then runs one call of it (a read that evaluates, or the
last write itself) on fresh copies of the graph, each with one allocation failing: each site and
occurrence new to the case's scope (the test binary's allocation hook keys each allocation by
its call site) and a few more spread over the call. The call raises MemoryError or gives what it
gives with memory; then, with memory back, every read of the image gives what a copy read with
memory gave, the GPU (where the call used it) is still used, and the process lives. The server
is a fresh process of the test binary (a forked child could not start a GPU runtime its parent
loaded), fed cases one per line; an abort ends only it.
"""

import io
import json
import os
import pathlib
import re
import threading
import traceback

from write_cases import MODES, WRITTEN_AT_ONCE, W, colour, only

from zarvel_rs import _core_parallel as core
import _zarvel_test_images as factory

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "codecs" / "tests" / "fixtures"

# Not square, so a pixel read through a transposed index reads another; the records overlap each
# other, and the boxes they can reach, all together, cover less than the image.
WIDTH, HEIGHT = 128, 96
CROP = (5, 4, 45, 40)

# What the graph is built under, and whether it is then pinned (and read with "cpu" alone).
BACKENDS = {
    "cpu": (("cpu",), False),
    "simd": (("cpu", "simd"), False),
    "gpu": (("cpu", "gpu"), False),
    "simd pinned": (("simd",), True),
    "gpu pinned": (("gpu",), True),
}

BYTES_PER_PIXEL = {"I": 4, "F": 4, "I;16": 2, "I;16L": 2, "I;16B": 2, "I;16N": 2}


def storage_of_modes():
    """Each mode's storage, as the library's one rule from mode to storage names it
    (`compute::mode_storage`), a palette mode's apart: the modes the table holds."""
    text = (ROOT / "library" / "src" / "compute" / "execution.cpp").read_text()
    body = re.search(r"mode_storage\(std::string_view mode\) noexcept \{(.*?)\n\}", text, re.S)
    if body is None:
        raise LookupError("compute::mode_storage is no longer where the table reads the modes")
    storage = {}
    for names, layout in re.findall(r"if \(([^)]*)\)\s*\{?\s*return V::(\w+);", body.group(1)):
        for mode in re.findall(r'mode == "([^"]+)"', names):
            storage[mode] = "palette " + layout if mode.startswith("P") else layout
    return storage


STORAGE = storage_of_modes()


def varied(n, step, first):
    return bytes((k * step + first) % 256 for k in range(n))


def start_bytes(mode):
    """Bytes of a WIDTH x HEIGHT image of `mode` whose pixels all differ from their neighbours."""
    if mode == "1":
        return varied((WIDTH + 7) // 8 * HEIGHT, 37, 11)
    if mode == "F":
        return b"".join(int.to_bytes(0x3F800000 + k * 4099, 4, "little") for k in range(WIDTH * HEIGHT))
    return varied(WIDTH * HEIGHT * BYTES_PER_PIXEL.get(mode, MODES[mode]), 37, 11)


START = {}


def start_image(mode):
    if mode not in START:
        START[mode] = start_bytes(mode)
    im = core.Image.frombytes(mode, (WIDTH, HEIGHT), START[mode])
    im.load()
    return im


def gradient(mode, size, step):
    im = core.Image.frombytes(mode, size, varied(size[0] * size[1] * MODES[mode], step, 40))
    im.load()
    return im


class Operands:
    """What the writes into one image take: inks (translucent where an RGBA drawing blends over
    RGB), overlapping places, and small images, which the writes only read (made once a mode)."""

    made = {}

    @classmethod
    def of(cls, mode):
        if mode not in cls.made:
            cls.made[mode] = cls(mode)
        return cls.made[mode]

    def __init__(self, mode):
        self.mode = mode
        # RGBA ink over RGB blends: the draw is made in that mode.
        self.draw_mode = "RGBA" if mode == "RGB" else None
        self.tile = core.Image.new(mode, (12, 10), colour(mode, 5))
        self.mask = gradient("L", (12, 10), 13)
        # Over the whole image, where an alpha composite is a record of its own (LA and RGBA only).
        self.sprite = gradient(mode, (WIDTH, HEIGHT), 29) if mode in ("LA", "RGBA") else None
        self.alpha = gradient("L", (WIDTH, HEIGHT), 7)
        self.tile.load()

    def ink(self, i):
        if self.draw_mode:
            return (200 - 50 * i, 40 + 60 * i, 90, 70 + 50 * i)
        return colour(self.mode, i + 2)

    def plain_ink(self, i):
        return colour(self.mode, i + 2)

    def new_colour(self, i):
        """A colour new to the palette, which a put grows it with."""
        rgb = (250 - 40 * i, 3 + 50 * i, 127)
        return rgb + (200,) if self.mode == "PA" else rgb

    def spot(self, i):
        return 9 + 4 * i, 8 + 3 * i

    def box(self, i, w=16, h=13):
        x, y = self.spot(i)
        return x, y, x + w, y + h

    def polygon(self, i):
        x, y = self.spot(i)
        return [(x, y), (x + 15, y + 3), (x + 6, y + 14)]

    def outline(self, i):
        o = core.Outline()
        x, y = self.spot(i)
        o.move(x, y)
        o.line(x + 15, y + 2)
        o.curve(x + 12, y + 9, x + 8, y + 14, x + 2, y + 12)
        o.close()
        return o

    def centre(self, i):
        x, y = self.spot(i)
        return x + 8, y + 7


def _line(d, i, o):
    x, y = o.spot(i)
    d.line([(x, y), (x + 14, y + 9), (x + 3, y + 15), (x + 18, y + 3)], o.ink(i), 3, "curve")


# Each write: (the record kind it appends, None where it writes at once; the i-th of three
# overlapping writes into the image or ImageDraw `t`). Named as write_cases names them.
WRITES = {
    "putpixel": ("PutPixel", lambda t, i, o: t.putpixel_mode(o.spot(i % 2), o.plain_ink(i), None)),
    "putdata": ("PutData", lambda t, i, o: t.putdata_formatted([o.plain_ink(i + k) for k in range(60 - 15 * i)],
                                                                1.0, 0.0)),
    "putalpha value": ("PutAlpha", lambda t, i, o: t.putalpha_input(60 + 70 * i)),
    "putalpha image": ("PutAlphaData", lambda t, i, o: t.putalpha_input(W(o.alpha))),
    "paste image": ("Paste", lambda t, i, o: t.paste(W(o.tile), o.box(i, 12, 10), None)),
    "paste colour": ("Paste", lambda t, i, o: t.paste(o.plain_ink(i), o.box(i), None)),
    "paste image, mask": ("Paste", lambda t, i, o: t.paste(W(o.tile), o.box(i, 12, 10), W(o.mask))),
    "paste colour, mask": ("Paste", lambda t, i, o: t.paste(o.plain_ink(i), o.box(i, 12, 10), W(o.mask))),
    "alpha_composite": ("AlphaComposite", lambda t, i, o: t.alpha_composite(o.sprite, (0, 0), (0, 0))),
    "line": ("DrawLine", _line),
    "rectangle": ("DrawRectangle", lambda d, i, o: d.rectangle(o.box(i), o.ink(i), o.ink(i + 1), 2)),
    "rounded_rectangle": ("DrawRoundedRect",
                          lambda d, i, o: d.rounded_rectangle(o.box(i), 4.0, o.ink(i), o.ink(i + 1), 2)),
    "ellipse": ("DrawEllipse", lambda d, i, o: d.ellipse(o.box(i), o.ink(i), o.ink(i + 1), 3)),
    "circle": ("DrawCircle", lambda d, i, o: d.circle(o.centre(i), 7, o.ink(i), o.ink(i + 1), 2)),
    "polygon": ("DrawPolygon", lambda d, i, o: d.polygon(o.polygon(i), o.ink(i), o.ink(i + 1), 4)),
    "regular_polygon": ("DrawPolygon", lambda d, i, o: d.regular_polygon((*o.centre(i), 8), 5, 10.0 * i, o.ink(i),
                                                                         o.ink(i + 1), 2)),
    "shape": ("DrawPolygon", lambda d, i, o: d.shape(o.outline(i), o.ink(i), o.ink(i + 1))),
    "arc": ("DrawArc", lambda d, i, o: d.arc(o.box(i), 20 + 40 * i, 300, o.ink(i), 3)),
    "chord": ("DrawChord", lambda d, i, o: d.chord(o.box(i), 20, 250 + 20 * i, o.ink(i), o.ink(i + 1), 2)),
    "pieslice": ("DrawPieslice", lambda d, i, o: d.pieslice(o.box(i), 20, 250 + 20 * i, o.ink(i), o.ink(i + 1), 2)),
    "point": ("DrawPoint", lambda d, i, o: d.point([o.spot(0), o.spot(i), o.centre(i)], o.ink(i))),
    "bitmap": (None, lambda d, i, o: d.bitmap(o.spot(i), o.mask, o.ink(i))),
    "text": (None, lambda d, i, o: d.text(o.spot(i), "Hi", o.ink(i))),
    "multiline_text": (None, lambda d, i, o: d.multiline_text(o.spot(i), "H\ni", o.ink(i))),
    "putpixel into a drawing's image": ("PutPixel",
                                        lambda t, i, o: t.putpixel_mode(o.spot(i % 2), o.plain_ink(i), None)),
    "putpixel of a new palette colour": ("PutPixel",
                                         lambda t, i, o: t.putpixel_mode(o.spot(i % 2), o.new_colour(i), None)),
}

# Every graph ends in a wide outline over the others, whose masks allocate: a shortage there stops
# a pass after the records before it.
TAIL = [(6, 30), (38, 5), (29, 33)]

# Writes into the image an ImageDraw first hands out, pending over a point it drew; made in the
# modes whose put into a concrete image is written at once (elsewhere "putpixel" appends already).
HANDED = {"putpixel into a drawing's image"}

# Writes made only in the palette modes (a palette colour is a colour elsewhere).
PALETTE_PUTS = {"putpixel of a new palette colour": ("P", "PA")}


def draws(write):
    kind = WRITES[write][0]
    return kind is None or kind.startswith("Draw")


def saved(im):
    """The bytes of a save into memory, in the first format that takes the mode."""
    for format in ("PNG", "TIFF"):
        out = io.BytesIO()
        try:
            im.save(out, format)
        except (OSError, ValueError, KeyError):
            continue
        return out.getvalue()
    raise ValueError("no format saves this mode")


class Graph:
    """One build of a case's graph: the image or ImageDraw written to, and the image its reads
    read (a pin of it where the back end is pinned, read with "cpu" alone)."""

    def __init__(self, write, mode, backend, count, tail=True, pin=True):
        self.names, self.pinned = BACKENDS[backend]
        only(core, self.names)
        o = Operands.of(mode)
        self.target = start_image(mode)
        if write in HANDED:
            d = core.ImageDraw(self.target, o.draw_mode)
            d.point([o.centre(0), o.centre(1)], o.ink(0))
            self.target = d.image
        if draws(write):
            self.target = core.ImageDraw(self.target, o.draw_mode)
            # Handed out and read once, the drawings after it are written where the pixels lie;
            # a pin takes the first image handed out, whose drawings it runs itself.
            if not self.pinned:
                self.target.image.load()
        self.write, self.o, self.pin = write, o, None
        for i in range(count):
            self.write_once(i)
        if tail:
            d = self.target if draws(write) else core.ImageDraw(self.target, o.draw_mode)
            d.polygon(TAIL, None, o.ink(3), 5)
            if not draws(write):
                self.target = d.image
        if pin:
            self.pin_now()

    def write_once(self, i):
        if self.pin is not None:
            self.pin = None
            only(core, self.names)
        WRITES[self.write][1](self.target, i, self.o)

    def pin_now(self):
        if self.pinned:
            self.pin = self.image().lock_active_backend()
            only(core, ("cpu",))

    def image(self):
        """The image read: the pin, a drawing's image (handed out again: a read), or the image."""
        if self.pin is not None:
            return self.pin
        return self.target.image if type(self.target).__name__ == "ImageDraw" else self.target

    def observed(self, pixels):
        """What every read gives now, the write pinned first where the back end pins."""
        if self.pinned and self.pin is None:
            self.pin_now()
        return observe(self.image(), pixels)


def result_of(value):
    return None if type(value).__name__ == "Image" else value


# Each read that evaluates, of a Graph. A drawing's reads go through its image.
READS = {
    "load": lambda g: g.image().load(),
    "getpixel": lambda g: g.image().getpixel_formatted((17, 13)),
    "tobytes": lambda g: g.image().tobytes_unpacked(),
    "getextrema": lambda g: g.image().getextrema_formatted(),
    "save": lambda g: saved(g.image()),
    "image": lambda g: result_of(g.target.image),
    "crop": lambda g: g.image().crop(CROP).tobytes_unpacked(),
}


def reads_of(write, backend):
    return [r for r in READS if r != "image" or (draws(write) and not BACKENDS[backend][1])]


def transposed(xy):
    """The pixel a flat index taken as x * HEIGHT + y names."""
    k = xy[0] * HEIGHT + xy[1]
    return k % WIDTH, k // WIDTH


def telling_pixels(im):
    """Up to four pixels of the written area whose values differ from those at their transposed
    indices, so a read through the wrong index shows."""
    found = []
    for y in range(6, 36, 3):
        for x in range(6, 42, 3):
            if im.getpixel_formatted((x, y)) != im.getpixel_formatted(transposed((x, y))):
                found.append((x, y))
                if len(found) == 4:
                    return found
    return found


# Modes whose bytes are their pixels' samples, one byte each: the pixel at (x, y) is read back
# from the bytes too, so the telling pixels are checked against something getpixel did not give.
BYTE_SAMPLES = {"L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3, "RGBA": 4}


class Disagreement(Exception):
    """Two reads of one image disagree."""


def observe(im, pixels):
    """What every read of `im` must give: mode, size, bytes, the telling pixels, a palette."""
    data = im.tobytes_unpacked()
    got = [im.getpixel_formatted(p) for p in pixels]
    seen = [im.mode, list(im.size), data, got]
    if im.mode in ("P", "PA"):
        seen.append(im.getpalette_with_input("RGB"))
    n = BYTE_SAMPLES.get(im.mode)
    if n is not None:
        at = [(y * WIDTH + x) * n for x, y in pixels]
        from_bytes = [data[k] if n == 1 else tuple(data[k:k + n]) for k in at]
        if got != from_bytes:
            raise Disagreement(f"getpixel gives {got} at {pixels} where the bytes hold {from_bytes}")
    return seen


def outcome(call):
    try:
        return call()
    except Exception as e:
        return e


def described(value):
    if isinstance(value, BaseException):
        return f"{type(value).__name__}: {value}"
    if isinstance(value, (bytes, bytearray)):
        return f"{len(value)} bytes"
    return repr(value)[:120]


def difference(got, want):
    """A short account of how an observation differs from the reference."""
    if isinstance(got, BaseException):
        return "raised " + described(got)
    names = ["mode", "size", "bytes", "telling pixels", "palette"]
    for name, a, b in zip(names, got, want):
        if a == b:
            continue
        if isinstance(a, bytes) and isinstance(b, bytes) and len(a) == len(b):
            wrong = [k for k in range(len(a)) if a[k] != b[k]]
            return f"{len(wrong)} of {len(a)} bytes differ, the first at {wrong[0]}"
        return f"{name} {described(a)}, expected {described(b)}"
    return "differs"


def device_bytes():
    return factory.counters()["device_bytes"]


PROBE = None


def gpu_still_used():
    """Whether a small batch the GPU admits, pinned to it, still runs on the device (unpinned,
    a device slower than the host leaves it on the host)."""
    global PROBE
    before = core.active_backends()
    only(core, ("gpu",))
    try:
        if PROBE is None:
            PROBE = core.Image.new("L", (64, 48), 3)
            PROBE.load()
        moved = device_bytes()
        core.chops_invert(PROBE).lock_active_backend().tobytes_unpacked()
        return device_bytes() > moved
    except Exception:
        return False
    finally:
        only(core, before)


# A sampled call fails the occurrences NEW to its scope and STOPS more allocations, spread over
# it, on the host's back ends (the GPU's reads are slow, and its road the same for every write).
# The sanitized build, three times slower, fails each site's first occurrence and runs a case in
# every SANITIZED_SHARE.
NEW = ("first",) if factory.sanitized() else ("first", "second", "last")
STOPS = 0 if factory.sanitized() else 2
SANITIZED_SHARE = 4


# Where a sampled call's further failures fall, as shares of its allocations: in a pass over the
# graphs here, about where the wide outline at the end runs (after every record before it was
# written), and where the second record runs.
STOP_POINTS = (0.85, 0.4)

# (scope, site, occurrence) whose allocation some trial of this table has failed, in this process
# or in the servers before it: a sampled case fails only those new to their scope, and its stops.
COVERED = set()


def trials_of(keys, scope, full, stops):
    """The trials of a call whose allocations were made at the sites `keys`, in order: each (a
    site, its occurrence to fail, the allocation's place in the call). Of each site, the first
    occurrence, the second (a later record of the same kind, after the first was applied) and the
    last: all of them where the sweep is full, else those new to `scope` and `stops` more, spread
    over the call (each stopping a pass at another record)."""
    count = {}
    for key in keys:
        count[key] = count.get(key, 0) + 1
    seen = {}
    candidates = []
    for place, key in enumerate(keys, 1):
        k = seen[key] = seen.get(key, 0) + 1
        which = "first" if k == 1 else "second" if k == 2 else "last" if k == count[key] else None
        if which:
            candidates.append((key, k, place, which))
    if full:
        chosen = candidates
    else:
        chosen = [c for c in candidates if c[3] in NEW and (scope, c[0], c[3]) not in COVERED]
        rest = [c for c in candidates if c not in chosen]
        for at in STOP_POINTS[:stops]:
            if rest:
                chosen.append(min(rest, key=lambda c: abs(c[2] - at * len(keys))))
                rest.remove(chosen[-1])
    COVERED.update((scope, key, which) for key, _, _, which in chosen)
    return sorted(((key, k, place) for key, k, place, _ in chosen), key=lambda c: c[2])


def sites_of(call):
    """Runs `call` once, recording the sites of its allocations: its outcome and the sites."""
    factory.record_allocation_sites(True)
    try:
        got = outcome(call)
    finally:
        factory.record_allocation_sites(False)
    return got, factory.allocation_sites()


def failing(key, k, call):
    """Runs `call` with the k-th allocation at site `key` failing; (its outcome, whether it failed)."""
    factory.fail_allocation_at_site(key, k)
    try:
        got = outcome(call)
    finally:
        failed = factory.allocation_failed()
    return got, failed


def trials(label, keys, scope, full, stops):
    """(where, site, occurrence) of each planned trial of a call that allocated at `keys`, each
    noted before it runs."""
    for key, k, place in trials_of(keys, scope, full, stops):
        where = f"{label}, allocation {place} of {len(keys)}"
        note(where)
        yield where, key, k


def check_call(got, reference):
    """A problem with what a call short of memory gave, or None."""
    if isinstance(got, MemoryError):
        return None
    if isinstance(got, BaseException) and not (isinstance(reference, BaseException) and type(got) is type(reference)):
        return "raised " + described(got)
    if not isinstance(got, BaseException) and got != reference:
        return f"gave {described(got)}, expected {described(reference)}"
    return None


# The cases.

def plan(write, mode, backend):
    """How the case of (write, mode, backend) runs: whether it sweeps in full, the reads it makes,
    the scope in which a site counts as new, and how many more allocations of each call fail;
    None where the case does not run. Each case makes one read, each read in turn (all of them,
    and every allocation, with ZARVEL_SHORTAGE_SWEEP=full); a site is new to its back end and the
    mode's storage (what a failure must give back differs by it), on the GPU to its back end (the
    device's road is the same for every mode)."""
    if (write in HANDED and mode not in WRITTEN_AT_ONCE) or mode not in PALETTE_PUTS.get(write, (mode,)):
        return None
    w, m, b = list(WRITES).index(write), list(MODES).index(mode), list(BACKENDS).index(backend)
    reads = reads_of(write, backend)
    gpu = "gpu" in backend
    scope = (backend,) if gpu else (backend, STORAGE[mode])
    if os.environ.get("ZARVEL_SHORTAGE_SWEEP") == "full":
        return True, reads, scope, 0
    if factory.sanitized() and (w + m + b) % SANITIZED_SHARE:
        return None
    return False, [reads[(w + 3 * m + b) % len(reads)]], scope, 0 if gpu else STOPS


def note(text):
    """Tells the table, through this process's error output, what runs now: an abort names it."""
    os.write(2, f"shortage trial: {text}\n".encode())


DEVICE = None


def device_here():
    """Whether this process has a GPU device (none without a runtime or an adapter; CI has one)."""
    global DEVICE
    if DEVICE is None:
        DEVICE = gpu_still_used()
    return DEVICE


def write_case(write, mode, backend):
    """The planned reads, then the last write, short of memory at allocation sites in turn."""
    planned = plan(write, mode, backend)
    if planned is None:
        return []
    full, reads, scope, stops = planned
    failures = []
    if "gpu" in backend and not device_here() and os.environ.get("CI") == "true":
        return [f"{write} {mode} on {backend}: no GPU device in CI"]

    def name(what):
        return f"{write} [{WRITES[write][0] or 'eager'}] {mode} on {backend}, {what}"

    def counted(g, call):
        """Runs `call` on the graph `g`: what it gives, the sites it allocated at, and whether it
        used the device."""
        moved = device_bytes()
        expected, keys = sites_of(lambda: call(g))
        return expected, keys, device_bytes() > moved

    def sweep(what, count, build, call, scope, check):
        """Runs `call` on new graphs `build` makes with its planned allocations failing in turn;
        `check(graph, outcome, expected)` tells what is wrong after each. False once the GPU is
        lost (a call that used the device must leave it in use)."""
        expected, keys, on_device = count
        if isinstance(expected, BaseException):
            return True  # a call the mode does not take
        for where, key, k in trials(name(what), keys, scope, full, stops):
            g = build()
            got, failed = failing(key, k, lambda: call(g))
            if not failed:
                continue
            problem = check_call(got, expected) or check(g, got, expected)
            if problem:
                failures.append(f"{where}: {problem}")
            if on_device and not gpu_still_used():
                failures.append(f"{where}: the GPU is no longer used")
                return False
        return True

    # Each read: raising MemoryError or not, it then reads what it reads with memory, and so does
    # every other read, as the first graph read with memory does.
    def graph():
        return Graph(write, mode, backend, 3)

    def read_right(read):
        def check(g, got, expected):
            # The read again (on the GPU, where a read is slow, what every read gives shows it).
            again = expected if "gpu" in backend else outcome(lambda: READS[read](g))
            if isinstance(again, BaseException) or again != expected:
                return (f"{'raised MemoryError' if isinstance(got, MemoryError) else 'succeeded'}, then the read "
                        f"gives {described(again)}, expected {described(expected)}")
            seen = outcome(lambda: g.observed(pixels))
            return None if seen == want else "then reads " + difference(seen, want)
        return check

    # A graph read once with memory first: what every read must give, and what a read makes only
    # the first time (a shader compiled, a table made) is not counted as the reads' allocations.
    try:
        g = graph()
        outcome(lambda: READS[reads[0]](g))
        pixels = telling_pixels(g.image())
        want = g.observed(pixels)
    except Disagreement as e:
        return [f"{write} {mode} on {backend}, with memory: {e}"]
    except (ValueError, TypeError, OSError, NotImplementedError):
        return failures  # a graph the mode or back end does not take
    for read in reads:
        if not sweep(f"read {read}", counted(graph(), READS[read]), graph, READS[read], scope, read_right(read)):
            return failures

    # The write itself: raising, it leaves the image as the two before it left it; tried again, it
    # writes once. On the host's back ends: a write runs there whatever runs the reads.
    made = {}

    def observed(count):
        if count not in made:
            made[count] = outcome(lambda: Graph(write, mode, backend, count, False).observed(pixels))
        return made[count]

    def written(g, got, _):
        before, after = observed(2), observed(3)
        if not isinstance(got, MemoryError):
            seen = outcome(lambda: g.observed(pixels))
            return None if seen == after else "succeeded, then reads " + difference(seen, after)
        seen = outcome(lambda: g.observed(pixels))
        if seen != before:
            return "raised MemoryError, then reads " + difference(seen, before)
        again = outcome(lambda: g.write_once(2))
        if isinstance(again, BaseException):
            return "written again after MemoryError, raised " + described(again)
        seen = outcome(lambda: g.observed(pixels))
        return None if seen == after else "written again after MemoryError, reads " + difference(seen, after)

    def two_written():
        return Graph(write, mode, backend, 2, False, False)

    def write_last(g):
        g.write_once(2)

    if "gpu" not in backend:
        # What a write allocates is its own whatever the mode: new to its back end.
        sweep("the write", counted(two_written(), write_last), two_written, write_last, (backend, "write", write),
              written)
    return failures


def decode_case(fixture):
    """An opened file, opened and then decoded short of memory at each allocation site in turn."""
    data = (FIXTURES / fixture).read_bytes()
    only(core, ("cpu",))

    def opened():
        return core.Image.open(io.BytesIO(data))

    def seen(im):
        return [im.mode, list(im.size), im.tobytes_unpacked()]

    want = seen(opened())
    failures = []
    for what in ("open", "decode"):
        im = opened()
        call = opened if what == "open" else im.tobytes_unpacked
        _, keys = sites_of(call)
        for where, key, k in trials(f"{fixture}, {what}", keys, ("decode", fixture, what), True, 0):
            im = opened()
            call = opened if what == "open" else im.tobytes_unpacked
            got, failed = failing(key, k, call)
            if not failed:
                continue
            if what == "open":
                problem = None if type(got).__name__ == "Image" else check_call(got, None)
                im = got if problem is None and not isinstance(got, MemoryError) else opened()
            else:
                problem = check_call(got, want[2])
            if problem is None:
                after = outcome(lambda: seen(im))
                if after != want:
                    problem = "then reads " + difference(after, want)
            if problem:
                failures.append(f"{where}: {problem}")
    return failures


# The instances whose methods are called, by class name.
def receivers():
    im = core.Image.new("RGB", (4, 4), 0)
    im.load()
    return {
        "Image": im,
        "ImageDraw": core.ImageDraw(im),
        "Outline": core.Outline(),
        "ImageFont": core.ImageFont.load_default(),
        "VekFont": core.VekFont.load_default(),
        "ImagePointTransform": core.ImagePointTransform(1.0, 0.0),
        "Iterator": core.Iterator(im),
    }


def callables():
    """(owner, name) of every callable the module offers: its functions and classes ("module"),
    and the methods of the receivers (the classes left out take a device or a batch)."""
    found = [("module", name) for name in dir(core)
             if not name.startswith("_") and callable(getattr(core, name))
             and not (isinstance(getattr(core, name), type) and issubclass(getattr(core, name), BaseException))]
    for owner, receiver in receivers().items():
        found += [(owner, name) for name in dir(receiver)
                  if not name.startswith("__") and callable(getattr(receiver, name))]
    return found


def signature_of(f):
    """The parameters of `f` as (name, required), without self; None where it has no text."""
    text = getattr(f, "__text_signature__", None)
    if not text:
        return None
    params = []
    for item in text.strip("()").split(","):
        item = item.strip()
        if not item or item.startswith("$") or item in ("*", "/") or item.startswith("*"):
            continue
        name, _, default = item.partition("=")
        params.append((name.strip(), not default))
    return params


IMAGE_PARAMETER = ("image", "image1", "image2", "im", "mask", "bitmap")


def binding_case(owner, name):
    """A callable given arguments it refuses (too many, an unknown keyword, none where some are
    needed, a number for an image), short of memory at each allocation site in turn: it raises
    what it raises with memory, or MemoryError."""
    only(core, ("cpu",))
    made = receivers()
    f = getattr(core, name) if owner == "module" else getattr(made[owner], name)
    params = signature_of(f)
    forms = {"too many": ((None,) * (len(params or ()) + 1), {}), "unknown keyword": ((), {"zz_unknown": 1})}
    if params and any(required for _, required in params):
        forms["none"] = ((), {})
    if params and any(p in IMAGE_PARAMETER for p, _ in params):
        forms["not an image"] = (tuple(7 if p in IMAGE_PARAMETER else None for p, required in params
                                       if required or p in IMAGE_PARAMETER), {})
    failures = []
    for form, (args, kwargs) in forms.items():
        def call():
            return f(*args, **kwargs)
        outcome(call)  # once before counting: what a first call makes once is not the binding's
        expected = outcome(call)
        _, keys = sites_of(call)
        for where, key, k in trials(f"{owner}.{name} given {form}", keys, ("binding",), True, 0):
            got, failed = failing(key, k, call)
            problem = failed and check_call(got, expected)
            if problem:
                failures.append(f"{where}: {problem}")
    return failures


def thread_case(read):
    """A new thread whose first call is a read, short of memory at each allocation site in turn
    (the C library's registration of a thread-local destructor counts as one)."""
    write, mode, backend = "polygon", "RGB", "cpu"

    def in_a_new_thread(call):
        box = []
        t = threading.Thread(target=lambda: box.append(outcome(call)))
        t.start()
        t.join()
        return box[0]

    reference = Graph(write, mode, backend, 3)
    pixels = telling_pixels(reference.image())
    want = reference.observed(pixels)
    g = Graph(write, mode, backend, 3)
    expected, keys = sites_of(lambda: in_a_new_thread(lambda: READS[read](g)))
    failures = []
    for where, key, k in trials(f"a new thread's read {read}", keys, ("thread",), False, STOPS):
        g = Graph(write, mode, backend, 3)
        got, failed = failing(key, k, lambda: in_a_new_thread(lambda: READS[read](g)))
        if not failed:
            continue
        problem = check_call(got, expected)
        if problem is None:
            seen = outcome(lambda: in_a_new_thread(lambda: g.observed(pixels)))
            if seen != want:
                problem = "then reads " + difference(seen, want)
        if problem:
            failures.append(f"{where}: {problem}")
    return failures


CASES = {"write": write_case, "decode": decode_case, "binding": binding_case, "thread": thread_case}


def run(case):
    kind = case.pop("case")
    try:
        return CASES[kind](**case)
    except Exception:
        return [f"{kind} {case}: the case itself raised\n{traceback.format_exc()}"]


def serve(fds):
    """Runs the cases read from the first of the descriptors `fds` ("in,out"), one JSON object a
    line, and answers each on the second with a JSON object on a line: its failures, and the
    (scope, site, occurrence) it covered first. A case "covered" hands on those of servers before."""
    fd_in, fd_out = (int(fd) for fd in fds.split(","))
    with os.fdopen(fd_in, "r") as cases, os.fdopen(fd_out, "w") as answers:
        for line in cases:
            case = json.loads(line)
            if case["case"] == "covered":
                COVERED.update((tuple(scope), key, which) for scope, key, which in case["pairs"])
                continue
            known = set(COVERED)
            failures = run(case)
            answers.write(json.dumps({"failures": failures, "covered": [list(p) for p in COVERED - known]}) + "\n")
            answers.flush()
