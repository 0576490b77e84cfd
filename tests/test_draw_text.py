"""ImageDraw text: drawing one line and several on every mode, measuring, the default
font and font sizes, and the argument and option errors."""

import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEJAVU = pathlib.Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
# "A" is a 16 ppem colour strike of two premultiplied pixels: red at half, green at a quarter.
COLOUR_STRIKE = ROOT / "library" / "tests" / "fixtures" / "text_masks" / "colour_strike.ttf"
LIBRAQM = "'setting text direction, language or font features is not supported without libraqm'"
MODES = ["1", "L", "P", "LA", "La", "PA", "RGB", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr", "HSV", "LAB",
         "I", "F", "I;16", "I;16L", "I;16B"]


def canvas(core, mode="L", size=(40, 20), colour=0, draw_mode=None):
    return core.ImageDraw(core.Image.new(mode, size, colour), draw_mode)


def pixels(draw):
    return draw.image.tobytes_unpacked()


def test_the_documented_example(core):
    font = core.ImageFont.truetype(str(DEJAVU), 24)
    d = canvas(core, "RGB", (240, 60), (255, 255, 255))
    d.text((10, 10), "Hello", fill=(0, 0, 0), font=font, anchor="la")
    d.multiline_text((10, 30), "a\nb", font=font, spacing=4)
    assert d.image.mode == "RGB" and d.image.size == (240, 60)
    assert d.textbbox((10, 10), "Hello", font=font) == (10, 15, 72, 33)
    assert d.textlength("Hello", font=font) == 62.0
    d.text((0, 0), "x")
    assert b"\x00\x00\x00" in pixels(d)


@pytest.mark.parametrize("mode", MODES)
def test_every_mode_keeps_its_mode_and_is_drawn_on(core, mode):
    d = canvas(core, mode)
    before = pixels(d)
    d.text((2, 0), "A", fill=1 if mode in ("1", "L", "P", "I", "F") or mode.startswith("I;16") else None)
    assert (d.image.mode, d.image.size) == (mode, (40, 20))
    assert pixels(d) != before


def test_the_mask_is_bilevel_on_bilevel_modes(core):
    for mode, n in (("1", 1), ("P", 1), ("I", 4), ("F", 4)):
        d = canvas(core, mode)
        d.text((2, 0), "A", fill=1)
        px = pixels(d)
        assert len({px[i:i + n] for i in range(0, len(px), n)}) == 2, mode
    d = canvas(core, "L")
    d.text((2, 0), "A", fill=255)
    assert len(set(pixels(d))) > 2


@pytest.mark.parametrize("mode, background, covered", [
    ("L", 255, b"\x00"),
    ("RGB", (0, 0, 0), b"\xff\xff\xff"),
    ("CMYK", (0, 0, 0, 0), b"\xff\x00\x00\x00"),
])
def test_default_inks(core, mode, background, covered):
    d = canvas(core, mode, colour=background)
    d.text((2, 0), "I", font=core.ImageFont.load_default(20))
    px = pixels(d)
    n = len(covered)
    assert covered in {px[i:i + n] for i in range(0, len(px), n)}


def test_position_is_truncated_toward_zero(core):
    a, b, c = (canvas(core) for _ in range(3))
    a.text((10.9, -0.9), "A", fill=255)
    b.text((10, 0), "A", fill=255)
    c.text((11, 0), "A", fill=255)
    assert pixels(a) == pixels(b) != pixels(c)


def test_multiline_spacing_and_empty_lines(core):
    d = canvas(core, size=(30, 60))
    d.multiline_text((2, 3), "a\n\nb", fill=255, spacing=4)
    rows = [y for y in range(60) if any(pixels(d)[y * 30:(y + 1) * 30])]
    font = core.ImageFont.load_default()
    a_mask, (_, a_top) = font.getmask2_image_with_options("a")
    _, (_, b_top) = font.getmask2_image_with_options("b")
    # b sits at y + a's mask height + spacing + (spacing + 10) for the empty line.
    assert rows[0] == 3 + a_top
    assert min(r for r in rows if r > rows[0] + a_mask.size[1]) == 3 + a_mask.size[1] + 4 + 4 + 10 + b_top
    none = canvas(core, size=(30, 60))
    none.multiline_text((2, 3), "a\n\nb", fill=255, spacing=None)
    assert pixels(none) == pixels(d)


def test_multiline_keeps_lines_drawn_before_a_failure(core):
    d = canvas(core)
    with pytest.raises(ValueError, match="too many characters in string"):
        d.multiline_text((0, 0), "a\n" + "x" * 1_000_001, fill=255)
    assert any(pixels(d))


def test_bytes_and_other_text(core):
    a, b = canvas(core), canvas(core)
    a.text((0, 0), b"\xe9", fill=255)
    b.text((0, 0), "\u00e9", fill=255)
    assert pixels(a) == pixels(b)
    assert a.textlength(123) == a.textlength("123")
    assert a.textlength(b"\xe9") == a.textlength("\u00e9")
    assert a.textbbox((0, 0), None) == a.textbbox((0, 0), "None")


