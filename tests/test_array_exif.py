"""fromarray, ops_exif_transpose, exif_compat_fields and the byte utilities."""

import re
import struct

import numpy as np
import pytest

from test_open_save import jpeg_bytes


def raises(exc, message, fn, *args):
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        fn(*args)


class Interface:
    def __init__(self, iface):
        self.__array_interface__ = iface


# ---- fromarray ----

@pytest.mark.parametrize("array, mode, size", [
    (np.zeros((4, 5), np.uint8), "L", (5, 4)),
    (np.zeros(4, np.uint8), "L", (1, 4)),
    (np.zeros((4, 5, 3), np.uint8), "RGB", (5, 4)),
    (np.zeros((4, 5, 4), np.uint8), "RGBA", (5, 4)),
    (np.zeros((2, 3), "<u2"), "I;16", (3, 2)),
    (np.zeros((2, 3), ">u2"), "I;16B", (3, 2)),
    (np.zeros((2, 3), np.int32), "I", (3, 2)),
    (np.zeros((2, 3), np.float64), "F", (3, 2)),
    (np.zeros((2, 3), bool), "1", (3, 2)),
])
def test_fromarray_layouts(core, array, mode, size):
    im = core.fromarray(array, None)
    assert (im.mode, im.size) == (mode, size)


def test_fromarray_samples(core):
    bits = core.fromarray(np.array([[0, 2, 1]], np.uint8).view(bool), None)
    assert bits.tobytes_encoded("1", "raw", []) == b"\x60"
    rgb = np.random.default_rng(2).integers(0, 256, (3, 4, 3), np.uint8)
    assert core.fromarray(rgb, None).tobytes_encoded("RGB", "raw", []) == rgb.tobytes()
    i = core.fromarray(np.array([[-1, 7]], np.int16), None)
    assert struct.unpack("<2i", i.tobytes_encoded("I", "raw", [])) == (-1, 7)
    f = core.fromarray(np.array([[0.1]], ">f8"), None)
    assert struct.unpack("<f", f.tobytes_encoded("F", "raw", []))[0] == np.float32(0.1)
    # A non-contiguous view comes through the buffer protocol in logical order.
    assert core.fromarray(rgb[:, ::2], None).tobytes_encoded("RGB", "raw", []) == rgb[:, ::2].tobytes()


def test_fromarray_refusals(core):
    raises(AttributeError, "'object' object has no attribute '__array_interface__'", core.fromarray, object(), None)
    raises(TypeError, "'list' object is not an instance of 'dict'", core.fromarray, Interface([]), None)
    raises(ValueError, "__array_interface__ has no shape", core.fromarray, Interface({"typestr": "|u1"}), None)
    raises(ValueError, "__array_interface__ has no typestr", core.fromarray, Interface({"shape": (1, 1)}), None)
    raises(TypeError, "Cannot handle this data type: (1, 1, 5), |u1", core.fromarray, np.zeros((4, 5, 5), np.uint8), None)
    raises(ValueError, "Too many dimensions: 3 > 2.", core.fromarray, np.zeros((4, 5, 3), np.uint8), "L")
    iface = Interface({"shape": (1, 1), "typestr": "|u1"})
    raises(TypeError, "a bytes-like object is required, not 'Interface'", core.fromarray, iface, None)
    raises(TypeError, "expected string or buffer", core.fromarray, Interface({"shape": (1, 1, 4), "typestr": "|u1"}), "RGBA")


# ---- EXIF ----

def exif_block(orientation):
    """Little-endian, prefixed: ImageWidth SHORT, Orientation, Make out of line."""
    entries = [struct.pack("<HHIHH", 256, 3, 1, 640, 0), struct.pack("<HHIHH", 274, 3, 1, orientation, 0),
               struct.pack("<HHII", 271, 2, 6, 8 + 2 + 36 + 4)]
    return b"Exif\x00\x00II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 3) + b"".join(entries) + \
        struct.pack("<I", 0) + b"Maker\x00"


