"""A pass in place that stops short of memory: what it wrote stays, what is left stays pending.

Pending writes over pixels an image alone holds are evaluated where those pixels lie. Each row
fails every allocation of a read (or of a drawing call) in turn, through the embedded test
binary's allocation hook, and holds every read after the failure to the same writes evaluated
without one, byte for byte: a record applied twice (translucent ink blended again, a conversion
run over its own result) or lost shows as a difference.
"""

import functools
import importlib.util
import shutil
import subprocess
import sys

import pytest

from pixel_images import make, needs_factory, shortages


class W:
    """An image argument as the wrapper package passes it."""

    def __init__(self, im):
        self._rust_image = im


def only(core, names):
    for name in ("cpu", "gpu", "simd"):
        (core.enable_backend if name in names else core.disable_backend)(name)


@pytest.fixture
def backends(core):
    before = core.active_backends()
    yield lambda names: only(core, names)
    only(core, before)


@functools.cache
def data(n, seed):
    return bytes((k * 37 + seed * 11) % 251 for k in range(n))


def drawn(core, x, mode, *calls):
    d = core.ImageDraw(x, mode)
    for call in calls:
        call(d)
    return d.image


# Several records whose boxes overlap and leave most of the image untouched, in translucent ink
# where the mode blends: a record run twice shows. (image mode, size, the writes over a loaded
# image, giving the pending image; the back ends.)
def rgb_shapes(core, x, t):
    return drawn(core, x, "RGBA",
                 lambda d: d.rectangle((10, 8, 60, 40), (250, 10, 10, 120), None, 1),
                 lambda d: d.ellipse((30, 20, 90, 70), (10, 250, 10, 90), (0, 0, 250, 160), 3),
                 lambda d: d.line([(5, 60), (70, 12), (110, 80)], (200, 200, 0, 100), 7, "curve"),
                 lambda d: d.polygon([(40, 10), (100, 30), (60, 75)], (0, 90, 200, 70), (90, 0, 90, 200), 4),
                 lambda d: d.pieslice((20, 30, 80, 85), 30, 250, (120, 40, 0, 110), (0, 0, 0, 180), 2),
                 lambda d: d.point([(k, 2 * k % 90) for k in range(0, 120, 3)], (255, 255, 255, 60)))


def pastes(core, x, t):
    x.paste((200, 0, 0), (4, 4, 40, 30), W(t["mask"]))
    x.paste(W(t["tile"]), (20, 12), W(t["tile mask"]))
    x.paste(W(t["tile"]), (30, 20), None)
    x.paste((0, 0, 200), (10, 10, 46, 36), W(t["mask"]))
    return x


def cmyk_alpha_then_drawn(core, x, t):
    # Each pixel's alpha put converts it from what it overwrites: run twice, it converts twice.
    x.putalpha_input(77)
    return drawn(core, x, None, lambda d: d.polygon([(2, 2), (40, 5), (20, 35)], None, (250, 10, 10, 255), 5))


def palette_writes(core, x, t):
    x.putpixel_mode((3, 1), 9, None)
    x.paste(17, (2, 2, 38, 28), W(t["mask"]))
    return drawn(core, x, None, lambda d: d.rectangle((5, 3, 20, 11), 40, 200, 2),
                 lambda d: d.line([(0, 16), (22, 0)], 90, 3))


PASSES = {
    "drawings over RGB": ("RGB", (120, 90), rgb_shapes, ("cpu",)),
    "drawings over RGB, SIMD": ("RGB", (120, 90), rgb_shapes, ("cpu", "simd")),
    "pastes through masks": ("RGB", (64, 48), pastes, ("cpu",)),
    "pastes through masks, SIMD": ("RGB", (64, 48), pastes, ("cpu", "simd")),
    "CMYK alpha then drawings, SIMD": ("CMYK", (200, 150), cmyk_alpha_then_drawn, ("cpu", "simd")),
    "CMYK alpha then drawings": ("CMYK", (200, 150), cmyk_alpha_then_drawn, ("cpu",)),
    "palette writes": ("P", (23, 17), palette_writes, ("cpu",)),
    "palette writes, SIMD": ("P", (23, 17), palette_writes, ("cpu", "simd")),
}

# Pixels where the row-major index y * w + x and the transposed x * h + y differ.
PALETTE_READS = [(1, 0), (0, 1), (3, 1), (22, 16), (21, 3), (4, 15)]


@pytest.mark.parametrize("case", PASSES)
def test_a_pass_that_stops_leaves_its_written_records_and_the_rest_pending(core, backends, case):
    mode, size, write, names = PASSES[case]
    channels = {"P": 1, "RGB": 3}.get(mode, 4)
    t = {"mask": make("L", (36, 26), data(36 * 26, 1)), "tile": make("RGB", (24, 18), data(24 * 18 * 3, 2)),
         "tile mask": make("L", (24, 18), data(24 * 18, 6))}
    for im in t.values():
        im.load()

    def written():
        x = make(mode, size, data(size[0] * size[1] * channels, 4))
        x.load()
        return write(core, x, t)

    def reads(x):
        if mode == "P":
            return [x.getpixel_formatted(xy) for xy in PALETTE_READS], x.tobytes_unpacked()
        return x.tobytes_unpacked()

    backends(names)
    want = reads(written())
    for _, x, got in shortages(written, reads):
        assert isinstance(got, MemoryError) or got == want
        assert reads(x) == want
        assert reads(x) == want


