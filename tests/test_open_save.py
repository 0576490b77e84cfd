"""Image.new, open, save, frombytes, tobytes_encoded and seek."""

import contextlib
import ctypes
import errno
import fcntl
import hashlib
import io
import itertools
import os
import pathlib
import random
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

PNG_DIR = pathlib.Path(__file__).resolve().parent.parent / "codecs" / "tests" / "fixtures" / "png"
MANIFEST = [line.split() for line in (PNG_DIR / "manifest.txt").read_text().splitlines() if line.strip()]
SAVE_FORMATS = ["PNG", "GIF", "BMP", "ICO", "TIFF", "JPEG", "WEBP"]
MODE_OF = {"L1": "1", "P8": "P", "L8": "L", "L16": "I;16", "La8": "LA", "Rgb8": "RGB", "Rgba8": "RGBA"}


def pixels(im):
    return im.tobytes_encoded(im.mode, "raw", [])


# ---- Image.new ----

@pytest.mark.parametrize(
    "mode, colour, expected",
    [
        ("RGB", 5, b"\x05\x00\x00"),
        ("RGB", 300, b"\x00\x00\x00"),
        ("RGB", None, b"\x00\x00\x00"),
        ("RGB", (1, 2, 3), b"\x01\x02\x03"),
        ("RGB", (1, 2, 3, 4), b"\x01\x02\x03"),
        ("RGB", "#102030", b"\x10\x20\x30"),
        ("RGBA", "#10203040", b"\x10\x20\x30\x40"),
        ("RGBA", (1, 2, 3), b"\x01\x02\x03\xff"),
        ("RGBA", (9, 200), b"\x09\x09\x09\xc8"),
        ("LA", (9, 200), b"\x09\xc8"),
        ("L", True, b"\x01"),
        ("L", 2.5, b"\x00"),
        ("L", (7,), b"\x00"),
        ("I", 300, struct.pack("<i", 300)),
        ("I", -5, struct.pack("<i", -5)),
        ("F", 1.5, struct.pack("<f", 1.5)),
        ("F", 3, struct.pack("<f", 3.0)),
        ("I;16", 70000, struct.pack("<H", 4464)),
    ],
    ids=str,
)
def test_new_colour_rules(core, mode, colour, expected):
    im = core.Image.new(mode, (2, 1), colour)
    assert im.mode == mode
    assert im.tobytes_encoded(mode, "raw", []) == expected * 2


@pytest.mark.parametrize(
    "mode, colour, exc, message",
    [
        ("L", (1, 2, 3), TypeError, "color must be int or single-element tuple"),
        ("1", (1, 2, 3), TypeError, "color must be int or single-element tuple"),
        ("I;16", (1, 2, 3), TypeError, "color must be int or single-element tuple"),
        ("F", (1, 2, 3), TypeError, "must be real number, not tuple"),
        ("P", (1, 2), TypeError, "color must be int or single-element tuple"),
        ("P", (1, 2, 3, 128), ValueError, "cannot add non-opaque RGBA color to RGB palette"),
        ("RGB", "nope", ValueError, "unknown color specifier: 'nope'"),
        ("XYZ", None, ValueError, "unrecognized image mode"),
    ],
    ids=str,
)
def test_new_colour_errors(core, mode, colour, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        core.Image.new(mode, (1, 1), colour)


def test_new_palette_images(core):
    p = core.Image.new("P", (4, 4))
    assert p.mode == "P" and p.size == (4, 4)
    assert pixels(p) == bytes(16)
    assert core.Image.new("P", (2, 1), 7).tobytes_encoded("P", "raw", []) == b"\x07\x07"
    # A colour becomes entry 0 of the palette; every index is 0.
    q = core.Image.new("P", (2, 1), (1, 2, 3, 255))
    assert (q.mode, q.palette_mode(), pixels(q)) == ("P", "RGB", b"\x00\x00")


@pytest.mark.parametrize("size", [(0, 0), (0, 5), (5, 0)], ids=str)
def test_new_allows_empty_sides(core, size):
    assert core.Image.new("RGB", size).size == size


@pytest.mark.parametrize("mode", ["L", "RGB", "P", "I;16"])
def test_new_refuses_sizes_beyond_max_pixels(core, mode):
    with pytest.raises(ValueError, match="exceeds MAX_PIXELS"):
        core.Image.new(mode, (65536, 4097))
    core.Image.new(mode, (16384, 1))  # well inside the limit


def test_new_size_conversions(core):
    with pytest.raises(TypeError, match=re.escape("'list' object is not an instance of 'tuple'")):
        core.Image.new("RGB", [2, 2])
    with pytest.raises(ValueError, match=re.escape("expected tuple of length 2, but got tuple of length 3")):
        core.Image.new("RGB", (2, 2, 2))
    with pytest.raises(OverflowError):
        core.Image.new("RGB", (-1, 2))


# ---- opening ----

@pytest.mark.parametrize("name, width, height, codec_mode", MANIFEST, ids=[m[0] for m in MANIFEST])
def test_open_png_fixtures_decode_to_their_pixels(core, name, width, height, codec_mode):
    im = core.Image.open(str(PNG_DIR / f"{name}.png"))
    assert (im.size, im.format) == ((int(width), int(height)), "PNG")
    assert im.mode == MODE_OF[codec_mode] or codec_mode in ("Rgb8", "Rgba8")  # 16-bit files narrow on decode
    assert pixels(im) == (PNG_DIR / f"{name}.out").read_bytes()


def test_open_reads_paths_of_every_kind_and_file_objects(core):
    path = PNG_DIR / "ct2_d8_plain.png"
    expected = (PNG_DIR / "ct2_d8_plain.out").read_bytes()
    for fp in (str(path), bytes(path), path):
        assert pixels(core.Image.open(fp)) == expected
    with open(path, "rb") as f:
        assert pixels(core.Image.open(f)) == expected


def test_open_formats_filter(core):
    path = str(PNG_DIR / "ct0_d8_plain.png")
    assert core.Image.open(path, formats=["jpeg", "PNG"]).format == "PNG"
    assert core.Image.open(path, formats=("apng",)).format == "PNG"
    with pytest.raises(ValueError, match="^Unsupported format: foo$"):
        core.Image.open(path, formats=["PNG", "foo"])
    for formats in (["gif"], []):
        with pytest.raises(ValueError, match="^memory$"):
            core.Image.open(path, formats=formats)


def test_open_argument_checks_come_before_the_file(core, tmp_path):
    missing = str(tmp_path / "missing.png")
    with pytest.raises(ValueError, match=re.escape("bad mode 'rb'")):
        core.Image.open(missing, mode="rb")
    with pytest.raises(ValueError, match="^bad mode 3$"):
        core.Image.open(missing, mode=3)
    with pytest.raises(TypeError, match="^formats must be a list or tuple$"):
        core.Image.open(missing, formats="PNG")
    with pytest.raises(TypeError, match="^formats must be a list or tuple$"):
        core.Image.open(missing, formats=["PNG", 1])
    assert core.Image.validate_open_inputs(mode="r", formats=["png"]) is None
    with pytest.raises(ValueError, match=re.escape("bad mode 'w'")):
        core.Image.validate_open_inputs(mode="w")


def test_open_file_errors(core, tmp_path):
    missing = tmp_path / "missing.png"
    with pytest.raises(FileNotFoundError) as e:
        core.Image.open(bytes(missing))
    assert (e.value.errno, e.value.strerror, e.value.filename) == (2, "No such file or directory", bytes(missing))
    with pytest.raises(FileNotFoundError) as e:
        core.Image.open(str(missing))
    assert e.value.filename == str(missing)
    with pytest.raises(IsADirectoryError) as e:
        core.Image.open(bytes(tmp_path))
    assert (e.value.errno, e.value.strerror, e.value.filename) == (21, "Is a directory", str(tmp_path))
    with pytest.raises(ValueError, match="embedded null byte"):
        core.Image.open(b"a\0b")
    with pytest.raises(ValueError, match="embedded null byte"):
        core.Image.validate_open_source(b"a\0b")
    assert core.Image.validate_open_source("a\0b") is None


@pytest.mark.parametrize(
    "data",
    [b"", b"not an image at all", (PNG_DIR / "ct0_d8_plain.png").read_bytes()[:20],
     (PNG_DIR / "truncated_idat.png").read_bytes(), b"\x00\x00\x00\x1cftypavif" + bytes(20)],
    ids=["empty", "unknown", "truncated header", "truncated data", "avif"],
)
def test_open_unidentified_data_is_memory(core, tmp_path, data):
    path = tmp_path / "x.bin"
    path.write_bytes(data)
    with pytest.raises(ValueError, match="^memory$"):
        core.Image.open(str(path))


def test_decode_failure_is_stored_and_raised_again(core):
    im = core.Image.open(str(PNG_DIR / "bad_filter.png"))
    assert (im.size, im.mode) == ((9, 5), "RGB")  # the header alone opens
    copy = im._clone_handle()
    for target in (im, im, copy):
        with pytest.raises(OSError, match="^cannot load this image$"):
            pixels(target)
    assert repr(im) == "<Image size=9x5 mode=RGB format=PNG>"


def test_opened_image_decodes_once_for_every_copy(core, tmp_path):
    path = tmp_path / "a.png"
    path.write_bytes((PNG_DIR / "ct6_d8_plain.png").read_bytes())
    im = core.Image.open(str(path))
    path.unlink()  # the bytes were read at open; nothing touches the file again
    clone = im._clone_handle()
    first = pixels(clone)
    assert pixels(im) == first == (PNG_DIR / "ct6_d8_plain.out").read_bytes()


def gif_bytes():
    screen = struct.pack("<HH", 3, 2) + bytes([0x80, 0, 0])  # global table of 2 entries
    table = bytes([10, 20, 30, 40, 50, 60])
    control = bytes([0x21, 0xF9, 4, 1, 0, 0, 1, 0])  # transparent index 1
    descriptor = b"\x2c" + struct.pack("<HHHH", 0, 0, 3, 2) + b"\x00"
    data = bytes([2, 2, 0x44, 0x01, 0])
    return b"GIF89a" + screen + table + control + descriptor + data + b"\x3b"


def jpeg_bytes(app1=None, components=3):
    def segment(marker, payload):
        return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload

    sof = bytes([8]) + struct.pack(">HH", 5, 7) + bytes([components]) + bytes([1, 0x11, 0] * components)
    parts = [b"\xff\xd8"]
    if app1 is not None:
        parts.append(segment(0xE1, app1))
    parts += [segment(0xC0, sof), segment(0xDA, bytes([1, 1, 0, 0, 63, 0])), b"\x00\xff\xd9"]
    return b"".join(parts)


def test_jpeg_and_gif_inspection(core, tmp_path):
    (tmp_path / "a.jpg").write_bytes(jpeg_bytes())
    (tmp_path / "g.jpg").write_bytes(jpeg_bytes(components=1))
    (tmp_path / "a.gif").write_bytes(gif_bytes())
    jpg = core.Image.open(str(tmp_path / "a.jpg"))
    assert (jpg.format, jpg.size, jpg.mode) == ("JPEG", (7, 5), "RGB")
    assert core.Image.open(str(tmp_path / "g.jpg")).mode == "L"
    gif = core.Image.open(str(tmp_path / "a.gif"))
    assert (gif.format, gif.size, gif.mode) == ("GIF", (3, 2), "P")
    assert core.Image.open(str(tmp_path / "a.gif"), formats=["gif"]).format == "GIF"


# ---- saving ----

@pytest.fixture
def rgb(core):
    return core.Image.new("RGB", (2, 2), (1, 2, 3))


def test_save_format_choice_errors(core, rgb, tmp_path):
    with pytest.raises(ValueError, match=re.escape("unknown file extension: ") + "$"):
        rgb.save(str(tmp_path / "out"), None)
    with pytest.raises(ValueError, match=re.escape("unknown file extension: .xyz") + "$"):
        rgb.save(str(tmp_path / "out.xyz"), None)
    with pytest.raises(ValueError, match=re.escape("unknown file extension: .") + "$"):
        rgb.save(str(tmp_path / "out."), None)
    with pytest.raises(ValueError, match=re.escape("unknown file extension: ") + "$"):
        rgb.save(str(tmp_path / ".png"), None)
    with pytest.raises(KeyError) as e:
        rgb.save(str(tmp_path / "out.png"), "nope")
    assert e.value.args == ("nope",)
    with pytest.raises(ValueError, match=re.escape("unknown file extension: ") + "$"):
        rgb.save(io.BytesIO(), None)
    assert list(tmp_path.iterdir()) == []


def test_save_path_errors(core, rgb, tmp_path):
    target = str(tmp_path / "missing" / "out.png")
    with pytest.raises(FileNotFoundError) as e:
        rgb.save(target, None)
    assert (e.value.errno, e.value.strerror, e.value.filename) == (2, "No such file or directory", target)
    with pytest.raises(IsADirectoryError) as e:
        rgb.save(str(tmp_path), "PNG")
    assert (e.value.errno, e.value.strerror, e.value.filename) == (21, "Is a directory", str(tmp_path))
    with pytest.raises(ValueError, match="embedded null byte"):
        rgb.save(b"a\0.png", None)


# A failed write keeps the system's errno and the path, so Python's subclass for the errno is
# raised, and the text stays the library's. Targets that fail for anyone, root included.
@pytest.mark.parametrize("target", ["/dev/full", "/proc/out.png", "/sys/kernel/out.png"])
def test_save_write_errors_carry_errno_and_path(core, rgb, target):
    if not os.path.exists(os.path.dirname(target)) or (target == "/dev/full" and not os.path.exists(target)):
        pytest.skip(f"no {target} here")
    with pytest.raises(OSError) as e:
        rgb.save(target, "PNG")
    code = e.value.errno
    assert isinstance(code, int)
    assert type(e.value) is type(OSError(code, ""))
    assert (e.value.strerror, e.value.filename) == (f"{os.strerror(code)} (os error {code})", target)
    if target == "/dev/full":  # a device is written in place
        assert (type(e.value), code) == (OSError, errno.ENOSPC)
        assert str(e.value) == "[Errno 28] No space left on device (os error 28): '/dev/full'"


@pytest.mark.parametrize(
    "mode, name, message",
    [("F", "out.png", "cannot write mode F as PNG"), ("CMYK", "out.PNG", "cannot write mode CMYK as PNG"),
     ("CMYK", "out.bmp", "cannot write mode CMYK as BMP"), ("F", "out.bmp", "cannot write mode F as BMP"),
     ("I", "out.bmp", "cannot write mode I as BMP")],
    ids=str,
)
def test_save_refuses_modes_before_writing(core, tmp_path, mode, name, message):
    with pytest.raises(OSError, match="^" + re.escape(message) + "$"):
        core.Image.new(mode, (1, 1)).save(str(tmp_path / name), None)
    assert list(tmp_path.iterdir()) == []


# Every mode saved as PNG either comes back as the same picture, through our decoder and through
# ImageMagick, or is refused before anything is written. Rows: mode, 3 x 2 pixel bytes in that
# mode, and the mode and bytes the file must hold (None: refused).
_I16 = [0, 1, 255, 256, 44988, 65535]
PNG_MODE_CASES = [
    ("1", bytes([0b10100000, 0b01100000]), "L", bytes([255, 0, 255, 0, 255, 255])),
    ("L", bytes([0, 7, 128, 200, 254, 255]), "L", bytes([0, 7, 128, 200, 254, 255])),
    ("LA", bytes(range(12)), "LA", bytes(range(12))),
    ("RGB", bytes(range(30, 48)), "RGB", bytes(range(30, 48))),
    ("RGBA", bytes(range(100, 124)), "RGBA", bytes(range(100, 124))),
    ("RGBX", bytes(range(100, 124)), "RGB", bytes(b for i, b in enumerate(range(100, 124)) if i % 4 != 3)),
    ("I", b"".join(v.to_bytes(4, "little") for v in _I16), "I;16", b"".join(v.to_bytes(2, "little") for v in _I16)),
    ("I;16", b"".join(v.to_bytes(2, "little") for v in _I16), "I;16", b"".join(v.to_bytes(2, "little") for v in _I16)),
    ("I;16L", b"".join(v.to_bytes(2, "little") for v in _I16), "I;16", b"".join(v.to_bytes(2, "little") for v in _I16)),
    ("I;16N", b"".join(v.to_bytes(2, "little") for v in _I16), "I;16", b"".join(v.to_bytes(2, "little") for v in _I16)),
    ("I;16B", b"".join(v.to_bytes(2, "big") for v in _I16), "I;16", b"".join(v.to_bytes(2, "little") for v in _I16)),
    # Values a 16-bit file cannot hold, premultiplied alpha, palette indices with alpha and
    # other colour spaces have no exact PNG.
    ("I", b"".join(v.to_bytes(4, "little", signed=True) for v in [0, 1, 2, 3, 65536, 5]), None, None),
    ("I", b"".join(v.to_bytes(4, "little", signed=True) for v in [0, -1, 2, 3, 4, 5]), None, None),
    ("La", bytes(range(12)), None, None),
    ("RGBa", bytes(range(100, 124)), None, None),
    ("PA", bytes(range(12)), None, None),
    ("YCbCr", bytes(range(30, 48)), None, None),
    ("HSV", bytes(range(30, 48)), None, None),
    ("LAB", bytes(range(30, 48)), None, None),
    ("CMYK", bytes(range(100, 124)), None, None),
    ("F", bytes(24), None, None),
]


def magick_pixels(path, mode):
    """The file's pixels as ImageMagick reads them, in the layout of `mode`."""
    depth, fmt = {"L": (8, "gray"), "LA": (8, "rgba"), "RGB": (8, "rgb"), "RGBA": (8, "rgba"),
                  "I;16": (16, "gray")}[mode]
    out = subprocess.run(["convert", str(path), "-depth", str(depth), "-endian", "LSB", f"{fmt}:-"],
                         capture_output=True, check=True).stdout
    if mode == "LA":  # grey with alpha comes back as RGBA
        out = bytes(b for i in range(0, len(out), 4) for b in (out[i], out[i + 3]))
    return out


@pytest.mark.parametrize("mode, data, file_mode, file_pixels", PNG_MODE_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(PNG_MODE_CASES)])
def test_every_mode_saves_as_the_same_picture_or_is_refused(core, tmp_path, mode, data, file_mode, file_pixels):
    im = core.Image.frombytes(mode, (3, 2), data)
    target = tmp_path / "out.png"
    if file_mode is None:
        with pytest.raises(OSError, match=f"^cannot write mode {re.escape(mode)} as PNG$"):
            im.save(str(target), None)
        assert list(tmp_path.iterdir()) == []
        return
    im.save(str(target), None)
    again = core.Image.open(str(target))
    assert (again.mode, again.size, pixels(again)) == (file_mode, (3, 2), file_pixels)
    if shutil.which("convert"):
        assert magick_pixels(target, file_mode) == file_pixels


@pytest.mark.parametrize("name", ["out.png", "out.PNG", "out.apng"])
def test_save_png_round_trip(core, tmp_path, name):
    src = core.Image.open(str(PNG_DIR / "ct6_d8_plain.png"))
    target = tmp_path / name
    target.write_bytes(b"previous content")
    src.save(str(target), None)
    again = core.Image.open(str(target))
    assert (again.format, again.mode, again.size) == ("PNG", "RGBA", src.size)
    assert pixels(again) == pixels(src)
    assert [p.name for p in tmp_path.iterdir()] == [name]


