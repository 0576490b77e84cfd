"""ImageDraw shape methods and Outline: the records each call appends (read back
through pipeline telemetry), their contents (the evaluated pixels compared with
the record each call should reduce to, drawn by the CPU kernels), and the
argument checks with their messages."""

import hashlib
import math
import sys
import threading

import numpy as np
import pytest


@pytest.fixture
def core(core):
    yield core
    core.set_pipeline_telemetry(False)


def blank(core, mode="L", size=(24, 24)):
    channels = {"L": 1, "RGB": 3, "RGBA": 4}[mode]
    return core.Image.frombytes(mode, size, bytes(size[0] * size[1] * channels))


def pixels(im):
    return im.tobytes_encoded(im.mode, "raw", [])


def drawn(core, calls, mode="L", size=(24, 24), draw_mode=None):
    """Pixels after the calls, and the names of the records they appended, sorted
    (a merged run of records is reported in stack order)."""
    d = core.ImageDraw(blank(core, mode, size), draw_mode)
    core.set_pipeline_telemetry(True)
    core.take_pipeline_telemetry()
    for name, args, kwargs in calls:
        getattr(d, name)(*args, **kwargs)
    out = pixels(d.image)
    record = core.take_pipeline_telemetry()
    core.set_pipeline_telemetry(False)
    ops = [r["operation"] for r in record["operation_telemetry"]] if record else []
    return out, sorted(ops)


def call(name, *args, **kwargs):
    return (name, args, kwargs)


# ---- Outline ----

def bezier_points(p0, p1, p2, p3):
    """The flattening in single precision with the same groupings."""
    f = np.float32
    p0, p1, p2, p3 = (tuple(f(v) for v in p) for p in (p0, p1, p2, p3))
    out = []
    for j in range(1, 33):
        t = f(j) / f(32)
        t2 = t * t
        t3 = t * t2
        u = f(1) - t
        u2 = u * u
        u3 = u * u2
        pt = []
        for k in range(2):
            v = (p3[k] * t3) + ((p0[k] * u3) + ((((p1[k] * t) * u2) + ((p2[k] * t2) * u)) * f(3)))
            pt.append(int(math.trunc(float(v + f(0.5)))))
        out.append(tuple(pt))
    return out


@pytest.mark.parametrize("start,controls", [
    ((0, 0), ((0, 0), (0, 0), (10, 0))),
    ((2, 20), ((2, 2), (21.5, 2), (21, 20))),
    ((20, 3), ((-7.3, 9.9), (30.2, 14.1), (1, 22))),
])
def test_curve_flattens_to_32_points(core, start, controls):
    o = core.Outline()
    o.move(*start)
    o.curve(*controls[0], *controls[1], *controls[2])
    want = [start] + bezier_points(start, *controls)
    assert len(want) == 33 and want[-1] == tuple(int(math.trunc(v + 0.5)) for v in controls[2])
    got, ops = drawn(core, [call("shape", o, None, 255)])
    closed = want + ([want[0]] if want[-1] != want[0] else [])
    ref, _ = drawn(core, [call("polygon", closed, 255, None, 1)])
    assert ops == ["DrawPolygon"]
    assert got == ref


def test_negative_results_round_toward_zero_after_the_half(core):
    # From (0, 0) straight to (-1.7, -0.2): the last point is (-1, 0).
    assert bezier_points((0, 0), (0, 0), (-1.7, -0.2), (-1.7, -0.2))[-1] == (-1, 0)
    o = core.Outline()
    o.move(5, 5)
    o.line(10, 5)
    o.curve(10, 5, 5.3, 5.2, 3.3, 4.8)
    o.line(5, 5)
    got, _ = drawn(core, [call("shape", o, None, 255)])
    ref, _ = drawn(core, [call("polygon", [(5, 5), (10, 5)] + bezier_points((10, 5), (10, 5), (5.3, 5.2),
                                                                             (3.3, 4.8)) + [(5, 5)], 255, None, 1)])
    assert got == ref


