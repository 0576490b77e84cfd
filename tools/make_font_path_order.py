#!/usr/bin/env python3
"""Writes fonts/font_path.ld: the functions of the module that a font's first open and first
glyph run, for the linker to lay out together.

In a fresh process every page of code is faulted in at its first call; spread over the whole
module, the few hundred functions of `ImageFont.truetype(path, 24)` and the first glyph's
mask cost a fault for nearly every 64 KiB of it. Laid out together they cost a handful.

Runs `truetype(FONT, 24).getmask2_image_with_options("A")` under callgrind for DejaVu Sans,
Noto Sans, FreeSans (CFF) and Nimbus Sans (Type 1), collecting inside the module's entries
only, and lists every function of the module that ran. Every object is compiled with
-ffunction-sections, so a function is the section `.text.<its symbol>`; a name that no
longer exists matches nothing and that function is laid out as any other.

  tools/make_font_path_order.py [STAGE]   (STAGE: the folder holding zarvel_rs, by default
                                           build/tests/stage of a build made with tools/run-tests)
Needs valgrind.
"""
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
FONTS = [
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/opentype/freefont/FreeSans.otf",
    "/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb",
]
RUN = """
import sys
from zarvel_rs import _core_parallel as core
core.ImageFont.truetype(sys.argv[1], 24).getmask2_image_with_options("A")
"""
# The module's entries for the two calls (and only those: other font methods stay out).
ENTRIES = ["_ZN6zarvel5_core12_GLOBAL__N_113font_truetype*",
           "_ZN6zarvel5_core12_GLOBAL__N_132font_getmask2_image_with_options*"]


def functions_run(stage, font):
    """The names of the module's functions that ran."""
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={out}",
                        *[f"--toggle-collect={e}" for e in ENTRIES], sys.executable, "-c", RUN, font],
                       check=True, capture_output=True, env={"PYTHONPATH": str(stage), "PATH": "/usr/bin:/bin"})
        # Callgrind compresses names: "(12) name" the first time, "(12)" after.
        objects, names = {}, {}
        in_module = False
        found = set()
        for line in out.read_text().splitlines():
            m = re.match(r"(c?ob|c?fn)=\((\d+)\)(?: (.*))?$", line)
            if not m:
                continue
            kind, key, text = m.groups()
            table = objects if kind.endswith("ob") else names
            if text:
                table[key] = text
            if kind.startswith("c"):
                continue
            if kind == "ob":
                # Valgrind places code outside '.text' (the ordered functions of a module built
                # with this script) in no object.
                obj = table.get(key, "")
                in_module = "_core_parallel" in obj or obj == "???"
            elif in_module:
                found.add(re.sub(r"'\d+$", "", table[key]))  # callgrind marks recursion levels so
        return found


def section_pattern(name):
    """A symbol's section name, any of its constructor or destructor variants: a complete-object
    constructor shares the base-object one's code and section, which callgrind may name either."""
    return re.sub(r"(?<=[0-9a-zA-Z_])([CD])[0-2](?=[EI])", r"\1?", name)


def main():
    stage = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build/tests/stage"
    order = []
    for font in FONTS:
        if not pathlib.Path(font).exists():
            sys.exit(f"{font} is missing (tools/install-test-packages installs it)")
        # Each font's new functions after the previous fonts' (DejaVu Sans's path first), by
        # name, so that making the script again changes only what changed.
        order += sorted({name for name in functions_run(stage, font) if name not in order and not name.endswith(".cold")})
    lines = [
        "/* Made by tools/make_font_path_order.py: the functions a font's first open and first glyph",
        "   run, laid out together before the rest of the code, so that a fresh process faults in a",
        "   few pages of code for them rather than pages all over the module. A name that no longer",
        "   exists matches nothing. */",
        "SECTIONS",
        "{",
        "  .text.font_path :",
        "  {",
        *[f"    *(.text.{section_pattern(name)})" for name in order],
        "  }",
        "}",
        "INSERT BEFORE .text;",
        "",
    ]
    (ROOT / "fonts/font_path.ld").write_text("\n".join(lines))
    print(f"fonts/font_path.ld: {len(order)} functions")


if __name__ == "__main__":
    main()
