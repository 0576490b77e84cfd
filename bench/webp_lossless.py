#!/usr/bin/env python3
"""WebP lossless encoding of the codec library beside Debian's cwebp (single thread):

- the lossless road on 2000 x 2000 photo and graphic images (those of webp_decode.py) and the photo
  with a soft-edged alpha (RGBA), next to cwebp -lossless -q 80 -m 4: time and file size;
- the ALPH payload of a 4000 x 3000 RGBA photo with soft-edged alpha, next to the ALPH chunk of
  cwebp -q 80 -m 4 -alpha_filter none (its size read with webpinfo; cwebp's time is that of the
  whole lossy encode, alpha included).

cwebp's own encode timer (-v) is read, so neither side counts file input or output. Rounds are
interleaved and each side's best round counts; with several of our binaries (say one built before
a change and one after) each gets its own ratio, measured in the same rounds.

Build first:  cmake -S . -B build/tests -DZARVEL_BENCH=ON && cmake --build build/tests --target webp_lossless
Run:          python3 bench/webp_lossless.py [--repeats N] build/tests/bench/webp_lossless [other ...]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webp_decode import graphic, photo, write_ppm  # noqa: E402


def soft_alpha(w, h):
    y, x = np.mgrid[0:h, 0:w]
    d = np.hypot(x - w / 2, y - h / 2) / (min(w, h) / 2)
    return np.clip((1.1 - d) * 400, 0, 255).astype(np.uint8)


def write_pam(path, rgba):
    h, w, _ = rgba.shape
    with open(path, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h))
        f.write(rgba.tobytes())


def cwebp(src, dst, opts, repeats):
    best = 1e30
    for _ in range(repeats):
        out = subprocess.run(["cwebp", "-v", *opts, src, "-o", dst], capture_output=True, text=True, check=True)
        m = re.search(r"Time to encode picture: ([0-9.]+)s", out.stderr + out.stdout)
        best = min(best, float(m.group(1)) * 1e3)
    return best


def alph_size(path):
    out = subprocess.run(["webpinfo", path], capture_output=True, text=True, check=True).stdout
    m = re.search(r"Chunk ALPH at offset +\d+, length +(\d+)", out)
    return int(m.group(1)) - 8 if m else 0  # the length includes the chunk header


def ours(exe, mode, path, repeats):
    ms, size = subprocess.run([exe, mode, path, str(repeats)], capture_output=True, text=True,
                              check=True).stdout.split()
    return float(ms), int(size)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("exes", nargs="*", default=["build/tests/bench/webp_lossless"])
    args = ap.parse_args()
    print("load average:", os.getloadavg())

    def rounds(mode, src, dst, cwebp_opts):
        """Best times of every binary and of cwebp over interleaved rounds, and our sizes."""
        best = {exe: 1e30 for exe in args.exes}
        best_ref, sizes = 1e30, {}
        for _ in range(args.repeats):
            for exe in args.exes:
                ms, sizes[exe] = ours(exe, mode, src, 1)
                best[exe] = min(best[exe], ms)
            best_ref = min(best_ref, cwebp(src, dst, cwebp_opts, 1))
        return best, best_ref, sizes

    with tempfile.TemporaryDirectory() as tmp:
        photo_alpha = np.concatenate([photo(2000, 2000), soft_alpha(2000, 2000)[..., None]], axis=-1)
        for name, img in (("photo", photo(2000, 2000)), ("graphic", graphic(2000, 2000)), ("rgba", photo_alpha)):
            rgba = img.shape[2] == 4
            src, dst = os.path.join(tmp, name + (".pam" if rgba else ".ppm")), os.path.join(tmp, name + ".webp")
            (write_pam if rgba else write_ppm)(src, img)
            best, t_ref, sizes = rounds("lossless", src, dst, ["-lossless", "-q", "80", "-m", "4"])
            s_ref = os.path.getsize(dst)
            print(f"{name:8s} 2000x2000 lossless: cwebp {t_ref:8.1f} ms {s_ref:9d} bytes")
            for exe in args.exes:
                print(f"    ours {best[exe]:8.1f} ms {sizes[exe]:9d} bytes; cwebp / ours {t_ref / best[exe]:5.2f}, "
                      f"size ours / cwebp {sizes[exe] / s_ref:5.3f}  ({exe})")
        rgba = np.concatenate([photo(4000, 3000), soft_alpha(4000, 3000)[..., None]], axis=-1)
        src, dst = os.path.join(tmp, "alpha.pam"), os.path.join(tmp, "alpha.webp")
        write_pam(src, rgba)
        best, t_ref, sizes = rounds("alpha", src, dst, ["-q", "80", "-m", "4", "-alpha_filter", "none"])
        s_ref = alph_size(dst)
        print(f"alpha    4000x3000 ALPH payload: cwebp (whole lossy encode) {t_ref:8.1f} ms, ALPH {s_ref:9d} bytes")
        for exe in args.exes:
            print(f"    ours {best[exe]:8.1f} ms {sizes[exe]:9d} bytes; size ours / cwebp {sizes[exe] / max(1, s_ref):5.3f}"
                  f"  ({exe})")


if __name__ == "__main__":
    main()
