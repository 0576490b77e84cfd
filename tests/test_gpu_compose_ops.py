"""Paste and Image.composite on the GPU back end, compared with the CPU back end
(see gpu_diff.py): every logical mode the device admits, masks of every kind
(weights 0 and 255 included, and "RGBa" masks whose zero weights sit on non-zero
colours), boxes inside, straddling and outside the destination, and second
images larger and smaller than the first. Lone pastes and composites of the
plain layouts run on the stored bytes; the rest on the registry shaders."""

import pytest

from gpu_diff import Case, gpu_runner, padded  # noqa: F401 (the fixture)

CHANNELS = {"1": 1, "L": 1, "P": 1, "LA": 2, "PA": 2, "RGB": 3, "HSV": 3, "YCbCr": 3, "RGBA": 4, "RGBa": 4,
            "RGBX": 4, "CMYK": 4}
DESTINATION = (17, 9)
SOURCE = (6, 5)


class Wrapped:
    """An image as the public layer hands it to paste."""

    def __init__(self, im):
        self._rust_image = im


def image(core, mode, size, seed):
    w, h = size
    c = CHANNELS[mode]
    data = bytearray((i * (2 * seed + 1) * 37 + seed * 11 + (i >> 7)) % 256 for i in range(w * h * c))
    if mode == "1":
        data = bytearray(255 if b & 1 else 0 for b in data)
    # Masks weigh 0 and 255 somewhere: the last byte of every third pixel is 0
    # and of every fifth 255 (the weight of "1" and "L" masks, the alpha of the others).
    for p in range(0, w * h, 3):
        data[p * c + c - 1] = 0
        if c > 1:
            data[p * c] |= 1
    for p in range(1, w * h, 5):
        data[p * c + c - 1] = 255
    return core.Image.frombytes(mode, size, bytes(data))


def paste(mode, mask, box, source_mode=None):
    def build(core):
        destination = image(core, mode, DESTINATION, 1)
        source = image(core, source_mode or mode, SOURCE, 2)
        destination.paste(Wrapped(source), box, Wrapped(image(core, mask, SOURCE, 3)) if mask else None)
        return destination
    return build


NATIVE_MASKED = {"L": "l", "LA": "la", "PA": "pa", "RGB": "rgb", "HSV": "rgb", "RGBA": "rgba"}


def paste_case(mode, mask, box, source_mode=None):
    """The case of a paste, on the executor the driver picks for it."""
    w, h = DESTINATION
    sw, sh = SOURCE
    name = f"paste {source_mode or mode} into {mode} mask {mask} at {box}"
    build = paste(mode, mask, box, source_mode)
    stored = padded(w * h * CHANNELS[mode])
    if source_mode == "RGB" and mode == "RGBA":
        key, aux = "rgb_to_rgba", padded(sw * sh * 3)
    elif mask is None and mode in ("L", "LA", "RGB"):
        key, aux = "bytes", padded(sw * sh * CHANNELS[mode])
    elif mask == "L" and mode in NATIVE_MASKED:
        key, aux = "masked_" + NATIVE_MASKED[mode], padded(sw * sh * CHANNELS[mode]) + padded(sw * sh)
    else:
        return Case(name, build, DESTINATION, 1, [("Paste", "paste.wgsl", 1)])
    return Case(name, build, DESTINATION, 1, [(f"__internal_paste_native_{key}", f"paste_native_{key}.wgsl", 1)],
                auxiliary=aux, upload=stored, readback=stored)


INSIDE, STRADDLING = (3, 2), (-2, -1)
MASKS = (None, "1", "L", "LA", "RGBA", "RGBa")
# Logical modes admit masked pastes only where the device keeps their meaning.
UNMASKED_ONLY = ("RGBa", "RGBX")


def paste_cases():
    cases = [paste_case(mode, mask, box) for mode in CHANNELS for mask in MASKS for box in (INSIDE, STRADDLING)
             if mask is None or mode not in UNMASKED_ONLY]
    cases += [paste_case("RGBA", None, box, "RGB") for box in (INSIDE, STRADDLING, (15, 7))]
    # Boxes past every edge leave the destination as it was.
    cases += [paste_case(mode, mask, box) for mode, mask in (("P", "LA"), ("RGB", None), ("RGB", "L"))
              for box in ((17, 0), (0, 9), (-6, 0), (0, -5), (-2**31, 0), (0, 2**31 - 1))]
    return cases


