"""Includes run one way through the library's layers (tools/check_layers.py)."""
import importlib.util
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parent.parent / "tools" / "check_layers.py"
_spec = importlib.util.spec_from_file_location("check_layers", TOOL)
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)


def test_the_library_keeps_its_layers():
    assert check_layers.violations() == []


@pytest.mark.parametrize(("file", "include", "refused"), [
    ("compute/pool_gpu/device/buffers.cpp", "compute/pool_gpu/mod.hpp", True),
    ("compute/pool_gpu/admission/geometry.cpp", "compute/pool_gpu/batch/f_resize_tiles.hpp", True),
    ("compute/pool_gpu/words/params.hpp", "compute/pool_gpu/admission/estimates.hpp", True),
    ("compute/pool_gpu/native/native.cpp", "compute/pool_gpu/batch/batch.hpp", True),
    ("compute/pool_gpu/extra/new.cpp", "compute/pool_gpu/device/layer.hpp", True),
    ("image/eval.cpp", "compute/pool_simd/ops/adapters.hpp", True),
    ("compute/pool_gpu/stream/stream.cpp", "compute/pool_gpu/batch/batch.hpp", False),
    ("compute/pool_gpu/batch/batch.cpp", "compute/pool_gpu/device/context.hpp", False),
    ("compute/pool_gpu/mod.cpp", "compute/pool_gpu/stream/stream.hpp", False),
    ("compute/registry.cpp", "compute/pool_gpu/shaders/shaders.hpp", False),
], ids=lambda v: v if isinstance(v, str) else None)
def test_an_include_against_the_layers_is_named(tmp_path, file, include, refused):
    path = tmp_path / file
    path.parent.mkdir(parents=True)
    path.write_text(f'#include <vector>\n#include "{include}"\n')
    found = check_layers.violations(tmp_path)
    assert bool(found) == refused
    assert all(v.startswith(f"library/src/{file}") for v in found)


def test_every_pointer_held_alone_is_found_so_by_one_function():
    # A use count read by itself orders no other holder's last reads before the writes that
    # follow; `held_alone` does. A decision on the count elsewhere would escape it.
    root = TOOL.parent.parent
    found = [
        f"{path.relative_to(root)}:{n}"
        for folder in ("library/src", "python/src")
        for path in sorted((root / folder).rglob("*.[ch]pp"))
        if path.name != "held_alone.hpp"
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
        if "use_count()" in line
    ]
    assert found == []