def test_failed_save_leaves_the_existing_file_alone(core, tmp_path):
    target = tmp_path / "out.gif"
    target.write_bytes(b"previous content")
    with pytest.raises(OSError):
        core.Image.new("LA", (2, 2)).save(str(target), None)  # GIF holds no grey with alpha
    assert target.read_bytes() == b"previous content"
    assert [p.name for p in tmp_path.iterdir()] == ["out.gif"]


@pytest.fixture
def small_disk():
    """A 64 KiB file system whose root folder, of mode 0755, belongs to nobody, in a folder anyone
    may enter; skips where it cannot be mounted."""
    if os.geteuid() != 0 or not shutil.which("mount") or not shutil.which("setpriv"):
        pytest.skip("mounting a small file system needs root, mount and setpriv")
    base = tempfile.mkdtemp()
    os.chmod(base, 0o755)
    disk = os.path.join(base, "disk")
    os.mkdir(disk)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", disk], capture_output=True)
    if mounted.returncode != 0:
        shutil.rmtree(base)
        pytest.skip(f"cannot mount a small file system: {mounted.stderr.decode().strip()}")
    try:
        os.chown(disk, 65534, 65534)
        yield disk
    finally:
        subprocess.run(["umount", disk], check=False)
        shutil.rmtree(base)


def fill(folder):
    """Fills the file system of `folder` with the file "filler" there until it takes no byte more
    (most of a large one reserved, not written); returns its path."""
    filler = os.path.join(folder, "filler")
    with open(filler, "ab", buffering=0) as f:
        free = os.statvfs(folder).f_bavail * os.statvfs(folder).f_frsize
        if free > 2 << 20:
            with contextlib.suppress(OSError):  # the free room told can be more than there is
                os.posix_fallocate(f.fileno(), 0, free - (1 << 20))
        with pytest.raises(OSError) as full:
            while True:
                f.write(b"\xff" * 512)
    assert full.value.errno == errno.ENOSPC
    return filler


# The platform's numbers for linkat, which a filter refuses a descriptor, fgetxattr, which one
# refuses a value, openat, which one refuses an unnamed file, ftruncate, which one refuses a length
# above 0, and renameat2, which one refuses the rename that keeps a name free.
LINKAT, FGETXATTR, OPENAT, FTRUNCATE, RENAMEAT2 = {"x86_64": (265, 193, 257, 77, 316),
                                                  "aarch64": (37, 10, 56, 46, 276)}.get(
    os.uname().machine, (None, None, None, None, None))


# The calls that rename a file: renameat where the platform has it, else renameat2.
RENAMES = "/^renameat2?$"


def cut_short(calls, when="1", error="EINTR", signal=None):
    """strace's expressions that have the calls of the set `calls` numbered `when` (strace's
    counting: "1" the first, "1+" every one) answer `error` without running, as where a signal cuts
    them short (EINTR, as FUSE and network file systems answer mid-call), and send the `signal`
    named as they return, where one is."""
    return [f"trace={calls}", f"inject={calls}:error={error}{signal and ':signal=' + signal or ''}:when={when}"]


# strace's expressions that cut every call of files, descriptors and credentials short on its first
# try (the odd ones of each kind), so that a call succeeds only where it is made again. An injection
# reaches only the calls traced: all but close, which is never made again, and those of memory and
# the ids, which cannot fail.
EVERY_CALL = ["trace=!close,%memory,%pure", "inject=%file,%desc,%creds:error=EINTR:when=1+2"]


def save_without_privileges(core, path, fmt, size, seed, file_size_limit=None, user=None, by_open=False, cwd=None,
                            dropped="all", without_proc=False, without_descriptor_links=False, namespace=None,
                            acl_gone_between_readings=False, unnamed_refused=None, no_room_to_cut=False,
                            no_noreplace_rename=False, interrupted=None, count_written=False, handler_raises=False,
                            before_stop=None):
    """Saves a picture of random bytes to `path` (taken from the folder `cwd` when given) as root
    without capabilities, so a folder of another owner refuses it a temporary file while a file of
    its own stays writable, or as the uid `user` (its group the same number); with `by_open` the
    same file is written by `open(path, "wb")` instead. `dropped` names the capabilities taken
    away ("all", or names such as "fowner fsetid", or None for none); `without_proc` hides /proc (another file system
    mounted over it, in a mount namespace of the child's own), and `without_descriptor_links` has
    linkat refuse a descriptor (AT_EMPTY_PATH) with ENOENT, as kernels before 6.10 refuse it
    without CAP_DAC_READ_SEARCH; `acl_gone_between_readings` has fgetxattr answer every request for
    a value (a size above 0) with ENODATA, as where an access ACL is removed between the call that
    measures it and the one that reads it; `unnamed_refused` (an errno) has openat refuse an
    unnamed file (O_TMPFILE) with it, and `no_room_to_cut` ftruncate any length above 0 with ENOSPC,
    as where the room lacks; `no_noreplace_rename` has renameat2 refuse RENAME_NOREPLACE with ENOSYS,
    as a kernel or filter without the call does (the C library may hand it on as EINVAL);
    `interrupted` (strace's expressions, as `cut_short` makes them, the path whose calls alone count
    or None, and whether they count from the save's start rather than the child's) has strace answer
    calls in place of the kernel. `namespace` (uid map, gid map, uid, gid) saves from a user
    namespace of the child's own with those maps, as that uid and gid there (the namespace's
    capabilities kept only by its uid 0), or with the ids it had where they are None (every
    capability kept). With `handler_raises` a handler of SIGUSR1 raises, and "stopped" stands for
    the errno where the save raises what it raised; `before_stop` (statements, `path` the path
    saved to) runs in that handler first, as another writer. Returns the errno of the failure, or None, and
    with `count_written` also the number of bytes the save (or `open` and its write) wrote; skips
    where /proc cannot be hidden, the filter cannot be set, the namespace cannot be made or calls
    cannot be interrupted."""
    # Each rule of the filter: the call's number, the offset of an argument and the bits of it that
    # make the call fail with the errno.
    refusals = ([(LINKAT, 48, 0x1000, errno.ENOENT)] if without_descriptor_links else []) + \
        ([(FGETXATTR, 40, 0xFFFFFFFF, errno.ENODATA)] if acl_gone_between_readings else []) + \
        ([(OPENAT, 32, 0x400000, unnamed_refused)] if unnamed_refused else []) + \
        ([(FTRUNCATE, 24, 0xFFFFFFFF, errno.ENOSPC)] if no_room_to_cut else []) + \
        ([(RENAMEAT2, 48, 0x1, errno.ENOSYS)] if no_noreplace_rename else [])
    expressions, on, from_the_save = interrupted or ([], None, False)
    child = f"""
import io, os, random, resource, sys
if {file_size_limit!r} is not None:
    resource.setrlimit(resource.RLIMIT_FSIZE, ({file_size_limit!r}, resource.RLIM_INFINITY))
if {refusals!r}:
    import ctypes, struct
    # Per rule: where the call's number (offset 0) matches and the argument has one of the bits, its errno.
    code = [op for number, offset, bits, answer in {refusals!r}
            for op in [(0x20, 0, 0, 0), (0x15, 0, 3, number), (0x20, 0, 0, offset), (0x45, 0, 1, bits),
                       (0x06, 0, 0, 0x50000 | answer)]] + [(0x06, 0, 0, 0x7FFF0000)]
    program = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *op) for op in code))
    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
    libc = ctypes.CDLL(None, use_errno=True)
    zero, filter = ctypes.c_ulong(0), Program(len(code), ctypes.addressof(program))
    if (libc.prctl(38, ctypes.c_ulong(1), zero, zero, zero) != 0 or  # no new privileges, then the filter
            libc.prctl(22, ctypes.c_ulong(2), ctypes.byref(filter), zero, zero) != 0):
        sys.exit(77)
sys.path.insert(0, {os.path.dirname(os.path.dirname(core.__file__))!r})
from zarvel_rs import _core_parallel as core
w, h = {size!r}
im = core.Image.frombytes("RGB", (w, h), random.Random({seed}).randbytes(w * h * 3))
if {cwd!r} is not None:
    os.chdir({cwd!r})
if {namespace!r} is not None:
    # Made after the imports: the interpreter may lie in a folder the namespace cannot enter.
    import ctypes, struct
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x10000000) != 0:  # CLONE_NEWUSER
        sys.exit(77)
    print("unshared", flush=True)
    sys.stdin.readline()  # the maps are written
    uid, gid = {namespace and namespace[2:]!r}
    if uid is not None:
        os.setgroups([])
        os.setresgid(gid, gid, gid)
        os.setresuid(uid, uid, uid)
    if uid not in (0, None) and libc.capset(struct.pack("Ii", 0x20080522, 0), bytes(24)) != 0:
        sys.exit(1)
def written():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("wchar:")).split()[1])
class Stop(Exception):
    pass
def stop(*_):
    path = {path!r}
    exec({before_stop!r} or "")
    raise Stop
if {handler_raises!r}:
    import signal
    signal.signal(signal.SIGUSR1, stop)
before = written() if {count_written!r} else 0  # /proc may be hidden
if {from_the_save!r}:
    print("ready", os.getpid(), flush=True)
    sys.stdin.readline()  # the tracer is attached
try:
    if {by_open!r}:
        out = io.BytesIO()
        im.save(out, {fmt!r})
        with open({path!r}, "wb") as f:
            f.write(out.getvalue())
    else:
        im.save({path!r}, {fmt!r})
except OSError as e:
    print(e.errno)
except Stop:
    print("stopped")
if {count_written!r}:
    print("written", written() - before)
"""
    who = [] if user is None else [f"--reuid={user}", f"--regid={user}", "--clear-groups"]
    caps = [] if dropped is None else ["--bounding-set=" + ",".join("-" + name for name in dropped.split())]
    command = ["setpriv", *who, *caps, "--inh-caps=-all", sys.executable, "-c", child]
    if interrupted and not shutil.which("strace"):
        pytest.skip("no strace here to interrupt a call")
    # The tracer answers calls in place of the kernel and stays otherwise silent; from the save's
    # start, it is attached to the child once the child is ready, and says when it is.
    tracer = ["strace", *([] if from_the_save else ["-qq"]), "-f", "-o", "/dev/null", *(["-P", on] if on else []),
              *[word for expression in expressions for word in ("-e", expression)]]
    if interrupted and not from_the_save:
        command = [*tracer, *command]
    if without_proc:
        command = ["unshare", "--mount", "--fork", "sh", "-c", 'mount -t tmpfs none /proc || exit 77; exec "$@"', "sh",
                   *command]
    with contextlib.ExitStack() as stack:
        child_process = stack.enter_context(subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                             stderr=subprocess.PIPE, text=True))
        if namespace is not None and child_process.stdout.readline() == "unshared\n":
            for name, text in zip(("uid_map", "gid_map"), namespace):
                with open(f"/proc/{child_process.pid}/{name}", "w") as f:
                    f.write(text)
        not_attached = None
        if from_the_save and (ready := child_process.stdout.readline()).startswith("ready "):
            pid = ready.split()[1]
            strace = stack.enter_context(subprocess.Popen([*tracer, "-p", pid], stderr=subprocess.PIPE, text=True))
            # It says so once it has seized the thread, which then makes no call it does not see.
            said = ""
            while (line := strace.stderr.readline()) and line != f"strace: Process {pid} attached\n":
                said += line
            not_attached = None if line else said
        out, err = child_process.communicate("go\n" if namespace is not None or from_the_save else None)
        err = not_attached or err
    if child_process.returncode == 77 or err.startswith(("unshare:", "strace:")):
        pytest.skip(f"cannot hide /proc, filter or interrupt a call or make a user namespace: {err.strip()}")
    assert child_process.returncode == 0, err
    lines = out.split("\n")
    code = (lines[0] if lines[0] == "stopped" else int(lines[0]) if lines[0] and not lines[0].startswith("written")
            else None)
    return (code, int(lines[-2].split()[1])) if count_written else code


@pytest.mark.parametrize("fmt", SAVE_FORMATS)
def test_failed_save_in_place_leaves_what_open_leaves(core, small_disk, fmt):
    # The folder refuses a temporary file, so the target is written in place. With no room for the
    # new picture even once the old one has gone, the save fails as `open` and its write fail, and
    # leaves what they leave.
    target = os.path.join(small_disk, "out")
    old = random.Random(1).randbytes(12000)
    outcomes = []
    for by_open in (True, False):
        with open(target, "wb") as f:
            f.write(old)
        filler = fill(small_disk)
        code = save_without_privileges(core, target, fmt, (256, 200), 2, by_open=by_open)
        with open(target, "rb") as f:
            outcomes.append((code, f.read(), sorted(os.listdir(small_disk))))
        os.unlink(filler)
    assert outcomes[0][0] == errno.ENOSPC
    assert outcomes[1] == outcomes[0]
    # A file-size limit below the new length fails the save before the first byte changes.
    with open(target, "wb") as f:
        f.write(old)
    assert save_without_privileges(core, target, fmt, (256, 200), 2, file_size_limit=13000) == errno.EFBIG
    with open(target, "rb") as f:
        assert f.read() == old
    # Without either the same save succeeds in place, shorter or longer than the old file.
    for size in [(2, 2), (100, 50)]:
        assert save_without_privileges(core, target, fmt, size, 3) is None
        expected = io.BytesIO()
        core.Image.frombytes("RGB", size, random.Random(3).randbytes(size[0] * size[1] * 3)).save(expected, fmt)
        with open(target, "rb") as f:
            assert f.read() == expected.getvalue()
    assert sorted(os.listdir(small_disk)) == ["out"]


# Saves need no room that `open(path, "wb")` does not, and fail only where it fails: each row is
# saved by `open` and a write of the same bytes, then by the save, on a setting made anew. Those
# that cannot replace the file take the in-place road from the start, so a disk with room for the
# new content but not for a second copy takes them, as `open` takes them; room the file holds is not
# asked for again (XFS would reserve it anew), and where writing over it takes new room (btrfs,
# blocks shared with a reflinked copy) it is emptied first, as `open` empties it, so a full disk
# takes them too. A road that meets no room before the old content changes (a reservation, a first
# write, a replacement that cannot be made or filled) goes the way `open` goes. Neither road has an
# overlay copy a file of its lower layer up whole. Rows: who saves (a uid, or root without the
# capabilities named), the folder's mode, whether it is append-only, and where the file of uid
# 65533 lies: on the small tmpfs with two pages free (None); on a full file system of the kind
# named, where it is longer than the new file; in the lower layer of an overlay whose upper layer
# on the small tmpfs has room for the new file but not for it ("overlay"); with "bindfs" and its
# options, seen through a FUSE view of that. Its shape, where named: "reflinked" (its first four
# blocks shared with a copy), "shared-from-the-second-block" (its second to fourth), "sparse"
# (48 KiB of hole, then 16 KiB of data), "holes" (a hole, data, a hole below the new length, with
# one page free), "preallocated" (4 KiB of data, room to 64 KiB beyond its end), "fallocated" (32 KiB
# of room, nothing written), "nocow" (set `chattr +C`); "no-inodes": no free inode, rather than no
# free block; "once": the save writes the new bytes once, as `open` does, since it sees before
# writing that a write over the file takes new room.
IN_PLACE_FROM_THE_START = [
    ("user-over-other-users-file", 65534, None, 0o777, False, None),
    ("root-without-fowner-in-other-users-sticky-folder", None, "fowner", 0o1777, False, None),
    ("root-in-append-only-folder", None, None, 0o755, True, None),
    ("user-over-other-users-file-on-full-xfs", 65534, None, 0o777, False, "xfs"),
    ("user-over-other-users-partly-reflinked-file-on-full-xfs", 65534, None, 0o777, False, "xfs reflinked once"),
    ("user-over-other-users-file-sharing-blocks-after-its-first-on-full-xfs", 65534, None, 0o777, False,
     "xfs shared-from-the-second-block once"),
    ("user-over-other-users-file-on-full-btrfs", 65534, None, 0o777, False, "btrfs once"),
    ("user-over-other-users-file-in-lower-layer-of-overlay", 65534, None, 0o777, False, "overlay"),
    ("root-over-file-in-lower-layer-of-overlay", None, None, 0o755, False, "overlay"),
    ("user-over-own-file-in-sticky-folder-on-fuse-creating-as-mounter", 65533, None, 0o1777, False,
     "tmpfs bindfs --create-as-mounter"),
    ("root-over-other-users-file-on-fuse-ignoring-chmod", None, None, 0o755, False, "tmpfs bindfs --chmod-ignore"),
    ("root-over-other-users-file-on-fuse-denying-chmod", None, None, 0o755, False, "tmpfs bindfs --chmod-deny"),
    ("root-over-other-users-file-on-fuse-denying-chown", None, None, 0o755, False, "tmpfs bindfs --chown-deny"),
    ("user-over-other-users-file-with-data-past-new-length", 65534, None, 0o777, False, "tmpfs sparse"),
    ("user-over-other-users-file-with-data-past-new-length-on-full-ext4", 65534, None, 0o777, False, "ext4 sparse"),
    ("user-over-other-users-file-with-data-past-new-length-on-full-xfs", 65534, None, 0o777, False, "xfs sparse"),
    ("user-over-other-users-nocow-file-with-data-past-new-length-on-full-btrfs", 65534, None, 0o777, False,
     "btrfs nocow sparse"),
    ("user-over-other-users-file-with-holes-below-new-length", 65534, None, 0o777, False, "tmpfs holes"),
    ("user-over-other-users-preallocated-file-on-full-xfs", 65534, None, 0o777, False, "xfs preallocated"),
    ("user-over-other-users-unwritten-file-on-full-xfs", 65534, None, 0o777, False, "xfs fallocated"),
    ("user-over-own-file-in-unwritable-folder-on-fuse-over-full-btrfs", 65533, None, 0o755, False, "btrfs bindfs"),
    # Two of the new file's four pages go over the old content before the write finds no room.
    ("user-over-own-file-in-unwritable-folder-on-fuse-over-btrfs-with-two-pages-free", 65533, None, 0o755, False,
     "btrfs bindfs two-pages-free"),
    ("user-over-own-file-on-full-xfs", 65533, None, 0o777, False, "xfs"),
    ("user-over-own-file-on-ext4-without-free-inodes", 65533, None, 0o777, False, "ext4 no-inodes"),
    ("user-over-own-file-with-no-room-for-a-second-copy", 65533, None, 0o777, False, None),
]


@pytest.mark.parametrize("user, dropped, mode, append, where", [c[1:] for c in IN_PLACE_FROM_THE_START],
                         ids=[c[0] for c in IN_PLACE_FROM_THE_START])
def test_save_in_place_needs_no_room_for_a_second_copy(core, small_disk, user, dropped, mode, append, where):
    expected = random_picture(core, (100, 50), 3)
    assert 3 * 4096 < len(expected) <= 4 * 4096
    outcomes = [save_on_little_room(core, small_disk, user, dropped, mode, append, where, by_open)
                for by_open in (True, False)]
    assert outcomes[0][:4] == (None, expected, True, True)
    assert outcomes[1] == outcomes[0]


