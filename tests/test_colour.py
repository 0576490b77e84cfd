"""Colour strings and the palette functions of the module."""

import colorsys
import re

import pytest

UNKNOWN = "unknown color specifier: '{}'"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("red", (255, 0, 0)),
        ("RED", (255, 0, 0)),
        ("RebeccaPurple", (0x66, 0x33, 0x99)),
        ("lightgoldenrodyellow", (250, 250, 210)),
        ("grey", (128, 128, 128)),
        ("#f00", (255, 0, 0)),
        ("#ABCDEF", (0xAB, 0xCD, 0xEF)),
        ("#f00c", (255, 0, 0, 204)),
        ("#ff0000cc", (255, 0, 0, 204)),
        ("rgb(1,2,3)", (1, 2, 3)),
        ("rgb( 1 , 2 , 3 )", (1, 2, 3)),
        ("rgb(10%,20%,30%)", (26, 51, 77)),
        ("rgb(100%,0%,50%)", (255, 0, 128)),
        ("rgb(300,0,0)", (300, 0, 0)),
        ("RGB(4,5,6)", (4, 5, 6)),
        ("rgba(1,2,3,4)", (1, 2, 3, 4)),
        ("rgba(999,2,3,4)", (999, 2, 3, 4)),
        ("hsl(0,100%,50%)", (255, 0, 0)),
        ("hsl(120, 100%, 25%)", (0, 128, 0)),
        ("hsl(240deg,100%,50%)", (0, 0, 255)),
        ("hsv(0,100%,100%)", (255, 0, 0)),
        ("hsv(120,100%,50%)", (0, 128, 0)),
    ],
    ids=str,
)
def test_getrgb(core, text, expected):
    assert core.getrgb(text) == expected


@pytest.mark.parametrize(
    "text",
    [
        "nope", " red", " rgba(1,2,3,4)", "red ", "red\u3000", "\u00a0red", "ff0000", "fff", "cafe", "transparent", "currentColor",
        "rgba(1,2,3,0.5)", "rgba(1,2,3)", "rgb(100%,0,0)", "rgb(1,2)", "rgb(1,2,3", "rgb()", "rgb(%,1,2)",
        "rgb(2147483648,0,0)", "hsla(0,100%,50%,1)", "#12345", "#ggg", "", "hsl(0,1,2)",
    ],
    ids=repr,
)
def test_getrgb_refusals_show_lower_case_text(core, text):
    with pytest.raises(ValueError, match="^" + re.escape(UNKNOWN.format(text.lower())) + "$"):
        core.getrgb(text)


def test_length_limit(core):
    name = "#" + "0" * 99  # 100 bytes: short enough, but no colour
    with pytest.raises(ValueError, match=re.escape(UNKNOWN.format(name))):
        core.getrgb(name)
    with pytest.raises(ValueError, match="^color specifier is too long$"):
        core.getrgb("#" + "0" * 100)
    # The unclamped integer forms have no length limit.
    assert core.getrgb("rgb(" + "0" * 100 + "1,2,3)") == (1, 2, 3)


@pytest.mark.parametrize(
    "mode, expected",
    [("L", 76), ("1", 76), ("I;16", 76), ("LA", (76, 255)), ("RGB", (255, 0, 0)), ("CMYK", (255, 0, 0)),
     ("RGBA", (255, 0, 0, 255)), ("PA", (255, 0, 0, 255)), ("HSV", (0, 255, 255))],
    ids=str,
)
def test_getcolor_modes(core, mode, expected):
    assert core.getcolor("red", mode) == expected


def test_getcolor_details(core):
    assert core.getcolor("#ff000080", "RGB") == (255, 0, 0)
    assert core.getcolor("#ff000080", "RGBA") == (255, 0, 0, 128)
    assert core.getcolor("#ff000080", "LA") == (76, 128)
    for rgb in [(0, 0, 255), (255, 0, 128), (10, 200, 30), (7, 7, 7), (300, 20, 10)]:
        h, s, v = colorsys.rgb_to_hsv(*(c / 255.0 for c in rgb))
        assert core.getcolor("rgb(%d,%d,%d)" % rgb, "HSV") == (int(h * 255), int(s * 255), int(v * 255))
    with pytest.raises(KeyError) as e:
        core.getcolor("red", "XYZ")
    assert e.value.args == ("XYZ",)
    with pytest.raises(ValueError, match=re.escape(UNKNOWN.format("bad"))):
        core.getcolor("BAD", "RGB")


