"""Batches whose buffers would exceed the GPU's working set of 2^24 pixels run on the
CPU back end, with their reason, however small their input and output: a resize whose
first pass leaves the output width over the input height (a long strip made wide, a
narrow image widened, with or without a source box) and a Fit of a long strip. Each
gives the CPU's bytes under every configuration; the inputs are as small as still
cross the capacity. The sizes just at it, and every other size a batch derives, are
tabled over the fake device in library/tests/gpu_batch_test.cpp."""

import pytest

from gpu_diff import NAMES, gpu_runner  # noqa: F401 (the fixture)
from random_chains import img

NEAREST, LANCZOS, BILINEAR, BICUBIC = 0, 1, 2, 3
CONFIGS = {  # name: (back ends enabled while building, pinned)
    "cpu+simd": (("cpu", "simd"), False),
    "cpu+gpu": (("cpu", "gpu"), False),
    "gpu pinned": (("gpu",), True),
    "cpu+simd+gpu": (("cpu", "simd", "gpu"), False),
}
REASON = "unsafe primary image dimensions"


def resize(mode, resample, box=None):
    return lambda core: img(mode, (32, 2049), 1).resize((8192, 1), resample, box, None)


def fit(mode, resample):
    return lambda core: core.ops_fit(img(mode, (1, 65537), 2), (259, 188), resample, 0.0, (0.5, 0.5))


# The first pass leaves 8,192 x 2,049 pixels: one row more than the capacity. (A long
# strip would do with fewer, but the CPU resizes its height first, and so must the GPU.)
CASES = {
    **{f"nearest {m}": resize(m, NEAREST) for m in ("L", "LA", "RGB", "RGBA", "I;16", "I", "F")},
    **{f"{name} {m}": resize(m, f) for m in ("L", "LA", "RGB", "RGBA")
       for name, f in (("bilinear", BILINEAR), ("bicubic", BICUBIC))},
    **{f"integer box {m}": resize(m, BILINEAR, (0, 0, 32, 2049)) for m in ("L", "LA", "RGB", "RGBA")},
    "fractional box RGB": resize("RGB", BILINEAR, (0.5, 0.25, 31.5, 2049)),
    # The fitted crop is a pixel of the strip; the first pass still spans its height.
    "fit L": fit("L", BICUBIC),
    "fit RGB": fit("RGB", LANCZOS),
    "fit P": fit("P", NEAREST),
}


def only(core, names):
    for name in NAMES:
        (core.enable_backend if name in names else core.disable_backend)(name)


def outcome(core, build, names, pinned):
    only(core, names)
    try:
        im = build(core)
        if pinned:
            im = im.lock_active_backend()
            only(core, ("cpu",))
        return im.mode, im.size, im.tobytes_encoded(im.mode, "raw", [])
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize("name", CASES)
def test_a_batch_beyond_the_capacity_gives_the_cpus_bytes(gpu_runner, core, name):
    build = CASES[name]
    expected = outcome(core, build, ("cpu",), False)
    assert expected[0] != ValueError, expected
    for config, (names, pinned) in CONFIGS.items():
        if "gpu" in names and not gpu_runner.device:
            continue
        core.set_pipeline_telemetry(True)
        try:
            got = outcome(core, build, names, pinned)
            record = core.take_pipeline_telemetry()
        finally:
            core.set_pipeline_telemetry(False)
        assert got == expected, config
        if "gpu" in names:
            assert record["actual_backend"] == "cpu", config
            assert record["fallback_reason"] is not None and record["fallback_reason"].endswith(REASON), \
                (config, record["fallback_reason"])
