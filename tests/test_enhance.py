"""Compositing and enhancement from Python: paste, alpha compositing, merge, composite and the enhancers."""

import re

import numpy as np
import pytest


class Wrapped:
    def __init__(self, im):
        self._rust_image = im


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        fn(*args, **kwargs)


def raw(im):
    return im.tobytes_encoded(im.mode, "raw", [])


def pixels(im, dtype=np.uint8):
    w, h = im.size
    return np.frombuffer(raw(im), dtype).reshape(h, w, -1)


def random_image(core, mode, size, channels, seed=1):
    data = np.random.default_rng(seed).integers(0, 256, (size[1], size[0], channels), np.uint8)
    return core.Image.frombytes(mode, size, data.tobytes()), data


def operations(core, im):
    """The records evaluating `im` runs, by name."""
    core.set_pipeline_telemetry(False)
    core.set_pipeline_telemetry(True)
    try:
        raw(im)
        record = core.take_pipeline_telemetry()
    finally:
        core.set_pipeline_telemetry(False)
    return [op["operation"] for op in record["operation_telemetry"]] if record else []


# ---- enhancers ----

def test_brightness_and_colour_pixels(core):
    im, data = random_image(core, "RGB", (7, 5), 3)
    want = np.minimum(np.trunc(data.astype(np.float64) * 0.7), 255).astype(np.uint8)
    assert np.array_equal(pixels(im.enhance_brightness(0.7)), want)
    r, g, b = (data[..., k].astype(np.int64) for k in range(3))
    grey = (19595 * r + 38470 * g + 7471 * b + 32768) >> 16
    assert np.array_equal(pixels(im.enhance_color(0.0)), np.repeat(grey[..., None], 3, 2).astype(np.uint8))
    assert raw(im.enhance_color(1.0)) == raw(im)
    # RGBX: the fourth band moves towards 255 with the factor.
    x = core.Image.frombytes("RGBX", (1, 1), bytes([10, 200, 30, 0]))
    assert raw(x.enhance_color(0.5)) == bytes([67, 162, 77, 127])


@pytest.mark.parametrize("mode, brightness, sharpness", [
    ("P", "image has wrong mode", "cannot filter palette images"),
    ("1", "image has wrong mode", "image has wrong mode"),
    ("PA", "image has wrong mode", "image has wrong mode"),
])
def test_enhancer_mode_checks(core, mode, brightness, sharpness):
    im = core.Image.new(mode, (2, 2))
    raises(ValueError, brightness, im.enhance_brightness, 2)
    raises(ValueError, sharpness, im.enhance_sharpness, 2)


def test_enhancer_records_and_degenerate_roads(core):
    f = core.Image.new("F", (3, 3))
    assert f.enhance_sharpness(2.0).size == (3, 3)  # accepted, nothing evaluated
    rgb, _ = random_image(core, "RGB", (4, 4), 3)
    assert operations(core, rgb.enhance_sharpness(2.0)) == ["Sharpness"]
    hsv = rgb.convert("HSV")
    # A Contrast record whose executor blends with the degenerate image itself.
    assert raw(hsv.enhance_contrast(1.0)) == raw(hsv)
    assert raw(hsv.enhance_contrast(0.0)) == raw(hsv.contrast_degenerate())
    # Colour of HSV, contrast of I: the degenerate image blended with the image, at once.
    assert "ColorSaturation" not in operations(core, hsv.enhance_color(0.5))
    assert operations(core, hsv.enhance_color(0.5))[-1] == "BlendModule"
    i = core.Image.frombytes("I", (2, 1), np.array([0, 100], np.int32).tobytes())
    raises(ValueError, "image has wrong mode", i.enhance_contrast, 2.0)  # the blend refuses "I"
    with pytest.raises(TypeError, match="^must be real number, not str"):
        rgb.enhance_brightness("x")


def test_sharpness_of_a_dot(core):
    dot = np.zeros((3, 3), np.uint8)
    dot[1, 1] = 100
    im = core.Image.frombytes("L", (3, 3), dot.tobytes())
    assert raw(im.enhance_sharpness(0))[4] == 38
    assert raw(im.enhance_sharpness(2))[4] == 162
    small, _ = random_image(core, "RGB", (2, 5), 3)
    assert raw(small.enhance_sharpness(-4)) == raw(small)


