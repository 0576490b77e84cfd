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
