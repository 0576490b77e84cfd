"""The WebP lossy encoder's power-function values: the committed gamma table is the correctly
rounded one (mpmath), and this platform's pow gives the same quantiser indices."""

import importlib.util
import pathlib

import pytest

mpmath = pytest.importorskip("mpmath")

TOOL = pathlib.Path(__file__).resolve().parent.parent / "tools" / "make_webp_pow_tables.py"


@pytest.fixture(scope="module")
def tables():
    spec = importlib.util.spec_from_file_location("make_webp_pow_tables", TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_committed_gamma_table_is_correctly_rounded(tables):
    entries, mismatches = tables.gamma_entries()
    assert tables.OUT.read_text() == tables.render(entries)
    assert entries[:2] == [0, 49] and entries[255] == 4095


def test_platform_pow_never_changes_a_quantiser_index(tables):
    assert [m for m in tables.quant_mismatches() if m[0] == "quant index"] == []
