"""GpuBatchExecutor, GpuImage and GpuBatchError: arguments and keys, the error's
attributes, read-back and resident results, stats and close. Tests that need a
device skip without one, except in CI, where lavapipe is installed."""

import os
import subprocess
import sys
import textwrap

import pytest

SIGNATURE = "(*, queue=True, gpu_bytes=536870912, host_bytes=268435456, max_jobs=64, max_in_flight=2)"
KEY_ERROR = "batch input keys must be strings or unsigned 64-bit integers"
STATS = {"gpu_bytes", "host_bytes", "live_jobs", "in_flight", "submitted_jobs", "submissions", "dispatches",
         "upload_bytes", "readback_bytes", "largest_submission"}


def device_required():
    return os.environ.get("CI") == "true"


@pytest.fixture
def make(core):
    """Builds executors; skips when this machine has no device (fails in CI)."""
    made = []

    def build(**kwargs):
        try:
            ex = core.GpuBatchExecutor(**kwargs)
        except core.GpuBatchError as e:
            if e.stage != "setup" or e.kind != "Execution" or device_required():
                raise
            pytest.skip(f"no GPU device: {e}")
        made.append(ex)
        return ex

    yield build
    for ex in made:
        ex.close()


def native(core, mode, size=(5, 3), seed=0):
    channels = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4, "RGBX": 4}[mode]
    data = bytes((i * 29 + seed) % 256 for i in range(size[0] * size[1] * channels))
    return core.Image.frombytes(mode, size, data)


def raw(im):
    return im.mode, im.size, im.tobytes_encoded(im.mode, "raw", [])


def test_class_shapes(core):
    assert core.GpuBatchExecutor.__text_signature__ == SIGNATURE
    assert issubclass(core.GpuBatchError, RuntimeError)
    with pytest.raises(TypeError):
        core.GpuBatchExecutor(1)
    with pytest.raises(TypeError):
        core.GpuImage()


@pytest.mark.parametrize("bound", ["gpu_bytes", "host_bytes", "max_jobs", "max_in_flight"])
def test_a_zero_bound_is_a_limit_error_of_setup(core, bound):
    with pytest.raises(core.GpuBatchError) as info:
        core.GpuBatchExecutor(**{bound: 0})
    e = info.value
    assert str(e) == "all resource bounds must be nonzero"
    assert list(vars(e)) == ["job_id", "stage", "kind", "input_key"]
    assert (e.job_id, e.stage, e.kind, e.input_key) == (None, "setup", "Limit", None)


@pytest.mark.parametrize("kwargs", [{"queue": 1}, {"max_jobs": -1}, {"gpu_bytes": 2**64}, {"host_bytes": 1.5}])
def test_argument_types(core, kwargs):
    with pytest.raises((TypeError, OverflowError)):
        core.GpuBatchExecutor(**kwargs)


@pytest.mark.parametrize("key", [True, False, -1, 2**64, 1.5, b"k"])
def test_keys_that_are_refused(core, make, key):
    ex = make()
    with pytest.raises(TypeError, match=KEY_ERROR):
        ex.submit(native(core, "L"), key=key)
    assert ex.stats()["live_jobs"] == 0


@pytest.mark.parametrize("queue", [True, False])
def test_read_back_results_equal_their_images(core, make, queue):
    ex = make(queue=queue)
    images = [native(core, mode, seed=i) for i, mode in enumerate(["L", "LA", "RGB", "RGBA", "CMYK", "RGBX"])]
    keys = [None, "text", 0, 2**64 - 1, "", 7]
    ids = [ex.submit(im, key=key) for im, key in zip(images, keys)]
    assert ids == list(range(6))
    got = {}
    while (result := ex.next_result()) is not None:
        job_id, key, im = result
        assert isinstance(im, core.Image)
        got[job_id] = (key, raw(im))
    assert got == {i: (keys[i], raw(images[i])) for i in range(6)}
    stats = ex.stats()
    assert set(stats) == STATS
    assert stats["live_jobs"] == stats["gpu_bytes"] == stats["host_bytes"] == 0
    assert stats["submitted_jobs"] == 6
    assert stats["readback_bytes"] == sum(len(raw(im)[2]) for im in images)
    if not queue:
        assert stats["submissions"] == stats["largest_submission"] * 6 == 6


