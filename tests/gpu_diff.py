"""Differential runs of GPU cases against the CPU back end.

Each case builds a pending image from a fresh module state and is run three ways:
the CPU back end alone; only "gpu" active, pinned with `Image.lock_active_backend()`;
and "cpu" with "gpu" unpinned. Mode, size, bytes and errors must agree. A case the
GPU admits must report `actual_backend` "gpu", its dispatch count, its transfer
bytes and the shader variants it ran; a refused case must report its reason. A
case marked `unpinned` also states the road its unpinned run takes: a refused
case the host, an admitted one the device or, where this device costs more than
the host (a software device always does), the host under SLOWER.

Without a GPU device (no `wgpu` package or no adapter) a pinned admitted case meets
the stored start-up error instead; under CI=true a missing device fails.
"""

import os
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Callable, Optional

import pytest

NAMES = ("cpu", "gpu", "simd")
EXACT_HOST = "exact host semantic control: "
NO_ADAPTER = "GPU adapter not available: requested="
SLOWER = "batch costs less on the host than on this device"


def admitted_unpinned(record):
    """Whether an unpinned run of a batch the device admits took one of its two roads:
    the device, or the host where the device costs more."""
    return (record["actual_backend"], record["fallback_reason"]) in (("gpu", None), ("cpu", SLOWER))


@dataclass
class Case:
    name: str
    build: Callable  # build(core) -> pending image
    size: tuple = (0, 0)  # of the input: the transfer bytes are 4 x w x h
    dispatches: Optional[int] = None  # None: refused
    coverage: list = field(default_factory=list)  # [(variant, file, dispatches)]
    reason: Optional[str] = None  # the pinned run's fallback reason when refused
    fused: int = 0
    auxiliary: Optional[int] = None  # auxiliary bytes, when the case states them
    readback: Optional[int] = None  # readback bytes when not one word per output pixel
    upload: Optional[int] = None  # upload bytes when not one word per input pixel (a split batch adds both halves)
    readback_channels: Optional[int] = None  # stored bytes a pixel of a result read back packed
    unpinned: bool = False  # the unpinned run must report the pinned run's back end too


def padded(n):
    return -(-n // 4) * 4


def native_bytes(name, build, size, channels, key, file, binary=False, fused=0):
    """A case run on the image's stored bytes, four samples to a word: one padded
    transfer each way, and one for the second image of a binary operation."""
    w, h = size
    n = padded(w * h * channels)
    return Case(name, build, size, 1, [(key, file, 1)], fused=fused, auxiliary=n if binary else 0, upload=n,
                readback=n)


def evaluate(im):
    return im.mode, im.size, im.tobytes_encoded(im.mode, "raw", [])


def outcome(thunk):
    try:
        return evaluate(thunk())
    except Exception as e:
        return type(e), str(e)


def only(core, names):
    for name in NAMES:
        (core.enable_backend if name in names else core.disable_backend)(name)


class Runner:
    """Runs cases on one module; restores the active set when done."""

    def __init__(self, core):
        self.core = core
        self.before = core.active_backends()
        self.device = self._probe()

    def _probe(self):
        core = self.core
        only(core, ("gpu",))
        im = core.chops_duplicate(core.Image.frombytes("L", (1, 1), b"\x07")).lock_active_backend()
        only(core, ("cpu",))
        try:
            evaluate(im)
            return True
        except ValueError as e:
            if not str(e).startswith(NO_ADAPTER):
                raise
            if os.environ.get("CI") == "true":
                pytest.fail("no GPU device in CI: " + str(e))
            return False

    def close(self):
        for name in NAMES:
            (self.core.enable_backend if name in self.before else self.core.disable_backend)(name)
        self.core.set_pipeline_telemetry(False)
        self.core.set_gpu_shader_coverage(False)

    def run(self, case):
        core = self.core
        only(core, ("cpu",))
        expected = outcome(lambda: case.build(core))

        only(core, ("gpu",))
        pinned = case.build(core).lock_active_backend()
        only(core, ("cpu",))
        core.set_pipeline_telemetry(True)
        core.set_gpu_shader_coverage(True)
        try:
            got = outcome(lambda: pinned)
            record = core.take_pipeline_telemetry()
            coverage = core.take_gpu_shader_coverage()
        finally:
            core.set_pipeline_telemetry(False)
            core.set_gpu_shader_coverage(False)
        if case.dispatches and not self.device:
            assert got[0] is ValueError and got[1].startswith(NO_ADAPTER), (case.name, got)
        else:
            assert got == expected, case.name
            self.check_record(case, record, coverage, expected)

        only(core, ("cpu", "gpu"))
        core.set_pipeline_telemetry(case.unpinned)
        try:
            assert outcome(lambda: case.build(core)) == expected, case.name
            record = core.take_pipeline_telemetry() if case.unpinned else None
        finally:
            core.set_pipeline_telemetry(False)
        if record is not None and self.device:
            if case.dispatches is None:
                assert record["actual_backend"] == "cpu", (case.name, record["fallback_reason"])
            else:
                assert admitted_unpinned(record), (case.name, record["fallback_reason"])

    def check_record(self, case, record, coverage, expected):
        if case.dispatches is None:
            assert record["actual_backend"] == "cpu", case.name
            assert record["fallback_reason"] == EXACT_HOST + case.reason, (case.name, record["fallback_reason"])
            return
        assert record["actual_backend"] == "gpu", (case.name, record["fallback_reason"])
        assert record["fallback_reason"] is None, case.name
        assert record["dispatch_count"] == case.dispatches, case.name
        if case.dispatches == 0:  # a copy made without the device
            assert coverage == [], case.name
            return
        w, h = case.size
        out_w, out_h = expected[1]
        resource = record["resource"]
        assert resource["upload_bytes"] == (4 * w * h if case.upload is None else case.upload), case.name
        readback = 4 * out_w * out_h if case.readback is None else case.readback
        if case.readback_channels is not None:
            readback = padded(out_w * out_h * case.readback_channels)
        assert resource["readback_bytes"] == readback, case.name
        assert resource["parameter_bytes"] > 0, case.name
        assert resource["fused_operation_count"] == case.fused, case.name
        if case.auxiliary is not None:
            assert resource["auxiliary_bytes"] == case.auxiliary, case.name
        got = [(c["variant_name"], c["shader_file"], c["dispatches"]) for c in coverage]
        assert got == sorted(case.coverage), case.name


@pytest.fixture
def gpu_runner(core):
    runner = Runner(core)
    yield runner
    runner.close()


# Scripts that draw from the process-wide generator run in a fresh interpreter with only
# one back end enabled and shader coverage on; they append to `out`.
FRESH_PREAMBLE = """import hashlib, sys
import zarvel_rs._core_parallel as core
for name in ("cpu", "gpu", "simd"):
    (core.enable_backend if name == sys.argv[1] else core.disable_backend)(name)
core.set_gpu_shader_coverage(True)
out = []
"""


def fresh_runs(body):
    """The output lines of `body` run afresh with only "cpu", then only "gpu" enabled."""
    return [subprocess.run([sys.executable, "-c", FRESH_PREAMBLE + body, name], env=dict(os.environ),
                           capture_output=True, text=True, check=True).stdout.split("\n") for name in ("cpu", "gpu")]
