"""GPU host plumbing next to the `wgpu` package on the same device (not a test).

With --ops it instead times the operations the GPU back end admits (the byte
operations, resizes by half, blurs, a 3x3 filter, median, sharpness, conversion to L
and to YCbCr, a point table, equalize and autocontrast, Add, getchannel and putalpha,
the single operations the native executors take: RGB crop, flip, mirror and ROTATE_90, a flip and an inversion of L,
a merge of three L bands, masked pastes, composites and alpha puts with an L image, and for comparison a
paste through an LA mask and a composite over a taller second image, which take the general path;
and the packed L routes: median, point table, nearest affine, bilinear and bicubic affine maps, sharpness, box and Gaussian blurs, a 5x5 kernel,
a 9x9 rank, a Pad with a resize, conversion to RGBA and colorize; a Reduce and an Expand of RGB on stored bytes)
on 4000x3000 RGB and RGBA images, and a crop, a nearest resize by half, the conversion to L and a
bilinear perspective map of a 4000x3000 "I;16" image: the GPU back end (first call and steady state), the CPU back
end on one thread and on all cores, and OpenCV where it has the operation, with
the fixed cost of a 1x1 batch:

    PYTHONPATH=build/tests/stage python bench/gpu_compare.py --ops [NAME...]

(NAME... keeps the cases whose names contain one of them, e.g. "rotate" "affine").
The same cases on the GPU's general path, without its native executors and packed
routes, come from a module built with them switched off:

    cmake -S . -B build/general -G Ninja -DZARVEL_GPU_NATIVE_EXECUTORS=OFF && cmake --build build/general --target _core_parallel
    PYTHONPATH=build/general/stage python bench/gpu_compare.py --ops [NAME...]

Runs bench/gpu_bench (device start-up, the 4000x3000 upload, copy and readback
round trips in the RGBA, expanded RGB and packed L transports, a raw 48 MB write,
copy and map, and the first-use compile of a five-binding shader), then does the
same raw write, copy and map with the `wgpu` package, and times the first
evaluation with "gpu" enabled in a fresh interpreter (milliseconds and peak RSS):

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target gpu_bench
    PYTHONPATH=build/tests/stage python bench/gpu_compare.py [build/bench/bench/gpu_bench]

With --stream it streams 64 RGB 1024x768 images through GpuBatchExecutor (read
back and resident, downloaded), next to the batch back end with "gpu" one image
at a time and the CPU back end on all cores, in images per second, with the peak
reserved bytes of the executor's stats():

    PYTHONPATH=build/tests/stage python bench/gpu_compare.py --stream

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


AFFINE = (0.9, 0.2, -100.0, -0.15, 0.95, 150.0)
PERSPECTIVE = (0.9, 0.1, 10.0, -0.05, 1.0, 20.0, 0.00002, 0.00001)
# Twice the source step: every sample lands half-way between pixels (exact on the device).
HALVING = (2.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0)
# --ops NAME...: only the cases whose names contain one of these.
ONLY = sys.argv[sys.argv.index("--ops") + 1:] if "--ops" in sys.argv else []


def thumbnail(im):
    im = im.copy()
    im.thumbnail((400, 300))
    return im


class Wrapped:
    """An image as the public layer hands it to paste and putalpha."""

    def __init__(self, im):
        self._rust_image = im


def put_alpha(im, alpha):
    """A pending copy of `im` given a constant alpha or an L image's (putalpha works in place)."""
    out = im.copy()
    out.putalpha_input(alpha)
    return out


def pasted(im, source, mask):
    """A pending copy of `im` with `source` pasted at the origin through `mask` (paste works in place)."""
    out = im.copy()
    out.paste(Wrapped(source), (0, 0), Wrapped(mask))
    return out


