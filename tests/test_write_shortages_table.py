"""Short of memory anywhere in a write or a read, the call raises MemoryError or succeeds, and the
image reads right afterwards: one table over every record kind that writes into its input (the
library's own list), every ImageDraw call, a put into the image an ImageDraw hands out pending,
every mode, the back ends (pinned ones too) and every read that evaluates, each graph several
overlapping records, translucent where the kind blends, ending in a wide outline, on an image
larger than their boxes. Each call is run once for each site it allocates at (the embedded test
binary's allocation hook keys allocations by their call site), with that allocation failing. The
cases run in a server process (tests/write_shortages.py), so an abort or a crash fails its row and
the next row starts a fresh one.

Rows of the same table cover the decoders (a small file of each format, decoded on the pool),
argument binding (every callable given arguments it refuses) and a new thread's first read.
The hook lives in the embedded test module; a plain pytest run skips the table.
"""

import json
import os
import select
import subprocess
import tempfile

import pytest

from write_cases import MEASURES, MODES

factory = pytest.importorskip("_zarvel_test_images", reason="the allocation hook is the embedded test module's")

from write_shortages import (  # noqa: E402 (needs the test module)
    BACKENDS, READS, STORAGE, WRITES, Graph, callables, core, draws, plan)

# Seconds a case may take before its server counts as hung.
CASE_SECONDS = 300
# The line a server writes before each trial, and the words of the lines that tell why it ended.
TRIAL = "shortage trial: "
TELLING = ("panicked", "panic", "terminate", "what()", "Fatal", "ERROR: AddressSanitizer", "runtime error",
           "SUMMARY", "abort", "Segmentation", "wgpu")


class Server:
    """A process of this test binary that runs cases (write_shortages.serve); started again after
    a case that failed, so no case sees what another left behind."""

    def __init__(self):
        self.proc = None
        self.covered = []

    def start(self):
        to_server = os.pipe()
        from_server = os.pipe()
        self.log = tempfile.TemporaryFile()
        env = dict(os.environ, ZARVEL_SHORTAGE_SERVER=f"{to_server[0]},{from_server[1]}")
        self.proc = subprocess.Popen(
            [os.readlink("/proc/self/exe"), "--gtest_filter=PytestSuite.WriteShortagesTablePasses"],
            env=env, pass_fds=(to_server[0], from_server[1]), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=self.log)
        os.close(to_server[0])
        os.close(from_server[1])
        self.cases = os.fdopen(to_server[1], "w")
        self.answers = os.fdopen(from_server[0], "r")
        self.cases.write(json.dumps({"case": "covered", "pairs": self.covered}) + "\n")

    def stop(self):
        if self.proc is None:
            return
        self.cases.close()
        try:
            self.proc.wait(timeout=CASE_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.answers.close()
        self.log.close()
        self.proc = None

    def ended(self, why):
        """The failure of a case whose server ended or hung: the trial it was making, and what it
        wrote of why."""
        if self.proc.poll() is None:
            self.proc.kill()
        status = self.proc.wait()
        self.log.seek(self.mark)
        lines = self.log.read().decode(errors="replace").splitlines()
        trial = [line[len(TRIAL):] for line in lines if line.startswith(TRIAL)][-1:]
        said = [line for line in lines if not line.startswith(TRIAL) and any(w in line for w in TELLING)]
        self.cases.close()
        self.answers.close()
        self.log.close()
        self.proc = None
        return [f"{' '.join(trial) or 'before its first trial'}: {why} (status {status})"
                + "".join("\n    " + line for line in (said or lines[-8:])[:12])]

    def run(self, case):
        """The failures of one case, each a line."""
        if self.proc is None:
            self.start()
        self.log.seek(0, os.SEEK_END)
        self.mark = self.log.tell()
        try:
            self.cases.write(json.dumps(case) + "\n")
            self.cases.flush()
        except BrokenPipeError:
            return self.ended("the server had ended")
        if not select.select([self.answers], [], [], CASE_SECONDS)[0]:
            return self.ended(f"no answer within {CASE_SECONDS} s")
        line = self.answers.readline()
        if not line:
            return self.ended("the process ended")
        answer = json.loads(line)
        self.covered += answer["covered"]
        if answer["failures"]:
            self.stop()
        return answer["failures"]


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.stop()


def check(failures):
    if failures:
        pytest.fail("\n".join(failures), pytrace=False)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("write", WRITES)
def test_a_write_and_its_reads_short_of_memory_leave_the_image_right(server, write, mode, backend):
    if plan(write, mode, backend) is None:
        return  # not in the sanitized build's share
    check(server.run({"case": "write", "write": write, "mode": mode, "backend": backend}))


# A small file of each decoder's (the lossy WebP and JPEG decoders spread their rows over the pool).
DECODED = ["webp/lossy_33x31.webp", "webp/photo_z6.webp", "png/ct2_d8_adam7.png", "jpeg/420_33x19.jpg",
           "gif/interlaced.gif", "tiff/cmyk8.tif", "bmp/bits24.bmp", "ico/icon_bits24.ico"]


@pytest.mark.parametrize("fixture", DECODED)
def test_a_file_opened_and_decoded_short_of_memory_reads_right(server, fixture):
    check(server.run({"case": "decode", "fixture": fixture}))


@pytest.mark.parametrize("owner, name", [pytest.param(o, n, id=f"{o}.{n}") for o, n in callables()])
def test_arguments_refused_short_of_memory_raise(server, owner, name):
    check(server.run({"case": "binding", "owner": owner, "name": name}))


@pytest.mark.parametrize("read", READS)
def test_a_new_thread_whose_first_read_is_short_of_memory(server, read):
    check(server.run({"case": "thread", "read": read}))


def test_the_table_holds_every_kind_drawing_call_mode_and_back_end():
    writing = {name for name, writes in factory.record_kinds() if writes}
    kinds = {kind for kind, _ in WRITES.values() if kind is not None}
    assert writing - kinds == set(), "kinds that write into their input without a row"
    assert kinds - writing == set(), "rows of kinds that do not write into their input"
    calls = {n for n in dir(core.ImageDraw) if not n.startswith("_") and callable(getattr(core.ImageDraw, n))}
    assert calls - MEASURES == {name for name in WRITES if draws(name)}, "drawing calls without a row"
    assert set(STORAGE) == set(MODES), "modes without a row"
    # Each write appends the kind it is listed under, in some mode.
    for write, (kind, _) in WRITES.items():
        if kind is not None:
            assert any(kind in appended(write, mode) for mode in MODES), write


def appended(write, mode):
    """The kinds of the records a graph of `write` in `mode` holds, as a copy's evaluation runs them."""
    try:
        g = Graph(write, mode, "cpu", 3, tail=False)
    except (ValueError, TypeError, OSError):
        return set()
    core.set_pipeline_telemetry(True)
    try:
        g.image().copy().tobytes_unpacked()  # a copy: the list evaluated on the ordinary road
        ran = core.take_pipeline_telemetry()
    finally:
        core.set_pipeline_telemetry(False)
    return {op["operation"] for op in ran["operation_telemetry"]} if ran else set()
    # Each back end alone with the CPU, and pinned alone.
    sets = {(names, pinned) for names, pinned in BACKENDS.values()}
    assert (("cpu",), False) in sets and all({(("cpu", b), False), ((b,), True)} <= sets
                                             for b in core.available_backends() if b != "cpu")