def test_resident_results_outlive_their_executor(core, make):
    ex = make()
    ex.set_resident_output(True)
    im = native(core, "RGB", size=(7, 4), seed=3)
    ex.submit(im, key="r")
    with pytest.raises(core.GpuBatchError) as info:
        ex.set_resident_output(False)
    e = info.value
    assert str(e) == "drain existing work before changing output policy"
    assert (e.job_id, e.stage, e.kind, e.input_key) == (None, "driver", "State", None)
    job_id, key, gpu_image = ex.next_result()
    assert (job_id, key) == (0, "r")
    assert isinstance(gpu_image, core.GpuImage)
    assert (gpu_image.mode, gpu_image.size) == ("RGB", (7, 4))
    assert ex.stats()["gpu_bytes"] > 0  # the lease
    ex.close()
    del ex
    assert raw(gpu_image.download()) == raw(im)
    assert raw(gpu_image.download()) == raw(im)


def test_close_and_a_closed_executor(core, make):
    ex = make()
    for _ in range(3):
        ex.submit(native(core, "L"))
    ex.close()
    stats = ex.stats()
    assert stats["live_jobs"] == stats["in_flight"] == 0
    assert stats["submissions"] == 1  # the cancel fence
    ex.close()
    assert ex.stats()["submissions"] == 1
    with pytest.raises(core.GpuBatchError) as info:
        ex.submit(native(core, "L"), key=5)
    e = info.value
    assert str(e) == "executor is closed"
    assert (e.job_id, e.stage, e.kind, e.input_key) == (None, "admission", "State", 5)
    assert ex.next_result() is None
    ex.set_resident_output(True)  # nothing is live


def test_admission_errors_carry_the_job_and_key(core, make):
    ex = make(max_jobs=1)
    assert ex.next_result() is None
    p = core.Image.new("P", (2, 2), 0)
    with pytest.raises(core.GpuBatchError) as info:
        ex.submit(p, key="p")
    e = info.value
    assert (e.job_id, e.stage, e.kind, e.input_key) == (0, "admission", "Unsupported", "p")
    ex.submit(native(core, "L"), key=1)
    with pytest.raises(core.GpuBatchError) as info:
        ex.submit(native(core, "L"), key=2)
    e = info.value
    assert str(e) == "live work or returned GPU leases fill the resource budget"
    assert (e.job_id, e.kind, e.input_key) == (2, "QueueFull", 2)
    with pytest.raises(core.GpuBatchError) as info:
        make(host_bytes=256).submit(native(core, "L"), key="k" * 300)
    assert (str(info.value), info.value.kind) == ("input key exceeds host budget", "Limit")


