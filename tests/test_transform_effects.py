"""Image.transform end to end, and the random effects (effect_noise_from_size,
effect_spread). The effects draw from one process-wide generator, so every test
that expects particular values runs in a fresh interpreter."""

import os
import pathlib
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

BYTES_PER_PIXEL = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4, "I": 4, "F": 4, "I;16": 2, "P": 1}


def pixels(im):
    return im.tobytes_encoded(im.mode, "raw", [])


def fresh(core, code):
    """Runs `code` in a new interpreter (a generator in its first state) and returns what it prints."""
    package_root = pathlib.Path(core.__file__).resolve().parent.parent
    env = dict(os.environ, PYTHONPATH=str(package_root))
    prelude = "from zarvel_rs import _core_parallel as core\n"
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


NOISE_8 = ["144", "129", "124", "129", "104", "121", "126", "120"]
NOISE = "print(*core.Image.effect_noise_from_size((8, 1), 10.0).tobytes_encoded('L', 'raw', []))\n"


def test_noise_values_continue_the_sequence(core):
    out = fresh(core, NOISE + NOISE)
    assert out[:8] == NOISE_8
    assert out[8:] != NOISE_8


def test_spread_of_three_by_three(core):
    out = fresh(core, """
        im = core.Image.frombytes("L", (3, 3), bytes(range(10, 100, 10)))
        print(*im.effect_spread(3).tobytes_encoded("L", "raw", []))
    """)
    assert out == ["10", "60", "60", "40", "60", "80", "70", "80", "90"]


@pytest.mark.parametrize(
    "distance, same_as_fresh",
    [(0, True), (1, False), (2, False)],
)
def test_spread_draws_before_noise(core, distance, same_as_fresh):
    # Distance 0 takes no draws; distance 1 leaves the pixels but takes 2 x w x h
    # draws, exactly as distance 2 does, so the noise after them is the same.
    spread = textwrap.dedent(f"""
        im = core.Image.frombytes("L", (3, 1), bytes([1, 2, 3]))
        print(*im.effect_spread({distance}).tobytes_encoded("L", "raw", []))
    """)
    out = fresh(core, spread + NOISE)
    if distance < 2:
        assert out[:3] == ["1", "2", "3"]
    assert (out[3:] == NOISE_8) == same_as_fresh
    if distance == 1:
        assert out[3:] == fresh(core, spread.replace("effect_spread(1)", "effect_spread(2)") + NOISE)[3:]


def test_noise_is_lazy_and_sigma_zero_is_flat(core):
    im = core.Image.effect_noise_from_size((10, 10), -1.0)
    assert (im.mode, im.size) == ("L", (10, 10))
    assert pixels(core.Image.effect_noise_from_size((5, 3), 0.0)) == bytes([128] * 15)


def test_effect_spread_arguments(core):
    im = core.Image.frombytes("RGB", (2, 2), bytes(range(12)))
    assert pixels(im.effect_spread(0)) == bytes(range(12))
    for bad, exc in ((-1, OverflowError), (2**32, OverflowError), ("3", TypeError), (None, TypeError)):
        with pytest.raises(exc):
            im.effect_spread(bad)
    # Spread pixels are copies of input pixels, whatever the distance.
    assert set(pixels(core.Image.frombytes("L", (4, 1), bytes([5, 6, 7, 8])).effect_spread(1000))) <= {5, 6, 7, 8}


DRAWN = pytest.mark.parametrize("make", [
    lambda core: core.Image.frombytes("L", (9, 7), bytes(range(63))).effect_spread(10),
    lambda core: core.Image.frombytes("P", (9, 7), bytes(range(63))).effect_spread(3),
    lambda core: core.Image.effect_noise_from_size((9, 7), 30.0),
], ids=["spread", "spread of indices", "noise"])


