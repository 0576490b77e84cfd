"""Throughput of the CPU kernels next to OpenCV and libvips on the same data, in one run.

Not a test. Needs numpy and opencv-python-headless; pyvips + pyvips-binary when
present (benchmark peers only, never dependencies of the package):

    PYTHONPATH=build/dev/stage python bench/peer_compare.py [repeats] [case-substrings,...]

Each table is measured twice, each time in a fresh process: pinned to one CPU
(our pool sizes itself from the affinity mask; OpenCV gets setNumThreads(1),
libvips VIPS_CONCURRENCY=1), then on every CPU the process may use. A ratio is
the peer's time divided by ours, so above 1.0 means we are faster; each time is the
median of rounds that call ours and the peers in turn. libvips runs
with its operation cache off and every result is copied to memory, so each
repeat does the whole work; our side evaluates the pending operation into
pixels. OpenCV's warpAffine and non-area resize do less work than ours (no
antialiasing, weights rounded to 1/32 or 1/2048): their columns show speed
only, not the same filter.
"""

import os
import statistics
import subprocess
import sys
import time


def photo(np, width, height, seed=1):
    """A smooth photo-like RGB image with some noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    base = np.stack([128 + 100 * np.sin(x / 97 + c) * np.cos(y / 71 - c) for c in range(3)], axis=-1)
    return np.clip(base + rng.normal(0, 6, base.shape), 0, 255).astype(np.uint8)


def run_table(threads, repeats, only):
    if threads == 1:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    # Every peer on as many threads as we have CPUs (under taskset, not the machine's count).
    os.environ["VIPS_CONCURRENCY"] = str(len(os.sched_getaffinity(0)))
    # numpy's BLAS threads would spin beside the timed loops (on the one CPU, too); none of
    # these cases calls into BLAS.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    import cv2
    import numpy as np
    try:
        import pyvips
        pyvips.cache_set_max(0)
    except ImportError:  # its columns stay empty
        pyvips = None

    from zarvel_rs import _core_parallel as core

    cv2.setNumThreads(1 if threads == 1 else len(os.sched_getaffinity(0)))

    def best(fn):
        fn()  # warm caches and coefficient tables
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        return min(times)

    def interleaved(*fns):
        """Each function's median time over `repeats` rounds that call them in turn (after a
        warm-up call each), so that a slow spell of the shared machine falls on all of them."""
        for fn in fns:
            fn()
        times = [[] for _ in fns]
        for _ in range(repeats):
            for fn, ts in zip(fns, times):
                start = time.perf_counter()
                fn()
                ts.append(time.perf_counter() - start)
        return [statistics.median(ts) for ts in times]

    def ours(mode, array, op):
        im = core.Image.frombytes(mode, (array.shape[1], array.shape[0]), array.tobytes())
        return lambda: op(im).load()

    def vips(array, fmt, op):
        if pyvips is None:
            return None
        bands = 1 if array.ndim == 2 else array.shape[2]
        im = pyvips.Image.new_from_memory(array.tobytes(), array.shape[1], array.shape[0], bands, fmt)
        return lambda: op(im).copy_memory()

    def cell(t):
        return f"{t * 1e3:9.1f}" if t else f"{'-':>9}"

    def ratio(peer, t):
        return f"{peer / t:7.2f}" if peer else f"{'-':>7}"

    print(f"\n{'case':<34} {'ours ms':>9} {'OpenCV':>9} {'libvips':>9} {'cv/ours':>7} {'vips/ours':>9}"
          f"   ({'1 thread' if threads == 1 else f'{len(os.sched_getaffinity(0))} CPUs'},"
          f" load {os.getloadavg()[0]:.1f})")

    def row(label, ours_fn, cv_fn, vips_fn):
        if only and not any(o in label for o in only.split(",")):
            return
        medians = iter(interleaved(*(f for f in (ours_fn, cv_fn, vips_fn) if f)))
        t = next(medians)
        c = next(medians) if cv_fn else None
        v = next(medians) if vips_fn else None
        print(f"{label:<34} {cell(t)} {cell(c)} {cell(v)} {ratio(c, t)} {ratio(v, t):>9}", flush=True)
        return t

    memory_bound_rows(np, cv2, core, row, ours, best, cell)

    filt = photo(np, 4000, 3000, seed=2)
    fh, fw = filt.shape[:2]
    row("median 3", ours("RGB", filt, lambda im: im.median_filter(3)),
        lambda: cv2.medianBlur(filt, 3), vips(filt, "uchar", lambda im: im.median(3)))

    big = photo(np, 4928, 3279)
    bh, bw = big.shape[:2]
    matrix = cv2.getRotationMatrix2D((bw / 2, bh / 2), 30, 1.0)
    # libvips maps input to output: the same turn about the centre, same output size.
    fwd = matrix
    for name, resample, cv_flag in [("bilinear", 2, cv2.INTER_LINEAR), ("bicubic", 3, cv2.INTER_CUBIC)]:
        interp = pyvips.Interpolate.new(name) if pyvips else None
        row(f"rotate 30 {name}", ours("RGB", big, lambda im, r=resample: im.rotate(30, r)),
            lambda f=cv_flag: cv2.warpAffine(big, matrix, (bw, bh), flags=f),
            vips(big, "uchar", lambda im, i=interp: im.affine([fwd[0, 0], fwd[0, 1], fwd[1, 0], fwd[1, 1]],
                                                                interpolate=i, oarea=[0, 0, bw, bh],
                                                                odx=fwd[0, 2], ody=fwd[1, 2])))
    # One and four bytes a pixel (our "RGBA" is sampled premultiplied, OpenCV's as stored).
    for mode, array in [("L", big[:, :, 1].copy()), ("RGBA", np.dstack([big, big[:, :, 1]]))]:
        row(f"rotate 30 bilinear {mode}", ours(mode, array, lambda im: im.rotate(30, 2)),
            lambda a=array: cv2.warpAffine(a, matrix, (bw, bh), flags=cv2.INTER_LINEAR), None)

    small = (852, 567)
    luma16 = (big[:, :, 1].astype(np.uint16) * 257)
    row("I;16 lanczos -> 852x567", ours("I;16", luma16, lambda im: im.resize(small, 1)),
        lambda: cv2.resize(luma16, small, interpolation=cv2.INTER_LANCZOS4),
        vips(luma16, "ushort", lambda im: im.resize(small[0] / bw, vscale=small[1] / bh, kernel="lanczos3")))
    lumaf = big[:, :, 1].astype(np.float32)
    row("F lanczos -> 852x567", ours("F", lumaf, lambda im: im.resize(small, 1)),
        lambda: cv2.resize(lumaf, small, interpolation=cv2.INTER_LANCZOS4),
        vips(lumaf, "float", lambda im: im.resize(small[0] / bw, vscale=small[1] / bh, kernel="lanczos3")))

    box = pyvips.Image.new_from_list([[1] * 11], scale=11) if pyvips else None
    row("box blur radius 5", ours("RGB", filt, lambda im: im.box_blur(5)),
        lambda: cv2.blur(filt, (11, 11)), vips(filt, "uchar", lambda im: im.convsep(box, precision="integer")))
    row("gaussian blur radius 2", ours("RGB", filt, lambda im: im.gaussian_blur(2)),
        lambda: cv2.GaussianBlur(filt, (0, 0), 2), vips(filt, "uchar", lambda im: im.gaussblur(2)))
    kernel = [1, 2, 1, 2, 4, 2, 1, 2, 1]
    mask = pyvips.Image.new_from_list([kernel[0:3], kernel[3:6], kernel[6:9]], scale=16) if pyvips else None
    row("3x3 convolution", ours("RGB", filt, lambda im: im.kernel_filter(kernel, 16, 0, (3, 3))),
        lambda: cv2.filter2D(filt, -1, np.array(kernel, np.float32).reshape(3, 3) / 16),
        vips(filt, "uchar", lambda im: im.conv(mask, precision="integer")))
    row("ROTATE_90", ours("RGB", big, lambda im: im.transpose(2)),
        lambda: cv2.rotate(big, cv2.ROTATE_90_COUNTERCLOCKWISE), vips(big, "uchar", lambda im: im.rot90()))
    for name, resample, interp, kern in [("bicubic", 3, cv2.INTER_CUBIC, "cubic"),
                                         ("bilinear", 2, cv2.INTER_LINEAR, "linear"),
                                         ("lanczos", 1, cv2.INTER_LANCZOS4, "lanczos3")]:
        row(f"RGB {name} -> 852x567", ours("RGB", big, lambda im: im.resize(small, resample)),
            lambda: cv2.resize(big, small, interpolation=interp),
            vips(big, "uchar", lambda im: im.resize(small[0] / bw, vscale=small[1] / bh, kernel=kern)))


def memory_bound_rows(np, cv2, core, row, ours, best, cell):
    """The operations whose cost is moving bytes, beside OpenCV, and the copy bandwidth of
    the same cores (numpy copies of the image, which run on one thread: the all-core figure
    is the sum of one copy per CPU, each of its own image, run at once by OpenCV's pool)."""
    rgb = photo(np, 4000, 3000, seed=3)
    other = photo(np, 4000, 3000, seed=4)
    n = rgb.nbytes
    target = np.empty_like(rgb)
    threads = len(os.sched_getaffinity(0))
    # Bandwidth of a copy that reads n and writes n bytes, spread over the cores by OpenCV.
    parts = np.array_split(rgb.reshape(-1), threads)
    outs = np.array_split(target.reshape(-1), threads)
    copy_into = best(lambda: [np.copyto(o, p) for o, p in zip(outs, parts)]) if threads == 1 else None
    if threads > 1:
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(threads) as pool:
            copy_into = best(lambda: list(pool.map(np.copyto, outs, parts)))
            copy_fresh = best(lambda: list(pool.map(np.copy, parts)))
    else:
        copy_fresh = best(lambda: rgb.copy())
    print(f"{'copy bandwidth':<34} into a preallocated array {2 * n / copy_into / 1e9:5.1f} GB/s"
          f" ({cell(copy_into).strip()} ms), into a fresh one {2 * n / copy_fresh / 1e9:5.1f} GB/s"
          f" ({cell(copy_fresh).strip()} ms)")

    def bound(label, ours_fn, cv_fn, moved):
        """A row plus the fraction of the copy bandwidth ours reaches moving `moved` bytes."""
        t = row(label, ours_fn, cv_fn, None)
        if t:
            print(f"{'':<34} {moved / t / (2 * n / copy_into):9.2f} of the copy bandwidth")

    rgba = np.dstack([rgb, other[:, :, 0]])
    table = [255 - (i % 256) for i in range(768)]
    lut = np.array(table, np.uint8).reshape(3, 256).T.reshape(1, 256, 3).copy()
    alpha = rgba[:, :, 3:4].astype(np.float32) / 255
    bound("ops_invert RGB", ours("RGB", rgb, core.ops_invert), lambda: cv2.bitwise_not(rgb), 2 * n)
    bound("FLIP_TOP_BOTTOM RGB", ours("RGB", rgb, lambda im: im.transpose(1)), lambda: cv2.flip(rgb, 0), 2 * n)
    bound("point 768-entry table", ours("RGB", rgb, lambda im: im.point(table)), lambda: cv2.LUT(rgb, lut), 2 * n)
    second = core.Image.frombytes("RGB", (4000, 3000), other.tobytes())
    bound("chops_add (1, 0)", ours("RGB", rgb, lambda im: core.chops_add(im, second, 1.0, 0)),
          lambda: cv2.add(rgb, other), 3 * n)
    bound("chops_multiply RGB", ours("RGB", rgb, lambda im: core.chops_multiply(im, second)),
          lambda: cv2.multiply(rgb, other, scale=1 / 255), 3 * n)
    row("image_blend alpha 0.3", ours("RGB", rgb, lambda im: core.image_blend(im, second, 0.3)),
        lambda: cv2.addWeighted(rgb, 0.7, other, 0.3, 0), None)
    row("convert L from RGB", ours("RGB", rgb, lambda im: im.convert("L")),
        lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY), None)
    row("convert YCbCr from RGB", ours("RGB", rgb, lambda im: im.convert("YCbCr")),
        lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2YCrCb), None)
    src = core.Image.frombytes("RGBA", (4000, 3000), rgba.tobytes())
    base = core.Image.frombytes("RGBA", (4000, 3000), np.dstack([other, rgb[:, :, 0]]).tobytes())

    class Wrapped:  # how the public layer hands images over
        def __init__(self, im):
            self._rust_image = im

    def paste():
        d = base.copy()
        d.paste(Wrapped(src), (0, 0), Wrapped(src))
        return d

    def cv_paste():
        return cv2.blendLinear(rgba, np.dstack([other, rgb[:, :, 0]]), alpha[:, :, 0], 1 - alpha[:, :, 0])

    row("paste RGBA with its alpha", lambda: paste().load(), cv_paste, None)
    row("unsharp_mask(2, 150, 0)", ours("RGB", rgb, lambda im: im.unsharp_mask(2, 150, 0)),
        lambda: cv2.addWeighted(rgb, 2.5, cv2.GaussianBlur(rgb, (0, 0), 2), -1.5, 0), None)


def drive(script, table):
    """Runs table(threads, repeats, only) of `script` in fresh processes: on one CPU, then on all."""
    if len(sys.argv) > 1 and sys.argv[1] == "--table":
        table(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
        return
    repeats = sys.argv[1] if len(sys.argv) > 1 else "5"
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    for threads in (1, 0):
        subprocess.run([sys.executable, script, "--table", str(threads), repeats, only], check=True)


if __name__ == "__main__":
    drive(__file__, run_table)