def test_measuring(core):
    d = canvas(core)
    font = core.ImageFont.load_default()
    box = font.getbbox_with_options("A")
    assert d.textbbox((10, 20), "A") == (10 + int(box[0]), 20 + int(box[1]), 10 + int(box[2]), 20 + int(box[3]))
    big = core.ImageFont.load_default(20).getbbox_with_options("A")
    assert d.textbbox((0, 0), "A", font_size=20) == tuple(int(v) for v in big)
    f = core.ImageFont.truetype(str(DEJAVU), 12)
    assert d.textbbox((0, 0), "A", font=f, font_size=20) == tuple(
        int(v) for v in f.font_variant(20).getbbox_with_options("A"))
    assert f.get_size() == 12.0
    assert d.textlength("Hello") == 26.0
    left, top, right, bottom = d.multiline_textbbox((5, 7), "a\nb")
    assert (left, top) == d.textbbox((5, 7), "a")[:2] and right == d.textbbox((5, 7), "b")[2]
    assert bottom > d.textbbox((5, 7), "b")[3]
    with pytest.raises(ValueError) as e:
        d.textbbox((0, 0), "A", font_size=0)
    assert str(e.value) == "font size must be greater than 0, not 0"


@pytest.mark.parametrize("call, kind, text", [
    (lambda d: d.text((0, 0), "A", anchor="l"), ValueError, "anchor must be a 2 character string"),
    (lambda d: d.text((0, 0), "A", anchor="zz"), ValueError, "bad anchor specified: zz"),
    (lambda d: d.textbbox((0, 0), "A", anchor="l"), ValueError, "anchor must be a 2 character string"),
    (lambda d: d.text((0, 0), "A", features=["liga"]), KeyError, LIBRAQM),
    (lambda d: d.text((0, 0), "A", features=5), KeyError, LIBRAQM),
    (lambda d: d.text((0, 0), "A", direction="rtl"), KeyError, LIBRAQM),
    (lambda d: d.textlength("A", language="en"), KeyError, LIBRAQM),
    (lambda d: d.multiline_textbbox((0, 0), "A", features="liga"), KeyError, LIBRAQM),
    (lambda d: d.text((0, 0), "A", embedded_color=True), ValueError,
     "Embedded color supported only in RGB and RGBA modes"),
    # Measuring refuses embedded colour before any font is opened, even a bad size.
    (lambda d: d.textbbox((0, 0), "A", embedded_color=True, font_size=0), ValueError,
     "Embedded color supported only in RGB and RGBA modes"),
    (lambda d: d.textlength("A", embedded_color=True, font_size=-1), ValueError,
     "Embedded color supported only in RGB and RGBA modes"),
])
def test_option_errors(core, call, kind, text):
    d = canvas(core)
    with pytest.raises(kind) as e:
        call(d)
    assert str(e.value) == text


@pytest.mark.parametrize("call, param", [
    (lambda d, core: d.textbbox((10.5, 20), "A"), "xy"),
    (lambda d, core: d.text([0, 0], "A"), "xy"),
    (lambda d, core: d.multiline_textbbox((0, 0), "a\nb", spacing=None), "spacing"),
    (lambda d, core: d.multiline_textbbox((0, 0), "a", align=None), "align"),
    (lambda d, core: d.text((0, 0), "A", stroke_width=None), "stroke_width"),
    (lambda d, core: d.text((0, 0), "A", embedded_color=None), "embedded_color"),
    (lambda d, core: d.text((0, 0), "A", font=core.VekFont.load_default()), "font"),
])
def test_argument_errors_name_the_parameter(core, call, param):
    d = canvas(core)
    with pytest.raises(TypeError) as e:
        call(d, core)
    assert any(param in note for note in getattr(e.value, "__notes__", [])), e.value


@pytest.mark.parametrize("mode, embedded, expected", [
    ("RGB", True, [b"\xff\x7f\x7f", b"\xbf\xff\xbf"]),
    ("RGB", False, [b"\x9a\x9a\x9a", b"\xec\xec\xec"]),
    ("RGBA", True, [b"\xff\x7f\x7f\xff", b"\xbf\xff\xbf\xff"]),
    # A plain RGBA target takes the ink's colour and blends only the alpha.
    ("RGBA", False, [b"\x00\x00\x00\xff", b"\x00\x00\x00\xff"]),
])
def test_embedded_colour(core, mode, embedded, expected):
    font = core.ImageFont.truetype(str(COLOUR_STRIKE), 16)
    d = canvas(core, mode, (4, 16), (255,) * len(mode))
    d.text((0, 0), "A", font=font, embedded_color=embedded, fill=(0, 0, 0))
    px, n = pixels(d), len(mode)
    changed = [px[i:i + n] for i in range(0, len(px), n) if px[i:i + n] != b"\xff" * n]
    assert changed == expected


def test_rgba_drawing_over_rgb(core):
    d = canvas(core, "RGB", colour=(255, 255, 255), draw_mode="RGBA")
    d.text((2, 0), "A", fill=(0, 0, 0, 128))
    assert d.image.mode == "RGB"
    assert any(px not in (0, 255) for px in pixels(d))
