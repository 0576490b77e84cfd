"""The writes and reads whose costs tests/test_write_costs_table.py counts and
bench/write_costs.py times: every write that appends a record writing into its input, every
ImageDraw call, the palette's writes, a put into the image an ImageDraw hands out after each of its
calls, shapes whose box is large and whose pixels are few, every mode, and every read that
evaluates. Needs only the module.
"""

import io
import struct
from typing import Callable, NamedTuple, Optional

# Every mode an image can be made in, with its bands.
MODES = {
    "1": 1, "L": 1, "P": 1, "I": 1, "F": 1, "I;16": 1, "I;16L": 1, "I;16B": 1, "I;16N": 1,
    "LA": 2, "La": 2, "PA": 2,
    "RGB": 3, "YCbCr": 3, "HSV": 3, "LAB": 3,
    "RGBA": 4, "RGBa": 4, "RGBX": 4, "CMYK": 4,
}

# Images opened from a file in memory, each read first by the write: "<mode> <format>" names the
# mode saved in the format.
OPENED = ("P PNG", "P GIF", "P TIFF", "P BMP", "L JPEG")

# A mode of each storage layout.
LAYOUTS = ("1", "L", "P", "LA", "PA", "RGB", "RGBA", "I", "F", "I;16")

# The modes whose put into a concrete image is written at once; into a pending one it appends.
WRITTEN_AT_ONCE = ("I", "F", "I;16", "I;16L", "I;16B", "I;16N")

# The back ends a row runs on, as the active sets that pick them ("gpu" unpinned).
BACKENDS = {"cpu": ("cpu",), "simd": ("cpu", "simd"), "gpu": ("cpu", "gpu")}


def colour(mode, i):
    """A value of `mode` that changes with i."""
    if mode == "1":
        return 255 * (i % 2)
    if mode == "F":
        return i * 0.5 + 0.25
    if mode == "I":
        return i * 1000 - 7
    if mode.startswith("I;16"):
        return i * 31 % 65536
    n = MODES[mode]
    return i % 256 if n == 1 else tuple((i * (k + 3) + 40 * k) % 256 for k in range(n))


class W:
    """An image argument as the wrapper package passes it."""

    def __init__(self, im):
        self._rust_image = im


PAINT = 16  # the side of a square that holds any small write here


class Operands:
    """What the writes into one image take besides it: its mode and side, and small images."""

    def __init__(self, core, mode, side):
        self.core, self.mode, self.side = core, mode, side
        self.tile = core.Image.new(mode, (8, 8), colour(mode, 5))
        self.mask = core.Image.frombytes("L", (8, 8), bytes(k * 4 for k in range(64)))
        self.sprite = core.Image.frombytes("RGBA", (8, 8), bytes((k * 7) % 256 for k in range(256)))
        self.alpha = core.Image.new("L", (side, side), 99)
        for im in (self.tile, self.mask, self.sprite, self.alpha):
            im.load()
        self.kept = []  # images a read made of the image, kept across the writes after it

    def ink(self, i):
        return colour(self.mode, i)

    def spot(self, i):
        """Spread places that keep a small write inside the image."""
        return 4 + (i * 37) % (self.side - PAINT - 8), 4 + (i * 53) % (self.side - PAINT - 8)

    def box(self, i, side=8):
        x, y = self.spot(i)
        return x, y, x + side, y + side

    def polygon(self, i):
        x, y = self.spot(i)
        return [(x, y), (x + 9, y + 2), (x + 4, y + 10)]

    def outline(self, i):
        o = self.core.Outline()
        (x, y), *rest = self.polygon(i)
        o.move(x, y)
        for x, y in rest:
            o.line(x, y)
        o.close()
        return o

    def centre(self, i):
        x, y = self.spot(i)
        return x + 6, y + 6

    def corners(self):
        """The image's corner pixels, top left and bottom right."""
        return 0, 0, self.side - 1, self.side - 1

    def frame(self):
        s = self.side - 1
        return [(0, 0), (s, 0), (s, s), (0, s)]

    def sliver(self):
        """A triangle from corner to corner, 4 pixels across at its widest: a wide outline of it paints
        about 3 pixels a row, each written by the strokes of both long edges."""
        s = self.side - 1
        return [(0, 0), (s, s), (0, 4)]

    def palette(self, i):
        """768 palette bytes that change with i."""
        return bytes((k * 7 + i * 13) % 256 for k in range(768))

    def new_colour(self, i):
        """A colour new to the palette of any image here, as the mode puts it."""
        rgb = (250 - i % 200, 3 + i % 200, 127)
        return rgb + (200,) if self.mode == "PA" else rgb


