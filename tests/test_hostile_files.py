"""Memory bounded by what a file holds, and saves that are safe under threads.

Peak memory is measured in a fresh subprocess (resource.getrusage), so the module's own
allocations in this process do not hide or fake a result.
"""

import functools
import os
import pathlib
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import zlib

import pytest

from zarvel_rs import _core_parallel as core


def run_isolated(code):
    """Runs `code` in a new interpreter; returns its stdout (the peak RSS in KiB is the last line)."""
    script = textwrap.dedent(code) + textwrap.dedent(
        """
        import resource
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip().splitlines()


@functools.cache  # a fresh interpreter's peak with the module imported, the same for every test
def baseline_kib():
    return int(run_isolated("from zarvel_rs import _core_parallel")[-1])


def tiff_block_beyond_file(width, height, offset, tiled):
    """A grey 8-bit TIFF whose one strip (or one tile covering the image) claims to start at
    `offset`, far past its end."""
    entries = [
        (256, 4, 1, width),
        (257, 4, 1, height),
        (258, 3, 1, 8),
        (259, 3, 1, 1),
        (262, 3, 1, 1),
    ]
    if tiled:
        side = (max(width, height) + 15) // 16 * 16
        entries += [(322, 4, 1, side), (323, 4, 1, side), (324, 4, 1, offset), (325, 4, 1, side * side)]
    else:
        entries += [(273, 4, 1, offset), (278, 4, 1, height), (279, 4, 1, width * height)]
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        packed = struct.pack("<H", value) + b"\0\0" if kind == 3 else struct.pack("<I", value)
        ifd += struct.pack("<HHI", tag, kind, count) + packed
    return b"II*\0" + struct.pack("<I", 8) + ifd + b"\0\0\0\0"


@pytest.mark.parametrize("tiled", [False, True], ids=["strip", "tile"])
def test_tiff_block_outside_the_file_is_refused_before_the_image_is_allocated(tmp_path, tiled):
    path = tmp_path / "bomb.tif"
    path.write_bytes(tiff_block_beyond_file(13_000, 13_000, 1 << 30, tiled))  # 169 Mpx, about 130 bytes
    lines = run_isolated(
        f"""
        from zarvel_rs import _core_parallel as core
        try:
            core.Image.open({str(path)!r}).load()
        except Exception as e:
            print(type(e).__name__, e)
        """
    )
    assert lines[0].startswith("OSError"), lines
    assert int(lines[-1]) - baseline_kib() < 64 * 1024  # far below the 169 MB image


def jpeg_segment(code, payload):
    return b"\xff" + bytes([code]) + struct.pack(">H", len(payload) + 2) + payload


def one_code_table(table_class, symbol):
    """A Huffman table whose only code, one bit long, is `symbol`."""
    return jpeg_segment(0xC4, bytes([table_class]) + bytes([1] + [0] * 15) + bytes([symbol]))


def progressive_jpeg_without_data(width, height):
    """A grey progressive JPEG of `width` x `height` whose one DC scan holds a single byte."""
    segment = jpeg_segment
    frame = struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00"
    return b"".join([
        b"\xff\xd8",
        segment(0xDB, b"\x00" + b"\x01" * 64),
        segment(0xC2, frame),
        segment(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00"),
        segment(0xDA, b"\x01\x01\x00\x00\x00\x00"),
        b"\x00\xff\xd9",
    ])


def test_short_progressive_jpeg_costs_its_planes_not_its_coefficients(tmp_path):
    path = tmp_path / "short.jpg"
    path.write_bytes(progressive_jpeg_without_data(8000, 8000))  # 64 Mpx in about 120 bytes
    lines = run_isolated(
        f"""
        from zarvel_rs import _core_parallel as core
        core.Image.open({str(path)!r}).load()
        """
    )
    # The plane and the image, 64 MiB each; the untouched coefficient store (256 MiB) costs nothing.
    assert int(lines[-1]) - baseline_kib() < 200 * 1024


WEBP_DIR = os.path.join(os.path.dirname(__file__), "..", "codecs", "tests", "fixtures", "webp")


def riff(chunks):
    body = b"WEBP" + b"".join(name + struct.pack("<I", len(data)) + data + b"\0" * (len(data) & 1) for name, data in chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def webp_chunks(name):
    with open(os.path.join(WEBP_DIR, name), "rb") as f:
        data = f.read()
    chunks, at = [], 12
    while at + 8 <= len(data):
        size = struct.unpack_from("<I", data, at + 4)[0]
        chunks.append((data[at:at + 4], data[at + 8:at + 8 + size]))
        at += 8 + size + (size & 1)
    return chunks


def vp8_claiming(frame, width, height):
    return frame[:6] + struct.pack("<HH", width, height) + frame[10:]


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def tiny_files_claiming_huge_pictures():
    lossless = bytes([0x2F]) + ((16383) | (10921 << 14)).to_bytes(4, "little") + bytes(16)
    (_, lossy), = webp_chunks("lossy_16x16.webp")
    (_, vp8x), alph, (_, alpha_lossy) = webp_chunks("lossy_alpha_3x5.webp")
    canvas = vp8x[:4] + (16382).to_bytes(3, "little") + (10922).to_bytes(3, "little")
    png = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 5461, 32770, 16, 6, 0, 0, 0))
    png += png_chunk(b"IDAT", zlib.compress(bytes(4096), 9)) + png_chunk(b"IEND", b"")
    ico = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png), 22) + png
    return {
        "webp lossless": riff([(b"VP8L", lossless)]),
        "webp lossy": riff([(b"VP8 ", vp8_claiming(lossy, 16383, 10923))]),
        "webp lossy with alpha": riff([(b"VP8X", canvas), alph, (b"VP8 ", vp8_claiming(alpha_lossy, 16383, 10923))]),
        "png": png,
        "ico holding that png": ico,
    }


@pytest.mark.parametrize("name", tiny_files_claiming_huge_pictures())
def test_tiny_file_claiming_a_huge_picture_fails_before_allocating_it(tmp_path, name):
    path = tmp_path / "bomb"
    path.write_bytes(tiny_files_claiming_huge_pictures()[name])
    lines = run_isolated(
        f"""
        from zarvel_rs import _core_parallel as core
        im = core.Image.open({str(path)!r})
        print(im.size)
        try:
            im.load()
        except Exception as e:
            print(type(e).__name__, e)
        """
    )
    assert lines[1] == "OSError cannot load this image", lines
    assert int(lines[-1]) - baseline_kib() < 32 * 1024, lines  # the pictures claim 0.7 to 1.4 GB


def test_progressive_jpeg_stores_its_coefficients_in_16_bits(tmp_path):
    # A CMYK 3000 x 3000 frame whose one DC scan reaches every block: the store is written
    # everywhere, 128 bytes a block in 16 bits (69 MiB) where 32 bits took 137 MiB, beside
    # planes and image of 34 MiB each.
    side = 3000
    frame = struct.pack(">BHHB", 8, side, side, 4) + b"".join(bytes([i, 0x11, 0]) for i in range(1, 5))
    path = tmp_path / "cmyk.jpg"
    path.write_bytes(b"".join([
        b"\xff\xd8",
        jpeg_segment(0xDB, b"\x00" + b"\x01" * 64),
        jpeg_segment(0xC2, frame),
        one_code_table(0x00, 0x00),
        jpeg_segment(0xDA, b"\x04" + b"".join(bytes([i, 0]) for i in range(1, 5)) + b"\x00\x00\x00"),
        bytes(4 * (side // 8) ** 2 // 8),  # one bit a block: every DC difference is 0
        b"\xff\xd9",
    ]))
    lines = run_isolated(
        f"""
        from zarvel_rs import _core_parallel as core
        im = core.Image.open({str(path)!r})
        im.load()
        print(im.mode, im.size)
        """
    )
    assert lines[0] == "CMYK (3000, 3000)"
    assert int(lines[-1]) - baseline_kib() < 150 * 1024


def test_progressive_jpeg_coefficient_beyond_16_bits_keeps_its_value(tmp_path):
    # A damaged file: the one AC coefficient is 32767 shifted left once. Kept whole, it makes
    # the block's left half black and its right half white; wrapped to 16 bits it would be -2.
    data = b"".join([
        b"\xff\xd8",
        jpeg_segment(0xDB, b"\x00" + b"\x01" * 64),
        jpeg_segment(0xC2, struct.pack(">BHHB", 8, 8, 8, 1) + b"\x01\x11\x00"),
        one_code_table(0x00, 0x00),
        one_code_table(0x10, 0x0F),  # run 0, fifteen extra bits
        jpeg_segment(0xDA, b"\x01\x01\x00\x00\x00\x00"), b"\x7f",
        jpeg_segment(0xDA, b"\x01\x01\x00\x01\x01\x01"), b"\x7f\xff\x00",
        b"\xff\xd9",
    ])
    path = tmp_path / "wide.jpg"
    path.write_bytes(data)
    im = core.Image.open(str(path))
    assert im.tobytes_unpacked() == (bytes(4) + b"\xff" * 4) * 8


# An image or a font that no reader claims is refused after a prefix.
OPENERS = [("core.Image.open({!r})", ValueError, "memory"),
           ("core.ImageFont.truetype({!r}, 10)", OSError, "cannot open resource")]


@pytest.mark.parametrize("call, kind, text", OPENERS, ids=["image", "font"])
def test_open_of_an_endless_device_is_refused_after_a_prefix(call, kind, text):
    if not os.path.exists("/dev/zero"):
        pytest.skip("no /dev/zero")
    with pytest.raises(kind, match=f"^{text}$"):
        eval(call.format("/dev/zero"))


@pytest.mark.parametrize("call, kind, text", OPENERS, ids=["image", "font"])
def test_open_of_a_large_unclaimed_file_reads_only_a_prefix(tmp_path, call, kind, text):
    path = tmp_path / "big.bin"
    with open(path, "wb") as f:
        f.truncate(256 << 20)  # a sparse 256 MiB file of zeros
    lines = run_isolated(
        f"""
        from zarvel_rs import _core_parallel as core
        try:
            {call.format(str(path))}
        except Exception as e:
            print(type(e).__name__, e)
        """
    )
    assert lines[0] == f"{kind.__name__} {text}", lines
    assert int(lines[-1]) - baseline_kib() < 64 * 1024


# A CFF font whose String INDEX is damaged (tools/make_face_fixtures.py), padded to 1 MiB:
# every failed open lets go of the file's bytes, opened by path or from a file object.
def test_failed_font_opens_keep_no_memory(tmp_path):
    fixture = pathlib.Path(__file__).resolve().parent / "fixtures" / "face_cff_bad_strings.otf"
    path = tmp_path / "bad_strings.otf"
    path.write_bytes(fixture.read_bytes().ljust(1 << 20, b"\0"))
    lines = run_isolated(
        f"""
        import io
        from zarvel_rs import _core_parallel as core
        data = open({str(path)!r}, "rb").read()

        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096

        for name, source in (("path", lambda: {str(path)!r}), ("file", lambda: io.BytesIO(data))):
            errors = set()
            for i in range(110):
                if i == 10:
                    before = rss()
                try:
                    core.ImageFont.truetype(source(), 10)
                except OSError as e:
                    errors.add(str(e))
            print(name, rss() - before, sorted(errors))
        """
    )
    growth = {name: (int(n), rest) for name, n, rest in (line.split(" ", 2) for line in lines[:-1])}
    # A leak of the file would be 100 MiB.
    assert all(n < 8 << 20 and rest == "['broken table']" for n, rest in growth.values()), growth
    assert set(growth) == {"path", "file"}


@pytest.mark.parametrize("stroke_width", [0, 50])
def test_text_mask_too_large_is_refused_before_any_glyph_is_drawn(stroke_width):
    dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    if not os.path.exists(dejavu):
        pytest.skip("fonts-dejavu-core is not installed")
    lines = run_isolated(
        f"""
        from zarvel_rs import _core_parallel as core
        font = core.ImageFont.truetype({dejavu!r}, 20000)
        try:
            core.ImageDraw(core.Image.new("L", (16, 12))).text((0, 0), "Wg", 255, font, stroke_width={stroke_width})
        except Exception as e:
            print(type(e).__name__, e)
        """
    )
    assert lines[0].startswith("ValueError image size") and "exceeds MAX_PIXELS" in lines[0], lines
    assert int(lines[-1]) - baseline_kib() < 64 * 1024  # a rendered glyph alone is hundreds of MB


def small_image():
    return core.Image.new("RGB", (3, 2), "red")


def test_long_file_name_saves(tmp_path):
    name = "n" * 251 + ".png"  # 255 bytes: the longest name the file system allows
    small_image().save(str(tmp_path / name), None)
    assert (tmp_path / name).stat().st_size > 0


def test_writable_file_in_a_read_only_folder_is_saved_over():
    # Root creates files anywhere, so as root the save runs as "nobody" in a folder it may only
    # read, on a file it owns.
    top = tempfile.mkdtemp()
    try:
        os.chmod(top, 0o755)
        folder = os.path.join(top, "ro")
        os.mkdir(folder)
        target = os.path.join(folder, "out.png")
        with open(target, "wb") as f:
            f.write(b"old")
        code = f"""
            import os
            import resource  # before the privileges go: the interpreter's files may be root's alone
            from zarvel_rs import _core_parallel as core
            if os.geteuid() == 0:
                os.chown({target!r}, 65534, 65534)
                os.chmod({folder!r}, 0o555)
                os.setgid(65534)
                os.setuid(65534)
            else:
                os.chmod({folder!r}, 0o500)
            if not os.access({folder!r}, os.X_OK) or os.access({folder!r}, os.W_OK):
                print("skip")
            else:
                core.Image.new("RGB", (3, 2), "red").save({target!r}, None)
                print("saved")
        """
        lines = run_isolated(code)
        if lines[0] == "skip":
            pytest.skip("no unprivileged view of a read-only folder here")
        assert lines[0] == "saved"
        with open(target, "rb") as f:
            assert f.read().startswith(b"\x89PNG")
        assert os.listdir(folder) == ["out.png"]
    finally:
        if os.path.isdir(os.path.join(top, "ro")):
            os.chmod(os.path.join(top, "ro"), stat.S_IRWXU)
        shutil.rmtree(top)


def test_replacing_a_file_keeps_its_permission_bits(tmp_path):
    target = tmp_path / "kept.png"
    target.write_bytes(b"old")
    target.chmod(0o640)
    small_image().save(str(target), None)
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert [p.name for p in tmp_path.iterdir()] == ["kept.png"]  # no temporary file left


def test_saving_threads_never_change_the_umask(tmp_path):
    code = f"""
        import os, threading
        from zarvel_rs import _core_parallel as core
        os.umask(0o022)
        im = core.Image.new("L", (2, 2), 0)
        folder = {str(tmp_path)!r}
        def saver(k):
            for i in range(40):
                im.save(os.path.join(folder, f"s{{k}}_{{i}}.png"), None)
        def creator():
            for i in range(200):
                with open(os.path.join(folder, f"c{{i}}.txt"), "w"):
                    pass
        threads = [threading.Thread(target=saver, args=(k,)) for k in range(4)] + [threading.Thread(target=creator)]
        for t in threads: t.start()
        for t in threads: t.join()
        final = os.umask(0o022)
        modes = {{oct(os.stat(os.path.join(folder, n)).st_mode & 0o777) for n in os.listdir(folder)}}
        print(oct(final), sorted(modes))
    """
    lines = run_isolated(code)
    final, modes = lines[0].split(" ", 1)
    assert final == "0o22"
    assert modes == "['0o644']"


def test_one_row_blur_scratch_scales_with_the_rows_that_exist():
    width = 16 << 20  # a 16 MiB one-row "L" image
    lines = run_isolated(
        f"""
        from zarvel_rs import _core_parallel as core
        im = core.Image.frombytes("L", ({width}, 1), bytes({width}))
        im.gaussian_blur(2).load()
        for radius in (1, 3, 8):
            im.box_blur(radius).load()
        im.unsharp_mask(2, 150, 3).load()
        """
    )
    # Source, result and one row of scratch per thread, not sixteen rows twice per thread.
    assert int(lines[-1]) - baseline_kib() < 10 * width // 1024


@pytest.mark.parametrize("mode, resample", [("I;16", 2), ("I;16", 1), ("L", 2), ("L", 3), ("L", 1)], ids=str)
def test_one_row_resampling_tables_are_compact(mode, resample):
    width = 8 << 20  # halving an 8 Mi-pixel one-row image
    size = 2 if mode == "I;16" else 1
    lines = run_isolated(
        f"""
        from zarvel_rs import _core_parallel as core
        im = core.Image.frombytes("{mode}", ({width}, 1), bytes(range(256)) * ({size} * {width} // 256))
        im.resize(({width} // 2, 1), {resample}).load()
        """
    )
    # Source, result and one contiguous table: 12 bytes per output pixel and 8 per tap
    # (bilinear halving reads about 4 taps, bicubic 8, Lanczos 12), never a heap vector
    # per pixel; the 8-bit vector pass adds its own weights, 4 bytes per tap, never
    # padded per output pixel.
    taps = {2: 4, 3: 8, 1: 12}[resample]
    per_tap = 8 if mode == "I;16" else 8 + 4
    budget = 2 * size * width + size * width + (width // 2) * (12 + per_tap * taps) + (32 << 20)
    assert (int(lines[-1]) - baseline_kib()) * 1024 < budget


@pytest.mark.parametrize("tall", [False, True], ids=["wide", "tall"])
def test_very_long_resize_tables_stay_small(tall):
    side = 32 << 20  # a 32 MiB one-row (or one-column) "L" image, halved
    size, out = ((1, side), (1, side // 2)) if tall else ((side, 1), (side // 2, 1))
    lines = run_isolated(
        f"""
        from zarvel_rs import _core_parallel as core
        im = core.Image.new("L", {size}, 7)
        im.resize({out}, 2, None, None).load()
        """
    )
    # Source and result (48 MiB) and tables of a stripe of outputs, not 70 bytes an output.
    assert int(lines[-1]) - baseline_kib() < 4 * side // 1024