@pytest.mark.parametrize("steps,want", [
    ([("line", 5, 5), ("move", 1, 1), ("line", 20, 1), ("line", 20, 20)], [(1, 1), (20, 1), (20, 20), (1, 1)]),
    ([("line", 0, 0), ("line", 10, 0), ("line", 10, 10)], [(0, 0), (10, 0), (10, 10), (0, 0)]),
    ([("line", 0, 0), ("line", 10, 10), ("line", 0, 10), ("line", 0, 0)], [(0, 0), (10, 10), (0, 10), (0, 0)]),
])
def test_paths_close_at_their_start(core, steps, want):
    o = core.Outline()
    for name, *args in steps:
        getattr(o, name)(*args)
    o.close()
    o.close()
    got, _ = drawn(core, [call("shape", o, 255, None)])
    ref, _ = drawn(core, [call("polygon", want, 255, None, 1)])
    assert got == ref


def test_outline_errors(core):
    o = core.Outline()
    with pytest.raises(ValueError, match="^outline has no current point$"):
        o.curve(1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError) as info:
        o.line(1.5, 2)
    assert "'x'" in " ".join(getattr(info.value, "__notes__", []))
    with pytest.raises(TypeError) as info:
        o.move(1, "2")
    assert "'y'" in " ".join(getattr(info.value, "__notes__", []))
    with pytest.raises(OverflowError):
        o.line(2**31, 0)
    with pytest.raises(TypeError):
        core.Outline(1)
    o.line(1, 1)
    with pytest.raises(TypeError) as info:
        o.curve(1, 2, 3, 4, 5, None)
    assert "'y3'" in " ".join(getattr(info.value, "__notes__", []))
    # Nothing was appended by the failures: a two-point path closes to nothing.
    o.line(3, 3)
    o.close()
    got, ops = drawn(core, [call("shape", o, 255, None)])
    ref, _ = drawn(core, [call("polygon", [(1, 1), (3, 3)], 255, None, 1)])
    assert got == ref and ops == ["DrawPolygon"]


# ---- records and their contents ----

BOX = (2, 3, 12, 13)


@pytest.mark.parametrize("radius,kind,same_as", [
    (0.4, "DrawRectangle", call("rectangle", BOX, 99, 200, 1)),
    (2, "DrawRoundedRect", None),
    (5, "DrawEllipse", call("ellipse", BOX, 99, 200, 1)),
    (4.6, "DrawEllipse", call("ellipse", BOX, 99, 200, 1)),
    (-3, "DrawRectangle", call("rectangle", BOX, 99, 200, 1)),
    # Doubling a huge radius stays huge: the corners meet and the box is an ellipse.
    (2**31, "DrawEllipse", call("ellipse", BOX, 99, 200, 1)),
    (1e300, "DrawEllipse", call("ellipse", BOX, 99, 200, 1)),
    (float("nan"), "DrawRectangle", call("rectangle", BOX, 99, 200, 1)),
])
def test_rounded_rectangle_corner_decision(core, radius, kind, same_as):
    got, ops = drawn(core, [call("rounded_rectangle", BOX, radius, 99, 200)])
    assert ops == [kind]
    if same_as:
        assert got == drawn(core, [same_as])[0]
    else:
        assert got not in (drawn(core, [call("rectangle", BOX, 99, 200, 1)])[0],
                           drawn(core, [call("ellipse", BOX, 99, 200, 1)])[0])


def test_rounded_rectangle_keeps_the_radius_given(core):
    # A tall box: d = 10 meets h - 1, so the corners use the height but the record keeps 5.0.
    a, ops = drawn(core, [call("rounded_rectangle", (0, 0, 20, 11), 5, 255)])
    b, _ = drawn(core, [call("rounded_rectangle", (0, 0, 20, 11), 5.0, fill=255, outline=None, width=None)])
    assert ops == ["DrawRoundedRect"] and a == b


