"""Random chains of operations give one outcome on every back-end configuration, and
the same outcome without their reads and cuts, or from an opened file's pixels built in
memory.

CI runs a small fixed set; ZARVEL_CHAINS_SEED and ZARVEL_CHAINS_COUNT run others:
    ZARVEL_CHAINS_SEED=7 ZARVEL_CHAINS_COUNT=2000 pytest tests/test_random_chains.py -k random
A failing chain is printed as a program; run it with `random_chains.namespace()` as its globals.
The named chains below are ones that once differed; they run in every configuration.
"""

import os

import pytest

import random_chains
from gpu_diff import Runner

SEED = int(os.environ.get("ZARVEL_CHAINS_SEED", "20261213"))
COUNT = int(os.environ.get("ZARVEL_CHAINS_COUNT", "40"))

NAMED = {
    "draw on a pending image": [
        "x = ops_invert(img('RGB', (5, 4)))",
        "d = ImageDraw(x, None); d.line([(0, 0), (4, 3)], (255, 0, 0), 1, None); x = d.image",
    ],
    "contain of a bilevel image": ["x = ops_contain(Image.frombytes('1', (4, 2), bytes([0b10110000, 0b01100000])), (2, 2), 2)"],
    "cover of a bilevel image": ["x = ops_cover(Image.frombytes('1', (4, 2), bytes([0b10110000, 0b01100000])), (8, 2), 2)"],
    "band of La thumbnailed": ["x = img('La', (170, 50)).getchannel(1)", "x.thumbnail((84, 25), 1)"],
    "fit of CMYK then a colour table": [
        "x = ops_fit(img('CMYK', (1, 1)), (1, 4), None, None, (0.5, 0.32))",
        "x = x.color3dlut((2, 5, 2), [((i * 13) % 17) / 16 for i in range(80)], 4, None)",
    ],
    "colour table of CMYK after a bilinear map": [
        "x = img('CMYK', (3, 9), 6).transform((7, 5), 0, (1.0, 0.3, -0.5, 0.2, 0.9, 1.0), 2)",
        "x = x.color3dlut((2, 3, 2), [((i * 13) % 17) / 16 for i in range(36)], 3, None)",
    ],
    "scale after operands of two sizes": ["x = ops_scale(chops_hard_light(img('RGB', (2, 1)), img('RGB', (1, 1), 1)), 2.0, 2)"],
    "cover after operands of two sizes": ["x = ops_cover(chops_add(img('L', (2, 1)), img('L', (1, 1), 1), 1.0, 0), (34, 45), 2)"],
    "rotation after operands of two sizes": [
        "x = chops_add(img('L', (2, 1)), img('L', (1, 1), 1), 1.0, 0).rotate(180.0000001, 0, False, None, (15.6, 15), None)",
    ],
    "rotation of an empty crop": ["x = img('RGBa', (1, 1)).crop((1, 0, 1, 0)).rotate(1.0, 3, False, None, None, None)"],
    "LA rotation fill": ["x = img('RGBA', (6, 4)).convert('LA').rotate(30.0, 2, True, None, None, (1, 255))"],
    "LA rotation fill after pad": [
        "x = ops_pad(chops_add_modulo(img('LA', (1, 1)), img('LA', (1, 1), 1)), (2, 1), 2, None, (0.5, 0.5))",
        "x = x.rotate(1.0, 2, True, None, None, (1, 255))",
    ],
    "grayscale of merged LA from a palette band": [
        "x = ops_grayscale(image_merge('LA', [W(img('P', (3, 2)).split()[0]), W(img('L', (3, 2), 1))]))",
    ],
    "grayscale of a palette image with alpha": ["x = img('P', (5, 4))", "x.putalpha_input(0)", "x.thumbnail((3, 2), 2)",
                                                "x = ops_grayscale(x)"],
    "band of a blurred PA image as I": ["x = img('PA', (6, 5)).box_blur(2).getchannel(1).convert('I')"],
    "grayscale of a palette image as I": [
        "x = ops_grayscale(Image.frombytes('RGB', (2, 1), bytes([100, 200, 150, 1, 2, 3])).convert('P')).convert('I')",
    ],
    "CMYK with alpha then a bicubic map": [
        "x = img('CMYK', (13, 2), 1)", "x.putalpha_input(128)",
        "x = x.transform((17, 2), 0, (1.0, 0.3, -0.5, 0.2, 0.9, 1.0), 3)",
    ],
    "spread then an operand of another size": [
        "x = img('L', (9, 3), 4).effect_spread(2)", "x = chops_add(x, img('L', (7, 3), 7), 1.0, 128)",
    ],
    "expand of a composite over filtered PA pixels": [
        "x = img('PA', (3, 2), 3).max_filter(3)",
        "x = image_composite(x, img('PA', (3, 2), 6), img('1', (3, 2), 7))", "x = ops_expand(x, 1, (1, 255))",
    ],
    "expand after an evaluated filter of PA": [
        "x = img('PA', (3, 2), 0)", "x = x.max_filter(3)", "x.thumbnail((9, 9), 1)", "x = ops_expand(x, 1, (200, 200))",
    ],
    "colour expand after an evaluated filter of PA": [
        "x = img('PA', (3, 2), 0)", "x = x.max_filter(3)", "x.thumbnail((9, 9), 1)",
        "x = ops_expand(x, 1, (200, 0, 0, 200))",
    ],
    "reduce after a composite labels RGBa": [
        "x = img('RGBa', (1, 4), 3)", "x.putalpha_input(128)",
        "x = image_composite(x, img('RGBa', (1, 4), 0), img('1', (1, 4), 1))", "x = x.reduce(2, None)",
    ],
    "blur after a merge of palette indices and a map": [
        "x = img('YCbCr', (4, 2), 2).convert('P')", "x = image_merge('LA', [W(x.getchannel(0)), W(img('L', (4, 2), 2))])",
        "x = x.transform((4, 2), 0, (1.0, 0.3, -0.5, 0.2, 0.9, 1.0), 3)", "x = x.box_blur(1)",
    ],
    "spread then subtract then resize": [
        "x = chops_subtract(img('RGBA', (23, 39)).effect_spread(10), img('RGBA', (23, 39), 1), 1.0, 128)",
        "x = x.resize((16, 27), 5, None, None)",
    ],
    "paste into a mirror of an alpha composite": [
        "x = ops_mirror(image_alpha_composite(img('RGBA', (1, 1)), img('RGBA', (1, 1), 1)))",
        "x.paste(W(Image.frombytes('L', (1, 1), bytes([9]))), None, None)",
    ],
    "table after multiply and screen of one image": [
        "y = img('RGB', (3, 2), 1)", "x = chops_screen(chops_multiply(img('RGB', (3, 2)), y), y)",
        "x = x.point([(i * 7 + 3) % 256 for i in range(768)], None)",
    ],
    "reduce after a colour table to CMYK": [
        "x = img('RGBA', (2, 1)).color3dlut((2, 2, 2), [((i * 13) % 17) / 16 for i in range(24)], 3, 'CMYK')",
        "x = x.reduce(2, None)",
    ],
    "bilinear resize after a colour table to RGB": [
        "x = img('RGBA', (6, 4)).color3dlut((3, 3, 3), [((i * 13) % 17) / 16 for i in range(81)], 3, 'RGB')",
        "x = x.resize((12, 8), 2, None, None)",
    ],
    "fit after a colour table to CMYK between unsharp masks": [
        "x = img('RGB', (3, 2)).unsharp_mask(2, 150, 0)",
        "x = x.color3dlut((2, 2, 2), [((i * 13) % 17) / 16 for i in range(32)], 4, 'CMYK').unsharp_mask(2, 150, 0)",
        "x = ops_fit(x, (1, 1), None, None, (0.5, 0.5))",
    ],
    "composite over a palette remap of L": [
        "x = Image.frombytes('L', (4, 1), bytes([0, 10, 20, 30])).remap_palette(list(range(255, -1, -1)), None)",
        "x = image_composite(x, Image.frombytes('P', (4, 1), bytes([3, 4, 5, 6])), "
        "Image.frombytes('L', (4, 1), bytes([0, 255, 0, 255])))",
    ],
    "pad after a palette remap of L": [
        "x = Image.frombytes('L', (3, 2), bytes([0, 1, 2, 3, 4, 2])).remap_palette([4, 3, 2, 1, 0], None)",
        "x = ops_pad(x, (5, 3), 1, 0, (0.5, 0.5))",
    ],
    "convert after a composite of I;16 images": [
        "x = image_composite(img('I;16', (2, 1)), img('I;16', (2, 1), 1), img('L', (2, 1), 2))",
        "x = x.convert('I')",
    ],
    "equalize after text on a flipped palette image": [
        "x = ops_flip(img('P', (3, 9), 7))",
        "d = ImageDraw(x, None); d.text((-1, -2), 'Ag', '#102030', ImageFont.load_default()); x = d.image",
        "x = ops_equalize(x, None)",
    ],
    "paste through an RGBa mask after an alpha put on RGBX": [
        "x = Image.frombytes('RGBX', (2, 1), bytes([1, 2, 3, 4, 5, 6, 7, 8]))",
        "x.putalpha_input(W(Image.frombytes('L', (2, 1), bytes([9, 10]))))",
        "x.paste(W(Image.frombytes('RGBX', (2, 1), bytes(range(100, 108)))), None, "
        "W(Image.frombytes('RGBa', (2, 1), bytes([50, 60, 70, 0, 50, 60, 70, 128]))))",
    ],
    "resize whose first pass exceeds the GPU capacity": ["x = img('L', (32, 2049)).resize((8192, 1), 2, None, None)"],
    "fit of a strip whose first pass exceeds the GPU capacity": [
        "x = ops_fit(img('RGB', (1, 65537)), (259, 188), 3, 0.0, (0.5, 0.5))",
    ],
    "load() after a transpose of an opened F file": [
        "x = opened('F', (3, 2), 0, 'TIFF')", "x = x.transpose(2)", "x.load()", "x = x.convert('L')",
    ],
    "perspective map with fill of an opened P file": [
        "x = opened('P', (4, 3), 1, 'PNG')", "x = x.transform((4, 3), 2, (1.0, 0.1, 0.0, 0.0, 1.0, 0.0, 0.01, 0.0), 0, 1, 7)",
    ],
    "colour paste through an RGBa mask into a padded PA image": [
        "x = ops_pad(img('L', (2, 7), 0).convert('PA'), (3, 9), 3, None, (0, 1))",
        "x.paste((1, 1), None, W(img('RGBa', (3, 9), 2)))",
    ],
}