def colour_case(mode, colour, box):
    def build(core):
        destination = image(core, mode, DESTINATION, 1)
        destination.paste(colour, box)
        return destination
    name = f"paste colour {colour} into {mode} at {box}"
    if mode in ("L", "LA", "RGB"):
        stored = padded(DESTINATION[0] * DESTINATION[1] * CHANNELS[mode])
        region = (box[2] - box[0]) * (box[3] - box[1])
        return Case(name, build, DESTINATION, 1, [("__internal_paste_native_bytes", "paste_native_bytes.wgsl", 1)],
                    auxiliary=padded(region * CHANNELS[mode]), upload=stored, readback=stored)
    return Case(name, build, DESTINATION, 1, [("Paste", "paste.wgsl", 1)])


@pytest.mark.parametrize("case", paste_cases() + [colour_case("RGB", (1, 2, 3), (2, 3, 9, 12)),
                                                  colour_case("L", 200, (-3, -3, 4, 4)),
                                                  colour_case("CMYK", (1, 2, 3, 4), (0, 0, 17, 9))],
                         ids=lambda c: c.name)
def test_paste_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


def composite(mode, mask, a_size, b_size):
    def build(core):
        return core.image_composite(image(core, mode, a_size, 1), image(core, mode, b_size, 2),
                                    image(core, mask, a_size, 3))
    return build


def composite_case(mode, mask, b_size):
    a_size = DESTINATION
    name = f"composite {mode} mask {mask} second {b_size}"
    build = composite(mode, mask, a_size, b_size)
    if b_size == a_size and mode in ("L", "LA", "RGB", "RGBA"):
        n = a_size[0] * a_size[1]
        stored = padded(n * CHANNELS[mode])
        return Case(name, build, a_size, 1, [("__internal_composite_native", "composite_native.wgsl", 1)],
                    auxiliary=stored + padded(n * CHANNELS[mask]), upload=stored, readback=stored)
    return Case(name, build, a_size, 1, [("CompositeModule", "composite_module.wgsl", 1)])


COMPOSITE_MODES = ("1", "L", "P", "LA", "PA", "RGB", "RGBA", "CMYK")


@pytest.mark.parametrize("case", [composite_case(mode, mask, DESTINATION) for mode in COMPOSITE_MODES
                                  for mask in ("1", "L", "LA", "RGBA")] +
                         [composite_case(mode, "L", size) for mode in COMPOSITE_MODES for size in ((23, 12), (6, 5))],
                         ids=lambda c: c.name)
def test_composite_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


def merge_case(mode, bands, size=DESTINATION, first="L"):
    def build(core):
        return core.image_merge(mode, [Wrapped(image(core, first if k == 0 else "L", size, k + 1))
                                       for k in range(bands)])
    name = f"merge {mode} of {first} first {size}"
    if mode == "RGB" and first == "L":
        # Three L planes up, packed RGB back.
        p = size[0] * size[1]
        return Case(name, build, size, 1, [("__internal_merge_native_rgb_luma", "merge.wgsl", 1)], upload=padded(p),
                    auxiliary=padded(2 * p), readback=padded(3 * p))
    return Case(name, build, size, 1, [("Merge", "merge.wgsl", 1)])


MERGES = [("L", 1), ("LA", 2), ("PA", 2), ("La", 2), ("RGB", 3), ("YCbCr", 3), ("HSV", 3), ("RGBA", 4), ("RGBa", 4),
          ("RGBX", 4), ("CMYK", 4)]


@pytest.mark.parametrize("case", [merge_case(m, n, size) for m, n in MERGES for size in (DESTINATION, (1, 1))] +
                         [merge_case("RGB", 3, size) for size in ((4, 256), (1023, 3), (2, 1))] +
                         [merge_case("RGB", 3, first="P")], ids=lambda c: c.name)
def test_merge_equals_the_cpu(gpu_runner, case):
    gpu_runner.run(case)


def test_a_merge_inside_a_list_splits_it(gpu_runner):
    # The merge changes the mode: the list runs as two batches, the second, a lone
    # Transpose under "HSV", on the packed triples.
    def build(core):
        merged = core.image_merge("HSV", [Wrapped(image(core, "L", DESTINATION, k + 1)) for k in range(3)])
        return merged.transpose(2)
    w, h = DESTINATION
    triples = padded(3 * w * h)
    tiled = h % 4 == 0
    transpose = ("__internal_transpose_rgb_tiled", "transpose_rgb_tiled.wgsl", 1) if tiled else \
        ("__internal_transpose_rgb", "transpose_rgb.wgsl", 1)
    gpu_runner.run(Case("merge HSV then transpose", build, DESTINATION, 2, [("Merge", "merge.wgsl", 1), transpose],
                        upload=4 * w * h + triples, readback=4 * w * h + triples))
