#!/usr/bin/env python3
"""Writes the fixtures of the bytecode interpreter tests into fonts/tests/fixtures.

- hinter_programs.inc: tiny TrueType programs, assembled by fontTools' assembler, as C++
  byte arrays (each preceded by its assembly) that fonts/tests/hinter_test.cpp runs.
- dejavu_hinted.txt: for the simple glyphs of DejaVu Sans below glyph 400 at pixel sizes
  9 to 72, what freetype-py gives for the glyph hinted with the font's own bytecode
  (its v40 interpreter, no auto-hinter), and every simple glyph at three more sizes; lines whose size is "mono<ppem>" or "lcd<ppem>" are
  hinted for a monochrome or a horizontal LCD target.
- noto_sans_hinted.txt: the same for Noto Sans (fonts-noto-core), whose head flags leave
  ppems fractional and whose programs come from another hinting tool.: "<ppem> <glyph> <points> <hash>", the hash the low
  32 bits of an FNV-1a 64 of the 26.6 x, y of every point as little-endian 32-bit words. The first line
  holds the font's size, so the test can tell when the Debian font changed.

Run: python3 tools/make_hinter_fixtures.py
"""

import os
import struct

import freetype
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables.ttProgram import Program

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fonts", "tests", "fixtures")
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
NOTO_SANS = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"

SIZES = list(range(9, 21)) + [22, 24, 28, 32, 36, 40, 48, 56, 64, 72]
GLYPH_LIMIT = 400
# Every simple glyph of the font at these sizes too.
WHOLE_FONT_SIZES = [11, 17, 33]
# Hinted for a monochrome target (no backward compatibility) at these sizes.
MONO_SIZES = [10, 13, 16, 24]
# And for a horizontal LCD target.
LCD_SIZES = [12, 15]
# Noto Sans (fractional ppems allowed, programs of another hinting tool). The reference
# scales its control values as MulFix(value, scale >> 6) on the 26.6 values, where the rule
# we follow takes MulFix(value / 64, scale); the two differ unless the scale is a multiple
# of 64 (always so with integer ppems, as in DejaVu Sans). At the sizes where that changes
# a rounded control value (11, 16, 20, 24, 25, 27, ...; at 13 only for glyphs past 400)
# the outlines differ, so only sizes without that difference are recorded.
NOTO_SIZES = [9, 12.5, 13, 15, 18, 40]


def loop_body(n):
    return "\n".join(["SVTCA[0]"] * n)


# A function of 39 instructions and its ENDF, called 24,999 times, after 5 instructions:
# 999,965 instructions, then `tail` more.
def budget(tail):
    return f"""PUSHB[ ] 0
FDEF[ ]
{loop_body(39)}
ENDF[ ]
PUSHW[ ] 24999
PUSHB[ ] 0
LOOPCALL[ ]
{loop_body(tail)}"""


# Counts the value on the stack down to 0, jumping back to the PUSHB after each step.
BACKWARD = """PUSHB[ ] 1
SUB[ ]
DUP[ ]
PUSHW[ ] -8
SWAP[ ]
JROT[ ]"""

