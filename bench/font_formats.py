"""Runs bench/font_formats (given as the first argument, default build/bench/bench/font_formats)
and times freetype-py on the same work in the same run: each URW Type 1 font opened from memory
and every glyph loaded with FT_LOAD_NO_SCALE; each PCF font and its pcf2bdf twin opened.
Prints both times and their ratio per format (best of the repeats, milliseconds)."""

import glob
import io
import subprocess
import sys
import time

import freetype

REPEATS = 5
PCFS = ["6x13-ISO8859-1", "9x15", "10x20-ISO8859-2", "12x24", "18x18ja"]


def best(f):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        f()
        times.append((time.perf_counter() - start) * 1000)
    return min(times)


def type1():
    total = 0.0
    for path in sorted(glob.glob("/usr/share/fonts/X11/Type1/*.pfb")):
        data = open(path, "rb").read()

        def work():
            face = freetype.Face(io.BytesIO(data))
            for g in range(face.num_glyphs):
                face.load_glyph(g, freetype.FT_LOAD_NO_SCALE)

        total += best(work)
    return total


def bitmaps():
    pcf_total = bdf_total = 0.0
    for name in PCFS:
        gz = f"/usr/share/fonts/X11/misc/{name}.pcf.gz"
        pcf = subprocess.run(["gzip", "-dc", gz], capture_output=True, check=True).stdout
        bdf = subprocess.run(["pcf2bdf"], input=pcf, capture_output=True, check=True).stdout
        pcf_total += best(lambda: freetype.Face(io.BytesIO(pcf)))
        bdf_total += best(lambda: freetype.Face(io.BytesIO(bdf)))
    return pcf_total, bdf_total


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench/font_formats"
    ours = dict(line.split() for line in subprocess.run([program, str(REPEATS)], capture_output=True, text=True,
                                                        check=True).stdout.splitlines())
    ref = {"type1": type1()}
    ref["pcf"], ref["bdf"] = bitmaps()
    for k in ("type1", "pcf", "bdf"):
        o = float(ours[k])
        print(f"{k}: ours {o:.1f} ms, freetype-py {ref[k]:.1f} ms, ratio {ref[k] / o:.2f}x")


if __name__ == "__main__":
    main()