def test_degenerate_images(core):
    rgbx = core.Image.frombytes("RGBX", (2, 1), bytes([10, 200, 30, 0, 50, 60, 70, 9]))
    d = rgbx.contrast_degenerate()
    assert (d.mode, raw(d)) == ("RGBX", bytes([91, 91, 91, 255] * 2))
    c = rgbx.color_degenerate()
    assert (c.mode, raw(c)) == ("RGBX", bytes([124, 124, 124, 255, 58, 58, 58, 255]))
    rgba_small = core.Image.frombytes("RGBa", (1, 1), bytes(4))
    for fn in (rgba_small.contrast_degenerate, rgba_small.color_degenerate):
        raises(ValueError, "conversion from L to RGBa not supported", fn)
    la = core.Image.frombytes("LA", (2, 1), bytes([3, 4, 5, 6]))
    assert raw(la.color_degenerate()) == raw(la)


# ---- paste ----

def test_paste_colour_forms(core):
    i16 = core.Image.new("I;16", (1, 1))
    i16.paste(300, (0, 0, 1, 1))
    assert np.frombuffer(raw(i16), "<u2")[0] == 44 * 257
    i = core.Image.new("I", (1, 1))
    i.paste(300, (0, 0, 1, 1))
    assert np.frombuffer(raw(i), "<i4")[0] == 300
    rgb = core.Image.new("RGB", (2, 2))
    rgb.paste("white", (0, 0, 1, 1))
    assert raw(rgb) == bytes([255, 255, 255] + [0] * 9)
    rgb.paste((1, 2, 3), [1, 1, 2, 2])
    assert raw(rgb)[9:] == bytes([1, 2, 3])


def test_paste_image_with_a_box_image_as_mask(core):
    dst = core.Image.new("L", (2, 1), 10)
    mask = core.Image.frombytes("L", (2, 1), bytes([0, 255]))
    dst.paste(Wrapped(core.Image.new("L", (2, 1), 200)), Wrapped(mask))
    assert raw(dst) == bytes([10, 200])


@pytest.mark.parametrize("mode, args, exc, message", [
    ("RGB", ((1, 2, 3, 4, 5),), TypeError, "color must be int, or tuple of one, three or four elements"),
    ("RGB", (object(),), TypeError, "color must be int, or tuple of one, three or four elements"),
    ("LA", (object(),), TypeError, "color must be int, or tuple of one or two elements"),
    ("F", ((1, 2), (0, 0, 1, 1)), TypeError, "must be real number, not tuple"),
    ("RGB", (1,), ValueError, "cannot determine region size; use 4-item box"),
    ("RGB", (1, (10, 20)), ValueError, "cannot determine region size; use 4-item box"),
    ("RGB", (1, (2**40, 20)), ValueError, "cannot determine region size; use 4-item box"),
    ("RGB", (1, (1.5, 2.5)), TypeError, "argument 2 must be sequence of length 4, not 2"),
    ("RGB", (1, 5), TypeError, "object of type 'int' has no len()"),
    ("RGB", (1, (0, 0, 1)), TypeError, "argument 2 must be sequence of length 4, not 3"),
    ("RGB", (1, 5, "m"), AttributeError, "'str' object has no attribute 'load'"),
    ("RGB", (1, (0, 0, -2**40, 1)), OverflowError, "signed integer is less than minimum"),
    ("RGB", ("rgb(300,0,0)", (0, 0, 1, 1)), TypeError, "im must be Image or color"),
])
def test_paste_refusals(core, mode, args, exc, message):
    raises(exc, message, core.Image.new(mode, (2, 2)).paste, *args)


def test_paste_box_image_with_mask_and_bare_images(core):
    dst = core.Image.new("RGB", (2, 2))
    box = Wrapped(core.Image.new("L", (2, 2)))
    raises(ValueError, "If using second argument as mask, third argument must be None", dst.paste, 1, box, box)
    raises(TypeError, "color must be int, or tuple of one, three or four elements", dst.paste, core.Image.new("RGB", (1, 1)))
    before = raw(dst)
    with pytest.raises(TypeError):
        dst.paste(object(), (0, 0, 1, 1))
    assert raw(dst) == before  # unchanged on failure


