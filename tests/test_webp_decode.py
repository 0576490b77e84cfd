"""Opening and loading WebP files from Python: lossless and lossy stills, lossy with alpha and
animations give the reference decoder's pixels (fixtures and expected bytes from
tools/make_webp_fixtures.py, taken from dwebp), and broken lossy files fail as load errors."""

import io
import pathlib
import struct

import pytest

WEBP_DIR = pathlib.Path(__file__).resolve().parent.parent / "codecs" / "tests" / "fixtures" / "webp"
MANIFEST = {line.split()[0]: line.split()[1:] for line in (WEBP_DIR / "manifest.txt").read_text().splitlines() if line}

CASES = ["photo_z6", "alpha_z3", "palette_17", "tiny", "anim_quarter",
         "lossy_q75", "lossy_q0", "lossy_segments1", "lossy_sharpness7", "lossy_nostrong", "lossy_1x1", "lossy_33x31",
         "lossy_alpha", "lossy_alpha_raw", "anim_lossy_img2webp", "anim_lossy_alpha_offset", "anim_lossy_offset"]


@pytest.mark.parametrize("name", CASES)
def test_pixels_equal_the_reference(core, name):
    width, height, channels = (int(v) for v in MANIFEST[name])
    im = core.Image.open(str(WEBP_DIR / (name + ".webp")))
    mode = "RGBA" if channels == 4 else "RGB"
    assert (im.format, im.size, im.mode) == ("WEBP", (width, height), mode)
    assert im.tobytes_encoded(mode, "raw", []) == (WEBP_DIR / (name + ".out")).read_bytes()


def test_lossy_pixel_values(core):
    # A spot check that reads like a picture: the 1x1 lossy file's one pixel.
    im = core.Image.open(str(WEBP_DIR / "lossy_1x1.webp"))
    assert im.getpixel_formatted((0, 0)) == tuple((WEBP_DIR / "lossy_1x1.out").read_bytes())


def test_lossy_file_whose_tokens_run_out_fails_to_load(core):
    # A consistent container around a VP8 payload cut inside its token partition.
    data = (WEBP_DIR / "lossy_large.webp").read_bytes()
    first_size = int.from_bytes(data[20:23], "little") >> 5
    payload = data[20:20 + 10 + first_size + 100]
    chunk = b"VP8 " + struct.pack("<I", len(payload)) + payload
    im = core.Image.open(io.BytesIO(b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk))
    assert im.size == (300, 200)
    with pytest.raises(OSError, match="cannot load this image"):
        im.tobytes_encoded(im.mode, "raw", [])
