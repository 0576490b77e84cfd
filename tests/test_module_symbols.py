"""The shared object exports its init function and nothing else."""
import shutil
import subprocess

import pytest

from zarvel_rs import _core_parallel


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", _core_parallel.__file__],
                         check=True, capture_output=True, text=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert names == ["PyInit__core_parallel"]


def test_thread_locals_need_no_static_tls():
    # A module opened after start-up whose TLS must be static takes it from the little room the
    # loader keeps for that, shared with every other such library: the import can fail there.
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf (binutils) is not installed")
    out = subprocess.run([readelf, "-dW", _core_parallel.__file__],
                         check=True, capture_output=True, text=True).stdout
    assert "STATIC_TLS" not in out
