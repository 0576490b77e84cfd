"""Test images for the pixel, readback and statistics tests.

The embedded C++ test run provides `_zarvel_test_images`, which builds library
images directly; a plain pytest run uses `Image.frombytes` once the module has
it, and skips otherwise.
"""

import struct

import pytest

from zarvel_rs import _core_parallel as core

try:
    import _zarvel_test_images as factory
except ImportError:
    factory = None


def make(mode, size, data=b""):
    data = bytes(data)
    if factory is not None:
        return factory.frombytes(mode, size[0], size[1], data)
    try:
        return core.Image.frombytes(mode, size, data)
    except NotImplementedError:
        pytest.skip("this build has no constructor for raw pixel data")


def needs_factory():
    if factory is None:
        pytest.skip("needs the embedded test image factory")
    return factory


def shortages(setup, call, every=1):
    """Runs `call(setup())` with its n-th C++ allocation failing (the embedded binary's hook), for
    n = 1, 1 + every, ... until a run needs no more than n - 1: yields, for each run, n, what
    `setup` gave and what the call returned, or MemoryError where it raised that."""
    hook = needs_factory()
    for n in range(1, 100_000, every):
        state = setup()
        hook.fail_allocation(n)
        try:
            got = call(state)
        except MemoryError as e:
            got = e
        finally:
            failed = hook.allocation_failed()
        yield n, state, got
        if not failed:
            return
    raise AssertionError("the call never ran through")


def layout(variant, size, samples, mode=None):
    """A Loaded image over a 16-bit or float buffer layout."""
    return needs_factory().layout(variant, size[0], size[1], bytes(samples), mode)


def f32(*values):
    return struct.pack(f"<{len(values)}f", *values)


def i32(*values):
    return struct.pack(f"<{len(values)}i", *values)


def u16(*values):
    return struct.pack(f"<{len(values)}H", *values)


def evaluating(call, *args):
    """Calls a method that evaluates pending records; skips while this build has
    no executor for one of them."""
    try:
        return call(*args)
    except ValueError as e:
        if "no native impl for" in str(e):
            pytest.skip(f"executor not built yet ({e})")
        raise


def read(im, band=None):
    return evaluating(im.getdata_formatted, band)


def pixel(im, xy):
    return evaluating(im.getpixel_formatted, xy)
