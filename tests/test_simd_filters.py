"""The SIMD filters and blurs against the CPU back end, pinned: kernel filters, sharpness,
the order-statistic filters and the box and Gaussian blurs."""

import pytest

from simd_pinned import backends, pinned_differential  # noqa: F401 (fixture)

BYTES = ("L", "LA", "RGB", "RGBA", "CMYK")
SIZES = [(w, h) for w in (1, 2, 3, 4, 5, 7, 17, 33) for h in (1, 3, 5, 15)]


FILTERS = [
    ("3x3 binomial", BYTES + ("I",), lambda core, im: im.kernel_filter([1, 2, 1, 2, 4, 2, 1, 2, 1], 16, 0, (3, 3))),
    ("3x3 sharpen", BYTES + ("I",),
     lambda core, im: im.kernel_filter([0.5, -1.25, 0, -1, 6.5, -1, 1e6, -1e6, 0.125], 2.5, 7.75, (3, 3))),
    ("5x5 box", BYTES + ("I",), lambda core, im: im.kernel_filter([1] * 25, 25, 0, (5, 5))),
    ("5x5 general", BYTES + ("I",),
     lambda core, im: im.kernel_filter([(i % 5) - 2.5 for i in range(25)], -3, 1.5, (5, 5))),
    ("sharpness", ("L", "LA", "RGB", "RGBA", "CMYK"), lambda core, im: im.enhance_sharpness(2.0)),
    ("sharpness negative", ("L", "RGB"), lambda core, im: im.enhance_sharpness(-3.25)),
    ("median 3", BYTES + ("F",), lambda core, im: im.median_filter(3)),
    ("median 5", BYTES + ("F",), lambda core, im: im.median_filter(5)),
    ("rank 3 of 9", BYTES + ("F",), lambda core, im: im.rank_filter(3, 2)),
    ("min 3", BYTES + ("F",), lambda core, im: im.min_filter(3)),
    ("max 9", BYTES + ("F",), lambda core, im: im.max_filter(9)),
    ("box blur 1", BYTES, lambda core, im: im.box_blur(1)),
    ("box blur 5", BYTES, lambda core, im: im.box_blur(5)),
    ("box blur 1.5 x 0.5", BYTES, lambda core, im: im.box_blur((1.5, 0.5))),
    ("gaussian 1", BYTES, lambda core, im: im.gaussian_blur(1)),
    ("gaussian 2", BYTES, lambda core, im: im.gaussian_blur(2)),
]


def admitted(name):
    def rule(mode, w, h):
        if name.startswith("sharpness"):
            return w >= 3 and h >= 3
        if "blur" in name or name.startswith("gaussian"):
            return mode != "CMYK"  # the blurs take the narrow byte layouts
        return True  # convolutions without an interior are copies
    return rule


@pytest.mark.parametrize("name,modes,build", FILTERS, ids=[f[0] for f in FILTERS])
def test_filters_pinned(backends, name, modes, build):
    pinned_differential(backends, build, modes, admitted=admitted(name), sizes=SIZES)


def test_sharpness_of_one_is_left_to_the_cpu(backends):
    pinned_differential(backends, lambda core, im: im.enhance_sharpness(1.0), ("L", "RGB"),
                        admitted=lambda mode, w, h: False, sizes=[(5, 5), (17, 3)])