# What the CPU itself gives where it once gave something else.
EXACT = {
    # An empty image rotates to the empty image its size rule names.
    "rotation of an empty crop": ["image", "RGBa", [0, 0], ""],
    "LA rotation fill after pad": ["image", "LA", [4, 3], "01ff01ff01ff01ff01ff7ac4000001ff01ff01ff01ff01ff"],
    "grayscale of merged LA from a palette band": ["image", "L", [3, 2], "0b30557a9fc4"],
    "grayscale of a palette image as I": ["image", "I", [2, 1], "a800000000000000"],
    # A filter of PA runs on the expanded colours, so its result is RGBA, which takes no
    # two-band fill.
    "expand after an evaluated filter of PA": ["error", "TypeError", "color must be int, or tuple of one, three or four elements"],
    "colour expand after an evaluated filter of PA": ["image", "RGBA", [5, 4], "720c82b3ee4e9208e9181671 (80 bytes)"],
    "blur after a merge of palette indices and a map": ["image", "LA", [4, 2], "71415552203d192639202a29101e0c13"],
    "paste into a mirror of an alpha composite": ["image", "RGBA", [1, 1], "090909ff"],
    # The fourth band is the K ink: averaged as it is, not weighed as an alpha.
    "reduce after a colour table to CMYK": ["image", "CMYK", [1, 1], "49ba7f44"],
    "composite over a palette remap of L": ["image", "P", [4, 1], "03f505e1", "palette "],
    "pad after a palette remap of L": ["image", "P", [5, 3], "040303020001000002000100000200",
                                       "palette 040404030303020202010101000000"],
    "convert after a composite of I;16 images": ["image", "I", [2, 1], "bc1b00002d320000"],
    # Drawn text keeps the (empty) palette, so equalize reads colours, not indices.
    "equalize after text on a flipped palette image": ["image", "RGB", [3, 9], "6778c7c7b6b6c1c273e66816 (81 bytes)"],
}


