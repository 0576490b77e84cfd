#!/usr/bin/env python3
"""PNG encode throughput next to Python's zlib.compress at level 6 on the same filtered bytes.

Build first:  cmake -S . -B /tmp/build-bench -G Ninja -DZARVEL_PYTHON=OFF -DZARVEL_BENCH=ON
              cmake --build /tmp/build-bench --target png_encode_bench
Run:          python3 bench/png_encode_bench.py /tmp/build-bench/bench/png_encode_bench

All rates are MB/s of raw pixel bytes (4000 x 3000 x 3), so the columns compare directly.

One build against another (say the previous main in a worktree of its own):

    python3 bench/png_encode_bench.py --compare OLD NEW [--time] [--rounds 15] [--jobs 2]

OLD and NEW are source trees (or png_encode_bench binaries that have --calls). A tree is
configured in <tree>/build/bench (Release, the benches on, the module off), its codec library
built, and this checkout's png_encode_bench.cpp compiled with that build's own flags and linked
against it alone, so both sides run the same bench code. For every mode (1, L, LA, P, RGB, RGBA,
I;16) and content (zero, gradient, random) at 256 x 256 it counts, under valgrind's cachegrind,
the instructions of an encode at level 6 and of a decode, and for L and RGB those of an encode
at every level 0 to 9: a run of N calls less a run of none, over N. It prints new / old per row
and checks that both sides write the same file. --time adds the time per encode of L, RGBA and
I;16 at 64 x 64 and 1920 x 1080 on one core, old and new taken in turn, the median of each over
the rounds.
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

W, H = 4000, 3000


def idat(png):
    pos, out = 8, bytearray()
    while pos < len(png):
        (n,) = struct.unpack(">I", png[pos:pos + 4])
        if png[pos + 4:pos + 8] == b"IDAT":
            out += png[pos + 8:pos + 8 + n]
        pos += 12 + n
    return bytes(out)


def best(f, repeats):
    t = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t


MODES = ("1", "L", "LA", "P", "RGB", "RGBA", "I;16")
CONTENTS = ("zero", "gradient", "random")
CALLS = 4


def build_calls_binary(tree):
    """The --calls bench of this checkout, built against the codec library of `tree`."""
    if os.path.isfile(tree):
        return tree
    build = os.path.join(tree, "build", "bench")
    subprocess.run(["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DZARVEL_PYTHON=OFF", "-DZARVEL_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "tarnwick"], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(build, "compile_commands.json")) as f:
        entry = next(e for e in json.load(f) if e["file"].endswith("bench/png_encode_bench.cpp"))
    args = shlex.split(entry["command"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    obj = os.path.join(build, "png_encode_calls.o")
    args[args.index("-o") + 1] = obj
    args[args.index("-c") + 1] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "png_encode_bench.cpp")
    subprocess.run(args, check=True, cwd=entry["directory"])
    exe = os.path.join(build, "png_encode_calls")
    subprocess.run([args[0], "-O2", obj, "-o", exe, os.path.join(build, "codecs", "libtarnwick.a")], check=True)
    return exe


def calls(exe, case, count, valgrind=False):
    """(file length and hash, instructions or best seconds per call) of `count` calls of one case."""
    mode, content, w, h, level, op = case
    cmd = [exe, "--calls", mode, content, str(w), str(h), str(level), op, str(count)]
    if valgrind:
        cmd = ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null"] + cmd
    run = subprocess.run(cmd, check=True, capture_output=True, text=True)
    length, digest, seconds = run.stdout.split()
    if not valgrind:
        return (length, digest), float(seconds)
    refs = next(line for line in run.stderr.splitlines() if "I   refs:" in line)
    return (length, digest), int(refs.split(":")[1].replace(",", ""))


def instructions(exe, case):
    out, many = calls(exe, case, CALLS, valgrind=True)
    _, none = calls(exe, case, 0, valgrind=True)
    return out, (many - none) / CALLS


def compare(args):
    old, new = build_calls_binary(args.old), build_calls_binary(args.new)
    cases = [(m, c, 256, 256, 6, "encode") for m in MODES for c in CONTENTS]
    cases += [(m, c, 256, 256, level, "encode") for m in ("L", "RGB") for c in CONTENTS for level in range(10)
              if level != 6]
    cases += [(m, c, 256, 256, 6, "decode") for m in MODES for c in CONTENTS]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        counts = list(pool.map(lambda job: instructions(*job), [(exe, case) for case in cases for exe in (old, new)]))
    print(f"{'case':36} {'old Ir':>12} {'new Ir':>12} {'new/old':>8}")
    worst = 0.0
    for k, case in enumerate(cases):
        (old_out, old_ir), (new_out, new_ir) = counts[2 * k], counts[2 * k + 1]
        mode, content, w, h, level, op = case
        same = "" if old_out == new_out else "  OUTPUT DIFFERS"
        ratio = new_ir / old_ir
        worst = max(worst, ratio)
        name = f"{op} {mode} {content} {w}x{h} level {level}"
        print(f"{name:36} {old_ir:12.0f} {new_ir:12.0f} {ratio:8.4f}{same}")
    print(f"highest new/old: {worst:.4f}")
    if not args.time:
        return
    # One core for both sides, so neither meets another's cache or a migration.
    os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    print(f"\n{'case (seconds per encode)':36} {'old':>12} {'new':>12} {'new/old':>8}")
    for w, h, count in ((64, 64, 400), (1920, 1080, 3)):
        for mode in ("L", "RGBA", "I;16"):
            for content in ("gradient", "random"):
                case = (mode, content, w, h, 6, "encode")
                times = {old: [], new: []}
                for r in range(args.rounds):
                    for exe in ((old, new) if r % 2 == 0 else (new, old)):
                        times[exe].append(calls(exe, case, count)[1])
                t_old, t_new = statistics.median(times[old]), statistics.median(times[new])
                name = f"encode {mode} {content} {w}x{h} level 6"
                print(f"{name:36} {t_old:12.6f} {t_new:12.6f} {t_new / t_old:8.4f}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--compare":
        parser = argparse.ArgumentParser()
        parser.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"), required=True)
        parser.add_argument("--time", action="store_true")
        parser.add_argument("--rounds", type=int, default=15)
        parser.add_argument("--jobs", type=int, default=2)
        args = parser.parse_args()
        args.old, args.new = args.compare
        return compare(args)
    exe = sys.argv[1] if len(sys.argv) > 1 else "/tmp/build-bench/bench/png_encode_bench"
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    raw = W * H * 3
    with tempfile.TemporaryDirectory() as d:
        print(subprocess.run([exe, d, str(repeats)], check=True, capture_output=True, text=True).stdout, end="")
        print(f"{'image':6} {'zlib.compress(6) MB/s':>22} {'size ours/zlib':>15}")
        for name in ("photo", "flat"):
            stream = idat(open(os.path.join(d, name + ".png"), "rb").read())
            filtered = zlib.decompress(stream)
            ref = None

            def run():
                nonlocal ref
                ref = zlib.compress(filtered, 6)

            t = best(run, repeats)
            print(f"{name:6} {raw / t / 1e6:22.1f} {len(stream):>7}/{len(ref)}")


if __name__ == "__main__":
    main()
