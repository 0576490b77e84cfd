"""Short of memory anywhere on a call's road, the call raises MemoryError (or the error it
raises anyway) and the process goes on: a decoder's work spread over the pool, the texts of
refused arguments, a new thread's first read. The first rows fail each C++ allocation of a call
in turn, through the embedded test binary's allocation functions (they skip elsewhere); the last
fails the C library's, in a process of its own."""

import ctypes
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from zarvel_rs import _core_parallel as core

import pixel_images
from pixel_images import needs_factory

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "codecs" / "tests" / "fixtures"


def each_shortage(call):
    """Runs call() with its n-th C++ allocation failing, for n = 1, 2, ... until a run needs no
    more than n - 1: yields what each run returned, or the exception it raised."""
    factory = needs_factory()
    for n in range(1, 100_000):
        factory.fail_allocation(n)
        try:
            got = call()
        except Exception as e:  # MemoryError, or the call's own error
            got = e
        finally:
            failed = factory.allocation_failed()
        yield got
        if not failed:
            return
    raise AssertionError("the call never ran through")


# Decoders whose rows the pool's threads fill (the codec library borrows them), and two that
# decode on the caller alone.
DECODED = {
    "lossy WebP": "webp/lossy_large.webp",
    "lossless WebP": "webp/photo_large_z9.webp",
    "PNG": "png/ct2_d8_plain.png",
    "JPEG": "jpeg/420_100x75.jpg",
}


@pytest.mark.parametrize("name", DECODED)
def test_a_decode_short_of_memory_raises(name):
    path = str(FIXTURES / DECODED[name])
    want = core.Image.open(path).tobytes_unpacked()
    for got in each_shortage(lambda: core.Image.open(path).tobytes_unpacked()):
        assert isinstance(got, MemoryError) or got == want, got


# Calls whose arguments are refused: the refusal's text is made as the call binds them.
REFUSED = {
    "histogram of a mask and more": (lambda im: im.histogram_with_input(None, None), TypeError),
    "composite of a number": (lambda im: core.image_alpha_composite(im, 3), TypeError),
    "composite in place of a number": (lambda im: im.alpha_composite(3), TypeError),
    "blend of a number": (lambda im: core.image_blend(im, 3, 0.5), TypeError),
    "sum with a text": (lambda im: core.chops_add(im, "x", 1.0, 0), TypeError),
    "drawing on a number": (lambda im: core.ImageDraw(3, None), TypeError),
    "unknown keyword": (lambda im: im.resize((2, 2), nonsense=1), TypeError),
    "missing arguments": (lambda im: core.image_blend(im), TypeError),
    "too many arguments": (lambda im: core.Image(1), TypeError),
}


@pytest.mark.parametrize("name", REFUSED)
def test_a_refused_argument_short_of_memory_raises(name):
    call, error = REFUSED[name]
    im = core.Image.new("RGBA", (4, 4), (1, 2, 3, 4))
    with pytest.raises(error):
        call(im)
    for got in each_shortage(lambda: call(im)):
        assert isinstance(got, (MemoryError, error)), got


# The C library's allocations fail too where the module is loaded as Python loads it: a shim
# loaded ahead of the C library (built here with the system's C compiler) fails the n-th malloc,
# calloc, realloc or aligned allocation of the thread that armed it. The C library ends the
# process where it cannot allocate a module's thread-local block at a thread's first use of it, or
# register a thread-local's destructor: the module's block is laid out as a thread starts, and what
# it keeps per thread is its own allocation, so neither can end the process.
SHIM = r"""
#include <errno.h>
#include <stddef.h>
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
static __thread long until;
static __thread int failed;
static int fails(void) {
    if (until <= 0 || --until != 0) return 0;
    failed = 1;
    errno = ENOMEM;
    return 1;
}
void fail_thread_allocation(long n) { failed = 0; until = n; }
int thread_allocation_failed(void) { int f = failed; until = 0; failed = 0; return f; }
void* malloc(size_t n) { return fails() ? NULL : __libc_malloc(n); }
void* calloc(size_t a, size_t b) { return fails() ? NULL : __libc_calloc(a, b); }
void* realloc(void* p, size_t n) { return fails() ? NULL : __libc_realloc(p, n); }
void free(void* p) { __libc_free(p); }
void* memalign(size_t a, size_t n) { return fails() ? NULL : __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { return fails() ? NULL : __libc_memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    if (fails()) return ENOMEM;
    void* p = __libc_memalign(a, n);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}
"""

# Reads a new thread makes first, each reaching state the module keeps per thread: the log route
# a pool job carries, a rotation's matrix, the records of the telemetry, the web palette's boxes,
# a glyph's work records.
THREAD_READS = {
    "blur over the pool": "big.gaussian_blur(2.0).load()",
    "rotation": "im.rotate(30.0, 2, True, None, None, None).load()",
    "telemetry": "core.set_pipeline_telemetry(True); im.resize((5, 4), 2).load(); core.take_pipeline_telemetry()",
    "web palette": "im.convert('P', None, None, 1, 256).load()",
    "text": "core.ImageDraw(im, None).text((1, 1), 'Ag', None, None, None, None)",
}

THREAD_SCRIPT = """
import ctypes, threading
from zarvel_rs import _core_parallel as core
shim = ctypes.CDLL(None)
big, im = core.Image.new("RGB", (512, 384), (9, 8, 7)), core.Image.new("RGB", (40, 30), (200, 100, 50))
reads = {name: compile(code, name, "exec") for name, code in %r.items()}
for code in reads.values():  # the pool's workers and what the process keeps, made once
    exec(code)
core.set_pipeline_telemetry(False)
outcomes = {name: set() for name in reads}
def run(code, n, out):
    # The C++ runtime's own thread-local block, which its first exception allocates, is made first.
    shim.fail_thread_allocation(1)
    try:
        core.Image.new("L", (1, 1), 0)
    except MemoryError:
        pass
    shim.thread_allocation_failed()
    shim.fail_thread_allocation(n)
    try:
        exec(code)
        out.append("done")
    except MemoryError:
        out.append("MemoryError")
    except Exception as e:
        out.append(repr(e))
    out.append(shim.thread_allocation_failed())
for name, code in reads.items():
    for n in range(1, 5000):
        out = []
        t = threading.Thread(target=run, args=(code, n, out))
        t.start()
        t.join()
        outcomes[name].add(out[0])
        if not out[1]:
            break
print({name: sorted(got) for name, got in outcomes.items()})
"""


def test_a_new_threads_first_read_short_of_memory_raises(tmp_path):
    if pixel_images.factory is not None:
        pytest.skip("the embedded test binary links the module in, so its thread-local block is laid out as it starts")
    if not sys.platform.startswith("linux") or shutil.which("cc") is None:
        pytest.skip("needs Linux and a C compiler")
    if hasattr(ctypes.CDLL(None), "__asan_init"):
        pytest.skip("the address sanitizer's allocator takes the allocations")
    shim = tmp_path / "failing_malloc.so"
    source = tmp_path / "failing_malloc.c"
    source.write_text(SHIM)
    subprocess.run(["cc", "-O1", "-shared", "-fPIC", "-o", str(shim), str(source)], check=True)
    env = dict(os.environ, LD_PRELOAD=str(shim))
    out = subprocess.run([sys.executable, "-c", THREAD_SCRIPT % (THREAD_READS,)], capture_output=True, text=True,
                         env=env, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    got = eval(out.stdout.strip().split("\n")[-1])
    for name, outcomes in got.items():
        assert set(outcomes) <= {"done", "MemoryError"}, (name, outcomes)
