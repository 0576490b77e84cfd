"""The byte operations on the GPU back end: every admitted member on L, LA, RGB and
RGBA images of odd sizes, fused pairs, chains across a chunk boundary and the
refusals, each compared with the CPU back end (see gpu_diff.py)."""

import numpy as np
import pytest

from gpu_diff import Case, gpu_runner, native_bytes, padded  # noqa: F401 (the fixture)

CHANNELS = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}
CHOPS = ["multiply", "screen", "darker", "lighter", "difference", "overlay", "hard_light", "soft_light",
         "add_modulo", "subtract_modulo"]
# Python takes the logical operations on "1" images only.
LOGICAL = ["logical_and", "logical_or", "logical_xor"]
KEYS = {"multiply": "Multiply", "screen": "Screen", "darker": "Darker", "lighter": "Lighter",
        "difference": "Difference", "overlay": "Overlay", "hard_light": "HardLight", "soft_light": "SoftLight",
        "add_modulo": "AddModulo", "subtract_modulo": "SubtractModulo", "logical_and": "LogicalAnd",
        "logical_or": "LogicalOr", "logical_xor": "LogicalXor"}
ODD = (17, 9)


def pixels(core, mode, size, seed):
    w, h = size
    i = np.arange(w * h * CHANNELS.get(mode, 1), dtype=np.int64)  # a byte at a time costs more than the case
    data = (i * (2 * seed + 1) * 37 + seed * 11 + (i >> 7)) % 256
    return core.Image.frombytes(mode, size, data.astype(np.uint8).tobytes())


def chop(name, mode, size):
    def build(core):
        return getattr(core, "chops_" + name)(pixels(core, mode, size, 1), pixels(core, mode, size, 2))
    return native_bytes(f"{name} {mode} {size}", build, size, CHANNELS[mode], KEYS[name], name + ".wgsl", binary=True)


def member_cases():
    cases = []
    for mode in CHANNELS:
        for name in CHOPS:
            cases.append(chop(name, mode, ODD))
        cases.append(native_bytes(f"blend {mode}", lambda core, m=mode: core.image_blend(
            pixels(core, m, ODD, 1), pixels(core, m, ODD, 2), 0.3), ODD, CHANNELS[mode], "BlendModule",
            "blend_module.wgsl", binary=True))
        cases.append(native_bytes(f"duplicate {mode}", lambda core, m=mode: core.chops_duplicate(
            pixels(core, m, ODD, 1)), ODD, CHANNELS[mode], "DuplicateNativeBytes", "duplicate.wgsl"))
    for mode in ("L", "RGB"):
        cases.append(native_bytes(f"posterize {mode}", lambda core, m=mode: core.ops_posterize(
            pixels(core, m, ODD, 1), 3), ODD, CHANNELS[mode], "PosterizeNativeBytes", "posterize.wgsl"))
        cases.append(native_bytes(f"solarize {mode}", lambda core, m=mode: core.ops_solarize(
            pixels(core, m, ODD, 1), 128), ODD, CHANNELS[mode], "Solarize", "solarize.wgsl"))
    for mode in ("LA", "RGBA"):
        cases.append(native_bytes(f"alpha composite {mode}", lambda core, m=mode: core.image_alpha_composite(
            pixels(core, m, ODD, 1), pixels(core, m, ODD, 2)), ODD, CHANNELS[mode], "AlphaComposite",
            "alpha_composite.wgsl", binary=True))
    return cases


@pytest.mark.parametrize("case", member_cases(), ids=lambda c: c.name)
def test_every_member_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


@pytest.mark.parametrize("mode", list(CHANNELS))
@pytest.mark.parametrize("name", ["multiply", "soft_light", "subtract_modulo"])
def test_odd_sizes_equal_the_cpu(gpu_runner, mode, name):
    for w in (1, 7, 16, 17, 65, 257):
        for h in (1, 3, 9):
            gpu_runner.run(chop(name, mode, (w, h)))


def test_multiply_then_screen_on_one_image_runs_as_one_fused_dispatch(gpu_runner):
    def build(core):
        other = pixels(core, "RGB", ODD, 2)
        return core.chops_screen(core.chops_multiply(pixels(core, "RGB", ODD, 1), other), other)
    gpu_runner.run(native_bytes("multiply screen", build, ODD, 3, "__internal_multiply_screen", "multiply_screen.wgsl",
                                binary=True, fused=2))


def fused_pair(core, name, im):
    if name == "composite mirror":
        return core.ops_mirror(core.image_alpha_composite(im, pixels(core, "RGBA", ODD, 3)))
    other = pixels(core, "RGBA", ODD, 4)
    return core.chops_screen(core.chops_multiply(im, other), other)


PAIRS = {"composite mirror": ("__internal_alpha_composite_mirror", "alpha_composite_mirror.wgsl"),
         "multiply screen": ("__internal_multiply_screen", "multiply_screen.wgsl")}