def opened_with_exif(core, tmp_path, orientation):
    src = core.Image.frombytes("L", (3, 2), bytes(range(6)))
    src.save(str(tmp_path / "plain.jpg"), "JPEG")
    data = (tmp_path / "plain.jpg").read_bytes()
    app1 = exif_block(orientation)
    path = tmp_path / f"o{orientation}.jpg"
    path.write_bytes(data[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + data[2:])
    return core.Image.open(str(path))


def test_exif_transpose_turns_and_drops_the_tag(core, tmp_path):
    im = opened_with_exif(core, tmp_path, 6)
    out = core.ops_exif_transpose(im)
    assert out.size == (2, 3)
    assert out.tobytes_encoded("L", "raw", []) == im.transpose(4).tobytes_encoded("L", "raw", [])  # ROTATE_270
    exif = out.getexif()
    assert exif.startswith(b"Exif\x00\x00II*\x00")
    assert struct.unpack_from("<H", exif, 14)[0] == 2
    tags = [struct.unpack_from("<HHI", exif, 16 + 12 * k) for k in range(2)]
    assert tags == [(256, 4, 1), (271, 2, 6)]
    assert struct.unpack_from("<I", exif, 16 + 8)[0] == 640
    make_at = struct.unpack_from("<I", exif, 16 + 12 + 8)[0]
    assert exif[6 + make_at:6 + make_at + 6] == b"Maker\x00"  # the offset follows its data
    assert core.ops_exif_transpose(out).getexif() == exif  # nothing more to do


def test_exif_transpose_without_orientation_and_in_place(core, tmp_path):
    for orientation in (1, 9):
        im = opened_with_exif(core, tmp_path, orientation)
        copy = core.ops_exif_transpose(im)
        assert copy.format is None and copy.getexif() == im.getexif()
        assert core.ops_exif_transpose(im, in_place=True) is None
        assert im.format == "JPEG"
    im = opened_with_exif(core, tmp_path, 8)
    assert core.ops_exif_transpose(im, True) is None
    assert im.size == (2, 3)
    with pytest.raises(TypeError):
        core.ops_exif_transpose(im, 1)


def test_exif_compat_fields(core):
    assert core.exif_compat_fields(None, True) == {"_loaded_exif": None, "_loaded": True}
    head = b"II*\x00\x08\x00\x00\x00"
    assert core.exif_compat_fields(head, False) == {
        "_loaded_exif": None, "_loaded": True, "fp": None, "head": head, "endian": "<", "bigtiff": False}
    fields = core.exif_compat_fields(b"Exif\x00\x00MM\x00*", True)
    assert fields == {"_loaded_exif": b"Exif\x00\x00MM\x00*", "_loaded": True, "fp": None, "head": b"MM\x00*",
                      "endian": ">"}
    assert "endian" not in core.exif_compat_fields(b"XYZ", False)


# ---- byte utilities ----

def test_imaging_core_to_bytes(core):
    assert core.imaging_core_to_bytes([1, 2, 255]) == b"\x01\x02\xff"
    assert core.imaging_core_to_bytes(()) == b""
    for bad in ([256], [-1]):
        raises(ValueError, "bytes must be in range(0, 256)", core.imaging_core_to_bytes, bad)
    raises(TypeError, "'float' object cannot be interpreted as an integer", core.imaging_core_to_bytes, [1.0])
    raises(TypeError, "'tuple' object cannot be interpreted as an integer", core.imaging_core_to_bytes, ["a"])


@pytest.mark.parametrize("args, want", [
    ((b"abcde", 5), b"abcde\x00\x00\x00"),
    ((b"abcdefghij", 5), b"abcde\x00\x00\x00fghij\x00\x00\x00"),
    ((b"abcdefghijk", 5), b"abcde\x00\x00\x00fghij\x00\x00\x00"),
    ((b"\xff", 8, 1), b"\xff\x00\x00\x00"),
    ((b"abcd", 4), b"abcd"),
    ((b"", 5), b""),
    ((b"abc", 0), b"abc"),
])
def test_align_row_to_32(core, args, want):
    assert core.align_row_to_32(*args) == want


def test_align_row_to_32_refusals(core):
    raises(ValueError, "align_row_to_32: data shorter than one row", core.align_row_to_32, b"abcd", 5)
    with pytest.raises(TypeError):
        core.align_row_to_32(b"abcd", 4, None)
