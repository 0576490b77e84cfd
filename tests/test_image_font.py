"""ImageFont from Python: loading and its argument rules, measuring and rendering
options, metrics held to FreeType's, names, and variable-font instances and axes.

The default font is our DejaVu Sans subset (tools/make_default_font.py); the variable
font is tests/fixtures/text_var.ttf (tools/make_text_font_fixtures.py), whose "A"
is wider in its "Bold" instance than in "Regular"."""

import importlib.util
import io
import pathlib
import subprocess
import sys
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEJAVU = pathlib.Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
DEFAULT_FONT = ROOT / "python" / "data" / "default_font.ttf"
VAR_FONT = ROOT / "tests" / "fixtures" / "text_var.ttf"
LOW_FONT = ROOT / "tests" / "fixtures" / "text_below_baseline.ttf"
INTER_VAR = pathlib.Path("/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf")
MM_FONT = ROOT / "tests" / "fixtures" / "text_mm.pfb"
CFF_FONT = ROOT / "fonts" / "tests" / "fixtures" / "tiny_cff.otf"
TYPE1_FONT = ROOT / "fonts" / "tests" / "fixtures" / "type1" / "paths.pfb"
LIBRAQM = "'setting text direction, language or font features is not supported without libraqm'"


@pytest.fixture()
def font(core):
    return core.ImageFont.load_default()


@pytest.fixture()
def var_font(core):
    return core.ImageFont.truetype(str(VAR_FONT), 40)


# ---- the embedded font ----


@pytest.mark.skipif(not DEJAVU.exists() or importlib.util.find_spec("fontTools") is None,
                    reason="needs fonts-dejavu-core and fontTools")
def test_committed_default_font_is_a_fresh_subset():
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "make_default_font.py"), "--check"],
                          capture_output=True)
    assert done.returncode == 0, done.stderr.decode()


def test_load_default_embeds_the_committed_font(font):
    assert font._source_bytes() == DEFAULT_FONT.read_bytes()
    assert font.get_name() == ("DejaVu Sans", "Book")
    assert (font.font_format, font.is_scalable, font.get_size()) == ("TrueType", True, 10.0)


# ---- loading ----


def test_truetype_reads_paths_and_file_objects_alike(core):
    data = DEJAVU.read_bytes()
    sources = [str(DEJAVU), DEJAVU, io.BytesIO(data)]
    lengths = {core.ImageFont.truetype(src, 24).getlength("Hello") for src in sources}
    assert lengths == {3968}


def test_truetype_reads_a_path_as_the_glyphs_need_it(core, tmp_path):
    # Cut short once loaded: the glyphs whose bytes are gone, and the whole bytes, fail as a
    # read error, in the font and in a variant sharing its bytes.
    path = tmp_path / "cut.ttf"
    data = DEJAVU.read_bytes()
    path.write_bytes(data)
    font = core.ImageFont.truetype(str(path), 24)
    assert core.ImageFont.truetype(str(path), 24)._source_bytes() == data
    bigger = font.font_variant(size=30)
    with open(path, "r+b") as f:
        f.truncate(60000)
    assert font.get_name() == ("DejaVu Sans", "Book")
    for f in (font, bigger):
        with pytest.raises(OSError, match="^invalid stream read$"):
            f.getmask2_image_with_options("A")
        with pytest.raises(OSError, match="^invalid stream read$"):
            f._source_bytes()


@pytest.mark.skipif(not INTER_VAR.exists(), reason="fonts-inter-variable is not installed")
def test_variable_font_read_on_demand_as_from_bytes(core):
    # A path is read as the font needs it; the variation metadata, an instance's rebuilt face
    # and a variant are those of the same bytes in memory.
    fonts = [core.ImageFont.truetype(str(INTER_VAR), 30), core.ImageFont.truetype(io.BytesIO(INTER_VAR.read_bytes()), 30)]
    names = [f.get_variation_names() for f in fonts]
    assert names[0] == names[1] and len(names[0]) > 1
    assert fonts[0].get_variation_axes() == fonts[1].get_variation_axes()
    masks = []
    for f in fonts:
        f.set_variation_by_name(names[0][-1])
        for g in (f, f.font_variant(size=20)):
            im, offset = g.getmask2_image_with_options("Ag")
            masks.append((im.size, offset, im.tobytes_unpacked()))
    assert masks[:2] == masks[2:]


