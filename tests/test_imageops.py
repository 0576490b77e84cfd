"""The ImageOps module functions: scale, pad, expand, flip, invert, equalize and the
deform resample check, with numpy models of the pad, expand and crop-border pixels."""

import numpy as np
import pytest

from simd_pinned import backends, only  # noqa: F401 (fixture)

BYTES_PER_PIXEL = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4, "P": 1}
UNKNOWN = (
    "Unknown resampling filter ({}). Use Image.Resampling.NEAREST (0), Image.Resampling.LANCZOS (1), "
    "Image.Resampling.BILINEAR (2), Image.Resampling.BICUBIC (3), Image.Resampling.BOX (4) or "
    "Image.Resampling.HAMMING (5)"
)


def raises(exc, message, fn, *args):
    with pytest.raises(exc) as info:
        fn(*args)
    assert str(info.value) == message


def random_image(core, mode, size, seed=1):
    w, h = size
    data = np.random.default_rng(seed).integers(0, 256, (h, w, BYTES_PER_PIXEL[mode]), dtype=np.uint8)
    return core.Image.frombytes(mode, size, data.tobytes()), data


def array(im):
    w, h = im.size
    return np.frombuffer(im.tobytes_encoded(im.mode, "raw", []), np.uint8).reshape(h, w, BYTES_PER_PIXEL[im.mode])


def canvas(size, pixel, src, at):
    w, h = size
    out = np.empty((h, w, len(pixel)), np.uint8)
    out[:] = pixel
    x, y = at
    out[y:y + src.shape[0], x:x + src.shape[1]] = src
    return out


# ---------------------------------------------------------------------------
# scale


@pytest.mark.parametrize(
    "size, factor, want",
    [((5, 5), 0.25, (1, 1)), ((3, 3), 0.5, (2, 2)), ((5, 7), 0.5, (2, 4)), ((4, 2), 1.5, (6, 3))],
)
def test_scale_sizes(core, size, factor, want):
    im, _ = random_image(core, "RGB", size)
    assert core.ops_scale(im, factor, None).size == want


@pytest.mark.parametrize(
    "factor, filter, exc, message",
    [
        (2.0, "nonsense", ValueError, UNKNOWN.format("nonsense")),
        (0, None, ValueError, "the factor must be greater than 0"),
        (-1.0, None, ValueError, "the factor must be greater than 0"),
        (float("nan"), None, ValueError, "cannot convert float NaN to integer"),
        (float("inf"), None, OverflowError, "cannot convert float infinity to integer"),
        (0.1, None, ValueError, "height and width must be > 0"),
        (1 / 6, None, ValueError, "height and width must be > 0"),
        (1e10, None, OverflowError, "signed integer is greater than maximum"),
    ],
)
def test_scale_refusals(core, factor, filter, exc, message):
    im, _ = random_image(core, "L", (3, 3))
    raises(exc, message, core.ops_scale, im, factor, filter)


def test_scale_by_one_copies_without_reading_the_filter(core):
    im, data = random_image(core, "RGB", (6, 4))
    out = core.ops_scale(im, 1.0, "nonsense")
    assert np.array_equal(array(out), data)
    empty = core.Image.frombytes("L", (0, 0), b"")
    assert core.ops_scale(empty, 3, None).size == (0, 0)


# ---------------------------------------------------------------------------
# pad


@pytest.mark.parametrize(
    "mode, size, target, color, centering, pixel, at",
    [
        ("RGB", (20, 10), (20, 20), (10, 20, 30), (0.5, 0.5), (10, 20, 30), (0, 5)),
        ("RGB", (20, 10), (20, 20), None, (0.5, 0.2), (0, 0, 0), (0, 2)),
        ("RGBA", (20, 10), (20, 20), None, (0.5, 0.5), (0, 0, 0, 0), (0, 5)),
        ("RGBA", (10, 20), (15, 20), "#01020304", (0.5, 0.5), (1, 2, 3, 4), (2, 0)),  # 2.5 takes 2
        ("L", (10, 20), (17, 20), 300, (0.5, 0.5), (255,), (4, 0)),  # 3.5 takes 4
        ("LA", (10, 20), (12, 20), (9, 8), (2.0, 0.5), (9, 8), (2, 0)),  # centering clamped to 1
        ("P", (20, 10), (20, 14), 3, (0.5, -4.0), (3,), (0, 0)),
        ("CMYK", (600, 300), (600, 600), (1, 2, 3, 4), (0.5, 0.5), (1, 2, 3, 4), (0, 150)),
    ],
)
def test_pad_places_the_image_on_the_fill(core, mode, size, target, color, centering, pixel, at):
    im, data = random_image(core, mode, size)
    out = core.ops_pad(im, target, None, color, centering)
    assert out.mode == mode
    assert np.array_equal(array(out), canvas(target, pixel, data, at))