# What follows the pair: (build, shader coverage besides the pair's, fused operations).
AFTER = {"mirror": (lambda core, im, pair: core.ops_mirror(im), [("Mirror", "mirror.wgsl", 1)], 2),
         "blur": (lambda core, im, pair: im.gaussian_blur(1),
                  [("__internal_blur_h", "box_blur_h.wgsl", 3), ("__internal_blur_v", "box_blur_v.wgsl", 3)], 2),
         "point": (lambda core, im, pair: im.point([(i * 7 + 3) % 256 for i in range(1024)], None),
                   [("Eval", "eval.wgsl", 1)], 2),
         "the pair again": (lambda core, im, pair: fused_pair(core, pair, im), [], 4)}


@pytest.mark.parametrize("after", AFTER)
@pytest.mark.parametrize("pair", PAIRS)
def test_operations_after_a_fused_pair_run_on_their_own(gpu_runner, pair, after):
    then, coverage, fused = AFTER[after]
    pairs = [(*PAIRS[pair], fused // 2)]

    def build(core):
        return then(core, fused_pair(core, pair, pixels(core, "RGBA", ODD, 1)), pair)
    gpu_runner.run(Case(f"{pair} then {after}", build, ODD, fused // 2 + sum(c[2] for c in coverage),
                        sorted(pairs + coverage), fused=fused))


def test_a_chain_across_a_chunk_boundary_equals_the_cpu(gpu_runner):
    def build(core):
        im = pixels(core, "RGBA", ODD, 1)
        other = pixels(core, "RGBA", ODD, 2)
        for _ in range(130):
            im = core.chops_add_modulo(core.chops_darker(im, other), other)
        return im
    gpu_runner.run(Case("chain of 260", build, ODD, 260,
                        [("AddModulo", "add_modulo.wgsl", 130), ("Darker", "darker.wgsl", 130)]))


def logical_mode_cases():
    sizes = {"1": 1, "P": 1, "I": 4, "F": 4, "CMYK": 4}
    cases = [native_bytes(f"copy under {mode}", lambda core, m=mode: core.chops_duplicate(core.Image.new(m, ODD, 1)),
                          ODD, n, "DuplicateNativeBytes", "duplicate.wgsl") for mode, n in sizes.items()]
    for name in LOGICAL:
        cases.append(native_bytes(name, lambda core, n=name: getattr(core, "chops_" + n)(
            core.Image.new("1", ODD, 1), core.Image.new("1", ODD, 0)), ODD, 1, KEYS[name], name + ".wgsl",
            binary=True))
    return cases


@pytest.mark.parametrize("case", logical_mode_cases(), ids=lambda c: c.name)
def test_operations_admitted_under_their_logical_modes_equal_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


def refusals():
    def mismatched(core):
        return core.chops_multiply(pixels(core, "RGB", ODD, 1), pixels(core, "RGB", (16, 9), 2))

    # (Posterize on LA is refused by Python itself; the GPU admission test is in C++.)
    cases = [Case("second image of another size", mismatched, reason="unsafe or incomplete image dimensions")]
    # Under "HSV" and "I" a complement is not the CPU's operation on those samples.
    for mode in ("HSV", "I"):
        cases.append(Case(f"logical mode {mode}", lambda core, m=mode: core.chops_invert(
            core.Image.new(m, ODD, 1)), reason="GPU logical-mode operation contract is not proven"))
    return cases


@pytest.mark.parametrize("case", refusals(), ids=lambda c: c.name)
def test_refused_batches_equal_the_cpu_with_their_reason(gpu_runner, case):
    gpu_runner.run(case)


def test_without_the_runtime_a_pinned_admitted_batch_meets_the_start_up_error():
    from test_gpu_backend import run_fresh

    done = run_fresh("""
        import logging, sys
        sys.modules["wgpu"] = None  # the import system now reports no such package
        logging.basicConfig(level=logging.WARNING, format="%(name)s|%(levelname)s|%(message)s")
        from zarvel_rs import _core_parallel as core
        core.enable_backend("gpu")
        im = core.Image.frombytes("RGB", (3, 2), bytes(range(18)))
        core.disable_backend("cpu")
        pinned = core.chops_duplicate(im).lock_active_backend()
        core.enable_backend("cpu")
        try:
            pinned.tobytes_encoded("RGB", "raw", [])
        except ValueError as e:
            print(e)
        # Unpinned, the CPU computes it.
        assert core.chops_duplicate(im).tobytes_encoded("RGB", "raw", []) == bytes(range(18))
    """)
    assert done.stdout.startswith("GPU adapter not available: requested="), done.stdout
    warnings = [line for line in done.stderr.splitlines() if line.startswith("compute.gpu|")]
    assert len(warnings) == 1, warnings
    assert warnings[0].startswith("compute.gpu|WARNING|[GPU] start-up failed: GPU adapter not available: requested=")
