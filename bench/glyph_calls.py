"""The work of bench/glyph_calls.cpp through freetype-py: per character of a 10,000-character
DejaVu Sans text at 24 px, get_char_index, get_kerning and load_glyph with render; then
set_var_design_coords on the same variable font, alternating two locations. The Python loop
adds its own call overhead (a few hundred nanoseconds per call)."""

import sys
import time

import freetype

face = freetype.Face("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
face.set_pixel_sizes(0, 24)
line = "The quick brown fox jumps over the lazy dog. AVATAR Wave To 0123456789; "
text = (line * (10000 // len(line) + 1))[:10000]
pen = 0
previous = 0
start = time.perf_counter()
for c in text:
    g = face.get_char_index(ord(c))
    if previous:
        pen += face.get_kerning(previous, g).x
    face.load_glyph(g, freetype.FT_LOAD_RENDER)
    pen += face.glyph.advance.x
    previous = g
t = time.perf_counter() - start
print(f"text: {len(text)} characters in {t * 1e3:.2f} ms, {len(text) / t:.0f} chars/s (pen {pen})")

var = freetype.Face(sys.argv[1] if len(sys.argv) > 1 else "fonts/tests/fixtures/tiny_gvar.ttf")
var.set_pixel_sizes(0, 24)
locations = ((650, 150), (250, 100))
n = 2000
start = time.perf_counter()
for i in range(n):
    var.set_var_design_coords(locations[i & 1])
u = time.perf_counter() - start
print(f"FT_Set_Var_Design_Coordinates: {n} calls in {u * 1e3:.2f} ms, {u * 1e6 / n:.1f} us/call")
