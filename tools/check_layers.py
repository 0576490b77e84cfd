#!/usr/bin/env python3
"""Fails when an include of the image library runs against its layers.

The GPU back end (library/src/compute/pool_gpu/) is one folder per layer; a
file may include its own layer and the layers listed for it below, never a
higher one. Its entry (mod.hpp, mod.cpp) alone sees every layer. The image
model reaches the back ends only through compute/mod.hpp.

Prints each offending include as "file:line: reason" and exits 1; exits 0 when
there is none. tests/test_layers.py runs it.
"""

import re
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "library" / "src"
GPU = "compute/pool_gpu/"

# Layer -> the layers its files may include besides their own, lowest first.
GPU_LAYERS = {
    "shaders": set(),
    "device": set(),
    "words": {"device"},
    "admission": {"device", "words"},
    "batch": {"shaders", "device", "words", "admission"},
    "native": {"shaders", "device", "words", "admission"},
    "stream": {"shaders", "device", "words", "admission", "batch"},
}
ENTRY = "entry"  # mod.hpp and mod.cpp, directly in pool_gpu/

# Folders below library/src whose files may not include these prefixes.
FORBIDDEN = {
    "image/": ("compute/pool_cpu/", "compute/pool_simd/", "compute/pool_gpu/"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def gpu_layer(path: str):
    """The layer of a path relative to library/src, or None outside the GPU back end."""
    if not path.startswith(GPU):
        return None
    rest = path[len(GPU):]
    if "/" not in rest:
        return ENTRY
    return rest.split("/", 1)[0]


def violations(src: Path = SRC):
    found = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".cpp", ".hpp", ".inc") or not file.is_file():
            continue
        rel = file.relative_to(src).as_posix()
        own = gpu_layer(rel)
        if own not in (None, ENTRY) and own not in GPU_LAYERS:
            found.append(f"library/src/{rel}: folder {own} is in no known GPU layer")
            continue
        for number, line in enumerate(file.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            where = f"library/src/{rel}:{number}"
            for folder, prefixes in FORBIDDEN.items():
                if rel.startswith(folder) and target.startswith(prefixes):
                    found.append(f"{where}: {folder} may not include {target}")
            if own is None or own == ENTRY:
                continue
            theirs = gpu_layer(target)
            if theirs is None or theirs == own:
                continue
            if theirs == ENTRY:
                found.append(f"{where}: the {own} layer includes the entry {target}")
            elif theirs not in GPU_LAYERS:
                found.append(f"{where}: {target} is in no known GPU layer")
            elif theirs not in GPU_LAYERS[own]:
                found.append(f"{where}: the {own} layer includes the {theirs} layer ({target})")
    return found


def main() -> int:
    found = violations()
    for v in found:
        print(v)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
