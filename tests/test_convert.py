"""Mode conversion from Python: the pair table of modes, the pixel rules of the
deferred and immediate conversions, the argument rules of convert and quantize, the
palette methods and the tone functions (colorize, grayscale, posterize, solarize,
autocontrast)."""

from fractions import Fraction
from types import SimpleNamespace

import numpy as np
import pytest

CHANNELS = {"1": 1, "L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "RGBX": 4, "La": 2, "RGBa": 4, "P": 1, "PA": 2,
            "CMYK": 4, "YCbCr": 3, "HSV": 3, "I": 4, "F": 4, "I;16": 2}
TARGETS = ["L", "LA", "RGB", "RGBA", "CMYK", "YCbCr", "HSV", "I", "F", "1", "P", "PA", "La", "RGBa", "RGBX",
           "LAB", "I;16", "I;16L", "I;16B", "I;16N"]
LA_GUARD = "conversion from La to L not supported"


def refusal(source, target):
    """The error text of a refused pair, or None."""
    if source == "La":
        return None if target in ("La", "LA") else LA_GUARD
    if target in ("La", "RGBa"):
        if source in ("1", "F", "I", "L", "I;16") or (source, target) == ("LA", "RGBa"):
            return f"conversion from L to {target} not supported"
        if source == "P":
            return "conversion not supported"
    if source == "P" and target.startswith("I;16"):
        return "conversion not supported"
    return None


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message


def raw(im):
    return im.tobytes_unpacked()


def random_image(core, mode, size=(7, 5), seed=3):
    w, h = size
    data = np.random.default_rng(seed).integers(0, 256, (h, w, CHANNELS[mode]), dtype=np.uint8)
    if mode == "La" or mode == "RGBa":  # premultiplied colour never exceeds its alpha
        data[..., :-1] = np.minimum(data[..., :-1], data[..., -1:])
    return core.Image.frombytes(mode, size, data.tobytes()), data


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("source", list(CHANNELS))
def test_pair_table(core, source, target):
    im, _ = random_image(core, source, (3, 2))
    message = refusal(source, target)
    if message:
        raises(ValueError, message, im.convert, target)
        return
    out = im.convert(target)
    assert out.mode == target
    assert out.size == (3, 2)
    assert len(raw(out)) == 6 * {"1": 1, "P": 1, "LAB": 3}.get(target, CHANNELS.get(target, 2))


def grey_rounded(rgb):
    r, g, b = (rgb[..., i].astype(np.int64) for i in range(3))
    return ((19595 * r + 38470 * g + 7471 * b + 32768) >> 16).astype(np.uint8)


def ycbcr_model(rgb):
    def table(c):
        return np.array([int(i * c * 64.0 + 0.5) for i in range(256)], dtype=np.int64)  # int() truncates

    r, g, b = (rgb[..., i] for i in range(3))
    y = (table(0.299)[r] + table(0.587)[g] + table(0.114)[b]) >> 6
    cb = ((table(-0.16874)[r] + table(-0.33126)[g] + table(0.5)[b]) >> 6) + 128
    cr = ((table(0.5)[r] + table(-0.41869)[g] + table(-0.08131)[b]) >> 6) + 128
    return np.stack([y, cb & 0xFF, cr & 0xFF], -1).astype(np.uint8)


def test_rgb_pixel_rules_match_models(core):
    im, rgb = random_image(core, "RGB", (31, 17))
    c = rgb.astype(np.int64)
    assert raw(im.convert("L")) == grey_rounded(rgb).tobytes()
    assert raw(im.convert("YCbCr")) == ycbcr_model(rgb).tobytes()
    assert raw(im.convert("CMYK")) == np.concatenate([255 - rgb, np.zeros_like(rgb[..., :1])], -1).tobytes()
    assert raw(im.convert("I")) == grey_rounded(rgb).astype("<i4").tobytes()
    f = (299 * c[..., 0] + 587 * c[..., 1] + 114 * c[..., 2]).astype(np.float32) / np.float32(1000.0)
    assert raw(im.convert("F")) == f.astype("<f4").tobytes()
    la = np.stack([grey_rounded(rgb), np.full(rgb.shape[:2], 255, np.uint8)], -1)
    assert raw(im.convert("LA")) == la.tobytes()
    # Without dithering, "1" thresholds the truncating grey at 128.
    trunc = (19595 * c[..., 0] + 38470 * c[..., 1] + 7471 * c[..., 2]) >> 16
    assert raw(im.convert("1", dither=0)) == np.where(trunc >= 128, 255, 0).astype(np.uint8).tobytes()


