"""The documentation stays findable: the map is short, every page is linked
from it, paragraphs stay short, and every file the docs name exists.

A backticked name counts as a file name when it is made only of path
characters and has a slash or ends in an extension some tracked file has
(`Suite/Case.Name`, whose last part ends in no such extension, is a test).
It may be written from any folder down (`image/io.cpp` names
library/src/image/io.cpp), leave out the extension to name a module's file
pair, end in a slash to name a folder, and use `*` and `{a,b}`; each of its
expansions must name at least one tracked file. Names of build output
(build/..., .venv/...), absolute paths and placeholders (`<lib>/src`) are not
files of the repository and are not checked.
"""

import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
MAP = DOCS / "ARCHITECTURE.md"
MAP_LIMIT = 40 * 1024
PARAGRAPH_WORDS = 200
UNTRACKED_PREFIXES = ("build/", ".venv/", "/")
LEFTOVERS = re.compile(r"(\.orig|\.rej|~)$")


@pytest.fixture(scope="module")
def tracked():
    try:
        out = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout")
    files = [f for f in out.stdout.decode().split("\0") if f]
    if not files:
        pytest.skip("not a git checkout")
    return files


def doc_files():
    return sorted(DOCS.glob("*.md")) + [ROOT / "README.md"]


def prose_lines(text):
    """The lines outside fenced code blocks."""
    fenced = False
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if not fenced:
            yield line


def backticked(text):
    for line in prose_lines(text):
        yield from re.findall(r"`([^`\n]+)`", line)


def expand_braces(name):
    m = re.search(r"\{([^{}]*)\}", name)
    if not m:
        return [name]
    out = []
    for alt in m.group(1).split(","):
        out += expand_braces(name[: m.start()] + alt + name[m.end():])
    return out


def file_like(name, extensions):
    if not re.fullmatch(r"[\w.\-/*{},+]+", name) or not re.search(r"[A-Za-z]", name):
        return False
    if name.startswith(UNTRACKED_PREFIXES) or "/" not in name and name.startswith("."):
        return False
    if "/" in name:
        # A dotted last part that is no extension names a test (`Suite/Case.Name`), not a file.
        last = name.rsplit("/", 1)[1]
        return "." not in last or bool(re.search(r"[*{]", last)) or last.rsplit(".", 1)[1] in extensions
    stem, _, ext = name.rpartition(".")
    # `Suite.*` is a test filter; a file stem is lower case.
    return ext in extensions or ext == "*" and stem == stem.lower()


def glob_regex(pattern):
    out = ""
    i = 0
    while i < len(pattern):
        if pattern.startswith("**/", i):
            out += "(?:.*/)?"
            i += 3
        elif pattern.startswith("**", i):
            out += ".*"
            i += 2
        elif pattern[i] == "*":
            out += "[^/]*"
            i += 1
        else:
            out += re.escape(pattern[i])
            i += 1
    return out


def names_tracked_file(name, tracked_text):
    body = glob_regex(name.rstrip("/"))
    if name.endswith("/"):
        rx = rf"(?:^|/){body}/"
    else:
        # A name may also be a folder's, or a module's file pair without its extension.
        rx = rf"(?:^|/){body}(?:/|(?:\.[^/\n]+)?$)"
    return re.search(rx, tracked_text, re.MULTILINE) is not None


def test_no_editor_or_patch_leftovers_are_tracked(tracked):
    assert [f for f in tracked if LEFTOVERS.search(f)] == []


def test_every_file_the_docs_name_is_tracked(tracked):
    extensions = {Path(f).suffix[1:] for f in tracked if Path(f).suffix[1:].isalnum()}
    tracked_text = "\n".join(tracked)
    missing = []
    for doc in doc_files():
        for name in backticked(doc.read_text(encoding="utf-8")):
            if not file_like(name, extensions):
                continue
            for alt in expand_braces(name):
                if not names_tracked_file(alt, tracked_text):
                    missing.append(f"{doc.name}: {alt}")
    assert missing == []


def paragraphs(text):
    """Blank-line separated blocks outside code; each list item is its own paragraph."""
    block = []
    for line in list(prose_lines(text)) + [""]:
        starts_item = re.match(r"\s*(?:[-*]|\d+\.)\s", line)
        if not line.strip() or starts_item:
            if block:
                yield " ".join(block)
            block = [line] if starts_item else []
        else:
            block.append(line)


def test_no_paragraph_is_over_the_limit():
    long = []
    for doc in sorted(DOCS.glob("*.md")):
        for p in paragraphs(doc.read_text(encoding="utf-8")):
            if len(p.split()) > PARAGRAPH_WORDS:
                long.append(f"{doc.name}: {len(p.split())} words: {p[:80]}")
    assert long == []


def test_the_map_is_short_and_links_every_page():
    text = MAP.read_text(encoding="utf-8")
    assert len(text.encode()) <= MAP_LIMIT
    linked = set(re.findall(r"\]\(([\w.\-]+\.md)(?:#[\w\-]*)?\)", text))
    pages = {p.name for p in DOCS.glob("*.md")} - {MAP.name}
    assert pages - linked == set()


def test_links_between_docs_reach_a_page():
    broken = []
    for doc in doc_files():
        for target in re.findall(r"\]\(([^)#:\s]+\.md)(?:#[^)]*)?\)", doc.read_text(encoding="utf-8")):
            if not (doc.parent / target).is_file():
                broken.append(f"{doc.name}: {target}")
    assert broken == []
