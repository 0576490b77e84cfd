"""A palette image's palette, its alpha and whether an opened file's transparency applies
are one state, named after each step from the state before it: every read gives one
answer whether the image was loaded first, and a step's result does not depend on
whether its palette image came from a file or from memory where the two hold the same.

Each row is a chain of statements over `random_chains.namespace()` leaving its result in
`x`, run as written and with a `load()` after every statement (and, where given, as its
twin built in memory); the palette reads must agree, and some must give the values named.
"""

import io

import pytest

import random_chains

# `p`: a two-entry palette image whose palette has alpha; `first` and `m`: the first
# image and mask of a composite with it.
P_ALPHA = ("p = Image.frombytes('P', (2, 1), bytes([0, 1])); "
           "p.putpalette(bytes([10, 20, 30, 100, 40, 50, 60, 200]) + bytes(1016), 'RGBA'); "
           "first = Image.frombytes('P', (2, 1), bytes([1, 1])); first.putpalette(bytes(768), 'RGB'); "
           "m = Image.frombytes('L', (2, 1), bytes([255, 255])); ")
# `q`: `p`'s colours without alpha.
Q_OPAQUE = "q = Image.frombytes('P', (2, 1), bytes([0, 1])); q.putpalette(bytes([10, 20, 30, 40, 50, 60]), 'RGB'); "
SHORT = "bytes([1, 2, 3, 77, 4, 5, 6, 88]) + bytes(1016)"
PA_BYTES = "bytes([0, 200, 1, 100, 1, 100, 0, 9, 1, 100, 0, 50])"
PA_PALETTE = "bytes([9, 8, 7, 6, 5, 4]) + bytes(762)"


# A palette PNG of two entries (the encoder writes 256), indices 0 and 1.
SHORT_PNG = random_chains.png_file((2, 1), 8, 3, [bytes([0, 1])], bytes([10, 20, 30, 40, 50, 60]))


def run(chain, loaded=False):
    ns = random_chains.namespace()
    ns["short"] = lambda: ns["core"].Image.open(io.BytesIO(SHORT_PNG), None, None)
    for statement in chain:
        exec(statement, ns)
        if loaded:
            try:
                ns["x"].load()
            except ValueError:  # a refused load leaves the image as it was, to be read as it is
                pass
    return ns["x"]


def answer(f, x):
    try:
        return f(x.copy())
    except Exception as e:  # the error is an answer too
        return f"{type(e).__name__}: {e}"


def applied(y):
    y.apply_transparency()
    return y.convert("RGBA").tobytes_unpacked()


READS = {
    **{f"getpalette {raw}": (lambda y, raw=raw: y.getpalette_with_input(raw)) for raw in ("RGB", "RGBA", "RGBX")},
    "palette_mode": lambda y: y.palette_mode(),
    "has_transparency_data": lambda y: y.has_transparency_data(),
    "transparency": lambda y: y.compatibility_info().get("transparency"),
    **{f"as {t}": (lambda y, t=t: y.convert(t).tobytes_unpacked()) for t in ("LA", "PA", "RGBA")},
    "applied, as RGBA": applied,
    **{f"{t} alpha": (lambda y, t=t: y.convert(t).tobytes_unpacked()[1::2]) for t in ("LA", "PA")},
    "RGBA palette head": lambda y: y.getpalette_with_input("RGBA")[:8],
    "mode_filter": lambda y: (lambda z: (z.mode, z.tobytes_unpacked(), z.getpalette_with_input("RGB")))(y.mode_filter(3)),
    "mode_filter mode": lambda y: y.mode_filter(3).mode,
    "loaded": lambda y: (y.load(), y.mode)[1],
}


def reads(x):
    return {name: answer(f, x) for name, f in READS.items()}


