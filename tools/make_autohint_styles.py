#!/usr/bin/env python3
"""Writes fonts/src/autohint/style_table.inc, the auto-hinter's 59 styles, from the reviewed
tools/autohint_styles.txt and Debian's unicode-data (Blocks.txt, Scripts.txt, UnicodeData.txt).

usage: make_autohint_styles.py [OUTPUT] [--unicode DIR]
"""
import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(HERE, "autohint_styles.txt")
DEFAULT_OUT = os.path.join(ROOT, "fonts", "src", "autohint", "style_table.inc")

# Blue-string counts the style table fixes, by index.
BLUE_COUNTS = [4, 3, 6, 2, 2, 4, 4, 3, 6, 2, 6, 4, 4, 5, 5, 4, 2, 6, 6, 4, 2, 6, 5, 5, 3, 5, 5, 2, 2, 5,
               6, 6, 6, 2, 2, 7, 2, 4, 4, 2, 2, 7, 2, 3, 2, 5, 3, 3, 2, 2, 2, 2, 7, 2, 6, 6, 6, 6, 4]


def ranges_of(path, pattern):
    """(first, last, value) triples of a UCD file of `first..last ; value` lines."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.match(pattern, line)
            if m:
                first = int(m.group(1), 16)
                last = int(m.group(2), 16) if m.group(2) else first
                out.append((first, last, m.group(3).strip()))
    return out


def combining_marks(path):
    """Code points of general category Mn or Me (ranges given as First/Last pairs included)."""
    marks = set()
    pending = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            cp, name, cat = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                pending = cp
                continue
            first = pending if name.endswith(", Last>") else cp
            pending = None
            if cat in ("Mn", "Me"):
                marks.update(range(first, cp + 1))
    return marks


def merge(ranges):
    out = []
    for a, b in sorted(ranges):
        if out and a <= out[-1][1] + 1:
            out[-1][1] = max(out[-1][1], b)
        else:
            out.append([a, b])
    return [tuple(r) for r in out]


def runs(points):
    out = []
    for p in sorted(points):
        if out and p == out[-1][1] + 1:
            out[-1][1] = p
        else:
            out.append([p, p])
    return [tuple(r) for r in out]


def parse_ranges(tokens):
    out = []
    for t in tokens:
        a, _, b = t.partition("-")
        out.append((int(a, 16), int(b or a, 16)))
    return out


def read_styles():
    styles = []
    with open(DATA, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            key, _, rest = line.partition(" ")
            if key == "style":
                m = re.match(r'(\d+) (\d+) (\w+) "(.*)"$', rest)
                styles.append({"index": int(m.group(1)), "code": int(m.group(2)), "tag": m.group(3),
                               "name": m.group(4), "blocks": [], "ranges": [], "nonbase": None,
                               "blues": [], "std": [], "script": None})
                continue
            s = styles[-1]
            if key == "std":
                s["std"] = [int(t, 16) for t in rest.split()]
            elif key == "script":
                s["script"] = rest.strip()
            elif key == "blocks":
                s["blocks"] = [b.strip() for b in rest.split(";")]
            elif key == "ranges":
                s["ranges"] += parse_ranges(rest.split())
            elif key == "nonbase":
                s["nonbase"] = parse_ranges(rest.split())
            elif key == "blue":
                flags, *cps = rest.split()
                s["blues"].append((int(flags, 16), [int(c, 16) for c in cps]))
            elif key == "bluetext":
                flags, text = rest.split(" ", 1)
                s["blues"].append((int(flags, 16), [ord(c) for c in text]))
            else:
                raise SystemExit(f"unknown line: {line}")
    return styles


def build(unicode_dir):
    blocks = {name: (a, b) for a, b, name in
              ranges_of(os.path.join(unicode_dir, "Blocks.txt"), r"([0-9A-F]+)\.\.([0-9A-F]+)\s*;\s*(.+)")}
    scripts = ranges_of(os.path.join(unicode_dir, "Scripts.txt"), r"([0-9A-F]+)(?:\.\.([0-9A-F]+))?\s*;\s*(\w+)")
    marks = combining_marks(os.path.join(unicode_dir, "UnicodeData.txt"))
    styles = read_styles()
    if [s["index"] for s in styles] != list(range(59)):
        raise SystemExit("styles must be 0..58 in order")
    for s in styles:
        if len(s["blues"]) != BLUE_COUNTS[s["index"]]:
            raise SystemExit(f'{s["tag"]}: {len(s["blues"])} blue strings, the table fixes {BLUE_COUNTS[s["index"]]}')
        rs = list(s["ranges"])
        for name in s["blocks"]:
            if name not in blocks:
                raise SystemExit(f'{s["tag"]}: no block "{name}"')
            a, b = blocks[name]
            if not any(sa <= b and a <= sb and v in s["script"].split() for sa, sb, v in scripts):
                raise SystemExit(f'{s["tag"]}: block "{name}" holds no {s["script"]} character')
            rs.append((a, b))
        if s["tag"] == "latn":
            s["merged"] = rs  # given in full, in its own order
        else:
            s["merged"] = merge(rs)
        if s["nonbase"] is None:
            s["nonbase"] = runs(cp for a, b in s["merged"] for cp in range(a, b + 1) if cp in marks)
        if s["tag"] == "hani":
            for flags, cps in s["blues"]:
                if len(cps) != 51 or cps[25] != ord("|"):
                    raise SystemExit("hani: each blue string is 25 fills, '|', 25 flats")
    return styles


def render(styles):
    out = ["// Generated by tools/make_autohint_styles.py from tools/autohint_styles.txt and Debian's",
           "// unicode-data; do not edit.", "", "namespace {", ""]
    rows = []
    for s in styles:
        i = s["index"]

        def ranges_array(name, rs):
            if not rs:
                return "{}"
            body = ", ".join(f"{{0x{a:04X}, 0x{b:04X}}}" for a, b in rs)
            out.append(f"constexpr CodeRange {name}{i}[] = {{{body}}};")
            return f"{name}{i}"

        r = ranges_array("RANGES", s["merged"])
        n = ranges_array("NON_BASE", s["nonbase"])
        for k, (flags, cps) in enumerate(s["blues"]):
            body = ", ".join(f"0x{c:04X}" for c in cps)
            out.append(f"constexpr char32_t BLUE{i}_{k}[] = {{{body}}};")
        blues = ", ".join(f"{{BLUE{i}_{k}, 0x{flags:02X}}}" for k, (flags, _) in enumerate(s["blues"]))
        out.append(f"constexpr BlueString BLUES{i}[] = {{{blues}}};")
        std = ", ".join(f"0x{c:04X}" for c in s["std"])
        out.append(f"constexpr char32_t STANDARD{i}[] = {{{std}}};")
        out.append("")
        name = s["name"].replace('"', '\\"')
        rows.append(f'    StyleRecord{{"{name}", "{s["tag"]}", {s["code"]}, BLUES{i}, {r}, {n}, STANDARD{i}}},')
    out += ["}  // namespace", "", "constexpr std::array<StyleRecord, STYLE_COUNT> STYLE_TABLE_DATA{{"]
    out += rows
    out += ["}};", ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output", nargs="?", default=DEFAULT_OUT)
    ap.add_argument("--unicode", default="/usr/share/unicode")
    args = ap.parse_args()
    text = render(build(args.unicode))
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    sys.exit(main())
