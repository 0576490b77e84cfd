"""Faces drawn as the font reference draws them: the auto-hinter's character lookup, sizes at
which a font's CVT program switches hinting off, the glyph an unmapped character draws in a
Type 1 face, and bitmap glyphs whose image cannot be read.

Fixtures: tests/fixtures/face_*.{ttf,otb} from tools/make_face_fixtures.py; the Type 1 face
(fonts-urw-base35) and Noto Serif Bold (fonts-noto-core) are Debian's. freetype-py, where
present, is the reference."""

import pathlib

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"
FORMAT4 = FIXTURES / "face_format4.ttf"
BITMAP = FIXTURES / "face_bitmap.otb"
INTER = FIXTURES / "face_inter.ttf"
NIMBUS = pathlib.Path("/usr/share/fonts/X11/Type1/NimbusSans-Bold.pfb")
NOTO_SERIF_BOLD = pathlib.Path("/usr/share/fonts/truetype/noto/NotoSerif-Bold.ttf")


def mask_rows(im):
    w, h = im.size
    data = im.tobytes_unpacked()
    return [data[y * w:(y + 1) * w] for y in range(h)]


def inked(rows):
    """The rows and columns between the first and last inked ones."""
    rows = [bytes(r) for r in rows]
    ys = [y for y, r in enumerate(rows) if any(r)]
    if not ys:
        return []
    xs = [x for r in rows for x, v in enumerate(r) if v]
    return [r[min(xs):max(xs) + 1] for r in rows[ys[0]:ys[-1] + 1]]


def both_at(core, path, size):
    """The reference's face and ours, both at `size` pixels."""
    freetype = pytest.importorskip("freetype")
    face = freetype.Face(str(path))
    face.set_pixel_sizes(0, size)
    return face, core.ImageFont.truetype(str(path), size)


def freetype_glyph(face, ch):
    """The reference's default load of one character: its inked bitmap and its advance."""
    import freetype

    face.load_char(ch, freetype.FT_LOAD_DEFAULT | freetype.FT_LOAD_RENDER)
    b = face.glyph.bitmap
    buffer = b.buffer  # a fresh list at every access
    rows = [bytes(buffer[y * b.pitch:y * b.pitch + b.width]) for y in range(b.rows)]
    return inked(rows), face.glyph.advance.x


# ---- the auto-hinter reads 16-bit character maps ----


def test_a_face_with_only_16_bit_maps_is_auto_hinted(core):
    # Unhinted, "H" advances 1024; the hinted advance is the reference's.
    assert core.ImageFont.truetype(str(FORMAT4), 24).getlength("H") == 1088


@pytest.mark.parametrize("size", [11, 16, 24])
def test_16_bit_map_glyphs_match_freetype(core, size):
    face, font = both_at(core, FORMAT4, size)
    for ch in "THEZOCQSLUfijkdbhxzroescpqgjy":
        mask, _ = font.getmask2_image_with_options(ch)
        assert (inked(mask_rows(mask)), font.getlength(ch)) == freetype_glyph(face, ch), ch


# The reference here predates two rules of our auto-hinter, which change "?", "!" and "Ñ"
# (the accent and tilde adjustments) and "ф" (a serif edge crossing another stays unplaced).
INTER_TEXT = "THEZOCQSLUfijkdbhuvxzoescnrpqgjy0БВЕПЗОСЭШхпншезосруО" "AaGgMmWw"


@pytest.mark.parametrize("size", [9, 12, 16, 24])
def test_auto_hinted_glyphs_with_a_32_bit_map_match_freetype(core, size):
    face, font = both_at(core, INTER, size)
    for ch in INTER_TEXT:
        mask, _ = font.getmask2_image_with_options(ch)
        assert (inked(mask_rows(mask)), font.getlength(ch)) == freetype_glyph(face, ch), ch


# ---- a CVT program that switches glyph hinting off ----


# Its CVT program switches glyph hinting off above 200 px (INSTCTRL): the reference draws
# those sizes unhinted and grid-fits the metrics. At 250 px "W" is wider than 256 px, more
# than a hinted glyph is trusted with; "Å" is a composite.
@pytest.mark.skipif(not NOTO_SERIF_BOLD.exists(), reason="needs fonts-noto-core")
@pytest.mark.parametrize("size", [200, 201, 250])
def test_sizes_that_switch_hinting_off_draw_unhinted_glyphs(core, size):
    face, font = both_at(core, NOTO_SERIF_BOLD, size)
    ascent = font.getmetrics()[0]
    for ch in "oWÅg":
        mask, _ = font.getmask2_image_with_options(ch)
        have = inked(mask_rows(mask)), font.getlength(ch), font.getbbox_with_options(ch)[1]
        want = *freetype_glyph(face, ch), ascent - face.glyph.bitmap_top
        assert have == want, ch


# ---- Type 1: an unmapped character draws .notdef ----


@pytest.fixture(scope="module")
def nimbus(core):
    if not NIMBUS.exists():
        pytest.skip("fonts-urw-base35 is not installed")
    return core.ImageFont.truetype(str(NIMBUS), 24)


# Outside the name list the character map knows, so each draws glyph 0.
@pytest.mark.parametrize("ch", ["¡", "é", "Ж", "\U000F0001"], ids=["inverted-exclamation", "e-acute", "zhe", "private"])
def test_type1_unmapped_characters_draw_notdef(nimbus, ch):
    freetype = pytest.importorskip("freetype")
    face = freetype.Face(str(NIMBUS))
    face.set_pixel_sizes(0, 24)
    face.load_glyph(0, freetype.FT_LOAD_DEFAULT)
    assert face.get_glyph_name(0) == b".notdef"
    assert nimbus.getlength(ch) == face.glyph.advance.x != nimbus.getlength("A")
    assert nimbus.getbbox_with_options(ch) == nimbus.getbbox_with_options(" ")  # .notdef draws nothing


def test_type1_mapped_characters_keep_their_glyphs(nimbus):
    freetype = pytest.importorskip("freetype")
    face = freetype.Face(str(NIMBUS))
    face.set_pixel_sizes(0, 24)
    # "A" is the first CharStrings entry, the glyph that trades index 0 for .notdef's.
    text = "A -.Zaz0"
    expected = []
    for ch in text:
        face.load_char(ch, freetype.FT_LOAD_DEFAULT)
        expected.append(face.glyph.advance.x)
    assert [nimbus.getlength(ch) for ch in text] == expected


# ---- bitmap faces: an unreadable strike image is a glyph without an image ----


def test_bitmap_glyph_with_an_unreadable_image_is_blank(core):
    font = core.ImageFont.truetype(str(BITMAP), 16)
    assert font.getlength("中") == font.getlength("A") == 512
    both, _ = font.getmask2_image_with_options("A中")
    alone, _ = font.getmask2_image_with_options("A")
    assert both.size == (16, alone.size[1])
    rows = mask_rows(both)
    assert [r[:8] for r in rows] == mask_rows(alone) and all(not any(r[8:]) for r in rows)
