"""Drawing next to OpenCV on the same data (not a test).

Writes one 4000x3000 RGB image and a list of shapes, runs bench/draw_bench on them and
times cv2.fillPoly, cv2.ellipse, cv2.line and cv2.rectangle drawing the same shapes into
the same array, and ImageDraw.bitmap of a 1000 x 1000 "L" mask beside cv2.blendLinear on
the same region plus the copy of the whole image that our composition makes:

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target draw_bench
    python bench/draw_compare.py [[label=]build/bench/bench/draw_bench ...]

Each binary (several, say a build before and after a change, each with a label) and OpenCV
run in interleaved rounds, on one core and then on four (the binary under taskset, OpenCV
with the same affinity and thread count); within a round each side takes its best of five
calls, and each time shown is the median over the rounds. Ratios are
OpenCV's time over ours: above 1.0 we are faster. "batch" includes the copy of the image
that every evaluation makes; "canvas" draws on an existing canvas, as OpenCV does.
Rows without a peer (the bitmap font's getmask, and a cache-hit VekFont.load when the module
is importable) print their times alone.
"""

import math
import os
import statistics
import subprocess
import sys
import tempfile

import cv2
import numpy as np
from peers import H, W, best, random_image

BINARIES = [a.split("=", 1) if "=" in a else ["ours", a] for a in sys.argv[1:]] or [
    ["ours", "build/bench/bench/draw_bench"]]
COLOUR = (0xE0, 0x80, 0x20)
ROUNDS = 5


def shapes():
    rng = np.random.default_rng(11)
    out = []  # (case, kind, width, values)
    star = []
    for i in range(64):
        r = 1400 if i % 2 == 0 else 600
        a = 2 * math.pi * i / 64
        star += [int(2000 + r * math.cos(a)), int(1500 + r * math.sin(a))]
    out.append(("polygon_star", "poly", 0, star))
    for _ in range(200):
        out.append(("triangles_200", "poly", 0, [int(v) for v in rng.integers(0, [W, H] * 3)]))
    out.append(("ellipse_big", "ellipse", 0, [200, 150, 3800, 2850]))
    for _ in range(200):
        x, y = int(rng.integers(0, W - 400)), int(rng.integers(0, H - 300))
        out.append(("ellipses_200", "ellipse", 0, [x, y, x + int(rng.integers(20, 400)), y + int(rng.integers(20, 300))]))
    for _ in range(200):
        out.append(("wide_lines_200", "line", 15, [int(v) for v in rng.integers(0, [W, H] * 2)]))
    # Many short spans, then few long ones.
    for i in range(100):
        out.append(("rect_columns_100", "rect", 0, [10 + 39 * i, 50, 17 + 39 * i, 2949]))
    for i in range(100):
        out.append(("rect_rows_100", "rect", 0, [50, 10 + 29 * i, 2949, 17 + 29 * i]))
    out.append(("bitmap_L_1000", "bitmap", 0, [1500, 1000, 1000, 1000]))
    return out


def bitmap_peer(v):
    x, y, mw, mh = v
    rows, cols = np.mgrid[0:mh, 0:mw]
    m = ((7 * cols + 13 * rows) % 256).astype(np.float32) / 255.0
    ink = np.empty((mh, mw, 3), np.uint8)
    ink[:] = COLOUR

    def run(img):
        out = img.copy()
        region = out[y:y + mh, x:x + mw]
        region[:] = cv2.blendLinear(region, ink, 1.0 - m, m)
        return out

    return run


def peer(kind, width, v):
    if kind == "bitmap":
        return bitmap_peer(v)
    if kind == "poly":
        pts = np.array(v, dtype=np.int32).reshape(-1, 2)
        return lambda img: cv2.fillPoly(img, [pts], COLOUR)
    if kind == "ellipse":
        x0, y0, x1, y1 = v
        centre, axes = ((x0 + x1) // 2, (y0 + y1) // 2), ((x1 - x0) // 2, (y1 - y0) // 2)
        return lambda img: cv2.ellipse(img, centre, axes, 0, 0, 360, COLOUR, -1)
    if kind == "rect":
        return lambda img: cv2.rectangle(img, (v[0], v[1]), (v[2], v[3]), COLOUR, -1)
    return lambda img: cv2.line(img, (v[0], v[1]), (v[2], v[3]), COLOUR, width)


def pinned(n):
    """The first n cores this process may use, as a taskset list."""
    cores = sorted(os.sched_getaffinity(0))[:n]
    return cores, ",".join(map(str, cores))


def main():
    image = random_image()
    cases = {}
    allowed = os.sched_getaffinity(0)
    ours = {}  # (label, threads, case) -> [(batch, canvas) a round]
    theirs = {}  # (threads, case) -> [ms a round]
    with tempfile.TemporaryDirectory() as tmp:
        img_path, shape_path = os.path.join(tmp, "im.rgb"), os.path.join(tmp, "shapes.txt")
        with open(img_path, "wb") as f:
            f.write(image.tobytes())
        with open(shape_path, "w") as f:
            for case, kind, width, v in shapes():
                f.write(f"{case} {kind} {width} {len(v)} {' '.join(map(str, v))}\n")
                cases.setdefault(case, []).append(peer(kind, width, v))
        for _ in range(ROUNDS):
            for threads in (1, 4):
                cores, cpus = pinned(threads)
                for label, binary in BINARIES:
                    out = subprocess.run(["taskset", "-c", cpus, binary, img_path, shape_path], check=True,
                                         capture_output=True, text=True).stdout
                    for line in out.splitlines():
                        name, batch, canvas = line.split()
                        ours.setdefault((label, threads, name), []).append((float(batch), float(canvas)))
                os.sched_setaffinity(0, cores)
                cv2.setNumThreads(threads)
                for name, draws in cases.items():
                    work = image.copy()
                    theirs.setdefault((threads, name), []).append(best(lambda: [draw(work) for draw in draws]))
                os.sched_setaffinity(0, allowed)
    print(f"{'case':16} {'thr':>3} {'build':>8} {'ours batch':>10} {'ours canvas':>11} {'cv2':>9} "
          f"{'cv2/batch':>9} {'cv2/canvas':>10}")
    names = list(dict.fromkeys(name for _, _, name in ours))
    for name, threads, (label, _) in ((n, t, b) for n in names for t in (1, 4) for b in BINARIES):
        rounds = ours[(label, threads, name)]
        batch, canvas = (statistics.median(r[i] for r in rounds) for i in (0, 1))
        if name not in cases:
            print(f"{name:16} {threads:3} {label:>8} {batch:10.2f}")
            continue
        peer_ms = statistics.median(theirs[(threads, name)])
        print(f"{name:16} {threads:3} {label:>8} {batch:10.2f} {canvas:11.2f} {peer_ms:9.2f} "
              f"{peer_ms / batch:9.2f} {peer_ms / canvas:10.2f}")
    cache_hit_load()


def cache_hit_load():
    try:
        from zarvel_rs import _core_parallel as core
    except ImportError:
        return
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
    import make_vekfont_fixtures

    with tempfile.TemporaryDirectory() as tmp:
        path = str(make_vekfont_fixtures.write(tmp)["grey/sans12.met"])
        core.VekFont.load(path)
        print(f"{'vekfont_load_hit':16} {best(lambda: core.VekFont.load(path), 50):10.3f}")


if __name__ == "__main__":
    main()
