"""The pinned SIMD differential every SIMD test file shares.

`build(core, im)` appends operations to a fresh image. With only the CPU back end
active it gives the reference; with "simd" the only active back end and the image
pinned by `lock_active_backend()` (so a silent fallback raises instead of passing),
an admitted pipeline must give the same mode, size and bytes, with telemetry naming
"simd" and no "unsupported" record. A declined one must give the CPU's bytes
unpinned and, pinned, a NotImplementedError beginning "SIMD ". An error the CPU
gives (an output past MAX_PIXELS) must be the pinned run's too, whatever the verdict."""

import numpy as np
import pytest

NAMES = ("cpu", "gpu", "simd")
WIDTHS = (1, 7, 15, 17, 31, 33, 65)
HEIGHTS = (1, 3, 9)


@pytest.fixture
def backends(core):
    """Restores the active set and switches telemetry off after the test."""
    before = core.active_backends()
    yield core
    for name in NAMES:
        (core.enable_backend if name in before else core.disable_backend)(name)
    core.set_pipeline_telemetry(False)


def only(core, *names):
    for name in NAMES:
        (core.enable_backend if name in names else core.disable_backend)(name)


def evaluate(im):
    return im.mode, im.size, im.tobytes_encoded(im.mode, "raw", [])


def outcome(thunk):
    """The mode, size and bytes of `thunk()`, or its error's type and text."""
    try:
        return evaluate(thunk())
    except Exception as e:
        return type(e), str(e)


def sample_image(core, mode, w, h, seed=0):
    size = {"1": 1, "L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3, "LAB": 3, "RGBA": 4,
            "RGBX": 4, "RGBa": 4, "CMYK": 4, "I": 4, "F": 4, "I;16": 2, "I;16L": 2, "I;16B": 2, "I;16N": 2}[mode]
    # In numpy: built a byte at a time, the samples cost more than the cases they feed.
    i = np.arange(w * h * size, dtype=np.int64)
    data = (i * 37 + 11 + seed * 101 + (i * i >> 3)) & 0xFF
    if mode == "1":
        data = np.where(data & 1, 255, 0)
    if mode == "F":
        data &= 0x3F  # finite floats only
    return core.Image.frombytes(mode, (w, h), data.astype(np.uint8).tobytes())


def pinned_differential(core, build, modes, admitted=lambda mode, w, h: True, sizes=None):
    """Runs `build` over every mode and size; `admitted(mode, w, h)` says whether SIMD takes it
    (None: the front end may not record the operation at all, so only the unpinned run counts)."""
    for mode in modes:
        for w, h in sizes or [(w, h) for w in WIDTHS for h in HEIGHTS]:
            where = f"{mode} {w}x{h}"
            only(core, "cpu")
            expected = outcome(lambda: build(core, sample_image(core, mode, w, h)))
            only(core, "cpu", "simd")
            assert outcome(lambda: build(core, sample_image(core, mode, w, h))) == expected, where
            if isinstance(expected[0], type):
                only(core, "simd")
                pinned = outcome(lambda: build(core, sample_image(core, mode, w, h)).lock_active_backend())
                only(core, "cpu")
                assert pinned == expected, where
                continue
            verdict = admitted(mode, w, h)
            if verdict is None:
                only(core, "cpu")
                continue
            only(core, "simd")
            pinned = build(core, sample_image(core, mode, w, h)).lock_active_backend()
            core.set_pipeline_telemetry(True)
            try:
                if not verdict:
                    with pytest.raises(NotImplementedError) as info:
                        evaluate(pinned)
                    assert str(info.value).startswith("SIMD "), where
                    continue
                assert evaluate(pinned) == expected, where
                record = core.take_pipeline_telemetry()
                assert record is not None and record["actual_backend"] == "simd", where
                assert all(op["path"] != "unsupported" for op in record["operation_telemetry"]), where
            finally:
                core.set_pipeline_telemetry(False)
                only(core, "cpu")
