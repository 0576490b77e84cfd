"""What the scripts that time our benchmarks beside OpenCV share (not a test).

Each script runs one of our bench binaries, which prints a line per case
(`name ms_one_thread ms_all_cores`), times the peer's calls on the same data and
prints the ratios: the peer's time over ours, so above 1.0 we are faster.
"""

import contextlib
import os
import subprocess
import tempfile
import time

import numpy as np

W, H = 4000, 3000


def best(fn, repeats=5):
    """The best of `repeats` timed calls after one warm-up, in milliseconds."""
    fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times) * 1000.0


def random_image(channels=3, seed=7):
    return np.random.default_rng(seed).integers(0, 256, size=(H, W, channels), dtype=np.uint8)


@contextlib.contextmanager
def raw_files(*arrays):
    """Each array's bytes in a temporary file; yields their paths."""
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for i, a in enumerate(arrays):
            path = os.path.join(tmp, f"{i}.raw")
            a.tofile(path)
            paths.append(path)
        yield paths


def run_bench(binary, *args):
    """Our bench binary's output, a list of split lines."""
    out = subprocess.run([binary, *args], check=True, capture_output=True, text=True).stdout
    return [line.split() for line in out.splitlines()]


def ours_times(binary, *args):
    """{case: (ms one thread, ms all cores)} from a binary printing `name one all` lines."""
    return {name: (float(one), float(every)) for name, one, every in run_bench(binary, *args)}


def cv2_times(fn):
    """The peer call's best time on one thread and on all cores."""
    import cv2

    cv2.setNumThreads(1)
    one = best(fn)
    cv2.setNumThreads(os.cpu_count() or 1)
    return one, best(fn)


def print_table(ours, peers, width=14):
    """Ours against the peer calls, case by case; cases without a peer show ours alone."""
    print(f"{'case':{width}} {'ours 1t':>9} {'cv2 1t':>9} {'ratio':>6}   {'ours all':>9} {'cv2 all':>9} {'ratio':>6}")
    for name, (one, every) in ours.items():
        if name not in peers:
            print(f"{name:{width}} {one:9.2f} {'-':>9} {'-':>6}   {every:9.2f}")
            continue
        p1, pa = cv2_times(peers[name])
        print(f"{name:{width}} {one:9.2f} {p1:9.2f} {p1 / one:6.2f}   {every:9.2f} {pa:9.2f} {pa / every:6.2f}")
