"""An evaluated image's pixels serve what is appended to it, whatever its last operation.

Each case builds `x` (with `random_chains`' helpers), evaluates it, appends one step and
counts the operations the telemetry records: only the appended one may run. The result's
mode and bytes must be those of the same steps evaluated afresh, without the read between.
"""

import pytest

import random_chains
from simd_pinned import backends, only  # noqa: F401 (fixture)

MAP = "(1.0, 0.3, -0.5, 0.2, 0.9, 1.0)"

LAST = {  # id: (source mode, the steps that leave `x`)
    "extent map of a wide strip": ("L", "x = x.resize((60, 2), 2, None, None).transform((60, 2), 1, (0, 0, 60, 2), 0)"),
    "affine map": ("RGB", f"x = x.transform((9, 4), 0, {MAP}, 2)"),
    "perspective map": ("RGBA", "x = x.transform((6, 6), 2, (1.0, 0.1, 0.0, 0.0, 1.0, 0.0, 0.01, 0.0), 3)"),
    "quad map of CMYK": ("CMYK", "x = x.transform((6, 6), 3, (0, 0, 1, 5, 7, 5, 8, 1), 2)"),
    "mesh map of RGBX": ("RGBX", "x = x.transform((6, 4), 4, [((0, 0, 6, 4), (0, 0, 0, 5, 7, 5, 7, 0))], 0)"),
    "map of P, nearest with fill": ("P", f"x = x.transform((9, 4), 0, {MAP}, 0, 1, 3)"),
    "map of P, bilinear": ("P", f"x = x.transform((9, 4), 0, {MAP}, 2)"),
    "map of PA": ("PA", f"x = x.transform((9, 4), 0, {MAP}, 0)"),
    "map of 1": ("1", f"x = x.transform((9, 4), 0, {MAP}, 0)"),
    "map of I": ("I", f"x = x.transform((9, 4), 0, {MAP}, 2)"),
    "map of F": ("F", f"x = x.transform((9, 4), 0, {MAP}, 3)"),
    "map of I;16": ("I;16", f"x = x.transform((9, 4), 0, {MAP}, 2)"),
    "map of La": ("La", f"x = x.transform((9, 4), 0, {MAP}, 0)"),
    "rotation": ("RGBA", "x = x.rotate(30.0, 2, True, None, None, None)"),
    "resize of P": ("P", "x = x.resize((4, 9), 1, None, None)"),
    "to 1": ("RGB", "x = x.convert('1')"),
    "to L": ("RGB", "x = x.convert('L')"),
    "to LA": ("RGB", "x = x.convert('LA')"),
    "to P": ("RGB", "x = x.convert('P')"),
    "to PA": ("RGBA", "x = x.convert('PA')"),
    "to RGBA": ("L", "x = x.convert('RGBA')"),
    "to RGBX": ("RGB", "x = x.convert('RGBX')"),
    "to CMYK": ("RGB", "x = x.convert('CMYK')"),
    "to YCbCr": ("RGB", "x = x.convert('YCbCr')"),
    "to LAB": ("RGB", "x = x.convert('LAB')"),
    "to I": ("L", "x = x.convert('I')"),
    "to F": ("L", "x = x.convert('F')"),
    "to I;16": ("L", "x = x.convert('I;16')"),
    "P to RGB": ("P", "x = x.convert('RGB')"),
    "quantize": ("RGB", "x = x.quantize(8, None, None, None, None)"),
    "remap palette": ("P", "x = x.remap_palette(list(range(255, -1, -1)), None)"),
    "point into F": ("L", "x = x.point([i / 3 - 20 for i in range(256)], 'F')"),
    "band": ("RGBA", "x = x.getchannel(3)"),
    "merge": ("L", "x = image_merge('RGB', [W(x), W(img('L', (7, 5), 1)), W(img('L', (7, 5), 2))])"),
    "merge of a palette band": ("P", "x = image_merge('LA', [W(x.getchannel(0)), W(img('L', (7, 5), 2))])"),
    "alpha put": ("RGB", "x.putalpha_input(128)"),
    "alpha put on P": ("P", "x.putalpha_input(128)"),
    "alpha put on CMYK": ("CMYK", "x.putalpha_input(W(img('L', (7, 5), 1)))"),
    "colour table into CMYK": ("RGB", "x = x.color3dlut((2, 3, 2), [((i * 13) % 17) / 16 for i in range(36)], 3, 'CMYK')"),
    "grayscale": ("RGB", "x = ops_grayscale(x)"),
    "colorize": ("L", "x = ops_colorize(x, (0, 0, 0), (255, 255, 255), None, 0, 127, 255)"),
    "equalize of P": ("P", "x = ops_equalize(x, None)"),
    "constant": ("RGB", "x = chops_constant(x, 7)"),
    "blend": ("RGBA", "x = image_blend(x, img('RGBA', (7, 5), 1), 0.3)"),
    "composite": ("RGB", "x = image_composite(x, img('RGB', (7, 5), 1), img('L', (7, 5), 2))"),
    "alpha composite": ("RGBA", "x = image_alpha_composite(x, img('RGBA', (7, 5), 1))"),
    "channel add of P": ("P", "x = chops_add(x, img('P', (7, 5), 1), 1.0, 0)"),
    "blur of PA": ("PA", "x = x.box_blur(1)"),
    "rank filter of I": ("I", "x = x.max_filter(3)"),
    "drawing": ("RGB", "d = ImageDraw(x, None); d.line([(0, 0), (6, 4)], (255, 0, 0), 1, None); x = d.image"),
    "paste": ("L", "x.paste(W(img('L', (3, 3), 1)), (1, 1), None)"),
    "expand of P": ("P", "x = ops_expand(x, 1, 3)"),
    "thumbnail": ("RGB", "x.thumbnail((4, 3), 1)"),
    "palette put": ("L", "x.putpalette(palette(16), 'RGB')"),
}

