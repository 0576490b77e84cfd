#!/usr/bin/env python3
"""Lossy WebP encode time and size of the codec library beside its peers, one thread each, on a
4000 x 3000 synthetic photo at quality 80: RGB at methods 4 (the Python default), 0 and 6, and RGBA
(the photo with a soft-edged alpha, so the lossless ALPH plane is made too) at method 4.

Peers, as black boxes: Debian's cwebp (-q 80 -m <method>, its own encode timer, so neither file
input nor start-up counts), and where importable OpenCV's imencode (IMWRITE_WEBP_QUALITY 80, one
thread) and libvips's webpsave_buffer (Q=80, effort=<method>, one thread). Rounds are interleaved;
each side's best round counts. Ratio = peer time / ours: above 1.0 we are faster. With several of
our binaries (say one built before a change and one after) each gets its own ratios, measured in
the same rounds. PSNR of each file's dwebp decode against the source, so sizes compare. Then
Image.save(buf, "WEBP") from Python, end to end.

Build first:  cmake -S . -B build/tests -DZARVEL_BENCH=ON && cmake --build build/tests --target webp_encode
Run:          taskset -c 2 python3 bench/webp_encode.py [--repeats N] build/tests/bench/webp_encode [other ...]
"""
import argparse
import io
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webp_decode import photo, write_ppm  # noqa: E402
from webp_lossless import soft_alpha, write_pam  # noqa: E402


def psnr(path, src):
    out = subprocess.run(["dwebp", "-quiet", path, "-ppm", "-o", "-"], capture_output=True, check=True).stdout
    rgb = src[..., :3]
    got = np.frombuffer(out[-rgb.size:], np.uint8).astype(np.float64)
    mse = np.mean((got - rgb.reshape(-1)) ** 2)
    return 10 * np.log10(255.0**2 / mse)


def cwebp_ms(src, dst, method):
    out = subprocess.run(["cwebp", "-v", "-q", "80", "-m", str(method), src, "-o", dst], capture_output=True,
                         text=True, check=True)
    return float(re.search(r"Time to encode picture: ([0-9.]+)s", out.stderr + out.stdout).group(1)) * 1e3


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return (time.perf_counter() - t0) * 1e3, result


def optional_peers(img, method):
    """name -> a call encoding img (channels in RGB order) and returning the file's bytes."""
    peers = {}
    try:
        import cv2
        cv2.setNumThreads(1)
        order = cv2.COLOR_RGB2BGR if img.shape[2] == 3 else cv2.COLOR_RGBA2BGRA
        bgr = np.ascontiguousarray(cv2.cvtColor(img, order))
        if method == 4:  # imencode takes no method; its default is 4
            peers["opencv"] = lambda: cv2.imencode(".webp", bgr, [cv2.IMWRITE_WEBP_QUALITY, 80])[1].tobytes()
    except ImportError:
        pass
    try:
        os.environ.setdefault("VIPS_CONCURRENCY", "1")
        import pyvips
        h, w, c = img.shape
        vimg = pyvips.Image.new_from_memory(img.tobytes(), w, h, c, "uchar")
        peers["libvips"] = lambda: vimg.webpsave_buffer(Q=80, effort=method)
    except (ImportError, OSError):
        pass
    return peers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("exes", nargs="*", default=["build/tests/bench/webp_encode"])
    args = ap.parse_args()
    print("load average:", os.getloadavg())
    rgb = photo(4000, 3000)
    rgba = np.concatenate([rgb, soft_alpha(4000, 3000)[..., None]], axis=-1)
    with tempfile.TemporaryDirectory() as tmp:
        ppm, pam = os.path.join(tmp, "photo.ppm"), os.path.join(tmp, "photo.pam")
        write_ppm(ppm, rgb)
        write_pam(pam, rgba)
        for name, img, src, method in (("RGB ", rgb, ppm, 4), ("RGB ", rgb, ppm, 0), ("RGB ", rgb, ppm, 6),
                                       ("RGBA", rgba, pam, 4)):
            ref_file = os.path.join(tmp, "ref.webp")
            ours_files = [os.path.join(tmp, f"ours{i}.webp") for i in range(len(args.exes))]
            peers = optional_peers(img, method)
            best = {k: 1e30 for k in [*args.exes, "cwebp", *peers]}
            sizes = {}
            for _ in range(args.repeats):
                for exe, out in zip(args.exes, ours_files):
                    ms = float(subprocess.run([exe, src, out, "80", str(method), "1"], capture_output=True,
                                              text=True, check=True).stdout)
                    best[exe] = min(best[exe], ms)
                best["cwebp"] = min(best["cwebp"], cwebp_ms(src, ref_file, method))
                for peer, call in peers.items():
                    ms, data = timed(call)
                    best[peer] = min(best[peer], ms)
                    sizes[peer] = len(data)
            line = (f"{name} 4000x3000 q80 m{method}: cwebp {best['cwebp']:8.1f} ms "
                    f"{os.path.getsize(ref_file):8d} B {psnr(ref_file, img):5.2f} dB")
            for peer in peers:
                line += f" | {peer} {best[peer]:8.1f} ms {sizes[peer]:8d} B"
            print(line)
            for exe, out in zip(args.exes, ours_files):
                ratios = " ".join(f"{peer} {best[peer] / best[exe]:5.2f}" for peer in ["cwebp", *peers])
                print(f"    ours {best[exe]:8.1f} ms {os.path.getsize(out):8d} B {psnr(out, img):5.2f} dB; "
                      f"peer / ours: {ratios}  ({exe})")
            digests = {open(out, "rb").read() for out in ours_files}
            if len(digests) > 1:
                print("    our binaries wrote different files")
        try:
            from zarvel_rs import _core_parallel as core
        except ImportError:
            return
        im = core.Image.frombytes("RGB", (4000, 3000), rgb.tobytes())
        ms = min(timed(lambda: im.save(io.BytesIO(), "WEBP"))[0] for _ in range(args.repeats))
        print(f"Image.save(buf, 'WEBP') 4000x3000: {ms:8.1f} ms")


if __name__ == "__main__":
    main()