MODES = ["L", "LA", "RGB", "RGBA", "CMYK", "RGBX"]
# (name, build, modes it applies to): every stage kind the stream records.
CHAINS = [
    ("source only", lambda core, im: im, MODES),
    ("crop", lambda core, im: im.crop((1, 1, 6, 4)), MODES),
    ("crop border", lambda core, im: core.ops_crop_border(im, 1), MODES),
    ("expand", lambda core, im: core.ops_expand(im, 2, 0x11223344), MODES),
    ("mirror", lambda core, im: core.ops_mirror(im), MODES),
    ("flip", lambda core, im: core.ops_flip(im), MODES),
    ("transpose", lambda core, im: im.transpose(4), MODES),
    ("rotate a half turn", lambda core, im: im.transpose(3), MODES),
    ("duplicate", lambda core, im: core.chops_duplicate(im), MODES),
    ("invert chops", lambda core, im: core.chops_invert(im), MODES),
    ("invert", lambda core, im: core.ops_invert(im), ["L", "RGB", "RGBX"]),
    ("solarize", lambda core, im: core.ops_solarize(im, 100), ["L", "RGB"]),
    ("posterize", lambda core, im: core.ops_posterize(im, 3), ["L", "RGB"]),
    ("multiply", lambda core, im: core.chops_multiply(im, core.chops_invert(im)), MODES),
    ("blend", lambda core, im: core.image_blend(im, core.ops_expand(im.crop((1, 1, 6, 4)), 1, 0x80402010), 0.3), MODES),
    ("two-image bytes with sub-plans",
     lambda core, im: core.chops_subtract_modulo(
         core.chops_screen(im, core.chops_difference(core.chops_invert(im), im)), core.chops_add_modulo(im, im)),
     MODES),
    ("relocations and bytes",
     lambda core, im: core.ops_expand(core.chops_invert(core.ops_crop_border(im.crop((0, 1, 7, 5)), 1)), 3, 0x44332211),
     MODES),
]
CASES = [(name, build, mode) for name, build, modes in CHAINS for mode in modes]


@pytest.mark.parametrize("name,build,mode", CASES, ids=[f"{c[0]} {c[2]}" for c in CASES])
def test_results_equal_the_cpu_read_back_or_resident(core, make, name, build, mode):
    expected = raw(build(core, native(core, mode, size=(7, 5), seed=11)))
    ex = make()
    for resident in (False, True):
        ex.set_resident_output(resident)
        core.set_gpu_shader_coverage(True)
        try:
            ex.submit(build(core, native(core, mode, size=(7, 5), seed=11)), key=name)
            job_id, key, value = ex.next_result()
            coverage = {entry["variant_name"] for entry in core.take_gpu_shader_coverage()}
        finally:
            core.set_gpu_shader_coverage(False)
        assert key == name
        if resident:
            assert (value.mode, value.size) == expected[:2]
            value = value.download()
        assert raw(value) == expected
        relocates = name.startswith(("crop", "expand", "relocations", "blend", "mirror", "flip", "transpose", "rotate"))
        assert ("__internal_relocate_native_bytes" in coverage) == relocates


