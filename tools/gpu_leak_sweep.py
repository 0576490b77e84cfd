#!/usr/bin/env python3
"""Resident-memory growth of repeated GPU calls, operation by operation.

Each operation runs in a fresh process with "cpu" and "gpu" enabled, on every
mode it takes among L, LA, RGB and RGBA ("1" for the logical operations; F, I
and I;16 for the moves, resizes, kernel filters and conversions of typed samples) at
several sizes: odd ones, both sides of where the device once changed behaviour
(65 x 64 and 96 x 64), 128 x 128 and 300 x 200. A device may decide things on
the first calls of a shader (lavapipe once kept recompiling a shader for every
parameter block unless a small image had come first), so each operation runs in
three orders of CALLS calls: rising and falling (each case in a block of calls,
sizes in that order) and mixed (cycling through all cases from the first call).
A warm-up pass (each case once, in the order's sequence) starts the device and
compiles the shaders; the growth of the resident set counts from its end, and the
last half's growth shows what still grows once the pools are full. Also reported:
the warm-up's growth, the cases the device ran, the slowest call and the shaders
seen. Streaming-executor chains run the same way.

Not a test: it takes minutes. Run:
  XDG_RUNTIME_DIR=/tmp/xdg PYTHONPATH=build/dev/stage python3 tools/gpu_leak_sweep.py [--calls N]
      [--jobs N] [--only NAME,...] [--orders rising,falling,mixed]
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys

CHILD = r'''
import json, struct, sys, time
import zarvel_rs._core_parallel as core

SIZES = [(1, 1), (7, 5), (33, 17), (65, 64), (96, 64), (128, 128), (300, 200)]
CH = {"1": 1, "L": 1, "LA": 2, "RGB": 3, "RGBA": 4}
TYPED = {"F": "f", "I": "i", "I;16": "H"}
cache = {}


def src(mode, size, seed=1):
    key = (mode, size, seed)
    if key not in cache:
        w, h = size
        if mode in TYPED:  # samples of moderate magnitude
            values = [(i * (2 * seed + 1) * 37 + seed * 11) % 1000 for i in range(w * h)]
            data = struct.pack(f"<{len(values)}{TYPED[mode]}", *values)
        else:
            n = w * h * CH[mode]
            data = bytes((i * (2 * seed + 1) * 37 + seed * 11 + (i >> 7)) % 256 for i in range(n))
        if mode == "1":
            data = bytes(255 if b & 1 else 0 for b in data)
        cache[key] = core.Image.frombytes(mode, size, data)
    return cache[key]


class Wrapped:
    """An image as the public layer hands it to paste."""

    def __init__(self, im):
        self._rust_image = im


def in_place(im, method, *args):
    out = im.copy()
    getattr(out, method)(*args)
    return out


def drawn(im, shape, *args):
    d = core.ImageDraw(im.copy(), None)
    getattr(d, shape)(*args)
    return d.image


def thumbnail(im):
    out = im.copy()
    out.thumbnail((max(1, im.size[0] // 3), max(1, im.size[1] // 3)))
    return out


AFFINE = (0.8, 0.3, -0.5, -0.25, 0.9, 0.75)
TABLE = [((i * 37) % 101) / 90.0 - 0.05 for i in range(2 * 2 * 2 * 3)]
half = lambda s: (max(1, s[0] // 2), max(1, s[1] // 2))
colour = lambda m: {"L": 99, "LA": (99, 10), "RGB": (99, 10, 20), "RGBA": (99, 10, 20, 200), "1": 1}[m]
FOUR = ["L", "LA", "RGB", "RGBA"]
# name: (modes, build(mode, size) -> pending image)
FORMS = {
    "Resize bicubic": (FOUR, lambda m, s: src(m, s).resize((s[0] * 2 // 3 + 1, s[1] + 3), 3)),
    "Resize nearest": (FOUR, lambda m, s: src(m, s).resize((s[0] + 5, max(1, s[1] // 2)), 0)),
    "Resize box": (FOUR, lambda m, s: src(m, s).resize(half(s), 4, (0.0, 0.0, s[0] * 0.75, float(s[1])))),
    "Crop": (FOUR, lambda m, s: src(m, s).crop((0, 0, half(s)[0], half(s)[1]))),
    "Rotate 30": (FOUR, lambda m, s: src(m, s).rotate(30.0, 2)),
    "Rotate 180": (FOUR, lambda m, s: src(m, s).rotate(180.0, 0)),
    "Transpose": (FOUR, lambda m, s: src(m, s).transpose(5)),
    "Thumbnail": (FOUR, lambda m, s: thumbnail(src(m, s))),
    "Reduce": (FOUR, lambda m, s: src(m, s).reduce(2, None)),
    "Convert L": (["RGB", "RGBA"], lambda m, s: src(m, s).convert("L")),
    "Convert RGBA": (["L", "RGB"], lambda m, s: src(m, s).convert("RGBA")),
    "ConvertLab": (["RGB"], lambda m, s: src(m, s).convert("LAB")),
    "RemapPalette": (["P"], None),
    "Filter3x3": (FOUR, lambda m, s: src(m, s).kernel_filter([1.0] * 9, 9.0, 0.0, (3, 3))),
    "Filter3x3 weighted": (FOUR, lambda m, s: src(m, s).kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0, (3, 3))),
    "Filter3x3 float": (FOUR, lambda m, s: src(m, s).kernel_filter([0.1, -0.3, 0.2, 0.7, 1.3, 0.7, 0.2, -0.3, 0.1],
                                                                     2.5, 3.0, (3, 3))),
    "Filter5x5": (FOUR, lambda m, s: src(m, s).kernel_filter([1] * 25, 25, 0, (5, 5))),
    "Filter5x5 float": (FOUR, lambda m, s: src(m, s).kernel_filter([(i % 7) * 0.13 - 0.2 for i in range(25)],
                                                                     3.0, 1.0, (5, 5))),
    "GaussianBlur": (FOUR, lambda m, s: src(m, s).gaussian_blur(2)),
    "BoxBlur": (FOUR, lambda m, s: src(m, s).box_blur(1)),
    "BoxBlur 2.5": (FOUR, lambda m, s: src(m, s).box_blur(2.5)),
    "MedianFilter": (FOUR, lambda m, s: src(m, s).median_filter(3)),
    "MedianFilter 5": (FOUR, lambda m, s: src(m, s).median_filter(5)),
    "MaxFilter": (FOUR, lambda m, s: src(m, s).max_filter(3)),
    "MinFilter": (FOUR, lambda m, s: src(m, s).min_filter(3)),
    "RankFilter": (FOUR, lambda m, s: src(m, s).rank_filter(3, 2)),
    "RankFilter 9": (["L"], lambda m, s: src(m, s).rank_filter(9, 40)),
    "Autocontrast": (FOUR, lambda m, s: core.ops_autocontrast(src(m, s), 2.0, None)),
    "Equalize": (FOUR, lambda m, s: core.ops_equalize(src(m, s), None)),
    "Invert": (FOUR, lambda m, s: core.ops_invert(src(m, s))),
    "Flip": (FOUR, lambda m, s: core.ops_flip(src(m, s))),
    "Mirror": (FOUR, lambda m, s: core.ops_mirror(src(m, s))),
    "Posterize": (FOUR, lambda m, s: core.ops_posterize(src(m, s), 3)),
    "Solarize": (FOUR, lambda m, s: core.ops_solarize(src(m, s), 100)),
    "Grayscale": (FOUR, lambda m, s: core.ops_grayscale(src(m, s))),
    "Colorize": (["L"], lambda m, s: core.ops_colorize(src(m, s), (10, 20, 30), (250, 200, 100), None, 0, 128, 255)),
    "Contain": (FOUR, lambda m, s: core.ops_contain(src(m, s), half(s), 2)),
    "Cover": (FOUR, lambda m, s: core.ops_cover(src(m, s), half(s), 2)),
    "Fit": (FOUR, lambda m, s: core.ops_fit(src(m, s), half(s), 2, 0.1, (0.3, 0.6))),
    "Pad": (FOUR, lambda m, s: core.ops_pad(src(m, s), (s[0] + 6, s[1] + 9), 2, 0x00332211, (0.5, 0.5))),
    "Scale": (FOUR, lambda m, s: core.ops_scale(src(m, s), 0.5, 2)),
    "Expand": (FOUR, lambda m, s: core.ops_expand(src(m, s), 2, 0x11223344)),
    "CropBorder": (FOUR, lambda m, s: core.ops_crop_border(src(m, s), 1)),
    "Add": (FOUR, lambda m, s: core.chops_add(src(m, s), src(m, s, 2), 1.5, 3)),
    "Subtract": (FOUR, lambda m, s: core.chops_subtract(src(m, s), src(m, s, 2), 1.0, 0)),
    "Constant": (FOUR, lambda m, s: core.chops_constant(src(m, s), 7)),
    "Offset": (FOUR, lambda m, s: core.chops_offset(src(m, s), 3, -2)),
    "Duplicate": (FOUR, lambda m, s: core.chops_duplicate(src(m, s))),
    "InvertChops": (FOUR, lambda m, s: core.chops_invert(src(m, s))),
    "Brightness": (FOUR, lambda m, s: src(m, s).enhance_brightness(1.5)),
    "Brightness 2": (FOUR, lambda m, s: src(m, s).enhance_brightness(2.0)),
    "Contrast": (FOUR, lambda m, s: src(m, s).enhance_contrast(1.5)),
    "ColorSaturation": (["RGB", "RGBA"], lambda m, s: src(m, s).enhance_color(1.5)),
    "Sharpness": (FOUR, lambda m, s: src(m, s).enhance_sharpness(2.0)),
    "EffectSpread": (FOUR, lambda m, s: src(m, s).effect_spread(3)),
    "Paste masked": (FOUR, lambda m, s: in_place(src(m, s), "paste", Wrapped(src(m, half(s), 2)),
                                                 (1, 0, 1 + half(s)[0], half(s)[1]), Wrapped(src("L", half(s), 3)))),
    "Paste": (FOUR, lambda m, s: in_place(src(m, s), "paste", Wrapped(src(m, half(s), 2)),
                                          (1, 0, 1 + half(s)[0], half(s)[1]), None)),
    "AlphaComposite": (["RGBA"], lambda m, s: core.image_alpha_composite(src(m, s), src(m, s, 2))),
    "alpha_composite in place": (["RGBA"], lambda m, s: in_place(src(m, s), "alpha_composite", src(m, s, 2))),
    "Merge": (["RGB"], lambda m, s: core.image_merge("RGB", [Wrapped(src("L", s, k + 1)) for k in range(3)])),
    "BlendModule": (FOUR, lambda m, s: core.image_blend(src(m, s), src(m, s, 2), 0.25)),
    "CompositeModule": (FOUR, lambda m, s: core.image_composite(src(m, s), src(m, s, 2), src("L", s, 3))),
    "Eval": (FOUR, lambda m, s: src(m, s).point([(i * 7) % 256 for i in range(256 * len(m))])),
    "EffectNoise": (["L"], lambda m, s: core.Image.effect_noise_from_size(s, 30.0)),
    "Color3DLut": (["RGB", "RGBA"], lambda m, s: src(m, s).color3dlut((2, 2, 2), TABLE, 3, None)),
    "Transform affine": (FOUR, lambda m, s: src(m, s).transform(s, 0, AFFINE, 0, None)),
    "Transform bilinear": (FOUR, lambda m, s: src(m, s).transform(s, 0, AFFINE, 2, None)),
    "Transform perspective": (FOUR, lambda m, s: src(m, s).transform(s, 2, (1, 0.1, 0, 0, 1, 0, 0.001, 0.002), 2)),
    "PutPixel": (FOUR, lambda m, s: in_place(src(m, s), "putpixel_mode", (0, 0), 0x00445566)),
    "PutData": (["L", "RGB"], lambda m, s: in_place(src(m, s), "putdata_formatted",
                                                    [i * 0x10203 % 2 ** 24 for i in range(s[0] * s[1] // 2)])),
    "PutAlpha": (["L", "RGB", "RGBA"], lambda m, s: in_place(src(m, s), "putalpha_input", 77)),
    "PutAlphaData": (["RGB", "RGBA"], lambda m, s: in_place(src(m, s), "putalpha_input", Wrapped(src("L", s, 3)))),
    "ExtractBand": (["LA", "RGB", "RGBA"], lambda m, s: src(m, s).getchannel(1)),
    "DrawLine": (FOUR, lambda m, s: drawn(src(m, s), "line", [(0, 0), (s[0] - 1, s[1] - 1)], colour(m), 2)),
    "DrawRectangle": (FOUR, lambda m, s: drawn(src(m, s), "rectangle", (0, 0, s[0] // 2, s[1] // 2), colour(m),
                                               None, 1)),
    "DrawRoundedRect": (FOUR, lambda m, s: drawn(src(m, s), "rounded_rectangle", (0, 0, s[0], s[1]), 2.0, colour(m),
                                                 None, 1)),
    "DrawEllipse": (FOUR, lambda m, s: drawn(src(m, s), "ellipse", (0, 0, s[0], s[1]), None, colour(m), 1)),
    "DrawCircle": (FOUR, lambda m, s: drawn(src(m, s), "circle", (s[0] // 2, s[1] // 2), 3.0, colour(m), None, 1)),
    "DrawPolygon": (FOUR, lambda m, s: drawn(src(m, s), "polygon", [(0, 0), (s[0], 2), (3, s[1])], colour(m), None, 1)),
    "DrawArc": (FOUR, lambda m, s: drawn(src(m, s), "arc", (0, 0, s[0], s[1]), 0.0, 200.0, colour(m), 2)),
    "DrawChord": (FOUR, lambda m, s: drawn(src(m, s), "chord", (0, 0, s[0], s[1]), 10.0, 170.0, colour(m), None, 1)),
    "DrawPieslice": (FOUR, lambda m, s: drawn(src(m, s), "pieslice", (0, 0, s[0], s[1]), 10.0, 170.0, colour(m),
                                              None, 1)),
    "DrawPoint": (FOUR, lambda m, s: drawn(src(m, s), "point", [(0, 0), (s[0] // 2, s[1] // 2)], colour(m))),
    "Multiply then Screen": (FOUR, lambda m, s: core.chops_screen(core.chops_multiply(src(m, s), src(m, s, 2)),
                                                                  src(m, s, 3))),
    "Chain blur invert resize": (FOUR, lambda m, s: core.chops_invert(src(m, s).gaussian_blur(1.5)).resize(half(s), 2)),
}
# Typed samples take their own transports and shaders.
WIDE = list(TYPED)
FORMS.update({
    "typed Resize bilinear": (WIDE, lambda m, s: src(m, s).resize((s[0] * 2 // 3 + 1, s[1] + 3), 2)),
    "typed Resize nearest": (WIDE, lambda m, s: src(m, s).resize((s[0] + 5, max(1, s[1] // 2)), 0)),
    "typed Transpose": (WIDE, lambda m, s: src(m, s).transpose(5)),
    "typed Crop": (WIDE, lambda m, s: src(m, s).crop((1, 0, half(s)[0] + 1, half(s)[1]))),
    "typed Filter3x3": (WIDE, lambda m, s: src(m, s).kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0, (3, 3))),
    "typed Convert L": (WIDE, lambda m, s: src(m, s).convert("L")),
    "typed Transform": (WIDE, lambda m, s: src(m, s).transform(s, 0, AFFINE, 0, None)),
    "typed Pad": (WIDE, lambda m, s: core.ops_pad(src(m, s), (s[0] + 6, s[1] + 9), 0, 0, (0.5, 0.5))),
})
for _n in ("multiply", "screen", "darker", "lighter", "difference", "overlay", "hard_light", "soft_light",
           "add_modulo", "subtract_modulo"):
    FORMS["".join(w.capitalize() for w in _n.split("_"))] = (
        FOUR, lambda m, s, n=_n: getattr(core, "chops_" + n)(src(m, s), src(m, s, 2)))
for _n in ("and", "or", "xor"):
    FORMS["Logical" + _n.capitalize()] = (
        ["1"], lambda m, s, n=_n: getattr(core, "chops_logical_" + n)(src(m, s), src(m, s, 2)))
del FORMS["RemapPalette"]
FORMS["RemapPalette"] = (["L"], lambda m, s: core.Image.frombytes("P", s, src("L", s).tobytes_encoded("L", "raw", []))
                         .remap_palette(list(range(255, -1, -1)), None))

# Streaming-executor chains: read back through GpuBatchExecutor.
STREAM = {
    "stream bytes": (FOUR, lambda m, s: core.chops_multiply(src(m, s), core.chops_invert(src(m, s)))),
    "stream relocations": (FOUR, lambda m, s: core.ops_expand(core.chops_invert(core.ops_crop_border(src(m, s), 1)),
                                                              3, 0x44332211)),
    "stream blur": (FOUR, lambda m, s: src(m, s).gaussian_blur(2)),
    "stream kernel": (["RGBA"], lambda m, s: src(m, s).kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0, (3, 3))),
    "stream order filters": (["L", "LA", "RGB", "RGBA"], lambda m, s: src(m, s).median_filter(3).max_filter(3)),
    "stream point": (["L", "RGB", "RGBA"], lambda m, s: src(m, s).point([(i * 7) % 256 for i in range(256 * len(m))])),
    "stream resize": (["RGBA"], lambda m, s: src(m, s).resize((s[0] + 3, max(1, s[1] // 2)), 0)),
    "stream paste": (FOUR, lambda m, s: in_place(src(m, s), "paste", Wrapped(src(m, half(s), 2)), (1, 0), None)),
    "stream convert": (["L", "RGB"], lambda m, s: src(m, s).convert("RGBA")),
}

if sys.argv[1] == "--list":
    print("\n".join([*FORMS, *STREAM]))
    sys.exit()
name, order, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
LIMIT = 1 << 30  # a leak this large has shown itself: stop before the machine runs short
stream = name in STREAM
modes, build = (STREAM if stream else FORMS)[name]
core.enable_backend("cpu")
core.enable_backend("gpu")
ex = core.GpuBatchExecutor() if stream else None


def call(mode, size):
    im = build(mode, size)
    if ex is not None:
        ex.submit(im)
        im = ex.next_result()[2]
    im.tobytes_encoded(im.mode, "raw", [])


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


# Rising and falling run each case in a block of calls, sizes in that order;
# mixed cycles through all cases from the first call on.
cases = [(mode, size) for size in SIZES for mode in modes]
if order == "falling":
    cases = [(mode, size) for size in SIZES[::-1] for mode in modes]
per = -(-calls // len(cases))
plan = [c for c in cases for _ in range(per)] if order != "mixed" else [cases[i % len(cases)] for i in range(calls)]
refused, gpu_runs, variants = {}, set(), set()
core.set_pipeline_telemetry(not stream)
core.set_gpu_shader_coverage(True)


def attempt(mode, size):
    label = f"{mode} {size[0]}x{size[1]}"
    if label in refused:
        return None
    t = time.perf_counter()
    try:
        call(mode, size)
    except Exception as e:  # a form this mode or size does not take
        refused[label] = f"{type(e).__name__}: {e}"[:120]
        return None
    elapsed = time.perf_counter() - t
    record = None if stream else core.take_pipeline_telemetry()
    if stream or (record and record.get("actual_backend") == "gpu"):
        gpu_runs.add(label)
    variants.update(e["variant_name"] for e in core.take_gpu_shader_coverage())
    return elapsed


# A warm-up pass, each case once in the plan's order, starts the device and
# compiles the shaders (the first call of each on the case the order puts first);
# the growth counts from its end.
start_rss = rss()
for case in cases:
    attempt(*case)
if len(refused) == len(cases):
    sys.exit("no case ran: " + "; ".join(sorted(set(refused.values()))))
before = rss()
middle = None
slowest = 0.0
stopped = None
for i in range(len(plan)):
    if i == len(plan) // 2:
        middle = rss()
    if i % 10 == 0 and rss() - before > LIMIT:
        stopped, middle = i, middle or before
        break
    elapsed = attempt(*plan[i])
    if elapsed is not None:
        slowest = max(slowest, elapsed)
end = rss()
print(json.dumps({"warm_up": before - start_rss, "growth": end - before, "late_growth": end - middle,
                  "stopped": stopped, "cases": len(cases) - len(refused), "on_gpu": len(gpu_runs),
                  "slowest_ms": slowest * 1000, "variants": sorted(variants), "refused": refused}))
if ex is not None:
    ex.close()
'''


def run(name, order, calls, timeout):
    env = dict(os.environ)
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, name, order, str(calls)], capture_output=True, text=True,
                             timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return name, order, {"error": f"timed out after {timeout} s"}
    if out.returncode != 0:
        return name, order, {"error": (out.stderr.strip().splitlines() or ["exit %d" % out.returncode])[-1]}
    return name, order, json.loads(out.stdout.strip().splitlines()[-1])


def names():
    out = subprocess.run([sys.executable, "-c", CHILD, "--list"], capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def cell(r):
    """Growth over all measured calls (over the last half), in MiB."""
    if "error" in r:
        return r["error"]
    text = f"{r['growth'] / 2**20:.1f} ({r['late_growth'] / 2**20:.1f})"
    return text + (f" stopped at call {r['stopped']}" if r.get("stopped") else "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--only", default="")
    ap.add_argument("--orders", default="rising,falling,mixed")
    ap.add_argument("--timeout", type=int, default=900)
    ap.add_argument("--json", help="also write the raw results here")
    args = ap.parse_args()
    chosen = [n for n in names() if not args.only or n in args.only.split(",")]
    orders = args.orders.split(",")
    results = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(run, n, o, args.calls, args.timeout) for n in chosen for o in orders]
        for f in concurrent.futures.as_completed(futures):
            name, order, r = f.result()
            results.setdefault(name, {})[order] = r
            note = r.get("error") or f"{r['growth'] / 2**20:.1f} MiB, {r['slowest_ms']:.0f} ms"
            print(f"done {name} {order}: {note}", file=sys.stderr)
    print(f"| operation | cases | on GPU | warm-up MiB | " + " | ".join(f"{o} MiB (last half)" for o in orders) +
          " | slowest call ms | shaders |")
    print("|---|---|---|---|" + "---|" * len(orders) + "---|---|")
    for name in chosen:
        rs = results[name]
        first = next((r for r in rs.values() if "error" not in r), None)
        cells = [cell(rs[o]) for o in orders]
        slow = max((r["slowest_ms"] for r in rs.values() if "error" not in r), default=0)
        warm = max((r["warm_up"] for r in rs.values() if "error" not in r), default=0)
        print(f"| {name} | {first['cases'] if first else '-'} | {first['on_gpu'] if first else '-'} | "
              f"{warm / 2**20:.1f} | " +
              " | ".join(cells) + f" | {slow:.0f} | {', '.join(first['variants']) if first else ''} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
