"""Single operations on the image's own bytes: transposes of RGB images, flips of
one- and two-byte images (packed RGB, or rows padded to whole words) and the
per-sample operations four samples to a word, each compared with the CPU back end
(see gpu_diff.py). The byte-operation members on L, LA, RGB and RGBA are in
test_gpu_byte_ops.py and test_gpu_point_ops.py."""

import pytest

from gpu_diff import Case, gpu_runner, native_bytes, padded  # noqa: F401 (the fixture)
from test_gpu_byte_ops import pixels


def rgb_transpose_record(method, size):
    """The Case fields of a lone transpose of a w x h RGB image: the tiled shader
    for the swapping methods when the output width is a multiple of 4."""
    w, h = size
    out_w = h if method in (2, 4, 5, 6) else w
    if method in (2, 4, 5, 6) and out_w % 4 == 0:
        coverage = ("__internal_transpose_rgb_tiled", "transpose_rgb_tiled.wgsl", 1)
    else:
        coverage = ("__internal_transpose_rgb", "transpose_rgb.wgsl", 1)
    n = padded(3 * w * h)
    return {"coverage": [coverage], "upload": n, "readback": n}


def triples(core, mode, size):
    return pixels(core, "RGB", size, 1) if mode == "RGB" else hsv(core, size, 1)


def rgb_transpose_case(mode, method, size):
    return Case(f"{mode} transpose {method} {size}", lambda core: triples(core, mode, size).transpose(method), size,
                1, **rgb_transpose_record(method, size))


# test_gpu_driver_ops.py runs every method on 1 x 1, 3 x 2 and 17 x 9 too.
@pytest.mark.parametrize("case", [rgb_transpose_case(mode, m, s) for mode in ("RGB", "HSV") for m in range(7)
                                  for s in ((3, 8), (8, 3), (5, 5), (20, 33), (1, 1), (7, 13))],
                         ids=lambda c: c.name)
def test_rgb_transposes_run_on_packed_bytes(gpu_runner, case):
    gpu_runner.run(case)


def mirror_case(size):
    """Method 0 of the packed transpose."""
    return Case(f"mirror RGB {size}", lambda core: core.ops_mirror(pixels(core, "RGB", size, 1)), size, 1,
                **rgb_transpose_record(0, size))


LOGICAL = "GPU logical-mode operation contract is not proven"


# Of the HSV relocations only the Transpose is admitted.
@pytest.mark.parametrize("case", [mirror_case(s) for s in ((1, 1), (5, 3), (17, 9))]
                         + [Case("mirror HSV", lambda core: core.ops_mirror(hsv(core, (5, 3), 1)), reason=LOGICAL),
                            Case("flip HSV", lambda core: core.ops_flip(hsv(core, (5, 3), 1)), reason=LOGICAL)],
                         ids=lambda c: c.name)
def test_rgb_mirrors_run_on_packed_bytes(gpu_runner, case):
    gpu_runner.run(case)


def rgb_crop_case(name, build, size, out):
    """A crop inside an RGB image: packed bytes up and the cropped packed bytes back."""
    w, h = size
    return Case(name, build, size, 1, [("__internal_crop_native_rgb", "crop_native_rgb.wgsl", 1)],
                upload=padded(3 * w * h), readback=padded(3 * out[0] * out[1]))


def crop(size, box):
    w, h = box[2] - box[0], box[3] - box[1]
    return rgb_crop_case(f"RGB crop {size} {box}", lambda core: pixels(core, "RGB", size, 1).crop(box), size, (w, h))


@pytest.mark.parametrize("case", [crop((9, 4), (0, 0, 9, 4)),  # the whole image
                                  crop((9, 4), (2, 1, 7, 2)),  # 5 pixels: the second group writes word 3 only
                                  crop((9, 4), (8, 3, 9, 4)),
                                  crop((33, 20), (1, 2, 30, 19)),
                                  crop((300, 1), (3, 0, 290, 1))], ids=lambda c: c.name)
def test_rgb_crops_run_on_packed_bytes(gpu_runner, case):
    gpu_runner.run(case)


def test_an_hsv_crop_goes_through_the_words(gpu_runner):
    hsv = Case("HSV crop", lambda core: core.Image.frombytes("HSV", (9, 4), bytes(range(108))).crop((1, 1, 6, 3)),
               (9, 4), 1, [("Crop", "crop.wgsl", 1)])
    gpu_runner.run(hsv)


