"""Short of memory anywhere on a call's road, the call raises MemoryError (or the error it
raises anyway) and the process goes on: a decoder's work spread over the pool, and the texts of
refused arguments. The rows fail each C++ allocation of a call in turn, through the embedded
test binary's allocation functions (they skip elsewhere)."""

import pathlib

import pytest

from zarvel_rs import _core_parallel as core

from pixel_images import needs_factory

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "codecs" / "tests" / "fixtures"


def each_shortage(call):
    """Runs call() with its n-th C++ allocation failing, for n = 1, 2, ... until a run needs no
    more than n - 1: yields what each run returned, or the exception it raised."""
    factory = needs_factory()
    for n in range(1, 100_000):
        factory.fail_allocation(n)
        try:
            got = call()
        except Exception as e:  # MemoryError, or the call's own error
            got = e
        finally:
            failed = factory.allocation_failed()
        yield got
        if not failed:
            return
    raise AssertionError("the call never ran through")


# Decoders whose rows the pool's threads fill (the codec library borrows them), and two that
# decode on the caller alone.
DECODED = {
    "lossy WebP": "webp/lossy_large.webp",
    "lossless WebP": "webp/photo_large_z9.webp",
    "PNG": "png/ct2_d8_plain.png",
    "JPEG": "jpeg/420_100x75.jpg",
}


@pytest.mark.parametrize("name", DECODED)
def test_a_decode_short_of_memory_raises(name):
    path = str(FIXTURES / DECODED[name])
    want = core.Image.open(path).tobytes_unpacked()
    for got in each_shortage(lambda: core.Image.open(path).tobytes_unpacked()):
        assert isinstance(got, MemoryError) or got == want, got


# Calls whose arguments are refused: the refusal's text is made as the call binds them.
REFUSED = {
    "histogram of a mask and more": (lambda im: im.histogram_with_input(None, None), TypeError),
    "composite of a number": (lambda im: core.image_alpha_composite(im, 3), TypeError),
    "composite in place of a number": (lambda im: im.alpha_composite(3), TypeError),
    "blend of a number": (lambda im: core.image_blend(im, 3, 0.5), TypeError),
    "sum with a text": (lambda im: core.chops_add(im, "x", 1.0, 0), TypeError),
    "drawing on a number": (lambda im: core.ImageDraw(3, None), TypeError),
    "unknown keyword": (lambda im: im.resize((2, 2), nonsense=1), TypeError),
    "missing arguments": (lambda im: core.image_blend(im), TypeError),
    "too many arguments": (lambda im: core.Image(1), TypeError),
}


@pytest.mark.parametrize("name", REFUSED)
def test_a_refused_argument_short_of_memory_raises(name):
    call, error = REFUSED[name]
    im = core.Image.new("RGBA", (4, 4), (1, 2, 3, 4))
    with pytest.raises(error):
        call(im)
    for got in each_shortage(lambda: call(im)):
        assert isinstance(got, (MemoryError, error)), got
