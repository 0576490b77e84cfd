"""The glyph work of bench/text_masks.cpp through freetype-py, per line of the same
60-character DejaVu Sans text at 12, 24 and 48 px: every glyph loaded and rendered (the
plain mask), every glyph loaded, stroked by 1.5 px and rendered (the stroked mask), and the
advances summed (a measure). No mask is composed, so the peer does less than the program.
The Python loop's own cost is printed too: a loop making one trivial call per character.
With pyvips on the path and a libvips that renders text, pyvips.Image.text of the line with
the same fontfile is timed as well.

With --glyphs PROGRAM (the built bench/text_masks), the glyph layer and font loading beside
freetype-py, in interleaved rounds of the same run, for DejaVu Sans, Noto Sans, FreeSans (CFF)
and Nimbus Sans (Type 1): per character of the line, the program's one-character mask against
load_char with rendering (µs a character at 12, 24 and 48 px); the opening alone (read and
open at 24 px against Face and set_char_size) warm; font loading (read, open at 24 px, the
first glyph rendered) warm, and in a fresh process (best of the fresh runs; the interpreter's
start and the import are outside the peer's timing, the program's start outside its own).
Ratio = freetype-py's time ÷ ours: above 1.0 we are faster.

With --python, font loading through the module's public entry (zarvel_rs on the path) beside
freetype-py: ImageFont.truetype(path, 24) against Face and set_char_size, then with the first
glyph's mask (getmask2_image_with_options("A")) against load_char with rendering, warm in
interleaved rounds of one process, and once in fresh processes (the interpreter's start and the
imports outside the timing), for the same four fonts and, where installed, two large ones: a
CJK font of 49,000 glyphs (DroidSansFallbackFull) and an unhinted one the auto-hinter takes,
with a 6,900-code character map (Noto Serif Tangut; its "A" is the missing glyph); medians."""

import os
import statistics
import subprocess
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


FONTS = [
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/opentype/freefont/FreeSans.otf",
    "/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb",
]
LARGE_FONTS = [
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
    "/usr/share/fonts/truetype/noto/NotoSerifTangut-Regular.ttf",
]
ROUNDS = 3
PY_ROUNDS = 9
FRESH = 15
FRESH_PEER = """
import sys, time, freetype
a = time.perf_counter()
face = freetype.Face(sys.argv[1])
face.set_char_size(24 * 64, 24 * 64, 0, 0)
face.load_char("A", freetype.FT_LOAD_RENDER)
print((time.perf_counter() - a) * 1e6)
"""


def peer_glyphs(path):
    """Microseconds a character at 12, 24, 48 px, then the warm open with the first glyph and
    without it, as the program prints them."""
    out = []
    for size in (12, 24, 48):
        face = freetype.Face(path)
        face.set_char_size(size * 64, size * 64, 0, 0)
        out.append(per_line(lambda: [face.load_char(c, freetype.FT_LOAD_RENDER) for c in LINE]) / len(LINE))

    def opening():
        face = freetype.Face(path)
        face.set_char_size(24 * 64, 24 * 64, 0, 0)
        face.load_char("A", freetype.FT_LOAD_RENDER)

    def opening_only():
        face = freetype.Face(path)
        face.set_char_size(24 * 64, 24 * 64, 0, 0)

    out.append(per_line(opening))
    out.append(per_line(opening_only))
    return out


def fresh(command):
    return min(float(subprocess.run(command, capture_output=True, text=True, check=True).stdout.split()[0])
               for _ in range(FRESH))


def compare(program):
    ours = {f: [1e30] * 5 for f in FONTS}
    peer = {f: [1e30] * 5 for f in FONTS}
    for _ in range(ROUNDS):
        for row in subprocess.run([program, "--glyphs", *FONTS], capture_output=True, text=True,
                                  check=True).stdout.splitlines():
            fields = row.split()
            ours[fields[1]] = [min(a, float(b)) for a, b in zip(ours[fields[1]], fields[2:])]
        for f in FONTS:
            peer[f] = [min(a, b) for a, b in zip(peer[f], peer_glyphs(f))]
    print("per character (us; ours / freetype-py = ratio) at 12, 24, 48 px; opening warm; font loading warm and fresh (us)")
    for f in FONTS:
        cells = [f"{o:6.2f}/{p:5.2f} = {p / o:4.2f}" for o, p in zip(ours[f], peer[f])]
        o_fresh, p_fresh = 1e30, 1e30
        for _ in range(2):
            o_fresh = min(o_fresh, fresh([program, "--open-once", f]))
            p_fresh = min(p_fresh, fresh([sys.executable, "-c", FRESH_PEER, f]))
        name = f.rsplit("/", 1)[1]
        print(f"{name:26s} " + "  ".join(cells[:3]) + f"  | open {cells[4]}  | warm {cells[3]}"
              f"  | fresh {o_fresh:6.1f}/{p_fresh:6.1f} = {p_fresh / o_fresh:4.2f}")


FRESH_OURS = """
import sys, time
from zarvel_rs import _core_parallel as core
a = time.perf_counter()
font = core.ImageFont.truetype(sys.argv[1], 24)
mask = font.getmask2_image_with_options("A")
b = time.perf_counter()  # the font and the mask outlive the timing, as the peer's face does
print((b - a) * 1e6)
"""


def python_loading():
    from zarvel_rs import _core_parallel as core

    def ours(path, glyph):
        font = core.ImageFont.truetype(path, 24)
        if glyph:
            font.getmask2_image_with_options("A")

    def peer(path, glyph):
        face = freetype.Face(path)
        face.set_char_size(24 * 64, 24 * 64, 0, 0)
        if glyph:
            face.load_char("A", freetype.FT_LOAD_RENDER)

    def mean_of_n(call):
        a = time.perf_counter()
        for _ in range(N):
            call()
        return (time.perf_counter() - a) * 1e6 / N

    def run(code, path):
        return float(subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True,
                                    check=True).stdout.split()[0])

    print("font loading through the Python entry (us, medians of interleaved rounds; ours / freetype-py = ratio):"
          " open at 24 px warm; with the first glyph warm; with the first glyph in a fresh process")
    for f in FONTS + [f for f in LARGE_FONTS if os.path.exists(f)]:
        times = {}
        for glyph in (False, True):
            ours(f, glyph), peer(f, glyph)
        for _ in range(PY_ROUNDS):
            for glyph in (False, True):
                for who, call in (("ours", ours), ("peer", peer)):
                    times.setdefault((who, glyph), []).append(mean_of_n(lambda: call(f, glyph)))
        for _ in range(FRESH):
            times.setdefault(("ours", "fresh"), []).append(run(FRESH_OURS, f))
            times.setdefault(("peer", "fresh"), []).append(run(FRESH_PEER, f))
        med = {k: statistics.median(v) for k, v in times.items()}
        cells = [f"{med['ours', g]:7.1f}/{med['peer', g]:6.1f} = {med['peer', g] / med['ours', g]:4.2f}"
                 for g in (False, True, "fresh")]
        print(f"{f.rsplit('/', 1)[1]:26s} open {cells[0]}  | first glyph {cells[1]}  | fresh {cells[2]}")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--glyphs":
        compare(sys.argv[2])
    elif len(sys.argv) > 1 and sys.argv[1] == "--python":
        python_loading()
    else:
        main()
