"""What pinned device work costs as the dispatches are cut into bands (not a test).

Each row runs in a fresh process with only "gpu" enabled and the work pinned:

- small: the best of 200 reads of an inverted 64 x 64 "L" image (the cost a
  dispatch carries whatever its size);
- chain: the best of 20 reads of ten inversions of a 256 x 256 "RGB" image;
- resize: a 2048 x 2048 "RGB" image resized bicubic to 4000 x 4000 (a dispatch
  far past one submission's budget on a software device), best of 3;
- exit: the seconds an exit waits when it comes one second into that resize,
  run by a daemon thread.

    PYTHONPATH=build/tests/stage python bench/gpu_bands.py [ROW...]
"""

import os
import subprocess
import sys
import textwrap
import time

PRELUDE = """
import threading, time
from zarvel_rs import _core_parallel as core
core.enable_backend("gpu")
def on_gpu(image):
    core.disable_backend("cpu")
    try:
        return image.lock_active_backend()
    finally:
        core.enable_backend("cpu")
def best(n, call):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
    return min(times)
"""

ROWS = {
    "small": """
        im = core.Image.frombytes("L", (64, 64), bytes(range(256)) * 16)
        on_gpu(core.chops_invert(im)).load()
        print(f"{best(200, lambda: on_gpu(core.chops_invert(im)).load()) * 1e3:.3f} ms")
    """,
    "chain": """
        im = core.Image.frombytes("RGB", (256, 256), bytes(range(256)) * 768)
        def chain():
            x = im
            for _ in range(10):
                x = core.chops_invert(x)
            on_gpu(x).load()
        chain()
        print(f"{best(20, chain) * 1e3:.3f} ms")
    """,
    "resize": """
        on_gpu(core.Image.new("RGB", (64, 64), (1, 2, 3)).resize((125, 125), 3)).load()
        im = core.Image.frombytes("RGB", (2048, 2048), bytes(range(256)) * (2048 * 2048 * 3 // 256))
        print(f"{best(3, lambda: on_gpu(im.resize((4000, 4000), 3)).load()):.2f} s")
    """,
    "exit": """
        on_gpu(core.Image.new("RGB", (64, 64), (1, 2, 3)).resize((125, 125), 3)).load()
        im = core.Image.frombytes("RGB", (2048, 2048), bytes(range(256)) * (2048 * 2048 * 3 // 256))
        threading.Thread(target=lambda: on_gpu(im.resize((4000, 4000), 3)).load(), daemon=True).start()
        time.sleep(1)
        print(time.monotonic())
    """,
}


def main():
    names = sys.argv[1:] or list(ROWS)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for name in names:
        code = PRELUDE + textwrap.dedent(ROWS[name])
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
        ended = time.monotonic()
        if done.returncode != 0 and name != "exit":
            print(f"{name:8} failed: {done.stderr.strip().splitlines()[-1:]}")
            continue
        out = done.stdout.split()
        if name == "exit":
            print(f"{name:8} {ended - float(out[-1]):.2f} s")
        else:
            print(f"{name:8} {' '.join(out)}")


if __name__ == "__main__":
    main()
