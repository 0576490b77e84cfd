"""Filtered resizes of "F" and "I" images on the GPU back end: admitted exactly
where the host proves every output sample equal to the CPU back end's (exact
sums, the CPU's own binary64 order, fixed-point sums, copies and constants),
and kept on the host with their reason everywhere else (see gpu_diff.py)."""

import random
import struct

import pytest

from gpu_diff import Case, gpu_runner, only  # noqa: F401 (the fixture)
from test_gpu_driver_ops import floats
from test_gpu_point_ops import SIZES
from test_gpu_resize_ops import FILTERS, PASSES, resize

UNPROVEN = "Resize typed ordered arithmetic or coefficient storage is not proven"
SMOOTHING = {name: code for name, code in FILTERS.items() if code}
ODD = (17, 9)


def samples(core, mode, size, kind, seed=3):
    """An "F" or "I" image: random values, small integers, powers of two of one
    sign, or every scale from subnormals to 2^30 (the driver's `floats`)."""
    w, h = size
    if kind == "scales":
        return floats(core, size)
    r = random.Random(seed * 7919 + w * 31 + h)
    if mode == "I":
        values = [r.randint(-100_000, 100_000) for _ in range(w * h)]
        return core.Image.frombytes("I", size, struct.pack(f"<{w * h}i", *values))
    make = {"random": lambda: r.uniform(-1000.0, 1000.0), "integers": lambda: float(r.randint(-50, 50)),
            "dyadic": lambda: 2.0 ** r.randint(-6, 6)}[kind]
    return core.Image.frombytes("F", size, struct.pack(f"<{w * h}f", *(make() for _ in range(w * h))))


def typed(mode, size, out, filter_name, kind="random"):
    def build(core):
        return samples(core, mode, size, kind).resize(out, FILTERS[filter_name], None, None)
    return resize(f"{filter_name} {mode} {kind} {size} -> {out}", build, size)


def refused(name, build, size, reason=UNPROVEN):
    return Case(name, build, size, reason=reason)


@pytest.mark.parametrize("case", [typed("F", ODD, out, f, kind) for kind in ("random", "integers", "dyadic", "scales")
                                  for f in SMOOTHING for out in ((7, 5), (40, 23), (3, 9), (1, 1))],
                         ids=lambda c: c.name)
def test_proved_f_resizes_equal_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("case", [typed("I", ODD, out, f) for f in ("bilinear", "box", "hamming", "lanczos")
                                  for out in ((7, 5), (40, 23), (17, 4))], ids=lambda c: c.name)