@pytest.mark.parametrize("n,rotation,vertices", [
    (4, 0, [(42, 57), (57, 57), (57, 42), (42, 42)]),
    (3, 0, [(41, 55), (58, 55), (50, 40)]),
    (3, 90, None),
    (6, -15.5, None),
])
def test_regular_polygon_vertices(core, n, rotation, vertices):
    if vertices is None:
        s = 360 / n
        vertices = []
        for i in range(n):
            a = rotation + ((s * -0.5) + 270) + s * i
            if a > 360:
                a -= 360
            t = (360 - a) * 0.017453292519943295
            rnd = lambda v: math.floor(abs(v) * 100 + 0.5) / 100 * (1 if v >= 0 else -1)
            vertices.append((math.trunc(rnd(50 + 10 * math.cos(t))), math.trunc(rnd(50 + 10 * math.sin(t)))))
    for circle in ((50, 50, 10), ((50, 50), 10), (50.0, 50.0, 10.0)):
        got, ops = drawn(core, [call("regular_polygon", circle, n, rotation, 7, 200, 2)], size=(64, 64))
        ref, _ = drawn(core, [call("polygon", vertices, 7, 200, 2)], size=(64, 64))
        assert ops == ["DrawPolygon"] and got == ref


@pytest.mark.parametrize("circle,n,message", [
    ([50, 50, 10], 2, "n_sides should be an int > 2"),
    ((50, 50, 10), 2.0, "n_sides should be an int > 2"),
    ((50, 50, 10), True, "n_sides should be an int > 2"),
    ([50, 50, 10], 3, "bounding_circle should contain 2D coordinates and a radius (e.g. (x, y, r) or ((x, y), r) )"),
    (((50, 50, 1), 10), 3, "bounding_circle should contain 2D coordinates and a radius (e.g. (x, y, r) or ((x, y), r) )"),
    ((50, 50), 3, "bounding_circle should contain 2D coordinates and a radius (e.g. (x, y, r) or ((x, y), r) )"),
])
def test_regular_polygon_errors(core, circle, n, message):
    d = core.ImageDraw(blank(core))
    with pytest.raises(ValueError) as info:
        d.regular_polygon(circle, n, 0, None, None, None)
    assert str(info.value) == message


def test_regular_polygon_side_count_is_bounded(core):
    d = core.ImageDraw(blank(core))
    with pytest.raises(MemoryError, match="^not enough memory to complete the operation$"):
        d.regular_polygon((5, 5, 3), 10**12, 0, 1, None, None)
    assert pixels(d.image) == bytes(24 * 24)


@pytest.mark.parametrize("xy,radius,same", [
    ((1.9, -1.9), 2.7, ((1, -1), 2)),
    ([10.99, 10.5, 99], 5.9, ((10, 10), 5)),
    ((-0.5, 12.2), 3, ((0, 12), 3)),
])
def test_circle_centre_and_radius_truncate(core, xy, radius, same):
    got, ops = drawn(core, [call("circle", xy, radius, 40, 250)])
    assert ops == ["DrawCircle"]
    assert got == drawn(core, [call("circle", same[0], same[1], 40, 250)])[0]


@pytest.mark.parametrize("xy,exc,message", [
    (5, TypeError, "'int' object is not subscriptable"),
    ({}, KeyError, "0"),
    ("ab", TypeError, "unsupported operand type(s) for -: 'str' and 'int'"),
    ((1, None), TypeError, "'NoneType' object is not subscriptable"),
    (None, TypeError, "'NoneType' object is not subscriptable"),
    ((1,), IndexError, "tuple index out of range"),
])
def test_circle_xy_errors(core, xy, exc, message):
    d = core.ImageDraw(blank(core))
    with pytest.raises(exc) as info:
        d.circle(xy, 3)
    assert str(info.value) == message


