"""Images report the mode their bytes have, whatever road built them.

Each case runs a step, then a further one, over an image and over its twin built in memory
from the same pixels (`frombytes`, with `putpalette` for a palette): an opened file against
the source it was saved from (or, for JPEG, its decoded pixels); a palette image whose steps
run on expanded colours against those colours; an alpha put into RGBX or RGBa against the
RGBA pixels it leaves. The image must give the twin's mode, size, bytes and palette after each
step, whether `load()` ran between them or not.
"""

import random

import pytest

import random_chains
from random_chains import twin

SIZE = (5, 4)
MAP = "(1.0, 0.3, -0.5, 0.2, 0.9, 1.0)"
PERSPECTIVE = "(1.0, 0.1, 0.0, 0.0, 1.0, 0.0, 0.01, 0.0)"

SOURCES = {  # id: (mode, format, palette alpha)
    "F from TIFF": ("F", "TIFF", False),
    "I from TIFF": ("I", "TIFF", False),
    "CMYK from TIFF": ("CMYK", "TIFF", False),
    "P from TIFF": ("P", "TIFF", False),
    "CMYK from JPEG": ("CMYK", "JPEG", False),
    "L from JPEG": ("L", "JPEG", False),
    "RGB from JPEG": ("RGB", "JPEG", False),
    "P from PNG": ("P", "PNG", False),
    "P with alpha from PNG": ("P", "PNG", True),
}

STEPS = {
    "rotate 90": "x = x.transpose(2)",
    "transpose": "x = x.transpose(5)",
    "nearest resize": "x = x.resize((3, 7), 0, None, None)",
    "lanczos resize": "x = x.resize((7, 3), 1, None, None)",
    "affine": f"x = x.transform((4, 3), 0, {MAP}, 2, 1, None)",
    "affine with fill": f"x = x.transform((4, 3), 0, {MAP}, 0, 1, 7)",
    "perspective": f"x = x.transform((4, 3), 2, {PERSPECTIVE}, 2, 1, None)",
    "perspective with fill": f"x = x.transform((4, 3), 2, {PERSPECTIVE}, 0, 1, 7)",
    "expand": "x = ops_expand(x, 1, 3)",
    "mirror": "x = ops_mirror(x)",
    "mode filter": "x = x.mode_filter(3)",
    "crop after a transpose": "x = x.transpose(2).crop((0, 1, 3, 4))",
    "crop past the edge after a mirror": "x = ops_mirror(x).crop((3, -1, 7, 2))",
}


def result(im):
    got = (im.mode, im.size, im.tobytes_unpacked())
    return got + (bytes(im.getpalette_with_input("RGB") or ()),) if im.mode in ("P", "PA") else got


def run(make, steps):
    ns = random_chains.namespace()
    ns["x"] = make()
    try:
        for step in steps:
            exec(step, ns)
        return result(ns["x"])
    except Exception as e:
        return type(e).__name__, str(e)


def outcomes(make, first, then):
    """The results of `first`, and of `then` after it, over `make()`, each with and without
    a load() between."""
    return {
        "first": run(make, [first]),
        "first, loaded": run(make, [first, "x.load()"]),
        "then": run(make, [first, then]),
        "loaded, then": run(make, [first, "x.load()", then]),
    }


def expected(make, first, then):
    """What `outcomes` must give: the twin's results, without loads."""
    once, twice = run(make, [first]), run(make, [first, then])
    return {"first": once, "first, loaded": once, "then": twice, "loaded, then": twice}


@pytest.mark.parametrize("step", STEPS)
@pytest.mark.parametrize("source", SOURCES)
def test_an_opened_file_gives_the_in_memory_result(core, source, step):
    mode, fmt, alpha = SOURCES[source]
    args = (mode, SIZE, 1, fmt, alpha)
    then = "x = x.convert('L')"
    assert outcomes(lambda: random_chains.opened(*args), STEPS[step], then) == \
        expected(lambda: twin(*args), STEPS[step], then)


# Palette images whose steps run on the expanded colours, and alpha put into RGBX and RGBa.

INDICES = bytes((i * 5) % 16 for i in range(16))  # 4 x 2 index-and-alpha pairs
COLOURS = bytes(range(48))


def pa_image(core):
    x = core.Image.frombytes("PA", (4, 2), INDICES)
    x.putpalette(COLOURS, "RGB")
    return x


def pa_colours(core):
    return core.Image.frombytes("RGBA", (4, 2), b"".join(
        COLOURS[3 * i:3 * i + 3] + bytes([a]) for i, a in zip(INDICES[::2], INDICES[1::2])))