def test_an_image_pasted_into_itself_or_through_itself_is_a_clone(core):
    def start(pending):
        im = core.Image.frombytes("L", (4, 3), bytes(range(0, 240, 20)))
        return im.transpose(0) if pending else im

    for pending in (False, True):
        for call in (lambda a, b: a.paste(Wrapped(b), (1, 1), None),
                     lambda a, b: a.paste(200, (0, 0) + a.size, Wrapped(b)),
                     lambda a, b: a.paste(Wrapped(b), Wrapped(b))):
            want = start(pending)
            call(want, want.copy())
            got = start(pending)
            call(got, got)
            assert raw(got) == raw(want)


def damaged_png(core, path, mode, size):
    core.Image.new(mode, size, 9).save(str(path), "PNG")
    data = bytearray(path.read_bytes())
    at = data.index(b"IDAT") + 4
    data[at:at + 4] = b"\xff" * 4  # the stream's header and first bytes, the chunk's CRC left wrong
    path.write_bytes(bytes(data))
    return core.Image.open(str(path))


def test_a_write_whose_image_operand_cannot_be_evaluated_raises_it_and_keeps_the_receiver(core, tmp_path):
    def bad():  # its size and mode are at hand; its evaluation refuses the 16-bit reduction
        return core.Image.new("I;16", (8, 8), 300).reduce(2, None).convert("L")

    good = core.Image.new("L", (4, 4), 100)
    cases = [
        ("L", lambda a: a.paste(Wrapped(bad()), (0, 0), None), ValueError, "image has wrong mode"),
        ("L", lambda a: a.paste(7, (0, 0, 4, 4), Wrapped(bad())), ValueError, "image has wrong mode"),
        ("L", lambda a: a.paste(Wrapped(good), Wrapped(bad())), ValueError, "image has wrong mode"),
        ("RGBA", lambda a: a.paste(Wrapped(damaged_png(core, tmp_path / "p.png", "RGBA", (8, 8))), (0, 0), None),
         OSError, "cannot load this image"),
        ("RGBA", lambda a: a.alpha_composite(damaged_png(core, tmp_path / "c.png", "RGB", (8, 8)).convert("RGBA")),
         OSError, "cannot load this image"),
    ]
    for mode, write, exc, message in cases:
        for pending in (False, True):
            a = core.Image.frombytes(mode, (8, 8), bytes(range(64 * len(mode))))
            before = raw(a)
            if pending:
                a = a.transpose(0).transpose(0)
            else:
                a.load()
            raises(exc, message, write, a)
            assert (a.size, raw(a)) == ((8, 8), before)


# ---- alpha compositing ----

@pytest.mark.parametrize("kwargs, message", [
    ({"source": (-1, 0)}, "Source must be non-negative"),
    ({"source": [1, 2, 3], "dest": "ab"}, "Source must be a sequence of length 2 or 4"),
    ({"dest": "ab"}, "Destination must be a list or tuple"),
    ({"source": "ab"}, "Source must be a list or tuple"),
    ({"dest": (1, 2, 3)}, "Destination must be a sequence of length 2"),
    ({"source": (4, 0, 2, 8)}, "Coordinate 'right' is less than 'left'"),
])
def test_alpha_composite_refusals(core, kwargs, message):
    dst = core.Image.new("RGBA", (4, 4))
    raises(ValueError, message, dst.alpha_composite, core.Image.new("RGBA", (4, 4)), **kwargs)


def over(dst, src):
    """The "over" operator on 8-bit RGBA arrays, in floating point, for a tolerance check."""
    sa, da = src[..., 3:] / 255.0, dst[..., 3:] / 255.0
    oa = sa + da * (1 - sa)
    rgb = np.where(oa > 0, (src[..., :3] * sa + dst[..., :3] * da * (1 - sa)) / np.maximum(oa, 1e-9), 0)
    return np.concatenate([rgb, oa * 255], axis=2)


def test_alpha_composite_places_the_overlay(core):
    dst, d = random_image(core, "RGBA", (5, 4), 4, seed=3)
    src, s = random_image(core, "RGBA", (5, 4), 4, seed=4)
    whole = core.Image.frombytes("RGBA", (5, 4), raw(dst))
    whole.alpha_composite(src)
    assert operations(core, whole) == ["AlphaComposite"]
    assert np.abs(pixels(whole).astype(float) - over(d.astype(float), s.astype(float))).max() <= 1
    shifted = core.Image.frombytes("RGBA", (5, 4), raw(dst))
    shifted.alpha_composite(src, dest=(1, 0), source=(0, 0, 4, 4))
    assert operations(core, shifted)[-1] == "Paste"
    got = pixels(shifted)
    assert np.array_equal(got[:, 0], d[:, 0])
    assert np.array_equal(got[:, 1:], pixels(core.image_alpha_composite(
        core.Image.frombytes("RGBA", (4, 4), d[:, 1:].tobytes()), core.Image.frombytes("RGBA", (4, 4), s[:, :4].tobytes()))))


