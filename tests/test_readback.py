"""Readback and evaluation: extrema, projection, bitmap text, split, load, verify."""

import math

import pytest

from pixel_images import evaluating, f32, i32, layout, make, needs_factory, read, u16


# ---------------------------------------------------------------------------
# getextrema


@pytest.mark.parametrize(
    "im_args, want",
    [
        (("RGB", (0, 0)), (None, None, None)),
        (("L", (0, 3)), None),
        (("LA", (2, 0)), (None, None)),
        (("L", (2, 1), bytes([250, 3])), (3, 250)),
        (("RGB", (2, 1), bytes([1, 9, 5, 2, 8, 6])), ((1, 2), (8, 9), (5, 6))),
        (("LA", (2, 1), bytes([1, 9, 2, 8])), ((1, 2), (8, 9))),
        (("F", (3, 1), f32(-1.5, float("nan"), 2.0)), (-1.5, 2.0)),
        (("I", (3, 1), i32(7, -2**31, 2**31 - 1)), (-2**31, 2**31 - 1)),
        (("I;16", (2, 1), u16(300, 2)), (2, 300)),
    ],
    ids=lambda v: v[0] if isinstance(v, tuple) and v and isinstance(v[0], str) else None,
)
def test_getextrema(im_args, want):
    assert make(*im_args).getextrema_formatted() == want


def test_getextrema_of_all_nan_f_image_is_nan():
    lo, hi = make("F", (2, 1), f32(float("nan"), float("nan"))).getextrema_formatted()
    assert math.isnan(lo) and math.isnan(hi)


@pytest.mark.parametrize("mode", ["I;16L", "I;16B", "I;16N"])
def test_getextrema_refuses_other_i16_modes(mode):
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        make(mode, (1, 1), bytes(2)).getextrema_formatted()


def test_getextrema_of_two_band_16_bit_image_reads_the_alpha():
    im = layout("ImageLumaA16", (2, 1), u16(0xFFFF, 0, 0, 0x0101))
    assert im.getextrema_formatted() == ((0, 255), (0, 1))


# ---------------------------------------------------------------------------
# getprojection


@pytest.mark.parametrize(
    "im_args, want",
    [
        (("RGB", (3, 2), bytes(18)), ([0, 0, 0], [0, 0])),
        (("L", (3, 2), bytes([0, 0, 0, 0, 0, 4])), ([0, 0, 1], [0, 1])),
        (("LAB", (2, 1), bytes([0, 128, 128, 0, 0, 128])), ([0, 1], [1])),
        (("F", (3, 1), f32(-0.0, 0.0, float("nan"))), ([0, 0, 1], [1])),
        (("I", (2, 1), i32(0, -3)), ([0, 1], [1])),
        (("LA", (2, 1), bytes([0, 0, 0, 1])), ([0, 1], [1])),
        (("CMYK", (2, 1), bytes([0, 0, 0, 1, 0, 0, 0, 0])), ([1, 0], [1])),
    ],
    ids=lambda v: v[0] if isinstance(v, tuple) and v and isinstance(v[0], str) else None,
)
def test_getprojection(im_args, want):
    assert make(*im_args).getprojection() == want


# ---------------------------------------------------------------------------
# tobitmap


def test_tobitmap_text():
    im = make("1", (10, 2), bytes([0x80, 0, 0, 0]))
    assert im.tobitmap() == (
        b"#define image_width 10\n#define image_height 2\nstatic char image_bits[] = {\n0x01,0x00,0x00,0x00\n};"
    )


def test_tobitmap_lines_of_fifteen_bytes():
    data = bytes([0xFF] * 16)
    text = make("1", (128, 1), data).tobitmap().decode()
    body = text.split("{\n", 1)[1]
    assert body == ",".join(["0xff"] * 15) + ",\n0xff\n};"


def test_tobitmap_without_bytes():
    assert make("1", (0, 2)).tobitmap() == (
        b"#define image_width 0\n#define image_height 2\nstatic char image_bits[] = {\n};"
    )


