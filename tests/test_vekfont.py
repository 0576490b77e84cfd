"""VekFont: the built-in default font, text arguments and measurements, masks
compared with the glyph sheet they copy, the loader's sheet search over PNG, GIF
and PBM files written by tools/make_vekfont_fixtures.py, load_path, the thread
binding, and the default font's generator."""

import importlib.util
import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import make_vekfont_fixtures as fx  # noqa: E402

DEFAULT = fx.default_font_files()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return fx.write(tmp_path_factory.mktemp("vekfont"))


def mask_array(im):
    w, h = im.size
    return np.frombuffer(im.tobytes_unpacked(), np.uint8).reshape(h, w)


def default_cell(b):
    sheet = np.frombuffer(DEFAULT["sheet"], np.uint8).reshape(20, 798)
    x, y = (b % 133) * 6, (b // 133) * 10
    return sheet[y:y + 10, x:x + 6]


def model_mask(text, grey):
    """The sans12 fixture font rendered by its own rules: later glyphs overwrite."""
    sheet = np.frombuffer(fx.sheet(grey), np.uint8).reshape(fx.H, fx.W)
    width = sum(fx.GLYPHS.get(b, (0, 0, 0))[0] for b in text)
    out = np.zeros((fx.H, width), np.uint8)
    pen_x, pen_y = 0, fx.ASCENT
    for b in text:
        if b not in fx.GLYPHS:
            continue
        dx, dy, col = fx.GLYPHS[b]
        for i in range(fx.H):
            y = pen_y - fx.ASCENT + i
            if 0 <= y < fx.H:
                out[y, pen_x:pen_x + 4] = sheet[i, col:col + 4]
        pen_x, pen_y = pen_x + dx, pen_y + dy
    return out if grey else np.where(out != 0, 255, 0).astype(np.uint8)


def test_default_font(core):
    f = core.VekFont.load_default()
    assert f.file is None and f.info == []
    assert f.getsize("Hello") == (30, 10)
    assert f.getbbox("Hello") == (0, 0, 30, 10)
    assert f.getlength("Hello") == 30
    m = f.getmask("Hi")
    assert m.mode == "1" and m.size == (12, 10)
    np.testing.assert_array_equal(mask_array(m), np.hstack([default_cell(ord("H")), default_cell(ord("i"))]))
    g = core.VekFont.load_default()
    assert g is not f and g.getmask("Hi").tobytes_unpacked() == m.tobytes_unpacked()


@pytest.mark.parametrize("text, same_as", [
    ("\xe9", b"\xe9"), ([65, 66], "AB"), ("A\x00B", "A"), (b"AB\x00C", "AB"), (bytearray(b"AB"), "AB"),
])
def test_text_arguments(core, files, text, same_as):
    f = core.VekFont.load(str(files["grey/sans12.met"]))
    assert f.getsize(text) == f.getsize(same_as)
    assert f.getbbox(text) == f.getbbox(same_as)
    assert f.getlength(text) == f.getlength(same_as)
    assert f.getmask(text).tobytes_unpacked() == f.getmask(same_as).tobytes_unpacked()


def test_text_refusals(core):
    f = core.VekFont.load_default()
    for call in (f.getsize, f.getbbox, f.getlength, f.getmask):
        with pytest.raises(UnicodeEncodeError) as e:
            call("\u20ac")
        assert str(e.value) == "'latin-1' codec can't encode character '\\u20ac' in position 0: ordinal not in range(256)"
        with pytest.raises(ValueError, match="^too many characters in string$"):
            call("a" * 1_000_001)
    assert f.getlength("a" * 1_000_000) == 6_000_000
    with pytest.raises(UnicodeEncodeError, match="position 2"):
        f.getlength("a\xe9\U0001f600")
    with pytest.raises(OverflowError):
        f.getsize([65, 256])
    with pytest.raises(TypeError):
        f.getsize(None)


def test_empty_text_and_the_mode_argument(core, files):
    for name, mode in (("bilevel", "1"), ("grey", "L")):
        f = core.VekFont.load(str(files[f"{name}/sans12.met"]))
        assert f.getsize("") == (0, 8)
        empty = f.getmask("")
        assert (empty.mode, empty.size) == (mode, (0, 8))
        assert f.getmask("AB", "RGB").tobytes_unpacked() == f.getmask("AB").tobytes_unpacked()
    with pytest.raises(TypeError):
        f.getmask("A", 3)


@pytest.mark.parametrize("folder, suffix, grey", [
    ("grey", ".png", True), ("bilevel", ".png", False), ("p4", ".pbm", False), ("p1", ".pbm", False),
    ("mixed", ".pbm", False),  # the palette GIF comes first and is passed over
])
def test_loaded_fonts_render_their_sheet(core, files, folder, suffix, grey):
    f = core.VekFont.load(str(files[f"{folder}/sans12.met"]))
    assert f.file == str(files[f"{folder}/sans12.met"]).removesuffix(".met") + suffix
    assert f.info == fx.INFO
    text = b"AB\xe9CAB"  # C moves the pen 3 rows down: the last glyphs lose their lower rows
    assert f.getsize(text) == (25, 8)
    m = f.getmask(text)
    assert m.mode == ("L" if grey else "1")
    np.testing.assert_array_equal(mask_array(m), model_mask(text, grey))


def test_loader_search_and_errors(core, files):
    assert core.VekFont.load(str(files["dot/.hidden"])).file.endswith("dot/.hidden.png")
    for folder in ("joined", "nosheet"):
        base = str(files[f"{folder}/sans12.met"]).removesuffix(".met")
        with pytest.raises(OSError) as e:
            core.VekFont.load(base + ".met")
        assert str(e.value) == f"cannot find glyph data file {base}.{{gif|pbm|png}}"
    with pytest.raises(SyntaxError, match="^Not a VEKfont file$"):
        core.VekFont.load(str(files["badmagic/sans12.met"]))
    with pytest.raises(FileNotFoundError):
        core.VekFont.load(str(files["nosheet/sans12.met"]) + ".missing")
    with pytest.raises(TypeError):
        core.VekFont.load(b"fonts/sans12.met")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        core.VekFont.load("fonts/sans12\0.met")
    if os.path.exists("/dev/zero"):  # a stream without end is refused, not read forever
        with pytest.raises(OSError, match="^file too large$"):
            core.VekFont.load("/dev/zero")
    # A P4 raster cut short after a CR LF separator loads; drawing with it fails.
    f = core.VekFont.load(str(files["crlf/sans12.met"]))
    assert f.getsize("AB") == (8, 8)
    assert f.getmask("").size == (0, 8)
    with pytest.raises(SystemError, match="^<method 'getmask' of 'ImagingFont' objects> returned a result"):
        f.getmask("A")


def test_repeated_and_default_loads(core, files):
    a = core.VekFont.load(str(files["grey/sans12.met"]))
    b = core.VekFont.load(str(files["grey/sans12.met"]))
    assert a.file == b.file and a.getmask("AB").tobytes_unpacked() == b.getmask("AB").tobytes_unpacked()
    d = core.VekFont.load(str(files["default/font.met"]))
    assert d.file == str(files["default/font.png"]) and d.info == []
    assert d.getmask("Hello").tobytes_unpacked() == core.VekFont.load_default().getmask("Hello").tobytes_unpacked()


def test_load_path(core, files, monkeypatch):
    folder = files["grey/sans12.met"].parent
    monkeypatch.setattr(sys, "path", ["", str(folder / "nowhere"), str(folder)])
    assert core.VekFont.load_path("sans12.met").file == str(folder / "sans12.png")
    monkeypatch.setattr(sys, "path", [str(files["badmagic/sans12.met"].parent), str(folder)])
    with pytest.raises(SyntaxError):
        core.VekFont.load_path("sans12.met")
    monkeypatch.setattr(sys, "path", [str(folder / "nowhere")])
    with pytest.raises(OSError) as e:
        core.VekFont.load_path("missing.met")
    assert str(e.value) == 'cannot find font file "missing.met" in sys.path'
    monkeypatch.chdir(folder)
    with pytest.raises(OSError) as e:
        core.VekFont.load_path("sans12.met")
    assert str(e.value) == ('cannot find font file "sans12.met" in sys.path, '
                            'did you mean ImageFont.load("sans12.met") instead?')


def test_fonts_are_bound_to_their_thread(core):
    f = core.VekFont.load_default()
    seen = []

    def other():
        for call in (lambda: f.getsize("a"), lambda: f.info, lambda: f.getmask("a")):
            try:
                call()
            except BaseException as e:  # noqa: B036 - the binding layer's panic passes `except Exception`
                seen.append((type(e).__name__, issubclass(type(e), Exception), str(e)))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert seen == [("BindingPanic", False, "_core::PyVekFont is unsendable, but sent to another thread")] * 3
    with pytest.raises(TypeError):
        core.VekFont()


@pytest.mark.skipif(importlib.util.find_spec("freetype") is None or not os.path.exists(fx.FONT),
                    reason="needs freetype-py and Debian's xfonts-base")
def test_default_font_generator_matches_the_committed_file(tmp_path):
    out = tmp_path / "default.inc"
    subprocess.run([sys.executable, str(ROOT / "tools/make_default_vekfont.py"), str(out)], check=True)
    assert out.read_bytes() == fx.DEFAULT_INC.read_bytes()