def test_proved_i_resizes_equal_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("size", SIZES, ids=str)
def test_odd_sizes_equal_the_cpu(gpu_runner, size):
    w, h = size
    # These "I" filters prove on every size here; others meet unprovable roundings on some.
    for mode, filters in (("F", ("bilinear", "lanczos")), ("I", ("box", "hamming"))):
        for f in filters:
            gpu_runner.run(typed(mode, size, (max(w // 3, 1), 2 * h + 1), f))
            gpu_runner.run(typed(mode, size, (2 * w + 3, max(h // 2, 1)), f))


def words_image(core, mode, size, words):
    return core.Image.frombytes(mode, size, struct.pack(f"<{len(words)}I", *words))


# A signalling NaN, -0 and subnormals among finite samples; and both infinities,
# whose sum the CPU makes its own NaN.
SPECIALS = [0x7FA00001, 0x80000000, 0x00000001, 0x807FFFFF, 0x3F800000, 0x40000000, 0xC0400000, 0x41000000]
INFINITIES = [0x7F800000, 0xFF800000, 0x80000000, 0x00000001, 0x807FFFFF, 0x3F800000, 0x40000000, 0xC0400000]


@pytest.mark.parametrize("name, build, size", [
    # 12,000 taps in the CPU's order and 30,000 exact I taps: within the device's loops.
    ("F window of 12000 taps", lambda core: samples(core, "F", (12000, 1), "random").resize((1, 1), 4, None, None),
     (12000, 1)),
    ("I window of 30000 taps", lambda core: samples(core, "I", (30000, 1), "random").resize((1, 1), 4, None, None),
     (30000, 1)),
    ("constant F", lambda core: core.Image.new("F", ODD, 1.5).resize((9, 5), 2), ODD),
    ("F box upscale", lambda core: samples(core, "F", ODD, "random").resize((34, 27), 4, None, None), ODD),
    ("F box halving", lambda core: samples(core, "F", (16, 8), "dyadic").resize((8, 4), 4, None, None), (16, 8)),
    ("F filtered to its own size", lambda core: samples(core, "F", ODD, "random").resize(ODD, 1, None, None), ODD),
    # 64 taps a window: beyond the exact sums, the fixed-point weights are exact.
    ("F box by 64", lambda core: samples(core, "F", (128, 3), "random").resize((2, 3), 4, None, None), (128, 3)),
    # 48 taps a window of weights no fixed-point word holds: the CPU's own order.
    ("F lanczos by 8", lambda core: samples(core, "F", (136, 5), "random").resize((17, 5), 1, None, None), (136, 5)),
    ("F specials", lambda core: words_image(core, "F", (8, 3), SPECIALS * 3).resize((3, 2), 1, None, None), (8, 3)),
    ("F specials enlarged", lambda core: words_image(core, "F", (8, 3), SPECIALS * 3).resize((11, 5), 3, None, None),
     (8, 3)),
])
def test_every_route_equals_the_cpu(gpu_runner, name, build, size):
    gpu_runner.run(resize(name, build, size))


# NaNs in windows of 40 taps, the first 32 as rounded products, beside infinities,
# +-3e38 and a subnormal. One NaN's bits are every sum's NaN; where NaNs of other
# bits may meet (two signs, or the processor's own NaN of both infinities) the CPU
# keeps whichever its compiled code puts first, so the host keeps the resize.
QUIET, NEGATIVE, INF, MINUS_INF = 0x7FC00000, 0xFFC00000, 0x7F800000, 0xFF800000
HUGE, MINUS_HUGE, SUBNORMAL = 0x7E61B9B2, 0xFE61B9B2, 0x000116C2


def with_words(core, size, at):
    w, h = size
    words = [struct.unpack("<I", struct.pack("<f", (i * 37) % 19 * 0.37 - 3.0))[0] for i in range(w * h)]
    for i, word in at.items():
        words[i] = word
    return words_image(core, "F", size, words)


@pytest.mark.parametrize("name, at, admitted", [
    ("one NaN twice", {3: QUIET, 20: QUIET, 45: INF, 50: HUGE, 60: MINUS_HUGE, 70: SUBNORMAL}, True),
    ("NaNs of both signs", {3: QUIET, 20: NEGATIVE, 50: HUGE, 70: SUBNORMAL}, False),
    ("NaNs of both signs, negative first", {3: NEGATIVE, 20: QUIET}, False),
    ("NaN before both infinities", {3: QUIET, 10: INF, 20: MINUS_INF}, False),
    ("NaN after both infinities", {3: INF, 10: MINUS_INF, 30: QUIET}, False),
])
def test_f_nans_keep_the_cpu_bits(gpu_runner, name, at, admitted):
    def build(core):
        return with_words(core, (40, 3), at).resize((1, 5), FILTERS["bilinear"], None, None)
    gpu_runner.run(resize(f"F {name}", build, (40, 3)) if admitted else refused(f"F {name}", build, (40, 3)))


# A Box enlargement of 4 to 49 reaches source 2 at output 24 (its centre is
# 1.9999999999999998) with weight 0, and the CPU adds that tap: a NaN there is the
# output's NaN, an infinity gives 0 x infinity, the processor's own NaN. The exact sums
# take the NaN; the host keeps the infinity.
EIGHTHS = [0x3E000000, 0x3E800000, 0x3EC00000, 0x3F000000]


@pytest.mark.parametrize("name, size, out, at, admitted", [
    ("NaN across", (4, 1), (49, 1), {2: QUIET}, True),
    ("signalling NaN down", (1, 4), (1, 49), {2: 0x7FA00001}, True),
    ("NaN across and down", (4, 4), (49, 49), {10: NEGATIVE}, True),
    ("infinity across", (4, 1), (49, 1), {2: INF}, False),
    ("infinity down", (1, 4), (1, 49), {2: MINUS_INF}, False),
    ("infinity across and down", (4, 4), (49, 49), {10: INF}, False),
])
def test_f_box_enlargements_add_their_zero_weight_taps(gpu_runner, name, size, out, at, admitted):
    def build(core):
        words = EIGHTHS * (size[0] * size[1] // 4)
        for i, word in at.items():
            words[i] = word
        return words_image(core, "F", size, words).resize(out, FILTERS["box"], None, None)
    case = resize(f"F box {name}", build, size) if admitted else refused(f"F box {name}", build, size)
    gpu_runner.run(case)


def whole(core, size):
    """Small whole numbers of both signs: sums the exact route proves."""
    w, h = size
    return core.Image.frombytes("F", size, struct.pack(f"<{w * h}f", *(float((i * 37) % 19 - 9) for i in range(w * h))))


@pytest.mark.parametrize("name, build, size, coverage", [
    ("crop then box", lambda core: whole(core, ODD).crop((1, 1, 15, 8)).resize((7, 7), 4, None, None), ODD,
     [("Crop", "crop.wgsl", 1)]),
    ("box then crop border", lambda core: core.ops_crop_border(whole(core, (16, 8)).resize((8, 4), 4, None, None), 1),
     (16, 8), [("CropBorder", "crop_border.wgsl", 1)]),
    ("flip then box", lambda core: whole(core, (16, 8)).transpose(1).resize((8, 8), 4, None, None), (16, 8),
     [("Transpose", "transpose.wgsl", 1)]),
    ("bilinear then offset", lambda core: core.chops_offset(whole(core, ODD).resize((34, 18), 2, None, None), 2, -1),
     ODD, [("Offset", "offset.wgsl", 1)]),
])
def test_chains_of_moves_equal_the_cpu(gpu_runner, name, build, size, coverage):
    gpu_runner.run(Case(name, build, size, 3, coverage + [(v, f, 1) for v, f, _ in PASSES]))


@pytest.mark.parametrize("name, build, size, dispatches", [
    # Windows beyond one dispatch: chunks of taps carry a binary64 state, then a store.
    ("F row of 40000 taps as tiles", lambda core: samples(core, "F", (40000, 2), "random").resize((2, 2), 2, None, None),
     (40000, 2), 3),
    ("F column of 30000 taps as tiles", lambda core: samples(core, "F", (2, 30000), "scales").resize(
        (2, 3), 1, None, None), (2, 30000), 3),
])
def test_tiled_resizes_equal_the_cpu(gpu_runner, name, build, size, dispatches):
    gpu_runner.run(Case(name, build, size, dispatches, [("__internal_resize_h", "resize_convolution_h.wgsl",
                                                         dispatches)]))


PAD_PASSES = [("__internal_pad_place", "pad.wgsl", 1)] + [(v, f, 1) for v, f, _ in PASSES]


@pytest.mark.parametrize("name, build, size", [
    ("bilinear", lambda core: core.ops_pad(whole(core, ODD), (20, 20), 2, 1, (0.5, 0.5)), ODD),
    ("box by two", lambda core: core.ops_pad(whole(core, (16, 8)), (8, 8), 4, 3, (0.5, 0.25)), (16, 8)),
    ("bicubic", lambda core: core.ops_pad(whole(core, ODD), (30, 12), 3, 7, (0.25, 0.5)), ODD),
    ("a constant", lambda core: core.ops_pad(core.Image.new("F", ODD, 1.5), (20, 20), 2, 1, (0.5, 0.5)), ODD),
    ("a constant, nearest", lambda core: core.ops_pad(core.Image.new("F", ODD, 1.5), (20, 20), 0, 1, (0.5, 0.5)),
     ODD),
])
def test_f_pads_with_a_fill_equal_the_cpu(gpu_runner, name, build, size):
    gpu_runner.run(Case(f"F pad {name}", build, size, 3, PAD_PASSES))


def test_refusals_keep_the_cpu_bits_and_give_their_reason(gpu_runner):
    # A Pad without a fill colour has no F proof.
    gpu_runner.run(refused("F pad without a fill", lambda core: core.ops_pad(whole(core, (16, 8)), (8, 8), 4, None, (
        0.5, 0.5)), (16, 8), "GPU logical-mode operation contract is not proven"))
    # A rounding the exact sum and the CPU's fused steps do not share.
    gpu_runner.run(refused("unprovable I bicubic", lambda core: samples(core, "I", ODD, "random").resize(
        (7, 5), FILTERS["bicubic"], None, None), ODD))
    # Results beyond i32: the CPU saturates, no proof holds.
    extremes = struct.pack("<8i", *([2**31 - 1, -2**31] * 4))
    gpu_runner.run(refused("I bicubic overshoot", lambda core: core.Image.frombytes("I", (8, 1), extremes).resize(
        (16, 1), FILTERS["bicubic"], None, None), (8, 1)))
    gpu_runner.run(refused("F both infinities", lambda core: words_image(core, "F", (8, 3), INFINITIES * 3).resize(
        (3, 2), FILTERS["bilinear"], None, None), (8, 3)))
    # Lowered to a boxed resize, which the host runs vertically first.
    gpu_runner.run(refused("F tall reduction", lambda core: samples(core, "F", (2, 300), "random").resize(
        (1, 7), FILTERS["bilinear"], None, None), (2, 300), "ResizeBoxed requires Zarvel vertical-first pass order"))
    # Windows whose loops the device would cut short: 40,000 I taps, 14,000 F taps in the CPU's order.
    gpu_runner.run(refused("I window of 40000 taps", lambda core: samples(core, "I", (40000, 1), "random").resize(
        (1, 1), FILTERS["box"], None, None), (40000, 1)))
    gpu_runner.run(refused("F window of 14000 taps", lambda core: samples(core, "F", (14000, 1), "random").resize(
        (1, 1), FILTERS["box"], None, None), (14000, 1)))
    # Chains are proved by the exact sums alone; these need the CPU's order.
    gpu_runner.run(refused("F crop then resize", lambda core: samples(core, "F", ODD, "random").crop(
        (1, 1, 15, 8)).resize((5, 3), FILTERS["bilinear"], None, None), ODD))


def luma16(core, mode, size, seed=1):
    """Samples from both ends of the 16-bit range and between, in the mode's byte order."""
    rnd = random.Random(seed)
    w, h = size
    values = [rnd.choice((0, 1, 255, 256, 300, 4095, 65534, 65535, rnd.randrange(65536))) for _ in range(w * h)]
    order = "big" if mode == "I;16B" else "little"
    return core.Image.frombytes(mode, size, b"".join(v.to_bytes(2, order) for v in values))


def luma16_storage_admitted(core):
    """Whether this build runs 16-bit storage on the GPU at all (its uploads are a later rung).
    The runner's fixture restores the active set."""
    only(core, ("gpu",))
    pinned = luma16(core, "I;16", (4, 3)).resize((2, 2), 0, None, None).lock_active_backend()
    only(core, ("cpu",))
    core.set_pipeline_telemetry(True)
    try:
        pinned.tobytes_encoded("I;16", "raw", [])
        return core.take_pipeline_telemetry()["actual_backend"] == "gpu"
    except ValueError:
        return False
    finally:
        core.set_pipeline_telemetry(False)


@pytest.mark.parametrize("mode", ["I;16", "I;16B"])
def test_proved_16bit_resizes_equal_the_cpu(gpu_runner, core, mode):
    if not luma16_storage_admitted(core):
        pytest.skip("16-bit storage does not reach the GPU in this build")
    for f in ("bilinear", "box", "hamming"):
        for out in ((40, 23), (17, 4), (34, 9)):
            gpu_runner.run(resize(f"{f} {mode} -> {out}", lambda core, f=f, out=out: luma16(core, mode, ODD).resize(
                out, FILTERS[f], None, None), ODD))
    # Reduced to 7 x 5, some sums the CPU rounds product by product end on the other side of a half.
    gpu_runner.run(refused(f"bilinear {mode} -> (7, 5)", lambda core: luma16(core, mode, ODD).resize(
        (7, 5), FILTERS["bilinear"], None, None), ODD))
