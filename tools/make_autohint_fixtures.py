#!/usr/bin/env python3
"""Records, with freetype-py (FT_LOAD_FORCE_AUTOHINT), auto-hinted outlines of Debian fonts for
fonts/tests/autohint_test.cpp: fonts/tests/fixtures/autohint_outlines.txt.

Each block starts with `font PATH SIZE UPEM ITALIC` (the reference hints italic faces vertically only), then per size `size PX X_SCALE Y_SCALE`, then one line
per glyph and target: `glyph CHAR_HEX GLYPH TARGET ADVANCE x,y x,y ...` (26.6; TARGET normal or
light, mono or lcd_v; the last two at 16 px only). Characters with accent or tilde adjustments are left out: the FreeType that freetype-py
bundles predates them (autohint_test.cpp checks those against their own rules)."""
import os
import sys

import freetype

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "fonts", "tests", "fixtures", "autohint_outlines.txt")
sys.path.insert(0, HERE)
from make_autohint_adjustments import entries  # noqa: E402

ADJUSTED = {cp for cp, _ in entries()}

LATIN = "".join(chr(c) for c in range(0x21, 0x7F)) + "ÆÐÞßæðþıĸŁłŒœƒ"
CJK = "田囗日月木水火永中国人大天下上小山川口目手足心力女子文字書語"
GREEK_CYRILLIC = "ΓΔΘΛΞΠΣΩαβδζλξπσψωБДЖИЛФЩЯбджилфщя"
FONTS = [
    ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", LATIN + GREEK_CYRILLIC),
    ("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", LATIN + GREEK_CYRILLIC),
    ("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf", CJK),
    ("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", "AEHMNRTWaefmnrtwy"),  # serifs
]
SIZES = (12, 16, 32)
TARGETS = (("normal", freetype.FT_LOAD_TARGET_NORMAL), ("light", freetype.FT_LOAD_TARGET_LIGHT),
           ("mono", freetype.FT_LOAD_TARGET_MONO), ("lcd_v", freetype.FT_LOAD_TARGET_LCD_V))


def main():
    lines = []
    for path, chars in FONTS:
        if not os.path.exists(path):
            raise SystemExit(f"missing {path}")
        face = freetype.Face(path)
        italic = int(face.style_flags & freetype.FT_STYLE_FLAG_ITALIC != 0)
        lines.append(f"font {path} {os.path.getsize(path)} {face.units_per_EM} {italic}")
        for px in SIZES:
            face.set_pixel_sizes(0, px)
            lines.append(f"size {px} {face.size.x_scale} {face.size.y_scale}")
            for ch in chars:
                if ord(ch) in ADJUSTED:
                    continue
                gi = face.get_char_index(ord(ch))
                for name, target in TARGETS if px == 16 else TARGETS[:2]:
                    face.load_glyph(gi, freetype.FT_LOAD_FORCE_AUTOHINT | freetype.FT_LOAD_NO_BITMAP | target)
                    pts = " ".join(f"{x},{y}" for x, y in face.glyph.outline.points)
                    lines.append(f"glyph {ord(ch):04X} {gi} {name} {face.glyph.advance.x} {pts}")
    with open(sys.argv[1] if len(sys.argv) > 1 else OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