# Single operations the stream records as one-operation batches of the general
# path, where native bytes are one pixel to a word: (name, build, mode, variant).
GENERAL = [
    ("gaussian blur", lambda core, im: im.gaussian_blur(2), "RGBA", "__internal_blur_h"),
    ("box blur", lambda core, im: im.box_blur(1), "RGBA", "__internal_blur_h"),
    ("median 5", lambda core, im: im.median_filter(5), "RGBA", "MedianFilter"),
    ("point", lambda core, im: im.point([(i * 7) % 256 for i in range(1024)]), "RGBA", "Eval"),
    ("grayscale", lambda core, im: core.ops_grayscale(im), "RGBA", "Grayscale"),
    # wider than both ends: the first pass's 15 x 5 is the largest image
    ("resize wider and shorter", lambda core, im: core.chops_invert(im.resize((15, 2), 0)), "RGBA", "__internal_resize_h"),
    ("resize narrower and taller", lambda core, im: im.resize((3, 9), 0), "RGBA", "__internal_resize_v"),
    ("brightness", lambda core, im: im.enhance_brightness(1.5), "RGBA", "Brightness"),
    ("colour", lambda core, im: im.enhance_color(1.5), "RGBA", "ColorSaturation"),
    ("kernel 3x3", lambda core, im: im.kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0, (3, 3)), "RGBA", "Filter3x3"),
    ("max 3", lambda core, im: im.max_filter(3), "RGBA", "MaxFilter"),
    ("grayscale then bytes", lambda core, im: core.chops_invert(core.ops_grayscale(im)), "RGBA", "Grayscale"),
    ("blur between relocations",
     lambda core, im: core.ops_mirror(core.chops_invert(im.crop((1, 0, 7, 5)).gaussian_blur(2))), "RGBA",
     "__internal_blur_v"),
    ("two blurs with a sub-plan",
     lambda core, im: core.chops_multiply(im.box_blur(1), im.gaussian_blur(1)), "RGBA", "Multiply"),
    # Constant writes packed L from any layout.
    *[(f"constant {mode}", lambda core, im: core.chops_constant(im, 77), mode, "Constant")
      for mode in ["L", "LA", "RGB", "CMYK", "RGBX"]],
    # Band extracts: ExtractBand reads native bytes; Grayscale of L and LA is band 0.
    ("grayscale of L", lambda core, im: core.ops_grayscale(im), "L", "ExtractBand"),
    ("grayscale of LA", lambda core, im: core.chops_invert(core.ops_grayscale(im)), "LA", "ExtractBand"),
    ("alpha of LA", lambda core, im: im.getchannel(1), "LA", "ExtractBand"),
    ("blue of RGB", lambda core, im: core.ops_mirror(im.getchannel(2)), "RGB", "ExtractBand"),
    ("black of CMYK", lambda core, im: im.getchannel(3), "CMYK", "ExtractBand"),
    ("red of RGBX", lambda core, im: im.getchannel(0), "RGBX", "ExtractBand"),
    # Packed luma: tables, windows and blurs on the stored bytes of L and LA.
    ("point of L", lambda core, im: im.point([(i * 7 + 3) % 256 for i in range(256)]), "L",
     "__internal_point_luma_packed"),
    ("median 3 of L", lambda core, im: im.median_filter(3), "L", "__internal_median_filter_3x3_luma_packed"),
    ("max 3 of L", lambda core, im: im.max_filter(3), "L", "__internal_max_filter_3x3_luma_packed"),
    ("min 3 of L", lambda core, im: im.min_filter(3), "L", "__internal_min_filter_3x3_luma_packed"),
    ("rank 1 of 3 of L", lambda core, im: im.rank_filter(3, 1), "L", "__internal_rank_filter_3x3_luma_packed"),
    ("rank 9 of L", lambda core, im: im.rank_filter(9, 40), "L", "__internal_rank_filter_9x9_luma_packed"),
    ("rank 9 of L four wide", lambda core, im: im.crop((1, 0, 5, 5)).rank_filter(9, 70), "L",
     "__internal_rank_filter_9x9_luma_row_packed"),
    ("median 3 of LA", lambda core, im: im.median_filter(3), "LA", "__internal_median_filter_3x3_la_packed"),
    ("max 3 of LA", lambda core, im: im.max_filter(3), "LA", "__internal_max_filter_3x3_la_packed"),
    ("min 3 of LA", lambda core, im: im.min_filter(3), "LA", "__internal_min_filter_3x3_la_packed"),
    ("rank 6 of 3 of LA", lambda core, im: im.rank_filter(3, 6), "LA", "__internal_rank_filter_3x3_la_packed"),
    ("gaussian blur of L", lambda core, im: im.gaussian_blur(2), "L", "__internal_blur_v_luma_packed"),
    ("box blur of L", lambda core, im: im.box_blur(1), "L", "__internal_blur_h_luma_packed"),
    ("gaussian blur of LA", lambda core, im: im.gaussian_blur(1.5), "LA", "__internal_blur_h_la_packed"),
    ("box blur of LA", lambda core, im: im.box_blur(1), "LA", "__internal_blur_v_la_packed"),
    ("packed stages between relocations and bytes",
     lambda core, im: core.ops_expand(core.chops_invert(im.crop((1, 0, 7, 5)).box_blur(1).median_filter(3)), 1, 7),
     "LA", "__internal_median_filter_3x3_la_packed"),
    ("a blurred sub-plan", lambda core, im: core.chops_screen(im, im.gaussian_blur(1)), "L",
     "__internal_blur_h_luma_packed"),
    # RGB triples: the point table and the 3 x 3 order filters through the
    # packed-RGB plan (row-aligned where the width is a multiple of 4), and the
    # blurs' passes.
    ("point of RGB", lambda core, im: im.point([(i * 5 + 1) % 256 for i in range(768)]), "RGB",
     "__internal_point_rgb_packed"),
    ("point of RGB four wide", lambda core, im: im.crop((0, 0, 4, 5)).point([255 - i % 256 for i in range(768)]),
     "RGB", "__internal_point_rgb_packed"),
    ("median 3 of RGB", lambda core, im: im.median_filter(3), "RGB", "__internal_median_filter_3x3_rgb_packed"),
    ("max 3 of RGB four wide", lambda core, im: im.crop((1, 0, 5, 5)).max_filter(3), "RGB",
     "__internal_max_filter_3x3_rgb_packed"),
    ("min 3 of RGB", lambda core, im: im.min_filter(3), "RGB", "__internal_min_filter_3x3_rgb_packed"),
    ("gaussian blur of RGB", lambda core, im: im.gaussian_blur(2), "RGB", "__internal_blur_h_rgb_packed"),
    ("box blur of RGB", lambda core, im: im.box_blur(3), "RGB", "__internal_blur_v_rgb_packed"),
    ("gaussian blur of RGB by axis", lambda core, im: im.gaussian_blur((1, 3)), "RGB", "__internal_blur_h_rgb_packed"),
    ("fractional box blur of RGB four wide", lambda core, im: im.crop((2, 0, 6, 5)).box_blur(1.5), "RGB",
     "__internal_blur_v_rgb_packed"),
    ("grayscale of RGB", lambda core, im: core.ops_grayscale(im), "RGB", "Grayscale"),
    # CMYK weighs its inks as the CPU does.
    ("grayscale of CMYK", lambda core, im: core.ops_grayscale(im), "CMYK", "Grayscale"),
    ("grayscale of CMYK then bytes", lambda core, im: core.chops_invert(core.ops_grayscale(im.crop((1, 0, 6, 5)))),
     "CMYK", "Grayscale"),
    ("RGB to L", lambda core, im: core.ops_flip(im.convert("L")), "RGB", "Grayscale"),
    ("RGB to RGBA", lambda core, im: im.convert("RGBA"), "RGB", "Convert"),
    ("L to RGBA then a general stage", lambda core, im: im.convert("RGBA").gaussian_blur(1), "L", "Convert"),
    ("RGB stages in a chain",
     lambda core, im: core.ops_mirror(core.chops_invert(im.box_blur(1).median_filter(3))).point([i % 256 for i in range(768)]),
     "RGB", "__internal_point_rgb_packed"),
]


