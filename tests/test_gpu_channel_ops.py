"""Add, Subtract, Constant and getchannel on the GPU back end, compared with the CPU
back end (see gpu_diff.py): every 8-bit layout on odd sizes, scales and offsets
that saturate, wrap the table's ends or divide by zero."""


import pytest

from gpu_diff import Case, evaluate, fresh_runs, gpu_runner, only, padded  # noqa: F401 (the fixture)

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
                                  size, 1, [("Constant", "constant.wgsl", 1)], upload=0, readback=padded(w * h)))
            for channel in range(CHANNELS[mode]):
                cases.append(Case(f"getchannel {mode} {size} {channel}",
                                  lambda core, m=mode, s=size, c=channel: pixels(core, m, s, 1).getchannel(c),
                                  size, 1, [("ExtractBand", "extract_band.wgsl", 1)],
                                  upload=padded(w * h * CHANNELS[mode]), readback=padded(w * h)))
    return cases


@pytest.mark.parametrize("case", chop_cases() + luma_cases(), ids=lambda c: c.name)
def test_channel_operations_equal_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


# A list ending in an operation that writes packed L reads one byte a pixel back.
@pytest.mark.parametrize("case", [
    Case("invert then getchannel", lambda core: core.ops_invert(pixels(core, "RGB", (17, 9), 1)).getchannel(1), (17, 9),
         2, [("ExtractBand", "extract_band.wgsl", 1), ("Invert", "invert.wgsl", 1)], readback=padded(17 * 9)),
    Case("blur then constant", lambda core: core.chops_constant(pixels(core, "RGBA", (17, 9), 1).box_blur(1), 9),
         (17, 9), 3, [("Constant", "constant.wgsl", 1), ("__internal_blur_h", "box_blur_h.wgsl", 1),
                      ("__internal_blur_v", "box_blur_v.wgsl", 1)], readback=padded(17 * 9)),
    Case("mirror then grayscale", lambda core: core.ops_grayscale(core.ops_mirror(pixels(core, "RGB", (17, 9), 1))),
         (17, 9), 2, [("Grayscale", "grayscale.wgsl", 1), ("Mirror", "mirror.wgsl", 1)], readback=padded(17 * 9)),
], ids=lambda c: c.name)
def test_lists_ending_in_packed_l_read_back_one_byte_a_pixel(gpu_runner, case):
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


class Wrapper:
    def __init__(self, im):
        self._rust_image = im


PUT_MODES = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4, "PA": 2}


def raw(core, mode, size, seed):
    w, h = size
    return core.Image.frombytes(mode, size, bytes((i * (2 * seed + 1) * 29 + seed * 13) % 256
                                                  for i in range(w * h * PUT_MODES[mode])))


def put_pixel(core, mode, size, xy, value):
    im = raw(core, mode, size, 1)
    im.putpixel_mode(xy, value)
    return im


def put_alpha(core, mode, size, alpha):
    im = raw(core, mode, size, 1)
    im.putalpha_input(Wrapper(alpha(core)) if callable(alpha) else alpha)
    return im


def put_cases():
    cases = []
    colours = {"L": 200, "LA": (200, 3), "RGB": (9, 8, 7), "RGBA": (9, 8, 7, 6), "CMYK": (1, 2, 3, 250)}
    for size in SIZES:
        cases.append(alpha_case(f"putalpha PA {size}", lambda core, s=size: put_alpha(core, "PA", s, 200), "PA",
                                size, False))
    for mode in colours:
        for size, xy in (((1, 1), (0, 0)), ((17, 9), (16, 8)), ((17, 9), (3, 2))):
            cases.append(Case(f"putpixel {mode} {size} {xy}",
                              lambda core, m=mode, s=size, p=xy: put_pixel(core, m, s, p, colours[m]),
                              size, 1, [("PutPixel", "put_pixel.wgsl", 1)]))
        for size in SIZES:
            cases.append(alpha_case(f"putalpha {mode} {size}", lambda core, m=mode, s=size: put_alpha(core, m, s, 77),
                                    mode, size, False))
            cases.append(alpha_case(f"putalpha image {mode} {size}",
                                    lambda core, m=mode, s=size: put_alpha(core, m, s, lambda c: raw(c, "L", s, 3)),
                                    mode, size, True))
    return cases


