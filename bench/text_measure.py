"""The work of bench/text_measure.cpp through freetype-py: per size (12, 24, 48 px), the box
of a 60-character DejaVu Sans line (load_glyph, kerning and the outline's control box per
character) and its advance length (load_glyph and kerning per character), 200 calls each,
best of five. The Python loop adds its own call overhead (a few hundred nanoseconds per call,
about five calls per character), which the line reported last measures."""

import time

import freetype

LINE = "The quick brown fox jumps over the lazy dog. AVATAR To 12345"
CALLS = 200


def best(f):
    f()
    times = []
    for _ in range(5):
        a = time.perf_counter()
        f()
        times.append(time.perf_counter() - a)
    return min(times)


def glyphs(face):
    """Per character: the pen (26.6) and the loaded slot."""
    pen = 0
    previous = 0
    for c in LINE:
        g = face.get_char_index(ord(c))
        if previous and g:
            pen += (face.get_kerning(previous, g).x + 32) >> 6
        face.load_glyph(g, 0)
        yield pen, face.glyph
        pen += face.glyph.metrics.horiAdvance
        previous = g


def bbox(face):
    left = right = top = bottom = 0
    for pen, slot in glyphs(face):
        box = slot.outline.get_cbox()
        p = (pen + 32) >> 6
        left = min(left, p + (box.xMin >> 6))
        right = max(right, p - (-box.xMax >> 6))
        top = max(top, -(-box.yMax >> 6))
        bottom = min(bottom, box.yMin >> 6)
    return left, top, right, bottom


def length(face):
    end = 0
    for pen, slot in glyphs(face):
        end = pen + slot.metrics.horiAdvance
    return end


face = freetype.Face("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
for size in (12, 24, 48):
    face.set_char_size(size * 64)
    b = best(lambda: [bbox(face) for _ in range(CALLS)])
    n = best(lambda: [length(face) for _ in range(CALLS)])
    print(f"{size:2d} px: bbox {b * 1e6 / CALLS:.1f} us, length {n * 1e6 / CALLS:.1f} us")
overhead = best(lambda: [[(ord(c) + 32) >> 6 for c in LINE] for _ in range(CALLS)])
print(f"loop overhead alone: {overhead * 1e6 / CALLS:.1f} us per line")