APPENDED = {  # id: (step over `x`, the one operation it runs)
    "transpose": ("x.transpose(0)", "Transpose"),
    "resize": ("x.resize((3, 2), 0, None, None)", "Resize"),
}


def built(mode, steps, pinned):
    ns = random_chains.namespace()
    exec(f"x = img({mode!r}, (7, 5))\n{steps}", ns)
    return ns["x"].lock_active_backend() if pinned else ns["x"]


def result(im):
    return im.mode, im.size, im.tobytes_unpacked()


@pytest.mark.parametrize("pin", [None, "cpu", "simd", "gpu"])
@pytest.mark.parametrize("appended", APPENDED)
@pytest.mark.parametrize("last", LAST)
def test_an_evaluated_image_runs_only_the_appended_step(backends, last, appended, pin):
    core = backends
    only(core, *((pin,) if pin else ("cpu", "simd")))
    mode, steps = LAST[last]
    step, name = APPENDED[appended]
    try:
        fresh = result(eval(step, {"x": built(mode, steps, pin)}))
    except NotImplementedError as e:
        # A pinned list its back end refuses stays refused: there is no result to start from.
        assert pin in ("simd", "gpu") and str(e).startswith(pin.upper() + " "), e
        return
    x = built(mode, steps, pin)
    x.tobytes_unpacked()
    core.set_pipeline_telemetry(True)
    core.take_pipeline_telemetry()
    got = result(eval(step, {"x": x}))
    record = core.take_pipeline_telemetry()
    # The GPU back end keeps a record per operation on some roads only; its batch's count
    # says the same.
    ran = [op["operation"] for op in record["operation_telemetry"]]
    assert (record["operation_count"], ran) in ((1, [name]), (1, []) if pin == "gpu" else None)
    assert got == fresh


PALETTE = "x.putpalette(palette(256), 'RGB')"

CONTINUED = {  # id: (source mode, the steps that leave `x`, a step of another kind, the one operation it runs)
    "alpha put after a min filter of PA": ("PA", f"{PALETTE}; x = x.min_filter(3)", "x.putalpha_input(128)", "PutAlpha"),
    "alpha put after a max filter of PA": ("PA", f"{PALETTE}; x = x.max_filter(3)", "x.putalpha_input(128)", "PutAlpha"),
    "alpha put after a blur of PA": ("PA", f"{PALETTE}; x = x.box_blur(1)", "x.putalpha_input(128)", "PutAlpha"),
    "palette remap after grayscale of P": (
        "P", f"{PALETTE}; x = ops_grayscale(x)", "x = x.remap_palette(list(range(255, -1, -1)), None)", "RemapPalette"),
    "palette remap after grayscale of PA": (
        "PA", f"{PALETTE}; x = ops_grayscale(x)", "x = x.remap_palette(list(range(255, -1, -1)), None)", "RemapPalette"),
    "CMYK after grayscale of P": ("P", f"{PALETTE}; x = ops_grayscale(x)", "x = x.convert('CMYK')", "Convert"),
    "I after equalize of P": ("P", f"{PALETTE}; x = ops_equalize(x, None)", "x = x.convert('I')", "Convert"),
    "alpha put after a map of RGB": ("RGB", f"x = x.transform((9, 4), 0, {MAP}, 2)", "x.putalpha_input(128)", "PutAlpha"),
    "palette remap after grayscale of RGB": (
        "RGB", "x = ops_grayscale(x)", "x = x.remap_palette(list(range(255, -1, -1)), None)", "RemapPalette"),
}


