"""Image.save as GIF: exact bytes, read back through our decoder and Debian's giftext, and
running out of memory while encoding."""

import io
import os
import shutil
import subprocess
import sys
import textwrap

import pytest


def pixels(im):
    return im.tobytes_encoded(im.mode, "raw", [])


def saved(im, fmt="GIF"):
    sink = io.BytesIO()
    im.save(sink, fmt)
    return sink.getvalue()


def test_one_black_grey_pixel_is_forty_three_bytes(core):
    data = saved(core.Image.new("L", (1, 1), 0))
    assert data == (b"GIF87a\x01\x00\x01\x00\x81\x00\x00" + bytes(12)
                    + b"\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x08\x04\x00\x01\x04\x04\x00\x3b")


@pytest.mark.parametrize(
    "mode, size, data, indices",
    [
        # Grey levels in ascending order.
        ("L", (3, 2), bytes([200, 3, 200, 3, 3, 3]), bytes([1, 0, 1, 0, 0, 0])),
        # Colours in median-cut order: the higher red first on a red cut.
        ("RGB", (2, 1), bytes([10, 0, 0, 250, 0, 0]), bytes([1, 0])),
        # Large enough to be interlaced (16 x 16), with a gradient of 256 levels.
        ("L", (16, 16), bytes(range(256)), bytes(range(256))),
    ],
    ids=["grey", "rgb", "interlaced"],
)
def test_saved_files_read_back_to_the_indices(core, tmp_path, mode, size, data, indices):
    target = tmp_path / "out.gif"
    core.Image.frombytes(mode, size, data).save(str(target), None)
    again = core.Image.open(str(target))
    assert (again.format, again.size) == ("GIF", size)
    assert pixels(again) == indices
    if shutil.which("giftext"):
        subprocess.run(["giftext", str(target)], check=True, capture_output=True)


def test_modes_gif_cannot_hold_are_refused(core):
    with pytest.raises(OSError, match="GIF cannot encode this image mode$"):
        saved(core.Image.new("LA", (1, 1)))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit is Linux-only here")
def test_running_out_of_memory_raises_memory_error(core):
    # In a child: limit the address space to a little above what the image needs, less than the
    # encoder's index plane (16 MB); the save raises MemoryError and the process goes on.
    script = textwrap.dedent(
        """
        import io, resource
        from zarvel_rs import _core_parallel as core
        im = core.Image.new("RGB", (4000, 4000), (1, 2, 3))
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm + 8 * 2**20, hard))
        try:
            im.save(io.BytesIO(), "GIF")
            print("saved")
        except MemoryError:
            print("memory")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        sink = io.BytesIO()
        core.Image.new("L", (1, 1)).save(sink, "GIF")
        print(len(sink.getvalue()))
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["memory", "43"]
