"""Pixel access: getpixel, putpixel, putdata, getdata, getchannel and putalpha."""

import io
import random
import re

import numpy as np
import pytest

from pixel_images import evaluating, f32, i32, layout, make, needs_factory, pixel, read, shortages, u16


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


# ---------------------------------------------------------------------------
# getpixel


@pytest.mark.parametrize(
    "mode, data, want",
    [
        ("L", b"\x07", 7),
        ("1", b"\x80", 255),
        ("P", b"\x07", 7),
        ("LA", b"\x0a\xc8", (10, 200)),
        ("RGB", b"\x01\x02\x03", (1, 2, 3)),
        ("RGBA", b"\x01\x02\x03\x04", (1, 2, 3, 4)),
        ("CMYK", b"\x01\x02\x03\x04", (1, 2, 3, 4)),
        ("HSV", b"\x01\x02\x03", (1, 2, 3)),
        ("LAB", bytes([50, 200, 10]), (50, 72, 138)),
        ("I", i32(-5), -5),
        ("I;16", u16(0x1234), 0x1234),
        ("I;16B", b"\x12\x34", 0x1234),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_getpixel_shapes_by_mode(mode, data, want):
    assert make(mode, (1, 1), data).getpixel_formatted((0, 0)) == want


def test_getpixel_f_widens_the_single_precision_value():
    v = make("F", (1, 1), f32(0.1)).getpixel_formatted((0, 0))
    assert type(v) is float and v == 0.10000000149011612


def test_getpixel_rgb_of_16_bit_storage_is_reduced_to_8_bits():
    im = layout("ImageRgb16", (1, 1), u16(0xFFFF, 0x0101, 0))
    assert pixel(im, (0, 0)) == (255, 1, 0)


@pytest.mark.parametrize("mode, bpp", [("RGB", 3), ("L", 1), ("F", 4), ("I;16", 2)])
def test_getpixel_outside_raises_index_error(mode, bpp):
    im = make(mode, (2, 1), bytes(2 * bpp))
    with pytest.raises(IndexError, match="^image index out of range$"):
        im.getpixel_formatted((2, 0))
    with pytest.raises(IndexError, match="^image index out of range$"):
        im.getpixel_formatted((0, 1))


@pytest.mark.parametrize("xy, exc", [((-1, 0), OverflowError), ([0, 0], TypeError), ((0, 0, 0), ValueError)])
def test_getpixel_coordinates_are_a_pair_of_unsigned_ints(xy, exc):
    with pytest.raises(exc) as e:
        make("L", (2, 2), bytes(4)).getpixel_formatted(xy)
    assert "while processing 'xy'" in notes(e)


# ---------------------------------------------------------------------------
# putpixel


def test_putpixel_negative_coordinates_wrap_once():
    # "I" images are written in place, so no pending record is involved.
    im = make("I", (3, 2), bytes(24))
    im.putpixel_mode((-1, -1), 9)
    im.putpixel_mode((-3, 0), 4)
    assert read(im) == [4, 0, 0, 0, 0, 9]
    for xy in [(3, 0), (-4, 0), (0, -3)]:
        with pytest.raises(IndexError, match="^image index out of range$"):
            im.putpixel_mode(xy, 1)
    with pytest.raises(OverflowError, match="signed integer is greater than maximum"):
        im.putpixel_mode((2**31, 0), 1)


@pytest.mark.parametrize(
    "xy, message",
    [
        ({0, 1}, "argument 1 must be 2-item sequence, not set"),
        (None, "argument 1 must be 2-item sequence, not None"),
        ((0, 0, 0), "argument 1 must be sequence of length 2, not 3"),
    ],
    ids=["set", "None", "three"],
)
def test_putpixel_xy_errors(xy, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        make("L", (2, 2), bytes(4)).putpixel_mode(xy, 1)


def test_putpixel_accepts_any_sequence_for_xy():
    class Pair:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            return (1, 0)[i]

    import collections.abc

    collections.abc.Sequence.register(Pair)
    im = make("L", (2, 1), bytes(2))
    im.putpixel_mode(Pair(), 5)
    assert read(im) == b"\x00\x05"


def test_putpixel_rgb_int_is_packed_least_significant_first():
    im = make("RGB", (2, 1), bytes(6))
    im.putpixel_mode((0, 0), 0xFF00)
    evaluating(im.putpixel_mode, [1, 0], -1)
    assert read(im) == bytes([0, 255, 0, 255, 255, 255])


@pytest.mark.parametrize(
    "mode, value, exc, message",
    [
        ("L", 7.5, TypeError, "color must be int or single-element tuple"),
        ("RGB", (1, 2), TypeError, "color must be int, or tuple of one, three or four elements"),
        ("RGB", [1, 2, 3], TypeError, "color must be int or tuple"),
        ("LA", (1.5,), SystemError, "new style getargs format but argument is not a tuple"),
    ],
)
@pytest.mark.parametrize("pending", [False, True], ids=["loaded", "pending"])
def test_putpixel_value_errors_leave_the_image_unchanged(mode, value, exc, message, pending):
    im = make(mode, (1, 1), bytes(len(mode)))
    if pending:
        im = im.crop((0, 0, 1, 1))
    before = read(im)
    with pytest.raises(exc, match=f"^{re.escape(message)}$"):
        im.putpixel_mode((0, 0), value)
    assert read(im) == before


@pytest.mark.parametrize("value, want", [(7, 7.0), (7.5, 7.5), ((0.25,), 0.25)])
def test_putpixel_f_takes_any_number(value, want):
    im = make("F", (1, 1), f32(0))
    im.putpixel_mode((0, 0), value)
    assert pixel(im, (0, 0)) == want


def test_putpixel_palette_colour_checked_before_xy():
    im = make("P", (2, 1), bytes(2))
    with pytest.raises(ValueError, match="^cannot add non-opaque RGBA color to RGB palette$"):
        im.putpixel_mode({"bad"}, (1, 2, 3, 128))
    im.putpixel_mode((0, 0), (1, 2, 3, 255))
    evaluating(im.putpixel_mode, (1, 0), [1, 2, 3])
    a, b = read(im)
    assert a == b


def test_putpixel_palette_reserves_integral_info_indices():
    plain = make("P", (1, 1), b"\x00")
    plain.putpixel_mode((0, 0), (9, 8, 7))
    first_free = pixel(plain, (0, 0))
    im = make("P", (1, 1), b"\x00")
    im.putpixel_mode((0, 0), (9, 8, 7), {"transparency": first_free, "background": first_free + 0.5})
    assert pixel(im, (0, 0)) != first_free
    with pytest.raises(TypeError) as e:
        im.putpixel_mode((0, 0), 1, [])
    assert "while processing 'info'" in notes(e)


def test_putpixel_pa_colour_keeps_its_alpha():
    im = make("PA", (1, 1), b"\x00\x00")
    im.putpixel_mode((0, 0), (1, 2, 3, 77))
    index, alpha = pixel(im, (0, 0))
    assert alpha == 77
    evaluating(im.putpixel_mode, (0, 0), [1, 2, 3])
    assert pixel(im, (0, 0))[0] == index


# Each value of a row put at its own pixel: "I" wraps to 32 bits, "F" rounds to single precision
# (NaN, infinities, negative zero and values past its range too), the 16-bit modes wrap to 16 bits
# whatever their byte order; a value the mode refuses raises, there as in an image evaluated first.
I16_PUTS = [5, (7,), 0x1234, 65535, 65536 + 3, -1, -2**31, 2**40 + 3, 2**63, 2.5, (1.0,), (1, 2), "7"]
PENDING_PUTS = {
    "I": [5, (7,), 2**31 - 1, -2**31, 2**40 + 3, -1],
    "F": [2, 2.5, (-0.0,), float("nan"), float("inf"), -float("inf"), 1e300, 1e-300, -7],
    **{mode: I16_PUTS for mode in ("I;16", "I;16L", "I;16B", "I;16N")},
}

# The back ends a row runs on, and whether the pending image is pinned to the first.
PUT_BACKENDS = {
    "cpu": (("cpu",), False), "simd": (("cpu", "simd"), False), "gpu": (("cpu", "gpu"), False),
    "simd pinned": (("simd",), True), "gpu pinned": (("gpu",), True),
}


# A pin is of a pending image: the text, which leaves a concrete one, is put into unpinned.
DRAWN_PUTS = [(d, b) for d in ("line", "text") for b in PUT_BACKENDS if d == "line" or not PUT_BACKENDS[b][1]]


@pytest.mark.parametrize("mode", PENDING_PUTS)
@pytest.mark.parametrize("drawing, backend", DRAWN_PUTS, ids=["-".join(row) for row in DRAWN_PUTS])
def test_a_put_into_a_drawn_image_handed_out_appends_and_evaluates_nothing(core, mode, backend, drawing):
    # The image an ImageDraw first hands out is pending after a line, and after a text the pixels
    # the text was written into, shared with the ImageDraw while it lives: a put appends a record,
    # as in every other mode, evaluating and copying nothing, and the bytes are those of the same
    # puts into the image evaluated first. Pinned, the pending image is two transposes (a drawing
    # over 16-bit grey is not the SIMD back end's), and the records run on the pinned back end.
    factory = needs_factory()
    names, pinned = PUT_BACKENDS[backend]
    if names[-1] not in core.available_backends():
        pytest.skip(f"no {names[-1]} back end here")
    size = 2 if mode.startswith("I;16") else 4
    drawers = []  # the ImageDraws kept alive while their images are put into

    def pending(keep):
        im = make(mode, (9, 5), bytes(k * 37 % 256 for k in range(9 * 5 * size)))
        if pinned:
            im.load()
            return im.transpose(0).transpose(0).lock_active_backend()
        d = core.ImageDraw(im)
        if drawing == "line":
            d.line([(0, 0), (8, 4)], 1, 1)
        else:
            d.text((0, -2), "H", 1000)
        if keep:
            drawers.append(d)
        return d.image

    def put(x):
        outcomes = []
        for i, v in enumerate(PENDING_PUTS[mode]):
            try:
                x.putpixel_mode((i % 9, i % 5), v, None)
                outcomes.append(None)
            except (TypeError, OverflowError) as e:
                outcomes.append((type(e), str(e)))
        return outcomes

    before = core.active_backends()
    try:
        only(core, names)
        x = pending(True)
        counts = factory.counters()
        outcomes = put(x)
        assert [factory.counters()[k] - counts[k] for k in ("evaluations", "copies")] == [0, 0]
        want = pending(False)
        want.load()
        assert outcomes == put(want)
        if pinned:
            only(core, ("cpu",))
        assert (x.mode, x.tobytes_unpacked()) == (want.mode, want.tobytes_unpacked())
    finally:
        only(core, before)


OPENED_PUTS = [("I;16", "TIFF", 4660), ("F", "TIFF", 2.5), ("I", "TIFF", -7), ("I;16", "PNG", 4660),
               ("RGB", "TIFF", (1, 2, 3))]


@pytest.mark.parametrize("mode, fmt, value", OPENED_PUTS, ids=[f"{m} {f}" for m, f, _ in OPENED_PUTS])
@pytest.mark.parametrize("loaded", [False, True], ids=["opened", "loaded"])
@pytest.mark.parametrize("shared", [False, True], ids=["alone", "copied"])
def test_a_put_into_an_opened_file_keeps_its_format_where_it_writes_at_once(core, mode, fmt, value, loaded, shared):
    # A 16-bit, "I" or "F" put is written at once: the image keeps the file's format, loaded first
    # or not, a copy sharing its pixels or not (there the put is a record, which keeps it too). An
    # 8-bit put appends a record: no format.
    buf = io.BytesIO()
    core.Image.new(mode, (4, 3), 9).save(buf, fmt)
    im = core.Image.open(io.BytesIO(buf.getvalue()), None, None)
    if loaded:
        im.load()
    copy = im.copy() if shared else None
    im.putpixel_mode((1, 2), value, None)
    assert (im.format, im.getpixel_formatted((1, 2))) == (fmt if mode != "RGB" else None, value)
    if copy is not None:
        assert copy.getpixel_formatted((1, 2)) == (9 if mode != "RGB" else (9, 0, 0))


# ---------------------------------------------------------------------------
# putdata


def test_putdata_too_many_entries_writes_nothing():
    im = make("L", (2, 1), b"\x05\x06")
    with pytest.raises(TypeError, match="^too many data entries$"):
        im.putdata_formatted([1, 2, 3])
    assert read(im) == b"\x05\x06"


@pytest.mark.parametrize("data", [5, (x for x in [1])], ids=["int", "generator"])
def test_putdata_needs_a_sequence(data):
    with pytest.raises(TypeError, match="^argument must be a sequence$"):
        make("L", (2, 1), bytes(2)).putdata_formatted(data)


class SubList(list):
    pass


@pytest.mark.parametrize(
    "data, kwargs, want",
    [
        ([1], {}, b"\x01\x09\x09"),
        ([1, 2, 3], {"scale": 2, "offset": 1}, b"\x03\x05\x07"),
        (b"\x01\x02\x03", {}, b"\x01\x02\x03"),
        (b"\x01\x02", {"offset": 10}, b"\x0b\x0c\x09"),
        ([True, 2], {}, b"\x01\x02\x09"),
        (SubList([4, 5]), {}, b"\x04\x05\x09"),
        ((7,), {}, b"\x07\x09\x09"),
    ],
    ids=["fewer", "scaled", "bytes", "bytes-offset", "bool-items", "list-subclass", "tuple"],
)
@pytest.mark.parametrize("pending", [False, True], ids=["loaded", "pending"])
def test_putdata_roads_on_l(data, kwargs, want, pending):
    im = make("L", (3, 1), b"\x09\x09\x09")
    if pending:
        im = im.crop((0, 0, 3, 1))
    im.putdata_formatted(data, **kwargs)
    assert read(im) == want


@pytest.mark.parametrize("pending", [False, True], ids=["loaded", "pending"])
def test_putdata_item_that_is_no_number_stops_the_walk(pending):
    im = make("L", (3, 1), b"\x09\x09\x09")
    if pending:
        im = im.crop((0, 0, 3, 1))
    with pytest.raises(TypeError, match="^must be real number, not NoneType$"):
        im.putdata_formatted([1, None], offset=5)
    assert read(im) == b"\x06\x09\x09"


def test_putdata_float_list_on_f_and_int_list_on_i():
    f = make("F", (2, 1), f32(0, 0))
    f.putdata_formatted([1, 2.5])
    assert read(f) == [1.0, 2.5]
    i = make("I", (2, 1), i32(0, 0))
    i.putdata_formatted([-7, 2**31 - 1])
    assert read(i) == [-7, 2**31 - 1]


@pytest.mark.parametrize(
    "mode, data, write, want",
    [
        ("I;16", u16(5, 6, 7), lambda im: im.putdata_formatted([8, 9]), [8, 9, 7]),
        ("I;16", u16(5, 6, 7), lambda im: im.putdata_formatted(range(8, 9)), [8, 6, 7]),
        ("I;16", u16(5, 6, 7), lambda im: im.putdata_formatted(b"\x08\x09"), [0x0908, 0, 0]),
        ("I;16", u16(5, 6, 7), lambda im: im.putpixel_mode((-1, 0), 0x12345), [5, 6, 0x2345]),
        ("F", f32(1, 2, 3), lambda im: im.putpixel_mode((1, 0), 0.5), [1.0, 0.5, 3.0]),
        ("I", i32(1, 2, 3), lambda im: im.putdata_formatted(range(-4, -3)), [-4, 2, 3]),
    ],
    ids=["i16-list", "i16-range", "i16-bytes", "i16-putpixel", "f-putpixel", "i-range"],
)
def test_writes_in_place_into_a_pending_image(mode, data, write, want):
    im = make(mode, (3, 1), data).crop((0, 0, 3, 1))
    write(im)
    assert list(read(im)) == want


@pytest.mark.parametrize(
    "mode, size, write",
    [
        ("I;16", (64, 40), lambda im: im.putpixel_mode((1, 0), 9)),
        ("I;16", (64, 40), lambda im: im.putdata_formatted([9, 10])),
        ("F", (32, 40), lambda im: im.putdata_formatted(range(9, 10))),
    ],
    ids=["i16-putpixel", "i16-list", "f-range"],
)
def test_a_write_in_place_short_of_memory_leaves_the_pending_image_as_it_was(mode, size, write):
    # The write evaluates the image, then copies the pixels another handle shares (a put appends a
    # record instead). Short of memory anywhere on that road, the image must still be pending and as
    # it was: the change is made on a copy, put in place only once it succeeds.
    factory = needs_factory()

    def setup():
        im = make(mode, size, bytes(size[0] * size[1] * {"I;16": 2, "F": 4}[mode])).crop((0, 0) + size)
        return im, im.copy()

    def seen(im, other):
        return im.mode, im.size, [pixel(x, xy) for x in (im, other) for xy in ((0, 0), (1, 0))]

    before = seen(*setup())
    for _, (im, other), got in shortages(setup, lambda s: write(s[0])):
        if isinstance(got, MemoryError):
            assert (factory.state(im), seen(im, other)) == ("Pipeline", before)
        else:
            assert seen(im, other)[2][2:] == before[2][2:]


# ---------------------------------------------------------------------------
# writes that cost what they write


class W:
    """An image argument as the wrapper package passes it."""

    def __init__(self, im):
        self._rust_image = im


def spread(i):
    return (i * 5) % 17, (i * 3) % 9


def box(i):
    x, y = spread(i)
    return x, y, x + 3, y + 2


def corner(i):
    """The box of a 5 x 4 region at the i-th spread place."""
    x, y = spread(i)
    return x, y, x + 5, y + 4


def inside(i):
    """Places that keep a 6 x 3 sprite inside 17 x 9."""
    return (i * 5) % 12, (i * 3) % 7


def bands(mode, size, seed):
    n = size[0] * size[1] * {"L": 1, "P": 1, "PA": 2, "RGB": 3, "RGBA": 4}[mode]
    return make(mode, size, bytes((k * 37 + seed) % 256 for k in range(n)))


def masked_paste(mode, colour):
    """The i-th write: a 5 x 4 image of `mode` (or a colour) pasted through a mask."""
    return lambda x, i, t: x.paste(9 * i if colour else W(t[mode]), corner(i), W(t["mask"]))


# Writes into `x`, a 17 x 9 image of `mode`, six times at spread places, as a script's loop makes
# them, under the back-end configurations where a write used to copy the image (the GPU back end
# writes on the device; its host canvas is held in test_gpu_channel_ops.py): (mode, x made pending
# first, whether each write reads the image, the configurations, the i-th write; `t` holds its
# operands).
CPU_SIMD = ("cpu", "cpu+simd", "simd pinned")
WRITE_LOOPS = {
    "putpixel 1": ("1", False, False, CPU_SIMD, lambda x, i, t: x.putpixel_mode(spread(i), 255 * (i % 2), None)),
    "putpixel L": ("L", False, False, CPU_SIMD, lambda x, i, t: x.putpixel_mode(spread(i), 40 * i, None)),
    "putpixel P": ("P", False, False, CPU_SIMD, lambda x, i, t: x.putpixel_mode(spread(i), 9 * i, None)),
    # A grey image given a palette holds its indices as its plane: one buffer, two holders.
    "putpixel P of L": ("P of L", False, False, CPU_SIMD, lambda x, i, t: x.putpixel_mode(spread(i), 9 * i, None)),
    "putpixel LA": ("LA", False, False, CPU_SIMD, lambda x, i, t: x.putpixel_mode(spread(i), (i, 200), None)),
    "putpixel RGB": ("RGB", False, False, CPU_SIMD, lambda x, i, t: x.putpixel_mode(spread(i), (i, 2, 250), None)),
    "putpixel RGBA": ("RGBA", False, False, CPU_SIMD,
                      lambda x, i, t: x.putpixel_mode(spread(i), (i, 2, 3, 90), None)),
    "putpixel CMYK": ("CMYK", False, False, CPU_SIMD,
                      lambda x, i, t: x.putpixel_mode(spread(i), (i, 2, 3, 4), None)),
    "putpixel, reading each": ("RGB", False, True, CPU_SIMD, lambda x, i, t: (
        x.getpixel_formatted(spread(i)), x.putpixel_mode(spread(i), (i, i, i), None))),
    # The SIMD back end pasted into its own copy already.
    "paste": ("RGB", False, False, ("cpu",), lambda x, i, t: x.paste(W(t["tile"]), spread(i), None)),
    "paste through a mask": ("L", False, False, ("cpu",),
                             lambda x, i, t: x.paste(W(t["grey"]), spread(i), W(t["mask"]))),
    # Through a mask into "1" and "P" too, an image or a colour blends where the pixels lie.
    **{f"paste {'a colour' if colour else 'an image'} through a mask into {m}": (
        m, False, False, ("cpu", "cpu+simd"), masked_paste(m, colour)) for m in ("1", "P") for colour in (False, True)},
    "alpha composite": ("RGBA", False, True, CPU_SIMD,
                        lambda x, i, t: x.alpha_composite(t["sprite"], inside(i), (0, 0))),
    # Every write into a "PA" image, of a pixel, an image or a colour.
    "putpixel PA": ("PA", False, False, CPU_SIMD, lambda x, i, t: x.putpixel_mode(spread(i), (9 * i, 200 - i), None)),
    "paste an image into PA": ("PA", False, False, CPU_SIMD, lambda x, i, t: x.paste(W(t["PA"]), spread(i), None)),
    "paste a colour into PA": ("PA", False, False, ("cpu", "cpu+simd"),
                               lambda x, i, t: x.paste((9 * i, 100), box(i), None)),
    # Values put as a list append a record, as a pixel put does.
    **{f"putdata {m}": (m, False, False, CPU_SIMD, lambda x, i, t, v=v: x.putdata_formatted(
        [v(i + k) for k in range(i + 1)], 1.0, 0.0)) for m, v in (
        ("1", lambda k: 255 * (k % 2)), ("L", lambda k: 9 * k), ("P", lambda k: 9 * k), ("I", lambda k: 1000 * k - 7),
        ("F", lambda k: k * 0.5 - 3.25))},
    # Written in place, copied first where another image holds them.
    "putpixel F": ("F", False, False, CPU_SIMD, lambda x, i, t: x.putpixel_mode(spread(i), i * 0.5, None)),
    "putpixel I": ("I", False, False, CPU_SIMD, lambda x, i, t: x.putpixel_mode(spread(i), i * 1000 - 7, None)),
    "putpixel I;16": ("I;16", False, False, CPU_SIMD, lambda x, i, t: x.putpixel_mode(spread(i), i * 31, None)),
    # The first write into a pending "F" or "I;16" image makes it concrete: its own pixels, no copy.
    "putpixel F, pending": ("F", True, False, CPU_SIMD, lambda x, i, t: x.putpixel_mode(spread(i), i * 0.5, None)),
    "putdata I;16, pending": ("I;16", True, False, CPU_SIMD,
                              lambda x, i, t: x.putdata_formatted([i * 999] * (i + 1), 1.0, 0.0)),
}

WRITE_CONFIGS = {  # name: (back ends enabled while writing, pinned before the read)
    "cpu": (("cpu",), False),
    "cpu+simd": (("cpu", "simd"), False),
    "simd pinned": (("simd",), True),
}


def only(core, names):
    for name in ("cpu", "gpu", "simd"):
        (core.enable_backend if name in names else core.disable_backend)(name)


# A pending image shared with another keeps its pixels for it: its loops run alone only.
@pytest.mark.parametrize("loop, config, held", [
    (loop, config, held) for loop in WRITE_LOOPS for config in WRITE_LOOPS[loop][3]
    for held in ((False,) if WRITE_LOOPS[loop][1] else (False, True))
], ids=lambda v: v if isinstance(v, str) else ("held" if v else "alone"))
def test_writes_in_a_loop_copy_the_image_once_at_most(core, loop, config, held):
    factory = needs_factory()
    mode, pending, reads, _, write = WRITE_LOOPS[loop]
    names, pinned = WRITE_CONFIGS[config]
    bpp = {"1": 1, "L": 1, "P": 1, "P of L": 1, "LA": 2, "PA": 2, "I;16": 2, "RGB": 3}.get(mode, 4)

    t = {"tile": bands("RGB", (5, 4), 1), "grey": bands("L", (5, 4), 2), "mask": bands("L", (5, 4), 3),
         "sprite": bands("RGBA", (6, 3), 4), "PA": bands("PA", (5, 4), 6), "1": make("1", (5, 4), b"\xa0\x50\xf8\x28"),
         "P": make("P", (5, 4), bytes(k * 13 % 256 for k in range(20)))}

    def start():
        x = make(mode.split()[-1], (17, 9), bytes((k * 11) % 256 for k in range(17 * 9 * bpp)))
        x.load()
        if mode == "P of L":
            x.putpalette(bytes(k * 7 % 256 for k in range(768)), "RGB")
        return x.transpose(0) if pending else x

    before = core.active_backends()
    try:
        # The reference: the same writes on the CPU, each evaluated at once.
        only(core, ("cpu",))
        want = start()
        for i in range(6):
            write(want, i, t)
            want.load()
        want = want.tobytes_unpacked()
        only(core, names)
        x = start()
        holder = x.copy() if held else None
        kept = holder.tobytes_unpacked() if held else None
        copies = factory.writable_copies()
        for i in range(6):
            write(x, i, t)
        if pinned:
            x = x.lock_active_backend()
            only(core, ("cpu",))
        try:
            got = x.tobytes_unpacked()
        except NotImplementedError as e:
            assert pinned and str(e).startswith(names[0].upper() + " "), e
            return
        # A pending image made concrete by its first write holds its pixels alone; reads between
        # the writes evaluate once more where a pin makes a fresh list of them.
        assert factory.writable_copies() - copies <= (0 if pending else 1) + (pinned and reads)
        assert got == want
        if held:
            assert holder.tobytes_unpacked() == kept
    finally:
        only(core, before)


def test_writes_read_in_place_leave_an_image_that_goes_on_from_them(core):
    # The image a longer list goes on from holds the image the writes were read into: the writes
    # are evaluated into a copy, and the longer list blends its paste through the mask once.
    def pasted():
        x = bands("RGB", (17, 9), 5)
        x.load()
        x.paste((200, 10, 90), corner(1), W(bands("L", (5, 4), 3)))
        return x

    x = pasted()
    y = x.transpose(0)
    x.load()
    want = pasted()
    want.load()
    assert (x.tobytes_unpacked(), y.tobytes_unpacked()) == (want.tobytes_unpacked(),
                                                            want.transpose(0).tobytes_unpacked())


def test_points_drawn_into_a_pa_image_copy_it_once_at_most(core):
    factory = needs_factory()
    x = bands("PA", (17, 9), 7)
    x.load()
    kept = x.tobytes_unpacked()
    want = x
    for i in range(6):
        step = core.ImageDraw(want)
        step.point([spread(i)], (9 * i, 100))
        want = step.image
        want.load()
    d = core.ImageDraw(x)  # x shares its pixels with the drawing and keeps them
    copies = factory.writable_copies()
    for i in range(6):
        d.point([spread(i)], (9 * i, 100))
    assert d.image.tobytes_unpacked() == want.tobytes_unpacked()
    assert factory.writable_copies() - copies <= 1
    assert x.tobytes_unpacked() == kept


# Boundary alphas, and odd sizes: one within a vector block, one past the pool's pieces.
ALPHAS = (0, 1, 254, 255)
LOOP_SIZES = ((3, 3), (17, 9), (33, 3), (513, 511))


def cycling(mode, size, shift):
    """An image whose last band walks through ALPHAS and whose other bands vary with `shift`."""
    c = {"L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3}.get(mode, 4)
    k = np.arange(size[0] * size[1] * c)
    data = np.where(k % c == c - 1, np.array(ALPHAS)[(k // c + shift) % 4], (k * 37 + 11 + 53 * shift) % 256)
    return make(mode, size, data.astype(np.uint8).tobytes())


def write_loop(core, mode, size, write):
    """The bytes after each write, read between them, on the CPU and with SIMD, the image loaded
    first so that it alone holds its pixels: every write after the first (which may change the
    storage) goes where they lie, no copy made."""
    factory = needs_factory()
    seen = []
    before = core.active_backends()
    try:
        for names in (("cpu",), ("cpu", "simd")):
            only(core, names)
            im = cycling(mode, size, 0)
            im.load()
            seen.append([])
            for i in range(len(ALPHAS)):
                copies = factory.writable_copies()
                write(im, i)
                seen[-1].append(im.tobytes_unpacked())
                assert i == 0 or factory.writable_copies() == copies, (names, mode, size, i)
    finally:
        only(core, before)
    assert seen[0] == seen[1], (mode, size)


@pytest.mark.parametrize("source", ["constant", "band"])
@pytest.mark.parametrize("mode", ["L", "LA", "P", "PA", "RGB", "RGBA", "RGBX", "CMYK"])
def test_putalpha_in_a_loop_writes_where_the_pixels_lie(core, mode, source):
    def write(im, i):
        im.putalpha_input(ALPHAS[i] if source == "constant" else W(cycling("L", im.size, i)))

    for size in LOOP_SIZES if mode in ("LA", "RGBA") else LOOP_SIZES[:-1]:
        write_loop(core, mode, size, write)


@pytest.mark.parametrize("mode", ["LA", "RGBA"])
@pytest.mark.parametrize("placed", [False, True], ids=["whole", "placed"])
def test_alpha_composite_in_a_loop_writes_where_the_pixels_lie(core, mode, placed):
    for size in LOOP_SIZES[1:] if placed else LOOP_SIZES:
        # The whole image, or a part one pixel in, which is composited on a crop of it.
        part = (size[0] - 1, size[1] - 1) if placed else size
        write_loop(core, mode, size, lambda im, i: im.alpha_composite(
            cycling(mode, part, i + 1), (1, 1) if placed else (0, 0), (0, 0)))


@pytest.mark.parametrize("pending, error", [
    (lambda core: core.image_merge("P", [W(make("P", (2, 1), b"\x01\x02"))]),
     "P-mode pipeline has no retained palette"),
    (lambda core: make("L", (2, 1), b"\x01\x02").resize((16385, 16385), 0, None, None), "exceeds MAX_PIXELS"),
], ids=["P without a palette", "past MAX_PIXELS"])
def test_putdata_of_a_list_appends_to_an_image_evaluation_refuses(core, pending, error):
    # Nothing is evaluated at the write: the evaluation that follows meets the refusal.
    x = pending(core)
    x.putdata_formatted([1, 2], 1.0, 0.0)
    with pytest.raises(ValueError, match=re.escape(error)):
        x.load()


def test_writes_in_place_short_of_memory_never_run_twice(core):
    # Pending writes go into pixels the image alone holds, where they lie. A later record that
    # fails for want of memory must not leave an earlier one's result for the next evaluation to
    # run that record over again (a blend applied twice): what they wrote stays, and only the
    # records after it are left pending.
    n = 24

    def writes():
        x = core.Image.new("RGB", (n, n), (1, 2, 3))
        x.load()
        mask = core.Image.new("L", (4, 4), 128)
        over = core.Image.new("RGBA", (n, n - 4), (9, 8, 7, 100))
        mask.load()
        over.load()
        x.paste((200, 0, 0), (0, 0, 4, 4), W(mask))  # a blend
        x.paste(W(over), (0, 4), None)  # whose evaluation takes room beside the image
        return x

    want = writes().tobytes_unpacked()
    for _, x, got in shortages(writes, lambda x: x.load()):
        assert x.tobytes_unpacked() == want


def drawn_over(core, x, *calls):
    d = core.ImageDraw(x)
    for call in calls:
        call(d)
    return d.image


# Pending writes evaluated in place, where each allocation of the read may fail: (mode and size of
# the image, the writes, the back ends). The read raises MemoryError or gives the written bytes,
# and once memory is back the image reads as written.
SHORT_PASSES = {
    "paste RGBA through itself": ("RGB", (96, 64), lambda core, x, t: x.paste(W(t["tile"]), (8, 8), W(t["tile"])),
                                  ("cpu",)),
    "paste RGBA": ("RGB", (96, 64), lambda core, x, t: x.paste(W(t["tile"]), (8, 8), None), ("cpu",)),
    "paste RGBA, SIMD": ("RGB", (96, 64), lambda core, x, t: x.paste(W(t["tile"]), (8, 8), W(t["tile"])),
                         ("cpu", "simd")),
    "putalpha L into RGBA, SIMD": ("RGBA", (96, 64), lambda core, x, t: x.putalpha_input(W(t["alpha"])),
                                   ("cpu", "simd")),
    "rectangle, label and line": ("L", (70, 40), lambda core, x, t: drawn_over(
        core, x, lambda d: d.rectangle((4, 4, 30, 20), 90, 200, 2), lambda d: d.text((6, 20), "Ab", 255),
        lambda d: d.line([(0, 39), (69, 0)], 30, 3)), ("cpu",)),
    "alpha composite": ("RGBA", (48, 32), lambda core, x, t: x.alpha_composite(t["tile"], (5, 3), (0, 0)),
                        ("cpu", "simd")),
}


@pytest.mark.parametrize("case", SHORT_PASSES)
def test_a_pass_in_place_short_of_memory_at_any_allocation_keeps_the_image(core, case):
    mode, size, write, names = SHORT_PASSES[case]
    tile = core.Image.new("RGBA", (16, 12), (1, 2, 250, 100))
    alpha = bands("L", size, 9)
    tile.load()
    alpha.load()
    t = {"tile": tile, "alpha": alpha}

    def written():
        x = core.Image.new(mode, size, (10, 20, 30, 40)[:len(mode)] if len(mode) > 1 else 70)
        x.load()
        return write(core, x, t) or x

    before = core.active_backends()
    try:
        only(core, names)
        want = written().tobytes_unpacked()
        for _, x, got in shortages(written, lambda x: x.tobytes_unpacked()):
            assert isinstance(got, MemoryError) or got == want
            assert x.tobytes_unpacked() == want
    finally:
        only(core, before)


def test_a_large_image_another_holds_is_copied_whole_before_a_write():
    # Over 4 MiB that copy is made over the pool in pieces: each must land where it was read.
    size = (1400, 1000)
    data = random.Random(5).randbytes(size[0] * size[1] * 3)
    x = make("RGB", size, data)
    x.load()
    holder = x.copy()
    x.putpixel_mode((3, 2), (1, 2, 3), None)
    x.load()
    at = (2 * size[0] + 3) * 3
    # Where they differ first, not the megabytes themselves, which a failure would print.
    assert first_difference(x.tobytes_unpacked(), data[:at] + b"\x01\x02\x03" + data[at + 3:]) is None
    assert first_difference(holder.tobytes_unpacked(), data) is None


def first_difference(a, b):
    """The first offset where `a` and `b` differ, or their lengths where one is longer; None if equal."""
    if a == b:
        return None
    return next((i for i, (p, q) in enumerate(zip(a, b)) if p != q), (len(a), len(b)))


def putpixel_rgb(x, i, t):
    x.putpixel_mode(spread(i), (i, 2, 250), None)


def crop_read(x):
    return x.crop((3, 2, 8, 5)).tobytes_unpacked()


def ink(mode, i):
    """A value of `mode` that changes with i."""
    return {"P": 9 * i, "PA": (9 * i, 200 - i), "I": 1000 * i - 7, "F": i * 0.5 - 3.25}.get(
        mode, (i, 2, 250, 7)[:len(mode)])


# A write and then a call that evaluates the image, cycle after cycle, as a script alternates them:
# (mode, the i-th write, the evaluation; `t` holds the operands). The draw row writes through an
# ImageDraw over the image and reads its `image`.
EVALUATED_CYCLES = {
    "putpixel, load": ("RGB", putpixel_rgb, lambda x: x.load()),
    "paste, load": ("RGB", lambda x, i, t: x.paste(W(t["tile"]), spread(i), None), lambda x: x.load()),
    "alpha composite, load": ("RGBA", lambda x, i, t: x.alpha_composite(t["sprite"], inside(i), (0, 0)),
                              lambda x: x.load()),
    "putpixel, getpixel": ("RGB", putpixel_rgb, lambda x: x.getpixel_formatted((16, 8))),
    "putpixel, tobytes": ("RGB", putpixel_rgb, lambda x: x.tobytes_unpacked()),
    "putpixel, save": ("RGB", putpixel_rgb, lambda x: x.save(io.BytesIO(), "PNG")),
    "draw point, image read": ("RGB", lambda d, i, t: d.point([spread(i)], (i, 2, 250)),
                               lambda d: d.image.getpixel_formatted((16, 8))),
    # A palette image's indices, and a "PA" image's indices and alpha, are its pixels: every
    # write goes there, whatever evaluates it.
    "putpixel P, load": ("P", lambda x, i, t: x.putpixel_mode(spread(i), 9 * i, None), lambda x: x.load()),
    "paste P, load": ("P", lambda x, i, t: x.paste(W(t["P"]), spread(i), None), lambda x: x.load()),
    "paste a colour into P, getextrema": ("P", lambda x, i, t: x.paste(9 * i, box(i), None),
                                          lambda x: x.getextrema_formatted()),
    "putdata P, getpixel": ("P", lambda x, i, t: x.putdata_formatted([9 * k for k in range(i + 1)], 1.0, 0.0),
                            lambda x: x.getpixel_formatted((16, 8))),
    "putpixel P, tobytes": ("P", lambda x, i, t: x.putpixel_mode(spread(i), 9 * i, None),
                            lambda x: x.tobytes_unpacked()),
    "putpixel PA, getpixel": ("PA", lambda x, i, t: x.putpixel_mode(spread(i), (9 * i, 200 - i), None),
                              lambda x: x.getpixel_formatted((16, 8))),
    "paste PA, load": ("PA", lambda x, i, t: x.paste(W(t["PA"]), spread(i), None), lambda x: x.load()),
    "putpixel P, save": ("P", lambda x, i, t: x.putpixel_mode(spread(i), 9 * i, None),
                         lambda x: x.save(io.BytesIO(), "PNG")),
    "draw rectangle P, image read": ("P", lambda d, i, t: d.rectangle(box(i), 9 * i, None, 1),
                                     lambda d: d.image.getpixel_formatted((16, 8))),
    "draw arc PA, image read": ("PA", lambda d, i, t: d.arc(box(i), 30, 250, (9 * i, 100), 1),
                                lambda d: d.image.getpixel_formatted((16, 8))),
    # A crop reads its box and a copy shares what the writes left: both are reads of the writes
    # where they lie, as load() is.
    **{f"putdata and putpixel {m} in turn, crop read": (m, lambda x, i, t, m=m: x.putdata_formatted(
        [ink(m, i + k) for k in range(i + 1)], 1.0, 0.0) if i % 2 else x.putpixel_mode(spread(i), ink(m, i), None),
        crop_read) for m in ("RGB", "PA", "RGBA", "CMYK", "I", "F", "P")},
    "putpixel, copy read": ("RGB", putpixel_rgb, lambda x: x.copy().getpixel_formatted((16, 8))),
    "draw point P, crop of image read": ("P", lambda d, i, t: d.point([spread(i)], 9 * i),
                                         lambda d: crop_read(d.image)),
    # Every shape appends its records by the one step that takes the pixels a read evaluated.
    **{f"draw {name}, image read": ("RGB", write, lambda d: d.image.getpixel_formatted((16, 8))) for name, write in (
        ("line", lambda d, i, t: d.line([spread(i), inside(i), box(i)[2:]], (i, 2, 250), 1)),
        ("ellipse", lambda d, i, t: d.ellipse(box(i), (i, 2, 250), (9, i, 9), 1)),
        ("polygon", lambda d, i, t: d.polygon([spread(i), inside(i), box(i)[2:]], (i, 2, 250), (9, i, 9), 1)),
        ("pieslice", lambda d, i, t: d.pieslice(box(i), 30 * i, 200, (i, 2, 250), (9, i, 9), 1)),
        ("regular_polygon", lambda d, i, t: d.regular_polygon((*spread(i), 3), 5, 10 * i, (i, 2, 250), None, 1)),
    )},
    # 16-bit grey drawn where its samples lie, whatever the byte order its mode names.
    **{f"draw {m}, image read": (m, lambda d, i, t: (
        d.rectangle(box(i), 999 * i, 40000, 1), d.line([spread(i), inside(i)], 65535 - i, 2),
        d.ellipse(box(i), None, 31 * i, 1)), lambda d: d.image.getpixel_formatted((16, 8)))
       for m in ("I;16", "I;16L", "I;16B", "I;16N")},
}


# Held by another image, a read between writes copied once already: only the loads and the
# drawing run so too, the drawing with the SIMD back end enabled too. A copy of an image whose
# writes another image's pixels keep pending shares those writes, and its read evaluates them aside.
@pytest.mark.parametrize("cycle, held, names", [
    (cycle, held, names) for cycle in EVALUATED_CYCLES
    for held in ((False, True) if cycle.endswith(("load", "read")) and "copy" not in cycle else (False,))
    for names in ((("cpu",), ("cpu", "simd")) if cycle.startswith("draw") else (("cpu",),))
], ids=lambda v: v if isinstance(v, str) else "+".join(v) if isinstance(v, tuple) else ("held" if v else "alone"))
def test_a_write_evaluated_between_writes_goes_where_the_pixels_lie(core, cycle, held, names):
    # Whatever evaluates the image between writes, each write goes into the pixels where they lie:
    # no copy of an image whose pixels no other holds, one (the first write's) where another image
    # holds them, which keeps its bytes. The bytes are those of the same writes made one by one
    # into an image another shares at every step.
    factory = needs_factory()
    mode, write, evaluate = EVALUATED_CYCLES[cycle]
    bpp = {"P": 1, "PA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4, "I": 4, "F": 4}.get(mode, 2)
    t = {"tile": bands("RGB", (5, 4), 1), "sprite": bands("RGBA", (6, 3), 4), "P": bands("P", (5, 4), 2),
         "PA": bands("PA", (5, 4), 6)}
    drawn = cycle.startswith("draw")

    def start():
        x = make(mode, (17, 9), bytes((k * 11) % 256 for k in range(17 * 9 * bpp)))
        x.load()
        return x

    def image_of(x):
        return x.image if drawn else x

    before = core.active_backends()
    try:
        only(core, ("cpu",))
        want = start()
        for i in range(6):
            target = core.ImageDraw(want) if drawn else want
            holder = want.copy()
            write(target, i, t)
            want = image_of(target)
            want.load()
            del holder
        want = want.tobytes_unpacked()
        only(core, names)
        x = start()
        holder = x.copy() if held else None
        kept = holder.tobytes_unpacked() if held else None
        target = core.ImageDraw(x) if drawn else x
        del x
        copies, planes = factory.writable_copies(), factory.index_planes()
        for i in range(6):
            write(target, i, t)
            evaluate(target)
        # An ImageDraw hands its image out pending the first time, and the read of it writes the
        # drawings where the pixels lie too, the ImageDraw's own list left as the image is; a
        # palette image's index plane is made only for a read of it all.
        assert factory.writable_copies() - copies == (1 if held else 0)
        if not cycle.endswith(("getextrema", "tobytes", "save")):
            assert factory.index_planes() - planes <= (1 if held else 0)
        assert image_of(target).tobytes_unpacked() == want
        if held:
            assert holder.tobytes_unpacked() == kept
    finally:
        only(core, before)


def test_putdata_rgb_packed_ints_and_tuples():
    im = make("RGB", (2, 1), bytes(6))
    im.putdata_formatted([0x030201, (4, 5, 6)])
    assert read(im) == bytes([1, 2, 3, 4, 5, 6])


@pytest.mark.parametrize("name", ["scale", "offset"])
def test_putdata_scale_and_offset_must_be_numbers(name):
    with pytest.raises(TypeError) as e:
        make("L", (1, 1), b"\x00").putdata_formatted([1], **{name: None})
    assert f"while processing '{name}'" in notes(e)


# ---------------------------------------------------------------------------
# getdata


def test_getdata_bytes_for_8_bit_layouts():
    im = make("RGB", (2, 1), bytes([1, 2, 3, 4, 5, 6]))
    assert read(im) == bytes([1, 2, 3, 4, 5, 6])
    assert im.getdata_formatted(1) == bytes([2, 5])
    with pytest.raises(ValueError, match="^band index out of range$"):
        im.getdata_formatted(3)


@pytest.mark.parametrize(
    "mode, data, want",
    [
        ("F", f32(0.5, -2.0), [0.5, -2.0]),
        ("I", i32(-1, 7), [-1, 7]),
        ("I;16", u16(1, 65535), [1, 65535]),
        ("I;16B", b"\x01\x00\xff\xfe", [256, 65534]),
    ],
)
def test_getdata_lists_for_scalar_modes_which_take_no_band(mode, data, want):
    im = make(mode, (2, 1), data)
    assert read(im) == want
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        im.getdata_formatted(0)


@pytest.mark.parametrize("mode", ["F", "I"])
def test_getdata_of_empty_scalar_image_fails_the_size_guard(mode):
    with pytest.raises(ValueError, match="^image dimensions cannot be zero"):
        make(mode, (0, 2)).getdata_formatted(None)


def test_getdata_of_empty_i16_image_is_an_empty_list():
    assert make("I;16", (0, 0)).getdata_formatted(None) == []


# ---------------------------------------------------------------------------
# getchannel and putalpha


def test_getchannel_by_index_and_name():
    im = make("RGB", (2, 1), bytes([1, 2, 3, 4, 5, 6]))
    for channel in (1, "G"):
        band = im.getchannel(channel)
        assert band.mode == "L" and read(band) == bytes([2, 5])


@pytest.mark.parametrize(
    "channel, exc, message",
    [
        ("g", ValueError, 'The image has no channel "g"'),
        (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
        (2**40, TypeError, "'int' object cannot be interpreted as an integer"),
        (-1, ValueError, "band index out of range"),
        (3, ValueError, "band index out of range"),
    ],
)
def test_getchannel_errors(channel, exc, message):
    with pytest.raises(exc, match=f"^{re.escape(message)}$"):
        make("RGB", (1, 1), bytes(3)).getchannel(channel)


class Wrapper:
    def __init__(self, im):
        self._rust_image = im


@pytest.mark.parametrize("alpha, want", [(300, 255), (-5, 0), (77, 77)])
def test_putalpha_constant_is_clamped(alpha, want):
    im = make("RGBA", (1, 1), bytes([1, 2, 3, 4]))
    assert im.putalpha_input(alpha) is None
    assert pixel(im, (0, 0)) == (1, 2, 3, want)


@pytest.mark.parametrize(
    "mode, data, want_mode, want",
    [
        ("RGB", bytes(range(1, 7)), "RGBA", [(1, 2, 3, 128), (4, 5, 6, 128)]),
        ("L", b"\x07\x08", "LA", [(7, 128), (8, 128)]),
        ("LA", b"\x07\x09\x01\x02", "LA", [(7, 128), (1, 128)]),
        ("P", b"\x05\x06", "PA", [(5, 128), (6, 128)]),
        ("CMYK", bytes([0, 0, 0, 0, 0, 0, 0, 255]), "RGBA", [(255, 255, 255, 128), (0, 0, 0, 128)]),
    ],
    ids=["RGB", "L", "LA", "P", "CMYK"],
)
@pytest.mark.parametrize("source", ["constant", "image"])
def test_putalpha_by_mode(mode, data, want_mode, want, source):
    im = make(mode, (2, 1), data)
    if source == "constant":
        im.putalpha_input(128)
    else:
        im.putalpha_input(Wrapper(make("L", (2, 1), b"\x80\x80")))
    assert im.mode == want_mode
    assert [pixel(im, (x, 0)) for x in range(2)] == want


def test_putalpha_from_a_wrapped_image():
    im = make("RGBA", (2, 1), bytes(8))
    im.putalpha_input(Wrapper(make("L", (2, 1), b"\x10\x20")))
    assert read(evaluating(im.getchannel, "A")) == b"\x10\x20"
    with pytest.raises(ValueError, match="^images do not match$"):
        evaluating(im.putalpha_input, Wrapper(make("L", (1, 1), b"\x00")))


@pytest.mark.parametrize("alpha, name", [("x", "str"), (make, "function")])
def test_putalpha_rejects_other_objects(alpha, name):
    with pytest.raises(TypeError, match=f"^'{name}' object cannot be interpreted as an integer$"):
        make("RGBA", (1, 1), bytes(4)).putalpha_input(alpha)


def test_putalpha_takes_no_image_directly():
    with pytest.raises(TypeError, match="^'Image' object cannot be interpreted as an integer$"):
        make("RGBA", (1, 1), bytes(4)).putalpha_input(make("L", (1, 1), b"\x00"))