def byte_ops(threads):
    """One table: (case, cpu ms, gpu first ms, gpu steady ms, opencv ms) at `threads` CPUs (0: all)."""
    if threads == 1:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    import cv2

    from zarvel_rs import _core_parallel as core

    cv2.setNumThreads(1 if threads == 1 else os.cpu_count())
    rng = np.random.default_rng(1)

    def best(fn, repeats=3):
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        return min(times) * 1000

    def backend(names):
        for name in ("cpu", "gpu", "simd"):
            (core.enable_backend if name in names else core.disable_backend)(name)

    rows = []

    def measure(label, build, peer):
        """One row: the CPU back end, the GPU's first and steady calls, the peer."""
        if ONLY and not any(o in label for o in ONLY):
            return
        backend(("cpu",))
        cpu = best(lambda: build().load())
        backend(("gpu", "cpu"))
        start = time.perf_counter()
        build().load()
        first = (time.perf_counter() - start) * 1000
        rows.append((label, cpu, first, best(lambda: build().load()), best(peer) if peer else None))

    for mode, channels in (("RGB", 3), ("RGBA", 4)):
        a = rng.integers(0, 256, (3000, 4000, channels), dtype=np.uint8)
        b = rng.integers(0, 256, (3000, 4000, channels), dtype=np.uint8)
        im_a = core.Image.frombytes(mode, (4000, 3000), a.tobytes())
        im_b = core.Image.frombytes(mode, (4000, 3000), b.tobytes())
        luma = np.ascontiguousarray(a[:, :, 0])
        im_l = core.Image.frombytes("L", (4000, 3000), luma.tobytes())
        mask = rng.integers(0, 256, (3000, 4000), dtype=np.uint8)
        im_mask = core.Image.frombytes("L", (4000, 3000), mask.tobytes())
        im_mask_la = core.Image.frombytes("LA", (4000, 3000), np.dstack([mask, mask]).tobytes())
        im_b_taller = core.Image.frombytes(mode, (4000, 3001), np.concatenate([b, b[:1]]).tobytes())
        planes = [np.ascontiguousarray(a[:, :, c]) for c in range(3)]
        im_planes = [core.Image.frombytes("L", (4000, 3000), p.tobytes()) for p in planes]
        cases = [(name, lambda n=name: getattr(core, "chops_" + n)(im_a, im_b)) for name in
                 ("multiply", "screen", "darker", "lighter", "difference", "overlay", "hard_light", "soft_light",
                  "add_modulo", "subtract_modulo")]
        cases += [("blend 0.3", lambda: core.image_blend(im_a, im_b, 0.3)),
                  ("duplicate", lambda: core.chops_duplicate(im_a)),
                  ("multiply then screen", lambda: core.chops_screen(core.chops_multiply(im_a, im_b), im_b))]
        if mode == "RGB":
            table = [255 - i % 256 for i in range(768)]
            cases += [("resize 1/2 bilinear", lambda: im_a.resize((2000, 1500), 2, None, None)),
                      ("resize 1/2 lanczos", lambda: im_a.resize((2000, 1500), 1, None, None)),
                      ("filter 3x3", lambda: im_a.kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0, (3, 3))),
                      ("convert YCbCr", lambda: im_a.convert("YCbCr")),
                      ("autocontrast 2", lambda: core.ops_autocontrast(im_a, 2, None)),
                      ("posterize 3", lambda: core.ops_posterize(im_a, 3)),
                      ("solarize 128", lambda: core.ops_solarize(im_a, 128)),
                      ("gaussian blur 2", lambda: im_a.gaussian_blur(2)),
                      ("box blur 1", lambda: im_a.box_blur(1)),
                      ("median 3", lambda: im_a.median_filter(3)),
                      ("sharpness 2.0", lambda: im_a.enhance_sharpness(2.0)),
                      ("convert L", lambda: im_a.convert("L")),
                      ("point table", lambda: im_a.point(table)),
                      ("equalize", lambda: core.ops_equalize(im_a, None)),
                      ("rotate 30 bilinear expand", lambda: im_a.rotate(30, 2, True)),
                      ("rotate 30 nearest", lambda: im_a.rotate(30, 0)),
                      ("affine nearest", lambda: im_a.transform((4000, 3000), 0, AFFINE, 0, None)),
                      ("affine bilinear 1600x1500", lambda: im_a.transform((1600, 1500), 0, AFFINE, 2, None)),
                      ("perspective bilinear", lambda: im_a.transform((4000, 3000), 2, PERSPECTIVE, 2, None)),
                      # The per-pixel geometry route takes at most 2,581,110 output pixels.
                      ("perspective nearest 1600x1600", lambda: im_a.transform((1600, 1600), 2, PERSPECTIVE, 0, None)),
                      ("perspective halving bilinear 1600x1500",
                       lambda: im_a.transform((1600, 1500), 2, HALVING, 2, None)),
                      ("rotate 90", lambda: im_a.transpose(2)),
                      ("crop", lambda: im_a.crop((100, 100, 3900, 2900))),
                      ("flip", lambda: core.ops_flip(im_a)),
                      ("mirror", lambda: core.ops_mirror(im_a)),
                      ("flip L", lambda: core.ops_flip(im_l)),
                      ("invert L", lambda: core.ops_invert(im_l)),
                      # Packed L routes: one byte a pixel each way.
                      ("median 3 L", lambda: im_l.median_filter(3)),
                      ("point table L", lambda: im_l.point(table[:256])),
                      ("affine nearest L", lambda: im_l.transform((4000, 3000), 0, AFFINE, 0, None)),
                      ("affine bilinear 1600x1500 L", lambda: im_l.transform((1600, 1500), 0, AFFINE, 2, None)),
                      ("affine bicubic 1600x1500 L", lambda: im_l.transform((1600, 1500), 0, AFFINE, 3, None)),
                      # The whole source goes up for a small output: the upload's share.
                      ("affine bilinear 64x64 L", lambda: im_l.transform((64, 64), 0, AFFINE, 2, None)),
                      ("sharpness 2.0 L", lambda: im_l.enhance_sharpness(2.0)),
                      ("box blur 1 L", lambda: im_l.box_blur(1)),
                      ("gaussian blur 2 L", lambda: im_l.gaussian_blur(2)),
                      ("filter 5x5 L", lambda: im_l.kernel_filter([1] * 25, 25, 0, (5, 5))),
                      ("rank 9 L", lambda: im_l.rank_filter(9, 40)),
                      ("pad 2000x2000 bilinear L", lambda: core.ops_pad(im_l, (2000, 2000), 2, None, (0.5, 0.5))),
                      ("convert RGBA L", lambda: im_l.convert("RGBA")),
                      ("colorize L", lambda: core.ops_colorize(im_l, (10, 20, 30), (250, 200, 100), None, 0, 128, 255)),
                      # RGB triples up, the transport back; Expand moves stored bytes both ways.
                      ("reduce 2", lambda: im_a.reduce(2, None)),
                      ("expand 8", lambda: core.ops_expand(im_a, 8, 0)),
                      ("thumbnail 400x300", lambda: thumbnail(im_a)),
                      ("three point operations", lambda: core.ops_posterize(core.ops_invert(im_a).point(table), 3)),
                      ("add", lambda: core.chops_add(im_a, im_b, 1.0, 0)),
                      ("extract band", lambda: im_a.getchannel(1)),
                      ("putalpha", lambda: put_alpha(im_a, 77)),
                      ("merge 3 L", lambda: core.image_merge("RGB", [Wrapped(p) for p in im_planes]))]
        else:
            cases += [("alpha composite", lambda: core.image_alpha_composite(im_a, im_b))]
        # Stored bytes with an L mask; a paste through an LA mask, and a composite
        # over a second image of another size, take the transport words.
        cases += [("masked paste", lambda: pasted(im_a, im_b, im_mask)),
                  ("masked paste LA mask", lambda: pasted(im_a, im_b, im_mask_la)),
                  ("composite", lambda: core.image_composite(im_a, im_b, im_mask)),
                  ("composite, taller 2nd", lambda: core.image_composite(im_a, im_b_taller, im_mask)),
                  ("putalpha L image", lambda: put_alpha(im_a, Wrapped(im_mask)))]
        cv = {"multiply": lambda: cv2.multiply(a, b, scale=1 / 255), "darker": lambda: cv2.min(a, b),
              "lighter": lambda: cv2.max(a, b), "difference": lambda: cv2.absdiff(a, b),
              "blend 0.3": lambda: cv2.addWeighted(a, 0.7, b, 0.3, 0),
              "gaussian blur 2": lambda: cv2.GaussianBlur(a, (0, 0), 2), "box blur 1": lambda: cv2.blur(a, (3, 3)),
              "median 3": lambda: cv2.medianBlur(a, 3), "convert L": lambda: cv2.cvtColor(a, cv2.COLOR_RGB2GRAY),
              "point table": lambda: cv2.LUT(a, np.arange(255, -1, -1, dtype=np.uint8)),
              "resize 1/2 bilinear": lambda: cv2.resize(a, (2000, 1500), interpolation=cv2.INTER_LINEAR),
              "resize 1/2 lanczos": lambda: cv2.resize(a, (2000, 1500), interpolation=cv2.INTER_LANCZOS4),
              "filter 3x3": lambda: cv2.filter2D(a, -1, np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]], np.float32) / 16),
              "convert YCbCr": lambda: cv2.cvtColor(a, cv2.COLOR_RGB2YCrCb),
              "equalize": lambda: [cv2.equalizeHist(np.ascontiguousarray(a[:, :, c])) for c in range(3)],
              "rotate 30 bilinear expand": lambda: cv2.warpAffine(a, cv2.getRotationMatrix2D((2000, 1500), 30, 1),
                                                                  (4598, 4232), flags=cv2.INTER_LINEAR),
              "rotate 30 nearest": lambda: cv2.warpAffine(a, cv2.getRotationMatrix2D((2000, 1500), 30, 1),
                                                          (4000, 3000), flags=cv2.INTER_NEAREST),
              "affine nearest": lambda: cv2.warpAffine(a, np.array(AFFINE, np.float64).reshape(2, 3), (4000, 3000),
                                                       flags=cv2.INTER_NEAREST | cv2.WARP_INVERSE_MAP),
              "affine bilinear 1600x1500": lambda: cv2.warpAffine(
                  a, np.array(AFFINE, np.float64).reshape(2, 3), (1600, 1500), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP),
              "perspective bilinear": lambda: cv2.warpPerspective(
                  a, np.array(PERSPECTIVE + (1.0,), np.float64).reshape(3, 3), (4000, 3000),
                  flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP),
              "perspective nearest 1600x1600": lambda: cv2.warpPerspective(
                  a, np.array(PERSPECTIVE + (1.0,), np.float64).reshape(3, 3), (1600, 1600),
                  flags=cv2.INTER_NEAREST | cv2.WARP_INVERSE_MAP),
              "perspective halving bilinear 1600x1500": lambda: cv2.warpPerspective(
                  a, np.array(HALVING + (1.0,), np.float64).reshape(3, 3), (1600, 1500),
                  flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP),
              "rotate 90": lambda: cv2.rotate(a, cv2.ROTATE_90_COUNTERCLOCKWISE),
              "crop": lambda: a[100:2900, 100:3900].copy(), "flip": lambda: cv2.flip(a, 0),
              "mirror": lambda: cv2.flip(a, 1),
              "flip L": lambda: cv2.flip(luma, 0), "invert L": lambda: cv2.bitwise_not(luma),
              "median 3 L": lambda: cv2.medianBlur(luma, 3),
              "point table L": lambda: cv2.LUT(luma, np.arange(255, -1, -1, dtype=np.uint8)),
              "affine nearest L": lambda: cv2.warpAffine(luma, np.array(AFFINE, np.float64).reshape(2, 3), (4000, 3000),
                                                         flags=cv2.INTER_NEAREST | cv2.WARP_INVERSE_MAP),
              "affine bilinear 1600x1500 L": lambda: cv2.warpAffine(
                  luma, np.array(AFFINE, np.float64).reshape(2, 3), (1600, 1500),
                  flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP),
              "affine bilinear 64x64 L": lambda: cv2.warpAffine(
                  luma, np.array(AFFINE, np.float64).reshape(2, 3), (64, 64),
                  flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP),
              "affine bicubic 1600x1500 L": lambda: cv2.warpAffine(
                  luma, np.array(AFFINE, np.float64).reshape(2, 3), (1600, 1500),
                  flags=cv2.INTER_CUBIC | cv2.WARP_INVERSE_MAP),
              "box blur 1 L": lambda: cv2.blur(luma, (3, 3)),
              "gaussian blur 2 L": lambda: cv2.GaussianBlur(luma, (0, 0), 2),
              "filter 5x5 L": lambda: cv2.blur(luma, (5, 5)),
              "convert RGBA L": lambda: cv2.cvtColor(luma, cv2.COLOR_GRAY2RGBA),
              "reduce 2": lambda: cv2.resize(a, (2000, 1500), interpolation=cv2.INTER_AREA),
              "expand 8": lambda: cv2.copyMakeBorder(a, 8, 8, 8, 8, cv2.BORDER_CONSTANT, value=0),
              "thumbnail 400x300": lambda: cv2.resize(a, (400, 300), interpolation=cv2.INTER_AREA),
              "three point operations": lambda: cv2.LUT(a, np.arange(255, -1, -1, dtype=np.uint8)),
              "add": lambda: cv2.add(a, b), "extract band": lambda: cv2.extractChannel(a, 1),
              "merge 3 L": lambda: cv2.merge(planes), "masked paste": lambda: cv2.copyTo(b, mask, a.copy())}
        if ONLY:
            cases = [c for c in cases if any(o in c[0] for o in ONLY)]
        for name, build in cases:
            measure(f"{name} {mode}", build, cv.get(name))
    # 16-bit luma: the moves, a nearest resize, the conversion to L and a filtered perspective map.
    a16 = rng.integers(0, 65536, (3000, 4000), dtype=np.uint16)
    im_16 = core.Image.frombytes("I;16", (4000, 3000), a16.astype("<u2").tobytes())
    cases16 = [("crop", lambda: im_16.crop((100, 100, 3900, 2900)), lambda: a16[100:2900, 100:3900].copy()),
               ("resize 1/2 nearest", lambda: im_16.resize((2000, 1500), 0, None, None),
                lambda: cv2.resize(a16, (2000, 1500), interpolation=cv2.INTER_NEAREST)),
               ("convert L", lambda: im_16.convert("L"), None),
               ("perspective halving bilinear 1600x1500", lambda: im_16.transform((1600, 1500), 2, HALVING, 2, None),
                lambda: cv2.warpPerspective(a16, np.array(HALVING + (1.0,), np.float64).reshape(3, 3), (1600, 1500),
                                            flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP))]
    for name, build, peer in cases16:
        measure(f"{name} I;16", build, peer)
    backend(("gpu", "cpu"))
    tiny = core.Image.frombytes("RGB", (1, 1), b"abc")
    rows.append(("1x1 duplicate (fixed cost)", None, None, best(lambda: core.chops_duplicate(tiny).load(), 20), None))
    return rows


