"""ImageDraw text, multiline_text and bitmap compose a label into the pixels where they lie.
Every mode, at an odd size, clipped at each edge, partly and wholly outside, with fills that
carry alpha, over loaded and pending images, alone or shared with another image: the bytes
are those the labels gave when each was composed onto a copy of the image (the digests below
were taken from that build), another holder keeps its pixels, and in the embedded run a label
copies the image only where another image still shares its pixels, once."""

import hashlib
import pathlib

import pytest

from pixel_images import needs_factory
from simd_pinned import backends, only  # noqa: F401 (a fixture)

ROOT = pathlib.Path(__file__).resolve().parent.parent
COLOUR_STRIKE = ROOT / "library" / "tests" / "fixtures" / "text_masks" / "colour_strike.ttf"
W, H = 13, 9
MW, MH = 6, 5

# mode: (bytes a pixel, a fill, a second fill); fills carry alpha where the mode has it.
MODES = {
    "1": (1, 255, 0),
    "L": (1, 200, 30),
    "P": (1, 7, 200),
    "LA": (2, (200, 100), (30, 255)),
    "La": (2, 200, 30),
    "PA": (2, (7, 100), (200, 255)),
    "RGB": (3, (200, 100, 50), (10, 240, 90)),
    "HSV": (3, (200, 100, 50), (10, 240, 90)),
    "YCbCr": (3, (200, 100, 50), (10, 240, 90)),
    "LAB": (3, (200, 100, 50), (10, 240, 90)),
    "RGBA": (4, (200, 100, 50, 77), (10, 240, 90, 200)),
    "RGBa": (4, (200, 100, 50, 77), (10, 240, 90, 200)),
    "RGBX": (4, (200, 100, 50, 77), (10, 240, 90, 200)),
    "CMYK": (4, (200, 100, 50, 77), (10, 240, 90, 200)),
    "I": (4, -123456, 77),
    "F": (4, 3.25, -0.5),
    "I;16": (2, 40000, 300),
    "I;16L": (2, 40000, 300),
    "I;16B": (2, 40000, 300),
    "I;16N": (2, 40000, 300),
}
# A drawing mode over an image mode: RGBA drawing blends over an RGB image.
CASES = [(m, None) for m in MODES] + [("RGB", "RGBA")]


