"""Peak memory of an open -> crop -> resize -> sharpen evaluation, and its bytes; peak memory
of resizes whose tables or maps would be far larger than their images.

Peak memory is measured in a fresh subprocess (its VmHWM), so this process's own
allocations play no part.
"""

import ctypes
import functools
import os
import random
import subprocess
import sys
import textwrap

import pytest

from zarvel_rs import _core_parallel as core

from gpu_diff import Runner

SHARPEN = [-2, -2, -2, -2, 32, -2, -2, -2, -2]


def peak_kib(code, setup="", above_setup=False, mapped=False):
    # The process's own high-water mark (getrusage's would start from the parent's
    # resident size at the fork, which Linux carries across exec), restarted from the
    # resident size once `setup` has run, so what setup freed again does not count.
    # `above_setup`: less the resident size setup left (a GPU device's own memory).
    # `mapped`: every block from 128 KiB up is mapped apart and unmapped when freed, so a
    # buffer cannot reuse resident pages that setup freed (the allocator otherwise raises
    # that bound to the size of the mapped blocks freed, up to 32 MiB, and keeps such
    # blocks in its heap).
    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.mmap_threshold=131072") if mapped else os.environ
    status = "next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith({!r}))"
    script = (textwrap.dedent(setup) + "\nopen('/proc/self/clear_refs', 'w').write('5')\n" +
              f"_base = {status.format('VmRSS:') if above_setup else 0}\n" + textwrap.dedent(code) +
              f"\nprint({status.format('VmHWM:')} - _base)\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return int(out.stdout.split()[-1])


def call_peak_kib(call, backend, source, above_setup, mapped=False):
    # peak_kib of `out = call` evaluated, once `source` has made `im` with `backend` enabled.
    setup = f"from zarvel_rs import _core_parallel as core\ncore.enable_backend({backend!r})\n{source}"
    return peak_kib(f"out = {call}\nout.load()\n", setup=setup, above_setup=above_setup, mapped=mapped)


def test_crop_resize_sharpen_copies_no_crop_and_holds_no_whole_resize_intermediate():
    # Source S (a crop loads its base, which stays), resize R and the sharpened result:
    # the resize reads the crop where it lies and makes its rows in bands, so at most
    # S + R + a band live together, then S + R + R. The crop's copy or a whole-image
    # resize intermediate would each add 20 to 40 MB.
    side, crop, out = 4000, 3600, (1800, 1900)
    source, resized = side * side * 3, out[0] * out[1] * 3
    base = peak_kib("from zarvel_rs import _core_parallel")
    peak = peak_kib(
        f"""
        im = im.crop((200, 200, {200 + crop}, {200 + crop}))
        im = im.resize({out}, 1)
        im = im.kernel_filter({SHARPEN}, 16, 0, (3, 3))
        im.load()
        """,
        setup=f"""
        from zarvel_rs import _core_parallel as core
        data = bytes(range(256)) * ({source} // 256)
        im = core.Image.frombytes("RGB", ({side}, {side}), data)
        del data
        """,
    )
    assert (peak - base) * 1024 < source + 2 * resized + (16 << 20)


def test_the_pipeline_gives_the_bytes_of_its_steps_one_by_one():
    data = bytes((x * 7 + x // 13) % 256 for x in range(300 * 200 * 3))
    for size in [(250, 140), (120, 70), (260, 170)]:
        steps = core.Image.frombytes("RGB", (300, 200), data).crop((10, 20, 290, 180))
        steps.load()
        steps = steps.resize(size, 1)
        steps.load()
        steps = steps.kernel_filter(SHARPEN, 16, 0, (3, 3))
        steps.load()
        chained = core.Image.frombytes("RGB", (300, 200), data).crop((10, 20, 290, 180))
        chained = chained.resize(size, 1).kernel_filter(SHARPEN, 16, 0, (3, 3))
        assert chained.tobytes_unpacked() == steps.tobytes_unpacked()


LONG_CHAINS = {
    # one DrawLine record per segment
    "line": """
        d = core.ImageDraw(core.Image.new("L", (16, 12)))
        d.line([(i % 16, (i * 7) % 12) for i in range(300_000)], 255, 1)
        im = d.image
        im.load()
        del im, d
        """,
    "point": """
        im, table = core.Image.new("L", (4, 4)), [255 - v for v in range(256)]
        for _ in range(400_000):
            im = im.point(table, None)
        del im
        """,
    "paste in place": """
        class Wrapped:
            def __init__(self, im):
                self._rust_image = im
        im, src = core.Image.new("L", (4, 4)), Wrapped(core.Image.new("L", (1, 1), 9))
        for i in range(400_000):
            im.paste(src, (i % 4, 0, i % 4 + 1, 1))
        del im
        """,
    # each record holds the previous image
    "nested records": """
        x, im = core.Image.new("L", (2, 2), 1), core.Image.new("L", (2, 2), 0)
        for _ in range(400_000):
            im = core.chops_add(x, im, 1.0, 0)
        del im
        """,
    # evaluated from the bottom up rather than one nested evaluation per record
    "nested records, evaluated": """
        x, im = core.Image.new("L", (2, 2), 1), core.Image.new("L", (2, 2), 0)
        for _ in range(100_000):
            im = core.chops_add(x, im, 1.0, 0)
        assert im.tobytes_unpacked() == bytes([255] * 4)
        del im
        """,
    # each list's prefix holds the image before it: a record beside an image made from the one
    # before (the records the two share)
    "nested prefixes": """
        im = core.Image.new("L", (2, 2), 0).resize((2, 2), 0)
        for _ in range(100_000):
            im = core.chops_add(im, core.chops_invert(im), 1.0, 0)
        del im
        """,
    # pinned to the sole active back end by a loop, each image once, and read on a small stack
    "pinned": """
        import threading
        a, x = core.Image.new("L", (2, 2), 200), core.Image.new("L", (2, 2), 0)
        for _ in range(3000):
            x = core.image_blend(a, x, 0.5)
        want, got = x.copy().tobytes_unpacked(), []
        threading.stack_size(64 << 10)
        t = threading.Thread(target=lambda: got.append(x.lock_active_backend().tobytes_unpacked()))
        t.start()
        t.join()
        assert got == [want], got
        del x
        """,
    # the interpreter ends while daemon threads are inside calls: computing, or in Python code a
    # call runs (a log handler, a file's write, that waits until a slow finalizer holds the exiting
    # interpreter)
    "daemon threads at exit": """
        import gc, logging, threading, time
        class WaitInTheWrite:
            def write(self, data):
                time.sleep(0.3)
                return len(data)
        def work():
            while True:
                if threading.current_thread().name == "writes":
                    core.Image.new("L", (64, 64), 7).save(WaitInTheWrite(), "PNG")
                else:
                    core.Image.new("L", (2000, 2000), 7).gaussian_blur(5.0).load()
        class WaitInTheLog(logging.Handler):
            def handle(self, record):  # without the handler's lock, which logging takes at exit
                if threading.current_thread().name == "logs":
                    time.sleep(0.3)
        class FreedSlowly:
            def __del__(self, sleep=time.sleep):
                sleep(0.5)
        gc.disable()
        cycle = FreedSlowly()
        cycle.self = cycle
        del cycle
        logger = logging.getLogger("zarvel_rs")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(WaitInTheLog())
        core.enable_backend("simd")
        for name in ["logs", "writes", "a", "b", "c"]:
            threading.Thread(target=work, name=name, daemon=True).start()
        time.sleep(0.1)
        """,
    # a call still running while the exit runs the static destructors (called here as the exit
    # calls them, the interpreter kept so the thread can tell) goes on with everything it reaches
    "static destructors during a call": """
        import ctypes, threading, time
        im = core.Image.new("L", (300, 200), 7)
        for i in range(300):
            im = im.resize((800 + i % 2, 600 + i % 2), 2)
        started, out = threading.Event(), []
        def work():
            started.set()
            out.append(im.tobytes_unpacked())
        t = threading.Thread(target=work, daemon=True)
        t.start()
        started.wait()
        time.sleep(0.05)
        ctypes.CDLL(None).__cxa_finalize(None)
        t.join()
        assert out == [bytes([7]) * (801 * 601)], out[:1] and out[0][:20]
        del im
        """,
    # each step reads the size or the mode of the image before it, which takes them over from
    # the image it was appended to, and may read that image's pixels, which flattens its list:
    # no image may keep a copy of the list before it (4,000 resizes held a GiB), nor may one
    # whose answers were asked (every image of the chain held: 500 rounds kept 130 MiB of
    # flattened lists). Over an RGB image, over a palette image's colours and over a list
    # still on a palette image's indices; the chain gives the bytes of its steps made one by one
    "resizes and conversions read at every step": """
        status = lambda key: next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(key))
        source = core.Image.frombytes("RGB", (64, 64), bytes(range(256)) * 48)
        source.load()
        def chain(im, read):
            for i in range(500):
                for step in (lambda: im.resize((64 + i % 2, 64 - i % 3), 2), lambda: im.convert("L"),
                             lambda: im.convert("RGB")):
                    im = step()
                    read(im)
            return im
        indices = source.convert("P").transpose(1)
        assert indices.mode == "P"
        starts, expected = [source, core.ops_equalize(source.convert("P"), None), indices], []
        for start in starts:
            expected.append(chain(start, core.Image.load).tobytes_unpacked())
            for read in [lambda im: None, core.Image.tobytes_unpacked, "held"]:
                held = []
                open("/proc/self/clear_refs", "w").write("5")
                begin = status("VmRSS:")
                im = chain(start, held.append if read == "held" else read)
                assert (im.mode, im.size) == ("RGB", (65, 63))
                assert im.tobytes_unpacked() == expected[-1]
                assert status("VmHWM:") - begin < 32 << 10, status("VmHWM:") - begin
                del held
        core.enable_backend("simd")
        assert [chain(start, lambda im: None).tobytes_unpacked() for start in starts] == expected
        del im, start, starts, indices
        """,
    # each step takes the image before it twice (both operands, an operand and its mask, the
    # image written into and the one written, or beside an image made from it): each image is
    # evaluated once, going on from the one before, and nothing kept per step grows with the
    # chain (1,500 steps held 75 MB of records copied for each image, and ran the whole chain
    # again for each). On stored pixels and on a palette's indices; the bytes are those of the
    # steps made one by one, on every back end (200 steps on the GPU)
    "an image used twice at every step": """
        import ctypes
        status = lambda key: next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(key))
        class Wrapped:
            def __init__(self, im):
                self._rust_image = im
            def load(self):
                pass
        def pasted(im, i):
            im.paste(Wrapped(im.copy()), (i % 2, 0), None)
            return im
        def composited(im, i):
            im.alpha_composite(im.copy(), (0, 0), (i % 3, 1))
            return im
        grey = core.Image.new("L", (9, 7), 77)
        chops = [lambda im, i: core.chops_add(im, im, 2.0, 0), lambda im, i: core.chops_invert(im),
                 lambda im, i: core.chops_offset(im, 1, 2),
                 lambda im, i: core.chops_add_modulo(im, im) if i % 50 == 3 else core.chops_lighter(im, im),
                 lambda im, i: core.chops_multiply(im, im) if i % 70 == 4 else core.chops_darker(im, im)]
        blends = [lambda im, i: core.image_blend(im, im, 0.25), lambda im, i: core.image_composite(im, im, grey)]
        # with images made from it: it and one made from it, one made from it and it, two made from it
        beside = [lambda im, i: core.chops_add(core.chops_invert(core.chops_offset(im, 1, 2)), im, 1.0, -100),
                  lambda im, i: core.chops_difference(im, core.chops_offset(im, 0, 1)),
                  lambda im, i: core.chops_add_modulo(im, core.chops_offset(im, 3, 1)),
                  lambda im, i: core.chops_overlay(im.transpose(1), core.chops_invert(im))]
        steps = {
            "RGB": chops + blends + [pasted, lambda im, i: core.chops_screen(im, im) if i % 30 == 5 else im],
            "P": chops,
            "L": chops + blends + [lambda im, i: core.image_merge("L", [Wrapped(im)]) if i % 40 == 6 else
                                   core.ops_equalize(im, Wrapped(im)) if i % 40 == 26 else im],
            "RGBA": chops + blends + [composited, lambda im, i: core.image_alpha_composite(im, im) if i % 30 == 7 else im],
            "RGB beside": beside,
        }
        def chain(name, load, steps_run=1500):
            im = core.Image.frombytes("RGB", (9, 7), bytes((x * 37 + 11) % 256 for x in range(189)))
            im = im.convert(name.split()[0])
            im.load()
            for i in range(steps_run):
                im = steps[name][i % len(steps[name])](im, i)
                if load:
                    im.load()
            return im.mode, im.size, im.tobytes_unpacked()
        expected = {name: chain(name, True) for name in steps}
        for name in steps:
            ctypes.CDLL(None).malloc_trim(0)  # what the chain before freed is not counted again
            open("/proc/self/clear_refs", "w").write("5")
            begin = status("VmRSS:")
            assert chain(name, False) == expected[name], name
            assert status("VmHWM:") - begin < 16 << 10, (name, status("VmHWM:") - begin)
        core.enable_backend("simd")
        assert {name: chain(name, False) for name in steps} == expected
        core.disable_backend("simd")
        expected = {name: chain(name, True, 200) for name in steps}
        core.enable_backend("gpu")
        assert {name: chain(name, False, 200) for name in steps} == expected
        """,
    "small thread stack": """
        import threading
        def work():
            im = core.Image.new("L", (4, 4))
            for _ in range(20_000):
                im = im.point(list(range(256)), None)
            del im
        threading.stack_size(512 * 1024)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        """,
    # each level holds the one before as an operand: evaluated on a thread of the smallest stack
    # the interpreter takes, at every depth (a few levels used to overflow it)
    "operands held at every depth, on a 64 KiB stack": """
        import threading
        b = core.Image.new("L", (4, 4), 9)
        got = []
        def work():
            for depth in range(1, 41):
                x = core.Image.new("L", (4, 4), 1)
                for _ in range(depth):
                    x = core.chops_difference(b, x)
                got.append(x.getpixel_formatted((1, 1)))
        threading.stack_size(64 << 10)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        assert got == [8, 1] * 20, got
        """,
    # records that start a list of their own (a random draw's, each on a "PA" image, a 3D table's)
    # make each image the base of the next: their mode, size, palette, pixels, verification and
    # release on a thread of the smallest stack the interpreter takes
    "bases of lists that each start their own, on a 64 KiB stack": """
        import threading
        table = [float(c) for b in (0, 1) for g in (0, 1) for r in (0, 1) for c in (r, g, b)]
        chains = {
            "spread": (core.Image.new("L", (4, 3), 9), lambda x: x.effect_spread(1)),
            "PA": (core.Image.new("PA", (4, 3), (3, 128)), lambda x: x.transpose(2)),
            "3D table": (core.Image.new("RGB", (4, 3), (255, 0, 255)),
                         lambda x: x.color3dlut((2, 2, 2), table, 3, None)),
        }
        ask = lambda x: (x.mode, x.size, x.getpalette_with_input(), x.getpixel_formatted((1, 1)), x.verify())
        wanted = {name: ask(x) for name, (x, _) in chains.items()}
        built = {}
        for name, (x, step) in chains.items():
            for _ in range(20_000):
                x = step(x)
            built[name] = x
        del x
        got = {}
        def work():
            for name in list(built):
                x = built.pop(name)
                got[name] = ask(x)
                del x
            for name, (x, step) in chains.items():
                for _ in range(5_000):
                    x = step(x)
                del x
        threading.stack_size(64 << 10)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        assert got == wanted, (got, wanted)
        """,
    # two threads read the size of one pending list through two handles, one evaluating it in the cell
    # they share while a log handler sleeps (giving the interpreter lock up to the other)
    "sizes read while a log handler sleeps": """
        import logging, signal, threading, time
        signal.alarm(20)  # a thread waiting on the cell with the interpreter lock held stops both
        class Sleeps(logging.Handler):
            def emit(self, record):
                time.sleep(0.02)
        logger = logging.getLogger("zarvel_rs")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(Sleeps())
        core.enable_backend("simd")
        for _ in range(5):
            im = core.Image.new("RGB", (300, 200), (7, 8, 9)).resize((280, 190), 2).crop((-5, -6, 290, 200))
            handles, sizes = [im, im.copy()], [None, None]
            def read(i):
                sizes[i] = handles[i].size
            threads = [threading.Thread(target=read, args=(i,)) for i in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert sizes == [(295, 206)] * 2, sizes
        del im, handles
        """,
    # each thread's records reach logging from that thread, at the end of its own call, in the order
    # made: another thread's call (ending first, or made inside a handler that gives the interpreter
    # lock up) hands on none of them
    "log records handed on by their own thread": """
        import logging, re, threading, time
        core.enable_backend("simd")  # each SIMD batch makes a record naming its input's size
        loaded = core.Image.new("L", (4, 4))
        loaded.load()
        got, late = [], []
        class Keeps(logging.Handler):
            def emit(self, record):
                got.append((record.threadName, record.getMessage()))
                if record.threadName == "B":
                    time.sleep(0.002)
                    loaded.size
        logger = logging.getLogger("zarvel_rs")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(Keeps())
        stop = threading.Event()
        def a_steps():
            for i in range(60):
                core.Image.frombytes("L", (100 + i, 10), bytes((100 + i) * 10)).resize((900, 900), 2).gaussian_blur(3.0).load()
                if not any(f" {100 + i}x10:" in m for _, m in got):
                    late.append(i)
        def b_steps():
            while not stop.is_set():
                core.Image.frombytes("L", (100, 20), bytes(2000)).rotate(1, 2).convert("RGB").load()
        a, b = threading.Thread(target=a_steps, name="A"), threading.Thread(target=b_steps, name="B")
        b.start()
        a.start()
        a.join()
        stop.set()
        b.join()
        a_records = [(t, int(m.group(1)) - 100) for t, text in got if (m := re.search(r" (\\d+)x10:", text))]
        assert a_records == [("A", i) for i in range(60)] and not late, (a_records, late)
        """,
    # a call that raises hands on the records it made, in order, before its exception reaches the caller;
    # so does repr, a slot that may evaluate
    "log records of a call that raises, and of repr": """
        import logging
        core.enable_backend("simd")
        got = []
        class Keeps(logging.Handler):
            def emit(self, record):
                got.append(record.getMessage())
        logger = logging.getLogger("zarvel_rs")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(Keeps())
        im = core.Image.new("L", (30, 20), 1).resize((40, 30), 2).convert("RGB").resize((50, 20), 2)
        try:
            im.getpixel_formatted((100, 100))
            raise AssertionError("read outside the image")
        except IndexError as e:
            assert str(e) == "image index out of range", e
            assert got == ['[SIMD] 1 op(s) 30x20: ["Resize"]', '[SIMD] 1 op(s) 40x30: ["Convert"]',
                           '[SIMD] 1 op(s) 40x30: ["Resize"]'], got
        im = core.chops_add(core.Image.new("L", (30, 20), 1).resize((40, 30), 2), core.Image.new("L", (40, 30), 2), 1.0, 0)
        got.clear()
        assert repr(im) == "<Image size=40x30 mode=L format=Unknown>"
        assert got == ['[SIMD] 1 op(s) 30x20: ["Resize"]', '[SIMD] 1 op(s) 40x30: ["Add"]'], got
        """,
    # each child's call runs, on workers of its own, whatever locks the parent's threads held at the fork
    "forked while other threads blur": """
        import os, signal, threading
        im = core.Image.frombytes("L", (512, 512), bytes(range(256)) * 1024)
        expected = im.gaussian_blur(1.0).tobytes_encoded("L", "raw", [])
        stop = False
        def work():
            while not stop:
                im.gaussian_blur(1.0).load()
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        try:
            for _ in range(100):
                pid = os.fork()
                if pid == 0:
                    signal.alarm(5)
                    same = im.gaussian_blur(1.0).tobytes_encoded("L", "raw", []) == expected
                    os._exit(0 if same and len(os.listdir("/proc/self/task")) == len(os.sched_getaffinity(0)) else 1)
                assert os.waitpid(pid, 0)[1] == 0
        finally:
            stop = True
            for t in threads:
                t.join()
        del im
        """,
    # the child decodes again a file another thread was decoding at the fork
    "forked while another thread decodes": """
        import io, os, signal, threading, time
        pixels = core.Image.frombytes("RGB", (2400, 1600), os.urandom(2400 * 1600 * 3))
        png = io.BytesIO()
        pixels.save(png, "PNG")
        expected = pixels.crop((0, 0, 100, 80)).tobytes_unpacked()
        for i in range(8):
            src = core.Image.open(io.BytesIO(png.getvalue()))
            t = threading.Thread(target=lambda: src.resize((300, 200), 2, None, None).load())
            t.start()
            time.sleep(0.004 * i)
            pid = os.fork()
            if pid == 0:
                signal.alarm(5)
                os._exit(0 if src.crop((0, 0, 100, 80)).tobytes_unpacked() == expected else 1)
            t.join()
            assert os.waitpid(pid, 0)[1] == 0
        del pixels, src
        """,
    # the child reads images that other threads' load() was replacing, or writing into in place, at
    # the fork: each whole, as before or after (the crop holds its fresh base alone, so the load that
    # frees it is a wide target; each paste covers its whole image, so the load that writes it too)
    "forked while other threads load": """
        import os, signal, sys, threading
        sys.setswitchinterval(1e-4)
        fresh = lambda: core.Image.new("L", (600, 600), 5).crop((0, 0, 8, 6))
        expected = ("L", b"", False, fresh().tobytes_unpacked())
        slots, stop = [fresh() for _ in range(8)], False
        side, colours = (512, 384), [(10, 245, 7), (200, 55, 7)]
        whole = {bytes(c) * (side[0] * side[1]) for c in colours}
        written = [core.Image.new("RGB", side, colours[0]) for _ in range(3)]
        def work(k):
            written[k].load()
            while not stop:
                for i in range(8):
                    slots[(i + k) % 8] = im = fresh()
                    im.load()
                    written[k].paste(colours[i % 2], (0, 0) + side, None)
                    written[k].load()
        threads = [threading.Thread(target=work, args=(k,)) for k in range(3)]
        for t in threads:
            t.start()
        try:
            for _ in range(400):
                pid = os.fork()
                if pid == 0:
                    signal.alarm(5)
                    same = False
                    try:
                        same = all((s.mode, s.getexif(), s.has_transparency_data(), s.tobytes_unpacked()) == expected
                                   for s in list(slots)) and all(w.tobytes_unpacked() in whole for w in written)
                    finally:
                        os._exit(0 if same else 1)
                assert os.waitpid(pid, 0)[1] == 0
        finally:
            stop = True
            for t in threads:
                t.join()
        del slots, written
        """,
    # the child gives back the borrow of a thread that did not come along, and keeps its own
    "forked while other threads hold borrows": """
        import os, signal, threading
        im = core.Image.new("RGB", (150, 100), (1, 2, 3))
        im.load()
        inside, go = threading.Event(), threading.Event()
        class Held:
            def write(self, data):
                inside.set()
                go.wait()
                if threading.current_thread().name == "forks":
                    pid = os.fork()
                    if pid == 0:
                        signal.alarm(5)
                        try:
                            im.size
                        except RuntimeError:
                            os._exit(0)
                        os._exit(1)
                    assert os.waitpid(pid, 0)[1] == 0
                return len(data)
        t = threading.Thread(target=lambda: im.save(Held(), "PNG"))
        t.start()
        inside.wait()
        pid = os.fork()
        if pid == 0:
            signal.alarm(5)
            status = 1
            try:
                go.set()
                threading.current_thread().name = "forks"
                same = (im.size, im.convert("L").tobytes_unpacked(), im.copy().tobytes_unpacked()) == (
                    (150, 100), bytes([2]) * 15000, bytes([1, 2, 3]) * 15000)
                im.save(Held(), "PNG")
                status = 0 if same else 1
            finally:
                os._exit(status)
        try:
            assert os.waitpid(pid, 0)[1] == 0
        finally:
            go.set()
            t.join()
        del im
        """,
}


@pytest.mark.parametrize("code", LONG_CHAINS.values(), ids=LONG_CHAINS.keys())
def test_freeing_a_long_pending_chain_keeps_the_stack_shallow(code):
    script = "from zarvel_rs import _core_parallel as core\n" + textwrap.dedent(code) + "print('freed')\n"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ, timeout=120)
    assert (out.returncode, out.stdout) == (0, "freed\n"), out.stderr


# A child forked by a parent whose pool ran, under an address-space limit at its own size: its
# calls start workers of their own, whose first use of the module's thread-local storage (and the
# C++ runtime's) the C library allocates, ending the process where it cannot. No call may end the
# child.
SHORT_CHILD_CALLS = """
    import os, resource
    from zarvel_rs import _core_parallel as core
    core.Image.new("RGB", (512, 512), (1, 2, 3)).gaussian_blur(3).load()
    def paste():
        im = core.Image.new("RGB", (3000, 3000), (1, 2, 3))
        im.paste((9, 8, 7), (0, 0, 3000, 3000), None)
        im.load()
    def rectangle():
        im = core.Image.new("RGB", (3000, 3000), (1, 2, 3))
        core.ImageDraw(im, None).rectangle((5, 5, 2990, 2990), (9, 8, 7), None, None)
        im.tobytes_encoded("RGB", "raw", [])
    def blur():
        core.Image.new("RGB", (3000, 3000), (1, 2, 3)).gaussian_blur(4).load()
    def point():
        core.Image.new("L", (3000, 3000), 7).point([255 - i for i in range(256)], None).load()
    pid = os.fork()
    if pid == 0:
        try:
            with open("/proc/self/status") as f:
                size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) << 10
            resource.setrlimit(resource.RLIMIT_AS, (size, resource.getrlimit(resource.RLIMIT_AS)[1]))
            outcomes = []
            for call in (paste, rectangle, blur, point):
                try:
                    call()
                    outcomes.append("done")
                except MemoryError:
                    outcomes.append("MemoryError")
            os.write(1, (" ".join(outcomes) + "\\n").encode())
        finally:
            os._exit(0)
    print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


def test_workers_a_forked_child_starts_short_of_memory_never_end_it():
    if not sys.platform.startswith("linux"):
        pytest.skip("the address-space limit and /proc are Linux's")
    if hasattr(ctypes.CDLL(None), "__asan_init"):
        pytest.skip("the address sanitizer's allocator does not live under an address-space limit")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(SHORT_CHILD_CALLS)], capture_output=True, text=True,
                         env=os.environ, timeout=120)
    assert out.returncode == 0, out.stderr
    outcomes, status, _ = out.stdout.split("\n")
    assert status == "0", out.stderr
    # A call meets the limit, or runs in address space the allocator had already reserved.
    assert len(outcomes.split()) == 4 and set(outcomes.split()) <= {"MemoryError", "done"}, outcomes


def write_tiff(path, size):
    n = size[0] * size[1] * 3
    data = (bytes((x * 7 + x // 13) % 256 for x in range(767)) * (n // 767 + 1))[:n]
    core.Image.frombytes("RGB", size, data).save(str(path), "TIFF")


def test_an_opened_file_alone_lets_its_frame_go_once_cropped(tmp_path):
    # File bytes B (a TIFF's EXIF: kept), frame F, a small crop, resize R and the
    # sharpened R. With the frame gone once cropped, B + F + crop and then B + R + R
    # (and the filter's working rows) live together; the frame kept to the end adds F.
    side, size = (4000, 3000), (2900, 2900)
    path = tmp_path / "big.tif"
    write_tiff(path, side)
    frame, resized = side[0] * side[1] * 3, size[0] * size[1] * 3
    base = peak_kib("from zarvel_rs import _core_parallel")
    peak = peak_kib(
        f"""
        from zarvel_rs import _core_parallel as core
        im = core.Image.open({str(path)!r})
        im = im.crop((1000, 1000, 2000, 2000))
        im = im.resize({size}, 1)
        im = im.kernel_filter({SHARPEN}, 16, 0, (3, 3))
        im.load()
        """
    )
    assert (peak - base) * 1024 < os.path.getsize(path) + frame + resized + (12 << 20)


def test_an_opened_file_gives_the_same_bytes_whoever_holds_its_frame(tmp_path):
    path = str(tmp_path / "small.tif")
    write_tiff(path, (300, 200))
    box, size = (10, 20, 290, 180), (250, 140)

    def steps(*later):
        im = core.Image.open(path)
        im.load()
        for step in (lambda i: i.crop(box), lambda i: i.resize(size, 1),
                     lambda i: i.kernel_filter(SHARPEN, 16, 0, (3, 3))) + later:
            im = step(im)
            im.load()
        return im.tobytes_unpacked()

    expected = steps()
    # Only the pipeline holds the opened file.
    chained = core.Image.open(path).crop(box).resize(size, 1).kernel_filter(SHARPEN, 16, 0, (3, 3))
    assert chained.tobytes_unpacked() == expected
    # The opened image is still held, so its decoded frame must stay.
    source = core.Image.open(path)
    held = source.crop(box).resize(size, 1).kernel_filter(SHARPEN, 16, 0, (3, 3))
    assert held.tobytes_unpacked() == expected
    assert source.crop(box).tobytes_unpacked() == core.Image.open(path).crop(box).tobytes_unpacked()
    # A later list over the same base, after the frame went, decodes the file again.
    grey = chained.convert("L")
    assert grey.tobytes_unpacked() == steps(lambda i: i.convert("L"))


LONG = 8_388_608
# Resizes of a 16 x 12 source to a row or column of 8 Mi pixels, whose whole coefficient
# tables (or nearest maps) would be many times the result: (mode, call, result bytes).
LONG_RESIZES = {
    "L boxed": ("L", f"im.resize((1, {LONG}), 2, (0, 0, 8, 6), None)", LONG),
    "L": ("L", f"im.resize((1, {LONG}), 2, None, None)", LONG),
    "L fit": ("L", f"core.ops_fit(im, (1, {LONG}), 2, 0.0, (0.5, 0.5))", LONG),
    "L nearest": ("L", f"im.resize(({LONG}, 1), 0, None, None)", LONG),
    "L nearest boxed": ("L", f"im.resize(({LONG}, 1), 0, (0.5, 0, 8, 6), None)", LONG),
    "I": ("I", f"im.resize(({LONG}, 1), 3, None, None)", 4 * LONG),
    "I boxed": ("I", f"im.resize(({LONG}, 1), 3, (0, 0, 8, 6), None)", 4 * LONG),
    "F boxed": ("F", f"im.resize(({LONG}, 1), 3, (0, 0, 8, 6), None)", 4 * LONG),
    "F": ("F", f"im.resize(({LONG}, 1), 3, None, None)", 4 * LONG),
    "I;16 boxed": ("I;16", f"im.resize(({LONG}, 1), 3, (0, 0, 8, 6), None)", 2 * LONG),
}


@functools.cache
def gpu_device():
    runner = Runner(core)
    runner.close()
    return runner.device


# With "gpu" enabled the device is started first and its own memory not counted: the GPU
# must hand such a resize to the host before it builds any of its tables.
GPU_WARM_UP = """
core.enable_backend("gpu")
core.disable_backend("cpu")
core.set_pipeline_telemetry(True)
core.Image.new("L", (16, 12), 7).resize((40, 30), 2, None, None).lock_active_backend().load()
assert core.take_pipeline_telemetry()["actual_backend"] == "gpu"
core.enable_backend("cpu")
"""


@pytest.mark.parametrize("backend", ["cpu", "simd", "gpu"])
@pytest.mark.parametrize("name", LONG_RESIZES)
def test_resize_tables_stay_within_a_small_multiple_of_the_result(name, backend):
    if backend == "gpu" and not gpu_device():
        pytest.skip("no GPU device")
    mode, call, result = LONG_RESIZES[name]
    bpp = {"L": 1, "I;16": 2}.get(mode, 4)
    source = f"""
{GPU_WARM_UP if backend == "gpu" else ""}
im = core.Image.frombytes({mode!r}, (16, 12), bytes((i * 37 + i // 7) % 251 for i in range({16 * 12 * bpp})))
im.load()
"""
    peak = call_peak_kib(call, backend, source, above_setup=backend == "gpu")
    assert peak * 1024 <= 3 * result + (64 << 20)


def test_a_gpu_batch_run_on_the_host_hands_its_result_back_uncopied():
    # With "gpu" enabled a pixel set and loaded runs on the host, which writes it where it lies
    # into the image only this one holds; the result goes back as it is, never copied whole.
    if not gpu_device():
        pytest.skip("no GPU device")
    side = 2048
    setup = f"""
from zarvel_rs import _core_parallel as core
{GPU_WARM_UP}
im = core.Image.new("RGB", ({side}, {side}), (1, 2, 3))
im.load()
"""
    code = "im.putpixel_mode((5, 5), (4, 5, 6), None)\nim.load()\nassert im.getpixel_formatted((5, 5)) == (4, 5, 6)\n"
    peak = peak_kib(code, setup=setup, above_setup=True, mapped=True)
    assert peak * 1024 < side * side * 3 // 2, peak


# Calls on four-byte ("I", "F") images, whose kernels read the source's samples where they lie
# and write the result's in place: (mode, source size, call, result bytes). The source is made
# before the start, so only the result and the kernels' working memory count.
WORD_CALLS = {
    "F resize up a thin source": ("F", (2, 98), "im.resize((1742, 85358), 2, None, None)", 1742 * 85358 * 4),
    "F resize up a thin source, boxed": ("F", (2, 98), "im.resize((1742, 85358), 2, (0, 0, 2, 97.5), None)",
                                         1742 * 85358 * 4),
    "I resize up": ("I", (4000, 4000), "im.resize((6000, 6000), 1, None, None)", 6000 * 6000 * 4),
    "I resize down": ("I", (4000, 4000), "im.resize((2000, 2000), 1, None, None)", 2000 * 2000 * 4),
    "F reduce": ("F", (4000, 4000), "im.reduce(2, None)", 2000 * 2000 * 4),
    "I reduce": ("I", (4000, 4000), "im.reduce(2, None)", 2000 * 2000 * 4),
    "F median": ("F", (4000, 4000), "im.median_filter(3)", 4000 * 4000 * 4),
    "I rank": ("I", (4000, 4000), "im.rank_filter(3, 4)", 4000 * 4000 * 4),
}


@pytest.fixture(scope="module")
def random_bytes(tmp_path_factory):
    """The path of a file of `random.Random(5).randbytes(n)`, written once for each n: drawing
    64 MB took each interpreter a third of a second."""
    folder = tmp_path_factory.mktemp("random")

    @functools.cache
    def path(n):
        (folder / str(n)).write_bytes(random.Random(5).randbytes(n))
        return str(folder / str(n))
    return path


@pytest.mark.parametrize("backend", ["cpu", "simd"])
@pytest.mark.parametrize("name", WORD_CALLS)
def test_four_byte_kernels_hold_little_beside_their_result(name, backend, random_bytes):
    mode, size, call, result = WORD_CALLS[name]
    source = f"""
with open({random_bytes(size[0] * size[1] * 4)!r}, "rb") as f:
    data = f.read()
im = core.Image.frombytes({mode!r}, {size}, data)
im.load()
del data
"""
    peak = call_peak_kib(call, backend, source, above_setup=True)
    assert peak * 1024 <= 1.25 * result + (64 << 20)


# Calls whose result is the one buffer they need: (mode, source size, call, result bytes). The
# source is made before the start, so a second result- or source-sized buffer (a copy of the
# result, of the levels of "1", or of the source) would show.
ONE_BUFFER_CALLS = {
    "RGBA reduce by 2": ("RGBA", (4000, 3000), "im.reduce(2, None)", 2000 * 1500 * 4),
    "RGBA reduce by 3": ("RGBA", (4000, 3000), "im.reduce(3, None)", 1334 * 1000 * 4),
    "RGBA reduce by (2, 1)": ("RGBA", (4000, 3000), "im.reduce((2, 1), None)", 2000 * 3000 * 4),
    "1 reduce by 2": ("1", (8000, 6000), "im.reduce(2, None)", 4000 * 3000),
    "F reduce by 2": ("F", (4000, 3000), "im.reduce(2, None)", 2000 * 1500 * 4),
    "I reduce by 2": ("I", (4000, 3000), "im.reduce(2, None)", 2000 * 1500 * 4),
    # Levels 0 to 199 only, so the table is no identity.
    "L equalize": ("L", (4000, 3000), "core.ops_equalize(im, None)", 4000 * 3000),
    "RGB equalize": ("RGB", (4000, 3000), "core.ops_equalize(im, None)", 4000 * 3000 * 3),
    # The first write into a pending image makes it concrete and writes into its own pixels.
    "F pixel into a pending transpose": (
        "F", (4000, 3000), "(x := im.transpose(0), x.putpixel_mode((3, 3), 2.5, None), x)[2]", 4000 * 3000 * 4),
    "I;16 data into a pending transpose": (
        "I;16", (4000, 3000), "(x := im.transpose(0), x.putdata_formatted([7] * 9, 1.0, 0.0), x)[2]",
        4000 * 3000 * 2),
}


@pytest.mark.parametrize("backend", ["cpu", "simd"])
@pytest.mark.parametrize("name", ONE_BUFFER_CALLS)
def test_calls_hold_their_result_alone(name, backend):
    mode, size, call, result = ONE_BUFFER_CALLS[name]
    pixels = size[0] * size[1]
    packed = {"1": pixels // 8, "L": pixels, "I;16": 2 * pixels, "RGB": 3 * pixels}.get(mode, 4 * pixels)
    source = f"""
im = core.Image.frombytes({mode!r}, {size}, bytes(range(200)) * {packed // 200})
im.load()
"""
    peak = call_peak_kib(call, backend, source, above_setup=True, mapped=True)
    assert peak * 1024 <= 1.25 * result + (2 << 20), peak


@pytest.mark.parametrize("count", [200, 3000])
def test_sprites_composited_in_place_hold_no_copy_and_no_sprite_each(count):
    # Each composite first writes the one before into the image's own pixels, where every call
    # used to keep a whole image until the load, and then the first evaluation's copy: no copy
    # of the image is made, and no pending record keeps its composited sprite (3,000 of them are
    # six images).
    image = 1920 * 1080 * 4
    peak = peak_kib(
        f"""
        for i in range({count}):
            im.alpha_composite(sprite, ((i * 97) % 1856, (i * 53 + i // 11) % 1016), (0, 0))
        im.load()
        """,
        setup="""
        from zarvel_rs import _core_parallel as core
        im = core.Image.new("RGBA", (1920, 1080), (10, 20, 30, 200))
        im.load()
        sprite = core.Image.frombytes("RGBA", (64, 64), bytes(i * 7 % 256 for i in range(64 * 64 * 4)))
        sprite.load()
        """,
        above_setup=True,
        mapped=True,
    )
    assert peak * 1024 <= image // 2, peak


# Steps that name the image before them more than once: (step, steps). A pin copied an image
# once per path down to it, and so 2 ** steps (3 ** steps) copies of the first; each pinned list
# ran, and flattened, all its records.
REUSED = {
    "add of itself": ("core.chops_add(y, y, 2.0, 0)", 18),
    "blend of itself": ("core.image_blend(y, y, 0.5)", 18),
    "merge of its own bands": ("core.image_merge('RGB', [Band(y.getchannel(c)) for c in range(3)])", 8),
    # the first operand's list goes on from the records the second shares with it, also pinned
    "added to its inverse": ("core.chops_add(y, core.chops_invert(y), 1.0, 0)", 1000),
}


@pytest.mark.parametrize("backend", ["cpu", "simd"])
@pytest.mark.parametrize("name", REUSED)
def test_a_pin_copies_each_image_of_its_graph_once(name, backend):
    step, steps = REUSED[name]
    setup = f"""
        from zarvel_rs import _core_parallel as core
        class Band:
            def __init__(self, im):
                self._rust_image = im
        y = core.Image.frombytes("RGB", (5, 3), bytes(range(7, 52)))
        for _ in range({steps}):
            y = {step}
        core.enable_backend({backend!r})
        core.disable_backend("cpu" if {backend!r} != "cpu" else "gpu")
        want = y.copy().tobytes_unpacked()
        """
    peak = peak_kib("assert y.lock_active_backend().tobytes_unpacked() == want\n", setup=setup, above_setup=True)
    assert peak < 8 << 10, peak


# Chains whose every step is read as it is made (a blend or a merge reads the sizes of what it is
# made of), so that each step goes on from the result of the one before, held as its prefix. A pin
# dropped those results and their prefixes: each pinned step ran its whole list (the square of
# the chain's length in time and memory), and asking its size, which only the results told,
# evaluated the pinned graph.
READ_AT_EVERY_STEP = {
    "blend with the step before": "x, before = core.image_blend(x, before, 0.5), x",
    "merge of its own bands": "x = core.image_merge('RGB', [Band(x.getchannel(c)) for c in range(3)])",
}


@pytest.mark.parametrize("backend", ["simd", "gpu"])
@pytest.mark.parametrize("name", READ_AT_EVERY_STEP)
def test_a_pinned_chain_read_at_every_step_runs_each_step_once(name, backend):
    if backend == "gpu" and not gpu_device():
        pytest.skip("no GPU device")
    # The GPU under the software driver is slow: a short chain shows the square there too.
    steps = 40 if backend == "gpu" else 600
    setup = f"""
        from zarvel_rs import _core_parallel as core
        class Band:
            def __init__(self, im):
                self._rust_image = im
        x = before = core.Image.frombytes("RGB", (5, 3), bytes(range(7, 52)))
        for _ in range({steps}):
            {READ_AT_EVERY_STEP[name]}
        want = x.copy().tobytes_unpacked()  # read through a copy: x itself stays the chain
        {textwrap.indent(GPU_WARM_UP, " " * 8).strip() if backend == "gpu" else ""}
        core.enable_backend({backend!r})
        core.disable_backend("cpu")
        core.set_pipeline_telemetry(True)
        asked, pinned = x.lock_active_backend(), x.lock_active_backend()
        backend = {backend!r}
        """
    code = """
        assert (asked.size, asked.mode) == (x.size, x.mode)
        assert core.take_pipeline_telemetry() is None  # nothing evaluated
        assert pinned.tobytes_unpacked() == want
        record = core.take_pipeline_telemetry()
        # The last step alone, on from the one below it, itself made the same way just before.
        assert (record["actual_backend"], record["operation_count"]) == (backend, 1), record
        """
    peak = peak_kib(code, setup=setup, above_setup=True)
    assert peak < 8 << 10, peak


# Steps that read the image before them directly and through an image made from it, whose list
# shares the records before. Asked the size of that operand, as the SIMD back end asks it, each
# image's list was copied from its base: memory the square of the chain's length.
BESIDE = {
    "added to its inverse": "core.chops_add(x, core.chops_invert(x), 1.0, 0)",
    "lighter than its blur": "core.chops_lighter(x, x.gaussian_blur(0.5))",
    "darker than its inverse": "core.chops_darker(x, core.chops_invert(x))",
}


@pytest.mark.parametrize("name", BESIDE)
def test_a_chain_read_beside_itself_holds_little_on_simd(name):
    setup = f"""
        from zarvel_rs import _core_parallel as core
        def chain():
            x = core.Image.frombytes("L", (5, 3), bytes(range(0, 150, 10)))
            for _ in range(2000):
                x = {BESIDE[name]}
            return x.tobytes_unpacked()
        want = chain()
        core.enable_backend("simd")
        """
    peak = peak_kib("assert chain() == want\n", setup=setup, above_setup=True)
    assert peak < 8 << 10, peak
