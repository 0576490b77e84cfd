"""Opening and loading baseline JPEG files: the reference decoder's pixels (hashes from
tools/make_jpeg_fixtures.py), metadata kept, and broken files failing as load errors."""

import hashlib
import io
import pathlib

import pytest

JPEG_DIR = pathlib.Path(__file__).resolve().parent.parent / "codecs" / "tests" / "fixtures" / "jpeg"
MANIFEST = [line.split() for line in (JPEG_DIR / "manifest.txt").read_text().splitlines() if line.strip()]
MODE_OF = {"1": "L", "3": "RGB", "4": "CMYK"}


@pytest.mark.parametrize("name, width, height, channels, digest", MANIFEST, ids=[m[0] for m in MANIFEST])
def test_pixels_equal_the_reference(core, name, width, height, channels, digest):
    im = core.Image.open(str(JPEG_DIR / (name + ".jpg")))
    assert (im.format, im.size, im.mode) == ("JPEG", (int(width), int(height)), MODE_OF[channels])
    assert hashlib.sha256(im.tobytes_encoded(im.mode, "raw", [])).hexdigest() == digest


def test_file_without_eoi_fails_to_load(core):
    data = (JPEG_DIR / "420_33x19.jpg").read_bytes()
    im = core.Image.open(io.BytesIO(data[:-10]))  # inspection stops at the scan
    with pytest.raises(OSError):
        im.tobytes_encoded(im.mode, "raw", [])