def test_line_joints(core):
    pts = [(2, 2), (20, 2), (20, 20)]
    got, ops = drawn(core, [call("line", pts, 255, 10, "curve")])
    assert ops == ["DrawLine"] * 4 + ["DrawPieslice"]
    # The joint by hand: angles 90 and 180 give flag false, r = 5, r1 = 4 and the slice -90..0.
    ref, _ = drawn(core, [
        call("line", pts, 255, 10),
        call("pieslice", (16, -2, 24, 6), -90.0, 0.0, 255, None, 1),
        call("line", [(20, -2), (20, 2), (24, 2)], 255, 3),
    ])
    assert got == ref
    for width, joint in ((4, "curve"), (10, "Curve"), (10, "curve ")):
        assert drawn(core, [call("line", pts, 255, width, joint)])[1] == ["DrawLine", "DrawLine"]
    # Width 5 to 8 gets the pie slice only.
    assert drawn(core, [call("line", pts, 255, 6, "curve")])[1] == ["DrawLine", "DrawLine", "DrawPieslice"]


WIDE_POLYLINE = [(-8, -6), (37, 25), (3, 17), (-8, 25), (37, -6), (15, 10), (4, 3), (26, 15), (2, 9)]
INKS = {"L": (200, 90), "RGB": ((200, 100, 50), (0, 255, 0)), "RGBA": ((200, 100, 50, 128), (0, 255, 0, 255))}


# Polylines wider than the canvas's diagonal (whose strokes, once they have covered every row,
# let the rest of the polyline be passed over), a thin line of another ink between two of
# them, and a narrow one; the translucent ink of "RGBA" on "RGB" blends with every stroke.
# The digests are of the pixels these calls gave before any stroke was passed over (the
# opaque wide ones leave every pixel in the ink).
@pytest.mark.parametrize("mode,draw_mode,width,joint,digest", [
    ("L", None, 40, None, "dee6ca20f9621db7"),
    ("L", None, 2**31, "curve", "dee6ca20f9621db7"),
    ("L", None, 12, None, "fea30cbcb16c033e"),
    ("L", None, 12, "curve", "bb296000ee843000"),
    ("RGB", None, 40, "curve", "261bb0004dc09d5a"),
    ("RGB", None, 2**31, None, "261bb0004dc09d5a"),
    ("RGB", None, 12, None, "ddc5a67430ed162e"),
    ("RGB", None, 12, "curve", "b32972d871dc93ef"),
    ("RGB", "RGBA", 40, None, "a436e18d76851bbd"),
    ("RGB", "RGBA", 40, "curve", "abeae4afcd8fee78"),
    ("RGB", "RGBA", 2**31, None, "ea8fcc25b8cbc01d"),
    ("RGB", "RGBA", 2**31, "curve", "1e30e5bb85ab8107"),
    ("RGB", "RGBA", 12, "curve", "1de5093ce41c1128"),
])
def test_wide_polylines_keep_their_pixels(core, mode, draw_mode, width, joint, digest):
    ink, other = INKS[draw_mode or mode]
    channels = {"L": 1, "RGB": 3}[mode]
    im = core.Image.frombytes(mode, (30, 20), bytes((7 * i) % 251 for i in range(30 * 20 * channels)))
    d = core.ImageDraw(im, draw_mode)
    d.line(WIDE_POLYLINE[:5], ink, width, joint)
    d.line([(0, 19), (21, 0)], other, 1)
    d.line(WIDE_POLYLINE[3:], ink, width, joint)
    assert hashlib.sha256(pixels(d.image)).hexdigest()[:16] == digest


def test_line_width_defaults(core):
    pts = [(0, 5), (20, 5)]
    hair, ops = drawn(core, [call("line", pts, 255)])
    assert ops == ["DrawLine"]
    assert hair == drawn(core, [call("line", pts, 255, 0)])[0]
    assert drawn(core, [call("line", pts, 255, width=None)])[0] == drawn(core, [call("line", pts, 255, 1)])[0]
    assert drawn(core, [call("line", [(0, 0)], 255)]) == (bytes(24 * 24), [])