def test_pad_resamples_to_the_contained_size(core):
    im, _ = random_image(core, "RGB", (40, 20))
    small = array(core.ops_contain(im, (30, 30), 1))
    out = core.ops_pad(im, (30, 30), 1, (1, 2, 3), (0.5, 0.5))
    assert np.array_equal(array(out), canvas((30, 30), (1, 2, 3), small, (0, 8)))


@pytest.mark.parametrize(
    "size, target, filter, color, centering, exc, message",
    [
        ((100, 50), (100, 100), None, None, 0.3, TypeError, "'float' object is not subscriptable"),
        ((100, 50), (100, 100), None, None, (0.3,), IndexError, "tuple index out of range"),
        ((100, 50), (100, 100), None, None, None, TypeError, "'NoneType' object is not subscriptable"),
        ((100, 50), (100, 100), None, 2.5, (0.5, 0.5), TypeError, "color must be int or tuple"),
        ((100, 50), (100, 100), None, (7, 9), (0.5, 0.5), TypeError,
         "color must be int, or tuple of one, three or four elements"),
        ((100, 50), (10, 10), "bicubic", None, (0.5, 0.5), ValueError, UNKNOWN.format("bicubic")),
        ((100, 50), (10, 10), 9, None, (0.5, 0.5), ValueError, UNKNOWN.format(9)),
        ((100, 50), (0, 10), 3, None, (0.5, 0.5), ValueError, "height and width must be > 0"),
        ((0, 10), (0, 10), 3, None, (0.5, 0.5), ValueError, "height and width must be > 0"),
        ((100, 0), (10, 10), None, None, (0.5, 0.5), ZeroDivisionError, "division by zero"),
        ((100, 50), (10, 0), None, None, (0.5, 0.5), ZeroDivisionError, "division by zero"),
        # The canvas, not its 16385 x 16385 content: refused before anything is resampled.
        ((1, 1), (16385, 16386), 3, None, (0.5, 0.5), ValueError,
         "image size 268484610 exceeds MAX_PIXELS (268435456) — increase limit with CheckedDims::set_max_pixels()"),
    ],
)
def test_pad_refusals(core, size, target, filter, color, centering, exc, message):
    im, _ = random_image(core, "RGB", size)
    # Refused by the call, or else at load (where a resize refuses its size).
    raises(exc, message, lambda: core.ops_pad(im, target, filter, color, centering).load())


def test_pad_without_an_axis_to_pad_ignores_colour_and_centering(core):
    im, data = random_image(core, "RGB", (100, 50))
    assert core.ops_pad(im, (200, 100), None, 2.5, None).size == (200, 100)
    assert np.array_equal(array(core.ops_pad(im, (100, 50), None, 2.5, None)), data)
    # Only x needs padding here: one centering item is enough.
    square, _ = random_image(core, "RGB", (100, 100))
    assert core.ops_pad(square, (100, 50), None, None, (0.2,)).size == (100, 50)


def test_pad_refuses_a_non_opaque_palette_colour(core):
    im, _ = random_image(core, "P", (10, 5))
    raises(ValueError, "cannot add non-opaque RGBA color to RGB palette",
           core.ops_pad, im, (10, 10), None, (10, 20, 30, 128), (0.5, 0.5))


# ---------------------------------------------------------------------------
# expand and crop border


