#!/usr/bin/env python3
"""Writes python/data/default_font.ttf: the outline font the module embeds.

DejaVu Sans from Debian's fonts-dejavu-core, cut down to Basic Latin and
Latin-1 with its TrueType hinting (fpgm, prep, cvt and glyph programs) and its
legacy kern table kept; the OpenType layout tables are dropped, since text is
laid out with the basic layout only. The font's licence is
tools/dejavu-LICENSE.txt, which ships beside the data.

Run with no argument to rewrite the file, or with --check to compare a fresh
subset with the committed one (exit status 1 when they differ).
"""

import io
import sys
from pathlib import Path

from fontTools import subset
from fontTools.ttLib import TTFont

SOURCE = Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
OUT = Path(__file__).resolve().parent.parent / "python/data/default_font.ttf"
CODEPOINTS = list(range(0x20, 0x7F)) + list(range(0xA0, 0x100))


def build() -> bytes:
    opts = subset.Options()
    opts.hinting = True
    opts.legacy_kern = True
    opts.layout_features = ["kern"]
    opts.drop_tables += ["GDEF", "GPOS", "GSUB", "MATH", "FFTM"]
    opts.name_IDs = ["*"]
    opts.name_languages = ["*"]
    opts.notdef_outline = True
    opts.glyph_names = False
    # The head table's modified date is left as the source has it, so the
    # output is the same on every run.
    opts.recalc_timestamp = False
    font = TTFont(str(SOURCE), recalcTimestamp=False)
    sub = subset.Subsetter(opts)
    sub.populate(unicodes=CODEPOINTS)
    sub.subset(font)
    out = io.BytesIO()
    font.save(out)
    return out.getvalue()


def main() -> int:
    data = build()
    if sys.argv[1:] == ["--check"]:
        return 0 if OUT.read_bytes() == data else 1
    OUT.write_bytes(data)
    print(f"{OUT}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