@pytest.mark.parametrize("pin", [None, "cpu", "simd", "gpu"])
@pytest.mark.parametrize("case", CONTINUED)
def test_an_evaluated_image_runs_only_a_continuation_of_any_kind(backends, case, pin):
    core = backends
    only(core, *((pin,) if pin else ("cpu", "simd")))
    mode, steps, step, name = CONTINUED[case]

    def continued(evaluated):
        ns = random_chains.namespace()
        ns["x"] = built(mode, steps, pin)
        if evaluated:
            ns["x"].tobytes_unpacked()
            core.set_pipeline_telemetry(True)
            core.take_pipeline_telemetry()
        exec(step, ns)
        return result(ns["x"])

    try:
        fresh = continued(False)
    except NotImplementedError as e:
        assert pin in ("simd", "gpu") and str(e).startswith(pin.upper() + " "), e
        return
    got = continued(True)
    record = core.take_pipeline_telemetry()
    ran = [op["operation"] for op in record["operation_telemetry"]]
    assert (record["operation_count"], ran) in ((1, [name]), (1, []) if pin == "gpu" else None)
    assert got == fresh


def test_every_last_step_of_generated_chains(backends):
    core = backends
    chains = [c for c in random_chains.generate(20261215, 60) if not random_chains.draws_random(c)]
    only(core, "cpu", "simd")
    checked = 0
    for chain in chains:
        program = "\n".join(chain)
        ns = random_chains.namespace()
        try:
            exec(program, ns)
            fresh = result(ns["x"].transpose(0))
        except Exception:
            continue  # a chain the generator kept for its error
        ns = random_chains.namespace()
        exec(program, ns)
        ns["x"].tobytes_unpacked()
        core.set_pipeline_telemetry(True)
        core.take_pipeline_telemetry()
        got = result(ns["x"].transpose(0))
        record = core.take_pipeline_telemetry()
        core.set_pipeline_telemetry(False)
        assert [op["operation"] for op in record["operation_telemetry"]] == ["Transpose"], program
        assert got == fresh, program
        checked += 1
    assert checked > 40


ZERO_SIDE = "image dimensions cannot be zero: 0\u00d70"
OVERSIZE = "image size {} exceeds MAX_PIXELS (268435456) \u2014 increase limit with CheckedDims::set_max_pixels()"
EXPANDED = "x = Image.new('L', (19, 13), None).rotate(30.0, 2, True, None, ({}, 0), None)"

