"""The writes and reads whose costs tests/test_write_costs_table.py counts and
bench/write_costs.py times: every write that appends a record writing into its input, every
ImageDraw call, every mode, and every read that evaluates. Needs only the module.
"""

import io

# Every mode an image can be made in, with its bands.
MODES = {
    "1": 1, "L": 1, "P": 1, "I": 1, "F": 1, "I;16": 1, "I;16L": 1, "I;16B": 1, "I;16N": 1,
    "LA": 2, "La": 2, "PA": 2,
    "RGB": 3, "YCbCr": 3, "HSV": 3, "LAB": 3,
    "RGBA": 4, "RGBa": 4, "RGBX": 4, "CMYK": 4,
}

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


PAINT = 16  # the side of a square that holds any bounded write here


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

    def ink(self, i):
        return colour(self.mode, i)

    def spot(self, i):
        """Spread places that keep a bounded write inside the image."""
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


def _line(d, i, o):
    x, y = o.spot(i)
    d.line([(x, y), (x + 9, y + 5)], o.ink(i), 1, None)


# Each write: (the record kind it appends, or None where it writes at once; the i-th write into
# the image or ImageDraw `t`, given the operands `o`; the side of a square holding the pixels it
# touches, None for the whole image). The ImageDraw calls are named as its methods.
WRITES = {
    "putpixel": ("PutPixel", lambda t, i, o: t.putpixel_mode(o.spot(i), o.ink(i), None), 1),
    "putdata": ("PutData", lambda t, i, o: t.putdata_formatted([o.ink(i + k) for k in range(16)], 1.0, 0.0), PAINT),
    "putalpha value": ("PutAlpha", lambda t, i, o: t.putalpha_input(i % 256), None),
    "putalpha image": ("PutAlphaData", lambda t, i, o: t.putalpha_input(W(o.alpha)), None),
    "paste image": ("Paste", lambda t, i, o: t.paste(W(o.tile), o.box(i), None), PAINT),
    "paste colour": ("Paste", lambda t, i, o: t.paste(o.ink(i), o.box(i), None), PAINT),
    "paste image, mask": ("Paste", lambda t, i, o: t.paste(W(o.tile), o.box(i), W(o.mask)), PAINT),
    "paste colour, mask": ("Paste", lambda t, i, o: t.paste(o.ink(i), o.box(i), W(o.mask)), PAINT),
    "alpha_composite": ("AlphaComposite", lambda t, i, o: t.alpha_composite(o.sprite, o.spot(i), (0, 0)), PAINT),
    "line": ("DrawLine", _line, PAINT),
    "rectangle": ("DrawRectangle", lambda d, i, o: d.rectangle(o.box(i, 9), o.ink(i), None, 1), PAINT),
    "rounded_rectangle": ("DrawRoundedRect",
                          lambda d, i, o: d.rounded_rectangle(o.box(i, 10), 3.0, o.ink(i), None, 1), PAINT),
    "ellipse": ("DrawEllipse", lambda d, i, o: d.ellipse(o.box(i, 9), o.ink(i), None, 1), PAINT),
    "circle": ("DrawCircle", lambda d, i, o: d.circle(o.centre(i), 4, o.ink(i), None, 1), PAINT),
    "polygon": ("DrawPolygon", lambda d, i, o: d.polygon(o.polygon(i), o.ink(i), None, 1), PAINT),
    "regular_polygon": ("DrawPolygon",
                        lambda d, i, o: d.regular_polygon((*o.centre(i), 5), 5, 10.0, o.ink(i), None, 1), PAINT),
    "shape": ("DrawPolygon", lambda d, i, o: d.shape(o.outline(i), o.ink(i), None), PAINT),
    "arc": ("DrawArc", lambda d, i, o: d.arc(o.box(i, 10), 20, 250, o.ink(i), 1), PAINT),
    "chord": ("DrawChord", lambda d, i, o: d.chord(o.box(i, 10), 20, 250, o.ink(i), None, 1), PAINT),
    "pieslice": ("DrawPieslice", lambda d, i, o: d.pieslice(o.box(i, 10), 20, 250, o.ink(i), None, 1), PAINT),
    "point": ("DrawPoint", lambda d, i, o: d.point([o.spot(i)], o.ink(i)), 1),
    "bitmap": (None, lambda d, i, o: d.bitmap(o.spot(i), o.mask, o.ink(i)), PAINT),
    "text": (None, lambda d, i, o: d.text(o.spot(i), "Hi", o.ink(i)), PAINT),
    "multiline_text": (None, lambda d, i, o: d.multiline_text(o.spot(i), "H\ni", o.ink(i)), PAINT),
}

# ImageDraw's methods that only measure.
MEASURES = {"textbbox", "multiline_textbbox", "textlength"}


def draws(name):
    """Whether the write goes through an ImageDraw."""
    kind = WRITES[name][0]
    return kind is None or kind.startswith("Draw")


def image_of(target):
    # Asked once: reading a drawing's `image` is itself a read that evaluates.
    return target.image if type(target).__name__ == "ImageDraw" else target


def save(im):
    """Saves into memory in the first format that takes the mode."""
    for format in ("PNG", "TIFF"):
        try:
            im.save(io.BytesIO(), format)
            return
        except (OSError, ValueError, KeyError):
            continue
    raise ValueError("no format saves this mode")


# Each read that evaluates: (the read of the image or ImageDraw `t` after the i-th write; the
# side of a square holding the pixels it touches, None for the whole image). A drawing's reads
# go through its `image`; "image" alone is the drawing's.
READS = {
    "load": (lambda t, i, o: image_of(t).load(), 0),
    "getpixel": (lambda t, i, o: image_of(t).getpixel_formatted(o.spot(i)), 1),
    "tobytes": (lambda t, i, o: image_of(t).tobytes_unpacked(), None),
    "getextrema": (lambda t, i, o: image_of(t).getextrema_formatted(), None),
    "save": (lambda t, i, o: save(image_of(t)), None),
    "image": (lambda d, i, o: d.image, 0),
}


def reads_of(write):
    return [r for r in READS if r != "image" or draws(write)]


def only(core, names):
    for name in ("cpu", "gpu", "simd"):
        (core.enable_backend if name in names else core.disable_backend)(name)


def start(core, write, mode, side):
    """A loaded image of `mode`, or an ImageDraw holding it alone, and the write's operands."""
    im = core.Image.new(mode, (side, side), colour(mode, 1))
    im.load()
    return (core.ImageDraw(im) if draws(write) else im), Operands(core, mode, side)


def first_cycle(target, write, read, o):
    """The first write and read; False where the mode takes no such write or read."""
    try:
        WRITES[write][1](target, 0, o)
        READS[read][0](target, 0, o)
    except (ValueError, TypeError, OSError):
        return False
    return True
