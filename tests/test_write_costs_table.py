"""Every write and every read costs what it touches: one table over every record kind that
writes into its input (taken from the library's own list, so a kind added later is in it),
every ImageDraw call, the palette's writes, a put into the image an ImageDraw hands out after each
of its calls, shapes whose box is large and whose pixels are few, every mode, the back ends and
every read that evaluates.

Each row writes and reads in a loop and, after a warm-up, counts what the cycles cost: no copy
of the whole image, no more bytes through the device than the write and the read touch, walks
that do not grow with the loop, and, where the write touches a bounded part, no bytes allocated
that grow with the image beyond what the read allocates alone, whoever allocates them. Beside
the table, a palette image saves at the cost of its grey twin, and one more step after a long
pending chain costs what the chain does. The counters live in the embedded test module
(python/tests/pytest_suite_test.cpp); a plain pytest run skips the table.
"""

import io
import random

import pytest

from write_cases import (BACKENDS, LAYOUTS, MEASURES, READS, SAVED, WRITES, W, colour, draws, first_cycle,
                         modes_of, only, opened, reads_of, save, start)

factory = pytest.importorskip("_zarvel_test_images", reason="the counters are the embedded test module's")
# The sanitized suite runs the cycles on the small image alone: what the large one allocates is
# counted alike in the plain suite, and its sanitizers would find nothing there the small one's miss.
SANITIZED = factory.sanitized()

SIDE = 96
LARGE = 256  # the side whose cycles a row's allocations are compared with
WARM = 2  # cycles before counting: an ImageDraw hands its image out pending once, and that read copies it
CYCLES = 3  # counted cycles in each of the two halves compared
LARGE_CYCLES = 2  # the same on the large image

# Bytes a pixel may take through the device, up and down, and what a batch moves besides pixels.
DEVICE_PIXEL_BYTES = 2 * 16
DEVICE_BATCH_BYTES = 4096
# Bytes a cycle may allocate on the large image beyond what it allocates on the small one: a few
# bytes a row of per-row state, never a plane (a 256 x 256 "1" plane packed in bits is 8 KiB);
# beyond a read of the whole image alone, what an encoder's output gains from the writes too.
ALLOCATION_SLACK = 8 * LARGE
WHOLE_READ_SLACK = 16 * LARGE
# A drawing record's runs are gathered before any is written, so that it writes whole or not at
# all: 16 bytes a run, in a list that doubles, and a run for each pixel at worst (a diagonal). A
# record that paints more pixels on the large image may hold that much more.
GATHERED_BYTES = 32


def painted_slack(write):
    """What a cycle may allocate on the large image beyond the small one for the pixels its write
    paints there beyond what it paints on the small one."""
    paint = WRITES[write].paint
    return 0 if paint is None else GATHERED_BYTES * (paint(LARGE) - paint(SIDE))


def mark():
    counts = factory.counters()
    factory.mark_peak()
    return counts


def counted(target, o, write, read, cycles, first=1, warm=WARM):
    """The counters' growth over each half of the counted cycles of `write` (None: no write) and
    `read`, after `warm` - 1 cycles, and the most bytes held above each half's start ("peak_rise")."""
    call, look = WRITES[write].call if write else (lambda t, i, o: None), READS[read].call
    marks = []
    for i in range(first, first + warm + 2 * cycles - 1):
        if i - first + 1 in (warm, warm + cycles):
            marks.append(mark())
        call(target, i, o)
        look(target, i, o)
    marks.append(mark())
    spent = {name: [after[name] - before[name] for before, after in zip(marks, marks[1:])] for name in marks[0]}
    spent["peak_rise"] = [after["peak_bytes"] - before["live_bytes"] for before, after in zip(marks, marks[1:])]
    spent["allocated a cycle"] = sum(spent["allocated_bytes"]) / (2 * cycles)
    return spent


def cycle_costs(core, write, mode, read, side, cycles=CYCLES, then_alone=False):
    """What the cycles of `write` and `read` on an image of `side` cost (`counted`), or None where
    the mode takes no such write or read; with `then_alone`, also what the same read costs alone
    after them, in the same cycles, as "alone"."""
    target, o = start(core, write, mode, side)
    if not first_cycle(target, write, read, o):
        return None
    spent = counted(target, o, write, read, cycles)
    if then_alone:
        spent["alone"] = counted(target, o, None, read, cycles, WARM + 2 * cycles, warm=1)
    return spent


