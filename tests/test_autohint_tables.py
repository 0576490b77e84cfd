"""The auto-hinter's generated tables are what their committed generators make: the style table
from tools/autohint_styles.txt and Debian's unicode-data, the 935 accent and tilde adjustments
from their list by flag value."""

import importlib.util
import pathlib

import pytest

TOOLS = pathlib.Path(__file__).resolve().parent.parent / "tools"
AUTOHINT = TOOLS.parent / "fonts" / "src" / "autohint"
UNICODE = pathlib.Path("/usr/share/unicode")


def load(name):
    spec = importlib.util.spec_from_file_location(name, TOOLS / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.skipif(not (UNICODE / "Blocks.txt").exists(), reason="unicode-data is not installed")
def test_style_table_is_regenerated_unchanged():
    styles = load("make_autohint_styles")
    built = styles.build(str(UNICODE))
    assert (AUTOHINT / "style_table.inc").read_text() == styles.render(built)
    by_tag = {s["tag"]: s for s in built}
    # N'Ko's block lies in both the Arabic and the N'Ko ranges; Arabic, listed first, keeps it.
    assert any(a <= 0x07C0 and 0x07FF <= b for a, b in by_tag["arab"]["merged"])
    assert any(a <= 0x07C0 and 0x07FF <= b for a, b in by_tag["nkoo"]["merged"])
    assert (0x0300, 0x036F) in by_tag["latn"]["nonbase"]
    assert [len(s["blues"]) for s in built] == styles.BLUE_COUNTS


def test_adjustment_table_is_regenerated_unchanged(tmp_path):
    adjustments = load("make_autohint_adjustments")
    entries = adjustments.entries()
    assert len(entries) == 935
    assert dict(entries)[0x00F1] == 0x11 and dict(entries)[0x0021] == 0x1001
    out = tmp_path / "adjustments.inc"
    import sys
    argv, sys.argv = sys.argv, ["make_autohint_adjustments", str(out)]
    try:
        adjustments.main()
    finally:
        sys.argv = argv
    assert out.read_text() == (AUTOHINT / "adjustments.inc").read_text()
