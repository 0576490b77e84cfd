"""The SIMD compositing operations against the CPU back end, pinned: blend and alpha
composite on every layout the kernels take, and the cases they leave to the CPU."""

import pytest

from simd_pinned import backends, pinned_differential, sample_image  # noqa: F401 (fixture)

BLEND_CHANNELS = {"L": 1, "LA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3, "RGBA": 4, "CMYK": 4, "RGBX": 4, "RGBa": 4}


@pytest.mark.parametrize("alpha", [0.5, 2.0, -1.0, 0.3, 1e300])
def test_blend_pinned(backends, alpha):
    def build(core, im):
        return core.image_blend(im, sample_image(core, im.mode, *im.size, seed=4), alpha)

    def admitted(mode, w, h):
        n = BLEND_CHANNELS[mode] * w * h
        return alpha != 1e300 and n >= 8

    pinned_differential(backends, build, ("L", "LA", "RGB", "RGBA", "CMYK"), admitted)


def test_alpha_composite_pinned(backends):
    def build(core, im):
        return core.image_alpha_composite(im, sample_image(core, im.mode, *im.size, seed=6))

    pinned_differential(backends, build, ("LA", "RGBA"), lambda mode, w, h: w * h >= 8)


def test_alpha_composite_method_pinned(backends):
    def build(core, im):
        im.alpha_composite(sample_image(core, im.mode, *im.size, seed=2))
        return im

    pinned_differential(backends, build, ("RGBA",), lambda mode, w, h: w * h >= 8)


BANDS = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4}


class Wrapped:
    def __init__(self, im):
        self._rust_image = im


@pytest.mark.parametrize("source", ["constant", "band"])
def test_putalpha_pinned(backends, source):
    def build(core, im):
        im.putalpha_input(77 if source == "constant" else Wrapped(sample_image(core, "L", *im.size, seed=3)))
        return im

    pinned_differential(backends, build, ("L", "LA", "RGB", "RGBA", "CMYK"))


@pytest.mark.parametrize("share", [0.5, 1])
def test_putdata_pinned(backends, share):
    # Bytes are one value a pixel: a PutData record on single-band images.
    def build(core, im):
        im.putdata_formatted(bytes((i * 7) & 0xFF for i in range(int(im.size[0] * im.size[1] * share))))
        return im

    pinned_differential(backends, build, ("L", "RGB"), lambda mode, w, h: True if mode == "L" else None)


@pytest.mark.parametrize("band", [0, 1, 3])
def test_split_pinned(backends, band):
    def build(core, im):
        return im.split()[min(band, BANDS[im.mode] - 1)]

    pinned_differential(backends, build, ("L", "LA", "RGB", "RGBA", "CMYK"),
                        lambda mode, w, h: None if mode == "L" else True)


PASTE_MASKS = [None, "L", "1", "LA", "RGBA", "RGBa"]


@pytest.mark.parametrize("mask_mode", PASTE_MASKS)
@pytest.mark.parametrize("place", [(0, 0), (-3, -2), (2, 1)])
def test_paste_pinned(backends, mask_mode, place):
    def build(core, im):
        w, h = max(1, im.size[0] - 1), im.size[1] + 1
        source = sample_image(core, im.mode, w, h, seed=7)
        mask = None if mask_mode is None else Wrapped(sample_image(core, mask_mode, w, h, seed=9))
        im.paste(Wrapped(source), place, mask)
        return im

    blended = ("L", "LA", "RGB", "RGBA", "CMYK")
    modes = ("L", "LA", "RGB", "RGBA", "CMYK", "I;16") + (("1", "YCbCr") if mask_mode is None else ())
    pinned_differential(backends, build, modes,
                        lambda mode, w, h: mask_mode is None or mode in blended or mode == "I;16")


@pytest.mark.parametrize("mask_mode", [None, "L"])
def test_paste_between_rgb_and_rgba_pinned(backends, mask_mode):
    def build(core, im):
        source = sample_image(core, "RGBA" if im.mode == "RGB" else "RGB", *im.size, seed=4)
        mask = None if mask_mode is None else Wrapped(sample_image(core, mask_mode, *im.size, seed=9))
        im.paste(Wrapped(source), (1, 0), mask)
        return im

    # A masked "RGB" source is converted to "RGBA" first; a masked "RGBA" one into "RGB" stays on the CPU.
    pinned_differential(backends, build, ("RGB", "RGBA"), lambda mode, w, h: mask_mode is None or mode == "RGBA")


@pytest.mark.parametrize("mask_mode", ["L", "1", "LA", "RGBA"])
def test_image_composite_pinned(backends, mask_mode):
    def build(core, im):
        other = sample_image(core, im.mode, *im.size, seed=2)
        return core.image_composite(im, other, sample_image(core, mask_mode, *im.size, seed=9))

    pinned_differential(backends, build, ("L", "LA", "RGB", "RGBA", "CMYK"))


@pytest.mark.parametrize("where", [(0, 0), (-1, -1)])
def test_putpixel_pinned(backends, where):
    ink = {"L": 77, "LA": (7, 8), "RGB": (1, 2, 3), "RGBA": (1, 2, 3, 4), "CMYK": (5, 6, 7, 8)}

    def build(core, im):
        im.putpixel_mode(where, ink[im.mode])
        return im

    pinned_differential(backends, build, tuple(ink))