@pytest.mark.parametrize("mode,want", [("L", 0), ("RGB", 255)])
def test_default_shape_ink(core, mode, want):
    got, ops = drawn(core, [call("rectangle", (0, 0, 4, 4), None, None, None)], mode=mode, size=(6, 6))
    assert ops == ["DrawRectangle"]
    channels = len(mode)
    rows = [got[y * 6 * channels:(y + 1) * 6 * channels] for y in range(6)]
    assert rows[0][:5 * channels] == bytes([want]) * (5 * channels)
    assert rows[2][channels:4 * channels] == bytes(3 * channels)


def test_point_and_arc_need_an_ink(core):
    got, ops = drawn(core, [call("point", [], None), call("point", [1, 1, 3, 4], None),
                            call("arc", (10, 0, 5, 5), 0, 90)], mode="RGB", size=(6, 6))
    assert ops == ["DrawArc", "DrawPoint", "DrawPoint"]
    assert [got[3 * i:3 * i + 3] for i in (7, 27, 14)] == [bytes([255] * 3)] * 2 + [bytes(3)]
    with pytest.raises(ValueError, match="^wrong number of coordinates$"):
        core.ImageDraw(blank(core)).point([1, 2, 3], None)


def test_chord_and_pieslice_records(core):
    got, ops = drawn(core, [call("chord", (2, 2, 20, 20), 30, 200, 90), call("pieslice", (2, 2, 20, 20), 200, 300)])
    assert ops == ["DrawChord", "DrawPieslice"]
    assert got != bytes(24 * 24)


@pytest.mark.parametrize("method,args,exc,message", [
    ("rectangle", ((10, 0, 5, 5), None, None, None), ValueError, "x1 must be greater than or equal to x0"),
    ("rectangle", ((0, 10, 5, 5), None, None, None), ValueError, "y1 must be greater than or equal to y0"),
    ("rectangle", ([0.5, 0, 10, 10], None, None, None), TypeError, "coordinate list must contain exactly 2 coordinates"),
    ("rectangle", ((0, 0, 1), None, None, None), ValueError, "wrong number of coordinates"),
    ("rectangle", (((0, 0, 1), (2, 2)), None, None, None), ValueError, "incorrect coordinate type"),
    ("ellipse", ((10, 0, 5, 5), None, None, None), ValueError, "x1 must be greater than or equal to x0"),
    ("rounded_rectangle", ([0, 0],), ValueError, "not enough values to unpack (expected 4, got 2)"),
    ("rounded_rectangle", ((0, 5, 5, 0),), ValueError, "y1 must be greater than or equal to y0"),
    ("polygon", ([0.5, 0, 10, 10], None, None, None), ValueError, "incorrect coordinate type"),
    ("polygon", ([(0, 0)], None, None, None), TypeError, "coordinate list must contain at least 2 coordinates"),
    ("polygon", (5, None, None, None), TypeError, "argument must be sequence"),
    ("polygon", ([0, 0, 1], None, None, None), ValueError, "wrong number of coordinates"),
    ("shape", (None, None, None), TypeError, "argument must be sequence"),
    ("rectangle", ((0, 0, 1, 1), "nocolour", None, None), ValueError, None),
    ("rectangle", ((0, 0, 1, 1), (1, 2), None, None), TypeError, "color must be int, or tuple of one, three or four elements"),
    ("rectangle", ((0, 0, 1, 1), 1.5, None, None), TypeError, "color must be int or single-element tuple"),
    ("rectangle", ((0, 0, 1, 1), object(), None, None), TypeError, "color must be int, or tuple of one, three or four elements"),
    ("rectangle", ((0, 0, 1, 1), None, None, -1), OverflowError, None),
    ("rectangle", ((0, 0, 1, 1), None, None, 1.0), TypeError, None),
    ("arc", ((0, 0, 1, 1), "a", 3), TypeError, None),
])
def test_argument_errors_leave_the_image_alone(core, method, args, exc, message):
    d = core.ImageDraw(blank(core, size=(4, 4)))
    before = d.image
    with pytest.raises(exc) as info:
        getattr(d, method)(*args)
    if message is not None:
        assert str(info.value) == message
    assert pixels(d.image) == pixels(before) == bytes(16)


