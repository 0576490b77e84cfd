"""The SIMD back end against the CPU back end, operation by operation (not a test).

Runs bench/simd_bench (every operation the SIMD back end admits, each on the same data on
both back ends, their runs taken in turn) for a number of rounds, keeps each column's best
time and prints time with "simd" enabled over time on "cpu", on one thread and on every
core the process may use (run it under `taskset -c 2-5` for four). A ratio above 1.05 is
marked: the SIMD back end should never be the slower one.

    python bench/simd_vs_cpu.py [--rounds N] [--binary build/tests/bench/simd_bench] [name-part]
"""

import argparse
import sys

from peers import run_bench

LIMIT = 1.05


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/tests/bench/simd_bench")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("only", nargs="?", default="")
    args = ap.parse_args()
    best = {}
    for _ in range(args.rounds):
        for kind, name, *values in run_bench(args.binary, "-", *([args.only] if args.only else [])):
            if kind != "op":
                continue
            times = [float(v) for v in values]
            best[name] = [min(a, b) for a, b in zip(best[name], times)] if name in best else times
    over = []
    print(f"{'operation':26} {'simd 1t':>8} {'cpu 1t':>8} {'ratio':>6}   {'simd all':>8} {'cpu all':>8} {'ratio':>6}")
    for name, (simd1, simdall, cpu1, cpuall) in best.items():
        one, every = simd1 / max(cpu1, 1e-6), simdall / max(cpuall, 1e-6)
        mark = "  <-" if max(one, every) > LIMIT else ""
        if mark:
            over.append(name)
        print(f"{name:26} {simd1:8.2f} {cpu1:8.2f} {one:6.2f}   {simdall:8.2f} {cpuall:8.2f} {every:6.2f}{mark}")
    print(f"\n{len(best)} operations, {len(over)} above {LIMIT}" + (": " + ", ".join(over) if over else ""))
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