def start(core, mode):
    """A loaded image of odd size with varied bytes ("1" packed)."""
    n = MODES[mode][0]
    size = ((W + 7) // 8) * H if mode == "1" else W * H * n
    data = bytes((k * 37 + 11) % 256 for k in range(size))
    if mode == "F":
        data = b"".join(int.to_bytes(0x3F800000 + k * 4099, 4, "little") for k in range(W * H))
    im = core.Image.frombytes(mode, (W, H), data)
    im.load()
    return im


def masks(core):
    def raw(n):
        return bytes((k * 53 + 7) % 256 for k in range(MW * MH * n))
    return {"1": core.Image.frombytes("1", (MW, MH), raw(1)[:MH]),
            "L": core.Image.frombytes("L", (MW, MH), raw(1)),
            "RGBA": core.Image.frombytes("RGBA", (MW, MH), raw(4)),
            "RGBa": core.Image.frombytes("RGBa", (MW, MH), raw(4))}


def labels(core, mode, draw_mode, records=True):
    """The labels drawn in turn, each a function of the draw object; with `records`, a shape's
    pending record among them."""
    _, a, b = MODES[draw_mode or mode]
    m = masks(core)
    calls = [
        lambda d: d.text((-3, -4), "Hi", a),  # clipped at the top and left
        lambda d: d.multiline_text((6, 1), "gW\nq", b, spacing=1),  # right, and past the bottom
        lambda d: d.bitmap((9, 6), m["L"], a),  # the bottom right corner
        lambda d: records and d.point([(1, 1), (12, 8)], b),  # a pending record before the next label
        lambda d: d.bitmap((-2, -1), m["1"], b),
        lambda d: d.bitmap((4, 3), m["RGBA"], None),  # white
        lambda d: d.bitmap((2, 5), m["RGBa"], a),
        lambda d: d.text((3, 2), "x"),  # the default ink: an opaque grey on CMYK is black ink
        lambda d: d.text((40, 0), "far", a),  # wholly outside
        lambda d: d.bitmap((-9, 2), m["L"], b),
    ]
    if (draw_mode or mode) in ("RGB", "RGBA"):
        font = core.ImageFont.truetype(str(COLOUR_STRIKE), 16)
        calls.append(lambda d: d.text((8, -3), "A", b, font=font, embedded_color=True))
    return calls


RECEIVERS = {
    "alone": lambda core, mode: (start(core, mode), False),
    "shared": lambda core, mode: (start(core, mode), True),
    "pending": lambda core, mode: (start(core, mode).transpose(0).transpose(0), False),
    "pending shared": lambda core, mode: (start(core, mode).transpose(0).transpose(0), True),
}


def digest(im):
    palette = im.getpalette_with_input(None) if im.mode in ("P", "PA") else None
    return hashlib.sha256(f"{im.mode} {im.size} {palette}".encode() + im.tobytes_unpacked()).hexdigest()[:16]


def drawn(core, mode, draw_mode, receiver):
    """The labelled image's digest, and whether the other holder kept its pixels."""
    im, shared = RECEIVERS[receiver](core, mode)
    kept = im.tobytes_unpacked() if shared else None
    d = core.ImageDraw(im, draw_mode)
    if not shared:
        del im
    for call in labels(core, mode, draw_mode):
        call(d)
    return digest(d.image), not shared or im.tobytes_unpacked() == kept


# The digests each case gave when every label was composed onto a copy of the image.
EXPECTED = {
    ('1', None): '30ac8dbf75317177',
    ('L', None): '982605c480c23d55',
    ('P', None): '0635ee376ad466df',
    ('LA', None): 'f078c5fcdfcc766e',
    ('La', None): 'd9e9854f0e08d17f',
    ('PA', None): '1a10e040ff9ce8bf',
    ('RGB', None): '6f90388dba12890b',
    ('HSV', None): '80463347ef32b888',
    ('YCbCr', None): '62a5847d19c07268',
    ('LAB', None): 'f3df2fbe88430901',
    ('RGBA', None): '45aa9e3ee28db69a',
    ('RGBa', None): '3529280a7c7ce7b8',
    ('RGBX', None): '6ca1a53822dd1761',
    ('CMYK', None): '8b4da041319e9f7f',
    ('I', None): 'c149e09d799a85e1',
    ('F', None): '3db65d4c335463e4',
    ('I;16', None): '3932dc6834af3bfe',
    ('I;16L', None): '8f9539f728c0cdbe',
    ('I;16B', None): '6c62b17859481b33',
    ('I;16N', None): '009894f1837492e4',
    ('RGB', 'RGBA'): 'ee3eefc44aa6803b',
}


# Back ends enabled while the labels are drawn (the pending records before a label run there),
# with the receivers drawn on.
CONFIGS = {
    "cpu": (("cpu",), list(RECEIVERS)),
    "cpu+simd": (("cpu", "simd"), list(RECEIVERS)),
    "gpu": (("gpu", "cpu"), ["pending shared"]),
}


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("mode, draw_mode", CASES, ids=lambda v: v)
def test_labels_give_the_bytes_they_gave_and_leave_other_holders_alone(backends, mode, draw_mode, config):
    names, receivers = CONFIGS[config]
    only(backends, *names)
    for receiver in receivers:
        got, kept = drawn(backends, mode, draw_mode, receiver)
        assert kept, receiver
        assert got == EXPECTED[(mode, draw_mode)], receiver


def copies_per_label(core, mode, draw_mode, receiver):
    factory = needs_factory()
    im, shared = RECEIVERS[receiver](core, mode)
    d = core.ImageDraw(im, draw_mode)
    if not shared:
        del im
    counts = []
    for call in labels(core, mode, draw_mode, records=False):
        before = factory.writable_copies()
        call(d)
        counts.append(factory.writable_copies() - before)
    return counts


@pytest.mark.parametrize("mode, draw_mode", CASES, ids=lambda v: v)
def test_a_label_copies_only_pixels_another_image_shares_once(core, mode, draw_mode):
    # Drawn alone, the image is written where it lies; shared, the first label copies it once
    # and the rest write into that copy.
    assert copies_per_label(core, mode, draw_mode, "alone") == [0] * len(labels(core, mode, draw_mode))
    shared = copies_per_label(core, mode, draw_mode, "shared")
    assert shared == [1] + [0] * (len(shared) - 1)
    if mode not in ("P", "PA"):
        # A pending image evaluated for its first label holds its pixels alone.
        assert set(copies_per_label(core, mode, draw_mode, "pending")) == {0}


@pytest.mark.parametrize("label", ["text", "multiline_text", "bitmap"])
def test_a_label_on_a_palette_image_is_read_by_what_reads_its_index_plane(core, label):
    # A transpose pair reads the index plane a palette image keeps once it is built; a label
    # written where the indices lie leaves that pair reading them as labelled.
    d = core.ImageDraw(start(core, "P"))
    unlabelled = d.image.transpose(0).transpose(0).tobytes_unpacked()
    {"text": lambda: d.text((1, 1), "Hi", 200),
     "multiline_text": lambda: d.multiline_text((1, 0), "H\ni", 200, spacing=0),
     "bitmap": lambda: d.bitmap((2, 1), masks(core)["L"], 200)}[label]()
    labelled = d.image
    assert labelled.tobytes_unpacked() != unlabelled
    assert labelled.transpose(0).transpose(0).tobytes_unpacked() == labelled.tobytes_unpacked()
