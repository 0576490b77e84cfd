"""The GPU back end with "gpu" enabled: every result equals the CPU back end's,
whether or not its runtime (the `wgpu` package and a Vulkan driver) is installed.
Most of these batches hold operations it refuses, so pinned ones take the strict
host route, whose Duplicate pass runs on the device when there is one. The admitted
families are compared in the test_gpu_*_ops.py files."""

import importlib.util
import os
import re
import resource
import subprocess
import sys
import textwrap
import time

import pytest

NAMES = ("cpu", "gpu", "simd")
# A bilinear rotation by 30 degrees: a perspective map the device cannot sum exactly.
REFUSED = "GPU operation 'Transform' exceeds the bounded shader safety limits"

PIPELINES = [
    ("flip", lambda core, im: core.ops_flip(im)),
    ("flip then posterize", lambda core, im: core.ops_posterize(core.ops_flip(im), 3)),
    ("resize bicubic", lambda core, im: im.resize((7, 4), 3)),
    ("rotate", lambda core, im: im.rotate(33.0, 2, True)),
    ("gaussian blur", lambda core, im: im.gaussian_blur(1.5)),
    ("transpose then crop", lambda core, im: im.transpose(2).crop((1, 1, 4, 5))),
    ("convert to L", lambda core, im: im.convert("L")),
]


@pytest.fixture
def backends(core):
    before = core.active_backends()
    yield core
    for name in NAMES:
        (core.enable_backend if name in before else core.disable_backend)(name)
    core.set_pipeline_telemetry(False)


def evaluate(im):
    return im.mode, im.size, im.tobytes_encoded(im.mode, "raw", [])


def outcome(build, core, im):
    """The pixels, or the error, of one pipeline."""
    try:
        return evaluate(build(core, im))
    except Exception as e:  # an error must be the CPU's too
        return type(e), str(e)


def image(core, mode):
    channels = {"L": 1, "RGB": 3, "RGBA": 4}[mode]
    data = bytes((i * 37 + 11) % 256 for i in range(6 * 9 * channels))
    return core.Image.frombytes(mode, (6, 9), data)


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA"])
@pytest.mark.parametrize("name,build", PIPELINES, ids=[p[0] for p in PIPELINES])
def test_results_equal_the_cpu_with_gpu_enabled_or_pinned(backends, mode, name, build):
    core = backends
    expected = outcome(build, core, image(core, mode))
    core.enable_backend("gpu")
    assert outcome(build, core, image(core, mode)) == expected
    # Pinned to the GPU alone: the strict route computes it on the host.
    core.disable_backend("cpu")
    pinned = outcome(lambda c, im: build(c, im).lock_active_backend(), core, image(core, mode))
    core.enable_backend("cpu")
    assert pinned == expected


def test_a_pinned_batch_records_the_strict_reason(backends):
    core = backends
    core.enable_backend("gpu")
    core.disable_backend("cpu")
    # A nearest scaling, which the CPU samples in floating point, stays on the host.
    pinned = image(core, "RGBA").transform((5, 5), 0, (0.5, 0.0, 1.0, 0.0, 0.5, 1.0), 0, None).lock_active_backend()
    core.enable_backend("cpu")
    core.set_pipeline_telemetry(True)
    core.set_gpu_shader_coverage(True)
    try:
        evaluate(pinned)
        coverage = [(c["variant_name"], c["shader_file"], c["dispatches"]) for c in core.take_gpu_shader_coverage()]
        # The host result passes once through the device's Duplicate shader on its own bytes, when there is a device.
        assert coverage in ([], [("DuplicateNativeBytes", "duplicate.wgsl", 1)])
        if device_required():
            assert coverage == [("DuplicateNativeBytes", "duplicate.wgsl", 1)]
    finally:
        core.set_gpu_shader_coverage(False)
    record = core.take_pipeline_telemetry()
    assert record["requested_backend"] == "gpu"
    assert record["actual_backend"] == "cpu"
    assert record["fallback_reason"] == "exact host semantic control: " + REFUSED
    assert [op["handoff_count"] for op in record["operation_telemetry"]] == [1]


def test_unpinned_plans_go_to_the_cpu_with_the_gpu_refusal(backends):
    core = backends
    core.enable_backend("gpu")
    core.set_pipeline_telemetry(True)
    # A radius past the blur shaders' windows. (Rotations are judged by what the
    # batch lowers them to: test_gpu_driver_ops.py.)
    evaluate(image(core, "L").gaussian_blur(100.0))
    record = core.take_pipeline_telemetry()
    assert record["actual_backend"] == "cpu"
    assert record["fallback_reason"] == "GPU does not support GaussianBlur"


