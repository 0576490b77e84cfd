"""The SIMD back end next to OpenCV on the same data (not a test).

Writes one 4000x3000 RGB image, runs bench/simd_bench on it and times the matching
OpenCV calls on the same array, on one thread and on all cores:

    cmake -S . -B build/bench -DZARVEL_BENCH=ON -DZARVEL_PYTHON=OFF && cmake --build build/bench --target simd_bench
    python bench/simd_compare.py [build/bench/bench/simd_bench]

Ratios are the peer's time over the SIMD back end's: above 1.0 SIMD is faster. The
operation table lists only what the SIMD back end admits, each with the CPU back end's
time beside it (one thread and all cores); it grows as adapters are registered. The
resampling rows run on the 4928x3279 inputs of bench/peer_compare.py; OpenCV's and
libvips' downscales use other kernels, so their columns show speed only. libvips
(pyvips, optional) is timed with its concurrency set to one thread and to every CPU.
"""

import math
import os
import sys

import cv2
import numpy as np
from peers import H, best, cv2_times, random_image, raw_files, run_bench

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/simd_bench"


def vips_times(make):
    """libvips' best time on one thread and on every CPU, or None without pyvips."""
    try:
        import pyvips
    except ImportError:
        return None
    pyvips.cache_set_max(0)
    fn = make(pyvips)
    times = []
    for n in (1, os.cpu_count() or 1):
        pyvips.vips_lib.vips_concurrency_set(n)
        times.append(best(fn))
    return tuple(times)


def resampling_peers():
    """OpenCV calls for the resampling rows, and libvips' times beside them."""
    rng = np.random.default_rng(4)
    big = rng.integers(0, 256, size=(3279, 4928, 3), dtype=np.uint8)
    small_img = rng.integers(0, 256, size=(567, 852, 3), dtype=np.uint8)
    luma16 = rng.integers(0, 65536, size=(3279, 4928), dtype=np.uint16)
    lumaf = luma16.astype(np.float32) / 255.0
    small, full = (852, 567), (4928, 3279)
    peers = {
        "resize_nearest": lambda: cv2.resize(big, small, interpolation=cv2.INTER_NEAREST),
        "resize_bilinear": lambda: cv2.resize(big, small, interpolation=cv2.INTER_LINEAR),
        "resize_bicubic": lambda: cv2.resize(big, small, interpolation=cv2.INTER_CUBIC),
        "resize_lanczos": lambda: cv2.resize(big, small, interpolation=cv2.INTER_LANCZOS4),
        "resize_up_bilinear": lambda: cv2.resize(small_img, full, interpolation=cv2.INTER_LINEAR),
        "resize_up_nearest": lambda: cv2.resize(small_img, full, interpolation=cv2.INTER_NEAREST),
        "resize_box_lanczos": lambda: cv2.resize(big[50:3200, 100:4800], small, interpolation=cv2.INTER_LANCZOS4),
        "resize_i16_lanczos": lambda: cv2.resize(luma16, small, interpolation=cv2.INTER_LANCZOS4),
        "resize_f_lanczos": lambda: cv2.resize(lumaf, small, interpolation=cv2.INTER_LANCZOS4),
        "resize_i16_up_nearest": lambda: cv2.resize(luma16[:567, :852], full, interpolation=cv2.INTER_NEAREST),
        "resize_f_up_nearest": lambda: cv2.resize(lumaf[:567, :852], full, interpolation=cv2.INTER_NEAREST),
        "reduce2": lambda: cv2.resize(big, (2464, 1640), interpolation=cv2.INTER_AREA),
        "reduce3": lambda: cv2.resize(big, (1643, 1093), interpolation=cv2.INTER_AREA),
        "thumbnail640": lambda: cv2.resize(big, (640, 426), interpolation=cv2.INTER_AREA),
    }

    def vips(array, fmt, op):
        def make(pyvips):
            bands = 1 if array.ndim == 2 else array.shape[2]
            im = pyvips.Image.new_from_memory(array.tobytes(), array.shape[1], array.shape[0], bands, fmt)
            return lambda: op(im).copy_memory()
        return make

    sx, sy = 852 / 4928, 567 / 3279
    VIPS.update({
        "resize_nearest": vips(big, "uchar", lambda im: im.resize(sx, vscale=sy, kernel="nearest")),
        "resize_bilinear": vips(big, "uchar", lambda im: im.resize(sx, vscale=sy, kernel="linear")),
        "resize_bicubic": vips(big, "uchar", lambda im: im.resize(sx, vscale=sy, kernel="cubic")),
        "resize_lanczos": vips(big, "uchar", lambda im: im.resize(sx, vscale=sy, kernel="lanczos3")),
        "resize_up_bilinear": vips(small_img, "uchar", lambda im: im.resize(1 / sx, vscale=1 / sy, kernel="linear")),
        "resize_i16_lanczos": vips(luma16, "ushort", lambda im: im.resize(sx, vscale=sy, kernel="lanczos3")),
        "resize_f_lanczos": vips(lumaf, "float", lambda im: im.resize(sx, vscale=sy, kernel="lanczos3")),
        "reduce2": vips(big, "uchar", lambda im: im.shrink(2, 2)),
        "reduce3": vips(big, "uchar", lambda im: im.shrink(3, 3)),
        "thumbnail640": vips(big, "uchar", lambda im: im.thumbnail_image(640)),
    })
    return peers


