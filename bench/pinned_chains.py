#!/usr/bin/env python3
"""What evaluating a pinned graph costs against its depth: each chain is built unpinned (every
step read as it is made, and the last one's size asked), pinned to the one back end named and
evaluated, in a fresh process per row; printed are the seconds of asking the pin's size, of its
evaluation, and the memory above the pin. Both should grow linearly with the depth, as the
unpinned evaluation does (the ratio column: this row's time over the previous row's, about the
depths' ratio, 2).

Not a test:

    PYTHONPATH=build/tests/stage python bench/pinned_chains.py [simd|gpu|cpu] [depths...]

- blend: x = image_blend(x, previous, 0.5) on 24 x 18 RGB;
- merge: x = image_merge("RGB", x's own three bands);
- spread: x = x.effect_spread(1), 100,000 steps by default, its peak memory.
"""

import subprocess
import sys
import textwrap

ROW = """
import resource, time
from zarvel_rs import _core_parallel as core
class Band:
    def __init__(self, im):
        self._rust_image = im
def kib():
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
x = before = core.Image.frombytes("RGB", (24, 18), bytes(i * 7 % 256 for i in range(24 * 18 * 3)))
for _ in range({depth}):
    {step}
x.size  # the unpinned image answers it (a blend's or a merge's size only its result tells)
for name in ("cpu", "gpu", "simd"):
    (core.enable_backend if name == {backend!r} else core.disable_backend)(name)
pinned = x.lock_active_backend()
open("/proc/self/clear_refs", "w").write("5")
start = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmRSS:"))
t = time.perf_counter()
pinned.size
size = time.perf_counter() - t
t = time.perf_counter()
pinned.tobytes_unpacked()
print(size, time.perf_counter() - t, (kib() - start) / 1024)
"""

STEPS = {
    "blend": ("x, before = core.image_blend(x, before, 0.5), x", (1000, 2000, 4000)),
    "merge": ("x = core.image_merge('RGB', [Band(x.getchannel(c)) for c in range(3)])", (1000, 2000)),
    "spread": ("x = x.effect_spread(1)", (100_000,)),
}


def main():
    backend = sys.argv[1] if len(sys.argv) > 1 else "simd"
    depths = tuple(int(a) for a in sys.argv[2:])
    print(f"{'chain':8} {'depth':>7} {'size s':>8} {'eval s':>8} {'ratio':>6} {'MB':>8}")
    for name, (step, default) in STEPS.items():
        last = None
        for depth in depths or default:
            code = textwrap.dedent(ROW).format(depth=depth, step=step, backend=backend)
            out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=1800)
            if out.returncode != 0:
                print(f"{name:8} {depth:>7} failed: {out.stderr.strip().splitlines()[-1]}")
                continue
            size, seconds, mb = (float(v) for v in out.stdout.split()[-3:])
            ratio = f"{seconds / last:6.1f}" if last else " " * 6
            print(f"{name:8} {depth:>7} {size:8.3f} {seconds:8.3f} {ratio} {mb:8.1f}")
            last = seconds


if __name__ == "__main__":
    main()