@pytest.mark.parametrize("fp, size, kind, text", [
    (None, 12, TypeError, "font must be a file path or file-like object"),
    (42, 12, TypeError, "font must be a file path or file-like object"),
    ("/nonexistent/font.ttf", 12, OSError, "cannot open resource"),
    ("/", 12, OSError, "cannot open resource"),
    (b"font\x00name", 12, ValueError, "embedded null byte"),
    (str(DEJAVU), 0, ValueError, "font size must be greater than 0, not 0"),
    (str(DEJAVU), -3.5, ValueError, "font size must be greater than 0, not -3.5"),
    (io.BytesIO(b"not a font" * 20), 12, OSError, None),
])
def test_truetype_errors(core, fp, size, kind, text):
    with pytest.raises(kind) as e:
        core.ImageFont.truetype(fp, size)
    assert text is None or str(e.value) == text


def test_truetype_bytes_are_a_file_name_not_font_data(core):
    with pytest.raises(OSError, match="cannot open resource"):
        core.ImageFont.truetype(DEJAVU.read_bytes()[:64].replace(b"\0", b"_"), 12)
    assert core.ImageFont.truetype(bytes(DEJAVU), 12).get_size() == 12.0


def test_truetype_converts_fp_last(core):
    # size None is refused before fp is looked at, so fp's own error never shows.
    with pytest.raises(TypeError) as e:
        core.ImageFont.truetype(None, None)
    assert "font must be" not in str(e.value)
    with pytest.raises(TypeError):
        core.ImageFont.truetype(str(DEJAVU), 12, index=None)


def test_truetype_file_object_errors_pass_through(core):
    class Reader:
        def read(self):
            raise RuntimeError("boom")

    class Text:
        def read(self):
            return "not bytes"

    with pytest.raises(RuntimeError, match="boom"):
        core.ImageFont.truetype(Reader(), 12)
    with pytest.raises(TypeError) as e:
        core.ImageFont.truetype(Text(), 12)
    assert "font must be" not in str(e.value)


@pytest.mark.parametrize("index, kind, text", [
    (2**63, OSError, "invalid argument"),
    (2**64 - 1, OSError, "invalid argument"),
    (1, OSError, None),
])
def test_truetype_face_index(core, index, kind, text):
    with pytest.raises(kind) as e:
        core.ImageFont.truetype(str(DEJAVU), 12, index=index)
    if text:
        assert str(e.value) == text


def test_empty_encoding_is_none_and_unic_selects_unicode(core):
    plain = core.ImageFont.truetype(str(DEJAVU), 24, encoding="")
    unic = core.ImageFont.truetype(str(DEJAVU), 24, encoding="unic")
    assert plain.getlength("Hello") == unic.getlength("Hello") == 3968


def test_load_default_size(core):
    assert core.ImageFont.load_default(None).get_size() == 10.0
    assert core.ImageFont.load_default(12.3).get_size() == 12.300000190734863


def test_font_variant_shares_and_keeps(core, var_font):
    same = var_font.font_variant()
    assert same is not var_font
    assert (same.get_size(), same._source_bytes()) == (40.0, var_font._source_bytes())
    bigger = var_font.font_variant_with_options(size=20, index=None)
    assert bigger.get_size() == 20.0 and bigger.get_name() == var_font.get_name()
    other = var_font.font_variant_with_options(font_bytes=DEFAULT_FONT.read_bytes())
    assert other.get_name() == ("DejaVu Sans", "Book") and other.get_size() == 40.0
    assert var_font.get_name() == ("Text Var", "Regular")
    with pytest.raises(OSError, match="invalid argument"):
        var_font.font_variant_with_options(index=2**63)