@pytest.mark.parametrize(
    "mode, pixels, target, want",
    [
        ("RGB", b"\xff\xff\xff\x00\x00\x00\xff\x00\x00", "YCbCr", b"\xff\x80\x80\x00\x80\x80\x4c\x54\xff"),
        ("RGB", b"\xff\x00\x00\x5a\x5a\x5a\x00\x00\xff", "HSV", bytes([0, 255, 255, 0, 0, 90, 170, 255, 255])),
        ("RGB", b"\xff\x00\x00\x00\xff\x00\x80\x80\x80", "LAB", bytes([138, 81, 70, 224, 177, 81, 137, 0, 0])),
        ("RGB", b"\x00\x00\x00\xff\xff\xff", "LAB", bytes([0, 0, 0, 255, 0, 0])),
        ("L", b"\x07\xc8\x00", "YCbCr", bytes([7, 128, 128, 200, 128, 128, 0, 128, 128])),
        ("L", b"\x07\xc8\x00", "CMYK", bytes([0, 0, 0, 248, 0, 0, 0, 55, 0, 0, 0, 255])),
        ("RGBX", b"\x0a\x14\x1e\x07", "LA", bytes([18, 255])),
        ("RGBX", b"\x0a\x14\x1e\x07", "RGBA", bytes([10, 20, 30, 255])),
        ("RGBA", b"\x0a\x14\x1e\x07", "LA", bytes([18, 7])),
        ("CMYK", b"\xff\x00\x00\x00", "RGB", bytes([0, 255, 255])),
        ("LA", b"\xc8\x80", "La", bytes([100, 128])),  # trunc(128/255 * 200 + 0.5)
        ("La", b"\x64\x80", "LA", bytes([199, 128])),  # min(100 * 255 / 128, 255), integer division
        ("1", b"\x40", "L", b"\x00\xff"),
        ("L", b"\x00\x05\xff", "P", b"\x00\x05\xff"),
        ("L", b"\xc8", "I;16B", b"\x00\xc8"),
    ],
)
def test_pixel_rules(core, mode, pixels, target, want):
    n = 2 if mode == "1" else len(pixels) // CHANNELS[mode]
    assert raw(core.Image.frombytes(mode, (n, 1), pixels).convert(target)) == want


def test_lab_greys_have_zero_chroma(core):
    grey = core.Image.frombytes("RGB", (256, 1), bytes(v for v in range(256) for _ in range(3)))
    lab = np.frombuffer(raw(grey.convert("LAB")), np.uint8).reshape(256, 3)
    assert not lab[:, 1:].any()
    assert np.all(np.diff(lab[:, 0].astype(int)) >= 0)


def test_sixteen_bit_targets_keep_values(core):
    i = core.Image.frombytes("I", (3, 1), np.array([-5, 70000, 1234], "<i4").tobytes())
    assert raw(i.convert("I;16")) == np.array([0, 65535, 1234], "<u2").tobytes()
    deep = core.Image.frombytes("I;16", (2, 1), np.array([1000, 65535], "<u2").tobytes())
    assert raw(deep.convert("I;16B")) == np.array([1000, 65535], ">u2").tobytes()
    for target in ("I;16L", "I;16N"):
        assert raw(deep.convert(target)) == np.array([1000, 65535], "<u2").tobytes()
    assert raw(deep.convert("I")) == np.array([1000, 65535], "<i4").tobytes()