@pytest.mark.parametrize(
    "mode, border, fill, pixel",
    [
        ("L", 2, 9, (9,)),
        ("RGB", (1, 5, 2, 3), (1, 2, 3), (1, 2, 3)),
        ("RGBA", (0, 1, 2, 0), "#01020304", (1, 2, 3, 4)),
        ("LA", (3, 0, 0, 1), (7, 8), (7, 8)),
        ("L", (0, 0, 0, 0), 3, (3,)),
        ("P", 1, 4, (4,)),
        ("CMYK", (7, 3, 0, 11), (1, 2, 3, 4), (1, 2, 3, 4)),
    ],
)
def test_expand_matches_numpy(core, mode, border, fill, pixel):
    size = (700, 400) if mode == "CMYK" else (5, 4)
    im, data = random_image(core, mode, size)
    left, top, right, bottom = border if isinstance(border, tuple) else (border,) * 4
    out = core.ops_expand(im, border, fill)
    want = canvas((size[0] + left + right, size[1] + top + bottom), pixel, data, (left, top))
    assert out.mode == mode
    assert np.array_equal(array(out), want)


@pytest.mark.parametrize(
    "border, exc, message",
    [
        (-1, ValueError, "border must be int or 4-tuple"),
        (2**32, ValueError, "border must be int or 4-tuple"),
        (1.0, ValueError, "border must be int or 4-tuple"),
        ([1, 2, 3, 4], ValueError, "border must be int or 4-tuple"),
        ((1, 2, 3), ValueError, "border must be int or 4-tuple"),
        ((1, 2, 3, -4), ValueError, "border must be int or 4-tuple"),
    ],
)
def test_expand_border_forms(core, border, exc, message):
    im, _ = random_image(core, "L", (4, 4))
    raises(exc, message, core.ops_expand, im, border, 0)


def test_expand_fill_and_overflow(core):
    im, _ = random_image(core, "L", (4, 4))
    raises(TypeError, "color must be int or tuple", core.ops_expand, im, 2, None)
    for border, message in ((2**31, "expand border overflows dimensions"),
                            (2**31 - 1, "expanded image width overflows")):
        out = core.ops_expand(im, border, 0)
        with pytest.raises(Exception) as info:
            out.load()
        assert str(info.value) == message


@pytest.mark.parametrize("mode, size, border", [("L", (5, 5), 2), ("RGB", (4, 5), 2), ("RGBA", (9, 7), 3)])
def test_crop_border_matches_numpy(core, mode, size, border):
    im, data = random_image(core, mode, size)
    out = core.ops_crop_border(im, border)
    w, h = size
    assert out.size == (w - 2 * border, h - 2 * border)
    if out.size[0] and out.size[1]:
        assert np.array_equal(array(out), data[border:h - border, border:w - border])


def test_fit_family_pixels(core):
    im, _ = random_image(core, "RGB", (100, 50))
    assert core.ops_contain(im, (30, 30), None).size == (30, 15)
    assert core.ops_cover(im, (60, 60), None).size == (120, 60)
    fitted = core.ops_fit(im, (40, 40), 1, 0.0, (0.5, 0.5))
    assert fitted.size == (40, 40)
    assert array(fitted).shape == (40, 40, 3)
    raises(ValueError, "height and width must be > 0", core.ops_fit, im, (0, 50), None, 0.0, (0.5, 0.5))


# ---------------------------------------------------------------------------
# flip, invert, equalize, the deform resample check


def test_flip_and_invert(core):
    im, data = random_image(core, "RGB", (6, 4))
    assert np.array_equal(array(core.ops_flip(im)), data[::-1])
    assert np.array_equal(array(core.ops_invert(im)), 255 - data)
    raises(NotImplementedError, "mode P support coming soon", core.ops_invert, random_image(core, "P", (2, 2))[0])
    raises(OSError, "not supported for mode RGBA", core.ops_invert, random_image(core, "RGBA", (2, 2))[0])


def test_equalize_checks(core):
    rgba, _ = random_image(core, "RGBA", (4, 4))
    raises(OSError, "not supported for mode RGBA", core.ops_equalize, rgba, None)
    raises(AttributeError, "'int' object has no attribute 'load'", core.ops_equalize, rgba, 5)
    bare, _ = random_image(core, "L", (4, 4))
    raises(AttributeError, "'Image' object has no attribute 'load'", core.ops_equalize, bare, bare)
    assert core.ops_equalize(bare, None).size == (4, 4)