def test_font_is_bound_to_its_thread(font):
    errors = []

    def other():
        try:
            font.getlength("x")
        except BaseException as e:  # noqa: B036 - the binding layer's panic passes `except Exception`
            errors.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert [type(e).__name__ for e in errors] == ["BindingPanic"]
    assert not issubclass(type(errors[0]), Exception)
    assert "_core::PyFont is unsendable, but sent to another thread" in str(errors[0])


def test_a_font_dropped_on_another_thread_is_reported_not_freed(core):
    made = []
    t = threading.Thread(target=lambda: made.append(core.ImageFont.load_default()))
    t.start()
    t.join()
    seen = []
    old, sys.unraisablehook = sys.unraisablehook, lambda u: seen.append(str(u.exc_value))
    try:
        made.clear()
    finally:
        sys.unraisablehook = old
    assert seen == ["_core::PyFont is unsendable, but is being dropped on another thread"]


def test_a_method_during_a_setter_finds_the_font_borrowed(var_font):
    seen = []

    class Axis:
        def __float__(self):
            try:
                var_font.get_size()
            except RuntimeError as e:
                seen.append(str(e))
            return 400.0

    var_font.setvaraxes([Axis()])
    assert seen == ["Already mutably borrowed"]


# ---- metrics ----


@pytest.mark.parametrize("size", [10, 12.3, 24, 64])
def test_metrics_follow_freetype(core, size):
    freetype = pytest.importorskip("freetype")
    face = freetype.Face(str(DEFAULT_FONT))
    face.set_char_size(int(size * 64))
    m = face.size
    f = core.ImageFont.load_default(size)
    ascent, descent = (m.ascender + 32) >> 6, -((m.descender + 32) >> 6)
    assert f.getmetrics() == (f.ascent, f.descent) == (ascent, descent)
    assert (f.height, f.x_ppem, f.y_ppem) == ((m.height + 32) >> 6, m.x_ppem, m.y_ppem)
    pen, prev = 0, None
    for ch in "Hello":
        glyph = face.get_char_index(ch)
        face.load_glyph(glyph, 0)
        pen += face.glyph.advance.x + (face.get_kerning(prev, glyph).x if prev is not None else 0)
        prev = glyph
    assert f.getlength("Hello") == pen
    assert f.getlength_with_options("Hello") == pen / 64


def test_pixel_metrics_are_handed_over_as_32_bits(core):
    low = core.ImageFont.truetype(str(LOW_FONT), 10)
    assert low.ascent == 4294967295 and low.getmetrics() == (4294967295, 4)


def test_face_information(core, font):
    assert font.glyphs == 203
    assert core.ImageFont.truetype(str(CFF_FONT), 12).font_format == "CFF"
    assert core.ImageFont.truetype(str(TYPE1_FONT), 12).font_format == "Type 1"
    assert font.has_variations() is False


# ---- measuring and rendering ----


def test_getsize_and_getlength(font):
    assert font.getsize("Hello") == ((26, 8), (0, 2))
    assert font.getlength("Hello") == 1664
    for method in (font.getsize, font.getlength):
        with pytest.raises(TypeError):
            method(b"Hello")


def test_text_arguments(font):
    assert font.getlength_with_options(None) == font.getlength_with_options("None")
    assert font.getlength_with_options(b"\xe9") == font.getlength_with_options("\u00e9")
    assert font.getbbox_with_options(b"Hi") == font.getbbox_with_options("Hi")
    assert font.getlength_with_options(123) == font.getlength_with_options("123")
    with pytest.raises(ValueError, match="too many characters in string"):
        font.getlength("a" * 1_000_001)
    assert font.getlength("a" * 1_000_000) > 0


@pytest.mark.parametrize("method", ["getlength_with_options", "getbbox_with_options",
                                    "getmask_alpha_with_options", "render_with_options",
                                    "getmask2_image_with_options"])