def alpha_case(name, build, mode, size, data):
    """An alpha put: RGB (and RGBA with an L mask) on the stored bytes, one RGBA word a pixel back;
    a constant on LA (or PA) rewrites the alpha bytes in place."""
    w, h = size
    if mode in ("LA", "PA") and not data:
        n = padded(2 * w * h)
        return Case(name, build, size, 1, [(f"PutAlphaNative{mode}", "put_alpha_native_la.wgsl", 1)], upload=n,
                    readback=n, auxiliary=0)
    native = mode == "RGB" or (mode == "RGBA" and data)
    if not native:
        key, file = ("PutAlphaData", "put_alpha_data.wgsl") if data else ("PutAlpha", "put_alpha.wgsl")
        return Case(name, build, size, 1, [(key, file, 1)])
    key = ("PutAlphaDataNative" if data else "PutAlphaNative") + mode
    file = ("put_alpha_data_native_" if data else "put_alpha_native_") + mode.lower() + ".wgsl"
    return Case(name, build, size, 1, [(key, file, 1)], upload=padded(w * h * PUT_MODES[mode]),
                auxiliary=padded(w * h) if data else 0)


@pytest.mark.parametrize("case", put_cases(), ids=lambda c: c.name)
def test_put_operations_equal_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


# The noise generator is process-wide: each back end starts from a fresh one.
NOISE = """
for size, sigma in (((1, 1), 5.0), ((37, 19), 30.0), ((16, 16), 200.0)):
    im = core.Image.effect_noise_from_size(size, sigma).lock_active_backend()
    out.append(im.mode + hashlib.sha256(im.tobytes_encoded(im.mode, "raw", [])).hexdigest()[:16])
print(" ".join(out))
print(sum(c["dispatches"] for c in core.take_gpu_shader_coverage() if c["shader_file"] == "effect_noise.wgsl"))
"""


def test_noise_is_the_cpu_generator_copied(gpu_runner):
    if not gpu_runner.device:
        pytest.skip("no GPU device")
    runs = fresh_runs(NOISE)
    assert runs[0][0] == runs[1][0]
    assert runs[1][1] == "3"


def drawing(core, mode, size, shape):
    channels = {"L": 1, "RGB": 3, "RGBA": 4}[mode]
    colour = {"L": 99, "RGB": (99, 10, 20), "RGBA": (99, 10, 20, 128)}[mode]
    d = core.ImageDraw(core.Image.frombytes(mode, size, bytes(i % 7 for i in range(size[0] * size[1] * channels))),
                       None)
    getattr(d, shape[0])(*shape[1](colour))
    return d.image


