"""The shared object exports its init function and nothing else."""
import shutil
import subprocess
import sys
from pathlib import Path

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


def test_thread_locals_are_few_and_laid_out_as_a_thread_starts():
    # Static, so the C library lays the block out as each thread starts instead of allocating it
    # at a thread's first use (where a failure ends the process); small, since a module opened
    # after start-up takes it from the room the loader keeps for that (about 1.5 KiB in a plain
    # interpreter), shared with every other such library: the import fails where it is short.
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf (binutils) is not installed")
    run = lambda flag: subprocess.run([readelf, flag, _core_parallel.__file__], check=True, capture_output=True,
                                      text=True).stdout
    assert "STATIC_TLS" in run("-dW")
    tls = [line.split() for line in run("-lW").splitlines() if line.split()[:1] == ["TLS"]]
    assert len(tls) == 1 and int(tls[0][5], 16) <= 256, tls


def test_no_call_that_may_throw_reaches_a_frame_that_may_not_unwind():
    # A throw into a noexcept function or a destructor ends the process (std::terminate): where
    # a shortage could meet one, every allocation must come before it, or the shortage be caught.
    tools = [shutil.which(t) for t in ("readelf", "objdump", "c++filt")]
    if None in tools:
        pytest.skip("binutils is not installed")
    finder = Path(__file__).resolve().parent.parent / "tools" / "find_throws_into_noexcept.py"
    out = subprocess.run([sys.executable, str(finder), _core_parallel.__file__], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stderr.strip().endswith("0 call sites"), out.stdout[-4000:]