@pytest.mark.parametrize("option", [{"features": ["liga"]}, {"features": "liga"}, {"features": 5},
                                    {"direction": "rtl"}, {"language": "en"}])
def test_complex_layout_is_refused(font, method, option):
    with pytest.raises(KeyError) as e:
        getattr(font, method)("Hi", **option)
    assert str(e.value) == LIBRAQM
    getattr(font, method)("Hi", features=None)


@pytest.mark.parametrize("method", ["getmask_alpha_with_options", "render_with_options",
                                    "getmask2_image_with_options"])
@pytest.mark.parametrize("start", [[1.0, 2.0], 3])
def test_start_must_be_a_tuple(font, method, start):
    with pytest.raises(TypeError, match=r"render\(\) argument 11 must be 2-item sequence, not float"):
        getattr(font, method)("Hi", start=start)
    getattr(font, method)("Hi", start=(0.5, 0.25))


@pytest.mark.parametrize("kwargs", [{"stroke_width": None}, {"stroke_filled": 1}, {"has_args": None}])
def test_option_argument_errors(font, kwargs):
    with pytest.raises(TypeError):
        font.getmask2_image_with_options("Hi", **kwargs)


def test_getbbox_anchor(font):
    assert font.getbbox_with_options("Hi") == (0.0, 2.0, 11.0, 10.0)
    assert font.getbbox_with_options("Hi", anchor="ls") == (0.0, -8.0, 11.0, 0.0)
    assert font.getbbox_with_options("Hi", stroke_width=2) == (-2.0, 0.0, 13.0, 12.0)
    with pytest.raises(ValueError, match="bad anchor specified: l$"):
        font.getbbox_with_options("Hi", anchor="l")
    with pytest.raises(ValueError, match="bad anchor specified: zz"):
        font.getbbox_with_options("Hi", anchor="zz")


def test_mask_methods_agree(font):
    plain, offset = font.render_with_options("Hi")
    same, same_offset = font.getmask2_image_with_options("Hi", has_args=True)
    assert (plain.mode, plain.size, offset) == ("L", (11, 8), (0, 2))
    assert (plain.tobytes_unpacked(), offset) == (same.tobytes_unpacked(), same_offset)
    alpha = font.getmask_alpha_with_options("Hi")
    assert alpha.tobytes_unpacked() == font.get_transposed_mask_image("Hi", None).tobytes_unpacked()


@pytest.mark.parametrize("mode, expected", [("RGBA", "RGBA"), ("L", "L"), ("1", "L"), (None, "L"), ("rgba", "L")])
def test_mask_image_mode(font, mode, expected):
    assert font.getmask_alpha_with_options("Hi", mode=mode).mode == expected


def test_rgba_mask_carries_the_ink(font):
    im, _ = font.render_with_options("Hi", mode="RGBA", ink=0x0000FF)
    data = im.tobytes_unpacked()
    covered = [data[i:i + 4] for i in range(0, len(data), 4) if data[i + 3]]
    assert covered and all(px[:3] == b"\xff\x00\x00" for px in covered)


def test_stroked_mask_grows_by_the_stroke(font):
    plain, (x, y) = font.getmask2_image_with_options("Hi")
    stroked, (sx, sy) = font.getmask2_image_with_options("Hi", stroke_width=1.5)
    assert stroked.size[0] > plain.size[0] and sx < x and sy < y


def test_transposed_mask(font):
    plain = font.get_transposed_mask_image("Hi", None)
    turned = font.get_transposed_mask_image("Hi", "ROTATE_90")
    assert turned.mode == "L" and turned.size == plain.size[::-1]
    with pytest.raises(ValueError) as e:
        font.get_transposed_mask_image("Hi", "rotate_90")
    assert str(e.value) == ("Unknown transpose method: rotate_90. Use FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, "
                            "ROTATE_90, ROTATE_180, ROTATE_270, TRANSPOSE, or TRANSVERSE.")


