"""Image.save as BMP, ICO and TIFF: exact small files, round trips through our
decoders, and independent readers (libtiff's tools, ImageMagick) where installed."""

import io
import random
import shutil
import struct
import subprocess

import pytest


def pixels(im):
    return im.tobytes_encoded(im.mode, "raw", [])


def saved(im, fmt):
    sink = io.BytesIO()
    im.save(sink, fmt)
    return sink.getvalue()


BYTES_PER_PIXEL = {"L": 1, "P": 1, "LA": 2, "RGB": 3, "RGBA": 4, "I;16": 2}


def noisy(core, mode, size=(13, 7), seed=1):
    rnd = random.Random(seed)
    w, h = size
    data = bytes(rnd.randrange(256) for _ in range(w * h * BYTES_PER_PIXEL[mode]))
    return core.Image.frombytes(mode, size, data)


@pytest.mark.parametrize(
    "fmt, mode, back",
    [
        ("BMP", "L", "L"), ("BMP", "P", "P"), ("BMP", "RGB", "RGB"),
        ("TIFF", "L", "L"), ("TIFF", "LA", "LA"), ("TIFF", "RGB", "RGB"), ("TIFF", "RGBA", "RGBA"),
        ("TIFF", "I;16", "I;16"),
        ("ICO", "L", "L"), ("ICO", "LA", "LA"), ("ICO", "P", "P"), ("ICO", "RGB", "RGB"), ("ICO", "RGBA", "RGBA"),
    ],
    ids=str,
)
def test_save_reads_back_through_our_decoders(core, tmp_path, fmt, mode, back):
    im = noisy(core, mode)
    target = tmp_path / ("out." + fmt.lower())
    im.save(str(target), None)
    again = core.Image.open(str(target))
    assert (again.format, again.mode, again.size) == (fmt, back, im.size)
    assert pixels(again) == pixels(im)


def test_bmp_rgba_keeps_its_colours_in_32_bits(core):
    im = core.Image.frombytes("RGBA", (1, 1), b"\x01\x02\x03\x04")
    data = saved(im, "BMP")
    assert (len(data), struct.unpack_from("<H", data, 28)[0]) == (58, 32)
    assert data[54:] == b"\x03\x02\x01\x04"


def test_small_files_are_exact(core):
    bmp = saved(core.Image.new("RGB", (1, 1), (0x11, 0x22, 0x33)), "BMP")
    assert bmp[:14] == b"BM" + struct.pack("<IHHI", 58, 0, 0, 54)
    assert struct.unpack_from("<IiiHHIIiiII", bmp, 14) == (40, 1, 1, 1, 24, 0, 4, 3780, 3780, 0, 0)
    assert bmp[54:] == b"\x33\x22\x11\x00"
    assert struct.unpack_from("<I", saved(core.Image.new("L", (2, 2)), "BMP"), 10) == (1078,)

    tif = saved(core.Image.new("L", (1, 1), 0x7F), "TIFF")
    assert len(tif) == 123 and tif[:8] == b"II*\x00\x08\x00\x00\x00" and tif[-1:] == b"\x7f"

    ico = saved(core.Image.new("RGBA", (256, 256)), "ICO")
    assert ico[:6] == b"\x00\x00\x01\x00\x01\x00"
    assert ico[6:8] == b"\x00\x00" and struct.unpack_from("<HHII", ico, 10) == (0, 32, len(ico) - 22, 22)
    assert ico[22:30] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "mode, fmt, message",
    [
        ("LA", "BMP", "unsupported Bmp: encode: BMP cannot encode mode La8"),
        ("I;16", "BMP", "unsupported Bmp: encode: BMP cannot encode mode L16"),
        ("RGB", "ICO", "invalid Ico dimensions: encode: ICO entries cannot exceed 256 by 256 pixels"),
    ],
    ids=str,
)
def test_save_refusals(core, mode, fmt, message):
    size = (257, 3) if fmt == "ICO" else (2, 2)
    sink = io.BytesIO()
    with pytest.raises(OSError) as e:
        core.Image.new(mode, size).save(sink, fmt)
    assert str(e.value) == message
    assert sink.getvalue() == b""


@pytest.mark.skipif(shutil.which("tiffinfo") is None or shutil.which("tiffdump") is None,
                    reason="libtiff-tools is not installed")
@pytest.mark.parametrize("mode", ["1", "L", "LA", "RGB", "RGBA", "I;16", "CMYK", "I", "F"])
def test_libtiff_reads_our_tiffs(core, tmp_path, mode):
    im = core.Image.new(mode, (17, 5), 1)
    target = tmp_path / "out.tif"
    im.save(str(target), None)
    for tool in (["tiffinfo", "-D"], ["tiffdump"]):
        run = subprocess.run(tool + [str(target)], capture_output=True, text=True)
        assert run.returncode == 0 and run.stderr == "", run.stderr


@pytest.mark.skipif(shutil.which("convert") is None, reason="ImageMagick is not installed")
@pytest.mark.parametrize("fmt", ["BMP", "ICO", "TIFF"])
def test_imagemagick_reads_our_pixels(core, tmp_path, fmt):
    im = noisy(core, "RGB", (21, 9), seed=4)
    target = tmp_path / ("out." + fmt.lower())
    im.save(str(target), None)
    run = subprocess.run(["convert", str(target), "-depth", "8", "rgb:-"], capture_output=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == pixels(im)
