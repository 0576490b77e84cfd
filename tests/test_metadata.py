"""Metadata of opened files: format, EXIF, info entries, palette transparency."""

import io
import struct
import zlib

import pytest

from test_open_save import PNG_DIR, gif_bytes, jpeg_bytes, pixels

JFIF = {"jfif": 257, "jfif_version": (1, 1), "jfif_unit": 0, "jfif_density": (1, 1)}
EXIF = b"Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08\x00\x00"


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def indexed_png(width, height, palette, alpha, indices):
    """A 8-bit palette PNG with a tRNS chunk when `alpha` is given."""
    rows = b"".join(b"\x00" + bytes(indices[y * width:(y + 1) * width]) for y in range(height))
    parts = [b"\x89PNG\r\n\x1a\n", png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0)),
             png_chunk(b"PLTE", bytes(palette))]
    if alpha is not None:
        parts.append(png_chunk(b"tRNS", bytes(alpha)))
    parts += [png_chunk(b"IDAT", zlib.compress(rows)), png_chunk(b"IEND", b"")]
    return b"".join(parts)


@pytest.fixture
def opened(core, tmp_path):
    def open_bytes(data, name="x.bin"):
        path = tmp_path / name
        path.write_bytes(data)
        return core.Image.open(str(path))

    return open_bytes


def test_png_metadata(core):
    im = core.Image.open(str(PNG_DIR / "ct2_d8_plain.png"))
    assert im.compatibility_info() == {}
    assert im.getexif() == b""
    assert (im.palette_mode(), im.has_transparency_data()) == (None, False)
    assert im.format == "PNG" and im._clone_handle().format == "PNG" and im.copy().format is None
    assert core.Image.open(str(PNG_DIR / "ct6_d8_plain.png")).has_transparency_data()


def test_jpeg_info_entries_and_exif(opened):
    plain = opened(jpeg_bytes())
    assert list(plain.compatibility_info().items()) == list(JFIF.items())
    assert plain.getexif() == b""
    with_exif = opened(jpeg_bytes(app1=EXIF))
    assert with_exif.getexif() == EXIF
    info = with_exif.compatibility_info()
    assert list(info) == [*JFIF, "dpi", "exif"]
    assert (info["dpi"], info["exif"]) == ((72, 72), EXIF)


@pytest.mark.parametrize("kind", ["TIFF", "JPEG"])
def test_an_opened_files_exif_is_given_once(core, opened, kind):
    # Every call gives the one bytes object made of the file's block, before and after a load, not
    # a copy each time: a TIFF's block is the whole file, a JPEG's its EXIF segment, read out once.
    sink = io.BytesIO()
    core.Image.new("RGB", (40, 30), 0x030201).save(sink, kind)
    data = sink.getvalue()
    if kind == "JPEG":
        data = data[:2] + b"\xff\xe1" + struct.pack(">H", len(EXIF) + 2) + EXIF + data[2:]
    im = opened(data, "x.tif" if kind == "TIFF" else "x.jpg")
    first = im.getexif()
    assert first == (data if kind == "TIFF" else EXIF)
    assert im.getexif() is first
    im.load()
    assert im.getexif() is first and im.copy().getexif() == first


@pytest.mark.parametrize(
    "app1",
    [b"http://ns.adobe.com/xap/1.0/\x00<x/>", b"Exif\x00\x00", b"Exif\x00"],
    ids=["xmp first", "empty exif payload", "short"],
)
def test_jpeg_exif_only_from_a_first_exif_app1(opened, app1):
    data = jpeg_bytes(app1=app1)
    # An EXIF segment after the first APP1 is not looked at.
    data = data[:2] + data[2:].replace(b"\xff\xc0", b"\xff\xe1" + struct.pack(">H", len(EXIF) + 2) + EXIF + b"\xff\xc0", 1)
    im = opened(data)
    assert im.getexif() == b""
    assert list(im.compatibility_info()) == list(JFIF)


def test_gif_info_entries_and_transparency(opened):
    im = opened(gif_bytes())
    assert im.compatibility_info() == {
        "version": {"kind": "bytes", "encoding": "base64", "data": "R0lGODdh"},
        "background": 0,
        "transparency": 1,
    }
    assert (im.palette_mode(), im.has_transparency_data()) == ("RGB", True)


def test_palette_png_transparency(opened):
    palette = [10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40]
    one = opened(indexed_png(2, 2, palette, [255, 0, 255, 255], [0, 1, 2, 3]))
    assert one.compatibility_info() == {"transparency": 1}
    assert (one.palette_mode(), one.has_transparency_data()) == ("RGB", True)
    table = opened(indexed_png(2, 2, palette, [0, 0, 128], [0, 1, 2, 3]))
    assert table.compatibility_info() == {"transparency": bytes([0, 0, 128])}
    none = opened(indexed_png(2, 2, palette, None, [0, 1, 2, 3]))
    assert none.compatibility_info() == {} and none.palette_mode() == "RGB"
    assert not none.has_transparency_data()


def test_apply_transparency_moves_the_index_into_the_palette_alpha(opened):
    palette = [10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40]
    im = opened(indexed_png(2, 2, palette, [255, 0, 255, 255], [3, 2, 1, 0]))
    assert im.apply_transparency() is None
    assert im.compatibility_info() == {}
    assert (im.mode, im.palette_mode(), im.size, im.format) == ("P", "RGBA", (2, 2), "PNG")
    assert pixels(im) == bytes([3, 2, 1, 0])
    assert im.has_transparency_data()


def test_apply_transparency_leaves_other_images_alone(core):
    rgb = core.Image.new("RGB", (1, 1), (1, 2, 3))
    assert rgb.apply_transparency() is None
    assert pixels(rgb) == b"\x01\x02\x03"
    p = core.Image.new("P", (1, 1))
    assert p.apply_transparency() is None
    assert p.compatibility_info() == {} and p.palette_mode() == "RGB"


def png_chunks(data):
    """The chunks of a PNG file, by type."""
    at, out = 8, {}
    while at < len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        out[data[at + 4:at + 8]] = data[at + 8:at + 8 + n]
        at += 12 + n
    return out


@pytest.mark.parametrize("loaded", [False, True], ids=["opened", "loaded"])
@pytest.mark.parametrize("entries, trns, alpha", [
    (16, [0, 64, 128, 200], [0, 64, 128, 200] + [255] * 12),
    (5, [0], [0, 255, 255, 255, 255]),
], ids=["16 entries, 4 alpha", "5 entries, 1 alpha"])
def test_applied_transparency_saves_one_alpha_per_entry(opened, entries, trns, alpha, loaded):
    # The alpha covers the file's entries, not the 256 its palette is padded to once loaded.
    palette = [(i * 37 + 11) % 256 for i in range(3 * entries)]
    im = opened(indexed_png(4, 2, palette, trns, [i % entries for i in range(8)]))
    if loaded:
        im.load()
    im = im.copy()
    im.apply_transparency()
    files = {}
    for fmt in ("PNG", "ICO"):
        out = io.BytesIO()
        im.save(out, fmt)
        files[fmt] = out.getvalue()
    chunks = png_chunks(files["PNG"])
    assert chunks[b"tRNS"] == bytes(alpha)
    assert chunks[b"PLTE"] == bytes(palette).ljust(768, b"\0")
    assert files["ICO"][-len(files["PNG"]):] == files["PNG"]  # the icon holds the same PNG


def test_new_images_report_no_metadata(core):
    for mode in ("L", "RGB", "RGBA", "P", "I", "F"):
        im = core.Image.new(mode, (1, 1))
        assert im.compatibility_info() == {} and im.getexif() == b"" and im.format is None