def raw(core, mode, size):
    """Modes the byte-operation helper has no channel count for: "1" (packed bits) and "PA"."""
    w, h = size
    n = -(-w // 8) * h if mode == "1" else 2 * w * h
    return core.Image.frombytes(mode, size, bytes((i * 37 + 11 + (i >> 5)) % 256 for i in range(n)))


def flip_case(mode, size):
    w, h = size

    def build(core):
        return core.ops_flip(raw(core, mode, size) if mode in ("1", "PA") else pixels(core, mode, size, 1))
    if mode == "RGB":
        n = padded(3 * w * h)
        coverage = ("__internal_transpose_rgb", "transpose_rgb.wgsl", 1)
    elif mode == "RGBA":  # its words are the transport: the registry's transpose at method 1
        n = 4 * w * h
        coverage = ("Transpose", "transpose.wgsl", 1)
    else:
        n = h * padded(w * (2 if mode in ("LA", "PA") else 1))
        coverage = ("__internal_flip_native_byte_rows", "flip_native_byte_rows.wgsl", 1)
    return Case(f"flip {mode} {w}x{h}", build, size, 1, [coverage], upload=n, readback=n)


@pytest.mark.parametrize("case", [flip_case(mode, s) for mode in ("1", "L", "P", "LA", "PA", "RGB", "RGBA")
                                  for s in ((1, 1), (3, 5), (4, 2), (17, 9), (130, 3))], ids=lambda c: c.name)
def test_flips_run_on_padded_rows(gpu_runner, case):
    gpu_runner.run(case)


def byte_cases():
    def chop_pair(name, mode):
        return lambda core: getattr(core, "chops_" + name)(raw(core, mode, (17, 9)), raw(core, mode, (17, 9)).copy())

    cases = [
        native_bytes("chops invert P", lambda core: core.chops_invert(raw(core, "P", (17, 9))), (17, 9), 1,
                     "InvertNativeBytes", "solarize.wgsl"),
        native_bytes("multiply PA", chop_pair("multiply", "PA"), (17, 9), 2, "Multiply", "multiply.wgsl", binary=True),
        native_bytes("difference P", chop_pair("difference", "P"), (17, 9), 1, "Difference", "difference.wgsl",
                     binary=True),
        # The largest factor whose integer form fits: 255 x 16,843,009 = 2^32 - 1.
        native_bytes("brightness 16843.009", lambda core: pixels(core, "L", (17, 9), 1).enhance_brightness(16843.009),
                     (17, 9), 1, "BrightnessNativeBytes", "brightness_native.wgsl"),
        # The alpha byte of every pixel is kept.
        native_bytes("brightness LA", lambda core: pixels(core, "LA", (5, 3), 1).enhance_brightness(1.5), (5, 3), 2,
                     "BrightnessNativeBytes", "brightness_native.wgsl"),
        # 1,025 words: two rows of 1,024.
        native_bytes("invert 4100 x 1", lambda core: core.ops_invert(pixels(core, "L", (4100, 1), 1)), (4100, 1), 1,
                     "InvertNativeBytes", "solarize.wgsl"),
        native_bytes("posterize RGB 1 x 1", lambda core: core.ops_posterize(pixels(core, "RGB", (1, 1), 1), 1),
                     (1, 1), 3, "PosterizeNativeBytes", "posterize.wgsl"),
        # The factor's integer form is not exact beyond the bound: the word transport runs it.
        Case("brightness 16843.01 RGBA", lambda core: pixels(core, "RGBA", (5, 3), 1).enhance_brightness(16843.01),
             reason="no valid single-dispatch shader contract"),
    ]
    return cases


BYTES_PER_PIXEL = {"L": 1, "LA": 2, "La": 2, "YCbCr": 3, "RGB": 3, "HSV": 3, "RGBA": 4, "RGBa": 4, "RGBX": 4,
                   "CMYK": 4}


def stored(core, mode, size, seed):
    w, h = size
    n = w * h * BYTES_PER_PIXEL[mode]
    return core.Image.frombytes(mode, size, bytes((i * (2 * seed + 1) * 37 + seed * 11 + (i >> 7)) % 256
                                                  for i in range(n)))


def blend_case(mode, size, alpha=0.7):
    def build(core):
        return core.image_blend(stored(core, mode, size, 1), stored(core, mode, size, 2), alpha)
    return native_bytes(f"blend {mode} {size} {alpha}", build, size, BYTES_PER_PIXEL[mode], "BlendModule",
                        "blend_module.wgsl", binary=True)


def alpha_composite_case(mode, size):
    def build(core):
        return core.image_alpha_composite(stored(core, mode, size, 1), stored(core, mode, size, 2))
    return native_bytes(f"alpha composite {mode} {size}", build, size, BYTES_PER_PIXEL[mode], "AlphaComposite",
                        "alpha_composite.wgsl", binary=True)


# Every mode of both rows, odd sizes, and word counts on both sides of the 1,024
# columns of one row. The logical-mode rung keeps a blend under these modes on the CPU.
BLEND_MODES_REFUSED = ("La", "YCbCr", "HSV", "RGBa", "RGBX")


def blend_and_composite_cases():
    cases = [blend_case(mode, size) for mode in BYTES_PER_PIXEL if mode not in BLEND_MODES_REFUSED
             for size in ((1, 1), (17, 9))]
    cases += [Case(f"blend {mode}", blend_case(mode, (5, 3)).build,
                   reason="GPU logical-mode operation contract is not proven") for mode in BLEND_MODES_REFUSED]
    cases += [blend_case(mode, (w, 1)) for mode, widths in (("L", (4096, 4097)), ("RGB", (1365, 1366)))
              for w in widths]
    cases += [blend_case("RGB", (17, 9), alpha) for alpha in (0.0, 1.0, -0.5, 2.0, 1 / 3)]
    cases += [alpha_composite_case(mode, size) for mode in ("LA", "RGBA") for size in ((1, 1), (5, 3), (17, 9))]
    cases += [alpha_composite_case("LA", (w, 1)) for w in (2048, 2049)]
    cases += [alpha_composite_case("RGBA", (w, 1)) for w in (1024, 1025)]
    return cases


@pytest.mark.parametrize("case", blend_and_composite_cases(), ids=lambda c: c.name)
def test_blends_and_alpha_composites_run_on_the_stored_bytes(gpu_runner, case):
    gpu_runner.run(case)


# The f32 blend rounds its product apart from the sum on some devices; at 0.6 and 0.8
# that changes bytes, so those alphas stay on the CPU on every road.
@pytest.mark.parametrize("alpha", [0.6, 0.8])
def test_a_blend_alpha_not_proved_exact_stays_on_the_cpu(gpu_runner, alpha):
    gpu_runner.run(Case(f"blend {alpha}", lambda core: core.image_blend(stored(core, "RGB", (17, 9), 1),
                                                                         stored(core, "RGB", (17, 9), 2), alpha),
                        reason="no valid single-dispatch shader contract"))


@pytest.mark.parametrize("case", byte_cases(), ids=lambda c: c.name)
def test_byte_operations_run_on_the_stored_bytes(gpu_runner, case):
    gpu_runner.run(case)


def test_multiply_then_screen_with_another_image_runs_twice(gpu_runner):
    def build(core):
        return core.chops_screen(core.chops_multiply(pixels(core, "L", (5, 3), 1), pixels(core, "L", (5, 3), 2)),
                                 pixels(core, "L", (5, 3), 3))
    # Two operations of the general path: the native executors take single operations.
    gpu_runner.run(Case("multiply then screen", build, (5, 3), 2, [("Multiply", "multiply.wgsl", 1),
                                                                   ("Screen", "screen.wgsl", 1)]))


def hsv(core, size, seed):
    w, h = size
    return core.Image.frombytes("HSV", size, bytes((i * (2 * seed + 1) * 41 + seed) % 256 for i in range(3 * w * h)))


def hsv_pad_case(size, target, colour, centering, native):
    """A Pad of an HSV image that keeps its width (a multiple of 4) only adds rows: the
    packed bytes are copied a group of four pixels at a time, on 16 x 16 tiles of groups
    where those need no more workgroups than the flat grid."""
    w, h = size
    tw, th = target
    build = lambda core: core.ops_pad(hsv(core, size, 1), target, None, colour, centering)
    name = f"HSV pad {size} -> {target} {colour} {centering}"
    if native:
        return Case(name, build, size, 1, [("__internal_pad_hsv_native_rgb", "pad_hsv_native_rgb.wgsl", 1)],
                    upload=padded(3 * w * h), readback=padded(3 * tw * th))
    return Case(name, build, size, 1, [("__internal_pad_place", "pad.wgsl", 1)])


@pytest.mark.parametrize("case", [hsv_pad_case((64, 40), (64, 70), 0x00332211, (0.5, 0.5), True),
                                  hsv_pad_case((256, 9), (256, 32), None, (0.5, 0.3), True),
                                  hsv_pad_case((16, 9), (16, 12), None, (0.5, 0.0), True),
                                  hsv_pad_case((16, 9), (16, 12), 0x10203040, (0.5, 1.0), True),
                                  hsv_pad_case((4, 1), (4, 2), None, (0.5, 0.7), True),
                                  hsv_pad_case((16, 9), (16, 25), 0x00332211, (0.5, 0.5), False),  # flat grid
                                  hsv_pad_case((17, 9), (17, 12), 0x00332211, (0.5, 0.5), False),  # width
                                  hsv_pad_case((16, 9), (20, 9), 0x00332211, (0.5, 0.5), False)],  # columns of fill
                         ids=lambda c: c.name)
def test_hsv_pads_that_add_rows_run_on_packed_bytes(gpu_runner, case):
    gpu_runner.run(case)