@DRAWN
def test_an_image_drawn_at_random_is_drawn_once(core, make):
    # Every image made from it, and its own pixels, read the same draw, as if it had been
    # made at once.
    x = make(core)
    twice = x.transpose(0).transpose(0)
    both = core.chops_multiply(x, x)
    assert pixels(twice) == pixels(x)
    assert pixels(both) == pixels(core.chops_multiply(x, x.copy()))
    if x.mode == "L":
        assert pixels(both) == bytes(v * v // 255 for v in pixels(x))


def twice(im):
    return im.transpose(0).transpose(0)


def read(im):
    pixels(im)
    return im


PINNED = {  # id: from the drawn image x, two images read in turn (the pins hold the sole active back end)
    "pinned after its draw was read": lambda x: (read(x), x.lock_active_backend()),
    "pinned before any read": lambda x: (x.lock_active_backend(), x),
    "made from it and pinned, after the read": lambda x: (read(x), twice(x).lock_active_backend()),
    "made from it and pinned, before any read": lambda x: (twice(x).lock_active_backend(), x),
    "a pin of an image made from a pin": lambda x: (twice(twice(x.lock_active_backend()).lock_active_backend()), x),
}


@DRAWN
@pytest.mark.parametrize("pin", PINNED)
def test_pinned_images_read_the_one_draw(core, make, pin):
    first, second = PINNED[pin](make(core))
    assert pixels(first) == pixels(second)


def random_image(core, mode, size, seed=1):
    w, h = size
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 256, (h, w, BYTES_PER_PIXEL[mode]), dtype=np.uint8)
    if mode == "F":
        data = rng.random((h, w), dtype=np.float32).view(np.uint8).reshape(h, w, 4)
    return core.Image.frombytes(mode, size, data.tobytes()), data


@pytest.mark.parametrize("mode", list(BYTES_PER_PIXEL))
def test_quarter_turn_matrix_equals_transpose(core, mode):
    # Output (col j, row i) reads source (w - 1 - i, j): the counter-clockwise quarter turn.
    im, a = random_image(core, mode, (7, 4))
    out = im.transform((4, 7), 0, [0, -1, 7, 1, 0, 0])
    assert out.mode == mode
    np.testing.assert_array_equal(
        np.frombuffer(pixels(out), np.uint8).reshape(7, 4, BYTES_PER_PIXEL[mode]), np.rot90(a, 1))


@pytest.mark.parametrize("mode", ["L", "RGB", "I", "F", "I;16"])
@pytest.mark.parametrize(
    "method, data",
    [(0, [1, 0, 0, 0, 1, 0]), (1, [0, 0, 5, 4]), (2, [1, 0, 0, 0, 1, 0, 0, 0]), (3, [0, 0, 0, 4, 5, 4, 5, 0]),
     (4, [((0, 0, 5, 4), (0, 0, 0, 4, 5, 4, 5, 0))])],
    ids=["affine", "extent", "perspective", "quad", "mesh"],
)
@pytest.mark.parametrize("resample", [0, 2, 3])
def test_identity_maps_keep_every_sample(core, mode, method, data, resample):
    im, _ = random_image(core, mode, (5, 4), seed=resample)
    assert pixels(im.transform((5, 4), method, data, resample)) == pixels(im)


def test_fill_of_alpha_layouts_is_unpremultiplied(core):
    im = core.Image.frombytes("LA", (1, 1), bytes([10, 255]))
    out = im.transform((2, 1), 0, [1, 0, 0, 0, 1, 0], 2, fillcolor=(100, 128))
    assert pixels(out) == bytes([10, 255, 199, 128])
    assert pixels(im.transform((2, 1), 0, [1, 0, 0, 0, 1, 0], 2, fillcolor=(100, 0)))[2:] == bytes([100, 0])


def test_sixteen_bit_samples_interpolate_whole(core):
    im = core.Image.frombytes("I;16", (2, 1), struct.pack("<2H", 0x0100, 0x0300))
    out = im.transform((1, 1), 0, [1, 0, 0.5, 0, 1, 0], 2)
    assert struct.unpack("<H", pixels(out)) == (0x0200,)
    filled = im.transform((1, 1), 0, [1, 0, 5, 0, 1, 0], 2, fillcolor=0x1234)
    assert struct.unpack("<H", pixels(filled)) == (0x1234,)


def test_palette_images_sample_nearest_and_fill_with_the_index(core):
    im = core.Image.frombytes("P", (2, 1), bytes([3, 9]))
    out = im.transform((3, 1), 0, [0.9, 0, 0, 0, 1, 0], 2, fillcolor=7)
    assert out.mode == "P"
    assert pixels(out) == bytes([3, 9, 7])
