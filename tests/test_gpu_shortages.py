"""Reads on the GPU road with each of their C++ allocations failing in turn: the read raises
MemoryError or gives the CPU back end's bytes, the image reads right afterwards, and the device
stays in use: the next read runs on it (telemetry and the bytes moved through it say so) and gives
the CPU's bytes; unpinned, it runs where it ran before the failures (on a device slower than the
host, the host). The allocation hook is the embedded test binary's (python/tests/
pytest_suite_test.cpp), which runs this file in a process of its own, so the device's start-up
meets the failures too and no other row's device is in the way; a plain pytest run skips it."""

import importlib.util
import os

import pytest

from pixel_images import shortages

factory = pytest.importorskip("_zarvel_test_images", reason="the allocation hook is the embedded test module's")
SLOWER = "batch costs less on the host than on this device"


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

    # A pinned read runs on the device; where an unpinned one runs is the device's speed's to
    # say, the same after every failure.
    roads = [(expected, "gpu", None, True)] + ([] if pinned else [(expected, "cpu", SLOWER, False)])
    road = None
    failures = []
    for n, im, got in shortages(made, lambda im: im.tobytes_unpacked()):
        if not isinstance(got, MemoryError) and got != expected:
            failures.append(f"allocation {n}: the read gave other bytes than the CPU's")
        if im.tobytes_unpacked() != expected:
            failures.append(f"allocation {n}: the image read other bytes afterwards")
        after = on_the_device(core, lambda: made().tobytes_unpacked())
        road = road or after
        if after != road or after not in roads:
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


# Scripts an executor runs with one allocation failing and goes on running after it: a step that
# raises MemoryError is made again (a submit with a new key), and every result is read; close never
# fails. A step is ("submit", job), ("read", at most so many results, None for all) or ("close",).
STREAMS = [
    ("read back in flights of two", dict(max_jobs=4), False,
     [("submit", 0), ("submit", 1), ("submit", 2), ("read", None), ("submit", 3), ("submit", 1), ("read", 1),
      ("read", None), ("close",)]),
    ("resident", dict(max_jobs=4), True,
     [("submit", 0), ("submit", 1), ("submit", 2), ("read", None), ("submit", 3), ("read", None), ("close",)]),
    ("one job a submission", dict(queue=False), False,
     [("submit", 0), ("submit", 2), ("read", 1), ("submit", 3), ("read", None), ("close",)]),
    ("closed with jobs finished and queued", dict(max_jobs=4, max_in_flight=1), False,
     [("submit", 0), ("submit", 1), ("read", 1), ("submit", 2), ("submit", 3), ("close",)]),
]


def stream_jobs(core):
    a = image(core, "RGB", (24, 16))
    g = image(core, "L", (13, 9))
    return [lambda: core.chops_invert(a), lambda: a.transpose(1), lambda: core.chops_invert(g.transpose(4)),
            lambda: core.ops_mirror(a.crop((-3, 2, 20, 19)))]