def _line(d, i, o):
    x, y = o.spot(i)
    d.line([(x, y), (x + 9, y + 5)], o.ink(i), 1, None)


def square(side):
    """Pixels a side x side square holds."""
    return lambda image_side: side * side


def across(n):
    """Pixels n lines across the image hold."""
    return lambda image_side: n * image_side


class Handed:
    """An image ImageDraws draw on in turn: each write makes a new ImageDraw over it, which then
    holds it alone, draws, and puts into the image the ImageDraw hands out while it lives; that
    image goes on."""

    def __init__(self, core, image):
        self.core, self.image = core, image

    def put_after(self, drawing, i, o):
        image, self.image = self.image, None
        d = self.core.ImageDraw(image)
        del image
        drawing(d, i, o)
        self.image = d.image
        self.image.putpixel_mode(o.spot(i + 1), o.ink(i + 1), None)
        return self.image


class Redrawn:
    """An image each write draws on through a new ImageDraw, made while the last one lives and
    holds the list it handed out; the image the new one hands out goes on."""

    def __init__(self, core, image):
        self.core, self.image, self.draw = core, image, None

    def draw_anew(self, drawing, i, o):
        d = self.core.ImageDraw(self.image)
        drawing(d, i, o)
        self.draw, self.image = d, d.image


class Write(NamedTuple):
    kind: Optional[str]  # the record kind it appends, or None where it writes at once
    call: Callable  # the i-th write into the image, ImageDraw or Handed `t`, given the operands `o`
    paint: Optional[Callable]  # the pixels it touches at most on an image of a side; None: the whole image
    method: str  # the Image or ImageDraw method it calls
    draws: bool = False  # whether it goes through an ImageDraw
    modes: Optional[tuple] = None  # the modes and opened files it is made on; None: every mode
    handed: bool = False  # whether it writes into a Handed image
    redrawn: bool = False  # whether it draws on a Redrawn image


def drawing(kind, call, paint, method=None, modes=None):
    return Write(kind, call, paint, method, True, modes)