def touched(write, read, side):
    """Pixels a cycle's write and read touch at most on an image of `side`."""
    parts = (WRITES[write].paint, READS[read].seen)
    return sum(side * side if part is None else part(side) for part in parts)


def device_bound(write, read, side, cycles):
    return 2 * cycles * (DEVICE_PIXEL_BYTES * touched(write, read, side) + DEVICE_BATCH_BYTES)


def row_failures(core, write, mode, backend, read):
    """The row's failures for one read: lines naming write, kind, mode, back end, read, counter."""
    bounded = READS[read].seen is not None
    # A read of the whole image is counted on the CPU back end, where its footprint is the same
    # whichever back end wrote.
    measured = not SANITIZED and WRITES[write].paint is not None and (
        bounded or (backend == "cpu" and READS[read].sized and mode.split()[0] in LAYOUTS))
    small = cycle_costs(core, write, mode, read, SIDE, then_alone=measured and not bounded)
    if small is None:
        return []  # nothing was written
    checks = [
        ("whole-image copies", sum(small["copies"]), 0),
        ("device bytes", sum(small["device_bytes"]), device_bound(write, read, SIDE, CYCLES)),
        # the later cycles walk no more steps than the earlier ones
        ("walk steps of the later cycles", small["walk_steps"][1], small["walk_steps"][0]),
        # a colour new to a full palette finds an index no pixel holds without a pass over them all
        # (an opened file's first puts, before its reads leave it concrete, make one)
        ("passes over the index plane in the later cycles", small["index_scans"][1], 0),
    ]
    # Where the write touches a bounded part, what a cycle allocates beyond what its read does
    # alone grows with nothing: with a read of a bounded part, it allocates no more on a large
    # image than on a small one; with a read of the whole image (counted in a mode of each
    # layout), no more beyond the same read of the same image with no write before it.
    if measured:
        large = cycle_costs(core, write, mode, read, LARGE, LARGE_CYCLES, then_alone=not bounded)
        if large is not None:
            checks.append((f"device bytes on {LARGE}x{LARGE}", sum(large["device_bytes"]),
                           device_bound(write, read, LARGE, LARGE_CYCLES)))
        painted = painted_slack(write)
        if large is not None and bounded:
            checks += [
                (f"bytes a cycle allocates on {LARGE}x{LARGE} over {SIDE}x{SIDE}",
                 round(large["allocated a cycle"] - small["allocated a cycle"]), ALLOCATION_SLACK + painted),
                (f"most bytes held on {LARGE}x{LARGE} over {SIDE}x{SIDE}",
                 max(large["peak_rise"]) - max(small["peak_rise"]), ALLOCATION_SLACK + painted),
            ]
        elif large is not None:
            beyond = [s["allocated a cycle"] - s["alone"]["allocated a cycle"] for s in (small, large)]
            checks.append((f"bytes a cycle allocates beyond the read alone on {LARGE}x{LARGE} over {SIDE}x{SIDE}",
                           round(beyond[1] - beyond[0]), WHOLE_READ_SLACK + painted))
    kind = WRITES[write].kind or "eager"
    return [f"{write} [{kind}] {mode} on {backend}, read {read}: {counter} {value}, at most {limit}"
            for counter, value, limit in checks if value > limit]


ROWS = [(write, mode) for write in WRITES for mode in modes_of(write)]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("write, mode", ROWS, ids=[f"{w}-{m}" for w, m in ROWS])
def test_a_write_and_read_cycle_costs_what_it_touches(core, write, mode, backend):
    # A device batch is slow to run: there only the reads of a bounded part, which show its footprint.
    reads = [r for r in reads_of(write, mode) if (backend != "gpu" or READS[r].seen is not None) and
             (READS[r].backends is None or backend in READS[r].backends)]
    before = core.active_backends()
    try:
        only(core, BACKENDS[backend])
        failures = [line for read in reads for line in row_failures(core, write, mode, backend, read)]
    finally:
        only(core, before)
    if failures:
        pytest.fail("\n".join(failures), pytrace=False)