# ---- variations ----


def test_variation_queries(var_font):
    assert var_font.has_variations() is True
    assert var_font.getvaraxes() == [{"minimum": 100, "default": 400, "maximum": 900, "name": "Weight".encode("utf-16-be")}]
    assert var_font.get_variation_axes() == [{"minimum": 100, "default": 400, "maximum": 900, "name": b"Weight"}]
    assert var_font.getvarnames() == ["Regular".encode("utf-16-be"), b"\x00B\x00o\x00l\x00d"]
    assert var_font.get_variation_names() == [b"Regular", b"Bold"]
    assert list(var_font.get_variation_axes()[0]) == ["minimum", "default", "maximum", "name"]


def width_of_a(f):
    return f.getmask2_image_with_options("A")[0].size[0]


def test_instances_by_name_and_index(var_font):
    regular = width_of_a(var_font)
    var_font.set_variation_by_name("Bold")
    bold = width_of_a(var_font)
    assert bold > regular and var_font.style == "Bold"
    var_font.set_variation_by_name(b"Bold")
    assert width_of_a(var_font) == bold
    var_font.setvarname(0)
    assert (width_of_a(var_font), var_font.style) == (regular, "Regular")
    # Switching away by index forgets the choice by name, so the same name applies again.
    var_font.set_variation_by_name("Bold")
    assert (width_of_a(var_font), var_font.style) == (bold, "Bold")
    var_font.set_variation_by_axes([400.0])
    var_font.set_variation_by_name("Bold")
    assert width_of_a(var_font) == bold
    var_font.setvaraxes((400.0,))
    var_font.set_variation_by_name("Bold")
    assert width_of_a(var_font) == bold
    var_font.setvarname(1)
    assert (width_of_a(var_font), var_font.style) == (regular, "Regular")
    var_font.setvarname(2)
    assert (width_of_a(var_font), var_font.style) == (bold, "Bold")


@pytest.mark.parametrize("call, kind, text", [
    (lambda f: f.setvarname(-1), OSError, "invalid argument"),
    (lambda f: f.setvarname(2**32), OSError, "invalid argument"),
    (lambda f: f.setvarname(3), OSError, "invalid argument"),
    (lambda f: f.set_variation_by_name(3), AttributeError, "'int' object has no attribute 'encode'"),
    (lambda f: f.set_variation_by_name("Nope"), ValueError, "b'Nope' is not in list"),
    (lambda f: f.set_variation_by_axes((400.0,)), TypeError, "argument must be a list"),
    (lambda f: f.set_variation_by_axes(["x"]), TypeError, "argument must be a list"),
])
def test_variation_setter_errors(var_font, call, kind, text):
    with pytest.raises(kind) as e:
        call(var_font)
    assert str(e.value) == text
    assert var_font.style == "Regular"


def test_a_type1_multiple_master_font(core):
    mm = core.ImageFont.truetype(str(MM_FONT), 20)
    assert (mm.font_format, mm.has_variations()) == ("Type 1", True)
    assert mm.getvaraxes() == [{"minimum": 100, "default": 500, "maximum": 900, "name": b""}]
    assert mm.getvarnames() == mm.get_variation_names() == []
    with pytest.raises(KeyError) as e:
        mm.get_variation_axes()
    assert e.value.args == ("name",)
    # The engine alone bounds an instance number here.
    mm.setvarname(5)
    mm.set_variation_by_axes([900.0])


@pytest.mark.parametrize("call", [
    lambda f: f.getvaraxes(), lambda f: f.getvarnames(), lambda f: f.get_variation_axes(),
    lambda f: f.get_variation_names(), lambda f: f.set_variation_by_name("Bold"),
    lambda f: f.set_variation_by_axes([1.0]), lambda f: f.setvaraxes([1.0]),
])
def test_a_font_without_variations(font, call):
    with pytest.raises(OSError) as e:
        call(font)
    assert str(e.value) == "invalid argument"
