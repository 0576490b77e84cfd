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
from gpu_diff import Runner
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
    "P with a transparent index from GIF": ("P", "GIF", True),
    "P with alpha from ICO": ("P", "ICO", True),
    "1 from PNG": ("1", "PNG", False),
    "1 from TIFF": ("1", "TIFF", False),
    "1 from BMP": ("1", "BMP", False),
    "I;16 from PNG": ("I;16", "PNG", False),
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
    "bicubic perspective": f"x = x.transform((4, 3), 2, {PERSPECTIVE}, 3)",
    "bilinear quad": "x = x.transform((6, 4), 3, (0, 0, 1, 4, 5, 4, 6, 1), 2)",
    "bicubic quad": "x = x.transform((6, 4), 3, (0, 0, 1, 4, 5, 4, 6, 1), 3)",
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


# Faults once found, as chains (`random_chains.namespace()`), run on every configuration
# without a pin: each must give the outcome of its in-memory twin (a `Twin` chain) or the
# one given (None: any), and the same with every result checked (`random_chains.nodes`:
# checking evaluates copies, which can decode an opened file early), with no node fault
# and the twin's nodes.

class Twin(list):
    pass


PALETTES = ("a = Image.frombytes('P', (4, 1), bytes([0, 1, 2, 3])); a.putpalette(bytes(range(40, 52)), 'RGB'); "
            "b = Image.frombytes('P', (4, 1), bytes([0, 1, 2, 3])); b.putpalette(bytes((41 + i) % 256 for i in range(768)), 'RGB'); "
            "m = Image.frombytes('L', (4, 1), bytes([0, 255, 0, 255])); ")
OVER_OPENED = [PALETTES + "x = image_composite(a, saved(b, 'PNG'), m)"]
OVER_MEMORY = [PALETTES + "x = image_composite(a, b, m)"]
NO_PALETTE = {"merged": "x = image_merge('P', [W(img('P', (4, 3)))])",
              "pointed": "x = img('PA', (4, 3)).convert('P').point([(i * 7) % 256 for i in range(256)], None)"}
NO_RETAINED = ["error", "ValueError", "P-mode pipeline has no retained palette"]
QUAD = "(0, 0, 1, 1, 3, 1, 4, 0)"


