"""Reads on the GPU road with each of their C++ allocations failing in turn: the read raises
MemoryError or gives the CPU back end's bytes, the image reads right afterwards, and the device
stays in use: the next read runs on it (telemetry and the bytes moved through it say so) and gives
the CPU's bytes. The allocation hook is the embedded test binary's (python/tests/
pytest_suite_test.cpp), which runs this file in a process of its own, so the device's start-up
meets the failures too and no other row's device is in the way; a plain pytest run skips it."""

import importlib.util
import os

import pytest

factory = pytest.importorskip("_zarvel_test_images", reason="the allocation hook is the embedded test module's")


def image(core, mode, size):
    channels = {"L": 1, "RGB": 3}[mode]
    return core.Image.frombytes(mode, size, bytes((i * 7 + 3) % 251 for i in range(size[0] * size[1] * channels)))


READS = [
    ("L inverted", "L", (64, 48), lambda core, a: core.chops_invert(a)),
    ("RGB inverted, flipped and inverted", "RGB", (256, 192),
     lambda core, a: core.chops_invert(core.chops_invert(a).transpose(1))),
]


@pytest.fixture
def gpu(core):
    if importlib.util.find_spec("wgpu") is None:
        if os.environ.get("CI") == "true":
            pytest.fail("the wgpu package is not installed in CI")
        pytest.skip("the wgpu package is not installed")
    before = core.active_backends()
    core.enable_backend("gpu")
    core.set_pipeline_telemetry(True)
    yield core
    for name in ("cpu", "gpu", "simd"):
        (core.enable_backend if name in before else core.disable_backend)(name)
    core.set_pipeline_telemetry(False)


def device_bytes():
    return factory.counters()["device_bytes"]


def shortages(setup, call):
    """Runs `call(setup())` with its n-th C++ allocation failing, for n = 1, 2, ... until a run needs
    no more than n - 1: yields n, what `setup` gave and what the call returned, or MemoryError
    where it raised that."""
    for n in range(1, 100_000):
        state = setup()
        factory.fail_allocation(n)
        try:
            got = call(state)
        except MemoryError as e:
            got = e
        finally:
            failed = factory.allocation_failed()
        yield n, state, got
        if not failed:
            return
    raise AssertionError("the call never ran through")


def on_the_device(core, read):
    """What `read()` gives, and where it ran: (bytes, back end, fallback reason, moved device bytes)."""
    core.take_pipeline_telemetry()
    before = device_bytes()
    got = read()
    record = core.take_pipeline_telemetry()
    return got, record["actual_backend"], record["fallback_reason"], device_bytes() > before


def pin(core, im):
    core.disable_backend("cpu")
    try:
        return im.lock_active_backend()
    finally:
        core.enable_backend("cpu")


@pytest.mark.parametrize("pinned", [False, True], ids=["unpinned", "pinned"])
@pytest.mark.parametrize("mode, size, build", [r[1:] for r in READS], ids=[r[0] for r in READS])
def test_a_read_short_of_memory_leaves_the_image_and_the_device_in_use(gpu, mode, size, build, pinned):
    core = gpu
    a = image(core, mode, size)
    core.disable_backend("gpu")
    expected = build(core, a).tobytes_unpacked()
    core.enable_backend("gpu")

    def made():
        im = build(core, a)
        return pin(core, im) if pinned else im

    failures = []
    for n, im, got in shortages(made, lambda im: im.tobytes_unpacked()):
        if not isinstance(got, MemoryError) and got != expected:
            failures.append(f"allocation {n}: the read gave other bytes than the CPU's")
        if im.tobytes_unpacked() != expected:
            failures.append(f"allocation {n}: the image read other bytes afterwards")
        after = on_the_device(core, lambda: made().tobytes_unpacked())
        if after != (expected, "gpu", None, True):
            failures.append(f"allocation {n}: the next read ran on {after[1]} ({after[2]}), CPU's bytes: "
                            f"{after[0] == expected}, device bytes moved: {after[3]}")
    assert not failures, "\n".join(failures[:10])


def test_a_stream_short_of_memory_leaves_the_device_in_use(gpu):
    core = gpu
    a = image(core, "RGB", (64, 48))
    jobs = [lambda: core.chops_invert(a), lambda: a.transpose(1), lambda: core.chops_invert(a.transpose(1))]
    core.disable_backend("gpu")
    expected = [job().tobytes_unpacked() for job in jobs]
    core.enable_backend("gpu")

    def stream():
        ex = core.GpuBatchExecutor(max_jobs=3)
        try:
            for key, job in enumerate(jobs):
                ex.submit(job(), key=key)
            out = {}
            while (result := ex.next_result()) is not None:
                out[result[1]] = result[2].tobytes_unpacked()
            return [out[key] for key in range(len(jobs))]
        finally:
            ex.close()

    failures = []
    for n, _, got in shortages(lambda: None, lambda _: stream()):
        if not isinstance(got, MemoryError) and got != expected:
            failures.append(f"allocation {n}: the stream gave other bytes than the CPU's")
        before = device_bytes()
        if stream() != expected or device_bytes() == before:
            failures.append(f"allocation {n}: the next stream did not give the CPU's bytes on the device")
    assert not failures, "\n".join(failures[:10])