# An unpinned batch runs on the device only where it costs less there, which a software device
# never does: `on_gpu(image)` pins a list to the GPU, so a script's batch reaches the device.
ON_GPU = """
    def on_gpu(image):
        core.disable_backend("cpu")
        try:
            return image.lock_active_backend()
        finally:
            core.enable_backend("cpu")
"""


def run_fresh(code, *args):
    """Runs `code` in a fresh interpreter (the device starts once per process), `args` its sys.argv[1:]."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return done


def test_without_the_runtime_package_gpu_still_computes_everything():
    out = run_fresh("""
        import sys
        sys.modules["wgpu"] = None  # the import system now reports no such package
        from zarvel_rs import _core_parallel as core
        im = core.Image.frombytes("RGB", (3, 2), bytes(range(18)))
        expected = core.ops_flip(im).tobytes_encoded("RGB", "raw", [])
        core.enable_backend("gpu")
        core.set_pipeline_telemetry(True)
        assert core.ops_flip(im).tobytes_encoded("RGB", "raw", []) == expected
        print(core.take_pipeline_telemetry()["fallback_reason"])
    """)
    assert out.stdout.strip() == ("GPU device unavailable: GPU adapter not available: requested={vulkan}, enabled={}, "
                                  "enumerated=0 adapters=[]")



def device_required():
    """CI installs the runtime and lavapipe: there a missing device fails the test."""
    return os.environ.get("CI") == "true"


def need_runtime():
    if importlib.util.find_spec("wgpu") is None:
        if device_required():
            pytest.fail("the wgpu package is not installed in CI")
        pytest.skip("the wgpu package is not installed")


def test_the_test_device_is_a_vulkan_adapter():
    need_runtime()
    import wgpu

    adapter = wgpu.gpu.request_adapter_sync(power_preference="high-performance")
    if adapter is None:
        if device_required():
            pytest.fail("no GPU adapter in CI")
        pytest.skip("no GPU adapter")
    info = adapter.info
    print("[GPU adapter]", info)
    assert info["backend_type"] == "Vulkan"


def test_a_list_nothing_can_admit_starts_no_device():
    need_runtime()
    done = run_fresh("""
        import logging
        logging.basicConfig(level=logging.DEBUG, format="%(name)s|%(levelname)s|%(message)s")
        from zarvel_rs import _core_parallel as core
        im = core.Image.frombytes("L", (3, 2), bytes(range(6)))
        # A radius past the blur shaders' windows.
        expected = im.gaussian_blur(100.0).tobytes_encoded("L", "raw", [])
        core.enable_backend("gpu")
        for _ in range(3):
            assert im.gaussian_blur(100.0).tobytes_encoded("L", "raw", []) == expected
        logging.getLogger("marker").warning("pinned")
        # Pinned, the host result takes the Duplicate pass, which the device may run.
        core.disable_backend("cpu")
        pinned = im.gaussian_blur(100.0).lock_active_backend()
        core.enable_backend("cpu")
        assert pinned.tobytes_encoded("L", "raw", []) == expected
    """)
    lines = done.stderr.splitlines()
    unpinned = lines[:lines.index("marker|WARNING|pinned")]
    gpu_lines = [line for line in unpinned if line.startswith("compute.gpu|")]
    assert not [line for line in gpu_lines if "[GPU] adapter selected:" in line], gpu_lines
    assert not [line for line in gpu_lines if "[GPU] start-up failed:" in line], gpu_lines


# The runtime and its drivers do not survive a fork: a child forked before the
# parent loaded the runtime starts its own device, one forked after leaves the
# runtime alone and computes on the CPU. Either exits at once, exit handlers and all.
FORKED_CHILD = ON_GPU + """
    import os, signal, sys
    from zarvel_rs import _core_parallel as core
    def resize(pin=on_gpu):
        core.set_pipeline_telemetry(True)
        out = pin(core.Image.new("RGB", (200, 100), (6, 2, 3)).resize((100, 50), 2)).tobytes_encoded("RGB", "raw", [])
        record = core.take_pipeline_telemetry()
        return out, record["actual_backend"], record["fallback_reason"]
    expected = resize(lambda x: x)[0]
    core.enable_backend("gpu")
    def child(pin):
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)  # an exit that waits on a thread the child does not have never ends
            out, backend, reason = resize(pin)
            print(backend, reason, flush=True)
            sys.exit(0 if out == expected else 1)
        assert os.waitpid(pid, 0)[1] == 0
    child(on_gpu)
    parent = resize()
    assert parent[0] == expected
    print(parent[1], parent[2], flush=True)
    child(lambda x: x)  # unpinned: the runtime is the parent's, so the CPU computes
