"""Statistics: stat, histogram, entropy, getbbox, getcolors and stat_from_histogram."""

import math
import re

import pytest

from pixel_images import f32, i32, layout, make, u16
from zarvel_rs import _core_parallel as core


class Wrapper:
    def __init__(self, im):
        self._rust_image = im


# ---------------------------------------------------------------------------
# stat_formatted


def test_stat_of_two_pixels():
    assert make("L", (2, 1), b"\x00\xff").stat_formatted() == {
        "count": [2],
        "sum": [255.0],
        "sum2": [65025.0],
        "mean": [127.5],
        "median": [255],
        "rms": [180.31222920256963],
        "var": [16256.25],
        "stddev": [127.5],
        "extrema": [(0, 255)],
    }


@pytest.mark.parametrize(
    "im_args, bands",
    [
        (("RGB", (2, 1), bytes(range(6))), 3),
        (("RGBA", (1, 1), bytes(4)), 4),
        (("LA", (1, 1), bytes(2)), 2),
        (("I;16", (2, 1), u16(1, 2)), 1),
    ],
    ids=["RGB", "RGBA", "LA", "I;16"],
)
def test_stat_has_one_entry_per_band(im_args, bands):
    stats = make(*im_args).stat_formatted()
    assert all(len(v) == bands for v in stats.values())


@pytest.mark.parametrize(
    "variant, samples, bands, extrema",
    [
        ("ImageLumaA16", u16(0xFFFF, 0x8080), 2, [(255, 255), (128, 128)]),
        ("ImageRgb16", u16(0, 0x0101, 0xFFFF), 3, [(0, 0), (1, 1), (255, 255)]),
        ("ImageRgba32F", f32(0.0, 1.0, 2.0, 0.5), 4, [(0, 0), (255, 255), (255, 255), (128, 128)]),
    ],
)
def test_stat_of_wide_layouts_counts_their_8_bit_conversion(variant, samples, bands, extrema):
    stats = layout(variant, (1, 1), samples).stat_formatted()
    assert stats["count"] == [1] * bands and stats["extrema"] == extrema


def test_stat_of_constant_f_image_counts_nothing():
    stats = make("F", (2, 1), f32(1.5, 1.5)).stat_formatted()
    assert (stats["count"], stats["median"], stats["extrema"], stats["mean"]) == ([0], [255], [(255, 0)], [0.0])


