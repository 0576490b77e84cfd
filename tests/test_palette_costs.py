"""A palette is a small value beside the pixels: putting one, growing one by a pixel write and
saving a palette image cost what they touch, never a copy of the indices; appending a put to a
pending list costs no step through its records.

The bytes a call allocates are counted by the embedded test module's allocation functions
(`_zarvel_test_images.allocated_bytes`), which see a copy of pixels whatever makes it, and the
steps by its walk counter; a plain pytest run skips these rows.
"""

import functools
import io

import pytest

factory = pytest.importorskip("_zarvel_test_images", reason="the counters are the embedded test module's")

SIDE = 512  # a plane of 256 KiB
SMALL = SIDE * SIDE // 8  # what a cycle may allocate: palettes and records, far below a plane
CYCLES = 4


def allocated(call):
    before = factory.allocated_bytes()
    call()
    return factory.allocated_bytes() - before


def at(i):
    return (i * 37) % SIDE, (i * 53) % SIDE


@functools.cache
def samples(mode, side=SIDE):
    bands = 2 if mode in ("LA", "PA") else 1
    return bytes((k * 7 + k // 5) % 256 for k in range(side * side * bands))


def image(core, mode, state, side=SIDE):
    """A square image of `mode` over `samples(mode)`: loaded, opened from a file of that format
    and never loaded, or loaded with a pending put."""
    im = core.Image.frombytes(mode, (side, side), samples(mode, side))
    if mode in ("P", "PA"):
        im.putpalette(bytes(range(256)) * 3, "RGB")
    im.load()
    if state in ("PNG", "GIF"):
        out = io.BytesIO()
        im.save(out, state)
        return core.Image.open(io.BytesIO(out.getvalue()), None, None)
    if state == "pending":
        im.putpixel_mode((1, 1), (9, 99) if mode in ("LA", "PA") else 9, None)
    return im


PALETTES = [(bytes(range(30)), "RGB"), (bytes([9, 8, 7, 100, 1, 2, 3, 0]), "RGBA"), (bytes([5, 200, 6, 100]), "LA")]
STARTS = [("P", "loaded"), ("P", "PNG"), ("P", "GIF"), ("P", "pending"), ("L", "loaded"), ("L", "PNG"),
          ("L", "pending"), ("PA", "loaded"), ("PA", "pending"), ("LA", "loaded"), ("LA", "PNG"), ("LA", "pending")]


@pytest.mark.parametrize("put", [False, True], ids=["putpalette", "put and putpalette"])
@pytest.mark.parametrize("mode,state", STARTS, ids=[" ".join(s) for s in STARTS])
def test_putpalette_keeps_the_pixels_where_they_lie(core, mode, state, put):
    im = image(core, mode, state)
    want = bytearray(samples(mode))
    bands = 2 if mode in ("LA", "PA") else 1
    if state == "pending":
        want[bands * (SIDE + 1):bands * (SIDE + 2)] = bytes([9, 99][:bands])

    def cycle(i):
        if put:
            x, y = at(i)
            im.putpixel_mode((x, y), (i, 77) if bands == 2 else i, None)
            want[bands * (y * SIDE + x):bands * (y * SIDE + x + 1)] = bytes([i, 77][:bands])
        im.putpalette(*PALETTES[i % 3])
        if put:
            assert im.getpixel_formatted((x, y)) == ((i, 77) if bands == 2 else i)

    # Only an opened file's first cycle decodes it; pending puts are written where they lie.
    first = allocated(lambda: cycle(0))
    assert state in ("PNG", "GIF") or first < SMALL, first
    # The first write into a grey plane made the index plane (held as the indices and as their
    # plane, as a decoded palette file's frame is) copies it.
    cycle(1)
    spent = [allocated(lambda: cycle(i)) for i in range(2, CYCLES + 2)]
    assert max(spent) < SMALL, spent
    assert im.mode == ("PA" if bands == 2 else "P")
    assert im.tobytes_unpacked() == want
    assert im.getpalette_with_input("RGBA") == [5, 5, 5, 200, 6, 6, 6, 100]  # the last one put, PALETTES[2]


@pytest.mark.parametrize("mode", ["P", "PA"])
@pytest.mark.parametrize("read", [False, True], ids=["no read", "getpixel"])
def test_a_colour_new_to_the_palette_costs_no_copy_of_the_indices(core, mode, read):
    im = image(core, mode, "loaded")
    if mode == "PA":
        im.putpalette(bytes([1, 2, 3, 255]), "RGBA")
    else:
        im.putpalette(bytes([1, 2, 3]), "RGB")
    want = bytearray(samples(mode))
    bands = 2 if mode == "PA" else 1

    def cycle(i):
        x, y = at(i)
        im.putpixel_mode((x, y), (i, 2 * i, 255 - i, 255)[:4 if mode == "PA" else 3], None)
        # The palette grows by one entry a colour: the i-th new colour takes index i.
        want[bands * (y * SIDE + x):bands * (y * SIDE + x + 1)] = bytes([i, 255][:bands])
        if read:
            assert im.getpixel_formatted((x, y)) == ((i, 255) if bands == 2 else i)

    spent = [allocated(lambda: cycle(i)) for i in range(1, CYCLES + 1)]
    assert max(spent) < SMALL, spent
    assert im.tobytes_unpacked() == want
    width = 4 if mode == "PA" else 3
    palette = im.getpalette_with_input("RGBA" if mode == "PA" else "RGB")
    assert palette[width * CYCLES:width * (CYCLES + 1)] == [CYCLES, 2 * CYCLES, 255 - CYCLES, 255][:width]


@pytest.mark.parametrize("state", ["loaded", "pending", "PNG"])
@pytest.mark.parametrize("fmt", ["PNG", "GIF", "BMP", "ICO"])
def test_saving_a_palette_image_lends_its_indices(core, fmt, state):
    """A "P" save allocates what an "L" save of the same size does: the encoder reads the indices
    where they lie, and the file holds them. (A WebP encoder makes colours of a palette image.)
    An icon holds at most 256 x 256 pixels."""
    def saved(im):
        out = io.BytesIO()
        spent = allocated(lambda: im.save(out, fmt))
        return spent, out.getvalue()

    grey = image(core, "L", state, 256)
    im = image(core, "P", state, 256)
    saved(grey), saved(im)  # an opened file is decoded, a pending put written, by the first save
    grey_spent, _ = saved(grey)
    spent, data = saved(im)
    assert spent < grey_spent + 256 * 256 // 4, (spent, grey_spent)
    back = core.Image.open(io.BytesIO(data), None, None)
    if fmt in ("PNG", "GIF", "BMP"):
        assert back.mode == "P"
        assert back.tobytes_unpacked() == im.tobytes_unpacked()


@pytest.mark.parametrize("mode", ["1", "L", "P", "LA", "PA", "RGB", "RGBA", "CMYK"])
def test_a_put_appended_to_a_pending_list_steps_through_no_record(core, mode):
    """The mode a list worked out stays its answer when a put is appended: no record is read again."""
    im = core.Image.new(mode, (16, 16), 0)
    im.load()
    value = {"1": 255, "L": 7, "P": 7, "LA": (7, 9), "PA": (7, 9)}.get(mode, (1, 2, 3, 4))
    im.putpixel_mode((0, 0), value, None)  # the list's first record works its mode out
    before = factory.counters()["walk_steps"]
    for i in range(1, 20):
        im.putpixel_mode((i % 16, i // 16), value, None)
    assert factory.counters()["walk_steps"] == before
    assert im.mode == mode
    im.load()
    assert im.mode == mode and im.getpixel_formatted((3, 0)) == (value[:3] if mode == "RGB" else value)