"""

# A child forked while another thread starts the device, whenever in the start-up
# it comes, exits at once: the fork waits out the runtime's calls, inside which the
# Vulkan loader holds a lock its exit handler takes. Forks every 10 ms, from before
# the runtime loads to after the first batch.
FORKED_DURING_START_UP = """
    import os, signal, threading, time
    from zarvel_rs import _core_parallel as core
    signal.alarm(60)  # a fork that waits for ever
    def resize():
        return core.Image.new("RGB", (200, 100), (6, 2, 3)).resize((100, 50), 2).tobytes_encoded("RGB", "raw", [])
    expected = resize()
    core.enable_backend("gpu")
    starter = threading.Thread(target=resize)
    starter.start()
    children = []
    while starter.is_alive() and len(children) < 30:
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)  # an exit that waits on a lock of a thread the child does not have never ends
            raise SystemExit(0 if resize() == expected else 1)
        children.append(pid)
        time.sleep(0.01)
    starter.join()
    statuses = [os.waitpid(pid, 0)[1] for pid in children]
    assert statuses == [0] * len(children), statuses
"""

# The script ends while a daemon thread starts the device (the software driver's compiler being
# loaded): the exit waits for the start instead of running the loader's exit handlers beside it,
# which hung the process or aborted it; the process ends with the script's status.
EXIT_DURING_START_UP = """
    import sys, threading, time
    from zarvel_rs import _core_parallel as core
    core.enable_backend("gpu")
    threading.Thread(target=lambda: core.GpuBatchExecutor(max_jobs=2, max_in_flight=1), daemon=True).start()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open("/proc/self/maps") as maps:
            if "libLLVM" in maps.read():
                break
        time.sleep(0.001)
    sys.exit(7)
"""

# A start asked for once the exit has begun (an exit handler registered before the import runs
# after the module's) starts nothing.
START_UP_AFTER_EXIT_BEGAN = """
    import atexit
    def start():
        try:
            core.GpuBatchExecutor(max_jobs=2, max_in_flight=1)
            print("started")
        except core.GpuBatchError as e:
            print(str(e).endswith("the process is exiting"))
    atexit.register(start)
    from zarvel_rs import _core_parallel as core
    core.enable_backend("gpu")
