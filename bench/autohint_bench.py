"""Auto-hinting speed beside the reference (freetype-py): runs bench/autohint_bench.cpp's program,
then loads the same glyphs (every glyph with an outline) of DejaVu Sans and Noto Sans with
FT_LOAD_FORCE_AUTOHINT | FT_LOAD_NO_BITMAP at 12, 16 and 32 px, and prints both rates and their
ratio. The reference's rate includes the Python call per glyph; its cost (a trivial call timed on
its own) is printed, with the ratio after taking it off.

usage: python bench/autohint_bench.py [BUILD_DIR]   (default build/tests)"""

import pathlib
import re
import subprocess
import sys
import time

import freetype

FONTS = ["/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"]
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/tests")
out = subprocess.run([str(build / "bench" / "autohint_bench"), *FONTS], check=True, capture_output=True, text=True).stdout
print(out, end="")
ours = {(m[1], int(m[2])): float(m[4]) for m in re.finditer(r"hint (\S+) (\d+) px: (\d+) glyphs, (\d+) glyphs/s", out)}

face0 = freetype.Face(FONTS[0])
n = 200000
start = time.perf_counter()
for _ in range(n):
    face0.get_char_index(65)
overhead = (time.perf_counter() - start) / n
print(f"python call overhead: {overhead * 1e9:.0f} ns per call")

flags = freetype.FT_LOAD_FORCE_AUTOHINT | freetype.FT_LOAD_NO_BITMAP
for path in FONTS:
    face = freetype.Face(path)
    for px in (12, 16, 32):
        face.set_pixel_sizes(0, px)
        glyphs = []
        for g in range(face.num_glyphs):
            face.load_glyph(g, flags)  # also warms the reference's per-face globals
            if face.glyph.outline.n_points:
                glyphs.append(g)
        start = time.perf_counter()
        for g in glyphs:
            face.load_glyph(g, flags)
        elapsed = time.perf_counter() - start
        ref = len(glyphs) / elapsed
        ref_net = len(glyphs) / max(elapsed - overhead * len(glyphs), 1e-9)
        mine = ours.get((path, px), 0.0)
        print(f"reference {path} {px} px: {ref:.0f} glyphs/s ({ref_net:.0f} without the call overhead); "
              f"ours/reference {mine / ref:.2f} ({mine / ref_net:.2f})")
