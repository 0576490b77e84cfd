"""Opening and saving JPEG and WebP through the module next to OpenCV's imdecode / imencode of
the same bytes, in one run: one table pinned to one CPU, one on every CPU the process may use.

Not a test. Needs numpy, opencv-python-headless, and Debian's cjpeg and cwebp for the files
(benchmark peers only, never dependencies of the package):

    PYTHONPATH=build/tests/stage python bench/codec_peer_compare.py [repeats] [case-substring]

Each table runs in a fresh process: pinned to one CPU (our pool sizes itself from the affinity
mask; OpenCV gets setNumThreads(1)), then on every CPU. Rounds of ours and the peer's are
interleaved and the medians compared; a ratio is the peer's time divided by ours, so above 1.0
means we are faster. The decoded pixels are checked equal to OpenCV's before timing.
"""

import io
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_compare import drive  # noqa: E402


def photo(np, width, height, seed=5):
    g = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = 128 + 60 * np.sin(x / 57.0) * np.cos(y / 43.0) + 0.01 * x - 0.01 * y
    img = np.stack([base, base * 0.8 + 20, 255 - base], axis=-1) + g.normal(0, 4.0, (height, width, 3))
    return np.clip(img, 0, 255).astype(np.uint8)


def files(np, tmp, rgb):
    h, w, _ = rgb.shape
    ppm = os.path.join(tmp, "photo.ppm")
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h) + rgb.tobytes())
    out = {}
    for name, args in [("JPEG baseline 4:2:0 q75", ["-quality", "75", "-sample", "2x2"]),
                       ("JPEG baseline 4:2:2 q75", ["-quality", "75", "-sample", "2x1"]),
                       ("JPEG grey q75", ["-quality", "75", "-grayscale"]),
                       ("JPEG 4:4:4 q95", ["-quality", "95", "-sample", "1x1"]),
                       ("JPEG progressive 4:2:0 q75", ["-quality", "75", "-sample", "2x2", "-progressive"])]:
        out[name] = subprocess.run(["cjpeg", "-dct", "int", *args, ppm], check=True, capture_output=True).stdout
    webp = os.path.join(tmp, "photo.webp")
    subprocess.run(["cwebp", "-quiet", "-q", "75", ppm, "-o", webp], check=True)
    with open(webp, "rb") as f:
        out["WebP lossy q75"] = f.read()
    subprocess.run(["cwebp", "-quiet", "-lossless", ppm, "-o", webp], check=True)
    with open(webp, "rb") as f:
        out["WebP lossless"] = f.read()
    return out


def run_table(threads, repeats, only):
    if threads == 1:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    import cv2
    import numpy as np

    from zarvel_rs import _core_parallel as core

    cv2.setNumThreads(1 if threads == 1 else len(os.sched_getaffinity(0)))

    def medians(ours, peer):
        ours(), peer()  # warm caches and tables
        a, b = [], []
        for _ in range(repeats):
            for fn, times in ((ours, a), (peer, b)):
                start = time.perf_counter()
                fn()
                times.append(time.perf_counter() - start)
        return statistics.median(a), statistics.median(b)

    print(f"\n{'case (4000x3000 RGB)':<30} {'ours ms':>9} {'OpenCV ms':>10} {'ratio':>7}"
          f"   ({'1 thread' if threads == 1 else f'{len(os.sched_getaffinity(0))} CPUs'},"
          f" load {os.getloadavg()[0]:.1f})")

    def row(label, ours, peer):
        if only and only not in label:
            return
        t, c = medians(ours, peer)
        print(f"{label:<30} {t * 1e3:9.1f} {c * 1e3:10.1f} {c / t:7.2f}", flush=True)

    rgb = photo(np, 4000, 3000)
    with tempfile.TemporaryDirectory() as tmp:
        data = files(np, tmp, rgb)
    for label, blob in data.items():
        grey = "grey" in label

        def ours(blob=blob):
            return core.Image.open(io.BytesIO(blob)).load()

        def peer(blob=blob, flag=cv2.IMREAD_GRAYSCALE if grey else cv2.IMREAD_COLOR):
            return cv2.imdecode(np.frombuffer(blob, np.uint8), flag)

        im = core.Image.open(io.BytesIO(blob))
        got = np.frombuffer(im.tobytes_encoded(im.mode, "raw", []), np.uint8).reshape(peer().shape)
        if not np.array_equal(got, peer() if grey else peer()[:, :, ::-1]):
            print(f"{label}: pixels differ from OpenCV's")
        row(f"decode {label}", ours, peer)

    im = core.Image.frombytes("RGB", (4000, 3000), rgb.tobytes())
    bgr = np.ascontiguousarray(rgb[:, :, ::-1])
    params = [cv2.IMWRITE_JPEG_QUALITY, 75, cv2.IMWRITE_JPEG_SAMPLING_FACTOR, cv2.IMWRITE_JPEG_SAMPLING_FACTOR_420]

    def save():
        sink = io.BytesIO()
        im.save(sink, "JPEG")
        return sink.getvalue()

    row("encode JPEG q75 4:2:0", save, lambda: cv2.imencode(".jpg", bgr, params))


if __name__ == "__main__":
    drive(__file__, run_table)