def rows():
    out = {"composite over an opened palette file, then a transpose": (
        OVER_OPENED + ["x = x.transpose(0).convert('RGB')"], ["image", "RGB", [4, 1], "3233342f30312c2d2e292a2b"])}
    for name, then in {"saved": ["x = saved(x, 'PNG')"], "cropped and loaded": ["x = x.crop((1, 0, 3, 1))", "x.load()"],
                       "equalized": ["x = ops_equalize(x, None)"], "mirrored and equalized": ["x = ops_equalize(ops_mirror(x), None)"],
                       "under a bicubic quad map": [f"x = x.transform((4, 1), 3, {QUAD}, 3)"]}.items():
        out[f"composite over an opened palette file, {name}"] = (OVER_OPENED + then, Twin(OVER_MEMORY + then))
    for mode in random_chains.WIDE:
        data = bytes(range(40))
        out[f"{mode} spread by 0"] = ([f"x = Image.frombytes({mode!r}, (5, 4), {data!r}).effect_spread(0)"],
                                      ["image", mode, [5, 4], random_chains.digest(data)])
        out[f"empty {mode} resized larger"] = ([f"x = Image.new({mode!r}, (4, 0), None).resize((5, 1), 0, None, None)"],
                                               ["image", mode, [5, 1], random_chains.digest(bytes(10))])
    for fmt in ("PNG", "TIFF", "BMP"):
        for f in (2, 3):
            for kind, step in (("perspective", f"x = x.transform((4, 3), 2, {PERSPECTIVE}, {f})"),
                               ("quad", f"x = x.transform((9, 9), 3, {QUAD}, {f})")):
                source = f"x = opened('1', (7, 3), 2, {fmt!r})"
                out[f"1-bit {fmt} under a {kind} map, filter {f}"] = ([source, step], Twin([source.replace("opened(", "twin("), step]))
    for name, source in NO_PALETTE.items():
        # A merge leaves indices no palette describes; "PA" converted to "P" keeps its
        # palette, empty where it had none, and what is made of it loads as it does.
        refused = NO_RETAINED if name == "merged" else None
        out[f"P without a palette ({name}) loaded"] = ([source, "x.load()"], refused)
        out[f"P without a palette ({name}) saved"] = ([source, "x = saved(x, 'PNG')"], refused)
        out[f"P without a palette ({name}) equalized"] = ([source, "x = ops_equalize(x, None)"], None)
    for mode, fmt in (("I", "TIFF"), ("F", "TIFF"), ("CMYK", "TIFF"), ("1", "PNG")):
        chain = [f"x = opened({mode!r}, (13, 3), 7, {fmt!r})", "x = image_composite(x, x, img('RGBA', (13, 3), 5))",
                 "R.append(x.getpixel_formatted((6, 2)))"]
        out[f"composite over an opened {mode} file, read by pixel"] = (
            chain, Twin(step.replace("opened(", "twin(") for step in chain))
    # A file's transparency describes its own palette, not one put in its place.
    replaced = {"composite": PALETTES + "x = image_composite(opened('P', (4, 1), 0, 'PNG', True), b, m)"}
    for fmt in ("PNG", "GIF", "ICO"):
        replaced[f"putpalette ({fmt})"] = f"x = opened('P', (2, 2), 1, {fmt!r}, True); x.putpalette(palette(16, 4), 'RGB')"
        replaced[f"remap ({fmt})"] = (f"x = opened('P', (2, 2), 1, {fmt!r}, True)"
                                      ".remap_palette([(i * 7) % 256 for i in range(256)], None)")
    for name, source in replaced.items():
        for target in ("LA", "RGBA", "PA"):
            chain = [source, "R.append(x.has_transparency_data())", f"x = x.convert({target!r})"]
            out[f"palette replaced over a file with transparency by {name}, as {target}"] = (
                chain, Twin(step.replace("opened(", "twin(") for step in chain))
    return out


ROWS = rows()


@pytest.fixture(scope="module")
def row_configs(core):
    runner = Runner(core)
    yield [c for c, (_, pinned) in random_chains.CONFIGS.items()
           if not pinned and (runner.device or c not in random_chains.GPU_CONFIGS)]
    runner.close()


@pytest.mark.parametrize("name", ROWS)
def test_a_fault_once_found(core, row_configs, name):
    chain, want = ROWS[name]
    for config in row_configs:
        got = random_chains.outcome(core, chain, config)
        checked = random_chains.outcome(core, random_chains.nodes(chain), config)
        where = f"{name} under {config}"
        assert not random_chains.node_faults(random_chains.nodes_of(checked)), where
        assert random_chains.without_nodes(checked) == got, where
        if isinstance(want, Twin):
            assert got == random_chains.outcome(core, want, config), where
            assert checked == random_chains.outcome(core, random_chains.nodes(want), config), where
        elif want is not None:
            assert got == want, where


@pytest.mark.parametrize("name", NO_PALETTE)
def test_P_without_a_palette_stands_for_black(core, name):
    # Without a palette every index stands for black: converted, and under a step that
    # works on the colours, as a palette image in memory without one gives it.
    ns = random_chains.namespace()
    exec(NO_PALETTE[name], ns)
    x = ns["x"]
    assert x.getpalette_with_input("RGB") == []
    n = len(x.tobytes_unpacked())
    assert x.convert("RGB").tobytes_unpacked() == bytes(3 * n)
    y = core.ops_equalize(x, None)
    assert (y.mode, y.tobytes_unpacked()) == ("RGB", bytes(3 * n))