def rows():
    out = {}
    # A step that puts another palette in place of a composite's (a remap, channel work, a
    # merge) ends the transparency of the file it took its palette from.
    for fmt in ("PNG", "ICO"):
        for name, step in (("remapped", f"x = x.remap_palette([1, 0], {SHORT})"), ("added", "x = chops_add(x, x, 1.0, 0)"),
                           ("inverted", "x = chops_invert(x)"), ("merged", "x = image_merge('P', [W(x)])")):
            out[f"composite over an opened {fmt} with transparency, {name}"] = (
                [P_ALPHA + f"x = image_composite(first, saved(p, {fmt!r}), m)", step],
                [P_ALPHA + "x = image_composite(first, p, m)", step], {})
    out["composite over an opened PNG with transparency, remapped"][2].update(
        {"as LA": bytes([5, 88, 5, 88]), "applied, as RGBA": bytes([4, 5, 6, 88] * 2), "palette_mode": "RGBA"})
    # The composite's palette state is its second image's, before and after load().
    out["composite over an opened PNG with transparency"] = (
        [P_ALPHA + "x = image_composite(first, saved(p, 'PNG'), m)"], None,
        {"palette_mode": "RGB", "RGBA palette head": [10, 20, 30, 255, 40, 50, 60, 255],
         "as RGBA": bytes([40, 50, 60, 200] * 2)})
    out["composite of an opened PNG with transparency and one without"] = (
        [P_ALPHA + Q_OPAQUE + "x = image_composite(saved(p, 'PNG'), saved(q, 'PNG'), m)"], None,
        {"has_transparency_data": False, "transparency": None, "applied, as RGBA": bytes([10, 20, 30, 255, 40, 50, 60, 255])})
    # Any palette put in place of a file's ends its transparency, whatever its colours.
    for fmt in ("PNG", "ICO"):
        out[f"opened {fmt} with transparency, its own colours put back"] = (
            [P_ALPHA + f"x = saved(p, {fmt!r})", "x.putpalette(bytes(x.getpalette_with_input('RGB')), 'RGB')"], None,
            {"has_transparency_data": False, "transparency": None, "palette_mode": "RGB", "LA alpha": bytes([255, 255]),
             "PA alpha": bytes([255, 255]), "as RGBA": bytes([10, 20, 30, 255, 40, 50, 60, 255])})
    # mode_filter of a palette image gives "P" with its palette, whatever made it.
    pa = f"x = Image.frombytes('PA', (3, 2), {PA_BYTES}); "
    out["PA made by a composite"] = (
        [pa + f"x.putpalette({PA_PALETTE}, 'RGB'); x = image_composite(x, x, Image.new('L', (3, 2), 255))"],
        [pa + f"x.putpalette({PA_PALETTE}, 'RGB')"], {"mode_filter mode": "P"})
    out["PA without a palette"] = ([pa], None, {"mode_filter mode": "P"})
    # A crop of a palette image converted from PA loads as the conversion does.
    merged = "x = image_merge('PA', [W(Image.new('L', (3, 2), 4)), W(Image.new('L', (3, 2), 9))]).convert('P')"
    out["PA converted to P, cropped"] = ([merged, "x = x.crop((0, 0, 3, 2))"], [merged], {"loaded": "P", "as RGBA": bytes([0, 0, 0, 255] * 6)})
    # An opened file's palette is its entries, not the table it is padded to once loaded.
    for name, step in (("itself", "pass"), ("cropped beyond its edge", "x = x.crop((0, 0, 3, 1))"),
                       ("as a palette to quantize to", "x = Image.new('RGB', (2, 1), 0).quantize(256, None, 0, None, W(x))")):
        out[f"opened PNG of a short palette, {name}"] = (["x = short()", step], None, {"getpalette RGB": [10, 20, 30, 40, 50, 60]})
    # A palette put in place of the file's is the one given, even where it is the file's
    # entries followed by zeros, as the file's own is padded once loaded.
    own, memory = "bytes([10, 20, 30, 40, 50, 60])", "Image.frombytes('P', (2, 1), bytes([0, 1]))"
    padded = f"{own} + bytes(762)"
    for name, first, step in (
            ("remapped to", "x = {}", f"x = x.remap_palette(list(range(256)), {padded})"),
            ("given", "x = {}", f"x.putpalette({padded}, 'RGB')"),
            ("as the first image of a composite with", f"q = {memory}; q.putpalette({padded}, 'RGB'); "
             "m = Image.frombytes('L', (2, 1), bytes([0, 255])); x = image_composite({}, q, m)", "pass")):
        out[f"opened PNG of a short palette {name} its entries followed by zeros"] = (
            [first.format("short()"), step], [f"y = {memory}; y.putpalette({own}, 'RGB'); " + first.format("y"), step],
            {"getpalette RGB": [10, 20, 30, 40, 50, 60] + [0] * 762})
    return out


ROWS = rows()


@pytest.mark.parametrize("name", ROWS)
def test_one_palette_state(core, name):
    chain, twin, want = ROWS[name]
    got = reads(run(chain))
    assert reads(run(chain, loaded=True)) == got
    if twin is not None:
        assert reads(run(twin)) == got
        assert reads(run(twin, loaded=True)) == got
    for read, value in want.items():
        assert got[read] == value, read