def test_required_arguments(core):
    d = core.ImageDraw(blank(core, size=(4, 4)))
    with pytest.raises(TypeError):
        d.rectangle((0, 0, 1, 1))
    d.rectangle((0, 0, 1, 1), None, None, None)
    assert core.ImageDraw.rectangle.__text_signature__ == "($self, xy, fill, outline, width)"
    assert core.ImageDraw.line.__text_signature__ == "($self, xy, fill=None, width=0, joint=None)"
    assert core.Outline.curve.__text_signature__ == "($self, x1, y1, x2, y2, x3, y3)"


def test_shape_fills_with_the_outline_colour(core):
    o = core.Outline()
    o.move(2, 2)
    o.line(20, 2)
    o.line(12, 20)
    got, ops = drawn(core, [call("shape", o, 10, 200)])
    assert ops == ["DrawPolygon"]
    assert got == drawn(core, [call("polygon", [(2, 2), (20, 2), (12, 20), (2, 2)], 200, None, 1)])[0]
    # A coordinate list works too; with no colour on an "L" context nothing is appended.
    assert drawn(core, [call("shape", [(2, 2), (20, 2), (12, 20)], 10, None)])[0] == drawn(
        core, [call("polygon", [(2, 2), (20, 2), (12, 20)], 10, None, 1)])[0]
    assert drawn(core, [call("shape", [(2, 2), (20, 2), (12, 20)], None, None)])[1] == []


SHAPES_16 = [
    call("point", [(1, 1), (5, 3)], 0x1234),
    call("line", [(0, 0), (11, 7)], 0x1234, 2),
    call("rectangle", (1, 1, 8, 6), 0x1234, None, None),
    call("rectangle", (1, 1, 8, 6), None, 0x1234, 2),
    call("rounded_rectangle", (1, 1, 10, 8), 3, 0x1234, None, 1),
    call("ellipse", (1, 1, 10, 8), 0x1234, None, None),
    call("polygon", [(1, 1), (10, 2), (4, 9)], 0x1234, None, 1),
    call("regular_polygon", (6, 5, 4), 5, 0, 0x1234, None, 1),
    call("arc", (1, 1, 10, 8), 30, 270, 0x1234, 2),
    call("chord", (1, 1, 10, 8), 30, 270, 0x1234, None, 1),
    call("pieslice", (1, 1, 10, 8), 30, 270, None, 0x1234, 1),
    call("circle", (6, 5), 3, 0x1234, None, 1),
]


@pytest.mark.parametrize("mode", ["I;16", "I;16L", "I;16B", "I;16N"])
@pytest.mark.parametrize("shape", SHAPES_16, ids=lambda c: c[0])
def test_sixteen_bit_modes_store_the_ink_value(core, mode, shape):
    d = core.ImageDraw(core.Image.new(mode, (12, 10), 7))
    name, args, kwargs = shape
    getattr(d, name)(*args, **kwargs)
    im = d.image
    values = {im.getpixel_formatted((x, y)) for y in range(10) for x in range(12)}
    assert values == {7, 0x1234}


# ---- the context ----

def test_modes_and_the_blend_flag(core):
    rgb = blank(core, "RGB", (4, 4))
    with pytest.raises(ValueError, match="^mode mismatch$"):
        core.ImageDraw(rgb, "L")
    with pytest.raises(ValueError, match="^mode mismatch$"):
        core.ImageDraw(blank(core, "L"), "RGBA")
    with pytest.raises(TypeError):
        core.ImageDraw(b"not an image")
    with pytest.raises(TypeError):
        core.ImageDraw(rgb, 3)
    half_red = (255, 0, 0, 128)
    blended, _ = drawn(core, [call("rectangle", (0, 0, 3, 3), half_red, None, None)], "RGB", (4, 4), "RGBA")
    plain, _ = drawn(core, [call("rectangle", (0, 0, 3, 3), half_red, None, None)], "RGB", (4, 4), "RGB")
    assert blended[:3] == bytes([128, 0, 0]) and plain[:3] == bytes([255, 0, 0])
    assert drawn(core, [call("rectangle", (0, 0, 3, 3), 7, None, None)], "L", (4, 4), "L") == drawn(
        core, [call("rectangle", (0, 0, 3, 3), 7, None, None)], "L", (4, 4))