def pinned_to_gpu(core, image_thunk):
    """The same pending image run by the batch back end pinned to the GPU."""
    before = core.active_backends()
    core.enable_backend("gpu")
    for name in before:
        if name != "gpu":
            core.disable_backend(name)
    try:
        im = image_thunk().lock_active_backend()
    finally:
        for name in ("cpu", "simd", "gpu"):
            (core.enable_backend if name in before else core.disable_backend)(name)
    return raw(im)


def expect_stream_equals_cpu_and_pinned_batch(core, make, name, source, variant):
    """The streamed result, read back and resident, and the batch back end pinned
    to the GPU equal the CPU; the stream's coverage names `variant`."""
    expected = raw(source())
    ex = make()
    assert pinned_to_gpu(core, source) == expected
    for resident in (False, True):
        ex.set_resident_output(resident)
        core.set_gpu_shader_coverage(True)
        try:
            ex.submit(source(), key=name)
            _, _, value = ex.next_result()
            coverage = {entry["variant_name"] for entry in core.take_gpu_shader_coverage()}
        finally:
            core.set_gpu_shader_coverage(False)
        if resident:
            value = value.download()
        assert raw(value) == expected
        assert variant in coverage, coverage


@pytest.mark.parametrize("name,build,mode,variant", GENERAL, ids=[g[0] for g in GENERAL])
def test_general_stages_equal_the_cpu_and_the_pinned_batch(core, make, name, build, mode, variant):
    source = lambda: build(core, native(core, mode, size=(7, 5), seed=3))
    expect_stream_equals_cpu_and_pinned_batch(core, make, name, source, variant)