@pytest.mark.parametrize("value", [None, 0, 5, "bicubic", "NEAREST"])
def test_validate_deform_resample_accepts(core, value):
    assert core.ops_validate_deform_resample(value) is None


def test_validate_deform_resample_refuses(core):
    raises(ValueError, UNKNOWN.format(6), core.ops_validate_deform_resample, 6)


@pytest.mark.parametrize("mode, dtype", [("I", np.int32), ("F", np.float32)])
@pytest.mark.parametrize("op", ["contain", "scale", "pad", "fit"])
def test_32_bit_samples_resample_as_numbers(core, mode, dtype, op):
    # A ramp blended byte by byte would come out scrambled; these match Image.resize.
    a = (np.arange(40 * 20).reshape(20, 40) * 37).astype(dtype)
    im = core.Image.frombytes(mode, (40, 20), a.tobytes())
    want = np.frombuffer(im.resize((20, 10), 3).tobytes_encoded(mode, "raw", []), dtype)
    out = {
        "contain": lambda: core.ops_contain(im, (20, 20), 3),
        "scale": lambda: core.ops_scale(im, 0.5, 3),
        "pad": lambda: core.ops_pad(im, (20, 20), 3, None, (0.5, 0.5)),
        "fit": lambda: core.ops_fit(im, (20, 10), 3, 0.0, (0.5, 0.5)),
    }[op]()
    got = np.frombuffer(out.tobytes_encoded(mode, "raw", []), dtype)
    if op == "pad":
        got = got.reshape(20, 20)[5:15].ravel()
    assert np.array_equal(got, want)


def test_16_bit_samples_survive_pad_and_expand(core):
    samples = np.array([[1000, 2000, 3000, 65535]] * 2, np.uint16)
    im = core.Image.frombytes("I;16", (4, 2), samples.tobytes())

    def values(out):
        w, h = out.size
        return np.frombuffer(out.tobytes_encoded("I;16", "raw", []), np.uint16).reshape(h, w)

    assert np.array_equal(values(core.ops_pad(im, (4, 4), None, 7, (0.5, 0.5))),
                          np.vstack([[[7] * 4], samples, [[7] * 4]]))
    assert np.array_equal(values(core.ops_expand(im, (1, 0, 0, 1), 9)),
                          np.vstack([np.hstack([[[9], [9]], samples]), [[9] * 5]]))


# ---------------------------------------------------------------------------
# Palette indices and 1-bit levels are sampled, never blended


def palette_image(core):
    im = core.Image.frombytes("P", (4, 1), bytes([0, 200, 0, 200]))
    im.putpalette(bytes([255, 0, 0]) + bytes(597) + bytes([0, 0, 255]) + bytes(165), "RGB")
    return im


def bilevel_image(core, size=(4, 1), packed=bytes([0b01010000])):
    return core.Image.frombytes("1", size, packed)