SHAPES = {
    "rectangle": ("rectangle", lambda c: ((2, 3, 15, 20), c, c, 1), "DrawRectangle"),
    "ellipse": ("ellipse", lambda c: ((1, 1, 20, 14), c, None, 1), "DrawEllipse"),
    "line": ("line", lambda c: ([(0, 0), (22, 17)], c, 3), "DrawLine"),
    "rounded rectangle": ("rounded_rectangle", lambda c: ((1, 2, 20, 18), 5.0, c, c, 2), "DrawRoundedRect"),
    "circle": ("circle", lambda c: ((11, 10), 7.5, None, c, 2), "DrawCircle"),
    "polygon": ("polygon", lambda c: ([(1, 1), (21, 4), (12, 19), (3, 12)], c, c, 1), "DrawPolygon"),
    "arc": ("arc", lambda c: ((2, 1, 21, 19), 30.0, 250.0, c, 3), "DrawArc"),
    "chord": ("chord", lambda c: ((2, 1, 21, 19), -40.0, 120.0, c, c, 1), "DrawChord"),
    "pieslice": ("pieslice", lambda c: ((0, 0, 22, 20), 200.0, 20.0, c, None, 1), "DrawPieslice"),
    "point": ("point", lambda c: ([(0, 0), (22, 20), (5, 7)], c), "DrawPoint"),
}


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_drawing_copies_the_host_canvas(gpu_runner, mode, shape):
    name, args, key = SHAPES[shape]
    gpu_runner.run(Case(f"{shape} {mode}", lambda core: drawing(core, mode, (23, 21), (name, args)), (23, 21), 1,
                        [(key, "draw.wgsl", 1)]))


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA"])
def test_a_run_of_drawings_shares_one_host_canvas(gpu_runner, mode):
    # Each drawing copies a canvas over the whole image, so the run's last canvas, drawn once on
    # the host, is every record's: the batch uploads it once (one RGBA canvas, its range aligned).
    run = ("rectangle", "line", "ellipse")

    def build(core):
        im = drawing(core, mode, (23, 21), SHAPES[run[0]][:2])
        d = core.ImageDraw(im, None)
        for shape in run[1:]:
            name, args, _ = SHAPES[shape]
            getattr(d, name)(*args({"L": 99, "RGB": (99, 10, 20), "RGBA": (99, 10, 20, 128)}[mode]))
        return d.image

    gpu_runner.run(Case(f"run of {mode} drawings", build, (23, 21), len(run),
                        [(SHAPES[shape][2], "draw.wgsl", 1) for shape in run], auxiliary=2048))


def put_data(core, mode, size, count):
    im = raw(core, mode, size, 1)
    # Integers (colours packed least significant byte first) keep the operation pending.
    im.putdata_formatted([(i * 0x9E3779B1 + 5) % 256 ** PUT_MODES[mode] for i in range(count)])
    return im


@pytest.mark.parametrize("mode", list(PUT_MODES))
@pytest.mark.parametrize("size,count", [((1, 1), 1), ((17, 9), 17 * 9), ((17, 9), 40), ((5, 3), 0)], ids=str)
def test_putdata_equals_the_cpu_and_leaves_the_tail(gpu_runner, mode, size, count):
    build = lambda core: put_data(core, mode, size, count)  # noqa: E731
    if mode != "L":
        gpu_runner.run(Case(f"putdata {mode} {size} {count}", build, size, 1, [("PutData", "put_data.wgsl", 1)]))
        return
    # L samples move four to a word each way; data covering every sample needs no upload.
    n = padded(size[0] * size[1])
    gpu_runner.run(Case(f"putdata L {size} {count}", build, size, 1,
                        [("__internal_put_data_luma_packed", "put_data_luma_packed.wgsl", 1)],
                        upload=0 if count == size[0] * size[1] else n, readback=n))


def palette_image(core, size, seed):
    w, h = size
    return core.Image.frombytes("P", size, bytes((i * (2 * seed + 1) * 37 + seed) % 256 for i in range(w * h)))


def put_pixel_p(core):
    im = palette_image(core, (17, 9), 1)
    im.putpixel_mode((4, 5), 77)
    return im


def put_alpha_p(core):
    im = palette_image(core, (17, 9), 1)
    im.putalpha_input(90)
    return im


# P images run under their own logical mode: the indices move as L samples.
@pytest.mark.parametrize("case", [
    Case("add P", lambda core: core.chops_add(palette_image(core, (17, 9), 1), palette_image(core, (17, 9), 2), 1.5, 3),
         (17, 9), 1, [("Add", "add.wgsl", 1)]),
    Case("putpixel P", put_pixel_p, (17, 9), 1, [("PutPixel", "put_pixel.wgsl", 1)]),
    Case("putalpha P", put_alpha_p, (17, 9), 1, [("PutAlpha", "put_alpha.wgsl", 1)]),
], ids=lambda c: c.name)
def test_palette_images_equal_the_cpu(gpu_runner, case):
    gpu_runner.run(case)