def save_on_little_room(core, disk, user, dropped, mode, append, where, by_open):
    """Makes the setting of a row of IN_PLACE_FROM_THE_START on the small tmpfs `disk` and saves
    over its file (by `open` where `by_open`); returns the errno of the failure or None, the bytes
    the file holds, whether the folder kept its names and the file its inode, for "once" the number
    of bytes written, then the blocks the file holds and its extended flags. Removes what it made in
    `disk` and beside it."""
    kind, *options = (where or "tmpfs").split()
    base = os.path.dirname(disk)
    holder = folder = disk  # the folder that holds the file at the end, and the one saved in
    try:
        with contextlib.ExitStack() as stack:
            if kind in IMAGES:
                holder = folder = os.path.join(disk, kind)
                os.mkdir(holder)
                mount_image(holder, stack, kind)
            elif kind == "overlay":
                holder, folder = os.path.join(disk, "upper"), os.path.join(base, "merged")
                for path in (holder, os.path.join(disk, "work"), os.path.join(base, "lower"), folder):
                    os.mkdir(path)
            os.chmod(holder, mode)
            target = os.path.join(base, "lower", "out") if kind == "overlay" else os.path.join(holder, "out")
            old_in_shape(target, holder, kind, options)
            os.chown(target, 65533, 65533)
            os.chmod(target, 0o666)
            if kind == "overlay":
                mounted(["mount", "-t", "overlay", "overlay", "-o",
                         f"lowerdir={base}/lower,upperdir={holder},workdir={disk}/work", folder], stack)
            elif "no-inodes" in options:
                inodes = os.path.join(holder, "inodes")
                os.mkdir(inodes)
                with pytest.raises(OSError) as full:
                    for n in itertools.count():
                        os.close(os.open(os.path.join(inodes, str(n)), os.O_WRONLY | os.O_CREAT))
                assert full.value.errno == errno.ENOSPC
            else:
                if "two-pages-free" in options:  # a file of its own: btrfs frees no part of an extent
                    with open(os.path.join(holder, "slack"), "wb") as f:
                        f.write(bytes(2 * 4096))
                filler = fill(holder)
                if "two-pages-free" in options:
                    os.unlink(os.path.join(holder, "slack"))
                    os.sync()  # btrfs counts the room freed once its transaction commits
                if kind == "tmpfs":
                    # Two pages free (one for "holes"): the new file needs four, one more than the old
                    # one holds.
                    pages = -(-os.path.getsize(filler) // 4096)
                    os.truncate(filler, (pages - (1 if "holes" in options else 2)) * 4096)
            names, inode = sorted({*os.listdir(holder), "out"}), os.stat(target).st_ino  # an overlay's comes up
            if "bindfs" in options:
                folder = os.path.join(base, "view")
                os.mkdir(folder)
                mounted(["bindfs", "-f", *[o for o in options if o.startswith("--")], holder, folder], stack)
            with append_only(holder) if append else contextlib.nullcontext():
                code = save_without_privileges(core, os.path.join(folder, "out"), "PNG", (100, 50), 3, user=user,
                                               dropped=dropped, by_open=by_open, count_written="once" in options)
            code, *written = code if "once" in options else (code,)
            os.sync()
            out = os.path.join(holder, "out")
            with open(out, "rb") as f:
                return (code, f.read(), sorted(os.listdir(holder)) == names, os.stat(target).st_ino == inode,
                        *written, os.stat(out).st_blocks, fs_xflags(out))
    finally:
        for at, names in ((disk, os.listdir(disk)), (base, set(os.listdir(base)) - {"disk"})):
            for name in names:
                path = os.path.join(at, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)


def old_in_shape(path, holder, kind, options):
    """Writes the old file of a row of IN_PLACE_FROM_THE_START in the shape its options name."""
    old = random.Random(1).randbytes(100_000 if kind == "overlay" else 32768 if kind in IMAGES or "holes" in options
                                     else 12000)
    with open(path, "w+b") as f:
        if "nocow" in options:
            subprocess.run(["chattr", "+C", path], check=True)  # only while it is empty
        if "sparse" in options:
            f.seek(48 << 10)
            f.write(old[:16 << 10])
        elif "holes" in options:
            for start in (4096, 3 * 4096):
                f.seek(start)
                f.write(old[start:start + 4096] if start == 4096 else old[start:])
        elif "preallocated" in options:
            f.write(old[:4096])
            keep_room(f, 0, 64 << 10)
        elif "fallocated" in options:
            os.posix_fallocate(f.fileno(), 0, len(old))
        else:
            f.write(old)
        if {"reflinked", "shared-from-the-second-block"} & set(options):
            with open(os.path.join(holder, "copy"), "wb") as copy:
                fcntl.ioctl(copy, 0x40049409, f.fileno())  # FICLONE
            f.seek(4 * 4096)
            f.write(old[4 * 4096:])  # blocks of its own again
            if "shared-from-the-second-block" in options:
                f.seek(0)
                f.write(old[:4096])
            os.fsync(f.fileno())


def keep_room(f, start, length):
    """Reserves [start, start + length) in the open file `f` with its size kept (FALLOC_FL_KEEP_SIZE)
    once its bytes are written; skips where the file system cannot."""
    f.flush()
    if ctypes.CDLL(None, use_errno=True).fallocate(f.fileno(), 1, ctypes.c_long(start), ctypes.c_long(length)):
        pytest.skip(f"fallocate: {os.strerror(ctypes.get_errno())}")


def random_picture(core, size, seed):
    """The picture save_without_privileges saves, as a PNG file's bytes."""
    out = io.BytesIO()
    core.Image.frombytes("RGB", size, random.Random(seed).randbytes(size[0] * size[1] * 3)).save(out, "PNG")
    return out.getvalue()


ACCESS_ACL = "system.posix_acl_access"


def access_acl(fd):
    """The access ACL of the file open in `fd` as the kernel stores it, or None."""
    try:
        return os.getxattr(fd, ACCESS_ACL)
    except OSError as e:
        if e.errno not in (errno.ENODATA, errno.EOPNOTSUPP):
            raise
        return None


def acl_xattr(text):
    """An ACL written as setfacl writes one ("u::rw,u:65533:rw,g::r,m::rw,o::") as the kernel
    stores it: a version, then (tag, permissions, id) per entry, by tag and id."""
    tags = {("u", False): 0x01, ("u", True): 0x02, ("g", False): 0x04, ("g", True): 0x08, ("m", False): 0x10,
            ("o", False): 0x20}
    entries = []
    for entry in text.split(","):
        tag, who, perms = entry.split(":")
        entries.append((tags[tag, bool(who)], sum(b for c, b in zip("rwx", (4, 2, 1)) if c in perms),
                        int(who) if who else 0xFFFFFFFF))
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in sorted(entries, key=lambda e: (e[0], e[2])))