def ops_main():
    import json

    tables = {}
    for threads in (1, 0):
        out = subprocess.run([sys.executable, __file__, "--ops-table", str(threads), "--ops"] + ONLY,
                             capture_output=True, text=True, check=True).stdout
        tables[threads] = json.loads(out.splitlines()[-1])
    print(f"{'case':30s} {'cpu1':>8} {'cpuN':>8} {'gpu1st':>8} {'gpu':>8} {'cv N':>8} {'gpu/cpuN':>9} {'gpu/cv':>7}")
    for one, many in zip(tables[1], tables[0]):
        name, cpu1, _, _, _ = one
        _, cpun, first, gpu, cv = many

        def f(v):
            return f"{v:8.1f}" if v is not None else f"{'-':>8}"

        ratio = f"{gpu / cpun:9.2f}" if cpun else f"{'-':>9}"
        cv_ratio = f"{gpu / cv:7.2f}" if cv else f"{'-':>7}"
        print(f"{name:30s} {f(cpu1)} {f(cpun)} {f(first)} {f(gpu)} {f(cv)} {ratio} {cv_ratio}")


def stream_main():
    from zarvel_rs import _core_parallel as core

    rng = np.random.default_rng(3)
    images = [core.Image.frombytes("RGB", (1024, 768), rng.integers(0, 256, 1024 * 768 * 3, dtype=np.uint8).tobytes())
              for _ in range(64)]
    # RGBA copies, where a blur runs as a general stage of the stream
    rgba = {id(im): core.chops_duplicate(im.convert("RGBA")) for im in images}
    for im in rgba.values():
        im.load()
    class Held:  # what Image.paste takes
        def __init__(self, im):
            self._rust_image = im

    def pasted(im):
        out = im.copy()
        out.paste(Held(core.ops_invert(im.crop((0, 0, 512, 384)))), (256, 192))
        return out

    chains = {
        "invert, crop, mirror": lambda im: core.ops_invert(im).crop((8, 8, 1000, 760)).transpose(0),
        "invert, crop": lambda im: core.ops_invert(im).crop((8, 8, 1000, 760)),
        "gaussian blur 2": lambda im: im.gaussian_blur(2),
        "gaussian blur 2 (RGBA)": lambda im: rgba[id(im)].gaussian_blur(2),
        "median 3": lambda im: im.median_filter(3),
        "paste an inverted crop": pasted,
    }

    def backend(names):
        for name in ("cpu", "gpu", "simd"):
            (core.enable_backend if name in names else core.disable_backend)(name)

    def per_second(run):
        start = time.perf_counter()
        run()
        return len(images) / (time.perf_counter() - start)

    print(f"{'chain':24s} {'stream':>9} {'resident':>9} {'gpu batch':>9} {'cpu N':>9} {'peak gpu MB':>11} {'peak host MB':>12}")
    for name, chain in chains.items():
        peaks = [0, 0]

        def stream(resident):
            ex = core.GpuBatchExecutor()
            ex.set_resident_output(resident)
            done = 0
            for im in images:
                while True:
                    try:
                        ex.submit(chain(im))
                        break
                    except core.GpuBatchError as e:
                        if e.kind != "QueueFull":
                            raise
                        out = ex.next_result()[2]  # a full budget: take a result and try again
                        (out.download() if resident else out).load()
                        done += 1
                st = ex.stats()
                peaks[0], peaks[1] = max(peaks[0], st["gpu_bytes"]), max(peaks[1], st["host_bytes"])
            while (r := ex.next_result()) is not None:
                (r[2].download() if resident else r[2]).load()
                done += 1
            assert done == len(images)

        try:
            streamed = [per_second(lambda: stream(False)), per_second(lambda: stream(True))]
        except core.GpuBatchError as e:
            print(f"{name:24s} refused: {e}")
            streamed = None
        backend(("gpu", "cpu"))
        batch = per_second(lambda: [chain(im).load() for im in images])
        backend(("cpu",))
        cpu = per_second(lambda: [chain(im).load() for im in images])
        if streamed:
            print(f"{name:24s} {streamed[0]:9.1f} {streamed[1]:9.1f} {batch:9.1f} {cpu:9.1f} "
                  f"{peaks[0] / 2**20:11.1f} {peaks[1] / 2**20:12.1f}")
        else:
            print(f"{name:24s} {'-':>9} {'-':>9} {batch:9.1f} {cpu:9.1f}")


def main():
    if "--stream" in sys.argv:
        stream_main()
        return
    if "--ops-table" in sys.argv:
        import json

        print(json.dumps(byte_ops(int(sys.argv[sys.argv.index("--ops-table") + 1]))))
        return
    if "--ops" in sys.argv:
        ops_main()
        return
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