# Each write, named as the call it makes (an ImageDraw call as its method), or for the shape or
# value it writes where its method has a row already.
WRITES = {
    "putpixel": Write("PutPixel", lambda t, i, o: t.putpixel_mode(o.spot(i), o.ink(i), None), square(1),
                      "putpixel_mode"),
    # A file this engine saved holds a full palette: a new colour takes an index no pixel holds.
    "putpixel of a new palette colour": Write(
        "PutPixel", lambda t, i, o: t.putpixel_mode(o.spot(i), o.new_colour(i), None), square(1), "putpixel_mode",
        modes=("P", "PA", "P PNG", "P GIF")),
    "putdata": Write("PutData", lambda t, i, o: t.putdata_formatted([o.ink(i + k) for k in range(16)], 1.0, 0.0),
                     square(PAINT), "putdata_formatted"),
    "putalpha value": Write("PutAlpha", lambda t, i, o: t.putalpha_input(i % 256), None, "putalpha_input"),
    "putalpha image": Write("PutAlphaData", lambda t, i, o: t.putalpha_input(W(o.alpha)), None, "putalpha_input"),
    "paste image": Write("Paste", lambda t, i, o: t.paste(W(o.tile), o.box(i), None), square(PAINT), "paste"),
    "paste colour": Write("Paste", lambda t, i, o: t.paste(o.ink(i), o.box(i), None), square(PAINT), "paste"),
    "paste image, mask": Write("Paste", lambda t, i, o: t.paste(W(o.tile), o.box(i), W(o.mask)), square(PAINT),
                               "paste"),
    "paste colour, mask": Write("Paste", lambda t, i, o: t.paste(o.ink(i), o.box(i), W(o.mask)), square(PAINT),
                                "paste"),
    "alpha_composite": Write("AlphaComposite", lambda t, i, o: t.alpha_composite(o.sprite, o.spot(i), (0, 0)),
                             square(PAINT), "alpha_composite"),
    "putpalette": Write(None, lambda t, i, o: t.putpalette(o.palette(i), "RGB"), square(0), "putpalette",
                        modes=("P", "PA", "L", "LA") + OPENED),
    "line": drawing("DrawLine", _line, square(PAINT)),
    "rectangle": drawing("DrawRectangle", lambda d, i, o: d.rectangle(o.box(i, 9), o.ink(i), None, 1), square(PAINT)),
    "rounded_rectangle": drawing("DrawRoundedRect",
                                 lambda d, i, o: d.rounded_rectangle(o.box(i, 10), 3.0, o.ink(i), None, 1),
                                 square(PAINT)),
    "ellipse": drawing("DrawEllipse", lambda d, i, o: d.ellipse(o.box(i, 9), o.ink(i), None, 1), square(PAINT)),
    "circle": drawing("DrawCircle", lambda d, i, o: d.circle(o.centre(i), 4, o.ink(i), None, 1), square(PAINT)),
    "polygon": drawing("DrawPolygon", lambda d, i, o: d.polygon(o.polygon(i), o.ink(i), None, 1), square(PAINT)),
    "regular_polygon": drawing("DrawPolygon",
                               lambda d, i, o: d.regular_polygon((*o.centre(i), 5), 5, 10.0, o.ink(i), None, 1),
                               square(PAINT)),
    "shape": drawing("DrawPolygon", lambda d, i, o: d.shape(o.outline(i), o.ink(i), None), square(PAINT)),
    "arc": drawing("DrawArc", lambda d, i, o: d.arc(o.box(i, 10), 20, 250, o.ink(i), 1), square(PAINT)),
    "chord": drawing("DrawChord", lambda d, i, o: d.chord(o.box(i, 10), 20, 250, o.ink(i), None, 1), square(PAINT)),
    "pieslice": drawing("DrawPieslice", lambda d, i, o: d.pieslice(o.box(i, 10), 20, 250, o.ink(i), None, 1),
                        square(PAINT)),
    "point": drawing("DrawPoint", lambda d, i, o: d.point([o.spot(i)], o.ink(i)), square(1)),
    "bitmap": drawing(None, lambda d, i, o: d.bitmap(o.spot(i), o.mask, o.ink(i)), square(PAINT)),
    "text": drawing(None, lambda d, i, o: d.text(o.spot(i), "Hi", o.ink(i)), square(PAINT)),
    "multiline_text": drawing(None, lambda d, i, o: d.multiline_text(o.spot(i), "H\ni", o.ink(i)), square(PAINT)),
    # Shapes whose box is the image and whose pixels are few, and wide outlines small and across
    # the image, in a mode of each layout ("F" draws no polygon outline).
    "line corner to corner": drawing("DrawLine", lambda d, i, o: d.line(o.corners(), o.ink(i), 1, None), across(1),
                                     "line", LAYOUTS),
    "rectangle outline of the image": drawing(
        "DrawRectangle", lambda d, i, o: d.rectangle(o.corners(), None, o.ink(i), 1), across(4), "rectangle", LAYOUTS),
    "ellipse outline of the image": drawing(
        "DrawEllipse", lambda d, i, o: d.ellipse(o.corners(), None, o.ink(i), 1), across(4), "ellipse", LAYOUTS),
    "polygon outline of the image": drawing(
        "DrawPolygon", lambda d, i, o: d.polygon(o.frame(), None, o.ink(i), 1), across(4), "polygon", LAYOUTS),
    "arc of the image": drawing("DrawArc", lambda d, i, o: d.arc(o.corners(), 10, 350, o.ink(i), 1), across(4),
                                "arc", LAYOUTS),
    "points at opposite corners": drawing(
        "DrawPoint", lambda d, i, o: d.point([(0, 0), (o.side - 1, o.side - 1)], o.ink(i)), square(2), "point", LAYOUTS),
    "polygon outline of width 3": drawing(
        "DrawPolygon", lambda d, i, o: d.polygon(o.polygon(i), None, o.ink(i), 3), square(PAINT), "polygon",
        tuple(m for m in LAYOUTS if m != "F")),
    "polygon outline of width 5 across the image": drawing(
        "DrawPolygon", lambda d, i, o: d.polygon(o.sliver(), None, o.ink(i), 5), across(6), "polygon",
        tuple(m for m in LAYOUTS if m != "F")),
}
for _name, _write in WRITES.items():
    if _write.method is None:
        WRITES[_name] = _write._replace(method=_name)