def test_tobitmap_needs_mode_1():
    with pytest.raises(ValueError, match="^not a bitmap$"):
        make("L", (1, 1), b"\x00").tobitmap()


# ---------------------------------------------------------------------------
# split, load, verify and the plain readers


def test_split_gives_lazy_bands():
    factory = needs_factory()
    bands = make("RGB", (2, 1), bytes([1, 2, 3, 4, 5, 6])).split()
    assert len(bands) == 3
    assert all(factory.state(b) == "Pipeline" and not factory.evaluated(b) for b in bands)
    assert [read(b) for b in bands] == [bytes([1, 4]), bytes([2, 5]), bytes([3, 6])]
    # Read, each keeps its pixels alone, as load() leaves it.
    assert all(factory.state(b) == "Loaded" for b in bands)


@pytest.mark.parametrize("mode", ["L", "P"])
def test_split_of_one_band_is_a_concrete_copy(mode):
    (band,) = make(mode, (2, 1), b"\x01\x02").split()
    assert band.mode == mode and band.format is None and band.getdata_formatted(None) == b"\x01\x02"


def test_load_replaces_a_pending_image_by_its_result():
    factory = needs_factory()
    im = factory.inverted(make("L", (3, 1), b"\x01\x02\x03"))
    assert factory.state(im) == "Pipeline"
    assert evaluating(im.load) is None
    assert factory.state(im) == "Loaded" and im.getdata_formatted(None) == b"\xfe\xfd\xfc"


def test_verify_evaluates_a_pending_image_without_filling_its_cache():
    factory = needs_factory()
    im = factory.inverted(make("L", (3, 1), b"\x01\x02\x03"))
    assert evaluating(im.verify) is None
    assert not factory.evaluated(im)
    assert make("L", (1, 1), b"\x00").verify() is None


def test_pending_images_are_read_through_their_evaluation():
    factory = needs_factory()
    im = factory.inverted(make("L", (3, 1), b"\xff\xff\xf8"))
    assert evaluating(im.getbbox, None) == (2, 0, 3, 1)
    assert factory.state(im) == "Loaded"
    assert im.getpixel_formatted((2, 0)) == 7 and im.getextrema_formatted() == (0, 7)


def test_verify_of_opened_file_is_cached():
    factory = needs_factory()
    src = factory.source(1, 1, b"\x89PNG")
    assert not factory.evaluated(src)
    outcomes = []
    for _ in range(2):
        with pytest.raises(Exception) as e:
            src.verify()
        outcomes.append((type(e.value), str(e.value)))
        assert factory.evaluated(src)
    assert outcomes[0] == outcomes[1]


def test_getbands_and_tobytes_unpacked():
    assert make("RGB", (1, 1), bytes(3)).getbands() == ("R", "G", "B")
    assert make("1", (3, 1), b"\xa0").tobytes_unpacked() == bytes([255, 0, 255])


def test_crops_of_an_opened_palette_file_read_its_decoded_plane(core, tmp_path):
    # The decoded frame of an opened "P" file is its index plane: a crop reads it where it lies,
    # before a load and after, instead of copying the plane for each crop.
    from test_metadata import indexed_png
    factory = needs_factory()
    w, h = 64, 48
    indices = [(x * 7 + y * 3) % 256 for y in range(h) for x in range(w)]
    path = tmp_path / "p.png"
    path.write_bytes(indexed_png(w, h, [k % 256 for k in range(768)], None, indices))
    im = core.Image.open(str(path))
    want = bytes(indices[y * w + x] for y in range(4, 12) for x in range(8, 16))
    planes = factory.index_planes()
    for _ in range(3):
        assert im.crop((8, 4, 16, 12)).tobytes_unpacked() == want
    im.load()
    assert im.crop((8, 4, 16, 12)).tobytes_unpacked() == want
    assert (im.mode, im.tobytes_unpacked()) == ("P", bytes(indices))
    assert factory.index_planes() == planes