def test_the_table_holds_every_kind_that_writes_into_its_input_and_every_drawing_call(core):
    writing = {name for name, writes in factory.record_kinds() if writes}
    kinds = {w.kind for w in WRITES.values() if w.kind is not None}
    assert writing - kinds == set(), "kinds that write into their input without a row"
    assert kinds - writing == set(), "rows of kinds that do not write into their input"
    calls = {n for n in dir(core.ImageDraw) if not n.startswith("_") and callable(getattr(core.ImageDraw, n))}
    assert calls - MEASURES == {w.method for name, w in WRITES.items() if draws(name)}
    assert all(callable(getattr(core.Image, w.method)) for name, w in WRITES.items() if not draws(name))


# A write appended to an image that a read left a pending list, evaluated, goes where that read
# left the pixels, as into a loaded image: read while a copy is held, the cycles copy nothing. (A
# drawing takes the evaluated pixels anyway, a 16-bit put writes at once, and the SIMD back end's
# alpha put makes its image anew where it is lent the pixels, which no counter sees.)
AFTER_A_READ = ([("putpixel", m, b) for m in LAYOUTS if m != "I;16" for b in ("cpu", "simd")] +
                [("paste image", m, b) for m in LAYOUTS for b in ("cpu", "simd")] +
                [("putalpha value", m, "cpu") for m in ("L", "LA", "RGB", "RGBA")])


@pytest.mark.parametrize("write, mode, backend", AFTER_A_READ, ids=["-".join(row) for row in AFTER_A_READ])
def test_a_write_after_a_read_of_a_pending_list_costs_what_it_touches(core, write, mode, backend):
    before = core.active_backends()
    try:
        only(core, BACKENDS[backend])
        target, o = start(core, write, mode, SIDE, evaluated=True)
        assert first_cycle(target, write, "copy", o)
        planes = factory.index_planes()
        spent = counted(target, o, write, "copy", CYCLES)
        assert (sum(spent["copies"]), factory.index_planes() - planes) == (0, 0)
        assert spent["walk_steps"][1] <= spent["walk_steps"][0]
    finally:
        only(core, before)


# A palette image is saved from its index plane where it lies, as its grey twin is.
SAVES = ("PNG", "GIF", "BMP")  # the formats that take "P" and "L" both


def saved_bytes(core, mode, source, format, side):
    """The bytes two saves of a side x side image of `mode` allocate, after a first."""
    if source == "opened":
        im = opened(core, mode, format, side)
    else:
        im = core.Image.new(mode, (side, side), 1)
        im.load()
        if source == "pending":
            im = im.transpose(0).transpose(0)
    save(im, format)
    before = factory.counters()["allocated_bytes"]
    for _ in range(2):
        save(im, format)
    return factory.counters()["allocated_bytes"] - before


@pytest.mark.parametrize("format, source", [(f, s) for f in SAVES for s in ("loaded", "pending")] +
                         [(f, "opened") for f in SAVES if f != "GIF"])  # a GIF file opens as "P" either way
def test_a_palette_image_saves_at_the_cost_of_its_grey_twin(core, format, source):
    grows = {mode: saved_bytes(core, mode, source, format, LARGE) - saved_bytes(core, mode, source, format, SIDE)
             for mode in ("P", "L")}
    assert grows["P"] - grows["L"] <= 2 * ALLOCATION_SLACK, grows


# One more step after a long pending chain reads it in steps that grow with it, not with its square.
CHAIN = 100
STEPS = {
    "convert": lambda im: im.convert("L"),
    "transpose": lambda im: im.transpose(0),
    "resize": lambda im: im.resize((8, 8)),
}


def chain_read(core, n, step):
    """The counters' growth over `step` of n alternating point tables and inversions, and a read."""
    table = [(k * 7 + 3) % 256 for k in range(768)]
    im = core.Image.new("RGB", (16, 16), (1, 2, 3))
    im.load()
    for k in range(n):
        im = im.point(table, None) if k % 2 == 0 else core.ops_invert(im)
    before = factory.counters()
    STEPS[step](im).getpixel_formatted((1, 1))
    after = factory.counters()
    return {name: after[name] - before[name] for name in ("walk_steps", "evaluations", "allocated_bytes")}