class Wrapped:
    """What Image.paste takes: an object holding the image."""

    def __init__(self, im):
        self._rust_image = im


def pasted(destination, source, box, mask=None):
    destination = destination.copy()
    destination.paste(Wrapped(source), box, None if mask is None else Wrapped(mask))
    return destination


# (name, build): the pasted image is a sub-plan of the paste stage, planned and
# recorded into the same command buffer.
PASTES = [
    ("inside", lambda core, im: pasted(im, native(core, im.mode, (3, 2), seed=50), (2, 1))),
    ("a four-item box", lambda core, im: pasted(im, native(core, im.mode, (3, 2), seed=50), (2, 1, 5, 3))),
    ("over the top left corner", lambda core, im: pasted(im, native(core, im.mode, (4, 3), seed=50), (-2, -1))),
    ("over the bottom right corner", lambda core, im: pasted(im, native(core, im.mode, (4, 3), seed=50), (5, 4))),
    ("wholly outside", lambda core, im: pasted(im, native(core, im.mode, (2, 2), seed=50), (-2, 7))),
    ("covering the whole image", lambda core, im: pasted(im, native(core, im.mode, (9, 7), seed=50), (-1, -1))),
    ("a pending source", lambda core, im: pasted(
        im, core.chops_invert(core.ops_mirror(native(core, im.mode, (6, 5), seed=50).crop((1, 1, 5, 4)))), (1, 2))),
    ("pastes in the source and after",
     lambda core, im: core.ops_flip(pasted(pasted(im, pasted(native(core, im.mode, (4, 4), seed=50),
                                                             core.chops_invert(im).crop((0, 0, 2, 2)), (1, 1)),
                                                  (3, 0)),
                                           native(core, im.mode, (1, 1), seed=90), (0, 4)))),
    ("a crop beyond the image", lambda core, im: im.crop((-1, -2, 6, 4))),
]
PASTE_CASES = [(name, build, mode) for name, build in PASTES for mode in MODES]


@pytest.mark.parametrize("name,build,mode", PASTE_CASES, ids=[f"{c[0]} {c[2]}" for c in PASTE_CASES])
def test_pastes_equal_the_cpu_and_the_pinned_batch(core, make, name, build, mode):
    source = lambda: build(core, native(core, mode, size=(7, 5), seed=3))
    expect_stream_equals_cpu_and_pinned_batch(core, make, name, source, "__internal_stream_native_paste")


# The packed members' word and row edges: one pixel, partial last words and
# groups, widths that are and are not multiples of 4.
PACKED_SIZES = [(1, 1), (3, 1), (4, 1), (5, 2), (8, 9), (17, 9), (16, 3)]
PACKED_OPS = {
    "L": [lambda im: im.point([(i * 7 + 3) % 256 for i in range(256)]), lambda im: im.median_filter(3),
          lambda im: im.rank_filter(9, 40), lambda im: im.gaussian_blur(1.5), lambda im: im.box_blur(1),
          lambda im: im.convert("RGBA")],
    "LA": [lambda im: im.min_filter(3), lambda im: im.rank_filter(3, 5), lambda im: im.gaussian_blur(2),
           lambda im: im.getchannel(1)],
    "RGB": [lambda im: im.point([(i * 5 + 1) % 256 for i in range(768)]), lambda im: im.median_filter(3),
            lambda im: im.max_filter(3), lambda im: im.min_filter(3), lambda im: im.gaussian_blur(1.5),
            lambda im: im.box_blur(1), lambda im: im.box_blur(2), lambda im: im.box_blur((1, 2.5)),
            lambda im: im.convert("L"),
            lambda im: im.convert("RGBA"), lambda im: im.getchannel(1)],
}