"""


def test_an_exit_never_overlaps_a_device_start():
    need_runtime()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # One start in six overlapped the exit before: four at once catch it most times, and cost a start each.
    runs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(EXIT_DURING_START_UP)], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for _ in range(4)]
    for run in runs:
        try:
            _, err = run.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            run.kill()
            run.communicate()
            pytest.fail("the exit hung beside a device start")
        assert run.returncode == 7, err
    assert run_fresh(START_UP_AFTER_EXIT_BEGAN).stdout.strip() == "True"


# A pinned resize too long for one submission runs as bands of about half a second
# of the device's work each, one after the other: an exit while a daemon thread
# waits for it waits for the band under way, not for the rest of the resize. The
# script times the whole resize first, then ends a quarter of the way into it.
EXIT_DURING_A_LONG_PINNED_RESIZE = ON_GPU + """
    import threading, time
    from zarvel_rs import _core_parallel as core
    core.enable_backend("gpu")
    # Its passes compile now, outside the times.
    on_gpu(core.Image.new("RGB", (64, 64), (1, 2, 3)).resize((125, 125), 3)).load()
    im = core.Image.frombytes("RGB", (2048, 2048), bytes(range(256)) * (2048 * 2048 * 3 // 256))
    began = time.monotonic()
    on_gpu(im.resize((4000, 4000), 3)).load()
    whole = time.monotonic() - began
    threading.Thread(target=lambda: on_gpu(im.resize((4000, 4000), 3)).load(), daemon=True).start()
    time.sleep(whole / 4)
    print(whole, time.monotonic())
"""


def test_an_exit_waits_for_the_band_under_way_not_a_whole_long_resize():
    need_runtime()
    whole, exit_began = map(float, run_fresh(EXIT_DURING_A_LONG_PINNED_RESIZE).stdout.split()[-2:])
    assert time.monotonic() - exit_began < whole / 2, whole


# A list built with only "gpu" enabled and run with only "cpu", whose host run
# evaluates an image of its own (the crop beyond the edges it pastes): the record
# names the CPU and the strict route's reason, whether or not the device starts.
PINNED_HOST_RUN = """
    import os, resource, sys
    from zarvel_rs import _core_parallel as core
    one = core.Image.frombytes("1", (5, 7), bytes([0xA8] * 7))
    one.load()
    def build():
        padded = core.ops_pad(one.crop((-2, -1, 8, 9)), (20, 14), 0, None, (0.5, 0.5))
        return core.chops_subtract_modulo(padded, core.Image.new("1", (20, 14), 1))
    def pinned():
        expected = build().tobytes_unpacked()
        core.enable_backend("gpu")
        core.disable_backend("cpu")
        im = build().lock_active_backend()
        core.enable_backend("cpu")
        core.disable_backend("gpu")
        core.set_pipeline_telemetry(True)
        assert im.tobytes_unpacked() == expected
        record = core.take_pipeline_telemetry()
        print(record["actual_backend"], record["fallback_reason"], flush=True)
    if sys.argv[-1] == "limit":
        resource.setrlimit(resource.RLIMIT_AS, (400_000_000, resource.getrlimit(resource.RLIMIT_AS)[1]))
        pinned()
    else:
        core.enable_backend("gpu")
        core.Image.new("RGB", (200, 100), (6, 2, 3)).resize((100, 50), 2).load()
        pinned()
        pid = os.fork()
        if pid == 0:
            pinned()
            sys.exit(0)
        assert os.waitpid(pid, 0)[1] == 0
"""

# The device's start-up would take more address space than the limit leaves.
UNDER_A_LIMIT = """
    import resource
    from zarvel_rs import _core_parallel as core
    resource.setrlimit(resource.RLIMIT_AS, (300_000_000, resource.getrlimit(resource.RLIMIT_AS)[1]))
    im = core.Image.new("RGB", (640, 480), (10, 20, 30))
    expected = im.resize((320, 240), 3).tobytes_encoded("RGB", "raw", [])
    core.enable_backend("gpu")
    core.set_pipeline_telemetry(True)
    assert im.resize((320, 240), 3).tobytes_encoded("RGB", "raw", []) == expected
    record = core.take_pipeline_telemetry()
    print(record["actual_backend"], record["fallback_reason"])
"""


# A signal that comes during the first batch, while the device starts and logs, raises its
# handler's exception from that call (or after it, where the call ends first).
SIGNALLED = ON_GPU + """
    import signal, threading, time
    from zarvel_rs import _core_parallel as core
    def resize(pin=on_gpu):
        core.set_pipeline_telemetry(True)
        out = pin(core.Image.new("RGB", (200, 100), (6, 2, 3)).resize((100, 50), 2)).tobytes_encoded("RGB", "raw", [])
        return out, core.take_pipeline_telemetry()["actual_backend"]
    expected = resize(lambda x: x)[0]
    core.enable_backend("gpu")
    class Stop(Exception):
        pass
    returned, handled_in_call = False, None
    def stop(signum, frame):
        global handled_in_call
        handled_in_call = not returned
        raise Stop
    signal.signal(signal.SIGUSR1, stop)
    threading.Timer(0.05, signal.pthread_kill, (threading.main_thread().ident, signal.SIGUSR1)).start()
    try:
        core.Image.new("RGB", (3000, 2000), (1, 2, 3)).gaussian_blur(40).load()
        returned = True
        time.sleep(5)
    except Stop:
        pass
    assert not (returned and handled_in_call), "the handler's exception was lost"
    out, actual = resize()
    assert out == expected
    print(actual)
"""

# Threads read the sizes of lists the device runs, compiling its shaders under the pipeline cache's
# lock, while a log handler sleeps (giving the interpreter lock up): every thread finishes, with the
# sizes one thread reads.
SIZES_WHILE_LOGGING = ON_GPU + """
    import logging, signal, threading, time
    from zarvel_rs import _core_parallel as core
    signal.alarm(60)  # a thread waiting on a lock with the interpreter lock held stops them all
    core.enable_backend("gpu")
    core.set_pipeline_telemetry(True)
    on_gpu(core.Image.new("L", (16, 12), 7).resize((40, 30), 2)).load()
    print(core.take_pipeline_telemetry()["actual_backend"])
    class Sleeps(logging.Handler):
        def emit(self, record):
            time.sleep(0.02)
    logging.getLogger().setLevel(logging.DEBUG)
    logging.getLogger().addHandler(Sleeps())
    def chain(i):
        v = 10 + i
        if i % 4 == 0:
            return core.Image.new("L", (200, 150), v).resize((180, 140), 3).crop((-13, -7, 201, 160))
        if i % 4 == 1:
            return core.Image.new("RGB", (200, 150), (v, 2, 3)).resize((170, 130), 2).crop((-5, -9, 190, 150))
        if i % 4 == 2:
            return core.Image.new("RGB", (200, 150), (v, 2, 3)).rotate(30, 2, True).crop((-3, -4, 260, 250))
        return core.Image.new("RGBA", (200, 150), (v, 2, 3, 4)).resize((160, 120), 1).crop((-2, -2, 170, 130))
    sizes = [None] * 8
    def read(i):
        sizes[i] = chain(i).size
    threads = [threading.Thread(target=read, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sizes == [chain(i).size for i in range(8)] == [(214, 167), (195, 159), (263, 254), (172, 132)] * 2, sizes
"""

# What the address-space scripts below share: `margin(mib)` sets the soft limit `mib` MiB above the
# process's size while it lasts and gives back the limit it found.
MARGIN = """
    import contextlib, resource
    @contextlib.contextmanager
    def margin(mib):
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm + (mib << 20), hard))
        try:
            yield
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
"""


# What a batch of `image` ran on, and why ("gpu None" while the device is in use).
BACKEND = ON_GPU + """
    def backend(image, method=4):
        core.set_pipeline_telemetry(True)
        on_gpu(image.transpose(method)).load()
        record = core.take_pipeline_telemetry()
        return f"{record['actual_backend']} {record['fallback_reason']}"
"""


# A batch whose road on the device finds no host memory (the RGBA words of a
# 2048 x 2048 "L" transpose read back, under an address-space limit with room for
# the CPU's result) runs on the CPU under its reason; the device stays, and the
# next batch runs on it.
SHORT_OF_HOST_MEMORY = MARGIN + ON_GPU + """
    from zarvel_rs import _core_parallel as core
    im = core.Image.frombytes("L", (2048, 2048), bytes(range(256)) * 16384)
    def transpose(pin=on_gpu):
        core.set_pipeline_telemetry(True)
        out = pin(im.transpose(4))
        out.load()
        return out, core.take_pipeline_telemetry()
    expected = transpose(lambda x: x)[0].tobytes_encoded("L", "raw", [])
    core.enable_backend("gpu")
    if transpose()[1]["actual_backend"] == "gpu":  # the device's buffers are pooled now
        with margin(8):
            out, record = transpose()
        assert record["fallback_reason"] == "exact host semantic control: GPU batch out of host memory", \
            record["fallback_reason"]
        assert out.tobytes_encoded("L", "raw", []) == expected
    print(transpose()[1]["actual_backend"])
"""


# A batch the device cannot run for want of memory (transposes of growing size, each
# under address-space limits 32 and 96 MB above the process's size, where the runtime
# reports "Not enough memory left" making a buffer) runs on the CPU under the host's
# reason, and the shortage never retires the device: the last batch, without the
# limit, runs on it.
SHORT_OF_DEVICE_MEMORY = MARGIN + ON_GPU + """
    import itertools
    from zarvel_rs import _core_parallel as core
    def transpose(im, pin=on_gpu):
        core.set_pipeline_telemetry(True)
        out = pin(im.transpose(4)).tobytes_encoded("L", "raw", [])
        return out, core.take_pipeline_telemetry()
    sides = range(1500, 3001, 250)
    images = [core.Image.frombytes("L", (s, s + 1), bytes(range(256)) * (s * (s + 1) // 256) + bytes(s * (s + 1) % 256))
              for s in sides]
    expected = [transpose(im, lambda x: x)[0] for im in images]
    core.enable_backend("gpu")
    transpose(images[0])
    short = 0
    for mib, (im, want) in itertools.product((32, 96), zip(images, expected)):
        with margin(mib):
            out, record = transpose(im)
        reason = record["fallback_reason"] or ""
        assert out == want
        assert "memory left" not in reason and "Out of Memory" not in reason, reason
        short += reason == "exact host semantic control: GPU batch out of host memory"
    out, record = transpose(images[-1])
    assert out == expected[-1]
    reason = record["fallback_reason"] or ""
    assert "memory left" not in reason and "Out of Memory" not in reason, reason
    print(short > 0, record["actual_backend"])
"""


# A pipeline compiled with almost no address space left (a limit 1 MB above the
# process's size, the working set already pooled): Mesa's software device would end
# the process when its shader compiler cannot map code, so the batch runs on the CPU
# as one short of memory, and the next, without the limit, compiles it on the device.
COMPILING_WITHOUT_ROOM = MARGIN + ON_GPU + """
    from zarvel_rs import _core_parallel as core
    im = core.Image.frombytes("L", (300, 300), bytes(range(256)) * 351 + bytes(144))
    def blur(pin=on_gpu):
        core.set_pipeline_telemetry(True)
        out = pin(im.gaussian_blur(2)).tobytes_encoded("L", "raw", [])
        record = core.take_pipeline_telemetry()
        return out, f"{record['actual_backend']} {record['fallback_reason']}"
    expected = blur(lambda x: x)[0]
    core.enable_backend("gpu")
    on_gpu(im.transpose(4)).load()
    with margin(1):
        short = blur()
    kept = blur()
    assert short[0] == kept[0] == expected
    print(short[1])
    print(kept[1])
"""


# Four threads short of device memory at once, under a limit 64 MB above the
# process's size: a buffer one thread could not make never reaches a later call
# unknown, and a write the runtime could not stage never loses the device. Every
# batch gives the CPU's bytes and the device is still in use afterwards. The
# pipelines are compiled first, on a small image (the same members): Mesa's software
# device ends the process when the other threads take the room a compilation found
# under the limit.
SHORT_ON_FOUR_THREADS = MARGIN + BACKEND + """
    import threading
    from zarvel_rs import _core_parallel as core
    def jobs_on(side):
        im = core.Image.frombytes("L", (side, side), bytes(range(256)) * (side * side // 256) + bytes(side * side % 256))
        return [lambda: im.rotate(180, 3), lambda: im.gaussian_blur(2), lambda: im.resize((side // 2, side // 2), 2),
                lambda: im.transpose(4)], im
    jobs, im = jobs_on(2000)
    expected = [job().tobytes_encoded("L", "raw", []) for job in jobs]
    core.enable_backend("gpu")
    for job in jobs_on(64)[0]:
        on_gpu(job()).load()
    first = backend(im)
    pinned = [[on_gpu(job()) for _ in range(2)] for job in jobs]
    wrong = []
    go = threading.Event()
    def run(i):
        go.wait()
        for job in pinned[i]:
            try:
                if job.tobytes_encoded("L", "raw", []) != expected[i]:
                    wrong.append(i)
            except Exception as e:
                wrong.append(repr(e))
    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    with margin(64):
        go.set()
        for t in threads:
            t.join()
    assert not wrong, wrong
    last = backend(im)
    assert last == first, last
    print(first)
"""

# The streaming executor short of device memory: jobs recorded under a limit 64 MB above the
# process's size, and a flight of eight drained under one 16 MB above it (its read-back buffer finds
# room or not, as the runtime's allocator already holds memory or not). Each job gives the CPU's
# bytes or a MemoryError, and the device is still in use afterwards, by batches and by a new executor.
STREAM_SHORT_OF_DEVICE_MEMORY = MARGIN + BACKEND + """
    from zarvel_rs import _core_parallel as core
    side = 2000
    big = core.Image.frombytes("L", (side, side), bytes(range(256)) * (side * side // 256) + bytes(side * side % 256))
    jobs = [lambda: big.transpose(4), lambda: big.crop((-7, -9, side - 100, side + 13)), lambda: core.ops_mirror(big)]
    expected = [job().tobytes_encoded("L", "raw", []) for job in jobs]
    core.enable_backend("gpu")
    first = backend(big, 3)
    short = 0
    def drain(executor):
        global short
        while True:
            try:
                done = executor.next_result()
            except MemoryError:
                short += 1
                return
            if done is None:
                return
            assert done[2].tobytes_encoded("L", "raw", []) == expected[done[1]], done[1]
    with margin(64):
        executor = core.GpuBatchExecutor(max_jobs=4, max_in_flight=2)
        for i, job in enumerate(jobs):
            try:
                executor.submit(job(), i)
            except MemoryError:
                short += 1
        drain(executor)
    recorded_short = short
    executor = core.GpuBatchExecutor(max_jobs=8, max_in_flight=1, gpu_bytes=1 << 30)
    for _ in range(8):
        executor.submit(jobs[0](), 0)
    with margin(16):
        drain(executor)
    fresh = core.GpuBatchExecutor(max_jobs=4, max_in_flight=2)
    fresh.submit(jobs[1](), 1)
    drain(fresh)
    last = backend(big, 3)
    assert last == first, last
    print(recorded_short > 0, last)
"""


# A thread short of device memory while another compiles: the runtime's error scopes are the
# device's, so the error of a read-back buffer the streaming executor could not make (a flight of
# four 3000 x 3000 "RGBA" jobs, recorded before a limit 100 MB above the process's size) must not
# land in the scope of a pipeline the other thread is compiling (a chain of first uses). The flight
# fails with MemoryError and the other thread's chain gives the CPU's bytes; had the flight gone on
# with a buffer that was never made, its submission would have ended the process. Mesa's software
# device makes a shader's machine code at its first dispatch, which its disk cache keeps: on a cold
# cache the chain's one submission takes 14 s here (with two rotations and a 5 x 5 kernel, over the
# 30 s after which a submission retires the device).
SHORT_WHILE_ANOTHER_COMPILES = MARGIN + BACKEND + """
    import threading, time
    from zarvel_rs import _core_parallel as core
    small = core.Image.frombytes("RGBA", (3, 2), bytes(range(24)))
    src = core.Image.frombytes("RGBA", (64, 48), bytes(i * 7 % 256 for i in range(64 * 48 * 4)))
    def chain():
        im = src
        for step in (lambda x: x.gaussian_blur(2), lambda x: x.box_blur(1), lambda x: x.median_filter(3),
                     lambda x: x.max_filter(5), lambda x: x.min_filter(3), lambda x: x.rank_filter(5, 3),
                     lambda x: x.resize((60, 40), 1), lambda x: x.resize((70, 50), 3), lambda x: x.resize((64, 48), 4),
                     lambda x: x.resize((50, 30), 5), lambda x: x.enhance_sharpness(1.5),
                     lambda x: x.enhance_brightness(1.2), lambda x: x.enhance_color(0.7), lambda x: x.transpose(2),
                     lambda x: x.kernel_filter([1.0] * 9, 9.0, 0.0, (3, 3)), lambda x: x.unsharp_mask(2, 150, 3)):
            im = step(im)
        return im
    expected = chain().tobytes_encoded("RGBA", "raw", [])
    core.enable_backend("gpu")
    first = backend(src)
    pinned = on_gpu(chain())
    executor = core.GpuBatchExecutor(max_jobs=4, max_in_flight=1, gpu_bytes=1 << 31, host_bytes=1 << 31)
    for i in range(4):
        executor.submit(small.crop((-1, -1, 2999, 2999)), i)
    compiled = []
    compiling = threading.Thread(target=lambda: compiled.append(pinned.tobytes_encoded("RGBA", "raw", [])))
    compiling.start()
    time.sleep(0.3)  # the chain's first uses take seconds to compile
    with margin(100):
        try:
            outcome = executor.next_result()
        except MemoryError:
            outcome = "MemoryError"
    compiling.join()
    assert compiled == [expected]
    last = backend(src)
    assert last == first, last
    print(outcome, last)
"""


# A long chain of mode changes (each splits the GPU's batch) on a thread with a small stack,
# the device and its pipelines started on the main thread: the CPU's bytes.
LONG_CHAIN_ON_A_SMALL_STACK = ON_GPU + """
    import threading
    from zarvel_rs import _core_parallel as core
    def chain():
        im = core.Image.new("RGB", (64, 48), (1, 2, 3))
        for _ in range(400):
            im = im.convert("L").convert("RGB")
        return im
    expected = chain().tobytes_encoded("RGB", "raw", [])
    core.enable_backend("gpu")
    on_gpu(chain()).load()
    threading.stack_size(256 << 10)
    out = []
    def run():
        core.set_pipeline_telemetry(True)
        out.append(on_gpu(chain()).tobytes_encoded("RGB", "raw", []) == expected)
        out.append(core.take_pipeline_telemetry()["actual_backend"])
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    print(*out)
"""

def skip_without_address_space_limits():
    """Skips where the test cannot set an address-space limit of its own."""
    if not sys.platform.startswith("linux"):
        pytest.skip("the address-space limit and /proc are Linux's")
    if resource.getrlimit(resource.RLIMIT_AS)[1] != resource.RLIM_INFINITY:
        pytest.skip("the hard address-space limit is set")


# The first call of each kind pays the device's compilation: each runs on the device with the
# CPU's bytes, whatever the host's load lends the driver, and the device works on afterwards.
FIRST_CALLS_OF_EACH_KIND = ON_GPU + """
    from zarvel_rs import _core_parallel as core
    im = core.Image.frombytes("L", (64, 64), bytes((i * 37 + 11) % 256 for i in range(64 * 64)))
    calls = [lambda: im.rotate(30.0, 2), lambda: im.kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0, (3, 3)),
             lambda: im.resize((50, 40), 3)]
    def evaluate(x):
        return x.tobytes_encoded(x.mode, "raw", [])
    expected = [evaluate(call()) for call in calls]
    core.enable_backend("gpu")
    core.set_pipeline_telemetry(True)
    for call, want in zip(calls, expected):
        got = evaluate(on_gpu(call()))
        record = core.take_pipeline_telemetry()
        print(got == want, record["actual_backend"], record["fallback_reason"])
    # Pinned, the host result takes the device's Duplicate pass.
    core.set_pipeline_telemetry(False)
    core.disable_backend("cpu")
    core.set_gpu_shader_coverage(True)
    pinned = im.gaussian_blur(100.0).lock_active_backend()
    print(evaluate(pinned) == evaluate(im.gaussian_blur(100.0)),
          [(c["variant_name"], c["dispatches"]) for c in core.take_gpu_shader_coverage()])
"""

# Rows run in a fresh process: whether each sets an address-space limit of its own, its script,
# and what the script prints where the device runs.
FRESH_PROCESS_ROWS = {
    "short of device memory": (True, SHORT_OF_DEVICE_MEMORY, "True gpu"),
    "short of device memory on four threads": (True, SHORT_ON_FOUR_THREADS, "gpu None"),
    "streaming short of device memory": (True, STREAM_SHORT_OF_DEVICE_MEMORY, "True gpu None"),
    "short of device memory while another thread compiles": (True, SHORT_WHILE_ANOTHER_COMPILES,
                                                             "MemoryError gpu None"),
    "a long chain of mode changes on a thread with a small stack": (False, LONG_CHAIN_ON_A_SMALL_STACK, "True gpu"),
    "first calls of each kind, then a pinned step": (False, FIRST_CALLS_OF_EACH_KIND,
                                                      "True gpu None\nTrue gpu None\nTrue gpu None\n"
                                                      "True [('DuplicateNativeBytes', 1)]"),
}


@pytest.mark.parametrize("where", ["here", "in forked children", "under an address-space limit",
                                   "short of host memory", "short of device memory", "short of device memory on four threads",
                                   "compiling without address space", "signalled in the first batch",
                                   "forked while another thread starts the device",
                                   "pinned, in forked children", "pinned, under an address-space limit",
                                   "threads read sizes while a log handler sleeps", "streaming short of device memory",
                                   "short of device memory while another thread compiles",
                                   "a long chain of mode changes on a thread with a small stack",
                                   "first calls of each kind, then a pinned step"])
def test_first_results_computed_on_the_gpu_equal_the_cpu(backends, where):
    need_runtime()
    core = backends
    if where == "in forked children":
        before, parent, after = run_fresh(FORKED_CHILD).stdout.splitlines()
        assert before == parent == "gpu None" or not device_required()
        assert after == "cpu GPU device unavailable: GPU runtime loaded by the parent process"
        return
    if where == "forked while another thread starts the device":
        run_fresh(FORKED_DURING_START_UP)
        return
    if where.startswith("pinned"):
        strict = "cpu exact host semantic control: GPU logical-mode operation contract is not proven"
        if where.endswith("limit"):
            hard = resource.getrlimit(resource.RLIMIT_AS)[1]
            if hard != resource.RLIM_INFINITY and hard < 400_000_000:
                pytest.skip("the hard address-space limit is below the test's")
            assert run_fresh(PINNED_HOST_RUN, "limit").stdout.splitlines() == [strict]
        else:
            assert run_fresh(PINNED_HOST_RUN, "fork").stdout.splitlines() == [strict, strict]
        return
    if where == "under an address-space limit":
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        if hard != resource.RLIM_INFINITY and hard < 300_000_000:
            pytest.skip("the hard address-space limit is below the test's")
        backend, reason = run_fresh(UNDER_A_LIMIT).stdout.strip().split(" ", 1)
        assert backend == "cpu"
        assert re.fullmatch(r"GPU device unavailable: address-space limit leaves \d+ MiB, "
                            r"a GPU start-up takes \d+ MiB", reason), reason
        return
    if where == "threads read sizes while a log handler sleeps":
        if run_fresh(SIZES_WHILE_LOGGING).stdout.strip() != "gpu":
            assert not device_required()
            pytest.skip("no GPU device")
        return
    if where == "signalled in the first batch":
        assert run_fresh(SIGNALLED).stdout.strip() == "gpu" or not device_required()
        return
    if where == "short of host memory":
        if not sys.platform.startswith("linux"):
            pytest.skip("the address-space limit and /proc are Linux's")
        actual = run_fresh(SHORT_OF_HOST_MEMORY).stdout.strip()
        assert actual == "gpu" or not device_required()
        return
    if where in FRESH_PROCESS_ROWS:
        limited, script, expected = FRESH_PROCESS_ROWS[where]
        if limited:
            skip_without_address_space_limits()
        assert run_fresh(script).stdout.strip() == expected or not device_required()
        return
    if where == "compiling without address space":
        skip_without_address_space_limits()
        actual = run_fresh(COMPILING_WITHOUT_ROOM).stdout.splitlines()
        assert actual == ["cpu exact host semantic control: GPU batch out of host memory", "gpu None"] \
            or not device_required()
        return
    expected = evaluate(core.ops_posterize(image(core, "RGB"), 3))
    core.enable_backend("gpu")
    core.disable_backend("cpu")
    pinned = core.ops_posterize(image(core, "RGB"), 3).lock_active_backend()
    core.enable_backend("cpu")
    core.set_pipeline_telemetry(True)
    assert evaluate(pinned) == expected
    actual = core.take_pipeline_telemetry()["actual_backend"]
    assert actual == "gpu" or not device_required()