@pytest.mark.parametrize("step", STEPS)
def test_one_more_step_after_a_long_chain_costs_what_the_chain_does(core, step):
    short, long = chain_read(core, CHAIN, step), chain_read(core, 4 * CHAIN, step)
    # four times the records: four times the work, with room to spare, never sixteen
    over = {name: (long[name], short[name]) for name in short if long[name] > 6 * short[name] + 64}
    assert over == {}, over


# A pin answers its size and mode without evaluating, whatever its records read: one graph a kind
# whose record reads another image (the library's own list), each record over pending images and
# read by the next level, so a level's size follows from those it reads.
def _pending(core, mode, k):
    im = core.Image.new(mode, (16, 12), colour(mode, k))
    im.load()
    return im.transpose(0)


def _in_place(write):
    def level(core, a, b, mask):
        write(core, a, b, mask)
        return a
    return level


CHOPS = {"Add": "add", "Subtract": "subtract", "Multiply": "multiply", "Screen": "screen", "Darker": "darker",
         "Lighter": "lighter", "Difference": "difference", "Overlay": "overlay", "HardLight": "hard_light",
         "SoftLight": "soft_light", "AddModulo": "add_modulo", "SubtractModulo": "subtract_modulo",
         "LogicalAnd": "logical_and", "LogicalOr": "logical_or", "LogicalXor": "logical_xor"}
READING = {  # kind: (mode, a level over a and b, given an "L" mask of their size)
    **{kind: ("1" if name.startswith("logical") else "RGB",
              lambda core, a, b, m, f=name: getattr(core, f"chops_{f}")(*((a, b, 1.0, 0) if f in ("add", "subtract")
                                                                          else (a, b))))
       for kind, name in CHOPS.items()},
    "Autocontrast": ("RGB", lambda core, a, b, m: core.ops_autocontrast(a, 0.0, W(m))),
    "EqualizeMask": ("RGB", lambda core, a, b, m: core.ops_equalize(a, W(m))),
    "Paste": ("RGB", _in_place(lambda core, a, b, m: a.paste(W(b), (0, 0, 16, 12), W(m)))),
    "AlphaComposite": ("RGBA", _in_place(lambda core, a, b, m: a.alpha_composite(b, (0, 0), (0, 0)))),
    "Merge": ("L", lambda core, a, b, m: core.image_merge("L", [W(a)])),
    "BlendModule": ("RGB", lambda core, a, b, m: core.image_blend(a, b, 0.5)),
    "CompositeModule": ("RGB", lambda core, a, b, m: core.image_composite(a, b, m)),
    "PutAlphaData": ("RGBA", _in_place(lambda core, a, b, m: a.putalpha_input(W(m)))),
}
LEVELS = 4


def test_a_pin_of_records_that_read_other_images_tells_its_size_and_mode_without_evaluating(core):
    assert set(READING) == set(factory.reading_kinds())
    evaluating = {}
    before = core.active_backends()
    try:
        only(core, ("cpu",))
        for kind, (mode, level) in READING.items():
            mask = _pending(core, "L", 7)
            im, other = _pending(core, mode, 1), _pending(core, mode, 2)
            for _ in range(LEVELS):
                im, other = level(core, im, other, mask), im
            pin = im.lock_active_backend()
            spent = factory.counters()["evaluations"]
            told = (pin.size, pin.width, pin.mode)
            if factory.counters()["evaluations"] != spent:
                evaluating[kind] = told
    finally:
        only(core, before)
    assert evaluating == {}


# A GIF save of an image whose indices are its bytes holds them and the file as it is written, and
# little besides (a quantised image's colours are the quantiser's).
GIF_SIDE = 2048
MIB = 1 << 20


@pytest.mark.parametrize("mode", [m for m in SAVED if m in ("L", "P")])
def test_a_gif_save_peaks_within_the_image_and_the_file(core, mode):
    im = core.Image.frombytes(mode, (GIF_SIDE, GIF_SIDE), random.Random(7).randbytes(GIF_SIDE * GIF_SIDE))
    im.load()
    out = io.BytesIO()
    before = mark()
    im.save(out, "GIF")
    rise = factory.counters()["peak_bytes"] - before["live_bytes"]
    assert rise <= GIF_SIDE * GIF_SIDE + len(out.getvalue()) + 8 * MIB, (rise, len(out.getvalue()))