def _put_after(drawing):
    return Write("PutPixel", lambda h, i, o: h.put_after(drawing.call, i, o),
                 lambda side: drawing.paint(side) + 1, "putpixel_mode",
                 modes=tuple(m for m in WRITTEN_AT_ONCE if m in (drawing.modes or MODES)), handed=True)


# A put into the image an ImageDraw hands out after each of its calls (one row a call), in the
# modes whose put into a concrete image is written at once: the image is pending after a shape and
# concrete after a label, shared with the ImageDraw while it lives.
WRITES.update({f"putpixel after {name}": _put_after(w) for name, w in list(WRITES.items())
               if w.draws and name == w.method})

# Drawings through a new ImageDraw each, made while the last one lives, in a mode of each layout.
WRITES.update({f"{name} by a new ImageDraw while the last lives": Write(
    w.kind, lambda r, i, o, w=w: r.draw_anew(w.call, i, o), w.paint, w.method, True, LAYOUTS, redrawn=True)
    for name, w in WRITES.items() if name in ("points at opposite corners", "line")})

# ImageDraw's methods that only measure.
MEASURES = {"textbbox", "multiline_textbbox", "textlength"}


def draws(name):
    """Whether the write goes through an ImageDraw."""
    return WRITES[name].draws


def modes_of(write):
    """The modes, and opened files, the write is made on."""
    return WRITES[write].modes or tuple(MODES)


def image_of(target):
    # Asked once: reading a drawing's `image` is itself a read that evaluates.
    return target.image if type(target).__name__ in ("ImageDraw", "Handed", "Redrawn") else target


def save(im, format=None):
    """Saves into memory as `format`, or in the first format that takes the mode."""
    for f in (format,) if format else ("PNG", "TIFF"):
        try:
            im.save(io.BytesIO(), f)
            return
        except (OSError, ValueError, KeyError):
            if format:
                raise
    raise ValueError("no format saves this mode")


# Modes of every layout a codec writes: what each format's save is read in besides "save".
SAVED = ("1", "L", "P", "RGB", "RGBA")


class Read(NamedTuple):
    call: Callable  # the read of the image or ImageDraw `t` after the i-th write
    seen: Optional[Callable]  # the pixels it touches on an image of a side; None: the whole image
    # Whether what it allocates follows the image's size alone: a GIF's quantiser allocates by the
    # colours the picture holds, which each write changes.
    sized: bool = True
    modes: Optional[tuple] = None  # the modes it reads; None: every mode
    # The back ends it is read on; None: every one. The reads that make images of the whole image
    # write the pending writes first on one road whatever the back end, so the CPU's shows it.
    backends: Optional[tuple] = None


def _copied(t, i, o):
    """A copy held while the written image is read."""
    held = image_of(t).copy()
    image_of(t).getpixel_formatted(o.spot(i))
    del held


def _crop(t, i, o):
    x, y = o.spot(i)
    image_of(t).crop((x, y, x + 8, y + 8)).tobytes_unpacked()


def _kept_crop(t, i, o):
    x, y = o.spot(i)
    o.kept.append(image_of(t).crop((x, y, x + 8, y + 8)))
    o.kept[-1].tobytes_unpacked()


def _derived(make, keep):
    """A read that makes images of the image (`make(image, operands)`) and reads a pixel of each;
    with `keep`, kept across the writes after it."""
    def read(t, i, o):
        made = make(image_of(t), o)
        for im in made if isinstance(made, list) else [made]:
            im.getpixel_formatted((0, 0))
            if keep:
                o.kept.append(im)
    return read