VIPS = {}


def drawing_peers(image):
    """cv2.fillPoly, cv2.ellipse and cv2.line drawing the shapes of simd_bench's drawing rows
    (the same generator) on a copy of the image, as each of our batches draws on its own copy."""
    state = 11

    def nxt(n):
        nonlocal state
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        return state % n

    h, w = image.shape[:2]
    colour = (0xE0, 0x80, 0x20)
    star = []
    for i in range(64):
        r, a = (1400 if i % 2 == 0 else 600), 2 * 3.141592653589793 * i / 64
        star.append((int(2000 + r * math.cos(a)), int(1500 + r * math.sin(a))))
    triangles = [np.array([(nxt(w), nxt(h)) for _ in range(3)], np.int32) for _ in range(200)]
    ellipses = []
    for _ in range(100):
        x, y = nxt(w - 400), nxt(h - 300)
        x1, y1 = x + 20 + nxt(380), y + 20 + nxt(280)
        ellipses.append((((x + x1) // 2, (y + y1) // 2), ((x1 - x) // 2, (y1 - y) // 2)))
    lines = [(nxt(w), nxt(h), nxt(w), nxt(h)) for _ in range(200)]

    def on_copy(draw):
        def run():
            work = image.copy()
            draw(work)
        return run

    big = ((2000, 1500), (1800, 1350))
    return {
        "draw_polygon_star": on_copy(lambda im: cv2.fillPoly(im, [np.array(star, np.int32)], colour)),
        "draw_triangles_200": on_copy(lambda im: [cv2.fillPoly(im, [t], colour) for t in triangles]),
        "draw_ellipse_big": on_copy(lambda im: cv2.ellipse(im, *big, 0, 0, 360, colour, -1)),
        "draw_ellipses_100": on_copy(lambda im: [cv2.ellipse(im, c, a, 0, 0, 360, colour, -1) for c, a in ellipses]),
        "draw_wide_lines_200": on_copy(lambda im: [cv2.line(im, (x0, y0), (x1, y1), colour, 15)
                                                   for x0, y0, x1, y1 in lines]),
        "draw_lines_200": on_copy(lambda im: [cv2.line(im, (x1, y0), (x0, y1), colour, 1) for x0, y0, x1, y1 in lines]),
    }


def main():
    image = random_image()
    other = random_image(seed=11)
    uniform = np.full_like(image, 77)
    lut = (255 - np.arange(256)).astype(np.uint8)
    lut3 = np.stack([((np.arange(256) * (c + 1)) ^ 0x35) & 0xFF for c in range(3)], axis=1).astype(np.uint8)
    lut3 = lut3.reshape(256, 1, 3)
    affine = ((5 + 2 * np.arange(256)) & 0xFF).astype(np.uint8)
    mask = np.full_like(image, 0xE0)
    dst = np.empty_like(image)
    x = 255 - np.arange(256)
    x = x & 0xE0
    fold = np.where(x >= 128, 255 - x, x).astype(np.uint8)
    solarize = np.where(np.arange(256) >= 128, 255 - np.arange(256), np.arange(256)).astype(np.uint8)
    grey3 = cv2.cvtColor(cv2.cvtColor(image, cv2.COLOR_RGB2GRAY), cv2.COLOR_GRAY2RGB)
    h, w = image.shape[:2]
    turn = cv2.getRotationMatrix2D((w / 2, h / 2), 30, 1)
    big = (int(np.ceil(w * np.cos(np.pi / 6) + h / 2)), int(np.ceil(w / 2 + h * np.cos(np.pi / 6))))
    turn_big = turn.copy()
    turn_big[:, 2] += ((big[0] - w) / 2, (big[1] - h) / 2)
    inverse = cv2.WARP_INVERSE_MAP
    shear = np.array([[0.9, 0.1, 10], [-0.1, 0.9, 20]])
    scale = np.array([[1.1, 0, 5], [0, 1.1, 5]])
    tilt = np.array([[1, 0.05, 0], [0.02, 1, 0], [1e-5, 1e-5, 1]])
    corners = np.float32([[0, 0], [w, 0], [w, h], [0, h]])
    quad = cv2.getPerspectiveTransform(corners, np.float32([[0, 0], [3900, 100], [4000, 2900], [100, 3000]]))
    # The mesh as remap tables, built once: each 4 x 4 box reads a slightly larger quad.
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32) + 0.5
    map_x, map_y = xs * 1.01 - 20, ys * 1.01 - 10
    lumaf4 = (image[:, :, 0] & 0x3F).astype(np.float32)  # the "F" rows' image, as one float plane
    peers = {
        "copy": lambda: np.copyto(dst, image),
        "gather_band1": lambda: cv2.extractChannel(image, 1),
        "put_alpha": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2RGBA),
        "uniform_test": lambda: cv2.countNonZero(cv2.absdiff(uniform, 77).reshape(H, -1)) == 0,
        "invert": lambda: cv2.bitwise_not(image),
        "flip": lambda: cv2.flip(image, 0),
        "posterize": lambda: cv2.bitwise_and(image, mask),
        "solarize": lambda: cv2.LUT(image, solarize),
        "lut": lambda: cv2.LUT(image, lut),
        "lut3": lambda: cv2.LUT(image, lut3),
        "lut_affine": lambda: cv2.LUT(image, affine),
        "autocontrast": lambda: cv2.normalize(image, None, 0, 255, cv2.NORM_MINMAX),
        "equalize": lambda: [cv2.equalizeHist(image[:, :, c]) for c in range(3)],
        "point_fold": lambda: cv2.LUT(image, fold),
        "brightness": lambda: cv2.convertScaleAbs(image, alpha=1.3),
        "contrast": lambda: cv2.convertScaleAbs(image, alpha=1.3, beta=-40),
        "saturation": lambda: cv2.addWeighted(image, 1.3, grey3, -0.3, 0),
        "convert_l": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2GRAY),
        "convert_rgba": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2RGBA),
        "convert_ycbcr": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2YCrCb),
        "convert_hsv": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2HSV_FULL),
        "grayscale": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2GRAY),
        "add": lambda: cv2.add(image, other),
        "add_scaled": lambda: cv2.addWeighted(image, 0.5, other, 0.5, 3),
        "subtract": lambda: cv2.subtract(image, other),
        "multiply": lambda: cv2.multiply(image, other, scale=1 / 255),
        "darker": lambda: cv2.min(image, other),
        "lighter": lambda: cv2.max(image, other),
        "difference": lambda: cv2.absdiff(image, other),
        "logical_and": lambda: cv2.bitwise_and(image, other),
        "logical_or": lambda: cv2.bitwise_or(image, other),
        "logical_xor": lambda: cv2.bitwise_xor(image, other),
        "blend": lambda: cv2.addWeighted(image, 0.7, other, 0.3, 0),
        "merge": lambda: cv2.merge([image[:, :, 1], image[:, :, 1], image[:, :, 1]]),
        "put_alpha": lambda: cv2.cvtColor(image, cv2.COLOR_RGB2RGBA),
        "put_alpha_band": lambda: cv2.merge([image[:, :, 0], image[:, :, 1], image[:, :, 2], image[:, :, 1]]),
        "extract_band": lambda: cv2.split(image)[1],
        "multiply_screen": lambda: 255 - cv2.multiply(255 - cv2.multiply(image, other, scale=1 / 255), 255 - other,
                                                      scale=1 / 255),
        # The geometry columns show speed only: OpenCV samples at 1/32 pixel in integers.
        "rotate30_nearest": lambda: cv2.warpAffine(image, turn, (w, h), flags=cv2.INTER_NEAREST),
        "rotate30_nearest_expand": lambda: cv2.warpAffine(image, turn_big, big, flags=cv2.INTER_NEAREST),
        "rotate30_bilinear": lambda: cv2.warpAffine(image, turn, (w, h), flags=cv2.INTER_LINEAR),
        "rotate30_bilinear_expand": lambda: cv2.warpAffine(image, turn_big, big, flags=cv2.INTER_LINEAR),
        "affine_fixed": lambda: cv2.warpAffine(image, shear, (w, h), flags=cv2.INTER_NEAREST | inverse),
        "affine_f64": lambda: cv2.warpAffine(image, scale, (w, h), flags=cv2.INTER_NEAREST | inverse),
        "affine_bilinear": lambda: cv2.warpAffine(image, shear, (w, h), flags=cv2.INTER_LINEAR | inverse),
        "perspective": lambda: cv2.warpPerspective(image, tilt, (w, h), flags=cv2.INTER_NEAREST | inverse),
        "quad": lambda: cv2.warpPerspective(image, quad, (w, h), flags=cv2.INTER_NEAREST),
        "mesh4x4": lambda: cv2.remap(image, map_x, map_y, cv2.INTER_NEAREST),
        "pad_F": lambda: cv2.copyMakeBorder(cv2.resize(lumaf4, (3000, 2250), interpolation=cv2.INTER_LINEAR),
                                            375, 375, 0, 0, cv2.BORDER_CONSTANT, value=0),
    }
    peers.update(resampling_peers())
    peers.update(drawing_peers(image))
    # The pixel moves on RGB, RGBA and 16-bit grey images ("", "rgba_", "i16_" rows).
    rgba = cv2.cvtColor(image, cv2.COLOR_RGB2RGBA)
    i16 = (image[:, :, 0].astype(np.uint16) << 8) | image[:, :, 1]
    for prefix, x in (("", image), ("rgba_", rgba), ("i16_", i16)):
        peers.update({prefix + name: f for name, f in {
            "flip_left_right": lambda x=x: cv2.flip(x, 1),
            "flip_top_bottom": lambda x=x: cv2.flip(x, 0),
            "rotate90": lambda x=x: cv2.rotate(x, cv2.ROTATE_90_COUNTERCLOCKWISE),
            "rotate180": lambda x=x: cv2.rotate(x, cv2.ROTATE_180),
            "rotate270": lambda x=x: cv2.rotate(x, cv2.ROTATE_90_CLOCKWISE),
            "transpose": lambda x=x: cv2.transpose(x),
            "transverse": lambda x=x: cv2.rotate(cv2.transpose(x), cv2.ROTATE_180),
            # FLIP_LEFT_RIGHT then ROTATE_90 is one TRANSPOSE.
            "transpose_run": lambda x=x: cv2.transpose(x),
            "duplicate": lambda x=x: x.copy(),
            "constant": lambda x=x: np.full(x.shape[:2], 9, np.uint8),
            "expand": lambda x=x: cv2.copyMakeBorder(x, 64, 64, 64, 64, cv2.BORDER_CONSTANT, value=(0x44, 0x33, 0x22, 0x11)),
            "offset": lambda x=x: np.roll(x, (-567, 1234), (0, 1)),
            "crop_border": lambda x=x: x[100:-100, 100:-100].copy(),
            "crop": lambda x=x: x[100:2900, 100:3900].copy(),
            "mirror": lambda x=x: cv2.flip(x, 1),
            "rotate_turn90_expand": lambda x=x: cv2.rotate(x, cv2.ROTATE_90_COUNTERCLOCKWISE),
            "rotate_turn180": lambda x=x: cv2.rotate(x, cv2.ROTATE_180),
            "rotate_turn90_square": lambda x=x: cv2.rotate(x[:, :3000], cv2.ROTATE_90_COUNTERCLOCKWISE),
            # The fit family: cv2.resize to the derived size (and copyMakeBorder for pad), speed only.
            "pad": lambda x=x: cv2.copyMakeBorder(cv2.resize(x, (3000, 2250), interpolation=cv2.INTER_LINEAR),
                                                  375, 375, 0, 0, cv2.BORDER_CONSTANT, value=(0x44, 0x33, 0x22, 0x11)),
            "scale": lambda x=x: cv2.resize(x, (2000, 1500), interpolation=cv2.INTER_LINEAR),
            "contain": lambda x=x: cv2.resize(x, (2000, 1500), interpolation=cv2.INTER_LINEAR),
            "cover": lambda x=x: cv2.resize(x, (1333, 1000), interpolation=cv2.INTER_LINEAR),
            "fit": lambda x=x: cv2.resize(x[:, 500:3500], (1000, 1000), interpolation=cv2.INTER_LINEAR),
        }.items()})
    # The filters beside their OpenCV counterparts, on the RGB image and on its first band.
    grey = np.ascontiguousarray(image[:, :, 0])
    k3 = np.array([[-1, -1, -1], [-1, 9.5, -1], [-1, -1, -1]], np.float32) / 1.5
    k5 = (np.arange(25).reshape(5, 5) % 7 - 2.5).astype(np.float32) / 7
    b5 = np.outer([1, 4, 6, 4, 1], [1, 4, 6, 4, 1]).astype(np.float32) / 256
    smooth = np.array([[1, 1, 1], [1, 5, 1], [1, 1, 1]], np.float32) / 13
    square3, square9 = np.ones((3, 3), np.uint8), np.ones((9, 9), np.uint8)
    for suffix, src in (("", image), ("_l", grey)):
        peers.update({
            "filter3_general" + suffix: lambda s=src: cv2.filter2D(s, -1, k3),
            "filter3_box" + suffix: lambda s=src: cv2.blur(s, (3, 3)),
            "filter3_binomial" + suffix: lambda s=src: cv2.GaussianBlur(s, (3, 3), 0),
            "filter5_general" + suffix: lambda s=src: cv2.filter2D(s, -1, k5),
            "filter5_box" + suffix: lambda s=src: cv2.blur(s, (5, 5)),
            "filter5_binomial" + suffix: lambda s=src: cv2.filter2D(s, -1, b5),
            "sharpness" + suffix: lambda s=src: cv2.addWeighted(s, 2, cv2.filter2D(s, -1, smooth), -1, 0),
            "median3" + suffix: lambda s=src: cv2.medianBlur(s, 3),
            "median5" + suffix: lambda s=src: cv2.medianBlur(s, 5),
            "min3" + suffix: lambda s=src: cv2.erode(s, square3),
            "max3" + suffix: lambda s=src: cv2.dilate(s, square3),
            "min9" + suffix: lambda s=src: cv2.erode(s, square9),
            "max9" + suffix: lambda s=src: cv2.dilate(s, square9),
            "box_blur1" + suffix: lambda s=src: cv2.blur(s, (3, 3)),
            "box_blur5" + suffix: lambda s=src: cv2.blur(s, (11, 11)),
            "gaussian1" + suffix: lambda s=src: cv2.GaussianBlur(s, (0, 0), 1),
            "gaussian2" + suffix: lambda s=src: cv2.GaussianBlur(s, (0, 0), 2),
        })
    with raw_files(image) as paths:
        lines = run_bench(BINARY, *paths)
    utils, ops = [], []
    for kind, name, *values in lines:
        (utils if kind == "util" else ops).append((name, [float(v) for v in values]))

    print(f"{'utility':14} {'sse4.1':>9} {'scalar':>9}   {'cv2 1t':>9} {'ratio':>6}")
    for name, (sse, scalar) in utils:
        one, _ = cv2_times(peers[name])
        print(f"{name:14} {sse:9.2f} {scalar:9.2f}   {one:9.2f} {one / sse:6.2f}")
    print()
    if not ops:
        print("no operation is admitted by the SIMD back end yet")
        return
    # cpu/simd: the CPU back end's time over the SIMD back end's (at least 0.95 wanted).
    print(f"{'operation':20} {'simd 1t':>8} {'cpu 1t':>8} {'cpu/simd':>8}   {'simd all':>8} {'cpu all':>8} {'cpu/simd':>8}"
          f"   {'cv2 1t':>8} {'cv2/simd':>8} {'cv2 all':>8} {'cv2/simd':>8}   {'vips 1t':>8} {'vips all':>8}")
    for name, (simd1, simdall, cpu1, cpuall) in ops:
        row = f"{name:20} {simd1:8.2f} {cpu1:8.2f} {cpu1 / simd1:8.2f}   {simdall:8.2f} {cpuall:8.2f} {cpuall / simdall:8.2f}"
        if name in peers:
            one, all_ = cv2_times(peers[name])
            row += f"   {one:8.2f} {one / simd1:8.2f} {all_:8.2f} {all_ / simdall:8.2f}"
        vips = vips_times(VIPS[name]) if name in VIPS else None
        if vips:
            row += f"   {vips[0]:8.2f} {vips[1]:8.2f}"
        print(row)


if __name__ == "__main__":
    main()