def half_set(core, size):
    # A "1" image whose first half of pixels, in row order, is set.
    w, h = size
    bits = (np.arange(w * h) < w * h // 2).reshape(h, w)
    return core.Image.frombytes("1", size, np.packbits(bits, axis=1).tobytes())


def opened_gif(core):
    import io
    buf = io.BytesIO()
    palette_image(core).save(buf, "GIF")
    return core.Image.open(io.BytesIO(buf.getvalue()), None, None)


DOUBLED = [0, 0, 200, 200, 0, 0, 200, 200] * 2  # each index of 0 200 0 200 twice, on two rows
RED, BLUE = [255, 0, 0], [0, 0, 255]
NEAREST_LEVELS = {
    # name: (build, mode, size, bytes)
    "contain P": (lambda c: c.ops_contain(palette_image(c), (8, 2), 2), "P", (8, 2), DOUBLED),
    "cover P": (lambda c: c.ops_cover(palette_image(c), (8, 2), 3), "P", (8, 2), DOUBLED),
    "scale P": (lambda c: c.ops_scale(palette_image(c), 2.0, 1), "P", (8, 2), DOUBLED),
    "fit P": (lambda c: c.ops_fit(palette_image(c), (8, 2), 2, 0.0, (0.5, 0.5)), "P", (8, 2), DOUBLED),
    "pad P": (lambda c: c.ops_pad(palette_image(c), (8, 4), 5, None, (0.5, 0.5)), "P", (8, 4),
              [0] * 8 + DOUBLED + [0] * 8),
    "contain 1": (lambda c: c.ops_contain(bilevel_image(c), (8, 2), 2), "1", (8, 2), [v // 200 * 255 for v in DOUBLED]),
    "cover 1": (lambda c: c.ops_cover(bilevel_image(c), (8, 2), 3), "1", (8, 2), [v // 200 * 255 for v in DOUBLED]),
    "scale 1": (lambda c: c.ops_scale(bilevel_image(c), 2.0, 1), "1", (8, 2), [v // 200 * 255 for v in DOUBLED]),
    "fit 1": (lambda c: c.ops_fit(bilevel_image(c), (8, 2), 2, 0.0, (0.5, 0.5)), "1", (8, 2),
              [v // 200 * 255 for v in DOUBLED]),
    "pad 1": (lambda c: c.ops_pad(bilevel_image(c), (8, 4), 2, None, (0.5, 0.5)), "1", (8, 4),
              [0] * 8 + [v // 200 * 255 for v in DOUBLED] + [0] * 8),
    # A block's 8-bit mean is set from 128. Blocks with 1, 2, 3 and 1 of 4 pixels set, and an
    # edge block with 1 of 2.
    "reduce 1": (lambda c: bilevel_image(c, (9, 2), bytes([0b10111100, 0b10000000, 0b00001001, 0])).reduce(2, None),
                 "1", (5, 1), [0, 255, 255, 0, 255]),
    # A block exactly half set has the mean 128 only where its size is a power of two: the
    # division by a truncated reciprocal gives 127 for the others.
    **{f"reduce 1 half set by {f}": ((lambda f: lambda c: half_set(c, f).reduce(f, None))(f), "1", (1, 1), [v])
       for f, v in [((2, 2), 255), ((4, 1), 255), ((2, 3), 0), ((3, 2), 0), ((5, 2), 0), ((10, 10), 0), ((6, 1), 0)]},
    # A factor of 1 averages nothing: a copy, whatever levels the image holds.
    "reduce 1 by 1": (lambda c: c.chops_add_modulo(bilevel_image(c), bilevel_image(c)).reduce(1, None), "1", (4, 1),
                      [0, 254, 0, 254]),
    # Its colours, where a blend of the indices reads black palette entries.
    "contain of an opened GIF": (lambda c: c.ops_contain(opened_gif(c), (8, 2), None).convert("RGB"), "RGB", (8, 2),
                                 (RED * 2 + BLUE * 2) * 4),
    # The 16-bit resampler read through an empty source (seen by the sanitized C++ suite).
    "resize of an empty I;16B strip": (lambda c: c.Image.new("I;16B", (0, 7), None).resize((15, 1), 1, None, None),
                                       "I;16B", (15, 1), [0] * 30),
}


@pytest.mark.parametrize("names, pinned", [(("cpu",), False), (("cpu", "simd", "gpu"), False), (("simd",), True),
                                           (("gpu",), True)])
@pytest.mark.parametrize("name", NEAREST_LEVELS)
def test_indices_and_levels_are_sampled_nearest(backends, name, names, pinned):
    """Each back end samples them, pinned or not; a pinned SIMD back end may decline (the
    GPU's refusals run on the host)."""
    core = backends
    build, mode, size, data = NEAREST_LEVELS[name]
    only(core, *names)
    im = build(core)
    if pinned:
        im = im.lock_active_backend()
        only(core, "cpu")
    try:
        got = (im.mode, im.size, list(im.tobytes_unpacked()))
    except NotImplementedError as e:
        assert names == ("simd",) and str(e).startswith("SIMD "), e
        return
    assert got == (mode, size, data)