# Reads that make images of the whole image, and whether the images are kept: a band of a one-band
# image is a copy of it, which a write then leaves as it was.
DERIVED = {
    "split": (lambda im, o: im.split(), False),
    "getchannel": (lambda im, o: im.getchannel(0), False),
    "point": (lambda im, o: im.point([255 - k % 256 for k in range(256 * len(im.getbands()))], None), True),
    "transpose": (lambda im, o: im.transpose(0), True),
    "convert": (lambda im, o: im.convert("RGB" if im.mode == "RGBA" else "RGBA"), True),
    "resize": (lambda im, o: im.resize((o.side // 2, o.side // 2), 0), True),
    "filter": (lambda im, o: im.max_filter(3), True),
    "chops_invert": (lambda im, o: o.core.chops_invert(im), True),
}


# Each read that evaluates. A drawing's reads go through its `image`; "image" alone is the drawing's.
READS = {
    "load": Read(lambda t, i, o: image_of(t).load(), square(0)),
    "getpixel": Read(lambda t, i, o: image_of(t).getpixel_formatted(o.spot(i)), square(1)),
    "crop": Read(_crop, square(8)),
    "copy": Read(_copied, square(1)),
    "image": Read(lambda d, i, o: d.image, square(0)),
    "tobytes": Read(lambda t, i, o: image_of(t).tobytes_unpacked(), None),
    "getextrema": Read(lambda t, i, o: image_of(t).getextrema_formatted(), None),
    "save": Read(lambda t, i, o: save(image_of(t)), None),
    **{f"save {f}": Read(lambda t, i, o, f=f: save(image_of(t), f), None, f != "GIF", SAVED)
       for f in ("TIFF", "BMP", "GIF")},
    "kept crop": Read(_kept_crop, square(8)),
    **{name + (", kept" if keep else ""): Read(_derived(make, keep), None, modes=LAYOUTS, backends=("cpu",))
       for name, (make, keep) in DERIVED.items()},
    "histogram": Read(lambda t, i, o: image_of(t).histogram_with_input(None), None, modes=LAYOUTS, backends=("cpu",)),
}


def reads_of(write, mode=None):
    """The reads of a write's rows (of its rows in `mode`)."""
    return [r for r, read in READS.items() if (r != "image" or draws(write) and not WRITES[write].redrawn) and
            (mode is None or read.modes is None or mode.split()[0] in read.modes)]


def only(core, names):
    for name in ("cpu", "gpu", "simd"):
        (core.enable_backend if name in names else core.disable_backend)(name)


def palette_tiff(side, indices):
    """An uncompressed side x side 8-bit palette TIFF of `indices`, its colour map a grey ramp."""
    short, long = 3, 4
    tags = [(256, long, side), (257, long, side), (258, short, 8), (259, short, 1), (262, short, 3),
            (273, long, None), (277, short, 1), (278, long, side), (279, long, side * side), (320, short, None)]
    table_at = 8 + 2 + 12 * len(tags) + 4
    out = bytearray(b"II*\0" + struct.pack("<IH", 8, len(tags)))
    for tag, kind, value in tags:
        if tag == 320:
            out += struct.pack("<HHII", tag, short, 768, table_at)
        elif tag == 273:
            out += struct.pack("<HHII", tag, long, 1, table_at + 2 * 768)
        else:
            out += struct.pack("<HHI" + ("I" if kind == long else "HH"), tag, kind, 1, value, *([0] if kind == short else []))
    out += struct.pack("<I", 0) + struct.pack("<768H", *(k * 257 for _ in range(3) for k in range(256)))
    return bytes(out + indices)


def opened(core, mode, format, side):
    """A side x side image of `mode` saved as `format` (a palette TIFF, which the encoder does not
    write, built by hand) and opened again, not read yet."""
    if (mode, format) == ("P", "TIFF"):
        data = palette_tiff(side, bytes([colour(mode, 1)]) * (side * side))
    else:
        buf = io.BytesIO()
        core.Image.new(mode, (side, side), colour(mode, 1)).save(buf, format)
        data = buf.getvalue()
    return core.Image.open(io.BytesIO(data), None, None)


def start(core, write, mode, side, evaluated=False):
    """A loaded image of `mode` (or an opened one, "<mode> <format>"), or an ImageDraw or Handed
    holding it alone, and the write's operands; the image alone for no write (None). `evaluated`:
    a pending list over the image instead, which a read evaluated."""
    if " " in mode:
        mode, format = mode.split()
        im = opened(core, mode, format, side)
    else:
        im = core.Image.new(mode, (side, side), colour(mode, 1))
        im.load()
    if evaluated:
        im = im.transpose(0)
        im.getpixel_formatted((0, 0))
    if write and WRITES[write].handed:
        im = Handed(core, im)
    if write and WRITES[write].redrawn:
        return Redrawn(core, im), Operands(core, mode, side)
    return (core.ImageDraw(im) if write and draws(write) else im), Operands(core, mode, side)


def first_cycle(target, write, read, o):
    """The first write (if any) and read; False where the mode takes no such write or read."""
    try:
        if write:
            WRITES[write].call(target, 0, o)
        READS[read].call(target, 0, o)
    except (ValueError, TypeError, OSError):
        return False
    return True