@pytest.mark.parametrize(
    "mode, data, want_bins",
    [
        ("F", f32(0.0, 1.0), {0: 1, 255: 1}),
        ("F", f32(0.0, 1.0, float("nan")), {0: 2, 255: 1}),
        ("I", i32(-10, 10, 0), {0: 1, 127: 1, 255: 1}),
    ],
    ids=["F", "F-nan", "I"],
)
def test_stat_of_scalar_images_bins_between_the_extremes(mode, data, want_bins):
    stats = make(mode, (len(data) // 4, 1), data).stat_formatted()
    n = sum(want_bins.values())
    assert stats["count"] == [n]
    assert stats["sum"] == [float(sum(b * c for b, c in want_bins.items()))]
    assert stats["extrema"] == [(min(want_bins), max(want_bins))]


def test_stat_of_empty_scalar_image_raises():
    with pytest.raises(ValueError, match="^min/max not given$"):
        make("I", (0, 0)).stat_formatted()


def test_empty_band_median_differs_between_stat_and_stat_from_histogram():
    # Counting an image gives an empty band median 0; a given histogram gives 255.
    counted = make("L", (0, 0)).stat_formatted()
    given = core.stat_from_histogram([0] * 256)
    assert counted["count"] == given["count"] == [0]
    assert counted["median"] == [0] and given["median"] == [255]
    assert counted["extrema"] == given["extrema"] == [(255, 0)]


def test_stat_with_mask_uses_the_masked_histogram():
    im = make("L", (2, 1), b"\x0a\x14")
    stats = im.stat_formatted(Wrapper(make("L", (2, 1), b"\x00\x01")))
    assert stats["count"] == [1] and stats["mean"] == [20.0]


def test_mask_that_is_not_a_wrapped_image():
    im = make("L", (1, 1), b"\x05")
    for call in (im.stat_formatted, im.histogram_with_input, im.entropy_with_input):
        with pytest.raises(AttributeError, match="^'Image' object has no attribute 'load'$"):
            call(im)
    with pytest.raises(AttributeError, match="^'int' object has no attribute 'load'$"):
        im.stat_formatted(0)
    # The analysis methods take a false mask as none.
    assert im.histogram_with_input(0)[5] == 1
    assert im.entropy_with_input([]) == 0.0


# ---------------------------------------------------------------------------
# histogram and entropy


def test_histogram_of_rgb_has_256_counts_per_band():
    h = make("RGB", (1, 1), bytes([1, 2, 3])).histogram_with_input()
    assert len(h) == 768 and [i for i, c in enumerate(h) if c] == [1, 256 + 2, 512 + 3]


@pytest.mark.parametrize(
    "mode, data, width, want",
    [
        ("F", f32(0.5, 0.5), 2, {}),
        ("F", f32(0.0, 1.0), 2, {0: 1, 255: 1}),
        ("I", i32(-10, 10, 0), 3, {0: 1, 255: 1, 127: 1}),
        # Every byte of the 16-bit rows counts, not only the first half.
        ("I;16", u16(0x0102, 0x0304, 0x0506, 0x0708), 4, {b: 1 for b in range(1, 9)}),
        ("I;16B", bytes([1, 2, 3, 4, 5, 6, 7, 8]), 4, {b: 1 for b in range(1, 9)}),
    ],
    ids=["F-constant", "F", "I", "I;16", "I;16B"],
)
def test_histogram_of_wide_modes(mode, data, width, want):
    h = make(mode, (width, 1), data).histogram_with_input()
    assert len(h) == 256 and {i: c for i, c in enumerate(h) if c} == want


def test_i16_histogram_mask_selects_both_bytes_of_a_sample():
    im = make("I;16", (2, 2), u16(0x0102, 0x0304, 0x0506, 0x0708))
    mask = make("L", (2, 2), bytes([0, 1, 1, 0]))
    h = im.histogram_with_input(Wrapper(mask))
    assert {i: c for i, c in enumerate(h) if c} == {0x03: 1, 0x04: 1, 0x05: 1, 0x06: 1}


@pytest.mark.parametrize(
    "mask, message",
    [
        (("RGBA", (2, 1), bytes(8)), "bad transparency mask"),
        (("RGBA", (1, 1), bytes(4)), "images do not match"),
    ],
)
def test_histogram_mask_errors(mask, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        make("L", (2, 1), bytes(2)).histogram_with_input(Wrapper(make(*mask)))


def test_histogram_with_mask_on_la_counts_grey_twice():
    im = make("LA", (2, 1), bytes([3, 200, 4, 100]))
    h = im.histogram_with_input(Wrapper(make("L", (2, 1), b"\x01\x00")))
    assert {i: c for i, c in enumerate(h) if c} == {3: 1, 256 + 3: 1}
    h = im.histogram_with_input()
    assert {i: c for i, c in enumerate(h) if c} == {3: 1, 4: 1, 256 + 200: 1, 256 + 100: 1}


def test_entropy():
    im = make("L", (2, 1), b"\x00\xff")
    assert im.entropy_with_input() == pytest.approx(1.0, abs=1e-15)
    assert im.entropy_with_input(Wrapper(make("L", (2, 1), b"\x00\x01"))) == 0.0


# ---------------------------------------------------------------------------
# getbbox


@pytest.mark.parametrize(
    "im_args, alpha_only, want",
    [
        (("L", (3, 3), bytes(9)), None, None),
        (("L", (0, 0)), None, None),
        (("L", (3, 2), bytes([0, 0, 0, 0, 5, 0])), None, (1, 1, 2, 2)),
        (("RGBA", (2, 1), bytes([0, 0, 0, 0, 9, 9, 9, 0])), None, None),
        (("RGBA", (2, 1), bytes([0, 0, 0, 0, 9, 9, 9, 0])), True, None),
        (("RGBA", (2, 1), bytes([0, 0, 0, 0, 9, 9, 9, 0])), False, (1, 0, 2, 1)),
        (("RGBX", (2, 1), bytes([0, 0, 0, 0, 9, 9, 9, 0])), None, (1, 0, 2, 1)),
        (("LA", (2, 1), bytes([0, 0, 9, 0])), None, None),
        (("LA", (2, 1), bytes([0, 0, 9, 0])), False, (1, 0, 2, 1)),
        (("RGB", (3, 3), bytes([1] * 9 + [0] * 15 + [0, 0, 1])), None, (0, 0, 3, 3)),
        (("RGB", (3, 3), bytes([0] * 12 + [1] + [0] * 14)), None, (1, 1, 2, 2)),
        (("RGB", (3, 3), bytes([0, 0, 1] + [0] * 18 + [0, 1, 0, 0, 0, 0])), None, (0, 0, 2, 3)),
        (("F", (3, 1), f32(-0.0, 0.0, float("nan"))), None, (2, 0, 3, 1)),
        (("F", (2, 1), f32(-0.0, 0.0)), None, None),
        (("I", (3, 1), i32(0, -1, 0)), None, (1, 0, 2, 1)),
        (("I;16", (4, 1), u16(0, 0, 0, 1)), None, (3, 0, 4, 1)),
        (("I;16", (4, 2), u16(0, 0x0100, 0, 0, 0, 0, 0, 0)), None, (1, 0, 2, 1)),
        (("I;16B", (4, 2), u16(0, 0, 0, 0, 0, 0, 0, 7)), None, (3, 1, 4, 2)),
    ],
    ids=lambda v: v[0] if isinstance(v, tuple) and v and isinstance(v[0], str) else None,
)
def test_getbbox(im_args, alpha_only, want):
    assert make(*im_args).getbbox(alpha_only) == want


def test_getbbox_of_wide_layouts_converts_to_8_bit():
    assert layout("ImageRgba16", (2, 1), u16(0, 0, 0, 0, 5000, 0, 0, 0)).getbbox(None) is None
    assert layout("ImageRgba16", (2, 1), u16(0, 0, 0, 0, 5000, 0, 0, 0)).getbbox(False) == (1, 0, 2, 1)
    assert layout("ImageRgb32F", (2, 1), f32(0, 0, 0, 0, 0, 1.0)).getbbox(None) == (1, 0, 2, 1)


def test_getbbox_alpha_only_must_be_a_bool():
    with pytest.raises(TypeError) as e:
        make("L", (1, 1), b"\x00").getbbox(1)
    assert "while processing 'alpha_only'" in getattr(e.value, "__notes__", [])


# ---------------------------------------------------------------------------
# getcolors


@pytest.mark.parametrize(
    "im_args, maxcolors, want",
    [
        (("L", (3, 1), b"\x05\x02\x05"), None, [(1, 2), (2, 5)]),
        (("L", (3, 1), b"\x05\x02\x05"), 2, [(1, 2), (2, 5)]),
        (("L", (3, 1), b"\x05\x02\x05"), 1, None),
        (("1", (2, 1), b"\x80"), None, [(1, 0), (1, 255)]),
        (("P", (2, 1), b"\x07\x07"), None, [(2, 7)]),
        (("L", (1, 1), b"\x00"), -1, None),
        (("RGB", (1, 1), bytes(3)), -1, None),
        (("I", (3, 1), i32(-4, 9, -4)), None, {(2, -4), (1, 9)}),
        (("F", (2, 1), f32(0.1, 0.1)), None, {(2, 0.10000000149011612)}),
        (("F", (2, 1), f32(0.1, 0.2)), 1, None),
        (("RGB", (3, 1), bytes([1, 2, 3, 4, 5, 6, 1, 2, 3])), None, {(2, (1, 2, 3)), (1, (4, 5, 6))}),
        (("RGB", (3, 1), bytes([1, 2, 3, 4, 5, 6, 1, 2, 3])), 1, None),
        (("LA", (2, 1), bytes([1, 2, 1, 2])), None, {(2, (1, 2))}),
        (("RGBA", (1, 1), bytes([1, 2, 3, 4])), None, {(1, (1, 2, 3, 4))}),
        (("CMYK", (1, 1), bytes([1, 2, 3, 4])), None, {(1, (1, 2, 3, 4))}),
    ],
)
def test_getcolors(im_args, maxcolors, want):
    got = make(*im_args).getcolors_formatted(maxcolors)
    assert (set(got) if isinstance(want, set) else got) == want


def test_getcolors_of_wide_layouts_counts_8_bit_colours():
    im = layout("ImageLumaA16", (2, 1), u16(0xFFFF, 0, 0xFFFF, 0))
    assert im.getcolors_formatted(None) == [(2, (255, 0))]


def test_getcolors_table_size_limit():
    with pytest.raises(MemoryError):
        make("RGB", (1, 1), bytes(3)).getcolors_formatted(2**30)


@pytest.mark.parametrize("maxcolors", [-1, None, 5])
def test_getcolors_refuses_i16(maxcolors):
    with pytest.raises(ValueError, match="^image has wrong mode$"):
        make("I;16", (1, 1), u16(3)).getcolors_formatted(maxcolors)


# ---------------------------------------------------------------------------
# stat_from_histogram


def test_stat_from_histogram_cases():
    h = [0] * 256
    h[10] = 4
    s = core.stat_from_histogram(h)
    assert s == {
        "count": [4],
        "sum": [40.0],
        "sum2": [400.0],
        "mean": [10.0],
        "median": [10],
        "rms": [10.0],
        "var": [0.0],
        "stddev": [0.0],
        "extrema": [(10, 10)],
    }
    empty = core.stat_from_histogram([0.0] * 256)
    assert (empty["count"], empty["mean"], empty["median"], empty["extrema"]) == ([0], [0.0], [255], [(255, 0)])
    assert len(core.stat_from_histogram([1] * 512)["count"]) == 2
    assert core.stat_from_histogram([1] * 300)["count"] == [256, 44]
    assert core.stat_from_histogram([]) == {k: [] for k in s}


def test_stat_from_histogram_argument():
    with pytest.raises(TypeError) as e:
        core.stat_from_histogram("abc")
    assert "while processing 'data'" in getattr(e.value, "__notes__", [])