def floyd_steinberg(grey):
    h, w = grey.shape
    err = [0] * (w + 1)
    out = np.zeros((h, w), np.uint8)
    for y in range(h):
        l = l0 = l1 = 0
        for x in range(w):
            s = l + err[x + 1]
            v = int(grey[y, x]) + (abs(s) // 16) * (1 if s >= 0 else -1)  # truncating division
            o = 255 if v > 128 else 0
            out[y, x] = o
            e = min(max(v, 0), 255) - o
            err[x], l0, l1, l = 3 * e + l0, 5 * e + l1, e, 7 * e
        err[w] = l0
    return out


def test_floyd_steinberg_dither(core):
    im, grey = random_image(core, "L", (23, 9))
    assert raw(im.convert("1")) == floyd_steinberg(grey[..., 0]).tobytes()
    rgb_im, rgb = random_image(core, "RGB", (23, 9))
    c = rgb.astype(np.int64)
    assert raw(rgb_im.convert("1")) == floyd_steinberg((299 * c[..., 0] + 587 * c[..., 1] + 114 * c[..., 2]) // 1000).tobytes()
    rgba_im = core.Image.frombytes("RGBA", (23, 9), np.concatenate([rgb, rgb[..., :1]], -1).tobytes())
    trunc = (19595 * c[..., 0] + 38470 * c[..., 1] + 7471 * c[..., 2]) >> 16
    assert raw(rgba_im.convert("1")) == floyd_steinberg(trunc).tobytes()
    # RGB dithers floor((299R + 587G + 114B) / 1000); 129 there against 128 for the
    # truncating grey decides the pixel.
    rgb = core.Image.frombytes("RGB", (1, 1), bytes([129, 129, 129]))
    assert raw(rgb.convert("1")) == b"\xff"
    assert raw(core.Image.frombytes("L", (1, 1), b"\x80").convert("1")) == b"\x00"


def test_palette_targets(core):
    rgb = core.Image.frombytes("RGB", (2, 1), b"\xff\x00\x00\x00\x00\xff")
    p = rgb.convert("P")
    assert p.mode == "P"
    assert raw(p.convert("RGB")) == raw(rgb)
    rgba = core.Image.frombytes("RGBA", (2, 1), b"\xff\x00\x00\x80\x00\x00\xff\xff")
    assert rgba.convert("P").mode == "P"
    grey = core.Image.frombytes("L", (3, 1), b"\x00\x07\xff").convert("P")
    assert raw(grey) == b"\x00\x07\xff"
    assert raw(grey.convert("RGB")) == bytes([0, 0, 0, 7, 7, 7, 255, 255, 255])


def test_palette_methods(core):
    im = core.Image.frombytes("L", (3, 1), b"\x00\x01\x02").convert("P")
    im.putpalette(bytes([9, 8, 7, 1, 2, 3, 4, 5, 6]))
    assert raw(im.convert("RGB")) == bytes([9, 8, 7, 1, 2, 3, 4, 5, 6])
    assert raw(im.remap_palette(b"\x01\x00")) == b"\x01\x00\x00"
    rgb = core.Image.frombytes("RGB", (1, 1), b"\0\0\0")
    assert rgb.color_transparency(255) == (76, 76, 76)
    assert core.Image.frombytes("L", (1, 1), b"\0").color_transparency(7) == 7
    raises(TypeError, "color must be int, or tuple of one, three or four elements", rgb.color_transparency, "x")


def palette_of_l(core, how):
    """[0, 10, 20, 30] as "L", made "P" by `how`, and the indices that gives."""
    im = core.Image.frombytes("L", (4, 1), bytes([0, 10, 20, 30]))
    if how == "remap":
        return im.remap_palette(list(range(255, -1, -1)), None), [255, 245, 235, 225]
    if how == "putpalette":
        im.putpalette(bytes(range(255, -1, -1)) * 3, "RGB")
        return im, [0, 10, 20, 30]
    return im.convert("P"), [0, 10, 20, 30]


@pytest.mark.parametrize("how", ["remap", "putpalette", "convert"])
def test_palette_made_from_l_composites_indices(core, how):
    # Where the mask is 0 the result is the other image's indices, not their colours.
    b = core.Image.frombytes("P", (4, 1), bytes([3, 4, 5, 6]))
    b.putpalette(bytes(i * 7 % 256 for i in range(768)), "RGB")
    mask = core.Image.frombytes("L", (4, 1), bytes([0, 255, 0, 255]))
    a, idx = palette_of_l(core, how)
    assert raw(core.image_composite(a, b, mask)) == bytes([3, idx[1], 5, idx[3]])
    a, idx = palette_of_l(core, how)
    assert raw(core.image_composite(b, a, mask)) == bytes([idx[0], 4, idx[2], 6])
    a, idx = palette_of_l(core, how)
    b.paste(SimpleNamespace(_rust_image=a), None, SimpleNamespace(_rust_image=mask))
    assert raw(b) == bytes([3, idx[1], 5, idx[3]])
    a, idx = palette_of_l(core, how)
    raw(a)  # evaluated first, the composite runs after it
    assert raw(core.image_composite(a, core.Image.frombytes("P", (4, 1), bytes([3, 4, 5, 6])), mask)) == \
        bytes([3, idx[1], 5, idx[3]])


def test_convert_arguments(core):
    rgb = core.Image.frombytes("RGB", (2, 1), b"\x01\x00\x00\xff\xff\xff")
    assert rgb.convert().mode == "RGB"
    assert raw(rgb.convert(None, matrix=(1, 2))) == raw(rgb)
    assert rgb.convert("RGB", dither="anything").mode == "RGB"
    raises(TypeError, "'str' object cannot be interpreted as an integer", rgb.convert, "L", dither="NONE")
    raises(TypeError, "'int' object cannot be interpreted as an integer", rgb.convert, "L", dither=-1)
    raises(TypeError, "argument 2 must be sequence of length 12, not 2", rgb.convert, "L", matrix=(1.0, 2.0))
    raises(ValueError, "illegal conversion", rgb.convert, "RGBA", matrix=(1, 0, 0, 0))
    raises(TypeError, "argument 1 must be str, not int", rgb.convert, 5)
    raises(ValueError, "image has wrong mode", rgb.convert, "XYZ")
    raises(ValueError, "Matrix must be 4 or 12 elements, got 12", rgb.convert, "L", matrix=(0,) * 12)
    assert raw(rgb.convert("L", matrix=(127.5, 0, 0, 0), dither="x")) == b"\x80\xff"
    assert raw(rgb.convert("RGB", matrix=(1, 0, 0, -0.5))) == b"\x01\x00\x00\xff\x00\x00"
    m12 = (0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 10)
    assert raw(rgb.convert("RGB", matrix=m12)) == b"\x00\x00\x0b\xff\xff\xff"
    pal = core.Image.frombytes("L", (1, 1), b"\x00").convert("P")
    assert pal.convert().mode == "RGB"


def test_quantize_arguments(core):
    rgb = core.Image.frombytes("RGB", (2, 1), b"\xff\x00\x00\x00\x00\xff")
    rgba = core.Image.frombytes("RGBA", (1, 1), b"\xff\x00\x00\x80")
    raises(ValueError, "bad number of colors", rgb.quantize, 0)
    raises(ValueError, "bad number of colors", rgb.quantize, 257)
    raises(ValueError, "kmeans must not be negative", rgb.quantize, kmeans=-1)
    raises(ValueError, "Fast Octree (method == 2) and libimagequant (method == 3) are the only valid methods "
           "for quantizing RGBA images", rgba.quantize, method=0)
    assert rgba.quantize().mode == "P"
    raises(TypeError, "'int' object cannot be converted to 'PyBool'", rgb.quantize, dither=1)
    assert rgb.quantize(dither=False).mode == "P"

    class Holder:
        _rust_image = rgb.convert("P")

    assert rgb.quantize(kmeans=-1, palette=Holder()).mode == "P"
    assert rgb.quantize(palette=object()).mode == "P"

    class NotPalette:
        _rust_image = rgb

    raises(ValueError, "bad mode for palette image", rgb.quantize, palette=NotPalette())
    raises(ValueError, "only RGB or L mode images can be quantized to a palette", rgba.quantize, palette=Holder())


# ---- tone functions ----


def test_solarize_thresholds(core):
    im = core.Image.frombytes("L", (4, 1), bytes([0, 1, 128, 255]))
    for threshold, want in [(128, [0, 1, 127, 0]), (127.5, [0, 1, 127, 0]), (-5, [255, 254, 127, 0]),
                            (-0.5, [255, 254, 127, 0]), (True, [0, 254, 127, 0]), (300, [0, 1, 128, 255]),
                            (255.5, [0, 1, 128, 255]), (Fraction(1, 2), [0, 254, 127, 0])]:
        assert raw(core.ops_solarize(im, threshold)) == bytes(want), threshold
    with pytest.raises(TypeError):
        core.ops_solarize(im, "x")


@pytest.mark.parametrize("fn, args", [("ops_solarize", (3,)), ("ops_posterize", (3,)), ("ops_autocontrast", (None, None))])
def test_mode_gate(core, fn, args):
    p = core.Image.frombytes("L", (1, 1), b"\0").convert("P")
    raises(NotImplementedError, "mode P support coming soon", getattr(core, fn), p, *args)
    rgba = core.Image.frombytes("RGBA", (1, 1), b"\0\0\0\0")
    raises(OSError, "not supported for mode RGBA", getattr(core, fn), rgba, *args)


def test_posterize_and_grayscale(core):
    im = core.Image.frombytes("L", (2, 1), bytes([0xFF, 0x81]))
    assert raw(core.ops_posterize(im, 0)) == bytes([0x80, 0x80])
    assert raw(core.ops_posterize(im, 9)) == bytes([0xFF, 0x81])
    with pytest.raises(OverflowError):
        core.ops_posterize(im, 256)
    raises(ValueError, LA_GUARD, core.ops_grayscale, core.Image.frombytes("La", (1, 1), b"\0\0"))
    rgba = core.Image.frombytes("RGBA", (1, 1), bytes([10, 20, 30, 7]))
    assert core.ops_grayscale(rgba).mode == "L"
    assert raw(core.ops_grayscale(rgba)) == bytes([18])


def test_colorize_checks(core):
    L = core.Image.frombytes("L", (3, 1), b"\x00\x80\xff")
    rgb = core.Image.frombytes("RGB", (1, 1), b"\0\0\0")
    raises(AssertionError, "", core.ops_colorize, rgb, 0, 0, None, 0, 0, 0)
    raises(AssertionError, "", core.ops_colorize, L, (0, 0, 0), (9, 9, 9), None, 200, 0, 100)
    raises(TypeError, "'int' object is not subscriptable", core.ops_colorize, L, 0, (1, 1, 1), None, 0, 0, 0)
    raises(TypeError, "color must be a color name or tuple", core.ops_colorize, L, [0, 0, 0], (1, 1, 1), None, 0, 0, 0)
    out = core.ops_colorize(L, (0, 0, 0, 255), (255, 255, 255), None, 0, 0, 255)
    assert out.mode == "RGB"
    assert raw(out) == bytes([0] * 3 + [128] * 3 + [255] * 3)


def test_autocontrast_masks(core):
    L = core.Image.frombytes("L", (2, 1), b"\x40\x80")
    raises(AttributeError, "'Image' object has no attribute 'load'", core.ops_autocontrast, L, None, L)
    assert raw(core.ops_autocontrast(L, None, None)) == b"\x00\xff"


def test_palette_tables_and_transparency_info(core):
    rgb = core.Image.frombytes("RGB", (1, 1), b"\0\0\0")
    assert rgb.getpalette_with_input() is None
    assert rgb.indexed_color_table("RGB") == []
    assert rgb.indexed_color_table("L") == [(i, i, i) for i in range(256)]
    p = core.Image.frombytes("L", (1, 1), b"\0").convert("P")
    p.putpalette(bytes([9, 8, 7, 1, 2, 3, 4]))
    assert p.indexed_color_table("P")[:2] == [(9, 8, 7), (1, 2, 3)]
    assert p.getpalette_with_input("RGB")[:6] == [9, 8, 7, 1, 2, 3]
    assert core.Image.frombytes("L", (1, 1), b"\0").converted_compatibility_info("RGBA") == {}