@pytest.mark.parametrize("mode", list(PACKED_OPS))
def test_packed_stages_at_word_and_row_edges(core, make, mode):
    ex = make()
    for size in PACKED_SIZES:
        for i, op in enumerate(PACKED_OPS[mode]):
            ex.submit(op(native(core, mode, size=size, seed=i)))
            assert raw(ex.next_result()[2]) == raw(op(native(core, mode, size=size, seed=i))), (size, i)


@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA"])
def test_an_undecoded_file_is_decoded_when_its_job_is_recorded(core, make, tmp_path, mode):
    path = str(tmp_path / "source.png")
    native(core, mode, size=(6, 5), seed=9).save(path, "PNG")
    cpu = core.ops_expand(core.Image.open(path), 1, 0x01020304)
    ex = make()
    ex.submit(core.ops_expand(core.Image.open(path), 1, 0x01020304))
    _, _, im = ex.next_result()
    assert (raw(im), im.format) == (raw(cpu), cpu.format)
    ex.submit(core.Image.open(path))
    _, _, im = ex.next_result()
    assert (raw(im), im.format) == (raw(core.Image.open(path)), "PNG")


REFUSALS = [
    ("a masked paste", lambda core: pasted(native(core, "RGB"), native(core, "RGB", (2, 2)), (1, 1),
                                           native(core, "L", (2, 2))),
     "operation Paste has no composed native RGB layout"),
    ("a paste of another mode", lambda core: pasted(native(core, "RGB"), native(core, "RGBA", (2, 2)), (1, 1)),
     "GPU paste requires matching native modes and source region"),
    ("a palette image", lambda core: core.Image.new("P", (3, 1), 0),
     "GPU source has no proven native byte header/layout"),
    ("a pending palette", lambda core: native(core, "L").convert("P"),
     "GPU graph palette boundary is not yet represented by a native plan"),
    ("16-bit storage", lambda core: core.Image.frombytes("I;16", (2, 2), bytes(8)),
     "no native GPU graph layout for I;16"),
    ("solarize of LA", lambda core: core.chops_invert(native(core, "LA")).convert("L"),
     "operation Convert has no composed native LA layout"),
    ("a kernel filter on RGB", lambda core: native(core, "RGB").kernel_filter([1] * 9, 9, 0, (3, 3)),
     "operation Filter3x3 has no composed native RGB layout"),
    ("a conversion of LA", lambda core: core.chops_invert(native(core, "LA")).convert("RGBA"),
     "operation Convert has no composed native LA layout"),
    ("a fractional box blur of L", lambda core: native(core, "L").box_blur(1.5),
     "operation BoxBlur has no composed native L layout"),
    ("a box blur of L wider than 1", lambda core: native(core, "L").box_blur(2),
     "operation BoxBlur has no composed native L layout"),
    ("an order filter on CMYK", lambda core: native(core, "CMYK").median_filter(3), "order filter layout unsupported"),
    ("a point table of LA", lambda core: native(core, "LA").point(list(range(256)) * 2),
     "operation Eval has no composed native LA layout"),
    ("grayscale of RGBX", lambda core: core.ops_grayscale(native(core, "RGBX")),
     "operation Grayscale has no composed native RGBX layout"),
    ("a filtered resize", lambda core: native(core, "RGBA").resize((9, 4), 1),
     "operation Resize has no composed native RGBA layout"),
    # Rounding the product apart from the sum changes bytes at this alpha.
    ("a blend at an alpha not proved exact",
     lambda core: core.image_blend(native(core, "RGB"), native(core, "RGB"), 0.6),
     "operation BlendModule has no bounded exact GPU descriptor"),
    ("too large", lambda core: core.chops_duplicate(core.Image.frombytes("L", (4097, 4096), bytes(4097 * 4096))),
     "GPU graph dimensions exceed native bounds"),
]