def test_image_getter_returns_snapshots(core):
    d = core.ImageDraw(blank(core, "RGB", (4, 4)), "RGBA")
    first = d.image
    d.point([(1, 1)], (9, 8, 7))
    second = d.image
    assert first.mode == second.mode == "RGB"
    assert pixels(first) == bytes(48)
    assert pixels(second)[15:18] == bytes([9, 8, 7])


def test_reentrant_calls_meet_the_borrow(core):
    d = core.ImageDraw(blank(core, size=(4, 4)))
    o = core.Outline()
    o.move(0, 0)
    seen = []

    class Sneaky:
        def __index__(self):
            for attempt in (lambda: d.point([], None), lambda: d.image):
                try:
                    attempt()
                except RuntimeError as e:
                    seen.append(str(e))
            return 1

        def __float__(self):
            # The Outline is borrowed by curve: shape takes it for a coordinate list.
            try:
                core.ImageDraw(blank(core, size=(4, 4))).shape(o, 1, None)
            except TypeError as e:
                seen.append(str(e))
            return 1.0

    d.rectangle((0, 0, 1, 1), Sneaky(), None, None)
    o.curve(Sneaky(), 0, 0, 0, 0, 0)
    assert seen == ["Already borrowed", "Already mutably borrowed", "argument must be sequence"]


# ---- calls that evaluate the image ----

def other_thread_ran_inside(make, act, attempts=10):
    """Whether a second thread ran Python code while `act(d)` was inside its call on a fresh
    draw object `d = make()`: the thread's reads of `d` meet the call's borrow. Never, for a
    call that holds the interpreter lock throughout; one that gives the lock up while it
    evaluates (10 ms here) hands it over to the thread, which asks for it every microsecond,
    as soon as the thread has a processor: a few attempts, each with a thread of its own, allow
    for a busy machine."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(attempts):
            seen, done, current = [], threading.Event(), make()

            def watch():
                while not done.is_set() and not seen:
                    try:
                        current.image
                    except RuntimeError as e:
                        seen.append(str(e))

            watcher = threading.Thread(target=watch)
            watcher.start()
            try:
                act(current)
            finally:
                done.set()
                watcher.join()
            if seen:
                assert seen == ["Already mutably borrowed"]
                return True
        return False
    finally:
        sys.setswitchinterval(interval)


EVALUATING_CALLS = {
    "text": lambda core, d: d.text((3, 2), "Ab", 200),
    "multiline_text": lambda core, d: d.multiline_text((3, 2), "A\nb", 200),
    "bitmap": lambda core, d: d.bitmap((3, 2), core.Image.new("L", (5, 4), 200), 90),
}


@pytest.mark.parametrize("act", EVALUATING_CALLS.values(), ids=EVALUATING_CALLS.keys())
def test_calls_that_evaluate_a_pending_image_let_other_threads_run(core, act):
    # The evaluation and the composition run with the interpreter lock released, on a copy of
    # the image put in place once the lock is back: the pixels are those drawn on the loaded image.
    source = core.Image.frombytes("L", (60, 40), bytes(range(240)) * 10)
    make = lambda: core.ImageDraw(source.resize((3000, 2000), 2))
    assert other_thread_ran_inside(make, lambda d: act(core, d))
    im = source.resize((3000, 2000), 2)
    im.load()
    loaded, pending = core.ImageDraw(im), make()
    for d in (loaded, pending):
        act(core, d)
    assert pixels(pending.image) == pixels(loaded.image)
