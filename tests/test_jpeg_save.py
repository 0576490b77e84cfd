"""Saving JPEG: open, resize and save, compared with Debian's cjpeg on the same pixels."""

import io
import pathlib
import re
import shutil
import subprocess

import pytest

PNG_DIR = pathlib.Path(__file__).resolve().parent.parent / "codecs" / "tests" / "fixtures" / "png"

needs_cjpeg = pytest.mark.skipif(shutil.which("cjpeg") is None, reason="cjpeg (Debian libjpeg-turbo-progs) missing")


def pixels(im):
    return im.tobytes_encoded(im.mode, "raw", [])


def cjpeg(tmp_path, im, *args):
    gray = im.mode == "L"
    w, h = im.size
    src = tmp_path / ("in.pgm" if gray else "in.ppm")
    src.write_bytes(b"P5\n" if gray else b"P6\n")
    with open(src, "ab") as f:
        f.write(f"{w} {h}\n255\n".encode() + pixels(im))
    out = tmp_path / "cjpeg.jpg"
    subprocess.run(["cjpeg", "-dct", "int", *args, "-outfile", str(out), str(src)], check=True)
    return out.read_bytes()


# Heights that are odd or multiples of 16 (the streamed route converts the rows below the image
# of other heights its own way), streamed and not.
@needs_cjpeg
@pytest.mark.parametrize("size", [(64, 48), (50, 33), (20, 9), (33, 16)], ids=str)
def test_open_resize_save_equals_cjpeg(core, tmp_path, size):
    im = core.Image.open(str(PNG_DIR / "ct2_d8_plain.png")).resize(size, 2)
    target = tmp_path / "out.jpg"
    im.save(str(target), None)
    assert target.read_bytes() == cjpeg(tmp_path, im, "-quality", "75", "-sample", "2x2")
    again = core.Image.open(str(target))
    assert (again.format, again.size, again.mode) == ("JPEG", size, "RGB")


def pgm_of_bilevel(im):
    w, h = im.size
    data, row = pixels(im), (w + 7) // 8
    return bytes(255 if data[y * row + x // 8] >> (7 - x % 8) & 1 else 0 for y in range(h) for x in range(w))


@needs_cjpeg
def test_gray_and_bilevel_save_to_a_file_object(core, tmp_path):
    gray = core.Image.open(str(PNG_DIR / "ct0_d8_plain.png")).resize((40, 35), 2)
    assert gray.mode == "L"
    sink = io.BytesIO()
    gray.save(sink, "JPEG")
    assert sink.getvalue() == cjpeg(tmp_path, gray, "-quality", "75")

    bilevel = core.Image.open(str(PNG_DIR / "ct0_d1_plain.png"))
    assert bilevel.mode == "1"
    sink = io.BytesIO()
    bilevel.save(sink, "jpeg")
    expanded = core.Image.frombytes("L", bilevel.size, pgm_of_bilevel(bilevel))
    assert sink.getvalue() == cjpeg(tmp_path, expanded, "-quality", "75")


@pytest.mark.parametrize("mode, name", [("RGBA", "Rgba8"), ("LA", "La8"), ("P", "P8")])
def test_modes_jpeg_cannot_hold(core, mode, name):
    sink = io.BytesIO()
    with pytest.raises(OSError, match="^" + re.escape(f"unsupported Jpeg: encode: JPEG cannot encode mode {name}") + "$"):
        core.Image.new(mode, (4, 4)).save(sink, "JPEG")
    assert sink.getvalue() == b""


@pytest.mark.skipif(shutil.which("djpeg") is None, reason="djpeg (Debian libjpeg-turbo-progs) missing")
@pytest.mark.parametrize("mode, size", [("RGB", (64, 48)), ("RGB", (37, 20)), ("L", (40, 35))], ids=str)
def test_saved_files_read_back_as_djpeg_reads_them(core, tmp_path, mode, size):
    name = "ct2_d8_plain.png" if mode == "RGB" else "ct0_d8_plain.png"
    im = core.Image.open(str(PNG_DIR / name)).resize(size, 2)
    target = tmp_path / "out.jpg"
    im.save(str(target), None)
    again = core.Image.open(str(target))
    assert (again.mode, again.size) == (mode, size)
    out = subprocess.run(["djpeg", "-dct", "int", str(target)], check=True, capture_output=True).stdout
    header = b"P6\n" if mode == "RGB" else b"P5\n"
    assert out.startswith(header + f"{size[0]} {size[1]}\n255\n".encode())
    assert pixels(again) == out[len(header) + len(f"{size[0]} {size[1]}\n255\n"):]