@pytest.fixture(scope="module")
def configs(core):
    runner = Runner(core)
    device = runner.device
    runner.close()
    return [c for c in random_chains.CONFIGS if c != "cpu" and (device or c not in random_chains.GPU_CONFIGS)]


@pytest.fixture(scope="module")
def runs(configs):
    """Every configuration's outcomes of the named chains and then the generated ones, one
    interpreter per configuration for both."""
    chains = list(NAMED.values()) + random_chains.generate(SEED, COUNT)
    return chains, random_chains.run_configs(chains, configs)


@pytest.fixture(scope="module")
def variants(runs):
    """The chains' variants (reads and cuts left out; an opened file's pixels built in
    memory) and their outcomes on the CPU back end, in interpreters of their own."""
    chains, by_config = runs
    return random_chains.variant_outcomes(chains)


@pytest.mark.parametrize("name", NAMED)
def test_named_chain(runs, name):
    chains, by_config = runs
    i = list(NAMED).index(name)
    expected = by_config["cpu"][i]
    if name in EXACT:
        assert expected == EXACT[name]
    for config, outcomes in by_config.items():
        assert random_chains.agrees(config, outcomes[i], expected, chains[i]), \
            random_chains.reproducer(chains[i], config, outcomes[i], expected)


def test_random_chains(runs):
    chains, by_config = runs
    chains = chains[len(NAMED):]
    found = random_chains.differences(chains, {c: o[len(NAMED):] for c, o in by_config.items()})
    assert not found, f"{len(found)} of {COUNT} x {len(by_config) - 1} runs differ (seed {SEED}):\n" + "\n".join(found[:20])


@pytest.mark.parametrize("kind", random_chains.VARIANTS)
def test_random_chain_variants(runs, variants, kind):
    """A read or load() between steps changes no result, and an opened file gives what the
    same pixels built in memory give."""
    chains, by_config = runs
    mine = [v for v in variants if v[1] == kind]
    found = random_chains.variant_differences(chains, by_config["cpu"], variants, [kind])
    assert mine
    assert not found, f"{len(found)} of {len(mine)} chains differ {kind} (seed {SEED}):\n" + "\n".join(found[:20])