# id: (steps that leave `x`, its mode and size): an operation over an empty image gives the
# empty result its size rule names; a non-empty image whose output has a zero side gives
# instead the size guard's error, whose text stands in place of the mode and size. An output
# past MAX_PIXELS is refused before any record runs (the strip's resize one the GPU would run
# first).
EMPTY = {
    "reduce after an alpha put": (["x = Image.new('L', (0, 5), None).copy()", "x.putalpha_input(76)", "x = x.reduce(4, None)"],
                                  ("LA", (0, 2))),
    "reduce of RGB": (["x = Image.new('RGB', (4, 0), None)", "x = x.reduce(2, None)"], ("RGB", (2, 0))),
    "reduce of L": (["x = Image.new('L', (0, 5), None)", "x = x.reduce(2, None)"], ("L", (0, 3))),
    "crop of a median filter": (["x = Image.new('L', (0, 5), None).median_filter(3)", "x = x.crop((0, 0, 0, 2))"],
                                ("L", (0, 2))),
    "max filter": (["x = Image.new('L', (0, 5), None)", "x = x.max_filter(3)"], ("L", (0, 5))),
    "rank filter of F": (["x = Image.new('F', (3, 0), None)", "x = x.rank_filter(3, 2)"], ("F", (3, 0))),
    "kernel filter": (["x = Image.new('RGB', (0, 5), None)", "x = x.kernel_filter([1] * 9, None, 0, (3, 3))"],
                      ("RGB", (0, 5))),
    "kernel filter of L": (["x = Image.new('L', (0, 5), None)", "x = x.kernel_filter([1] * 9, None, 0, (3, 3))"],
                           ("L", (0, 5))),
    "named filter of LA": (["x = Image.new('LA', (0, 0), None)", "x = x.filter_name('BLUR')"], ("LA", (0, 0))),
    "rotation": (["x = Image.new('L', (0, 5), None)", "x = x.rotate(30.0, 3, False, None, None, None)"], ("L", (0, 5))),
    "rotation of I": (["x = Image.new('I', (0, 5), None)", "x = x.rotate(30.0, 0, False, None, None, None)"],
                      ("I", (0, 5))),
    "expanding rotation": (["x = Image.new('RGBA', (0, 0), None)", "x = x.rotate(30.0, 2, True, None, None, None)"],
                           ("RGBA", (0, 0))),
    "nearest map": (["x = Image.new('L', (5, 0), None)",
                     "x = x.transform((5, 0), 0, (1.0, 0.2, 0.5, 0.1, 1.0, -0.3), 0, 1, None)"], ("L", (5, 0))),
    "nearest map of I;16": (["x = Image.new('I;16', (0, 5), None)",
                             "x = x.transform((0, 3), 0, (1.0, 0.2, 0.5, 0.1, 1.0, -0.3), 0, 1, None)"],
                            ("I;16", (0, 3))),
    "mesh map": (["x = Image.new('RGB', (0, 5), None)",
                  "x = x.transform((6, 0), 4, [((0, 0, 6, 4), (0, 0, 0, 5, 7, 5, 7, 0))], 0)"], ("RGB", (6, 0))),
    "expand by nothing": (["x = Image.new('HSV', (5, 0), None)", "x = ops_expand(x, 0, (1, 2, 3))"], ("HSV", (5, 0))),
    "CMYK to 1": (["x = Image.new('CMYK', (0, 5), None)", "x = x.convert('1')"], ("1", (0, 5))),
    "quantize to a palette": (["x = Image.new('RGB', (5, 0), None)",
                               "x = x.quantize(256, None, 0, None, W(img('RGB', (4, 4), 3).quantize(4, None, None, None, None)))"],
                              ("P", (5, 0))),
    "colour pasted through a mask on I;16": (["x = Image.new('I;16', (0, 5), None)",
                                              "x.paste(7, None, W(img('L', (0, 5), 1)))"], ("I;16", (0, 5))),
    "colour pasted through a mask on P": (["x = Image.new('P', (5, 0), None)",
                                           "x.paste(7, None, W(img('L', (5, 0), 1)))"], ("P", (5, 0))),
    "bytes put on I;16B": (["x = Image.new('I;16B', (5, 0), None)", "x.putdata_formatted(bytes(0), 1.0, 0.0)"],
                           ("I;16B", (5, 0))),
    **{f"rotation of 19 x 13 expanded by a translation of {t}": ([EXPANDED.format(t)], ZERO_SIDE)
       for t in ("float('inf')", "float('-inf')", "float('nan')", "1e30")},
    "rotation of I;16 expanded by a translation of inf": (
        ["x = Image.new('I;16', (19, 13), None).rotate(30.0, 3, True, None, (float('inf'), 0), None)"], ZERO_SIDE),
    "rotation of a PA strip past MAX_PIXELS": (["x = img('PA', (40, 30))", "x = x.resize((23171, 1), 0, None, None)",
                                                "x = x.rotate(45.0, 0, True, None, None, None)"], OVERSIZE.format(268533769)),
    **{f"nearest rotation of {m} expanded by a translation of inf": (
        [f"x = Image.new('{m}', (2, 8), None).rotate(10.0, 0, True, None, (float('inf'), 0.0), None)"], ZERO_SIDE)
       for m in ("I;16", "I;16B")},
}


@pytest.mark.parametrize("names", [("cpu",), ("cpu", "simd"), ("cpu", "gpu"), ("simd",), ("gpu",)], ids=" + ".join)
@pytest.mark.parametrize("cut", [False, True], ids=["pending", "loaded after each step"])
@pytest.mark.parametrize("name", EMPTY)
def test_an_empty_image_gives_the_empty_result(backends, name, cut, names):
    steps, want = EMPTY[name]
    pinned = "cpu" not in names  # pinned, a fallback to the CPU raises instead of passing
    only(backends, *names)
    backends.set_pipeline_telemetry(True)  # each evaluation's record: what ran
    ns = random_chains.namespace()
    try:
        for step in steps:
            exec(step, ns)
            if cut:
                backends.take_pipeline_telemetry()
                ns["x"].load()
        x = ns["x"].lock_active_backend() if pinned else ns["x"]
        only(backends, "cpu")
        if isinstance(want, tuple):
            assert (x.mode, x.size) == want
        backends.take_pipeline_telemetry()
        got = (x.mode, x.size, x.tobytes_unpacked())
    except NotImplementedError as e:
        # A pinned back end may refuse a non-empty image; an empty one it never refuses.
        assert pinned and isinstance(want, str), e
        assert str(e).startswith(names[0].upper() + " ")
        return
    except ValueError as e:
        got = str(e)
        if got.startswith("image size "):
            assert backends.take_pipeline_telemetry() is None, "a record ran before the refusal"
    assert got == (want if isinstance(want, str) else (*want, b""))