class Stream:
    """Runs a script on an executor, noting each job admitted, returned or failed on its own, and
    every fault: a job returned twice, or after its submit raised, or with other bytes than the
    CPU's."""

    def __init__(self, core, ex, jobs, expected, resident):
        self.core, self.ex, self.jobs, self.expected, self.resident = core, ex, jobs, expected, resident
        self.admitted, self.returned, self.failed, self.faults, self.leases = {}, {}, {}, [], []
        self.next_key = 0

    def retried(self, call):
        while True:
            try:
                return call()
            except MemoryError as e:
                job = getattr(e, "job_id", None)
                if job is not None:
                    return e

    def submit(self, job):
        while True:
            key, self.next_key = self.next_key, self.next_key + 1
            try:
                self.admitted[key] = (self.ex.submit(self.jobs[job](), key=key), job)
                return
            except MemoryError:
                pass

    def read(self, most):
        while most is None or most > 0:
            got = self.retried(self.ex.next_result)
            if got is None:
                return
            if most is not None:
                most -= 1
            if isinstance(got, MemoryError):
                self.note(got.input_key, got.job_id, None, self.failed, got.stage)
                continue
            job_id, key, value = got
            if self.resident:
                self.leases.append(value)
                value = self.retried(value.download)
            self.note(key, job_id, self.retried(value.tobytes_unpacked), self.returned, None)

    def note(self, key, job_id, got, where, stage):
        if key not in self.admitted or self.admitted[key][0] != job_id:
            self.faults.append(f"job {job_id} (key {key}) came back, but its submit raised")
        elif key in self.returned or key in self.failed:
            self.faults.append(f"job {job_id} came back twice")
        elif got is not None and got != self.expected[self.admitted[key][1]]:
            self.faults.append(f"job {job_id} gave other bytes than the CPU's")
        where[key] = stage

    def run(self, script):
        for step in script:
            if step[0] == "submit":
                self.submit(step[1])
            elif step[0] == "read":
                self.read(step[1])
            else:
                try:
                    self.ex.close()
                except MemoryError:
                    self.faults.append("close raised MemoryError")


@pytest.mark.parametrize("options, resident, script", [s[1:] for s in STREAMS], ids=[s[0] for s in STREAMS])
def test_an_executor_short_of_memory_goes_on(gpu, options, resident, script):
    core = gpu
    jobs = stream_jobs(core)
    core.disable_backend("gpu")
    expected = [job().tobytes_unpacked() for job in jobs]
    core.enable_backend("gpu")
    closed_early = script[-2][0] != "read"

    def made():
        ex = core.GpuBatchExecutor(**options)
        ex.set_resident_output(resident)
        return Stream(core, ex, jobs, expected, resident)

    failures = []
    # The sanitized build, slower, fails every other allocation.
    for n, stream, _ in shortages(made, lambda stream: stream.run(script), 2 if factory.sanitized() else 1):
        faults = [f"allocation {n}: {fault}" for fault in stream.faults]
        unfinished = set(stream.admitted) - set(stream.returned) - set(stream.failed)
        if unfinished and not closed_early:
            faults.append(f"allocation {n}: jobs {sorted(unfinished)} never came back")
        stats = stream.ex.stats()
        stream.leases.clear()
        stats.update((k, stream.ex.stats()[k]) for k in ("gpu_bytes", "host_bytes"))
        held = {k: stats[k] for k in ("live_jobs", "in_flight", "gpu_bytes", "host_bytes") if stats[k]}
        if held:
            faults.append(f"allocation {n}: the closed executor still counts {held}")
        # A job lost with a flight the device could not take was never submitted.
        submitted = len(stream.returned) + sum(stage != "dispatch" for stage in stream.failed.values())
        if not closed_early and stats["submitted_jobs"] != submitted:
            faults.append(f"allocation {n}: {stats['submitted_jobs']} jobs submitted, {submitted} came back")
        if stream.ex.next_result() is not None:
            faults.append(f"allocation {n}: the closed executor gave a result")
        try:
            stream.ex.submit(jobs[0]())
            faults.append(f"allocation {n}: the closed executor took a job")
        except core.GpuBatchError as e:
            if e.kind != "State":
                faults.append(f"allocation {n}: the closed executor refused a job with {e}")
        try:
            core.GpuBatchExecutor()
        except core.GpuBatchError as e:
            faults.append(f"allocation {n}: the device was let go: {e}")
        failures.extend(faults)
    # Each trial ran on the device the trials before it left; so does one more.
    before = device_bytes()
    probe = made()
    probe.run([("submit", 3), ("read", None), ("close",)])
    if probe.faults or len(probe.returned) != 1 or device_bytes() == before:
        failures.append("the last executor did not give the CPU's bytes on the device")
    assert not failures, "\n".join(failures[:12])
