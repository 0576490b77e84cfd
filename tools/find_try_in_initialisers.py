#!/usr/bin/env python3
"""Lists the early-return helpers (GM_TRY, TW_TRY, ZV_TRY and the lossless WebP decoder's
symbol readers) used inside an initialiser after something it may already have built.

The helpers are GNU statement expressions. When one returns out of an aggregate
initialisation, g++ 12 does not destroy the members already initialised: a braced,
`= {...}`, designated or parenthesised aggregate initialiser, an array or initializer_list,
a lambda's init-captures (an aggregate's default member initialisers count as built too).
A new-expression loses its memory the same way. Constructor and function arguments, and
locals, are destroyed as they should be. Such a use leaks only when an earlier member owns
something, which needs the types: this lists the uses to look at, and the fix is to read
the value into a local first.

Listed: a use that is not the first element of a braced list, capture list or parenthesised
list after a CamelCase name (a type: a constructor or an aggregate), at any level up to its
statement; one inside a designated initialiser or a new-expression. With --calls, also the
uses after another argument of a function call (safe; for completeness).

Not a test: run it by hand, e.g.
  python3 tools/find_try_in_initialisers.py fonts codecs library python
"""

import argparse
import pathlib
import re

MACROS = re.compile(r"\b(GM_TRY|TW_TRY|ZV_TRY|TW_VP8L_SYMBOL|TW_VP8L_PREFIX)\s*\(")
SUFFIXES = {".cpp", ".hpp", ".h", ".inc"}
# A brace after these opens a block, not an initialiser.
BLOCK_BEFORE = {")", ";", "{", "}", ":", "", "else", "do", "try", "const", "noexcept", "override", "final",
                "mutable", "namespace"}
STATEMENT_WORDS = {"if", "while", "for", "switch", "return", "catch"}
NOT_TYPES = {"return", "else", "do", "case", "throw", "co_return", "co_yield", "new", "delete", "sizeof", "not",
             "and", "or", "goto"}


def blank(text, start, end):
    return text[:start] + "".join(c if c == "\n" else " " for c in text[start:end]) + text[end:]


def strip(src):
    """The source with comments, literals and preprocessor lines blanked, offsets kept."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                         r"(?<![\w'])'(?:\\.|[^'\\\n])*'|^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.S | re.M)
    out = src
    for m in pattern.finditer(src):
        out = blank(out, m.start(), m.end())
    return out


def token_before(text, i):
    j = i - 1
    while j >= 0 and text[j].isspace():
        j -= 1
    if j < 0:
        return ""
    if text[j].isalnum() or text[j] == "_":
        k = j
        while k >= 0 and (text[k].isalnum() or text[k] == "_"):
            k -= 1
        return text[k + 1:j + 1]
    return text[j]


def name_before(text, i):
    """The name before offset i (template arguments skipped) and where it starts."""
    j = i - 1
    while j >= 0 and text[j].isspace():
        j -= 1
    depth = 0
    while j >= 0 and (text[j] == ">" or depth):
        if text[j] == ">":
            depth += 1
        elif text[j] == "<":
            depth -= 1
        j -= 1
    while j >= 0 and text[j].isspace():
        j -= 1
    k = j
    while k >= 0 and (text[k].isalnum() or text[k] in "_:"):
        k -= 1
    return text[k + 1:j + 1], k + 1


def head_before(text, i):
    """What a bracket belongs to: a type or function name, or a declaration's "type name"."""
    name, start = name_before(text, i)
    before = token_before(text, start)
    if name and before[:1].isalpha() or before in (">", "_"):
        kind, _ = name_before(text, start)
        if kind and kind not in NOT_TYPES:
            return f"{kind} {name}"
    return name


def uses(path):
    src = path.read_text(encoding="utf-8", errors="replace")
    text = strip(src)
    pairs, parent, stack = {}, {}, []
    for i, c in enumerate(text):
        if c in "([{":
            parent[i] = stack[-1] if stack else None
            stack.append(i)
        elif c in ")]}" and stack:
            pairs[stack.pop()] = i

    def block(o):
        """Whether the brace at o opens a block; one right inside an initialiser's does not."""
        before = token_before(text, o)
        if before == "{" and parent[o] is not None:
            return block(parent[o])
        return before in BLOCK_BEFORE
    for m in MACROS.finditer(text):
        at = m.start()
        enclosing = sorted((o for o, e in pairs.items() if o < at < e), reverse=True)
        child, found = at, []
        for o in enclosing:
            c = text[o]
            before = token_before(text, o)
            if (c == "{" and block(o)) or (c == "(" and before in STATEMENT_WORDS):
                break
            level, after_other = 0, False
            for ch in text[o + 1:child]:
                level += ch in "([{"
                level -= ch in ")]}"
                after_other |= ch == "," and level == 0
            head = head_before(text, o)
            name = head.rsplit("::", 1)[-1]
            if c == "{" and re.match(r"\s*\.\w+\s*=", text[o + 1:]):
                found.append(("designated", head))
            elif after_other and c in "{[":
                found.append(("braced" if c == "{" else "captures", head))
            elif after_other and c == "(" and (name[:1].isupper() or " " in head):
                found.append(("construction", head))
            elif after_other and c == "(":
                found.append(("call", head))
            if re.search(r"\bnew\b", text[max(0, o - 200):o].rsplit(";", 1)[-1]):
                found.append(("new", head))
            child = o
        if found:
            line = src.count("\n", 0, at) + 1
            yield line, m.group(1), found, src.splitlines()[line - 1].strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("paths", nargs="+")
    ap.add_argument("--calls", action="store_true", help="also list uses after another function argument")
    args = ap.parse_args()
    files = []
    for p in map(pathlib.Path, args.paths):
        files += [p] if p.is_file() else sorted(f for f in p.rglob("*") if f.suffix in SUFFIXES and "build" not in f.parts)
    listed = 0
    for f in files:
        for line, macro, found, code in uses(f):
            kinds = [(k, h) for k, h in found if args.calls or k != "call"]
            if kinds:
                listed += 1
                where = ", ".join(f"{k} {h or '?'}" for k, h in kinds)
                print(f"{f}:{line}: {macro} in {where}: {code}")
    print(f"{listed} listed")


if __name__ == "__main__":
    main()