@pytest.mark.parametrize("name,build,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_graphs_without_an_exact_native_plan_are_refused(core, make, name, build, message):
    ex = make()
    with pytest.raises(core.GpuBatchError) as info:
        ex.submit(build(core), key=name)
    e = info.value
    assert str(e) == message
    assert (e.job_id, e.stage, e.kind, e.input_key) == (0, "admission", "Unsupported", name)


def test_pending_operation_bounds(core, make):
    ex = make()
    im = native(core, "L")
    for _ in range(256):
        im = core.chops_invert(im)
    assert ex.submit(im) == 0
    with pytest.raises(core.GpuBatchError, match="^GPU batch graph exceeds 256 pending operations$"):
        ex.submit(core.chops_invert(im))
    assert raw(ex.next_result()[2]) == raw(native(core, "L"))


def test_stats_during_next_result_is_a_borrow_error(core, make):
    import threading

    ex = make()
    im = core.Image.frombytes("RGB", (1024, 768), bytes(1024 * 768 * 3))
    for _ in range(16):
        ex.submit(core.ops_invert(im))
    done = threading.Event()
    worker = threading.Thread(target=lambda: (ex.next_result(), done.set()))
    worker.start()
    errors = set()
    while not done.is_set():
        try:
            ex.stats()
        except RuntimeError as e:
            errors.add(str(e))
    worker.join()
    assert errors == {"Already mutably borrowed"}


def run_fresh(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_without_the_runtime_package_construction_fails_in_setup():
    out = run_fresh("""
        import sys
        sys.modules["wgpu"] = None  # the import system now reports no such package
        from zarvel_rs import _core_parallel as core
        try:
            core.GpuBatchExecutor()
        except core.GpuBatchError as e:
            print(e.kind, e.stage, e.job_id, str(e))
    """)
    assert out.startswith("Execution setup None GPU adapter not available: requested=")


def test_the_executor_finds_its_runtime_without_the_gpu_back_end():
    out = run_fresh("""
        from zarvel_rs import _core_parallel as core
        try:
            ex = core.GpuBatchExecutor(queue=False)
        except core.GpuBatchError as e:
            print("setup failed:", e)
        else:
            im = core.Image.frombytes("RGB", (3, 2), bytes(range(18)))
            ex.submit(im)
            print(ex.next_result()[2].tobytes_encoded("RGB", "raw", []) == bytes(range(18)))
    """)
    if out.startswith("setup failed") and not device_required():
        pytest.skip(out.strip())
    assert out.strip() == "True"


# Once the runtime began to load, no later path matters, so neither an executor nor enabling the
# back end asks the import system again: a loop of them costs no lookup, and a daemon thread making
# one while the interpreter ends does not reach its import machinery.
def test_the_runtime_is_looked_up_only_until_it_loads():
    out = run_fresh("""
        import importlib.util
        from zarvel_rs import _core_parallel as core
        lookups, find_spec = [], importlib.util.find_spec
        importlib.util.find_spec = lambda name, *a: lookups.append(name) or find_spec(name, *a)
        try:
            core.GpuBatchExecutor(queue=False).close()
        except core.GpuBatchError as e:
            print("setup failed:", e)
        else:
            first = len(lookups)
            for _ in range(3):
                core.GpuBatchExecutor(queue=False).close()
                core.enable_backend("gpu")
            print(first, len(lookups))
    """)
    if out.startswith("setup failed") and not device_required():
        pytest.skip(out.strip())
    assert out.split() == ["1", "1"]
