"""GPU host plumbing next to the `wgpu` package on the same device (not a test).

Runs bench/gpu_bench (device start-up, the 4000x3000 upload, copy and readback
round trips in the RGBA, expanded RGB and packed L transports, a raw 48 MB write,
copy and map, and the first-use compile of a five-binding shader), then does the
same raw write, copy and map with the `wgpu` package, and times the first
evaluation with "gpu" enabled in a fresh interpreter (milliseconds and peak RSS):

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target gpu_bench
    PYTHONPATH=build/tests/stage python bench/gpu_compare.py [build/bench/bench/gpu_bench]

lavapipe is a software device: the ratios (ours / wgpu, below 1.0 we are faster)
are reported with no goal.
"""

import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import wgpu
import wgpu.utils

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/gpu_bench"
LIBRARY = os.path.join(os.path.dirname(wgpu.__file__), "resources", "libwgpu_native-release.so")
BYTES = 4000 * 3000 * 4


def ours():
    out = subprocess.run([BINARY, LIBRARY], capture_output=True, text=True, check=True).stdout
    return {name: float(value) for name, value in (line.split() for line in out.splitlines())}


def best_ms(f, repeats=5):
    f()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        best = min(best, (time.perf_counter() - start) * 1000)
    return best


def wgpu_raw_round_trip():
    device = wgpu.utils.get_default_device()
    data = np.random.default_rng(1).integers(0, 256, BYTES, dtype=np.uint8)
    work = device.create_buffer(size=BYTES, usage=wgpu.BufferUsage.STORAGE | wgpu.BufferUsage.COPY_DST
                                | wgpu.BufferUsage.COPY_SRC)
    staging = device.create_buffer(size=BYTES, usage=wgpu.BufferUsage.MAP_READ | wgpu.BufferUsage.COPY_DST)

    def once():
        device.queue.write_buffer(work, 0, data)
        encoder = device.create_command_encoder()
        encoder.copy_buffer_to_buffer(work, 0, staging, 0, BYTES)
        device.queue.submit([encoder.finish()])
        staging.map_sync(wgpu.MapMode.READ)
        staging.read_mapped()
        staging.unmap()

    return best_ms(once)


def first_evaluation():
    """Milliseconds of the first evaluation with "gpu" enabled, and the peak RSS in MB."""
    code = textwrap.dedent("""
        import time
        from zarvel_rs import _core_parallel as core
        im = core.Image.frombytes("RGB", (64, 64), bytes(64 * 64 * 3))
        core.enable_backend("gpu")
        start = time.perf_counter()
        core.ops_invert(im).tobytes_encoded("RGB", "raw", [])
        ms = (time.perf_counter() - start) * 1000
        # The peak of this process image (getrusage would keep the parent's across exec).
        hwm = next(line for line in open("/proc/self/status") if line.startswith("VmHWM:"))
        print(ms, int(hwm.split()[1]) / 1024)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), float(out[1])


def main():
    mine = ours()
    peer = wgpu_raw_round_trip()
    for name, ms in mine.items():
        print(f"{name:36s} {ms:9.2f}")
    print(f"{'wgpu raw_write_copy_map_48mb':36s} {peer:9.2f}")
    print(f"{'ratio ours / wgpu (raw round trip)':36s} {mine['raw_write_copy_map_48mb'] / peer:9.2f}")
    ms, rss = first_evaluation()
    print(f"{'first evaluation, gpu enabled (ms)':36s} {ms:9.2f}")
    print(f"{'first evaluation peak RSS (MB)':36s} {rss:9.1f}")
    print("(before the device-start mend the first evaluation also paid device_start and its RSS above)")


if __name__ == "__main__":
    main()
