#!/usr/bin/env python3
"""One everyday job, end to end, next to pyvips and OpenCV: open a 5000 x 5000 RGB
uncompressed TIFF, crop 100 px off each edge, resize to 90 % with Lanczos, sharpen
with the 3 x 3 kernel, save as PNG at the default level.

Not a test. Needs numpy, opencv-python-headless, pyvips and pyvips-binary
(benchmark peers only, run as black boxes; a peer that is not installed is skipped):

    PYTHONPATH=build/dev/stage python bench/pipeline.py [repeats]

Each run is its own process, so the peak resident size (getrusage in the child)
belongs to one library; it includes the interpreter and the imports, whose size
is printed beside it. Times are wall seconds from open to the file written, the
best of the repeats; the peak is the largest seen. Ratios are ours / peer.
"""
import os
import resource
import struct
import subprocess
import sys
import tempfile
import time

SIZE = 5000
BORDER = 100
SCALE = 0.9
SHARPEN = [-2, -2, -2, -2, 32, -2, -2, -2, -2]  # divided by 16


def write_tiff(path):
    """Baseline uncompressed RGB TIFF, strips of 16 rows; photo-like content."""
    import numpy as np

    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:SIZE, 0:SIZE].astype(np.float32)
    planes = [128 + 90 * np.sin(x / (61 + 9 * c) + c) * np.cos(y / (47 + 5 * c) - c) + 0.004 * (x - y)
              for c in range(3)]
    img = np.stack(planes, axis=-1) + rng.normal(0, 4, (SIZE, SIZE, 3)).astype(np.float32)
    pixels = np.clip(img, 0, 255).astype(np.uint8).tobytes()
    rows_per_strip = 16
    strip_bytes = SIZE * 3 * rows_per_strip
    strips = (SIZE + rows_per_strip - 1) // rows_per_strip
    entries = 10
    ifd_at = 8
    extra = ifd_at + 2 + 12 * entries + 4
    bps_at = extra
    offsets_at = bps_at + 6
    counts_at = offsets_at + 4 * strips
    data_at = counts_at + 4 * strips
    offsets = [data_at + i * strip_bytes for i in range(strips)]
    counts = [min(strip_bytes, len(pixels) - i * strip_bytes) for i in range(strips)]

    def entry(tag, typ, count, value):
        return struct.pack("<HHII", tag, typ, count, value)

    head = b"II*\0" + struct.pack("<I", ifd_at) + struct.pack("<H", entries)
    head += entry(256, 4, 1, SIZE) + entry(257, 4, 1, SIZE) + entry(258, 3, 3, bps_at)
    head += entry(259, 3, 1, 1) + entry(262, 3, 1, 2) + entry(273, 4, strips, offsets_at)
    head += entry(277, 3, 1, 3) + entry(278, 4, 1, rows_per_strip) + entry(279, 4, strips, counts_at)
    head += entry(284, 3, 1, 1) + struct.pack("<I", 0)
    head += struct.pack("<3H", 8, 8, 8)
    head += struct.pack(f"<{strips}I", *offsets) + struct.pack(f"<{strips}I", *counts)
    assert len(head) == data_at
    with open(path, "wb") as f:
        f.write(head)
        f.write(pixels)


def run_ours(src, dst):
    from zarvel_rs import _core_parallel as core

    base = peak_mb()
    t0 = time.perf_counter()
    im = core.Image.open(src)
    w, h = SIZE - 2 * BORDER, SIZE - 2 * BORDER
    im = im.crop((BORDER, BORDER, BORDER + w, BORDER + h))
    im = im.resize((round(w * SCALE), round(h * SCALE)), 1)  # LANCZOS
    im = im.kernel_filter(SHARPEN, 16, 0, (3, 3))
    im.save(dst, "PNG")
    return time.perf_counter() - t0, base


def run_pyvips(src, dst):
    import pyvips

    base = peak_mb()
    t0 = time.perf_counter()
    im = pyvips.Image.new_from_file(src, access="sequential")
    w, h = SIZE - 2 * BORDER, SIZE - 2 * BORDER
    im = im.crop(BORDER, BORDER, w, h)
    im = im.resize(SCALE, kernel="lanczos3")
    mask = pyvips.Image.new_from_array([SHARPEN[0:3], SHARPEN[3:6], SHARPEN[6:9]], scale=16)
    im = im.conv(mask, precision="integer").cast("uchar")
    im.pngsave(dst, compression=6, filter="all")
    return time.perf_counter() - t0, base


def run_opencv(src, dst):
    import cv2
    import numpy as np

    base = peak_mb()
    t0 = time.perf_counter()
    im = cv2.imread(src, cv2.IMREAD_UNCHANGED)
    w, h = SIZE - 2 * BORDER, SIZE - 2 * BORDER
    im = im[BORDER:BORDER + h, BORDER:BORDER + w]
    im = cv2.resize(im, (round(w * SCALE), round(h * SCALE)), interpolation=cv2.INTER_LANCZOS4)
    im = cv2.filter2D(im, -1, np.array(SHARPEN, np.float32).reshape(3, 3) / 16)
    cv2.imwrite(dst, im, [cv2.IMWRITE_PNG_COMPRESSION, 6])
    return time.perf_counter() - t0, base


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


RUNNERS = {"ours": run_ours, "pyvips": run_pyvips, "opencv": run_opencv}


def child(name, src, dst):
    seconds, base = RUNNERS[name](src, dst)
    print(f"{seconds:.4f} {peak_mb():.1f} {base:.1f} {os.path.getsize(dst)}")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "in.tif")
        # In its own process too: a child inherits its parent's peak.
        subprocess.run([sys.executable, __file__, "--make", src], check=True)
        results = {}
        missing = set()
        for _ in range(repeats):
            for name in RUNNERS:
                if name in missing:
                    continue
                dst = os.path.join(d, f"out-{name}.png")
                run = subprocess.run([sys.executable, __file__, "--child", name, src, dst],
                                     capture_output=True, text=True)
                if run.returncode != 0 and name != "ours" and "ModuleNotFoundError" in run.stderr:
                    print(f"{name}: not installed, skipped")
                    missing.add(name)
                    continue
                run.check_returncode()
                out = run.stdout.split()
                t, peak, base, size = float(out[0]), float(out[1]), float(out[2]), int(out[3])
                old = results.get(name)
                results[name] = (min(t, old[0]) if old else t, max(peak, old[1]) if old else peak, base, size)
    print(f"load average at the end: {os.getloadavg()[0]:.2f}")
    print(f"{'library':8} {'seconds':>8} {'peak MB':>8} {'of which imports':>17} {'PNG bytes':>11}")
    for name, (t, peak, base, size) in results.items():
        print(f"{name:8} {t:8.2f} {peak:8.0f} {base:17.0f} {size:11}")
    t0, m0 = results["ours"][0], results["ours"][1]
    for name in ("pyvips", "opencv"):
        if name not in results:
            continue
        t, m = results[name][0], results[name][1]
        print(f"ours / {name:7} time {t0 / t:5.2f}  peak memory {m0 / m:5.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:5])
    elif len(sys.argv) > 1 and sys.argv[1] == "--make":
        write_tiff(sys.argv[2])
    else:
        main()
