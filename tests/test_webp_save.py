"""Saving lossy WebP from Python: every mode the writer takes, read back by our decoder, dwebp and
webpinfo (Debian webp), and the modes it refuses."""

import io
import re
import shutil
import subprocess

import numpy as np
import pytest

needs_dwebp = pytest.mark.skipif(
    shutil.which("dwebp") is None or shutil.which("webpinfo") is None, reason="dwebp/webpinfo (Debian webp) missing"
)

W, H = 23, 17


def pixels(im):
    return im.tobytes_encoded(im.mode, "raw", [])


def rgb_bytes(seed=3):
    y, x = np.mgrid[0:H, 0:W]
    rng = np.random.default_rng(seed)
    base = np.stack([x * 9 + y * 3, 200 - x * 5 + y * 4, (x * y) % 256], axis=-1)
    return ((base + rng.integers(0, 20, base.shape)) % 256).astype(np.uint8)


def cmyk_to_rgb(cmyk):
    c = cmyk.astype(np.uint32)
    k = 255 - c[..., 3:4]
    return (((255 - c[..., :3]) * k + 127) // 255).astype(np.uint8)


def _cases():
    rgb = rgb_bytes()
    gray = rgb[..., 1]
    bits = (rgb[..., 0] > 120).astype(np.uint8)
    i16 = (rgb[..., 0].astype(np.uint16) * 3) % 400  # below and above 255
    cmyk = np.concatenate([rgb, rgb[..., :1][:, ::-1]], axis=-1)
    opaque = np.concatenate([rgb, np.full((H, W, 1), 255, np.uint8)], axis=-1)
    padded = np.concatenate([rgb, rgb[..., :1]], axis=-1)
    # mode, its bytes, the RGB pixels the writer must see
    return [
        ("RGB", rgb.tobytes(), rgb),
        ("RGBA", opaque.tobytes(), rgb),
        ("RGBX", padded.tobytes(), rgb),
        ("L", gray.tobytes(), np.repeat(gray[..., None], 3, -1)),
        ("LA", np.stack([gray, np.full_like(gray, 255)], -1).tobytes(), np.repeat(gray[..., None], 3, -1)),
        ("1", np.packbits(bits, axis=1).tobytes(), np.repeat(bits[..., None] * 255, 3, -1)),
        ("CMYK", cmyk.tobytes(), cmyk_to_rgb(cmyk)),
        ("I;16", i16.astype("<u2").tobytes(), np.repeat(np.minimum(i16, 255).astype(np.uint8)[..., None], 3, -1)),
        ("I;16B", i16.astype(">u2").tobytes(), np.repeat(np.minimum(i16, 255).astype(np.uint8)[..., None], 3, -1)),
    ]


CASES = _cases()


def save(im, fmt="WEBP"):
    sink = io.BytesIO()
    im.save(sink, fmt)
    return sink.getvalue()


def dwebp_rgb(tmp_path, data):
    src, out = tmp_path / "in.webp", tmp_path / "out.ppm"
    src.write_bytes(data)
    subprocess.run(["dwebp", "-quiet", str(src), "-ppm", "-o", str(out)], check=True)
    info = subprocess.run(["webpinfo", str(src)], capture_output=True, text=True)
    assert info.returncode == 0 and "No error detected." in info.stdout, info.stdout
    ppm = out.read_bytes()
    return ppm[-W * H * 3 :]


@needs_dwebp
@pytest.mark.parametrize("mode, data, expected", CASES, ids=[c[0] for c in CASES])
def test_modes_save_as_their_rgb_pixels(core, tmp_path, mode, data, expected):
    im = core.Image.frombytes(mode, (W, H), data)
    out = save(im)
    assert out[:4] == b"RIFF" and out[8:16] == b"WEBPVP8 "
    # The file is exactly the one of the RGB pixels the mode stands for.
    assert out == save(core.Image.frombytes("RGB", (W, H), expected.tobytes()))
    back = core.Image.open(io.BytesIO(out))
    assert (back.format, back.mode, back.size) == ("WEBP", "RGB", (W, H))
    assert pixels(back) == dwebp_rgb(tmp_path, out)


@needs_dwebp
def test_palette_image_saves_its_colours(core, tmp_path):
    rgb = rgb_bytes()
    indices = (rgb[..., 0] % 3).astype(np.uint8)
    im = core.Image.frombytes("P", (W, H), indices.tobytes())
    palette = bytes([250, 10, 10, 10, 250, 10, 10, 10, 250])
    im.putpalette(palette)
    colours = np.frombuffer(palette, np.uint8).reshape(3, 3)[indices]
    out = save(im)
    assert out == save(core.Image.frombytes("RGB", (W, H), colours.tobytes()))
    assert pixels(core.Image.open(io.BytesIO(out))) == dwebp_rgb(tmp_path, out)


def test_extension_chooses_webp(core, tmp_path):
    im = core.Image.frombytes("RGB", (W, H), rgb_bytes().tobytes())
    target = tmp_path / "out.webp"
    im.save(str(target), None)
    assert target.read_bytes() == save(im)
    back = core.Image.open(str(target))
    assert (back.format, back.size) == ("WEBP", (W, H))
    with pytest.raises(TypeError):
        im.save(str(tmp_path / "x.webp"))


# At quality 80 and method 4 the reference encoder writes these synthetic pictures (gradients with
# noise, up to 96 macroblocks) byte for byte as we do. That is all this shows: on other pictures of
# that size, photographs among them, a few files differ (a segment's loop-filter level, or one
# macroblock's coding), and larger pictures differ more often.
@pytest.mark.skipif(shutil.which("cwebp") is None, reason="cwebp (Debian webp) missing")
@pytest.mark.parametrize("size", [(1, 1), (23, 17), (100, 1), (150, 90), (192, 128)], ids=str)
def test_defaults_write_the_reference_encoders_file_for_these_pictures(core, tmp_path, size):
    w, h = size
    y, x = np.mgrid[0:h, 0:w]
    rng = np.random.default_rng(w * h)
    img = np.stack([(x * 3 + y) % 256, (y * 5) % 256, (x * y // 7) % 256], -1) + rng.integers(0, 30, (h, w, 3))
    img = np.clip(img, 0, 255).astype(np.uint8)
    src = tmp_path / "in.ppm"
    src.write_bytes(b"P6\n%d %d\n255\n" % (w, h) + img.tobytes())
    ref = tmp_path / "ref.webp"
    subprocess.run(["cwebp", "-quiet", "-q", "80", "-m", "4", str(src), "-o", str(ref)], check=True)
    assert save(core.Image.frombytes("RGB", size, img.tobytes())) == ref.read_bytes()


@pytest.mark.parametrize("mode", ["I", "F"])
def test_modes_without_an_8_bit_form_are_refused(core, mode):
    sink = io.BytesIO()
    with pytest.raises(OSError, match=re.escape("WebP encoder does not support this image mode")):
        core.Image.new(mode, (2, 2)).save(sink, "WEBP")
    assert sink.getvalue() == b""


@pytest.mark.parametrize("mode", ["RGBa", "La", "PA", "YCbCr", "HSV", "LAB"])
def test_modes_without_a_codec_layout_keep_their_error(core, mode):
    with pytest.raises(OSError, match="^" + re.escape(f"cannot write mode {mode} as WEBP") + "$"):
        core.Image.new(mode, (2, 2)).save(io.BytesIO(), "WEBP")


@needs_dwebp
@pytest.mark.parametrize("mode", ["RGBA", "LA"])
def test_transparency_is_kept_exactly_in_an_alpha_chunk(core, tmp_path, mode):
    rgb = rgb_bytes(5)
    alpha = ((np.arange(W * H).reshape(H, W) * 7) % 256).astype(np.uint8)
    colour = rgb if mode == "RGBA" else rgb[..., 1:2]
    data = np.concatenate([colour, alpha[..., None]], axis=-1).tobytes()
    out = save(core.Image.frombytes(mode, (W, H), data))
    assert out[12:16] == b"VP8X" and b"ALPH" in out and b"VP8 " in out
    back = core.Image.open(io.BytesIO(out))
    assert (back.mode, back.size) == ("RGBA", (W, H))
    ours = np.frombuffer(pixels(back), np.uint8).reshape(H, W, 4)
    assert ours[..., 3].tobytes() == alpha.tobytes()  # the alpha plane is coded without loss
    src, pam = tmp_path / "in.webp", tmp_path / "out.pam"
    src.write_bytes(out)
    info = subprocess.run(["webpinfo", str(src)], capture_output=True, text=True)
    assert info.returncode == 0 and "No error detected." in info.stdout, info.stdout
    subprocess.run(["dwebp", "-quiet", str(src), "-pam", "-o", str(pam)], check=True)
    assert pam.read_bytes()[-W * H * 4 :] == ours.tobytes()
