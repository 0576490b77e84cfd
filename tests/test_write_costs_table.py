"""Every write and every read costs what it touches: one table over every record kind that
writes into its input (taken from the library's own list, so a kind added later is in it),
every ImageDraw call, every mode, the back ends and every read that evaluates.

Each row writes and reads in a loop and, after a warm-up, counts what the cycles cost: no copy
of the whole image, no more bytes through the device than the write and the read touch, and
walks that do not grow with the loop. The counters live in the embedded test module
(python/tests/pytest_suite_test.cpp); a plain pytest run skips the table.
"""

import pytest

from write_cases import BACKENDS, MEASURES, MODES, READS, WRITES, draws, first_cycle, only, reads_of, start

factory = pytest.importorskip("_zarvel_test_images", reason="the counters are the embedded test module's")

SIDE = 96
WARM = 2  # cycles before counting: an ImageDraw hands its image out pending once, and that read copies it
CYCLES = 3  # counted cycles in each of the two halves compared

# Bytes a pixel may take through the device, up and down, and what a batch moves besides pixels.
DEVICE_PIXEL_BYTES = 2 * 16
DEVICE_BATCH_BYTES = 4096


def cycle_costs(core, write, mode, backend, read):
    """The row's failures for one read: lines naming write, kind, mode, back end, read, counter."""
    kind, write_call, paint = WRITES[write]
    read_call, seen = READS[read]
    target, o = start(core, write, mode, SIDE)
    if not first_cycle(target, write, read, o):
        return []  # nothing was written
    marks = []
    for i in range(1, WARM + 2 * CYCLES):
        if i in (WARM, WARM + CYCLES):
            marks.append(factory.counters())
        write_call(target, i, o)
        read_call(target, i, o)
    marks.append(factory.counters())
    spent = {name: [after[name] - before[name] for before, after in zip(marks, marks[1:])] for name in marks[0]}
    touched = sum(SIDE * SIDE if part is None else part * part for part in (paint, seen))
    checks = (
        ("whole-image copies", sum(spent["copies"]), 0),
        ("device bytes", sum(spent["device_bytes"]),
         2 * CYCLES * (DEVICE_PIXEL_BYTES * touched + DEVICE_BATCH_BYTES)),
        # the later cycles walk no more steps than the earlier ones
        ("walk steps of the later cycles", spent["walk_steps"][1], spent["walk_steps"][0]),
    )
    return [f"{write} [{kind or 'eager'}] {mode} on {backend}, read {read}: {counter} {value}, at most {limit}"
            for counter, value, limit in checks if value > limit]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("write", WRITES)
def test_a_write_and_read_cycle_costs_what_it_touches(core, write, mode, backend):
    # A device batch is slow to run: there only the reads of a bounded part, which show its footprint.
    reads = [r for r in reads_of(write) if backend != "gpu" or READS[r][1] is not None]
    before = core.active_backends()
    try:
        only(core, BACKENDS[backend])
        failures = [line for read in reads for line in cycle_costs(core, write, mode, backend, read)]
    finally:
        only(core, before)
    if failures:
        pytest.fail("\n".join(failures), pytrace=False)


def test_the_table_holds_every_kind_that_writes_into_its_input_and_every_drawing_call(core):
    writing = {name for name, writes in factory.record_kinds() if writes}
    kinds = {kind for kind, _, _ in WRITES.values() if kind is not None}
    assert writing - kinds == set(), "kinds that write into their input without a row"
    assert kinds - writing == set(), "rows of kinds that do not write into their input"
    calls = {n for n in dir(core.ImageDraw) if not n.startswith("_") and callable(getattr(core.ImageDraw, n))}
    assert calls - MEASURES == {name for name in WRITES if draws(name)}