@pytest.mark.parametrize("case", ["palette writes", "pastes through masks", "pastes through masks, SIMD"])
def test_writes_after_a_read_go_where_the_read_left_the_pixels_and_stop_as_over_a_loaded_image(core, backends, case):
    # Read once, the image is a list its writes go on from; read while a copy is held, they are
    # written where the read left the pixels, which the copy then shares: nothing is copied.
    mode, size, write, names = PASSES[case]
    channels = {"P": 1, "RGB": 3}[mode]
    t = {"mask": make("L", (36, 26), data(36 * 26, 1)), "tile": make("RGB", (24, 18), data(24 * 18 * 3, 2)),
         "tile mask": make("L", (24, 18), data(24 * 18, 6))}
    for im in t.values():
        im.load()

    def written():
        x = make(mode, size, data(size[0] * size[1] * channels, 4)).transpose(0)
        x.getpixel_formatted((0, 0))
        return write(core, x, t)

    def reads(x):
        held = x.copy()
        return x.tobytes_unpacked(), held.tobytes_unpacked()

    backends(names)
    want = reads(written())
    factory = needs_factory()
    for _, x, got in shortages(written, reads):
        assert isinstance(got, MemoryError) or got == want
        assert reads(x) == want
    x = written()
    before = factory.writable_copies()
    assert reads(x) == want
    assert factory.writable_copies() == before
    assert factory.state(x) == ("Paletted" if mode == "P" else "Loaded")


def test_a_palette_image_written_once_reads_after_any_failed_read(core):
    x = core.Image.new("P", (8, 4), 3)
    x.load()
    x.putpixel_mode((1, 1), 9, None)
    want = x.tobytes_unpacked()
    assert want == bytes([3] * 9 + [9] + [3] * 22)

    def written():
        x = core.Image.new("P", (8, 4), 3)
        x.load()
        x.putpixel_mode((1, 1), 9, None)
        return x

    for _, x, got in shortages(written, lambda x: x.tobytes_unpacked()):
        assert isinstance(got, MemoryError) or got == want
        assert x.tobytes_unpacked() == want
        assert [x.getpixel_formatted((i % 8, i // 8)) for i in range(32)] == list(want)


@pytest.mark.parametrize("mode", ["RGB", "L", "P"])
def test_a_drawing_call_short_of_memory_leaves_the_image_as_it_was(core, mode):
    # Curved joints make the call several records; translucent ink blends where the mode can.
    ink = (250, 20, 20, 128) if mode == "RGB" else 200
    points = [(-50, 40), (150, 75), (30, 175), (300, 250)]

    def image():
        x = make(mode, (256, 256), data(256 * 256 * (3 if mode == "RGB" else 1), 5))
        x.load()
        return core.ImageDraw(x, "RGBA" if mode == "RGB" else None)

    before = image().image.tobytes_unpacked()
    once = image()
    once.line(points, ink, 22, "curve")
    want = once.image.tobytes_unpacked()
    assert want != before
    raised = 0
    for _, d, got in shortages(image, lambda d: d.line(points, ink, 22, "curve")):
        if isinstance(got, MemoryError):
            raised += 1
            assert d.image.tobytes_unpacked() == before
            d.line(points, ink, 22, "curve")
        assert d.image.tobytes_unpacked() == want
    assert raised > 0


@functools.cache
def wgpu_folder():
    """The folder holding the `wgpu` package: this interpreter's, or that of the `python3` on the
    path (the embedded interpreter of the test binary sees only its own installation's)."""
    if importlib.util.find_spec("wgpu") is not None:
        return None
    python = shutil.which("python3")
    found = python and subprocess.run([python, "-c", "import os, wgpu; print(os.path.dirname(wgpu.__path__[0]))"],
                                      capture_output=True, text=True)
    return found.stdout.strip() if found and found.returncode == 0 else None


def with_a_device(core):
    """Enables "gpu" with its runtime found; false where no device starts."""
    folder = wgpu_folder()
    if folder:
        sys.path.append(folder)
    try:
        core.enable_backend("gpu")
    finally:
        if folder:
            sys.path.remove(folder)
    before = core.set_pipeline_telemetry(True)
    try:
        core.Image.new("L", (64, 48), 3).resize((32, 24), 2).load()
        return core.take_pipeline_telemetry()["actual_backend"] == "gpu"
    finally:
        core.set_pipeline_telemetry(before)


def test_a_palette_pass_pinned_to_the_gpu_stores_no_shortage(core, backends):
    # The device takes no "P" image: the pinned batch runs on the host, where the indices lie,
    # and the device then reads its result.
    backends(("cpu",))
    if not with_a_device(core):
        pytest.skip("no GPU device")
    t = {"mask": make("L", (36, 26), data(36 * 26, 1))}
    t["mask"].load()

    def written():
        x = make("P", (23, 17), data(23 * 17, 4))
        x.load()
        return palette_writes(core, x, t).lock_active_backend()

    want = written().tobytes_unpacked()
    for _, x, got in shortages(written, lambda x: x.tobytes_unpacked()):
        assert isinstance(got, MemoryError) or got == want
        assert x.tobytes_unpacked() == want