@pytest.mark.parametrize("step", ["x = x.max_filter(3)", "x = x.min_filter(3)", "x = x.median_filter(3)",
                                  "x = x.rank_filter(3, 2)", "x = x.box_blur(1)"])
def test_a_filter_of_PA_gives_the_expanded_colours_filtered(core, step):
    then = "x = x.convert('L')"
    assert outcomes(lambda: pa_image(core), step, then) == expected(lambda: pa_colours(core), step, then)


ALPHA_PALETTE = bytes((i * 37 + 11) % 256 for i in range(36))  # 9 RGBA entries
ALPHA_INDICES = bytes((i * 7) % 9 for i in range(12))


def test_equalize_of_P_with_an_alpha_palette_gives_RGB(core):
    def p():
        x = core.Image.frombytes("P", (4, 3), ALPHA_INDICES)
        x.putpalette(ALPHA_PALETTE, "RGBA")
        return x

    def rgb():
        return core.Image.frombytes("RGB", (4, 3), b"".join(ALPHA_PALETTE[4 * i:4 * i + 3] for i in ALPHA_INDICES))

    step, then = "x = ops_equalize(x, None)", "x = x.convert('I')"
    assert outcomes(p, step, then) == expected(rgb, step, then)


@pytest.mark.parametrize("then", ["x = x.resize((3, 2), 1, None, None)", "x = x.resize((3, 2), 2, None, None)",
                                  "x = x.reduce(2, None)", f"x = x.transform((3, 3), 0, {MAP}, 2)",
                                  "x = x.rotate(30.0, 3, False, None, None, None)", "x = x.enhance_contrast(1.5)",
                                  "x = x.convert('RGBA')", "x = ops_grayscale(x)"])
@pytest.mark.parametrize("mode", ["RGBX", "RGBa"])
def test_an_alpha_put_into_RGBX_and_RGBa_gives_RGBA(core, mode, then):
    # The band put is an alpha: the bytes left are RGBA, as the put of any other four-band mode gives.
    pixels = bytes(random_chains.seq(64))
    alpha = bytes(v if i % 4 != 3 else 128 for i, v in enumerate(pixels))
    assert outcomes(lambda: core.Image.frombytes(mode, (4, 4), pixels), "x.putalpha_input(128)", then) == \
        expected(lambda: core.Image.frombytes("RGBA", (4, 4), alpha), "pass", then)


PERMUTATION = random.Random(1).sample(range(256), 256)
GREY_COLOURS = bytes(range(30, 78))


@pytest.mark.parametrize("mode", ["P", "PA"])
def test_a_palette_remap_after_grayscale_remaps_the_greys(core, mode):
    indices = bytes([3, 7]) if mode == "P" else bytes([3, 200, 7, 90])

    def palette_image():
        x = core.Image.frombytes(mode, (2, 1), indices)
        x.putpalette(GREY_COLOURS, "RGB")
        return x

    def colours():
        i = indices[::len(mode)]
        rgb = [GREY_COLOURS[3 * k:3 * k + 3] for k in i]
        if mode == "P":
            return core.Image.frombytes("RGB", (2, 1), b"".join(rgb))
        return core.Image.frombytes("RGBA", (2, 1), b"".join(c + bytes([a]) for c, a in zip(rgb, indices[1::2])))

    step, then = "x = ops_grayscale(x)", f"x = x.remap_palette({PERMUTATION}, None)"
    got = outcomes(palette_image, step, then)
    assert got == expected(colours, step, then)
    assert got["first"][2] == bytes([0x28, 0x34])


@pytest.mark.parametrize("step, mode", [("x = x.enhance_brightness(0.5)", "RGB"), ("x = x.enhance_sharpness(2.0)", "RGB"),
                                        ("x = x.enhance_sharpness(1.0)", "I;16")])
def test_16_bit_samples_brightened_or_sharpened_are_RGB(core, step, mode):
    # The step itself turns the samples into 8-bit colour; the mode says so from the start.
    got = outcomes(lambda: random_chains.img("I;16", SIZE, 3), step, "x = x.transpose(2)")
    assert got["first"][0] == mode
    assert got == expected(lambda: core.Image.frombytes(mode, SIZE, got["first"][2]), "pass", "x = x.transpose(2)")


def test_16_bit_samples_spread_are_RGBA(core):
    x = random_chains.img("I;16", SIZE, 3).effect_spread(2)
    assert (x.mode, len(x.tobytes_unpacked())) == ("RGBA", 4 * SIZE[0] * SIZE[1])
    x.load()
    assert (x.mode, len(x.tobytes_unpacked())) == ("RGBA", 4 * SIZE[0] * SIZE[1])
