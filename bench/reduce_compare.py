"""Reduce next to the box resize to the same size, through the module (not a test).

A reduce by f averages f x f blocks; the box resize to (w / f, h / f) computes the same
means with weights, so a reduce should never take longer. For L, LA, RGB and RGBA and the
factors 2, 3 and (2, 1) each table row gives the best time of `reduce(f)` and of
`resize(size, BOX)` on the same 1920 x 1080 random picture, evaluated into pixels, and
their ratio (reduce over resize; above 1.10 is marked). Each thread count runs in a fresh
process pinned to that many CPUs (the pool sizes itself from the affinity mask); within it
the two calls take turns, round after round, so load from other processes hits both.

    PYTHONPATH=build/tests/stage python bench/reduce_compare.py [--rounds N] [--threads 1,2]
"""

import argparse
import json
import os
import subprocess
import sys
import time

BOX = 4
LIMIT = 1.10
MODES = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}
FACTORS = (2, 3, (2, 1))
W, H = 1920, 1080


def measure(rounds, repeats):
    import numpy as np

    from zarvel_rs import _core_parallel as core

    rng = np.random.default_rng(7)
    out = {}
    for mode, ch in MODES.items():
        im = core.Image.frombytes(mode, (W, H), rng.integers(0, 256, W * H * ch, dtype=np.uint8).tobytes())
        im.load()
        for f in FACTORS:
            fx, fy = (f, f) if isinstance(f, int) else f
            size = (-(-W // fx), -(-H // fy))
            calls = {"reduce": lambda: im.reduce(f, None).load(), "resize": lambda: im.resize(size, BOX).load()}
            assert im.reduce(f, None).size == im.resize(size, BOX).size
            best = {name: float("inf") for name in calls}
            for _ in range(rounds):
                for name, call in calls.items():
                    call()
                    for _ in range(repeats):
                        t0 = time.perf_counter()
                        call()
                        best[name] = min(best[name], time.perf_counter() - t0)
            out[f"{mode} {f}"] = best
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(measure(args.rounds, args.repeats)))
        return 0
    cpus = sorted(os.sched_getaffinity(0))
    tables = {}
    for n in (int(t) for t in args.threads.split(",")):
        child = subprocess.run(
            [sys.executable, __file__, "--child", str(n), "--rounds", str(args.rounds), "--repeats", str(args.repeats)],
            check=True, capture_output=True, text=True, preexec_fn=lambda n=n: os.sched_setaffinity(0, cpus[-n:]))
        tables[n] = json.loads(child.stdout)
    over = []
    print(f"{'call':14}" + "".join(f" {f'{n}t reduce':>11} {f'{n}t box':>9} {'ratio':>6}" for n in tables))
    for case in next(iter(tables.values())):
        line = f"{case:14}"
        for n, table in tables.items():
            red, box = table[case]["reduce"], table[case]["resize"]
            ratio = red / box
            if ratio > LIMIT:
                over.append(f"{case} ({n}t)")
            line += f" {red * 1e3:8.2f} ms {box * 1e3:6.2f} ms {ratio:5.2f}{'*' if ratio > LIMIT else ' '}"
        print(line)
    print(f"\nratios above {LIMIT}: " + (", ".join(over) if over else "none"))
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
