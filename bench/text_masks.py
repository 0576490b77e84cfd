"""The glyph work of bench/text_masks.cpp through freetype-py, per line of the same
60-character DejaVu Sans text at 12, 24 and 48 px: every glyph loaded and rendered (the
plain mask), every glyph loaded, stroked by 1.5 px and rendered (the stroked mask), and the
advances summed (a measure). No mask is composed, so the peer does less than the program.
The Python loop's own cost is printed too: a loop making one trivial call per character.
With pyvips on the path and a libvips that renders text, pyvips.Image.text of the line with
the same fontfile is timed as well."""

import sys
import time

import freetype

FONT = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
LINE = "The quick brown fox jumps over the lazy dog; AVATAR Wave 123"
assert len(LINE) == 60
N = 20


def per_line(call):
    call()
    best = 1e30
    for _ in range(5):
        a = time.perf_counter()
        for _ in range(N):
            call()
        best = min(best, time.perf_counter() - a)
    return best * 1e6 / N


def main():
    try:
        import pyvips
    except ImportError:
        pyvips = None
    for size in (12, 24, 48):
        face = freetype.Face(FONT)
        face.set_char_size(size * 64, size * 64, 0, 0)
        stroker = freetype.Stroker()
        stroker.set(96, freetype.FT_STROKER_LINECAP_ROUND, freetype.FT_STROKER_LINEJOIN_ROUND, 0x10000)
        glyphs = [face.get_char_index(ord(c)) for c in LINE]

        def render():
            for g in glyphs:
                face.load_glyph(g, freetype.FT_LOAD_RENDER)

        def stroke():
            for g in glyphs:
                face.load_glyph(g, freetype.FT_LOAD_NO_BITMAP)
                glyph = face.glyph.get_glyph()
                glyph.stroke(stroker, destroy=True)
                glyph.to_bitmap(freetype.FT_RENDER_MODE_NORMAL, 0, destroy=True)

        def measure():
            pen = 0
            for c in LINE:
                face.load_char(c, freetype.FT_LOAD_DEFAULT)
                pen += face.glyph.advance.x
            return pen

        def overhead():
            for g in glyphs:
                face.get_char_index(65)

        text = ""
        if pyvips is not None:
            try:
                pyvips.cache_set_max(0)
                t = per_line(lambda: pyvips.Image.text(LINE, fontfile=FONT, font=f"DejaVu Sans {size}", dpi=72).avg())
                text = f"  pyvips text {t:8.1f} us"
            except pyvips.Error as e:
                text = f"  pyvips text: {e}"
        print(f"{size:2d} px: render {per_line(render):8.1f} us  stroked {per_line(stroke):8.1f} us  "
              f"advances {per_line(measure):7.1f} us  python loop {per_line(overhead):6.1f} us{text}")


if __name__ == "__main__":
    main()