def test_image_alpha_composite(core, tmp_path):
    a = core.Image.new("RGBA", (2, 2), (10, 20, 30, 255))
    a.save(str(tmp_path / "a.png"), "PNG")
    opened = core.Image.open(str(tmp_path / "a.png"))
    out = core.image_alpha_composite(opened, core.Image.new("RGBA", (2, 2), (0, 0, 0, 0)))
    assert out.format is None and opened.format == "PNG"
    raises(ValueError, "image has wrong mode", core.image_alpha_composite, core.Image.new("RGB", (2, 2)), a)
    raises(ValueError, "images do not match", core.image_alpha_composite, a, core.Image.new("RGBA", (1, 2)))


# ---- merge and composite ----

def test_image_merge(core):
    l = Wrapped(core.Image.new("L", (2, 1), 7))
    p = Wrapped(core.Image.new("P", (2, 1)))
    raises(ValueError, "wrong number of bands", core.image_merge, "RGB", [l, object()])
    raises(KeyError, "'XYZ'", core.image_merge, "XYZ", [l])
    raises(AttributeError, "'object' object has no attribute 'load'", core.image_merge, "RGB", [l, object(), l])
    raises(AttributeError, "'Image' object has no attribute 'load'", core.image_merge, "L", [l._rust_image])
    raises(ValueError, "mode mismatch", core.image_merge, "RGB", [l, p, l])
    raises(ValueError, "images do not match", core.image_merge, "L", [p])
    raises(ValueError, "size mismatch", core.image_merge, "LA", [l, Wrapped(core.Image.new("L", (1, 1)))])
    with pytest.raises(TypeError):
        core.image_merge("L", 5)
    assert core.image_merge("RGB", [p, l, l]).mode == "RGB"
    rgbx = core.image_merge("RGBX", iter([l, l, l, l]))
    assert (rgbx.mode, raw(rgbx)) == ("RGBX", bytes([7] * 8))


def test_image_composite(core):
    a = core.Image.new("RGB", (2, 1), (255, 0, 0))
    b = core.Image.new("RGB", (2, 1), (0, 0, 255))
    la = core.Image.frombytes("LA", (2, 1), bytes([0, 255, 0, 0]))
    assert raw(core.image_composite(a, b, la)) == bytes([255, 0, 0, 0, 0, 255])
    l = core.Image.frombytes("L", (2, 1), bytes([255, 0]))
    assert raw(core.image_composite(a, b, l)) == bytes([255, 0, 0, 0, 0, 255])
    raises(ValueError, "bad transparency mask", core.image_composite, a, b, core.Image.new("RGB", (2, 1)))
    raises(ValueError, "images do not match", core.image_composite, a, b, core.Image.new("L", (1, 1)))
    p = core.image_composite(core.Image.new("L", (2, 1)), core.Image.new("P", (2, 1)), l)
    assert p.mode == "P"


@pytest.mark.parametrize("mode", ["I;16", "I;16L", "I;16B"])
def test_image_composite_of_16_bit_images_blends_the_samples(core, mode):
    # As a masked paste of the first image over the second does: whole 16-bit samples, the label kept.
    order = ">" if mode == "I;16B" else "<"
    a = core.Image.frombytes(mode, (3, 1), np.array([1000, 60000, 300], order + "u2").tobytes())
    b = core.Image.frombytes(mode, (3, 1), np.array([50000, 2000, 65535], order + "u2").tobytes())
    mask = core.Image.frombytes("L", (3, 1), bytes([0, 255, 128]))
    out = core.image_composite(a, b, mask)
    assert out.mode == mode
    assert np.frombuffer(raw(out), order + "u2").tolist() == [50000, 60000, 32790]
    pasted = core.Image.frombytes(mode, (3, 1), raw(b))
    pasted.paste(Wrapped(a), None, Wrapped(mask))
    assert raw(pasted) == raw(out)