PROGRAMS = {
    # Preparation
    "FPGM_SETS_STATE": "PUSHB[ ] 128\nSMD[ ]\nRTHG[ ]\nSVTCA[0]\nPUSHB[ ] 5\nSLOOP[ ]\nPUSHB[ ] 7\nSDB[ ]",
    "PREP_SETS_STATE": """PUSHB[ ] 96
SMD[ ]
PUSHB[ ] 100
SCVTCI[ ]
PUSHB[ ] 3
SSWCI[ ]
PUSHB[ ] 5
SDB[ ]
PUSHB[ ] 2
SDS[ ]
PUSHW[ ] 511
SCANCTRL[ ]
PUSHB[ ] 4
SCANTYPE[ ]
FLIPOFF[ ]
SVTCA[0]
RTHG[ ]
PUSHB[ ] 3
SLOOP[ ]
PUSHB[ ] 2
SRP0[ ]
PUSHB[ ] 0
SZP1[ ]
PUSHB[ ] 72
SROUND[ ]""",
    "FDEF_300": "PUSHW[ ] 300\nFDEF[ ]\nENDF[ ]",
    "FDEF_TWICE": "PUSHB[ ] 0\nFDEF[ ]\nENDF[ ]\nPUSHB[ ] 0\nFDEF[ ]\nENDF[ ]",
    "FDEF_TWO": "PUSHB[ ] 0\nFDEF[ ]\nENDF[ ]\nPUSHB[ ] 1\nFDEF[ ]\nENDF[ ]",
    # The byte 0x2D pushed inside the body is data, not the ENDF.
    "FDEF_PUSHED_ENDF": "PUSHB[ ] 0\nFDEF[ ]\nPUSHB[ ] 45\nPUSHB[ ] 1\nSWAP[ ]\nWS[ ]\nENDF[ ]\nPUSHB[ ] 0\nCALL[ ]",
    "IDEF_MINUS_1": "PUSHW[ ] -1\nIDEF[ ]\nENDF[ ]",
    "IDEF_256": "PUSHW[ ] 256\nIDEF[ ]\nENDF[ ]",
    "IDEF_7B": "PUSHB[ ] 123\nIDEF[ ]\nPUSHB[ ] 0 9\nWS[ ]\nENDF[ ]",
    "CALL_UNDEFINED": "PUSHB[ ] 3\nCALL[ ]",
    "CALL_RECURSIVE": "PUSHB[ ] 0\nFDEF[ ]\nPUSHB[ ] 0\nCALL[ ]\nENDF[ ]\nPUSHB[ ] 0\nCALL[ ]",
    "LOOPCALL_ZERO": "PUSHB[ ] 0\nFDEF[ ]\nPUSHB[ ] 0 1\nWS[ ]\nENDF[ ]\nPUSHB[ ] 0 0\nLOOPCALL[ ]\nPUSHW[ ] -3\nPUSHB[ ] 0\nLOOPCALL[ ]",
    "LOOPCALL_THREE": "PUSHB[ ] 0\nFDEF[ ]\nPUSHB[ ] 0\nDUP[ ]\nRS[ ]\nPUSHB[ ] 1\nADD[ ]\nWS[ ]\nENDF[ ]\nPUSHB[ ] 3 0\nLOOPCALL[ ]",
    # The loop
    "BUDGET_EXACT": budget(35),
    "BUDGET_OVER": budget(36),
    "BACKWARD_190": "PUSHW[ ] 191\n" + BACKWARD,
    "BACKWARD_191": "PUSHW[ ] 192\n" + BACKWARD,
    "ADD_EMPTY": "ADD[ ]",
    "SWAP_ONE": "PUSHB[ ] 5\nSWAP[ ]",
    "JMPR_ZERO": "PUSHB[ ] 0\nJMPR[ ]",
    "DIV_BY_ZERO": "PUSHB[ ] 1 0\nDIV[ ]",
    "ARITHMETIC": """PUSHW[ ] -1 2
DIV[ ]
PUSHB[ ] 3 3
MUL[ ]
PUSHB[ ] 64 64
MUL[ ]
PUSHB[ ] 64
ODD[ ]
ROFF[ ]
PUSHB[ ] 65
ODD[ ]""",
    "DELTAC_PAIRS": """PUSHB[ ] 55 0 55 1 55 2
PUSHB[ ] 9
DELTAC1[ ]""",
    # Graphics state
    "VECTORS": "SVTCA[0]\nSPVTCA[1]",
    "GETINFO": "PUSHB[ ] 1\nGETINFO[ ]\nPUSHW[ ] 4160\nGETINFO[ ]",
    # Points (glyph programs; point 0 is the origin of the test glyphs)
    "INSTCTRL_X_ON": "PUSHB[ ] 4 3\nINSTCTRL[ ]\nSVTCA[1]\nPUSHB[ ] 1 64\nSCFS[ ]",
    "SCFS_X": "SVTCA[1]\nPUSHB[ ] 1 64\nSCFS[ ]",
    "FREEDOM_ACROSS": "SVTCA[0]\nSFVTCA[1]\nPUSHB[ ] 1\nMDRP[11100]\nPUSHB[ ] 2 0\nMIRP[01100]",
    "MIRP_CVT_MINUS_1": "SVTCA[0]\nPUSHB[ ] 1\nPUSHW[ ] -1\nMIRP[00000]\nPUSHB[ ] 2\nPUSHW[ ] -1\nMIRP[01000]",
    "MDRP_1C": "SVTCA[0]\nPUSHB[ ] 1\nMDRP[11100]",
    "MIAP_ROUND": "SVTCA[0]\nPUSHB[ ] 1 0\nMIAP[1]",
    "SHZ_ALL": "SVTCA[0]\nPUSHB[ ] 0 128\nSCFS[ ]\nPUSHB[ ] 0\nSRP1[ ]\nPUSHB[ ] 1\nSHZ[1]",
    "DELTAP1_37": "SVTCA[0]\nPUSHB[ ] 55 1 1\nDELTAP1[ ]",
    "SLOOP_SHP": "PUSHB[ ] 7\nPUSHW[ ] -1\nSLOOP[ ]\nSHP[0]",
    "SLOOP_ALIGNRP": "PUSHB[ ] 7\nPUSHW[ ] -1\nSLOOP[ ]\nALIGNRP[ ]",
    "SLOOP_IP": "PUSHB[ ] 7\nPUSHW[ ] -1\nSLOOP[ ]\nIP[ ]",
    "SLOOP_FLIPPT": "PUSHB[ ] 7\nPUSHW[ ] -1\nSLOOP[ ]\nFLIPPT[ ]",
    "SLOOP_SHPIX": "PUSHB[ ] 7 64\nPUSHW[ ] -1\nSLOOP[ ]\nSHPIX[ ]",
    "ISECT": "PUSHB[ ] 4 0 1 2 3\nISECT[ ]",
    "SCAN_TYPE_4": "PUSHB[ ] 255\nSCANCTRL[ ]\nPUSHB[ ] 4\nSCANTYPE[ ]",
    "MOVE_PP2": "SVTCA[1]\nPUSHB[ ] 6 255\nSCFS[ ]",
    "TWILIGHT_WRITE": "PUSHB[ ] 0\nSZPS[ ]\nSVTCA[0]\nPUSHB[ ] 1 64\nSCFS[ ]\nPUSHB[ ] 2 9\nWS[ ]",
    "IP_SAME_ORIGINAL": "SVTCA[0]\nPUSHB[ ] 0\nSRP1[ ]\nPUSHB[ ] 0\nSRP2[ ]\nPUSHB[ ] 0 64\nSCFS[ ]\nPUSHB[ ] 1\nIP[ ]",
    # What a glyph program may leave in its context: storage, control values (WCVTP, WCVTF,
    # DELTAC), a twilight point, the round state and backward compatibility.
    "GLYPH_STATE_WRITE": "PUSHB[ ] 2 32\nWS[ ]\nPUSHB[ ] 0 64\nWCVTP[ ]\nPUSHB[ ] 1 64\nWCVTF[ ]\n"
    "PUSHB[ ] 63 2 1\nDELTAC1[ ]\nPUSHB[ ] 0\nSZPS[ ]\nSVTCA[0]\nPUSHB[ ] 1 64\nSCFS[ ]\nPUSHB[ ] 1\nSZPS[ ]\n"
    "RTHG[ ]\nPUSHB[ ] 4 3\nINSTCTRL[ ]",
    # Sets point k's y to what GLYPH_STATE_WRITE changes: 0 storage 2, 1 and 2 control values 0
    # and 1, 3 twilight point 1's y, 4 rounded, 6 control value 2, 7 an original distance across
    # (the x scale); point 5's x moves only without backward compatibility.
    "GLYPH_STATE_READ": "SVTCA[0]\nPUSHB[ ] 0 2\nRS[ ]\nSCFS[ ]\nPUSHB[ ] 1 0\nRCVT[ ]\nSCFS[ ]\n"
    "PUSHB[ ] 2 1\nRCVT[ ]\nSCFS[ ]\nPUSHB[ ] 3 0\nSZP2[ ]\nPUSHB[ ] 1\nGC[0]\nPUSHB[ ] 1\nSZP2[ ]\nSCFS[ ]\n"
    "PUSHB[ ] 4\nMDAP[1]\nPUSHB[ ] 6 2\nRCVT[ ]\nSCFS[ ]\nPUSHB[ ] 7\nSVTCA[1]\nPUSHB[ ] 0 3\nMD[1]\nSVTCA[0]\nSCFS[ ]\n"
    "SVTCA[1]\nPUSHB[ ] 5 64\nSCFS[ ]",
}