def snapshot(folder):
    """What a save must not lose below `folder`: each link's text, each file's bytes, and each
    entry's owner, group and mode, and a file's access ACL."""
    out = {}
    for root, dirs, files, at in os.fwalk(folder):  # through descriptors, so paths beyond PATH_MAX too
        for name in dirs + files:
            st = os.stat(name, dir_fd=at, follow_symlinks=False)
            key = os.path.relpath(os.path.join(root, name), folder)
            if stat.S_ISLNK(st.st_mode):
                out[key] = ("link", os.readlink(name, dir_fd=at))
            elif stat.S_ISREG(st.st_mode):
                with open(os.open(name, os.O_RDONLY, dir_fd=at), "rb") as f:
                    out[key] = (f.read(), st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), access_acl(f.fileno()))
            else:
                out[key] = (b"", st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
    return out


# A link is followed as `open(path, "wb")` follows it: the file at the end of the chain is written,
# created where missing, and every link stays; a loop or a missing folder fails with nothing
# changed. Each row: links (name, text; {tmp} is the folder), the name saved to, then the file
# written or the errno. The folder also holds "kept", a file, and "sub", a folder.
LINK_CASES = [
    ("to-file", [("link", "kept")], "link", "kept"),
    ("dangling", [("link", "new")], "link", "new"),
    ("dangling-absolute", [("link", "{tmp}/new")], "link", "new"),
    ("chain-through-folders", [("sub/first", "../second"), ("second", "sub/new")], "sub/first", "sub/new"),
    ("dangling-into-missing-folder", [("link", "missing/new")], "link", errno.ENOENT),
    ("loop", [("a", "b"), ("b", "a")], "a", errno.ELOOP),
    ("self-loop", [("a", "a")], "a", errno.ELOOP),
]


@pytest.mark.parametrize("links, name, written", [c[1:] for c in LINK_CASES], ids=[c[0] for c in LINK_CASES])
def test_save_through_links_writes_where_open_writes(core, tmp_path, links, name, written):
    (tmp_path / "kept").write_bytes(b"old bytes")
    (tmp_path / "sub").mkdir()
    for link, text in links:
        os.symlink(text.format(tmp=tmp_path), tmp_path / link)
    before = snapshot(tmp_path)
    target = str(tmp_path / name)
    if isinstance(written, int):
        with pytest.raises(OSError) as e:
            core.Image.frombytes("RGB", (2, 2), random.Random(0).randbytes(12)).save(target, "PNG")
        assert (e.value.errno, e.value.filename) == (written, target)
        assert snapshot(tmp_path) == before
        return
    core.Image.frombytes("RGB", (2, 2), random.Random(0).randbytes(12)).save(target, "PNG")
    umask = os.umask(0)
    os.umask(umask)
    mode = before[written][3] if written in before else 0o666 & ~umask
    assert snapshot(tmp_path) == {**before,
                                  written: (random_picture(core, (2, 2), 0), os.geteuid(), os.getegid(), mode, None)}


def chain(count, end):
    """`count` links a0, a1, ..., each naming the next through the folder link "d" (to "."), the
    last one naming `end`: every step costs the kernel two of its 40 links."""
    return [("d", "link", ".")] + [(f"a{i}", "link", f"d/a{i + 1}" if i + 1 < count else f"d/{end}")
                                   for i in range(count)]


# Saving by path goes where `open(path, "wb")` goes, which is the oracle of each row: the same file
# holds the new bytes afterwards, or the same errno is raised and nothing changes (where the oracle
# emptied or created a file before its write failed, too). Rows: what the row needs (words: "user",
# saved and opened by uid 65534; "file-size-limit", a limit of 16 bytes; "no-fowner" and
# "no-fsetid", by root without CAP_FOWNER, CAP_FSETID or both; "caps", by root with every
# capability; "no-proc", without /proc; "no-descriptor-links", where linkat refuses a descriptor;
# "no-room-to-cut", where ftruncate to a length above 0 finds no room; "no-room-for-unnamed", where
# an unnamed file finds no quota; "no-unnamed-files", where the file system makes none;
# "made-meanwhile", where another process makes the name, 33 bytes long and of mode 0644, as the
# save opens a file on its file system that is not the target (and before `open`), "made-by-another"
# giving it to uid 65533, "made-writable" the mode 0666; "no-noreplace-rename", where renameat2
# knows no RENAME_NOREPLACE; the words of INJECTED_CALLS, where those calls are cut short; each of
# these in a child, by root without capabilities unless it says otherwise; "unprotected-regular",
# with fs.protected_regular 0; "append-only", the folder set so; "memfd" with the seals "shrink",
# "grow", "write"; content "empty" or "long", of a memfd or the files made; "removed-cwd", from a
# working folder removed since), the nodes made besides "kept" (a file) as (name, kind, link text
# and owner, folder mode and owner, file owner, group and mode, or an "acl" or "default-acl" as
# setfacl writes it, set on a node made before; "ext2", a folder holding a file system without
# fallocate; "tmpfs", one holding a tmpfs of 64 KiB, "full" that file system filled; "ramfs", one
# holding a ramfs; "fusefat", one holding a FAT file system through FUSE; "append-only", a folder
# made before set so once every node is made; "read-only", one bound over itself read-only then;
# "idmapped", one mounted over itself then through an idmapped mount of the id map given, which
# refuses a new file to an id it does not map; "bindfs", a FUSE view of the folder named;
# "fuse-overlayfs", a FUSE overlay of the lower, upper and work folders named), the path saved to,
# and the errno with which the oracle refuses it, if it does; where a file system is "full", the
# save refused leaves what the refused oracle leaves (an empty new file), and so does a save whose
# file was written before its close was cut short ("interrupted-close", or "written-before-close"
# where every close is). "m" is a file system
# mounted nosymfollow, "{fd}" a descriptor of a file "work" (named, removed, or a memfd), "{deep}" a
# folder whose path makes the target 4,095 bytes long, "{up}" the way back from it and "{deeper}" a
# folder whose own path passes PATH_MAX.
PATH_CASES = [
    ("budget-to-file", None, chain(21, "kept"), "a0", errno.ELOOP),
    ("budget-to-pipe", None, [("pipe", "fifo")] + chain(21, "pipe"), "a0", errno.ELOOP),
    ("budget-to-device", "mknod", [("null", "device")] + chain(21, "null"), "a0", errno.ELOOP),
    ("budget-to-nothing", None, chain(21, "new"), "a0", errno.ELOOP),
    ("within-budget-to-file", None, chain(20, "kept"), "a0", None),
    ("within-budget-to-device", "mknod", [("null", "device")] + chain(20, "null"), "a0", None),
    ("within-budget-to-nothing", None, chain(20, "new"), "a0", None),
    ("nosymfollow-to-file", "nosymfollow", [("m/kept", "file"), ("m/link", "link", "kept")], "m/link", errno.ELOOP),
    ("nosymfollow-to-pipe", "nosymfollow", [("m/pipe", "fifo"), ("m/link", "link", "pipe")], "m/link", errno.ELOOP),
    ("nosymfollow-to-nothing", "nosymfollow", [("m/link", "link", "new")], "m/link", errno.ELOOP),
    ("other-users-link-in-sticky-folder", "protected",
     [("t", "folder", 0o1777), ("t/link", "link", "../kept", 65534)], "t/link", errno.EACCES),
    ("other-users-link-to-nothing-in-sticky-folder", "protected",
     [("t", "folder", 0o1777), ("t/link", "link", "../new", 65534)], "t/link", errno.EACCES),
    ("other-users-folder-link-in-sticky-folder", "protected",
     [("t", "folder", 0o1777), ("t/dl", "link", "..", 65534)], "t/dl/new", None),
    ("other-users-folder-link-in-sticky-folder-to-file", "protected",
     [("t", "folder", 0o1777), ("t/dl", "link", "..", 65534)], "t/dl/kept", None),
    ("user-through-other-users-folder-link-in-sticky-folder", "protected user",
     [("t", "folder", 0o1777), ("t/dl", "link", "..", 65533)], "t/dl/new", None),
    ("user-below-folder-not-searchable", "user", [("closed", "folder", 0o700), ("closed/sub", "folder", 0o777)],
     "closed/sub/new", errno.EACCES),
    ("40-folder-links", None, [("d", "link", ".")], "d/" * 40 + "new", None),
    ("41-folder-links", None, [("d", "link", ".")], "d/" * 41 + "new", errno.ELOOP),
    ("loop-in-folder-part", None, [("a", "link", "b"), ("b", "link", "a")], "a/new", errno.ELOOP),
    ("file-in-folder-part", None, [], "kept/sub/new", errno.ENOTDIR),
    ("fd-of-named-file", "named", [], "/proc/self/fd/{fd}", None),
    ("fd-of-removed-file", "removed", [], "/proc/self/fd/{fd}", None),
    ("fd-of-memfd", "memfd", [], "/proc/self/fd/{fd}", None),
    ("fd-of-memfd-sealed-against-shrinking", "memfd shrink", [], "/proc/self/fd/{fd}", errno.EPERM),
    ("fd-of-long-memfd-sealed-against-shrinking", "memfd shrink long", [], "/proc/self/fd/{fd}", errno.EPERM),
    ("fd-of-empty-memfd-sealed-against-shrinking", "memfd shrink empty", [], "/proc/self/fd/{fd}", None),
    ("fd-of-long-memfd-sealed-against-growing", "memfd grow long", [], "/proc/self/fd/{fd}", errno.EPERM),
    ("fd-of-memfd-sealed-against-writing", "memfd write", [], "/proc/self/fd/{fd}", errno.EPERM),
    ("4095-byte-path-new", None, [], "{deep}/new", None),
    ("4095-byte-path-over-file", None, [("{deep}/new", "file")], "{deep}/new", None),
    ("link-beyond-path-max", None, [("{deep}/new", "link", "{up}kept")], "{deep}/new", None),
    ("4096-byte-path-new", None, [], "{deep}/news", errno.ENAMETOOLONG),
    ("folder-beyond-path-max", None, [], "{deep}/new/x", errno.ENAMETOOLONG),
    ("append-only-folder-over-file", "append-only", [], "kept", None),
    ("append-only-folder-new", "append-only", [], "new", None),
    ("append-only-folder-new-failing", "append-only file-size-limit", [], "new", errno.EFBIG),
    ("link-to-nothing-failing", "file-size-limit", [("l", "link", "f.png")], "l", errno.EFBIG),
    ("link-to-nothing-failing-beyond-path-max", "file-size-limit", [("{deeper}/l", "link", "f.png")], "{deeper}/l",
     errno.EFBIG),
    ("append-only-folder-new-without-proc", "append-only no-proc caps", [], "new", None),
    ("append-only-folder-new-without-proc-or-descriptor-links", "append-only no-proc no-descriptor-links", [], "new",
     None),
    ("append-only-folder-new-failing-without-proc-or-descriptor-links",
     "append-only no-proc no-descriptor-links file-size-limit", [], "new", errno.EFBIG),
    ("from-removed-working-folder", "removed-cwd", [], "new", errno.ENOENT),
    ("file-with-access-acl", None, [("f", "file", 0, 4242, 0o640), ("f", "acl", "u::rw,u:65533:rw,g::r,m::rw,o::")],
     "f", None),
    ("file-in-folder-with-default-acl", None,
     [("d", "folder", 0o755), ("d/f", "file"), ("d", "default-acl", "u::rwx,u:65533:rw,g::rx,m::rwx,o::rx")], "d/f",
     None),
    ("new-in-folder-with-default-acl", None,
     [("d", "folder", 0o755), ("d", "default-acl", "u::rwx,u:65533:rw,g::rx,m::rwx,o::rx")], "d/new", None),
    ("other-users-file-without-fowner", "no-fowner", [("f", "file", 65534, 65534, 0o644)], "f", None),
    ("other-users-setuid-file-without-fowner", "no-fowner", [("f", "file", 65534, 65534, 0o4755)], "f", None),
    ("other-users-file-with-access-acl-without-fowner", "no-fowner",
     [("f", "file", 65534, 65534, 0o640), ("f", "acl", "u::rw,u:65533:rw,g::r,m::rw,o::")], "f", None),
    ("other-users-file-in-third-users-sticky-folder-without-fowner", "no-fowner",
     [("t", "folder", 0o1755, 65533), ("t/f", "file", 65534, 65534, 0o644)], "t/f", None),
    ("other-users-setgid-file-in-third-users-sticky-folder-without-fowner-or-fsetid", "no-fowner no-fsetid",
     [("t", "folder", 0o1755, 65533), ("t/f", "file", 65534, 65534, 0o2664)], "t/f", None),
    ("user-over-other-users-file-without-fallocate", "user",
     [("e", "ext2"), ("e/d", "folder", 0o777), ("e/d/f", "file", 65533, 65533, 0o666)], "e/d/f", None),
    ("link-to-nothing-in-append-only-folder-without-fallocate", None,
     [("e", "ext2"), ("e/l", "link", "f.png"), ("e", "append-only")], "e/l", None),
    ("user-over-other-users-file-on-read-only-mount", "user",
     [("r", "folder", 0o777), ("r/f", "file", 65533, 65533, 0o644), ("r", "read-only")], "r/f", errno.EROFS),
    ("user-over-own-read-only-file-on-read-only-mount", "user",
     [("r", "folder", 0o777), ("r/f", "file", 65534, 65534, 0o444), ("r", "read-only")], "r/f", errno.EROFS),
    ("user-through-link-to-other-users-file-on-read-only-mount", "user",
     [("r", "folder", 0o777), ("r/f", "file", 65533, 65533, 0o644), ("r", "read-only"), ("l", "link", "r/f")], "l",
     errno.EROFS),
    ("over-file-on-idmapped-mount-not-mapping-the-saver", None,
     [("i", "folder", 0o777), ("i/f", "file", 5, 5, 0o666), ("i", "idmapped", "0 1000 65536")], "i/f", None),
    ("new-on-idmapped-mount-not-mapping-the-saver", None,
     [("i", "folder", 0o777), ("i", "idmapped", "0 1000 65536")], "i/new", errno.EOVERFLOW),
    ("over-file-through-fuse-view-of-append-only-folder", None,
     [("a", "folder", 0o755), ("a/f", "file"), ("v", "bindfs", "a"), ("a", "append-only")], "v/f", None),
    ("new-through-fuse-view-of-append-only-folder", None,
     [("a", "folder", 0o755), ("v", "bindfs", "a"), ("a", "append-only")], "v/new", None),
    ("over-lower-file-on-fuse-overlay-with-append-only-upper-folder", None,
     [("l", "folder", 0o755), ("l/f", "file"), ("u", "folder", 0o755), ("w", "folder", 0o755),
      ("m", "fuse-overlayfs", "l", "u", "w"), ("u", "append-only")], "m/f", None),
    ("new-on-fuse-overlay-with-append-only-upper-folder", None,
     [("l", "folder", 0o755), ("u", "folder", 0o755), ("w", "folder", 0o755),
      ("m", "fuse-overlayfs", "l", "u", "w"), ("u", "append-only")], "m/new", None),
    ("new-on-fuse-overlay-with-full-upper-layer", None,
     [("s", "tmpfs"), ("l", "folder", 0o755), ("s/u", "folder", 0o755), ("s/w", "folder", 0o755),
      ("m", "fuse-overlayfs", "l", "s/u", "s/w"), ("s", "full")], "m/new", errno.ENOSPC),
    ("new-on-fat-through-fuse", None, [("f", "fusefat")], "f/new", None),
    ("over-empty-file-on-fat-through-fuse", "empty", [("f", "fusefat"), ("f/e", "file")], "f/e", None),
    ("user-over-other-users-longer-file-without-room-to-cut-it", "user long no-room-to-cut",
     [("d", "folder", 0o777), ("d/f", "file", 65533, 65533, 0o666)], "d/f", None),
    ("new-after-its-unnamed-temporary-found-no-quota", "no-room-for-unnamed", [], "new", None),
    ("new-made-meanwhile-on-ramfs", "made-meanwhile", [("r", "ramfs")], "r/new", None),
    ("new-made-meanwhile-on-full-tmpfs", "made-meanwhile", [("s", "tmpfs"), ("s", "full")], "s/new", errno.ENOSPC),
    ("new-made-meanwhile-by-another-user-in-sticky-folder",
     "user made-meanwhile made-by-another made-writable unprotected-regular",
     [("s", "tmpfs"), ("s/t", "folder", 0o1777)], "s/t/new", None),
    ("new-made-meanwhile-by-another-user-in-sticky-folder-not-writable",
     "user made-meanwhile made-by-another unprotected-regular", [("s", "tmpfs"), ("s/t", "folder", 0o1777)], "s/t/new",
     errno.EACCES),
    ("new-made-meanwhile-by-another-user-where-no-unnamed-file-is-made",
     "made-meanwhile made-by-another made-writable no-unnamed-files", [("s", "tmpfs")], "s/new", None),
    ("user-over-other-users-longer-file-with-its-cut-interrupted", "user long interrupted-ftruncate",
     [("d", "folder", 0o777), ("d/f", "file", 65533, 65533, 0o666)], "d/f", None),
    ("new-with-its-link-interrupted", "interrupted-linkat", [], "new", None),
    ("over-own-file-with-its-rename-interrupted", "interrupted-renameat", [], "kept", None),
    ("new-failing-where-no-unnamed-file-is-made-with-its-temporarys-removal-interrupted",
     "file-size-limit no-unnamed-files interrupted-unlinkat", [], "new", errno.EFBIG),
    ("user-over-other-users-longer-file-with-its-length-read-interrupted", "user long interrupted-length-read",
     [("d", "folder", 0o777), ("d/f", "file", 65533, 65533, 0o666)], "d/f", None),
    # Every road with every call of the save cut short once.
    ("new-with-every-call-interrupted", "interrupted-every-call", [], "new", None),
    ("new-where-no-unnamed-file-is-made-with-every-call-interrupted", "no-unnamed-files interrupted-every-call", [],
     "new", None),
    ("new-in-append-only-folder-with-every-call-interrupted", "append-only interrupted-every-call", [], "new", None),
    ("new-made-meanwhile-with-every-call-interrupted", "made-meanwhile interrupted-every-call", [("r", "ramfs")],
     "r/new", None),
    ("over-own-file-with-every-call-interrupted", "interrupted-every-call", [], "kept", None),
    ("user-over-other-users-longer-file-with-every-call-interrupted", "user long interrupted-every-call",
     [("d", "folder", 0o777), ("d/f", "file", 65533, 65533, 0o666)], "d/f", None),
    ("device-with-every-call-interrupted", "mknod interrupted-every-call", [("null", "device")], "null", None),
    # Where no unnamed file is made, whether a temporary name may stay is decided once.
    ("new-where-no-unnamed-file-is-made-with-its-folders-attributes-unreadable-once",
     "no-unnamed-files folder-attributes-unreadable-once", [], "new", None),
    # A close cut short fails the save: nothing is published, or what is written stays, as with `open`.
    ("new-with-every-close-interrupted", "interrupted-every-close", [], "new", errno.EINTR),
    ("new-where-no-unnamed-file-is-made-with-every-close-interrupted", "no-unnamed-files interrupted-every-close",
     [], "new", errno.EINTR),
    ("over-own-file-with-every-close-interrupted", "interrupted-every-close", [], "kept", errno.EINTR),
    ("link-to-nothing-on-fuse-with-every-close-interrupted", "interrupted-every-close written-before-close",
     [("a", "folder", 0o755), ("v", "bindfs", "a"), ("a/l", "link", "made.png")], "v/l", errno.EINTR),
    # The first close of a file named "kept": a named replacement's once it has replaced the file.
    ("over-own-file-where-no-unnamed-file-is-made-with-its-last-close-interrupted",
     "no-unnamed-files interrupted-close", [], "kept", errno.EINTR),
    ("user-over-other-users-file-with-its-close-interrupted", "user interrupted-close",
     [("d", "folder", 0o777), ("d/f", "file", 65533, 65533, 0o666)], "d/f", errno.EINTR),
    ("new-on-fuse-overlay-with-full-upper-layer-with-its-close-interrupted", "interrupted-close",
     [("s", "tmpfs"), ("l", "folder", 0o755), ("s/u", "folder", 0o755), ("s/w", "folder", 0o755),
      ("m", "fuse-overlayfs", "l", "s/u", "s/w"), ("s", "full")], "m/new", errno.EINTR),
    # Renamed plainly where the rename keeping a name free is refused, over the name made meanwhile.
    ("new-made-meanwhile-where-no-unnamed-file-is-made-nor-renamed-keeping-a-name-free",
     "made-meanwhile no-unnamed-files no-noreplace-rename", [("s", "tmpfs")], "s/new", None),
]

# The calls a word of a row has strace answer in its child in place of the kernel: its expressions,
# whether only the calls on the file saved to count (else all of the process's), and whether they
# count from the save's start rather than the child's.
INJECTED_CALLS = {
    "interrupted-ftruncate": (cut_short("ftruncate"), False, False),
    "interrupted-linkat": (cut_short("linkat"), False, False),
    "interrupted-renameat": (cut_short(RENAMES), False, False),
    "interrupted-unlinkat": (cut_short("unlinkat"), False, False),
    # The third status read of the file saved to: where it is written in place, the length read
    # before the last cut.
    "interrupted-length-read": (cut_short("%fstat", "3"), True, False),
    "interrupted-close": (cut_short("close"), True, False),
    "interrupted-every-close": (cut_short("close", "1+"), False, True),
    "interrupted-every-call": (EVERY_CALL, False, True),
    "folder-attributes-unreadable-once": (cut_short("statx", error="EIO"), False, False),
}

SEALS = {"shrink": fcntl.F_SEAL_SHRINK, "grow": fcntl.F_SEAL_GROW, "write": fcntl.F_SEAL_WRITE}


def deep_folder(folder, name_length):
    """A folder below `folder`, relative, so that it and a name of `name_length` bytes make 4,095."""
    room = 4095 - len(str(folder)) - 1 - name_length - 1
    parts = [("x" * 200) for _ in range((room - 1) // 201)]
    parts.append("y" * (room - 201 * len(parts)))
    return "/".join(parts)


# Per kind of file system: the size of its sparse image in MiB and the options of its mkfs. ext2
# and ext4 keep no blocks for root; btrfs takes 109 MiB at the least, and the variables of XFS's
# own test suite let mkfs.xfs make one below its usual 300 MiB.
IMAGES = {"ext2": (4, ["-q", "-F", "-m", "0"]), "ext4": (4, ["-q", "-F", "-m", "0"]), "xfs": (16, ["-q", "-f"]),
          "btrfs": (110, ["-q", "-f"])}


def mount_image(folder, stack, kind="ext2", options=""):
    """Mounts a small new file system of `kind` (ext2 reserves no room: no fallocate) on `folder`,
    with the mount `options` besides "loop", until `stack` closes; skips where it cannot be made or
    mounted."""
    fd, image = tempfile.mkstemp(suffix="." + kind)  # outside the folders the rows compare
    size, mkfs = IMAGES[kind]
    os.ftruncate(fd, size << 20)
    os.close(fd)
    stack.callback(os.unlink, image)
    environment = {**os.environ, "TEST_DIR": "1", "TEST_DEV": "1", "QA_CHECK_FS": "1"}
    for command in ([f"mkfs.{kind}", *mkfs, image],
                    ["mount", "-o", ",".join(["loop", *options.split()]), image, str(folder)]):
        done = subprocess.run(command, capture_output=True, env=environment) if shutil.which(command[0]) else None
        if done is None or done.returncode != 0:
            pytest.skip(f"cannot make an {kind} file system: {done and done.stderr.decode().strip()}")
    stack.callback(subprocess.run, ["umount", str(folder)], check=True)


def fat_image(stack):
    """A new empty FAT12 file system of 1,440 KiB in a file of its own until `stack` closes; its path."""
    fd, image = tempfile.mkstemp(suffix=".fat")
    stack.callback(os.unlink, image)
    boot = bytearray(512)
    boot[:11] = b"\xeb\x3c\x90MSWIN4.1"
    # Bytes per sector, sectors per cluster, reserved sectors, FATs, root entries, sectors, media,
    # sectors per FAT, per track, heads; then an extended record with its label and type.
    struct.pack_into("<HBHBHHBHHHII", boot, 11, 512, 1, 1, 2, 224, 2880, 0xF0, 9, 18, 2, 0, 0)
    struct.pack_into("<BBBI11s8s", boot, 36, 0, 0, 0x29, 1, b"NO NAME    ", b"FAT12   ")
    boot[510:] = b"\x55\xaa"
    os.ftruncate(fd, 2880 * 512)
    os.pwrite(fd, bytes(boot), 0)
    for fat in (1, 10):  # each FAT starts with the media byte and an end of chain
        os.pwrite(fd, b"\xf0\xff\xff", fat * 512)
    os.close(fd)
    return image


def mounted(command, stack):
    """Runs `command`, which mounts its last argument and may stay to serve it (a FUSE file system
    in the foreground), until `stack` closes; skips with its error where it ends without mounting."""
    folder = command[-1]
    if not shutil.which(command[0]):
        pytest.skip(f"no {command[0]} here")
    server = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    while not os.path.ismount(folder):
        if server.poll() is not None and not os.path.ismount(folder):
            pytest.skip(f"{command[0]} cannot mount {folder}: {server.stderr.read().strip()}")
        time.sleep(0.001)
    stack.callback(server.communicate)  # a server ends once its mount has gone
    stack.callback(subprocess.run, ["umount", folder], check=True)


@contextlib.contextmanager
def read_only(folder):
    """`folder` bound over itself read-only for the block; skips where it cannot be."""
    done = subprocess.run(["mount", "--bind", str(folder), str(folder)], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot bind a folder: {done.stderr.decode().strip()}")
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", str(folder)], check=True)
        yield
    finally:
        subprocess.run(["umount", str(folder)], check=True)


@contextlib.contextmanager
def append_only(folder):
    """`folder` made append-only (`chattr +a`) for the block; skips where it cannot be."""
    done = subprocess.run(["chattr", "+a", str(folder)], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot make a folder append-only: {done.stderr.decode().strip()}")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-a", str(folder)], check=True)


@contextlib.contextmanager
def idmapped(folder, id_map):
    """`folder` mounted over itself through an idmapped mount, whose user namespace has `id_map` as
    its uid and gid map (an id the map does not reach is refused a new file), for the block; skips
    where the kernel refuses."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    with contextlib.ExitStack() as stack:
        holder = subprocess.Popen(["unshare", "--user", "sh", "-c", "echo made; read _"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        stack.callback(holder.wait)
        stack.callback(holder.stdin.close)
        if holder.stdout.readline() != "made\n":
            pytest.skip("cannot make a user namespace")
        for name in ("uid_map", "gid_map"):
            with open(f"/proc/{holder.pid}/{name}", "w") as f:
                f.write(id_map)
        namespace = os.open(f"/proc/{holder.pid}/ns/user", os.O_RDONLY | os.O_CLOEXEC)
        stack.callback(os.close, namespace)
        path = ctypes.c_char_p(os.fsencode(folder))
        tree = libc.syscall(ctypes.c_long(428), ctypes.c_int(-100), path,  # open_tree: AT_FDCWD
                            ctypes.c_uint(1 | os.O_CLOEXEC))  # OPEN_TREE_CLONE
        if tree < 0:
            pytest.skip(f"open_tree: {os.strerror(ctypes.get_errno())}")
        stack.callback(os.close, tree)
        attr = ctypes.create_string_buffer(struct.pack("QQQQ", 0x100000, 0, 0, namespace))  # MOUNT_ATTR_IDMAP
        if libc.syscall(ctypes.c_long(442), ctypes.c_int(tree), ctypes.c_char_p(b""),  # mount_setattr
                        ctypes.c_uint(0x1000), attr, ctypes.c_size_t(32)) != 0:  # AT_EMPTY_PATH
            pytest.skip(f"cannot idmap a mount: {os.strerror(ctypes.get_errno())}")
        if libc.syscall(ctypes.c_long(429), ctypes.c_int(tree), ctypes.c_char_p(b""), ctypes.c_int(-100), path,
                        ctypes.c_uint(4)) != 0:  # move_mount, MOVE_MOUNT_F_EMPTY_PATH
            pytest.skip(f"move_mount: {os.strerror(ctypes.get_errno())}")
    try:
        yield
    finally:
        subprocess.run(["umount", str(folder)], check=True)


def build_path_case(folder, needs, nodes, name, stack):
    """Makes a row's nodes in `folder`; returns the path to save to and the descriptor of a file
    without a name, or None."""
    (folder / "kept").write_bytes(b"old bytes")
    deep = deep_folder(folder, 3)
    deeper = deep + "/beyond"
    if "nosymfollow" in needs:
        (folder / "m").mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "nosymfollow", "tmpfs", str(folder / "m")],
                              capture_output=True)
        if done.returncode != 0:
            pytest.skip(f"cannot mount nosymfollow: {done.stderr.decode().strip()}")
        stack.callback(subprocess.run, ["umount", str(folder / "m")], check=False)
    at = os.open(folder, os.O_PATH)  # nodes are made relative to it, so their paths may pass PATH_MAX
    stack.callback(os.close, at)
    if "{deep" in name:
        os.makedirs(folder / deep)
    if "{deeper}" in name:
        os.mkdir(deeper, dir_fd=at)
    for node, kind, *arg in nodes:
        path = node.format(deep=deep, deeper=deeper)
        if kind == "ext2":
            os.mkdir(path, dir_fd=at)
            mount_image(folder / path, stack)
        elif kind in ("tmpfs", "ramfs"):
            os.mkdir(path, dir_fd=at)
            done = subprocess.run(["mount", "-t", kind, "-o", "size=64k,mode=0755", kind, str(folder / path)],
                                  capture_output=True)
            if done.returncode != 0:
                pytest.skip(f"cannot mount {kind}: {done.stderr.decode().strip()}")
            stack.callback(subprocess.run, ["umount", str(folder / path)], check=True)
        elif kind == "full":
            fill(folder / path)
        elif kind == "fusefat":
            os.mkdir(path, dir_fd=at)
            mounted(["fusefat", "-f", "-o", "rw+", fat_image(stack), str(folder / path)], stack)
        elif kind == "append-only":
            stack.enter_context(append_only(folder / path))
        elif kind == "read-only":
            stack.enter_context(read_only(folder / path))
        elif kind == "bindfs":
            os.mkdir(path, dir_fd=at)
            mounted(["bindfs", "-f", str(folder / arg[0]), str(folder / path)], stack)
        elif kind == "fuse-overlayfs":
            os.mkdir(path, dir_fd=at)
            lower, upper, work = (folder / name for name in arg)
            mounted(["fuse-overlayfs", "-f", "-o", f"lowerdir={lower},upperdir={upper},workdir={work}",
                     str(folder / path)], stack)
        elif kind == "idmapped":
            stack.enter_context(idmapped(folder / path, arg[0]))
        elif kind == "link":
            os.symlink(arg[0].format(up="../" * (deep.count("/") + 1)), path, dir_fd=at)
            if len(arg) > 1:
                os.chown(path, arg[1], arg[1], dir_fd=at, follow_symlinks=False)
        elif kind == "file":
            fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o666, dir_fd=at)
            os.write(fd, b"" if "empty" in needs else b"o" * 100_000 if "long" in needs else b"old bytes")
            if arg:
                os.fchown(fd, arg[0], arg[1])
                os.fchmod(fd, arg[2])  # after chown, which clears set-ID bits
            os.close(fd)
        elif kind in ("acl", "default-acl"):
            fd = os.open(path, os.O_RDONLY, dir_fd=at)
            try:
                os.setxattr(fd, ACCESS_ACL if kind == "acl" else "system.posix_acl_default", acl_xattr(arg[0]))
            except OSError as e:
                if e.errno != errno.EOPNOTSUPP:
                    raise
                pytest.skip("the file system keeps no ACLs")
            finally:
                os.close(fd)
        elif kind == "fifo":
            os.mkfifo(path, dir_fd=at)
        elif kind == "device":
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3), dir_fd=at)
        else:
            os.mkdir(path, dir_fd=at)
            os.chmod(path, arg[0], dir_fd=at)
            if len(arg) > 1:
                os.chown(path, arg[1], arg[1], dir_fd=at)
    fd = None
    if needs & {"named", "removed", "memfd"}:
        fd = (os.memfd_create("work", os.MFD_ALLOW_SEALING) if "memfd" in needs
              else os.open(folder / "work", os.O_RDWR | os.O_CREAT, 0o644))
        stack.callback(os.close, fd)
        os.write(fd, b"" if "empty" in needs else b"o" * 100_000 if "long" in needs else b"old bytes")
        if seals := sum(flag for word, flag in SEALS.items() if word in needs):
            fcntl.fcntl(fd, fcntl.F_ADD_SEALS, seals)
        if "removed" in needs:
            os.remove(folder / "work")
    if "append-only" in needs:
        stack.enter_context(append_only(folder))
    if "removed-cwd" in needs:
        back = os.open(".", os.O_RDONLY)
        stack.callback(os.close, back)
        stack.callback(os.fchdir, back)
        os.mkdir(folder / "gone")
        os.chdir(folder / "gone")
        os.rmdir(folder / "gone")
        return name, None
    path = str(folder / name.format(fd=fd, deep=deep, deeper=deeper))
    return path, (fd if needs & {"removed", "memfd"} else None)


def release_pipes_later(folder, stack):
    """Opens every pipe below `folder` for reading after a while, so a save that waits for a reader
    where it should not have opened the pipe fails instead of waiting for ever."""
    def release():
        for root, _, names in os.walk(folder):
            for name in names:
                if stat.S_ISFIFO(os.lstat(os.path.join(root, name)).st_mode):
                    os.close(os.open(os.path.join(root, name), os.O_RDONLY | os.O_NONBLOCK))
    timer = threading.Timer(20, release)
    timer.start()
    stack.callback(timer.cancel)


@pytest.mark.parametrize("need, nodes, name, refusal", [c[1:] for c in PATH_CASES], ids=[c[0] for c in PATH_CASES])
def test_save_by_path_writes_what_open_writes(core, request, tmp_path, need, nodes, name, refusal):
    needs = set((need or "").split())
    in_child = needs & {"user", "file-size-limit", "no-fowner", "no-fsetid", "caps", "no-proc", "no-descriptor-links",
                        "no-room-to-cut", "no-room-for-unnamed", "no-unnamed-files", "made-meanwhile",
                        "no-noreplace-rename", *INJECTED_CALLS}
    kinds = {kind for _, kind, *_ in nodes}
    owned = any(kind == "file" and arg for _, kind, *arg in nodes)  # files given owners
    if ((needs & {"mknod", "nosymfollow", "protected", "append-only"} or
         kinds & {"ext2", "append-only", "read-only", "idmapped", "bindfs", "fuse-overlayfs", "tmpfs", "ramfs",
                  "fusefat"}
         or in_child or owned) and os.geteuid() != 0):
        pytest.skip("needs root")
    if ((in_child and not shutil.which("setpriv")) or
            (("append-only" in needs or "append-only" in kinds) and not shutil.which("chattr")) or
            (("no-proc" in needs or "idmapped" in kinds) and not shutil.which("unshare"))):
        pytest.skip("needs setpriv, chattr and unshare")
    if (needs & {"no-descriptor-links", "no-room-to-cut", "no-room-for-unnamed", "no-unnamed-files",
                 "no-noreplace-rename"} and LINKAT is None):
        pytest.skip("the numbers of linkat, openat, ftruncate and renameat2 are not known here")
    if "mknod" in needs and os.statvfs(tmp_path).f_flag & os.ST_NODEV:
        pytest.skip("devices cannot be opened here")
    if "protected" in needs and pathlib.Path("/proc/sys/fs/protected_symlinks").read_text().strip() != "1":
        pytest.skip("the kernel does not protect links in sticky folders here")
    if "unprotected-regular" in needs:
        request.getfixturevalue("unprotected_regular")
    base = pathlib.Path(request.getfixturevalue("shared_folder")) if "user" in needs else tmp_path
    injected = next((INJECTED_CALLS[word] for word in needs if word in INJECTED_CALLS), None)
    picture = random_picture(core, (2, 2), 0)

    def write(path, folder, by_open):
        if in_child:
            return save_without_privileges(core, os.path.relpath(path, folder), "PNG", (2, 2), 0,
                                           file_size_limit=16 if "file-size-limit" in needs else None,
                                           user=65534 if "user" in needs else None, by_open=by_open, cwd=str(folder),
                                           dropped=" ".join(c for c in ("fowner", "fsetid") if f"no-{c}" in needs)
                                           or (None if "caps" in needs else "all"), without_proc="no-proc" in needs,
                                           without_descriptor_links="no-descriptor-links" in needs,
                                           no_room_to_cut="no-room-to-cut" in needs,
                                           unnamed_refused=errno.EDQUOT if "no-room-for-unnamed" in needs
                                           else errno.EOPNOTSUPP if "no-unnamed-files" in needs else None,
                                           no_noreplace_rename="no-noreplace-rename" in needs,
                                           interrupted=injected and (injected[0], injected[1] and path or None,
                                                                     injected[2]))
        try:
            if by_open:
                with open(path, "wb") as f:
                    f.write(picture)
            else:
                core.Image.frombytes("RGB", (2, 2), random.Random(0).randbytes(12)).save(path, "PNG")
        except OSError as e:
            return e.errno
        return None

    outcomes = []
    for folder, by_open in [(base / "open", True), (base / "save", False)]:
        folder.mkdir()
        if "user" in needs:
            os.chown(folder, 65534, 65534)
        with contextlib.ExitStack() as stack:
            path, unnamed = build_path_case(folder, needs, nodes, name, stack)
            release_pipes_later(folder, stack)
            before = (snapshot(folder), unnamed is not None and os.pread(unnamed, 1000, 0))
            if "made-meanwhile" in needs:
                made = []

                def make(opened=None):
                    if not made and opened != path:  # the first other file opened: the temporary
                        os.mknod(path, 0o600 | stat.S_IFREG)  # made without opening it, which would wait
                        os.truncate(path, 33)
                        if "made-by-another" in needs:
                            os.chown(path, 65533, 65533)
                        os.chmod(path, 0o666 if "made-writable" in needs else 0o644)
                        made.append(path)

                with contextlib.nullcontext(make()) if by_open else opens_held(os.path.dirname(path), make):
                    code = write(path, folder, by_open)
                assert made
            else:
                code = write(path, folder, by_open)
            outcomes.append((code, snapshot(folder), unnamed is not None and os.pread(unnamed, 1000, 0)))
    assert outcomes[0][0] == refusal
    # A name made meanwhile is there after a refusal too.
    assert outcomes[1] == (outcomes[0] if refusal is None or "full" in kinds or "made-meanwhile" in needs
                           or needs & {"interrupted-close", "written-before-close"} else (refusal, *before))


# A signal whose handler raises, sent as strace cuts a call of the save short: the save raises what
# the handler raised and ends where `open` and its write end when a call of theirs is cut so, before
# a byte is written ("kept": everything as it was, a file the save made through a link to nothing
# gone) or once the file is written over ("prefix": it holds a prefix of the new bytes, never new
# bytes over an old tail). Rows: the calls and which of them (counted from the save's start, or on
# the path saved to), the needs, nodes and path as in PATH_CASES, and what is left.
HANDLER_CASES = [
    ("over-own-file-at-a-statx", "statx", "1", False, None, [], "kept", "kept"),
    ("over-own-file-at-an-acl-read", "fgetxattr", "1", False, None, [], "kept", "kept"),
    ("over-own-file-at-a-statfs", "fstatfs", "1", False, None, [], "kept", "kept"),
    ("over-own-file-at-a-groups-read", "getgroups", "1", False, None, [], "kept", "kept"),
    ("over-own-file-at-a-capabilities-read", "capget", "1", False, None, [], "kept", "kept"),
    # The first read, of standard input, ends before the save starts.
    ("over-own-file-at-a-proc-read", "read", "2", False, None, [], "kept", "kept"),
    ("over-own-file-at-an-access-check", "/^faccessat2?$", "1", False, None, [], "kept", "kept"),
    ("user-over-other-users-file-at-a-seals-read", "fcntl", "1", False, "user",
     [("d", "folder", 0o777), ("d/f", "file", 65533, 65533, 0o666)], "d/f", "kept"),
    ("user-over-other-users-file-at-a-blocks-map", "ioctl", "1", False, "user",
     [("d", "folder", 0o777), ("d/f", "file", 65533, 65533, 0o666)], "d/f", "kept"),
    ("user-over-other-users-file-at-a-hole-search", "lseek", "1", False, "user",
     [("d", "folder", 0o777), ("d/f", "file", 65533, 65533, 0o666)], "d/f", "kept"),
    ("user-over-other-users-file-at-a-size-limit-read", "prlimit64", "1", False, "user",
     [("d", "folder", 0o777), ("d/f", "file", 65533, 65533, 0o666)], "d/f", "kept"),
    # The third status read of the file: the length read before the last cut.
    ("user-over-other-users-longer-file-at-its-length-read", "%fstat", "3", True, "user long",
     [("d", "folder", 0o777), ("d/f", "file", 65533, 65533, 0o666)], "d/f", "prefix"),
    ("link-to-nothing-on-fuse-at-a-statx", "statx", "1", False, None,
     [("a", "folder", 0o755), ("v", "bindfs", "a"), ("a/l", "link", "made.png")], "v/l", "kept"),
]


@pytest.mark.parametrize("calls, when, on_path, need, nodes, name, left", [c[1:] for c in HANDLER_CASES],
                         ids=[c[0] for c in HANDLER_CASES])
def test_a_raising_signal_handler_ends_the_save_where_open_ends(core, request, tmp_path, calls, when, on_path, need,
                                                                 nodes, name, left):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv")
    needs = set((need or "").split())
    folder = (pathlib.Path(request.getfixturevalue("shared_folder")) if "user" in needs else tmp_path) / "save"
    folder.mkdir()
    if "user" in needs:
        os.chown(folder, 65534, 65534)
    with contextlib.ExitStack() as stack:
        path, _ = build_path_case(folder, needs, nodes, name, stack)
        before = snapshot(folder)
        code = save_without_privileges(core, os.path.relpath(path, folder), "PNG", (2, 2), 0,
                                       user=65534 if "user" in needs else None, cwd=str(folder),
                                       interrupted=(cut_short(calls, when, signal="SIGUSR1"), on_path and path or None,
                                                    not on_path), handler_raises=True)
        after = snapshot(folder)
    assert code == "stopped"
    if left == "prefix":
        key = os.path.relpath(path, folder)
        (content, *rest), (old, *kept) = after.pop(key), before.pop(key)
        assert (content == old or random_picture(core, (2, 2), 0).startswith(content)) and rest == kept
    assert after == before


# A save stopped in place before its first byte leaves the file whole, and gives back the room it
# reserved and only that (a picture of about 150 KB over a file of 1,000 bytes, or over one of
# 300 KB): what `open` and its write leave where a signal handler raises before the write. Rows: the
# call cut short (counted on the path saved to), the shape of the old file ("hole": a hole between
# its first and last 1,000 bytes; "room-past-its-end": 512 KiB kept reserved past its end;
# "unwritten-room": 300 KB reserved, its first 1,000 bytes written) and the file system made for the
# test it lies on (a btrfs one sets it `chattr +C`), or None for the shared folder's. The reservation's last call puts back
# the offset its search for holes moved.
STOPPED_BEFORE_WRITING_CASES = [
    ("right-after-its-search-for-holes", "lseek", "2", None, None),
    ("right-after-its-reservation-over-a-hole", "lseek", "3", "hole", None),
    ("at-its-first-write", "write", "1", None, None),
    ("at-its-first-write-over-a-hole", "write", "1", "hole", None),
    ("at-its-first-write-over-room-reserved-past-its-end-on-tmpfs", "write", "1", "room-past-its-end", "tmpfs"),
    ("at-its-first-write-over-unwritten-room-on-btrfs-without-copy-on-write", "write", "1", "unwritten-room",
     "btrfs"),
]


@pytest.mark.parametrize("calls, when, shape, where", [c[1:] for c in STOPPED_BEFORE_WRITING_CASES],
                         ids=[c[0] for c in STOPPED_BEFORE_WRITING_CASES])
def test_a_save_stopped_before_writing_in_place_leaves_the_file_and_its_room(core, shared_folder, calls, when,
                                                                              shape, where):
    folder = pathlib.Path(shared_folder) / "save"
    folder.mkdir()
    with contextlib.ExitStack() as stack:
        if where == "tmpfs":
            mounted(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(folder)], stack)
        elif where is not None:
            mount_image(folder, stack, where)
        os.chown(folder, 65534, 65534)
        path = folder / "f"
        with open(path, "wb") as f:
            if where == "btrfs":
                subprocess.run(["chattr", "+C", path], check=True)  # written in place, not copied
            if shape == "unwritten-room":
                os.posix_fallocate(f.fileno(), 0, 300_000)
            f.write(random.Random(3).randbytes(1000))
            if shape == "hole":
                f.seek(299_000)
                f.write(random.Random(4).randbytes(1000))
            elif shape == "room-past-its-end":
                keep_room(f, 0, 512 << 10)
        os.chown(path, 65533, 65533)
        os.chmod(path, 0o666)
        os.sync()
        before = snapshot(folder), os.stat(path).st_blocks
        code = save_without_privileges(core, "f", "PNG", (256, 200), 0, user=65534, cwd=str(folder),
                                       interrupted=(cut_short(calls, when, signal="SIGUSR1"), str(path), False),
                                       handler_raises=True)
        assert code == "stopped"
        os.sync()
        assert (snapshot(folder), os.stat(path).st_blocks) == before


def old_file_of_shape(path, shape):
    """Writes the old file of a row at `path`, owned by uid 65533 and writable by anyone: "longer",
    300,000 bytes; "room-past-its-end", 1,000 bytes with 512 KiB kept reserved past its end. Returns
    its bytes."""
    old = random.Random(5).randbytes(300_000 if shape == "longer" else 1000)
    with open(path, "wb") as f:
        f.write(old)
        if shape == "room-past-its-end":
            keep_room(f, 0, 512 << 10)
    os.chown(path, 65533, 65533)
    os.chmod(path, 0o666)
    return old


# A save in place whose cut of a longer file, or whose setting of the length that gives back the
# room the file held past its end, fails (EIO, as a disk or network file system answers) says so and
# leaves what `open` and its write leave: a prefix of the new bytes, never new bytes over the old
# tail. Rows:
# the old file, and the picture's size (about 800 bytes, or 12 KB).
@pytest.mark.parametrize("shape, size", [("longer", (16, 16)), ("room-past-its-end", (64, 64))])
def test_a_save_failing_in_place_never_leaves_new_bytes_over_the_old_tail(core, shared_folder, shape, size):
    folder = pathlib.Path(shared_folder) / "save"
    folder.mkdir()
    os.chown(folder, 65534, 65534)
    path = folder / "f"
    old = old_file_of_shape(path, shape)
    code = save_without_privileges(core, "f", "PNG", size, 6, user=65534, cwd=str(folder),
                                   interrupted=(cut_short("ftruncate", "1", error="EIO"), str(path), False))
    assert code == errno.EIO
    left = path.read_bytes()
    assert random_picture(core, size, 6).startswith(left), (len(left), len(old))


# Bytes another writer appends once a save in place has written its own stay, as they stay after
# `open` and its write: the save sets no length after its bytes are in. Each write of the save is
# held for a while once made; the writer appends 1,120 bytes as soon as the file begins with all
# the new bytes. Rows: the old file (see old_file_of_shape).
@pytest.mark.parametrize("shape", ["longer", "room-past-its-end"])
def test_bytes_appended_after_a_save_in_place_wrote_stay(core, shared_folder, shape):
    folder = pathlib.Path(shared_folder) / "save"
    folder.mkdir()
    os.chown(folder, 65534, 65534)
    path = folder / "f"
    picture, appended = random_picture(core, (100, 50), 3), b"APPENDED" * 140
    outcomes = []
    for by_open in (True, False):
        old_file_of_shape(path, shape)

        def append():
            while not deadline.is_set() and not path.read_bytes().startswith(picture):
                time.sleep(0.0005)
            with open(path, "ab") as f:
                f.write(appended)

        deadline = threading.Event()
        writer = threading.Thread(target=append)
        writer.start()
        try:
            code = save_without_privileges(core, "f", "PNG", (100, 50), 3, user=65534, cwd=str(folder),
                                           by_open=by_open,
                                           interrupted=(["trace=write", "inject=write:delay_exit=300000"],
                                                        str(path), False))
        finally:
            deadline.set()
            writer.join()
        os.sync()
        outcomes.append((code, path.read_bytes(), os.stat(path).st_blocks))
    assert outcomes[0][:2] == (None, picture + appended)
    assert outcomes[1] == outcomes[0]


# Another writer that writes the file while a save in place is stopped before its first byte keeps
# what it wrote, as it would over `open` and its write: the save gives back only the room it
# reserved and nobody wrote, never a range beyond it, nor bytes written inside it since, and sets
# no length. The picture is about 190 KB; the writer runs in the handler that stops the save,
# through its own descriptor, on the file's own folder. Rows: the old file (4 KiB of data, 1 MiB
# long; or 1,000 bytes), a FUSE view the save goes through where one is named (which holds the
# file's length from before the writer's write), and what the writer does.
OTHER_WRITER_CASES = [
    ("writes-inside-and-beyond-the-reservation", "sparse", None,
     "fd = os.open(path, os.O_WRONLY)\nfor at in (100_000, 600_000): os.pwrite(fd, b'OTHER-WRITER' * 100, at)\n"
     "os.close(fd)"),
    ("rewrites-the-whole-file", "sparse", None, "with open(path, 'wb') as f: f.write(bytes(range(250)) * 200)"),
] + [(f"writes-past-the-end-of-a-short-file-seen-through-{view}", "short", view,
      "fd = os.open(path, os.O_WRONLY)\nos.pwrite(fd, b'OTHER-WRITER' * 100, 65536)\nos.close(fd)")
     for view in ("bindfs", "fuse-overlayfs")]


@pytest.mark.parametrize("old, view, writer", [c[1:] for c in OTHER_WRITER_CASES],
                         ids=[c[0] for c in OTHER_WRITER_CASES])
def test_a_stopped_save_in_place_keeps_what_another_writer_wrote(core, shared_folder, old, view, writer):
    folder = pathlib.Path(shared_folder) / "save"
    folder.mkdir()
    os.chown(folder, 65534, 65534)
    with contextlib.ExitStack() as stack:
        held = folder / "upper" if view == "fuse-overlayfs" else folder  # the folder that holds the file
        held.mkdir(exist_ok=True)
        old_bytes = random.Random(7).randbytes(4096 if old == "sparse" else 1000)
        for name in ("f", "expected"):
            with open((held if name == "f" else folder) / name, "wb") as f:
                f.write(old_bytes)
                if old == "sparse":
                    f.truncate(1 << 20)
        os.chown(held / "f", 65533, 65533)
        os.chmod(held / "f", 0o666)
        exec(writer, {"os": os, "path": str(folder / "expected")})
        seen = folder
        if view is not None:
            seen = pathlib.Path(shared_folder) / "view"
            seen.mkdir()
            if view == "bindfs":
                mounted(["bindfs", "-f", str(folder), str(seen)], stack)
            else:
                for name in ("lower", "work"):
                    (folder / name).mkdir()
                mounted(["fuse-overlayfs", "-f", "-o", f"allow_other,lowerdir={folder}/lower,upperdir={held},"
                         f"workdir={folder}/work", str(seen)], stack)
            os.stat(seen / "f")  # the view holds its length
        code = save_without_privileges(core, "f", "PNG", (256, 256), 3, user=65534, cwd=str(seen),
                                       interrupted=(cut_short("write", signal="SIGUSR1"), str(seen / "f"), False),
                                       handler_raises=True, before_stop=writer.replace("path", repr(str(held / "f"))))
    assert code == "stopped"
    os.sync()
    assert (held / "f").read_bytes() == (folder / "expected").read_bytes()
    assert room_held(held / "f") == room_held(folder / "expected")


def room_held(path):
    """The bytes of room the file at `path` holds: its extents' (written or not), where FIEMAP tells
    them (not the blocks ext4 may keep for an index of them), else its blocks'."""
    query = bytearray(struct.pack("QQIIII", 0, 2**64 - 1, 0, 0, 64, 0) + bytes(56 * 64))
    with open(path, "rb") as f:
        try:
            fcntl.ioctl(f, 0xC020660B, query)  # FS_IOC_FIEMAP
        except OSError:
            return os.fstat(f.fileno()).st_blocks * 512
    count = struct.unpack_from("I", query, 20)[0]
    assert count < 64
    return sum(struct.unpack_from("Q", query, 32 + 56 * i + 16)[0] for i in range(count))


def fs_xflags(path):
    """The extended flags FS_IOC_FSGETXATTR tells of the file at `path`, or None where its file
    system tells none."""
    with open(path, "rb") as f:
        try:
            return struct.unpack_from("I", fcntl.ioctl(f, 0x801C581F, bytes(28)))[0]  # FS_IOC_FSGETXATTR
        except OSError:
            return None


# A save in place leaves no more room than `open(path, "wb")` and its write leave over the same old
# file, and no flag they do not set: XFS marks a file it reserves room in as preallocated for good
# (and then keeps room its writes take past their end), and room the old file held past its end
# goes as `open`'s truncation drops it. Rows: the file system, made for the test; over each shape of
# old file (4 KiB, or 4 KiB with room kept to 512 KiB) the picture of about 15 KB is written both ways.
@pytest.mark.parametrize("kind", ["tmpfs", "ext4", "xfs", "btrfs"])
def test_save_in_place_leaves_the_room_open_leaves(core, shared_folder, kind):
    folder = os.path.join(shared_folder, "fs")
    os.mkdir(folder)
    outcomes = {}
    with contextlib.ExitStack() as stack:
        if kind == "tmpfs":
            mounted(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", folder], stack)
        else:
            mount_image(folder, stack, kind)
        os.chmod(folder, 0o777)
        target = os.path.join(folder, "out")
        for shape in ("short", "preallocated"):
            for by_open in (True, False):
                with open(target, "wb") as f:
                    if kind == "btrfs":
                        subprocess.run(["chattr", "+C", target], check=True)  # written in place, not copied
                    f.write(random.Random(1).randbytes(4096))
                    if shape == "preallocated":
                        os.sync()
                        keep_room(f, 4096, 508 << 10)
                os.chown(target, 65533, 65533)
                os.chmod(target, 0o666)
                assert save_without_privileges(core, target, "PNG", (100, 50), 3, user=65534, by_open=by_open) is None
                os.sync()
                with open(target, "rb") as f:
                    assert f.read() == random_picture(core, (100, 50), 3)
                outcomes[shape, by_open] = (os.stat(target).st_blocks, fs_xflags(target))
                os.unlink(target)
    for shape in ("short", "preallocated"):
        assert outcomes[shape, False] == outcomes[shape, True], shape


@pytest.fixture
def unprotected_regular():
    """fs.protected_regular 0 while the test runs, as it was found afterwards; skips where it cannot be set."""
    setting = pathlib.Path("/proc/sys/fs/protected_regular")
    try:
        found = setting.read_text()
        if found.strip() != "0":
            setting.write_text("0")
    except OSError as e:
        pytest.skip(f"cannot set fs.protected_regular: {e}")
    try:
        yield
    finally:
        if found.strip() != "0":
            setting.write_text(found)


@pytest.fixture
def shared_folder():
    """A folder anyone may enter, for saves by other users; skips where users cannot be changed."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("saving as another user needs root and setpriv")
    base = tempfile.mkdtemp()
    os.chmod(base, 0o755)
    try:
        yield base
    finally:
        shutil.rmtree(base)


# A save over an existing file keeps what `open(path, "wb")` would keep, or is refused as that open
# is. Rows: the folder's owner and mode, the target's owner, group and mode, whether the target is
# a file mounted over it, who saves (0: root, "no-fowner": root without CAP_FOWNER, else that uid
# without capabilities), then the target's owner, group and mode after and whether it was written
# in place, or the errno of a refusal with nothing changed. A save written in place chose that
# road before writing: it made and removed no name in the folder.
OWNER_CASES = [
    ("root-over-user", (0, 0o755), (65534, 65534, 0o640), False, 0, ((65534, 65534, 0o640), False)),
    ("root-over-setuid", (0, 0o755), (65534, 65534, 0o4755), False, 0, ((65534, 65534, 0o4755), False)),
    ("root-over-setgid", (0, 0o755), (65534, 65534, 0o2755), False, 0, ((65534, 65534, 0o2755), False)),
    ("root-over-read-only", (0, 0o755), (65534, 65534, 0o444), False, 0, ((65534, 65534, 0o444), False)),
    ("root-over-mounted-file", (0, 0o755), (65534, 65534, 0o644), True, 0, ((65534, 65534, 0o644), True)),
    ("user-own-read-only", (65534, 0o755), (65534, 65534, 0o444), False, 65534, errno.EACCES),
    ("user-own-setuid", (65534, 0o755), (65534, 65534, 0o4755), False, 65534, ((65534, 65534, 0o4755), False)),
    ("user-over-other-read-only", (65534, 0o755), (65533, 65533, 0o644), False, 65534, errno.EACCES),
    ("user-over-group-setgid", (65534, 0o755), (65533, 65534, 0o2775), False, 65534, ((65533, 65534, 0o775), True)),
    ("user-over-other-setuid", (65534, 0o755), (65533, 65533, 0o4777), False, 65534, ((65533, 65533, 0o777), True)),
    ("user-in-sticky-folder", (65533, 0o1777), (65533, 65533, 0o666), False, 65534, ((65533, 65533, 0o666), True)),
    ("root-without-fowner-in-third-users-sticky-folder", (65532, 0o1777), (65533, 65533, 0o644), False, "no-fowner",
     ((65533, 65533, 0o644), True)),
]


@pytest.mark.parametrize("folder, target, mounted, user, after", [c[1:] for c in OWNER_CASES],
                         ids=[c[0] for c in OWNER_CASES])
def test_save_over_a_file_keeps_its_owner_or_is_refused(core, shared_folder, folder, target, mounted, user, after):
    d = os.path.join(shared_folder, "d")
    os.mkdir(d)
    os.chown(d, folder[0], folder[0])
    os.chmod(d, folder[1])
    path = os.path.join(d, "out")
    names = ["out", "source"] if mounted else ["out"]
    for name in names:
        with open(os.path.join(d, name), "wb") as f:
            f.write(b"old bytes")
        os.chown(os.path.join(d, name), *target[:2])
        os.chmod(os.path.join(d, name), target[2])  # after chown, which clears set-ID bits
    if mounted:
        done = subprocess.run(["mount", "--bind", os.path.join(d, "source"), path], capture_output=True)
        if done.returncode != 0:
            pytest.skip(f"cannot mount a file: {done.stderr.decode().strip()}")
    try:
        before, inode, touched = snapshot(d), os.stat(path).st_ino, os.stat(d).st_mtime_ns
        if user == 0:
            try:
                core.Image.frombytes("RGB", (2, 2), random.Random(0).randbytes(12)).save(path, "PNG")
                code = None
            except OSError as e:
                code = e.errno
        elif user == "no-fowner":
            code = save_without_privileges(core, path, "PNG", (2, 2), 0, dropped="fowner")
        else:
            code = save_without_privileges(core, path, "PNG", (2, 2), 0, user=user)
        if isinstance(after, int):
            assert code == after
            assert snapshot(d) == before
            return
        assert code is None
        (uid, gid, mode), in_place = after
        assert snapshot(d) == {**before,
                               **{name: (random_picture(core, (2, 2), 0), uid, gid, mode, None) for name in names}}
        assert (os.stat(path).st_ino == inode) == in_place
        if in_place:
            assert os.stat(d).st_mtime_ns == touched
    finally:
        if mounted:
            subprocess.run(["umount", path], check=False)


@contextlib.contextmanager
def opens_held(folder, on_open):
    """Holds every open of a file on the file system mounted at `folder` until `on_open(path)` has
    returned (the path the kernel gives: an unnamed file's ends in " (deleted)"), while the block
    runs; skips where the kernel holds no opens for this process. `on_open` must open nothing
    there itself."""
    libc = ctypes.CDLL(None, use_errno=True)
    fan = libc.fanotify_init(0x4 | 0x1, os.O_RDONLY)  # FAN_CLASS_CONTENT | FAN_CLOEXEC
    if fan < 0:
        pytest.skip(f"fanotify: {os.strerror(ctypes.get_errno())}")
    stop, wake = os.pipe()
    try:
        # FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM
        if libc.fanotify_mark(fan, 0x1 | 0x10, ctypes.c_uint64(0x10000), -100, os.fsencode(folder)) != 0:
            pytest.skip(f"fanotify_mark: {os.strerror(ctypes.get_errno())}")

        def serve():
            while stop not in select.select([fan, stop], [], [])[0]:
                events = os.read(fan, 4096)
                while events:
                    length, _, _, _, _, fd, _ = struct.unpack("IBBHQii", events[:24])
                    try:
                        on_open(os.readlink(f"/proc/self/fd/{fd}"))
                    finally:
                        os.write(fan, struct.pack("iI", fd, 1))  # FAN_ALLOW
                        os.close(fd)
                    events = events[length:]

        server = threading.Thread(target=serve)
        server.start()
        try:
            yield
        finally:
            os.write(wake, b".")
            server.join()
    finally:
        for fd in (fan, stop, wake):
            os.close(fd)


def old_file(path, owner, acl):
    """Makes the file `path` of the owner, group and mode `owner` and the access ACL `acl` (as
    setfacl writes it, or None)."""
    with open(path, "wb") as f:
        f.write(b"old bytes")
        os.fchown(f.fileno(), owner[0], owner[1])
        os.fchmod(f.fileno(), owner[2])  # after chown, which clears set-ID bits
        if acl:
            os.setxattr(f.fileno(), ACCESS_ACL, acl_xattr(acl))


# A save from a user namespace writes what `open(path, "wb")` writes there, and never gives the file
# another owner, group or ACL than the file system holds: where the namespace hides one of them (an
# unmapped id reads as the overflow id, in an ACL as -1), the file is written in place, decided
# before writing, so a disk without room for a second copy takes it and the save opens no
# temporary file; so too where the ids a new file gets (the saver's own, or a set-group-ID
# folder's group) are hidden. Where only the new file tells them (a `grpid` mount gives it the
# folder's group), it is made and let go before a byte is written to it ("read-first"). Rows: the
# uid that makes the namespace (None: root), its uid and gid maps, the ids it saves as there (None:
# the ids it had, with every capability there), the folder's owner, group and mode (and the mount
# options of a small ext4 file system it is on instead of the tmpfs), the file's, its access ACL as
# setfacl writes it, and whether the save writes in place.
ROOTLESS = "0 1001 1\n1 100000 65536"
USER_NAMESPACE_CASES = [
    ("own-file-of-unmapped-group-in-setgid-folder", 65533, "65533 65533 1", "65533 65533 1", (65533, 65533),
     (65533, 4242, 0o2777), (65533, 4243, 0o664), None, True),
    ("own-file-of-unmapped-group-in-setgid-folder-as-namespace-root", 65533, "0 65533 1", "0 65533 1", (0, 0),
     (65533, 4242, 0o2777), (65533, 4243, 0o664), None, True),
    ("roots-file-under-container-map", None, "0 100000 65536", "0 100000 65536", (0, 0),
     (100000, 100000, 0o755), (0, 0, 0o666), None, True),
    ("roots-file-under-rootless-map", None, ROOTLESS, ROOTLESS, (0, 0), (1001, 1001, 0o755), (0, 0, 0o666), None,
     True),
    ("own-file-of-unmapped-group-under-rootless-map", None, ROOTLESS, ROOTLESS, (0, 0), (1001, 1001, 0o755),
     (1001, 1002, 0o660), None, True),
    ("unmapped-users-file-as-namespace-root", None, "0 0 1", "0 0 1", (0, 0), (0, 0, 0o777), (65533, 65533, 0o666),
     None, True),
    ("acl-naming-unmapped-ids-as-namespace-root", None, "0 0 1", "0 0 1", (0, 0), (0, 0, 0o777), (0, 0, 0o640),
     "u::rw,u:65533:rw,g::r,g:4242:r,m::rw,o::", True),
    ("own-file-as-namespace-root", None, "0 0 1", "0 0 1", (0, 0), (0, 0, 0o755), (0, 0, 0o640),
     "u::rw,u:0:rw,g::r,m::rw,o::", False),
    ("mapped-users-file-by-unmapped-saver", None, "0 100000 65536", "0 100000 65536", None,
     (100000, 100000, 0o755), (100005, 100005, 0o666), None, True),
    ("own-file-by-saver-of-unmapped-group", None, "0 0 4294967295", "4242 4242 1", None, (0, 4242, 0o755),
     (0, 4242, 0o666), None, True),
    ("own-file-by-saver-of-unmapped-group-in-setgid-folder-of-mapped-group", None, "0 0 4294967295", "4242 4242 1",
     None, (0, 4242, 0o2755), (0, 4242, 0o666), None, False),
    ("own-file-by-saver-of-unmapped-group-on-grpid-mount", None, "0 0 4294967295", "4242 4242 1", None,
     (0, 4242, 0o755, "grpid"), (0, 4242, 0o666), None, False),
    ("own-file-in-folder-of-unmapped-group-on-grpid-mount-as-container-root", None, "0 100000 65536",
     "0 100000 65536", (0, 0), (100000, 4242, 0o777, "grpid"), (100000, 100005, 0o664), None, "read-first"),
]


@pytest.mark.parametrize("maker, uid_map, gid_map, ids, folder, target, acl, in_place",
                         [c[1:] for c in USER_NAMESPACE_CASES], ids=[c[0] for c in USER_NAMESPACE_CASES])
def test_save_in_a_user_namespace_keeps_the_real_owner(core, small_disk, maker, uid_map, gid_map, ids, folder,
                                                       target, acl, in_place):
    outcomes = []
    with contextlib.ExitStack() as stack:
        disk = small_disk
        if len(folder) > 3:
            disk = os.path.join(small_disk, "ext4")
            os.mkdir(disk)
            mount_image(disk, stack, "ext4", folder[3])
        for road, by_open in (("open", True), ("save", False)):
            d = os.path.join(disk, road)
            os.mkdir(d)
            os.chown(d, folder[0], folder[1])
            os.chmod(d, folder[2])  # after chown, which clears the set-group-ID bit
            path = os.path.join(d, "f")
            old_file(path, target, acl)
            before, opened = snapshot(d), []
            filler = fill(disk) if in_place else None
            with opens_held(disk, opened.append):
                code = save_without_privileges(core, path, "PNG", (2, 2), 0, user=maker, by_open=by_open,
                                               dropped=None, namespace=(uid_map, gid_map, *(ids or (None, None))))
            if filler:
                os.unlink(filler)
            outcomes.append((code, snapshot(d)))
            assert (opened == [path]) == (by_open or in_place is True), opened
    assert outcomes[0] == (None, {"f": (random_picture(core, (2, 2), 0), *before["f"][1:])})
    assert outcomes[1] == outcomes[0]


# What decides who may reach a file, changed while a save over it runs (while its temporary file is
# opened), is what the file has afterwards, as it is after `open(path, "wb")`: the replacement
# carries the file's access as it is just before it is published, or the file is written in place
# where that access can no longer be carried. Rows: who saves (None: root; else that uid, in a folder
# of mode 0777), the file's owner, group and mode, its access ACL, the change, and whether the file
# is written in place.
CHANGES_WHILE_SAVING = [
    ("mode-narrowed", None, (0, 0, 0o644), None, lambda p: os.chmod(p, 0o600), False),
    ("owner-changed", None, (0, 0, 0o644), None, lambda p: os.chown(p, 65533, 65532), False),
    ("acl-entry-revoked", None, (0, 0, 0o660), "u::rw,u:65533:rw,g::rw,m::rw,o::",
     lambda p: os.setxattr(p, ACCESS_ACL, acl_xattr("u::rw,u:65533:r,g::rw,m::rw,o::")), False),
    ("acl-entry-granted", None, (0, 0, 0o640), None,
     lambda p: os.setxattr(p, ACCESS_ACL, acl_xattr("u::rw,u:65533:rw,g::r,m::rw,o::")), False),
    ("given-away-from-the-saver", 65534, (65534, 65534, 0o666), None, lambda p: os.chown(p, 65533, 65533), True),
]


@pytest.mark.parametrize("user, target, acl, change, in_place", [c[1:] for c in CHANGES_WHILE_SAVING],
                         ids=[c[0] for c in CHANGES_WHILE_SAVING])
def test_save_keeps_a_change_of_access_made_while_it_runs(core, small_disk, user, target, acl, change, in_place):
    os.chmod(small_disk, 0o777)
    paths = [os.path.join(small_disk, name) for name in ("f", "control")]
    for path in paths:
        old_file(path, target, acl)
    inode = os.stat(paths[0]).st_ino
    changed = []

    def on_open(opened):
        if opened != paths[0] and not changed:  # the temporary file
            change(paths[0])
            changed.append(opened)

    with opens_held(small_disk, on_open):
        assert save_without_privileges(core, paths[0], "PNG", (2, 2), 0, user=user,
                                       dropped="all" if user else None) is None
    assert changed
    change(paths[1])
    after = snapshot(small_disk)
    assert after["f"] == (random_picture(core, (2, 2), 0), *after["control"][1:])
    assert (os.stat(paths[0]).st_ino == inode) == in_place


# An access ACL removed between the two calls that read it (its size, then its value) reads as none,
# at the first reading and at the one after carrying, so the file is replaced all the same. Each
# reading of a value answers ENODATA here, as where such a removal comes in between; the ACL is
# there from the start or set while the temporary file is opened, and the file has it no more after.
@pytest.mark.parametrize("from_the_start", [True, False], ids=["at-the-first-reading", "at-the-reading-after-carrying"])
def test_save_reads_an_access_acl_removed_while_it_is_read_as_none(core, small_disk, from_the_start):
    if FGETXATTR is None:
        pytest.skip("the number of fgetxattr is not known here")
    path = os.path.join(small_disk, "f")
    acl = "u::rw,u:65533:rw,g::r,m::rw,o::"
    old_file(path, (0, 0, 0o640), acl if from_the_start else None)
    inode = os.stat(path).st_ino
    opened = []

    def on_open(name):
        if name != path and not opened:  # the temporary file
            opened.append(name)
            if not from_the_start:
                os.setxattr(path, ACCESS_ACL, acl_xattr(acl))

    with opens_held(small_disk, on_open):
        assert save_without_privileges(core, path, "PNG", (2, 2), 0, dropped=None,
                                       acl_gone_between_readings=True) is None
    assert opened and os.stat(path).st_ino != inode
    # The ACL's mask gave the group its bits.
    assert snapshot(small_disk) == {"f": (random_picture(core, (2, 2), 0), 0, 0, 0o660, None)}


# The platform's numbers for openat and write, which a thread waiting in them shows in /proc.
OPENAT, WRITE = {"x86_64": (257, 1), "aarch64": (56, 64)}.get(os.uname().machine, (None, None))


def waits_in(thread_id, number):
    """Whether the thread is in the system call `number`; for openat, one that opens for writing."""
    with open(f"/proc/self/task/{thread_id}/syscall") as f:
        call = f.read().split()
    return call[0] == str(number) and (number != OPENAT or int(call[3], 16) & os.O_ACCMODE == os.O_WRONLY)


def wait_until_in(thread_id, number):
    for _ in range(100000):
        if waits_in(thread_id, number):
            return
        time.sleep(0.001)
    raise AssertionError(f"the save never waited in system call {number}")


# A save waiting for a pipe's reader runs a signal's Python handler when the signal arrives, then
# waits on, or raises what the handler raises, with nothing read from the pipe.
@pytest.mark.parametrize("raises", [False, True], ids=["handler-returns", "handler-raises"])
def test_save_to_a_pipe_runs_signal_handlers_while_it_waits(core, tmp_path, raises):
    if OPENAT is None or threading.current_thread() is not threading.main_thread():
        pytest.skip("needs the main thread and a known openat number")
    pipe = str(tmp_path / "pipe")
    os.mkfifo(pipe)
    handled, got = threading.Event(), []

    class Stop(Exception):
        pass

    def handler(signum, frame):
        handled.set()
        if raises:
            raise Stop

    def reader(main):
        try:
            wait_until_in(main, OPENAT)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
            handled.wait(60)
        finally:
            if not (raises and handled.is_set()):
                with open(pipe, "rb") as f:
                    got.append(f.read())

    im = core.Image.frombytes("RGB", (2, 2), random.Random(0).randbytes(12))
    previous = signal.signal(signal.SIGUSR1, handler)
    thread = threading.Thread(target=reader, args=(threading.get_native_id(),))
    thread.start()
    try:
        if raises:
            with pytest.raises(Stop):
                im.save(pipe, "PNG")
        else:
            im.save(pipe, "PNG")
    finally:
        while thread.is_alive():  # a failed save leaves the reader waiting for a writer
            try:
                os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
            thread.join(0.01)
        thread.join()
        signal.signal(signal.SIGUSR1, previous)
    assert handled.is_set()
    assert got == ([] if raises else [random_picture(core, (2, 2), 0)])
    assert os.listdir(tmp_path) == ["pipe"]


# A signal that cuts a write to a pipe short runs the handlers, as one that interrupts a wait does:
# the save raises what the handler raises while the reader still stalls, not once it reads on.
def test_a_signal_cutting_a_pipe_write_short_runs_the_handlers(core, tmp_path):
    if WRITE is None or threading.current_thread() is not threading.main_thread():
        pytest.skip("needs the main thread and a known write number")
    pipe = str(tmp_path / "pipe")
    os.mkfifo(pipe)
    im = core.Image.frombytes("RGB", (1800, 1700), random.Random(0).randbytes(1800 * 1700 * 3))
    got, go_on, read_on = bytearray(), threading.Event(), threading.Event()

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    def reader(main):
        with open(pipe, "rb", buffering=0) as f:
            while len(got) < 100_000:
                got.extend(f.read(100_000 - len(got)))
            wait_until_in(main, WRITE)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGALRM)
            go_on.wait(30)
            read_on.set()
            while chunk := f.read(1 << 20):
                got.extend(chunk)

    previous = signal.signal(signal.SIGALRM, handler)
    thread = threading.Thread(target=reader, args=(threading.get_native_id(),))
    thread.start()
    try:
        with pytest.raises(Stop):
            im.save(pipe, "BMP")
        assert not read_on.is_set()
    finally:
        go_on.set()
        while thread.is_alive():  # a save that never opened the pipe leaves the reader waiting
            try:
                os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
            thread.join(0.01)
        signal.signal(signal.SIGALRM, previous)
    assert 100_000 <= len(got) < 1800 * 1700 * 3


def cpu_ticks(thread_id):
    with open(f"/proc/self/task/{thread_id}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


# A signal that arrives while the image is encoded is acted on before the save opens a pipe that
# has no reader: the handler's exception is raised, not a wait for ever.
def test_a_signal_during_encoding_is_acted_on_before_a_pipe_is_opened(core, tmp_path):
    if OPENAT is None or threading.current_thread() is not threading.main_thread():
        pytest.skip("needs the main thread and a known openat number")
    pipe = str(tmp_path / "pipe")
    os.mkfifo(pipe)
    im = core.Image.frombytes("RGB", (1000, 1000), random.Random(0).randbytes(3_000_000))
    ready, finished, waited = threading.Event(), threading.Event(), []

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    def sender(main):
        start = cpu_ticks(main)
        ready.set()
        while cpu_ticks(main) < start + 5:  # the save encodes, which takes far longer
            time.sleep(0.001)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        since = None
        while not finished.wait(0.001):
            if not waits_in(main, OPENAT):
                since = None
            elif since is None:
                since = time.monotonic()
            elif time.monotonic() - since > 2:  # waits for a reader: one comes, and it fails
                waited.append(True)
                os.close(os.open(pipe, os.O_RDONLY | os.O_NONBLOCK))
                return

    previous = signal.signal(signal.SIGUSR1, handler)
    thread = threading.Thread(target=sender, args=(threading.get_native_id(),))
    thread.start()
    try:
        ready.wait()
        with pytest.raises(Stop):
            im.save(pipe, "WEBP")
    finally:
        finished.set()
        thread.join()
        signal.signal(signal.SIGUSR1, previous)
    assert waited == []


# Reading an image or a font and writing a palette file make again a call a signal cut short once
# the handler returned, as Python's `open`, `read` and `write` do (FUSE and network file systems
# answer EINTR mid-call); a handler that raises ends the call with its exception, the file's calls
# ending there (only its close follows). Rows: the call, the calls cut short (the first on the
# path) and whether the handler raises.
READ_INTERRUPTED_CASES = [
    ("image-at-its-open", "open", "openat", False),
    ("image-at-its-status-read", "open", "%fstat", False),
    ("image-at-its-read", "open", "read", True),
    ("font-at-its-open", "truetype", "openat", False),
    ("font-at-its-status-read", "truetype", "%fstat", False),
    ("font-at-its-read", "truetype", "pread64", True),
    ("bitmap-font-at-its-open", "load", "openat", False),
    ("palette-at-its-open", "palette", "openat", False),
    ("palette-at-its-write", "palette", "write", True),
]

VAR_FONT = pathlib.Path(__file__).resolve().parent / "fixtures" / "text_var.ttf"


@pytest.mark.parametrize("what, calls, raises", [c[1:] for c in READ_INTERRUPTED_CASES],
                         ids=[c[0] for c in READ_INTERRUPTED_CASES])
def test_file_calls_cut_short_by_a_signal_are_made_again_or_end_with_the_handler(core, tmp_path, what, calls, raises):
    if not shutil.which("strace"):
        pytest.skip("no strace here to interrupt a call")
    path = {"open": tmp_path / "in.png", "truetype": VAR_FONT, "palette": tmp_path / "palette.txt",
            "load": tmp_path / "font.met"}[what]
    if what == "open":
        path.write_bytes(random_picture(core, (2, 2), 0))
    if what == "load":
        sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
        try:
            import make_vekfont_fixtures
        finally:
            sys.path.pop(0)
        made = make_vekfont_fixtures.write(tmp_path / "made")["grey/sans12.met"]
        shutil.copy(made, path)
        shutil.copy(made.with_suffix(".png"), path.with_suffix(".png"))
    call = {"open": "core.Image.open(path).size",
            "truetype": "core.ImageFont.truetype(path, 20).getlength('A')",
            "load": "core.VekFont.load(path).getsize(b'A')",
            "palette": "core.palette_save_to_file(bytes(range(256)) * 3, 'RGB', path)"}[what]
    child = f"""
import signal, sys
sys.path.insert(0, {os.path.dirname(os.path.dirname(core.__file__))!r})
from zarvel_rs import _core_parallel as core
path = {str(path)!r}
class Stop(Exception):
    pass
handled = []
def handler(*_):
    handled.append(True)
    if {raises!r}:
        raise Stop
signal.signal(signal.SIGUSR1, handler)
try:
    {call}
    print("ok", len(handled))
except Stop:
    print("stopped", len(handled))
except OSError as e:
    print(e, len(handled))
"""
    log = tmp_path / "calls"
    done = subprocess.run(["strace", "-qq", "-f", "-o", str(log), "-P", str(path),
                           *[word for e in cut_short(calls, signal="SIGUSR1") for word in ("-e", e)],
                           sys.executable, "-c", child], capture_output=True, text=True)
    if done.stderr.startswith("strace:"):
        pytest.skip(f"cannot interrupt a call: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("stopped 1\n" if raises else "ok 1\n")
    if raises:
        calls = [line.split("(")[0].split()[-1] for line in log.read_text().splitlines() if "(" in line]
        injected = next(i for i, line in enumerate(log.read_text().splitlines()) if "INJECTED" in line)
        assert set(calls[injected + 1:]) <= {"close"}
        if what == "palette":
            assert path.read_bytes() == b""


DEJAVU = pathlib.Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
PREAD = {"x86_64": 17, "aarch64": 67}.get(os.uname().machine)
# The start of the children whose font page reads a trace cuts short: a SIGUSR1 handler that
# returns or raises Stop, seen in the trace as getppid.
SIGNALLED_CHILD = """
import hashlib, os, signal, sys, threading, time
sys.path.insert(0, {stage!r})
from zarvel_rs import _core_parallel as core
class Stop(Exception):
    pass
def handler(*_):
    os.getppid()  # seen in the trace: where the handler ran
    if {raises!r}:
        raise Stop
signal.signal(signal.SIGUSR1, handler)
"""
FONT_PAGE_CHILD = SIGNALLED_CHILD + """main, seen, done = threading.get_native_id(), [], threading.Event()
def reading():
    with open(f"/proc/self/task/{{main}}/syscall") as f:
        return f.read().split()[0] == "{pread}"
def watch():  # sees the call waiting in its read twice, a sleep between, only while the lock is free
    while not done.is_set():
        if reading():
            time.sleep(0.01)
            if reading():
                seen.append(True)
                return
        time.sleep(0.001)
watcher = threading.Thread(target=watch)
try:
    os.getsid(0)  # the marker before opening
    if {opening!r}:
        watcher.start()
    font = core.ImageFont.truetype({path!r}, 24)
    os.getpgrp()  # the marker between opening and the glyphs
    if not {opening!r}:
        watcher.start()
    print("ok", font.getlength("AVATAR To"), bool(seen))
except Stop:
    os.getsid(0)  # the marker of the call's end
    # What the call cut short made is not kept: the font answers as before.
    print("stopped", bool(seen), font.getlength("AVATAR To") if not {opening!r} else "")
done.set()
watcher.join()
"""


def font_page_run(core, tmp_path, opening, raises, inject):
    """Runs FONT_PAGE_CHILD under strace with the injection `inject` on pread64 (traced_page_reads)."""
    child = FONT_PAGE_CHILD.format(stage=os.path.dirname(os.path.dirname(core.__file__)), raises=raises,
                                   pread=PREAD, opening=opening, path=str(DEJAVU))
    return traced_page_reads(child, tmp_path, inject)


def traced_page_reads(child, tmp_path, inject):
    """Runs the script `child` under strace with the injection `inject` on pread64; its output and
    the calls the trace saw (pread64, and getsid, getpgrp and getppid as markers)."""
    log = tmp_path / "calls"
    done = subprocess.run(["strace", "-qq", "-o", str(log), "-e", "trace=pread64,getsid,getpgrp,getppid",
                           *(["-e", f"inject=pread64:{inject}"] if inject else []), sys.executable, "-c", child],
                          capture_output=True, text=True)
    if done.stderr.startswith("strace:"):
        pytest.skip(f"cannot cut a read short: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    calls = [line.split("(")[0].split()[-1] + ("!" if "INJECTED" in line else "")
             for line in log.read_text().splitlines() if "(" in line and not line.startswith("---")]
    return done.stdout.split(), calls


# A font read on demand reads its pages as the calls that need them come (opening the tables it
# parses, a glyph its own bytes), and waits on them without the interpreter lock: another thread
# sees the call waiting in its read (held back 0.5 s). A signal that cuts such a read short has the
# handlers run at once: one that returns has the call made again, with the same result; one that
# raises ends the call there, with no read after it, as Python's read ends. Rows: the call whose
# read is cut short (the first read of the face's own, at opening; the first read of a glyph), and
# what the handler does ("held-back": no signal, the read held back).
FONT_PAGE_CASES = [
    ("opening-handler-returns", True, "returns"),
    ("opening-handler-raises", True, "raises"),
    ("opening-held-back", True, "held-back"),
    ("glyph-handler-returns", False, "returns"),
    ("glyph-handler-raises", False, "raises"),
    ("glyph-held-back", False, "held-back"),
]


@pytest.mark.parametrize("opening, handler", [c[1:] for c in FONT_PAGE_CASES], ids=[c[0] for c in FONT_PAGE_CASES])
def test_font_pages_are_read_without_the_lock_and_end_with_the_handler(core, tmp_path, opening, handler):
    if not DEJAVU.exists() or PREAD is None or not shutil.which("strace"):
        pytest.skip("needs fonts-dejavu-core, strace and a known pread64 number")
    out, calls = font_page_run(core, tmp_path, opening, False, None)
    assert out[:2] == ["ok", "8566"]
    # Counted among the process's reads (the loader's too): at opening the first of the face's own
    # (the signature is read before, through the file's own road), for the glyphs the last (the
    # kerning pairs, which a kerning query, unable to fail, reads as none where it cannot read them).
    read = calls[:calls.index("getsid")].count("pread64") + 2 if opening else calls.count("pread64")
    inject = "delay_enter=500000" if handler == "held-back" else "error=EINTR:signal=SIGUSR1"
    out, calls = font_page_run(core, tmp_path, opening, handler == "raises", f"{inject}:when={read}")
    if handler == "held-back":
        assert out == ["ok", "8566", "True"]
        return
    after = calls[calls.index("pread64!") + 1:]
    assert after[0] == "getppid"  # the handler ran before any further read
    if handler == "raises":
        assert out[0] == "stopped" and "pread64" not in after[:after.index("getsid")]
        assert out[2:] == ([] if opening else ["8566"])
    else:
        assert out[:2] == ["ok", "8566"] and "pread64" in after


MULTILINE_CHILD = SIGNALLED_CHILD + """font = core.ImageFont.truetype({path!r}, 24)
d = core.ImageDraw(core.Image.new("L", (120, 70), 0))
os.getpgrp()  # the marker between opening and the drawing
try:
    d.multiline_text((2, 2), "AVA\\nTo", fill=255, font=font)
    print("ok", hashlib.sha1(d.image.tobytes_unpacked()).hexdigest())
except Stop:
    os.getsid(0)  # the marker of the call's end
    print("stopped", hashlib.sha1(d.image.tobytes_unpacked()).hexdigest())
"""


# multiline_text renders every line before it draws any, so a signal that cuts a font page's read
# short has the handlers run at once, as text has: one that returns has the lines rendered again,
# drawn once with the same pixels; one that raises ends the call there, with the image as it was.
# Rows: whether the handler raises.
@pytest.mark.parametrize("raises", [False, True], ids=["handler-returns", "handler-raises"])
def test_multiline_text_cut_short_by_a_signal_is_made_again_or_draws_nothing(core, tmp_path, raises):
    if not DEJAVU.exists() or PREAD is None or not shutil.which("strace"):
        pytest.skip("needs fonts-dejavu-core, strace and a known pread64 number")
    stage = os.path.dirname(os.path.dirname(core.__file__))

    def run(inject):
        child = MULTILINE_CHILD.format(stage=stage, raises=raises, path=str(DEJAVU))
        return traced_page_reads(child, tmp_path, inject)

    out, calls = run(None)
    assert out[0] == "ok" and out[1] != hashlib.sha1(bytes(120 * 70)).hexdigest()
    drawn = out[1]
    # The first read the drawing makes (a glyph's page), counted among the process's reads.
    before = calls.index("getpgrp")
    assert "pread64" in calls[before:]
    out, calls = run(f"error=EINTR:signal=SIGUSR1:when={calls[:before].count('pread64') + 1}")
    after = calls[calls.index("pread64!") + 1:]
    assert after[0] == "getppid"  # the handler ran before any further read
    if raises:
        assert out == ["stopped", hashlib.sha1(bytes(120 * 70)).hexdigest()]
        assert "pread64" not in after[:after.index("getsid")]
    else:
        assert out == ["ok", drawn] and "pread64" in after


# VekFont's loaders wait on their files without the interpreter lock: here the metrics file is a
# pipe whose writer, another thread, starts only once it sees the load waiting in its open, which
# it can see only while the lock is free. They also act on a signal that came while they read, before
# they open the next file (the sheet, a pipe without writer here): the handler's exception ends the
# load there, not a wait for ever. Rows: the loader, and which file is the pipe.
VEKFONT_PIPE_CASES = [
    ("load-waits-for-its-metrics-without-the-lock", "load", "metrics"),
    ("load-path-waits-for-its-metrics-without-the-lock", "load_path", "metrics"),
    ("load-acts-on-a-signal-before-it-opens-its-sheet", "load", "sheet"),
]


@pytest.mark.parametrize("loader, pipe", [c[1:] for c in VEKFONT_PIPE_CASES], ids=[c[0] for c in VEKFONT_PIPE_CASES])
def test_vekfont_waits_on_a_pipe_without_the_lock_or_a_signal_that_came(core, tmp_path, loader, pipe):
    if OPENAT is None or (pipe == "sheet" and not shutil.which("strace")):
        pytest.skip("needs a known openat number, and strace to send a signal")
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
    try:
        import make_vekfont_fixtures
    finally:
        sys.path.pop(0)
    made = make_vekfont_fixtures.write(tmp_path / "made")
    metrics, sheet = tmp_path / "font.met", tmp_path / "font.png"
    for path, source in ((metrics, made["grey/sans12.met"]), (sheet, made["grey/sans12.png"])):
        if path.name.endswith(".met" if pipe == "metrics" else ".png"):
            os.mkfifo(path)
        else:
            shutil.copy(source, path)
    call = f"core.VekFont.load({str(metrics)!r})" if loader == "load" else "core.VekFont.load_path('font.met')"
    child = f"""
import os, signal, sys, threading, time
sys.path.insert(0, {os.path.dirname(os.path.dirname(core.__file__))!r})
from zarvel_rs import _core_parallel as core
sys.path = [{str(tmp_path)!r}]
class Stop(Exception):
    pass
def stop(*_):
    raise Stop
signal.signal(signal.SIGUSR1, stop)
signal.signal(signal.SIGALRM, stop)
signal.alarm(5)
main = threading.get_native_id()
def reading():
    with open(f"/proc/self/task/{{main}}/syscall") as f:
        call = f.read().split()
    return call[0] == "{OPENAT}" and int(call[3], 16) & os.O_ACCMODE == os.O_RDONLY
def writer():
    while not reading():
        time.sleep(0.001)
    with open({str(metrics)!r}, "wb") as f:
        f.write({made["grey/sans12.met"].read_bytes()!r})
if {pipe!r} == "metrics":
    threading.Thread(target=writer, daemon=True).start()
try:
    print("loaded", {call}.getsize(b"AB"))
except Stop:
    print("stopped")
"""
    log = tmp_path / "calls"
    tracer = ["strace", "-qq", "-o", str(log), "-P", str(metrics), "-P", str(sheet), "-e",
              "inject=read:signal=SIGUSR1:when=1"]
    done = subprocess.run([*(tracer if pipe == "sheet" else []), sys.executable, "-c", child], capture_output=True,
                          text=True)
    if done.stderr.startswith("strace:"):
        pytest.skip(f"cannot send a signal: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("stopped\n" if pipe == "sheet" else "loaded (8, 8)\n")
    if pipe == "sheet":
        assert str(sheet) not in log.read_text()  # never opened


# A call on a file that the system fails raises the OSError subclass Python gives the errno, with
# that errno, as Python's `open`, `read` and `close` raise them. Rows: the call, its file, the call
# of the file made to fail (the first) and its errno.
FILE_ERROR_CASES = [
    ("image-at-a-failing-read", "open", "read", "EIO"),
    ("bitmap-font-at-a-failing-read", "load", "read", "EIO"),
    ("bitmap-font-missing", "load", None, "ENOENT"),
    ("palette-at-an-interrupted-close", "palette", "close", "EINTR"),
]


@pytest.mark.parametrize("what, calls, error", [c[1:] for c in FILE_ERROR_CASES], ids=[c[0] for c in FILE_ERROR_CASES])
def test_file_errors_keep_their_errno(core, tmp_path, what, calls, error):
    if calls and not shutil.which("strace"):
        pytest.skip("no strace here to fail a call")
    path = tmp_path / {"open": "in.png", "load": "font.met", "palette": "palette.txt"}[what]
    if calls:
        path.write_bytes(random_picture(core, (2, 2), 0))
    call = {"open": "core.Image.open(path).size", "load": "core.VekFont.load(path)",
            "palette": "core.palette_save_to_file(bytes(768), 'RGB', path)"}[what]
    child = f"""
import sys
sys.path.insert(0, {os.path.dirname(os.path.dirname(core.__file__))!r})
from zarvel_rs import _core_parallel as core
path = {str(path)!r}
try:
    {call}
except OSError as e:
    print(type(e).__name__, e.errno, str(e))
"""
    tracer = ["strace", "-qq", "-o", "/dev/null", "-P", str(path), "-e", f"inject={calls}:error={error}:when=1"]
    done = subprocess.run([*(tracer if calls else []), sys.executable, "-c", child], capture_output=True, text=True)
    if done.stderr.startswith("strace:"):
        pytest.skip(f"cannot fail a call: {done.stderr.strip()}")
    code = getattr(errno, error)
    name, number, text = done.stdout.rstrip("\n").split(" ", 2)
    assert (name, int(number)) == (type(OSError(code, "")).__name__, code)
    if what == "palette":
        assert text == f"Cannot write palette file: {os.strerror(code)} (os error {code})"


# A call reading a pipe, or writing a palette to one, runs a signal's Python handler while it waits
# for the other end, and raises what the handler raises then, not once the other end has acted
# (written and closed the pipe, or opened it to read).
@pytest.mark.parametrize("what", ["open", "truetype", "palette"])
def test_a_wait_on_a_pipe_runs_signal_handlers(core, tmp_path, what):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("needs the main thread")
    pipe, content = tmp_path / "pipe", tmp_path / "content"
    os.mkfifo(pipe)
    content.write_bytes(VAR_FONT.read_bytes() if what == "truetype" else random_picture(core, (2, 2), 0))
    script = 'sleep 5; exec 3<"$1"' if what == "palette" else 'exec 3>"$1"; sleep 5; cat "$2" >&3'
    call = {"open": lambda: core.Image.open(str(pipe)),
            "truetype": lambda: core.ImageFont.truetype(str(pipe), 20),
            "palette": lambda: core.palette_save_to_file(b"\0" * 768, "RGB", str(pipe))}[what]

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    other = subprocess.Popen(["sh", "-c", script, "sh", str(pipe), str(content)])
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Stop):
            call()
        assert other.poll() is None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        other.kill()
        other.wait()


# ImageFont.truetype opens its file once, as Python's `open` does, whatever the file is: the writer
# of a pipe may have closed by a second open, which would then wait for another (here the second
# open is held back 0.3 s, where one is made). Rows: the file, and whether a face is made of it.
TRUETYPE_FILE_CASES = [
    ("type1-file", "type1", True),
    ("empty-file", "empty", False),
    ("file-over-the-limit", "over-the-limit", False),
    ("pipe-whose-writer-closes", "pipe", True),
]


@pytest.mark.parametrize("kind, opens", [c[1:] for c in TRUETYPE_FILE_CASES], ids=[c[0] for c in TRUETYPE_FILE_CASES])
def test_truetype_opens_its_file_once(core, tmp_path, kind, opens):
    if not shutil.which("strace"):
        pytest.skip("no strace here to count the opens")
    path = tmp_path / "font"
    fixtures = pathlib.Path(__file__).resolve().parent / "fixtures"
    writer = None
    if kind == "pipe":
        os.mkfifo(path)
        writer = subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", str(VAR_FONT), str(path)])
    else:
        path.write_bytes((fixtures / "text_mm.pfb").read_bytes() if kind == "type1" else b"")
        if kind == "over-the-limit":
            os.truncate(path, (512 << 20) + 1)
    child = f"""
import signal, sys
sys.path.insert(0, {os.path.dirname(os.path.dirname(core.__file__))!r})
from zarvel_rs import _core_parallel as core
class Alarm(Exception):
    pass
def alarm(*_):
    raise Alarm
signal.signal(signal.SIGALRM, alarm)
signal.alarm(10)
try:
    core.ImageFont.truetype({str(path)!r}, 20)
    print("opened")
except OSError as e:
    print(e)
except Alarm:
    print("still waiting")
"""
    log = tmp_path / "calls"
    try:
        done = subprocess.run(["strace", "-qq", "-o", str(log), "-P", str(path), "-e", "trace=/^open",
                               "-e", "inject=/^open:delay_enter=300000:when=2", sys.executable, "-c", child],
                              capture_output=True, text=True)
    finally:
        if writer:
            writer.kill()
            writer.wait()
    if done.stderr.startswith("strace:"):
        pytest.skip(f"cannot count the opens: {done.stderr.strip()}")
    assert done.stdout == ("opened\n" if opens else "cannot open resource\n")
    assert len([line for line in log.read_text().splitlines() if "open" in line]) == 1


def test_save_to_a_file_object_calls_write_once(core, rgb):
    class Sink:
        def __init__(self):
            self.calls = []

        def write(self, data):
            self.calls.append(data)
            return len(data)

    sink = Sink()
    rgb.save(sink, "png")
    assert len(sink.calls) == 1 and sink.calls[0].startswith(b"\x89PNG")


TOOK = "took"  # the writer returns the number of bytes it took


class Raise:
    """The writer raises a new `kind(*args)`."""

    def __init__(self, kind, *args):
        self.kind, self.args = kind, args


class Writer:
    """A file object whose calls take the bytes and give the answers of `steps`, (bytes taken or
    None for all, answer), the last step repeating."""

    def __init__(self, steps):
        self.steps, self.calls, self.got = steps, [], bytearray()

    def write(self, data):
        take, answer = self.steps[min(len(self.calls), len(self.steps) - 1)]
        self.calls.append((len(self.got), len(data)))
        took = len(data) if take is None else min(take, len(data))
        self.got += bytes(data[:took])
        if isinstance(answer, Raise):
            raise answer.kind(*answer.args)
        return took if answer is TOOK else answer(len(data)) if callable(answer) else answer


# Rows: the writer's steps, then None when the save succeeds with every byte written, else the
# exception, its text ({n}: the file's length, {r}: what is left after 10 bytes) and the count of
# bytes written that a BlockingIOError reports.
WRITER_CASES = [
    ("none-means-all", [(None, None)], None),
    ("count-of-all", [(None, TOOK)], None),
    ("ten-a-call", [(10, TOOK)], None),
    ("true-is-one-byte", [(1, True)], None),
    ("nothing-then-all", [(0, 0), (None, TOOK)], None),
    ("nothing-twice", [(0, 0)], (OSError, "write() took no bytes: 0 of {n} written", None)),
    ("short-then-nothing", [(10, TOOK), (0, 0)], (OSError, "write() took no bytes: 10 of {n} written", None)),
    ("short-then-none", [(10, TOOK), (0, None)],
     (BlockingIOError, "[Errno 11] write could not complete without blocking", 10)),
    ("short-then-would-block", [(10, TOOK), (5, Raise(BlockingIOError, errno.EAGAIN, "full", 5))],
     (BlockingIOError, "[Errno 11] full", 15)),
    ("short-then-would-block-uncounted", [(10, TOOK), (0, Raise(BlockingIOError, errno.EAGAIN, "full"))],
     (BlockingIOError, "[Errno 11] full", 10)),
    ("negative", [(0, -1)], (OSError, "write() returned -1, not a count of bytes from 0 to {n}", None)),
    ("too-large", [(None, lambda given: given + 1)],
     (OSError, "write() returned {n1}, not a count of bytes from 0 to {n}", None)),
    ("text", [(0, "x")], (OSError, "write() returned 'x', not a count of bytes from 0 to {n}", None)),
    ("float", [(None, 1.5)], (OSError, "write() returned 1.5, not a count of bytes from 0 to {n}", None)),
    ("short-then-negative", [(10, TOOK), (0, -1)],
     (OSError, "write() returned -1, not a count of bytes from 0 to {r}", None)),
    ("raises", [(0, Raise(ValueError, "disk gone"))], (ValueError, "disk gone", None)),
]


@pytest.mark.parametrize("steps, error", [c[1:] for c in WRITER_CASES], ids=[c[0] for c in WRITER_CASES])
def test_save_to_a_file_object_writes_every_byte_or_raises(core, rgb, steps, error):
    whole = io.BytesIO()
    rgb.save(whole, "PNG")
    full = whole.getvalue()
    sink = Writer(steps)
    if error is None:
        rgb.save(sink, "PNG")
        assert sink.got == full
    else:
        kind, text, written = error
        with pytest.raises(kind) as e:
            rgb.save(sink, "PNG")
        assert type(e.value) is kind
        assert str(e.value) == text.format(n=len(full), n1=len(full) + 1, r=len(full) - 10)
        if written is not None:
            assert e.value.characters_written == written
    # Each call is given all that is not yet taken: the whole file first.
    assert all(start + given == len(full) for start, given in sink.calls)


def test_save_to_a_full_nonblocking_pipe_raises(core):
    import fcntl

    im = core.Image.new("RGB", (200, 300), (1, 2, 3))  # a 180,054-byte BMP, more than a pipe holds
    r, w = os.pipe()
    with open(r, "rb", buffering=0) as reader, open(w, "wb", buffering=0) as writer:
        fcntl.fcntl(w, fcntl.F_SETFL, fcntl.fcntl(w, fcntl.F_GETFL) | os.O_NONBLOCK)
        os.set_blocking(r, False)
        with pytest.raises(BlockingIOError) as e:
            im.save(writer, "BMP")
        taken = e.value.characters_written
        got = b""
        while chunk := reader.read(1 << 16):
            got += chunk
    assert 0 < taken < 180054 and len(got) == taken and got.startswith(b"BM")


@pytest.mark.parametrize("fmt", SAVE_FORMATS)
def test_save_to_a_raw_file_that_takes_nothing_raises(core, fmt):
    # An unbuffered file's write() returns None when a non-blocking file would block: nothing was
    # written, unlike a writer that returns nothing for all.
    im = core.Image.frombytes("RGB", (64, 48), os.urandom(64 * 48 * 3))
    r, w = os.pipe()
    with open(r, "rb", buffering=0) as reader, open(w, "wb", buffering=0) as writer:
        os.set_blocking(w, False)
        os.set_blocking(r, False)
        while True:
            try:
                os.write(w, b"\0" * 65536)
            except BlockingIOError:
                break
        with pytest.raises(BlockingIOError) as e:
            im.save(writer, fmt)
        assert e.value.characters_written == 0
        got = b""
        while chunk := reader.read(1 << 16):
            got += chunk
    assert got.strip(b"\0") == b""


@pytest.mark.parametrize(
    "fmt, message",
    [
        ("AVIF", "codec feature `avif` is disabled for Avif"),
    ],
)
def test_save_formats_without_an_encoder_report_the_codec_error(core, rgb, fmt, message):
    sink = io.BytesIO()
    with pytest.raises(OSError) as e:
        rgb.save(sink, fmt)
    assert str(e.value) == message
    assert sink.getvalue() == b""


def test_save_holds_an_exclusive_borrow(core):
    # While save runs another thread could see the borrow; here: a re-entrant write() call.
    im = core.Image.new("RGB", (1, 1))

    seen = []

    class Sneaky:
        def write(self, data):
            with pytest.raises(RuntimeError, match="Already mutably borrowed"):
                im.format
            seen.append(len(data))
            return len(data)

    im.save(Sneaky(), "png")
    assert len(seen) == 1 and seen[0] > 0


# ---- raw bytes and frames ----

def test_frombytes(core):
    im = core.Image.frombytes("RGB", (2, 1), b"\x01\x02\x03\x04\x05\x06")
    assert (im.mode, im.size, pixels(im)) == ("RGB", (2, 1), b"\x01\x02\x03\x04\x05\x06")
    assert pixels(core.Image.frombytes("L", (2, 1), bytearray(b"\x07\x08"))) == b"\x07\x08"
    assert pixels(core.Image.frombytes("L", (2, 1), [9, 10])) == b"\x09\x0a"
    assert pixels(core.Image.frombytes("L", (1, 1), b"x", "raw")) == b"x"
    with pytest.raises(OSError, match="^decoder RAW not available$"):
        core.Image.frombytes("L", (1, 1), b"x", "RAW")
    with pytest.raises(TypeError):
        core.Image.frombytes("L", (1, 1), b"x", None)
    with pytest.raises(TypeError):
        core.Image.frombytes("L", (1, 1), "x")


def test_tobytes_encoded(core):
    im = core.Image.new("RGB", (1, 1), (10, 20, 30))
    assert im.tobytes_encoded("RGB", "raw", ["RGBA"]) == bytes([10, 20, 30, 255])
    assert im.tobytes_encoded("RGB", "raw", ("BGR",)) == bytes([30, 20, 10])
    assert im.tobytes_encoded("RGB", "raw", []) == bytes([10, 20, 30])
    rgba = core.Image.new("RGBA", (1, 1), (1, 2, 3, 4))
    assert rgba.tobytes_encoded("RGBA", "raw", ["BGRA"]) == bytes([3, 2, 1, 4])
    with pytest.raises(ValueError, match="^No packer found from RGB to RGBX$"):
        im.tobytes_encoded("RGB", "raw", ["RGBX"])
    with pytest.raises(OSError, match="^encoder hex not available$"):
        im.tobytes_encoded("RGB", "hex", [])
    with pytest.raises(TypeError):
        im.tobytes_encoded("RGB", "raw", "RGB")


def test_seek(core):
    im = core.Image()
    assert im.seek(0) is None
    with pytest.raises(EOFError, match="^no more images in file$"):
        im.seek(1)
    with pytest.raises(OverflowError):
        im.seek(-1)


def test_threads_share_one_decode(core):
    import threading

    im = core.Image.open(str(PNG_DIR / "ct6_d8_adam7.png"))
    handles = [im._clone_handle() for _ in range(8)]
    results = [None] * len(handles)
    barrier = threading.Barrier(len(handles))

    def work(i):
        barrier.wait()
        results[i] = pixels(handles[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(handles))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(PNG_DIR / "ct6_d8_adam7.out").read_bytes()] * len(handles)


@pytest.mark.parametrize("name", ["ct3_d4_adam7", "ct0_d16_plain"])
def test_every_prefix_opens_or_fails_cleanly(core, name):
    data = (PNG_DIR / f"{name}.png").read_bytes()
    for n in range(len(data) + 1):
        try:
            im = core.Image.open(io.BytesIO(data[:n]))
        except ValueError as e:
            assert str(e) == "memory"
            continue
        try:
            pixels(im)
        except OSError:
            pass


# ---- every decodable format through files our fixture scripts wrote ----

FIXTURES = PNG_DIR.parent
MODE_NAMES = {"L1": "1", "P8": "P", "L8": "L", "La8": "LA", "Rgb8": "RGB", "Rgba8": "RGBA"}


def fixture_rows():
    rows = []
    for fmt, ext in (("bmp", ".bmp"), ("gif", ".gif"), ("tiff", ".tif"), ("ico", None)):
        for line in (FIXTURES / fmt / "manifest.txt").read_text().splitlines():
            parts = line.split()
            if not parts or parts[0].startswith("#"):
                continue
            name = parts[0]
            file = parts[1] if ext is None else name + ext
            size = (int(parts[2]), int(parts[3])) if ext is None else (int(parts[1]), int(parts[2]))
            mode = parts[4] if ext is None else parts[3]
            if mode in MODE_NAMES:
                rows.append(pytest.param(fmt, file, name, size, mode, id=f"{fmt}-{name}"))
    return rows


@pytest.mark.parametrize("fmt, file, name, size, mode", fixture_rows())
def test_fixtures_open_and_decode_to_their_pixels(core, fmt, file, name, size, mode):
    im = core.Image.open(str(FIXTURES / fmt / file))
    assert (im.format, im.size) == ({"bmp": "BMP", "gif": "GIF", "tiff": "TIFF", "ico": "ICO"}[fmt], size)
    if name == "palette4_short_map":
        # A colour map shorter than the index range decodes to indices without a palette.
        with pytest.raises(ValueError, match="^decoded P-mode image has no retained palette$"):
            im.load()
        return
    im.load()
    # A GIF with a grey-ramp table inspects as "P" and decodes to grey levels, which the
    # loaded image keeps as indices into that ramp.
    assert im.mode == ("P" if name == "gray_ramp" else MODE_NAMES[mode])
    assert pixels(im) == (FIXTURES / fmt / (name + ".out")).read_bytes()


def every_fixture_file():
    return sorted(p for p in FIXTURES.glob("*/*")
                  if p.suffix in (".png", ".gif", ".bmp", ".tif", ".ico", ".cur", ".jpg", ".webp"))


@pytest.mark.parametrize("path", every_fixture_file(), ids=lambda p: f"{p.parent.name}-{p.name}")
def test_size_and_mode_never_change_when_pixels_are_decoded(core, path):
    try:
        im = core.Image.open(str(path))
    except (OSError, ValueError):
        return  # files that do not open have no size to keep
    opened = (im.size, im.mode)
    try:
        im.load()
    except (OSError, ValueError, MemoryError):
        return
    assert (im.size, im.mode) == opened
    assert len(pixels(im)) == len(pixels(core.Image.new(im.mode, im.size)))


@pytest.mark.parametrize("mode", ["La", "RGBa", "PA", "YCbCr", "HSV", "LAB"])
@pytest.mark.parametrize("fmt", ["bmp", "gif", "tiff", "jpg", "ico"])
def test_modes_without_a_file_layout_are_refused_by_every_format(core, tmp_path, mode, fmt):
    data = bytes(range(6 * len(core.Image.new(mode, (1, 1), 0).getbands())))
    im = core.Image.frombytes(mode, (3, 2), data)
    name = {"jpg": "JPEG", "tiff": "TIFF", "ico": "ICO"}.get(fmt, fmt.upper())
    with pytest.raises(OSError, match=f"^cannot write mode {re.escape(mode)} as {name}$"):
        im.save(str(tmp_path / f"out.{fmt}"), None)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("mode, data", [
    ("CMYK", bytes(range(100, 124))),
    ("I", b"".join(v.to_bytes(4, "little", signed=True) for v in [0, -1, 2, 70000, -70000, 5])),
    ("F", b"".join(struct.pack("<f", v) for v in [0.0, -1.5, 2.25, 1e10, -3.0, 0.5])),
])
def test_tiff_writes_wide_modes_exactly(core, tmp_path, mode, data):
    im = core.Image.frombytes(mode, (3, 2), data)
    target = tmp_path / "out.tif"
    im.save(str(target), None)
    again = core.Image.open(str(target))
    assert (again.mode, again.size, pixels(again)) == (mode, (3, 2), data)