def test_colour_strings_in_image_new(core):
    assert core.Image.new("RGBA", (1, 1), "rgba(1,2,3,4)").tobytes_encoded("RGBA", "raw", []) == b"\x01\x02\x03\x04"
    assert core.Image.new("RGB", (1, 1), "rgb(10%,20%,30%)").tobytes_encoded("RGB", "raw", []) == bytes([26, 51, 77])
    with pytest.raises(ValueError, match=re.escape(UNKNOWN.format("rgba(256,0,0,0)"))):
        core.Image.new("RGB", (1, 1), "rgba(256,0,0,0)")
    with pytest.raises(ValueError, match="too long"):
        core.Image.new("RGB", (1, 1), "rgb(" + "0" * 100 + "1,2,3)")


def palette_lines(text):
    lines = text.split("\n")
    assert lines[-1] == ""
    return lines[:-1]


def test_palette_to_text(core):
    lines = palette_lines(core.palette_to_text(b"", "RGB"))
    assert lines[:2] == ["# Palette", "# Mode: RGB"]
    assert lines[2:] == [f"{i} 0 0 0" for i in range(256)]
    rgba = palette_lines(core.palette_to_text(b"", "RGBA"))
    assert rgba[2] == "0 0 0 0 0" and len(rgba) == 258
    grey = palette_lines(core.palette_to_text(bytes([5, 6, 7]), "L"))
    assert grey[2:5] == ["0 5", "1 6", "2 7"] and grey[5] == "3 0"
    two = palette_lines(core.palette_to_text([1, 2, 3, 4], "LA"))
    assert two[2:4] == ["0 1 2 3", "1 4 0 0"]


def test_palette_save_to_file(core, tmp_path):
    target = tmp_path / "p.txt"
    target.write_text("old, longer content" * 100)
    assert core.palette_save_to_file(b"\x01\x02\x03", "RGB", str(target)) is None
    assert target.read_text() == core.palette_to_text(b"\x01\x02\x03", "RGB")
    with pytest.raises(OSError, match="^Cannot write palette file: "):
        core.palette_save_to_file(b"", "RGB", str(tmp_path / "missing" / "p.txt"))


def test_palette_getcolor_validate(core):
    assert core.palette_getcolor_validate(b"", (1, 2, 3), "RGBA") == (bytes([1, 2, 3, 255]), 0)
    assert core.palette_getcolor_validate(b"", [1, 2, 3, 255], "RGB") == (bytes([1, 2, 3]), 0)
    assert core.palette_getcolor_validate(bytes([9, 9, 9, 1, 2, 3]), (1, 2, 3), "RGB") == (bytes([9, 9, 9, 1, 2, 3]), 1)
    assert core.palette_getcolor_validate(bytes([9, 9, 9]), (), "RGB") == (bytes([9, 9, 9]), 1)
    with pytest.raises(ValueError, match="^" + re.escape("unknown color specifier: 'red'") + "$"):
        core.palette_getcolor_validate(b"", "red", "RGB")
    with pytest.raises(ValueError, match="^" + re.escape("unknown color specifier: (1, 256)") + "$"):
        core.palette_getcolor_validate(b"", (1, 256), "RGB")
    with pytest.raises(ValueError, match="^cannot add non-opaque RGBA color to RGB palette$"):
        core.palette_getcolor_validate(b"", (1, 2, 3, 128), "RGB")
    full = bytes(b for i in range(256) for b in (i, 0, 0))
    assert core.palette_getcolor_validate(full, (5, 0, 0), "RGB") == (full, 5)
    with pytest.raises(ValueError, match="^cannot allocate more than 256 colors$"):
        core.palette_getcolor_validate(full, (1, 2, 3), "RGB")
    palette = bytearray(b"\x01\x02\x03")
    core.palette_getcolor_validate(palette, (4, 5, 6), "RGB")
    assert palette == b"\x01\x02\x03"  # the caller's object is never changed