# Opcodes the assembler has no name for, appended as raw bytes.
RAW_TAILS = {"IDEF_7B": bytes([0x7B])}


def assemble(text):
    p = Program()
    p.fromAssembly(text)
    return p.getBytecode()


def write_programs():
    lines = ["// Written by tools/make_hinter_fixtures.py; do not edit.", ""]
    for name, text in PROGRAMS.items():
        code = assemble(text) + RAW_TAILS.get(name, b"")
        shown = text.splitlines()
        if len(shown) > 12:
            shown = shown[:6] + ["..."] + shown[-3:]
        lines += [f"// {line}" for line in shown]
        if name in RAW_TAILS:
            lines.append(f"// + raw {RAW_TAILS[name].hex()}")
        body = ", ".join(f"0x{b:02X}" for b in code)
        lines.append(f"inline const std::vector<std::uint8_t> {name}{{{body}}};")
        lines.append("")
    with open(os.path.join(OUT, "hinter_programs.inc"), "w") as f:
        f.write("\n".join(lines))


def fnv(points):
    h = 0xCBF29CE484222325
    for x, y in points:
        for b in struct.pack("<ii", x, y):
            h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def write_hinted(path, name, sizes, whole_font_sizes, mono_sizes, lcd_sizes):
    font = TTFont(path)
    glyf = font["glyf"]
    order = font.getGlyphOrder()
    everything = [g for g in range(len(order)) if glyf[order[g]].numberOfContours > 0]
    simple = [g for g in everything if g < GLYPH_LIMIT]
    face = freetype.Face(path)
    flags = freetype.FT_LOAD_DEFAULT | freetype.FT_LOAD_NO_BITMAP | freetype.FT_LOAD_NO_AUTOHINT
    lines = [f"size {os.path.getsize(path)}"]
    runs = [(f"{p:g}", p, everything if p in whole_font_sizes else simple, 0) for p in sorted(set(sizes + whole_font_sizes))]
    runs += [(f"mono{p}", p, simple, freetype.FT_LOAD_TARGET_MONO) for p in mono_sizes]
    runs += [(f"lcd{p}", p, simple, freetype.FT_LOAD_TARGET_LCD) for p in lcd_sizes]
    for label, ppem, glyphs, target in runs:
        face.set_char_size(round(ppem * 64))
        for g in glyphs:
            face.load_glyph(g, flags | target)
            pts = [tuple(p) for p in face.glyph.outline.points]
            lines.append(f"{label} {g} {len(pts)} {fnv(pts) & 0xFFFFFFFF:08x}")
    with open(os.path.join(OUT, name), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    write_programs()
    write_hinted(DEJAVU, "dejavu_hinted.txt", SIZES, WHOLE_FONT_SIZES, MONO_SIZES, LCD_SIZES)
    write_hinted(NOTO_SANS, "noto_sans_hinted.txt", NOTO_SIZES, [], [12], [14])
