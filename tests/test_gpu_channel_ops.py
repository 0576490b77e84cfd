"""Add, Subtract, Constant and getchannel on the GPU back end, compared with the CPU
back end (see gpu_diff.py): every 8-bit layout on odd sizes, scales and offsets
that saturate, wrap the table's ends or divide by zero."""

import pytest

from gpu_diff import Case, evaluate, gpu_runner, only, padded  # noqa: F401 (the fixture)

CHANNELS = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}
SIZES = [(1, 1), (17, 9), (5, 3)]


def pixels(core, mode, size, seed):
    w, h = size
    n = w * h * CHANNELS[mode]
    return core.Image.frombytes(mode, size, bytes((i * (2 * seed + 1) * 37 + seed * 11 + (i >> 7)) % 256
                                                  for i in range(n)))


def chop_cases():
    cases = []
    for mode in CHANNELS:
        for size in SIZES:
            for name, key in (("add", "Add"), ("subtract", "Subtract")):
                for scale, offset in ((1.0, 0), (2.0, 7), (0.5, -30), (3.3, 100)):
                    cases.append(Case(
                        f"{name} {mode} {size} {scale} {offset}",
                        lambda core, n=name, m=mode, s=size, k=scale, o=offset: getattr(core, "chops_" + n)(
                            pixels(core, m, s, 1), pixels(core, m, s, 2), k, o),
                        size, 1, [(key, name + ".wgsl", 1)]))
    return cases


def luma_cases():
    cases = []
    for mode in CHANNELS:
        for size in SIZES:
            w, h = size
            for value in (0, 7, 255):
                cases.append(Case(f"constant {mode} {size} {value}",
                                  lambda core, m=mode, s=size, v=value: core.chops_constant(pixels(core, m, s, 1), v),
                                  size, 1, [("Constant", "constant.wgsl", 1)], readback=padded(w * h)))
            for channel in range(CHANNELS[mode]):
                cases.append(Case(f"getchannel {mode} {size} {channel}",
                                  lambda core, m=mode, s=size, c=channel: pixels(core, m, s, 1).getchannel(c),
                                  size, 1, [("ExtractBand", "extract_band.wgsl", 1)], readback=padded(w * h)))
    return cases


@pytest.mark.parametrize("case", chop_cases() + luma_cases(), ids=lambda c: c.name)
def test_channel_operations_equal_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


def on_the_device(runner):
    if not runner.device:
        pytest.skip("no GPU device")
    only(runner.core, ("gpu",))
    return runner.core


@pytest.mark.parametrize("name,a,b,want", [("add", 200, 100, 255), ("subtract", 10, 20, 0), ("subtract", 30, 20, 10)])
def test_identity_table_saturates_on_the_device(gpu_runner, name, a, b, want):
    core = on_the_device(gpu_runner)
    im = getattr(core, "chops_" + name)(core.Image.new("L", (3, 2), a), core.Image.new("L", (3, 2), b), 1.0, 0)
    assert evaluate(im.lock_active_backend()) == ("L", (3, 2), bytes([want]) * 6)


def test_constant_fills_the_last_partial_word(gpu_runner):
    core = on_the_device(gpu_runner)
    im = core.chops_constant(core.Image.new("RGB", (5, 1), (1, 2, 3)), 7).lock_active_backend()
    assert evaluate(im) == ("L", (5, 1), bytes([7]) * 5)


def test_getchannel_one_of_la_is_alpha(gpu_runner):
    core = on_the_device(gpu_runner)
    im = core.Image.frombytes("LA", (3, 1), bytes([1, 10, 2, 20, 3, 30]))
    assert evaluate(im.getchannel(1).lock_active_backend()) == ("L", (3, 1), bytes([10, 20, 30]))
